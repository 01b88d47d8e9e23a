/*
 * Runs CommandManage against real children, among them small shell scripts, and checks the
 * returned pair, the log records and what is left in files and in /proc. CommandManage keeps state
 * between calls, such as its cap, its failure count and the environment given to children, so the
 * fixture resets it around each test and gives each a fresh install root. Conditions that other
 * processes bring about are polled with a deadline, because a short fixed sleep could fail on a
 * loaded machine. Tests that replace PATH or the tool path put them back at their end.
 */
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/process/ProcStat.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "testsupport/FakeTools.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <csignal>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace kelo {
namespace {

using log::Level;
using test::LogCapture;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool processGone(pid_t pid) {
    // A zombie left to an init that does not reap counts as gone too.
    const std::optional<std::string> stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    // No stat file means the id is no longer in the process table. Text without fields is not
    // taken as proof, so such a process counts as still there.
    if (!stat) return true;
    const std::vector<std::string_view> fields = procStatFields(*stat);
    return !fields.empty() && fields[0] == "Z";
}

// The install root is a member, so it exists before SetUp runs and is still there in TearDown. The
// restart script is put back separately, or a later test could be left with a script from a folder
// that has been removed.
class CommandManageTest : public ::testing::Test {
protected:
    void SetUp() override { CommandManage::resetForTest(); }
    void TearDown() override {
        CommandManage::resetForTest();
        CommandManage::setRestartScriptForTest(std::string(CommandManage::defaultRestartScript));
    }
    test::TempInstallRoot root;
};

TEST_F(CommandManageTest, ExitStatusAndOutputText) {
    struct Case {
        const char* name;
        Command cmd;
        ResultPair expected;
    };
    // The backslash-octal escapes of printf produce raw bytes: \377 cannot occur in UTF-8 and is
    // dropped, while \303\251 is a valid two-byte character and stays. Death by a signal is
    // reported as the negative signal number, so SIGTERM gives -15.
    const Case cases[] = {
        {"success_trims_line_feeds", {"sh", "-c", "printf '\\n\\nhi\\nthere\\n\\n'"}, {0, "hi\nthere"}},
        {"blanks_stay", {"sh", "-c", "printf '  x  \\n'"}, {0, "  x  "}},
        {"failure_is_error_then_output", {"sh", "-c", "echo out; echo err >&2; exit 2"}, {2, "err\nout"}},
        {"failure_without_output", {"false"}, {1, ""}},
        {"undecodable_bytes_dropped", {"sh", "-c", "printf 'a\\377b\\303\\251'"}, {0, "ab\xc3\xa9"}},
        {"death_by_signal", {"sh", "-c", "kill -TERM $$"}, {-15, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandManage::execCommand(c.cmd), c.expected) << c.name;
    }
}

TEST_F(CommandManageTest, GrepWithoutMatchIsSilent) {
    LogCapture capture(log::commonLogger());
    // With no file argument grep reads its standard input, so a result of 1 also shows that this
    // input ends and does not keep the child waiting.
    EXPECT_EQ(CommandManage::execCommand({"grep", "kelo"}), ResultPair(1, ""));
    EXPECT_EQ(CommandManage::execCommand({"echo", "abc"}, Command{"grep", "zzz"}), ResultPair(1, ""));
    EXPECT_EQ(CommandManage::execCommand({"echo", "abc"}, Command{"grep", "b"}), ResultPair(0, "abc"));
    EXPECT_TRUE(capture.records().empty());
    // Any other failure is logged at debug level with both commands.
    EXPECT_EQ(CommandManage::execCommand({"sh", "-c", "exit 3"}).code, 3);
    EXPECT_TRUE(capture.contains("Execute command: [['sh', '-c', 'exit 3'], None] failed. Message: [", Level::Debug));
}

TEST_F(CommandManageTest, MalformedCommandsAreRefused) {
    LogCapture capture(log::commonLogger());
    const ResultPair invalid(1, "command is invalid.");
    EXPECT_EQ(CommandManage::execCommand({}), invalid);
    EXPECT_EQ(CommandManage::execCommand({""}), invalid);
    // The explicit length keeps the NUL inside the string. An argument is passed to a program as
    // NUL-terminated text, so the part after it would be lost.
    EXPECT_EQ(CommandManage::execCommand({"echo", std::string("a\0b", 3)}), invalid);
    EXPECT_EQ(CommandManage::execCommand({"echo"}, Command{}), invalid);
    CommandOptions badEnv;
    // The environment is a list of NAME=value texts, so a name containing '=' would be read back
    // as variable A with value B=x.
    badEnv.env = std::map<std::string, std::string>{{"A=B", "x"}};
    EXPECT_EQ(CommandManage::execCommand({"true"}, std::nullopt, false, {}, badEnv), invalid);
    EXPECT_TRUE(capture.contains("Command:[[],None] is invalid.", Level::Error));
}

TEST_F(CommandManageTest, MissingProgramIsAFailureThatDoesNotCount) {
    LogCapture capture(log::commonLogger());
    const auto result = CommandManage::execCommand({"kelo-no-such-tool", "x"});
    EXPECT_EQ(result, ResultPair(1, "Execute command failed, message:[Errno 2] No such file or directory: "
                                    "'kelo-no-such-tool'."));
    EXPECT_TRUE(capture.contains("command: [['kelo-no-such-tool', 'x'], None], [Errno 2]", Level::Debug));
    EXPECT_EQ(CommandManage::exceptionCountForTest(), 0);
    // A missing first stage of a pipeline fails the same way.
    EXPECT_EQ(CommandManage::execCommand({"kelo-no-such-tool"}, Command{"cat"}).code, 1);
    EXPECT_EQ(CommandManage::execCommand({"/nonexistent/tool"}).data,
              "Execute command failed, message:[Errno 2] No such file or directory: '/nonexistent/tool'.");
}

TEST_F(CommandManageTest, ChildrenSeeTheCleanedEnvironment) {
    ASSERT_EQ(setenv("LD_LIBRARY_PATH", "/opt/kelo/lib", 1), 0);
    ASSERT_EQ(setenv("STORELIB_INI_FILE_PATH", "/opt/kelo/storelib", 1), 0);
    ASSERT_EQ(setenv("KELO_TEST_KEPT", "kept", 1), 0);
    // The variables are set before this call because it is the first command since SetUp's reset,
    // and the environment for children is fixed from then on: the end of the test shows that a
    // variable set later does not reach them.
    const auto first = CommandManage::execCommand({"env"});
    ASSERT_EQ(first.code, 0);
    const std::string env = first.data.get<std::string>();
    EXPECT_EQ(env.find("LD_LIBRARY_PATH="), std::string::npos);
    EXPECT_EQ(env.find("STORELIB_INI_FILE_PATH="), std::string::npos);
    EXPECT_NE(env.find("KELO_TEST_KEPT=kept"), std::string::npos);

    CommandOptions extra;
    extra.env = std::map<std::string, std::string>{{"KELO_TEST_ADDED", "1"}, {"KELO_TEST_KEPT", "over"}};
    const std::string withExtra = CommandManage::execCommand({"env"}, std::nullopt, false, {}, extra).data;
    EXPECT_NE(withExtra.find("KELO_TEST_ADDED=1"), std::string::npos);
    EXPECT_NE(withExtra.find("KELO_TEST_KEPT=over"), std::string::npos);
    // The old value must be absent as well, since a duplicate entry would leave the choice between
    // the two to the child.
    EXPECT_EQ(withExtra.find("KELO_TEST_KEPT=kept"), std::string::npos);

    // The option lasts one call; later changes of the agent's own
    // environment do not reach children.
    ASSERT_EQ(setenv("KELO_TEST_LATE", "late", 1), 0);
    const std::string later = CommandManage::execCommand({"env"}).data;
    EXPECT_EQ(later.find("KELO_TEST_ADDED"), std::string::npos);
    EXPECT_EQ(later.find("KELO_TEST_LATE"), std::string::npos);
    for (const char* name : {"LD_LIBRARY_PATH", "STORELIB_INI_FILE_PATH", "KELO_TEST_KEPT", "KELO_TEST_LATE"}) {
        unsetenv(name);
    }
}

TEST_F(CommandManageTest, WorkingDirectory) {
    EXPECT_EQ(CommandManage::execCommand({"pwd"}, std::nullopt, false, root.path()), ResultPair(0, root.path()));
    const std::string missing = root.file("no-such-dir");
    // The message names the folder and not the program, so the two causes of the same errno can be
    // told apart.
    EXPECT_EQ(CommandManage::execCommand({"pwd"}, std::nullopt, false, missing).data,
              "Execute command failed, message:[Errno 2] No such file or directory: '" + missing + "'.");
}

TEST_F(CommandManageTest, ProgramDescriptorRunsTheFileOpened) {
    const std::string script = root.file("checked.sh");
    const auto writeScript = [](const std::string& path, const std::string& word) {
        std::ofstream(path) << "#!/bin/sh\necho " << word << " \"$1\"\n";
        ::chmod(path.c_str(), 0755);
    };
    writeScript(script, "checked");
    const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The path now names another file; the descriptor still names the first.
    writeScript(root.file("other.sh"), "other");
    // The new script is written under another name and renamed over the first. Writing to the path
    // directly would change the file behind the open descriptor too, and the two files could not
    // be told apart.
    std::filesystem::rename(root.file("other.sh"), script);
    CommandOptions options;
    options.programDescriptor = fd;
    const ResultPair ran = CommandManage::execCommand({script, "arg"}, std::nullopt, false, {}, options);
    ::close(fd);
    ASSERT_EQ(ran.code, 0) << ran.data;
    const std::string out = ran.data.get<std::string>();
    EXPECT_EQ(out.substr(0, out.find('\n')), "checked arg");
    // Without the descriptor the path is run as usual.
    const ResultPair byPath = CommandManage::execCommand({script, "arg"});
    EXPECT_EQ(byPath.data.get<std::string>().substr(0, 9), "other arg");
}

TEST_F(CommandManageTest, TimeoutEndsTheWholeProcessGroup) {
    const std::string pids = root.file("pids");
    CommandOptions options;
    // Long enough for a loaded machine to start the shell and write the pids.
    options.timeout = 3;
    const auto started = std::chrono::steady_clock::now();
    // sh -c takes the argument after the script as $0, here the path of the pid file. The
    // background sleep has its own id, so killing the shell alone would leave it running; wait
    // keeps the shell alive until the time-out.
    const auto result = CommandManage::execCommand(
        {"sh", "-c", "sleep 60 & echo $$ $! > \"$0\"; wait", pids}, std::nullopt, false, {}, options);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result, ResultPair(1, "Execute command failed, message:Command '['sh', '-c', 'sleep 60 & echo $$ $! > "
                                    "\"$0\"; wait', '" + pids + "']' timed out after 3 seconds."));
    EXPECT_GE(elapsed, std::chrono::seconds(3));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    std::istringstream ids(readFile(pids));
    pid_t shell = 0, sleeper = 0;
    ASSERT_TRUE(ids >> shell >> sleeper);
    EXPECT_TRUE(processGone(shell));
    EXPECT_TRUE(processGone(sleeper));
}

// Polls up to 6000 times with 10 ms between, which makes 60 s plus the time of the checks, and
// looks once more at the end. A condition met early returns at once, so the long limit costs a
// passing run nothing.
bool within60s(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Another thread ends a running command (a service stop): the whole group
// goes, and a group that ignores SIGTERM is killed after the grace.
TEST_F(CommandManageTest, AGroupHandleEndsTheCommandWithItsWholeGroup) {
    // An ignored signal stays ignored across exec, so the trap covers the sleep as well as the
    // shell, and SIGTERM ends neither. The expected status in that row is therefore the one of
    // SIGKILL.
    const struct {
        const char* name;
        std::string prefix;
        int64_t status;
    } rows[] = {
        {"plain", "", -SIGTERM},
        {"ignores TERM", "trap '' TERM; ", -SIGKILL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The status makes the name differ by row (pids--15, pids--9); with a shared name the wait
        // below could be satisfied by the file of the row before.
        const std::string pids = root.file(std::string("pids-") + std::to_string(row.status));
        auto group = std::make_shared<ChildGroup>();
        std::atomic<pid_t> started{0};
        CommandOptions options;
        options.timeout = 600;
        options.group = group;
        options.onStarted = [&](pid_t pid) { started.store(pid); };
        auto run = std::async(std::launch::async, [&] {
            // The pids go to a temporary name that is then renamed, so the file, once visible,
            // holds both numbers.
            return CommandManage::execCommand(
                {"sh", "-c", row.prefix + "sleep 60 & echo $$ $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", pids},
                std::nullopt, false, {}, options);
        });
        // Started as the runner tells it (the child may write its pids first).
        ASSERT_TRUE(within60s([&] { return started.load() != 0 && std::filesystem::exists(pids); }));
        std::istringstream ids(readFile(pids));
        pid_t shell = 0, sleeper = 0;
        ASSERT_TRUE(ids >> shell >> sleeper);
        EXPECT_EQ(started.load(), shell);
        group->end();
        EXPECT_EQ(run.get().code, row.status);
        EXPECT_TRUE(group->ended());
        EXPECT_TRUE(within60s([&] { return processGone(shell) && processGone(sleeper); }));
    }
    // Asked before the start: the command ends as soon as it has started.
    auto early = std::make_shared<ChildGroup>();
    early->end();
    CommandOptions options;
    options.group = early;
    // The expected signal is SIGKILL here, where the plain row above ends by SIGTERM. A sleep left
    // to run its full 60 seconds would return 0.
    EXPECT_EQ(CommandManage::execCommand({"sleep", "60"}, std::nullopt, false, {}, options).code, -SIGKILL);
}

// No live process of the group is left.
bool groupGone(pid_t group) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Names with other characters than digits are not processes, and a process may end between
        // the listing and the read, which leaves no stat to look at.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::optional<std::string> stat = readProcFile("/proc/" + name + "/stat");
        if (!stat) continue;
        const std::vector<std::string_view> fields = procStatFields(*stat);
        // After the name come state, parent id and group id: "7 (sh) S 1 5" gives fields[0] = S
        // and fields[2] = 5. A zombie runs nothing and is passed over.
        if (fields.size() > 2 && fields[2] == std::to_string(group) && fields[0] != "Z") return false;
    }
    return true;
}

// Output that goes to a file passes through a sink of its own: it keeps the
// end of both streams, merged, within its bound, and the result's text is
// what the file holds.
TEST_F(CommandManageTest, AnOutputFileKeepsTheEndOfBothStreamsWithinItsBound) {
    const std::string file = root.file("log/out.log");
    std::filesystem::create_directories(root.file("log"));
    root.write("log/out.log", std::string(100000, 'o'), 0644);  // replaced, not appended to
    CommandOptions options;
    options.timeout = 120;
    options.outputFile = file;
    std::atomic<pid_t> started{0};
    options.onStarted = [&](pid_t pid) { started.store(pid); };
    // About 190 KiB in all, three times the bound; the last line on stderr.
    const ResultPair result = CommandManage::execCommand(
        {"sh", "-c",
         "i=0; while [ $i -lt 2000 ]; do echo \"out $i of a line long enough to add up\"; "
         "echo \"err $i of a line on the other stream\" >&2; i=$((i+1)); done; exit 3"},
        std::nullopt, false, {}, options);
    EXPECT_EQ(result.code, 3);
    const std::string kept = readFile(file);
    // Equality rather than an upper bound: with this much output the sink must fill the file to
    // the limit and drop the beginning.
    EXPECT_EQ(kept.size(), CommandManage::OUTPUT_FILE_LIMIT);
    EXPECT_NE(kept.find("out 1999 of a line long enough to add up\nerr 1999 of a line on the other stream\n"),
              std::string::npos);
    EXPECT_EQ(kept.find("out 0 "), std::string::npos);
    // The result's text has its outer line feeds trimmed, and the cut may fall right before one,
    // so the same trimming is applied to the file's text before the comparison.
    const size_t first = kept.find_first_not_of('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(result.message(), kept.substr(first, kept.find_last_not_of('\n') + 1 - first));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(within60s([&] { return groupGone(started.load()); }));

    // A group handle and a time-out end the sink with the command.
    for (const bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "time-out" : "group handle");
        auto group = std::make_shared<ChildGroup>();
        CommandOptions ending;
        ending.timeout = timeout ? 3 : 600;
        ending.outputFile = file;
        ending.group = group;
        // The id of the previous run would satisfy the wait below at once and name the wrong
        // group.
        started = 0;
        ending.onStarted = [&](pid_t pid) { started.store(pid); };
        auto run = std::async(std::launch::async, [&] {
            return CommandManage::execCommand({"sh", "-c", "echo begun; sleep 60 & wait"}, std::nullopt, false, {},
                                              ending);
        });
        ASSERT_TRUE(within60s([&] { return started.load() != 0; }));
        if (!timeout) group->end();
        const ResultPair ended = run.get();
        // A time-out is a failure of the runner and gives 1, while a command ended through its
        // handle reports the signal that ended it.
        EXPECT_EQ(ended.code, timeout ? 1 : -SIGTERM) << ended.toValue().dump();
        EXPECT_TRUE(within60s([&] { return groupGone(started.load()); }));
    }
}

TEST_F(CommandManageTest, PipelineTimeoutEndsBothStages) {
    CommandOptions options;
    options.timeout = 0.3;
    // cat ends when its input closes, and the sleeping first stage holds that open, so it is the
    // second stage that runs into the limit and is named in the message.
    const auto result = CommandManage::execCommand({"sleep", "60"}, Command{"cat"}, false, {}, options);
    EXPECT_EQ(result, ResultPair(1, "Execute command failed, message:Command '['cat']' timed out after 0.3 seconds."));
}

TEST_F(CommandManageTest, PipelineFirstStageCannotBlock) {
    CommandOptions options;
    // The limit turns a blocked pipeline into a failed comparison. One MiB on the error stream is
    // more than a pipe holds by default, so the first stage would hang if that stream were a pipe
    // nobody read.
    options.timeout = 60;
    // A first stage that floods its error output, and one that outlives the
    // reader and dies on the closed pipe; the result is the second stage's.
    EXPECT_EQ(CommandManage::execCommand({"sh", "-c", "head -c 1048576 /dev/zero >&2; echo done"}, Command{"cat"},
                                         false, {}, options),
              ResultPair(0, "done"));
    EXPECT_EQ(CommandManage::execCommand({"yes"}, Command{"head", "-n", "1"}, false, {}, options), ResultPair(0, "y"));
    EXPECT_EQ(CommandManage::execCommand({"sh", "-c", "echo abc; exit 7"}, Command{"cat"}, false, {}, options),
              ResultPair(0, "abc"));
    // A large output of the second stage arrives whole.
    const auto big = CommandManage::execCommand({"head", "-c", "3000000", "/dev/zero"}, Command{"tr", "\\0", "a"},
                                                false, {}, options);
    // tr turns the NUL bytes into letters, so neither trimming nor decoding can shorten the text
    // and its size counts what came through the pipe.
    ASSERT_EQ(big.code, 0);
    EXPECT_EQ(big.data.get_ref<const std::string&>().size(), 3000000u);
}

TEST_F(CommandManageTest, UpgradeAndRestartModes) {
    LogCapture capture(log::commonLogger());
    // In upgrade mode the pair is 0 with the child's process id as text; the script's own exit
    // status of 3 does not appear in it.
    const auto upgrade = CommandManage::execCommand({"sh", "-c", "exit 3"}, std::nullopt, true);
    ASSERT_EQ(upgrade.code, 0);
    const std::string pid = upgrade.data.get<std::string>();
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(capture.contains("Upgrade Kelo process id is:" + pid, Level::Info));

    CommandOptions restart;
    restart.isKeloRestart = true;
    EXPECT_EQ(CommandManage::execCommand({"true"}, std::nullopt, false, {}, restart), ResultPair(0, ""));
    EXPECT_EQ(CommandManage::execCommand({"sh", "-c", "exit 4"}, std::nullopt, false, {}, restart), ResultPair(4, ""));
    EXPECT_TRUE(capture.contains("Failed to execute command: ['sh', '-c', 'exit 4'], return code: 4, message: ",
                                 Level::Error));

    // A restart that outlives its timeout is left running, never killed.
    const std::string pidFile = root.file("restart.pid");
    restart.timeout = 0.2;
    const auto late = CommandManage::execCommand({"sh", "-c", "echo $$ > \"$0\"; sleep 1", pidFile}, std::nullopt,
                                                 false, {}, restart);
    EXPECT_EQ(late.code, 1);
    std::istringstream ids(readFile(pidFile));
    pid_t child = 0;
    ASSERT_TRUE(ids >> child);
    // The child sleeps for a second and the call gave up after 0.2, so it must still be alive
    // here; a killed one would be gone.
    EXPECT_FALSE(processGone(child));
}

TEST_F(CommandManageTest, SensitiveArgumentsNeverReachTheLog) {
    LogCapture capture(log::commonLogger());
    CommandOptions options;
    options.sensitive = {"s3cr3t"};
    // The failing exit status makes the runner log the command. The sensitive text is a part of a
    // longer argument, and the log shows the whole argument as '***'.
    EXPECT_EQ(CommandManage::execCommand({"sh", "-c", "exit 5", "--password=s3cr3t"}, std::nullopt, false, {}, options)
                  .code,
              5);
    EXPECT_TRUE(capture.containsAny("'***'"));
    EXPECT_FALSE(capture.containsAny("s3cr3t"));
}

TEST_F(CommandManageTest, HundredthFatalFailureRestartsTheService) {
    const std::string marker = root.file("restarted");
    const std::string script = root.file("restart.sh");
    // The script appends its argument, so the marker file both proves a restart and counts how
    // many took place.
    root.write("restart.sh", "#!/bin/sh\necho \"$1\" >> " + marker + "\n", 0700);
    CommandManage::setRestartScriptForTest(script);

    LogCapture capture(log::commonLogger());
    const CommandFailure noSpace{ENOSPC, false, "[Errno 28] No space left on device"};
    for (int i = 0; i < 99; ++i) CommandManage::dealExecCommandError(noSpace, {"df"}, std::nullopt);
    EXPECT_EQ(CommandManage::exceptionCountForTest(), 99);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Only the first of a series is logged.
    const auto records = capture.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const log::Record& r) { return r.message == "[Errno 28] No space left on device"; }),
              1);
    // Other failures do not count.
    CommandManage::dealExecCommandError({ENOENT, false, "missing"}, {"df"}, std::nullopt);
    CommandManage::dealExecCommandError({EACCES, false, "denied"}, {"df"}, std::nullopt);
    EXPECT_EQ(CommandManage::exceptionCountForTest(), 99);

    // A different errno completes the series, so the count runs across kinds of failure: 99 of
    // ENOSPC and one EMFILE make 100. The count then starts again at 0.
    CommandManage::dealExecCommandError({EMFILE, false, "too many"}, {"df"}, std::nullopt);
    EXPECT_EQ(CommandManage::exceptionCountForTest(), 0);
    EXPECT_EQ(readFile(marker), "restart\n");
    EXPECT_TRUE(capture.contains("Need to restart Kelo service.", Level::Info));

    // Without the script the restart is only reported.
    CommandManage::setRestartScriptForTest(root.file("missing.sh"));
    for (int i = 0; i < 100; ++i) CommandManage::dealExecCommandError({ENOMEM, true, "oom"}, {"df"}, std::nullopt);
    EXPECT_TRUE(capture.contains(root.file("missing.sh") + " not found.", Level::Warning));
    EXPECT_EQ(readFile(marker), "restart\n");
}

TEST_F(CommandManageTest, ToolSearchPathIsFixed) {
    // A program named without a slash comes only from the tool path, never
    // from the PATH the agent happens to have.
    root.write("tools/kelo-fake-tool", "#!/bin/sh\necho fake \"$@\"\n", 0700);
    const auto saved = CommandManage::toolSearchPath();
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (root.file("tools") + ":" + oldPath).c_str(), 1);
    EXPECT_EQ(CommandManage::execCommand({"kelo-fake-tool"}).code, 1);
    auto withTools = saved;
    withTools.insert(withTools.begin(), root.file("tools"));
    CommandManage::setToolSearchPath(withTools);
    EXPECT_EQ(CommandManage::execCommand({"kelo-fake-tool", "a"}), ResultPair(0, "fake a"));
    // Both settings belong to the whole process, and later tests in it would inherit them.
    CommandManage::setToolSearchPath(saved);
    setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(CommandManageTest, ResolveProgramAnswersWhatTheRunnerRuns) {
    test::FakeTools tools;
    tools.add("kelo-stand-in", "echo stand-in");
    root.write("path-only/kelo-path-only", "#!/bin/sh\necho path\n", 0700);
    root.write("not-runnable", "#!/bin/sh\n", 0600);
    // A folder normally has its execute bits set, so a check of permissions alone would take it
    // for a program.
    std::filesystem::create_directories(tools.dir() + "/kelo-a-folder");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (root.file("path-only") + ":" + oldPath).c_str(), 1);

    EXPECT_EQ(CommandManage::resolveProgram("kelo-stand-in"), tools.dir() + "/kelo-stand-in");
    EXPECT_EQ(CommandManage::execCommand({"kelo-stand-in"}), ResultPair(0, "stand-in"));
    // Only an inherited PATH names it: neither found nor run.
    EXPECT_EQ(CommandManage::resolveProgram("kelo-path-only"), std::nullopt);
    EXPECT_EQ(CommandManage::execCommand({"kelo-path-only"}).code, 1);
    EXPECT_EQ(CommandManage::resolveProgram("kelo-a-folder"), std::nullopt);
    EXPECT_EQ(CommandManage::resolveProgram(""), std::nullopt);
    EXPECT_EQ(CommandManage::resolveProgram("sh"), "/usr/bin/sh");
    // A name with a slash is taken as a path and not searched for, so a file outside the tool path
    // is found.
    EXPECT_EQ(CommandManage::resolveProgram(root.file("path-only/kelo-path-only")),
              root.file("path-only/kelo-path-only"));
    EXPECT_EQ(CommandManage::resolveProgram(root.file("not-runnable")), std::nullopt);
    setenv("PATH", oldPath.c_str(), 1);
}

// Commands that wait for a release file, so the test sees which have started.
class Blocked {
public:
    explicit Blocked(const test::TempInstallRoot& root) : root_(root) {}
    // The release must come before the joins, since the commands loop until the file exists. It
    // also runs when a failed assertion leaves the test early.
    ~Blocked() {
        release();
        for (auto& t : threads_) t.join();
    }
    void start(const std::string& name) {
        // execCommand returns when its command ends, so it gets a thread of its own; the name is
        // copied because the thread outlives this call.
        threads_.emplace_back([this, name] {
            CommandManage::execCommand({"sh", "-c", "touch \"$0.started\"; while [ ! -e \"$1\" ]; do sleep 0.01; done",
                                        root_.file(name), root_.file("release")});
        });
    }
    bool started(const std::string& name) const { return std::filesystem::exists(root_.file(name + ".started")); }
    void release() { root_.write("release", ""); }

private:
    const test::TempInstallRoot& root_;
    std::vector<std::thread> threads_;
};

template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST_F(CommandManageTest, CapLetsAThirdCommandStartOnlyWhenOneEnds) {
    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_multi_command_number", "2");
    // This command makes the runner read the setting, so that the cap can be checked before
    // threads depend on it.
    EXPECT_EQ(CommandManage::execCommand({"true"}).code, 0);
    ASSERT_EQ(CommandManage::commandCapForTest(), 2);
    {
        Blocked blocked(root);
        blocked.start("first");
        blocked.start("second");
        ASSERT_TRUE(eventually([&] { return blocked.started("first") && blocked.started("second"); }));
        // A malformed command takes no slot, so it is answered at once.
        EXPECT_EQ(CommandManage::execCommand({}), ResultPair(1, "command is invalid."));

        std::atomic<bool> thirdDone{false};
        std::thread third([&] {
            CommandManage::execCommand({"touch", root.file("third")});
            thirdDone = true;
        });
        // A third command that slipped past the cap would need a moment to show itself; without
        // this pause the checks below could pass too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(root.exists("third"));
        EXPECT_FALSE(thirdDone.load());
        blocked.release();
        third.join();
        EXPECT_TRUE(root.exists("third"));
    }
}

TEST_F(CommandManageTest, NoCapUnlessPlainDigitsAboveZero) {
    for (const char* setting : {"-1", "0", "", "+3", "two"}) {
        // The setting is read again after a reset, and the commands of the previous round have
        // ended by then, because Blocked joins its threads at the end of the loop body.
        CommandManage::resetForTest();
        CommonMethods::setIniFieldValue("Kelo_System", "Kelo_multi_command_number", setting);
        // Left behind by the previous round; with it in place the commands would end at once and
        // the test would prove nothing about running side by side.
        std::filesystem::remove(root.file("release"));
        Blocked blocked(root);
        for (const char* name : {"a", "b", "c"}) {
            std::filesystem::remove(root.file(std::string(name) + ".started"));
            blocked.start(name);
        }
        EXPECT_TRUE(eventually([&] { return blocked.started("a") && blocked.started("b") && blocked.started("c"); }))
            << setting;
        EXPECT_LE(CommandManage::commandCapForTest(), 0) << setting;
    }
}

TEST_F(CommandManageTest, BrokenConfigurationStillCleansTheEnvironment) {
    root.write("config/Kelo.ini", "this is not ini\n");
    ASSERT_EQ(setenv("LD_LIBRARY_PATH", "/opt/kelo/lib", 1), 0);
    const auto result = CommandManage::execCommand({"env"});
    // Removed before the assertion, which would leave the test on failure with the variable still
    // set.
    unsetenv("LD_LIBRARY_PATH");
    ASSERT_EQ(result.code, 0);
    EXPECT_EQ(result.message().find("LD_LIBRARY_PATH="), std::string::npos);
    EXPECT_EQ(CommandManage::commandCapForTest(), -1);
}

TEST_F(CommandManageTest, OutputToFile) {
    LogCapture capture(log::commonLogger());
    const std::string target = root.file("log/osconf/uname.txt");
    std::filesystem::create_directories(root.file("log/osconf"));
    // Longer than the new text, so a file that was overwritten but not shortened would show a
    // leftover tail.
    root.write("log/osconf/uname.txt", "an older and much longer content\n", 0644);
    CommandManage::execCommandtoFile({"printf", "\\nfirst\\nsecond\\n"}, target, Command{"grep", "s"});
    EXPECT_EQ(root.read("log/osconf/uname.txt"), "first\nsecond");

    const std::string fresh = root.file("log/osconf/new.txt");
    CommandManage::execCommandtoFile({"echo", "x"}, fresh);
    EXPECT_EQ(root.read("log/osconf/new.txt"), "x");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CommandManage::execCommandtoFile({"sh", "-c", "exit 1"}, root.file("log/osconf/failed.txt"));
    // A failed command must not create the file, or an empty one would look like a result.
    EXPECT_FALSE(root.exists("log/osconf/failed.txt"));
    EXPECT_TRUE(capture.contains("executed command: [['sh', '-c', 'exit 1']], [None] failed, check file whether "
                                 "existed or not, or check tool whether enable or not",
                                 Level::Error));
    CommandManage::execCommandtoFile({"echo", "x"}, root.file("log/no-such-dir/out.txt"));
    EXPECT_TRUE(capture.contains("command: [['echo', 'x']] [None] write failed, ret: [400, ", Level::Error));
}

TEST_F(CommandManageTest, ConcurrentCallersGetTheirOwnResults) {
    constexpr int threads = 16;
    std::vector<std::thread> workers;
    // Sized before the threads start, so that each writes its own element and the vector does not
    // move.
    std::vector<ResultPair> results(threads);
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([i, &results] {
            // Worker 5 prints 5 and exits with 2, worker 6 prints 6 and exits with 0. Output and
            // status are both derived from the index, so a result handed to the wrong caller
            // shows.
            results[i] = CommandManage::execCommand({"sh", "-c", "echo $0; exit $1", std::to_string(i),
                                                     std::to_string(i % 3)});
        });
    }
    for (auto& w : workers) w.join();
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(results[i], ResultPair(i % 3, std::to_string(i))) << i;
    }
}

}  // namespace
}  // namespace kelo
