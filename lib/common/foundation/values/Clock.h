// Time as the agent sees it. Every wait in the agent goes through a Clock so
// that tests run the 60 s, 300 s and hourly behaviours in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelo {

class Clock {
public:
    using SystemTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual SystemTime now() const = 0;
    virtual SteadyTime monotonic() const = 0;

    // Waits on cv (lock held by the caller) until pred holds or the monotonic
    // deadline passes; returns pred().
    template <class Pred>
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline, Pred pred) {
        if (!isFake()) return cv.wait_until(lock, deadline, pred);
        if (pred()) return true;
        waitBegins(deadline);
        bool done = false;
        while (!done && monotonic() < deadline) {
            // A fake clock cannot reach into other threads' waits, so they poll
            // it; tests see the sleeper through sleepers().
            sleepers_.fetch_add(1);
            cv.wait_for(lock, std::chrono::milliseconds(1));
            sleepers_.fetch_sub(1);
            done = pred();
        }
        waitEnds(!done);
        return done;
    }

    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout, Pred pred) {
        return waitUntil(lock, cv, monotonic() + timeout, pred);
    }

    // An uninterruptible pause.
    void sleepFor(Duration duration);

    // Threads currently waiting on this clock (fake clocks only).
    int sleepers() const { return sleepers_.load(); }

    // The process's real clock.
    static Clock& real();

protected:
    virtual bool isFake() const { return false; }
    // Fake clocks only: the calling thread begins a wait, and ends it (timedOut
    // when the deadline, not the predicate, ended it). A clock that moves
    // itself learns from these when the threads on it are all waiting.
    virtual void waitBegins(SteadyTime /*deadline*/) {}
    virtual void waitEnds(bool /*timedOut*/) {}

private:
    std::atomic<int> sleepers_{0};
};

// A stop request that wakes the thread waiting on it at once.
class StopSignal {
public:
    void request();
    void reset();
    bool requested() const;

    // Waits up to timeout; true when the stop was requested.
    bool waitFor(Clock& clock, Clock::Duration timeout);
    bool waitUntil(Clock& clock, Clock::SteadyTime deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// A clock that moves only when the test moves it.
class FakeClock : public Clock {
public:
    FakeClock();
    SystemTime now() const override;
    SteadyTime monotonic() const override;

    void advance(Duration step);
    void setNow(SystemTime wallTime);

    // Waits (in real time, up to realTimeout) until at least count threads
    // sleep on this clock; true when they do.
    bool awaitSleepers(int count, std::chrono::milliseconds realTimeout = std::chrono::milliseconds(5000)) const;

protected:
    bool isFake() const override { return true; }

private:
    std::atomic<int64_t> steadyNs_;
    std::atomic<int64_t> wallNs_;
};

}  // namespace kelo
