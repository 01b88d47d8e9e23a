// Models StatusInquiry and Upgrade over the real request channel, through the
// dispatcher and the registry loaded from the shipped ClassMap.ini.
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgrade/StatusInquiry.h"
#include "lib/Linux/upgrade/LinuxUpgrade.h"
#include "lib/common/upgrade/Upgrade.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Runs a dispatcher and sends it requests through its channel, while the tests change
// UpgradeStatus and Upgrade directly in the same process. A reply therefore shows what a client
// would see of the state just set.
class UpgradeModelsTest : public ::testing::Test {
protected:
    // State left by an earlier test is cleared first, and the collectors, resources and token are
    // in place before the dispatcher starts to serve requests.
    void SetUp() override {
        UpgradeStatus::resetForTest();
        Upgrade::resetForTest();
        Task::resetForTest();
        LibAdapter::resetForTest();
        StatusInquiry::registerCollector();
        Linux::LinuxUpgrade::registerCollector();
        LibAdapter::initResources();
        LibAdapter::setKELOToken(token);

        ASSERT_TRUE(dispatcher.start());
    }
    // The dispatcher stops before the stores are reset, so that no request is answered from
    // half-cleared state.
    void TearDown() override {
        dispatcher.stop();
        LibAdapter::resetForTest();
        Task::resetForTest();
        Upgrade::resetForTest();
        UpgradeStatus::resetForTest();
    }

    // A null slot asks for the SimpleUpdate, slot 0; another slot is given as text, such as
    // "6002".
    Value status(const Value& slot = nullptr) const {
        return dispatcher.channel->libRESTfulGetInterface("StatusInquiry", false, slot, nullptr, nullptr, nullptr, token);
    }
    // As the supervisor asks: a function call without token.
    Value allowStop() const {
        return dispatcher.channel->libRESTfulCallInterface("Upgrade", false, nullptr, nullptr, nullptr, nullptr,
                                                "isUpgAllowStop");
    }

    // Members are destroyed in reverse order, so the install root outlives the dispatcher declared
    // after it.
    test::TempInstallRoot root;
    const std::string token = std::string(64, 'b');
    test::DispatcherChannel dispatcher;
};

TEST_F(UpgradeModelsTest, FreshProcessIsDoneAndMayStop) {
    const Value none;
    EXPECT_EQ(status(), (Value{{"status", 200},
                               {"message",
                                {{"Object", none},
                                 {"Type", none},
                                 {"Status", "done"},
                                 {"Progress", none},
                                 {"Message", none},
                                 {"Log", none}}}}));
    // A slot without status is no error: the reply still carries a message, with a null status in
    // it.
    EXPECT_EQ(status("6002")["message"]["Status"], none);
    EXPECT_EQ(allowStop(), Value::array({200, true}));

    // Slot 0 now runs a Driver upgrade, which refuses the stop. Changing only its type to "Kelo"
    // further down allows it again.
    UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, 0);
    UpgradeStatus::setObjectAndType(nullptr, "Driver", 0);
    UpgradeStatus::setProgressInfo(0, 33.333, "Installing.");
    EXPECT_EQ(status()["message"]["Progress"], "33");
    EXPECT_EQ(allowStop(), Value::array({200, false}));
    UpgradeStatus::setObjectAndType(nullptr, "Kelo", 0);
    EXPECT_EQ(allowStop(), Value::array({200, true}));
}

// Four writers change slot 0, a task's slot and the task counters while a poller reads both slots
// through the channel. The checks at the end hold for whatever order the threads ran in.
TEST_F(UpgradeModelsTest, SettersRaceAPollingGet) {
    auto created = Task::createTaskObj(Task::TASK_TYPE_DRIVER);
    ASSERT_TRUE(created.ok());
    const auto task = created.task;
    const int64_t slot = task->getTaskId();
    // The slot needs its record before the writers start: setProgressInfo throws for a slot never
    // created, and an exception leaving a thread ends the process.
    UpgradeStatus::createSlot(slot);
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!done.load()) {
            const Value reply = status();
            ASSERT_EQ(reply["status"], 200) << reply;
            EXPECT_EQ(status(std::to_string(slot))["status"], 200);
            polls.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, 0);
                // Each writer's last progress is 199.25, shown as "199", so the final value is the
                // same whichever writer finishes last.
                UpgradeStatus::setProgressInfo(0, i + 0.25, "Installing.", Value::array({w, i}));
                UpgradeStatus::setProgressInfo(slot, i, "Copying.", "line", task);
                UpgradeStatus::setStatus(i % 2 ? UpgradeStatus::s_upgrading : UpgradeStatus::s_uploading, slot, task);
                // Each increment is paired with a decrement, so after 800 pairs the total is 0
                // again unless an update was lost.
                Upgrade::setUpgTaskIncNum("Driver", 1);
                Upgrade::setUpgTaskIncNum("Driver", -1);
            }
        });
    }
    for (auto& w : writers) w.join();
    // The poller may be slow to start; waiting for two full rounds makes sure that requests were
    // really answered before it is told to end.
    ASSERT_TRUE(test::eventually([&] { return polls.load() >= 2; }));
    done = true;
    poller.join();
    EXPECT_EQ(status()["message"]["Progress"], "199");
    EXPECT_EQ(Upgrade::getUpgTaskNum(), 0);
}

}  // namespace
}  // namespace kelo
