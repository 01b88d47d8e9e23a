// The Linux half of mesh link detection: the start on the configured ports
// (the VLAN 4094 interface, registration with the library), its retry from
// the poll, the poll itself and the stop.
#pragma once

#include "lib/common/nic/MeshDetect.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::Linux {

class MeshDetect : public kelo::MeshDetect {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.MeshDetect.MeshDetect";
    static constexpr std::chrono::seconds RETRY_INTERVAL{60};
    static constexpr std::chrono::milliseconds PORT_PAUSE{100};

    // No configuration: 400 "MeshDetect configuration is empty."; else the
    // start on a copy of it.
    Value startRequest(const CallArgs& args);
    // Tells the library to stop all work once any port ever started; the
    // running tables stay as they are.
    Value stopRequest(const CallArgs& args);
    // One poll: the start tried again at most once a minute until every
    // port runs, then each running port read and the change reported.
    Value getDynamicInfo(const CallArgs& items);
    Value getAllInfo(const CallArgs& items) { return getDynamicInfo(items); }

    ResultPair startMeshDetect(const Value& config);
    // The port's VLAN interface, then its registration.
    ResultPair startByBDF(const std::string& name, uint32_t ifindex, uint32_t cpuIndex);
    // Register, periods, enable; the first refusal ends it.
    ResultPair doRegister(uint32_t ifindex, uint32_t cpuIndex);

protected:
    // The BMC heartbeat as the registration sees it (0: lost).
    virtual int heartStatus() const;
};

// Adds models MeshDetectCfg and MeshDetect to the collector factory table.
void registerMeshDetectCollectors();

}  // namespace kelo::Linux
