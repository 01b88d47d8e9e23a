#include "bin/monitor/RegisterCollectors.h"

#include "bin/bmclink/BmcLinkModels.h"
#include "bin/monitor/ServiceModels.h"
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
#include "lib/Linux/watchdog/WatchDog.h"
#include "lib/common/power/Power.h"
#include "lib/common/ConfigStore/ConfigStoreCollectors.h"
#include "lib/common/log/LogCollect.h"
#include "lib/common/task/Task.h"
#include "lib/common/transfer/Upload.h"
#include "lib/common/upgrade/StatusInquiry.h"

namespace kelo {

void registerAllCollectors() {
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
