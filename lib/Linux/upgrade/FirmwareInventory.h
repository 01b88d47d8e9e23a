// Model FirmwareInventory on a Linux host: the "Firmware" section of the
// upgrade resource configuration.
#pragma once

#include "lib/common/upgrade/UpgradeResource.h"

#include <string_view>

namespace kelo::Linux {

class FirmwareInventory : public UpgradeResource {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.upgrade.FirmwareInventory.FirmwareInventory";

    FirmwareInventory();
    // No item: the member list; else the member of that id.
    Value getAllInfo(const CallArgs& items);

    static void registerCollector();
};

}  // namespace kelo::Linux
