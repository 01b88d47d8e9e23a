// kelocli collectlog run as a real child of a temporary install root: the
// input checks, the lock, a collection to its package in --path, a copy the
// file system refuses, and the BMC type without the collector service and
// against the BMC simulator behind a collector service of the test (the
// test entry of kelocli, its pauses on a scaled clock).
#include "tools/kelocli/tests/CliWorld.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "testsupport/FixtureCollectorService.h"
#include "tools/kelocli/KeloCli.h"
#include "testsupport/SimBmcDump.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace {

using test::CliRoot;

// A listener on loopback that accepts and never answers.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (accepted_ >= 0) ::close(accepted_);
        ::close(fd_);
    }
    int port() const { return port_; }
    // Waits (bounded) for one connection.
    bool accept(int seconds = 60) {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, seconds * 1000) != 1) return false;
        accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted_ >= 0;
    }

private:
    int fd_ = -1;
    int accepted_ = -1;
    int port_ = 0;
};

// A port with no listener: one bound and closed again.
int closedPort() {
    SilentListener gone;
    return gone.port();
}

struct CollectRoot : CliRoot {
    CollectRoot() { root().write("log/common.log", "a line of the common log\n", 0640); }
    std::vector<std::string> names(const std::string& dir) const {
        const auto found = test::namesIn(dir);
        return {found.begin(), found.end()};
    }
    bool leftNothing() const {
        return !root().exists("log/kelocli_collect") && !root().exists(".LogCollectFileLock.lock");
    }
};

TEST(LogCollectOpTest, InputChecks) {
    CollectRoot cli;
    test::TempDir target;
    std::ofstream(target.file("file")) << "x";
    ASSERT_EQ(::symlink(target.path().c_str(), target.file("link").c_str()), 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"-p", target.file("none")}, "the path of input is not exist."},
        {{"-p", target.file("link")}, "the path of input is a SymbolicLink, not a dictionary."},
        {{"-p", target.file("file")}, "the path of input is not a valid dictionary path."},
        {{"-p", target.path(), "-s", "0"}, "the size of input is invalid or the remaining disk space fails to be obtained."},
        {{"-p", target.path(), "-s", "-3"}, "the size of input is invalid or the remaining disk space fails to be obtained."},
        // More than any disk here holds.
        {{"-p", target.path(), "-s", "1000000000000"},
         "the size of input is invalid or the remaining disk space fails to be obtained."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"collectlog"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const test::ProgramResult result = cli.run(arguments);
        EXPECT_EQ(result.status, 163) << c.text << result.err;
        EXPECT_EQ(result.out, c.text + "\n");
        EXPECT_TRUE(cli.leftNothing());
    }
    const test::ProgramResult badType = cli.run({"collectlog", "-p", target.path(), "-t", "Disk"});
    EXPECT_EQ(badType.status, 2);
    EXPECT_NE(badType.err.find("invalid choice: 'Disk'"), std::string::npos) << badType.err;
}

// A relative --path is the caller's, though the tool works from the install
// root; the work directory, emptied and removed by every run, is refused.
TEST(LogCollectOpTest, RelativePathIsTheCallersAndTheWorkDirectoryIsRefused) {
    CollectRoot cli;
    test::TempDir caller;
    std::filesystem::create_directories(caller.file("sub"));
    const auto runIn = [&](const std::string& dir, const std::string& path) {
        return test::runProgram(
            {"/usr/bin/env", "-C", dir, cli.root().file("bin/kelocli"), "collectlog", "-p", path, "-t", "Kelo", "-s", "10"});
    };
    const auto packagesIn = [&](const std::string& dir) {
        size_t count = 0;
        for (const auto& name : cli.names(dir)) count += name.rfind("LogDump-", 0) == 0;
        return count;
    };
    for (const auto& [path, where] : std::vector<std::pair<std::string, std::string>>{
             {".", caller.path()}, {"sub", caller.file("sub")}, {"./sub/..", caller.path()}}) {
        const size_t before = packagesIn(where);
        const test::ProgramResult done = runIn(caller.path(), path);
        EXPECT_EQ(done.status, 0) << path << done.err;
        EXPECT_GE(packagesIn(where), before + (before == 0 ? 1 : 0)) << path;
    }
    EXPECT_EQ(packagesIn(cli.root().path()), 0u);

    std::filesystem::create_directories(cli.root().file("log/kelocli_collect/inner"));
    for (const auto& [dir, path] : std::vector<std::pair<std::string, std::string>>{
             {caller.path(), cli.root().file("log/kelocli_collect")},
             {cli.root().file("log"), "kelocli_collect/inner"},
             {caller.path(), cli.root().file("log/../log/kelocli_collect/")}}) {
        const test::ProgramResult refused = runIn(dir, path);
        EXPECT_EQ(refused.status, 163) << path;
        EXPECT_EQ(refused.out, "the path of input is not a valid dictionary path.\n") << path;
    }
}

// A run interrupted by SIGINT or SIGTERM: its exit status and what it said.
struct Interrupted {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts a collection, waits for `ready` (then a random pause below
// pauseMs), sends the signal and reads the run to its end. False from ready
// when the moment passed.
Interrupted interruptCollection(const std::vector<std::string>& command, int signal, const std::function<bool()>& ready,
                                int pauseMs, std::mt19937& random) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    test::ProgramChild child(command, out[1]);
    ::close(out[1]);
    // Bounded: a run that ended before the moment came is no interruption.
    for (int i = 0; i < 600000 && !ready(); ++i) ::usleep(200);
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, pauseMs)(random)) * 1000);
    ::kill(child.pid(), signal);
    std::string text;
    char block[4096];
    ssize_t n;
    while ((n = ::read(out[0], block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(block, static_cast<size_t>(n));
    ::close(out[0]);
    const test::ProgramResult result = child.wait();
    return {result.status, text, result.err};
}

std::string reasonLine(int signal) {
    return std::string(signal == SIGTERM ? cli::KeloCli::TERMINATE_MSG : cli::KeloCli::INTERRUPT_MSG) + "\n";
}

// Interrupts by SIGINT and SIGTERM at random moments of a collection that
// packs a large log, most of them while the package is copied into --path:
// the work directory and the lock go, and --path holds no partial package:
// nothing, or the whole package when the interruption came after its rename.
TEST(LogCollectOpTest, InterruptsDuringTheFinalCopyLeaveNoPartialPackage) {
    CollectRoot cli;
    std::string bytes(16 * 1048576, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    cli.root().write("log/common.log", bytes, 0640);
    bytes.clear();
    std::mt19937 random(std::random_device{}());
    int interrupted = 0;
    int duringCopy = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        test::TempDir target;
        const bool atTheCopy = round % 4 != 3;
        const int signal = std::bernoulli_distribution(0.5)(random) ? SIGINT : SIGTERM;
        bool copying = false;
        const auto ready = [&] {
            if (!atTheCopy) return cli.root().exists("log/kelocli_collect");
            for (const auto& name : cli.names(target.path())) {
                if (name.rfind("~LogDump-", 0) == 0) return copying = true;
                if (name.rfind("LogDump-", 0) == 0) return true;  // the copy came and went
            }
            return false;
        };
        const Interrupted run = interruptCollection(
            {cli.root().file("bin/kelocli"), "collectlog", "-p", target.path(), "-t", "Kelo", "-s", "300"}, signal,
            ready, atTheCopy ? 30 : 400, random);
        const auto names = cli.names(target.path());
        EXPECT_LE(names.size(), 1u);
        for (const auto& name : names) {
            EXPECT_TRUE(std::regex_match(name, std::regex("LogDump-[0-9]{14}\\.zip"))) << name;
            EXPECT_EQ(CommandManage::execCommand({"unzip", "-tq", target.file(name)}).code, 0) << name;
        }
        EXPECT_TRUE(cli.leftNothing());
        if (run.status == 0) continue;  // done before the signal came
        EXPECT_EQ(run.status, 1) << run.err;
        ++interrupted;
        duringCopy += copying;
        const std::string said =
            names.empty() ? "log collect is interrupted, no package is left in " + target.path() + ".\n"
                          : "log collect is interrupted after the package " + target.file(names[0]) + " was written.\n";
        EXPECT_EQ(run.out, reasonLine(signal) + said);
    }
    EXPECT_GT(interrupted, 10);
    EXPECT_GT(duringCopy, 5);
}

// The collection's commands run in process groups of their own, and a
// command may start processes that leave its group: an interruption ends
// them all before the tool exits. The black-box step's tool here is a
// script with a child in its group and one in a session of its own.
TEST(LogCollectOpTest, InterruptEndsTheCommandsOfTheCollection) {
    CollectRoot cli;
    std::string settings = cli.root().read("config/Kelo.ini");
    settings.replace(settings.find("Kelo_oblo=false"), 15, "Kelo_oblo=true");
    cli.root().write("config/Kelo.ini", settings, 0640);
    const std::string pids = cli.root().file("log/oblotool.pids");
    cli.root().write("bin/oblotool",
                     "#!/bin/sh\n"
                     "sleep 1000 &\n"
                     "inGroup=$!\n"
                     "setsid sleep 1000 &\n"
                     "echo $$ $inGroup $! > " + pids + ".part\n"
                     "mv " + pids + ".part " + pids + "\n"
                     "wait\n",
                     0755);
    std::mt19937 random(std::random_device{}());
    for (const int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(pids);
        test::TempDir target;
        const Interrupted run = interruptCollection(
            {cli.root().file("bin/kelocli"), "collectlog", "-p", target.path(), "-t", "oblo", "-s", "10"}, signal,
            [&] { return std::filesystem::exists(pids); }, 100, random);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, reasonLine(signal) + "log collect is interrupted, no package is left in " + target.path() + ".\n");
        std::istringstream started(test::readText(pids));
        int count = 0;
        for (pid_t pid; started >> pid; ++count) {
            // Reaped by the tool before it ended: gone, not a zombie of init.
            EXPECT_NE(::kill(pid, 0), 0) << pid;
            EXPECT_EQ(errno, ESRCH) << pid;
        }
        EXPECT_EQ(count, 3);
        EXPECT_TRUE(cli.names(target.path()).empty());
        EXPECT_TRUE(cli.leftNothing());
    }
}

TEST(LogCollectOpTest, OneCollectionAtATimeThenThePackageInPath) {
    CollectRoot cli;
    test::TempDir target;
    // Another run holds the lock.
    const std::string lock = cli.root().file(".LogCollectFileLock.lock");
    const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const test::ProgramResult refused = cli.run({"collectlog", "-p", target.path(), "-t", "Kelo", "-s", "10"});
    EXPECT_EQ(refused.status, 160);
    EXPECT_EQ(refused.out, "log collect is already running, please wait.\n");
    EXPECT_TRUE(cli.root().exists(".LogCollectFileLock.lock"));
    EXPECT_TRUE(cli.names(target.path()).empty());
    ::close(held);

    const test::ProgramResult done = cli.run({"collectlog", "-p", target.path(), "-t", "Kelo", "-s", "10"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "log collect operation success.\n");
    const auto names = cli.names(target.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("LogDump-[0-9]{14}\\.zip"))) << names[0];
    const ResultPair listed = CommandManage::execCommand({"unzip", "-Z1", target.file(names[0])});
    EXPECT_NE(listed.message().find("kelolog/common.log"), std::string::npos) << listed.message();
    EXPECT_TRUE(cli.leftNothing());
}

TEST(LogCollectOpTest, FailuresKeepTheirCodes) {
    CollectRoot cli;
    test::TempDir target;
    ASSERT_EQ(::chmod(target.path().c_str(), 0555), 0);
    // Root without the override of file modes: the copy is refused.
    const std::string kelocli = cli.root().file("bin/kelocli");
    const test::ProgramResult refused = test::runProgram(
        {"/usr/bin/setpriv", "--bounding-set", "-dac_override", "--inh-caps", "-dac_override", kelocli, "collectlog",
         "-p", target.path(), "-t", "Kelo", "-s", "10"});
    EXPECT_EQ(refused.status, 159) << refused.err;
    EXPECT_EQ(refused.out, "Request for logDump collection has exception.\n");
    EXPECT_TRUE(cli.names(target.path()).empty());
    EXPECT_TRUE(cli.leftNothing());

    // The BMC's logs without a collector service to ask: its own code and text.
    ASSERT_EQ(::chmod(target.path().c_str(), 0755), 0);
    cli.root().write("config/socket_crt/socket.crt", "not a certificate\n");
    cli.root().write("config/Kelo.ini", "[Kelo_System]\nKelo_socket_port=" + std::to_string(closedPort()) + "\n");
    const test::ProgramResult tarn = cli.run({"collectlog", "-p", target.path(), "-t", "Tarn", "-s", "10"});
    EXPECT_EQ(tarn.status, 448 & 0xff) << tarn.err;
    EXPECT_EQ(tarn.out, "The Kelo fails to request the BMC.\n");
    EXPECT_TRUE(cli.leftNothing());
}

TEST(LogCollectOpTest, InterruptRemovesWorkDirectoryAndLock) {
    CollectRoot cli;
    test::TempDir target;
    // A channel certificate the client accepts, and a service that never
    // answers: the BMC type waits there, inside its collection.
    std::filesystem::create_directories(cli.root().file("config/socket_crt"));
    ASSERT_EQ(test::runTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=kelo",
                             "-days", "1", "-keyout", cli.root().file("config/socket_crt/socket.key"), "-out",
                             cli.root().file("config/socket_crt/socket.crt")}),
              0);
    SilentListener service;
    cli.root().write("config/Kelo.ini", "[Kelo_System]\nKelo_socket_port=" + std::to_string(service.port()) + "\n");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    test::ProgramChild child({cli.root().file("bin/kelocli"), "collectlog", "-p", target.path(), "-t", "Tarn", "-s", "10"},
                             out[1]);
    ::close(out[1]);
    ASSERT_TRUE(service.accept());
    EXPECT_TRUE(cli.root().exists("log/kelocli_collect"));
    EXPECT_TRUE(cli.root().exists(".LogCollectFileLock.lock"));
    ::kill(child.pid(), SIGINT);
    const test::ProgramResult result = child.wait();
    ::close(out[0]);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(cli.leftNothing());
    EXPECT_TRUE(cli.names(target.path()).empty());
}

// A 1 MiB cap: the full type ends at the step that fills the package (the
// agent's logs, which do not compress), before the BMC and system logs.
TEST(LogCollectOpTest, FullTypeEndsAtTheCap) {
    CollectRoot cli;
    std::string bytes(2 * 1048576, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    cli.root().write("log/common.log", bytes, 0640);
    cli.root().write("log/service.log", "the next log in line\n", 0640);
    test::TempDir target;
    const test::ProgramResult done = cli.run({"collectlog", "-p", target.path(), "-t", "All", "-s", "1"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "log collect operation success.\n");
    const auto names = cli.names(target.path());
    ASSERT_EQ(names.size(), 1u);
    // The cut assumes the same ratio after cutting: close to the cap, not at most it.
    EXPECT_LE(std::filesystem::file_size(target.file(names[0])), 1048576u + 4096u);
    const std::string entries = CommandManage::execCommand({"unzip", "-Z1", target.file(names[0])}).message();
    EXPECT_EQ(entries.find("kelolog/service.log"), std::string::npos) << entries;
    // The log's newest part stays.
    const auto [status, kept] = test::runToolOutput({"/usr/bin/unzip", "-p", target.file(names[0]), "kelolog/common.log"});
    EXPECT_EQ(status, 0);
    EXPECT_GT(kept.size(), 900000u);
    EXPECT_LT(kept.size(), bytes.size());
    EXPECT_EQ(kept, bytes.substr(bytes.size() - kept.size()));
    EXPECT_TRUE(cli.leftNothing());
}

// The BMC type for real: a collector service in this process, its BMC
// requests going to the simulator; kelocli is the test entry, whose 30 s
// polls take 1.5 s at factor 20.
struct BmcCollectRoot : CollectRoot {
    BmcCollectRoot() {
        std::filesystem::copy_file(test::TempInstallRoot::buildDir() + "/tests/kelo_test_kelocli",
                                   root().file("bin/kelocli"), std::filesystem::copy_options::overwrite_existing);
        root().write("config/Kelo.ini", "[Kelo_System]\nKelo_socket_port=" + std::to_string(service.port()) + "\n");
        service.setBmcLink(bmc.link());
    }
    std::vector<std::string> command(const std::string& path, const std::string& capMib = "10") const {
        return {"/usr/bin/env", "KELOCLI_TEST_CLOCK_FACTOR=20", root().file("bin/kelocli"), "collectlog", "-p", path,
                "-t", "Tarn", "-s", capMib};
    }
    std::string packedDump(const std::string& path) const {
        const auto packages = names(path);
        if (packages.size() != 1) return "packages: " + std::to_string(packages.size());
        return CommandManage::execCommand({"unzip", "-p", path + "/" + packages[0], "tarnlog/dump.tar.gz"}).message();
    }
    test::FixtureCollectorService service{root(), {}};
    test::SimBmc bmc;
};

TEST(LogCollectOpTest, BmcTypeToItsPackageOrItsCode) {
    const std::string progress = "\rThe current log collection progress is 20%\rThe current log collection progress is 70%"
                                 "\rThe current log collection progress is 100%\n";
    struct Case {
        std::string dump;
        std::string cap;  // -s in MiB
        int status;
        std::string out;
    };
    const std::vector<Case> cases{
        {"dump bytes", "10", 0, progress + "log collect operation success.\n"},
        {std::string(2 * 1048576, 'x'), "1", 448 & 0xff,
         progress + "Tarn log collection failed because the log size exceeded the specified max size.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        BmcCollectRoot cli;
        test::scriptBmcDump(cli.bmc.redfish(), {.progress = {"20%", "70%"}, .dump = c.dump});
        test::TempDir target;
        const test::ProgramResult done = test::runProgram(cli.command(target.path(), c.cap));
        EXPECT_EQ(done.status, c.status) << done.err;
        EXPECT_EQ(done.out, c.out);
        if (c.status == 0) EXPECT_EQ(cli.packedDump(target.path()), c.dump);
        else EXPECT_TRUE(cli.names(target.path()).empty());
        EXPECT_TRUE(cli.leftNothing());
    }
}

// Two runs at once: the second is refused while the first waits for the
// BMC's task, which the test ends only after the refusal; a third run after
// the first has ended collects again.
TEST(LogCollectOpTest, TwoRunsAtOnceGiveTheSecond160) {
    BmcCollectRoot cli;
    test::scriptBmcDump(cli.bmc.redfish(), {.progress = {}, .endState = "Running"});
    test::TempDir first;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    test::ProgramChild running(cli.command(first.path()), out[1]);
    ::close(out[1]);
    ASSERT_TRUE(cli.bmc.redfish().waitFor([](const sim::RedfishRecord& r) { return r.path == test::BmcDumpScript::TASK; },
                                          std::chrono::seconds(60)));

    test::TempDir second;
    const test::ProgramResult refused = test::runProgram(cli.command(second.path()));
    EXPECT_EQ(refused.status, 160);
    EXPECT_EQ(refused.out, "log collect is already running, please wait.\n");
    EXPECT_TRUE(cli.names(second.path()).empty());

    cli.bmc.redfish().clearScript();
    test::scriptBmcDump(cli.bmc.redfish(), {.progress = {}});
    const test::ProgramResult ended = running.wait();
    ::close(out[0]);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(cli.packedDump(first.path()), "dump bytes");
    EXPECT_TRUE(cli.leftNothing());

    const test::ProgramResult again = test::runProgram(cli.command(second.path()));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(cli.packedDump(second.path()), "dump bytes");
    EXPECT_TRUE(cli.leftNothing());
}

}  // namespace
}  // namespace kelo
