#include "lib/Linux/nic/NicVlan.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/foundation/values/Format.h"

#include <regex>
#include <sstream>

namespace kelo::Linux {
namespace {

// Only "." is meant as a pattern; every other character stands for itself,
// so a name such as "a+b" or "x(1" can neither widen the match nor throw.
std::string pattern(const std::string& name) {
    static const std::string special = R"(\^$|()[]{}*+?/)";
    std::string out;
    for (char c : name) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

bool anyLine(const std::string& table, const std::regex& re) {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, re)) return true;
    return false;
}

}  // namespace

ResultPair NicVlan::checkVlanExist(const std::string& parent, const std::optional<std::string>& name,
                                   const std::optional<std::string>& vlanId) {
    const auto table = getFileContent(HostPaths::path(VLAN_CONFIG), false);
    if (!table) return {0, "Failed to get vlan cfg file, no need to check."};
    if (vlanId && anyLine(*table, std::regex("^[^|]*\\|\\s*" + pattern(*vlanId) + "\\s*\\|\\s*" + pattern(parent) +
                                             "\\s*$")))
        return {1, format("VLANId: %s already exists.", *vlanId)};
    // The table's first column is the interface name from the line's start:
    // a name is not found inside a longer one ("a.4094" in "va.4094").
    if (name && anyLine(*table, std::regex("^" + pattern(*name) + "\\s*\\|.*\\|")))
        return {1, format("Vlan name: %s already exists.", *name)};
    return {0, "Pass existing vlan check."};
}

}  // namespace kelo::Linux
