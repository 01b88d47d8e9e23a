/*
 * Keeps a level that add raises and a worker thread lowers once per interval, with one callback
 * for reaching the alarm mark and another for falling below the recovery mark. Both paths change
 * the level and run evaluate under mutex_, then release it and pass the event to runEvent. start
 * and stop raise a generation number, by which a leak belonging to an earlier start is recognised
 * and skipped. The worker is created by the first start and sleeps while the bucket is stopped.
 */
#include "bin/supervisor/LeakyBucket.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Value.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <pthread.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(0.0, value)));
}

const char* callbackName(const LeakyBucket::Callback& callback) { return callback ? "callback" : "None"; }

}  // namespace

LeakyBucket::LeakyBucket(double capacity, double leakCount, double interval, double highAlarm, double lowerRecover,
                         std::string name, Clock& clock)
    : capacity_(capacity),
      leakCount_(leakCount),
      interval_(interval),
      highAlarm_(highAlarm),
      lowerRecover_(lowerRecover),
      name_(std::move(name)),
      clock_(clock) {}

LeakyBucket::~LeakyBucket() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
    // Joining from another thread waits for a leak in progress, callback included, before the
    // members go away.
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

void LeakyBucket::setCallback(Callback alarm, Callback recover) {
    std::lock_guard lock(mutex_);
    alarm_ = std::move(alarm);
    recover_ = std::move(recover);
}

// With restart the level stays, but the pending leak is void and a full interval begins now;
// without it a running bucket is left untouched.
void LeakyBucket::start(bool restart) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (armed_ && !restart) return;
        armed_ = true;
        generation = ++generation_;
        nextLeak_ = clock_.monotonic() + seconds(interval_);
        if (!worker_.joinable()) {
            worker_ = std::thread([this] {
                ::pthread_setname_np(::pthread_self(), ("bucket " + name_).substr(0, 15).c_str());
                leakLoop();
            });
        }
    }
    cv_.notify_all();
    logger().info("%s: started timer %s, interval %s.", name_, generation, interval_);
}

void LeakyBucket::stop(double timeout) {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    ++generation_;
    cv_.notify_all();
    // On the worker's own thread, inside a callback, leaking_ cannot fall until this call returns,
    // so waiting would just use up the timeout.
    if (timeout > 0 && worker_.get_id() != std::this_thread::get_id()) {
        clock_.waitFor(lock, cv_, seconds(timeout), [this] { return !leaking_; });
    }
    // Cleared directly, not through evaluate, so a bucket stopped while high issues no recover
    // callback.
    current_ = 0;
    isHigh_ = false;
    isFull_ = false;
    isEmpty_ = true;
    callbackFailed_ = false;
}

LeakyBucket::State LeakyBucket::add(double inc) {
    Event event;
    State now;
    {
        std::lock_guard lock(mutex_);
        // Excess is discarded: at level 8 with capacity 10, adding 5 gives 10.
        current_ = std::min(current_ + inc, capacity_);
        event = evaluate();
        now = {isEmpty_, isHigh_, isFull_};
    }
    runEvent(event);
    return now;
}

// Leaks once by hand, outside the timer. If a start or stop slips in between reading the
// generation and leaking, nothing is taken off.
LeakyBucket::State LeakyBucket::drop() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    return leak(generation);
}

LeakyBucket::State LeakyBucket::leak(uint64_t generation) {
    Event event;
    State now;
    {
        std::lock_guard lock(mutex_);
        // A leak of an earlier start that woke after a stop.
        if (generation != generation_) return {isEmpty_, isHigh_, isFull_};
        current_ = std::max(current_ - leakCount_, 0.0);
        event = evaluate();
        now = {isEmpty_, isHigh_, isFull_};
    }
    runEvent(event);
    return now;
}

LeakyBucket::State LeakyBucket::state() const {
    std::lock_guard lock(mutex_);
    return {isEmpty_, isHigh_, isFull_};
}

double LeakyBucket::level() const {
    std::lock_guard lock(mutex_);
    return current_;
}

bool LeakyBucket::running() const {
    std::lock_guard lock(mutex_);
    return armed_;
}

// The caller holds mutex_. Keeping the two marks apart stops the callbacks from flapping: with an
// alarm at 8 and recovery below 3, a rise to 9 raises the alarm once, 5 changes nothing, and 2
// recovers.
LeakyBucket::Event LeakyBucket::evaluate() {
    // The flags follow the level at every change, so a bucket that leaked
    // from full back below it no longer reports full.
    const bool empty = current_ <= 0;
    const bool full = current_ >= capacity_;
    if (empty && !isEmpty_) logger().debug("%s: Bucket is empty", name_);
    if (full && !isFull_) logger().info("%s: Bucket is full", name_);
    isEmpty_ = empty;
    isFull_ = full;
    Event event;
    // Tested at the full level too: one large add that jumps straight to the
    // capacity still raises the alarm.
    if (!empty && current_ >= highAlarm_) {
        if (!isHigh_) {
            isHigh_ = true;
            event.alarm = true;
            logger().warning("%s: Bucket %s is over alarm now", name_, current_);
        }
    } else if (current_ < lowerRecover_ && isHigh_) {
        isHigh_ = false;
        event.recover = true;
        logger().info("%s: Bucket %s returns to normal", name_, current_);
    }
    return event;
}

// Runs without mutex_ held, on copies of the callbacks, so a callback may call add or stop, and
// setCallback may replace it meanwhile.
void LeakyBucket::runEvent(const Event& event) {
    if (!event.alarm && !event.recover) return;
    Callback alarm, recover;
    {
        std::lock_guard lock(mutex_);
        alarm = alarm_;
        recover = recover_;
    }
    logger().info("%s: event info %r.", name_, Value::array({event.alarm, event.recover}));
    try {
        if (event.alarm) {
            if (alarm) alarm();
        } else if (recover) {
            recover();
        }
    } catch (...) {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            // Only the first failure is logged until stop clears the flag, so a callback that
            // keeps failing does not fill the log.
            first = !callbackFailed_;
            callbackFailed_ = true;
        }
        if (first) {
            logger().exception("%s: failed to issue call back, alarm info %s/%s, function is %s/%s", name_,
                               event.alarm, event.recover, callbackName(alarm), callbackName(recover));
        }
    }
}

void LeakyBucket::leakLoop() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (!armed_) {
            cv_.wait(lock, [this] { return quit_ || armed_; });
            continue;
        }
        const uint64_t generation = generation_;
        const Clock::SteadyTime deadline = nextLeak_;
        clock_.waitUntil(lock, cv_, deadline, [&] { return quit_ || generation_ != generation; });
        if (quit_) break;
        if (generation_ != generation || clock_.monotonic() < deadline) continue;
        // Fixed rate: the next leak is armed before this one changes the
        // level, so a slow callback does not delay it.
        nextLeak_ = deadline + seconds(interval_);
        // Set before unlocking, so stop sees the leak; the lock must go because leak takes mutex_
        // itself.
        leaking_ = true;
        lock.unlock();
        try {
            leak(generation);
        } catch (...) {
            logger().exception("%s: leak failed.", name_);
        }
        lock.lock();
        leaking_ = false;
        // Wakes a stop that waits for leaking_ to fall.
        cv_.notify_all();
    }
}

}  // namespace kelo
