// A callback run once on its own thread after a delay on the agent's clock,
// unless it is cancelled first. The thread is joined by the owner (or the
// destructor), never left running.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelo {

class OneShot {
public:
    OneShot(Clock& clock, Clock::Duration delay, std::function<void()> callback);
    // Cancels a callback that has not started and waits for the thread.
    ~OneShot();
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    // The callback will not run unless it already started; true when this
    // call stopped it.
    bool cancel();
    // The thread has done all it will do (joining it does not wait).
    bool finished() const { return finished_.load(); }
    void join();

private:
    void run();

    Clock& clock_;
    Clock::SteadyTime deadline_;
    std::function<void()> callback_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    bool started_ = false;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace kelo
