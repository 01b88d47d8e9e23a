/*
 * Decides which level each logger writes at, from a table of start levels that a stored text of
 * "name:value" items joined by '|' can change at run time; the same text can switch on driver
 * debugging. CustomizeLogFilter asks updateLogLevel for each record, which mostly answers from
 * atomics without a lock and reads the stored text again after about ten seconds. When the text is
 * gone or its end time has come, the start levels return. Functions ending in Locked need mutex_
 * held, and a change to the levels or times must be followed by publishLocked.
 */
#include "lib/common/foundation/logsetup/LogLevels.h"

#include "lib/common/foundation/files/CacheCLib.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo::log {
namespace {

// The parts are views into the text, which must outlive them. Empty parts are kept: "a||b" gives
// "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// A value of decimal digits only; nothing for anything else (or too large).
std::optional<long long> digitsValue(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // from_chars alone would accept a leading minus or stop at the first other character. So "007"
    // gives 7, while "-1" and "7x" give nothing.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isLevel(long long value) { return std::find(std::begin(logLevel), std::end(logLevel), value) != std::end(logLevel); }

// Item names of the entry, in order ("name:value" items only).
std::vector<std::string_view> itemNames(std::string_view cacheStr) {
    std::vector<std::string_view> names;
    for (const auto item : split(cacheStr, '|')) {
        const size_t colon = item.find(':');
        if (colon != std::string_view::npos) names.push_back(item.substr(0, colon));
    }
    return names;
}

// Every named driver is tried; the first failure is passed on afterwards.
void switchDrivers(const std::string& cacheStr, int cmdOpt, const std::string& sysfsRoot) {
    // The loop goes by drvNameList, so a driver named twice in the entry is switched once, and the
    // item's own value plays no part.
    const auto names = itemNames(cacheStr);
    std::exception_ptr failure;
    for (const auto& driver : DrvLogControl::drvNameList) {
        if (std::find(names.begin(), names.end(), driver) == names.end()) continue;
        try {
            DrvLogControl::operDrvDebug(driver, cmdOpt, sysfsRoot);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ------------------------------------------------------------- drivers

const std::vector<std::string> DrvLogControl::drvNameList = {"lnk_cdev", "lnk_cdevnet", "lnk_edma", "lnk_veth"};

void DrvLogControl::openDriverDebug(const std::string& cacheStr, const std::string& sysfsRoot) {
    switchDrivers(cacheStr, DRV_DEBUG_OPEN, sysfsRoot);
}

void DrvLogControl::restoreDrvLevel(const std::string& cacheStr, const std::string& sysfsRoot) {
    switchDrivers(cacheStr, DRV_DEBUG_CLOSE, sysfsRoot);
}

void DrvLogControl::operDrvDebug(const std::string& drvName, int cmdOpt, const std::string& sysfsRoot) {
    writeDrvFile(sysfsRoot + "/" + drvName + "/parameters/debug", cmdOpt);
}

void DrvLogControl::writeDrvFile(const std::string& drvPath, int cmdOpt) {
    struct stat st {};
    // A parameter file that is missing is no error; nothing is created for it.
    if (::stat(drvPath.c_str(), &st) != 0) return;
    const int fd = ::open(drvPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + drvPath);
    const std::string text = std::to_string(cmdOpt);
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int saved = errno;
    ::close(fd);
    // The value has to go in with one write; a part of it counts as a failure.
    if (n != static_cast<ssize_t>(text.size())) throw std::system_error(saved, std::generic_category(), "write " + drvPath);
}

bool DrvLogControl::namesDriver(const std::string& cacheStr) {
    const auto names = itemNames(cacheStr);
    return std::any_of(drvNameList.begin(), drvNameList.end(),
                       [&](const std::string& d) { return std::find(names.begin(), names.end(), d) != names.end(); });
}

// ------------------------------------------------------------- sources

LogLevelSources LogLevelSources::forThisProcess() { return forProcess(::geteuid() == 0); }

LogLevelSources LogLevelSources::forProcess(bool runsAsRoot) {
    LogLevelSources sources;
    sources.runsAsRoot = runsAsRoot;
    if (sources.runsAsRoot) {
        // In both readers a failed read, an answer of the wrong kind or an empty text becomes no
        // entry, which updateLogLevel takes as the end of the customised levels.
        sources.readEntry = []() -> std::optional<std::string> {
            const auto [code, record] = CacheCLib::libReadCacheData(CacheCLib::CACHE_DEBUG_KEY);
            if (code != 0) return std::nullopt;
            std::string text = CacheCLib::cacheDataText(record);
            if (text.empty()) return std::nullopt;
            return text;
        };
    } else {
        sources.readEntry = []() -> std::optional<std::string> {
            const Value answer = CacheCLib::rfRPCObtainCache(CacheCLib::CACHE_DEBUG_KEY);
            if (!answer.is_string()) return std::nullopt;
            std::string text = answer.get<std::string>();
            if (text.empty()) return std::nullopt;
            return text;
        };
    }
    // Set for both kinds of process, but needInitLevelLocked calls it only when runsAsRoot is
    // true.
    sources.deleteEntry = [] { CacheCLib::libDeleteCacheData(CacheCLib::CACHE_DEBUG_KEY); };
    sources.report = [](const std::string& line) { StdOutLogger::info(line); };
    return sources;
}

// -------------------------------------------------------------- levels

LogLevelControl::LogLevelControl(LogLevelSources sources) : sources_(std::move(sources)) {
    if (!sources_.clock) sources_.clock = &Clock::real();
    // Relative times sit in the middle of 32 bits: some 68 years either way.
    fastBase_ = nowSeconds() - (1LL << 31);
}

// Must finish before other threads call updateLogLevel, which searches fastLevels_ without the
// lock while this function clears and refills it.
void LogLevelControl::configure(std::map<std::string, int> initLevels,
                                std::map<std::string, std::vector<std::shared_ptr<Handler>>> handlers) {
    std::lock_guard lock(mutex_);
    logInitLevel_ = {initLevels.begin(), initLevels.end()};
    logFilterLevel_ = logInitLevel_;
    handlers_ = {handlers.begin(), handlers.end()};
    preCacheStr_.clear();
    cacheRecordTime_ = 0;
    // No present-day time is within 10 seconds of zero, so the next updateLogLevel reads the
    // entry.
    preLevelTime_ = 0;
    needInit_ = false;
    fastWindow_.store(0);
    fastLevels_.clear();
    // A name missing from this table takes the locked path on every call, even if an entry gives
    // it a level later.
    for (const auto& entry : logInitLevel_) fastLevels_.try_emplace(entry.first, NO_LEVEL);
    publishLocked();
}

// The fast path answers exactly what the locked path would for a time inside
// (preLevelTime_ - 10, preLevelTime_ + 10) and before the entry's end time.
void LogLevelControl::publishLocked() {
    const auto relative = [this](long long seconds) {
        return static_cast<uint32_t>(std::clamp<long long>(seconds - fastBase_, 0, UINT32_MAX));
    };
    // With a reading at second 1000 and no end time, the window lies between 990 and 1010, both
    // excluded. An end time of 1004 cuts it there, because from 1004 on the locked path has to
    // restore the levels.
    long long until = preLevelTime_ + 10;
    if (cacheRecordTime_ != 0) until = std::min(until, cacheRecordTime_);
    // The empty window sends readers to the locked path while the levels are replaced. The last
    // store is a release, so a reader that sees the new window also sees the new levels.
    fastWindow_.store(0, std::memory_order_release);
    for (auto& [name, level] : fastLevels_) level.store(lookup(logFilterLevel_, name).value_or(NO_LEVEL));
    // Both bounds share one 64-bit value, the lower one in the high half, so a reader cannot mix
    // the bounds of two windows.
    fastWindow_.store(static_cast<uint64_t>(relative(preLevelTime_ - 10)) << 32 | relative(until),
                      std::memory_order_release);
}

long long LogLevelControl::nowSeconds() const {
    // Read for every record a logger might write; whole seconds are all it
    // needs, and the coarse reading costs least.
    timespec coarse{};
    if (sources_.clock == &Clock::real() && ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) == 0) return coarse.tv_sec;
    return std::chrono::duration_cast<std::chrono::seconds>(sources_.clock->now().time_since_epoch()).count();
}

std::optional<int> LogLevelControl::lookup(const std::map<std::string, int, std::less<>>& table,
                                           std::string_view name) const {
    const auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

void LogLevelControl::sendReports(const Reports& reports) const {
    if (!sources_.report) return;
    for (const auto& line : reports) sources_.report(line);
}

// When the lock-free answer is not possible, a first locked section decides: an entry past its end
// time restores the start levels, a reading less than 10 seconds old still holds, and otherwise
// this call reads the entry and applies it in a second locked section.
std::optional<int> LogLevelControl::updateLogLevel(std::string_view loggerName) {
    if (const auto fast = fastLevels_.find(loggerName); fast != fastLevels_.end()) {
        const uint64_t window = fastWindow_.load(std::memory_order_acquire);
        const long long now = nowSeconds() - fastBase_;
        if (now > static_cast<long long>(window >> 32) && now < static_cast<long long>(window & UINT32_MAX)) {
            const int level = fast->second.load(std::memory_order_relaxed);
            if (level == NO_LEVEL) return std::nullopt;
            return level;
        }
    }
    Reports reports;
    std::optional<int> result;
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        const long long now = nowSeconds();
        if (cacheRecordTime_ != 0 && now >= cacheRecordTime_) {
            needInitLevelLocked(reports);
            result = lookup(logInitLevel_, loggerName);
            ended = true;
        } else if (std::llabs(now - preLevelTime_) < 10) {
            publishLocked();
            return lookup(logFilterLevel_, loggerName);
        } else {
            // Set before the read, so that the records the read itself logs
            // (a channel client) take the fast path instead of reading again.
            preLevelTime_ = now;
        }
        // Lets other threads go on with the present levels while this one reads, so that they do
        // not all read the entry.
        publishLocked();
    }
    if (ended) {
        sendReports(reports);
        return result;
    }
    // Read without the lock: a read over the channel logs through these
    // same loggers.
    std::optional<std::string> entry;
    try {
        if (sources_.readEntry) entry = sources_.readEntry();
    } catch (...) {
        // A failed read counts as no entry, so the start levels come back.
        entry.reset();
    }
    {
        std::lock_guard lock(mutex_);
        if (!entry || entry->empty()) {
            needInitLevelLocked(reports);
            result = lookup(logInitLevel_, loggerName);
        } else if (*entry == preCacheStr_) {
            // This text has been applied already, so handlers and drivers are left alone.
            result = lookup(logFilterLevel_, loggerName);
        } else {
            // Without this step a logger named only in the old entry would keep its level. The
            // stored entry must stay, since it is already the new one.
            if (!preCacheStr_.empty()) initWithoutDelCacheLocked(reports);
            preCacheStr_ = *entry;
            result = analyseLocked(*entry, loggerName, reports);
        }
        publishLocked();
    }
    sendReports(reports);
    return result;
}

std::optional<int> LogLevelControl::analyseCacheStr(const std::string& cacheStr, std::string_view loggerName) {
    Reports reports;
    std::optional<int> result;
    {
        std::lock_guard lock(mutex_);
        result = analyseLocked(cacheStr, loggerName, reports);
        publishLocked();
    }
    // Sent after the lock is released, so the report function may itself log through these
    // loggers.
    sendReports(reports);
    return result;
}

// Changes only what the text names. Items without a value, with one that is not a plain number or
// with one outside logLevel are skipped, and the rest still apply.
std::optional<int> LogLevelControl::analyseLocked(const std::string& cacheStr, std::string_view loggerName,
                                                  Reports& reports) {
    const long long now = nowSeconds();
    if (DrvLogControl::namesDriver(cacheStr)) {
        try {
            DrvLogControl::openDriverDebug(cacheStr, sources_.sysfsModuleRoot);
        } catch (const std::exception&) {
            reports.emplace_back("Failed to open drvier debug log");
        }
    }
    for (const auto item : split(cacheStr, '|')) {
        const auto parts = split(item, ':');
        // Text after a second colon is ignored: "a:10:x" reads like "a:10".
        if (parts.size() < 2) continue;
        const auto value = digitsValue(parts[1]);
        if (!value) continue;
        const std::string_view name = parts[0];
        if (name == "time" && *value >= now) {
            cacheRecordTime_ = *value;
            continue;
        }
        // A level already in force is skipped, so its handlers are not set again.
        if (!isLevel(*value) || lookup(logFilterLevel_, name) == *value) continue;
        const int level = static_cast<int>(*value);
        logFilterLevel_.insert_or_assign(std::string(name), level);
        if (const auto it = handlers_.find(name); it != handlers_.end())
            for (const auto& handler : it->second) handler->setLevel(static_cast<Level>(level));
    }
    // Tells the restore functions that there is something to undo; without it they return at once.
    needInit_ = true;
    return lookup(logFilterLevel_, loggerName);
}

void LogLevelControl::initLoggerLevelLocked() {
    for (const auto& [name, level] : logInitLevel_) {
        const auto it = handlers_.find(name);
        if (it == handlers_.end()) continue;
        for (const auto& handler : it->second)
            if (static_cast<int>(handler->level()) != level) handler->setLevel(static_cast<Level>(level));
    }
    // The copy also drops names that only the entry had added.
    logFilterLevel_ = logInitLevel_;
    preCacheStr_.clear();
    cacheRecordTime_ = 0;
}

void LogLevelControl::initWithoutDelCacheLocked(Reports& reports) {
    if (!needInit_) return;
    if (sources_.runsAsRoot) {
        try {
            // Takes the driver names from preCacheStr_, so it must run before
            // initLoggerLevelLocked clears that text.
            DrvLogControl::restoreDrvLevel(preCacheStr_, sources_.sysfsModuleRoot);
        } catch (const std::exception&) {
            reports.emplace_back("Failed to close drvier debug log");
        }
    }
    initLoggerLevelLocked();
    needInit_ = false;
}

// Unlike initWithoutDelCacheLocked, this also deletes the stored entry in a root process.
// needInit_ is false afterwards, so further calls do not try the deletion again until another
// entry has been applied.
void LogLevelControl::needInitLevelLocked(Reports& reports) {
    if (!needInit_) return;
    if (sources_.runsAsRoot) {
        try {
            DrvLogControl::restoreDrvLevel(preCacheStr_, sources_.sysfsModuleRoot);
        } catch (const std::exception&) {
            reports.emplace_back("Failed to close drvier debug log");
        }
        // The first root process that sees the end deletes it for all.
        try {
            // A failed deletion is passed over, so that this process still gets its start levels
            // back.
            if (sources_.deleteEntry) sources_.deleteEntry();
        } catch (...) {
        }
    }
    initLoggerLevelLocked();
    needInit_ = false;
}

void LogLevelControl::initLoggerLevel() {
    std::lock_guard lock(mutex_);
    initLoggerLevelLocked();
    publishLocked();
}

void LogLevelControl::needInitLevel() {
    Reports reports;
    {
        std::lock_guard lock(mutex_);
        needInitLevelLocked(reports);
        publishLocked();
    }
    sendReports(reports);
}

void LogLevelControl::initWithoutDelCache() {
    Reports reports;
    {
        std::lock_guard lock(mutex_);
        initWithoutDelCacheLocked(reports);
        publishLocked();
    }
    sendReports(reports);
}

// The map is copied under the lock, so later updates do not change what the caller holds.
std::map<std::string, int> LogLevelControl::logFilterLevel() const {
    std::lock_guard lock(mutex_);
    return {logFilterLevel_.begin(), logFilterLevel_.end()};
}

std::string LogLevelControl::preCacheStr() const {
    std::lock_guard lock(mutex_);
    return preCacheStr_;
}

long long LogLevelControl::cacheRecordTime() const {
    std::lock_guard lock(mutex_);
    return cacheRecordTime_;
}

bool LogLevelControl::needInit() const {
    std::lock_guard lock(mutex_);
    return needInit_;
}

bool CustomizeLogFilter::allows(std::string_view loggerName, Level level) {
    const auto inForce = control_->updateLogLevel(loggerName);
    // A logger without a level, or with one outside logLevel, writes nothing.
    if (!inForce || !isLevel(*inForce)) return false;
    return static_cast<int>(level) >= *inForce;
}

}  // namespace kelo::log
