// Model Power: the power-capping action. On the one server board that
// supports it, the BMC enables capping with a direction (frequency up or
// down) or disables it; the platform script script/setcpufreq.sh below the
// install root sets the processors' frequency and tells whether the limit
// was reached. A fresh object serves each request; nothing is kept.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Result.h"

#include <array>
#include <string_view>

namespace kelo {

struct PowerConst {
    static constexpr std::array<std::string_view, 1> ALLOW_POWER_CAPPING_BOARDS{"PV47QEKMC"};
    static constexpr std::array<std::string_view, 2> ALLOW_CONTROLS{"up", "down"};
    // Exit codes of the script.
    static constexpr int SUCCESS = 0;
    static constexpr int FAILED = 1;
    static constexpr int LIMITED = 2;
    static constexpr std::string_view UNSUPPORTED_POWER_CAPPING_MSG =
        "Power Capping does not support on the current environment.";
    static constexpr std::string_view SCRIPT_PATH = "script/setcpufreq.sh";
};

class Power : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.power.Power.Power";

    Power();

    // The request data first; [200, the script's output] or [400, message].
    Value postRequest(const CallArgs& args);

    // True when dmidecode names an allowed board.
    static bool _checkBoardName();
    // [0, ""] with the object's two settings taken, or [400, message].
    ResultPair _checkReqData(const Value& requestData);

    static void registerClass();
};

// Adds model Power to the collector factory table.
void registerPowerCollectors();

}  // namespace kelo
