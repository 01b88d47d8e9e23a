/*
 * Turns kernel log text into sense codes per disk and a record of MD members the kernel reported
 * as failed. startFollower runs a log follower on its own thread and hands it a callback;
 * parseLogContent works on the text it is given, using the rule table and the known drive names.
 * The rule table, the failure records and the follower are process-wide, each behind a mutex of
 * its own, because the static methods work without an object. A failure record outlives the parse
 * that made it and is dropped when isMdDriveFailure is asked about the same disk name with another
 * serial number or drive item.
 */
#include "lib/Linux/raidAndDisk/SenseCode.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/logarchive/KernelLogFollower.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace kelo::Linux {

namespace {

log::Logger& logger() { return log::commonLogger(); }

using namespace std::chrono_literals;
using RuleTable = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// "/dev/sda" gives "sda", and a name without a slash comes back unchanged, so paths and bare
// kernel names can be compared.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The texts are escaped, so they match literally inside the pattern. An empty list gives an empty
// string, which would match anywhere, so callers check for an empty list first.
std::string alternation(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += '|';
        out += Regex::escape(t);
    }
    return out;
}

// After the disk's "[name]" the kernel prints "tag#N " for tagged requests.
constexpr std::string_view AFTER_DISK = R"(\][ \t]+(?:tag#\d+[ \t]+)?)";

// A table without a value means that no load has succeeded yet; a loaded table that holds no rules
// still counts as loaded.
struct Rules {
    std::mutex mutex;
    std::optional<RuleTable> table;
};
Rules& rules() {
    static Rules r;
    return r;
}

// Returns a copy, so callers use the rules without holding the lock. The file is read outside the
// lock, and two threads may both read it at first use; the later one simply stores its table
// again. A file that is unreadable or not an object is not cached, so the next call tries again.
RuleTable loadRules() {
    {
        std::lock_guard lock(rules().mutex);
        if (rules().table) return *rules().table;
    }
    const std::string path = installPath(std::string(SenseCode::CFG_FILE));
    std::optional<Value> loaded;
    try {
        loaded = JsonFile::load(path);
    } catch (const std::exception& e) {
        logger().error("Failed to read %s: %s", path, e.what());
        return {};
    }
    if (!loaded || !loaded->is_object()) return {};
    RuleTable table;
    for (const auto& [key, pairs] : loaded->items()) {
        if (!pairs.is_array()) continue;
        auto& list = table[key];
        for (const auto& pair : pairs) {
            // Anything but a pair of two strings is skipped, so one malformed entry does not cost
            // the rest of its key.
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                list.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    std::lock_guard lock(rules().mutex);
    rules().table = table;
    return table;
}

// The records are keyed by the bare disk name, such as "sda", so a later failure under the same
// name replaces the earlier one.
struct Failures {
    std::mutex mdDriveFailureInfoMutex;
    // disk name -> (drive item, serial number)
    std::map<std::string, std::pair<std::string, std::string>> info;
};
Failures& failures() {
    static Failures f;
    return f;
}

// The follower and its thread can outlast the loop: when the loop ends by itself, running turns
// false but the thread still has to be joined. The path and clock are picked up at the next start
// and do not change a follower that already runs.
struct FollowerState {
    std::mutex mutex;
    std::string path{KernelLogFollower::KMSG_PATH};
    Clock* clock = &Clock::real();
    std::unique_ptr<KernelLogFollower> follower;
    std::thread thread;
    bool running = false;

    // The caller must hold the lock, and holds it again on return. It is released around the join
    // because the follower thread takes the same mutex to clear running as its last step; joining
    // under the lock would deadlock. The follower is destroyed after the join, since the thread
    // uses it through a raw pointer.
    void stopLocked(std::unique_lock<std::mutex>& lock) {
        if (follower) follower->stop();
        std::thread last = std::move(thread);
        lock.unlock();
        if (last.joinable()) last.join();
        lock.lock();
        follower.reset();
        running = false;
    }
    ~FollowerState() {
        std::unique_lock lock(mutex);
        stopLocked(lock);
    }
};
FollowerState& followerState() {
    static FollowerState f;
    return f;
}

void pauseBriefly() { std::this_thread::sleep_for(100ms); }

}  // namespace

SenseCode::SenseCode() = default;

void SenseCode::registerClass() {
    CollectorFactory::add<SenseCode>(std::string(CLASS_PATH), {{"getAllInfo", &SenseCode::getAllInfo}});
}

std::vector<std::string> SenseCode::filterList() const {
    auto filters = kelo::SenseCode::filterList();
    // The first letter is left off, so the text occurs in both "Disk failure on" and "disk failure
    // on".
    filters.emplace_back("isk failure on");
    return filters;
}

std::string SenseCode::rotateFilePath() const { return installPath(std::string(ROTATE_FILE)); }

bool SenseCode::checkLogFilePath() {
    std::string path;
    {
        std::lock_guard lock(followerState().mutex);
        path = followerState().path;
    }
    // A separate probe object tests the file, so the position of a running follower is not
    // touched.
    KernelLogFollower probe;
    probe.setFilePath(path);
    if (!probe.readable()) return false;
    logger().debug("Check sense code info in %s", path);
    return true;
}

bool SenseCode::followerRunning() {
    std::lock_guard lock(followerState().mutex);
    return followerState().running;
}

// Does nothing while a follower runs. The lock is held until the thread has been created and
// stored, so even a loop that ends at once can clear running only after it was set here.
void SenseCode::startFollower(int64_t position, Follower callback) {
    auto& f = followerState();
    std::unique_lock lock(f.mutex);
    if (f.running) return;
    // Assigning to a std::thread that is still joinable would end the process, so the old one has
    // to be joined first.
    f.stopLocked(lock);  // joins a follower that has ended
    f.follower = std::make_unique<KernelLogFollower>(*f.clock);
    f.follower->setFilePath(f.path);
    f.follower->setCurPostion(position);
    f.follower->registerCallbackFunc("rotateLog", std::move(callback));
    f.running = true;
    KernelLogFollower* follower = f.follower.get();
    f.thread = std::thread([follower] {
        follower->follow();
        std::lock_guard done(followerState().mutex);
        followerState().running = false;
    });
}

bool SenseCode::readFollowerOnce() {
    // Under the state's lock: the follower thread takes it only once its
    // loop has ended, and a stop waits outside it.
    std::lock_guard lock(followerState().mutex);
    // getLogContent runs under this lock, so nothing it calls in turn may take the lock again, as
    // followerRunning or checkLogFilePath would; std::mutex is not recursive.
    if (!followerState().follower) return false;
    followerState().follower->getLogContent();
    return true;
}

// Works in two passes: sense keys of known disks first, then MD member failures. Without known
// drives it returns before either pass, since neither could be tied to a drive.
void SenseCode::parseLogContent(const std::string& logContent) {
    const RuleTable table = loadRules();
    const auto drives = getDriveNameDict();
    if (drives.empty()) return;
    std::vector<std::string> names;
    for (const auto& [name, entry] : drives) names.push_back(name);

    std::vector<std::string> keys;
    for (const auto& [key, conditions] : table) keys.push_back(key);
    // Without rules the key alternation would be empty and match after any "Sense Key :", so this
    // pass is skipped; the MD pass still runs.
    if (!keys.empty()) {
        // With "sda" and "Medium Error" known, "[sda] tag#3 Sense Key : Medium Error [current]"
        // yields that pair. The closing bracket after the name keeps "sda" from matching "[sdaa]".
        const Regex senseKey(R"(\[()" + alternation(names) + ")" + std::string(AFTER_DISK) +
                                 R"(Sense Key[ \t]*:[ \t]*()" + alternation(keys) + ")(?![A-Za-z])",
                             Regex::IgnoreCase);
        // The set reduces repeated messages to one entry per disk and key. This matters because
        // parseErrorCondition searches the whole content itself and would otherwise repeat that
        // search for each message.
        std::set<std::pair<std::string, std::string>> found;
        for (const auto& m : senseKey.findAll(logContent)) found.emplace(m.group(logContent, 1), m.group(logContent, 2));
        for (const auto& [disk, key] : found) {
            // The table's own spelling of a disk name is the one in the drive table.
            std::string name = disk;
            for (const auto& n : names)
                if (std::equal(n.begin(), n.end(), disk.begin(), disk.end(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                    name = n;
            parseErrorCondition(logContent, name, key);
        }
    }

    // From "md0: Disk failure on sda1" this takes "md0" and "sda": the letters stop before the
    // partition number, so the result is the whole disk's name.
    static const Regex mdFailure(R"((md\d+): Disk failure on (sd[a-z]+|sg\d+))", Regex::IgnoreCase);
    std::set<std::pair<std::string, std::string>> failed;
    for (const auto& m : mdFailure.findAll(logContent)) failed.emplace(m.group(logContent, 1), m.group(logContent, 2));
    // Shared by the whole loop, so a disk that failed in several arrays yields its drive item
    // once.
    std::vector<std::string> diskItemList;
    for (const auto& [md, disk] : failed) {
        const auto item = setMdDriveFailure(md, disk, diskItemList);
        refreshMdDriveFailureInfo(md, item);
        pauseBriefly();
    }
}

// Looks for additional sense texts of one disk among the conditions listed under the given sense
// key. The text must reach the end of its line, so a condition that is only the beginning of a
// longer message does not count.
void SenseCode::parseErrorCondition(const std::string& logContent, const std::string& driveName,
                                    const std::string& senseKey) {
    const RuleTable table = loadRules();
    const auto found = table.find(senseKey);
    if (found == table.end() || found->second.empty()) return;
    std::vector<std::string> conditions;
    for (const auto& [condition, code] : found->second) conditions.push_back(condition);
    const Regex addSense(R"(\[)" + Regex::escape(driveName) + std::string(AFTER_DISK) + R"(Add\.[ \t]*Sense[ \t]*:[ \t]*()" +
                             alternation(conditions) + R"()[ \t]*$)",
                         Regex::IgnoreCase | Regex::Multiline);
    for (const auto& m : addSense.findAll(logContent)) {
        const std::string text = m.group(logContent, 1);
        // The conditions are a list of pairs, so one text listed with two codes adds both of them.
        for (const auto& [condition, code] : found->second)
            if (condition == text) addSenseCodeSetForDriveDict(driveName, code);
    }
}

// Finds the drive by comparing the base name of its OSDriveName with the disk, then records its
// item and serial number. The pause before each item adds up: a match at the 24th item takes at
// least 2.4 s.
std::optional<std::string> SenseCode::setMdDriveFailure(const std::string& md, const std::string& disk,
                                                        std::vector<std::string>& diskItemList) {
    logger().error("Detected %s is DEGRADED, disk %s is FAILURE", md, disk);
    const Value drivesModel = std::string(DRIVES);
    const auto items = LibAdapter::getExistResource(drivesModel, LibAdapter::ITEMS_SLOT);
    if (!items || !items->is_array()) return std::nullopt;
    for (const auto& itemValue : *items) {
        if (!itemValue.is_string()) continue;
        pauseBriefly();
        const std::string item = itemValue.get<std::string>();
        const auto held = LibAdapter::getExistResource(drivesModel, LibAdapter::ALL_SLOT, {itemValue});
        if (!held || !held->is_object()) continue;
        const auto name = held->find("OSDriveName");
        const auto serial = held->find("SerialNumber");
        if (name == held->end() || !name->is_string() || serial == held->end() || !serial->is_string()) continue;
        if (baseName(name->get<std::string>()) != disk) continue;
        {
            std::lock_guard lock(failures().mdDriveFailureInfoMutex);
            const auto status = held->find("Status");
            logger().info("Disk %s/%s/%s becomes failure, last status is %s", disk, serial->get<std::string>(), item,
                          status == held->end() ? std::string("null") : status->dump());
            failures().info[disk] = {item, serial->get<std::string>()};
        }
        // The check comes after the record is written, so a disk met again still has its record
        // renewed, while the empty result keeps refreshMdDriveFailureInfo from asking for another
        // refresh.
        if (std::find(diskItemList.begin(), diskItemList.end(), item) != diskItemList.end()) return std::nullopt;
        diskItemList.push_back(item);
        return item;
    }
    return std::nullopt;
}

void SenseCode::refreshMdDriveFailureInfo(const std::string& md, const std::optional<std::string>& diskItem) {
    if (!diskItem) return;
    // For "md0" this gives "RAID_0000:00:00.0_SOFTRAID_md0", the item name under which the volume
    // is refreshed.
    const std::string volume = "RAID_" + std::string(SOFT_RAID_BDF) + "_SOFTRAID_" + md;
    logger().info("Refresh status for %s/%s", *diskItem, volume);
    // The failed drive shows its new state at once, the array its degradation.
    LibAdapter::libTimerInterface(Value(std::string(DRIVES)), "DiskStatus", false, nullptr, nullptr,
                                  {Value(*diskItem)});
    LibAdapter::libTimerInterface(Value(std::string(VOLUMES)), std::string(MD_STATUS), false, nullptr, nullptr,
                                  {Value(volume)});
}

// Not a pure query: when the serial number or a given drive item differs from the record, the
// record is erased and later calls return false as well. A call without a name or serial number
// returns false and leaves the record alone.
bool SenseCode::isMdDriveFailure(const std::optional<std::string>& diskName,
                                 const std::optional<std::string>& serialNumber,
                                 const std::optional<std::string>& diskItem) {
    if (!diskName || diskName->empty() || !serialNumber || serialNumber->empty()) return false;
    const std::string disk = baseName(*diskName);
    std::lock_guard lock(failures().mdDriveFailureInfoMutex);
    const auto found = failures().info.find(disk);
    if (found == failures().info.end()) return false;
    const auto& [item, serial] = found->second;
    if (*serialNumber == serial && (!diskItem || *diskItem == item)) return true;
    logger().info("Disk %s/%s/%s status cleared.", disk, serial, item);
    failures().info.erase(found);
    return false;
}

Value SenseCode::getMdDiskFailureInfo() {
    Value copy = Value::object();
    {
        std::lock_guard lock(failures().mdDriveFailureInfoMutex);
        for (const auto& [disk, record] : failures().info) copy[disk] = Value::array({record.first, record.second});
    }
    logger().debug("Current failure info: %s", copy.dump());
    return copy;
}

// Takes the form getMdDiskFailureInfo returns and replaces all records instead of merging.
// Malformed entries are dropped, and a value that is not an object leaves no records.
void SenseCode::setMdDiskFailureInfo(const Value& info) {
    logger().debug("Last failure info: %s", info.dump());
    std::map<std::string, std::pair<std::string, std::string>> records;
    if (info.is_object()) {
        for (const auto& [disk, record] : info.items()) {
            if (record.is_array() && record.size() == 2 && record[0].is_string() && record[1].is_string())
                records[disk] = {record[0].get<std::string>(), record[1].get<std::string>()};
        }
    }
    std::lock_guard lock(failures().mdDriveFailureInfoMutex);
    failures().info = std::move(records);
}

void SenseCode::setKmsgPathForTest(const std::string& path) {
    std::lock_guard lock(followerState().mutex);
    followerState().path = path;
}

void SenseCode::setClockForTest(Clock& clock) {
    std::lock_guard lock(followerState().mutex);
    followerState().clock = &clock;
}

bool SenseCode::followerRunningForTest() {
    std::lock_guard lock(followerState().mutex);
    return followerState().running;
}

void SenseCode::resetForTest() {
    {
        // The follower is stopped first, so its thread has ended before the path, clock, rules and
        // records are reset.
        std::unique_lock lock(followerState().mutex);
        followerState().stopLocked(lock);
        followerState().path = std::string(KernelLogFollower::KMSG_PATH);
        followerState().clock = &Clock::real();
    }
    {
        std::lock_guard lock(rules().mutex);
        rules().table.reset();
    }
    {
        std::lock_guard lock(failures().mdDriveFailureInfoMutex);
        failures().info.clear();
    }
    kelo::SenseCode::resetForTest();
}

}  // namespace kelo::Linux
