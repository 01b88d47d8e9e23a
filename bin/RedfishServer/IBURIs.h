// The InfiniBand ports with their optical modules and the modules'
// diagnostics.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

namespace kelo {

class IBURIs : public RouteGroup {
public:
    IBURIs() : RouteGroup("InfiniBand") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfSystem1InfiniBandsCollection(const RfRequest& request) const;
    RfResponse rfSystem1InfiniBandsIbX(const RfRequest& request) const;
    RfResponse rfSystem1InfinibandSffInfo(const RfRequest& request) const;
    RfResponse rfSystem1InfinibandSffDiagInfo(const RfRequest& request) const;
};

}  // namespace kelo
