// Models Drives and RebuildState on Linux: the collector base's direct-disk
// walk with the neutral drive logic, plus the host's side of it: the device
// path of a direct disk, the OS drive name by the disk's world wide name,
// the offline state from sysfs, and the state and rebuild progress of an MD
// array member from /proc/mdstat and mdadm.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/Drives.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class Drives : public BaseLibClass, public kelo::Drives {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.Drives.Drives";
    static constexpr std::string_view MDStatPath = "/proc/mdstat";
    static constexpr std::string_view ByIdPath = "/dev/disk/by-id/";
    static constexpr std::string_view SenseCodeRecordPath = "log/sensecode_record";
    static constexpr std::string_view DiskFailureRecordPath = "log/diskfailure_record";

    Drives();

    ResultPair getPCHDiskHostPathAndId(const std::string& diskItem) override;
    std::optional<std::string> getDirectOSDriveName(const std::optional<std::string>& guid) override;
    std::optional<bool> getDiskOfflineStatus(const std::optional<std::string>& driveName,
                                             const std::optional<std::string>& guid) override;
    int64_t getPchDiskStatusInVolume(const std::optional<std::string>& driveName,
                                     const std::optional<std::string>& serialNumber,
                                     const std::string& diskItem) override;
    Value getRebuildStatByDiskId(const std::string& diskItem) override;

    // The MD state of a block device: "", "active", "faulty" or "rebuilding".
    static std::string getStateOfSoftRaidByDiskId(const std::string& sdx);
    // [progress, 1] or an empty list.
    static Value getRebuildInfoByDiskId(const std::string& diskItem);
    // Whether the sense-code watcher has recorded the drive as a failed MD
    // member (its cached OS name and serial number).
    static bool isMdDriveFailure(const std::string& diskItem);
    static std::optional<bool> offlineState(const std::optional<std::string>& driveName);
    // The block device of a direct disk id ("/dev/sdb"); none when its port
    // holds no disk with a plain name.
    static std::optional<std::string> directDevicePath(const std::string& diskItem);

    static void registerClass();

protected:
    kelo::BaseLibClass& self() override { return *this; }
    kelo::DiskCLib& lib() override;
    void listDirectDisks() override;
    bool checkDirectDisk(const std::string& diskItem) override;
    bool boreaDriveFileExists() override;
    std::optional<std::string> senseCodeRecordPath() override;
    std::optional<std::string> diskFailureRecordPath() override;
    Value getMdDiskFailureRecord() override;
    void setMdDiskFailureRecord(const Value& record) override;
};

class RebuildState : public BaseLibClass, public kelo::RebuildState {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.Drives.RebuildState";
    RebuildState();
    static void registerClass();

protected:
    kelo::BaseLibClass& self() override { return *this; }
    Value getRebuildInfoByDiskId(const std::string& diskItem) override {
        return Drives::getRebuildInfoByDiskId(diskItem);
    }
    bool checkDirectDisk(const std::string& diskItem) override;
};

}  // namespace kelo::Linux
