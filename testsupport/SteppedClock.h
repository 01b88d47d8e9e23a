// A fake clock that moves itself, for tests of several threads that pause on
// the agent's clock: it steps on only while every thread that a step woke has
// gone back to waiting, so what the threads do between two pauses takes no
// simulated time, and how many passes fit in a simulated minute does not
// depend on how fast the machine runs them.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kelo::test {

class SteppedClock;

namespace stepped {

inline std::mutex& liveMutex() {
    static std::mutex m;
    return m;
}
inline std::set<SteppedClock*>& live() {
    static std::set<SteppedClock*> clocks;
    return clocks;
}

// The clocks a thread has waited on; they forget the thread when it ends.
struct Membership {
    std::vector<SteppedClock*> clocks;
    ~Membership();
};
inline thread_local Membership membership;

}  // namespace stepped

class SteppedClock : public FakeClock {
public:
    // Steps are at most maxStep long and at least pace apart in real time:
    // peers that run in real time (child processes, sockets) still get real
    // time for what the threads wait on them for.
    explicit SteppedClock(Duration maxStep = std::chrono::seconds(1),
                          std::chrono::microseconds pace = std::chrono::microseconds(10000))
        : maxStep_(maxStep), pace_(pace) {
        {
            std::lock_guard lock(stepped::liveMutex());
            stepped::live().insert(this);
        }
        driver_ = std::thread([this] { drive(); });
    }
    ~SteppedClock() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        driver_.join();
        std::lock_guard lock(stepped::liveMutex());
        stepped::live().erase(this);
    }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    void forget(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        threads_.erase(thread);
    }

protected:
    void waitBegins(SteadyTime deadline) override {
        auto& mine = stepped::membership.clocks;
        if (std::find(mine.begin(), mine.end(), this) == mine.end()) mine.push_back(this);
        std::lock_guard lock(mutex_);
        threads_[std::this_thread::get_id()] = Thread{true, deadline, {}};
    }
    void waitEnds(bool timedOut) override {
        std::lock_guard lock(mutex_);
        if (timedOut) {
            threads_[std::this_thread::get_id()] = Thread{false, {}, std::chrono::steady_clock::now()};
        } else {
            // Woken by an event, not by time: the thread's next step is not
            // the clock's business.
            threads_.erase(std::this_thread::get_id());
        }
    }

private:
    struct Thread {
        bool waiting;
        SteadyTime deadline;
        std::chrono::steady_clock::time_point awakeSince;
    };

    // A thread that time woke and that has not waited again after this span
    // blocks on something else (a lock, a socket, its end): it no longer
    // holds the clock. Only a safety net; the threads under test come back
    // within milliseconds.
    static constexpr std::chrono::seconds RELEASE_AFTER{5};

    void drive() {
        for (;;) {
            std::this_thread::sleep_for(pace_);
            std::lock_guard lock(mutex_);
            if (quit_) return;
            const SteadyTime now = monotonic();
            SteadyTime next = now + maxStep_;
            bool ready = true;
            const auto real = std::chrono::steady_clock::now();
            for (const auto& [id, thread] : threads_) {
                if (thread.waiting) {
                    // A deadline that has come and not yet been noticed: the
                    // thread is about to run.
                    if (thread.deadline <= now) ready = false;
                    else next = std::min(next, thread.deadline);
                } else if (real - thread.awakeSince < RELEASE_AFTER) {
                    ready = false;
                }
            }
            if (ready) advance(next - now);
        }
    }

    const Duration maxStep_;
    const std::chrono::microseconds pace_;
    std::mutex mutex_;
    std::map<std::thread::id, Thread> threads_;
    bool quit_ = false;
    std::thread driver_;
};

inline stepped::Membership::~Membership() {
    std::lock_guard lock(liveMutex());
    for (SteppedClock* clock : clocks)
        if (live().count(clock)) clock->forget(std::this_thread::get_id());
}

}  // namespace kelo::test
