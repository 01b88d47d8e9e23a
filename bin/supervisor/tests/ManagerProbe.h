// What the supervisor's tests read and set of its state record, kept out of
// the production class: a snapshot of the fields, the setters a heartbeat
// reply or a configuration would make, and the reset between tests.
#pragma once

#include "bin/supervisor/LeakyBucket.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kelo {

class ManagerProbe {
public:
    struct Snapshot {
        bool keepRunning, doExit, needStopProcess, isRecovering, socketBlocked;
        bool startTimerSuccess, afterTimerSuccess, registered, offlineStatus, restartRedfish, certificateStatus;
        int64_t exceptionCnt;
        int cpuThreshold, memThreshold, cpuOverloadTime, memOverHighTime;
        int httpReqSuccessCount, httpReqErrorCount, registeredCount;
        bool logged;
        Value pidList;
        Value startResult;
        Value isVethMode;
        std::optional<std::string> currentCpuQuota;
        std::string monitorpath, redfishPath, logFile;
        pid_t monitorPid, redfishPid;
    };
    static Snapshot snapshot();
    // Sets what a heartbeat reply would set (tests of the HTTP check).
    static void setHeartbeatState(bool registered, bool offline, bool restartRedfish, bool certificateStatus);
    static void setNeedStopProcess(bool value);
    static void setIsVethMode(const Value& value);
    static void setHttpProbeSettings(const std::string& ip, const std::string& port, const std::string& nic,
                                     bool https, const std::string& networkMode, const std::string& bmcVethIP);
    static void setKeepRunning(bool value);
    static void setSocketBlocked(bool value);
    static void setPidList(pid_t monitor, pid_t redfish);
    // Ends every loop and lets a startManager of a test return.
    static void endForTest();
    static LeakyBucket* cpuBucket();
    static LeakyBucket* memBucket();
    // Forgets every child (killing the running ones), thread and setting.
    static void resetForTest();
};

}  // namespace kelo
