#include "lib/Linux/nic/OAM.h"

#include "lib/Linux/nic/OAMCLib.h"
#include "lib/common/nic/OAMCfg.h"

namespace kelo::Linux {
namespace {

// A checked whole number of milliseconds as the library takes it.
uint32_t milliseconds(const Value& config, std::string_view key) {
    const auto it = config.find(std::string(key));
    if (it == config.end() || !it->is_number_integer()) return 0;
    const int64_t value = it->get<int64_t>();
    return value < 0 ? 0 : value > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

void OAM::startOAMByPort(uint32_t ifindex, const Value& config) {
    OAMCLib::libLinkOAMRegister(ifindex);
    OAMCLib::libLinkOAMSetDiscoveryConfig(ifindex, milliseconds(config, OAMCfg::SEND_INTERVAL),
                                          milliseconds(config, OAMCfg::LOST_LINK_TIME));
    const auto mode = config.find(std::string(OAMCfg::PASSIVE_MODE));
    const bool passive = mode == config.end() || !mode->is_boolean() || mode->get<bool>();
    OAMCLib::libLinkOAMSetDiscoveryActiveMode(ifindex, passive ? 0 : 1);
    OAMCLib::libLinkOAMEnableDiscovery(ifindex, 1);
}

void OAM::stopOAMByPort(uint32_t ifindex) { OAMCLib::libLinkOAMUnregister(ifindex); }

Value OAM::stopRequest(const CallArgs&) {
    std::lock_guard lock(operationMutex());
    stopOAM();
    return Value();
}

}  // namespace kelo::Linux
