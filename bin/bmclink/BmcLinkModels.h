// The BMC link's models in the collector factory: RegInfo (the registration
// state), Register (the registration service and the network mode) and
// NetworkService (the relay manager). RegInfo and Register are served by the
// process's one registration; each call's instance only carries the reply.
// The network service's instances are the network service itself, which the
// collector base looks up for port mapping.
#pragma once

#include "lib/Linux/bmc/NetworkService.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"

#include <string_view>

namespace kelo {

inline constexpr std::string_view REG_INFO_CLASS = "lib.Linux.bmc.RegInfo.RegInfo";
inline constexpr std::string_view REGISTER_CLASS = "lib.Linux.bmc.Register.Register";
inline constexpr std::string_view NETWORK_SERVICE_CLASS = "lib.Linux.bmc.NetworkService.NetworkService";

// The Linux network service as the collector base calls it.
class NetworkServiceModel : public Linux::NetworkService, public NetworkServiceApi {
public:
    using Linux::NetworkService::setupNtkService;
    Value setupNtkService(bool isTcp, bool isStop, const Value& reqPort, const Value& switchToCdev) override {
        return Linux::NetworkService::setupNtkService(isTcp, isStop, reqPort, switchToCdev);
    }
    MappedRelays mappedRelays(bool isTcp, const Value& reqPort, const std::string& localPort) override {
        return Linux::NetworkService::mappedRelays(isTcp, reqPort, localPort);
    }
};

// Adds the three classes to the factory table; the collector service calls
// it before it loads the model registry.
void registerBmcLinkModels();

}  // namespace kelo
