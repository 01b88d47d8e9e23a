// Model NVME on Linux: one resource per NVMe controller on the PCI bus, with
// identity from sysfs and the nvme tool, link speeds from lspci and SMART
// health refreshed once per interval; and the temperature sweep that
// publishes the hottest NVMe drive for the usage summary.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class NVME : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.HBAAndCNA.NVME.NVME";
    static constexpr int64_t DEFAULT_SMART_UPDATE_TIME = 3600;
    static constexpr std::chrono::seconds TOOLS_CHECK_TIME{300};
    static constexpr std::string_view SPDK_SCRIPT = "/opt/calvera/persistence_layer/agent/tool/drenn_get_spdk_nvme_info.sh";
    static constexpr double SPDK_FIRST_TIMEOUT = 60;
    static constexpr double SPDK_LATER_TIMEOUT = 600;
    static constexpr double TEMPERATURE_TIMEOUT = 60;
    static constexpr std::chrono::seconds SWEEP_WAIT{5};
    static constexpr std::chrono::seconds SWEEP_PAUSE{1};
    static constexpr std::chrono::hours SPEED_LOG_INTERVAL{1};
    // The SMART attributes and the smart-log key read for each.
    static constexpr std::pair<std::string_view, std::string_view> SMART_FIELDS[] = {
        {"PowerOnHours", "power_on_hours"},
        {"PercentageUsed", "percentage_used"},
        {"Temperature", "temperature"},
        {"MediaErrorCount", "media_errors"},
        {"CriticalWarning", "critical_warning"},
        {"AvailableSpare", "available_spare"},
        {"AvailableSpareThreshold", "available_spare_threshold"},
        {"DataUnitsRead", "data_units_read"},
        {"DataUnitsWritten", "data_units_written"},
        {"HostReadCommands", "host_read_commands"},
        {"HostWriteCommands", "host_write_commands"},
        {"ControllerBusyTime", "controller_busy_time"},
        {"PowerCycles", "power_cycles"},
        {"UnsafeShutdowns", "unsafe_shutdowns"},
        {"NumberOfErrorInfoLogEntries", "num_err_log_entries"},
    };

    NVME();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    // The temperature sweep (timer function key "NvmeTemp").
    Value getNvmeTempInfo(const CallArgs& items);

    // The SMART refresh interval of the timer table's "NvmeUpgradeSmartTime"
    // member, or the default; throws when the timer table cannot be read.
    static int64_t getSmartUpdateTime();
    static int64_t smartUpdateTime();

    // Speed × width of the lspci line holding the key; none (logged at most
    // once an hour per text) when either is missing.
    static Value handleSpeed(const std::string& lspciText, const std::string& key, const std::string& bdf);
    // Each field's number (or text) after the colon of the first line
    // holding its key; null for a missing or failed one.
    static Value handleSmartText(const std::string& text, const std::vector<std::string>& keys);
    // MiB from the 0xC0 log dump, or none.
    static std::optional<double> periodWriteCount(const std::string& dump);
    // Whether the SPDK script may run as root; opens it and hands back the
    // descriptor (close-on-exec) that the run must use.
    static std::optional<int> canInvokeSpdkScript();
    // The whole-number values of the output's "temperature:" lines.
    static std::vector<int64_t> parseSmartTextFromSpdk(const std::string& text);

    static void registerClass();

    // Test seams: the folder below which the SPDK script's path is looked up
    // ("/" in production), and forgetting every class-level state (the sweep
    // threads are joined first).
    static void setSpdkRootForTest(std::string root);
    static void resetClassStateForTest();

protected:
    bool checkSerialNumber();
    void resetObject();
    bool updateSmartInfo(bool force);
    void initSmartInfo();
    void getStaticInfo();
    void getNvmeDeviceName(const std::string& id);
    void getInfoByTool(const std::string& device);
    void getBaseInfoByNvmeCli(const std::string& device);
    void getSmartInfoByNvmeCli(const std::string& device);
    void getPeriodWriteCount(const std::string& device);
    void getInfoBySysFiles();
    void updateToolFlag();
    static ResultPair execToolCommand(const Command& command, const std::optional<Command>& pipe = std::nullopt);
    static void getSpdkNvmeInfo();
    static void getNvmeTempInfoBySpdk();
    static bool checkSmartTool();
    static std::optional<int64_t> getNvmePCHTemperature(const Command& command);
    static void getNvmeMaxTemperature();

private:
    std::optional<Clock::SteadyTime> lastSmartTime_;
    std::optional<Clock::SteadyTime> lastToolCheck_;
    Value previousSerial_;
    // The sysfs folder holding the controller's name; none for an SPDK device.
    std::optional<std::string> nameDir_;
};

}  // namespace kelo::Linux
