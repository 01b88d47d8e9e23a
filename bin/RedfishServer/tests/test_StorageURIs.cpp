// The storage routes over the real dispatcher, answered by fixture
// collectors that follow the storage and HBA collectors' records.
#include "bin/RedfishServer/tests/RouteTestWorld.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelo {
namespace {

// S is the path a test requests and LINKS is the absolute form of the same place expected in
// replies. A request for S + "Drives/d1" is therefore checked against links that start with LINKS
// + "Drives/d1".
const std::string S = "Systems/1/Storage/1/";
const std::string LINKS = "/redfish/v1/Sms/1/Systems/1/Storage/1/";
// Two PCI addresses joined by an underscore. The underscore matters: an id without one gets no
// BitError link. SOFT_RAID has an underscore too and still gets none, so the two cases are tested
// separately.
const std::string RAID = "0000:00:01.0_0000:01:00.0";
const std::string SOFT_RAID = "SoftRaid_0000:00:00.0";
const std::string SATA_DRIVE = "PCH_0000:00:17.0_host0";
const std::string SAS_DRIVE = "RAID_0000:00:01.0_0000:01:00.0-Enclosure0_Slot4";

// Builds the timer table with every action present and disableResource false, then sets the flag
// to true for each action named in disabled. A name that matches no action changes nothing and
// raises no error, so a misspelt one leaves its resource enabled.
Value storageTimers(std::initializer_list<const char*> disabled = {}) {
    Value timers = Value::object();
    auto add = [&](const char* timer, std::initializer_list<const char*> actions) {
        Value table = Value::object();
        for (const char* action : actions) table[action] = Value{{"disableResource", false}};
        timers[timer] = Value{{"enabled", true}, {"action", table}};
    };
    add("StorageControllers", {"StorageControllers_Dynamic", "Battery_Dynamic"});
    add("Drives", {"Drives_Dynamic", "Volumes_Dynamic"});
    add("HBAAndCNA", {"FC_Dynamic", "FCoE_Dynamic", "iSCSI_Dynamic", "NVME_Dynamic", "FCSff_Dynamic"});
    for (const char* action : disabled) {
        // The caller names only the action, so every timer is searched for it. Volumes_Dynamic,
        // for example, is found under Drives. The contains check keeps the lookup from adding the
        // action to timers that do not have it.
        for (auto& [name, timer] : timers.items()) {
            if (timer["action"].contains(action)) timer["action"][action]["disableResource"] = true;
        }
    }
    return timers;
}

// Each test gets a fresh world in which no resource is disabled. A test that needs fewer links
// calls setTimers again with the actions to switch off, and that table stays in force for the rest
// of the test.
class StorageRoutesTest : public ::testing::Test {
protected:
    StorageRoutesTest() { world.setTimers(storageTimers()); }
    // A wrong status is recorded with the path and body but does not stop the test, and the body
    // is parsed either way. Tests of refusals pass the expected status and then read the message
    // from the returned value.
    Value get(const std::string& below, int expected = 200) {
        const RfResponse response = world.get(below);
        EXPECT_EQ(response.status, expected) << below << ": " << response.body;
        return test::RouteTestWorld::json(response);
    }
    test::RouteTestWorld world;
};

TEST_F(StorageRoutesTest, StorageLinksFollowTheTimers) {
    const Value storage = get("Systems/1/Storage/1");
    for (const char* link : {"StorageControllers", "Drives", "Volumes", "FC", "FCoE", "iSCSI", "PCIE_SSD"}) {
        EXPECT_EQ(storage[link]["@odata.id"], LINKS + link) << link;
    }
    EXPECT_EQ(get("Systems/1/Storage")["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/Systems/1/Storage/1");

    // Link names and action names differ: disabling NVME_Dynamic removes PCIE_SSD. Volumes_Dynamic
    // sits under the Drives timer, yet only the Volumes link goes and Drives stays, so pruning
    // works per action and not per timer.
    world.setTimers(storageTimers({"NVME_Dynamic", "Volumes_Dynamic"}));
    const Value pruned = get("Systems/1/Storage/1/");
    EXPECT_FALSE(pruned.contains("PCIE_SSD"));
    EXPECT_FALSE(pruned.contains("Volumes"));
    EXPECT_TRUE(pruned.contains("Drives"));
    // The pruned resources still answer, from the NVME templates.
    world.collectors.setList("NVME", Value::array({"0000:5e:00.0"}));
    const Value ssds = get(S + "PCIE_SSD");
    EXPECT_EQ(ssds["Members"][0]["@odata.id"], LINKS + "PCIE_SSD/0000:5e:00.0");
    world.collectors.setRecord("NVME", {"0000:5e:00.0"}, Value{{"Model", "NVMe SSD"}, {"Protocol", "NVMe"}});
    const Value ssd = get(S + "PCIE_SSD/0000:5e:00.0");
    EXPECT_EQ(ssd["@odata.id"], LINKS + "PCIE_SSD/0000:5e:00.0");
    EXPECT_EQ(ssd["Model"], "NVMe SSD");

    // Template-only routes verify the token themselves.
    world.token = std::string(64, 'd');
    EXPECT_EQ(world.get("Systems/1/Storage/1").status, 401);
}

TEST_F(StorageRoutesTest, ControllerBatteryAndPhyErrorLinks) {
    // IsBatteryExist decides whether the Battery entry has a target. This record is still in place
    // when Battery_Dynamic is disabled further down, so the key's disappearance there is due to
    // the timers alone.
    world.collectors.setRecord("StorageControllers", {RAID}, Value{{"Model", "SAS3508"}, {"IsBatteryExist", true}});
    const Value raid = get(S + "StorageControllers/" + RAID);
    EXPECT_EQ(raid["Id"], RAID);
    EXPECT_EQ(raid["Model"], "SAS3508");
    EXPECT_EQ(raid["Battery"][0]["@odata.id"], LINKS + "StorageControllers/" + RAID + "/Battery");
    EXPECT_EQ(raid["Oem"]["Tovane"]["BitError"]["@odata.id"], LINKS + "StorageControllers/" + RAID + "/BitError");

    // No battery: the link loses its target. A software RAID and a
    // controller id without an underscore have no PHY error counters.
    for (const std::string& id : {SOFT_RAID, std::string("0000:01:00.0")}) {
        world.collectors.setRecord("StorageControllers", {id}, Value{{"IsBatteryExist", false}});
        const Value controller = get(S + "StorageControllers/" + id);
        // Battery stays an array holding one empty object when the controller reports no battery.
        // Only disabling the action removes the key itself, so clients see two different shapes.
        EXPECT_EQ(controller["Battery"][0], Value::object()) << id;
        EXPECT_FALSE(controller["Oem"]["Tovane"].contains("BitError")) << id;
    }
    world.setTimers(storageTimers({"Battery_Dynamic"}));
    EXPECT_FALSE(get(S + "StorageControllers/" + RAID).contains("Battery"));

    // A refusal passes through; the controller's own error text is logged.
    const Value unknown = get(S + "StorageControllers/0000:09:00.0_0000:0a:00.0", 404);
    EXPECT_EQ(unknown["message"], "The resource does not exist.");

    // The battery record is keyed by its controller's id, while the reply's Id is the fixed word
    // Battery.
    world.collectors.setRecord("Battery", {RAID}, Value{{"Model", "BBU"}, {"DesignVoltage", 9500}});
    const Value battery = get(S + "StorageControllers/" + RAID + "/Battery");
    EXPECT_EQ(battery["@odata.id"], LINKS + "StorageControllers/" + RAID + "/Battery");
    EXPECT_EQ(battery["Id"], "Battery");
    EXPECT_EQ(battery["DesignVoltage"], 9500);
}

TEST_F(StorageRoutesTest, PhyErrorSources) {
    // One model, ErrorCodes, answers both levels, told apart by the id list. {RAID} gives the
    // source names, which become Members links; {RAID, "Expander_1"} gives the counter records,
    // which are returned whole under Items.
    world.collectors.setList("ErrorCodes", Value::array({"Raid_1", "Expander_1", "Expander_2"}), {RAID});
    const Value sources = get(S + "StorageControllers/" + RAID + "/BitError");
    EXPECT_EQ(sources["@odata.id"], LINKS + "StorageControllers/" + RAID + "/BitError");
    EXPECT_EQ(sources["Members@odata.count"], 3);
    EXPECT_EQ(sources["Members"][2]["@odata.id"], LINKS + "StorageControllers/" + RAID + "/BitError/Expander_2");

    // The four counters have different values, so a mixed-up field would show. The second record
    // is a copy with only PhyId changed, which is why Items[1] is expected to have PhyId 1 and
    // still a PhyResetProblemCount of 4.
    const Value phy = Value{{"PhyId", 0}, {"InvalidDwordCount", 1}, {"RunningDisparityErrorCount", 2},
                            {"LossDwordSynchCount", 3}, {"PhyResetProblemCount", 4}};
    Value second = phy;
    second["PhyId"] = 1;
    world.collectors.setList("ErrorCodes", Value::array({phy, second}), {RAID, "Expander_1"});
    const Value counters = get(S + "StorageControllers/" + RAID + "/BitError/Expander_1");
    EXPECT_EQ(counters["Id"], "Expander_1");
    EXPECT_EQ(counters["Name"], "Expander_1");
    EXPECT_EQ(counters["@odata.id"], LINKS + "StorageControllers/" + RAID + "/BitError/Expander_1");
    ASSERT_EQ(counters["Items"].size(), 2u);
    EXPECT_EQ(counters["Items"][1]["PhyId"], 1);
    EXPECT_EQ(counters["Items"][1]["PhyResetProblemCount"], 4);

    // A known source with no counters is a 200 with an empty Items array, not a 404.
    world.collectors.setList("ErrorCodes", Value::array(), {RAID, "Raid_1"});
    EXPECT_EQ(get(S + "StorageControllers/" + RAID + "/BitError/Raid_1")["Items"], Value::array());
    // The collector's status and message must both reach the client unchanged, so two refusals
    // with different codes and texts are used.
    world.collectors.setRefusal("ErrorCodes", {RAID, "Expander_9"}, 404, "The resource does not exist.");
    EXPECT_EQ(get(S + "StorageControllers/" + RAID + "/BitError/Expander_9", 404)["message"],
              "The resource does not exist.");
    world.collectors.setRefusal("ErrorCodes", {RAID, "Bogus"}, 400, "The resource is invalid.");
    EXPECT_EQ(get(S + "StorageControllers/" + RAID + "/BitError/Bogus", 400)["message"], "The resource is invalid.");
}

TEST_F(StorageRoutesTest, DriveSmartViewFollowsTheProtocol) {
    // The record carries MediaErrorCount on purpose: for SATA, SmartDetails takes the attribute
    // fields and must leave that one out.
    world.collectors.setRecord("Drives", {SATA_DRIVE},
                               Value{{"Protocol", "SATA"},
                                     {"Model", "SATA SSD"},
                                     {"AttributeRevisionNumber", 16},
                                     {"AttributeItemList", Value::array({Value{{"ID", 194}}})},
                                     {"MediaErrorCount", 9}});
    const Value sata = get(S + "Drives/" + SATA_DRIVE);
    EXPECT_FALSE(sata.contains("SMARTInfo"));
    EXPECT_EQ(sata["SmartDetails"]["AttributeRevisionNumber"], 16);
    EXPECT_EQ(sata["SmartDetails"]["AttributeItemList"][0]["ID"], 194);
    EXPECT_FALSE(sata["SmartDetails"].contains("MediaErrorCount"));
    EXPECT_EQ(sata["RebuildStatus"]["@odata.id"], LINKS + "Drives/" + SATA_DRIVE + "/RebuildState");

    // SAS keeps MediaErrorCount in SmartDetails. This record also has localisPMC true and its
    // reply has no RebuildStatus, whereas the SATA record, without that key, got the link.
    world.collectors.setRecord("Drives", {SAS_DRIVE},
                               Value{{"Protocol", "SAS"}, {"MediaErrorCount", 9}, {"localisPMC", true}});
    const Value sas = get(S + "Drives/" + SAS_DRIVE);
    EXPECT_EQ(sas["SmartDetails"]["MediaErrorCount"], 9);
    EXPECT_FALSE(sas["SmartDetails"].contains("AttributeRevisionNumber"));
    EXPECT_FALSE(sas.contains("RebuildStatus"));

    // Setting a record again for the same id replaces the earlier one. A protocol other than SATA
    // or SAS, here NVMe, leaves SMARTInfo as an empty object; a record with no Protocol at all, as
    // in the next case, keeps its SAS_SmartInfo member.
    world.collectors.setRecord("Drives", {SAS_DRIVE}, Value{{"Protocol", "NVMe"}});
    const Value other = get(S + "Drives/" + SAS_DRIVE);
    EXPECT_EQ(other["SMARTInfo"], Value::object());
    EXPECT_FALSE(other.contains("SmartDetails"));
    world.collectors.setRecord("Drives", {SAS_DRIVE}, Value{{"Model", "x"}});
    EXPECT_TRUE(get(S + "Drives/" + SAS_DRIVE)["SMARTInfo"].contains("SAS_SmartInfo"));

    world.collectors.setRecord("RebuildState", {SAS_DRIVE}, Value{{"RebuildProgress", 40}});
    const Value rebuild = get(S + "Drives/" + SAS_DRIVE + "/RebuildState");
    EXPECT_EQ(rebuild["@odata.id"], LINKS + "Drives/" + SAS_DRIVE + "/RebuildState");
    EXPECT_EQ(rebuild["RebuildProgress"], 40);
}

TEST_F(StorageRoutesTest, VolumeDriveLinksSpanTheSpans) {
    const std::string volume = "RAID_0000:00:01.0_0000:01:00.0_VD0";
    auto span = [](Value drives) { return Value{{"SpanID", 0}, {"PhyDiskList", std::move(drives)}}; };
    // The first span is empty and the second holds d1 and d2, so reading only the first span would
    // yield no links. The expected result is one flat list, d1 then d2.
    world.collectors.setRecord("Volumes", {volume},
                               Value{{"Raid", "RAID10"},
                                     {"SpanList", Value::array({span(Value::array()), span(Value::array({"d1", "d2"}))})}});
    const Value spanned = get(S + "Volumes/" + volume);
    EXPECT_EQ(spanned["Id"], volume);
    EXPECT_EQ(spanned["Raid"], "RAID10");
    EXPECT_EQ(spanned["Links"]["Drives"],
              Value::array({Value{{"@odata.id", LINKS + "Drives/d1"}}, Value{{"@odata.id", LINKS + "Drives/d2"}}}));

    // With no drives in any span, Links.Drives is still present as an empty array.
    world.collectors.setRecord("Volumes", {volume}, Value{{"SpanList", Value::array({span(Value::array())})}});
    EXPECT_EQ(get(S + "Volumes/" + volume)["Links"]["Drives"], Value::array());
}

TEST_F(StorageRoutesTest, FibreChannelAndAdapters) {
    const std::string fc = "0000:af:00.0_0000:b0:00.0";
    world.collectors.setRecord("FC", {fc}, Value{{"PortName", "host3"}, {"LinkSpeed", 32}});
    const Value port = get(S + "FC/" + fc);
    EXPECT_EQ(port["Sff"]["@odata.id"], LINKS + "FC/" + fc + "/Sff");
    EXPECT_EQ(port["LinkSpeed"], 32);
    // FCSff_Dynamic stays disabled from here on, so the Sff requests below also show that the
    // route answers after its link has been pruned.
    world.setTimers(storageTimers({"FCSff_Dynamic"}));
    EXPECT_FALSE(get(S + "FC/" + fc).contains("Sff"));

    world.collectors.setRecord("FCSff", {fc}, Value{{"VendorName", "ACME"}});
    const Value sff = get(S + "FC/" + fc + "/Sff");
    // The Id here is the adapter's id, unlike the battery route, which answers with its own
    // segment name.
    EXPECT_EQ(sff["Id"], fc);
    EXPECT_EQ(sff["Diagnostic"]["@odata.id"], LINKS + "FC/" + fc + "/Sff/Diagnostic");
    world.collectors.setRecord("FCSffDiag", {fc}, Value{{"TempCurrentCelsius", 41.5}});
    EXPECT_EQ(get(S + "FC/" + fc + "/Sff/Diagnostic")["TempCurrentCelsius"], 41.5);
    EXPECT_EQ(world.get(S + "FC/bad id/Sff").status, 400);

    world.collectors.setList("iSCSI", Value::array({"0000:3d:00.0"}));
    EXPECT_EQ(get(S + "iSCSI")["Members"][0]["@odata.id"], LINKS + "iSCSI/0000:3d:00.0");
    world.collectors.setRecord("FCoE", {"0000:3e:00.0"}, Value{{"Manufacturer", "ACME"}});
    EXPECT_EQ(get(S + "FCoE/0000:3e:00.0")["Manufacturer"], "ACME");
}

TEST_F(StorageRoutesTest, IdsAndTemplatesBeforeAnyRequest) {
    world.get("Systems/1/Storage");  // the plug-in pair is fetched once
    // The baseline must be read after the warm-up request, or the messages that request sends
    // would be counted against the checks below.
    const size_t before = world.channel->sent.load();
    // The ids contain a space or a percent sign, and the last one is bad only in its second id, so
    // both ids of a nested route are checked.
    for (const std::string& below : {S + "Drives/a b", S + "Volumes/v%1", S + "StorageControllers/x/BitError/y z"}) {
        EXPECT_EQ(world.get(below).body, R"({"status": 400, "message": "Parameter is invalid"})") << below;
    }
    // The template paths have 1 in place of the ids, and the PHY error template is named
    // ErrorCodes although its URI says BitError.
    std::filesystem::remove(world.templateFile("Systems/1/Storage/1/Drives/1/RebuildState"));
    std::filesystem::remove(world.templateFile("Systems/1/Storage/1/StorageControllers/1/ErrorCodes"));
    world.rebuild();
    EXPECT_EQ(world.get(S + "Drives/d1/RebuildState").status, 404);
    // The unchanged count covers the three rejected ids, the rebuild and the 404 for the missing
    // template: none of them may send a message over the channel. A request that reaches a
    // collector must not be added above this line.
    EXPECT_EQ(world.channel->sent.load(), before);

    // Without the PHY error list the controller links no PHY errors.
    world.collectors.setRecord("StorageControllers", {RAID}, Value{{"IsBatteryExist", true}});
    // RAID has an underscore and is not a software RAID, so it would normally get the link. Only
    // the removed ErrorCodes template accounts for its absence.
    EXPECT_FALSE(get(S + "StorageControllers/" + RAID)["Oem"]["Tovane"].contains("BitError"));
}

}  // namespace
}  // namespace kelo
