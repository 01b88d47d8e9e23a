// Model SoftwareInventory on a Linux host: the "Software" section of the
// upgrade resource configuration, with the registered external software, and
// the two questions of the asynchronous upgrades.
#pragma once

#include "lib/common/upgrade/UpgradeResource.h"

#include <string_view>

namespace kelo::Linux {

class SoftwareInventory : public UpgradeResource {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.upgrade.SoftwareInventory.SoftwareInventory";

    SoftwareInventory();
    // No item: the member list; "getSoftwareList": [200, names];
    // "getAsyncMaxNum": the limit; else the member of that id.
    Value getAllInfo(const CallArgs& items);

    static void registerCollector();
};

}  // namespace kelo::Linux
