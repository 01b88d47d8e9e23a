// The agent's reset, model `ResetService`: a POST with {"ResetType":
// "ForceRestart"} restarts the agent's whole service through the host's
// service manager, in the background and at the earliest five seconds after
// the answer, unless an upgrade or a task is running. The CPU limit the
// supervisor put on the service is lifted first.
//
// The shared lock upgrade_or_reset, which upgrade requests take too, is held
// from the acceptance until the restart command has run: meanwhile a second
// reset or an upgrade is refused. It is released only when all three tries
// of the command fail and the agent keeps running.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class ResetService {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.agent.ResetService.ResetService";
    static constexpr std::chrono::seconds RETRY_PAUSE{5};
    static constexpr int RETRY_TIMES = 3;
    static constexpr double TOOL_TIMEOUT_SECONDS = 30;

    // [200, 'OK'] when the restart was started; [400, 'Parameter is
    // invalid.'] for every refusal.
    static ResultPair postRequest(const Value& requestData);
    // Neither an upgrade nor a task runs.
    static bool checkUpgradeTaskFree();
    // Picks the command and starts the restart thread.
    static ResultPair execActive(const Value& requestData);
    // The command of the reset type, or none.
    static std::optional<Command> getExecCmd(const std::string& resetType);
    static void recoverCPUQuota();
    // The restart thread's body: up to three tries, each after a pause.
    static void execCmdWithRetry(const Command& cmd);
    // False for the rest of the process once a reset found no systemctl.
    static bool CPUQuotaReleaseRequired();

    // Adds the model's class to the factory table.
    static void registerClass();

    // --- Test seams ---------------------------------------------------------------
    static void setClockForTest(Clock* clock);
    // Waits for the restart thread to end (the pauses follow the clock).
    static void joinRestartForTest();
    // Stops and joins the restart thread, releases a lock it holds, and
    // forgets the class state.
    static void resetForTest();
};

}  // namespace kelo
