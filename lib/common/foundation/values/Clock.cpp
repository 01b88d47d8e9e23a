/*
 * Supplies real time, manually moved time and a stop flag that threads can wait on. StopSignal
 * lends its own mutex and condition variable to Clock::waitUntil, so the same wait works on either
 * kind of clock. On a fake clock the waiter polls, which is why moving the time needs no
 * notification.
 */
#include "lib/common/foundation/values/Clock.h"

#include <thread>

namespace kelo {
namespace {

class RealClock final : public Clock {
public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& Clock::real() {
    static RealClock clock;
    return clock;
}

void Clock::sleepFor(Duration duration) {
    if (!isFake()) {
        std::this_thread::sleep_for(duration);
        return;
    }
    // Nobody else can notify this local condition variable and the predicate stays false, so only
    // the clock reaching the deadline ends the pause. Going through waitFor also counts the thread
    // in sleepers().
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    waitFor(lock, cv, duration, [] { return false; });
}

void StopSignal::request() {
    {
        // Setting the flag under the mutex keeps a waiter from missing it between testing the
        // predicate and blocking.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

// A request stays in force until this call, so later waits return true at once.
void StopSignal::reset() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

bool StopSignal::requested() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool StopSignal::waitFor(Clock& clock, Clock::Duration timeout) {
    return waitUntil(clock, clock.monotonic() + timeout);
}

bool StopSignal::waitUntil(Clock& clock, Clock::SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    return clock.waitUntil(lock, cv_, deadline, [this] { return stopped_; });
}

FakeClock::FakeClock()
    : steadyNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count()),
      wallNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count()) {}

Clock::SystemTime FakeClock::now() const {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(wallNs_.load())));
}

Clock::SteadyTime FakeClock::monotonic() const {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(steadyNs_.load())));
}

void FakeClock::advance(Duration step) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
    steadyNs_.fetch_add(ns);
    wallNs_.fetch_add(ns);
}

// Only wall time jumps here; monotonic deadlines are unaffected.
void FakeClock::setNow(SystemTime wallTime) {
    wallNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(wallTime.time_since_epoch()).count());
}

bool FakeClock::awaitSleepers(int count, std::chrono::milliseconds realTimeout) const {
    // The limit is measured on the real steady clock, because the fake one stands still while this
    // thread waits.
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    while (sleepers() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace kelo
