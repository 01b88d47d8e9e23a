// A throw-away install root for tests: the install tree's folders, the
// shipped data files copied in, and the process pointed at it. No test ever
// touches the real host's install tree. The root is a folder named "kelo",
// so native code in a program copied into <root>/bin finds it as well.
// The key of the shared-memory cache the native library makes for the root
// (ftok of <root>/bin: 8 bits of the device, 16 of the inode) is this root's
// alone among the live roots of all test processes.
#pragma once

#include <string>
#include <sys/types.h>

namespace kelo::test {

class TempInstallRoot {
public:
    // withData: copy the shipped configuration and data files in, and the
    // certificate loading extension the TLS servers load.
    explicit TempInstallRoot(bool withData = true);
    ~TempInstallRoot();
    TempInstallRoot(const TempInstallRoot&) = delete;
    TempInstallRoot& operator=(const TempInstallRoot&) = delete;

    const std::string& path() const { return root_; }
    // "<root>/<relative>".
    std::string file(const std::string& relative) const;

    void write(const std::string& relative, const std::string& content, mode_t mode = 0600) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

    // Copies a program built in this tree (by its file name, e.g. "Monitor")
    // into <root>/bin so that it finds this root as its own.
    std::string installProgram(const std::string& name) const;
    // Copies a native library built in this tree (e.g. "libagentutil.so")
    // into <root>/lib64.
    std::string installLibrary(const std::string& name) const;

    static std::string sourceDir();
    static std::string buildDir();

private:
    void claimCacheKey();

    std::string holder_;  // the temporary folder that holds <root> ("kelo")
    std::string root_;
    int keyClaim_ = -1;   // holds the claim on the root's shared-memory key
};

}  // namespace kelo::test
