// The supervisor for real: the Manager program in a temporary install root
// starts the real collector service (every area's collectors, the IPMI
// channel to the BMC simulator, the registration) and the real Redfish
// server, restarts them after kill -9 in the stated order, refuses SIGTERM
// while an upgrade runs, and stops both on SIGTERM.
#include "bin/supervisor/tests/ManagerProgramWorld.h"
#include "testsupport/ChannelTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;

using test::ManagerProgramWorld;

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
    // Read from here on: a restart the health checks made earlier (a loaded
    // machine slows the children's answers) stopped timers too.
    const size_t refusedMark = w.commonLog().size();
    ASSERT_EQ(::kill(w.manager->pid(), SIGTERM), 0);
    ASSERT_TRUE(test::eventually(
        [&] { return w.managerLog() == "Stop Kelo service failed, Kelo is upgrading, try again later."; }, 60s))
        << w.report();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(w.manager->running());
    EXPECT_EQ(w.only("Monitor"), monitor2);
    EXPECT_NE(w.only("Kelo_RedfishMain"), 0);
    EXPECT_EQ(w.commonLog().find("Stop timer begin.", refusedMark), std::string::npos);

    // The upgrade is over: SIGTERM stops everything; the collector service
    // gets stopTimers first and unregisters from the BMC.
    std::filesystem::remove_all(w.world.root.file("log/tmp"));
    const int unregisters = w.simulator->state().unregisterCount;
    ASSERT_EQ(::kill(w.manager->pid(), SIGTERM), 0);
    ASSERT_TRUE(test::eventually([&] { return !w.manager->running(); }, 90s)) << w.report();
    EXPECT_EQ(*w.manager->poll(), -SIGKILL) << "the supervisor ends itself";
    EXPECT_NE(w.commonLog().find("Stop timer begin.", refusedMark), std::string::npos);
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
