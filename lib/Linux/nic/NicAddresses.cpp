// The address lists of an interface object: the entries of its address
// block with mask, origin, state and gateways, the lease text of the DHCP
// clients and the class-wide list of their processes.
#include "lib/Linux/nic/Nic.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/nic/NicAddress.h"

#include <mutex>

namespace kelo::Linux {
namespace {

// Turns the address block stored for an interface into its IPv4Addresses and IPv6Addresses
// attributes. getIPAddressesInfo makes sure a block is stored, then the two list builders walk its
// lines and combine each address with the interface's route lines and its lease text. Lease text
// from several DHCP clients is reduced to one form, an interface line followed by an address line,
// so that a single test can tell leased addresses from the others. The client process lists behind
// it are shared by all interfaces under one lock and tied to the timer cycle.
log::Logger& logger() { return log::commonLogger(); }

// The mutex guards all three other members. The cycle is the one in which the lists were last read
// or tried, and stays unset until the first attempt.
struct ProcessCache {
    std::mutex mutex;
    std::optional<int64_t> cycle;
    std::vector<ProgramProcess> dhclient;
    std::vector<ProgramProcess> dhcpcd;
};

ProcessCache& processCache() {
    static ProcessCache c;
    return c;
}

// The processes of one client program, none when /proc cannot be read.
std::optional<std::vector<ProgramProcess>> clientProcesses(const char* program) {
    const auto path = CommandManage::resolveProgram(program);
    // A program that cannot be resolved counts as having no processes, not as a failed read. The
    // cache is replaced only when both clients' reads succeed, so returning none here would freeze
    // it on hosts that have just one of the two clients.
    if (!path) return std::vector<ProgramProcess>{};
    return processesOfProgram(*path);
}

// The text after the marker up to the next blank, leading blanks skipped.
std::string wordAfter(const std::string& line, size_t from) {
    while (from < line.size() && text::isBlank(line[from])) ++from;
    // The start offset must not lie beyond the end of the line, since substr would throw. Callers
    // pass a found position plus the marker's length, which is at most the line's size and then
    // gives an empty word.
    size_t end = from;
    while (end < line.size() && !text::isBlank(line[end])) ++end;
    return line.substr(from, end - from);
}

// Lines of a lease file holding one of the two words, as a grep for them
// would print them.
std::string leaseLines(const std::string& content, std::string_view second) {
    // Dropping the other lines is what brings an interface line and its address line next to each
    // other. In a dhclient IPv6 lease the identity association's lines stand between them, and
    // hasLease compares direct neighbours only.
    std::string out;
    for (const std::string& line : text::lines(content)) {
        if (text::contains(line, "interface") || text::contains(line, second)) out += line + "\n";
    }
    return out;
}

// True when the lease text holds the interface's line directly followed by
// the address line of the family.
bool hasLease(const std::string& lease, const std::string& name, const std::string& address, bool isIPv6) {
    const auto lines = text::lines(lease);
    const std::string quoted = "\"" + name + "\"";
    const std::string addressLine = isIPv6 ? "iaaddr " + address + " " : "fixed-address " + address + ";";
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (text::contains(lines[i], "interface") && text::contains(lines[i], quoted) &&
            text::contains(lines[i + 1], addressLine))
            return true;
    }
    return false;
}

}  // namespace

void Nic::resetAddressStateForTest() {
    auto& c = processCache();
    std::lock_guard lock(c.mutex);
    // With no cycle recorded, the next lookup reads the processes again whatever the cycle number
    // is.
    c.cycle.reset();
    c.dhclient.clear();
    c.dhcpcd.clear();
}

void Nic::getIPAddressesInfo(const std::string& name, bool isNicType) {
    if (name.empty()) return;
    auto block = localIpShow();
    // The block must be stored before the list builders run, because they fetch it again through
    // localIpShow(). When no block can be had, both attributes keep their earlier values.
    if (!block) {
        block = getIpAddrShowInfo(name);
        setLocalIpShow(block);
    }
    if (!block) return;
    setAttribute("IPv4Addresses", getIPv4AddressesInfo(name, isNicType));
    setAttribute("IPv6Addresses", getIPv6AddressesInfo(name, isNicType));
}

std::vector<std::string> Nic::getGatewayInfoByType(const std::string& name, bool isIPv6) {
    std::vector<std::string> found;
    const auto listing = getCycleNicCmdResult(isIPv6 ? CMD_IP6_ROUTE : CMD_IP_ROUTE);
    if (!listing) return found;
    // The blanks on both sides make this a whole-word match, so a route through eth10 is not taken
    // for eth1.
    const std::string device = " " + name + " ";
    for (const std::string& line : text::lines(*listing)) {
        if (isIPv6) {
            const size_t via = line.find(" via ");
            // IPv6 lines are kept whole because getIPv6GatewayInfo looks at the words before the
            // gateway, such as "default via".
            if (via != std::string::npos && line.find(device, via + 5) != std::string::npos) found.push_back(line);
            continue;
        }
        const size_t via = line.find("via ");
        if (via != std::string::npos && line.find(device, via + 4) != std::string::npos)
            found.push_back(line.substr(via));
    }
    return found;
}

Value Nic::getIPv4AddressesInfo(const std::string& name, bool isNicType) {
    Value list = Value::array();
    const auto block = localIpShow();
    if (!block) return list;
    const auto routes = getGatewayInfoByType(name, false);
    // Read once here and handed to every entry, so the lease files are not opened again for each
    // address. Other interface types get no lease text, as their origin is set to "Static" without
    // a lookup.
    const std::optional<std::string> lease =
        isNicType ? std::optional<std::string>(getDHCPLeaseFile(name, std::string(CMD_DHCPV4))) : std::nullopt;
    for (const std::string& line : text::lines(*block)) {
        if (list.size() >= MAX_ADDRESSES) break;
        const size_t at = line.rfind("inet ");
        if (at == std::string::npos) continue;
        const std::string value = wordAfter(line, at + 5);
        const auto parts = text::split(value, "/");
        if (parts.size() != 2) {
            logger().debug("IPv4Address information get failure.");
            continue;
        }
        const std::string mask = NicAddress::getMaskForNum(parts[1]);
        Value entry = Value::object();
        entry["Address"] = parts[0];
        // An empty mask is reported as null, not as an empty string.
        entry["SubnetMask"] = mask.empty() ? Value() : Value(mask);
        if (isNicType) {
            const auto origin = getIPv4AddressOrigin(name, parts[0], parts[1], lease);
            entry["AddressOrigin"] = origin ? Value(*origin) : Value();
        } else {
            entry["AddressOrigin"] = "Static";
        }
        entry["Gateway"] = getGatewayInfo(parts[0], parts[1], routes);
        list.push_back(std::move(entry));
    }
    return list;
}

Value Nic::getIPv6AddressesInfo(const std::string& name, bool isNicType) {
    Value list = Value::array();
    const auto block = localIpShow();
    if (!block) return list;
    const auto routes = getGatewayInfoByType(name, true);
    const std::optional<std::string> lease =
        isNicType ? std::optional<std::string>(getDHCPLeaseFile(name, std::string(CMD_DHCPV6))) : std::nullopt;
    for (const std::string& line : text::lines(*block)) {
        if (list.size() >= MAX_ADDRESSES) break;
        const size_t at = line.find("inet6 ");
        if (at == std::string::npos) continue;
        const auto parts = text::split(wordAfter(line, at + 6), "/");
        if (parts.size() != 2) {
            logger().debug("IPv6Address information get failure.");
            continue;
        }
        Value entry = Value::object();
        entry["Address"] = parts[0];
        entry["PrefixLength"] = parts[1];
        // The whole line is passed as well, because the scope and the dynamic flag decide the
        // origin when no lease does.
        entry["AddressOrigin"] = isNicType ? getIPv6AddressOrigin(name, parts[0], line, lease) : "Static";
        const std::string rest = text::lower(std::string_view(line).substr(line.empty() ? 0 : 1));
        // Candidates are tried in the order listed and the first one found in the lowercased line
        // wins; a line naming none of them counts as Preferred. For example, "inet6 fe80::1/64
        // scope link tentative" gives Tentative.
        std::string state = "Preferred";
        for (const char* candidate : {"Preferred", "Deprecated", "Tentative", "Failed"}) {
            if (text::contains(rest, text::lower(candidate))) {
                state = candidate;
                break;
            }
        }
        entry["AddressState"] = state;
        entry["Gateway"] = getIPv6GatewayInfo(parts[0], parts[1], routes);
        list.push_back(std::move(entry));
    }
    return list;
}

std::optional<std::string> Nic::getIPv4AddressOrigin(const std::string& name, const std::string& address,
                                                     const std::string& prefix,
                                                     const std::optional<std::string>& lease) {
    if (prefix.empty() || !text::allDigits(prefix)) return std::nullopt;
    if (prefix.size() <= 3 && std::stoi(prefix) >= 16 && text::startsWith(address, "169.254")) return "IPv4LinkLocal";
    // A caller without lease text makes this function gather it itself; an empty text that was
    // passed in is used as it is.
    const std::string leaseText = lease ? *lease : getDHCPLeaseFile(name, std::string(CMD_DHCPV4));
    return hasLease(leaseText, name, address, false) ? "DHCP" : "Static";
}

std::string Nic::getIPv6AddressOrigin(const std::string& name, const std::string& address, const std::string& line,
                                      const std::optional<std::string>& lease) {
    if (line.find(" link", 1) != std::string::npos) return "LinkLocal";
    const std::string leaseText = lease ? *lease : getDHCPLeaseFile(name, std::string(CMD_DHCPV6));
    // The lease is checked before the dynamic flag because the kernel can mark a DHCPv6 address
    // dynamic too. In the reverse order such an address would be reported as SLAAC.
    if (hasLease(leaseText, name, address, true)) return "DHCPv6";
    if (text::contains(line, " dynamic")) return "SLAAC";
    return "Static";
}

Value Nic::getGatewayInfo(const std::string& address, const std::string& prefix,
                          const std::vector<std::string>& routes) {
    Value gateways = Value::array();
    auto add = [&](const std::string& gateway) {
        if (gateway.empty()) return;
        // Several routes often lead through the same gateway, so each gateway is listed once, in
        // the order first seen.
        for (const Value& known : gateways)
            if (known == gateway) return;
        gateways.push_back(gateway);
    };
    for (const std::string& line : routes) {
        const size_t via = line.rfind("via");
        if (via == std::string::npos) continue;
        const std::string gateway = wordAfter(line, via + 3);
        if (text::contains(line, " src ")) {
            if (line.find(address, 1) != std::string::npos) add(gateway);
        } else if (NicAddress::isSameNetwokSegment(gateway, address, prefix)) {
            add(gateway);
        }
    }
    return gateways;
}

Value Nic::getIPv6GatewayInfo(const std::string& address, const std::string& prefix,
                              const std::vector<std::string>& routes) {
    Value gateways = Value::array();
    // Every candidate must share the address's network segment, so a link-local default gateway is
    // not listed under a global address.
    auto addShared = [&](const std::string& gateway) {
        if (!gateway.empty() && NicAddress::isSameNetwokSegment(gateway, address, prefix, true))
            gateways.push_back(gateway);
    };
    for (const std::string& line : routes) {
        // A line can offer a gateway in two ways: as a route to this very address, or as a default
        // route. The "nexthop via" form, used for the hops of a multipath route, is tried only
        // when "default via" is absent.
        const std::string own = address + " via";
        if (const size_t at = line.find(own); at != std::string::npos) addShared(wordAfter(line, at + own.size()));
        size_t at = line.find("default via");
        size_t skip = std::string_view("default via").size();
        if (at == std::string::npos) {
            at = line.find("nexthop via");
            skip = std::string_view("nexthop via").size();
        }
        if (at != std::string::npos) addShared(wordAfter(line, at + skip));
    }
    return gateways;
}

std::string Nic::getDHCPLeaseFile(const std::string& name, const std::string& key) {
    const bool isIPv6 = key == CMD_DHCPV6;
    std::string lease;
    if (const auto processes = getDhclientProcessFromCache(name, true)) {
        for (const ProgramProcess& process : *processes) {
            // Starts after the program name and stops one short of the end, so that "-lf" always
            // has a following argument to read. Only the first usable "-lf" of each process
            // counts.
            for (size_t i = 1; i + 1 < process.arguments.size(); ++i) {
                if (process.arguments[i] != "-lf" || process.arguments[i + 1].empty()) continue;
                if (const auto content = getFileContent(process.arguments[i + 1], isConfigure()))
                    lease += leaseLines(*content, isIPv6 ? "iaaddr" : "fixed-address");
                break;
            }
        }
    }
    // The dhcpcd file is read only while a dhcpcd process names this interface, whereas the wicked
    // lease file is tried every time. All sources are joined, and one matching pair of lines
    // anywhere in the text is enough for hasLease.
    if (getDhclientProcessFromCache(name, false)) lease += getLeaseFileContent(name, false, isIPv6);
    lease += getLeaseFileContent(name, true, isIPv6);
    if (const auto configured = getCycleNicCmdResult(key)) lease += *configured;
    return lease;
}

std::optional<std::vector<ProgramProcess>> Nic::getDhclientProcessFromCache(const std::string& name,
                                                                           bool isDhclient) {
    const int64_t cycle = localCyclesTimes();
    auto& c = processCache();
    std::lock_guard lock(c.mutex);
    // Reads again while both lists are empty, before the first read, or when the cycle has
    // changed; cycle 0 by itself does not outdate the lists. With non-empty lists from cycle 7,
    // calls in cycles 7 and 0 reuse them and a call in cycle 8 reads again.
    if ((c.dhclient.empty() && c.dhcpcd.empty()) || !c.cycle || (*c.cycle != cycle && cycle != 0)) {
        // Set before the reads, so after a failed one any non-empty earlier lists serve the rest
        // of this cycle without another attempt.
        c.cycle = cycle;
        // A failed read keeps the earlier lists; a read finding no client
        // stores none, so an ended client's addresses turn static.
        auto dhclient = clientProcesses("dhclient");
        auto dhcpcd = clientProcesses("dhcpcd");
        if (dhclient && dhcpcd) {
            c.dhclient = std::move(*dhclient);
            c.dhcpcd = std::move(*dhcpcd);
        }
    }
    std::vector<ProgramProcess> found;
    for (const ProgramProcess& process : isDhclient ? c.dhclient : c.dhcpcd) {
        for (size_t i = 1; i < process.arguments.size(); ++i) {
            // The interface name must be a complete argument. Matches are copied out, so callers
            // use them without holding the lock.
            if (process.arguments[i] == name) {
                found.push_back(process);
                break;
            }
        }
    }
    if (found.empty()) return std::nullopt;
    return found;
}

std::string Nic::getLeaseFileContent(const std::string& name, bool isWicked, bool isIPv6) {
    const std::string path = isWicked ? "/run/wicked/leaseinfo." + name + ".dhcp." + (isIPv6 ? "ipv6" : "ipv4")
                                      : "/var/lib/dhcpcd/dhcpcd-" + name + ".info";
    const auto content = readFile(path);
    if (!content) return {};
    auto address = getValueFromContent("IPADDR", *content);
    if (!address || address->empty()) return {};
    // Without a slash, find gives npos and the address stays whole.
    if (isWicked) address = address->substr(0, address->find('/'));
    const std::string head = "interface \"" + name + "\";\n";
    return isIPv6 ? head + "iaaddr " + *address + " \n" : head + "fixed-address " + *address + ";\n";
}

std::optional<std::string> Nic::getValueFromContent(const std::string& key, const std::string& content) {
    // Including "=" keeps IPADDR from matching IPADDR1=. The comparison starts at the first
    // character, so indented or commented-out lines do not count.
    const std::string wanted = text::lower(key) + "=";
    for (const std::string& line : text::lines(content)) {
        if (text::lower(line.substr(0, wanted.size())) != wanted) continue;
        const std::string value = line.substr(wanted.size());
        const auto trimmed = [](char ch) { return ch == '"' || ch == '\'' || text::isBlank(ch); };
        size_t begin = 0, end = value.size();
        while (begin < end && trimmed(value[begin])) ++begin;
        while (end > begin && trimmed(value[end - 1])) --end;
        // The first matching line decides, even when its value is empty; callers must tell an
        // empty value from a missing key.
        return value.substr(begin, end - begin);
    }
    return std::nullopt;
}

}  // namespace kelo::Linux
