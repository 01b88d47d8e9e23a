// Teams from fixture bonds, bridges made for real in a test namespace, and
// the ids both keep for the process.
#include "lib/Linux/nic/Team.h"
#include "lib/Linux/nic/NicVlan.h"
#include "lib/Linux/nic/tests/NicFixture.h"

#include "lib/common/foundation/files/JsonFile.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using Linux::Bridge;
using Linux::Team;
using Linux::VirtualIds;

// Loads the reply shipped for a model. The tests use just its keys, to check that a read offers at
// least the same ones.
Value shippedReply(const std::string& model) {
    return *JsonFile::load(test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/" +
                           model + ".json");
}

// Makes numbered names, so named(3, "m") gives m0, m1 and m2.
std::vector<std::string> named(int count, const std::string& prefix = "n") {
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n) names.push_back(prefix + std::to_string(n));
    return names;
}

// The number in an id is two hexadecimal digits: the eleventh name gets 0a, the seventeenth 10 and
// the hundredth 63. There are a hundred ids, so n100 gets none.
TEST(VirtualIds, NamesKeepTheirIdsAndNewOnesTakeTheNextNeverUsed) {
    VirtualIds ids("team");
    const Value all = ids.assign(named(101));
    ASSERT_EQ(all.size(), 100u) << "the hundred-and-first is left out";
    EXPECT_EQ(all[0], "team00");
    EXPECT_EQ(all[10], "team0a");
    EXPECT_EQ(all[16], "team10");
    EXPECT_EQ(all[99], "team63");
    EXPECT_EQ(ids.nameOf("team63"), "n99");
    EXPECT_EQ(ids.idOf("n100"), std::nullopt);

    VirtualIds fresh("bridge");
    EXPECT_EQ(fresh.assign({"a", "b", "c"}), Value::array({"bridge00", "bridge01", "bridge02"}));
    // Leaving out b frees bridge01, but d gets bridge03, which was not used before. A client that
    // still holds the old id thus doesn't land on another device at once.
    EXPECT_EQ(fresh.assign({"a", "c", "d"}), Value::array({"bridge00", "bridge02", "bridge03"}));
    EXPECT_EQ(fresh.nameOf("bridge01"), std::nullopt);
    // bridge01 went to the end of the free list: it comes back after the never-used.
    const Value later = fresh.assign(named(98, "m"));
    // Ids 00 to 03 are used up, so m0 to m95 take the 96 fresh ones. m96 then gets bridge01, freed
    // earlier, and m97 gets bridge00, freed in this very call because a is no longer named.
    ASSERT_EQ(later.size(), 98u);
    EXPECT_EQ(later[96], "bridge01");
    EXPECT_EQ(later[97], "bridge00") << "the ids of names gone this time come after it";
}

// Teams and bridges keep their ids for the whole process, so both tables are cleared before and
// after each test; the expected numbers would otherwise depend on the order of the tests.
class TeamRead : public test::NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        Team::resetForTest();
        Bridge::resetForTest();
    }
    void TearDown() override {
        Team::resetForTest();
        Bridge::resetForTest();
        NicFixture::TearDown();
    }
    // The list without an id (for VLANs: without a VLAN id), else one.
    template <class Model>
    static Value read(const Value& id = Value(), std::optional<Value> vlan = std::nullopt) {
        // An error answer is returned as it is, so a caller can compare it with the 404 value. A
        // vlan argument that is given but null asks for the VLAN list, while one left out means
        // that id alone decides between list and member.
        Model model;
        const Value answer = vlan ? model.getAllInfo({id, *vlan}) : model.getAllInfo({id});
        if (!answer.is_null()) return answer;
        const bool isList = vlan ? vlan->is_null() : id.is_null();
        return isList ? model.items() : model.getJsonInfo();
    }
};

TEST_F(TeamRead, FixtureBondsListAndRead) {
    host.addBond("bond0", {"eth1", "eth2"});
    host.addBond("bond1", {}, "802.3ad 4", "0");
    // The list is read first because that gives the bonds their ids, which the reads below use.
    EXPECT_EQ(read<Team>(), Value::array({"team00", "team01"}));
    const Value team = read<Team>("team00");
    EXPECT_EQ(team["Name"], "bond0");
    EXPECT_EQ(team["URLId"], "team00");
    EXPECT_EQ(team["Ports"], Value::array({"eth1", "eth2"}));
    EXPECT_EQ(team["WorkMode"], "active-backup 1");
    EXPECT_EQ(team["MIILinkMonitoringFrequencyMS"], "100");
    EXPECT_EQ(team["PortType"], "Virtual");
    const Value shipped = shippedReply("Team");
    for (const auto& [key, value] : shipped.items()) EXPECT_TRUE(team.contains(key)) << key;
    EXPECT_EQ(read<Team>("team01")["Ports"], Value::array());
    EXPECT_EQ(read<Team>("team02"), Team::resourceNotExist().toValue());
    EXPECT_EQ(Team::getTeamName("team01"), "bond1");
    EXPECT_EQ(Team::getTeamUrlId("bond0"), "team00");

    // A VLAN on the bond reads under the team's id; other parents are 404.
    host.addVirtualNet("bond0.5");
    host.write("proc/net/vlan/config", "VLAN Dev name\t | VLAN ID\nbond0.5        | 5  | bond0\n");
    EXPECT_EQ(read<Linux::VirtualVlan>("team00", Value()), Value::array({"5"}));
    // The team exists but has no VLAN, so the answer is an empty list and not 404.
    EXPECT_EQ(read<Linux::VirtualVlan>("team01", Value()), Value::array());
    const Value vlan = read<Linux::VirtualVlan>("team00", "5");
    EXPECT_EQ(vlan["Name"], "bond0.5");
    const Value shippedVlan = shippedReply("TeamVlan");
    for (const auto& [key, value] : shippedVlan.items()) EXPECT_TRUE(vlan.contains(key)) << key;
    // Three kinds of wrong parent: a bridge id, a plain interface name and a team id that nothing
    // holds.
    for (const char* parent : {"bridge00", "eth0", "team05"})
        EXPECT_EQ(read<Linux::VirtualVlan>(parent, "5"), Team::resourceNotExist().toValue()) << parent;
    Linux::VirtualVlan writer;
    EXPECT_EQ(writer.getBdfNicNameByBDF("team00"), "bond0");
    EXPECT_EQ(writer.getBdfNicNameByBDF("bridge00"), std::nullopt) << "bridge VLANs take no requests";
}

TEST_F(TeamRead, TeamDevicesComeFromTheTeamTool) {
    host.addBond("bond0", {"eth1"});
    host.addVirtualNet("tm0");
    host.addVirtualNet("tm1");
    host.addVirtualNet("plain0");
    // The answers of teamnl are set for tm0 and tm1 but not for plain0, a virtual interface that
    // is no team and must stay out of the list.
    tools.addTool("teamnl");
    tools.answer("teamnl", "tm0-ports", "3: eth3: up 10000Mbit FD \n4: eth4: up 10000Mbit FD \n");
    tools.answer("teamnl", "tm0-mode", "activebackup\n");
    tools.answer("teamnl", "tm1-ports", "");
    tools.answer("teamnl", "tm1-mode", "*NOMODE*\n");
    EXPECT_EQ(read<Team>(), Value::array({"team00"})) << "no team module: bonds only";
    // The team devices were there all along; this file, which marks the module as loaded, is what
    // makes them count. Its value of 0 does not matter.
    host.write("sys/module/team/refcnt", "0\n");
    const Value listed = read<Team>();
    ASSERT_EQ(listed.size(), 3u) << listed;
    // Looks the ids up by name, as the order in which tm0 and tm1 are numbered is not part of the
    // check. A name without an id becomes "-", which is no valid id, so the checks after it fail.
    const auto teamOf = [](const std::string& name) { return Team::getTeamUrlId(name).value_or("-"); };
    Value team = read<Team>(teamOf("tm0"));
    EXPECT_EQ(team["Ports"], Value::array({"eth3", "eth4"}));
    EXPECT_EQ(team["WorkMode"], "activebackup");
    EXPECT_EQ(team["MIILinkMonitoringFrequencyMS"], nullptr);
    team = read<Team>(teamOf("tm1"));
    EXPECT_EQ(team["Ports"], Value::array({nullptr})) << "no member reads as one empty entry";
    // The tool's *NOMODE* is turned into null and not passed on as text.
    EXPECT_EQ(team["WorkMode"], nullptr);
    EXPECT_EQ(Team::getTeamUrlId("plain0"), std::nullopt);
}

TEST_F(TeamRead, CreateRequestsAreChecked) {
    // Ports are checked against the interfaces in this table: eth1 and eth2 are there, eth7 is not
    // and is refused.
    host.write("proc/net/dev", "Inter-|   Receive\n face |bytes\n    lo: 0 0\n  eth1: 0 0\n  eth2: 0 0\n");
    // A request that is in order by itself. Each row replaces one key of it, so a refusal can be
    // put down to that key.
    const Value base{{"Name", "bond9"}, {"WorkMode", 1}, {"MIILinkMonitoringFrequencyMS", 100}, {"Ports", nullptr},
                     {"LinkStatus", nullptr}, {"IPv4Addresses", nullptr}, {"OnBoot", "yes"}};
    // The limits are tried one step beyond: mode 7, 1000000000 against a maximum of 999999999, and
    // a name of 16 characters against 15. Modes and frequencies may come as numbers or as text
    // with digits.
    const struct {
        std::string key;
        Value value;
        std::string refusal;  // empty: accepted
    } rows[] = {
        {"WorkMode", 4, ""},
        {"WorkMode", "4", ""},
        {"WorkMode", "802.3ad", ""},
        {"WorkMode", 7, "Parameter WorkMode: 7 is incorrect."},
        {"WorkMode", "lacp", "Parameter WorkMode: lacp is incorrect."},
        {"MIILinkMonitoringFrequencyMS", "100", ""},
        {"MIILinkMonitoringFrequencyMS", -1, "Parameter MIILinkMonitoringFrequencyMS: -1 is incorrect."},
        {"MIILinkMonitoringFrequencyMS", 1000000000,
         "MIILinkMonitoringFrequencyMS: 1000000000 must be in the range of [0-999999999]."},
        {"MIILinkMonitoringFrequencyMS", "x", "Parameter MIILinkMonitoringFrequencyMS: x is incorrect."},
        {"Ports", Value::array({"eth1", "eth2"}), ""},
        {"Ports", Value::array({"eth1", "eth7"}), "Interface: eth7 does not exist on this system."},
        {"Ports", "eth1", "Parameter Ports: eth1 is incorrect."},
        {"Name", "bond-with-16char", "The length of Name: bond-with-16char exceeds 15 characters."},
        {"Name", "-x", "Parameter Name: -x is incorrect."},
        {"Name", "a b", "Parameter Name: a b is incorrect."},
        {"Name", "../x", "Parameter Name: ../x is incorrect."},
        {"Name", 5, "Parameter Name: 5 is incorrect."},
    };
    for (const auto& row : rows) {
        Value table = base;
        table[row.key] = row.value;
        Team team;
        // Code 0 means accepted, and a refusal has code 1 with the exact message.
        const ResultPair answer = team.checkPostInfo(table);
        if (row.refusal.empty())
            EXPECT_EQ(answer.code, 0) << row.key << " " << row.value << " " << answer.message();
        else
            EXPECT_EQ(answer.toValue(), (ResultPair{1, row.refusal}).toValue()) << row.key << " " << row.value;
    }
    Team team;
    EXPECT_EQ(team.checkAddedPortsIsSlave(Value::array({"eth1"}), nullptr).message(), "No added ports.");
    EXPECT_EQ(Team::checkPortsIsSlave("eth1").message(), "Ports:eth1 must be a list.");
    EXPECT_EQ(team.checkObjExist(nullptr).message(), "Request data is empty.");
}

TEST_F(TeamRead, RealBridgesListUnderKeptIds) {
    test::expectPassed(test::vethWorld().run([&] {
        host.linkClassNetToNamespace();
        EXPECT_EQ(read<Bridge>(), Value::array()) << "no bridge yet";
        // The ASSERT leaves just this lambda, so after a failed command the test goes on and the
        // later checks fail too.
        const auto ip = [](const std::vector<std::string>& args) {
            std::vector<std::string> all{"/usr/sbin/ip"};
            all.insert(all.end(), args.begin(), args.end());
            ASSERT_EQ(test::runToolOutput(all).first, 0) << args.back();
        };
        ip({"link", "add", "br0", "type", "bridge"});
        ip({"link", "set", "va", "master", "br0"});
        EXPECT_EQ(read<Bridge>(), Value::array({"bridge00"}));
        const Value bridge = read<Bridge>("bridge00");
        EXPECT_EQ(bridge["Name"], "br0");
        EXPECT_EQ(bridge["Ports"], Value::array({"va"}));
        EXPECT_EQ(bridge["PortType"], "Virtual");
        // The kernel picks the address of a new bridge, so just its type can be checked.
        EXPECT_TRUE(bridge["MACAddress"].is_string()) << bridge;
        const Value shipped = shippedReply("Bridge");
        for (const auto& [key, value] : shipped.items()) EXPECT_TRUE(bridge.contains(key)) << key;

        ip({"link", "del", "br0"});
        ip({"link", "add", "br1", "type", "bridge"});
        // br1 is the single bridge now, yet it gets bridge01: the id of the deleted br0 is not
        // handed on, and asking for it gives 404 instead of another bridge's data.
        EXPECT_EQ(read<Bridge>(), Value::array({"bridge01"}));
        EXPECT_EQ(read<Bridge>("bridge00"), Bridge::resourceNotExist().toValue());
        EXPECT_EQ(read<Bridge>("bridge01")["Name"], "br1");
    }));
}

}  // namespace
}  // namespace kelo
