/*
 * Gives tests direct access to the one state record that the supervisor's code shares through
 * state(). The setters put single fields into a chosen condition, snapshot() copies fields out for
 * assertions, and resetForTest() ends what a test started and restores starting values. Atomic
 * fields are read and written directly, while the others are touched only under the record's
 * mutex. Since the record outlives a test, resetForTest() has to run between tests or threads,
 * children and settings carry over.
 */
#include "bin/supervisor/tests/ManagerProbe.h"

#include "bin/supervisor/Manager.h"
#include "bin/supervisor/ManagerState.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo {

using namespace manager;

// The atomics are loaded one by one before the lock is taken, so with loops still running the copy
// may mix values from slightly different moments. Only the fields read under the mutex belong
// together.
ManagerProbe::Snapshot ManagerProbe::snapshot() {
    State& s = state();
    Snapshot out{};
    out.keepRunning = s.keepRunning;
    out.doExit = s.doExit;
    out.needStopProcess = s.needStopProcess;
    out.isRecovering = s.isRecovering;
    out.socketBlocked = s.socketBlocked;
    out.startTimerSuccess = s.startTimerSuccess;
    out.afterTimerSuccess = s.afterTimerSuccess;
    out.registered = s.registered;
    out.offlineStatus = s.offlineStatus;
    out.restartRedfish = s.restartRedfish;
    out.certificateStatus = s.certificateStatus;
    out.exceptionCnt = s.exceptionCnt;
    out.cpuThreshold = s.cpuThreshold;
    out.memThreshold = s.memThreshold;
    out.cpuOverloadTime = s.cpuOverloadTime;
    out.memOverHighTime = s.memOverHighTime;
    out.httpReqSuccessCount = s.httpReqSuccessCount;
    out.httpReqErrorCount = s.httpReqErrorCount;
    out.registeredCount = s.registeredCount;
    out.logged = s.logged;
    std::lock_guard lock(s.mutex);
    out.pidList = Value::array({s.pidList[0], s.pidList[1]});
    out.startResult = s.startResult;
    out.isVethMode = s.isVethMode;
    out.currentCpuQuota = s.currentCpuQuota;
    out.monitorpath = s.monitorpath;
    out.redfishPath = s.redfishPath;
    out.logFile = s.logFile;
    // A pid of 0 means no child is held: with a monitor of pid 4711 and no redfish child, the two
    // fields are 4711 and 0.
    out.monitorPid = s.monitorProcess ? s.monitorProcess->pid() : 0;
    out.redfishPid = s.redfishProcess ? s.redfishProcess->pid() : 0;
    return out;
}

void ManagerProbe::setHeartbeatState(bool registered, bool offline, bool restart, bool certificate) {
    state().registered.store(registered);
    state().offlineStatus.store(offline);
    state().restartRedfish.store(restart);
    state().certificateStatus.store(certificate);
}

void ManagerProbe::setNeedStopProcess(bool value) { state().needStopProcess.store(value); }

void ManagerProbe::setIsVethMode(const Value& value) {
    std::lock_guard lock(state().mutex);
    state().isVethMode = value;
}

void ManagerProbe::setHttpProbeSettings(const std::string& ip, const std::string& port, const std::string& nic, bool https,
                                   const std::string& networkMode, const std::string& bmcVethIP) {
    State& s = state();
    s.suppHttpsFlag.store(https);
    std::lock_guard lock(s.mutex);
    s.ip = ip;
    s.port = port;
    s.nic = nic;
    s.networkMode = networkMode;
    // Only this setting turns an empty text into an absent value; an empty ip, port, nic or
    // networkMode is stored as a present, empty string.
    s.bmcVethIP = bmcVethIP.empty() ? std::nullopt : std::optional<std::string>(bmcVethIP);
}

void ManagerProbe::setKeepRunning(bool value) {
    if (value) {
        // The stop signal is cleared before the flag turns true; in the other order a loop could
        // see keepRunning set while its waits still end at once.
        state().stopping.reset();
        state().keepRunning.store(true);
    } else {
        endRunning();
    }
}

void ManagerProbe::setSocketBlocked(bool value) { state().socketBlocked.store(value); }

void ManagerProbe::setPidList(pid_t monitor, pid_t redfish) {
    std::lock_guard lock(state().mutex);
    state().pidList = {monitor, redfish};
}

void ManagerProbe::endForTest() {
    endRunning();
    state().doExit.store(true);
}

// The state keeps ownership and the lock covers only the fetch, so the pointer must not be used
// after resetForTest(). Null when no bucket exists.
LeakyBucket* ManagerProbe::cpuBucket() {
    std::lock_guard lock(state().mutex);
    return state().cpuBucket.get();
}

LeakyBucket* ManagerProbe::memBucket() {
    std::lock_guard lock(state().mutex);
    return state().memBucket.get();
}

void ManagerProbe::resetForTest() {
    State& s = state();
    // Comes first so that loops leave their waits and the joins below can return.
    endRunning();
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<BackgroundTask>> tasks;
    std::shared_ptr<ChildProcess> monitor, redfish;
    {
        // Handles are moved out under the lock but joined without it, since a thread that needs
        // the mutex to finish would otherwise deadlock with the join.
        std::lock_guard lock(s.mutex);
        threads.swap(s.checkers);
        for (auto& reader : s.readers) threads.push_back(std::move(reader));
        s.readers.clear();
        monitor = std::move(s.monitorProcess);
        redfish = std::move(s.redfishProcess);
        tasks.swap(s.heartbeats);
        for (auto* task : {&s.startTimerThread, &s.stopTimerThread, &s.upgradeStatusInqueryThread}) {
            if (*task) tasks.push_back(std::move(*task));
        }
    }
    // Children end before the joins, so a thread held up by a running child can finish.
    for (const auto& child : {monitor, redfish}) {
        if (child && !child->poll()) {
            child->sendKill();
            child->wait();
        }
    }
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    for (auto& task : tasks) task->join();
    // Locked again only after the joins, so none of the joined threads can overwrite the restored
    // values.
    std::lock_guard lock(s.mutex);
    s.options = Manager::Options{};
    s.handleSignals = false;
    s.cpuThreshold = s.memThreshold = s.cpuOverloadTime = s.memOverHighTime = 0;
    s.logFile = std::string(Manager::DEFAULT_LOG_FILE);
    s.monitorpath.clear();
    s.redfishPath.clear();
    s.bmcLinkLocal = std::string(ConstCommon::DEFAULT_BMC_LINK_LOCAL);
    s.doExit = false;
    s.startResult = nullptr;
    s.startTimerSuccess = s.afterTimerSuccess = false;
    s.startTimerResult = static_cast<int>(TriState::None);
    s.pidList = {0, 0};
    s.needStopProcess = s.isRecovering = s.registered = s.offlineStatus = false;
    s.restartRedfish = s.certificateStatus = s.socketBlocked = false;
    s.exceptionCnt = 0;
    s.blockedUpgradeGuardSince.reset();
    s.upgradeStatus = static_cast<int>(TriState::None);
    s.ip.reset();
    s.port.reset();
    s.nic.reset();
    s.bmcVethIP.reset();
    s.networkMode.reset();
    s.suppHttpsFlag = s.supportConfigRules = false;
    s.httpReqSuccessCount = s.httpReqErrorCount = s.registeredCount = 0;
    s.isVethMode = nullptr;
    s.logged = false;
    s.currentCpuQuota = std::string("0");
    s.cpuBucket.reset();
    s.memBucket.reset();
    // Clears the request made by endRunning() above, while keepRunning stays false until a run
    // sets it.
    s.stopping.reset();
}

}  // namespace kelo
