// The background refresh threads of a utilisation collector: at most one per
// member id alive at a time, started only when the last one of that id has
// ended, the check and the start under one lock. Every thread is joined:
// the ended ones when the next thread starts, the rest at joinAll or when
// the table goes.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelo {

class RefreshThreads {
public:
    // name: the threads' name as the system shows it (at most 15 characters).
    explicit RefreshThreads(std::string name) : name_(std::move(name)) {}
    ~RefreshThreads() { joinAll(); }
    RefreshThreads(const RefreshThreads&) = delete;
    RefreshThreads& operator=(const RefreshThreads&) = delete;

    // True when no thread of the id is alive.
    bool isIdle(const std::string& id);
    // Starts work on a thread of its own unless one of the id is alive; true
    // when it started. Exceptions of work end that refresh only.
    bool startIfIdle(const std::string& id, std::function<void()> work);
    // Waits on the clock up to timeout until no thread of the id is alive;
    // true when none is.
    bool waitIdle(const std::string& id, Clock& clock, Clock::Duration timeout);
    // Waits for every thread and forgets them.
    void joinAll();

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<bool> finished;  // guarded by mutex_
    };

    std::string name_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::string, Entry> threads_;
};

}  // namespace kelo
