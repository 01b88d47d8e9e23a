// The InfiniBand port, optical module and diagnostic routes.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/Linux/infiniband/InfinibandSff.h"
#include "lib/Linux/infiniband/tests/IbFixture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

const std::string PORT = "0000:5e:00.0_0000:5e:00.1";

// The three models share the key PORT, because the port, its module and the module's diagnostic
// are separate models reached with the same id from the path. A key that differed in one of them
// would make that level of the path unknown.
std::map<std::string, FixtureModel> ports() {
    return {{"Infiniband", FixtureModel::collection({{PORT, {{"Name", "ib0"}, {"State", "Active"}}}})},
            {"InfinibandSff", FixtureModel::collection({{PORT, {{"VendorName", "V"}, {"IsSffExist", true}}}})},
            {"InfinibandSffDiag", FixtureModel::collection({{PORT, {{"TempCurrentCelsius", 41.5}}}})}};
}

TEST(IBURIs, PortModuleAndDiagnosticLinksTakeTheId) {
    ChannelRouteWorld world(ports());
    const std::string base = "Systems/1/InfiniBands/" + PORT;
    const Value port = json(world.get(base));
    EXPECT_EQ(port["Id"], PORT);
    EXPECT_EQ(port["@odata.id"], "/redfish/v1/Sms/1/" + base);
    EXPECT_EQ(port["Sff"]["@odata.id"], "/redfish/v1/Sms/1/" + base + "/Sff");
    EXPECT_EQ(port["State"], "Active");

    const Value sff = json(world.get(base + "/Sff"));
    EXPECT_EQ(sff["Id"], PORT);
    // The link to the next level is checked on each resource in turn: port to Sff, Sff to
    // Diagnostic. Each must carry the real id in place of whatever the template holds.
    EXPECT_EQ(sff["Diagnostic"]["@odata.id"], "/redfish/v1/Sms/1/" + base + "/Sff/Diagnostic");
    EXPECT_EQ(sff["VendorName"], "V");

    const Value diag = json(world.get(base + "/Sff/Diagnostic"));
    EXPECT_EQ(diag["Id"], PORT);
    EXPECT_EQ(diag["@odata.id"], "/redfish/v1/Sms/1/" + base + "/Sff/Diagnostic");
    EXPECT_EQ(diag["TempCurrentCelsius"], 41.5);

    EXPECT_EQ(json(world.get("Systems/1/InfiniBands"))["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/" + base);
    httplib::Result unknown = world.get("Systems/1/InfiniBands/0000:01:00.0");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(json(unknown), (Value{{"status", 404}, {"message", "The resource does not exist."}}));
    // The space from "%20" makes the id malformed, which gives 400 even at the deepest route. The
    // well-formed unknown id above gives 404 instead.
    EXPECT_EQ(world.get("Systems/1/InfiniBands/a%20b/Sff/Diagnostic")->status, 400);
}

// The models are the same as in the test before, so the module's data is still there. Only the
// timer table differs, which shows that the Sff link depends on the configured action and not on
// whether a module was collected.
TEST(IBURIs, ModuleLinkGoesWhenItsActionIsNotConfigured) {
    Value timers = test::enabledTimers();
    // Only the module's action is removed. The rest of the Infiniband timer stays, so the port
    // itself is still served with its Id and its own link.
    timers["Infiniband"]["action"].erase("InfinibandSff_Dynamic");
    ChannelRouteWorld world(ports(), timers);
    const Value port = json(world.get("Systems/1/InfiniBands/" + PORT));
    EXPECT_FALSE(port.contains("Sff"));
    EXPECT_EQ(port["Id"], PORT);
    EXPECT_EQ(port["@odata.id"], "/redfish/v1/Sms/1/Systems/1/InfiniBands/" + PORT);
}

// The routes serve a port and its module from the real collectors: a
// fixture HCA, the link tool stand-in, one run of the Infiniband timer's
// actions through the dispatcher.
class IBRealPort : public test::IbFixture {};

// The steps build on each other: interfaces and tool answers first, then the world that maps the
// names to the real classes, then the timer runs that collect, and last the reads through the
// routes.
TEST_F(IBRealPort, RoutesServeTheRealCollectors) {
    addInterfaces();
    Linux::Infiniband::registerClass();
    Linux::InfinibandSff::registerClass();
    Linux::InfinibandSffDiag::registerClass();
    // Both classes are reset here and again at the end, so that state they keep beyond one object
    // does not pass between this test and others in the same process.
    Linux::InfinibandSff::resetForTest();
    Linux::InfinibandSffDiag::resetForTest();
    for (const char* tool : {"mlxlink", "mst", "mlxcables"}) tools.addTool(tool);
    // All four answers are for the device 3b:00.0. The module data and the diagnostic limits read
    // at the end come from these fixture files, so a change to a file or to the tool's arguments
    // shows up as a failure there.
    tools.answerFixture("mlxlink", "d-3b:00.0-show_module-json", "mlxlink-ib-show-module-qsfp28.json");
    tools.answerFixture("mlxlink", "d-3b:00.0-cable-ddm-show_module-json", "mlxlink-ddm.json");
    tools.answerFixture("mlxlink", "d-3b:00.0-cable-read-page-0-offset-139-length-90-json", "mlxlink-page0-139.json");
    tools.answerFixture("mlxlink", "d-3b:00.0-cable-read-page-2-offset-144-length-16-json", "mlxlink-page2-144.json");
    {
        // No fixture models are given. The last argument maps each name to the class path of a
        // real collector instead. The enclosing block ends this world before the collectors are
        // reset below.
        ChannelRouteWorld world({}, test::enabledTimers(), {},
                                Value{{"Infiniband", Linux::Infiniband::CLASS_PATH},
                                      {"InfinibandSff", Linux::InfinibandSff::CLASS_PATH},
                                      {"InfinibandSffDiag", Linux::InfinibandSffDiag::CLASS_PATH}});
        // The runs are asserted because the routes below read what they collected. The port run
        // covers the whole resource, while the module run is given a single port id.
        ASSERT_EQ(LibAdapter::libTimerInterface("Infiniband", "All", true, nullptr, nullptr, {}, 1)["status"], 200);
        ASSERT_EQ(LibAdapter::libTimerInterface("InfinibandSff", "Dynamic", false, nullptr, nullptr, {test::IB_PORT1}, 1)
                      ["status"],
                  200);
        const std::string base = "Systems/1/InfiniBands/" + std::string(test::IB_PORT1);
        const Value list = json(world.get("Systems/1/InfiniBands"));
        // Both ports of the fixture are listed, though the module run was given only IB_PORT1. The
        // module checks below therefore stay with that port.
        EXPECT_EQ(list["Members@odata.count"], 2) << list.dump();
        const Value port = json(world.get(base));
        EXPECT_EQ(port["Id"], test::IB_PORT1) << port.dump();
        EXPECT_EQ(port["Name"], "ib0");
        EXPECT_EQ(port["Sff"]["@odata.id"], "/redfish/v1/Sms/1/" + base + "/Sff");
        const Value sff = json(world.get(base + "/Sff"));
        EXPECT_EQ(sff["SerialNumber"], "IBQ0001") << sff.dump();
        EXPECT_EQ(sff["TransceiverType"], "25GBASE-SR");
        const Value diag = json(world.get(base + "/Sff/Diagnostic"));
        EXPECT_EQ(diag["TempHighAlarmCelsius"], 70.0) << diag.dump();
    }
    Linux::InfinibandSffDiag::resetForTest();
    Linux::InfinibandSff::resetForTest();
}

}  // namespace
}  // namespace kelo
