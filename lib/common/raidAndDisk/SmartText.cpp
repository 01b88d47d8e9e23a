/*
 * Turns the text of a SMART report into record values by plain line scans. Each parser splits its
 * text into lines afresh and keeps nothing between calls, so the calls may come in any order. SAS
 * values are found by their labels, while the SATA and 0xCF tables are cut into whitespace fields
 * that go through one shared row builder. In the SAS and SATA records a number that cannot be read
 * becomes null; a 0xCF row keeps its text instead.
 */
#include "lib/common/raidAndDisk/SmartText.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

namespace kelo::SmartText {

namespace {

log::Logger& logger() { return log::commonLogger(); }

using text::allDigits;

// The whole text must be one unsigned number: "36" gives 36, while "36C" gives null because the
// scan stops before the end. 18446744073709551616, one above the 64-bit range, makes from_chars
// report an error and gives null as well.
Value wholeNumber(std::string_view text) {
    if (!allDigits(text)) return Value();
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return Value();
    return number;
}

std::string trimmed(std::string_view text) { return text::strip(std::string(text)); }

// Integer and Number read the first word of the value, Number also accepting a decimal fraction;
// Text keeps the whole remainder of the line.
enum class Kind { Integer, Number, Text };

struct Label {
    std::string_view key, label;
    std::string_view separators;  // any of them ends the label part
    Kind kind;
};

// "Other Error Count" is printed with ":" behind a controller and with "="
// on a direct disk; both are read.
constexpr Label SAS_LABELS[] = {
    {"ElementsInGrownDefectList", "Elements in grown defect list", ":", Kind::Integer},
    {"ElementsInPrimaryDefectList", "Elements in primary defect list", ":", Kind::Integer},
    {"DriveTemperature", "Current Drive Temperature", ":", Kind::Integer},
    {"TripTemperature", "Drive Trip Temperature", ":", Kind::Integer},
    {"MediaErrorCount", "Media Error Count", ":", Kind::Integer},
    {"OtherErrorCount", "Other Error Count", ":=", Kind::Integer},
    {"PredFailCount", "Pred Fail Count", ":", Kind::Integer},
    {"LastPredFailEventSeqNum", "Last Pred Fail Event SeqNum", ":", Kind::Integer},
    {"ManufacturedInWeekOfYear", "Manufactured", ":", Kind::Text},
    {"BlocksSentToInitiator", "Blocks sent to initiator", "=", Kind::Integer},
    {"BlocksReceivedFromInitiator", "Blocks received from initiator", "=", Kind::Integer},
    {"HoursOfPoweredUp", "number of hours powered up", "=", Kind::Number},
    {"MinutesUntilNextInternalSMARTTest", "number of minutes until next internal SMART test", "=", Kind::Integer},
    {"SSMediaUsedEnduranceIndicator", "percentage used", "=", Kind::Integer},
    {"HostWrittenMiB", "Total amount of host data written", ":", Kind::Number},
    {"NandWrittenMiB", "Total amount of nand data written", ":", Kind::Number},
};

// The first line holding the label decides, even when its value turns out unreadable; later lines
// are not tried. For "Current Drive Temperature:     36 C" the rest after the label is ":     36
// C", the cut at ":" leaves "36 C", and its first word gives 36.
Value labelValue(const std::vector<std::string>& all, const Label& label) {
    for (const std::string_view line : all) {
        const size_t at = line.rfind(label.label);
        if (at == std::string_view::npos) continue;
        std::string value = trimmed(line.substr(at + label.label.size()));
        const size_t separator = value.find_first_of(label.separators);
        // A line without the separator keeps all the text after the label, so "Manufactured in
        // week 12 of year 2019" yields "in week 12 of year 2019".
        if (separator != std::string::npos) value = trimmed(std::string_view(value).substr(separator + 1));
        // This comes before the split by kind, so such a message is not stored as a Text value
        // either.
        if (value.find("failed") != std::string::npos || value.find("not available") != std::string::npos)
            return Value();
        if (label.kind == Kind::Text) return value;
        const auto parts = text::fields(value);
        if (parts.empty()) return Value();
        if (label.kind == Kind::Integer) return wholeNumber(parts[0]);
        static const Regex decimal(R"(^[0-9]+(\.[0-9]+)?$)");
        // The pattern is tested before std::stod, which would throw on a word and would read 12
        // out of "12abc".
        if (!decimal.fullMatch(parts[0])) return Value();
        return BaseLibClass::float_round(std::stod(parts[0]));
    }
    logger().debug("Can not find %s in smart info.", label.key);
    return Value();
}

// The order is the column order of the report table; attributeItem pairs key i with field i.
constexpr std::string_view ITEM_KEYS[] = {"ID#",  "ATTRIBUTE_NAME", "FLAG",        "VALUE",    "WORST",
                                          "THRESHOLD", "TYPE",      "UPDATED",     "WHEN_FAILED", "RAW_VALUE"};

// One table row as an item; the numeric fields as integers, else null (the
// SATA table) or the text (the 0xCF table).
Value attributeItem(const std::vector<std::string>& fields, bool keepText) {
    // The caller must pass at least ten fields. Words after the tenth, such as extra text behind
    // the raw value, are dropped.
    Value item = Value::object();
    for (size_t i = 0; i < 10; ++i) {
        const std::string_view key = ITEM_KEYS[i];
        const std::string& field = fields[i];
        Value value = field;
        if (key == "ID#" || key == "VALUE" || key == "WORST" || key == "THRESHOLD" || key == "RAW_VALUE") {
            value = wholeNumber(field);
            if (value.is_null() && keepText) value = field;
        } else if (key == "WHEN_FAILED" && field == "-") {
            // A dash in this column stands for "not failed" and is stored as null.
            value = Value();
        }
        item[std::string(key)] = std::move(value);
    }
    return item;
}

// The first line with the words decides: "REVISION NUMBER: 16" gives 16, and a line without a
// colon gives null.
Value revisionNumber(const std::vector<std::string>& all) {
    for (const std::string_view line : all) {
        if (line.find("REVISION NUMBER") == std::string_view::npos) continue;
        const size_t colon = line.find(':');
        return colon == std::string_view::npos ? Value() : wholeNumber(trimmed(line.substr(colon + 1)));
    }
    return Value();
}

}  // namespace

// Every key of the label table is present in the result, with null where the report has no
// readable value.
Value parseSAS(std::string_view text) {
    const auto all = text::lines(text);
    Value values = Value::object();
    for (const auto& label : SAS_LABELS) values[std::string(label.key)] = labelValue(all, label);
    return values;
}

Value parseSATA(std::string_view text) {
    const auto all = text::lines(text);
    Value values = Value::object();
    values["AttributeRevisionNumber"] = revisionNumber(all);
    const auto header = std::find_if(all.begin(), all.end(),
                                     [](const std::string& line) { return line.find("RAW_VALUE") != std::string_view::npos; });
    if (header == all.end()) {
        // Null tells "no table" apart from the empty list that a header without usable rows gives.
        values["AttributeItemList"] = Value();
        return values;
    }
    Value list = Value::array();
    std::set<std::string> seen;
    bool has194 = false;
    for (auto it = header + 1; it != all.end(); ++it) {
        // The heading of the 0xCF section ends the SATA table; without this stop its rows would be
        // taken as SATA attributes.
        if (it->find("TOVANE SMART ATTRIBUTES DATA") != std::string_view::npos) break;
        const auto fields = text::fields(*it);
        // The length is tested first, so a short line does not use up its first word as an ID. Of
        // rows with the same ID the first one wins.
        if (fields.size() < 10 || !seen.insert(fields[0]).second) continue;
        Value item = attributeItem(fields, false);
        const Value& id = item["ID#"];
        if (id == 9) values["HoursOfPoweredUp"] = item["RAW_VALUE"];
        if (id == 194) {
            values["DriveTemperature"] = item["RAW_VALUE"];
            has194 = true;
        }
        // Row 194 beats row 190 in either order: a 190 read earlier is overwritten by 194, and one
        // read later is held back by has194.
        if (id == 190 && !has194) values["DriveTemperature"] = item["RAW_VALUE"];
        // A normalised value of 97 gives a wear-out of 3. When VALUE is not a number the key is
        // left out.
        if (id == 233 && item["VALUE"].is_number_integer())
            values[std::string(MEDIA_WEAROUT)] = 100 - item["VALUE"].get<int64_t>();
        // The move comes last because id refers into item.
        list.push_back(std::move(item));
    }
    // The count must be taken before the next statement moves the list away.
    values["AttributesItemsNumeber"] = list.size();
    values["AttributeItemList"] = std::move(list);
    return values;
}

bool hasCfSection(std::string_view text) { return text.find(CF_SECTION) != std::string_view::npos; }

// Without the revision line the result holds just a null item list, and logPages is not passed on.
Value parseCF(std::string_view text, const Value& logPages) {
    const auto all = text::lines(text);
    Value values = Value::object();
    const auto revision = std::find_if(all.begin(), all.end(), [](const std::string& line) {
        return line.find("LOG PAGE 0XCF TOVANE SMART ATTRIBUTES DATA REVISION NUMBER") != std::string_view::npos;
    });
    if (revision == all.end()) {
        values["TovaneDefinedAttributeItemList"] = Value();
        return values;
    }
    Value pages = logPages.is_array() ? logPages : Value::array();
    // The page number is added once, so a list that already has 207 comes back unchanged.
    if (std::find(pages.begin(), pages.end(), Value(CF_LOG_PAGE)) == pages.end()) pages.push_back(CF_LOG_PAGE);
    values["TovaneSpecificLogPages"] = std::move(pages);
    const size_t colon = revision->find(':');
    values["TovaneDefinedAttributeRevisionNumber"] =
        colon == std::string_view::npos ? Value() : Value(trimmed(std::string_view(*revision).substr(colon + 1)));
    Value list = Value::array();
    const auto start = std::find_if(all.begin(), all.end(),
                                    [](const std::string& line) { return line.find("0xCF Log:") != std::string_view::npos; });
    // With a revision line but no "0xCF Log:" line the list stays empty and the count is 0. Unlike
    // in parseSATA, repeated IDs are all kept.
    if (start != all.end()) {
        for (auto it = start + 1; it != all.end(); ++it) {
            const auto fields = text::fields(*it);
            // A row too short for the ten fields is not printed by the report.
            if (fields.size() < 10) continue;
            list.push_back(attributeItem(fields, true));
        }
    }
    values["TovaneDefinedAttributesItemsNumeber"] = list.size();
    values["TovaneDefinedAttributeItemList"] = std::move(list);
    return values;
}

std::optional<int64_t> temperature(std::string_view text) {
    const auto all = text::lines(text);
    // None means no matching line so far; an empty string means a line was found without a
    // reading, which stops the search for a fallback row.
    std::optional<std::string> found;
    for (const std::string_view line : all) {
        const size_t at = line.find("Current Drive Temperature:");
        if (at == std::string_view::npos) continue;
        const auto parts = text::fields(line.substr(line.find(':', at) + 1));
        found = parts.empty() ? std::string() : parts[0];
        break;
    }
    // The SATA table: the 194 row, else the 190 row, as the drive record
    // takes them; a row whose reading the report could not print gives none.
    static const Regex rows[] = {Regex(R"(194 DISK_TEMPERATURE_CELSIUS)"),
                                 Regex(R"(190 DISK_AIRFLOW_TEMPERATURE_CEL)")};
    // The patterns are the outer loop, so a 194 row wins even when a 190 row stands above it in
    // the text.
    for (const Regex& row : rows) {
        if (found) break;
        for (const std::string_view line : all) {
            if (!row.search(line)) continue;
            const auto parts = text::fields(line);
            // Field 9 is the raw value: in "194 DISK_TEMPERATURE_CELSIUS 0x0022 064 052 000
            // Old_age Always - 36" it is 36.
            found = parts.size() >= 10 ? parts[9] : std::string();
            break;
        }
    }
    if (!found || !allDigits(*found)) {
        logger().debug("No temperature in the smart info.");
        return std::nullopt;
    }
    const Value value = wholeNumber(*found);
    // Digits that overflow 64 bits pass the test above but come back as null here.
    if (!value.is_number_integer()) return std::nullopt;
    return value.get<int64_t>();
}

// One wear-related attribute name is enough for "SSD". "HDD" is the fallback, so an empty text
// gives it too.
std::string mediaType(std::string_view text) {
    for (const std::string_view mark : {"DISK_MEDIA_WEAROUT_INDICATOR", "DISK_ERASE_FAIL_COUNT", "DISK_WEAR_LEVELING_COUNT"})
        if (text.find(mark) != std::string_view::npos) return "SSD";
    // Both marks must occur, though not on the same line.
    if (text.find("QRVX-T") != std::string_view::npos && text.find("TOVANE") != std::string_view::npos) return "SSD";
    return "HDD";
}

}  // namespace kelo::SmartText
