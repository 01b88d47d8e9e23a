// The route groups, in their fixed order of registration: Nic, Event, GPU,
// InfiniBand, Log, Manager, NPU, Storage, System, Task, Update, Power,
// Schema. Each group that exists is listed here in its place.
#include "bin/RedfishServer/EventURIs.h"
#include "bin/RedfishServer/GPUURIs.h"
#include "bin/RedfishServer/IBURIs.h"
#include "bin/RedfishServer/LogURIs.h"
#include "bin/RedfishServer/ManagerConfigURIs.h"
#include "bin/RedfishServer/ManagerURIs.h"
#include "bin/RedfishServer/NPUURIs.h"
#include "bin/RedfishServer/NicURIs.h"
#include "bin/RedfishServer/PowerURIs.h"
#include "bin/RedfishServer/RedfishURIs.h"
#include "bin/RedfishServer/SchemaURIs.h"
#include "bin/RedfishServer/StorageURIs.h"
#include "bin/RedfishServer/SystemURIs.h"
#include "bin/RedfishServer/TaskURIs.h"
#include "bin/RedfishServer/UpdateURIs.h"

namespace kelo {

std::vector<std::shared_ptr<RouteGroup>> registerAppList() {
    std::vector<std::shared_ptr<RouteGroup>> groups;
    groups.push_back(std::make_shared<NicURIs>());
    groups.push_back(std::make_shared<EventURIs>());
    groups.push_back(std::make_shared<GPUURIs>());
    groups.push_back(std::make_shared<IBURIs>());
    groups.push_back(std::make_shared<LogURIs>());
    // The Manager place holds the manager routes and, beside them, the
    // configuration resources of the manager side.
    groups.push_back(std::make_shared<ManagerURIs>());
    groups.push_back(std::make_shared<ManagerConfigURIs>());
    groups.push_back(std::make_shared<NPUURIs>());
    groups.push_back(std::make_shared<StorageURIs>());
    groups.push_back(std::make_shared<SystemURIs>());
    groups.push_back(std::make_shared<TaskURIs>());
    groups.push_back(std::make_shared<UpdateURIs>());
    groups.push_back(std::make_shared<PowerURIs>());
    groups.push_back(std::make_shared<SchemaURIs>());
    return groups;
}

}  // namespace kelo
