/*
 * Lists bonds, teams and bridges, reads their state from sysfs or the team tool, and creates,
 * changes and deletes bonds through nmcli. A collection read assigns ids to interface names, and
 * the later reads of single objects turn an id back into a name through that table, so the
 * collection has to be read first. Requests pass the checks of name, mode, monitoring interval and
 * ports, and the do... methods then carry out the steps in order, each stopping at the first
 * failure. A failed creation is rolled back from a list of the connections it made, while a change
 * or deletion stops where it failed. Bridges are only read.
 */
#include "lib/Linux/nic/Team.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/nic/NicAddress.h"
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

// With the error code overload a directory that cannot be opened gives an empty list and no
// exception. The entries come in no defined order.
std::vector<std::string> entriesOf(const std::string& hostDir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(HostPaths::path(hostDir), ec))
        names.push_back(entry.path().filename().string());
    return names;
}

// Puts the extra keys over the common initial ones and swaps the result in within one update, so
// no reader of the bag meets a half-filled set. Values of keys in neither set are dropped.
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
// Ports begins as an empty list, where a team's begins as null: a bridge whose brif directory is
// missing thus shows no ports.
Value bridgeAttributes() { return Value{{"URLId", nullptr}, {"Ports", Value::array()}, {"PortType", "Virtual"}}; }

std::optional<std::string> textFile(const std::string& hostPath) {
    return BaseLibClass::getFileContent(HostPaths::path(hostPath), Nic::isConfigure());
}

}  // namespace

// Tells the kind of an interface by a subfolder, such as "bonding" or "bridge", that the kernel
// creates only for that kind. Sorting makes the result independent of the directory order, so the
// ids assigned from it do not depend on that either.
std::vector<std::string> netInterfacesWith(std::string_view subfolder) {
    std::vector<std::string> names;
    for (const std::string& name : entriesOf("/sys/class/net"))
        if (HostPaths::isDirectory("/sys/class/net/" + name + "/" + std::string(subfolder))) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// --- Teams ------------------------------------------------------------------------------------

VirtualIds& Team::ids() {
    // One table for the whole process, shared by the static lookups. Statistics::interfaceOf picks
    // this class by the same word at the start of an id.
    static VirtualIds table("team");
    return table;
}

Team::Team() { resetAttributes(*this, teamAttributes()); }

void Team::registerClass() {
    CollectorFactory::add<Team>(std::string(CLASS_PATH), {{"getAllInfo", &Team::getAllInfo},
                                                          {"getDynamicInfo", &Team::getDynamicInfo},
                                                          {"postRequest", &Team::postRequest},
                                                          {"deleteRequest", &Team::deleteRequest}});
}

void Team::resetForTest() { ids().reset(); }

// Bonds come first, in sorted order, followed by team devices. The tests for the kernel module and
// for a working tool come before the loop, so a host without teams does not start one process per
// interface.
std::vector<std::string> Team::getItems() {
    std::vector<std::string> names = netInterfacesWith("bonding");
    if (!HostPaths::exists("/sys/module/team")) return names;
    if (execCommand({std::string(TEAM_TOOL), "-h"}).code != 0) return names;
    for (const std::string& name : entriesOf(std::string(VIRTUAL_NET))) {
        // What remains after leaving out bonds and bridges is asked of the tool, and an interface
        // counts as a team only if the tool can list its ports.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        if (HostPaths::isDirectory(std::string(VIRTUAL_NET) + name + "/bridge")) continue;
        if (execCommand({std::string(TEAM_TOOL), name, "ports"}).code == 0) names.push_back(name);
    }
    return names;
}

// The order of the names matters to the caller, as the returned value becomes the item list of the
// collection.
Value Team::setTeamItemsDict(const std::vector<std::string>& names) { return ids().assign(names); }
std::optional<std::string> Team::getTeamName(const std::string& id) { return ids().nameOf(id); }
std::optional<std::string> Team::getTeamUrlId(const std::string& name) { return ids().idOf(name); }
std::optional<std::string> Team::getBdfNicNameByBDF(const std::string& id) { return getTeamName(id); }
std::optional<std::string> Team::getTeamIdByName(const std::string& name) { return getTeamUrlId(name); }

// Without an id this is the collection read, which rebuilds the list and the id table; with an id
// it is the read of one team.
Value Team::getAllInfo(const CallArgs& items) {
    if (callArg(items, 0).is_null()) {
        setItems(setTeamItemsDict(getItems()));
        return Value();
    }
    return getDynamicInfo(items);
}

// Handles two kinds of device under one model. A bonding directory means a bond, read from its
// files; anything else is taken as a team device and asked through the tool, whose failure gives
// the not-exist answer.
Value Team::getDynamicInfo(const CallArgs& items) {
    // True at cycle 0 and at each multiple of the constant. In between, values that a step cannot
    // read stay as the last cycle left them.
    if (localCyclesTimes() % REINIT_CYCLES == 0) resetAttributes(*this, teamAttributes());
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return resourceNotExist().toValue();
    setAttribute("URLId", id);
    const auto name = getTeamName(id.get<std::string>());
    if (!name) return resourceNotExist().toValue();
    setBdfNicName(*name);
    const std::string dir = std::string(VIRTUAL_NET) + *name;
    if (HostPaths::isDirectory(dir + "/bonding")) {
        // The file holds the names separated by blanks, so "eth0 eth1" becomes a list of two. If
        // it cannot be read, Ports keeps its former value, whereas the mode and the interval below
        // turn null.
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
            // The port name stands between the first and the second colon: "2: eth0: up" has them
            // at positions 1 and 7, and the five characters between, stripped, give "eth0". A line
            // without a colon adds null to the list.
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                list.push_back(nullptr);
                continue;
            }
            const size_t next = line.find(':', colon + 1);
            // Without a second colon npos is passed as the length, and substr then takes the rest
            // of the line.
            list.push_back(text::strip(line.substr(colon + 1, next == std::string::npos ? next : next - colon - 1)));
        }
        setAttribute(std::string(NetworkConfigure::sPORTS), std::move(list));
        const ResultPair mode = execCommand({std::string(TEAM_TOOL), *name, "getoption", "mode"});
        // The tool prints this marker for a team that has no mode set. WorkMode is then left as it
        // is, null after a reset.
        if (mode.code == 0 && text::strip(mode.message()) != "*NOMODE*")
            setAttribute(std::string(NetworkConfigure::sWORKMODE), text::strip(mode.message()));
    }
    setAttribute(std::string(NetworkConfigure::sNAME), *name);
    setAttribute("PortType", std::string(PORT_TYPE_VIRTUAL));
    // Comes after the member and mode steps, so a device that proved not to exist never gets this
    // far.
    getCommonNicInfo(dir, *name);
    return Value();
}

// --- Checks of a team request --------------------------------------------------------------------

namespace {

using NC = NetworkConfigure;

// Text is taken as it is, without the quotes a JSON dump would add; other types take their display
// form. The checks and the command arguments share it, so 100 and "100" are treated alike.
std::string written(const Value& v) { return v.is_string() ? v.get<std::string>() : toDisplayText(v); }

}  // namespace

// Checks what only a creation needs, the name and the mode, and then leaves the members a change
// may carry as well to checkPatchInfo.
ResultPair Team::checkPostInfo(const Value& table) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    const Value name = requestMember(table, NC::sNAME);
    if (!name.is_string()) return {1, format("Parameter Name: %s is incorrect.", written(name))};
    const std::string text = name.get<std::string>();
    if (text.size() > NC::maxTeamNameLen)
        return {1, format("The length of Name: %s exceeds %s characters.", text, NC::maxTeamNameLen)};
    // The name later becomes an nmcli argument and part of a sysfs path, so its characters are
    // checked and not only its length.
    if (!NicVlan::isSafeIfaceName(text)) return {1, format("Parameter Name: %s is incorrect.", text)};
    const std::string mode = written(requestMember(table, NC::sWORKMODE));
    // The mode may be given in either spelling, as the key or as the value of an entry of the map.
    const bool known = std::any_of(NC::bondModeMap.begin(), NC::bondModeMap.end(),
                                   [&](const auto& entry) { return entry.first == mode || entry.second == mode; });
    if (!known) return {1, format("Parameter WorkMode: %s is incorrect.", mode)};
    return checkPatchInfo(table);
}

// Members that are null or missing are not checked, so a change may carry just a few of them. The
// rest of the request is judged by the general port check at the end.
ResultPair Team::checkPatchInfo(const Value& request, bool) {
    if (!request.is_object()) return {1, format("Request data: %s is invalid.", request)};
    if (const Value miimon = requestMember(request, NC::sMIIMON); !miimon.is_null()) {
        const std::string text = written(miimon);
        // Demanding digits only refuses a sign, a fraction or blanks before the conversion. A
        // number too long for int64_t passes here and is refused by the range test, since it
        // converts to nothing.
        if (text.empty() || !text::allDigits(text))
            return {1, format("Parameter %s: %s is incorrect.", NC::sMIIMON, text)};
        const auto value = text::toInt<int64_t>(text);
        if (!value || *value < NC::minMiimon || *value > NC::maxMiimon)
            return {1, format("%s: %s must be in the range of [%s-%s].", NC::sMIIMON, text, NC::minMiimon,
                              NC::maxMiimon)};
    }
    if (const Value ports = requestMember(request, NC::sPORTS); !ports.is_null()) {
        if (!ports.is_array()) return {1, format("Parameter Ports: %s is incorrect.", written(ports))};
        // The interface list is fetched once for all ports, and only if the request names ports.
        // Entries are compared as values, so a port given as a number matches no name.
        const ResultPair present = getIfaceList();
        if (present.code != 0) return present;
        for (const Value& port : ports)
            if (std::find(present.data.begin(), present.data.end(), port) == present.data.end())
                return {1, format("Interface: %s does not exist on this system.", written(port))};
    }
    return Nic::checkPatchInfo(request, false);
}

// Refuses a name that already belongs to a master interface, then ports that already serve another
// one. A name that is not text passes here, as checkPostInfo is the one to refuse it.
ResultPair Team::checkObjExist(const Value& table) {
    if (table.is_null()) return {1, "Request data is empty."};
    const Value name = requestMember(table, NC::sNAME);
    if (name.is_string() && isIfaceMaster(name.get<std::string>()))
        return {1, format("Name: %s already exists.", name.get<std::string>())};
    if (ResultPair r = checkPortsIsSlave(requestMember(table, NC::sPORTS)); r.code != 0) return r;
    return {0, "Pass existing object check."};
}

// Ends at the first port that is already a slave. Entries that are not text are passed over,
// because they cannot name an interface.
ResultPair Team::checkPortsIsSlave(const Value& ports) {
    if (ports.is_null()) return {0, "Pass existing slave check."};
    if (!ports.is_array()) return {1, format("Ports:%s must be a list.", written(ports))};
    for (const Value& port : ports)
        if (port.is_string() && isIfaceSlave(port.get<std::string>()))
            return {1, format("The %s port is the slave port of a bond.", port.get<std::string>())};
    return {0, "Pass existing slave check."};
}

// The team's own members are slaves already and must not fail the check, so only new ones are
// tested: with eth0 and eth1 present and eth1 and eth2 requested, only eth2 is. If either side is
// not a list, the whole request is checked.
ResultPair Team::checkAddedPortsIsSlave(const Value& presentPorts, const Value& requestedPorts) {
    if (requestedPorts.is_null()) return {0, "No added ports."};
    if (!requestedPorts.is_array() || !presentPorts.is_array()) return checkPortsIsSlave(requestedPorts);
    Value added = Value::array();
    for (const Value& port : requestedPorts)
        if (std::find(presentPorts.begin(), presentPorts.end(), port) == presentPorts.end()) added.push_back(port);
    return checkPortsIsSlave(added);
}

// --- Team requests -------------------------------------------------------------------------

namespace {

// The uuid in the tool's "Connection '<name>' (<uuid>) successfully added.".
std::string printedUuid(const std::string& output) {
    // Searches from the end, because the connection name comes earlier in the text and may hold
    // parentheses itself. If there is no pair the result is empty, and callers fall back to the
    // connection name.
    const size_t close = output.rfind(')');
    const size_t open = close == std::string::npos ? close : output.rfind('(', close);
    if (open == std::string::npos) return "";
    return output.substr(open + 1, close - open - 1);
}

}  // namespace

// The third argument decides: "POSTACTION" changes the team named by the second, anything else
// creates a new one. Both check for nmcli first, since every later step runs it.
Value Team::postRequest(const CallArgs& args) {
    const Value& body = callArg(args, 0);
    const Value& teamId = callArg(args, 1);
    const Value& kind = callArg(args, 2);
    logger().info(log::unSyslog, "post %s_%s_%s.", MODEL, teamId, kind);
    if (checkNmcliExist().code != 0) return ResultPair{400, std::string(NMCLI_MISSING)}.toValue();
    if (kind == "POSTACTION") {
        // Name and WorkMode are absent from this table, though the one for creating has them. Here
        // the boot setting starts as null, while a new team starts with "yes".
        Value table{{std::string(NC::sLINKSTATUS), nullptr},
                    {std::string(NC::sIPV4ADDRLIST), nullptr},
                    {std::string(NC::sMIIMON), nullptr},
                    {std::string(NC::sPORTS), nullptr},
                    {std::string(NC::sONBOOTCAMEL), nullptr}};
        return postActionRequestWithModelName(body, std::move(table), std::string(MODEL), {teamId}).toValue();
    }
    Value table{{std::string(NC::sNAME), nullptr},
                {std::string(NC::sWORKMODE), nullptr},
                {std::string(NC::sPORTS), nullptr},
                {std::string(NC::sMIIMON), nullptr},
                {std::string(NC::sLINKSTATUS), nullptr},
                {std::string(NC::sIPV4ADDRLIST), nullptr},
                {std::string(NC::sONBOOTCAMEL), "yes"}};
    return postRequestWithModelName(
               body, std::move(table),
               {std::string(NC::sNAME), std::string(NC::sWORKMODE), std::string(NC::sMIIMON)},
               std::string(MODEL), {})
        .toValue();
}

// The id is the second argument, as in postRequest; the first is not used.
Value Team::deleteRequest(const CallArgs& args) {
    logger().info(log::unSyslog, "delete %s_%s.", MODEL, callArg(args, 1));
    if (checkNmcliExist().code != 0) return ResultPair{400, std::string(NMCLI_MISSING)}.toValue();
    return deleteRequestWithModelName(std::string(MODEL), {callArg(args, 1)}).toValue();
}

// The name depends on the port alone, so the steps that add, activate and replace a slave
// connection can each work it out without passing it along.
std::string Team::slaveConnection(const std::string& port) { return std::string(SLAVE_PREFIX) + "-" + port; }

// Connection and interface get the same name. On success the message is the uuid nmcli printed, or
// empty text if none was found, and doPostRequest uses it for the roll back.
ResultPair Team::addBondMaster(const std::string& name, const Value& mode, const Value& miimon) {
    const ResultPair r = changeNetwork({"nmcli", "con", "add", "type", "bond", "con-name", name, "ifname", name,
                                        "mode", written(mode), "miimon", written(miimon)});
    if (r.code != 0) return {r.code, format("Failed to add bond. Cause: %s.", r.message())};
    return {0, printedUuid(r.message())};
}

ResultPair Team::addBondSlave(const std::string& port, const std::string& master) {
    const std::string connection = slaveConnection(port);
    // nmcli allows several connections of one name, so a leftover from an earlier bond is removed
    // first. The result is ignored, because usually there is none to delete.
    changeNetwork({"nmcli", "con", "delete", connection});
    const ResultPair r = changeNetwork(
        {"nmcli", "con", "add", "type", "bond-slave", "con-name", connection, "ifname", port, "master", master});
    if (r.code != 0) return {r.code, format("Failed to add bond slave. Cause: %s.", r.message())};
    return {0, printedUuid(r.message())};
}

// Each connection is added to the list as soon as it exists. If the third of three ports fails,
// the first two are already listed and the caller can undo them.
ResultPair Team::doAddBondSlave(const Value& table, std::vector<std::string>& made) {
    const Value ports = requestMember(table, NC::sPORTS);
    const std::string master = written(requestMember(table, NC::sNAME));
    if (ports.is_array()) {
        for (const Value& port : ports) {
            const ResultPair r = addBondSlave(written(port), master);
            if (r.code != 0) return r;
            // No uuid printed: the name this call gave it is all there is.
            made.push_back(r.message().empty() ? slaveConnection(written(port)) : r.message());
        }
    }
    return {0, "Add bond slaves successfully."};
}

// The slaves are brought up before the master, and the first that fails ends the sequence with the
// master not activated.
ResultPair Team::activeBondConnection(const std::string& master, const Value& ports) {
    if (ports.is_array()) {
        for (const Value& port : ports)
            if (ResultPair r = activateConnection(slaveConnection(written(port)), true); r.code != 0) return r;
    }
    return activateConnection(master, true);
}

// With isConnectionName false the name is a device, and its connection is looked up first. The
// qualified call reaches the base class method that this one hides; without the qualifier it would
// call itself.
ResultPair Team::deleteConnection(const std::string& name, bool isConnectionName) {
    std::string connection = name;
    if (!isConnectionName) {
        const ResultPair found = getConnectionByDevice(name);
        if (found.code != 0) return found;
        connection = found.message();
    }
    const ResultPair r = Nic::deleteConnection(connection);
    if (r.code != 0) return {r.code, format("Failed to delete %s. Cause: %s.", connection, r.message())};
    return {0, format("Delete %s successfully.", connection)};
}

// The sign before the property makes nmcli add to or take from the address list instead of
// replacing it, so several entries can be applied one after another. The mask is turned into a
// prefix length, such as 24 for a mask of 24 bits.
ResultPair Team::configIPv4(const std::string& connection, const Value& entry, int64_t action) {
    const std::string prefix =
        NicAddress::getNumForMask(written(requestMember(entry, NC::sSUBNETMASK))).value_or("None");
    Command cmd{"nmcli", "con", "mod", connection, "ipv4.method", "manual",
                std::string(action == delIndex ? "-" : "+") + "ipv4.addresses",
                written(requestMember(entry, NC::sADDRESS)) + "/" + prefix};
    // The gateway is a single value and is set without a sign, so with several entries the last
    // one that has a gateway wins.
    if (const Value gateway = requestMember(entry, NC::sGATEWAY); gateway.is_string() && !gateway.empty()) {
        cmd.push_back("ipv4.gateway");
        cmd.push_back(gateway.get<std::string>());
    }
    const ResultPair r = changeNetwork(cmd);
    if (r.code != 0) return {r.code, format("Failed to modify ipv4. Cause: %s.", r.message())};
    return {0, "Modify ipv4 successfully."};
}

// Takes the device name and finds the connection behind it, as the boot setting belongs to the
// connection and not to the interface.
ResultPair Team::configTeamOnboot(const std::string& device, const Value& onBoot) {
    const ResultPair found = getConnectionByDevice(device);
    if (found.code != 0) return found;
    const ResultPair r =
        changeNetwork({"nmcli", "con", "mod", found.message(), "+connection.autoconnect", written(onBoot)});
    if (r.code != 0) return {r.code, format("Failed to config onboot attribute. Cause: %s.", r.message())};
    return {0, "Config onboot attribute successfully."};
}

// The first entry's origin decides for the whole list. DHCP and none go through
// configAddressOrigin and ignore the remaining entries, while any other origin applies every entry
// as a fixed address.
ResultPair Team::configTeamIPInfo(const Value& table) {
    const ResultPair found = getConnectionByDevice(written(requestMember(table, NC::sNAME)));
    if (found.code != 0) return found;
    const std::string connection = found.message();
    const Value entries = requestMember(table, NC::sIPV4ADDRLIST);
    // Without entries the connection is still set to an origin other than DHCP, so a new team does
    // not wait for a lease nobody asked for.
    if (!entries.is_array() || entries.empty()) {
        if (ResultPair r = configAddressOrigin(connection, false); r.code != 0) return r;
        return {0, "No need to config IP info."};
    }
    const Value origin = requestMember(entries[0], NC::sADDRESSORIGIN);
    // An entry without an origin counts as static, since it carries an address.
    const std::string form = origin.is_null() ? std::string(NC::sSTATIC) : written(origin);
    if (form == NC::sDHCP || form == NC::sNONE) {
        if (ResultPair r = configAddressOrigin(connection, form == NC::sDHCP); r.code != 0) return r;
    } else {
        for (const Value& entry : entries)
            if (ResultPair r = configIPv4(connection, entry, addIndex); r.code != 0) return r;
    }
    return {0, "Config team IP successfully."};
}

// Goes backwards, so the slaves are removed before the master, which is the first entry. Results
// are ignored so that one failed deletion does not keep the others from being tried.
void Team::rollBack(const std::vector<std::string>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) Nic::deleteConnection(*it);
    reloadnmcli();
}

Value Team::createConfDict(const std::string& name) {
    addBondMaster(name, attribute(NC::sWORKMODE), attribute(NC::sMIIMON));
    return Value::object();
}

// Adds the master, then runs the remaining steps as one unit with rollBack as the way to undo
// them. The order is slaves, link state, boot setting, addresses, reload, activation, and last the
// lookup of the new resource's location.
ResultPair Team::doPostRequest(const Value& table, const std::string& modelName, const Value&, const Value&) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    const std::string name = written(requestMember(table, NC::sNAME));
    // A failed add made nothing: a connection the device had stays.
    const ResultPair master = addBondMaster(name, requestMember(table, NC::sWORKMODE), requestMember(table, NC::sMIIMON));
    if (master.code != 0) return {1, master.message()};
    // The list starts with the master, by uuid if one was printed. A uuid points to exactly the
    // connection made here, even if another has the same name.
    std::vector<std::string> made{master.message().empty() ? name : master.message()};
    const auto steps = [&]() -> ResultPair {
        if (ResultPair r = doAddBondSlave(table, made); r.code != 0) return r;
        if (const Value link = requestMember(table, NC::sLINKSTATUS); !link.is_null()) {
            // Everything but the link-down text counts as up; a missing value skips the step.
            if (ResultPair r = configIPLinkStatus(name, link != std::string(NC::sLINKDOWN)); r.code != 0) return r;
        }
        if (ResultPair r = configTeamOnboot(name, requestMember(table, NC::sONBOOTCAMEL)); r.code != 0) return r;
        if (ResultPair r = configTeamIPInfo(table); r.code != 0) return r;
        // The profiles were only edited so far; nmcli reloads them here so that the activation
        // works on the finished state.
        if (ResultPair r = reloadnmcli(); r.code != 0) return r;
        if (ResultPair r = activeBondConnection(name, requestMember(table, NC::sPORTS)); r.code != 0) return r;
        ResultPair location = getAddedLocation(modelName, name, Value());
        if (location.code != 0) return location;
        return {0, format("location:%s", location.message())};
    };
    return undoneOnFailure(steps, [&] { rollBack(made); });
}

// Works from the top down: VLANs on the team, then the members' connections, then the team's own.
// There is no roll back, so a failure leaves what was already deleted gone.
ResultPair Team::doDeleteRequest(const Value&, const std::string& modelName, const Value& item1, const Value&) {
    const std::string teamId = written(item1);
    const auto vlans = LibAdapter::getExistResource("TeamVlan", LibAdapter::ITEMS_SLOT, {item1});
    if (vlans && vlans->is_array()) {
        for (const Value& vlanId : *vlans) {
            const auto object = LibAdapter::getClassObjectByItems("TeamVlan", {item1, vlanId});
            // The cast gives null both when no object was found and when it is not a VLAN, and
            // both end with the same answer.
            auto* vlan = dynamic_cast<VirtualVlan*>(object.get());
            if (!vlan) return {1, "The resource not exists."};
            if (ResultPair r = vlan->deleteVlan(teamId, vlanId); r.code != 0) return r;
        }
    }
    // The members come from this object's attributes, as last read, because a delete request
    // carries none.
    const Value ports = attribute(NC::sPORTS);
    if (ports.is_array()) {
        for (const Value& port : ports)
            if (port.is_string()) {
                // The ports are devices here, so the connection behind each is looked up, unlike
                // rollBack, which already holds connections.
                if (ResultPair r = deleteConnection(port.get<std::string>(), false); r.code != 0) return r;
            }
    }
    if (ResultPair r = deleteConnection(nicName(), false); r.code != 0) return r;
    if (ResultPair r = reloadnmcli(); r.code != 0) return r;
    // A reply without a status gives null, which is not 200, so it counts as a failed refresh too.
    if (refreshWhileConfiguring(modelName, "All", true, "TeamVlan").value("status", Value()) != 200)
        return {1, "Failed to refresh resource."};
    return {0, "Delete bond successfully."};
}

namespace {

// A value that is not a list holds nothing, so with Ports still null every requested port counts
// as new.
bool holds(const Value& list, const Value& item) {
    return list.is_array() && std::find(list.begin(), list.end(), item) != list.end();
}

// Sorting lets two port lists be compared whatever order the kernel and the request give them in.
std::vector<std::string> sortedTexts(const Value& list) {
    std::vector<std::string> texts;
    if (list.is_array())
        for (const Value& item : list) texts.push_back(written(item));
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace

// Works out the difference and touches only that: with eth0 and eth1 present and eth1 and eth2
// requested, eth0 is removed, eth2 is added and eth1 keeps running. Null means the request does
// not speak of ports, while an empty list removes them all.
ResultPair Team::changBondPorts(const std::string& connection, const Value& requested) {
    if (requested.is_null()) return {0, "No need change bond ports."};
    const Value present = attribute(NC::sPORTS);
    Value added = Value::array();
    for (const Value& port : requested)
        if (!holds(present, port)) added.push_back(port);
    Value removed = Value::array();
    // Team devices can have null entries in Ports, and these name no device whose connection could
    // be deleted.
    if (present.is_array())
        for (const Value& port : present)
            if (port.is_string() && !holds(requested, port)) removed.push_back(port);
    // Comes before the first deletion, so a port that belongs to another bond stops the change
    // while the present members are still in place.
    if (ResultPair r = checkPortsIsSlave(added); r.code != 0) return r;
    for (const Value& port : removed)
        if (ResultPair r = deleteConnection(port.get<std::string>(), false); r.code != 0) return r;
    for (const Value& port : added) {
        if (ResultPair r = addBondSlave(written(port), connection); r.code != 0) return r;
        if (ResultPair r = activateConnection(slaveConnection(written(port)), true); r.code != 0) return r;
    }
    // Nothing is activated for the bond itself here; the flag tells doPostActionRequest to do it
    // once, after all changes.
    if (!added.empty() || !removed.empty()) setIsNeedActivate(true);
    return {0, "Modify bond ports successfully."};
}

// Compares numbers and not texts, so 100, "100" and a file value with a line end are equal and
// cause no needless reactivation.
ResultPair Team::changBondMiimon(const std::string& connection, const Value& requested, const Value& present) {
    const auto number = [](const Value& v) { return text::toInt<int64_t>(text::strip(written(v))); };
    const auto wanted = number(requested);
    // A request that is no number gives an empty optional, and two empty optionals compare equal;
    // testing wanted first keeps that from passing as no change.
    if (!present.is_null() && wanted && wanted == number(present)) return {0, "No need change miimon."};
    // The plus sign changes this one option within the bond options, so the mode set at creation
    // stays.
    const ResultPair r =
        changeNetwork({"nmcli", "con", "mod", connection, "+bond.options", "miimon=" + written(requested)});
    if (r.code != 0) return {r.code, format("Failed to modify miimon. Cause: %s.", r.message())};
    setIsNeedActivate(true);
    return {0, "Modify miimon successfully."};
}

// The kernel updates the slaves file some time after the activation, so it is read up to ten
// times, a second apart. Running out of tries is not reported, and the caller goes on to its
// refresh.
void Team::checkPortsRefresh(const std::string& name, const Value& requested) {
    const std::vector<std::string> wanted = sortedTexts(requested);
    const std::string slaves = std::string(VIRTUAL_NET) + name + "/bonding/slaves";
    for (int attempt = 0; attempt < 10; ++attempt) {
        Value members = Value::array();
        if (const auto content = textFile(slaves))
            for (std::string& port : text::fields(*content)) members.push_back(std::move(port));
        // An unreadable file gives an empty list here, which matches only if no ports were
        // requested.
        if (sortedTexts(members) == wanted) return;
        pause(std::chrono::seconds(1));
    }
}

// Applies a change in a fixed order: link, boot setting and addresses first, then a reload, then
// ports and monitoring interval, another reload, and one activation if something asked for it. A
// failure ends it at that step, and earlier steps stay applied.
ResultPair Team::doPostActionRequest(const Value& table, const std::string& modelName, const Value& item1,
                                     const Value& item2) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    Value request = table;
    // The flag lives on the object, so one left from an earlier request has to be cleared before
    // the steps below may set it.
    setIsNeedActivate(false);
    const Value link = requestMember(request, NC::sLINKSTATUS);
    // Runs before the boot setting is read from the request further down, and gets the copy made
    // above, as table itself is const.
    handleOnBoot(request, link, attribute(NC::sLINKSTATUS));
    const std::string name = written(attribute("NICName"));
    // Looked up before the first change, so a device without a connection fails with nothing
    // altered.
    const ResultPair found = getConnectionByDevice(name);
    if (found.code != 0) return found;
    const std::string connection = found.message();
    if (!link.is_null()) {
        if (ResultPair r = configIPLinkStatus(name, link != std::string(NC::sLINKDOWN)); r.code != 0) return r;
    }
    if (ResultPair r = configTeamOnboot(name, requestMember(request, NC::sONBOOTCAMEL)); r.code != 0) return r;
    if (ResultPair r = configIPInfo(name, request, attribute(NC::sIPV4ADDRLIST)); r.code != 0) return r;
    if (ResultPair r = writeConfigFile(request, name, false); r.code != 0) return r;
    if (ResultPair r = reloadnmcli(); r.code != 0) return r;
    const Value ports = requestMember(request, NC::sPORTS);
    if (!ports.is_null()) {
        if (ResultPair r = changBondPorts(connection, ports); r.code != 0) return r;
    }
    if (const Value miimon = requestMember(request, NC::sMIIMON); !miimon.is_null()) {
        if (ResultPair r = changBondMiimon(connection, miimon, attribute(NC::sMIIMON)); r.code != 0) return r;
    }
    if (ResultPair r = reloadnmcli(); r.code != 0) return r;
    // Reactivating interrupts traffic, so it is done only when the flag was raised, and after both
    // changes so that one time is enough.
    if (getIsNeedActivate()) {
        if (ResultPair r = activateConnection(connection, true); r.code != 0) return r;
    }
    // Waits before the refresh below, which would otherwise read and publish the old member list.
    if (!ports.is_null()) checkPortsRefresh(name, ports);
    if (refreshWhileConfiguring(modelName, "Dynamic", false, nullptr, {item1, item2}).value("status", Value()) != 200)
        return {1, "Failed to refresh resource."};
    return {0, "Modify bond information successfully."};
}

// Makes a copy of the concrete type, so a worker that holds it through the base pointer still runs
// the team's own methods.
std::shared_ptr<Nic> Team::doDeepCopyObj() const {
    auto copy = std::make_shared<Team>();
    copyForWorker(*copy);
    return copy;
}

// --- Bridges ----------------------------------------------------------------------------------

VirtualIds& Bridge::ids() {
    // A table of its own, so a team and a bridge of the same name do not share an entry; the word
    // is also the prefix that Statistics::interfaceOf looks for.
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

// Assigning the ids and publishing the item list happen together, so the listed ids are those that
// getBridgeName can turn back into names.
void Bridge::setbridgeItemsDict() { setItems(ids().assign(getItems())); }

std::optional<std::string> Bridge::getBridgeName(const std::string& id) { return ids().nameOf(id); }

// The same split as for teams: no id rebuilds the collection, an id reads one bridge.
Value Bridge::getAllInfo(const CallArgs& items) {
    if (callArg(items, 0).is_null()) {
        setbridgeItemsDict();
        return Value();
    }
    return getDynamicInfo(items);
}

Value Bridge::getDynamicInfo(const CallArgs& items) {
    // Uses the team's constant, so both models drop stale values after the same number of cycles.
    if (localCyclesTimes() % Team::REINIT_CYCLES == 0) resetAttributes(*this, bridgeAttributes());
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return resourceNotExist().toValue();
    setAttribute("URLId", id);
    const auto name = getBridgeName(id.get<std::string>());
    if (!name) return resourceNotExist().toValue();
    const std::string dir = std::string(Team::VIRTUAL_NET) + *name;
    // The id table may be older than the system's state, so a bridge removed since then, or an
    // interface that took its name, is caught here.
    if (!HostPaths::isDirectory(dir + "/bridge")) return resourceNotExist().toValue();
    // Each entry of brif is named after a port of the bridge. An existing but empty directory sets
    // an empty list, while a missing one leaves Ports as it was.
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
