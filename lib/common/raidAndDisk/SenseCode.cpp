/*
 * Keeps a table of disks with the sense codes found for them and fills it from a filtered copy of
 * the system log. The follower appends matching lines through rotateLog; getLogContent hands the
 * text to a timer cycle and marks the copy for truncation. checkSenseCode runs the cycle: it syncs
 * the table with Drives, requests a refresh of the listed disks, then either starts the follower
 * or parses what was copied. The table has its own mutex, while the copy and its position are
 * guarded by a flag held during the file work.
 */
#include "lib/common/raidAndDisk/SenseCode.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/raidAndDisk/Drives.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

using namespace std::chrono_literals;

// Table keys are bare names, so "/dev/sda" and "sda" reach the same entry.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct DriveTable {
    std::mutex driveNameDictMutex;
    std::map<std::string, SenseCode::DriveEntry> entries;
};
DriveTable& table() {
    static DriveTable t;
    return t;
}

// rotatedLogMutex covers only the flip of usingFlag; holding the flag is what gives access to the
// other two fields. neededFlush starts true, so the first write drops whatever an earlier process
// left in the copy. curPosition is the log position of the last chunk that held a matching line,
// and a new follower starts there.
struct CopyState {
    std::mutex rotatedLogMutex;
    bool usingFlag = false;
    // guarded by usingFlag
    bool neededFlush = true;
    int64_t curPosition = 0;
};
CopyState& copyState() {
    static CopyState c;
    return c;
}

void pauseBriefly() { std::this_thread::sleep_for(100ms); }

// The copy lock is taken by polling so that neither side blocks on a mutex
// while the other does file work.
void lockRotateLog() {
    while (!SenseCode::tryLockRotateLog()) std::this_thread::sleep_for(1s);
}

// write may take only part of the buffer, so the loop goes on from the bytes already done. A
// signal interruption is retried, and a return of 0 is raised as EIO because looping on it might
// never end.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::system_category());
        done += static_cast<size_t>(n);
    }
}

}  // namespace

// ---- the drive table ----

void SenseCode::setDriveNameDict(const std::optional<std::string>& driveName, const std::string& id) {
    if (!driveName) return;
    const std::string name = baseName(*driveName);
    std::lock_guard lock(table().driveNameDictMutex);
    auto& entries = table().entries;
    const auto found = entries.find(name);
    // The same disk under the same name keeps its uncollected codes. When another id takes over
    // the name, the entry is replaced with an empty set, so codes of the former disk are not
    // reported for the new one.
    if (found != entries.end() && found->second.id == id) return;
    entries[name] = DriveEntry{id, {}};
}

void SenseCode::delDriveNameDict(const std::optional<std::string>& driveName) {
    std::lock_guard lock(table().driveNameDictMutex);
    if (!driveName)
        table().entries.clear();
    else
        table().entries.erase(baseName(*driveName));
}

void SenseCode::addSenseCodeSetForDriveDict(const std::string& driveName, const std::string& code) {
    std::lock_guard lock(table().driveNameDictMutex);
    const auto found = table().entries.find(baseName(driveName));
    // A code for a disk that is not in the table is dropped, and a repeated code is stored once
    // because codes is a set.
    if (found != table().entries.end()) found->second.codes.insert(code);
}

std::set<std::string> SenseCode::getSenseCodeSetByDriveName(const std::optional<std::string>& driveName, bool flush) {
    if (!driveName) return {};
    std::lock_guard lock(table().driveNameDictMutex);
    const auto found = table().entries.find(baseName(*driveName));
    if (found == table().entries.end()) return {};
    // Copy and clear happen under one lock, so a code added by another thread is either in this
    // result or kept for the next call. Without flush the codes stay and are returned again.
    std::set<std::string> codes = found->second.codes;
    if (flush) found->second.codes.clear();
    return codes;
}

// Returns a copy, so the loops below can run slow refreshes without holding the table lock.
std::map<std::string, SenseCode::DriveEntry> SenseCode::getDriveNameDict() {
    std::lock_guard lock(table().driveNameDictMutex);
    return table().entries;
}

void SenseCode::refreshResource(const std::string& id) {
    LibAdapter::libTimerInterface(Value(std::string(DRIVES)), std::string(FUNC_KEY), false, nullptr, nullptr,
                                  {Value(id)});
}

void SenseCode::refreshDriveNameDict() {
    const Value names = Drives::getDriveNameDict();
    {
        // Entries whose id Drives no longer lists are removed here. The block must end before the
        // loop below, since setDriveNameDict takes the same non-recursive mutex.
        std::lock_guard lock(table().driveNameDictMutex);
        auto& entries = table().entries;
        for (auto it = entries.begin(); it != entries.end();) {
            if (!names.contains(it->second.id))
                it = entries.erase(it);
            else
                ++it;
        }
    }
    for (const auto& [id, name] : names.items())
        if (name.is_string()) setDriveNameDict(name.get<std::string>(), id);
}

void SenseCode::refreshAllResource() {
    const auto entries = getDriveNameDict();
    Value shown = Value::object();
    for (const auto& [name, entry] : entries) shown[name] = entry.id;
    logger().debug("DriveNameDict is %s", shown.dump());
    for (const auto& [name, entry] : entries) {
        refreshResource(entry.id);
        // Spreads the refresh requests: ten disks add about one second to the cycle.
        pauseBriefly();
    }
}

void SenseCode::refreshResourceSenseCode() {
    // Only disks with waiting codes are refreshed; the codes stay in the table until someone reads
    // them with flush.
    for (const auto& [name, entry] : getDriveNameDict())
        if (!entry.codes.empty()) refreshResource(entry.id);
}

// ---- the filtered copy ----

bool SenseCode::tryLockRotateLog() {
    // The mutex is held just long enough to test and set the flag, so a caller that finds it taken
    // returns at once. A successful call must be paired with unLockRotateLog.
    std::lock_guard lock(copyState().rotatedLogMutex);
    if (copyState().usingFlag) return false;
    copyState().usingFlag = true;
    return true;
}

void SenseCode::unLockRotateLog() {
    std::lock_guard lock(copyState().rotatedLogMutex);
    copyState().usingFlag = false;
}

int64_t SenseCode::curPosition() {
    lockRotateLog();
    const int64_t position = copyState().curPosition;
    unLockRotateLog();
    return position;
}

void SenseCode::rotateLog(const std::string& chunk, int64_t position) {
    rotateLog(chunk, position, filterList(), rotateFilePath());
}

void SenseCode::rotateLog(const std::string& chunk, int64_t position, const std::vector<std::string>& filters,
                          const std::string& path) {
    lockRotateLog();
    try {
        std::string collected;
        const auto lines = text::lines(chunk);
        // The filter is the outer loop, so the copy is grouped by filter, not by time. A line that
        // contains two filters is copied twice: with "sense" and "Sense", the line "Sense: no
        // sense" appears once in each group.
        for (const std::string& filter : filters) {
            for (const std::string& line : lines) {
                if (line.find(filter) == std::string::npos) continue;
                collected += line;
                collected += '\n';
            }
            pauseBriefly();
        }
        // A chunk without a match leaves both the file and curPosition as they were.
        if (!collected.empty()) {
            copyState().curPosition = position;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
            // Text already handed out is discarded only now, at the next write. O_NOFOLLOW makes
            // the open fail if the path itself is a symbolic link.
            if (copyState().neededFlush) flags |= O_TRUNC;
            const int fd = ::open(path.c_str(), flags, 0600);
            if (fd < 0) throw std::system_error(errno, std::system_category());
            // Cleared once the open has truncated the file, so later chunks are appended until
            // getLogContent sets it again.
            copyState().neededFlush = false;
            try {
                writeAll(fd, collected);
                // The mode given to open is narrowed by the umask and ignored for an existing
                // file; fchmod sets it exactly.
                if (::fchmod(fd, 0640) != 0) throw std::system_error(errno, std::system_category());
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
        }
    } catch (const std::exception& e) {
        logger().exception("Failed to move log record: %s", e.what());
    }
    // Reached after a caught error as well; a flag left set would keep later callers of
    // lockRotateLog polling forever.
    unLockRotateLog();
}

std::optional<std::string> SenseCode::getLogContent() {
    lockRotateLog();
    std::optional<std::string> content;
    try {
        // neededFlush set means nothing was written since the last hand-out, so the old text is
        // not returned a second time.
        if (!copyState().neededFlush) {
            // Read as it is: the copy holds log lines, never an encoded file.
            std::ifstream in(rotateFilePath(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!text.empty()) {
                content = text;
                copyState().neededFlush = true;
            }
        }
    } catch (const std::exception& e) {
        logger().exception("Failed to read the log copy: %s", e.what());
    }
    unLockRotateLog();
    return content;
}

// ---- the cycle ----

void SenseCode::startRotateThread() {
    if (!checkLogFilePath()) return;
    const int64_t position = curPosition();
    // Filters and path are captured by value, so the callback does not touch this object; a
    // changed filter list takes effect only when a follower is started again.
    startFollower(position, [filters = filterList(), path = rotateFilePath()](const std::string& chunk, int64_t at) {
        rotateLog(chunk, at, filters, path);
    });
}

void SenseCode::getSenseCode() {
    const auto content = getLogContent();
    if (!content) {
        logger().debug("no logContent.");
        return;
    }
    if (getDriveNameDict().empty()) return;
    parseLogContent(*content);
    refreshResourceSenseCode();
}

// The cycle that starts the follower ends there, and copied lines are parsed from the next cycle
// on. A follower found stopped is started again at the saved position.
void SenseCode::checkSenseCode() {
    refreshDriveNameDict();
    refreshAllResource();
    if (getDriveNameDict().empty()) {
        logger().debug("No disk need to check.");
        return;
    }
    if (!followerRunning()) {
        startRotateThread();
        return;
    }
    getSenseCode();
}

Value SenseCode::getAllInfo(const CallArgs&) {
    try {
        checkSenseCode();
    } catch (const std::exception& e) {
        logger().exception("Check sense code error, reason is: %s.", e.what());
    }
    return Value::object();
}

void SenseCode::resetForTest() {
    // Called without a name, this clears the whole table. It takes and releases the table lock
    // before the copy lock is taken.
    delDriveNameDict();
    std::lock_guard lock(copyState().rotatedLogMutex);
    copyState().usingFlag = false;
    copyState().neededFlush = true;
    copyState().curPosition = 0;
}

}  // namespace kelo
