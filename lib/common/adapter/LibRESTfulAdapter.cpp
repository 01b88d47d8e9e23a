/*
 * Every channel call here packs its arguments into one SocketModel, hands it to sendAndParseResult
 * and returns the parsed reply as a Value. The first constructor argument is the operation name
 * the other side looks up, and it does not always equal the method's name. Calls that take a token
 * pass it as the last constructor argument or set requestToken before sending. An adapter keeps
 * only its time-out and a client reference, so one call leaves nothing behind in it for the next.
 * Only setEventReportConf checks its input and can return without sending.
 */
#include "lib/common/adapter/LibRESTfulAdapter.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <thread>

namespace kelo {

// The client is held by reference and not owned, so a client passed in must outlive the adapter.
LibRESTfulAdapter::LibRESTfulAdapter(KeloSocket::Timeout timeout, KeloSocket::Client& client)
    : timeout_(timeout), client_(client) {}

// A non-zero code means the exchange itself failed, and the code and text pair becomes a reply
// object. Errors reported by the operation arrive with code 0 and go through the parser like any
// other reply.
Value LibRESTfulAdapter::sendAndParseResult(const SocketModel& record) const {
    const ResultPair sent = client_.sendMsg(record.getSocketInfo(), timeout_);
    if (sent.code != 0) return CommonMethods::getJsonErrorByArray(sent);
    // The type check keeps get<std::string>() from throwing on data that is not text; such data is
    // parsed as an empty reply.
    return KeloSocket::parseReplyText(sent.data.is_string() ? sent.data.get<std::string>() : std::string());
}

// The type tests come before get, so any JSON value can be passed in. The pair [401, "..."] fails
// as a non-object, and {"status": "200"} fails because text is not an integer.
bool LibRESTfulAdapter::checkStatusIsOk(const Value& reply) {
    if (!reply.is_object()) return false;
    const auto it = reply.find("status");
    return it != reply.end() && it->is_number_integer() && it->get<int64_t>() == 200;
}

// Sends the operation libRESTfulGetInterface, whereas the method of that name below sends
// libRESTfulInterface with "GET". This one can name a func and carries no token.
Value LibRESTfulAdapter::libRESTfulCallInterface(const Value& modelName, bool needList, const Value& item1,
                                                 const Value& item2, const Value& item3, const Value& item4,
                                                 const Value& func) const {
    return sendAndParseResult(
        SocketModel("libRESTfulGetInterface", modelName, nullptr, nullptr, needList, item1, item2, item3, item4, func));
}

Value LibRESTfulAdapter::libRESTfulFuncWithToken(const Value& modelName, const Value& itemList, const Value& func,
                                                 const Value& token) const {
    // Slots start as null, so a short list leaves the rest absent: ["1", "2"] fills item1 and
    // item2 only. Members past the fourth are ignored, and a value that is not an array gives four
    // nulls.
    Value items[4];
    if (itemList.is_array()) {
        for (size_t i = 0; i < 4 && i < itemList.size(); ++i) items[i] = itemList[i];
    }
    return sendAndParseResult(SocketModel("libRESTfulGetInterface", modelName, nullptr, nullptr, false, items[0],
                                          items[1], items[2], items[3], func, token));
}

// A read through the general request operation: the type is fixed to "GET", and request data and
// func are null so that the token lands in the last position.
Value LibRESTfulAdapter::libRESTfulGetInterface(const Value& modelName, bool needList, const Value& item1,
                                                const Value& item2, const Value& item3, const Value& item4,
                                                const Value& token) const {
    return sendAndParseResult(
        SocketModel("libRESTfulInterface", modelName, "GET", nullptr, needList, item1, item2, item3, item4, nullptr, token));
}

Value LibRESTfulAdapter::libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                                             bool needList, const Value& item1, const Value& item2, const Value& item3,
                                             const Value& item4, const Value& token) const {
    return sendAndParseResult(SocketModel("libRESTfulInterface", modelName, requestType, requestData, needList, item1,
                                          item2, item3, item4, nullptr, token));
}

Value LibRESTfulAdapter::getTarnSmsInfo(const Value& token) const {
    SocketModel record("getTarnSmsInfo", nullptr);
    record.requestToken = token;
    return sendAndParseResult(record);
}

Value LibRESTfulAdapter::getEventReportConf(const Value& token) const {
    SocketModel record("getEventReportConf", nullptr);
    record.requestToken = token;
    return sendAndParseResult(record);
}

// The payload goes in the request data position, the fourth argument, with model name and request
// type left null.
Value LibRESTfulAdapter::setKeloNicInfo(const Value& nicInfo) const {
    return sendAndParseResult(SocketModel("setKeloNicInfo", nullptr, nullptr, nicInfo));
}

// Each rejected input is logged and answered with a plain false, not a reply object, and nothing
// is sent. checkStatusIsOk is false for that answer too.
Value LibRESTfulAdapter::setEventReportConf(const Value& subscription, const Value& token) const {
    log::Logger& logger = log::httpLogger();
    if (subscription.is_null()) {
        logger.error("Parameter is none.");
        return false;
    }
    Value record;
    if (subscription.is_object()) {
        record = subscription;
    } else if (subscription.is_string()) {
        // Text that parses but is not an object, such as "[1]", is rejected as well, because the
        // lookups below need an object.
        std::optional<Value> parsed = parseJsonText(subscription.get<std::string>());
        if (!parsed || !parsed->is_object()) {
            logger.error("Parameter is invalid.");
            return false;
        }
        record = std::move(*parsed);
    } else {
        logger.error("Parameter is invalid.");
        return false;
    }
    Value authToken;
    // Tracked apart from the token, since a header whose X-Auth-Token is null still counts as
    // present.
    bool found = false;
    const auto headers = record.find("HttpHeaders");
    if (headers != record.end() && headers->is_array()) {
        // The first header object with the key wins. The contains test must precede the lookup,
        // because operator[] on a const object requires the key to exist.
        for (const Value& header : *headers) {
            if (header.is_object() && header.contains("X-Auth-Token")) {
                authToken = header["X-Auth-Token"];
                found = true;
                break;
            }
        }
    }
    if (!found) {
        logger.error("Parameter is invalid because of no HttpHeaders");
        return false;
    }
    // Tests presence only; the values are forwarded as they are, whatever their type.
    if (!record.contains("Destination") || !record.contains("EventTypes")) {
        logger.error("Parameter is invalid because of has no Destination or EventTypes");
        return false;
    }
    Value reduced = Value::object();
    reduced["X-Auth-Token"] = authToken;
    reduced["Destination"] = record["Destination"];
    reduced["EventTypes"] = record["EventTypes"];
    SocketModel request("setEventReportConf", nullptr, nullptr, reduced);
    // Two tokens travel here: the one in the data comes from the subscription's own headers, while
    // requestToken is the one the caller passes for this request.
    request.requestToken = token;
    return sendAndParseResult(request);
}

Value LibRESTfulAdapter::socketHeartBeat() const { return sendAndParseResult(SocketModel("socketHeartBeat", nullptr)); }
// The operation sent is the plural "startTimers"; the name has to match what the receiver knows.
Value LibRESTfulAdapter::startTimer() const { return sendAndParseResult(SocketModel("startTimers", nullptr)); }
Value LibRESTfulAdapter::startAfterTimer() const { return sendAndParseResult(SocketModel("startAfterTimer", nullptr)); }

// The second request goes out even when the first failed, and its reply is dropped. The calling
// thread is blocked for both exchanges and the pause between them.
Value LibRESTfulAdapter::stopTimers() const {
    const SocketModel record("stopTimers", nullptr);
    Value first = sendAndParseResult(record);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sendAndParseResult(record);
    return first;
}

Value LibRESTfulAdapter::getTimersCfg() const { return sendAndParseResult(SocketModel("getTimersCfg", nullptr)); }
Value LibRESTfulAdapter::isVethMode() const { return sendAndParseResult(SocketModel("isVethMode", "Register")); }

// The four settings travel by position as item1 to item4, so their order is part of the protocol
// with the receiver.
Value LibRESTfulAdapter::setupNtkService(const Value& isTcp, const Value& isStop, const Value& reqPort,
                                         const Value& switchToCdev) const {
    return sendAndParseResult(
        SocketModel("setupNtkService", "NetworkService", nullptr, nullptr, false, isTcp, isStop, reqPort, switchToCdev));
}

Value LibRESTfulAdapter::configIP(const Value& ipConfig) const {
    return sendAndParseResult(SocketModel("configIP", nullptr, nullptr, ipConfig));
}

// All four arguments are items, including method and payload; the request type and data positions
// stay null. The timeout item is sent along as a value, whereas timeout_ is what this side gives
// the channel client.
Value LibRESTfulAdapter::redfishToBmcGet(const Value& url, const Value& timeout, const Value& method,
                                         const Value& payload) const {
    return sendAndParseResult(SocketModel("redfishToBmcGet", nullptr, nullptr, nullptr, false, url, timeout, method, payload));
}

// Same layout as redfishToBmcGet, except that the third item is the save path instead of the
// method.
Value LibRESTfulAdapter::redfishToBmcDownload(const Value& url, const Value& timeout, const Value& savePath,
                                              const Value& payload) const {
    return sendAndParseResult(
        SocketModel("redfishToBmcDownload", nullptr, nullptr, nullptr, false, url, timeout, savePath, payload));
}

// The requester id is the second item here but the first in the two calls that query the
// subscription.
Value LibRESTfulAdapter::subscribeBmcRegister(const Value& resourceList, const Value& requesterId) const {
    return sendAndParseResult(
        SocketModel("subscribeBmcRegister", nullptr, nullptr, nullptr, false, resourceList, requesterId));
}

Value LibRESTfulAdapter::checkSubscribeResourceData(const Value& requesterId) const {
    return sendAndParseResult(
        SocketModel("checkSubscribeResourceData", nullptr, nullptr, nullptr, false, requesterId));
}

Value LibRESTfulAdapter::getSubscribeResourceData(const Value& requesterId) const {
    return sendAndParseResult(SocketModel("getSubscribeResourceData", nullptr, nullptr, nullptr, false, requesterId));
}

// Sent as "bmcSubscribeHandle", with the event as request data; alertReceiverHandle differs only
// in its operation name.
Value LibRESTfulAdapter::eventReceiverHandle(const Value& data, const Value& token) const {
    SocketModel record("bmcSubscribeHandle", nullptr, nullptr, data);
    record.requestToken = token;
    return sendAndParseResult(record);
}

Value LibRESTfulAdapter::alertReceiverHandle(const Value& data, const Value& token) const {
    SocketModel record("bmcAlertSubscribeHandle", nullptr, nullptr, data);
    record.requestToken = token;
    return sendAndParseResult(record);
}

}  // namespace kelo
