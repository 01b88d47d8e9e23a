/*
 * Builds the record of one physical drive and the list of drive ids. An id is first resolved to a
 * kind and to the numbers or path its source needs; the values then come from the disk library,
 * from the arcconf tool, or, for an MD member, from the record of the matching direct disk. The
 * changing values are read before the fixed ones, because the second step reuses the library
 * record the first one kept. Tables shared by all objects live behind state(), mostly under a
 * mutex of their own. RebuildState resolves ids in the same way but fills in two attributes.
 */
#include "lib/common/raidAndDisk/Drives.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/raidAndDisk/DrivesState.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "native/libdiskagent/include/diskagent.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

namespace kelo {

namespace drives {

// A function-local static is built on first use, so code running during static initialization in
// another source can call this too.
DrivesState& state() {
    static DrivesState s;
    return s;
}

}  // namespace drives

using drives::state;

namespace {

log::Logger& logger() { return log::commonLogger(); }

// The two success codes are not interchangeable: the drive readings below test for 200, while the
// map, list and command steps work with 0.
ResultPair ok() { return {0, "OK"}; }
ResultPair ok200() { return {200, "OK"}; }
ResultPair invalid(const std::string& id, int64_t code) { return {code, format("The resource %s is invalid.", id)}; }

// The record keys held under the maker's prefix.
const std::set<std::string, std::less<>>& oemKeys() {
    // The transparent comparator lets heldName look up a string_view without building a string
    // first.
    static const std::set<std::string, std::less<>> keys{
        "FaultDetailStatus", "SenseCodeList", "HealthStatus", "DriveTemperature", "TripTemperature",
        "ElementsInGrownDefectList", "ElementsInPrimaryDefectList", "ManufacturedInWeekOfYear",
        "BlocksSentToInitiator", "BlocksReceivedFromInitiator", "HoursOfPoweredUp",
        "MinutesUntilNextInternalSMARTTest", "LastPredFailEventSeqNum", "HostWrittenMiB", "NandWrittenMiB",
        "MediaErrorCount", "OtherErrorCount", "PredFailCount", "SSMediaUsedEnduranceIndicator",
        "AttributeRevisionNumber", "AttributesItemsNumeber", "AttributeItemList",
        "TovaneDefinedAttributeRevisionNumber", "TovaneDefinedAttributesItemsNumeber",
        "TovaneDefinedAttributeItemList", "PowerOnHours", "Temperature", "PredictionSate", "PredictionState",
        "TestStatus", "SilkScreen", "SAS_Address", "HotspareState", "RebuildState", "RebuildProgress",
        "PatrolState", "PowerState", "TovaneSpecificLogPages", "OSDriveName", "GUID", "SlotId", "EnclosureId",
        "PredictiveDetailStatus"};
    return keys;
}

// Gives "sda" for "/dev/sda"; a path without a slash comes back unchanged.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The array length is deduced from the field itself, so a fixed-width field that is full and has
// no closing zero is still read within its bounds.
template <size_t N>
std::optional<std::string> fieldText(const char (&field)[N]) {
    return Drives::byteText(reinterpret_cast<const uint8_t*>(field), N);
}

// Sixteen hex digits, "0x" and the closing zero take 19 characters, so 24 is enough for any 64-bit
// value.
std::string hexAddress(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Each byte gives two lowercase digits with the leading zero kept, so 8 bytes make 16 characters;
// a byte of 5 adds "05".
std::string guidText(const uint8_t (&guid)[8]) {
    std::string out;
    char buffer[4];
    for (uint8_t byte : guid) {
        std::snprintf(buffer, sizeof buffer, "%02x", byte);
        out += buffer;
    }
    return out;
}

// An absent text becomes null, so writing the result clears whatever an earlier reading left under
// that key.
Value optionalText(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// The text after the key and ": " on the first line holding the key.
std::optional<std::string> pmcValue(const std::string& output, std::string_view key) {
    for (const std::string& line : text::lines(output)) {
        // The key may stand anywhere in the line, so the spacing inside a key counts as part of
        // the match.
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const size_t colon = line.find(": ", at + key.size());
        // The first line with the key decides: if it has no ": " after the key, the search ends
        // here and later lines are not tried.
        if (colon == std::string::npos) return std::nullopt;
        return text::strip(std::string_view(line).substr(colon + 2));
    }
    return std::nullopt;
}

// Throws when the value is missing or yields no integer; getPmcAdDiskInfo relies on that to stop
// its parsing.
int64_t leadingNumber(const std::optional<std::string>& value, std::string_view key) {
    if (!value) throw KeloException(format("no %s", key));
    const Value number = CommonMethods::getIntValuefromStr(Value(*value));
    if (!number.is_number_integer()) throw KeloException(format("%s is no number: %s", key, *value));
    return number.get<int64_t>();
}

// Callers must keep this shared pointer for as long as they use the raw pointer that controllers()
// takes from it.
std::shared_ptr<Collector> controllerObject() { return BaseLibClass::getRaidObj(); }

// Gives null both for an empty pointer and for an object of another class, so callers need a
// single test.
StorageControllers* controllers(const std::shared_ptr<Collector>& object) {
    return dynamic_cast<StorageControllers*>(object.get());
}

// An adapter lookup takes four id slots; a drive fills the first and leaves the other three null.
LibAdapter::Items itemsOf(const std::string& id) { return {Value(id), Value(), Value(), Value()}; }

}  // namespace

// ---- record ---------------------------------------------------------------------------------

Value Drives::initialAttributes() {
    // The starting record: counters and flags get real values, lists start empty, and the other
    // keys exist with null until a reading fills them.
    Value bag = Value::object();
    // Goes through heldName like get and set do, so the names created here are the ones later
    // reads and writes use.
    auto put = [&](const char* key, Value value = nullptr) { bag[heldName(key)] = std::move(value); };
    put("FaultDetailStatus", 0);
    put("SenseCodeList", Value::array());
    put("isCheckedProductName", false);
    put("isMerrowQ9", false);
    for (const char* key : {"Manufacturer", "Model", "Location", "Protocol", "MediaType", "SerialNumber",
                            "BlockSizeBytes", "CapacityBytes", "RotationalSpeedRpm", "Status", "DriverName",
                            "FirmwareVersion", "CapableSpeedGbs", "NegotiatedSpeedGbs", "HealthStatus",
                            "DriveTemperature", "TripTemperature", "ElementsInGrownDefectList",
                            "ElementsInPrimaryDefectList", "ManufacturedInWeekOfYear", "BlocksSentToInitiator",
                            "BlocksReceivedFromInitiator", "HoursOfPoweredUp", "MinutesUntilNextInternalSMARTTest",
                            "LastPredFailEventSeqNum", "HostWrittenMiB", "NandWrittenMiB", "MediaErrorCount",
                            "OtherErrorCount", "PredFailCount", "SSMediaUsedEnduranceIndicator",
                            "AttributeRevisionNumber", "AttributesItemsNumeber"})
        put(key);
    put("AttributeItemList", Value::array());
    put("TovaneDefinedAttributeRevisionNumber");
    put("TovaneDefinedAttributesItemsNumeber");
    put("TovaneDefinedAttributeItemList", Value::array());
    for (const char* key : {"PowerOnHours", "Temperature", "PredictionSate", "PredictionState", "TestStatus",
                            "SilkScreen", "SAS_Address", "HotspareState", "RebuildState", "RebuildProgress",
                            "PatrolState", "PowerState"})
        put(key);
    put("TovaneSpecificLogPages", Value::array());
    for (const char* key : {"OSDriveName", "GUID", "SlotId", "EnclosureId"}) put(key);
    // Not in oemKeys, so this flag is held under its bare name. dynamicReading clears it and
    // parseAdItemInfo raises it.
    put("localisPMC", false);
    put("PredictiveDetailStatus", 0);
    return bag;
}

// "HealthStatus" is held with the prefix in front, "Model" as it stands. Callers of get and set
// pass the bare key in both cases, so a key moved into or out of oemKeys needs no change at the
// call sites.
std::string Drives::heldName(std::string_view recordKey) {
    if (oemKeys().contains(recordKey)) return std::string(OEM_PREFIX) + std::string(recordKey);
    return std::string(recordKey);
}

// The const_cast is there only to reach self(); the method reads one attribute and changes
// nothing.
Value Drives::get(std::string_view key) const {
    return const_cast<Drives*>(this)->self().attribute(heldName(key));
}

void Drives::set(std::string_view key, Value value) { self().setAttribute(heldName(key), std::move(value)); }

// Numbers, booleans and null are not converted: anything but a string counts as absent.
std::optional<std::string> Drives::textOf(std::string_view key) const {
    const Value value = get(key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

DiskCLib& Drives::lib() { return StorageControllers::diskLib(); }

// Reads up to the first zero byte or to count, drops bytes outside 1 to 127, then strips the rest.
// The bytes 'A', 0xFF, 'B', 0 give "AB"; a field with nothing left gives no value instead of an
// empty string.
std::optional<std::string> Drives::byteText(const uint8_t* bytes, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && bytes[i] != 0; ++i) {
        // The bytes are signed: 128 and above are below 1.
        if (bytes[i] >= 1 && bytes[i] <= 127) out.push_back(static_cast<char>(bytes[i]));
    }
    out = text::strip(out);
    if (out.empty()) return std::nullopt;
    return out;
}

// ---- collector operations ---------------------------------------------------------------------

Value Drives::getAllInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    // A null id asks for the member list, while an id of any other non-string type is answered as
    // a missing resource.
    if (id.is_null()) return getDiskMembers().toValue();
    if (!id.is_string()) return BaseLibClass::resourceNotExist().toValue();
    return fullReading(id.get<std::string>()).toValue();
}

Value Drives::getDynamicInfo(const CallArgs& items) {
    // There is no list form here: a null id is answered as not existing, unlike in getAllInfo.
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return BaseLibClass::resourceNotExist().toValue();
    return dynamicReading(id.get<std::string>()).toValue();
}

ResultPair Drives::fullReading(const std::string& diskItem) {
    try {
        // Must come first: it sets kind_ and the ids, and keeps the library record that the static
        // steps below read from.
        const ResultPair dynamic = dynamicReading(diskItem);
        // IGNORE means the library could not answer this time. The caller gets code 0 and the
        // attributes stay as they are, instead of the drive being reported as missing.
        if (dynamic.code == StorageControllers::IGNORE) return ok();
        if (dynamic.code != 200) return dynamic;
        // An MD member returns before kind_ is looked at, because dynamicReading takes its own
        // branch for such ids and never sets kind_ for them.
        if (BaseLibClass::isMdSoftRaidDiskItem(diskItem)) return dynamic;
        if (kind_ == KIND_RAID) {
            getAdDiskStaticInfo();
        } else if (kind_ == KIND_PCH) {
            getPchDiskStaticInfo();
            if (const auto serial = textOf("SerialNumber")) {
                // This is where a drive's serial number is first remembered; getPchDiskDynamicInfo
                // only compares against an entry that already exists.
                std::lock_guard lock(state().serialMutex);
                auto& kept = state().serialRecords[diskItem];
                // A new entry starts as an empty string, so the first serial is stored and logged,
                // and repeated readings of the same drive log nothing.
                if (kept != *serial) {
                    kept = *serial;
                    logger().info("Updated disk serial number info for %s, SN: %s", diskItem, *serial);
                }
            }
        }
        return dynamic;
    } catch (const std::exception& e) {
        // An exception, such as the one for an unreadable protocol map, ends in code 0. Attributes
        // set before the throw keep their new values.
        logger().error("Failed to get drive: %s info, reason is '%s'", diskItem, e.what());
        return ok();
    }
}

ResultPair Drives::dynamicReading(const std::string& diskItem) {
    // MD ids are recognised before the general parsing, which knows only the two kinds KIND_RAID
    // and KIND_PCH.
    if (BaseLibClass::isMdSoftRaidDiskItem(diskItem)) return getMdDiskInfo(diskItem);
    set("localisPMC", false);
    // localisPMC is cleared just before this call because parseAdItemInfo only ever raises it;
    // otherwise a flag from an earlier reading would send this one down the arcconf path.
    const ResultPair resolved = getDiskItemTypeAndId(diskItem);
    if (!resolved.ok()) return resolved;

    SilkScreenLookup lookup;
    {
        // The callback is copied under the lock and called after its release, so a slow lookup, or
        // one that calls setSilkScreenLookup, does not block on this mutex.
        std::lock_guard lock(state().silkScreenMutex);
        lookup = state().silkScreenLookup;
    }
    auto setSilkScreen = [&] {
        // With no lookup registered the attribute is left alone; with one that finds nothing it
        // becomes null.
        if (lookup) set("SilkScreen", optionalText(lookup(diskItem)));
    };
    // A drive behind a PMC controller is read wholly through arcconf, so the library, SMART and
    // temperature steps below are skipped. The answer is 200 even if the tool failed, since
    // getPmcAdDiskInfo reports no result.
    if (get("localisPMC") == true) {
        getPmcAdDiskInfo();
        setSilkScreen();
        return ok200();
    }
    setSilkScreen();

    if (kind_ == KIND_RAID) {
        // IGNORE passes through here unchanged, and fullReading turns it into code 0.
        const ResultPair native = getAdDiskDynamicInfo();
        if (native.code != 200) return native;
    } else {
        const ResultPair direct = getPchDiskDynamicInfo();
        // The one result other than 200 from this call is a changed serial number, meaning another
        // disk now sits under the same id.
        if (direct.code != 200) {
            const Value model = std::string(MODEL);
            // Removed goes out before Added with the same id, so a receiver handling them in order
            // drops the old disk and ends with the new one present.
            LibAdapter::sendEventRequest(model, LibAdapter::ResourceRemoved, nullptr, itemsOf(diskItem));
            LibAdapter::sendEventRequest(model, LibAdapter::ResourceAdded, nullptr, itemsOf(diskItem));
            return direct;
        }
        // The pair holds progress first and state second. Anything that is not an array of at
        // least two clears both attributes instead of leaving old rebuild figures.
        const Value rebuild = getRebuildStatByDiskId(diskItem);
        const bool has = rebuild.is_array() && rebuild.size() >= 2;
        set("RebuildProgress", has ? rebuild[0] : Value());
        set("RebuildState", has ? rebuild[1] : Value());
    }
    // Both kinds meet here, after the ids, host path and basic attributes have been settled by the
    // steps above.
    getSmartInfo(diskItem);
    getTemperatureAndPowerOnHours(diskItem);
    getPredictiveAndFaultInfo();
    // Only a known name is written, so a reading without one leaves the entry of the shared name
    // table as it was.
    if (const auto name = textOf("OSDriveName")) setDriveNameDict(diskItem, *name);
    return ok200();
}

// ---- ids ----------------------------------------------------------------------------------------

Value Drives::getAdDiskItemInfo(const std::string& diskItem) {
    // Splits an id into controller, enclosure and slot: "RAID_0_1-Enclosure2_Slot5" gives "0_1", 2
    // and 5. An id without an enclosure gives null in the middle, and one that does not fit gives
    // three nulls, so testing the first element is enough to know whether the slot is present.
    static const Regex controller(R"(RAID_([0-9A-Fa-f:._]+)[-_])");
    static const Regex enclosure(R"(Enclosure(\d+)_)");
    static const Regex slot(R"(Slot(\d+)$)");
    const Value none = Value::array({nullptr, nullptr, nullptr});
    const auto c = controller.search(diskItem);
    const auto s = slot.search(diskItem);
    if (!c || !s) return none;
    const auto e = enclosure.search(diskItem);
    const size_t named = diskItem.find("Enclosure");
    // The word is there but not in the form "Enclosure2_", so the id is rejected; otherwise it
    // would pass as one without an enclosure and could match a drive elsewhere.
    if (!e && named != std::string::npos && named > 0) return none;
    // The pattern guarantees digits, but the conversion can still fail, and then the whole id is
    // refused.
    const auto slotNumber = text::toInt<int64_t>(s->group(diskItem, 1));
    if (!slotNumber) return none;
    Value encl;
    if (e) {
        const auto n = text::toInt<int64_t>(e->group(diskItem, 1));
        if (!n) return none;
        encl = *n;
    }
    return Value::array({c->group(diskItem, 1), encl, *slotNumber});
}

ResultPair Drives::getDiskItemTypeAndId(const std::string& diskItem) {
    const auto parts = text::split(diskItem, "_");
    // Too few parts answers 404, while an unknown kind in a long enough id answers 400 at the end.
    if (parts.size() < 3) return invalid(diskItem, 404);
    // Set before any further check, so after a failed resolution both members already describe the
    // new id.
    kind_ = parts[0];
    diskItem_ = diskItem;
    if (kind_ == KIND_RAID) return parseAdItemInfo(diskItem);
    if (kind_ == KIND_PCH) {
        // The disk must be known as a direct disk before its host path and ids are looked up.
        if (!checkDirectDisk(diskItem)) return BaseLibClass::resourceNotExist();
        return getPCHDiskHostPathAndId(diskItem);
    }
    return invalid(diskItem, 400);
}

ResultPair Drives::parseAdItemInfo(const std::string& diskItem) {
    const Value parsed = getAdDiskItemInfo(diskItem);
    // A string here means the slot is a number too; only the enclosure may still be null.
    if (!parsed[0].is_string()) return invalid(diskItem, 400);
    const std::string controllerId = parsed[0].get<std::string>();
    const Value& encl = parsed[1];
    const int64_t slot = parsed[2].get<int64_t>();
    // PMC controllers are tried first and need no disk library, which is why getDiskInitOK is
    // tested only afterwards.
    if (StorageControllers::getControllerIdFromBdf(Value(controllerId))) {
        set("EnclosureId", encl);
        set("SlotId", slot);
        // Enclosure 1 and slot 4 give "c1/4". Without an enclosure the attribute keeps its
        // previous value.
        if (!encl.is_null()) set("Location", format("c%s/%s", toDisplayText(encl), slot));
        set("localisPMC", true);
        raidBdf_ = controllerId;
        return ok200();
    }
    if (!getDiskInitOK()) return BaseLibClass::resourceNotExist();
    // An id without an underscore marks software RAID; getRaidDiskMembers uses the same test to
    // leave the enclosure out of such names, so the two must stay in step.
    if (controllerId.find('_') == std::string::npos) softRaid_ = 1;
    const ResultPair found = getDiskByBdfAndSlot(controllerId, encl, slot);
    if (found.code != 200) return found;
    raidBdf_ = controllerId;
    // The order of found.data is fixed by getAdDiskInfoBySlot: controller id, drive id, controller
    // index, enclosure id. The last one becomes EnclosureId, and it is the library's encl_id, not
    // the enclosure index written in the drive id.
    adId_ = static_cast<uint32_t>(found.data[0].get<int64_t>());
    pdId_ = static_cast<uint32_t>(found.data[1].get<int64_t>());
    adIndex_ = found.data[2].get<int64_t>();
    set("EnclosureId", found.data[3]);
    set("SlotId", slot);
    return ok200();
}

ResultPair Drives::getDiskByBdfAndSlot(const std::string& raidBdf, const Value& enclIndex, int64_t slotNum) {
    const auto adId = StorageControllers::getAdIdByBdf(raidBdf);
    // There are three outcomes: no value means the lookup failed and the reading is skipped, a
    // negative number means no such controller, and anything else, zero included, is a controller
    // id.
    if (!adId) {
        logger().error("Failed to get controller for disk %s.", raidBdf);
        return {StorageControllers::IGNORE, "OK."};
    }
    if (*adId < 0) return BaseLibClass::resourceNotExist();
    return getAdDiskInfoBySlot(static_cast<uint32_t>(*adId), enclIndex, slotNum);
}

ResultPair Drives::getAdDiskInfoBySlot(uint32_t adId, const Value& enclIndex, int64_t slotNum) {
    DiskCLib& binding = StorageControllers::diskLib();
    const auto map = binding.libDiskGetPdMap(adId);
    // A map that cannot be read says nothing about the drive, so this is IGNORE and not a missing
    // resource.
    if (!map) return {StorageControllers::IGNORE, "OK"};
    for (const DISK_PD_DEDICATE_S& pd : map->pd) {
        // Unused places in the fixed-size map carry EMPTY_PD and must be passed over before their
        // slot numbers mean anything.
        if (pd.pd_id == EMPTY_PD || pd.slot_num != slotNum) continue;
        // Compared only when the id named an enclosure; otherwise the first drive with the right
        // slot number is taken.
        if (enclIndex.is_number_integer() && pd.encl_index != enclIndex.get<int64_t>()) continue;
        // The library leaves the controller index unset in a drive map; the
        // index is the controller's position in the controller map.
        int64_t index = pd.ad_index;
        if (pd.ad_index == 0xFFFFFFFFu) {
            // With controller ids 5 and 8 in the map, a drive of controller 8 gets index 1. The
            // index stays 0 if the map cannot be read or does not hold the id.
            index = 0;
            const auto [code, controllersMap] = binding.libDiskGetAdMap();
            if (code >= 0) {
                // The second bound keeps the loop inside the first 64 entries even if ad_cnt
                // reports more.
                for (uint32_t i = 0; i < controllersMap.ad_cnt && i < 64; ++i) {
                    if (controllersMap.ad_id[i] == adId) index = i;
                }
            }
        }
        return {200, Value::array({int64_t{adId}, int64_t{pd.pd_id}, index, int64_t{pd.encl_id}})};
    }
    // Reached only when the map was read and holds no matching drive, so not existing is the right
    // answer here.
    logger().error("Cannot find slot(%s/%s/%d) in pdMapList.", adId, toDisplayText(enclIndex), slotNum);
    return BaseLibClass::resourceNotExist();
}

// ---- member list ------------------------------------------------------------------------------

ResultPair Drives::getDiskMembers() {
    // The result must stay alive until the method returns. A call that is refused entry answers
    // code 0 at once and leaves the current list alone.
    const auto entered = refreshGuard_.enter();
    if (!entered) return ok();

    // A cheap test to skip the probes; checkStorageEnv tests the flag again under its lock.
    if (!BaseLibClass::storageEnv().IsEnvChecked.load()) checkStorageEnv();
    BaseLibClass& me = self();
    listDirectDisks();
    // Taken after listDirectDisks, so the list starts with the direct disks and the controller
    // drives are added behind them.
    Value list = me.items();
    if (!list.is_array()) list = Value::array();
    // Without the arcconf tool on disk there is nothing to ask, so the PMC step is left out.
    if (std::filesystem::exists(installPath(std::string(StorageControllers::ArcconfPath)))) {
        for (const auto& id : getPMCRaidDiskMembers()) list.push_back(id);
    }
    if (getDiskInitOK()) {
        const ResultPair maps = getPdMapAll();
        if (maps.code == 0) {
            for (const auto& id : getRaidDiskMembers(maps.data)) list.push_back(id);
            // exchange returns the old value, so this logs once on the first success after a
            // failure and not on every refresh.
            if (state().pdMapFailed.exchange(false)) logger().info("Get controller map successfully.");
        } else {
            // If the controller maps cannot be read, the whole new list is replaced by the one the
            // adapter still holds. Drives behind a controller therefore do not vanish because of
            // one failed read; with nothing held the list is empty.
            const auto held = LibAdapter::getExistResource(Value(std::string(MODEL)), LibAdapter::ITEMS_SLOT);
            list = held && held->is_array() ? *held : Value::array();
            if (!state().pdMapFailed.exchange(true)) logger().error("Failed to get RAID disk members.");
        }
    }
    me.setItems(list);
    // Comes last because it drops the remembered state of every id that is not in the final list.
    refreshGlobalItems(list);
    return ok();
}

ResultPair Drives::getPdMapAll() {
    // Held in a local variable because ctrl is only a raw pointer into this object.
    const auto object = controllerObject();
    StorageControllers* ctrl = controllers(object);
    if (!ctrl) {
        logger().error("Failed to get controller item (%s).", "none");
        return {1, Value::array()};
    }
    // No native support is a success with no drives. Code 1 here would make getDiskMembers throw
    // away the direct and PMC drives it has just gathered.
    if (!ctrl->isAllRaidSupported()) return {0, Value::array()};
    DiskCLib& binding = StorageControllers::diskLib();
    const auto [code, map] = binding.libDiskGetAdMap();
    if (code < 0) return {1, Value::array()};
    Value entries = Value::array();
    for (uint32_t i = 0; i < map.ad_cnt && i < 64; ++i) {
        const uint32_t adId = map.ad_id[i];
        const auto pds = binding.libDiskGetPdMap(adId);
        // One unreadable controller fails the whole call, since a partial list would look as if
        // its drives had been removed.
        if (!pds) {
            logger().error("Failed to get controller map (%s).", adId);
            return {1, Value::array()};
        }
        const auto bdf = ctrl->getAdBdfById(adId);
        if (!bdf) {
            logger().error("Failed to get controller item (%s).", adId);
            return {1, Value::array()};
        }
        // The index stored per drive is the loop position i, not the drive's own ad_index, which
        // the library may leave unset.
        for (const DISK_PD_DEDICATE_S& pd : pds->pd) {
            if (pd.pd_id == EMPTY_PD) continue;
            entries.push_back(Value{{"ad_id", int64_t{pd.ad_id}},     {"pd_id", int64_t{pd.pd_id}},
                                    {"encl_id", int64_t{pd.encl_id}}, {"encl_index", int64_t{pd.encl_index}},
                                    {"slot_num", int64_t{pd.slot_num}}, {"ad_bdf", *bdf},
                                    {"ad_index", int64_t{i}}});
        }
    }
    return {0, entries};
}

Value Drives::getRaidDiskMembers(const Value& pdMapList) {
    // Builds the names that getAdDiskItemInfo takes apart again, so both must change together.
    // Controller "0_1", enclosure 2 and slot 5 give "RAID_0_1-Enclosure2_Slot5"; a controller id
    // without an underscore gives a name with the slot only.
    Value ids = Value::array();
    if (!pdMapList.is_array()) return ids;
    for (const auto& entry : pdMapList) {
        const std::string bdf = entry.value("ad_bdf", std::string());
        const std::string slot = toDisplayText(entry.value("slot_num", Value()));
        if (bdf.find('_') == std::string::npos) {
            ids.push_back(format("RAID_%s_Slot%s", bdf, slot));
        } else {
            ids.push_back(format("RAID_%s-Enclosure%s_Slot%s", bdf, toDisplayText(entry.value("encl_index", Value())),
                                 slot));
        }
    }
    return ids;
}

bool Drives::getDiskInitOK() { return StorageControllers::getDiskInitOK(); }

// ---- storage-platform check -------------------------------------------------------------------

void Drives::checkStorageEnv() {
    // Callers that arrive together wait here, and all but the first leave at the second test, so
    // the probing commands run once.
    std::lock_guard lock(state().envMutex);
    auto& env = BaseLibClass::storageEnv();
    if (env.IsEnvChecked.load()) return;
    checkQuilla();
    if (!env.IsQuilla.load()) checkSorvikWithDrive();
    // Stored last, so whoever sees the flag set also finds the results of both probes. It is set
    // even when the probes recognised nothing.
    env.IsEnvChecked.store(true);
}

void Drives::checkQuilla() {
    // The FRU query runs once per record: the checked flag is set whether or not the command
    // worked.
    if (get("isCheckedProductName") != true) {
        const ResultPair fru =
            BaseLibClass::execCommand({"ipmitool", "fru"}, Command{"grep", "Product Name"}, false, false);
        if (fru.code == 0 && fru.data.is_string() &&
            text::contains(fru.data.get_ref<const std::string&>(), "Merrow Q9"))
            set("isMerrowQ9", true);
        set("isCheckedProductName", true);
    }
    if (get("isMerrowQ9") != true) return;
    const ResultPair product =
        BaseLibClass::execCommand({"dmidecode", "-t", "1"}, Command{"grep", "Product Name"}, false, false);
    if (product.code != 0 || !product.data.is_string()) return;
    const std::string& name = product.data.get_ref<const std::string&>();
    // The product name selects the base board. Any other name leaves the method before the module
    // test, so IsQuilla is not raised for it.
    if (text::contains(name, "Varnel 200 (Model 4Q10)") || text::contains(name, "Varnel 4Q10 V2")) {
        BaseLibClass::setBaseBoard(std::string(BaseLibClass::HDDPlane2U));
    } else if (text::contains(name, "Varnel 200 (Model 8Q10)") || text::contains(name, "Varnel 8Q10 V2")) {
        BaseLibClass::setBaseBoard(std::string(BaseLibClass::HDDPlane4U));
    } else {
        return;
    }
    const ResultPair module =
        BaseLibClass::execCommand({"lsscsi", "-H"}, Command{"grep", "pesk_layer"}, false, false);
    // grep ends with 0 only if a line matched, so the code alone tells whether the module is
    // listed.
    if (module.code == 0) {
        logger().info("Use quilla module");
        BaseLibClass::storageEnv().IsQuilla.store(true);
    }
}

void Drives::checkSorvikWithDrive() {
    // Called only when checkQuilla did not raise IsQuilla, so at most one of the two platforms is
    // chosen by a check.
    const ResultPair board =
        BaseLibClass::execCommand({"dmidecode", "-t2"}, Command{"grep", "Product Name"}, false, false);
    if (board.code != 0 || !board.data.is_string()) return;
    const auto name = CommonMethods::getValueByKey(board.data.get<std::string>(), std::string("Product Name:"));
    if (!name || name->empty()) return;
    for (std::string_view prefix : BaseLibClass::sorvikServerBoardNames) {
        // The first matching prefix settles the matter: the loop returns after one IPMI query,
        // whatever the answer is.
        if (!text::startsWith(*name, prefix)) continue;
        const IpmiFrame answer = sendIpmiCmd(IpmiFrame{1, 7, 0x30 << 2, 0, 0x90, 0x59, 0x12, 0x00, 0x00});
        static constexpr uint8_t ravol[] = {0x00, 0x02, 0x0D, 0xFA, 0x00};
        // Bytes 5 to 9 of the answer are compared, hence the minimum of 10. A shorter or empty
        // answer counts as no match, and then the presence of the drive file decides.
        const bool isRavol = answer.size() >= 10 && std::equal(std::begin(ravol), std::end(ravol), answer.begin() + 5);
        if (!isRavol && boreaDriveFileExists()) BaseLibClass::storageEnv().IsSorvikWithDrive.store(true);
        return;
    }
}

// ---- class-wide tables ------------------------------------------------------------------------

Value Drives::getDriveNameDict() { return state().driveNames.copy(); }

// dynamicReading passes the full drive id as the first argument, the same key refreshGlobalItems
// prunes by.
void Drives::setDriveNameDict(const std::string& bdf, const std::optional<std::string>& driveName) {
    state().driveNames.set(bdf, driveName);
}

void Drives::refreshGlobalItems(const Value& itemList) {
    // Drops everything remembered about drives that left the list, so an id that returns later
    // starts with fresh counters and no old serial number.
    const std::set<std::string> keep = DriveNameTable::idSet(itemList);
    // Works on any table keyed by drive id. It takes no lock itself, so the caller must hold the
    // one guarding the table.
    auto prune = [&](auto& table) { std::erase_if(table, [&](const auto& entry) { return !keep.contains(entry.first); }); };
    {
        std::lock_guard lock(state().globalItemsMutex);
        prune(state().zeroCapacityCounts);
        prune(state().smartStamps);
        prune(state().temperatureHolds);
        prune(state().powerOnHolds);
    }
    {
        // The two locks are taken one after the other and never together, so no lock order arises
        // between them.
        std::lock_guard lock(state().serialMutex);
        prune(state().serialRecords);
        prune(state().cfSupportSets);
    }
    state().driveNames.keepOnly(keep);
}

Value Drives::getDiskCapacity(const std::string& diskItem, uint64_t size) {
    {
        // Bridges short spells of size 0. With a limit of 3, the first three zero readings count
        // 1, 2, 3 and answer with the held capacity; the fourth logs a warning, sets the count to
        // 4 and returns 0, and later ones return 0 silently.
        std::lock_guard lock(state().globalItemsMutex);
        auto& counts = state().zeroCapacityCounts;
        const auto found = counts.find(diskItem);
        if (size != 0) {
            // A normal size ends the spell, so the next zero reading starts counting from 1 again.
            if (found != counts.end()) {
                counts.erase(found);
                logger().info("%s", "Disk " + diskItem + " got a normal size .");
            }
            return size;
        }
        if (found == counts.end()) {
            counts[diskItem] = 1;
        } else if (found->second < ZERO_SIZE_LIMIT) {
            ++found->second;
        } else {
            if (found->second == ZERO_SIZE_LIMIT) {
                logger().warning("%s", "Disk " + diskItem + " size remains 0 too many times, return 0.");
                ++found->second;
            }
            return 0;
        }
    }
    // The adapter is asked outside the locked block, so other readers of the shared tables do not
    // wait for it.
    const auto held = LibAdapter::getExistResource(Value(std::string(MODEL)), LibAdapter::ALL_SLOT, itemsOf(diskItem));
    if (held && held->is_object()) {
        const auto capacity = held->find("CapacityBytes");
        if (capacity != held->end() && !capacity->is_null()) return *capacity;
    }
    // Nothing usable is held, so 0 goes out at once; both status methods turn a capacity of 0 into
    // state 17.
    return 0;
}

std::optional<std::string> Drives::getProtocol(int64_t interfaceType) {
    // The map is read from file once and then shared. A failed read throws and leaves it empty, so
    // the next call tries the file again.
    std::lock_guard lock(state().loadMutex);
    auto& map = state().protocolMap;
    if (!map) {
        const auto loaded = JsonFile::load(installPath(std::string(DiskProtocolMapPath)));
        if (!loaded || !loaded->is_object()) throw KeloException("Failed to read the disk protocol map.");
        map = *loaded;
    }
    // The JSON keys are decimal text, so type 3 is looked up as "3". A type that is not listed
    // gives no value.
    const auto found = map->find(std::to_string(interfaceType));
    if (found == map->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void Drives::setProtocol(int64_t interfaceType) { set("Protocol", optionalText(getProtocol(interfaceType))); }

std::map<std::string, std::string> Drives::LocationAdPdIdMap() {
    // Returns a copy, so the caller can walk it without holding the lock.
    std::lock_guard lock(state().pmcMapMutex);
    return state().locationAdPdIdMap;
}

// Finds only what the last getPMCRaidDiskMembers runs stored, so a drive must have been listed
// before it can be read.
std::optional<std::string> Drives::pmcSlotEntry(const std::string& slotLabel) {
    std::lock_guard lock(state().pmcMapMutex);
    const auto found = state().locationAdPdIdMap.find(slotLabel);
    if (found == state().locationAdPdIdMap.end()) return std::nullopt;
    return found->second;
}

void Drives::setSilkScreenLookup(SilkScreenLookup lookup) {
    std::lock_guard lock(state().silkScreenMutex);
    // An empty function switches the feature off again, since dynamicReading tests the lookup
    // before calling it.
    state().silkScreenLookup = std::move(lookup);
}

// ---- object accessors -------------------------------------------------------------------------

Value Drives::getDiskCIDAndDID() const {
    // Controller id first, drive id second; each is null until parseAdItemInfo has resolved a
    // drive.
    return Value::array({adId_ ? Value(int64_t{*adId_}) : Value(), pdId_ ? Value(int64_t{*pdId_}) : Value()});
}

std::optional<std::string> Drives::getDiskItemType() const {
    // No value before an id was resolved, and none when the id had an unknown first part.
    if (kind_ == KIND_RAID || kind_ == KIND_PCH) return kind_;
    return std::nullopt;
}

void Drives::setLocalHostPath(const std::string& hostPath) {
    // The full path is kept for the library calls, while the record shows only the last part.
    hostPath_ = hostPath;
    set("OSDriveName", baseName(hostPath));
}

// Relies on PowerState already being set in the same reading. An unknown state is null and counts
// as not spun down, so the drive is still queried.
bool Drives::isDiskSpunDown() const { return get("PowerState") == "Spun Down"; }

// ---- tables -----------------------------------------------------------------------------------

std::optional<std::string> Drives::nativeStatusText(int64_t state) {
    // Unlike the other status tables this one always gives a text: state 5 becomes "UNDEFINED:
    // 0x5".
    switch (state) {
        case 0: return "UNCONFIGURED GOOD";
        case 1: return "UNCONFIGURED BAD";
        case 2: return "HOT SPARE";
        case 16: return "OFFLINE";
        case 17: return "FAILED";
        case 20: return "REBUILD";
        case 24: return "ONLINE";
        case 32: return "COPYBACK";
        case 64: return "JBOD";
        default: return format("UNDEFINED: 0x%x", state);
    }
}

std::optional<std::string> Drives::directStatusText(int64_t state) {
    // The SCT texts come from the disk library's table; a rebuild is the
    // collector's own state.
    if (state == 20) return "REBUILD";
    // The library table is indexed by one byte. Without this test the cast would wrap, and state
    // 256 would be shown as state 0.
    if (state < 0 || state > 0xFF) return std::nullopt;
    const char* text = disk_sct_state_text(static_cast<uint8_t>(state));
    if (!text) return std::nullopt;
    return text;
}

std::optional<std::string> Drives::pmcStatusText(const std::string& state) {
    static const std::map<std::string, std::string, std::less<>> table{
        {"Online", "ONLINE"},       {"Hot Spare", "HOT SPARE"},         {"Failed", "FAILED"},
        {"Rebuilding", "REBUILD"},  {"Not Supported", "NOT SUPPORTED"}, {"Raw (Pass Through)", "RAW"},
        {"Ready", "READY"},         {"Predictive Failure", "PREDICTIVE FAILURE"}};
    // The tool's wording must match exactly, case included; any other text gives no value and
    // Status becomes null.
    const auto found = table.find(state);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

Value Drives::powerStateNumbersToStrings(int64_t state) {
    switch (state) {
        case 0: return "Spun Up";
        // isDiskSpunDown compares against this very text, so the two must be changed together.
        case 1: return "Spun Down";
        case 2: return "Transition";
        default: return nullptr;
    }
}

Value Drives::getAdDiskMediaType(int64_t media) {
    switch (media) {
        case 0: return "HDD";
        case 1: return "SSD";
        // Separate from "SSD", so the wear value that getAdDiskDynamicInfo sets for SAS SSDs is
        // not set for this type.
        case 2: return "Solid Flash";
        default: return nullptr;
    }
}

Value Drives::getAdDiskCapableSpeedGbs(int64_t rate) {
    // Used for both the highest and the current link rate, which share these codes; an unknown
    // code gives null.
    switch (rate) {
        case 1: return 1.5;
        case 2: return 3;
        case 3: return 6;
        case 4: return 12;
        default: return nullptr;
    }
}

Value Drives::getPchPdMediaType(const std::optional<uint16_t>& rotation) {
    // A rotation value of 1 is the usual mark for a medium that does not rotate, and 0 is treated
    // alike. If the rate could not be read the answer is "HDD".
    return rotation && (*rotation == 0 || *rotation == 1) ? "SSD" : "HDD";
}

Value Drives::parseDiskSpeedData(const std::string& protocol, const Value& capableValue, const Value& negotiatedValue) {
    // Both values must be integers; if either is missing, both speeds are null.
    if (!capableValue.is_number_integer() || !negotiatedValue.is_number_integer())
        return Value::array({nullptr, nullptr});
    const int64_t capable = capableValue.get<int64_t>();
    const int64_t negotiated = negotiatedValue.get<int64_t>();
    Value cap;
    Value neg;
    if (protocol == "SATA") {
        // Several bits may be set at once, so the fastest is tested first: 0x0E has all three and
        // gives 6.0.
        if (capable & 8) {
            cap = 6.0;
        } else if (capable & 4) {
            cap = 3.0;
        } else if (capable & 2) {
            cap = 1.5;
        }
        // The current rate is a number in bits 1 to 3: 0x06 masked and shifted is 3, which gives
        // 6.0.
        switch ((negotiated & 0xE) >> 1) {
            case 1: neg = 1.5; break;
            case 2: neg = 3.0; break;
            case 3: neg = 6.0; break;
            default: break;
        }
    } else {
        // Every protocol other than "SATA", an unknown one included, lands here. Each rate has its
        // own mask, fastest first: 0x1400 misses 0xC0 and 0x300 but hits 0xC00, so it gives 6.0
        // and not 3.0.
        if (capable & 0xC0) {
            cap = 24.0;
        } else if (capable & 0x300) {
            cap = 12.0;
        } else if (capable & 0xC00) {
            cap = 6.0;
        } else if (capable & 0x1000) {
            cap = 3.0;
        } else if (capable & 0x4000) {
            cap = 1.5;
        }
        // Only the low four bits count: 0x9A gives 10 and so 6.0. Other codes leave the current
        // speed null.
        switch (negotiated & 0xF) {
            case 8: neg = 1.5; break;
            case 9: neg = 3.0; break;
            case 10: neg = 6.0; break;
            case 11: neg = 12.0; break;
            default: break;
        }
    }
    return Value::array({cap, neg});
}

// ---- native controller ------------------------------------------------------------------------

Value Drives::getAdDiskStatus(int64_t driveState) {
    // The order decides: a capacity of 0 wins over everything, then the offline check, then the
    // controller's own state. CapacityBytes, OSDriveName and GUID must therefore be set before
    // this is called.
    int64_t shown = driveState;
    if (get("CapacityBytes") == 0) {
        shown = 17;
    } else if (driveState != 16 && getDiskOfflineStatus(textOf("OSDriveName"), textOf("GUID")) == true) {
        // State 24 is logged as "0x18"; snprintf cuts off anything that would not fit the buffer.
        char previous[8];
        std::snprintf(previous, sizeof previous, "0x%02llx", static_cast<unsigned long long>(driveState));
        logger().warning("Disk [%s] becomes OFFLINE, previous state:%s", diskItem_, std::string(previous));
        shown = 16;
    }
    return optionalText(nativeStatusText(shown));
}

ResultPair Drives::getAdDiskDynamicInfo() {
    // The lock is shared by all drives and held for the whole native reading, so these readings
    // run one at a time and do not overlap a static one.
    std::lock_guard lock(state().staticInfoMutex);
    // The ids come from parseAdItemInfo. The calls further down dereference them without a
    // fallback, so the id must have been resolved before this method runs.
    const auto info = lib().libDiskGetPdInfo(adId_.value_or(0), pdId_.value_or(0));
    if (!info) {
        return {StorageControllers::IGNORE,
                format("Failed to get pd info.(%s/%s)", adId_.value_or(0), pdId_.value_or(0))};
    }
    // Kept for getAdDiskStaticInfo, which takes its fields from this copy instead of asking the
    // library for the record again.
    pdInfo_ = *info;
    // GUID, drive name and capacity are written first because getAdDiskStatus reads them back from
    // the record.
    const std::string guid = guidText(info->guid_buf);
    set("GUID", guid);
    set("OSDriveName", optionalText(getDirectOSDriveName(guid)));
    set("CapacityBytes", getDiskCapacity(diskItem_, info->size));
    set("BlockSizeBytes", int64_t{info->blockSize});
    // Must precede the self-test step, which chooses its library call by the Protocol attribute.
    setProtocol(info->intf_type);
    set("Status", getAdDiskStatus(info->fw_state));
    set("PowerState", powerStateNumbersToStrings(info->power_state));
    // A spun-down drive is not asked for its prediction or self-test result, so those attributes
    // keep their earlier values.
    if (!isDiskSpunDown()) {
        const auto prediction = lib().libDiskGetPdPrediction(*adId_, *pdId_);
        // Stored under both spellings of the key, so readers of either one see the same value.
        const Value predicted = prediction ? Value(int64_t{*prediction}) : Value();
        set("PredictionSate", predicted);
        set("PredictionState", predicted);
        const auto protocol = textOf("Protocol");
        if (protocol == "SATA") {
            set("TestStatus", optionalText(lib().libGetSataPdLastSelfTestStatus(*adId_, *pdId_)));
        } else if (protocol == "SAS") {
            set("TestStatus", optionalText(lib().libGetScsiLastSelfTestStatus(*adId_, *pdId_)));
        } else {
            set("TestStatus", nullptr);
        }
        // Wear is taken from the controller record only for a SAS drive with media type "SSD"; for
        // others this step leaves the attribute alone.
        if (protocol == "SAS" && getAdDiskMediaType(info->media_type) == "SSD")
            set("SSMediaUsedEnduranceIndicator", int64_t{info->media_wearout});
    }
    set("SAS_Address", Value{{"0", hexAddress(info->sas_addr[0])}, {"1", hexAddress(info->sas_addr[1])}});
    set("HotspareState", int64_t{info->hotspare_state});
    set("RebuildState", int64_t{info->rebuild_state});
    set("RebuildProgress", int64_t{info->rebuild_progress});
    set("PatrolState", int64_t{info->patrol_state});
    set("MediaErrorCount", int64_t{info->mediaErrCount});
    set("OtherErrorCount", int64_t{info->otherErrCount});
    set("PredFailCount", int64_t{info->predFailCount});
    return ok200();
}

void Drives::getAdDiskStaticInfo() {
    std::lock_guard lock(state().staticInfoMutex);
    // A PMC drive also has the kind KIND_RAID and comes through here; without a kept native record
    // there is nothing to copy.
    if (!pdInfo_) return;
    // The inquiry data is cut at fixed places: the model is 16 bytes from 16, the firmware 4 bytes
    // from 32 and the serial 32 bytes from 36. Location joins the controller index and the slot,
    // so index 0 and slot 5 give "c0/5".
    const DISK_PD_INFO_S& info = *pdInfo_;
    set("Manufacturer", optionalText(fieldText(info.manufacturer)));
    set("Location", format("c%s/%s", adIndex_, toDisplayText(get("SlotId"))));
    setProtocol(info.intf_type);
    set("MediaType", getAdDiskMediaType(info.media_type));
    set("SerialNumber", optionalText(byteText(info.inquiry_data + 36, 32)));
    set("FirmwareVersion", optionalText(byteText(info.inquiry_data + 32, 4)));
    set("CapableSpeedGbs", getAdDiskCapableSpeedGbs(info.max_speed));
    set("NegotiatedSpeedGbs", getAdDiskCapableSpeedGbs(info.link_speed));
    // Model and rotation rate need further queries to the drive, so they are skipped while it is
    // spun down and keep their earlier values.
    if (!isDiskSpunDown()) {
        set("Model", getModel(info.intf_type));
        set("RotationalSpeedRpm", getAdDiskRotationalSpeedRpm());
    }
}

Value Drives::getModel(int64_t interfaceType) {
    // pdInfo_ must be set here; getAdDiskStaticInfo has checked it before calling.
    const auto inquiry = byteText(pdInfo_->inquiry_data + 16, 16);
    // The inquiry field holds 16 characters. A shorter name is complete, while one that fills the
    // field may be cut off, and only then is the longer product id worth asking for.
    if (!inquiry || inquiry->size() < 16) return optionalText(inquiry);
    if (interfaceType != 3) return *inquiry;
    const auto [code, product] = lib().libDiskGetSataPdProductId(*adId_, *pdId_);
    // The inquiry text, though possibly cut, is still the best answer when the longer one cannot
    // be had.
    if (code < 0) {
        logger().debug("Failed to get product id of %s, result: %d", diskItem_, code);
        return *inquiry;
    }
    const auto full = byteText(reinterpret_cast<const uint8_t*>(product.data()), product.size());
    return full ? Value(*full) : Value(*inquiry);
}

Value Drives::getAdDiskRotationalSpeedRpm() {
    const int rate = lib().libDiskGetPdRotateRate(*adId_, *pdId_);
    // The rate 1 stands for a medium that does not rotate and is shown as 0, -1 is shown as null,
    // and other numbers such as 7200 pass through.
    if (rate == 1) return 0;
    if (rate == -1) return nullptr;
    return rate;
}

// ---- direct disk ------------------------------------------------------------------------------

Value Drives::getPchPdStatus(const std::string& hostPath, const std::optional<std::string>& guid) {
    // Tried in order: zero capacity gives 17, an offline disk 16, then the state found through its
    // volume, and last the disk's own state. CapacityBytes must be set beforehand.
    int64_t driveState = 0;
    if (get("CapacityBytes") == 0) {
        driveState = 17;
    } else if (getDiskOfflineStatus(hostPath, guid) == true) {
        driveState = 16;
    } else {
        driveState = getPchDiskStatusInVolume(hostPath, textOf("SerialNumber"), diskItem_);
        // -1 means the volume lookup had no state to give, so the disk itself is asked; if that
        // fails as well, Status becomes null.
        if (driveState == -1) {
            const auto own = lib().libDiskGetDirectPdState(hostPath);
            if (!own) return nullptr;
            driveState = *own;
        }
    }
    return optionalText(directStatusText(driveState));
}

ResultPair Drives::getPchDiskDynamicInfo() {
    const std::string hostPath = hostPath_.value_or("");
    const auto record = lib().libDiskGetDirectPdInfo(hostPath);
    // A missing record is not an error: the status and prediction below are still refreshed, the
    // other attributes keep their values, and the answer is 200.
    if (record) {
        // Kept for getPchDiskStaticInfo, which does nothing until a record has been read once.
        directInfo_ = *record;
        const auto serial = fieldText(record->serial);
        {
            // One locked step: two readers of the same disk must not both
            // miss the change.
            std::lock_guard lock(state().serialMutex);
            const auto kept = state().serialRecords.find(diskItem_);
            // A change needs both an earlier serial and a readable new one, so a first reading or
            // an unreadable serial never counts as a swap.
            if (kept != state().serialRecords.end() && serial && *serial != kept->second) {
                logger().info("The serial number of %s has changed from %s to %s", diskItem_, kept->second, *serial);
                // The new serial is stored before returning, so the swap is reported once and the
                // next reading goes through normally.
                kept->second = *serial;
                // What was remembered under this id belonged to the previous disk and must not be
                // applied to the new one.
                state().cfSupportSets.erase(diskItem_);
                return {400, "SN has changed"};
            }
        }
        set("CapacityBytes", getDiskCapacity(diskItem_, record->size));
        set("BlockSizeBytes", int64_t{record->blockSize});
        setProtocol(record->intf_type);
        const auto rotation = lib().libDiskGetDirectPdRotate(hostPath);
        set("RotationalSpeedRpm", rotation ? Value(int64_t{*rotation}) : Value());
        set("MediaType", getPchPdMediaType(rotation));
        set("GUID", optionalText(fieldText(record->wwn)));
    }
    set("Status", getPchPdStatus(hostPath, textOf("GUID")));
    // Asked by host path alone, so this works without the record above; no answer clears both
    // prediction keys.
    const auto prediction = lib().libDiskGetDirectPdSmart(hostPath);
    const Value predicted = prediction ? Value(int64_t{*prediction}) : Value();
    set("PredictionSate", predicted);
    set("PredictionState", predicted);
    set("TestStatus", optionalText(lib().libGetDirectPdSelfTestStatus(hostPath)));
    return ok200();
}

void Drives::getPchDiskStaticInfo() {
    if (!directInfo_) return;
    const DISK_PD_DIRECT_INFO_S& record = *directInfo_;
    const std::string hostPath = hostPath_.value_or("");
    set("Manufacturer", optionalText(fieldText(record.manufacturer)));
    set("Model", optionalText(fieldText(record.product)));
    set("SerialNumber", optionalText(fieldText(record.serial)));
    set("FirmwareVersion", optionalText(fieldText(record.fw_rev)));
    // Must come before the speed decoding below, which picks its bit layout by the Protocol
    // attribute.
    setProtocol(record.intf_type);
    const auto rotation = lib().libDiskGetDirectPdRotate(hostPath);
    set("RotationalSpeedRpm", rotation ? Value(int64_t{*rotation}) : Value());
    set("MediaType", getPchPdMediaType(rotation));
    const auto speeds = lib().libDiskGetDirectSpeed(hostPath);
    Value capable;
    Value negotiated;
    // The library may deliver only one of the two speeds. Both stay null then, and
    // parseDiskSpeedData answers with two nulls.
    if (speeds && speeds->first && speeds->second) {
        capable = int64_t{*speeds->first};
        negotiated = int64_t{*speeds->second};
    }
    const Value rates = parseDiskSpeedData(textOf("Protocol").value_or(""), capable, negotiated);
    set("CapableSpeedGbs", rates[0]);
    set("NegotiatedSpeedGbs", rates[1]);
    set("Location", nullptr);
}

Value Drives::getPchDiskAllInfo() {
    // Null is the answer for success as well as for an object without a drive id; only a failed
    // dynamic reading returns a result with a code.
    if (diskItem_.empty()) return nullptr;
    const ResultPair dynamic = getPchDiskDynamicInfo();
    if (dynamic.code != 200) return dynamic.toValue();
    getPchDiskStaticInfo();
    return nullptr;
}

Value Drives::getPchDiskStatus(const std::string& volumeItem) {
    std::optional<DISK_PD_DIRECT_INFO_S> record;
    if (hostPath_) record = lib().libDiskGetDirectPdInfo(*hostPath_);
    // Null when no host path is set or the disk gives no record; nothing has been changed up to
    // this point.
    if (!record) return nullptr;
    // Set before the status is worked out, because getPchPdStatus passes diskItem_ to the volume
    // lookup.
    diskItem_ = volumeItem;
    set("CapacityBytes", getDiskCapacity(volumeItem, record->size));
    set("GUID", optionalText(fieldText(record->wwn)));
    set("Status", getPchPdStatus(*hostPath_, textOf("GUID")));
    return get("Status");
}

// ---- MD member --------------------------------------------------------------------------------

ResultPair Drives::getMdDiskInfo(const std::string& diskItem) {
    // An MD member has no hardware reading of its own: its id is mapped to the direct disk, and
    // the attributes the adapter holds for that disk are copied.
    const auto direct = StorageControllers::getPCHDriveID(diskItem);
    if (!direct) return BaseLibClass::resourceNotExist();
    const auto object = LibAdapter::getClassObjectByItems(Value(std::string(MODEL)), itemsOf(*direct));
    if (!object) return BaseLibClass::resourceNotExist();
    const Value copied = object->attributes();
    BaseLibClass& me = self();
    for (const auto& [name, value] : copied.items()) {
        // Names with a leading underscore are left out, so this object keeps its own values for
        // them.
        if (!text::startsWith(name, "_")) me.setAttribute(name, value);
    }
    return ok200();
}

// ---- PMC --------------------------------------------------------------------------------------

std::vector<Drives::PmcList> Drives::pmcControllerLists() {
    std::vector<std::string> known = StorageControllers::controllerModelIds();
    // If no controller has been identified yet, the controller object is made to read its basic
    // data here, and the ids are fetched again afterwards.
    if (known.empty()) {
        const auto object = controllerObject();
        StorageControllers* ctrl = controllers(object);
        auto* base = dynamic_cast<BaseLibClass*>(object.get());
        if (ctrl && base) {
            Value list;
            // The list the adapter already holds is preferred; a full controller reading is
            // started only if there is none.
            const auto held = LibAdapter::getExistResource(Value("StorageControllers"), LibAdapter::ITEMS_SLOT);
            if (held && held->is_array()) {
                list = *held;
            } else {
                ctrl->getAllInfo({});
                list = BaseLibClass::getRaidItemsForDisk();
            }
            if (list.is_array()) {
                for (const auto& id : list) {
                    if (id.is_string() && base->checkBdf(id.get<std::string>())) ctrl->getBasicInfo();
                }
            }
        }
        known = StorageControllers::controllerModelIds();
    }
    std::vector<PmcList> lists;
    const std::string tool = installPath(std::string(StorageControllers::ArcconfPath));
    for (const std::string& controllerId : known) {
        const auto number = StorageControllers::getControllerIdFromBdf(Value(controllerId));
        // A controller without an arcconf number cannot be addressed by the tool and is skipped.
        if (!number) continue;
        const ResultPair run = BaseLibClass::execCommand({tool, "list", *number});
        // A failing controller is passed over, so the drives of the others are still listed.
        if (run.code != 0 || !run.data.is_string()) {
            logger().debug("arcconf list %s failed: %s", *number, run.message());
            continue;
        }
        lists.push_back({controllerId, *number, run.data.get<std::string>()});
    }
    return lists;
}

Value Drives::getPMCRaidDiskMembers() {
    Value ids = Value::array();
    // Group 1 is the text before the drive type and group 5 the text after it. The line "Physical
    // 0,5 Hard Drive Enclosure 1, Slot 5" gives the address "0,5", the label "Slot5" and the
    // enclosure 1.
    static const Regex driveLine(R"(^(.*)((Hard Drive)|(Solid State Drive))(.*)$)");
    static const Regex slotPattern(R"(Slot (\d+))");
    // "Direct Attached" matches without filling the group, and the empty text then leads to an id
    // without an enclosure.
    static const Regex enclosurePattern(R"(Enclosure (\d+)|Direct Attached)");
    for (const auto& [controllerId, number, output] : pmcControllerLists()) {
        for (const std::string& line : text::lines(output)) {
            const auto match = driveLine.fullMatch(line);
            if (!match) continue;
            const std::string before = match->group(line, 1);
            const std::string after = match->group(line, 5);
            const auto fields = text::fields(before);
            const auto slot = slotPattern.search(after);
            const auto place = enclosurePattern.search(after);
            // A drive line without a slot or a place cannot be named or read.
            if (fields.size() < 2 || !slot || !place) {
                logger().debug("arcconf drive line without slot or place: %s", line);
                continue;
            }
            std::string address = fields[1];
            std::replace(address.begin(), address.end(), ',', ' ');
            const std::string label = "Slot" + slot->group(after, 1);
            {
                std::lock_guard lock(state().pmcMapMutex);
                // For controller number 1 and address "0,5" the entry is "1_0 5". getPmcAdDiskInfo
                // splits it at the underscore and the space, so this format must not change on one
                // side only.
                state().locationAdPdIdMap[label] = number + "_" + address;
            }
            const std::string enclosure = place->group(after, 1);
            if (!enclosure.empty()) {
                ids.push_back(format("RAID_%s-Enclosure%s_%s", controllerId, enclosure, label));
            } else {
                ids.push_back(format("RAID_%s_%s", controllerId, label));
            }
        }
    }
    return ids;
}

void Drives::getPmcAdDiskInfo() {
    try {
        // The label is the part after the last underscore, so "RAID_0_1-Enclosure2_Slot5" looks up
        // "Slot5".
        const size_t cut = diskItem_.rfind('_');
        const std::string label = cut == std::string::npos ? diskItem_ : diskItem_.substr(cut + 1);
        const auto entry = pmcSlotEntry(label);
        if (!entry) throw KeloException(format("no slot map entry for %s", label));
        // The entry "1_0 5" splits into controller 1 and the address words 0 and 5, which become
        // the command "getconfig 1 pd 0 5".
        const size_t sep = entry->find('_');
        const auto address = text::fields(sep == std::string::npos ? "" : entry->substr(sep + 1));
        if (sep == std::string::npos || address.size() < 2)
            throw KeloException(format("bad slot map entry %s", *entry));
        const std::string tool = installPath(std::string(StorageControllers::ArcconfPath));
        const ResultPair run =
            BaseLibClass::execCommand({tool, "getconfig", entry->substr(0, sep), "pd", address[0], address[1]});
        // A failed command leaves all attributes as they were, and the caller is not told.
        if (run.code != 0 || !run.data.is_string()) {
            logger().debug("arcconf getconfig for %s failed: %s", diskItem_, run.message());
            return;
        }
        const std::string& output = run.data.get_ref<const std::string&>();
        // A missing key throws and ends the parsing, so the fields set before it are new and those
        // after it keep their old values. Total Size is multiplied by 1048576, so 1000 becomes
        // 1048576000 bytes.
        auto value = [&](std::string_view key) {
            auto found = pmcValue(output, key);
            if (!found) throw KeloException(format("no %s", key));
            return *found;
        };
        set("Status", optionalText(pmcStatusText(value("State"))));
        set("Model", value("Model"));
        set("FirmwareVersion", value("Firmware"));
        set("CapacityBytes", leadingNumber(value("Total Size"), "Total Size") * 1048576);
        // The blanks belong to the key: they pick the line where SSD is a padded label, not one
        // that merely mentions the word.
        if (value("SSD   ") == "Yes") {
            set("MediaType", "SSD");
        } else {
            set("MediaType", "HDD");
            set("RotationalSpeedRpm", leadingNumber(value("Rotational Speed"), "Rotational Speed"));
        }
        set("Manufacturer", value("Vendor"));
        set("SerialNumber", value("Serial number"));
        set("NegotiatedSpeedGbs", leadingNumber(value("Negotiated Physical Link Rate"), "Negotiated Physical Link Rate"));
        set("MediaErrorCount", leadingNumber(value("Media Failures"), "Media Failures"));
        set("OtherErrorCount", 0);
        set("PredFailCount", leadingNumber(value("Predictive Failures"), "Predictive Failures"));
        // The first word is the protocol and the second the speed. If the second is missing,
        // Protocol is still set before leadingNumber throws.
        const auto speed = text::fields(value("Transfer Speed"));
        if (speed.empty()) throw KeloException("no Transfer Speed");
        set("Protocol", speed[0]);
        set("CapableSpeedGbs", leadingNumber(speed.size() > 1 ? std::optional(speed[1]) : std::nullopt,
                                             "Transfer Speed"));
    } catch (const std::exception& e) {
        // Logged at debug level and not passed on, so dynamicReading goes on to the silk screen
        // and answers 200.
        logger().debug("Get some disk info failed.Cause: %s", e.what());
    }
}

// ---- tests ------------------------------------------------------------------------------------

void Drives::resetForTest() {
    // Brings the shared tables back to their starting state. Each one is cleared under the mutex
    // its users take, and each lock is released before the next is taken.
    resetHealthState();
    resetTemperatureSweeps();
    auto& s = state();
    {
        std::lock_guard lock(s.loadMutex);
        // An empty map makes the next getProtocol call read the file again.
        s.protocolMap.reset();
    }
    {
        std::lock_guard lock(s.globalItemsMutex);
        s.zeroCapacityCounts.clear();
        s.smartStamps.clear();
        s.temperatureHolds.clear();
        s.powerOnHolds.clear();
    }
    {
        std::lock_guard lock(s.serialMutex);
        s.serialRecords.clear();
        s.cfSupportSets.clear();
    }
    s.driveNames.clear();
    {
        std::lock_guard lock(s.pmcMapMutex);
        s.locationAdPdIdMap.clear();
    }
    {
        std::lock_guard lock(s.silkScreenMutex);
        s.silkScreenLookup = nullptr;
    }
    // Clears the mark of a failed map read, so the next failure is logged again.
    s.pdMapFailed.store(false);
}

// ---- RebuildState -----------------------------------------------------------------------------

Value RebuildState::initialAttributes() {
    // Holds just the two rebuild attributes, under the same prefixed names that Drives uses for
    // them.
    Value bag = Value::object();
    bag[std::string(Drives::OEM_PREFIX) + "RebuildState"] = nullptr;
    bag[std::string(Drives::OEM_PREFIX) + "RebuildProgress"] = nullptr;
    return bag;
}

Value RebuildState::getAllInfo(const CallArgs& items) {
    // There is no member list for this class, so a null id is answered as not existing; with an
    // id, the full and the dynamic reading are the same.
    if (callArg(items, 0).is_null()) return BaseLibClass::resourceNotExist().toValue();
    return getDynamicInfo(items);
}

Value RebuildState::getDynamicInfo(const CallArgs& items) {
    const Value& idValue = callArg(items, 0);
    if (!idValue.is_string()) return BaseLibClass::resourceNotExist().toValue();
    BaseLibClass& me = self();
    me.reinitialize();
    std::string id = idValue.get<std::string>();
    const std::string state = std::string(Drives::OEM_PREFIX) + "RebuildState";
    const std::string progress = std::string(Drives::OEM_PREFIX) + "RebuildProgress";
    // An MD member is replaced by the direct disk behind it, and from here on its id is handled
    // like any other direct one.
    if (text::contains(id, StorageControllers::SoftwareRaidBDF)) {
        const auto direct = StorageControllers::getPCHDriveID(id);
        if (!direct) return BaseLibClass::resourceNotExist().toValue();
        id = *direct;
    }
    // The drive's own reading answers 404 for an id of fewer than three
    // parts and, without the library, for a drive behind a controller; so
    // does its rebuild state.
    if (text::split(id, "_").size() < 3) return BaseLibClass::resourceNotExist().toValue();
    // The test above ensures there is an underscore, so this is the text in front of the first
    // one.
    const std::string kind = id.substr(0, id.find('_'));
    if (kind == Drives::KIND_PCH) {
        if (!checkDirectDisk(id)) return BaseLibClass::resourceNotExist().toValue();
        // Progress comes first and state second, as in dynamicReading; without a valid pair both
        // become null. Success is reported as 0 here, not as 200.
        const Value rebuild = getRebuildInfoByDiskId(id);
        const bool has = rebuild.is_array() && rebuild.size() >= 2;
        me.setAttribute(progress, has ? rebuild[0] : Value());
        me.setAttribute(state, has ? rebuild[1] : Value());
        return ok().toValue();
    }
    // An id that does not fit gives three nulls, so it can be parsed before the kind is checked.
    const Value parsed = Drives::getAdDiskItemInfo(id);
    if (kind != Drives::KIND_RAID || !parsed[0].is_string()) return ResultPair(400, "The resource is invalid.").toValue();
    if (!StorageControllers::getDiskInitOK()) return BaseLibClass::resourceNotExist().toValue();
    const ResultPair found = Drives::getDiskByBdfAndSlot(parsed[0].get<std::string>(), parsed[1], parsed[2].get<int64_t>());
    // The controller or its map could not be read, which is answered as success without setting
    // either attribute.
    if (found.code == StorageControllers::IGNORE) return ok().toValue();
    if (found.code != 200) return found.toValue();
    // The first two elements are the controller id and the drive id, in the order
    // getAdDiskInfoBySlot puts them.
    const auto info = StorageControllers::diskLib().libDiskGetPdInfo(static_cast<uint32_t>(found.data[0].get<int64_t>()),
                                                                     static_cast<uint32_t>(found.data[1].get<int64_t>()));
    // At this step IGNORE is handed to the caller as it is, whereas the lookup above turns it into
    // code 0.
    if (!info) return ResultPair(StorageControllers::IGNORE, "Failed to get disk info.").toValue();
    me.setAttribute(state, int64_t{info->rebuild_state});
    me.setAttribute(progress, int64_t{info->rebuild_progress});
    return ok().toValue();
}

}  // namespace kelo
