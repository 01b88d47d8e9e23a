// The report printers in process: the raw-value forms, the attribute
// table's rules and the standalone blocks, their standard output captured.
#include "native/libdiskagent/src/Internal.h"
#include "native/libdiskagent/tests/ControllerWorld.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "sim/vdrive/VirtualDrive.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Entry = std::array<uint8_t, 12>;

// An attribute entry: id, flags, value, worst, the six raw bytes, byte 11.
Entry entry(uint8_t id, std::array<uint8_t, 6> raw, uint16_t flags = 0x0032, uint8_t value = 100, uint8_t worst = 100,
            uint8_t last = 0) {
    // The 16-bit flags are stored low byte first, so 0x000B becomes 0B 00 in bytes 1 and 2; value
    // and worst follow, and the raw bytes fill bytes 5 to 10.
    return {id, static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8), value, worst, raw[0], raw[1], raw[2],
            raw[3], raw[4], raw[5], last};
}

// Splits a number into the six raw bytes, lowest first: 4660, which is 0x1234, gives 34 12 00 00
// 00 00. Bits above the 48th are dropped.
std::array<uint8_t, 6> raw48(uint64_t value) {
    std::array<uint8_t, 6> bytes{};
    for (size_t i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

// Runs print with standard output redirected and returns what was written. A check that fails
// inside print reports to standard output too, so its message lands in the returned text. Captures
// can't be nested, as gtest allows one at a time.
std::string captured(const std::function<void()>& print) {
    ::testing::internal::CaptureStdout();
    print();
    return ::testing::internal::GetCapturedStdout();
}

// SMART data and thresholds sectors from entries (thresholds: id, value).
struct Sectors {
    // Both sectors put 12-byte entries after a two-byte revision, so slot 3 starts at byte 2 + 12
    // * 3 = 38 in each.
    uint8_t data[512] = {};
    uint8_t thresholds[512] = {};
    // The threshold's id is passed apart from the attribute's so that a test can make the two
    // disagree. The slot must be at most 41, whose entry fills bytes 494 to 505 of the 512.
    void put(size_t slot, const Entry& attribute, uint8_t thresholdId, uint8_t threshold) {
        std::memcpy(data + 2 + 12 * slot, attribute.data(), attribute.size());
        thresholds[2 + 12 * slot] = thresholdId;
        thresholds[3 + 12 * slot] = threshold;
    }
};

TEST(ReportRawValue, FormsByIdAndSelector) {
    struct Case {
        const char* what;
        Entry attribute;
        int selector;  // -1: no selector table
        const char* text;
    };
    // The raw bytes combine low byte first. Spin-up 5A 01 00 02 is the words 0x015A = 346 and
    // 0x0200 = 512. When a temperature has no usable range, the bytes above it are listed from
    // byte 5 down to byte 2: 32 00 14 00 2D 00 gives "50 (0 45 0 20)", because 50 lies outside 20
    // to 45. With selector 255 the number appears twice, 4660 and 4660 again, since the selector's
    // text stays and the usual text is added after it; with 253 the usual text replaces it.
    const Case cases[] = {
        {"spin-up with its average", entry(3, {0x5A, 0x01, 0x00, 0x02, 0x00, 0x00}), -1, "346 (Average 512)"},
        {"spin-up without one", entry(3, {0x5A, 0x01, 0x00, 0x00, 0x00, 0x00}), -1, "346"},
        {"power-on, low 24 bits", entry(9, raw48(0x0001050004D2ull)), -1, "1234"},
        {"power-on selector 0", entry(9, raw48(0x0001000004D2ull)), 0, "1234"},
        {"power-on in minutes", entry(9, raw48(125)), 1, "2h+05m"},
        {"power-on in seconds", entry(9, raw48(3725)), 3, "1h+02m+05s"},
        {"power-on in half-minutes", entry(9, raw48(250)), 4, "2h+05m"},
        {"temperature in its range", entry(194, {0x24, 0x00, 0x14, 0x00, 0x2D, 0x00}), -1, "36 (Lifetime Min/Max 20/45)"},
        {"temperature outside it", entry(194, {0x32, 0x00, 0x14, 0x00, 0x2D, 0x00}), -1, "50 (0 45 0 20)"},
        {"temperature alone", entry(194, {0x1E, 0, 0, 0, 0, 0}), -1, "30"},
        {"range of the two bytes", entry(194, {0x28, 0x00, 0x14, 0x32, 0x00, 0x00}), -1, "40 (Lifetime Min/Max 20/50)"},
        {"range up to word 2", entry(190, {0x1E, 0x00, 0x00, 0x00, 0x3C, 0x00}), -1, "30 (Lifetime Min/Max 0/60)"},
        {"no range", entry(190, {0x1E, 0x00, 0x14, 0x01, 0x3C, 0x00}), -1, "30 (0 60 1 20)"},
        {"range of the bytes above it", entry(194, {0x25, 0x19, 0x25, 0x00, 0x00, 0x00}), -1, "37 (Lifetime Min/Max 25/37)"},
        {"range below zero", entry(194, {0x05, 0x00, 0xEC, 0x00, 0x30, 0x00}), -1, "5 (Lifetime Min/Max -20/48)"},
        {"temperature byte above 127", entry(194, {0xC8, 0x00, 0x00, 0x00, 0x00, 0x00}), -1, "[not available]"},
        {"temperature byte 0", entry(190, {0x00, 0x00, 0x14, 0x00, 0x2D, 0x00}), -1, "[not available]"},
        {"head flying hours, low 24 bits", entry(240, raw48(0x25A8C274A9E6ull)), -1, "7645670"},
        {"temperature in tenths", entry(194, raw48(365)), 1, "36.5"},
        {"temperature as the raw number", entry(194, {0x24, 0x00, 0x14, 0x00, 0x2D, 0x00}), 2, "193274839076"},
        {"load cycles as two counts", entry(193, {0x01, 0x00, 0x00, 0x02, 0x00, 0x00}), 1, "1/2"},
        {"load cycles", entry(193, raw48(4660)), -1, "4660"},
        {"load cycles, selector 255", entry(193, raw48(4660)), 255, "46604660"},
        {"three words", entry(5, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00}), 254, "3 2 1"},
        {"selector 253 is overwritten", entry(5, raw48(77)), 253, "77"},
        {"reallocations, low 16 bits", entry(196, raw48(0x000100010002ull)), -1, "2"},
        {"pending sectors, all 48 bits", entry(197, raw48(0x000100000002ull)), -1, "4294967298"},
        {"any other id, all 48 bits", entry(12, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1, "281474976710655"},
    };
    for (const auto& c : cases) {
        uint8_t selectors[256] = {};
        // The table has one selector byte per attribute id. Only the tested id's byte is set, and
        // a selector of 0 prints the same as having no table at all: both give 1234 for the
        // power-on value.
        if (c.selector >= 0) selectors[c.attribute[0]] = static_cast<uint8_t>(c.selector);
        char text[64] = {};
        // Case -1 passes a null table, which is valid input, unlike the null attribute checked
        // after the loop.
        EXPECT_EQ(storelib_ata_print_smart_attrib_rawvalue(text, sizeof text, c.attribute.data(),
                                                           c.selector >= 0 ? selectors : nullptr),
                  0)
            << c.what;
        EXPECT_STREQ(text, c.text) << c.what;
    }
    char text[64] = {};
    EXPECT_EQ(storelib_ata_print_smart_attrib_rawvalue(text, sizeof text, nullptr, nullptr), -8004);
}

TEST(ReportRawValue, SelectorStepAlone) {
    // The bytes form the number 0x20001 = 131073, the value handed over with selector 255 below.
    const Entry attribute = entry(5, {0x01, 0x00, 0x02, 0x00, 0x00, 0x00});
    char text[64] = {};
    // Selector 253 lists the raw bytes from the highest down, each followed by a space. The number
    // argument is 0 here, so the text can only come from the entry itself.
    EXPECT_EQ(storelib_ata_print_smart_attrib_rawvalue_check_sel(text, sizeof text, attribute.data(), 253, 0), 0);
    EXPECT_STREQ(text, "0 0 0 2 0 1 ");
    EXPECT_EQ(storelib_ata_print_smart_attrib_rawvalue_check_sel(text, sizeof text, attribute.data(), 255, 131073), 0);
    EXPECT_STREQ(text, "131073");
    // A selector this step doesn't handle must return 0 and leave the buffer alone; the marker
    // text shows whether anything was written.
    std::strcpy(text, "kept");
    EXPECT_EQ(storelib_ata_print_smart_attrib_rawvalue_check_sel(text, sizeof text, attribute.data(), 7, 1), 0);
    EXPECT_STREQ(text, "kept");
}

TEST(ReportTable, RowsThresholdsAndVerdicts) {
    // Slot 2 is left zeroed on purpose: an empty entry is skipped and the rows after it still
    // print. Thresholds are paired by slot. Slot 1 holds one for id 7, so attribute 5 shows "---"
    // and gets no verdict, although 50 is there. Attribute 7 must show 30 from its own slot, where
    // a search by id from the start would have found 50.
    Sectors s;
    s.data[0] = 10;
    s.put(0, entry(1, raw48(0), 0x000B, 100, 100), 1, 0);    // matching zero threshold
    s.put(1, entry(5, raw48(3), 0x0033, 100, 100), 7, 50);   // another attribute's threshold entry
    // A value equal to its threshold already counts as failing: 30 <= 30 gives FAILING_NOW. In the
    // next row the value 90 is above 45 but the worst, 40, is not, which gives In_the_past.
    s.put(3, entry(7, raw48(0), 0x000F, 30, 30), 7, 30);     // at its threshold now
    s.put(4, entry(10, raw48(0), 0x0013, 90, 40), 10, 45);   // below it once
    s.put(5, entry(226, raw48(9), 0x0032, 100, 100), 226, 0);
    const std::string text = captured([&] { EXPECT_EQ(storelib_print_smart_attrib_with_thres(s.data, s.thresholds, "INTEL SSDSC2KB"), 0); });
    // The low flag bits choose two of the columns: bit 0 set prints Pre-fail, otherwise Old_age,
    // and bit 1 set prints Always. So 0x000b is Pre-fail and 0x0032 is Old_age, both Always.
    EXPECT_EQ(text,
              "SMART ATTRIBUTES DATA STRUCTURE REVISION NUMBER: 10\n"
              "VENDOR SPECIFIC SMART ATTRIBUTES WITH THRESHOLDS:\n"
              "ID# ATTRIBUTE_NAME                FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
              "  1 DISK_RAW_READ_ERROR_RATE      0x000b   100   100   000    Pre-fail  Always       -       0\n"
              "  5 DISK_REALLOCATED_SECTOR_CT    0x0033   100   100   ---    Pre-fail  Always       -       3\n"
              "  7 DISK_SEEK_ERROR_RATE          0x000f   030   030   030    Pre-fail  Always   FAILING_NOW 0\n"
              " 10 DISK_SPIN_RETRY_COUNT         0x0013   090   040   045    Pre-fail  Always   In_the_past 0\n"
              "226 DISK_WORKLD_MEDIA_WEAR_INDIC  0x0032   100   100   000    Old_age   Always       -       9\n");
}

// Cuts a raw text down to its leading number, "36 (Lifetime Min/Max 20/45)" to "36". Text without
// a space comes back whole, since find then returns npos.
std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// The table as the direct report prints it, from the SMART data and
// thresholds read through the library, beside Debian's smartctl reading the
// same virtual drive: every id with all six raw bytes set, and attributes
// 190 and 194 with the bytes of a lifetime range in each layout and with
// bytes that are no reading.
TEST(ReportTable, RawValuesAsSmartctlReadsThem) {
    std::vector<std::pair<int, uint64_t>> attributes;
    // Six different nonzero bytes make a wrong width or byte order change the printed number for
    // any id.
    for (int id = 1; id <= 255; ++id) attributes.emplace_back(id, 0x665544332211ull);
    const char* const temperatures[] = {
        "24 00 14 00 2d 00", "32 00 14 00 2d 00", "1e 00 00 00 00 00", "28 00 14 32 00 00", "1e 00 00 00 3c 00",
        "1e 00 14 01 3c 00", "25 19 25 00 00 00", "25 30 19 00 00 00", "25 00 19 30 00 00", "25 ff 19 30 00 00",
        "25 00 2d 00 14 00", "25 00 19 30 05 01", "25 00 19 30 ff 7f", "25 00 19 30 00 80", "25 00 00 30 00 00",
        "25 00 19 00 00 00", "25 30 00 00 00 00", "25 10 00 00 00 00", "25 00 00 00 00 30", "10 00 19 30 00 00",
        "05 00 ec 00 30 00", "25 00 c4 30 00 00", "25 00 c3 30 00 00", "25 00 19 78 00 00", "25 00 19 79 00 00",
        "25 00 19 00 30 05", "7f 00 19 7f 00 00", "01 00 01 30 00 00", "c8 00 00 00 00 00", "ff ff 00 00 00 00",
        "ff 19 25 00 00 00", "00 00 00 00 00 00", "80 00 00 00 00 00", "fb ff ec ff 30 00"};
    for (const char* hex : temperatures) {
        const auto bytes = kelo::vdrive::fromHex(hex);
        uint64_t raw = 0;
        // The hex strings are in sector order, lowest byte first, so "24 00 14 00 2d 00" becomes
        // 0x002D00140024.
        for (size_t i = 0; i < bytes.size(); ++i) raw |= uint64_t{bytes[i]} << (8 * i);
        attributes.emplace_back(194, raw);
        // The layouts that start with 37 degrees also run as attribute 190, which must read its
        // range by the same rules.
        if (bytes[0] == 0x25) attributes.emplace_back(190, raw);
    }
    // The pattern stops after the second number because smartctl may print more before the closing
    // bracket. The optional minus signs admit ranges below zero, such as ec for -20.
    const std::regex range(R"(\(Min/Max (-?[0-9]+)/(-?[0-9]+))");
    // A SMART data sector has room for 30 attributes, so the list is split into batches, each with
    // a virtual drive of its own. The last batch may be shorter.
    for (size_t first = 0; first < attributes.size(); first += 30) {
        nlohmann::json fixture = kelo::test::driveFixture("sda");
        fixture["attributes"] = nlohmann::json::array();
        for (size_t i = first; i < attributes.size() && i < first + 30; ++i)
            fixture["attributes"].push_back({attributes[i].first, 0x0032, 100, 100, attributes[i].second, 0});
        // The library reads through the open descriptor and smartctl through the path, so both see
        // the same drive while this object lives.
        kelo::test::DriveFile drive(fixture);
        uint8_t values[512] = {};
        uint8_t thresholds[512] = {};
        ASSERT_EQ(disk_ata_read_smart_values(drive.fd(), values), 0);
        ASSERT_EQ(disk_ata_read_smart_thresholds(drive.fd(), thresholds), 0);
        const auto ours = kelo::test::attributeTableRows(
            captured([&] { storelib_print_smart_attrib_with_thres(values, thresholds, "VD-SATA-SSD"); }));
        const auto tool = kelo::test::attributeTableRows(kelo::test::smartctl({"-d", "sat", "-A", drive.path()}));
        // The rows are compared by position, not looked up by id, because 190 and 194 occur many
        // times. Equal counts are therefore required before tool[i] is indexed.
        ASSERT_EQ(ours.size(), tool.size()) << "attributes from " << first;
        for (size_t i = 0; i < ours.size(); ++i) {
            const auto& [id, text] = ours[i];
            const std::string& expected = tool[i].second;
            ASSERT_EQ(id, tool[i].first);
            const std::string what = std::to_string(id) + ": " + text + " | smartctl: " + expected;
            // For the other ids only the number must agree; whatever either program adds after it
            // is not compared.
            if (id != 190 && id != 194) {
                EXPECT_EQ(firstWord(text), firstWord(expected)) << what;
                continue;
            }
            const int celsius = std::stoi(firstWord(expected));
            // Readings from 1 to 127 count, the positive half of a signed byte; the cases 01 and
            // 7f sit on the two edges. A first byte of 00, 80, c8 or ff falls outside whether it
            // is read as signed or unsigned, and there the library must give no number at all.
            if (celsius < 1 || celsius > 127) {
                EXPECT_EQ(text, "[not available]") << what;
                continue;
            }
            EXPECT_EQ(firstWord(text), firstWord(expected)) << what;
            std::smatch bounds;
            // Where smartctl finds a lifetime range, the library must show the same bounds in its
            // own wording. Where it finds none, the library must not claim one either, so the else
            // branch matters as much as this one.
            if (std::regex_search(expected, bounds, range)) {
                const std::string lifetime = "(Lifetime Min/Max " + bounds[1].str() + "/" + bounds[2].str() + ")";
                EXPECT_NE(text.find(lifetime), std::string::npos) << what;
            } else {
                EXPECT_EQ(text.find("Min/Max"), std::string::npos) << what;
            }
        }
    }
}

TEST(ReportTable, EmptySectorAndNullArguments) {
    Sectors s;
    // A revision alone is not enough for output: without any attribute even the heading lines are
    // left out, and the call still succeeds.
    s.data[0] = 10;
    EXPECT_EQ(captured([&] { EXPECT_EQ(storelib_print_smart_attrib_with_thres(s.data, s.thresholds, "X"), 0); }), "");
    EXPECT_EQ(captured([&] { EXPECT_EQ(storelib_print_smart_attrib_with_thres(nullptr, s.thresholds, "X"), -8004); }),
              "");
    EXPECT_EQ(captured([&] { EXPECT_EQ(storelib_print_smart_attrib_with_thres(s.data, s.thresholds, nullptr), -8004); }),
              "");
}

TEST(ReportCfTable, RowsOfTheNamedIds) {
    // Every entry, the header included, takes 12 bytes, and the vector keeps them back to back, so
    // the address of the first one serves as the whole log. Byte 11 holds the threshold here, so
    // no second sector is needed. The erase counts are three 16-bit words: 10, 0, 20, 0, 30, 0
    // reads as min 10, max 20 and avg 30.
    std::vector<Entry> entries = {
        {0, 0x02, 0x00},                                            // header: revision 2
        entry(2, raw48(1234), 0x0032, 100, 100, 0),
        entry(7, raw48(5), 0x0032, 100, 100, 0),                    // no 0xCF name: skipped
        entry(91, {10, 0, 20, 0, 30, 0}, 0x0033, 100, 90, 95),      // past
        entry(104, {1, 0, 2, 0, 3, 0}, 0x0002, 80, 80, 10),         // fine
        entry(5, raw48(987654), 0x0030, 0, 0, 0),                   // 0 <= 0: failing
    };
    const std::string text = captured([&] {
        // The count includes the header entry, so six entries give at most five rows, and id 7
        // drops one of them without ending the table. The last row has flags 0x0030 with bit 1
        // clear and so prints Offline.
        EXPECT_EQ(storelib_print_tovane_smart_0xcf_attrib(entries[0].data(), static_cast<int32_t>(entries.size())), 0);
    });
    EXPECT_EQ(text,
              "LOG PAGE 0XCF TOVANE SMART ATTRIBUTES DATA REVISION NUMBER: 0x0002\n"
              "U=User Area,NU=NON-User Area,L=Low Bytes\n"
              "Tovane Defined SMART Attributes of 0xCF Log:\n"
              "  2 Pow_on_Hours                  0x0032   100   100   000    Old_age   Always       -       1234\n"
              " 91 Min/Max/Avg_Erase_Cnt(U)      0x0033   100   090   095    Pre-fail  Always   In_the_past "
              "min:10,max:20,avg:30\n"
              "104 Min/Max/Avg_Erase_Cnt(NU,L)   0x0002   080   080   010    Old_age   Always       -       "
              "min:1,max:2,avg:3\n"
              "  5 Total_LBAs_Written(L)         0x0030   000   000   000    Old_age   Offline  FAILING_NOW 987654\n");
    // A count of 0 doesn't reach even the header and prints nothing, while a count of 1 prints the
    // headings with no rows.
    EXPECT_EQ(captured([&] { EXPECT_EQ(storelib_print_tovane_smart_0xcf_attrib(entries[0].data(), 0), 0); }), "");
    EXPECT_EQ(captured([&] { EXPECT_EQ(storelib_print_tovane_smart_0xcf_attrib(entries[0].data(), 1), 0); }),
              "LOG PAGE 0XCF TOVANE SMART ATTRIBUTES DATA REVISION NUMBER: 0x0002\n"
              "U=User Area,NU=NON-User Area,L=Low Bytes\n"
              "Tovane Defined SMART Attributes of 0xCF Log:\n");
    EXPECT_EQ(storelib_print_tovane_smart_0xcf_attrib(nullptr, 3), -8004);
}

// One 20-byte parameter of the SCSI self-test page.
void selfTestEntry(uint8_t* page, size_t index, uint16_t code, uint8_t kindAndResult, uint8_t segment, uint16_t hours,
                   uint64_t lba, uint8_t key, uint8_t asc, uint8_t ascq) {
    // Parameters follow a four-byte page header, and multi-byte fields are stored high byte first,
    // the opposite of the ATA entries above. The index must stay below 20 for the 404-byte pages
    // used here.
    uint8_t* p = page + 4 + 20 * index;
    p[0] = static_cast<uint8_t>(code >> 8);
    p[1] = static_cast<uint8_t>(code);
    // The length of what follows the parameter's four-byte header: 16 bytes, which makes 20 in
    // total.
    p[3] = 0x10;
    // The top three bits give the kind of test and the low four its result: 2 << 5 | 7 is 0x47, an
    // extended test with result 7.
    p[4] = kindAndResult;
    p[5] = segment;
    p[6] = static_cast<uint8_t>(hours >> 8);
    p[7] = static_cast<uint8_t>(hours);
    // The highest byte goes first, so 0x1234 ends up as 12 34 in bytes 14 and 15.
    for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(lba >> (8 * (7 - i)));
    p[16] = key;
    p[17] = asc;
    p[18] = ascq;
}

TEST(ReportSelfTestLog, EntriesUpToTheFirstEmptyOne) {
    // Bytes 2 and 3 hold the length after the header, 0x0190 = 400, which is room for 20 entries
    // of 20 bytes.
    uint8_t page[404] = {0x10, 0x00, 0x01, 0x90};
    selfTestEntry(page, 0, 1, 1 << 5 | 15, 0, 0, UINT64_MAX, 0, 0, 0);   // running now
    selfTestEntry(page, 1, 2, 2 << 5 | 7, 3, 200, 0x1234, 3, 0x11, 0x04);  // failed with its LBA
    selfTestEntry(page, 2, 3, 5 << 5 | 0, 0, 150, 0x99, 0, 0, 0);          // good: no LBA shown
    selfTestEntry(page, 3, 4, 2 << 5 | 2, 1, 100, UINT64_MAX, 0, 0, 0);    // result 2, LBA all ones
    // Entry 4 stays all zero, and the listing ends there, so this later entry must not appear in
    // the expected text.
    selfTestEntry(page, 5, 6, 1 << 5 | 0, 0, 50, 0, 0, 0, 0);              // after the empty entry 4
    const std::string text = captured([&] { EXPECT_EQ(storelib_scsi_print_self_test_log(page, sizeof page), 0); });
    // Result 15 prints NOW in place of the hours. A segment of 0, an LBA of all ones and a zero
    // sense triple each print as "-". The third row hides its LBA 0x99 because result 0 means
    // there was no error to locate.
    EXPECT_EQ(text,
              "\nSMART Self-test log, the first one is the latest!\n"
              "Num  Test                Status                    segment  LifeTime  LBA_first_err [SK ASC ASQ]\n"
              "     Description                                   number   (hours)\n"
              "# 1  Short self-test      -     NOW                 - [-   -    -]\n"
              "# 2  Extended self-test   3     200              4660 [0x3 0x11 0x4]\n"
              "# 3  Foreground short     -     150                 - [-   -    -]\n"
              "# 4  Extended self-test   1     100                 - [-   -    -]\n");
    uint8_t empty[404] = {0x10, 0x00, 0x01, 0x90};
    EXPECT_EQ(captured([&] { EXPECT_EQ(storelib_scsi_print_self_test_log(empty, sizeof empty), 0); }), "");
    EXPECT_EQ(storelib_scsi_print_self_test_log(nullptr, 404), -8004);
}

TEST(ReportSelfTestLog, DrivesBehindTheController) {
    kelo::test::ControllerWorld controller(nlohmann::json::array());
    auto& world = controller.world();
    // The replies must be in place before the calls below, which find each drive by the number
    // given to driveAt.
    controller.setReplies(nlohmann::json::array(), nlohmann::json::array(),
                          {kelo::test::driveAt(world, 3, kelo::test::driveFixture("sdc")),
                           kelo::test::driveAt(world, 4, kelo::test::driveFixture("sdb"))});
    const uint32_t ctrl = kelo::test::kSlotOneCtrl;
    // Going through the controller adds an empty line at the end, which the page printer alone
    // doesn't write.
    EXPECT_EQ(captured([&] { EXPECT_EQ(storelib_scsi_print_self_test(ctrl, 3), 0); }),
              "\nSMART Self-test log, the first one is the latest!\n"
              "Num  Test                Status                    segment  LifeTime  LBA_first_err [SK ASC ASQ]\n"
              "     Description                                   number   (hours)\n"
              "# 1  Short self-test      -     300                 0 [-   -    -]\n"
              "# 2  Short self-test      -     200                 - [-   -    -]\n"
              "\n");
    // A drive without self-test results is not an error: the call prints one line and still
    // returns 0.
    EXPECT_EQ(captured([&] { EXPECT_EQ(storelib_scsi_print_self_test(ctrl, 4), 0); }),
              "Can not get or support self-test results!\n");
}

TEST(ReportSsdSummary, ByVendorClass) {
    struct Case {
        const char* what;
        std::vector<Entry> attributes;
        uint32_t vendorClass;
        const char* text;
    };
    const char* kNaLines =
        "SSD Remaining Life Time             :NA\nSSD Available Reserved Space        :NA\nSSD Wearout                         :NA\n";
    // Remaining life in the second class fits hours * left / used: a value of 75 after 5000 hours
    // means 25 used, so 5000 * 75 / 25 = 15000. At 100 nothing is used and the answer is Infinite,
    // at 0 it is 0, and above 100 it is Invalid. A missing temperature or power-on attribute drops
    // its line, while missing reserve or wear figures in the first two classes print as 0%.
    const Case cases[] = {
        {"first class",
         {entry(194, raw48(30)), entry(9, raw48(5000)), entry(226, raw48(2048)), entry(228, raw48(600)),
          entry(232, raw48(0), 0x0032, 99), entry(233, raw48(0), 0x0032, 98)},
         0,
         "Current Temperature                 :30(C)\nPower On Hours                      :5000(h)\n"
         "SSD Remaining Life Time             :500(h)\nSSD Available Reserved Space        :99%\n"
         "SSD Wearout                         :98%\n"},
        {"first class without wear", {entry(228, raw48(600))}, 0,
         "SSD Remaining Life Time             :0(h)\nSSD Available Reserved Space        :0%\n"
         "SSD Wearout                         :0%\n"},
        {"second class", {entry(9, raw48(5000)), entry(177, raw48(0), 0x0032, 75), entry(180, raw48(0), 0x0032, 90)}, 1,
         "Power On Hours                      :5000(h)\nSSD Remaining Life Time             :15000(h)\n"
         "SSD Available Reserved Space        :90%\nSSD Wearout                         :75%\n"},
        {"second class unworn", {entry(177, raw48(0), 0x0032, 100)}, 1,
         "SSD Remaining Life Time             :Infinite\nSSD Available Reserved Space        :0%\n"
         "SSD Wearout                         :100%\n"},
        {"second class worn out", {entry(177, raw48(0), 0x0032, 0)}, 1,
         "SSD Remaining Life Time             :0(h)\nSSD Available Reserved Space        :0%\n"
         "SSD Wearout                         :0%\n"},
        {"second class beyond 100", {entry(177, raw48(0), 0x0032, 101)}, 1,
         "SSD Remaining Life Time             :Invalid\nSSD Available Reserved Space        :0%\n"
         "SSD Wearout                         :101%\n"},
        // A temperature text with its range is no number: no line for it.
        {"other class", {entry(194, {0x24, 0x00, 0x14, 0x00, 0x2D, 0x00}), entry(9, raw48(12))}, 2, nullptr},
    };
    for (const auto& c : cases) {
        uint8_t data[512] = {};
        for (size_t i = 0; i < c.attributes.size(); ++i) std::memcpy(data + 2 + 12 * i, c.attributes[i].data(), 12);
        const std::string text = captured([&] { EXPECT_EQ(storelib_print_ssd_smart(data, c.vendorClass), 0); });
        // A null text marks the case whose expected output is put together here, from the power-on
        // line and the shared NA lines.
        const std::string expected =
            c.text != nullptr ? c.text : std::string("Power On Hours                      :12(h)\n") + kNaLines;
        EXPECT_EQ(text, expected) << c.what;
    }
    EXPECT_EQ(storelib_print_ssd_smart(nullptr, 0), -8004);
}

TEST(ReportSsdSummary, DigitsOnlyConversion) {
    // The table's numbers are signed and can't hold the largest 64-bit value, so -2 stands for
    // UINT64_MAX and -1 for a refused text. The empty text converts to 0, one more than the
    // maximum overflows, and a leading blank is refused.
    const std::pair<const char*, long long> cases[] = {
        {"", 0}, {"0", 0}, {"18446744073709551615", -2}, {"18446744073709551616", -1}, {"12a", -1}, {" 1", -1}};
    for (const auto& [text, expected] : cases) {
        // Starting from 7 shows that a result of 0 was really written; after a failure the value
        // is not checked.
        uint64_t value = 7;
        const int result = storelib_str2ul(text, &value);
        if (expected == -1) {
            EXPECT_NE(result, 0) << text;
        } else {
            EXPECT_EQ(result, 0) << text;
            EXPECT_EQ(value, expected == -2 ? UINT64_MAX : static_cast<uint64_t>(expected)) << text;
        }
    }
}

TEST(ReportDirect, OtherInterfaceHasTheHeaderOnly) {
    // mkstemp replaces the X characters in place, so the path has to be a writable array.
    char path[] = "/tmp/kelo-report-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The braces zero the record, so the fields not set below hold zeros and not leftover stack
    // contents.
    DISK_PD_DIRECT_INFO_S record{};
    std::strcpy(record.manufacturer, "ATA");
    std::strcpy(record.product, "VD-OTHER");
    std::strcpy(record.fw_rev, "1.0");
    std::strcpy(record.serial, "S1");
    record.size = 4096;
    record.intf_type = 1;
    const std::string text = captured([&] { EXPECT_EQ(disk_printf_direct_pd_smart_info(path, &record), 0); });
    // A plain file answers no SCT status or log page: state 255.
    EXPECT_EQ(text,
              "Physical ID                    :NA\nVendor                         :ATA\n"
              "Product ID                     :VD-OTHER\nFW Version                     :1.0\n"
              "Serial Number                  :S1\nType                           :Parallel SCSI\n"
              "Capactiy                       :4096 bytes\nDevice State:                  :Unknown (255)\n\n\n");
    ::unlink(path);
    // A path that can't be opened returns before the header is printed.
    EXPECT_EQ(captured([&] { EXPECT_EQ(disk_printf_direct_pd_smart_info("/nonexistent/sdq", &record), -8022); }), "");
    EXPECT_EQ(disk_printf_direct_pd_smart_info(nullptr, &record), -8004);
    // The temporary file is gone by now, yet the result is -8004 and not -8022, so the null record
    // is caught before the path is tried.
    EXPECT_EQ(disk_printf_direct_pd_smart_info(path, nullptr), -8004);
}

}  // namespace
