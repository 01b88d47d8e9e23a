// The network service: runs the relay manager that switches the host-side
// link drivers and forwards a BMC port to a local one. The collector base
// reaches it in process and the Zil service over the request channel. This
// neutral class runs nothing; the platform's class of the same name does.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Value.h"

#include <string_view>

namespace kelo {

class NetworkService : public Collector {
public:
    // The relay manager, below the install root.
    static constexpr std::string_view NetworkServiceScript = "bin/manager";

    // Logs and hands back the object itself.
    NetworkService& createObject();

    // [0, text] (the mapped port for a start, "OK" without a port),
    // [1, "Failed to switch command"], or null when there is no manager.
    virtual Value setupNtkService(const Value& isTcp = true, const Value& isStop = false,
                                  const Value& reqPort = nullptr, const Value& switchToCdev = nullptr);
};

}  // namespace kelo
