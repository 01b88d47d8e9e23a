/*
 * Answers what the mesh start and poll need to know about the host, and prepares the VLAN
 * interface of a port. Board name and link state are parsed from dmidecode and ethtool output, the
 * interface index from sysfs-style files. nicProcess joins name, index and link state into one
 * answer, and addVlan creates the interface if needed and then brings it up. Commands that change
 * the network go through changeNetwork, which HostGuard can refuse.
 */
#include "lib/Linux/nic/MeshDetectCfg.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HostGuard/HostGuard.h"
#include "lib/Linux/nic/MeshDetectCLib.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/NicVlan.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"

#include <charconv>
#include <sstream>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// A refusal comes back as code 1 with its own message, so callers handle it like a failed ip
// command.
ResultPair changeNetwork(const Command& cmd) {
    if (HostGuard::refusedNetworkChange())
        return {1, std::string(HostGuard::NETWORK_CHANGE_REFUSED)};
    return BaseLibClass::execCommand(cmd);
}

void logHourly(const std::string& message, bool isError = true) {
    // The whole message text is what needWriteLog decides on, so texts naming different interfaces
    // are asked about separately.
    if (!MeshDetectCfg::needWriteLog(message)) return;
    if (isError)
        logger().error("%s", message);
    else
        logger().info("%s", message);
}

}  // namespace

// Takes the first "Product Name:" line of the baseboard records; none when the command fails or no
// such line exists.
std::optional<std::string> MeshDetectCfg::getBoardName() {
    const ResultPair result = execCommand({"dmidecode", "-t2"});
    if (result.code != 0) {
        logger().error("Failed to get server board name.");
        return std::nullopt;
    }
    std::istringstream lines(toDisplayText(result.data));
    static constexpr std::string_view KEY = "Product Name:";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(KEY);
        if (at != std::string::npos) return text::strip(std::string_view(line).substr(at + KEY.size()));
    }
    return std::nullopt;
}

ResultPair MeshDetectCfg::initCLib() { return MeshDetectCLib::initCLib(); }

std::optional<std::string> MeshDetectCfg::getNicNameByBDF(const std::string& portId) {
    return Nic::getNicNameByBDF(portId);
}

std::optional<uint32_t> MeshDetectCfg::getNicIndexByName(const std::string& name) {
    const auto content = getFileContent(HostPaths::path(std::string(NET_DIR) + name + "/ifindex"), false);
    if (!content) return std::nullopt;
    const std::string number = text::strip(*content);
    uint32_t index = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), index);
    // The whole text must be a number: "7\n" gives 7 after the strip, while "7x", 4294967296 and
    // an empty file give none. Zero is refused because Linux numbers its interfaces from 1.
    if (error != std::errc() || end != number.data() + number.size() || index == 0) return std::nullopt;
    return index;
}

std::optional<std::string> MeshDetectCfg::getNicLinkStatusByName(const std::string& name) {
    const ResultPair result = execCommand({"ethtool", name});
    if (result.code != 0) return std::nullopt;
    std::istringstream lines(toDisplayText(result.data));
    static constexpr std::string_view KEY = "Link detected:";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(KEY);
        if (at == std::string::npos) continue;
        const std::string value = text::strip(std::string_view(line).substr(at + KEY.size()));
        if (value.empty()) return std::nullopt;
        // Only the start is compared, in lower case, so "Yes" is up and any other non-empty value
        // is down. None is kept for a failed command or a missing value.
        return std::string(text::startsWith(text::lower(value), "yes") ? LINK_UP : LINK_DOWN);
    }
    return std::nullopt;
}

// A port is returned only when it can be started now. The link is asked last, since that runs a
// command and needs the name.
std::optional<MeshDetectCfg::Port> MeshDetectCfg::nicProcess(const std::string& portId) {
    if (text::strip(portId).empty()) return std::nullopt;
    const auto name = getNicNameByBDF(portId);
    if (!name) {
        logger().error("cannot get the nic of BDF: %s", portId);
        return std::nullopt;
    }
    const auto index = getNicIndexByName(*name);
    if (!index) return std::nullopt;
    if (getNicLinkStatusByName(*name) != LINK_UP) return std::nullopt;
    return Port{*name, *index};
}

ResultPair MeshDetectCfg::createVlan(const std::string& name) {
    const std::string vlan = vlanName(name);
    const ResultPair added =
        changeNetwork({"ip", "link", "add", "link", name, "name", vlan, "type", "vlan", "id", std::to_string(VLAN_ID)});
    if (added.code != 0) {
        logger().error("Add vlan if for %s failed: %s", name, added.message());
        return {1, format("Add vlan if for %s failed", name)};
    }
    return {0, "OK"};
}

ResultPair MeshDetectCfg::enableVlan(const std::string& name) {
    const std::string vlan = vlanName(name);
    const ResultPair up = changeNetwork({"ip", "link", "set", "dev", vlan, "up"});
    if (up.code != 0) {
        logHourly(format("Failed to set %s up: %s", vlan, up.message()));
        return {1, format("Failed to set %s up", vlan)};
    }
    return {0, "OK"};
}

ResultPair MeshDetectCfg::addVlan(const std::string& name) {
    const std::string vlan = vlanName(name);
    ResultPair made{0, "OK"};
    // Code 1 means here that the VLAN exists, unlike the ip commands in this file, where 0 is
    // success.
    if (NicVlan::checkVlanExist(name, vlan, std::to_string(VLAN_ID)).code == 1)
        logHourly(format("Vlan %s already exists.", vlan), false);
    else
        made = createVlan(name);
    // Runs for an existing interface too, as it may be down, for instance after an earlier attempt
    // created it but could not bring it up.
    if (made.code == 0) made = enableVlan(name);
    if (made.code != 0) {
        logHourly("MeshDetect Add vlan failed.");
        return {400, "Add vlan failed."};
    }
    return {200, "OK"};
}

}  // namespace kelo::Linux
