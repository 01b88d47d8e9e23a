/*
 * Samples the kernel's disk counters at fixed intervals and hands the disks to analyzeCheckResult
 * for a verdict. checkProcess drives a cycle: it builds a map with one entry per disk, which
 * samplePhase refreshes and which shrinks as disks vanish or are discarded. An empty map ends a
 * sampling phase early, so getDiskIOStat clears it when no disk is found.
 */
#include "lib/Linux/raidAndDisk/SlowDisk.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <chrono>
#include <set>

namespace kelo::Linux {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// A disk name taken literally inside a pattern: the names come from sysfs,
// mdstat and the controllers, and must not widen what the pattern finds.
std::string literal(std::string_view text) {
    // "md.1" becomes "md\.1", so the dot no longer stands for any character.
    std::string quoted;
    for (const char c : text) {
        if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

}  // namespace

void SlowDisk::registerClass() {
    CollectorFactory::add<SlowDisk>(std::string(CLASS_PATH), {{"getAllInfo", &SlowDisk::getAllInfo}});
}

// True when the whole disk is mounted with "ro" or "errors=panic". grep only narrows the list; the
// pattern then needs " on " right after the name, so "/dev/sda1 on /" does not count for "sda".
// The first matching line decides. A grep without a match exits non-zero and gives false.
bool SlowDisk::checkSystemLimit(const std::string& driveName) {
    // "-e" keeps a name that begins with "-" a pattern.
    const ResultPair mounted = execCommand({"mount"}, Command{"grep", "-e", driveName}, false, false);
    if (mounted.code != 0 || !mounted.data.is_string()) return false;
    const Regex wholeDisk(literal(driveName) + R"([ \t]+on[ \t].* \(.*\))");
    for (const auto& line : text::lines(mounted.data.get<std::string>())) {
        if (!wholeDisk.search(line)) continue;
        // Options are cut from the last bracket pair: "/dev/sda on /data type ext4 (ro,relatime)"
        // gives "ro,relatime".
        const size_t open = line.rfind(" (");
        const size_t close = line.rfind(')');
        const std::string options = line.substr(open + 2, close - open - 2);
        logger().debug("Drive: %s mount options is %s.", driveName, options);
        for (const auto& option : text::split(options, ","))
            if (option == "ro" || option == "errors=panic") return true;
        return false;
    }
    return false;
}

bool SlowDisk::getDiskIOStat(Statistics& drivesStatisticDict) {
    if (drivesStatisticDict.empty()) return false;
    std::string names;
    for (const auto& [name, statistic] : drivesStatisticDict) {
        // Appended apart: a false -Wrestrict (GCC 12, -O3) otherwise.
        if (!names.empty()) names += '|';
        names += literal(name);
    }
    const std::string path = HostPaths::path(diskstatePath);
    const ResultPair found = execCommand({"grep", "-E", "-e", names, path}, std::nullopt, false, false);
    // Exit code 1 is grep's answer for no matching line, so the disks are gone and the map is
    // cleared. Other failures leave the map as it is, and the next round can try again.
    if (found.code == 1) {
        drivesStatisticDict.clear();
        logger().debug("No drive info get from %s, stop this polling.", diskstatePath);
        return false;
    }
    if (found.code != 0 || !found.data.is_string()) {
        logger().debug("Failed to read file from diskstats,reason is: %s.", found.message());
        return false;
    }
    // The counters after the name: the first eleven; newer kernels print more.
    const Regex statLine(R"(^[ \t]+\d+[ \t]+\d+[ \t]+()" + names + R"()((?:[ \t]+\d+){11})(?![0-9]))",
                         Regex::Multiline);
    const std::string output = found.data.get<std::string>();
    const auto lines = statLine.findAll(output);
    if (lines.empty()) {
        drivesStatisticDict.clear();
        return false;
    }
    std::set<std::string> seen;
    for (const auto& match : lines) {
        const auto parts = text::fields(match.group(output));
        if (parts.size() != dataLenth) return false;
        const auto entry = drivesStatisticDict.find(parts[driveNameIndex]);
        if (entry == drivesStatisticDict.end()) continue;
        // For "8 0 sda 100 0 800 50 200 0 1600 90 0 120 140" the ticks are 120 and the operations
        // 100 + 200 = 300.
        entry->second.currentData = Counters{
            std::stoll(parts[totalTicksIndex]), std::stoll(parts[readIOIndex]) + std::stoll(parts[writeIOIndex])};
        seen.insert(parts[driveNameIndex]);
    }
    // Disks without a line in this reading are dropped, so no old counters are taken for a new
    // sample.
    std::erase_if(drivesStatisticDict, [&](const auto& entry) { return !seen.contains(entry.first); });
    return true;
}

// Time is counted in intervals, not measured: a limit of 60 with an interval of 7 gives 9 rounds.
void SlowDisk::samplePhase(Statistics& statistics, int64_t limitSeconds, bool decideEachSample) {
    const int64_t interval = slowDiskParam().intervalSecond;
    int64_t used = 0;
    while (!statistics.empty() && used < limitSeconds) {
        getIOStatus(statistics);
        used += interval;
        pause(std::chrono::seconds(interval));
        if (!decideEachSample) continue;
        // The names are copied so that this loop does not iterate over the map that
        // analyzeCheckResult is given.
        std::vector<std::string> left;
        for (const auto& [drive, statistic] : statistics) left.push_back(drive);
        for (const auto& drive : left) analyzeCheckResult(drive, statistics);
    }
}

void SlowDisk::checkProcess(const std::vector<std::string>& driveList) {
    if (driveList.empty()) return;
    const auto& param = slowDiskParam();
    Statistics statistics;
    for (const auto& drive : driveList) statistics[drive] = DriveStatistic{};

    samplePhase(statistics, param.periodSecond, false);

    // The number of rounds the second phase can add. With an additionTime of 20 and an interval of
    // 7 it is 3, so for a sampleCount of 9 a disk at 5 is discarded and one at 6 stays.
    const int64_t reachable = CommonMethods::ceilDivision(additionTime, param.intervalSecond);
    std::vector<std::string> left;
    for (const auto& [drive, statistic] : statistics) left.push_back(drive);
    for (const auto& drive : left) {
        if (analyzeCheckResult(drive, statistics)) continue;
        // at() throws for a missing key, so this relies on the drive still being in the map after
        // a false result.
        const auto& statistic = statistics.at(drive);
        if (statistic.count + reachable < param.sampleCount) {
            logger().debug("Drive: %s count is %s, less than sample count: %s, discard this result.", drive,
                           statistic.count, param.sampleCount);
            statistics.erase(drive);
        }
    }

    samplePhase(statistics, additionTime, true);

    // Disks still here got no verdict in either phase; their samples end with this local map.
    for (const auto& [drive, statistic] : statistics)
        logger().debug("Drive: %s count is %s, less than sample count: %s, discard this result.", drive,
                       statistic.count, param.sampleCount);
}

}  // namespace kelo::Linux
