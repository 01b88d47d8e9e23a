// The route groups, in their fixed order of registration: Nic, Event, GPU,
// InfiniBand, Log, Manager, NPU, Storage, System, Task, Update, Power,
// Schema. Each group that exists is listed here in its place.
#include "bin/RedfishServer/RedfishURIs.h"
#include "bin/RedfishServer/SchemaURIs.h"

namespace kelo {

std::vector<std::shared_ptr<RouteGroup>> registerAppList() {
    std::vector<std::shared_ptr<RouteGroup>> groups;
    groups.push_back(std::make_shared<SchemaURIs>());
    return groups;
}

}  // namespace kelo
