#include "lib/Linux/HostGuard/HostGuard.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

// Defined only in test programs; a weak reference resolves to null elsewhere.
extern "C" int kelo_test_build_marker() __attribute__((weak));

namespace kelo::HostGuard {
namespace {

// The path with every link resolved, the last one included even when its
// target does not exist (a link to an absent device is still that device).
std::string resolveLinks(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return {};
    for (int hops = 0; hops < 40; ++hops) {
        p = fs::weakly_canonical(p.parent_path(), ec) / p.filename();
        if (ec) return {};
        if (!fs::is_symlink(p, ec)) return fs::weakly_canonical(p, ec).string();
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) return {};
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return {};
}

struct NamespaceId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const NamespaceId&) const = default;
};

NamespaceId networkNamespaceOf(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

// Read while the program starts, on its main thread, before any test moves
// a thread elsewhere.
const NamespaceId startNetworkNamespace =
    &kelo_test_build_marker != nullptr ? networkNamespaceOf("/proc/self/ns/net") : NamespaceId{};

bool below(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

}  // namespace

bool inTestBuild() { return &kelo_test_build_marker != nullptr; }

bool refused(const std::string& path, std::initializer_list<std::string_view> realPrefixes) {
    if (!inTestBuild()) return false;
    const std::string resolved = resolveLinks(path);
    // A path that cannot even be resolved is refused: nothing is known of it.
    if (resolved.empty()) return true;
    for (const std::string_view prefix : realPrefixes) {
        if (resolved.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

bool refusedNetworkChange() {
    if (!inTestBuild()) return false;
    const NamespaceId own = networkNamespaceOf("/proc/thread-self/ns/net");
    return own.inode == 0 || startNetworkNamespace.inode == 0 || own == startNetworkNamespace;
}

bool refusedNetworkConfigWrite(const std::string& path, const std::string& etcRoot) {
    if (!inTestBuild()) return false;
    const std::string root = resolveLinks(etcRoot);
    const std::string file = resolveLinks(path);
    if (root.empty() || file.empty() || root == "/etc" || below(root, "/etc")) return true;
    return !below(file, root) || below(file, "/etc");
}

bool refusedPowerCommand(const std::string& programPath) {
    return refused(programPath, {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/etc/"});
}

}  // namespace kelo::HostGuard
