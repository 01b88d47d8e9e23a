// The GPU cards with their utilisation summaries.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

namespace kelo {

class GPUURIs : public RouteGroup {
public:
    GPUURIs() : RouteGroup("GPU") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfComputerSystemGPUCollection(const RfRequest& request) const;
    RfResponse rfComputerSystemGPU(const RfRequest& request) const;
    RfResponse rfComputerSystemGPUSummary(const RfRequest& request) const;
};

}  // namespace kelo
