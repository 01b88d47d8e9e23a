// The GPU and NPU groups, twins that differ only in their names.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// An id of a card below a bridge: two PCI addresses joined by "_".
const std::string CARD = "0000:3a:00.0_0000:3b:00.0";

// The string parameter gives both the model names and the path. "GPU" yields the models "GPU" and
// "GPUSummary" and the path "Systems/1/GPUs", so a further kind fits only if its names follow the
// same pattern.
class AcceleratorRoutes : public ::testing::TestWithParam<std::string> {};

TEST_P(AcceleratorRoutes, ItemsCarryThePathIdIntoTheirLinks) {
    const std::string kind = GetParam();
    // Both models hold the same CARD key, since the item and its Summary are looked up by the one
    // id in the path.
    ChannelRouteWorld world({{kind, FixtureModel::collection({{CARD, {{"Name", "card"}, {"DriverName", "drv"}}}})},
                          {kind + "Summary", FixtureModel::collection({{CARD, {{"Utilization", {{"Memory", 7}}}}}})}});
    const std::string base = "Systems/1/" + kind + "s";
    const Value list = json(world.get(base));
    EXPECT_EQ(list["Members@odata.count"], 1);
    EXPECT_EQ(list["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/" + base + "/" + CARD);

    httplib::Result item = world.get(base + "/" + CARD);
    ASSERT_EQ(item->status, 200) << item->body;
    const Value card = json(item);
    EXPECT_EQ(card["Id"], CARD);
    EXPECT_EQ(card["@odata.id"], "/redfish/v1/Sms/1/" + base + "/" + CARD);
    EXPECT_EQ(card["Summary"]["@odata.id"], "/redfish/v1/Sms/1/" + base + "/" + CARD + "/Summary");
    EXPECT_EQ(card["DriverName"], "drv");

    const Value summary = json(world.get(base + "/" + CARD + "/Summary"));
    EXPECT_EQ(summary["Id"], CARD);
    EXPECT_EQ(summary["@odata.id"], "/redfish/v1/Sms/1/" + base + "/" + CARD + "/Summary");
    EXPECT_EQ(summary["Utilization"], (Value{{"Memory", 7}}));

    // An unknown card: the collector's reply, the template not sent.
    httplib::Result unknown = world.get(base + "/0000:99:00.0");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(json(unknown), (Value{{"status", 404}, {"message", "The resource does not exist."}}));
    EXPECT_EQ(world.get(base + "/0000:99:00.0/Summary")->status, 404);

    // The earlier requests are dropped from the record so that the sum below counts only the two
    // malformed ids. "%20" decodes to a space, and such an id gets 400 without either model being
    // asked, whereas a well-formed but unknown id gets the collector's 404.
    world.service.clearRequests();
    EXPECT_EQ(world.get(base + "/0000%203b")->status, 400);
    EXPECT_EQ(world.get(base + "/0000%203b/Summary")->status, 400);
    EXPECT_EQ(world.requestsFor(kind) + world.requestsFor(kind + "Summary"), 0u);
}

TEST_P(AcceleratorRoutes, NoCardsGiveOneEmptyMember) {
    const std::string kind = GetParam();
    ChannelRouteWorld world({{kind, FixtureModel::single(Value::object())}});
    const Value list = json(world.get("Systems/1/" + kind + "s"));
    // The count is not the length of the array here: an empty model gives count 0, yet Members
    // holds one empty object. A client that walks Members without reading the count meets that
    // empty entry.
    EXPECT_EQ(list["Members@odata.count"], 0);
    EXPECT_EQ(list["Members"], Value::array({Value::object()}));
}

INSTANTIATE_TEST_SUITE_P(GpuAndNpu, AcceleratorRoutes, ::testing::Values("GPU", "NPU"));

}  // namespace
}  // namespace kelo
