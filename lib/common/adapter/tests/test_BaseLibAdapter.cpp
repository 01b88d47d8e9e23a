/*
 * Drives the static dispatcher BaseLibAdapter with request texts and checks its replies, its log
 * lines and the calls that reach the fake services. A request passes through text parsing, then
 * the token and peer check, then routing to the registry, the collector, the subscription service
 * or the BMC link. The dispatcher's state belongs to the class and not to an object, so the
 * fixture resets it before and after every test and installs its fakes after the first reset.
 * Tests of BMC requests run on a fake clock that a helper thread moves forward, so long waits cost
 * almost no real time.
 */
#include "lib/common/adapter/BaseLibAdapter.h"

#include "testsupport/ChannelTestSupport.h"
#include "testsupport/FakeAdapterServices.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using KeloSocket::Peer;

// The two tokens have the same length but different letters, so a check that mixes them up or
// compares only lengths fails a test.
const std::string AGENT_TOKEN(64, 'a');
const std::string SUBSCRIPTION_TOKEN(64, 'b');
// The token check answers with an array of code and text, unlike the status and message objects of
// the other error replies, so the two kinds of failure can be told apart.
const Value REFUSED = Value::array({401, "Failed to verify token."});

// Holds the fakes as shared pointers that are also handed to the dispatcher. A test can therefore
// change a fake after SetUp and the next request sees the change.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        BaseLibAdapter::resetForTest();
        // The certificate callback captures this fixture and the clock is passed by address, so
        // neither may be used once the fixture is gone. The callback reads certificateError when
        // it is called, so a test may flip the flag at any time.
        BaseLibAdapter::setServices({collector, subscribe, bmc, [this] { return certificateError; }, &clock});
    }
    void TearDown() override { BaseLibAdapter::resetForTest(); }

    // Turns the request into JSON text first, so it takes the same path through the parser as a
    // request from a socket. A test that needs malformed text has to call callFunction directly.
    Value call(const Value& request, const Peer& peer = Peer::inProcess()) {
        return BaseLibAdapter::callFunction(registry, toJsonText(request), peer);
    }

    test::TempInstallRoot root;
    test::FakeModelRegistry registry;
    std::shared_ptr<test::FakeCollectorService> collector = std::make_shared<test::FakeCollectorService>();
    std::shared_ptr<test::FakeSubscribeService> subscribe = std::make_shared<test::FakeSubscribeService>();
    std::shared_ptr<test::FakeBmcLink> bmc = std::make_shared<test::FakeBmcLink>();
    FakeClock clock;
    bool certificateError = false;
};

// The first value is the owner's user id, empty when it is not known. In the cases below the flag
// decides whether a listed method passes without a token: user 1 with the flag set may send a
// heartbeat, user 65534 without it may not.
const Peer TRUSTED{0, true};
const Peer AGENT_USER{1, true};
const Peer OTHER_USER{65534, false};
const Peer UNKNOWN{std::nullopt, false};

// Pins who gets past the token check. A right token admits a peer whatever its user, a wrong token
// is refused even for root, and a few exact combinations of method and model pass without a token
// if the peer's flag is set.
TEST_F(DispatcherTest, TokenGate) {
    BaseLibAdapter::setKELOToken(AGENT_TOKEN);
    subscribe->subscriptionToken = SUBSCRIPTION_TOKEN;
    struct Case {
        const char* name;
        Value request;
        Peer peer;
        bool admitted;
    };
    // Takes a Value and not a string, so a row can send null, a number or text as the token.
    const auto drives = [](Value token) {
        return Value{{"method", "libRESTfulInterface"}, {"modelName", "Drives"}, {"requestType", "GET"},
                     {"requestToken", token}};
    };
    // The same request form for a PATCH of OAMConfig, which a flagged peer may send without a
    // token.
    const auto oam = [](Value token) {
        return Value{{"method", "libRESTfulInterface"}, {"modelName", "OAMConfig"}, {"requestType", "PATCH"},
                     {"requestToken", token}};
    };
    // Builds PlatformProc requests with no token member. The four operations tried are refused
    // even for root, so they cannot be reached directly without a token.
    const auto platform = [](const char* operation) {
        return Value{{"method", "libRESTfulGetInterface"}, {"modelName", "PlatformProc"}, {"needList", true},
                     {"item1", operation}};
    };
    // Rows worth comparing: the first 63 of the token's 64 characters are refused, so a prefix is
    // not enough. A PATCH of OAMConfig passes with a null token but not with a wrong one, so the
    // exemption covers a missing token and does not excuse a bad one. The subscription token opens
    // event methods but not a Drives request, while the agent token also opens the alert method.
    const Case cases[] = {
        {"right_token", drives(AGENT_TOKEN), OTHER_USER, true},
        {"wrong_token", drives(std::string(64, 'c')), TRUSTED, false},
        {"token_prefix", drives(AGENT_TOKEN.substr(0, 63)), TRUSTED, false},
        {"empty_token", drives(""), TRUSTED, false},
        {"no_token", drives(nullptr), TRUSTED, false},
        {"number_token", drives(1), TRUSTED, false},
        {"heartbeat_root", {{"method", "socketHeartBeat"}}, TRUSTED, true},
        {"heartbeat_agent_user", {{"method", "socketHeartBeat"}}, AGENT_USER, true},
        {"heartbeat_other_user", {{"method", "socketHeartBeat"}}, OTHER_USER, false},
        {"heartbeat_unknown_owner", {{"method", "socketHeartBeat"}}, UNKNOWN, false},
        {"heartbeat_other_user_with_token", {{"method", "socketHeartBeat"}, {"requestToken", AGENT_TOKEN}}, OTHER_USER,
         true},
        {"doExit", platform("doExit"), TRUSTED, false},
        {"stopChild", platform("stopChild"), TRUSTED, false},
        {"dealProc", platform("dealProc"), TRUSTED, false},
        {"getInfo", platform("getInfo"), TRUSTED, false},
        {"upgrade_stop_question",
         {{"method", "libRESTfulGetInterface"}, {"modelName", "Upgrade"}, {"func", "isUpgAllowStop"}}, TRUSTED, true},
        {"upgrade_other_func", {{"method", "libRESTfulGetInterface"}, {"modelName", "Upgrade"}, {"func", "x"}}, TRUSTED,
         false},
        {"oam_patch_no_token", oam(nullptr), TRUSTED, true},
        {"oam_patch_wrong_token", oam("wrong"), TRUSTED, false},
        {"oam_patch_right_token", oam(AGENT_TOKEN), OTHER_USER, true},
        {"oam_patch_other_user", oam(nullptr), OTHER_USER, false},
        {"setup_network_service", {{"method", "setupNtkService"}, {"modelName", "NetworkService"}}, TRUSTED, true},
        {"setup_other_model", {{"method", "setupNtkService"}, {"modelName", "Drives"}}, TRUSTED, false},
        {"veth_register", {{"method", "isVethMode"}, {"modelName", "Register"}}, TRUSTED, true},
        {"veth_other_model", {{"method", "isVethMode"}, {"modelName", "OS"}}, TRUSTED, false},
        {"event_subscription_token", {{"method", "bmcSubscribeHandle"}, {"requestToken", SUBSCRIPTION_TOKEN}},
         OTHER_USER, true},
        {"alert_agent_token", {{"method", "bmcAlertSubscribeHandle"}, {"requestToken", AGENT_TOKEN}}, OTHER_USER,
         true},
        {"alert_wrong_token", {{"method", "bmcAlertSubscribeHandle"}, {"requestToken", "x"}}, TRUSTED, false},
        {"event_token_question", {{"method", "checkSubscribeToken"}, {"requestToken", SUBSCRIPTION_TOKEN}},
         OTHER_USER, true},
        {"event_token_question_wrong", {{"method", "checkSubscribeToken"}, {"requestToken", "x"}}, TRUSTED, false},
        {"subscription_token_elsewhere", drives(SUBSCRIPTION_TOKEN), TRUSTED, false},
        {"sms_info_needs_token", {{"method", "getTarnSmsInfo"}}, TRUSTED, false},
        {"unknown_method_no_token", {{"method", "nothing"}}, TRUSTED, false},
    };
    for (const Case& c : cases) {
        // Admitted means that the answer is something other than the refusal. The request may
        // still fail later for another reason, so these rows say nothing about the final reply.
        const Value result = call(c.request, c.peer);
        if (c.admitted) EXPECT_NE(result, REFUSED) << c.name;
        else EXPECT_EQ(result, REFUSED) << c.name;
    }
}

TEST_F(DispatcherTest, BeforeTheTokenTimerOnlyTheWhiteListPasses) {
    // The first round runs with no agent token set since the reset, the second after the set call
    // at the end of the first round. Both states have to refuse a method that needs a token.
    for (const Value& token : {Value(nullptr), Value("")}) {
        EXPECT_EQ(call({{"method", "getTarnSmsInfo"}, {"requestToken", token}}), REFUSED);
        BaseLibAdapter::setKELOToken("");  // what the registry's start sets
    }
    // A listed method answers even now, and before any configuration has been stored the answer is
    // an empty object and not null.
    EXPECT_EQ(call({{"method", "getTimersCfg"}}), Value::object());
    // While no subscription token exists, only the agent token admits an event.
    BaseLibAdapter::setKELOToken(AGENT_TOKEN);
    EXPECT_EQ(call({{"method", "bmcSubscribeHandle"}, {"requestToken", ""}}), REFUSED);
    EXPECT_EQ(call({{"method", "bmcSubscribeHandle"}, {"requestToken", AGENT_TOKEN}}), true);
}

// The refusal has to name the method and the model so that it can be traced, but log files may be
// read by more people than may know a token.
TEST_F(DispatcherTest, RefusalLogsMethodAndModelButNeverTheToken) {
    test::LogCapture capture(log::commonLogger());
    BaseLibAdapter::setKELOToken(AGENT_TOKEN);
    const std::string wrong(64, 'z');
    EXPECT_EQ(call({{"method", "libRESTfulInterface"}, {"modelName", "Drives"}, {"requestToken", wrong}}), REFUSED);
    EXPECT_TRUE(capture.contains("Failed to verify token[libRESTfulInterface:Drives].", log::Level::Debug));
    // Looks for the token that was sent as well as the one that was expected, since a message
    // about a mismatch could leak either.
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find(wrong), std::string::npos);
        EXPECT_EQ(record.message.find(AGENT_TOKEN), std::string::npos);
    }
}

// No agent token is set here, yet the reply is the 400 object and not the token refusal. The text
// is therefore checked before the token.
TEST_F(DispatcherTest, RequestTextMustBeOneObjectWithoutRepeatedNames) {
    const Value invalid{{"status", 400}, {"message", "Request data is invalid."}};
    // Repeated names are refused at any depth: in the last text z occurs twice two levels down in
    // requestData, although a heartbeat from this peer would otherwise be admitted. Taking either
    // of two values silently could make the check and the handler see different requests.
    for (const char* text : {"", "null", "[1]", "\"text\"", "{", R"({"method": "a", "method": "b"})",
                             R"({"method": "socketHeartBeat", "requestData": {"x": 1, "y": {"z": 1, "z": 2}}})"}) {
        EXPECT_EQ(BaseLibAdapter::callFunction(registry, text, TRUSTED), invalid) << text;
    }
}

TEST_F(DispatcherTest, RoutesEachMethodWithItsArguments) {
    BaseLibAdapter::setKELOToken(AGENT_TOKEN);
    const Value t = AGENT_TOKEN;
    // The fake registry sends back the recorded call as the message, so the reply shows which
    // function was called and with which arguments in which places.
    registry.setAnswer([](const Value& c) { return Value{{"status", 200}, {"message", c}}; });

    // The arguments arrive as model, needList, item1 to item4 and func. Here item3 and item4 are
    // absent from the request and reach the registry as null.
    Value result = call({{"method", "libRESTfulGetInterface"}, {"modelName", "Drives"}, {"needList", true},
                         {"item1", "0"}, {"item2", 1}, {"func", "getAllInfo"}, {"requestToken", t}});
    EXPECT_EQ(result["message"],
              Value::array({"libRESTfulGetInterface", "Drives", true, "0", 1, nullptr, nullptr, "getAllInfo"}));
    // The order differs for this method: request type and data follow the model, then needList,
    // then the four items. An absent needList becomes false, and there is no func at the end.
    result = call({{"method", "libRESTfulInterface"}, {"modelName", "OAMConfig"}, {"requestType", "PATCH"},
                   {"requestData", {{"Enabled", true}}}, {"item1", "p1"}, {"requestToken", t}});
    EXPECT_EQ(result["message"], Value::array({"libRESTfulInterface", "OAMConfig", "PATCH", {{"Enabled", true}}, false,
                                               "p1", nullptr, nullptr, nullptr}));
    const Value ipConfig = Value::array({"169.254.0.1", "255.255.0.0", "169.254.0.2", "255.255.0.0", "veth", 3});
    // configIP has no registry function of its own. It is turned into a PlatformProc read with the
    // method name as item1 and the whole requestData as item2, and it passes without a token
    // although PlatformProc requests made directly do not.
    result = call({{"method", "configIP"}, {"requestData", ipConfig}});
    EXPECT_EQ(result["message"], Value::array({"libRESTfulGetInterface", "PlatformProc", true, "configIP", ipConfig,
                                               nullptr, nullptr, nullptr}));
    // Here the method name travels as func and needList is false. A false item2 has to stay false
    // and not turn into null, since the two mean different things to the receiver.
    result = call({{"method", "setupNtkService"}, {"modelName", "NetworkService"}, {"item1", true}, {"item2", false},
                   {"item3", 623}, {"item4", nullptr}});
    EXPECT_EQ(result["message"], Value::array({"libRESTfulGetInterface", "NetworkService", false, true, false, 623,
                                               nullptr, "setupNtkService"}));
    result = call({{"method", "isVethMode"}, {"modelName", "Register"}});
    EXPECT_EQ(result["message"].back(), "isVethMode");

    // The three timer methods answer with code 0 and a text. The recorded calls below show that
    // each request reached the collector once and in the order sent.
    EXPECT_EQ(call({{"method", "startTimers"}}), Value::array({0, "Timer initialize completed."}));
    EXPECT_EQ(call({{"method", "startAfterTimer"}}), Value::array({0, "Start after timer completed."}));
    EXPECT_EQ(call({{"method", "stopTimers"}}), Value::array({0, "Stop timer successfully."}));
    EXPECT_EQ(collector->calls(), (std::vector<Value>{"startTimers", "startAfterTimer", "stopTimers"}));

    const Value timers{{"OS", {{"intervalTime", 300}}}};
    BaseLibAdapter::setKeloTimersCfg(timers);
    EXPECT_EQ(call({{"method", "getTimersCfg"}}), timers);
    // Storing the network card data passes without a token here, while the requests that read
    // stored data back carry one.
    EXPECT_EQ(call({{"method", "setKeloNicInfo"}, {"requestData", Value::array({"veth", 3})}}), true);
    EXPECT_EQ(call({{"method", "getKeloNicInfo"}, {"requestToken", t}}), Value::array({"veth", 3}));
    BaseLibAdapter::setTARNSmsInfo(Value::array({"Sms", "1"}));
    EXPECT_EQ(call({{"method", "getTarnSmsInfo"}, {"requestToken", t}}), Value::array({"Sms", "1"}));

    // The fake's answers are set before the requests, so the replies below show that the service's
    // values are passed on unchanged.
    subscribe->resourceData = "body";
    subscribe->dataAvailable = true;
    subscribe->subscriptionToken = SUBSCRIPTION_TOKEN;
    EXPECT_EQ(call({{"method", "subscribeBmcRegister"}, {"item1", Value::array({"/redfish/v1/a"})}, {"item2", "zil"}}),
              true);
    EXPECT_EQ(call({{"method", "getSubscribeResourceData"}, {"item1", "zil"}}), "body");
    EXPECT_EQ(call({{"method", "checkSubscribeResourceData"}, {"item1", "zil"}}), true);
    EXPECT_EQ(call({{"method", "getSubscribeToken"}, {"requestToken", t}}), SUBSCRIPTION_TOKEN);
    // requestData is a string that itself holds JSON, as an event body does. It has to reach the
    // service still escaped inside the request text.
    const Value event{{"method", "bmcSubscribeHandle"}, {"requestData", "{\"Events\": []}"},
                      {"requestToken", SUBSCRIPTION_TOKEN}};
    EXPECT_EQ(call(event), true);
    const std::vector<Value> calls = subscribe->calls();
    // Five requests went out above but four calls are recorded, with the registration first and
    // the event last. The assertion stops the test here if the count differs, because calls[3]
    // would otherwise read past the end.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], Value::array({"BMCResourceSubscribeRegister", Value::array({"/redfish/v1/a"}), "zil"}));
    EXPECT_EQ(calls[3], Value::array({"BMCResourceSubscribeHandle", toJsonText(event)}));  // the whole request text

    // With a valid token an unknown method gets its own 400 reply. Without one it gets the token
    // refusal, so callers without a token cannot find out which methods exist.
    EXPECT_EQ(call({{"method", "nothing"}, {"requestToken", t}}),
              (Value{{"status", 400}, {"message", "Request method is invalid."}}));
}

// An exception from an operation must not leave callFunction. The reply carries a fixed text, so
// the exception's own words, here "collector failed", do not reach the caller.
TEST_F(DispatcherTest, OperationErrorsBecomeAnInternalErrorReply) {
    BaseLibAdapter::setKELOToken(AGENT_TOKEN);
    registry.setAnswer([](const Value&) -> Value { throw std::runtime_error("collector failed"); });
    EXPECT_EQ(call({{"method", "libRESTfulInterface"}, {"modelName", "Drives"}, {"requestToken", AGENT_TOKEN}}),
              (Value{{"status", 500}, {"message", "Internal server error."}}));
}

TEST_F(DispatcherTest, SharedStateHandsOutCopiesAndCountsSubscriptions) {
    EXPECT_TRUE(BaseLibAdapter::getTarnSmsInfo().is_null());
    BaseLibAdapter::setTARNSmsInfo(Value::array({"Sms", "1"}));
    Value copy = BaseLibAdapter::getTarnSmsInfo();
    // Changes the returned value and reads the state again. If the getter gave access to the
    // stored value, the second read would show "changed".
    copy[0] = "changed";
    EXPECT_EQ(BaseLibAdapter::getTarnSmsInfo(), Value::array({"Sms", "1"}));

    test::LogCapture capture(log::commonLogger());
    const Value subscription{{"X-Auth-Token", "secret"}, {"Destination", "https://bmc/events"},
                             {"EventTypes", Value::array({"Alert"})}};
    // Storing the same subscription twice counts as two, so the counter tells how often a
    // subscription was stored and not how many different ones there are.
    EXPECT_TRUE(BaseLibAdapter::setEventReportConf(subscription));
    EXPECT_TRUE(BaseLibAdapter::setEventReportConf(subscription));
    EXPECT_EQ(BaseLibAdapter::getTarnEventSubscribeSuccCount(), 2);
    // The expected log text is built from the destination, the event types and the running count,
    // and leaves out the subscription's X-Auth-Token.
    EXPECT_TRUE(capture.contains(
        "Event subscribe successfully. Destination:https://bmc/events, types:['Alert'], count:2.", log::Level::Info));
    EXPECT_EQ(BaseLibAdapter::getEventReportConf(), subscription);
    // Null is the way to unsubscribe: it still returns true, clears the stored subscription and
    // sets the count back from 2 to 0.
    EXPECT_TRUE(BaseLibAdapter::setEventReportConf(nullptr));
    EXPECT_EQ(BaseLibAdapter::getTarnEventSubscribeSuccCount(), 0);
    EXPECT_TRUE(BaseLibAdapter::getEventReportConf().is_null());
}

TEST_F(DispatcherTest, HeartBeatReportsARestartOnce) {
    // The beat is compared as text and not as a value, so the order of the members is checked too.
    const Value idle{{"exceptionCnt", 0}, {"offline", false}, {"registered", false}, {"restartRedfish", false},
                     {"certificateStatus", false}};
    EXPECT_EQ(toJsonText(BaseLibAdapter::socketHeartBeat()), toJsonText(idle));
    // The registration is given with its members in the other order, yet the beat below keeps its
    // own fixed order.
    BaseLibAdapter::setTARNRegInfo({{"registered", true}, {"offline", true}});
    BaseLibAdapter::setRestartRedfishInfo(true);
    certificateError = true;
    const Value beat = BaseLibAdapter::socketHeartBeat();
    EXPECT_EQ(toJsonText(beat), R"({"exceptionCnt": 0, "offline": true, "registered": true, "restartRedfish": true, )"
                                R"("certificateStatus": true})");
    // The beat that reports a restart request also clears it. Otherwise the receiver would restart
    // the service again on each following beat.
    EXPECT_EQ(BaseLibAdapter::socketHeartBeat()["restartRedfish"], false);
}

TEST_F(DispatcherTest, LogCacheInfoIsEmptyWithoutTheCache) {
    // No native cache library in this install root.
    EXPECT_EQ(BaseLibAdapter::getLogCacheInfo(), "");
}

// Adds a thread that moves the fake clock. Tests in which token requests fail have to start it, or
// the call under test would wait forever.
class BmcRequestTest : public DispatcherTest {
protected:
    // Lets the 10-s waits between token attempts pass at once.
    void advanceWhileWaiting() {
        advancing = std::thread([this] {
            while (!done) {
                // Moves the clock by one retry interval only when something sleeps on it, so time
                // passes because of waits and not on its own. The 20 ms limit lets the loop look
                // at done again when nothing sleeps.
                if (clock.awaitSleepers(1, 20ms)) clock.advance(BaseLibAdapter::BMC_TOKEN_RETRY);
            }
        });
    }
    void TearDown() override {
        done = true;
        // The thread uses the fixture's clock and has to end before the fixture does. Destroying a
        // std::thread that is still joinable would also terminate the program. In tests that never
        // started it, joinable is false and the join is skipped.
        if (advancing.joinable()) advancing.join();
        DispatcherTest::TearDown();
    }
    // Atomic because the test thread sets it while the helper thread reads it.
    std::atomic<bool> done{false};
    std::thread advancing;
};

TEST_F(BmcRequestTest, GetAnswersTheBmcsResponseWhateverItsStatus) {
    // The literal is split because a hex escape takes every hex digit that follows, and the f of
    // "found" is one. The byte 0xff is not valid UTF-8 and is dropped, so "not found" comes back.
    // The 404 is handed on as a normal answer and not turned into false.
    bmc->response = BmcResponse{404, std::string("not \xff" "found")};
    const Value result = BaseLibAdapter::redfishToBmcGet("/redfish/v1/Managers/1", 5, "PATCH", Value{{"a", 1}});
    EXPECT_EQ(result, (Value{{"status_code", 404}, {"content", "not found"}}));
    // The recorded call starts with the token and the HTTP method and ends with the body and the
    // time limit. The limit is passed on a thousandfold, so the 5 given above arrives as 5000.
    EXPECT_EQ(bmc->calls().at(0), Value::array({"bmc-token", "PATCH", "169.254.0.1", "40443", "/redfish/v1/Managers/1",
                                                {{"a", 1}}, 5000}));
}

TEST_F(BmcRequestTest, GetRefusesWhatIsNotARedfishPathOfTheBmc) {
    test::LogCapture capture(log::commonLogger());
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet(nullptr), false);
    EXPECT_TRUE(capture.contains("Destination URL can't be null.", log::Level::Error));
    // The texts try a full address with a host, another API version, parent steps written plainly
    // and percent-encoded, doubled slashes, a space, a line break that would start a new header, a
    // backslash and a missing leading slash.
    for (const char* url : {"https://evil/redfish/v1/", "/redfish/v2/", "/redfish/v1/../../x", "//evil/redfish/v1/",
                            "/redfish/v1//evil", "/redfish/v1/%2E%2E/x", "/redfish/v1/a b", "/redfish/v1/a\r\nHost: x",
                            "/redfish/v1/a\\b", "redfish/v1/"}) {
        EXPECT_EQ(BaseLibAdapter::redfishToBmcGet(url), false) << url;
    }
    // The HTTP method is checked against a list as well, and an array that holds a valid path is
    // not accepted in place of a string.
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet("/redfish/v1/", 10, "TRACE"), false);
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet(Value::array({"/redfish/v1/"})), false);
    // No token was requested, so the refusals above happen before the BMC is contacted.
    EXPECT_EQ(bmc->tokenRequests(), 0);
}

TEST_F(BmcRequestTest, GetGivesUpAfterSixTokenRequestsTenSecondsApart) {
    // With -1 the fake refuses every token request, so the call can end only by running out of
    // attempts.
    bmc->failingTokenRequests = -1;
    advanceWhileWaiting();
    const auto before = clock.monotonic();
    test::LogCapture capture(log::commonLogger());
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet("/redfish/v1/"), false);
    EXPECT_EQ(bmc->tokenRequests(), 6);
    // Six refusals with a 10 second wait after each, including the last, make 60 seconds. Leaving
    // out the final wait would give 50 and fail here.
    EXPECT_GE(clock.monotonic() - before, std::chrono::seconds(60));  // a wait after every refusal
    EXPECT_TRUE(capture.contains("Failed to get Tarn Token.", log::Level::Error));
}

TEST_F(BmcRequestTest, GetFailsOnInvalidRegistrationOrNoResponse) {
    // Two refusals and then a token: the count of 3 below shows that the call stops asking once it
    // has one.
    bmc->failingTokenRequests = 2;
    advanceWhileWaiting();
    // An empty optional stands for no response at all, which gives false, unlike a response with
    // an error status.
    bmc->response.reset();
    test::LogCapture capture(log::commonLogger());
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet("/redfish/v1/x"), false);
    EXPECT_EQ(bmc->tokenRequests(), 3);
    EXPECT_TRUE(capture.contains("Failed to request: GET /redfish/v1/x.", log::Level::Error));
    // Spoiled only now, because the request above needs a valid registration to get as far as
    // sending.
    bmc->regInfo["TarnIpStr"] = "";
    EXPECT_EQ(BaseLibAdapter::redfishToBmcGet("/redfish/v1/x"), false);
    EXPECT_TRUE(capture.contains("Register info is invalid.", log::Level::Error));
}

TEST_F(BmcRequestTest, DownloadWritesOnlyIntoTheTarnLogFolder) {
    std::filesystem::create_directories(root.file("log/kelocli_collect/tarnlog"));
    // One reply serves for every failure, so the caller cannot tell a refused path from a failed
    // transfer.
    const Value failed{{"status_code", 400}, {"content", ""}};
    // Outside the folder, or not a plain name in it: refused before any request.
    for (const char* path : {"", "/etc/passwd", "log/kelocli_collect/tarnlog", "log/kelocli_collect/tarnlog/../x",
                             "log/kelocli_collect/tarnlog/sub/x", "log/kelocli_collect/tarnlog/.hidden"}) {
        EXPECT_EQ(BaseLibAdapter::redfishToBmcDownload("/redfish/v1/log", 10, path), failed) << path;
    }
    EXPECT_EQ(BaseLibAdapter::redfishToBmcDownload("/redfish/v1/log", 10, nullptr), failed);
    EXPECT_EQ(BaseLibAdapter::redfishToBmcDownload(nullptr, 10, "log/kelocli_collect/tarnlog/a.tar.gz"), failed);
    // Neither the bad paths nor the null arguments caused a token request, although some of them
    // came with a valid URL.
    EXPECT_EQ(bmc->tokenRequests(), 0);

    // A leftover link at the name is replaced, never followed.
    root.write("outside.txt", "keep");
    const std::string target = root.file("log/kelocli_collect/tarnlog/tarn.tar.gz");
    // The link leads to a file outside the folder. Opening the name for writing in the ordinary
    // way would follow it and overwrite that file.
    ASSERT_EQ(::symlink(root.file("outside.txt").c_str(), target.c_str()), 0);
    bmc->response = BmcResponse{200, "archive bytes"};
    // The body goes to the file and the reply's content stays empty, so a large archive is not
    // carried through the reply as well.
    EXPECT_EQ(BaseLibAdapter::redfishToBmcDownload("/redfish/v1/log", 10, target),
              (Value{{"status_code", 200}, {"content", ""}}));
    EXPECT_EQ(root.read("log/kelocli_collect/tarnlog/tarn.tar.gz"), "archive bytes");
    EXPECT_EQ(root.read("outside.txt"), "keep");
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so a regular file here proves
    // that the link was replaced. Mode 0600 lets only the owner read the collected logs.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(bmc->calls().back()[1], "POST");

    // An error status counts as a failed download, whereas redfishToBmcGet returns a 404 with its
    // content.
    bmc->response = BmcResponse{404, "missing"};
    EXPECT_EQ(BaseLibAdapter::redfishToBmcDownload("/redfish/v1/log", 10, target), failed);
}

// Checking the file name alone would not be enough: if the folder itself is a link, a plain name
// in it ends up somewhere else. The last check shows that nothing was written behind the link.
TEST_F(BmcRequestTest, DownloadRefusesAFolderThatIsALink) {
    std::filesystem::create_directories(root.file("log/kelocli_collect"));
    std::filesystem::create_directories(root.file("elsewhere"));
    ASSERT_EQ(::symlink(root.file("elsewhere").c_str(), root.file("log/kelocli_collect/tarnlog").c_str()), 0);
    EXPECT_EQ(BaseLibAdapter::redfishToBmcDownload("/redfish/v1/log", 10, "log/kelocli_collect/tarnlog/a"),
              (Value{{"status_code", 400}, {"content", ""}}));
    EXPECT_FALSE(std::filesystem::exists(root.file("elsewhere/a")));
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// Requests of every method with members of every type, and random bytes
// spliced into them: each gets an answer of one of the reply forms.
TEST_F(DispatcherTest, AnyRequestTextGetsAnAnswer) {
    BaseLibAdapter::setKELOToken(AGENT_TOKEN);
    subscribe->subscriptionToken = SUBSCRIPTION_TOKEN;
    // The last two entries are a number and null, so a method that is not a string is tried as
    // well.
    const std::vector<Value> methods = {"libRESTfulGetInterface", "libRESTfulInterface", "configIP", "setupNtkService",
                                        "isVethMode", "socketHeartBeat", "getTarnSmsInfo", "getEventReportConf",
                                        "setEventReportConf", "getKeloNicInfo", "setKeloNicInfo", "redfishToBmcGet",
                                        "redfishToBmcDownload", "startTimers", "startAfterTimer", "stopTimers",
                                        "getTimersCfg", "getLogCacheInfo", "subscribeBmcRegister",
                                        "bmcSubscribeHandle", "bmcAlertSubscribeHandle", "getSubscribeResourceData",
                                        "getSubscribeToken", "checkSubscribeResourceData", "checkSubscribeToken", 7,
                                        nullptr};
    // Both valid tokens are among the values. Without them hardly any request would get past the
    // token check and the handlers would go untested.
    const std::vector<Value> values = {nullptr, true, -1, 1.5, "", "Register", "/redfish/v1/x", Value::array({1, "a"}),
                                       Value{{"k", Value::array()}}, AGENT_TOKEN, SUBSCRIPTION_TOKEN};
    const char* members[] = {"modelName", "requestType", "requestData", "needList", "item1",
                             "item2",     "item3",       "item4",       "func",     "requestToken"};
    // No thread moves the clock in this fixture, so a refused token request would leave the call
    // waiting.
    bmc->failingTokenRequests = 0;
    // The seed is fixed and the standard defines this generator's sequence, so a failing round
    // comes back on the next run.
    std::mt19937 random(20240630);
    for (int round = 0; round < 3000; ++round) {
        Value request{{"method", methods[random() % methods.size()]}};
        for (const char* member : members) {
            // Each member is left out about half the time, so absent members are covered as well
            // as members of the wrong type.
            if (random() % 2) request[member] = values[random() % values.size()];
        }
        std::string text = toJsonText(request);
        // Every third round, 1000 of the 3000, gets one random byte. The position may equal the
        // text's length, which appends it. The byte may break the JSON or the UTF-8, or may fall
        // harmlessly inside a string.
        if (round % 3 == 0) {
            const size_t at = random() % (text.size() + 1);
            text.insert(at, 1, static_cast<char>(random() % 256));
        }
        // Peers alternate by twos and damaged texts come by threes, so both peers send whole and
        // damaged texts within any six rounds.
        const Peer peer = round % 2 ? TRUSTED : OTHER_USER;
        Value result;
        // The check is that no exception escapes. The text is printed on failure so that the
        // request can be replayed alone.
        ASSERT_NO_THROW(result = BaseLibAdapter::callFunction(registry, text, peer)) << text;
    }
}

}  // namespace
}  // namespace kelo
