/*
 * Reports InfiniBand ports by reading sysfs under the PCI functions and the output of ethtool, ip
 * and modinfo. Without an id, a call turns the discovered functions into one id per port and
 * stores the port map when it changed. With an id, it fills the attributes of that port, dynamic
 * ones first, because the static step builds on the BDF and driver name they leave behind. An id
 * is two PCI addresses joined by an underscore, with the port number as an optional third part.
 * Earlier command output is kept between calls to save repeated work.
 */
#include "lib/Linux/infiniband/Infiniband.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/infiniband/InfinibandSff.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/SffCLib.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A port number or HCA name from sysfs or an id, used as one path component.
bool isPathComponent(const std::string& name) {
    // An empty name, a dot name or one with a slash would make the joined path point at a
    // directory other than the one meant.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::optional<std::string> readFile(const std::string& hostPath) {
    return BaseLibClass::getFileContent(HostPaths::path(hostPath));
}

using text::valueAfter;

// Turns a sysfs text such as "4: ACTIVE" into "ACTIVE". Text without exactly one colon gives
// nullopt, and the callers then leave the attribute as it was.
std::optional<std::string> textAfterColon(const std::optional<std::string>& content) {
    if (!content) return std::nullopt;
    const auto parts = text::split(*content, ":");
    if (parts.size() != 2) return std::nullopt;
    return text::strip(parts[1]);
}

std::string ibDir(const std::string& functionDir, const std::string& hca) { return functionDir + "/infiniband/" + hca; }

}  // namespace

Infiniband::Infiniband() {
    // Seeding with null lets later steps tell a value not read yet from one already found, as the
    // checks on DriverName, FirmwareVersion and PortType do.
    updateAttributes([](Value& bag) {
        for (const char* name :
             {"Id", "HcaName", "PortID", "PortNum", "Name", "NICName", "MACAddress", "DeviceType", "FunctionUUID",
              "DefaultGid", "UUID", "BaseLid", "SmLid", "Lmc", "LinkLayer", "CapabilityMask", "LinkStatus", "State",
              "DriverName", "FirmwareVersion", "DriverVersion", "MTUSize", "SpeedMbps", "FullDuplex", "AutoNeg",
              "IPv4Addresses", "IPv6Addresses", "Description", "PortType"})
            bag[name] = nullptr;
    });
    setMapFilePath();
    recoverUUIDNicNameMap();
}

void Infiniband::registerClass() {
    CollectorFactory::add<Infiniband>(
        std::string(CLASS_PATH), {{"getAllInfo", &Infiniband::getAllInfo}, {"getDynamicInfo", &Infiniband::getDynamicInfo}});
}

void registerInfinibandCollectors() {
    Infiniband::registerClass();
    // The module models stay out with the optical-module library, as the
    // Ethernet ones do.
    if (!SffCLib::load()) return;
    InfinibandSff::registerClass();
    InfinibandSffDiag::registerClass();
}

Value Infiniband::getAllInfo(const CallArgs& items) {
    if (callArg(items, 0).is_null()) {
        // getBdfInfo has to come first, since the rebuild inside checkBdfPortNum works through the
        // function ids in items().
        getBdfInfo();
        checkBdfPortNum(std::nullopt);
        return Value();
    }
    const Value result = getDynamicInfo(items);
    if (result == resourceNotExist().toValue()) return result;
    // The get cannot throw here: getDynamicInfo has already answered a non-string id with
    // resourceNotExist, which returned above.
    getStaticInfo(callArg(items, 0).get<std::string>());
    return result;
}

// Does two jobs. With a three-part id it records the port and returns the id without it, so
// "0000:17:00.0_0000:18:00.0_2" gives "0000:17:00.0_0000:18:00.0"; an id with another number of
// parts comes back unchanged, and nullopt means the port was not found. Without an id it rebuilds
// the port map and returns nullopt, which is no error there.
std::optional<std::string> Infiniband::checkBdfPortNum(const std::optional<std::string>& portId) {
    if (portId) {
        const auto parts = text::split(*portId, "_");
        if (parts.size() != 3) return *portId;
        const auto port = getPortNumByBdf(*portId);
        if (!port) return std::nullopt;
        setAttribute("PortID", *port);
        return parts[0] + "_" + parts[1];
    }
    // Cleared first so that the flag does not keep an old true while the rebuild runs, or if it
    // throws.
    mapChanged_ = false;
    mapChanged_ = rebuildMap([this](Value& map) { updateBdfItems(map); });
    if (mapChanged_) {
        if (storeUUIDNicNameMap()) logger().info("Infiniband mapping file store successfully.");
        else logger().error("Failed to store Infiniband mapping file.");
    }
    return std::nullopt;
}

// Replaces the function ids in items() by port ids: a function with ports 1 and 2 becomes two
// entries, and one without a matching HCA drops out. The items must hold function ids again before
// another run, because functionDir refuses three-part ids and the list would end up empty.
void Infiniband::updateBdfItems(Value& map) {
    Value ports = Value::array();
    for (const Value& member : items()) {
        if (!member.is_string()) continue;
        const std::string functionId = member.get<std::string>();
        const auto hca = getHcaNameByBdf(functionId);
        if (!hca) continue;
        for (const std::string& port : getPortNumListByBdf(functionId, *hca)) {
            const std::string id = functionId + "_" + port;
            ports.push_back(id);
            const auto name = getNicNameByPortNum(functionId, port);
            // A port without a network interface is still recorded, with neither name nor MAC
            // address.
            map[id] = mapRecord(getPortUUID(functionId, *hca, port), getFunctionUUID(functionId, *hca), name,
                                name ? getMacAddressByNicName(functionId, *name) : std::nullopt);
        }
    }
    setItems(ports);
}

// Maps "0000:17:00.0_0000:18:00.0" to the directory 0000:17:00.0/0000:18:00.0 below
// PCI_DEVICE_DIR. Both parts must be PCI addresses, so no other text from an id gets into a path;
// the other look-ups take their nullopt as not found.
std::optional<std::string> Infiniband::functionDir(const std::string& functionId) {
    const auto parts = text::split(functionId, "_");
    if (parts.size() != 2 || !isPciAddress(parts[0]) || !isPciAddress(parts[1])) return std::nullopt;
    return std::string(PCI_DEVICE_DIR) + parts[0] + "/" + parts[1];
}

std::optional<std::string> Infiniband::getHcaNameByBdf(const std::string& functionId) {
    const auto dir = functionDir(functionId);
    if (!dir) return std::nullopt;
    const auto resource = readFile(*dir + "/resource");
    if (!resource) return std::nullopt;
    // The resource file lists the address ranges assigned to a PCI function, so equal content
    // identifies the HCA that belongs to it. The first match wins.
    for (const std::string& hca : HostPaths::list(HCA_LIST_DIR)) {
        if (readFile(std::string(HCA_LIST_DIR) + hca + "/device/resource") == resource) return hca;
    }
    return std::nullopt;
}

std::vector<std::string> Infiniband::getPortNumListByBdf(const std::string& functionId, const std::string& hca) {
    const auto dir = functionDir(functionId);
    if (!dir || !isPathComponent(hca)) return {};
    std::vector<std::string> ports;
    for (const std::string& port : HostPaths::list(ibDir(*dir, hca) + "/ports"))
        if (isPathComponent(port)) ports.push_back(port);
    // The order is that of text, not of numbers: "10" sorts before "2".
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::optional<int64_t> Infiniband::getPortNumByNetPath(const std::string& ifaceDir) {
    if (!HostPaths::exists(ifaceDir + "/dev_id")) return std::nullopt;
    const int64_t devPort = sysfsNumber(readFile(ifaceDir + "/dev_port"));
    const int64_t devId = sysfsNumber(readFile(ifaceDir + "/dev_id"));
    // The zero-based port index may stand in either file, so the larger one counts, and one is
    // added to match the numbering under ports. A dev_port of 1 with a dev_id of 0 gives port 2.
    return std::max(devPort, devId) + 1;
}

std::optional<std::string> Infiniband::getNicNameByPortNum(const std::string& functionId, const std::string& port) {
    const auto dir = functionDir(functionId);
    const auto wanted = text::allDigits(port) ? text::toInt<int64_t>(port) : std::nullopt;
    // An unparsable port must stop here. In the loop an empty wanted would equal the nullopt of an
    // interface without dev_id, and that interface would be returned.
    if (!dir || !wanted) return std::nullopt;
    for (const std::string& name : HostPaths::list(*dir + "/net")) {
        if (getPortNumByNetPath(*dir + "/net/" + name) == wanted) return name;
    }
    return std::nullopt;
}

std::optional<std::string> Infiniband::getMacAddressByNicName(const std::string& functionId, const std::string& name) {
    const auto dir = functionDir(functionId);
    if (!dir || !isPathComponent(name)) return std::nullopt;
    return readFile(*dir + "/net/" + name + "/address");
}

std::optional<std::string> Infiniband::getPortUUID(const std::string& functionId, const std::string& hca,
                                                   const std::string& port) {
    const auto dir = functionDir(functionId);
    if (!dir || !isPathComponent(hca) || !isPathComponent(port)) return std::nullopt;
    const std::string ports = ibDir(*dir, hca) + "/ports";
    if (!HostPaths::isDirectory(ports)) return std::nullopt;
    // Entry 0 of the port's GID table, joined the same way as for the UUID attribute in
    // getInfinibandInfo, so the map and the attribute agree.
    const auto gid = readFile(ports + "/" + port + "/gids/0");
    return gid ? joinedGroups(*gid, 8, 4) : std::nullopt;
}

std::optional<std::string> Infiniband::getFunctionUUID(const std::string& functionId, const std::string& hca) {
    const auto dir = functionDir(functionId);
    if (!dir || !isPathComponent(hca)) return std::nullopt;
    const auto guid = readFile(ibDir(*dir, hca) + "/node_guid");
    return guid ? joinedGroups(*guid, 4, 4) : std::nullopt;
}

// Refreshes the names and numbers on each call, but confirms that the port exists only the first
// time and on recheck passes. A null Value means success; a missing port gives resourceNotExist.
Value Infiniband::getDynamicInfo(const CallArgs& items) {
    const Value& idValue = callArg(items, 0);
    if (!idValue.is_string()) return resourceNotExist().toValue();
    const std::string id = idValue.get<std::string>();
    setAttribute("Id", id);
    // Cuts the port off a three-part id, since the HCA look-up accepts only the two addresses. A
    // two-part id is used whole.
    const std::string functionId = text::split(id, "_").size() == 3 ? id.substr(0, id.rfind('_')) : id;
    const auto hca = getHcaNameByBdf(functionId);
    setTextAttribute("HcaName", hca);
    const auto port = getPortNumByBdf(id);
    setAttribute("PortID", port ? Value(*port) : Value());
    // Port 1 is reported as null and higher ports as one less, so port 2 gives 1.
    setAttribute("PortNum", port && *port != 1 ? Value(*port - 1) : Value());
    const auto name = getNicNameByBDF(id);
    setTextAttribute("Name", name);
    setTextAttribute("NICName", name);
    setTextAttribute("MACAddress", getMacAddressByBDF(id));

    if (attribute("RootBDF").is_null() || recheckBDF(COMMON_RECHECK_CYCLES)) {
        // Forgetting the last address text makes getIPAddressesInfo set the addresses again on
        // this pass, even if the text is the same as before.
        ipShow_.reset();
        const auto stripped = checkBdfPortNum(id);
        if (!stripped || !checkBdf(*stripped)) return resourceNotExist().toValue();
        if (!textAttribute("RootBDF") || !textAttribute("BDF") || attribute("PortID").is_null() || !hca || !port ||
            !HostPaths::isDirectory(std::string(HCA_LIST_DIR) + *hca + "/ports/" + std::to_string(*port)))
            return resourceNotExist().toValue();
    }
    const auto root = textAttribute("RootBDF");
    const auto bdf = textAttribute("BDF");
    const auto dir = root && bdf ? functionDir(*root + "_" + *bdf) : std::nullopt;
    if (!dir) return resourceNotExist().toValue();
    setAttribute("DeviceType", setDeviceType(mapCopy(), *root));

    if (hca && HostPaths::isDirectory(ibDir(*dir, *hca)) && port)
        getInfinibandInfo(ibDir(*dir, *hca), std::to_string(*port));
    else
        logger().debug("No infiniband directory for %s.", id);

    // A port without a driver or network interface is no failure. The InfiniBand values read above
    // stand, and only the driver and interface details are skipped.
    if (!HostPaths::exists(*dir + "/driver") || !name || !isPathComponent(*name)) return Value();
    getDriverInfo(*dir + "/driver", *name);
    getCommonNicInfo(*dir + "/net/" + *name, *name);
    return Value();
}

void Infiniband::getInfinibandInfo(const std::string& hcaDir, const std::string& port) {
    if (HostPaths::exists(hcaDir + "/node_guid")) {
        if (const auto guid = readFile(hcaDir + "/node_guid")) {
            const auto groups = text::split(text::strip(*guid), ":");
            // Passing the GUID's own group count for both numbers accepts it whole whatever its
            // length, unlike getFunctionUUID, which asks for four groups.
            setTextAttribute("FunctionUUID", joinedGroups(*guid, groups.size(), groups.size()));
        }
    }
    const std::string portDir = hcaDir + "/ports/" + port;
    if (!HostPaths::isDirectory(portDir)) {
        logger().debug("Infiniband_Path_%s is not exist", portDir);
        return;
    }
    // The GID and the LID values are read again only on recheck passes. The link and port states
    // below are read on each call.
    if (recheckBDF(IB_RECHECK_CYCLES)) {
        if (const auto gid = readFile(portDir + "/gids/0")) {
            // A GID that cannot be joined from eight groups leaves both DefaultGid and UUID at
            // their earlier values.
            if (const auto all = joinedGroups(*gid, 8, 8)) {
                setAttribute("DefaultGid", *all);
                setTextAttribute("UUID", joinedGroups(*gid, 8, 4));
            }
        }
        for (const auto& [key, file] : {std::pair{"BaseLid", "lid"}, std::pair{"SmLid", "sm_lid"},
                                        std::pair{"Lmc", "lid_mask_count"}, std::pair{"LinkLayer", "link_layer"},
                                        std::pair{"CapabilityMask", "cap_mask"}}) {
            // Skipping an absent file keeps the value from an earlier pass instead of overwriting
            // it with nothing.
            if (!HostPaths::exists(portDir + "/" + file)) continue;
            setTextAttribute(key, readFile(portDir + "/" + file));
        }
    }
    if (const auto link = textAfterColon(readFile(portDir + "/phys_state"))) setAttribute("LinkStatus", *link);
    if (const auto state = textAfterColon(readFile(portDir + "/state"))) setAttribute("State", *state);
}

void Infiniband::getDriverInfo(const std::string& driverDir, const std::string& name) {
    const auto query = getEthtoolInfo(name, std::nullopt, "-i");
    if (!textAttribute("DriverName")) {
        // The driver entry is a link into the bus's driver directory, so the last component of its
        // target is the driver's name.
        if (const auto driver = HostPaths::resolve(driverDir)) setAttribute("DriverName", lastComponent(*driver));
    }
    if (!textAttribute("FirmwareVersion")) setTextAttribute("FirmwareVersion", valueAfter(query, "firmware-version:"));
    // This runs on each call, also on a value that was formatted before, so a change to
    // formatFWVersion must cope with its own output.
    if (textAttribute("FirmwareVersion")) formatFWVersion();
    auto version = readFile(driverDir + "/module/version");
    // Not every kernel module has a version file, so the version that ethtool reports stands in
    // for it.
    if (!version) version = valueAfter(query, "version:");
    setTextAttribute("DriverVersion", version);
}

void Infiniband::getCommonNicInfo(const std::string& ifaceDir, const std::string& name) {
    setAttribute("NICName", name);
    if (!HostPaths::isDirectory(ifaceDir)) return;
    // Asked once and kept, so that the sysfs values and the auto-negotiation below follow the same
    // decision.
    const bool recheck = recheckBDF(COMMON_RECHECK_CYCLES);
    if (recheck) {
        for (const auto& [key, file] : {std::pair{"MTUSize", "mtu"}, std::pair{"SpeedMbps", "speed"}}) {
            const auto content = readFile(ifaceDir + "/" + file);
            // A speed of -1, which sysfs can show for a link that is down, is not all digits and
            // so leaves the earlier number in place.
            if (content && text::allDigits(text::strip(*content)))
                if (const auto number = text::toInt<int64_t>(text::strip(*content))) setAttribute(key, *number);
        }
        if (const auto duplex = readFile(ifaceDir + "/duplex"))
            setAttribute("FullDuplex", text::lower(text::strip(*duplex)) == "full");
    }
    // ethtool_ stays unset until a run without an option has succeeded. Until then the query is
    // repeated on each pass, and afterwards only on recheck passes. An answer other than the four
    // words below leaves AutoNeg unchanged.
    if (!ethtool_ || recheck) {
        const auto autoNeg = getEthtoolInfo(name, "Auto-negotiation:");
        if (autoNeg == "on" || autoNeg == "yes") setAttribute("AutoNeg", true);
        else if (autoNeg == "off" || autoNeg == "no") setAttribute("AutoNeg", false);
    }
    getIPAddressesInfo(name);
}

void Infiniband::getIPAddressesInfo(const std::string& name) {
    // The Ethernet port reader in its non-port mode: every origin "Static",
    // no DHCP lease look-up.
    Nic port;
    const auto block = port.getIpAddrShowInfo(name);
    // The same text as last time means the same addresses, so the parsing is skipped.
    if (block == ipShow_) return;
    ipShow_ = block;
    port.setLocalIpShow(block);
    setAttribute("IPv4Addresses", port.getIPv4AddressesInfo(name, false));
    setAttribute("IPv6Addresses", port.getIPv6AddressesInfo(name, false));
}

std::optional<std::string> Infiniband::getEthtoolInfo(const std::string& name, const std::optional<std::string>& key,
                                                      const std::string& option) {
    if (name.empty()) return std::nullopt;
    Command cmd{"ethtool"};
    if (!option.empty()) cmd.push_back(option);
    cmd.push_back(name);
    const ResultPair result = execCommand(cmd);
    if (result.code != 0 || !result.data.is_string()) return std::nullopt;
    const std::string output = result.data.get<std::string>();
    // Kept even if the key is not found afterwards, since it marks that the query itself worked.
    // Runs with an option such as -i do not count.
    if (option.empty()) ethtool_ = output;
    if (!key) return output;
    return valueAfter(output, *key);
}

// Ignores its argument and works from the attributes getDynamicInfo has set. The description comes
// from lspci, or failing that from the driver module's own description.
void Infiniband::getStaticInfo(const std::string&) {
    std::optional<std::string> description;
    // Drops the PCI domain, so "0000:18:00.0" becomes "18:00.0". Without a colon, npos plus one
    // wraps to 0 and the whole text is used.
    if (const auto bdf = textAttribute("BDF")) description = getLspciDescription(bdf->substr(bdf->find(':') + 1));
    if (!description) {
        if (const auto driver = textAttribute("DriverName")) {
            const ResultPair r = execCommand({"modinfo", *driver}, Command{"grep", "description"});
            if (r.code == 0 && r.data.is_string()) {
                const std::string out = r.data.get<std::string>();
                // Cutting at the first colon removes the "description:" label and keeps any later
                // colons that belong to the text.
                if (const size_t colon = out.find(':'); colon != std::string::npos)
                    description = text::strip(std::string_view(out).substr(colon + 1));
            }
        }
    }
    if (description) setAttribute("Description", *description);
    // Determined once and then kept. If no description was found, getPortType is given an empty
    // text.
    if (attribute("PortType").is_null()) setAttribute("PortType", getPortType(description.value_or("")));
    setSerialAndPartNumber();
}

}  // namespace kelo::Linux
