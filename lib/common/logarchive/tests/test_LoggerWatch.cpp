/*
 * Exercises the log watcher on real files in a temporary install root, with a fake clock and
 * captured log lines. The first two tests call the hourly and the daily pass directly and then
 * check sizes, contents, modes and messages. The third starts the watcher's own threads and
 * carries them over midnight. Where a pass pauses on the fake clock, a ClockPump must run beside
 * it, because nothing else moves that clock on.
 */
#include "lib/common/logarchive/LoggerWatch.h"

#include "testsupport/ClockSteps.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace kelo;

namespace {

using test::localTime;

// Lines of 100 bytes ("NNNNNNNN xxx…\n") up to size bytes; the last may be short.
std::string lines(size_t size) {
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) {
        // Counting from 100000000 keeps the number at nine digits: 9 + 1 + 89 + 1 = 100 bytes.
        // Each line differs from the others, so a tail taken from the wrong offset fails the
        // comparison.
        std::string line = std::to_string(100000000 + i) + " " + std::string(89, 'x') + "\n";
        out += line;
    }
    // A size of 250 builds three lines (300 bytes) and cuts the third in half, without its
    // newline.
    out.resize(size);
    return out;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. If stat
// fails, the expectation is recorded and the zeroed record gives mode 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Moves fake time on whenever a thread sleeps on it, so passes with pauses
// run at once.
class ClockPump {
public:
    explicit ClockPump(FakeClock& clock, Clock::Duration step = std::chrono::seconds(1))
        : thread_([this, &clock, step] {
              while (!done_.load()) {
                  // Time moves only while someone sleeps on it, so a pass that is busy working
                  // does not see the clock run ahead.
                  if (clock.sleepers() > 0) clock.advance(step);
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~ClockPump() {
        // The flag has to be set before the join, or the loop would never end and the join would
        // wait forever.
        done_.store(true);
        thread_.join();
    }

private:
    // Declared before thread_ so that it is initialised before the thread starts reading it.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Polls in real time, since the fake clock may be standing still. The predicate is tried before
// the deadline is looked at, so a condition that already holds returns at once.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class LoggerWatchTest : public ::testing::Test {
protected:
    LoggerWatchTest() : root(false), capture(log::commonLogger()) {}
    std::string log(const std::string& name) const { return root.file("log/" + name); }
    void put(const std::string& name, const std::string& content, mode_t mode = 0640) {
        root.write("log/" + name, content, mode);
    }

    test::TempInstallRoot root;
    test::LogCapture capture;
    FakeClock clock;
};

TEST_F(LoggerWatchTest, HourlyPassCutsFilesAboveTheLimitOnWholeLines) {
    const int64_t limit = LoggerWatch::HOURLY_SIZE_LIMIT;
    // One byte above the limit is the smallest file that must be cut; zil.log, at exactly the
    // limit, must stay whole.
    const std::string above = lines(static_cast<size_t>(limit) + 1);
    put("http_server.log", above);
    put("zil.log", lines(static_cast<size_t>(limit)));
    put("common.log", lines(static_cast<size_t>(limit) * 2));  // not watched by the hour
    // A link in log/ is no log file: what it points to is left alone.
    root.write("outside", above);
    fs::create_symlink(root.file("outside"), log("runlog"));
    LoggerWatch watch(clock);
    watch._watchByHour();

    EXPECT_EQ(fs::file_size(log("http_server.log")), 0u);
    const std::string backup = root.read("log/http_server.log.1");
    EXPECT_LE(backup.size(), static_cast<size_t>(limit));
    // The backup must be the newest part of the log: its bytes equal the same number of bytes at
    // the end of the old content.
    EXPECT_EQ(above.substr(above.size() - backup.size()), backup);
    // The backup starts on a line of its own.
    EXPECT_EQ(above[above.size() - backup.size() - 1], '\n');
    EXPECT_EQ(modeOf(log("http_server.log.1")), 0400u);
    EXPECT_TRUE(capture.contains("http_server.log is backup.", log::Level::Info));

    EXPECT_EQ(fs::file_size(log("zil.log")), static_cast<uintmax_t>(limit));
    EXPECT_FALSE(fs::exists(log("zil.log.1")));
    EXPECT_EQ(fs::file_size(log("common.log")), static_cast<uintmax_t>(limit) * 2);
    EXPECT_EQ(fs::file_size(root.file("outside")), above.size());
    EXPECT_FALSE(fs::exists(log("runlog.1")));

    // A second cut replaces the read-only backup.
    put("http_server.log", above);
    // The same content is cut again, so the result must match the first backup although that file
    // had mode 0400.
    watch._watchByHour();
    EXPECT_EQ(fs::file_size(log("http_server.log")), 0u);
    EXPECT_EQ(root.read("log/http_server.log.1"), backup);
}

TEST_F(LoggerWatchTest, DailyPassDatesBigFilesAndNumberedBackups) {
    put("common.log", "123456789");  // 9 bytes: kept
    // Ten bytes is the smallest size dated here; common.log with nine stays, which pins the
    // threshold from both sides.
    put("service.log", "1234567890");
    put("common.log.1", "one");
    put("common.log.12", "twelve");
    // Suffixes of one and two digits count as numbered backups, one of four digits does not.
    put("common.log.1234", "not a backup");
    put("zil.log.1", "backup of a missing file");
    LoggerWatch watch(clock);
    {
        // The pump lives only in this block, so its thread has been joined before the files are
        // checked.
        ClockPump pump(clock);
        watch._rotateLogsOnDateChange("2024-03-10");
    }
    EXPECT_EQ(root.read("log/common.log"), "123456789");
    EXPECT_FALSE(fs::exists(log("common.log.2024-03-10")));
    EXPECT_EQ(root.read("log/service.log.2024-03-10"), "1234567890");
    EXPECT_EQ(modeOf(log("service.log.2024-03-10")), 0400u);
    EXPECT_EQ(fs::file_size(log("service.log")), 0u);
    EXPECT_EQ(root.read("log/common.log.1.2024-03-10"), "one");
    EXPECT_EQ(root.read("log/common.log.12.2024-03-10"), "twelve");
    EXPECT_EQ(modeOf(log("common.log.12.2024-03-10")), 0400u);
    EXPECT_TRUE(fs::exists(log("common.log.1234")));
    EXPECT_TRUE(fs::exists(log("zil.log.1")));
    EXPECT_TRUE(capture.contains("service.log is backup.", log::Level::Info));
    EXPECT_TRUE(capture.contains("Rename common.log.12 to common.log.12.2024-03-10 successfully.", log::Level::Info));
    EXPECT_TRUE(capture.contains("common.log.1 is backup.", log::Level::Info));
}

TEST_F(LoggerWatchTest, ThreadsCutAtOnceDateAtMidnightAndStopPromptly) {
    clock.setNow(localTime(2024, 3, 10, 23, 58, 0));
    // Both files start with mode 0600, so the 0640 seen on common.log after the start shows that
    // startRequest changed it.
    put("runlog", lines(static_cast<size_t>(LoggerWatch::HOURLY_SIZE_LIMIT) + 10), 0600);
    put("common.log", "a line of the old day\n", 0600);
    LinuxLoggerWatch watch(clock);
    watch.startRequest(Value::object());
    EXPECT_EQ(modeOf(log("common.log")), 0640u);
    // The hourly pass runs at once.
    ASSERT_TRUE(eventually([&] { return fs::file_size(log("runlog")) == 0; }));
    EXPECT_TRUE(fs::exists(log("runlog.1")));
    {
        // Started only after the hourly cut has been seen, which proves that the cut needed no
        // passing of time.
        ClockPump pump(clock);
        // Past midnight plus a minute, the old day's copy appears.
        ASSERT_TRUE(eventually([&] { return fs::exists(log("common.log.2024-03-10")); }));
    }
    // The copy carries the date of the day that ended, 2024-03-10, although the clock already
    // shows the 11th.
    EXPECT_GE(clock.now(), localTime(2024, 3, 11, 0, 1, 0));
    EXPECT_EQ(root.read("log/common.log.2024-03-10"), "a line of the old day\n");
    EXPECT_EQ(LoggerWatch::OS_TYPE(), "Linux");
    EXPECT_EQ(LoggerWatch::LOG_PATH(), root.file("log"));
    EXPECT_TRUE(capture.contains("OS is Linux, log path is " + root.file("log") + ".", log::Level::Info));

    // The threads sleep for an hour and ten seconds; a stop ends them now.
    watch.stopRequest(Value::object());
    // Checked straight after stopRequest returns, without polling, so the thread's last message
    // must be logged by then.
    EXPECT_TRUE(capture.contains("Monitor is ready to exit, watch log by hour thread end.", log::Level::Info));
    // And they can be started again.
    watch.startRequest(Value::object());
    watch.stopRequest(Value::object());
}

}  // namespace
