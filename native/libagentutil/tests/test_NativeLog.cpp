/*
 * Runs the native log, time and install-root functions against temporary folders. setLevels stores
 * the module levels in the cache entry "kelo_debug"; print_log and log_init then compare a
 * message's level with its module's threshold and open log/<module>.log only when it is reached.
 * Every log test builds its own CacheTestRoot first, since both the cache entry and the log files
 * depend on it. The last test copies this program into a folder tree and runs the copy as a child,
 * which answers through a file named in the environment.
 */
#include "testsupport/CacheTestRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using kelo::test::CacheTestRoot;

void setLevels(const std::string& entry) {
    // ASSERT_EQ leaves only this helper, so after a failed write the calling test goes on with the
    // earlier levels.
    ASSERT_EQ(write_cache_data("kelo_debug", entry.c_str(), static_cast<int32_t>(entry.size()), 600), 0);
}

// A missing file reads as an empty string, so a comparison with expected text fails without a
// separate check.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A lookup gives 50 when it finds no usable level, which puts every level used in these tests
// below the threshold. Names match whole and with case.
TEST(NativeLog, LevelLookup) {
    CacheTestRoot cache;
    EXPECT_EQ(get_log_level("Ab"), 50) << "no segment";
    setLevels("time:1700000000|Ab:20|Cd:40");
    EXPECT_EQ(get_log_level("Ab"), 20);
    EXPECT_EQ(get_log_level("Cd"), 40);
    EXPECT_EQ(get_log_level("ab"), 50);
    EXPECT_EQ(get_log_level("time"), 50);
    EXPECT_EQ(get_log_level(nullptr), 50);
    EXPECT_EQ(get_log_level(""), 50);

    struct Case {
        const char* entry;
        int level;
    };
    // The number must be exactly one of the known levels: 45 and 5 give 50. A leading blank or
    // plus is accepted, but trailing text or a trailing blank is not. Empty pieces are skipped, so
    // "||X::30||" gives 30, and text after a second colon is ignored. The first segment with the
    // name decides, so "X:0|X:20" gives 50.
    const Case cases[] = {
        {"X:20abc", 50}, {"X:", 50},     {"X:5", 50},        {"X:45", 50},      {"X: 30", 30},   {"X:20:9", 20},
        {"X:0|X:20", 50}, {"||X::30||", 30}, {"Y:10|X:10", 10}, {"X:+40", 40},     {"X:-20", 50},   {"X:40 ", 50},
        {"XX:20", 50},   {"X", 50},      {"X:99999999999999999999", 50},
    };
    for (const auto& c : cases) {
        setLevels(c.entry);
        EXPECT_EQ(get_log_level("X"), c.level) << c.entry;
    }
}

// googletest builds a new fixture object for each test, so no test sees another's levels or log
// files.
class NativeLogFile : public ::testing::Test {
protected:
    std::string logPath(const std::string& module) { return cache.root().file("log/" + module + ".log"); }
    CacheTestRoot cache;
};

TEST_F(NativeLogFile, ThresholdDecidesWhatIsWritten) {
    setLevels("time:1|Sff:20");
    print_log("Sff", 15, 0, "%s,%d(%d) -> %s\n", "fn", 15, -1, "too verbose");
    EXPECT_FALSE(fs::exists(logPath("Sff")));
    for (int level : {20, 30, 40}) print_log("Sff", level, 0, "%s,%d(%d) -> level %d\n", "fn", 7, 3, level);
    // print_log adds its own newline to the one in the format, hence the blank line after each
    // entry.
    EXPECT_EQ(readFile(logPath("Sff")), "fn,7(3) -> level 20\n\nfn,7(3) -> level 30\n\nfn,7(3) -> level 40\n\n");
    EXPECT_EQ(fs::status(logPath("Sff")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // An unlisted module has threshold 50, which level 40 does not reach.
    print_log("Other", 40, 0, "not configured");
    EXPECT_FALSE(fs::exists(logPath("Other")));
    print_log(nullptr, 40, 0, "x");
    print_log("Sff", 40, 0, nullptr);
    print_log("Sff", 40, 0, "%s", "");
    // Each entry has 19 characters and two newlines, and 3 times 21 is 63.
    EXPECT_EQ(readFile(logPath("Sff")).size(), 63u) << "empty texts write nothing";
}

TEST_F(NativeLogFile, LongTextsAreDroppedWhole) {
    setLevels("disk_so:40");
    // 255 characters are the longest text written; one more drops the whole message instead of
    // cutting it.
    const std::string fits(255, 'a'), tooLong(256, 'b');
    print_log("disk_so", 40, 0, "%s", fits.c_str());
    print_log("disk_so", 40, 0, "%s", tooLong.c_str());
    EXPECT_EQ(readFile(logPath("disk_so")), fits + "\n");
}

TEST_F(NativeLogFile, TimePrefixOnlyForFlagOne) {
    setLevels("M:10");
    print_log("M", 10, 1, "with");
    print_log("M", 10, 2, "without");
    const std::string text = readFile(logPath("M"));
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d with\nwithout\n"))) << text;

    char tag[32] = "unchanged";
    get_time_tag(tag, sizeof tag);
    // Date, time and the blank after them make 20 characters, so the buffer needs 21 and the
    // 20-byte one below is too small.
    EXPECT_EQ(std::strlen(tag), 20u);
    char tooSmall[20] = "unchanged";
    get_time_tag(tooSmall, sizeof tooSmall);
    EXPECT_STREQ(tooSmall, "") << "a buffer without room for the prefix is left empty";
}

TEST_F(NativeLogFile, RefusesLinksAndOtherFiles) {
    setLevels("L:10|F:10");
    const std::string target = cache.root().file("elsewhere.txt");
    { std::ofstream(target) << "keep"; }
    fs::create_symlink(target, logPath("L"));
    print_log("L", 40, 0, "through a link");
    EXPECT_EQ(readFile(target), "keep");
    FILE* handle = nullptr;
    // A link in place of the log file counts as a failure to open it, even though its target is an
    // ordinary writable file.
    EXPECT_EQ(log_init(&handle, "L", 40), -1000);

    ASSERT_EQ(mkfifo(logPath("F").c_str(), 0600), 0);
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so a
    // blocking open would hang the test.
    EXPECT_EQ(log_init(&handle, "F", 40), -1000) << "a FIFO neither blocks nor takes lines";
    EXPECT_EQ(handle, nullptr);
}

TEST_F(NativeLogFile, LogInitResults) {
    setLevels("Sff:30");
    FILE* handle = nullptr;
    // A level below the threshold gives -1, distinct from -1000 for a log that cannot be opened.
    // On success the caller owns the handle and closes it.
    EXPECT_EQ(log_init(&handle, "Sff", 20), -1);
    EXPECT_EQ(log_init(&handle, "Sff", 30), 0);
    ASSERT_NE(handle, nullptr);
    fclose(handle);

    fs::remove_all(cache.root().file("log"));
    EXPECT_EQ(log_init(&handle, "Sff", 30), -1000) << "log/ must exist";

    // A root long enough that the log path reaches 128 characters.
    const std::string longRoot = "/" + std::string(128 - std::strlen("/log/Sff.log") - 1, 'r');
    // The root has 1 + 115 = 116 characters and "/log/Sff.log" adds 12, which makes 128. One
    // character less passes the length check.
    agentutil_test_set_project_path(longRoot.c_str());
    EXPECT_EQ(log_init(&handle, "Sff", 30), -1305);
    const std::string fitting = longRoot.substr(0, longRoot.size() - 1);
    agentutil_test_set_project_path(fitting.c_str());
    EXPECT_NE(log_init(&handle, "Sff", 30), -1305);
    agentutil_test_set_project_path("");
    EXPECT_EQ(log_init(&handle, "Sff", 30), -1000);
}

TEST_F(NativeLogFile, ThreadsAppendWholeLines) {
    setLevels("T:10");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) print_log("T", 20, 1, "thread %d line %d %s", t, i, "padding text for length");
        });
    }
    // The file is read only after every writer has finished.
    for (auto& th : threads) th.join();
    std::istringstream lines(readFile(logPath("T")));
    std::string line;
    int count = 0;
    const std::regex form("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d thread \\d line \\d+ padding text for length");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        ++count;
    }
    // A busy cache reads as no level, so a few lines may be missing; none is torn.
    EXPECT_GT(count, 0);
    // Four threads with 50 messages each give at most 200 lines.
    EXPECT_LE(count, 200);
}

TEST_F(NativeLogFile, TraceOnlyWhileEnabled) {
    unsetenv("MIDWARE_DEBUG");
    // A length of zero makes the call fail, which gives the trace something to report. No level is
    // set for util_so, so tracing depends on the variable alone.
    write_cache_data("k", "v", 0, 1);
    EXPECT_FALSE(fs::exists(logPath("util_so")));
    setenv("MIDWARE_DEBUG", "yes", 1);
    write_cache_data("k", "v", 0, 1);
    EXPECT_FALSE(fs::exists(logPath("util_so"))) << "exactly YES";
    setenv("MIDWARE_DEBUG", "YES", 1);
    write_cache_data("k", "v", 0, 1);
    delete_cache_data(nullptr);
    unsetenv("MIDWARE_DEBUG");
    const std::string text = readFile(logPath("util_so"));
    // The whole file must match: one line for each failed call made while the variable was YES,
    // and none from the earlier calls.
    EXPECT_TRUE(std::regex_match(text, std::regex(" \\d+ :\\d+:write_cache_data: Error write data params in write_cache_data, "
                                                  "error code is -1002\n \\d+ :\\d+:delete_cache_data: Error delete data "
                                                  "params in delete_cache_data, error code is -1002\n")))
        << text;
}

// The empty handler matters: by default SIGUSR1 would end the process, and an ignored signal would
// not interrupt the sleep.
void onAlarm(int) {}

TEST(NativeTime, SleepContinuesAfterSignals) {
    struct sigaction action {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: nanosleep sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    // Taken before the thread starts, because inside the lambda pthread_self would name the poking
    // thread instead.
    const pthread_t sleeper = pthread_self();
    std::thread poker([&] {
        // Up to five signals arrive about 20 ms apart, well within the 300 ms, so a sleep that
        // gave up on the first would end far too early.
        for (int i = 0; i < 5 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    sleep_ms(300);
    const auto slept = std::chrono::steady_clock::now() - start;
    done = true;
    // The thread must be finished before the old action returns, or a late signal would meet the
    // default one.
    poker.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(300)) << "interrupted sleeps go on with the remaining time";
    const int64_t now = get_local_time();
    EXPECT_GT(now, 1600000000);
}

// The install root of a program copied into a tree: the nearest folder named
// exactly "kelo" above it. The copy of this test program answers in a child.
TEST(NativeRoot, FoundFromTheRunningProgram) {
    const char* out = std::getenv("AGENTUTIL_ROOT_OUT");
    // Only the child has this variable set. It writes its answers and returns here, before the
    // part that would start further children.
    if (out != nullptr) {
        char root[4096] = "unset";
        const int r = get_project_path(root, sizeof root);
        char small[4] = "xyz";
        // Four bytes cannot hold the path, so the call gives -1 and empties the buffer. If the
        // first lookup failed, this one is skipped, and 1 with "xyz" stands in the answer.
        const int rs = r == 0 ? get_project_path(small, sizeof small) : 1;
        char again[4096] = "";
        // A third call shows that the failure with the small buffer does not spoil later lookups.
        const int ra = get_project_path(again, sizeof again);
        std::ofstream(out) << r << " " << root << " " << rs << " [" << small << "] " << ra << " " << again;
        return;
    }
    kelo::test::TempInstallRoot tree(false);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminator, which is why one byte was held back above.
    self[n] = '\0';
    struct Case {
        std::string folder;
        std::string expected;
    };
    // The first three folders lie in or under the root and must give the same path. The last has
    // only the similar name "kelo2" beside it, so the lookup fails and leaves "unset" in place.
    const Case cases[] = {
        {tree.path() + "/bin", "0 " + tree.path() + " -1 [] 0 " + tree.path()},
        {tree.path() + "/lib64/deep/er", "0 " + tree.path() + " -1 [] 0 " + tree.path()},
        {tree.path(), "0 " + tree.path() + " -1 [] 0 " + tree.path()},
        {tree.path() + "/../kelo2/bin", "-1 unset 1 [xyz] -1 "},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.folder);
        const std::string program = c.folder + "/agentutil_probe";
        fs::copy_file(self, program, fs::copy_options::overwrite_existing);
        const std::string out = tree.path() + "/../answer";
        const pid_t child = fork();
        if (child == 0) {
            setenv("AGENTUTIL_ROOT_OUT", out.c_str(), 1);
            // Keeps the child's own test report out of the parent's output.
            if (!freopen("/dev/null", "w", stdout)) _exit(126);
            // The filter confines the child to this test. execl returns only on failure, and _exit
            // then ends the child without flushing output buffers copied from the parent.
            execl(program.c_str(), program.c_str(), "--gtest_filter=NativeRoot.FoundFromTheRunningProgram", nullptr);
            _exit(127);
        }
        int status = 0;
        // Waiting first ensures that the answer file is complete before it is read.
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(readFile(out), c.expected) << c.folder;
        fs::remove(program);
    }
}

}  // namespace
