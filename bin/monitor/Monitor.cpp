/*
 * Takes the collector service from start to stop, steered by a running state kept in LibAdapter: 0
 * while starting, 1 once the BeforeTimer services are up, -1 after a stop. startSocketServer loads
 * the configuration, opens the channel and starts the watchdog thread. startTimers waits for the
 * state to leave 0, builds the timers under a mutex and answers when their first runs have ended
 * or timed out. stopTimers sets the state to -1 and then raises stopRequested_, which cuts those
 * waits short. A locked flag and a second signal tell the watchdog that a closed server is
 * intended.
 */
#include "bin/monitor/Monitor.h"

#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/bmc/UrlResource.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/ConfigStore/ConfigFile.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/task/Task.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

constexpr int64_t MIN_PORT = 1024;
constexpr int64_t MAX_PORT = 65535;

// The casts to unsigned char matter, because isspace is undefined for negative values other than
// EOF. Text made of blanks alone gives an empty string, as start then runs up to end.
std::string trimmed(std::string_view text) {
    size_t start = 0, end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(start, end - start));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal gets no end for b and would read past it if
    // b were shorter.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Builds the two-element answer of the timer requests, for example [0, "Timer run canceled."].
Value pairValue(int64_t code, std::string_view text) { return Value::array({code, std::string(text)}); }

}  // namespace

Monitor::Monitor() : Monitor(Options{}) {}

Monitor::Monitor(Options options) : options_(std::move(options)) {
    // A caller may pass a null clock. The waits dereference this pointer unchecked, so it is
    // filled in once here.
    if (!options_.clock) options_.clock = &Clock::real();
}

// The stop signal comes first so that waits in startTimers end early. The watchdog is joined
// before the members go, since its thread uses this object, and each timer is joined here because
// stopTimers merely stops them.
Monitor::~Monitor() {
    stopRequested_.request();
    stopWatchdog();
    for (auto& [name, timer] : LibAdapter::getKeloTimers()) {
        timer->stopTimer();
        timer->join();
    }
}

KeloSocket::Server& Monitor::server() const {
    return options_.server ? *options_.server : KeloSocket::Server::process();
}

// Stays 0 until startSocketServer has accepted a configured port. It is atomic because the
// watchdog thread reads it too.
int64_t Monitor::socketPort() const { return socketPort_.load(); }

bool Monitor::isNeedCheckSocketServer() const {
    std::lock_guard lock(isNeedCheckSocketLock);
    return isNeedCheckSocketServer_;
}

bool Monitor::watchdogRunning() const { return watchdogRunning_.load(); }

std::string Monitor::startResultLine(const ResultPair& result) { return toPrintedText(result.toValue()); }

// A value that is not a string counts as an empty list. " A, ,B" gives "A" and "B", since the
// blank middle part is trimmed to nothing and dropped.
std::vector<std::string> Monitor::serviceNames(const Value& list) {
    std::vector<std::string> names;
    if (!list.is_string()) return names;
    const std::string& text = list.get_ref<const std::string&>();
    size_t start = 0;
    // With "A,B" of size 3, the first comma is at 1, so start becomes 2. The next search finds
    // none, end becomes 3 and start 4, which ends the loop. Equality is allowed because a trailing
    // comma leaves start at the size, where substr is still valid and yields an empty name.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string name = trimmed(std::string_view(text).substr(start, end - start));
        if (!name.empty()) names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

// ------------------------------------------------------------------ start

int Monitor::main(BaseLibAdapter::Services services) {
    auto monitor = std::make_shared<Monitor>();
    services.collectorService = monitor;
    // The services have to be in place before the server opens, because a request can reach the
    // dispatcher as soon as it listens.
    BaseLibAdapter::setServices(std::move(services));
    const ResultPair result = monitor->startSocketServer();
    // The supervisor reads the first line; the empty line after it ends it
    // for readers that wait for a blank line.
    log::StdOutLogger::info("%s\n", startResultLine(result));
    // Success never leaves this branch: pause returns after a handled signal, and the loop then
    // enters it again.
    if (result.code == 0) {
        logger().info("Monitor start successfully.");
        // The process lives on in its server, watchdog, timer and service
        // threads until the supervisor kills it.
        while (true) ::pause();
    }
    logger().error("Monitor start failed(%s).", result.toValue());
    // _Exit does not flush stdio buffers, so without this call a start-result line still in the
    // buffer could be lost.
    std::fflush(nullptr);
    // The started threads are not unwound: the supervisor stops the process.
    std::_Exit(static_cast<int>(result.code));
}

ResultPair Monitor::startSocketServer() {
    try {
        // Holds back startTimers, which polls while the state is 0. The channel opens further
        // down, so a timer request may arrive before the BeforeTimer services have started.
        LibAdapter::setTimerRunningState(0);
        const std::optional<Value> timers = JsonFile::load(installPath(std::string(MONITOR_INI)));
        if (!timers || !timers->is_object()) {
            throw std::runtime_error(kelo::format("%s is missing or not a JSON object.", MONITOR_INI));
        }
        // buildAndRunTimers reads this same table back later, so the file is not loaded again when
        // the timers are requested.
        LibAdapter::setKeloTimersCfg(*timers);
        LibAdapter::initResources();
        LibAdapter::initResourceLock(*timers);
        // The configuration store's network-type gate reads the OS record
        // the OS timer keeps in this process's cache.
        ConfigFile::setOsRecordReader([]() -> std::optional<Value> {
            const LibAdapter::CachedValue os = LibAdapter::getExistResource("OS", LibAdapter::ALL_SLOT);
            if (!os) return std::nullopt;
            return *os;
        });
        // The event push's URL table; a file that is no JSON fails the start.
        UrlResource::setUrlResourceDict();

        const int64_t port = KeloSocket::configuredPort(false);
        // Both limits are valid ports: 1024 and 65535 pass, 1023 and 65536 are refused.
        if (port < MIN_PORT || port > MAX_PORT) {
            logger().error("%s Current: %s.", PORT_RANGE_TEXT, port);
            return {1, std::string(PORT_RANGE_TEXT)};
        }
        // Kept for the watchdog, which reopens the server on this port without reading the
        // configuration again.
        socketPort_.store(port);
        const ResultPair started = server().initServer(port, LibAdapter::libSocketCallFunction);
        if (started.code != 0) {
            logger().error("Server start failed, message: %s.", started.data);
            return started;
        }
        logger().info("Server start successfully, port [%d].", port);

        // Failures count here: the first service that fails ends the start with its message, and
        // the state stays 0, so timer requests are not let through.
        const ResultPair before = opService(BEFORE_TIMER, OP_START, LibAdapter::getKELOClassPath(), false);
        if (before.code != 0) {
            logger().error("Start before timer done, %s.", before.toValue());
            return before;
        }
        logger().info("Start before timer done, %s.", before.toValue());

        // From here on a waiting startTimers goes ahead, and the services the timers may rely on
        // have been started.
        LibAdapter::setTimerRunningState(1);
        {
            // Set before the thread starts, because checkSocketServer leaves its loop at once when
            // it finds the flag false.
            std::lock_guard lock(isNeedCheckSocketLock);
            isNeedCheckSocketServer_ = true;
        }
        // A repeated start keeps the thread it has. Assigning to a std::thread that is still
        // joinable would terminate the process.
        if (!watchdog_.joinable()) {
            watchdogStop_.reset();
            // Stored before the thread exists. Set afterwards, it could overwrite the false that a
            // quickly ending thread stores last.
            watchdogRunning_.store(true);
            watchdog_ = std::thread([this] { checkSocketServer(); });
        }
        logger().info("Start check socket server thread successfully.");
        return before;
    } catch (...) {
        logger().exception("Server initialize failed.");
        return {1, std::string(START_FAILED_TEXT)};
    }
}

// ------------------------------------------------------------------ services

ResultPair Monitor::opService(std::string_view key, std::string_view op, const Value& classPath,
                              bool ignoreFailed) {
    // The default iterator is just a placeholder for a value that is no object. The test below
    // checks the type first, so the placeholder is not compared.
    const auto list = classPath.is_object() ? classPath.find(std::string(key)) : Value::const_iterator();
    if (!classPath.is_object() || list == classPath.end()) {
        logger().info("%s has no services to %s.", key, op);
        return {0, "OK"};
    }
    for (const std::string& name : serviceNames(*list)) {
        logger().info("%s is %s.", name, op);
        const Value reply = LibAdapter::libRequestInterface(name, std::string(op), nullptr);
        // A reply that is no object gets a null status, which equals neither accepted code, and
        // then serves as the message itself.
        const Value status = reply.is_object() ? reply.value("status", Value()) : Value();
        // 404 passes like 200, so a service answering with it does not fail the start even when
        // failures count.
        if (status == 200 || status == 404) continue;
        const Value message = reply.is_object() ? reply.value("message", Value()) : reply;
        logger().error("Failed to run service: %s, message:%s.", name, message);
        // With ignoreFailed set, the failure is logged, the remaining services still get the
        // operation, and the result is 0.
        if (!ignoreFailed) return {1, message};
    }
    return {0, "OK"};
}

// ------------------------------------------------------------------ timers

Value Monitor::startTimers() {
    try {
        Clock& clock = *options_.clock;
        while (LibAdapter::getTimerRunningState() == 0) {
            if (stopRequested_.waitFor(clock, RUN_STATE_POLL)) break;
        }
        // stopTimers sets the state before it raises the signal, so a wait broken by it finds the
        // negative state here.
        if (LibAdapter::getTimerRunningState() < 0) return pairValue(0, "Timer run canceled.");
        return buildAndRunTimers().toValue();
    } catch (...) {
        logger().exception("Timer initialize failed.");
        return pairValue(1, "Timer initialize failed.");
    }
}

ResultPair Monitor::buildAndRunTimers() {
    // A second request (a supervisor that gave up waiting and asks again)
    // waits for the first and never builds a second set of timers.
    std::lock_guard build(startTimersMutex_);
    // Checked again under the lock, because a stop may have arrived while this request waited for
    // an earlier build.
    if (LibAdapter::getTimerRunningState() < 0) return {0, "Timer run canceled."};
    if (!timersBuilt_) {
        logger().info("Timer initialize start.");
        const Value table = LibAdapter::getKeloTimersCfg();
        std::vector<std::shared_ptr<KeloTimer>> timers;
        LibAdapter::Timers byName;
        if (table.is_object()) {
            for (const auto& [name, entry] : table.items()) {
                auto timer = KeloTimer::fromTable(name, table, *options_.clock);
                // Runs ahead of the timer's start and has an effect for the PCIeSwitch entry
                // alone.
                removeDPCMod(name, timer->settings().enabled);
                timer->start();
                byName[name] = timer;
                timers.push_back(std::move(timer));
            }
        }
        // stopTimers and the destructor reach the timers through this registry, not through a
        // member.
        LibAdapter::setKeloTimers(byName);
        // Set before the long wait, so a build whose wait is cut short by a stop still counts as
        // built and is not repeated.
        timersBuilt_ = true;
        checkAndRestartTimers(timers);
        // The wait returns in the same way for finished, timed out and stopped, so the state tells
        // whether the timers may be released.
        if (LibAdapter::getTimerRunningState() < 0) return {0, "Timer run canceled."};
        KeloTimer::setAllTimersInitComplete(true);
        timersReleased_ = true;
    }
    // Built but not released means that the first request was cancelled. Without this check a
    // later one would report completion.
    if (!timersReleased_) return {0, "Timer run canceled."};
    logger().info("Timer initialize completed.");
    return {0, "Timer initialize completed."};
}

// Polls every 2 seconds. If a first run hangs, the timer is restarted at about 300 seconds and
// given up at about 600, counted from the call.
void Monitor::checkAndRestartTimers(const std::vector<std::shared_ptr<KeloTimer>>& timers) {
    Clock& clock = *options_.clock;
    std::vector<std::shared_ptr<KeloTimer>> waiting = timers;
    const Clock::SteadyTime began = clock.monotonic();
    std::optional<Clock::SteadyTime> restartedAt;
    while (true) {
        if (stopRequested_.waitFor(clock, FIRST_RUN_POLL)) return;
        // Removes the timers that have finished their first run, so a restart below touches the
        // laggards alone.
        std::erase_if(waiting, [](const std::shared_ptr<KeloTimer>& timer) {
            if (!timer->initComplete()) return false;
            logger().info("Timer:%s start process completed.", timer->name());
            return true;
        });
        if (waiting.empty()) return;
        const Clock::SteadyTime now = clock.monotonic();
        // An empty restartedAt means that no restart has happened yet. Once it is set, this branch
        // is closed and the second limit applies.
        if (!restartedAt) {
            if (now - began < FIRST_RUN_RESTART_AFTER) continue;
            for (const auto& timer : waiting) {
                timer->restart();
                logger().info("timer:%s restarted", timer->name());
            }
            restartedAt = now;
        } else if (now - *restartedAt >= FIRST_RUN_GIVE_UP_AFTER) {
            // A first run that hangs must not keep the supervisor from
            // starting the Redfish server for ever; the timers are released
            // and the laggards take their turn when their run ends.
            logger().warning("Timer initialize timed out, continue.");
            return;
        }
    }
}

// A failing rmmod is logged and goes no further, so the timer build continues with the module
// still loaded.
void Monitor::removeDPCMod(const std::string& name, bool enabled) {
    if (!equalsIgnoreCase(name, PCIE_SWITCH) || enabled) return;
    struct stat st {};
    const std::string version = options_.sysRoot + std::string(DPC_VERSION_FILE);
    // The kernel offers this path while the module is loaded, so a failing stat is taken as
    // nothing to unload.
    if (::stat(version.c_str(), &st) != 0) return;
    logger().info("Start rmmod DPC driver, because of PCIeSwitch timer is disabled.");
    const ResultPair result = CommandManage::execCommand({"rmmod", "dpc"});
    if (result.code != 0) logger().error("%s", result.data);
    else logger().info("Rmmod DPC driver successfully.");
}

Value Monitor::startAfterTimer() {
    try {
        if (LibAdapter::getTimerRunningState() < 0) return pairValue(0, "After timer run canceled.");
        logger().info("After timer start begin.");
        // Failures are ignored, so the answer is 0 even if a service did not start. Only an
        // exception leads to 1.
        opService(AFTER_TIMER, OP_START, LibAdapter::getKELOClassPath(), true);
        logger().info("After timer start completed.");
        return pairValue(0, "Start after timer completed.");
    } catch (...) {
        logger().exception("Start after timer failed.");
        return pairValue(1, "Start after timer failed.");
    }
}

Value Monitor::stopTimers() {
    try {
        LibAdapter::setTimerRunningState(-1);
        stopRequested_.request();
        logger().info("Stop timer begin.");
        const Value registry = LibAdapter::getKELOClassPath();
        // The AfterTimer services stop before the BeforeTimer ones, the reverse of the order in
        // which they were started.
        opService(AFTER_TIMER, OP_STOP, registry, true);
        opService(BEFORE_TIMER, OP_STOP, registry, true);
        for (auto& [name, timer] : LibAdapter::getKeloTimers()) timer->stopTimer();
        // The task clean-up timers and the task backup end with the service;
        // what they leave, the next start archives.
        Task::shutdown();
        logger().info("Stop timer end.");
        LibAdapter::libRequestInterface("DiskEvent", std::string(OP_STOP), nullptr);
        {
            // Cleared before the server is stopped. Otherwise the watchdog could find the server
            // down and open it again.
            std::lock_guard lock(isNeedCheckSocketLock);
            isNeedCheckSocketServer_ = false;
        }
        watchdogStop_.request();
        server().stopServer();
        return pairValue(0, "Stop timer successfully.");
    } catch (...) {
        logger().exception("Stop timer failed.");
        return pairValue(1, "Stop timer failed.");
    }
}

// ------------------------------------------------------------------ watchdog

void Monitor::checkSocketServer() {
    // Counts failed restarts in a row, as a success sets it back to 0.
    int failures = 0;
    try {
        while (true) {
            if (!isNeedCheckSocketServer()) {
                logger().info("Monitor is ready to exit, no need to check socket server thread.");
                break;
            }
            if (!server().isRunning()) {
                // Five failed passes bring the count to 5. The next pass, 10 seconds later, finds
                // the server still down and ends the thread without a sixth attempt.
                if (failures >= WATCHDOG_MAX_FAILURES) {
                    logger().error("Failed count is greater than or equal to 5, check thread exit.");
                    break;
                }
                const ResultPair restarted =
                    server().initServer(socketPort(), LibAdapter::libSocketCallFunction, true);
                if (restarted.code != 0) {
                    ++failures;
                    logger().error("Socket server restart failed, message:%s, count:%s", restarted.data, failures);
                } else {
                    logger().info("Socket server restart successfully, port [%s], count:%s.", socketPort(),
                                  failures);
                    failures = 0;
                }
            }
            // The signal alone does not end the loop; the flag must be false as well. Without a
            // signal, this wait spaces the checks 10 seconds apart.
            if (watchdogStop_.waitFor(*options_.clock, WATCHDOG_INTERVAL) && !isNeedCheckSocketServer()) {
                logger().info("Monitor is ready to exit, no need to check socket server thread.");
                break;
            }
        }
    } catch (...) {
        logger().exception("Check socket server failed.");
    }
    // Reached after a normal end and after an exception alike, so watchdogRunning does not stay
    // true for a thread that has left its loop.
    watchdogRunning_.store(false);
}

void Monitor::stopWatchdog() {
    {
        // The lock is released before the join. The watchdog takes the same lock to read the flag,
        // so joining while holding it could block both threads for ever.
        std::lock_guard lock(isNeedCheckSocketLock);
        isNeedCheckSocketServer_ = false;
    }
    watchdogStop_.request();
    // There is no thread to join when the start failed before creating one.
    if (watchdog_.joinable()) watchdog_.join();
}

}  // namespace kelo
