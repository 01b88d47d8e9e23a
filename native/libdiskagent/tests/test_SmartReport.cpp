// The SMART report against its golden files: each case of tests/smart-report
// names a command line of the report program, the fake vendor library's
// scenario and the virtual drives of a private /dev; the report driver, run
// from a test install root like the report program, must print the case's
// text byte for byte.
#include "lib/common/foundation/values/CommonUtil.h"
#include "native/libdiskagent/tests/SmartReportCase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <set>
#include <sstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string goldenDir() { return kelo::test::smartReportDir(); }

// The parameter is the name of one case.
class SmartReportGolden : public ::testing::TestWithParam<std::string> {};

// The driver in a private /dev holding the case's drives; its exit status
// is the report program's (1 after a printer's negative result).
TEST_P(SmartReportGolden, PrintsTheCaseText) {
    kelo::test::runSmartReportCase(GetParam(), {"tests/smart_report_driver", "smart_report_driver"});
}

// ---- The collector's reading of a report, to hold each case's parse
// result to its text (the parser itself lives with the collector). ----

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Only a word made up of digits becomes a number; a sign, a unit or a hex prefix gives the
// fallback instead.
json integerOr(const std::string& word, json otherwise) {
    return kelo::CommonUtil::allDigits(word) ? json(std::stoull(word)) : otherwise;
}

// A label's value: the first line holding it, after its last occurrence and
// the first separator; "failed" or "not available" count as absent.
json sasValue(const std::vector<std::string>& lines, const std::string& label, char separator, char kind) {
    for (const auto& line : lines) {
        const size_t at = line.rfind(label);
        if (line.find(label) == std::string::npos) continue;
        std::string value = trimmed(line.substr(at + label.size()));
        // Without a separator the text right after the label is the value.
        if (const size_t cut = value.find(separator); cut != std::string::npos) value = trimmed(value.substr(cut + 1));
        // This ends the search: a later line with the same label is not tried.
        if (value.find("failed") != std::string::npos || value.find("not available") != std::string::npos) return nullptr;
        // Kind 't' keeps the whole text, 'i' takes the first word as an integer, so "40 C" gives
        // 40, and 'n' takes it as a decimal number.
        if (kind == 't') return value;
        auto first = words(value);
        // "Other Error Count = N" of the direct report is read as N.
        if (!first.empty() && first[0] == "=") first.erase(first.begin());
        if (first.empty()) return nullptr;
        if (kind == 'i') return integerOr(first[0], nullptr);
        char* end = nullptr;
        const double number = std::strtod(first[0].c_str(), &end);
        // The whole word must be a number; trailing characters make the value null.
        if (end == first[0].c_str() || *end != 0) return nullptr;
        // Rounds to two decimals: 1234.567 becomes 123456.7, then 123457, then 1234.57.
        return std::round(number * 100) / 100;
    }
    return nullptr;
}

json readSas(const std::string& text) {
    // Each entry holds the key in the parse result, the label in the report, the separator before
    // the value and the kind of value.
    static const std::tuple<const char*, const char*, char, char> kLabels[] = {
        {"ElementsInGrownDefectList", "Elements in grown defect list", ':', 'i'},
        {"ElementsInPrimaryDefectList", "Elements in primary defect list", ':', 'i'},
        {"DriveTemperature", "Current Drive Temperature", ':', 'i'},
        {"TripTemperature", "Drive Trip Temperature", ':', 'i'},
        {"MediaErrorCount", "Media Error Count", ':', 'i'},
        {"OtherErrorCount", "Other Error Count", ':', 'i'},
        {"PredFailCount", "Pred Fail Count", ':', 'i'},
        {"LastPredFailEventSeqNum", "Last Pred Fail Event SeqNum", ':', 'i'},
        {"ManufacturedInWeekOfYear", "Manufactured", ':', 't'},
        {"BlocksSentToInitiator", "Blocks sent to initiator", '=', 'i'},
        {"BlocksReceivedFromInitiator", "Blocks received from initiator", '=', 'i'},
        {"HoursOfPoweredUp", "number of hours powered up", '=', 'n'},
        {"MinutesUntilNextInternalSMARTTest", "number of minutes until next internal SMART test", '=', 'i'},
        {"SSMediaUsedEnduranceIndicator", "percentage used", '=', 'i'},
        {"HostWrittenMiB", "Total amount of host data written", ':', 'n'},
        {"NandWrittenMiB", "Total amount of nand data written", ':', 'n'},
    };
    const auto lines = linesOf(text);
    json values = json::object();
    // Each key is set even when its value is null, because the result is later compared as a whole
    // object and a missing key would differ from a null one.
    for (const auto& [key, label, separator, kind] : kLabels) values[key] = sasValue(lines, label, separator, kind);
    return values;
}

// Ten-field rows: integers where all digits, else null (SATA) or the text (0xCF).
json attributeRow(const std::vector<std::string>& f, bool keepText) {
    auto number = [&](const std::string& word) { return integerOr(word, keepText ? json(word) : json(nullptr)); };
    // Reads f[0] to f[9], so a row needs at least ten words; further words, such as a remark after
    // the raw value, are dropped.
    return {{"ID#", number(f[0])},    {"ATTRIBUTE_NAME", f[1]}, {"FLAG", f[2]},        {"VALUE", number(f[3])},
            {"WORST", number(f[4])},  {"THRESHOLD", number(f[5])}, {"TYPE", f[6]},     {"UPDATED", f[7]},
            {"WHEN_FAILED", f[8] == "-" ? json(nullptr) : json(f[8])}, {"RAW_VALUE", number(f[9])}};
}

json readSata(const std::string& text) {
    const auto lines = linesOf(text);
    json values = json::object();
    values["AttributeRevisionNumber"] = nullptr;
    for (const auto& line : lines) {
        if (line.find("REVISION NUMBER") == std::string::npos) continue;
        // If the line has no colon, find gives npos and adding 1 wraps to 0, so the whole line is
        // taken and, not being all digits, gives null.
        values["AttributeRevisionNumber"] = integerOr(trimmed(line.substr(line.find(':') + 1)), nullptr);
        // Only the first such line counts. The heading of the 0xCF table also contains these words
        // and would otherwise overwrite the number.
        break;
    }
    size_t at = 0;
    while (at < lines.size() && lines[at].find("RAW_VALUE") == std::string::npos) ++at;
    // Without a table the result has just these two keys; the counts and derived values below are
    // left out, not set to null.
    if (at == lines.size()) {
        values["AttributeItemList"] = nullptr;
        return values;
    }
    json items = json::array();
    std::set<std::string> ids;
    for (++at; at < lines.size() && lines[at].find("TOVANE SMART ATTRIBUTES DATA") == std::string::npos; ++at) {
        const auto f = words(lines[at]);
        // The size is tested first, so a short line does not use up an ID. Of several rows with
        // the same ID only the first is kept.
        if (f.size() < 10 || !ids.insert(f[0]).second) continue;
        items.push_back(attributeRow(f, false));
    }
    values["AttributeItemList"] = items;
    // The spelling of the key is part of the comparison with the parse files.
    values["AttributesItemsNumeber"] = items.size();
    values["HoursOfPoweredUp"] = values["DriveTemperature"] = values["MediaWearout"] = nullptr;
    for (const auto& item : items) {
        if (item["ID#"] == 9) values["HoursOfPoweredUp"] = item["RAW_VALUE"];
        // Attribute 194 takes precedence for the temperature: it replaces a value from 190, while
        // 190 is used only as long as there is none.
        if (item["ID#"] == 194 || (item["ID#"] == 190 && values["DriveTemperature"].is_null())) {
            values["DriveTemperature"] = item["RAW_VALUE"];
        }
        // The normalised value counts down from 100, so a VALUE of 97 gives a wearout of 3.
        if (item["ID#"] == 233) values["MediaWearout"] = 100 - item["VALUE"].get<int>();
    }
    // Stays an empty list when the report has no 0xCF section, in which case the keys set further
    // down are absent.
    values["SupportSet"] = json::array();
    if (text.find("Tovane Defined SMART Attributes of 0xCF Log:") == std::string::npos) return values;
    values["SupportSet"].push_back("0xCF");
    // 207 is 0xCF in decimal.
    values["TovaneSpecificLogPages"] = {207};
    json cfItems = json::array();
    bool inTable = false;
    for (const auto& line : lines) {
        // The order of the branches matters. The revision line is caught first so that it never
        // becomes a row, and the "0xCF Log:" title is tested last, so the title that opens the
        // table is not read as a row either. After it, each line that is not blank and not the
        // revision line is a row.
        if (line.find("LOG PAGE 0XCF TOVANE SMART ATTRIBUTES DATA REVISION NUMBER") != std::string::npos) {
            values["TovaneDefinedAttributeRevisionNumber"] = trimmed(line.substr(line.find(':') + 1));
        } else if (inTable && !trimmed(line).empty()) {
            cfItems.push_back(attributeRow(words(line), true));
        } else if (line.find("0xCF Log:") != std::string::npos) {
            inTable = true;
        }
    }
    values["TovaneDefinedAttributeItemList"] = cfItems;
    values["TovaneDefinedAttributesItemsNumeber"] = cfItems.size();
    return values;
}

// Every case's parse result is what its text gives.
TEST(SmartReportParse, CaseResultsMatchTheirTexts) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(goldenDir())) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".parse.json";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.insert(name.substr(0, name.size() - suffix.size()));
        }
    }
    // With no cases found the loop below would check nothing and still pass.
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        const json parse = json::parse(kelo::test::readText(goldenDir() + "/" + name + ".parse.json"));
        const std::string text = kelo::test::readText(goldenDir() + "/" + name + ".out");
        // A case without a parser has only its printed text to check, which the golden test does.
        if (parse["parser"].is_null()) continue;
        const json read = parse["parser"] == "SAS" ? readSas(text) : readSata(text);
        EXPECT_EQ(read, parse["values"]) << name;
    }
}

// Makes each case a test of its own, so a single one can be picked by name with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, SmartReportGolden, ::testing::ValuesIn(kelo::test::smartReportCases()),
                         kelo::test::smartReportTestName);

}  // namespace
