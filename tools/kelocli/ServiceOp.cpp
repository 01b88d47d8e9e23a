/*
 * Runs the host's own service tool for status, start, stop and restart, and turns its exit code
 * and output into a reply. serviceHandle splits by host type: outside Windows, and for a Windows
 * status, handleKelo runs one command and reports what came back. A Windows start or stop goes
 * through windowsStartStop, which runs the command and then polls the service state; a restart
 * there is a stop followed by a start. Both paths take their argument lists from serviceCommand
 * and turn an exception into a service error reply.
 */
#include "tools/kelocli/ServiceOp.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/Format.h"
#include "tools/kelocli/CommonFunc.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace kelo::cli {
namespace {

constexpr const char* SUCCESS_MSG = "Kelo service %s successfully.";
constexpr const char* FAILURE_MSG = "Failed to %s Kelo service.";
// How long a Windows start or stop may take to show in the service state.
constexpr int WINDOWS_STATE_CHECKS = 60;

const std::vector<std::string>& operations() {
    static const std::vector<std::string> names{"status", "start", "stop", "restart"};
    return names;
}

// The state word the Windows service tool prints on its STATE line.
bool windowsStateIs(const std::string& queryOutput, const std::string& state) {
    // Words are compared whole: a line "STATE : 4 RUNNING" matches RUNNING, while STOP_PENDING
    // does not match STOPPED. Output without a STATE line gives false.
    std::istringstream lines(queryOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("STATE") == std::string::npos) continue;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (word == state) return true;
    }
    return false;
}

}  // namespace

int ServiceOp::addParser(SubParsers& verbs) {
    auto& parser = verbs.addParser(VERB, "service sub-command help");
    parser.addArgument(ArgSpec::positional("operate", operations()));
    parser.setDefaults(&ServiceOp::serviceHandle);
    return 0;
}

std::vector<std::string> ServiceOp::serviceCommand(const std::string& osType, const std::string& operate) {
    const std::string service(ConstCommon::KELO_SERVICE);
    if (osType == CommonFunc::OS_LINUX) return {"service", service, operate};
    if (osType == CommonFunc::OS_LINUX_SYSTEMCTL) return {"systemctl", operate, service};
    if (osType == CommonFunc::OS_VMWARE) return {std::string(CommonFunc::INIT_SCRIPT), operate};
    if (operate == "status") return {"sc", "query", service};
    // serviceHandle splits a Windows restart into stop and start, so it does not ask for this
    // empty list.
    if (operate == "restart") return {};
    return {"sc", operate, service};
}

std::optional<ResultPair> ServiceOp::serviceHandle(const ArgNamespace& args) {
    const std::string operate = args.values.value("operate", std::string());
    if (CommonFunc::getOSType() != CommonFunc::OS_WINDOWS || operate == "status") return handleKelo(operate);
    if (operate != "restart") return windowsStartStop(operate);
    ResultPair stopped = windowsStartStop("stop");
    // A stop that failed or timed out ends the restart here with its own reply; start is not
    // tried.
    if (stopped.code != CommonFunc::RET_OK) return stopped;
    return windowsStartStop("start");
}

ResultPair ServiceOp::handleKelo(const std::string& operate) {
    // The word "query" goes into the messages alone; the command still gets "status".
    const std::string word = operate == "status" ? "query" : operate;
    try {
        const ResultPair result = CommonFunc::execCmd(serviceCommand(CommonFunc::getOSType(), operate));
        const std::string message = format(result.code == 0 ? SUCCESS_MSG : FAILURE_MSG, word);
        if (operate != "status") log::cliLogger().info("%s", message);
        const std::string output = result.message();
        // The tool's own output wins over the message. A silent, successful start answers "Kelo
        // service start successfully."
        return {result.code, output.empty() ? Value(message) : Value(output)};
    } catch (const std::exception& e) {
        log::cliLogger().exception("Query Kelo service has exception:%s", e.what());
        return {CommonFunc::RET_SERVICE_ERROR, format(FAILURE_MSG, word)};
    }
}

ResultPair ServiceOp::windowsStartStop(const std::string& operate) {
    const std::string failure = format(FAILURE_MSG, operate);
    try {
        const ResultPair result = CommonFunc::execCmd(serviceCommand(std::string(CommonFunc::OS_WINDOWS), operate));
        if (result.code != 0) {
            const std::string output = result.message();
            return {result.code, output.empty() ? Value(failure) : Value(output)};
        }
        const std::string wanted = operate == "start" ? "RUNNING" : "STOPPED";
        // The tool can return before the service has changed state, so its exit code 0 is not
        // enough. Sixty checks with a second's sleep after each give the service at least a
        // minute.
        for (int check = 0; check < WINDOWS_STATE_CHECKS; ++check) {
            const ResultPair query = CommonFunc::execCmd(serviceCommand(std::string(CommonFunc::OS_WINDOWS), "status"));
            // A query that fails counts as "not there yet" and is repeated, so one bad answer does
            // not end the wait.
            if (query.code == 0 && windowsStateIs(query.message(), wanted)) {
                const std::string message = format(SUCCESS_MSG, operate);
                log::cliLogger().info("%s", message);
                return {CommonFunc::RET_OK, message};
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        log::cliLogger().info("%s", failure);
        return {CommonFunc::RET_SERVICE_ERROR, failure};
    } catch (const std::exception& e) {
        log::cliLogger().exception("Query Kelo service has exception:%s", e.what());
        return {CommonFunc::RET_SERVICE_ERROR, failure};
    }
}

}  // namespace kelo::cli
