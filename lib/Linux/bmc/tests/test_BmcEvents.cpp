// The agent's HTTPS side towards the BMC against the BMC simulator, over real
// TLS on loopback: the registration over the IPMI channel hands the BMC's
// address and token to the Redfish client (ClassREST), which pins the BMC's
// certificate; the event push with its retries and offline rule (told to the
// BMC in the heartbeat); the subscriptions and the BMC's resource events;
// the BMC's alerts in the host's logs. No token reaches a log line.
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/Linux/bmc/Register.h"
#include "lib/common/bmc/BmcEventServices.h"
#include "lib/common/bmc/ClassREST.h"
#include "lib/common/bmc/EventRequest.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/Subscribe.h"
#include "lib/common/bmc/TarnAlert.h"
#include "lib/common/bmc/UrlResource.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "sim/bmc/BmcRedfish.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/FakeRegistrationPeers.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using sim::BmcRedfish;
using sim::RedfishRule;

// The token the subscriber wants on each pushed event. It differs from the BMC's own token and
// from SUBSCRIPTION_TOKEN, so a check of a recorded request shows which of the three was sent.
const std::string EVENT_TOKEN = "event-token-5f1c9a";
// 64 characters, 32 of c and then 32 of d. SetUp gives it to the shared state as the generated
// token, and the subscription test expects it in the HttpHeaders of the body posted to the BMC.
const std::string SUBSCRIPTION_TOKEN = std::string(32, 'c') + std::string(32, 'd');

// Gives the shared state's answer form: plain false when no response came, otherwise an object
// with status_code and content. An HTTP error such as 500 is still an object, so callers can tell
// it from silence.
Value bmcAnswerValue(const std::optional<BmcRestResponse>& response) {
    if (!response) return false;
    return Value{{"status_code", response->statusCode}, {"content", response->body}};
}

// Fixture with both sides of the BMC: the simulator on the IPMI socket and the Redfish server on
// TLS. SetUp starts these two and fills the process-wide hooks; the agent's objects exist only
// after registerWithBmc, so a test may use ClassREST alone. TearDown takes it all apart and then
// searches the captured logs for tokens.
class BmcEventsWorld : public ::testing::Test {
protected:
    void SetUp() override {
        CommonMethods::setIniFieldValue("Kelo_System", "Kelo_http_server_ip", "127.0.0.2");
        // Started before the simulator's state is filled, because that state carries the port the
        // Redfish server listens on. The simulator itself starts last, with address and port
        // already in place.
        redfish.start();
        simulator.updateState([this](sim::BmcState& s) {
            s.bmcAddress = {127, 0, 0, 1};
            s.bmcPort = redfish.port();
        });
        simulator.start();
        // Interface name and index. Requests need this entry even for an IPv4 address: a test
        // below sets it to null and the request fails before anything is sent.
        shared->setKeloNicInfo(Value::array({"lo", 1}));
        shared->setGeneratedToken(SUBSCRIPTION_TOKEN);
        // The dispatcher's BMC request: the BMC token of the registration.
        shared->setBmcAnswer([this](const std::string& path, const std::string& method, const Value& payload) {
            // Read at each call and not captured in SetUp, where regInfo is still null. The
            // callback may therefore run only between registerWithBmc and the reset of regInfo in
            // TearDown.
            const Value info = regInfo->getRegInfo();
            return bmcAnswerValue(ClassRestClient().request(method, info.value("TarnIpStr", ""),
                                                            info.value("TarnPortStr", ""), path, payload,
                                                            info.value("TarnToken", ""), 5s));
        });
        setAgentSharedState(shared);
        setBmcRestClient(std::make_shared<ClassRestClient>());
        // The kept certificates belong to the class and not to an object, so they outlast a test.
        // Cleared here, the first contact of this test decides which certificate is pinned.
        ClassREST::forgetPinnedCertificates();
        UrlResource::setUrlResourceDict();
    }
    void TearDown() override {
        // Users stop before what they use: subscribe and events hold plain pointers to regInfo,
        // and subscribe also to registration. The null checks are needed because a test may never
        // register, or registerWithBmc may have ended early at a failed assertion.
        if (subscribe) subscribe->stop();
        if (events) events->stop();
        if (registration) registration->stopRequest();
        // Destroyed before regInfo, since its context holds regInfo as a plain pointer.
        registration.reset();
        if (channel) channel->stopRequest();
        // These hooks are process-wide and lead to members of this fixture. Cleared here, they
        // cannot carry objects of a finished test into the next one.
        setBmcSubscriptions(nullptr);
        setBmcRestClient(nullptr);
        setAgentSharedState(nullptr);
        regInfo.reset();
        redfish.stop();
        // The parent of the socket path is the directory made by mkdtemp, so the socket goes
        // together with its directory.
        std::filesystem::remove_all(std::filesystem::path(socketPath).parent_path());
        // No token of any kind in any log line.
        const std::string bmcToken = simulator.state().bmcToken;
        // Runs after the threads were stopped, so lines written during the shutdown are searched
        // too.
        for (const auto* capture : {&common, &alertLog, &alertSys}) {
            for (const auto& record : capture->records()) {
                for (const std::string& token : {bmcToken, EVENT_TOKEN, SUBSCRIPTION_TOKEN}) {
                    EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
                }
            }
        }
    }

    // Registers with the simulator as the collector service does, with the
    // subscriptions and alerts of this test behind the registration.
    void registerWithBmc() {
        channel = std::make_shared<Linux::CharDevice>(CharDeviceSettings{socketPath, "cdev"}, channelClock);
        // A failed ASSERT in this helper returns from the helper only; the calling test goes on,
        // and members not yet created stay null.
        ASSERT_EQ(channel->startRequest().code, 200);
        RegInfo::Context infoContext;
        infoContext.clock = &clock;
        infoContext.isBmcV3 = [] { return true; };
        // RegInfo and Register need each other. The circle is broken by this callback, which looks
        // at the member registration when it is called; it must not run before registration is
        // created a few lines below.
        infoContext.registration = [this] {
            return std::make_pair(registration->heartStatus(), registration->registered());
        };
        regInfo = std::make_unique<RegInfo>(infoContext);
        Register::Context context;
        context.clock = &clock;
        context.regInfo = regInfo.get();
        registration = std::make_unique<Linux::Register>(context);

        alert = std::make_unique<TarnAlert>(TarnAlert::Context{&clock});
        Subscribe::Context subscribeContext;
        // Subscribe and EventRequest pause on the fast clock, so their waits pass by themselves.
        // RegInfo, Register and TarnAlert get the fake clock, whose time a test moves with
        // advance.
        subscribeContext.clock = &fast;
        subscribeContext.registration = registration.get();
        subscribeContext.regInfo = regInfo.get();
        subscribeContext.alert = alert.get();
        subscribe = std::make_unique<Subscribe>(subscribeContext);
        // Installed before startRequest, because the work done after a successful registration
        // reads and posts subscriptions and may fetch the health events. Installed later, that
        // work could find nothing to call.
        setBmcSubscriptions(std::make_shared<BmcEventSubscriptions>(*subscribe, *alert));
        events = std::make_unique<EventRequest>(EventRequest::Context{&fast, regInfo.get()});

        ASSERT_TRUE(registration->setVethMode(true));
        // The 200 tells only that the request was started. The registration itself completes in
        // the background, hence the wait for registered() that follows.
        ASSERT_EQ(registration->startRequest(), ResultPair(200, "OK"));
        ASSERT_TRUE(test::eventually([&] { return registration->registered(); }));
        // The actions after the registration are done once the history of
        // subscriptions was read.
        ASSERT_TRUE(test::eventually([&] { return !redfish.requests("GET", BmcRedfish::SUBSCRIPTIONS).empty(); }));
    }

    // Puts the subscription straight into the shared state, as if the BMC had sent it. Each call
    // replaces the former one, which is how tests change the event types or subscribe again after
    // a drop.
    void subscribeAsTheBmc(Value types = Value::array({"ResourceAdded", "ResourceUpdated", "ResourceRemoved"})) {
        shared->setEventReportConf(Value{{"Destination", BmcRedfish::DEFAULT_EVENT_DESTINATION},
                                         {"X-Auth-Token", EVENT_TOKEN},
                                         {"EventTypes", std::move(types)}});
    }

    // Returns the posts recorded since the server started, not those of the last push, so counts
    // add up within a test.
    std::vector<sim::RedfishRecord> eventPosts() const {
        return redfish.requests("POST", BmcRedfish::DEFAULT_EVENT_DESTINATION);
    }

    // True only if a try was answered with 200. The body expected below shows that "OS" leads to
    // the resource /redfish/v1/Sms/1/Systems/1.
    bool pushOsUpdate() { return events->restEventReportInterface("OS", "ResourceUpdated", {}); }

    // Declared first and so destroyed last: the ini values and alert files the other members work
    // with lie below this root.
    test::TempInstallRoot root;
    test::LogCapture common{log::commonLogger()};
    test::LogCapture alertLog{log::alertLogger()};
    test::LogCapture alertSys{log::alertSysLogger()};
    // mkdtemp replaces the six X in the string's own buffer, so pattern holds the real directory
    // name afterwards and the socket name can be appended. It must stand before simulator, which
    // is constructed from it.
    std::string socketPath = [] {
        std::string pattern = "/tmp/kev-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern + "/bmc.sock";
    }();
    sim::BmcSimulator simulator{socketPath};
    // Asks the simulator for the token at each use, so the Redfish side keeps in step with the
    // token the IPMI side hands out.
    BmcRedfish redfish{{.bmcToken = [this] { return simulator.state().bmcToken; }}};
    test::ScaledClock channelClock{10};
    test::ScaledClock fast{1000};  // the pauses between event tries: 2 ms
    FakeClock clock;                // the registration's and the alerts'
    std::shared_ptr<test::FakeAgentSharedState> shared = std::make_shared<test::FakeAgentSharedState>();
    // Declared after the clocks and the shared state, so destroyed before them. Among the agent's
    // objects the reverse order also holds: events and subscribe go before alert, registration and
    // regInfo, to which they were given plain pointers.
    std::shared_ptr<Linux::CharDevice> channel;
    std::unique_ptr<RegInfo> regInfo;
    std::unique_ptr<Linux::Register> registration;
    std::unique_ptr<TarnAlert> alert;
    std::unique_ptr<Subscribe> subscribe;
    std::unique_ptr<EventRequest> events;
};

// ---------------------------------------------------------------- ClassREST

TEST(ClassRESTAddressing, UrlAndHostByTheFormOfTheAddress) {
    struct Case {
        std::string address, nicName, nicIndex, url, host;
    };
    // A link-local IPv6 address needs its interface as a zone. In the URL the percent sign is
    // itself escaped, giving fe80::1%25veth, while the Host header carries fe80::1%veth. With no
    // interface name the index 3 is used, and an IPv4 address gets no zone.
    const std::vector<Case> cases = {
        {"fe80::1", "veth", "3", "https://[fe80::1%25veth]:40443/redfish/v1", "fe80::1%veth"},
        {"fe80::1", "", "3", "https://[fe80::1%3]:40443/redfish/v1", "fe80::1%3"},
        {"169.254.0.1", "veth", "3", "https://169.254.0.1:40443/redfish/v1", "169.254.0.1"},
    };
    for (const auto& c : cases) {
        const ClassREST::BmcAddress address{c.address, "40443"};
        EXPECT_EQ(ClassREST::assembleUrl(address, c.nicName, c.nicIndex, "/redfish/v1"), c.url);
        const auto headers = ClassREST::assembleHeader(address, c.nicName, c.nicIndex, std::nullopt, "t");
        const ClassREST::Headers expected{{"X-Auth-Token", "t"}, {"content-type", "application/json"}, {"Host", c.host}};
        EXPECT_EQ(headers, expected);
    }
    // Headers of the caller replace the built set as a whole: neither the token "t" nor a Host is
    // added to them.
    const ClassREST::Headers own{{"Accept", "*/*"}};
    EXPECT_EQ(ClassREST::assembleHeader({"fe80::1", "1"}, "veth", "3", own, "t"), own);
}

TEST_F(BmcEventsWorld, RequestsCarryTheTokenTheHostAndJsonAndOnlyTheFourMethodsAreSent) {
    ClassREST rest;
    rest.setToken("the-bmc-token");
    const ClassREST::BmcAddress bmc{"127.0.0.1", std::to_string(redfish.port())};
    const auto answer = rest.request("POST", bmc, "/redfish/v1/Sms/1/URIWhiteList", std::nullopt,
                                     Value{{"a", 1}});
    ASSERT_TRUE(answer);
    auto record = redfish.requests("POST", "/redfish/v1/Sms/1/URIWhiteList").at(0);
    EXPECT_EQ(record.token, "the-bmc-token");
    EXPECT_EQ(record.host, "127.0.0.1");
    EXPECT_EQ(record.contentType, "application/json");
    EXPECT_EQ(record.body, R"({"a": 1})");

    // Taken before the refused PUT and the GET. The later count of before + 1 proves that the GET
    // arrived and the PUT did not.
    const size_t before = redfish.requestCount();
    EXPECT_FALSE(rest.request("PUT", bmc, "/redfish/v1/Systems"));
    // Headers of the caller go as given: no token is added.
    ASSERT_TRUE(rest.request("GET", bmc, "/redfish/v1/Systems", ClassREST::Headers{{"Accept", "*/*"}}));
    ASSERT_EQ(redfish.requestCount(), before + 1);
    EXPECT_EQ(redfish.requests().back().token, "");

    // Without interface info the request fails inside the client, so the count on the server stays
    // where it was.
    shared->setKeloNicInfo(nullptr);
    EXPECT_FALSE(rest.request("GET", bmc, "/redfish/v1/Systems"));
    EXPECT_TRUE(common.containsAny("Get Kelo nic info failed."));
    EXPECT_EQ(redfish.requestCount(), before + 1);
}

// The BMC's certificate is taken at the first contact after a registration;
// another one is refused before a byte of the request (and its token) goes
// out, until the next registration takes the new one.
TEST_F(BmcEventsWorld, TheBmcCertificateIsPinnedUntilTheNextRegistration) {
    ClassREST rest;
    const ClassREST::BmcAddress bmc{"127.0.0.1", std::to_string(redfish.port())};
    // First contact since SetUp cleared the kept certificates: this handshake pins the server's
    // present one.
    ASSERT_TRUE(rest.request("GET", bmc, BmcRedfish::SYSTEMS));
    redfish.renewCertificate();
    const size_t before = redfish.requestCount();
    EXPECT_FALSE(rest.request("GET", bmc, BmcRedfish::SYSTEMS));
    EXPECT_EQ(redfish.requestCount(), before);

    registerWithBmc();  // forgets the kept certificate
    // The same rest object as before works again although registerWithBmc never touched it,
    // because the pins are shared by the ClassREST objects.
    EXPECT_TRUE(rest.request("GET", bmc, BmcRedfish::SYSTEMS));
}

// ---------------------------------------------------------------- event push

TEST_F(BmcEventsWorld, AnEventIsPostedWithTheSubscriptionTokenAndRetriedUntil200) {
    registerWithBmc();
    subscribeAsTheBmc();
    // The scripted answers are used in order, each for its count: 500, 500, 200. That makes three
    // posts for one event, and the push succeeds on its last try.
    redfish.script(RedfishRule::answer("POST", BmcRedfish::DEFAULT_EVENT_DESTINATION, 500, 2));
    redfish.script(RedfishRule::answer("POST", BmcRedfish::DEFAULT_EVENT_DESTINATION, 200, 1));
    EXPECT_TRUE(pushOsUpdate());
    const auto posts = eventPosts();
    ASSERT_EQ(posts.size(), 3u);
    for (const auto& post : posts) {
        EXPECT_EQ(post.token, EVENT_TOKEN);
        EXPECT_EQ(post.body,
                  R"({"Events": [{"EventType": "ResourceUpdated", "OriginOfCondition": {"@odata.id": "/redfish/v1/Sms/1/Systems/1"}}]})");
    }
    EXPECT_EQ(common.countContaining("Event upload failed status code:500"), 2u);
    EXPECT_EQ(events->failNumCount(), 0);

    // 201 is no success; an event type the BMC did not ask for still goes.
    redfish.clearScript();
    // With no count the 201 answers each try, so the push uses up its three tries and fails.
    redfish.script(RedfishRule::answer("POST", BmcRedfish::DEFAULT_EVENT_DESTINATION, 201));
    subscribeAsTheBmc(Value::array({"ResourceAdded"}));
    EXPECT_FALSE(pushOsUpdate());
    // Three posts from the first push and three from this one. The subscription now names only
    // ResourceAdded while the push is a ResourceUpdated, so the type did not hold it back.
    EXPECT_EQ(eventPosts().size(), 6u);
    EXPECT_EQ(events->failNumCount(), 0);  // answered tries do not count
}

TEST_F(BmcEventsWorld, TenUnansweredTriesMarkTheLinkOfflineInTheHeartbeatAndDropTheSubscription) {
    registerWithBmc();
    subscribeAsTheBmc();
    redfish.script(RedfishRule::refuse());
    // Each failed push makes three tries, so three events give the count of 9, one short of the
    // limit of ten; the link is still reported as online.
    for (int event = 1; event <= 3; ++event) EXPECT_FALSE(pushOsUpdate());
    EXPECT_EQ(events->failNumCount(), 9);
    EXPECT_EQ(regInfo->getRegInfo()["restfulOffLine"], 0);
    EXPECT_FALSE(pushOsUpdate());  // its first try is the tenth; the other two still run
    EXPECT_EQ(events->failNumCount(), 11);
    EXPECT_EQ(regInfo->getRegInfo()["restfulOffLine"], 1);
    // A null configuration as the last call shows that the agent dropped the subscription itself.
    EXPECT_EQ(shared->calls("setEventReportConf").back(), Value::array({"setEventReportConf", nullptr}));
    EXPECT_EQ(common.count("Event upload failed tell reginfo."), 1u);

    // The next heartbeat tells the BMC (byte 10).
    const size_t from = simulator.received().size();
    // The heartbeat thread must already be asleep on the fake clock. If time moved on first, a
    // sleep begun afterwards would last a whole interval from the new time and no heartbeat would
    // come.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(Register::HEARTBEAT_INTERVAL);
    const auto heartbeat = simulator.waitFor(
        [](const sim::ReceivedFrame& f) { return f.command == sim::Command::Heartbeat; }, 5s, from);
    ASSERT_TRUE(heartbeat);
    // Must be an ASSERT: byte 10 exists only in a frame of at least 11 bytes, and the next line
    // reads it.
    ASSERT_GT(heartbeat->bytes.size(), 10u);
    EXPECT_EQ(heartbeat->bytes[10], 1);

    // Without a subscription nothing is sent until the BMC subscribes again;
    // an answered push then clears the offline flag at once.
    const size_t tries = redfish.requests().size();
    // Fails without a try, since the dropped subscription leaves no destination. The equal request
    // count proves it.
    EXPECT_FALSE(pushOsUpdate());
    EXPECT_EQ(redfish.requests().size(), tries);
    redfish.clearScript();
    redfish.script(RedfishRule::answer("POST", BmcRedfish::DEFAULT_EVENT_DESTINATION, 200));
    subscribeAsTheBmc();
    EXPECT_TRUE(pushOsUpdate());
    EXPECT_EQ(events->failNumCount(), 0);
    EXPECT_EQ(regInfo->getRegInfo()["restfulOffLine"], 0);
}

// A BMC that holds the connection and never answers: each try ends at the
// timeout and counts as unanswered, as a refused one does.
TEST_F(BmcEventsWorld, HungTriesEndAtTheTimeoutAndCountAsUnanswered) {
    // Collects the flag the client reports for each try through the hook; no EventRequest takes
    // part in this test.
    std::vector<int> told;
    ClassREST::EventPushHooks hooks;
    hooks.clock = &fast;
    hooks.setfailNumCount = [&](int flag) { told.push_back(flag); };
    ClassREST rest(hooks);
    // Two hung tries and one refused one use up the three tries of a single PostEvent, so both
    // kinds of silence are met in one run.
    redfish.script(RedfishRule::hang(2));
    redfish.script(RedfishRule::refuse(1));
    const Value result = rest.PostEvent({"127.0.0.1", std::to_string(redfish.port())},
                                        BmcRedfish::DEFAULT_EVENT_DESTINATION, Value{{"Events", Value::array()}}, 300ms);
    // No answer means no HTTP status; the client puts 999 and a fixed message in its place.
    EXPECT_EQ(result, (Value{{"status_code", 999}, {"message", "HTTP request exception!!"}}));
    EXPECT_EQ(told, (std::vector<int>{1, 1, 1}));
}

TEST_F(BmcEventsWorld, ADestinationThatIsNoPathOnTheBmcIsRefused) {
    registerWithBmc();
    // Taken after the registration, whose own requests would otherwise be counted against the
    // refused pushes.
    const size_t before = redfish.requestCount();
    for (const std::string destination : {"https://attacker.example/x", "@evil/x", ""}) {
        shared->setEventReportConf(Value{{"Destination", destination},
                                         {"X-Auth-Token", EVENT_TOKEN},
                                         {"EventTypes", Value::array({"ResourceUpdated"})}});
        EXPECT_FALSE(pushOsUpdate()) << destination;
    }
    EXPECT_EQ(redfish.requestCount(), before);
    EXPECT_EQ(common.count("Event configuration Destination is invalid."), 3u);
}

TEST(UrlResourceTable, ResourceUrlFromTemplateAndItems) {
    struct Case {
        std::string urlTemplate, item1, item2, url;
    };
    const std::string eth = "/redfish/v1/_SoftwareName/_SoftwareID/Systems/1/EthernetInterfaces";
    // The two placeholders become /Sms/1. If the template contains item1, the first item replaces
    // it, otherwise it is appended; the second item follows at the end. In the second row P1 fills
    // item1 and Q2 is added after VLANs. Without a first item the second is dropped, as the third
    // row shows.
    const std::vector<Case> cases = {
        {eth, "P1", "", "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/P1"},
        {eth + "/item1/VLANs", "P1", "Q2", "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/P1/VLANs/Q2"},
        {eth, "", "Q2", "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces"},
        {eth + "/item1/Summary", "P1", "", "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/P1/Summary"},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlResource::realUrl(c.urlTemplate, "/Sms/1", c.item1, c.item2), c.url);
}

// Every template of the shipped table leads below the agent's plug-in path.
TEST(UrlResourceTable, ShippedTemplatesArePluginPaths) {
    test::TempInstallRoot root;
    const auto table = FileUtil::readBytes(root.file(std::string(UrlResource::URL_MODULE_FILE)));
    ASSERT_TRUE(table);
    const auto parsed = parseJsonText(*table);
    // An empty table would let the loop below pass without checking anything, so it is refused
    // here.
    ASSERT_TRUE(parsed && parsed->is_object() && !parsed->empty());
    for (const auto& [model, urlTemplate] : parsed->items()) {
        ASSERT_TRUE(urlTemplate.is_string()) << model;
        // rfind with position 0 looks at the start only, so a result of 0 means the template
        // begins with this prefix.
        EXPECT_EQ(urlTemplate.get<std::string>().rfind("/redfish/v1/_SoftwareName/_SoftwareID/", 0), 0u) << model;
    }
}

// ---------------------------------------------------------------- subscriptions

TEST_F(BmcEventsWorld, SubscriptionRoundTripAndTheBmcResourceEvents) {
    registerWithBmc();
    const std::string chassis = "/redfish/v1/Chassis/1";
    redfish.setResource(chassis, Value{{"Id", "1"}, {"Status", "OK"}});
    // 4242 is the key under which this subscriber later asks for its data.
    ASSERT_TRUE(subscribe->BMCResourceSubscribeRegister(Value::array({chassis}), 4242));
    const auto posted = redfish.subscriptions();
    ASSERT_EQ(posted.size(), 1u);
    const Value& body = posted[0].body;
    // The destination's scheme follows the registration's HTTPS flag, so the expected text is
    // built from the flag and not fixed.
    const std::string scheme = registration->getHttpsFlag() ? "https" : "http";
    EXPECT_EQ(body["Destination"], scheme + "://127.0.0.2:8090/redfish/v1/Sms/1/EventService/EventReceiver");
    EXPECT_EQ(body["HttpHeaders"]["X-Auth-Token"], SUBSCRIPTION_TOKEN);
    EXPECT_EQ(body["OriginResources"], Value::array({Value{{"@odata.id", chassis}}}));
    EXPECT_EQ(subscribe->getSubscribeToken(), SUBSCRIPTION_TOKEN);
    // The BMC token went with the post.
    EXPECT_EQ(redfish.requests("POST", BmcRedfish::SUBSCRIPTIONS).back().token, simulator.state().bmcToken);

    // Three answers are possible: null for a key that never subscribed, false for a subscriber
    // without new data, true once an event for its resource came in.
    EXPECT_EQ(subscribe->checkIfDataAvailable(7), Value());
    EXPECT_EQ(subscribe->checkIfDataAvailable(4242), false);
    // The first link differs from the subscribed one in letter case and still matches. The second
    // was not subscribed, and it does not make the handling fail.
    const Value event = Value{{"Events", Value::array({Value{{"EventType", "ResourceUpdated"},
                                                             {"OriginOfCondition", {{"@odata.id", "/REDFISH/v1/chassis/1"}}}},
                                                       Value{{"EventType", "ResourceUpdated"},
                                                             {"OriginOfCondition", {{"@odata.id", "/redfish/v1/Other"}}}}})}};
    EXPECT_TRUE(subscribe->BMCResourceSubscribeHandle(toJsonText(event)));
    EXPECT_EQ(subscribe->checkIfDataAvailable(4242), true);
    // The event carried only a link, so the Status must have been fetched from the BMC. Reading
    // the data also uses it up: the next check gives false again.
    EXPECT_EQ(parseJsonText(subscribe->getResourceData(4242).get<std::string>())->at("Status"), "OK");
    EXPECT_EQ(subscribe->checkIfDataAvailable(4242), false);
    EXPECT_FALSE(subscribe->BMCResourceSubscribeHandle(std::string("{not json")));

    // The next registration deletes what carries the agent's destinations,
    // in either scheme, and leaves the others.
    redfish.addSubscription(Value{{"Destination", "http://127.0.0.2:8090/redfish/v1/Sms/1/EventService/EventReceiver"}});
    // A destination outside the agent. Its id must be the single one left after the clean-up,
    // which removes the subscription posted above and the http one just added.
    const std::string foreign = redfish.addSubscription(Value{{"Destination", "https://10.0.0.9/listener"}});
    EXPECT_TRUE(subscribe->delHistorySubscription());
    const auto left = redfish.subscriptions();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, foreign);
}

TEST_F(BmcEventsWorld, TheBmcsAnswersToASubscription) {
    registerWithBmc();
    struct Case {
        int status;
        std::string body;
        bool accepted;
    };
    const std::string exists =
        R"({"error": {"message": "x", "@Message.ExtendedInfo": [{"Message": "The requested resource already exists."}]}})";
    // An existing subscription counts as success: status 409 whatever the body, or 400 if the
    // extended message says that the resource already exists. A 400 with unreadable text, a 404
    // and a 500 are failures.
    const std::vector<Case> cases = {
        {409, "", true},
        {400, exists, true},
        {404, R"({"error": {"message": "Not here."}})", false},
        {400, "not json", false},
        {500, "", false},
    };
    for (const auto& c : cases) {
        // Rules left from the last case would answer before the new one, so the script is emptied
        // on each pass.
        redfish.clearScript();
        redfish.script(RedfishRule::answer("POST", BmcRedfish::SUBSCRIPTIONS, c.status, 1, c.body));
        EXPECT_EQ(subscribe->postSubscribeRegister(true), c.accepted) << c.status << " " << c.body;
    }
}

// Only the scheme prefix changes: a destination that already says https
// stays https.
TEST_F(BmcEventsWorld, AnHttpsDestinationStaysHttps) {
    // The second "http" in the path must stay as it is, so a plain replacement of the text would
    // fail both checks.
    EXPECT_EQ(Subscribe::withHttpsScheme("https://h:1/a/http/b"), "https://h:1/a/http/b");
    EXPECT_EQ(Subscribe::withHttpsScheme("http://h:1/a/http/b"), "https://h:1/a/http/b");
    root.write(std::string(Subscribe::ALERT_BODY_FILE),
               R"({"Destination": "https://_keloIP:_keloPort/redfish/v1/_SmsID/EventService/EventReceiverAlert", "HttpHeaders": {}})");
    registerWithBmc();
    ASSERT_TRUE(subscribe->postSubscribeRegister(true));
    const auto posted = redfish.subscriptions();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().body["Destination"], "https://127.0.0.2:8090/redfish/v1/Sms/1/EventService/EventReceiverAlert");
}

// ---------------------------------------------------------------- alerts

Value pushedAlert(const std::string& id, const std::string& severity, const std::string& subject) {
    // The message holds a comma on purpose. Alarm lines are joined with commas and the message
    // comes last, so its comma does not shift another field.
    return Value{{"EventType", "Alert"},
                 {"EventId", id},
                 {"Severity", severity},
                 {"EventTimestamp", "2026-12-21T10:00:00+00:00"},
                 {"Message", "Fan speed, low"},
                 {"Oem", {{"Tovane", {{"EventSubject", subject}}}}}};
}

Value alertBody(std::vector<Value> list) { return Value{{"Events", Value(std::move(list))}}; }

// In these cases an odd last byte means asserted and an even one deasserted, and a deasserted id
// belongs to the asserted id one below it. The subtraction runs over the whole number: 0x12000100
// gives 0x120000FF. An id that is not hexadecimal throws.
TEST(TarnAlertIds, StatusAndTwinByTheLastByte) {
    struct Case {
        std::string id, status, twin;
    };
    const std::vector<Case> cases = {
        {"0x12000009", "Asserted", ""},
        {"0x1200000A", "Deasserted", "0x12000009"},
        {"0x12000010", "Deasserted", "0x1200000F"},
        {"0x1200000c", "Deasserted", "0x1200000b"},
        {"0x12000100", "Deasserted", "0x120000FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TarnAlert::getEventStatusById(c.id), c.status) << c.id;
        if (!c.twin.empty()) {
            EXPECT_EQ(TarnAlert::assertedTwinId(c.id), c.twin) << c.id;
        }
    }
    EXPECT_THROW(TarnAlert::getEventStatusById("0x12zz"), std::invalid_argument);
}

// Follows alarms through their life: read from the BMC's health events at registration, asserted
// and cleared by pushes, and mirrored each time in list, file and logs. The setting and the health
// events must be in place before registerWithBmc, which triggers the reading.
TEST_F(BmcEventsWorld, AlertsAreReadAtRegistrationThenAssertedAndDeassertedExactly) {
    CommonMethods::setIniFieldValue("Kelo_System", "Tarn_event", "TRUE");
    redfish.setHealthEvents(Value::array({Value{{"Created", "2026-12-21T09:00:00+00:00"},
                                                {"Severity", "Critical"},
                                                {"EventId", "0x0300000B"},
                                                {"EventSubject", "PSU1"},
                                                {"Message", "Power lost"}}}));
    registerWithBmc();
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& s : redfish.subscriptions()) {
            const Value d = s.body.value("Destination", Value(""));
            if (d.get<std::string>().find("EventReceiverAlert") != std::string::npos) return true;
        }
        return false;
    }));
    // Checked without a wait: once the alert subscription is seen at the BMC, the health events
    // must already have been read.
    ASSERT_TRUE(alert->doneGetBMCAlert());
    // Order of the fields: time, severity, id, subject, state, message. The state is not in the
    // event; it comes from the id, whose last byte 0B means asserted.
    const std::string psu = "2026-12-21T09:00:00+00:00,Critical,0x0300000B,PSU1,Asserted,Power lost";
    EXPECT_EQ(alert->currentAlertList(), std::vector<std::string>{psu});
    EXPECT_TRUE(alertLog.contains(psu, log::Level::Error));
    EXPECT_TRUE(alertSys.contains(psu, log::Level::Error));

    const std::string at = "2026-12-21T10:00:00+00:00";
    // One id with two subjects makes two alarms, so the list grows from one to three.
    EXPECT_TRUE(subscribe->TarnAlertSubscribeHandle(toJsonText(alertBody(
        {pushedAlert("0x0A000001", "Warning", "Fan1"), pushedAlert("0x0A000001", "Warning", "Fan10")}))));
    EXPECT_EQ(alert->currentAlertList().size(), 3u);
    // 0x0A000002 clears its twin 0x0A000001, but only for the same subject. Fan10 stays although
    // it begins with Fan1, so subjects are compared whole.
    EXPECT_TRUE(subscribe->TarnAlertSubscribeHandle(toJsonText(alertBody({pushedAlert("0x0A000002", "Warning", "Fan1")}))));
    const std::string fan10 = at + ",Warning,0x0A000001,Fan10,Asserted,Fan speed, low";
    EXPECT_EQ(alert->currentAlertList(), (std::vector<std::string>{psu, fan10}));
    EXPECT_EQ(*FileUtil::readBytes(alert->currentAlertLogFile()), psu + "\n" + fan10 + "\n");
    EXPECT_TRUE(alertLog.contains(at + ",Warning,0x0A000002,Fan1,Deasserted,Fan speed, low", log::Level::Warning));

    // OK only logs; an unknown severity is refused; a non-alert ends the body.
    EXPECT_TRUE(subscribe->TarnAlertSubscribeHandle(toJsonText(alertBody({pushedAlert("0x0B000001", "OK", "Fan2")}))));
    EXPECT_TRUE(alertLog.contains(at + ",OK,0x0B000001,Fan2,Asserted,Fan speed, low", log::Level::Info));
    // An OK event is logged as asserted, yet the list keeps its two alarms.
    EXPECT_EQ(alert->currentAlertList().size(), 2u);
    EXPECT_FALSE(alert->recordAlert(pushedAlert("0x0B000003", "Minor", "Fan3")));
    EXPECT_TRUE(common.containsAny("Event level is 'Minor'"));
    Value other = pushedAlert("0x0C000001", "Warning", "Fan4");
    other["EventType"] = "ResourceUpdated";
    EXPECT_FALSE(subscribe->TarnAlertSubscribeHandle(
        toJsonText(alertBody({pushedAlert("0x0D000001", "Warning", "Fan5"), other}))));
    // The alarm of Fan5 stands before the other event and is kept, making three. The call still
    // returns false because the body was not handled to its end.
    EXPECT_EQ(alert->currentAlertList().size(), 3u);
}

// A BMC that pushes one alarm over and over: the alarm stands in the list,
// its file and the alert log once, a repeat with a new time takes its place,
// and the count of repeats is logged in one line when it is cleared.
TEST_F(BmcEventsWorld, AnAlarmPushedAgainAndAgainIsKeptAndLoggedOnce) {
    CommonMethods::setIniFieldValue("Kelo_System", "Tarn_event", "true");
    registerWithBmc();
    // registerWithBmc waits only until the subscriptions were read; the health events may come
    // later, and pushes before them would be dropped.
    ASSERT_TRUE(test::eventually([&] { return alert->doneGetBMCAlert(); }));
    clock.advance(TarnAlert::checkDuration + 1s);  // past the window after the health events
    const std::string body = toJsonText(alertBody({pushedAlert("0x0A000001", "Warning", "Fan1")}));
    // The first push is the new alarm, the other 199 are repeats.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(subscribe->TarnAlertSubscribeHandle(body));
    const std::string fan1 = "2026-12-21T10:00:00+00:00,Warning,0x0A000001,Fan1,Asserted,Fan speed, low";
    EXPECT_EQ(alert->currentAlertList(), std::vector<std::string>{fan1});
    EXPECT_EQ(*FileUtil::readBytes(alert->currentAlertLogFile()), fan1 + "\n");
    EXPECT_EQ(alertLog.count(fan1), 1u);

    Value later = pushedAlert("0x0A000001", "Warning", "Fan1");
    later["EventTimestamp"] = "2026-12-21T11:00:00+00:00";
    // Same id and subject with a new time: the line in the file is replaced and nothing is written
    // to the alert log. This is repeat number 200.
    ASSERT_TRUE(alert->recordAlert(later));
    const std::string fan1Later = "2026-12-21T11:00:00+00:00,Warning,0x0A000001,Fan1,Asserted,Fan speed, low";
    EXPECT_EQ(*FileUtil::readBytes(alert->currentAlertLogFile()), fan1Later + "\n");
    EXPECT_EQ(alertLog.count(fan1Later), 0u);

    ASSERT_TRUE(alert->recordAlert(pushedAlert("0x0A000002", "Warning", "Fan1")));
    EXPECT_TRUE(alert->currentAlertList().empty());
    // 199 repeats from the loop and one with the later time make the 200 named in this line.
    EXPECT_EQ(common.count("Tarn alert 0x0A000001 of Fan1 was reported 200 more times while current, not logged again."),
              1u);
    // Cleared, the alarm is a new one when it comes again.
    ASSERT_TRUE(alert->recordAlert(pushedAlert("0x0A000001", "Warning", "Fan1")));
    EXPECT_EQ(alertLog.count(fan1), 2u);
}

// The BMC's current set read at a registration: each alarm once, and no
// more than the list's limit, the rest counted in one line.
TEST_F(BmcEventsWorld, TheHealthEventsAreListedOnceAndUpToTheLimit) {
    CommonMethods::setIniFieldValue("Kelo_System", "Tarn_event", "true");
    constexpr size_t LIMIT = TarnAlert::MAX_CURRENT_ALERTS;
    Value events = Value::array();
    // LIMIT + 88 events are built, but the ids start again after LIMIT + 86, so the last two
    // repeat the first two. Of the LIMIT + 86 different alarms, 86 do not fit; the repeats are not
    // in that count.
    for (size_t n = 0; n < LIMIT + 88; ++n) {
        events.push_back(Value{{"Created", "2026-12-21T09:00:00+00:00"},
                               {"Severity", "Critical"},
                               {"EventId", kelo::format("0x%06X0B", static_cast<int64_t>(n % (LIMIT + 86)))},
                               {"EventSubject", "PSU1"},
                               {"Message", "Power lost"}});
    }
    redfish.setHealthEvents(events);
    registerWithBmc();
    ASSERT_TRUE(test::eventually([&] { return alert->doneGetBMCAlert(); }));
    EXPECT_EQ(alert->currentAlertList().size(), LIMIT);
    EXPECT_EQ(alert->readCurrentAlertList().size(), LIMIT);
    EXPECT_EQ(common.count(kelo::format("Tarn health events over the alert list's limit of %d: 86 not kept.",
                                        static_cast<int64_t>(LIMIT))),
              1u);
}

// A push that arrives before the BMC's current set is known is answered with true but leaves no
// trace in list or log. The setting is off here, so that set is never read.
TEST_F(BmcEventsWorld, AlertsBeforeTheHealthEventsWereReadAreDropped) {
    registerWithBmc();  // Tarn_event off: no health events read
    EXPECT_FALSE(alert->doneGetBMCAlert());
    EXPECT_TRUE(subscribe->TarnAlertSubscribeHandle(toJsonText(alertBody({pushedAlert("0x0A000001", "Warning", "Fan1")}))));
    EXPECT_TRUE(alert->currentAlertList().empty());
    EXPECT_TRUE(alertLog.records().empty());
}


// The list keeps at most MAX_CURRENT_ALERTS alarms: the oldest give way, the
// first overflow is logged and the count of those dropped follows in one
// line once the list is below its limit again; the BMC's current set at a
// registration is cut to the limit the same way.
TEST(TarnAlertBound, TheListAndItsFileHoldAtMostTheLimit) {
    test::TempInstallRoot root;
    test::LogCapture common{log::commonLogger()};
    test::LogCapture alertLog{log::alertLogger()};
    FakeClock clock;
    // Used without a BMC or a registration: recordAlert takes alarms directly, with no health
    // events read first.
    TarnAlert alert(TarnAlert::Context{&clock});
    constexpr size_t LIMIT = TarnAlert::MAX_CURRENT_ALERTS;
    // The number fills the upper six digits and the last byte chooses the state: id(3) is
    // 0x00000301, and id(3, false) is 0x00000302, which clears it.
    auto id = [](size_t n, bool asserted = true) { return kelo::format("0x%06X%s", static_cast<int64_t>(n), asserted ? "01" : "02"); };
    for (size_t n = 0; n < LIMIT + 3; ++n) ASSERT_TRUE(alert.recordAlert(pushedAlert(id(n), "Critical", "PSU")));
    auto list = alert.currentAlertList();
    ASSERT_EQ(list.size(), LIMIT);
    // Three alarms too many push out numbers 0, 1 and 2, so the list now runs from 3 to LIMIT + 2.
    EXPECT_NE(list.front().find(id(3)), std::string::npos);
    EXPECT_NE(list.back().find(id(LIMIT + 2)), std::string::npos);
    EXPECT_EQ(alert.readCurrentAlertList(), list);
    EXPECT_EQ(common.count(kelo::format("Tarn current alert list is full (%d alarms), the oldest alarms are dropped.",
                                        static_cast<int64_t>(LIMIT))),
              1u);
    EXPECT_EQ(alertLog.records().size(), LIMIT + 3);  // each was a new alarm when it came

    // Clears number 10, which is still in the list. That brings the list to LIMIT - 1, below its
    // limit, and this is the moment when the three dropped alarms are reported.
    ASSERT_TRUE(alert.recordAlert(pushedAlert(id(10, false), "Critical", "PSU")));
    EXPECT_EQ(alert.currentAlertList().size(), LIMIT - 1);
    EXPECT_EQ(common.count(kelo::format("Tarn current alert list dropped 3 alarms over its limit of %d.",
                                        static_cast<int64_t>(LIMIT))),
              1u);
}

}  // namespace
}  // namespace kelo
