/*
 * Locks, reads and rewrites the rules file through a descriptor the caller has opened. The caller
 * takes the lock, calls readAll, calls rewrite if it has a change, and unlocks; readAll and
 * rewrite do not lock by themselves. Both carry their own offsets, so the descriptor's position
 * plays no part.
 */
#include "tools/zil/ZilComm.h"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

namespace kelo::zil {

bool ZilComm::lock(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void ZilComm::unlock(int fd) { ::flock(fd, LOCK_UN); }

std::optional<std::string> ZilComm::readAll(int fd) {
    std::string text;
    char block[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(block, static_cast<size_t>(n));
        at += n;
    }
}

std::string ZilComm::configText(const Value& config) {
    JsonTextOptions options;
    options.indent = 4;
    options.sortKeys = true;
    options.ensureAscii = true;
    return toJsonText(config, options);
}

bool ZilComm::rewrite(int fd, const Value& config) {
    const std::string text = configText(config);
    // Cut to nothing first, so that a shorter text leaves no tail of the old one.
    if (::ftruncate(fd, 0) != 0) return false;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

}  // namespace kelo::zil
