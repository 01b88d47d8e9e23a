/*
 * Builds complete answers from a node's template, a collector reply, or both. The template answers
 * start from a private copy and put the path's plug-in pair in last, while the reply answers turn
 * status and message into an HTTP response.
 */
#include "bin/RedfishServer/route/RouteSupport.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSteps.h"

namespace kelo {

RfResponse RouteSupport::templateAnswer(const RfServiceRoot& root, std::string_view node, const RfRequest& request) {
    std::optional<Value> templ = route::templateOf(&root, node);
    if (!templ) return RedfishGlobals::make404ErrorResp();
    return route::answerFilled(request, *templ);
}

RfResponse RouteSupport::readItem(const RfServiceRoot& root, const RfRequest& request, const ItemSpec& spec) {
    RedfishGlobals::CheckedPara id = RedfishGlobals::checkPara(spec.idName, request.pathVar(spec.idName));
    if (id.error) return *id.error;
    std::optional<Value> templ = route::templateOf(&root, spec.node);
    if (!templ) return RedfishGlobals::make404ErrorResp();
    // The model is asked with the checked text of the id, not the raw path variable; an item has
    // one id, so the other three stay null.
    const Value reply = redfishChannel()->libRESTfulGetInterface(spec.model, false, id.text, nullptr, nullptr,
                                                                 nullptr, request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    bool linkRemoved = false;
    if (!spec.disabledModule.empty()) {
        linkRemoved = RedfishGlobals::popDisabledResource(request.pathVar("sms"), request.pathVar("smsID"),
                                                          spec.disabledModule, spec.disabledAction, *templ,
                                                          spec.disabledLink);
    }
    // On another status the ids and links are left as they are, and updateJsonOfList gets the
    // reply to form the answer from.
    if (RedfishGlobals::replyStatus(reply) == 200) {
        RedfishGlobals::replaceId(*templ, id.text);
        for (const ItemLink& link : spec.links) {
            // This link was taken out of the template above, so there is nothing left to rewrite.
            if (linkRemoved && link.member == spec.disabledLink) continue;
            RedfishGlobals::replaceLinkId(*templ, link.member, link.placeholder, id.text);
        }
    }
    return RedfishGlobals::updateJsonOfList(std::move(*templ), reply, RedfishGlobals::DEFAULT_QUERY_ERROR,
                                            request.pathVar("sms"), request.pathVar("smsID"));
}

// The reply must hold both members; callers check its form first.
RfResponse RouteSupport::statusReply(const Value& reply) {
    return RedfishGlobals::makeResponse(reply.at("message"), reply.at("status"));
}

RfResponse RouteSupport::okOrStatusReply(const Value& reply) {
    if (!RedfishGlobals::isReplyObject(reply)) return RedfishGlobals::make500Resp();
    if (RedfishGlobals::replyStatus(reply) == 200) return RfResponse::json(200, Value{{"status", 200}, {"message", "ok"}});
    // Status and message are wrapped in a new object, so other members of the reply stay out of
    // the body. statusReply passes the message itself instead.
    return RedfishGlobals::makeResponse(Value{{"status", reply["status"]}, {"message", reply["message"]}},
                                        reply["status"]);
}

// Strings and containers count by emptiness, not content: "0" and [0] are true, while 0.0 and ""
// are false.
bool RouteSupport::isTrue(const Value& reply) {
    if (reply.is_null()) return false;
    if (reply.is_boolean()) return reply.get<bool>();
    if (reply.is_number_integer()) return reply.get<int64_t>() != 0;
    if (reply.is_number_unsigned()) return reply.get<uint64_t>() != 0;
    if (reply.is_number_float()) return reply.get<double>() != 0.0;
    if (reply.is_string()) return !reply.get_ref<const std::string&>().empty();
    return !reply.empty();
}

std::string RouteSupport::blankControls(std::string_view text) {
    std::string clean(text);
    for (char& c : clean) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall below 0x20;
        // the cast keeps them from being blanked. "a\r\nb" becomes "a", two blanks, "b", so the
        // length stays the same.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return clean;
}

}  // namespace kelo
