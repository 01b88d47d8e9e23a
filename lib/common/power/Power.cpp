/*
 * Handles the POST that enables or disables power capping: it checks the request and the board,
 * runs the platform script and turns its exit code into a status and a message. postRequest drives
 * this in a fixed order: empty data, board, body, script file, run. _checkReqData hands the
 * checked settings over through the object's attributes, so it has to run before the command is
 * built.
 */
#include "lib/common/power/Power.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"

#include <algorithm>
#include <sys/stat.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Null, {} and "" count as no data. The text "{}" does not; it goes on to _checkReqData and fails
// there for the missing key.
bool isNoData(const Value& data) {
    return data.is_null() || (data.is_object() && data.empty()) || (data.is_string() && data.get_ref<const std::string&>().empty());
}

template <size_t N>
bool isOneOf(const Value& v, const std::array<std::string_view, N>& allowed) {
    // The type is tested first, because get_ref throws on a value that is not a string.
    return v.is_string() &&
           std::find(allowed.begin(), allowed.end(), v.get_ref<const std::string&>()) != allowed.end();
}

}  // namespace

Power::Power() {
    updateAttributes([](Value& bag) {
        bag["PowerCappingEnabled"] = nullptr;
        bag["PowerCappingControl"] = nullptr;
        bag["FreqLimit"] = false;
        bag["_message"] = "";
    });
}

void Power::registerClass() {
    CollectorFactory::add<Power>(std::string(CLASS_PATH), {{"postRequest", &Power::postRequest}});
    log::collectLogUnsuppressFunc(__FILE__, {"postRequest", "_checkBoardName", "_checkReqData"});
}

void registerPowerCollectors() { Power::registerClass(); }

bool Power::_checkBoardName() {
    const ResultPair board = CommandManage::execCommand({"dmidecode", "-t2"});
    if (board.code != 0 || !board.data.is_string()) return false;
    const auto name = CommonMethods::getValueByKey(board.data.get<std::string>(), "Product Name", ":", true);
    return name && isOneOf(Value(*name), PowerConst::ALLOW_POWER_CAPPING_BOARDS);
}

// Accepts an object or its JSON text. Text that does not parse becomes null and gets the same
// answer as a missing PowerCappingEnabled.
ResultPair Power::_checkReqData(const Value& requestData) {
    Value data = requestData;
    if (data.is_string()) data = parseJsonText(data.get_ref<const std::string&>()).value_or(Value());
    if (!data.is_object()) return {400, "Missing required parameter: PowerCappingEnabled."};
    const auto enabled = data.find("PowerCappingEnabled");
    if (enabled == data.end()) return {400, "Missing required parameter: PowerCappingEnabled."};
    if (!enabled->is_boolean()) return {400, "Parameter error: PowerCappingEnabled."};
    const auto control = data.find("PowerCappingControl");
    // Enabling needs a direction, while disabling refuses the key even when its value is null:
    // {"PowerCappingEnabled": false, "PowerCappingControl": null} is answered with 400.
    if (*enabled == true) {
        if (control == data.end()) return {400, "Missing required parameter: PowerCappingControl."};
        if (!isOneOf(*control, PowerConst::ALLOW_CONTROLS)) return {400, "Parameter error: PowerCappingControl."};
    } else if (control != data.end()) {
        return {400, "Invalid parameter: PowerCappingControl."};
    }
    // Runs after the checks of the two known keys, so their errors come first; of several unknown
    // keys the first one met is named.
    for (const auto& [name, value] : data.items()) {
        if (name != "PowerCappingEnabled" && name != "PowerCappingControl")
            return {400, kelo::format("Invalid parameter: %s.", name)};
    }
    // Stored only once the checks above have passed, so a refused request leaves the attributes as
    // they were.
    setAttribute("PowerCappingEnabled", *enabled);
    setAttribute("PowerCappingControl", control == data.end() ? Value() : *control);
    return {0, ""};
}

Value Power::postRequest(const CallArgs& args) {
    const Value& requestData = callArg(args, 0);
    if (isNoData(requestData)) return ResultPair{400, "Request data is None."}.toValue();
    logger().info("Power Capping Configure %s", requestData);
    // Comes before the body check, so an unsupported board gives the same answer whatever the body
    // holds.
    if (!_checkBoardName()) return ResultPair{400, PowerConst::UNSUPPORTED_POWER_CAPPING_MSG}.toValue();
    const ResultPair checked = _checkReqData(requestData);
    if (checked.code != 0) return checked.toValue();

    const std::string script = installPath(std::string(PowerConst::SCRIPT_PATH));
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0) return ResultPair{400, "The script setcpufreq.sh does not exist."}.toValue();
    Command command{script};
    if (attribute("PowerCappingEnabled") == true) {
        command.push_back("enable");
        // The get cannot throw here: with capping enabled, _checkReqData has let through only "up"
        // or "down".
        command.push_back(attribute("PowerCappingControl").get<std::string>());
    } else {
        command.push_back("disable");
    }
    const ResultPair result = CommandManage::execCommand(command);
    logger().info("Power Capping result %s", result.toValue());
    // 0 and 2 are the script's successes; 1, any other code, a signal and a
    // timeout are failures.
    if (result.code != PowerConst::SUCCESS && result.code != PowerConst::LIMITED)
        return ResultPair{400, result.data}.toValue();
    setAttribute("_message", result.data);
    // Set to true but never back to false; the false comes from the constructor, so the flag
    // relies on a fresh object for each request.
    if (result.code == PowerConst::LIMITED) setAttribute("FreqLimit", true);
    return ResultPair{200, result.data}.toValue();
}

}  // namespace kelo
