// Follows the kernel's message buffer (/dev/kmsg) the way LogRotate follows
// a file: every interval it reads the new records and hands their text, one
// line each, to the callbacks with the position reached. Only records of the
// kernel facility are passed on, so that no local user can place a line with
// logger(1). The position is the sequence number after the last record read;
// 0 starts at the end of the buffer.
#pragma once

#include "lib/common/logarchive/LogRotate.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kelo {

class KernelLogFollower {
public:
    static constexpr std::string_view KMSG_PATH = "/dev/kmsg";

    explicit KernelLogFollower(Clock& clock = Clock::real());
    ~KernelLogFollower();
    KernelLogFollower(const KernelLogFollower&) = delete;
    KernelLogFollower& operator=(const KernelLogFollower&) = delete;

    void setFilePath(const std::string& path);
    void setCurPostion(int64_t position);
    void registerCallbackFunc(const std::string& name, LogRotate::Callback callback);

    // Whether the source opens for reading.
    bool readable() const;
    // The follow loop on the caller's thread; returns at once when the
    // source does not open, else when stop() is called.
    void follow(Clock::Duration interval = LogRotate::DefaultInterval,
                size_t chunkSize = LogRotate::DefaultChunkSize);
    void stop();
    // One read step: everything new, in chunks of at most the chunk size.
    // Steps from the follow loop and from other callers take turns, so a cut
    // line, the position and the order of deliveries stay whole.
    void getLogContent();
    int64_t position() const;

private:
    void openLocked();
    void deliver(const std::string& chunk, int64_t position);

    Clock& clock_;
    StopSignal stop_;
    std::mutex stepLock_;  // held over a whole read step, deliveries included
    mutable std::mutex lock_;
    std::string filePath_{KMSG_PATH};
    int64_t position_ = 0;
    size_t chunkSize_ = LogRotate::DefaultChunkSize;
    int fd_ = -1;
    std::string pending_;  // a cut line of the last read; under stepLock_
    std::map<std::string, LogRotate::Callback> callbacks_;
};

}  // namespace kelo
