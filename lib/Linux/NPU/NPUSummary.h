// Model NPUSummary on Linux: an NPU's utilisation rates from accelctl,
// answered from a per-device cache that a background refresh keeps fresh;
// a request never waits for the tool.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/NPU/NPU.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo::Linux {

class NPUSummary : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.NPU.NPUSummary.NPUSummary";
    static constexpr std::chrono::milliseconds SLEEP_TIME{100};
    static constexpr int OVERVIEW_HEAD_LINES = 5;

    NPUSummary();

    // The member id is required; [0, "OK"] or the 404 pair.
    Value getAllInfo(const CallArgs& items);

    static void setNPUSummaryInfo(const std::string& id, Value record);
    static std::optional<Value> getNPUSummaryInfo(const std::string& id);
    static bool _isLastTaskFinished(const std::string& id);
    // Starts a refresh of the id unless one runs; true when it started.
    static bool _getDynamicInfo(const std::string& id, const std::string& bdf);
    static void _getUtilizationInfo(const std::string& id, const std::string& bdf);
    // (card number, chip number) of the device address, or none.
    static std::optional<std::pair<std::string, std::string>> _getCardAndChipId(const std::string& bdf);
    // Fills the card-and-chip map from the tool's overview table.
    static void _parseNPUInfo();
    // The overview table's (address → card, chip) entries.
    static std::vector<std::pair<std::string, std::pair<std::string, std::string>>> parseOverview(
        const std::string& text);
    static Value _parseNPUUsages(const std::string& text);

    static void registerClass();
    static void resetForTest();
};

}  // namespace kelo::Linux
