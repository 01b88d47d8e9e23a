#include "testsupport/TempInstallRoot.h"

#include "lib/common/foundation/files/InstallRoot.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelo::test {
namespace {

// Folders of the install tree, and the data trees copied from the source.
const char* const kFolders[] = {"bin", "config", "lib/common/config", "lib/Linux/config", "lib64", "log", "tools/zil"};
struct DataTree {
    const char* from;
    const char* to;
};
const DataTree kDataTrees[] = {
    {"config", "config"},
    {"lib/common/config", "lib/common/config"},
    {"lib/Linux/config", "lib/Linux/config"},
    {"tools/zil/data", "tools/zil"},
    {"bin/RedfishServer/MockupData", "bin/RedfishServer/MockupData"},
};

std::string envOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

std::string TempInstallRoot::sourceDir() { return envOr("KELO_SOURCE_DIR", KELO_SOURCE_DIR); }
std::string TempInstallRoot::buildDir() { return envOr("KELO_BUILD_DIR", KELO_BUILD_DIR); }

TempInstallRoot::TempInstallRoot(bool withData) {
    std::string pattern = (fs::temp_directory_path() / "kelo-root-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    holder_ = fs::canonical(pattern).string();
    // Native code finds its install root as the nearest folder named "kelo"
    // above the running program, so a program copied into <root>/bin finds
    // this root too.
    root_ = holder_ + "/kelo";
    fs::create_directory(root_);
    claimCacheKey();
    for (const char* folder : kFolders) fs::create_directories(fs::path(root_) / folder);
    if (withData) {
        for (const auto& tree : kDataTrees) {
            const fs::path from = fs::path(sourceDir()) / tree.from;
            if (!fs::is_directory(from)) continue;
            fs::create_directories(fs::path(root_) / tree.to);
            fs::copy(from, fs::path(root_) / tree.to,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
        // The installation's certificate loading extension, which every TLS
        // server of the agent loads from the root.
        const fs::path certload = fs::path(buildDir()) / "lib64" / "libcertload.so";
        if (fs::exists(certload)) fs::copy_file(certload, fs::path(root_) / "lib64" / "libcertload.so");
        // Source folders carry their own build files and tests; an install has neither.
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
            const auto name = it->path().filename().string();
            if (name == "CMakeLists.txt" || (name == "tests" && it->is_directory())) {
                const auto victim = it->path();
                it.disable_recursion_pending();
                fs::remove_all(victim);
            }
        }
    }
    setInstallRootForTest(root_);
}

TempInstallRoot::~TempInstallRoot() {
    std::error_code ec;
    if (!std::getenv("KELO_KEEP_TEST_ROOT")) fs::remove_all(holder_, ec);
    if (keyClaim_ >= 0) ::close(keyClaim_);
}

// Two roots whose bin folders' inodes differ by a multiple of 65536 share a
// key, and one test's clean-up would remove the other's cache. Each live
// root holds a lock on the byte of its key in one file shared by all test
// processes (an open file description's lock: it goes when the root closes
// it or its process ends); a bin folder whose key another root holds is set
// aside (kept, so that its inode is not handed out again) and made anew.
void TempInstallRoot::claimCacheKey() {
    keyClaim_ = ::open((fs::temp_directory_path() / "kelo-cache-keys.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (keyClaim_ < 0) throw std::runtime_error("cannot open the cache key claims");
    const std::string bin = root_ + "/bin";
    for (int tries = 0; tries < 100; ++tries) {
        fs::create_directory(bin);
        const key_t key = ::ftok(bin.c_str(), 1);
        if (key == -1) throw std::runtime_error("ftok failed");
        struct flock claim {};
        claim.l_type = F_WRLCK;
        claim.l_whence = SEEK_SET;
        claim.l_start = static_cast<off_t>(static_cast<uint32_t>(key) & 0xffffffu);
        claim.l_len = 1;
        if (::fcntl(keyClaim_, F_OFD_SETLK, &claim) == 0) return;
        if (errno != EAGAIN && errno != EACCES) throw std::runtime_error("cannot claim the cache key");
        fs::rename(bin, holder_ + "/taken-" + std::to_string(tries));
    }
    throw std::runtime_error("no free shared-memory key");
}

std::string TempInstallRoot::file(const std::string& relative) const { return root_ + "/" + relative; }

void TempInstallRoot::write(const std::string& relative, const std::string& content, mode_t mode) const {
    const fs::path target = file(relative);
    fs::create_directories(target.parent_path());
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + target.string());
    }
    ::chmod(target.c_str(), mode);
}

std::string TempInstallRoot::read(const std::string& relative) const {
    std::ifstream in(file(relative), std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool TempInstallRoot::exists(const std::string& relative) const { return fs::exists(file(relative)); }

std::string TempInstallRoot::installProgram(const std::string& name) const {
    const fs::path from = fs::path(buildDir()) / "bin" / name;
    const fs::path to = fs::path(root_) / "bin" / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to.string();
}

std::string TempInstallRoot::installLibrary(const std::string& name) const {
    const fs::path from = fs::path(buildDir()) / "lib64" / name;
    const fs::path to = fs::path(root_) / "lib64" / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to.string();
}

}  // namespace kelo::test
