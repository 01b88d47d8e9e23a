// zilctl as the installed program, a real child process in a temporary
// install root: the editing verbs on fixture files of zil.ini with their
// exact output and the file they leave, runs beside the service's own
// writer, and the service verb with recording service tools first on the
// tool path inside a world of its own (its own processes, /etc/init.d).
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/ProgramRun.h"
#include "testsupport/RecordingTools.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"
#include "tools/zil/BmcCfgSubscribe.h"
#include "tools/zil/ZilComm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelo::zil {
namespace {

using test::ProgramResult;

// The starting rules for most cases. The number in a server rule's name is its DestPort, which is
// how -b 443 finds server.443. BmcEnable is null in client.2 so that show has an unset value to
// print.
const Value FIXTURE{
    {"ClientEnableFlag", true},
    {"client.1",
     {{"BmcEnable", true}, {"DestIP", "10.0.0.9"}, {"DestPort", 514}, {"ListenPort", 5140}, {"TransProtocol", "UDP"},
      {"Type", "bmcAsClient"}}},
    {"client.2",
     {{"BmcEnable", nullptr}, {"DestIP", "10.0.0.8"}, {"DestPort", 162}, {"ListenPort", 1620}, {"TransProtocol", "UDP"},
      {"Type", "bmcAsClient"}}},
    {"server.443",
     {{"DestPort", 443}, {"Enable", true}, {"ListenIP", Value::array({"10.0.0.1"})}, {"ListenPort", 8443},
      {"TransProtocol", "TCP"}, {"Type", "bmcAsServer"}, {"WhiteList", Value::array()}}}};

class ZilCtlRun : public ::testing::Test {
protected:
    void SetUp() override { program = root.installProgram("zilctl"); }

    // The program path goes in front as argv[0], and the arguments are passed as separate strings.
    ProgramResult run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::runProgram(argv);
    }
    // The fixture is written in the tool's own text form, so an edit that ends in equal values
    // also gives an equal file, byte for byte.
    void writeRules(const Value& config) const { root.write("tools/zil/zil.ini", ZilComm::configText(config), 0640); }
    std::string rulesText() const { return root.read("tools/zil/zil.ini"); }
    // Text that does not parse becomes a null Value, so a damaged file shows up as a failed
    // comparison in the test.
    Value rules() const { return parseJsonText(rulesText()).value_or(Value()); }
    // Before anything has been logged there may be no file; that reads as empty text.
    std::string log() const { return root.exists("log/zil.log") ? root.read("log/zil.log") : std::string(); }
    // Builds the command list as the log prints it, for example ['<program>', 'bmc-server',
    // 'set']. Arguments are not escaped, so one containing a quote has no defined match here.
    std::string commands(const std::vector<std::string>& arguments) const {
        std::string text = "['" + program + "'";
        for (const auto& argument : arguments) text += ", '" + argument + "'";
        return text + "]";
    }

    test::TempInstallRoot root;
    std::string program;
};

TEST_F(ZilCtlRun, SetChecksItsValuesAndEditsOnlyWhatItGives) {
    // Works on a copy of FIXTURE, so cases do not affect one another. A name already present has
    // its whole rule replaced; a new name is added beside the others.
    auto withServer = [](const std::string& name, Value rule) {
        Value config = FIXTURE;
        config[name] = std::move(rule);
        return config;
    };
    Value rule443 = FIXTURE["server.443"];
    Value disabled = rule443;
    disabled["Enable"] = false;
    Value highest = rule443;
    highest["ListenPort"] = 65535;
    Value twice = rule443;
    twice["WhiteList"] = Value::array({"10.0.0.5", "10.0.0.5"});
    // What -b 65535 -e 1 makes of a port that has no rule yet: options not given become null for
    // the listen port and protocol, and empty arrays for the two address lists.
    const Value fresh{{"DestPort", 65535},         {"Enable", true},    {"ListenIP", Value::array()}, {"ListenPort", nullptr},
                      {"TransProtocol", nullptr}, {"Type", "bmcAsServer"}, {"WhiteList", Value::array()}};
    // Without -e a new rule starts disabled. The white list keeps its entries as typed, so the
    // scope suffix and the leading zero in /032 must survive unchanged.
    const Value listed{{"DestPort", 80},
                       {"Enable", false},
                       {"ListenIP", Value::array()},
                       {"ListenPort", nullptr},
                       {"TransProtocol", nullptr},
                       {"Type", "bmcAsServer"},
                       {"WhiteList", Value::array({"10.0.0.0/24", "fe80::1%veth", "10.0.0.0/032"})}};
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        Value after;  // null: the file is left as it was
    };
    const std::vector<Case> cases{
        // Ports zil runs: 1..65535, for the BMC's port and the listen port.
        {{"-b", "0", "-e", "1"}, "invalid bmc port: 0\n", nullptr},
        {{"-b", "65536"}, "invalid bmc port: 65536\n", nullptr},
        {{"-b", "-1"}, "invalid bmc port: -1\n", nullptr},
        {{"-b", "65535", "-e", "1"}, "", withServer("server.65535", fresh)},
        {{"-b", "80", "-p", "0"}, "invalid port: 0\n", nullptr},
        {{"-b", "80", "-p", "65536"}, "invalid port: 65536\n", nullptr},
        {{"-b", "443", "-p", "65535"}, "", withServer("server.443", highest)},
        {{"-b", "443", "-e", "0"}, "", withServer("server.443", disabled)},
        {{"-p", "1"}, "bmc port is necessary.\n", nullptr},
        {{"-b", "80", "-p", "8443", "-a", "10.0.0.7", "10.0.0.1"}, "config conflict with server.443\n", nullptr},
        // The rule being changed takes no part in the check.
        {{"-b", "443", "-p", "8443", "-a", "10.0.0.1"}, "", FIXTURE},
        {{"-b", "80", "-a", "10.0.0.1", "999.1.1.1"}, "-a: invalid IP format\n", nullptr},
        {{"-b", "80", "-a", "10.0.0.0/24"}, "-a: invalid IP format\n", nullptr},
        {{"-b", "80", "-w", "10.0.0.0/33"}, "-w: invalid IP format\n", nullptr},
        {{"-b", "80", "-w", "10.0.0.0/x"}, "-w: invalid IP format\n", nullptr},
        {{"-b", "80", "-aw", "10.0.0.0/8/1"}, "-aw: invalid IP format\n", nullptr},
        {{"-b", "80", "-aw", "10.0.0.0/0033"}, "-aw: invalid IP format\n", nullptr},
        {{"-b", "80", "-dw", "host"}, "-dw: invalid IP format\n", nullptr},
        {{"-b", "80", "-w", "10.0.0.0/24", "fe80::1%veth", "10.0.0.0/032"}, "", withServer("server.80", listed)},
        {{"-b", "443", "-aw", "10.0.0.5", "10.0.0.5"}, "", withServer("server.443", twice)},
    };
    // The file is reset before each case, so no case depends on the one before it.
    for (const auto& c : cases) {
        writeRules(FIXTURE);
        const std::string before = rulesText();
        std::vector<std::string> arguments{"bmc-server", "set"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramResult result = run(arguments);
        // A refused value still ends with status 0. Only the printed message and the untouched
        // file tell a refusal from a success.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out) << commands(arguments);
        if (c.after.is_null()) {
            // The comparison is on the text, not on parsed values, so even a rewrite that changed
            // only the layout would fail.
            EXPECT_EQ(rulesText(), before) << commands(arguments);
        } else {
            EXPECT_EQ(rulesText(), ZilComm::configText(c.after)) << commands(arguments);
        }
    }
    // One -dw removes one of the two entries.
    writeRules(withServer("server.443", twice));
    EXPECT_EQ(run({"bmc-server", "set", "-b", "443", "-dw", "10.0.0.5", "10.0.0.6"}).out, "");
    Value once = rule443;
    once["WhiteList"] = Value::array({"10.0.0.5"});
    EXPECT_EQ(rules()["server.443"], once);

    // The text form of a new rule on an empty file.
    root.write("tools/zil/zil.ini", "", 0640);
    // A file of 0 bytes counts as having no rules, and set fills it instead of failing as it does
    // on text that does not parse.
    EXPECT_EQ(run({"bmc-server", "set", "-b", "22", "-t", "UDP", "-p", "2222"}).out, "");
    EXPECT_EQ(rulesText(),
              "{\n"
              "    \"server.22\": {\n"
              "        \"DestPort\": 22,\n"
              "        \"Enable\": false,\n"
              "        \"ListenIP\": [],\n"
              "        \"ListenPort\": 2222,\n"
              "        \"TransProtocol\": \"UDP\",\n"
              "        \"Type\": \"bmcAsServer\",\n"
              "        \"WhiteList\": []\n"
              "    }\n"
              "}");
    // A missing file is made with mode 0640.
    std::filesystem::remove(root.file("tools/zil/zil.ini"));
    EXPECT_EQ(run({"bmc-server", "set", "-b", "22"}).out, "");
    struct stat st {};
    ASSERT_EQ(::stat(root.file("tools/zil/zil.ini").c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type. Elsewhere the
    // fixture sets the mode itself, so only this run shows the mode the tool chooses.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The log holds the lines of all runs above, so each search names the outcome, and where it
    // matters the exact command, to find its own line.
    const std::string log = this->log();
    EXPECT_NE(log.find("Operation succeeded, Commands: " + commands({"bmc-server", "set", "-b", "65535", "-e", "1"})),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Operation failed: invalid parameter, Commands: " +
                       commands({"bmc-server", "set", "-b", "0", "-e", "1"})),
              std::string::npos);
    EXPECT_NE(log.find("Operation failed: conflict of config values, Commands: "), std::string::npos);
}

TEST_F(ZilCtlRun, ShowDeleteClientSwitchAndFailures) {
    // Values are printed in Python's style: True rather than true, and list entries in single
    // quotes.
    const std::string serverBlock =
        "\nBMC-SERVER-PORT:    443\n"
        "ENABLE:             True\n"
        "OS-LISTEN-PORT:     8443\n"
        "OS-LISTEN-IP:       ['10.0.0.1']\n"
        "TRANS-PROTOCOL:     TCP\n"
        "WHITE-LIST:         []\n\n";
    // The first ENABLE line is ClientEnableFlag; the blocks after it are the client rules.
    // ListenPort is shown as BMC-CLIENT-PORT and DestPort as SERVER-PORT, so client.1 gives 5140
    // and 514. The null BmcEnable of client.2 is printed as None, not as False.
    const std::string clientBlocks =
        "\nENABLE:             True\n\n"
        "\nBMC-CLIENT-PORT:    5140\n"
        "SERVER-PORT:        514\n"
        "SERVER-IP:          10.0.0.9\n"
        "ACTIVE:             True\n"
        "TRANS-PROTOCOL:     UDP\n\n"
        "\nBMC-CLIENT-PORT:    1620\n"
        "SERVER-PORT:        162\n"
        "SERVER-IP:          10.0.0.8\n"
        "ACTIVE:             None\n"
        "TRANS-PROTOCOL:     UDP\n\n";
    const std::string disabledBlock = "\nENABLE:             False\n\n";
    // The client rules stay in this file, yet show must print only the disabled line: a missing
    // flag counts as off and hides them.
    Value noFlag = FIXTURE;
    noFlag.erase("ClientEnableFlag");
    Value without443 = FIXTURE;
    without443.erase("server.443");
    struct Case {
        std::optional<Value> file;  // none: no file; an empty object: a file of 0 bytes
        std::vector<std::string> arguments;
        std::string out;
        std::optional<Value> after;  // none: the file is left as it was
    };
    // An empty file and a missing one differ for del: the first succeeds silently and stays empty,
    // the second prints a failure. For show both mean no rules, and enable creates the flag in
    // either. The last case runs the tool without arguments, which prints nothing and ends with 0.
    const std::vector<Case> cases{
        {FIXTURE, {"bmc-server", "show"}, serverBlock, std::nullopt},
        {Value::object(), {"bmc-server", "show"}, "there is no bmcServer cfg.\n", std::nullopt},
        {std::nullopt, {"bmc-server", "show"}, "there is no bmcServer cfg.\n", std::nullopt},
        {without443, {"bmc-server", "show"}, "there is no bmcServer cfg.\n", std::nullopt},
        {FIXTURE, {"bmc-client", "show"}, clientBlocks, std::nullopt},
        {noFlag, {"bmc-client", "show"}, disabledBlock, std::nullopt},
        {Value::object(), {"bmc-client", "show"}, disabledBlock, std::nullopt},
        {FIXTURE, {"bmc-client", "disable"}, "", [&] { Value v = FIXTURE; v["ClientEnableFlag"] = false; return v; }()},
        {Value::object(), {"bmc-client", "enable"}, "", Value{{"ClientEnableFlag", true}}},
        {std::nullopt, {"bmc-client", "enable"}, "", Value{{"ClientEnableFlag", true}}},
        {FIXTURE, {"bmc-server", "del", "-b", "9"}, "port 9 not found.\n", std::nullopt},
        {FIXTURE, {"bmc-server", "del"}, "bmc port is necessary.\n", std::nullopt},
        {FIXTURE, {"bmc-server", "del", "-b", "443"}, "", without443},
        {Value::object(), {"bmc-server", "del", "-b", "443"}, "", std::nullopt},
        {std::nullopt, {"bmc-server", "del", "-b", "443"}, "Failed to execute command.\n", std::nullopt},
        {std::nullopt, {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string path = root.file("tools/zil/zil.ini");
        // The file left by the previous case is removed first, so a case without a file really
        // runs without one.
        std::filesystem::remove(path);
        // An empty object is the table's mark for a file of 0 bytes, so it must not go through
        // configText, which would write it as JSON text.
        if (c.file) root.write("tools/zil/zil.ini", c.file->empty() ? "" : ZilComm::configText(*c.file), 0640);
        const std::string before = c.file ? rulesText() : std::string();
        const ProgramResult result = run(c.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out) << commands(c.arguments);
        // With neither a file before nor an expected one after, only the status and the output are
        // checked.
        if (c.after) {
            EXPECT_EQ(rulesText(), ZilComm::configText(*c.after)) << commands(c.arguments);
        } else if (c.file) {
            EXPECT_EQ(rulesText(), before) << commands(c.arguments);
        }
    }
    // A file that does not parse is left alone.
    root.write("tools/zil/zil.ini", "{not json", 0640);
    // Covers two editing verbs and one that only reads: none may treat broken text as an empty
    // configuration, since an edit would then overwrite rules that could still be repaired by
    // hand.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"bmc-server", "set", "-b", "1"}, {"bmc-client", "enable"}, {"bmc-server", "show"}}) {
        EXPECT_EQ(run(arguments).out, "Failed to execute command.\n");
        EXPECT_EQ(rulesText(), "{not json");
    }
    const std::string log = this->log();
    EXPECT_NE(log.find("Operation failed, Commands: " + commands({"bmc-client", "enable"})), std::string::npos) << log;
    EXPECT_NE(log.find("Operation succeeded: empty file, Commands: "), std::string::npos);
    EXPECT_NE(log.find("Operation failed: port not found, Commands: "), std::string::npos);
    EXPECT_NE(log.find("Operation failed: missing required parameter, Commands: "), std::string::npos);

    // The parser's own refusals end with status 2.
    const ProgramResult both = run({"bmc-server", "set", "-b", "1", "-w", "10.0.0.1", "-aw", "10.0.0.2"});
    // Unlike the refusals above, which print to standard output and end with 0, a command line the
    // parser rejects reports on standard error and ends with 2.
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("argument -aw/--add-white-list: not allowed with argument -w/--white-list"),
              std::string::npos)
        << both.err;
    const ProgramResult extra = run({"bmc-client", "show", "more"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_NE(extra.err.find("zilctl: error: unrecognized arguments"), std::string::npos) << extra.err;
}

// The tool's rewrites and the service's refresh of client rules share the
// file under its lock: nothing either writes is lost.
TEST_F(ZilCtlRun, RunsBesideTheServicesRefreshLoseNothing) {
    // Starts with valid rules, so both writers have something to parse from their first pass.
    writeRules(Value{{"ClientEnableFlag", false}});
    std::atomic<bool> done{false};
    std::atomic<int> refreshes{0};
    std::thread writer([&] {
        int round = 0;
        while (!done.load()) {
            // The Id cycles through 0 to 6 while the port rises each round, so every refresh
            // brings new content: round 8 sends Id 1 with port 5008. The calls are made in the
            // test process and compete with the child processes for the file.
            BmcCfgSubscribe::refreshCfgFile(Value::array(
                {Value{{"Id", round % 7}, {"VethPort", 5000 + round}, {"ServerAddress", "10.1.1.1"}, {"ServerPort", 514},
                       {"ZilEnabled", true}, {"Enabled", true}}}));
            ++round;
            ++refreshes;
        }
    });
    // Each run reads the rules, adds one and writes them back, so a refresh slipping in between
    // without the lock would drop a rule. Listen ports 9001 to 9012 are distinct, so no run is
    // refused as a conflict.
    for (int port = 1; port <= 12; ++port) {
        const ProgramResult result = run({"bmc-server", "set", "-b", std::to_string(port), "-p", std::to_string(9000 + port)});
        EXPECT_EQ(result.out, "");
    }
    done = true;
    // The join comes before the first ASSERT, because an early return with the thread still
    // joinable would end the whole test program. It also means the file is read after the last
    // write.
    writer.join();
    // Without at least one refresh there was no competing writer and the checks below would prove
    // nothing.
    ASSERT_GT(refreshes.load(), 0);
    const Value config = rules();
    ASSERT_TRUE(config.is_object()) << rulesText();
    for (int port = 1; port <= 12; ++port)
        EXPECT_EQ(config["server." + std::to_string(port)].value("ListenPort", Value()), 9000 + port) << rulesText();
    // Id 0 came in the first round, so its rule must also outlast the tool's rewrites.
    EXPECT_EQ(config["client.0"].value("Type", Value()), "bmcAsClient");
    // Formatting the parsed rules again must give the same text, which rules out leftovers of a
    // longer earlier version at the end of the file.
    EXPECT_EQ(rulesText(), ZilComm::configText(config));
}

// The service verb inside a world of its own: its own process table, the
// recording tools over /usr/local/sbin, its own /etc/init.d.
class ZilCtlService : public ZilCtlRun {
protected:
    // Runs the body in a separate test namespace, so the mounts and the process table seen there
    // are not the host's. initScript decides whether /etc/init.d/zil exists, which is what the
    // tool's choice between service and systemctl is tested against.
    void inWorld(bool initScript, const std::function<void()>& body) {
        test::expectPassed(test::TestNamespace().run([&] {
            // Stops the set-up at the first failed mount and adds the errno text; going on would
            // run the body against the host's own service tools.
            const auto must = [](bool ok, const std::string& step) {
                if (!ok) throw std::runtime_error("test world: " + step + ": " + std::strerror(errno));
            };
            must(::mount(tools.dir().c_str(), "/usr/local/sbin", nullptr, MS_BIND, nullptr) == 0, "bind tools");
            // The empty file system hides any init scripts of the host. It has to be mounted
            // before the zil script is made, or it would cover that one too.
            must(::mount("tmpfs", "/etc/init.d", "tmpfs", 0, "mode=0755") == 0, "tmpfs /etc/init.d");
            if (initScript) test::RecordingTool("/etc/init.d/zil");
            body();
        }));
    }
    // Calls are grouped by tool, service before systemctl, so the list does not show the order
    // between the two tools.
    std::vector<std::string> calls() const {
        std::vector<std::string> all;
        for (const char* name : {"service", "systemctl"})
            for (const auto& call : tools.callsOf(name)) all.push_back(call);
        return all;
    }

    test::RecordingTools tools;
};

TEST_F(ZilCtlService, ServiceToolByHostTypeAndWhetherZilRuns) {
    std::filesystem::create_directories(root.file("stand-in"));
    const std::string zil = root.file("stand-in/zil");
    // A program's process name comes from the file it was started from, so a copy of sleep called
    // zil appears in the process table as zil.
    std::filesystem::copy_file("/bin/sleep", zil);
    inWorld(false, [&] {
        EXPECT_EQ(run({"service", "start"}).out, "zil service start successfully.\n");
        EXPECT_EQ(run({"service", "stop"}).out, "zil service not running.\n");
        EXPECT_EQ(run({"service", "restart"}).out, "zil service restart successfully.\n");
        const pid_t running = ::fork();
        if (running == 0) {
            ::execl(zil.c_str(), "zil", "600", nullptr);
            _exit(127);
        }
        // Named zil once it runs the program.
        ASSERT_TRUE(test::eventually(
            [&] { return test::readText("/proc/" + std::to_string(running) + "/comm") == "zil\n"; },
            std::chrono::seconds(30)));
        EXPECT_EQ(run({"service", "start"}).out, "zil service is already running.\n");
        EXPECT_EQ(run({"service", "stop"}).out, "zil service stop successfully.\n");
        ::kill(running, SIGKILL);
        ::waitpid(running, nullptr, 0);
        EXPECT_EQ(run({"service", "stop"}).out, "zil service not running.\n");
    });
    // Six runs leave three calls. Start with zil running and both stops without it are answered by
    // the tool alone, while restart is passed on even when nothing runs.
    EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl start zil", "systemctl restart zil", "systemctl stop zil"}));
    // Drops the calls recorded so far, so the next list holds only those of the second world.
    tools.clear();
    // Makes the service tool report failure, so the failed messages can be checked.
    tools.add("service", 3);
    inWorld(true, [&] {
        EXPECT_EQ(run({"service", "start"}).out, "zil service start failed\n");
        EXPECT_EQ(run({"service", "restart"}).out, "zil service restart failed.\n");
    });
    // The init script switches the tool to service, which takes the name before the verb: "service
    // zil start" against "systemctl start zil".
    EXPECT_EQ(calls(), (std::vector<std::string>{"service zil start", "service zil restart"}));

    struct Case {
        std::string platform;
        std::string out;
    };
    const std::vector<Case> cases{
        {R"({"OsType": "Windows"})", "restart operation is unsupported in windows\n"},
        {R"({"OsType": "Solaris"})", "unrecognized system type: Solaris\n"},
        {R"({"Os": "Linux"})", "get OS type failed\n"},
    };
    for (const auto& c : cases) {
        root.write("config/platform.ini", c.platform, 0644);
        const std::string out = run({"service", "restart"}).out;
        // The message may follow other text, as the last case shows, so it is searched for and not
        // compared whole.
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
    }
    // platform.ini still holds the last case, which has no OsType. Its output must begin with this
    // prefix as well as contain the message found in the loop; rfind from position 0 matches only
    // at the start.
    EXPECT_EQ(run({"service", "restart"}).out.rfind("read data from configuration failed: ", 0), 0u);
}

}  // namespace
}  // namespace kelo::zil
