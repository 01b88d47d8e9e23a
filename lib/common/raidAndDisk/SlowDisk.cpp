/*
 * Decides from I/O service times which disks are slow and keeps the verdict as a flag per device
 * name. A cycle loads the parameters once, syncs the flag table with the drive and volume maps,
 * requests a refresh of each listed resource, and passes the disks worth sampling to the
 * platform's checkProcess. For a sampling round, getIOStatus takes counters and scores each disk,
 * and analyzeCheckResult turns a full set of samples into a flag and refreshes the resource when
 * it changes. The flag table and the installed callbacks each have their own lock.
 */
#include "lib/common/raidAndDisk/SlowDisk.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/raidAndDisk/Drives.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <set>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rounds up, so a fraction counts as a whole unit: 1001 ms over 10 requests gives 101 ms, not 100.
int64_t ceilDiv(int64_t dividend, int64_t divisor) { return CommonMethods::ceilDivision(dividend, divisor); }

// driveNameDictMutex guards table, and sourceMutex guards the two callbacks. The methods below
// never hold both at once, so there is no lock order to keep.
struct ClassState {
    std::mutex driveNameDictMutex;
    std::map<std::string, SlowDisk::FlagEntry> table;
    std::mutex sourceMutex;
    SlowDisk::NameMapSource volumeSource;
    SlowDisk::Refresher refresher;
    SlowDiskParam param;
};

ClassState& state() {
    static ClassState s;
    return s;
}

// {id: name} pairs of a collector's map; anything else gives none.
std::vector<std::pair<std::string, std::string>> namePairs(const Value& map) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!map.is_object()) return pairs;
    for (const auto& [id, name] : map.items())
        if (name.is_string()) pairs.emplace_back(id, name.get<std::string>());
    return pairs;
}

}  // namespace

// ---- parameters ---------------------------------------------------------------------------------

Value SlowDiskParam::getParamFromCfgFile() {
    const auto loaded = JsonFile::load(installPath(std::string(CONFIG_PATH)));
    // No loaded file, or a file without the member, yields an empty object, and initParam then
    // goes on with the default values. Content of the wrong type throws instead, so a malformed
    // file is not mistaken for an absent one.
    if (!loaded) return Value::object();
    if (!loaded->is_object()) throw KeloException("the file does not hold an object");
    const auto member = loaded->find(std::string(MEMBER));
    if (member == loaded->end() || member->is_null()) return Value::object();
    if (!member->is_object()) throw KeloException("member SlowDisk is not an object");
    return *member;
}

// Runs before initParam copies the values, so its get<int64_t>() only meets integers. The first
// value of another type ends the check and is named in the message.
ResultPair SlowDiskParam::checkDictAllInt(const Value& member) {
    for (const auto& [key, value] : member.items()) {
        if (!value.is_number_integer())
            return {1, kelo::format("%s: %s is not integer.", key, toDisplayText(value))};
    }
    return {0, "OK"};
}

ResultPair SlowDiskParam::checkParamRange(int64_t value, int64_t minimum, int64_t maximum, std::string_view name) {
    // Both limits are allowed values.
    if (value >= minimum && value <= maximum) return {0, "OK"};
    return {1, kelo::format("%s: %s must be between %s and %s.", name, value, minimum, maximum)};
}

ResultPair SlowDiskParam::checkParam() const {
    const struct {
        int64_t value, minimum, maximum;
        std::string_view name;
    } ranges[] = {
        {minorMillisecond, minMinorMillisecond, maxMinorMillisecond, "minorMillisecond"},
        {majorMillisecond, minMajorMillisecond, maxMajorMillisecond, "majorMillisecond"},
        {intervalSecond, minIntervalSecond, maxIntervalSecond, "intervalSecond"},
        {periodSecond, minPeriodSecond, maxPeriodSecond, "periodSecond"},
        {alarmPercent, minAlarmPercent, maxAlarmPercent, "alarmPercent"},
        {recoverAlarmPercent, minRecoverAlarmPercent, maxRecoverAlarmPercent, "recoverAlarmPercent"},
        {minorWeight, minMinorWeight, maxMinorWeight, "minorWeight"},
        {majorWeight, minMajorWeight, maxMajorWeight, "majorWeight"},
    };
    for (const auto& r : ranges) {
        if (auto checked = checkParamRange(r.value, r.minimum, r.maximum, r.name); checked.code != 0) return checked;
    }
    // Equal thresholds are refused too: calcCheckResult gives the minor weight to times from minor
    // up to just below major, and that range would be empty.
    if (majorMillisecond <= minorMillisecond)
        return {1, kelo::format("majorMillisecond: %s must bigger than minorMillisecond: %s", majorMillisecond,
                                minorMillisecond)};
    // The gap between the two percentages is where analyzeCheckResult keeps the old flag. With 50
    // and 20, a disk flagged at 55 stays flagged at 30 and recovers at 19, so a rate hovering
    // around one limit does not toggle it.
    if (alarmPercent <= recoverAlarmPercent)
        return {1, kelo::format("alarmPercent: %s must bigger than recoverAlarmPercent: %s.", alarmPercent,
                                recoverAlarmPercent)};
    return {0, "OK"};
}

ResultPair SlowDiskParam::initParam() {
    Value member;
    try {
        member = getParamFromCfgFile();
    } catch (const std::exception& e) {
        return {1, kelo::format("Failed to read %s, reason is %s.", installPath(std::string(CONFIG_PATH)), e.what())};
    }
    if (auto ints = checkDictAllInt(member); ints.code != 0) return ints;
    // Checked on a copy, so a refused file leaves the working values alone.
    SlowDiskParam next = *this;
    // Maps the accepted configuration keys to their fields. A key outside this map refuses the
    // whole file, so a misspelt parameter is reported rather than ignored.
    const std::map<std::string_view, int64_t SlowDiskParam::*> fields{
        {"minorMillisecond", &SlowDiskParam::minorMillisecond},
        {"majorMillisecond", &SlowDiskParam::majorMillisecond},
        {"minorWeight", &SlowDiskParam::minorWeight},
        {"majorWeight", &SlowDiskParam::majorWeight},
        {"intervalSecond", &SlowDiskParam::intervalSecond},
        {"periodSecond", &SlowDiskParam::periodSecond},
        {"alarmPercent", &SlowDiskParam::alarmPercent},
        {"recoverAlarmPercent", &SlowDiskParam::recoverAlarmPercent},
    };
    for (const auto& [key, value] : member.items()) {
        const auto field = fields.find(key);
        if (field == fields.end())
            return {1, kelo::format("Failed to init slow disk parameter, reason is %s.",
                                    kelo::format("Invalid parameter: %s.", key))};
        next.*(field->second) = value.get<int64_t>();
    }
    // The limits are checked after all keys are applied, because the paired rules compare two
    // fields and a file may set only one of them, leaving the other at its current value.
    if (auto checked = next.checkParam(); checked.code != 0) return checked;
    // Samples needed to cover the period, rounded up: 100 seconds at an interval of 30 gives 4. It
    // is derived after the check, so the divisor has already passed its range.
    next.sampleCount = ceilDiv(next.periodSecond, next.intervalSecond);
    next.isInit = true;
    *this = next;
    return {0, "OK"};
}

// ---- flag table ---------------------------------------------------------------------------------

void SlowDisk::setDriveNameDict(const std::optional<std::string>& driveName, const std::string& resourceId,
                                std::optional<int64_t> flag) {
    if (!driveName) return;
    const std::string name = baseName(*driveName);
    std::lock_guard lock(state().driveNameDictMutex);
    auto& table = state().table;
    // With a flag the entry is written unconditionally, which is how analyzeCheckResult stores a
    // verdict. Without one, a known name with the same id keeps its flag, and a new name or a
    // changed id starts as not slow.
    if (flag) {
        table[name] = {resourceId, *flag};
        return;
    }
    const auto found = table.find(name);
    if (found != table.end() && found->second.resourceId == resourceId) return;
    table[name] = {resourceId, unSlowDiskFlag};
}

std::map<std::string, SlowDisk::FlagEntry> SlowDisk::getDriveNameDict() {
    std::lock_guard lock(state().driveNameDictMutex);
    return state().table;
}

// Looks up a single disk and returns a copy, so the result stays valid when the entry is erased
// later.
std::optional<SlowDisk::FlagEntry> SlowDisk::getDriveNameDict(const std::string& driveName) {
    std::lock_guard lock(state().driveNameDictMutex);
    const auto found = state().table.find(baseName(driveName));
    if (found == state().table.end()) return std::nullopt;
    return found->second;
}

void SlowDisk::delDriveNameDict(const std::string& driveName) {
    std::lock_guard lock(state().driveNameDictMutex);
    state().table.erase(baseName(driveName));
}

// A missing name and a disk outside the table both read as not slow.
int64_t SlowDisk::getSlowDiskStatus(const std::optional<std::string>& driveName) {
    if (!driveName) return unSlowDiskFlag;
    const auto entry = getDriveNameDict(*driveName);
    return entry ? entry->flag : unSlowDiskFlag;
}

void SlowDisk::refreshResource(const std::string& resourceId) {
    std::vector<std::string_view> models;
    // The prefix test comes first, so an id that starts with PCH_MARK refreshes both models even
    // if it also contains SLOT_MARK. Otherwise SLOT_MARK selects the drive model, and its absence
    // the volume model.
    if (resourceId.starts_with(PCH_MARK)) models = {DRIVES_MODEL, VOLUMES_MODEL};
    else if (resourceId.find(SLOT_MARK) != std::string::npos) models = {DRIVES_MODEL};
    else models = {VOLUMES_MODEL};
    Refresher refresher;
    {
        // The callback is copied under the lock and called after its release, so it may itself use
        // methods that take sourceMutex.
        std::lock_guard lock(state().sourceMutex);
        refresher = state().refresher;
    }
    for (const auto model : models) {
        if (refresher) refresher(model, resourceId);
        else LibAdapter::libTimerInterface(std::string(model), std::string(FUNC_KEY), false, nullptr, nullptr,
                                           {resourceId});
    }
}

void SlowDisk::setVolumeNameDictSource(NameMapSource source) {
    std::lock_guard lock(state().sourceMutex);
    state().volumeSource = std::move(source);
}

void SlowDisk::setRefresherForTest(Refresher refresher) {
    std::lock_guard lock(state().sourceMutex);
    state().refresher = std::move(refresher);
}

void SlowDisk::resetForTest() {
    {
        // The inner block releases the table lock before sourceMutex is taken, so the two are not
        // nested.
        std::lock_guard lock(state().driveNameDictMutex);
        state().table.clear();
    }
    std::lock_guard lock(state().sourceMutex);
    state().volumeSource = nullptr;
    state().refresher = nullptr;
    state().param = SlowDiskParam{};
}

SlowDiskParam& SlowDisk::slowDiskParam() { return state().param; }

// ---- one cycle ----------------------------------------------------------------------------------

Value SlowDisk::getAllInfo(const CallArgs&) {
    try {
        checkSlowDisk();
    } catch (const std::exception& e) {
        logger().error("Check slow disk error, reason is: %s.", e.what());
    }
    return Value();
}

void SlowDisk::refreshDriveNameDict() {
    const auto drives = namePairs(Drives::getDriveNameDict());
    NameMapSource source;
    {
        std::lock_guard lock(state().sourceMutex);
        source = state().volumeSource;
    }
    // Without an installed source there are no volumes, so entries whose id lacks SLOT_MARK are
    // removed below.
    const auto volumes = namePairs(source ? source() : Value::object());
    std::set<std::string> driveIds, volumeIds;
    for (const auto& [id, name] : drives) driveIds.insert(id);
    for (const auto& [id, name] : volumes) volumeIds.insert(id);
    {
        std::lock_guard lock(state().driveNameDictMutex);
        // Entries are judged by id, not by name: an id with SLOT_MARK must still be among the
        // drives, any other id among the volumes. Removing them before the new names are added
        // lets entries with an unchanged id keep their flag.
        std::erase_if(state().table, [&](const auto& entry) {
            const auto& id = entry.second.resourceId;
            if (id.find(SLOT_MARK) != std::string::npos) return !driveIds.contains(id);
            return !volumeIds.contains(id);
        });
    }
    // Runs after the lock above is released, because setDriveNameDict takes it again. No flag is
    // passed, so a verdict already stored for the same id survives the sync.
    for (const auto& [id, name] : drives) setDriveNameDict(name, id);
    for (const auto& [id, name] : volumes) setDriveNameDict(name, id);
}

bool SlowDisk::isUnhealthy(const std::string& resourceId) {
    const std::string model(resourceId.find("Volume") != std::string::npos ? VOLUMES_MODEL : DRIVES_MODEL);
    const auto cached = LibAdapter::getExistResource(model, LibAdapter::ALL_SLOT, {resourceId});
    // A resource that is not cached, or has no integer status, does not count as unhealthy, so a
    // gap in the cache does not exclude the disk from sampling.
    if (!cached || !cached->is_object()) return false;
    const auto status = cached->find("FaultDetailStatus");
    if (status == cached->end() || !status->is_number_integer()) return false;
    // The bit at BIT_POSITION is masked out, so a status with just that bit set still counts as
    // healthy and the disk goes on being sampled. Any other bit makes it unhealthy.
    return (status->get<int64_t>() & ~(int64_t{1} << BIT_POSITION)) != 0;
}

void SlowDisk::checkSlowDisk() {
    auto& param = slowDiskParam();
    // A failed load leaves isInit false, so the file is read again in the next cycle and no disk
    // is checked until it is accepted. After a success it is not read again.
    if (!param.isInit) {
        const auto started = param.initParam();
        if (started.code != 0) {
            logger().error("%s", started.message());
            return;
        }
        logger().info(
            "Init slow disk check parameter successfully. minorMillisecond is %s, majorMillisecond is %s, "
            "periodSecond is %s, intervalSecond is %s, alarmPercent is %s, recoverAlarmPercent is %s, "
            "minorWeight is %s, majorWeight is %s.",
            param.minorMillisecond, param.majorMillisecond, param.periodSecond, param.intervalSecond,
            param.alarmPercent, param.recoverAlarmPercent, param.minorWeight, param.majorWeight);
    }
    refreshDriveNameDict();
    // Works on a copy, since refreshing and checking can take long and the table lock should not
    // be held meanwhile.
    const auto table = getDriveNameDict();
    for (const auto& [name, entry] : table) refreshResource(entry.resourceId);
    if (table.empty()) return;
    std::vector<std::string> drives;
    for (const auto& [name, entry] : table) {
        if (isUnhealthy(entry.resourceId)) {
            logger().debug("Drive: %s is in unhealthy state, don't check it's slow disk status.", name);
        } else if (checkSystemLimit(name)) {
            logger().debug("Drive: %s not satisfy system limit, don't check it's slow disk status.", name);
        } else {
            drives.push_back(name);
        }
    }
    checkProcess(drives);
}

// ---- one sample ---------------------------------------------------------------------------------

void SlowDisk::getIOStatus(Statistics& statistics) {
    try {
        if (!getDiskIOStat(statistics)) return;
    } catch (const std::exception& e) {
        logger().info("Failed to get IO stat, reason is %s.", e.what());
        return;
    }
    // Reached only when the platform delivered counters; a false return or an exception leaves the
    // scores of this round unchanged.
    for (auto& [drive, statistic] : statistics) calcCheckResult(drive, statistic);
}

// Scores one sample from the difference of two readings, each a pair of accumulated time and
// request count. A fast sample raises only count, a slow one raises sum too, and a discarded one
// raises neither, so more samples are needed to reach sampleCount. The first reading only becomes
// the base for the next.
void SlowDisk::calcCheckResult(const std::string& drive, DriveStatistic& statistic) const {
    if (!statistic.currentData) return;
    const auto previous = statistic.previousData;
    statistic.previousData = statistic.currentData;
    if (!previous) return;
    const auto& param = slowDiskParam();
    const int64_t deltaTime = statistic.currentData->first - previous->first;
    const int64_t deltaIo = statistic.currentData->second - previous->second;
    // The previous difference must be saved before the next line overwrites it; the checks for an
    // isolated slow sample need it.
    const Counters before = statistic.previousStats;
    statistic.previousStats = {deltaTime, deltaIo};
    // Without requests there is no service time, and the division below would be by zero. The zero
    // already stored in previousStats also makes the next slow sample be discarded.
    if (deltaIo == 0) {
        logger().debug("Drive: %s IO difference is 0, discard this sample point.", drive);
        return;
    }
    // Mean time per request: 1050 ms over 10 requests gives 105 ms.
    const int64_t serviceTime = ceilDiv(deltaTime, deltaIo);
    if (serviceTime < param.minorMillisecond) {
        ++statistic.count;
        return;
    }
    // There is no earlier interval with requests to compare with, so a slow sample cannot be
    // confirmed and is discarded.
    if (before.second == 0) return;
    const int64_t load = ceilDiv(deltaIo, param.intervalSecond);
    const int64_t previousServiceTime = ceilDiv(before.first, before.second);
    // At low load, a slow sample counts only if the interval before it was slow as well; a single
    // slow one after a fast one is taken as noise. At or above IOLIMITPERSEC it counts at once.
    if (load < SlowDiskParam::IOLIMITPERSEC && previousServiceTime < param.minorMillisecond) return;
    ++statistic.count;
    statistic.sum += serviceTime < param.majorMillisecond ? param.minorWeight : param.majorWeight;
}

// Gives the verdict for one disk once it has enough samples. False means that it is unknown or
// needs more samples; true means that it was judged and its statistics were removed, so a later
// round starts from nothing.
bool SlowDisk::analyzeCheckResult(const std::string& drive, Statistics& statistics) {
    const auto found = statistics.find(drive);
    if (found == statistics.end()) return false;
    const auto& param = slowDiskParam();
    const auto& statistic = found->second;
    if (statistic.count < param.sampleCount) return false;
    // The score as a percentage of the required samples. With 10 samples and weights 1 and 2,
    // three minor and two major ones sum to 7, a rate of 70. Weights above 1 can take it past 100.
    const int64_t rate = ceilDiv(statistic.sum * 100, param.sampleCount);
    logger().debug("Drive: %s sum is %s, count is %s, timeout rate is %s.", drive, statistic.sum, statistic.count,
                   rate);
    const auto entry = getDriveNameDict(drive);
    const int64_t old = entry ? entry->flag : unSlowDiskFlag;
    // Starting from the old flag keeps it for a rate between the two limits.
    int64_t next = old;
    if (rate >= param.alarmPercent) next = slowDiskFlag;
    else if (rate < param.recoverAlarmPercent) next = unSlowDiskFlag;
    // A disk dropped from the table during sampling has no entry, so no flag is written and it is
    // not added back.
    if (next != old && entry) {
        if (next == slowDiskFlag) logger().warning("The Drive: %s turns to slow disk.", drive);
        else logger().info("The Drive: %s recovers form slow disk.", drive);
        // The flag is stored before the refresh, so a collector that asks getSlowDiskStatus during
        // it gets the new verdict.
        setDriveNameDict(drive, entry->resourceId, next);
        refreshResource(entry->resourceId);
    }
    // Ends the life of statistic, which refers into this element; it must not be used after this
    // line.
    statistics.erase(found);
    return true;
}

// ---- hooks of a platform without sampling -------------------------------------------------------

bool SlowDisk::checkSystemLimit(const std::string& driveName) {
    logger().debug("Drive: %s has no system limit on this platform.", driveName);
    return false;
}

// getIOStatus catches this and logs it, so the missing hook ends a sampling round without a score.
bool SlowDisk::getDiskIOStat(Statistics&) { throw KeloException("getDiskIOStat is not implemented."); }

void SlowDisk::checkProcess(const std::vector<std::string>&) {
    logger().debug("Slow disk sampling is not implemented on this platform.");
}

}  // namespace kelo
