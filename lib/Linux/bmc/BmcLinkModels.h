// The BMC link's models in the collector factory: RegInfo (the registration
// state), Register (the registration service and the network mode) and
// NetworkService (the relay manager). RegInfo and Register are served by the
// process's one registration; each call's instance only carries the reply.
#pragma once

#include <string_view>

namespace kelo::Linux {

inline constexpr std::string_view REG_INFO_CLASS = "lib.Linux.bmc.RegInfo.RegInfo";
inline constexpr std::string_view REGISTER_CLASS = "lib.Linux.bmc.Register.Register";
inline constexpr std::string_view NETWORK_SERVICE_CLASS = "lib.Linux.bmc.NetworkService.NetworkService";

// Adds the three classes to the factory table; the collector service calls
// it before it loads the model registry.
void registerBmcLinkModels();

}  // namespace kelo::Linux
