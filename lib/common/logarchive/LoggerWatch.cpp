/*
 * Two background threads share the log folder: one checks sizes each hour, the other polls the
 * local date and rotates logs once it changes. Both do their file work under
 * LogOperation::COMMON_LOCK and check the running flag again after taking it, so a stop that
 * arrives during the wait for the lock prevents the pass. Pauses go through one stop signal, which
 * lets a stop cut them short. Main logs are copied and then cut in place, while numbered backups
 * are renamed.
 */
#include "lib/common/logarchive/LoggerWatch.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/logarchive/LogOperation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

std::mutex publishedMutex;
// Process-wide and guarded by publishedMutex: the daily thread writes it through setOSType while
// other threads may read it.
std::string publishedOsType;

std::string logDirectory() { return installPath("log"); }

// Regular files only: a link planted in log/ must not make a pass cut or
// copy the file it points to.
std::optional<int64_t> sizeOf(const std::string& path) {
    struct stat st {};
    // A missing file and a non-regular one both give nullopt, so callers skip them alike.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_size;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> listDirectory(const std::string& dir) {
    std::vector<std::string> names;
    // The unique_ptr closes the directory on every way out, including a throwing push_back. A
    // folder that can't be opened gives an empty list, and the daily pass then touches nothing.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return names;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // _rotateLogsOnDateChange runs a binary search on this list, which needs it sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// name + "." + 1 to 3 digits.
bool isNumberedBackup(const std::string& candidate, const std::string& name) {
    // The + 2 demands a dot and at least one digit. It keeps the index below in range and rules
    // out an empty digit part, which all_of would accept. For "zil.log", "zil.log.12" passes,
    // while "zil.log.2024-03-01" fails on its ten-character tail, so a dated file isn't dated
    // twice.
    if (candidate.size() < name.size() + 2 || candidate.compare(0, name.size(), name) != 0 ||
        candidate[name.size()] != '.')
        return false;
    const std::string_view digits = std::string_view(candidate).substr(name.size() + 1);
    return digits.size() <= 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void chmodOrThrow(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace

const std::vector<std::string>& LoggerWatch::logFilesWatchedByDay() {
    static const std::vector<std::string> files = {"common.log",   "service.log",   "http_server.log", "zil.log",
                                                   "cdevrelay.log", "manager.log", "tcprelay.log",    "udprelay.log"};
    return files;
}

const std::vector<std::pair<std::string, int64_t>>& LoggerWatch::logFilesWatchedByHour() {
    static const std::vector<std::pair<std::string, int64_t>> files = {
        {"runlog", HOURLY_SIZE_LIMIT},       {"Kelo_start.log", HOURLY_SIZE_LIMIT},
        {"manager.log", HOURLY_SIZE_LIMIT},  {"cdevrelay.log", HOURLY_SIZE_LIMIT},
        {"tcprelay.log", HOURLY_SIZE_LIMIT}, {"udprelay.log", HOURLY_SIZE_LIMIT},
        {"http_server.log", HOURLY_SIZE_LIMIT}, {"zil.log", HOURLY_SIZE_LIMIT}};
    return files;
}

std::string LoggerWatch::LOG_PATH() { return logDirectory(); }

std::string LoggerWatch::OS_TYPE() {
    // The lock covers the copy into the return value, so a caller never holds a reference to a
    // string being replaced.
    std::lock_guard lock(publishedMutex);
    return publishedOsType;
}

void LoggerWatch::publishOSType(std::string_view type) {
    std::lock_guard lock(publishedMutex);
    publishedOsType = std::string(type);
}

LoggerWatch::LoggerWatch(Clock& clock) : clock_(clock) {}

LoggerWatch::~LoggerWatch() {
    _isRunning.store(false);
    stop_.request();
    joinThreads();
}

void LoggerWatch::joinThreads() {
    // A thread can't join itself, hence the id check. A thread that was never started or is
    // already joined isn't joinable, so calling this again does nothing.
    if (dayThread_.joinable() && dayThread_.get_id() != std::this_thread::get_id()) dayThread_.join();
    if (hourThread_.joinable() && hourThread_.get_id() != std::this_thread::get_id()) hourThread_.join();
}

std::string LoggerWatch::getLogParentPath() { return installRoot(); }

void LoggerWatch::startRequest(const Value& requestData) {
    logger().debug("Start LoggerWatch, request data:%s.", requestData);
    std::lock_guard control(controlMutex_);
    if (started_) return;
    started_ = true;
    joinThreads();  // a restart after a stop: the old threads are gone
    stop_.reset();
    // The flag must be up before the threads exist, because each ends as soon as it finds it
    // false.
    _isRunning.store(true);
    dayThread_ = std::thread([this] { watchByDay(); });
    logger().info("Watch log by day thread start.");
    hourThread_ = std::thread([this] { watchByHour(); });
    logger().info("Watch log by hour thread start.");
    resetLogFilePermission();
}

void LoggerWatch::stopRequest(const Value& requestData) {
    logger().debug("Stop LoggerWatch, request data:%s", requestData);
    std::lock_guard control(controlMutex_);
    started_ = false;
    _isRunning.store(false);
    stop_.request();
    // Joining with controlMutex_ held makes a concurrent start wait until both old threads have
    // ended.
    joinThreads();
}

void LoggerWatch::resetLogFilePermission() {
    const std::string dir = logDirectory();
    std::vector<std::string> names = logFilesWatchedByDay();
    for (const auto& [name, limit] : logFilesWatchedByHour()) names.push_back(name);
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        // chmod follows links, so sizeOf comes first to leave out links and absent files. Names on
        // both lists are simply set twice, and a failure doesn't stop the loop.
        if (sizeOf(path) && ::chmod(path.c_str(), 0640) != 0)
            logger().error("Set permission of %s failed, error:%s", name, std::string(std::strerror(errno)));
    }
}

// Takes a full path and appends the date: ".../zil.log.1" with "2024-03-01" becomes
// ".../zil.log.1.2024-03-01". An existing target is replaced, as rename does. Errors are logged
// and not passed on, so the caller goes on with the next backup.
void LoggerWatch::renameLog(const std::string& oldName, const std::string& dateSuffix) {
    const std::string newName = oldName + "." + dateSuffix;
    try {
        if (::rename(oldName.c_str(), newName.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), oldName);
        chmodOrThrow(newName, 0400);
        logger().info("Rename %s to %s successfully.", baseName(oldName), baseName(newName));
    } catch (...) {
        logger().exception("Rename %s to %s has exception.", baseName(oldName), baseName(newName));
    }
}

void LoggerWatch::watchByHour() {
    for (;;) {
        {
            // The inner block frees the lock before the hour-long wait; holding it longer would
            // keep the daily pass out. The first pass runs right at the start, before any wait.
            std::lock_guard lock(LogOperation::COMMON_LOCK);
            if (!isRunning()) {
                logger().info("Monitor is ready to exit, watch log by hour thread end.");
                return;
            }
            try {
                _watchByHour();
            } catch (...) {
                // An exception leaving a thread's function would terminate the process. One that
                // ends a pass early leaves the remaining files to the next hour.
                logger().exception("Watch log by hour failed, error:");
            }
        }
        stop_.waitFor(clock_, HOUR_INTERVAL);
    }
}

void LoggerWatch::_watchByHour() {
    const std::string dir = logDirectory();
    for (const auto& [name, limit] : logFilesWatchedByHour()) {
        const std::string path = dir + "/" + name;
        const auto size = sizeOf(path);
        // A file of exactly the limit, 2097152 bytes, is left alone; one byte more gets it cut.
        if (!size || *size <= limit) continue;
        // One truncation, right after the copy: a second one would drop what
        // the writers appended in between.
        CommonMethods::backupAndTruncateFile(path, limit);
        logger().info("%s is backup.", name);
        chmodOrThrow(path + ".1", 0400);
    }
}

std::string LoggerWatch::today() const {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock_.now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

void LoggerWatch::watchByDay() {
    try {
        setOSType();
        logger().info("OS is %s, log path is %s.", OS_TYPE(), LOG_PATH());
        // The date at the start is the baseline, so only a change seen while running triggers a
        // rotation.
        std::string date = today();
        while (isRunning()) {
            const std::string now = today();
            if (now == date) {
                stop_.waitFor(clock_, DAY_POLL);
                continue;
            }
            // On a stop, continue leads back to the loop condition, which ends the thread without
            // a rotation.
            if (stop_.waitFor(clock_, DATE_CHANGE_DELAY)) continue;
            std::lock_guard lock(LogOperation::COMMON_LOCK);
            if (!isRunning()) break;
            // The suffix is the old date, because the lines were written on that day: when
            // 2024-03-01 turns into 2024-03-02, the files get 2024-03-01. If several days passed
            // unseen, one pass covers them under the older date.
            _rotateLogsOnDateChange(date);
            date = now;
        }
    } catch (...) {
        logger().exception("Watch log by day failed.");
    }
}

void LoggerWatch::_rotateLogsOnDateChange(const std::string& dateSuffix) {
    const std::string dir = logDirectory();
    // Listed once, before any change, so the dated files this pass creates aren't picked up by it.
    const std::vector<std::string> listing = listDirectory(dir);
    for (const auto& name : logFilesWatchedByDay()) {
        // Without its main file, a log's numbered backups also stay as they are.
        if (!std::binary_search(listing.begin(), listing.end(), name)) continue;
        try {
            const std::string path = dir + "/" + name;
            const auto size = sizeOf(path);
            if (size && *size >= DAILY_MIN_SIZE) {
                const std::string dated = path + "." + dateSuffix;
                const ResultPair copied = CommonMethods::safeCopyFile(path, dated);
                // Throwing here, ahead of the truncate, keeps the content when the copy failed.
                if (!copied.ok()) throw std::runtime_error(copied.message());
                if (::truncate(path.c_str(), 0) != 0) throw std::system_error(errno, std::generic_category(), path);
                logger().info("%s is backup.", name);
                chmodOrThrow(dated, 0400);
            }
            // Outside the size check: numbered backups are renamed even when the main file is too
            // small to be copied.
            for (const auto& other : listing) {
                if (!isNumberedBackup(other, name)) continue;
                renameLog(dir + "/" + other, dateSuffix);
                logger().info("%s.1 is backup.", name);
            }
        } catch (...) {
            // Caught per file, so one failing log doesn't keep the others from being rotated.
            logger().exception("Logger backup failed.");
        }
        // Spreads the work; a stop skips the pauses so the pass ends soon.
        stop_.waitFor(clock_, FILE_PAUSE);
    }
}

}  // namespace kelo
