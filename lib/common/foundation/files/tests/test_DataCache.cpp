/*
 * Tests a process-wide cache that holds 25 entries and evicts by weight, which grows as a key is
 * set or read. A miss returns code 1700 at once, while a hit first pauses on a replaceable clock.
 */
#include "lib/common/foundation/files/DataCache.h"

#include <gtest/gtest.h>

#include <future>

namespace kelo {
namespace {

using namespace std::chrono_literals;

class DataCacheTest : public ::testing::Test {
protected:
    void SetUp() override { DataCache::clear(); }
    // The cache and its clock pointer are static, so both are reset to keep one test's data and
    // local FakeClock out of the next.
    void TearDown() override {
        DataCache::clear();
        DataCache::setClockForTest(nullptr);
    }
    static std::string key(int i) {
        char name[8];
        std::snprintf(name, sizeof name, "k%02d", i);
        return name;
    }
};

TEST_F(DataCacheTest, EvictsLowestWeightThenFirstKey) {
    for (int i = 0; i < 25; ++i) ASSERT_EQ(DataCache::setData(key(i), i).first, 0);
    EXPECT_EQ(DataCache::size(), 25u);
    // Equal weights: the key that sorts first goes.
    DataCache::setData("z-new", 99);
    EXPECT_EQ(DataCache::size(), 25u);
    EXPECT_EQ(DataCache::weightOf(key(0)), 0);
    EXPECT_EQ(DataCache::weightOf("z-new"), 1);

    // A read hit in a full cache evicts too, and a used key outlasts the rest.
    DataCache::setData(key(5), 5);  // weight 2
    EXPECT_EQ(DataCache::size(), 24u);
    EXPECT_EQ(DataCache::readData(key(5), 0ms).first, 0);
    EXPECT_EQ(DataCache::weightOf(key(5)), 3);
    for (int i = 30; i < 60; ++i) DataCache::setData(key(i), i);
    EXPECT_EQ(DataCache::weightOf(key(5)), 3);
    EXPECT_LE(DataCache::size(), 25u);
}

TEST_F(DataCacheTest, MissAnswersAtOnceHitPauses) {
    FakeClock clock;
    DataCache::setClockForTest(&clock);
    EXPECT_EQ(DataCache::readData("absent").first, 1700);
    DataCache::setData("empty", std::any());
    EXPECT_EQ(DataCache::readData("empty").first, 1700);

    DataCache::setData("k", std::string("v"));
    auto hit = std::async(std::launch::async, [] { return DataCache::readData("k"); });
    // Advancing before the reader sleeps could leave it waiting forever, so its arrival is awaited
    // first.
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_EQ(hit.wait_for(20ms), std::future_status::timeout);  // still in its pause
    clock.advance(100ms);
    const auto [code, content] = hit.get();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::any_cast<std::string>(content), "v");
}

}  // namespace
}  // namespace kelo
