// The SMART log collection of one drive: the rules' CDBs through the real
// libdiskagent.so and the fake vendor library to a virtual SAS disk whose
// command log shows what reached it, the files and "info.ini" it leaves, and
// the slot labels that must not place anything outside the log directory.
#include "lib/Linux/raidAndDisk/tests/SmartLogHost.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/raidAndDisk/DriveSmartExtra.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo::Linux::test {
namespace {

using Commands = std::vector<std::pair<std::string, int>>;

// Rules for one SAS drive with a single LogSense type. LenIndexBE names CDB bytes 7 and 8, the
// big-endian allocation length. LenIndexRespBE names the response bytes that hold the page length,
// and MoreBytes2Buf adds the 4 header bytes that this length leaves out: 0x012c is 300, so the
// second pass asks for 304. An empty respIndex leaves only those 4 bytes.
Value sasRules(Value details, Value respIndex = Value::array({2, 3})) {
    Value type{{"MoreBytes2Buf", 4}, {"Count2Size", 1}, {"LenIndexBE", {7, 8}}};
    type["LenIndexRespBE"] = std::move(respIndex);
    type["Details"] = std::move(details);
    return Value{{"SAS", {{"LogSense", type}}}};
}

// The length is itself two comma-separated bytes, so "02,00" lands in CDB bytes 7 and 8, where
// sasRules points. 0x40 sets the page control bits above the six-bit page code, so page 0x0d gives
// "4d,00,4d,00,00,00,00,02,00,00", ten bytes in all.
std::string logSense(uint8_t page, const char* length) {
    char text[64];
    std::snprintf(text, sizeof text, "4d,00,%02x,00,00,00,00,%s,00", 0x40 | page, length);
    return text;
}

// The CDB as the drive logs it.
std::string logged(uint8_t page, const char* lengthHex) {
    // The same ten bytes as logSense builds, but without commas, so the length is passed as "0200"
    // and not as "02,00". The two formats must change together, or no expected command will match.
    char text[32];
    std::snprintf(text, sizeof text, "4d00%02x00000000%s00", 0x40 | page, lengthHex);
    return text;
}

class SmartLogTest : public SmartLogHost {
protected:
    // The directory is created first and is relative to the temporary root. The collection itself
    // only has to add the drive's own directory below it.
    ResultPair collect(const Value& rules, const std::string& dir = "log/smart") {
        std::filesystem::create_directories(root.file(dir));
        return kelo::Drives::getSmartExtraInfo(root.file(dir), DRIVE_A0, rules);
    }
    // Call this before collecting and again after each setLabel. It reads the drive's record and
    // then drains the command log, so that the next driveCommands() shows only what the collection
    // sent. The ASSERT leaves just this helper, not the calling test.
    void readDrive() {
        ASSERT_EQ(record(DRIVE_A0)["Protocol"], "SAS");
        driveCommands();  // the reading's own commands
    }
    // lstat looks at the entry itself, so a symbolic link would show its own mode and not its
    // target's. The mask 07777 keeps the set-id and sticky bits, so a stray one fails the
    // comparison too.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

TEST_F(SmartLogTest, TwoPassesSizedByTheResponse) {
    readDrive();
    struct Case {
        const char* name;
        Value item;
        Value respIndex;
        // The CDBs expected at the drive, in order, each with its transfer length in bytes.
        Commands commands;
        size_t fileSize;
        const char* truncate;  // nullptr: no section
    };
    // The first pass uses the CDB's own length, the second the length found in the response. Row
    // one asks for 512, reads 300 from the header and asks again for 300 + 4 = 304, which is
    // 0x0130. A length above MaxRawCount is cut to it and written back: 0xffff with a 512-byte
    // buffer goes out as 0x0200. Truncate turns true only in the row where the second length is
    // cut. When the response index lies beyond the data, or the first pass fails, no second
    // command follows.
    const std::vector<Case> cases{
        {"second length from the response",
         {{"CDBHexStr", logSense(0x0d, "02,00")}, {"MaxRawCount", 1024}}, {2, 3},
         {{logged(0x0d, "0200"), 512}, {logged(0x0d, "0130"), 304}}, 304, "false"},
        {"second length cut to the buffer",
         {{"CDBHexStr", logSense(0x30, "02,00")}, {"MaxRawCount", 1024}}, {2, 3},
         {{logged(0x30, "0200"), 512}, {logged(0x30, "0400"), 1024}}, 1024, "true"},
        {"first allocation cut to the buffer and into the CDB",
         {{"CDBHexStr", logSense(0x0d, "ff,ff")}, {"MaxRawCount", 512}}, {2, 3},
         {{logged(0x0d, "0200"), 512}, {logged(0x0d, "0130"), 304}}, 304, "false"},
        {"response index past the returned length",
         {{"CDBHexStr", logSense(0x0d, "02,00")}, {"MaxRawCount", 1024}}, {2, 600},
         {{logged(0x0d, "0200"), 512}}, 304, "false"},
        {"failed first pass", {{"CDBHexStr", logSense(0x33, "02,00")}, {"MaxRawCount", 1024}}, {2, 3},
         {{logged(0x33, "0200"), 512}}, 0, "false"},
        {"no response indexes: the header only",
         {{"CDBHexStr", logSense(0x0d, "02,00")}, {"MaxRawCount", 1024}}, Value::array(),
         {{logged(0x0d, "0200"), 512}, {logged(0x0d, "0004"), 4}}, 4, "false"},
        {"one pass", {{"CDBHexStr", logSense(0x0d, "00,08")}, {"MaxRawCount", 1024}, {"NeedTwiceProcess", false}},
         {2, 3}, {{logged(0x0d, "0008"), 8}}, 8, "false"},
        {"invalid CDB", {{"CDBHexStr", "4d,zz"}, {"MaxRawCount", 1024}}, {2, 3}, {}, 0, nullptr},
        {"unknown routine", {{"FunctionName", "formatUnit"}, {"MaxRawCount", 1024}}, {2, 3}, {}, 0, nullptr},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own directory, so a file left by an earlier row cannot satisfy a later
        // one.
        const std::string dir = "log/smart" + std::to_string(row++);
        // The overall result is 200 in every row, also for a refused page, an invalid CDB or an
        // unknown routine: one bad item does not fail the collection.
        EXPECT_EQ(collect(sasRules({{"Page", c.item}}, c.respIndex), dir), ResultPair(200, "OK"));
        EXPECT_EQ(driveCommands(), c.commands);
        const std::string drive = root.file(dir + "/Disk0");
        // file_size throws if the file does not exist, so a row with size 0 also proves that an
        // empty file was left, even where no command was sent.
        EXPECT_EQ(std::filesystem::file_size(drive + "/Page"), c.fileSize);
        const std::string ini = root.read(dir + "/Disk0/info.ini");
        EXPECT_EQ(ini.find("[Page]") != std::string::npos, c.truncate != nullptr) << ini;
        if (c.truncate) {
            EXPECT_NE(ini.find(std::string("Truncate=") + c.truncate + "\n"), std::string::npos) << ini;
        }
    }
}

TEST_F(SmartLogTest, GoldenInfoIniWithItsModesAndOnlyTheItemsThatFitTheDrive) {
    readDrive();
    // The drive is a SAS hard disk, so "SsdOnly" drops out, while "ssd,hdd" admits it whatever the
    // letter case. The sections of info.ini follow the order in which the rules are inserted here,
    // not the alphabet.
    Value details{
        {"Temperature", {{"CDBHexStr", logSense(0x0d, "02,00")}, {"MaxRawCount", 1024}}},
        {"SsdOnly", {{"CDBHexStr", logSense(0x0d, "02,00")}, {"MaxRawCount", 1024}, {"AllowedMediaType", "SSD"}}},
        // Searched as plain text: no pattern, so no throw and no match.
        {"OddMaker", {{"CDBHexStr", logSense(0x0d, "02,00")}, {"MaxRawCount", 1024}, {"AllowedManufacturer", "(*"}}},
        {"Missing", {{"CDBHexStr", logSense(0x33, "02,00")}, {"MaxRawCount", 1024}, {"AllowedMediaType", "ssd,hdd"}}},
    };
    Value rules = sasRules(details);
    // INQUIRY keeps its allocation length in bytes 3 and 4, here 00,24, which is 36 bytes. With a
    // single pass no LenIndexRespBE is needed, and 36 fits the 255-byte buffer, so nothing is cut.
    rules["SAS"]["Inquiry"] = {{"Count2Size", 1}, {"LenIndexBE", {3, 4}},
                               {"Details", {{"StandardInquiry", {{"CDBHexStr", "12,00,00,00,24,00"},
                                                                 {"MaxRawCount", 255},
                                                                 {"NeedTwiceProcess", false}}}}}};
    ASSERT_EQ(collect(rules), ResultPair(200, "OK"));

    const std::string drive = root.file("log/smart/Disk0");
    // Items that do not fit the drive leave neither a file nor a section; "Missing" was sent and
    // refused, so it leaves both.
    EXPECT_EQ(kelo::test::namesIn(drive), (std::set<std::string>{"Missing", "StandardInquiry", "Temperature", "info.ini"}));
    // The refused page keeps the drive's CHECK CONDITION and the length asked.
    EXPECT_EQ(root.read("log/smart/Disk0/info.ini"),
              "[Base]\nInterfaceType=SAS\nSerialNumber=D1\nBlockSize=512\n\n"
              "[Temperature]\nResult=0x0\nSCSIStatus=0x0\nMaxSize=304\nTruncate=false\n\n"
              "[Missing]\nResult=0x0\nSCSIStatus=0x2\nMaxSize=512\nTruncate=false\n\n"
              "[StandardInquiry]\nResult=0x0\nSCSIStatus=0x0\nMaxSize=36\nTruncate=false\n\n");
    EXPECT_EQ(std::filesystem::file_size(drive + "/Missing"), 0u);
    EXPECT_EQ(std::filesystem::file_size(drive + "/StandardInquiry"), 36u);
    const std::string temperature = root.read("log/smart/Disk0/Temperature");
    // The explicit length 4 is needed because the header contains a zero byte, which would end the
    // literal early. 0x012c is 300, and with the 4 header bytes it gives the MaxSize of 304 above.
    EXPECT_EQ(temperature.substr(0, 4), std::string("\x0d\x00\x01\x2c", 4));

    EXPECT_EQ(modeOf(drive), 0640u);
    for (const char* file : {"Temperature", "Missing", "StandardInquiry", "info.ini"})
        EXPECT_EQ(modeOf(drive + "/" + file), 0640u) << file;
}

TEST_F(SmartLogTest, LabelsThatCannotNameADirectoryWriteNothing) {
    readDrive();
    const Value rules = sasRules({{"Page", {{"CDBHexStr", logSense(0x0d, "02,00")}, {"MaxRawCount", 1024}}}});
    // The directory exists beforehand, so the label "../outside" would find a real place to write
    // to if it were joined to the path unchecked.
    std::filesystem::create_directories(root.file("log/outside"));
    // The last label has 65 characters, one more than the longest that is accepted at the end of
    // this test.
    for (const std::string& label : std::vector<std::string>{"../x", "../outside", "..", ".", "a/b", "line\nbreak", std::string(65, 'L')}) {
        SCOPED_TRACE(label);
        setLabel(DRIVE_A0, label);
        readDrive();
        EXPECT_EQ(collect(rules), ResultPair(200, "OK"));
        EXPECT_TRUE(kelo::test::namesIn(root.file("log/smart")).empty());
        // The label is judged before the drive is touched: not one command is sent.
        EXPECT_TRUE(driveCommands().empty());
    }
    // "../x" seen from log/smart would be log/x.
    EXPECT_FALSE(root.exists("log/x"));
    EXPECT_TRUE(kelo::test::namesIn(root.file("log/outside")).empty());

    // A link left at the label's place is not followed.
    setLabel(DRIVE_A0, "Disk9");
    readDrive();
    // The link leads to an existing directory, so following it would succeed and put the files
    // there. Unlike a bad label, which is passed over with 200, this is reported as an error.
    ASSERT_EQ(::symlink(root.file("log/outside").c_str(), root.file("log/smart/Disk9").c_str()), 0);
    const ResultPair refused = collect(rules);
    EXPECT_EQ(refused.code, 500);
    EXPECT_EQ(refused.message().rfind("Failed to create directory: ", 0), 0u) << refused.message();
    EXPECT_TRUE(kelo::test::namesIn(root.file("log/outside")).empty());

    const std::string longest(64, 'L');
    setLabel(DRIVE_A0, longest);
    readDrive();
    EXPECT_EQ(collect(rules), ResultPair(200, "OK"));
    EXPECT_TRUE(root.exists("log/smart/" + longest + "/Page"));
}

TEST_F(SmartLogTest, DrivesThatAreSkipped) {
    readDrive();
    const Value rules = sasRules({{"Page", {{"CDBHexStr", logSense(0x0d, "02,00")}, {"MaxRawCount", 1024}}}});
    EXPECT_EQ(kelo::Drives::getSmartExtraInfo(root.file("log"), nullptr, rules),
              ResultPair(404, "The resource does not exist."));
    std::filesystem::create_directories(root.file("log/smart"));
    EXPECT_EQ(kelo::Drives::getSmartExtraInfo(root.file("log/smart"), PCH_SDA, rules), ResultPair(200, "OK"));
    EXPECT_EQ(kelo::Drives::getSmartExtraInfo(root.file("log/smart"), DRIVE_B2, rules), ResultPair(200, "OK"));
    // The rules hold only a SATA section, so the SAS drive finds nothing to run.
    EXPECT_EQ(collect(Value{{"SATA", rules["SAS"]}}), ResultPair(200, "OK"));
    setLabel(DRIVE_A0, std::nullopt);
    readDrive();
    EXPECT_EQ(collect(rules), ResultPair(200, "OK"));
    // Checked once for all the calls above: none of the skipped drives may leave a directory.
    EXPECT_TRUE(kelo::test::namesIn(root.file("log/smart")).empty());
    EXPECT_TRUE(driveCommands().empty());
}

TEST(SmartLogSteps, RuleTextsAndDriveChecks) {
    using namespace kelo::smartlog;
    // Blanks, a 0x prefix and upper-case digits are accepted. An empty field, a value above one
    // byte, a sign, other letters or an empty text throw.
    EXPECT_EQ(constructCDB("4d, 0x00,FF"), (std::vector<uint8_t>{0x4d, 0x00, 0xff}));
    for (const char* bad : {"4d,,00", "4d,100", "4d,-1", "zz", ""}) EXPECT_THROW(constructCDB(bad), std::exception) << bad;

    // The drive's value is searched inside the allowed text, ignoring case, so "(" fits "a(b" and
    // "x" does not fit ".*". No restriction admits even a drive whose value is unknown; any
    // restriction shuts such a drive out.
    const struct {
        Value allowed;
        std::optional<std::string> drive;
        bool fits;
    } cases[] = {
        {nullptr, std::nullopt, true},     {"HDD,SSD", "ssd", true},  {"SSD", "HDD", false},
        {"SSD", std::nullopt, false},      {"a(b", "(", true},        {".*", "x", false},
        {"SEAGATE HGST", "Hgst", true},
    };
    for (const auto& c : cases) EXPECT_EQ(allowedBy(c.allowed, c.drive), c.fits) << c.allowed << c.drive.value_or("-");

    std::vector<uint8_t> cdb{0x4d, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0};
    EXPECT_EQ(getSasBufLenFromCmd(cdb, {7, 8}, 1), 512u);
    // The CDB has ten bytes, so index 10 is just past its end. Reading a length there yields 0,
    // whereas writing one, as with index 12 below, throws.
    EXPECT_EQ(getSasBufLenFromCmd(cdb, {7, 10}, 1), 0u);
    // The length is divided by the unit size and stored big-endian: 304 becomes 0x01 and 0x30.
    // Below, 1024 bytes in units of 512 become 2, in a single byte.
    setCmdLenByResp(cdb, 304, 1, {7, 8});
    EXPECT_EQ(cdb[7], 0x01);
    EXPECT_EQ(cdb[8], 0x30);
    setCmdLenByResp(cdb, 1024, 512, {8});
    EXPECT_EQ(cdb[8], 0x02);
    EXPECT_THROW(setCmdLenByResp(cdb, 1, 1, {12}), std::exception);
    // The first text lists the positions and the second the hexadecimal values, paired in order.
    reformatCDB(cdb, "1,2", "0x1f,ab");
    EXPECT_EQ(cdb[1], 0x1f);
    EXPECT_EQ(cdb[2], 0xab);
    EXPECT_THROW(reformatCDB(cdb, "a", "1"), std::exception);
}

// The rules the agent ships: every command only reads from the drive.
TEST(SmartLogRules, ShippedRulesOnlyRead) {
    const auto rules = JsonFile::load(kelo::test::TempInstallRoot::sourceDir() + "/lib/common/config/DiskSmartRules.json");
    ASSERT_TRUE(rules && rules->is_object());
    EXPECT_EQ(rules->size(), 2u);
    // Counts the items visited, so that empty rules cannot pass just because the loops never ran.
    size_t items = 0;
    for (const auto& [protocol, types] : rules->items()) {
        ASSERT_TRUE(protocol == "SAS" || protocol == "SATA") << protocol;
        for (const auto& [typeName, type] : types.items()) {
            const std::vector<int64_t> lenIndex = type["LenIndexBE"].get<std::vector<int64_t>>();
            for (const auto& [name, item] : type["Details"].items()) {
                SCOPED_TRACE(protocol + "/" + typeName + "/" + name);
                ++items;
                // The item's name becomes a file name in the drive's log directory.
                EXPECT_TRUE(kelo::smartlog::isEntryName(name));
                EXPECT_GT(item.value("MaxRawCount", 0), 0);
                // Two passes are the default, and they need to know where the response holds its
                // length, given by the type or by the item itself.
                if (item.value("NeedTwiceProcess", true)) {
                    EXPECT_TRUE(type.contains("LenIndexRespBE") || item.contains("LenIndexRespBE"));
                }
                if (item.contains("FunctionName")) {
                    // Such an item names a built-in routine in place of a CDB, so there are no
                    // bytes to check; this is the only routine the shipped rules may name.
                    EXPECT_EQ(item["FunctionName"], "collectExtentErrorLog");
                    continue;
                }
                const auto cdb = kelo::smartlog::constructCDB(item["CDBHexStr"].get<std::string>());
                // Each length position must lie within the CDB, since setCmdLenByResp throws on
                // one outside it.
                for (const int64_t at : lenIndex) EXPECT_LT(at, static_cast<int64_t>(cdb.size()));
                if (protocol == "SAS") {
                    // LOG SENSE, INQUIRY (with its VPD pages), READ DEFECT DATA (10) and (12).
                    EXPECT_TRUE(cdb[0] == 0x4d || cdb[0] == 0x12 || cdb[0] == 0x37 || cdb[0] == 0xb7) << int(cdb[0]);
                    continue;
                }
                // ATA PASS-THROUGH (16): PIO data-in from the drive, and only
                // IDENTIFY DEVICE, SMART READ DATA / THRESHOLDS / READ LOG and READ LOG EXT.
                ASSERT_EQ(cdb.size(), 16u);
                EXPECT_EQ(cdb[0], 0x85);
                // The protocol sits in bits 1 to 4 of byte 1: 0x08 shifted right by one gives 4,
                // PIO data-in.
                EXPECT_EQ((cdb[1] >> 1) & 0x0f, 4);
                // Bit 3 of byte 2 is the transfer direction; set, it means from the device to the
                // host.
                EXPECT_EQ(cdb[2] & 0x08, 0x08);
                const uint8_t command = cdb[14];
                const uint8_t feature = cdb[4];
                // For 0xb0, SMART, the opcode alone is not enough: the feature byte selects the
                // subcommand, and others among them write logs or change settings.
                EXPECT_TRUE(command == 0xec || command == 0x2f ||
                            (command == 0xb0 && (feature == 0xd0 || feature == 0xd1 || feature == 0xd5)))
                    << int(command) << "/" << int(feature);
            }
        }
    }
    EXPECT_GT(items, 0u);
}

}  // namespace
}  // namespace kelo::Linux::test
