// The upgrade requests of the agent. So far: the counters of the task-bound
// upgrades that run, which decide whether a new upgrade may start, and the
// supervisor's question whether the agent service may stop now.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <mutex>
#include <string_view>

namespace kelo {

class Upgrade : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.upgrade.Upgrade.Upgrade";

    struct TaskCounters {
        int64_t upgTaskNum = 0;   // task-bound upgrades running
        int64_t drvTaskNum = 0;   // driver upgrades running
        int64_t fpgaTaskNum = 0;  // Firmware_Shell upgrades running
        bool KeloIsUpgrading = false;
    };

    // [200, true] when the agent service may stop now, [200, false] while an
    // upgrade other than the agent's own runs.
    static Value isUpgAllowStop();

    // Counts a task-bound upgrade of the type in (num +1) or out (num -1).
    // The SimpleUpdate of slot 0 is not counted.
    static void setUpgTaskIncNum(std::string_view upgType, int64_t num);
    // The number of task-bound upgrades running.
    static int64_t getUpgTaskNum();
    static TaskCounters getUpgTaskCounters();

    // Runs f on upgTaskCollDict ({"Software": {"Name": [names being
    // upgraded]}}) under taskCollLock.
    template <class F>
    static auto updateUpgTaskColl(F&& f) {
        std::lock_guard lock(taskCollLock());
        return f(upgTaskCollDict());
    }

    // Adds the class to the collector factory under CLASS_PATH; the
    // supervisor calls "isUpgAllowStop" through the dispatcher, without token.
    static void registerCollector();

    // Back to a fresh process's counters (tests only).
    static void resetForTest();

private:
    static std::mutex& taskNumLock();
    static std::mutex& taskCollLock();
    static Value& upgTaskCollDict();
    static TaskCounters& counters();
};

}  // namespace kelo
