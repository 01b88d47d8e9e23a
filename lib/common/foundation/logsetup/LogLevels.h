// Dynamic debug levels: an administrator raises the levels of any process
// for a while through the "kelo_debug" entry of the shared-memory cache; each
// process looks at it at most every 10 s while it logs, applies it to its
// loggers and the host-link drivers' debug switches, and undoes it when the
// entry's end time passes or the entry goes.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/log/Log.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::log {

// The only values the entry's levels may take.
inline constexpr int logLevel[] = {10, 20, 30, 40};
inline constexpr int DRV_DEBUG_OPEN = 1;
inline constexpr int DRV_DEBUG_CLOSE = 0;

class DrvLogControl {
public:
    static const std::vector<std::string> drvNameList;
    static constexpr const char* DEFAULT_SYSFS_MODULE_ROOT = "/sys/module";

    // Debug switch on ("1") / off ("0") for each driver an item of the entry names.
    static void openDriverDebug(const std::string& cacheStr, const std::string& sysfsRoot = DEFAULT_SYSFS_MODULE_ROOT);
    static void restoreDrvLevel(const std::string& cacheStr, const std::string& sysfsRoot = DEFAULT_SYSFS_MODULE_ROOT);
    static void operDrvDebug(const std::string& drvName, int cmdOpt,
                             const std::string& sysfsRoot = DEFAULT_SYSFS_MODULE_ROOT);
    // Writes the value when the switch file exists (the driver is loaded);
    // throws std::system_error when it exists and cannot be written.
    static void writeDrvFile(const std::string& drvPath, int cmdOpt);
    // True when an item of the entry names at least one driver.
    static bool namesDriver(const std::string& cacheStr);
};

// Where the entry comes from and what the process may do; the defaults are
// the real ones (shared memory for root, the request channel otherwise).
struct LogLevelSources {
    Clock* clock = &Clock::real();
    bool runsAsRoot = false;
    std::string sysfsModuleRoot = DrvLogControl::DEFAULT_SYSFS_MODULE_ROOT;
    // The entry's text; nullopt when absent (a failed read, a non-text
    // answer, an empty text).
    std::function<std::optional<std::string>()> readEntry;
    std::function<void()> deleteEntry;
    // Lines for standard output (driver switch failures).
    std::function<void(const std::string&)> report;

    // A root process reads the shared memory through the cache binding and
    // deletes ended entries; any other asks the collector service over the
    // request channel. Reports go through StdOutLogger.
    static LogLevelSources forProcess(bool runsAsRoot);
    // forProcess with root from the effective user.
    static LogLevelSources forThisProcess();
};

// The class state of the dynamic levels, one per process.
class LogLevelControl {
public:
    explicit LogLevelControl(LogLevelSources sources);

    // Set-up: each allowed logger's configured level (its last handler's)
    // and the handlers the entry's levels act on.
    void configure(std::map<std::string, int> initLevels,
                   std::map<std::string, std::vector<std::shared_ptr<Handler>>> handlers);

    // The level in force for the logger; nothing for a name without one.
    std::optional<int> updateLogLevel(std::string_view loggerName);
    void initLoggerLevel();
    void needInitLevel();
    void initWithoutDelCache();
    std::optional<int> analyseCacheStr(const std::string& cacheStr, std::string_view loggerName);

    // Snapshots for tests and the configuration PATCH.
    std::map<std::string, int> logFilterLevel() const;
    std::string preCacheStr() const;
    long long cacheRecordTime() const;
    bool needInit() const;

private:
    using Reports = std::vector<std::string>;
    long long nowSeconds() const;
    void initLoggerLevelLocked();
    void needInitLevelLocked(Reports& reports);
    void initWithoutDelCacheLocked(Reports& reports);
    std::optional<int> analyseLocked(const std::string& cacheStr, std::string_view loggerName, Reports& reports);
    std::optional<int> lookup(const std::map<std::string, int, std::less<>>& table, std::string_view name) const;
    void sendReports(const Reports& reports) const;
    void publishLocked();

    LogLevelSources sources_;
    mutable std::mutex mutex_;
    std::map<std::string, int, std::less<>> logInitLevel_;
    std::map<std::string, int, std::less<>> logFilterLevel_;
    std::map<std::string, std::vector<std::shared_ptr<Handler>>, std::less<>> handlers_;
    std::string preCacheStr_;
    long long cacheRecordTime_ = 0;
    long long preLevelTime_ = 0;
    bool needInit_ = false;

    // What every record's check reads without the lock: the level in force of
    // each configured logger (NO_LEVEL: none), and the seconds in which those
    // stand without a look at the entry or its end time, both ends in one
    // word (relative to fastBase_) so that a reader never mixes two states.
    // The names are fixed by configure(), which runs before the filter is in
    // use; every change under the lock publishes the values again.
    static constexpr int NO_LEVEL = -1;
    long long fastBase_ = 0;
    std::map<std::string, std::atomic<int>, std::less<>> fastLevels_;
    std::atomic<uint64_t> fastWindow_{0};
};

// The level filter of every allowed logger: passes a record whose level
// reaches the level in force, drops everything for a logger without one.
class CustomizeLogFilter : public LevelFilter {
public:
    explicit CustomizeLogFilter(std::shared_ptr<LogLevelControl> control) : control_(std::move(control)) {}
    bool allows(std::string_view loggerName, Level level) override;

private:
    std::shared_ptr<LogLevelControl> control_;
};

}  // namespace kelo::log
