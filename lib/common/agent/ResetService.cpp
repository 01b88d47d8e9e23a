/*
 * Carries out a reset in two stages that share one process-wide State. On the request's thread,
 * postRequest takes the shared lock without waiting, looks for busy markers and lets execActive
 * choose the command, lift the CPU quota and start a thread. That thread pauses, runs the command
 * and tries again on failure. Ownership of the lock passes to it with the acceptance: a refused
 * request unlocks in postRequest, a failed restart unlocks on the thread, and a successful one
 * leaves the lock held.
 */
#include "lib/common/agent/ResetService.h"

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/files/BusyMarkers.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CpuQuota.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

ResultPair refused() { return {RfErrorCode::ERROR, std::string(RfErrorCode::ERROR_INFO)}; }

// The request's thread locks this and the restart thread may unlock it, so a std::mutex, which its
// locking thread must unlock, could not take its place.
CommonMethods::SharedLock& resetLock() {
    return CommonMethods::getSharedLock(std::string(ConstCommon::UPGRADE_RESET_LOCK_ID));
}

struct State {
    std::atomic<bool> cpuQuotaReleaseRequired{true};
    // Null stands for the real clock.
    std::atomic<Clock*> clock{nullptr};
    // Guards the restart handle, which requests join and replace.
    std::mutex threadMutex;
    std::thread restart;
    // Ends a pause of the restart thread early, so that joining it need not wait for the clock.
    StopSignal stop;
    // The restart thread holds the shared lock.
    std::atomic<bool> lockHeld{false};
};

State& state() {
    static State s;
    return s;
}

Clock& clock() {
    Clock* c = state().clock.load();
    return c ? *c : Clock::real();
}

std::string commandText(const Command& cmd) {
    std::string text;
    for (const auto& part : cmd) {
        if (!text.empty()) text += " ";
        text += part;
    }
    return text;
}

}  // namespace

bool ResetService::CPUQuotaReleaseRequired() { return state().cpuQuotaReleaseRequired.load(); }

ResultPair ResetService::postRequest(const Value& requestData) {
    CommonMethods::SharedLock& lock = resetLock();
    // A held lock means a reset or upgrade is pending, so the request is refused at once instead
    // of waiting.
    if (!lock.try_lock()) {
        logger().error("Failed to attach lock.");
        return refused();
    }
    bool handedOn = false;
    // Starts as a refusal, so a busy marker needs no branch of its own.
    ResultPair result = refused();
    try {
        if (checkUpgradeTaskFree()) {
            result = execActive(requestData);
            handedOn = result.code == RfErrorCode::OK;
        }
    } catch (...) {
        logger().exception("Failed to execute reset service.");
        result = refused();
    }
    // An accepted reset keeps the lock until its restart command has run.
    if (!handedOn) lock.unlock();
    return result;
}

bool ResetService::checkUpgradeTaskFree() {
    const std::optional<BusyMarker> busy = findBusyMarker(installPath("log"));
    if (!busy) return true;
    if (busy->kind == BusyMarker::Kind::Upgrade) {
        logger().error("Upgrading service is running in background.");
    } else {
        logger().error("Task %s is running in background.", busy->task);
    }
    return false;
}

std::optional<Command> ResetService::getExecCmd(const std::string& resetType) {
    CommandOptions options;
    options.timeout = TOOL_TIMEOUT_SECONDS;
    const ResultPair which = CommandManage::execCommand({"which", "systemctl"}, std::nullopt, false, {}, options);
    const std::string unit(ConstCommon::KELO_SERVICE);
    if (which.code == 0) {
        if (resetType == ConstCommon::MANAGER_RESTART) return Command{"systemctl", "restart", unit};
        return std::nullopt;
    }
    // Cleared before execActive reads it, so the very request that finds no systemctl already
    // skips the quota step.
    state().cpuQuotaReleaseRequired.store(false);
    logger().info("Cmd systemctl is not suppported.");
    if (resetType == ConstCommon::MANAGER_RESTART) return Command{"service", unit, "restart"};
    return std::nullopt;
}

// A failure here is logged and swallowed, so the restart goes ahead even with the limit still in
// place.
void ResetService::recoverCPUQuota() {
    try {
        const ResultPair result = CpuQuota::apply(ConstCommon::CPU_FULL_QUOTA, TOOL_TIMEOUT_SECONDS);
        if (result.code != 0) logger().error("Failed to recover CPU quota, ret: %r", result.toValue());
    } catch (...) {
        logger().exception("Failed to recover CPU quota due to unexpected exception.");
    }
}

ResultPair ResetService::execActive(const Value& requestData) {
    // A body that is no object, or lacks the key, yields null and fails the string test below;
    // that test runs first because get_ref needs a string.
    const Value type = requestData.is_object() ? requestData.value(std::string(ConstCommon::MANAGER_RESET_TYPE), Value())
                                               : Value();
    if (!type.is_string() || type.get_ref<const std::string&>().empty()) {
        logger().error("Invalid request data.");
        return refused();
    }
    const auto cmd = getExecCmd(type.get<std::string>());
    if (!cmd) {
        logger().error("Invalid command request.");
        return refused();
    }
    if (CPUQuotaReleaseRequired()) recoverCPUQuota();
    State& s = state();
    // Assigning to a std::thread that is still joinable terminates the process, so a finished
    // predecessor is joined before the handle is reused.
    std::lock_guard guard(s.threadMutex);
    // Holding the shared lock means no earlier restart thread still runs.
    if (s.restart.joinable()) s.restart.join();
    // Set before the thread exists, so its own clearing of the flag cannot be overwritten here.
    s.lockHeld.store(true);
    // The command is captured by copy because the local one ends with this call. The catch-all
    // matters too: an exception leaving a thread's function would terminate the process.
    s.restart = std::thread([cmd = *cmd] {
        try {
            execCmdWithRetry(cmd);
        } catch (...) {
            logger().exception("Failed to execute reset service.");
            state().lockHeld.store(false);
            resetLock().unlock();
        }
    });
    return {RfErrorCode::OK, std::string(RfErrorCode::OK_INFO)};
}

void ResetService::execCmdWithRetry(const Command& cmd) {
    const std::string text = commandText(cmd);
    // The counter is the number of tries left after this one: with RETRY_TIMES 3 it runs 2, 1, 0,
    // and the last failure logs 0. The pause precedes each try, the first included, which gives
    // the reply time to go out.
    for (int left = RETRY_TIMES - 1; left >= 0; --left) {
        if (state().stop.waitFor(clock(), RETRY_PAUSE)) break;
        CommandOptions options;
        options.isKeloRestart = true;
        const ResultPair result = CommandManage::execCommand(cmd, std::nullopt, false, {}, options);
        if (result.code == 0) {
            // The service manager ends this process; the reset stays
            // pending until then.
            logger().info("Execute cmd %s successfully.", text);
            return;
        }
        logger().error("Failed to execute cmd: %s, remaining retry time: %s.", text, left);
    }
    // Reached after the last failure or a stop. Clearing the flag keeps resetForTest from
    // unlocking a second time.
    state().lockHeld.store(false);
    resetLock().unlock();
}

void ResetService::registerClass() {
    CollectorClass entry;
    entry.classPath = std::string(CLASS_PATH);
    entry.make = [] { return std::make_shared<Collector>(); };
    entry.operations.emplace("postRequest", [](Collector&, const CallArgs& args) -> Value {
        return postRequest(callArg(args, 0)).toValue();
    });
    CollectorFactory::add(std::move(entry));
}

// The pointer is not owned: the clock must outlive the restart thread that waits on it.
void ResetService::setClockForTest(Clock* c) { state().clock.store(c); }

void ResetService::joinRestartForTest() {
    State& s = state();
    std::lock_guard guard(s.threadMutex);
    if (s.restart.joinable()) s.restart.join();
}

void ResetService::resetForTest() {
    State& s = state();
    // The order matters: the stop wakes a pausing thread, the join waits for it, and then the flag
    // tells whether the lock is still held, as after a successful command. The signal is rearmed
    // last, since an earlier rearming could let the thread miss it.
    s.stop.request();
    {
        std::lock_guard guard(s.threadMutex);
        if (s.restart.joinable()) s.restart.join();
    }
    if (s.lockHeld.exchange(false)) resetLock().unlock();
    s.stop.reset();
    s.cpuQuotaReleaseRequired.store(true);
}

}  // namespace kelo
