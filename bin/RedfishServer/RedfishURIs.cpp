/*
 * Collects route groups, builds the web application from them and serves it. Groups wait in a
 * mutex-guarded queue until buildApp drains it, registers their routes and adds the root routes
 * last. The root handlers answer from the template trees, partly after asking the collector for
 * the plug-in name and ID. They hold the trees by reference, so both must outlive the application.
 * bindServer can run ahead of rfApi_KeloServer, which then serves on the port already bound.
 */
#include "bin/RedfishServer/RedfishURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/https/OpenSourceModify.h"

#include <mutex>
#include <variant>

namespace kelo {

namespace {

// Guards both the queue and the list of registered groups.
std::mutex& queueMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold queueMutex while they use the returned reference.
std::vector<std::shared_ptr<RouteGroup>>& queue() {
    static std::vector<std::shared_ptr<RouteGroup>> groups;
    return groups;
}

// Registered groups: their handlers refer to them for the life of the process.
std::vector<std::shared_ptr<RouteGroup>>& registered() {
    static std::vector<std::shared_ptr<RouteGroup>> groups;
    return groups;
}

// The authentication object of the root routes.
const RfHTTPBasicOrTokenAuth& rootAuth() {
    static const RfHTTPBasicOrTokenAuth auth;
    return auth;
}

// A null node and a node without a template both end in 404, so callers can pass the result of a
// lookup unchecked.
RfResponse templateAsJson(const RfResource* node) {
    std::optional<Value> templ = node ? node->copyTemplate() : std::nullopt;
    if (!templ) return RedfishGlobals::make404ErrorResp();
    return RfResponse::text(200, toJsonText(*templ));
}

// The service root with the plug-in pair that the collector service holds:
// nothing, or the answer when the pair cannot be had.
struct SmsPair {
    std::string name;
    std::string id;
};
// Asks the collector on each request with the caller's token. The variant holds either the pair or
// a finished error response, which the handler returns as it is.
std::variant<SmsPair, RfResponse> collectorSmsPair(const RfRequest& request) {
    const Value reply = redfishChannel()->getTarnSmsInfo(request.token());
    // Tested first, so that the refusal test and the indexing below work on an array: another
    // shape gives 500, a token refusal 401.
    if (!reply.is_array()) return RedfishGlobals::make500Resp();
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    // Tolerates short and mixed arrays: a reply with just one string gives that name and an empty
    // ID, and a value that is no string is turned into display text.
    auto text = [&](size_t index) {
        if (index >= reply.size()) return std::string();
        return reply[index].is_string() ? reply[index].get<std::string>() : toDisplayText(reply[index]);
    };
    return SmsPair{text(0), text(1)};
}

// Fills in the plug-in pair on the serialised copy, so the shared template keeps its placeholders
// for the next request.
RfResponse serviceRoot(const RfServiceRoot& root, const std::string& name, const std::string& id) {
    std::optional<Value> templ = root.copyTemplate();
    if (!templ) return RedfishGlobals::make404ErrorResp();
    return RfResponse::text(200, RedfishGlobals::replacePluginNameAndID(toJsonText(*templ), name, id));
}

}  // namespace

// A group queued after buildApp has drained the queue gets no routes until another buildApp runs.
void RedfishURIs::registerBluePrint(std::shared_ptr<RouteGroup> group) {
    std::lock_guard lock(queueMutex());
    queue().push_back(std::move(group));
}

std::vector<std::shared_ptr<RouteGroup>> RedfishURIs::takeQueuedGroups() {
    std::lock_guard lock(queueMutex());
    std::vector<std::shared_ptr<RouteGroup>> groups;
    // The swap empties the queue in the same locked step, so no group is handed out twice; a
    // second call returns an empty list.
    groups.swap(queue());
    return groups;
}

// The lambdas capture the trees by reference; neither may be destroyed while the routes can still
// be called.
void RedfishURIs::addRootRoutes(RouteTable& routes, const RfServiceRoot& root, const RfServiceVersions& versions) {
    const RfHTTPBasicOrTokenAuth& auth = rootAuth();
    routes.add("/redfish", {"GET"}, AuthKind::T, auth,
               [&versions](const RfRequest&) { return templateAsJson(&versions); });
    routes.add("/redfish/v1/odata", {"GET"}, AuthKind::T, auth,
               [&root](const RfRequest&) { return templateAsJson(root.node("odataServiceDoc")); });
    routes.add("/redfish/v1/$metadata", {"GET"}, AuthKind::T, auth, [&root](const RfRequest&) {
        // The cast gives null both for a missing node and for one that is not raw text, so one
        // test covers both. The metadata goes out as stored, as XML and not as JSON.
        const auto* metadata = dynamic_cast<const RfResourceRaw*>(root.node("odataMetadata"));
        if (!metadata) return RedfishGlobals::make404ErrorResp();
        return RfResponse::text(200, metadata->text(), "application/xml");
    });
    routes.add("/redfish/v1", {"GET"}, AuthKind::S, auth, [&root](const RfRequest& request) {
        std::variant<SmsPair, RfResponse> pair = collectorSmsPair(request);
        if (auto* answer = std::get_if<RfResponse>(&pair)) return *answer;
        const SmsPair& sms = std::get<SmsPair>(pair);
        return serviceRoot(root, sms.name, sms.id);
    });
    routes.add("/redfish/v1/<sms>", {"GET"}, AuthKind::S, auth, [&root](const RfRequest& request) {
        std::variant<SmsPair, RfResponse> pair = collectorSmsPair(request);
        if (auto* answer = std::get_if<RfResponse>(&pair)) return *answer;
        const SmsPair& sms = std::get<SmsPair>(pair);
        const std::string pathName = request.pathVar("sms");
        // The name in the path must equal the collector's exactly; otherwise the answer is an
        // error built from the requested name and the real ID.
        if (pathName != sms.name) return RedfishGlobals::makeErrorPlugInURLResp(pathName, sms.id);
        return serviceRoot(root, sms.name, sms.id);
    });
    // The plug-in pair of the path was checked before the handler.
    routes.add("/redfish/v1/<sms>/<smsID>", {"GET"}, AuthKind::T, auth, [&root](const RfRequest& request) {
        return serviceRoot(root, request.pathVar("sms"), request.pathVar("smsID"));
    });
}

std::unique_ptr<RfWebApp> RedfishURIs::buildApp(const RfServiceRoot& root, const RfServiceVersions& versions) {
    auto app = std::make_unique<RfWebApp>();
    for (const std::shared_ptr<RouteGroup>& group : takeQueuedGroups()) {
        // Runs without the lock, so a group could queue another one here without deadlock; that
        // one would wait for the next buildApp.
        group->registerRoutes(app->routes());
        std::lock_guard lock(queueMutex());
        registered().push_back(group);
    }
    addRootRoutes(app->routes(), root, versions);
    return app;
}

// Adds the NIC as the IPv6 zone, which a link-local address needs to be bound: on eth0 the address
// gains the ending "%eth0". IPv4 addresses, an empty NIC name and an address that already has a
// zone come back unchanged.
std::string RedfishURIs::bindHost(const std::string& address, const std::string& nicName) {
    if (RedfishGlobals::IPFormatChk(address) == 2 && !nicName.empty() && address.find('%') == std::string::npos) {
        return address + "%" + nicName;
    }
    return address;
}

namespace {

// Never prints 0 for a failure: code 0 becomes 1, while code 98 is printed as 98. The returned
// exit status is 1 in each case.
int reportStartFailure(const ResultPair& failure) {
    log::StdOutLogger::info("[%d, %r]\n", failure.code == 0 ? int64_t{1} : failure.code,
                            kelo::format("Redfish server start failed. %s.", failure.message()));
    return 1;
}

}  // namespace

int RedfishURIs::bindServer(RfHttpServer& server) {
    const HttpServerParams params = RedfishGlobals::serverParams();
    const std::string bindAddress = bindHost(params.ipAddr, params.nicName);
    const ResultPair failure = server.bind(bindAddress, static_cast<int>(params.port));
    if (failure.ok()) return 0;
    // Once per start: the supervisor's next start says it again.
    log::httpLogger().error("Failed to start redfish-server. Cannot bind %s port %d: %s", bindAddress, params.port,
                            failure.message());
    return reportStartFailure(failure);
}

int RedfishURIs::rfApi_KeloServer(const RfServiceRoot& root, const RfServiceVersions& versions, RfHttpServer& server,
                                  const std::string& host, int64_t port) {
    log::Logger& logger = log::httpLogger();
    logger.info("Redfish server[%s, %d] is start.", host, port);
    std::unique_ptr<RfWebApp> app = buildApp(root, versions);

    // rfStartServer binds before it changes user, so the port is normally set and this is skipped.
    // A server that arrives unbound is bound here; bindServer has then already reported a failure.
    if (server.boundPort() == 0 && bindServer(server) != 0) return 1;
    const HttpServerParams params = RedfishGlobals::serverParams();
    HttpServerStartupCustomization::logStartup(logger, server.https(), bindHost(params.ipAddr, params.nicName),
                                               server.boundPort());
    // Blocks while serving. Any return counts as a failure, so there is no success path below.
    const ResultPair failure = server.listen(*app);
    logger.error("Failed to start redfish-server. %s", failure.message());
    // The application outlives any request thread: listen() has joined them.
    return reportStartFailure(failure);
}

// Edits the template in place and returns the same object. Links are first filled with the port ID
// and then withdrawn where the reply rules them out.
Value& RedfishURIs::removeNode(Value& templ, bool vlansDisabled, const std::string& portId, const Value& reply) {
    if (!vlansDisabled) RedfishGlobals::replaceLinkId(templ, "VLANs", "entityID", portId);
    RedfishGlobals::replaceLinkId(templ, "Statistics", "entityID", portId);
    // The conditional yields a temporary whose life the reference extends. Without a message it is
    // null, and the object tests below simply fail.
    const Value& message = reply.is_object() && reply.contains("message") ? reply["message"] : Value();
    if (templ.contains("Sff")) {
        // Only an explicit false withdraws the Sff link; a missing flag or message still fills it
        // in.
        if (message.is_object() && message.contains("IsSupportSff") && message["IsSupportSff"] == Value(false)) {
            if (templ["Sff"].is_object()) templ["Sff"].erase("@odata.id");
        } else {
            RedfishGlobals::replaceLinkId(templ, "Sff", "entityID", portId);
        }
    }
    // Comes last because it overrides the steps above: for a virtual port with IsSupportSff true,
    // the Sff link is filled in and then removed here. Only "@odata.id" goes; the emptied objects
    // stay in the answer.
    if (message.is_object() && message.value("PortType", Value()) == Value("Virtual")) {
        for (const char* link : {"VLANs", "Statistics", "Sff"}) {
            if (templ.contains(link) && templ[link].is_object()) templ[link].erase("@odata.id");
        }
    }
    return templ;
}

}  // namespace kelo
