// The drive temperature sweeps for the usage summary: the direct disks the
// board's rules name, one report-printer probe after another, and the M.2
// pair read eight times each. A probe runs on a thread of its own so that a
// hung drive costs the sweep its wait only; until that thread ends, its disk
// is left out of later sweeps.
#include "lib/common/raidAndDisk/Drives.h"

#include "lib/common/BaseLibManage/DriveTemperatures.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/collector/RefreshThreads.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/SmartText.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// Shared by the sweeps and the probe threads. It is reached through sweeps(), so a probe that
// outlives its sweep still has valid lists to append to.
struct SweepState {
    std::mutex listsMutex;  // the working lists; probes that end late append too
    std::vector<int64_t> hdd;
    std::vector<int64_t> ssd;
    // One list per M.2 disk, indexed by the disk's position in the result of getM2PchDriveName.
    std::vector<int64_t> m2[2];
    RefreshThreads probes{"drive-temp"};
};

SweepState& sweeps() {
    static SweepState s;
    return s;
}

// The text after the last underscore, so "x_0a_3" gives "3"; an id without an underscore is
// returned whole.
std::string portOf(const std::string& id) {
    const size_t underscore = id.rfind('_');
    return underscore == std::string::npos ? id : id.substr(underscore + 1);
}

bool isM2Port(const std::string& port) {
    return std::find(Drives::M2DiskList.begin(), Drives::M2DiskList.end(), port) != Drives::M2DiskList.end();
}

// The report of one device: its temperature and media type, or none.
std::optional<std::pair<int64_t, std::string>> probeDevice(const std::string& tool, double timeout,
                                                           const std::string& device) {
    CommandOptions options;
    options.timeout = timeout;
    const ResultPair ran =
        BaseLibClass::execCommandWithPara({tool, "PCH", device}, std::nullopt, false, {}, options);
    // Both a failed run and output that is no text end the probe without a reading, so the lists
    // hold only temperatures that were really read.
    if (ran.code != 0 || !ran.data.is_string()) {
        logger().error("diskHealthCmd execute failed.");
        return std::nullopt;
    }
    const std::string& text = ran.data.get_ref<const std::string&>();
    const auto temperature = SmartText::temperature(text);
    if (!temperature) {
        logger().error("failed to get temp in %s.", device);
        return std::nullopt;
    }
    return std::pair{*temperature, SmartText::mediaType(text)};
}

// One probe turn of a sweep: the disk name the probe thread is kept under,
// and what the probe does (none for a turn that only keeps the pace).
struct ProbeTurn {
    std::string disk;
    std::function<void()> probe;
};

// Runs the turns strictly in order: start the probe, wait for it up to DiskHealthThreadWaitTime,
// then pause. The wait may end before the probe does; the thread then carries on and the next disk
// gets its turn.
void probeInTurn(const std::vector<ProbeTurn>& turns, Clock::Duration pauseAfter) {
    auto& s = sweeps();
    for (const auto& turn : turns) {
        if (turn.probe) {
            // A refusal means that an earlier probe of the same disk is still running. The turn is
            // dropped together with its pause, as nothing was started.
            if (!s.probes.startIfIdle(turn.disk, turn.probe)) {
                logger().debug("get %s smart timeout.", turn.disk);
                continue;
            }
            s.probes.waitIdle(turn.disk, BaseLibClass::clock(), Drives::DiskHealthThreadWaitTime);
        }
        // Also reached by turns without a probe, which is how they keep the pace.
        BaseLibClass::pause(pauseAfter);
    }
}

// [maximum or null, [second highest] or []].
std::pair<Value, Value> highestTwo(std::vector<int64_t> temperatures) {
    // Readings of 35, 48 and 41 give 48 and [41]. Equal readings are not merged, so 40 and 40 give
    // 40 and [40].
    std::sort(temperatures.begin(), temperatures.end(), std::greater<>());
    Value top = Value::array();
    if (temperatures.size() > 1) top.push_back(temperatures[1]);
    return {temperatures.empty() ? Value() : Value(temperatures[0]), top};
}

// The mean without the lowest and highest reading when there are more than
// two, else the lowest.
double trimmedMean(std::vector<int64_t> temperatures) {
    // Readings of 30, 31, 33 and 50 lose the 30 and the 50 and give 32; 40 and 44 are too few to
    // trim and give 40. The list must not be empty, since front() is read; getM2PchTempInfo skips
    // empty lists for that reason.
    std::sort(temperatures.begin(), temperatures.end());
    if (temperatures.size() <= 2) return static_cast<double>(temperatures.front());
    const double sum = std::accumulate(temperatures.begin() + 1, temperatures.end() - 1, 0.0);
    return sum / static_cast<double>(temperatures.size() - 2);
}

}  // namespace

// The parsed rules are kept after the first successful load, so later changes to the file go
// unnoticed. A failed load is not kept and is tried again on the next call. The content is checked
// on each call, so rules of the wrong shape are refused each time without being read again.
std::optional<Value> Drives::loadTemperatureRules() {
    if (!temperatureRules_) {
        const std::string path = installPath(std::string(DrivesTempCollectRulesPath));
        try {
            temperatureRules_ = JsonFile::load(path);
        } catch (const std::exception& e) {
            logger().error("Failed to read %s: %s", path, e.what());
            return std::nullopt;
        }
        if (!temperatureRules_) {
            logger().debug("No drive temperature rules in %s.", path);
            return std::nullopt;
        }
    }
    const Value& rules = *temperatureRules_;
    const bool valid = rules.is_object() && rules.contains("IntervalTime") && rules["IntervalTime"].is_number() &&
                       rules["IntervalTime"].get<double>() >= 0 && rules.contains("ServerBoard") &&
                       rules["ServerBoard"].is_object();
    if (!valid) {
        logger().error("The drive temperature rules want a non-negative \"IntervalTime\" and a \"ServerBoard\" object.");
        return std::nullopt;
    }
    return rules;
}

std::vector<std::string> Drives::getPchDriveName() {
    const Value names = getDriveNameDict();
    const auto rules = loadTemperatureRules();
    // Without rules no direct disk is named, which getPchTempInfo takes as a sweep with nothing to
    // probe.
    if (!rules) return {};
    const auto board = BaseLibClass::serverBoardName();
    const Value& boards = (*rules)["ServerBoard"];
    if (!board || !boards.contains(*board)) {
        logger().debug("No drive temperature rules for the server board %s.", board.value_or("(unknown)"));
        return {};
    }
    const Value& boardRules = boards[*board];
    std::vector<std::string> disks;
    for (const auto& [id, name] : names.items()) {
        if (!text::startsWith(id, KIND_PCH) || !name.is_string()) continue;
        const auto parts = text::split(id, "_");
        const std::string port = portOf(id);
        bool counts = false;
        // A board rule is either the text "ALL", which takes all ports but the M.2 ones, or an
        // object that maps an address to a list of ports. Any other form selects nothing.
        if (boardRules == "ALL") {
            counts = !isM2Port(port);
        } else if (boardRules.is_object() && parts.size() >= 3) {
            // The address is the second part of the id and is compared in upper case, so the keys
            // of the rule must be written that way.
            const std::string address = text::upper(parts[1]);
            // The conditional yields a temporary Value, whose life the const reference extends to
            // the end of the block.
            const Value& ports = boardRules.contains(address) ? boardRules[address] : Value();
            // The port is compared as text, so a port listed in the rule as a number does not
            // match.
            counts = ports.is_array() && std::find(ports.begin(), ports.end(), Value(port)) != ports.end();
        }
        if (counts) disks.push_back(name.get<std::string>());
    }
    return disks;
}

std::vector<std::string> Drives::getM2PchDriveName() {
    std::vector<std::string> disks;
    const Value names = getDriveNameDict();
    for (const auto& [id, name] : names.items())
        if (name.is_string() && isM2Port(portOf(id))) disks.push_back(name.get<std::string>());
    return disks;
}

Value Drives::getPchTempInfo(const CallArgs&) {
    auto& s = sweeps();
    {
        // The lock is held only for the clearing, because the probes need the same mutex to store
        // what they read.
        std::lock_guard lock(s.listsMutex);
        s.hdd.clear();
        s.ssd.clear();
    }
    const std::vector<std::string> disks = getPchDriveName();
    const std::string tool = installPath(std::string(DiskHealthPath));
    std::vector<ProbeTurn> turns;
    for (const auto& disk : disks) {
        // Tool and device are captured by value, since the probe may still run after this method
        // has returned and its locals are gone.
        turns.push_back({disk, [tool, device = "/dev/" + disk] {
                             const auto found = probeDevice(tool, SMART_TOOL_TIMEOUT_SECONDS, device);
                             if (!found) return;
                             auto& st = sweeps();
                             std::lock_guard lock(st.listsMutex);
                             (found->second == "SSD" ? st.ssd : st.hdd).push_back(found->first);
                         }});
    }
    if (!turns.empty()) {
        // Capped at a day, so that no figure overflows the clock's duration.
        const double interval = std::min((*temperatureRules_)["IntervalTime"].get<double>(), 86400.0);
        probeInTurn(turns, std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(interval)));
    }
    std::vector<int64_t> hdd;
    std::vector<int64_t> ssd;
    {
        // Copied under the lock, as probes that ran past their wait may still be appending.
        std::lock_guard lock(s.listsMutex);
        hdd = s.hdd;
        ssd = s.ssd;
    }
    auto [hddMax, hddTop] = highestTwo(std::move(hdd));
    auto [ssdMax, ssdTop] = highestTwo(std::move(ssd));
    logger().debug("Direct drive temperatures: HDD %s %s, SSD %s %s.", hddMax, hddTop, ssdMax, ssdTop);
    // Also runs when nothing was read: the maxima are then null and the lists empty, so figures of
    // an earlier sweep do not linger.
    DriveTemperatures::setDirectDriveSweep(std::move(hddMax), std::move(hddTop), std::move(ssdMax), std::move(ssdTop));
    return ResultPair(200, "OK").toValue();
}

Value Drives::getM2PchTempInfo(const CallArgs&) {
    auto& s = sweeps();
    {
        std::lock_guard lock(s.listsMutex);
        s.m2[0].clear();
        s.m2[1].clear();
    }
    const std::vector<std::string> disks = getM2PchDriveName();
    // The method works on exactly two disks; with any other number it leaves the stored
    // temperature alone and still answers 200.
    if (disks.size() != 2) {
        logger().debug("Found %d M.2 disks, the M.2 temperature stays.", disks.size());
        return ResultPair(200, "OK").toValue();
    }
    const bool slow[2] = {SlowDisk::getSlowDiskStatus(disks[0]) == SlowDisk::slowDiskFlag,
                          SlowDisk::getSlowDiskStatus(disks[1]) == SlowDisk::slowDiskFlag};
    // With both disks flagged slow no probe is started, and M2_BOTH_SLOW is stored in place of a
    // temperature.
    if (slow[0] && slow[1]) {
        DriveTemperatures::setM2PchMaxTemp(M2_BOTH_SLOW);
        return ResultPair(200, "OK").toValue();
    }
    // Each reading goes to the list of the disk it was asked of.
    const std::string tool = installPath(std::string(DiskHealthPath));
    // Builds one reading of one disk. The lambda itself captures by reference and is used only
    // within this method, but the probe it returns holds copies, because it runs on another thread
    // and may finish late.
    auto turn = [&](size_t which) -> ProbeTurn {
        return {disks[which], [tool, device = "/dev/" + disks[which], which] {
                    const auto found = probeDevice(tool, SMART_TOOL_TIMEOUT_SECONDS, device);
                    if (!found) return;
                    auto& st = sweeps();
                    std::lock_guard lock(st.listsMutex);
                    st.m2[which].push_back(found->first);
                }};
    };
    // The first round reads both disks, even a slow one. In later rounds a slow disk gets a
    // placeholder turn without a probe, so the other disk's readings stay as far apart as they
    // would with two healthy disks.
    std::vector<ProbeTurn> turns{turn(0), turn(1)};
    for (int round = 1; round < M2_READINGS; ++round) {
        for (size_t which : {size_t{0}, size_t{1}})
            turns.push_back(slow[which] ? ProbeTurn{std::string(M2_SLOW_PLACEHOLDER), nullptr} : turn(which));
    }
    probeInTurn(turns, M2_PROBE_PAUSE);
    std::vector<int64_t> readings[2];
    {
        std::lock_guard lock(s.listsMutex);
        readings[0] = s.m2[0];
        readings[1] = s.m2[1];
    }
    Value result;
    for (const auto& list : readings) {
        if (list.empty()) continue;
        // Rounded up, so a mean of 41.2 counts as 42.
        const auto mean = static_cast<int64_t>(std::ceil(trimmedMean(list)));
        // Keeps the warmer disk's mean. If neither disk gave a reading, result stays null, and
        // that null is what gets stored.
        if (result.is_null() || mean > result.get<int64_t>()) result = mean;
    }
    logger().debug("M.2 drive temperature %s.", result);
    DriveTemperatures::setM2PchMaxTemp(std::move(result));
    return ResultPair(200, "OK").toValue();
}

void Drives::resetTemperatureSweeps() {
    auto& s = sweeps();
    // Joined before the lock is taken: a running probe needs the mutex to store its reading, so
    // joining while holding it could wait forever. Once all have ended, nothing can append after
    // the clearing.
    s.probes.joinAll();
    std::lock_guard lock(s.listsMutex);
    s.hdd.clear();
    s.ssd.clear();
    s.m2[0].clear();
    s.m2[1].clear();
}

}  // namespace kelo
