/*
 * Runs the client stubs against a live channel server whose handler can be replaced by each test.
 * With no handler set, the server sends the request text back, so a stub returns its own request
 * as a parsed record and the test can compare it field by field. Tests that set a handler check
 * how replies are read instead. Others count the requests that arrive, or break the connection to
 * see which reply object the caller gets. The fixture has to be set up in order: configuration,
 * server, then the client with the server's port.
 */
#include "lib/common/adapter/LibRESTfulAdapter.h"

#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/FakeAdapterServices.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using KeloSocket::Peer;

// A channel server whose callback answers what the test sets (by default the
// request text, which the client reads back as the parsed record).
class ClientStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=daemon\n");
        KeloSocket::Server::Options options;
        options.acceptPause = 0ms;
        options.exitPause = 0ms;
        options.startWait = 60s;
        server = std::make_unique<KeloSocket::Server>(options);
        // The handler counts the request before it answers, so a call that later times out is
        // counted as well. It looks at the answer function anew for each request, which lets a
        // test change it between calls.
        ASSERT_EQ(server->initServer(0,
                                     [this](const std::string& request, const Peer&) {
                                         requests.fetch_add(1);
                                         return answer ? answer(request) : Value(request);
                                     })
                      .code,
                  0);
        ASSERT_EQ(client.initClient(server->boundPort(), true).code, 0);
    }

    // Declared before the server, which joins its connections first.
    test::TempInstallRoot root;
    // Read by the server's handler without a lock, so replace it only while no request is running.
    std::function<Value(const std::string&)> answer;
    // Atomic because the handler increments it while the test reads it from its own thread.
    std::atomic<int> requests{0};
    std::unique_ptr<KeloSocket::Server> server;
    KeloSocket::Client client;
    // Built from the client, so it has to be declared after it. The client gets its port later, in
    // SetUp().
    LibRESTfulAdapter channel{std::chrono::seconds(30), client};
};

// Builds the expected record with SocketModel and parses it back, so values are compared and not
// text. This checks which argument lands in which field; a renamed field would change both sides
// and go unnoticed here.
Value record(Value method, Value modelName, Value requestType, Value requestData, bool needList, Value item1,
             Value item2, Value item3, Value item4, Value func, Value requestToken) {
    return *parseJsonText(SocketModel(method, modelName, requestType, requestData, needList, item1, item2, item3, item4,
                                      func, requestToken)
                              .getSocketInfo());
}

TEST_F(ClientStubTest, EachStubSendsItsRecord) {
    const Value n;
    struct Case {
        const char* name;
        std::function<Value()> send;
        Value expected;
    };
    // Stub names and sent methods differ: libRESTfulCallInterface sends libRESTfulGetInterface,
    // while the stub of that name sends libRESTfulInterface with type GET. Of a five-element list
    // only the first four become items, and a short list is filled up with null. setupNtkService
    // passes its arguments as items, so 623 arrives as item3. The event stubs send their text
    // unparsed and put "sub" in the token field.
    const Case cases[] = {
        {"call", [&] { return channel.libRESTfulCallInterface("Upgrade", true, "1", n, n, n, "isUpgAllowStop"); },
         record("libRESTfulGetInterface", "Upgrade", n, n, true, "1", n, n, n, "isUpgAllowStop", n)},
        {"func_with_token",
         [&] { return channel.libRESTfulFuncWithToken("Zil", Value::array({1, 2, 3, 4, 5}), "f", "tok"); },
         record("libRESTfulGetInterface", "Zil", n, n, false, 1, 2, 3, 4, "f", "tok")},
        {"func_with_short_list", [&] { return channel.libRESTfulFuncWithToken("Zil", Value::array({1}), "f", "tok"); },
         record("libRESTfulGetInterface", "Zil", n, n, false, 1, n, n, n, "f", "tok")},
        {"get", [&] { return channel.libRESTfulGetInterface("Drives", false, "0", "1", n, n, "tok"); },
         record("libRESTfulInterface", "Drives", "GET", n, false, "0", "1", n, n, n, "tok")},
        {"interface",
         [&] { return channel.libRESTfulInterface("OAMConfig", "PATCH", Value{{"a", 1}}, false, "x", n, n, n, n); },
         record("libRESTfulInterface", "OAMConfig", "PATCH", {{"a", 1}}, false, "x", n, n, n, n, n)},
        {"sms", [&] { return channel.getTarnSmsInfo("tok"); }, record("getTarnSmsInfo", n, n, n, false, n, n, n, n, n, "tok")},
        {"event_conf", [&] { return channel.getEventReportConf("tok"); },
         record("getEventReportConf", n, n, n, false, n, n, n, n, n, "tok")},
        {"nic", [&] { return channel.setKeloNicInfo(Value::array({"veth", 3})); },
         record("setKeloNicInfo", n, n, Value::array({"veth", 3}), false, n, n, n, n, n, n)},
        {"heartbeat", [&] { return channel.socketHeartBeat(); }, record("socketHeartBeat", n, n, n, false, n, n, n, n, n, n)},
        {"start", [&] { return channel.startTimer(); }, record("startTimers", n, n, n, false, n, n, n, n, n, n)},
        {"after", [&] { return channel.startAfterTimer(); }, record("startAfterTimer", n, n, n, false, n, n, n, n, n, n)},
        {"timers", [&] { return channel.getTimersCfg(); }, record("getTimersCfg", n, n, n, false, n, n, n, n, n, n)},
        {"veth", [&] { return channel.isVethMode(); }, record("isVethMode", "Register", n, n, false, n, n, n, n, n, n)},
        {"network", [&] { return channel.setupNtkService(true, false, 623, n); },
         record("setupNtkService", "NetworkService", n, n, false, true, false, 623, n, n, n)},
        {"ip", [&] { return channel.configIP(Value::array({"a", "b"})); },
         record("configIP", n, n, Value::array({"a", "b"}), false, n, n, n, n, n, n)},
        {"event", [&] { return channel.eventReceiverHandle("{\"Events\": []}", "sub"); },
         record("bmcSubscribeHandle", n, n, "{\"Events\": []}", false, n, n, n, n, n, "sub")},
        {"alert", [&] { return channel.alertReceiverHandle("text", "sub"); },
         record("bmcAlertSubscribeHandle", n, n, "text", false, n, n, n, n, n, "sub")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.send(), c.expected) << c.name;
}

TEST_F(ClientStubTest, RepliesAreParsedJsonThenPrintedThenRaw) {
    struct Case {
        Value result;
        Value parsed;
    };
    // A string reply that holds JSON comes back as the parsed value, other text stays a string,
    // and an empty reply becomes null. A caller therefore cannot tell an empty text from null.
    const Case cases[] = {
        {nullptr, nullptr},
        {false, false},
        {true, true},
        {Value::array({401, "Failed to verify token."}), Value::array({401, "Failed to verify token."})},
        {Value{{"status", 200}, {"message", Value::array({"a"})}}, Value{{"status", 200}, {"message", Value::array({"a"})}}},
        {"{\"held\": \"json\"}", Value{{"held", "json"}}},
        {"plain text", "plain text"},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // The lambda refers to the loop's case. That holds because the call below has its reply
        // before the loop moves on.
        answer = [&](const std::string&) { return c.result; };
        EXPECT_EQ(channel.socketHeartBeat(), c.parsed) << toJsonText(c.result);
    }
    EXPECT_TRUE(LibRESTfulAdapter::checkStatusIsOk(Value{{"status", 200}, {"message", "ok"}}));
    EXPECT_FALSE(LibRESTfulAdapter::checkStatusIsOk(Value{{"status", 400}, {"message", "ok"}}));
    // Only an object with status 200 counts as ok; a pair that starts with 200 does not.
    EXPECT_FALSE(LibRESTfulAdapter::checkStatusIsOk(Value::array({200, "ok"})));
    EXPECT_FALSE(LibRESTfulAdapter::checkStatusIsOk(nullptr));
}

TEST_F(ClientStubTest, SubscriptionIsReducedOrRefused) {
    // The headers are a list of objects, and the wanted one is deliberately not the first, so the
    // search has to go through the list.
    const Value full{{"Destination", "https://bmc/ev"},
                     {"EventTypes", Value::array({"Alert"})},
                     {"Context", "dropped"},
                     {"HttpHeaders", Value::array({{{"Other", "x"}}, {{"X-Auth-Token", "bmc"}}})}};
    const Value sent = channel.setEventReportConf(toJsonText(full), "tok");
    // X-Auth-Token moves from the header list to the top level, while Context and the other header
    // are left out.
    EXPECT_EQ(sent["requestData"], (Value{{"X-Auth-Token", "bmc"}, {"Destination", "https://bmc/ev"},
                                          {"EventTypes", Value::array({"Alert"})}}));
    // Two tokens travel side by side: "bmc" inside the data and "tok" as the token of the request
    // itself.
    EXPECT_EQ(sent["requestToken"], "tok");

    test::LogCapture capture(log::httpLogger());
    struct Case {
        Value subscription;
        const char* logged;
    };
    Value noDestination = full;
    noDestination.erase("Destination");
    Value noHeader = full;
    // The list is still there but lacks X-Auth-Token, which is reported in the same way as missing
    // headers.
    noHeader["HttpHeaders"] = Value::array({{{"Other", "x"}}});
    const Case cases[] = {
        {nullptr, "Parameter is none."},
        {"not json", "Parameter is invalid."},
        {42, "Parameter is invalid."},
        {noHeader, "Parameter is invalid because of no HttpHeaders"},
        {noDestination, "Parameter is invalid because of has no Destination or EventTypes"},
    };
    // The count must not change during the loop: a bad subscription is refused with false before
    // anything is sent.
    const int before = requests;
    for (const Case& c : cases) {
        EXPECT_EQ(channel.setEventReportConf(c.subscription, "tok"), false) << c.logged;
        EXPECT_TRUE(capture.contains(c.logged, log::Level::Error)) << c.logged;
    }
    EXPECT_EQ(requests, before);
}

TEST_F(ClientStubTest, StopTimersIsSentTwice) {
    answer = [](const std::string&) { return Value::array({0, "Stop timer successfully."}); };
    EXPECT_EQ(channel.stopTimers(), Value::array({0, "Stop timer successfully."}));
    // One call makes two requests but returns a single reply, so the server has to accept a
    // repeated stop.
    EXPECT_EQ(requests, 2);
}

TEST_F(ClientStubTest, TransportFailuresBecomeReplyObjects) {
    // A server with another certificate than the file's.
    root.write("config/socket_crt/socket.crt", HttpServerModify::generateCertAndKey().certificate, 0640);
    EXPECT_EQ(channel.socketHeartBeat(), (Value{{"status", 404}, {"message", "Certificate Error."}}));
    // The wrong certificate file is still in place, but with no server to connect to, the
    // connection error is the one reported.
    server.reset();
    EXPECT_EQ(channel.socketHeartBeat(), (Value{{"status", 400}, {"message", "Connect server failed."}}));
    // This client was never given a port, which is reported as a runtime error and not as a failed
    // connection.
    KeloSocket::Client never;
    EXPECT_EQ(LibRESTfulAdapter(1s, never).socketHeartBeat(),
              (Value{{"status", 440}, {"message", "Runtime environment error."}}));
}

TEST_F(ClientStubTest, CallEndsAtItsTimeOut) {
    std::atomic<bool> release{false};
    answer = [&](const std::string&) {
        // Holds the reply far beyond the 200 ms of the call. The 20 s limit ends the handler even
        // if the test never releases it.
        test::eventually([&] { return release.load(); }, 20s);
        return Value("late");
    };
    // A timeout gives the same reply as a client that was never initialised, so a caller cannot
    // tell the two apart by it.
    EXPECT_EQ(LibRESTfulAdapter(200ms, client).socketHeartBeat(),
              (Value{{"status", 440}, {"message", "Runtime environment error."}}));
    // Has to come before the reset, which waits for the handler and would otherwise take up to the
    // 20 s limit.
    release = true;
    server.reset();  // the handler still runs; it must end while release lives
}

}  // namespace
}  // namespace kelo
