// Models FCSff and FCSffDiag with the real optical-module library: the
// Emulex tool's pair-swapped dump, the QLogic sysfs file, the absent and
// unknown module states, the speed match and the diagnostic record.
#include "lib/Linux/HBAAndCNA/FCSff.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HBAAndCNA/FCoE.h"
#include "lib/Linux/nic/Sff.h"
#include "lib/Linux/nic/tests/NicFixture.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "sim/optics/ModuleImages.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/SimHostTools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace kelo::Linux {
namespace {

// Ids join the address of the root port and the address of the function with an underscore. Both
// ports sit below 0000:3a:00.0 and differ only in the function digit, .0 for lpfc and .1 for
// qla2xxx, so a lookup that ignored the last digit would mix them up.
constexpr const char* EMULEX_ID = "0000:3a:00.0_0000:3b:00.0";
constexpr const char* QLOGIC_ID = "0000:3a:00.0_0000:3b:00.1";
constexpr const char* WWPN = "10:00:00:90:FA:94:27:79";

// What the Emulex tool prints: 16 bytes a line after the offset, the three
// ranges pair-swapped.
std::string hbacmdDump(std::vector<uint8_t> bytes) {
    // Swapping neighbours twice restores them, so the same swapRange that FCSff offers for
    // decoding also builds the encoded dump. The vector is taken by value, which leaves the
    // caller's image in its plain order.
    FCSff::swapRange(bytes, FCSff::waveLenAddr, FCSff::waveLenAddrLen);
    FCSff::swapRange(bytes, FCSff::threValAddr, FCSff::threValAddrLen);
    FCSff::swapRange(bytes, FCSff::curValAddr, FCSff::curValAddrLen);
    std::string out;
    char text[32];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A new line starts at each multiple of 16: byte 16 is preceded by a line break and
        // "0010:". The offset has no blank before it, and emulexBytes takes a pair as a byte only
        // after a blank, so offsets do not end up in the data.
        if (i % 16 == 0) {
            std::snprintf(text, sizeof text, "%s%04zx:", i ? "\n" : "", i);
            out += text;
        }
        std::snprintf(text, sizeof text, " %02x", bytes[i]);
        out += text;
    }
    return out + "\n";
}

// Ports and modules are real FC and FCSff objects held in two maps, and the lookup installed in
// SetUp hands them to the code under test in place of the collector registry. A test changes a
// port's attributes or the host's files, calls read() to run the dynamic read of the kept module,
// and then looks at the module's attributes or at what diag() derives from them.
class FCSffTest : public kelo::test::CollectorTestBase {
protected:
    void SetUp() override {
        kelo::test::loadOpticModLibrary();
        // Loading made the library's root current; this test's root again.
        setInstallRootForTest(root.path());
        kelo::test::CollectorTestBase::SetUp();
        HostRoots roots;
        roots.sys = host.sys();
        HostPaths::setRootsForTest(roots);
        // The port objects get their attributes by hand and are not read from the fixture, so a
        // test can alter driver, name or link state without touching files.
        ports[EMULEX_ID] = port("lpfc", "host4", "0000:3b:00.0");
        ports[QLOGIC_ID] = port("qla2xxx", "host3", "0000:3b:00.1");
        // The lambda captures this, so it has to be uninstalled before the fixture goes. Its
        // return type is spelled out because the branches give pointers to different classes.
        // count() comes before operator[], which would otherwise insert an empty entry for an
        // unknown id.
        Sff::setObjectLookupForTest([this](std::string_view model, const std::string& id) -> std::shared_ptr<Collector> {
            if (model == "FC" && ports.count(id)) return ports[id];
            if (model == FCSff::MODEL && modules.count(id)) return modules[id];
            return nullptr;
        });
        // The qla2xxx path reads the module from this raw binary file. The lpfc port gets no such
        // file, and no hbacmd either, until a test adds the tool.
        host.write("sys/bus/pci/devices/0000:3b:00.1/host3/sfp", image.binary());
        // The list includes 16 Gbit, the speed of the fixture module, so SpeedMatch is true unless
        // a test rewrites the file.
        for (const char* name : {"host3", "host4"})
            host.write(std::string("sys/class/fc_host/") + name + "/supported_speeds", "4 Gbit, 8 Gbit, 16 Gbit\n");
    }
    void TearDown() override {
        // The lookup refers to this fixture's maps, so it is removed first, before anything else
        // is taken down.
        Sff::setObjectLookupForTest(nullptr);
        HostPaths::resetRootsForTest();
        kelo::test::CollectorTestBase::TearDown();
    }

    // Builds an online port that has the attributes the module read depends on. Tests break one of
    // them at a time to reach the refusals.
    static std::shared_ptr<FC> port(const std::string& driver, const std::string& host, const std::string& bdf) {
        auto fc = std::make_shared<FC>();
        fc->setAttribute("DriverName", driver);
        fc->setAttribute("PortName", host);
        fc->setAttribute("BDF", bdf);
        fc->setAttribute("LinkStatus", "Online");
        fc->setAttribute("WWN", Value{{"WWPN", WWPN}, {"WWNN", nullptr}});
        return fc;
    }
    // The module object of the port, kept as the timer keeps it.
    std::shared_ptr<FCSff> module(const std::string& id) {
        // operator[] creates an empty slot on first use and the next line fills it. From then on
        // the lookup finds the object too, so merely calling module(id) makes a module known to
        // the diagnostic model, even if nothing was read into it.
        auto& kept = modules[id];
        if (!kept) kept = std::make_shared<FCSff>();
        return kept;
    }
    // Runs the dynamic read on the kept object, so state from an earlier read carries over. A
    // result that is not a pair becomes code -1, which matches none of the expected pairs and
    // shows up as a failure.
    ResultPair read(const std::string& id) {
        return ResultPair::fromValue(module(id)->getDynamicInfo({id})).value_or(ResultPair{-1, "no pair"});
    }
    // Uses a new FCSffDiag for each call, so its values can come only from the module object
    // behind the lookup and not from an earlier diagnosis.
    static std::pair<ResultPair, Value> diag(const std::string& id) {
        FCSffDiag model;
        const Value result = model.getAllInfo({id});
        return {ResultPair::fromValue(result).value_or(ResultPair{-1, "no pair"}), model.getJsonInfo()};
    }

    // One image serves both transports: SetUp writes its bytes as the sysfs file, and the Emulex
    // test turns the same bytes into a tool dump.
    const optics::ModuleImage image = optics::fcSfp16g();
    kelo::test::HostFixture host;
    kelo::test::SimHostTools tools;
    std::map<std::string, std::shared_ptr<FC>> ports;
    std::map<std::string, std::shared_ptr<FCSff>> modules;
};

// The input is a known pattern and the test computes for each index which input byte must have
// landed there, so a swap that is missing, shifted or too long fails at the exact byte.
TEST(FCSffDump, EmulexRangesArePairSwapped) {
    // The two sizes bracket a boundary. The last range covers bytes 352 to 361 and is swapped in
    // the 512-byte dump, but a dump of exactly 362 bytes keeps it as it came.
    for (const size_t size : {512u, 362u}) {
        std::string output;
        for (size_t i = 0; i < size; ++i) {
            char text[4];
            // Taking the remainder by 251 keeps each value within two hex digits and avoids a
            // pattern that repeats every 256 bytes: byte 256 holds 5 and not 0, so a read from the
            // wrong page would be noticed. The buffer fits a blank, two digits and the terminator
            // exactly.
            std::snprintf(text, sizeof text, " %02x", static_cast<unsigned>(i % 251));
            output += text;
            if (i % 16 == 15) output += "\n";
        }
        const std::vector<uint8_t> bytes = FCSff::emulexBytes(output);
        // The size must hold before the loop below indexes the vector.
        ASSERT_EQ(bytes.size(), size);
        const auto swapped = [size](size_t i) {
            const auto in = [i](size_t offset, size_t count) { return i >= offset && i < offset + count; };
            return in(60, 2) || in(256, 40) || (size > 362 && in(352, 10));
        };
        for (size_t i = 0; i < size; ++i) {
            // Each range starts at an even offset, so an even index takes its value from the next
            // byte and an odd one from the byte before. Byte 256 therefore expects 257 % 251 = 6,
            // and byte 257 expects 5.
            const size_t from = swapped(i) ? (i % 2 ? i - 1 : i + 1) : i;
            ASSERT_EQ(bytes[i], from % 251) << size << " bytes, byte " << i;
        }
    }
    // Text without a blank followed by two lower-case hex digits gives an empty vector.
    EXPECT_TRUE(FCSff::emulexBytes("no bytes here\n").empty());
    // Upper-case digits and pairs not after a blank are not bytes.
    EXPECT_EQ(FCSff::emulexBytes("0010: 0A 0b:0c 1d\n"), (std::vector<uint8_t>{0x0b, 0x1d}));
}

TEST(FCSffDump, QLogicFileAsText) {
    std::string bytes(512, '\0');
    // The cast wraps at 256, so the file holds 00 to ff twice. Values from 80 up matter where char
    // is signed: printed without care they would be sign-extended to more than two digits.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
    const std::string text = FCSff::qlogicText(bytes);
    // Each byte takes three characters, two digits and a blank, so 512 bytes give 1536. Position
    // 1530 is 510 * 3, the start of the last two bytes.
    EXPECT_EQ(text.size(), 1536u);
    EXPECT_EQ(text.substr(0, 12), "00 01 02 03 ");
    EXPECT_EQ(text.substr(1530), "fe ff ");
}

// The full path of a successful sysfs read: file, library decoding, attributes, then the match
// against the port's supported speeds.
TEST_F(FCSffTest, QLogicModuleFromSysfs) {
    EXPECT_EQ(read(QLOGIC_ID), ResultPair(0, "Get FC Sff information successfully!"));
    const Value sff = module(QLOGIC_ID)->getJsonInfo();
    EXPECT_EQ(sff["NICName"], "host3");
    EXPECT_EQ(sff["DriverName"], "qla2xxx");
    EXPECT_EQ(sff["IsSffExist"], true);
    EXPECT_EQ(sff["VendorName"], "KELO FC");
    EXPECT_EQ(sff["SerialNumber"], "FCSFP0001");
    EXPECT_EQ(sff["TransceiverType"], "16GFC");
    EXPECT_EQ(sff["Wavelength"], "850nm");
    EXPECT_EQ(sff["MediumMode"], "MM");
    EXPECT_EQ(sff["type"], "SFP/SFP+/SFP28");
    EXPECT_EQ(sff["speed"], (Value{"16G"}));
    EXPECT_EQ(sff["SpeedMatch"], true);
    EXPECT_EQ(sff["TypeMatch"], true);
    EXPECT_EQ(sff["ChannelNum"], 1);
    EXPECT_TRUE(sff["Item"].is_null());
    ASSERT_TRUE(sff["DiagnosticStatus"].is_array());
    // There is one diagnostic entry for the one channel reported in ChannelNum.
    EXPECT_EQ(sff["DiagnosticStatus"].size(), 1u);
    // The captured replies are compared by member name only, since their values come from another
    // module. The diagnosis runs after the read above because it needs the decoded module.
    for (const auto& [name, reply] : {std::pair{"FCSff.json", sff}, {"FCSffDiag.json", diag(QLOGIC_ID).second}}) {
        const auto expected = JsonFile::load(kelo::test::TempInstallRoot::sourceDir() +
                                             "/bin/RedfishServer/tests/fixtures/replies/" + name);
        ASSERT_TRUE(expected && expected->is_object()) << name;
        for (const auto& [key, value] : expected->items()) EXPECT_TRUE(reply.contains(key)) << name << ": " << key;
    }
}

// The dump is swapped, printed, parsed and swapped back before decoding. The expected figures come
// from the library fed with the unswapped image, so an error in any of these steps shows as a
// differing value.
TEST_F(FCSffTest, EmulexDumpDecodesLikeTheModuleItself) {
    tools.addTool("hbacmd");
    tools.answer("hbacmd", std::string("GetXcvrData-") + WWPN + "-2", hbacmdDump(image.bytes()));
    EXPECT_EQ(read(EMULEX_ID), ResultPair(0, "Get FC Sff information successfully!"));
    EXPECT_EQ(module(EMULEX_ID)->attribute("Wavelength"), "850nm");
    const auto [result, values] = diag(EMULEX_ID);
    // The diagnostic model reports success as code 200 with empty text, while the module read
    // above uses code 0 with a message.
    EXPECT_EQ(result, ResultPair(200, ""));
    // The same figures as the library gives for the module's own bytes.
    const SffInfoResult direct = SffCLib::libFCSffGetInfo(FCInfo{"lpfc", "host4", image.hexText()});
    // The record may be dereferenced only after the library reported code 0.
    ASSERT_EQ(direct.code, 0);
    Value expected = Value::object();
    Diag::fillFromRecord(expected, *direct.info, 1);
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(values[key], value) << key;
    // Comparing two nulls would also pass in the loop above, so these lines make sure that real
    // figures were decoded.
    EXPECT_FALSE(values["TempCurrentCelsius"].is_null());
    EXPECT_EQ(values["TxPowerCurrentMilliwatt"].size(), 1u);
}

// The returned pair is the same in both halves of this test. Only IsSffExist separates them: null
// when the tool is absent, so nothing is known, and false once the tool ran and failed.
TEST_F(FCSffTest, EmulexPortWithoutTheToolIsUnknown) {
    EXPECT_EQ(read(EMULEX_ID), ResultPair(0, "Fail to get FC info."));
    EXPECT_TRUE(module(EMULEX_ID)->attribute("IsSffExist").is_null());
    // With the tool failing, the module counts as absent.
    tools.addTool("hbacmd");
    tools.fail("hbacmd", std::string("GetXcvrData-") + WWPN + "-2", 1);
    EXPECT_EQ(read(EMULEX_ID), ResultPair(0, "Fail to get FC info."));
    EXPECT_EQ(module(EMULEX_ID)->attribute("IsSffExist"), false);
}

// The order of steps is the point. A failed read first records the module as absent; then the file
// comes back while the link is down, and the read is refused without looking, so IsSffExist stays
// false although the file exists. Putting the link back online lets the next read find the module.
TEST_F(FCSffTest, OfflinePortWithAnAbsentModuleIsNotRead) {
    host.remove("sys/bus/pci/devices/0000:3b:00.1/host3/sfp");
    EXPECT_EQ(read(QLOGIC_ID), ResultPair(0, "Fail to get FC info."));
    EXPECT_EQ(module(QLOGIC_ID)->attribute("IsSffExist"), false);
    host.write("sys/bus/pci/devices/0000:3b:00.1/host3/sfp", image.binary());
    ports[QLOGIC_ID]->setAttribute("LinkStatus", "LinkDown");
    EXPECT_EQ(read(QLOGIC_ID), ResultPair(0, "The resource does not exist."));
    EXPECT_EQ(module(QLOGIC_ID)->attribute("IsSffExist"), false);
    ports[QLOGIC_ID]->setAttribute("LinkStatus", "Online");
    EXPECT_EQ(read(QLOGIC_ID), ResultPair(0, "Get FC Sff information successfully!"));
    EXPECT_EQ(module(QLOGIC_ID)->attribute("IsSffExist"), true);
}

TEST_F(FCSffTest, SpeedMatchNeedsASupportedSpeedOfTheModule) {
    // A transceiver text of several types yields the speeds in their order, with "16GFC" becoming
    // "16G". The 4GFC entry is not taken into the list.
    EXPECT_EQ(FCSff::speedsOf("16GFC; 8GFC;4GFC"), (std::vector<std::string>{"16G", "8G"}));
    EXPECT_TRUE(FCSff::speedsOf(Value()).empty());
    // The port now offers 32 and 64 Gbit while the module gives 16G. With no common speed the
    // match is false, though the module itself is still decoded.
    host.write("sys/class/fc_host/host3/supported_speeds", "32 Gbit, 64 Gbit\n");
    read(QLOGIC_ID);
    EXPECT_EQ(module(QLOGIC_ID)->attribute("SpeedMatch"), false);
}

TEST_F(FCSffTest, PortsAndModulesThatCannotBeServed) {
    // No port is registered under function 7, so the lookup gives null and the read answers 404.
    EXPECT_EQ(read("0000:3a:00.0_0000:3b:00.7").code, 404);
    ports[QLOGIC_ID]->setAttribute("PortName", nullptr);
    EXPECT_EQ(read(QLOGIC_ID).code, 404);
    // The name has to be restored before the driver is changed, or the 404 for a missing name
    // would hide the driver case.
    ports[QLOGIC_ID]->setAttribute("PortName", "host3");
    ports[QLOGIC_ID]->setAttribute("DriverName", "bfa");
    // A driver other than the two served ones is not an unknown id: the answer is code 0 with the
    // failure text.
    EXPECT_EQ(read(QLOGIC_ID), ResultPair(0, "Fail to get FC info."));

    // The diagnostic child without a module object, with an unknown module,
    // and with a module record never decoded.
    EXPECT_EQ(diag("0000:3a:00.0_0000:3b:00.6").first.code, 404);
    // Creates the module entry without reading it. The diagnosis now finds an object, but
    // IsSffExist is still null, which gives code 0 instead of the 404 above.
    auto unknown = module(EMULEX_ID);
    const auto [absent, values] = diag(EMULEX_ID);
    EXPECT_EQ(absent, ResultPair(0, "The resource does not exist."));
    EXPECT_TRUE(values["IsSffExist"].is_null());
    // Setting these attributes by hand lets the module pass the existence check while it holds no
    // decoded record, the one state that leads to code 400.
    for (const auto& [name, value] : {std::pair{"IsSffExist", Value(true)}, {"NICName", Value("host4")},
                                      {"DriverName", Value("lpfc")}, {"ChannelNum", Value(1)}})
        unknown->setAttribute(name, value);
    EXPECT_EQ(diag(EMULEX_ID).first, ResultPair(400, "cannot get sff diagnostic info."));
}

}  // namespace
}  // namespace kelo::Linux
