// The watchdog as the BMC reaches it: the Redfish route Managers/Kelo/WatchDog
// on a loopback HTTPS server, the request channel and the dispatcher, the
// real model, and the recording device in place of /dev/watchdog.
#include "lib/Linux/watchdog/WatchDog.h"

#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/watchdog/WatchDogResource.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/HostFixture.h"
#include "testsupport/RecordingWatchdogDevice.h"
#include "testsupport/SimHostTools.h"

#include <gtest/gtest.h>

namespace kelo::Linux {
namespace {

using test::json;

// Sends the agent token together with an If-Match value, because a settings PATCH needs both: the
// test below gets 412 when it sends the token alone.
httplib::Headers ifMatch(const std::string& value) {
    return {{"X-Auth-Token", test::ChannelRouteWorld::token()}, {"If-Match", value}};
}

// Runs the watchdog model against a temporary host. The device nodes are empty files, lsmod is a
// canned answer and device operations land in the recorder, so tests assert on recorded events
// such as "SETTIMEOUT 60". The model and the host paths keep process-wide state, which is why both
// ends of a test reset them.
class WatchDogRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        WatchDog::resetForTest();
        registerWatchDogCollectors();
        host.write("dev/watchdog", "");
        host.write("dev/watchdog0", "");
        // The canned module list shows softdog as loaded, so what the model sees does not depend
        // on the machine running the test.
        tools.answer("lsmod", "lsmod", "Module                  Size  Used by\nsoftdog                16384  2\n");
        HostRoots roots;
        roots.dev = host.dev();
        HostPaths::setRootsForTest(roots);
        // The factory has to be in place before a test enables the watchdog, otherwise the
        // recorder would not see the device being opened.
        WatchDogFeed::setDeviceFactoryForTest(recorder->factory());
    }
    void TearDown() override {
        // The model is reset first, while the recording factory and the temporary host paths are
        // still installed.
        WatchDog::resetForTest();
        WatchDogFeed::setDeviceFactoryForTest(nullptr);
        HostPaths::resetRootsForTest();
    }

    test::HostFixture host;
    test::SimHostTools tools;
    std::shared_ptr<test::WatchdogRecorder> recorder = std::make_shared<test::WatchdogRecorder>();
};

TEST_F(WatchDogRouteTest, SettingsReadAndChangedByTheBmc) {
    test::ChannelRouteWorld world({}, test::enabledTimers(), {},
                                  Value{{"watchDog", std::string(WatchDog::CLASS_PATH)}});
    WatchDogResource::setWatchdogInitStatus(true);

    httplib::Result get = world.get("Managers/Kelo/WatchDog");
    ASSERT_TRUE(get);
    ASSERT_EQ(get->status, 200) << get->body;
    const std::string etag = get->get_header_value("ETag");
    // The ETag is derived from the three settings alone, here the defaults of disabled, 180 and
    // 900, so the test can compute the expected value itself.
    EXPECT_EQ(etag, WatchDog::etagOf(false, 180, 900));
    EXPECT_EQ(json(get)["Enable"], false);
    EXPECT_EQ(json(get)["FeedTime"], 180);
    EXPECT_EQ(json(get)["TimeOut"], 900);

    const std::string settings = R"({"Enable": true, "FeedTime": 10, "TimeOut": 60})";
    // A missing If-Match fails as HTTP status 412, while a wrong one is reported as status 400
    // inside the reply body, hence the two styles of check.
    EXPECT_EQ(world.patch("Managers/Kelo/WatchDog", settings, test::ChannelRouteWorld::withToken())->status, 412);
    httplib::Result stale = world.patch("Managers/Kelo/WatchDog", settings, ifMatch("0123456789abcdef"));
    EXPECT_EQ(json(stale), (Value{{"status", 400}, {"message", "If-Match value Invalid"}}));
    // The ETag is valid here, so the refusal comes from the values. FeedTime 60 with TimeOut 60 is
    // the boundary case: equal is not enough, the timeout must be strictly greater.
    httplib::Result refused =
        world.patch("Managers/Kelo/WatchDog", R"({"Enable": true, "FeedTime": 60, "TimeOut": 60})", ifMatch(etag));
    EXPECT_EQ(json(refused), (Value{{"status", 400}, {"message", "Timeout must be greater than FeedTime"}}));
    // None of the three refused changes may have touched the device.
    EXPECT_TRUE(recorder->events().empty());

    // The first ETag still matches because the refused requests left the settings unchanged.
    httplib::Result ok = world.patch("Managers/Kelo/WatchDog", settings, ifMatch(etag));
    EXPECT_EQ(json(ok), (Value{{"status", 200}, {"message", "ok"}}));
    // Feeding runs on its own thread, so the test waits for the first keepalive before it counts
    // the earlier timeout setting.
    ASSERT_TRUE(recorder->waitFor("KEEPALIVE"));
    EXPECT_EQ(recorder->count("SETTIMEOUT 60"), 1u);
    EXPECT_EQ(*JsonFile::load(world.root.file("lib/Linux/config/WatchDog.ini")),
              (Value{{"Enable", true}, {"FeedTime", 10}, {"TimeOut", 60}}));

    httplib::Result after = world.get("Managers/Kelo/WatchDog");
    // Changed settings give a new ETag, so the next PATCH has to present the one for true, 10 and
    // 60.
    EXPECT_EQ(after->get_header_value("ETag"), WatchDog::etagOf(true, 10, 60));
    EXPECT_EQ(json(after)["Enable"], true);

    // Disabled again by the BMC: the feeder ends and disarms the device.
    httplib::Result off = world.patch("Managers/Kelo/WatchDog", R"({"Enable": false, "FeedTime": 10, "TimeOut": 60})",
                                      ifMatch(WatchDog::etagOf(true, 10, 60)));
    EXPECT_EQ(json(off), (Value{{"status", 200}, {"message", "ok"}}));
    // There is no wait here: by the time the PATCH is answered, the feeder must already have
    // disarmed the device and ended.
    EXPECT_EQ(recorder->count("SETOPTIONS DISABLECARD"), 1u);
    EXPECT_FALSE(WatchDogResource::getFeedThreadStatus());
}

}  // namespace
}  // namespace kelo::Linux
