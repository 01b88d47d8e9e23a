/*
 * Exercises process measuring, signalling, user changes and BMC and host address setup, from pure
 * text parsing up to real children and a virtual link. Requests mostly enter through getAllInfo,
 * which takes a request name with its values and answers with a code and a message; a
 * measurement's numbers are then read from items(). Measurements on a FakeClock need a second
 * thread that advances it while the measuring call sleeps. BMC cases install a fake transport
 * through setIpmiTransport, which is shared state that FakeBmc clears when it is destroyed. Steps
 * that would change or end the test program itself run in a forked child.
 */
#include "lib/common/foundation/process/LinuxProcess.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "testsupport/FakeIpmiTransport.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RecordingTools.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn so that children inherit the environment. It names the C library's global
// variable, so the declaration has to stay outside the namespaces.
extern char** environ;

namespace kelo {
namespace {

namespace fs = std::filesystem;
using log::Level;

// Children of a program file of their own, so that matching by program never
// touches another test's processes.
class Children {
public:
    // Copies the source program into the install root under its own name, which gives the children
    // an executable path that no other process shares.
    explicit Children(const test::TempInstallRoot& root, const std::string& from = "/usr/bin/sleep",
                      const std::string& name = "kelo-test-child")
        : path_(root.file("bin/" + name)) {
        fs::copy_file(from, path_, fs::copy_options::overwrite_existing);
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // SIGKILL also ends children that are stopped, and the wait then collects them, so neither
    // running children nor zombies outlive the test.
    ~Children() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Takes the arguments by value because argv points into these strings, which must stay in
    // place until posix_spawn has returned. The default "30" makes a copied sleep run for thirty
    // seconds.
    pid_t start(std::vector<std::string> args = {"30"}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Drops what the child prints; a copy of yes would otherwise flood the test's output.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv{const_cast<char*>(path_.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, path_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error instead of setting errno. The throw comes after the file
        // actions are destroyed, so they are released on failure as well.
        if (rc != 0) throw std::runtime_error("spawn failed");
        pids_.push_back(pid);
        return pid;
    }
    // The signal that ended the child (0 when it exited), after reaping it.
    int reap(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A reaped pid can be given to a new process, so it must leave the list before the
        // destructor sends its signals.
        std::erase(pids_, pid);
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<pid_t> pids_;
};

std::string stateOf(pid_t pid) { return LinuxProcess().getProcessState(pid); }

// Polls for up to 500 times 10 ms, about five seconds, and then checks a last time. Needed for
// changes the kernel makes in its own time, such as a child stopping or exiting.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Moves a fake clock past the measuring pause once the measurement sleeps.
class PauseAdvancer {
public:
    // Runs the optional callback while the measuring call sleeps, that is between its first and
    // second reading, and then lets one second pass. The clock is held by reference and must
    // outlive this object.
    PauseAdvancer(FakeClock& clock, std::function<void()> during = {})
        : thread_([&clock, during] {
              if (!clock.awaitSleepers(1)) return;
              if (during) during();
              clock.advance(std::chrono::seconds(1));
          }) {}
    // Joining here means that leaving the enclosing block also ends the callback's writes, so the
    // test can change the fixture files again.
    ~PauseAdvancer() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(ProcessParsers, ReadTheProcTexts) {
    // Adds the first eight columns: 10 + 20 + ... + 80 = 360. The last two, 900 and 1000, are
    // guest times, which Linux already includes in the user and nice columns; adding them would
    // count them twice.
    EXPECT_EQ(LinuxProcess::parseSystemCpuTicks("cpu  10 20 30 40 50 60 70 80 900 1000\ncpu0 1 1 1 1\n"), 360u);
    // Fewer columns are accepted and summed as they are: 1 + 2 + 3 + 4 = 10.
    EXPECT_EQ(LinuxProcess::parseSystemCpuTicks("cpu 1 2 3 4\n"), 10u);
    EXPECT_ANY_THROW(LinuxProcess::parseSystemCpuTicks("intr 1 2\n"));

    // The command name may hold blanks and parentheses.
    const std::string stat = "42 (a b) c) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 1 0 100 1000 50";
    // User and kernel ticks are the 12th and 13th fields after the last parenthesis, here 17 + 5 =
    // 22. Counting from the start of the line would go wrong with the blanks in the name.
    EXPECT_EQ(LinuxProcess::parseProcessCpuTicks(stat), 22u);
    EXPECT_EQ(LinuxProcess::parseProcessState(stat), "S");
    // A line cut short before the tick fields yields 0 instead of an exception.
    EXPECT_EQ(LinuxProcess::parseProcessCpuTicks("42 (x) S 1 2"), 0u);
    EXPECT_EQ(LinuxProcess::parseProcessState("garbage"), "");

    EXPECT_EQ(LinuxProcess::parseRss("Name:\tx\nVmRSS:\t    1234 kB\nThreads:\t1\n"), 1234u * 1024u);
    // Kernel threads have no VmRSS line, so its absence means 0 bytes and not an error.
    EXPECT_EQ(LinuxProcess::parseRss("Name:\tkthreadd\nThreads:\t1\n"), 0u);

    struct Unit {
        const char* unit;
        uint64_t factor;
    };
    // Units step by powers of 1024 and letter case does not matter. An empty or unknown unit has
    // the factor 1, leaving the number as plain bytes.
    for (const auto& u : {Unit{"kB", 1024}, Unit{"KB", 1024}, Unit{"mb", 1048576}, Unit{"GB", 1073741824},
                          Unit{"tb", 1099511627776}, Unit{"PB", 1125899906842624}, Unit{"", 1}, Unit{"bytes", 1}}) {
        EXPECT_EQ(Process::convertStringToSize(u.unit), u.factor) << u.unit;
    }
    EXPECT_EQ(Process::exchangeMaskInt(24), "255.255.255.0");
    // Twenty leading one bits fill two bytes and half of the third: 11110000 is 240.
    EXPECT_EQ(Process::exchangeMaskInt(20), "255.255.240.0");
    // Length 0 is an edge case of its own: shifting a 32-bit value by 32 is undefined in C++, so a
    // plain shift could not be relied on for it.
    EXPECT_EQ(Process::exchangeMaskInt(0), "0.0.0.0");
    EXPECT_EQ(Process::exchangeMaskInt(32), "255.255.255.255");

    EXPECT_EQ(Process::parseIPv4("192.168.0.1"), (std::vector<uint8_t>{192, 168, 0, 1}));
    // The whole text must be four decimal parts from 0 to 255. Signs, blanks, a trailing line
    // feed, an empty part and a four-digit part are refused.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.x", "1..2.3", " 1.2.3.4", "1.2.3.4\n",
                            "-1.2.3.4", "1.2.3.0004"}) {
        EXPECT_FALSE(Process::parseIPv4(bad)) << bad;
    }
    EXPECT_TRUE(LinuxProcess::isInterfaceName("veth"));
    EXPECT_TRUE(LinuxProcess::isInterfaceName("eth0.100"));
    // The sixteen-letter name is one too long, as Linux allows 15 characters. A leading dash could
    // be taken for an option by the command that receives the name.
    for (const char* bad : {"", "-veth", "veth;reboot", "a b", "abcdefghijklmnop", "veth\n", "../x"}) {
        EXPECT_FALSE(LinuxProcess::isInterfaceName(bad)) << bad;
    }
}

TEST(ProcessMeasurement, ArithmeticOverAFixtureProcTree) {
    test::TempInstallRoot root;
    const std::string proc = root.file("proc");
    const std::string program = "/opt/kelo/bin/Monitor";
    // Writes both counters of one reading: the machine's total and the ticks of process 7. The
    // trailing 77s are guest columns and must not affect the result.
    const auto writeTicks = [&](uint64_t system, uint64_t user, uint64_t kernel) {
        root.write("proc/stat", "cpu  " + std::to_string(system) + " 0 0 0 0 0 0 0 77 77\n");
        root.write("proc/7/stat", "7 (Monitor) S 1 7 7 0 -1 0 0 0 0 0 " + std::to_string(user) + " " +
                                      std::to_string(kernel) + " 0 0 20 0 1 0 1 1 1");
    };
    writeTicks(1000, 10, 10);
    root.write("proc/7/status", "Name:\tMonitor\nVmRSS:\t 2048 kB\n");
    // The link's target need not exist; the process is matched by where its exe link points.
    fs::create_symlink(program, root.file("proc/7/exe"));
    // Another process whose command line merely mentions the program.
    root.write("proc/8/stat", "8 (sh) S 1 8 8 0 -1 0 0 0 0 0 500 500 0 0 20 0 1 0 1 1 1");
    // The explicit length keeps the zero bytes between the arguments; without it the string would
    // end after "sh".
    root.write("proc/8/cmdline", std::string("sh\0-c\0/opt/kelo/bin/Monitor\0", 29));
    fs::create_symlink("/bin/sh", root.file("proc/8/exe"));

    FakeClock clock;
    LinuxProcess process(clock, proc);
    Value measured;
    {
        PauseAdvancer advance(clock, [&] { writeTicks(2000, 160, 110); });
        measured = process.collectProcessInfo(Value::array(), Value::array({program}), std::chrono::seconds(1));
    }
    // The machine advances by 2000 - 1000 = 1000 ticks and the process by 270 - 20 = 250, giving
    // 0.25. Memory is 2048 kB times 1024.
    EXPECT_EQ(toJsonText(measured), "[0.25, 2097152]");

    // Process ticks beyond the system's give 0, as does no process at all.
    writeTicks(1000, 0, 0);
    {
        // The process gains 200 ticks while the system gains only 10. The ratio of 20 is no
        // possible share, so 0 is reported, while the memory value stays valid.
        PauseAdvancer advance(clock, [&] { writeTicks(1010, 100, 100); });
        measured = process.collectProcessInfo(Value::array(), Value::array({program}), std::chrono::seconds(1));
    }
    EXPECT_EQ(toJsonText(measured), "[0, 2097152]");

    // Without a readable process table the given ids are used.
    LinuxProcess noTable(clock, root.file("no-proc"));
    {
        PauseAdvancer advance(clock);
        // Id 7 is taken from the caller here, but this root has no files for it either, so both
        // numbers are 0.
        measured = noTable.collectProcessInfo(Value::array({7}), Value::array({program}), std::chrono::seconds(1));
    }
    EXPECT_EQ(toJsonText(measured), "[0, 0]");
}

TEST(ProcessResource, GetInfoMeasuresTheRunningProgram) {
    test::TempInstallRoot root;
    // yes writes without pause and so uses processor time; a sleeping child would measure as 0.
    Children children(root, "/usr/bin/yes", "kelo-busy");
    children.start({});

    LinuxProcess process;
    EXPECT_EQ(toJsonText(process.items()), "[0, 0]");
    EXPECT_EQ(process.getAllInfo("getInfo", Value::array(), Value::array({children.path()})), ResultPair(200, "OK."));
    const Value items = process.items();
    ASSERT_TRUE(items.is_array() && items.size() == 2);
    EXPECT_GT(items[0].get<double>(), 0.0);
    // The share is of the whole machine's ticks, so a busy process cannot exceed 1.
    EXPECT_LE(items[0].get<double>(), 1.0);
    EXPECT_GT(items[1].get<uint64_t>(), 0u);
}

TEST(ProcessResource, GetInfoWithNothingToMeasure) {
    FakeClock clock;
    LinuxProcess process(clock);
    {
        PauseAdvancer advance(clock);
        // A program with no running process is not an error: the request succeeds and the items
        // are zeros.
        EXPECT_EQ(process.getAllInfo("getInfo", Value::array(), Value::array({"/no/such/program"})),
                  ResultPair(200, "OK."));
    }
    EXPECT_EQ(toJsonText(process.items()), "[0, 0]");
    // Both values must be arrays. No thread advances the fake clock for these two calls, so the
    // refusal has to come before the measuring pause.
    EXPECT_EQ(process.getAllInfo("getInfo", "1", Value::array()), ResultPair(400, "invalid parameter type string."));
    EXPECT_EQ(process.getAllInfo("getInfo", Value::array(), nullptr), ResultPair(400, "invalid parameter type null."));
}

TEST(ProcessResource, StopChildSparesOnlyTheGivenId) {
    test::TempInstallRoot root;
    Children children(root);
    const pid_t a = children.start(), b = children.start(), c = children.start();
    LinuxProcess process;
    test::LogCapture capture(log::serviceLogger());

    // The first value is the id to spare, the second the program whose other processes are killed.
    EXPECT_EQ(process.getAllInfo("stopChild", b, children.path()), ResultPair(200, "OK."));
    // Waits for the child to end. SIGKILL tells a killed child from one whose sleep simply ran
    // out, for which reap gives 0.
    EXPECT_EQ(children.reap(a), SIGKILL);
    EXPECT_EQ(children.reap(c), SIGKILL);
    EXPECT_EQ(stateOf(b), "S");
    EXPECT_TRUE(capture.contains("Killed child " + std::to_string(a) + ".", Level::Info));

    // Id 0 matches no child, so the one spared before is killed now.
    EXPECT_EQ(process.getAllInfo("stopChild", 0, children.path()), ResultPair(200, "OK."));
    EXPECT_EQ(children.reap(b), SIGKILL);
    // The program file still exists but nothing runs it, which counts as success. Only a path that
    // does not exist is answered with 400, as checked below.
    EXPECT_EQ(process.getAllInfo("stopChild", 0, children.path()), ResultPair(200, "OK."));
    EXPECT_TRUE(capture.contains("No child process found.", Level::Debug));

    EXPECT_EQ(process.getAllInfo("stopChild", 0, "/no/such/program"),
              ResultPair(400, "invalid path ['/no/such/program']."));
    EXPECT_EQ(process.getAllInfo("stopChild", "0", children.path()), ResultPair(400, "invalid parameter type string."));
    EXPECT_EQ(process.getAllInfo("nothing"), ResultPair(404, "no handler for request ['nothing']."));
}

TEST(ProcessResource, DealProcWakesStoppedProcesses) {
    test::TempInstallRoot root;
    Children children(root);
    const pid_t stopped = children.start();
    // sleep 0 ends at once and stays a zombie, because Children does not wait for it before its
    // destructor runs.
    const pid_t zombie = children.start({"0"});
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    // Both changes happen after the calls that cause them have returned, so the test must wait
    // until they are visible before it sends the request.
    ASSERT_TRUE(eventually([&] { return stateOf(stopped) == "T" && stateOf(zombie) == "Z"; }));

    test::LogCapture capture(log::serviceLogger());
    LinuxProcess process;
    EXPECT_EQ(process.getAllInfo("dealProc", children.path()), ResultPair(200, "OK."));
    // Back to S means the process was continued and sleeps on; it was neither killed nor started
    // anew.
    EXPECT_TRUE(eventually([&] { return stateOf(stopped) == "S"; }));
    // A zombie no longer runs its program file, so it is not one of the
    // program's processes and is left to its parent.
    EXPECT_EQ(stateOf(zombie), "Z");
    EXPECT_TRUE(capture.contains(children.path() + "[" + std::to_string(stopped) + "] state is T.", Level::Warning));
    EXPECT_TRUE(capture.contains("Continue pid:" + std::to_string(stopped) + ".", Level::Info));
    EXPECT_EQ(process.getAllInfo("dealProc", "/no/such/program"), ResultPair(400, "invalid path ['/no/such/program']."));
}

TEST(ProcessResource, RunAsUserRefusals) {
    LinuxProcess process;
    EXPECT_EQ(process.getAllInfo("runAsUser", "kelo-no-such-user"),
              ResultPair(400, "user kelo-no-such-user does not exist."));
    EXPECT_EQ(process.getAllInfo("runAsUser", 5), ResultPair(400, "request failed."));
    const uid_t before = ::geteuid();
    // Only a test running as root can tell that a refused request left its user unchanged at 0.
    if (before == 0) {
        // A uid-0 target is refused and nothing changes.
        EXPECT_EQ(process.getAllInfo("runAsUser", "root"), ResultPair(400, "request failed."));
        EXPECT_EQ(::geteuid(), 0u);
    }
}

// Dropping root cannot be undone, so it happens in a forked child. The child's exit code names the
// check that failed, from 10 to 15, and 0 means that all held.
TEST(ProcessResource, RunAsUserDropsEverything) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    // getpwnam returns storage that a later lookup may overwrite, so the ids are copied out before
    // runAsUser runs.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LinuxProcess process;
        if (process.getAllInfo("runAsUser", "nobody") != ResultPair(200, "OK.")) _exit(10);
        uid_t r, e, s;
        gid_t gr, ge, gs;
        getresuid(&r, &e, &s);
        getresgid(&gr, &ge, &gs);
        // Real, effective and saved ids must all change: a saved id of 0 would let the process
        // become root again.
        if (r != uid || e != uid || s != uid) _exit(11);
        if (gr != gid || ge != gid || gs != gid) _exit(12);
        gid_t groups[64];
        // Returns -1 when the process has more than 64 groups, which ends the child with 13 and
        // not with an incomplete check.
        const int n = ::getgroups(64, groups);
        if (n < 0) _exit(13);
        for (int i = 0; i < n; ++i) {
            if (groups[i] == 0) _exit(14);
        }
        // Tries to take root back; a single success means that the drop was not final.
        if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0) _exit(15);
        // _exit leaves without running the exit handlers and buffered output inherited from the
        // test program.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessResource, DoExitKillsTheCaller) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LinuxProcess process;
        process.getAllInfo("doExit");
        // Reached only if doExit returns. The child then exits normally with 3, and the parent's
        // check for a signal fails.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// A BMC that answers the LAN parameter frames.
struct FakeBmc {
    // All zeros stands for a channel without an address, and the segment check then passes without
    // reading the mask.
    std::vector<uint8_t> channel1Address{0, 0, 0, 0};
    std::vector<uint8_t> channel1Mask{255, 255, 255, 0};
    // Completion code put into the answers to set frames; 0 is success.
    uint8_t setCompletion = 0;
    bool answerGets = true;

    // The responder keeps a pointer to this object, so the object must stay alive and in place
    // while requests are sent. Fields changed after the call still take effect, as they are read
    // for each request.
    std::shared_ptr<test::FakeIpmiTransport> install() {
        auto transport = std::make_shared<test::FakeIpmiTransport>();
        transport->setResponder([this](const IpmiFrame& request) -> IpmiFrame {
            // Byte 4 tells a read (2) from a set (1), and byte 6 selects the address (3) or else
            // the mask. The size check comes first because byte 6 is read below.
            if (request.size() >= 7 && request[4] == 2 && answerGets) {
                const auto& bytes = request[6] == 3 ? channel1Address : channel1Mask;
                // Completion code 0 sits at index 5 and the four address bytes start at index 7.
                return {0x1c, 9, 52, request[3], 2, 0, 0x11, bytes[0], bytes[1], bytes[2], bytes[3]};
            }
            if (request.size() >= 7 && request[4] == 1) return {0x1c, 3, 52, request[3], 1, setCompletion};
            // An empty frame stands for no answer, which is what reads get when answerGets is
            // false.
            return {};
        });
        setIpmiTransport(transport);
        return transport;
    }
    ~FakeBmc() { setIpmiTransport(nullptr); }
};

TEST(ProcessBmcSide, FramesAndAnswers) {
    FakeBmc bmc;
    bmc.channel1Address = {10, 0, 0, 5};
    auto transport = bmc.install();

    EXPECT_EQ(Process::getBMCIPAndNetmask(1), ResultPair(0, "10.0.0.5"));
    EXPECT_EQ(Process::getBMCIPAndNetmask(2), ResultPair(0, "255.255.255.0"));
    EXPECT_EQ(Process::getBMCIPAndNetmask(3), ResultPair(1, "Failed to obtain Tarn IP address information."));
    const auto sent = transport->sent();
    // Selector 3 is neither address nor mask and is refused without sending a frame, so only two
    // were sent.
    ASSERT_EQ(sent.size(), 2u);
    // The second byte counts the seven bytes after it. Reads ask channel 1, for parameter 3
    // (address) or 6 (mask).
    EXPECT_EQ(sent[0], (IpmiFrame{1, 7, 48, 0, 2, 1, 3, 0, 0}));
    EXPECT_EQ(sent[1], (IpmiFrame{1, 7, 48, 0, 2, 1, 6, 0, 0}));

    // Short answers and completion codes other than 0 fail with the answer.
    transport->queueAnswer({0x1c, 9, 52, 0, 2, 0xC1, 0x11, 1, 2, 3, 4});
    EXPECT_EQ(Process::getBMCIPAndNetmask(1),
              ResultPair(1, "Failed to obtain Tarn IP address information. Error message:[28, 9, 52, 0, 2, 193, 17, 1, "
                            "2, 3, 4]"));
    // The code reports success but no address bytes follow, so the length has to be checked before
    // they are read.
    transport->queueAnswer({0x1c, 9, 52, 0, 2, 0});
    EXPECT_EQ(Process::getBMCIPAndNetmask(1).code, 1);
    // With no transport installed the request fails with an empty answer and does not crash.
    setIpmiTransport(nullptr);
    EXPECT_EQ(Process::getBMCIPAndNetmask(1),
              ResultPair(1, "Failed to obtain Tarn IP address information. Error message:[]"));
}

TEST(ProcessBmcSide, NetworkSegmentCheck) {
    struct Case {
        const char* name;
        std::vector<uint8_t> address, mask;
        const char* newAddress;
        const char* newMask;
        ResultPair expected;
        size_t frames;
    };
    const ResultPair pass(0, "Pass network segment check");
    const ResultPair conflict(1, "Tarn network segment conflict");
    const Case cases[] = {
        {"channel1_unset", {0, 0, 0, 0}, {255, 255, 255, 0}, "169.254.1.1", "255.255.255.0", pass, 1},
        {"same_network", {192, 168, 5, 9}, {255, 255, 255, 0}, "192.168.5.1", "255.255.255.0", conflict, 2},
        {"other_network", {192, 168, 5, 9}, {255, 255, 255, 0}, "192.168.6.1", "255.255.255.0", pass, 2},
        // Overlaps that one mask alone would miss.
        {"inside_wider_bmc_net", {192, 168, 0, 10}, {255, 255, 0, 0}, "192.168.5.1", "255.255.255.0", conflict, 2},
        {"bmc_inside_wider_new_net", {192, 168, 5, 9}, {255, 255, 255, 0}, "192.168.0.1", "255.255.0.0", conflict, 2},
    };
    for (const auto& c : cases) {
        // A new fake for each case starts with an empty list of sent frames, which the count below
        // depends on.
        FakeBmc bmc;
        bmc.channel1Address = c.address;
        bmc.channel1Mask = c.mask;
        auto transport = bmc.install();
        EXPECT_EQ(Process::checkNetworkSeg(c.newAddress, c.newMask), c.expected) << c.name;
        // One frame when the address is unset, since the mask is then not needed; otherwise one
        // for the address and one for the mask.
        EXPECT_EQ(transport->sent().size(), c.frames) << c.name;
    }
    FakeBmc silent;
    silent.answerGets = false;
    silent.install();
    EXPECT_EQ(Process::checkNetworkSeg("1.2.3.4", "255.0.0.0"),
              ResultPair(1, "Get Tarn IP error:Failed to obtain Tarn IP address information. Error message:[]"));
}

TEST(ProcessBmcSide, ConfigBmcSetsChannelNine) {
    test::TempInstallRoot root;
    FakeBmc bmc;
    auto transport = bmc.install();
    EXPECT_EQ(Process::configBMCIPv4("169.254.1.1", "255.255.255.0"), ResultPair(0, "Config Tarn IP successfully"));
    const auto sent = transport->sent();
    // The first frame is the segment check's read of channel 1, whose address is unset here. The
    // other two set address and mask on channel 9.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], (IpmiFrame{1, 9, 48, 0, 1, 9, 3, 169, 254, 1, 1}));
    EXPECT_EQ(sent[2], (IpmiFrame{1, 9, 48, 0, 1, 9, 6, 255, 255, 255, 0}));

    // Appears as 213 in the error text, since the answer's bytes are listed in decimal.
    bmc.setCompletion = 0xD5;
    EXPECT_EQ(Process::configBMCIPv4("169.254.1.1", "255.255.255.0"),
              ResultPair(1, "Failed to configure the Tarn IP. Error message:[28, 3, 52, 0, 1, 213]"));

    // A conflict sends no set frame and answers through configIP with 400.
    FakeBmc conflicting;
    conflicting.channel1Address = {169, 254, 1, 7};
    auto second = conflicting.install();
    LinuxProcess process;
    const auto answer =
        process.getAllInfo("configIP", Value::array({"169.254.1.1", "255.255.255.0", "169.254.1.2", "255.255.255.0",
                                                     "veth", nullptr}));
    EXPECT_EQ(answer, ResultPair(400, "Failed to verify the Tarn network segment:Tarn network segment conflict"));
    for (const auto& frame : second->sent()) EXPECT_NE(frame[4], 1) << "a set frame was sent";
}

TEST(ProcessBmcSide, ConfigIpRefusesMalformedRequests) {
    test::TempInstallRoot root;
    FakeBmc bmc;
    auto transport = bmc.install();
    LinuxProcess process;
    const ResultPair invalid(400, "invalid parameter.");
    const Value good = Value::array({"169.254.1.1", "255.255.255.0", "169.254.1.2", "255.255.255.0", "veth", 3});
    // Copies the well-formed request and replaces one value, so that each refusal can be traced to
    // that value.
    const auto with = [&](size_t index, Value v) {
        Value request = good;
        request[index] = std::move(v);
        return request;
    };
    const Value requests[] = {
        Value::array({"169.254.1.1", "255.255.255.0"}),
        "169.254.1.1",
        with(0, "169.254.1"),
        with(2, "169.254.1.2; reboot"),
        with(3, 24),
        with(4, "-veth"),
        with(4, "veth up; ip link del eth0"),
        with(4, "averyveryverylongname"),
        with(4, "eth0"),  // a real interface, but not the host link
    };
    for (const auto& request : requests) {
        // One fixed answer serves every malformed request, whether its shape, an address, a mask
        // or the link name is wrong.
        EXPECT_EQ(process.getAllInfo("configIP", request), invalid) << toJsonText(request);
    }
    // Without a configured host link nothing is accepted.
    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_nic", "");
    EXPECT_EQ(process.getAllInfo("configIP", good), invalid);
    // Covers all the requests above: they were refused before any frame went out, not even the
    // read for the segment check.
    EXPECT_TRUE(transport->sent().empty());
}

// Outside its namespace a test program reads the host link's addresses but
// changes none: the flush, the add and the fallback are refused unrun.
TEST(ProcessHostSide, HostLinkAddressesAreLeftAloneOutsideATestNamespace) {
    test::TempInstallRoot root;
    test::RecordingTools tools;
    // Lets ifconfig be recorded, so that a fallback to it would show in the calls checked below.
    tools.add("ifconfig");
    const ResultPair result = LinuxProcess::configKeloIPv4("169.254.0.2", "255.255.255.0", "kelo-veth");
    EXPECT_EQ(result.code, 22) << result.toValue();
    EXPECT_NE(result.message().find("Refused to change the host's network outside a test namespace."),
              std::string::npos)
        << result.message();
    // Only the query ran. The refused flush and add would have appeared here as further ip calls.
    EXPECT_EQ(tools.callsOf("ip"), std::vector<std::string>{"ip addr show kelo-veth"});
    EXPECT_EQ(tools.callsOf("ifconfig"), std::vector<std::string>{});
}

TEST(ProcessHostSide, ConfigIpOnAVethPairIsIdempotent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempInstallRoot root;
    // configIP accepts only the configured link, so this must name the virtual one before the
    // request is made.
    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_nic", "kelo-veth");
    FakeBmc bmc;
    bmc.install();
    // The host link of a namespace the test enters, so nothing reaches the host's network.
    test::TestNetwork network({test::TestVeth{"kelo-veth", "kelo-bmc", "", "", false}});
    test::inNamespace(network.first(), "kelo-veth", [] {
        const auto run = [](Command cmd) { return CommandManage::execCommand(cmd); };
        // Queries the link anew on each use, so the checks see the kernel's present state.
        const auto addresses = [&] {
            return run({"ip", "-4", "-o", "addr", "show", "dev", "kelo-veth"}).message();
        };

        LinuxProcess process;
        const Value request = Value::array({"169.254.0.1", "255.255.255.0", "169.254.0.2", "255.255.255.0",
                                            "kelo-veth", 7});
        // Code 0 means the address is free to set, 1 that address and mask are already there, and
        // 2, checked at the end, that the link does not exist.
        EXPECT_EQ(LinuxProcess::checkLocalIP("169.254.0.2", "255.255.255.0", "kelo-veth"),
                  ResultPair(0, "IP and netmask not exist."));
        EXPECT_EQ(process.getAllInfo("configIP", request), ResultPair(200, "OK."));
        EXPECT_NE(addresses().find("inet 169.254.0.2/24"), std::string::npos) << addresses();
        EXPECT_EQ(LinuxProcess::checkLocalIP("169.254.0.2", "255.255.255.0", "kelo-veth"),
                  ResultPair(1, "IP and netmask exist."));

        // Again: nothing changes on the host.
        EXPECT_EQ(LinuxProcess::configKeloIPv4("169.254.0.2", "255.255.255.0", "kelo-veth"),
                  ResultPair(0, "Kelo IP is already exist, doesn't need configure it."));
        // Repeating the whole request must also succeed, although the host address is already in
        // place.
        EXPECT_EQ(process.getAllInfo("configIP", request), ResultPair(200, "OK."));

        // A new address replaces the old one.
        EXPECT_EQ(LinuxProcess::configKeloIPv4("169.254.9.2", "255.255.0.0", "kelo-veth"),
                  ResultPair(0, "Configure Kelo IP successfully."));
        const std::string now = addresses();
        EXPECT_NE(now.find("inet 169.254.9.2/16"), std::string::npos) << now;
        // Without the flush both addresses would remain on the link, so the old one's absence
        // matters as much as the new one's presence.
        EXPECT_EQ(now.find("169.254.0.2"), std::string::npos) << now;

        EXPECT_EQ(LinuxProcess::checkLocalIP("169.254.0.2", "255.255.255.0", "kelo-none").code, 2);
    });
}

}  // namespace
}  // namespace kelo
