// The host's computer system resource and what lies directly below it: the
// usage summary, one processor, the memory modules with the isolation
// action.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

namespace kelo {

class SystemURIs : public RouteGroup {
public:
    static constexpr std::string_view SYSTEMS_QUERY_ERROR = "Failed to query Systems resource.";

    SystemURIs() : RouteGroup("System") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfSystems(const RfRequest& request) const;
    RfResponse rfComputerSystem1(const RfRequest& request) const;
    RfResponse rfComputerSystemSummary(const RfRequest& request) const;
    RfResponse rfSystem1OneProcessor(const RfRequest& request) const;
    RfResponse rfSystem1Memory(const RfRequest& request) const;
    RfResponse rfSystem1OneMemory(const RfRequest& request) const;
    RfResponse rfSystem1MemoryOffline(const RfRequest& request) const;
};

}  // namespace kelo
