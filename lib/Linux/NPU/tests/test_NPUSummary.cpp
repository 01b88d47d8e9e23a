// Model NPUSummary with the accelctl stand-in: the first answer is empty and
// starts a refresh, later ones show its figures; one refresh per member at a
// time; the overview table and the rates parsed as the tool prints them.
#include "lib/Linux/NPU/NPUSummary.h"

#include "lib/Linux/NPU/tests/NpuFixture.h"
#include "testsupport/ChannelTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace kelo::Linux {
namespace {

// Unwraps the collector's answer for comparison. A value that is no result pair becomes code -1
// with the raw value as its data, so the comparison fails and prints what came back.
ResultPair pairOf(const Value& v) { return ResultPair::fromValue(v).value_or(ResultPair{-1, v}); }

// Expected rates of card 0 chip 0, shared by the refresh test and the parser test. Null marks a
// rate without a figure, which differs from AiCpu's real 0.
const Value RATES{{"Memory", 5},   {"Hbm", nullptr}, {"MemoryBandwidth", 1}, {"HbmBandwidth", nullptr},
                  {"AiCore", 12},  {"AiCpu", 0},     {"CtrlCpu", 3}};

class NpuSummaryTest : public test::NpuFixture {
protected:
    // Builds a new collector for each call, so whatever a later call shows from an earlier refresh
    // must be kept outside the object.
    static Value summary(const std::string& id) {
        NPUSummary s;
        s.setLocalBdfKeys(test::NPU_KEYS);
        EXPECT_EQ(pairOf(s.getAllInfo({id})), (ResultPair{0, "OK"}));
        return s.getJsonInfo();
    }
    // The refresh runs in the background, so this polls for its end. A failed ASSERT leaves just
    // this helper; the calling test carries on.
    static void awaitRefresh(const std::string& id) {
        ASSERT_TRUE(kelo::test::eventually([&] { return NPUSummary::_isLastTaskFinished(id); }));
    }
};

TEST_F(NpuSummaryTest, FirstAnswerEmptyLaterOnesRefreshed) {
    const Value first = summary(test::NPU0);
    EXPECT_EQ(first["Name"], "NPUSummary");
    EXPECT_EQ(first["Id"], test::NPU0);
    EXPECT_EQ(first["Utilization"], kelo::NPUSummary::neutralUtilization());
    awaitRefresh(test::NPU0);
    EXPECT_EQ(summary(test::NPU0)["Utilization"], RATES);
    // The second summary started a refresh of its own. Without this wait the count of two below
    // could be taken too early.
    awaitRefresh(test::NPU0);
    // The overview table is read once; each refresh runs the rates once.
    EXPECT_EQ(accelctlCalls("info"), 1u);
    EXPECT_EQ(accelctlCalls("info -t usages -i 0 -c 0"), 2u);
}

TEST_F(NpuSummaryTest, DeviceMissingFromTheOverview) {
    summary(test::NPU1);
    awaitRefresh(test::NPU1);
    // 86:00.0 is card 1 chip 0, whose rates the scenario does not have.
    EXPECT_EQ(accelctlCalls("info -t usages -i 1 -c 0"), 1u);
    // A refresh that finds no rates leaves no stored summary for the device.
    EXPECT_FALSE(NPUSummary::getNPUSummaryInfo(test::NPU1));
    // With the overview command failing after the reset, no card and chip can be found for the
    // address, so the count of rates calls stays at one.
    tools.fail("accelctl", "info", 1);
    NPUSummary::resetForTest();
    summary(test::NPU1);
    awaitRefresh(test::NPU1);
    EXPECT_EQ(accelctlCalls("info -t usages -i 1 -c 0"), 1u);
}

TEST_F(NpuSummaryTest, CompressionEnginesAndMissingIdsAre404) {
    // A compression engine, a null id and an address with no device are all refused before any
    // tool is started, as the empty call list after the loop shows.
    for (const Value& id : {Value(test::ZIP), Value(), Value("0000:99:00.0")}) {
        NPUSummary s;
        s.setLocalBdfKeys(test::NPU_KEYS);
        EXPECT_EQ(pairOf(s.getAllInfo({id})), (ResultPair{404, "The resource does not exist."})) << toJsonText(id);
    }
    EXPECT_TRUE(tools.calls("accelctl").empty());
}

TEST_F(NpuSummaryTest, ConcurrentRequestsStartOneRefresh) {
    // Holds the rates call for half a second, so that the sixteen requests overlap one running
    // refresh.
    tools.sleepFirst("accelctl", "usages-0-0", 0.5);
    std::vector<std::future<Value>> answers;
    for (int i = 0; i < 16; ++i) answers.push_back(std::async(std::launch::async, [] { return summary(test::NPU0); }));
    for (auto& a : answers) a.get();
    NPUSummary::resetForTest();
    EXPECT_EQ(accelctlCalls("info -t usages -i 0 -c 0"), 1u);
}

TEST_F(NpuSummaryTest, QueriesLeaveNoDescriptorOpen) {
    // Warms up with one listing and one summary before counting, so descriptors opened once and
    // then kept do not look like a leak.
    NPU lister;
    lister.setLocalBdfKeys(test::NPU_KEYS);
    lister.getAllInfo({});
    summary(test::NPU0);
    awaitRefresh(test::NPU0);
    const int before = test::openDescriptors();
    for (int i = 0; i < 100; ++i) {
        summary(i % 2 ? test::NPU0 : test::NPU1);
        NPU npu;
        npu.setLocalBdfKeys(test::NPU_KEYS);
        npu.getAllInfo({test::NPU0});
    }
    NPUSummary::resetForTest();
    EXPECT_EQ(test::openDescriptors(), before);
}

TEST(NpuParsing, OverviewTable) {
    const auto entries = NPUSummary::parseOverview(kelo::test::SimHostTools::fixture("accelctl-info.txt"));
    using Entry = std::pair<std::string, std::pair<std::string, std::string>>;
    EXPECT_EQ(entries, (std::vector<Entry>{{"0000:3b:00.0", {"0", "0"}},
                                           {"0000:3c:00.0", {"0", "1"}},
                                           {"0000:86:00.0", {"1", "0"}}}));
    // These rows look like data but fall within the head, so no entry may come out.
    EXPECT_TRUE(NPUSummary::parseOverview("| 0 | 0000:3b:00.0 |\n| 0 | 0000:3b:00.0 |\n").empty())
        << "the head's five lines are never read";
}

TEST(NpuParsing, Rates) {
    EXPECT_EQ(NPUSummary::_parseNPUUsages(kelo::test::SimHostTools::fixture("accelctl-usages-0-0.txt")), RATES);
    EXPECT_EQ(NPUSummary::_parseNPUUsages("DDR Usage Rate(%) : 5\nAicore Usage Rate(%) : NA\n")["Memory"], 5);
    // Only whole numbers count as a rate: 5 is kept, 5.5 becomes null.
    EXPECT_TRUE(NPUSummary::_parseNPUUsages("DDR Usage Rate(%) : 5.5\n")["Memory"].is_null());
}

}  // namespace
}  // namespace kelo::Linux
