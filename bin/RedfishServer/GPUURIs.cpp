/*
 * Serves the GPU collection, a single card and its summary as GET routes. Each handler only fills
 * a spec with a template node and a data model, then lets a shared reader build the answer from
 * the route tree and the request.
 */
#include "bin/RedfishServer/GPUURIs.h"

#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSupport.h"

namespace kelo {

void GPUURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("Systems/1/GPUs", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfComputerSystemGPUCollection(r); });
    routes.addPlugin("Systems/1/GPUs/<GPUId>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfComputerSystemGPU(r); });
    routes.addPlugin("Systems/1/GPUs/<GPUId>/Summary", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfComputerSystemGPUSummary(r); });
}

RfResponse GPUURIs::rfComputerSystemGPUCollection(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.gpuColl";
    spec.model = "GPU";
    return RedfishGlobals::readCollection(*root, request, spec);
}

RfResponse GPUURIs::rfComputerSystemGPU(const RfRequest& request) const {
    RouteSupport::ItemSpec spec;
    spec.node = "systems.system1.gpuColl.gpu";
    spec.model = "GPU";
    // Must keep the spelling of the <GPUId> placeholder in registerRoutes, as must idNames in the
    // summary handler.
    spec.idName = "GPUId";
    spec.links = {{"Summary", "oDataID"}};
    return RouteSupport::readItem(*root, request, spec);
}

RfResponse GPUURIs::rfComputerSystemGPUSummary(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    // The summary node sits beside the gpu node under gpuColl, although its URL lies below the
    // card. It also has a model of its own, while collection and card share "GPU".
    spec.node = "systems.system1.gpuColl.gpuSummary";
    spec.model = "GPUSummary";
    spec.idNames = {"GPUId"};
    return RedfishGlobals::readResource(*root, request, spec);
}

}  // namespace kelo
