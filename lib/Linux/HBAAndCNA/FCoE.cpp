/*
 * Collects Fibre Channel and converged ports, and registers the collectors of this area. A call
 * without an id lists the PCI functions and sorts them by kind into two id lists in
 * FCoEClassification, which FC and FCoE objects share under one mutex. A call with an id refreshes
 * a single port: identity first, then driver, SCSI host and the fc_host entries. The
 * classification also leaves the lspci description in a member, which getDynamicInfo publishes
 * afterwards.
 */
#include "lib/Linux/HBAAndCNA/FCoE.h"

#include "lib/Linux/HBAAndCNA/FCSff.h"
#include "lib/Linux/HBAAndCNA/HBAHostMethods.h"
#include "lib/Linux/HBAAndCNA/NVME.h"
#include "lib/Linux/HBAAndCNA/iSCSI.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>

namespace kelo::Linux {

namespace {

using Classes = FCoEClassification;

log::Logger& logger() { return log::commonLogger(); }

// A missing file, a parsing error and a table that is not an object all end as an empty object, so
// classification goes on without the table.
Value chipTable() {
    try {
        const auto loaded = JsonFile::load(installPath(std::string(kelo::BaseLibClass::chipModelconfigPath)));
        if (loaded && loaded->is_object()) return *loaded;
    } catch (const std::exception&) {
    }
    logger().debug("Fail to load ChipModel file.");
    return Value::object();
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void erase(std::vector<std::string>& list, const std::string& id) {
    // std::remove only moves the kept ids forward; the outer erase cuts off the rest, so
    // duplicates of the id go as well.
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

// Keeps three cases apart: no text gives none, blank text gives an empty string, and "NPort
// (fabric)" gives "NPort".
std::optional<std::string> firstWord(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto words = text::fields(*text);
    if (words.empty()) return std::string();
    return words[0];
}

Value orNull(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

}  // namespace

FCoE::FCoE() {
    updateAttributes([](Value& bag) {
        for (const char* name :
             {"VendorID", "DeviceID", "Description", "Manufacturer", "PCIePath", "DriverName", "DriverVersion",
              "PortName", "FC_ID", "LinkSpeed", "LinkStatus", "PortType", "RunFirmwareVersion", "FirmwareVersion"})
            if (!bag.contains(name)) bag[name] = nullptr;
        bag["WWN"] = Value{{"WWPN", nullptr}, {"WWNN", nullptr}};
        bag["LinkSwitchWWN"] = Value{{"WWNN", nullptr}};
    });
}

void FCoE::registerClass() {
    CollectorFactory::add<FCoE>(std::string(CLASS_PATH),
                                {{"getAllInfo", &FCoE::getAllInfo}, {"getDynamicInfo", &FCoE::getDynamicInfo}});
}

void FC::registerClass() {
    CollectorFactory::add<FC>(std::string(CLASS_PATH),
                              {{"getAllInfo", &FC::getAllInfo}, {"getDynamicInfo", &FC::getDynamicInfo}});
}

void registerHBAAndCNACollectors() {
    FC::registerClass();
    FCoE::registerClass();
    iSCSI::registerClass();
    NVME::registerClass();
    FCSff::registerClass();
    FCSffDiag::registerClass();
}

Value FCoE::getAllInfo(const CallArgs& items) {
    // No id means the listing run, whose result goes into the items and the shared lists, not into
    // the return value.
    if (callArg(items, 0).is_null()) {
        getBdfInfo();
        handleItems();
        return Value();
    }
    return getDynamicInfo(items);
}

FCoEClassification::Resource FCoE::checkBdfResourceClass(const std::string& bdf) {
    // An id joins addresses with "_", and the last part is the function itself:
    // "0000:00:02.0_0000:03:00.0" is read at 0000:03:00.0.
    const auto parts = text::split(bdf, "_");
    const std::string address = parts.back();
    if (!isPciAddress(address)) return Classes::ERROR_resource;
    const std::string dir = std::string(_local__pciPath) + address;
    const auto vendor = getFileContent(HostPaths::path(dir + "/vendor"), false);
    const auto device = getFileContent(HostPaths::path(dir + "/device"), false);
    // lspci -s takes the address without its domain.
    const std::string shortAddress = address.substr(address.find(':') + 1);
    // Kept as a side effect for getDynamicInfo, so it belongs to the id classified last.
    description_ = getLspciDescription(shortAddress).value_or("");
    // Sysfs values end in a newline that would spoil comparisons; a file that could not be read
    // stays none instead of becoming empty.
    const auto strip = [](const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return text::strip(*v);
    };
    return Classes::classify(strip(vendor), strip(device), description_, chipTable());
}

// Works on copies of the shared lists, because classifying reads files and runs lspci and should
// not hold the mutex meanwhile.
void FCoE::handleItems() {
    std::vector<std::string> fc, fcoe;
    {
        std::lock_guard lock(Classes::bdfListMutex());
        fc = Classes::fcBdfList();
        fcoe = Classes::fcoeBdfList();
    }
    std::vector<std::string> current;
    for (const Value& member : items())
        if (member.is_string()) current.push_back(member.get<std::string>());
    // Ids of functions that are gone leave both lists before new ones are looked at.
    std::erase_if(fc, [&](const std::string& id) { return !contains(current, id); });
    std::erase_if(fcoe, [&](const std::string& id) { return !contains(current, id); });
    for (const std::string& id : current) {
        // A known id keeps its kind and costs no new lspci call. An id of neither kind enters no
        // list, so it is classified again on the next run.
        if (contains(fc, id) || contains(fcoe, id)) continue;
        const auto kind = checkBdfResourceClass(id);
        if (kind == Classes::FCoE_resource) fcoe.push_back(id);
        if (kind == Classes::FC_resource) fc.push_back(id);
    }
    Value kept = Value::array();
    for (const std::string& id : isFcoeClass() ? fcoe : fc) kept.push_back(id);
    // Has to come before the moves below, which empty the lists kept was built from.
    setItems(kept);
    std::lock_guard lock(Classes::bdfListMutex());
    Classes::fcBdfList() = std::move(fc);
    Classes::fcoeBdfList() = std::move(fcoe);
}

// Returns none when the port is of this model's kind, else the answer for the caller. The shared
// lists are corrected even on a mismatch: an FC port asked for through FCoE moves to the FC list
// and the caller gets 404. An error changes neither list.
std::optional<ResultPair> FCoE::checkMatchBdf(const std::string& bdf) {
    const auto kind = checkBdfResourceClass(bdf);
    {
        std::lock_guard lock(Classes::bdfListMutex());
        auto& fc = Classes::fcBdfList();
        auto& fcoe = Classes::fcoeBdfList();
        if (kind == Classes::FCoE_resource) {
            if (!contains(fcoe, bdf)) fcoe.push_back(bdf);
            erase(fc, bdf);
        } else if (kind == Classes::FC_resource) {
            if (!contains(fc, bdf)) fc.push_back(bdf);
            erase(fcoe, bdf);
        }
    }
    if (kind == Classes::ERROR_resource) return resourceNotExist();
    if (isFcoeClass() && kind != Classes::FCoE_resource) return ResultPair{404, "This is a FC port."};
    if (!isFcoeClass() && kind != Classes::FC_resource) return ResultPair{404, "This is a FCoE port."};
    return std::nullopt;
}

// Clears what depends on a bound driver; identity such as VendorID and Description stays.
void FCoE::initWithoutDriver() {
    for (const char* name : {"RunFirmwareVersion", "DriverName", "FC_ID", "PortType", "PortName", "LinkSpeed",
                             "LinkStatus", "DriverVersion", "FirmwareVersion"})
        setAttribute(name, nullptr);
    setAttribute("WWN", Value{{"WWPN", nullptr}, {"WWNN", nullptr}});
    setAttribute("LinkSwitchWWN", Value{{"WWNN", nullptr}});
}

Value FCoE::getDynamicInfo(const CallArgs& items) {
    const Value& idValue = callArg(items, 0);
    if (!idValue.is_string()) return resourceNotExist().toValue();
    const std::string id = idValue.get<std::string>();
    // A null RootBDF marks an object not yet identified. Later runs skip this block, with its
    // lspci call, unless recheckBDF asks for it.
    if (attribute("RootBDF").is_null() || recheckBDF()) {
        if (!checkBdf(id) || text::split(id, "_").size() < 2 || !textAttribute("BDF"))
            return resourceNotExist().toValue();
        // Also sets description_, so it has to run before the next line.
        if (const auto mismatch = checkMatchBdf(id)) return mismatch->toValue();
        setTextAttribute("Description", description_);
        if (const auto vendor = textAttribute("VendorID")) setTextAttribute("Manufacturer", getManufacturerInfo(*vendor));
        setSerialAndPartNumber();
    }
    const std::string dir = localBdfPath();
    setTextAttribute("PCIePath", HostPaths::resolve(dir));
    const auto [driver, version] = getDriverNameAndVersion();
    // A port without driver is no error: the driver-dependent values become null and the call
    // returns an empty value.
    if (!driver) {
        initWithoutDriver();
        return Value();
    }
    // Written only while empty; initWithoutDriver empties it, so a driver that comes back is
    // recorded anew.
    if (!textAttribute("DriverName")) setAttribute("DriverName", *driver);
    setTextAttribute("DriverVersion", version);
    const auto host = HBAHostMethods::getHostName(dir);
    if (!host) return Value();
    setAttribute("PortName", *host);
    readFcHost(dir, *host);
    return Value();
}

void FCoE::readFcHost(const std::string& dir, const std::string& host) {
    const std::string fcHost = dir + "/" + host + "/fc_host/" + host;
    // A host without an fc_host entry is not a Fibre Channel host, and its attributes are left as
    // they are.
    if (!HostPaths::isDirectory(fcHost)) return;
    const auto read = [&](const char* file) -> std::optional<std::string> {
        const auto content = getFileContent(HostPaths::path(fcHost + "/" + file));
        if (!content) return std::nullopt;
        return text::strip(*content);
    };
    setAttribute("WWN", Value{{"WWPN", orNull(HBAMethodsClass::handleWWN(read("port_name")))},
                              {"WWNN", orNull(HBAMethodsClass::handleWWN(read("node_name")))}});
    if (auto portId = read("port_id")) {
        std::string lower = text::lower(*portId);
        // Brings the id into one form: "010200" becomes "0x010200", "0X01" is already lowered to
        // "0x01", and an empty text stays empty.
        if (!lower.empty() && lower.rfind("0x", 0) != 0) lower = "0x" + lower;
        setAttribute("FC_ID", lower);
    } else {
        setAttribute("FC_ID", nullptr);
    }
    setAttribute("LinkSwitchWWN", Value{{"WWNN", orNull(HBAMethodsClass::handleWWN(read("fabric_name")))}});
    setAttribute("LinkSpeed", HBAMethodsClass::handleLinkSpeed(read("speed")));
    // Without the file the attribute keeps its value.
    if (HostPaths::exists(fcHost + "/port_state")) setAttribute("LinkStatus", HBAMethodsClass::handStatus(read("port_state")));
    if (HostPaths::exists(fcHost + "/port_type")) {
        auto word = firstWord(read("port_type")).value_or("");
        // "Unknown" is published as an empty type, while "NPort (fabric)" gives "NPort".
        if (text::lower(word) == "unknown") word.clear();
        setAttribute("PortType", word);
    }
    if (!HostPaths::exists(fcHost + "/symbolic_name")) return;
    const Value config = getLibConfigInfo();
    // Both branches use end() of the same value, so the next line can test a config that is not an
    // object and a missing table alike.
    const auto table = config.is_object() ? config.find("Manufacturer") : config.end();
    const Value manufacturers = table == config.end() ? Value::object() : *table;
    const auto fw = HBAMethodsClass::handleFirmware(read("symbolic_name").value_or(""),
                                                    textAttribute("VendorID").value_or(""), manufacturers);
    if (fw.model || fw.version) setAttribute("FirmwareVersion", fw.version.value_or(""));
    // The order matters: FirmwareVersion holds the running version at this point and is copied
    // before the optrom value replaces it. Without an optrom file both attributes show the same
    // version.
    setAttribute("RunFirmwareVersion", attribute("FirmwareVersion"));
    const std::string optrom = dir + "/" + host + "/scsi_host/" + host + "/optrom_fw_version";
    if (const auto flash = getFileContent(HostPaths::path(optrom))) setAttribute("FirmwareVersion", firstWord(flash).value_or(""));
}

}  // namespace kelo::Linux
