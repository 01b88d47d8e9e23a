// The supervisor: starts the collector service (Monitor) and the Redfish
// server (Kelo_RedfishMain), reads their start-result lines, keeps them
// alive (trace loop, four checker threads: process scan with CPU and memory
// alarms, HTTP channel, request channel heartbeat, clock), applies the CPU
// quota through the service manager and stops both on SIGINT or SIGTERM,
// unless an upgrade runs.
//
// A class of static operations over one state record per process, like the
// program it is. Every field of the record is atomic or under the record's
// lock; starts and stops of the children are serialised by one control lock,
// which the trace loop takes step by step, so that a signal's stop sequence
// holds the loop without waiting for a channel request to end.
#pragma once

#include "bin/supervisor/ChildProcess.h"
#include "bin/supervisor/LeakyBucket.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class Manager {
public:
    static constexpr int RET_FALSE = 0;
    static constexpr int RET_TRUE = 1;
    static constexpr int RET_NONE = 2;

    static constexpr std::string_view MANAGER_CFG = "config/Manager.cfg";
    static constexpr std::string_view DEFAULT_LOG_FILE = "log/Kelo_manager.log";
    static constexpr std::string_view VMWARE_LOG_FILE = "/scratch/Kelo/log/Kelo_manager.log";
    static constexpr std::string_view VMWARE_ROOT = "/scratch/Kelo";
    static constexpr std::string_view VMWARE_ARGUMENT = "--ostype=vmware";
    static constexpr std::string_view RESTART_SCRIPT = "/etc/init.d/Kelo";
    static constexpr std::string_view FIREWALL_SCRIPT = "script/config_firewall_rules.sh";
    static constexpr std::string_view SERVICE_UNIT = "Kelo";
    static constexpr std::string_view VETH_MODULE = "lnk_veth";

    static constexpr std::string_view START_SUCCESS_TEXT = "Start all process successfully.";
    static constexpr std::string_view UPGRADING_STOP_TEXT = "Stop Kelo service failed, Kelo is upgrading, try again later.";
    static constexpr std::string_view MONITOR_START_FAILED = "Start socket server failed.";
    static constexpr std::string_view REDFISH_START_FAILED = "Start Redfish server failed.";

    // Timing.
    static constexpr std::chrono::seconds MONITOR_READ_TIMEOUT{20};
    static constexpr std::chrono::seconds REDFISH_READ_TIMEOUT{5};
    static constexpr std::chrono::seconds TRACE_PAUSE{5};
    static constexpr std::chrono::seconds CHILD_START_WAIT{3};
    static constexpr std::chrono::seconds SCAN_PAUSE{9};
    static constexpr double LEAK_INTERVAL_SECONDS = 100;
    static constexpr std::chrono::seconds HTTP_CHECK_INTERVAL{5};
    static constexpr std::chrono::seconds PROBE_TIMEOUT{10};
    static constexpr std::chrono::seconds RESET_PAUSE{5};
    static constexpr std::chrono::seconds SOCKET_CHECK_PAUSE{10};
    static constexpr std::chrono::seconds HEARTBEAT_WAIT{10};
    static constexpr int HEARTBEAT_BLOCKED_MAX = 30;
    static constexpr std::chrono::seconds CLOCK_CHECK_INTERVAL{5};
    static constexpr std::chrono::seconds STOP_TIMERS_MAX{20};
    static constexpr std::chrono::seconds UPGRADE_QUERY_MAX{10};
    // How long a blocked channel with upgrade markers keeps the children
    // from being killed (a marker left by a crash must not keep a hung
    // collector service alive for ever).
    static constexpr std::chrono::minutes BLOCKED_UPGRADE_GUARD{10};
    static constexpr int REGISTERED_CHECKS_BEFORE_PROBE = 5;
    static constexpr int PROBE_TIMEOUTS_BEFORE_RESET = 5;
    static constexpr int redfishProcessRestartMax = 10;
    static constexpr int LOG_WRITE_TRIES = 5;

    // Test seams; set before startManager.
    struct Options {
        Clock* clock = &Clock::real();
        // Ends the process (the process resource's doExit: SIGKILL to itself).
        std::function<void()> exitProcess;
        // Replaces the folder whose presence marks a VMware host.
        std::string vmwareRoot = std::string(VMWARE_ROOT);
        // Real-time bounds of the channel requests.
        std::chrono::milliseconds heartbeatRequestTimeout{std::chrono::seconds(60)};
        // The HTTP probe's bound (real time).
        std::chrono::milliseconds probeTimeout{PROBE_TIMEOUT};
    };
    static void configure(Options options);

    // --- Program ------------------------------------------------------------------
    // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every
    // thread it starts later, so that only the signal thread takes them; the
    // program calls it before any thread exists.
    static void blockStopSignals();
    // The program entry: arguments as main() got them. The exit status.
    static int main(int argc, char** argv);
    // The whole run; returns when the configuration fails (or, in tests,
    // after the exit).
    static void startManager();
    static bool parseConfigFile();
    // Gives the agent user's group (Kelo_user) read access to what the
    // Redfish server reads after it dropped to that user: the templates, the
    // cipher suites and the request channel's certificate, with the folders
    // above them. The install does the same when the user exists by then;
    // this also covers a user made later or a changed Kelo_user. Root only.
    static void grantAgentGroupAccess();

    // --- First start ------------------------------------------------------------------
    static bool startAllProcess();
    static bool startMonitorProcess();
    static bool startRedfishProcess();

    // --- Stops ------------------------------------------------------------------------
    static bool stopChildProcess(bool realExit = false, bool clearProcess = false, bool waitAll = false);
    static bool stopRedfishProcess(bool clearProcess = false);
    static bool stopMonitorProcess(bool clearProcess = false, bool waitAll = false);
    static void stopMonitorTimers(std::chrono::seconds maxInterval);
    static void waitForMonitorTimerThread();
    static void clearMonitorStatus(bool clearProcess);
    static void clearRedfishStatus(bool clearProcess);
    static int isUpgrading();
    static void upgradeStatusInquery(std::chrono::seconds maxInterval = UPGRADE_QUERY_MAX);
    static std::string getUpgradeDir();
    static std::string getTasksDir();
    static bool writeLogFile(const Value& filePath, const Value& info);

    // --- Signals ----------------------------------------------------------------------
    static bool stopHandler(int signalNumber);
    static bool restartHandler(int signalNumber);

    // --- Trace loop and start steps ------------------------------------------------------
    static void managerTraceProcess();
    static bool startChildProcess();
    static bool checkMonitorProcess(bool& started);
    static bool checkMonitorTimers(bool& started);
    static bool checkRedfishProcess(bool& started);
    static bool checkMonitorAfterTimer(bool& started);
    static void startMonitorTimers();
    static void resetFirewallRules();
    static void setCurrentCpuQuota(bool refresh = false);

    // --- Checkers -------------------------------------------------------------------------
    static void managerScanProcess();
    static void managerHttpChannelChecker();
    static void managerSocketChannelChecker();
    static void managerDatetimeChecker();
    static void managerMemoryAlarm();
    static void managerMemoryRecover();
    static void managerCpuAlarm();
    static void managerCpuRecover();
    static ResultPair restartHttpChannelReason(bool lastOffline);
    static int testHttpChannel(const Value& isVethMode);
    static bool judgeErrorCount();
    static void resetHttpChannel(int restartCount, const std::string& restartReason);
    static void tryReloadVethDriver();
    static void tryRestartRedfish(const std::string& reason);
    static bool readHttpConfig();
    static void socketHeartBeat();
    static int createHeartBeatThread(int socketHeartBeatErrorCnt);
};

}  // namespace kelo
