// The Redfish server's road to the collector service: one request record per
// call over the local request channel, answered with the parsed reply.
//
// A transport failure (no connection, a refused certificate, a broken
// exchange, no answer within the time-out) is not a reply: it is thrown as
// ChannelFailure, and the web core answers it with the 500 reply. So a
// handler never mistakes the channel's own failure for a collector's answer.
#pragma once

#include "lib/common/channel/SocketModel.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelo {

// The channel's request record.
using ChannelRequest = SocketModel;

class ChannelFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RedfishChannel {
public:
    // Request threads never wait longer for the collector service.
    static constexpr std::chrono::seconds CALL_TIMEOUT{90};

    virtual ~RedfishChannel() = default;

    // One request: the reply as JSON, else in the printed form, else the text
    // itself; null for an empty reply. Throws ChannelFailure.
    virtual Value send(const ChannelRequest& request) = 0;

    // The client calls of the channel, built on send().
    Value libRESTfulGetInterface(const Value& modelName, bool needList, const Value& item1, const Value& item2,
                                 const Value& item3, const Value& item4, const Value& token);
    Value libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                              bool needList, const Value& item1, const Value& item2, const Value& item3,
                              const Value& item4, const Value& token);
    // Up to four items, padded with null.
    Value libRESTfulFuncWithToken(const Value& modelName, const Value& itemList, const Value& func,
                                  const Value& token);
    Value getTarnSmsInfo(const Value& token);
    Value getTimersCfg();
    Value isVethMode();
    Value setKeloNicInfo(const Value& nicInfo);
    Value configIP(const Value& ipConfig);
    Value getEventReportConf(const Value& token);
    Value eventReceiverHandle(const Value& data, const Value& token);
    Value alertReceiverHandle(const Value& data, const Value& token);
    // true when an event carrying the token would be admitted; nothing is handled.
    Value checkSubscribeToken(const Value& token);

private:
    // A request that carries the agent token: a refusal tells the token gate.
    Value sendWithAgentToken(const ChannelRequest& request);
};

// The process's channel; every request thread shares it.
void setRedfishChannel(std::shared_ptr<RedfishChannel> channel);
// Throws ChannelFailure when none is set.
std::shared_ptr<RedfishChannel> redfishChannel();

// A reply that refuses the caller's token: a list whose first element is 401.
bool isTokenRefusal(const Value& reply);

}  // namespace kelo
