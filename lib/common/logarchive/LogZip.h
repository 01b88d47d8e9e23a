// Archives and frees space in log/: once a day it zips the dated logs by
// module and date and gathers the archivable ones into "Arc" packages once
// there are 30 of them; on its own schedule it deletes Arc packages, oldest
// first, while the agent's logs together exceed the configured total.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kelo {

struct ArcPackage {
    std::string name;
    std::string path;
    int64_t size = 0;
    int64_t modTime = 0;  // nanoseconds since 1970
    int64_t arcId = -1;   // -1: the name has no id
};

class LogZip {
public:
    static constexpr std::string_view DEFAULT_TIME_START = "00:10:00";
    static constexpr std::string_view DEFAULT_ARCHIVE_START_TIME = "00:11:00";
    static constexpr size_t ARC_MIN_FILES = 30;
    static constexpr int64_t MIB = 1048576;
    // A missing or broken clearIntervalTime must not make the cleanup spin.
    static constexpr int64_t FALLBACK_CLEAR_INTERVAL = 3600;

    // Reads config/archive.cfg under the install root.
    explicit LogZip(Clock& clock = Clock::real());
    ~LogZip();
    LogZip(const LogZip&) = delete;
    LogZip& operator=(const LogZip&) = delete;

    // Starts the cleanup thread and the first archive timer.
    void startRequest(const Value& requestData);
    // Cancels the pending archive run and ends the cleanup thread at once.
    void stopRequest(const Value& requestData);

    // One archive run (the timer's callback); schedules the next one.
    void archive();
    void clearKeloLog();
    void _clearArc();
    void compressLogFilesByModuleAndDate();
    void compressArcPackage();

    std::vector<ArcPackage> getArcPackages(bool isOnlyWithId) const;
    int64_t getArcId() const;
    bool isInLogWhiteList(const std::string& name);
    int64_t getLogTotalSize();

    // The settings as read (unset when missing or broken).
    const std::optional<std::vector<std::string>>& logname() const { return logname_; }
    const std::optional<int64_t>& sizezipBytes() const { return sizezipBytes_; }
    const std::optional<std::vector<std::string>>& arclog() const { return arclog_; }
    const std::optional<int64_t>& sizetotalBytes() const { return sizetotalBytes_; }
    const std::optional<int64_t>& clearIntervalTime() const { return clearIntervalTime_; }

    // Seconds until the pending archive run; nullopt when none is pending.
    std::optional<double> pendingArchiveSeconds() const;

private:
    enum class TimerKind { None, First, Next };

    void readConfig();
    std::string timeSetting(std::string_view key, std::string_view fallback) const;
    void schedule(TimerKind kind, double seconds);
    void timerLoop();
    bool isRunning() const { return _isRunning.load(); }
    const std::regex& whiteList();
    void joinThreads();

    Clock& clock_;
    ConfigParserAdv config_;
    std::optional<std::vector<std::string>> logname_;
    std::optional<int64_t> sizezipBytes_;
    std::optional<std::vector<std::string>> arclog_;
    std::optional<int64_t> sizetotalBytes_;
    std::optional<int64_t> clearIntervalTime_;

    std::atomic<bool> _isRunning{true};
    StopSignal stop_;
    std::thread clearThread_;

    // The archive timer: one pending run at a time, first or next.
    mutable std::mutex timerMutex_;
    std::condition_variable timerCv_;
    TimerKind timerKind_ = TimerKind::None;
    Clock::SteadyTime timerDeadline_{};
    bool timerCancelled_ = false;
    std::thread timerThread_;

    std::regex datedPattern_;
    std::regex archivablePattern_;
    // Built on first use: it reads the logging configurations.
    std::once_flag whiteListOnce_;
    std::regex whiteList_;

    std::mutex controlMutex_;  // one start or stop at a time
    bool started_ = false;
};

}  // namespace kelo
