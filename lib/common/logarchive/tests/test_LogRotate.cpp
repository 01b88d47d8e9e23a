/*
 * Exercises LogRotate on a real file in a temporary install root by appending to it, cutting it
 * and renaming it. Most tests call getLogContent directly, one read step at a time, and compare
 * the recorded chunks and positions. A step returns true when it finds the file cut or replaced,
 * and the step after that reads from the new start. One test runs the polling loop on its own
 * thread with a fake clock, which is why the record is guarded by a mutex.
 */
#include "lib/common/logarchive/LogRotate.h"

#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace kelo;

namespace {

// Stands for the logging process. O_APPEND puts each write at the current end, so after a truncate
// the text starts at offset 0 and leaves no hole. The descriptor stays with its file through a
// rename, which the rotation test relies on.
class Appender {
public:
    explicit Appender(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
    ~Appender() { ::close(fd_); }
    void write(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }

private:
    int fd_;
};

struct Delivery {
    std::string chunk;
    int64_t position;
};

class LogRotateTest : public ::testing::Test {
protected:
    // file is built from root, and members are initialised in declaration order, so root has to
    // stay declared ahead of it.
    LogRotateTest() : root(false), file(root.file("log/messages")), capture(log::commonLogger()) {
        root.write("log/messages", "");
        follower.setFilePath(file);
        follower.registerCallbackFunc("record", [this](const std::string& chunk, int64_t position) {
            std::lock_guard lock(mutex);
            seen.push_back({chunk, position});
            cv.notify_all();
        });
    }
    std::vector<Delivery> deliveries() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // The ten seconds are real time and only bound a failing test; the loop itself polls on the
    // fake clock.
    bool waitForDeliveries(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
    }

    test::TempInstallRoot root;
    std::string file;
    test::LogCapture capture;
    FakeClock clock;
    LogRotate follower{clock};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Delivery> seen;
};

// The first step opens the file at its end, so the 5000 old bytes are never delivered. The
// position reported is the one after the chunk: 5000 + 200 = 5200.
TEST_F(LogRotateTest, NewFollowerStartsAtTheEndAndDeliversAppendedText) {
    Appender out(file);
    out.write(std::string(5000, 'x'));
    EXPECT_FALSE(follower.getLogContent());
    EXPECT_TRUE(deliveries().empty());
    const std::string appended = std::string(199, 'y') + "\n";
    out.write(appended);
    EXPECT_FALSE(follower.getLogContent());
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(deliveries()[0].chunk, appended);
    EXPECT_EQ(deliveries()[0].position, 5200);
    EXPECT_FALSE(follower.getLogContent());
    EXPECT_EQ(deliveries().size(), 1u);
}

TEST_F(LogRotateTest, SavedPositionIsResumedOrBeyondTheFileReadFromTheStart) {
    Appender out(file);
    out.write("one\ntwo\n");
    // "one\n" takes four bytes, so position 4 is the start of the second line.
    follower.setCurPostion(4);
    follower.getLogContent();
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(deliveries()[0].chunk, "two\n");

    LogRotate beyond(clock);
    beyond.setFilePath(file);
    // The file has 8 bytes. A saved position of 100 can't belong to it, so the follower takes it
    // for a new file and starts at 0.
    beyond.setCurPostion(100);
    std::string got;
    beyond.registerCallbackFunc("c", [&](const std::string& chunk, int64_t) { got += chunk; });
    beyond.getLogContent();
    EXPECT_EQ(got, "one\ntwo\n");
    EXPECT_TRUE(capture.contains("File refresh, reopen log file", log::Level::Debug));
}

TEST_F(LogRotateTest, FilterDropsLongLinesFromBigChunksOnly) {
    std::string big;
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        big += "short line " + std::to_string(i) + "\n";
        if (i == 4) big += std::string(2000, 'L') + "\n";
    }
    // Ten lines of 13 bytes and one of 2001 make 2131, so the tail has 869 characters and the
    // chunk 3000. The tail is under the line limit and has to survive without its newline.
    const std::string tail(3000 - big.size(), 'T');  // a line the next chunk finishes
    big += tail;
    for (int i = 0; i < 10; ++i) expected += "short line " + std::to_string(i) + "\n";
    expected += tail;
    EXPECT_EQ(LogRotate::filterLargeLog(big), expected);

    const std::string exact(1024, 'e');  // at the threshold, yet the chunk is small
    EXPECT_EQ(LogRotate::filterLargeLog(exact), exact);
    const std::string small = std::string(899, 's') + "\n";
    EXPECT_EQ(LogRotate::filterLargeLog(small), small);
    // This chunk has 1026 bytes and is filtered, but a line of 1023 characters stays. The next
    // check shows that one of 1024 goes.
    EXPECT_EQ(LogRotate::filterLargeLog("a\n" + std::string(1023, 'k') + "\n"), "a\n" + std::string(1023, 'k') + "\n");
    EXPECT_EQ(LogRotate::filterLargeLog(std::string(1024, 'd') + "\nb\n"), "b\n");
}

TEST_F(LogRotateTest, CopyTruncateIsNoticedOnTheFifthEmptyPollAndReadFromTheStart) {
    Appender out(file);
    follower.getLogContent();
    out.write("before the cut\n");
    follower.getLogContent();
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    // The position reached is 15 and the file now has 4 bytes, so reads from there come back
    // empty, just as on a quiet log. Only the count of empty polls leads to the reopening.
    out.write("new\n");  // shorter than the position reached
    for (int poll = 1; poll < LogRotate::MaxFileSeekCount; ++poll) {
        EXPECT_FALSE(follower.getLogContent()) << poll;
        EXPECT_EQ(follower.fileSeekCount(), poll);
    }
    EXPECT_TRUE(follower.getLogContent());
    EXPECT_TRUE(capture.contains("File modified without appending, reopen log file " + file + ".", log::Level::Debug));
    follower.getLogContent();
    const auto all = deliveries();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].chunk, "new\n");
    EXPECT_EQ(all[1].position, 4);
}

TEST_F(LogRotateTest, RenameRotationDrainsTheOldFileThenFollowsTheNewOne) {
    auto old = std::make_unique<Appender>(file);
    follower.getLogContent();
    old->write("a\n");
    ASSERT_EQ(::rename(file.c_str(), (file + ".1").c_str()), 0);
    old->write("b\n");  // the writer has not reopened yet
    Appender fresh(file);
    fresh.write("c\n");
    // This step still reads the renamed file and delivers both "a" and "b". Switching to the new
    // file at once would lose "b", which was written after the rename.
    EXPECT_FALSE(follower.getLogContent());
    EXPECT_TRUE(follower.getLogContent());  // nothing more in the old file: replaced
    EXPECT_FALSE(follower.getLogContent());
    std::string all;
    for (const auto& d : deliveries()) all += d.chunk;
    EXPECT_EQ(all, "a\nb\nc\n");
}

TEST_F(LogRotateTest, CallbacksAreCalledOnceByNameAndFailuresSkipped) {
    int twice = 0;
    follower.registerCallbackFunc("twice", [&](const std::string&, int64_t) { ++twice; });
    follower.registerCallbackFunc("twice", [&](const std::string&, int64_t) { ++twice; });
    follower.registerCallbackFunc("broken", [](const std::string&, int64_t) { throw std::runtime_error("boom"); });
    Appender out(file);
    follower.getLogContent();
    out.write("line\n");
    follower.getLogContent();
    // One line gives one count, although the name was registered twice. The fixture's callback
    // also gets its chunk despite the one that throws.
    EXPECT_EQ(twice, 1);
    EXPECT_EQ(deliveries().size(), 1u);
    EXPECT_TRUE(capture.contains("Failed to invoke callback function: broken, reason is: boom.", log::Level::Debug));
}

TEST_F(LogRotateTest, FollowPollsOnItsIntervalAndStopsAtOnce) {
    Appender out(file);
    out.write("old\n");
    std::thread loop([&] { follower.follow(std::chrono::seconds(10), 4096); });
    // Once the loop sleeps, it has opened the file and passed "old\n". Writing earlier could put
    // "fresh\n" before the starting point. The position is then 4 + 6 = 10.
    ASSERT_TRUE(clock.awaitSleepers(1));
    out.write("fresh\n");
    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(deliveries()[0].chunk, "fresh\n");
    EXPECT_EQ(deliveries()[0].position, 10);
    // A direct read step between polls shares the loop's state.
    out.write("direct\n");
    follower.getLogContent();
    EXPECT_EQ(deliveries().size(), 2u);
    // The clock isn't advanced again, so the join returns only if stop wakes the sleeping loop.
    follower.stop();
    loop.join();
}

// Nothing advances the clock or calls stop here, so a follow that kept polling would hang the
// test.
TEST_F(LogRotateTest, FollowReturnsAtOnceForAnUnreadableFile) {
    LogRotate missing(clock);
    missing.setFilePath(root.file("log/none"));
    missing.follow();
    LogRotate unset(clock);
    unset.follow();
}

}  // namespace
