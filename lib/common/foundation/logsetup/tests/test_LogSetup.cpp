/*
 * Checks logging set-up in three ways: direct calls for the choice of configuration and the
 * parsing of handler arguments, real processes, and initLogger inside the test process. For the
 * processes a probe binary is copied under various program names, since the name decides which
 * configuration applies, and its stdout and log files are examined. The in-process tests replace
 * the clock, debug entry, channel and syslog socket. They share process-wide logger state, so
 * resetLoggerForTest has to come between one set-up and the next.
 */
#include "lib/common/foundation/logsetup/LogSetup.h"

#include "lib/common/foundation/files/ChannelCaller.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string probePath() { return test::TempInstallRoot::buildDir() + "/tests/kelo_log_probe"; }

// Copies the probe into <root>/bin under a program's name.
std::string installProbeAs(const test::TempInstallRoot& root, const std::string& name) {
    const std::string to = root.file("bin/" + name);
    fs::copy_file(probePath(), to, fs::copy_options::overwrite_existing);
    return to;
}

// A status of -1 means there is no exit code: the pipe could not be made, or the child was ended
// by a signal, as after a timeout. A failed exec shows as 127.
struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a program from an argument list, its stdout captured, killed after the timeout.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = 20s) {
    // Both ends close on exec, but the copy that dup2 places on descriptor 1 does not inherit that
    // flag. The program therefore holds the pipe only as its stdout, and the parent sees end of
    // file once that is closed.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // execv takes an array of non-const pointers ended by a null one. The casts are sound
        // because the strings are not modified, and they outlive the call.
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (true) {
        // The remaining time is worked out anew on each round, so a child that keeps printing
        // cannot extend its deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // Zero means the time ran out and a negative result may be an interrupted call. Going
        // round again handles both: the check above either kills the child or polls for what is
        // left.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // poll also wakes when the writer hangs up; read then returns 0, which is the normal way
        // out of the loop.
        if (n <= 0) break;
        result.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Collects the child on both ways out of the loop, so neither a finished nor a killed program
    // stays behind as a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Answers bare file names as a set, so that comparisons ignore directory order. The log folder
// must exist, since the iterator throws otherwise.
std::set<std::string> logFiles(const test::TempInstallRoot& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.file("log"))) names.insert(entry.path().filename().string());
    return names;
}

TEST(LogConfigFor, ProgramNamesChooseFileAndSection) {
    struct Case {
        const char* name;
        const char* file;
        // No value means that the name belongs to no known program, which gets the section without
        // a suffix.
        std::optional<std::string> suffix;
    };
    // The match is on the whole name and on case: "monitor" and "Monitor2" fall through to no
    // suffix although "Monitor" is known. zilctl and kelocli share the suffix "cli" but in
    // different files.
    const Case cases[] = {
        {"Monitor", "./config/logging.cfg", "Monitor"},
        {"Manager", "./config/logging.cfg", "Manager"},
        {"Kelo_RedfishMain", "./config/logging.cfg", "Kelo_RedfishMain"},
        {"zil", "./tools/zil/logging.cfg", "zil"},
        {"zilctl", "./tools/zil/logging.cfg", "cli"},
        {"kelocli", "./config/logging_cli.cfg", "cli"},
        {"DiskHealth", "./config/logging.cfg", "cli"},
        {"Tessaly", "./config/logging.cfg", "cli"},
        {"monitor", "./config/logging.cfg", std::nullopt},
        {"Monitor2", "./config/logging.cfg", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto choice = logConfigFor(c.name);
        EXPECT_EQ(choice.file, c.file) << c.name;
        EXPECT_EQ(choice.sectionSuffix, c.suffix) << c.name;
    }
}

TEST(ParseHandlerArgs, ReadsTheListForms) {
    EXPECT_EQ(parseHandlerArgs("('./log/common.log', 'a', 10485760, 5)"),
              Value::array({"./log/common.log", "a", 10485760, 5}));
    // The comma inside quotes does not split the item, None, True and False become null and
    // booleans, and the trailing comma adds no fifth or sixth value beyond those listed.
    EXPECT_EQ(parseHandlerArgs(" ( \"x,y\" , None,True,False, -3 , ) "), Value::array({"x,y", nullptr, true, false, -3}));
    // A bare dotted name is kept as text; the parser does not look it up.
    EXPECT_EQ(parseHandlerArgs("(sys.stdout,)"), Value::array({"sys.stdout"}));
    EXPECT_EQ(parseHandlerArgs("('it\\'s',)"), Value::array({"it's"}));
    EXPECT_EQ(parseHandlerArgs("()"), Value::array());
    // The rejected forms lack the parentheses, a comma or a closing quote, or hold an expression.
    // Calls and arithmetic such as 10*1024 are refused, not evaluated.
    for (const char* bad : {"'a.log', 'a'", "('a.log' 'a')", "('a.log", "(os.system('x'))", "(1 2)", "(10*1024)"})
        EXPECT_THROW(parseHandlerArgs(bad), std::invalid_argument) << bad;
}

// ------------------------------------------------- programs, for real

TEST(LoggerProcesses, EachProgramOpensExactlyItsOwnLogFiles) {
    struct Case {
        const char* program;
        std::set<std::string> files;
    };
    // What a program without a section of its own opens. zil.log is not in the list, because it
    // belongs to the separate zil configuration.
    const std::set<std::string> all = {"common.log",    "http_server.log", "service.log", "nicErrorStatistics.log",
                                       "Tarn_event.log", "kmsg.log",        "cli.log"};
    const Case cases[] = {
        {"Monitor", {"common.log", "service.log", "nicErrorStatistics.log", "Tarn_event.log", "kmsg.log"}},
        {"Manager", {"common.log"}},
        {"Kelo_RedfishMain", {"http_server.log"}},
        {"zil", {"zil.log"}},
        {"zilctl", {"zil.log"}},
        {"kelocli", {"cli.log"}},
        {"DiskHealth", {"cli.log"}},
        {"some_tool", all},
    };
    for (const auto& c : cases) {
        // A fresh root for each program, so that files left by the previous one cannot satisfy or
        // spoil the exact comparison of names.
        test::TempInstallRoot root;
        const auto result = runProgram(installProbeAs(root, c.program), {});
        EXPECT_EQ(result.status, 0) << c.program;
        // The start-result line reaches stdout and no log file.
        EXPECT_EQ(result.out, "[0, 'OK']\n") << c.program;
        EXPECT_EQ(logFiles(root), c.files) << c.program;
        for (const auto& file : c.files) {
            struct stat st {};
            ASSERT_EQ(::stat(root.file("log/" + file).c_str(), &st), 0);
            // The mask leaves the permission bits: read and write for the owner, read for the
            // group, nothing for others.
            EXPECT_EQ(st.st_mode & 0777, 0640u) << c.program << " " << file;
            const std::string text = root.read("log/" + file);
            EXPECT_EQ(text.find("probe debug"), std::string::npos) << c.program << " " << file;
            EXPECT_EQ(text.find("[0, 'OK']"), std::string::npos);
        }
    }
}

TEST(LoggerProcesses, LoggersTheSectionDoesNotAllowAnswerTheDefaultLogger) {
    test::TempInstallRoot root;
    ASSERT_EQ(runProgram(installProbeAs(root, "Monitor"), {}).status, 0);
    const std::string common = root.read("log/common.log");
    // httpLogger, zilLogger and cliLogger are not Monitor's: their records
    // go to its default logger, commonLogger.
    for (const char* name : {"commonLogger", "httpLogger", "zilLogger", "cliLogger"})
        EXPECT_NE(common.find(std::string("probe ") + name + " from Monitor"), std::string::npos) << name;
    EXPECT_NE(root.read("log/service.log").find("probe serviceLogger from Monitor"), std::string::npos);
    EXPECT_NE(root.read("log/kmsg.log").find("probe kmsgLogger from Monitor"), std::string::npos);
    // The expected shape is a date and time with milliseconds after a comma, the level, a number,
    // then the source file with function and line in brackets. regex_match needs the whole line to
    // fit, so extra text before or after it fails.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \d+ log_probe\.cpp\[main \d+\] probe commonLogger from Monitor)");
    std::istringstream lines(common);
    bool found = false;
    for (std::string l; std::getline(lines, l);) found = found || std::regex_match(l, line);
    EXPECT_TRUE(found) << common;

    // A program of neither list creates every logger, and the root logger
    // (with the common handler) is its default.
    test::TempInstallRoot other;
    ASSERT_EQ(runProgram(installProbeAs(other, "some_tool"), {}).status, 0);
    EXPECT_NE(other.read("log/common.log").find("probe zilLogger from some_tool"), std::string::npos);
    EXPECT_NE(other.read("log/http_server.log").find("probe httpLogger from some_tool"), std::string::npos);
    EXPECT_NE(other.read("log/cli.log").find("probe cliLogger from some_tool"), std::string::npos);
}

TEST(LoggerProcesses, AFailedSetUpIsPrintedAndTheProgramGoesOn) {
    test::TempInstallRoot root;
    // Taken away before the program starts, so that its set-up fails on the first file it needs.
    fs::remove(root.file("config/logging.cfg"));
    const auto result = runProgram(installProbeAs(root, "Monitor"), {});
    EXPECT_EQ(result.status, 0);
    // rfind with position 0 is a test for "starts with": the message has to be the first thing
    // printed. The result line further on shows that the program carried on.
    EXPECT_EQ(result.out.rfind("Failed to init logger! Error message: \"No such file or directory: ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("[0, 'OK']\n"), std::string::npos);
    EXPECT_TRUE(logFiles(root).empty());
}

// A program with its stdin and stdout on pipes, for a conversation.
class Conversation {
public:
    // Starts the child. If a pipe cannot be made, pid_ and both descriptors stay -1, and the
    // destructor then has no child to kill.
    Conversation(const std::string& path, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps the write end of one pipe and the read end of the other. With the
        // child's ends closed on this side, the child's exit shows up as end of file in line().
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // Kills a child that has not been collected yet, so a test that stops at a failed ASSERT
    // leaves no process running.
    ~Conversation() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(toChild_);
        ::close(fromChild_);
    }
    // The length counts the added newline. The temporary string lives until the end of the
    // statement, so its data is still valid during the write.
    void say(const std::string& line) { (void)!::write(toChild_, (line + "\n").data(), line.size() + 1); }
    // The next line, or nothing within the timeout.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Looks in the buffer before reading, because one chunk can bring several lines. With
            // "ready\nlevel 20\n" received together, the first call returns "ready" and the second
            // answers without touching the pipe.
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fromChild_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[1024];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            // At end of output or on an error, an unfinished last line stays in the buffer and is
            // not returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    int wait() {
        int status = 0;
        // Clearing pid_ after a successful wait keeps the destructor from sending a signal to a
        // number the kernel may since have given to another process.
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

// The native cache finds its install root as the nearest folder named
// "kelo" above the program, and keys its segment by that root's bin/.
class NativeCacheRoot {
public:
    NativeCacheRoot() {
        std::string pattern = (fs::temp_directory_path() / "kelo-debug-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer, and pattern holds the real path afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        parent_ = pattern;
        root_ = parent_ + "/kelo";
        fs::copy(shipped_.path(), root_, fs::copy_options::recursive);
        // The library is copied in separately so that the programs under this root find a native
        // cache to load.
        fs::copy_file(test::TempInstallRoot::buildDir() + "/lib64/libagentutil.so", root_ + "/lib64/libagentutil.so");
    }
    ~NativeCacheRoot() {
        // What the processes left in the kernel goes with the root.
        const std::string bin = root_ + "/bin";
        // Without IPC_CREAT, shmget only finds a segment that exists, so nothing is created just
        // to be removed when no process made one.
        if (const key_t key = ::ftok(bin.c_str(), 1); key >= 0)
            if (const int id = ::shmget(key, 0, 0); id >= 0) ::shmctl(id, IPC_RMID, nullptr);
        // The same for the semaphores, under project number 2. IPC_RMID removes the whole set,
        // whatever semaphore index is passed.
        if (const key_t key = ::ftok(bin.c_str(), 2); key >= 0)
            if (const int id = ::semget(key, 0, 0); id >= 0) ::semctl(id, 0, IPC_RMID);
        // With an error code a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(parent_, ec);
    }
    std::string program(const std::string& name) const {
        const std::string to = root_ + "/bin/" + name;
        fs::copy_file(probePath(), to, fs::copy_options::overwrite_existing);
        return to;
    }
    std::string read(const std::string& relative) const {
        std::ifstream in(root_ + "/" + relative);
        std::ostringstream text;
        // A file that cannot be opened reads as an empty string, so a missing log fails a search
        // for text and does not throw.
        text << in.rdbuf();
        return text.str();
    }

private:
    test::TempInstallRoot shipped_;
    std::string parent_;
    std::string root_;
};

// Uses two real processes and the system clock, so it takes about as long as the entry lasts, some
// 12 s.
TEST(LoggerProcesses, ADebugEntryWrittenByAnotherProcessRaisesTheLevelUntilItEnds) {
    NativeCacheRoot root;
    const std::string writer = root.program("kelocli");
    Conversation monitor(root.program("Monitor"), {"watch"});
    // Waiting for "ready" before "go" makes sure that the watcher is running before its first
    // record is provoked.
    ASSERT_EQ(monitor.line(10s), "ready");
    monitor.say("go");
    // The first record finds no entry: the configured level.
    ASSERT_EQ(monitor.line(10s), "level 20");
    const long long now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The 12 s lifetime is 2 s longer than the 10 s read interval. A watcher that read just before
    // the write still looks again while the entry is in force.
    const std::string entry = "time:" + std::to_string(now + 12) + "|commonLogger:10";
    ASSERT_EQ(runProgram(writer, {"write", "kelo_debug", entry, "12"}).out, "0\n");
    // Seen within 10 s of the write, and given up at its end time.
    EXPECT_EQ(monitor.line(15s), "level 10");
    EXPECT_EQ(monitor.line(10s), "level 20");
    EXPECT_EQ(monitor.wait(), 0);
    EXPECT_NE(root.read("log/common.log").find(" DEBUG "), std::string::npos);
    // The watcher runs as root and deleted the entry for every process.
    const std::string after = runProgram(writer, {"read", "kelo_debug"}).out;
    EXPECT_EQ(after.find("commonLogger"), std::string::npos) << after;
}

// ------------------------------------------------------ in this process

class LoggerSetUp : public ::testing::Test {
protected:
    void TearDown() override { resetLoggerForTest(); }

    LoggerSetupOptions options(const std::string& program) {
        LoggerSetupOptions o;
        o.processName = program;
        o.changeDirectory = false;
        // The set-up and the level sources get the same clock, so one advance moves both.
        o.clock = &clock;
        LogLevelSources sources;
        sources.clock = &clock;
        sources.runsAsRoot = true;
        sources.sysfsModuleRoot = root.file("sys");
        // The lambda looks at the member on each call, so a test can set or change the entry after
        // initLogger has run.
        sources.readEntry = [this] { return entry; };
        sources.deleteEntry = [this] { entry.reset(); };
        o.levelSources = std::move(sources);
        return o;
    }
    // The shipped Kelo.ini with one change.
    std::string kelo(const std::string& from, const std::string& to) {
        std::string text = shippedKelo;
        // Only the first match is replaced, and text without a match comes back unchanged. The
        // result is returned, not written, so the caller still has to store it.
        const size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }

    test::TempInstallRoot root;
    // Initialised from root, which must therefore be declared before it. It keeps the shipped text
    // even after a test has overwritten Kelo.ini.
    const std::string shippedKelo = root.read("config/Kelo.ini");
    FakeClock clock;
    std::optional<std::string> entry;
};

TEST_F(LoggerSetUp, RunsOnceAndIsNotRetriedAfterAFailure) {
    // The file is missing for the first attempt and back for the second, so the second refusal can
    // only come from remembering the failure.
    fs::rename(root.file("config/logging.cfg"), root.file("config/logging.cfg.away"));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(initLogger(options("Monitor")));
    fs::rename(root.file("config/logging.cfg.away"), root.file("config/logging.cfg"));
    EXPECT_FALSE(initLogger(options("Monitor")));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Failed to init logger! Error message: ", 0), 0u) << out;
    // Starting at 10 skips the first "Failed", which fills positions 0 to 5. A hit would mean that
    // the second call had tried and printed again.
    EXPECT_EQ(out.find("Failed", 10), std::string::npos);
    EXPECT_FALSE(loggerReady());
    // The accessors still answer a usable logger.
    commonLogger().info("goes nowhere");
    EXPECT_TRUE(logFiles(root).empty());
}

TEST_F(LoggerSetUp, ABrokenConfigurationFailsTheWholeSetUp) {
    const std::string good = root.read("config/logging.cfg");
    // One fault per round: an unknown handler class, an allow list without commonHandler, an
    // unknown level name, an unknown format field and a section without its default handler.
    const std::pair<std::string, std::string> breaks[] = {
        {"class=SecurityRotatingFileHandler", "class=NoSuchHandler"},
        {"allow_handlers=commonHandler,serviceHandler", "allow_handlers=serviceHandler"},
        {"[logger_kmsgLogger]\nlevel=DEBUG", "[logger_kmsgLogger]\nlevel=LOUD"},
        {"%(message)s", "%(mesage)s"},
        {"default_handler=commonHandler\n\n[loggers.Manager]", "\n[loggers.Manager]"},
    };
    for (const auto& [from, to] : breaks) {
        // Each round starts again from the intact text, so the faults do not add up.
        std::string text = good;
        const size_t at = text.find(from);
        // Stops if the shipped file no longer contains the text to break; otherwise an intact
        // configuration would be tested as if it were broken.
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        root.write("config/logging.cfg", text);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(initLogger(options("Monitor"))) << to;
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("Failed to init logger!"), std::string::npos) << to;
        // Set-up runs once per process. Without this the next round would return false without
        // reading the file, and its message would be missing.
        resetLoggerForTest();
    }
}

TEST_F(LoggerSetUp, DebugEntryLetsDebugRecordsThroughAndTheEndRestoresTheLevel) {
    ASSERT_TRUE(initLogger(options("Monitor")));
    const long long now = std::chrono::system_clock::to_time_t(clock.now());
    // This record also makes the first read, which finds no entry and starts the 10 s interval.
    // The advance by 10 s further down makes the new entry visible.
    commonLogger().debug("before the entry");
    entry = "time:" + std::to_string(now + 600) + "|commonLogger:10";
    clock.advance(10s);
    commonLogger().debug("while the entry lasts");
    serviceLogger().debug("not for the service logger");
    // The clock now stands at 610 s from the start, past the end at 600 s.
    clock.advance(600s);
    commonLogger().debug("after the end");
    const std::string common = root.read("log/common.log");
    EXPECT_EQ(common.find("before the entry"), std::string::npos);
    EXPECT_NE(common.find("DEBUG"), std::string::npos);
    EXPECT_NE(common.find("while the entry lasts"), std::string::npos);
    EXPECT_EQ(common.find("after the end"), std::string::npos);
    EXPECT_EQ(root.read("log/service.log").find("not for the service logger"), std::string::npos);
    EXPECT_FALSE(entry.has_value());  // deleted by this (root) process
}

// The collector service's side of "getLogCacheInfo", as the channel client
// would hand it over; it logs while it answers, as the real client does.
struct FakeChannel : ChannelCaller {
    Value callMethod(std::string_view method) override {
        ++calls;
        // Logging here enters the level check again while the outer one is still waiting for its
        // answer. The check must neither block on itself nor call the channel a second time; the
        // count of 1 in the test below confirms the latter.
        commonLogger().info("channel call %s", std::string(method));
        return answer;
    }
    Value answer;
    int calls = 0;
};

TEST_F(LoggerSetUp, AProcessNotRunningAsRootAsksTheChannelAndLogsMeanwhile) {
    auto channel = std::make_shared<FakeChannel>();
    setChannelCaller(channel);
    auto o = options("Monitor");
    // Takes the sources meant for a process without root rights and replaces just the clock, so
    // the entry really is fetched through the channel.
    o.levelSources = LogLevelSources::forProcess(false);
    o.levelSources->clock = &clock;
    const long long now = std::chrono::system_clock::to_time_t(clock.now());
    channel->answer = "time:" + std::to_string(now + 600) + "|commonLogger:10";
    ASSERT_TRUE(initLogger(o));
    commonLogger().debug("raised over the channel");
    EXPECT_EQ(channel->calls, 1);
    // A failed channel answers a reply object: the entry counts as absent.
    channel->answer = Value{{"status", 500}, {"message", "channel down"}};
    // Each advance of 10 s makes one more read due: calls 2 and 3 get the reply object and the
    // empty text, which together with the first makes three.
    clock.advance(10s);
    commonLogger().debug("back to the configured level");
    channel->answer = "";
    clock.advance(10s);
    commonLogger().info("empty answer");
    EXPECT_EQ(channel->calls, 3);
    // The channel caller is set for the whole process, so it is taken out again before other tests
    // run.
    setChannelCaller(nullptr);
    const std::string common = root.read("log/common.log");
    EXPECT_NE(common.find("raised over the channel"), std::string::npos);
    EXPECT_EQ(common.find("back to the configured level"), std::string::npos);
    EXPECT_NE(common.find("channel call getLogCacheInfo"), std::string::npos);
}

// A datagram socket standing in for /dev/log.
class SyslogSocket {
public:
    explicit SyslogSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Cuts a path that is too long to the size of the field and keeps the closing zero.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // The address must be free, since bind creates the socket file. ADD_FAILURE is used
        // because the fatal assertions return from the function, which a constructor does not
        // allow.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
    }
    ~SyslogSocket() { ::close(fd_); }
    // Returns what has arrived so far without waiting: recv gives -1 once the queue is empty. Each
    // recv takes one datagram, so records stay separate, and a second call returns only newer
    // ones.
    std::vector<std::string> drain() {
        std::vector<std::string> messages;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            messages.emplace_back(buffer, static_cast<size_t>(n));
        return messages;
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(LoggerSetUp, SyslogGetsPriorityAndSyslogFormatButNoDebugOrUnsyslogRecords) {
    // The capitals show that the switch is read without regard to case.
    root.write("config/Kelo.ini", kelo("Kelo_syslog=false", "Kelo_syslog=TRUE"));
    root.write("config/syslog.ini", "[Kelo_syslog]\ntype=local3\n");
    // Has to be bound before initLogger, so that there is an address to connect to during set-up.
    SyslogSocket socket(root.file("dev-log"));
    auto o = options("Monitor");
    o.syslogAddress = root.file("dev-log");
    const long long now = std::chrono::system_clock::to_time_t(clock.now());
    // The entry raises commonLogger to Debug. The debug record therefore passes the logger and
    // reaches the file, and its absence from the socket is due to the syslog side.
    entry = "time:" + std::to_string(now + 600) + "|commonLogger:10";
    ASSERT_TRUE(initLogger(o));
    EXPECT_EQ(SyslogRecord::syslogType(), "local3");
    commonLogger().info("to syslog %d", 1);
    // Must stay directly below the logging call, because the expected message contains that call's
    // line number.
    const int line = __LINE__ - 1;
    commonLogger().debug("debug stays local");
    commonLogger().info(unSyslog, "marked local");
    commonLogger().local(Level::Error, "local error");
    serviceLogger().warning("service warning");
    httpLogger().error("default logger error");  // Monitor's httpLogger is commonLogger
    const auto messages = socket.drain();
    // Six records are logged and three arrive; the debug, unSyslog and local ones are held back.
    ASSERT_EQ(messages.size(), 3u);
    // The number in angle brackets is facility times 8 plus severity. local3 is facility 19, so
    // info gives 19 * 8 + 6 = 158, and the warning and error below give 156 and 155.
    EXPECT_EQ(messages[0], "<158>Kelo: commonLogger INFO test_LogSetup.cpp[TestBody " + std::to_string(line) + "] to syslog 1");
    EXPECT_EQ(messages[1].rfind("<156>Kelo: serviceLogger WARNING test_LogSetup.cpp[TestBody ", 0), 0u) << messages[1];
    EXPECT_EQ(messages[2].rfind("<155>Kelo: commonLogger ERROR ", 0), 0u) << messages[2];
    // The file still has them all.
    const std::string common = root.read("log/common.log");
    for (const char* text : {"debug stays local", "marked local", "local error"})
        EXPECT_NE(common.find(text), std::string::npos) << text;
    SyslogRecord::handleSyslogHandler(false);
    commonLogger().info("detached");
    EXPECT_TRUE(socket.drain().empty());
}

TEST_F(LoggerSetUp, SyslogSwitchAbsentFalseOrWithoutADaemon) {
    // Without the line there is no syslog handler at all, whereas a switch that is present but
    // false, as in the next part, creates the handler and leaves it unattached.
    root.write("config/Kelo.ini", kelo("Kelo_syslog=false\n", ""));
    ASSERT_TRUE(initLogger(options("Monitor")));
    EXPECT_EQ(SyslogRecord::handler(), nullptr);
    resetLoggerForTest();

    root.write("config/Kelo.ini", kelo("Kelo_syslog=false", "Kelo_syslog=False"));
    // Unlike the switch, the type depends on case: "LOCAL3" is not recognised and "user" is used.
    root.write("config/syslog.ini", "[Kelo_syslog]\ntype=LOCAL3\n");
    SyslogSocket socket(root.file("dev-log"));
    auto o = options("Monitor");
    o.syslogAddress = root.file("dev-log");
    ASSERT_TRUE(initLogger(o));
    ASSERT_NE(SyslogRecord::handler(), nullptr);
    EXPECT_EQ(SyslogRecord::syslogType(), "user");
    commonLogger().error("not attached");
    EXPECT_TRUE(socket.drain().empty());
    resetLoggerForTest();

    root.write("config/Kelo.ini", kelo("Kelo_syslog=false", "Kelo_syslog=true"));
    // Nothing is bound at this path. Set-up still succeeds, and the syslog error goes to the
    // common log.
    o.syslogAddress = root.file("no-daemon");
    ASSERT_TRUE(initLogger(o));
    EXPECT_NE(root.read("log/common.log").find("init syslog has error:"), std::string::npos);
}

}  // namespace
}  // namespace kelo::log
