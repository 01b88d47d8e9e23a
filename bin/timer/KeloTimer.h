// A collection timer of the collector service: every intervalTime seconds a
// tick on its own thread runs the timer's actions, each a read of a model
// through the registry that stores the result in the resource cache and
// raises its change events. The "local" action runs the retry pass of the
// change-event queue instead.
//
//   auto timer = KeloTimer::fromTable("OS", timerTable);   // config/Monitor.ini
//   timer->start();                                        // first tick at once
//   ...
//   timer->stopTimer();                                    // no further tick
//
// All waits go through the timer's clock. The destructor stops the timer and
// joins its tick threads.
#pragma once

#include "lib/common/adapter/LibAdapter.h"
#include "bin/timer/OneShot.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

struct TimerAction {
    Value actionModule;   // model name, or "local"
    Value actionFuncKey;  // the getter is "get", the key and "Info"
    bool hasList = false;
    Value params;  // "model,slot": run once per id cached there
    std::string description;
    Value parentResourcePath;
    Value childResourcePath;
    bool enabled = false;
    bool disableResource = false;
    Value parentAction;
    bool isChecked = false;  // enabled holds the worked-out switch
};

class KeloTimer {
public:
    using Items = LibAdapter::Items;

    static constexpr double MAX_INTERVAL = 86400;
    static constexpr int CYCLES_WRAP = 1000;

    struct Settings {
        std::string name;
        std::string description;
        bool enabled = false;
        bool disableResource = false;
        bool isLocal = false;
        double minIntervalTime = 5;
        double maxIntervalTime = 86400;
        double intervalTime = 10;
        int64_t runTimes = 0;  // 0 forever, N runs, -1 finished
        bool delay = false;
        // By action key, in the order of the table.
        std::vector<std::pair<std::string, TimerAction>> actions;
    };

    // A timer with the class defaults.
    KeloTimer();
    explicit KeloTimer(Settings settings, Clock& clock = Clock::real());
    ~KeloTimer();
    KeloTimer(const KeloTimer&) = delete;
    KeloTimer& operator=(const KeloTimer&) = delete;

    // The settings of the table's entry: its own values, else its parent
    // entry's, else the table's defaults; actions only from the entry.
    static Settings settingsFromTable(const std::string& name, const Value& table);
    static std::shared_ptr<KeloTimer> fromTable(const std::string& name, const Value& table,
                                                Clock& clock = Clock::real());

    // Marks the timer complete and fires its first tick at once.
    void start();
    // Cancels the pending tick, marks the timer complete and fires a new
    // first tick (for a first run that never ended).
    void restart();
    // One tick (normally on the thread of its one-shot).
    void startTimer();
    // No further tick; a run in progress ends at its next look at interrupt.
    void stopTimer();
    // Waits for every tick thread of a stopped timer.
    void join();

    // Whether the timer may tick; the reason otherwise in errorMsg.
    bool judgeEffective();
    // One run of the actions.
    void dowork();
    // The action's effective switch, worked out once.
    bool checkEnabled(const std::string& actionKey, const Value& parentKey);
    // The reads of one action.
    void getResourceInfo(const Value& modelName, const std::string& funcKey, bool needList = false,
                         const Value& pPath = nullptr, const Value& cPath = nullptr, const Items& items = {});
    void getSubResourceInfo(const Value& modelName, const std::string& funcKey, const Value& pPath,
                            const Value& cPath, const Items& items);

    static void setAllTimersInitComplete(bool complete);
    static bool allTimersInitComplete();

    // --- State, readable from any thread -------------------------------------------
    Settings settings() const;
    std::string name() const;
    std::string errorMsg() const;
    int64_t runTimes() const;
    int64_t CyclesTimes() const { return cyclesTimes_.load(); }
    bool complete() const { return complete_.load(); }
    bool initComplete() const { return initComplete_.load(); }
    bool interrupted() const { return interrupt_.load(); }
    // Actions that failed with an error (each logged and skipped).
    int64_t actionFailures() const { return actionFailures_.load(); }
    // Ticks that have ended, whatever they did.
    int64_t ticks() const { return ticks_.load(); }

private:
    void arm(double seconds);
    // Waits on the clock; true when the timer was interrupted meanwhile.
    bool pause(Clock::Duration duration);
    std::vector<std::pair<std::string, TimerAction>> actionsCopy() const;

    Clock& clock_;
    mutable std::mutex mutex_;  // settings_ and errorMsg_
    Settings settings_;
    std::string errorMsg_;

    std::atomic<bool> interrupt_{false};
    std::atomic<bool> complete_{false};
    std::atomic<bool> initComplete_{false};
    std::atomic<int64_t> cyclesTimes_{1};
    std::atomic<int64_t> actionFailures_{0};
    std::atomic<int64_t> ticks_{0};

    // The tick threads and the pending one; also wakes pauses on a stop.
    std::mutex tickMutex_;
    std::condition_variable stopCv_;
    std::vector<std::unique_ptr<OneShot>> ticksThreads_;
    OneShot* pending_ = nullptr;

    static std::atomic<bool> allTimersInitComplete_;
};

}  // namespace kelo
