// Model StorageControllers on Linux: the collector base's PCI
// walk with the neutral controller logic, plus the host's side of it: the
// vendor libraries parked in lib64/storelib_bakcup while the host has no
// RAID or SAS controller, MD software RAID from /proc/mdstat, the kernel
// driver, and the serial number the maker's driver publishes.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/StorageControllers.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class StorageControllers : public BaseLibClass, public kelo::StorageControllers {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.StorageControllers.StorageControllers";
    static constexpr std::string_view MDRaidStatPath = "/proc/mdstat";
    // The registry's classes of this model (RAID and SAS controllers), for
    // the shared object, which the collector core never sets up.
    static constexpr std::string_view CLASS_KEYS = "0x0104,0x0107";

    StorageControllers();

    bool checkMDRaid() override;
    bool hasControllerFunctions(const std::string& id) override;
    void getDriverInfo() override;
    void checkRaidExist() override;
    void setSerialNumber(const std::optional<std::string>& serial) override;
    void backupStorelib();
    void recoverStorelib();

    static void registerClass();

protected:
    kelo::BaseLibClass& self() override { return *this; }
    std::optional<std::string> devicePath() override { return localBdfPath(); }
    std::optional<std::string> deviceFileContent(const std::string& pattern) override;

private:
    struct Shared {};
    // The process's shared controller object, which registers nothing.
    explicit StorageControllers(Shared);
    void initAttributes();
};

// Adds StorageControllers, Battery, ErrorCodes, Drives, RebuildState and the other storage models
// (slot labels, slow disks, sense codes, volumes, change detection) to the collector factory
// and sets the vendor library's environment; runs before any collector
// thread starts.
void registerStorageCollectors();

}  // namespace kelo::Linux
