// bin/zil (its test entry, on a clock 20 times faster) as a real child
// process in a temporary install root, against a collector service of
// fixture models in the test process: Register answers the network mode,
// NetworkService records the mapping requests and maps every BMC port to
// the local echo server. Task processes are found by the ports they hold.
#include "lib/common/agent/ServiceModels.h"
#include "lib/Linux/bmc/NetworkService.h"
#include "native/relays/tests/RelayPrograms.h"
#include "sim/bmc/BmcRelayEnd.h"
#include "lib/common/foundation/values/Format.h"
#include "testsupport/FixtureCollectorService.h"
#include "testsupport/ProgramRun.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"
#include "tools/zil/ZilComm.h"
#include "tools/zil/tests/ZilTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kelo::zil {
namespace {

using test::eventually;

// The process ids holding a listening TCP port, as ss reports them.
std::set<pid_t> listeners(int port) {
    const auto [status, text] =
        kelo::test::runToolOutput({"/usr/bin/ss", "-Hltnp", "sport = :" + std::to_string(port)});
    std::set<pid_t> pids;
    static const std::regex pidForm(R"(pid=(\d+))");
    for (std::sregex_iterator it(text.begin(), text.end(), pidForm), end; it != end; ++it)
        pids.insert(static_cast<pid_t>(std::stol((*it)[1])));
    return pids;
}

std::optional<pid_t> onlyListener(int port) {
    const std::set<pid_t> pids = listeners(port);
    if (pids.size() != 1) return std::nullopt;
    return *pids.begin();
}

Value serverRule(int listenPort, int destPort, Value listenIP = Value::array({"127.0.0.1"}), bool enable = true,
                 const char* protocol = "TCP") {
    return Value{{"Type", "bmcAsServer"}, {"Enable", enable},     {"TransProtocol", protocol},
                 {"ListenPort", listenPort}, {"DestPort", destPort}, {"ListenIP", std::move(listenIP)},
                 {"WhiteList", Value::array()}};
}

class ZilWorld {
public:
    // mode: what Register answers (true veth, false cdev, null unknown).
    // realManager: NetworkService maps ports with <root>/bin/manager, as the
    // collector service does, instead of to the local echo server.
    explicit ZilWorld(Value mode, bool realManager = false) : mode_(std::move(mode)) {
        registerPlatformProcModel();
        kelo::test::FixtureModel registerModel;
        registerModel.functions["isVethMode"] = [this](Collector&, const CallArgs&) -> Value {
            std::lock_guard lock(mutex_);
            return mode_;
        };
        kelo::test::FixtureModel network;
        network.functions["setupNtkService"] = [this, realManager](Collector&, const CallArgs& items) -> Value {
            {
                std::lock_guard lock(mutex_);
                mappings_.push_back(Value(items));
            }
            if (realManager) {
                const auto item = [&](size_t i, Value otherwise) { return i < items.size() ? items[i] : otherwise; };
                return kelo::Linux::NetworkService().setupNtkService(item(0, true), item(1, false), item(2, nullptr));
            }
            return Value::array({0, std::to_string(echo.port())});
        };
        service = std::make_unique<kelo::test::FixtureCollectorService>(
            root, std::map<std::string, kelo::test::FixtureModel>{{"Register", registerModel}, {"NetworkService", network}},
            Value::object(), Value{{"PlatformProc", std::string(PLATFORM_PROC_CLASS)}});
        setSettings({{"Kelo_socket_port", std::to_string(service->port())}, {"Kelo_user", "nobody"},
                     {"Tarn_ip", "127.0.0.1"}});
        // The task processes log as the agent user, through the folders of the root.
        ::chmod(std::filesystem::path(root.path()).parent_path().c_str(), 0755);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
            if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
        ::chmod(root.path().c_str(), 0755);
        program = root.file("bin/zil");
        std::filesystem::copy_file(kelo::test::TempInstallRoot::buildDir() + "/tests/kelo_test_zil", program,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
    }
    ~ZilWorld() {
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            waitExit();
        }
        for (pid_t task : kelo::test::pidsOf(program)) ::kill(task, SIGKILL);
        // Before the fixture state its models answer from.
        service.reset();
    }

    void setSettings(const std::map<std::string, std::string>& settings) {
        std::istringstream shipped(root.read("config/Kelo.ini"));
        std::string text;
        for (std::string line; std::getline(shipped, line);) {
            const std::string key = line.substr(0, line.find('='));
            text += (settings.count(key) ? key + "=" + settings.at(key) : line) + "\n";
        }
        root.write("config/Kelo.ini", text, 0644);
    }

    // Writes zil.ini in place, as the service's peers do.
    void writeRules(const Value& config) {
        const std::string path = root.file("tools/zil/zil.ini");
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        ZilComm::lock(fd);
        ZilComm::rewrite(fd, config);
        ZilComm::unlock(fd);
        ::close(fd);
        // The service sees a change by the file's time: make every write one.
        const timespec times[2] = {{0, UTIME_OMIT}, {++stamp_, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    void start() {
        // The program's environment is made apart: a setenv here would race
        // with the world's threads that read the environment for commands.
        std::vector<std::string> env;
        for (char** entry = environ; entry && *entry; ++entry)
            if (std::string_view(*entry).rfind("ZIL_TEST_CLOCK_FACTOR=", 0) != 0) env.emplace_back(*entry);
        env.emplace_back("ZIL_TEST_CLOCK_FACTOR=20");
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string out = root.file("log/zil-output.txt");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execle(program.c_str(), program.c_str(), nullptr, envp.data());
            _exit(127);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status (128 + a signal), within the bound.
    std::optional<int> waitExit(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        if (exitStatus_) return exitStatus_;
        eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            bound);
        return exitStatus_;
    }

    std::string log() const { return root.exists("log/zil.log") ? root.read("log/zil.log") : std::string(); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::vector<Value> mappings() {
        std::lock_guard lock(mutex_);
        return mappings_;
    }
    void setMode(Value mode) {
        std::lock_guard lock(mutex_);
        mode_ = std::move(mode);
    }
    // A listener on the port held by a task process of this service.
    std::optional<pid_t> taskOn(int port) {
        std::optional<pid_t> found;
        eventually([&] { return (found = onlyListener(port)) && *found != pid_; });
        return found && *found != pid_ ? found : std::nullopt;
    }

    kelo::test::TempInstallRoot root;
    test::EchoServer echo{SOCK_STREAM};
    std::unique_ptr<kelo::test::FixtureCollectorService> service;
    std::string program;

private:
    std::mutex mutex_;
    Value mode_;
    std::vector<Value> mappings_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    time_t stamp_ = 1700000000;
};

TEST(ZilProgram, VethRulesRelayAndFollowEditsUntilSigint) {
    const kelo::test::PrivateLoopback network;
    ZilWorld world(true);
    const int first = test::relayPort();
    const int moved = test::relayPort();
    const int second = test::relayPort();
    Value config{{"ClientEnableFlag", false}, {"server.443", serverRule(first, world.echo.port())}};
    world.writeRules(config);
    world.start();
    const std::optional<pid_t> task = world.taskOn(first);
    ASSERT_TRUE(task) << world.log();
    const int client = test::tcpConnect("127.0.0.1", first);
    std::string data(100000, 'z');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    EXPECT_EQ(test::tcpRoundTrip(client, data), data);
    ::close(client);
    // Interrupts and hang-ups are the service's to handle: a task ignores
    // them (a pending fatal signal would end it before it serves again).
    ::kill(*task, SIGINT);
    ::kill(*task, SIGHUP);
    const int again = test::tcpConnect("127.0.0.1", first);
    EXPECT_EQ(test::tcpRoundTrip(again, "after the signals"), "after the signals");
    ::close(again);

    // Another rule added, the first one changed: only the first restarts.
    config["server.80"] = serverRule(second, world.echo.port());
    world.writeRules(config);
    const std::optional<pid_t> secondTask = world.taskOn(second);
    ASSERT_TRUE(secondTask) << world.log();
    config["server.443"] = serverRule(moved, world.echo.port());
    world.writeRules(config);
    const std::optional<pid_t> movedTask = world.taskOn(moved);
    ASSERT_TRUE(movedTask) << world.log();
    EXPECT_NE(*movedTask, *task);
    EXPECT_TRUE(eventually([&] { return listeners(first).empty(); }));
    EXPECT_EQ(onlyListener(second), secondTask);
    EXPECT_TRUE(world.logged("Stop process server.443 because of configuration changed."));

    // Disabled: the rule's process ends. A rewrite that changes nothing
    // restarts nothing.
    config["server.443"]["Enable"] = false;
    world.writeRules(config);
    EXPECT_TRUE(eventually([&] { return listeners(moved).empty(); }));
    world.writeRules(config);
    EXPECT_TRUE(eventually([&] {
        const std::string log = world.log();
        size_t count = 0;
        for (size_t at = log.find("Start import Zil configuration."); at != std::string::npos;
             at = log.find("Start import Zil configuration.", at + 1))
            ++count;
        return count >= 5;
    }));
    EXPECT_EQ(onlyListener(second), secondTask);
    EXPECT_TRUE(world.mappings().empty()) << "veth mode asks for no mapping";

    ::kill(world.pid(), SIGINT);
    EXPECT_EQ(world.waitExit(), 128 + SIGTERM) << world.log();
    EXPECT_TRUE(kelo::test::pidsOf(world.program).empty());
    EXPECT_TRUE(world.logged("zil heard signal 2/")) << world.log();
    EXPECT_TRUE(world.logged("Stop task server.80 successfully"));
}

TEST(ZilProgram, CharacterDeviceModeRelaysThroughTheMappingAndReleasesItOnAHangUp) {
    const kelo::test::PrivateLoopback network;
    ZilWorld world(false);
    const int listen = test::relayPort();
    world.writeRules({{"server.443", serverRule(listen, 443)},
                      {"server.22", serverRule(test::relayPort(), 22, Value::array({"127.0.0.1"}), false)},
                      {"server.8", Value{{"Type", "other"}}},
                      {"server.9", Value{{"Type", "bmcAsServer"}, {"Enable", true}, {"TransProtocol", "TCP"}}}});
    world.start();
    ASSERT_TRUE(world.taskOn(listen)) << world.log();
    const int client = test::tcpConnect("127.0.0.1", listen);
    EXPECT_EQ(test::tcpRoundTrip(client, "through the mapped port"), "through the mapped port");
    ::close(client);
    EXPECT_EQ(world.mappings(), std::vector<Value>{Value::array({true, false, 443})});
    EXPECT_TRUE(world.logged("CDEV mode, map server.443 to " + std::to_string(world.echo.port())));
    EXPECT_TRUE(world.logged("unrecognized task type: other")) << world.log();
    EXPECT_TRUE(world.logged("Zil rule server.9 lacks a valid ListenPort, it does not run."));

    // Off VMware hosts a hang-up stops the service as an interrupt does.
    ::kill(world.pid(), SIGHUP);
    EXPECT_EQ(world.waitExit(), 128 + SIGTERM) << world.log();
    EXPECT_TRUE(kelo::test::pidsOf(world.program).empty());
    EXPECT_TRUE(world.logged("zil heard signal 1/")) << world.log();
    // Every server rule's mapping is released, the disabled one's too.
    std::vector<Value> releases;
    for (const Value& call : world.mappings())
        if (call[1] == true) releases.push_back(call);
    std::sort(releases.begin(), releases.end());
    EXPECT_EQ(releases, (std::vector<Value>{Value::array({true, true, 22}), Value::array({true, true, 443})}));
}

// 99999 would wrap to 34463 in a socket address: the rule is refused by
// name and the others run. Every refusal is logged, however many lines the
// service wrote before, and again when the rule is changed and still wrong:
// the log line is all that says the rule does not run.
TEST(ZilProgram, RulesWithPortsOutOfRangeAreRefusedAndOthersRun) {
    const kelo::test::PrivateLoopback network;
    ZilWorld world(true);
    const int listen = test::relayPort();
    Value client{{"Type", "bmcAsClient"}, {"Enable", true}, {"BmcEnable", true}, {"TransProtocol", "UDP"},
                 {"ListenPort", 5140}, {"DestIP", "127.0.0.1"}, {"DestPort", 70000}};
    Value rules{{"ClientEnableFlag", true},
                {"server.wrap", serverRule(99999, world.echo.port())},
                {"client.1", client},
                {"server.443", serverRule(listen, world.echo.port())}};
    // More refusals than the suppression lets through of one source file.
    constexpr int ZEROS = 40;
    for (int i = 0; i < ZEROS; ++i) rules["server.zero" + std::to_string(i)] = serverRule(test::relayPort(), 0);
    world.writeRules(rules);
    world.start();
    ASSERT_TRUE(world.taskOn(listen)) << world.log();
    EXPECT_TRUE(world.logged("Zil rule server.wrap lacks a valid ListenPort, it does not run.")) << world.log();
    EXPECT_TRUE(world.logged("Zil rule client.1 lacks a valid DestPort, it does not run.")) << world.log();
    for (int i = 0; i < ZEROS; ++i)
        EXPECT_TRUE(world.logged("Zil rule server.zero" + std::to_string(i) + " lacks a valid DestPort, it does not run."))
            << i;
    const auto count = [&](const std::string& text) {
        const std::string log = world.log();
        size_t found = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        return found;
    };
    const std::string refusal = "Zil rule server.zero0 lacks a valid DestPort, it does not run.";
    EXPECT_EQ(count(refusal), 1u);
    rules["server.zero0"]["Enable"] = false;
    world.writeRules(rules);
    EXPECT_TRUE(eventually([&] { return count(refusal) == 2; })) << world.log();
    const std::set<pid_t> zil = [&] {
        const auto pids = kelo::test::pidsOf(world.program);
        return std::set<pid_t>(pids.begin(), pids.end());
    }();
    for (pid_t holder : listeners(99999 % 65536)) EXPECT_EQ(zil.count(holder), 0u) << "zil listens on 34463";
    const int client_ = test::tcpConnect("127.0.0.1", listen);
    EXPECT_EQ(test::tcpRoundTrip(client_, "the valid rule runs"), "the valid rule runs");
    ::close(client_);
}

// Character-device mode end to end in a test world: the server rule's
// mapping comes from the relay manager, whose tcprelay and cdevrelay carry a
// client's bytes over the BMC's relay end to the BMC-side echo service.
TEST(ZilProgram, CdevRuleReachesTheBmcEchoThroughTheRelayManager) {
    kelo::test::TestNamespaceOptions options;
    options.privateDev = true;
    options.linkModules = true;
    kelo::test::expectPassed(kelo::test::TestNamespace(options).run([] {
        ZilWorld world(false, true);
        kelo::test::installRelayPrograms(world.root);
        sim::BmcSimulator bmc("/run/ipmi.sock");
        sim::BmcRelayEnd end(bmc, "/dev/net_cdev", sim::RelayFraming::Messages);
        end.start();
        test::EchoServer bmcEcho(SOCK_STREAM);
        constexpr uint16_t bmcPort = 40443;
        bmc.updateState([&](sim::BmcState& state) {
            state.relayPorts[bmcPort] = {sim::RelayPort::Answer::Accept, {}, static_cast<uint16_t>(bmcEcho.port()), false};
        });
        const int listen = 9443;  // the world's own network: no one else binds here
        world.writeRules({{"server.40443", serverRule(listen, bmcPort)}});
        world.start();
        ASSERT_TRUE(world.taskOn(listen)) << world.log();
        EXPECT_EQ(world.mappings(), std::vector<Value>{Value::array({true, false, bmcPort})});

        std::string data(100000, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 256);
        const int client = test::tcpConnect("127.0.0.1", listen);
        const std::string back = test::tcpRoundTrip(client, data);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data) << "the echo differs";
        ::close(client);
        // The BMC was asked for its port by the relays, not reached some other way.
        const auto requests = end.received(0);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].header().port, bmcPort);

        ::kill(world.pid(), SIGINT);
        EXPECT_EQ(world.waitExit(), 128 + SIGTERM) << world.log();
    }));
}

TEST(ZilProgram, KilledTaskRunsAgainAfterTheNextImportAndAnEmptyFileKeepsTasks) {
    const kelo::test::PrivateLoopback network;
    ZilWorld world(true);
    const int listen = test::relayPort();
    const Value config{{"server.443", serverRule(listen, world.echo.port())}};
    world.writeRules(config);
    world.start();
    const std::optional<pid_t> task = world.taskOn(listen);
    ASSERT_TRUE(task) << world.log();

    // A file of 0 bytes does not parse: the running task stays.
    ASSERT_EQ(::truncate(world.root.file("tools/zil/zil.ini").c_str(), 0), 0);
    ASSERT_TRUE(eventually([&] { return world.logged("Failed to load Zil configuration file."); })) << world.log();
    EXPECT_EQ(onlyListener(listen), task);

    ::kill(*task, SIGKILL);
    ASSERT_TRUE(eventually([&] { return listeners(listen).empty(); }));
    world.writeRules(config);
    const std::optional<pid_t> again = world.taskOn(listen);
    ASSERT_TRUE(again) << world.log();
    EXPECT_NE(*again, *task);

    // An exception in the main loop: the service ends with 1 and leaves no task.
    world.root.write("tools/zil/throw-in-pass", "");
    EXPECT_EQ(world.waitExit(), 1) << world.log();
    EXPECT_TRUE(world.logged("zil service catches an exception."));
    EXPECT_TRUE(kelo::test::pidsOf(world.program).empty());
}

TEST(ZilProgram, UnknownModeFirstThenVethRebuildsEveryTask) {
    const kelo::test::PrivateLoopback network;
    ZilWorld world(nullptr);
    const int listen = test::relayPort();
    world.writeRules({{"server.443", serverRule(listen, 443)}});
    world.start();
    const std::optional<pid_t> task = world.taskOn(listen);
    ASSERT_TRUE(task) << world.log();
    EXPECT_EQ(world.mappings(), std::vector<Value>{Value::array({true, false, 443})});
    world.setMode(true);
    ASSERT_TRUE(eventually([&] { return world.logged("Kill all task because of network type change"); }));
    // The line comes before the old task is stopped: wait for its successor.
    std::optional<pid_t> rebuilt;
    ASSERT_TRUE(eventually([&] {
        rebuilt = onlyListener(listen);
        return rebuilt && *rebuilt != *task && *rebuilt != world.pid();
    })) << world.log();
    EXPECT_TRUE(world.logged("get Tarn veth IP successfully: 127.0.0.1/443."));
}

// A relay whose port is taken ends for good: the watchdog says so once and
// forgets it, while the task's other relay goes on.
TEST(ZilProgram, WatchdogForgetsARelayThatCannotBind) {
    const kelo::test::PrivateLoopback network;
    ZilWorld world(true);
    const int port = test::relayPort();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage taken = test::addressOf("127.0.0.2", port, SOCK_STREAM);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&taken), test::lengthOf(taken)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    world.writeRules({{"server.443", serverRule(port, world.echo.port(), Value::array({"127.0.0.1", "127.0.0.2"}))}});
    world.start();
    const std::string forgotten = "Detected packet forward thread not need restart, listen port " +
                                  std::to_string(port) + ", destination port " + std::to_string(world.echo.port()) + ".";
    ASSERT_TRUE(eventually([&] { return world.logged(forgotten); })) << world.log();
    const int client = test::tcpConnect("127.0.0.1", port);
    EXPECT_EQ(test::tcpRoundTrip(client, "still relayed"), "still relayed");
    ::close(client);
    const std::string now = world.log();
    EXPECT_EQ(now.find(forgotten), now.rfind(forgotten));
    EXPECT_EQ(now.find("Detected packet forward thread is exited"), std::string::npos);
    ::close(holder);
}

// Two listen addresses on a privileged port in a network namespace: both are
// bound before the one switch of the task process to the agent user.
TEST(ZilProgram, TwoAddressesOnAPrivilegedPortThenTheAgentUser) {
    kelo::test::NamedNamespace space;
    for (const char* address : {"192.0.2.1/32", "192.0.2.2/32"})
        ASSERT_EQ(space.ip({"addr", "add", address, "dev", "lo"}), 0);
    kelo::test::inNamespace(space, "lo", [&] {
        ZilWorld world(true);
        world.writeRules({{"server.443", serverRule(443, world.echo.port(), Value::array({"192.0.2.1", "192.0.2.2"}))}});
        world.start();
        const std::optional<pid_t> task = world.taskOn(443);
        ASSERT_TRUE(task) << world.log();
        for (const char* address : {"192.0.2.1", "192.0.2.2"}) {
            const int client = test::tcpConnect(address, 443);
            EXPECT_EQ(test::tcpRoundTrip(client, address), address) << world.log();
            ::close(client);
        }
        std::map<std::string, std::string> status;
        std::ifstream file("/proc/" + std::to_string(*task) + "/status");
        for (std::string line; std::getline(file, line);) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) status[line.substr(0, colon)] = line.substr(colon + 1);
        }
        EXPECT_EQ(status["Uid"], "\t65534\t65534\t65534\t65534");
        EXPECT_EQ(status["Gid"], "\t65534\t65534\t65534\t65534");
        std::istringstream groups(status["Groups"]);
        for (std::string group; groups >> group;) EXPECT_NE(group, "0");
        EXPECT_TRUE(world.logged("zil server run as user ['nobody'].")) << world.log();
        ::kill(world.pid(), SIGINT);
        EXPECT_EQ(world.waitExit(), 128 + SIGTERM);
    });
}

}  // namespace
}  // namespace kelo::zil
