/*
 * Answers software queries on Linux. Two fixed keywords are compared first, and any other argument
 * goes to readInventory, so a member whose id equals a keyword cannot be asked for by id.
 */
#include "lib/Linux/upgrade/SoftwareInventory.h"

#include "lib/common/upgrade/Upgrade.h"

namespace kelo::Linux {

SoftwareInventory::SoftwareInventory() : UpgradeResource(std::string(Upgrade::linuxType)) {}

Value SoftwareInventory::getAllInfo(const CallArgs& items) {
    const Value& arg = callArg(items, 0);
    if (arg == GET_SOFTWARE_LIST) {
        // The configuration is loaded and parsed on each such request, before the list is taken.
        initCfg();
        parseCfg(cfgTypeSoftware);
        return ResultPair(200, attribute("resourceList")).toValue();
    }
    if (arg == GET_ASYNC_MAX_NUM) {
        initCfg();
        parseCfg(cfgTypeSoftware);
        return getAsyncMaxNum().toValue();
    }
    return readInventory(cfgTypeSoftware, arg);
}

void SoftwareInventory::registerCollector() {
    CollectorFactory::add<SoftwareInventory>(std::string(CLASS_PATH), {{"getAllInfo", &SoftwareInventory::getAllInfo}});
}

}  // namespace kelo::Linux
