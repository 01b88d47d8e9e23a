/*
 * Runs one callback on its own thread at a deadline fixed at construction; cancel and the thread
 * settle under mutex_ which of them came first.
 */
#include "bin/timer/OneShot.h"

#include "lib/common/foundation/log/Log.h"

namespace kelo {

OneShot::OneShot(Clock& clock, Clock::Duration delay, std::function<void()> callback)
    : clock_(clock), deadline_(clock.monotonic() + delay), callback_(std::move(callback)) {
    thread_ = std::thread([this] { run(); });
}

OneShot::~OneShot() {
    cancel();
    join();
}

bool OneShot::cancel() {
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        stopped = !started_ && !cancelled_;
        cancelled_ = true;
    }
    cv_.notify_all();
    return stopped;
}

void OneShot::join() {
    // A callback may get here on its own thread, where a join would wait for itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void OneShot::run() {
    bool fire = false;
    {
        std::unique_lock lock(mutex_);
        clock_.waitUntil(lock, cv_, deadline_, [this] { return cancelled_; });
        fire = !cancelled_;
        // Set under the lock that guards cancelled_, so a later cancel returns false.
        started_ = fire;
    }
    if (fire) {
        try {
            callback_();
        } catch (...) {
            log::commonLogger().exception("One-shot callback failed.");
        }
    }
    finished_.store(true);
}

}  // namespace kelo
