// Bounds the log folder by time and size: every hour it cuts the fast-growing
// log files back once they pass 2 MiB (one backup kept); once a day, shortly
// after midnight, it gives the main log files and their numbered backups a
// date suffix. It publishes the log folder and the host's OS type.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelo {

class LoggerWatch {
public:
    static constexpr std::string_view OS_TYPE_LINUX = "Linux";
    static constexpr std::string_view OS_TYPE_WINDOWS = "Windows";
    static constexpr std::string_view OS_TYPE_VMWARE = "VMware ESXi";
    static constexpr int64_t HOURLY_SIZE_LIMIT = 2097152;
    // Below this a file keeps its content at the date change.
    static constexpr int64_t DAILY_MIN_SIZE = 10;
    static constexpr Clock::Duration HOUR_INTERVAL = std::chrono::seconds(3600);
    static constexpr Clock::Duration DAY_POLL = std::chrono::seconds(10);
    static constexpr Clock::Duration DATE_CHANGE_DELAY = std::chrono::seconds(60);
    static constexpr Clock::Duration FILE_PAUSE = std::chrono::seconds(1);

    static const std::vector<std::string>& logFilesWatchedByDay();
    static const std::vector<std::pair<std::string, int64_t>>& logFilesWatchedByHour();

    // The log folder ("log" under the install root, so it follows a test's
    // install root), and the host type the daily thread published ("" before).
    static std::string LOG_PATH();
    static std::string OS_TYPE();

    explicit LoggerWatch(Clock& clock = Clock::real());
    virtual ~LoggerWatch();
    LoggerWatch(const LoggerWatch&) = delete;
    LoggerWatch& operator=(const LoggerWatch&) = delete;

    // Starts the daily and hourly threads and gives the watched files 0640.
    void startRequest(const Value& requestData);
    // Ends both threads at once (each finishes a pass it is in).
    void stopRequest(const Value& requestData);

    static std::string getLogParentPath();
    // The platform subclass publishes its host type; the base leaves it unset.
    virtual void setOSType() {}

    void renameLog(const std::string& oldName, const std::string& dateSuffix);
    void resetLogFilePermission();

    // Thread bodies and one pass of each.
    void watchByHour();
    void watchByDay();
    void _watchByHour();
    void _rotateLogsOnDateChange(const std::string& dateSuffix);

    // The local date "YYYY-MM-DD" of the clock's present.
    std::string today() const;

protected:
    static void publishOSType(std::string_view type);

private:
    bool isRunning() const { return _isRunning.load(); }
    void joinThreads();

    Clock& clock_;
    std::atomic<bool> _isRunning{true};
    StopSignal stop_;
    std::thread dayThread_;
    std::thread hourThread_;
    std::mutex controlMutex_;  // one start or stop at a time
    bool started_ = false;
};

// The Linux host.
class LinuxLoggerWatch : public LoggerWatch {
public:
    using LoggerWatch::LoggerWatch;
    void setOSType() override { publishOSType(OS_TYPE_LINUX); }
};

}  // namespace kelo
