// What the dispatcher reaches beyond itself: the model registry, the
// collector service that started the channel, and the BMC link. The
// collector service installs the real ones at its start; tests install the
// doubles of testsupport/FakeAdapterServices.h.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <optional>
#include <string>

namespace kelo {

// The model operations of the registry (LibAdapter) that the dispatcher
// routes the channel's model requests to.
class ModelRegistry {
public:
    virtual ~ModelRegistry() = default;
    // A reply object, or the named operation's own result when func is set.
    virtual Value libRESTfulGetInterface(const Value& modelName, bool needList, const Value& item1, const Value& item2,
                                         const Value& item3, const Value& item4, const Value& func) = 0;
    // A reply object.
    virtual Value libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                                      bool needList, const Value& item1, const Value& item2, const Value& item3,
                                      const Value& item4) = 0;
};

// The collector service's timer operations, served as channel methods.
class CollectorService {
public:
    virtual ~CollectorService() = default;
    // Result pairs as values: [code, text].
    virtual Value startTimers() = 0;
    virtual Value startAfterTimer() = 0;
    virtual Value stopTimers() = 0;
};

// The BMC's subscriptions (Subscribe of the BMC link).
class SubscribeService {
public:
    virtual ~SubscribeService() = default;
    // The subscription token (text), or null before the first subscription.
    virtual Value getSubscribeToken() = 0;
    virtual bool BMCResourceSubscribeRegister(const Value& resourceUrls, const Value& requesterId) = 0;
    // Both take the whole request text as it came over the channel.
    virtual bool BMCResourceSubscribeHandle(const std::string& requestText) = 0;
    virtual bool TarnAlertSubscribeHandle(const std::string& requestText) = 0;
    virtual Value getResourceData(const Value& requesterId) = 0;
    virtual Value checkIfDataAvailable(const Value& requesterId) = 0;
};

struct BmcResponse {
    int statusCode = 0;
    std::string body;
};

// The registration and the HTTP client towards the BMC's Redfish service
// (Register, RegInfo and ClassREST of the BMC link).
class BmcLink {
public:
    virtual ~BmcLink() = default;
    // True when the BMC answered the token request and its token was stored.
    virtual bool refreshToken() = 0;
    // {TarnIpStr, TarnPortStr, TarnToken, TarnSmsID, restfulOffLine}.
    virtual Value getRegInfo() = 0;
    // One HTTPS request with token as X-Auth-Token; nullopt when no answer came.
    virtual std::optional<BmcResponse> request(const std::string& token, const std::string& method,
                                               const std::string& address, const std::string& port,
                                               const std::string& path, const Value& payload,
                                               std::chrono::milliseconds timeout) = 0;
};

}  // namespace kelo
