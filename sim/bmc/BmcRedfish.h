// A stand-in for the BMC's Redfish service, the HTTPS side of the BMC that
// the agent calls: the event service (the agent's subscriptions at the BMC
// and the BMC's event listener that receives the agent's events), the URL
// white list, the system resource with its health events, and any resource a
// test sets. Requests must carry the BMC token; events the event token the
// BMC gave the agent when it subscribed to the agent's event service.
//
// A front door of its own accepts each connection and either hands it to
// the HTTPS server behind it, closes it at once (refused) or holds it open
// unanswered (hung), as scripted. Every request and every refused or hung
// connection is recorded; the records are what tests assert on.
//
// It also plays the BMC as a client of the agent: it subscribes to the
// agent's event service with the agent token and posts events to the
// destinations the agent gave in its own subscriptions.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelo::sim {

using SteadyTime = std::chrono::steady_clock::time_point;

// One request, or one connection that got no answer (Dropped: the request
// was read and its connection closed unanswered).
struct RedfishRecord {
    enum class Outcome { Answered, Refused, Hung, Dropped };
    Outcome outcome = Outcome::Answered;
    std::string method;
    std::string path;
    std::string token;  // X-Auth-Token as sent
    std::string host;   // the Host header
    std::string contentType;
    std::string body;
    int status = 0;  // the answer's status; 0 when not answered
    SteadyTime at;
};

// How the next connections or requests are treated.
struct RedfishRule {
    enum class Kind {
        Status,  // a request of that method and path gets this answer
        Refuse,  // a connection is closed as soon as it is accepted
        Hang,    // a connection is held open and never answered
        Drop,    // a request of that method and path is read, then its connection closed unanswered
    };
    Kind kind = Kind::Status;
    std::string method;  // Status and Drop; empty: every method
    std::string path;    // Status and Drop; empty: every path, else the exact path
    int status = 500;
    std::string body;
    // Status: the answer comes after it (a hang once the request was sent);
    // Hang: how long the connection is held (0: until stop).
    std::chrono::milliseconds delay{0};
    int times = -1;  // -1: until the script is cleared

    static RedfishRule answer(std::string method, std::string path, int status, int times = -1,
                              std::string body = {});
    static RedfishRule drop(std::string method, std::string path, int times = -1);
    static RedfishRule refuse(int times = -1);
    static RedfishRule hang(int times = -1, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
};

class BmcRedfish {
public:
    static constexpr const char* SUBSCRIPTIONS = "/redfish/v1/EventService/Subscriptions";
    static constexpr const char* SYSTEMS = "/redfish/v1/Systems";
    static constexpr const char* SYSTEM = "/redfish/v1/Systems/1";
    static constexpr const char* HEALTH_LOG = "/redfish/v1/Systems/1/LogServices/Log1";
    static constexpr const char* DEFAULT_EVENT_DESTINATION = "/redfish/v1/EventListener/Kelo";

    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: a free port
        std::string smsId = "/Sms/1";
        // The token every request but an event post must carry; none: no check.
        std::function<std::string()> bmcToken;
        // The path of the BMC's event listener it hands the agent.
        std::string eventDestination = DEFAULT_EVENT_DESTINATION;
    };

    explicit BmcRedfish(Options options);
    ~BmcRedfish();
    BmcRedfish(const BmcRedfish&) = delete;
    BmcRedfish& operator=(const BmcRedfish&) = delete;

    void start();
    void stop();
    uint16_t port() const;
    const std::string& address() const { return options_.address; }

    // The SHA-256 digest of its certificate (DER) as lower-case hex.
    std::string certificateFingerprint() const;
    // A new key and certificate, presented from the next connection on.
    void renewCertificate();

    // --- What the agent reads ----------------------------------------------
    // A GET of that exact path answers the body with 200.
    void setResource(const std::string& path, Value body);
    // The health events of the system log (its Oem member's HealthEvent).
    void setHealthEvents(Value events);

    // --- The agent's subscriptions at this BMC -----------------------------
    struct Subscription {
        std::string id;
        Value body;  // as posted
    };
    std::vector<Subscription> subscriptions() const;
    // Adds one as if an earlier run of the agent had posted it; its id.
    std::string addSubscription(Value body);

    // --- Events the agent posted to the event listener ---------------------
    std::vector<Value> events() const;

    // --- Records -------------------------------------------------------------
    std::vector<RedfishRecord> requests() const;
    std::vector<RedfishRecord> requests(const std::string& method, const std::string& path) const;
    size_t requestCount() const;
    void clearRequests();
    std::optional<RedfishRecord> waitFor(const std::function<bool(const RedfishRecord&)>& accept,
                                         std::chrono::milliseconds timeout, size_t from = 0) const;

    // --- Script --------------------------------------------------------------
    // Rules apply in the order given, each to its next `times` matches.
    void script(RedfishRule rule);
    void clearScript();
    // [{"action": "status"|"drop"|"refuse"|"hang", "method", "path", "code",
    //   "body", "delayMs", "times"}]; an error text, empty when all taken.
    std::string scriptFromJson(const Value& rules);

    // --- The BMC as a client of the agent -------------------------------------
    struct AgentReply {
        int status = 0;  // 0: no answer
        std::string body;
    };
    // Subscribes to the agent's event service (agentUrl: "https://host:port")
    // with the agent token, naming its event listener and a fresh event token.
    AgentReply subscribeToAgent(const std::string& agentUrl, const std::string& agentToken);
    // The token the agent must send with its events ("" before a subscription).
    std::string eventToken() const;
    // Posts the body to the destination of the agent's subscription whose
    // destination ends in EventReceiverAlert (alert) or EventReceiver, with
    // the headers that subscription asked for.
    AgentReply pushToAgent(bool alert, const Value& body);
    // A GET of an agent URL with the token, for probes.
    static AgentReply getFromAgent(const std::string& url, const std::string& token);

    // Requests it answers with 401 after a bad token; for tests.
    int unauthorizedCount() const;

private:
    struct Certificate;
    struct Server;
    struct Connection;

    void startServer();
    void stopServer();
    void acceptLoop();
    void pump(int client, int backend);
    std::optional<RedfishRule> takeConnectionRule();
    std::optional<RedfishRule> takeRequestRule(const std::string& method, const std::string& path);
    void record(RedfishRecord entry);
    void closeHeld(bool all);

    Options options_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex serverMutex_;  // the server behind the front door
    std::unique_ptr<Server> server_;
    std::shared_ptr<Certificate> certificate_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<RedfishRule> script_;
    std::vector<RedfishRecord> records_;
    std::map<std::string, Value> resources_;
    Value healthEvents_ = Value::array();
    std::vector<Subscription> subscriptions_;
    int nextSubscription_ = 1;
    std::vector<Value> events_;
    std::string eventToken_;
    int unauthorized_ = 0;
    // Connections held open by a hang rule, with the time they are let go.
    std::vector<std::pair<int, SteadyTime>> held_;
    // The front door's ports towards the server whose answer a drop rule
    // holds back; the pump closes those connections instead.
    std::set<int> dropping_;
    struct Pump {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Pump> pumps_;
};

}  // namespace kelo::sim
