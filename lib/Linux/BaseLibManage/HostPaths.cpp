/*
 * Translates host-form paths to wherever the four roots currently lie on disk, and disk paths back
 * again. The file queries map their argument with path() first, and resolve() and glob() send what
 * the system returns through hostForm(), so that callers can keep working in host form. The root
 * table is shared by the whole process behind a mutex, and each translation works on its own copy
 * of it.
 */
#include "lib/Linux/BaseLibManage/HostPaths.h"

#include "lib/common/foundation/files/FileUtil.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <glob.h>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace kelo::Linux {
namespace {

struct Root {
    std::string host;  // "/sys"
    std::string disk;  // where it is (resolved)
};

std::mutex rootsMutex;

// Resolves the roots because realpath() output has no symlinks left and hostForm() compares
// prefixes as text. A root that cannot be resolved keeps its given spelling.
std::array<Root, 4> makeRoots(const HostRoots& r) {
    auto canonical = [](const std::string& p) {
        char buffer[PATH_MAX];
        if (::realpath(p.c_str(), buffer)) return std::string(buffer);
        return p;
    };
    return {Root{"/sys", canonical(r.sys)}, Root{"/proc", canonical(r.proc)}, Root{"/dev", canonical(r.dev)},
            Root{"/etc", canonical(r.etc)}};
}

std::array<Root, 4>& roots() {
    static std::array<Root, 4> r = {Root{"/sys", "/sys"}, Root{"/proc", "/proc"}, Root{"/dev", "/dev"},
                                    Root{"/etc", "/etc"}};
    return r;
}

// Copies the table so that the lock is not held while a caller loops over it.
std::array<Root, 4> currentRoots() {
    std::lock_guard lock(rootsMutex);
    return roots();
}

// True when path is base itself or lies below it.
bool under(std::string_view path, std::string_view base) {
    if (path.substr(0, base.size()) != base) return false;
    // The slash keeps "/system" from counting as below "/sys".
    return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace

std::string HostPaths::path(std::string_view hostPath) {
    for (const Root& r : currentRoots())
        if (under(hostPath, r.host)) return r.disk + std::string(hostPath.substr(r.host.size()));
    return std::string(hostPath);
}

std::string HostPaths::hostForm(std::string_view diskPath) {
    // With sys at "/tmp/f/sys", "/tmp/f/sys/bus" becomes "/sys/bus"; a root at its host place
    // needs no change.
    for (const Root& r : currentRoots())
        if (r.disk != r.host && under(diskPath, r.disk)) return r.host + std::string(diskPath.substr(r.disk.size()));
    return std::string(diskPath);
}

std::optional<std::string> HostPaths::resolve(std::string_view hostPath) {
    char buffer[PATH_MAX];
    const std::string disk = path(hostPath);
    if (!::realpath(disk.c_str(), buffer)) return std::nullopt;
    return hostForm(buffer);
}

bool HostPaths::exists(std::string_view hostPath) {
    struct stat st {};
    return ::stat(path(hostPath).c_str(), &st) == 0;
}

bool HostPaths::isDirectory(std::string_view hostPath) {
    struct stat st {};
    return ::stat(path(hostPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> HostPaths::list(std::string_view hostPath) {
    auto names = FileUtil::listDirectory(path(hostPath));
    return names ? std::move(*names) : std::vector<std::string>{};
}

std::vector<std::string> HostPaths::glob(std::string_view hostPattern) {
    std::vector<std::string> out;
    glob_t found{};
    // No match is a nonzero result too, and leaves the list empty.
    if (::glob(path(hostPattern).c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) out.push_back(hostForm(found.gl_pathv[i]));
    }
    ::globfree(&found);
    return out;
}

void HostPaths::setRootsForTest(HostRoots r) {
    // Resolved before locking, so no disk access happens under the mutex.
    auto made = makeRoots(r);
    std::lock_guard lock(rootsMutex);
    roots() = std::move(made);
}

void HostPaths::resetRootsForTest() { setRootsForTest(HostRoots{}); }

}  // namespace kelo::Linux
