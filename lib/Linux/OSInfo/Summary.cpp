/*
 * Collects the host's load figures: memory and swap, processor usage with the agent's own share,
 * and disk partitions. Memory comes from /proc/meminfo, processor usage from the difference of two
 * timed readings of /proc/stat, and partitions from df joined with lsblk. What is costly or fixed,
 * such as the processor layout, the agent's process ids and some settings, is kept in one state
 * shared by all instances. Its mutex is held for short reads and writes, not during commands, file
 * reads or pauses. The full collection runs the dynamic one first and then adds drive
 * temperatures.
 */
#include "lib/Linux/OSInfo/Summary.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/DriveTemperatures.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// State shared by all Summary objects of the process. Access goes through the mutex; methods copy
// out what they need and work on the copy.
struct SummaryState {
    std::mutex mutex;
    // physical id → [model name, [logical processor numbers]], in file order.
    Value cpuInfoDict = Value::object();
    // Set when the processor listing had an unusable number of lines, to stop further attempts.
    // After a good reading the filled dictionary does that job.
    bool cpuInfoDictInit = false;
    std::vector<std::string> pidList;
    std::optional<Clock::SteadyTime> pidListTime;
    // Unset until the setting has been read once; afterwards the chosen method stays.
    std::optional<bool> newMemCalcFlag;
    std::vector<std::string> Kelo_DISK_USAGE_BLACKLIST;
    bool Kelo_DISK_USAGE_BLACKLIST_READ = false;
    // The tree marker found in lsblk's output, kept for later calls.
    std::optional<std::string> lsblkKey;
    // The last good figures of the script in _getCalveraUsage; empty until it has succeeded once.
    Value CalveraUsageDict = Value::object();
};

SummaryState& state() {
    static SummaryState s;
    return s;
}

constexpr double KIB_PER_GIB = 1048576.0;

// Converts KiB to GiB, so 8388608 gives 8. Anything that is not a number becomes null rather than
// 0.
Value gib(const Value& kib) {
    if (!kib.is_number()) return Value();
    return kelo::BaseLibClass::float_round(kib.get<double>() / KIB_PER_GIB);
}

Value percent(int64_t part, int64_t whole) {
    const auto p = CommonMethods::calcPercent(part, whole);
    return p ? Value(*p) : Value();
}

// Turns a failed configuration lookup into "not set", so callers fall back to their default and
// the collection goes on.
std::optional<std::string> configValue(std::string_view section, std::string_view key) {
    try {
        return CommonMethods::getConfigValue(section, key);
    } catch (const std::exception& e) {
        logger().debug("Failed to read %s of %s: %s", std::string(key), std::string(section), e.what());
        return std::nullopt;
    }
}

}  // namespace

Summary::Summary() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Summary::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void Summary::registerClass() {
    CollectorFactory::add<Summary>(std::string(CLASS_PATH), {{"getAllInfo", &Summary::getAllInfo},
                                                             {"getDynamicInfo", &Summary::getDynamicInfo}});
}

// Puts all fields of the shared state back to their start values under one lock, so the next call
// reads settings and processor layout anew.
void Summary::resetClassStateForTest() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.cpuInfoDict = Value::object();
    s.cpuInfoDictInit = false;
    s.pidList.clear();
    s.pidListTime.reset();
    s.newMemCalcFlag.reset();
    s.Kelo_DISK_USAGE_BLACKLIST.clear();
    s.Kelo_DISK_USAGE_BLACKLIST_READ = false;
    s.lsblkKey.reset();
    s.CalveraUsageDict = Value::object();
}

Value Summary::getDynamicInfo(const CallArgs&) {
    collectDynamicInfo();
    return nullptr;
}

Value Summary::getAllInfo(const CallArgs& items) {
    getDynamicInfo(items);
    // Takes one snapshot, so the six temperature attributes below come from the same reading.
    const DriveTemperatures t = DriveTemperatures::current();
    setAttribute("HDDPchMaxTempCelsius", t.HDDPchMaxTemp);
    setAttribute("HDDPchTopTempCelsiusList", t.HDDPchTopTempList);
    setAttribute("SSDPchMaxTempCelsius", t.SSDPchMaxTemp);
    setAttribute("SSDPchTopTempCelsiusList", t.SSDPchTopTempList);
    setAttribute("M2PchMaxTempCelsius", t.M2PchMaxTemp);
    setAttribute("NvmeMaxTempCelsius", t.NvmeMaxTemp);
    return nullptr;
}

// --- Memory -------------------------------------------------------------------------------

bool Summary::actualMemoryUsage() {
    {
        std::lock_guard lock(state().mutex);
        if (state().newMemCalcFlag) return *state().newMemCalcFlag;
    }
    // Read outside the lock, so two threads may both get here. The first to store its answer wins,
    // and both return the stored one.
    const auto setting = configValue("Kelo_System", "actual_memory_usage");
    const bool actual = setting && text::lower(*setting) == "true";
    std::lock_guard lock(state().mutex);
    if (!state().newMemCalcFlag) {
        state().newMemCalcFlag = actual;
        logger().info("Use the %s method to calculate memory utilization.", actual ? "new" : "old");
    }
    return *state().newMemCalcFlag;
}

// Reads one line of /proc/meminfo as a number of KiB, or null if the name is missing.
Value Summary::getCapacityByKey(const std::string& meminfo, const std::string& name) {
    const auto value = CommonMethods::getValueByKey(meminfo, name, std::string(":"), true);
    if (!value) return Value();
    return getCapacity(*value, "KB");
}

// Fills the memory and swap attributes. An unreadable file leaves them all as they were, and a
// missing line affects just the figures that need it.
void Summary::getMemoryInfo() {
    const bool actual = actualMemoryUsage();
    const std::string path = HostPaths::path("/proc/meminfo");
    const auto meminfo = getFileContent(path);
    if (!meminfo) {
        logger().debug("Failed to get file content: '%s'.", path);
        return;
    }
    const Value total = getCapacityByKey(*meminfo, "MemTotal");
    const Value free = getCapacityByKey(*meminfo, "MemFree");
    const Value buffers = getCapacityByKey(*meminfo, "Buffers");
    // The name also occurs in SwapCached, but Linux lists Cached first, and the first line holding
    // the name is taken.
    Value cached = getCapacityByKey(*meminfo, "Cached");
    const Value swapTotal = getCapacityByKey(*meminfo, "SwapTotal");
    const Value swapFree = getCapacityByKey(*meminfo, "SwapFree");
    // The new method also counts reclaimable kernel slab memory as cache, which shows in
    // SystemMemoryCachedGiB as well.
    if (actual) {
        const Value reclaimable = getCapacityByKey(*meminfo, "SReclaimable");
        if (cached.is_number_integer() && reclaimable.is_number_integer() && cached.get<int64_t>() != 0 &&
            reclaimable.get<int64_t>() != 0)
            cached = cached.get<int64_t>() + reclaimable.get<int64_t>();
    }
    setAttribute("TotalSystemMemoryGiB", gib(total));
    setAttribute("SystemMemoryBuffersGiB", gib(buffers));
    setAttribute("SystemMemoryCachedGiB", gib(cached));

    if (!total.is_number_integer() || !free.is_number_integer()) {
        logger().debug("Failed to get memory information.");
    } else {
        // With total 1000, free 200, buffers 50 and cached 250, the old method gives 800 used, or
        // 80 percent; the new one takes off 300 and gives 500, or 50 percent. If buffers and cache
        // reach the used amount, nothing is taken off, so the result stays above zero.
        int64_t used = total.get<int64_t>() - free.get<int64_t>();
        if (actual && buffers.is_number_integer() && cached.is_number_integer()) {
            const int64_t reusable = buffers.get<int64_t>() + cached.get<int64_t>();
            if (used > reusable) used -= reusable;
        }
        // A free value above the total gives no usable figure, so the previous usage stays.
        if (used >= 0) {
            setAttribute("UsedSystemMemoryGiB", gib(used));
            setAttribute("MemUsage", percent(used, total.get<int64_t>()));
        }
    }

    setAttribute("SwapCapacityGiB", gib(swapTotal));
    if (!swapTotal.is_number_integer() || !swapFree.is_number_integer()) {
        logger().debug("Fail to get swap information.");
        return;
    }
    const int64_t swapUsed = swapTotal.get<int64_t>() - swapFree.get<int64_t>();
    // As for memory, an inconsistent pair leaves the earlier swap usage in place.
    if (swapUsed >= 0) {
        setAttribute("UsedSwapCapacityGiB", gib(swapUsed));
        setAttribute("SwapUsage", percent(swapUsed, swapTotal.get<int64_t>()));
    }
}

// --- CPU ------------------------------------------------------------------------------------

void Summary::setCpuInfoDict() {
    {
        std::lock_guard lock(state().mutex);
        if (!state().cpuInfoDict.empty() || state().cpuInfoDictInit) return;
    }
    const std::string pattern = kelo::format("\\(^%s\\|^%s\\|^%s\\)", "processor", "physical id", "model name");
    const ResultPair result = execCommand({"grep", pattern, HostPaths::path("/proc/cpuinfo")});
    if (result.code != 0) {
        logger().debug("Failed to get cpu info, reason is %s", result.data);
        return;
    }
    const std::string out = toDisplayText(result.data);
    const auto lines = text::lines(out);
    // Each logical processor must contribute three lines. Otherwise the groups cannot be told
    // apart, as on machines whose cpuinfo lacks one of the names, and the flag ends further
    // attempts.
    if (lines.size() % 3 != 0) {
        logger().debug("Result: %s is not multiples of %s", out, 3);
        std::lock_guard lock(state().mutex);
        state().cpuInfoDictInit = true;
        return;
    }
    Value dict = Value::object();
    // Expects the order processor, model name, physical id. Processors 0 and 1 of model X in
    // package 0 give {"0": ["X", ["0", "1"]]}.
    for (size_t i = 0; i + 2 < lines.size(); i += 3) {
        const auto processor = CommonMethods::getValueByKey(lines[i], std::string("processor"), std::string(":"), true);
        std::optional<std::string> model;
        const size_t modelAt = lines[i + 1].find("model name");
        if (modelAt != std::string::npos) {
            const size_t colon = lines[i + 1].find(':', modelAt);
            if (colon != std::string::npos) model = text::strip(std::string_view(lines[i + 1]).substr(colon + 1));
        }
        const auto physical =
            CommonMethods::getValueByKey(lines[i + 2], std::string("physical id"), std::string(":"), true);
        // A group in another order or with a missing value ends the reading. Groups before it are
        // kept; if there were none, the dictionary stays empty and a later call reads again.
        if (!processor || !model || !physical || !text::startsWith(lines[i], "processor") ||
            !text::startsWith(lines[i + 2], "physical id")) {
            logger().debug("Failed to get all needed cpu info from '%s'", out);
            break;
        }
        if (!dict.contains(*physical)) dict[*physical] = Value::array({*model, Value::array()});
        Value& processors = dict[*physical][1];
        if (std::find(processors.begin(), processors.end(), Value(*processor)) == processors.end())
            processors.push_back(*processor);
    }
    std::lock_guard lock(state().mutex);
    // Another thread may have stored its result meanwhile; that one is then kept.
    if (state().cpuInfoDict.empty()) state().cpuInfoDict = std::move(dict);
}

// Returns the processor time used so far, user plus system in clock ticks, and the number of the
// processor the process last ran on. Too few fields or a bad number give no result.
std::optional<std::pair<int64_t, std::string>> Summary::parseProcessStat(const std::string& statText) {
    const auto fields = procStatFields(statText);
    // Indexes count from the state, the third field of the stat file: utime is the 14th field and
    // so has index 11, stime the 15th, the processor number the 39th.
    constexpr size_t UTIME = 11, STIME = 12, PROCESSOR = 36;
    if (fields.size() <= PROCESSOR) return std::nullopt;
    const auto user = text::toInt<int64_t>(fields[UTIME]);
    const auto system = text::toInt<int64_t>(fields[STIME]);
    if (!user || !system || !text::allDigits(fields[PROCESSOR])) return std::nullopt;
    return std::make_pair(*user + *system, std::string(fields[PROCESSOR]));
}

std::optional<std::string> Summary::processName(const std::string& pid) {
    const auto stat = readProcFile(HostPaths::path("/proc/" + pid + "/stat"));
    if (!stat) return std::nullopt;
    const auto shown = procStatName(*stat);
    if (!shown) return std::nullopt;
    std::string name(*shown);
    // The kernel keeps 15 characters of a name; the program file has it whole.
    if (name.size() >= 15) {
        // The arguments in cmdline are separated by null characters, so the first one is the
        // program path, of which the part after the last slash is used. It replaces the short name
        // just when it begins with it, since a process may put any text into its command line.
        if (const auto cmdline = readProcFile(HostPaths::path("/proc/" + pid + "/cmdline"))) {
            std::string program = cmdline->substr(0, cmdline->find('\0'));
            const size_t slash = program.rfind('/');
            if (slash != std::string::npos) program = program.substr(slash + 1);
            if (text::startsWith(program, name)) name = program;
        }
    }
    return name;
}

// Matches the names of all running processes against ThreadPattern. No result means /proc could
// not be listed; an empty list means that no process matched.
std::optional<std::vector<std::string>> Summary::findAgentProcesses() {
    const auto entries = HostPaths::list("/proc");
    if (entries.empty()) return std::nullopt;
    static const Regex agent{std::string(ThreadPattern)};
    std::vector<std::string> pids;
    for (const std::string& entry : entries) {
        if (!text::allDigits(entry)) continue;
        // A process may end between the listing and this read; it then has no name and is passed
        // over.
        const auto name = processName(entry);
        if (name && agent.search(*name)) pids.push_back(entry);
    }
    return pids;
}

// Measures the ticks each process uses during one pause, together with its processor. An empty
// list returns at once without pausing.
std::vector<Summary::ProcessSample> Summary::getCpuStatInfo(const std::vector<std::string>& pids) {
    std::vector<ProcessSample> samples;
    if (pids.empty()) return samples;
    auto read = [](const std::string& pid) -> std::optional<std::pair<int64_t, std::string>> {
        const auto stat = readProcFile(HostPaths::path("/proc/" + pid + "/stat"));
        if (!stat) return std::nullopt;  // the process has ended
        const auto parsed = parseProcessStat(*stat);
        if (!parsed) logger().error("Failed to read the cpu time of process %s: %s", pid, text::stripNewlines(*stat));
        return parsed;
    };
    // Every process's window is the same second: all first readings, one
    // pause, all second readings.
    std::vector<std::optional<std::pair<int64_t, std::string>>> first;
    for (const std::string& pid : pids) first.push_back(read(pid));
    pause(SAMPLE_PAUSE);
    for (size_t i = 0; i < pids.size(); ++i) {
        const auto second = read(pids[i]);
        // Drops a process that ended, or that was seen on another processor the second time,
        // because its ticks could not be assigned to one processor.
        if (!first[i] || !second || first[i]->second != second->second) continue;
        samples.emplace_back(second->first - first[i]->first, second->second);
    }
    return samples;
}

// Splits /proc/stat into number lists by processor. The first cpu line is the total and gets the
// key "all"; from "cpu0 40 0 10 50" the text after "cpu" starts with 0, which becomes the key and
// is removed from the numbers.
Summary::StatSample Summary::processStatData(const std::string& statText) {
    StatSample sample;
    bool aggregate = true;
    for (const std::string& line : text::lines(statText)) {
        const size_t at = line.find("cpu");
        if (at == std::string::npos) continue;
        auto fields = text::fields(std::string_view(line).substr(at + 3));
        if (aggregate) {
            sample["all"] = fields;
            aggregate = false;
        } else if (!fields.empty()) {
            const std::string processor = fields.front();
            fields.erase(fields.begin());
            sample[processor] = fields;
        }
    }
    return sample;
}

// Reduces the first four counters, user, nice, system and idle, to a pair of used and total ticks:
// 40 0 10 50 gives 50 and 100. Later columns such as iowait are left out of both. The first
// processor that is missing or malformed ends the loop, and those before it are kept.
Summary::CpuCounts Summary::CalcCpuStat(const StatSample& sample, const std::vector<std::string>& processors) {
    CpuCounts counts;
    for (const std::string& processor : processors) {
        const auto it = sample.find(processor);
        if (it == sample.end() || it->second.size() < 4) {
            logger().debug("Failed to calculate cpu stat, reason is %s", "cpu" + processor + " has too few numbers");
            break;
        }
        std::array<int64_t, 4> n{};
        bool converted = true;
        for (size_t i = 0; i < 4; ++i) {
            const auto v = text::toInt<int64_t>(it->second[i]);
            if (!v) converted = false;
            else n[i] = *v;
        }
        if (!converted) {
            logger().debug("Failed to calculate cpu stat, reason is %s", "cpu" + processor + " has a bad number");
            break;
        }
        const int64_t used = n[0] + n[1] + n[2];
        counts[processor] = {used, used + n[3]};
    }
    return counts;
}

// Usage is the growth of used ticks over the growth of total ticks between two samples: from 50 of
// 100 to 80 of 200 is 30 of 100, so 30 percent. Processors without counts in both samples are left
// out. The optional sums are added to, not reset, so the caller must start them at zero.
std::map<std::string, Value> Summary::getCpuUsage(const StatSample& first, const StatSample& second,
                                                  const std::vector<std::string>& processors,
                                                  std::pair<int64_t, int64_t>* sums) {
    const CpuCounts before = CalcCpuStat(first, processors);
    const CpuCounts after = CalcCpuStat(second, processors);
    std::map<std::string, Value> usage;
    if (before.empty() || after.empty()) {
        logger().debug("Failed to calculate cpu stat info.");
        return usage;
    }
    for (const auto& [processor, counts] : after) {
        const auto b = before.find(processor);
        if (b == before.end()) continue;
        const int64_t used = counts.first - b->second.first;
        const int64_t total = counts.second - b->second.second;
        usage[processor] = percent(used, total);
        if (sums) {
            sums->first += used;
            sums->second += total;
        }
    }
    return usage;
}

void Summary::getCPUInfo() {
    // Both lists are emptied first, so an early return below leaves them empty instead of showing
    // old figures. TotalCPUUsage is not cleared and keeps its last value.
    setAttribute("List", Value::array());
    setAttribute("KeloCPUUsage", Value::array());
    setCpuInfoDict();

    std::vector<std::string> pids;
    bool refresh = false;
    const auto now = clock().monotonic();
    {
        std::lock_guard lock(state().mutex);
        // Searching all of /proc is costly, so the ids are reused until refreshCycle has passed.
        // An empty list is not reused: while no agent process runs, each call searches again.
        refresh = state().pidList.empty() || !state().pidListTime ||
                  std::chrono::duration_cast<std::chrono::seconds>(now - *state().pidListTime) >= refreshCycle;
        pids = state().pidList;
    }
    if (refresh) {
        const auto found = findAgentProcesses();
        if (!found) {
            logger().debug("Failed to find pid list");
            return;
        }
        pids = *found;
        std::lock_guard lock(state().mutex);
        state().pidList = pids;
        state().pidListTime = now;
    }
    // This sampling has its own pause and ends before the /proc/stat window begins. The two
    // windows therefore follow one another, and a process's share can come out above the usage
    // measured for its processor.
    const std::vector<ProcessSample> samples = getCpuStatInfo(pids);

    const std::string statPath = HostPaths::path("/proc/stat");
    const auto firstText = getFileContent(statPath, false);
    pause(SAMPLE_PAUSE);
    const auto secondText = getFileContent(statPath, false);
    if (!firstText || !secondText) {
        logger().debug("Failed to get cpu stat from %s", statPath);
        return;
    }
    const StatSample first = processStatData(*firstText);
    const StatSample second = processStatData(*secondText);
    const auto total = getCpuUsage(first, second, {"all"});
    // Without the total line there is nothing to report per processor either.
    if (total.empty()) return;
    setAttribute("TotalCPUUsage", total.begin()->second);

    Value dict;
    {
        std::lock_guard lock(state().mutex);
        // Works on a copy, so the lock is not held during the calculations below.
        dict = state().cpuInfoDict;
    }
    if (dict.empty()) return;

    Value list = Value::array();
    std::map<std::string, Value> usageByProcessor;
    for (const auto& [physicalId, info] : dict.items()) {
        if (!text::allDigits(physicalId)) {
            logger().debug("'physical id' is error: '%s'.", physicalId);
            continue;
        }
        std::vector<std::string> processors;
        for (const Value& p : info[1]) processors.push_back(p.get<std::string>());
        // The package's usage is worked out from the summed ticks of its processors, not as the
        // mean of their rounded percentages.
        std::pair<int64_t, int64_t> sums{0, 0};
        const auto usage = getCpuUsage(first, second, processors, &sums);
        Value processorInfo = Value::array();
        for (const std::string& p : processors) {
            const auto u = usage.find(p);
            // A processor without counts, for instance one taken offline, gets no entry.
            if (u == usage.end()) continue;
            processorInfo.push_back(Value{{"ProcessorId", p}, {"ProcessorUsage", u->second}});
            usageByProcessor[p] = u->second;
        }
        Value entry = Value::object();
        // Physical ids start at 0, the reported CPUId at 1.
        entry["CPUId"] = text::toInt<int64_t>(physicalId).value_or(0) + 1;
        entry["Model"] = info[0];
        entry["ProcessorInfo"] = processorInfo;
        entry["Usage"] = percent(sums.first, sums.second);
        list.push_back(entry);
    }
    setAttribute("List", list);

    // The agent's share per processor, capped at the processor's own usage.
    std::map<std::string, double> shares;
    // Relates a process's ticks to the total ticks its processor gained: 5 of 100 gives 5 percent.
    // Shares of several processes on the same processor add up.
    for (const auto& [ticks, processor] : samples) {
        const CpuCounts before = CalcCpuStat(first, {processor});
        const CpuCounts after = CalcCpuStat(second, {processor});
        if (before.empty() || after.empty()) {
            logger().debug("Failed to calculate cpu stat info.");
            continue;
        }
        const int64_t difference = after.begin()->second.second - before.begin()->second.second;
        // No ticks passed between the two readings, so there is nothing to divide by.
        if (difference == 0) continue;
        const auto share = CommonMethods::calcPercent(ticks, difference);
        if (!share) continue;
        shares[processor] = kelo::BaseLibClass::float_round(shares[processor] + kelo::BaseLibClass::float_round(*share));
    }
    // Without usage per processor there is no cap to apply, and KeloCPUUsage stays the empty list
    // set at the start.
    if (usageByProcessor.empty()) return;
    Value agent = Value::array();
    for (const auto& [processor, sum] : shares) {
        Value usage = sum;
        // A summed share of 12 on a processor with a usage of 10 is reported as 10. Without a
        // numeric usage the share stays uncapped.
        const auto cap = usageByProcessor.find(processor);
        if (cap != usageByProcessor.end() && cap->second.is_number() && cap->second.get<double>() < sum)
            usage = cap->second;
        agent.push_back(
            Value{{"ProcessorId", text::toInt<int64_t>(processor).value_or(0)}, {"ProcessorUsage", usage}});
    }
    setAttribute("KeloCPUUsage", agent);
}

// --- File systems ------------------------------------------------------------------------------

std::vector<std::string> Summary::getDiskUsageBlacklist() {
    {
        std::lock_guard lock(state().mutex);
        if (state().Kelo_DISK_USAGE_BLACKLIST_READ) return state().Kelo_DISK_USAGE_BLACKLIST;
    }
    std::vector<std::string> blacklist;
    if (configValue("Kelo_Monitor", "Kelo_enable_default_disk_usage_blacklist") == "true") {
        blacklist.emplace_back(DEFAULT_BLACKLIST_THINPOOL);
        blacklist.emplace_back(DEFAULT_BLACKLIST_CSI);
    }
    const std::string configured = configValue("Kelo_Monitor", "Kelo_disk_usage_blacklist").value_or("");
    // An empty member would occur in every line and hide every partition.
    for (const std::string& member : text::split(configured, ","))
        if (!member.empty()) blacklist.push_back(member);
    logger().info("User-configured disk partition blacklist: %s", configured);
    logger().info("disk partition filtering blacklist: %s", text::join(blacklist, ","));
    std::lock_guard lock(state().mutex);
    if (!state().Kelo_DISK_USAGE_BLACKLIST_READ) {
        state().Kelo_DISK_USAGE_BLACKLIST = blacklist;
        state().Kelo_DISK_USAGE_BLACKLIST_READ = true;
    }
    return state().Kelo_DISK_USAGE_BLACKLIST;
}

// Finds the devices a mapper volume rests on, from lsblk's inverse tree, where they are listed
// below the volume. For /dev/mapper/vg-root followed by rows for sda2 and, deeper, sda, the answer
// is /dev/sda2. Other device names, an empty text or a volume that is not listed give an empty
// array.
Value Summary::getMapperFrom(const std::string& lsblkText, const std::string& deviceName) {
    Value from = Value::array();
    static constexpr std::string_view mapper = "/dev/mapper/";
    if (!text::startsWith(deviceName, mapper) || lsblkText.empty()) return from;
    const std::string volume = deviceName.substr(mapper.size());
    const size_t at = lsblkText.find(volume);
    if (volume.empty() || at == std::string::npos) return from;

    std::optional<std::string> marker;
    {
        std::lock_guard lock(state().mutex);
        marker = state().lsblkKey;
    }
    if (!marker) {
        // lsblk draws its tree with plain or with line-drawing characters, depending on the
        // locale. The style found first is kept in the shared state; with neither in the text
        // there is no tree to follow.
        for (const char* candidate : {"`-", "\u2500"}) {
            if (text::contains(lsblkText, candidate)) {
                marker = candidate;
                break;
            }
        }
        if (!marker) return from;
        std::lock_guard lock(state().mutex);
        state().lsblkKey = marker;
    }

    const size_t lineEnd = lsblkText.find('\n', at);
    if (lineEnd == std::string::npos) return from;
    std::optional<std::string> lastAdded;
    std::vector<std::string> devices;
    for (const std::string& line : text::lines(std::string_view(lsblkText).substr(lineEnd + 1))) {
        const size_t m = line.find(*marker);
        // A row without the marker belongs to the next top-level device, so this volume's tree
        // ends here.
        if (m == std::string::npos) break;
        const std::string parent = text::strip(std::string_view(line).substr(m + marker->size()));
        // Skips the disk below a partition already added: sda2 starts with sda. The prefix is
        // compared with the last added name only.
        if (lastAdded && text::startsWith(*lastAdded, parent)) continue;
        // Rows that carry the volume's own name, such as vg-pool_tdata below vg-pool, are inner
        // parts of it and not devices to report. What follows them is judged afresh.
        if (text::startsWith(parent, volume)) {
            lastAdded.reset();
            continue;
        }
        const std::string device = "/dev/" + parent;
        // Two branches of the tree can end in the same device, which is listed once.
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
        lastAdded = parent;
    }
    for (const std::string& d : devices) from.push_back(d);
    return from;
}

// Turns df's table into partition entries, taking lines that start with /dev/ except the /dev/dm-
// ones. Network and memory file systems are dropped by that test.
Value Summary::parseDfOutput(const std::string& dfText, const std::optional<std::string>& lsblkText,
                             const std::vector<std::string>& blacklist) {
    Value entries = Value::array();
    std::set<std::string> seen;
    std::optional<std::string> heldName;
    for (const std::string& line : text::lines(dfText)) {
        const bool continues = heldName.has_value();
        const bool device = text::startsWith(line, "/dev/") && !text::startsWith(line, "/dev/dm-");
        const bool banned = std::any_of(blacklist.begin(), blacklist.end(),
                                        [&](const std::string& b) { return text::contains(line, b); });
        // A held name is valid for the next line alone, so it is taken out before any of the skips
        // below. A banned name line is not held, and the figures after it are then skipped too,
        // since they start with no device.
        std::optional<std::string> name = std::move(heldName);
        heldName.reset();
        if ((!device && !continues) || banned) continue;
        std::vector<std::string> fields = text::fields(line);
        if (!continues && fields.size() == 1) {
            // A long device name stands alone; its figures follow on the next line.
            heldName = fields[0];
            continue;
        }
        // Joins a wrapped entry: the held /dev/mapper/vg-data and the line "1000 400 600 40%
        // /data" give the usual six fields, from device to mount point.
        if (continues && name) fields.insert(fields.begin(), *name);
        // An incomplete line ends the parsing; entries found so far are still returned.
        if (fields.size() < 6) {
            logger().debug("Partition list is exception: %s", line);
            break;
        }
        // A device mounted in several places is reported once, with the figures of its first
        // usable line.
        if (seen.count(fields[0])) continue;
        std::string use = fields[4];
        if (!use.empty() && use.back() == '%') use.pop_back();
        // Sizes are in df's default 1K blocks, which gib expects. A dash in place of a number
        // skips the line before its device counts as seen.
        const auto blocks = text::toInt<int64_t>(fields[1]);
        const auto used = text::toInt<int64_t>(fields[2]);
        const auto usage = text::toInt<int64_t>(use);
        if (!blocks || !used || !usage) {
            logger().debug("Partition get failed: %s", line);
            continue;
        }
        seen.insert(fields[0]);
        Value entry = Value::object();
        entry["TotalCapacityGiB"] = gib(*blocks);
        entry["UsedCapacityGiB"] = gib(*used);
        entry["Usage"] = *usage;
        entry["OSDriveName"] = fields[0];
        entry["MapperFrom"] = lsblkText ? getMapperFrom(*lsblkText, fields[0]) : Value::array();
        entries.push_back(entry);
    }
    return entries;
}

// Runs the script and stores its figures. It returns null if the script or its directory is
// missing, the command fails or one of the three figures is absent; the figures stored earlier
// then stay.
Value Summary::_getCalveraUsage() {
    const std::string script = installPath(std::string(CALVERA_SCRIPT));
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0 || !HostPaths::isDirectory(CALVERA_DIR)) return Value();
    const ResultPair result = execCommand({script});
    const std::string out = result.data.is_string() ? result.data.get<std::string>() : "";
    if (result.code != 0 || out.empty()) {
        logger().debug("Get Calvera disk Usage error.");
        return Value();
    }
    // Returns the stripped text behind the marker on the first line that holds it; an empty text
    // is told apart from a missing marker but rejected later as well.
    auto after = [&](const std::string& marker) -> std::optional<std::string> {
        for (const std::string& line : text::lines(out)) {
            const size_t at = line.find(marker);
            if (at != std::string::npos) return text::strip(std::string_view(line).substr(at + marker.size()));
        }
        return std::nullopt;
    };
    const auto total = after("TotalCapacity:");
    const auto used = after("UsedCapacity:");
    const auto usage = after("Usage:");
    if (!total || !used || !usage || total->empty() || used->empty() || usage->empty()) return Value();
    auto number = [](const std::string& t) {
        size_t consumed = 0;
        double v = 0;
        try {
            v = std::stod(t, &consumed);
        } catch (const std::exception&) {
            consumed = 0;
        }
        // The whole text must be a number: 12.5 passes, while 12.5GB stops after four characters
        // and throws, as does a text without a number.
        if (consumed == 0 || consumed != t.size())
            throw KeloException(kelo::format("could not convert string to float: %r", t));
        return v;
    };
    Value entry = Value::object();
    entry["TotalCapacityGiB"] = number(*total);
    entry["UsedCapacityGiB"] = number(*used);
    entry["Usage"] = number(*usage);
    entry["OSDriveName"] = "/dev/Calvera";
    entry["MapperFrom"] = Value::array();
    std::lock_guard lock(state().mutex);
    state().CalveraUsageDict = entry;
    return entry;
}

// Puts the stored script figures first and the df partitions after them. Since the entry comes
// from the shared state and not from the call's return value, one failed run does not make it
// vanish.
Value Summary::getStorageInfo() {
    Value storage = Value::array();
    _getCalveraUsage();
    {
        std::lock_guard lock(state().mutex);
        if (!state().CalveraUsageDict.empty()) storage.push_back(state().CalveraUsageDict);
    }
    pause(READ_PAUSE);
    CommandOptions dfOptions;
    // df can hang on a network mount that no longer answers, so it gets a time limit of its own.
    // If it fails, the list holds at most the stored entry.
    dfOptions.timeout = static_cast<double>(DF_TIMEOUT.count());
    const ResultPair df = execCommandWithPara({"df"}, std::nullopt, false, {}, dfOptions);
    if (df.code != 0) {
        logger().debug("result is exception: 'df', ret:[%r]", df.toValue());
        return storage;
    }
    // The options leave out the heading and invert the tree, so a volume stands above the devices
    // it uses, as getMapperFrom needs.
    const Command lsblkCommand{"lsblk", "-ns", "--output", "NAME"};
    const ResultPair lsblk = execCommand(lsblkCommand);
    std::optional<std::string> lsblkText;
    // lsblk is optional: without it the partitions are still reported, with an empty MapperFrom.
    if (lsblk.code == 0) lsblkText = toDisplayText(lsblk.data);
    else logger().debug("commands is exception: '%s'", text::join(lsblkCommand, " "));
    const Value entries = parseDfOutput(toDisplayText(df.data), lsblkText, getDiskUsageBlacklist());
    for (const Value& e : entries) storage.push_back(e);
    return storage;
}

}  // namespace kelo::Linux
