// The SMART report reader against the golden reports that the storage
// library's printers are held to: every case's text gives its parse file.
#include "lib/common/raidAndDisk/SmartText.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo::test {
namespace {

// A file that cannot be opened gives an empty string and no error of its own, so a missing report
// shows up as values that differ.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each golden case is a pair in one folder: x.parse.json names the parser and the values it must
// give, and x.out holds the report text.
TEST(SmartText, EveryGoldenReportGivesItsParseResult) {
    const std::filesystem::path folder = TempInstallRoot::sourceDir() + "/native/libdiskagent/tests/smart-report";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".parse.json")) continue;
        const std::string caseName = name.substr(0, name.size() - std::string(".parse.json").size());
        SCOPED_TRACE(caseName);
        const Value expected = Value::parse(readFile(entry.path()));
        // A case without a parser is skipped before the count, so it does not help to reach the
        // minimum at the end.
        if (expected["parser"].is_null()) continue;
        const std::string report = readFile(folder / (caseName + ".out"));
        Value parsed;
        if (expected["parser"] == "SAS") {
            parsed = SmartText::parseSAS(report);
        } else {
            parsed = SmartText::parseSATA(report);
            // parseSATA leaves the 0xCF page to its caller, so the test joins the two results here
            // before comparing. The key is matched in exactly this spelling.
            if (parsed.contains("AttributesItemsNumeber")) {
                parsed["SupportSet"] = Value::array();
                if (SmartText::hasCfSection(report)) {
                    parsed["SupportSet"].push_back(SmartText::CF_PAGE);
                    parsed.update(SmartText::parseCF(report, Value::array()));
                }
            }
        }
        // Only keys named in the golden file are compared; an extra key in the parse result goes
        // unnoticed.
        for (const auto& [key, value] : expected["values"].items()) EXPECT_EQ(parsed[key], value) << key;
        ++checked;
    }
    // Without this floor an empty folder or a changed file suffix would let the test pass with
    // nothing compared.
    EXPECT_GE(checked, 20);
}

TEST(SmartText, LabelsAndTableRowsAsTheReportPrintsThem) {
    const Value sas = SmartText::parseSAS(
        "Current Drive Temperature or Drive Trip Temperature: [not available]\n"
        "Manufactured in week 12 of year 2019\n"
        "number of hours powered up = 1234.567 h\n"
        "Elements in grown defect list: failed\n"
        "Other Error Count = 5\n");
    // One line carries both temperature labels, so its "[not available]" makes both values null.
    EXPECT_TRUE(sas["DriveTemperature"].is_null());
    EXPECT_TRUE(sas["TripTemperature"].is_null());
    EXPECT_EQ(sas["ManufacturedInWeekOfYear"], "in week 12 of year 2019");
    // The hours are rounded to two decimals: 1234.567 becomes 1234.57.
    EXPECT_EQ(sas["HoursOfPoweredUp"], 1234.57);
    EXPECT_TRUE(sas["ElementsInGrownDefectList"].is_null());
    EXPECT_EQ(sas["OtherErrorCount"], 5);
    EXPECT_TRUE(sas["MediaErrorCount"].is_null());

    const std::string header =
        "ID# ATTRIBUTE_NAME FLAG VALUE WORST THRESH TYPE UPDATED WHEN_FAILED RAW_VALUE\n";
    const std::string row190 = "190 AIRFLOW 0x0022 065 050 000 Old_age Always - 35 (Min/Max 20/45)\n";
    const std::string row194 = "194 DISK_TEMPERATURE_CELSIUS 0x0022 070 060 000 Old_age Always - 30\n";
    // Row 194 gives the temperature whichever row comes first, and row 190 serves only when 194 is
    // absent. In the last case the repeated 194 counts once and the short row is dropped, which
    // leaves 194 and 233 as the two items.
    const struct {
        std::string table;
        Value temperature;
        size_t items;
    } cases[] = {
        {row190 + row194, 30, 2},
        {row194 + row190, 30, 2},
        {row190, 35, 1},
        {row194 + row194 + "233 WEAR 0x0032 097 097 000 Old_age Always FAILING_NOW 0\nshort row\n", 30, 2},
    };
    for (const auto& c : cases) {
        const Value sata = SmartText::parseSATA(header + c.table);
        EXPECT_EQ(sata["DriveTemperature"], c.temperature) << c.table;
        EXPECT_EQ(sata["AttributesItemsNumeber"], c.items) << c.table;
    }
    const Value worn = SmartText::parseSATA(header + cases[3].table);
    // The wear is what is missing from 100 in the row's VALUE column: 100 - 097 = 3.
    EXPECT_EQ(worn[std::string(SmartText::MEDIA_WEAROUT)], 3);
    EXPECT_EQ(worn["AttributeItemList"][1]["WHEN_FAILED"], "FAILING_NOW");
    EXPECT_TRUE(SmartText::parseSATA("no table\n")["AttributeItemList"].is_null());
}

TEST(SmartText, SweepReadsTemperatureAndMediaType) {
    // In the second case the unavailable temperature line settles the answer, and the 30 in row
    // 194 below it is not used. The last two cases show that QRVX-T alone does not make an SSD,
    // while the line that also has TOVANE does.
    const struct {
        std::string text;
        std::optional<int64_t> temperature;
        std::string media;
    } cases[] = {
        {"Current Drive Temperature: 41 C\n", 41, "HDD"},
        {"Current Drive Temperature: [not available]\n194 DISK_TEMPERATURE_CELSIUS 0x22 70 60 0 Old Always - 30\n",
         std::nullopt, "HDD"},
        {"194 DISK_TEMPERATURE_CELSIUS 0x22 70 60 0 Old Always - 33\n233 DISK_MEDIA_WEAROUT_INDICATOR\n", 33, "SSD"},
        {"194 DISK_TEMPERATURE_CELSIUS 0x22 70 60 0 Old Always -\nQRVX-T TOVANE\n", std::nullopt, "SSD"},
        {"QRVX-T only\n", std::nullopt, "HDD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SmartText::temperature(c.text), c.temperature) << c.text;
        EXPECT_EQ(SmartText::mediaType(c.text), c.media) << c.text;
    }
}

}  // namespace
}  // namespace kelo::test
