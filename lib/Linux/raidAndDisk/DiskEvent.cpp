/*
 * Gives the neutral change detection its Linux answers, mostly by handing the question on to
 * Volumes, Drives or HostPaths. The MD refresh works from the cached volume items and pauses after
 * each one it refreshes, so a long list is not worked off in one burst.
 */
#include "lib/Linux/raidAndDisk/DiskEvent.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/Linux/raidAndDisk/StorageControllers.h"
#include "lib/Linux/raidAndDisk/Volumes.h"

namespace kelo::Linux {

DiskEvent::DiskEvent() {
    // Event lookups need the process's shared controller object, which the
    // first controller object makes.
    if (!getRaidObj()) StorageControllers made;
}

void DiskEvent::registerClass() {
    CollectorFactory::add<DiskEvent>(std::string(CLASS_PATH), {{"getAllInfo", &DiskEvent::getAllInfo}});
}

std::vector<std::string> DiskEvent::getSoftRaidMdItemList() { return Volumes::getSoftRaidMdItemList(); }

void DiskEvent::refreshSoftRaidMdItems() {
    const auto items = cachedItems(VOLUMES);
    if (!items) return;
    for (const auto& item : *items) {
        // The search starts at index 1, so an item with the kind text only at its very start is
        // passed over.
        if (item.find(Volumes::KIND_SOFTRAID, 1) == std::string::npos) continue;
        refreshItem(VOLUMES, item);
        pause(ItemPause);
    }
}

std::optional<bool> DiskEvent::isDiskOffline(const std::optional<std::string>& driveName,
                                             const std::optional<std::string>&) {
    return Drives::offlineState(driveName);
}

std::string DiskEvent::boreaDriveFilePath() const { return HostPaths::path(VizazoroDrivePath); }

}  // namespace kelo::Linux
