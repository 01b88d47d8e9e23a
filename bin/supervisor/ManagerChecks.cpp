// The supervisor's trace loop, start steps, CPU quota and checker threads.
#include "bin/supervisor/Manager.h"

#include "bin/supervisor/ManagerState.h"
#include "lib/common/foundation/values/AddressFormat.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/process/CpuQuota.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/https/HttpsSupport.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/rest/RedfishClient.h"
#include "lib/Linux/HostGuard/HostGuard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {

using namespace manager;

namespace {

// Real-time bounds of the channel requests the loop waits for: a first run
// of every timer (bounded by the collector service itself) and the start of
// the after-timer services.
constexpr std::chrono::minutes START_TIMERS_REQUEST_TIMEOUT{15};
constexpr std::chrono::minutes AFTER_TIMER_REQUEST_TIMEOUT{10};
constexpr std::chrono::seconds VETH_MODE_REQUEST_TIMEOUT{30};
// Bounds the whole ping command in tryReloadVethDriver, which sends two packets, so a dead link
// holds the HTTP checker for at most about this long.
constexpr double PING_TIMEOUT_SECONDS = 30;
constexpr std::chrono::seconds SCAN_MEASURE_MIN{1};

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// stat follows symbolic links, so a link to a regular file counts as a file. A failing stat, for
// instance on a missing path, gives false.
bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


// An accepted reply is an array whose first element is 0. The emptiness test must come before
// reply[0], and an error record, being an object, fails the first test.
bool isOkPair(const Value& reply) { return reply.is_array() && !reply.empty() && reply[0] == 0; }

// strftime has no fraction of a second, so the microseconds are worked out separately and
// appended: 1.5 s after the epoch gives "1970-01-01 00:00:01.500000".
std::string utcText(Clock::SystemTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() % 1000000;
    return kelo::format("%s.%06d", text, static_cast<int64_t>(micros < 0 ? micros + 1000000 : micros));
}

// Heartbeats that outlive the wait in createHeartBeatThread stay in the state's list, and the
// channel checker collects them here on a later pass. Finished tasks are moved out under the lock
// and joined after it is released, so a join does not hold up other users of the state. Unfinished
// ones stay in the list.
void joinFinishedHeartbeats() {
    std::vector<std::shared_ptr<BackgroundTask>> done;
    {
        std::lock_guard lock(state().mutex);
        auto& all = state().heartbeats;
        for (auto it = all.begin(); it != all.end();) {
            if ((*it)->finished()) {
                done.push_back(std::move(*it));
                // erase returns the next element, so the iterator advances only in the other
                // branch; advancing here too would skip a task.
                it = all.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& task : done) task->join();
}

// One heartbeat; true when the channel could not be reached at all.
bool heartbeatOnce() {
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(state().mutex);
        // The timeout is copied so that the request, which may take up to a minute by default,
        // runs without the state lock.
        timeout = state().options.heartbeatRequestTimeout;
    }
    const Value reply = channel(timeout).socketHeartBeat();
    State& s = state();
    static constexpr const char* members[] = {"exceptionCnt", "registered", "offline", "restartRedfish",
                                              "certificateStatus"};
    if (!reply.is_object()) {
        logger().debug("Socket heart beat reply is not a record: %s", reply);
        return false;
    }
    // Members are stored one at a time and the first missing one ends the pass. A reply with
    // exceptionCnt and registered but no offline updates those two and leaves the remaining flags
    // as they were.
    for (const char* member : members) {
        const auto it = reply.find(member);
        if (it == reply.end()) {
            logger().debug("Socket heart beat reply without %s: %s", member, reply);
            // A transport failure of the channel is a reply object too.
            return reply.value("status", Value()) == 400 && reply.value("message", Value()) == "Connect server failed.";
        }
        const std::string name = member;
        // A count that is not an integer is stored as 0 rather than rejected, so a malformed value
        // does not stop the flags after it from being read.
        if (name == "exceptionCnt") s.exceptionCnt.store(it->is_number_integer() ? it->get<int64_t>() : 0);
        else if (name == "registered") s.registered.store(isTruthy(*it));
        else if (name == "offline") s.offlineStatus.store(isTruthy(*it));
        else if (name == "restartRedfish") s.restartRedfish.store(isTruthy(*it));
        else s.certificateStatus.store(isTruthy(*it));
    }
    return false;
}

}  // namespace

// ================================================================= trace loop

void Manager::managerTraceProcess() {
    // Each pass handles a requested recovery, then brings up whatever is missing, then polls both
    // children for an unexpected end. Other threads ask for a full restart by setting
    // needStopProcess; this loop carries it out, because starting again is its job.
    State& s = state();
    while (s.keepRunning.load()) {
        bool childEnded = false;
        try {
            // A request that arrives during a recovery stays pending, since isRecovering is
            // cleared only after a successful start or a refused stop. This keeps a half-finished
            // restart from being torn down again by the same cause.
            if (s.needStopProcess.load() && !s.isRecovering.load()) {
                std::lock_guard control(s.control);
                // The request is cleared before the stop begins, so one raised while the children
                // are being stopped is kept for a later pass instead of being wiped.
                s.needStopProcess.store(false);
                s.isRecovering.store(true);
                logger().info("Start recovering");
                if (!stopChildProcess(false, true, true)) {
                    // Refused during an upgrade: nothing will be restarted,
                    // so the recovery is asked for again on a later pass.
                    s.isRecovering.store(false);
                    s.needStopProcess.store(true);
                }
            }
            // Called without the control lock: the start steps take it for short stretches and
            // wait or send requests in between, which lets a stop sequence get in.
            const bool ok = startChildProcess();
            {
                std::lock_guard lock(s.mutex);
                if (ok && s.monitorProcess && s.redfishProcess) {
                    // The pids are written only while both are 0, so an existing pair stays until
                    // it is reset to {0, 0}, as the other branch and the ended-child path below
                    // do. Zeros also tell the process scan to stop measuring.
                    if (s.pidList[0] == 0 && s.pidList[1] == 0)
                        s.pidList = {s.monitorProcess->pid(), s.redfishProcess->pid()};
                } else {
                    s.pidList = {0, 0};
                }
            }
            // Starting may have taken minutes, so the flag is read again before the children are
            // polled and possibly stopped.
            if (!s.keepRunning.load()) break;
            {
                // Polling and the stop that follows happen under one hold of the control lock, so
                // no start or stop that takes this lock can replace the child between the two.
                std::lock_guard control(s.control);
                if (const auto monitor = monitorProcess()) {
                    if (const std::optional<int> code = monitor->poll()) {
                        childEnded = true;
                        logger().info("Monitor stopped(pid:%d,code:%r), try to stop all Monitor process.",
                                      monitor->pid(), *code);
                        if (!stopMonitorProcess(true, true)) logger().error("Failed to stop child process, continue.");
                    }
                }
                if (const auto redfish = redfishProcess()) {
                    if (const std::optional<int> code = redfish->poll()) {
                        childEnded = true;
                        logger().error("Redfish stopped(pid:%d,code:%r), try to stop all Redfish process.",
                                       redfish->pid(), *code);
                        if (!stopRedfishProcess(true)) logger().error("Failed to stop child process, continue.");
                    }
                }
            }
            // The continue skips TRACE_PAUSE, so the replacement is started at once. The pids are
            // zeroed first to keep the process scan from measuring a process that has ended.
            if (childEnded) {
                std::lock_guard lock(s.mutex);
                s.pidList = {0, 0};
                continue;
            }
        } catch (...) {
            logger().exception("process exception.");
        }
        pause(TRACE_PAUSE);
    }
    logger().info("Trace process done.");
}

// The steps run in a fixed order, and each returns true at once when its work is already done. A
// false ends the attempt, and the next trace pass begins again at the top. On a first run, one
// pass starts Monitor and launches the timers, a later one sees their result, starts Redfish and
// runs the after-timer services. When everything is up, only the CPU quota is checked.
bool Manager::startChildProcess() {
    bool started = false;
    try {
        if (!checkMonitorProcess(started)) return false;
        if (!checkMonitorTimers(started)) return false;
        if (!checkRedfishProcess(started)) return false;
        if (!checkMonitorAfterTimer(started)) return false;
        setCurrentCpuQuota();
        // started is set only by a step that did something in this pass, so the success line is
        // not logged on idle passes. Clearing isRecovering here lets the next restart request
        // through.
        if (started) {
            state().isRecovering.store(false);
            logger().info("%s", START_SUCCESS_TEXT);
        }
        return true;
    } catch (...) {
        logger().exception("Process start failed.");
        return false;
    }
}

namespace {

// Starts a child in the trace loop: no output pipe, then 3 s to prove it runs.
bool startTraced(const std::string& name, const std::string& path, std::shared_ptr<ChildProcess> State::*slot,
                 bool& started) {
    std::shared_ptr<ChildProcess> child;
    {
        // The control lock covers the start but not the wait after it, otherwise a stop sequence
        // would be held up for CHILD_START_WAIT. The flag is read under the lock, so a run that
        // ended while this thread waited for it starts no child.
        std::lock_guard control(state().control);
        if (!state().keepRunning.load()) return false;
        logger().info(name == "Monitor" ? "Starting Monitor..." : "Starting Redfish ...");
        child = ChildProcess::start(path, false);
        // The lock order is control first, then mutex. Code that takes control while holding mutex
        // could deadlock with this function.
        std::lock_guard lock(state().mutex);
        // The child is published before the wait, so that a stop in those seconds can find it. The
        // comparison after the wait then tells whether the slot still holds this child.
        state().*slot = child;
    }
    pause(Manager::CHILD_START_WAIT);
    std::lock_guard control(state().control);
    {
        std::lock_guard lock(state().mutex);
        // Stopped meanwhile (a signal's stop sequence).
        if (state().*slot != child) return false;
    }
    // A child that ended within the wait has its slot emptied, so the next trace pass starts a
    // fresh one instead of taking it for running.
    if (const std::optional<int> code = child->poll()) {
        logger().error("%s exited(pid:%d,ret:%r).", name, child->pid(), *code);
        std::lock_guard lock(state().mutex);
        state().*slot = nullptr;
        return false;
    }
    logger().info("%s started(pid:%d)", name, child->pid());
    started = true;
    return true;
}

}  // namespace

// A filled slot is enough for true, even if the process has just ended; the trace loop's poll
// notices that and stops what is left.
bool Manager::checkMonitorProcess(bool& started) {
    if (monitorProcess()) return true;
    if (!state().keepRunning.load()) {
        logger().info("Manager will exit.");
        return false;
    }
    {
        std::lock_guard control(state().control);
        // A new Monitor is not started beside an old Redfish: Redfish is stopped first and comes
        // back in its own step, after the timers. If it cannot be stopped, the pass ends and is
        // tried again.
        if (redfishProcess() && !stopRedfishProcess(true)) {
            logger().error("Failed to stop child process,continue.");
            return false;
        }
    }
    return startTraced("Monitor", monitorPath(), &State::monitorProcess, started);
}

// The request may take up to 15 minutes, so it runs on a background task and this step only looks
// at its result. The pass that launches the task returns false, passes during the run return false
// too, and the first pass to see True goes on. A finished task without success is launched again.
bool Manager::checkMonitorTimers(bool& started) {
    State& s = state();
    // When the run is ending, true means only that nothing is left to do here; the later steps
    // return the same way without starting anything.
    if (s.startTimerSuccess.load() || !s.keepRunning.load()) return true;
    if (s.startTimerResult.load() == static_cast<int>(TriState::True)) {
        logger().info("Run startTimer successfully.");
        s.startTimerSuccess.store(true);
        started = true;
        return true;
    }
    std::shared_ptr<BackgroundTask> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = s.startTimerThread;
    }
    if (previous && !previous->finished()) {
        logger().info("startTimer is still running...");
        return false;
    }
    // The task has finished, so this join does not block; it is done before the pointer is
    // replaced.
    if (previous) previous->join();
    logger().info("Begin run startTimer.");
    auto task = std::make_shared<BackgroundTask>(&Manager::startMonitorTimers, "startTimers");
    std::lock_guard lock(s.mutex);
    s.startTimerThread = std::move(task);
    return false;
}

void Manager::startMonitorTimers() {
    State& s = state();
    // Remembers which Monitor was asked, so that the answer can be matched to it after a wait in
    // which it may have been replaced.
    const std::shared_ptr<ChildProcess> forChild = monitorProcess();
    // Cleared before the request, so that a result from an earlier run is not read as the outcome
    // of this one.
    s.startTimerResult.store(static_cast<int>(TriState::None));
    const Value reply = channel(START_TIMERS_REQUEST_TIMEOUT).startTimer();
    // An answer of a collector service that was stopped meanwhile says
    // nothing about the next one.
    if (monitorProcess() != forChild) return;
    // The result stays None here, which checkMonitorTimers treats like False: once this task has
    // finished, it launches another.
    if (!reply.is_array()) {
        logger().error("Run startTimer failed.(ret:%r)", reply);
        return;
    }
    s.startTimerResult.store(static_cast<int>(isOkPair(reply) ? TriState::True : TriState::False));
}

bool Manager::checkRedfishProcess(bool& started) {
    if (redfishProcess() || !state().keepRunning.load()) return true;
    // The rules are set before the server starts. resetFirewallRules reports nothing back, so a
    // failing script is logged but does not keep Redfish from starting.
    resetFirewallRules();
    return startTraced("Redfish", redfishPathText(), &State::redfishProcess, started);
}

// Unlike the timers, this request runs on the trace loop's own thread and can hold it for up to 10
// minutes. The control lock is not held meanwhile, so a stop sequence need not wait for the
// answer.
bool Manager::checkMonitorAfterTimer(bool& started) {
    State& s = state();
    if (s.afterTimerSuccess.load() || !s.keepRunning.load()) return true;
    const std::shared_ptr<ChildProcess> forChild = monitorProcess();
    const Value reply = channel(AFTER_TIMER_REQUEST_TIMEOUT).startAfterTimer();
    if (!isOkPair(reply)) {
        logger().error("Monitor run AfterTimer failed.(ret:%r)", reply);
        return false;
    }
    // A success from a Monitor that has since been replaced must not mark the new one as done, so
    // the step fails and is repeated.
    if (monitorProcess() != forChild) return false;
    logger().info("Monitor run AfterTimer success.");
    s.afterTimerSuccess.store(true);
    started = true;
    return true;
}

void Manager::resetFirewallRules() {
    if (!state().supportConfigRules.load()) {
        logger().debug("Kelo_support_config_rules status is false.");
        return;
    }
    const std::string script = installPath(std::string(FIREWALL_SCRIPT));
    if (!isFile(script)) {
        logger().warning("config_firewall_rules.sh file is not exist.");
        return;
    }
    // The order matters: old rules are cleared before the new ones are configured. If clear fails,
    // config is not run.
    for (const char* step : {"clear", "config"}) {
        const ResultPair result = CommandManage::execCommand({script, step});
        if (result.code != 0) {
            logger().error("Execute config_firewall_rules.sh [%s] failed: %r", step, result.data);
            return;
        }
    }
}

// Runs on each trace pass that gets through the start steps, so it compares the wanted value with
// the one last handled and usually returns there. With refresh the wanted value is the empty
// string, which is passed on as no limit, whatever the configuration says.
void Manager::setCurrentCpuQuota(bool refresh) {
    State& s = state();
    std::optional<std::string> wanted;
    try {
        wanted = refresh ? std::optional<std::string>("")
                         : CommonMethods::getConfigValueWithoutCache("Kelo_System", "cpu_quota");
        {
            std::lock_guard lock(s.mutex);
            // An absent setting and an empty one compare as different although neither sets a
            // limit, so changing from one to the other calls apply once more with an empty string.
            if (wanted == s.currentCpuQuota) return;
        }
        const bool limited = wanted && !wanted->empty();
        if (limited) {
            const bool valid = CpuQuota::isValid(*wanted);
            if (!valid) {
                {
                    std::lock_guard lock(s.mutex);
                    // An invalid value is remembered as handled, so the error is logged once
                    // instead of on every pass, and the limit in force is left alone. Editing the
                    // setting makes it differ and be checked again.
                    s.currentCpuQuota = wanted;
                }
                logger().error("cpu quota:%s is invalid", *wanted);
                return;
            }
        }
        // Without systemctl there is no service manager to apply a quota through, so the value is
        // marked as handled and not tried again until it changes.
        if (!CommandManage::resolveProgram("systemctl")) {
            std::lock_guard lock(s.mutex);
            s.currentCpuQuota = wanted;
            return;
        }
        const ResultPair result = CpuQuota::apply(limited ? *wanted : std::string());
        // A failed apply is not remembered, so the value still differs on the next trace pass and
        // is tried again.
        if (result.code != 0) {
            logger().error("set cpu quota result:%s, cpuQuota:%s", result.data, wanted ? Value(*wanted) : Value());
            return;
        }
        std::lock_guard lock(s.mutex);
        s.currentCpuQuota = wanted;
    } catch (const std::exception& e) {
        logger().error("set cpu quota error:%s, cpuQuota:%s", e.what(), wanted ? Value(*wanted) : Value());
    }
}

// ================================================================= process scan

void Manager::managerScanProcess() {
    State& s = state();
    LeakyBucket* cpu = nullptr;
    LeakyBucket* mem = nullptr;
    try {
        // A pass lasts about 10 s, the 9 s SCAN_PAUSE plus roughly 1 s of measuring, so dividing
        // by 10 turns a time in seconds into a number of passes. A setting of 600 gives 60, and
        // the bucket is built with 120 and 60.
        const double cpuAlarm = s.cpuOverloadTime.load() / 10.0;
        const double memAlarm = s.memOverHighTime.load() / 10.0;
        auto cpuBucket = std::make_unique<LeakyBucket>(2 * cpuAlarm, 1, LEAK_INTERVAL_SECONDS, cpuAlarm, 0, "CPU",
                                                       clock());
        auto memBucket = std::make_unique<LeakyBucket>(2 * memAlarm, 1, LEAK_INTERVAL_SECONDS, memAlarm, 0, "MEM",
                                                       clock());
        // The callbacks are set before the buckets are published and started, so an alarm cannot
        // be raised with nobody to take it.
        cpuBucket->setCallback(&Manager::managerCpuAlarm, &Manager::managerCpuRecover);
        memBucket->setCallback(&Manager::managerMemoryAlarm, &Manager::managerMemoryRecover);
        {
            std::lock_guard lock(s.mutex);
            s.cpuBucket = std::move(cpuBucket);
            s.memBucket = std::move(memBucket);
            // The state owns the buckets and the loop uses these plain pointers without the lock,
            // so the buckets must not be replaced while this thread runs.
            cpu = s.cpuBucket.get();
            mem = s.memBucket.get();
        }
        logger().info("alarm info :%s/%s.", cpuAlarm, memAlarm);
    } catch (...) {
        logger().exception("Manager exception when scan process.");
        return;
    }
    while (s.keepRunning.load()) {
        const Clock::SteadyTime passStart = clock().monotonic();
        try {
            std::array<pid_t, 2> pids;
            std::string monitor, redfish;
            {
                std::lock_guard lock(s.mutex);
                pids = s.pidList;
                monitor = s.monitorpath;
                redfish = s.redfishPath;
            }
            // Measuring needs both pids. The buckets are started when the pair appears and stopped
            // when it goes.
            if (pids[0] != 0 && pids[1] != 0) {
                if (!cpu->running()) cpu->start();
                if (!mem->running()) mem->start();
                // Pids and paths are passed in the same order, Monitor first.
                const Value reply = platformProc("getInfo", Value::array({pids[0], pids[1]}),
                                                 Value::array({monitor, redfish}));
                const Value message = reply.is_object() ? reply.value("message", Value()) : Value();
                if (!reply.is_object() || reply.value("status", Value()) != 200 || !message.is_array() ||
                    message.size() < 2 || !message[0].is_number() || !message[1].is_number()) {
                    // The next pass follows at once, but never faster than a
                    // measurement takes, so a failing reading cannot spin.
                    const Clock::Duration spent = clock().monotonic() - passStart;
                    if (spent < SCAN_MEASURE_MIN) pause(SCAN_MEASURE_MIN - spent);
                    continue;
                }
                // The first number is a fraction and the second is in bytes: 0.35 becomes 35
                // percent, and 209715200 becomes 200 MB. Only a reading strictly above its
                // threshold adds to a bucket.
                const double cpuPercent = message[0].get<double>() * 100;
                const double memMb = message[1].get<double>() / 1048576;
                if (cpuPercent > s.cpuThreshold.load()) cpu->add(1);
                if (memMb > s.memThreshold.load()) mem->add(1);
            } else if (cpu->running() || mem->running()) {
                cpu->stop();
                mem->stop();
            }
        } catch (...) {
            logger().exception("Manager exception when scan process.");
        }
        pause(SCAN_PAUSE);
    }
    cpu->stop();
    mem->stop();
}

// Only raises the flag. The stop itself is left to the trace loop, so the bucket's callback
// returns quickly and takes no control lock.
void Manager::managerMemoryAlarm() {
    logger().error("Memory usage is high for a long time, need to restart process.");
    state().needStopProcess.store(true);
}

void Manager::managerMemoryRecover() { logger().info("Memory usage is normal now."); }

// High CPU load is only logged; unlike the memory alarm, it asks for no restart.
void Manager::managerCpuAlarm() { logger().info("CPU has been overloaded for a long time."); }

void Manager::managerCpuRecover() { logger().info("CPU load recovered."); }

// ================================================================= HTTP channel

void Manager::managerHttpChannelChecker() {
    State& s = state();
    bool previousOffline = false;
    int resetCount = 0;
    while (s.keepRunning.load()) {
        try {
            logger().debug("http checker: registeredCount %d, httpReqErrorCount %d, httpReqSuccessCount %d.",
                           s.registeredCount.load(), s.httpReqErrorCount.load(), s.httpReqSuccessCount.load());
            if (!redfishProcess()) {
                // With no Redfish running there is nothing to probe, and zeroed counts give the
                // next one its full waiting time.
                s.registeredCount.store(0);
                s.httpReqErrorCount.store(0);
            } else {
                // The previous pass's value is handed on, so that going offline causes a reset
                // once, at the change, and not on each pass while it lasts.
                const bool lastOffline = previousOffline;
                previousOffline = s.offlineStatus.load();
                const ResultPair reason = restartHttpChannelReason(lastOffline);
                if (reason.code == 200) {
                    resetCount = 0;
                } else {
                    // The count stops at 11. Failures 1 to 10 in a row each cause a reset, and
                    // from the 11th on nothing is done until a pass returns 200, which includes
                    // passes that did not probe.
                    if (resetCount <= redfishProcessRestartMax) ++resetCount;
                    if (resetCount <= redfishProcessRestartMax) resetHttpChannel(resetCount, reason.message());
                }
            }
        } catch (...) {
            logger().exception("http checker exception.");
        }
        pause(HTTP_CHECK_INTERVAL);
    }
}

// Code 400 asks for a reset and carries the reason; 200 means leave the channel alone, either
// because it works or because it cannot be judged yet. The reported flags come first and the probe
// last, since the probe can take several seconds.
ResultPair Manager::restartHttpChannelReason(bool lastOffline) {
    State& s = state();
    if (s.offlineStatus.load() && !lastOffline) return {400, "Tarn is in offline status"};
    // One request, one restart: the flag is set again only by a later heartbeat.
    if (s.restartRedfish.exchange(false)) return {400, "Monitor request restart HTTP server"};
    // The exchange uses up the flag, so one report acts once. It asks the trace loop for a restart
    // of both children, unless a recovery is under way, and the 400 also resets the HTTP channel
    // now.
    if (s.certificateStatus.exchange(false)) {
        if (!s.isRecovering.load()) {
            s.needStopProcess.store(true);
            logger().error("Certificate verify failed, need stop");
        } else {
            logger().info("Kelo is recovering, no need to stop process again");
        }
        return {400, "certificate verify failed."};
    }
    if (!s.registered.load()) {
        s.registeredCount.store(0);
        s.httpReqErrorCount.store(0);
        return {200, ""};
    }
    // Counts 0 to 4 pass without a probe, so the first one is sent on the sixth registered check,
    // about 25 s after the first at one check every 5 s.
    if (s.registeredCount.load() < REGISTERED_CHECKS_BEFORE_PROBE) {
        s.registeredCount.fetch_add(1);
        return {200, ""};
    }
    Value vethMode;
    {
        std::lock_guard lock(s.mutex);
        vethMode = s.isVethMode;
    }
    // The mode is asked for once and kept until Redfish is restarted. An answer that is not a
    // boolean is not kept, so the next check asks again, and testHttpChannel returns RET_NONE
    // meanwhile.
    if (!vethMode.is_boolean()) {
        const Value answer = channel(VETH_MODE_REQUEST_TIMEOUT).isVethMode();
        if (answer.is_boolean()) {
            vethMode = answer;
            std::lock_guard lock(s.mutex);
            s.isVethMode = answer;
        }
    }
    switch (testHttpChannel(vethMode)) {
        case RET_TRUE:
            s.httpReqErrorCount.store(0);
            // This is a mark rather than a count: it records that a probe has succeeded since the
            // last restart, which judgeErrorCount requires before it allows a reset.
            s.httpReqSuccessCount.store(1);
            return {200, ""};
        case RET_FALSE:
            platformProc("dealProc", redfishPathText());
            if (judgeErrorCount()) return {400, "HTTP channel is blocked"};
            return {200, ""};
        default: return {200, ""};
    }
}

bool Manager::judgeErrorCount() {
    State& s = state();
    // fetch_add returns the old value, hence the + 1. Timeouts 1 to 5 return false and the 6th
    // goes on. When true is returned the count is kept, so if Redfish cannot be stopped, the next
    // timeout asks for a reset again.
    if (s.httpReqErrorCount.fetch_add(1) + 1 <= PROBE_TIMEOUTS_BEFORE_RESET) return false;
    // A channel that has not worked since the last restart is not reset, as another restart would
    // promise no better. The count begins anew and the message is logged once until Redfish is
    // restarted.
    if (s.httpReqSuccessCount.load() == 0) {
        s.httpReqErrorCount.store(0);
        if (!s.logged.exchange(true)) logger().info("No need to reset HTTP channel, no HTTP request ever succeed.");
        return false;
    }
    return true;
}

bool Manager::readHttpConfig() {
    State& s = state();
    try {
        ConfigParserAdv parser;
        parser.readFile(installPath("config/Kelo.ini"));
        const auto get = [&](std::string_view key) { return parser.get("Kelo_System", key); };
        std::optional<std::string> nic = get("Kelo_nicIndex");
        // The fallback applies only when the first key is absent; a key that is present but empty
        // is kept as an empty nic.
        if (!nic) nic = get("Kelo_nic");
        {
            std::lock_guard lock(s.mutex);
            s.ip = get("Kelo_http_server_ip");
            s.port = get("Kelo_http_server_port");
            s.nic = nic;
        }
        const std::optional<std::string> https = get(HttpsSupport::KEY);
        // Address, port and nic are already stored at this point, so a missing key makes the
        // method return false but leaves those three updated.
        if (!https) throw std::runtime_error(std::string(HttpsSupport::KEY));
        s.suppHttpsFlag.store(HttpsSupport::isHttps(*https));
        const std::optional<std::string> rules = get("Kelo_support_config_rules");
        if (!rules) throw std::runtime_error("Kelo_support_config_rules");
        s.supportConfigRules.store(lowered(*rules) == "true");
        std::lock_guard lock(s.mutex);
        s.networkMode = get("Kelo_network_type");
        s.bmcVethIP = get("Tarn_veth_ip");
        return true;
    } catch (...) {
        logger().exception("parse Kelo config failed.");
        return false;
    }
}

// RET_TRUE means the server answered, RET_FALSE that it timed out, and RET_NONE that the probe
// proved neither and no count may change.
int Manager::testHttpChannel(const Value& isVethMode) {
    State& s = state();
    std::optional<std::string> ip, port, nic;
    {
        std::lock_guard lock(s.mutex);
        nic = s.nic;
    }
    // The configuration is read on first use and again only while nic is empty. The return value
    // is not needed, because nic is checked again below.
    if (!nic || nic->empty()) readHttpConfig();
    {
        std::lock_guard lock(s.mutex);
        ip = s.ip;
        port = s.port;
        nic = s.nic;
    }
    if (!nic || nic->empty()) return RET_NONE;
    if (!isVethMode.is_boolean()) return RET_NONE;
    const std::string scheme = s.suppHttpsFlag.load() ? "https" : "http";
    const std::string portText = port.value_or("");
    std::string url;
    if (!isVethMode.get<bool>()) {
        url = kelo::format("%s://%s:%s/redfish/v1/odata", scheme, "127.0.0.1", portText);
    } else if (ip && AddressFormat::isIPv6(*ip)) {
        url = kelo::format("%s://[%s%%%s]:%s/redfish/v1/odata", scheme, *ip, *nic, portText);
    } else if (ip && AddressFormat::isIPv4(*ip)) {
        url = kelo::format("%s://%s:%s/redfish/v1/odata", scheme, *ip, portText);
    } else {
        return RET_NONE;
    }
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(s.mutex);
        timeout = s.options.probeTimeout;
    }
    try {
        const RedfishClient client("GET", url, "", {}, timeout);
        const std::optional<RedfishResponse> response = client.request();
        // Only a 401 counts as a working server. Any other status, 200 included, gives RET_NONE.
        if (response && response->statusCode == 401) return RET_TRUE;
        return RET_NONE;
    } catch (const RedfishClientError& e) {
        // Only a timeout suggests a blocked server. A refused connection, for example, gives
        // RET_NONE, and a Redfish that has ended is found by the trace loop's poll.
        if (e.kind() == RedfishClientError::Kind::Timeout) return RET_FALSE;
        logger().debug("Http requests exception: %s", e.what());
        return RET_NONE;
    } catch (const std::exception& e) {
        logger().debug("Http requests exception: %s", e.what());
        return RET_NONE;
    }
}

void Manager::resetHttpChannel(int restartCount, const std::string& restartReason) {
    std::optional<std::string> mode;
    {
        std::lock_guard lock(state().mutex);
        mode = state().networkMode;
    }
    // In usb mode both children are stopped and the trace loop brings them back. In the other
    // modes only Redfish is restarted, after a check of the link in veth mode.
    if (mode && *mode == "usb") {
        {
            std::lock_guard control(state().control);
            stopChildProcess(false, true, true);
        }
        logger().warning(
            "Failed to establish connection with USB mode, try to restart child process, current restart count: %s.",
            restartCount);
        return;
    }
    if (mode && *mode == "veth") tryReloadVethDriver();
    tryRestartRedfish(restartReason);
    logger().info("Start to restart redfish process, current restart count: %s.", restartCount);
}

void Manager::tryReloadVethDriver() {
    std::string target;
    {
        std::lock_guard lock(state().mutex);
        // The default target is the link-local address with the veth interface as its zone. The
        // configured bmcVethIP is used instead only when it is set and the host's own address is
        // IPv4.
        target = state().bmcLinkLocal + "%veth";
        if (state().bmcVethIP && !state().bmcVethIP->empty() && state().ip && AddressFormat::isIPv4(*state().ip))
            target = *state().bmcVethIP;
    }
    CommandOptions options;
    options.timeout = PING_TIMEOUT_SECONDS;
    const ResultPair ping = CommandManage::execCommand({"ping", "-c", "2", target}, std::nullopt, false, {}, options);
    // A link that answers is left alone, because reloading the driver would interrupt it.
    if (ping.code == 0) {
        logger().info("Test veth network connection status successfully.");
        return;
    }
    logger().warning("Failed to test veth network connection status, ret: %r.", ping.toValue());
    // Reloading the driver and raising the link change the host's network:
    // a test program outside its namespace must not.
    if (HostGuard::refusedNetworkChange()) {
        logger().error("Failed to execute ip link set command, ret: %r.",
                       ResultPair(1, std::string(HostGuard::NETWORK_CHANGE_REFUSED)).toValue());
        return;
    }
    const ResultPair rmmod = CommandManage::execCommand({"rmmod", std::string(VETH_MODULE)});
    // A failed removal is not the end, since the module may simply not be loaded; modprobe decides
    // whether the reload goes on.
    if (rmmod.code != 0) logger().warning("Failed to execute rmmod command, ret: %r.", rmmod.toValue());
    const ResultPair modprobe = CommandManage::execCommand({"modprobe", std::string(VETH_MODULE)});
    if (modprobe.code != 0) {
        logger().error("Failed to execute modprobe command, ret: %r.", modprobe.toValue());
        return;
    }
    // A newly created interface starts out down, so loading the module alone would not restore the
    // connection.
    const ResultPair up = CommandManage::execCommand({"ip", "link", "set", "veth", "up"});
    if (up.code != 0) {
        logger().error("Failed to execute ip link set command, ret: %r.", up.toValue());
        return;
    }
    logger().info("Reload veth driver successfully.");
}

// Only stops Redfish; starting it again is the work of the trace loop, through
// checkRedfishProcess.
void Manager::tryRestartRedfish(const std::string& reason) {
    State& s = state();
    if (!redfishProcess()) return;
    logger().warning("%s, trying to restart Redfish.", reason);
    bool stopped = false;
    {
        std::lock_guard control(s.control);
        stopped = stopRedfishProcess(false);
    }
    if (stopped) {
        // The new server starts with a clean record: five checks before the first probe, and no
        // reset for timeouts until a probe has succeeded. If the stop failed, the old counts stay.
        s.httpReqSuccessCount.store(0);
        s.httpReqErrorCount.store(0);
        s.registeredCount.store(0);
        s.logged.store(false);
        std::lock_guard lock(s.mutex);
        // Null is not a boolean, so the next probe asks Monitor for the mode again.
        s.isVethMode = nullptr;
    } else {
        logger().error("Failed to kill Redfish.");
    }
    // The pause comes after the control lock is released, so that the trace loop can start the new
    // Redfish meanwhile.
    pause(RESET_PAUSE);
}

// ================================================================= request channel

void Manager::managerSocketChannelChecker() {
    State& s = state();
    int blocked = 0;
    while (s.keepRunning.load()) {
        if (pause(SOCKET_CHECK_PAUSE)) break;
        try {
            logger().debug("socket checker: blocked count %d, socketBlocked %s.", blocked, s.socketBlocked.load());
            joinFinishedHeartbeats();
            if (!monitorProcess()) {
                s.socketBlocked.store(false);
                blocked = 0;
                continue;
            }
            // Each hanging heartbeat costs a 10 s pause and a 10 s wait, so 30 of them take about
            // 10 minutes. If connecting fails at once, it is about 5 minutes.
            if (blocked >= HEARTBEAT_BLOCKED_MAX) {
                logger().error("Socket channel blocked, trying to restart all process.");
                // Set before the stop and left set if the stop is refused. The count then stays at
                // 30, so the next pass tries the stop again without sending another heartbeat.
                s.socketBlocked.store(true);
                std::lock_guard control(s.control);
                if (!stopChildProcess()) {
                    logger().error("Failed to stop child process.");
                } else {
                    s.socketBlocked.store(false);
                    blocked = 0;
                }
                continue;
            }
            blocked = createHeartBeatThread(blocked);
        } catch (...) {
            logger().exception("Exception in socket check.");
        }
    }
}

// Runs one heartbeat on the caller's own thread; whether the channel was reachable is not passed
// on.
void Manager::socketHeartBeat() {
    try {
        heartbeatOnce();
    } catch (...) {
        logger().exception("Socket heart beat exception");
    }
}

// Takes the number of failures in a row and returns the new one: one more after a failure, 0 after
// an answer.
int Manager::createHeartBeatThread(int socketHeartBeatErrorCnt) {
    // The flag is shared with the task because the task can outlive this call: by default the
    // request may last 60 s, while the wait here ends after 10 s.
    auto unreachable = std::make_shared<std::atomic<bool>>(false);
    auto task = std::make_shared<BackgroundTask>(
        [unreachable] {
            try {
                // If the heartbeat throws, the flag stays false, so a task that finishes in time
                // counts as answered.
                unreachable->store(heartbeatOnce());
            } catch (...) {
                logger().exception("Socket heart beat exception");
            }
        },
        "heartbeat");
    {
        std::lock_guard lock(state().mutex);
        // Kept in the state, so that a task still running after the wait has an owner until
        // joinFinishedHeartbeats joins it.
        state().heartbeats.push_back(task);
    }
    // An answer that arrives after the wait still updates the state's flags, but this heartbeat
    // has already been counted as a failure.
    const bool answered = task->waitFor(clock(), HEARTBEAT_WAIT);
    // A channel that cannot even be reached counts like one that hangs.
    if (!answered || unreachable->load()) {
        // Logged only at the first failure in a row; later ones just raise the count.
        if (socketHeartBeatErrorCnt == 0) logger().warning("Socket channel becomes blocked.");
        platformProc("dealProc", monitorPath());
        return socketHeartBeatErrorCnt + 1;
    }
    state().socketBlocked.store(false);
    if (socketHeartBeatErrorCnt != 0) {
        logger().info("Socket channel recovered, clear error count(%d)", socketHeartBeatErrorCnt);
    }
    return 0;
}

// ================================================================= clock

void Manager::managerDatetimeChecker() {
    State& s = state();
    // Compares wall-clock readings, since a steady clock would not show that the system time was
    // changed.
    Clock::SystemTime previous = clock().now();
    while (s.keepRunning.load()) {
        if (pause(CLOCK_CHECK_INTERVAL)) break;
        try {
            const Clock::SystemTime now = clock().now();
            // Only a step backwards asks for a restart; a jump forwards looks like elapsed time
            // and is ignored.
            if (now < previous) {
                s.needStopProcess.store(true);
                logger().warning(
                    "OS local time changed, previous OS time [%s] current OS time [%s], try to restart child process.",
                    utcText(previous), utcText(now));
            }
            // Updated after a step back as well, so one change asks for one restart. If 12:00:05
            // is followed by 11:00:10, the next reading is compared with 11:00:10.
            previous = now;
        } catch (...) {
            logger().exception("Exception in datetime check.");
        }
    }
}

}  // namespace kelo
