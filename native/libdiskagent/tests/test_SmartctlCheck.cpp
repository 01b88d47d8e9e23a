// An independent reading of the virtual drives: Debian's smartctl, with the
// ioctl interposer preloaded, in a private /dev holding the fixture drives.
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

using kelo::test::driveFixture;
using kelo::test::smartctl;
using kelo::test::TestNamespace;
using kelo::test::TestNamespaceOptions;

// Searches anywhere in the text; the patterns allow runs of spaces because smartctl pads its
// columns.
bool has(const std::string& text, const std::string& pattern) { return std::regex_search(text, std::regex(pattern)); }

TEST(SmartctlCheck, ReadsTheFixtureDrives) {
    TestNamespaceOptions options;
    options.privateDev = true;
    auto sda = driveFixture("sda");
    auto sdb = driveFixture("sdb");
    // The drive's log is read back from this path inside the same function that runs smartctl.
    sda["log"] = "/run/sda.log";
    sdb["log"] = "/run/sdb.log";
    // The fixtures are turned into text here, so any change to them has to come before this line.
    options.devFiles = {{"sda", sda.dump()}, {"sdb", sdb.dump()}};
    kelo::test::expectPassed(TestNamespace(options).run([] {
        const std::string sata = smartctl({"-d", "sat", "-i", "-A", "-H", "/dev/sda"});
        EXPECT_TRUE(has(sata, "Device Model: +VD-SATA-SSD 480G")) << sata;
        EXPECT_TRUE(has(sata, "Serial Number: +VDS0001A")) << sata;
        EXPECT_TRUE(has(sata, "Firmware Version: +FW01VD20")) << sata;
        // This is 937,703,088 blocks of 512 bytes.
        EXPECT_TRUE(has(sata, "User Capacity: +480,103,981,056 bytes")) << sata;
        // The columns after the flag are value, worst and threshold; the raw count of 3 comes
        // last.
        EXPECT_TRUE(has(sata, "\\n +5 Reallocated_Sector_Ct +0x0033 +100 +100 +010 +Pre-fail +Always +- +3\\n")) << sata;
        EXPECT_TRUE(has(sata, "\\n +9 Power_On_Hours +0x0032 +099 +099 +000 .* 1234\\n")) << sata;
        EXPECT_TRUE(has(sata, "SMART overall-health self-assessment test result: PASSED")) << sata;

        const std::string sas = smartctl({"-d", "scsi", "-i", "-A", "/dev/sdb"});
        EXPECT_TRUE(has(sas, "Vendor: +VDSAS")) << sas;
        EXPECT_TRUE(has(sas, "Product: +VD-SAS-1200")) << sas;
        EXPECT_TRUE(has(sas, "Revision: +A001")) << sas;
        EXPECT_TRUE(has(sas, "Serial number: +VDB0002")) << sas;
        EXPECT_TRUE(has(sas, "Current Drive Temperature: +40 C")) << sas;
        EXPECT_TRUE(has(sas, "Drive Trip Temperature: +65 C")) << sas;
        // Probes outside the model get a real disk's refusal, never a hang.
        const std::string log = kelo::test::readText("/run/sdb.log");
        // Matches MODE SENSE in its six- or ten-byte form for page 0x1c, where the two dots stand
        // for the byte in between. The sense 70 00 05 00 carries key 5, illegal request.
        EXPECT_TRUE(has(log, "cdb=(1a..1c|5a..1c)[0-9a-f]* dir=in [^\\n]*-> check 70000500")) << log;
    }));
}

TEST(SmartctlCheck, FailingAttributeGivesTheFailedVerdict) {
    TestNamespaceOptions options;
    options.privateDev = true;
    auto sda = driveFixture("sda");
    // The fields are ID 5, flags 51 (0x33, with the pre-fail bit set), value 9, worst 9, raw 900
    // and threshold 10. A pre-fail attribute whose value has fallen to its threshold or below
    // means failure, and 9 is below 10.
    sda["attributes"][1] = {5, 51, 9, 9, 900, 10};
    options.devFiles = {{"sda", sda.dump()}};
    kelo::test::expectPassed(TestNamespace(options).run([] {
        const std::string sata = smartctl({"-d", "sat", "-H", "/dev/sda"});
        EXPECT_TRUE(has(sata, "SMART overall-health self-assessment test result: FAILED")) << sata;
    }));
}

}  // namespace
