// The front end, the service verb and the version verb of the installed
// kelocli, run as a child process.
#include "tools/kelocli/tests/CliWorld.h"

#include "testsupport/TempDir.h"
#include "tools/kelocli/CommonFunc.h"

#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <thread>

namespace kelo::test {
namespace {

const std::string TOP_USAGE = "usage: kelocli [-h] {version,service,conf,debug,collectlog} ...\n";

// Filled by position in the table below, so a change in the order of the fields changes the
// meaning of each row. The arguments leave out the program name.
struct ParseCase {
    std::vector<std::string> arguments;
    int status;
    std::string out;        // exact, or the start of the output with outStart
    bool outStart;
    std::string err;        // exact
};

TEST(KeloCliParse, CommandLinesEndAsTheParserSays) {
    CliRoot cli;
    const std::vector<ParseCase> cases{
        {{}, 0, "", false, ""},
        // The leftover is not repeated: it may be a secret typed in the wrong place.
        {{"version", "--secret-token"}, 2, "", false, TOP_USAGE + "kelocli: error: unrecognized arguments\n"},
        {{"--secret-token", "version"}, 2, "", false, TOP_USAGE + "kelocli: error: unrecognized arguments\n"},
        {{"service", "reload"}, 2, "", false,
         "usage: kelocli service [-h] {status,start,stop,restart}\nkelocli service: error: argument operate: "
         "invalid choice: 'reload' (choose from 'status', 'start', 'stop', 'restart')\n"},
        {{"conf", "show"}, 2, "", false,
         "usage: kelocli conf [-h] -n NAME [-a ARG] [-v VALUE]\n                    {add,modify,del,show,encode}\n"
         "kelocli conf: error: the following arguments are required: -n/--name\n"},
        {{"debug", "-d", "ten"}, 2, "", false,
         "usage: kelocli debug [-h] [-e ENABLE] [-m MODULE] [-l LEVEL] [-d DURATION]\n"
         "kelocli debug: error: argument -d/--duration: invalid int value: 'ten'\n"},
        {{"reboot"}, 2, "", false,
         TOP_USAGE + "kelocli: error: argument {version,service,conf,debug,collectlog}: invalid choice: 'reboot' (choose from "
                     "'version', 'service', 'conf', 'debug', 'collectlog')\n"},
        {{"-h"}, 0,
         TOP_USAGE + "\npositional arguments:\n  {version,service,conf,debug,collectlog}\n                        sub-command "
                     "help\n    version             show Kelo version information\n    service             service "
                     "sub-command help\n    conf                conf sub-command help\n    debug               log "
                     "sub-command help\n    collectlog          Help of log collection subcommands\n\noptions:\n  -h, --help            show this help message and exit\n",
         false, ""},
        {{"conf", "--help"}, 0, "usage: kelocli conf [-h] -n NAME", true, ""},
        {{"collectlog", "--help"}, 0,
         "usage: kelocli collectlog [-h] [--type {Kelo,OS,All,oblo,Tarn}] --path PATH\n"
         "                          [--max_size MAX_SIZE]\n\noptions:\n"
         "  -h, --help            show this help message and exit\n"
         "  --type {Kelo,OS,All,oblo,Tarn}, -t {Kelo,OS,All,oblo,Tarn}\n"
         "                        The type of logs to be collected Kelo indicates Kelo\n"
         "                        configuration files and logs. OS indicates some OS\n"
         "                        configuration files and message logs. oblo indicates\n"
         "                        Kelo black box logs. Tarn indicates Tarn logs. All\n"
         "                        indicates that all the preceding types of logs are\n"
         "                        collected.\n"
         "  --path PATH, -p PATH  Path to store log zip file\n"
         "  --max_size MAX_SIZE, -s MAX_SIZE\n"
         "                        Maximum size of log zip file The value must be an\n"
         "                        integer greater than 0. If no value is specified, the\n"
         "                        default value \"300\" is used.\n",
         false, ""},
    };
    ::setenv("COLUMNS", "80", 1);
    // The expected help is wrapped for 80 columns, which is why COLUMNS is set before the loop and
    // taken away after it: another width would break the lines elsewhere and fail the exact
    // comparisons.
    for (const auto& c : cases) {
        const ProgramResult result = cli.run(c.arguments);
        // front() on an empty vector is undefined, hence the separate text for the case without
        // arguments. The label is the first argument alone, so both conf cases show up as "conf
        // …".
        const std::string context = c.arguments.empty() ? "(none)" : c.arguments.front() + " …";
        EXPECT_EQ(result.status, c.status) << context;
        if (c.outStart) {
            // rfind with start position 0 can match nowhere but at the beginning, so a result of 0
            // means the output starts with the expected text.
            EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << context << ": " << result.out;
        } else {
            EXPECT_EQ(result.out, c.out) << context;
        }
        EXPECT_EQ(result.err, c.err) << context;
    }
    ::unsetenv("COLUMNS");
    // Checked once after the loop, over the log of all the runs: a token refused on the command
    // line must not reach the log either. The search leaves out the dashes, so it also finds the
    // bare word.
    EXPECT_EQ(cli.root().read("log/cli.log").find("secret-token"), std::string::npos);
}

// The tool's own reaction to a reader that went away is the default one:
// no message of its own, nothing on standard error.
TEST(KeloCliParse, ClosedReaderEndsTheToolSilently) {
    CliRoot cli;
    int out[2];
    // The read end is closed before the child starts, so the tool's first write already meets a
    // pipe without a reader and the result does not depend on timing.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    ProgramChild child({cli.root().file("bin/kelocli"), "conf", "show", "-n", "Kelo.ini"}, out[1]);
    ::close(out[1]);
    const ProgramResult result = child.wait();
    // 128 plus the signal number is how a shell reports death by a signal: 128 + 13 = 141 for
    // SIGPIPE on Linux.
    EXPECT_EQ(result.status, 128 + SIGPIPE);
    EXPECT_EQ(result.err, "");
}

// The table pins the edges of the rule. A capital K in /opt/Kelo already falls out of the Linux
// types, /tmp/opt/kelo shows that /opt must stand at the start of the path, and a root that fits
// no other row gives "Windows".
TEST(KeloCliHostType, RootAndInitScriptGiveTheType) {
    struct Case {
        std::string root;
        bool initScript;
        std::string type;
    };
    const std::vector<Case> cases{
        {"/opt/kelo", true, "Linux"},
        {"/opt/tovane/kelo", false, "LinuxSystemctl"},
        {"/opt/a/b/kelo", false, "LinuxSystemctl"},
        {"/opt/Kelo", true, "Windows"},
        {"/opt/tovane/Kelo2.0", true, "VMware"},
        {"/usr/local/kelo", true, "Windows"},
        {"/tmp/opt/kelo", true, "Windows"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::CommonFunc::osTypeFor(c.root, c.initScript), c.type) << c.root;
}

// In a test world: the root at /opt/tovane/kelo (or where the case puts it)
// and the service tools recorded.
class KeloCliService : public ::testing::Test {
protected:
    // Runs body inside a test namespace once enterWorld has put the root and the tools in place;
    // the order matters because the bodies start kelocli by its path in that world. The install
    // root and the tools belong to the fixture, so files written in one world are still there in
    // the next one of the same test.
    void inWorld(const WorldOptions& options, const std::function<void()>& body) {
        expectPassed(TestNamespace().run([&] {
            enterWorld(cli, tools, options);
            body();
        }));
    }
    // Reads through the temporary root and not through the path inside the world, so it also works
    // after inWorld has returned.
    std::string cliLog() const { return cli.root().read("log/cli.log"); }

    CliRoot cli;
    RecordingTools tools;
};

TEST_F(KeloCliService, HostTypePicksTheServiceTool) {
    tools.add("sc", 0, "STATE : 4 RUNNING");
    struct Case {
        WorldOptions world;
        std::string call;
    };
    // The first two rows share one root and differ in the flag alone, which moves the call from
    // service to systemctl. The last row has the flag set and still goes to sc, as its root is
    // outside /opt.
    const std::vector<Case> cases{
        {{"/opt/tovane/kelo", true, ""}, "service Kelo status"},
        {{"/opt/tovane/kelo", false, ""}, "systemctl status Kelo"},
        {{"/opt/kelo", false, ""}, "systemctl status Kelo"},
        {{"/usr/local/kelo", true, ""}, "sc query Kelo"},
    };
    for (const auto& c : cases) {
        // Recorded calls outlive a world. Without this the second case would still find "service
        // Kelo status" from the first.
        tools.clear();
        inWorld(c.world, [&] {
            const ProgramResult result = CliRoot::runAt(c.world.rootPath, {"service", "status"});
            EXPECT_EQ(result.status, 0) << c.world.rootPath << result.err;
        });
        std::vector<std::string> calls;
        // Gathers the calls of the three tools into one list, so the comparison with a single
        // entry also fails when a second tool was asked or the right one was asked twice.
        for (const auto& name : {"service", "systemctl", "sc"})
            for (const auto& call : tools.callsOf(name)) calls.push_back(call);
        EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.world.rootPath;
    }
}

TEST_F(KeloCliService, StatusPassesTheReportAndStatusThroughWithoutAuditLine) {
    RecordingTool systemctl(tools.dir() + "/systemctl");
    // systemctl answers 3 for a unit that is not running. kelocli has to hand on that number and
    // the report unchanged, not turn them into an error of its own.
    systemctl.answer("status", "Kelo.service - Kelo agent\n   Active: inactive (dead)\n", 3);
    inWorld({}, [&] {
        const ProgramResult result = CliRoot::runAt("/opt/tovane/kelo", {"service", "status"});
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.out, "Kelo.service - Kelo agent\n   Active: inactive (dead)\n");
    });
    // Audit lines for success and for failure both begin with "Operation", so this one search
    // rules out either.
    EXPECT_EQ(cliLog().find("Operation"), std::string::npos) << cliLog();
}

TEST_F(KeloCliService, OperationsGiveTheirMessageOrTheToolsOutputAndTheAuditLine) {
    RecordingTool systemctl(tools.dir() + "/systemctl");
    // A silent success makes kelocli print its own message, while the failing start has its text
    // and its status 5 passed on.
    systemctl.answer("stop", "");
    systemctl.fail("start", "Job for Kelo.service failed.", 5);
    inWorld({}, [&] {
        ProgramResult result = CliRoot::runAt("/opt/tovane/kelo", {"service", "stop"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Kelo service stop successfully.\n");
        result = CliRoot::runAt("/opt/tovane/kelo", {"service", "start"});
        EXPECT_EQ(result.status, 5);
        EXPECT_EQ(result.out, "Job for Kelo.service failed.\n");
    });
    const std::string log = cliLog();
    EXPECT_NE(log.find("INFO"), std::string::npos);
    EXPECT_NE(log.find("Operation succeeded: Kelo service stop successfully. Commands: "
                       "['/opt/tovane/kelo/bin/kelocli', 'service', 'stop']"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Operation failed: Job for Kelo.service failed. Commands: "
                       "['/opt/tovane/kelo/bin/kelocli', 'service', 'start']"),
              std::string::npos)
        << log;
    // Pins the order and the number of calls: with systemctl no state query follows a stop or a
    // start, unlike the sc sequence in the restart test below.
    EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"stop Kelo", "start Kelo"}));
}

TEST_F(KeloCliService, WindowsRestartStopsThenStartsUntilTheStateShows) {
    // The service tool keeps a state that its start and stop change.
    const std::string sc = tools.dir() + "/sc";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete before it is run; Linux refuses to execute a file still open for writing. In the
    // query answer the 4 is fixed and just the word after it follows the state file.
    std::ofstream(sc) << "#!/bin/sh\n"
                      << "state='" << tools.dir() << "/sc.state'\n"
                      << "echo \"$*\" >> '" << tools.dir() << "/sc.calls'\n"
                      << "case \"$1\" in\n"
                      << "  start) echo RUNNING > \"$state\" ;;\n"
                      << "  stop) echo STOPPED > \"$state\" ;;\n"
                      << "  query) echo \"        STATE              : 4  $(cat \"$state\" 2>/dev/null || echo RUNNING)\" ;;\n"
                      << "esac\n";
    std::filesystem::permissions(sc, std::filesystem::perms(0755));
    inWorld({"/usr/local/kelo", false, ""}, [&] {
        const ProgramResult result = CliRoot::runAt("/usr/local/kelo", {"service", "restart"});
        EXPECT_EQ(result.status, 0);
        // A restart reports the message of its last step, the start.
        EXPECT_EQ(result.out, "Kelo service start successfully.\n");
    });
    // Traced: stop writes STOPPED, the first query shows it, start writes RUNNING, the second
    // query shows that. One query per step is enough because the script changes state at once.
    EXPECT_EQ(readText(tools.dir() + "/sc.calls"), "stop Kelo\nquery Kelo\nstart Kelo\nquery Kelo\n");
}

// A SIGINT in a verb that does not take it itself ends the tool with 1.
TEST_F(KeloCliService, InterruptEndsTheToolWithStatusOne) {
    const std::string systemctl = tools.dir() + "/systemctl";
    const std::string started = tools.dir() + "/restart.started";
    // The marker file tells the test that the tool is now waiting for systemctl. exec puts sleep
    // in the place of the shell, so there is one process and not a shell with a child.
    std::ofstream(systemctl) << "#!/bin/sh\ntouch '" << started << "'\nexec sleep 300\n";
    std::filesystem::permissions(systemctl, std::filesystem::perms(0755));
    inWorld({}, [&] {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ProgramChild child({"/opt/tovane/kelo/bin/kelocli", "service", "restart"}, out[1]);
        ::close(out[1]);
        // Waits at most about 30 s (3000 times 10 ms) for the marker. A signal sent earlier could
        // hit kelocli before it has reached the verb.
        for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(started));
        // Sent to kelocli's process alone, not to a group as a terminal would do, so the tool has
        // to react by itself.
        ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
        const ProgramResult result = child.wait();
        EXPECT_EQ(result.status, 1);
        char byte;
        // A result of 0 is end of file: nothing was printed, and no process holds the write end
        // any more. A leftover holder would make this read block.
        EXPECT_EQ(::read(out[0], &byte, 1), 0);
        ::close(out[0]);
    });
    EXPECT_NE(cliLog().find("kelocli terminates abnormally when a keyboard input exception occurs."),
              std::string::npos)
        << cliLog();
    EXPECT_EQ(cliLog().find("Operation"), std::string::npos);
}

TEST_F(KeloCliService, VersionReadsTheAgentAndDriverVersionsInProcess) {
    cli.root().write("config/Kelo.ini", "[Kelo_System]\nKelo_version=9.8.7\n");
    // lib.ini names lnk_edma last: its version is the driver's.
    TempDir sysModule;
    // This directory takes the place of the kernel's module directory, handed to the world as its
    // third option, with one version file per driver.
    std::filesystem::create_directories(sysModule.path() + "/lnk_edma");
    std::ofstream(sysModule.path() + "/lnk_edma/version") << "2.1.0\n";
    inWorld({"/opt/tovane/kelo", false, sysModule.path()}, [&] {
        const ProgramResult result = CliRoot::runAt("/opt/tovane/kelo", {"version"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "Kelo application version      : 9.8.7\nKelo driver version           : 2.1.0\n");
    });
    // The module directory stays and just its version file goes. That leaves the driver line empty
    // but is no failure, unlike the empty driver list in the next test.
    std::filesystem::remove(sysModule.path() + "/lnk_edma/version");
    inWorld({"/opt/tovane/kelo", false, sysModule.path()}, [&] {
        const ProgramResult result = CliRoot::runAt("/opt/tovane/kelo", {"version"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "Kelo application version      : 9.8.7\nKelo driver version           : \n");
    });
    EXPECT_EQ(cliLog().find("Operation"), std::string::npos);
}

// Both failures share status 127 and are told apart by the text, which goes to standard output.
TEST(KeloCliVersion, FailuresGive127) {
    CliRoot cli;
    cli.root().write("config/Kelo.ini", "[Kelo_System]\nKelo_user=kelo\n");
    ProgramResult result = cli.run({"version"});
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.out, "Kelo application version is invalid.\n");
    // A valid application version gets the run past the first check, so the second failure can
    // come from the driver list alone.
    cli.root().write("config/Kelo.ini", "[Kelo_System]\nKelo_version=1.0\n");
    // The content is JSON despite the file's ending. With an empty list there is no last driver
    // whose version could be looked up.
    cli.root().write("lib/Linux/config/lib.ini", "{\"DriverName\": []}");
    result = cli.run({"version"});
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.out, "Failed to get Kelo driver information.\n");
}

}  // namespace
}  // namespace kelo::test
