// The supervisor for real: the Manager program in a temporary install root
// starts the real collector service (every area's collectors, the IPMI
// channel to the BMC simulator, the registration) and the real Redfish
// server, restarts them after kill -9 in the stated order, refuses SIGTERM
// while an upgrade runs, and stops both on SIGTERM.
#include "bin/RedfishServer/tests/RedfishProgramWorld.h"
#include "bin/supervisor/ChildProcess.h"
#include "lib/common/foundation/JsonFile.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/RecordingTools.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Every process whose program is that file.
std::vector<pid_t> pidsOf(const std::string& program) {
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
        relayManager = std::make_unique<test::RecordingTool>(world.root.file("bin/manager"));
        relayManager->answer("start", "8881\n");
        for (const auto& [from, to] : {std::pair{"kelo_test_manager", "Manager"}, std::pair{"kelo_test_monitor", "Monitor"}}) {
            std::filesystem::copy_file(test::TempInstallRoot::buildDir() + "/tests/" + from, world.root.file(std::string("bin/") + to),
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

    void startManager() { manager = ChildProcess::start(world.root.file("bin/Manager"), false); }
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

    test::RedfishProgramWorld world;
    test::RecordingTools tools;
    std::string socketDir;
    std::unique_ptr<sim::BmcSimulator> simulator;
    std::unique_ptr<test::RecordingTool> relayManager;
    std::unique_ptr<ChildProcess> manager;
};

TEST(ManagerProgram, SupervisesTheRealChildren) {
    ManagerProgramWorld w;
    w.startManager();
    ASSERT_TRUE(test::eventually([&] { return w.managerLog() == "Start all process successfully."; }, 90s))
        << w.report();
    ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();
    EXPECT_TRUE(test::eventually([&] { return w.simulator->state().registered; }, 60s));
    ASSERT_TRUE(test::eventually([&] { return w.logIndex("Monitor run AfterTimer success.") != std::string::npos; }, 60s))
        << w.report();
    // The quota is applied once the start steps have all passed.
    EXPECT_TRUE(test::eventually([&] { return !w.tools.callsOf("systemctl").empty(); }, 60s));
    EXPECT_EQ(w.tools.callsOf("systemctl"), std::vector<std::string>{"systemctl set-property --runtime Kelo CPUQuota="});

    // kill -9 of the collector service: the Redfish server goes down, the
    // collector starts, its timers run, the Redfish server starts, then the
    // after-timer services (the registration).
    const pid_t monitor = w.only("Monitor");
    const pid_t redfish = w.only("Kelo_RedfishMain");
    ASSERT_NE(monitor, 0);
    ASSERT_NE(redfish, 0);
    const size_t mark = w.commonLog().size();
    const int registrations = w.simulator->state().registerCount;
    ASSERT_EQ(::kill(monitor, SIGKILL), 0);
    ASSERT_TRUE(test::eventually(
        [&] {
            const pid_t m = w.only("Monitor"), r = w.only("Kelo_RedfishMain");
            return m != 0 && m != monitor && r != 0 && r != redfish;
        },
        120s))
        << w.report();
    ASSERT_TRUE(test::eventually([&] { return w.logIndex("Monitor run AfterTimer success.", mark) != std::string::npos; }, 120s))
        << w.commonLog().substr(mark);
    const size_t stopped = w.logIndex("Monitor stopped(pid:" + std::to_string(monitor), mark);
    const size_t redfishKilled = w.logIndex("Killed process " + std::to_string(redfish), stopped);
    const size_t starting = w.logIndex("Starting Monitor...", stopped);
    const size_t timers = w.logIndex("Run startTimer successfully.", starting);
    const size_t redfishStart = w.logIndex("Starting Redfish ...", timers);
    const size_t after = w.logIndex("Monitor run AfterTimer success.", redfishStart);
    ASSERT_NE(stopped, std::string::npos) << w.commonLog().substr(mark);
    EXPECT_LT(redfishKilled, starting);
    EXPECT_LT(starting, timers);
    EXPECT_LT(timers, redfishStart);
    EXPECT_LT(redfishStart, after);
    EXPECT_NE(after, std::string::npos);
    EXPECT_TRUE(test::eventually([&] { return w.simulator->state().registerCount > registrations; }, 60s));
    ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();

    // kill -9 of the Redfish server: it alone comes back.
    const pid_t monitor2 = w.only("Monitor");
    const pid_t redfish2 = w.only("Kelo_RedfishMain");
    ASSERT_EQ(::kill(redfish2, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { const pid_t r = w.only("Kelo_RedfishMain"); return r != 0 && r != redfish2; }, 60s)) << w.report();
    EXPECT_EQ(w.only("Monitor"), monitor2);
    ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();

    // SIGTERM while an upgrade runs and the collector answers that the agent
    // may not stop: refused, everything keeps running.
    w.world.root.write("config/test_upgrade.json", "{\"allowStop\": false}", 0644);
    std::filesystem::create_directories(w.world.root.file("log/tmp/upgrade"));
    ASSERT_EQ(::kill(w.manager->pid(), SIGTERM), 0);
    ASSERT_TRUE(test::eventually(
        [&] { return w.managerLog() == "Stop Kelo service failed, Kelo is upgrading, try again later."; }, 60s))
        << w.report();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(w.manager->running());
    EXPECT_EQ(w.only("Monitor"), monitor2);
    EXPECT_NE(w.only("Kelo_RedfishMain"), 0);
    EXPECT_EQ(w.commonLog().find("Stop timer begin."), std::string::npos);

    // The upgrade is over: SIGTERM stops everything; the collector service
    // gets stopTimers first and unregisters from the BMC.
    std::filesystem::remove_all(w.world.root.file("log/tmp"));
    const int unregisters = w.simulator->state().unregisterCount;
    ASSERT_EQ(::kill(w.manager->pid(), SIGTERM), 0);
    ASSERT_TRUE(test::eventually([&] { return !w.manager->running(); }, 90s)) << w.report();
    EXPECT_EQ(*w.manager->poll(), -SIGKILL) << "the supervisor ends itself";
    EXPECT_NE(w.commonLog().find("Stop timer begin."), std::string::npos);
    EXPECT_NE(w.commonLog().find("Manager is ready to exit."), std::string::npos);
    EXPECT_GT(w.simulator->state().unregisterCount, unregisters);
    EXPECT_TRUE(test::eventually([&] { return w.only("Monitor") == 0 && w.only("Kelo_RedfishMain") == 0; }));
}

TEST(ManagerProgram, ABadChannelPortEndsWithStatusOneAndNoChild) {
    ManagerProgramWorld w;
    w.world.settings["Kelo_socket_port"] = "80";
    w.world.writeSettings();
    w.startManager();
    EXPECT_EQ(w.manager->wait(), 1);
    EXPECT_NE(w.commonLog().find("Socket port must between 1024 and 65535."), std::string::npos);
    EXPECT_EQ(w.only("Monitor"), 0);
    EXPECT_EQ(w.only("Kelo_RedfishMain"), 0);
    EXPECT_EQ(w.managerLog(), "");
}

}  // namespace
}  // namespace kelo
