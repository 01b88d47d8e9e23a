// The Linux half of model OAMConfig: its START loads the configuration and
// then the OAM library; a change starts and stops OAM through a fresh OAM
// object.
#pragma once

#include "lib/common/nic/OAMCfg.h"

namespace kelo::Linux {

class OAMCfg : public kelo::OAMCfg {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.OAMCfg.OAMCfg";

    // The load's failure, else the library load's result.
    Value startRequest(const CallArgs& args);

    // Neither takes the OAM operation lock: the change that calls them holds it.
    ResultPair startOAMProcess(Value& config, bool ignoreUnavailable) override;
    void stopOAMProcess() override;
};

}  // namespace kelo::Linux
