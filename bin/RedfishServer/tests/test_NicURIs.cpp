// The Ethernet interface routes over the real dispatcher, answered by
// fixture collectors that follow the Ethernet and optical-module collectors.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "bin/RedfishServer/tests/RouteTestWorld.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/Statistics.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/HostFixture.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

// Two PCI addresses joined by an underscore: the root port's, then the device's own. They match
// RootBDF and BDF in portRecord().
const std::string PORT = "0000:3a:00.0_0000:3b:00.0";
// The path as requests give it, without the service prefix. LINKS is the same path as the bodies
// spell it, so an expected link is LINKS plus whatever followed ETH in the request.
const std::string ETH = "Systems/1/EthernetInterfaces/";
const std::string LINKS = "/redfish/v1/Sms/1/Systems/1/EthernetInterfaces/";

// Switches on all eight actions, then turns off the named ones. For example
// nicTimer({"Team_Dynamic"}) sets disableResource to true for Team_Dynamic and leaves the other
// seven at false.
Value nicTimer(std::initializer_list<const char*> disabled = {}) {
    Value actions = Value::object();
    for (const char* action : {"Nic_Dynamic", "Team_Dynamic", "Bridge_Dynamic", "TeamVlan_Dynamic",
                               "BridgeVlan_Dynamic", "NicVlan_Dynamic", "OAM_Dynamic", "Sff_Dynamic"}) {
        actions[action] = Value{{"disableResource", false}};
    }
    // Has to run after the loop above, which would otherwise set the flag back to false.
    for (const char* action : disabled) actions[action]["disableResource"] = true;
    return Value{{"Nic", {{"enabled", true}, {"intervalTime", 60}, {"action", actions}}}};
}

// A port record as the port collector answers it.
Value portRecord(const char* portType = "Physical", Value supportSff = true) {
    // The two parameters are the values that decide which links a port shows. The record has
    // neither Id nor links, so whatever a test finds there was added by the route.
    return Value{{"Name", "enp59s0f0"},     {"NICName", "enp59s0f0"},       {"Description", "Ethernet controller"},
                 {"PortType", portType},    {"MACAddress", "52:54:00:12:34:56"}, {"MTUSize", 1500},
                 {"LinkStatus", "LinkUp"},  {"SpeedMbps", 25000},          {"IPv4Addresses", Value::array()},
                 {"IsSupportSff", supportSff}, {"IsOAMEnabled", false},    {"RootBDF", "0000:3a:00.0"},
                 {"BDF", "0000:3b:00.0"}};
}

// GoogleTest builds a new fixture for each test, so records, timers and tokens set in one test do
// not carry over to the next.
class NicRoutesTest : public ::testing::Test {
protected:
    // Sets the timers before the first request, so a test starts with no action disabled and
    // switches off only what it is about.
    NicRoutesTest() { world.setTimers(nicTimer()); }
    // A wrong status is reported with path and body but does not stop the test, and the body is
    // returned either way. Calls that expect a refusal pass its status as the second argument.
    Value get(const std::string& below, int expected = 200) {
        const RfResponse response = world.get(below);
        EXPECT_EQ(response.status, expected) << below << ": " << response.body;
        return test::RouteTestWorld::json(response);
    }
    test::RouteTestWorld world;
};

TEST_F(NicRoutesTest, PortLinksFollowTheReply) {
    world.collectors.setRecord("Nic", {PORT}, portRecord());
    const Value port = get(ETH + PORT);
    EXPECT_EQ(port["Id"], PORT);
    EXPECT_EQ(port["@odata.id"], LINKS + PORT);
    EXPECT_EQ(port["Name"], "enp59s0f0");
    EXPECT_EQ(port["SpeedMbps"], 25000);
    EXPECT_EQ(port["VLANs"]["@odata.id"], LINKS + PORT + "/VLANs");
    EXPECT_EQ(port["Statistics"]["@odata.id"], LINKS + PORT + "/Statistics");
    EXPECT_EQ(port["Sff"]["@odata.id"], LINKS + PORT + "/Sff");
    // The link is there although the record says IsOAMEnabled is false: that field does not decide
    // about it.
    EXPECT_EQ(port["OAM"]["@odata.id"], LINKS + PORT + "/OAM");

    // A virtual port keeps its links as empty objects; a port without
    // optical-module support keeps Sff without a target.
    world.collectors.setRecord("Nic", {PORT}, portRecord("Virtual"));
    const Value virtualPort = get(ETH + PORT);
    // The keys stay and only their content is emptied. A switched-off action, by contrast, removes
    // the key, as the next test shows.
    for (const char* link : {"VLANs", "Statistics", "Sff"}) {
        EXPECT_EQ(virtualPort[link], Value::object()) << link;
    }
    world.collectors.setRecord("Nic", {PORT}, portRecord("Physical", false));
    const Value noSff = get(ETH + PORT);
    // Only the Sff link depends on IsSupportSff. VLANs keeps its target because the port is still
    // a physical one.
    EXPECT_EQ(noSff["Sff"], Value::object());
    EXPECT_EQ(noSff["VLANs"]["@odata.id"], LINKS + PORT + "/VLANs");
}

TEST_F(NicRoutesTest, DisabledActionsAndMissingTemplatesDropPortLinks) {
    // A virtual port is used on purpose: it tells the two rules apart. Sff and VLANs are switched
    // off and vanish, while Statistics is still on and stays as an empty object.
    world.collectors.setRecord("Nic", {PORT}, portRecord("Virtual"));
    world.setTimers(nicTimer({"Sff_Dynamic", "NicVlan_Dynamic"}));
    const Value pruned = get(ETH + PORT);
    EXPECT_FALSE(pruned.contains("Sff"));
    EXPECT_FALSE(pruned.contains("VLANs"));
    EXPECT_EQ(pruned["Statistics"], Value::object());
    EXPECT_EQ(pruned["OAM"]["@odata.id"], LINKS + PORT + "/OAM");

    // Without the OAM template the port has no OAM link and OAM answers 404.
    std::filesystem::remove(world.templateFile("Systems/1/EthernetInterfaces/ethX/OAM"));
    // The world is rebuilt after the template is removed, so that the routes work from a tree that
    // lacks it.
    world.rebuild();
    // With a record in place the collector could answer, so the 404 for the OAM resource has to
    // come from the missing template.
    world.collectors.setRecord("OAM", {PORT}, Value{{"NICName", "enp59s0f0"}});
    EXPECT_FALSE(get(ETH + PORT).contains("OAM"));
    get(ETH + PORT + "/OAM", 404);
    get(ETH + PORT + "/OAM/Statistics", 404);
}

TEST_F(NicRoutesTest, CollectionsCountTheirMembers) {
    world.collectors.setList("Nic", Value::array({PORT, "0000:3a:00.0_0000:3b:00.1"}));
    const Value ports = get("Systems/1/EthernetInterfaces");
    EXPECT_EQ(ports["Members@odata.count"], 2);
    ASSERT_EQ(ports["Members"].size(), 2u);
    // Members keep the order of the collector's list, so index 1 is the second port.
    EXPECT_EQ(ports["Members"][1]["@odata.id"], LINKS + "0000:3a:00.0_0000:3b:00.1");
    EXPECT_EQ(ports["Team"]["@odata.id"], LINKS + "Team");

    world.setTimers(nicTimer({"Team_Dynamic"}));
    // The same collection is served with a trailing slash. Only the link of the disabled action is
    // dropped, and Bridge stays.
    const Value withoutTeams = get("Systems/1/EthernetInterfaces/");
    EXPECT_FALSE(withoutTeams.contains("Team"));
    EXPECT_TRUE(withoutTeams.contains("Bridge"));
    world.collectors.setList("Team", Value::array({"team01"}));
    // Team_Dynamic is still disabled at this point. On these routes the switch takes the link out
    // of the parent, while the Team collection itself goes on answering 200.
    EXPECT_EQ(get(ETH + "Team")["Members"][0]["@odata.id"], LINKS + "Team/team01");

    // A team without VLANs: no member link, the count 0.
    world.collectors.setList("TeamVlan", Value::array(), {"team01"});
    const Value none = get(ETH + "Team/team01/VLANs");
    EXPECT_EQ(none["Members@odata.count"], 0);
    // The array holds one empty object while the count says 0, so its length must not be read as
    // the number of members.
    EXPECT_EQ(none["Members"], Value::array({Value::object()}));
    EXPECT_EQ(none["@odata.id"], LINKS + "Team/team01/VLANs");
    // The last argument names the owner of the list. The same model thus gives each port its own
    // VLANs, as TeamVlan does for "team01" above.
    world.collectors.setList("NicVlan", Value::array({"100", "200"}), {PORT});
    const Value vlans = get(ETH + PORT + "/VLANs");
    EXPECT_EQ(vlans["Members"][1]["@odata.id"], LINKS + PORT + "/VLANs/200");
}

TEST_F(NicRoutesTest, TeamsBridgesAndVlansSetTheirIds) {
    // Records are found by model name and by the ids taken from the URL, in path order. A VLAN
    // therefore needs two ids, its owner first.
    world.collectors.setRecord("Team", {"team01"}, Value{{"Name", "team01"}, {"WorkMode", "active-backup"}});
    const Value team = get(ETH + "Team/team01");
    EXPECT_EQ(team["Id"], "team01");
    EXPECT_EQ(team["WorkMode"], "active-backup");
    EXPECT_EQ(team["VLANs"]["@odata.id"], LINKS + "Team/team01/VLANs");
    EXPECT_EQ(team["Statistics"]["@odata.id"], LINKS + "Team/team01/Statistics");

    world.collectors.setRecord("TeamVlan", {"team01", "100"}, Value{{"VLANId", 100}, {"VLANEnable", true}});
    const Value vlan = get(ETH + "Team/team01/VLANs/100");
    // Id is the text from the URL, "100", while VLANId in the record is the number 100. The two
    // are not interchangeable in a comparison.
    EXPECT_EQ(vlan["Id"], "100");
    EXPECT_EQ(vlan["@odata.id"], LINKS + "Team/team01/VLANs/100");
    EXPECT_EQ(vlan["Statistics"]["@odata.id"], LINKS + "Team/team01/VLANs/100/Statistics");
    EXPECT_EQ(vlan["VLANEnable"], true);

    // One Statistics model serves ports, teams, bridges and their VLANs. The ids tell them apart:
    // one id means the interface itself, two mean a VLAN on it.
    world.collectors.setRecord("Statistics", {"bridge01", "7"}, Value{{"RxPackets", 42}});
    const Value stats = get(ETH + "Bridge/bridge01/VLANs/7/Statistics");
    EXPECT_EQ(stats["@odata.id"], LINKS + "Bridge/bridge01/VLANs/7/Statistics");
    EXPECT_EQ(stats["RxPackets"], 42);

    world.setTimers(nicTimer({"BridgeVlan_Dynamic"}));
    world.collectors.setRecord("Bridge", {"bridge01"}, Value{{"Name", "bridge01"}});
    const Value bridge = get(ETH + "Bridge/bridge01");
    EXPECT_FALSE(bridge.contains("VLANs"));
    EXPECT_EQ(bridge["Statistics"]["@odata.id"], LINKS + "Bridge/bridge01/Statistics");

    // A refusal passes through with its status.
    const Value missing = get(ETH + "Team/team09", 404);
    // No record was set for "team09". The collector's refusal keeps both its status 404 and its
    // text.
    EXPECT_EQ(missing["message"], "The resource does not exist.");
}

TEST_F(NicRoutesTest, OpticalModuleAndOamLinks) {
    // The record has neither Id nor links, so the Id and the Diagnostic link checked below are
    // added by the route.
    world.collectors.setRecord("Sff", {PORT}, Value{{"VendorName", "ACME"}, {"IsSffExist", true}});
    const Value sff = get(ETH + PORT + "/Sff");
    EXPECT_EQ(sff["Id"], PORT);
    EXPECT_EQ(sff["Diagnostic"]["@odata.id"], LINKS + PORT + "/Sff/Diagnostic");
    world.collectors.setRecord("OAM", {PORT}, Value{{"OAMDiscoveryState", 3}});
    const Value oam = get(ETH + PORT + "/OAM");
    EXPECT_EQ(oam["@odata.id"], LINKS + PORT + "/OAM");
    EXPECT_EQ(oam["Statistics"]["@odata.id"], LINKS + PORT + "/OAM/Statistics");
    EXPECT_EQ(oam["OAMDiscoveryState"], 3);
    // The OAM counters come from a separate model, OAMStat, and not from the Statistics model that
    // the other statistics routes use.
    world.collectors.setRecord("OAMStat", {PORT}, Value{{"OAMErrPktCnt", 5}});
    const Value counters = get(ETH + PORT + "/OAM/Statistics");
    EXPECT_EQ(counters["@odata.id"], LINKS + PORT + "/OAM/Statistics");
    EXPECT_EQ(counters["OAMErrPktCnt"], 5);
}

// Every resource of the group names itself in full, its action targets
// included: a target with a placeholder left in it leads the client's POST
// nowhere.
TEST_F(NicRoutesTest, NoPlaceholderIsLeftInAnyServedBody) {
    // Each path requested further down needs a list or a record here. Without it the collector
    // would refuse, and the check for status 200 would fail before the placeholders matter.
    world.collectors.setList("Nic", Value::array({PORT}));
    world.collectors.setRecord("Nic", {PORT}, portRecord());
    world.collectors.setList("NicVlan", Value::array({"100"}), {PORT});
    world.collectors.setRecord("NicVlan", {PORT, "100"}, Value{{"VLANId", 100}});
    world.collectors.setList("Team", Value::array({"team01"}));
    world.collectors.setRecord("Team", {"team01"}, Value{{"Name", "team01"}});
    world.collectors.setList("TeamVlan", Value::array({"100"}), {"team01"});
    world.collectors.setRecord("TeamVlan", {"team01", "100"}, Value{{"VLANId", 100}});
    world.collectors.setList("Bridge", Value::array({"bridge01"}));
    world.collectors.setRecord("Bridge", {"bridge01"}, Value{{"Name", "bridge01"}});
    world.collectors.setList("BridgeVlan", Value::array({"7"}), {"bridge01"});
    world.collectors.setRecord("BridgeVlan", {"bridge01", "7"}, Value{{"VLANId", 7}});
    // Pairs the ids with the model that is asked for them. Diag is the model behind the path
    // Sff/Diagnostic.
    for (const auto& [ids, model] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{PORT}, "Statistics"}, {{PORT, "100"}, "Statistics"}, {{"team01"}, "Statistics"},
             {{"team01", "100"}, "Statistics"}, {{"bridge01"}, "Statistics"}, {{"bridge01", "7"}, "Statistics"},
             {{PORT}, "Sff"}, {{PORT}, "Diag"}, {{PORT}, "OAM"}, {{PORT}, "OAMStat"}}) {
        // One field is enough, since the placeholders come from the templates and not from the
        // collectors' records.
        world.collectors.setRecord(model, ids, Value{{"Name", "x"}});
    }
    const std::vector<std::string> served = {
        "Systems/1/EthernetInterfaces", ETH + PORT, ETH + PORT + "/VLANs", ETH + PORT + "/VLANs/100",
        ETH + PORT + "/VLANs/100/Statistics", ETH + PORT + "/Statistics", ETH + PORT + "/Sff",
        ETH + PORT + "/Sff/Diagnostic", ETH + PORT + "/OAM", ETH + PORT + "/OAM/Statistics", ETH + "Team",
        ETH + "Team/team01", ETH + "Team/team01/Statistics", ETH + "Team/team01/VLANs", ETH + "Team/team01/VLANs/100",
        ETH + "Team/team01/VLANs/100/Statistics", ETH + "Bridge", ETH + "Bridge/bridge01",
        ETH + "Bridge/bridge01/Statistics", ETH + "Bridge/bridge01/VLANs", ETH + "Bridge/bridge01/VLANs/7",
        ETH + "Bridge/bridge01/VLANs/7/Statistics"};
    for (const std::string& below : served) {
        const RfResponse response = world.get(below);
        EXPECT_EQ(response.status, 200) << below << ": " << response.body;
        // Searches the raw text, so a placeholder is found at any depth of the body.
        // "oDataPrefixID" does not contain "oDataID" and needs a search of its own.
        for (const char* placeholder : {"oDataID", "oDataPrefixID", "entityID"})
            EXPECT_EQ(response.body.find(placeholder), std::string::npos) << below << ": " << response.body;
    }
    // A missing target becomes a null value and shows up as a failed comparison. The search above
    // would not notice it, because an absent target holds no placeholder either.
    const auto target = [&](const std::string& below, const char* action) {
        return get(below)["Actions"][action].value("target", Value());
    };
    EXPECT_EQ(target(ETH + PORT, "#EthernetInterface.Configure"),
              LINKS + PORT + "/Actions/EthernetInterface.Configure");
    EXPECT_EQ(target(ETH + PORT + "/VLANs/100", "#VLanNetworkInterface.Configure"),
              LINKS + PORT + "/VLANs/100/Actions/VLanNetworkInterface.Configure");
    EXPECT_EQ(target(ETH + "Team/team01", "#NetworkBonding.Configure"),
              LINKS + "Team/team01/Actions/NetworkBonding.Configure");
}

TEST_F(NicRoutesTest, ConfigurationAnswersTheTask) {
    const std::string body = R"({"Name": "team02", "WorkMode": "balance-rr", "MIILinkMonitoringFrequencyMS": 100})";
    // The id list is empty because the team does not exist yet: its name is in the body, not in
    // the URL.
    world.collectors.setTask("Team", "POST", {}, 3);
    const RfResponse created = world.call("POST", ETH + "Team", body);
    EXPECT_EQ(created.status, 200);
    // Compares the exact text, so spacing and member order count as well. The task number 3 is
    // served as the string "3".
    EXPECT_EQ(created.body, R"({"status": 200, "message": "A task is created.", "TaskId": "3"})");
    // Exactly one write reached the collectors. The third element of its record is the request
    // data, which the next check compares with the parsed body.
    ASSERT_EQ(world.collectors.requests().size(), 1u);
    EXPECT_EQ(world.collectors.requests()[0][2], parseJsonText(body).value_or(Value()));  // the checked body

    // An action on a VLAN passes a third item, "POSTACTION", after the port and the VLAN id. The
    // fixture only answers when all three match.
    world.collectors.setTask("NicVlan", "POST", {PORT, "100", "POSTACTION"}, 4);
    EXPECT_EQ(world.call("POST", ETH + PORT + "/VLANs/100/Actions/VLanNetworkInterface.Configure", "{}").status, 200);
    world.collectors.setTask("TeamVlan", "DELETE", {"team01", "100"}, 5);
    EXPECT_EQ(test::RouteTestWorld::json(world.call("DELETE", ETH + "Team/team01/VLANs/100"))["TaskId"], "5");
    // A DELETE has no body, so the data element of the recorded request is null.
    EXPECT_EQ(world.collectors.requests().back()[2], Value());

    // Another task of the port runs: the collector's text in MessageArgs.
    world.collectors.setWriteRefusal("Nic", "POST", {PORT}, 400, "Task ID: 7 is running.");
    // A refused write comes back in the Redfish error envelope, not as the plain status and
    // message of a read. Message is a fixed sentence, and the collector's own text goes into
    // MessageArgs.
    const RfResponse busy = world.call("POST", ETH + PORT + "/Actions/EthernetInterface.Configure", "{}");
    EXPECT_EQ(busy.status, 400);
    const Value entry = test::RouteTestWorld::json(busy)["error"]["@Message.ExtendedInfo"][0];
    EXPECT_EQ(entry["Message"], "Network configuration failed.");
    EXPECT_EQ(entry["MessageArgs"], Value::array({"Task ID: 7 is running."}));
    EXPECT_EQ(entry["MessageId"], "Kelo.RequestFailed");

    // A body that does not parse gets the same envelope and status 400, with the reason again in
    // MessageArgs. A client can thus read both kinds of failure in one way.
    const RfResponse notJson = world.call("POST", ETH + "Team/team01/Actions/NetworkBonding.Configure", "{oops");
    EXPECT_EQ(notJson.status, 400);
    EXPECT_EQ(test::RouteTestWorld::json(notJson)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Value::array({"Request data is not json."}));
}

TEST_F(NicRoutesTest, IdsTokensAndTemplatesAreCheckedFirst) {
    world.get("Systems/1/Storage");  // the plug-in pair is fetched once
    // Taken after the warm-up request above, so that its one-time fetch is not counted against the
    // refusals that follow.
    const size_t before = world.channel->sent.load();
    // The bad character sits in a different place each time: a space in a port id, a percent sign
    // in a team id, a space in a VLAN id and a newline in a bridge id.
    for (const std::string& below :
         {ETH + "eth 0", ETH + "Team/team%01/VLANs", ETH + PORT + "/VLANs/1 0", ETH + "Bridge/b\n"}) {
        const RfResponse refused = world.get(below);
        EXPECT_EQ(refused.status, 400) << below;
        EXPECT_EQ(refused.body, R"({"status": 400, "message": "Parameter is invalid"})");
    }
    EXPECT_EQ(world.call("POST", ETH + "eth 0/Actions/EthernetInterface.Configure", "{}").status, 400);
    // The counter has not moved through the four reads and the POST, so a malformed id is turned
    // away before anything is sent over the channel.
    EXPECT_EQ(world.channel->sent.load(), before);

    // The ids used next are well formed, so the 401 is due to the token alone. It is the same for
    // a read and for a write.
    world.token = std::string(64, 'd');
    const RfResponse refused = world.get(ETH + PORT);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"status": 401, "message": "Unauthorized Access."})");
    EXPECT_EQ(world.call("POST", ETH + "Team", "{}").status, 401);

    std::filesystem::remove(world.templateFile("Systems/1/EthernetInterfaces/Team/1/Statistics"));
    world.rebuild();
    // Puts an accepted token back, as the last request would otherwise be answered with 401 again.
    world.token = std::string(64, 'c');
    EXPECT_EQ(world.get(ETH + "Team/team01/Statistics").status, 404);
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// The route serves a port of the real port collector, read from a fixture
// host tree with the registry's PCI class keys.
TEST(NicRealPort, RouteServesTheRealCollectorsPort) {
    // The collectors keep state for the whole process. It is cleared before registering and again
    // at the end, so that this test neither sees ports of another test nor leaves its own behind.
    BaseLibClass::resetClassStateForTest();
    Linux::Nic::resetForTest();
    Linux::Nic::registerClass();
    test::HostFixture host;
    test::PciFiles bridge;
    // The PCI class code of a PCI-to-PCI bridge. The device added next sits below this bridge.
    bridge.cls = "0x060400";
    host.addPci("pci0000:3a", {"0000:3a:00.0"}, bridge);
    // The address list is the chain from the root port down to the device, and the two joined by
    // an underscore give the port id in PORT.
    const std::string dir = host.addPci("pci0000:3a", {"0000:3a:00.0", "0000:3b:00.0"});
    host.addNet(dir, "kfx");
    // From here on the collectors read the fixture tree and not the machine's own /sys and /proc.
    // This has to happen before the first request makes them look.
    Linux::HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
    {
        // No fixtures are passed. "Nic" is bound to the real class, so the answers below are read
        // from the tree built above.
        test::ChannelRouteWorld world({}, test::enabledTimers(), {}, Value{{"Nic", Linux::Nic::CLASS_PATH}});
        // The list refresh names the ports' interfaces.
        httplib::Result list = world.get(ETH);
        // The httplib result is empty when no response arrived at all, so it is tested before it
        // is dereferenced.
        ASSERT_TRUE(list);
        ASSERT_EQ(list->status, 200) << list->body;
        // The tree holds two PCI functions but only one counts as a port: the bridge is not
        // listed.
        EXPECT_EQ(test::json(list)["Members@odata.count"], 1) << list->body;
        httplib::Result port = world.get(ETH + PORT);
        ASSERT_TRUE(port);
        ASSERT_EQ(port->status, 200) << port->body;
        const Value body = test::json(port);
        EXPECT_EQ(body["Id"], PORT);
        EXPECT_EQ(body["Name"], "kfx");
        EXPECT_EQ(body["MACAddress"], "00:00:5e:00:53:01");
        // The id is well formed and names a function the tree does not have, so the answer is 404
        // and not the 400 for a malformed id.
        EXPECT_EQ(world.get(ETH + "0000:3a:00.0_0000:3b:00.7")->status, 404);
    }
    // The block above has already ended the world, so no route uses the collectors when the roots
    // and the class state are put back.
    Linux::HostPaths::resetRootsForTest();
    Linux::Nic::resetForTest();
    BaseLibClass::resetClassStateForTest();
}

// The port's statistics over the route from the real port and statistics
// collectors on the veth end "va" of a test namespace: each run of the
// error timer leaves what the kernel counts, and the route serves that.
TEST(NicRealPort, StatisticsFollowTheKernelFromTimerRunToTimerRun) {
    test::TestNamespaceOptions options;
    // The counters are read from /sys/class/net/va, and sysfs shows the network devices of the
    // namespace it was mounted for.
    options.ownSys = true;
    options.veths = {test::TestVeth{"va", "vb", "10.77.0.1/24", "10.77.0.2/24"}};
    test::expectPassed(test::TestNamespace(options).run([&] {
        // IPv6 would send frames of its own between a run and the read.
        for (const char* name : {"va", "vb"}) {
            // The file is missing on a kernel without IPv6, and then there is nothing to switch
            // off.
            const std::string knob = std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6";
            if (std::filesystem::exists(knob)) std::ofstream(knob) << "1\n";
        }
        // All the set-up happens inside the callback that the namespace runs, the resets of the
        // class state included, because the collectors have to see the interface "va".
        BaseLibClass::resetClassStateForTest();
        Linux::Nic::resetForTest();
        Linux::Statistics::resetForTest();
        Linux::Nic::registerClass();
        Linux::Statistics::registerClass();
        test::HostFixture host;
        test::PciFiles bridge;
        bridge.cls = "0x060400";
        host.addPci("pci0000:3a", {"0000:3a:00.0"}, bridge);
        host.linkClassNetToNamespace();
        // Ties the PCI device of the fixture tree to the namespace's interface, so that the port
        // id PORT leads to the counters of "va".
        host.linkNet(host.addPci("pci0000:3a", {"0000:3a:00.0", "0000:3b:00.0"}), "va");
        Linux::HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
        Value timers = test::enabledTimers();
        // The timer run further down is started for model and action "Statistics". This entry
        // supplies the configuration under the joined name Statistics_Statistics.
        timers["ErrorStatistics"] = Value{{"action", {{"Statistics_Statistics", Value::object()}}}};
        test::ChannelRouteWorld world({}, timers, {},
                                      Value{{"Nic", Linux::Nic::CLASS_PATH}, {"Statistics", Linux::Statistics::CLASS_PATH}});
        const LibAdapter::Items items{Value(PORT)};
        // The order matters: the run over all ports comes first and has no items, then the dynamic
        // run is made for the one port in "items". The statistics below are asked for that same
        // port.
        ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "All", true, nullptr, nullptr, {}, 1)["status"], 200);
        ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, items, 1)["status"], 200);
        // Reads the kernel's own file without going through the collectors, which makes it an
        // independent value to compare with. The newline at the end of the file does not disturb
        // stoll.
        const auto counter = [](const char* file) {
            return std::stoll(test::readText(std::string("/sys/class/net/va/statistics/") + file));
        };
        // With a single round, a value kept from the first run would go unnoticed. Each further
        // round sends new packets and expects the served counters to have moved on.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const int64_t before = counter("tx_packets");
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            // Nothing needs to listen on the port: the test counts frames leaving "va" and does
            // not wait for an answer.
            peer.sin_port = htons(9);
            ::inet_pton(AF_INET, "10.77.0.2", &peer.sin_addr);
            for (int n = 0; n < 3; ++n) ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            ::close(fd);
            // Sending returns before the kernel has counted the frames, so the test waits for the
            // counter to move. More than "before" is enough, since the exact number of frames is
            // not needed.
            ASSERT_TRUE(test::eventually([&] { return counter("tx_packets") > before; }, std::chrono::seconds(60)));
            Value shown;
            bool steady = false;
            // Other traffic may be counted between the timer run and the comparison. If tx_packets
            // were 12 before the run and 13 after the read, the served value could not be judged,
            // so the attempt is repeated, up to five times.
            for (int attempt = 0; attempt < 5 && !steady; ++attempt) {
                const int64_t sent = counter("tx_packets"), received = counter("rx_packets");
                const Value run = LibAdapter::libTimerInterface("Statistics", "Statistics", false, nullptr, nullptr,
                                                                items);
                // Each attempt makes a new timer run before reading the route, because the route
                // serves what the last run left.
                ASSERT_EQ(run.value("status", Value()), 200) << run.dump();
                httplib::Result answer = world.get(ETH + PORT + "/Statistics");
                ASSERT_TRUE(answer);
                ASSERT_EQ(answer->status, 200) << answer->body;
                shown = test::json(answer);
                steady = sent == counter("tx_packets") && received == counter("rx_packets");
            }
            // Only when both counters stood still during an attempt does "shown" belong to the
            // values read below. Otherwise the equality checks would fail by chance.
            ASSERT_TRUE(steady);
            // Shows progress within this round, while the equality below ties the served value to
            // the kernel's count.
            EXPECT_GT(shown["TxPackets"].get<int64_t>(), before);
            EXPECT_EQ(shown["TxPackets"], counter("tx_packets"));
            EXPECT_EQ(shown["RxPackets"], counter("rx_packets"));
            EXPECT_EQ(shown["Name"], "va");
        }
        // Puts the host paths back and clears the state of both collectors, in the same way as the
        // resets at the start of the callback.
        Linux::HostPaths::resetRootsForTest();
        Linux::Statistics::resetForTest();
        Linux::Nic::resetForTest();
        BaseLibClass::resetClassStateForTest();
    }));
}

}  // namespace
}  // namespace kelo
