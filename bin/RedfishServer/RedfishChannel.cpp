/*
 * Turns each client call into a ChannelRequest and passes it to the virtual send(), which a
 * subclass implements. Calls with the agent token go through sendWithAgentToken, so that a refusal
 * reaches the token gate; the others use send() directly. The process's shared channel is kept
 * here too, and setRedfishChannel must have stored one before redfishChannel() can return it.
 */
#include "bin/RedfishServer/RedfishChannel.h"

#include "bin/RedfishServer/auth/TokenGate.h"

#include <atomic>

namespace kelo {

namespace {

// The static is created on first use, so it is ready whenever the first caller arrives. Being
// atomic, the pointer can be loaded by request threads while another thread stores a new one.
std::atomic<std::shared_ptr<RedfishChannel>>& processChannel() {
    static std::atomic<std::shared_ptr<RedfishChannel>> channel;
    return channel;
}

ChannelRequest named(std::string method) {
    ChannelRequest request;
    request.method = std::move(method);
    return request;
}

}  // namespace

void setRedfishChannel(std::shared_ptr<RedfishChannel> channel) { processChannel().store(std::move(channel)); }

// The caller gets its own shared_ptr, which keeps the channel alive through the call even if
// another is installed meanwhile.
std::shared_ptr<RedfishChannel> redfishChannel() {
    std::shared_ptr<RedfishChannel> channel = processChannel().load();
    if (!channel) throw ChannelFailure("The request channel is not set up.");
    return channel;
}

// The order of the tests matters: reply[0] is read only once the reply is known to be a non-empty
// list. [401, "text"] is a refusal; [], ["401"] and an object with status 401 are not.
bool isTokenRefusal(const Value& reply) {
    return reply.is_array() && !reply.empty() && reply[0].is_number_integer() && reply[0].get<int64_t>() == 401;
}

// The reply is returned unchanged even after the gate has been told, so callers still test it with
// isTokenRefusal. A 401 list with another text or a third element does not reach the gate.
Value RedfishChannel::sendWithAgentToken(const ChannelRequest& request) {
    Value reply = send(request);
    // The dispatcher's own refusal, not a collector's 401: the event
    // receivers' subscription token never comes this way, so it is one of
    // the agent token.
    if (isTokenRefusal(reply) && reply.size() == 2 && reply[1] == Value(std::string(TOKEN_REFUSED_TEXT)) &&
        request.requestToken.is_string()) {
        TokenGate::process().refused(request.requestToken.get_ref<const std::string&>());
    }
    return reply;
}

Value RedfishChannel::libRESTfulGetInterface(const Value& modelName, bool needList, const Value& item1,
                                             const Value& item2, const Value& item3, const Value& item4,
                                             const Value& token) {
    return libRESTfulInterface(modelName, "GET", nullptr, needList, item1, item2, item3, item4, token);
}

Value RedfishChannel::libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                                          bool needList, const Value& item1, const Value& item2, const Value& item3,
                                          const Value& item4, const Value& token) {
    ChannelRequest request = named("libRESTfulInterface");
    request.modelName = modelName;
    request.requestType = requestType;
    request.requestData = requestData;
    request.needList = needList;
    request.item1 = item1;
    request.item2 = item2;
    request.item3 = item3;
    request.item4 = item4;
    request.requestToken = token;
    return sendWithAgentToken(request);
}

Value RedfishChannel::libRESTfulFuncWithToken(const Value& modelName, const Value& itemList, const Value& func,
                                              const Value& token) {
    // The method sent differs from this function's name. libRESTfulGetInterface in turn goes out
    // as "libRESTfulInterface" with request type GET, so the names must not be matched up by eye.
    ChannelRequest request = named("libRESTfulGetInterface");
    request.modelName = modelName;
    Value* items[] = {&request.item1, &request.item2, &request.item3, &request.item4};
    if (itemList.is_array()) {
        // Items past the fourth are dropped: a list of five fills item1 to item4, and a list of
        // two sets only item1 and item2.
        for (size_t i = 0; i < 4 && i < itemList.size(); ++i) *items[i] = itemList[i];
    }
    request.func = func;
    request.requestToken = token;
    return sendWithAgentToken(request);
}

Value RedfishChannel::getTarnSmsInfo(const Value& token) {
    ChannelRequest request = named("getTarnSmsInfo");
    request.requestToken = token;
    return sendWithAgentToken(request);
}

Value RedfishChannel::getTimersCfg() { return send(named("getTimersCfg")); }

Value RedfishChannel::isVethMode() {
    ChannelRequest request = named("isVethMode");
    request.modelName = "Register";
    return send(request);
}

Value RedfishChannel::setKeloNicInfo(const Value& nicInfo) {
    ChannelRequest request = named("setKeloNicInfo");
    request.requestData = nicInfo;
    return send(request);
}

Value RedfishChannel::configIP(const Value& ipConfig) {
    ChannelRequest request = named("configIP");
    request.requestData = ipConfig;
    return send(request);
}

Value RedfishChannel::getEventReportConf(const Value& token) {
    ChannelRequest request = named("getEventReportConf");
    request.requestToken = token;
    return sendWithAgentToken(request);
}

// Uses send() directly because the token is a subscription token; sendWithAgentToken could report
// its refusal to the gate as one of the agent token. The same holds for the two calls below.
Value RedfishChannel::eventReceiverHandle(const Value& data, const Value& token) {
    ChannelRequest request = named("bmcSubscribeHandle");
    request.requestData = data;
    request.requestToken = token;
    return send(request);
}

Value RedfishChannel::alertReceiverHandle(const Value& data, const Value& token) {
    ChannelRequest request = named("bmcAlertSubscribeHandle");
    request.requestData = data;
    request.requestToken = token;
    return send(request);
}

Value RedfishChannel::checkSubscribeToken(const Value& token) {
    ChannelRequest request = named("checkSubscribeToken");
    request.requestToken = token;
    return send(request);
}

}  // namespace kelo
