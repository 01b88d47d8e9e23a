// The interface configuration files of the network-scripts folder: which
// of them belong to an interface, and its boot activation.
#include "lib/Linux/nic/Nic.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"

namespace kelo::Linux {

// The search narrows in three passes: entries starting with ifcfg-, then files whose DEVICE line
// contains the name in any letter case, then the exact test of distinguishTeamAndVlanConfFile,
// which also checks slave and VLAN state. For "eth1" a file with DEVICE=eth10 passes the loose
// pass and is dropped by the exact one. On success the data is a non-empty array of paths, and
// getOnBoot relies on that when it takes the first path after its direct ifcfg-<name> lookup has
// missed.
ResultPair Nic::getIPConfigurationFile(const std::string& name, bool isVlan) {
    const std::string dir(IFCFG_DIR);
    if (!HostPaths::isDirectory(dir)) return {1, "Directoty not exists."};
    std::vector<std::string> files;
    for (const std::string& entry : HostPaths::list(dir))
        if (text::startsWith(entry, "ifcfg-")) files.push_back(dir + "/" + entry);
    // The files with a DEVICE line naming the interface somewhere after "=".
    std::vector<std::string> named;
    for (const std::string& file : files) {
        const auto content = readFile(file);
        if (!content) continue;
        for (const std::string& line : text::lines(*content)) {
            // Seven characters is the length of "device=". The left test must stay first:
            // substr(7) throws on a shorter line, and && skips it there.
            if (text::lower(line.substr(0, 7)) == "device=" && text::contains(text::lower(line.substr(7)), text::lower(name))) {
                named.push_back(file);
                break;
            }
        }
    }
    if (named.empty()) return {1, "No configuration file found."};
    if (files.size() == 1) named = files;
    Value found = Value::array();
    for (const std::string& file : named)
        if (distinguishTeamAndVlanConfFile(name, file, isVlan).code == 0) found.push_back(file);
    if (found.empty()) return {1, "File not exists"};
    return {0, found};
}

ResultPair Nic::distinguishTeamAndVlanConfFile(const std::string& name, const std::string& file, bool isVlan) {
    const std::string content = readFile(file).value_or("");
    if (getValueFromContent("DEVICE", content) != name) return {1, "Device name not matched."};
    if (getValueFromContent("SLAVE", content) == "yes") return {1, "Configuration file matched to slave."};
    // A file without VLAN=yes counts as a plain interface, so it matches only when isVlan is
    // false.
    if ((getValueFromContent("VLAN", content) == "yes") != isVlan) return {1, "Configuration file not matched."};
    return {0, "Configuration file matched."};
}

Value Nic::getOnBoot(const std::string& name, bool isVlan) {
    std::string file = std::string(IFCFG_DIR) + "/ifcfg-" + name;
    if (!HostPaths::exists(file)) {
        const ResultPair found = getIPConfigurationFile(name, isVlan);
        // A null Value means the boot setting is unknown, which callers can tell apart from "no".
        if (found.code != 0 || !found.data.is_array() || found.data.empty()) return Value();
        file = found.data[0].get<std::string>();
    }
    const auto content = readFile(file);
    if (!content) return Value();
    const auto value = getValueFromContent("ONBOOT", *content);
    if (value == "yes" || value == "no") return *value;
    return Value();
}

}  // namespace kelo::Linux
