/*
 * Reads, creates, changes and deletes VLAN interfaces on a parent port, with a variant for parents
 * that are teams or bridges. Reads take the id and parent columns of the VLAN table, either to
 * list the ids on a parent or to fill the attributes of one VLAN. Requests pass through
 * postRequest or deleteRequest with a table of defaults; the checks complete that table, and the
 * do... methods then run `ip link` and update the configuration file. Both sides share the
 * attribute bag and parent_, which a read sets and configVlans uses when nicName() is empty.
 */
#include "lib/Linux/nic/NicVlan.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/nic/Team.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/nic/NetworkConfigure.h"
#include "lib/common/nic/NicVlan.h"

#include <regex>
#include <sstream>

namespace kelo::Linux {
namespace {

using NC = NetworkConfigure;

log::Logger& logger() { return log::commonLogger(); }

// configVlans picks an entry by index and uses it both as the `ip link` command word and in its
// messages, so the order matters: 0 adds, 1 deletes.
const char* const VLAN_ACTIONS[] = {"add", "del"};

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

// The table is searched one line at a time so that "^" and "$" in the caller's expression bind to
// a single row and not to the whole text.
bool anyLine(const std::string& table, const std::regex& re) {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, re)) return true;
    return false;
}

// A value as the request wrote it: a text as it is, anything else printed.
std::string written(const Value& v) { return v.is_string() ? v.get<std::string>() : toDisplayText(v); }

bool isNumberText(const std::string& s) { return !s.empty() && text::allDigits(s); }

// The three columns of a VLAN table line, blanks stripped; none for a
// header line.
std::optional<std::array<std::string, 3>> columns(const std::string& line) {
    // A row such as "eth0.100 | 100 | eth0" gives {"eth0.100", "100", "eth0"}: interface name,
    // VLAN id, parent. Any other number of parts is not a row.
    const auto parts = text::split(line, "|");
    if (parts.size() != 3) return std::nullopt;
    return std::array<std::string, 3>{text::strip(parts[0]), text::strip(parts[1]), text::strip(parts[2])};
}

}  // namespace

// The VLAN attributes are laid over what the bag already holds, and a name present in both takes
// the VLAN value.
NicVlan::NicVlan() {
    updateAttributes([](Value& bag) {
        const Value added = kelo::NicVlan::initialAttributes();
        for (auto& [name, value] : added.items()) bag[name] = value;
    });
}

void NicVlan::registerClass() {
    CollectorFactory::add<NicVlan>(std::string(CLASS_PATH), {{"getAllInfo", &NicVlan::getAllInfo},
                                                             {"getDynamicInfo", &NicVlan::getDynamicInfo},
                                                             {"postRequest", &NicVlan::postRequest},
                                                             {"deleteRequest", &NicVlan::deleteRequest}});
    log::collectLogUnsuppressFunc(__FILE__, {"postRequest", "deleteRequest"});
}

// --- Reading ---------------------------------------------------------------------------------

Value NicVlan::getAllInfo(const CallArgs& items) { return getDynamicInfo(items); }

// Takes the port id and a VLAN id. Without a VLAN id it stores the list of ids found on the port
// through setItems; with one it fills the attributes of that VLAN. Success returns a null Value in
// both cases, and a port or VLAN that is not found returns the resourceNotExist value.
Value NicVlan::getDynamicInfo(const CallArgs& items) {
    const Value& portValue = callArg(items, 0);
    const Value& vlanId = callArg(items, 1);
    const bool isList = vlanId.is_null();
    if (!portValue.is_string()) return resourceNotExist().toValue();
    const std::string fullId = portValue.get<std::string>();
    const auto name = getNicNameByBDF(fullId);
    // On the first read, and again whenever the cycle count is a multiple of REINIT_CYCLES,
    // everything kept is dropped and the port is checked to exist. The cycles between reuse the
    // stored attributes and the stored address block.
    if (attribute("RootBDF").is_null() || localCyclesTimes() % REINIT_CYCLES == 0) {
        updateAttributes([](Value& bag) {
            Value fresh = kelo::Nic::initialAttributes();
            const Value added = kelo::NicVlan::initialAttributes();
            for (auto& [key, value] : added.items()) fresh[key] = value;
            // The whole bag is replaced rather than merged, so values from an earlier cycle that
            // are no longer reported do not linger.
            bag = std::move(fresh);
        });
        // Clearing this makes getCommonVlanInfo fetch the address block again, as it does so only
        // when none is stored.
        setLocalIpShow(std::nullopt);
        const auto id = checkBdfPortNum(fullId);
        if (!id || !portExists(*id)) return resourceNotExist().toValue();
    }
    // Without a VLAN table or a port name there can be no VLANs to report: that is an empty list
    // for a list read, but a missing resource when one VLAN was asked for.
    if (!HostPaths::exists(VLAN_CONFIG) || !name) {
        if (!isList) return resourceNotExist().toValue();
        setItems(Value::array());
        return Value();
    }
    // Kept for configVlans, which takes the parent from here when nicName() is empty.
    parent_ = *name;
    if (isList) {
        setItems(getItems(*name));
        return Value();
    }
    return getCommonVlanInfo(*name, vlanId);
}

// Ids are returned as the texts of the table. For parent "eth0" the row "eth0.100 | 100 | eth0"
// adds "100", while a row ending in "eth1" is passed over. An unavailable table gives an empty
// list, not an error.
Value NicVlan::getItems(const std::string& parent) {
    Value ids = Value::array();
    const auto table = getInfoFromGlobalNicCmdResultDict(CMD_VLAN_CONFIG);
    if (!table) return ids;
    for (const std::string& line : text::lines(*table)) {
        const auto cols = columns(line);
        if (cols && (*cols)[2] == parent) ids.push_back((*cols)[1]);
    }
    return ids;
}

Value NicVlan::getCommonVlanInfo(const std::string& parent, const Value& vlanId) {
    const std::string id = written(vlanId);
    // The number is stored as an attribute, but rows are matched on the text: "0100" converts to
    // 100 yet does not equal a column holding "100", so it ends as not existing.
    const auto number = isNumberText(id) ? text::toInt<int64_t>(id) : std::nullopt;
    if (!number) return resourceNotExist().toValue();
    // Set before the lookup, so the id stays in the bag even when no row is found.
    setAttribute(std::string(NC::sVLANID), *number);
    const auto table = getInfoFromGlobalNicCmdResultDict(CMD_VLAN_CONFIG);
    if (!table) return resourceNotExist().toValue();
    std::optional<std::string> found;
    for (const std::string& line : text::lines(*table)) {
        const auto cols = columns(line);
        // Both id and parent must match, since the same VLAN id may exist on several ports.
        if (!cols || (*cols)[1] != id || (*cols)[2] != parent) continue;
        // A row without an interface name cannot be used: the name goes into the sysfs path and
        // the later lookups below.
        if (text::startsWith(line, "|") || (*cols)[0].empty()) {
            logger().debug("VLAN config file is exception.");
            return resourceNotExist().toValue();
        }
        found = (*cols)[0];
        break;
    }
    if (!found) return resourceNotExist().toValue();
    const std::string& vlanName = *found;
    // The general interface data is read first; Name and PortType are set after it, so the values
    // given here are the ones that stand.
    getCommonNicInfo("/sys/devices/virtual/net/" + vlanName, vlanName, true);
    setAttribute(std::string(NC::sNAME), vlanName);
    setAttribute("PortType", std::string(PORT_TYPE_VIRTUAL));
    if (!localIpShow()) setLocalIpShow(getIpAddrShowInfo(vlanName));
    if (const auto block = localIpShow()) {
        // Takes the flags between the first "<" and the next ">": "<BROADCAST,UP,LOWER_UP>"
        // becomes three entries. VLAN_ENABLE_FLAG is compared with whole entries, so a longer flag
        // that contains it does not count. Without both brackets the attribute keeps its previous
        // value.
        const size_t open = block->find('<');
        const size_t close = open == std::string::npos ? std::string::npos : block->find('>', open);
        if (close != std::string::npos) {
            const auto flags = text::split(text::upper(block->substr(open + 1, close - open - 1)), ",");
            setAttribute(std::string(NC::sVLANENABLE),
                         std::find(flags.begin(), flags.end(), VLAN_ENABLE_FLAG) != flags.end());
        }
    }
    setAttribute("VLANPriority", vlanPriority(vlanName));
    return Value();
}

// Looks for a priority mapping in the VLAN's own file and answers "Enable" at the first one that
// counts, otherwise "Disable", also when the file cannot be read. The "digit:value" pairs for 0 to
// 7 are tried first, then the pairs after EGRESS_KEY.
std::string NicVlan::vlanPriority(const std::string& vlanName) {
    const auto content = getFileContent(HostPaths::path(std::string(VLAN_DIR) + vlanName), isConfigure());
    if (!content) return "Disable";
    const auto lines = text::lines(*content);
    for (char digit = '0'; digit <= '7'; ++digit) {
        const std::string key{digit, ':'};
        for (const std::string& line : lines) {
            const size_t at = line.rfind(key);
            if (at == std::string::npos) continue;
            // The value runs from the key to the next space: in "0:0 1:3 2:0" the key "1:" gives
            // "3", which enables. When no space follows, the count is far larger than the rest of
            // the line and substr stops at its end.
            const std::string value = text::fields(line.substr(at + key.size())).empty()
                                          ? ""
                                          : line.substr(at + key.size(), line.find(' ', at + key.size()) -
                                                                             (at + key.size()));
            if (!value.empty() && value != "0") return "Enable";
            // For each digit just the first line containing its key is judged; an empty or "0"
            // value there moves on to the next digit.
            break;
        }
    }
    for (const std::string& line : lines) {
        const size_t at = line.find(EGRESS_KEY);
        if (at == std::string::npos) continue;
        for (const std::string& token : text::fields(line.substr(at + EGRESS_KEY.size()))) {
            const size_t colon = token.find(':');
            // Here the part before the colon decides: "1:5" enables, "0:5" does not, and a token
            // without a colon or with nothing before it is skipped.
            if (colon != std::string::npos && colon >= 1 && token.substr(0, colon) != "0") return "Enable";
        }
        break;
    }
    return "Disable";
}

// Code 1 means that the id is taken on this parent or that the name is taken on any parent. An
// empty optional skips its test, and a table that cannot be read passes, as there is then nothing
// to compare with.
ResultPair NicVlan::checkVlanExist(const std::string& parent, const std::optional<std::string>& name,
                                   const std::optional<std::string>& vlanId) {
    const auto table = getFileContent(HostPaths::path(VLAN_CONFIG), false);
    if (!table) return {0, "Failed to get vlan cfg file, no need to check."};
    // The id must fill the second column and the parent the last one, so id "10" does not match a
    // row with "100", nor parent "eth0" a row ending in "eth01". The same id on another parent is
    // no conflict.
    if (vlanId && anyLine(*table, std::regex("^[^|]*\\|\\s*" + pattern(*vlanId) + "\\s*\\|\\s*" + pattern(parent) +
                                             "\\s*$")))
        return {1, format("VLANId: %s already exists.", *vlanId)};
    // The table's first column is the interface name from the line's start:
    // a name is not found inside a longer one ("a.4094" in "va.4094").
    // (Appended, not a literal + a temporary: a false -Wrestrict at -O3.)
    if (name && anyLine(*table, std::regex(std::string("^").append(pattern(*name)).append("\\s*\\|.*\\|"))))
        return {1, format("Vlan name: %s already exists.", *name)};
    return {0, "Pass existing vlan check."};
}

// --- Requests ----------------------------------------------------------------------------------

Value NicVlan::postRequest(const CallArgs& args) {
    const Value& body = callArg(args, 0);
    const Value& parentId = callArg(args, 1);
    const Value& vlanId = callArg(args, 2);
    const std::string model = requestModel();
    logger().info(log::unSyslog, "post %s_%s_%s_%s.", model, parentId, vlanId, callArg(args, 3));
    if (callArg(args, 3) == "POSTACTION") {
        // Null defaults mark members the request left out, which lets doPostActionRequest tell
        // "not given" from a chosen value.
        Value table{{std::string(NC::sVLANENABLE), nullptr},
                    {std::string(NC::sIPV4ADDRLIST), nullptr},
                    {std::string(NC::sONBOOTCAMEL), nullptr}};
        return postActionRequestWithModelName(body, std::move(table), model, {parentId, vlanId}, true).toValue();
    }
    // For a new VLAN, OnBoot defaults to "yes" and the address list to empty. Name may stay null
    // here, because checkPostInfo builds one from the port name and the id.
    Value table{{std::string(NC::sNAME), nullptr},
                {std::string(NC::sVLANENABLE), nullptr},
                {std::string(NC::sVLANID), nullptr},
                {std::string(NC::sIPV4ADDRLIST), Value::array()},
                {std::string(NC::sONBOOTCAMEL), "yes"}};
    return postRequestWithModelName(body, std::move(table), {std::string(NC::sVLANID), std::string(NC::sVLANENABLE)},
                                    model, {parentId})
        .toValue();
}

Value NicVlan::deleteRequest(const CallArgs& args) {
    const std::string model = requestModel();
    logger().info(log::unSyslog, "delete %s_%s_%s.", model, callArg(args, 1), callArg(args, 2));
    return deleteRequestWithModelName(model, {callArg(args, 1), callArg(args, 2)}).toValue();
}

bool NicVlan::isSafeIfaceName(const std::string& name) {
    static const std::regex allowed("[A-Za-z0-9_.-]+");
    // The whole name must consist of the allowed characters, which rules out "/" and an empty
    // name. A leading "-" could be taken by a command for an option, and "." or ".." would name a
    // directory when the name is appended to a path.
    return std::regex_match(name, allowed) && name[0] != '-' && name != "." && name != "..";
}

// Checks a create request and completes it on the way. The id comes first because the default name
// is built from it, and checkPatchInfo runs last for the members shared with a port's request.
ResultPair NicVlan::checkPostInfo(const Value& table) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    // The handler's own table (not const there): the default name and the
    // id as a number go on with it to the worker.
    Value& request = const_cast<Value&>(table);
    // An id may arrive as a number or as text: 100 and "100" both end up as the number 100 in the
    // table, while "-5" and "1.5" fail the digit test.
    const std::string id = written(requestMember(table, NC::sVLANID));
    if (!isNumberText(id)) return {1, format("Parameter VLANId: %s is incorrect.", id)};
    const auto number = text::toInt<int64_t>(id);
    if (!number || *number < NC::minVlanId || *number > NC::maxVlanId)
        return {1, format("VLANId: %s  must be in the range of [%s-%s].", id, NC::minVlanId, NC::maxVlanId)};
    // `request` and `table` are the same object, so checks further down that read `table` already
    // see this number.
    request[std::string(NC::sVLANID)] = *number;
    Value name = requestMember(table, NC::sNAME);
    // On port "eth0" with id 100 the name becomes "eth0.100". The default goes through the same
    // length and character checks as a given name, so a long port name can make the request fail.
    if (name.is_null()) name = requestNicName().value_or("") + "." + std::to_string(*number);
    if (!name.is_string()) return {1, format("Parameter Name: %s is incorrect.", written(name))};
    const std::string nameText = name.get<std::string>();
    if (nameText.size() > NC::maxVlanNameLen)
        return {1, format("The length of Name: %s exceeds %s characters.", nameText, NC::maxVlanNameLen)};
    if (!isSafeIfaceName(nameText)) return {1, format("Parameter Name: %s is incorrect.", nameText)};
    request[std::string(NC::sNAME)] = nameText;
    // A new VLAN must state VLANEnable: null is refused here, although checkPatchInfo would let it
    // pass.
    if (!requestMember(table, NC::sVLANENABLE).is_boolean())
        return {1, format("Parameter VLANEnable: %s is not a Boolean value.", written(requestMember(table, NC::sVLANENABLE)))};
    return checkPatchInfo(table, true);
}

ResultPair NicVlan::checkObjExist(const Value& table) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    const Value name = requestMember(table, NC::sNAME);
    return checkVlanExist(requestNicName().value_or(""),
                          name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt,
                          written(requestMember(table, NC::sVLANID)));
}

// Runs the one command that adds or deletes a VLAN, for example `ip link add dev eth0.100 link
// eth0 type vlan id 100`. Any action other than addVlan means delete. A name that is not a string
// is refused with code 1, and callers count on that when they read the name as text afterwards.
ResultPair NicVlan::configVlans(const Value& name, const Value& vlanId, int64_t action) {
    const char* word = VLAN_ACTIONS[action == addVlan ? 0 : 1];
    if (!name.is_string()) return {1, format("No need to %s vlan.", word)};
    const std::string id = written(vlanId);
    if (!isNumberText(id)) return {1, format("VlanId:%s is not a number.", id)};
    const std::string vlan = name.get<std::string>();
    // The object's own port name comes first; parent_ serves objects that have none and must then
    // have been set by an earlier read.
    const std::string parent = nicName().empty() ? parent_.value_or("") : nicName();
    const ResultPair r = changeNetwork({"ip", "link", word, "dev", vlan, "link", parent, "type", "vlan", "id", id});
    if (r.code != 0) return {r.code, format("Failed to %s %s. Cause: %s.", word, vlan, r.message())};
    return {0, "Config vlan successfully."};
}

// A failing delete is only logged, and the configuration file is removed either way, so one
// failure does not stop the rest of the cleanup.
void NicVlan::rollbackVlan(const Value& name, const Value& vlanId) {
    if (const ResultPair r = configVlans(name, vlanId, delVlan); r.code != 0)
        logger().debug("Error in configVlans: %s", r.message());
    if (name.is_string()) deleteConfigurationFile(name.get<std::string>(), true);
}

ResultPair NicVlan::doPostRequest(const Value& table, const std::string& modelName, const Value& item1,
                                  const Value&) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    const Value name = requestMember(table, NC::sNAME);
    const Value vlanId = requestMember(table, NC::sVLANID);
    // Only a VLAN this request added is taken back: a failing add may have
    // met an interface of that name, and its ifcfg file, from before.
    if (ResultPair r = configVlans(name, vlanId, addVlan); r.code != 0) return r;
    // These steps run on the interface just added; the first one to fail ends the sequence and its
    // result is handed back. The configuration file is written only once link state and addresses
    // have been accepted.
    const auto steps = [&]() -> ResultPair {
        // Reading the name as text is possible because configVlans has already refused any other
        // type.
        const std::string vlan = name.get<std::string>();
        if (ResultPair r = configIPLinkStatus(vlan, requestMember(table, NC::sVLANENABLE)); r.code != 0) return r;
        flushIP(vlan);
        if (ResultPair r = configIPInfo(vlan, table, attribute(NC::sIPV4ADDRLIST)); r.code != 0) return r;
        if (ResultPair r = writeConfigFile(table, vlan, true, vlanId); r.code != 0) return r;
        // On success the message holds the new resource's location, which becomes the text of the
        // final result; on failure it is the error.
        ResultPair location = getAddedLocation(modelName, item1, written(vlanId));
        if (location.code != 0) return location;
        return {0, format("location:%s", location.message())};
    };
    return undoneOnFailure(steps, [&] { rollbackVlan(name, vlanId); });
}

// Changes an existing VLAN. Unlike doPostRequest it takes nothing back: if configIPInfo fails, a
// link state set just before stays as it is.
ResultPair NicVlan::doPostActionRequest(const Value& table, const std::string& modelName, const Value& item1,
                                        const Value& item2) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    // A copy, because `table` is const and handleOnBoot is handed the request before the later
    // steps use it.
    Value request = table;
    const Value enable = requestMember(request, NC::sVLANENABLE);
    // VLANEnable is expressed as a link state: true gives sLINKUP, false sLINKDOWN, and a missing
    // value stays null.
    const Value link = enable.is_boolean() ? Value(std::string(enable.get<bool>() ? NC::sLINKUP : NC::sLINKDOWN))
                                           : Value();
    handleOnBoot(request, link, attribute(NC::sLINKSTATUS));
    const std::string vlan = written(attribute("NICName"));
    // The link is touched only if the request gave a boolean; otherwise its current state is kept.
    if (enable.is_boolean()) {
        if (ResultPair r = configIPLinkStatus(vlan, enable); r.code != 0) return r;
    }
    if (ResultPair r = configIPInfo(vlan, request, attribute(NC::sIPV4ADDRLIST)); r.code != 0) return r;
    if (ResultPair r = writeConfigFile(request, vlan, true, attribute(NC::sVLANID)); r.code != 0) return r;
    // A reply without a status reads as null, which differs from 200 and so also counts as a
    // failed refresh.
    if (refreshWhileConfiguring(modelName, "Dynamic", false, nullptr, {item1, item2}).value("status", Value()) != 200)
        return {1, "Failed to refresh resource."};
    return {0, "Modify vlan successfully."};
}

ResultPair NicVlan::doDeleteRequest(const Value&, const std::string& modelName, const Value& item1, const Value&) {
    const Value name = attribute(NC::sNAME);
    std::optional<std::string> connection;
    // The connection is looked up by device name, so this has to happen before the device is
    // deleted. If nmcli is absent or finds nothing, `connection` stays empty and its cleanup below
    // is skipped.
    if (checkNmcliExist().code == 0 && name.is_string()) {
        if (const ResultPair r = getConnectionByDevice(name.get<std::string>()); r.code == 0) connection = r.message();
    }
    if (ResultPair r = configVlans(name, attribute(NC::sVLANID), delVlan); r.code != 0) return r;
    // The name is known to be a string here, since configVlans returns an error for any other
    // type.
    if (ResultPair r = deleteConfigurationFile(name.get<std::string>(), true); r.code != 0) return r;
    if (connection) {
        deleteConnection(*connection);
        reloadnmcli();
    }
    // The refresh names only the parent item, because the VLAN itself no longer exists.
    if (refreshWhileConfiguring(modelName, "All", true, nullptr, {item1}).value("status", Value()) != 200)
        return {1, "Failed to refresh resource."};
    return {0, "Delete vlan successfully."};
}

std::shared_ptr<Nic> NicVlan::doDeepCopyObj() const {
    auto copy = std::make_shared<NicVlan>();
    copyForWorker(*copy);
    // parent_ is carried over as well, since configVlans on the copy may have to fall back on it.
    copy->parent_ = parent_;
    return copy;
}

// --- VLANs on teams and bridges -----------------------------------------------------------------

void VirtualVlan::registerClass() {
    CollectorFactory::add<VirtualVlan>(std::string(CLASS_PATH), {{"getAllInfo", &VirtualVlan::getAllInfo},
                                                                 {"getDynamicInfo", &VirtualVlan::getDynamicInfo},
                                                                 {"postRequest", &VirtualVlan::postRequest},
                                                                 {"deleteRequest", &VirtualVlan::deleteRequest}});
}

Value VirtualVlan::getAllInfo(const CallArgs& items) { return getDynamicInfo(items); }

// The same two kinds of read as for a port, but the name comes from the id's prefix: "team..." is
// looked up among teams, "bridge..." among bridges, and any other id does not exist. There is no
// periodic reset of the attributes here.
Value VirtualVlan::getDynamicInfo(const CallArgs& items) {
    const Value& parentId = callArg(items, 0);
    const Value& vlanId = callArg(items, 1);
    // A missing parent is an error only when a certain VLAN was asked for; a list read returns
    // null without setting any items.
    if (!parentId.is_string()) return vlanId.is_null() ? Value() : resourceNotExist().toValue();
    const std::string id = parentId.get<std::string>();
    std::optional<std::string> name;
    if (text::startsWith(id, "team")) name = Team::getTeamName(id);
    else if (text::startsWith(id, "bridge")) name = Bridge::getBridgeName(id);
    if (!name) return resourceNotExist().toValue();
    parent_ = *name;
    if (vlanId.is_null()) {
        setItems(getItems(*name));
        return Value();
    }
    return getCommonVlanInfo(*name, vlanId);
}

// Only team ids are resolved here; a bridge id gives an empty optional, unlike in getDynamicInfo.
std::optional<std::string> VirtualVlan::getBdfNicNameByBDF(const std::string& id) {
    return text::startsWith(id, "team") ? Team::getTeamName(id) : std::nullopt;
}

// Deletes the VLAN this object describes, so NICName and the VLAN id must already be among its
// attributes; with a null name configVlans returns an error and no file is touched.
ResultPair VirtualVlan::deleteVlan(const std::string& teamId, const Value&) {
    const auto team = Team::getTeamName(teamId);
    if (!team) return resourceNotExist();
    // Set before configVlans, which needs the team's name as parent when nicName() is empty.
    parent_ = *team;
    const Value name = attribute("NICName");
    if (ResultPair r = configVlans(name, attribute(NetworkConfigure::sVLANID), delVlan); r.code != 0) return r;
    if (ResultPair r = deleteConfigurationFile(name.get<std::string>(), true); r.code != 0) return r;
    return {0, "ok"};
}

std::shared_ptr<Nic> VirtualVlan::doDeepCopyObj() const {
    // The copy has to be made as a VirtualVlan, or it would lose the team and bridge lookups of
    // this class.
    auto copy = std::make_shared<VirtualVlan>();
    copyForWorker(*copy);
    copy->parent_ = parent_;
    return copy;
}

}  // namespace kelo::Linux
