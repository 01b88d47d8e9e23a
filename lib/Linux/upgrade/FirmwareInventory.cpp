/*
 * Answers firmware queries on Linux by handing the caller's first argument to readInventory of the
 * base class, which the constructor has set to the Linux type.
 */
#include "lib/Linux/upgrade/FirmwareInventory.h"

#include "lib/common/upgrade/Upgrade.h"

namespace kelo::Linux {

FirmwareInventory::FirmwareInventory() : UpgradeResource(std::string(Upgrade::linuxType)) {}

Value FirmwareInventory::getAllInfo(const CallArgs& items) { return readInventory(cfgTypeFirmware, callArg(items, 0)); }

void FirmwareInventory::registerCollector() {
    CollectorFactory::add<FirmwareInventory>(std::string(CLASS_PATH), {{"getAllInfo", &FirmwareInventory::getAllInfo}});
}

}  // namespace kelo::Linux
