/*
 * Tests the token gate in front of the Redfish routes, the table of disabled resources and the cap
 * on simultaneous requests, with a fake channel playing the collector service. A hand-built
 * request goes through a handler wrapped by rfAuthRequired, which may ask the channel about the
 * token and the plug-in pair before the inner handler runs; counting those channel calls shows
 * what the gate has kept. Kept answers and request slots sit behind static calls, so they outlast
 * a single handler, and some tests reset the caches between steps. Where intervals matter, a fake
 * clock is installed and moved by hand, then taken out at the end.
 */
#include "bin/RedfishServer/auth/RedfishAuth.h"
#include "bin/RedfishServer/auth/TokenGate.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RfWebApp.h"
#include "bin/RedfishServer/tests/FakeRedfishChannel.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using test::FakeRedfishChannel;

const std::string GOOD = std::string(64, 'a');

// The collector service's side of getTarnSmsInfo and getTimersCfg.
Value collector(const ChannelRequest& request, const Value& pair, const Value& timers = nullptr) {
    // Answered before the token is looked at, so the disabled-resource tests can run without a
    // request or a token.
    if (request.method == "getTimersCfg") return timers;
    if (request.method == "getTarnSmsInfo") {
        if (request.requestToken != GOOD) return Value::array({401, "Failed to verify token."});
        return pair;
    }
    return nullptr;
}

// No token leaves the header out, while an empty string sends an empty header. The path text stays
// the same whatever vars holds, so tests of a wrong plug-in name work through pathVars alone.
RfRequest request(const std::string& method, const std::optional<std::string>& token,
                  std::vector<std::pair<std::string, std::string>> vars = {}) {
    RfRequest r;
    r.method = method;
    r.path = "/redfish/v1/Sms/1/x";
    r.target = r.path;
    if (token) r.headers.emplace_back("X-Auth-Token", *token);
    r.pathVars = std::move(vars);
    r.localAddr = "127.0.0.1";
    r.localPort = 8090;
    r.remoteAddr = "127.0.0.1";
    return r;
}

const std::vector<std::pair<std::string, std::string>> SMS_1 = {{"sms", "Sms"}, {"smsID", "1"}};

// Makes no channel call itself, so calls counted in tests that wrap it come from the gate.
RfResponse ok(const RfRequest&) { return RfResponse::json(200, Value{{"handled", true}}); }

TEST(Gate, TokenTableOnBothKinds) {
    FakeRedfishChannel::Installed channel(
        [](const ChannelRequest& r) { return collector(r, Value::array({"Sms", "1"})); });
    RfHTTPBasicOrTokenAuth auth;
    // The default is kind S, which also compares sms and smsID from the path with the collector's
    // pair. Passing false gives kind T, which later tests use without path variables.
    const RfHandler kindS = auth.rfAuthRequired()(ok);
    const RfHandler kindT = auth.rfAuthRequired(false)(ok);
    struct Case {
        std::optional<std::string> token;
        int s, t;
        bool wwwAuthenticate;
    };
    const Case cases[] = {
        {std::nullopt, 401, 401, true},
        {"", 401, 401, true},  // an empty header counts as missing
        {GOOD, 200, 200, false},
        // Kind S: the plug-in fetch with a wrong token is refused; kind T refuses at the token test.
        {"wrong", 401, 401, false},
    };
    for (const Case& c : cases) {
        for (const auto& [handler, expected] : {std::pair{kindS, c.s}, std::pair{kindT, c.t}}) {
            // Each of the eight combinations starts cold. Otherwise the confirmation of GOOD and
            // the spent check would carry over into the combinations that follow.
            RedfishGlobals::resetCachesForTest();
            const RfResponse answer = handler(request("GET", c.token, SMS_1));
            EXPECT_EQ(answer.status, expected) << c.token.value_or("<none>");
            // The challenge header belongs to a missing or empty token; a wrong token gets a bare
            // 401.
            EXPECT_EQ(answer.header("WWW-Authenticate").has_value(), c.wwwAuthenticate);
            if (c.wwwAuthenticate) {
                EXPECT_EQ(answer.header("WWW-Authenticate"), "Basic realm=\"Authentication Required\"");
                EXPECT_EQ(answer.body, R"({"status": 401, "message": "Unauthorized Access."})");
            }
        }
    }
}

// A broken channel says nothing about the token, so the failure must leave the handler as an
// exception and not as a 401, on both kinds.
TEST(Gate, ChannelFailureIsNotATokenRefusal) {
    FakeRedfishChannel::Installed channel;  // no answer: every call fails on the channel
    RfHTTPBasicOrTokenAuth auth;
    EXPECT_THROW(auth.rfAuthRequired(false)(ok)(request("GET", GOOD)), ChannelFailure);
    RedfishGlobals::resetCachesForTest();  // the failed check counts against the ration
    EXPECT_THROW(auth.rfAuthRequired()(ok)(request("GET", GOOD, SMS_1)), ChannelFailure);
}

TEST(Gate, PluginPairKeptAfterTheFirstGoodTokenAndRefetchedAtMostEvery5s) {
    Value pair = Value::array({"Sms", "1"});
    std::mutex pairMutex;
    FakeRedfishChannel::Installed channel([&](const ChannelRequest& r) {
        std::lock_guard lock(pairMutex);
        return collector(r, pair);
    });
    FakeClock clock;
    RedfishGlobals::setClockForTest(&clock);
    RfHTTPBasicOrTokenAuth auth;
    const RfHandler kindS = auth.rfAuthRequired()(ok);

    EXPECT_EQ(kindS(request("GET", "wrong", SMS_1)).status, 401);  // nothing kept
    // The refused token has used up this interval's check, so the good token must wait for the
    // next one.
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(kindS(request("GET", GOOD, SMS_1)).status, 200);
    const size_t fetches = channel->count("getTarnSmsInfo");
    // Refused once by the collector service: refused again without asking.
    EXPECT_EQ(kindS(request("GET", "wrong", SMS_1)).status, 401);
    EXPECT_EQ(channel->count("getTarnSmsInfo"), fetches);

    // A renamed plug-in: the first mismatch fetches again and finds the new name.
    {
        std::lock_guard lock(pairMutex);
        pair = Value::array({"Sms2", "1"});
    }
    // Six seconds puts the clock past the 5 s limit on fetching the pair. The path says Sms2 while
    // Sms is kept, so the gate fetches again, finds Sms2 and admits the request.
    clock.advance(std::chrono::seconds(6));
    EXPECT_EQ(kindS(request("GET", GOOD, {{"sms", "Sms2"}, {"smsID", "1"}})).status, 200);
    // A wrong path within 5 s of that fetch: no new fetch, the 404 reply.
    const size_t before = channel->count("getTarnSmsInfo");
    // The pair is compared with case: sms2 does not match Sms2. In this reply the status is a
    // string, unlike the number in the 401 body.
    const RfResponse wrongCase = kindS(request("GET", GOOD, {{"sms", "sms2"}, {"smsID", "1"}}));
    EXPECT_EQ(wrongCase.status, 404);
    EXPECT_EQ(wrongCase.body, R"({"status": "404", "message": "The requested URL was not found on the server."})");
    EXPECT_EQ(channel->count("getTarnSmsInfo"), before);
    // The clock has not moved since the last fetch, so this is exactly 5 s later and the limit is
    // inclusive: one new fetch is made, the name still differs, and the answer stays 404.
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(kindS(request("GET", GOOD, {{"sms", "sms2"}, {"smsID", "1"}})).status, 404);
    EXPECT_EQ(channel->count("getTarnSmsInfo"), before + 1);
    // The clock is a local of this test, so the global pointer to it is cleared before it goes out
    // of scope.
    RedfishGlobals::setClockForTest(nullptr);
}

// The collector service of the token tests: one agent token at a time, the
// dispatcher's refusal for every other one, on every method.
struct TokenCollector {
    // Guards current, which answer() reads for requests from many threads and renew() replaces
    // from the test.
    std::mutex mutex;
    std::string current = GOOD;

    Value answer(const ChannelRequest& r) {
        std::lock_guard lock(mutex);
        // The token is tested before the method, so a route's own read is refused for an outdated
        // token just as the gate's check is.
        if (r.requestToken != current) return Value::array({401, "Failed to verify token."});
        if (r.method == "getTarnSmsInfo") return Value::array({"Sms", "1"});
        return Value::array({200, "data"});
    }
    void renew(std::string token) {
        std::lock_guard lock(mutex);
        current = std::move(token);
    }
};

// A kind-S handler with its own channel request, as the route groups have.
RfResponse readsThroughTheChannel(const RfRequest& r) {
    // The caller's token travels with the read, so the collector judges it again here, after the
    // gate has let the request in.
    const Value reply = redfishChannel()->libRESTfulGetInterface("Kelo", false, nullptr, nullptr, nullptr, nullptr,
                                                                 r.token());
    // The gate may admit a token on an earlier confirmation although the collector has since
    // replaced it, so the refusal has to be turned into a 401 at this point.
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    return RfResponse::json(200, Value{{"handled", true}});
}

// One confirmation is made first. With the clock standing still no further check falls due, so the
// fetch count must stay the same however many wrong tokens arrive.
TEST(TokenGate, WrongTokensCostTheChannelOneCheckPerIntervalAndTheRightTokenNone) {
    TokenCollector collector;
    FakeRedfishChannel::Installed channel([&](const ChannelRequest& r) { return collector.answer(r); });
    FakeClock clock;  // stands still: the ration of the good token's check never ends
    RedfishGlobals::setClockForTest(&clock);
    RfHTTPBasicOrTokenAuth auth;
    const RfHandler kindS = auth.rfAuthRequired()(ok);
    const RfHandler kindT = auth.rfAuthRequired(false)(ok);
    ASSERT_EQ(kindS(request("GET", GOOD, SMS_1)).status, 200);
    const size_t confirmed = channel->count("getTarnSmsInfo");
    EXPECT_EQ(confirmed, 1u);  // the confirmation is the plug-in pair too

    std::atomic<bool> stop{false};
    std::atomic<int> wrongAdmitted{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 40; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The rest is
        // captured by reference and outlives the threads, which are joined below.
        attackers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                // Thread and round make each token different, such as 3-17 followed by 60 times f.
                // A remembered refusal can therefore not explain the missing channel calls; the
                // ration has to. The length equals that of GOOD, so length alone does not tell
                // them apart.
                std::string token = std::to_string(t) + "-" + std::to_string(i);
                token.resize(64, 'f');
                const RfHandler& handler = i % 2 ? kindS : kindT;
                // Wrong answers are counted in an atomic and judged once, after the join.
                if (handler(request("PATCH", token, SMS_1)).status != 401) wrongAdmitted.fetch_add(1);
            }
        });
    }
    // While the other threads keep sending, the confirmed token must pass 400 times on both kinds
    // without a new fetch.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(kindS(request("GET", GOOD, SMS_1)).status, 200);
        EXPECT_EQ(kindT(request("GET", GOOD, SMS_1)).status, 200);
    }
    stop.store(true);
    for (std::thread& attacker : attackers) attacker.join();
    EXPECT_EQ(wrongAdmitted.load(), 0);
    EXPECT_EQ(channel->count("getTarnSmsInfo"), confirmed);

    // The next interval allows the next check, and a refused token is not asked again.
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(kindS(request("GET", std::string(64, 'e'), SMS_1)).status, 401);
    EXPECT_EQ(channel->count("getTarnSmsInfo"), confirmed + 1);
    // Another check would be allowed now, so the unchanged count must come from the remembered
    // refusal. It was learnt on kind S and holds on kind T as well.
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(kindT(request("GET", std::string(64, 'e'), SMS_1)).status, 401);
    EXPECT_EQ(channel->count("getTarnSmsInfo"), confirmed + 1);
    RedfishGlobals::setClockForTest(nullptr);
}

TEST(TokenGate, ARenewedTokenReplacesTheKeptOneAndTheOldOneIsRefused) {
    TokenCollector collector;
    FakeRedfishChannel::Installed channel([&](const ChannelRequest& r) { return collector.answer(r); });
    FakeClock clock;
    RedfishGlobals::setClockForTest(&clock);
    RfHTTPBasicOrTokenAuth auth;
    // Kind S gets a handler that reads through the channel, so the collector can refuse a token
    // there. The kind T handler makes no such call and depends on the gate alone.
    const RfHandler kindS = auth.rfAuthRequired()(readsThroughTheChannel);
    const RfHandler kindT = auth.rfAuthRequired(false)(ok);
    ASSERT_EQ(kindS(request("GET", GOOD, SMS_1)).status, 200);

    // A kind-T route trusts a confirmation for a second, then asks again.
    const std::string renewed(64, 'b');
    collector.renew(renewed);
    // The clock has not moved since GOOD was confirmed, so kind T still admits it although the
    // collector already wants the renewed token.
    EXPECT_EQ(kindT(request("GET", GOOD, SMS_1)).status, 200);
    clock.advance(TokenGate::CONFIRMED_FOR);
    EXPECT_EQ(kindT(request("GET", GOOD, SMS_1)).status, 401);
    const size_t asked = channel->count("getTarnSmsInfo");
    EXPECT_EQ(kindS(request("GET", GOOD, SMS_1)).status, 401);  // refused: not asked again
    EXPECT_EQ(channel->count("getTarnSmsInfo"), asked);
    // No clock step is needed: asking again about the kept token a moment ago did not use up the
    // check for a new one.
    EXPECT_EQ(kindS(request("GET", renewed, SMS_1)).status, 200);
    EXPECT_EQ(channel->count("getTarnSmsInfo"), asked + 1);

    // A restarted collector service refuses the kept token on a route's own
    // request: the gate drops it, and the old token is refused from then on.
    collector.renew(std::string(64, 'd'));
    // The renewed token is still the kept one, so the gate lets it in and the refusal comes from
    // the handler's own read.
    EXPECT_EQ(kindS(request("GET", renewed, SMS_1)).status, 401);
    // Counts everything sent, not just pair fetches: after the drop neither the gate nor the
    // handler may touch the channel for this token.
    const size_t before = channel->sent().size();
    EXPECT_EQ(kindS(request("GET", renewed, SMS_1)).status, 401);
    EXPECT_EQ(kindT(request("GET", renewed, SMS_1)).status, 401);
    EXPECT_EQ(channel->sent().size(), before);
    // The check that admitted the renewed token used this interval, so the newest token needs the
    // next one.
    clock.advance(TokenGate::CHECK_INTERVAL);
    EXPECT_EQ(kindS(request("GET", std::string(64, 'd'), SMS_1)).status, 200);
    RedfishGlobals::setClockForTest(nullptr);
}

TEST(Gate, RequesterRecordOnWritesOnly) {
    FakeRedfishChannel::Installed channel(
        [](const ChannelRequest& r) { return collector(r, Value::array({"Sms", "1"})); });
    test::LogCapture log(log::httpLogger());
    RfHTTPBasicOrTokenAuth auth;
    const RfHandler kindS = auth.rfAuthRequired()(ok);
    RfRequest get = request("GET", GOOD, SMS_1);
    kindS(get);
    EXPECT_FALSE(log.containsAny("Showing requester important info."));
    RfRequest post = request("POST", GOOD, SMS_1);
    post.target = "/redfish/v1/Sms/1/x?a=b";
    // The tab must come out as a blank in the record, and the IPv6 address below must gain
    // brackets so that its colons stay apart from the port: [fe80::2]:8090.
    post.headers.emplace_back("User-Agent", "curl\t7");
    post.localAddr = "fe80::2";
    kindS(post);
    EXPECT_TRUE(log.contains("Showing requester important info. Request: 'http://[fe80::2]:8090/redfish/v1/Sms/1/x?a=b' "
                             "[POST], User-Agent: curl 7, REMOTE_ADDR: 127.0.0.1.",
                             log::Level::Info));
    // With this header present, its field follows User-Agent directly and takes the place of
    // REMOTE_ADDR.
    post.headers.emplace_back("Requester-Addr", "10.1.1.1");
    kindS(post);
    EXPECT_TRUE(log.containsAny("User-Agent: curl 7, Requester-Addr: 10.1.1.1."));
}

TEST(DisabledResources, DecisionTable) {
    const Value timers = parseJsonText(R"({
        "Nic": {"disableResource": false, "action": {"Nic_Dynamic": {}, "OAM_Dynamic": {"disableResource": true}}},
        "GPU": {"disableResource": true, "action": {"GPU_Dynamic": {"disableResource": false}}},
        "Broken": 5
    })").value();
    FakeRedfishChannel::Installed channel([&](const ChannelRequest& r) { return collector(r, nullptr, timers); });
    struct Case {
        std::string module, action;
        bool shielded;
    };
    // A module missing from the table is shielded, and so is an action missing from a listed
    // module, as Team_Dynamic is. An entry without disableResource is served, as Nic_Dynamic is.
    // GPU_Dynamic is enabled itself but falls with its module. An empty module name and an entry
    // that is no object are served.
    const Case cases[] = {
        {"", "", false},          {"Nic", "", false},        {"Nic", "Nic_Dynamic", false},
        {"Nic", "OAM_Dynamic", true}, {"Nic", "Team_Dynamic", true}, {"Processor", "", true},
        {"Processor", "Processor_Dynamic", true},
        // The module decides after the action.
        {"GPU", "GPU_Dynamic", true}, {"GPU", "", true},
        {"Broken", "", false},
    };
    for (const Case& c : cases) {
        const std::optional<RfResponse> answer = RedfishGlobals::checkResourceEffective(c.module, c.action);
        EXPECT_EQ(answer.has_value(), c.shielded) << c.module << " " << c.action;
        if (answer) {
            EXPECT_EQ(answer->body, R"({"status": "404", "message": "The requested URL was shield"})");
        }
    }
    // Ten lookups cost one fetch, because a good table is kept.
    EXPECT_EQ(channel->count("getTimersCfg"), 1u);

    Value system = parseJsonText(R"({"Processors": {}, "Storage": {}})").value();
    // Processor is missing from the table, so its key is taken out of the object passed in and
    // true is returned; the neighbouring key must stay.
    EXPECT_TRUE(RedfishGlobals::popDisabledResource("Sms", "1", "Processor", "Processor_Dynamic", system, "Processors"));
    EXPECT_FALSE(system.contains("Processors"));
    EXPECT_TRUE(system.contains("Storage"));
}

// The failure reply is an object too. Read as a table it would lack Nic and shield it, so it has
// to be recognised and the resource served.
TEST(DisabledResources, AFailureReplyIsNeverTheTable) {
    FakeRedfishChannel::Installed channel([](const ChannelRequest& r) {
        return collector(r, nullptr, Value{{"status", 500}, {"message", "boom"}});
    });
    EXPECT_FALSE(RedfishGlobals::checkResourceEffective("Nic", "Nic_Dynamic"));
    EXPECT_FALSE(RedfishGlobals::checkResourceEffective("Nic"));
    EXPECT_EQ(channel->count("getTimersCfg"), 2u);  // asked again, nothing kept
    // An empty object, by contrast, is a valid table: Nic is not listed, so it is shielded.
    channel->setAnswer([](const ChannelRequest& r) { return collector(r, nullptr, Value::object()); });
    EXPECT_TRUE(RedfishGlobals::checkResourceEffective("Nic"));
}

TEST(RequestCap, SixtyFourAtOnce) {
    std::vector<RequestSlots::Slot> held;
    for (int i = 0; i < RequestSlots::MAX_CONCURRENT; ++i) {
        std::optional<RequestSlots::Slot> slot = RequestSlots::tryTake();
        ASSERT_TRUE(slot);
        // A slot counts as taken for as long as its object lives, so moving it into the vector
        // keeps it occupied.
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(RequestSlots::tryTake());
    FakeRedfishChannel::Installed channel(
        [](const ChannelRequest& r) { return collector(r, Value::array({"Sms", "1"})); });
    RfHTTPBasicOrTokenAuth auth;
    // The token-less probe keeps its 401; a request with a token is busy.
    EXPECT_EQ(auth.rfAuthRequired(false)(ok)(request("GET", std::nullopt)).status, 401);
    const RfResponse busy = auth.rfAuthRequired(false)(ok)(request("GET", GOOD));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"status": 503, "message": "Service busy."})");
    // Destroying one held slot frees exactly the place the next request needs.
    held.pop_back();
    EXPECT_EQ(auth.rfAuthRequired(false)(ok)(request("GET", GOOD)).status, 200);
    held.clear();
    // Zero also shows that the admitted request gave its slot back.
    EXPECT_EQ(RequestSlots::inUse(), 0);
}

}  // namespace
}  // namespace kelo
