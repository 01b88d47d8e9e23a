/*
 * Follows a request through IpmiQueue: push stores a frame with its event, popAndSend hands the
 * frame to a writer and files the event under its sequence number, notifyCallerBySeq matches an
 * answer to it, and popIpmiResp collects that answer. The tests share the events with the queue
 * and read the outcome from them. Most steps run on one thread in a fixed order; the waits and the
 * shutdown use threads of their own.
 */
#include "lib/common/bmc/IpmiQueue.h"

#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

IpmiFrame frameWithSeq(uint8_t seq, uint8_t cmd = 0x58) { return {0x01, 0x03, 0x18, seq, cmd}; }
// Byte 3 is the sequence number and byte 4 the command. The default 0x1C is the answer function
// that belongs to the 0x18 in frameWithSeq and waitingEvent.
IpmiFrame answerTo(uint8_t seq, uint8_t cmd = 0x58, uint8_t netFn = 0x1C) { return {0x01, 0x04, netFn, seq, cmd, 0x00}; }

std::shared_ptr<IpmiEvent> waitingEvent(uint8_t cmd = 0x58) {
    // The empty second argument means no expiry, so these events do not time out in the queue. The
    // last two arguments are the request's network function and command, against which an answer
    // is checked.
    return std::make_shared<IpmiEvent>(true, std::nullopt, "caller[1]", 0x18, cmd);
}

struct Written {
    std::vector<IpmiFrame> frames;
    int status = 200;
    IpmiQueue::Writer writer() {
        // Captures this, so the Written object must outlive the writer. The status is read at each
        // call, which lets a test choose a failure just before sending.
        return [this](int, const Value& block) {
            const auto& bytes = block.get_binary();
            frames.emplace_back(bytes.begin(), bytes.end());
            return Value{{"status", status}, {"message", status == 200 ? "OK" : "Send data failed"}};
        };
    }
};

TEST(IpmiQueue, HighPriorityLeavesFirstAndEqualPrioritiesKeepTheirOrder) {
    FakeClock clock;  // every push reads the same time: order must not depend on it
    IpmiQueue queue(clock);
    // The commands 0x10 to 0x19 record the order of the pushes, so the written frames can be
    // checked against it.
    for (uint8_t seq = 0; seq < 10; ++seq)
        queue.push(IpmiQueue::LOW_PRIORITY, seq, frameWithSeq(seq, 0x10 + seq), waitingEvent());
    queue.push(IpmiQueue::HIGH_PRIORITY, 10, frameWithSeq(10, 0xC5), waitingEvent());
    queue.push(IpmiQueue::HIGH_PRIORITY, 11, frameWithSeq(11, 0xC6), waitingEvent());
    Written written;
    while (queue.size() > 0) queue.popAndSend(3, written.writer());
    ASSERT_EQ(written.frames.size(), 12u);
    EXPECT_EQ(written.frames[0][4], 0xC5);
    EXPECT_EQ(written.frames[1][4], 0xC6);
    // The ten low-priority frames follow the two urgent ones, hence the offset of 2.
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(written.frames[2 + i][4], 0x10 + i);
}

TEST(IpmiQueue, BacklogIsReportedOnceAndNothingIsDropped) {
    IpmiQueue queue;
    test::LogCapture logs;
    for (uint8_t seq = 0; seq < 23; ++seq) queue.push(IpmiQueue::LOW_PRIORITY, seq, frameWithSeq(seq), waitingEvent());
    EXPECT_EQ(queue.size(), 23u);
    EXPECT_EQ(logs.count("Queue size exceeds the limitation"), 1u);
    Written written;
    while (queue.size() > 15) queue.popAndSend(3, written.writer());
    // Two pushes after the drain, so a recovery message repeated on each push would be counted
    // twice.
    queue.push(IpmiQueue::LOW_PRIORITY, 30, frameWithSeq(30), waitingEvent());
    queue.push(IpmiQueue::LOW_PRIORITY, 31, frameWithSeq(31), waitingEvent());
    EXPECT_EQ(logs.count("Queue size reaches the recover threshold"), 1u);
    EXPECT_EQ(logs.count("Queue size exceeds the limitation"), 1u);
}

TEST(IpmiQueue, AnswerReachesOnlyTheCallerOfThatSequenceAndCommand) {
    IpmiQueue queue;
    test::LogCapture logs;
    auto first = waitingEvent(0x58);
    auto second = waitingEvent(0x01);
    queue.push(IpmiQueue::LOW_PRIORITY, 4, frameWithSeq(4, 0x58), first);
    queue.push(IpmiQueue::LOW_PRIORITY, 5, frameWithSeq(5, 0x01), second);
    Written written;
    queue.popAndSend(3, written.writer());
    queue.popAndSend(3, written.writer());
    // The status turns true once the writer reports 200; no answer is needed for that.
    EXPECT_TRUE(first->ipmiStatus());

    // Each of these three differs from a waiting request in one respect. None may be delivered,
    // and none may use up the entry, or the correct answer for 5 below would find nobody.
    queue.notifyCallerBySeq(5, answerTo(5, 0x58));  // right number, wrong command
    queue.notifyCallerBySeq(6, answerTo(6, 0x01));  // nobody waits
    queue.notifyCallerBySeq(4, answerTo(4, 0x58, 0xC4));  // wrong network function
    EXPECT_TRUE(second->resp().empty());
    EXPECT_TRUE(first->resp().empty());
    EXPECT_EQ(logs.countContaining("Failed to notify ipmi caller, seq: "), 3u);

    queue.notifyCallerBySeq(5, answerTo(5, 0x01));
    // Collecting the answer also removes the entry, which is why the same answer is reported as
    // undeliverable afterwards.
    EXPECT_EQ(queue.popIpmiResp(5, second), answerTo(5, 0x01));
    EXPECT_TRUE(queue.popIpmiResp(4, first).empty());
    // After the caller took it, a late answer finds no one.
    logs.clear();
    queue.notifyCallerBySeq(5, answerTo(5, 0x01));
    EXPECT_EQ(logs.count("Failed to notify ipmi caller, seq: 5"), 1u);
}

TEST(IpmiQueue, ACallerPopsOnlyItsOwnEntry) {
    IpmiQueue queue;
    auto stale = waitingEvent();
    auto current = waitingEvent();
    Written written;
    // Sequence numbers are one byte and come round again, so a new request can meet the entry of a
    // caller that has not cleaned up yet.
    queue.push(IpmiQueue::LOW_PRIORITY, 9, frameWithSeq(9), stale);
    queue.popAndSend(3, written.writer());
    queue.push(IpmiQueue::LOW_PRIORITY, 9, frameWithSeq(9), current);
    queue.popAndSend(3, written.writer());  // replaces the older entry of the number
    // Done before the answer arrives: if the old caller's pop removed the entry by number alone,
    // the current caller would lose its answer.
    EXPECT_TRUE(queue.popIpmiResp(9, stale).empty());
    queue.notifyCallerBySeq(9, answerTo(9));
    EXPECT_EQ(queue.popIpmiResp(9, current), answerTo(9));
}

TEST(IpmiQueue, ExpiredFrameIsNotWrittenAndItsCallerIsWoken) {
    FakeClock clock;
    IpmiQueue queue(clock);
    test::LogCapture logs;
    auto event = std::make_shared<IpmiEvent>(false, clock.monotonic() + 1s, "sendTokenResp[7]", 0xC4, 0x94);
    queue.push(IpmiQueue::HIGH_PRIORITY, 3, frameWithSeq(3), event);
    // One millisecond past the event's deadline of one second.
    clock.advance(1001ms);
    Written written;
    queue.popAndSend(3, written.writer());
    EXPECT_TRUE(written.frames.empty());
    // The deadline is the current time, so true can only mean that the event was already finished.
    // Handled does not mean sent, as the false status on the next check shows.
    EXPECT_TRUE(event->waitHandled(clock, clock.monotonic()));
    EXPECT_FALSE(event->ipmiStatus());
    EXPECT_EQ(logs.count("'sendTokenResp[7]' ipmi cmd has expired"), 1u);
}

TEST(IpmiQueue, FailedWriteWakesTheCallerAndClearsItsTableEntry) {
    IpmiQueue queue;
    auto event = waitingEvent();
    queue.push(IpmiQueue::LOW_PRIORITY, 2, frameWithSeq(2), event);
    Written written;
    written.status = 400;
    queue.popAndSend(3, written.writer());
    // The writer did receive the frame; it is the 400 it returned that makes the send a failure.
    EXPECT_EQ(written.frames.size(), 1u);
    EXPECT_FALSE(event->ipmiStatus());
    test::LogCapture logs;
    queue.notifyCallerBySeq(2, answerTo(2));  // the entry is gone
    EXPECT_EQ(logs.count("Failed to notify ipmi caller, seq: 2"), 1u);
}

TEST(IpmiQueue, CancelledEntryLeavesTheQueueAndIsNeverWritten) {
    IpmiQueue queue;
    auto cancelled = waitingEvent();
    auto kept = waitingEvent();
    queue.push(IpmiQueue::LOW_PRIORITY, 2, frameWithSeq(2), cancelled);
    queue.push(IpmiQueue::LOW_PRIORITY, 3, frameWithSeq(3), kept);
    // Cancelling works only while the frame is still queued. It also claims the event, so the
    // take() at the end of the test returns false.
    EXPECT_TRUE(queue.cancel(cancelled));
    EXPECT_EQ(queue.size(), 1u);
    Written written;
    queue.popAndSend(3, written.writer());
    ASSERT_EQ(written.frames.size(), 1u);
    EXPECT_EQ(written.frames[0][3], 3);
    EXPECT_FALSE(queue.cancel(kept));  // the writer has taken it
    EXPECT_FALSE(cancelled->take());
}

// An idle writer's wait (an hour here) ends on a push and on the shutdown,
// not on its time-out.
TEST(IpmiQueue, AnIdleWaitEndsOnAPushOrTheShutdown) {
    IpmiQueue queue;
    EXPECT_FALSE(queue.waitForEntry(0s));
    for (const bool byShutdown : {false, true}) {
        std::promise<void> started;
        auto waited = std::async(std::launch::async, [&] {
            started.set_value();
            return queue.waitForEntry(1h);
        });
        // Makes sure the thread is running before the pause, so that a slow thread start does not
        // eat up the 20 ms.
        started.get_future().wait();
        std::this_thread::sleep_for(20ms);  // most often inside the wait by now; either order must work
        if (byShutdown) queue.shutdown();
        else queue.push(IpmiQueue::LOW_PRIORITY, 1, frameWithSeq(1), waitingEvent());
        const bool ended = waited.wait_for(60s) == std::future_status::ready;
        // The future from std::async blocks in its destructor until the thread ends, so a failed
        // assertion would otherwise hang for up to the full hour.
        if (!ended) queue.shutdown();  // lets the waiter go before the failure is reported
        ASSERT_TRUE(ended) << byShutdown;
        EXPECT_TRUE(waited.get()) << byShutdown;
    }
    Written written;
    queue.popAndSend(3, written.writer());
    EXPECT_TRUE(written.frames.empty());  // the shutdown released the pushed frame
}

TEST(IpmiQueue, ShutdownReleasesQueuedAndWaitingCallers) {
    IpmiQueue queue;
    auto queued = waitingEvent();
    auto waiting = waitingEvent();
    Written written;
    // Brings the two callers into different states: this one is written and waits for an answer,
    // the next one never leaves the queue.
    queue.push(IpmiQueue::LOW_PRIORITY, 1, frameWithSeq(1), waiting);
    queue.popAndSend(3, written.writer());
    queue.push(IpmiQueue::LOW_PRIORITY, 2, frameWithSeq(2), queued);

    // The shutdown may come before or after either thread starts to wait, and the results must be
    // the same. The 30 seconds only bound a failing run.
    std::thread answerWaiter([&] { EXPECT_FALSE(waiting->waitAnswer(Clock::real(), Clock::real().monotonic() + 30s)); });
    std::thread queueWaiter([&] { EXPECT_TRUE(queued->waitHandled(Clock::real(), Clock::real().monotonic() + 30s)); });
    queue.shutdown();
    answerWaiter.join();
    queueWaiter.join();
    EXPECT_FALSE(queued->ipmiStatus());
    // After a shutdown push refuses new entries, so no caller can queue behind a writer that has
    // stopped.
    EXPECT_FALSE(queue.push(IpmiQueue::LOW_PRIORITY, 3, frameWithSeq(3), waitingEvent()));
}

}  // namespace
}  // namespace kelo
