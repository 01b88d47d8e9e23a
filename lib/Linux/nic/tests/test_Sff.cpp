/*
 * Checks how module records are filled, kept and shown for network ports, first on plain values
 * and then along two paths that end in the same Sff and Diag objects. On the tool path, canned
 * replies of the vendor tools are parsed into a cache, which later requests read while a
 * background thread refreshes it. On the library path, requests go through the optics library to
 * an ethtool shim inside a test namespace, and the shim's request log shows how much of the EEPROM
 * was read. The cache, the judgement of a port, the tool timeout and the object lookup are static,
 * so the fixtures reset what they use around each test.
 */
#include "lib/Linux/nic/Sff.h"

#include "lib/Linux/nic/CXRoCESff.h"
#include "lib/Linux/nic/tests/NicFixture.h"

#include "native/libopticmod/tests/ProbeWorld.h"
#include "sim/optics/ModuleImages.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelo {
namespace {

using Linux::CXRoCESff;
using Linux::CXRoCESffDiag;

// --------------------------------------------------------------------- records and compliance codes

TEST(SffRecords, NearestSpeedChoosesTheLowerOnEqualDistances) {
    // The index returned points into speeds. With 25000 and 100000, a speed of 62500 is 37500 from
    // both and gives index 0, while 62501 is 37501 from the first and 37499 from the second and
    // gives index 1. Speeds outside the list fall to the nearest end.
    struct Case {
        std::vector<int64_t> speeds;
        int64_t speed;
        size_t index;
    };
    const Case cases[] = {{{25000, 100000}, 62500, 0},          {{25000, 100000}, 62501, 1},
                          {{25000, 100000}, 400000, 1},         {{25000, 100000}, 0, 0},
                          {{50000, 100000, 200000}, 100000, 1}, {{100000}, 25000, 0}};
    for (const Case& c : cases) EXPECT_EQ(filterTransceiverType(c.speeds, c.speed), c.index) << c.speed;
}

TEST(SffRecords, ComplianceCodesNameTheNearestTransceiver) {
    EXPECT_EQ(SffCommon::transceiverTypeDict().size(), 61u);
    for (const auto& [code, row] : SffCommon::transceiverTypeDict()) {
        // An index found in speeds is used to pick from names, so both lists must have the same
        // length.
        EXPECT_EQ(row.speeds.size(), row.names.size()) << code;
        EXPECT_TRUE(std::is_sorted(row.speeds.begin(), row.speeds.end())) << code;
    }
    struct Case {
        uint32_t code;
        uint32_t speed;
        std::optional<std::string> name;
    };
    // Code 2 has several names and the speed picks one of them. Code 129 is named even at a speed
    // of 1, because the nearest entry is taken however far away it is. Codes 0 and 130 give no
    // name at any distance, shown as nullopt and not as an empty text.
    const Case cases[] = {{2, 100000, "100GBASE-SR4"}, {2, 25000, "25GBASE-SR"},  {48, 100000, "100GAUI-2"},
                          {129, 1, "128GFC"},          {0, 100000, std::nullopt}, {130, 100000, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(Linux::Sff::qsfpTransceiverName(c.code, c.speed), c.name) << c.code;
}

TEST(SffRecords, ResetKeepsPresenceAndTheReplyHidesTheKeptRecord) {
    Linux::Sff sff;
    // The default of 1 tells a key that is present and null from one that is missing, since a
    // missing key would give 1 and fail the comparison.
    EXPECT_EQ(sff.getJsonInfo().value("sffDiagnosticInfo", Value(1)), Value()) << "shown as null while none is held";
    sff.updateAttributes([](Value& bag) {
        bag["IsSffExist"] = true;
        bag["VendorName"] = "V";
        bag["SerialNumber"] = "S";
        bag["speed"] = Value::array({"10000M"});
        // Runs inside the update, on the bag that the lines above have just filled, so that what
        // survives is decided by reset alone.
        kelo::Sff::reset(bag);
    });
    EXPECT_EQ(sff.attribute("IsSffExist"), Value(true));
    for (const char* key : {"VendorName", "SerialNumber", "speed", "type"}) EXPECT_TRUE(sff.attribute(key).is_null());

    Linux::Diag diag;
    diag.updateAttributes([](Value& bag) {
        bag["IsSffExist"] = false;
        bag["TempHighAlarmCelsius"] = 70.0;
        kelo::Diag::reset(bag);
    });
    // Presence is kept as it was, here false, and is not turned to true or cleared with the other
    // keys.
    EXPECT_EQ(diag.attribute("IsSffExist"), Value(false));
    EXPECT_TRUE(diag.attribute("TempHighAlarmCelsius").is_null());
    EXPECT_FALSE(diag.getJsonInfo().contains("sffDiagnosticInfo"));
}

TEST(SffRecords, RepliesHoldEveryKeyTheRedfishServiceReads) {
    // The fresh models have read no port, so the keys must be there before any module is known.
    // Only the keys of the stored replies are compared, not their values, and a model may show
    // more keys than the reply holds.
    for (const auto& [name, model] :
         {std::pair<std::string, std::shared_ptr<Collector>>{"Sff.json", std::make_shared<Linux::Sff>()},
          std::pair<std::string, std::shared_ptr<Collector>>{"Diag.json", std::make_shared<Linux::Diag>()}}) {
        std::ifstream in(test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/" + name);
        std::stringstream text;
        text << in.rdbuf();
        const auto reply = parseJsonText(text.str());
        // Ends the test when a reply is missing or is no object, as there would be no keys to walk
        // through below.
        ASSERT_TRUE(reply && reply->is_object()) << name;
        const Value shown = model->getJsonInfo();
        for (const auto& [key, value] : reply->items()) EXPECT_TRUE(shown.contains(key)) << name << " " << key;
    }
}

// --------------------------------------------------------------------- link tool replies

TEST(CXRoCESffParse, ItemCheckAndFlagWords) {
    // The check is the 16-bit complement of the sum: 14 times 0x30 is 0x2A0, and 0xFFFF minus
    // 0x2A0 is 0xFD5F. An empty list gives 0 and not the 0xFFFF that the formula alone would give.
    // In the last case 0xFFFF plus 1 wraps to 0, whose complement is 0xFFFF.
    EXPECT_EQ(CXRoCESff::calItemCheckSum(std::vector<int64_t>(14, 0x30)), 0xFD5F);
    EXPECT_EQ(CXRoCESff::calItemCheckSum({}), 0);
    EXPECT_EQ(CXRoCESff::calItemCheckSum({0xFFFF, 1}), 0xFFFF) << "the sum is taken modulo 65536";
    struct Case {
        Value flags;
        std::string word;
    };
    // A flag that reads N/A counts as not set. Two flags in one reply are joined in one word, and
    // a single name can stand for several bits, as "reserved" gives 0xf000. The word is written in
    // lower-case hex without leading zeros.
    const Case cases[] = {{{{"tx fault alarm", "1"}}, "0x800"},
                          {{{"tx fault alarm", "N/A"}}, "0x0"},
                          {{{"RX Power Warning high", "1"}, {"TX Power Warning low", "2"}}, "0x2000001"},
                          {{{"reserved", "1"}}, "0xf000"},
                          {Value::object(), "0x0"}};
    for (const Case& c : cases) EXPECT_EQ(CXRoCESffDiag::flagWord(c.flags), c.word) << c.flags.dump();
}

TEST(CXRoCESffParse, DiagnosticsFromTheDdmReply) {
    const auto ddm = parseJsonText(test::SimHostTools::fixture("mlxlink-ddm.json"));
    ASSERT_TRUE(ddm);
    // The number of channels has to be in the record before the call, because it sets the length
    // of the DiagnosticStatus list.
    Value dict{{"ChannelNum", 4}};
    CXRoCESffDiag::setDiagnosticInfo(dict, *ddm);
    const Value& info = dict["DiagnosticInfo"];
    // Values are stored in the units their keys name. The reply gives its voltage in mV, so 3300
    // mV would be kept as 3.3.
    const std::pair<const char*, Value> expected[] = {
        {"TempHighAlarmCelsius", 70.0},       {"VccHighAlarmVolts", 3.63},
        {"RxPowerHighAlarmMilliwatt", 1.58},  {"TxPowerHighAlarmMilliwatt", 0.79},
        {"TxBiasHighAlarmMilliampere", 10.0}, {"TempHighWarnCelsius", 65.0},
        {"TempLowWarnCelsius", 0.0},          {"VccCurrentVolts", 3.3},
        {"TempCurrentCelsius", 45.0}};
    for (const auto& [key, value] : expected) EXPECT_EQ(info.value(key, Value()), value) << key;
    EXPECT_FALSE(info.contains("VccLowWarnVolts")) << "a short row leaves its keys unset";
    // A lane without a reading keeps its place in the list as the text N/A, so that positions
    // still match the lane numbers.
    EXPECT_EQ(info["RxPowerCurrentMilliwatt"], Value::array({1.58, 1.58, 1.58, "N/A"}));
    EXPECT_EQ(info["TxBiasCurrentMilliampere"], Value::array({6.5, 6.5, 6.5, 6.5}));
    // One word for each of the four channels: the first carries the 0x800 that "tx fault alarm"
    // gives in the table above, and the others have no flag set.
    EXPECT_EQ(dict["DiagnosticStatus"], Value::array({"0x800", "0x0", "0x0", "0x0"}));

    Value text = *ddm;
    // A value that is no number loses its unit and is kept as text, so "high mV" becomes "high"
    // and does not fail the whole read.
    text["result"]["output"]["Module Info"]["Voltage [mV]"] = "high mV";
    // With no channels the status becomes an empty list. The key is still written, which differs
    // from a reply without output below.
    Value none{{"ChannelNum", 0}};
    CXRoCESffDiag::setDiagnosticInfo(none, text);
    EXPECT_EQ(none["DiagnosticInfo"]["VccCurrentVolts"], Value("high"));
    EXPECT_EQ(none["DiagnosticStatus"], Value::array());

    // A reply whose result holds no output leaves the record exactly as it was, without even an
    // empty DiagnosticInfo.
    Value untouched = Value::object();
    CXRoCESffDiag::setDiagnosticInfo(untouched, Value{{"result", Value::object()}});
    EXPECT_TRUE(untouched.empty());
}

// --------------------------------------------------------------------- the ConnectX path on the stand-ins

constexpr const char* CX_ID = "0000:40:00.0_0000:41:00.0";
// The second half of CX_ID, after the underscore. The tools are called with it less its leading
// "0000:".
constexpr const char* CX_BDF = "0000:41:00.0";
// Names of the canned answers are the arguments with each run of spaces and dashes made into one
// dash and the leading dash dropped, so "-d 41:00.0 --show_module --json" becomes this text. A
// changed argument or order in the code under test therefore needs a changed name here.
constexpr const char* SHOW = "d-41:00.0-show_module-json";
constexpr const char* DDM = "d-41:00.0-cable-ddm-show_module-json";
// Reads 16 bytes of page 3 from offset 144: the 14 item bytes at 144 to 157, then the two check
// bytes at 158 and 159.
constexpr const char* CABLE = "d-mt4123_pciconf0_cable_0-r-p-3-o-144-l-16";

// Fixture for the tool path: a port that is already judged to take it, one Nic and one Sff object,
// and a set of tools answering a complete read. Tests replace single answers to bring about the
// case they need.
class CXRoCESffTools : public test::CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        // Clears what an earlier test may have left in static state. A cached record would
        // otherwise be served and the first read of the next test would never reach the tools.
        Linux::JudgeCXNic::resetForTest();
        CXRoCESff::resetForTest();
        for (const char* tool : {"mlxlink", "mst", "mlxcables"}) tools.addTool(tool);
        tools.answerFixture("mlxlink", SHOW, "mlxlink-show-module-cmis.json");
        tools.answerFixture("mlxlink", DDM, "mlxlink-ddm.json");
        tools.answerFixture("mlxlink", "d-41:00.0-cable-read-page-0-offset-88-length-1-json", "mlxlink-page0-88.json");
        tools.answerFixture("mlxlink", "d-41:00.0-cable-read-page-1-offset-132-length-6-json",
                            "mlxlink-page1-132.json");
        tools.answerFixture("mlxlink", "d-41:00.0-cable-read-page-0-offset-182-length-8-json",
                            "mlxlink-page0-182.json");
        tools.answer("mst", "cable-add", "");
        tools.answerFixture("mst", "status-v", "mst-status-v.txt");
        tools.answerFixture("mlxcables", CABLE, "mlxcables-item.txt");

        nic = std::make_shared<Linux::Nic>();
        nic->setAttribute("PortType", "Physical");
        nic->setAttribute("NICName", "ens1f0");
        nic->setAttribute("BDF", CX_BDF);
        sff = std::make_shared<Linux::Sff>();
        // Stands in for the registry and knows only CX_ID. The lambda keeps a plain pointer to
        // this fixture, so it must be removed in TearDown before the fixture is gone. The typed
        // empty pointer gives every return the same type, which the deduced return type needs.
        Linux::Sff::setObjectLookupForTest([this](std::string_view model, const std::string& id) {
            std::shared_ptr<Collector> none;
            if (id != CX_ID) return none;
            if (model == "Nic") return std::static_pointer_cast<Collector>(nic);
            if (model == "Sff") return std::static_pointer_cast<Collector>(sff);
            return none;
        });
        // Makes and keeps the judgement that sends requests for this port down the tool path. It
        // is asserted because without it the tests would exercise something else.
        ASSERT_TRUE(Linux::JudgeCXNic::isCXRoCEMode(CX_BDF, "0x15b3"));
    }
    void TearDown() override {
        CXRoCESff::resetForTest();
        // Takes back the short limit set by the hung tool test, so that it does not cut off tools
        // in later tests.
        CXRoCESff::setToolTimeoutForTest(std::nullopt);
        Linux::Sff::setObjectLookupForTest(nullptr);
        Linux::JudgeCXNic::resetForTest();
        CollectorTestBase::TearDown();
    }
    size_t showCalls() const {
        const auto calls = tools.calls("mlxlink");
        // The log holds the arguments as they were given, not the dashed form used to name
        // answers. The match is on the full line, so the diagnostics call, which also has
        // --show_module, is not counted.
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), "-d 41:00.0 --show_module --json"));
    }

    test::SimHostTools tools;
    std::shared_ptr<Linux::Nic> nic;
    std::shared_ptr<Linux::Sff> sff;
};

TEST_F(CXRoCESffTools, AFullReadFillsSffAndDiagFromTheCache) {
    // Nothing is cached yet, so this request runs the tools itself and returns only when the
    // record is filled.
    EXPECT_EQ(sff->getDynamicInfo({CX_ID}), Value::array({200, ""}));
    const Value bag = sff->getJsonInfo();
    const std::pair<const char*, Value> expected[] = {
        {"NICName", "ens1f0"},
        {"IsSffExist", true},
        {"type", "QSFP_CMIS"},
        {"SerialNumber", "CMIS0001"},
        {"VendorName", "KELO OPTICS"},
        {"Wavelength", "850nm"},
        {"SpeedMatch", true},
        {"Item", "00000000000000"},
        {"TransceiverType", "400GBASE-SR8"},
        {"ChannelNum", 4},
        {"MediumMode", "MM"},
        {"ManufactureDate", "230101"},
        {"speed", Value::array({"400000M"})},
        {"DiagnosticStatus", Value::array({"0x800", "0x0", "0x0", "0x0"})}};
    for (const auto& [key, value] : expected) EXPECT_EQ(bag.value(key, Value()), value) << key;
    const auto calls = tools.calls("mlxlink");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "-d 41:00.0 --show_module --json") << "the short address follows -d";
    // Comparing the whole list also proves that the item was read once and from this cable device
    // only.
    EXPECT_EQ(tools.calls("mlxcables"), std::vector<std::string>{"-d mt4123_pciconf0_cable_0 -r -p 3 -o 144 -l 16"});

    Linux::Diag diag;
    // The new Diag object has read nothing itself, so the values below come from the cache that
    // the Sff request filled.
    EXPECT_EQ(diag.getAllInfo({CX_ID}), Value::array({200, "OK"}));
    EXPECT_EQ(diag.attribute("TempHighAlarmCelsius"), Value(70.0));
    EXPECT_EQ(diag.attribute("TxPowerHighAlarmMilliwatt"), Value(0.79));
    EXPECT_EQ(diag.attribute("ChannelNum"), Value(4));
    // The background read must have ended before the calls are counted. The two expected are the
    // first read and this refresh.
    CXRoCESff::joinRefreshThreadsForTest();
    EXPECT_EQ(showCalls(), 2u) << "Diag triggers one background read";
}

TEST_F(CXRoCESffTools, AbsentModulesAndFailingToolsCacheNothingToShow) {
    tools.answerFixture("mlxlink", SHOW, "mlxlink-show-module-absent.json");
    // An empty cage is a good answer, not a failure: code 200 with an empty object, and nothing
    // goes into the cache.
    EXPECT_EQ(CXRoCESff::setSffInfo(CX_ID, nic), ResultPair(200, Value::object()));
    EXPECT_EQ(sff->getDynamicInfo({CX_ID}), Value::array({200, ""}));
    EXPECT_TRUE(CXRoCESff::getSffCacheInfo(CX_ID).empty());

    // The last argument is the exit status, so the tool now fails and leaves only its text to
    // report.
    tools.answer("mlxlink", SHOW, "No plugged cable detected", 1);
    const Value reply = sff->getDynamicInfo({CX_ID});
    // The request still answers 200 and carries the failure in its text, while setSffInfo called
    // directly reports 400. Callers have to look at the text to tell the two apart.
    EXPECT_EQ(reply[0], 200);
    EXPECT_NE(reply[1].get<std::string>().find("Failed to get sff info for '" + std::string(CX_ID) + "'. {"),
              std::string::npos);
    EXPECT_NE(reply[1].get<std::string>().find("No plugged cable detected"), std::string::npos);
    EXPECT_EQ(sff->attribute("IsSffExist"), Value(false));
    EXPECT_TRUE(CXRoCESff::getSffCacheInfo(CX_ID).empty());
    Linux::Diag diag;
    // Diag depends on the cached record, so with none held it answers 404 where Sff answered 200.
    EXPECT_EQ(diag.getAllInfo({CX_ID}), Value::array({404, "The resource does not exist."}));

    // Many JSON parsers quietly keep one of two equal keys, which would make this look like an
    // ordinary empty result.
    tools.answer("mlxlink", SHOW, "{\"result\": {}, \"result\": {}}");
    EXPECT_EQ(CXRoCESff::setSffInfo(CX_ID, nic).code, 400) << "repeated keys are refused";
}

TEST_F(CXRoCESffTools, AnItemFailingItsCheckIsLeftOut) {
    std::string bytes;
    // Fourteen item bytes of 0x30 need the check value 0xFD5F, as worked out in the parse test.
    // The two zero bytes that follow do not match it, so the item is dropped.
    for (int i = 144; i < 158; ++i) bytes += "Page[3].Byte[" + std::to_string(i) + "] = 0x30\n";
    tools.answer("mlxcables", CABLE, bytes + "Page[3].Byte[158] = 0x00\nPage[3].Byte[159] = 0x00\n");
    const ResultPair read = CXRoCESff::setSffInfo(CX_ID, nic);
    ASSERT_EQ(read.code, 200);
    EXPECT_FALSE(read.data.contains("Item"));
    EXPECT_EQ(read.data["SerialNumber"], "CMIS0001") << "a missing item never fails the read";
}

TEST_F(CXRoCESffTools, ANonCmisModuleForgetsTheJudgement) {
    // The record is put in the cache by hand, so its type is known before any tool runs. A type
    // that is not CMIS makes the request drop both the judgement and the cached record.
    CXRoCESff::setSffCacheInfo(CX_ID, Value{{"type", "QSFP28"}, {"IsSffExist", true}});
    EXPECT_EQ(sff->getDynamicInfo({CX_ID}), Value::array({200, ""}));
    EXPECT_FALSE(Linux::JudgeCXNic::isJudgedCXRoCE(CX_BDF));
    EXPECT_TRUE(CXRoCESff::getSffCacheInfo(CX_ID).empty());
    // The decision rests on the cached type alone, so the link tool is not started at all.
    EXPECT_TRUE(tools.calls("mlxlink").empty());
}

TEST_F(CXRoCESffTools, AHungToolIsEndedAndHoldsOneRefreshThreadAtMost) {
    // Fills the cache while the tool still answers at once. The requests below need a record to
    // serve during the hang.
    ASSERT_EQ(sff->getDynamicInfo({CX_ID}), Value::array({200, ""}));
    // The limit is far below the 600 that the tool is made to sleep, so a call is ended by the
    // limit and never by its answer.
    CXRoCESff::setToolTimeoutForTest(3);
    tools.sleepFirst("mlxlink", SHOW, 600);
    // Served from the cache while the one refresh hangs.
    EXPECT_EQ(sff->getDynamicInfo({CX_ID}), Value::array({200, ""}));
    // Must be checked while the refresh still waits on the tool. The next request then finds it
    // running and has to answer from the cache without starting another.
    EXPECT_FALSE(CXRoCESff::refreshIdleForTest(CX_ID));
    EXPECT_EQ(sff->getDynamicInfo({CX_ID}), Value::array({200, ""}));
    EXPECT_EQ(sff->attribute("SerialNumber"), Value("CMIS0001"));
    CXRoCESff::joinRefreshThreadsForTest();
    // The count is taken after the join: one call from the filling read and one from the single
    // refresh.
    EXPECT_EQ(showCalls(), 2u) << "the second request started no second thread";

    // A direct read has no cached record to fall back on, so it waits for the limit and reports
    // the ended tool as a failure.
    const ResultPair hung = CXRoCESff::setSffInfo(CX_ID, nic);
    EXPECT_EQ(hung.code, 400);
    EXPECT_NE(hung.message().find("Failed to get sff info for"), std::string::npos) << hung.message();
}

TEST_F(CXRoCESffTools, WithoutTheLinkToolThePortSaysSo) {
    test::SimHostTools bare;  // a search path without the vendor tools
    // Replaces the whole search path, so the tools added in SetUp can no longer be found although
    // their folder still exists.
    CommandManage::setToolSearchPath({bare.dir()});
    EXPECT_EQ(sff->getDynamicInfo({CX_ID}), Value::array({200, "The mlx tool is not detected"}));
    Linux::Diag diag;
    EXPECT_EQ(diag.getAllInfo({CX_ID}), Value::array({200, "The mlx tool is not detected"}));
}

// --------------------------------------------------------------------- the library path, down to the ioctl

// A port object as the inventory leaves it for the veth end "va", whose
// module and link settings the linked-in ethtool shim answers.
std::shared_ptr<Linux::Nic> vaPort() {
    // Both library calls below ask the shim at once, so call this inside the namespace, after the
    // module and link are set. The object does not follow later changes: a test that swaps in
    // another kind of module builds a new port to get a new SffType.
    auto nic = std::make_shared<Linux::Nic>();
    const Linux::EthPortInfoStr port = Linux::SffCLib::libEthPortGetAllInfo("va");
    nic->updateAttributes([&port](Value& bag) {
        bag["PortType"] = "Physical";
        bag["NICName"] = "va";
        bag["DriverName"] = "mlx5_core";
        bag["LinkStatus"] = "LinkUp";
        bag["IsSupportSff"] = true;
        bag["IsNoSffPhyInterface"] = false;
        bag["_local_drvSupportSff"] = true;
        bag["_local_nicPortInfo"] =
            Value{{"dev_name", "va"}, {"support_sff", port.support_sff}, {"support_speed", port.support_speed}};
    });
    nic->setAttribute("SffType", Linux::SffCLib::libOpticModGetType("va", "mlx5_core").data);
    return nic;
}

size_t eepromReads(const std::vector<std::string>& requests) {
    // Matches the start of each line, so reads of any offset and length count, while other ethtool
    // requests for the port do not.
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [](const std::string& r) { return r.rfind("va GMODULEEEPROM", 0) == 0; }));
}

// Fixture for the library path. It loads the library and clears the lookup afterwards; each test
// builds its own port, since that needs the shim to be set up first.
class SffLibrary : public test::CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        test::loadOpticModLibrary();
    }
    void TearDown() override {
        Linux::Sff::setObjectLookupForTest(nullptr);
        CollectorTestBase::TearDown();
    }
    static void serve(const std::shared_ptr<Linux::Nic>& nic, const std::shared_ptr<Linux::Sff>& sff) {
        // Answers for every id, and gives the Sff object for every model other than Nic. The
        // lambda shares ownership of both objects, and a second call to serve replaces the pair.
        Linux::Sff::setObjectLookupForTest([nic, sff](std::string_view model, const std::string&) {
            return model == "Nic" ? std::static_pointer_cast<Collector>(nic) : std::static_pointer_cast<Collector>(sff);
        });
    }
};

TEST_F(SffLibrary, AnSfpGivesItsIdentityDiagnosticsAndSpeedMatch) {
    test::expectPassed(test::opticsNamespace().run([] {
        test::ShimFolder shim;
        ::setenv("KELO_OPTICS_SHIM", shim.path().c_str(), 1);
        shim.module("va", optics::srSfp().binary());
        // Only the link answer differs between the two rounds. The module gives 10000M both times,
        // and SpeedMatch turns false when the port's link modes do not offer that speed. New
        // objects in each round keep the first record from serving as a hint for the second.
        for (const auto& [link, match] : {std::pair{"4 5 12 43", true}, std::pair{"31", false}}) {
            shim.link("va", link);
            auto nic = vaPort();
            auto sff = std::make_shared<Linux::Sff>();
            serve(nic, sff);
            EXPECT_EQ(sff->getDynamicInfo({test::PORT_ID}), Value::array({200, ""}));
            EXPECT_EQ(sff->attribute("SerialNumber"), Value("SRSFP0001"));
            EXPECT_EQ(sff->attribute("VendorName"), Value("KELO OPTICS"));
            EXPECT_EQ(sff->attribute("TypeMatch"), Value(true));
            EXPECT_EQ(sff->attribute("speed"), Value::array({"10000M"})) << sff->attribute("TransceiverType");
            EXPECT_EQ(sff->attribute("SpeedMatch"), Value(match)) << link;
            // The key is shown as null only while no record is held. Once a module has been read
            // it is left out altogether.
            EXPECT_FALSE(sff->getJsonInfo().contains("sffDiagnosticInfo"));
        }

        Linux::Diag diag;
        EXPECT_EQ(diag.getAllInfo({test::PORT_ID}), Value::array({200, ""}));
        for (const auto& quantity : SffAttr::thresholdKeys())
            for (const std::string& key : quantity) {
                const Value v = diag.attribute(key);
                ASSERT_TRUE(v.is_number()) << key;
                // Holds only for values already rounded to two decimals: 0.79 gives 79 and back
                // 0.79, while 0.7943 would come back as 0.79 and differ.
                EXPECT_DOUBLE_EQ(v.get<double>(), std::round(v.get<double>() * 100) / 100) << key;
            }
        EXPECT_TRUE(diag.attribute("TempCurrentCelsius").is_number());
        EXPECT_EQ(diag.attribute("TxPowerCurrentMilliwatt").size(), 1u);
        ::unsetenv("KELO_OPTICS_SHIM");
    }));
}

TEST_F(SffLibrary, SwapsAbsenceAndTypes) {
    test::expectPassed(test::opticsNamespace().run([] {
        test::ShimFolder shim;
        ::setenv("KELO_OPTICS_SHIM", shim.path().c_str(), 1);
        shim.module("va", optics::srSfp().binary());
        shim.link("va", "4 5 12 43");
        auto nic = vaPort();
        auto sff = std::make_shared<Linux::Sff>();
        serve(nic, sff);
        ASSERT_EQ(sff->getDynamicInfo({test::PORT_ID}), Value::array({200, ""}));

        // Another module in the port: read with the old hints, then again without.
        shim.module("va", optics::srSfp().text(68, 16, "SRSFP0002").binary());
        // Drops the requests of the earlier reads, so that front and back below belong to the next
        // request alone.
        shim.clearRequests();
        EXPECT_EQ(sff->getDynamicInfo({test::PORT_ID}), Value::array({200, ""}));
        EXPECT_EQ(sff->attribute("SerialNumber"), Value("SRSFP0002"));
        const auto requests = shim.requests();
        ASSERT_FALSE(requests.empty());
        // The hints come from the record of the old module. Finding another serial number makes
        // them stale, so the EEPROM is read again as if for the first time.
        EXPECT_NE(requests.front(), "va GMODULEEEPROM 0 512") << "the first read used the hints";
        EXPECT_EQ(requests.back(), "va GMODULEEEPROM 0 512") << "the second read took the whole EEPROM";

        // Known absent on a link that is not up: not read until the link comes up.
        sff->setAttribute("IsSffExist", false);
        nic->setAttribute("LinkStatus", "LinkDown");
        shim.clearRequests();
        // The code is 0 here, not 200, and the shim's log confirms that the answer came without
        // touching the module.
        EXPECT_EQ(sff->getDynamicInfo({test::PORT_ID}), Value::array({0, "The resource does not exist."}));
        EXPECT_EQ(eepromReads(shim.requests()), 0u);
        nic->setAttribute("LinkStatus", "LinkUp");
        EXPECT_EQ(sff->getDynamicInfo({test::PORT_ID}), Value::array({200, ""}));
        EXPECT_GT(eepromReads(shim.requests()), 0u);

        // The port now claims a type that the module in it does not have. The request keeps only
        // the claimed type and clears the identity, so the old serial number is not shown for a
        // module that could not be matched.
        nic->setAttribute("SffType", "QSFP");
        EXPECT_EQ(sff->getDynamicInfo({test::PORT_ID}), Value::array({0, "QSFP type not match"}));
        EXPECT_EQ(sff->attribute("type"), Value("QSFP"));
        EXPECT_TRUE(sff->attribute("SerialNumber").is_null());

        // A copper cable has no wavelength.
        shim.module("va", optics::dacSfp().binary());
        // The port object still carries the false QSFP type and the Sff object the state of the
        // last module, so both are built anew.
        nic = vaPort();
        sff = std::make_shared<Linux::Sff>();
        serve(nic, sff);
        EXPECT_EQ(sff->getDynamicInfo({test::PORT_ID}), Value::array({200, ""}));
        EXPECT_EQ(sff->attribute("Wavelength"), Value("N/A"));
        ::unsetenv("KELO_OPTICS_SHIM");
    }));
}

TEST_F(SffLibrary, AQsfpUnknownToTheLibraryIsNamedFromTheComplianceTable) {
    test::expectPassed(test::opticsNamespace().run([] {
        test::ShimFolder shim;
        ::setenv("KELO_OPTICS_SHIM", shim.path().c_str(), 1);
        // Byte 192 is set to 0x30, which is 48 and comes back below as extern_code.
        shim.module("va", optics::qsfp28Sr4().set(192, 0x30).set(131, 0x80).set(134, 0).set(140, 250).binary());
        shim.link("va", "36 37 38 39");
        auto nic = vaPort();
        auto sff = std::make_shared<Linux::Sff>();
        serve(nic, sff);
        EXPECT_EQ(sff->getDynamicInfo({test::PORT_ID}), Value::array({200, ""}));
        const auto kept = sff->keptRecord();
        ASSERT_TRUE(kept);
        // The library's own name is a placeholder. Code 48 at a speed of 100000 is then looked up
        // in the compliance table, which gives 100GAUI-2, and the speed list and match follow from
        // there.
        EXPECT_EQ(Linux::SffCLib::fieldText(kept->transceive_type), std::optional<std::string>("UNKNOWN;"));
        EXPECT_EQ(kept->extern_code, 48u);
        EXPECT_EQ(kept->speed, 100000u);
        EXPECT_EQ(sff->attribute("TransceiverType"), Value("100GAUI-2"));
        EXPECT_EQ(sff->attribute("speed"), Value::array({"100000M"}));
        EXPECT_EQ(sff->attribute("SpeedMatch"), Value(true));
        ::unsetenv("KELO_OPTICS_SHIM");
    }));
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// Requests of Sff (taking turns on the kept object, as the registry makes
// them) and of Diag on one port, beside the background refreshes.
TEST_F(CXRoCESffTools, SffConcurrencyOfRefreshesAndDiagReads) {
    // Fills the cache before any thread starts, so that no Diag request can meet an empty cache
    // and answer 404.
    ASSERT_EQ(sff->getDynamicInfo({CX_ID}), Value::array({200, ""}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 5; ++i) {
                if (t % 2 == 0) {
                    // The Sff object is shared by two threads and its requests must take turns on
                    // its own mutex. The other two threads need no lock here, as each makes its
                    // own Diag and shares only the cache.
                    std::lock_guard turn(sff->callMutex());
                    EXPECT_EQ(sff->getDynamicInfo({CX_ID})[0], 200);
                } else {
                    Linux::Diag diag;
                    const Value reply = diag.getAllInfo({CX_ID});
                    EXPECT_EQ(reply, Value::array({200, "OK"}));
                    EXPECT_EQ(diag.attribute("TempHighAlarmCelsius"), Value(70.0));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The request threads are joined first because they can still start refreshes. Only after both
    // joins is the cache at rest, and the last refresh must have left a full record.
    CXRoCESff::joinRefreshThreadsForTest();
    EXPECT_EQ(CXRoCESff::getSffCacheInfo(CX_ID).value("SerialNumber", Value()), Value("CMIS0001"));
}

}  // namespace
}  // namespace kelo
