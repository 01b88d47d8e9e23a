/*
 * Answers the event routes by passing requests through the Redfish channel and turning the replies
 * into HTTP responses. Replies are untyped values, so the handlers that use the channel sort them
 * by shape: a token refusal first, then the other forms such as a status object, a boolean or a
 * record. The two GET handlers for subscriptions fill a template taken from the route tree, while
 * the POST handler first reduces the body to a small checked record. Both receivers hand the raw
 * body on and share one mapping of the verdict.
 */
#include "bin/RedfishServer/EventURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "bin/RedfishServer/route/RouteSupport.h"
#include "lib/common/foundation/log/Log.h"

namespace kelo {

namespace {

constexpr std::string_view UPDATE_QUERY_ERROR = "Failed to query Systems resource.";

// The answer of a receiver: true delivered, false refused (the body is no
// event the handler takes: the sender's error, named as such), nothing
// when the collector service gave no verdict.
RfResponse receiverAnswer(const Value& reply) {
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    if (RedfishGlobals::isReplyObject(reply)) return RouteSupport::statusReply(reply);
    if (RouteSupport::isTrue(reply)) return RfResponse::json(200, Value{{"status", 200}, {"message", "OK"}});
    // True has already returned above, so a boolean here is a refusal and gets the
    // invalid-parameter text. Any other shape, null for example, gets the internal error text;
    // both go out with status 400.
    const std::string_view message =
        reply.is_boolean() ? EventURIs::SUBSCRIBE_INVALID_TEXT : RedfishGlobals::INTERNAL_ERROR_TEXT;
    return RfResponse::json(400, Value{{"status", 400}, {"message", message}});
}

// No subscription: the dispatcher answers nothing.
bool noSubscription(const Value& reply) { return reply.is_null() || (reply.is_object() && reply.empty()); }

}  // namespace

// The handlers capture this, so the object must outlive the table that stores them.
void EventURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("EventService", {"GET"}, AuthKind::T, auth,
                     [this](const RfRequest& r) { return rfEventService(r); });
    routes.addPlugin("EventService/Subscriptions", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfEGetSubscriptionEntity(r); });
    // Same path as the GET entry above; the method alone decides which handler runs.
    routes.addPlugin("EventService/Subscriptions", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfEPostSubscription(r); });
    routes.addPlugin("EventService/Subscriptions/<SubcpId>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfSubscriptions(r); });
    routes.addPlugin("UpdateService", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfUpdateService(r); });
    // The BMC's events carry the subscription token, which the collector
    // service checks; these routes have no authentication of their own.
    routes.addPlugin("EventService/EventReceiver", {"POST"}, AuthKind::None, auth,
                     [this](const RfRequest& r) { return rfEventReceiver(r); });
    routes.addPlugin("EventService/EventReceiverAlert", {"POST"}, AuthKind::None, auth,
                     [this](const RfRequest& r) { return rfEventReceiverAlert(r); });
}

RfResponse EventURIs::rfEventService(const RfRequest& request) const {
    return RouteSupport::templateAnswer(*root, "eventService", request);
}

RfResponse EventURIs::rfEGetSubscriptionEntity(const RfRequest& request) const {
    // The template is looked up before the channel is asked, so a missing node ends in 404 without
    // a round trip.
    std::optional<Value> templ = route::templateOf(root, "eventService.eventColl");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    const Value reply = redfishChannel()->getEventReportConf(request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    // Null and the empty object both mean that nothing is subscribed, which is a normal answer and
    // not an error. An empty array does not count as such.
    if (noSubscription(reply)) {
        (*templ)["Members@odata.count"] = 0;
        // The type and size checks must come before members[0]. Only the link of the first member
        // is removed; the member itself stays in the array.
        Value& members = templ->at("Members");
        if (members.is_array() && !members.empty() && members[0].is_object()) members[0].erase("@odata.id");
    } else if (RedfishGlobals::isReplyObject(reply)) {
        return RedfishGlobals::makeResponse(reply, reply["status"]);
    } else if (!reply.is_object()) {
        return RedfishGlobals::make500Resp();
    }
    // A non-empty record without a status passes through all the branches above: it only proves
    // that a subscription exists, and none of its fields are copied into the collection.
    return route::answerFilled(request, *templ);
}

bool EventURIs::isDestinationPath(const Value& destination) {
    if (!destination.is_string()) return false;
    const std::string& path = destination.get_ref<const std::string&>();
    // The size test comes first because path[1] is read next. "/" alone is refused, "/events"
    // passes, and "//host/x" is refused because a leading double slash names a host.
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') return false;
    for (const char c : path) {
        // Without the cast, a byte such as 0xC3 would be -61 where char is signed, fall under the
        // 0x20 test and get non-ASCII paths refused.
        const auto byte = static_cast<unsigned char>(c);
        // "@" would carry a host of its own, "\" reads as "/" to lenient
        // parsers, blanks and controls would break the request line.
        if (byte <= 0x20 || byte == 0x7f || c == '@' || c == '\\') return false;
    }
    return true;
}

std::optional<Value> EventURIs::subscriptionRecord(const std::string& body) {
    log::Logger& logger = log::httpLogger();
    std::optional<Value> parsed = parseJsonText(body);
    if (!parsed || !parsed->is_object()) {
        logger.error("Parameter is invalid.");
        return std::nullopt;
    }
    // Points into parsed and not to a copy, so parsed must stay alive and unchanged until the
    // record has taken the value.
    const Value* token = nullptr;
    const auto headers = parsed->find("HttpHeaders");
    if (headers != parsed->end() && headers->is_array()) {
        for (const Value& header : *headers) {
            // The first header object with the key wins: with tokens "t1" and "t2" in two entries,
            // "t1" is used. Entries that are not objects are skipped.
            if (header.is_object() && header.contains("X-Auth-Token")) {
                token = &header["X-Auth-Token"];
                break;
            }
        }
    }
    if (!token) {
        logger.error("Parameter is invalid because of no HttpHeaders");
        return std::nullopt;
    }
    // Presence is tested before the keys are read with [], which on a non-const object would
    // insert a null for a missing key.
    if (!parsed->contains("Destination") || !parsed->contains("EventTypes")) {
        logger.error("Parameter is invalid because of has no Destination or EventTypes");
        return std::nullopt;
    }
    if (!isDestinationPath((*parsed)["Destination"])) return std::nullopt;
    // A fresh object is filled instead of forwarding the parsed body, so any other field the
    // sender put in never reaches the channel.
    Value record = Value::object();
    record["X-Auth-Token"] = *token;
    record["Destination"] = (*parsed)["Destination"];
    record["EventTypes"] = (*parsed)["EventTypes"];
    return record;
}

RfResponse EventURIs::rfEPostSubscription(const RfRequest& request) const {
    // Shared by a body that fails the local checks and by a reply that is not true, so the client
    // sees the same 400 in both cases.
    auto refused = [] {
        return RedfishGlobals::makeResOfInputError(SUBSCRIBE_INVALID_TEXT, 400, SUBSCRIBE_INVALID_SOURCE);
    };
    std::optional<Value> record = subscriptionRecord(request.body);
    if (!record) return refused();
    ChannelRequest message;
    message.method = "setEventReportConf";
    message.requestData = std::move(*record);
    // This is the token of the current request. The X-Auth-Token inside the record is a separate
    // value, taken from the body's HttpHeaders.
    message.requestToken = request.token();
    const Value reply = redfishChannel()->send(message);
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    if (RedfishGlobals::isReplyObject(reply)) return RedfishGlobals::makeResponse(reply, reply["status"]);
    if (!RouteSupport::isTrue(reply)) return refused();
    return RfResponse::json(200, Value{{"status", 200}, {"message", "ok"}});
}

RfResponse EventURIs::rfSubscriptions(const RfRequest& request) const {
    std::optional<Value> templ = route::templateOf(root, "eventService.eventColl.subscriptions");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    // The query carries only the request token, not the SubcpId from the path, so the id does not
    // select a record here.
    const Value reply = redfishChannel()->getEventReportConf(request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    if (RedfishGlobals::isReplyObject(reply)) return RedfishGlobals::makeResponse(reply, reply["status"]);
    if (noSubscription(reply)) {
        // The id is text chosen by the client, so it goes through blankControls before it is
        // logged. The template is then answered without any subscription fields put in.
        log::httpLogger().debug("Event not configed, subcpID:%s.",
                                RouteSupport::blankControls(request.pathVar("SubcpId")));
    } else if (reply.is_object()) {
        // Only these two: the record's token is the BMC's secret.
        Value shown = Value::object();
        // The reply is const, so a missing key cannot be read with [] and has to be tested first;
        // an absent field is simply left out of shown.
        if (reply.contains("Destination")) shown["Destination"] = reply["Destination"];
        if (reply.contains("EventTypes")) shown["EventTypes"] = reply["EventTypes"];
        RedfishGlobals::replaceKVList(*templ, shown);
    } else {
        return RedfishGlobals::make500Resp();
    }
    return route::answerFilled(request, *templ);
}

RfResponse EventURIs::rfUpdateService(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "updateService";
    // The update service root is read through the "OS" model, with its own error text for a failed
    // query.
    spec.model = "OS";
    spec.errorText = std::string(UPDATE_QUERY_ERROR);
    return RedfishGlobals::readResource(*root, request, spec);
}

RfResponse EventURIs::rfEventReceiver(const RfRequest& request) const {
    log::httpLogger().info("Recveive a meesage.");
    // The body is passed on unparsed, so judging its content is left to the other side of the
    // channel and receiverAnswer only translates the verdict.
    return receiverAnswer(redfishChannel()->eventReceiverHandle(request.body, request.token()));
}

RfResponse EventURIs::rfEventReceiverAlert(const RfRequest& request) const {
    log::httpLogger().info("Recveive a Tarn event meesage.");
    return receiverAnswer(redfishChannel()->alertReceiverHandle(request.body, request.token()));
}

}  // namespace kelo
