// The drive operations of the disk access API on drives behind the fake
// controller: the dispatch on the interface nibble, prediction, scores,
// temperature, the raw pass-through and the extended error log.
#include "native/libdiskagent/tests/ControllerWorld.h"
#include "native/libdiskagent/tests/VirtualDrives.h"

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace kelo::test;
using nlohmann::json;

// The controller and drive number used by the calls below. A test changes what stands behind these
// two numbers and not the numbers themselves.
constexpr uint32_t kCtrl = kSlotOneCtrl;
constexpr uint32_t kPd = 4;
// Turns GiB into 512-byte blocks, the unit pdInfo is given: 2048 blocks make one MiB.
constexpr uint64_t kBlocksPerGiB = 2048ull * 1024;

// One drive at kPd with its information reply. The library stays loaded
// from the first root of the process, so a test changes the drive with
// set(), whose scenario the fake reads at every command.
class OneDrive {
public:
    // The world starts without replies, and set() then installs the first drive in the same way as
    // it installs later ones.
    OneDrive(uint8_t interfaceNibble, json fixture, uint64_t gib = 447) : world_(json::array()) {
        set(interfaceNibble, std::move(fixture), gib);
    }
    void set(uint8_t interfaceNibble, json fixture, uint64_t gib = 447) {
        // The command log is removed first, so cdbs() returns what was sent since the latest set()
        // and not commands from an earlier case.
        std::remove(logPath().c_str());
        // The final 6 is the power state, which comes back as the second output of the score
        // export. The maker text stays "ATA" for SAS drives too, as the interface nibble decides
        // the dispatch.
        world_.setReplies(json::array({pdInfo(kPd, interfaceNibble, gib * kBlocksPerGiB, "ATA     ", "VD-DRIVE", 6)}),
                          json::array(), json::array({driveAt(world(), kPd, std::move(fixture))}));
    }
    DiskWorld& world() { return world_.world(); }
    std::vector<std::string> cdbs() { return loggedCdbs(logPath()); }

private:
    std::string logPath() { return world().root() + "/log/pd" + std::to_string(kPd) + ".log"; }
    ControllerWorld world_;
};

// The return code and the outputs as text, which lets exports with different output types share
// one table.
struct Outcome {
    int code;
    std::string outputs;
};

using Export = std::function<Outcome()>;

// Taking a double makes a uint8_t print as a number and not as a character. The stream keeps six
// significant digits, so a float score of 99.28 compares equal as text.
std::string text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

const std::vector<std::pair<const char*, Export>>& exports() {
    // Each entry sets its outputs to a starting value before the call, so that a failing export
    // shows what it leaves behind. Health keeps its -1 on an unknown interface, while the life
    // span changes from 5 to all ones. The order must match the outcomes in InterfaceDispatch,
    // which are compared by index.
    static const std::vector<std::pair<const char*, Export>> all = {
        {"prediction", [] { uint32_t s = 0; int c = disk_get_pd_prediction(kCtrl, kPd, &s); return Outcome{c, text(s)}; }},
        {"smart", [] { uint32_t s = 0; int c = disk_get_pd_smart(kCtrl, kPd, &s); return Outcome{c, text(s)}; }},
        {"health", [] { float f = -1; int c = disk_get_pd_health(kCtrl, kPd, &f); return Outcome{c, text(f)}; }},
        {"score",
         [] {
             float f = -1;
             uint8_t power = 0;
             int c = disk_get_score(kCtrl, kPd, &f, &power);
             return Outcome{c, text(f) + " " + text(power)};
         }},
        {"temperature", [] { uint8_t t = 0; int c = disk_get_pd_temperature(kCtrl, kPd, &t); return Outcome{c, text(t)}; }},
        {"rotation", [] { uint16_t r = 0; int c = disk_get_pd_rotate_rate(kCtrl, kPd, &r); return Outcome{c, text(r)}; }},
        {"life span",
         [] {
             DISK_PD_LIFE_SPAN_S span{5, 5};
             int c = disk_get_pd_life_span(kCtrl, kPd, &span);
             return Outcome{c, text(static_cast<double>(span.power_on_hours)) + " " +
                                   text(static_cast<double>(span.start_stop_count))};
         }},
        {"phy link",
         [] {
             PHY_ERR_COUNTER_S phy{7, 7, 7, 7, 7};
             int c = disk_get_pd_phy_link(kCtrl, kPd, &phy);
             return Outcome{c, text(phy.ulPhyNumb) + " " + text(phy.ulInvalidDwordCount) + " " +
                                   text(phy.ulPhyResetProblemCount)};
         }},
    };
    return all;
}

TEST(DriveOperations, InterfaceDispatch) {
    const double allOnes = static_cast<double>(UINT64_MAX);
    // With an interface other than 2 or 3 the exports agree on the code but not on the outputs:
    // prediction gives 3, smart gives 1, rotation gives 65535, and score gives 0 but still reports
    // the power state 6. In the SAS row smart reads 3 because its score of 70 is not above 80,
    // although prediction reads 2.
    const struct {
        uint8_t nibble;
        const char* fixture;
        std::vector<Outcome> outcomes;  // in the order of exports()
    } rows[] = {
        // SATA: the SSD of the fixture, 447 GiB, attribute 5 at raw 3.
        {3, "sda",
         {{0, "2"}, {0, "2"}, {0, "99.28"}, {0, "99.28 6"}, {0, "30"}, {0, "1"}, {0, "1234 5"}, {0, "0 0 0"}}},
        // SAS: 250 grown defects score 70.
        {2, "sdc",
         {{0, "2"}, {0, "3"}, {0, "70"}, {0, "70 6"}, {0, "40"}, {0, "15000"}, {0, "960 42"}, {0, "0 17 68"}}},
        {1, "sdc",
         {{DISK_ERR_INTERFACE, "3"}, {DISK_ERR_INTERFACE, "1"}, {DISK_ERR_INTERFACE, "-1"},
          {DISK_ERR_INTERFACE, "0 6"}, {DISK_ERR_INTERFACE, "0"}, {DISK_ERR_INTERFACE, "65535"},
          {DISK_ERR_INTERFACE, text(allOnes) + " " + text(allOnes)}, {DISK_ERR_INTERFACE, "0 0 0"}}},
    };
    OneDrive drive(3, driveFixture("sda"));
    for (const auto& row : rows) {
        drive.set(row.nibble, driveFixture(row.fixture));
        // Guards the indexing below: a new export without an outcome in this row would otherwise
        // read past the vector.
        ASSERT_EQ(row.outcomes.size(), exports().size());
        for (size_t i = 0; i < exports().size(); ++i) {
            const Outcome got = exports()[i].second();
            EXPECT_EQ(got.code, row.outcomes[i].code) << "nibble " << int{row.nibble} << " " << exports()[i].first;
            EXPECT_EQ(got.outputs, row.outcomes[i].outputs) << "nibble " << int{row.nibble} << " " << exports()[i].first;
        }
        if (row.nibble == 1) {
            const std::string log = drive.world().diskLog();
            EXPECT_GE(DiskWorld::count(log, "pd_info.state.ddf.pdType.intf fail 1"), 1u);
            EXPECT_EQ(DiskWorld::count(log, "mr_pd_info.state.ddf.pdType.intf 1 failed!"), 1u);
            EXPECT_EQ(DiskWorld::count(log, "Invalid disk type, not sata or sas!"), 1u);
            EXPECT_EQ(DiskWorld::count(log, "Unknown disk type!"), 2u);
        }
    }
    // No drive information: the read's code, the outputs untouched.
    drive.set(3, driveFixture("sda"));
    uint32_t state = 9;
    // The fake has information for kPd alone, so the next drive number makes the first read fail
    // before any output is written.
    EXPECT_EQ(disk_get_pd_prediction(kCtrl, kPd + 1, &state), DISK_ERR_VENDOR);
    EXPECT_EQ(state, 9u);
    EXPECT_EQ(disk_get_pd_prediction(kCtrl, kPd, nullptr), DISK_ERR_NULL);
}

TEST(DriveOperations, Prediction) {
    // An injected answer to the SMART status command that does not settle the question. The
    // library must then decide from the attributes.
    const json undetermined = json::array(
        {{{"cdb", "850620"}, {"sense", "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 00 00 00 00 00 00 00 a0 50"}}});
    const struct {
        const char* name;
        uint8_t nibble;
        std::function<void(json&)> change;
        int code;
        uint32_t state;
    } cases[] = {
        {"SATA good", 3, [](json&) {}, 0, 2},
        {"SATA threshold exceeded", 3, [](json& d) { d["attributes"][1] = {5, 51, 10, 10, 900, 10}; }, 0, 3},
        {"SATA undetermined, attribute failing", 3,
         [&](json& d) {
             d["attributes"][1] = {5, 51, 10, 10, 900, 10};
             d["inject"] = undetermined;
         },
         0, 3},
        {"SATA undetermined, attributes good", 3, [&](json& d) { d["inject"] = undetermined; }, 0, 2},
        {"SATA no data", 3, [](json& d) { d["inject"] = json::array({{{"cdb", "85"}, {"errno", 5}}}); }, 0, 1},
        {"SAS healthy page", 2, [](json&) {}, 0, 2},
        {"SAS failure prediction", 2, [](json& d) { d["logPages"]["2f"] = "2f 00 00 08 00 00 03 04 5d 10 28 ff"; }, 0, 3},
        {"SAS warning", 2, [](json& d) { d["logPages"]["2f"] = "2f 00 00 08 00 00 03 04 0b 01 28 ff"; }, 0, 3},
        {"SAS other ASC", 2, [](json& d) { d["logPages"]["2f"] = "2f 00 00 08 00 00 03 04 20 00 28 ff"; }, 0, 2},
        {"SAS no IE page", 2, [](json& d) { d["logPages"].erase("2f"); }, 0, 1},
        {"SAS IE read fails", 2, [](json& d) { d["inject"] = json::array({{{"cdb", "4d006f"}, {"refuse", {5, 0x24, 0}}}}); },
         DISK_ERR_SCSI_STATUS, 3},
    };
    OneDrive drive(3, driveFixture("sda"));
    for (const auto& c : cases) {
        // The fixture is made anew for each case, so a change such as an erased page does not
        // carry over.
        json fixture = driveFixture(c.nibble == 3 ? "sda" : "sdc");
        c.change(fixture);
        drive.set(c.nibble, fixture);
        uint32_t state = 0;
        EXPECT_EQ(disk_get_pd_prediction(kCtrl, kPd, &state), c.code) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
    }
}

TEST(DriveOperations, PredictionFromTheScore) {
    // An attribute with value 3, raw 0 and threshold 0, which costs 5 points in the score.
    auto worn = [](int id) { return json::array({id, 50, 3, 3, 0, 0}); };
    const struct {
        const char* name;
        uint64_t gib;
        json attributes;
        uint32_t state;
    } cases[] = {
        {"exactly 80", 100, {worn(9), worn(12), worn(192), worn(193)}, 3},
        {"80.5", 1500, {{5, 51, 100, 100, 325, 10}}, 2},
        {"below 1.001", 100, json::array(), 1},
    };
    OneDrive drive(3, driveFixture("sda"));
    for (const auto& c : cases) {
        json fixture = driveFixture("sda");
        fixture["attributes"] = c.attributes;
        // The empty list stands for twenty generated attributes, which take 20 * 5 = 100 points
        // and leave 0.
        if (c.attributes.empty()) {
            for (int id = 1; id <= 20; ++id) fixture["attributes"].push_back(worn(id + 100));
        }
        drive.set(3, fixture, c.gib);
        uint32_t state = 0;
        EXPECT_EQ(disk_get_pd_smart(kCtrl, kPd, &state), 0) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
    }
    // A score above 100 or below 0 reads 0.
    json penalised = driveFixture("sda");
    penalised["attributes"] = json::array();
    // One attribute more than above: 100 - 21 * 5 = -5, which must be reported as 0.
    for (int id = 1; id <= 21; ++id) penalised["attributes"].push_back(worn(id + 100));
    drive.set(3, penalised, 100);
    float score = 1;
    EXPECT_EQ(disk_get_pd_health(kCtrl, kPd, &score), 0);
    EXPECT_EQ(score, 0.0f);
}

TEST(DriveOperations, SasHealthScore) {
    const struct {
        uint32_t defects;
        float score;
    } cases[] = {{0, 100.0f}, {250, 70.0f}, {499, 40.12f}, {500, 40.0f}, {900, 40.0f}};
    // The score falls by 0.12 for each grown defect down to a floor of 40: 250 defects give 100 -
    // 30 = 70, 499 give 40.12, and from 500 on it stays at 40.
    OneDrive drive(2, driveFixture("sdc"));
    for (const auto& c : cases) {
        json fixture = driveFixture("sdc");
        fixture["grownDefects"] = c.defects;
        drive.set(2, fixture);
        float score = -1;
        EXPECT_EQ(disk_get_pd_sas_health(kCtrl, kPd, &score), 0);
        EXPECT_NEAR(score, c.score, 0.001f) << c.defects;
    }
}

TEST(DriveOperations, SataTemperatureWithoutAttribute194) {
    OneDrive drive(3, driveFixture("sda"));
    // A rotation rate of 1 is how ATA marks a drive that does not rotate. Without the temperature
    // attribute such a drive reads 0 and a rotating one reads 255, both with code 0, so neither
    // value may be taken for a temperature.
    for (const int rotation : {1, 7200}) {
        json fixture = driveFixture("sda");
        fixture["ata"]["rotation"] = rotation;
        fixture["attributes"].erase(3);  // attribute 194
        drive.set(3, fixture);
        uint8_t degrees = 0;
        EXPECT_EQ(disk_get_pd_temperature(kCtrl, kPd, &degrees), 0);
        EXPECT_EQ(degrees, rotation == 1 ? 0 : 255) << rotation;
    }
}

TEST(DriveOperations, ReadersCalledWithoutTheInterface) {
    OneDrive drive(2, driveFixture("sdc"));
    uint64_t counters[3] = {};
    // The third argument is the number of counters the array can take. Three is accepted, and one
    // is refused with a line in the log.
    EXPECT_EQ(disk_get_sas_pd_err_counter(kCtrl, kPd, 3, counters), 0);
    EXPECT_EQ(counters[0], 0x11u);
    EXPECT_EQ(disk_get_sas_pd_err_counter(kCtrl, kPd, 1, counters), DISK_ERR_INVALID_ARG);
    EXPECT_EQ(DiskWorld::count(drive.world().diskLog(), "storelib_get_sas_pd_err_counter failed\\."), 1u);
    int32_t result = -1;
    EXPECT_EQ(disk_get_scsi_self_test_result(kCtrl, kPd, &result), 0);
    EXPECT_EQ(result, 0);
    uint8_t asc = 0, ascq = 0;
    EXPECT_EQ(disk_get_pd_smart_sense_key(kCtrl, kPd, &asc, &ascq), 0);
    EXPECT_EQ(asc, 0);
    EXPECT_NE(disk_get_pd_smart_ie_string(0x15D, 0x110), nullptr);  // low bytes: 0x5D, 0x10
    // An additional sense code without a text gives a null pointer, so callers must check before
    // they print it.
    EXPECT_EQ(disk_get_pd_smart_ie_string(0x20, 0), nullptr);
    EXPECT_EQ(disk_get_sata_pd_product_id(kCtrl, kPd, nullptr, 64), DISK_ERR_NULL);
    EXPECT_EQ(disk_get_sata_self_test_result(kCtrl, kPd, nullptr), DISK_ERR_NULL);
}

TEST(DriveOperations, ScsiPassThrough) {
    OneDrive drive(2, driveFixture("sdc"));
    uint8_t cdb[20] = {0x12, 0x01, 0x80, 0x00, 0xFC, 0x00};
    uint8_t buffer[252];
    std::memset(buffer, 0xAB, sizeof buffer);
    SCSI_CDB_PASSTHROUGH_S command{};
    command.CDB = cdb;
    // The array really has 20 bytes, so the length is refused for being too long for a command and
    // not because the memory is short.
    command.CDBLen = 20;
    command.Buffer = buffer;
    command.BufLen = sizeof buffer;
    EXPECT_EQ(disk_scsi_send_passthru_cmd(kCtrl, kPd, &command), DISK_ERR_MEMCPY);
    command.CDBLen = 6;
    // VPD 0x80: 4 header bytes and the 7-character serial.
    EXPECT_EQ(disk_scsi_send_passthru_cmd(kCtrl, kPd, &command), 11);
    EXPECT_EQ(command.BufLen, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 4, 7), "VDC0003");
    // The first byte after the 11 received must keep its marker, even though the buffer had room
    // for 252.
    EXPECT_EQ(buffer[11], 0xAB);
    EXPECT_EQ(command.Result, 0);
    EXPECT_EQ(command.SCSIStatus, 0);
    EXPECT_EQ(drive.cdbs().back(), "12018000fc00");
    EXPECT_EQ(disk_scsi_send_passthru_cmd(kCtrl, kPd, nullptr), DISK_ERR_NULL);
}

TEST(DriveOperations, ExtendedErrorLog) {
    const struct {
        const char* name;
        int pages;
        uint32_t bufLen;
        int code;
        uint32_t truncated;
        const char* lastCdb;  // null: the directory is the last command
    } cases[] = {
        {"no errors", 0, 2048, 0, 0, nullptr},
        {"cut to the buffer", 8, 2048, 2048, 1, "85090e00000004000300000000a02f00"},
        {"all of it", 2, 2048, 1024, 0, "85090e00000002000300000000a02f00"},
        {"buffer below a block", 8, 256, DISK_ERR_INVALID_ARG, 1, "85090e00000001000300000000a02f00"},
    };
    OneDrive drive(3, driveFixture("sda"));
    for (const auto& c : cases) {
        json fixture = driveFixture("sda");
        fixture["gpLogs"] = {{"03", c.pages}};
        drive.set(3, fixture);
        // The buffer is larger than each BufLen in the table, so a write past the stated length
        // shows up as a lost marker.
        std::vector<uint8_t> buffer(4096, 0xAB);
        SCSI_CDB_PASSTHROUGH_S command{};
        command.Buffer = buffer.data();
        command.BufLen = c.bufLen;
        // A value that the call would not produce, so the expected 0 and 1 must have been written
        // by it.
        command.Truncated = 7;
        EXPECT_EQ(disk_get_extent_error_log(kCtrl, kPd, &command, 512), c.code) << c.name;
        EXPECT_EQ(command.Truncated, c.truncated) << c.name;
        // On success BufLen is replaced by the number of bytes returned, which is 0 when the drive
        // has no errors.
        if (c.code >= 0) {
            EXPECT_EQ(command.BufLen, static_cast<uint32_t>(c.code)) << c.name;
        }
        const auto cdbs = drive.cdbs();
        ASSERT_FALSE(cdbs.empty()) << c.name;
        // The directory is read first, because the number of pages in it decides whether a second
        // command is sent and for how many blocks.
        EXPECT_EQ(cdbs.front(), "85090e00000001000000000000a02f00") << c.name;
        if (c.lastCdb != nullptr) {
            EXPECT_EQ(cdbs.back(), c.lastCdb) << c.name;
        }
        if (c.code <= 0) {
            EXPECT_EQ(buffer[0], 0xAB) << c.name;
        } else {
            // The last byte inside the returned length was written, and the one after it was not.
            EXPECT_EQ(buffer[static_cast<size_t>(c.code) - 1], 0) << c.name;
            EXPECT_EQ(buffer[static_cast<size_t>(c.code)], 0xAB) << c.name;
        }
    }
    EXPECT_EQ(disk_get_extent_error_log(kCtrl, kPd, nullptr, 512), DISK_ERR_NULL);
}

}  // namespace

namespace {

TEST(DriveOperations, DriveInfoAsksASpunUpDriveForWearAndMaker) {
    ControllerWorld world(json::array());
    json seagate = driveFixture("sda");
    // The digits after the leading 5 are the company number, from which the maker is found. The
    // inquiry text of a SATA drive says just "ATA".
    seagate["ata"]["wwn"] = "5000c50012345678";  // company id 0x000C50
    const struct {
        const char* name;
        uint8_t nibble;
        uint8_t media;
        uint8_t power;
        json fixture;
        uint8_t wear;
        const char* maker;
    } cases[] = {
        {"SAS SSD", 2, 1, 0, driveFixture("sdc"), 5, "VDSAS   "},
        {"SAS SSD spun down", 2, 1, 1, driveFixture("sdc"), 0, "VDSAS   "},
        {"SAS disk", 2, 0, 0, driveFixture("sdc"), 0, "VDSAS   "},
        {"SATA", 3, 1, 0, seagate, 0, "SEAGATE"},
        {"SATA spun down", 3, 1, 1, seagate, 0, "ATA     "},
    };
    for (const auto& c : cases) {
        json info = pdInfo(kPd, c.nibble, 1000, c.nibble == 2 ? "VDSAS   " : "ATA     ", "VD-DRIVE", c.power);
        // The media type is added at the offset where the library reads media_type, since pdInfo
        // takes no argument for it.
        info["bytes"].push_back(u8(370, c.media));
        world.setReplies(json::array({info}), json::array(), json::array({driveAt(world.world(), kPd, c.fixture)}));
        DISK_PD_INFO_S record;
        ASSERT_EQ(disk_get_pd_info(kCtrl, kPd, &record), 0) << c.name;
        EXPECT_EQ(record.media_wearout, c.wear) << c.name;
        EXPECT_STREQ(record.manufacturer, c.maker) << c.name;
    }
}

}  // namespace
