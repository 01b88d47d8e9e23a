#include "lib/common/raidAndDisk/Volumes.h"

#include "bin/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/raidAndDisk/DriveNameTable.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <array>
#include <set>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

ResultPair ok() { return {200, "OK"}; }

constexpr uint8_t EMPTY_LD = 255;

bool prefixed(std::string_view key) {
    static const std::set<std::string, std::less<>> keys{"Raid",     "OSDriveName",          "State",
                                                         "PhyDiskNumber", "SpanList", "ReconstructionProcess"};
    return keys.contains(key);
}

DriveNameTable& bdf2DriveNameDict() {
    static DriveNameTable table;
    return table;
}

template <size_t N>
Value fromTable(const std::array<const char*, N>& table, int64_t code) {
    if (code < 0 || static_cast<size_t>(code) >= N) return nullptr;
    return table[static_cast<size_t>(code)];
}

}  // namespace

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

std::string Volumes::heldName(std::string_view key) {
    return prefixed(key) ? std::string(OEM_PREFIX) + std::string(key) : std::string(key);
}

Value Volumes::get(std::string_view key) { return self().attribute(heldName(key)); }

void Volumes::set(std::string_view key, Value value) { self().setAttribute(heldName(key), std::move(value)); }

// ---- collector operations ---------------------------------------------------------------------

Value Volumes::getAllInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (id.is_null()) return volumeList().toValue();
    return getDynamicInfo(items);
}

Value Volumes::getDynamicInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return BaseLibClass::resourceNotExist().toValue();
    return volumeReading(id.get<std::string>()).toValue();
}

ResultPair Volumes::volumeList() {
    const auto entered = refreshGuard_.enter();
    if (!entered) return {200, ""};

    BaseLibClass& me = self();
    listDirectDisks();
    Value list = me.items();
    if (!list.is_array()) list = Value::array();
    getSoftAdVolumeMembers(list);
    if (StorageControllers::getDiskInitOK()) {
        if (const auto logical = getAdVolumeMembers()) {
            for (const auto& id : *logical) list.push_back(id);
        } else {
            // Only a failed read stands for the last good list: a host
            // without logical drives keeps what this refresh found.
            const auto held = LibAdapter::getExistResource(Value(std::string(MODEL)), LibAdapter::ITEMS_SLOT);
            list = held && held->is_array() ? *held : Value::array();
        }
    }
    me.setItems(list);
    refreshGlobalItems(list);
    return {200, ""};
}

bool Volumes::listed(const std::string& volumeItem) {
    Value list;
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
    if (!parsed_ && !listed(volumeItem)) return BaseLibClass::resourceNotExist();
    const ResultPair parsed = getVolumesTypeAndId(volumeItem);
    if (parsed.code == 800) return {200, ""};
    if (parsed.code != 200) return parsed;
    parsed_ = true;
    ResultPair result = BaseLibClass::resourceNotExist();
    if (kind_ == KIND_PCH) {
        result = getPchVolumeDynamicInfo(volumeItem);
    } else if (kind_ == KIND_SOFTRAID) {
        result = getSoftAdVolumeDynamicInfo(volumeItem);
    }
    const Value name = get("OSDriveName");
    if (name.is_string()) setDriveNameDict(volumeItem, name.get<std::string>());
    return result;
}

ResultPair Volumes::getVolumesTypeAndId(const std::string& volumeItem) {
    const auto parts = text::split(volumeItem, "_");
    if (parts.size() < 3) return BaseLibClass::resourceNotExist();
    kind_ = parts[2] == KIND_SOFTRAID ? std::string(KIND_SOFTRAID) : parts[0];
    if (kind_ == KIND_PCH) {
        self().setAttribute("RootBDF", parts[1]);
        return parsePCHVolumesItem(volumeItem);
    }
    if (kind_ == KIND_SOFTRAID) return parseSoftAdVolumesItem(volumeItem);
    return BaseLibClass::resourceNotExist();
}

ResultPair Volumes::parsePCHVolumesItem(const std::string& volumeItem) {
    if (text::startsWith(volumeItem, KIND_PCH)) return ok();
    return {400, format("The resource %s is invalid.", volumeItem)};
}

ResultPair Volumes::parseSoftAdVolumesItem(const std::string& volumeItem) {
    if (text::contains(volumeItem, KIND_SOFTRAID)) return BaseLibClass::resourceNotExist();
    return {400, format("The resource %s is invalid.", volumeItem)};
}

ResultPair Volumes::getSoftAdVolumeDynamicInfo(const std::string&) { return BaseLibClass::resourceNotExist(); }

ResultPair Volumes::getPchVolumeDynamicInfo(const std::string& volumeItem) {
    kelo::Drives& disk = drives();
    if (hostPath_) disk.setLocalHostPath(*hostPath_);
    set("State", disk.getPchDiskStatus(volumeItem));
    set("OSDriveName", hostPath_ ? Value(*hostPath_) : Value());
    Value span{{"SpanID", nullptr},
               {"ArrayID", nullptr},
               {"UsedSpaceMB", nullptr},
               {"FreeSpaceMB", nullptr},
               {"PhyDiskList", Value::array({volumeItem})}};
    set("SpanList", Value::array({span}));
    set("PhyDiskNumber", 1);
    return ok();
}

// ---- controller logical drives -----

std::optional<Value> Volumes::getAdVolumeMembers() {
    Value ids = Value::array();
    const auto object = BaseLibClass::getRaidObj();
    auto* ctrl = dynamic_cast<StorageControllers*>(object.get());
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
            return std::nullopt;
        }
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
    if (spanDepth > 1) return prl == RAID1_SPANNED ? "RAID10" : "RAID" + std::to_string(prl) + "0";
    if (slot == 0 && prl == RAID1_SPANNED) return "RAID1";
    if ((slot == 2 || slot == 4) && prl == RAID1_SPANNED) return memberCount % 2 == 1 ? "RAID1E" : "RAID10";
    if (prl == 1) return memberCount > 2 ? "RAID1E" : "RAID1";
    return "RAID" + std::to_string(prl);
}

Value Volumes::stateText(int64_t code) {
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
    bdf2DriveNameDict().set(volumeItem, driveName);
}

void Volumes::refreshGlobalItems(const Value& itemList) { bdf2DriveNameDict().keepOnly(DriveNameTable::idSet(itemList)); }

void Volumes::resetForTest() { bdf2DriveNameDict().clear(); }

}  // namespace kelo
