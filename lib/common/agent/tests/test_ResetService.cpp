// The agent reset with the service tools as recording stand-ins on the tool
// path and the pauses on a fake clock.
#include "lib/common/agent/ResetService.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/FakeTools.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

const Value FORCE_RESTART = {{"ResetType", "ForceRestart"}};
const ResultPair ACCEPTED{200, "OK"};
const ResultPair REFUSED{400, "Parameter is invalid."};

// Each test gets its own install root, recording tools and fake clock, while the class state is
// process-wide and so is reset on both sides of a test.
class ResetServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetService::resetForTest();
        ResetService::setClockForTest(&clock);
        // Makes the systemctl lookup succeed by default; a test of the other path overrides this
        // answer.
        which.answer("default", "/usr/bin/systemctl\n");
    }
    void TearDown() override {
        // The restart thread is joined before its clock is taken away, as it may be sleeping on
        // the fixture's clock, which is destroyed after this.
        ResetService::resetForTest();
        ResetService::setClockForTest(nullptr);
    }

    // Moves the clock past each pause of the restart thread and waits for
    // the try that follows, then for the thread's end.
    void runRestart(const test::RecordingTool& tool, const std::string& call, int tries) {
        for (int i = 1; i <= tries; ++i) {
            // The clock moves once the thread is in its pause, so that each advance ends exactly
            // one. The count must equal i: try i + 1 needs another advance and cannot have run
            // yet.
            ASSERT_TRUE(clock.awaitSleepers(1));
            clock.advance(ResetService::RETRY_PAUSE);
            ASSERT_TRUE(test::eventually([&] {
                const auto calls = tool.calls();
                return std::count(calls.begin(), calls.end(), call) == i;
            }));
        }
        ResetService::joinRestartForTest();
    }
    // Probes by taking the lock and giving it straight back, so the check leaves its state
    // unchanged.
    bool lockFree() {
        auto& lock = CommonMethods::getSharedLock(std::string(ConstCommon::UPGRADE_RESET_LOCK_ID));
        if (!lock.try_lock()) return false;
        lock.unlock();
        return true;
    }

    test::TempInstallRoot root;
    test::FakeTools tools;
    test::RecordingTool which{tools.dir() + "/which"};
    test::RecordingTool systemctl{tools.dir() + "/systemctl"};
    test::RecordingTool service{tools.dir() + "/service"};
    FakeClock clock;
};

TEST_F(ResetServiceTest, ForceRestartLiftsTheQuotaAndRestartsAfterThePause) {
    EXPECT_EQ(ResetService::postRequest(FORCE_RESTART), ACCEPTED);
    // Lifted at once; the restart waits for the pause.
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{"set-property --runtime Kelo CPUQuota="});
    // With the thread known to be pausing, a count of one shows that the quota call is all that
    // has run so far.
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_EQ(systemctl.calls().size(), 1u);
    clock.advance(5s);
    ResetService::joinRestartForTest();
    EXPECT_EQ(systemctl.calls().back(), "restart Kelo");
    EXPECT_EQ(systemctl.calls().size(), 2u);
    // The reset stays pending: an upgrade or a second reset is refused.
    EXPECT_FALSE(lockFree());
    EXPECT_EQ(ResetService::postRequest(FORCE_RESTART), REFUSED);
}

// The final request checks the release from the caller's side: it is accepted again, and its own
// thread, still in its first pause, is stopped by TearDown.
TEST_F(ResetServiceTest, FailingRestartIsTriedThreeTimesAndThenReleasesTheLock) {
    systemctl.fail("restart", "unit failed");
    EXPECT_EQ(ResetService::postRequest(FORCE_RESTART), ACCEPTED);
    EXPECT_FALSE(lockFree());
    runRestart(systemctl, "restart Kelo", 3);
    EXPECT_TRUE(lockFree());
    EXPECT_EQ(ResetService::postRequest(FORCE_RESTART), ACCEPTED);
}

TEST_F(ResetServiceTest, BusyMarkersAndBadBodiesAreRefusedWithoutRunningAnything) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Value body;
        ResultPair expected;
    };
    // The markers are directories: log/tasks/12 blocks a reset, whereas the plain file
    // log/tasks/12.json in the last case does not.
    const std::vector<Case> cases = {
        {"upgrade running", [&] { std::filesystem::create_directories(root.file("log/tmp/upgrade")); }, FORCE_RESTART,
         REFUSED},
        {"task 12 running", [&] { std::filesystem::create_directories(root.file("log/tasks/12")); }, FORCE_RESTART,
         REFUSED},
        {"no reset type", [] {}, Value::object(), REFUSED},
        {"empty reset type", [] {}, Value{{"ResetType", ""}}, REFUSED},
        {"other reset type", [] {}, Value{{"ResetType", "GracefulRestart"}}, REFUSED},
        {"no body", [] {}, nullptr, REFUSED},
        {"only a task file", [&] { root.write("log/tasks/12.json", "{}"); }, FORCE_RESTART, ACCEPTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case left: the thread and lock here, then its markers and its
        // recorded calls, so each case is judged by its own effects.
        ResetService::resetForTest();
        std::filesystem::remove_all(root.file("log/tmp/upgrade"));
        std::filesystem::remove_all(root.file("log/tasks"));
        systemctl.clearCalls();
        c.arrange();
        EXPECT_EQ(ResetService::postRequest(c.body), c.expected);
        // A refusal must give the lock back and come before the quota is lifted, which would show
        // up as a systemctl call.
        if (c.expected != ACCEPTED) {
            EXPECT_TRUE(lockFree());
            EXPECT_TRUE(systemctl.calls().empty());
        }
    }
}

TEST_F(ResetServiceTest, WithoutSystemctlTheServiceCommandIsUsedAndTheQuotaNeverTouchedAgain) {
    // The failing lookup selects the service command, whose arguments come in the other order:
    // "Kelo restart" instead of "restart Kelo".
    which.fail("default", "", 1);
    EXPECT_EQ(ResetService::postRequest(FORCE_RESTART), ACCEPTED);
    EXPECT_FALSE(ResetService::CPUQuotaReleaseRequired());
    runRestart(service, "Kelo restart", 1);
    EXPECT_EQ(service.calls(), std::vector<std::string>{"Kelo restart"});
    // An empty list covers the quota as well, because lifting it would also go through systemctl.
    EXPECT_TRUE(systemctl.calls().empty());
}

// The outcome does not depend on which thread wins. The fake clock stands still, so the winner's
// restart stays in its first pause and keeps the lock, and the other request is refused even if it
// arrives much later. Each thread writes its own element, and both are joined before the results
// are read.
TEST_F(ResetServiceTest, TwoResetsAtOnceGiveOneAcceptance) {
    std::vector<ResultPair> results(2);
    std::thread a([&] { results[0] = ResetService::postRequest(FORCE_RESTART); });
    std::thread b([&] { results[1] = ResetService::postRequest(FORCE_RESTART); });
    a.join();
    b.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), ACCEPTED), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), REFUSED), 1);
}

}  // namespace
}  // namespace kelo
