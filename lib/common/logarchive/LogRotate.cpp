/*
 * Polls a file for appended text and passes each chunk to the registered callbacks. follow() opens
 * the file and then alternates a wait with getLogContent(), which reads at most one chunk and,
 * when nothing came, compares the path with the open handle to find out whether the file was
 * replaced or cut short. In that case it closes the handle and sets replaced_, so that the next
 * openLocked() begins at offset 0. logLock_ covers path, position and handle and stays held while
 * callbacks run, so a callback must not call members that take it.
 */
#include "lib/common/logarchive/LogRotate.h"

#include "lib/common/foundation/log/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

}  // namespace

LogRotate::LogRotate(Clock& clock) : clock_(clock) {}

LogRotate::~LogRotate() {
    std::lock_guard lock(logLock_);
    closeLocked();
}

void LogRotate::setFilePath(const std::string& path) {
    std::lock_guard lock(logLock_);
    filePath_ = path;
}

void LogRotate::setCurPostion(int64_t position) {
    std::lock_guard lock(logLock_);
    // Takes effect at the next open only: while a handle is open, the next read step overwrites it
    // with the handle's own offset.
    position_ = position;
}

void LogRotate::registerCallbackFunc(const std::string& name, Callback callback) {
    std::lock_guard lock(callbacksLock_);
    callbacks_.emplace(name, std::move(callback));
}

int64_t LogRotate::position() const {
    std::lock_guard lock(logLock_);
    return position_;
}

int LogRotate::fileSeekCount() const {
    std::lock_guard lock(logLock_);
    return fileSeekCount_;
}

void LogRotate::stop() { stop_.request(); }

void LogRotate::follow(Clock::Duration interval, size_t chunkSize) {
    std::string path;
    {
        std::lock_guard lock(logLock_);
        // A buffer of zero bytes would read nothing and make each step look like the end of the
        // file.
        chunkSize_ = chunkSize == 0 ? DefaultChunkSize : chunkSize;
        path = filePath_;
    }
    if (path.empty() || ::access(path.c_str(), R_OK) != 0) return;
    {
        std::lock_guard lock(logLock_);
        struct stat st {};
        startSize_ = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
        closeLocked();
    }
    try {
        while (!stop_.requested()) {
            {
                // A read step on another thread may have closed the file.
                std::lock_guard lock(logLock_);
                if (logFileHandle_ < 0) openLocked();
            }
            if (stop_.waitFor(clock_, interval)) break;
            getLogContent();
        }
    } catch (...) {
        logger().exception("Follow log file %s failed.", path);
    }
    std::lock_guard lock(logLock_);
    closeLocked();
}

void LogRotate::openLocked() {
    if (filePath_.empty()) return;
    const int fd = ::open(filePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // tried again at the next step
    struct stat st {};
    const int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    if (startSize_ < 0) startSize_ = size;
    off_t offset;
    // The flag goes first because position_ still holds an offset in the old content. Without it,
    // and with a start size of 300, a saved position of 200 resumes there, while 500 lies past the
    // end and starts at 0.
    if (replaced_) {
        offset = 0;
    } else if (position_ == 0) {
        offset = static_cast<off_t>(size);  // only what is appended from now on
    } else if (position_ > startSize_) {
        logger().debug("File refresh, reopen log file");
        offset = 0;
    } else {
        offset = static_cast<off_t>(position_);
    }
    const off_t placed = ::lseek(fd, offset, SEEK_SET);
    if (placed < 0) {
        ::close(fd);
        return;
    }
    replaced_ = false;
    fileSeekCount_ = 0;
    logFileHandle_ = fd;
    position_ = placed;
}

void LogRotate::closeLocked() {
    if (logFileHandle_ < 0) return;
    if (::close(logFileHandle_) != 0) {
        logger().error("Failed to close log handle, error:%s", std::string(std::strerror(errno)));
    }
    // Cleared even after a failed close(): Linux has released the descriptor by then, and a second
    // close could hit a number already reused.
    logFileHandle_ = -1;
}

bool LogRotate::getLogContent() {
    std::lock_guard lock(logLock_);
    if (logFileHandle_ < 0) {
        openLocked();
        if (logFileHandle_ < 0) return true;
    }
    std::string chunk(chunkSize_, '\0');
    size_t got = 0;
    // read() may return less than asked, so it repeats until the chunk is full or the file ends;
    // what came before an error is kept.
    while (got < chunk.size()) {
        const ssize_t n = ::read(logFileHandle_, chunk.data() + got, chunk.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    chunk.resize(got);
    const off_t reached = ::lseek(logFileHandle_, 0, SEEK_CUR);
    if (reached >= 0) position_ = reached;

    if (!chunk.empty()) {
        callCallbacks(filterLargeLog(chunk), position_);
        return false;
    }
    struct stat onPath {};
    struct stat open {};
    if (::stat(filePath_.c_str(), &onPath) != 0 || ::fstat(logFileHandle_, &open) != 0) {
        return false;  // between a rename and the new file: wait
    }
    const bool renamed = onPath.st_ino != open.st_ino || onPath.st_dev != open.st_dev;
    // A file cut to 0 bytes with position_ at 900 fails this test: four empty polls wait, the
    // fifth reopens. A replaced file reopens at once.
    if (!renamed && position_ <= onPath.st_size) {
        fileSeekCount_ = 0;
        return false;
    }
    // Replaced (its rest was read above) or emptied: start the new content
    // from its beginning.
    if (!renamed && ++fileSeekCount_ < MaxFileSeekCount) return false;
    logger().debug("File modified without appending, reopen log file %s.", filePath_);
    closeLocked();
    replaced_ = true;
    fileSeekCount_ = 0;
    return true;
}

std::string LogRotate::filterLargeLog(const std::string& logContent) {
    if (logContent.size() <= SizeThreshold) return logContent;
    std::string kept;
    kept.reserve(logContent.size());
    bool first = true;
    size_t start = 0;
    for (;;) {
        const auto end = logContent.find('\n', start);
        const size_t length = (end == std::string::npos ? logContent.size() : end) - start;
        if (length < SizeThreshold) {
            // The newline goes before each kept line but the first, so ab, a 2000-character line
            // and cd, each ended by a newline, become ab and cd with both their newlines.
            if (!first) kept += '\n';
            kept.append(logContent, start, length);
            first = false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return kept;
}

void LogRotate::doCallbackFunc(const std::string& chunk) {
    std::lock_guard lock(logLock_);
    callCallbacks(chunk, position_);
}

void LogRotate::callCallbacks(const std::string& chunk, int64_t position) {
    std::vector<std::pair<std::string, Callback>> callbacks;
    {
        std::lock_guard lock(callbacksLock_);
        // Copied so that callbacksLock_ is free during the calls: a callback may register another,
        // which joins in from the next chunk.
        callbacks.assign(callbacks_.begin(), callbacks_.end());
    }
    for (const auto& [name, callback] : callbacks) {
        try {
            callback(chunk, position);
        } catch (const std::exception& e) {
            logger().debug("Failed to invoke callback function: %s, reason is: %s.", name, std::string(e.what()));
        } catch (...) {
            logger().debug("Failed to invoke callback function: %s, reason is: %s.", name, std::string("unknown"));
        }
    }
}

}  // namespace kelo
