// The supervisor's state record, shared by the files of the Manager class.
#pragma once

#include "bin/supervisor/ChildProcess.h"
#include "bin/supervisor/LeakyBucket.h"
#include "bin/supervisor/Manager.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::manager {

// A flag that may also be unknown (the upgrade query, a timer start).
enum class TriState : int { None = -1, False = 0, True = 1 };

struct State {
    std::mutex mutex;  // the fields without an atomic of their own

    Manager::Options options;
    bool handleSignals = false;

    // Manager.cfg
    std::atomic<int> cpuThreshold{0};
    std::atomic<int> memThreshold{0};
    std::atomic<int> cpuOverloadTime{0};
    std::atomic<int> memOverHighTime{0};
    std::string logFile = std::string(Manager::DEFAULT_LOG_FILE);
    std::string monitorpath;
    std::string redfishPath;
    std::string bmcLinkLocal = std::string(ConstCommon::DEFAULT_BMC_LINK_LOCAL);

    std::atomic<bool> keepRunning{false};
    std::atomic<bool> doExit{false};
    // Requested when keepRunning turns false: every wait of the loops ends.
    StopSignal stopping;

    std::shared_ptr<ChildProcess> monitorProcess;
    std::shared_ptr<ChildProcess> redfishProcess;
    Value startResult;  // null: none

    std::atomic<bool> startTimerSuccess{false};
    std::atomic<bool> afterTimerSuccess{false};
    std::shared_ptr<BackgroundTask> startTimerThread;
    std::shared_ptr<BackgroundTask> stopTimerThread;
    std::atomic<int> startTimerResult{static_cast<int>(TriState::None)};
    std::array<pid_t, 2> pidList{0, 0};

    std::atomic<bool> needStopProcess{false};
    std::atomic<bool> isRecovering{false};
    std::atomic<bool> registered{false};
    std::atomic<bool> offlineStatus{false};
    std::atomic<bool> restartRedfish{false};
    std::atomic<bool> certificateStatus{false};
    std::atomic<int64_t> exceptionCnt{0};
    std::atomic<bool> socketBlocked{false};
    std::optional<Clock::SteadyTime> blockedUpgradeGuardSince;

    std::atomic<int> upgradeStatus{static_cast<int>(TriState::None)};
    std::shared_ptr<BackgroundTask> upgradeStatusInqueryThread;

    // HTTP probe settings (Kelo.ini)
    std::optional<std::string> ip, port, nic, bmcVethIP, networkMode;
    std::atomic<bool> suppHttpsFlag{false};
    std::atomic<bool> supportConfigRules{false};
    std::atomic<int> httpReqSuccessCount{0};
    std::atomic<int> httpReqErrorCount{0};
    std::atomic<int> registeredCount{0};
    Value isVethMode;  // null: not asked yet
    std::atomic<bool> logged{false};

    std::optional<std::string> currentCpuQuota = std::string("0");

    // Starts and stops of the children, one at a time.
    std::recursive_mutex control;

    std::vector<std::thread> readers;
    std::vector<std::thread> checkers;
    std::thread signalThread;
    std::vector<std::shared_ptr<BackgroundTask>> heartbeats;
    std::unique_ptr<LeakyBucket> cpuBucket;
    std::unique_ptr<LeakyBucket> memBucket;
};

State& state();
Clock& clock();
log::Logger& logger();

// The channel towards the collector service with a real-time bound.
LibRESTfulAdapter channel(std::chrono::milliseconds timeout);

// Copies of the shared fields.
std::shared_ptr<ChildProcess> monitorProcess();
std::shared_ptr<ChildProcess> redfishProcess();
std::string monitorPath();
std::string redfishPathText();

// The process resource called in this process: a reply object.
Value platformProc(const Value& call, const Value& first = nullptr, const Value& second = nullptr);

// Ends keepRunning and wakes every loop.
void endRunning();
// Waits on the supervisor's clock; true when the run ended meanwhile.
bool pause(Clock::Duration duration);

std::string joinedText(const Value& value);

}  // namespace kelo::manager
