// The three upgrade actions as the BMC sends them: a POST of JSON text
// through the Redfish server, the real channel and dispatcher, to the real
// upgrade collectors, up to the first state their upgrade reaches. The route
// tests answer with stand-in models and the model tests post objects, so only
// this road shows how the body crosses the dispatcher.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/upgrade/LinuxAsyncUpgrade.h"
#include "lib/Linux/upgrade/LinuxUpgrade.h"
#include "lib/Linux/upgrade/SoftwareInventory.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/bmc/Register.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgrade/AsyncUpgrade.h"
#include "lib/common/upgrade/StatusInquiry.h"
#include "lib/common/upgrade/UpgradeResource.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/FakeTools.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo {
namespace {

using namespace std::chrono_literals;

const std::string SIMPLE = "UpdateService/Actions/UpdateService.SimpleUpdate";
const std::string ASYNC = "UpdateService/Actions/UpdateService.AsynchronousUpdate";
const std::string EFFECTIVE = "UpdateService/Actions/UpdateService.EffectiveUpdate";

// The state the upgrade collectors share, reset around each world; the
// optical drive search sees an empty /dev, so a CD-ROM upgrade fails in its
// thread right after it was admitted.
struct UpgradeState {
    test::TempDir emptyDev{"/tmp/kelo-nodev-"};
    test::TempDir records{"/tmp/kelo-power-"};
    std::string powerCalls = records.file("power.calls");
    test::FakeTools tools;
    FakeClock clock;

    UpgradeState() {
        Task::resetForTest();
        UpgradeStatus::resetForTest();
        Upgrade::resetForTest();
        UpgradeResource::resetForTest();
        AsyncUpgradeSteps::maxUpgTaskNum().store(0);
        Register::shared().setVethMode(true);
        tools.add("systemctl", "exit 0");
        tools.add("reboot", "echo \"reboot $*\" >> '" + powerCalls + "'");
        Linux::LinuxUpgrade::registerCollector();
        Linux::LinuxAsyncUpgrade::registerCollector();
        Linux::LinuxAsyncEffect::registerCollector();
        Linux::SoftwareInventory::registerCollector();
        StatusInquiry::registerCollector();
        Task::registerCollector();
        Linux::HostPaths::setRootsForTest({.dev = emptyDev.path()});
        BaseLibClass::setSleeperForTest([](Clock::Duration) {});
        Upgrade::setClockForTest(&clock);
    }
    ~UpgradeState() {
        Upgrade::waitForThreads();
        Upgrade::setClockForTest(nullptr);
        Task::shutdown();
        BaseLibClass::setSleeperForTest(nullptr);
        Linux::HostPaths::resetRootsForTest();
        Upgrade::resetForTest();
        UpgradeResource::resetForTest();
        AsyncUpgradeSteps::maxUpgTaskNum().store(0);
        UpgradeStatus::resetForTest();
    }
};

Value realUpgradeClasses() {
    return Value{{"Upgrade", Linux::LinuxUpgrade::CLASS_PATH},
                 {"AsyncUpgrade", Linux::LinuxAsyncUpgrade::CLASS_PATH},
                 {"AsyncEffect", Linux::LinuxAsyncEffect::CLASS_PATH},
                 {"SoftwareInventory", Linux::SoftwareInventory::CLASS_PATH},
                 {"StatusInquiry", StatusInquiry::CLASS_PATH},
                 {"Task", Task::CLASS_PATH}};
}

Value cdrom(const std::string& type) {
    return Value{{"ImageURI", "pkg.zip"}, {"SignalURI", "pkg.zip.asc"}, {"ImageType", type},
                 {"TransferProtocol", "CDROM"}, {"ActiveMethod", nullptr}, {"Parameter", "all"}};
}

std::string cdromBody(const std::string& type) { return toJsonText(cdrom(type)); }

class UpdateEndToEnd : public ::testing::Test {
protected:
    UpgradeState state;
    test::ChannelRouteWorld world{{}, test::enabledTimers(), {}, realUpgradeClasses()};
};

TEST_F(UpdateEndToEnd, SimpleUpdateRunsItsUpgrade) {
    httplib::Result started = world.post(SIMPLE, cdromBody("Driver"));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    EXPECT_EQ(test::json(started), (Value{{"status", 200}, {"message", "ok"}}));
    // The upgrade ran with the posted members: it looked for the drive and
    // failed, which the progress route shows.
    ASSERT_TRUE(test::eventually([] { return UpgradeStatus::getStatus(0) == UpgradeStatus::s_error; }, 60s));
    EXPECT_EQ(test::json(world.get("UpdateService/Progress"))["Status"], UpgradeStatus::s_error);
    // The slot's clean-up 30 s after the end.
    ASSERT_TRUE(state.clock.awaitSleepers(1, 60000ms));
    state.clock.advance(UpgradeStatus::clearTimeOut);
    ASSERT_TRUE(test::eventually([] { return UpgradeStatus::getStatus(0) == UpgradeStatus::s_done; }, 60s));
}

TEST_F(UpdateEndToEnd, AsynchronousUpdateGivesATaskTheTaskRouteShows) {
    Value body = cdrom("Driver");
    body["AllowStop"] = false;
    httplib::Result started = world.post(ASYNC, toJsonText(body));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    const Value reply = test::json(started);
    EXPECT_EQ(reply["message"], "A task is created.");
    ASSERT_TRUE(reply["TaskId"].is_string()) << started->body;
    const std::string id = reply["TaskId"].get<std::string>();
    httplib::Result task = world.get("TaskService/Tasks/" + id);
    ASSERT_TRUE(task);
    ASSERT_EQ(task->status, 200) << task->body;
    EXPECT_EQ(test::json(task)["Id"], id);
    EXPECT_TRUE(test::json(task)["TaskState"].is_string()) << task->body;
    ASSERT_TRUE(test::eventually([] { return Upgrade::getUpgTaskNum() == 0; }, 60s));
}

TEST_F(UpdateEndToEnd, EffectiveUpdateAndRefusedBodies) {
    httplib::Result effective = world.post(EFFECTIVE, R"({"ImageType": "Software", "ActiveMethod": "OSRestart"})");
    ASSERT_TRUE(effective);
    ASSERT_EQ(effective->status, 200) << effective->body;
    EXPECT_EQ(test::json(effective),
              (Value{{"status", 200}, {"message", "EffectiveUpdate successfully."}, {"TaskId", nullptr}}));
    std::ifstream calls(state.powerCalls);
    std::string line;
    EXPECT_TRUE(std::getline(calls, line));
    EXPECT_EQ(line, "reboot ");

    // The collector's own checks answer the text they were given.
    std::string twice = cdromBody("Driver");
    twice.insert(1, "\"ImageType\": \"Kelo\", ");
    httplib::Result duplicate = world.post(SIMPLE, twice);
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(test::json(duplicate), (Value{{"status", 400}, {"message", "Duplicate attributes: ImageType."}}));
    std::string unknown = cdromBody("Driver");
    unknown.insert(1, "\"Force\": true, ");
    httplib::Result refused = world.post(SIMPLE, unknown);
    ASSERT_TRUE(refused);
    EXPECT_EQ(test::json(refused), (Value{{"status", 400}, {"message", "Invalid parameter: Force."}}));
    EXPECT_EQ(UpgradeStatus::getStatus(0), UpgradeStatus::s_done);
}

}  // namespace
}  // namespace kelo
