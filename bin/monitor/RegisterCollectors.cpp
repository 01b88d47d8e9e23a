/*
 * Makes the program's collectors known to the core by calling the registration function of each
 * module in turn. Before that, it gives the drive-labelling pass an object that lists and
 * refreshes drives through LibAdapter, so that pass does not depend on the core directly. The
 * registration results are not checked here, and a collector whose call is left out of the list is
 * not registered by this function.
 */
#include "bin/monitor/RegisterCollectors.h"

#include "lib/common/adapter/LibAdapter.h"
#include "bin/bmclink/BmcLinkModels.h"
#include "lib/common/agent/ServiceModels.h"
#include "lib/Linux/GPU/GPU.h"
#include "lib/Linux/HBAAndCNA/FCoE.h"
#include "lib/Linux/NPU/NPU.h"
#include "lib/Linux/OSInfo/HostCollectors.h"
#include "lib/Linux/agent/AgentCollectors.h"
#include "lib/Linux/infiniband/Infiniband.h"
#include "lib/Linux/memory/Memory.h"
#include "lib/Linux/nic/MeshDetect.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/upgrade/FirmwareInventory.h"
#include "lib/Linux/upgrade/LinuxAsyncUpgrade.h"
#include "lib/Linux/upgrade/LinuxUpgrade.h"
#include "lib/Linux/upgrade/SoftwareInventory.h"
#include "lib/Linux/raidAndDisk/StorageControllers.h"
#include "lib/common/raidAndDisk/DrivesSilkScreen.h"
#include "lib/Linux/watchdog/WatchDog.h"
#include "lib/common/power/Power.h"
#include "lib/common/ConfigStore/ConfigStoreCollectors.h"
#include "lib/common/log/LogCollect.h"
#include "lib/common/task/Task.h"
#include "lib/common/transfer/Upload.h"
#include "lib/common/upgrade/StatusInquiry.h"

namespace kelo {

namespace {

// The drive list and the refresh of one drive, as the labelling pass asks
// them of the collector core.
class RegistryDriveResources : public DriveResources {
public:
    // Keeps a failed query apart from a system without drives. A reply that is no object, a status
    // other than 200 or a message that is no array gives nullopt, while an empty array gives an
    // empty list. Entries that are not strings are skipped, so ["a", 3] gives just "a".
    std::optional<std::vector<std::string>> driveIds() override {
        const Value reply = LibAdapter::getResourceInfo("Drives", "All", true, true);
        if (!reply.is_object() || reply.value("status", Value()) != 200) return std::nullopt;
        const auto message = reply.find("message");
        if (message == reply.end() || !message->is_array()) return std::nullopt;
        std::vector<std::string> ids;
        for (const auto& id : *message)
            if (id.is_string()) ids.push_back(id.get<std::string>());
        return ids;
    }
    // The id travels as the single element of the argument list, which limits the request to that
    // drive. The call's result is dropped, so the caller does not learn of a failed refresh.
    void refreshDrive(const std::string& driveId) override {
        LibAdapter::libTimerInterface("Drives", "Dynamic", false, nullptr, nullptr, {Value(driveId)});
    }
};

}  // namespace

void registerAllCollectors() {
    // Shared ownership keeps the object alive after this function returns.
    DrivesSilkScreen::setDriveResources(std::make_shared<RegistryDriveResources>());
    registerPlatformProcModel();
    registerLogServiceModels();
    registerIpmiServiceModels();
    registerBmcLinkModels();
    Linux::registerHostCollectors();
    Linux::registerGpuCollectors();
    Linux::registerNpuCollectors();
    Linux::registerMemoryCollectors();
    Linux::registerNicCollectors();
    Linux::registerOAMCollectors();
    Linux::registerMeshDetectCollectors();
    Linux::registerInfinibandCollectors();
    Linux::registerStorageCollectors();
    Linux::registerHBAAndCNACollectors();
    Linux::registerWatchDogCollectors();
    Linux::registerAgentCollectors();
    registerPowerCollectors();
    registerConfigStoreCollectors();
    Task::registerCollector();
    StatusInquiry::registerCollector();
    Linux::LinuxUpgrade::registerCollector();
    Linux::LinuxAsyncUpgrade::registerCollector();
    Linux::LinuxAsyncEffect::registerCollector();
    Linux::FirmwareInventory::registerCollector();
    Linux::SoftwareInventory::registerCollector();
    Upload::registerCollector();
    LogCollect::registerCollector();
}

}  // namespace kelo
