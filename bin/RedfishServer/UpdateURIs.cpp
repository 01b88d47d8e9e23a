/*
 * Serves the firmware and software inventories and the update progress, and starts the simple,
 * asynchronous and effective updates. The inventories go through the shared read helpers, while
 * progress trims the collector's reply before merging it. The three actions share postAction,
 * which works out the required parameters, checks the body and posts it to the model its caller
 * names. They differ in that model and in how the reply becomes an answer.
 */
#include "bin/RedfishServer/UpdateURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "bin/RedfishServer/route/RouteSupport.h"
#include "lib/common/foundation/files/CommonMethods.h"

#include <algorithm>

namespace kelo {

namespace {

// Required for the simple and asynchronous updates whatever the protocol; the effective update has
// its own shorter list.
const std::vector<std::string> UPGRADE_PARAMETERS = {"ImageURI",         "SignalURI",    "ImageType",
                                                     "TransferProtocol", "ActiveMethod", "Parameter"};

// The channel POST of an action whose body carries every parameter; the
// reply, or the answer to give when a parameter is missing.
struct ActionCall {
    // Callers must look at this first: when it is set it is the final answer, and reply is either
    // empty or a token refusal.
    std::optional<RfResponse> refused;
    Value reply;
};

// The required names depend on the body itself, so requiredParameters reads the body before
// checkPostActionParam judges it. The POST is sent only when that check returns 0, so an
// incomplete request never reaches the collector.
ActionCall postAction(const RfRequest& request, std::string_view action, std::string_view model) {
    ActionCall call;
    auto [code, checked] = RedfishGlobals::checkPostActionParam(
        request.body, action, UpdateURIs::requiredParameters(action, request.body));
    if (code != 0) {
        call.refused = RfResponse::json(code, checked);
        return call;
    }
    call.reply = redfishChannel()->libRESTfulInterface(std::string(model), "POST", RouteSupport::requestData(request),
                                                       false, nullptr, nullptr, nullptr, nullptr, request.token());
    if (isTokenRefusal(call.reply)) call.refused = RedfishGlobals::make401Resp();
    return call;
}

}  // namespace

void UpdateURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("UpdateService/FirmwareInventory", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfFirmwareInventory(r); });
    routes.addPlugin("UpdateService/FirmwareInventory/<FirmwareId>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfFirmware(r); });
    routes.addPlugin("UpdateService/Progress", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfGetProgress(r); });
    routes.addPlugin("UpdateService/SoftwareInventory", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSoftwareInventory(r); });
    routes.addPlugin("UpdateService/SoftwareInventory/<softwareId>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSoftware(r); });
    routes.addPlugin("UpdateService/Actions/UpdateService.SimpleUpdate", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfOperation(r); });
    routes.addPlugin("UpdateService/Actions/UpdateService.AsynchronousUpdate", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfAsyncOperation(r); });
    routes.addPlugin("UpdateService/Actions/UpdateService.EffectiveUpdate", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfEffectOperation(r); });
}

// Decides whether login parameters are needed. A body that does not parse, is not an object or
// lacks TransferProtocol counts as not SFTP; turning down such a body is left to the parameter
// check.
bool UpdateURIs::isSftpProtocol(const std::string& body) {
    const ResultPair checked = CommonMethods::checkJsonData(Value(body));
    if (checked.code != 0 || !checked.data.is_object()) return false;
    const auto protocol = checked.data.find("TransferProtocol");
    if (protocol == checked.data.end()) return false;
    // The match is case-sensitive and differs by type: a string only has to contain SFTP, while an
    // array needs an element equal to it. So "SFTP" and ["HTTPS", "SFTP"] match, and "sftp" does
    // not.
    if (protocol->is_string()) return protocol->get_ref<const std::string&>().find("SFTP") != std::string::npos;
    if (protocol->is_array()) return std::find(protocol->begin(), protocol->end(), Value("SFTP")) != protocol->end();
    return false;
}

// The effective update needs 2 names whatever the body says. The other two start from the 6 common
// ones; with SFTP the simple update needs 8 and the asynchronous one 9.
std::vector<std::string> UpdateURIs::requiredParameters(std::string_view action, const std::string& body) {
    if (action == EFFECTIVE_UPDATE_ACTION) return {"ImageType", "ActiveMethod"};
    // Works on a copy, so names added for one request do not stay in the shared list.
    std::vector<std::string> names = UPGRADE_PARAMETERS;
    if (isSftpProtocol(body)) {
        names.push_back("User");
        names.push_back("Password");
        if (action == ASYNC_UPDATE_ACTION) names.push_back("DownloadViaTarn");
    }
    return names;
}

RfResponse UpdateURIs::rfFirmwareInventory(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "updateService.FirmwareInventory";
    spec.model = "FirmwareInventory";
    return RedfishGlobals::readCollection(*root, request, spec);
}

RfResponse UpdateURIs::rfFirmware(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "updateService.FirmwareInventory.Firmware";
    spec.model = "FirmwareInventory";
    spec.idNames = {"FirmwareId"};
    return RedfishGlobals::readResource(*root, request, spec);
}

RfResponse UpdateURIs::rfGetProgress(const RfRequest& request) const {
    // Template and reply are fetched without being merged, because the reply has to be cut down
    // first.
    route::RouteRead read = route::readRoute(root, request, "updateService.progress", "StatusInquiry", false, {});
    if (read.error) return *read.error;
    // Each template member takes the slot's member of its own name only: a
    // "Name" inside an install script's log must not rename the resource.
    if (RedfishGlobals::replyStatus(read.reply) == 200 && read.reply["message"].is_object() && read.templ.is_object()) {
        // This refers into read.reply, so the result is built in a separate object and put back
        // only after the loop has finished reading.
        const Value& slot = read.reply["message"];
        Value shallow = Value::object();
        for (const auto& [key, value] : read.templ.items()) {
            const auto found = slot.find(key);
            // Keeps the template's value where the slot has no such member, and drops slot members
            // the template does not know. A template with Name "Progress" and Percent null, and a
            // slot with Percent 40 and a Log holding its own Name, give Name "Progress" and
            // Percent 40.
            shallow[key] = found != slot.end() ? *found : value;
        }
        read.reply["message"] = std::move(shallow);
    }
    return RedfishGlobals::updateJsonOfList(std::move(read.templ), read.reply, PROGRESS_QUERY_ERROR,
                                            request.pathVar("sms"), request.pathVar("smsID"));
}

RfResponse UpdateURIs::rfSoftwareInventory(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "updateService.SoftwareInventory";
    spec.model = "SoftwareInventory";
    return RedfishGlobals::readCollection(*root, request, spec);
}

RfResponse UpdateURIs::rfSoftware(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "updateService.SoftwareInventory.Software";
    spec.model = "SoftwareInventory";
    spec.idNames = {"softwareId"};
    return RedfishGlobals::readResource(*root, request, spec);
}

RfResponse UpdateURIs::rfOperation(const RfRequest& request) const {
    ActionCall call = postAction(request, SIMPLE_UPDATE_ACTION, "Upgrade");
    if (call.refused) return *call.refused;
    return RouteSupport::okOrStatusReply(call.reply);
}

// Differs from the simple update in its model and in its answer, which is built as a task from the
// reply, so the client can follow the work.
RfResponse UpdateURIs::rfAsyncOperation(const RfRequest& request) const {
    ActionCall call = postAction(request, ASYNC_UPDATE_ACTION, "AsyncUpgrade");
    if (call.refused) return *call.refused;
    return RedfishGlobals::makeResponseOfTask(call.reply);
}

// Answers with a fixed text instead of a task, although the work is posted to an asynchronous
// model as well.
RfResponse UpdateURIs::rfEffectOperation(const RfRequest& request) const {
    ActionCall call = postAction(request, EFFECTIVE_UPDATE_ACTION, "AsyncEffect");
    if (call.refused) return *call.refused;
    return RedfishGlobals::makeResponseWithoutTaskId(call.reply, EFFECTIVE_UPDATE_TEXT);
}

}  // namespace kelo
