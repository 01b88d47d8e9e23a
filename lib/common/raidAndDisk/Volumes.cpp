/*
 * Lists the storage volumes of the host and reads the attributes of a single one, whether it sits
 * behind a library controller, a PMC controller driven by arcconf, or the PCH. A request without
 * an id rebuilds the list; a request with an id is checked against that list, taken apart into
 * kind, controller and drive number, and passed to the reading for its kind. Parsing must come
 * before reading, because it leaves the kind, the PMC flag and the library ids in members which
 * the reading uses. Attributes go through get and set, which apply the key prefix. A process-wide
 * table links volume ids to operating system drive names and is trimmed whenever the list is
 * rebuilt. Code 800 passes between the steps for a library read that failed, and callers receive
 * it as 200 with an empty message.
 */
#include "lib/common/raidAndDisk/Volumes.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/raidAndDisk/DriveNameTable.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/StorageControllers.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

ResultPair ok() { return {200, "OK"}; }

// Marks an unused entry in a controller's logical drive map, as 65535 below marks one in an
// array's drive list. Loops skip these entries instead of stopping, since used ones may follow.
constexpr uint8_t EMPTY_LD = 255;
constexpr uint16_t EMPTY_DEVICE = 65535;
// What the library's records hold at most; a larger count is kept as
// reported but never walked past the record.
constexpr size_t MAX_SPANS = std::size(DISK_LD_INFO_S{}.span);
constexpr size_t MAX_ARRAY_DRIVES = std::size(DISK_ARRAY_INFO{}.pd_conf);
constexpr std::string_view VOLUME_MARK = "Volume";

ResultPair invalid() { return {400, "The resource is invalid."}; }

// RAID_<controller id>_Volume<n> of a controller the library serves: not an
// MD array, not a PMC controller's (arcconf names those).
bool isControllerVolume(const Value& id) {
    // Used when held ids are carried over after a failed library read. The controller id may
    // itself contain underscores, so everything between the first and last part is joined again:
    // RAID_a_b_Volume3 is looked up as controller a_b. An id that resolves to a PMC controller
    // number is refused.
    if (!id.is_string()) return false;
    const auto parts = text::split(id.get_ref<const std::string&>(), "_");
    if (parts.size() < 3 || parts[0] != Volumes::KIND_RAID || parts[2] == Volumes::KIND_SOFTRAID) return false;
    if (!text::startsWith(parts.back(), VOLUME_MARK)) return false;
    const std::vector<std::string> controller(parts.begin() + 1, parts.end() - 1);
    return !StorageControllers::getControllerIdFromBdf(Value(text::join(controller, "_")));
}

// The controller object every storage collector of the process shares.
std::shared_ptr<Collector> sharedControllerObject() { return BaseLibClass::getRaidObj(); }
// Gives null for an empty object or one of another class. The pointer is borrowed, so the caller
// has to hold the shared pointer for as long as it uses the result.
StorageControllers* controllersOf(const std::shared_ptr<Collector>& object) {
    return dynamic_cast<StorageControllers*>(object.get());
}

// Up to the first zero byte, bytes 1 to 254 kept, trimmed; empty is none.
Value recordText(const void* field, size_t size) {
    // The size bounds the walk, so a field filled to its end without a zero byte is still read
    // correctly. Bytes 41 FF 42 00 43 (hex) give "AB": FF is dropped and the zero ends the text.
    const auto* bytes = static_cast<const unsigned char*>(field);
    std::string out;
    for (size_t i = 0; i < size && bytes[i] != 0; ++i) {
        if (bytes[i] != 255) out.push_back(static_cast<char>(bytes[i]));
    }
    out = text::strip(out);
    if (out.empty()) return nullptr;
    return out;
}

// Blocks of the given size in MB, the exact quotient.
Value megabytes(double blocks, uint16_t blockSize) { return blocks * blockSize / 1024 / 1024; }

// The value after the key on the first line holding it, less a leading ":".
std::optional<std::string> toolValue(const std::string& output, std::string_view key) {
    auto value = text::valueAfter(output, key);
    // Takes off one colon and the blanks around the rest, so a value of ": Optimal" becomes
    // "Optimal" and can be compared exactly.
    if (value && text::startsWith(*value, ":")) value = text::strip(std::string_view(*value).substr(1));
    return value;
}

// The text after the first ":" on the first line holding the key.
std::optional<std::string> afterColon(const std::string& output, std::string_view key) {
    for (const std::string& line : text::lines(output)) {
        // The first line with the key decides. If it has no colon the answer is none, even when a
        // later line would match. "Total Size : 100 MB" gives "100 MB".
        if (!text::contains(line, key)) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return std::nullopt;
        return text::strip(std::string_view(line).substr(colon + 1));
    }
    return std::nullopt;
}

// A whole number read from a tool's value, or none.
std::optional<int64_t> toolNumber(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // A conversion that throws counts as no number, so callers need to test just for an empty
    // result.
    try {
        const Value number = CommonMethods::getIntValuefromStr(Value(*value));
        if (number.is_number_integer()) return number.get<int64_t>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Translates the tool's status by exact, case-sensitive match. A missing status or one outside the
// table gives null, so unknown wording is not passed on as a state.
Value pmcStateText(const std::optional<std::string>& status) {
    static const std::array<std::pair<std::string_view, std::string_view>, 5> table{{
        {"Optimal", "Optimal"},
        {"Failed", "Failed"},
        {"Interim Recovery", "Interim recovery"},
        {"Rebuilding", "Recovering"},
        {"ready for rebuild", "Ready for recovery"},
    }};
    if (!status) return nullptr;
    for (const auto& [shown, state] : table) {
        if (*status == shown) return std::string(state);
    }
    return nullptr;
}

// The one place that decides which attributes carry the OEM prefix. The transparent comparator
// lets a string_view be looked up without building a string.
bool prefixed(std::string_view key) {
    static const std::set<std::string, std::less<>> keys{"Raid",     "OSDriveName",          "State",
                                                         "PhyDiskNumber", "SpanList", "ReconstructionProcess"};
    return keys.contains(key);
}

// Created on first use and shared by all volume objects of the process, so it outlives any single
// one of them.
DriveNameTable& bdf2DriveNameDict() {
    static DriveNameTable table;
    return table;
}

// A library controller's id and drive map, read once for every device a
// reading looks up.
struct ControllerDrives {
    // Goes into the drive ids that find builds, so it must belong to the same controller as the
    // map.
    std::string bdf;
    DISK_PD_MAP_S map;

    // Walks the whole map for the first entry with this device id and has the drive collector form
    // the resource id, so both collectors name a drive alike. That service takes a list, hence the
    // one-entry array and the first result.
    std::optional<std::string> find(uint32_t deviceId) const {
        for (const DISK_PD_DEDICATE_S& pd : map.pd) {
            if (pd.pd_id != deviceId) continue;
            const Value entry{{"ad_bdf", bdf}, {"slot_num", int64_t{pd.slot_num}}, {"encl_index", int64_t{pd.encl_index}}};
            return kelo::Drives::getRaidDiskMembers(Value::array({entry}))[0].get<std::string>();
        }
        return std::nullopt;
    }
};

// None when there is no shared controller object, the controller's id cannot be told, or its drive
// map cannot be read. The local shared pointer keeps the controller object alive during the
// lookup.
std::optional<ControllerDrives> controllerDrives(uint32_t adId) {
    const auto object = sharedControllerObject();
    StorageControllers* ctrl = controllersOf(object);
    if (!ctrl) return std::nullopt;
    auto bdf = ctrl->getAdBdfById(adId);
    if (!bdf) return std::nullopt;
    const auto map = StorageControllers::diskLib().libDiskGetPdMap(adId);
    if (!map) return std::nullopt;
    return ControllerDrives{std::move(*bdf), *map};
}

template <size_t N>
Value fromTable(const std::array<const char*, N>& table, int64_t code) {
    // The negative test must come before the cast, which would turn -1 into a huge index. Codes
    // past the table give null: code 4 in a table of four entries has no text.
    if (code < 0 || static_cast<size_t>(code) >= N) return nullptr;
    return table[static_cast<size_t>(code)];
}

}  // namespace

// Keys go through heldName so that later calls to set fill these same entries rather than adding
// unprefixed twins. The fault status starts at 0 instead of null because it is a bit field that
// getSlowDiskInfo updates.
Value Volumes::initialAttributes() {
    Value bag = Value::object();
    for (const char* key : {"Name", "Raid", "OSDriveName", "State", "PhyDiskNumber", "SpanList",
                            "ReconstructionProcess", "Capacity", "DefaultReadPolicy", "CurrentReadPolicy",
                            "DefaultWritePolicy", "CurrentWritePolicy", "DefaultCachePolicy", "CurrentCachePolicy",
                            "DiskCacheStatus", "ConsistenCheck", "BGIEnabled", "BootDisk", "SSCD",
                            "UsedForSecondaryCache", "StripSizeKB", "InitState", "AccessPolicy", "WWN", "WWID"}) {
        bag[heldName(key)] = nullptr;
    }
    bag["FaultDetailStatus"] = 0;
    return bag;
}

// Maps an attribute's short name to the key it is stored under: State gets the prefix, Name stays
// as it is. Code that reads the attribute bag directly must use it too, as get and set do.
std::string Volumes::heldName(std::string_view key) {
    return prefixed(key) ? std::string(OEM_PREFIX) + std::string(key) : std::string(key);
}

Value Volumes::get(std::string_view key) { return self().attribute(heldName(key)); }

void Volumes::set(std::string_view key, Value value) { self().setAttribute(heldName(key), std::move(value)); }

// ---- collector operations ---------------------------------------------------------------------

Value Volumes::getAllInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    // Without an id the answer is just the outcome of the refresh; the ids themselves are left in
    // the collector's items.
    if (id.is_null()) return volumeList().toValue();
    return getDynamicInfo(items);
}

Value Volumes::getDynamicInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return BaseLibClass::resourceNotExist().toValue();
    return volumeReading(id.get<std::string>()).toValue();
}

ResultPair Volumes::volumeList() {
    // A caller that cannot enter the guard gets 200 at once, and the stored items stay as they
    // are. It must not take that answer as proof that the list is fresh.
    const auto entered = refreshGuard_.enter();
    if (!entered) return {200, ""};

    BaseLibClass& me = self();
    // Runs first because the list below starts from the collector's items as they stand after this
    // call; soft RAID, PMC and library volumes are then appended in that order.
    listDirectDisks();
    Value list = me.items();
    if (!list.is_array()) list = Value::array();
    getSoftAdVolumeMembers(list);
    // Without the arcconf tool there is nothing to ask, so the PMC lookup is skipped.
    if (std::filesystem::exists(installPath(std::string(StorageControllers::ArcconfPath)))) {
        for (const auto& id : getPmcAdVolumeMembers()) list.push_back(id);
    }
    // While the library is not initialised, its volumes are left out altogether; the held list is
    // consulted just when the library is up but its read failed.
    if (StorageControllers::getDiskInitOK()) {
        if (const auto logical = getAdVolumeMembers()) {
            for (const auto& id : *logical) list.push_back(id);
        } else {
            // Only a failed read stands for the last good list, and only for
            // the controller's own logical drives: MD arrays, direct disks
            // and PMC logical drives were read without it.
            const auto held = LibAdapter::getExistResource(Value(std::string(MODEL)), LibAdapter::ITEMS_SLOT);
            if (held && held->is_array()) {
                for (const auto& id : *held) {
                    // The search keeps an id from appearing twice, and the kind test keeps
                    // vanished arrays, direct disks and PMC drives from coming back out of the old
                    // list.
                    if (isControllerVolume(id) && std::find(list.begin(), list.end(), id) == list.end())
                        list.push_back(id);
                }
            }
        }
    }
    me.setItems(list);
    // Comes after the list is complete: drive names of volumes that are not in it are dropped from
    // the shared table, so a partial list would lose valid names.
    refreshGlobalItems(list);
    return {200, ""};
}

bool Volumes::listed(const std::string& volumeItem) {
    Value list;
    // The list already held by the adapter is preferred, so a check does not normally cost a
    // rescan. Just when none is held is the list rebuilt here and the collector's own items
    // searched.
    const auto held = LibAdapter::getExistResource(Value(std::string(MODEL)), LibAdapter::ITEMS_SLOT);
    if (held && held->is_array()) {
        list = *held;
    } else {
        volumeList();
        list = self().items();
    }
    if (!list.is_array()) return false;
    return std::find(list.begin(), list.end(), Value(volumeItem)) != list.end();
}

ResultPair Volumes::volumeReading(const std::string& volumeItem) {
    // Once an id has been parsed successfully this object skips the list check on later readings,
    // which saves the lookup on each refresh.
    if (!parsed_ && !listed(volumeItem)) return BaseLibClass::resourceNotExist();
    // Has to be cleared here, because parsing sets the flag for a PMC volume but does not reset it
    // for others.
    pmc_ = false;
    const ResultPair parsed = getVolumesTypeAndId(volumeItem);
    // The arcconf reading catches its own errors and reports no result, so this branch answers 200
    // even when the tool gave nothing. It also leaves the shared drive name table alone.
    if (pmc_) {
        parsed_ = true;
        getPmcAdVolumeDynamicInfo(volumeItem);
        return ok();
    }
    // The controller map could not be read, which says nothing about the volume. The caller gets
    // 200, and since the parsed flag is still unset, the next reading checks the list again.
    if (parsed.code == 800) return {200, ""};
    if (parsed.code != 200) return parsed;
    parsed_ = true;
    ResultPair result = BaseLibClass::resourceNotExist();
    if (kind_ == KIND_RAID && adId_) {
        result = getAdVolumeDynamicInfo(*adId_, ldId_);
        // The logical drive record could not be read. Returning here also keeps the drive name
        // already recorded for this volume.
        if (result.code == 800) return {200, ""};
    } else if (kind_ == KIND_PCH) {
        result = getPchVolumeDynamicInfo(volumeItem);
    } else if (kind_ == KIND_SOFTRAID) {
        result = getSoftAdVolumeDynamicInfo(volumeItem);
    }
    // Must follow the reading, which fills the drive name attribute that is copied here into the
    // shared table.
    setDriveNameDict(volumeItem, self().textAttribute(heldName("OSDriveName")));
    return result;
}

ResultPair Volumes::getVolumesTypeAndId(const std::string& volumeItem) {
    const auto parts = text::split(volumeItem, "_");
    if (parts.size() < 3) return BaseLibClass::resourceNotExist();
    // The third part is tested before the first, so an id that starts with RAID but has the soft
    // RAID mark in third place is handled as an MD array and not sent to the library.
    kind_ = parts[2] == KIND_SOFTRAID ? std::string(KIND_SOFTRAID) : parts[0];
    if (kind_ == KIND_PCH) {
        self().setAttribute("RootBDF", parts[1]);
        return parsePCHVolumesItem(volumeItem);
    }
    if (kind_ == KIND_SOFTRAID) return parseSoftAdVolumesItem(volumeItem);
    if (kind_ != KIND_RAID) return BaseLibClass::resourceNotExist();

    // Asked before the library flag, because PMC volumes are read through arcconf and work without
    // the library. A PMC controller id consists of exactly two parts.
    if (StorageControllers::getControllerIdFromBdf(Value(parts[1] + "_" + parts[2]))) {
        pmc_ = true;
        return ok();
    }
    if (!StorageControllers::getDiskInitOK()) return BaseLibClass::resourceNotExist();
    const std::string& last = parts.back();
    // The last part must be the mark followed by digits: Volume3 gives logical drive 3, while
    // Volume3x or Disk3 is refused with 400.
    const auto number = text::startsWith(last, VOLUME_MARK) && text::allDigits(last.substr(VOLUME_MARK.size()))
                            ? text::toInt<uint32_t>(last.substr(VOLUME_MARK.size()))
                            : std::nullopt;
    if (!number) return invalid();
    const std::vector<std::string> middle(parts.begin() + 1, parts.end() - 1);
    const auto adId = StorageControllers::getAdIdByBdf(text::join(middle, "_"));
    // None and a negative id mean different things: none is an unreadable controller map and
    // becomes 800, while -1 is a definite "no such controller" and becomes not existing.
    if (!adId) return {800, "OK"};
    if (*adId < 0) return BaseLibClass::resourceNotExist();
    adId_ = static_cast<uint32_t>(*adId);
    ldId_ = *number;
    return ok();
}

ResultPair Volumes::parsePCHVolumesItem(const std::string& volumeItem) {
    if (text::startsWith(volumeItem, KIND_PCH)) return ok();
    return {400, format("The resource %s is invalid.", volumeItem)};
}

ResultPair Volumes::parseSoftAdVolumesItem(const std::string& volumeItem) {
    // Here even a well-formed soft RAID id is answered as not existing; 400 is kept for an id
    // without the mark.
    if (text::contains(volumeItem, KIND_SOFTRAID)) return BaseLibClass::resourceNotExist();
    return {400, format("The resource %s is invalid.", volumeItem)};
}

ResultPair Volumes::getSoftAdVolumeDynamicInfo(const std::string&) { return BaseLibClass::resourceNotExist(); }

ResultPair Volumes::getPchVolumeDynamicInfo(const std::string& volumeItem) {
    kelo::Drives& disk = drives();
    // The path is handed over before the status is asked for, so that the drive object already has
    // it during that call.
    if (hostPath_) disk.setLocalHostPath(*hostPath_);
    set("State", disk.getPchDiskStatus(volumeItem));
    set("OSDriveName", hostPath_ ? Value(*hostPath_) : Value());
    // Such a volume is a single drive, so the one span lists the volume's own id as its member and
    // the count is 1. Array number and sizes are not known here and stay null.
    Value span{{"SpanID", nullptr},
               {"ArrayID", nullptr},
               {"UsedSpaceMB", nullptr},
               {"FreeSpaceMB", nullptr},
               {"PhyDiskList", Value::array({volumeItem})}};
    set("SpanList", Value::array({span}));
    set("PhyDiskNumber", 1);
    return ok();
}

Value Volumes::getSlowDiskInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return BaseLibClass::resourceNotExist().toValue();
    logger().debug("Get %s slow disk status.", id.get<std::string>());
    // The lookup goes by the drive name stored in the attributes, so a reading must have filled it
    // before this call can say anything about the drive.
    const int64_t flag = SlowDisk::getSlowDiskStatus(self().textAttribute(heldName("OSDriveName")));
    const std::string faultKey = heldName("FaultDetailStatus");
    // Reading and writing happen inside one update so that the other bits of the fault status
    // survive. A held value that is not an integer counts as 0.
    self().updateAttributes([&](Value& bag) {
        const Value held = bag.value(faultKey, Value());
        bag[faultKey] = CommonMethods::SetBit(held.is_number_integer() ? held.get<int64_t>() : 0,
                                              SlowDisk::BIT_POSITION, flag);
    });
    return ok().toValue();
}

ResultPair Volumes::getAdVolumeDynamicInfo(uint32_t adId, uint32_t ldId) {
    DiskCLib& binding = StorageControllers::diskLib();
    const auto record = binding.libDiskGetLdInfo(adId, ldId);
    // Leaves before the first attribute is set, so a failed read keeps the previous values.
    if (!record) return {800, "OK."};
    const DISK_LD_INFO_S& ld = *record;
    set("WWN", recordText(ld.wwid_buf, sizeof ld.wwid_buf));
    set("State", stateText(ld.state));
    Value osName;
    // Depends on the state stored just above. An offline volume is not asked for its operating
    // system name, which then becomes null, as it does when the query fails.
    if (get("State") != "OFFLINE") {
        const auto [code, distribution] = binding.libDiskGetLdDistribution(adId, ldId);
        if (code == 0) osName = recordText(distribution.os_disk_name, sizeof distribution.os_disk_name);
    }
    set("OSDriveName", osName);

    int64_t memberCount = 0;
    Value spans = Value::array();
    // Read at the first member, then serves every member of every span.
    std::optional<ControllerDrives> controller;
    // Tells "not read yet" from "read and failed". With the optional alone, a failing controller
    // would be queried again for each member.
    bool controllerRead = false;
    const size_t spanCount = std::min<size_t>(ld.span_depth, MAX_SPANS);
    for (size_t i = 0; i < spanCount; ++i) {
        const uint16_t arrayRef = ld.span[i].array_ref;
        const auto array = binding.libDiskGetArrayInfo(adId, arrayRef);
        if (!array) {
            logger().error("Failed to get array information.");
            // A span whose array cannot be read is left out. Span ids come from the number of
            // spans already stored, so they stay consecutive: if the second of three fails, the
            // other two get 0 and 1.
            continue;
        }
        Value members = Value::array();
        const size_t driveCount = std::min<size_t>(array->pd_num, MAX_ARRAY_DRIVES);
        for (size_t d = 0; d < driveCount; ++d) {
            const uint16_t device = array->pd_conf[d].device_id;
            if (device == EMPTY_DEVICE) continue;
            if (!controllerRead) {
                controller = controllerDrives(adId);
                controllerRead = true;
            }
            const auto drive = controller ? controller->find(device) : std::nullopt;
            // A drive that cannot be named is missing from the member list but still counts below,
            // since the total adds the number the array reports.
            if (!drive) {
                logger().error("Failed to get drive item of device ID(%d).", int64_t{device});
                continue;
            }
            LibAdapter::getResourceInfo(Value(std::string(kelo::Drives::MODEL)), std::string(LibAdapter::ALL_SLOT),
                                        false, false, {Value(*drive)});
            members.push_back(*drive);
        }
        // Adds the reported count, not the length of the list: an array reporting 4 drives with
        // one empty entry adds 4 and lists at most 3. This total also feeds the RAID level
        // decision.
        memberCount += array->pd_num;
        // Sizes are converted with the block size of the logical drive: 2097152 used blocks of 512
        // bytes are 1024 MB. The subtraction is done in doubles, so it cannot wrap as unsigned
        // numbers would.
        spans.push_back(Value{{"SpanID", static_cast<int64_t>(spans.size())},
                              {"ArrayID", int64_t{arrayRef}},
                              {"UsedSpaceMB", megabytes(static_cast<double>(array->used_blocks), ld.block_size)},
                              {"FreeSpaceMB", megabytes(static_cast<double>(array->total_blocks) -
                                                            static_cast<double>(array->used_blocks),
                                                        ld.block_size)},
                              {"PhyDiskList", members}});
    }
    set("PhyDiskNumber", memberCount);
    set("SpanList", spans);
    set("Raid", getLogicRaidLevel(ld.PRL, ld.span_depth, adId >> 24, memberCount));

    set("ReconstructionProcess", int64_t{ld.reconstruction_process});
    set("Capacity", ld.size);
    set("DefaultReadPolicy", readPolicyText(ld.default_read_policy));
    set("CurrentReadPolicy", readPolicyText(ld.current_read_policy));
    set("DefaultWritePolicy", writePolicyText(ld.default_write_policy));
    set("CurrentWritePolicy", writePolicyText(ld.current_write_policy));
    set("DefaultCachePolicy", cachePolicyText(ld.default_cache_policy));
    set("CurrentCachePolicy", cachePolicyText(ld.current_cache_policy));
    set("DiskCacheStatus", driveCacheText(ld.hd_cache_policy));
    set("ConsistenCheck", yesNoText(ld.consistent_check));
    set("BGIEnabled", yesNoText(ld.bgi_enabled));
    set("StripSizeKB", CommonMethods::stripSizeDDF2KB(int64_t{ld.strip_size}));
    set("InitState", initStateText(ld.init_state));
    set("BootDisk", yesNoText(ld.bootable));
    set("SSCD", yesNoText(ld.ssd_caching_enable));
    set("UsedForSecondaryCache", yesNoText(ld.is_sscd));
    set("Name", recordText(ld.ld_name, sizeof ld.ld_name));
    set("AccessPolicy", accessPolicyText(ld.access_policy));
    return ok();
}

// Reads the controller's drive map anew on each call. For many devices of one controller, read the
// map once and call find on it, as the volume reading does.
std::optional<std::string> Volumes::getDriveItem(uint32_t adId, uint32_t deviceId) {
    const auto drives = controllerDrives(adId);
    return drives ? drives->find(deviceId) : std::nullopt;
}

// ---- PMC logical drives -----

Value Volumes::getPmcAdVolumeMembers() {
    Value ids = Value::array();
    // Each "Logical n" in the tool's listing names one volume, so "Logical 0" on controller c
    // becomes RAID_c_Volume0.
    static const Regex logical(R"(Logical (\d+))");
    for (const auto& [controllerId, number, output] : kelo::Drives::pmcControllerLists()) {
        for (const auto& match : logical.findAll(output))
            ids.push_back(format("RAID_%s_Volume%s", controllerId, match.group(output, 1)));
    }
    return ids;
}

void Volumes::getPmcAdVolumeDynamicInfo(const std::string& volumeItem) {
    try {
        const auto parts = text::split(volumeItem, "_");
        // Relies on the id having at least three parts, which getVolumesTypeAndId has checked
        // before it sets the PMC flag.
        const std::string controllerId = parts[1] + "_" + parts[2];
        const auto number = StorageControllers::getControllerIdFromBdf(Value(controllerId));
        if (!number) throw KeloException("no PMC controller number");
        // Only digits go to the tool as the device number.
        const std::string device = parts.size() > 3 && parts[3].size() > VOLUME_MARK.size()
                                       ? parts[3].substr(VOLUME_MARK.size())
                                       : std::string();
        if (!text::allDigits(device) || device.empty()) throw KeloException("no logical device number");
        const std::string tool = installPath(std::string(StorageControllers::ArcconfPath));
        const ResultPair run = BaseLibClass::execCommand({tool, "getconfig", *number, "ld", device});
        if (run.code != 0 || !run.data.is_string()) {
            logger().debug("arcconf getconfig %s ld %s failed: %s", *number, device, run.message());
        } else {
            const std::string& output = run.data.get_ref<const std::string&>();
            if (const auto name = toolValue(output, "Disk Name")) set("Name", *name);
            // The two blanks in the key keep it from matching a line where other text follows
            // "Size" directly. The number is stored times 1024, so 10 becomes 10240.
            if (const auto size = toolNumber(toolValue(output, "Size  "))) set("Capacity", *size * 1024);
            set("State", pmcStateText(toolValue(output, "Status of Logical Device")));
            // The tool gives the bare level, so 5 is stored as RAID5. Without this line in the
            // output the earlier value stays, whereas the state above is reset to null.
            if (const auto level = toolValue(output, "RAID level")) set("Raid", "RAID" + *level);
            const auto array = afterColon(output, "Array");
            getArcconfArrayInfo(controllerId, *number, array.value_or(""));
        }
    } catch (const std::exception& e) {
        logger().debug("Get %s dynamic info failed.Cause: %s", volumeItem, e.what());
    }
    logger().debug("get volume dynamic end.");
}

void Volumes::getArcconfArrayInfo(const std::string& controllerId, const std::string& number,
                                  const std::string& array) {
    set("PhyDiskNumber", 0);
    set("SpanList", Value::array());
    // Count and spans are emptied before any check, so a failure from here on shows no members
    // rather than those of an earlier reading. The exception is caught and logged by
    // getPmcAdVolumeDynamicInfo.
    const auto arrayId = text::allDigits(array) ? text::toInt<int64_t>(array) : std::nullopt;
    if (!arrayId) throw KeloException(format("array number %s is not a number", array));
    const std::string tool = installPath(std::string(StorageControllers::ArcconfPath));
    // The parsed number is written out again instead of the tool's text, so 007 is passed as 7.
    const ResultPair run = BaseLibClass::execCommand({tool, "getconfig", number, "ar", std::to_string(*arrayId)});
    if (run.code != 0 || !run.data.is_string()) {
        logger().debug("arcconf getconfig %s ar %s failed: %s", number, *arrayId, run.message());
        return;
    }
    const std::string& output = run.data.get_ref<const std::string&>();
    const auto unused = toolNumber(afterColon(output, "Unused Size"));
    const auto total = toolNumber(afterColon(output, "Total Size"));
    // Both sizes are needed because used space is their difference: total 1000 and unused 200 give
    // 800 used and 200 free.
    if (!unused || !total) throw KeloException("array sizes are not numbers");
    Value members = Value::array();
    static const Regex enclosed(R"(Enclosure:(\d+), Slot:(\d+))");
    static const Regex direct(R"(Device:(\d+))");
    for (const auto& match : enclosed.findAll(output))
        members.push_back(format("RAID_%s-Enclosure%s_Slot%s", controllerId, match.group(output, 1),
                                 match.group(output, 2)));
    // Drives behind an enclosure take precedence; the plain form is tried just when none was
    // found. "Enclosure:1, Slot:4" becomes RAID_c-Enclosure1_Slot4 for controller c, and
    // "Device:4" becomes RAID_c_Slot4.
    if (members.empty()) {
        for (const auto& match : direct.findAll(output))
            members.push_back(format("RAID_%s_Slot%s", controllerId, match.group(output, 1)));
    }
    set("PhyDiskNumber", static_cast<int64_t>(members.size()));
    set("SpanList", Value::array({Value{{"SpanID", 0},
                                        {"ArrayID", *arrayId},
                                        {"UsedSpaceMB", *total - *unused},
                                        {"FreeSpaceMB", *unused},
                                        {"PhyDiskList", members}}}));
}

// ---- controller logical drives -----

std::optional<Value> Volumes::getAdVolumeMembers() {
    Value ids = Value::array();
    const auto object = sharedControllerObject();
    StorageControllers* ctrl = controllersOf(object);
    // An empty array means there are no volumes to list, while none means a read failed. The
    // caller brings back the held ids just for none, so the two must not be swapped.
    if (!ctrl) return ids;
    if (!ctrl->isAllRaidSupported()) {
        logger().debug("RAID is not supported.");
        return ids;
    }
    DiskCLib& binding = StorageControllers::diskLib();
    const auto [code, map] = binding.libDiskGetAdMap();
    if (code < 0) {
        logger().debug("Failed to get controller map (%s).", code);
        return std::nullopt;
    }
    // The second bound protects the fixed array should the library report more controllers than
    // the record can hold.
    for (uint32_t i = 0; i < map.ad_cnt && i < std::size(map.ad_id); ++i) {
        const uint32_t adId = map.ad_id[i];
        const auto bdf = ctrl->getAdBdfById(adId);
        if (!bdf) {
            logger().error("Failed to get controller item (%s).", adId);
            break;
        }
        const auto lds = binding.libDiskGetLdMap(adId);
        if (!lds) {
            logger().error("Failed to get controller map (%s).", adId);
            // Gives up the ids gathered so far, so the caller falls back to the last held list
            // instead of publishing one that lacks this controller's volumes.
            return std::nullopt;
        }
        // Walks all entries of the map and skips the empty ones, so gaps left by deleted logical
        // drives do not hide later ones.
        for (const DISK_LD_DEDICATE_S& ld : lds->ld) {
            if (ld.ld_id != EMPTY_LD) ids.push_back(format("RAID_%s_Volume%d", *bdf, int64_t{ld.ld_id}));
        }
    }
    logger().debug("volume list = %s", ids.dump());
    return ids;
}

// --------------------------------------------------------------

std::string Volumes::getLogicRaidLevel(int64_t prl, int64_t spanDepth, int64_t slot, int64_t memberCount) {
    constexpr int64_t RAID1_SPANNED = 17;
    // More than one span makes a nested level by appending 0, so level 5 gives RAID50 and level 1
    // gives RAID10. Level 17 is named outright, as appending would give RAID170.
    if (spanDepth > 1) return prl == RAID1_SPANNED ? "RAID10" : "RAID" + std::to_string(prl) + "0";
    if (slot == 0 && prl == RAID1_SPANNED) return "RAID1";
    // The slot is the top byte of the library controller id, so id 0x02000003 is slot 2. Here
    // level 17 is told apart by member count: 3 drives give RAID1E, 4 give RAID10.
    if ((slot == 2 || slot == 4) && prl == RAID1_SPANNED) return memberCount % 2 == 1 ? "RAID1E" : "RAID10";
    // A plain mirror has two drives, so level 1 with three or more in a single span is shown as
    // RAID1E.
    if (prl == 1) return memberCount > 2 ? "RAID1E" : "RAID1";
    return "RAID" + std::to_string(prl);
}

Value Volumes::stateText(int64_t code) {
    // The position in the table is the library's code, so the order matters. The text OFFLINE is
    // also compared in getAdVolumeDynamicInfo, so a change to it has to be made in both places.
    static constexpr std::array<const char*, 4> table{"OFFLINE", "PARTIALLY DEGRADED", "DEGRADED", "OPTIMAL"};
    return fromTable(table, code);
}

Value Volumes::readPolicyText(int64_t code) {
    static constexpr std::array<const char*, 2> table{"NO_READ_AHEAD", "READ_AHEAD"};
    return fromTable(table, code);
}

Value Volumes::writePolicyText(int64_t code) {
    static constexpr std::array<const char*, 3> table{"WRITE_THROUGH", "WRITE_BACK", "WRITE_CACHE_IF_BAD_BBU"};
    return fromTable(table, code);
}

Value Volumes::cachePolicyText(int64_t code) {
    static constexpr std::array<const char*, 2> table{"CACHED_IO", "DIRECT_IO"};
    return fromTable(table, code);
}

Value Volumes::driveCacheText(int64_t code) {
    static constexpr std::array<const char*, 3> table{"Default", "Enable", "Disable"};
    return fromTable(table, code);
}

Value Volumes::initStateText(int64_t code) {
    static constexpr std::array<const char*, 3> table{"No Init", "Quick Init", "Full Init"};
    return fromTable(table, code);
}

Value Volumes::yesNoText(int64_t code) {
    // Just 0 and 1 have a text; any other value gives null and is not taken as yes.
    static constexpr std::array<const char*, 2> table{"No", "Yes"};
    return fromTable(table, code);
}

Value Volumes::accessPolicyText(int64_t code) {
    static constexpr std::array<const char*, 4> table{"RW", "Read Only", "Blocked", "Hidden"};
    return fromTable(table, code);
}

// ---- shared services --------------------------------------------------------------------------

Value Volumes::getDriveNameDict() { return bdf2DriveNameDict().copy(); }

void Volumes::setDriveNameDict(const std::string& volumeItem, const std::optional<std::string>& driveName) {
    // An empty name is passed on as well, so the table is told when a reading found no drive name
    // for the volume.
    bdf2DriveNameDict().set(volumeItem, driveName);
}

// Anything missing from the given list is forgotten, so callers have to pass the complete volume
// list, not just the ids that changed.
void Volumes::refreshGlobalItems(const Value& itemList) { bdf2DriveNameDict().keepOnly(DriveNameTable::idSet(itemList)); }

void Volumes::resetForTest() { bdf2DriveNameDict().clear(); }

}  // namespace kelo
