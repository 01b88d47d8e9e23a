// Model GPUSummary on Linux: a GPU's utilisation from nvidia-smi, answered
// from a per-device cache that a background refresh keeps fresh (only the
// first request for a member waits for the tool).
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/GPU/GPU.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class GPUSummary : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.GPU.GPUSummary.GPUSummary";
    static constexpr std::chrono::milliseconds SLEEP_TIME{100};
    // Failed tool runs in a row, per GPU, after which its record is cleared.
    static constexpr int MAX_ERR_TIMES = 3;

    GPUSummary();

    // The member id is required; null, or the 404 pair.
    Value getAllInfo(const CallArgs& items);

    static void setGPUSummaryInfo(const std::string& id, Value record);
    // A copy of the cached record, or none.
    static std::optional<Value> getGPUSummaryInfo(const std::string& id);
    // Starts a refresh of the id unless one runs; true when it started.
    static bool _getDynamicInfo(const std::string& id, const std::string& bdf);
    // One run of the tool for the device, stored under the id.
    static void _getUtilizationInfo(const std::string& id, const std::string& bdf);
    // The record of the tool's text.
    static Value parseUtilization(const std::string& text);

    static void registerClass();
    // Joins the refresh threads and forgets the records (tests).
    static void resetForTest();
};

}  // namespace kelo::Linux
