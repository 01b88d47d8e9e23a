/*
 * Checks when IpmiMgmt asks the BMC for its version and when it relies on what it already knows. A
 * fake transport supplies the answers and records the requests, so the number of sent frames shows
 * whether a call used the cache; a fake clock moves the retry interval.
 */
#include "lib/common/bmc/IpmiMgmt.h"

#include "lib/common/bmc/IpmiFrame.h"
#include "testsupport/FakeIpmiTransport.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;

IpmiFrame versionAnswer(const std::string& text) {
    IpmiFrame frame{0x01, 0x00, 0xC4, 0x00, 0x90, 0x00, 0x08};
    for (char c : text) frame.push_back(static_cast<uint8_t>(c));
    frame.push_back(0);
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    return frame;
}

class IpmiMgmtTest : public ::testing::Test {
protected:
    void SetUp() override { setIpmiTransport(bmc); }
    // The transport is set globally, so it is removed before the next test installs its own.
    void TearDown() override { setIpmiTransport(nullptr); }
    FakeClock clock;
    std::shared_ptr<test::FakeIpmiTransport> bmc = std::make_shared<test::FakeIpmiTransport>();
};

TEST_F(IpmiMgmtTest, AskedOnceWithTheVersionQueryAndCached) {
    bmc->queueAnswer(versionAnswer("5.0.1.2"));
    IpmiMgmt mgmt(clock);
    test::LogCapture logs;
    EXPECT_TRUE(mgmt.isBMCV3());
    EXPECT_TRUE(mgmt.isBMCV3());
    ASSERT_EQ(bmc->sent().size(), 1u);
    EXPECT_EQ(bmc->sent()[0], (IpmiFrame{0x01, 0x08, 0xC0, 0x00, 0x90, 0x08, 0x00, 0x01, 0x00, 0xFF}));
    EXPECT_EQ(logs.count("BMC Version: 5.0.1.2"), 1u);
}

TEST_F(IpmiMgmtTest, OlderVersionIsCachedAsFalse) {
    bmc->queueAnswer(versionAnswer("4.9.1.2"));
    IpmiMgmt mgmt(clock);
    EXPECT_FALSE(mgmt.isBMCV3());
    // Two hours is far beyond the one-minute retry pause, so the single request proves that false
    // was kept as a real result and not as a failure.
    clock.advance(2h);
    EXPECT_FALSE(mgmt.isBMCV3());
    EXPECT_EQ(bmc->sent().size(), 1u);
}

TEST_F(IpmiMgmtTest, AFailedQueryIsAskedAgainAtMostOnceAMinute) {
    IpmiMgmt mgmt(clock);
    test::LogCapture logs;
    EXPECT_FALSE(mgmt.isBMCV3());  // no answer
    EXPECT_EQ(logs.count("Failed to get Tarn Version! Respond: []"), 1u);
    clock.advance(59s);
    EXPECT_FALSE(mgmt.isBMCV3());
    EXPECT_EQ(bmc->sent().size(), 1u);
    // Completes the 60 seconds since the first query; one second earlier the call was still
    // answered without a request.
    clock.advance(1s);
    bmc->queueAnswer({0x01, 0x05, 0xC4, 0x00, 0x90, 0x00, 0x08});  // 7 bytes: no version
    EXPECT_FALSE(mgmt.isBMCV3());
    EXPECT_EQ(bmc->sent().size(), 2u);
    clock.advance(60s);
    bmc->queueAnswer(versionAnswer("5.0.1.2"));
    EXPECT_TRUE(mgmt.isBMCV3());
    // A successful result ends the retries, so another full minute adds no fourth request.
    clock.advance(60s);
    EXPECT_TRUE(mgmt.isBMCV3());
    EXPECT_EQ(bmc->sent().size(), 3u);
}

}  // namespace
}  // namespace kelo
