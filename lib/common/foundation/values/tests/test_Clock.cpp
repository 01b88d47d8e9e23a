/*
 * Runs StopSignal waits on a second thread and checks how they end: false once the clock has moved
 * far enough, true on a stop request.
 */
#include "lib/common/foundation/values/Clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenTimeMoves) {
    FakeClock clock;
    StopSignal stop;
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        EXPECT_FALSE(stop.waitFor(clock, 300s));
        done = true;
    });
    // Without this the clock could move before the sleeper starts its 300 s, and the 299 s would
    // not count.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(299s);
    // Real time, so that a sleeper woken too early can set done before the check.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST(FakeClock, StopWakesAWaiterAtOnce) {
    FakeClock clock;
    StopSignal stop;
    std::thread sleeper([&] { EXPECT_TRUE(stop.waitFor(clock, 3600s)); });
    ASSERT_TRUE(clock.awaitSleepers(1));
    stop.request();
    sleeper.join();
    EXPECT_TRUE(stop.requested());
}

TEST(RealClock, StopSignalInterruptsLongWait) {
    StopSignal stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request();
    });
    EXPECT_TRUE(stop.waitFor(Clock::real(), 3600s));
    stopper.join();
}

}  // namespace
}  // namespace kelo
