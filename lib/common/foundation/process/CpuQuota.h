// The agent service's CPU quota, set at run time through the service manager.
#pragma once

#include "lib/common/foundation/values/Result.h"

#include <optional>
#include <string_view>

namespace kelo {

struct CpuQuota {
    // Decimal digits with a value above the foundation's minimum.
    static bool isValid(std::string_view quota);
    // "systemctl set-property --runtime Kelo CPUQuota=<quota>%", or
    // "CPUQuota=" alone for "" (no limit); the runner's answer. The caller
    // checks the quota first.
    static ResultPair apply(std::string_view quota, std::optional<double> timeout = std::nullopt);
};

}  // namespace kelo
