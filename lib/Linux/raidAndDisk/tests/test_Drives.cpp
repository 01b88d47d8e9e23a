// The drive collector on a fixture host: the real libdiskagent.so over the
// fake vendor library for the controller drives, fixture sysfs for the
// direct disks, the arcconf, mdadm and ls stand-ins, and the registry's
// cache for what the collector reads back of itself.
#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"
#include "lib/Linux/raidAndDisk/SenseCode.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace kelo::Linux::test {
namespace {

using kelo::test::LogCapture;
using kelo::test::SimHostTools;

// Checks what the drive collector reports for direct, PMC and controller drives, and for the
// members of MD arrays. A test starts the vendor library with scripted replies, reads through the
// dispatcher or on a collector object of its own, then changes the scenario or the host's files
// and reads again. The collector keeps tables that outlive a single reading, as do the sense-code
// and slow-disk modules, and the dispatcher keeps one object per drive. Tests that need a first
// reading therefore reset the tables, and drop the kept object where the dispatcher is used. The
// last tests need no library and work on mdstat, mdadm answers and device links alone.
class DrivesTest : public DrivesHost {
protected:
    // The base set-up comes first; only then are the path roots pointed at this fixture's host, so
    // that they are what the test's path lookups see.
    void SetUp() override {
        DrivesHost::SetUp();
        HostPaths::setRootsForTest(host.roots());
    }

    // Reads the list through the dispatcher, as the timer does. The third argument is true for the
    // list, while readings of a single drive pass false and the drive's ID. A bad status is
    // recorded without ending the test, so the comparison that follows still shows what came back.
    Value memberList() {
        const Value reply = LibAdapter::libTimerInterface("Drives", "All", true);
        EXPECT_EQ(reply["status"], 200) << reply.dump();
        return reply["message"];
    }
};

TEST_F(DrivesTest, MemberListOfEveryKindAndTheLastGoodListWhenTheMapFails) {
    pmcTool();
    startLibrary();
    // Arrays compare in order, so this also fixes the sequence: direct disks, then PMC drives,
    // then the drives of the controllers.
    const Value expected = Value::array({PCH_SDA, PCH_SDB, PMC_ENCL, PMC_DIRECT, DRIVE_A0, DRIVE_A1, DRIVE_B2});
    EXPECT_EQ(memberList(), expected);
    // The value holds the numbers arcconf is asked with. Slot3 gives "1_0 0", which matches the
    // getconfig-1-pd-0-0 answer that the PMC test prepares for the drive in slot 3.
    EXPECT_EQ(kelo::Drives::LocationAdPdIdMap(),
              (std::map<std::string, std::string>{{"Slot3", "1_0 0"}, {"Slot5", "1_0 1"}}));

    // The second direct disk goes and the drive map cannot be read: the last
    // good list stands, direct and PMC drives as they were.
    host.remove(sdb);
    // The disk has to go from its device folder and from sys/block. The collector could then see
    // it is gone, so its staying in the list below comes from the held list and not from a
    // leftover entry.
    host.remove("sys/block/sdb");
    // The drive replies stay the same and only one command is made to fail, so a difference in the
    // list could not come from changed drives.
    root.write("config/fake_storelib.json",
               Value{{"libstorelibir.so",
                      {{"controllers", 2},
                       {"replies", driveReplies()},
                       {"commands", Value::array({Value{{"type", 1}, {"cmd", 4}, {"status", 0x8001}}})}}}}
                   .dump());
    LogCapture log;
    EXPECT_EQ(memberList(), expected);
    EXPECT_EQ(memberList(), expected);
    // Two failed readings give one message: the failure is logged when it begins, not at each
    // reading.
    EXPECT_EQ(log.count("Failed to get RAID disk members."), 1u);

    // With the map readable again the list is rebuilt from the host, and PCH_SDB, gone since
    // before the failed readings, drops out only now.
    scenario(driveReplies());
    EXPECT_EQ(memberList(), Value::array({PCH_SDA, PMC_ENCL, PMC_DIRECT, DRIVE_A0, DRIVE_A1, DRIVE_B2}));
    EXPECT_TRUE(log.contains("Get controller map successfully.", log::Level::Info));
}

TEST_F(DrivesTest, WithoutTheLibraryOnlyDirectDrivesAreListedAndControllerDrivesAreUnknown) {
    // The name is stored with its /dev/ prefix and read back below as plain "sda".
    kelo::Drives::setDriveNameDict(PCH_SDA, "/dev/sda");
    kelo::Drives::setDriveNameDict("PCH_0000:00:1f.2_ata1", "sdq");
    // A drive in the list may have no known OS name; the call must take an empty name as well.
    kelo::Drives::setDriveNameDict(PCH_SDB, std::nullopt);
    // Reading the list is also what prunes the name table, so it has to come before the table is
    // looked at.
    EXPECT_EQ(memberList(), Value::array({PCH_SDA, PCH_SDB}));
    const Value names = kelo::Drives::getDriveNameDict();
    EXPECT_FALSE(names.contains("PCH_0000:00:1f.2_ata1")) << "pruned to the list: " << names.dump();
    EXPECT_EQ(names[PCH_SDA], "sda");
    EXPECT_EQ(drives()->getAllInfo({DRIVE_A0}), pair(404, "The resource does not exist."));
    // The rebuild collector needs the controller keys before it can place a drive ID, so they are
    // set on each new object.
    RebuildState rebuild;
    rebuild.setLocalBdfKeys(DRIVES_KEYS);
    EXPECT_EQ(rebuild.getAllInfo({DRIVE_A0}), pair(404, "The resource does not exist.")) << "as the drive answers";
}

TEST_F(DrivesTest, DriveIdsAndTheirAnswers) {
    startLibrary();
    // The parsed form is address, enclosure, slot. A missing enclosure gives null in its place
    // alone, as in [address, null, 4], while an ID that does not fit the pattern gives three
    // nulls. An unknown prefix answers 400, but a PCH ID without its port part answers 404 with
    // the "is invalid" text.
    struct Case {
        std::string id;
        Value parsed;
        Value answer;  // of the dynamic reading; null: not read
    } cases[] = {
        {DRIVE_A0, Value::array({CTRL_A, 1, 0}), pair(200, "OK")},
        {"RAID_0000:00:01.0_Slot4", Value::array({"0000:00:01.0", nullptr, 4}), nullptr},
        {"RAID_0000:00:01.0-Enclosure_Slot4", Value::array({nullptr, nullptr, nullptr}),
         pair(400, "The resource RAID_0000:00:01.0-Enclosure_Slot4 is invalid.")},
        {"RAID_0000:00:01.0_Slot", Value::array({nullptr, nullptr, nullptr}), nullptr},
        {"PCH_0000:00:1f.2", Value::array({nullptr, nullptr, nullptr}),
         pair(404, "The resource PCH_0000:00:1f.2 is invalid.")},
        {"DISK_0000:00:1f.2_ata1", Value::array({nullptr, nullptr, nullptr}),
         pair(400, "The resource DISK_0000:00:1f.2_ata1 is invalid.")},
        {"PCH_0000:00:1f.2_ata1", Value::array({nullptr, nullptr, nullptr}),
         pair(404, "The resource does not exist.")},
        // Slot 9 is in no map; drive 252 of the map is a hole.
        {std::string("RAID_") + CTRL_A + "-Enclosure1_Slot9", Value::array({CTRL_A, 1, 9}),
         pair(404, "The resource does not exist.")},
        // Two parts name controller A's function and drive A0's slot.
        {"RAID_0000:18:00.0-Slot0", Value::array({"0000:18:00.0", nullptr, 0}),
         pair(404, "The resource RAID_0000:18:00.0-Slot0 is invalid.")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelo::Drives::getAdDiskItemInfo(c.id), c.parsed) << c.id;
        // A null answer marks IDs that are only parsed, so no expectation about reading them is
        // made here.
        if (!c.answer.is_null()) {
            EXPECT_EQ(drives()->getDynamicInfo({c.id}), c.answer) << c.id;
            // A drive's rebuild state is missing where the drive is.
            RebuildState rebuild;
            rebuild.setLocalBdfKeys(DRIVES_KEYS);
            // Only the fact of a 404 is compared, because the two collectors word other refusals
            // differently: for a DISK ID the rebuild collector leaves the ID out of its 400 text.
            EXPECT_EQ(rebuild.getAllInfo({c.id})[0] == 404, c.answer[0] == 404) << c.id;
        }
    }
    // The first controller has one address: its drives carry no enclosure
    // and are soft-RAID drives.
    EXPECT_EQ(kelo::Drives::getRaidDiskMembers(Value::array(
                  {Value{{"ad_bdf", "0000:00:01.0"}, {"slot_num", 4}, {"encl_index", 2}},
                   Value{{"ad_bdf", CTRL_A}, {"slot_num", 4}, {"encl_index", 2}}})),
              Value::array({"RAID_0000:00:01.0_Slot4", std::string("RAID_") + CTRL_A + "-Enclosure2_Slot4"}));
}

TEST_F(DrivesTest, NativeDriveRecord) {
    startLibrary();
    const Value drive = record(DRIVE_A0);
    // The capacity is blocks times block size, 1953525168 * 512 = 1000204886016 bytes. The ull
    // suffix is needed because the product does not fit a 32-bit int.
    const Value expected{{"Manufacturer", "Vendor"},
                         {"Model", "ST1000"},
                         {"Location", "c0/0"},
                         {"Protocol", "SAS"},
                         {"MediaType", "HDD"},
                         {"SerialNumber", "D1"},
                         {"BlockSizeBytes", 512},
                         {"CapacityBytes", 1953525168ull * 512},
                         {"Status", "ONLINE"},
                         {"FirmwareVersion", "0001"},
                         {"CapableSpeedGbs", 12},
                         {"NegotiatedSpeedGbs", 6},
                         {"PowerState", "Spun Up"},
                         {"SAS_Address", {{"0", "0x5000c500a0000001"}, {"1", "0x0"}}},
                         {"GUID", "5000c500a0a00001"},
                         {"SlotId", 0},
                         {"EnclosureId", 252},
                         {"MediaErrorCount", 3},
                         {"PredFailCount", 1},
                         {"localisPMC", false}};
    // Goes key by key over the expected fields, so the record may hold more than is listed here.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(drive[key], value) << key;
    EXPECT_FALSE(drive.contains("OEM_Tovane_GUID"));

    // The sense-code watcher's reading after a member failure: the new
    // state at once.
    scenario(driveReplies({.state = 17}));
    // Asks for the state alone. The dispatcher's object still holds ONLINE from the full reading
    // above, so FAILED shows that this short reading goes to the controller and updates the
    // record.
    const Value status = LibAdapter::libTimerInterface("Drives", "DiskStatus", false, nullptr, nullptr, {DRIVE_A0});
    ASSERT_EQ(status["status"], 200) << status.dump();
    EXPECT_EQ(status["message"]["Status"], "FAILED");
}

TEST_F(DrivesTest, NativeDriveState) {
    startLibrary();
    // The OS drive behind the GUID, through its by-id link.
    const std::string sdc = host.addBlock("sys/devices/pci0000:00/0000:17:00.0/0000:18:00.0/host0/target0:0:0/0:0:0:0", "sdc");
    host.write("dev/sdc", "");
    // The link name is "wwn-0x" followed by the drive's GUID. It is the only way from the
    // controller's drive to sdc here, and without it neither the OS name nor the offline state
    // could be found.
    host.link("dev/sdc", "dev/disk/by-id/wwn-0x5000c500a0a00001");
    // State 24 is ONLINE only while the rest agrees: an offline OS drive turns it into OFFLINE
    // with bit 0x4, and zero blocks into FAILED with bit 0x2. The zero shows at once because these
    // are first readings; after a good size it would be held for three readings. A state without a
    // name is shown in hex.
    struct Case {
        const char* what;
        NativeDrive drive;
        const char* deviceState;
        const char* status;
        int64_t faultBits;
    } cases[] = {
        {"state 0x45", {.state = 0x45}, "running", "UNDEFINED: 0x45", 0},
        {"online", {.state = 24}, "running", "ONLINE", 0},
        {"online, OS drive offline", {.state = 24}, "offline", "OFFLINE", 0x4},
        {"online, capacity 0", {.state = 24, .blocks = 0}, "running", "FAILED", 0x2},
        {"hot spare", {.state = 2}, "running", "HOT SPARE", 0},
    };
    for (const auto& c : cases) {
        // Clears the collector's shared tables so that a case does not inherit the size or state
        // seen in the one before. The collector object below is new for the same reason.
        kelo::Drives::resetForTest();
        scenario(driveReplies(c.drive));
        host.setBlockDeviceState(sdc, "sys/devices/pci0000:00/0000:17:00.0/0000:18:00.0/host0/target0:0:0/0:0:0:0",
                                 c.deviceState);
        // Opened anew in each case, so the check for the warning sees this case's messages only.
        LogCapture log;
        auto d = drives();
        ASSERT_EQ(d->getAllInfo({DRIVE_A0}), pair(200, "OK")) << c.what;
        const Value shown = d->getJsonInfo();
        EXPECT_EQ(shown["Status"], c.status) << c.what;
        EXPECT_EQ(shown["OSDriveName"], "sdc") << c.what;
        EXPECT_EQ(shown["FaultDetailStatus"], c.faultBits) << c.what;
        EXPECT_EQ(shown["PredictiveDetailStatus"], 0) << c.what;
        // The warning gives the controller's own state in hex: 0x18 is the 24 set in the offline
        // case. The other cases must not log it.
        EXPECT_EQ(log.contains("Disk [" + DRIVE_A0 + "] becomes OFFLINE, previous state:0x18", log::Level::Warning),
                  std::string(c.deviceState) == "offline")
            << c.what;
    }
}

TEST_F(DrivesTest, FaultBitsFollowTheStateWhileTheSlowBitFollowsTheSlowDiskVerdict) {
    startLibrary();
    const std::string sdc = host.addBlock("sys/devices/pci0000:00/0000:17:00.0/0000:18:00.0/host0/target0:0:0/0:0:0:0", "sdc");
    host.write("dev/sdc", "");
    host.link("dev/sdc", "dev/disk/by-id/wwn-0x5000c500a0a00001");
    const std::string scsi = "sys/devices/pci0000:00/0000:17:00.0/0000:18:00.0/host0/target0:0:0/0:0:0:0";
    // The short reading that brings the slow-disk verdict into the record. It returns the drive's
    // record, so the fault bits can be checked from the same reply.
    auto slowReading = [&] {
        const Value reply = LibAdapter::libTimerInterface("Drives", "SlowDisk", false, nullptr, nullptr, {DRIVE_A0});
        EXPECT_EQ(reply["status"], 200) << reply.dump();
        return reply["message"];
    };
    host.setBlockDeviceState(sdc, scsi, "offline");
    EXPECT_EQ(record(DRIVE_A0)["FaultDetailStatus"], 0x4);
    kelo::SlowDisk::setDriveNameDict("sdc", DRIVE_A0, kelo::SlowDisk::slowDiskFlag);
    // The slow bit 0x10 is added to the offline bit 0x4 already held, giving 0x14. The verdict
    // must not wipe what the state has set.
    EXPECT_EQ(slowReading()["FaultDetailStatus"], 0x14);
    host.setBlockDeviceState(sdc, scsi, "running");
    // The OS drive runs again, so a full reading takes 0x4 away and leaves 0x10, which only a new
    // verdict can clear.
    EXPECT_EQ(record(DRIVE_A0)["FaultDetailStatus"], 0x10);
    kelo::SlowDisk::setDriveNameDict("sdc", DRIVE_A0, kelo::SlowDisk::unSlowDiskFlag);
    EXPECT_EQ(slowReading()["FaultDetailStatus"], 0);
    // The verdict table is shared by the whole process, and an entry left for this drive would
    // reach the tests that run after this one.
    kelo::SlowDisk::resetForTest();
}

// Sense codes gathered by the watcher reach the drive, the service stop keeps
// them by serial number with the MD failure record in two read-only files,
// and the start of a later process hands both back.
TEST_F(DrivesTest, SenseCodesAndMdFailuresOutliveTheProcess) {
    startLibrary();
    host.addBlock("sys/devices/pci0000:00/0000:17:00.0/0000:18:00.0/host0/target0:0:0/0:0:0:0", "sdc");
    host.write("dev/sdc", "");
    host.link("dev/sdc", "dev/disk/by-id/wwn-0x5000c500a0a00001");
    const std::string codeFile = "log/sensecode_record";
    const std::string failureFile = "log/diskfailure_record";
    // START loads the two record files and STOP writes them. Both must answer 200, even when the
    // files hold nothing usable.
    auto request = [&](const char* type) {
        const Value reply = LibAdapter::libRequestInterface("Drives", type, Value::object());
        EXPECT_EQ(reply["status"], 200) << type << " " << reply.dump();
    };
    // Returns the code list as it stands in the drive's record after the short reading, not only
    // the codes that were new.
    auto reading = [&](const char* key) {
        const Value reply = LibAdapter::libTimerInterface("Drives", key, false, nullptr, nullptr, {DRIVE_A0});
        EXPECT_EQ(reply["status"], 200) << key << " " << reply.dump();
        return reply["message"]["SenseCodeList"];
    };
    // The order of the codes is not part of what is checked, so lists are sorted before comparing.
    // The list is taken by value and the caller's copy stays as it was.
    auto sorted = [](Value list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    // The mask drops the file type from the mode and keeps the permission bits, including setuid,
    // setgid and sticky.
    auto modeOf = [&](const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::stat(root.file(relative).c_str(), &st), 0) << relative;
        return st.st_mode & 07777;
    };

    // Unreadable records leave everything as it was.
    root.write(codeFile, "not json");
    // The two files fail in different ways, one with text that is not JSON and one with no content
    // at all.
    root.write(failureFile, "");
    request("START");
    EXPECT_TRUE(kelo::Drives::getSenseCodeTable().empty());
    EXPECT_EQ(record(DRIVE_A0)["SenseCodeList"], Value::array());

    // Codes are filed under the OS name, so this link from sdc to the drive ID is what lets them
    // reach the drive.
    kelo::SenseCode::setDriveNameDict("sdc", DRIVE_A0);
    kelo::SenseCode::addSenseCodeSetForDriveDict("sdc", "03/11/00");
    kelo::SenseCode::addSenseCodeSetForDriveDict("sdc", "04/44/00");
    EXPECT_EQ(sorted(reading("SenseCode")), Value::array({"03/11/00", "04/44/00"}));
    // A code already in the list is sent again along with a new one: the list grows by the new one
    // only, from two to three.
    kelo::SenseCode::addSenseCodeSetForDriveDict("sdc", "03/11/00");
    kelo::SenseCode::addSenseCodeSetForDriveDict("sdc", "0B/00/00");
    EXPECT_EQ(sorted(reading("SenseCode")), Value::array({"03/11/00", "04/44/00", "0B/00/00"}));
    // Handed over once: a reading with nothing new keeps the list.
    EXPECT_EQ(sorted(reading("SenseCode")), Value::array({"03/11/00", "04/44/00", "0B/00/00"}));

    // This drive is not on the host, so the record can come back only from the file.
    const Value failures{{"sdq", Value::array({"PCH_Q", "SQ"})}};
    SenseCode::setMdDiskFailureInfo(failures);
    request("STOP");
    EXPECT_EQ(modeOf(codeFile), 0440u);
    EXPECT_EQ(modeOf(failureFile), 0440u);
    const Value stored = Value::parse(root.read(codeFile));
    // D1 is the serial number of drive A0. The codes are filed under it and not under the drive
    // ID, which names a slot and not the disk itself.
    ASSERT_TRUE(stored.contains("D1")) << stored.dump();
    EXPECT_EQ(sorted(stored["D1"]), Value::array({"03/11/00", "04/44/00", "0B/00/00"}));
    EXPECT_EQ(Value::parse(root.read(failureFile)), failures);

    // Only the first stop of a process writes.
    const std::string codeText = root.read(codeFile);
    // Both texts are taken before the files are removed, because the fresh start further down puts
    // them back.
    const std::string failureText = root.read(failureFile);
    std::filesystem::remove(root.file(codeFile));
    std::filesystem::remove(root.file(failureFile));
    // With the files gone, a second write would be plain to see: they would exist again.
    request("STOP");
    EXPECT_FALSE(root.exists(codeFile));
    EXPECT_FALSE(root.exists(failureFile));

    // A fresh process: new collector objects, empty tables, the records back.
    root.write(codeFile, codeText, 0440);
    root.write(failureFile, failureText, 0440);
    // Three places hold state: the sense-code tables, the collector's tables and the dispatcher's
    // object with its finished list. If one of them stayed, the codes could appear below without
    // having been read from the files.
    SenseCode::resetForTest();
    kelo::Drives::resetForTest();
    LibAdapter::deleteClassObjectByItems("Drives", {DRIVE_A0});
    // Still empty before START, which shows that the resets worked and that START is what restores
    // the codes.
    EXPECT_EQ(record(DRIVE_A0)["SenseCodeList"], Value::array());
    request("START");
    EXPECT_EQ(SenseCode::getMdDiskFailureInfo(), failures);
    EXPECT_EQ(sorted(record(DRIVE_A0)["SenseCodeList"]), Value::array({"03/11/00", "04/44/00", "0B/00/00"}));
}

// The report printer runs at most once an hour per drive; a temperature it
// gave is kept through four readings without one and goes at the fifth.
TEST_F(DrivesTest, SmartReportHourlyAndTheTemperatureHold) {
    // The hourly limit is tested by moving this clock, so the test does not have to wait.
    FakeClock& clock = fakeClock();
    startLibrary();
    const std::string calls = root.file("log/diskhealth_calls");
    // Installs a script in place of the report printer. It adds its arguments and one environment
    // variable as a line to the calls file, then prints the prepared report. The number of lines
    // is thus the number of runs.
    auto printer = [&](const std::string& report) {
        root.write("log/report", report);
        root.write("bin/DiskHealth",
                   "#!/bin/sh\necho \"$* ${SUPPORT_TV_SMART_0xCF:-}\" >> " + calls + "\nexec /bin/cat " +
                       root.file("log/report") + "\n",
                   0755);
    };
    auto runs = [&] {
        std::vector<std::string> lines;
        // The calls file appears with the first run, so a missing file means no runs and not an
        // error.
        if (!root.exists("log/diskhealth_calls")) return lines;
        std::istringstream text(root.read("log/diskhealth_calls"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    };
    printer("Current Drive Temperature:     38 C\nElements in grown defect list: 4\nNon-medium error count: 0\n");

    Value drive = record(DRIVE_A0);
    ASSERT_EQ(drive["Protocol"], "SAS");
    // The same report feeds both fields, but they part later: DriveTemperature follows the latest
    // report, while Temperature is the one that is held.
    EXPECT_EQ(drive["DriveTemperature"], 38);
    EXPECT_EQ(drive["Temperature"], 38);
    EXPECT_EQ(drive["ElementsInGrownDefectList"], 4);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].substr(0, 5), "RAID ");

    // 59 minutes after the first run the printer must stay idle. The two minutes added below make
    // it 61, and the second run takes place.
    clock.advance(std::chrono::minutes(59));
    record(DRIVE_A0);
    EXPECT_EQ(runs().size(), 1u);

    // The new report has no temperature line, and its changed defect count, 5 instead of 4, proves
    // that it was read.
    printer("Elements in grown defect list: 5\n");
    clock.advance(std::chrono::minutes(2));
    drive = record(DRIVE_A0);
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(drive["ElementsInGrownDefectList"], 5);
    EXPECT_TRUE(drive["DriveTemperature"].is_null());
    EXPECT_EQ(drive["Temperature"], 38);
    // The reading just above was the first without a temperature; these are the second to the
    // fourth.
    for (int reading = 2; reading <= 4; ++reading) EXPECT_EQ(record(DRIVE_A0)["Temperature"], 38) << reading;
    EXPECT_TRUE(record(DRIVE_A0)["Temperature"].is_null());
    // The hold counts readings and not printer runs: five readings passed without a temperature,
    // but the printer ran only once among them.
    EXPECT_EQ(runs().size(), 2u);
}

TEST(DriveHealthBits, StateAndPredictionSetTheirBitsAndKeepTheOthers) {
    using Bits = kelo::Drives::HealthBits;
    // The state owns the fault bits 0x2, 0x4 and 0x8, so ONLINE turns 0x1e into 0x10 and FAILED
    // turns 0x1 into 0x3. A prediction of 3 sets 0x2 in the second value, while 0, 1 and 2 leave
    // it unset. A null state adds no bit.
    const struct {
        Bits held;
        Value status, prediction;
        Bits expected;
    } cases[] = {
        {{0x0, 0}, "OFFLINE", 0, {0x4, 0}},
        {{0x1e, 0}, "ONLINE", nullptr, {0x10, 0}},
        {{0x1, 0x1}, "FAILED", 3, {0x3, 0x3}},
        {{0x4, 0}, "UNCONFIGURED BAD", 2, {0x8, 0}},
        {{0x0, 0}, nullptr, 1, {0x0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kelo::Drives::faultAndPredictiveBits(c.held, c.status, c.prediction), c.expected)
            << c.status.dump() << " " << c.prediction.dump();
}

TEST(DriveHealthBits, SatadomRemainingLifeSetsTheEnduranceBits) {
    using Bits = kelo::Drives::HealthBits;
    // The month limits are shared, while the wear-out and hour limits stand under the model's
    // name. A model without an entry, such as DOM-B, therefore gets no estimate.
    const Value limits = Value::parse(R"({"minor": 12, "major": 6, "DOM-A": {"mediaWearout": 50, "poweronhour": 1000}})");
    // The middle divisor is the wear-out itself: (90 - 80) * 12000 / 80 / 24 / 30 = 2.08 months,
    // below 12 and 6, sets both bits. 95 with 1000 hours would come out below zero, but hours
    // exactly at their limit give no verdict. Where an input is missing, a held 0x1 is cleared and
    // not kept, while other bits such as 0x10 stay.
    const struct {
        const char* what;
        Bits held;
        Value limits, model, wearout, hours;
        Bits expected;
    } cases[] = {
        // (90 - 60) * 12000 / 60 / 24 / 30 = 8.33 months: below minor only.
        {"8.33 months", {0x1, 0}, limits, "DOM-A", 60, 12000, {0x0, 0x1}},
        {"2.08 months", {0x10, 0}, limits, "DOM-A", 80, 12000, {0x11, 0x1}},
        {"13.89 months", {0x1, 0}, limits, "DOM-A", 60, 20000, {0x0, 0x0}},
        {"wear-out at its limit", {0x1, 0}, limits, "DOM-A", 50, 12000, {0x0, 0x0}},
        {"hours at their limit", {0x0, 0}, limits, "DOM-A", 95, 1000, {0x0, 0x0}},
        {"other model", {0x1, 0}, limits, "DOM-B", 80, 12000, {0x0, 0x0}},
        {"no model", {0x1, 0}, limits, nullptr, 80, 12000, {0x0, 0x0}},
        {"no wear-out", {0x1, 0}, limits, "DOM-A", nullptr, 12000, {0x0, 0x0}},
        {"no hours", {0x1, 0}, limits, "DOM-A", 80, nullptr, {0x0, 0x0}},
        {"no thresholds", {0x1, 0}, Value::object(), "DOM-A", 80, 12000, {0x0, 0x0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kelo::Drives::getSATADOMDetail(c.held, c.limits, c.model, c.wearout, c.hours), c.expected) << c.what;
}

// The alarm reading takes the state of the stored record, the error reading
// the counters of the controller's alarm record; either leaves the drive as
// it is when the record cannot be read.
TEST_F(DrivesTest, AlarmAndErrorReadings) {
    startLibrary();
    // A collector object of its own, apart from the dispatcher's, so there is no stored record yet
    // and the alarm reading has no state to take.
    auto fresh = drives();
    EXPECT_TRUE(fresh->getDiskAlarmInfo({DRIVE_A0}).is_null()) << "nothing stored yet";
    EXPECT_TRUE(fresh->attribute("Status").is_null());

    ASSERT_EQ(record(DRIVE_A0)["Status"], "ONLINE");
    // The full reading above left this object with the dispatcher. The alarm reading works from
    // that stored record, so the checks below are made on the kept object itself.
    auto kept = LibAdapter::getClassObjectByItems("Drives", {DRIVE_A0});
    ASSERT_TRUE(kept);
    auto& drive = static_cast<Drives&>(*kept);
    // The three counters in the order media, other, predictive; the scenario's replies start them
    // at 3, 0 and 1.
    auto counters = [&] {
        const Value shown = drive.getJsonInfo();
        return Value::array({shown["MediaErrorCount"], shown["OtherErrorCount"], shown["PredFailCount"]});
    };
    const Value ok = Value::array({0, "OK"});

    // New counters are on offer, but the command for the alarm record fails, so they must not
    // reach the drive.
    scenario(driveReplies({.mediaErrors = 9, .otherErrors = 5, .predFails = 2}), 2,
             {{"commands", {{{"type", 2}, {"cmd", 0}, {"status", 1}}}}});
    // A value the controller would not give here. It shows whether a reading has written the
    // state: it survives the failed reading and gives way to ONLINE after the good one.
    drive.setAttribute("Status", "UNKNOWN");
    // Both calls answer [0, "OK"] even though the record could not be read, so a caller cannot
    // tell from the answer that nothing was updated.
    EXPECT_EQ(drive.getDiskAlarmInfo({DRIVE_A0}), ok);
    EXPECT_EQ(drive.getDiskErrorInfo({DRIVE_A0}), ok);
    EXPECT_EQ(drive.attribute("Status"), "UNKNOWN") << "alarm record unreadable";
    EXPECT_EQ(counters(), Value::array({3, 0, 1}));

    scenario(driveReplies({.mediaErrors = 9, .otherErrors = 5, .predFails = 2}));
    EXPECT_EQ(drive.getDiskAlarmInfo({DRIVE_A0}), ok);
    EXPECT_EQ(drive.attribute("Status"), "ONLINE");
    EXPECT_EQ(drive.getDiskErrorInfo({DRIVE_A0}), ok);
    // The counters move from 3, 0, 1 to 9, 5, 2 together, once the same alarm record can be read.
    EXPECT_EQ(counters(), Value::array({9, 5, 2}));

    const std::string noSlot = std::string("RAID_") + CTRL_A + "-Enclosure1_Slot7";
    const std::string notFound = "The resource does not exist.";
    // A RAID ID that leads to no drive, or cannot be parsed, still answers [0, "OK"]. Direct disks
    // are told apart: one that exists answers 200 and one that does not answers 404.
    const struct {
        std::string id;
        Value answer;
    } errors[] = {
        {noSlot, ok},
        {"RAID_Slot1", ok},
        {PCH_SDA, Value::array({200, "OK"})},
        {std::string("PCH_") + SATA + "_ata9", Value::array({404, notFound})},
    };
    for (const auto& e : errors) EXPECT_EQ(drives()->getDiskErrorInfo({e.id}), e.answer) << e.id;
    // An empty key list is answered with 404 by both readings.
    EXPECT_EQ(drives()->getDiskErrorInfo({}), Value::array({404, notFound}));
    EXPECT_EQ(drives()->getDiskAlarmInfo({}), Value::array({404, notFound}));
}

// The real report printer behind the controller: its report parsed into the
// record, and the SAS health code named from the drive's informational
// exceptions page through the vendor library.
TEST_F(DrivesTest, SasReportOfTheReportPrinterAndTheHealthCode) {
    startLibrary();
    installReportPrinter();
    // A complete SAS drive from the report printer's own test data; the cases change only its page
    // 2f.
    const nlohmann::json golden = nlohmann::json::parse(
        kelo::test::readText(kelo::test::TempInstallRoot::sourceDir() +
                             "/native/libdiskagent/tests/smart-report/raid-sas-every-block.scenario.json"));
    const struct {
        const char* what;
        const char* iePage;
        Value health;
    } cases[] = {
        {"failure predicted", "2f 00 00 08 00 00 03 04 5d 10 28 ff", "ASC = 0x5d, ASCQ = 0x10"},
        {"no exception", "2f 00 00 08 00 00 03 04 00 00 28 ff", nullptr},
        {"no page", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A copy for each case, since the page is replaced or erased in it and the next case needs
        // the drive whole.
        nlohmann::json sas = golden["storelib"]["drives"][0]["drive"];
        if (c.iePage) sas["logPages"]["2f"] = c.iePage;
        else sas["logPages"].erase("2f");
        // Attaches the drive to physical drive 10 of the first library controller, which is the
        // one read below as DRIVE_A0.
        scenario(driveReplies(), 2, {{"drives", {{{"ctrl", LIB_A}, {"pd", 10}, {"drive", sas}}}}});
        // Tables and kept object both go, so each case is a first reading and is not answered from
        // the report of the case before.
        kelo::Drives::resetForTest();
        LibAdapter::deleteClassObjectByItems("Drives", {DRIVE_A0});
        const Value drive = record(DRIVE_A0);
        EXPECT_EQ(drive["HealthStatus"], c.health) << c.what;
        // The report's values are the same in all three cases, with or without page 2f; only the
        // health status depends on it.
        EXPECT_EQ(drive["DriveTemperature"], 40) << c.what;
        EXPECT_EQ(drive["Temperature"], 40) << c.what;
        EXPECT_EQ(drive["ElementsInGrownDefectList"], 250) << c.what;
        EXPECT_EQ(drive["ManufacturedInWeekOfYear"], "in week 15 of year 2024") << c.what;
        EXPECT_EQ(drive["PowerOnHours"], 960.75) << c.what;
    }
}

TEST_F(DrivesTest, SpunDownDriveKeepsItsReadings) {
    startLibrary();
    auto d = drives();
    ASSERT_EQ(d->getAllInfo({DRIVE_A0}), pair(200, "OK"));
    // Attributes are set under their OEM_Tovane_ names, but the shown record drops that prefix, as
    // the checks on PredictionState and TestStatus below show.
    d->setAttribute("OEM_Tovane_PredictionState", 2);
    d->setAttribute("OEM_Tovane_TestStatus", "Completed");
    d->setAttribute("RotationalSpeedRpm", 7200);
    // The product name changes together with the power state. If the Model became OTHER, the
    // inquiry data of a sleeping drive would have replaced what was known.
    scenario(driveReplies({.power = 1, .product = "OTHER"}));
    ASSERT_EQ(d->getAllInfo({DRIVE_A0}), pair(200, "OK"));
    const Value shown = d->getJsonInfo();
    EXPECT_EQ(shown["PowerState"], "Spun Down");
    EXPECT_EQ(shown["Model"], "ST1000");
    EXPECT_EQ(shown["RotationalSpeedRpm"], 7200);
    EXPECT_EQ(shown["PredictionState"], 2);
    EXPECT_EQ(shown["TestStatus"], "Completed");
}

TEST_F(DrivesTest, ZeroCapacityIsHeldThreeTimesThenReported) {
    startLibrary();
    EXPECT_EQ(record(DRIVE_A0)["CapacityBytes"], 1953525168ull * 512);
    scenario(driveReplies({.blocks = 0}));
    LogCapture log;
    // The first three zero readings after a good size are taken as passing faults: the old size
    // stands, and the state with it.
    for (int i = 0; i < 3; ++i) {
        const Value drive = record(DRIVE_A0);
        EXPECT_EQ(drive["CapacityBytes"], 1953525168ull * 512) << i;
        EXPECT_EQ(drive["Status"], "ONLINE") << i;
    }
    // From the fourth zero reading on the size is reported as 0 and the drive as FAILED.
    for (int i = 0; i < 2; ++i) {
        const Value drive = record(DRIVE_A0);
        EXPECT_EQ(drive["CapacityBytes"], 0) << i;
        EXPECT_EQ(drive["Status"], "FAILED") << i;
    }
    const std::string warning = "Disk " + DRIVE_A0 + " size remains 0 too many times, return 0.";
    // Two readings reported the zero, but the warning was logged once.
    EXPECT_EQ(log.count(warning), 1u);
    scenario(driveReplies());
    // One good reading is enough to return to ONLINE; there is no hold in this direction.
    EXPECT_EQ(record(DRIVE_A0)["Status"], "ONLINE");
    EXPECT_EQ(log.count("Disk " + DRIVE_A0 + " got a normal size ."), 1u);
}

TEST_F(DrivesTest, PmcDrivesFromArcconf) {
    pmcTool();
    startLibrary();
    // The list is read first because it fills the slot map, and a PMC drive's ID gives only its
    // place. Through the map, slot 3 becomes the arcconf query 1 pd 0 0.
    memberList();
    const std::string config =
        "      Device #0\n"
        "         State                              : Online\n"
        "         Transfer Speed                     : SAS 12.0 Gb/s\n"
        "         Vendor                             : PMCVEND\n"
        "         Model                              : PMCDRIVE\n"
        "         Firmware                           : 0A1B\n"
        "         Serial number                      : PMCSN1\n"
        "         Total Size                         : 953869 MB\n"
        "         SSD                                : No\n"
        "         Rotational Speed                   : 7200 RPM\n"
        "         Negotiated Physical Link Rate      : 12 Gb/s\n"
        "         Media Failures                     : 2\n"
        "         Predictive Failures                : 1\n";
    SimHostTools::answerControllerTool(root, "arcconf", "getconfig-1-pd-0-0", config);
    auto d = drives();
    ASSERT_EQ(d->getAllInfo({PMC_ENCL}), pair(200, "OK"));
    Value shown = d->getJsonInfo();
    // Total Size counts in units of 1048576 bytes, so 953869 MB is 1000204140544. The transfer
    // speed line gives both the protocol and the capable speed. The tool's answer has no line for
    // other errors, and that count is 0.
    const Value expected{{"Status", "ONLINE"},        {"Model", "PMCDRIVE"},     {"FirmwareVersion", "0A1B"},
                         {"CapacityBytes", 953869ull * 1048576},                {"MediaType", "HDD"},
                         {"RotationalSpeedRpm", 7200}, {"Manufacturer", "PMCVEND"}, {"SerialNumber", "PMCSN1"},
                         {"NegotiatedSpeedGbs", 12},  {"MediaErrorCount", 2},    {"OtherErrorCount", 0},
                         {"PredFailCount", 1},        {"Protocol", "SAS"},       {"CapableSpeedGbs", 12},
                         {"localisPMC", true},        {"EnclosureId", 0},        {"SlotId", 3},
                         {"Location", "c0/3"}};
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(shown[key], value) << key;

    // A solid-state drive without a serial number line: the keys before it
    // are read, the rest keep their values.
    SimHostTools::answerControllerTool(
        root, "arcconf", "getconfig-1-pd-0-1",
        "   State : Ready\n   Model : PMCSSD\n   Firmware : 1\n   Total Size : 100 MB\n   SSD   : Yes\n"
        "   Vendor : V\n");
    // Vendor is on the last line of this answer and still becomes the manufacturer, while the
    // serial number and the location stay null. The reading as a whole still answers 200.
    LogCapture log;
    auto ssd = drives();
    ASSERT_EQ(ssd->getAllInfo({PMC_DIRECT}), pair(200, "OK"));
    shown = ssd->getJsonInfo();
    EXPECT_EQ(shown["Status"], "READY");
    EXPECT_EQ(shown["MediaType"], "SSD");
    EXPECT_EQ(shown["Manufacturer"], "V");
    EXPECT_TRUE(shown["SerialNumber"].is_null());
    EXPECT_TRUE(shown["Location"].is_null());
    EXPECT_TRUE(log.contains("Get some disk info failed.Cause: no Serial number", log::Level::Debug));
    // The part in brackets is dropped and the rest put in capitals. A state outside the table
    // gives no text, so it is not passed on as it came.
    EXPECT_EQ(kelo::Drives::pmcStatusText("Raw (Pass Through)"), std::optional<std::string>("RAW"));
    EXPECT_EQ(kelo::Drives::pmcStatusText("Optimal"), std::nullopt);
}

TEST_F(DrivesTest, StateTables) {
    EXPECT_EQ(kelo::Drives::directStatusText(4), "SMART Off-line Data Collection executing in background");
    EXPECT_EQ(kelo::Drives::directStatusText(255), std::nullopt) << "an unreadable disk has no state";
    // The result is [capable, negotiated], each decoded by itself: SAS 0x00C0 with 0x0A gives 24.0
    // and 6.0. Without a capable value both are null, although 0x08 alone means 1.5 in the row
    // before.
    struct Speed {
        const char* protocol;
        Value capable;
        Value negotiated;
        Value expected;
    } speeds[] = {
        {"SATA", 0x0E, 0x06, Value::array({6.0, 6.0})},
        {"SATA", 0x04, 0x04, Value::array({3.0, 3.0})},
        {"SATA", 0x02, 0x02, Value::array({1.5, 1.5})},
        {"SATA", 0x01, 0x00, Value::array({nullptr, nullptr})},
        {"SAS", 0x0300, 0x0B, Value::array({12.0, 12.0})},
        {"SAS", 0x00C0, 0x0A, Value::array({24.0, 6.0})},
        {"SAS", 0x4000, 0x08, Value::array({1.5, 1.5})},
        {"SAS", nullptr, 0x08, Value::array({nullptr, nullptr})},
    };
    for (const auto& s : speeds)
        EXPECT_EQ(kelo::Drives::parseDiskSpeedData(s.protocol, s.capable, s.negotiated), s.expected)
            << s.protocol << " " << s.capable.dump();
    // Reading stops at the zero byte, so C is never reached. 0xC8 is above the ASCII range and is
    // dropped, 0x7F is the last value kept, and the spaces at both ends are trimmed.
    const uint8_t signedBytes[] = {' ', 'A', 0xC8, 'B', 0x7F, ' ', 0, 'C'};
    EXPECT_EQ(kelo::Drives::byteText(signedBytes, sizeof signedBytes), std::optional<std::string>("AB\x7F"));
}

TEST_F(DrivesTest, ProtocolMapGivesNullForAnUnknownType) {
    // An unknown type gives an empty result and not a placeholder text, so callers have to handle
    // the missing name.
    EXPECT_EQ(kelo::Drives::getProtocol(3), std::optional<std::string>("SATA"));
    EXPECT_EQ(kelo::Drives::getProtocol(0), std::nullopt) << "row 0 is not shipped";
    EXPECT_EQ(kelo::Drives::getProtocol(9), std::nullopt);
}

// ---- the host layer ----

TEST_F(DrivesTest, MdStateOfADisk) {
    const std::string faultyPartition =
        "    0       8        1        0      active sync   /dev/sdb1\n"
        "    1       8       17        1      faulty   /dev/sda1\n";
    const std::string rebuildingPartition =
        "    0       8        1        0      active sync   /dev/sdb1\n"
        "    1       8       17        1      spare rebuilding   /dev/sda1\n";
    const std::string rebuildingDisk =
        "    Rebuild Status : 45% complete\n"
        "    0       8        0        0      active sync   /dev/sdb\n"
        "    1       8       16        1      spare rebuilding   /dev/sda\n";
    // The last value is the drive state that follows from the array: 17 for a faulty member, 20
    // for a rebuilding one, and -1 when the array has nothing to say. In the "in no array" case
    // the mdadm text does name sda, but mdstat does not, so that text must not count.
    struct Case {
        const char* what;
        std::string mdstat;
        std::string md0;  // empty: mdadm fails
        std::string state;
        int64_t driveState;
    } cases[] = {
        {"faulty partition", "md0 : active raid1 sdb1[1] sda1[0]\n", faultyPartition, "faulty", 17},
        {"rebuilding partition", "md0 : active raid1 sdb1[1] sda1[0]\n", rebuildingPartition, "active", -1},
        {"rebuilding disk", "md0 : active raid1 sdb[1] sda[0]\n", rebuildingDisk, "rebuilding", 20},
        {"in no array", "md0 : active raid1 sdb[1] sdc[0]\n", rebuildingDisk, "", -1},
        {"mdadm fails", "md0 : active raid1 sdb[1] sda[0]\n", "", "", -1},
        {"no mdstat", "", rebuildingDisk, "", -1},
    };
    Drives d;
    for (const auto& c : cases) {
        // An empty string stands for a missing file, not an empty one: proc/mdstat is removed, and
        // the next case writes it again.
        if (c.mdstat.empty()) {
            host.remove("proc/mdstat");
        } else {
            host.writeMdstat(c.mdstat);
        }
        if (c.md0.empty()) {
            tools.fail("mdadm", "D-md0", 1);
        } else {
            tools.answer("mdadm", "D-md0", c.md0);
        }
        // The first call takes the bare disk name, the second the path under /dev.
        EXPECT_EQ(Drives::getStateOfSoftRaidByDiskId("sda"), c.state) << c.what;
        EXPECT_EQ(d.getPchDiskStatusInVolume("/dev/sda", "SN", PCH_SDA), c.driveState) << c.what;
    }
    // One failing array ends the reading, also after a rebuilding one.
    host.writeMdstat("md0 : active raid1 sdb[1] sda[0]\nmd1 : active raid1 sdc[1] sda[2]\n");
    tools.answer("mdadm", "D-md0", rebuildingDisk);
    // md0 alone would give "rebuilding", as in the table above. The failure of md1 discards that
    // result and leaves the empty state.
    tools.fail("mdadm", "D-md1", 1);
    EXPECT_EQ(Drives::getStateOfSoftRaidByDiskId("sda"), "");
}

TEST_F(DrivesTest, RebuildProgressOfAnMdMember) {
    host.writeMdstat("Personalities : [raid1]\nmd1 : active raid1 sdb[1] sda[0]\n");
    tools.answer("mdadm", "D-md1",
                 "    Rebuild Status : 45% complete\n"
                 "    0       8        0        0      active sync   /dev/sdb\n"
                 "    1       8       16        1      spare rebuilding   /dev/sda\n");
    // The way to the array goes through the OS name in the drive's stored record. Until that
    // exists, sda cannot be looked up in mdstat.
    EXPECT_EQ(Drives::getRebuildInfoByDiskId(PCH_SDA), Value::array()) << "no record of the drive yet";
    // Only the OS name is stored here, and that is enough to find sda in md1.
    LibAdapter::setResource(Value{{"OSDriveName", "sda"}}, "Drives", "All", false, nullptr, nullptr, {PCH_SDA});
    // The progress is the number from "45% complete", kept as text without the percent sign; the 1
    // is the rebuild state.
    EXPECT_EQ(Drives::getRebuildInfoByDiskId(PCH_SDA), Value::array({"45", 1}));

    RebuildState rebuild;
    rebuild.setLocalBdfKeys(DRIVES_KEYS);
    EXPECT_EQ(rebuild.getAllInfo({}), pair(404, "The resource does not exist."));
    const std::string md = kelo::StorageControllers::getMDRaidDriveID(PCH_SDA);
    // The MD member gets an ID in the form of a controller drive, with address 0000:00:00.0 and
    // slots counted from 100 for the first one.
    EXPECT_EQ(md, "RAID_0000:00:00.0_Slot100");
    // Success is code 0 here, not the 200 that the drive collector gives.
    EXPECT_EQ(rebuild.getAllInfo({md}), pair(0, "OK"));
    EXPECT_EQ(rebuild.getJsonInfo()["RebuildState"], 1);
    EXPECT_EQ(rebuild.getJsonInfo()["RebuildProgress"], "45");
    // This slot number was not given to a disk, so it is not found, while an ID with an unknown
    // prefix is refused as invalid.
    EXPECT_EQ(rebuild.getAllInfo({"RAID_0000:00:00.0_Slot101"}), pair(404, "The resource does not exist."));
    EXPECT_EQ(rebuild.getAllInfo({"DISK_0000:00:17.0_ata3"}), pair(400, "The resource is invalid."));
}

TEST_F(DrivesTest, MdMemberIsACopyOfItsDirectDisk) {
    const std::string md = kelo::StorageControllers::getMDRaidDriveID(PCH_SDA);
    EXPECT_EQ(drives()->getDynamicInfo({md}), pair(404, "The resource does not exist.")) << "not read yet";
    // The dispatcher's kept object of the direct disk.
    record(PCH_SDA);
    // The member's data come from this kept object, which is why the direct disk has to be read
    // through the dispatcher first.
    auto kept = LibAdapter::getClassObjectByItems("Drives", {PCH_SDA});
    ASSERT_TRUE(kept);
    // The fixture does not supply this serial number, so finding it in the member proves that the
    // values come from the kept object and not from a new reading.
    kept->setAttribute("SerialNumber", "MDSN");
    auto member = drives();
    EXPECT_EQ(member->getAllInfo({md}), pair(200, "OK"));
    EXPECT_EQ(member->getJsonInfo()["SerialNumber"], "MDSN");
    // The root address is the direct disk's SATA controller and not the 0000:00:00.0 of the
    // member's own ID.
    EXPECT_EQ(member->getJsonInfo()["RootBDF"], SATA);
}

TEST_F(DrivesTest, OsDriveNameAndOfflineState) {
    const std::string guid = "5000c500a0a00001";
    Drives d;
    EXPECT_EQ(d.getDirectOSDriveName(std::nullopt), std::nullopt);
    host.write("dev/sdc", "");
    host.write("dev/sdd", "");
    // Only the scsi-3 link exists at first, so the search has to fall through to it; the wwn-0x
    // link added afterwards takes over for the same GUID.
    host.link("dev/sdd", "dev/disk/by-id/scsi-3" + guid);
    EXPECT_EQ(d.getDirectOSDriveName(guid), "sdd");
    host.link("dev/sdc", "dev/disk/by-id/wwn-0x" + guid);
    EXPECT_EQ(d.getDirectOSDriveName(guid), "sdc") << "the wwn-0x link wins";

    // Without either link: the first line of the folder's listing that
    // names the text, its link target.
    EXPECT_EQ(d.getDirectOSDriveName("a0a00001"), "sdd");
    // No link name contains this text, so there is no name to give.
    EXPECT_EQ(d.getDirectOSDriveName("0123"), std::nullopt);

    const std::string dir = "sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";
    // The state is compared without regard to case or surrounding white space.
    struct Case {
        const char* content;
        std::optional<bool> offline;
    } cases[] = {{"Offline\n", true}, {"running\n", false}, {" OFFLINE ", true}};
    for (const auto& c : cases) {
        host.write(dir + "/state", c.content);
        // The device link is made anew in each case, so the old one has to be removed first.
        host.remove(sda + "/device");
        host.link(dir, sda + "/device");
        EXPECT_EQ(d.getDiskOfflineStatus("/dev/sda", std::nullopt), c.offline) << c.content;
    }
    // An empty result means that the state is not known, which is different from false. A GUID
    // does not make up for a missing name or for a disk that is not there.
    EXPECT_EQ(d.getDiskOfflineStatus(std::nullopt, guid), std::nullopt);
    EXPECT_EQ(d.getDiskOfflineStatus("sdz", guid), std::nullopt);
}

}  // namespace
}  // namespace kelo::Linux::test
