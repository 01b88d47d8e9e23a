/*
 * Serves the NPU cards as a collection, as single cards and as a summary for each card. The
 * handlers only fill a spec with the template node, the collector's model and, where the path has
 * one, the name of the id; a shared reader then does the lookup, the call and the answer.
 */
#include "bin/RedfishServer/NPUURIs.h"

#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSupport.h"

namespace kelo {

void NPUURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("Systems/1/NPUs", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfComputerSystemNPUCollection(r); });
    routes.addPlugin("Systems/1/NPUs/<NPUId>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfComputerSystemNPU(r); });
    routes.addPlugin("Systems/1/NPUs/<NPUId>/Summary", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfComputerSystemNPUSummary(r); });
}

RfResponse NPUURIs::rfComputerSystemNPUCollection(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.npuColl";
    spec.model = "NPU";
    return RedfishGlobals::readCollection(*root, request, spec);
}

RfResponse NPUURIs::rfComputerSystemNPU(const RfRequest& request) const {
    RouteSupport::ItemSpec spec;
    spec.node = "systems.system1.npuColl.npu";
    spec.model = "NPU";
    spec.idName = "NPUId";
    // Pairs the link with the placeholder inside it that gives way to the card's id, so the answer
    // points to this card's own summary.
    spec.links = {{"Summary", "oDataID"}};
    return RouteSupport::readItem(*root, request, spec);
}

RfResponse NPUURIs::rfComputerSystemNPUSummary(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.npuColl.npuSummary";
    spec.model = "NPUSummary";
    spec.idNames = {"NPUId"};
    return RedfishGlobals::readResource(*root, request, spec);
}

}  // namespace kelo
