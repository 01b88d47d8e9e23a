// The agent configuration resources over the real dispatcher, the real
// configuration store and the real schema validator, on files in a
// temporary install root.
#include "bin/RedfishServer/tests/RedfishTestServer.h"
#include "bin/RedfishServer/tests/RouteTestWorld.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {
namespace {

// The three paths are relative to "/redfish/v1/Sms/1/", which the replies show in front of them.
const std::string BASE = "Managers/Kelo/Base";
const std::string MONITORS = "Managers/Kelo/Monitors";
const std::string LOGS = "Managers/Kelo/Logs";

// Each entry serves a case. EventCheck appears in the routes as LocalEvent, Unlisted is in the
// file but not served, and OS has one disabled action. Nic has two actions of one model plus one
// whose params are null. GPU is left out on purpose of the 404 check. Tests also compare the file
// with this exact text to prove that a refused PATCH wrote nothing.
const char* const kMonitorIni = R"({"OS": {"description": "os", "enabled": true, "minIntervalTime": 10,
  "maxIntervalTime": 3600, "intervalTime": 60, "runTimes": 0, "action": {"OS_All": {"disableResource": true}}},
 "EventCheck": {"description": "events", "enabled": true, "intervalTime": 30, "minIntervalTime": 5,
  "maxIntervalTime": 600},
 "Unlisted": {"enabled": true, "intervalTime": 30},
 "Nic": {"enabled": true, "intervalTime": 60, "minIntervalTime": 10, "maxIntervalTime": 3600,
  "action": {"Nic_All": {"disableResource": false}, "Nic_Dynamic": {"disableResource": true},
   "Team_Dynamic": {"params": null}}}})";

// In the common and http pairs the handler is stricter than its logger, INFO against WARNING and
// DEBUG against INFO, and the handler's level is the one shown. The service logger has no handler
// section and so has no level to show.
const char* const kLoggingCfg = R"([loggers]
keys=root,commonLogger,httpLogger,serviceLogger

[logger_commonLogger]
level=INFO
handlers=commonHandler

[handler_commonHandler]
level=WARNING

[logger_httpLogger]
level=DEBUG

[handler_httpHandler]
level=INFO

[logger_serviceLogger]
level=INFO
)";

// The zil levels live in a file of their own, so the one Logs resource is read from two files.
const char* const kZilLoggingCfg = R"([logger_zilLogger]
level=DEBUG

[handler_zilHandler]
level=ERROR
)";

// Each byte becomes two lowercase digits, high half first: "[" is 0x5b and gives "5b". The loop
// variable is unsigned because a negative char would shift to a negative index. Empty text gives
// empty text.
std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The constructor writes the monitor and logging files afresh for each test, so a test may change
// or delete them freely. It writes no Kelo.ini, so tests of the Base resource write the one they
// need.
class ConfigRoutesTest : public ::testing::Test {
protected:
    ConfigRoutesTest() {
        world.root.write("config/Monitor.ini", kMonitorIni, 0640);
        world.root.write("config/logging.cfg", kLoggingCfg, 0640);
        world.root.write("tools/zil/logging.cfg", kZilLoggingCfg, 0640);
    }

    // The status check does not stop the test, and the response is returned even when it is not
    // the expected one. The path and body in the message tell which read failed.
    RfResponse get(const std::string& below, int expected = 200) {
        const RfResponse response = world.get(below);
        EXPECT_EQ(response.status, expected) << below << ": " << response.body;
        return response;
    }
    // The If-Match header is sent even when the tag is empty. To leave the header out, a test has
    // to use world.call itself.
    RfResponse patch(const std::string& below, const std::string& body, const std::string& etag) {
        return world.call("PATCH", below, body, {{"If-Match", etag}});
    }
    // A missing ETag header becomes empty text, so a test that goes on to use the tag should first
    // make sure it is not empty.
    static std::string etag(const RfResponse& response) { return response.header("ETag").value_or(""); }
    static Value json(const RfResponse& response) { return test::RouteTestWorld::json(response); }

    test::RouteTestWorld world;
};

TEST_F(ConfigRoutesTest, BaseGetThenPatchRewritesTheFileInItsForm) {
    // The file can be stored plain or as hex text. The same steps run on both, since the form it
    // was read in must survive a write.
    for (const bool hex : {false, true}) {
        SCOPED_TRACE(hex ? "hex" : "plain");
        const std::string original =
            "[Kelo_System]\nKelo_user=1000\nKelo_nic=veth\nKelo_syslog=false\nKelo_http_server_port=8090\n"
            "[Kelo_Monitor]\nKelo_disk_usage_blacklist=sda,sdb\n";
        world.root.write("config/Kelo.ini", hex ? hexOf(original) : original, 0640);
        const RfResponse first = get(BASE);
        const Value resource = json(first);
        EXPECT_EQ(resource["Attributes"]["Nic"], "veth");
        // User stays text even when it looks like a number, while the port becomes a number. The
        // comma-separated blacklist becomes an array.
        EXPECT_EQ(resource["Attributes"]["User"], "1000");
        EXPECT_EQ(resource["Attributes"]["HttpServerPort"], 8090);
        EXPECT_EQ(resource["MonitorPolicy"]["DiskUsageBlacklist"], Value::array({"sda", "sdb"}));
        EXPECT_EQ(first.header("Link"), "</redfish/v1/Sms/1/SchemaStore/RfKELO>;rel=describedby");
        ASSERT_FALSE(etag(first).empty());

        const RfResponse changed = patch(BASE, R"({"Attributes": {"SyslogEnabled": true}})", etag(first));
        ASSERT_EQ(changed.status, 200) << changed.body;
        EXPECT_EQ(json(changed)["Attributes"]["SyslogEnabled"], true);
        EXPECT_NE(etag(changed), etag(first));
        // Rewritten whole in the form it was read; the blacklist back as one text.
        const std::string written = world.root.read("config/Kelo.ini");
        const auto [wasHex, text] = ConfigFile::decodeConfigFile("Kelo", written);
        EXPECT_EQ(wasHex, hex);
        // Only the syslog option differs. The other options keep their values and order, and each
        // section now ends with a blank line, so the first rewrite also changes the layout of a
        // file that lacked it.
        EXPECT_EQ(text,
                  "[Kelo_System]\nKelo_user=1000\nKelo_nic=veth\nKelo_syslog=true\nKelo_http_server_port=8090\n\n"
                  "[Kelo_Monitor]\nKelo_disk_usage_blacklist=sda,sdb\n\n");
        EXPECT_EQ(get(BASE).header("ETag"), etag(changed));

        // The same body again changes nothing and keeps the ETag.
        const RfResponse same = patch(BASE, R"({"Attributes": {"SyslogEnabled": true}})", etag(changed));
        EXPECT_EQ(same.status, 200);
        EXPECT_EQ(etag(same), etag(changed));
        // The file is compared byte for byte: a PATCH without effect must not change it, or tags
        // held by other clients would go stale for nothing.
        EXPECT_EQ(world.root.read("config/Kelo.ini"), written);
    }
}

TEST_F(ConfigRoutesTest, BasePatchRefusals) {
    world.root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=kelo\nKelo_syslog=false\n", 0640);
    const std::string current = etag(get(BASE));

    // A missing or empty If-Match gives 412. A tag that is present but out of date gives 400 with
    // the same message text, as the end of this test shows, so a client has to look at the status
    // to tell them apart.
    const RfResponse noIfMatch = world.call("PATCH", BASE, R"({"Attributes": {"SyslogEnabled": true}})");
    EXPECT_EQ(noIfMatch.status, 412);
    EXPECT_EQ(noIfMatch.body, R"({"status": 412, "message": "If Match check failed."})");
    EXPECT_EQ(patch(BASE, R"({"Attributes": {"SyslogEnabled": true}})", "").status, 412);

    struct Case {
        const char* body;
        const char* message;
    };
    // All cases are sent with the current tag, so a refusal can only come from the body. The entry
    // "sda,sdb" is refused because the list is stored joined by commas and would read back as two
    // disks.
    const Case cases[] = {
        {R"({"Attributes": {"User": "root"}})", "Schema validation failed."},
        {R"({"Attributes": {"Nic": "eth0"}})", "Schema validation failed."},
        // A line break would add an option of its own to the file.
        {R"({"Attributes": {"HttpServerIp": "127.0.0.1\nKelo_user=root"}})", "Schema validation failed."},
        {R"({"MonitorPolicy": {"DiskUsageBlacklist": ["sda,sdb"]}})", "Schema validation failed."},
        {"{oops", "Request data is not json."},
    };
    for (const Case& c : cases) {
        const RfResponse refused = patch(BASE, c.body, current);
        EXPECT_EQ(refused.status, 400) << c.body;
        EXPECT_EQ(json(refused)["message"], c.message) << c.body;
    }
    // Each name is short and plain, but the 60 of them joined by commas come to 409 characters: 10
    // names of 5, 50 names of 6 and 59 commas. The refusal has a different message from the schema
    // cases above.
    std::string longList = R"({"MonitorPolicy": {"DiskUsageBlacklist": [)";
    for (int i = 0; i < 60; ++i) longList += (i ? ",\"" : "\"") + std::string("disk") + std::to_string(i) + "\"";
    longList += "]}}";
    world.root.write("config/Kelo.ini",
                     "[Kelo_System]\nKelo_user=kelo\nKelo_syslog=false\n[Kelo_Monitor]\nKelo_disk_usage_blacklist=\n",
                     0640);
    // The file was rewritten with a monitor section, so the earlier tag no longer holds and a new
    // one is read. Otherwise the PATCH would fail on its tag and not on the list.
    const std::string withMonitor = etag(get(BASE));
    const std::string before = world.root.read("config/Kelo.ini");
    EXPECT_EQ(json(patch(BASE, longList, withMonitor))["message"], "Parameter is invalid.");
    EXPECT_EQ(world.root.read("config/Kelo.ini"), before);

    // An edit on disk between the GET and the PATCH.
    world.root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=kelo\nKelo_syslog=true\n", 0640);
    const std::string edited = world.root.read("config/Kelo.ini");
    // The tag belongs to the file before the edit on disk. The PATCH must be refused and the edit
    // kept, so that a client cannot overwrite a change it has not seen.
    const RfResponse stale = patch(BASE, R"({"Attributes": {"SyslogEnabled": false}})", withMonitor);
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body, R"({"status": 400, "message": "If Match check failed."})");
    EXPECT_EQ(world.root.read("config/Kelo.ini"), edited);
}

TEST_F(ConfigRoutesTest, TimersShowTheirEntries) {
    // LocalEvent is the served name of the file's EventCheck entry. The link and Id use the served
    // name, and the file's own key gives 404 below.
    const RfResponse localEvent = get(MONITORS + "/LocalEvent");
    const Value events = json(localEvent);
    EXPECT_EQ(events["Id"], "LocalEvent");
    EXPECT_EQ(events["@odata.id"], "/redfish/v1/Sms/1/Managers/Kelo/Monitors/LocalEvent");
    EXPECT_EQ(events["IntervalInSeconds"], 30);
    EXPECT_EQ(events["Description"], "events");
    EXPECT_EQ(localEvent.header("Link"), "</redfish/v1/Sms/1/SchemaStore/RfMonitorTimer>;rel=describedby");

    // One action shows its state; two actions of one model make one member,
    // the later one deciding.
    EXPECT_EQ(json(get(MONITORS + "/OS"))["TimerActionStatus"], Value({{"OS", {{"Enabled", false}}}}));
    // Enabled is the opposite of disableResource. Nic_All gives true, then Nic_Dynamic overwrites
    // it with false. Team has no disableResource, so its member exists with null instead of being
    // left out.
    EXPECT_EQ(json(get(MONITORS + "/Nic"))["TimerActionStatus"],
              Value({{"Nic", {{"Enabled", false}}}, {"Team", {{"Enabled", nullptr}}}}));

    get(MONITORS + "/Unlisted", 404);
    get(MONITORS + "/EventCheck", 404);
    get(MONITORS + "/GPU", 404);  // whitelisted, but the file lacks it

    const Value collection = json(get(MONITORS));
    std::vector<std::string> members;
    for (const Value& member : collection["Members"]) members.push_back(member["@odata.id"].get<std::string>());
    const std::string prefix = "/redfish/v1/Sms/1/Managers/Kelo/Monitors/";
    // The members follow the order of the file, with Overview added at the end. Unlisted is
    // skipped, which leaves three timers and the Overview, hence the count of 4.
    EXPECT_EQ(members, (std::vector<std::string>{prefix + "OS", prefix + "LocalEvent", prefix + "Nic",
                                                 prefix + "Overview"}));
    EXPECT_EQ(collection["Members@odata.count"], 4);
}

TEST_F(ConfigRoutesTest, TimerPatchKeepsWithinItsBounds) {
    const RfResponse first = get(MONITORS + "/LocalEvent");
    // The file's minIntervalTime for this timer is 5, so 4 is just below the limit, while the 120
    // sent next lies within 5 to 600. The bounds come from the timer's own entry, yet the refusal
    // reads as a schema failure.
    const RfResponse tooShort = patch(MONITORS + "/LocalEvent", R"({"IntervalInSeconds": 4})", etag(first));
    EXPECT_EQ(tooShort.status, 400);
    EXPECT_EQ(json(tooShort)["message"], "Schema validation failed.");
    EXPECT_EQ(world.root.read("config/Monitor.ini"), kMonitorIni);

    const RfResponse changed = patch(MONITORS + "/LocalEvent", R"({"IntervalInSeconds": 120})", etag(first));
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(json(changed)["IntervalInSeconds"], 120);
    EXPECT_NE(etag(changed), etag(first));
    const Value file = parseJsonText(world.root.read("config/Monitor.ini")).value();
    // The value is written under the file's key EventCheck, not under the served name LocalEvent.
    EXPECT_EQ(file["EventCheck"]["intervalTime"], 120);

    // The Overview carries one ETag for the whole table and every timer.
    const RfResponse overview = get(MONITORS + "/Overview");
    const Value all = json(overview);
    EXPECT_EQ(all["LocalEvent"]["IntervalInSeconds"], 120);
    EXPECT_EQ(all["OS"]["TimerActionStatus"], Value({{"OS", {{"Enabled", false}}}}));
    EXPECT_FALSE(all.contains("GPU"));
    EXPECT_FALSE(all.contains("Unlisted"));
    // This tag came from LocalEvent before its change, so the Overview refuses it. The next PATCH
    // uses the Overview's own tag and changes the interval and the action in one request.
    EXPECT_EQ(patch(MONITORS + "/Overview", R"({"OS": {"IntervalInSeconds": 90}})", etag(first)).status, 400);
    const RfResponse both =
        patch(MONITORS + "/Overview", R"({"OS": {"IntervalInSeconds": 90, "TimerActionStatus": {"OS": {"Enabled": true}}}})",
              etag(overview));
    ASSERT_EQ(both.status, 200) << both.body;
    EXPECT_EQ(json(both)["OS"]["IntervalInSeconds"], 90);
    EXPECT_EQ(json(both)["OS"]["TimerActionStatus"]["OS"]["Enabled"], true);
    // The change made through the Overview must also show in the timer's own resource, as both are
    // views of one file.
    EXPECT_EQ(json(get(MONITORS + "/OS"))["IntervalInSeconds"], 90);

    // The Overview's tag is already out of date after the PATCH above, yet the answer is 404 and
    // not the 400 of a stale tag: the unknown name decides.
    EXPECT_EQ(patch(MONITORS + "/Bogus", R"({"IntervalInSeconds": 90})", etag(overview)).status, 404);
}

// A description the channel's reply could not carry is refused before it is
// written, so every timer resource still reads; one already in the file is
// served cut, and a PATCH with the ETag of what is shown mends it.
TEST_F(ConfigRoutesTest, OverlongDescriptionsNeverWedgeTheTimers) {
    // This is far beyond the 256 characters that are accepted further down. The list of readers
    // covers the collection, two single timers and the Overview, since one overlong entry could
    // affect any reply that includes it.
    const std::string tooLong(40000, 'x');
    const std::vector<std::string> readers{MONITORS, MONITORS + "/OS", MONITORS + "/LocalEvent", MONITORS + "/Overview"};
    const RfResponse refused =
        patch(MONITORS + "/OS", R"({"Description": ")" + tooLong + R"("})", etag(get(MONITORS + "/OS")));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json(refused)["message"], "Parameter is invalid.");
    const RfResponse overview = get(MONITORS + "/Overview");
    // The same limit must hold on the way through the Overview, or it could be bypassed there.
    EXPECT_EQ(patch(MONITORS + "/Overview", R"({"OS": {"Description": ")" + tooLong + R"("}})", etag(overview)).status,
              400);
    EXPECT_EQ(world.root.read("config/Monitor.ini"), kMonitorIni);
    for (const auto& path : readers) get(path);
    const std::string longest(256, 'y');
    const RfResponse taken =
        patch(MONITORS + "/OS", R"({"Description": ")" + longest + R"("})", etag(get(MONITORS + "/OS")));
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(json(taken)["Description"], longest);

    // The long text is put straight into the file, past the check in PATCH, as an edit by hand
    // would do.
    Value table = parseJsonText(kMonitorIni).value();
    table["OS"]["description"] = tooLong;
    world.root.write("config/Monitor.ini", toJsonText(table), 0640);
    for (const auto& path : readers) get(path);
    const RfResponse cut = get(MONITORS + "/OS");
    // The cut keeps the first 256 characters, the same length that a PATCH accepts at most in this
    // test.
    EXPECT_EQ(json(cut)["Description"], std::string(256, 'x'));
    const RfResponse mended = patch(MONITORS + "/OS", R"({"Description": "os again"})", etag(cut));
    ASSERT_EQ(mended.status, 200) << mended.body;
    EXPECT_EQ(parseJsonText(world.root.read("config/Monitor.ini")).value()["OS"]["description"], "os again");
}

TEST_F(ConfigRoutesTest, LogLevelsAndTheirPatches) {
    const RfResponse first = get(LOGS);
    const Value levels = json(first)["LogLevel"];
    EXPECT_EQ(levels["Common"], "WARNING");  // logger INFO, handler WARNING
    EXPECT_EQ(levels["Http"], "INFO");
    EXPECT_EQ(levels["Service"], nullptr);  // logger INFO, no handler section
    EXPECT_EQ(levels["Zil"], "ERROR");
    EXPECT_EQ(levels["Kmsg"], nullptr);
    EXPECT_EQ(first.header("Link"), "</redfish/v1/Sms/1/SchemaStore/RfLogging>;rel=describedby");

    // A temporary change writes the shared-memory entry and leaves the files.
    std::mutex mutex;
    std::vector<Value> entries;
    // The writer stands in for the shared memory and records each key, text and duration. It
    // captures locals by reference, so it has to be removed again, as happens right after the
    // PATCH, before they go out of scope. Returning 0 reports success.
    ConfigFile::setDebugEntryWriter([&](const std::string& key, const std::string& text, int64_t seconds) {
        std::lock_guard lock(mutex);
        entries.push_back(Value::array({key, text, seconds}));
        return 0;
    });
    const RfResponse temporary =
        patch(LOGS, R"({"PermanentEnable": false, "ActiveTimeInMins": 5, "LogLevel": {"Common": "DEBUG", "VethDriver": "DEBUG"}})",
              etag(first));
    ConfigFile::setDebugEntryWriter(nullptr);
    ASSERT_EQ(temporary.status, 200) << temporary.body;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0][0], "kelo_debug");
    // ActiveTimeInMins is in minutes and the entry's duration in seconds: 5 becomes 300.
    EXPECT_EQ(entries[0][2], 300);
    // Both levels travel in one entry. DEBUG is written as 10 for the common logger but as 1 for
    // lnk_veth, so the number depends on the target.
    const std::string text = entries[0][1].get<std::string>();
    EXPECT_NE(text.find("commonLogger:10"), std::string::npos) << text;
    EXPECT_NE(text.find("lnk_veth:1"), std::string::npos) << text;
    EXPECT_EQ(world.root.read("config/logging.cfg"), kLoggingCfg);
    EXPECT_EQ(world.root.read("tools/zil/logging.cfg"), kZilLoggingCfg);
    // The files did not change, so the tag did not either. That is why the permanent PATCH below
    // can still use the first one.
    EXPECT_EQ(etag(temporary), etag(first));

    // One PATCH reaches both files, since Http is kept in config/logging.cfg and Zil in the zil
    // file. Afterwards the first tag is stale, as the refused PATCH below shows.
    const RfResponse permanent =
        patch(LOGS, R"({"PermanentEnable": true, "LogLevel": {"Http": "WARNING", "Zil": "INFO"}})", etag(first));
    ASSERT_EQ(permanent.status, 200) << permanent.body;
    EXPECT_EQ(json(permanent)["LogLevel"]["Http"], "WARNING");
    EXPECT_EQ(json(permanent)["LogLevel"]["Zil"], "INFO");
    EXPECT_NE(etag(permanent), etag(first));
    EXPECT_EQ(patch(LOGS, R"({"PermanentEnable": true, "LogLevel": {"Http": "ERROR"}})", etag(first)).body,
              R"({"status": 400, "message": "If Match check failed."})");

    // Losing the zil file alone makes the whole Logs resource fail, though config/logging.cfg is
    // still there. No partial list of levels is served.
    std::filesystem::remove(world.root.file("tools/zil/logging.cfg"));
    const RfResponse missing = get(LOGS, 442);
    EXPECT_EQ(missing.body, R"({"status": 442, "message": "The requested config file does not exist."})");
}

TEST_F(ConfigRoutesTest, ReadFailuresTokensAndTemplates) {
    // The remove does not throw if there is no such file. A missing file gives 442, while a file
    // that is present but cannot be parsed gives 441.
    std::filesystem::remove(world.root.file("config/Kelo.ini"));
    EXPECT_EQ(get(BASE, 442).body, R"({"status": 442, "message": "The requested config file does not exist."})");
    world.root.write("config/Monitor.ini", "{not json", 0640);
    EXPECT_EQ(get(MONITORS, 441).body, R"({"status": 441, "message": "Failed to load the requested file."})");

    // The world sends this token with its requests. It is set back to the 64 "c" afterwards, as
    // the later reads would otherwise also end in 401. The PATCH carries a wrong tag as well, and
    // the 401 shows that the token is checked first.
    world.token = std::string(64, 'd');
    EXPECT_EQ(world.get(LOGS).status, 401);
    EXPECT_EQ(world.call("PATCH", LOGS, "{}", {{"If-Match", "x"}}).status, 401);
    world.token = std::string(64, 'c');

    // The configuration files are intact here. Removing the schema is enough to make the read
    // fail, because the resource needs it for a GET too.
    std::filesystem::remove(world.root.file("bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/SchemaStore/RfLogging.json"));
    EXPECT_EQ(get(LOGS, 400).body, R"({"status": 400, "message": "Parameter is invalid."})");

    std::filesystem::remove(world.templateFile("Managers/Kelo/Monitors/Timer"));
    // The world is rebuilt after the timer template is removed. Without the template a single
    // timer gives 404 to a GET and also to a PATCH, whose tag "x" could not have matched anyway.
    world.rebuild();
    get(MONITORS + "/OS", 404);
    EXPECT_EQ(patch(MONITORS + "/OS", R"({"IntervalInSeconds": 90})", "x").status, 404);
}

// The ETag and Link headers and If-Match travel over the real HTTPS listener.
TEST_F(ConfigRoutesTest, HeadersTravelOverHttps) {
    world.root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=kelo\nKelo_syslog=false\n", 0640);
    test::RedfishTestServer server(true);
    const httplib::Headers token = {{"X-Auth-Token", world.token}};
    // The trailing slash must lead to the same resource as the path without it, which the PATCH
    // below uses.
    httplib::Result first = server.client()->Get("/redfish/v1/Sms/1/Managers/Kelo/Base/", token);
    // The result is empty when no response arrived at all, so it is asserted before it is
    // dereferenced.
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(first->get_header_value("Link"), "</redfish/v1/Sms/1/SchemaStore/RfKELO>;rel=describedby");
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());

    // The token headers are copied so that If-Match is added only for the PATCH requests. The tag
    // goes back exactly as it was received.
    httplib::Headers withIfMatch = token;
    withIfMatch.emplace("If-Match", etag);
    httplib::Result changed = server.client()->Patch("/redfish/v1/Sms/1/Managers/Kelo/Base", withIfMatch,
                                                     R"({"Attributes": {"SyslogEnabled": true}})", "application/json");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200) << changed->body;
    EXPECT_NE(changed->get_header_value("ETag"), etag);
    EXPECT_NE(world.root.read("config/Kelo.ini").find("Kelo_syslog=true"), std::string::npos);
    // The same headers are used again, but the first PATCH has changed the file, so their tag is
    // now stale and the value just written must stay.
    httplib::Result stale = server.client()->Patch("/redfish/v1/Sms/1/Managers/Kelo/Base", withIfMatch,
                                                   R"({"Attributes": {"SyslogEnabled": false}})", "application/json");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 400);
    EXPECT_EQ(stale->body, R"({"status": 400, "message": "If Match check failed."})");
}

}  // namespace
}  // namespace kelo
