// The route groups, in their fixed order of registration: Nic, Event, GPU,
// InfiniBand, Log, Manager, NPU, Storage, System, Task, Update, Power,
// Schema. Each group that exists is listed here in its place.
#include "bin/RedfishServer/ManagerConfigURIs.h"
#include "bin/RedfishServer/NicURIs.h"
#include "bin/RedfishServer/RedfishURIs.h"
#include "bin/RedfishServer/SchemaURIs.h"
#include "bin/RedfishServer/StorageURIs.h"

namespace kelo {

std::vector<std::shared_ptr<RouteGroup>> registerAppList() {
    std::vector<std::shared_ptr<RouteGroup>> groups;
    groups.push_back(std::make_shared<NicURIs>());
    // The configuration resources of the manager side, in the Manager place.
    groups.push_back(std::make_shared<ManagerConfigURIs>());
    groups.push_back(std::make_shared<StorageURIs>());
    groups.push_back(std::make_shared<SchemaURIs>());
    return groups;
}

}  // namespace kelo
