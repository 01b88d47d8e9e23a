// The simulator's Redfish side as a client sees it: real HTTPS on loopback.
#include "sim/bmc/BmcRedfish.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

namespace kelo::sim {
namespace {

using namespace std::chrono_literals;

// Drives the simulated BMC's HTTPS service as a client would and checks both its replies and the
// record it keeps of its requests. The fixture starts a fresh service before each test; get and
// post open a new connection per call and send the token in X-Auth-Token. Script rules make the
// service misbehave on purpose, and setters fill in the resources it serves. The last test turns
// the roles round: a plain HTTP server on a second thread plays the agent, so that the service's
// own outgoing requests can be examined.
const std::string BMC_TOKEN = "bmc-token";

class BmcRedfishTest : public ::testing::Test {
protected:
    // The service must be listening before a test body runs, because client() asks it for its
    // port.
    void SetUp() override { service.start(); }

    // Each call builds a new client and thus a new connection. The scripted test relies on this:
    // one call there stands for one connection and uses up one rule.
    std::unique_ptr<httplib::SSLClient> client(int timeoutSeconds = 5) {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", service.port());
        // The client is given no CA for the service's certificate, which can also change during a
        // test, so verification is off.
        c->enable_server_certificate_verification(false);
        c->set_connection_timeout(timeoutSeconds, 0);
        // Connecting and reading have separate limits. With client(1) a connection that is taken
        // but not answered fails after about one second instead of five.
        c->set_read_timeout(timeoutSeconds, 0);
        return c;
    }
    // The Result is false when no response arrived at all: refused, dropped or timed out. An HTTP
    // error such as 401 is still a response and gives a true Result, so tests check the Result
    // first and the status second.
    httplib::Result get(const std::string& path, const std::string& token = BMC_TOKEN) {
        return client()->Get(path.c_str(), {{"X-Auth-Token", token}});
    }
    httplib::Result post(const std::string& path, const Value& body, const std::string& token = BMC_TOKEN) {
        return client()->Post(path.c_str(), {{"X-Auth-Token", token}}, toJsonText(body), "application/json");
    }

    // bmcToken is a callable, not a string. The port stays at the option's default, so tests read
    // the real one from service.port().
    BmcRedfish service{{.bmcToken = [] { return BMC_TOKEN; }}};
};

// Builds a subscription body whose headers hold a token of their own. The round trip below checks
// that this header part is left out when the subscription is read back.
Value subscription(const std::string& destination) {
    Value body = Value::object();
    body["Destination"] = destination;
    body["HttpHeaders"] = {{"X-Auth-Token", "sub-token"}};
    return body;
}

TEST_F(BmcRedfishTest, ABusyPortIsNamedInTheBindError) {
    BmcRedfish::Options options;
    // The fixture's service already holds this port, so the second start() must throw instead of
    // sharing it.
    options.port = service.port();
    BmcRedfish second(options);
    try {
        second.start();
        FAIL() << "a second listener took the port";
    } catch (const std::runtime_error& error) {
        // The whole text is compared: address, port and the system's own wording for the error, so
        // a change to any of the three breaks this test.
        EXPECT_EQ(std::string(error.what()),
                  "cannot listen on 127.0.0.1:" + std::to_string(service.port()) + ": Address already in use");
    }
}

TEST_F(BmcRedfishTest, RequestsWithoutTheBmcTokenAreRefusedAndEveryRequestIsRecorded) {
    auto refused = get(BmcRedfish::SYSTEMS, "wrong");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto systems = get(BmcRedfish::SYSTEMS);
    ASSERT_TRUE(systems);
    EXPECT_EQ(systems->status, 200);
    EXPECT_EQ(parseJsonText(systems->body)->at("Members")[0]["@odata.id"], BmcRedfish::SYSTEM);

    // The filter takes method and path and keeps the order of arrival. The refused request is
    // listed too, with the token exactly as it was sent.
    const auto records = service.requests("GET", BmcRedfish::SYSTEMS);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].status, 401);
    EXPECT_EQ(records[0].token, "wrong");
    EXPECT_EQ(records[1].status, 200);
    // The port appears in the host value because it is not 443, the HTTPS default.
    EXPECT_EQ(records[1].host, "127.0.0.1:" + std::to_string(service.port()));
}

TEST_F(BmcRedfishTest, SubscriptionRoundTripWithDuplicateRefusedByItsExtendedMessage) {
    auto created = post(BmcRedfish::SUBSCRIPTIONS, subscription("http://127.0.0.1:8090/x/EventReceiver"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    const std::string location = created->get_header_value("Location");
    // Numbering starts at 1 in a fresh service, and each test has its own, so the first location
    // ends in /1.
    EXPECT_EQ(location, std::string(BmcRedfish::SUBSCRIPTIONS) + "/1");

    // The same destination a second time is refused with a plain 400. Only the extended message
    // says that the cause was a duplicate, so its exact wording matters to a client.
    auto again = post(BmcRedfish::SUBSCRIPTIONS, subscription("http://127.0.0.1:8090/x/EventReceiver"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(parseJsonText(again->body)->at("error")["@Message.ExtendedInfo"][0]["Message"],
              "The requested resource already exists.");

    auto collection = get(BmcRedfish::SUBSCRIPTIONS);
    ASSERT_TRUE(collection);
    EXPECT_EQ(parseJsonText(collection->body)->at("Members")[0]["@odata.id"], location);
    auto member = get(location);
    ASSERT_TRUE(member);
    const Value shown = *parseJsonText(member->body);
    EXPECT_EQ(shown["Destination"], "http://127.0.0.1:8090/x/EventReceiver");
    EXPECT_FALSE(shown.contains("HttpHeaders"));

    auto deleted = client()->Delete(location.c_str(), {{"X-Auth-Token", BMC_TOKEN}});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200);
    // The deletion is checked from both sides: the service's own list is empty and the old
    // location answers 404.
    EXPECT_TRUE(service.subscriptions().empty());
    EXPECT_EQ(get(location)->status, 404);
}

TEST_F(BmcRedfishTest, ScriptedConnectionsAreRefusedHeldDroppedAndAnsweredAsTold) {
    // The rules are used in this order, one per connection, as each is given a count of 1. The
    // first request is refused, the second held for 3 s, the third answered with 503, the fourth
    // dropped, and the fifth finds no rule left and gets the normal 200.
    service.script(RedfishRule::refuse(1));
    service.script(RedfishRule::hang(1, 3s));
    service.script(RedfishRule::answer("GET", BmcRedfish::SYSTEMS, 503, 1, "{}"));
    service.script(RedfishRule::drop("GET", BmcRedfish::SYSTEMS, 1));

    EXPECT_FALSE(get(BmcRedfish::SYSTEMS));
    const auto started = std::chrono::steady_clock::now();
    // get() would not do here: its five-second limit is longer than the 3 s hold, so the client's
    // timeout could not be what ends the wait.
    EXPECT_FALSE(client(1)->Get(BmcRedfish::SYSTEMS, {{"X-Auth-Token", BMC_TOKEN}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);  // the client's own timeout ended it
    auto scripted = get(BmcRedfish::SYSTEMS);
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->status, 503);
    EXPECT_FALSE(get(BmcRedfish::SYSTEMS));
    auto normal = get(BmcRedfish::SYSTEMS);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->status, 200);

    const auto records = service.requests();
    // Connections that got no reply leave records too. For the dropped one the path is known, so
    // its request was read before the connection ended.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].outcome, RedfishRecord::Outcome::Refused);
    EXPECT_EQ(records[1].outcome, RedfishRecord::Outcome::Hung);
    EXPECT_EQ(records[2].status, 503);
    EXPECT_EQ(records[3].outcome, RedfishRecord::Outcome::Dropped);
    EXPECT_EQ(records[3].path, BmcRedfish::SYSTEMS);
    EXPECT_EQ(records[4].status, 200);
}

TEST_F(BmcRedfishTest, JsonScriptsAreCheckedWhole) {
    // An empty string means that the script was accepted; anything else is the text of the
    // problem. A code given as a string and an unknown action are both turned down.
    EXPECT_EQ(service.scriptFromJson(*parseJsonText(R"([{"action": "refuse", "times": 2}])")), "");
    EXPECT_NE(service.scriptFromJson(*parseJsonText(R"([{"action": "status", "code": "500"}])")), "");
    EXPECT_NE(service.scriptFromJson(*parseJsonText(R"([{"action": "explode"}])")), "");
    // The accepted rule has times 2, so two requests fail and the third succeeds. That third
    // success also shows that the two refused scripts left no rule behind.
    EXPECT_FALSE(get(BmcRedfish::SYSTEMS));
    EXPECT_FALSE(get(BmcRedfish::SYSTEMS));
    EXPECT_TRUE(get(BmcRedfish::SYSTEMS));
}

TEST_F(BmcRedfishTest, RenewedCertificateIsPresentedOnTheSamePort) {
    const std::string before = service.certificateFingerprint();
    const uint16_t port = service.port();
    // The certificate changes while the port stays. The get() below makes a new TLS connection, so
    // it meets the renewed certificate.
    service.renewCertificate();
    EXPECT_NE(service.certificateFingerprint(), before);
    EXPECT_EQ(service.port(), port);
    EXPECT_TRUE(get(BmcRedfish::SYSTEMS));
}

TEST_F(BmcRedfishTest, HealthEventsAndResourcesAreServed) {
    // The nested braces are a list holding one object with one pair.
    service.setHealthEvents(Value::array({{{"EventId", "0x1234"}}}));
    service.setResource("/redfish/v1/Chassis/1", {{"Id", "1"}});
    EXPECT_EQ(parseJsonText(get(BmcRedfish::HEALTH_LOG)->body)->at("Oem")["Tovane"]["HealthEvent"][0]["EventId"],
              "0x1234");
    EXPECT_EQ(parseJsonText(get("/redfish/v1/Chassis/1")->body)->at("Id"), "1");
    EXPECT_EQ(get("/redfish/v1/Chassis/2")->status, 404);
}

// The BMC's side towards the agent, against a small HTTPS endpoint that
// stands in for the agent's Redfish server.
TEST_F(BmcRedfishTest, SubscribesToTheAgentAndTakesEventsWithItsOwnToken) {
    httplib::Server agent;
    // The handler runs on the server's threads, so it fills seen and agentSubscription under this
    // lock.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // path, token
    Value agentSubscription;
    agent.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        seen.emplace_back(request.path, request.get_header_value("X-Auth-Token"));
        // Only the subscribe request's body is kept; the alert path posted to later does not
        // contain this word.
        if (request.path.find("Subscriptions") != std::string::npos) agentSubscription = *parseJsonText(request.body);
        response.set_content(R"({"status": 200, "message": "ok"})", "application/json");
    });
    // Binding apart from listening yields the port number before the serving thread starts.
    const int port = agent.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { agent.listen_after_bind(); });

    // The agent's receiver destinations are plain HTTP here.
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto reply = service.subscribeToAgent(base, "agent-token");
    EXPECT_EQ(reply.status, 200);
    const std::string eventToken = service.eventToken();
    EXPECT_EQ(eventToken.size(), 64u);
    // The service makes the event token itself and hands it over in the subscription's headers.
    // The agent has to show that token, not the BMC token, when it posts events.
    EXPECT_EQ(agentSubscription["HttpHeaders"][0]["X-Auth-Token"], eventToken);
    EXPECT_EQ(agentSubscription["Destination"], BmcRedfish::DEFAULT_EVENT_DESTINATION);

    // The agent posts an event with the event token; a wrong one is refused.
    Value event = {{"Events", Value::array({{{"EventType", "ResourceAdded"}}})}};
    EXPECT_EQ(post(BmcRedfish::DEFAULT_EVENT_DESTINATION, event, "other")->status, 401);
    EXPECT_EQ(post(BmcRedfish::DEFAULT_EVENT_DESTINATION, event, eventToken)->status, 200);
    // The post with the wrong token was answered 401 and must not count as an event, so one is
    // left.
    ASSERT_EQ(service.events().size(), 1u);

    // The BMC posts to the destination of the agent's alert subscription.
    Value alertSubscription = Value::object();
    alertSubscription["Destination"] = base + "/redfish/v1/Sms/1/EventService/EventReceiverAlert";
    alertSubscription["HttpHeaders"] = {{"X-Auth-Token", "subscription-token"}};
    service.addSubscription(alertSubscription);
    // The first argument chooses the kind of subscription, true for alerts. Status 0 below means
    // that no matching subscription was found and nothing was posted.
    EXPECT_EQ(service.pushToAgent(true, event).status, 200);
    EXPECT_EQ(service.pushToAgent(false, event).status, 0);  // no resource subscription
    // stop() ends listen_after_bind, which lets join return. A std::thread destroyed while still
    // joinable would end the whole test program.
    agent.stop();
    serving.join();
    std::lock_guard lock(mutex);
    // Two entries prove that the push without a subscription sent nothing. The first carries the
    // token passed to subscribeToAgent, the second the token from the alert subscription's own
    // headers.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("/redfish/v1/Sms/1/EventService/Subscriptions"),
                                      std::string("agent-token")));
    EXPECT_EQ(seen[1], std::make_pair(std::string("/redfish/v1/Sms/1/EventService/EventReceiverAlert"),
                                      std::string("subscription-token")));
}

}  // namespace
}  // namespace kelo::sim
