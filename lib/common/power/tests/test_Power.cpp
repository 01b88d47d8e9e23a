// Power capping against the stand-ins: dmidecode for the board, the
// platform script with each of its outcomes.
#include "lib/common/power/Power.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/SimHostTools.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelo {
namespace {

// A value that is no pair becomes code -1 with the value itself as data, so the comparison fails
// and shows what came back instead of stopping here.
ResultPair pairOf(const Value& v) { return ResultPair::fromValue(v).value_or(ResultPair{-1, v}); }

const Value ENABLE_UP{{"PowerCappingEnabled", true}, {"PowerCappingControl", "up"}};

// Starts each test with an allowed board and an installed script, so a test only changes what it
// is about. The members are built anew for each test, which also empties the list of recorded
// script calls.
class PowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools.answerFixture("dmidecode", "t2", "dmidecode-t2-allowed.txt");
        test::SimHostTools::installSetCpuFreq(root);
    }
    static ResultPair post(Power& power, const Value& body) { return pairOf(power.postRequest({body})); }

    test::TempInstallRoot root;
    test::SimHostTools tools;
};

TEST_F(PowerTest, ScriptOutcomes) {
    struct Case {
        const char* name;
        Value body;
        const char* scriptCase;
        int rc;
        const char* signal;
        int64_t code;
        bool freqLimit;
    };
    // Exit code 2 still gives 200 but raises FreqLimit, while 1 and 127 give 400. The killed case
    // has rc 0 and must fail all the same, so a signal may not pass for success.
    const Case cases[] = {
        {"done", ENABLE_UP, "enable-up", 0, "", 200, false},
        {"limit reached", ENABLE_UP, "enable-up", 2, "", 200, true},
        {"failed", ENABLE_UP, "enable-up", 1, "", 400, false},
        {"not found", Value{{"PowerCappingEnabled", true}, {"PowerCappingControl", "down"}}, "enable-down", 127, "",
         400, false},
        {"killed", Value{{"PowerCappingEnabled", false}}, "disable", 0, "KILL", 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = std::string("frequency ") + c.name;
        test::SimHostTools::answerSetCpuFreq(root, c.scriptCase, output, c.rc, c.signal);
        // A new object for each case; otherwise the FreqLimit raised by the second case would
        // still be true in the third.
        Power power;
        const ResultPair answer = post(power, c.body);
        EXPECT_EQ(answer.code, c.code);
        // Asks only that the script's output is contained in the answer, so the data of a failure
        // may hold more text around it.
        EXPECT_NE(toDisplayText(answer.data).find(output), std::string::npos) << toDisplayText(answer.data);
        EXPECT_EQ(power.attribute("FreqLimit"), c.freqLimit);
        if (c.code == 200) EXPECT_EQ(power.attribute("_message"), output);
        else EXPECT_EQ(power.attribute("_message"), "");
    }
    // The root is shared by the five cases, so the calls add up in their order. A disable passes
    // no direction.
    EXPECT_EQ(test::SimHostTools::setCpuFreqCalls(root),
              (std::vector<std::string>{"enable up", "enable up", "enable up", "enable down", "disable"}));
}

// The body {"Foo": 1} would fail the body check as well, so getting the board message proves which
// check comes first.
TEST_F(PowerTest, BoardCheckedBeforeTheBody) {
    // The empty name stands for a dmidecode that fails with code 1. Both that and another board
    // must give the same refusal.
    for (const char* fixture : {"dmidecode-t2-other.txt", ""}) {
        SCOPED_TRACE(fixture);
        if (*fixture) tools.answerFixture("dmidecode", "t2", fixture);
        else tools.fail("dmidecode", "t2", 1);
        Power power;
        EXPECT_EQ(post(power, Value{{"Foo", 1}}),
                  (ResultPair{400, "Power Capping does not support on the current environment."}));
        EXPECT_EQ(post(power, ENABLE_UP),
                  (ResultPair{400, "Power Capping does not support on the current environment."}));
    }
    // A refusal must come before the script runs, so no call may be recorded.
    EXPECT_TRUE(test::SimHostTools::setCpuFreqCalls(root).empty());
}

TEST_F(PowerTest, RequestChecks) {
    struct Case {
        Value body;
        ResultPair answer;
    };
    // The rows follow the order of the checks. With both Rate and Other unknown, Rate is named:
    // the keys are walked as written, since in sorted order Other would come first. In the last
    // row the unknown key comes first and the rest is valid, so its position does not hide it.
    const Case cases[] = {
        {Value(), {400, "Request data is None."}},
        {Value::object(), {400, "Request data is None."}},
        {Value{{"PowerCappingControl", "up"}}, {400, "Missing required parameter: PowerCappingEnabled."}},
        {Value{{"PowerCappingEnabled", "true"}}, {400, "Parameter error: PowerCappingEnabled."}},
        {Value{{"PowerCappingEnabled", nullptr}}, {400, "Parameter error: PowerCappingEnabled."}},
        {Value{{"PowerCappingEnabled", true}}, {400, "Missing required parameter: PowerCappingControl."}},
        {Value{{"PowerCappingEnabled", true}, {"PowerCappingControl", "UP"}}, {400, "Parameter error: PowerCappingControl."}},
        {Value{{"PowerCappingEnabled", false}, {"PowerCappingControl", nullptr}},
         {400, "Invalid parameter: PowerCappingControl."}},
        {Value{{"PowerCappingEnabled", false}, {"Rate", 1}, {"Other", 2}}, {400, "Invalid parameter: Rate."}},
        {Value{{"Rate", 1}, {"PowerCappingEnabled", true}, {"PowerCappingControl", "up"}}, {400, "Invalid parameter: Rate."}},
    };
    for (const auto& c : cases) {
        Power power;
        EXPECT_EQ(post(power, c.body), c.answer) << toJsonText(c.body);
    }
    EXPECT_TRUE(test::SimHostTools::setCpuFreqCalls(root).empty());

    // Removed only now, after the bad bodies, so the missing file can play no part in their
    // answers. A valid request then passes the board and body checks and stops at the file.
    std::filesystem::remove(root.file("script/setcpufreq.sh"));
    Power power;
    EXPECT_EQ(post(power, ENABLE_UP), (ResultPair{400, "The script setcpufreq.sh does not exist."}));
}

TEST_F(PowerTest, ThroughTheRegistry) {
    registerPowerCollectors();
    test::loadRegistry(root, *JsonFile::load(root.file("config/ClassMap.ini")),
                       *JsonFile::load(root.file("config/Monitor.ini")));
    test::SimHostTools::answerSetCpuFreq(root, "enable-up", "limit reached", 2);
    // The body goes in as JSON text here and as an object in the second call, so both forms that
    // _checkReqData accepts are covered. The successful reply holds the object's four attributes,
    // not the pair that postRequest returned.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Power", "POST", toJsonText(ENABLE_UP)),
              test::okReply(Value{{"PowerCappingEnabled", true},
                                  {"PowerCappingControl", "up"},
                                  {"FreqLimit", true},
                                  {"_message", "limit reached"}}));
    test::SimHostTools::answerSetCpuFreq(root, "disable", "cannot set", 1);
    // A failure is answered with the status and the script's output alone; no attributes are
    // shown.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Power", "POST", Value{{"PowerCappingEnabled", false}}),
              (Value{{"status", 400}, {"message", "cannot set"}}));
    LibAdapter::resetForTest();
}

}  // namespace
}  // namespace kelo
