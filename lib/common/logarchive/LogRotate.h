// Follows a growing text file (the system log): every interval it reads what
// was appended and hands it to the registered callbacks with the position
// reached. It survives the file being emptied or replaced by rotation, and
// drops overlong lines from big chunks so that a flood of huge lines cannot
// keep the process busy.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kelo {

class LogRotate {
public:
    // Lines of this many characters or more are dropped from chunks longer than it.
    static constexpr size_t SizeThreshold = 1024;
    // Empty polls in a row past the end of a shrunken file before it is reopened.
    static constexpr int MaxFileSeekCount = 5;
    static constexpr Clock::Duration DefaultInterval = std::chrono::seconds(10);
    static constexpr size_t DefaultChunkSize = 1048576;

    using Callback = std::function<void(const std::string& chunk, int64_t position)>;

    explicit LogRotate(Clock& clock = Clock::real());
    ~LogRotate();
    LogRotate(const LogRotate&) = delete;
    LogRotate& operator=(const LogRotate&) = delete;

    void setFilePath(const std::string& path);
    // A position saved by an earlier run; 0 starts at the end of the file.
    void setCurPostion(int64_t position);
    // A callback is known by its name: registered twice, it is called once.
    void registerCallbackFunc(const std::string& name, Callback callback);

    // The follow loop, on the caller's thread: returns at once when the file
    // is not readable, else when stop() is called or on an error of its own.
    void follow(Clock::Duration interval = DefaultInterval, size_t chunkSize = DefaultChunkSize);
    // Ends follow() at once.
    void stop();

    // One read step; true when the file must be reopened (it was emptied or
    // replaced). Any thread may call it; steps run one at a time.
    bool getLogContent();
    static std::string filterLargeLog(const std::string& logContent);
    // Calls every callback with the chunk and the current position; a
    // failing callback is logged and the others still run.
    void doCallbackFunc(const std::string& chunk);

    int64_t position() const;
    int fileSeekCount() const;

private:
    void openLocked();
    void closeLocked();
    void callCallbacks(const std::string& chunk, int64_t position);

    Clock& clock_;
    StopSignal stop_;
    mutable std::mutex logLock_;
    std::string filePath_;
    int64_t position_ = 0;
    int64_t startSize_ = -1;  // the file's size when following began
    size_t chunkSize_ = DefaultChunkSize;
    int logFileHandle_ = -1;
    bool replaced_ = false;  // the next open starts at the beginning
    int fileSeekCount_ = 0;

    mutable std::mutex callbacksLock_;
    std::map<std::string, Callback> callbacks_;
};

}  // namespace kelo
