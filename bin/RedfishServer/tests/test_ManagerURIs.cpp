// The manager routes: syslog service, the agent's manager resource and its
// date and time, watchdog, OAM settings and the agent reset.
#include "bin/RedfishServer/ManagerURIs.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/tests/FakeRedfishChannel.h"
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/nic/OAMCfg.h"
#include "lib/common/ConfigStore/ConfigStoreCollectors.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// Relative to the install root and ending in a slash, so a template's path can be appended
// directly before a test removes that file.
const std::string TEMPLATES = "bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/";

// Carries the token along with If-Match. Without the token, a PATCH meant to exercise the tag
// check would also depend on how an unauthenticated request is answered.
httplib::Headers ifMatch(const std::string& value) {
    return {{"X-Auth-Token", ChannelRouteWorld::token()}, {"If-Match", value}};
}

// The watchdog collector: its settings, their ETag and the If-Match check.
FixtureModel watchdog() {
    // The ETag in this record and the literal compared in the handler below must stay the same.
    // Tests read "e1" from the GET and send it back with the PATCH.
    FixtureModel model = FixtureModel::single({{"Enable", true}, {"FeedTime", 10}, {"TimeOut", 60}, {"ETag", "e1"}});
    // Answers are pairs of status and message. The tag is compared before the body is looked at,
    // so a stale tag with no Enable in the body gets the If-Match message and not the one about
    // Enable.
    model.patch = [](Collector&, const Value& data, const CallArgs& items) -> Value {
        if (callArg(items, 0) != "e1") return Value::array({400, "If-Match value Invalid"});
        if (!data.contains("Enable")) return Value::array({400, "Invalid parameter, Enable is needed."});
        return Value::array({200, "OK"});
    };
    return model;
}

// The collector service's own schema validator, reached by name.
Value validatorClass() {
    // Registration comes first so that the class path in the returned map can be resolved. The map
    // goes in as the world's fourth argument, which takes real classes by model name, while its
    // first takes fixtures.
    SchemaValidatorCollector::registerClass();
    return Value{{"SchemaValidator", SchemaValidatorCollector::CLASS_PATH}};
}

// The patch handler refuses whatever tag it is given. A 400 from this fixture therefore shows that
// the collector was reached and its answer passed on, not that two tags were compared.
FixtureModel oam() {
    FixtureModel model = FixtureModel::single({{"Enable", true},
                                               {"EthernetInterfaceList", "eth0"},
                                               {"PassiveMode", false},
                                               {"SendPktIntervalMS", 100},
                                               {"LostLinkTimeMS", 500},
                                               {"ETag", "0a1b"}});
    model.patch = FixtureModel::answer(Value::array({400, "If-Match value is invalid"}));
    return model;
}

TEST(ManagerURIs, SyslogModelsAreTheRegistrysToFind) {
    // With no collector registered, each reply shows which model name the route asked for. GET and
    // reset ask for "Syslog" and PATCH asks for "syslog", so the messages differ in that one
    // letter.
    ChannelRouteWorld world({});
    httplib::Result get = world.get("Managers/SyslogService");
    EXPECT_EQ(get->status, 404);
    EXPECT_EQ(json(get), (Value{{"status", 404}, {"message", "Model name:Syslog is not found."}}));
    httplib::Result patch = world.patch("Managers/SyslogService", "{}", ifMatch("e"));
    EXPECT_EQ(patch->status, 404);
    EXPECT_EQ(json(patch), (Value{{"status", 404}, {"message", "Model name:syslog is not found."}}));
    httplib::Result reset = world.post("Managers/SyslogService/Actions/Manager.Reset", "{}");
    EXPECT_EQ(json(reset), (Value{{"status", 404}, {"message", "Model name:Syslog is not found."}}));

    // The PATCH above has already asked for "syslog". Clearing the record here lets the zero count
    // at the end speak for the two refused PATCHes alone.
    world.service.clearRequests();
    const Value failed = Value{{"status", 412}, {"message", "If Match check failed."}};
    // A comma makes the header a list of tags, which this route refuses with 412. A missing header
    // gets the same status and the same text.
    httplib::Result comma = world.patch("Managers/SyslogService", "{}", ifMatch("a, b"));
    EXPECT_EQ(comma->status, 412);
    EXPECT_EQ(json(comma), failed);
    httplib::Result absent = world.patch("Managers/SyslogService", "{}", ChannelRouteWorld::withToken());
    EXPECT_EQ(absent->status, 412);
    EXPECT_EQ(json(absent), failed);
    // No collector named "syslog" exists, so a request that got as far as the registry would have
    // ended in 404. The 412 together with this zero shows that the header is judged first.
    EXPECT_EQ(world.requestsFor("syslog"), 0u);
}

TEST(ManagerURIs, SyslogServiceFromARegisteredCollector) {
    FixtureModel syslog = FixtureModel::single({{"ServiceEnabled", true}, {"ServerAddress", "10.0.0.1"}, {"ETag", "s1"}});
    FixtureModel lower;
    // Returning nullptr leaves the reply to the attributes set on the collector: the PATCH below
    // reads ServiceEnabled as false from its body. A refusal is returned as a pair of status and
    // message instead.
    lower.patch = [](Collector& self, const Value&, const CallArgs& items) -> Value {
        if (callArg(items, 0) != "s1") return Value::array({400, "If Match check failed."});
        self.setAttribute("ServiceEnabled", false);
        return nullptr;
    };
    // ResetMessage is the attribute whose text becomes the message of the reset reply, under a
    // status of 200.
    syslog.post = [](Collector& self, const Value&, const CallArgs&) -> Value {
        self.setAttribute("ResetMessage", "Syslog restarted.");
        return nullptr;
    };
    // Both spellings are needed, because GET and reset go to "Syslog" while PATCH goes to
    // "syslog". With one of them left out, its requests would end in the 404 of the test above.
    ChannelRouteWorld world({{"Syslog", syslog}, {"syslog", lower}});
    httplib::Result get = world.get("Managers/SyslogService");
    ASSERT_EQ(get->status, 200) << get->body;
    EXPECT_EQ(get->get_header_value("ETag"), "s1");
    EXPECT_EQ(json(get)["ServerAddress"], "10.0.0.1");
    EXPECT_EQ(json(get)["Actions"]["#Manager.Reset"]["target"],
              "/redfish/v1/Sms/1/Managers/SyslogService/Actions/Manager.Reset");

    httplib::Result patched = world.patch("Managers/SyslogService", R"({"ServiceEnabled": false})", ifMatch("s1"));
    ASSERT_EQ(patched->status, 200) << patched->body;
    EXPECT_EQ(json(patched)["ServiceEnabled"], false);
    // A single tag without a comma passes the route's own check, so it is the collector that
    // refuses it. That is why the status is 400 here and not 412.
    httplib::Result stale = world.patch("Managers/SyslogService", "{}", ifMatch("old"));
    EXPECT_EQ(stale->status, 400);
    EXPECT_EQ(json(stale), (Value{{"status", 400}, {"message", "If Match check failed."}}));

    httplib::Result reset = world.post("Managers/SyslogService/Actions/Manager.Reset", "{}");
    EXPECT_EQ(json(reset), (Value{{"status", 200}, {"message", "Syslog restarted."}}));
    // Without ResetMessage the reply's message object is the whole body.
    syslog.post = [](Collector& self, const Value&, const CallArgs&) -> Value {
        self.setAttribute("Done", true);
        return nullptr;
    };
    world.service.setModel("Syslog", syslog);
    httplib::Result plain = world.post("Managers/SyslogService/Actions/Manager.Reset", "{}");
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(json(plain)["Done"], true);
}

TEST(ManagerURIs, WatchdogSettingsAndTheirIfMatch) {
    ChannelRouteWorld world({{"watchDog", watchdog()}});
    httplib::Result get = world.get("Managers/Kelo/WatchDog");
    ASSERT_EQ(get->status, 200) << get->body;
    EXPECT_EQ(get->get_header_value("ETag"), "e1");
    const Value body = json(get);
    EXPECT_EQ(body["Enable"], true);
    EXPECT_EQ(body["FeedTime"], 10);
    EXPECT_EQ(body["TimeOut"], 60);
    // The tag moves from the collector's record into the response header and is taken out of the
    // body.
    EXPECT_FALSE(body.contains("ETag"));
    EXPECT_EQ(body["@odata.id"], "/redfish/v1/Sms/1/Managers/Kelo/WatchDog");

    const std::string settings = R"({"Enable": true, "FeedTime": 10, "TimeOut": 60})";
    // The route itself answers 412 for an absent tag and for a list of tags. The stale "e0"
    // further down is well formed, reaches the collector and comes back with the collector's 400
    // and text.
    httplib::Result absent = world.patch("Managers/Kelo/WatchDog", settings, ChannelRouteWorld::withToken());
    EXPECT_EQ(absent->status, 412);
    EXPECT_EQ(json(absent), (Value{{"status", 412}, {"message", "If-Match check failed."}}));
    EXPECT_EQ(world.patch("Managers/Kelo/WatchDog", settings, ifMatch("e1,e2"))->status, 412);
    httplib::Result stale = world.patch("Managers/Kelo/WatchDog", settings, ifMatch("e0"));
    EXPECT_EQ(stale->status, 400);
    EXPECT_EQ(json(stale), (Value{{"status", 400}, {"message", "If-Match value Invalid"}}));
    httplib::Result ok = world.patch("Managers/Kelo/WatchDog", settings, ifMatch("e1"));
    EXPECT_EQ(ok->status, 200);
    // The handler answered "OK", yet the reply says "ok": on success the route writes its own
    // message, while on a refusal it passes on the collector's.
    EXPECT_EQ(json(ok), (Value{{"status", 200}, {"message", "ok"}}));
    // The body as the dispatcher checked it, the If-Match value as item 1.
    EXPECT_EQ(world.service.handlerCalls().back(),
              (Value::array({"watchDog", "patchRequest", parseJsonText(settings).value_or(Value()), "e1"})));

    // A reply that lacks the ETag is no watchdog resource.
    world.service.setModel("watchDog", FixtureModel::single({{"Enable", true}, {"FeedTime", 10}, {"TimeOut", 60}}));
    // The three settings are all present and only the tag is gone. The route answers 500 with a
    // general message and does not serve a resource that a client could not change afterwards.
    httplib::Result noTag = world.get("Managers/Kelo/WatchDog");
    EXPECT_EQ(noTag->status, 500);
    EXPECT_EQ(json(noTag), (Value{{"status", 500}, {"message", "Internal server error"}}));
}

TEST(ManagerURIs, OamSettingsBehindTheirSwitch) {
    ChannelRouteWorld world({{"OAMConfig", oam()}});
    httplib::Result get = world.get("Managers/Kelo/OAM");
    ASSERT_EQ(get->status, 200) << get->body;
    EXPECT_EQ(get->get_header_value("ETag"), "0a1b");
    EXPECT_EQ(json(get)["@odata.id"], "/redfish/v1/Sms/1/Managers/Kelo/OAM");
    EXPECT_EQ(json(get)["EthernetInterfaceList"], "eth0");
    EXPECT_EQ(json(get)["LostLinkTimeMS"], 500);
    httplib::Result comma = world.patch("Managers/Kelo/OAM", "{}", ifMatch("a,b"));
    EXPECT_EQ(comma->status, 412);
    EXPECT_EQ(json(comma), (Value{{"status", 412}, {"message", "If Match check failed."}}));
    // "zz" holds no comma and so gets past the route. The 400 and its text are the fixture's fixed
    // refusal, passed on unchanged.
    httplib::Result refused = world.patch("Managers/Kelo/OAM", R"({"Enable": true})", ifMatch("zz"));
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json(refused), (Value{{"status", 400}, {"message", "If-Match value is invalid"}}));

    world.service.setModel("OAMConfig", FixtureModel::failing(1, "OAM is not supported."));
    // The capture has to exist before the request, as the log line is written while the route
    // handles it. The collector's code 1 is no HTTP status, so the client sees 400 with the
    // collector's text.
    test::LogCapture logs(log::httpLogger());
    httplib::Result failed = world.get("Managers/Kelo/OAM");
    EXPECT_EQ(failed->status, 400);
    EXPECT_EQ(json(failed), (Value{{"status", 400}, {"message", "OAM is not supported."}}));
    EXPECT_TRUE(logs.containsAny("Failed to query OAM configuration."));
}

// The real settings model behind the route: the ETag it shows is the one a
// change must carry; a stale one changes nothing, and with If-Match a port
// the inventory lacks fails the change.
TEST(ManagerURIs, OamSettingsOfTheRealModel) {
    // The collectors are registered before the world is built, because the world refers to the
    // model by its class path.
    Linux::registerOAMCollectors();
    ChannelRouteWorld world({}, test::enabledTimers(), {}, Value{{"OAMConfig", Linux::OAMCfg::CLASS_PATH}});
    // After this start the stored settings equal defaultConfig(), and the comparisons below build
    // on that. It is an ASSERT because every later tag is computed from those defaults.
    ASSERT_EQ(Linux::OAMCfg().startRequest({}), (ResultPair{200, "OK."}.toValue()));
    const Value defaults = OAMCfg::defaultConfig();
    httplib::Result get = world.get("Managers/Kelo/OAM");
    ASSERT_EQ(get->status, 200) << get->body;
    // The expected tag is computed from the settings and not written out, so the test keeps
    // working when a default value changes.
    EXPECT_EQ(get->get_header_value("ETag"), OAMCfg::GenerateETag(defaults));
    // Runs over the defaults' keys and not over the body's, so the body may hold further members
    // such as @odata.id. The key is printed to tell which setting differs.
    for (const auto& [key, value] : defaults.items()) EXPECT_EQ(json(get)[key], value) << key;

    Value changed = defaults;
    changed["SendPktIntervalMS"] = 300;
    // A single tag without a comma, so the route lets it through and the model compares it with
    // the tag of its current settings.
    httplib::Result stale = world.patch("Managers/Kelo/OAM", toJsonText(changed), ifMatch("0123456789abcdef"));
    EXPECT_EQ(stale->status, 400);
    EXPECT_EQ(json(stale), (Value{{"status", 400}, {"message", "If-Match value is invalid"}}));
    // Reads the settings from the model and not over the route, which shows that the refused
    // change was not stored.
    EXPECT_EQ(OAMCfg::OAMCfgGet(), defaults);

    httplib::Result good =
        world.patch("Managers/Kelo/OAM", toJsonText(changed), ifMatch(OAMCfg::GenerateETag(defaults)));
    EXPECT_EQ(good->status, 200) << good->body;
    get = world.get("Managers/Kelo/OAM");
    EXPECT_EQ(json(get)["SendPktIntervalMS"], 300);
    // The tag follows the settings: once the interval is 300, the tag of the defaults is stale and
    // the next change has to carry the one computed from "changed".
    EXPECT_EQ(get->get_header_value("ETag"), OAMCfg::GenerateETag(changed));

    Value missing = changed;
    missing["Enable"] = true;
    // The request carries the current tag, so the tag check passes and the refusal can only come
    // from looking up this port.
    missing["EthernetInterfaceList"] = "nowhere0";
    httplib::Result refused =
        world.patch("Managers/Kelo/OAM", toJsonText(missing), ifMatch(OAMCfg::GenerateETag(changed)));
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json(refused), (Value{{"status", 400}, {"message", "NIC 'nowhere0' does not exist."}}));
    // The settings of the last accepted change stay, with the interval at 300. A refused change
    // neither applies in part nor returns to the defaults.
    EXPECT_EQ(OAMCfg::OAMCfgGet(), changed);
}

TEST(ManagerURIs, OamIsShieldedWhenItsActionIsDisabled) {
    Value timers = test::enabledTimers();
    // The flag is set before the world is built from these timers. With it, the route answers by
    // itself although a collector for OAMConfig is registered.
    timers["Nic"]["action"]["OAM_Dynamic"]["disableResource"] = true;
    ChannelRouteWorld world({{"OAMConfig", oam()}}, timers);
    // The body holds the status as the string "404", while the HTTP status checked below is a
    // number. A numeric 404 in the body would not compare equal.
    const Value shield = Value{{"status", "404"}, {"message", "The requested URL was shield"}};
    httplib::Result get = world.get("Managers/Kelo/OAM");
    EXPECT_EQ(get->status, 404);
    EXPECT_EQ(json(get), shield);
    // The tag matches the fixture's and no schema or body rule is at stake, so the shield is the
    // only reason for the refusal. It applies to changes as well as to reads.
    httplib::Result patch = world.patch("Managers/Kelo/OAM", "{}", ifMatch("0a1b"));
    EXPECT_EQ(json(patch), shield);
    EXPECT_EQ(world.requestsFor("OAMConfig"), 0u);
}

TEST(ManagerURIs, ManagerResourceShowsTheOamLinkOnlyWithItsTemplate) {
    // OAM is not in this record, so the OAM link checked below is the work of the route and its
    // templates.
    const FixtureModel kelo = FixtureModel::single(
        {{"FirmwareVersion", "3.1.0"}, {"DateTimeLocalOffset", "+08:00"}, {"DriverInfo", Value::array()}});
    {
        // The block ends the first world before the second one is built. DateTime is a model of
        // its own, which is why the date route needs a second fixture beside "Kelo".
        ChannelRouteWorld world({{"Kelo", kelo}, {"DateTime", FixtureModel::single({{"DateTime", "2024-05-01T10:00:00+08:00"}})}});
        const Value manager = json(world.get("Managers/Kelo"));
        EXPECT_EQ(manager["OAM"]["@odata.id"], "/redfish/v1/Sms/1/Managers/Kelo/OAM");
        EXPECT_EQ(manager["FirmwareVersion"], "3.1.0");
        EXPECT_EQ(json(world.get("Managers/Kelo/DateTime"))["DateTime"], "2024-05-01T10:00:00+08:00");
        EXPECT_EQ(json(world.get("Managers"))["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/Managers/Kelo");
    }
    // The callback gets the install root while the world is being set up, so the template is
    // already gone when the first request comes.
    ChannelRouteWorld world({{"Kelo", kelo}, {"OAMConfig", oam()}}, test::enabledTimers(), [](test::TempInstallRoot& root) {
        std::filesystem::remove(root.file(TEMPLATES + "Managers/Kelo/OAM/index.json"));
    });
    const Value manager = json(world.get("Managers/Kelo"));
    // Only the link whose template is missing disappears. WatchDog stays, so the resource is not
    // cut down as a whole.
    EXPECT_FALSE(manager.contains("OAM"));
    EXPECT_TRUE(manager.contains("WatchDog"));
    EXPECT_EQ(world.get("Managers/Kelo/OAM")->status, 404);
    // The collector is registered and would have answered, yet it is not asked: without a template
    // the 404 is given beforehand.
    EXPECT_EQ(world.requestsFor("OAMConfig"), 0u);
}

TEST(ManagerURIs, ResetIsCheckedAgainstItsSchemaThenAskedOfTheResetService) {
    FixtureModel reset;
    // Accepts exactly "ForceRestart". A body without ResetType yields a null value here, which is
    // unequal too and gets the 400.
    reset.post = [](Collector&, const Value& data, const CallArgs&) -> Value {
        if (data.value("ResetType", Value()) != "ForceRestart") return Value::array({400, "Parameter is invalid."});
        return Value::array({200, "OK"});
    };
    // The validator is the real class and the reset service is a fixture, so the requests below
    // meet the actual schema before the handler sees them.
    ChannelRouteWorld world({{"ResetService", reset}}, test::enabledTimers(), {}, validatorClass());
    const std::string action = "Managers/Kelo/Actions/Manager.Reset";
    test::LogCapture logs(log::httpLogger());
    httplib::Result ok = world.post(action, R"({"ResetType": "ForceRestart"})");
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(json(ok), (Value{{"status", 200}, {"message", "OK"}}));
    EXPECT_TRUE(logs.containsAny("Reset service is running in background."));

    // The value is a string, which is all the schema step objects to here, so it passes. The
    // choice between reset types is made by the service, which answers 400.
    httplib::Result other = world.post(action, R"({"ResetType": "GracefulRestart"})");
    EXPECT_EQ(other->status, 400);
    EXPECT_EQ(json(other), (Value{{"status", 400}, {"message", "Parameter is invalid."}}));
    EXPECT_TRUE(logs.containsAny("Failed to execute reset service, status code: 400."));
    // A number in place of the string fails the schema step, which has its own status 443. The
    // additional Delay below fails in the same way.
    httplib::Result typed = world.post(action, R"({"ResetType": 5})");
    EXPECT_EQ(typed->status, 443);
    EXPECT_EQ(json(typed), (Value{{"status", 443}, {"message", "Schema validation failed."}}));
    httplib::Result extra = world.post(action, R"({"ResetType": "ForceRestart", "Delay": 1})");
    EXPECT_EQ(extra->status, 443);
    // Four requests were sent and two handler calls are recorded: the accepted reset and the
    // refused "GracefulRestart". Both 443 answers were given before the service was asked.
    EXPECT_EQ(world.service.handlerCalls().size(), 2u);
    // Not JSON: past the schema step, refused by the dispatcher.
    httplib::Result text = world.post(action, "restart");
    EXPECT_EQ(text->status, 400);
    EXPECT_EQ(json(text), (Value{{"status", 400}, {"message", "Parameter is invalid."}}));
}

TEST(ManagerURIs, ResetRefusedByTheSchemaNeverReachesTheResetService) {
    FixtureModel reset;
    // This service would accept any reset, so the 400 below has to come from an earlier step.
    reset.post = FixtureModel::answer(Value::array({200, "OK"}));
    ChannelRouteWorld world({{"ResetService", reset}}, test::enabledTimers(), {}, validatorClass());
    // The file is removed after the world is built and the request still notices, so the schema is
    // looked up when a reset comes in. A missing schema gives 400, unlike the 443 for a body that
    // does not match.
    std::filesystem::remove(world.root.file(TEMPLATES + "SchemaStore/RfManagerReset.json"));
    httplib::Result missing = world.post("Managers/Kelo/Actions/Manager.Reset", R"({"ResetType": "ForceRestart"})");
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(json(missing), (Value{{"status", 400}, {"message", "Parameter is invalid."}}));
    EXPECT_TRUE(world.service.handlerCalls().empty());
}

TEST(ManagerURIs, ResetFailureWhoseCodeTheTableLacksShowsTheCollectorsText) {
    test::TempInstallRoot root;
    // Stands in for the whole dispatcher: the schema call is answered with true so that the route
    // goes on, and every other call gets the refusal with status 450.
    test::FakeRedfishChannel::Installed channel([](const ChannelRequest& request) -> Value {
        if (request.func == "executeSchema") return true;
        return Value{{"status", 450}, {"message", "Reset hook refused."}};
    });
    // Drops what earlier tests in this process left in the caches, so that the handler works with
    // the root and channel installed above.
    RedfishGlobals::resetCachesForTest();
    RfRequest request;
    request.method = "POST";
    request.body = R"({"ResetType": "ForceRestart"})";
    request.headers = {{"X-Auth-Token", "t"}};
    // Calls the handler directly, without an HTTP server or routing. That is why the method, body
    // and token header are filled in by hand above.
    const RfResponse answer = ManagerURIs().rfManagerReset(request);
    // Both the code and the text come through as the channel gave them, with no general message
    // put in their place.
    EXPECT_EQ(answer.status, 450);
    EXPECT_EQ(parseJsonText(answer.body), (Value{{"status", 450}, {"message", "Reset hook refused."}}));
}

}  // namespace
}  // namespace kelo
