// The mesh detection poll's pieces: the merge of two ports into one status
// per slot, the 29-byte report with its wrapping sequence byte, the three
// tries per change, the lost heartbeat that forces a full resend, and the
// debounce of ports that came up; the BMC is a recording IPMI channel.
#include "lib/common/nic/MeshDetect.h"

#include "testsupport/FakeIpmiTransport.h"

#include <gtest/gtest.h>

namespace {

using kelo::IpmiFrame;
using kelo::MeshDetect;
using Values = MeshDetect::SlotValues;

// Slot values 1..8 (entry 0 unused).
Values slots(std::initializer_list<uint64_t> values) {
    // Slots not named in the list stay 0. At most eight values may be given, as the loop below
    // does not check the length.
    Values all(kelo::MESH_SLOT_ENTRIES, 0);
    size_t slot = 1;
    for (uint64_t v : values) all[slot++] = v;
    return all;
}

// A merged status: entry 0 keeps "no value".
Values merged(std::initializer_list<uint64_t> values) {
    // Expected merge results differ from the input lists in entry 0 alone, so both helpers share
    // the slot part.
    Values all = slots(values);
    all[0] = MeshDetect::NO_STATUS;
    return all;
}

// The link table and the IPMI transport are process-wide, so each test has to begin and end with
// both in a known state.
class MeshDetectTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearTable();
        kelo::setIpmiTransport(bmc);
    }
    // Taking the transport away again keeps later tests from talking to this test's recording
    // channel.
    void TearDown() override {
        clearTable();
        kelo::setIpmiTransport(nullptr);
    }
    static void clearTable() {
        // Entries are deleted while the loop runs, which relies on getLinkStatus handing out a
        // copy and not the live table.
        for (const auto& [index, values] : MeshDetect::getLinkStatus()) MeshDetect::delLinkStatusByIdx(index);
    }
    // The BMC's answer: byte 9 is the report's verdict (0 accepted).
    static IpmiFrame verdict(uint8_t code) {
        // Ten bytes is the shortest frame that still has a byte 9.
        IpmiFrame answer(10, 0);
        answer[9] = code;
        return answer;
    }

    // GoogleTest builds a new fixture object for each test, so the list of sent frames starts
    // empty every time.
    std::shared_ptr<kelo::test::FakeIpmiTransport> bmc = std::make_shared<kelo::test::FakeIpmiTransport>();
};

TEST_F(MeshDetectTest, TwoPortsMergeIntoOneStatusPerSlot) {
    // The rows show which value wins a slot: 1 stands only when both ports give 1, 6 beats 1, 4
    // beats 6, 2 beats 4, and 0 beats 6. The pairs 4/1 and 1/4 show that the order of the ports
    // makes no difference there.
    const struct {
        uint64_t first;
        uint64_t second;
        uint64_t merged;
    } rows[] = {{0, 0, 0}, {1, 1, 1}, {1, 2, 2}, {4, 6, 4}, {0, 6, 0}, {1, 6, 6}, {2, 4, 2}, {4, 1, 4}, {1, 4, 4}};
    for (const auto& row : rows) {
        clearTable();
        MeshDetect::setLinkStatus(10, slots({row.first, 0, 0, 0, 0, 0, 0, 0}));
        MeshDetect::setLinkStatus(11, slots({row.second, 0, 0, 0, 0, 0, 0, 0}));
        const Values status = MeshDetect::setMeshLinkSta();
        EXPECT_EQ(status[1], row.merged) << row.first << " and " << row.second;
        EXPECT_EQ(status[0], MeshDetect::NO_STATUS);
        // Merging uses up the lists: the ports stay in the table with empty values and have to be
        // filled again before the next merge.
        for (const auto& [index, values] : MeshDetect::getLinkStatus()) EXPECT_TRUE(values.empty()) << index;
    }
}

TEST_F(MeshDetectTest, OnePortAloneDecidesAndAThirdPortIsNotUsed) {
    MeshDetect::setLinkStatus(10, slots({1, 0, 4, 0, 0, 0, 0, 300}));
    // Merged values are cut to one byte, so 300 becomes 300 - 256 = 44.
    EXPECT_EQ(MeshDetect::setMeshLinkSta(), (Values{255, 1, 0, 4, 0, 0, 0, 0, 300 & 255}));
    EXPECT_TRUE(MeshDetect::getLinkStatus()[0].second.empty());

    clearTable();
    // Slot 2 merges 1 and 0 to 0. Slot 1 stays 1 although port 12 gives 0 there, which shows that
    // the third port had no say.
    MeshDetect::setLinkStatus(10, slots({1, 1}));
    MeshDetect::setLinkStatus(11, slots({1, 0}));
    MeshDetect::setLinkStatus(12, slots({0, 0}));
    EXPECT_EQ(MeshDetect::setMeshLinkSta(), merged({1, 0}));
    EXPECT_EQ(MeshDetect::getLinkStatus()[2].second, slots({0, 0})) << "the third port's list stays";
}

TEST_F(MeshDetectTest, TheReportFrameCarriesTheSlotsUpToTheBladeCountAndAWrappingSequence) {
    MeshDetect detect;
    const auto id = kelo::BaseLibClass::defaultManufacturerId();
    // Byte 1 is the number of bytes that follow it, 29 - 2 = 27. The slot values 1, 0, 4 and 6
    // appear at bytes 13, 15, 17 and 19. Slots 5 to 8 hold 2 in the input, but with a blade count
    // of 4 their places stay 0.
    const IpmiFrame expected = {1,     27,    0xC0, 0, 0x93, id[0], id[1], id[2], 0x60, 7, 2, 2, 0, 1, 0,
                                0,     0,     4,    0, 6,    0,     0,     0,     0,    0, 0, 0, 0, 0};
    EXPECT_EQ(detect.reportFrame(slots({1, 0, 4, 6, 2, 2, 2, 2}), 2, 4), expected);
    // The frame above had sequence 0 and these 254 calls use 1 to 254, so the next two checks see
    // 255 and then the wrap to 0.
    for (int n = 1; n < 255; ++n) detect.reportFrame(slots({}), 2, 4);
    EXPECT_EQ(detect.reportFrame(slots({}), 2, 4)[28], 255);
    EXPECT_EQ(detect.reportFrame(slots({}), 2, 4)[28], 0);
}

TEST_F(MeshDetectTest, AChangeIsSentOnceAcceptedAndDroppedAfterTheThirdRefusal) {
    MeshDetect detect;
    // The table is filled anew for each poll because the merge inside the report empties it.
    const auto poll = [&](const Values& status) {
        MeshDetect::setLinkStatus(10, status);
        detect.reportStatus(1, 1, 2);
    };
    bmc->queueAnswer(verdict(0));
    poll(slots({0, 1}));
    EXPECT_EQ(bmc->sent().size(), 1u);
    EXPECT_EQ(detect.linkStatusPre(), (Values{255, 0, 1, 0, 0, 0, 0, 0, 0}));
    poll(slots({0, 1}));
    EXPECT_EQ(bmc->sent().size(), 1u) << "an unchanged status is not sent";

    // Refused three times: the third attempt gives up on it.
    for (int i = 0; i < 3; ++i) bmc->queueAnswer(verdict(0xC1));
    for (int i = 0; i < 3; ++i) poll(slots({0, 0}));
    // One accepted frame plus three refused ones make four.
    EXPECT_EQ(bmc->sent().size(), 4u);
    // Giving up records the refused status as the previous one, so it no longer counts as a
    // change; the try counter returns to 0 for the next change.
    EXPECT_EQ(detect.linkStatusPre(), merged({0, 0}));
    EXPECT_EQ(detect.reportMeshStatusTimes(), 0);
    poll(slots({0, 0}));
    EXPECT_EQ(bmc->sent().size(), 4u) << "a dropped change is not sent again";
    // The sequence counted every attempt.
    EXPECT_EQ(bmc->sent().back()[28], 3);

    // A later different change goes out as usual; a missing answer is a
    // refusal that the next poll tries again.
    poll(slots({1, 1}));
    bmc->queueAnswer(verdict(0));
    poll(slots({1, 1}));
    // Four earlier frames, one without an answer and its repeat make six.
    EXPECT_EQ(bmc->sent().size(), 6u);
    EXPECT_EQ(detect.linkStatusPre(), merged({1, 1}));
}

TEST_F(MeshDetectTest, ALostHeartbeatSendsNothingAndForcesAFullResend) {
    MeshDetect detect;
    bmc->setResponder([](const IpmiFrame&) { return verdict(0); });
    MeshDetect::setLinkStatus(10, slots({0, 0}));
    detect.reportStatus(1, 1, 2);
    ASSERT_EQ(bmc->sent().size(), 1u);
    MeshDetect::setLinkStatus(10, slots({0, 0}));
    // A first argument of 0 stands for the lost heartbeat. It clears the remembered status, so the
    // next poll has nothing to compare with and sends even an equal one.
    detect.reportStatus(0, 1, 2);
    EXPECT_EQ(bmc->sent().size(), 1u);
    EXPECT_TRUE(detect.linkStatusPre().empty());
    detect.reportStatus(1, 1, 2);
    EXPECT_EQ(bmc->sent().size(), 2u) << "the same status again after the heartbeat returned";
}

TEST_F(MeshDetectTest, NothingIsReportedUntilEveryPortHasValues) {
    MeshDetect detect;
    bmc->setResponder([](const IpmiFrame&) { return verdict(0); });
    // The first call meets an empty table; the second meets one filled port and one with an empty
    // list, and that single gap holds back the whole report.
    detect.reportStatus(1, 1, 2);
    MeshDetect::setLinkStatus(10, slots({0, 0}));
    MeshDetect::setLinkStatus(11, {});
    detect.reportStatus(1, 1, 2);
    EXPECT_TRUE(bmc->sent().empty());
}

TEST_F(MeshDetectTest, APortThatCameUpIsReadOnTheThirteenthPoll) {
    MeshDetect::setLinkStatus(20, slots({0, 0}));
    EXPECT_FALSE(MeshDetect::debounce("eth9", 20, false, 12));
    EXPECT_TRUE(MeshDetect::getLinkStatus().empty()) << "a port found down leaves the table";
    // Counts the calls that returned false. With a limit of 12 there are twelve of them and the
    // thirteenth call succeeds; the bound of 100 ends the loop if success never comes.
    int polls = 0;
    while (!MeshDetect::debounce("eth9", 20, true, 12) && polls < 100) ++polls;
    EXPECT_EQ(polls + 1, 13);
    EXPECT_TRUE(MeshDetect::debounce("eth9", 20, true, 12));
    // A name seen for the first time waits as well, even when up.
    EXPECT_FALSE(MeshDetect::debounce("eth10", 21, true, 0));
    // With a limit of 0 the wait is just the one call that first saw the name.
    EXPECT_TRUE(MeshDetect::debounce("eth10", 21, true, 0));
}

TEST_F(MeshDetectTest, APortsRecordFillsTheTableAndThePollsLostHalfRecord) {
    MeshDetect detect;
    detect.beginPoll();
    kelo::MESHDETECT_STATISTIC_INFO_S info{};
    // Port 30 reports link value 1 for slot 2, which goes to the static table; the half-loss
    // values go to the record of this poll. The last argument, 1, is the own slot, so its
    // half-loss value is ignored and entry 1 keeps 255.
    info.linkStatus[2] = 1;
    info.lostPktHalf[2] = 2;
    info.lostPktHalf[1] = 2;  // the own slot does not count
    detect.recordPortStatistics(30, info, 1);
    EXPECT_EQ(MeshDetect::getLinkStatus(), (MeshDetect::StatusTable{{30, Values{0, 0, 1, 0, 0, 0, 0, 0, 0}}}));
    EXPECT_EQ(detect.lostLinkStatus(), (Values{255, 255, 2, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
