// The event road for real: the supervisor with the real collector service
// and Redfish server, the BMC simulator on the host link and its Redfish
// side on loopback. The BMC fetches the agent token over IPMI, subscribes to
// the agent's event service with it and receives the event the collector
// service raises when a collected resource changes; unanswered tries then
// mark the agent offline in the heartbeat and drop the subscription. No
// token reaches a log file.
#include "bin/supervisor/Manager.h"
#include "bin/supervisor/tests/ManagerProgramWorld.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "sim/bmc/BmcRedfish.h"
#include "testsupport/ChannelTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using sim::BmcRedfish;
using sim::RedfishRule;
using test::ManagerProgramWorld;

TEST(BmcEventsEndToEnd, TheBmcSubscribesWithTheAgentTokenAndReceivesTheChangeEvents) {
    ManagerProgramWorld w;
    BmcRedfish redfish{{.bmcToken = [&] { return w.simulator->state().bmcToken; }}};
    redfish.start();
    // In cdev mode the relay manager maps the BMC's Redfish port to a local
    // one: here the simulator's.
    w.relayManager->answer("start", std::to_string(redfish.port()) + "\n");
    // The host's usage summary changes at every run; run it every 2 s.
    Value timers = *JsonFile::load(w.world.root.file("config/Monitor.ini"));
    timers["OS"]["minIntervalTime"] = 1;
    timers["OS"]["intervalTime"] = 2;
    JsonFile::store(w.world.root.file("config/Monitor.ini"), timers);
    ::chmod(w.world.root.file("config/Monitor.ini").c_str(), 0644);
    // The BMC's alerts are copied into the host's logs.
    w.world.settings["Tarn_event"] = "true";
    w.world.writeSettings();
    redfish.setHealthEvents(Value::array({Value{{"Created", "2026-12-21T09:00:00+00:00"},
                                                {"Severity", "Critical"},
                                                {"EventId", "0x0300000B"},
                                                {"EventSubject", "PSU1"},
                                                {"Message", "Power lost"}}}));

    w.startManager();
    ASSERT_TRUE(test::eventually([&] { return w.simulator->state().registered; }, 120s)) << w.report();
    ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();
    // The agent fetched the BMC token over IPMI and used it for its white list.
    ASSERT_TRUE(test::eventually([&] { return !redfish.requests("POST", "/redfish/v1/Sms/1/URIWhiteList").empty(); }, 60s))
        << w.report();
    EXPECT_EQ(redfish.requests("POST", "/redfish/v1/Sms/1/URIWhiteList")[0].token, w.simulator->state().bmcToken);

    // The BMC asks for the agent token (0x39) and subscribes with it.
    const uint8_t seq = w.simulator->requestAgentToken();
    const auto answer = w.simulator->waitForTokenAnswer(seq, 30s);
    ASSERT_TRUE(answer && answer->valid) << (answer ? answer->problem : "no answer");
    const std::string agentUrl = "https://127.0.0.1:" + std::to_string(w.world.httpPort);
    ASSERT_EQ(redfish.subscribeToAgent(agentUrl, answer->token).status, 200) << w.report();

    const Value expected = Value{
        {"Events", Value::array({Value{{"EventType", "ResourceUpdated"},
                                       {"OriginOfCondition", {{"@odata.id", "/redfish/v1/Sms/1/Systems/1/Summary"}}}}})}};
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& event : redfish.events())
                if (event == expected) return true;
            return false;
        },
        60s))
        << w.report();

    // The alert subscription: the BMC's alert reaches the current-alert
    // file through the agent's alert receiver, with the subscription token.
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& s : redfish.subscriptions())
                if (s.body.value("Destination", Value("")).get<std::string>() ==
                    agentUrl + "/redfish/v1/Sms/1/EventService/EventReceiverAlert")
                    return true;
            return false;
        },
        60s))
        << w.report();
    const std::string psu = "2026-12-21T09:00:00+00:00,Critical,0x0300000B,PSU1,Asserted,Power lost";
    const Value fan = Value{{"EventType", "Alert"},
                            {"EventId", "0x0A000001"},
                            {"Severity", "Warning"},
                            {"EventTimestamp", "2026-12-21T10:00:00+00:00"},
                            {"Message", "Fan speed low"},
                            {"Oem", {{"Tovane", {{"EventSubject", "Fan1"}}}}}};
    const auto pushed = redfish.pushToAgent(true, Value{{"Events", Value::array({fan})}});
    EXPECT_EQ(pushed.status, 200) << pushed.body;
    // An alert without its event type is the sender's error.
    Value untyped = fan;
    untyped.erase("EventType");
    const auto refused = redfish.pushToAgent(true, Value{{"Events", Value::array({untyped})}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(parseJsonText(refused.body), (Value{{"status", 400}, {"message", "Parameter is invalid"}}));
    EXPECT_TRUE(test::eventually(
        [&] {
            return w.world.root.exists("log/Tarn_current_alert") &&
                   w.world.root.read("log/Tarn_current_alert") ==
                       psu + "\n2026-12-21T10:00:00+00:00,Warning,0x0A000001,Fan1,Asserted,Fan speed low\n";
        },
        30s))
        << (w.world.root.exists("log/Tarn_current_alert") ? w.world.root.read("log/Tarn_current_alert") : "no file");

    // Every try refused: after ten the next heartbeat says offline (byte 10)
    // and the BMC's subscription is gone.
    const size_t from = w.simulator->received().size();
    redfish.script(RedfishRule::refuse());
    const auto offline = w.simulator->waitFor(
        [](const sim::ReceivedFrame& f) {
            return f.command == sim::Command::Heartbeat && f.bytes.size() > 10 && f.bytes[10] == 1;
        },
        120s, from);
    ASSERT_TRUE(offline) << w.report();
    EXPECT_TRUE(test::eventually(
        [&] { return w.commonLog().find("Event upload failed tell reginfo.") != std::string::npos; }, 10s));

    // The BMC's offline answer then ends the registration, and the
    // supervisor resets the HTTP channel once.
    const int unregisters = w.simulator->state().unregisterCount;
    const size_t mark = w.commonLog().size();
    const std::string reset = "Start to restart redfish process, current restart count: ";
    w.simulator->script(sim::Command::Heartbeat, sim::Behaviour::offline().once());
    EXPECT_TRUE(test::eventually([&] { return w.simulator->state().unregisterCount > unregisters; }, 60s))
        << w.report();
    ASSERT_TRUE(test::eventually([&] { return w.logIndex(reset + "1.", mark) != std::string::npos; }, 60s))
        << w.commonLog().substr(mark);
    // Two more checks of the HTTP channel pass without another reset.
    std::this_thread::sleep_for(Manager::HTTP_CHECK_INTERVAL * 2);
    const std::string since = w.commonLog().substr(mark);
    EXPECT_EQ(since.find(reset), since.rfind(reset)) << since;

    std::vector<std::string> tokens = {answer->token, w.simulator->state().bmcToken, redfish.eventToken()};
    for (const auto& s : redfish.subscriptions()) {
        const Value headers = s.body.value("HttpHeaders", Value());
        if (headers.is_object() && headers.contains("X-Auth-Token")) tokens.push_back(headers["X-Auth-Token"]);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(w.world.root.file("log"))) {
        if (!entry.is_regular_file()) continue;
        const std::string text = w.world.root.read(std::filesystem::relative(entry.path(), w.world.root.path()));
        for (const auto& token : tokens) {
            ASSERT_FALSE(token.empty());
            EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace kelo
