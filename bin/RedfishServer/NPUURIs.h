// The NPU cards with their utilisation summaries.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

namespace kelo {

class NPUURIs : public RouteGroup {
public:
    NPUURIs() : RouteGroup("NPU") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfComputerSystemNPUCollection(const RfRequest& request) const;
    RfResponse rfComputerSystemNPU(const RfRequest& request) const;
    RfResponse rfComputerSystemNPUSummary(const RfRequest& request) const;
};

}  // namespace kelo
