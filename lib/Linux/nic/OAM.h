// The Linux half of models OAM and OAMStat: the library calls that start
// and stop OAM on one port, a port's discovery state and counters read from
// the library for its kept port object, and the service START and STOP.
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
    std::optional<std::string> portIdByName(const std::string& name) const override;

    // The port id: its names and states from the kept port object, the
    // discovery record and the counters from the library when the port is
    // enabled and linked up; every attribute empty otherwise.
    Value getDynamicInfo(const CallArgs& items);
    Value getAllInfo(const CallArgs& items) { return getDynamicInfo(items); }

    // Starts OAM on the configured ports, absent and down ones tolerated.
    Value startRequest(const CallArgs& args);
    // Stops OAM on every running port; answers nothing.
    Value stopRequest(const CallArgs& args);
};

namespace oam {

class Statistics : public kelo::oam::Statistics {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.OAM.Statistics";

    // The port id: the counters kept by the port's OAM object, or read from
    // the library when it has none.
    Value getAllInfo(const CallArgs& items);
};

}  // namespace oam

// Adds models OAMConfig, OAM and OAMStat to the collector factory table.
void registerOAMCollectors();

}  // namespace kelo::Linux
