/*
 * Works out the install root on first use, caches it in one string and joins relative paths onto
 * it, with a mutex guarding the cache.
 */
#include "lib/common/foundation/files/InstallRoot.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace kelo {
namespace {

std::mutex rootMutex;
std::string rootDir;

std::string computeRoot() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // /srv/app/bin/tool gives /srv/app: the first parent_path drops the program's name, the second
    // its folder.
    if (!ec && exe.has_parent_path()) return exe.parent_path().parent_path().string();
    // No program file to go by: two levels above this source file's folder.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

}  // namespace

std::string installRoot() {
    std::lock_guard lock(rootMutex);
    // An empty rootDir means not computed yet, so a test that sets "" makes the next call compute
    // it.
    if (rootDir.empty()) rootDir = computeRoot();
    return rootDir;
}

std::string installPath(const std::string& relative) {
    const std::string root = installRoot();
    if (relative.empty()) return root;
    if (relative.front() == '/') return root + relative;
    return root + "/" + relative;
}

void setInstallRootForTest(const std::string& root) {
    std::lock_guard lock(rootMutex);
    rootDir = root;
}

}  // namespace kelo
