// The list-refresh guard on the fake sleeper: a request arriving during a
// refresh waits for its end and does not refresh again.
#include "lib/common/raidAndDisk/ListRefreshGuard.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelo {
namespace {

TEST(ListRefreshGuard, ASecondRequestWaitsForTheRunningRefreshAndSkipsItsOwn) {
    ListRefreshGuard guard;
    std::unique_ptr<ListRefreshGuard::Entered> running(new ListRefreshGuard::Entered(guard.enter()));
    ASSERT_TRUE(*running);
    int pauses = 0;
    // The running refresh ends during the waiting request's first pause.
    BaseLibClass::setSleeperForTest([&](auto) {
        ++pauses;
        running.reset();
    });
    {
        const auto waited = guard.enter();
        EXPECT_FALSE(waited);
        EXPECT_EQ(pauses, 1);
    }
    const auto next = guard.enter();
    EXPECT_TRUE(next) << "the mark is cleared";
    EXPECT_EQ(pauses, 1);
    BaseLibClass::setSleeperForTest(nullptr);
}

}  // namespace
}  // namespace kelo
