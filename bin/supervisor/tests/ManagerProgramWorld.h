// The supervisor program in a temporary install root as the end-to-end test
// and the system benchmark run it: the test entries of Manager and Monitor
// (recording service tools first on their path, every model the real one),
// the real Kelo_RedfishMain, the BMC simulator on the host-link socket in
// cdev mode, and a recording relay manager. The agent token is the one the
// agent made; the simulated BMC fetches it as the real BMC does.
#pragma once

#include "bin/RedfishServer/tests/RedfishProgramWorld.h"
#include "bin/supervisor/ChildProcess.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/CacheSegments.h"
#include "testsupport/ProgramRun.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/RecordingTools.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelo::test {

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
        relayManager = std::make_unique<RecordingTool>(world.root.file("bin/manager"));
        relayManager->answer("start", "8881\n");
        for (const auto& [from, to] : {std::pair{"kelo_test_manager", "Manager"}, std::pair{"kelo_test_monitor", "Monitor"}}) {
            std::filesystem::copy_file(TempInstallRoot::buildDir() + "/tests/" + from, world.root.file(std::string("bin/") + to),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        world.root.installProgram("Kelo_RedfishMain");
        // The native cache, as installed: temporary log levels live in it.
        world.root.installLibrary("libagentutil.so");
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
    // Every process of the program with its parent, for a failed assertion.
    std::string processes(const std::string& program) const {
        std::string text = program + " processes:";
        // Appended piece by piece: a literal + a temporary draws a false
        // -Wrestrict from GCC 12 at -O3.
        for (pid_t pid : pidsOf(world.root.file("bin/" + program))) {
            text.append(" ").append(std::to_string(pid));
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("PPid:", 0) == 0)
                    text.append(" (parent ").append(line.substr(line.find_first_not_of(" \t", 5))).append(")");
        }
        return text + "\n";
    }
    std::string managerLog() const {
        return world.root.exists("log/Kelo_manager.log") ? world.root.read("log/Kelo_manager.log") : std::string();
    }
    std::string commonLog() const {
        return world.root.exists("log/common.log") ? world.root.read("log/common.log") : std::string();
    }
    // The offset of the first line at or after from holding text; npos when none.
    size_t logIndex(const std::string& text, size_t from = 0) const { return commonLog().find(text, from); }
    // The agent token as the BMC fetches it over IPMI; empty while the agent
    // does not answer.
    std::string agentToken(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        const std::optional<sim::TokenCheck> answer = simulator->waitForTokenAnswer(simulator->requestAgentToken(), wait);
        return answer && answer->valid ? answer->token : std::string();
    }
    int odataStatus() const {
        const std::string token = agentToken();
        return token.empty() ? 0 : world.get("/redfish/v1/odata", token).status;
    }
    // What the programs said, for a failed assertion.
    std::string report() {
        return "manager log: " + managerLog() + "\ncommon.log:\n" + commonLog() + "\n" + world.report();
    }

    RedfishProgramWorld world;
    // Destroyed after the programs have been killed.
    CacheSegments cacheSegments{world.root.file("bin")};
    RecordingTools tools;
    std::string socketDir;
    std::unique_ptr<sim::BmcSimulator> simulator;
    std::unique_ptr<test::RecordingTool> relayManager;
    std::unique_ptr<kelo::ChildProcess> manager;
};

}  // namespace kelo::test
