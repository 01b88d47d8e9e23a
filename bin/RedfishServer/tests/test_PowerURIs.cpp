// The power routes: template texts as they stand and the capping action.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// The world is given no models, so both 200 answers have to come from the template files, and the
// last check confirms that no request for Power reached the service.
TEST(PowerURIs, PowerResourcesAreTheTemplateTextsWithThePluginPath) {
    ChannelRouteWorld world({});
    // The member is fetched here with a closing slash and further down without one, so both
    // spellings are covered.
    for (const char* path : {"Systems/1/Power", "Systems/1/Power/1/"}) {
        httplib::Result answer = world.get(path);
        ASSERT_EQ(answer->status, 200) << path;
        // Indented by four blanks over several lines, as the tree gives it.
        EXPECT_NE(answer->body.find("\n    \"@odata.id\": \"/redfish/v1/Sms/1/Systems/1/Power"), std::string::npos)
            << answer->body;
        // The placeholder must not survive in the body: the links are expected to carry Sms/1
        // instead.
        EXPECT_EQ(answer->body.find("_SoftwareName"), std::string::npos);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    }
    EXPECT_EQ(json(world.get("Systems/1/Power/1"))["Actions"]["#PowerCapping.Configure"]["target"],
              "/redfish/v1/Sms/1/Systems/1/Power/1/Actions/PowerCapping.Configure");
    // Answered from templates alone, so the token is checked up front.
    EXPECT_EQ(world.get("Systems/1/Power", ChannelRouteWorld::withToken("wrong"))->status, 401);
    EXPECT_TRUE(world.service.requestsFor("Power").empty());
}

// Just the collection's index.json is removed. The 404 for Power/1 therefore shows that the member
// depends on the collection's file too.
TEST(PowerURIs, WithoutThePowerCollectionTemplateNeitherResourceIsServed) {
    ChannelRouteWorld world({}, test::enabledTimers(), [](test::TempInstallRoot& root) {
        std::filesystem::remove(
            root.file("bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/Systems/1/Power/index.json"));
    });
    EXPECT_EQ(world.get("Systems/1/Power")->status, 404);
    EXPECT_EQ(world.get("Systems/1/Power/1")->status, 404);
}

TEST(PowerURIs, CappingAnswersTheCollectorsMessageAndFreqLimit) {
    ChannelRouteWorld world({{"Power", FixtureModel::single(Value::object())}});
    struct Case {
        FixtureModel::Handler post;
        std::string body;
        int status;
        Value answer;
    };
    // Case one returns null and leaves its result in two attributes, which become message and
    // FreqLimit. Case two returns a code and text, so FreqLimit falls back to false. Case three
    // repeats a key: the handler would return null, yet a 400 naming the key is expected.
    const std::vector<Case> cases = {
        {[](Collector& self, const Value&, const CallArgs&) -> Value {
             self.setAttribute("_message", "frequency limited");
             self.setAttribute("FreqLimit", true);
             return nullptr;
         },
         R"({"PowerCappingEnabled": true, "PowerCappingControl": "down"})", 200,
         Value{{"status", 200}, {"message", "frequency limited"}, {"FreqLimit", true}}},
        {FixtureModel::answer(Value::array({400, "Power Capping does not support on the current environment."})),
         R"({"PowerCappingEnabled": false, "PowerCappingControl": "up"})", 400,
         Value{{"status", 400},
               {"message", "Power Capping does not support on the current environment."},
               {"FreqLimit", false}}},
        {FixtureModel::answer(nullptr), "{\"PowerCappingEnabled\": true, \"PowerCappingEnabled\": false}", 400,
         Value{{"status", 400}, {"message", "Duplicate attributes: PowerCappingEnabled."}, {"FreqLimit", false}}},
    };
    for (const Case& c : cases) {
        FixtureModel power;
        power.post = c.post;
        // The cases share one world, so each installs its own model: case two expects FreqLimit
        // false right after case one has set it true.
        world.service.setModel("Power", power);
        httplib::Result answer = world.post("Systems/1/Power/1/Actions/PowerCapping.Configure", c.body);
        ASSERT_TRUE(answer);
        // The code is checked twice, as the HTTP status here and as the status member of the body
        // below.
        EXPECT_EQ(answer->status, c.status) << c.body;
        EXPECT_EQ(json(answer), c.answer) << c.body;
    }
}

}  // namespace
}  // namespace kelo
