#include "lib/Linux/nic/Team.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/nic/NicVlan.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/nic/NetworkConfigure.h"

#include <algorithm>
#include <filesystem>

namespace kelo::Linux {
namespace {

namespace fs = std::filesystem;

log::Logger& logger() { return log::commonLogger(); }

std::vector<std::string> entriesOf(const std::string& hostDir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(HostPaths::path(hostDir), ec))
        names.push_back(entry.path().filename().string());
    return names;
}

void resetAttributes(Collector& self, const Value& added) {
    self.updateAttributes([&](Value& bag) {
        Value fresh = kelo::Nic::initialAttributes();
        for (auto& [key, value] : added.items()) fresh[key] = value;
        bag = std::move(fresh);
    });
}

Value teamAttributes() {
    return Value{{"URLId", nullptr},
                 {"Ports", nullptr},
                 {"WorkMode", nullptr},
                 {"MIILinkMonitoringFrequencyMS", nullptr},
                 {"PortType", "Virtual"},
                 {"TaskId", nullptr}};
}
Value bridgeAttributes() { return Value{{"URLId", nullptr}, {"Ports", Value::array()}, {"PortType", "Virtual"}}; }

std::optional<std::string> textFile(const std::string& hostPath) {
    return BaseLibClass::getFileContent(HostPaths::path(hostPath), Nic::isConfigure());
}

}  // namespace

std::vector<std::string> netInterfacesWith(std::string_view subfolder) {
    std::vector<std::string> names;
    for (const std::string& name : entriesOf("/sys/class/net"))
        if (HostPaths::isDirectory("/sys/class/net/" + name + "/" + std::string(subfolder))) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// --- Teams ------------------------------------------------------------------------------------

VirtualIds& Team::ids() {
    static VirtualIds table("team");
    return table;
}

Team::Team() { resetAttributes(*this, teamAttributes()); }

void Team::registerClass() {
    CollectorFactory::add<Team>(std::string(CLASS_PATH),
                                {{"getAllInfo", &Team::getAllInfo}, {"getDynamicInfo", &Team::getDynamicInfo}});
}

void Team::resetForTest() { ids().reset(); }

std::vector<std::string> Team::getItems() {
    std::vector<std::string> names = netInterfacesWith("bonding");
    if (!HostPaths::exists("/sys/module/team")) return names;
    if (execCommand({std::string(TEAM_TOOL), "-h"}).code != 0) return names;
    for (const std::string& name : entriesOf(std::string(VIRTUAL_NET))) {
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        if (HostPaths::isDirectory(std::string(VIRTUAL_NET) + name + "/bridge")) continue;
        if (execCommand({std::string(TEAM_TOOL), name, "ports"}).code == 0) names.push_back(name);
    }
    return names;
}

Value Team::setTeamItemsDict(const std::vector<std::string>& names) { return ids().assign(names); }
std::optional<std::string> Team::getTeamName(const std::string& id) { return ids().nameOf(id); }
std::optional<std::string> Team::getTeamUrlId(const std::string& name) { return ids().idOf(name); }
std::optional<std::string> Team::getBdfNicNameByBDF(const std::string& id) { return getTeamName(id); }
std::optional<std::string> Team::getTeamIdByName(const std::string& name) { return getTeamUrlId(name); }

Value Team::getAllInfo(const CallArgs& items) {
    if (callArg(items, 0).is_null()) {
        setItems(setTeamItemsDict(getItems()));
        return Value();
    }
    return getDynamicInfo(items);
}

Value Team::getDynamicInfo(const CallArgs& items) {
    if (localCyclesTimes() % REINIT_CYCLES == 0) resetAttributes(*this, teamAttributes());
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return resourceNotExist().toValue();
    setAttribute("URLId", id);
    const auto name = getTeamName(id.get<std::string>());
    if (!name) return resourceNotExist().toValue();
    setBdfNicName(*name);
    const std::string dir = std::string(VIRTUAL_NET) + *name;
    if (HostPaths::isDirectory(dir + "/bonding")) {
        if (const auto slaves = textFile(dir + "/bonding/slaves")) {
            Value ports = Value::array();
            for (std::string& port : text::fields(*slaves)) ports.push_back(std::move(port));
            setAttribute(std::string(NetworkConfigure::sPORTS), std::move(ports));
        } else {
            logger().debug("Fail to get slaves : %s.", dir + "/bonding/slaves");
        }
        const auto mode = textFile(dir + "/bonding/mode");
        setAttribute(std::string(NetworkConfigure::sWORKMODE), mode ? Value(*mode) : Value());
        const auto miimon = textFile(dir + "/bonding/miimon");
        setAttribute(std::string(NetworkConfigure::sMIIMON), miimon ? Value(*miimon) : Value());
    } else {
        const ResultPair ports = execCommand({std::string(TEAM_TOOL), *name, "ports"});
        if (ports.code != 0) return resourceNotExist().toValue();
        Value list = Value::array();
        // No member: the tool prints nothing, which reads as one entry.
        for (const std::string& line : text::split(text::stripNewlines(ports.message()), "\n")) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                list.push_back(nullptr);
                continue;
            }
            const size_t next = line.find(':', colon + 1);
            list.push_back(text::strip(line.substr(colon + 1, next == std::string::npos ? next : next - colon - 1)));
        }
        setAttribute(std::string(NetworkConfigure::sPORTS), std::move(list));
        const ResultPair mode = execCommand({std::string(TEAM_TOOL), *name, "getoption", "mode"});
        if (mode.code == 0 && text::strip(mode.message()) != "*NOMODE*")
            setAttribute(std::string(NetworkConfigure::sWORKMODE), text::strip(mode.message()));
    }
    setAttribute(std::string(NetworkConfigure::sNAME), *name);
    setAttribute("PortType", std::string(PORT_TYPE_VIRTUAL));
    getCommonNicInfo(dir, *name);
    return Value();
}

// --- Checks of a team request --------------------------------------------------------------------

namespace {

using NC = NetworkConfigure;

std::string written(const Value& v) { return v.is_string() ? v.get<std::string>() : toDisplayText(v); }

}  // namespace

ResultPair Team::checkPostInfo(const Value& table) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    const Value name = requestMember(table, NC::sNAME);
    if (!name.is_string()) return {1, format("Parameter Name: %s is incorrect.", written(name))};
    const std::string text = name.get<std::string>();
    if (text.size() > NC::maxTeamNameLen)
        return {1, format("The length of Name: %s exceeds %s characters.", text, NC::maxTeamNameLen)};
    if (!NicVlan::isSafeIfaceName(text)) return {1, format("Parameter Name: %s is incorrect.", text)};
    const std::string mode = written(requestMember(table, NC::sWORKMODE));
    const bool known = std::any_of(NC::bondModeMap.begin(), NC::bondModeMap.end(),
                                   [&](const auto& entry) { return entry.first == mode || entry.second == mode; });
    if (!known) return {1, format("Parameter WorkMode: %s is incorrect.", mode)};
    return checkPatchInfo(table);
}

ResultPair Team::checkPatchInfo(const Value& request, bool) {
    if (!request.is_object()) return {1, format("Request data: %s is invalid.", request)};
    if (const Value miimon = requestMember(request, NC::sMIIMON); !miimon.is_null()) {
        const std::string text = written(miimon);
        if (text.empty() || !text::allDigits(text))
            return {1, format("Parameter %s: %s is incorrect.", NC::sMIIMON, text)};
        const auto value = text::toInt<int64_t>(text);
        if (!value || *value < NC::minMiimon || *value > NC::maxMiimon)
            return {1, format("%s: %s must be in the range of [%s-%s].", NC::sMIIMON, text, NC::minMiimon,
                              NC::maxMiimon)};
    }
    if (const Value ports = requestMember(request, NC::sPORTS); !ports.is_null()) {
        if (!ports.is_array()) return {1, format("Parameter Ports: %s is incorrect.", written(ports))};
        const ResultPair present = getIfaceList();
        if (present.code != 0) return present;
        for (const Value& port : ports)
            if (std::find(present.data.begin(), present.data.end(), port) == present.data.end())
                return {1, format("Interface: %s does not exist on this system.", written(port))};
    }
    return Nic::checkPatchInfo(request, false);
}

ResultPair Team::checkObjExist(const Value& table) {
    if (table.is_null()) return {1, "Request data is empty."};
    const Value name = requestMember(table, NC::sNAME);
    if (name.is_string() && isIfaceMaster(name.get<std::string>()))
        return {1, format("Name: %s already exists.", name.get<std::string>())};
    if (ResultPair r = checkPortsIsSlave(requestMember(table, NC::sPORTS)); r.code != 0) return r;
    return {0, "Pass existing object check."};
}

ResultPair Team::checkPortsIsSlave(const Value& ports) {
    if (ports.is_null()) return {0, "Pass existing slave check."};
    if (!ports.is_array()) return {1, format("Ports:%s must be a list.", written(ports))};
    for (const Value& port : ports)
        if (port.is_string() && isIfaceSlave(port.get<std::string>()))
            return {1, format("The %s port is the slave port of a bond.", port.get<std::string>())};
    return {0, "Pass existing slave check."};
}

ResultPair Team::checkAddedPortsIsSlave(const Value& presentPorts, const Value& requestedPorts) {
    if (requestedPorts.is_null()) return {0, "No added ports."};
    if (!requestedPorts.is_array() || !presentPorts.is_array()) return checkPortsIsSlave(requestedPorts);
    Value added = Value::array();
    for (const Value& port : requestedPorts)
        if (std::find(presentPorts.begin(), presentPorts.end(), port) == presentPorts.end()) added.push_back(port);
    return checkPortsIsSlave(added);
}

// --- Bridges ----------------------------------------------------------------------------------

VirtualIds& Bridge::ids() {
    static VirtualIds table("bridge");
    return table;
}

Bridge::Bridge() { resetAttributes(*this, bridgeAttributes()); }

void Bridge::registerClass() {
    CollectorFactory::add<Bridge>(std::string(CLASS_PATH),
                                  {{"getAllInfo", &Bridge::getAllInfo}, {"getDynamicInfo", &Bridge::getDynamicInfo}});
}

void Bridge::resetForTest() { ids().reset(); }

std::vector<std::string> Bridge::getItems() { return netInterfacesWith("bridge"); }

void Bridge::setbridgeItemsDict() { setItems(ids().assign(getItems())); }

std::optional<std::string> Bridge::getBridgeName(const std::string& id) { return ids().nameOf(id); }

Value Bridge::getAllInfo(const CallArgs& items) {
    if (callArg(items, 0).is_null()) {
        setbridgeItemsDict();
        return Value();
    }
    return getDynamicInfo(items);
}

Value Bridge::getDynamicInfo(const CallArgs& items) {
    if (localCyclesTimes() % Team::REINIT_CYCLES == 0) resetAttributes(*this, bridgeAttributes());
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return resourceNotExist().toValue();
    setAttribute("URLId", id);
    const auto name = getBridgeName(id.get<std::string>());
    if (!name) return resourceNotExist().toValue();
    const std::string dir = std::string(Team::VIRTUAL_NET) + *name;
    if (!HostPaths::isDirectory(dir + "/bridge")) return resourceNotExist().toValue();
    if (HostPaths::isDirectory(dir + "/brif")) {
        Value ports = Value::array();
        for (std::string& port : entriesOf(dir + "/brif")) ports.push_back(std::move(port));
        setAttribute(std::string(NetworkConfigure::sPORTS), std::move(ports));
    }
    setAttribute("PortType", std::string(PORT_TYPE_VIRTUAL));
    setAttribute(std::string(NetworkConfigure::sNAME), *name);
    getCommonNicInfo(dir, *name);
    return Value();
}

}  // namespace kelo::Linux
