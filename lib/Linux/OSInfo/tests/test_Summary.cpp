/*
 * Tests the host summary with invented /proc files, fake df, lsblk and grep commands and a clock
 * that moves when the collector sleeps. The CPU tests prepare a first state of /proc and a list of
 * snapshots; the fixture's sleeper applies the next snapshot at every sampling pause, so the
 * collector's second reading sees other numbers than its first. Processor details, the storage
 * scan and the drive temperatures are held in static state shared by all objects, which the
 * fixture resets before and after each test. The last test drops the fakes and measures a real
 * busy process.
 */
#include "lib/Linux/OSInfo/Summary.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/DriveTemperatures.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/FakeTools.h"
#include "testsupport/HostFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo::Linux {
namespace {

// Lifts the protected steps to public, so that a test can run one of them without the files and
// commands the others need.
class Probe : public Summary {
public:
    using Summary::getCPUInfo;
    using Summary::getMemoryInfo;
    using Summary::getStorageInfo;
};

// A /proc/<pid>/stat text: the name in parentheses, then fields 3 to 52
// with user and system time and the last processor in their places.
std::string processStat(int pid, const std::string& name, int64_t utime, int64_t stime, int processor) {
    // The index equals the field number of the proc manual, which counts from 1: 14 is user time,
    // 15 system time and 39 the last processor. Indexes 0 to 2 stay unused because the number and
    // name are written separately, and 53 places make 52 the last field.
    std::vector<std::string> fields(53, "0");
    fields[3] = "S";
    fields[14] = std::to_string(utime);
    fields[15] = std::to_string(stime);
    fields[39] = std::to_string(processor);
    std::string out = std::to_string(pid) + " (" + name + ")";
    for (size_t i = 3; i < fields.size(); ++i) out += " " + fields[i];
    return out + "\n";
}

// Four processors in two packages. The colon inside "Test CPU: v2" checks that a value is cut at
// the first colon and keeps the rest.
const char* kCpuInfo =
    "processor\t: 0\nvendor_id\t: Test\nmodel name\t: Test CPU: v2\nphysical id\t: 0\ncore id\t: 0\n\n"
    "processor\t: 1\nvendor_id\t: Test\nmodel name\t: Test CPU: v2\nphysical id\t: 0\ncore id\t: 1\n\n"
    "processor\t: 2\nvendor_id\t: Test\nmodel name\t: Other CPU\nphysical id\t: 1\ncore id\t: 0\n\n"
    "processor\t: 3\nvendor_id\t: Test\nmodel name\t: Other CPU\nphysical id\t: 1\ncore id\t: 1\n";

// The sleeper, the clock and the snapshots work as one: a pause costs no real time, but moves the
// fake clock and, if it is a sampling pause, the host's state.
class SummaryTest : public test::CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        // Both resets are needed because a storage scan or processor list kept by an earlier test
        // would otherwise be served to this one.
        Summary::resetClassStateForTest();
        Summary::resetStorageCycleForTest();
        DriveTemperatures::resetForTest();
        HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
        BaseLibClass::setClockForTest(&clock);
        // The sampling pauses move the fixture to its next snapshot.
        BaseLibClass::setSleeperForTest([this](Clock::Duration d) {
            // Pauses of other lengths move the clock alone. Once the snapshots are used up,
            // further sampling pauses leave the files as they are.
            clock.advance(d);
            if (d == Summary::SAMPLE_PAUSE && samplePause < snapshots.size()) snapshots[samplePause++]();
        });
    }
    void TearDown() override {
        HostPaths::resetRootsForTest();
        Summary::resetClassStateForTest();
        Summary::resetStorageCycleForTest();
        DriveTemperatures::resetForTest();
        CollectorTestBase::TearDown();
    }
    void writeStat(const std::string& text) { host.write("proc/stat", text); }
    void writeProcess(int pid, const std::string& name, int64_t utime, int64_t stime, int processor) {
        // The stat file carries the ticks and the processor, and the cmdline file ends its
        // argument with a zero byte, as the kernel does.
        host.write("proc/" + std::to_string(pid) + "/stat", processStat(pid, name, utime, stime, processor));
        host.write("proc/" + std::to_string(pid) + "/cmdline", name + std::string(1, '\0'));
    }
    // Two snapshots of the agent's processes and of /proc/stat.
    void layOutCpuSamples() {
        // The names decide who counts: 100, 101, 102 and 200 fit the agent's thread pattern, even
        // with a blank or ")" inside, while bash does not and must leave processor 2 out of the
        // result.
        host.write("proc/cpuinfo", kCpuInfo);
        writeProcess(100, "Monitor", 10, 5, 3);
        writeProcess(101, "Manager", 1, 1, 1);
        writeProcess(102, "cdev 7", 0, 0, 3);
        writeProcess(200, "tcp 9)80", 0, 0, 0);
        writeProcess(300, "bash", 0, 0, 2);
        // The fifth number, 7 here and 9 later, is there to show that it enters neither the used
        // nor the total count.
        writeStat("cpu  100 0 100 800 7 0 0\ncpu0 25 0 25 200\ncpu1 25 0 25 200\ncpu2 25 0 25 200\n"
                  "cpu3 25 0 25 200\nintr 1 2 3\nctxt 9\n");
        // The first pause changes the processes and the second changes /proc/stat, so the
        // collector must take its process readings around the first and its processor readings
        // around the second.
        snapshots = {
            [this] {
                writeProcess(100, "Monitor", 70, 35, 3);
                writeProcess(101, "Manager", 50, 1, 2);  // moved: no sample
                writeProcess(102, "cdev 7", 60, 40, 3);
                writeProcess(200, "tcp 9)80", 20, 10, 0);
                writeProcess(300, "bash", 90, 0, 2);
            },
            [this] {
                writeStat("cpu  300 0 200 1000 9 0 0\ncpu0 125 0 25 250\ncpu1 25 0 75 300\ncpu2 25 0 25 300\n"
                          "cpu3 125 0 75 250\nintr 1 2 3\n");
            },
        };
    }
    // Replaces the whole timer table by one that has the Summary entry alone.
    void writeMonitorIni(const Value& summary) { root.write("config/Monitor.ini", toJsonText(Value{{"Summary", summary}})); }

    test::HostFixture host;
    test::FakeTools tools;
    FakeClock clock;
    // Run one per sampling pause, in this order.
    std::vector<std::function<void()>> snapshots;
    // Index of the next snapshot to run. A test that collects again has to set it back to 0, or
    // the second collection sees no change between its readings.
    size_t samplePause = 0;
};

TEST_F(SummaryTest, CpuFiguresFromTwoSamples) {
    layOutCpuSamples();
    Probe s;
    s.getCPUInfo();
    // Used goes from 100 + 0 + 100 = 200 to 500 and the total from 1000 to 1500, so 300 of 500
    // ticks were busy: 60 %.
    EXPECT_EQ(s.attribute("TotalCPUUsage"), 60.0);
    // Processor 0 spent 100 of 150 ticks and processor 1 spent 50 of 150. The package figure is
    // built from the summed ticks, 150 of 300, which gives 50. In the second package 0 of 100 and
    // 150 of 200 also add up to 150 of 300, where the mean of 0 and 75 would be 37.5.
    const Value expectedList = Value::array({
        {{"CPUId", 1},
         {"Model", "Test CPU: v2"},
         {"ProcessorInfo",
          Value::array({{{"ProcessorId", "0"}, {"ProcessorUsage", 66.67}}, {{"ProcessorId", "1"}, {"ProcessorUsage", 33.33}}})},
         {"Usage", 50.0}},
        {{"CPUId", 2},
         {"Model", "Other CPU"},
         {"ProcessorInfo",
          Value::array({{{"ProcessorId", "2"}, {"ProcessorUsage", 0.0}}, {{"ProcessorId", "3"}, {"ProcessorUsage", 75.0}}})},
         {"Usage", 50.0}},
    });
    EXPECT_EQ(s.attribute("List"), expectedList);
    // Processor 0: 30 ticks of 150; processor 3: 45 % and 50 %, capped at
    // the processor's own 75 %. The process that moved gives no sample.
    EXPECT_EQ(s.attribute("KeloCPUUsage"),
              Value::array({{{"ProcessorId", 0}, {"ProcessorUsage", 20.0}}, {{"ProcessorId", 3}, {"ProcessorUsage", 75.0}}}));

    // A second collection on the same object starts from empty.
    samplePause = 0;
    // The first collection left the files at their second state, so the starting values are
    // written again.
    layOutCpuSamples();
    s.getCPUInfo();
    // Two entries and not four: the lists are rebuilt, not appended to.
    EXPECT_EQ(s.attribute("List").size(), 2u);
    EXPECT_EQ(s.attribute("KeloCPUUsage").size(), 2u);
}

TEST_F(SummaryTest, ProcessStatAndStatParsing) {
    // The name holds both kinds of parenthesis, so the fields are right only if they are counted
    // from the last ")". The ticks are the sum 3 + 4 = 7, and the processor stays a text.
    EXPECT_EQ(Summary::parseProcessStat(processStat(7, "a) b (c", 3, 4, 11)), std::make_pair(int64_t{7}, std::string("11")));
    // A line that ends before the processor field gives no value rather than a partial one.
    EXPECT_EQ(Summary::parseProcessStat("7 (x) S 1 2"), std::nullopt);
    EXPECT_EQ(Summary::parseProcessStat("no parenthesis"), std::nullopt);

    // The texts are stored unchecked, "x" included; whether they are numbers is decided when they
    // are counted. The btime line belongs to no processor and is passed over.
    const auto sample = Summary::processStatData("cpu  1 2 3 4 5\ncpu3 9 8 7 x\ncpu10 1 1 1\nbtime 1\n");
    EXPECT_EQ(sample.at("all"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(sample.at("3").size(), 4u);
    const auto counts = Summary::CalcCpuStat(sample, {"all", "3", "10"});
    EXPECT_EQ(counts.size(), 1u);  // stops at the bad number, keeps those before
    // Used is 1 + 2 + 3 = 6, and the fourth number, the idle time, makes the total 10.
    EXPECT_EQ(counts.at("all"), std::make_pair(int64_t{6}, int64_t{10}));
}

TEST_F(SummaryTest, CpuInfoWithoutPackagesIsGivenUpOrRetried) {
    layOutCpuSamples();
    // Written after the layout, which would otherwise put the full file back. It has processor
    // lines but neither model nor package.
    host.write("proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\nprocessor\t: 3\n");
    Probe s;
    s.getCPUInfo();
    // The total comes from /proc/stat alone and must survive a processor list that cannot be
    // built.
    EXPECT_EQ(s.attribute("TotalCPUUsage"), 60.0);
    EXPECT_EQ(s.attribute("List"), Value::array());
    EXPECT_EQ(s.attribute("KeloCPUUsage"), Value::array());
    // Four lines are no multiple of three: never tried again.
    host.write("proc/cpuinfo", kCpuInfo);
    samplePause = 0;
    layOutCpuSamples();
    s.getCPUInfo();
    // The complete file is in place by now, so the empty list shows that giving up is remembered
    // in class state and not found anew.
    EXPECT_EQ(s.attribute("List"), Value::array());

    // Three processors: the first group fails and the next collection retries.
    Summary::resetClassStateForTest();
    samplePause = 0;
    layOutCpuSamples();
    // Again written over the layout's complete file, this time with three lines, which make one
    // whole group of three.
    host.write("proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n");
    s.getCPUInfo();
    EXPECT_EQ(s.attribute("List"), Value::array());
    samplePause = 0;
    layOutCpuSamples();
    // The layout has restored the complete file, and as the failure was not remembered this time,
    // both packages appear.
    s.getCPUInfo();
    EXPECT_EQ(s.attribute("List").size(), 2u);
}

// The figures of one /proc/meminfo snapshot, worked out here by hand.
struct MemExpect {
    std::map<std::string, int64_t> kib;
    // Reads "MemTotal:  4194304 kB" as the name before the colon and the number after it; stoll
    // skips the blanks in front and stops at the unit.
    explicit MemExpect(const std::string& text) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            kib[line.substr(0, colon)] = std::stoll(line.substr(colon + 1));
        }
    }
    // 1048576 KiB make one GiB, so 4194304 gives 4.0. The collector's own rounding is used, which
    // lets the tests compare for equality.
    static double gib(int64_t k) { return BaseLibClass::float_round(static_cast<double>(k) / 1048576.0); }
};

TEST_F(SummaryTest, MemoryFiguresOfTheRealMeminfo) {
    std::ifstream real("/proc/meminfo");
    std::stringstream snapshot;
    // The real file changes from one read to the next, so it is copied once and both the collector
    // and the expected figures work from that copy.
    snapshot << real.rdbuf();
    host.write("proc/meminfo", snapshot.str());
    const MemExpect m(snapshot.str());
    Probe s;
    s.getMemoryInfo();
    const int64_t total = m.kib.at("MemTotal");
    // With the shipped setting, buffers and cache count as used memory; the next test switches to
    // the other method.
    const int64_t used = total - m.kib.at("MemFree");
    EXPECT_EQ(s.attribute("TotalSystemMemoryGiB"), MemExpect::gib(total));
    EXPECT_EQ(s.attribute("SystemMemoryBuffersGiB"), MemExpect::gib(m.kib.at("Buffers")));
    EXPECT_EQ(s.attribute("SystemMemoryCachedGiB"), MemExpect::gib(m.kib.at("Cached")));
    EXPECT_EQ(s.attribute("UsedSystemMemoryGiB"), MemExpect::gib(used));
    EXPECT_EQ(s.attribute("MemUsage"), *CommonMethods::calcPercent(used, total));
    EXPECT_EQ(s.attribute("SwapCapacityGiB"), MemExpect::gib(m.kib.at("SwapTotal")));
    const int64_t swapUsed = m.kib.at("SwapTotal") - m.kib.at("SwapFree");
    EXPECT_EQ(s.attribute("UsedSwapCapacityGiB"), MemExpect::gib(swapUsed));
    // A machine without swap has no percentage, since the division would be by zero, and null is
    // then expected instead of a number.
    const auto swapUsage = CommonMethods::calcPercent(swapUsed, m.kib.at("SwapTotal"));
    EXPECT_EQ(s.attribute("SwapUsage"), swapUsage ? Value(*swapUsage) : Value());
}

TEST_F(SummaryTest, ActualUsageMethodAndNoSwap) {
    std::string kelo = root.read("config/Kelo.ini");
    // 25 is the length of the text being replaced. If the shipped file no longer held it, find
    // would return npos and replace would throw, so the test cannot pass by accident. The capitals
    // check that the value is read without regard to case.
    kelo.replace(kelo.find("actual_memory_usage=false"), 25, "actual_memory_usage=TRUE");
    root.write("config/Kelo.ini", kelo);
    host.write("proc/meminfo", "MemTotal:  4194304 kB\nMemFree:  1048576 kB\nBuffers:  524288 kB\n"
                               "Cached:  524288 kB\nSwapCached:  0 kB\nSwapTotal:  0 kB\nSwapFree:  0 kB\n");
    Probe s;
    s.getMemoryInfo();
    // Without SReclaimable the cache is used alone.
    EXPECT_EQ(s.attribute("SystemMemoryCachedGiB"), 0.5);
    // 4 GiB less 1 free, 0.5 buffers and 0.5 cache leaves 2.0, which is 50 % of the total.
    EXPECT_EQ(s.attribute("UsedSystemMemoryGiB"), 2.0);
    EXPECT_EQ(s.attribute("MemUsage"), 50.0);
    EXPECT_EQ(s.attribute("SwapCapacityGiB"), 0.0);
    EXPECT_EQ(s.attribute("UsedSwapCapacityGiB"), 0.0);
    // Zero swap is a known capacity, so the sizes are 0.0, but a share of nothing is null.
    EXPECT_TRUE(s.attribute("SwapUsage").is_null());

    host.write("proc/meminfo", "MemTotal:  4194304 kB\nMemFree:  1048576 kB\nBuffers:  524288 kB\n"
                               "Cached:  524288 kB\nSReclaimable:  524288 kB\nSwapTotal:  8 kB\n");
    Probe t;
    t.getMemoryInfo();
    // SReclaimable counts as cache: 0.5 + 0.5 = 1.0, and the used memory drops to 4 - 1 - 0.5 - 1
    // = 1.5.
    EXPECT_EQ(t.attribute("SystemMemoryCachedGiB"), 1.0);
    EXPECT_EQ(t.attribute("UsedSystemMemoryGiB"), 1.5);
    EXPECT_TRUE(t.attribute("UsedSwapCapacityGiB").is_null());  // no SwapFree

    // A missing file leaves the attributes null and must not throw.
    host.remove("proc/meminfo");
    Probe none;
    none.getMemoryInfo();
    EXPECT_TRUE(none.attribute("TotalSystemMemoryGiB").is_null());
}

TEST_F(SummaryTest, DfLinesToStorageEntries) {
    // Two of these file systems become entries. The volume's name fills a line of its own, as df
    // does with long names, and has to be joined with the numbers on the next. Dropped are udev,
    // which is no device path, the second mount of /dev/sda2, the blacklisted /boot, /dev/dm-3,
    // the line whose percentage is no number, and the last one, which breaks off after its size.
    const std::string df =
        "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
        "udev             8000000       0   8000000   0% /dev\n"
        "/dev/sda2      104857600 52428800  52428800  50% /\n"
        "/dev/mapper/vg_system-lv_root\n"
        "                52428800 10485760  41943040  20% /var\n"
        "/dev/sda2      104857600 52428800  52428800  50% /srv/again\n"
        "/dev/sda1        1048576  524288    524288  50% /boot\n"
        "/dev/dm-3        1048576  524288    524288  50% /data\n"
        "/dev/sdb1        2097152 1048576   1048576  x% /bad\n"
        "/dev/sdc1        2097152\n";
    // The tree runs from the volume down to what it lies on: the partition sda3 is one step in and
    // the disk sda two.
    const std::string lsblk = "vg_system-lv_root\n\u2514\u2500sda3\n  \u2514\u2500sda\nsdb1\n";
    const Value storage = Summary::parseDfOutput(df, lsblk, {"/boot"});
    // Sizes are in KiB, so 104857600 / 1048576 gives 100.0 GiB. A plain partition keeps an empty
    // MapperFrom, and the volume names sda3 but not the disk beneath it.
    EXPECT_EQ(storage, Value::array({
                           {{"TotalCapacityGiB", 100.0}, {"UsedCapacityGiB", 50.0}, {"Usage", 50},
                            {"OSDriveName", "/dev/sda2"}, {"MapperFrom", Value::array()}},
                           {{"TotalCapacityGiB", 50.0}, {"UsedCapacityGiB", 10.0}, {"Usage", 20},
                            {"OSDriveName", "/dev/mapper/vg_system-lv_root"}, {"MapperFrom", Value::array({"/dev/sda3"})}},
                       }));
}

TEST_F(SummaryTest, MapperPartitionsFromLsblk) {
    EXPECT_EQ(Summary::getMapperFrom("vg-root\n\u2514\u2500sda2\n  \u2514\u2500sda\nsdb1\n", "/dev/mapper/vg-root"),
              Value::array({"/dev/sda2"}));
    // A device outside /dev/mapper has no origin to look up, even if its name occurs in the tree.
    EXPECT_EQ(Summary::getMapperFrom("vg-root\n`-sda2\n", "/dev/sda2"), Value::array());
    EXPECT_EQ(Summary::getMapperFrom("", "/dev/mapper/vg-root"), Value::array());
    // A volume that is not listed gets nothing, and in particular not the branches of another one.
    EXPECT_EQ(Summary::getMapperFrom("other\n\u2514\u2500sda\n", "/dev/mapper/vg-root"), Value::array());
    // Two partitions of two disks under one volume.
    EXPECT_EQ(Summary::getMapperFrom("vg-data\n\u251c\u2500sdb1\n\u2502 \u2514\u2500sdb\n\u2514\u2500sdc1\n  \u2514\u2500sdc\n",
                                     "/dev/mapper/vg-data"),
              Value::array({"/dev/sdb1", "/dev/sdc1"}));
}

TEST_F(SummaryTest, FileSystemScanRunsOncePerInterval) {
    writeMonitorIni({{"intervalTime", 120}, {"minIntervalTime", 60}, {"maxIntervalTime", 3600}});
    // The fake df adds a line to a file at every run, which makes the number of scans countable
    // from outside.
    tools.add("df", "echo x >> '" + tools.dir() + "/df.count'\n"
                    "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                    "echo '/dev/vda 2097152 1048576 1048576 50% /'");
    tools.addPrinting("lsblk", "vda\n");
    tools.addPrinting("grep", "", 1);
    auto scans = [&] {
        std::ifstream in(tools.dir() + "/df.count");
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    Summary s;
    EXPECT_TRUE(s.getDynamicInfo({}).is_null());
    EXPECT_EQ(Summary::StorageCycleIntervalS(), 120);
    EXPECT_EQ(scans(), 1);
    const Value first = s.attribute("Storage");
    EXPECT_EQ(first[0]["OSDriveName"], "/dev/vda");
    // One second short of the 120, a different object gets the first object's result without a
    // scan, because the cycle belongs to the class.
    clock.advance(std::chrono::seconds(119));
    Summary other;
    other.getDynamicInfo({});
    EXPECT_EQ(scans(), 1);
    EXPECT_EQ(other.attribute("Storage"), first);
    // The full interval has now passed, and reaching it exactly is enough for a new scan.
    clock.advance(std::chrono::seconds(1));
    other.getDynamicInfo({});
    EXPECT_EQ(scans(), 2);
}

TEST_F(SummaryTest, ScanIntervalOutsideItsBoundsAndAMissingTimerTable) {
    tools.addPrinting("df", "", 1);
    tools.addPrinting("grep", "", 1);
    // Without the timer table there is no interval to go by and the collection fails. The same
    // object works again once the table exists.
    std::remove(root.file("config/Monitor.ini").c_str());
    Summary s;
    EXPECT_ANY_THROW(s.getDynamicInfo({}));
    // 30 lies below the minimum of 60. The interval then becomes the maximum, 3600, and is not
    // raised to the nearer bound.
    writeMonitorIni({{"intervalTime", 30}, {"minIntervalTime", 60}, {"maxIntervalTime", 3600}});
    EXPECT_TRUE(s.getDynamicInfo({}).is_null());
    EXPECT_EQ(Summary::StorageCycleIntervalS(), 3600);
}

TEST_F(SummaryTest, BlacklistFromTheConfiguration) {
    std::string kelo = root.read("config/Kelo.ini");
    // 26 is the length of the key with its equals sign, so the list is put in as its value. The
    // gap between the two commas must not become an empty entry, and the two built-in entries stay
    // in front.
    kelo.replace(kelo.find("Kelo_disk_usage_blacklist="), 26, "Kelo_disk_usage_blacklist=/boot,,/srv");
    root.write("config/Kelo.ini", kelo);
    EXPECT_EQ(Summary::getDiskUsageBlacklist(),
              (std::vector<std::string>{std::string(Summary::DEFAULT_BLACKLIST_THINPOOL),
                                        std::string(Summary::DEFAULT_BLACKLIST_CSI), "/boot", "/srv"}));
}

TEST_F(SummaryTest, AllInfoCopiesTheDriveTemperatures) {
    writeMonitorIni(Value::object());
    tools.addPrinting("df", "", 1);
    tools.addPrinting("grep", "", 1);
    // The four values come back as the HDD maximum and list and the SSD maximum and list, in that
    // order; all differ, so a mix-up would show.
    DriveTemperatures::setDirectDriveSweep(41, Value::array({38}), 35, Value::array());
    DriveTemperatures::setM2PchMaxTemp(32768);
    DriveTemperatures::setNvmeMaxTemp(52);
    Summary s;
    EXPECT_TRUE(s.getAllInfo({}).is_null());
    const Value json = s.getJsonInfo();
    EXPECT_EQ(json["HDDPchMaxTempCelsius"], 41);
    EXPECT_EQ(json["HDDPchTopTempCelsiusList"], Value::array({38}));
    EXPECT_EQ(json["SSDPchMaxTempCelsius"], 35);
    EXPECT_EQ(json["SSDPchTopTempCelsiusList"], Value::array());
    EXPECT_EQ(json["M2PchMaxTempCelsius"], 32768);
    EXPECT_EQ(json["NvmeMaxTempCelsius"], 52);
    EXPECT_TRUE(json["TotalPhysicalMemoryGiB"].is_null());
    // The temperatures are copied by the full collection. They are still stored at this point, yet
    // the dynamic one leaves the attribute null.
    Summary dynamic;
    dynamic.getDynamicInfo({});
    EXPECT_TRUE(dynamic.attribute("NvmeMaxTempCelsius").is_null());
}

// A busy child named Monitor, on one processor, is counted as an agent
// process on that processor. How much of it the child gets depends on what
// else runs on the machine, so only that it is counted is asserted.
TEST(SummaryRealHost, BusyMonitorChildIsCountedOnItsProcessor) {
    // The process may be barred from some processors, so one is picked from its own affinity mask;
    // the loop ends with the highest allowed number.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpu = i;
    ASSERT_GE(cpu, 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // Pinning matters because a process that changes its processor between the two readings
        // gives no sample.
        sched_setaffinity(0, sizeof one, &one);
        // Sets the name the kernel shows in the stat file, which is what makes the child fit the
        // agent's pattern.
        prctl(PR_SET_NAME, "Monitor", 0, 0, 0);
        // The volatile counter keeps the compiler from dropping the loop, so the child really uses
        // processor time.
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
    }
    test::TempInstallRoot root;
    BaseLibClass::resetClassStateForTest();
    Summary::resetClassStateForTest();
    const std::string pid = std::to_string(child);
    // fork returns before the child has renamed itself, so the test waits until the new name can
    // be read.
    EXPECT_TRUE(test::eventually([&] { return Summary::processName(pid) == "Monitor"; }, std::chrono::seconds(30)));
    const auto agents = Summary::findAgentProcesses();
    ASSERT_TRUE(agents);
    EXPECT_NE(std::find(agents->begin(), agents->end(), pid), agents->end());
    Probe s;
    s.getCPUInfo();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // Stays empty if the processor is not in the list at all, which tells a missing entry from a
    // share of zero.
    std::optional<double> share;
    for (const Value& entry : s.attribute("KeloCPUUsage"))
        if (entry["ProcessorId"] == cpu) share = entry["ProcessorUsage"].get<double>();
    ASSERT_TRUE(share) << toJsonText(s.attribute("KeloCPUUsage"));
    EXPECT_GT(*share, 0.0) << toJsonText(s.attribute("KeloCPUUsage"));
    EXPECT_FALSE(s.attribute("TotalCPUUsage").is_null());
    // The processor details of the real machine are kept in class state and must not reach a later
    // test.
    Summary::resetClassStateForTest();
}

}  // namespace
}  // namespace kelo::Linux
