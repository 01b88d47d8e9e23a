/*
 * Takes a read route from the path ids through the node's template to the collector's reply.
 * readRoute joins the steps: checkIds yields the checked ids, templateOf a copy the handler may
 * change, and channelGet the reply. A step that fails leaves its answer in error, so a handler
 * looks there before it uses the rest.
 */
#include "bin/RedfishServer/route/RouteSteps.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"

namespace kelo::route {

std::string sms(const RfRequest& request) { return request.pathVar("sms"); }
std::string smsID(const RfRequest& request) { return request.pathVar("smsID"); }

// Stops at the first id that fails; ids then holds just those before it, so error must be looked
// at first.
PathIds checkIds(const RfRequest& request, const std::vector<std::string_view>& names) {
    PathIds checked;
    for (const std::string_view name : names) {
        RedfishGlobals::CheckedPara para = RedfishGlobals::checkPara(name, request.pathVar(name));
        if (para.error) {
            checked.error = std::move(para.error);
            return checked;
        }
        checked.ids.push_back(std::move(para.text));
    }
    return checked;
}

// A null root, an unknown node and a node without data all end as nullopt.
std::optional<Value> templateOf(const RfServiceRoot* root, std::string_view node) {
    const RfResource* resource = root ? root->node(node) : nullptr;
    return resource ? resource->copyTemplate() : std::nullopt;
}

RouteRead readRoute(const RfServiceRoot* root, const RfRequest& request, std::string_view node, std::string_view model,
                    bool needList, const std::vector<std::string_view>& idNames, const BeforeRead& before) {
    RouteRead read;
    PathIds path = checkIds(request, idNames);
    if (path.error) {
        read.error = std::move(path.error);
        return read;
    }
    read.ids = std::move(path.ids);
    std::optional<Value> templ = templateOf(root, node);
    if (!templ) {
        read.error = RedfishGlobals::make404ErrorResp();
        return read;
    }
    read.templ = std::move(*templ);
    // Runs before the channel is asked, so its changes to the template are made even when the
    // token is then refused.
    if (before) before(read.templ, read.ids);
    read.reply = channelGet(model, needList, read.ids, request.token());
    if (isTokenRefusal(read.reply)) read.error = RedfishGlobals::make401Resp();
    return read;
}

bool hasData(const RfServiceRoot* root, std::string_view node) {
    const RfResource* resource = root ? root->node(node) : nullptr;
    return resource && resource->hasData();
}

// An index past the end gives null: with the single id "7" channelGet sends "7", null, null, null.
// Ids after the fourth are not sent.
Value itemAt(const std::vector<std::string>& ids, size_t index) {
    return index < ids.size() ? Value(ids[index]) : Value();
}

Value channelGet(std::string_view model, bool needList, const std::vector<std::string>& ids, const Value& token) {
    const Value reply = redfishChannel()->libRESTfulGetInterface(std::string(model), needList, itemAt(ids, 0),
                                                                 itemAt(ids, 1), itemAt(ids, 2), itemAt(ids, 3), token);
    RedfishGlobals::logChannelReply(model, reply);
    return reply;
}

void replaceOwnLink(Value& templ, std::string_view placeholder, std::string_view id) {
    if (!templ.is_object()) return;
    const auto link = templ.find("@odata.id");
    if (link != templ.end() && link->is_string()) {
        *link = RedfishGlobals::replaceAll(link->get<std::string>(), placeholder, id);
    }
}

RfResponse answerFilled(const RfRequest& request, const Value& templ) {
    // The pair is replaced in the serialized text, not member by member, so nested values need no
    // walk.
    return RfResponse::text(200,
                            RedfishGlobals::replacePluginNameAndID(toJsonText(templ), sms(request), smsID(request)));
}

}  // namespace kelo::route
