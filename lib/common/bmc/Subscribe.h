// The agent's subscriptions at the BMC's own event service, and the BMC's
// events that come back through them. Two subscriptions: one for the BMC
// resources that other agent processes (the forwarding service) asked to
// follow, one for the BMC's alerts. Their bodies come from
// lib/common/config/BmcSubscribeMsg.ini and BmcSubscribeAlertMsg.ini, with
// the agent's receiver routes as destinations and a subscription token of
// its own, which the BMC sends back with every event and the dispatcher
// admits the two handlers with. Before subscribing, the agent deletes the
// subscriptions earlier runs left with its destinations.
//
// One instance serves the process (shared()); tests make their own with the
// registration they run.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class Register;
class RegInfo;
class TarnAlert;

class Subscribe {
public:
    static constexpr std::string_view SUBSCRIBE_URL = "/redfish/v1/EventService/Subscriptions";
    static constexpr std::string_view RESOURCE_BODY_FILE = "lib/common/config/BmcSubscribeMsg.ini";
    static constexpr std::string_view ALERT_BODY_FILE = "lib/common/config/BmcSubscribeAlertMsg.ini";
    static constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10000};
    static constexpr int TOKEN_TRIES = 30;
    static constexpr std::chrono::seconds TOKEN_RETRY_INTERVAL{10};
    static constexpr std::string_view ALREADY_EXISTS = "The requested resource already exists.";

    struct Context {
        Clock* clock = nullptr;             // the real clock when null
        Register* registration = nullptr;   // Register::shared() when null
        RegInfo* regInfo = nullptr;         // RegInfo::shared() when null
        TarnAlert* alert = nullptr;         // TarnAlert::shared() when null
    };

    Subscribe();
    explicit Subscribe(Context context);
    ~Subscribe();
    Subscribe(const Subscribe&) = delete;
    Subscribe& operator=(const Subscribe&) = delete;

    static Subscribe& shared();

    // --- After each registration -------------------------------------------------
    // Posts the resource subscription, or with isAlert the alert one; true
    // when the BMC holds it.
    bool postSubscribeRegister(bool isAlert = false);
    // Deletes the BMC's subscriptions whose destination is one of the agent's.
    bool delHistorySubscription();

    // --- Request-channel methods -------------------------------------------------
    // Records the URLs for the requester and posts the resource subscription.
    bool BMCResourceSubscribeRegister(const Value& resourceList, const Value& pid);
    // The BMC's event body (its JSON text, or the record).
    bool BMCResourceSubscribeHandle(const Value& data);
    bool TarnAlertSubscribeHandle(const Value& data);
    // The content kept for the requester (then removed), or null.
    Value getResourceData(const Value& pid);
    // The subscription token, or null before the first subscription.
    Value getSubscribeToken() const;
    // Null for a requester that recorded nothing, else whether content waits.
    Value checkIfDataAvailable(const Value& pid);

    // --- Destinations -------------------------------------------------------------
    // The body file's content, or none (logged) when it is missing or empty.
    std::optional<Value> loadBody(bool isAlert, bool noteMissingPath = false);
    // The placeholders filled: the agent's address as the BMC reaches it,
    // its port and the plug-in path.
    std::string fillDestination(std::string destination);
    // "http://" at the front becomes "https://"; nothing else changes.
    static std::string withHttpsScheme(const std::string& destination);

    // Ends the token waits (the collector service's stop).
    void stop();

private:
    Register& registration() const;
    RegInfo& regInfo() const;
    TarnAlert& alert() const;
    Clock& clock() const { return *clock_; }
    bool waitForBmcToken();
    std::optional<std::string> subscriptionToken();
    bool judgeAnswer(int status, const std::string& body);
    // Hourly de-duplicated.
    bool needLog(const std::string& message);

    Context context_;
    Clock* clock_;
    StopSignal stop_;

    mutable std::mutex tokenMutex_;
    std::optional<std::string> token_;

    // resourceRecord and handleDataRecord, in recording order.
    mutable std::mutex recordMutex_;
    std::vector<std::pair<std::string, Value>> resourceRecord_;
    std::vector<std::pair<Value, std::string>> handleDataRecord_;

    std::mutex logMutex_;
    Value logMsgDict_ = Value::object();
};

}  // namespace kelo
