// Models InfinibandSff and InfinibandSffDiag on the link tool stand-ins,
// through the registry's timer path of the shipped configuration: the full
// read and its reuse while the serial number holds, the QSFP page bytes,
// the reader choice by module type, the environment check and the
// diagnostic model's answers.
#include "lib/Linux/infiniband/InfinibandSff.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/infiniband/tests/IbFixture.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RegistryFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace kelo::test {
namespace {

using Linux::InfinibandSff;
using Linux::InfinibandSffDiag;

// These keys are the tool's arguments with the leading dashes dropped and the words joined by a
// dash: "-d 3b:00.0 --cable --read --page 0 --offset 88 --length 1 --json" is answered under
// "d-3b:00.0-cable-read-page-0-offset-88-length-1-json". A read with another offset or length
// therefore needs an answer of its own.
constexpr const char* SHOW = "d-3b:00.0-show_module-json";
constexpr const char* DDM = "d-3b:00.0-cable-ddm-show_module-json";
// This read covers bytes 139 to 228 of page 0 (139 + 90 - 1), and the page 2 read below covers
// bytes 144 to 159. Bytes used in the test tables have to lie inside these ranges.
constexpr const char* PAGE0 = "d-3b:00.0-cable-read-page-0-offset-139-length-90-json";
constexpr const char* PAGE2 = "d-3b:00.0-cable-read-page-2-offset-144-length-16-json";

// A page read reply holding the given bytes.
std::string pageReply(int page, const std::map<int, int>& bytes) {
    Value section = Value::object();
    for (const auto& [at, value] : bytes) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", value);
        // Byte 140 with the value 103 becomes the member "page[0].Byte[140]" with the values list
        // ["0x67"]. Bytes that are not in the map are simply absent from the reply.
        section["page[" + std::to_string(page) + "].Byte[" + std::to_string(at) + "]"] = Value{{"values", {text}}};
    }
    return Value{{"result", {{"output", {{"Cable Read Output", section}}}}}}.dump();
}

Value reply(const std::string& name) {
    const auto loaded = JsonFile::load(TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/" + name);
    // A fixture that cannot be loaded yields an empty value. Callers must assert that it is not
    // empty before looping over it, or the loop would check nothing and pass.
    return loaded ? *loaded : Value();
}

class InfinibandModules : public IbFixture {
protected:
    void SetUp() override {
        // The base fixture comes first because the steps below use its tree and its root. The
        // classes are registered before the configuration is loaded, and both models start from a
        // reset state, so nothing is carried over from an earlier test.
        IbFixture::SetUp();
        InfinibandSff::resetForTest();
        InfinibandSffDiag::resetForTest();
        addInterfaces();
        Linux::Infiniband::registerClass();
        InfinibandSff::registerClass();
        InfinibandSffDiag::registerClass();
        const std::string shipped = TempInstallRoot::sourceDir() + "/config/";
        loadRegistry(root, *JsonFile::load(shipped + "ClassMap.ini"), *JsonFile::load(shipped + "Monitor.ini"));
    }
    void TearDown() override {
        // Torn down in the opposite order to SetUp: the registry first, then the two models, and
        // the base fixture last.
        LibAdapter::resetForTest();
        InfinibandSffDiag::resetForTest();
        InfinibandSff::resetForTest();
        IbFixture::TearDown();
    }
    void addLinkTools() const {
        // All three tools exist, but only mlxlink is given answers.
        for (const char* tool : {"mlxlink", "mst", "mlxcables"}) tools.addTool(tool);
        tools.answerFixture("mlxlink", SHOW, "mlxlink-ib-show-module-qsfp28.json");
        tools.answerFixture("mlxlink", DDM, "mlxlink-ddm.json");
        tools.answerFixture("mlxlink", PAGE0, "mlxlink-page0-139.json");
        tools.answerFixture("mlxlink", PAGE2, "mlxlink-page2-144.json");
    }
    // One run of the Infiniband timer's actions.
    void runTimer() {
        // Counting up before use makes the first run cycle 1, so no timer run is ever taken for
        // cycle 0, and each run has a higher cycle than the one before.
        ++cycles;
        // The Infiniband list goes first because it records the interface names, and InfinibandSff
        // answers 404 for a port without one. An ASSERT that fails here leaves only this helper;
        // the calling test goes on.
        ASSERT_EQ(LibAdapter::libTimerInterface("Infiniband", "All", true, nullptr, nullptr, {}, cycles)["status"], 200);
        for (const char* id : {IB_PORT1, IB_PORT2})
            LibAdapter::libTimerInterface("InfinibandSff", "Dynamic", false, nullptr, nullptr, {id}, cycles);
    }
    static Value kept(const std::string& id) {
        // Reads the reply that the registry stored for the port and starts no new read, so a test
        // sees what the last timer run left behind.
        const auto cached = LibAdapter::getExistResource("InfinibandSff", LibAdapter::ALL_SLOT, {id});
        return cached ? *cached : Value();
    }
    size_t pageReads() const {
        const auto calls = tools.calls("mlxlink");
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
            // Only the page reads carry "--page"; the module and diagnostic calls do not. An
            // unchanged count therefore means that the details were reused.
            return c.find("--page") != std::string::npos;
        }));
    }
    static std::pair<Value, Value> diag(const std::string& id) {
        // A new model for each call, so the values can come only from what the timer stored and
        // not from an earlier call on the same object.
        InfinibandSffDiag model;
        const Value result = model.getAllInfo({id});
        return {result, model.getJsonInfo()};
    }

    int64_t cycles = 0;
};

TEST_F(InfinibandModules, AFullReadIsKeptAndReusedWhileTheSerialNumberHolds) {
    addLinkTools();
    runTimer();
    const Value module = kept(IB_PORT1);
    const std::pair<const char*, Value> expected[] = {{"NICName", "ib0"},
                                                      {"IsSffExist", true},
                                                      {"type", "QSFP28"},
                                                      {"SerialNumber", "IBQ0001"},
                                                      {"VendorName", "KELO OPTICS"},
                                                      {"Wavelength", "850nm"},
                                                      {"SpeedMatch", true},
                                                      {"ChannelNum", 4},
                                                      {"Item", "IB-BOM-0001"},
                                                      {"TransceiverType", "25GBASE-SR"},
                                                      {"speed", Value::array({"25000M"})},
                                                      {"ManufactureDate", "231124"},
                                                      {"MediumMode", "MM"},
                                                      {"DiagnosticStatus", Value::array({"0x800", "0x0", "0x0", "0x0"})}};
    // Asking with a null default turns a missing member into an ordinary mismatch that names its
    // key.
    for (const auto& [key, value] : expected) EXPECT_EQ(module.value(key, Value()), value) << key;
    const Value moduleReply = reply("InfinibandSff.json");
    ASSERT_FALSE(moduleReply.empty());
    for (const auto& [key, value] : moduleReply.items()) EXPECT_TRUE(module.contains(key)) << key;
    EXPECT_EQ(kept(IB_PORT2).value("NICName", Value()), "ib1") << "both ports answer from one address";

    const auto [result, values] = diag(IB_PORT1);
    EXPECT_EQ(result, Value::array({0, "OK"}));
    EXPECT_EQ(values["TempHighAlarmCelsius"], 70.0);
    EXPECT_EQ(values["TxPowerHighAlarmMilliwatt"], 0.79);
    EXPECT_EQ(values["ChannelNum"], 4);
    EXPECT_EQ(values["NICName"], "ib0");
    const Value diagReply = reply("InfinibandSffDiag.json");
    ASSERT_FALSE(diagReply.empty());
    for (const auto& [key, value] : diagReply.items()) EXPECT_TRUE(values.contains(key)) << key;

    // The same module: the details come from the previous reply.
    const size_t reads = pageReads();
    runTimer();
    EXPECT_EQ(pageReads(), reads);
    EXPECT_EQ(kept(IB_PORT1).value("TransceiverType", Value()), "25GBASE-SR");
    EXPECT_EQ(kept(IB_PORT1).value("Item", Value()), "IB-BOM-0001");

    // Another module: read again.
    Value show = *JsonFile::load(SimHostTools::simDir() + "/fixtures/mlxlink-ib-show-module-qsfp28.json");
    // Only the serial number differs from the first answer, so it alone causes the new page reads.
    show["result"]["output"]["Module Info"]["Vendor Serial Number"] = "IBQ0002";
    tools.answer("mlxlink", SHOW, show.dump());
    runTimer();
    EXPECT_GT(pageReads(), reads);
    EXPECT_EQ(kept(IB_PORT1).value("SerialNumber", Value()), "IBQ0002");

    // Another module whose page 0 cannot be read shows none of the previous
    // module's details.
    show["result"]["output"]["Module Info"]["Vendor Serial Number"] = "IBQ0003";
    tools.answer("mlxlink", SHOW, show.dump());
    // Page 2 still answers. That is why the item is present below while the type and the date,
    // which need page 0, are gone.
    tools.fail("mlxlink", PAGE0, 1);
    runTimer();
    EXPECT_EQ(kept(IB_PORT1).value("SerialNumber", Value()), "IBQ0003");
    EXPECT_EQ(kept(IB_PORT1).value("TransceiverType", Value()), Value());
    EXPECT_EQ(kept(IB_PORT1).value("ManufactureDate", Value()), Value());
    EXPECT_EQ(kept(IB_PORT1).value("Item", Value()), "IB-BOM-0001");
}

TEST_F(InfinibandModules, QsfpPageBytesGiveTypeSpeedMediumAndItem) {
    addLinkTools();
    struct Case {
        std::map<int, int> bytes;
        Value type, speed, medium;
    };
    // Neighbouring rows differ in few bytes, to show which one decides: with byte 140 at 150,
    // adding byte 139 = 8 moves the expected type from 25GBASE-SR to 100GBASE-SR4, and byte 142 =
    // 0x01 instead of 0 moves the medium from COPPER to SM. A null column means that the member is
    // not in the result.
    const Case cases[] = {
        {{{192, 2}, {140, 103}}, "25GBASE-SR", Value::array({"25000M"}), "MM"},
        {{{192, 2}, {140, 255}, {222, 0}}, "100GBASE-SR4", Value::array({"100000M"}), "MM"},
        {{{192, 2}, {140, 255}, {222, 100}}, "100GBASE-SR4", Value::array({"100000M"}), "MM"},
        {{{192, 2}, {140, 150}}, "25GBASE-SR", Value::array({"25000M"}), "MM"},
        {{{192, 2}, {140, 150}, {139, 8}}, "100GBASE-SR4", Value::array({"100000M"}), "MM"},
        {{{192, 5}, {142, 0}, {146, 0x05}, {147, 0xA0}}, "100GBASE-SR10", Value::array({"100000M"}), "COPPER"},
        {{{192, 5}, {146, 0x05}, {147, 0x40}}, "100GBASE-SR10", Value::array({"100000M"}), "MM"},
        {{{192, 5}, {142, 0x01}, {146, 0x05}, {147, 0xA0}}, "100GBASE-SR10", Value::array({"100000M"}), "SM"},
        {{{192, 0xFE}}, nullptr, nullptr, "MM"},
    };
    for (const Case& c : cases) {
        // Each row replaces the whole page 0 answer, while page 2 keeps its fixture. ChannelNum
        // and Item must therefore be the same for every row.
        tools.answer("mlxlink", PAGE0, pageReply(0, c.bytes));
        const Value keys = InfinibandSff::qsfpRead(IB_PORT1);
        const std::string label = pageReply(0, c.bytes);
        EXPECT_EQ(keys.value("TransceiverType", Value()), c.type) << label;
        EXPECT_EQ(keys.value("speed", Value()), c.speed) << label;
        EXPECT_EQ(keys.value("MediumMode", Value()), c.medium) << label;
        EXPECT_EQ(keys.value("ChannelNum", Value()), 4);
        EXPECT_EQ(keys.value("Item", Value()), "IB-BOM-0001");
    }
    // An item whose check value is 0 or wrong is left out.
    for (int check : {0, 0x1234}) {
        // Bytes 144 to 157 hold the item text and the last two its check value, high byte first:
        // 0x1234 is stored as 0x12 in byte 158 and 0x34 in byte 159.
        std::map<int, int> item;
        for (int at = 144; at < 158; ++at) item[at] = 0x30;
        item[158] = check >> 8;
        item[159] = check & 0xFF;
        tools.answer("mlxlink", PAGE2, pageReply(2, item));
        EXPECT_FALSE(InfinibandSff::qsfpRead(IB_PORT1).contains("Item")) << check;
    }
    // Page 2 still answers with the item whose check value is wrong, so Item is missing here along
    // with everything that page 0 would have given.
    tools.fail("mlxlink", PAGE0, 1);
    EXPECT_EQ(InfinibandSff::qsfpRead(IB_PORT1), (Value{{"ChannelNum", 4}})) << "no page 0: only the channel count";
}

TEST_F(InfinibandModules, TheModuleTypeChoosesTheReader) {
    addLinkTools();
    tools.answerFixture("mlxlink", "d-3b:00.0-cable-read-page-0-offset-88-length-1-json", "mlxlink-page0-88.json");
    for (const auto& [type, cmis] : {std::pair{"QSFP_CMIS", true}, std::pair{"OSFP", true},
                                     std::pair{"QSFP28", false}, std::pair{"", false}, std::pair{"SFP28", false}}) {
        // The call count before the read is also the index of the first call that the read makes.
        // That first call already tells the two readers apart, so the later ones are not compared.
        const size_t before = tools.calls("mlxlink").size();
        InfinibandSff::protocolRead(IB_PORT1, type);
        const auto calls = tools.calls("mlxlink");
        ASSERT_GT(calls.size(), before) << type;
        EXPECT_EQ(calls[before], cmis ? "-d 3b:00.0 --cable --read --page 0 --offset 88 --length 1 --json"
                                      : "-d 3b:00.0 --cable --read --page 2 --offset 144 --length 16 --json")
            << type;
    }
}

TEST_F(InfinibandModules, TheEnvironmentCheckAndAbsentModules) {
    // The record of an object that has read nothing. The comparisons below use it to show that an
    // unsuccessful read leaves no values behind.
    const Value emptyRecord = InfinibandSff().getJsonInfo();
    LogCapture log;
    // No tool has been added yet, so this run already meets a missing mlxlink. The log must stay
    // quiet, because a message is due only when the state changes.
    runTimer();
    InfinibandSff model;
    EXPECT_EQ(model.getAllInfo({IB_PORT1}), Value::array({0, "The mlxlink tool is not available"}));
    EXPECT_EQ(model.getJsonInfo(), emptyRecord);
    EXPECT_EQ(log.count("The mlxlink tool is not available"), 0u) << "not available from the start: no change";

    addLinkTools();
    EXPECT_EQ(model.getAllInfo({IB_PORT1}), Value::array({0, ""}));
    EXPECT_EQ(log.count("The mlxlink tool is available"), 1u);
    EXPECT_EQ(model.getAllInfo({"0000:3a:00.0_0000:3b:00.0_7"}), Value::array({404, "The resource does not exist."}))
        << "no interface name recorded";
    EXPECT_EQ(log.count("The mlxlink tool is available"), 1u);
    // The tool goes and comes back: each change is logged once.
    std::filesystem::rename(tools.dir() + "/mlxlink", tools.dir() + "/mlxlink.away");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(model.getAllInfo({IB_PORT1}), Value::array({0, "The mlxlink tool is not available"}));
    EXPECT_EQ(log.count("The mlxlink tool is not available"), 1u);
    std::filesystem::rename(tools.dir() + "/mlxlink.away", tools.dir() + "/mlxlink");
    EXPECT_EQ(model.getAllInfo({IB_PORT1}), Value::array({0, ""}));
    EXPECT_EQ(log.count("The mlxlink tool is available"), 2u);

    // Neither this answer nor the reply without a module below is an error: the call still
    // succeeds with {0, ""}, and only IsSffExist tells that the slot is empty.
    tools.answer("mlxlink", SHOW, "No plugged cable detected", 1);
    EXPECT_EQ(model.getAllInfo({IB_PORT1}), Value::array({0, ""}));
    EXPECT_EQ(model.attribute("IsSffExist"), false);
    tools.answerFixture("mlxlink", SHOW, "mlxlink-show-module-absent.json");
    EXPECT_EQ(model.getAllInfo({IB_PORT1}), Value::array({0, ""}));
    EXPECT_EQ(model.getJsonInfo(), emptyRecord) << "a reply without Supported Info counts as no module";

    // The adapter lost its infiniband folder.
    tools.answerFixture("mlxlink", SHOW, "mlxlink-ib-show-module-qsfp28.json");
    // The model is filled with a good read first. Otherwise the comparison with the empty record
    // at the end would not show that losing the folder clears the values.
    ASSERT_EQ(model.getAllInfo({IB_PORT1}), Value::array({0, ""}));
    host.remove(function + "/infiniband");
    EXPECT_EQ(model.getAllInfo({IB_PORT1}), Value::array({404, "The resource does not exist."}));
    EXPECT_EQ(model.getJsonInfo(), emptyRecord);
}

TEST_F(InfinibandModules, TheDiagnosticModelAnswersFromTheStore) {
    // No timer has run yet, so no module reply is stored for the port; that is a different answer
    // from a stored reply that says no module is plugged in.
    EXPECT_EQ(diag(IB_PORT1).first, Value::array({0, "OK, no sffObject."}));
    EXPECT_EQ(InfinibandSffDiag().getAllInfo({}), Value::array({404, "The resource does not exist."}));

    addLinkTools();
    tools.answerFixture("mlxlink", SHOW, "mlxlink-show-module-absent.json");
    runTimer();
    const auto [absent, absentValues] = diag(IB_PORT1);
    EXPECT_EQ(absent, Value::array({0, "OK, no parent resource."}));
    EXPECT_EQ(absentValues["IsSffExist"], false);

    tools.answerFixture("mlxlink", SHOW, "mlxlink-ib-show-module-qsfp28.json");
    // The module itself reads well and only its diagnostics fail, so the stored reply has an empty
    // DiagnosticStatus list.
    tools.fail("mlxlink", DDM, 1);
    runTimer();
    EXPECT_EQ(kept(IB_PORT1).value("DiagnosticStatus", Value()), Value::array());
    EXPECT_EQ(diag(IB_PORT1).first, Value::array({0, "OK, no diagnostic information."}));

    tools.answerFixture("mlxlink", DDM, "mlxlink-ddm.json");
    // The serial number is the same as in the run before, yet the diagnostics now appear: unlike
    // the page details, they are read again while the module stays the same.
    runTimer();
    EXPECT_EQ(diag(IB_PORT1).first, Value::array({0, "OK"}));
    // The answer is valid JSON and the command succeeds, so this case differs from the failed
    // command above although the model answers the same.
    tools.answer("mlxlink", DDM, "{\"result\": {}}");
    runTimer();
    EXPECT_EQ(diag(IB_PORT1).first, Value::array({0, "OK, no diagnostic information."}))
        << "a reply without output drops the stored diagnostics";
}

}  // namespace
}  // namespace kelo::test
