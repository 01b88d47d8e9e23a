/*
 * Runs refresh work on one thread per id and tracks its end through a shared flag guarded by the
 * table's mutex. A starting call first joins and erases the ended threads, then launches the new
 * one. A thread sets its flag as its last locked step and then wakes the waiters.
 */
#include "lib/common/collector/RefreshThreads.h"

#include "lib/common/foundation/log/Log.h"

#include <pthread.h>
#include <vector>

namespace kelo {

bool RefreshThreads::isIdle(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = threads_.find(id);
    return it == threads_.end() || *it->second.finished;
}

bool RefreshThreads::startIfIdle(const std::string& id, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    const auto it = threads_.find(id);
    if (it != threads_.end() && !*it->second.finished) return false;
    // Every ended thread only has to leave; joined now, so that threads of
    // ids that never come again do not pile up.
    for (auto at = threads_.begin(); at != threads_.end();) {
        // Joining under the lock cannot deadlock: a set flag means the thread needs the mutex no
        // more.
        if (*at->second.finished) {
            at->second.thread.join();
            at = threads_.erase(at);
        } else {
            ++at;
        }
    }
    // Shared with the thread because joinAll drops the entry while the thread may still be
    // running.
    auto finished = std::make_shared<bool>(false);
    Entry entry;
    entry.finished = finished;
    entry.thread = std::thread([this, finished, work = std::move(work)] {
        ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
        // An exception leaving a thread function would terminate the whole process.
        try {
            work();
        } catch (const std::exception& e) {
            log::commonLogger().error("Refresh thread %s failed: %s", name_, e.what());
        } catch (...) {
            log::commonLogger().error("Refresh thread %s failed.", name_);
        }
        {
            std::lock_guard done(mutex_);
            *finished = true;
        }
        ended_.notify_all();
    });
    // Even work that ends at once waits for the mutex held here, so its entry is in place before
    // the flag turns true.
    threads_.emplace(id, std::move(entry));
    return true;
}

bool RefreshThreads::waitIdle(const std::string& id, Clock& clock, Clock::Duration timeout) {
    std::unique_lock lock(mutex_);
    return clock.waitFor(lock, ended_, timeout, [&] {
        const auto it = threads_.find(id);
        return it == threads_.end() || *it->second.finished;
    });
}

void RefreshThreads::joinAll() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        // Moved out so that the joins run unlocked; a running thread needs the mutex to finish.
        for (auto& [id, entry] : threads_) running.push_back(std::move(entry.thread));
        threads_.clear();
    }
    for (auto& t : running)
        if (t.joinable()) t.join();
}

}  // namespace kelo
