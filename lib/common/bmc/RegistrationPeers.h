// What the registration with the BMC reaches beyond the IPMI channel: the
// dispatcher's shared agent state, the HTTPS client towards the BMC's
// Redfish service, and the subscriptions and BMC alerts that follow each
// registration. Each lives above this library (the dispatcher in bin/, the
// Redfish client and the subscriptions in later rooms), so the owner installs
// its implementation at the collector service's start; until then there is
// none and the registration does without.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kelo {

// The dispatcher as the BMC link and the agent's own collectors reach it:
// the shared state that the supervisor reads through the collector
// heartbeat and the Redfish server through its plug-in paths, the agent
// token, the BMC's event subscription, and the dispatcher's requests to the
// BMC.
class AgentSharedState {
public:
    virtual ~AgentSharedState() = default;
    // {"registered", "offline"}.
    virtual void setTARNRegInfo(const Value& regInfo) = 0;
    // [plug-in name, plug-in id].
    virtual void setTARNSmsInfo(const Value& nameAndId) = 0;
    virtual void setRestartRedfishInfo(bool restart) = 0;
    // The event report configuration, or null to clear it.
    virtual void setEventReportConf(const Value& subscription) = 0;
    // A copy of it, or null.
    virtual Value getEventReportConf() = 0;
    // [interface name, interface index] of the link to the BMC, or null
    // before the Redfish server stored it.
    virtual Value getKeloNicInfo() = 0;
    // The token every protected channel request must carry from now on.
    virtual void setKELOToken(const std::string& token) = 0;
    // A new token from the agent-token model's generator; none when it
    // made none.
    virtual std::optional<std::string> regernateToken() = 0;
    // A Redfish request to the BMC with a fresh BMC token:
    // {"status_code", "content"}, or false when none came.
    virtual Value redfishToBmcGet(const std::string& path, int timeoutSeconds, const std::string& method,
                                  const Value& payload) = 0;
};

struct BmcRestResponse {
    int statusCode = 0;
    std::string body;
};

// One HTTPS request to the BMC's Redfish service with the token as
// X-Auth-Token and content type "application/json".
class BmcRestClient {
public:
    virtual ~BmcRestClient() = default;
    // nullopt when no response came (refused, timed out, TLS failure).
    virtual std::optional<BmcRestResponse> request(const std::string& method, const std::string& address,
                                                   const std::string& port, const std::string& path,
                                                   const Value& body, const std::string& token,
                                                   std::chrono::milliseconds timeout) = 0;
};

// The subscriptions (Subscribe) and BMC alerts (TarnAlert) as the
// registration drives them.
class BmcSubscriptions {
public:
    virtual ~BmcSubscriptions() = default;
    virtual void delHistorySubscription() = 0;
    // The resource-event subscription, or with isAlert the alert one.
    virtual bool postSubscribeRegister(bool isAlert) = 0;
    // Tarn_event is on.
    virtual bool isNeedSubscribe() = 0;
    // Reads the BMC's current health events; true on success.
    virtual bool handleHealthEvent() = 0;
    // How long pushed alerts are compared with the list just read.
    virtual std::chrono::seconds checkDuration() const = 0;
    virtual void setCheckReportAlertTime(Clock::SystemTime until) = 0;
    virtual void setDoneGetBMCAlert(bool done) = 0;
};

// The process's implementations; nullptr clears one.
void setAgentSharedState(std::shared_ptr<AgentSharedState> state);
std::shared_ptr<AgentSharedState> agentSharedState();
void setBmcRestClient(std::shared_ptr<BmcRestClient> client);
std::shared_ptr<BmcRestClient> bmcRestClient();
void setBmcSubscriptions(std::shared_ptr<BmcSubscriptions> subscriptions);
std::shared_ptr<BmcSubscriptions> bmcSubscriptions();

}  // namespace kelo
