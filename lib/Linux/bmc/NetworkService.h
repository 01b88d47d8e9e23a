// The network service on Linux: runs <install root>/bin/manager, which swaps
// the link driver modules for a mode ("switch") and starts or stops the relay
// that forwards a local port to a BMC port ("start", "stop").
#pragma once

#include "lib/common/bmc/NetworkService.h"

namespace kelo::Linux {

class NetworkService : public kelo::NetworkService {
public:
    // Bounds each run of the relay manager.
    static constexpr double MANAGER_TIMEOUT_SECONDS = 60;

    Value setupNtkService(const Value& isTcp = true, const Value& isStop = false, const Value& reqPort = nullptr,
                          const Value& switchToCdev = nullptr) override;

    // From the manager's own list ("list"): the TCP or UDP relay that
    // listens on localPort for reqPort, and cdevrelay; empty when the port's
    // relay is not listed.
    MappedRelays mappedRelays(bool isTcp, const Value& reqPort, const std::string& localPort) override;
};

}  // namespace kelo::Linux
