/*
 * Keeps one process-wide State behind static functions that copy values in and out under its
 * mutex. Callers receive copies, so what they hold may be outdated as soon as the lock is
 * released; steps that must not be separated, such as testing and marking the running feeder,
 * share one hold.
 */
#include "lib/Linux/watchdog/WatchDogResource.h"

#include <mutex>

namespace kelo::Linux {
namespace {

struct State {
    std::mutex watchDogConfMutex;
    WatchDogResource::Info info;
    bool FeedThreadIsRun = false;
    bool watchdogInitSuccess = false;
};

// Built on first use, so it is ready even for callers that run during static initialisation.
State& state() {
    static State s;
    return s;
}

}  // namespace

void WatchDogResource::setFeedThreadStatus(bool running) {
    std::lock_guard lock(state().watchDogConfMutex);
    state().FeedThreadIsRun = running;
}

bool WatchDogResource::getFeedThreadStatus() {
    std::lock_guard lock(state().watchDogConfMutex);
    return state().FeedThreadIsRun;
}

bool WatchDogResource::claimFeedThread() {
    std::lock_guard lock(state().watchDogConfMutex);
    if (state().FeedThreadIsRun) return false;
    state().FeedThreadIsRun = true;
    return true;
}

void WatchDogResource::setWatchdogInitStatus(bool done) {
    std::lock_guard lock(state().watchDogConfMutex);
    state().watchdogInitSuccess = done;
}

bool WatchDogResource::getWatchdogInitStatus() {
    std::lock_guard lock(state().watchDogConfMutex);
    return state().watchdogInitSuccess;
}

// The time values and the change flag stay as they are; a waiting feeder sees the cleared enable
// flag at its next step and ends.
void WatchDogResource::setWatchDogDisable() {
    std::lock_guard lock(state().watchDogConfMutex);
    state().info.WatchDogEnable = false;
}

void WatchDogResource::setWatchdogInfo(bool enable, int64_t timeOut, int64_t feedTime, bool changed) {
    std::lock_guard lock(state().watchDogConfMutex);
    // Replaces all four members, so a call that leaves changed at its default also clears the
    // flag.
    state().info = Info{enable, timeOut, feedTime, changed};
}

WatchDogResource::Info WatchDogResource::getWatchdogInfo() {
    std::lock_guard lock(state().watchDogConfMutex);
    return state().info;
}

void WatchDogResource::setWatchDogConfChange(bool changed) {
    std::lock_guard lock(state().watchDogConfMutex);
    state().info.watchDogConfHasChange = changed;
}

WatchDogResource::Info WatchDogResource::takeWatchdogInfo() {
    std::lock_guard lock(state().watchDogConfMutex);
    // The copy must come before the flag is cleared, or the feeder would never learn of a change.
    const Info snapshot = state().info;
    state().info.watchDogConfHasChange = false;
    return snapshot;
}

void WatchDogResource::resetForTest() {
    std::lock_guard lock(state().watchDogConfMutex);
    state().info = Info{};
    state().FeedThreadIsRun = false;
    state().watchdogInitSuccess = false;
}

}  // namespace kelo::Linux
