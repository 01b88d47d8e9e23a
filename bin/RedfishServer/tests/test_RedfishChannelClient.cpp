// The web core over the real request channel: the test collector service
// (channel server, dispatcher, fixture registry) in a child process, the
// server in this process with a short call time-out.
#include "bin/RedfishServer/RedfishChannelClient.h"
#include "bin/RedfishServer/tests/RedfishProgramWorld.h"
#include "bin/RedfishServer/tests/RedfishTestServer.h"
#include "testsupport/ChannelTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace kelo {
namespace {

using test::RedfishProgramWorld;

// A route that reads model Slow, as a route group would.
class SlowURIs : public RouteGroup {
public:
    SlowURIs() : RouteGroup("Slow") {}
    void registerRoutes(RouteTable& routes) override {
        // Kind S puts the gate's check of token and plug-in pair in front of the read, so a wrong
        // token is refused before the model can stall the call.
        routes.addPlugin("Systems/1/Slow/<slowId>", {"GET"}, AuthKind::S, auth, [this](const RfRequest& request) {
            RedfishGlobals::ReadSpec spec;
            spec.node = "odataServiceDoc";
            spec.model = "Slow";
            spec.idNames = {"slowId"};
            return RedfishGlobals::readResource(*root, request, spec);
        });
    }
};

class RealChannelTest : public ::testing::Test {
protected:
    // The fixture must be complete before startCollector, because the child process cannot see
    // later changes to this object. The client then connects to the child's port, and the channel
    // built on it is in place before the server starts.
    void start(Value slow, std::chrono::milliseconds timeout) {
        slow["items"] = Value{{"a", {{"Name", "slow"}}}};
        world.fixture["models"]["Slow"] = std::move(slow);
        world.startCollector();
        ASSERT_TRUE(client.initClient(world.socketPort, true).ok());
        RedfishGlobals::resetCachesForTest();
        setRedfishChannel(std::make_shared<RedfishChannelClient>(client, timeout));
        server = std::make_unique<test::RedfishTestServer>(true, std::make_shared<SlowURIs>());
    }
    // The server goes first, since its routes use the channel; the channel goes next, since it was
    // built on client. Clearing the caches keeps the next test from inheriting this collector's
    // answers.
    void TearDown() override {
        server.reset();
        setRedfishChannel(nullptr);
        RedfishGlobals::resetCachesForTest();
    }
    httplib::Result get(const std::string& path, const std::optional<std::string>& token = RedfishProgramWorld::TOKEN) {
        httplib::Headers headers;
        if (token) headers = {{"X-Auth-Token", *token}};
        return server->client()->Get(path, headers);
    }

    // Members are destroyed in reverse order, so the client goes before the world whose collector
    // it talks to.
    RedfishProgramWorld world;
    KeloSocket::Client client;
    std::unique_ptr<test::RedfishTestServer> server;
};

TEST_F(RealChannelTest, HangingCollectorGivesThe500ReplyAfterTheTimeOut) {
    start(Value{{"sleepMs", 5000}}, std::chrono::milliseconds(1000));
    EXPECT_EQ(get("/redfish/v1/odata")->status, 200);  // the channel works
    const auto begin = std::chrono::steady_clock::now();
    httplib::Result hung = get("/redfish/v1/Sms/1/Systems/1/Slow/a");
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(hung);
    EXPECT_EQ(hung->status, 500);
    EXPECT_EQ(hung->body, R"({"status": 500, "message": "Internal server error"})");
    // The model sleeps 5000 ms and the call time-out is 1000 ms, so an answer within 4500 ms must
    // come from the time-out and not from the model.
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    // The collector's own answers pass through: a wrong token stays 401.
    EXPECT_EQ(get("/redfish/v1/Sms/1/Systems/1/Slow/a", "wrong")->status, 401);
}

TEST_F(RealChannelTest, SixtyFiveSlowRequestsGiveOne503AndTheProbeStill401) {
    // The model stalls until the file log/release exists, so the test decides when the held
    // requests may finish.
    start(Value{{"waitFor", "log/release"}}, RedfishChannel::CALL_TIMEOUT);
    EXPECT_EQ(get("/redfish/v1/Sms/1/SchemaStore/RfKELO")->status, 200);  // the plug-in pair is held
    std::vector<std::future<int>> requests;
    for (int i = 0; i < RequestSlots::MAX_CONCURRENT + 1; ++i) {
        requests.push_back(std::async(std::launch::async, [this] {
            httplib::Result r = get("/redfish/v1/Sms/1/Systems/1/Slow/a");
            // A failed connection becomes -1, which keeps it apart from the 200 and 503 counts.
            return r ? r->status : -1;
        }));
    }
    const bool allHeld = test::eventually([] { return RequestSlots::inUse() == RequestSlots::MAX_CONCURRENT; },
                                          std::chrono::milliseconds(60000));
    // An EXPECT lets the test go on to write the release file. Leaving early would block, as
    // futures from std::async wait for their tasks when destroyed.
    EXPECT_TRUE(allHeld);
    EXPECT_EQ(get("/redfish/v1/odata", std::nullopt)->status, 401);
    // The one that found no slot is answered while the others are held.
    EXPECT_TRUE(test::eventually(
        [&] {
            for (auto& request : requests) {
                // A zero wait polls without blocking and leaves the result in place for get()
                // below.
                if (request.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
            }
            return false;
        },
        std::chrono::milliseconds(60000)));
    world.root.write("log/release", "");
    std::map<int, int> statuses;
    // Each get() waits for its request, so the tally is complete: 65 sent, one refused, 64 served.
    for (auto& request : requests) ++statuses[request.get()];
    EXPECT_EQ(statuses[503], 1);
    EXPECT_EQ(statuses[200], RequestSlots::MAX_CONCURRENT);
}

}  // namespace
}  // namespace kelo
