// DiskHealth's test build prints the SMART report golden cases byte for byte
// with their exit statuses, as the library's report driver does.
#include "native/libdiskagent/tests/SmartReportCase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelo::test::readText;
using kelo::test::runSmartReportCase;
using kelo::test::smartReportDir;

using kelo::test::ReportProgram;

// Its logger set-up reads the shipped configuration.
const ReportProgram kProgram{"tests/DiskHealth_testbuild", "DiskHealth", true};

class DiskHealthGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(DiskHealthGolden, PrintsTheCaseText) { runSmartReportCase(GetParam(), kProgram); }

INSTANTIATE_TEST_SUITE_P(Cases, DiskHealthGolden, ::testing::ValuesIn(kelo::test::smartReportCases()),
                         kelo::test::smartReportTestName);

// Any isSoftRaid but 0 takes the software-RAID printer: on the same drive it
// prints the member's text (no thresholds), not the controller printer's.
TEST(DiskHealthRaid, NonZeroSoftRaidTakesTheSoftwareRaidPrinter) {
    ASSERT_NE(readText(smartReportDir() + "/raid-softraid-member.out"),
              readText(smartReportDir() + "/raid-sata-good.out"));
    runSmartReportCase("raid-softraid-member", kProgram, {"RAID", "16777216", "8", "2"});
}

}  // namespace
