/*
 * Keeps the log directory within bounds with two threads that startRequest() launches. The timer
 * thread waits for a deadline and runs archive(), which zips or renames dated logs, packs them
 * into an Arc package once enough have gathered, and sets the next deadline; the cleanup thread
 * deletes Arc packages while the total is too large, then sleeps. Both hold
 * LogOperation::COMMON_LOCK while they touch files, and timerMutex_ guards the timer's kind,
 * deadline and cancel flag. The settings are read once, in the constructor; a step whose setting
 * is unset throws, and its caller logs that and carries on.
 */
#include "lib/common/logarchive/LogZip.h"

#include "lib/common/archive/ZipFile.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/logarchive/LogOperation.h"
#include "lib/common/logarchive/LoggerWatch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

const std::vector<std::string> kLoggingCfgPaths = {"config/logging.cfg", "tools/zil/logging.cfg"};
constexpr std::string_view kDate = R"((\d{4}-\d{2}-\d{2}))";

std::string logDirectory() { return LoggerWatch::LOG_PATH(); }

std::vector<std::string> listDirectory(const std::string& dir) {
    auto names = FileUtil::listDirectory(dir);
    if (!names) throw std::system_error(errno, std::generic_category(), dir);
    return std::move(*names);
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        std::string item = trim(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                 : comma - start));
        if (!item.empty()) items.push_back(std::move(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

int64_t parseInteger(const std::string& key, const std::string& text) {
    const std::string t = trim(text);
    int64_t value = 0;
    // from_chars() accepts a minus but no plus sign, so a leading plus is stepped over. The whole
    // text must be used up: "10MB" is refused.
    const char* begin = t.data() + (!t.empty() && t.front() == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        throw InvalidValueError(key + " is not a number: " + text);
    return value;
}

int64_t mebibytes(const std::string& key, const std::string& text) {
    const int64_t value = parseInteger(key, text);
    // Tested by division before the product is formed, so the multiplication cannot overflow. 200
    // becomes 209715200.
    if (value < 0 || value > INT64_MAX / LogZip::MIB) throw InvalidValueError(key + " is out of range: " + text);
    return value * LogZip::MIB;
}

// "(a|b)", or a group that matches nothing for an empty list.
std::string alternation(const std::vector<std::string>& names) {
    // An empty pair of parentheses would match the empty text and let names without a module
    // through. The lookahead fails everywhere and keeps the group, so the date stays group 2.
    if (names.empty()) return "((?!))";
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on a false
    // overlap in "text" + std::string, here and in the patterns below.
    std::string out = "(";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += '|';
        out += Regex::escape(names[i]);
    }
    return out + ")";
}

// For a module common it accepts common.log.DATE, common.log.3.DATE and common.log.3.101530.DATE.
// A name ending in .zip does not match, so finished archives are not compressed again.
std::regex datedLogPattern(const std::vector<std::string>& modules) {
    std::string pattern = "^";
    pattern += alternation(modules);
    pattern += R"(\.log(?:\.\d{1,3})?(?:\.\d{6})?\.)";
    pattern += kDate;
    return std::regex(pattern + "$");
}

// Takes what the compress step leaves behind, common.log.DATE or common.log.DATE.zip, and also a
// numbered name; one with the six-digit part is not taken.
std::regex archivableLogPattern(const std::vector<std::string>& modules) {
    std::string pattern = "^";
    pattern += alternation(modules);
    pattern += R"(\.log(?:\.\d{1,3})?\.)";
    pattern += kDate;
    return std::regex(pattern + R"((?:\.zip)?$)");
}

const std::regex& arcPackagePattern() {
    static const std::regex pattern("^Arc-" + std::string(kDate) + "to" + std::string(kDate) + R"((?:-(\d+))?\.zip$)");
    return pattern;
}

// Relies on the patterns for four, two and two digits at fixed offsets; a shorter text would be
// read past its end. Month 13 or 30 February gives false.
bool isCalendarDate(const std::string& date) {
    int y = 0;
    unsigned m = 0, d = 0;
    std::from_chars(date.data(), date.data() + 4, y);
    std::from_chars(date.data() + 5, date.data() + 7, m);
    std::from_chars(date.data() + 8, date.data() + 10, d);
    return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)).ok();
}

struct DatedFile {
    std::string module;  // the module's log name, "common.log"
    std::string date;
    std::string name;
};

// The files of the listing in the form, with a calendar date.
std::vector<DatedFile> matchDated(const std::vector<std::string>& listing, const std::regex& pattern) {
    std::vector<DatedFile> files;
    std::smatch m;
    for (const auto& name : listing) {
        if (!std::regex_match(name, m, pattern)) continue;
        if (!isCalendarDate(m[2].str())) {
            logger().warning("Skip %s, its date is not a calendar date.", name);
            continue;
        }
        files.push_back({m[1].str() + ".log", m[2].str(), name});
    }
    return files;
}

// lstat() does not follow a symbolic link, so a link counts as no regular file, like a directory
// or a missing name.
std::optional<int64_t> regularFileSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_size;
}

// The handler files of a logging configuration: the name between single
// quotes after "./log/" in each handler's args.
std::vector<std::string> handlerFiles(const std::string& path) {
    std::vector<std::string> files;
    if (::access(path.c_str(), F_OK) != 0) return files;
    try {
        ConfigParserAdv parser;
        parser.readFile(path);
        for (const auto& section : parser.sections()) {
            if (section.rfind("handler_", 0) != 0) continue;
            const auto args = parser.get(section, "args", true);
            if (!args) continue;
            static constexpr std::string_view kPrefix = "'./log/";
            const auto at = args->find(kPrefix);
            if (at == std::string::npos) continue;
            // An args text of ('./log/run.log', 'a') yields run.log.
            const auto start = at + kPrefix.size();
            const auto end = args->find('\'', start);
            if (end == std::string::npos || end == start) continue;
            files.push_back(args->substr(start, end - start));
        }
    } catch (...) {
        logger().exception("Read logging.cfg failed.");
    }
    return files;
}

}  // namespace

LogZip::LogZip(Clock& clock) : clock_(clock) {
    readConfig();
    // Built after readConfig(), whose lists they need; an unset list gives a pattern that matches
    // no name.
    datedPattern_ = datedLogPattern(logname_.value_or(std::vector<std::string>{}));
    archivablePattern_ = archivableLogPattern(arclog_.value_or(std::vector<std::string>{}));
}

// Both threads use this object, so they must end before its members go. The cancel flag is set
// under timerMutex_, or the timer thread could test it, miss the notification and sleep on.
LogZip::~LogZip() {
    _isRunning.store(false);
    {
        std::lock_guard lock(timerMutex_);
        timerCancelled_ = true;
    }
    timerCv_.notify_all();
    stop_.request();
    joinThreads();
}

void LogZip::joinThreads() {
    // A thread cannot join itself, so a call made from one of the two skips that one.
    if (clearThread_.joinable() && clearThread_.get_id() != std::this_thread::get_id()) clearThread_.join();
    if (timerThread_.joinable() && timerThread_.get_id() != std::this_thread::get_id()) timerThread_.join();
}

void LogZip::readConfig() {
    try {
        config_.readFile(installPath("config/archive.cfg"));
    } catch (...) {
        logger().exception("read config failed.");
        return;
    }
    // Read in order; from a missing or broken key on, the settings stay unset.
    const auto required = [&](std::string_view section, std::string_view key) {
        auto value = config_.get(section, key);
        if (!value) throw InvalidValueError(std::string(key) + " is missing");
        return *value;
    };
    // The order matters: a broken sizezipMB leaves arclog, sizetotalMB and clearIntervalTime unset
    // too, so neither packing nor cleanup can do its work.
    try {
        logname_ = splitList(required("LogFileName", "logname"));
        sizezipBytes_ = mebibytes("sizezipMB", required("LogFileName", "sizezipMB"));
        arclog_ = splitList(required("OtherOptions", "arclog"));
        sizetotalBytes_ = mebibytes("sizetotalMB", required("OtherOptions", "sizetotalMB"));
        clearIntervalTime_ = parseInteger("clearIntervalTime", required("OtherOptions", "clearIntervalTime"));
    } catch (...) {
        logger().exception("Init config failed");
    }
}

std::string LogZip::timeSetting(std::string_view key, std::string_view fallback) const {
    try {
        if (auto value = config_.get("OtherOptions", key)) return *value;
    } catch (const IniError&) {
    }
    return std::string(fallback);
}

// --- schedule -----------------------------------------------------------------

void LogZip::startRequest(const Value& requestData) {
    std::lock_guard control(controlMutex_);
    if (started_) return;
    started_ = true;
    // Assigning to a std::thread that is still joinable ends the process, so the old ones are
    // joined first.
    joinThreads();  // a restart after a stop
    stop_.reset();
    {
        std::lock_guard lock(timerMutex_);
        timerCancelled_ = false;
        timerKind_ = TimerKind::None;
    }
    // Set before the thread starts, as clearKeloLog() leaves its loop when it reads false.
    _isRunning.store(true);
    clearThread_ = std::thread([this] { clearKeloLog(); });
    logger().info("Clear Kelo log thread starts.");
    try {
        const double seconds =
            CommonMethods::getSecondsUntilNextTargetTime(Value(timeSetting("timeStart", DEFAULT_TIME_START)), clock_);
        // One minute after timeStart: the default 00:10:00 gives 00:11:00. Scheduled before the
        // thread starts, because timerLoop() ends when it finds no pending run.
        schedule(TimerKind::First, seconds + 60);
        timerThread_ = std::thread([this] { timerLoop(); });
        logger().info("The first archive timer start...");
    } catch (...) {
        {
            std::lock_guard lock(timerMutex_);
            timerKind_ = TimerKind::None;
        }
        logger().exception("first start failed, requestData:%s.", requestData);
    }
}

// Flags first, then the wake-ups, then the join, so that each thread wakes to see that it must
// end. A run in progress is waited for, and a start from another thread waits on controlMutex_
// until both are gone.
void LogZip::stopRequest(const Value& requestData) {
    std::lock_guard control(controlMutex_);
    started_ = false;
    _isRunning.store(false);
    TimerKind cancelled;
    {
        std::lock_guard lock(timerMutex_);
        cancelled = timerKind_;
        timerKind_ = TimerKind::None;
        timerCancelled_ = true;
    }
    timerCv_.notify_all();
    if (cancelled == TimerKind::Next) {
        logger().local(log::Level::Info, "LogZip stopped successfully, request data:%s.", requestData);
    } else if (cancelled == TimerKind::First) {
        logger().local(log::Level::Info, "LogZip stopped successfully.");
    } else {
        logger().local(log::Level::Info, "LogZip already stopped.");
    }
    stop_.request();
    joinThreads();
}

void LogZip::schedule(TimerKind kind, double seconds) {
    {
        std::lock_guard lock(timerMutex_);
        // Stops an archive() that was running during a stop from setting up another run.
        if (timerCancelled_) return;
        timerKind_ = kind;
        // A steady clock keeps the deadline from moving when the wall clock is set. A negative
        // delay counts as zero and is due at once.
        timerDeadline_ = clock_.monotonic() + std::chrono::duration_cast<Clock::Duration>(
                                                  std::chrono::duration<double>(std::max(seconds, 0.0)));
    }
    timerCv_.notify_all();
}

std::optional<double> LogZip::pendingArchiveSeconds() const {
    std::lock_guard lock(timerMutex_);
    if (timerKind_ == TimerKind::None) return std::nullopt;
    // Negative while a run is in progress, as its deadline stays until the next one is scheduled.
    return std::chrono::duration<double>(timerDeadline_ - clock_.monotonic()).count();
}

// The chain of one-shot timers: wait for the pending run, run it; the run
// schedules the next one unless the service stopped.
void LogZip::timerLoop() {
    try {
        for (;;) {
            std::unique_lock lock(timerMutex_);
            // A copy, so that the wait can tell when schedule() has set another deadline.
            const auto deadline = timerDeadline_;
            if (clock_.waitUntil(lock, timerCv_, deadline,
                                 [&] { return timerCancelled_ || timerDeadline_ != deadline; })) {
                if (timerCancelled_) return;
                continue;  // rescheduled meanwhile
            }
            if (timerKind_ == TimerKind::None) return;
            // archive() takes timerMutex_ itself, through schedule(), so it must not be held here.
            lock.unlock();
            archive();
            lock.lock();
            // An unchanged deadline means that archive() scheduled nothing; going round again
            // would run it at once, over and over.
            if (timerCancelled_ || timerKind_ == TimerKind::None || timerDeadline_ == deadline) return;
        }
    } catch (...) {
        logger().exception("Archive timer failed.");
    }
}

void LogZip::archive() {
    if (!isRunning()) {
        std::lock_guard lock(timerMutex_);
        timerKind_ = TimerKind::None;
        return;
    }
    {
        std::lock_guard lock(LogOperation::COMMON_LOCK);
        // Asked again because the wait for the lock can be long and a stop may have come
        // meanwhile.
        if (!isRunning()) return;
        try {
            compressLogFilesByModuleAndDate();
            compressArcPackage();
        } catch (...) {
            // A failure costs this run only, as the next is scheduled below. If the first step
            // throws, the second is skipped until then.
            logger().exception("Release log space failed");
        }
    }
    double seconds;
    try {
        seconds = CommonMethods::getSecondsUntilNextTargetTime(
            Value(timeSetting("archiveStartTime", DEFAULT_ARCHIVE_START_TIME)), clock_);
    } catch (...) {
        logger().exception("archiveStartTime is invalid, the next run is at %s.", std::string(DEFAULT_ARCHIVE_START_TIME));
        // A bad time setting falls back to the default, or the chain of timers would end here.
        seconds = CommonMethods::getSecondsUntilNextTargetTime(Value(std::string(DEFAULT_ARCHIVE_START_TIME)), clock_);
    }
    schedule(TimerKind::Next, seconds);
    logger().local(log::Level::Info, "Space release run successfully(after %s seconds)", seconds);
}

// --- archive steps ------------------------------------------------------------

void LogZip::compressLogFilesByModuleAndDate() {
    if (!logname_ || !sizezipBytes_) throw LogException("logname or sizezipMB of archive.cfg is not set.");
    const std::string dir = logDirectory();
    auto files = matchDated(listDirectory(dir), datedPattern_);
    // Brings files of one module and date together, since the loop below takes each run of equal
    // neighbours as one group.
    std::sort(files.begin(), files.end(), [](const DatedFile& a, const DatedFile& b) {
        return std::tie(a.module, a.date, a.name) < std::tie(b.module, b.date, b.name);
    });
    for (size_t begin = 0; begin < files.size();) {
        size_t end = begin + 1;
        while (end < files.size() && files[end].module == files[begin].module && files[end].date == files[begin].date)
            ++end;
        const std::string plainName = files[begin].module + "." + files[begin].date;
        const std::string zipPath = dir + "/" + plainName + ".zip";
        std::vector<std::string> paths;
        for (size_t i = begin; i < end; ++i) paths.push_back(dir + "/" + files[i].name);
        const auto size = regularFileSize(paths.front());
        // With sizezipMB at 10, a lone common.log.3.DATE of 2 MiB is only renamed to
        // common.log.DATE; one of 11 MiB, or two files of any size, go into common.log.DATE.zip. A
        // file without a size, such as a link, takes the zip branch too.
        if (paths.size() == 1 && size && *size <= *sizezipBytes_) {
            if (files[begin].name != plainName) {
                // rename() replaces an existing target, but a listed plainName would be in this
                // group and make it two files.
                if (::rename(paths.front().c_str(), (dir + "/" + plainName).c_str()) == 0) {
                    logger().info("Rename %s to %s successfully.", files[begin].name, plainName);
                } else {
                    // Captures errno before the logging calls can change it.
                    const std::system_error failure(errno, std::generic_category(), paths.front());
                    logger().error("Rename %s to %s has exception.\n%s", files[begin].name, plainName,
                                   std::string(failure.what()));
                }
            }
        } else {
            const ResultPair result = ZipFile::compressLogFiles(paths, std::nullopt, zipPath);
            if (result.ok()) logger().info("%s", result.message());
            else logger().error("%s", result.message());
        }
        begin = end;
    }
}

void LogZip::compressArcPackage() {
    if (!arclog_) throw LogException("arclog of archive.cfg is not set.");
    const std::string dir = logDirectory();
    const auto files = matchDated(listDirectory(dir), archivablePattern_);
    // Fewer than 30 files stay as they are and are counted afresh at the next run.
    if (files.size() < ARC_MIN_FILES) return;
    std::string earliest = files.front().date;
    std::string latest = earliest;
    std::vector<std::string> paths;
    for (const auto& f : files) {
        // Dates of fixed width, year first, sort as text in calendar order.
        earliest = std::min(earliest, f.date);
        latest = std::max(latest, f.date);
        paths.push_back(dir + "/" + f.name);
    }
    const std::string name = "Arc-" + earliest + "to" + latest + "-" + std::to_string(getArcId()) + ".zip";
    const ResultPair result = ZipFile::compressLogFiles(paths, std::nullopt, dir + "/" + name);
    if (!result.ok()) throw LogException(result.message());
    logger().info("%s is archived successfully.", name);
}

// --- cleanup ------------------------------------------------------------------

void LogZip::clearKeloLog() {
    while (isRunning()) {
        {
            std::lock_guard lock(LogOperation::COMMON_LOCK);
            if (!isRunning()) break;
            try {
                _clearArc();
            } catch (...) {
                logger().exception("Clear Kelo log failed.");
            }
        }
        const int64_t interval =
            clearIntervalTime_ && *clearIntervalTime_ > 0 ? *clearIntervalTime_ : FALLBACK_CLEAR_INTERVAL;
        stop_.waitFor(clock_, std::chrono::seconds(interval));
    }
}

void LogZip::_clearArc() {
    if (!sizetotalBytes_) throw LogException("sizetotalMB of archive.cfg is not set.");
    auto packages = getArcPackages(false);
    // Smallest id first, so the oldest numbered package goes first. Packages without an id hold -1
    // and go before all of them; the time of change only breaks ties.
    std::sort(packages.begin(), packages.end(), [](const ArcPackage& a, const ArcPackage& b) {
        return std::tie(a.arcId, a.modTime, a.name) < std::tie(b.arcId, b.modTime, b.name);
    });
    int64_t total = getLogTotalSize();
    if (packages.empty()) {
        logger().info("No Arc packages, current log total size:%s", total);
        return;
    }
    for (const auto& package : packages) {
        // With a limit of 100 MiB, a total of 130 and packages of 20 each, two are removed: 130,
        // 110, 90.
        if (total <= *sizetotalBytes_) return;
        try {
            if (::unlink(package.path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), package.path);
            logger().info("Remove %s successfully.", package.name);
            // Reached only after a successful unlink(), so a package that could not be removed
            // still counts and the next one is tried.
            total -= package.size;
        } catch (...) {
            logger().exception("Remove %s failed.", package.name);
        }
    }
    logger().info("Remove all Arc packages.");
}

std::vector<ArcPackage> LogZip::getArcPackages(bool isOnlyWithId) const {
    const std::string dir = logDirectory();
    std::vector<ArcPackage> packages;
    std::smatch m;
    for (const auto& name : listDirectory(dir)) {
        if (!std::regex_match(name, m, arcPackagePattern())) continue;
        ArcPackage p;
        p.name = name;
        p.path = dir + "/" + name;
        if (m[3].matched) {
            const std::string id = m[3].str();
            int64_t value = 0;
            const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
            // An id too large for int64_t leaves arcId at -1, as if the name had none.
            if (ec == std::errc() && end == id.data() + id.size()) p.arcId = value;
        }
        if (isOnlyWithId && p.arcId < 0) continue;
        struct stat st {};
        // A link or directory with a package's name is passed over and so never reaches the
        // unlink() in _clearArc().
        if (::lstat(p.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        p.size = st.st_size;
        p.modTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        packages.push_back(std::move(p));
    }
    return packages;
}

int64_t LogZip::getArcId() const {
    // Starts at 0, so the first package gets id 1. Gaps are not filled: ids 3 and 7 give 8, which
    // keeps the newest package last in the cleanup order.
    int64_t largest = 0;
    for (const auto& p : getArcPackages(true)) largest = std::max(largest, p.arcId);
    return largest + 1;
}

const std::regex& LogZip::whiteList() {
    // If reading or building throws, call_once() leaves the flag unset and the next call tries
    // again. Once built, the list does not follow later changes of the configuration files.
    std::call_once(whiteListOnce_, [this] {
        const std::vector<std::string> modules = logname_.value_or(std::vector<std::string>{});
        std::vector<std::string> handlers;
        for (const auto& rel : kLoggingCfgPaths) {
            for (auto& f : handlerFiles(installPath(rel))) handlers.push_back(std::move(f));
        }
        std::string pattern = "^(?:";
        pattern += alternation(modules);
        pattern += R"(\.log(?:\.\d{1,3})?)";
        if (!handlers.empty()) {
            pattern += '|';
            pattern += alternation(handlers);
            pattern += R"((?:\.\d{1,3})?)";
        }
        pattern += R"(|runlog|runlog\.1|Kelo_start\.log|Kelo_start\.log\.1)$)";
        whiteList_ = std::regex(pattern);
    });
    return whiteList_;
}

bool LogZip::isInLogWhiteList(const std::string& name) {
    return std::regex_match(name, whiteList()) || std::regex_match(name, datedPattern_) ||
           std::regex_match(name, archivablePattern_) || std::regex_match(name, arcPackagePattern());
}

// Counts only files whose names fit the known patterns, so a foreign file in the directory cannot
// cause packages to be deleted. One that vanishes after the listing adds nothing.
int64_t LogZip::getLogTotalSize() {
    const std::string dir = logDirectory();
    int64_t total = 0;
    for (const auto& name : listDirectory(dir)) {
        if (!isInLogWhiteList(name)) continue;
        if (const auto size = regularFileSize(dir + "/" + name)) total += *size;
    }
    return total;
}

}  // namespace kelo
