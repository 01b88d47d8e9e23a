/*
 * Matches the running task processes to the enabled rules of the configuration file. Each pass of
 * the loop in start asks for the network mode when that is due and compares the file's
 * modification time. On a change importCfg settles which entries of taskTable_ stay, are replaced
 * or go, and startAllEnabledTask, which must come second, starts the enabled ones that are not
 * running. Signals reach the loop through pendingSignal and wakePipe: the handlers fill them and
 * handleSignal empties them on the loop's thread.
 */
#include "tools/zil/Zil.h"

#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "tools/zil/BmcCfgSubscribe.h"
#include "tools/zil/ZilComm.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo::zil {

namespace {

constexpr auto PASS_PAUSE = std::chrono::seconds(2);
constexpr auto MISSING_FILE_PAUSE = std::chrono::seconds(10);
// The mode is asked in the first pass and then in every 7th.
constexpr int MODE_CHECK_SKIP = 6;
constexpr auto MODE_CALL_TIMEOUT = std::chrono::seconds(30);
constexpr const char* VMWARE_LOG_ROOT = "/scratch/Kelo";
constexpr const char* INIT_SCRIPT = "/etc/init.d/zil";
constexpr int WAIT_SLICE_MS = 50;

volatile sig_atomic_t pendingSignal = 0;
int wakePipe[2] = {-1, -1};

// Runs in signal context, so it sticks to async-signal-safe work and puts errno back for the
// interrupted code. The number is stored before the byte is written: a loop woken by the byte then
// finds it set.
void recordSignal(int signal) {
    const int saved = errno;
    pendingSignal = signal;
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakePipe[1], &byte, 1);
    }
    errno = saved;
}

bool isVmwareHost() {
    struct stat st {};
    return ::stat(VMWARE_LOG_ROOT, &st) == 0 && S_ISDIR(st.st_mode);
}

// Rules compare member by member, whatever the order of their members.
bool sameRule(const Value& a, const Value& b) {
    // Parsing the text again as nlohmann::json gives objects with sorted keys, so {"a":1,"b":2}
    // equals {"b":2,"a":1}. Arrays still have to agree in order.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

std::string localTime(const timespec& when) {
    std::tm parts{};
    ::localtime_r(&when.tv_sec, &parts);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The logical and of a client rule's BmcEnable and the file's flag, as the
// rules carry it: a false or missing BmcEnable itself, otherwise the flag.
Value clientEnable(const Value& rule, const Value& flag) {
    // BmcEnable true with a flag of false gives false; a missing BmcEnable gives null whatever the
    // flag says, and startAllEnabledTask treats null as off.
    const Value bmcEnable = rule.value("BmcEnable", Value());
    return isTruthy(bmcEnable) ? flag : bmcEnable;
}

}  // namespace

Zil::Zil(Options options)
    : options_(std::move(options)), clock_(*options_.clock), MainProcessPid(::getpid()) {}

Zil::~Zil() {
    // The request comes before the join, which would otherwise wait for a thread that was not told
    // to end. The thread uses members of this object, so it must be over before they go.
    subscribeStop_.request();
    if (subscribeThread_.joinable()) subscribeThread_.join();
}

void Zil::stopHandler(int signal) { recordSignal(signal); }
void Zil::restartHandler(int signal) { recordSignal(signal); }

int Zil::main(Options options) {
    modifyZilLogPermission();
    // Made before the handlers that write to it. O_NONBLOCK lets the draining reads end on an
    // empty pipe and keeps a handler from blocking on a full one. Without a pipe, pauseFor still
    // sees a signal after its current slice.
    if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = &Zil::stopHandler;
    ::sigaction(SIGINT, &action, nullptr);
    action.sa_handler = &Zil::restartHandler;
    ::sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Zil zil(std::move(options));
    int status = 0;
    bool stopped = false;
    try {
        zil.start();
        stopped = true;
    } catch (...) {
        logger().exception("zil service catches an exception.");
        status = 1;
    }
    // No task process outlives the service: an orphan would keep its relays.
    zil.stopAllTask();
    // Reached after a handled stop, not after a failed channel setup. Under SIGTERM's default
    // action the process ends here, so its parent sees a death by signal and ~Zil does not run.
    if (stopped && zil.stopRequested_) ::raise(SIGTERM);
    return status;
}

std::string Zil::configPath() const { return installPath(std::string(ZilComm::CONFIG_FILE)); }

void Zil::modifyZilLogPermission() {
    for (const std::string& path : {installPath("log/zil.log"), std::string(VMWARE_LOG_ROOT) + "/log/zil.log"}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) ::chmod(path.c_str(), 0640);
        return;
    }
}

bool Zil::pauseFor(Clock::Duration duration) {
    // The deadline is on clock_, while poll sleeps in real time; rereading the clock after each
    // slice of at most 50 ms ties the two together. A remainder below one millisecond truncates to
    // 0 and counts as over.
    const Clock::SteadyTime deadline = clock_.monotonic() + duration;
    pollfd wake{wakePipe[0], POLLIN, 0};
    while (pendingSignal == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.monotonic());
        if (left.count() <= 0) return false;
        const int slice = static_cast<int>(std::min<int64_t>(left.count(), WAIT_SLICE_MS));
        if (::poll(&wake, wake.fd >= 0 ? 1 : 0, slice) > 0) {
            // A wake-up without a signal here (a task process that had not
            // yet run its own program when it got one): take it off the pipe.
            char drain[64];
            while (::read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
    }
    return true;
}

bool Zil::handleSignal(const char* where) {
    const int signal = pendingSignal;
    if (signal == 0) return false;
    // Number first, pipe second: a signal landing between the two may lose its byte but keeps its
    // number, which pauseFor tests before it polls.
    pendingSignal = 0;
    char drain[64];
    while (wakePipe[0] >= 0 && ::read(wakePipe[0], drain, sizeof drain) > 0) {
    }
    logger().info("zil heard signal %s/%s, main process id is %s.", signal, where, MainProcessPid);
    // On a VMware host the init script is asked for the restart and the loop goes on meanwhile. On
    // other hosts SIGHUP falls through and stops the service just as SIGINT does.
    if (signal == SIGHUP && isVmwareHost()) {
        logger().info("The zil service will restart.");
        CommandManage::execCommand({INIT_SCRIPT, "restart"}, std::nullopt, true);
        return false;
    }
    stopAllTask();
    stopRequested_ = true;
    return true;
}

void Zil::start() {
    logger().info("Zil service start.");
    if (!setupChannel()) return;
    subscribeThread_ = std::thread([this] {
        try {
            BmcCfgSubscribe(clock_, MainProcessPid).run(subscribeStop_);
        } catch (...) {
            logger().exception("The BMC rule subscription ended with an exception.");
        }
    });
    log::processInitComplete();
    int counter = 0;
    int pass = 0;
    for (;;) {
        bool waited = false;
        while (::access(configPath().c_str(), F_OK) != 0) {
            if (!waited) logger().error("Zil's configuration file not exist.");
            waited = true;
            if (pauseFor(MISSING_FILE_PAUSE) && handleSignal("waiting for the configuration file")) return;
        }
        if (waited) logger().info("Zil's configuration file have been found.");

        bool modeChanged = false;
        // Pass 1 finds 0, asks and sets 6; passes 2 to 7 count down to 0; pass 8 asks again.
        if (counter > 0) {
            --counter;
        } else {
            counter = MODE_CHECK_SKIP;
            modeChanged = refreshNetworkType();
            if (modeChanged) {
                logger().info("Kill all task because of network type change");
                // A task gets the mode when ForwardTask::make builds it, so a new mode needs new
                // tasks. With the table emptied, importCfg builds them afresh. The first boolean
                // answer is a change too, from null.
                stopAllTask();
            } else {
                logger().debug("Failed to refresh network type.");
            }
        }
        // A mode change skips the time check. After such a first pass no time is stored yet, so
        // the second pass imports once more; unchanged rules keep their records unless their
        // process has ended.
        if (modeChanged || checkCfgTimeStamp()) {
            importCfg();
            startAllEnabledTask();
        }
        if (handleSignal("main loop")) return;
        if (options_.afterPass) options_.afterPass(++pass);
        if (pauseFor(PASS_PAUSE) && handleSignal("pause between passes")) return;
    }
}

bool Zil::refreshNetworkType() {
    const LibRESTfulAdapter channel(MODE_CALL_TIMEOUT);
    const Value answer = channel.isVethMode();
    logger().debug("isVethMode: %s", answer);
    if (!answer.is_boolean() || answer == VethMode) return false;
    VethMode = answer;
    logger().info("Current is VETH: %s", answer);
    return true;
}

bool Zil::checkCfgTimeStamp() {
    struct stat st {};
    if (::stat(configPath().c_str(), &st) != 0) return false;
    const timespec now = st.st_mtim;
    if (!cfgLastModifyTime) {
        cfgLastModifyTime = now;
        return true;
    }
    if (now.tv_sec == cfgLastModifyTime->tv_sec && now.tv_nsec == cfgLastModifyTime->tv_nsec) return false;
    logger().info("Zil's configuration file has changed, the time: from %s to %s.", localTime(*cfgLastModifyTime),
                  localTime(now));
    // Stored before importCfg reads the file: a write in between changes the time again and leads
    // to one more import, not to a missed change.
    cfgLastModifyTime = now;
    return true;
}

// Applies the difference between file and table. An unchanged rule keeps its record unless its
// process has ended; a changed one is stopped and built anew, and rules gone from the file are
// dropped at the end. A file that cannot be opened, locked or parsed leaves the table alone, so
// running tasks go on.
void Zil::importCfg() {
    logger().info("Start import Zil configuration.");
    const int fd = ::open(configPath().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logger().error("Failed to open Zil configuration file.\n%s", std::strerror(errno));
        return;
    }
    std::optional<std::string> text;
    if (ZilComm::lock(fd)) {
        text = ZilComm::readAll(fd);
        ZilComm::unlock(fd);
    }
    ::close(fd);
    const std::optional<Value> config = text ? parseJsonText(*text) : std::nullopt;
    if (!config || !config->is_object()) {
        logger().error("Failed to load Zil configuration file.");
        return;
    }
    const Value flag = config->value("ClientEnableFlag", Value());
    std::set<std::string> names;
    for (const auto& [name, member] : config->items()) {
        if (name == "ClientEnableFlag") continue;
        names.insert(name);
        Value rule = member;
        // Enable is set in this copy, not in the file, so a change of ClientEnableFlag alone can
        // make sameRule fail. With BmcEnable true and the flag going from true to false, the
        // stored Enable is true and the new one false: the old task stops and its replacement is
        // not started.
        if (rule.is_object() && rule.value("Type", Value()) == "bmcAsClient") rule["Enable"] = clientEnable(rule, flag);
        const auto found = taskTable_.find(name);
        if (found != taskTable_.end()) {
            ForwardTask* task = found->second.taskObj.get();
            if (sameRule(found->second.config, rule)) {
                // A task whose process ended by itself runs again from a fresh task.
                if (!task || !task->process.hasEnded()) continue;
                taskStop(*task);
                logger().info("Task %s has ended, it starts again.", name);
            } else {
                if (task) taskStop(*task);
                logger().info("Stop process %s because of configuration changed.", name);
            }
            // emplace below leaves an existing key alone, so the old record has to go first. The
            // pointer task dangles from here on.
            taskTable_.erase(found);
        }
        TaskRecord record;
        record.config = rule;
        const std::optional<std::string> missing = ForwardTask::missingField(rule);
        // Logged once per rule as it is imported, never suppressed: the
        // line is all that tells an administrator the rule does not run.
        if (missing) {
            logger().error(log::unLimitedLog, "Zil rule %s lacks a valid %s, it does not run.", name, *missing);
        } else {
            record.taskObj = ForwardTask::make(name, rule, VethMode, clock_);
            if (!record.taskObj)
                logger().error(log::unLimitedLog, "unrecognized task type: %s", rule.value("Type", Value()));
        }
        taskTable_.emplace(name, std::move(record));
    }
    for (auto it = taskTable_.begin(); it != taskTable_.end();) {
        if (names.count(it->first)) {
            ++it;
            continue;
        }
        if (it->second.taskObj) taskStop(*it->second.taskObj);
        it = taskTable_.erase(it);
    }
}

void Zil::startAllEnabledTask() {
    for (auto& [name, record] : taskTable_) {
        if (!record.taskObj) continue;
        try {
            // Only the JSON value true enables a rule; 1, "true" or a missing Enable do not.
            if (record.config.value("Enable", Value()) != true || record.taskObj->process.isRunning()) continue;
            const int result = taskStart(*record.taskObj);
            if (result != 0) logger().error("task %s start failed (%s)", name, result);
        } catch (...) {
            logger().exception("task: %s/%s", name, record.taskObj->process.name());
        }
    }
}

int Zil::taskStart(ForwardTask& task) {
    if (task.process.start(installPath("bin/zil"), toJsonText(task.payload()))) return 0;
    logger().error("Failed to start a task %s", task.process.name());
    return 1;
}

void Zil::taskStop(ForwardTask& task) {
    try {
        // Also for a task whose process never ran: its rule may have had a
        // mapping from an earlier process.
        if (task.vethMode != true && task.isServer()) task.setupNetworkMapping(true);
        task.process.terminate(clock_);
    } catch (...) {
        logger().exception("Failed to stop a task");
    }
}

void Zil::stopAllTask() {
    Value names = Value::array();
    for (const auto& [name, record] : taskTable_) names.push_back(name);
    logger().info("task list: %s", names);
    for (auto& [name, record] : taskTable_) {
        if (!record.taskObj) continue;
        try {
            taskStop(*record.taskObj);
            logger().info("Stop task %s successfully", name);
        } catch (...) {
            logger().error("Failed to stop task %s/%s", name, record.taskObj->process.name());
        }
    }
    // Makes a repeated call harmless: main calls this again after handleSignal has already done
    // so.
    taskTable_.clear();
}

}  // namespace kelo::zil
