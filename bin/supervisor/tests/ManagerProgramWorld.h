// The supervisor program in a temporary install root as the end-to-end test
// and the system benchmark run it: the test entries of Manager and Monitor
// (recording service tools first on their path, fixture KeloToken and
// Upgrade models), the real Kelo_RedfishMain, the BMC simulator on the
// host-link socket in cdev mode, and a recording relay manager.
#pragma once

#include "bin/RedfishServer/tests/RedfishProgramWorld.h"
#include "bin/supervisor/ChildProcess.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/RecordingTools.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelo::test {

// Every process whose program is that file.
inline std::vector<pid_t> pidsOf(const std::string& program) {
    std::vector<pid_t> pids;
    const std::string wanted = std::filesystem::canonical(program).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.string() == wanted) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

class ManagerProgramWorld {
public:
    ManagerProgramWorld() {
        std::string pattern = "/tmp/kmp-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        socketDir = pattern;
        simulator = std::make_unique<sim::BmcSimulator>(socketDir + "/bmc.sock");
        simulator->updateState([](sim::BmcState& s) { s.networkMode = 1; });  // cdev
        simulator->start();

        world.settings["Kelo_cdev"] = socketDir + "/bmc.sock";
        world.settings["Kelo_network_type"] = "cdev";
        world.settings["cpu_quota"] = "";
        world.writeSettings();
        world.root.write("config/test_token", world.TOKEN, 0644);
        Value registry = *JsonFile::load(world.root.file("config/ClassMap.ini"));
        registry["KeloToken"] = {{"class", "test.fixtures.KeloToken"}, {"keys", ""}};
        registry["BeforeTimer"] = registry["BeforeTimer"].get<std::string>() + ",KeloToken";
        JsonFile::store(world.root.file("config/ClassMap.ini"), registry);
        ::chmod(world.root.file("config/ClassMap.ini").c_str(), 0644);
        relayManager = std::make_unique<RecordingTool>(world.root.file("bin/manager"));
        relayManager->answer("start", "8881\n");
        for (const auto& [from, to] : {std::pair{"kelo_test_manager", "Manager"}, std::pair{"kelo_test_monitor", "Monitor"}}) {
            std::filesystem::copy_file(TempInstallRoot::buildDir() + "/tests/" + from, world.root.file(std::string("bin/") + to),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        world.root.installProgram("Kelo_RedfishMain");
    }
    ~ManagerProgramWorld() {
        if (manager && manager->running()) {
            manager->sendKill();
            manager->wait();
        }
        for (const char* program : {"Monitor", "Kelo_RedfishMain"}) {
            for (pid_t pid : pidsOf(world.root.file(std::string("bin/") + program))) ::kill(pid, SIGKILL);
        }
        simulator->stop();
        std::error_code ignored;
        std::filesystem::remove_all(socketDir, ignored);
    }

    void startManager() { manager = kelo::ChildProcess::start(world.root.file("bin/Manager"), false); }
    pid_t only(const std::string& program) const {
        const auto pids = pidsOf(world.root.file("bin/" + program));
        return pids.size() == 1 ? pids[0] : 0;
    }
    std::string managerLog() const {
        return world.root.exists("log/Kelo_manager.log") ? world.root.read("log/Kelo_manager.log") : std::string();
    }
    std::string commonLog() const {
        return world.root.exists("log/common.log") ? world.root.read("log/common.log") : std::string();
    }
    // The offset of the first line at or after from holding text; npos when none.
    size_t logIndex(const std::string& text, size_t from = 0) const { return commonLog().find(text, from); }
    int odataStatus() const { return world.get("/redfish/v1/odata").status; }
    // What the programs said, for a failed assertion.
    std::string report() {
        return "manager log: " + managerLog() + "\ncommon.log:\n" + commonLog() + "\n" + world.report();
    }

    RedfishProgramWorld world;
    RecordingTools tools;
    std::string socketDir;
    std::unique_ptr<sim::BmcSimulator> simulator;
    std::unique_ptr<test::RecordingTool> relayManager;
    std::unique_ptr<kelo::ChildProcess> manager;
};

}  // namespace kelo::test
