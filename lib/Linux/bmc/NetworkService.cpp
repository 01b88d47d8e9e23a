/*
 * Runs the relay manager and turns its exit code and output into values for the callers. A
 * requested port goes through portArgument first, so the manager is handed only a decimal number
 * from 1 to 65535, and the trimmed output of its run becomes the mapped port. mappedRelays works
 * from the other end: given a request port and a local port, it searches the manager's listing for
 * the processes that carry them. Neither method stores anything between calls; each looks up the
 * manager below the install root and asks it anew.
 */
#include "lib/Linux/bmc/NetworkService.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/ProcStat.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// The port as the manager takes it: decimal 1..65535, from a number or a
// text of digits; nullopt for anything else.
std::optional<std::string> portArgument(const Value& port) {
    int64_t value = 0;
    if (port.is_number_integer()) {
        value = port.get<int64_t>();
    } else if (port.is_string()) {
        const auto& text = port.get_ref<const std::string&>();
        // The digit check comes before the conversion because from_chars would accept a leading
        // minus sign. A run of digits too long for int64_t then fails through ec.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (value < 1 || value > 65535) return std::nullopt;
    // Printing the number again gives one spelling per port: the text "0443" becomes 443 and
    // "443". mappedRelays depends on this when it compares the port with the listing as text.
    return std::to_string(value);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

Value NetworkService::setupNtkService(const Value& isTcp, const Value& isStop, const Value& reqPort,
                                      const Value& switchToCdev) {
    logger().info("request port: %s, isStop: %s", reqPort, isStop);
    // Stays empty when the configuration cannot be read. The call then goes on, and switchToCdev
    // alone decides the mode.
    std::optional<std::string> configured;
    try {
        configured = CommonMethods::getConfigValue("Kelo_System", "Kelo_network_type");
    } catch (const std::exception& e) {
        logger().error("Failed to read Kelo_network_type: %s", e.what());
    }
    const std::string manager = installPath(std::string(NetworkServiceScript));
    // A null answer, unlike the arrays below, means that the manager was not there to be run at
    // all.
    if (!FileUtil::exists(manager)) {
        logger().error("%s is missing", manager);
        return nullptr;
    }
    CommandOptions options;
    options.timeout = MANAGER_TIMEOUT_SECONDS;

    std::string mode = "veth";
    if (!switchToCdev.is_null()) {
        mode = isTruthy(switchToCdev) ? "cdev" : "veth";
        // A configured "usb" wins over either value of switchToCdev: with switchToCdev false the
        // mode is first "veth", then "usb".
        if (configured == std::optional<std::string>("usb")) mode = "usb";
        const ResultPair switched = CommandManage::execCommand({manager, "switch", mode}, std::nullopt, false, {}, options);
        // A failed switch ends the call, so no relay is started or stopped for a mode that did not
        // come up. This is the one case that answers with code 1.
        if (switched.code != 0) {
            logger().error("Failed to switch command: %s", switched.data);
            return Value::array({1, "Failed to switch command"});
        }
        logger().info("Network switch to %s successfully", mode);
    }
    // Without a port the call is only a mode switch, or nothing at all when switchToCdev is null
    // too.
    if (reqPort.is_null()) return Value::array({0, "OK"});

    const std::string protocol = isTruthy(isTcp) ? "tcp" : "udp";
    const auto port = portArgument(reqPort);
    if (!port) {
        // The manager would refuse it; it never sees it.
        logger().error("Failed to setup network, protocol: %s, result: %s.", protocol,
                       kelo::format("invalid port %r", reqPort));
        // A port that cannot be set up still answers with code 0; the empty text is what marks the
        // failure, so a caller has to look at both elements.
        return Value::array({0, ""});
    }
    const ResultPair run = CommandManage::execCommand({manager, isTruthy(isStop) ? "stop" : "start", *port, protocol, mode},
                                                      std::nullopt, false, {}, options);
    if (run.code != 0) {
        logger().error("Failed to setup network, protocol: %s, result: %s.", protocol, run.data);
        return Value::array({0, ""});
    }
    const std::string mapped = trimmed(run.message());
    logger().info("Setup network successfully, protocol: %s, port: %s", protocol, mapped);
    return Value::array({0, mapped});
}

MappedRelays NetworkService::mappedRelays(bool isTcp, const Value& reqPort, const std::string& localPort) {
    const std::string manager = installPath(std::string(NetworkServiceScript));
    const auto port = portArgument(reqPort);
    // An empty result covers several cases: a bad port, no manager, a failed listing and a port
    // whose relay is not listed.
    if (!port || !FileUtil::exists(manager)) return {};
    CommandOptions options;
    options.timeout = MANAGER_TIMEOUT_SECONDS;
    const ResultPair listed = CommandManage::execCommand({manager, "list"}, std::nullopt, false, {}, options);
    if (listed.code != 0) {
        logger().error("Failed to list the relays: %s", listed.data);
        return {};
    }
    // One relay a line after the header: program, process id, listen port
    // and (not for cdevrelay) request port.
    const std::string portRelay = isTcp ? "tcprelay" : "udprelay";
    MappedRelays relays;
    // Set once the requested port's own relay is found alive. cdevrelay lines are collected
    // whatever the port, so a non-empty list alone does not prove that the port is served.
    bool carried = false;
    std::istringstream lines(listed.message());
    std::string line;
    // Drops the header. With empty output the loop below does not run and the result is empty.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string program, pidText, listen, request;
        fields >> program >> pidText >> listen >> request;
        // For isTcp, localPort "40001" and request port "0443", the line "tcprelay 812 40001 443"
        // matches, because the port was normalised to "443" above.
        const bool ours = program == portRelay && listen == localPort && request == *port;
        if (!ours && program != MappedRelay::CDEV_RELAY) continue;
        int64_t pid = 0;
        const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
        // The whole field has to be a number. A line cut short leaves pidText empty, which fails
        // here as well.
        if (ec != std::errc() || end != pidText.data() + pidText.size()) continue;
        // A process with no start time to read is left out as no longer running. The start time is
        // stored beside the process id because the system can give the same id to a later process.
        const auto started = processStartTime(pid);
        if (!started) continue;
        relays.push_back({program, pid, *started});
        carried = carried || ours;
    }
    if (!carried) return {};
    // A port's relay with no cdevrelay carries nothing: the missing one
    // counts as ended, so that the next check makes both anew.
    if (std::none_of(relays.begin(), relays.end(),
                     [](const MappedRelay& relay) { return relay.program == MappedRelay::CDEV_RELAY; }))
        relays.push_back({std::string(MappedRelay::CDEV_RELAY), 0, ""});
    return relays;
}

}  // namespace kelo::Linux
