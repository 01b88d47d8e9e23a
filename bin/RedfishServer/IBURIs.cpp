/*
 * Serves InfiniBand cards as a chain of GET routes: the collection, one card, its Sff data and the
 * diagnostics of that. The handlers hold no logic of their own; they describe the read in a spec
 * and pass it to a shared reader with the route tree and the request. Template nodes nest in the
 * same way as the URLs.
 */
#include "bin/RedfishServer/IBURIs.h"

#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSupport.h"

namespace kelo {

void IBURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("Systems/1/InfiniBands", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1InfiniBandsCollection(r); });
    routes.addPlugin("Systems/1/InfiniBands/<ibId>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1InfiniBandsIbX(r); });
    routes.addPlugin("Systems/1/InfiniBands/<ibId>/Sff", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1InfinibandSffInfo(r); });
    routes.addPlugin("Systems/1/InfiniBands/<ibId>/Sff/Diagnostic", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1InfinibandSffDiagInfo(r); });
}

RfResponse IBURIs::rfSystem1InfiniBandsCollection(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.infinibandColl";
    spec.model = "Infiniband";
    return RedfishGlobals::readCollection(*root, request, spec);
}

RfResponse IBURIs::rfSystem1InfiniBandsIbX(const RfRequest& request) const {
    RouteSupport::ItemSpec spec;
    spec.node = "systems.system1.infinibandColl.ibX";
    spec.model = "Infiniband";
    // Same spelling as the <ibId> placeholder in the routes; the Sff and diagnostic handlers use
    // it too, since the levels below the card have no id of their own.
    spec.idName = "ibId";
    spec.links = {{"Sff", "entityID"}};
    spec.disabledModule = "Infiniband";
    spec.disabledAction = "InfinibandSff_Dynamic";
    // Names the same "Sff" key that links sets above, so the two have to be renamed together.
    spec.disabledLink = "Sff";
    return RouteSupport::readItem(*root, request, spec);
}

RfResponse IBURIs::rfSystem1InfinibandSffInfo(const RfRequest& request) const {
    RouteSupport::ItemSpec spec;
    spec.node = "systems.system1.infinibandColl.ibX.sff";
    spec.model = "InfinibandSff";
    spec.idName = "ibId";
    // This level links onward to Diagnostic and so is read as an item. The diagnostic handler has
    // no links to set and uses the plain resource reader.
    spec.links = {{"Diagnostic", "entityID"}};
    return RouteSupport::readItem(*root, request, spec);
}

RfResponse IBURIs::rfSystem1InfinibandSffDiagInfo(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.infinibandColl.ibX.sff.diagnostic";
    spec.model = "InfinibandSffDiag";
    spec.idNames = {"ibId"};
    return RedfishGlobals::readResource(*root, request, spec);
}

}  // namespace kelo
