// The installed kelocli of a temporary install root, run as a real child
// process; on request inside a test world where the root sits at a host
// path of its own choice (/opt/<x>/kelo, /usr/local/kelo), with the
// recording service tools laid over /usr/local/sbin, the first folder of the
// tool path, as scripts/run.sh does.
#pragma once

#include "testsupport/ProgramRun.h"
#include "testsupport/RecordingTools.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace kelo::test {

class CliRoot {
public:
    CliRoot() {
        root_.installProgram("kelocli");
        root_.installLibrary("libagentutil.so");
    }
    TempInstallRoot& root() { return root_; }
    const TempInstallRoot& root() const { return root_; }

    // kelocli of this root where it lies.
    ProgramResult run(const std::vector<std::string>& arguments) const { return runAt(root_.path(), arguments); }
    static ProgramResult runAt(const std::string& rootPath, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{rootPath + "/bin/kelocli"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProgram(argv);
    }

private:
    TempInstallRoot root_;
};

struct WorldOptions {
    // Where the root is seen: below /opt or /usr/local.
    std::string rootPath = "/opt/tovane/kelo";
    bool initScript = false;  // /etc/init.d/Kelo exists
    // A fixture tree laid over /sys/module (empty: the host's).
    std::string sysModule;
};

// Inside TestNamespace::run: the IPC objects (the cache segment) are the
// world's own, the root is bound at rootPath, the tools over /usr/local/sbin.
inline void enterWorld(const CliRoot& cli, const RecordingTools& tools, const WorldOptions& options) {
    const auto must = [](bool ok, const std::string& step) {
        if (!ok) throw std::runtime_error("test world: " + step + ": " + std::strerror(errno));
    };
    must(::unshare(CLONE_NEWIPC) == 0, "own IPC");
    const bool underOpt = options.rootPath.rfind("/opt/", 0) == 0;
    const std::string base = underOpt ? "/opt" : "/usr/local";
    must(::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") == 0, "tmpfs " + base);
    std::filesystem::create_directories(options.rootPath);
    std::filesystem::create_directories("/usr/local/sbin");
    must(::mount(cli.root().path().c_str(), options.rootPath.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind root");
    must(::mount(tools.dir().c_str(), "/usr/local/sbin", nullptr, MS_BIND, nullptr) == 0, "bind tools");
    must(::mount("tmpfs", "/etc/init.d", "tmpfs", 0, "mode=0755") == 0, "tmpfs /etc/init.d");
    if (options.initScript) RecordingTool("/etc/init.d/Kelo");
    if (!options.sysModule.empty())
        must(::mount(options.sysModule.c_str(), "/sys/module", nullptr, MS_BIND, nullptr) == 0, "bind /sys/module");
}

}  // namespace kelo::test
