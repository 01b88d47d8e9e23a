// The list-refresh guard of one collector object: a second list request
// waits, checking once a second, until the running refresh ends and then
// returns without refreshing again; the mark is cleared on every way out.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"

#include <chrono>
#include <mutex>

namespace kelo {

class ListRefreshGuard {
public:
    class Entered {
    public:
        explicit Entered(ListRefreshGuard* owner) : owner_(owner) {}
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        ~Entered() {
            if (!owner_) return;
            std::lock_guard lock(owner_->mutex_);
            owner_->refreshing_ = false;
        }
        // False: another refresh ran meanwhile; this one is not needed.
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        ListRefreshGuard* owner_;
    };

    Entered enter() {
        std::unique_lock lock(mutex_);
        if (!refreshing_) {
            refreshing_ = true;
            return Entered(this);
        }
        while (refreshing_) {
            lock.unlock();
            BaseLibClass::pause(std::chrono::seconds(1));
            lock.lock();
        }
        return Entered(nullptr);
    }

private:
    std::mutex mutex_;
    bool refreshing_ = false;
};

}  // namespace kelo
