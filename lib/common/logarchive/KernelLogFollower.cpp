/*
 * Reads records from a non-blocking descriptor, keeps the text of the kernel facility's ones and
 * hands it on in chunks. follow() opens the source and then repeats getLogContent() until stopped;
 * a step run before that opening returns at once. stepLock_ serialises whole steps, while lock_
 * guards the shared fields and is released before a callback runs, so a callback may call
 * position(). It must not call getLogContent(), which would wait for the stepLock_ its own thread
 * holds.
 */
#include "lib/common/logarchive/KernelLogFollower.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/logarchive/KernelRecord.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kelo {

namespace {
log::Logger& logger() { return log::commonLogger(); }
// The kernel's largest record fits; a smaller buffer makes read() fail.
constexpr size_t RecordBuffer = 8192;
}  // namespace

KernelLogFollower::KernelLogFollower(Clock& clock) : clock_(clock) {}

KernelLogFollower::~KernelLogFollower() {
    if (fd_ >= 0) ::close(fd_);
}

void KernelLogFollower::setFilePath(const std::string& path) {
    std::lock_guard lock(lock_);
    filePath_ = path;
}

void KernelLogFollower::setCurPostion(int64_t position) {
    std::lock_guard lock(lock_);
    position_ = position;
}

void KernelLogFollower::registerCallbackFunc(const std::string& name, LogRotate::Callback callback) {
    std::lock_guard lock(lock_);
    // A name already registered keeps its first callback, since emplace does not replace.
    callbacks_.emplace(name, std::move(callback));
}

int64_t KernelLogFollower::position() const {
    std::lock_guard lock(lock_);
    return position_;
}

bool KernelLogFollower::readable() const {
    std::string path;
    {
        std::lock_guard lock(lock_);
        path = filePath_;
    }
    // Opens a descriptor of its own, so fd_ and its read offset stay untouched.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The caller holds lock_. On failure fd_ stays -1 and errno is left for the caller's message.
void KernelLogFollower::openLocked() {
    fd_ = ::open(filePath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    // A first start sees only what comes after it; a resumed one skips what
    // it has read by sequence number.
    if (position_ == 0) ::lseek(fd_, 0, SEEK_END);
}

void KernelLogFollower::deliver(const std::string& chunk, int64_t position) {
    std::map<std::string, LogRotate::Callback> callbacks;
    {
        std::lock_guard lock(lock_);
        // The copy lets callbacks run without lock_; one registered meanwhile first takes part in
        // the next delivery.
        callbacks = callbacks_;
    }
    const std::string kept = chunk.size() > LogRotate::SizeThreshold ? LogRotate::filterLargeLog(chunk) : chunk;
    for (const auto& [name, callback] : callbacks) {
        try {
            callback(kept, position);
        } catch (const std::exception& e) {
            logger().exception("Callback %s failed: %s", name, e.what());
        }
    }
}

void KernelLogFollower::getLogContent() {
    std::lock_guard step(stepLock_);
    std::vector<char> buffer(RecordBuffer);
    std::string chunk;
    int64_t reached = 0;
    {
        std::lock_guard lock(lock_);
        if (fd_ < 0) return;
        reached = position_;
    }
    while (true) {
        ssize_t n;
        {
            std::lock_guard lock(lock_);
            n = ::read(fd_, buffer.data(), buffer.size());
        }
        if (n < 0 && (errno == EINTR || errno == EPIPE)) continue;  // EPIPE: records overwritten unread
        // EAGAIN on the device and 0 at a file's end both mean that nothing more is there for now.
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) logger().error("Failed to read the kernel log: %s", std::strerror(errno));
            break;
        }
        // The device hands out one record per read; a fixture file gives
        // lines that a read may cut, so the remainder waits for the next read.
        pending_.append(buffer.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            const auto record = parseKernelRecord(std::string_view(pending_).substr(start, end - start));
            // With a position of 120, record 119 is skipped, while 120 is taken and moves reached
            // to 121. Continuation lines yield no record and drop out here too.
            if (!record || static_cast<int64_t>(record->sequence) < reached) continue;
            reached = static_cast<int64_t>(record->sequence) + 1;
            // Checked after reached has moved on, so the position also passes records of other
            // facilities.
            if (record->facility != KernelRecord::KERN_FACILITY) continue;
            chunk.append(record->text);
            chunk += '\n';
        }
        // Drops the complete lines: "a\nb\nc" leaves "c". The records' text points into pending_,
        // so it had to be copied into chunk before this.
        pending_.erase(0, start);
        if (chunk.size() >= chunkSize_) {
            {
                std::lock_guard lock(lock_);
                // Stored before the delivery, so a callback that asks position() gets the value it
                // was handed.
                position_ = reached;
            }
            deliver(chunk, reached);
            chunk.clear();
        }
    }
    {
        std::lock_guard lock(lock_);
        position_ = reached;
    }
    if (!chunk.empty()) deliver(chunk, reached);
}

void KernelLogFollower::follow(Clock::Duration interval, size_t chunkSize) {
    {
        std::lock_guard lock(lock_);
        chunkSize_ = chunkSize;
        if (fd_ < 0) openLocked();
        if (fd_ < 0) {
            logger().error("Failed to open %s: %s", filePath_, std::strerror(errno));
            return;
        }
    }
    while (!stop_.requested()) {
        getLogContent();
        if (stop_.waitFor(clock_, interval)) break;
    }
}

void KernelLogFollower::stop() { stop_.request(); }

}  // namespace kelo
