// Drives behind the controller, read through the fake vendor library's
// SCSI and STP pass-throughs into the virtual drives of sim/vdrive: the
// SATA readers and the health score, the SAS page readers, the sense
// classes and the ATA commands wrapped in ATA PASS-THROUGH.
#include "native/libdiskagent/tests/ControllerWorld.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "sim/vdrive/VirtualDrive.h"

#include "testsupport/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace kelo::test;
using nlohmann::json;

// kSlotOneCtrl is the controller the fake answers for. Device 9, used below, has no drive behind
// it, so calls on it show how a reader behaves when the pass-through itself fails.
constexpr uint32_t kCtrl = kSlotOneCtrl;
constexpr uint32_t kSata = 3;
constexpr uint32_t kSas = 5;
// 512-byte blocks in one GiB: 2048 blocks make a MiB, and 1024 of those make 2097152. A case of
// 500 GiB therefore gives the fake a size of 1048576000 blocks.
constexpr uint64_t kBlocksPerGiB = 2048ull * 1024;

// A fake controller with a SATA drive at 3 and a SAS drive at 5. The
// library stays loaded from the first root of the process, so a test
// changes its drives with set(), whose scenario the fake reads at every
// command.
class Drives {
public:
    // The world starts without replies because the drive entries need the log paths under its
    // root, which exists only once world_ is built. set() then fills in the real scenario.
    explicit Drives(json sata = driveFixture("sda"), json sas = driveFixture("sdc"), json replies = json::array())
        : world_(json::array()) {
        set(std::move(sata), std::move(sas), std::move(replies));
    }
    // Replaces the whole scenario: a drive left out goes back to its fixture, and replies from an
    // earlier set() are dropped. A test that changes one drive must pass the other again if that
    // was changed too.
    void set(json sata = driveFixture("sda"), json sas = driveFixture("sdc"), json replies = json::array()) {
        // The old command logs go first, so cdbs() holds only what was sent since the last set().
        // For a log that does not exist yet the remove merely fails, and its result is ignored.
        for (const uint32_t device : {kSata, kSas}) std::remove(logOf(device).c_str());
        world_.setReplies(replies, json::array(),
                          json::array({driveAt(world(), kSata, std::move(sata)), driveAt(world(), kSas, std::move(sas))}));
    }
    DiskWorld& world() { return world_.world(); }
    // Commands the drive received, oldest first, as lower-case hex without spaces. back() is thus
    // the CDB of the latest call that reached this drive.
    std::vector<std::string> cdbs(uint32_t device) { return loggedCdbs(logOf(device)); }

private:
    std::string logOf(uint32_t device) { return world().root() + "/log/pd" + std::to_string(device) + ".log"; }
    ControllerWorld world_;
};

TEST(ControllerSata, StpRecordAndReturnStatus) {
    // The fields are id, flags, value, worst, raw and threshold. Flags 51 (0x33) have bit 0 set,
    // which marks a pre-failure attribute, and the value 10 has come down to the threshold 10, so
    // the drive reports its threshold as exceeded.
    json failing = driveFixture("sda");
    failing["attributes"][1] = {5, 51, 10, 10, 900, 10};
    Drives drives(failing);
    // The results run against the usual habit: 0 means the threshold is exceeded, 1 means good,
    // and 2 means that the command failed. A caller that takes 0 for success would read a failing
    // drive as healthy.
    EXPECT_EQ(storelib_get_pd_get_smart_status(kCtrl, kSata), 0);
    drives.set();
    // The register frame at 8 reaches the drive; the reply frame at 40 holds
    // its LBA mid and high: 0x4F/0xC2 good, 0xF4/0x2C threshold exceeded.
    EXPECT_EQ(storelib_get_pd_get_smart_status(kCtrl, kSata), 1);
    // Byte 1 is 06, protocol 3 (no data) shifted left by one. Byte 2 is 20, the CK_COND bit, which
    // asks for the registers back; RETURN STATUS has no other answer. Feature DA, the 4F/C2
    // signature and command B0 follow.
    EXPECT_EQ(drives.cdbs(kSata).back(), "85062000da00000000004f00c200b000");
    EXPECT_EQ(storelib_get_pd_get_smart_status(kCtrl, 9), 2);  // no drive: the pass-through fails

    // A record whose frame is not where the fake looks for it is refused.
    uint8_t record[572] = {kSata, 2, 5};
    // 0x27 is the SATA type byte of a host-to-device register frame. It sits at 12 here while byte
    // 8, where the frame belongs, stays 0.
    record[12] = 0x27;
    STORELIB_CMD_S command = kelo::test::command(6, 2, record, sizeof record);
    command.ctrlId = kCtrl;
    EXPECT_EQ(storelib_fire_cmd(kCtrl, &command), 0x8001);

    uint8_t thresholds[512] = {};
    ASSERT_EQ(storelib_get_sata_pd_read_threshold(kCtrl, kSata, thresholds), 0);
    // After the two revision bytes come entries of 12 bytes, each starting with the attribute id
    // and its threshold. Bytes 2 and 3 are therefore attribute 1 with threshold 50.
    EXPECT_EQ(thresholds[2], 1);
    EXPECT_EQ(thresholds[3], 50);
    // Protocol 4 (PIO data-in) gives the 08 in byte 1, and D1 in byte 4 selects the thresholds
    // rather than the attribute values.
    EXPECT_EQ(drives.cdbs(kSata).back(), "85082f00d100000001004f00c200b000");
    // This call does not accept D0. The refusal comes with a log line that prints the feature in
    // decimal: 0xD0 is 208.
    EXPECT_EQ(storelib_lib_stp_passthru(kCtrl, kSata, 0xD0, 0, thresholds), DISK_ERR_FAILED);
    EXPECT_EQ(DiskWorld::count(drives.world().diskLog(), "Invalid command 208"), 1u);
}

TEST(ControllerSata, ReadersThroughStp) {
    json hdd = driveFixture("sda");
    hdd["ata"]["rotation"] = 7200;
    // Only attributes 4 and 9 are present: raw 77 becomes the start-stop count and raw 4321 the
    // power-on hours. Leaving out 194 sets up the "no temperature" answer below.
    hdd["attributes"] = json::array({{4, 50, 100, 100, 77, 0}, {9, 50, 99, 99, 4321, 0}});
    hdd["selfTests"] = json::array({{1, 0, 100}, {2, 1, 120}});  // aborted by the host after a good one
    Drives drives(hdd);
    uint16_t rpm = 0;
    EXPECT_EQ(storelib_get_sata_pd_rotate_rate(kCtrl, kSata, &rpm), 0);
    EXPECT_EQ(rpm, 7200);
    EXPECT_EQ(storelib_get_ssd_type(kCtrl, kSata), -1);
    char model[64] = {};
    // The ATA model has 40 characters, so a buffer of 39 is refused rather than given a cut
    // string. With 64 bytes the trailing blanks are kept, and callers have to trim them.
    EXPECT_EQ(storelib_get_sata_pd_drive_model(kCtrl, kSata, model, 39), DISK_ERR_MEMMOVE);
    EXPECT_EQ(storelib_get_sata_pd_drive_model(kCtrl, kSata, model, sizeof model), 0);
    EXPECT_EQ(std::string(model), "VD-SATA-SSD 480G                        ");
    DISK_PD_LIFE_SPAN_S span{};
    EXPECT_EQ(storelib_get_sata_pd_life_span(kCtrl, kSata, &span), 0);
    EXPECT_EQ(span.power_on_hours, 4321u);
    EXPECT_EQ(span.start_stop_count, 77u);
    uint8_t temperature = 0;
    EXPECT_EQ(storelib_get_disk_temperature(kCtrl, kSata, nullptr, &temperature), 0);
    EXPECT_EQ(temperature, 255);  // no attribute 194
    int32_t result = -1;
    EXPECT_EQ(storelib_get_sata_self_test_result(kCtrl, kSata, &result), 0);
    EXPECT_EQ(result, 0);

    // Without SMART data: all ones and 255; an empty self-test log leaves
    // the result as it was.
    EXPECT_EQ(storelib_get_sata_pd_life_span(kCtrl, 9, &span), DISK_ERR_VENDOR);
    // span still held 4321 from the good call, so this also shows that a failed read overwrites
    // the old hours instead of leaving them to be taken as current.
    EXPECT_EQ(span.power_on_hours, UINT64_MAX);
    EXPECT_EQ(storelib_get_disk_temperature(kCtrl, 9, nullptr, &temperature), DISK_ERR_VENDOR);
    EXPECT_EQ(temperature, 255);
    EXPECT_EQ(storelib_get_sata_self_test_result(kCtrl | 64, kSata, &result), DISK_ERR_INVALID_ARG);
    // The third argument was null in the successful call above as well, so it is the missing
    // temperature pointer that is refused here.
    EXPECT_EQ(storelib_get_disk_temperature(kCtrl, kSata, nullptr, nullptr), DISK_ERR_INVALID_ARG);
}

TEST(ControllerSata, EmptySelfTestLogLeavesTheResult) {
    json fresh = driveFixture("sda");
    fresh["selfTests"] = json::array();
    Drives drives(fresh);
    int32_t result = -1;
    // The call succeeds although there is nothing to report, and -1 survives. Callers must preset
    // the result to tell "never tested" from a real status.
    EXPECT_EQ(storelib_get_sata_self_test_result(kCtrl, kSata, &result), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(DiskWorld::count(drives.world().diskLog(), "No self-tests have been logged"), 1u);
}

TEST(ControllerSata, TemperatureFromAttribute194) {
    // Raw bytes 24 00 14 00 2d 00: the low byte is the temperature.
    uint8_t entry[12] = {194, 0x22, 0, 64, 60, 0x24, 0x00, 0x14, 0x00, 0x2D, 0x00, 0};
    STORELIB_HEALTH_CTX_S context{};
    context.divisor = 25.0f;
    STORELIB_HEALTH_ATTR_S attribute{};
    // The same six raw bytes read little-endian: 0x24 lowest, 0x14 in bits 16 to 23, 0x2D in bits
    // 32 to 39. The parser replaces this value in place with 0x24, which is 36.
    attribute.raw = 0x002D00140024ull;
    storelib_get_disk_health_parse_att(194, &attribute, entry, &context);
    EXPECT_EQ(attribute.raw, 36u);
}

// One score: the capacity put into the controller's drive record, the attributes the drive answers
// with, and the expected return code and score. For a refused capacity the score is -1, the value
// set before the call.
struct ScoreCase {
    const char* name;
    uint64_t gib;
    json attributes;
    int result;
    float score;
};

TEST(ControllerSata, HealthScore) {
    // An attribute with value and worst alike, raw 0 and threshold 0, so that only its normalised
    // value can move the score.
    auto normalised = [](int id, int value) { return json::array({id, 50, value, value, 0, 0}); };
    // Raw counts weigh less on larger drives: 50 pending sectors cost 8 points at 499 GiB but 4 at
    // 500. A single event in attribute 196 costs 4 points, and a normalised value of 3 costs 5.
    // Capacities from 16001 GiB up to any size, as well as 0, have no score.
    const ScoreCase cases[] = {
        {"reallocated on 4 TB", 3726, {{5, 51, 100, 100, 100, 10}}, 0, 97.0f},
        {"pending below 500 GiB", 499, {{197, 50, 100, 100, 50, 0}}, 0, 92.0f},
        {"pending at 500 GiB", 500, {{197, 50, 100, 100, 50, 0}}, 0, 96.0f},
        {"crc errors 0", 100, {{196, 50, 100, 100, 0, 0}}, 0, 100.0f},
        {"crc errors 1", 100, {{196, 50, 100, 100, 1, 0}}, 0, 96.0f},
        {"one worn attribute", 100, {{5, 51, 100, 100, 0, 10}, normalised(9, 3), normalised(12, 100)}, 0, 95.0f},
        {"largest capacity", 16000, {{5, 51, 100, 100, 0, 10}}, 0, 100.0f},
        {"too large", 16001, {{5, 51, 100, 100, 0, 10}}, DISK_ERR_FAILED, -1.0f},
        {"no size", 0, {{5, 51, 100, 100, 0, 10}}, DISK_ERR_FAILED, -1.0f},
    };
    Drives drives;
    for (const auto& c : cases) {
        json sata = driveFixture("sda");
        sata["attributes"] = c.attributes;
        // The capacity reaches the score through this controller record, not through the drive:
        // the fixture behind the pass-through stays the same size in each case. Without the
        // matching reply the cases at 499 and 500 GiB could not differ.
        drives.set(sata, driveFixture("sdc"), json::array({pdInfo(kSata, 3, c.gib * kBlocksPerGiB)}));
        uint8_t pi[STORELIB_PD_INFO_SIZE] = {};
        ASSERT_EQ(storelib_get_pd_info(kCtrl, kSata, pi), 0);
        // Preset outside the range of scores, so the refused capacities also prove that the output
        // is left alone on failure.
        float score = -1.0f;
        EXPECT_EQ(storelib_get_disk_health(kCtrl, kSata, pi, &score), c.result) << c.name;
        EXPECT_NEAR(score, c.score, 0.01f) << c.name;
    }
    // Starts at 25 so that the 100 expected below must have been written by the call.
    float divisor = 25.0f;
    EXPECT_EQ(storelib_get_linar(1500ull * 1024, &divisor), 0);
    EXPECT_FLOAT_EQ(divisor, 100.0f);
    // Both arguments are bad here, the size and the pointer; the null pointer is the one reported.
    EXPECT_EQ(storelib_get_linar(0, nullptr), DISK_ERR_NULL);
}

// ---- SAS ----

TEST(ControllerSas, PageReadersAgainstTheFixture) {
    Drives drives;
    uint8_t current = 0, trip = 0;
    EXPECT_EQ(storelib_scsi_get_temperature(kCtrl, kSas, &current, &trip), 0);
    EXPECT_EQ(current, 40);
    EXPECT_EQ(trip, 65);
    // Every reader asks for the list of pages, then its page in two passes.
    const auto cdbs = drives.cdbs(kSas);
    // Two commands fetch the page list and two fetch page 0D. A first pass asks for just the
    // 4-byte header, whose length field sizes the second.
    ASSERT_EQ(cdbs.size(), 4u);
    EXPECT_EQ(cdbs[0], "4d004000000000000400");
    EXPECT_EQ(cdbs[2], "4d004d00000000000400");
    // Byte 2 is 4D: page 0D with the "current values" bits 0x40. The length is 0x10, the 4-byte
    // header plus the 12 bytes it announced.
    EXPECT_EQ(cdbs[3], "4d004d00000000001000");

    uint64_t counters[3] = {};
    // The third argument is the log page itself: 3 for read errors, 2 for write errors. The output
    // holds corrected errors, bytes processed and uncorrected errors, in that order. The bytes
    // processed exceed 32 bits on purpose, so a narrowed counter would show up as 0.
    EXPECT_EQ(storelib_get_sas_pd_err_counter(kCtrl, kSas, 3, counters), 0);
    EXPECT_EQ(counters[0], 0x11u);
    EXPECT_EQ(counters[1], 0x200000000u);
    EXPECT_EQ(counters[2], 0u);
    EXPECT_EQ(storelib_get_sas_pd_err_counter(kCtrl, kSas, 2, counters), 0);
    EXPECT_EQ(counters[0], 7u);
    EXPECT_EQ(counters[1], 0x100000000u);
    EXPECT_EQ(counters[2], 2u);
    EXPECT_EQ(storelib_get_sas_pd_err_counter(kCtrl, kSas, 4, counters), DISK_ERR_INVALID_ARG);

    // Preset to 1 so that the zeros below must come from the sense data rather than from an
    // untouched buffer.
    uint8_t asc = 1, ascq = 1;
    EXPECT_EQ(storelib_scsi_get_smart(kCtrl, kSas, &asc, &ascq), 0);  // no IE ASC: REQUEST SENSE
    EXPECT_EQ(asc, 0);
    EXPECT_EQ(ascq, 0);
    EXPECT_EQ(drives.cdbs(kSas).back(), "03000000fc00");

    STORELIB_START_STOP_S startStop{};
    EXPECT_EQ(storelib_scsi_get_start_stop_data(kCtrl, kSas, &startStop), 0);
    // Year and week are fixed fields of 4 and 2 characters, so they are read by length and not as
    // C strings.
    EXPECT_EQ(std::string(startStop.year, 4), "2024");
    EXPECT_EQ(std::string(startStop.week, 2), "15");
    EXPECT_EQ(startStop.specifiedStartStop, 50000u);
    EXPECT_EQ(startStop.accumulatedStartStop, 42u);
    EXPECT_EQ(startStop.specifiedLoadUnload, 600000u);
    EXPECT_EQ(startStop.accumulatedLoadUnload, 500u);

    int32_t result = -1;
    EXPECT_EQ(storelib_get_scsi_self_test_result(kCtrl, kSas, &result), 0);
    EXPECT_EQ(result, 0);  // the aborted test passed over for the good one before it
    DISK_PD_LIFE_SPAN_S span{};
    EXPECT_EQ(storelib_get_sas_pd_life_span(kCtrl, kSas, &span), 0);
    // Two pages feed this record: the hours come from factory page 3E and the start-stop count
    // from page 0E. The cases without a factory page below show that one can be missing while the
    // other still counts.
    EXPECT_EQ(span.power_on_hours, 960u);
    EXPECT_EQ(span.start_stop_count, 42u);
    PHY_ERR_COUNTER_S phy{};
    EXPECT_EQ(storelib_get_sas_phy_err_cnt(kCtrl, kSas, &phy), 0);
    EXPECT_EQ(phy.ulPhyNumb, 0u);
    EXPECT_EQ(phy.ulInvalidDwordCount, 0x11u);
    EXPECT_EQ(phy.ulRunningDisparityErrorCount, 0x22u);
    EXPECT_EQ(phy.ulLossDwordSynchCount, 0x33u);
    EXPECT_EQ(phy.ulPhyResetProblemCount, 0x44u);
    EXPECT_EQ(storelib_get_ssd_media_wearout(kCtrl, kSas), 5);
    uint16_t rpm = 0;
    EXPECT_EQ(storelib_get_sas_pd_rotate_rate(kCtrl, kSas, &rpm), 0);
    EXPECT_EQ(rpm, 15000);
    uint32_t defects = 0;
    EXPECT_EQ(storelib_scsi_get_glist(kCtrl, kSas, &defects), 0);
    EXPECT_EQ(defects, 250u);
    EXPECT_EQ(storelib_scsi_get_plist(kCtrl, kSas, &defects), 0);
    EXPECT_EQ(defects, 40u);
}

// sg_logs decodes the same page bytes to the values the readers took.
TEST(ControllerSas, FixturePagesDecodeAlikeWithSgLogs) {
    // An independent check of the fixture: if a reader and the page bytes were wrong in the same
    // way, the reader tests alone would still pass. It needs sg_logs installed at /usr/bin.
    const json pages = driveFixture("sdc")["logPages"];
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"02", {"Total errors corrected = 7", "Total bytes processed = 4294967296", "Total uncorrected errors = 2"}},
        {"03", {"Total errors corrected = 17", "Total bytes processed = 8589934592", "Total uncorrected errors = 0"}},
        {"0d", {"Current temperature = 40 C", "Reference temperature = 65 C"}},
        {"0e", {"year: 2024, week: 15", "Specified cycle count over device lifetime = 50000",
                "Accumulated start-stop cycles = 42", "Specified load-unload count over device lifetime = 600000",
                "Accumulated load-unload cycles = 500"}},
        {"10", {"Parameter code = 1, accumulated power-on hours = 300", "aborted by SEND DIAGNOSTIC [1]",
                "completed without error [0]"}},
        {"11", {"Percentage used endurance indicator: 5 %"}},
        {"18", {"Invalid DWORD count = 17", "Running disparity error count = 34",
                "Loss of DWORD synchronization count = 51", "Phy reset problem count = 68"}},
        {"2f", {"IE asc = 0x0, ascq = 0x0"}},
        {"3e", {"number of hours powered up = 960.00"}},
    };
    // Keeps the table complete: a page added to the fixture fails here until its expected lines
    // are added too.
    ASSERT_EQ(pages.size(), expected.size());
    kelo::test::TempDir folder;
    for (const auto& [page, lines] : expected) {
        const std::string file = folder.path() + "/" + page + ".hex";
        std::ofstream(file) << pages.at(page).get<std::string>() << "\n";
        const auto [status, output] = runToolOutput({"/usr/bin/sg_logs", "--in=" + file});
        EXPECT_EQ(status, 0) << output;
        // Lines are searched as plain substrings, so the wording and spacing must match what the
        // installed sg_logs prints.
        for (const auto& line : lines) EXPECT_NE(output.find(line), std::string::npos) << page << ": " << line << "\n" << output;
    }
}

// One changed page. change edits a fresh copy of the SAS fixture, then check calls the reader
// against it; check runs after the drives are set and so takes no arguments.
struct PageCase {
    const char* name;
    std::function<void(json&)> change;
    std::function<void()> check;
};

TEST(ControllerSas, PageEdges) {
    const PageCase cases[] = {
        {"no temperature page", [](json& d) { d["logPages"].erase("0d"); },
         [] {
             uint8_t current = 0, trip = 0;
             // A missing page is no error for the temperature reader: it returns 0 and marks both
             // values with 255.
             EXPECT_EQ(storelib_scsi_get_temperature(kCtrl, kSas, &current, &trip), 0);
             EXPECT_EQ(current, 255);
             EXPECT_EQ(trip, 255);
         }},
        {"IE first parameter code 1", [](json& d) { d["logPages"]["2f"] = "2f 00 00 08 00 01 03 04 5d 10 28 ff"; },
         [] {
             uint8_t asc = 0, ascq = 0;
             // Bytes 4 and 5 hold the parameter code. It is 1 where the reader needs 0, so the
             // 5D/10 further on is not taken even though it is there.
             EXPECT_EQ(storelib_scsi_get_smart(kCtrl, kSas, &asc, &ascq), DISK_ERR_SHORT_ANSWER);
         }},
        {"IE failure prediction", [](json& d) { d["logPages"]["2f"] = "2f 00 00 08 00 00 03 04 5d 10 28 ff"; },
         [] {
             uint8_t asc = 0, ascq = 0;
             EXPECT_EQ(storelib_scsi_get_smart(kCtrl, kSas, &asc, &ascq), 0);
             // 5D/10 sits in bytes 8 and 9, straight after the 4-byte page header and the 4-byte
             // parameter header. Being non-zero, it is the answer itself and REQUEST SENSE has
             // nothing to add.
             EXPECT_EQ(asc, 0x5D);
             EXPECT_EQ(ascq, 0x10);
         }},
        {"self-test page length 0x18C",
         [](json& d) {
             auto bytes = kelo::vdrive::fromHex(d["logPages"]["10"].get<std::string>());
             // A full self-test page is 20 entries of 20 bytes, 0x190. Changing the low length
             // byte to 0x8C makes it 0x18C, 4 bytes short, and the data is cut to match so that
             // only the page length is at odds.
             bytes[3] = 0x8C;
             bytes.resize(0x18C + 4);
             d["logPages"]["10"] = kelo::vdrive::toHex(bytes.data(), bytes.size());
         },
         [] {
             int32_t result = -1;
             EXPECT_EQ(storelib_get_scsi_self_test_result(kCtrl, kSas, &result), DISK_ERR_FAILED);
             EXPECT_EQ(result, -1);
         }},
        {"start-stop date of 12 bytes",
         [](json& d) { d["logPages"]["0e"] = "0e 00 00 14 00 01 01 08 32 30 32 34 31 35 00 00 00 04 01 04 00 00 00 2a"; },
         [] {
             STORELIB_START_STOP_S record;
             // 0x5A is the letter Z. The date parameter announces 8 bytes instead of 6, so it is
             // skipped and the year keeps its ZZZZ, while the reader still steps on to parameter 4
             // and its 0x2A, which is 42.
             std::memset(&record, 0x5A, sizeof record);
             EXPECT_EQ(storelib_scsi_get_start_stop_data(kCtrl, kSas, &record), 0);
             EXPECT_EQ(std::string(record.year, 4), "ZZZZ");
             EXPECT_EQ(record.accumulatedStartStop, 42u);
         }},
        {"no start-stop page", [](json& d) { d["logPages"].erase("0e"); },
         [] {
             STORELIB_START_STOP_S record{};
             EXPECT_EQ(storelib_scsi_get_start_stop_data(kCtrl, kSas, &record), DISK_ERR_UNSUPPORTED);
             // Unlike the temperature reader this one reports the missing page as an error, and it
             // also sets the counter to all ones so that the zero from before is not read as a
             // count.
             EXPECT_EQ(record.accumulatedStartStop, 0xFFFFFFFFu);
         }},
        {"percentage used 120", [](json& d) { d["logPages"]["11"] = "11 00 00 08 00 01 03 04 00 00 00 78"; },
         [] { EXPECT_EQ(storelib_get_ssd_media_wearout(kCtrl, kSas), 0); }},
        {"port of protocol 1",
         [](json& d) {
             auto bytes = kelo::vdrive::fromHex(d["logPages"]["18"].get<std::string>());
             // Byte 8 follows the page and parameter headers and names the protocol of the port.
             // SAS is 6; with 1 the port is skipped, the call still returns 0, and the nines put
             // into the record stay.
             bytes[8] = 0x01;
             d["logPages"]["18"] = kelo::vdrive::toHex(bytes.data(), bytes.size());
         },
         [] {
             PHY_ERR_COUNTER_S phy{9, 9, 9, 9, 9};
             EXPECT_EQ(storelib_get_sas_phy_err_cnt(kCtrl, kSas, &phy), 0);
             EXPECT_EQ(phy.ulInvalidDwordCount, 9u);
         }},
        {"no factory page", [](json& d) { d["logPages"].erase("3e"); },
         [] {
             DISK_PD_LIFE_SPAN_S span{};
             EXPECT_EQ(storelib_get_sas_pd_life_span(kCtrl, kSas, &span), 0);
             EXPECT_EQ(span.power_on_hours, UINT64_MAX);
             EXPECT_EQ(span.start_stop_count, 42u);
         }},
        // A counter longer than 8 bytes: its value when it fits in 64
        // bits, else all ones ("not available"), never its low 8 bytes.
        {"factory power-on counter of 10 bytes beyond 64 bits",
         [](json& d) {
             d["logPages"]["3e"] = "3e 00 00 16 00 00 03 0a 01 00 00 00 00 00 00 00 0e 10 00 08 03 04 00 00 00 3c";
         },
         [] {
             DISK_PD_LIFE_SPAN_S span{};
             EXPECT_EQ(storelib_get_sas_pd_life_span(kCtrl, kSas, &span), 0);
             // The counter is 2 to the power of 72 plus 0x0E10. Its low 8 bytes alone would give
             // 3600 minutes, a believable 60 hours, which is why a cut value must not get through.
             EXPECT_EQ(span.power_on_hours, UINT64_MAX);
             EXPECT_EQ(span.start_stop_count, 42u);
         }},
        {"factory power-on counter of 10 bytes within 64 bits",
         [](json& d) {
             d["logPages"]["3e"] = "3e 00 00 16 00 00 03 0a 00 00 00 00 00 00 00 00 0e 10 00 08 03 04 00 00 00 3c";
         },
         [] {
             DISK_PD_LIFE_SPAN_S span{};
             EXPECT_EQ(storelib_get_sas_pd_life_span(kCtrl, kSas, &span), 0);
             // The counter is in minutes: 0x0E10 is 3600, so 60 hours. The two leading zero bytes
             // do not make the value too large, only longer.
             EXPECT_EQ(span.power_on_hours, 60u);
         }},
        {"error counter of 10 bytes beyond 64 bits",
         [](json& d) {
             d["logPages"]["03"] = "03 00 00 1e 00 03 02 04 00 00 00 11 00 05 02 0a 01 00 00 00 00 02 00 00 00 00 "
                                   "00 06 02 04 00 00 00 00";
         },
         [] {
             uint64_t counters[3] = {};
             EXPECT_EQ(storelib_get_sas_pd_err_counter(kCtrl, kSas, 3, counters), 0);
             EXPECT_EQ(counters[0], 0x11u);
             // Only the oversized counter turns into all ones. The parameter after it is still
             // read correctly, so the parser moves on by the 10 bytes announced and not by 8.
             EXPECT_EQ(counters[1], UINT64_MAX);
             EXPECT_EQ(counters[2], 0u);
         }},
        {"grown list in the primary bit",
         [](json& d) { d["inject"] = json::array({{{"cdb", "37"}, {"patch", {{1, 0x14}}}}}); },
         [] {
             uint32_t defects = 0;
             // Byte 1 of the answer is patched to 0x14: bit 0x10 says that the primary list is
             // present, bit 0x08 for the grown list is clear, and the low bits give format 4. The
             // grown reader must not count the other list as its own.
             EXPECT_EQ(storelib_scsi_get_glist(kCtrl, kSas, &defects), DISK_ERR_INVALID_ARG);
             EXPECT_EQ(storelib_scsi_get_plist(kCtrl, kSas, &defects), 0);
         }},
        {"defect read refused",
         [](json& d) { d["inject"] = json::array({{{"cdb", "37"}, {"refuse", {5, 0x20, 0}}}}); },
         [] {
             uint32_t defects = 0;
             // The injected sense is key 5 with code 0x20, an operation the drive does not know.
             // The defect count has no fallback, so the failure goes straight to the caller.
             EXPECT_EQ(storelib_scsi_get_glist(kCtrl, kSas, &defects), DISK_ERR_VENDOR);
         }},
    };
    Drives drives;
    for (const auto& c : cases) {
        // The checks sit in lambdas that know nothing of the case, so the trace is what puts its
        // name into a failure message.
        SCOPED_TRACE(c.name);
        json sas = driveFixture("sdc");
        c.change(sas);
        // Starting from fresh fixtures keeps a page erased or injected in one case from leaking
        // into the next.
        drives.set(driveFixture("sda"), sas);
        c.check();
    }
}

TEST(ControllerSas, ModeSenseTenRefusedFallsBackToSix) {
    json sas = driveFixture("sdc");
    sas["inject"] = json::array({{{"cdb", "5a"}, {"refuse", {5, 0x20, 0}}}});
    Drives drives(driveFixture("sda"), sas);
    uint8_t page[64];
    // Calling the 10-byte form directly shows the raw failure; the fallback belongs to the
    // rotation reader below, which tries both forms.
    EXPECT_EQ(storelib_scsi_mode_sense10(kCtrl, kSas, 0, 0x04, 0, page, sizeof page), 0x8000);
    EXPECT_EQ(storelib_scsi_mode_sense(kCtrl, kSas, 0, 0x04, 0, page, 0), DISK_ERR_INVALID_ARG);
    uint16_t rpm = 0;
    EXPECT_EQ(storelib_get_sas_pd_rotate_rate(kCtrl, kSas, &rpm), 0);
    EXPECT_EQ(rpm, 15000);  // from the 6-byte header's offset
    const auto cdbs = drives.cdbs(kSas);
    ASSERT_GE(cdbs.size(), 2u);
    // The last two commands are the refused attempt and its replacement. Both ask for page 04 with
    // 0x40 bytes, but the length sits in bytes 7 and 8 of the first and in byte 4 of the second.
    EXPECT_EQ(cdbs[cdbs.size() - 2], "5a000400000000004000");
    EXPECT_EQ(cdbs.back(), "1a0004004000");
}

TEST(ControllerSas, ModePageOffsetAndDefectHeaders) {
    // The offset is the header, 4 bytes for kind 6 and 8 for kind 10, plus the block descriptor
    // length in it: 4 + 8 gives 12. The answer's own length field counts without itself, so 0x06
    // in the 10-byte form means 8 bytes in total and leaves no room for a page.
    const struct {
        std::vector<uint8_t> response;
        int kind;
        int offset;
    } offsets[] = {
        {{0x1B, 0, 0, 0, 0x04, 0x16}, 6, 4},
        {{0x1B, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x16}, 6, 12},
        {{0x00, 0x1E, 0, 0, 0, 0, 0, 0, 0x04, 0x16}, 10, 8},
        {{0x00, 0x06, 0, 0, 0, 0, 0, 0, 0x04, 0x16}, 10, -1},  // the answer ends at the page header
        {{0x01, 0, 0, 0}, 6, -1},
    };
    for (const auto& c : offsets) {
        EXPECT_EQ(storelib_scsi_mode_page_offset(c.response.data(), static_cast<int>(c.response.size()), c.kind),
                  c.offset);
    }
    EXPECT_EQ(storelib_scsi_mode_page_offset(nullptr, 8, 10), -1);

    // Byte 1 holds the list bits and, in its low three bits, the descriptor format; bytes 2 and 3
    // hold the list length. 16 bytes are two defects of 8 bytes in formats 4 and 5, or four of 4
    // bytes in format 0. Format 2 and a header cut to 2 bytes are refused.
    const struct {
        uint8_t header[4];
        uint32_t length;
        int result;
        uint32_t count;
    } defects[] = {
        {{0, 0x0C, 0x00, 0x10}, 4, 0, 2},
        {{0, 0x08, 0x00, 0x10}, 4, 0, 4},
        {{0, 0x0D, 0x00, 0x10}, 4, 0, 2},
        {{0, 0x0A, 0x00, 0x10}, 4, DISK_ERR_INVALID_ARG, 0},
        {{0, 0x0C, 0x00, 0x10}, 2, DISK_ERR_INVALID_ARG, 0},
    };
    for (const auto& c : defects) {
        uint32_t count = 0;
        EXPECT_EQ(storelib_scsi_read_defect_parse(c.header, c.length, &count), c.result);
        EXPECT_EQ(count, c.count);
    }
}

TEST(ControllerSas, SenseClasses) {
    // Responses 70 and 71 keep the key in byte 2 and the codes in bytes 12 and 13; 72 and 73 keep
    // them in bytes 1, 2 and 3. F0 is 70 with its valid bit set and must be read the same way.
    // Within key 2 and key 5 the additional codes decide the class.
    const struct {
        std::vector<uint8_t> sense;
        int sense_class;
    } cases[] = {
        {{0x00}, 0},
        {{0x70, 0, 0x01, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x1D, 0}, 0},
        {{0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0}, 6},
        {{0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01}, 7},
        {{0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x02}, 1},
        {{0x71, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0}, 9},
        {{0xF0, 0, 0x04, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x44, 0}, 9},
        {{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0}, 2},
        {{0x72, 0x05, 0x24, 0x00}, 3},
        {{0x72, 0x05, 0x26, 0x00}, 4},
        {{0x72, 0x06, 0x29, 0x00}, 8},
        {{0x73, 0x0B, 0x00, 0x00}, 11},
        {{0x72, 0x07, 0x27, 0x00}, 10},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> sense = c.sense;
        // The parser receives a pointer without a length, so the short samples are padded with
        // zeros to keep its reads inside the buffer.
        sense.resize(32, 0);
        EXPECT_EQ(storelib_scsi_parse_sense_data(sense.data()), c.sense_class) << kelo::vdrive::toHex(c.sense.data(), 4);
    }
    EXPECT_EQ(storelib_scsi_parse_sense_data(nullptr), DISK_ERR_NULL);
}

TEST(ControllerAta, SmartReadDataThroughPassThroughTwelve) {
    // The SATA drive behind the SCSI pass-through, as a software-RAID member.
    Drives drives;
    uint8_t data[512] = {};
    ASSERT_EQ(storelib_smart_scsi_fire_cmd(kCtrl, kSata, data, sizeof data), 0);
    EXPECT_EQ(data[0], 0x10);  // revision
    EXPECT_EQ(data[2], 1);     // first attribute
    // The 12-byte form packs the registers closer: feature D0 is byte 3, the sector count byte 4
    // and the command B0 byte 9. 0E asks for data from the drive, in blocks, with the length taken
    // from the sector count.
    EXPECT_EQ(drives.cdbs(kSata).back(), "a1080ed001004fc200b00000");

    // The bytes with a reserved protocol and no data: the translator refuses.
    uint8_t reserved[12] = {0xA1, 0x04, 0x08, 0xD0, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
    uint8_t buffer[512] = {};
    SCSI_CDB_PASSTHROUGH_S command{};
    command.CDB = reserved;
    command.CDBLen = sizeof reserved;
    command.Buffer = buffer;
    command.BufLen = sizeof buffer;
    EXPECT_EQ(disk_scsi_send_passthru_cmd(kCtrl, kSata, &command), DISK_ERR_SCSI_STATUS);
    // Status 2 is CHECK CONDITION. The call fails as a whole, yet the status is still stored in
    // the command for the caller to look at.
    EXPECT_EQ(command.SCSIStatus, 2);
    // The SCSI pass-through shares type 6 with the STP record sent earlier and differs in the
    // command number, 0 instead of 2.
    EXPECT_NE(drives.world().fakeLog().find("type=6 cmd=0"), std::string::npos);

    // The company id of the world wide name 5001b44a...: IDENTIFY words 108-109.
    EXPECT_EQ(storelib_get_pd_sata_manufacturer(kCtrl, kSata), get_manufacturer_by_vendor_id(0x001B44));
    EXPECT_STREQ(storelib_get_pd_sata_manufacturer(kCtrl, 9), nullptr);
    EXPECT_EQ(DiskWorld::count(drives.world().diskLog(), "Scsi ata IDENTIFY cmd to dev\\[9\\]"), 1u);
}

}  // namespace
