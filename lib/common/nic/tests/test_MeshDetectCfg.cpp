// The mesh detection settings: the check against the board's entry, the
// settings a start copies, the file, and the slot id and blade count asked
// of the BMC (the frames byte for byte, the retries, the blade count's
// bounds) through a recording IPMI channel.
#include "lib/common/nic/MeshDetectCfg.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "testsupport/FakeIpmiTransport.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace {

using kelo::IpmiFrame;
using kelo::MeshDetectCfg;
using kelo::Value;

// With its defaults the record passes the time checks, so a row changes just the part it is about.
// The interval is a Value and not a number so that rows can pass text or a fraction.
Value meshFile(Value boards, Value interval = 50) {
    return Value{{"EthernetInterfaceList", std::move(boards)},
                 {"SendPktIntervalMS", std::move(interval)},
                 {"LostPktAlarmTimeMS", 2000},
                 {"LostPktCleanTimeMS", 6000},
                 {"ErrPktAlarmTimeMS", 3600000},
                 {"ErrPktCleanTimeMS", 21600000},
                 {"IgnoreDetectPeriod", 0}};
}

const Value PORTS = Value{{"0000:3b:00.0", 0}, {"0000:3b:00.1", 1}};

// The shortened key works in one direction: an entry "KRD7VBNC" serves the board "KRD7VBNCX1", but
// an entry "KRD7VBNCX1" does not serve a board that gives only "KRD7VBNC".
TEST(MeshDetectCfgCheck, TheBoardsEntryWholeOrByItsFirstEightCharacters) {
    // The two entries hold different ports, so getting PORTS back proves that the whole name wins
    // over its first eight characters.
    const Value bothForms = meshFile(Value{{"KRD7VBNC", Value{{"short", 0}}}, {"KRD7VBNCX1", PORTS}});
    // The interval rows separate three refusals. Text and 50.0 fail on type, as a floating-point
    // number is not taken even when it is whole. Zero is a multiple of 50 and so needs its own
    // time check. 75 leaves a remainder of 25 and fails on precision, while 1250 = 25 × 50 passes.
    const struct {
        Value config;
        std::optional<std::string> board;
        bool ok;
        std::string message;
        Value ports;
    } rows[] = {
        {meshFile(Value{{"KRD7VBNCX1", PORTS}}), "KRD7VBNCX1", true, "OK", PORTS},
        {meshFile(Value{{"KRD7VBNC", PORTS}}), "KRD7VBNCX1", true, "OK", PORTS},
        {bothForms, "KRD7VBNCX1", true, "OK", PORTS},
        {meshFile(Value{{"KRD7VBNCX1", PORTS}}), "KRD7VBNC", false, "Board is not support.", {}},
        {meshFile(Value{{"KRD7VBNC", PORTS}}), std::nullopt, false, "Board is not support.", {}},
        {meshFile(Value{{"OTHER", PORTS}}), "KRD7VBNC", false, "Board is not support.", {}},
        {meshFile(Value::array({PORTS})), "KRD7VBNC", false, "Board is not support.", {}},
        {Value("text"), "KRD7VBNC", false, "Invalid argument format.", {}},
        {meshFile(Value{{"KRD7VBNC", Value::array({"0000:3b:00.0"})}}), "KRD7VBNC", false, "Invalid argument type.", {}},
        {meshFile(Value{{"KRD7VBNC", PORTS}}, "50"), "KRD7VBNC", false, "Invalid argument type.", {}},
        {meshFile(Value{{"KRD7VBNC", PORTS}}, 50.0), "KRD7VBNC", false, "Invalid argument type.", {}},
        {meshFile(Value{{"KRD7VBNC", PORTS}}, 0), "KRD7VBNC", false, "Invalid time argument.", {}},
        {meshFile(Value{{"KRD7VBNC", PORTS}}, 75), "KRD7VBNC", false,
         "MeshDetect timer precision is 50ms, while intervals are 75.", {}},
        // Above the library's range: the file check lets it through.
        {meshFile(Value{{"KRD7VBNC", PORTS}}, 1250), "KRD7VBNC", true, "OK", PORTS},
    };
    for (const auto& row : rows) {
        const auto checked = MeshDetectCfg::checkCfgSimple(row.config, row.board);
        EXPECT_EQ(checked.ok, row.ok) << row.config.dump();
        EXPECT_EQ(checked.message, row.message) << row.config.dump();
        if (row.ok) {
            // On success the list keyed by board has been replaced by the ports of the one
            // matching board, which is the form a start needs.
            EXPECT_EQ(checked.config["EthernetInterfaceList"], row.ports) << row.config.dump();
        }
    }
    Value missing = meshFile(Value{{"KRD7VBNC", PORTS}});
    // A missing key is answered with the same message as a value of the wrong type.
    missing.erase("IgnoreDetectPeriod");
    EXPECT_EQ(MeshDetectCfg::checkCfgSimple(missing, "KRD7VBNC").message, "Invalid argument type.");
}

TEST(MeshDetectCfgSettings, AStartCopiesTheValuesAndRefusesAKeyThatIsNoSetting) {
    // Settings are taken from the checked configuration, not from the raw file record, because
    // only the former holds the ports of this board directly.
    const auto checked = MeshDetectCfg::checkCfgSimple(meshFile(Value{{"KRD7VBNC", PORTS}}, 100), "KRD7VBNC");
    ASSERT_TRUE(checked.ok);
    // No value means success; otherwise the result is the message that names the refused key.
    ASSERT_EQ(MeshDetectCfg::setSettings(checked.config), std::nullopt);
    const auto settings = MeshDetectCfg::getSettings();
    EXPECT_EQ(settings.EthernetInterfaceList, PORTS);
    EXPECT_EQ(settings.IgnoreDetectPeriod, 0);
    const auto periods = settings.periods();
    // An interval of 100 differs from the helper's default of 50, so this shows that the value was
    // really copied.
    EXPECT_EQ(periods.sendPktInterval, 100u);
    EXPECT_EQ(periods.lostDetectTimeWindow, 2000u);
    EXPECT_EQ(periods.lostCleanTimeWindow, 6000u);
    EXPECT_EQ(periods.errDetectTimeWindow, 3600000u);
    EXPECT_EQ(periods.errCleanTimeWindow, 21600000u);

    Value extra = checked.config;
    // A valid change travels with the unknown key. If keys were copied one by one before the
    // refusal, the interval would read 200 at the end instead of 100.
    extra["SendPktIntervalMS"] = 200;
    extra["Unknown"] = 1;
    const auto refused = MeshDetectCfg::setSettings(extra);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("Unknown"), std::string::npos);
    EXPECT_EQ(MeshDetectCfg::getSettings().SendPktIntervalMS, 100) << "nothing changes on a refused key";
}

TEST(MeshDetectCfgFile, MissingOrGarbledGivesNoneAnEncodedFileIsRead) {
    kelo::test::TempInstallRoot root(false);
    // No file has been written at this point, so this is the missing-file case.
    MeshDetectCfg::initCfg();
    EXPECT_FALSE(MeshDetectCfg::getCfg().has_value());
    root.write("config/MeshDetect.ini", "{garbled");
    MeshDetectCfg::initCfg();
    EXPECT_FALSE(MeshDetectCfg::getCfg().has_value());
    const Value file = meshFile(Value{{"KRD7VBNC", PORTS}});
    // The same JSON text goes through the encoder first, so reading it back has to undo the
    // encoding before parsing.
    root.write("config/MeshDetect.ini", kelo::CommonUtil::encodeString(file.dump()));
    MeshDetectCfg::initCfg();
    // The loaded configuration is the whole file with its list still keyed by board; picking the
    // board is left to checkCfgSimple.
    EXPECT_EQ(MeshDetectCfg::getCfg(), file);
}

// Replaces the process-wide IPMI transport with a recording one for the length of a test, so
// requests can be compared byte for byte and answers be queued in advance.
class MeshDetectCfgBmc : public ::testing::Test {
protected:
    void SetUp() override { kelo::setIpmiTransport(bmc); }
    void TearDown() override { kelo::setIpmiTransport(nullptr); }

    // Expected frames are written with zeros at bytes 5 to 7, and the manufacturer id is filled in
    // here, so they follow the id the class uses. The frame must already be long enough to hold
    // it.
    static IpmiFrame withId(IpmiFrame frame) {
        const auto id = kelo::BaseLibClass::defaultManufacturerId();
        std::copy(id.begin(), id.end(), frame.begin() + 5);
        return frame;
    }
    // An answer of the given length whose byte 9 (and last byte) is value.
    static IpmiFrame answer(size_t length, uint8_t value) {
        // One helper serves both requests: the slot id is read from byte 9, the blade count from
        // the last byte. A six-byte answer has no byte 9, hence the length test below, and its
        // value sits at byte 5. The length must not be 0.
        IpmiFrame frame(length, 0);
        frame[0] = 1;
        if (length > 9) frame[9] = value;
        frame.back() = value;
        return frame;
    }

    std::shared_ptr<kelo::test::FakeIpmiTransport> bmc = std::make_shared<kelo::test::FakeIpmiTransport>();
};

TEST_F(MeshDetectCfgBmc, SlotIdThenBladeCountInTheMakersFrames) {
    // Byte 1 counts the bytes after it, 10 - 2 = 8, in both requests.
    const IpmiFrame slotFrame = withId({1, 8, 0xC0, 0, 0x91, 0, 0, 0, 0x20, 0x01});
    const IpmiFrame bladeFrame = withId({1, 8, 0xC0, 0, 0x93, 0, 0, 0, 0x60, 0x08});
    EXPECT_EQ(MeshDetectCfg::slotIdRequest(), slotFrame);
    EXPECT_EQ(MeshDetectCfg::bladeNumRequest(), bladeFrame);

    // Answers are handed out in the order queued, so the slot id has to come first, as initPara
    // asks for it first.
    bmc->queueAnswer(answer(10, 3));
    bmc->queueAnswer(answer(6, 2));
    ASSERT_TRUE(MeshDetectCfg::initPara(true));
    EXPECT_EQ(MeshDetectCfg::getSlot(), 3u);
    EXPECT_EQ(MeshDetectCfg::getBladeNum(), 8u) << "the last byte times 4";
    EXPECT_EQ(bmc->sent(), (std::vector<IpmiFrame>{slotFrame, bladeFrame}));
    for (const auto& options : bmc->sentOptions()) EXPECT_EQ(options.priority, kelo::IpmiPriority::Low);
}

TEST_F(MeshDetectCfgBmc, ShortAnswersAreTriedThreeTimesAndBladeCountsOutOfRangeAreNoAnswer) {
    // The number of frames sent tells the cases apart. Short answers are repeated, so the first
    // row sends 3 + 1 and the last 1 + 3 frames. A complete blade answer with a count out of range
    // is final, so those rows stop after 2. Valid counts are multiples of 4 up to 8.
    const struct {
        std::vector<IpmiFrame> answers;
        bool ok;
        size_t sent;
        uint32_t blades;
    } rows[] = {
        // Slot: two short answers, then a good one; blades 1 × 4.
        {{answer(9, 1), {}, answer(10, 2), answer(6, 1)}, true, 4, 4},
        // No slot id after three tries: the blade count is not asked.
        {{answer(9, 1), answer(9, 1), answer(9, 1)}, false, 3, 0},
        // 3 × 4 = 12 is more than 8 slots; 0 is none.
        {{answer(10, 1), answer(6, 3)}, false, 2, 0},
        {{answer(10, 1), answer(6, 0)}, false, 2, 0},
        // Three short blade answers.
        {{answer(10, 1), answer(5, 2), answer(5, 2), answer(5, 2)}, false, 4, 0},
    };
    for (const auto& row : rows) {
        // A new channel for each row starts the count of sent frames at zero and drops answers
        // left unused. It has to be installed again, since the transport set in SetUp still points
        // to the former one.
        bmc = std::make_shared<kelo::test::FakeIpmiTransport>();
        kelo::setIpmiTransport(bmc);
        for (const auto& a : row.answers) bmc->queueAnswer(a);
        EXPECT_EQ(MeshDetectCfg::initPara(false), row.ok) << row.sent;
        EXPECT_EQ(bmc->sent().size(), row.sent);
        // After a failed start the blade count is not compared; the 0 in those rows is a filler.
        if (row.ok) {
            EXPECT_EQ(MeshDetectCfg::getBladeNum(), row.blades);
        }
    }
}

}  // namespace
