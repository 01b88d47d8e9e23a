/*
 * Checks the rule that decides whether the agent may be stopped during upgrades, the counters of
 * running task-bound upgrades behind it, and the default ports of the transfer protocols. The stop
 * rule draws on two sources: the status and type of slot 0 in UpgradeStatus, and the task counters
 * kept by Upgrade. Both outlive a single test, so the fixture resets them before and after each of
 * its tests.
 */
#include "lib/common/upgrade/Upgrade.h"

#include "lib/common/upgradestatus/UpgradeStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelo {
namespace {

class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        UpgradeStatus::resetForTest();
        Upgrade::resetForTest();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(UpgradeTest, StopIsRefusedOnlyWhileAnotherUpgradeRuns) {
    struct Case {
        const char* name;
        std::string slot0Status;
        std::string slot0Type;
        std::vector<std::string> tasks;  // task-bound upgrades running
        bool allowed;
    };
    // An upgrade of type "Kelo" does not block a stop, while one of another type does. When slot 0
    // itself is upgrading "Kelo", the stop is allowed even beside Driver and Software tasks; with
    // slot 0 "done", a Driver task next to a Kelo task refuses it.
    const std::vector<Case> cases{
        {"fresh", "done", "", {}, true},
        {"simple driver upgrade", "upgrading", "Driver", {}, false},
        {"simple agent upgrade", "upgrading", "Kelo", {}, true},
        {"agent upgrade in slot 0 beside tasks", "upgrading", "Kelo", {"Driver", "Software"}, true},
        {"slot 0 uploading", "uploading", "Driver", {}, true},
        {"one agent task", "done", "", {"Kelo"}, true},
        {"one driver task", "done", "", {"Driver"}, false},
        {"agent and driver tasks", "done", "", {"Kelo", "Driver"}, false},
        {"two software tasks", "done", "", {"Software", "Software"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are only ever raised in this loop, so without a reset the tasks of one case
        // would count in the next.
        SetUp();
        UpgradeStatus::setStatus(c.slot0Status, 0);
        if (!c.slot0Type.empty()) UpgradeStatus::setObjectAndType(nullptr, c.slot0Type, 0);
        for (const auto& type : c.tasks) Upgrade::setUpgTaskIncNum(type, 1);
        EXPECT_EQ(Upgrade::isUpgAllowStop(), Value::array({200, c.allowed}));
    }
}

TEST_F(UpgradeTest, CountersFollowTheTypes) {
    Upgrade::setUpgTaskIncNum("Driver", 1);
    Upgrade::setUpgTaskIncNum("Firmware_Shell", 1);
    Upgrade::setUpgTaskIncNum("Kelo", 1);
    Upgrade::setUpgTaskIncNum("Software", 1);
    auto c = Upgrade::getUpgTaskCounters();
    EXPECT_EQ(Upgrade::getUpgTaskNum(), 4);
    EXPECT_EQ(c.drvTaskNum, 1);
    EXPECT_EQ(c.fpgaTaskNum, 1);
    EXPECT_TRUE(c.KeloIsUpgrading);

    // Each decrement uses the type name of its increment, so that the total and the count of that
    // type fall together.
    Upgrade::setUpgTaskIncNum("Kelo", -1);
    Upgrade::setUpgTaskIncNum("Driver", -1);
    Upgrade::setUpgTaskIncNum("Software", -1);
    c = Upgrade::getUpgTaskCounters();
    EXPECT_EQ(c.upgTaskNum, 1);
    EXPECT_EQ(c.drvTaskNum, 0);
    EXPECT_FALSE(c.KeloIsUpgrading);
    // The Firmware_Shell task is the one left, and it alone still refuses the stop.
    EXPECT_EQ(Upgrade::isUpgAllowStop(), Value::array({200, false}));

    // The first callback changes the dictionary in place; the second call returns it, showing that
    // the change was kept.
    Upgrade::updateUpgTaskColl([](Value& dict) { dict["Software"]["Name"].push_back("agent-tools"); });
    EXPECT_EQ(Upgrade::updateUpgTaskColl([](Value& dict) { return dict; }),
              (Value{{"Software", {{"Name", {"agent-tools"}}}}}));
}

TEST(TransferPortocol, DefaultPorts) {
    // The protocol is compared exactly: "SFTP" has port 22, but "sftp" counts as unknown and gives
    // -1.
    EXPECT_EQ(TransferPortocol::getDefaultPort("SFTP"), 22);
    EXPECT_EQ(TransferPortocol::getDefaultPort("CDROM"), -1);
    EXPECT_EQ(TransferPortocol::getDefaultPort("sftp"), -1);
    EXPECT_EQ(TransferPortocol::getDefaultPort(""), -1);
}

}  // namespace
}  // namespace kelo
