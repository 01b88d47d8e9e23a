/*
 * Fills the agent resource from the inherited version lookup, the date tool, lib.ini and sysfs.
 * getAllInfo runs the static part and then the dynamic one, whose getDriverInfo reads the version
 * of the last listed driver and, while VendorID is null, goes on to readDeviceIds. Results stay in
 * the object's attributes, so the PCI ids outlast repeated calls on one object until the driver's
 * version can no longer be read.
 */
#include "lib/Linux/agent/Kelo.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/agent/DateTime.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// The file's text without trailing line feeds; none when unreadable.
std::optional<std::string> readTrimmed(const std::string& hostPath) {
    auto text = BaseLibClass::getFileContent(HostPaths::path(hostPath), false);
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

}  // namespace

Kelo::Kelo() {
    // Set here so that DriverInfo is an empty array, not null, when lib.ini gives no driver list.
    setAttribute("DateTimeLocalOffset", nullptr);
    setAttribute("DriverInfo", Value::array());
}

bool Kelo::isModuleName(std::string_view name) {
    // Dot and slash are outside the set, so a name like ../../etc cannot lead out of the module
    // directory.
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Value Kelo::getAllInfo(const CallArgs& items) {
    getStaticInfo(items);
    return getDynamicInfo(items);
}

Value Kelo::getStaticInfo(const CallArgs&) {
    setTextAttribute("FirmwareVersion", getFirmwareVersion());
    return nullptr;
}

Value Kelo::getDynamicInfo(const CallArgs&) {
    setTextAttribute("DateTimeLocalOffset", DateTime::timeZoneFormat());
    getDriverInfo();
    return nullptr;
}

void Kelo::getDriverInfo() {
    const Value names = getLibConfigInfo().value(std::string(DRIVER_NAME_KEY), Value());
    // The empty test is needed because all_of accepts an empty array and back() below needs an
    // element. Returning here leaves all driver attributes as they were.
    if (!names.is_array() || names.empty() ||
        !std::all_of(names.begin(), names.end(), [](const Value& n) { return n.is_string(); })) {
        logger().error("Failed to get 'DriverName' from lib.ini.");
        return;
    }
    const std::string last = names.back().get<std::string>();
    // The name becomes part of sysfs paths: only a module name's own form.
    std::optional<std::string> version;
    if (isModuleName(last)) {
        version = readTrimmed(std::string(MODULE_DIR) + last + "/version");
    } else {
        logger().error("Driver name %r is invalid.", last);
    }
    Value driverInfo = Value::array();
    int id = 1;
    for (const auto& name : names) {
        Value entry = Value::object();
        entry["ID"] = id++;
        entry["DriverName"] = name;
        entry["DriverVersion"] = version ? Value(*version) : Value();
        driverInfo.push_back(std::move(entry));
    }
    setAttribute("DriverInfo", std::move(driverInfo));
    if (!version) {
        // Clearing VendorID also reopens the check below, so the ids are read anew once a version
        // is back.
        for (const char* key : {"VendorID", "DeviceID", "SubsystemVendorID", "SubsystemDeviceID"})
            setAttribute(key, nullptr);
        return;
    }
    // VendorID stands for all four ids: once it is set, later calls skip these sysfs reads.
    if (attribute("VendorID").is_null()) readDeviceIds(last);
}

void Kelo::readDeviceIds(const std::string& driver) {
    // The driver directory also holds links that are no devices (its module);
    // only entries with a vendor file are bound devices.
    std::vector<std::string> devices;
    for (const auto& dir : HostPaths::glob(std::string(MODULE_DIR) + driver + "/drivers/*/*/")) {
        if (HostPaths::exists(dir + "vendor")) devices.push_back(dir);
    }
    // Joins one line per device in the order of devices, so line n of each id belongs to the same
    // device. One unreadable file drops the whole text, since leaving out a line would shift the
    // others.
    const auto joined = [&](const char* file) -> std::optional<std::string> {
        std::string text;
        for (size_t i = 0; i < devices.size(); ++i) {
            const auto content = readTrimmed(devices[i] + file);
            if (!content) return std::nullopt;
            if (i > 0) text += "\n";
            text += *content;
        }
        return text;
    };
    const auto vendor = joined("vendor");
    // Nothing is set without the vendor text, so VendorID stays null and the next getDriverInfo
    // tries again.
    if (!vendor) return;
    setAttribute("VendorID", *vendor);
    const std::pair<const char*, const char*> others[] = {
        {"DeviceID", "device"}, {"SubsystemVendorID", "subsystem_vendor"}, {"SubsystemDeviceID", "subsystem_device"}};
    for (const auto& [key, file] : others) {
        if (const auto text = joined(file)) setAttribute(key, *text);
    }
}

void Kelo::registerClass() {
    CollectorFactory::add<Kelo>(std::string(CLASS_PATH), {{"getAllInfo", &Kelo::getAllInfo},
                                                         {"getStaticInfo", &Kelo::getStaticInfo},
                                                         {"getDynamicInfo", &Kelo::getDynamicInfo}});
}

}  // namespace kelo::Linux
