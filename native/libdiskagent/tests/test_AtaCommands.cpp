/*
 * Calls the library's ATA functions on drive files made from the sda and sdb fixtures and compares
 * return codes, the command blocks the drive logged, and text in the disk log or on standard
 * output. A test that needs other drive behaviour edits its fixture JSON first, because DriveFile
 * writes it to disk once, in its constructor. Only the refusal test builds a DiskWorld, as it
 * alone reads the disk log. The attribute check needs no drive: it works on two 512-byte buffers
 * filled by hand.
 */
#include "native/libdiskagent/tests/DiskWorld.h"
#include "native/libdiskagent/tests/VirtualDrives.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using kelo::test::DiskWorld;
using kelo::test::DriveFile;
using kelo::test::driveFixture;
using nlohmann::json;

TEST(AtaPassThrough, CommandBlocksOfTheTable) {
    DriveFile drive(driveFixture("sda"));
    uint8_t buffer[512];
    // Byte 2 is 0x2C for the three commands that ask for the registers.
    const std::vector<std::pair<int, std::string>> expected = {
        {5, "85062c00da00000000004f00c200b000"},
        {6, "85062c00da00000000004f00c200b000"},
        {12, "85062c0000000000000000000000e500"},
        {7, "85080e00d000010000004f00c200b000"},
        {9, "85080e00d5000100e0004f00c200b000"},
        {10, "85080e0000000100000000000000ec00"},
    };
    // The select value 0xE0 is passed with every command but shows up only in the block of command
    // 9, at byte 8; the other rows hold 00 there.
    for (const auto& entry : expected) {
        EXPECT_EQ(disk_sat_command_interface(drive.fd(), entry.first, 0xE0, buffer), 0) << entry.first;
    }
    const auto cdbs = drive.cdbs();
    // Stops the test on a different count, since the loop below indexes expected by the position
    // in the log. It also shows that a call sends exactly one block.
    ASSERT_EQ(cdbs.size(), expected.size());
    for (size_t i = 0; i < cdbs.size(); ++i) EXPECT_EQ(cdbs[i], expected[i].second) << expected[i].first;
}

TEST(AtaPassThrough, RefusalsAndTranslationFailures) {
    DiskWorld world;
    DriveFile drive(driveFixture("sda"));
    uint8_t buffer[512];
    EXPECT_EQ(disk_sat_command_interface(drive.fd(), 10, 0, nullptr), -8004);
    // Command 14 is unknown, yet the result is -8004 and not -1: the missing buffer is noticed
    // before the command number.
    EXPECT_EQ(disk_sat_command_interface(drive.fd(), 14, 0, nullptr), -8004);
    // Pushes out text still buffered by stdio, which would otherwise land in the captured output
    // and break the exact comparison.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(disk_sat_command_interface(drive.fd(), 14, 0, buffer), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unrecognized command 14 in disk_sat_command_interface()\nPlease contact \n");
    EXPECT_EQ(disk_ata_smart_status2(drive.fd()), -8004);
    EXPECT_EQ(disk_ata_samrt_test(drive.fd(), 1), -8004);
    // Covers the calls so far: neither the refusals nor the unknown command sent anything to the
    // drive.
    EXPECT_TRUE(drive.cdbs().empty());
    // The device aborts IDENTIFY PACKET DEVICE: the data buffer is zeroed.
    memset(buffer, 0xAB, sizeof buffer);
    EXPECT_EQ(disk_sat_command_interface(drive.fd(), 11, 0, buffer), -1);
    EXPECT_EQ(buffer[0], 0);
    // The log is cumulative, so counts in this test take in the earlier calls too.
    EXPECT_EQ(DiskWorld::count(world.diskLog(), "disk_sat_command_interface: scsi error, status = 8"), 1u);

    // CHECK CONDITION with the vendor's own sense form fails the command.
    json vendor = driveFixture("sda");
    vendor["inject"] = json::array({{{"cdb", "85"}, {"sense", "7f 00 00 00 00 00 00 0a 00 00 00 00 00 00"}}});
    DriveFile vendorSense(vendor);
    EXPECT_EQ(disk_sat_command_interface(vendorSense.fd(), 10, 0, buffer), -1);

    json failing = driveFixture("sda");
    // Here the call to the device itself fails with an errno, rather than completing with sense
    // data. The caller still gets -1; the -8023 is visible only in the log, and its count of one
    // shows that the failures above did not take this path.
    failing["inject"] = json::array({{{"cdb", "85"}, {"errno", 5}}});
    DriveFile broken(failing);
    EXPECT_EQ(disk_sat_command_interface(broken.fd(), 10, 0, buffer), -1);
    EXPECT_EQ(DiskWorld::count(world.diskLog(), "disk_do_scsi_cmnd_io failed! ret = -8023"), 1u);
}

TEST(AtaReads, IdentifyOfPacketDevicesAndSctVersions) {
    json packet = driveFixture("sda");
    packet["ata"]["packetType"] = 5;
    DriveFile optical(packet);
    uint8_t buffer[512];
    // The result 6 is one above the packet type 5 set in the fixture; the plain disk below gives
    // 0.
    EXPECT_EQ(disk_ata_read_HD_identity(optical.fd(), buffer), 6);
    const auto cdbs = optical.cdbs();
    ASSERT_EQ(cdbs.size(), 2u);
    // The second block equals the IDENTIFY block of the first test except for the command at byte
    // 14, a1 in place of ec: the packet form is tried after the plain one.
    EXPECT_EQ(cdbs[1], "85080e0000000100000000000000a100");

    DriveFile drive(driveFixture("sda"));
    EXPECT_EQ(disk_ata_read_HD_identity(drive.fd(), buffer), 0);
    EXPECT_EQ(disk_ata_read_HD_identity(drive.fd(), nullptr), -8006);
    EXPECT_EQ(disk_ata_read_SCT_status(drive.fd(), buffer), 0);
    EXPECT_EQ(buffer[10], 0);
    uint16_t rate = 0;
    uint32_t company = 0;
    EXPECT_EQ(disk_d_get_rotate_rate(drive.fd(), &rate, &company), 0);
    // A rate of 1 is the ATA value for a medium that does not rotate, not a speed.
    EXPECT_EQ(rate, 1);
    EXPECT_EQ(company, 0x001B44u);  // bits 23-0 of the NAA 5 name 5001b44a...

    for (const int version : {2, 4}) {
        json fixture = driveFixture("sda");
        fixture["sct"]["version"] = version;
        DriveFile sct(fixture);
        EXPECT_EQ(disk_ata_read_SCT_status(sct.fd(), buffer), version == 2 ? 0 : -8113);
    }
    // The two reads fail on this drive with different codes, -1 and -8001, so callers cannot test
    // for a single value.
    DriveFile sas(driveFixture("sdb"));
    EXPECT_EQ(disk_ata_read_smart_values(sas.fd(), buffer), -1);
    EXPECT_EQ(disk_ata_read_self_test_log(sas.fd(), buffer), -8001);
}

// Values and thresholds with one attribute in slot 0.
void oneAttribute(uint8_t (&values)[512], uint8_t (&thresholds)[512], uint8_t id, uint8_t thresholdId,
                  uint16_t flags, uint8_t current, uint8_t worst, uint8_t threshold) {
    memset(values, 0, sizeof values);
    memset(thresholds, 0, sizeof thresholds);
    // The first entry starts at byte 2, after the two-byte revision number. Flags are stored low
    // byte first, so 0x0001 gives 01 at byte 3 and 00 at byte 4. The remaining slots keep id 0.
    values[2] = id;
    values[3] = static_cast<uint8_t>(flags);
    values[4] = static_cast<uint8_t>(flags >> 8);
    values[5] = current;
    values[6] = worst;
    thresholds[2] = thresholdId;
    thresholds[3] = threshold;
}

TEST(AtaReads, AttributeCheck) {
    struct Case {
        uint8_t id, thresholdId;
        uint16_t flags;
        uint8_t current, worst, threshold;
        // The expected result is the id of the failing attribute, or 0 for none. Reaching the
        // threshold is enough: 10 against 10 fails, 11 against 10 passes. In the second row mode 0
        // gives 0, as the worst value 50 is above 10, while mode 1 gives 5, as the current value
        // 10 is not.
        int mode0, mode1;
    } cases[] = {
        {5, 5, 0x0000, 10, 10, 10, 5, 0},    // not pre-failure: only mode 0 sees the worst value
        {5, 5, 0x0001, 10, 50, 10, 0, 5},    // pre-failure at its threshold
        {5, 5, 0x0001, 11, 11, 10, 0, 0},
        {5, 0, 0x0001, 1, 1, 10, 0, 0},      // no threshold id: never counts
        {0, 5, 0x0001, 1, 1, 10, 0, 0},
    };
    uint8_t values[512];
    uint8_t thresholds[512];
    for (const auto& c : cases) {
        oneAttribute(values, thresholds, c.id, c.thresholdId, c.flags, c.current, c.worst, c.threshold);
        EXPECT_EQ(disk_ata_command_check_smart(values, thresholds, 0), c.mode0) << int(c.current);
        EXPECT_EQ(disk_ata_command_check_smart(values, thresholds, 1), c.mode1) << int(c.current);
    }
    EXPECT_EQ(disk_ata_command_check_smart(nullptr, thresholds, 1), -8006);
}

}  // namespace
