// The event service routes over the real channel and dispatcher: the BMC's
// subscription, the event receivers, the update service root.
#include "bin/RedfishServer/EventURIs.h"
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "bin/RedfishServer/tests/RawTlsConnection.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// Both a refused subscription and a refused event answer with this object. The tests compare the
// whole body with it, so an added key or other wording fails as well as a wrong status.
const Value PARAMETER_INVALID = Value{{"status", 400}, {"message", "Parameter is invalid"}};

// The destination is a Value, not a string, so that a test can also send a number or null. The
// default headers are a list of one-pair objects with the token in the second, so a route that
// looked only at the first entry would not find it.
std::string subscription(const Value& destination, const Value& headers = Value::array({
                                                        Value{{"Content-Type", "application/json"}},
                                                        Value{{"X-Auth-Token", "bmc-event-token"}},
                                                    })) {
    return toJsonText(Value{{"Destination", destination},
                            {"EventTypes", Value::array({"ResourceUpdated"})},
                            {"HttpHeaders", headers},
                            {"Context", "ctx"},
                            {"Protocol", "Redfish"}});
}

TEST(EventURIs, SubscriptionIsStoredWithoutExtrasAndNeverShowsItsToken) {
    ChannelRouteWorld world({{"OS", FixtureModel::single({{"HostName", "h1"}})}});
    httplib::Result none = world.get("EventService/Subscriptions");
    ASSERT_EQ(none->status, 200);
    EXPECT_EQ(json(none)["Members@odata.count"], 0);
    // An empty collection still lists one empty object, so the count, not the length of Members,
    // tells that there is no subscription.
    EXPECT_EQ(json(none)["Members"], Value::array({Value::object()}));

    httplib::Result posted = world.post("EventService/Subscriptions", subscription("/redfish/v1/EventReceiver"));
    ASSERT_EQ(posted->status, 200) << posted->body;
    EXPECT_EQ(json(posted), (Value{{"status", 200}, {"message", "ok"}}));
    // The token is lifted out of the HttpHeaders list to a key of its own, while Content-Type,
    // Context and Protocol are dropped. Comparing the whole object makes any extra key that gets
    // stored fail here.
    EXPECT_EQ(BaseLibAdapter::getEventReportConf(),
              (Value{{"X-Auth-Token", "bmc-event-token"},
                     {"Destination", "/redfish/v1/EventReceiver"},
                     {"EventTypes", Value::array({"ResourceUpdated"})}}));

    // The trailing slash has to reach the same collection as the path without it.
    httplib::Result listed = world.get("EventService/Subscriptions/");
    EXPECT_EQ(json(listed)["Members@odata.count"], 1);
    EXPECT_EQ(json(listed)["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/EventService/Subscriptions/1");

    // Every id shows the one subscription.
    httplib::Result one = world.get("EventService/Subscriptions/1");
    httplib::Result seven = world.get("EventService/Subscriptions/7");
    ASSERT_EQ(seven->status, 200);
    // Whole bodies are compared, so nothing in the answer may depend on the id asked for, its own
    // link included.
    EXPECT_EQ(seven->body, one->body);
    EXPECT_EQ(json(seven)["Destination"], "/redfish/v1/EventReceiver");
    EXPECT_EQ(json(seven)["EventTypes"], Value::array({"ResourceUpdated"}));
    // The raw text is searched for the value and then for the header name, so the token is found
    // at any depth, and so is a key left behind with a blanked value.
    EXPECT_EQ(seven->body.find("bmc-event-token"), std::string::npos);
    EXPECT_EQ(seven->body.find("X-Auth-Token"), std::string::npos);
}

TEST(EventURIs, RefusedSubscriptionsNeverReachTheCollectorService) {
    ChannelRouteWorld world({});
    // The headers come as one object instead of a list of objects.
    const std::string headerObject = toJsonText(Value{{"Destination", "/x"},
                                                      {"EventTypes", Value::array()},
                                                      {"HttpHeaders", {{"X-Auth-Token", "t"}}}});
    const std::string noDestination =
        toJsonText(Value{{"EventTypes", Value::array()}, {"HttpHeaders", Value::array({{{"X-Auth-Token", "t"}}})}});
    // The first two bodies are not a JSON object, and the fifth has a header list without a token.
    // The rest vary the destination. Put after a host, "@h/x" would turn that host into user
    // information and make h the target, and "//h/x" names a host of its own. The last two are not
    // strings.
    const std::vector<std::string> bodies = {
        "not json",
        "[1, 2]",
        headerObject,
        noDestination,
        subscription("/x", Value::array({Value{{"Content-Type", "application/json"}}})),
        // Only an absolute path on the registered BMC may take the events.
        subscription("@h/x"),
        subscription("https://h/x"),
        subscription("//h/x"),
        subscription("/a@h/x"),
        subscription("/a b"),
        subscription("/a\\b"),
        subscription("/"),
        subscription(""),
        subscription(5),
        subscription(nullptr),
    };
    test::LogCapture logs(log::httpLogger());
    for (const std::string& body : bodies) {
        httplib::Result answer = world.post("EventService/Subscriptions", body);
        // Stops the test when no reply came at all, since the next lines dereference the result.
        ASSERT_TRUE(answer) << body;
        EXPECT_EQ(answer->status, 400) << body;
        EXPECT_EQ(json(answer), PARAMETER_INVALID) << body;
    }
    // One log line is due for each refused body, 15 here; a refusal that went unlogged would lower
    // the count.
    EXPECT_EQ(logs.countContaining("Post Subscriptions. Because of Parameter is invalid"), bodies.size());
    // The requests are searched for the storing call instead of being expected to be empty, so
    // other traffic on the channel does not fail the test.
    for (const std::string& request : world.service.requests()) {
        EXPECT_EQ(request.find("setEventReportConf"), std::string::npos) << request;
    }
    EXPECT_TRUE(BaseLibAdapter::getEventReportConf().is_null());
}

TEST(EventURIs, WrongTokenIsRefusedByTheCollectorService) {
    ChannelRouteWorld world({});
    // The plug-in pair is held after a good request; the route then leaves
    // the token to the collector service.
    ASSERT_EQ(world.get("EventService/Subscriptions")->status, 200);
    // The body is a valid subscription, so only the token can be the cause of the refusal.
    httplib::Result posted = world.post("EventService/Subscriptions", subscription("/events"),
                                        ChannelRouteWorld::withToken(std::string(64, 'f')));
    EXPECT_EQ(posted->status, 401);
    EXPECT_EQ(json(posted), (Value{{"status", 401}, {"message", "Unauthorized Access."}}));
    // The status alone would not show that nothing had been stored before the refusal.
    EXPECT_TRUE(BaseLibAdapter::getEventReportConf().is_null());
    EXPECT_EQ(world.get("EventService/Subscriptions/1", ChannelRouteWorld::withToken("x"))->status, 401);
}

TEST(EventURIs, ReceiversPassTheEventWithTheSubscriptionToken) {
    ChannelRouteWorld world({});
    world.service.subscribe().setToken("subscription-token");
    const std::string event = R"({"Events": [{"EventType": "ResourceUpdated", "OriginOfCondition": {"@odata.id": "/x"}}]})";

    // No token: refused by the collector service's check, not by the route.
    httplib::Result bare = world.post("EventService/EventReceiver", event, {});
    EXPECT_EQ(bare->status, 401);
    EXPECT_EQ(json(bare), (Value{{"status", 401}, {"message", "Unauthorized Access."}}));
    EXPECT_FALSE(bare->has_header("WWW-Authenticate"));
    // The count of one shows that the post without a token did travel to the collector service and
    // was refused there.
    EXPECT_EQ(world.service.requests().size(), 1u);

    httplib::Result delivered = world.post("EventService/EventReceiver", event,
                                           ChannelRouteWorld::withToken("subscription-token"));
    EXPECT_EQ(delivered->status, 200);
    EXPECT_EQ(json(delivered), (Value{{"status", 200}, {"message", "OK"}}));
    // The agent token is accepted as well, on any plug-in path.
    httplib::Result agent = world.server->client()->Post("/redfish/v1/Other/9/EventService/EventReceiverAlert",
                                                         ChannelRouteWorld::withToken(), event, "application/json");
    EXPECT_EQ(agent->status, 200);
    const std::vector<Value> calls = world.service.subscribe().calls();
    // Only the two accepted posts reach a handler. The assertion also guards the indexing below.
    ASSERT_EQ(calls.size(), 2u);
    // The route picks the handler: EventReceiver leads to this one and EventReceiverAlert to the
    // one checked last. The second element of a call is the event as text, not as a parsed object.
    EXPECT_EQ(calls[0][0], "BMCResourceSubscribeHandle");
    EXPECT_NE(calls[0][1].get<std::string>().find("OriginOfCondition"), std::string::npos);
    EXPECT_EQ(calls[1][0], "TarnAlertSubscribeHandle");

    // A handler that answers false (a body that is no event, a non-alert):
    // the sender's error, not the server's.
    world.service.subscribe().setAnswer(false);
    // The token is a good one on both routes, so the 400 can only come from the handler's answer.
    for (const char* route : {"EventService/EventReceiver", "EventService/EventReceiverAlert"}) {
        httplib::Result refused = world.post(route, R"({"Events": [{"EventId": "0x0A000001"}]})",
                                             ChannelRouteWorld::withToken("subscription-token"));
        EXPECT_EQ(refused->status, 400) << route;
        EXPECT_EQ(json(refused), PARAMETER_INVALID) << route;
    }
}

// A sender that waits for the go-ahead is asked about first: an absent or
// refused token gets its 401 and no invitation to send, and no event is
// handled; the subscription token and the agent token get the go-ahead.
TEST(EventURIs, AnEventSendersTokenIsCheckedBeforeTheGoAhead) {
    ChannelRouteWorld world({});
    world.service.subscribe().setToken("subscription-token");
    const std::string event = R"({"Events": []})";
    // Builds the request head alone, announcing the 14 bytes of the event without sending them.
    // The token argument is a complete header line with its line end, so an empty string leaves
    // the header out altogether.
    const auto head = [&](const std::string& token) {
        return "POST /redfish/v1/Sms/1/EventService/EventReceiverAlert HTTP/1.1\r\nHost: x\r\n" + token +
               "Content-Length: " + std::to_string(event.size()) + "\r\nExpect: 100-continue\r\n\r\n";
    };
    // The last token differs from the right one only in the case of its final letter, so the
    // comparison has to be exact.
    for (const std::string token : {"", "X-Auth-Token: t\r\n", "X-Auth-Token: subscription-tokeN\r\n"}) {
        test::RawConnection connection(world.server->port());
        ASSERT_TRUE(connection.send(head(token))) << token;
        const std::string answer = connection.answer();
        // The 401 must be the very first thing received; a 100 Continue sent ahead of it would
        // fail this prefix check.
        EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << token << answer;
        // The announced body was not read. Closing the connection keeps bytes that still arrive
        // from being taken for the next request.
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << token << answer;
    }
    EXPECT_TRUE(world.service.subscribe().calls().empty());

    for (const std::string& token : {std::string("subscription-token"), ChannelRouteWorld::token()}) {
        test::RawConnection connection(world.server->port());
        ASSERT_TRUE(connection.send(head("X-Auth-Token: " + token + "\r\n")));
        // The go-ahead is read before the body is sent, and the final answer then comes on the
        // same connection.
        const std::string goAhead = connection.answer();
        EXPECT_EQ(goAhead.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << goAhead;
        ASSERT_TRUE(connection.send(event));
        const std::string delivered = connection.answer();
        EXPECT_EQ(delivered.rfind("HTTP/1.1 200", 0), 0u) << delivered;
    }
    // One call for each accepted token: the check made before the go-ahead must not run the
    // handler itself.
    EXPECT_EQ(world.service.subscribe().calls().size(), 2u);
}

TEST(EventURIs, EventServiceAndUpdateServiceRoots) {
    ChannelRouteWorld world({{"OS", FixtureModel::single({{"HostName", "h1"}})}});
    httplib::Result service = world.get("EventService");
    ASSERT_EQ(service->status, 200);
    EXPECT_EQ(json(service)["@odata.id"], "/redfish/v1/Sms/1/EventService");
    EXPECT_EQ(service->body.find("_SoftwareName"), std::string::npos);

    httplib::Result update = world.get("UpdateService");
    ASSERT_EQ(update->status, 200) << update->body;
    EXPECT_EQ(json(update)["FirmwareInventory"]["@odata.id"], "/redfish/v1/Sms/1/UpdateService/FirmwareInventory");
    // The count covers both reads above, so together they may cost only one request for the OS
    // model.
    EXPECT_EQ(world.requestsFor("OS"), 1u);

    // The model is swapped after a good answer, so the failure shows that the update service asks
    // for it again and does not reuse the earlier result. Its code 1 comes out as status 400 with
    // the message kept.
    world.service.setModel("OS", FixtureModel::failing(1, "OS read failed."));
    test::LogCapture logs(log::httpLogger());
    httplib::Result failed = world.get("UpdateService");
    EXPECT_EQ(failed->status, 400);
    EXPECT_EQ(json(failed), (Value{{"status", 400}, {"message", "OS read failed."}}));
    EXPECT_TRUE(logs.containsAny("Failed to query Systems resource."));
}

TEST(EventURIs, DestinationMustBeAnAbsolutePath) {
    // A query after the path is allowed.
    for (const char* good : {"/redfish/v1/EventService/Events", "/a", "/a/b?x=1"}) {
        EXPECT_TRUE(EventURIs::isDestinationPath(good)) << good;
    }
    // Besides relative paths and those that name a host, an "@" anywhere and control characters
    // such as tab and 0x7f are refused. The array holds a good path but is still not a string.
    for (const Value& bad : {Value("a/b"), Value("http://h/"), Value("//h"), Value("/x@y"), Value("/\t"),
                             Value("/x\x7f"), Value(1), Value(nullptr), Value(Value::array({"/a"}))}) {
        EXPECT_FALSE(EventURIs::isDestinationPath(bad)) << toDisplayText(bad);
    }
}

}  // namespace
}  // namespace kelo
