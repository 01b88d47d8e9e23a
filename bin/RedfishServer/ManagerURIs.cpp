/*
 * Answers the manager resources of the Redfish tree. A handler typically looks up its template in
 * the service root, asks the collector over the Redfish channel and merges the reply into that
 * template. The configuration reads hand the collector's ETag to the client as a header, and a
 * PATCH has to carry one If-Match value, which is forwarded together with the change. Where a
 * handler talks to the channel itself, it tests for a refused token before it looks at the rest of
 * the reply, so that case ends in a 401 and not in a general error. The handlers are const and
 * keep no state between requests.
 */
#include "bin/RedfishServer/ManagerURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "bin/RedfishServer/route/RouteSupport.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/log/Log.h"

#include <charconv>

namespace kelo {

namespace {

// Used by the PATCH paths when If-Match is missing or holds a list. The caller passes the wording
// because the watchdog text spells the header differently from the text that syslog and OAM share.
RfResponse ifMatchFailed(std::string_view text) {
    return RfResponse::json(412, Value{{"status", 412}, {"message", text}});
}

// The ETag header of a configuration answer, from the reply's message.
void setETag(RfResponse& response, const Value& message) {
    // Leaves the answer without the header when the message is no object or has no tag to give; an
    // absent tag and a null one count alike. A string goes out unchanged, with no quotes added,
    // while another type, such as a number, is turned into text first.
    if (!message.is_object()) return;
    const auto etag = message.find("ETag");
    if (etag == message.end() || etag->is_null()) return;
    response.setHeader("ETag", etag->is_string() ? etag->get<std::string>() : toDisplayText(*etag));
}

// A reply status as a number: an integer or a text of digits.
std::optional<int> statusNumber(const Value& reply) {
    // An empty result stands for "no usable status": the reply is no object, has no status, or
    // holds one of another type, such as a fraction or a boolean. The caller decides what that
    // means.
    if (!reply.is_object()) return std::nullopt;
    const auto status = reply.find("status");
    if (status == reply.end()) return std::nullopt;
    if (status->is_number_integer()) return static_cast<int>(status->get<int64_t>());
    if (status->is_string()) {
        const std::string& text = status->get_ref<const std::string&>();
        int code = 0;
        // from_chars tells where it stopped, and only a stop at the very end counts: "200" gives
        // 200, while "200 OK" stops after three characters and gives nothing. An empty text and a
        // number too large for int are caught by the error code.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
        if (error == std::errc() && end == text.data() + text.size()) return code;
    }
    return std::nullopt;
}

}  // namespace

void ManagerURIs::registerRoutes(RouteTable& routes) {
    // The lambdas hold this, so the group has to outlive the route table. Where a path lists GET
    // and PATCH, both reach one handler that tests for PATCH and treats anything else as a read; a
    // further method added here needs its own branch there.
    routes.addPlugin("Managers", {"GET"}, AuthKind::T, auth, [this](const RfRequest& r) { return rfGetManagers(r); });
    routes.addPlugin("Managers/SyslogService", {"GET", "PATCH"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfManagersSyslogService(r); });
    routes.addPlugin("Managers/SyslogService/Actions/Manager.Reset", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfResetSyslogService(r); });
    routes.addPlugin("Managers/Kelo", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfGetManagerEntity(r); });
    routes.addPlugin("Managers/Kelo/DateTime", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfGetDateTime(r); });
    routes.addPlugin("Managers/Kelo/WatchDog", {"GET", "PATCH"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfHandleManagerWatchDog(r); });
    routes.addPlugin("Managers/Kelo/OAM", {"GET", "PATCH"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfHandleOAMConfig(r); });
    routes.addPlugin("Managers/Kelo/Actions/Manager.Reset", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfManagerReset(r); });
}

std::optional<std::string> ManagerURIs::singleIfMatch(const RfRequest& request) {
    // HTTP lets If-Match list several tags separated by commas, but the channel call gets a single
    // value, so a list is refused just like a missing header. For example, abc is returned as it
    // is, while abc,def gives nothing and ends in a 412.
    std::optional<std::string> value = request.header("If-Match");
    if (!value || value->find(',') != std::string::npos) return std::nullopt;
    return value;
}

RfResponse ManagerURIs::rfGetManagers(const RfRequest& request) const {
    return RouteSupport::templateAnswer(*root, "managers", request);
}

RfResponse ManagerURIs::rfManagersSyslogService(const RfRequest& request) const {
    if (request.method != "PATCH") return getSyslogServiceConfig(request);
    // The template is looked up before the header is checked, so without a syslog node even a
    // PATCH that lacks If-Match is answered with 404 and not with 412.
    std::optional<Value> templ = route::templateOf(root, "managers.managerSyslog");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    std::optional<std::string> ifMatch = singleIfMatch(request);
    if (!ifMatch) return ifMatchFailed(SYSLOG_IF_MATCH_TEXT);
    const Value reply = redfishChannel()->libRESTfulInterface("syslog", "PATCH", RouteSupport::requestData(request),
                                                              false, *ifMatch, nullptr, nullptr, nullptr,
                                                              request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    // The reply to the change fills the template that a read uses too, so the client gets the
    // resource back. The watchdog and OAM changes answer with a plain ok instead.
    return RedfishGlobals::updateJsonOfList(std::move(*templ), reply, RedfishGlobals::DEFAULT_QUERY_ERROR,
                                            request.pathVar("sms"), request.pathVar("smsID"));
}

RfResponse ManagerURIs::getSyslogServiceConfig(const RfRequest& request) const {
    std::optional<Value> templ = route::templateOf(root, "managers.managerSyslog");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    const Value reply = redfishChannel()->libRESTfulGetInterface("Syslog", false, nullptr, nullptr, nullptr, nullptr,
                                                                 request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    // The order of the tests counts: a reply that is no object has no status or message to read,
    // so it is sorted out before the status is compared. A status other than 200 is passed on, and
    // just a 200 has its message taken as settings.
    if (!RedfishGlobals::isReplyObject(reply)) return RedfishGlobals::make500Resp();
    if (RedfishGlobals::replyStatus(reply) != 200) return RouteSupport::statusReply(reply);
    RedfishGlobals::replaceKVList(*templ, reply["message"]);
    RfResponse answer = route::answerFilled(request, *templ);
    setETag(answer, reply["message"]);
    return answer;
}

RfResponse ManagerURIs::rfResetSyslogService(const RfRequest& request) const {
    // Only the presence of the node is asked for. No template is filled, since the answer is built
    // from the collector's reply alone.
    if (!route::hasData(root, "managers.managerSyslog")) return RedfishGlobals::make404ErrorResp();
    const Value reply = redfishChannel()->libRESTfulInterface("Syslog", "POST", RouteSupport::requestData(request),
                                                              false, nullptr, nullptr, nullptr, nullptr,
                                                              request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    if (!RedfishGlobals::isReplyObject(reply)) return RedfishGlobals::make500Resp();
    const Value& message = reply["message"];
    // A 200 alone is not enough. If its message is plain text or an object without ResetMessage,
    // the reply falls through to statusReply like a failed one.
    if (RedfishGlobals::replyStatus(reply) == 200 && message.is_object() && message.contains("ResetMessage")) {
        return RfResponse::json(200, Value{{"status", 200}, {"message", message["ResetMessage"]}});
    }
    return RouteSupport::statusReply(reply);
}

RfResponse ManagerURIs::rfGetManagerEntity(const RfRequest& request) const {
    std::optional<Value> templ = route::templateOf(root, "managers.managerKelo");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    const Value reply = redfishChannel()->libRESTfulGetInterface("Kelo", false, nullptr, nullptr, nullptr, nullptr,
                                                                 request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    // Keeps the manager from linking to an OAM resource that has no data here, for which
    // rfHandleOAMConfig would answer 404. The link has to go before the template is moved into the
    // answer below.
    if (templ->contains("OAM") && RedfishGlobals::replyStatus(reply) == 200 &&
        !route::hasData(root, "managers.managerKelo.oam")) {
        templ->erase("OAM");
    }
    return RedfishGlobals::updateJsonOfList(std::move(*templ), reply, RedfishGlobals::DEFAULT_QUERY_ERROR,
                                            request.pathVar("sms"), request.pathVar("smsID"));
}

RfResponse ManagerURIs::rfGetDateTime(const RfRequest& request) const {
    // The spec is all this read needs: the node selects the template and the model names what to
    // ask for, while readResource deals with the call and its failures.
    RedfishGlobals::ReadSpec spec;
    spec.node = "managers.managerKelo.datetime";
    spec.model = "DateTime";
    return RedfishGlobals::readResource(*root, request, spec);
}

RfResponse ManagerURIs::rfHandleManagerWatchDog(const RfRequest& request) const {
    if (request.method != "PATCH") return getWatchDogConfig(request);
    // A change fills no template, so it is enough to know that the node exists. This test comes
    // before the If-Match check, as it does for syslog and OAM.
    if (!route::hasData(root, "managers.managerKelo.watchdog")) return RedfishGlobals::make404ErrorResp();
    std::optional<std::string> ifMatch = singleIfMatch(request);
    if (!ifMatch) return ifMatchFailed(WATCHDOG_IF_MATCH_TEXT);
    return patchModelConfig(request, "watchDog", *ifMatch);
}

RfResponse ManagerURIs::getWatchDogConfig(const RfRequest& request) const {
    std::optional<Value> templ = route::templateOf(root, "managers.managerKelo.watchdog");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    const Value reply = redfishChannel()->libRESTfulGetInterface("watchDog", false, nullptr, nullptr, nullptr,
                                                                 nullptr, request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    if (RedfishGlobals::replyStatus(reply) == 200) {
        const Value& message = reply["message"];
        // All four keys have to be there; if one is missing, or the status is not 200, the read
        // ends in the 500 below and the collector's own status is not passed on, unlike in the
        // syslog read. Enable, FeedTime and TimeOut go into the body, the ETag into the header.
        if (message.is_object() && message.contains("Enable") && message.contains("FeedTime") &&
            message.contains("TimeOut") && message.contains("ETag")) {
            for (const char* key : {"Enable", "FeedTime", "TimeOut"}) (*templ)[key] = message[key];
            RfResponse answer = route::answerFilled(request, *templ);
            setETag(answer, message);
            return answer;
        }
    }
    return RedfishGlobals::make500Resp();
}

RfResponse ManagerURIs::patchModelConfig(const RfRequest& request, std::string_view model, const std::string& ifMatch) {
    // The If-Match value takes the first of the four item slots, which the configuration reads
    // leave at nullptr. The collector's message is not repeated on success, so a client gets the
    // current settings and ETag from a new GET.
    const Value reply = redfishChannel()->libRESTfulInterface(std::string(model), "PATCH",
                                                              RouteSupport::requestData(request), false, ifMatch,
                                                              nullptr, nullptr, nullptr, request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    if (!RedfishGlobals::isReplyObject(reply)) return RedfishGlobals::make500Resp();
    if (RedfishGlobals::replyStatus(reply) == 200) {
        return RfResponse::json(200, Value{{"status", 200}, {"message", "ok"}});
    }
    return RouteSupport::statusReply(reply);
}

RfResponse ManagerURIs::rfHandleOAMConfig(const RfRequest& request) const {
    // Asked before the method is looked at, so it holds for reads and changes alike. An empty
    // result means the request may go on; otherwise the ready answer is returned as it is.
    if (std::optional<RfResponse> shield = RedfishGlobals::checkResourceEffective("Nic", "OAM_Dynamic")) {
        return *shield;
    }
    if (request.method != "PATCH") return getOAMConfig(request);
    if (!route::hasData(root, "managers.managerKelo.oam")) return RedfishGlobals::make404ErrorResp();
    std::optional<std::string> ifMatch = singleIfMatch(request);
    if (!ifMatch) return ifMatchFailed(SYSLOG_IF_MATCH_TEXT);
    return patchModelConfig(request, "OAMConfig", *ifMatch);
}

RfResponse ManagerURIs::getOAMConfig(const RfRequest& request) const {
    std::optional<Value> templ = route::templateOf(root, "managers.managerKelo.oam");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    const Value reply = redfishChannel()->libRESTfulGetInterface("OAMConfig", false, nullptr, nullptr, nullptr,
                                                                 nullptr, request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    // Both failure forms carry the OAM query text. The second one also receives the reply, because
    // there is a status in it to report.
    if (!RedfishGlobals::isReplyObject(reply)) return RedfishGlobals::retDictIsExceptionProc(OAM_QUERY_ERROR);
    if (RedfishGlobals::replyStatus(reply) != 200) return RedfishGlobals::retDictIsErrorProc(reply, OAM_QUERY_ERROR);
    const Value& message = reply["message"];
    RedfishGlobals::replaceKVList(*templ, message);
    // Only the resource's own link names the plug-in; the filled values
    // are the collector's and stay as they are.
    const auto link = templ->find("@odata.id");
    // With the path values X and 1, the placeholder in the link becomes X/1. A template whose link
    // is missing or is not text is left as it is.
    if (link != templ->end() && link->is_string()) {
        *link = RedfishGlobals::replaceAll(link->get<std::string>(), RedfishGlobals::PLUGIN_PLACEHOLDER,
                                           request.pathVar("sms") + "/" + request.pathVar("smsID"));
    }
    RfResponse answer = RfResponse::json(200, *templ);
    setETag(answer, message);
    return answer;
}

RfResponse ManagerURIs::rfManagerReset(const RfRequest& request) const {
    // The body is checked against the schema before the channel is used, so a request that fails
    // the check is answered here and no reset is sent.
    const auto [checkCode, checkText] =
        RedfishGlobals::validContentWithSchema(std::string(RESET_SCHEMA), Value(request.body), request.token());
    if (checkCode != RfErrorCode::OK) return RedfishGlobals::makeSimpleErrorResponse(checkCode, checkText);
    const Value reply = redfishChannel()->libRESTfulInterface("ResetService", "POST",
                                                              RouteSupport::requestData(request), false, nullptr,
                                                              nullptr, nullptr, nullptr, request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    // A reply without a readable status counts as ERROR, so it cannot pass for a success.
    const int status = statusNumber(reply).value_or(RfErrorCode::ERROR);
    if (status == RfErrorCode::OK) {
        log::httpLogger().info("Reset service is running in background.");
        return RfResponse::json(200, Value{{"status", 200}, {"message", "OK"}});
    }
    log::httpLogger().error("Failed to execute reset service, status code: %s.", status);
    Value message = nullptr;
    // The text from the status table wins even if the collector sent one of its own. The message
    // stays null when neither source has a text.
    const std::string_view known = RfErrorCode::statusText(status);
    if (!known.empty()) {
        message = std::string(known);
    } else if (reply.is_object() && reply.contains("message")) {
        // A code the table lacks: the collector's own text says what failed.
        message = reply["message"];
    }
    return RedfishGlobals::makeSimpleErrorResponse(status, message);
}

}  // namespace kelo
