// The watchdog's shared state, one per process: the stored settings, the
// change flag the feeder reads, whether a feeder runs and whether the
// start-up configuration has been applied. Every field is guarded by
// watchDogConfMutex; each access holds it for itself alone.
#pragma once

#include <cstdint>

namespace kelo::Linux {

class WatchDogResource {
public:
    static constexpr bool DEFAULT_ENABLE = false;
    static constexpr int64_t DEFAULT_TIMEOUT = 900;
    static constexpr int64_t DEFAULT_FEED_TIME = 180;

    struct Info {
        bool WatchDogEnable = DEFAULT_ENABLE;
        int64_t WatchDogTimeOut = DEFAULT_TIMEOUT;
        int64_t WatchDogFeedTime = DEFAULT_FEED_TIME;
        bool watchDogConfHasChange = false;
    };

    static void setFeedThreadStatus(bool running);
    static bool getFeedThreadStatus();
    // Marks a feeder as running unless one already is; true when this call
    // marked it, so that two starters never both start one.
    static bool claimFeedThread();
    static void setWatchdogInitStatus(bool done);
    static bool getWatchdogInitStatus();
    static void setWatchDogDisable();
    static void setWatchdogInfo(bool enable, int64_t timeOut, int64_t feedTime, bool changed = false);
    static Info getWatchdogInfo();
    static void setWatchDogConfChange(bool changed);
    // The settings with the change flag as it was, the flag cleared in the
    // same hold of the lock (the feeder's read).
    static Info takeWatchdogInfo();

    // Back to the initial state (tests).
    static void resetForTest();
};

}  // namespace kelo::Linux
