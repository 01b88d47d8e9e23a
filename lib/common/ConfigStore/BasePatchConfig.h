// PATCH of the agent's settings, config/Kelo.ini (id "Kelo").
#pragma once

#include "lib/common/ConfigStore/PatchConfig.h"

#include <string_view>

namespace kelo {

class BasePatchConfig : public PatchConfig {
public:
    using PatchConfig::PatchConfig;

    // The Redfish properties a PATCH may write. Every other property of the
    // file is read-only (also marked "readonly" in the RfKELO schema).
    static bool isWritable(std::string_view redfishName);

protected:
    void modifyContent() override;
    // Refuses a network type or the black-box switch the host cannot carry.
    void checkOSEnvironment(const Value& properties) const;
};

}  // namespace kelo
