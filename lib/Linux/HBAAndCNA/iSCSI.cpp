/*
 * Models an iSCSI port as a resource whose attributes come from its PCI function and the sysfs
 * folders of its SCSI host. Without an id, getAllInfo gathers the PCI addresses and narrows them
 * to functions with an iSCSI host; with an id, it fills in that one function. Both paths work on
 * the object's own attributes, so checkBdf has to succeed before VendorID or BDF is relied on.
 * Static identity is read only when no root address is known or recheckBDF asks for it, while
 * driver, link and address data are read again on later calls.
 */
#include "lib/Linux/HBAAndCNA/iSCSI.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HBAAndCNA/HBAHostMethods.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/HBAAndCNA/HBAMethods.h"

#include <algorithm>
#include <array>
#include <filesystem>

namespace kelo::Linux {

namespace {

// Nulled together by the constructor and by initWithoutDriver. FirmwareVersion and the two address
// lists are not in here and are handled separately.
constexpr const char* PORT_ATTRIBUTES[] = {"Manufacturer", "Description",  "DriverName",   "DriverVersion",
                                           "MACAddress",   "LinkStatus",   "InitiatorName", "LinkSpeed",
                                           "VLANEnable",   "VLANId",       "VLANPriority", "PortNumber"};

// The kernel's iSCSI offload drivers: their hosts are iSCSI ports even when
// the transport class entries are missing.
constexpr std::array<std::string_view, 6> ISCSI_OFFLOAD_DRIVERS{"be2iscsi", "bnx2i", "cxgb3i",
                                                                 "cxgb4i",   "qedi",  "qla4xxx"};

Value orNull(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// "LINKUP" and "linkup" are both reported as "Linkup".
std::string capitalized(const std::string& state) {
    std::string out = text::lower(state);
    // The cast matters because toupper is undefined for negative char values; an empty state stays
    // empty.
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

}  // namespace

iSCSI::iSCSI() {
    // Only absent names are added, so a value already in the bag survives, whereas the address
    // lists start as empty arrays rather than null.
    updateAttributes([](Value& bag) {
        for (const char* name : PORT_ATTRIBUTES)
            if (!bag.contains(name)) bag[name] = nullptr;
        bag["IPv4Addresses"] = Value::array();
        bag["IPv6Addresses"] = Value::array();
    });
}

void iSCSI::registerClass() {
    CollectorFactory::add<iSCSI>(std::string(CLASS_PATH),
                                 {{"getAllInfo", &iSCSI::getAllInfo}, {"getDynamicInfo", &iSCSI::getDynamicInfo}});
}

Value iSCSI::getAllInfo(const CallArgs& items) {
    // A null id asks for the whole collection; the list must be gathered before screenBdf can
    // narrow it.
    if (callArg(items, 0).is_null()) {
        getBdfInfo();
        screenBdf();
        return Value();
    }
    return getDynamicInfo(items);
}

void iSCSI::screenBdf() {
    // Survivors go into a separate array and replace the list after the loop, so the list is not
    // changed while it is being walked.
    Value kept = Value::array();
    for (const Value& member : items()) {
        if (!member.is_string()) continue;
        // A failed check leaves the previous member's vendor behind: drop it too.
        if (!checkBdf(member.get<std::string>())) continue;
        if (isPortOfCollection()) kept.push_back(member);
    }
    setItems(kept);
}

bool iSCSI::isPortOfCollection() const {
    const std::string vendor = text::lower(textAttribute("VendorID").value_or(""));
    if (vendor == INTEL_VENDOR_ID || vendor == makerPciVendorId()) return false;
    // The class code of other mass storage also covers virtual and software
    // block devices, which have no iSCSI port to serve.
    return hasIscsiHost();
}

// Looks the id up in the cached member list of this model; a missing or non-array cache entry
// counts as not listed.
bool iSCSI::listedNow(const std::string& id) {
    const LibAdapter::CachedValue listed = LibAdapter::getExistResource(std::string(MODEL), LibAdapter::ITEMS_SLOT);
    return listed && listed->is_array() && std::find(listed->begin(), listed->end(), Value(id)) != listed->end();
}

// Either iSCSI transport folder below the host settles it. Failing that, the function needs a
// scsi_host folder and a bound driver from the offload list.
bool iSCSI::hasIscsiHost() const {
    const std::string dir = localBdfPath();
    const auto host = HBAHostMethods::getHostName(dir);
    if (!host) return false;
    const std::string hostDir = dir + "/" + *host;
    if (HostPaths::isDirectory(hostDir + "/iscsi_host") || HostPaths::isDirectory(hostDir + "/iscsi_iface")) return true;
    if (!HostPaths::isDirectory(hostDir + "/scsi_host")) return false;
    const auto driver = HostPaths::resolve(dir + "/driver");
    if (!driver) return false;
    // The driver entry resolves to a folder named after the driver, so a target ending in
    // "/qla4xxx" yields "qla4xxx", which is in the list.
    const std::string name = std::filesystem::path(*driver).filename().string();
    return std::find(ISCSI_OFFLOAD_DRIVERS.begin(), ISCSI_OFFLOAD_DRIVERS.end(), name) != ISCSI_OFFLOAD_DRIVERS.end();
}

void iSCSI::getStaticInfo() {
    if (const auto vendor = textAttribute("VendorID")) setTextAttribute("Manufacturer", getManufacturerInfo(*vendor));
    setSerialAndPartNumber();
    const std::string shortAddress = subBDF(textAttribute("BDF")).value_or("");
    setAttribute("Description", getLspciDescription(shortAddress).value_or(""));
}

// Keeps values read while a driver was bound from being reported once it is gone.
void iSCSI::initWithoutDriver() {
    for (const char* name : PORT_ATTRIBUTES) setAttribute(name, nullptr);
    setAttribute("FirmwareVersion", nullptr);
    setAttribute("IPv4Addresses", Value::array());
    setAttribute("IPv6Addresses", Value::array());
}

// Results land in the attributes: a null return means the call went through, and only a bad or
// unknown id returns an error value.
Value iSCSI::getDynamicInfo(const CallArgs& items) {
    const Value& idValue = callArg(items, 0);
    if (!idValue.is_string()) return resourceNotExist().toValue();
    const std::string id = idValue.get<std::string>();
    if (attribute("RootBDF").is_null() || recheckBDF()) {
        if (!checkBdf(id) || !textAttribute("BDF")) return resourceNotExist().toValue();
        // A function the collection does not hold answers as its missing
        // members do; one it still lists (its driver has just gone) is
        // served with what remains.
        if (!isPortOfCollection() && !listedNow(id)) return resourceNotExist().toValue();
        getStaticInfo();
    }
    const auto [driver, version] = getDriverNameAndVersion();
    if (!driver) {
        initWithoutDriver();
        return Value();
    }
    // The name is written only while unset, but the version is refreshed on every call that finds
    // a driver.
    if (!textAttribute("DriverName")) setAttribute("DriverName", *driver);
    setTextAttribute("DriverVersion", version);
    const std::string dir = localBdfPath();
    const auto host = HBAHostMethods::getHostName(dir);
    if (!host) return Value();
    getIPInfo(dir, *host);
    return Value();
}

// Reads one of two sysfs layouts: the iscsi_host and iscsi_iface folders when the IPv4 interface
// folder exists, otherwise attributes the driver puts in scsi_host.
void iSCSI::getIPInfo(const std::string& dir, const std::string& host) {
    const std::string iscsiHost = dir + "/" + host + "/iscsi_host/" + host;
    const std::string scsiHost = dir + "/" + host + "/scsi_host/" + host;
    // Dropping the four letters of "host" leaves the number: "host12" gives "ipv4-iface-12-0". A
    // name shorter than four characters would make substr throw.
    const std::string iface = dir + "/" + host + "/iscsi_iface/ipv4-iface-" + host.substr(4) + "-0";
    const auto read = [](const std::string& folder, const char* file) -> std::optional<std::string> {
        const auto content = getFileContent(HostPaths::path(folder + "/" + file));
        if (!content) return std::nullopt;
        return text::strip(*content);
    };
    std::optional<std::string> state, address, mask, gateway, firmware;
    if (HostPaths::isDirectory(iface)) {
        setTextAttribute("MACAddress", read(iscsiHost, "hwaddress"));
        state = read(iscsiHost, "port_state");
        setTextAttribute("InitiatorName", read(iscsiHost, "initiatorname"));
        setAttribute("LinkSpeed", HBAMethodsClass::handleLinkSpeed(read(iscsiHost, "port_speed")));
        address = read(iface, "ipaddress");
        mask = read(iface, "subnet");
        gateway = read(iface, "gateway");
        setTextAttribute("VLANEnable", read(iface, "vlan_enabled"));
        setTextAttribute("VLANId", read(iface, "vlan_id"));
        setTextAttribute("VLANPriority", read(iface, "vlan_priority"));
        firmware = read(scsiHost, "beiscsi_fw_ver");
    } else {
        // This layout supplies no link speed or VLAN values, so those attributes are left
        // untouched here.
        setTextAttribute("MACAddress", read(scsiHost, "mac_address"));
        state = read(scsiHost, "adapter_state");
        setTextAttribute("InitiatorName", read(scsiHost, "adapter_iqn"));
        address = read(scsiHost, "ip_address");
        mask = read(scsiHost, "netmask");
        gateway = read(scsiHost, "gateway");
        firmware = read(scsiHost, "fw_version");
    }
    // An unreadable state becomes null, while "LINKUP" becomes "Linkup".
    setAttribute("LinkStatus", state ? Value(capitalized(*state)) : Value());
    setAttribute("IPv6Addresses", Value::array());
    // The list holds exactly one entry, even when address, mask and gateway are all null.
    setAttribute("IPv4Addresses",
                 Value::array({Value{{"Address", orNull(address)}, {"SubnetMask", orNull(mask)}, {"Gateway", orNull(gateway)}}}));
    // Unlike the address fields, an unreadable firmware version leaves the earlier value in place.
    if (firmware) setAttribute("FirmwareVersion", *firmware);
}

}  // namespace kelo::Linux
