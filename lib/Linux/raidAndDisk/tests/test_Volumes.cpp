// The volume collector on the drive suites' host: MD arrays from a fixture
// /proc/mdstat and /dev with the mdadm stand-in, the direct disks of the
// SATA controller, and the registry's cache for the member-failure record
// and the "MdStatus" refresh.
#include "lib/Linux/raidAndDisk/SenseCode.h"
#include "lib/Linux/raidAndDisk/SlowDisk.h"
#include "lib/Linux/raidAndDisk/Volumes.h"
#include "lib/Linux/raidAndDisk/tests/VolumesHost.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo::Linux::test {
namespace {

// An array's id is the address of the MD pseudo controller, "SOFTRAID" and the array name. The
// name md_d0 holds an underscore itself, so cutting an id at its last underscore would give "d0"
// and lose the array.
const std::string MD0 = "RAID_0000:00:00.0_SOFTRAID_md0";
const std::string MD_D0 = "RAID_0000:00:00.0_SOFTRAID_md_d0";

// The three arrays differ in what matters to the collector: md0 is active on whole disks, md127 is
// inactive, and md_d0 is active on partitions.
const std::string MDSTAT =
    "Personalities : [raid1]\n"
    "md0 : active raid1 sdb[1] sda[0]\n"
    "md127 : inactive sdc[0](S)\n"
    "md_d0 : active raid1 sda1[1] sdb1[0]\n"
    "unused devices: <none>\n";

// The state text is set into the State line, and extra goes between that line and the device
// table. It has to end with its own newline, or it would run into the table's heading. The two
// members stay "active sync" whatever state is given, so a verdict that changes comes from the
// state text.
std::string mdadmReport(const std::string& state, const std::string& extra = "") {
    return "/dev/md0:\n"
           "        Raid Level : raid1\n"
           "        Array Size : 976630464 (931.39 GiB 1000.07 GB)\n"
           "     Total Devices : 2\n"
           "             State : " +
           state + "\n" + extra +
           "    Number   Major   Minor   RaidDevice State\n"
           "       0       8        0        0      active sync   /dev/sda\n"
           "       1       8       16        1      active sync   /dev/sdb\n";
}

// The tests go through the registry, as the running program's timers do, and fall back on a bare
// Volumes object where they need one that has not parsed an id yet.
class VolumesTest : public DrivesHost {
protected:
    // The base class comes first because it prepares the host and the install root used here.
    // Class-level caches are then emptied before the registry is loaded, so that nothing from an
    // earlier test is served, and the MD arrays are written last.
    void SetUp() override {
        DrivesHost::SetUp();
        HostPaths::setRootsForTest(host.roots());
        kelo::Volumes::resetForTest();
        SenseCode::resetForTest();
        const Value classMap{{"Drives", {{"class", Drives::CLASS_PATH}, {"keys", DRIVES_KEYS}}},
                             {"Volumes", {{"class", Volumes::CLASS_PATH}, {"keys", DRIVES_KEYS}}},
                             {"StorageControllers", {{"class", StorageControllers::CLASS_PATH}, {"keys", CONTROLLER_KEYS}}}};
        // "Volumes_Dynamic" stands under the Drives timer: volumes have no timer entry of their
        // own and are refreshed along with the drives.
        const Value timers{
            {"Drives", {{"action", {{"Drives_Dynamic", Value::object()}, {"Volumes_Dynamic", Value::object()}}}}},
            {"StorageControllers", {{"action", {{"StorageControllers_Dynamic", Value::object()}}}}}};
        kelo::test::loadRegistry(root, classMap, timers);
        host.writeMdstat(MDSTAT);
        // Each array named in MDSTAT gets a node under dev. Empty ordinary files are enough, since
        // the details come from the mdadm answers.
        for (const char* node : {"dev/md0", "dev/md127", "dev/md_d0"}) host.write(node, "");
    }
    // These caches belong to the classes and would outlive the fixture, so they are cleared while
    // the host still exists and before the base class takes it down.
    void TearDown() override {
        kelo::SlowDisk::resetForTest();
        SenseCode::resetForTest();
        kelo::Volumes::resetForTest();
        DrivesHost::TearDown();
    }

    // Besides returning the list, this refreshes the one against which later reads by id are
    // checked, and that is why several tests call it and ignore the result. EXPECT is used because
    // ASSERT cannot be used in a function that returns a value.
    Value volumeList() {
        const Value reply = LibAdapter::libTimerInterface("Volumes", "All", true);
        EXPECT_EQ(reply["status"], 200) << reply.dump();
        return reply["message"];
    }
    // The whole reply is returned, not just the message, so that a test can check a 404. Other
    // keys than "All" ask for a partial refresh, such as "MdStatus" or "SlowDisk".
    Value volume(const std::string& id, const std::string& key = "All") {
        return LibAdapter::libTimerInterface("Volumes", key, false, nullptr, nullptr, {id});
    }
    // A drive record as the drive collector leaves it in the cache.
    static void cacheDrive(const std::string& item, const std::string& osName, const std::string& serial) {
        LibAdapter::setResource(Value{{"OSDriveName", osName}, {"SerialNumber", serial}}, "Drives",
                                LibAdapter::ALL_SLOT, false, nullptr, nullptr, {Value(item)});
    }
};

// The comparison includes the order: direct disks first, then the arrays as they stand in mdstat.
// The inactive md127 is listed too, since it has to be reported as a volume that is down.
TEST_F(VolumesTest, ListHoldsDirectDisksAndActiveAndInactiveArrays) {
    EXPECT_EQ(volumeList(), Value::array({PCH_SDA, PCH_SDB, MD0, "RAID_0000:00:00.0_SOFTRAID_md127", MD_D0}));
    EXPECT_EQ(Volumes::getSoftRaidMdItemList(), (std::vector<std::string>{"md0", "md127", "md_d0"}));
    EXPECT_EQ(Volumes::getSoftAdVolumeName("md0"), MD0);
}

TEST_F(VolumesTest, ControllerLogicalDrivesAndTheLastGoodListOnlyWhenAMapFails) {
    const std::string direct[] = {PCH_SDA, PCH_SDB, MD0, "RAID_0000:00:00.0_SOFTRAID_md127", MD_D0};
    nlohmann::json replies = driveReplies();
    // The targets are 0 and 2 with a gap, to show that the number in "_Volume2" is the library's
    // target id and not the position in the list. Controller B answers with an empty map, which
    // adds nothing.
    replies.push_back(rule(1, 13, {{"ctrl", LIB_A}, {"lds", {{{"target", 0}}, {{"target", 2}}}}}));
    replies.push_back(rule(1, 13, {{"ctrl", LIB_B}, {"lds", nlohmann::json::array()}}));
    scenario(replies);
    startLibrary();
    // The timers list the controllers first.
    ASSERT_EQ(LibAdapter::libTimerInterface("StorageControllers", "All", true)["status"], 200);
    Value expected = Value::array();
    for (const auto& id : direct) expected.push_back(id);
    expected.push_back(std::string("RAID_") + CTRL_A + "_Volume0");
    expected.push_back(std::string("RAID_") + CTRL_A + "_Volume2");
    EXPECT_EQ(volumeList(), expected);

    // A logical drive map that cannot be read: the controller's logical
    // drives of the last good list stand; what this refresh read without
    // the controller is served as read (md127 is gone from mdstat).
    host.writeMdstat("Personalities : [raid1]\nmd0 : active raid1 sdb[1] sda[0]\n"
                     "md_d0 : active raid1 sda1[1] sdb1[0]\nunused devices: <none>\n");
    // The logical drive request, type 1 cmd 13, now comes back with an error status. The kept list
    // must still hold Volume0 and Volume2, but not md127, which shows that only the part that
    // could not be read is taken from the last list.
    scenario(driveReplies(), 2, {{"commands", Value::array({Value{{"type", 1}, {"cmd", 13}, {"status", 0x8001}}})}});
    const Value kept = Value::array({PCH_SDA, PCH_SDB, MD0, MD_D0, std::string("RAID_") + CTRL_A + "_Volume0",
                                     std::string("RAID_") + CTRL_A + "_Volume2"});
    EXPECT_EQ(volumeList(), kept);

    // No logical drive anywhere: this refresh's own entries stay.
    replies = driveReplies();
    // An empty map that was read without error is a valid answer, unlike the failure above.
    // Volume0 and Volume2 must therefore disappear and not be carried over again.
    replies.push_back(rule(1, 13, {{"ctrl", LIB_A}, {"lds", nlohmann::json::array()}}));
    replies.push_back(rule(1, 13, {{"ctrl", LIB_B}, {"lds", nlohmann::json::array()}}));
    scenario(replies);
    EXPECT_EQ(volumeList(), Value::array({PCH_SDA, PCH_SDB, MD0, MD_D0}));
}

// MD arrays and direct disks do not depend on the controller: with the
// vendor library refusing the logical-drive list at the first refresh, when
// no list is held, they are listed and read all the same.
TEST_F(VolumesTest, ArraysAndDirectDisksListedWhenTheLogicalDriveListIsRefused) {
    const Value refused = Value::array({Value{{"type", 1}, {"cmd", 13}, {"status", 0x8001}}});
    scenario(logicalDriveReplies(), 2, {{"commands", refused}});
    startLibrary();
    ASSERT_EQ(LibAdapter::libTimerInterface("StorageControllers", "All", true)["status"], 200);
    EXPECT_EQ(volumeList(), Value::array({PCH_SDA, PCH_SDB, MD0, "RAID_0000:00:00.0_SOFTRAID_md127", MD_D0}));
    // Without this check the test would also pass if the library had not been asked at all, and
    // the refusal would not have been exercised.
    EXPECT_NE(fakeLog().find("type=1 cmd=13"), std::string::npos) << "the list was asked for: " << fakeLog();
    tools.answer("mdadm", "D-md0", mdadmReport("clean"));
    const Value md0 = volume(MD0);
    EXPECT_EQ(md0["status"], 200) << md0.dump();
    EXPECT_EQ(md0["message"]["State"], "OPTIMAL") << md0.dump();
    EXPECT_EQ(volume(PCH_SDA)["status"], 200);
}

// At start-up the change detection may list volumes before any controller
// list is cached. The support table built then lasts for the process, so
// the controller on the root bus, which the controller list drops, must not
// count there either.
TEST_F(VolumesTest, LogicalDrivesListedWhenTheVolumeListComesBeforeTheControllerList) {
    scenario(logicalDriveReplies());
    startLibrary();
    // Checks the starting point: no controller list is cached yet. If the setup ever began to list
    // controllers, this test would no longer cover the early order and stops here.
    ASSERT_EQ(BaseLibClass::getRaidItemsForDisk(), Value::array());
    const Value first = volumeList();
    for (const char* ld : {"_Volume0", "_Volume1"}) {
        const std::string id = std::string("RAID_") + CTRL_A + ld;
        EXPECT_NE(std::find(first.begin(), first.end(), Value(id)), first.end()) << id << " " << first.dump();
    }
    ASSERT_EQ(LibAdapter::libTimerInterface("StorageControllers", "All", true)["status"], 200);
    // Listing the controllers afterwards must not change the volumes: the result may not depend on
    // which of the two lists comes first.
    EXPECT_EQ(volumeList(), first);
}

// The State line of mdadm can hold several words, and the worst one decides: "clean, FAILED" is
// FAILED and "clean, degraded, recovering" is DEGRADED. The rebuild figure is the bare number,
// "35" from "35% complete", and an empty text when the report has no such line.
TEST_F(VolumesTest, MdArrayReadingAndItsState) {
    struct Case {
        const char* what;
        std::string state;
        std::string extra;
        std::string verdict;
        std::string rebuild;
    } cases[] = {
        {"clean", "clean", "", "OPTIMAL", ""},
        {"rebuilding", "clean, degraded, recovering", "    Rebuild Status : 35% complete\n", "DEGRADED", "35"},
        {"failed", "clean, FAILED", "", "FAILED", ""},
        {"inactive", "inactive", "", "OFFLINE", ""},
    };
    // A volume is read only if it is listed, so the list has to be taken before the first read by
    // id.
    volumeList();
    for (const auto& c : cases) {
        // The tool's answer is replaced in each round and the next read must show it, so a read
        // with the key "All" runs mdadm again and does not serve the previous reading.
        tools.answer("mdadm", "D-md0", mdadmReport(c.state, c.extra));
        const Value reply = volume(MD0);
        ASSERT_EQ(reply["status"], 200) << c.what << reply.dump();
        const Value& v = reply["message"];
        EXPECT_EQ(v["State"], c.verdict) << c.what;
        EXPECT_EQ(v["ReconstructionProcess"], c.rebuild) << c.what;
        EXPECT_EQ(v["Name"], "md0");
        EXPECT_EQ(v["OSDriveName"], "/dev/md0");
        EXPECT_EQ(v["BDF"], "0000:00:00.0");
        EXPECT_EQ(v["Raid"], "raid1");
        // Capacity is the first number of the Array Size line, without the sizes in brackets. For
        // arrays this and the disk count are texts, whereas direct disks and controller logical
        // drives give numbers.
        EXPECT_EQ(v["Capacity"], "976630464");
        EXPECT_EQ(v["PhyDiskNumber"], "2");
        // Members appear under their pseudo ids on the MD controller, not under their PCH ids.
        // Calling getMDRaidDriveID() here is harmless because a drive that already has an id gets
        // the same one again.
        const Value members = Value::array({StorageControllers::getMDRaidDriveID(PCH_SDA),
                                            StorageControllers::getMDRaidDriveID(PCH_SDB)});
        // An array is shown as a single span with number 0. mdadm gives no used or free space per
        // span, and the two fields hold empty texts, not null.
        EXPECT_EQ(v["SpanList"], Value::array({Value{{"SpanID", 0},
                                                     {"ArrayID", 0},
                                                     {"UsedSpaceMB", ""},
                                                     {"FreeSpaceMB", ""},
                                                     {"PhyDiskList", members}}}))
            << c.what;
    }
    EXPECT_EQ(kelo::Volumes::getDriveNameDict()[MD0], "md0");
    // When mdadm fails, the read answers 404 and does not fall back on the reading that worked
    // just before.
    tools.fail("mdadm", "D-md0", 1);
    EXPECT_EQ(volume(MD0)["status"], 404);
}

TEST_F(VolumesTest, ArrayNamesOutsideTheArrayFormAnswer404WithoutMdadm) {
    // The member here is /dev/sda1. A partition is not a drive of its own, so the array is read
    // with status 200 but its member list stays empty.
    tools.answer("mdadm", "D-md_d0",
                 "/dev/md_d0:\n             State : clean\n       0       8        1        0      active sync   /dev/sda1\n");
    volumeList();
    const Value partitions = volume(MD_D0);
    ASSERT_EQ(partitions["status"], 200) << partitions.dump();
    EXPECT_EQ(partitions["message"]["SpanList"][0]["PhyDiskList"], Value::array()) << "partitions are no members";
    const size_t before = tools.calls("mdadm").size();

    // This file makes the refusals below meaningful: "x" and "md0/../x" would both lead to an
    // existing path, so they have to be turned down for their form and not because nothing is
    // there.
    host.write("dev/x", "");
    Volumes fresh;
    for (const std::string id : {"RAID_0000:00:00.0_SOFTRAID_../x", "RAID_0000:00:00.0_SOFTRAID_x",
                                 "RAID_0000:00:00.0_SOFTRAID_md0/../x", "RAID_0000:00:00.0_SOFTRAID_md9"}) {
        EXPECT_EQ(fresh.getDynamicInfo({id}), Value::array({404, "The resource does not exist."})) << id;
        // Only md9 has the form of an array name, so arrayName() accepts it, yet it answers 404
        // because there is no such array. The other three fail on the form already.
        EXPECT_EQ(Volumes::arrayName(id).has_value(), id.ends_with("md9")) << id;
    }
    // The names reach mdadm as part of its arguments, so none of the four may start it. An
    // unchanged call count proves that.
    EXPECT_EQ(tools.calls("mdadm").size(), before);
}

TEST_F(VolumesTest, RecordedMemberFailureDegradesACleanArrayUntilTheDiskIsReplaced) {
    tools.answer("mdadm", "D-md0", mdadmReport("clean"));
    volumeList();
    // The cached drive record links /dev/sda to the serial number SA. The failure record below is
    // compared with this serial number, so it must be in the cache first.
    cacheDrive(PCH_SDA, "/dev/sda", "SA");
    ASSERT_EQ(volume(MD0)["message"]["State"], "OPTIMAL");

    // As the sense-code watcher records a failure it found in the kernel log.
    SenseCode::setMdDiskFailureInfo(Value{{"sda", Value::array({PCH_SDA, "SA"})}});
    // The count is taken right before the "MdStatus" refresh, which has to work out the new state
    // from the reading it already has and from the failure record, without another mdadm run.
    const size_t reports = tools.calls("mdadm").size();
    const Value status = volume(MD0, "MdStatus");
    EXPECT_EQ(status["status"], 200) << status.dump();
    EXPECT_EQ(status["message"]["State"], "DEGRADED") << status.dump();
    EXPECT_EQ(tools.calls("mdadm").size(), reports) << "the kept reading is re-evaluated";
    // A full read does run mdadm, which still reports "clean". The recorded failure has to
    // outweigh that.
    EXPECT_EQ(volume(MD0)["message"]["State"], "DEGRADED");

    // Same item and same device name, but another serial number: the record was about disk SA,
    // which is no longer in the slot, so it no longer counts against the array.
    cacheDrive(PCH_SDA, "/dev/sda", "NEW");
    EXPECT_EQ(volume(MD0)["message"]["State"], "OPTIMAL");
}

TEST_F(VolumesTest, DirectDiskIsAOneDiskVolume) {
    volumeList();
    const Value reply = volume(PCH_SDB);
    ASSERT_EQ(reply["status"], 200) << reply.dump();
    const Value& v = reply["message"];
    EXPECT_EQ(v["OSDriveName"], "/dev/sdb");
    EXPECT_EQ(v["PhyDiskNumber"], 1);
    // A direct disk belongs to no array, so span, array and space fields are null. The span exists
    // only to name the disk itself as the one member.
    EXPECT_EQ(v["SpanList"], Value::array({Value{{"SpanID", nullptr},
                                                 {"ArrayID", nullptr},
                                                 {"UsedSpaceMB", nullptr},
                                                 {"FreeSpaceMB", nullptr},
                                                 {"PhyDiskList", Value::array({PCH_SDB})}}}));
    EXPECT_EQ(volume("PCH_0000:00:17.0_ata7")["status"], 404) << "not listed";
}

TEST_F(VolumesTest, ControllerLogicalDriveWithSpansMembersAndPolicies) {
    scenario(logicalDriveReplies());
    startLibrary();
    ASSERT_EQ(LibAdapter::libTimerInterface("StorageControllers", "All", true)["status"], 200);
    volumeList();
    const std::string vd0 = std::string("RAID_") + CTRL_A + "_Volume0";
    // The capture has to be in place before the read, since the two checks after it count messages
    // written during that read.
    kelo::test::LogCapture log;
    const Value reply = volume(vd0);
    EXPECT_EQ(log.countContaining("device ID(99)"), 1u);
    EXPECT_EQ(log.countContaining("device ID(65535)"), 0u) << "a hole is skipped without a word";
    ASSERT_EQ(reply["status"], 200) << reply.dump();
    const Value& v = reply["message"];
    auto span = [](int64_t id, int64_t array, double used, double free, Value members) {
        return Value{{"SpanID", id}, {"ArrayID", array}, {"UsedSpaceMB", used}, {"FreeSpaceMB", free},
                     {"PhyDiskList", std::move(members)}};
    };
    // Device 99 is on no drive map and 65535 is a hole: both left out.
    Value spans = Value::array({span(0, 1, 512, 512, Value::array({DRIVE_A0}))});
    // Spans 1 to 6 share array 3 and hold the same member. 0.48828125 is 512000 / 1048576, so
    // sizes are in units of 1048576 bytes and the fraction is kept, not rounded.
    for (int64_t id = 1; id <= 6; ++id) spans.push_back(span(id, 3, 0.48828125, 0.48828125, Value::array({DRIVE_A1})));
    EXPECT_EQ(v["SpanList"], spans);
    // The figure adds up what each span's array reports, 40 + 6 x 1, and is not the number of
    // members listed, which is 7. Drives that were left out of the spans do not lower it.
    EXPECT_EQ(v["PhyDiskNumber"], 46) << "40 as the array reports, six times one";
    const Value expected{{"Name", "VD0"},
                         {"WWN", "600605b00abcdef0"},
                         {"WWID", nullptr},
                         {"State", "OPTIMAL"},
                         {"OSDriveName", "sdc"},
                         {"Raid", "RAID50"},
                         {"ReconstructionProcess", 100},
                         {"Capacity", 1000},
                         {"DefaultReadPolicy", "READ_AHEAD"},
                         {"DefaultWritePolicy", "WRITE_CACHE_IF_BAD_BBU"},
                         {"DefaultCachePolicy", "DIRECT_IO"},
                         {"CurrentReadPolicy", "NO_READ_AHEAD"},
                         {"CurrentWritePolicy", "WRITE_THROUGH"},
                         {"CurrentCachePolicy", "CACHED_IO"},
                         {"DiskCacheStatus", "Enable"},
                         {"AccessPolicy", "Blocked"},
                         {"ConsistenCheck", "Yes"},
                         {"BGIEnabled", "Yes"},
                         {"InitState", "Quick Init"},
                         {"StripSizeKB", 64},
                         {"BootDisk", "Yes"},
                         {"UsedForSecondaryCache", "No"}};
    // Looping over the expected keys gives each field its own failure message. Fields not named in
    // expected, such as the spans, are checked separately above.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(v[key], value) << key;
    // Every member drive's full reading was refreshed on the way.
    for (const auto& drive : {DRIVE_A0, DRIVE_A1})
        EXPECT_NE(LibAdapter::getClassObjectByItems(Value("Drives"), {Value(drive)}), nullptr) << drive;
    // A controller's logical drive is entered under the bare name "sdc". Other classes, such as
    // the slow disk watcher, find the volume of a drive through this table.
    EXPECT_EQ(kelo::Volumes::getDriveNameDict()[vd0], "sdc");

    // The second logical drive covers the offline branch: the read still succeeds, and only the OS
    // name is null.
    const Value offline = volume(std::string("RAID_") + CTRL_A + "_Volume1");
    ASSERT_EQ(offline["status"], 200) << offline.dump();
    EXPECT_EQ(offline["message"]["State"], "OFFLINE");
    EXPECT_EQ(offline["message"]["OSDriveName"], nullptr) << "an offline drive has no OS name";
    EXPECT_EQ(offline["message"]["Raid"], "RAID1");

    // The library's device number is looked up on the controller's drive map. Number 99 is the one
    // that was logged and left out of the spans above, here seen as nullopt.
    EXPECT_EQ(kelo::Volumes::getDriveItem(LIB_A, 11), DRIVE_A1);
    EXPECT_EQ(kelo::Volumes::getDriveItem(LIB_A, 99), std::nullopt);
}

TEST_F(VolumesTest, ControllerIdParsing) {
    scenario(logicalDriveReplies());
    startLibrary();
    ASSERT_EQ(LibAdapter::libTimerInterface("StorageControllers", "All", true)["status"], 200);
    volumeList();
    // Once an object has parsed a listed id, the list is not asked again.
    Volumes none;
    // This first read has to succeed, because it is what lets the later ids reach the parser. The
    // cases then reuse the same object on purpose.
    ASSERT_EQ(none.getDynamicInfo({std::string("RAID_") + CTRL_A + "_Volume0"}), Value::array({200, "OK"}));
    // 400 means that the controller is known but the part after it is not "Volume" and a number.
    // 404 means that no known controller could be found in the id, as with "RAID_x".
    struct Case {
        std::string id;
        Value reply;
    } cases[] = {
        {std::string("RAID_") + CTRL_A + "_Vol0", Value::array({400, "The resource is invalid."})},
        {std::string("RAID_") + CTRL_A + "_Volume", Value::array({400, "The resource is invalid."})},
        {"RAID_0000:00:01.0_0000:02:00.0_Volume0", Value::array({404, "The resource does not exist."})},
        {"RAID_x", Value::array({404, "The resource does not exist."})},
    };
    for (const auto& c : cases) EXPECT_EQ(none.getDynamicInfo({c.id}), c.reply) << c.id;
    // The same malformed "_Vol0" answers 404 here and 400 above. A new object checks the list
    // first and stops there, before the form is looked at.
    Volumes fresh;
    EXPECT_EQ(fresh.getDynamicInfo({std::string("RAID_") + CTRL_A + "_Vol0"}),
              Value::array({404, "The resource does not exist."}))
        << "not listed";
}

// These logical drives come from the text output of arcconf: the list gives the numbers, getconfig
// for a logical drive gives its fields and the number of its array, and getconfig for that array
// gives space and members.
TEST_F(VolumesTest, PmcLogicalDrivesFromArcconf) {
    pmcTool();
    kelo::test::SimHostTools::answerControllerTool(root, "arcconf", "list-1",
                                                   PMC_LIST + "Logical device information\n"
                                                              "   Logical 0   Optimal   RAID 1   100GB\n"
                                                              "   Logical 1   Failed    RAID 5   200GB\n");
    // The text ends at an open Size line, which each use completes. "Array : 2" is what leads to
    // the query "getconfig-1-ar-2", so the two numbers have to agree.
    const std::string ld =
        "Logical Device number 1\n"
        "   Logical Device name                      : LD one\n"
        "   Disk Name                                : /dev/sdc (Disk0) (Bus: 1, Target: 0, Lun: 0)\n"
        "   Block Size of member drives              : 512 Bytes\n"
        "   Array                                    : 2\n"
        "   RAID level                               : 5\n"
        "   Status of Logical Device                 : Rebuilding\n"
        "   Size                                     : ";
    kelo::test::SimHostTools::answerControllerTool(root, "arcconf", "getconfig-1-ld-1", ld + "1000 MB\n");
    // Used space is the total less the unused part: 3000 - 1000 = 2000 MB. The members are built
    // from the Enclosure and Slot values and not from the device numbers at the start of the line.
    kelo::test::SimHostTools::answerControllerTool(
        root, "arcconf", "getconfig-1-ar-2",
        "Array Number 2\n"
        "   Total Size                               : 3000 MB\n"
        "   Unused Size                              : 1000 MB\n"
        "   Device 0                                 : Present (953869MB, SAS, HDD, Enclosure:0, Slot:3) X\n"
        "   Device 1                                 : Present (953869MB, SAS, HDD, Enclosure:0, Slot:4) Y\n");
    nlohmann::json replies = driveReplies();
    // Both library controllers answer with an empty map, so the logical drives found in this test
    // can only come from arcconf.
    for (uint32_t ctrl : {LIB_A, LIB_B}) replies.push_back(rule(1, 13, {{"ctrl", ctrl}, {"lds", nlohmann::json::array()}}));
    scenario(replies);
    startLibrary();
    const std::string ld0 = std::string("RAID_") + PMC + "_Volume0";
    const std::string ld1 = std::string("RAID_") + PMC + "_Volume1";
    const Value list = volumeList();
    EXPECT_NE(std::find(list.begin(), list.end(), Value(ld0)), list.end()) << list.dump();
    EXPECT_NE(std::find(list.begin(), list.end(), Value(ld1)), list.end()) << list.dump();

    const Value reply = volume(ld1);
    ASSERT_EQ(reply["status"], 200) << reply.dump();
    const Value& v = reply["message"];
    // The name is taken from "Disk Name" and not from "Logical Device name", which would give "LD
    // one".
    EXPECT_EQ(v["Name"], "/dev/sdc (Disk0) (Bus: 1, Target: 0, Lun: 0)");
    // 1000 MB is shown as 1000 x 1024 = 1024000, so the capacity is in KB, while the span fields
    // below stay in MB.
    EXPECT_EQ(v["Capacity"], 1024000);
    EXPECT_EQ(v["State"], "Recovering");
    EXPECT_EQ(v["Raid"], "RAID5");
    EXPECT_EQ(v["PhyDiskNumber"], 2);
    EXPECT_EQ(v["SpanList"],
              Value::array({Value{{"SpanID", 0},
                                  {"ArrayID", 2},
                                  {"UsedSpaceMB", 2000},
                                  {"FreeSpaceMB", 1000},
                                  {"PhyDiskList", Value::array({PMC_ENCL, std::string("RAID_") + PMC +
                                                                              "-Enclosure0_Slot4"})}}}));

    // A size that is not a number leaves the capacity unset; members named
    // by device only when no enclosure is named.
    kelo::test::SimHostTools::answerControllerTool(root, "arcconf", "getconfig-1-ld-1", ld + "unknown\n");
    // This answer has no enclosure, so the member is named through "Device:5" as a directly
    // attached drive. The used space is 10 - 4 = 6.
    kelo::test::SimHostTools::answerControllerTool(root, "arcconf", "getconfig-1-ar-2",
                                                   "   Total Size : 10 MB\n   Unused Size : 4 MB\n"
                                                   "   Device:5 Present\n");
    Volumes fresh;
    ASSERT_EQ(fresh.getDynamicInfo({ld1}), Value::array({200, "OK"}));
    const Value again = fresh.getJsonInfo();
    EXPECT_EQ(again["Capacity"], nullptr);
    EXPECT_EQ(again["SpanList"][0]["PhyDiskList"], Value::array({PMC_DIRECT}));
    EXPECT_EQ(again["SpanList"][0]["UsedSpaceMB"], 6);

    // The tool failing for the array leaves no span.
    kelo::test::SimHostTools::answerControllerTool(root, "arcconf", "getconfig-1-ar-2", "", 1);
    Volumes failing;
    ASSERT_EQ(failing.getDynamicInfo({ld1}), Value::array({200, "OK"}));
    EXPECT_EQ(failing.getJsonInfo()["SpanList"], Value::array());
}

TEST_F(VolumesTest, SlowDiskFlagOfAVolume) {
    volumeList();
    // The volume has to be read before the watcher runs, because the watcher matches "sdb" to
    // PCH_SDB through the drive names that a read leaves behind.
    ASSERT_EQ(volume(PCH_SDB)["status"], 200);
    // The watcher takes the volumes' drive names through the installed source.
    Volumes::registerClass();
    // The refresher is replaced by one that does nothing, so the flags set below are not followed
    // by a refresh of other collectors and the test asks for the volume itself.
    kelo::SlowDisk::setRefresherForTest([](std::string_view, const std::string&) {});
    kelo::SlowDisk watcher;
    watcher.getAllInfo({});
    const auto entry = kelo::SlowDisk::getDriveNameDict("sdb");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->resourceId, PCH_SDB);

    // Setting the flag changes nothing in the volume until it is read with the key "SlowDisk". The
    // set flag then shows as 16 and the cleared one as 0, so the status must also go back.
    kelo::SlowDisk::setDriveNameDict("sdb", PCH_SDB, kelo::SlowDisk::slowDiskFlag);
    const Value slow = volume(PCH_SDB, "SlowDisk");
    ASSERT_EQ(slow["status"], 200) << slow.dump();
    EXPECT_EQ(slow["message"]["FaultDetailStatus"], 16);
    kelo::SlowDisk::setDriveNameDict("sdb", PCH_SDB, kelo::SlowDisk::unSlowDiskFlag);
    EXPECT_EQ(volume(PCH_SDB, "SlowDisk")["message"]["FaultDetailStatus"], 0);
}

// A span depth above 1 turns 5 into RAID50 and 17 into RAID10. With depth 1 the member count
// matters: 17 with slot 4 is RAID1E for 3 members but RAID10 for 4, and 1 is RAID1E for 3 members
// but RAID1 for 2. A combination without a rule is shown by its plain number, as RAID17.
TEST(VolumesRules, RaidLevelOfAControllerLogicalDrive) {
    struct Case {
        int64_t prl, spanDepth, slot, members;
        const char* level;
    } cases[] = {
        {5, 2, 0, 6, "RAID50"},  {17, 2, 0, 4, "RAID10"}, {17, 1, 0, 2, "RAID1"},  {17, 1, 4, 3, "RAID1E"},
        {17, 1, 4, 4, "RAID10"}, {17, 1, 2, 5, "RAID1E"}, {1, 1, 1, 3, "RAID1E"},  {1, 1, 1, 2, "RAID1"},
        {5, 1, 0, 3, "RAID5"},   {17, 1, 1, 4, "RAID17"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelo::Volumes::getLogicRaidLevel(c.prl, c.spanDepth, c.slot, c.members), c.level)
            << c.prl << "/" << c.spanDepth << "/" << c.slot << "/" << c.members;
    }
}

// The codes come from outside, so a value beyond the end of a table, or a negative one, has to
// give null and not read past it. Both the last valid access policy, 3, and the first invalid one,
// 4, are checked.
TEST(VolumesRules, CodeTablesGiveNullOutsideTheirRange) {
    EXPECT_EQ(kelo::Volumes::accessPolicyText(3), "Hidden");
    EXPECT_EQ(kelo::Volumes::accessPolicyText(4), nullptr);
    EXPECT_EQ(kelo::Volumes::stateText(0), "OFFLINE");
    EXPECT_EQ(kelo::Volumes::stateText(3), "OPTIMAL");
    EXPECT_EQ(kelo::Volumes::stateText(255), nullptr);
    EXPECT_EQ(kelo::Volumes::writePolicyText(2), "WRITE_CACHE_IF_BAD_BBU");
    EXPECT_EQ(kelo::Volumes::yesNoText(-1), nullptr);
}

}  // namespace
}  // namespace kelo::Linux::test
