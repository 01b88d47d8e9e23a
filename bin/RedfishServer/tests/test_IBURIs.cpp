// The InfiniBand port, optical module and diagnostic routes.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

const std::string PORT = "0000:5e:00.0_0000:5e:00.1";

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
    EXPECT_EQ(world.get("Systems/1/InfiniBands/a%20b/Sff/Diagnostic")->status, 400);
}

TEST(IBURIs, ModuleLinkGoesWhenItsActionIsNotConfigured) {
    Value timers = test::enabledTimers();
    timers["Infiniband"]["action"].erase("InfinibandSff_Dynamic");
    ChannelRouteWorld world(ports(), timers);
    const Value port = json(world.get("Systems/1/InfiniBands/" + PORT));
    EXPECT_FALSE(port.contains("Sff"));
    EXPECT_EQ(port["Id"], PORT);
    EXPECT_EQ(port["@odata.id"], "/redfish/v1/Sms/1/Systems/1/InfiniBands/" + PORT);
}

}  // namespace
}  // namespace kelo
