/*
 * Checks how calls are turned into requests for the optics library and how its answers come back
 * as records. Requests are first compared byte by byte without calling the library, then input
 * that must be refused is shown not to reach the ethtool shim. Last, real calls run in a test
 * namespace, where the shim's log tells how much of the EEPROM was read with and without a
 * previous record.
 */
#include "lib/Linux/nic/SffCLib.h"

#include "lib/Linux/nic/tests/NicFixture.h"

#include "native/libopticmod/tests/ProbeWorld.h"
#include "sim/optics/ModuleImages.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kelo {
namespace {

using Linux::SffCLib;

// Copies the full field, zeros included, so that a comparison also covers the bytes after the
// text. Reading it as a C string would stop at the first zero.
std::string bytesOf(const int8_t* field, size_t size) { return std::string(reinterpret_cast<const char*>(field), size); }

// The text must not be longer than size: the subtraction is unsigned and would wrap to a huge
// count.
std::string padded(const std::string& text, size_t size = 16) { return text + std::string(size - text.size(), '\0'); }

void loadLibrary() { test::loadOpticModLibrary(); }

// Builds a record whose length and two support flags all differ (512, 1 and 7), so that a value
// copied to the wrong field of the request shows up.
Linux::SffInfoStruct previousRecord(const std::string& type) {
    Linux::SffInfoStruct previous;
    std::memset(&previous, 0, sizeof previous);
    SffCLib::copyText(previous.dev_type, sizeof previous.dev_type, type);
    previous.eeprom_length = 512;
    previous.support_flag = 1;
    previous.sff_diag_curr.support_flag = 7;
    return previous;
}

TEST(SffCLib, RequestNamesTheLibraryDriverAndTheHintsOfThePreviousRead) {
    struct Case {
        std::string driver;
        bool previous;
        std::optional<std::string> hint;
        std::string previousType;
        std::string libraryDriver;
        uint8_t search;
        std::string devType;
    };
    // A part read needs a previous record, a known type and a driver that allows it. So mlx5_core
    // with a previous record reads a part, ice and corvet3 read everything even so, and ulvan3 has
    // an empty type. An explicit hint wins over the previous type, as in the ixgbe row. In the
    // first two rows no record is passed, so their previous type must not appear.
    const Case cases[] = {
        {"mlx5_core", false, std::nullopt, "SFP/SFP+/SFP28", "ixgbe", Linux::GET_FULL_EEPROM, ""},
        {"ice", false, std::nullopt, "SFP/SFP+/SFP28", "ice", Linux::GET_FULL_EEPROM, ""},
        {"mlx5_core", true, std::nullopt, "SFP/SFP+/SFP28", "ixgbe", Linux::GET_PART_EEPROM, "SFP/SFP+/SFP28"},
        {"ixgbe", true, std::string("QSFP28"), "SFP/SFP+/SFP28", "ixgbe", Linux::GET_PART_EEPROM, "QSFP28"},
        {"ice", true, std::nullopt, "QSFP28", "ice", Linux::GET_FULL_EEPROM, "QSFP28"},
        {"ulvan3", true, std::nullopt, "", "ixgbe", Linux::GET_FULL_EEPROM, ""},
        {"corvet3", true, std::nullopt, "QSFP+", "ixgbe", Linux::GET_FULL_EEPROM, "QSFP+"},
    };
    for (const Case& c : cases) {
        const Linux::SffInfoStruct previous = previousRecord(c.previousType);
        Linux::SffArgStruct arg;
        ASSERT_TRUE(SffCLib::initSffArg(arg, "eth3", c.driver, c.previous ? &previous : nullptr, c.hint));
        EXPECT_EQ(bytesOf(arg.sff_type.drv_name, 16), padded(c.libraryDriver)) << c.driver;
        EXPECT_EQ(bytesOf(arg.sff_type.dev_name, 16), padded("eth3"));
        EXPECT_EQ(bytesOf(arg.sff_type.dev_type, 16), padded(c.devType)) << c.driver;
        EXPECT_EQ(arg.add_search_flag, c.search) << c.driver;
        EXPECT_EQ(arg.len, c.previous ? 512u : 0u);
        EXPECT_EQ(arg.support_curr_flag, c.previous ? 7u : 0u);
        EXPECT_EQ(arg.support_aw_flag, c.previous ? 1u : 0u);
        EXPECT_EQ(arg.sff_type.type, 0u);
        // The data area has to start as zeros, so that leftover bytes are not taken for module
        // content.
        EXPECT_TRUE(std::all_of(std::begin(arg.data), std::end(arg.data), [](uint8_t b) { return b == 0; }));
    }
}

TEST(SffCLib, RecordsRefusedBeforeTheLibrary) {
    loadLibrary();
    test::TempDir shimDir("/tmp/kelo-optics-");
    ::setenv("KELO_OPTICS_SHIM", shimDir.path().c_str(), 1);
    const ResultPair noRecord = SffCLib::libCorvetSffGetType(std::nullopt);
    EXPECT_EQ(noRecord.code, -1);
    EXPECT_EQ(noRecord.data, Value(""));
    EXPECT_EQ(SffCLib::libCorvetSffGetInfo(std::nullopt).code, -1);
    EXPECT_EQ(SffCLib::libFCSffGetInfo(std::nullopt).info, std::nullopt);

    // Exactly 16 characters, which fill the 16-byte name field and leave no room for a closing
    // zero.
    const std::string sixteen = "ethernet-port-16";
    EXPECT_EQ(SffCLib::libOpticModGetType(sixteen).code, SffCLib::NAME_TOO_LONG);
    EXPECT_EQ(SffCLib::libOpticModGetInfo(sixteen).code, SffCLib::NAME_TOO_LONG);
    const Linux::EthPortInfoStr port = SffCLib::libEthPortGetAllInfo(sixteen);
    // This call returns a bare record with no code, so a refused name can only be seen as zeros in
    // both fields.
    EXPECT_EQ(port.support_sff, 0u);
    EXPECT_EQ(port.support_speed, 0u);
    Linux::CorvetInfo corvet{"corvet0", "0000:3b:00.0", "enp59s0f0", "0", "corvetadm", "corvet"};
    corvet.cardName = "corvet-card-00016";
    EXPECT_EQ(SffCLib::libCorvetSffGetType(corvet).code, SffCLib::NAME_TOO_LONG);
    const Linux::FCInfo fc{"qla2xxx", "host3", std::string(2048, 'a')};
    EXPECT_EQ(SffCLib::libFCSffGetInfo(fc).code, SffCLib::NAME_TOO_LONG);
    ::unsetenv("KELO_OPTICS_SHIM");
    // The shim folder was set for all the calls above, so the absence of a log shows that none of
    // them got as far as an ethtool request.
    EXPECT_FALSE(std::filesystem::exists(shimDir.file("requests.log")));
}

// Counts the lines that begin with start; a match further along a line does not count.
size_t countOf(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

// The library called in process on the veth end "va" of a test namespace,
// its ethtool requests answered by the shim linked into this program.
TEST(SffCLibShim, CallsReachTheLibraryWithItsDriverNamesAndRecords) {
    loadLibrary();
    test::expectPassed(test::opticsNamespace().run([] {
        test::ShimFolder shim;
        ::setenv("KELO_OPTICS_SHIM", shim.path().c_str(), 1);
        // The bare veth has no module.
        EXPECT_EQ(SffCLib::libOpticModGetType("va", "veth").code, -95);

        shim.module("va", optics::srSfp().binary());
        shim.link("va", "4 5 12 43");
        ResultPair type = SffCLib::libOpticModGetType("va", "mlx5_core");
        EXPECT_EQ(type.code, 0);
        EXPECT_EQ(type.data, Value("SFP/SFP+/SFP28"));
        // The numbers are offset and length. Finding the type costs one byte under the ixgbe name
        // that mlx5_core is given, and nine bytes under ice, which shows that the driver name
        // reaches the library.
        EXPECT_EQ(shim.requests(), std::vector<std::string>{"va GMODULEEEPROM 0 1"});
        shim.clearRequests();
        type = SffCLib::libOpticModGetType("va", "ice");
        EXPECT_EQ(type.code, 0);
        EXPECT_EQ(shim.requests(), std::vector<std::string>{"va GMODULEEEPROM 0 9"});

        const Linux::EthPortInfoStr port = SffCLib::libEthPortGetAllInfo("va");
        EXPECT_EQ(port.support_sff, 1u);
        // Bits 2 and 4 are set, a value of 20, for the link modes given to the shim above.
        EXPECT_EQ(port.support_speed, 1u << 2 | 1u << 4);
        // A failing call still gives the record as the library left it.
        const Linux::EthPortInfoStr absent = SffCLib::libEthPortGetAllInfo("nope0");
        EXPECT_EQ(absent.support_sff, 1u);
        EXPECT_EQ(absent.support_speed, 0u);

        shim.clearRequests();
        const Linux::SffInfoResult first = SffCLib::libOpticModGetInfo("va", "mlx5_core");
        ASSERT_EQ(first.code, 0);
        ASSERT_TRUE(first.info);
        EXPECT_EQ(SffCLib::fieldText(first.info->serial_number), std::optional<std::string>("SRSFP0001"));
        EXPECT_EQ(SffCLib::fieldText(first.info->drv_name), std::optional<std::string>("ixgbe"));
        ASSERT_FALSE(shim.requests().empty());
        EXPECT_EQ(shim.requests().back(), "va GMODULEEEPROM 0 512") << "a first read takes the whole EEPROM";
        // Both rounds pass the record of the first read. It spares mlx5_core the full read, while
        // ice takes all 512 bytes again, in line with the search flags in the request table.
        for (const auto& [driver, whole] : {std::pair{"mlx5_core", false}, std::pair{"ice", true}}) {
            shim.clearRequests();
            const Linux::SffInfoResult next = SffCLib::libOpticModGetInfo("va", driver, &*first.info);
            EXPECT_EQ(next.code, 0) << driver;
            EXPECT_EQ(countOf(shim.requests(), "va GMODULEEEPROM 0 512"), whole ? 1u : 0u) << driver;
        }
        ::unsetenv("KELO_OPTICS_SHIM");
    }));
}

}  // namespace
}  // namespace kelo
