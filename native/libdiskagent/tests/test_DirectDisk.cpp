/*
 * Checks how disks named by a /dev path, with no RAID controller in between, are typed, identified
 * and judged: state, failure prediction, self-test result and health score. drives() describes a
 * private /dev made of fixture drives, and most tests run their body inside that namespace, where
 * the agent's calls open the nodes as they would real disks. Test bodies capture nothing, so they
 * reach the drives and their command logs by fixed paths, and whatever has to differ goes into the
 * options beforehand. The agent's own log is read from the outer DiskWorld once the body has
 * finished. The typing and self-test log tests need no drive and work on names and bytes alone.
 */
#include "native/libdiskagent/tests/DiskWorld.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kelo::test::DiskWorld;
using kelo::test::driveFixture;
using kelo::test::TestNamespace;
using kelo::test::TestNamespaceOptions;
using nlohmann::json;

// The fixture drives in a private /dev, each logging to /run/<name>.log.
TestNamespaceOptions drives(json sda = driveFixture("sda"), json sdb = driveFixture("sdb")) {
    TestNamespaceOptions options;
    options.privateDev = true;
    sda["log"] = "/run/sda.log";
    sdb["log"] = "/run/sdb.log";
    // These two nodes carry complete, answering drives. When the tests see them refused, the
    // reason is the device name and not a drive that fails to respond.
    json hda = driveFixture("sda");
    json nvme = driveFixture("sdb");
    options.devFiles = {{"sda", sda.dump()}, {"sdb", sdb.dump()}, {"hda", hda.dump()}, {"nvme0n1", nvme.dump()},
                        {"md0", ""}, {"kmsg", ""}};
    // The targets are relative to /dev/disk/by-id, so two steps up lead back to /dev.
    options.devLinks = {{"disk/by-id/ata-VD-SATA-SSD_480G_VDS0001A", "../../sda"},
                        {"disk/by-id/scsi-35000c50012345678", "../../sdb"}};
    return options;
}

TEST(DirectDiskTyping, DeviceNamesGiveTheirTypes) {
    // Typing looks at the name only; no such nodes are set up for this test. A bare sdb works
    // without its directory, a prefix with nothing after it is refused like an empty string, and
    // NVMe gives 0, which is a type here and not an error.
    const std::pair<const char*, int> cases[] = {
        {"/dev/sda", 2}, {"sdb", 2},       {"/dev/hda", 1},         {"/vmfs/devices/disks/naa.5000", 2},
        {"/dev/nvme0n1", 0}, {"/dev/", -8005}, {"", -8005},          {"/dev/cciss/c0d0", 16},
        {"/dev/twa0", 5}, {"/dev/ide/host0", 1}, {"/dev/nst0", 2}};
    for (const auto& [path, type] : cases) EXPECT_EQ(gain_ph_controller_type(path), type) << path;
    EXPECT_EQ(gain_ph_controller_type(nullptr), -8005);
}

TEST(DirectDisk, IdentityOfSataAndSasDrives) {
    DiskWorld world;
    kelo::test::expectPassed(TestNamespace(drives()).run([] {
        DISK_PD_DIRECT_INFO_S sata;
        ASSERT_EQ(disk_get_direct_pd_info("/dev/sda", &sata), 0);
        EXPECT_STREQ(sata.dev_name, "/dev/sda");
        // The vendor keeps its padding to 8 characters, so comparisons elsewhere must allow for
        // the blanks.
        EXPECT_STREQ(sata.manufacturer, "ATA     ");
        EXPECT_STREQ(sata.product, "VD-SATA-SSD 480G");
        // The revision in INQUIRY has room for 4 characters only, as with A001 on the SAS disk
        // below; the full 8 characters need IDENTIFY.
        EXPECT_STREQ(sata.fw_rev, "FW01VD20");  // solid state: from IDENTIFY
        EXPECT_STREQ(sata.serial, "VDS0001A");
        EXPECT_STREQ(sata.wwn, "5001b44a1b2c3d4e");
        EXPECT_EQ(sata.size, 937703088ull * 512);
        EXPECT_EQ(sata.blockSize, 512u);
        EXPECT_EQ(sata.slot_num, 255);
        EXPECT_EQ(sata.intf_type, 3);
        // The SAT INQUIRY comes first, then IDENTIFY.
        const auto sataCdbs = kelo::test::loggedCdbs("/run/sda.log");
        ASSERT_GE(sataCdbs.size(), 2u);
        // INQUIRY with a length of 0x24, the 36 bytes that hold vendor, product and revision.
        EXPECT_EQ(sataCdbs[0], "120000002400");
        EXPECT_EQ(sataCdbs[1], "85080e0000000100000000000000ec00");

        DISK_PD_DIRECT_INFO_S sas;
        ASSERT_EQ(disk_get_direct_pd_info("/dev/sdb", &sas), 0);
        EXPECT_STREQ(sas.manufacturer, "VDSAS   ");
        EXPECT_STREQ(sas.product, "VD-SAS-1200     ");
        EXPECT_STREQ(sas.fw_rev, "A001");
        EXPECT_STREQ(sas.serial, "VDB0002");
        EXPECT_STREQ(sas.wwn, "5000c50012345678");  // the 8-byte designator after the 16-byte one
        EXPECT_EQ(sas.size, 2344225968ull * 512);
        EXPECT_EQ(sas.intf_type, 2);
        // Typing goes by name, so a by-id link is no SCSI name; the queries
        // without the type check follow it to the drive.
        EXPECT_EQ(disk_get_direct_pd_info("/dev/disk/by-id/scsi-35000c50012345678", &sas), -8021);
        uint8_t state = 9;
        EXPECT_EQ(disk_get_direct_pd_state("/dev/disk/by-id/ata-VD-SATA-SSD_480G_VDS0001A", &state), 0);
        EXPECT_EQ(state, 0);
    }));
}

TEST(DirectDisk, RefusalsByTypeAndPath) {
    DiskWorld world;
    kelo::test::expectPassed(TestNamespace(drives()).run([] {
        DISK_PD_DIRECT_INFO_S record;
        // Three kinds of refusal are kept apart: -8021 for a name of the wrong type, -8006 for a
        // path that cannot be opened, and -8004 for a null path.
        EXPECT_EQ(disk_get_direct_pd_info("/dev/nvme0n1", &record), -8021);
        EXPECT_EQ(disk_get_direct_pd_info("/dev/hda", &record), -8021);
        EXPECT_EQ(disk_get_direct_pd_info("/dev/sdz", &record), -8006);
        EXPECT_EQ(disk_get_direct_pd_info(nullptr, &record), -8004);
        uint16_t rate = 0, capable = 0, negotiated = 0;
        EXPECT_EQ(disk_get_direct_pd_rotate("/dev/sdz", &rate), -8006);
        EXPECT_EQ(disk_get_direct_pd_speed("/dev/sdz", &capable, &negotiated), -8006);
        uint8_t state = 0;
        // The state query has its own code for the missing disk, -8022, and sets the state to 255,
        // so the 0 from before cannot pass for an active drive.
        EXPECT_EQ(disk_get_direct_pd_state("/dev/sdz", &state), -8022);
        EXPECT_EQ(state, 255);
        uint32_t prediction = 0;
        EXPECT_EQ(disk_get_direct_pd_smart("/dev/sdz", &prediction), -8006);
        int32_t status = 0;
        EXPECT_EQ(disk_get_direct_pd_self_test("/dev/sdz", &status), -8001);
    }));
    // Six calls above name /dev/sdz, yet this line is logged once. The two lines counted next come
    // from nvme0n1 and hda.
    EXPECT_EQ(DiskWorld::count(world.diskLog(), "This is a invalid path:/dev/sdz\\."), 1u);
    EXPECT_EQ(DiskWorld::count(world.diskLog(), "This is not a SCSI controller\\."), 2u);
}

TEST(DirectDisk, RotationSpeedStatePredictionAndSelfTest) {
    json failing = driveFixture("sda");
    failing["attributes"][1] = {5, 51, 10, 10, 900, 10};  // pre-failure at its threshold
    // With this version the SCT status read further down returns -8113, so the drive state cannot
    // be taken from it.
    failing["sct"]["version"] = 4;
    failing["selfTests"] = {{1, 0, 100}, {2, 15, 120}};
    json sas = driveFixture("sdb");
    // Parameter code 0 followed by 5D/10, the SCSI code for a predicted failure, so the SAS disk
    // reports itself as failing.
    sas["logPages"]["2f"] = "2f 00 00 08 00 00 03 04 5d 10 28 ff";
    kelo::test::expectPassed(TestNamespace(drives(failing, sas)).run([] {
        uint16_t rate = 0;
        EXPECT_EQ(disk_get_direct_pd_rotate("/dev/sda", &rate), 0);
        // 1 is no speed but the ATA code for a drive that does not rotate.
        EXPECT_EQ(rate, 1);
        EXPECT_EQ(disk_get_direct_pd_rotate("/dev/sdb", &rate), 0);
        EXPECT_EQ(rate, 10000);  // VPD 0xB1
        uint16_t capable = 0, negotiated = 0;
        EXPECT_EQ(disk_get_direct_pd_speed("/dev/sda", &capable, &negotiated), 0);
        EXPECT_EQ(capable, 14);
        EXPECT_EQ(negotiated, 6);

        uint8_t buffer[512];
        const int fd = ::open("/dev/sda", O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(disk_ata_read_SCT_status(fd, buffer), -8113);
        ::close(fd);
        uint8_t state = 0;
        // The call returns 0 even though the state is unknown, so a caller has to check for 255 as
        // well as for the return code.
        EXPECT_EQ(disk_get_direct_pd_state("/dev/sda", &state), 0);
        EXPECT_EQ(state, 255);  // neither source answers
        EXPECT_EQ(disk_get_direct_pd_state("/dev/sdb", &state), 0);
        // The failure warning from page 2F turns into state 17, beyond the values that SCT itself
        // uses in the table of texts below.
        EXPECT_EQ(state, 17);
        EXPECT_STREQ(sct_device_state_msg(state), "FAILED");

        uint32_t prediction = 0;
        // The prediction is 3 for a drive at its threshold, 2 for a healthy one and 1 when it
        // cannot be told. The return code stays 0 in the last case too.
        EXPECT_EQ(disk_get_direct_pd_smart("/dev/sda", &prediction), 0);
        EXPECT_EQ(prediction, 3u);
        EXPECT_EQ(disk_get_direct_pd_smart("/dev/sdb", &prediction), 0);
        EXPECT_EQ(prediction, 1u);  // no SMART data on a SAS disk

        int32_t status = -1;
        EXPECT_EQ(disk_get_direct_pd_self_test("/dev/sda", &status), 0);
        EXPECT_EQ(status, 0);  // in progress passed over, the completed one before it counts
        EXPECT_EQ(disk_get_direct_pd_self_test("/dev/sdb", &status), -8001);
    }));
}

TEST(DirectDisk, HealthyDriveStates) {
    json sas = driveFixture("sdb");
    kelo::test::expectPassed(TestNamespace(drives(driveFixture("sda"), sas)).run([] {
        uint8_t state = 9;
        EXPECT_EQ(disk_get_direct_pd_state("/dev/sda", &state), 0);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(disk_get_direct_pd_state("/dev/sdb", &state), 0);
        // Same page as in the failing case, but without a code in it: an answer free of warnings
        // counts as active.
        EXPECT_EQ(state, 0);  // the page answered without a warning
        uint32_t prediction = 0;
        EXPECT_EQ(disk_get_direct_pd_smart("/dev/sda", &prediction), 0);
        EXPECT_EQ(prediction, 2u);
    }));
}

// SMART READ DATA answered with CHECK CONDITION but no sense bytes, or
// sense without a response code: the command did not complete, whether the
// translator moved data or not, so the drive's prediction cannot be
// determined (1) rather than read from the buffer as healthy.
TEST(DirectDisk, SmartDataOfACheckConditionWithoutSenseIsNoAnswer) {
    // The match stops after feature D0, so only the attribute read is disturbed and the threshold
    // read, D1, still works. Status 2 is CHECK CONDITION and driver 8 is the Linux flag for sense
    // data present. The second entry also moves no data, and the third supplies sense whose
    // response code is 0.
    const json injections[] = {
        {{"cdb", "85080e00d0"}, {"status", 2}, {"driver", 8}},
        {{"cdb", "85080e00d0"}, {"status", 2}, {"driver", 8}, {"short", 0}},
        {{"cdb", "85080e00d0"}, {"sense", "00 00 00 00 00 00 00 00"}},
    };
    for (const json& inject : injections) {
        json sda = driveFixture("sda");
        sda["inject"] = json::array({inject});
        kelo::test::expectPassed(TestNamespace(drives(sda)).run([] {
            const int fd = ::open("/dev/sda", O_RDONLY | O_NONBLOCK);
            uint8_t buffer[512];
            // Filled with a pattern so that the zero found in byte 2, the first attribute id,
            // proves the buffer was cleared after the failed read.
            std::memset(buffer, 0xAB, sizeof buffer);
            EXPECT_EQ(disk_ata_read_smart_values(fd, buffer), -1);
            EXPECT_EQ(buffer[2], 0) << "no attribute is left in the buffer";
            // The thresholds arrive as usual. The prediction must therefore depend on both reads,
            // since thresholds with no values to compare say nothing.
            EXPECT_EQ(disk_ata_read_smart_thresholds(fd, buffer), 0);
            ::close(fd);
            uint32_t prediction = 0;
            EXPECT_EQ(disk_get_direct_pd_smart("/dev/sda", &prediction), 0);
            EXPECT_EQ(prediction, 1u);
        }), inject.dump());
    }
}

TEST(DirectDisk, AtaIdentityWords) {
    // Word 87 bit 8 gives the world wide name, word 106 a logical sector
    // other than 512 bytes; a SCSI disk with an empty vendor is named by
    // its product.
    json plain = driveFixture("sda");
    plain["ata"].erase("wwn");
    plain["ata"]["rotation"] = 7200;  // rotating: the firmware still comes from IDENTIFY
    json large = driveFixture("sda");
    large["ata"]["logicalSectorBytes"] = 4096;
    // An eighth of the usual 937703088 sectors at eight times the size: the capacity is the same
    // 480103981056 bytes, so only the handling of the sector size is tested.
    large["ata"]["sectors"] = 117212886;
    // Offset and value pairs that blank bytes 8 to 15 of the INQUIRY answer, the vendor field.
    const std::string noVendor = "[[8, 0], [9, 0], [10, 0], [11, 0], [12, 0], [13, 0], [14, 0], [15, 0]]";
    json seagate = driveFixture("sdb");
    seagate["product"] = "ST2400MM0129";
    // The match takes in the length 0x24 and a zero in byte 1, so INQUIRY requests for VPD pages
    // pass unpatched and serial number and name stay readable.
    seagate["inject"] = json::array({{{"cdb", "1200000024"}, {"patch", json::parse(noVendor)}}});
    json other = driveFixture("sdb");
    other["inject"] = seagate["inject"];
    TestNamespaceOptions options = drives(plain, seagate);
    options.devFiles.push_back({"sdc", large.dump()});
    options.devFiles.push_back({"sdd", other.dump()});
    kelo::test::expectPassed(TestNamespace(options).run([] {
        DISK_PD_DIRECT_INFO_S record;
        ASSERT_EQ(disk_get_direct_pd_info("/dev/sda", &record), 0);
        EXPECT_STREQ(record.wwn, "");
        EXPECT_STREQ(record.fw_rev, "FW01VD20");
        EXPECT_EQ(record.blockSize, 512u);
        ASSERT_EQ(disk_get_direct_pd_info("/dev/sdc", &record), 0);
        EXPECT_EQ(record.blockSize, 4096u);
        EXPECT_EQ(record.size, 117212886ull * 4096);
        EXPECT_STREQ(record.wwn, "5001b44a1b2c3d4e");
        ASSERT_EQ(disk_get_direct_pd_info("/dev/sdb", &record), 0);
        EXPECT_STREQ(record.manufacturer, "SEAGATE");
        ASSERT_EQ(disk_get_direct_pd_info("/dev/sdd", &record), 0);
        // With no vendor and a product that does not start like the one above, the name falls back
        // to ATA, here without the padding a drive would send.
        EXPECT_STREQ(record.manufacturer, "ATA");
    }));
}

TEST(DirectDisk, HealthScore) {
    json satadom = driveFixture("sda");
    satadom["ata"]["model"] = "SATADOM-SL 3IE3";
    // A log of its own, so the commands sent to this drive can be examined after the score.
    satadom["log"] = "/run/sdc.log";
    json worn = driveFixture("sda");
    worn["attributes"][1] = {5, 51, 100, 100, 100, 10};  // 100 reallocated on 447 GiB: S = 25
    TestNamespaceOptions options = drives(worn, driveFixture("sdb"));
    options.devFiles.push_back({"sdc", satadom.dump()});
    DiskWorld world;
    kelo::test::expectPassed(TestNamespace(options).run([] {
        float score = -1;
        EXPECT_EQ(disk_get_direct_pd_health("/dev/sda", &score), 0);
        // 600 / 25 is 24, below the cap, which leaves a score of 76.
        EXPECT_NEAR(score, 100.0f * (1.0f - 0.24f), 0.01f);  // 6 x 100 / 25, capped at 60
        EXPECT_EQ(disk_get_direct_pd_health("/dev/sdc", &score), 0);
        // The full score comes from the model alone; the loop over the log below checks that no
        // attribute data was read to reach it.
        EXPECT_EQ(score, 100.0f);
        // A SAS disk has no SMART data to score; a missing one no identity.
        EXPECT_EQ(disk_get_direct_pd_health("/dev/sdb", &score), -1);
        EXPECT_EQ(disk_get_direct_pd_health("/dev/sdz", &score), -8006);
        EXPECT_EQ(disk_get_direct_pd_health(nullptr, &score), -8004);
        for (const auto& cdb : kelo::test::loggedCdbs("/run/sdc.log")) {
            EXPECT_NE(cdb, "85080e00d000010000004f00c200b000") << "SMART read of the SATADOM";
        }
    }));
    // The single failure is the SAS disk. /dev/sdz gives up before any SMART read, and the SATADOM
    // never starts one.
    EXPECT_EQ(DiskWorld::count(world.diskLog(), "disk_ata_read_smart_values device failed, ret = -1"), 1u);
}

// Start of entry i, for i from 0 to 20: the log has 2 revision bytes and then 21 entries of 24
// bytes, ending at 506. Byte 508 holds the number of the newest entry, counted from 1.
uint8_t* descriptor(uint8_t* log, int i) { return log + 2 + 24 * i; }

TEST(SelfTestLog, StatusPickedFromTheLog) {
    uint8_t values[512] = {};
    // Aborted, interrupted, unfinished and running tests (1, 2, 3 and 15) are passed over from the
    // newest backwards until a real result turns up: 7, 0, 3 gives 0.
    struct Case {
        std::vector<int> statuses;  // oldest first, from descriptor 0
        int expected;
    } cases[] = {
        {{0, 15}, 0},
        {{1, 2, 1}, 1},       // only aborted entries: the oldest of them
        {{7, 0, 3}, 0},
        {{0, 5}, 5},
        {{}, -1},             // empty log: unchanged
    };
    for (const auto& c : cases) {
        uint8_t log[512] = {};
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            // A non-zero first byte keeps an entry with status 0 from being all zeros, as unused
            // entries are.
            descriptor(log, static_cast<int>(i))[0] = 1;
            // The status is the upper half of byte 1; the lower half gives the part of the test
            // still to run and stays 0 here.
            descriptor(log, static_cast<int>(i))[1] = static_cast<uint8_t>(c.statuses[i] << 4);
        }
        log[508] = static_cast<uint8_t>(c.statuses.size());
        int32_t status = -1;
        EXPECT_EQ(ata_get_self_test_log_status(log, 0, values, &status), 0);
        EXPECT_EQ(status, c.expected);
    }
    // The ring wraps: index 2 with 21 entries means 0 and 1 are the newest.
    uint8_t log[512] = {};
    for (int i = 0; i < 21; ++i) {
        descriptor(log, i)[0] = 1;
        descriptor(log, i)[1] = 0x70;
    }
    // Entry 1 is the newest and still running, entry 0 before it was aborted. The search then has
    // to wrap to entry 20, where it finds status 7; stopping at entry 0 would miss it.
    descriptor(log, 1)[1] = 0xF0;
    descriptor(log, 0)[1] = 0x10;
    log[508] = 2;
    int32_t status = -1;
    EXPECT_EQ(ata_get_self_test_log_status(log, 0, values, &status), 0);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(ata_get_self_test_log_status(nullptr, 0, values, &status), -8004);
}

TEST(SelfTestLog, StateTexts) {
    // Values 16 and 17 are the agent's own additions for a disk that is offline or failing.
    // Anything outside the table, such as the 255 for an unknown state, must still give a text and
    // not a null pointer.
    const std::pair<int, const char*> cases[] = {{0, "Active"}, {1, "Stand-by"}, {2, "Sleep"},
                                                 {3, "DST executing in background"},
                                                 {4, "SMART Off-line Data Collection executing in background"},
                                                 {5, "SCT command executing in background"}, {16, "OFFLINE"},
                                                 {17, "FAILED"}, {6, "Unknown"}, {255, "Unknown"}};
    for (const auto& [state, text] : cases) EXPECT_STREQ(sct_device_state_msg(static_cast<uint8_t>(state)), text);
}

}  // namespace
