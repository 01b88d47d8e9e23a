// Turns a stream of over-the-limit observations into an alarm that fires only
// when they keep coming: each observation adds to the level, a leak takes a
// fixed amount away every interval, and the alarm fires when the level
// reaches its mark. Isolated observations leak away unnoticed.
//
//   LeakyBucket cpu(60, 1, 100, 30, 0, "CPU");
//   cpu.setCallback([] { ... alarm ... }, [] { ... recover ... });
//   cpu.start();            // first leak in 100 s
//   cpu.add(1);             // per observation over the limit
//   cpu.stop();             // level, alarm and flags back to empty
//
// The leaks run on the bucket's own thread at a fixed rate on the bucket's
// clock; callbacks run outside the lock on the thread that caused the event,
// so a callback may call into the bucket.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kelo {

class LeakyBucket {
public:
    using Callback = std::function<void()>;

    struct State {
        bool isEmpty = true;
        bool isHigh = false;
        bool isFull = false;
        bool operator==(const State&) const = default;
    };

    // Numbers may be fractional; interval is in seconds.
    LeakyBucket(double capacity, double leakCount, double interval, double highAlarm, double lowerRecover,
                std::string name = "Bucket", Clock& clock = Clock::real());
    ~LeakyBucket();
    LeakyBucket(const LeakyBucket&) = delete;
    LeakyBucket& operator=(const LeakyBucket&) = delete;

    // Either may be empty.
    void setCallback(Callback alarm, Callback recover);

    // Arms the first leak one interval from now. Without restart a bucket
    // that already leaks keeps its schedule.
    void start(bool restart = true);
    // Takes the pending leak away and waits up to timeout seconds for a leak
    // in progress; then empties the bucket and clears its alarm (without the
    // recover event). A bucket that does not leak is left unchanged. No leak
    // runs after this returns until the next start.
    void stop(double timeout = 0);

    // Raises the level by inc, at most to the capacity.
    State add(double inc);
    // One leak now: lowers the level by the leak count, at least to 0.
    State drop();

    State state() const;
    double level() const;
    // A leak is armed (between start and stop).
    bool running() const;
    const std::string& name() const { return name_; }

private:
    struct Event {
        bool alarm = false;
        bool recover = false;
    };
    // The flags and the event for the new level; under the lock.
    Event evaluate();
    void runEvent(const Event& event);
    State leak(uint64_t generation);
    void leakLoop();

    const double capacity_;
    const double leakCount_;
    const double interval_;
    const double highAlarm_;
    const double lowerRecover_;
    const std::string name_;
    Clock& clock_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    double current_ = 0;
    bool isHigh_ = false;
    bool isEmpty_ = true;
    bool isFull_ = false;
    bool callbackFailed_ = false;
    Callback alarm_;
    Callback recover_;

    // The leak schedule: one thread for the bucket's life, armed by start.
    bool armed_ = false;
    bool leaking_ = false;
    bool quit_ = false;
    // Changes at every start and stop, so a leak of an earlier start that
    // wakes late changes nothing.
    uint64_t generation_ = 0;
    Clock::SteadyTime nextLeak_{};
    std::thread worker_;
};

}  // namespace kelo
