/*
 * Tests a bucket whose level rises with add() and falls by a fixed amount through drop() or
 * through its own thread at each interval. Reaching the high mark raises one alarm, and falling
 * below the recover level raises one recover event and arms the alarm again. Each test gives the
 * bucket a FakeClock, so timed leaks happen only when the test advances it. Where events matter,
 * callbacks count them or throw, and stop() on a running bucket is expected to empty it silently.
 */
#include "bin/supervisor/LeakyBucket.h"

#include "testsupport/ChannelTestSupport.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using State = LeakyBucket::State;

// Atomic because the callbacks can run on whichever thread moves the level, including the test's
// worker threads.
struct Counters {
    std::atomic<int> alarms{0};
    std::atomic<int> recovers{0};
};

// Both callbacks keep a reference to counters, so it must live as long as the bucket may call
// them.
void countInto(LeakyBucket& bucket, Counters& counters) {
    bucket.setCallback([&counters] { ++counters.alarms; }, [&counters] { ++counters.recovers; });
}

// One step of a table: an add (inc > 0), a leak (inc == 0) or a stop (inc < 0),
// with the level and state after it and the event counts so far.
struct Step {
    // Only the sign selects the action for zero and negative values; the size matters for adds
    // alone.
    double inc;
    double level;
    State state;
    // Running totals since the case began, not events of this one step; a stop does not set them
    // back.
    int alarms;
    int recovers;
};

struct Case {
    const char* name;
    double capacity, highAlarm, lowerRecover;
    std::vector<Step> steps;
};

TEST(LeakyBucket, LevelFlagsAndEventsFollowTheTable) {
    // The three flags are empty, high and full, in that order. A full bucket is also high.
    const State empty{true, false, false}, filling{false, false, false}, high{false, true, false},
        full{false, true, true};
    // The marks differ in strictness: the alarm comes at the mark itself (29 + 1 = 30), the
    // recovery only below its level. With marks 10 and 5, level 5 is still high and 4 recovers. A
    // recover level of 0 can't be passed, as the level stops at 0.
    const std::vector<Case> cases = {
        {"alarm once at the mark, not again above it",
         60, 30, 0,
         {{29, 29, filling, 0, 0}, {1, 30, high, 1, 0}, {1, 31, high, 1, 0}, {0, 30, high, 1, 0}, {1, 31, high, 1, 0}}},
        {"adds beyond the capacity stop at it; a leak below it is no longer full",
         60, 30, 0,
         {{59, 59, high, 1, 0}, {5, 60, full, 1, 0}, {0, 59, high, 1, 0}}},
        {"one add straight to the capacity still raises the alarm",
         60, 30, 0,
         {{100, 60, full, 1, 0}}},
        {"a leak below zero stops at zero and the bucket is empty again",
         60, 30, 0,
         {{0.5, 0.5, filling, 0, 0}, {0, 0, empty, 0, 0}, {0, 0, empty, 0, 0}}},
        {"recover below the recover level, then a second alarm",
         20, 10, 5,
         {{10, 10, high, 1, 0}, {0, 9, high, 1, 0}, {0, 8, high, 1, 0}, {0, 7, high, 1, 0}, {0, 6, high, 1, 0},
          {0, 5, high, 1, 0}, {0, 4, filling, 1, 1}, {6, 10, high, 2, 1}}},
        {"recover level 0 never recovers: the alarm stays until stop",
         60, 30, 0,
         {{30, 30, high, 1, 0}, {0, 29, high, 1, 0}, {-1, 0, empty, 1, 0}, {30, 30, high, 2, 0}}},
        {"fractional levels",
         5.0, 2.5, 0,
         {{2, 2, filling, 0, 0}, {0.5, 2.5, high, 1, 0}, {3, 5, full, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        // The bucket leaks 1 every 100 s, but this clock is never advanced, so drop() is the only
        // leak and the levels in the table are exact.
        LeakyBucket bucket(c.capacity, 1, 100, c.highAlarm, c.lowerRecover, "Test", clock);
        Counters counters;
        countInto(bucket, counters);
        bucket.start();
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(index++);
            if (step.inc > 0) {
                EXPECT_EQ(bucket.add(step.inc), step.state);
            } else if (step.inc == 0) {
                EXPECT_EQ(bucket.drop(), step.state);
            } else {
                // Stop empties the bucket and lowers the alarm; the start lets the following steps
                // run on a working bucket again.
                bucket.stop();
                bucket.start();
            }
            EXPECT_DOUBLE_EQ(bucket.level(), step.level);
            EXPECT_EQ(bucket.state(), step.state);
            EXPECT_EQ(counters.alarms.load(), step.alarms);
            EXPECT_EQ(counters.recovers.load(), step.recovers);
        }
    }
}

// Moves the clock to just before and then onto the interval of 100 s, and checks that a stopped
// bucket still takes adds but no longer leaks.
TEST(LeakyBucket, LeaksAtAFixedRateOnItsClockUntilStopped) {
    FakeClock clock;
    LeakyBucket bucket(60, 1, 100, 30, 0, "Test", clock);
    bucket.add(10);
    bucket.start();
    // The leaking thread must already sleep on the fake clock. Otherwise the advance could pass
    // before its sleep begins, and the first leak would come later than expected.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(99s);
    // A short real pause gives a leak that came too early the time to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_DOUBLE_EQ(bucket.level(), 10);
    clock.advance(1s);
    ASSERT_TRUE(test::eventually([&] { return bucket.level() == 9; }));
    // Two intervals at once: both leaks run, neither is lost.
    clock.advance(200s);
    ASSERT_TRUE(test::eventually([&] { return bucket.level() == 7; }));

    bucket.stop();
    EXPECT_FALSE(bucket.running());
    EXPECT_EQ(bucket.state(), (State{true, false, false}));
    bucket.add(5);
    clock.advance(1000s);
    std::this_thread::sleep_for(50ms);
    EXPECT_DOUBLE_EQ(bucket.level(), 5) << "no leak after stop";
}

// Adds count and raise the alarm even before start(): 40 is above the mark of 30. Stop then has
// nothing to end, so level, flags and count stay as they were.
TEST(LeakyBucket, StopOfABucketThatNeverStartedChangesNothing) {
    FakeClock clock;
    LeakyBucket bucket(60, 1, 100, 30, 0, "Test", clock);
    Counters counters;
    countInto(bucket, counters);
    bucket.add(40);
    bucket.stop();
    EXPECT_DOUBLE_EQ(bucket.level(), 40);
    EXPECT_EQ(bucket.state(), (State{false, true, false}));
    EXPECT_EQ(counters.alarms.load(), 1);
}

TEST(LeakyBucket, StopClearsARaisedAlarmWithoutTheRecoverEvent) {
    FakeClock clock;
    LeakyBucket bucket(60, 1, 100, 30, 0, "Test", clock);
    Counters counters;
    countInto(bucket, counters);
    bucket.start();
    // The thirtieth add reaches the mark of 30, so exactly one alarm is due.
    for (int i = 0; i < 30; ++i) bucket.add(1);
    ASSERT_EQ(counters.alarms.load(), 1);
    bucket.stop();
    EXPECT_EQ(counters.recovers.load(), 0);
    EXPECT_EQ(bucket.state(), (State{true, false, false}));
    bucket.start();
    for (int i = 0; i < 30; ++i) bucket.add(1);
    EXPECT_EQ(counters.alarms.load(), 2);
}

TEST(LeakyBucket, AFailingCallbackIsLoggedOnceUntilStop) {
    test::LogCapture log;
    FakeClock clock;
    LeakyBucket bucket(4, 1, 100, 2, 0, "Throwing", clock);
    // The exception must not come out of add(), or the test would end at the first one. The bucket
    // only logs it.
    bucket.setCallback([] { throw std::runtime_error("alarm broke"); }, nullptr);
    bucket.start();
    const auto failures = [&] { return log.countContaining("Throwing: failed to issue call back"); };
    bucket.add(2);
    EXPECT_EQ(failures(), 1u);
    // The level goes from 2 to 1 and back to 2. With a recover level of 0 the alarm is still up,
    // so the callback isn't called again.
    bucket.drop();
    bucket.add(1);  // back at the mark while still high: no event
    bucket.stop();
    bucket.start();
    bucket.add(2);
    EXPECT_EQ(failures(), 2u) << "logged again after stop";
    bucket.stop();
    bucket.start();
    // Throws an int, which a handler for std::exception alone would miss.
    bucket.setCallback([] { throw 7; }, nullptr);
    bucket.add(2);
    EXPECT_EQ(failures(), 3u);
    EXPECT_EQ(bucket.state(), (State{false, true, false})) << "the failure does not undo the alarm";
}

// The callback runs inside add(). If the bucket held a plain mutex there that stop() also takes,
// this test would hang.
TEST(LeakyBucket, ACallbackMayCallIntoTheBucket) {
    FakeClock clock;
    LeakyBucket bucket(60, 1, 100, 30, 0, "Test", clock);
    bucket.setCallback([&bucket] { bucket.stop(); }, nullptr);
    bucket.start();
    bucket.add(30);
    EXPECT_FALSE(bucket.running());
    EXPECT_DOUBLE_EQ(bucket.level(), 0);
}

// Adds from several threads against leaks from the bucket's own thread and
// from callers: nothing is lost and the alarm fires once.
TEST(LeakyBucket, ConcurrentAddsAndLeaksLoseNothing) {
    FakeClock clock;
    const int threads = 8, addsPerThread = 2000, manualLeaks = 500;
    LeakyBucket bucket(1e9, 1, 1, 1000, 0, "Race", clock);
    Counters counters;
    countInto(bucket, counters);
    // Starts at 1500, so even if all 500 manual leaks came first the level would be 1000. It
    // therefore never meets the floor at 0, where a leak would be swallowed and the sum would be
    // wrong.
    bucket.add(manualLeaks + 1000);  // the level never reaches 0 on the way
    bucket.start();
    // Holds the workers back until all have been created, so that their adds and leaks really
    // overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < addsPerThread; ++i) bucket.add(1);
        });
    }
    workers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < manualLeaks; ++i) bucket.drop();
    });
    go.store(true);
    for (auto& w : workers) w.join();
    // Timed leaks ran meanwhile only if the clock moved; it did not.
    EXPECT_DOUBLE_EQ(bucket.level(), 1000.0 + threads * addsPerThread);
    // The first add of 1500 already passed the mark of 1000, and a recover level of 0 keeps the
    // alarm up, so no later add may raise it again.
    EXPECT_EQ(counters.alarms.load(), 1);

    // Now let the bucket's own thread leak while adds continue.
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        for (int i = 0; i < 1000; ++i) bucket.add(1);
        stop.store(true);
    });
    int advanced = 0;
    // Goes on until the adder has finished and at least 50 s have passed on the clock, so that
    // timed leaks are due even when the adder is quick.
    while (!stop.load() || advanced < 50) {
        clock.advance(1s);
        ++advanced;
        std::this_thread::sleep_for(1ms);
    }
    adder.join();
    bucket.stop(1);
    EXPECT_EQ(bucket.state(), (State{true, false, false}));
}

}  // namespace
}  // namespace kelo
