// The collector service: the program in which the agent's collectors run.
// It starts the request channel's server with the dispatcher as its callback
// and the services the registry lists under BeforeTimer; then, on the
// supervisor's requests over the channel, the collection timers of
// config/Monitor.ini (answered once every timer has made its first run), the
// AfterTimer services, and the stop of all of them before it is killed.
//
//   auto monitor = std::make_shared<Monitor>();
//   BaseLibAdapter::setServices({.collectorService = monitor});
//   ResultPair started = monitor->startSocketServer();   // the start-result line
//
// A watchdog thread restarts the channel server when its accept thread ends.
#pragma once

#include "lib/common/adapter/AdapterServices.h"
#include "lib/common/adapter/BaseLibAdapter.h"
#include "bin/timer/KeloTimer.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelo {

class Monitor : public CollectorService {
public:
    static constexpr std::string_view MONITOR_INI = "config/Monitor.ini";
    static constexpr std::string_view BEFORE_TIMER = "BeforeTimer";
    static constexpr std::string_view AFTER_TIMER = "AfterTimer";
    static constexpr std::string_view OP_START = "START";
    static constexpr std::string_view OP_STOP = "STOP";
    static constexpr std::string_view PORT_RANGE_TEXT = "Server port must between 1024 and 65535.";
    static constexpr std::string_view START_FAILED_TEXT = "Server start failed.";
    static constexpr std::string_view PCIE_SWITCH = "PCIeSwitch";
    static constexpr std::string_view DPC_VERSION_FILE = "/sys/module/dpc/version";

    static constexpr std::chrono::seconds RUN_STATE_POLL{1};
    static constexpr std::chrono::seconds FIRST_RUN_POLL{2};
    // The wait for first runs restarts the laggards once after this, and
    // gives up on them this long after that restart.
    static constexpr std::chrono::seconds FIRST_RUN_RESTART_AFTER{300};
    static constexpr std::chrono::seconds FIRST_RUN_GIVE_UP_AFTER{300};
    static constexpr std::chrono::seconds WATCHDOG_INTERVAL{10};
    static constexpr int WATCHDOG_MAX_FAILURES = 5;

    struct Options {
        Clock* clock = &Clock::real();
        // The channel server; the process's own when null.
        KeloSocket::Server* server = nullptr;
        // Prefix of the kernel's /sys paths (tests point it at a fixture tree).
        std::string sysRoot;
    };

    Monitor();
    explicit Monitor(Options options);
    // Ends the watchdog and stops and joins the timers.
    ~Monitor() override;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // The program entry after the collector classes are registered: installs
    // the services (this object as the collector service), starts, prints the
    // start-result line. Never returns on success; ends the process with the
    // result code on failure.
    static int main(BaseLibAdapter::Services services = {});

    ResultPair startSocketServer();
    Value startTimers() override;
    Value startAfterTimer() override;
    Value stopTimers() override;

    // Sends op ("START" or "STOP") to every service listed under key in the
    // registry classPath, in order.
    ResultPair opService(std::string_view key, std::string_view op, const Value& classPath,
                         bool ignoreFailed = true);

    // The watchdog thread's body.
    void checkSocketServer();
    // Waits for the timers' first runs (restarting laggards once).
    void checkAndRestartTimers(const std::vector<std::shared_ptr<KeloTimer>>& timers);
    // Unloads the dpc module when the PCIeSwitch timer is disabled.
    void removeDPCMod(const std::string& name, bool enabled);

    int64_t socketPort() const;
    bool isNeedCheckSocketServer() const;
    bool watchdogRunning() const;

    // "[0, 'OK']": the printed form of the pair, as the supervisor reads it.
    static std::string startResultLine(const ResultPair& result);
    // The model names of a service list text: separated by commas, blanks
    // around names and empty names dropped.
    static std::vector<std::string> serviceNames(const Value& list);

private:
    KeloSocket::Server& server() const;
    void stopWatchdog();
    ResultPair buildAndRunTimers();

    Options options_;
    std::atomic<int64_t> socketPort_{0};

    mutable std::mutex isNeedCheckSocketLock;
    bool isNeedCheckSocketServer_ = true;
    StopSignal watchdogStop_;
    std::thread watchdog_;
    std::atomic<bool> watchdogRunning_{false};

    // One timer build at a time; a second startTimers never builds a second set.
    std::mutex startTimersMutex_;
    bool timersBuilt_ = false;
    bool timersReleased_ = false;
    // Wakes the waits of startTimers when stopTimers arrives.
    StopSignal stopRequested_;
};

}  // namespace kelo
