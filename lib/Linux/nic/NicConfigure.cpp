// Applying a request's addresses, link state and boot activation to one
// interface with ip, route, nmcli and dhclient, and keeping its ifcfg file.
// Every command that changes the network and every ifcfg write passes the
// host guard first.
#include "lib/Linux/nic/Nic.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HostGuard/HostGuard.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/nic/NicAddress.h"

#include <filesystem>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Indexed with addIndex and delIndex, so the order of the words must follow those constants. The
// methods below check the action before they use it as an index.
const char* const ACTIONS[] = {"add", "del"};

std::string causeOf(const ResultPair& r) { return r.message(); }

// A missing member or one of another type becomes the fallback, so callers can test for empty text
// instead of for types.
std::string textOr(const Value& v, const std::string& fallback = {}) {
    return v.is_string() ? v.get<std::string>() : fallback;
}

// The ifcfg key a request member writes; none for a member without one.
std::optional<std::string> keyOfMember(const std::string& name) {
    if (name == "Address") return "IPADDR";
    if (name == "SubnetMask") return "NETMASK";
    if (name == "Gateway") return "GATEWAY";
    return std::nullopt;
}

// True when the line's key is one of the keys, alone or followed by digits.
bool replacesKey(const std::string& line, const std::vector<std::string>& keys) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    // Key and wanted names are compared in upper case without surrounding spaces. For the wanted
    // key IPADDR, "ipaddr=" and "IPADDR0=" match, while "IPADDR_X=" does not. In a commented line
    // the key starts with "#", so that line is kept.
    const std::string key = text::upper(text::strip(std::string_view(line).substr(0, eq)));
    for (const std::string& wanted : keys) {
        const std::string upper = text::upper(wanted);
        // The min keeps the start position within the key, since substr throws beyond its end. For
        // a key shorter than the wanted one rest is empty, and the prefix test then decides.
        const std::string_view rest = std::string_view(key).substr(std::min(key.size(), upper.size()));
        if (text::startsWith(key, upper) && (rest.empty() || text::allDigits(rest))) return true;
    }
    return false;
}

struct WriteHook {
    std::mutex mutex;
    std::function<void(const std::string&)> hook;
};

WriteHook& writeHook() {
    static WriteHook h;
    return h;
}

void beforeWrite(const std::string& file) {
    // The hook is copied under the lock and called without it, so a hook may itself replace the
    // hook without a deadlock.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(writeHook().mutex);
        hook = writeHook().hook;
    }
    if (hook) hook(file);
}

}  // namespace

// Commands that alter the network go through here, so the guard is asked in one place. A refusal
// looks like a failed command to the caller. Pure queries such as getConnectionByDevice call
// execCommand directly and work even when changes are refused.
ResultPair Nic::changeNetwork(const Command& cmd) {
    if (HostGuard::refusedNetworkChange())
        return {1, std::string(HostGuard::NETWORK_CHANGE_REFUSED)};
    return execCommand(cmd);
}

void Nic::setConfigWriteHookForTest(std::function<void(const std::string& file)> hook) {
    std::lock_guard lock(writeHook().mutex);
    writeHook().hook = std::move(hook);
}

// --- Addresses -----------------------------------------------------------------------------

ResultPair Nic::cmpIPAddr(const Value& entry, const Value& list) {
    // Three results are possible: notMatch when origin, address or mask differ for each candidate,
    // IPMatch when these agree but the gateway does not, and IPAndGWMatch when the gateway agrees
    // too. A null entry or a list that is no array gives notMatch.
    if (entry.is_null() || !list.is_array()) return {notMatch, entry};
    // An entry without an origin counts as Static, so it can match one that states Static.
    const auto originOf = [](const Value& e) { return textOr(requestMember(e, "AddressOrigin"), "Static"); };
    for (const Value& candidate : list) {
        if (originOf(candidate) != originOf(entry) || requestMember(candidate, "Address") != requestMember(entry, "Address") ||
            requestMember(candidate, "SubnetMask") != requestMember(entry, "SubnetMask"))
            continue;
        const Value a = requestMember(entry, "Gateway"), b = requestMember(candidate, "Gateway");
        // One side may hold its gateway as text and the other as an array, in either order. The
        // text is sought in the array, and this lets the same method compare a request with the
        // present list and the present list with a request.
        const Value& single = a.is_string() ? a : b;
        const Value many = a.is_string() ? (b.is_array() ? b : Value::array()) : (a.is_array() ? a : Value::array());
        const std::string gateway = textOr(single);
        // No gateway on either side also counts as agreement. With text on one side and an empty
        // array on the other the result is IPMatch.
        bool agree = gateway.empty() && many.empty();
        for (const Value& g : many)
            if (g == gateway) agree = true;
        if (agree) return {IPAndGWMatch, entry};
        // The candidate is returned here instead of the entry, because configStaticIPInfo needs
        // the old gateway from the list to remove it.
        return {IPMatch, candidate};
    }
    return {notMatch, entry};
}

ResultPair Nic::configIPv4Addr(const std::string& name, const Value& entry, int64_t action) {
    // The action has to be checked before ACTIONS is indexed with it further down.
    if (action != addIndex && action != delIndex) return {1, format("Invalid actionflag %d to handle IPv4.", action)};
    if (entry.is_null()) return {1, format("No need to %s IP.", ACTIONS[action])};
    const std::string prefix = NicAddress::getNumForMask(textOr(requestMember(entry, "SubnetMask"))).value_or("None");
    const ResultPair r = changeNetwork(
        {"ip", "addr", ACTIONS[action], textOr(requestMember(entry, "Address")) + "/" + prefix, "dev", name});
    if (r.code != 0) return {r.code, format("Failed to %s an IP address. Cause: %s.", ACTIONS[action], causeOf(r))};
    return {0, "Config IPv4  address successfully."};
}

ResultPair Nic::configGateway(const std::string& name, const std::string& gateway, int64_t action,
                              const Value& linkStatus) {
    // No gateway is no error, which lets callers pass on an entry without one. For a deletion with
    // the link requested down no command is needed either, since Linux drops the routes through an
    // interface when it goes down.
    if (gateway.empty() || (action == delIndex && linkStatus == std::string(nicLinkDown)))
        return {0, "No need to config gateway."};
    if (action != addIndex && action != delIndex)
        return {1, format("Invalid actionflag %d to handle gateway.", action)};
    const ResultPair r = changeNetwork({"route", ACTIONS[action], "default", "gw", gateway, "dev", name});
    if (r.code != 0)
        return {r.code, format("Failed to %s gateway %s. Cause: %s.", ACTIONS[action], gateway, causeOf(r))};
    return {0, "Config gateway successfully."};
}

ResultPair Nic::configIPv4(const std::string& name, const Value& entry, int64_t action, const Value& linkStatus) {
    if (action != addIndex && action != delIndex) return {1, format("Invalid actionflag %d to handle IPv4.", action)};
    const Value g = requestMember(entry, "Gateway");
    // The gateway comes as text in a request and as an array in the present list; from an array
    // the first element is used, and an empty array means none.
    const std::string gateway = g.is_array() ? (g.empty() ? "" : textOr(g[0])) : textOr(g);
    if (action == addIndex) {
        // The address goes in first because the route command accepts a gateway only if it can be
        // reached, and the address brings the route to its subnet. If the gateway step fails, the
        // added address stays.
        if (ResultPair r = configIPv4Addr(name, entry, action); r.code != 0) return r;
        if (ResultPair r = configGateway(name, gateway, action, linkStatus); r.code != 0) return r;
    } else {
        // Deletion runs in the opposite order, taking the default route away while the address it
        // depends on still exists.
        if (ResultPair r = configGateway(name, gateway, action, linkStatus); r.code != 0) return r;
        if (ResultPair r = configIPv4Addr(name, entry, action); r.code != 0) return r;
    }
    return {0, "Config IPv4 successfully."};
}

ResultPair Nic::flushIP(const std::string& name) {
    // Removes the addresses of the interface in one command, without knowing what they are.
    const ResultPair r = changeNetwork({"ip", "addr", "flush", "dev", name});
    if (r.code != 0) return {r.code, "Failed to clear IP addresses."};
    return {0, "Clear IP addresses successfully."};
}

ResultPair Nic::configDHCPIPInfo(bool isDhcpRunning, const std::string& name) {
    // A running client for the interface means DHCP is already at work, so existing leases are not
    // disturbed.
    if (isDhcpRunning) return {0, "Nic already configurated as DHCP."};
    // Static addresses are cleared first, otherwise they would remain beside the leased one.
    if (ResultPair r = flushIP(name); r.code != 0) return r;
    // nmcli is tried first, and dhclient is started directly only if that fails, for example
    // because nmcli is not installed or the device has no connection. The nmcli error itself is
    // not reported.
    if (nmcliActivateconfig(name, true).code != 0) {
        const ResultPair r = changeNetwork({"dhclient", name});
        if (r.code != 0) return {r.code, format("Failed to allocate DHCP. Cause: %s.", causeOf(r))};
    }
    return {0, "Config IP successfully."};
}

ResultPair Nic::configStaticIPInfo(const Value& present, const Value& requested, const std::string& name,
                                   const Value& linkStatus) {
    for (const Value& entry : requested.is_array() ? requested : Value::array()) {
        // Each requested entry needs one of three treatments: a new one is added with its gateway,
        // one with only the gateway changed gets the gateway exchanged, and a full match needs no
        // command. Entries to be removed are dealt with by configIPInfo beforehand.
        const ResultPair match = cmpIPAddr(entry, present);
        if (match.code == notMatch) {
            if (ResultPair r = configIPv4(name, entry, addIndex, linkStatus); r.code != 0) return r;
        } else if (match.code == IPMatch) {
            // The old gateway is removed before the new one is added, so the interface does not
            // keep two default routes. An entry of the present list holds its gateways as an
            // array, from which the first is taken.
            const Value old = requestMember(match.data, "Gateway");
            if (old.is_array() && !old.empty()) {
                if (ResultPair r = configGateway(name, textOr(old[0]), delIndex, linkStatus); r.code != 0) return r;
            }
            const std::string wanted = textOr(requestMember(entry, "Gateway"));
            // A request without a gateway ends after the removal, which leaves the address without
            // one.
            if (!wanted.empty()) {
                if (ResultPair r = configGateway(name, wanted, addIndex, linkStatus); r.code != 0) return r;
            }
        }
    }
    return {0, "Config IP successfully."};
}

ResultPair Nic::configIPInfo(const std::string& name, const Value& request, const Value& present) {
    Value requested = requestMember(request, "IPv4Addresses");
    Value linkStatus = requestMember(request, "LinkStatus");
    // A VLAN request says with a boolean whether the interface is to be up. If present, it takes
    // the place of LinkStatus, so the steps below see one form only.
    if (const Value vlan = requestMember(request, "VLANEnable"); vlan.is_boolean())
        linkStatus = std::string(vlan.get<bool>() ? nicLinkUp : nicLinkDown);
    // Null and an empty array differ: null leaves the addresses as they are, while an empty array
    // goes on and has the present ones removed.
    if (requested.is_null()) return {0, "No need to configure IP."};
    if (name.empty()) return {1, format("Nic name: %s is invalid.", name)};
    if (!present.is_array()) return {1, format("Existing IPv4Addresses: %s is invalid.", present)};
    const auto clients = getDhclientProcess(name);
    // The origin of the first entry decides for the whole request between DHCP and static
    // handling.
    const std::string firstOrigin =
        requested.is_array() && !requested.empty() ? textOr(requestMember(requested[0], "AddressOrigin")) : "";
    if (firstOrigin == "DHCP") return configDHCPIPInfo(clients.has_value(), name);
    // An entry "none" asks for no address, so the request is treated like an empty array.
    if (firstOrigin == "none") requested = Value::array();
    Value current = present;
    if (clients) {
        if (ResultPair r = releaseDhclient(name, clients); r.code != 0) return r;
        // Switching the connection to manual is an attempt only: without nmcli the step fails, and
        // the static addresses are still set below.
        nmcliActivateconfig(name, false);
        // After the release the kept list no longer describes the interface. With an empty list
        // each requested entry counts as new and is added.
        current = Value::array();
    } else {
        for (const Value& entry : present) {
            // Only entries missing from the request are removed. One that differs just in its
            // gateway gives IPMatch and stays, and configStaticIPInfo then exchanges the gateway.
            if (cmpIPAddr(entry, requested).code != notMatch) continue;
            if (ResultPair r = configIPv4(name, entry, delIndex, linkStatus); r.code != 0) return r;
        }
    }
    return configStaticIPInfo(current, requested, name, linkStatus);
}

ResultPair Nic::configIPLinkStatus(const std::string& name, const Value& up) {
    // A value that is not a boolean is refused instead of being read as up or down.
    if (!up.is_boolean()) return {1, format("%s parameter error.", up)};
    const bool on = up.get<bool>();
    const ResultPair r = changeNetwork({"ip", "link", "set", "dev", name, on ? "up" : "down"});
    if (r.code != 0)
        return {r.code, format("Failed to %s %s. Cause: %s.", on ? "enable" : "disable", name, causeOf(r))};
    return {0, "Config link status successfully."};
}

// --- DHCP client and network manager -------------------------------------------------------

std::optional<std::vector<ProgramProcess>> Nic::getDhclientProcess(const std::string& name, bool isDhclient) {
    // An empty result covers three cases: the client program is not installed, its processes could
    // not be listed, or none of them serves the interface. Callers treat them alike as "no client
    // running".
    const auto program = CommandManage::resolveProgram(isDhclient ? "dhclient" : "dhcpcd");
    if (!program) return std::nullopt;
    const auto all = processesOfProgram(*program);
    if (!all) return std::nullopt;
    std::vector<ProgramProcess> found;
    for (const ProgramProcess& p : *all)
        if (std::find(p.arguments.begin() + 1, p.arguments.end(), name) != p.arguments.end()) found.push_back(p);
    if (found.empty()) return std::nullopt;
    return found;
}

ResultPair Nic::releaseDhclient(const std::string& name, std::optional<std::vector<ProgramProcess>> processes) {
    // The caller may pass processes it has already found, as configIPInfo does; without them they
    // are looked up here.
    if (!processes) processes = getDhclientProcess(name);
    if (!processes || processes->empty()) return {0, "No need to release dhclient process."};
    for (const ProgramProcess& p : *processes) {
        Command cmd{"dhclient", "-r"};
        // The running client's own arguments are repeated after -r, so options such as a pid or
        // lease file reach the releasing call too. A client started as "dhclient -pf F eth0" is
        // released with "dhclient -r -pf F eth0".
        cmd.insert(cmd.end(), p.arguments.begin() + 1, p.arguments.end());
        const ResultPair r = changeNetwork(cmd);
        if (r.code != 0) return {r.code, format("Failed to release DHCP. Cause: %s.", causeOf(r))};
    }
    return {0, "Release dhclient process successfully."};
}

ResultPair Nic::checkNmcliExist() {
    if (CommandManage::resolveProgram("nmcli")) return {0, "nmcli exists."};
    return {1, "nmcli does not exist."};
}

ResultPair Nic::getConnectionByDevice(const std::string& name) {
    const ResultPair r = execCommand({"nmcli", "device", "show", name});
    if (r.code != 0) return r;
    std::string connection;
    for (const std::string& line : text::lines(r.message())) {
        const size_t at = line.find("GENERAL.CONNECTION:");
        if (at == std::string::npos) continue;
        // The label is cut off and the rest stripped, so "GENERAL.CONNECTION:   System eth0" gives
        // "System eth0", spaces inside the name included.
        connection = text::strip(std::string_view(line).substr(at + std::string_view("GENERAL.CONNECTION:").size()));
        break;
    }
    // nmcli prints "--" for a device without a connection, which is handled like a missing line.
    if (connection.empty() || connection == "--")
        return {1, format("Failed to get connection name by device name %s.", name)};
    return {0, connection};
}

ResultPair Nic::configAddressOrigin(const std::string& connection, bool isDhcp) {
    const ResultPair r = changeNetwork({"nmcli", "con", "mod", connection, "ipv4.method", isDhcp ? "auto" : "manual",
                                        "ipv4.addresses", isDhcp ? "" : "0.0.0.0"});
    if (r.code != 0)
        return {r.code, format("%s. Cause: %s.",
                               isDhcp ? "Failed to allocate DHCP" : "Failed to configurate bootproto as none",
                               causeOf(r))};
    return {0, "Configure address origin successfully."};
}

ResultPair Nic::activateConnection(const std::string& name, bool isConnectionName, bool activate) {
    std::string connection = name;
    // A device name is first turned into the name of its connection, which works only while the
    // device has one. Callers that already know the connection skip this.
    if (!isConnectionName) {
        const ResultPair found = getConnectionByDevice(name);
        if (found.code != 0) return found;
        connection = found.message();
    }
    const ResultPair r = changeNetwork({"nmcli", "con", activate ? "up" : "down", connection});
    if (r.code != 0)
        return {r.code,
                format("Failed to %s %s. Cause: %s.", activate ? "enable" : "disable", connection, causeOf(r))};
    return {0, "Activate connection successfully."};
}

ResultPair Nic::nmcliActivateconfig(const std::string& name, bool isDhcp) {
    if (checkNmcliExist().code != 0) return {1, "Nmcli command does not exist."};
    const ResultPair found = getConnectionByDevice(name);
    if (found.code != 0) return found;
    const std::string connection = found.message();
    // The changed settings take effect when the connection is activated anew, hence the order:
    // modify, down, up. The connection's name is found once beforehand, because a device that has
    // just been taken down no longer shows its connection. If the last step fails, the connection
    // stays down.
    if (ResultPair r = configAddressOrigin(connection, isDhcp); r.code != 0) return r;
    if (ResultPair r = activateConnection(connection, true, false); r.code != 0) return r;
    if (ResultPair r = activateConnection(connection, true, true); r.code != 0) return r;
    return {0, "Nmcli activate configuration successfully."};
}

ResultPair Nic::deleteConnection(const std::string& connection) {
    return changeNetwork({"nmcli", "con", "delete", connection});
}

ResultPair Nic::reloadnmcli() {
    // Makes NetworkManager read the connection files again. Connections that are already active
    // are not restarted by it.
    const ResultPair r = changeNetwork({"nmcli", "con", "reload"});
    if (r.code != 0) return {r.code, format("Failed to reload nmcli. Cause: %s.", causeOf(r))};
    return {0, "Reload nmcli successfully."};
}

// --- Boot activation and ifcfg files ------------------------------------------------------------

void Nic::handleOnBoot(Value& request, const Value& linkStatus, const Value& presentLinkStatus) {
    // An OnBoot value in the request wins over the link state.
    if (!requestMember(request, "OnBoot").is_null()) return;
    const Value& state = linkStatus.is_null() ? presentLinkStatus : linkStatus;
    // Only the link-down state gives "no"; another state, or none known, gives "yes".
    request["OnBoot"] = state == std::string(nicLinkDown) ? "no" : "yes";
}

Value Nic::createConfDict(const std::string& name) {
    // The starting content for an interface that has no ifcfg file yet. writeConfigFile lays the
    // requested OnBoot and addresses over it, so ONBOOT here is just the default.
    Value d = Value::object();
    d["DEVICE"] = name;
    d["NAME"] = name;
    d["IPV4_FAILURE_FATAL"] = "no";
    d["TYPE"] = "Ethernet";
    d["IPV6_FAILURE_FATAL"] = "no";
    for (const char* key : {"DEFROUTE", "IPV6INIT", "IPV6_AUTOCONF", "IPV6_DEFROUTE", "IPV6_PEERDNS",
                            "IPV6_PEERROUTES", "ONBOOT"})
        d[key] = "yes";
    return d;
}

Value Nic::createrVlanconfDict(const std::string& vlanName, const std::string& portName, const Value& vlanId) {
    Value d = Value::object();
    d["ONBOOT"] = "yes";
    d["DEVICE"] = vlanName;
    d["VLAN"] = "yes";
    d["PHYSDEV"] = portName;
    // A number is written through dump and text as it is, because dump would put quotes around
    // text. The id 100 and the id "100" both give VLAN_ID=100.
    d["VLAN_ID"] = vlanId.is_string() ? vlanId.get<std::string>() : vlanId.dump();
    d["NAME"] = vlanName;
    return d;
}

ResultPair Nic::getConfDict(Value& table, const Value& entries) {
    if (!table.is_object()) return {1, format("%s is not dict.", table)};
    if (!entries.is_array()) return {1, format("%s is not list.", entries)};
    // Without an address the interface is written with BOOTPROTO none and a placeholder address.
    // This is the file's counterpart to the removal of the addresses in configIPInfo.
    if (entries.empty() || textOr(requestMember(entries[0], "AddressOrigin")) == "none") {
        table["BOOTPROTO"] = "none";
        table["IPADDR"] = "0.0.0.0";
        table["NETMASK"] = "255.255.255.255";
        return {0, "Get config dict successfully."};
    }
    // Several entries can only be static. A single one gives its own origin in lower case, so
    // "DHCP" becomes "dhcp".
    table["BOOTPROTO"] = entries.size() > 1 ? "static" : text::lower(textOr(requestMember(entries[0], "AddressOrigin")));
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].is_object()) continue;
        for (const auto& [name, value] : entries[i].items()) {
            // Only non-empty text is written, so null members leave no line with an empty value in
            // the file.
            if (name == "AddressOrigin" || name.empty() || !value.is_string() || value.get<std::string>().empty())
                continue;
            // The position of the entry is appended to the key: the Address of the second entry
            // becomes IPADDR1 and its SubnetMask NETMASK1. replacesKey accepts such digits, so a
            // later change finds these lines again.
            if (const auto key = keyOfMember(name)) table[*key + std::to_string(i)] = value;
        }
    }
    return {0, "Get config dict successfully."};
}

ResultPair Nic::modifyIPConfigFile(const Value& table, const std::vector<std::string>& files,
                                   const std::vector<std::string>& keys) {
    // The first file receives the result and the others are deleted, so the caller must put the
    // file to keep in front. The table supplies the new lines and keys names the settings whose
    // old lines go.
    std::string lines;
    for (const auto& [key, value] : table.items())
        lines += key + "=" + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
    const std::string target = HostPaths::path(files.at(0));
    // The guard is asked before the file is read or changed, and a refusal is answered like a
    // failed write.
    if (HostGuard::refusedNetworkConfigWrite(target, HostPaths::path("/etc")))
        return {1, format("Failed to write %s configuration file.", files[0])};
    beforeWrite(files[0]);
    std::string content;
    // Old lines are filtered only if there are keys to replace and a file to filter. Otherwise the
    // new lines are appended to what exists, which for a new file is nothing.
    if (!keys.empty() && std::filesystem::exists(target)) {
        const auto old = CommonFile::load(target);
        if (!old) return {1, format("Failed to write %s configuration file.", files[0])};
        bool dropping = false;
        for (const std::string& line : text::lines(*old)) {
            if (replacesKey(line, keys)) {
                dropping = true;
                continue;
            }
            // Blank lines directly after a dropped line go with it, so repeated changes do not
            // pile up gaps. Blank lines elsewhere are kept.
            if (dropping && text::strip(line).empty()) continue;
            dropping = false;
            content += line + "\n";
        }
        content += lines;
    } else {
        const auto old = std::filesystem::exists(target) ? CommonFile::load(target) : std::optional<std::string>("");
        // A missing file starts as empty text, but one that exists and cannot be read is an error;
        // going on would replace its content with the new lines alone.
        if (!old) return {1, format("Failed to write %s configuration file.", files[0])};
        content = *old + lines;
    }
    // The new content is stored before the other files are deleted, so a failed write leaves those
    // files in place.
    if (!CommonFile::store(target, content)) return {1, format("Failed to write %s configuration file.", files[0])};
    for (size_t i = 1; i < files.size(); ++i) {
        try {
            CommonFile::deleteFile(HostPaths::path(files[i]));
        } catch (const std::exception& e) {
            logger().error("Failed to delete unnecessary configuration files, reason is %s", e.what());
            return {1, "Failed to delete unnecessary configuration files,"};
        }
    }
    return {0, "Modify config file successfully."};
}

ResultPair Nic::writeConfigFile(const Value& request, const std::string& name, bool isVlan, const Value& vlanId) {
    const std::string target = std::string(IFCFG_DIR) + "/ifcfg-" + name;
    std::vector<std::string> files;
    Value table = Value::object();
    const ResultPair found = getIPConfigurationFile(name, isVlan);
    // Without an existing file the table starts from the full defaults. With one it starts empty,
    // so only the requested settings are written and the other lines of the file stay. For a VLAN,
    // nicName_ is the port it sits on.
    if (found.code != 0) {
        files = {target};
        table = isVlan ? createrVlanconfDict(name, nicName_, vlanId) : createConfDict(name);
    } else {
        for (const Value& f : found.data) files.push_back(f.get<std::string>());
    }
    // With several files for one interface, the one named after the interface is to survive. A
    // single file is kept under whatever name it has.
    if (files.size() > 1) {
        const auto at = std::find(files.begin(), files.end(), target);
        if (at != files.end()) {
            // Moves the target to the front and keeps the order of the rest: a, target, b becomes
            // target, a, b.
            std::rotate(files.begin(), at, at + 1);
        } else {
            try {
                if (HostGuard::refusedNetworkConfigWrite(HostPaths::path(target), HostPaths::path("/etc")))
                    throw std::runtime_error("refused outside the fixture /etc");
                // None of the files has the expected name, so the first one found is renamed to it
                // and its settings live on. The list is updated at once, so that the write below
                // goes to the new path.
                std::filesystem::rename(HostPaths::path(files[0]), HostPaths::path(target));
                files[0] = target;
            } catch (const std::exception& e) {
                logger().error("Failed to rename configuration file, reason is %s", e.what());
                return {1, "Failed to rename configuration file,"};
            }
        }
    }
    std::vector<std::string> keys;
    const Value addresses = requestMember(request, "IPv4Addresses");
    // PREFIX is dropped although getConfDict does not write it, because an old prefix left in the
    // file could contradict the new NETMASK. A request without addresses leaves these five keys
    // alone.
    if (!addresses.is_null()) keys = {"IPADDR", "NETMASK", "GATEWAY", "BOOTPROTO", "PREFIX"};
    if (const Value onBoot = requestMember(request, "OnBoot"); !onBoot.is_null()) {
        keys.push_back("ONBOOT");
        // The same value is put into the table and its key into the list, so the old ONBOOT line
        // is replaced and not doubled.
        table["ONBOOT"] = onBoot;
    }
    if (!addresses.is_null()) {
        if (ResultPair r = getConfDict(table, addresses); r.code != 0) return r;
    }
    // The table is complete only here. An error before this point leaves the file contents
    // unchanged, though a rename may already have taken place.
    if (ResultPair r = modifyIPConfigFile(table, files, keys); r.code != 0) return r;
    return {0, "Write config file successfully."};
}

}  // namespace kelo::Linux
