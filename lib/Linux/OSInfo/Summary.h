// The host usage summary of Linux hosts, model `Summary`: memory and swap
// figures from /proc/meminfo, total and per-processor CPU usage from two
// /proc/stat samples a second apart, the CPU share of the agent's own
// processes, file-system usage from df, and the drive temperatures the
// storage and NVMe collectors measured.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/OSInfo/Summary.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo::Linux {

class Summary : public BaseLibClass, public kelo::Summary {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.OSInfo.OSInfo.Summary";
    static constexpr std::chrono::seconds refreshCycle{300};
    static constexpr std::chrono::seconds SAMPLE_PAUSE{1};
    static constexpr std::chrono::seconds DF_TIMEOUT{60};
    static constexpr std::string_view ThreadPattern =
        R"(^(Monitor|Manager|Kelo_RedfishMain)$|^(tcp|udp).\d+.\d+$|^cdev.\d+$)";
    static constexpr std::string_view CALVERA_SCRIPT = "script/calvera_disk_usage.sh";
    static constexpr std::string_view CALVERA_DIR = "/opt/zorn/persistence_layer";
    static constexpr std::string_view DEFAULT_BLACKLIST_THINPOOL = "SystemStoragePool-thinpool-snap";
    static constexpr std::string_view DEFAULT_BLACKLIST_CSI = "/opt/varlib/kubelet/plugins/kubernetes.io/csi/pv/";

    // A processor's counters of one /proc/stat reading: "all" or the
    // processor number → its numbers as texts.
    using StatSample = std::map<std::string, std::vector<std::string>>;
    // A process sample: ticks spent between the readings, processor.
    using ProcessSample = std::pair<int64_t, std::string>;
    // [used, total] per processor.
    using CpuCounts = std::map<std::string, std::pair<int64_t, int64_t>>;

    Summary();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    // --- Steps (public for their tests) ---------------------------------------------
    static StatSample processStatData(const std::string& statText);
    // Counts for the processors in order; stops at the first that cannot be
    // counted, keeping those before it.
    static CpuCounts CalcCpuStat(const StatSample& sample, const std::vector<std::string>& processors);
    // Kilobytes of a /proc/meminfo name, or null.
    static Value getCapacityByKey(const std::string& meminfo, const std::string& name);
    static Value getMapperFrom(const std::string& lsblkText, const std::string& deviceName);
    // Ticks and last processor of a /proc/<pid>/stat text (fields after the
    // last ")", so a name holding blanks or ")" reads right).
    static std::optional<std::pair<int64_t, std::string>> parseProcessStat(const std::string& statText);
    // The process name as the pattern sees it: the stat name, or the program
    // file's name where the kernel cut it to 15 characters.
    static std::optional<std::string> processName(const std::string& pid);
    // The agent's processes now; none when /proc cannot be read.
    static std::optional<std::vector<std::string>> findAgentProcesses();
    // The df lines as storage entries.
    static Value parseDfOutput(const std::string& dfText, const std::optional<std::string>& lsblkText,
                               const std::vector<std::string>& blacklist);
    static std::vector<std::string> getDiskUsageBlacklist();

    static void registerClass();
    static void resetClassStateForTest();

protected:
    void getMemoryInfo() override;
    void getCPUInfo() override;
    Value getStorageInfo() override;
    Collector& summaryBag() override { return *this; }
    Clock& summaryClock() override { return clock(); }

private:
    void setCpuInfoDict();
    std::vector<ProcessSample> getCpuStatInfo(const std::vector<std::string>& pids);
    // Usage per processor of two readings; the used and total differences
    // are added to sums when given. Empty when either reading has no counts.
    static std::map<std::string, Value> getCpuUsage(const StatSample& first, const StatSample& second,
                                                    const std::vector<std::string>& processors,
                                                    std::pair<int64_t, int64_t>* sums = nullptr);
    static bool actualMemoryUsage();
    static Value _getCalveraUsage();
};

}  // namespace kelo::Linux
