// Model GPUSummary over the nvidia-smi stand-in: the first request measures,
// later ones answer the cached record and refresh in the background, one
// refresh per member at a time; three failures in a row of one GPU clear
// its record.
#include "lib/Linux/GPU/GPUSummary.h"

#include "lib/Linux/GPU/tests/GpuFixture.h"
#include "testsupport/ChannelTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace kelo::Linux {
namespace {

ResultPair pairOf(const Value& v) { return ResultPair::fromValue(v).value_or(ResultPair{-1, v}); }

// The figures expected from the fixture nvidia-smi-utilization.txt.
const Value MEASURED{{"GPU", 45}, {"Memory", 12}, {"Encoder", 0}, {"Decoder", 0}};
// What a GPU shows before any successful measurement, and again after three failures in a row.
const Value ALL_NULL{{"GPU", nullptr}, {"Memory", nullptr}, {"Encoder", nullptr}, {"Decoder", nullptr}};

class GpuSummaryTest : public test::GpuFixture {
protected:
    // Records and failure counts live in statics, so they are cleared here in case another test in
    // the process left some.
    void SetUp() override {
        GpuFixture::SetUp();
        GPUSummary::resetForTest();
    }
    void TearDown() override {
        // Joins running refreshes while the fixture's host roots are still set.
        GPUSummary::resetForTest();
        GpuFixture::TearDown();
    }
    // Each call uses a new object, as separate requests would; what links the calls is the static
    // cache.
    static Value summary(const std::string& id) {
        GPUSummary s;
        s.setLocalBdfKeys(test::GPU_KEYS);
        EXPECT_TRUE(s.getAllInfo({id}).is_null());
        return s.getJsonInfo();
    }
    size_t toolRuns() const { return tools.calls("nvidia-smi").size(); }
};

TEST_F(GpuSummaryTest, FirstRequestMeasuresLaterOnesRefreshInTheBackground) {
    tools.answerFixture("nvidia-smi", "utilization-0000:3b:00.0", "nvidia-smi-utilization.txt");
    const Value first = summary(test::NVIDIA);
    EXPECT_EQ(first["Name"], "GPUSummary");
    EXPECT_EQ(first["Id"], test::NVIDIA);
    EXPECT_EQ(first["Utilization"], MEASURED);
    // The tool must be given the device's own address, the second part of the id, not the whole id
    // or the root port.
    EXPECT_EQ(tools.calls("nvidia-smi"), std::vector<std::string>{"-q -d UTILIZATION -i 0000:3b:00.0"});

    // The next answer is the previous measurement; the refresh runs beside it.
    tools.answerFixture("nvidia-smi", "utilization-0000:3b:00.0", "nvidia-smi-utilization-na.txt");
    EXPECT_EQ(summary(test::NVIDIA)["Utilization"], MEASURED);
    // The refresh stores its result from another thread, so the cache is polled. Reading it this
    // way starts no further tool run.
    ASSERT_TRUE(kelo::test::eventually([&] { return GPUSummary::getGPUSummaryInfo(test::NVIDIA) != MEASURED; }));
    EXPECT_EQ(*GPUSummary::getGPUSummaryInfo(test::NVIDIA),
              (Value{{"GPU", nullptr}, {"Memory", nullptr}, {"Encoder", 7}, {"Decoder", nullptr}}));
    // One run in the foreground for the first request and one in the background for the second.
    EXPECT_EQ(toolRuns(), 2u);
}

TEST_F(GpuSummaryTest, FailedFirstMeasurementStillAnswers) {
    // Exit code 6 counts as the first failure, below the limit of three. No record is stored, and
    // the nulls in the answer are the model's initial values.
    tools.answer("nvidia-smi", "utilization-0000:3b:00.0", "No devices were found", 6);
    const Value first = summary(test::NVIDIA);
    EXPECT_EQ(first["Utilization"], ALL_NULL);
    EXPECT_FALSE(GPUSummary::getGPUSummaryInfo(test::NVIDIA));
}

TEST_F(GpuSummaryTest, IdRequired) {
    // A missing id, an address absent from the tree, and a device that exists but is no GPU.
    for (const Value& id : {Value(), Value("0000:99:00.0"), Value("0000:00:1f.0")}) {
        GPUSummary s;
        s.setLocalBdfKeys(test::GPU_KEYS);
        EXPECT_EQ(pairOf(s.getAllInfo({id})), (ResultPair{404, "The resource does not exist."})) << toJsonText(id);
    }
    GPUSummary s;
    s.setLocalBdfKeys(test::GPU_KEYS);
    EXPECT_EQ(pairOf(s.getAllInfo({})), (ResultPair{404, "The resource does not exist."}));
}

TEST_F(GpuSummaryTest, FailuresCountedPerGpu) {
    // Tool answers are chosen by address, while records and failure counts are kept by the full
    // id, so both forms are needed.
    const std::string nvidia = "0000:3b:00.0", amd = "0000:af:00.0";
    tools.answerFixture("nvidia-smi", "utilization-" + nvidia, "nvidia-smi-utilization.txt");
    tools.answerFixture("nvidia-smi", "utilization-" + amd, "nvidia-smi-utilization.txt");
    // Gives both GPUs a record and a count of 0, so that a later clearing can be seen.
    GPUSummary::_getUtilizationInfo(test::NVIDIA, nvidia);
    GPUSummary::_getUtilizationInfo(test::AMD, amd);

    tools.fail("nvidia-smi", "utilization-" + nvidia, 15);
    tools.fail("nvidia-smi", "utilization-" + amd, 15);
    // These two runs bring the NVIDIA count to 2, one short of the limit.
    GPUSummary::_getUtilizationInfo(test::NVIDIA, nvidia);
    GPUSummary::_getUtilizationInfo(test::NVIDIA, nvidia);
    // The other GPU's failure does not make this one's third.
    GPUSummary::_getUtilizationInfo(test::AMD, amd);
    EXPECT_EQ(*GPUSummary::getGPUSummaryInfo(test::NVIDIA), MEASURED);
    // Third failure in a row for this GPU: its record turns to nulls, while the AMD count stands
    // at 1 and its record stays.
    GPUSummary::_getUtilizationInfo(test::NVIDIA, nvidia);
    EXPECT_EQ(*GPUSummary::getGPUSummaryInfo(test::NVIDIA), ALL_NULL);
    EXPECT_EQ(*GPUSummary::getGPUSummaryInfo(test::AMD), MEASURED);

    // A success in between starts the count again.
    tools.answerFixture("nvidia-smi", "utilization-" + amd, "nvidia-smi-utilization.txt");
    // Takes the AMD count from 1 back to 0. Without that reset the two failures below would be the
    // second and third and would clear the record too early.
    GPUSummary::_getUtilizationInfo(test::AMD, amd);
    tools.fail("nvidia-smi", "utilization-" + amd, 15);
    GPUSummary::_getUtilizationInfo(test::AMD, amd);
    GPUSummary::_getUtilizationInfo(test::AMD, amd);
    EXPECT_EQ(*GPUSummary::getGPUSummaryInfo(test::AMD), MEASURED);
    // The count goes from 2 to 3 here, which clears the record.
    GPUSummary::_getUtilizationInfo(test::AMD, amd);
    EXPECT_EQ(*GPUSummary::getGPUSummaryInfo(test::AMD), ALL_NULL);
}

TEST_F(GpuSummaryTest, ConcurrentRequestsStartOneRefreshPerMember) {
    tools.answerFixture("nvidia-smi", "utilization-0000:3b:00.0", "nvidia-smi-utilization.txt");
    tools.answerFixture("nvidia-smi", "utilization-0000:af:00.0", "nvidia-smi-utilization.txt");
    // Both records are filled first, so that every request below finds one and takes the
    // background path.
    summary(test::NVIDIA);
    summary(test::AMD);
    ASSERT_EQ(toolRuns(), 2u);
    // Half a second outlasts the 100 ms pause in getAllInfo, so the concurrent requests meet a
    // refresh that is still running.
    tools.sleepFirst("nvidia-smi", "utilization-0000:3b:00.0", 0.5);
    tools.sleepFirst("nvidia-smi", "utilization-0000:af:00.0", 0.5);
    std::vector<std::future<Value>> answers;
    // Eight requests for each GPU, and std::launch::async gives each its own thread instead of
    // deferring it to get().
    for (int i = 0; i < 16; ++i)
        answers.push_back(std::async(std::launch::async, [i] { return summary(i % 2 ? test::AMD : test::NVIDIA); }));
    for (auto& a : answers) EXPECT_EQ(a.get()["Utilization"], MEASURED);
    GPUSummary::resetForTest();  // joins the refreshes
    // The two initial runs plus one refresh per GPU; the other requests found their member's
    // refresh running and started none.
    EXPECT_EQ(toolRuns(), 4u);
}

TEST_F(GpuSummaryTest, QueriesLeaveNoDescriptorOpen) {
    tools.answerFixture("nvidia-smi", "utilization-0000:3b:00.0", "nvidia-smi-utilization.txt");
    // Two full rounds before counting, so that descriptors opened once on first use are not taken
    // for a leak.
    summary(test::NVIDIA);
    GPUSummary::resetForTest();
    summary(test::NVIDIA);
    GPUSummary::resetForTest();
    const int before = test::openDescriptors();
    for (int i = 0; i < 100; ++i) summary(test::NVIDIA);
    // A refresh still running could hold descriptors of its tool process, so it is joined before
    // the count.
    GPUSummary::resetForTest();
    EXPECT_EQ(test::openDescriptors(), before);
}

// Needs no fixture, since parsing is a static function of the text alone.
TEST(GpuUtilization, ParsedFromTheToolText) {
    EXPECT_EQ(GPUSummary::parseUtilization(kelo::test::SimHostTools::fixture("nvidia-smi-utilization.txt")), MEASURED);
    // The percent sign ends the digits of 7, "x" holds none, and the Encoder and Decoder labels
    // are absent, so those three stay null.
    EXPECT_EQ(GPUSummary::parseUtilization("Gpu : 7%\nMemory: x\n"),
              (Value{{"GPU", 7}, {"Memory", nullptr}, {"Encoder", nullptr}, {"Decoder", nullptr}}));
}

}  // namespace
}  // namespace kelo::Linux
