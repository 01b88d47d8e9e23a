/*
 * Answers the log service and processor routes, each bound to a handler in registerRoutes. The two
 * log service reads fill a template from values set in the code, without a call over the channel.
 * Log collection checks the service id and the body first, then passes the request on and answers
 * with a task. The processor list is left entirely to the shared collection read.
 */
#include "bin/RedfishServer/LogURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "bin/RedfishServer/route/RouteSupport.h"

namespace kelo {

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& LogURIs::collectLogParameters() {
    static const std::vector<std::string> names = {"Type", "TargetDevice", "MaxLogSizeMib", "Protocol",
                                                   "Port", "User",         "Password",      "LogPath"};
    return names;
}

void LogURIs::registerRoutes(RouteTable& routes) {
    // The lambdas capture this, so the group has to outlive every call the table makes to them.
    // The two log service reads register with another AuthKind than the other routes.
    routes.addPlugin("Systems/1/LogServices", {"GET"}, AuthKind::T, auth,
                     [this](const RfRequest& r) { return rfComputerSystemLogServices(r); });
    routes.addPlugin("Systems/1/LogServices/<logType>", {"GET"}, AuthKind::T, auth,
                     [this](const RfRequest& r) { return rfComputerSystemLogServicesInfo(r); });
    routes.addPlugin("Systems/1/LogServices/<logType>/Actions/LogService.CollectLog", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfCollectLog(r); });
    routes.addPlugin("Systems/1/Processors", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSystem1Processors(r); });
}

RfResponse LogURIs::rfComputerSystemLogServices(const RfRequest& request) const {
    std::optional<Value> templ = route::templateOf(root, "systems.system1.logservice");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    // The one log service, as if a collector had listed it.
    const Value services = RedfishGlobals::prepareSuccessContent(Value::array({LOG_SERVICE_ID}));
    return RedfishGlobals::updateJsonOfMemCountAndOdataId(std::move(*templ), services,
                                                          RedfishGlobals::DEFAULT_QUERY_ERROR, request.pathVar("sms"),
                                                          request.pathVar("smsID"));
}

RfResponse LogURIs::rfComputerSystemLogServicesInfo(const RfRequest& request) const {
    // An unknown service id ends here, before the template is copied.
    if (request.pathVar("logType") != LOG_SERVICE_ID) return RedfishGlobals::make404ErrorResp();
    std::optional<Value> templ = route::templateOf(root, "systems.system1.logservice.log1");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    const std::string id(LOG_SERVICE_ID);
    RedfishGlobals::replaceId(*templ, id);
    Value fixed = Value::object();
    // These members are constants, not measured state: the service reads as enabled and healthy
    // whatever the collector is doing.
    fixed["ServiceEnabled"] = true;
    fixed["OverWritePolicy"] = "Unknown";
    fixed["MaxNumberOfRecords"] = 0;
    fixed["DateTime"] = nullptr;
    fixed["Health"] = "OK";
    fixed["State"] = "Enabled";
    return RedfishGlobals::updateJsonOfList(std::move(*templ), RedfishGlobals::prepareSuccessContent(fixed),
                                            RedfishGlobals::DEFAULT_QUERY_ERROR, request.pathVar("sms"),
                                            request.pathVar("smsID"));
}

RfResponse LogURIs::rfCollectLog(const RfRequest& request) const {
    if (request.pathVar("logType") != LOG_SERVICE_ID) return RedfishGlobals::make404ErrorResp();
    auto [code, checked] = RedfishGlobals::checkPostActionParam(request.body, COLLECT_LOG_ACTION,
                                                                collectLogParameters());
    // A code of 0 means the body passed. Otherwise code is the response status and checked is its
    // body, and nothing is sent to the collector.
    if (code != 0) return RfResponse::json(code, checked);
    const Value reply = redfishChannel()->libRESTfulInterface("LogCollect", "POST", RouteSupport::requestData(request),
                                                              false, nullptr, nullptr, nullptr, nullptr,
                                                              request.token());
    // A refused token has to be caught before the reply is read as a task, so that the client gets
    // a 401.
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    return RedfishGlobals::makeResponseOfTask(reply, "", COLLECT_TASK_TEXT);
}

// There is no template or token handling here: readCollection gets the template node and the model
// name through the spec and produces the whole answer.
RfResponse LogURIs::rfSystem1Processors(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "systems.system1.processorColl";
    spec.model = "Processor";
    return RedfishGlobals::readCollection(*root, request, spec);
}

}  // namespace kelo
