/*
 * Registers the three power routes and answers them. Both GETs go through templateText, which
 * fills in a template and makes no channel request, while the POST hands the request data and
 * token to the collector service and shapes its reply.
 */
#include "bin/RedfishServer/PowerURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSupport.h"

namespace kelo {

void PowerURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("Systems/1/Power", {"GET"}, AuthKind::T, auth,
                     [this](const RfRequest& r) { return rfSystem1PowerColl(r); });
    routes.addPlugin("Systems/1/Power/1", {"GET"}, AuthKind::T, auth,
                     [this](const RfRequest& r) { return rfSystem1Power(r); });
    // Unlike the two GETs, this handler sends the caller's token on with its own channel request,
    // and it is registered with a different AuthKind.
    routes.addPlugin("Systems/1/Power/1/Actions/PowerCapping.Configure", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1PowerConfigure(r); });
}

RfResponse PowerURIs::templateText(std::string_view node, const RfRequest& request) const {
    const RfResource* resource = root->node(node);
    // The null test has to come first, because hasData() is called through the pointer.
    if (!resource || !resource->hasData()) return RedfishGlobals::make404ErrorResp();
    return RfResponse::text(200, RedfishGlobals::replacePluginNameAndID(resource->getResource(), request.pathVar("sms"),
                                                                        request.pathVar("smsID")));
}

RfResponse PowerURIs::rfSystem1PowerColl(const RfRequest& request) const {
    return templateText("systems.system1.powerColl", request);
}

RfResponse PowerURIs::rfSystem1Power(const RfRequest& request) const {
    return templateText("systems.system1.powerColl.power1", request);
}

RfResponse PowerURIs::rfSystem1PowerConfigure(const RfRequest& request) const {
    // The action addresses no single item, so needList is false and item1 to item4 are null.
    const Value reply = redfishChannel()->libRESTfulInterface("Power", "POST", RouteSupport::requestData(request),
                                                              false, nullptr, nullptr, nullptr, nullptr,
                                                              request.token());
    // Tested before the reply is shaped, since a refusal is a list starting with 401 and not an
    // object with status and message.
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    return RedfishGlobals::makePowerResponse(reply);
}

}  // namespace kelo
