// The event service routes: the BMC's one subscription to the agent's events
// (set and read back, never with its token), the two receivers of the BMC's
// own events, and the update service root.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

#include <optional>
#include <string>

namespace kelo {

class EventURIs : public RouteGroup {
public:
    static constexpr std::string_view SUBSCRIBE_INVALID_TEXT = "Parameter is invalid";
    static constexpr std::string_view SUBSCRIBE_INVALID_SOURCE = "Post Subscriptions. Because of";

    EventURIs() : RouteGroup("Event") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfEventService(const RfRequest& request) const;
    RfResponse rfEGetSubscriptionEntity(const RfRequest& request) const;
    RfResponse rfEPostSubscription(const RfRequest& request) const;
    RfResponse rfSubscriptions(const RfRequest& request) const;
    RfResponse rfUpdateService(const RfRequest& request) const;
    RfResponse rfEventReceiver(const RfRequest& request) const;
    RfResponse rfEventReceiverAlert(const RfRequest& request) const;

    // The subscription record {"X-Auth-Token", "Destination", "EventTypes"}
    // built from the BMC's POST body, or nullopt (logged) when the body is
    // refused.
    static std::optional<Value> subscriptionRecord(const std::string& body);
    // A destination the event push may use: a text holding an absolute path
    // ("/" and more), never a URL of its own (scheme, "@" or a leading "//"),
    // so the push always goes to the registered BMC.
    static bool isDestinationPath(const Value& destination);
};

}  // namespace kelo
