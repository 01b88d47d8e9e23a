// Model Volumes, platform-neutral half: the host's logical drives under one
// id each (an MD array, a directly attached disk shown as a one-disk
// volume), and the process-wide table of the OS drive name of every volume
// described, which the slow-disk watcher reads.
//
// Volume ids:
//   RAID_<controller id>_Volume<n>       controller or PMC logical drive
//   RAID_0000:00:00.0_SOFTRAID_<array>   MD array (md0, md127, md_d0)
//   PCH_<address>_<port>                 direct disk
//
// The platform class derives from its collector base and from this class;
// self() hands this half the collector it is part of, and the hooks below
// are the host's.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/ListRefreshGuard.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class Volumes {
public:
    static constexpr std::string_view MODEL = "Volumes";
    static constexpr std::string_view OEM_PREFIX = "OEM_Tovane_";
    static constexpr std::string_view KIND_RAID = "RAID";
    static constexpr std::string_view KIND_PCH = "PCH";
    static constexpr std::string_view KIND_SOFTRAID = "SOFTRAID";

    virtual ~Volumes() = default;

    // The volume attributes with their initial values.
    static Value initialAttributes();

    // ---- collector operations ----
    // No item: the volume list; an id: the reading of that volume.
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    // Function key "SlowDisk": the watcher's flag as bit 4 of FaultDetailStatus.
    Value getSlowDiskInfo(const CallArgs& items);

    // ---- shared services ----
    static Value getDriveNameDict();
    static void setDriveNameDict(const std::string& volumeItem, const std::optional<std::string>& driveName);
    static void refreshGlobalItems(const Value& itemList);
    // The controller logical drive ids; none when the controller map or a
    // logical drive map could not be read.
    static std::optional<Value> getAdVolumeMembers();
    // The PMC logical drive ids from arcconf.
    static Value getPmcAdVolumeMembers();
    // The drive id of a device behind a library controller; none when the
    // controller or its drive map cannot be read or holds no such device.
    static std::optional<std::string> getDriveItem(uint32_t adId, uint32_t deviceId);

    // The RAID level text of a controller logical drive from its primary
    // level, span depth, the library slot (the controller id's top byte)
    // and its number of member drives.
    static std::string getLogicRaidLevel(int64_t prl, int64_t spanDepth, int64_t slot, int64_t memberCount);
    // The library's code tables; a code outside a table gives null.
    static Value stateText(int64_t code);
    static Value readPolicyText(int64_t code);
    static Value writePolicyText(int64_t code);
    static Value cachePolicyText(int64_t code);
    static Value driveCacheText(int64_t code);
    static Value initStateText(int64_t code);
    static Value yesNoText(int64_t code);
    static Value accessPolicyText(int64_t code);

    void setLocalHostPath(const std::string& hostPath) { hostPath_ = hostPath; }

    // Forgets every class-level state (tests).
    static void resetForTest();

protected:
    virtual BaseLibClass& self() = 0;
    // The drive collector this volume object keeps.
    virtual kelo::Drives& drives() = 0;

    // ---- host hooks ----
    virtual void listDirectDisks() = 0;
    virtual void getSoftAdVolumeMembers(Value&) {}
    virtual ResultPair parsePCHVolumesItem(const std::string& volumeItem);
    virtual ResultPair parseSoftAdVolumesItem(const std::string& volumeItem);
    virtual ResultPair getSoftAdVolumeDynamicInfo(const std::string& volumeItem);

    ResultPair getVolumesTypeAndId(const std::string& volumeItem);
    ResultPair getPchVolumeDynamicInfo(const std::string& volumeItem);
    ResultPair getAdVolumeDynamicInfo(uint32_t adId, uint32_t ldId);
    void getPmcAdVolumeDynamicInfo(const std::string& volumeItem);

    Value get(std::string_view key);
    void set(std::string_view key, Value value);
    // The name a resource key is held under.
    static std::string heldName(std::string_view key);

private:
    ResultPair volumeList();
    ResultPair volumeReading(const std::string& volumeItem);
    bool listed(const std::string& volumeItem);

    // Throws KeloException for an answer it cannot read.
    void getArcconfArrayInfo(const std::string& controllerId, const std::string& number, const std::string& array);

    std::optional<std::string> kind_;
    std::optional<uint32_t> adId_;
    uint32_t ldId_ = 0;
    bool pmc_ = false;
    std::optional<std::string> hostPath_;
    bool parsed_ = false;
    ListRefreshGuard refreshGuard_;
};

}  // namespace kelo
