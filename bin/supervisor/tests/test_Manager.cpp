#include "bin/supervisor/Manager.h"

#include "bin/supervisor/tests/ManagerTestWorld.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using test::indexOf;
using test::logged;
using test::ManagerWorld;
using test::messages;

// Starts from a complete valid section, so a case names only what it changes. Removal comes last
// and wins over an override of the same key.
std::string managerCfg(const std::map<std::string, std::string>& overrides, const std::vector<std::string>& drop = {}) {
    std::map<std::string, std::string> keys = {{"cpu_threshold", "10"},      {"mem_threshold", "200"},
                                               {"cpu_abnormal_time", "300"}, {"mem_abnormal_time", "600"},
                                               {"monitor", "bin/Monitor"},   {"httpd", "bin/Kelo_RedfishMain"}};
    for (const auto& [key, value] : overrides) keys[key] = value;
    for (const auto& key : drop) keys.erase(key);
    std::string text = "[Supervisor]\n";
    for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
    return text;
}

// Text that is no plain decimal falls back to the default, while a proper number below its minimum
// rejects the file. So a memory threshold of 10.5 gives 200, but 150 fails. The minimums are 1 for
// cpu, 200 for memory and 60 for both times.
TEST(ManagerConfig, ParseConfigFileTable) {
    ManagerWorld world;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // Left at 0 in the cases that must fail; the loop goes on to the next case before
        // comparing them.
        int cpu = 0, mem = 0, cpuTime = 0, memTime = 0;
    };
    const std::vector<Case> cases = {
        {"shipped values", managerCfg({}), true, 10, 200, 300, 600},
        {"not plain decimals take the defaults",
         managerCfg({{"cpu_threshold", "abc"}, {"mem_threshold", "10.5"}, {"cpu_abnormal_time", "-5"},
                     {"mem_abnormal_time", ""}}),
         true, 10, 200, 300, 600},
        {"other values", managerCfg({{"cpu_threshold", "1"}, {"mem_threshold", "512"}, {"cpu_abnormal_time", "60"}}),
         true, 1, 512, 60, 600},
        {"memory below 200", managerCfg({{"mem_threshold", "150"}}), false},
        {"cpu below 1", managerCfg({{"cpu_threshold", "0"}}), false},
        {"time below 60", managerCfg({{"mem_abnormal_time", "59"}}), false},
        {"a leading slash is dropped", managerCfg({{"monitor", "/bin/Monitor"}, {"httpd", "//bin/Kelo_RedfishMain"}}),
         true, 10, 200, 300, 600},
        {"a missing program", managerCfg({{"httpd", "bin/NoSuchProgram"}}), false},
        {"a folder is no program", managerCfg({{"monitor", "bin"}}), false},
        {"a missing key", managerCfg({}, {"mem_abnormal_time"}), false},
        {"no section", "cpu_threshold=10\n", false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One world serves all cases, as each overwrites the same file and the log lines add up
        // for the checks after the loop.
        world.root.write("config/Manager.cfg", c.text);
        EXPECT_EQ(Manager::parseConfigFile(), c.ok);
        if (!c.ok) continue;
        const ManagerProbe::Snapshot s = ManagerProbe::snapshot();
        EXPECT_EQ(s.cpuThreshold, c.cpu);
        EXPECT_EQ(s.memThreshold, c.mem);
        EXPECT_EQ(s.cpuOverloadTime, c.cpuTime);
        EXPECT_EQ(s.memOverHighTime, c.memTime);
        // Compared as canonical paths, so the cases with one or two leading slashes must end at
        // the same program below the install root, not below the host's /bin.
        EXPECT_EQ(s.monitorpath, std::filesystem::canonical(world.root.file("bin/Monitor")).string());
        EXPECT_EQ(s.redfishPath, std::filesystem::canonical(world.root.file("bin/Kelo_RedfishMain")).string());
    }
    // With the file gone, parsing must report failure just as it does for an empty one.
    std::filesystem::remove(world.root.file("config/Manager.cfg"));
    EXPECT_FALSE(Manager::parseConfigFile());
    EXPECT_TRUE(world.log.containsAny("Section [Supervisor], invalid threshold."));
    EXPECT_TRUE(world.log.containsAny("Section [Supervisor], invalid time interval."));
    EXPECT_TRUE(world.log.containsAny("Parse configuration failed."));
}

// Each child may print one line of the form [code, 'text']. Code 0 is success, and another code
// fails the start with that text as its result. A line that can't be used is only logged, and the
// child counts as started as long as it runs. A child that ends during its start fails with a
// fixed text.
TEST(ManagerFirstStart, ReadsTheStartResultLines) {
    struct Case {
        const char* name;
        Value monitor;
        Value redfish;
        bool ok;
        Value startResult;
        // Empty when the case expects no particular log line.
        const char* logText;
    };
    const Value running = Value::object();
    const std::vector<Case> cases = {
        {"started; a silent Redfish server that runs counts as started", {{"line", "[0, 'OK']"}}, running, true,
         Value::array({0, "Start all process successfully."}), "Redfish started(pid:"},
        {"a failure code fails with the child's text",
         {{"line", "[1, 'Server port must between 1024 and 65535.']"}}, running, false,
         Value::array({1, "Server port must between 1024 and 65535."}), "Monitor start result: [1,"},
        {"a double-quoted text", {{"line", "[1, \"[98, 'Socket server start failed. Address already in use.']\"]"}},
         running, false, Value::array({1, "[98, 'Socket server start failed. Address already in use.']"}), ""},
        {"an unparsable line and a running child: started", {{"line", "Traceback (most recent call last):"}}, running,
         true, Value::array({0, "Start all process successfully."}), "Parse output failed."},
        {"a one-element list is strange", {{"line", "[0]"}}, running, true,
         Value::array({0, "Start all process successfully."}), "Strange output"},
        {"a text is no start result", {{"line", "'OK'"}}, running, true,
         Value::array({0, "Start all process successfully."}), "Strange output"},
        {"a collector that ends during its start", {{"exitAfterMs", 0}, {"exitCode", 3}}, running,
         false, Value::array({1, "Start socket server failed."}), "exited(pid:"},
        {"a Redfish server that fails", {{"line", "[0, 'OK']"}}, {{"line", "[22, 'Failed to configure the Tarn IP.']"}},
         false, Value::array({22, "Failed to configure the Tarn IP."}), ""},
        {"a Redfish server that ends", {{"line", "[0, 'OK']"}}, {{"exitAfterMs", 0}}, false,
         Value::array({1, "Start Redfish server failed."}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerWorld world;
        world.fakeChild("Monitor", c.monitor);
        world.fakeChild("Kelo_RedfishMain", c.redfish);
        ASSERT_TRUE(Manager::parseConfigFile());
        // startManager, which is not called here, would otherwise be the one to put the supervisor
        // into its running state.
        ManagerProbe::setKeepRunning(true);
        EXPECT_EQ(Manager::startAllProcess(), c.ok);
        const ManagerProbe::Snapshot s = ManagerProbe::snapshot();
        EXPECT_EQ(s.startResult, c.startResult);
        // Skips the cases with an empty text, which every message would contain.
        if (*c.logText) {
            EXPECT_TRUE(world.log.containsAny(c.logText));
        }
        // A failed Redfish start keeps its handle, so the stop kills it.
        if (!c.ok && c.monitor.value("exitAfterMs", -1) < 0 && c.redfish.contains("line")) {
            EXPECT_NE(s.redfishPid, 0);
        }
    }
}

// Goes through startManager, so the clean-up after a failed start is covered too: the child's text
// becomes the whole manager log, both children are killed and the exit hook is called once.
TEST(ManagerFirstStart, AFailedStartWritesTheTextKillsBothAndEnds) {
    ManagerWorld world;
    world.fakeChild("Kelo_RedfishMain", Value{{"line", "[1, 'Bind failed.']"}});
    world.runManager();
    ASSERT_TRUE(test::eventually([&] { return world.managerReturned(); }, 60s));
    EXPECT_EQ(world.managerLog(), "Bind failed.");
    EXPECT_EQ(world.exits.load(), 1);
    EXPECT_TRUE(world.log.containsAny("Manager start child process failed, kill them all and exit."));
    for (const char* program : {"Monitor", "Kelo_RedfishMain"}) {
        const auto pids = world.starts(program);
        // A single pid shows that a failed first start is not tried again.
        ASSERT_EQ(pids.size(), 1u) << program;
        // Signal 0 only asks whether the process exists. An ended child still answers until its
        // parent has reaped it, so this also shows that the supervisor collected it.
        EXPECT_TRUE(test::eventually([&] { return ::kill(pids[0], 0) != 0; })) << program << " still runs";
    }
    EXPECT_EQ(world.count("stopTimers"), 2u) << "the collector service is asked to stop first (sent twice)";
}

TEST(ManagerFirstStart, ABadChannelPortStartsNoChild) {
    ManagerWorld world;
    world.writeKeloIni();
    // The world's own channel is already up on its valid port; only the supervisor reads this file
    // with port 80, which is below the allowed 1024.
    world.root.write("config/Kelo.ini", "[Kelo_System]\nKelo_socket_port=80\n");
    world.runManager();
    ASSERT_TRUE(test::eventually([&] { return world.managerReturned(); }));
    EXPECT_TRUE(world.log.containsAny("Socket port must between 1024 and 65535."));
    EXPECT_TRUE(world.starts("Monitor").empty());
    // startManager simply returns here: with no child started, the exit hook isn't used.
    EXPECT_EQ(world.exits.load(), 0);
}

// The guarded stop: upgrade markers beside the manager log file and the
// collector's answer decide whether the children may be stopped.
TEST(ManagerStop, TheUpgradeGuardTable) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        Value answer;  // isUpgAllowStop; null: never answers in time
        bool stopped;
        // How often isUpgAllowStop must have been asked; 0 shows that the markers alone settled
        // the matter.
        size_t queries;
    };
    // A marker is the upgrade folder or a task folder with a purely numeric name: 17 counts,
    // 17.tmp does not. Unusable answers are asked for again, five times in all, and then the stop
    // goes ahead. Silence is treated the other way: one query that runs out of time refuses the
    // stop.
    const std::vector<Case> cases = {
        {"no markers: no query", {}, Value::array({200, false}), true, 0},
        {"task folders that are not numbers: no query", {"log/tasks/abc", "log/tasks/17.tmp"}, Value::array({200, false}),
         true, 0},
        {"an upgrade folder, the agent may not stop", {"log/tmp/upgrade"}, Value::array({200, false}), false, 1},
        {"a running task, the agent may stop", {"log/tasks/17"}, Value::array({200, true}), true, 1},
        {"no usable answer five times", {"log/tasks/3"}, Value{{"status", 500}, {"message", "x"}}, true, 5},
        {"no answer in time", {"log/tmp/upgrade"}, nullptr, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerWorld world;
        for (const auto& folder : c.folders) std::filesystem::create_directories(world.root.file(folder));
        const Value answer = c.answer;
        world.setAnswer("isUpgAllowStop", [answer](const SocketModel&) {
            if (answer.is_null()) std::this_thread::sleep_for(1500ms);  // 75 s on the supervisor's clock
            // The late answer would allow the stop, yet the case expects a refusal, so an answer
            // that comes after the time limit must not be used.
            return answer.is_null() ? Value::array({200, true}) : answer;
        });
        ASSERT_TRUE(Manager::parseConfigFile());
        ManagerProbe::setKeepRunning(true);
        ASSERT_TRUE(Manager::startAllProcess());
        // Keeps the pids, because a successful stop sets those in the supervisor's state to 0.
        const ManagerProbe::Snapshot before = ManagerProbe::snapshot();
        EXPECT_EQ(Manager::stopChildProcess(true, true), c.stopped);
        EXPECT_EQ(world.count("isUpgAllowStop"), c.queries);
        const ManagerProbe::Snapshot after = ManagerProbe::snapshot();
        if (c.stopped) {
            EXPECT_EQ(after.monitorPid, 0);
            EXPECT_EQ(after.redfishPid, 0);
            EXPECT_FALSE(after.keepRunning);
            EXPECT_NE(::kill(before.monitorPid, 0), 0);
            // The stop request goes out twice, as in the failed first start.
            EXPECT_EQ(world.count("stopTimers"), 2u);
        } else {
            // A refused stop must leave everything as it was: same pids, both children alive,
            // still running and no stopTimers sent. Only the manager log changes, to tell the
            // caller why.
            EXPECT_EQ(after.monitorPid, before.monitorPid);
            EXPECT_EQ(::kill(before.monitorPid, 0), 0);
            EXPECT_EQ(::kill(before.redfishPid, 0), 0);
            EXPECT_TRUE(after.keepRunning);
            EXPECT_EQ(world.managerLog(), "Stop Kelo service failed, Kelo is upgrading, try again later.");
            EXPECT_EQ(world.count("stopTimers"), 0u);
        }
    }
}

// While the channel is blocked the collector can't be asked, so the upgrade marker alone counts as
// an upgrade, but only for ten minutes. After that the supervisor may stop although the folder is
// still there.
TEST(ManagerStop, ABlockedChannelHoldsTheStopOffForTenMinutesAtMost) {
    // Declared before the world, whose destructor still uses it.
    FakeClock clock;
    ManagerWorld world(&clock);
    std::filesystem::create_directories(world.root.file("log/tmp/upgrade"));
    ASSERT_TRUE(Manager::parseConfigFile());
    ManagerProbe::setKeepRunning(true);
    world.fakeChild("Kelo_RedfishMain", Value{{"line", "[0, 'OK']"}});
    // Runs on its own thread so that the test can watch the snapshot while the start is under way.
    std::thread start([] { Manager::startAllProcess(); });
    // The reader waits for the first lines on the fake clock.
    ASSERT_TRUE(test::eventually([&] { return ManagerProbe::snapshot().startResult.is_array() &&
                                              ManagerProbe::snapshot().startResult[0] == 0 &&
                                              ManagerProbe::snapshot().redfishPid != 0; }));
    start.join();
    ManagerProbe::setSocketBlocked(true);
    // The first call with the channel blocked comes before the clock moves, so the ten minutes are
    // measured from here.
    EXPECT_EQ(Manager::isUpgrading(), Manager::RET_TRUE);
    clock.advance(9min);
    EXPECT_EQ(Manager::isUpgrading(), Manager::RET_TRUE);
    // 9 min and 61 s make 10 min 1 s, just past the limit.
    clock.advance(61s);
    EXPECT_EQ(Manager::isUpgrading(), Manager::RET_FALSE);
    EXPECT_EQ(world.count("isUpgAllowStop"), 0u) << "a blocked channel is not asked";
}

// Follows one supervisor through three events: a killed collector takes the Redfish server down
// and both come back in a fixed order, a killed Redfish server comes back alone, and SIGTERM ends
// everything.
TEST(ManagerTrace, AKilledCollectorIsFollowedByTheRestartSequence) {
    ManagerWorld world;
    world.runManager();
    ASSERT_TRUE(logged(world.log, "Start all process successfully.")) << world.managerLog();
    EXPECT_EQ(world.managerLog(), "Start all process successfully.");
    ASSERT_TRUE(logged(world.log, "Monitor run AfterTimer success."));
    const auto monitorPid = world.starts("Monitor").at(0);
    const auto redfishPid = world.starts("Kelo_RedfishMain").at(0);
    // Cleared so that the lines of the first start, which read the same, can't satisfy the
    // searches below.
    world.log.clear();
    // Marks where the requests of the restart begin.
    const size_t requestsBefore = world.requests().size();

    ASSERT_EQ(::kill(monitorPid, SIGKILL), 0);
    // The Redfish server is started after the collector, so its second start shows that the
    // restart has come that far.
    ASSERT_TRUE(test::eventually([&] { return world.starts("Kelo_RedfishMain").size() == 2; }, 60s));
    ASSERT_TRUE(logged(world.log, "Monitor run AfterTimer success."));
    // The start result follows the after-timer line; read the log once it is there.
    ASSERT_TRUE(logged(world.log, "Start all process successfully."));
    const auto all = messages(world.log);
    // Each search begins at the index found before it, so a line that came too early isn't
    // accepted. The kill of the Redfish server is searched from the same point as the collector's
    // start, and the two are compared below.
    const int stopped = indexOf(all, "Monitor stopped(pid:" + std::to_string(monitorPid));
    const int starting = indexOf(all, "Starting Monitor...", stopped);
    const int redfishKilled = indexOf(all, "Killed process " + std::to_string(redfishPid), stopped);
    const int timers = indexOf(all, "Run startTimer successfully.", starting);
    const int redfish = indexOf(all, "Starting Redfish ...", timers);
    const int after = indexOf(all, "Monitor run AfterTimer success.", redfish);
    EXPECT_GE(stopped, 0);
    EXPECT_GT(redfishKilled, stopped) << "the Redfish server goes down before the collector starts";
    EXPECT_GT(starting, redfishKilled);
    EXPECT_GT(timers, starting);
    EXPECT_GT(redfish, timers);
    EXPECT_GT(after, redfish);
    EXPECT_GE(indexOf(all, "Start all process successfully.", after), 0);
    std::vector<std::string> requests = world.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(requestsBefore));
    // Heartbeats come at times of their own and would make the exact comparison fail at random.
    std::erase(requests, "socketHeartBeat");
    // No stopTimers appears, as the collector that would be asked is already dead.
    EXPECT_EQ(requests, (std::vector<std::string>{"startTimers", "startAfterTimer"}));
    EXPECT_EQ(world.starts("Monitor").size(), 2u);

    // A Redfish server killed from outside comes back alone.
    world.log.clear();
    // Index 1 is the pid from the restart; the first one is long gone.
    ASSERT_EQ(::kill(world.starts("Kelo_RedfishMain").at(1), SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return world.starts("Kelo_RedfishMain").size() == 3; }, 60s));
    EXPECT_TRUE(logged(world.log, "Redfish started(pid:"));
    EXPECT_EQ(world.starts("Monitor").size(), 2u);
    // The running collector keeps its timers, so they must not be started a second time.
    EXPECT_FALSE(world.log.containsAny("Begin run startTimer."));

    // SIGTERM: the collector is asked to stop its timers, both children go, the process ends.
    EXPECT_TRUE(Manager::stopHandler(SIGTERM));
    EXPECT_EQ(world.exits.load(), 1);
    EXPECT_GE(world.count("stopTimers"), 1u);
    ASSERT_TRUE(test::eventually([&] { return world.managerReturned(); }));
    EXPECT_TRUE(world.log.containsAny("Manager is ready to exit."));
    EXPECT_TRUE(world.log.containsAny("Trace process done."));
    for (const char* program : {"Monitor", "Kelo_RedfishMain"}) {
        // The last pid is the child that was running when the stop came.
        const auto pid = world.starts(program).back();
        EXPECT_NE(::kill(pid, 0), 0) << program;
    }
}

// The handler returns true for a refused stop as well, so the refusal shows only in the exit
// count, the manager log and the state.
TEST(ManagerTrace, SigtermIsRefusedWhileAnUpgradeRuns) {
    ManagerWorld world;
    world.setAnswer("isUpgAllowStop", [](const SocketModel&) { return Value::array({200, false}); });
    world.runManager();
    ASSERT_TRUE(logged(world.log, "Monitor run AfterTimer success."));
    // Created after the start has finished, so the upgrade begins under a running supervisor.
    std::filesystem::create_directories(world.root.file("log/tmp/upgrade"));
    EXPECT_TRUE(Manager::stopHandler(SIGTERM));
    EXPECT_EQ(world.exits.load(), 0);
    EXPECT_EQ(world.managerLog(), "Stop Kelo service failed, Kelo is upgrading, try again later.");
    EXPECT_TRUE(ManagerProbe::snapshot().keepRunning);
    EXPECT_EQ(world.count("stopTimers"), 0u);
    // The upgrade ends: the next SIGTERM stops everything.
    std::filesystem::remove_all(world.root.file("log/tmp"));
    // The scripted answer would still refuse, but without a marker folder the collector isn't
    // asked. SIGINT goes the same way as SIGTERM.
    EXPECT_TRUE(Manager::stopHandler(SIGINT));
    EXPECT_EQ(world.exits.load(), 1);
}

TEST(ManagerTrace, SighupOnALinuxHostStopsLikeSigterm) {
    ManagerWorld world;
    world.runManager();
    ASSERT_TRUE(logged(world.log, "Monitor run AfterTimer success."));
    EXPECT_TRUE(Manager::restartHandler(SIGHUP));
    EXPECT_EQ(world.exits.load(), 1);
    // The restart is not handed to the service tool: the stop is all that happens here.
    EXPECT_TRUE(world.tools.callsOf("service").empty());
}

// Sets the flag that asks the supervisor for a full restart while an upgrade forbids it. The
// request must survive each refusal and be carried out once the upgrade is over.
TEST(ManagerTrace, ARefusedRecoveryIsAskedForAgainLater) {
    ManagerWorld world;
    world.setAnswer("isUpgAllowStop", [](const SocketModel&) { return Value::array({200, false}); });
    world.runManager();
    ASSERT_TRUE(logged(world.log, "Start all process successfully."));
    std::filesystem::create_directories(world.root.file("log/tasks/12"));
    world.log.clear();
    ManagerProbe::setNeedStopProcess(true);
    // Two refusals, not one, show that the flag was kept and tried again.
    ASSERT_TRUE(test::eventually(
        [&] { return world.log.countContaining("Trying to stop process when upgrading, ignored.") >= 2; }));
    EXPECT_EQ(world.starts("Monitor").size(), 1u);
    // Once the upgrade is over the recovery goes through.
    std::filesystem::remove_all(world.root.file("log/tasks"));
    ASSERT_TRUE(test::eventually([&] { return world.starts("Monitor").size() == 2; }, 60s));
    EXPECT_TRUE(logged(world.log, "Start all process successfully."));
    // Both flags must be down at the end, or the supervisor would begin yet another recovery.
    EXPECT_FALSE(ManagerProbe::snapshot().isRecovering);
    EXPECT_FALSE(ManagerProbe::snapshot().needStopProcess);
}

// An install whose folders kept root's group (the agent user did not exist
// yet): after the supervisor's start the agent user reads what the Redfish
// server reads after its drop, and nothing else.
TEST(ManagerTrees, TheAgentUserReadsWhatTheRedfishServerNeedsAfterItsDrop) {
    // Both lchown and switching to another user need root, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a group needs root";
    ManagerWorld world;  // its Kelo.ini names the agent user "daemon"
    const std::string root = world.root.path();
    ::chmod(std::filesystem::path(root).parent_path().c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // chmod follows a link and would change its target, which may lie outside the temporary
        // tree.
        if (entry.is_symlink()) continue;
        ::lchown(entry.path().c_str(), 0, 0);
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0750 : 0640);
    }
    // Any regular file below the folder will do; which one comes first depends on the directory
    // order.
    std::string templateFile;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/bin/RedfishServer/MockupData")) {
        if (entry.is_regular_file()) {
            templateFile = entry.path().string();
            break;
        }
    }
    ASSERT_FALSE(templateFile.empty());
    // Reads the file in a child process that has the agent's user and group and no further groups.
    // The test itself stays root, which could read everything and would prove nothing.
    const auto readsAsAgent = [](const std::string& path) {
        return CommandManage::execCommand(
                   {"/usr/bin/setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups", "/bin/cat", path})
                   .code == 0;
    };
    const std::vector<std::string> needed = {root + "/config/tls.ini", root + "/config/socket_crt/socket.crt",
                                             templateFile};
    // All three must be unreadable beforehand, or the later success would not show that the grant
    // caused it.
    for (const auto& path : needed) EXPECT_FALSE(readsAsAgent(path)) << path;
    // A log file opened before the drop is looked up again by its path; its
    // content stays root's.
    const std::string logFile = root + "/log/http_server.log";
    // Written after the loop above, so it gets its mode of 0640 here.
    world.root.write("log/http_server.log", "", 0640);
    // stat needs search permission on the folders of the path but no read permission on the file,
    // so it tells finding a file from reading it.
    const auto findsAsAgent = [](const std::string& path) {
        return CommandManage::execCommand(
                   {"/usr/bin/setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups", "/usr/bin/stat", path})
                   .code == 0;
    };
    // Fails because of the log folder, which is still 0750 with root's group.
    EXPECT_FALSE(findsAsAgent(logFile));

    Manager::grantAgentGroupAccess();
    for (const auto& path : needed) EXPECT_TRUE(readsAsAgent(path)) << path;
    EXPECT_TRUE(findsAsAgent(logFile));
    // The log folder was opened to the agent's group, but the file in it was not.
    EXPECT_FALSE(readsAsAgent(logFile));
    // These lie in the same folder as tls.ini, which the agent can now enter, so only their own
    // group and mode keep them closed.
    for (const char* secret : {"/config/Kelo.ini", "/config/Manager.cfg", "/config/ClassMap.ini"})
        EXPECT_FALSE(readsAsAgent(root + secret)) << secret;
    struct stat st {};
    ASSERT_EQ(::stat((root + "/config").c_str(), &st), 0);
    // The grant changes the folder's group and leaves its mode alone: the group may list and enter
    // it but not write, and others still get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(st.st_gid, ::getpwnam("daemon")->pw_gid);
}

}  // namespace
}  // namespace kelo
