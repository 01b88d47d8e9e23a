// The registration state: plug-in paths, the offline flag and its timer, the
// model's GET and the HTTPS selection against a scripted IPMI channel.
#include "lib/common/bmc/RegInfo.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "testsupport/ClockSteps.h"
#include "testsupport/FakeIpmiTransport.h"
#include "testsupport/FakeRegistrationPeers.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// The three id bytes in wire order: they stand at bytes 5 to 7 of the v2 probe and at bytes 6 to 8
// of an answer, after the completion code.
const ipmi::VendorId VENDOR{0x11, 0x02, 0x00};

class RegInfoTest : public ::testing::Test {
protected:
    // The transport and the shared state are installed through free functions rather than through
    // the context, so TearDown has to take them out again or the next test would start with this
    // one's fakes.
    void SetUp() override {
        setIpmiTransport(bmc);
        setAgentSharedState(shared);
    }
    void TearDown() override {
        setIpmiTransport(nullptr);
        setAgentSharedState(nullptr);
    }

    // The callback reads networkResult when it is called, so a test may change the result up to
    // startRequest. The context points into the fixture, hence the tests keep their RegInfo as a
    // local that ends before the fixture does.
    RegInfo::Context context(bool v3 = false) {
        RegInfo::Context c;
        c.clock = &clock;
        c.isBmcV3 = [v3] { return v3; };
        c.vendorId = [] { return VENDOR; };
        c.registration = [] { return std::make_pair(1, true); };
        c.initNetworkMode = [this] { return networkResult; };
        return c;
    }

    std::string httpsSetting() const {
        return CommonMethods::getConfigValueWithoutCache("Kelo_System", "Kelo_support_https").value_or("<none>");
    }

    // Moves the fake clock on until the condition holds.
    template <class Pred>
    bool advanceUntil(Pred done) {
        return test::advanceUntil(clock, done, 1s);
    }

    test::TempInstallRoot root;
    FakeClock clock;
    std::shared_ptr<test::FakeIpmiTransport> bmc = std::make_shared<test::FakeIpmiTransport>();
    std::shared_ptr<test::FakeAgentSharedState> shared = std::make_shared<test::FakeAgentSharedState>();
    ResultPair networkResult{200, "OK"};
};

TEST_F(RegInfoTest, SmsIdGivesThePluginPair) {
    // Just a path of exactly two parts is taken, with or without the leading slash. Three parts,
    // one part and the empty text fall back to Sms/1.
    const std::vector<std::pair<std::string, Value>> cases = {
        {"/Sms/2", Value::array({"Sms", "2"})}, {"Sms/2", Value::array({"Sms", "2"})},
        {"/a/b/c", Value::array({"Sms", "1"})}, {"Sms", Value::array({"Sms", "1"})},
        {"", Value::array({"Sms", "1"})},
    };
    for (const auto& [text, pair] : cases) EXPECT_EQ(RegInfo::smsInfoPair(text), pair) << text;

    RegInfo info(context());
    info.setBmcSmsID("/Plugin/7");
    EXPECT_EQ(info.getBmcSmsID(), "/Plugin/7");
    EXPECT_EQ(shared->calls("setTARNSmsInfo"), std::vector<Value>{Value::array({"setTARNSmsInfo", {"Plugin", "7"}})});
}

TEST_F(RegInfoTest, GetReplyCarriesTheStateButNeverTheToken) {
    RegInfo info(context());
    info.setBmcReginfo("169.254.0.1", "40443", 3);
    info.setBmcToken("secret-bmc-token");
    const Value reply = info.getAllInfo();
    // The whole object is compared, so an additional key such as the token would fail here.
    // "/Sms/1" is the path before one is set.
    EXPECT_EQ(reply, (Value{{"heartStatus", 1},
                            {"registered", true},
                            {"TarnIP", "169.254.0.1"},
                            {"TarnPort", "40443"},
                            {"TarnID", 3},
                            {"TarnSmsID", "/Sms/1"},
                            {"flagFilePath", root.file("log/auto_select_https")}}));
    EXPECT_EQ(info.getRegInfo()["TarnToken"], "secret-bmc-token");
    EXPECT_EQ(info.getBmcSwID(), 3);
}

TEST_F(RegInfoTest, OfflineFlagClearsAfterFiveMinutesOrAtOnce) {
    RegInfo info(context());
    info.getOfflineInfo(1);
    EXPECT_EQ(info.getRestfulState(), 1);
    // The timer has to be asleep on the fake clock before the clock moves; otherwise it would
    // count its 300 s from the later time and the steps below would not fit.
    ASSERT_TRUE(clock.awaitSleepers(1));
    // One second short of the 300 s. The real pause of 20 ms gives the timer's thread a chance to
    // clear the flag too early, which the next check would show.
    clock.advance(299s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(info.getRestfulState(), 1);
    EXPECT_TRUE(advanceUntil([&] { return info.getRestfulState() == 0; }));

    // The state may come as text: "1" counts like the number 1. A 0 then clears the flag without
    // any move of the clock.
    info.getOfflineInfo("1");
    EXPECT_EQ(info.getRestfulState(), 1);
    info.getOfflineInfo(0);
    EXPECT_EQ(info.getRestfulState(), 0);

    // Text that is no number leaves the flag at 0 and does not throw.
    info.getOfflineInfo("not a state");
    EXPECT_EQ(info.getRestfulState(), 0);
}

TEST_F(RegInfoTest, NewOfflinePeriodReplacesThePendingClear) {
    RegInfo info(context());
    info.getOfflineInfo(1);
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(200s);
    // The second report comes at 200 s and moves the end to 500 s. The next step reaches 350 s,
    // which lies between the old end and the new one.
    info.getOfflineInfo(1);
    ASSERT_TRUE(clock.awaitSleepers(1));
    // The first timer would have cleared the flag 300 s after the first report.
    clock.advance(150s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(info.getRestfulState(), 1);
    EXPECT_TRUE(advanceUntil([&] { return info.getRestfulState() == 0; }));
}

TEST_F(RegInfoTest, CancelledTimerNeverClears) {
    RegInfo info(context());
    info.getOfflineInfo(1);
    // Cancelling stops the timer but leaves the flag as it is: after 600 s, twice the period, it
    // still reads 1.
    info.cancelOfflineTimer();
    clock.advance(600s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(info.getRestfulState(), 1);
}

TEST_F(RegInfoTest, NoFlagFileAsksNothing) {
    RegInfo info(context());
    EXPECT_EQ(info.startRequest(), ResultPair(200, "OK"));
    EXPECT_TRUE(bmc->sent().empty());
    EXPECT_EQ(httpsSetting(), "true");
}

TEST_F(RegInfoTest, NetworkFailureFailsTheStart) {
    // The code 400 is passed on, and the text gets the prefix that names the step that failed.
    networkResult = {400, "Unrecognized network type: wifi."};
    RegInfo info(context());
    EXPECT_EQ(info.startRequest(), ResultPair(400, "Failed to setup network, Unrecognized network type: wifi."));
}

// Answers of the older BMC's probe: cc, id, support byte, padding.
IpmiFrame v2Answer(uint8_t cc, ipmi::VendorId id, uint8_t support) {
    // Made at its full size: growing a list-made vector draws a false
    // -Warray-bounds from GCC 12 at -O3.
    const uint8_t head[] = {0x01, 0x0D, 0xC4, 0x00, 0x93, cc, id[0], id[1], id[2], support};
    // Byte 1 of the head, 0x0D, is 13: it counts the bytes after itself, 15 - 2. The five bytes
    // behind the head stay zero.
    IpmiFrame answer(15, 0x00);
    std::copy(std::begin(head), std::end(head), answer.begin());
    return answer;
}

TEST_F(RegInfoTest, HttpsSelectionByTheBmcsAnswer) {
    struct Case {
        const char* name;
        bool v3;
        IpmiFrame answer;
        std::string setting;  // Kelo_support_https afterwards
        bool flagKept;
    };
    // An answer, good or bad, settles the setting and removes the flag file. Silence leaves both
    // alone, so the next start asks again. For v2 the code, the vendor id and a support byte of 0
    // must all fit; for v3 the completion code at byte 5 decides.
    const std::vector<Case> cases = {
        {"v2 supported", false, v2Answer(0, VENDOR, 0), "true", false},
        {"v2 other vendor", false, v2Answer(0, {0xE9, 0x7D, 0x00}, 0), "false", false},
        {"v2 refused", false, v2Answer(0, VENDOR, 1), "false", false},
        {"v2 short", false, {0x01, 0x04, 0xC4, 0x00, 0x93, 0x00}, "false", false},
        {"v2 silent", false, {}, "true", true},
        {"v3 supported", true, {0x01, 0x04, 0x1C, 0x00, 0x59, 0x00}, "true", false},
        {"v3 refused", true, {0x01, 0x04, 0x1C, 0x00, 0x59, 0xD5}, "false", false},
        {"v3 silent", true, {}, "true", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back for each case, because an earlier one may have left "false" and the silent
        // cases expect the old value to survive.
        CommonMethods::setIniFieldValue("Kelo_System", "Kelo_support_https", "true");
        root.write("log/auto_select_https", "");
        auto transport = std::make_shared<test::FakeIpmiTransport>();
        transport->queueAnswer(c.answer);
        setIpmiTransport(transport);
        RegInfo info(context(c.v3));
        EXPECT_EQ(info.startRequest(), ResultPair(200, "OK"));
        ASSERT_EQ(transport->sent().size(), 1u);
        EXPECT_EQ(transport->sent()[0], c.v3 ? RegInfo::v3HttpsProbe() : RegInfo::v2HttpsProbe(VENDOR));
        EXPECT_EQ(httpsSetting(), c.setting);
        EXPECT_EQ(root.exists("log/auto_select_https"), c.flagKept);
    }
}

TEST_F(RegInfoTest, ProbeFramesAsTheBmcReadsThem) {
    EXPECT_EQ(RegInfo::v2HttpsProbe(VENDOR),
              (IpmiFrame{0x01, 0x14, 0xC0, 0x00, 0x93, 0x11, 0x02, 0x00, 0x36, 0x88, 0x00,
                         0x01, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x79, 0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(RegInfo::v2HttpsProbe(VENDOR).size(), 22u);
    EXPECT_EQ(RegInfo::v3HttpsProbe().size(), 19u);
}

TEST_F(RegInfoTest, FailedConfigurationWriteKeepsTheFlag) {
    root.write("log/auto_select_https", "");
    // A Kelo.ini without the section cannot take the key.
    root.write("config/Kelo.ini", "[Other]\nkey=1\n");
    // The support byte 1 calls for "false", which forces the write that cannot succeed.
    bmc->queueAnswer(v2Answer(0, VENDOR, 1));
    RegInfo info(context());
    EXPECT_EQ(info.startRequest(), ResultPair(400, "Failed to set Kelo_support_https to false ."));
    // The flag file must outlive a failed write, since without it the next start would not ask the
    // BMC at all.
    EXPECT_TRUE(root.exists("log/auto_select_https"));
}

TEST_F(RegInfoTest, RegistrationRecordAndRestartFlagReachTheDispatcher) {
    // Both are static and go straight to the shared state, so no RegInfo is built here.
    RegInfo::setTARNRegInfo(true, false);
    RegInfo::setRestartRedfishInfo(true);
    EXPECT_EQ(shared->calls(), (std::vector<Value>{
                                   Value::array({"setTARNRegInfo", {{"registered", true}, {"offline", false}}}),
                                   Value::array({"setRestartRedfishInfo", true}),
                               }));
}

}  // namespace
}  // namespace kelo
