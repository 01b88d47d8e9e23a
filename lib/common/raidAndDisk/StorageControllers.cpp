/*
 * Collects RAID controllers, their batteries and their phy error counters. startRequest loads the
 * model map and opens the disk library; getAllInfo with no id then builds the controller list and
 * count, and with an id fills one controller from its PCI ids, the vendor tools and finally the
 * library. Battery and ErrorCodes turn a controller id into a library adapter id through
 * getAdIdByBdf and query the same library object. Process-wide state sits in one structure with a
 * lock for each map. The storcli search is bounded by the stored count, so the list has to be
 * collected before it can find anything.
 */
#include "lib/common/raidAndDisk/StorageControllers.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Regex.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// The MD pseudo-controller's ids end in its fixed address.
bool namesSoftRaid(std::string_view id) {
    const std::string_view bdf = StorageControllers::SoftwareRaidBDF;
    // The length test must come first: for a shorter id the subtraction would wrap round and
    // substr would throw.
    return id.size() >= bdf.size() && id.substr(id.size() - bdf.size()) == bdf;
}

// Class-level state; every shared map has its own lock, readers get copies.
struct ControllerState {
    std::mutex adTypeIDMapMutex;
    // An empty object means "not loaded yet", and it is the one state in which initRaidModelMap
    // reads the file.
    std::optional<Value> AdTypeIDMap = Value::object();  // none: the file is missing

    std::mutex controllerBdfModelMutex;
    // Keyed by "RootBDF_BDF", the form of the controller resource ids.
    std::map<std::string, std::string> ControllerBdfModelMap;

    std::mutex pmcRaidMapMutex;
    // Maps a full controller id to the number arcconf gives that controller. Only successful
    // lookups are stored.
    std::map<std::string, std::string> PmcRaidMap;

    std::mutex adSupportInfoMutex;
    // None until isAllRaidSupported builds the table on its first call.
    std::optional<std::map<std::string, bool>> AdSupportInfo;

    std::mutex adSupportTemperatureMutex;
    std::map<std::string, bool> AdSupportTemperatureMap;

    std::mutex softwareRaidDriveMutex;
    // Pairs of member drive id and pseudo drive id, searched from either side.
    std::vector<std::pair<std::string, std::string>> SoftwareRaidDriveDict;
    // The next free slot number; it is read and advanced under the mutex above, together with the
    // list.
    int64_t SoftwareRaidCount = StorageControllers::FirstSoftwareRaidSlot;

    std::atomic<bool> isDiskInit{false};
    std::atomic<int64_t> StorageControllerCnt{0};

    std::mutex bbuTypeMapMutex;
    std::optional<Value> BbuTypeMap;  // none: not loaded yet
};

// The language runs this initialisation once, even when several threads make the first call
// together.
ControllerState& state() {
    static ControllerState s;
    return s;
}

// The two success codes differ for callers: getDynamicInfo answers 0 when it ends early without
// controller details from a tool or the library, and 200 when one of them delivered.
ResultPair ok() { return {0, "OK"}; }
ResultPair ok200() { return {200, "OK"}; }

// The digits are read as base 16 with or without the prefix, so "0x1000" and "1000" both give
// 4096. Missing text gives none.
std::optional<int64_t> hexId(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (text::startsWith(digits, "0x") || text::startsWith(digits, "0X")) digits.remove_prefix(2);
    return text::toInt<int64_t>(digits, 16);
}

// Lower case, at least four digits and cut to 16 bits, so 0x1F3F becomes "0x1f3f". This must match
// the lower-case keys that lowerModelMap produces.
std::string idText(int64_t id) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%04llx", static_cast<unsigned long long>(id & 0xFFFF));
    return buffer;
}

// Up to the first zero byte, bytes 1 to 254 kept, trimmed; empty is none.
template <size_t N>
std::optional<std::string> recordText(const char (&field)[N]) {
    std::string out;
    // The bound N ends the copy when the text fills its field and leaves no room for a zero byte.
    for (size_t i = 0; i < N && field[i] != 0; ++i) {
        const auto byte = static_cast<unsigned char>(field[i]);
        // Bytes of 255 are skipped, so a field filled with them ends empty and gives none.
        if (byte != 255) out.push_back(field[i]);
    }
    out = text::strip(out);
    if (out.empty()) return std::nullopt;
    return out;
}

// The text after the key on the first line holding it, trimmed (less a
// leading ": " when asked).
std::optional<std::string> valueAfter(const std::string& output, std::string_view key, bool dropColon = false) {
    for (const std::string& line : text::lines(output)) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        std::string value = text::strip(std::string_view(line).substr(at + key.size()));
        if (dropColon && text::startsWith(value, ":")) value = text::strip(std::string_view(value).substr(1));
        // An empty string here means the key was found with nothing behind it; none means no line
        // holds the key.
        return value;
    }
    return std::nullopt;
}

// Bus 59, device 0, function 0 give "0000:3b:00.0". The domain is fixed at 0000, so adapters are
// compared by bus, device and function.
std::string bdfText(const DISK_ADAPTOR_PCI_INFO_S& pci) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0000:%02x:%02x.%x", pci.bus_num, pci.device_num, pci.function_num);
    return buffer;
}

// Each part of an address padded to two digits, joined by ":".
std::string paddedAddress(std::string_view address) {
    // Brings differently written addresses to one form: "0:3:0:0" and "00:03:00.0" both become
    // "00:03:00:00".
    std::vector<std::string> parts;
    std::string part;
    for (char c : address) {
        if (c == ':' || c == '.') {
            parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    parts.push_back(part);
    for (auto& p : parts) {
        while (p.size() < 2) p.insert(p.begin(), '0');
    }
    return text::join(parts, ":");
}

// Judges by truthiness rather than by meaning: 0, an empty string, an empty container and null are
// false, while any non-empty string is true, even "false".
bool flagValue(const Value& flag) {
    if (flag.is_boolean()) return flag.get<bool>();
    if (flag.is_number()) return flag.get<double>() != 0;
    if (flag.is_string()) return !flag.get_ref<const std::string&>().empty();
    if (flag.is_array() || flag.is_object()) return !flag.empty();
    return false;
}

Value lowerKeys(const Value& object) {
    Value out = Value::object();
    for (const auto& [key, value] : object.items()) out[text::lower(key)] = value;
    return out;
}

// The map with every key and sub-key lower case.
Value lowerModelMap(const Value& loaded) {
    Value out = Value::object();
    for (const auto& [key, entry] : loaded.items()) {
        Value copy = entry;
        // Only a table of subsystem ids in the first element is rewritten; a plain model name and
        // the support flag behind it keep their spelling.
        if (copy.is_array() && !copy.empty() && copy[0].is_object()) copy[0] = lowerKeys(copy[0]);
        out[text::lower(key)] = copy;
    }
    return out;
}

constexpr std::string_view BBU_MODELS[] = {"SAS1078", "SAS1078DE", "SAS2208", "SAS3008", "SAS3108", "SAS3508"};
// For these models formatNvdata shows the version parts in hexadecimal.
constexpr std::string_view NVDATA_MODELS[] = {"SAS2308", "SAS3008", "SAS3416"};

// The comparison is exact, including case, and a missing model counts as not listed.
template <size_t N>
bool listed(const std::string_view (&list)[N], const std::optional<std::string>& model) {
    if (!model) return false;
    for (auto m : list) {
        if (m == *model) return true;
    }
    return false;
}

void restrictMode(const std::string& relative, mode_t mode) {
    const std::string path = installPath(relative);
    std::error_code ignored;
    // A tool that has not written its log yet leaves no file, and then there is nothing to change.
    if (std::filesystem::exists(path, ignored)) ::chmod(path.c_str(), mode);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Value StorageControllers::initialAttributes() {
    // Every attribute is created as null, so the record carries all its keys even when collection
    // ends early.
    Value bag = Value::object();
    bag["Description"] = "Storage Controller Collection";
    for (const char* key : {"Manufacturer", "Model", "FirmwareVersion"}) bag[key] = nullptr;
    const std::string p(OEM_PREFIX);
    bag[p + "ProductName"] = nullptr;
    for (const char* key : {"DriverName", "DriverVersion", "SerialNumber"}) bag[key] = nullptr;
    for (const char* key :
         {"SerialNo", "IsBatteryExist", "MemoryCECount", "MemoryUCECount", "MemoryEccCount", "MemoryEccBucketSize",
          "MemoryEccBucketLeakRate", "NVRAMErrorCount", "Temperature", "NVDATA_Version", "FirmwarePackageBuild",
          "MaintainPdFailHistory", "CopybackEnabled", "SmarterCopybackEnabled", "JBOD_Enabled", "CachePinnedStatus",
          "MemorySizeMB", "DeviceInterface", "MinStripSizeKB", "MaxStripSizeKB", "SAS_Address"})
        bag[p + key] = nullptr;
    return bag;
}

DiskCLib& StorageControllers::diskLib() {
    // Every binding object shares the class-level state; the controller
    // calls need no platform veto.
    static DiskCLib lib;
    return lib;
}

// ---- collector operations ------------------------------------------------------------------

Value StorageControllers::getAllInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    // With an id the call serves that one controller and leaves the list and the refresh flag
    // alone.
    if (!id.is_null()) return getDynamicInfo(items);

    // A true answer means another thread is refreshing. This call waits for it and answers OK
    // without collecting again; a false answer has already claimed the flag for this thread.
    if (getIsNeedWait()) {
        while (getIsRefreshing()) BaseLibClass::pause(std::chrono::seconds(1));
        return ok().toValue();
    }
    // The destructor clears the flag on every way out, an exception included. Otherwise waiting
    // callers would loop for good.
    struct Guard {
        StorageControllers& owner;
        ~Guard() { owner.setIsRefreshing(false); }
    } guard{*this};

    BaseLibClass& me = self();
    Value kept = listedControllers();
    // The count is taken before the MD RAID item is added, because it bounds the "/c0", "/c1"
    // numbering in the storcli search, where the pseudo-controller has no place.
    state().StorageControllerCnt.store(static_cast<int64_t>(kept.size()));
    if (checkMDRaid()) kept.push_back(std::string(SoftRaidItem));
    me.setItems(kept);
    // The shared copy is what getAdBdfById and isAllRaidSupported read first.
    BaseLibClass::setRaidItemsForDisk(kept);
    return ok().toValue();
}

Value StorageControllers::listedControllers() {
    BaseLibClass& me = self();
    me.getBdfInfo();
    Value kept = Value::array();
    // Works on a copy of the list, since checkBdf is called on the same object inside the loop.
    const Value listed = me.items();
    for (const auto& item : listed) {
        if (!item.is_string()) continue;
        const std::string& bdf = item.get_ref<const std::string&>();
        me.checkBdf(bdf);
        // An id without "_" has no root part. When such a device also has a vendor id it is a
        // controller on a root bus and is dropped; an item without a vendor id is kept.
        if (me.textAttribute("VendorID") && bdf.find('_') == std::string::npos) continue;
        kept.push_back(bdf);
    }
    return kept;
}

// Answers true when no StorageControllers object is registered, so that battery and error queries
// are not refused just because there is nothing to ask.
bool StorageControllers::controllerExists(const std::string& id) {
    const auto object = BaseLibClass::getRaidObj();
    auto* ctrl = dynamic_cast<StorageControllers*>(object.get());
    if (!ctrl) return true;
    return (ctrl->checkMDRaid() && namesSoftRaid(id)) || ctrl->hasControllerFunctions(id);
}

Value StorageControllers::getDynamicInfo(const CallArgs& items) {
    const Value& idValue = callArg(items, 0);
    if (!idValue.is_string()) return BaseLibClass::resourceNotExist().toValue();
    const std::string id = idValue.get<std::string>();
    BaseLibClass& me = self();

    if (checkMDRaid() && namesSoftRaid(id)) {
        // A RootBDF that is already set shows that the fixed values were written earlier. The
        // pseudo-controller needs no tool or library, and its error counters are set to 0.
        if (!text("RootBDF")) {
            me.setAttribute("Model", "MD RAID");
            me.setAttribute("BDF", std::string(SoftwareRaidBDF));
            me.setAttribute("RootBDF", std::string(SoftwareRaidBDF));
            for (const char* key : {"MemoryCECount", "MemoryUCECount", "MemoryEccCount", "MemoryEccBucketSize",
                                    "MemoryEccBucketLeakRate", "NVRAMErrorCount"})
                setOem(key, 0);
        }
        return ok().toValue();
    }
    // checkBdf runs only while RootBDF is unset, so later calls on a filled object skip the
    // lookup.
    if (!text("RootBDF") && !me.checkBdf(id)) return BaseLibClass::resourceNotExist().toValue();

    // The order matters: this step sets Manufacturer and Model, and the tool step below chooses
    // its branch by them.
    getBasicInfo();
    getDriverInfo();

    const ResultPair tools = getRaidInfoByTools();
    // 200 and 404 are final answers from the tools. IGNORE also ends the call, but with plain OK;
    // any other code, such as 400, goes on to the library.
    if (tools.code == 200 || tools.code == 404) return tools.toValue();
    if (tools.code == IGNORE) return ok().toValue();

    if (!getDiskInitOK()) {
        // Tries the library again when the start request could not bring it up, so a late success
        // is picked up here.
        if (!diskLib().libDiskInit()) return ok().toValue();
        setDiskInitOK(true);
    }
    const auto adId = getAdIdByBdf(id);
    // None means the adapter map could not be read; a negative id means no adapter matched or
    // arcconf manages this controller.
    if (!adId || *adId < 0) {
        logger().debug("Failed to get controller id by bdf %s", id);
        return ok().toValue();
    }
    getDriverInfoByAdID(static_cast<uint32_t>(*adId));
    const auto [code, info] = diskLib().libDiskGetAdInfo(static_cast<uint32_t>(*adId));
    if (code < 0) {
        logger().debug("Failed to get controller %s information, result: %d", id, code);
        return ok().toValue();
    }
    // Stored for supportPDTemp, which answers false for an adapter until this line has run for it.
    setAdSupportTemperature(static_cast<uint32_t>(*adId), info.supportTemperature != 0);
    getAdCommonInfo(info);
    return ok200().toValue();
}

// The code is 200 whether or not the library came up; the outcome shows in the message and in the
// init flag.
Value StorageControllers::startRequest(const CallArgs&) {
    checkRaidExist();
    try {
        initRaidModelMap();
    } catch (const std::exception& e) {
        // A service that fails its start stops the whole collector service;
        // one bad data file must not do that. The library stays down until
        // the next start.
        logger().error("Failed to load %s: %s", std::string(RaidModelMapPath), e.what());
        setDiskInitOK(false);
        return ResultPair(200, "Initialize disk library failed.").toValue();
    }
    if (diskLib().libDiskInit()) {
        setDiskInitOK(true);
        return ResultPair(200, "Initialize disk library successfully.").toValue();
    }
    setDiskInitOK(false);
    return ResultPair(200, "Initialize disk library failed.").toValue();
}

Value StorageControllers::stopRequest(const CallArgs& args) {
    logger().debug("Cleanup disk library, requestData:%s.", toPrintedText(callArg(args, 0)));
    // The flag guards against cleaning up a library that is not up. Clearing it afterwards lets
    // getDynamicInfo or the next start initialise it again.
    if (getDiskInitOK()) {
        diskLib().libDiskCleanUp();
        setDiskInitOK(false);
    }
    return ResultPair(200, "Cleanup disk library successfully.").toValue();
}

// ---- one controller's steps ------------------------------------------------------------------

void StorageControllers::getBasicInfo() {
    const auto vendor = hexId(text("VendorID"));
    const auto device = hexId(text("DeviceID"));
    // Without both ids no model or maker can be looked up, and the attributes stay as they are.
    if (!vendor || !device) {
        logger().debug("Controller %s has no PCI ids.", text("BDF").value_or(""));
        return;
    }
    // Missing subsystem ids count as 0, so getModel looks for the sub-key "0x0000_0x0000". An
    // entry with a single model name still matches.
    const int64_t subVendor = hexId(text("SubsystemVendorID")).value_or(0);
    const int64_t subDevice = hexId(text("SubsystemDeviceID")).value_or(0);
    const auto model = getModel(*vendor, *device, subVendor, subDevice);
    setText("Model", model);
    if (model) {
        std::lock_guard lock(state().controllerBdfModelMutex);
        state().ControllerBdfModelMap[text("RootBDF").value_or("") + "_" + text("BDF").value_or("")] = *model;
    }
    setText("Manufacturer", getManufacturer(*vendor));
    const std::string productKey = std::string(OEM_PREFIX) + "ProductName";
    // The PCI device name is a stopgap: it fills an empty product name, and a name from storcli or
    // the library replaces it later.
    if (self().attribute(productKey).is_null()) {
        if (auto name = text("DeviceName")) self().setAttribute(productKey, *name);
    }
}

// The serial is kept under two keys; setting it through here keeps them equal, also when there is
// none.
void StorageControllers::setSerialNumber(const std::optional<std::string>& serial) {
    setOem("SerialNo", serial ? Value(*serial) : Value());
    setText("SerialNumber", serial);
}

// The return code steers getDynamicInfo. 200 ends it with the tool data, IGNORE ends it without,
// and 400 sends it on to the disk library.
ResultPair StorageControllers::getRaidInfoByTools() {
    const bool haveStorcli = std::filesystem::exists(installPath(std::string(StorcliPath)));
    // A firmware version from an earlier call, together with an installed storcli, means there is
    // nothing left to fetch.
    if (text("FirmwareVersion") && haveStorcli) return ok200();
    const auto path = devicePath();
    if (!path) return {400, "storcli64 Not supported for Windows and VMware"};
    const auto manufacturer = text("Manufacturer");
    if (manufacturer == "PMC-Sierra") {
        getPmcRaidInfoByTools();
        return ok200();
    }
    // The version has one of two file names under the device path; the second is tried when the
    // first is not there.
    auto fw = deviceFileContent("host*/scsi_host/host*/version_fw");
    if (!fw) fw = deviceFileContent("host*/scsi_host/host*/fw_version");
    if (fw) setText("FirmwareVersion", fw);
    if (!haveStorcli) return {400, "Collect raid info by tools is supported."};
    if (!manufacturer) return BaseLibClass::resourceNotExist();
    if (manufacturer == "Tovane") return getTovaneRaidInfoByTools();

    const std::string wanted = BaseLibClass::subBDF(text("BDF")).value_or("");
    // This is 0 until getAllInfo has built the list. The loop is then skipped and the answer is
    // IGNORE.
    const int64_t count = storageControllerCnt();
    for (int64_t i = 0; i < count; ++i) {
        const ResultPair run =
            BaseLibClass::execCommand({installPath(std::string(StorcliPath)), "/c" + std::to_string(i), "show", "nolog"},
                                      std::nullopt, false, true, installPath(std::string(StorcliWorkDir)));
        // The modes are set after each run and before its result is judged, so the logs of a
        // failed run are covered too.
        restrictMode(std::string(StorcliDebugLog), 0640);
        restrictMode(std::string(StorcliDebugLogOld), 0400);
        if (run.code != 0 || !run.data.is_string()) {
            logger().debug("storcli64 /c%d failed: %s", i, run.message());
            // A failed number does not end the search; the remaining controllers are still asked.
            continue;
        }
        const std::string& output = run.data.get_ref<const std::string&>();
        const auto bus = valueAfter(output, "Bus Number =");
        const auto dev = valueAfter(output, "Device Number =");
        const auto fn = valueAfter(output, "Function Number =");
        if (!bus || !dev || !fn) continue;
        const auto b = text::toInt<int64_t>(*bus), d = text::toInt<int64_t>(*dev), f = text::toInt<int64_t>(*fn);
        if (!b || !d || !f) continue;
        char formatted[32];
        // The parsed numbers are written in hexadecimal to match the address form: bus 59, device
        // 0, function 0 become "3b:00.0".
        std::snprintf(formatted, sizeof formatted, "%02llx:%02llx.%llx", static_cast<unsigned long long>(*b),
                      static_cast<unsigned long long>(*d), static_cast<unsigned long long>(*f));
        // storcli numbers its controllers itself, so the address is the link between "/cN" and
        // this object.
        if (wanted == formatted) return parseStorcliOutput(output);
    }
    return {IGNORE, "storcli64 failed to query RAID info"};
}

ResultPair StorageControllers::parseStorcliOutput(const std::string& output) {
    try {
        if (auto fw = valueAfter(output, "FW Version =")) setText("FirmwareVersion", *fw);
        const auto product = valueAfter(output, "Product Name =");
        if (product) setOem("ProductName", *product);
        // Without a serial line this stores none, replacing an earlier serial.
        setSerialNumber(valueAfter(output, "Serial Number ="));
        // The product name stands in for the model only when the model map gave none. It is also
        // put into the map, so the next getModel for these ids finds it.
        if (!text("Model") && product) {
            setText("Model", product);
            addModelToMap(*product);
        }
        return ok200();
    } catch (const std::exception& e) {
        logger().debug("Exception when parse raid info: %s", e.what());
        return {IGNORE, "Exception when parse raid info"};
    }
}

ResultPair StorageControllers::getPmcRaidInfoByTools() {
    auto fwText = deviceFileContent("host*/scsi_host/host*/version");
    if (!fwText) fwText = deviceFileContent("host*/scsi_host/host*/firmware_version");
    if (fwText && !fwText->empty()) {
        std::optional<std::string> version = *fwText;
        if (text::contains(*fwText, "firmware")) {
            const size_t at = fwText->find("firmware:");
            // The 9 is the length of "firmware:". Text that has the word without the colon gives
            // none, and FirmwareVersion is then left alone.
            version = at == std::string::npos ? std::nullopt
                                              : std::optional<std::string>(text::strip(fwText->substr(at + 9)));
        }
        if (version) {
            if (text::contains(*version, "-")) {
                std::string shown;
                // Each "-" becomes "[" and one "]" closes the text, so "1.2-3" is shown as
                // "1.2[3]".
                for (char c : *version) shown.push_back(c == '-' ? '[' : c);
                version = shown + "]";
            }
            setText("FirmwareVersion", version);
        }
    }
    // From here on arcconf is needed. Without it the version from the device files is the whole
    // result, still reported as 200.
    if (!std::filesystem::exists(installPath(std::string(ArcconfPath)))) return ok200();
    const auto number = getControllerIdFromBdf(text("BDF") ? Value(*text("BDF")) : Value());
    if (!number) return ok200();
    const ResultPair run = BaseLibClass::execCommand({installPath(std::string(ArcconfPath)), "getconfig", *number, "ad"});
    if (run.code != 0 || !run.data.is_string()) {
        logger().debug("arcconf getconfig %s failed: %s", *number, run.message());
        return ok200();
    }
    const std::string& output = run.data.get_ref<const std::string&>();
    if (!text("Model")) {
        if (auto model = valueAfter(output, "Controller Model", true)) {
            setText("Model", model);
            addModelToMap(*model);
        }
    }
    setSerialNumber(valueAfter(output, "Controller Serial Number", true));
    // Only the exact text "Passed" gives 0; another status or a missing line gives 1.
    setOem("NVRAMErrorCount", valueAfter(output, "NVRAM Checksum Status", true) == "Passed" ? 0 : 1);
    for (const char* key : {"MemoryCECount", "MemoryUCECount", "MemoryEccCount", "MemoryEccBucketSize",
                            "MemoryEccBucketLeakRate"})
        setOem(key, 0);
    try {
        const Value speedValue = CommonMethods::getIntValuefromStr(
            Value(valueAfter(output, "Host bus speed", true).value_or("")));
        // The throw goes to the handler below, so an unreadable speed leaves DeviceInterface
        // untouched and keeps all the values set above.
        if (!speedValue.is_number_integer()) throw InvalidValueError("not a number: " + toPrintedText(speedValue));
        // Rounded to the nearest integer, halves to even.
        const int64_t speed =
            static_cast<int64_t>(std::nearbyint(static_cast<double>(speedValue.get<int64_t>()) / 1000.0)) * 8;
        const auto sata = valueAfter(output, "SATA", true);
        const auto sas = valueAfter(output, "SAS", true);
        // SATA is preferred when both keys have text behind them; with neither the interface is
        // null.
        if (sata && !sata->empty()) {
            setOem("DeviceInterface", "SATA_" + std::to_string(speed) + "G");
        } else if (sas && !sas->empty()) {
            setOem("DeviceInterface", "SAS_" + std::to_string(speed) + "G");
        } else {
            setOem("DeviceInterface", nullptr);
        }
    } catch (const std::exception& e) {
        logger().debug("Failed to get speed, message: %s", e.what());
    }
    return ok200();
}

// Only the model is wanted here, so a known model ends the step at once. The tool first lists all
// controllers, then the one with the same PCI address is asked for its board name.
ResultPair StorageControllers::getTovaneRaidInfoByTools() {
    if (text("Model")) return {200, "No need to get model again"};
    if (!CommandManage::resolveProgram(std::string(MakerTool))) return {IGNORE, "No morunadm tool"};
    const ResultPair list = BaseLibClass::execCommand({std::string(MakerTool), "show", "allctrl", "j"});
    if (list.code != 0 || !list.data.is_string()) {
        logger().error("Failed to get M27K raid card info");
        return {IGNORE, "Failed to get M27K raid card info"};
    }
    const auto parsed = parseJsonText(list.data.get_ref<const std::string&>());
    if (!parsed) throw InvalidValueError("morunadm output is not JSON");
    const std::string bdf = text("BDF").value_or("");
    // A reply without this path gives an empty array; the loop is skipped and the answer is
    // IGNORE.
    const Value controllers = parsed->value("/CommandData/Controllers"_json_pointer, Value::array());
    for (const auto& entry : controllers) {
        if (!entry.is_object() || entry.value("PCIAddress", Value()) != Value(bdf)) continue;
        const Value ctrlId = entry.value("ControllerId", Value());
        const ResultPair status = BaseLibClass::execCommand(
            {std::string(MakerTool), "c" + toDisplayText(ctrlId), "show", "status", "j"});
        // A failed status query moves on to the next entry instead of ending the search.
        if (status.code != 0 || !status.data.is_string()) continue;
        const auto detail = parseJsonText(status.data.get_ref<const std::string&>());
        if (!detail) throw InvalidValueError("morunadm output is not JSON");
        const Value name = detail->value("/CommandData/Board Name"_json_pointer, Value());
        if (!name.is_string()) continue;
        setText("Model", name.get<std::string>());
        addModelToMap(name.get<std::string>());
        return {200, "Get morun name successfully"};
    }
    return {IGNORE, "Not found morun card"};
}

void StorageControllers::getAdCommonInfo(const DISK_ADAPTOR_INFO_S& info) {
    setOem("IsBatteryExist", info.bbu_present == 1);
    setOem("MemoryCECount", info.memory_ce_count);
    setOem("MemoryUCECount", info.memory_uce_count);
    setOem("MemoryEccCount", info.memory_ecc_count);
    setOem("MemoryEccBucketSize", info.memory_ecc_bucket_size);
    setOem("NVRAMErrorCount", info.nvram_uce_count);
    setOem("MemoryEccBucketLeakRate", info.memory_ecc_Bucket_Leak_Rate);
    // An empty record field does not erase a version found earlier from the device files; only a
    // version that is itself empty text is turned into none.
    if (auto fw = recordText(info.app_image_ver)) {
        setText("FirmwareVersion", fw);
    } else if (text("FirmwareVersion") && text("FirmwareVersion")->empty()) {
        setText("FirmwareVersion", std::nullopt);
    }
    if (auto product = recordText(info.productName)) {
        setOem("ProductName", *product);
        // The library's product name fills the model only when the map and the tools left it open.
        // It has to happen before the NVDATA line below, which formats by model.
        if (!text("Model")) setText("Model", product);
    }
    setSerialNumber(recordText(info.serialNo));
    const auto nvdata = recordText(info.nvdata_image_ver);
    setOem("NVDATA_Version", nvdata ? Value(formatNvdata(*nvdata, text("Model"))) : Value());
    const auto pack = recordText(info.fw_pack_ver);
    setOem("FirmwarePackageBuild", pack ? Value(*pack) : Value());
    auto yesNo = [](uint8_t v) { return v != 0 ? "Yes" : "No"; };
    setOem("MaintainPdFailHistory", yesNo(info.maintain_pd_fail_history));
    setOem("CopybackEnabled", yesNo(info.copyback_enabled));
    setOem("SmarterCopybackEnabled", yesNo(info.smarter_copyback_enabled));
    setOem("JBOD_Enabled", yesNo(info.jbod_enabled));
    setOem("CachePinnedStatus", yesNo(info.cache_pinned));
    setOem("MemorySizeMB", info.memory_size);
    char address[24];
    // Of the port addresses the first one is reported as the controller's SAS address.
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(info.portAddr[0]));
    setOem("SAS_Address", address);
    const auto interfaceName = getDeviceInterface(info.device_interface);
    setOem("DeviceInterface", interfaceName ? Value(*interfaceName) : Value());
    setOem("MinStripSizeKB", CommonMethods::stripSizeDDF2KB(info.min_strip));
    setOem("MaxStripSizeKB", CommonMethods::stripSizeDDF2KB(info.max_strip));
    // A reading of 255 is treated as no temperature and stored as null.
    setOem("Temperature", info.ctrl_temperature == 255 ? Value() : Value(info.ctrl_temperature));
}

std::string StorageControllers::formatNvdata(const std::string& nvdata, const std::optional<std::string>& model) {
    if (!listed(NVDATA_MODELS, model)) return nvdata;
    const auto parts = text::split(nvdata, ".");
    if (parts.size() != 4) return nvdata;
    std::vector<std::string> shown;
    for (const auto& part : parts) {
        const auto number = text::toInt<int64_t>(part);
        // One bad part returns the original text whole, so a version is not shown half converted.
        if (!number || *number < 0) {
            logger().debug("NVDATA version %s is not numeric.", nvdata);
            return nvdata;
        }
        char buffer[24];
        std::snprintf(buffer, sizeof buffer, "%02llX", static_cast<unsigned long long>(*number));
        shown.push_back(buffer);
    }
    return text::join(shown, ".");
}

// ---- shared services --------------------------------------------------------------------------

bool StorageControllers::getDiskInitOK() { return state().isDiskInit.load(); }

void StorageControllers::setDiskInitOK(const Value& value) {
    // A value that is not a boolean is ignored and the flag keeps its state.
    if (value.is_boolean()) state().isDiskInit.store(value.get<bool>());
}

int64_t StorageControllers::storageControllerCnt() { return state().StorageControllerCnt.load(); }

// There are three outcomes: an adapter id, -1 when the controller is not among the library's
// adapters, and none when the adapter map itself could not be read.
std::optional<int64_t> StorageControllers::getAdIdByBdf(const std::string& bdf) {
    // A controller that arcconf knows is not looked up in the library.
    if (getControllerIdFromBdf(Value(bdf))) return -1;
    const auto [code, map] = diskLib().libDiskGetAdMap();
    if (code < 0) return std::nullopt;
    const size_t cut = bdf.rfind('_');
    // Controller ids have the form "root_address", so "0000:00:02.0_0000:3b:00.0" is cut to
    // "0000:3b:00.0", the form bdfText builds.
    const std::string wanted = cut == std::string::npos ? bdf : bdf.substr(cut + 1);
    for (uint32_t adId : map.ad_id) {
        // This value marks an entry without an adapter.
        if (adId == 0xFFFFFFFFu) continue;
        const auto [pciCode, pci] = diskLib().libDiskGetAdPciInfo(adId);
        // The pause follows each read, failed ones included, to spread the load of the queries.
        BaseLibClass::pause(BaseLibClass::READ_PAUSE);
        if (pciCode < 0) continue;
        if (bdfText(pci) == wanted) return static_cast<int64_t>(adId);
    }
    return -1;
}

// The reverse of getAdIdByBdf: it finds the list item that ends in the adapter's address and
// returns the full id with its root part.
std::optional<std::string> StorageControllers::getAdBdfById(uint32_t adId) {
    const auto [code, pci] = diskLib().libDiskGetAdPciInfo(adId);
    if (code < 0) return std::nullopt;
    const std::string wanted = bdfText(pci);
    Value list = BaseLibClass::getRaidItemsForDisk();
    // Before the shared list is filled, the object collects its own addresses and searches those.
    if (!list.is_array() || list.empty()) {
        self().getBdfInfo();
        list = self().items();
    }
    for (const auto& item : list) {
        if (!item.is_string()) continue;
        const std::string& id = item.get_ref<const std::string&>();
        // The length test keeps the start position from wrapping round for short ids.
        if (id.size() >= wanted.size() && id.compare(id.size() - wanted.size(), wanted.size(), wanted) == 0) return id;
    }
    return std::nullopt;
}

std::optional<std::string> StorageControllers::getControllerIdFromBdf(const Value& bdfValue) {
    // Ten characters are the least that the address cut below needs, as in "00:03:00.0".
    if (!bdfValue.is_string() || bdfValue.get_ref<const std::string&>().size() < 10) return std::nullopt;
    const std::string& bdf = bdfValue.get_ref<const std::string&>();
    {
        // The lock covers just the lookup and is released before any command runs, so other
        // threads do not wait for arcconf.
        std::lock_guard lock(state().pmcRaidMapMutex);
        if (auto found = state().PmcRaidMap.find(bdf); found != state().PmcRaidMap.end()) return found->second;
    }
    const std::string tool = installPath(std::string(ArcconfPath));
    if (!std::filesystem::exists(tool)) {
        logger().debug("No arcconf tool");
        return std::nullopt;
    }
    const ResultPair list = BaseLibClass::execCommand({tool, "list"});
    if (list.code != 0 || !list.data.is_string()) return std::nullopt;
    // The last ten characters drop the root part and half of the domain: "0000:03:00.0" gives
    // "00:03:00.0", padded to "00:03:00:00".
    const std::string wanted = paddedAddress(std::string_view(bdf).substr(bdf.size() - 10));
    static const Regex controllerLine(R"(Controller\s+(\d+):)");
    const std::string& output = list.data.get_ref<const std::string&>();
    for (const auto& match : controllerLine.findAll(output)) {
        const std::string number = match.group(output, 1);
        const ResultPair config = BaseLibClass::execCommand({tool, "getconfig", number, "ad"});
        BaseLibClass::pause(BaseLibClass::READ_PAUSE);
        if (config.code != 0 || !config.data.is_string()) continue;
        const auto address =
            valueAfter(config.data.get_ref<const std::string&>(), "PCI Address (Domain:Bus:Device:Function)", true);
        if (!address) {
            logger().debug("arcconf controller %s has no PCI address.", number);
            continue;
        }
        // Colons and blanks at the ends are removed because paddedAddress would turn an empty end
        // part into "00" and the comparison would fail.
        std::string trimmed = *address;
        while (!trimmed.empty() && (trimmed.front() == ':' || trimmed.front() == ' ')) trimmed.erase(trimmed.begin());
        while (!trimmed.empty() && (trimmed.back() == ':' || trimmed.back() == ' ')) trimmed.pop_back();
        if (paddedAddress(trimmed) == wanted) {
            std::lock_guard lock(state().pmcRaidMapMutex);
            // Stored under the full id, so the next call for this controller needs no command.
            // Failures are not stored and are looked up again.
            state().PmcRaidMap[bdf] = number;
            return number;
        }
    }
    return std::nullopt;
}

// A member drive keeps the pseudo id it was first given. One lock covers the search and the
// insertion, so two threads asking for the same drive cannot use up two slot numbers.
std::string StorageControllers::getMDRaidDriveID(const std::string& driveId) {
    std::lock_guard lock(state().softwareRaidDriveMutex);
    for (const auto& [member, pseudo] : state().SoftwareRaidDriveDict) {
        if (member == driveId) return pseudo;
    }
    const std::string pseudo =
        "RAID_" + std::string(SoftwareRaidBDF) + "_Slot" + std::to_string(state().SoftwareRaidCount++);
    state().SoftwareRaidDriveDict.emplace_back(driveId, pseudo);
    logger().info("add drive map: %s -> %s", driveId, pseudo);
    return pseudo;
}

// The way back from the pseudo id to the member drive; an id that getMDRaidDriveID has not handed
// out gives none.
std::optional<std::string> StorageControllers::getPCHDriveID(const std::string& mdDriveId) {
    std::lock_guard lock(state().softwareRaidDriveMutex);
    for (const auto& [member, pseudo] : state().SoftwareRaidDriveDict) {
        if (pseudo == mdDriveId) return member;
    }
    return std::nullopt;
}

void StorageControllers::initRaidModelMap() {
    std::lock_guard lock(state().adTypeIDMapMutex);
    auto& map = state().AdTypeIDMap;
    // A filled map is kept, and with it the models added at run time. A file found missing once is
    // not looked for again.
    if (!map || !map->empty()) return;
    const auto loaded = JsonFile::load(installPath(std::string(RaidModelMapPath)));  // throws for non-JSON
    if (!loaded) {
        map.reset();
        return;
    }
    // The throw leaves the map empty, so the next start request reads the file again.
    if (!loaded->is_object()) throw JsonDecodeError("the model map is not an object");
    *map = lowerModelMap(*loaded);
}

// The entry is found by vendor and device, for example "0x1000_0x005d". Its first element is
// either one model name or a table keyed the same way by the subsystem ids.
std::optional<std::string> StorageControllers::getModel(int64_t vendor, int64_t device, int64_t subVendor,
                                                        int64_t subDevice) {
    std::lock_guard lock(state().adTypeIDMapMutex);
    const auto& map = state().AdTypeIDMap;
    if (!map) return std::nullopt;
    const auto entry = map->find(idText(vendor) + "_" + idText(device));
    if (entry == map->end() || !entry->is_array() || entry->empty()) return std::nullopt;
    const Value& first = (*entry)[0];
    // A plain name holds for every subsystem, so the subsystem ids are not looked at.
    if (first.is_string()) return first.get<std::string>();
    if (first.is_object()) {
        const auto sub = first.find(idText(subVendor) + "_" + idText(subDevice));
        if (sub != first.end() && sub->is_string()) return sub->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> StorageControllers::getManufacturer(int64_t vendorId) {
    switch (vendorId) {
        case 0x1000: return "LSI";
        case 0x8086: return "Intel";
        case 0x9005: return "PMC-Sierra";
        case 0x1F3F: return "3SNIC";
        default: break;
    }
    // The maker's own id is only known at run time and so cannot be a case label. If it cannot be
    // parsed, the comparison with none is false.
    if (hexId(BaseLibClass::makerPciVendorId()) == vendorId) return "Tovane";
    return std::nullopt;
}

bool StorageControllers::isBbuSupported(int64_t vendor, int64_t device, int64_t subVendor, int64_t subDevice) {
    // A controller whose ids have no entry in the model map counts as unsupported.
    return listed(BBU_MODELS, getModel(vendor, device, subVendor, subDevice));
}

void StorageControllers::setAdSupportTemperature(uint32_t adId, bool support) {
    std::lock_guard lock(state().adSupportTemperatureMutex);
    state().AdSupportTemperatureMap[std::to_string(adId)] = support;
}

bool StorageControllers::supportPDTemp(uint32_t adId) {
    std::lock_guard lock(state().adSupportTemperatureMutex);
    // An adapter that has not been collected yet is not in the map and is reported as unsupported.
    const auto found = state().AdSupportTemperatureMap.find(std::to_string(adId));
    return found != state().AdSupportTemperatureMap.end() && found->second;
}

std::optional<std::string> StorageControllers::getDeviceInterface(int64_t value) {
    static constexpr std::string_view names[] = {"SPI", "SAS_3G", "SATA_1_5G", "SATA_3G", "SAS_6G", "SAS_12G"};
    // The value is an index into the table: 5 gives "SAS_12G", and 6 or a negative number gives
    // none.
    if (value < 0 || value >= static_cast<int64_t>(std::size(names))) return std::nullopt;
    return std::string(names[value]);
}

std::optional<std::string> StorageControllers::controllerModel(const std::string& resourceId) {
    std::lock_guard lock(state().controllerBdfModelMutex);
    const auto found = state().ControllerBdfModelMap.find(resourceId);
    if (found == state().ControllerBdfModelMap.end()) return std::nullopt;
    return found->second;
}

// Returns a copy of the keys in sorted order, so the caller can walk them without holding the
// lock.
std::vector<std::string> StorageControllers::controllerModelIds() {
    std::lock_guard lock(state().controllerBdfModelMutex);
    std::vector<std::string> ids;
    for (const auto& [id, model] : state().ControllerBdfModelMap) ids.push_back(id);
    return ids;
}

// The attribute texts are lower-cased but not padded. The key therefore equals the one getModel
// builds only when the ids are written as "0x" and four digits.
std::string StorageControllers::getAdTypeKey() {
    return text::lower(text("VendorID").value_or("") + "_" + text("DeviceID").value_or(""));
}

void StorageControllers::addModelToMap(const std::string& model) {
    {
        std::lock_guard lock(state().adTypeIDMapMutex);
        auto& map = state().AdTypeIDMap;
        // With the model file missing the method ends here, and the table of models by address is
        // not updated either.
        if (!map) return;
        const std::string key = getAdTypeKey();
        const std::string sub = text::lower(text("SubsystemVendorID").value_or("") + "_" +
                                            text("SubsystemDeviceID").value_or(""));
        auto entry = map->find(key);
        if (entry == map->end()) {
            Value models = Value::object();
            // A new entry gets the support flag false, which isAllRaidSupported later reads from
            // the end of the array. An entry that already has a subsystem table just gains a name.
            models[sub] = model;
            (*map)[key] = Value::array({models, false});
        } else if (entry->is_array() && !entry->empty() && (*entry)[0].is_object()) {
            (*entry)[0][sub] = model;
        }
    }
    // The first lock ended with its block, so the two mutexes are not held together.
    std::lock_guard lock(state().controllerBdfModelMutex);
    state().ControllerBdfModelMap[text("RootBDF").value_or("") + "_" + text("BDF").value_or("")] = model;
}

Value StorageControllers::getAdItems() { return self().items(); }

bool StorageControllers::isAllRaidSupported() {
    // Held for the whole build, so the table is made once. The model map lock is taken inside it;
    // code that took the two in the opposite order could deadlock.
    std::lock_guard lock(state().adSupportInfoMutex);
    auto& table = state().AdSupportInfo;
    if (!table) {
        std::map<std::string, bool> built;
        // The table is built once for the life of the process, so a first
        // call that comes before the controller list must judge the same
        // controllers the list keeps: a controller on a root bus, which the
        // list drops, would otherwise mark RAID unsupported for good.
        Value list = BaseLibClass::getRaidItemsForDisk();
        if (!list.is_array() || list.empty()) list = listedControllers();
        for (const auto& item : list) {
            // checkBdf has to run for each item before getAdTypeKey, which reads the ids of the
            // controller loaded last.
            if (!item.is_string() || !self().checkBdf(item.get<std::string>())) continue;
            bool flag = false;
            {
                std::lock_guard mapLock(state().adTypeIDMapMutex);
                const auto& map = state().AdTypeIDMap;
                if (map) {
                    const auto entry = map->find(getAdTypeKey());
                    // The flag is the last element and needs an entry of at least two. A
                    // controller without a flag stays unsupported.
                    if (entry != map->end() && entry->is_array() && entry->size() > 1) flag = flagValue(entry->back());
                }
            }
            built[item.get<std::string>()] = flag;
        }
        Value shown = Value::object();
        for (const auto& [id, flag] : built) shown[id] = flag;
        logger().info("Controller support information: %s.", toPrintedText(shown));
        table = std::move(built);
    }
    // One unsupported controller makes the answer false; a host without controllers gets true.
    for (const auto& [id, flag] : *table) {
        if (!flag) return false;
    }
    return true;
}

// Tests and claims the flag under one lock, so exactly one of several callers gets false. That
// caller must clear it through setIsRefreshing when done.
bool StorageControllers::getIsNeedWait() {
    std::lock_guard lock(refreshMutex_);
    if (isRefreshing_) return true;
    isRefreshing_ = true;
    return false;
}

bool StorageControllers::getIsRefreshing() {
    std::lock_guard lock(refreshMutex_);
    return isRefreshing_;
}

void StorageControllers::setIsRefreshing(bool value) {
    std::lock_guard lock(refreshMutex_);
    isRefreshing_ = value;
}

// Each lock is taken and released in its own block, so no two are held at once and the order
// cannot clash with other callers.
void StorageControllers::resetForTest() {
    auto& s = state();
    {
        std::lock_guard lock(s.adTypeIDMapMutex);
        s.AdTypeIDMap = Value::object();
    }
    {
        std::lock_guard lock(s.controllerBdfModelMutex);
        s.ControllerBdfModelMap.clear();
    }
    {
        std::lock_guard lock(s.pmcRaidMapMutex);
        s.PmcRaidMap.clear();
    }
    {
        std::lock_guard lock(s.adSupportInfoMutex);
        s.AdSupportInfo.reset();
    }
    {
        std::lock_guard lock(s.adSupportTemperatureMutex);
        s.AdSupportTemperatureMap.clear();
    }
    {
        std::lock_guard lock(s.softwareRaidDriveMutex);
        s.SoftwareRaidDriveDict.clear();
        s.SoftwareRaidCount = FirstSoftwareRaidSlot;
    }
    {
        std::lock_guard lock(s.bbuTypeMapMutex);
        s.BbuTypeMap.reset();
    }
    s.isDiskInit.store(false);
    s.StorageControllerCnt.store(0);
}

// ---- Battery ----------------------------------------------------------------------------------

Value Battery::initialAttributes() {
    Value bag = Value::object();
    for (const char* key : {"Model", "ProductName", "Manufacturer", "SerialNumber", "DesignCapacity", "DesignVoltage",
                            "CurrentCapacity", "CurrentVoltage", "Temperature", "Current", "ChargeCycleCounts",
                            "State"})
        bag[key] = nullptr;
    return bag;
}

// The file is read on the first call and kept. While it is missing the table stays unset and each
// call looks again; a type without an entry gives the fallback text.
std::string Battery::bbuModel(int64_t type) {
    auto& s = state();
    std::lock_guard lock(s.bbuTypeMapMutex);
    if (!s.BbuTypeMap) {
        std::optional<Value> loaded;
        try {
            loaded = JsonFile::load(installPath(std::string(StorageControllers::BbuTypeMapPath)));
        } catch (...) {
            // Stored before rethrowing, so the error reaches the caller once and the file is not
            // read again.
            s.BbuTypeMap = Value::object();  // later calls answer the unknown type
            throw;
        }
        if (loaded) s.BbuTypeMap = loaded->is_object() ? *loaded : Value::object();
    }
    if (s.BbuTypeMap) {
        const auto found = s.BbuTypeMap->find(std::to_string(type));
        if (found != s.BbuTypeMap->end() && found->is_string()) return found->get<std::string>();
    }
    return "UNKNOWN BBU TYPE";
}

void Battery::resetForTest() {
    std::lock_guard lock(state().bbuTypeMapMutex);
    state().BbuTypeMap.reset();
}

ResultPair Battery::dynamicInfo(const Value& id) {
    initWithoutDriver();
    // The battery of a controller the host does not have is not there either.
    if (id.is_string() && !StorageControllers::controllerExists(id.get<std::string>()))
        return BaseLibClass::resourceNotExist();
    // Answers 200 with the attributes still null when the library is down, since a battery can be
    // neither confirmed nor ruled out.
    if (!StorageControllers::getDiskInitOK() || !id.is_string()) return ok200();
    const auto adId = StorageControllers::getAdIdByBdf(id.get<std::string>());
    if (!adId || *adId < 0) return ok200();
    auto& lib = StorageControllers::diskLib();
    const auto [code, info] = lib.libDiskGetAdInfo(static_cast<uint32_t>(*adId));
    if (code < 0) return ok200();
    // The battery flag is asked before the model: an absent battery means the resource does not
    // exist, while an unsupported controller model gets the 404 message.
    if (info.bbu_present == 0) return BaseLibClass::resourceNotExist();
    if (!StorageControllers::isBbuSupported(info.vendor_id, info.dev_id, info.sub_vendor_id, info.sub_dev_id))
        return {404, "Battery is not present."};
    const auto battery = lib.libDiskGetBatteryInfo(static_cast<uint32_t>(*adId));
    if (!battery) {
        char message[64];
        std::snprintf(message, sizeof message, "Failed to get ad %lld battery info.", static_cast<long long>(*adId));
        return {400, message};
    }
    // The whole record is kept because getAllInfo takes the model, names and design values from it
    // without a second query.
    kept_ = *battery;
    BaseLibClass& me = self();
    me.setAttribute("CurrentCapacity", battery->battery_remaining_capacity);
    me.setAttribute("Temperature", battery->battery_temperature);
    me.setAttribute("Current", battery->battery_current);
    me.setAttribute("ChargeCycleCounts", battery->battery_charge_cycle_count);
    me.setAttribute("State", battery->battery_fwstatus);
    me.setAttribute("CurrentVoltage", battery->battery_voltage);
    return ok200();
}

Value Battery::getDynamicInfo(const CallArgs& items) { return dynamicInfo(callArg(items, 0)).toValue(); }

Value Battery::getAllInfo(const CallArgs& items) {
    const ResultPair result = dynamicInfo(callArg(items, 0));
    if (result.code != 200) return result.toValue();
    // A 200 also comes from the early ends of dynamicInfo, where no record was read, so its
    // presence is tested here.
    if (kept_) {
        BaseLibClass& me = self();
        me.setAttribute("Model", bbuModel(kept_->battery_type));
        const auto product = recordText(kept_->battery_devicename);
        const auto maker = recordText(kept_->battery_manufacturer);
        me.setAttribute("ProductName", product ? Value(*product) : Value());
        me.setAttribute("Manufacturer", maker ? Value(*maker) : Value());
        me.setAttribute("SerialNumber", kept_->battery_serial_number);
        me.setAttribute("DesignCapacity", kept_->battery_design_capacity);
        me.setAttribute("DesignVoltage", kept_->battery_design_voltage);
    }
    return ok200().toValue();
}

// ---- ErrorCodes -------------------------------------------------------------------------------

void ErrorCodes::registerClass() {
    CollectorFactory::add<ErrorCodes>(std::string(CLASS_PATH), {{"getAllInfo", &ErrorCodes::getAllInfo}});
}

std::optional<int64_t> ErrorCodes::parseRaidInfo(const Value& id) {
    if (!StorageControllers::getDiskInitOK() || !id.is_string()) return std::nullopt;
    // An id without a root part is not a controller id of the list form and gives none.
    if (id.get_ref<const std::string&>().find('_') == std::string::npos) return std::nullopt;
    return StorageControllers::getAdIdByBdf(id.get<std::string>());
}

Value ErrorCodes::counterSet(const PHY_ERR_COUNTER_S& c) {
    Value set = Value::object();
    set["PhyId"] = c.ulPhyNumb;
    set["InvalidDwordCount"] = c.ulInvalidDwordCount;
    set["RunningDisparityErrorCount"] = c.ulRunningDisparityErrorCount;
    set["LossDwordSynchCount"] = c.ulLossDwordSynchCount;
    set["PhyResetProblemCount"] = c.ulPhyResetProblemCount;
    return set;
}

ResultPair ErrorCodes::getPhyErrorDeviceTypeList(int64_t adId) {
    Value sources = Value::array({std::string(CONTROLLER_SOURCE)});
    const auto [code, list] = StorageControllers::diskLib().libDiskGetExpanderMap(static_cast<uint32_t>(adId));
    if (code == 0) {
        // Expanders are named from 1, so a count of 2 gives the numbers 1 and 2. The second bound
        // keeps the names within the array even if the library reports a larger count.
        for (uint32_t n = 1; n <= list.ex_cnt && n <= std::size(list.ex_phyNumb); ++n)
            sources.push_back(std::string(EXPANDER_PREFIX) + std::to_string(n));
    }
    return {200, sources};
}

ResultPair ErrorCodes::getPhyError(int64_t adId, const std::string& source) {
    auto& lib = StorageControllers::diskLib();
    const auto ad = static_cast<uint32_t>(adId);
    Value sets = Value::array();
    if (source == CONTROLLER_SOURCE) {
        const auto [code, record] = lib.libDiskGetAdPhyErrorInfo(ad);
        if (code == 0) {
            // The reported number of phys is also held to the size of the record's array.
            for (uint32_t i = 0; i < record.ad_phys && i < std::size(record.ad_phy_errs); ++i)
                sets.push_back(counterSet(record.ad_phy_errs[i]));
        }
        return {200, sets};
    }
    const std::string_view prefix = EXPANDER_PREFIX;
    // std::min keeps the start within a source shorter than the prefix, where substr would throw;
    // the prefix itself is tested on the next statement.
    const std::string_view digits = std::string_view(source).substr(std::min(source.size(), prefix.size()));
    if (!text::startsWith(source, prefix) || digits.empty() || !text::allDigits(digits))
        return {400, "The resource is invalid."};
    const auto number = text::toInt<int64_t>(digits);
    const auto [code, list] = lib.libDiskGetExpanderMap(ad);
    // A library failure is answered with 200 and an empty list, not with an error.
    if (code != 0) return {200, sets};
    // Turns the name back into the library's index, so expander 2 is index 1. A number too large
    // to parse becomes -1 and ends as not existing below.
    const int64_t index = number ? *number - 1 : -1;
    const int64_t count = std::min<int64_t>(list.ex_cnt, std::size(list.ex_phyNumb));
    if (index < 0 || index > count - 1) return BaseLibClass::resourceNotExist();
    const auto [phyCode, record] = lib.libDiskGetExpanderPhyInfo(ad, static_cast<uint32_t>(index));
    if (phyCode != 0) return {200, sets};
    // The phy count comes from the expander map and the counters from the phy record, so the loop
    // is bounded by both.
    for (uint32_t i = 0; i < list.ex_phyNumb[index] && i < std::size(record.phy_errs); ++i)
        sets.push_back(counterSet(record.phy_errs[i]));
    return {200, sets};
}

Value ErrorCodes::getAllInfo(const CallArgs& items) {
    const Value& controller = callArg(items, 0);
    if (controller.is_string() && !StorageControllers::controllerExists(controller.get<std::string>()))
        return BaseLibClass::resourceNotExist().toValue();
    const auto adId = parseRaidInfo(controller);
    if (!adId) return ok().toValue();
    const Value& source = callArg(items, 1);
    // Without a source the call lists the available sources; with one of those names it returns
    // that source's counters.
    const ResultPair result = source.is_string() ? getPhyError(*adId, source.get<std::string>())
                                                 : getPhyErrorDeviceTypeList(*adId);
    if (result.code != 200) return result.toValue();
    // On success the data goes into the items and the return value is null; errors are returned as
    // a result pair instead.
    setItems(result.data);
    return Value();
}

}  // namespace kelo
