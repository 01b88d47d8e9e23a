/*
 * Serves the computer system resource, its summary, one processor and the memory modules, and
 * passes on the memory isolation action. Most handlers only describe a read, as a template node, a
 * collector model and the path variables holding ids, and leave the work to the shared read
 * helpers. The system resource is put together step by step here, because links have to be taken
 * out of its template before the collector's reply is merged in. The handlers are const and keep
 * nothing between requests; they share the template tree behind root and the request channel.
 */
#include "bin/RedfishServer/SystemURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "bin/RedfishServer/route/RouteSupport.h"

namespace kelo {

namespace {

// Links of the system resource to resources whose collection can be
// switched off, in the order they are checked: timer, action, link.
struct OptionalLink {
    const char* module;
    const char* action;
    // Member name in the system template, kept apart from module because the two can differ: Nic
    // goes with EthernetInterfaces.
    const char* link;
};
// rfComputerSystem1 walks the whole table, so another link that can be switched off needs a row
// here and no new code there.
constexpr OptionalLink OPTIONAL_LINKS[] = {
    {"Nic", "Nic_Dynamic", "EthernetInterfaces"},
    {"Processor", "Processor_Dynamic", "Processors"},
    {"Memory", "Memory_Dynamic", "Memory"},
    {"GPU", "GPU_Dynamic", "GPUs"},
    {"NPU", "NPU_Dynamic", "NPUs"},
    {"Infiniband", "Infiniband_Dynamic", "InfiniBands"},
};

}  // namespace

// The lambdas capture this, so the group has to live as long as the routes can be called. A name
// in angle brackets, such as cpuItem, must be spelled the same in the idNames of its handler.
void SystemURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("Systems", {"GET"}, AuthKind::T, auth, [this](const RfRequest& r) { return rfSystems(r); });
    routes.addPlugin("Systems/1", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfComputerSystem1(r); });
    routes.addPlugin("Systems/1/Summary", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfComputerSystemSummary(r); });
    routes.addPlugin("Systems/1/Processors/<cpuItem>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1OneProcessor(r); });
    routes.addPlugin("Systems/1/Memory", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1Memory(r); });
    routes.addPlugin("Systems/1/Memory/<memItem>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1OneMemory(r); });
    routes.addPlugin("Systems/1/Memory/Actions/Memory.Offline", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1MemoryOffline(r); });
}

RfResponse SystemURIs::rfSystems(const RfRequest& request) const {
    return RouteSupport::templateAnswer(*root, "systems", request);
}

// The template comes first, so a missing node ends in a 404 before the channel is used. The
// optional links are then handled on the template, and only after that is it moved into the merge
// with the OS reply.
RfResponse SystemURIs::rfComputerSystem1(const RfRequest& request) const {
    std::optional<Value> templ = route::templateOf(root, "systems.system1");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    const std::string sms = request.pathVar("sms");
    const std::string smsID = request.pathVar("smsID");
    for (const OptionalLink& link : OPTIONAL_LINKS) {
        RedfishGlobals::popDisabledResource(sms, smsID, link.module, link.action, *templ, link.link);
    }
    const Value reply = redfishChannel()->libRESTfulGetInterface("OS", false, nullptr, nullptr, nullptr, nullptr,
                                                                 request.token());
    // Has to come before the merge, or a refused token would be treated as system data instead of
    // giving a 401.
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    return RedfishGlobals::updateJsonOfList(std::move(*templ), reply, SYSTEMS_QUERY_ERROR, sms, smsID);
}

RfResponse SystemURIs::rfComputerSystemSummary(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.summary";
    spec.model = "Summary";
    return RedfishGlobals::readResource(*root, request, spec);
}

RfResponse SystemURIs::rfSystem1OneProcessor(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.processorColl.cpuItem";
    spec.model = "Processor";
    spec.idNames = {"cpuItem"};
    // The reply carries the processor's own "Id".
    spec.replaceOwnId = false;
    return RedfishGlobals::readResource(*root, request, spec);
}

RfResponse SystemURIs::rfSystem1Memory(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.memoryColl";
    spec.model = "Memory";
    return RedfishGlobals::readCollection(*root, request, spec);
}

RfResponse SystemURIs::rfSystem1OneMemory(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.memoryColl.memItem";
    // The list and the single module ask the same model; the node and the id from the path tell
    // the two reads apart.
    spec.model = "Memory";
    spec.idNames = {"memItem"};
    spec.replaceOwnId = false;
    return RedfishGlobals::readResource(*root, request, spec);
}

// No template is involved here: the request's data goes out as a POST to the Memory model, and the
// reply alone decides the answer.
RfResponse SystemURIs::rfSystem1MemoryOffline(const RfRequest& request) const {
    const Value reply = redfishChannel()->libRESTfulInterface("Memory", "POST", RouteSupport::requestData(request),
                                                              false, nullptr, nullptr, nullptr, nullptr,
                                                              request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    return RedfishGlobals::makeSimpleResponse(reply);
}

}  // namespace kelo
