// The slow-disk watcher: its parameters from the install root's file, the
// arithmetic of one sample and the verdict, and whole cycles on a fixture
// host whose disk statistics move on at each pause of the fake sleeper, read
// with the real grep; mount is a stand-in.
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "testsupport/FakeTools.h"
#include "testsupport/HostFixture.h"
#include "testsupport/LogCapture.h"
#include "testsupport/LoopDevice.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <vector>

namespace kelo::Linux::test {
namespace {

using kelo::test::FakeTools;
using kelo::test::HostFixture;
using kelo::test::TempInstallRoot;
using Statistic = kelo::SlowDisk::DriveStatistic;

// Gives the watcher an empty install root, a fixture host and a recording refresher. The watcher's
// tables are static, so they are reset on both sides of a test.
class SlowDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        kelo::SlowDisk::resetForTest();
        kelo::Drives::resetForTest();
        HostPaths::setRootsForTest(host.roots());
        // Stands in for the real refresh and notes "model id", for example "Drives
        // PCH_0000:00:17.0_ata1", in the order of the calls.
        kelo::SlowDisk::setRefresherForTest([this](std::string_view model, const std::string& id) {
            refreshed.emplace_back(std::string(model) + " " + id);
        });
    }
    void TearDown() override {
        // The sleepers set by the tests refer to their local variables, which no longer exist by
        // now, so none may stay installed.
        kelo::BaseLibClass::setSleeperForTest(nullptr);
        HostPaths::resetRootsForTest();
        kelo::SlowDisk::resetForTest();
        kelo::Drives::resetForTest();
    }
    // Wraps the given JSON as the SlowDisk member: params("{}") writes {"SlowDisk": {}}, a file
    // that is present but sets nothing.
    void params(const std::string& member) {
        root.write("config/HarddiskIOAnalysis.ini", R"({"SlowDisk": )" + member + "}");
    }

    // Starts without the shipped files, so a test that does not call params runs on the built-in
    // defaults.
    TempInstallRoot root{false};
    HostFixture host;
    std::vector<std::string> refreshed;
};

TEST_F(SlowDiskTest, ParametersAreCheckedAsAWholeBeforeAnyIsTaken) {
    struct Case {
        std::optional<std::string> member;  // none: no file at all
        ResultPair expected;
        int64_t sampleCount;
    };
    // The sample count is the period divided by the interval, rounded up: 100 / 7 gives 15. Values
    // left out count with their defaults, so majorMillisecond 30 fails against the default minor
    // 35, and a recovery percentage of 15 fails against the alarm default of 15, as equal is not
    // enough. With two bad values one message is returned. An unknown name is refused as well.
    const std::vector<Case> cases{
        {std::nullopt, {0, "OK"}, 300},
        {"{}", {0, "OK"}, 300},
        {R"({"intervalSecond": 7, "periodSecond": 100})", {0, "OK"}, 15},
        {R"({"intervalSecond": 0})", {1, "intervalSecond: 0 must be between 1 and 10."}, 300},
        {R"({"periodSecond": 86401})", {1, "periodSecond: 86401 must be between 60 and 86400."}, 300},
        {R"({"majorWeight": 11, "minorMillisecond": 101})", {1, "minorMillisecond: 101 must be between 10 and 100."}, 300},
        {R"({"majorMillisecond": 30})", {1, "majorMillisecond: 30 must bigger than minorMillisecond: 35"}, 300},
        {R"({"recoverAlarmPercent": 15})", {1, "alarmPercent: 15 must bigger than recoverAlarmPercent: 15."}, 300},
        {R"({"fastMillisecond": 5})",
         {1, "Failed to init slow disk parameter, reason is Invalid parameter: fastMillisecond.."}, 300},
        {R"({"periodSecond": "600"})", {1, "periodSecond: 600 is not integer."}, 300},
        {R"({"periodSecond": 6.5})", {1, "periodSecond: 6.5 is not integer."}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member.value_or("no file"));
        // The file of the case before must go, or the case without a file would read it.
        std::filesystem::remove(root.file("config/HarddiskIOAnalysis.ini"));
        if (c.member) params(*c.member);
        SlowDiskParam param;
        EXPECT_EQ(param.initParam().toValue(), c.expected.toValue());
        EXPECT_EQ(param.isInit, c.expected.code == 0);
        EXPECT_EQ(param.sampleCount, c.sampleCount);
        if (c.expected.code != 0) {
            // A refused file changes nothing: even where it asked for an interval of 0, the
            // default of 1 stays.
            EXPECT_EQ(param.intervalSecond, 1);
        }
    }
    // A missing file is fine and means defaults, but one that cannot be parsed is an error.
    root.write("config/HarddiskIOAnalysis.ini", "{not json");
    SlowDiskParam param;
    const auto failed = param.initParam();
    EXPECT_EQ(failed.code, 1);
    // Just the start of the message is fixed; the reason after the path is left open.
    EXPECT_TRUE(failed.message().starts_with("Failed to read " + root.file("config/HarddiskIOAnalysis.ini")))
        << failed.message();
}

TEST_F(SlowDiskTest, ShippedFileHoldsTheDefaults) {
    TempInstallRoot shipped;
    SlowDiskParam param;
    ASSERT_EQ(param.initParam(), ResultPair(0, "OK"));
    EXPECT_EQ(param.minorMillisecond, 35);
    EXPECT_EQ(param.majorMillisecond, 45);
    EXPECT_EQ(param.periodSecond, 300);
    EXPECT_EQ(param.recoverAlarmPercent, 13);
    EXPECT_EQ(param.sampleCount, 300);
}

// Samples given as the I/O milliseconds and completed I/Os of each interval,
// with the default parameters.
TEST_F(SlowDiskTest, EachIntervalIsWeightedByItsServiceTimeAndLoad) {
    // Each interval is a pair of busy milliseconds and completed I/Os, given as differences. The
    // loop below adds them up into the running counters the watcher expects.
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> intervals;
        int64_t sum, count;
    };
    // Service time is milliseconds per I/O, rounded up: 3400 / 100 is 34 and weighs nothing, 3401
    // / 100 becomes 35 and weighs one, 4500 / 100 is 45 and weighs two. So the intervals of 10, 45
    // and 90 ms add up to 0 + 2 + 2 = 4 over a count of 3.
    const std::vector<Case> cases{
        {"slow under load: the first after the start has no previous interval", {{4000, 100}, {4000, 100}, {4000, 100}}, 2, 2},
        {"fast intervals count without weight", {{1000, 100}, {3400, 100}}, 0, 2},
        {"major service time weighs two", {{1000, 100}, {4500, 100}, {9000, 100}}, 4, 3},
        {"service time rounds up", {{1000, 100}, {3401, 100}}, 1, 2},
        {"no I/O is no sample, and the next slow one follows no I/O", {{1000, 100}, {50, 0}, {4000, 100}}, 0, 1},
        {"one slow interval under light load after a fast one", {{1000, 100}, {200, 5}}, 0, 1},
        {"light load after a slow interval counts", {{4000, 100}, {200, 5}}, 1, 1},
        {"light load at the limit counts", {{1000, 100}, {400, 10}}, 1, 2},
    };
    // Some slow intervals are not counted at all. One with no counted-as-active interval before it
    // is skipped, so three at 40 ms give 2 of 2. One with few I/Os needs a slow interval before
    // it: 200 ms over 5 I/Os is skipped after a fast interval but counts after a slow one. With 10
    // I/Os the load is enough.
    SlowDisk watcher;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Statistic statistic;
        // The first reading has nothing to be compared with. It sets the starting point, so the
        // intervals that follow are measured from zero.
        statistic.currentData = {{0, 0}};
        watcher.calcCheckResult("sda", statistic);
        int64_t time = 0, io = 0;
        for (const auto& [dt, dio] : c.intervals) {
            // Both counters grow as the kernel's do, so the watcher has to subtract the previous
            // reading to get dt and dio back.
            statistic.currentData = {{time += dt, io += dio}};
            watcher.calcCheckResult("sda", statistic);
        }
        EXPECT_EQ(statistic.sum, c.sum);
        EXPECT_EQ(statistic.count, c.count);
    }
}

// The alarm and recovery rates differ, so a disk between the two keeps its present state and does
// not flip back and forth.
TEST_F(SlowDiskTest, VerdictTurnsAtTheAlarmRateAndRecoversBelowTheRecoveryRate) {
    struct Case {
        int64_t sum, count, before;
        bool decided;
        int64_t after;
    };
    // The rate is sum over count in percent, and no verdict falls below 300 samples, so 299
    // decides nothing. 45 / 300 is 15 and raises the flag. 42 / 300 is 14 and leaves either state
    // as it was. 36 / 300 is 12 and clears the flag, while 37 / 300, a little over 12, does not
    // yet. As major intervals weigh two, 600 / 310 is well over 100 and still valid.
    const std::vector<Case> cases{
        {300, 299, 0, false, 0},  {300, 300, 0, true, 1}, {20, 300, 1, true, 0}, {42, 300, 0, true, 0},
        {42, 300, 1, true, 1},    {45, 300, 0, true, 1},  {37, 300, 1, true, 1}, {36, 300, 1, true, 0},
        {600, 310, 1, true, 1},
    };
    SlowDisk watcher;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sum << "/" << c.count << " from " << c.before);
        refreshed.clear();
        // The third argument puts the flag into the state the case starts from, whatever the case
        // before left there.
        kelo::SlowDisk::setDriveNameDict("/dev/sda", "PCH_0000:00:17.0_ata1", c.before);
        Statistic statistic;
        statistic.sum = c.sum;
        statistic.count = c.count;
        kelo::SlowDisk::Statistics statistics{{"sda", statistic}};
        EXPECT_EQ(watcher.analyzeCheckResult("sda", statistics), c.decided);
        // A decided disk is taken out of the statistics and an undecided one stays in to gather
        // more samples.
        EXPECT_EQ(statistics.empty(), c.decided);
        EXPECT_EQ(kelo::SlowDisk::getSlowDiskStatus("sda"), c.after);
        // Refreshes are asked for when the flag changes, not for each verdict. An id of this PCH
        // form is refreshed both as a drive and as a volume.
        const std::vector<std::string> expected =
            c.after == c.before ? std::vector<std::string>{}
                                : std::vector<std::string>{"Drives PCH_0000:00:17.0_ata1", "Volumes PCH_0000:00:17.0_ata1"};
        EXPECT_EQ(refreshed, expected);
    }
}

TEST_F(SlowDiskTest, FlagTableKeepsAFlagWhileTheIdStays) {
    kelo::SlowDisk::setDriveNameDict("/dev/sdb", "RAID_0000:3b:00.0_Slot2", 1);
    // Without a third argument the flag is left alone as long as the id is the same, so naming a
    // disk again does not clear its mark.
    kelo::SlowDisk::setDriveNameDict("sdb", "RAID_0000:3b:00.0_Slot2");
    EXPECT_EQ(kelo::SlowDisk::getSlowDiskStatus("/dev/sdb"), 1);
    // A different id under the same name is a different drive, which starts unmarked.
    kelo::SlowDisk::setDriveNameDict("sdb", "RAID_0000:3b:00.0_Slot3");
    EXPECT_EQ(kelo::SlowDisk::getSlowDiskStatus("sdb"), 0);
    // Without a name there is no key to store under, so the flag of 1 is lost and the query below
    // answers 0.
    kelo::SlowDisk::setDriveNameDict(std::nullopt, "RAID_0000:3b:00.0_Slot4", 1);
    EXPECT_EQ(kelo::SlowDisk::getSlowDiskStatus(std::nullopt), 0);
    EXPECT_EQ(kelo::SlowDisk::getSlowDiskStatus("sdz"), 0);
    kelo::SlowDisk::delDriveNameDict("sdb");
    // Also shows that neither the missing name nor the query for sdz left an entry behind.
    EXPECT_TRUE(kelo::SlowDisk::getDriveNameDict().empty());

    // Drops whatever the table changes above may have asked for, so the direct calls stand alone.
    refreshed.clear();
    kelo::SlowDisk::refreshResource("RAID_0000:3b:00.0_Slot2");
    kelo::SlowDisk::refreshResource("Volume_0000:3b:00.0_1");
    // The form of the id chooses the model: a RAID_ drive goes to Drives alone and a Volume_ id to
    // Volumes alone.
    EXPECT_EQ(refreshed, (std::vector<std::string>{"Drives RAID_0000:3b:00.0_Slot2", "Volumes Volume_0000:3b:00.0_1"}));
}

TEST_F(SlowDiskTest, WholeDiskMountedReadOnlyOrPanickingIsLeftOut) {
    FakeTools tools;
    tools.addPrinting("mount",
                      "/dev/sda on /data type ext4 (rw,errors=panic)\n"
                      "/dev/sdb1 on /boot type ext4 (ro,relatime)\n"
                      "/dev/sdc on /mnt/a (b) type xfs (rw,relatime)\n"
                      "/dev/sdd on /srv type xfs (ro)\n"
                      "/dev/sde on /x type ext4 (rw,errors=remount-ro)\n");
    // The options decide, and just for the whole disk. sdb has a read-only partition, which does
    // not limit the disk. The mount point of sdc has brackets of its own, which must not be
    // mistaken for the options. sde contains "ro" within remount-ro, which is not the ro option.
    // The name -v must be searched for as text, since grep would otherwise take it as a switch.
    const std::map<std::string, bool> expected{{"sda", true},  {"sdb", false}, {"sdc", false}, {"sdd", true},
                                               {"sde", false}, {"sdf", false}, {"-v", false}};
    SlowDisk watcher;
    for (const auto& [name, limited] : expected) EXPECT_EQ(watcher.checkSystemLimit(name), limited) << name;
}

// A statistics line; further counters follow as newer kernels print them.
std::string statLine(const std::string& name, int64_t ticks, int64_t reads, int64_t writes) {
    // Follows the field order of /proc/diskstats: after the name come completed reads, four fields
    // further on completed writes, and near the end the busy time and the weighted time in
    // milliseconds. Both times get the same value here.
    return kelo::format("   8       0 %s %s 0 0 0 %s 0 0 0 0 %s %s 0 0 0 0 0 0\n", name, reads, writes, ticks, ticks);
}

TEST_F(SlowDiskTest, CycleMarksTheSlowDiskAndLetsAVanishedOneGo) {
    // A period of 60 at the default interval of 1 makes 60 samples, against 300 by default.
    params(R"({"periodSecond": 60})");
    kelo::Drives::setDriveNameDict("PCH_0000:00:17.0_ata1", "sda");
    kelo::Drives::setDriveNameDict("RAID_0000:3b:00.0_Slot2", "sdb");
    kelo::Drives::setDriveNameDict("RAID_0000:3b:00.0_Slot3", "sdc");
    // Volumes come from a source of their own, so sdd is watched although the drive table does not
    // know it.
    kelo::SlowDisk::setVolumeNameDictSource([] { return Value{{"Volume_0000:3b:00.0_1", "sdd"}}; });
    // sdb begins as slow so that its recovery can be seen, and sdx begins as slow without being
    // known to either source, so the cycle has to forget it.
    kelo::SlowDisk::setDriveNameDict("sdb", "RAID_0000:3b:00.0_Slot2", 1);
    kelo::SlowDisk::setDriveNameDict("sdx", "RAID_0000:3b:00.0_Slot9", 1);

    // sda takes 40 ms per I/O, sdb 10 ms, sdc is gone after five samples;
    // sdd is a volume with no I/O at all.
    int64_t step = 0;
    // sda gains 4000 ms and 50 + 50 I/Os per step, which is 40 ms each and over the limit of 35.
    // sdb gains 1000 ms for 100 reads, 10 ms each. The sda1 line comes first with other numbers,
    // so a loose match on the name would pick the wrong counters.
    auto write = [&] {
        std::string text = statLine("sda1", 7, 7, 7) + statLine("sda", 4000 * step, 50 * step, 50 * step) +
                           statLine("sdb", 1000 * step, 100 * step, 0) + statLine("sdd", 0, 0, 0);
        // Present for steps 0 to 4, then missing, as when a disk is pulled out in the middle of
        // the period.
        if (step < 5) text += statLine("sdc", 0, 0, 0);
        host.writeDiskstats(text);
    };
    // The sleeper writes the file at a pause, so the first sample, taken before any pause, needs
    // one already in place.
    write();
    // Replaces the real wait: each pause moves the disks on by one interval, so the whole period
    // passes without waiting.
    kelo::BaseLibClass::setSleeperForTest([&](Clock::Duration) {
        ++step;
        write();
    });
    kelo::test::LogCapture log;
    SlowDisk watcher;
    EXPECT_TRUE(watcher.getAllInfo({}).is_null());

    EXPECT_EQ(kelo::SlowDisk::getSlowDiskStatus("sda"), 1);
    EXPECT_EQ(kelo::SlowDisk::getSlowDiskStatus("sdb"), 0);
    EXPECT_EQ(kelo::SlowDisk::getSlowDiskStatus("sdd"), 0);
    // The mark of a name that no source knows any more is dropped together with its entry.
    EXPECT_FALSE(kelo::SlowDisk::getDriveNameDict("sdx"));
    // Vanishing from the statistics ends the sampling of sdc but does not remove its name, which
    // the drive table still holds.
    EXPECT_TRUE(kelo::SlowDisk::getDriveNameDict("sdc"));
    // The period's sixty samples count fifty-nine intervals, so sda is
    // decided by the first extra sample; sdd counts none and is given up
    // once the extra time is used as well.
    EXPECT_EQ(step, 60 + 750);
    EXPECT_EQ(log.count("Drive: sdd count is 0, less than sample count: 60, discard this result."), 1u);
    EXPECT_TRUE(log.contains("The Drive: sda turns to slow disk.", log::Level::Warning));
    EXPECT_TRUE(log.contains("The Drive: sdb recovers form slow disk.", log::Level::Info));
    // Checks that each of these was asked for; the order and any further refreshes are left open.
    for (const auto& id : {"Drives PCH_0000:00:17.0_ata1", "Volumes PCH_0000:00:17.0_ata1",
                           "Drives RAID_0000:3b:00.0_Slot2", "Drives RAID_0000:3b:00.0_Slot3",
                           "Volumes Volume_0000:3b:00.0_1"})
        EXPECT_NE(std::find(refreshed.begin(), refreshed.end(), id), refreshed.end()) << id;
}

TEST_F(SlowDiskTest, CycleSkipsUnhealthyDisksAndEndsWhenNoDiskIsInTheStatistics) {
    params(R"({"periodSecond": 60})");
    loadRegistry(root, Value{{"Drives", {{"class", "kelo.test.Drives"}, {"keys", ""}}}},
                 Value{{"Drives", {{"action", {{"Drives_Dynamic", Value::object()}}}}}});
    kelo::Drives::setDriveNameDict("RAID_0000:3b:00.0_Slot2", "sdb");
    kelo::Drives::setDriveNameDict("RAID_0000:3b:00.0_Slot3", "sdc");
    // The values for sdb and sdc differ in the lowest bit alone, 0x11 against 0x10, and that bit
    // makes the difference: sdb is left out and sdc is still watched.
    LibAdapter::setResource(Value{{"FaultDetailStatus", 0x11}}, "Drives", "All", false, nullptr, nullptr,
                            {"RAID_0000:3b:00.0_Slot2"});
    LibAdapter::setResource(Value{{"FaultDetailStatus", 0x10}}, "Drives", "All", false, nullptr, nullptr,
                            {"RAID_0000:3b:00.0_Slot3"});
    // The statistics name just sda, which is not a known drive. The one disk left to watch, sdc,
    // is therefore not found.
    host.writeDiskstats(statLine("sda", 10, 10, 10));
    int64_t pauses = 0;
    kelo::BaseLibClass::setSleeperForTest([&](Clock::Duration) { ++pauses; });
    kelo::test::LogCapture log;
    SlowDisk watcher;
    watcher.getAllInfo({});
    EXPECT_TRUE(log.contains("Drive: sdb is in unhealthy state, don't check it's slow disk status.", log::Level::Debug));
    EXPECT_FALSE(log.containsAny("Drive: sdc is in unhealthy state"));
    EXPECT_TRUE(log.contains("No drive info get from /proc/diskstats, stop this polling.", log::Level::Debug));
    // The cycle gives up after a single pause and does not sit through the 60 samples of the
    // period.
    EXPECT_EQ(pauses, 1);
    // TearDown does not reset the adapter, so the drives cached here are cleared by the test
    // itself.
    LibAdapter::resetForTest();
}

TEST_F(SlowDiskTest, RefusedParametersSkipTheCycleUntilTheFileIsMended) {
    params(R"({"intervalSecond": 0})");
    kelo::Drives::setDriveNameDict("RAID_0000:3b:00.0_Slot2", "sdb");
    kelo::test::LogCapture log;
    SlowDisk watcher;
    watcher.getAllInfo({});
    EXPECT_TRUE(log.contains("intervalSecond: 0 must be between 1 and 10.", log::Level::Error));
    // sdb is known to the drive table, yet nothing was taken over: the cycle ended at the
    // parameters, before the names were loaded.
    EXPECT_TRUE(kelo::SlowDisk::getDriveNameDict().empty());
    params("{}");
    // With parameters accepted the cycle goes on to the statistics, and an empty file lets it end
    // soon.
    host.writeDiskstats("");
    kelo::BaseLibClass::setSleeperForTest([](Clock::Duration) {});
    // The same watcher is used again, so a refusal is not remembered: the file is read anew and
    // the cycle goes through.
    watcher.getAllInfo({});
    EXPECT_TRUE(kelo::SlowDiskParam{kelo::SlowDisk::slowDiskParam()}.isInit);
    EXPECT_TRUE(kelo::SlowDisk::getDriveNameDict("sdb"));
}

// The real kernel: a whole loop device mounted read-only with errors=panic
// (in a mount namespace of its own) is left out, and its statistics line in
// /proc/diskstats moves while direct writes reach another loop device.
TEST(SlowDiskKernel, MountLimitAndCountersOfRealLoopDevices) {
    TempInstallRoot root{false};
    const std::string mounted = root.file("mounted.img"), written = root.file("written.img");
    // Makes two sparse files of 8 MB, one to carry the file system and one to be written to raw.
    ASSERT_EQ(kelo::test::runTool({"/usr/bin/truncate", "-s", "8M", mounted, written}), 0);
    ASSERT_EQ(kelo::test::runTool({"/usr/sbin/mkfs.ext4", "-q", "-F", mounted}), 0);
    kelo::test::LoopDevice panicking(mounted), busy(written);
    ASSERT_FALSE(panicking.path().empty() || busy.path().empty()) << "losetup could not attach loop devices";
    const std::string point = root.file("mnt");
    std::filesystem::create_directories(point);

    // Runs in a child process, since leaving the mount namespace would otherwise affect the tests
    // that come after it.
    kelo::test::expectPassed(kelo::test::runInChild([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        // Without this the new namespace may still share mount events with the old one, and the
        // test mount could appear on the host.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(kelo::test::runTool({"/usr/bin/mount", "-o", "ro,errors=panic", panicking.path(), point}), 0);
        SlowDisk watcher;
        EXPECT_TRUE(watcher.checkSystemLimit(panicking.name()));
        // The second device is not mounted at all, so nothing speaks against checking it.
        EXPECT_FALSE(watcher.checkSystemLimit(busy.name()));

        // The reading drops a name that has no line in the statistics, which leaves one entry of
        // the two.
        kelo::SlowDisk::Statistics statistics{{busy.name(), {}}, {"kelo-no-such-disk", {}}};
        ASSERT_TRUE(watcher.getDiskIOStat(statistics));
        ASSERT_EQ(statistics.size(), 1u);
        // A copy, because the next reading replaces the current data in the same entry.
        const auto before = *statistics.at(busy.name()).currentData;
        // Direct writes go past the page cache, so all 64 blocks have reached the device by the
        // time dd returns.
        ASSERT_EQ(kelo::test::runTool({"/usr/bin/dd", "if=/dev/zero", "of=" + busy.path(), "bs=4096", "count=64",
                                       "oflag=direct", "status=none"}),
                  0);
        ASSERT_TRUE(watcher.getDiskIOStat(statistics));
        const auto after = *statistics.at(busy.name()).currentData;
        // Asks for at least 64 more, as other I/O on the device may be counted too.
        EXPECT_GE(after.second, before.second + 64);
        // The time may stay the same: it is kept in milliseconds, and the writes can be quicker
        // than that.
        EXPECT_GE(after.first, before.first);
    }));
}

}  // namespace
}  // namespace kelo::Linux::test
