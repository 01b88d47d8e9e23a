// The Linux half of model OAMConfig: its START loads the configuration and
// then the OAM library.
#pragma once

#include "lib/common/nic/OAMCfg.h"

namespace kelo::Linux {

class OAMCfg : public kelo::OAMCfg {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.OAMCfg.OAMCfg";

    // The load's failure, else the library load's result.
    Value startRequest(const CallArgs& args);
};

}  // namespace kelo::Linux
