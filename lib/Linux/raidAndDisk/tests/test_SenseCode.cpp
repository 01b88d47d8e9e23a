// The sense-code watcher: kernel records, the filtered copy, sense codes by
// the rule table, MD member failures with the refreshes they ask for, and
// the follower on a fixture kernel log and on the real /dev/kmsg.
#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/Linux/raidAndDisk/SenseCode.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/logarchive/KernelLogFollower.h"
#include "lib/common/logarchive/KernelRecord.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelo::Linux {
namespace {

using namespace std::chrono_literals;
using Codes = std::set<std::string>;
// The id under which SetUp caches the volume. A failure line that says md0 has to end in a refresh
// call carrying exactly this string.
const std::string MD0 = "RAID_0000:00:00.0_SOFTRAID_md0";

// Gives an empty string when the file cannot be opened, so a test may poll for the filtered copy
// before it exists and simply finds no match.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits in real time, generously, for a condition another thread makes true.
template <class Pred>
bool eventually(Pred pred) {
    // 2000 rounds of 10 ms give a condition at least 20 seconds. A condition that is already true
    // returns without any sleep.
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so a change made during that sleep still counts.
    return pred();
}

// Checks which lines are taken as records and how the prefix is split. Continuation lines, plain
// text and malformed prefixes must give no record at all.
TEST(KernelRecordTest, Records) {
    struct Case {
        const char* line;
        bool record;
        int facility;
        uint64_t sequence;
        const char* text;
    };
    // The first number holds facility times eight plus level: 14 is 1 * 8 + 6, so facility 1,
    // while 6 and 4 are facility 0. The text begins after the first semicolon, so "two;three"
    // keeps its own, and further prefix fields such as "more" are passed over.
    const Case cases[] = {
        {"6,1,2,-;text one", true, 0, 1, "text one"},
        {"14,7,9,-;from a user", true, 1, 7, "from a user"},
        {"4,2,3,c,more;two;three", true, 0, 2, "two;three"},
        {" SUBSYSTEM=scsi", false, 0, 0, ""},
        {"plain line", false, 0, 0, ""},
        {"6,x,2,-;bad sequence", false, 0, 0, ""},
        {"6,1;too few fields", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const auto r = parseKernelRecord(c.line);
        ASSERT_EQ(r.has_value(), c.record) << c.line;
        // A refused line has no fields to compare; the assertion above has already settled that
        // refusal was expected.
        if (!r) continue;
        EXPECT_EQ(r->facility, c.facility) << c.line;
        EXPECT_EQ(r->sequence, c.sequence) << c.line;
        EXPECT_EQ(r->text, c.text) << c.line;
    }
}

// Runs the watcher against a registry whose Drives and Volumes classes are spies, so a test can
// read off which refreshes were asked for and for which item.
class SenseCodeTest : public ::testing::Test {
protected:
    test::TempInstallRoot root;
    FakeClock clock;  // outlives the follower, which TearDown stops
    // Taken both by the spies and by callsOf, so the list stays whole whichever thread runs an
    // operation.
    std::mutex callsMutex;
    std::vector<std::string> calls;  // "model/func/item"

    // Builds an operation that records its label and first argument: "Drives/DiskStatus" called
    // with "PCH_AA" becomes "Drives/DiskStatus/PCH_AA". With no argument, or one that is not a
    // string, the part after the last slash is empty. It captures this, so it must not run once
    // the fixture is gone.
    Operation spy(const std::string& what) {
        return [this, what](Collector&, const CallArgs& args) -> Value {
            std::lock_guard lock(callsMutex);
            calls.push_back(what + "/" + (args.empty() || !args[0].is_string() ? "" : args[0].get<std::string>()));
            return nullptr;
        };
    }
    // Returns a copy in call order of the entries that begin with the prefix, so "Volumes/" picks
    // out one model and "Drives/DiskStatus" one function.
    std::vector<std::string> callsOf(const std::string& prefix) {
        std::lock_guard lock(callsMutex);
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    void SetUp() override {
        setInstallRootForTest(root.path());
        // The class paths given here have to match those in classMap below, since that map is what
        // ties the model names to the spies.
        test::installClass("fixture.Drives", {{"getAllInfo", spy("Drives/All")},
                                              {"getDiskStatusInfo", spy("Drives/DiskStatus")},
                                              {"getSenseCodeInfo", spy("Drives/SenseCode")}});
        test::installClass("fixture.Volumes", {{"getMdStatusInfo", spy("Volumes/MdStatus")}});
        SenseCode::registerClass();
        const Value classMap{{"Drives", {{"class", "fixture.Drives"}, {"keys", ""}}},
                             {"Volumes", {{"class", "fixture.Volumes"}, {"keys", ""}}},
                             {"SenseCode", {{"class", SenseCode::CLASS_PATH}, {"keys", ""}}}};
        // Volumes is refreshed on the drive timer.
        const Value timers{{"Drives", {{"action", {{"Drives_Dynamic", Value::object()}, {"Volumes_Dynamic", Value::object()}}}}},
                           {"SenseCode", {{"action", {{"SenseCode_All", Value::object()}}}}}};
        test::loadRegistry(root, classMap, timers);
        // Gives the volume cache an entry for md0. The failure lines in the tests name just the
        // array, and the refreshes are expected under this full id.
        LibAdapter::setResource(Value{{"Id", MD0}}, "Volumes", LibAdapter::ALL_SLOT, false, nullptr, nullptr,
                                {Value(MD0)});
    }
    void TearDown() override {
        // The watcher goes first: this stops the follower while the clock and the root it works
        // with still exist, as members are destroyed after TearDown.
        SenseCode::resetForTest();
        kelo::Drives::resetForTest();
        LibAdapter::resetForTest();
    }

    // A drive the drive collector has cached, with its OS name and serial.
    void cacheDrive(const std::string& item, const std::string& osName, const std::string& serial) {
        // The id list is read, extended and written back. Writing a fresh list would drop the
        // drives cached by earlier calls in the same test.
        Value items = Value::array();
        if (const auto held = LibAdapter::getExistResource("Drives", LibAdapter::ITEMS_SLOT); held && held->is_array())
            items = *held;
        items.push_back(item);
        LibAdapter::setResource(items, "Drives", LibAdapter::ITEMS_SLOT, false);
        LibAdapter::setResource(Value{{"OSDriveName", osName}, {"SerialNumber", serial}, {"Status", "OK"}}, "Drives",
                                LibAdapter::ALL_SLOT, false, nullptr, nullptr, {Value(item)});
    }
};

// A code needs two lines for the same disk: one with the sense key, then one with the condition.
// Both texts must match the table, which maps the pair to a code.
TEST_F(SenseCodeTest, SenseCodesByRuleTable) {
    // A small table of its own keeps the expected codes independent of the shipped one: under
    // Medium Error, "Cond one" gives X and "Cond two" gives Y.
    root.write("config/SenseCode.ini", R"({"Medium Error": [["Cond one", "X"], ["Cond two", "Y"]]})");
    const std::string key = "sd 2:0:0:0: [sdb] Sense Key : Medium Error [current] \n";
    struct Case {
        const char* name;
        std::string text;
        Codes sdb;
        Codes sdc;
    };
    // In the first case sdb gets Y once although its condition line comes twice, as codes are held
    // in a set. sdc shows the same condition but no sense key line, so it gets nothing. Tags,
    // trailing blanks and bracketed words after the key do not matter, whereas extra words after
    // the condition or a different letter case do.
    const Case cases[] = {
        {"two lines one code; sdc has no key line",
         key + "sd 2:0:0:0: [sdb] Add. Sense: Cond two\nsd 2:0:0:0: [sdb] Add. Sense: Cond two  \n"
               "sd 3:0:0:0: [sdc] Add. Sense: Cond two\n",
         {"Y"}, {}},
        {"tagged request",
         "sd 2:0:0:0: [sdb] tag#17 Sense Key : Medium Error [current] [descriptor] \n"
         "sd 2:0:0:0: [sdb] tag#17 Add. Sense: Cond one\n",
         {"X"}, {}},
        {"deferred error",
         "sd 2:0:0:0: [sdb] tag#3 Sense Key : Medium Error [deferred] \nsd 2:0:0:0: [sdb] tag#3 Add. Sense: Cond two\n",
         {"Y"}, {}},
        {"text after the condition", key + "sd 2:0:0:0: [sdb] Add. Sense: Cond one more\n", {}, {}},
        {"key spelt otherwise than the table",
         "sd 2:0:0:0: [sdb] Sense Key : medium error\nsd 2:0:0:0: [sdb] Add. Sense: Cond one\n", {}, {}},
        {"unknown disk", "sd 9:0:0:0: [sdz] Sense Key : Medium Error\nsd 9:0:0:0: [sdz] Add. Sense: Cond one\n", {}, {}},
    };
    // One watcher serves all the cases, so a sense key remembered from one text must not colour
    // the next.
    SenseCode watcher;
    for (const Case& c : cases) {
        // One name is given with /dev/ and one without, and the reads below use the opposite
        // forms, so both spellings have to lead to the same entry.
        SenseCode::setDriveNameDict("/dev/sdb", "B");
        SenseCode::setDriveNameDict("sdc", "C");
        watcher.parseLogContent(c.text);
        // Reading with true also empties the set, which keeps the codes of one case out of the
        // next.
        EXPECT_EQ(SenseCode::getSenseCodeSetByDriveName("sdb", true), c.sdb) << c.name;
        EXPECT_EQ(SenseCode::getSenseCodeSetByDriveName("/dev/sdc", true), c.sdc) << c.name;
    }
}

// Writes no rule table, so the one that comes with the install root decides. The lines are in the
// kernel's own wording, including a result line that carries no sense data.
TEST_F(SenseCodeTest, ShippedTableKnowsKernelTexts) {
    SenseCode::setDriveNameDict("sdb", "B");
    SenseCode watcher;
    watcher.parseLogContent(
        "sd 2:0:0:0: [sdb] tag#17 FAILED Result: hostbyte=DID_OK driverbyte=DRIVER_OK cmd_age=3s\n"
        "sd 2:0:0:0: [sdb] tag#17 Sense Key : Medium Error [current] \n"
        "sd 2:0:0:0: [sdb] tag#17 Add. Sense: Unrecovered read error\n"
        "sd 2:0:0:0: [sdb] tag#18 Sense Key : Hardware Error [current] [descriptor] \n"
        "sd 2:0:0:0: [sdb] tag#18 Add. Sense: Internal target failure\n");
    // Each condition is paired with the key line before it: Medium Error with "Unrecovered read
    // error" gives 03/11/00, and Hardware Error with "Internal target failure" gives 04/44/00.
    EXPECT_EQ(SenseCode::getSenseCodeSetByDriveName("sdb", true), (Codes{"03/11/00", "04/44/00"}));
    // Collected once.
    EXPECT_EQ(SenseCode::getSenseCodeSetByDriveName("sdb", true), Codes{});
}

TEST_F(SenseCodeTest, DriveTableKeepsCodesUntilTheIdChanges) {
    SenseCode::setDriveNameDict("sdb", "B");
    SenseCode::addSenseCodeSetForDriveDict("/dev/sdb", "X");
    // Naming the disk again with the same id must not lose the codes gathered so far, so X is
    // still there below.
    SenseCode::setDriveNameDict("sdb", "B");
    EXPECT_EQ(SenseCode::getSenseCodeSetByDriveName("sdb", false), Codes{"X"});
    // Another id under the same name means another drive, and the codes of the former one must not
    // be charged to it.
    SenseCode::setDriveNameDict("sdb", "B2");
    EXPECT_EQ(SenseCode::getSenseCodeSetByDriveName("sdb", false), Codes{});
    // sdq was never named, so the code has nowhere to go and no entry is made for it; the table
    // still holds sdb alone.
    SenseCode::addSenseCodeSetForDriveDict("sdq", "X");
    EXPECT_EQ(SenseCode::getDriveNameDict().size(), 1u);
}

// Follows failure lines from the log text to the stored record, the refreshes, and the questions
// other code asks about a drive.
TEST_F(SenseCodeTest, MdMemberFailures) {
    // PCH_A and sda are beginnings of PCH_AA and sdaa. Matching by prefix would blame the wrong
    // drive, which the checks on PCH_A further down would show.
    cacheDrive("PCH_A", "/dev/sda", "SA");
    cacheDrive("PCH_AA", "/dev/sdaa", "SAA");
    cacheDrive("PCH_C", "/dev/sdc", "SC");
    SenseCode::setDriveNameDict("sda", "PCH_A");
    SenseCode watcher;
    watcher.parseLogContent(
        "md/raid1:md0: Disk failure on sdaa1, disabling device.\n"
        "md/raid1:md0: Disk failure on sdaa1, disabling device.\n"
        "md/raid1:md0: Disk failure on sdc1, disabling device.\n");
    // The partition number is cut off, so sdaa1 is recorded as sdaa, and the value pairs the
    // cached drive's id with its serial number.
    EXPECT_EQ(SenseCode::getMdDiskFailureInfo(),
              (Value{{"sdaa", Value::array({"PCH_AA", "SAA"})}, {"sdc", Value::array({"PCH_C", "SC"})}}));
    // Three lines but two refreshes: the repeated sdaa1 line is no new failure, so it asks for
    // nothing more.
    EXPECT_EQ(callsOf("Volumes/"), (std::vector<std::string>{"Volumes/MdStatus/RAID_0000:00:00.0_SOFTRAID_md0",
                                                             "Volumes/MdStatus/RAID_0000:00:00.0_SOFTRAID_md0"}));
    EXPECT_EQ(callsOf("Drives/DiskStatus"),
              (std::vector<std::string>{"Drives/DiskStatus/PCH_AA", "Drives/DiskStatus/PCH_C"}));

    EXPECT_FALSE(Drives::isMdDriveFailure("PCH_A"));
    EXPECT_TRUE(Drives::isMdDriveFailure("PCH_AA"));
    EXPECT_TRUE(SenseCode::isMdDriveFailure("/dev/sdc", "SC"));
    EXPECT_TRUE(SenseCode::isMdDriveFailure("sdc", "SC", "PCH_C"));
    // The disk was replaced: the record goes.
    EXPECT_FALSE(SenseCode::isMdDriveFailure("sdc", "NEW"));
    // The serial is the recorded one again, yet the answer is no, because the question with the
    // new serial above removed the record. The order of these checks therefore matters.
    EXPECT_FALSE(SenseCode::isMdDriveFailure("sdc", "SC"));
    // sdaa is still recorded here. Without a name or without a serial the drive cannot be
    // identified, and the answer is no.
    EXPECT_FALSE(SenseCode::isMdDriveFailure(std::nullopt, "SAA"));
    EXPECT_FALSE(SenseCode::isMdDriveFailure("sdaa", std::nullopt));

    // The given table replaces the whole record, so sdaa is gone, and an entry whose value is not
    // a list, such as "bad", is dropped.
    SenseCode::setMdDiskFailureInfo(Value{{"sdq", Value::array({"PCH_Q", "SQ"})}, {"bad", 3}});
    EXPECT_EQ(SenseCode::getMdDiskFailureInfo(), (Value{{"sdq", Value::array({"PCH_Q", "SQ"})}}));
}

TEST_F(SenseCodeTest, FilteredCopy) {
    SenseCode watcher;
    const std::string copy = root.file(std::string(SenseCode::ROTATE_FILE));
    // The first line holds both "sense" and "Sense" and lands in the copy twice, once for each
    // word. The second line holds no watched word and is left out.
    watcher.rotateLog("one sense and Sense\nnothing here\nmd0: Disk failure on sdb\n", 5);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The copy holds kernel log text, so it is readable by owner and group and closed to others.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    watcher.rotateLog("second Sense\n", 9);
    EXPECT_EQ(kelo::SenseCode::curPosition(), 9);
    // A chunk without a match writes nothing and leaves the position at 9, although it was handed
    // over with 12.
    watcher.rotateLog("no match\n", 12);
    EXPECT_EQ(kelo::SenseCode::curPosition(), 9);
    EXPECT_EQ(watcher.getLogContent(),
              "one sense and Sense\none sense and Sense\nmd0: Disk failure on sdb\nsecond Sense\n");
    // The content is handed out once. A second read finds nothing and says so with no value, not
    // with an empty string.
    EXPECT_EQ(watcher.getLogContent(), std::nullopt);
    // After a read the copy starts anew, so the file holds the third line alone and earlier lines
    // are not handed out twice.
    watcher.rotateLog("third sense\n", 20);
    EXPECT_EQ(readAll(copy), "third sense\n");
    EXPECT_EQ(watcher.getLogContent(), "third sense\n");
}

TEST_F(SenseCodeTest, CycleFollowsKernelRecordsOnly) {
    const std::string kmsg = root.file("kmsg");
    // Already in the log before the follower starts. Following begins at the end, so this failure
    // must not show up in the copy.
    root.write("kmsg", "6,1,100,-;old md0: Disk failure on sdc1\n");
    SenseCode::setKmsgPathForTest(kmsg);
    SenseCode::setClockForTest(clock);
    cacheDrive("PCH_B", "/dev/sdb", "SB");
    cacheDrive("PCH_C", "/dev/sdc", "SC");

    // No disk known: no follower.
    EXPECT_EQ(LibAdapter::libTimerInterface("SenseCode", "All")["status"], 200);
    EXPECT_FALSE(SenseCode::followerRunningForTest());

    // This table takes the id first and the name second, the other way round from
    // SenseCode::setDriveNameDict.
    kelo::Drives::setDriveNameDict("PCH_B", "sdb");
    kelo::Drives::setDriveNameDict("PCH_C", "sdc");
    LibAdapter::libTimerInterface("SenseCode", "All");
    ASSERT_TRUE(SenseCode::followerRunningForTest());
    EXPECT_EQ(callsOf("Drives/SenseCode").size(), 2u);
    // Waits until the follower has opened the log and gone to sleep. Lines added earlier could
    // fall before its starting point and be skipped, and advancing a clock nobody sleeps on would
    // wake nothing.
    ASSERT_TRUE(clock.awaitSleepers(1));

    {
        std::ofstream out(kmsg, std::ios::app);
        // Prefix 14 is facility 1, so the first two lines come from user space and must be ignored
        // although their text matches. Prefix 6 is facility 0, so just the sdc1 line is the
        // kernel's.
        out << "14,2,200,-;md/raid1:md0: Disk failure on sdb1, disabling device.\n"
            << "14,3,201,-;sd 2:0:0:0: [sdb] Sense Key : Medium Error [current] \n"
            << "6,4,202,-;md/raid1:md0: Disk failure on sdc1, disabling device.\n";
    }
    clock.advance(10s);
    const std::string copy = root.file(std::string(SenseCode::ROTATE_FILE));
    // The follower writes on its own thread, so the copy appears some time after the clock moves.
    ASSERT_TRUE(eventually([&] { return readAll(copy).find("sdc1") != std::string::npos; }));
    EXPECT_EQ(readAll(copy), "md/raid1:md0: Disk failure on sdc1, disabling device.\n");

    // The follower has only filled the copy so far. It takes another cycle to read that copy and
    // turn it into failures and refreshes.
    LibAdapter::libTimerInterface("SenseCode", "All");
    EXPECT_EQ(SenseCode::getMdDiskFailureInfo(), (Value{{"sdc", Value::array({"PCH_C", "SC"})}}));
    EXPECT_EQ(callsOf("Volumes/"), std::vector<std::string>{"Volumes/MdStatus/RAID_0000:00:00.0_SOFTRAID_md0"});
}

// A removed disk asks for a read while the follower thread reads the same
// burst: both steps share the cut line and the position, so each record
// must reach the copy once and in order.
TEST_F(SenseCodeTest, ReadOnRequestDuringTheFollowerStep) {
    const std::string kmsg = root.file("kmsg");
    root.write("kmsg", "6,1,100,-;old md0: Disk failure on sdc1\n");
    SenseCode::setKmsgPathForTest(kmsg);
    SenseCode::setClockForTest(clock);
    kelo::Drives::setDriveNameDict("PCH_B", "sdb");
    LibAdapter::libTimerInterface("SenseCode", "All");
    ASSERT_TRUE(SenseCode::followerRunningForTest());
    // The follower must be past its first read, or the burst could end up before its starting
    // point.
    ASSERT_TRUE(clock.awaitSleepers(1));

    // Lines of the fixture file are cut by the reads, unlike the device's.
    constexpr int First = 1000;
    // Enough records that the follower and the requested reads are likely to be at work at the
    // same time.
    constexpr int Records = 200000;
    std::string burst;
    std::string expected;
    for (int seq = First; seq < First + Records; ++seq) {
        // The sequence number is repeated in the text, so a lost, doubled or swapped record
        // changes the copy and not just the position.
        const std::string text = "Disk failure on sdq " + std::to_string(seq);
        burst += "6," + std::to_string(seq) + ",0,-;" + text + "\n";
        expected += text + "\n";
    }
    {
        std::ofstream out(kmsg, std::ios::app);
        out << burst;
    }
    SenseCode watcher;
    // Wakes the follower thread while the loop below keeps asking for reads from this one.
    clock.advance(10s);
    EXPECT_TRUE(eventually([&] {
        watcher.readFollowerOnce();
        // The position is one past the last record read. The numbers run from 1000 to 200999, so
        // all are read at 201000.
        return kelo::SenseCode::curPosition() == First + Records;
    }));
    const std::string copy = readAll(root.file(std::string(SenseCode::ROTATE_FILE)));
    // Finds the first difference for the message; printing two texts of this size would help
    // nobody. The form with both end iterators copes with copies of unequal length.
    const auto diff = std::mismatch(copy.begin(), copy.end(), expected.begin(), expected.end());
    EXPECT_TRUE(copy == expected) << "copy of " << copy.size() << " bytes differs at "
                                  << (diff.first - copy.begin()) << " of " << expected.size();
}

TEST_F(SenseCodeTest, UnreadableKernelLogGathersNothing) {
    SenseCode::setKmsgPathForTest(root.file("missing/kmsg"));
    kelo::Drives::setDriveNameDict("PCH_B", "sdb");
    LibAdapter::libTimerInterface("SenseCode", "All");
    // The second cycle shows that a failed start leaves nothing behind that upsets the next one.
    LibAdapter::libTimerInterface("SenseCode", "All");
    EXPECT_FALSE(SenseCode::followerRunningForTest());
    EXPECT_EQ(SenseCode::getMdDiskFailureInfo(), Value::object());
}

// The real device: a line written from user space arrives with facility
// user and is never handed on.
TEST(KernelLogFollowerTest, RealKmsgIgnoresUserRecords) {
    const int writer = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    // The test needs to write to the device and to read it. The writer is closed before skipping,
    // as the skip returns from the test at once.
    if (writer < 0 || ::access("/dev/kmsg", R_OK) != 0) {
        if (writer >= 0) ::close(writer);
        GTEST_SKIP() << "/dev/kmsg is not open to this test";
    }
    FakeClock clock;
    KernelLogFollower follower(clock);
    // The process id sets this line apart from those that other runs left in the kernel log.
    const std::string marker = "kelo-test md9: Disk failure on sdzz " + std::to_string(::getpid());
    std::mutex seenMutex;
    std::string seen;
    // Called on the loop thread while the test body runs on its own, hence the lock around seen.
    follower.registerCallbackFunc("seen", [&](const std::string& chunk, int64_t) {
        std::lock_guard lock(seenMutex);
        seen += chunk;
    });
    ASSERT_TRUE(follower.readable());
    std::thread loop([&] { follower.follow(); });
    // Opened at the end and read once; now waiting for the next poll.
    ASSERT_TRUE(clock.awaitSleepers(1));
    const int64_t before = follower.position();
    // The prefix asks for level 2 and facility 0. The kernel does not grant facility 0 to a writer
    // from user space and stores the record as facility user.
    const std::string line = "<2>" + marker + "\n";
    // The outcome is kept and asserted after the join. A failed assertion returns at once, and
    // destroying a thread that is still joinable ends the whole process.
    const bool written = ::write(writer, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(writer);
    if (written) {
        clock.advance(10s);
        // The position has to move first. Otherwise a missing marker could just mean that nothing
        // had been read yet.
        EXPECT_TRUE(eventually([&] { return follower.position() > before; }));
    }
    // Ends follow(), without which the join would wait for good.
    follower.stop();
    loop.join();
    ASSERT_TRUE(written);
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen.find(marker), std::string::npos);
}

}  // namespace
}  // namespace kelo::Linux
