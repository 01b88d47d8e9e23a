// The supervisor for real: the Manager program in a temporary install root
// starts the real collector service (every area's collectors, the IPMI
// channel to the BMC simulator, the registration) and the real Redfish
// server, restarts them after kill -9 in the stated order, asks the real
// upgrade model before it stops, refuses the stop while a SimpleUpdate
// installs, and stops both on SIGTERM.
#include "bin/supervisor/tests/ManagerProgramWorld.h"
#include "lib/Linux/upgrade/tests/SigningFixture.h"
#include "lib/common/upgrade/Upgrade.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/SshServer.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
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
    // The registration is an after-timer service: once the BMC holds it the
    // start steps have all passed. (Their log lines may be suppressed.)
    ASSERT_TRUE(test::eventually([&] { return w.simulator->state().registered; }, 60s)) << w.report();
    // The quota is applied once the start steps have all passed.
    EXPECT_TRUE(test::eventually([&] { return !w.tools.callsOf("systemctl").empty(); }, 60s));
    EXPECT_EQ(w.tools.callsOf("systemctl"), std::vector<std::string>{"systemctl set-property --runtime Kelo CPUQuota="});

    // A temporary log level goes through the Redfish server and the
    // collector service into the native cache of this root, which ends in
    // a folder named kelo as every install root does.
    const std::string token = w.agentToken();
    const std::string logs = w.world.url("/redfish/v1/Sms/1/Managers/Kelo/Logs");
    const test::HttpAnswer current = w.world.curl({"-H", "X-Auth-Token: " + token, logs});
    ASSERT_EQ(current.status, 200) << current.body;
    const size_t etagAt = current.headers.find("ETag: ");
    ASSERT_NE(etagAt, std::string::npos) << current.headers;
    const std::string etag = current.headers.substr(etagAt + 6, current.headers.find('\r', etagAt) - etagAt - 6);
    const test::HttpAnswer temporary = w.world.curl(
        {"-X", "PATCH", "-H", "X-Auth-Token: " + token, "-H", "If-Match: " + etag, "-H",
         "Content-Type: application/json", "--data",
         R"({"PermanentEnable": false, "ActiveTimeInMins": 5, "LogLevel": {"Common": "DEBUG"}})", logs});
    EXPECT_EQ(temporary.status, 200) << temporary.body << "\n" << w.commonLog();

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
    // The after-timer services ran: the new collector service registered
    // again, and it answers through the new Redfish server. A state, not the
    // line "Monitor run AfterTimer success.": a busy start may log enough
    // that the suppression rightly drops that repeat.
    ASSERT_TRUE(test::eventually([&] { return w.simulator->state().registerCount > registrations; }, 120s))
        << w.report();
    ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();
    const size_t stopped = w.logIndex("Monitor stopped(pid:" + std::to_string(monitor), mark);
    const size_t redfishKilled = w.logIndex("Killed process " + std::to_string(redfish), stopped);
    const size_t starting = w.logIndex("Starting Monitor...", stopped);
    const size_t timers = w.logIndex("Run startTimer successfully.", starting);
    const size_t redfishStart = w.logIndex("Starting Redfish ...", timers);
    ASSERT_NE(stopped, std::string::npos) << w.commonLog().substr(mark);
    EXPECT_LT(redfishKilled, starting);
    EXPECT_LT(starting, timers);
    EXPECT_LT(timers, redfishStart);
    EXPECT_NE(redfishStart, std::string::npos) << w.commonLog().substr(mark);

    // kill -9 of the Redfish server: it alone comes back.
    const pid_t monitor2 = w.only("Monitor");
    const pid_t redfish2 = w.only("Kelo_RedfishMain");
    const size_t mark2 = w.commonLog().size();
    ASSERT_EQ(::kill(redfish2, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { const pid_t r = w.only("Kelo_RedfishMain"); return r != 0 && r != redfish2; }, 60s)) << w.report();
    EXPECT_EQ(w.only("Monitor"), monitor2) << w.processes("Monitor") << w.commonLog().substr(mark2);
    EXPECT_EQ(w.logIndex("Starting Monitor...", mark2), std::string::npos) << w.commonLog().substr(mark2);
    ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();

    // SIGTERM beside an upgrade marker: the supervisor asks the real Upgrade
    // model, which runs no upgrade and lets the agent stop. The collector
    // service gets stopTimers first and unregisters from the BMC.
    std::filesystem::create_directories(w.world.root.file("log/tmp/upgrade"));
    const size_t beforeStop = w.commonLog().size();
    const int unregisters = w.simulator->state().unregisterCount;
    ASSERT_EQ(::kill(w.manager->pid(), SIGTERM), 0);
    ASSERT_TRUE(test::eventually([&] { return !w.manager->running(); }, 90s)) << w.report();
    EXPECT_EQ(*w.manager->poll(), -SIGKILL) << "the supervisor ends itself";
    const std::string stopLog = w.commonLog().substr(beforeStop);
    EXPECT_NE(stopLog.find("Kelo is not upgrading, trying to stop child process."), std::string::npos) << stopLog;
    // The answer came at the first request: no retry, no drop, no error.
    for (const char* failed : {"The number of retries is", "Drop upgrade response.", "Failed to get upgrade status."})
        EXPECT_EQ(stopLog.find(failed), std::string::npos) << failed;
    EXPECT_NE(stopLog.find("Stop timer begin."), std::string::npos);
    EXPECT_NE(stopLog.find("Manager is ready to exit."), std::string::npos);
    EXPECT_GT(w.simulator->state().unregisterCount, unregisters);
    EXPECT_TRUE(test::eventually([&] { return w.only("Monitor") == 0 && w.only("Kelo_RedfishMain") == 0; }));
}

// A SimpleUpdate of a signed driver package, posted to the Redfish server as
// the BMC posts it, fetched from a real sshd and installed by a script that
// runs until the test lets it end (the collector service opens the SSH,
// OpenPGP and zip libraries only for it): while it runs, SIGTERM is refused
// with the refusal text in the manager log file and both children keep
// running; once it has ended, the same SIGTERM stops the agent.
constexpr const char* UPDATE_USER = "keloupg";
constexpr const char* UPDATE_PASSWORD = "Upgr4de-pass";

test::TestNamespaceOptions updateWorld() {
    test::TestNamespaceOptions options;
    options.accounts = test::sshAccounts({{UPDATE_USER, UPDATE_PASSWORD}});
    return options;
}

// A signed driver package on a real sshd of the world's own loopback (made
// after the world), whose install.sh writes its arguments to `started` and
// then runs the given lines until `release` exists; and the SimpleUpdate
// that the BMC posts for it.
struct DriverUpdate {
    DriverUpdate(ManagerProgramWorld& w, const std::string& waiting) {
        w.world.root.write("lib/Linux/upgrade/KEYS", signing.publicKey(), 0640);
        remote.put("install.sh", "#!/bin/sh\necho \"$*\" > '" + started + ".tmp'\nmv '" + started + ".tmp' '" +
                                     started + "'\nwhile [ ! -e '" + release + "' ]; do " + waiting + "; done\nexit 0\n");
        ::chmod(remote.file("install.sh").c_str(), 0755);
        if (test::runTool({"/usr/bin/zip", "-qj", package, remote.file("install.sh")}) != 0) ADD_FAILURE() << "zip";
        ::chmod(package.c_str(), 0644);
        signing.gpgSign(package, package + ".asc", true);
        ::chmod((package + ".asc").c_str(), 0644);
    }
    // Posted as the BMC posts it; the HTTP status.
    int post(ManagerProgramWorld& w, const std::string& token) const {
        const std::string server = "127.0.0.1:" + std::to_string(sftp.port());
        const Value body{{"ImageURI", server + package},  {"SignalURI", server + package + ".asc"},
                         {"ImageType", "Driver"},          {"TransferProtocol", "SFTP"},
                         {"ActiveMethod", nullptr},        {"Parameter", "all"},
                         {"User", UPDATE_USER},            {"Password", UPDATE_PASSWORD},
                         {"DownloadViaTarn", false}};
        const test::HttpAnswer posted = w.world.curl(
            {"-X", "POST", "-H", "X-Auth-Token: " + token, "-H", "Content-Type: application/json", "--data",
             toJsonText(body), w.world.url("/redfish/v1/Sms/1/UpdateService/Actions/UpdateService.SimpleUpdate")});
        if (posted.status != 200) ADD_FAILURE() << posted.body;
        return posted.status;
    }

    test::SshServer sftp;
    const test::SftpFolder remote;
    const test::SigningFixture signing;
    const std::string started = remote.file("started");
    const std::string release = remote.file("release");
    const std::string package = remote.file("driver.zip");
};

// Slot 0 of the upgrade status as the Progress resource shows it.
Value progressOf(const ManagerProgramWorld& w, const std::string& token) {
    const test::HttpAnswer answer = w.world.get("/redfish/v1/Sms/1/UpdateService/Progress", token);
    const Value shown = parseJsonText(answer.body).value_or(Value());
    return shown.is_object() ? shown : Value();
}

TEST(ManagerProgram, RefusesTheStopWhileAnUpgradeInstalls) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    test::expectPassed(test::TestNamespace(updateWorld()).run([&] {
        ManagerProgramWorld w;
        const DriverUpdate update(w, "sleep 0.05");
        const std::string& started = update.started;
        const std::string& release = update.release;

        w.startManager();
        ASSERT_TRUE(test::eventually([&] { return w.managerLog() == "Start all process successfully."; }, 90s))
            << w.report();
        ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();
        const std::string token = w.agentToken();
        const auto progress = [&] { return progressOf(w, token).value("Status", Value()); };
        // The transfer, signature and package libraries are opened by the
        // first upgrade, not at the start.
        const auto mapped = [&](const std::string& library) {
            return test::readText("/proc/" + std::to_string(w.only("Monitor")) + "/maps").find("/" + library) !=
                   std::string::npos;
        };
        const std::vector<std::string> upgradeLibraries{"libssh.so", "librnp.so", "libzip.so"};
        for (const auto& library : upgradeLibraries) EXPECT_FALSE(mapped(library)) << library;
        EXPECT_FALSE(mapped("libarchive.so"));
        ASSERT_EQ(update.post(w, token), 200);
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); }, 120s))
            << progress().dump() << "\n" << w.report();
        EXPECT_EQ(test::readText(started), "install all dir " + w.world.root.file("log/tmp/log") + "\n");
        ASSERT_EQ(progress(), "upgrading");
        for (const auto& library : upgradeLibraries) EXPECT_TRUE(mapped(library)) << library;

        const pid_t monitor = w.only("Monitor");
        const pid_t redfish = w.only("Kelo_RedfishMain");
        ASSERT_NE(monitor, 0);
        ASSERT_NE(redfish, 0);
        ASSERT_EQ(::kill(w.manager->pid(), SIGTERM), 0);
        const std::string refusal = "Stop Kelo service failed, Kelo is upgrading, try again later.";
        // A stop that was let through ends the supervisor: no need to wait on.
        ASSERT_TRUE(test::eventually([&] { return w.managerLog() == refusal || !w.manager->running(); }, 90s))
            << w.report();
        ASSERT_EQ(w.managerLog(), refusal) << w.report();
        EXPECT_TRUE(w.manager->running());
        EXPECT_EQ(w.only("Monitor"), monitor) << w.processes("Monitor");
        EXPECT_EQ(w.only("Kelo_RedfishMain"), redfish) << w.processes("Kelo_RedfishMain");
        EXPECT_EQ(progress(), "upgrading");

        // The script ends and the slot leaves "upgrading". The slot's clean-up
        // removes the download folder 30 s later; a task folder keeps the
        // supervisor asking the model, so the stop is let through on the
        // model's answer, not for want of a marker.
        std::ofstream(release).close();
        ASSERT_TRUE(test::eventually([&] { return progress() == "tobeactived"; }, 120s)) << progress().dump();
        std::filesystem::create_directories(w.world.root.file("log/tasks/7"));
        ASSERT_EQ(::kill(w.manager->pid(), SIGTERM), 0);
        ASSERT_TRUE(test::eventually([&] { return !w.manager->running(); }, 90s)) << w.report();
        EXPECT_EQ(*w.manager->poll(), -SIGKILL) << "the supervisor ends itself";
        EXPECT_TRUE(test::eventually([&] { return w.only("Monitor") == 0 && w.only("Kelo_RedfishMain") == 0; }));
    }));
}

// kill -9 of the collector service while the install script of a
// SimpleUpdate prints a line a second: the script's output goes to a sink of
// its own, so the script prints on; the supervisor starts the collector
// service again, which shows the slot upgrading while the script runs and
// ends the slot once the script ends.
TEST(ManagerProgram, AnInstallScriptThatPrintsOutlivesAKilledCollectorServiceAndItsSlotEndsWithIt) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    test::expectPassed(test::TestNamespace(updateWorld()).run([&] {
        ManagerProgramWorld w;
        const std::string ticks = w.world.root.file("ticks");
        const DriverUpdate update(w, "n=$((n+1)); echo \"tick $n\"; echo $n > '" + ticks + ".tmp'; mv '" + ticks +
                                         ".tmp' '" + ticks + "'; sleep 1");
        const auto ticked = [&] {
            int n = 0;
            std::ifstream(ticks) >> n;
            return n;
        };
        w.startManager();
        ASSERT_TRUE(test::eventually([&] { return w.managerLog() == "Start all process successfully."; }, 90s))
            << w.report();
        ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();
        std::string token = w.agentToken();
        ASSERT_EQ(update.post(w, token), 200);
        ASSERT_TRUE(test::eventually([&] { return ticked() > 0; }, 120s)) << progressOf(w, token).dump() << w.report();
        ASSERT_EQ(progressOf(w, token).value("Status", Value()), "upgrading");

        const pid_t monitor = w.only("Monitor");
        ASSERT_NE(monitor, 0);
        ASSERT_EQ(::kill(monitor, SIGKILL), 0);
        const int atKill = ticked();
        // Lines printed after its service died do not end the script.
        ASSERT_TRUE(test::eventually([&] { return ticked() >= atKill + 3; }, 60s)) << ticked();
        ASSERT_TRUE(test::eventually([&] { const pid_t m = w.only("Monitor"); return m != 0 && m != monitor; }, 120s))
            << w.report();
        ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();
        token = w.agentToken();
        // The slot is taken over when the supervisor has started the new
        // service's timers, which may come well after its port answers.
        ASSERT_TRUE(test::eventually(
            [&] { return progressOf(w, token).value("Message", Value()) == std::string(Upgrade::OLD_SCRIPT_RUNNING); },
            120s))
            << progressOf(w, token).dump() << "\n" << w.report();
        EXPECT_EQ(progressOf(w, token).value("Status", Value()), "upgrading");
        EXPECT_GT(ticked(), atKill + 3);

        std::ofstream(update.release).close();
        ASSERT_TRUE(test::eventually([&] { return progressOf(w, token).value("Status", Value()) == "error"; }, 60s))
            << progressOf(w, token).dump() << "\n" << w.report();
        EXPECT_EQ(progressOf(w, token).value("Message", Value()), std::string(Upgrade::SCRIPT_INTERRUPTED));
        // The end of what it printed, the lines after the kill included.
        const std::string output = "log/tmp/log/" + std::string(Upgrade::SCRIPT_OUTPUT_FILE);
        EXPECT_TRUE(test::eventually(
            [&] {
                return w.world.root.exists(output) &&
                       w.world.root.read(output).find("tick " + std::to_string(atKill + 3) + "\n") != std::string::npos;
            },
            60s));
    }));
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
