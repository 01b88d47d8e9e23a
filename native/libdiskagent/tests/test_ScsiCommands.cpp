/*
 * Drives the SCSI command functions against virtual drives built from JSON fixtures, and checks
 * return codes, the command bytes each drive recorded and the fields handed back. A test alters a
 * fixture, mostly through its "inject" list, then builds a DriveFile from it and issues commands
 * on its descriptor, so the alteration has to come first. The early tests cover the core call and
 * how it judges the kernel's status, the middle ones the reads and page checks built on it, and
 * the last ones sense parsing on plain bytes. Sense parsing is also compared with sg_decode_sense,
 * so those expectations do not rest on the tables alone.
 */
#include "native/libdiskagent/tests/DiskWorld.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include "sim/vdrive/VirtualDrive.h"

#include <cstdio>
#include <sstream>

namespace {

using kelo::test::DiskWorld;
using kelo::test::DriveFile;
using kelo::test::inquiryThroughCore;
using kelo::test::driveFixture;
using nlohmann::json;

// One row: info, host and driver go into the drive's answer, while code, logLine and status are
// what the core must make of them. The status is compared only when code is 0.
struct Outcome {
    unsigned info;
    unsigned host;
    unsigned driver;
    int code;
    const char* logLine;  // empty: no line
    uint8_t status;
};

// Host status is judged first: 1, 2 and 3 give -8023 and 5 gives -8025, while 0 and 7 leave the
// decision to the driver status. That one is masked, so 0x26 is treated as 6, a timeout. Driver
// status 8 announces sense data: the core then succeeds with status 2 and leaves the verdict on
// the sense to its caller.
TEST(ScsiCore, OutcomeOfCheckBitHostAndDriverStatus) {
    const Outcome cases[] = {
        {0, 3, 6, 0, "", 0},  // no check bit: nothing else is looked at
        {1, 1, 0, -8023, "\\[ERROR\\] host_status = 1", 0},
        {1, 2, 0, -8023, "\\[ERROR\\] host_status = 2", 0},
        {1, 3, 0, -8023, "\\[ERROR\\] host_status = 3", 0},
        {1, 5, 0, -8025, "", 0},
        {1, 7, 8, 0, "", 2},
        {1, 0, 0, 0, "", 0},
        {1, 0, 6, -8023, "\\[ERROR\\] driver timeout masked_driver_status = 6", 0},
        {1, 0, 0x26, -8023, "\\[ERROR\\] driver timeout masked_driver_status = 6", 0},
        {1, 0, 8, 0, "", 2},
        {1, 0, 3, -8025, "\\[ERROR\\] driver  masked_driver_status = 3", 0},
        {1, 7, 4, -8025, "\\[ERROR\\] driver  masked_driver_status = 4", 0},
    };
    for (const auto& c : cases) {
        // Each row needs its own world, because one error line carried over from an earlier row
        // would upset the expected counts of 0 and 1.
        DiskWorld world;
        json fixture = driveFixture("sdb");
        // The injected status is 0 in each row, so the status 2 expected in two of them cannot
        // come from the injection's own status field.
        fixture["inject"] = json::array({{{"cdb", "12"}, {"info", c.info}, {"host", c.host}, {"driver", c.driver},
                                          {"residual", 7}, {"status", 0}, {"sense", "70 00 01 00 00 00 00 0a"}}});
        DriveFile drive(fixture);
        DISK_SCSI_CMND_IO_S block;
        uint8_t data[36];
        uint8_t sense[32];
        const std::string context = "info " + std::to_string(c.info) + " host " + std::to_string(c.host) +
                                    " driver " + std::to_string(c.driver);
        EXPECT_EQ(inquiryThroughCore(drive.fd(), block, data, sense), c.code) << context;
        const std::string log = world.diskLog();
        if (c.logLine[0] == '\0') {
            EXPECT_EQ(DiskWorld::count(log, "ERROR"), 0u) << context << log;
        } else {
            // The expected text is a regular expression, hence the escaped brackets in the table.
            // The number after the function name is left open, so the match does not depend on it.
            EXPECT_EQ(DiskWorld::count(log, std::string("disk_scsi_cmnd_io_ret,[0-9]+ -> ") + c.logLine),
                      1u)
                << context << log;
        }
        // The residual must reach the caller on failures too, so it is checked before the code is
        // looked at.
        EXPECT_EQ(block.residual, 7) << context;
        if (c.code == 0) {
            EXPECT_EQ(block.status, c.status) << context;
            // Eight sense bytes are injected in each row, but without the check bit the core must
            // report a sense length of 0.
            EXPECT_EQ(block.sense_len, c.info == 0 ? 0u : 8u) << context;
        }
    }
}

// Direction 3 must be turned down before the ioctl, which the empty command list proves. The same
// block then passes with direction 0. Its timeout was zeroed by the braces, and the drive sees
// 60000 instead.
TEST(ScsiCore, RefusesUnknownDirectionBeforeTheKernelAndDefaultsTheTimeout) {
    DriveFile drive(driveFixture("sdb"));
    uint8_t cdb[6] = {0x00, 0, 0, 0, 0, 0};
    DISK_SCSI_CMND_IO_S block{};
    block.cdb = cdb;
    block.cdb_len = 0x106;  // only the low byte reaches the kernel
    block.direction = 3;
    EXPECT_EQ(disk_do_scsi_cmnd_io(drive.fd(), &block), -8001);
    EXPECT_TRUE(drive.cdbs().empty());
    block.direction = 0;
    EXPECT_EQ(disk_do_scsi_cmnd_io(drive.fd(), &block), 0);
    // Six command bytes in the log show that a cdb_len of 0x106 was cut to 0x06.
    EXPECT_NE(drive.log().find("cdb=000000000000 dir=none len=0 sense=0 timeout=60000"), std::string::npos)
        << drive.log();
    uint8_t data[36];
    EXPECT_EQ(disk_scsi_std_inquiry(drive.fd(), data, sizeof data), 0);
    // The standard inquiry sets its own timeout of 6000, so the default does not apply. The 0x24
    // in the command is the buffer size, 36.
    EXPECT_NE(drive.log().find("cdb=120000002400 dir=in len=36 sense=32 timeout=6000"), std::string::npos)
        << drive.log();
}

// One layer up, sense is turned into a result. A recovered error (key 1) counts as success if data
// came and as -8037 if none did, whereas key 5 gives -8001 in both fixed and descriptor format.
TEST(ScsiSend, JudgesSenseResidualAndLength) {
    struct Case {
        json inject;
        int code;
    } cases[] = {
        {{{"cdb", "12"}, {"refuse", {5, 0x24, 0}}}, -8001},
        {{{"cdb", "12"}, {"refuse", {1, 0x17, 0}}}, -8037},  // clean sense, but no data
        {{{"cdb", "12"}, {"sense", "70 00 01 00 00 00 00 0a 00 00 00 00 17 00"}}, 0},
        {{{"cdb", "12"}, {"host", 7}, {"driver", 8}, {"sense", "72 05 20 00 00 00 00 00"}}, -8001},
        // CHECK CONDITION with the vendor's own sense form: a failure.
        {{{"cdb", "12"}, {"sense", "7f 00 00 00 00 00 00 0a 00 00 00 00 00 00"}}, -8001},
        // CHECK CONDITION with sense available but no sense bytes: the
        // answer's data arrived, yet the command failed.
        {{{"cdb", "12"}, {"status", 2}, {"driver", 8}}, -8001},
        {{{"cdb", "12"}, {"short", 0}}, -8037},
        {{{"cdb", "12"}, {"errno", 5}}, -8023},
    };
    for (const auto& c : cases) {
        json fixture = driveFixture("sdb");
        fixture["inject"] = json::array({c.inject});
        DriveFile drive(fixture);
        uint8_t data[36];
        EXPECT_EQ(disk_scsi_std_inquiry(drive.fd(), data, sizeof data), c.code) << c.inject.dump();
    }
    DriveFile drive(driveFixture("sdb"));
    static uint8_t buffer[3073];
    uint8_t cdb[6] = {0x12, 0, 0, 0, 0, 0};
    // 3072 bytes is the largest transfer accepted. One byte more is refused with -8006 before the
    // drive sees a command.
    EXPECT_EQ(disk_send_scsi_cmd(drive.fd(), cdb, 6, buffer, 3073), -8006);
    EXPECT_TRUE(drive.cdbs().empty());
    EXPECT_EQ(disk_send_scsi_cmd(drive.fd(), cdb, 6, buffer, 3072), 0);
}

TEST(ScsiCommands, CommandBlocksOfTheTwoStepReads) {
    json fixture = driveFixture("sdb");
    // 2^33 blocks do not fit the 32-bit answer of READ CAPACITY(10), which forces the 16-byte
    // command to follow.
    fixture["blocks"] = 1ull << 33;
    // Refusing the short MODE SENSE (1a) and READ DEFECT DATA (37) as unknown opcodes, key 5 with
    // ASC 0x20, makes the functions fall back to the longer forms 5a and b7.
    fixture["inject"] = json::array({{{"cdb", "1a"}, {"refuse", {5, 0x20, 0}}}, {{"cdb", "37"}, {"refuse", {5, 0x20, 0}}}});
    DriveFile drive(fixture);
    uint8_t page[252] = {};
    EXPECT_EQ(disk_scsi_log_sense(drive.fd(), 0x0D, 0, page, sizeof page), 0);
    uint64_t blocks = 0;
    uint32_t blockLength = 0;
    EXPECT_EQ(disk_scsi_read_capacity(drive.fd(), &blocks, &blockLength), 0);
    EXPECT_EQ(blocks, 1ull << 33);
    EXPECT_EQ(blockLength, 512u);
    uint8_t mode[64] = {};
    // The result is the offset of the page: 8, the size of the ten-byte command's header, with no
    // block descriptor behind it.
    EXPECT_EQ(disk_scsi_mode_sense(drive.fd(), 2, 0x04, 0, mode, sizeof mode), 8);
    // Bytes 20 and 21 of mode page 4 hold the rotation rate, high byte first.
    EXPECT_EQ(mode[8 + 20] << 8 | mode[8 + 21], 10000);
    uint8_t defects[252] = {};
    EXPECT_EQ(disk_scsi_read_defect(drive.fd(), 4, 0, 1, defects, sizeof defects), 1);
    // Byte 7 is the low byte of the list length in the twelve-byte command's header: five defects
    // of eight bytes each make 40.
    EXPECT_EQ(defects[7], 5 * 8);
    // The log page is read twice, first for its 4-byte header and then for 0x10 bytes, the length
    // learnt from it. In the mode commands 0x84 joins page control 2 (0x80) with page 4, and 0x40
    // is the buffer size of 64. In the defect commands 0x0c joins the grown-list bit 0x08 with
    // format 4, and 0xfc is the buffer size of 252.
    const std::vector<std::string> expected = {
        "4d004d00000000000400", "4d004d00000000001000", "25000000000000000000", "9e100000000000000000000000200000",
        "1a0084004000",         "5a008400000000004000", "37000c0000000000fc00", "b70c00000000000000fc0000"};
    EXPECT_EQ(drive.cdbs(), expected);
}

TEST(ScsiCommands, LogPageAndVpdChecks) {
    // The header must name the page that was asked for, give a length other than zero and arrive
    // whole. The last row delivers 3 of its 4 bytes.
    struct Case {
        json inject;
        int code;
    } cases[] = {
        {json::object(), 0},
        {{{"cdb", "4d"}, {"page", 0x0D}}, -8113},
        {{{"cdb", "4d"}, {"pageLengthZero", true}}, -8113},
        {{{"cdb", "4d"}, {"short", 3}}, -8113},
    };
    for (const auto& c : cases) {
        json fixture = driveFixture("sdb");
        if (!c.inject.empty()) fixture["inject"] = json::array({c.inject});
        DriveFile drive(fixture);
        uint8_t page[252] = {};
        EXPECT_EQ(disk_scsi_log_sense(drive.fd(), 0x2F, 0, page, sizeof page), c.code) << c.inject.dump();
    }
    uint8_t answer[8] = {0x2F, 0, 0x01, 0x05};
    uint16_t length = 0;
    EXPECT_EQ(disk_scsi_log_page_parse(0x2F, answer, 4, &length), 0);
    // The odd page length 0x0105 comes back as 0x0106, one byte larger.
    EXPECT_EQ(length, 0x0106);
    EXPECT_EQ(disk_scsi_log_page_parse(0x2F, answer, 3, &length), -8113);
    answer[2] = answer[3] = 0xFF;
    EXPECT_EQ(disk_scsi_log_page_parse(0x2F, answer, 4, &length), 0);
    EXPECT_EQ(length, 0xFFFF);  // not wrapped to 0

    DriveFile drive(driveFixture("sdb"));
    uint8_t vpd[252] = {};
    EXPECT_EQ(disk_scsi_vpd_inquiry(drive.fd(), 0x80, vpd, sizeof vpd), 0);
    EXPECT_EQ(disk_scsi_vpd_inquiry(drive.fd(), 0x83, vpd, sizeof vpd), 0);
    EXPECT_EQ(disk_scsi_vpd_inquiry(drive.fd(), 0xC7, vpd, sizeof vpd), -8001);
    EXPECT_EQ(disk_scsi_vpd_inquiry(drive.fd(), 0x80, nullptr, 4), -8004);
    // A device that ignores EVPD answers standard INQUIRY data.
    json ignoring = driveFixture("sdb");
    // Byte 1 of a VPD answer is the page code, but in standard INQUIRY data it is 0x80 for a
    // removable device, just like page 0x80. For that page byte 2 has to decide: it is patched to
    // 6, a version number in standard data. For page 0x83 the wrong code in byte 1 is enough.
    ignoring["inject"] = json::array({{{"cdb", "120180"}, {"patch", {{2, 0x06}}}}, {{"cdb", "120183"}, {"patch", {{1, 0x80}}}}});
    DriveFile ignorant(ignoring);
    EXPECT_EQ(disk_scsi_vpd_inquiry(ignorant.fd(), 0x80, vpd, sizeof vpd), 5);
    // With a two-byte buffer byte 2 is out of reach, so the same answer is accepted.
    EXPECT_EQ(disk_scsi_vpd_inquiry(ignorant.fd(), 0x80, vpd, 2), 0);
    EXPECT_EQ(disk_scsi_vpd_inquiry(ignorant.fd(), 0x83, vpd, sizeof vpd), 5);
}

// The page follows the header and the block descriptors. The six-byte form has a 4-byte header
// with the descriptor length in byte 3, here 0, so the page is at 4. The ten-byte form has an
// 8-byte header with that length in bytes 6 and 7, here 8, so the page is at 16.
TEST(ScsiCommands, ModePageOffsetFromEitherHeader) {
    const uint8_t six[12] = {11, 0, 0, 0, 0x04, 6};
    EXPECT_EQ(disk_scsi_mode_sense_parse_offset(six, sizeof six, 0x04, 6), 4);
    EXPECT_EQ(disk_scsi_mode_sense_parse_offset(six, sizeof six, 0x19, 6), -1);
    // The page byte 0x84 is page 4 with its top bit set, which must be masked off before
    // comparing.
    const uint8_t ten[24] = {0, 22, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x84, 6};
    EXPECT_EQ(disk_scsi_mode_sense_parse_offset(ten, sizeof ten, 0x04, 10), 16);
    // A buffer of 16 bytes ends just where the page would start, so nothing may be read there.
    EXPECT_EQ(disk_scsi_mode_sense_parse_offset(ten, 16, 0x04, 10), -1);
    EXPECT_EQ(disk_scsi_mode_sense_parse_offset(nullptr, 16, 0x04, 10), -8004);
}

// Runs sg_decode_sense on the hex and gives its output.
std::string decodedBySgUtils(const std::string& hex) {
    std::vector<std::string> arguments = {"/usr/bin/sg_decode_sense"};
    std::istringstream words(hex);
    for (std::string word; words >> word;) arguments.push_back(word);
    return kelo::test::runToolOutput(arguments).second;
}

// The line of sg_decode_sense's output that starts with the label, from
// the label on; empty when it prints none.
std::string toolLine(const std::string& decoded, const std::string& label) {
    std::istringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        // The label may stand anywhere in the line. Dropping what precedes it lets lines with
        // different indentation compare equal.
        const size_t at = line.find(label);
        if (at != std::string::npos) return line.substr(at);
    }
    return "";
}

// Fixed-format sense holding just a key, an ASC and an ASCQ, for the tool
// to name them.
std::string fixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    char hex[80];
    // The additional length 0x0a makes the sense 8 + 10 = 18 bytes, which covers the ASC at byte
    // 12 and the ASCQ at byte 13.
    std::snprintf(hex, sizeof hex, "70 00 %02x 00 00 00 00 0a 00 00 00 00 %02x %02x 00 00 00 00", key, asc, ascq);
    return hex;
}

// Whether the sense is in a standard form, its key, ASC and ASCQ, each as
// sg_decode_sense reads the same bytes: the normalised fields written back
// as plain fixed sense must be named as the original is.
TEST(SenseData, NormalisationAgreesWithSgDecodeSense) {
    struct Case {
        const char* hex;
        uint8_t additional;
    } cases[] = {
        {"70 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00", 0},
        {"71 00 03 00 00 00 00 0a 00 00 00 00 11 04 00 00 00 00", 0},
        {"72 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 4f 00 c2 a0 50", 14},
        {"73 06 29 00 00 00 00 00", 0},
        {"f0 00 02 00 00 00 00 0a 00 00 00 00 3a 00 00 00 00 00", 0},
        // The additional length ends the sense before the ASC, or before the ASCQ.
        {"70 00 05 00 00 00 00 04 00 00 00 00 24 00 00 00", 0},
        {"71 00 03 00 00 00 00 05 00 00 00 00 11 04 00 00 00 00", 0},
        // Reserved and vendor-specific response codes.
        {"74 00 05 00 00 00 00 0a 00 00 00 00 24 00", 0},
        {"7f 00 05 00 00 00 00 0a 00 00 00 00 24 00", 0},
    };
    for (const auto& c : cases) {
        const auto bytes = kelo::vdrive::fromHex(c.hex);
        const std::string decoded = decodedBySgUtils(c.hex);
        // The tool, not the table, decides whether the sense is standard; rfind with position 0
        // tests for a prefix.
        const bool standard = decoded.rfind("Fixed format", 0) == 0 || decoded.rfind("Descriptor format", 0) == 0;
        DISK_SENSE_HDR_S header{};
        // The filler shows that the normaliser writes this field itself: fixed format must give 0,
        // not leave 0xEE behind.
        header.additional_length = 0xEE;
        const int result = disk_sg_scsi_normalize_sense(bytes.data(), static_cast<int>(bytes.size()), &header);
        ASSERT_EQ(result, standard ? 0 : -1) << c.hex << "\n" << decoded;
        if (!standard) continue;
        EXPECT_EQ(header.additional_length, c.additional) << c.hex;
        const std::string named = decodedBySgUtils(fixedSense(header.sense_key, header.asc, header.ascq));
        EXPECT_EQ(toolLine(named, "Sense key:"), toolLine(decoded, "Sense key:")) << c.hex << "\n" << decoded;
        const std::string additional = toolLine(decoded, "Additional sense:");
        if (additional.empty()) {
            EXPECT_EQ(header.asc, 0) << c.hex << " the ASC was not sent";
            EXPECT_EQ(header.ascq, 0) << c.hex;
        } else {
            EXPECT_EQ(toolLine(named, "Additional sense:"), additional) << c.hex << "\n" << decoded;
        }
    }
    // Fixed format cut to 12 bytes: a key but no ASC or ASCQ.
    const auto cut = kelo::vdrive::fromHex("70 00 05 00 00 00 00 0a 00 00 00 00");
    DISK_SENSE_HDR_S header{};
    // The ASC would be at byte 12, just past the end. The normaliser leaves a field it cannot read
    // as it was, so a caller has to clear the header beforehand.
    header.asc = 0xAA;
    ASSERT_EQ(disk_sg_scsi_normalize_sense(cut.data(), 12, &header), 0);
    EXPECT_EQ(header.sense_key, 5);
    EXPECT_EQ(header.asc, 0xAA);
    const uint8_t notSense[4] = {0x60, 0, 5, 0};
    EXPECT_EQ(disk_sg_scsi_normalize_sense(notSense, 4, &header), -1);
    EXPECT_EQ(disk_sg_scsi_normalize_sense(notSense, 0, &header), -1);
}

TEST(SenseData, DescriptorSearchAndShortSense) {
    // Descriptors start at byte 8. The first, type 2 with length 2, takes 4 bytes, so the type 9
    // descriptor lies at 12. Passing a length of 12 below therefore hides it.
    const auto sense = kelo::vdrive::fromHex("72 01 00 1d 00 00 00 12 02 02 00 00 09 0c 00 00 00 00 00 00 00 4f 00 c2 a0 50");
    const uint8_t* found = disk_sg_scsi_sense_desc_find(sense.data(), static_cast<int>(sense.size()), 9);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found - sense.data(), 12);
    EXPECT_EQ(disk_sg_scsi_sense_desc_find(sense.data(), static_cast<int>(sense.size()), 3), nullptr);
    EXPECT_EQ(disk_sg_scsi_sense_desc_find(sense.data(), 12, 9), nullptr);
    const auto fixed = kelo::vdrive::fromHex("70 00 05 00 00 00 00 0a 00 00 00 00 24 00");
    EXPECT_EQ(disk_sg_scsi_sense_desc_find(fixed.data(), static_cast<int>(fixed.size()), 9), nullptr);

    // Every descriptor is walked, within what the device sent, and only
    // whole descriptors are handed out: the same as the tool lists them.
    struct Search {
        const char* hex;
        int type;
        const char* name;  // as sg_decode_sense names the descriptor
        long offset;       // -1: not found
    } searches[] = {
        {"72 05 24 00 00 00 00 14 00 0a 80 00 00 00 00 00 00 00 12 34 02 06 00 00 c0 00 10 00", 2,
         "Sense key specific", 20},
        {"72 05 24 00 00 00 00 14 00 0a 80 00 00 00 00 00 00 00 12 34 02 06 00 00 c0 00 10 00", 0, "Information", 8},
        {"72 05 24 00 00 00 00 0c 00 0a 80 00 00 00 00 00 00 00 12 34 02 06 00 00 c0 00 10 00", 2,
         "Sense key specific", -1},
        {"72 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 4f 00 c2", 9, "ATA Status Return", -1},
        // Bit 7 of the response code set, as the normaliser accepts it.
        {"f2 05 24 00 00 00 00 14 00 0a 80 00 00 00 00 00 00 00 12 34 02 06 00 00 c0 00 10 00", 2,
         "Sense key specific", 20},
        {"f3 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 4f 00 c2 a0 50", 9, "ATA Status Return", 8},
    };
    for (const auto& c : searches) {
        const auto bytes = kelo::vdrive::fromHex(c.hex);
        const std::string listed = toolLine(decodedBySgUtils(c.hex), std::string("Descriptor type: ") + c.name);
        const bool whole = !listed.empty() && listed.find("too short") == std::string::npos;
        // Checks the table against the tool first, so a wrong row is not blamed on the search.
        ASSERT_EQ(whole, c.offset >= 0) << c.hex << " " << listed;
        const uint8_t* at = disk_sg_scsi_sense_desc_find(bytes.data(), static_cast<int>(bytes.size()), c.type);
        EXPECT_EQ(at == nullptr ? -1 : at - bytes.data(), c.offset) << c.hex;
        DISK_SENSE_HDR_S header{};
        EXPECT_EQ(disk_sg_scsi_normalize_sense(bytes.data(), static_cast<int>(bytes.size()), &header), 0) << c.hex;
    }

    struct Case {
        uint8_t key, asc, ascq;
        // Key 2 is split by ASC and ASCQ, and key 5 by ASC. The other keys listed are judged
        // alone: 3 and 4 share verdict 9, 6 and 11 share 8, and 7 and 12 get 10, as a null pointer
        // does.
        int verdict;
    } classes[] = {{0, 0, 0, 0},   {1, 0x17, 0, 0}, {2, 0x3A, 0, 6}, {2, 0x04, 0x01, 7}, {2, 0x04, 0x0B, 12},
                   {2, 0x04, 0x02, 1}, {3, 0, 0, 9}, {4, 0, 0, 9},  {5, 0x20, 0, 2},   {5, 0x24, 0, 3},
                   {5, 0x26, 0, 4},  {6, 0, 0, 8},   {11, 0, 0, 8}, {7, 0, 0, 10},     {12, 0, 0, 10}};
    for (const auto& c : classes) {
        DISK_SENSE_INFO_S info{0x70, c.key, c.asc, c.ascq};
        EXPECT_EQ(disk_scsi_simple_sense_filter(&info), c.verdict) << int(c.key) << " " << int(c.asc);
    }
    EXPECT_EQ(disk_scsi_simple_sense_filter(nullptr), 10);
}

}  // namespace
