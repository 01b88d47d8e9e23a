#include "lib/common/raidAndDisk/Volumes.h"

#include "bin/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/values/Format.h"

#include <algorithm>
#include <map>
#include <set>

namespace kelo {

namespace {

ResultPair ok() { return {200, "OK"}; }

bool prefixed(std::string_view key) {
    static const std::set<std::string, std::less<>> keys{"Raid",     "OSDriveName",          "State",
                                                         "PhyDiskNumber", "SpanList", "ReconstructionProcess"};
    return keys.contains(key);
}

struct VolumesState {
    std::mutex driveNameMutex;
    std::map<std::string, std::string> bdf2DriveNameDict;
};

VolumesState& state() {
    static VolumesState s;
    return s;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
    {
        std::unique_lock lock(refreshMutex_);
        if (isRefreshing_) {
            while (isRefreshing_) {
                lock.unlock();
                BaseLibClass::pause(std::chrono::seconds(1));
                lock.lock();
            }
            return {200, ""};
        }
        isRefreshing_ = true;
    }
    struct Guard {
        Volumes& owner;
        ~Guard() {
            std::lock_guard lock(owner.refreshMutex_);
            owner.isRefreshing_ = false;
        }
    } guard{*this};

    BaseLibClass& me = self();
    listDirectDisks();
    Value list = me.items();
    if (!list.is_array()) list = Value::array();
    getSoftAdVolumeMembers(list);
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

// ---- shared services --------------------------------------------------------------------------

Value Volumes::getDriveNameDict() {
    std::lock_guard lock(state().driveNameMutex);
    Value copy = Value::object();
    for (const auto& [item, name] : state().bdf2DriveNameDict) copy[item] = name;
    return copy;
}

void Volumes::setDriveNameDict(const std::string& volumeItem, const std::optional<std::string>& driveName) {
    if (!driveName) return;
    std::lock_guard lock(state().driveNameMutex);
    state().bdf2DriveNameDict[volumeItem] = baseName(*driveName);
}

void Volumes::refreshGlobalItems(const Value& itemList) {
    std::set<std::string> keep;
    if (itemList.is_array()) {
        for (const auto& id : itemList) {
            if (id.is_string()) keep.insert(id.get<std::string>());
        }
    }
    std::lock_guard lock(state().driveNameMutex);
    std::erase_if(state().bdf2DriveNameDict, [&](const auto& entry) { return !keep.contains(entry.first); });
}

void Volumes::resetForTest() {
    std::lock_guard lock(state().driveNameMutex);
    state().bdf2DriveNameDict.clear();
}

}  // namespace kelo
