// The Linux half of model OAM: the library calls that start and stop OAM on
// one port, and the service STOP.
#pragma once

#include "lib/common/nic/OAM.h"

namespace kelo::Linux {

class OAM : public kelo::OAM {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.OAM.OAM";

    // Register, discovery times, mode (1 active when PassiveMode is false),
    // enable; the library's answers are not looked at (a refused step leaves
    // the port with the library's own values).
    void startOAMByPort(uint32_t ifindex, const Value& config) override;
    void stopOAMByPort(uint32_t ifindex) override;

    // Stops OAM on every running port; answers nothing.
    Value stopRequest(const CallArgs& args);
};

}  // namespace kelo::Linux
