/*
 * Walks the numeric folders of a /proc tree and collects the processes that run a given program as
 * a given user. Each candidate passes a chain of tests, first the executable link, then the user
 * ids, then the command line, and drops out at the first that fails. The helpers read relative to
 * an open folder handle and report failure as an empty optional. The result is sorted by process
 * id.
 */
#include "lib/common/foundation/process/ProcPrograms.h"

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace kelo {
namespace {

std::optional<std::string> resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::optional<std::string> linkText(int dir, const char* name) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
    // readlinkat cuts a long target without an error, so a result that fills the buffer is treated
    // as cut and refused.
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

std::optional<std::string> fileText(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char block[4096];
    ssize_t n;
    // An interrupted read is repeated. The loop ends with n at 0 for the end of the file or below
    // 0 for an error, and text read before an error is discarded.
    while ((n = ::read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(block, static_cast<size_t>(n));
    const bool failed = n < 0;
    ::close(fd);
    if (failed) return std::nullopt;
    return out;
}

// Real and effective user from the status text.
bool ownedBy(const std::string& status, uid_t user) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long long real = -1, effective = -1;
        fields >> real >> effective;
        // Both ids must match: for user 0, "Uid: 0 0 0 0" passes, while "Uid: 1000 0 0 0", a
        // set-uid start by another user, does not.
        return fields && real == static_cast<long long>(user) && effective == static_cast<long long>(user);
    }
    return false;
}

std::vector<std::string> commandLine(const std::string& raw) {
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < raw.size()) {
        // Each argument ends with a zero byte, so "a\0b\0" gives two arguments and no empty third.
        // Empty arguments in the middle are kept.
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        arguments.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace

std::optional<std::vector<ProgramProcess>> processesOfProgram(const std::string& program, uid_t user,
                                                              const std::string& procRoot) {
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(procRoot.c_str()));
    if (!dir) return std::nullopt;
    std::vector<ProgramProcess> found;
    const auto target = resolved(program);
    // A program path that does not resolve gives an empty list, unlike an unreadable process
    // folder, which gives none.
    if (!target) return found;
    const std::string deleted = *target + " (deleted)";
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Every reading through one folder handle, so that all of them are
        // of the same process even when its id is taken again meanwhile.
        const int base = ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base < 0) continue;
        const auto exe = linkText(base, "exe");
        // A failed test leaves the next value empty instead of leaving the loop body, so the
        // handle is closed in one place.
        const auto status = exe && (*exe == *target || *exe == deleted) ? fileText(base, "status") : std::nullopt;
        const auto raw = status && ownedBy(*status, user) ? fileText(base, "cmdline") : std::nullopt;
        ::close(base);
        if (!raw || raw->empty()) continue;
        found.push_back({static_cast<pid_t>(std::stol(name)), commandLine(*raw)});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace kelo
