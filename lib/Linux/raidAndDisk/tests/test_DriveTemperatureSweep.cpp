// The drive temperature sweeps: the direct-disk sweep with the real report
// printer over virtual drives, read back through the usage summary; the
// board rules; the M.2 sweep and a hung probe with a report stand-in that
// hands out one temperature per call; the Smart function key.
#include "lib/Linux/OSInfo/Summary.h"
#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"
#include "lib/common/BaseLibManage/DriveTemperatures.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "native/libdiskagent/tests/VirtualDrives.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/FakeTools.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelo::Linux::test {
namespace {

namespace fs = std::filesystem;
using kelo::test::driveFixture;
using kelo::test::expectPassed;
using kelo::test::TestNamespace;
using kelo::test::TestNamespaceOptions;

std::string direct(const std::string& port) { return std::string("PCH_") + SATA + "_" + port; }

class DriveTemperatureSweep : public DrivesHost {
protected:
    void SetUp() override {
        DrivesHost::SetUp();
        DriveTemperatures::resetForTest();
        SlowDisk::resetForTest();
        Summary::resetClassStateForTest();
        fs::copy_file(kelo::test::TempInstallRoot::sourceDir() + "/" +
                          std::string(kelo::Drives::DrivesTempCollectRulesPath),
                      root.file(std::string(kelo::Drives::DrivesTempCollectRulesPath)),
                      fs::copy_options::overwrite_existing);
        BaseLibClass::setServerBoardName("KRD7VBNC");  // "ALL" in the shipped rules
    }
    void TearDown() override {
        std::error_code ignored;
        for (const char* disk : {"sdd", "sde"}) fs::remove(dir(std::string("hold-") + disk), ignored);
        kelo::Drives::resetForTest();  // joins the probe threads
        SlowDisk::resetForTest();
        DriveTemperatures::resetForTest();
        DrivesHost::TearDown();
    }

    static void name(const std::map<std::string, std::string>& names) {
        for (const auto& [id, disk] : names) kelo::Drives::setDriveNameDict(id, disk);
    }
    static Value sweep(const std::string& key) {
        const Value reply = LibAdapter::getResourceInfo("Drives", key, false, false);
        EXPECT_EQ(reply["status"], 200) << reply.dump();
        return reply;
    }
    // The direct-disk sweep, then the usage summary that reads its figures.
    static Value sweptSummary() {
        sweep("PchTemp");
        kelo::test::FakeTools summaryTools;
        summaryTools.addPrinting("df", "", 1);
        summaryTools.addPrinting("grep", "", 1);
        Summary summary;
        summary.getAllInfo({});
        return summary.getJsonInfo();
    }
    size_t pausesOf(Clock::Duration length) {
        const auto all = recordedPauses();
        return static_cast<size_t>(std::count(all.begin(), all.end(), length));
    }

    // A report stand-in: each call prints the next temperature of the
    // device's list (temps-<disk>, one a line) and fails when none is left;
    // while hold-<disk> exists the call waits.
    void standIn() {
        root.write("bin/DiskHealth",
                   "#!/bin/sh\ndev=${2##*/}\necho \"$dev\" >> " + dir("calls") +
                       "\nwhile [ -e " + dir("hold-") + "$dev ]; do /bin/sleep 0.05; done\nf=" + dir("temps-") +
                       "$dev\n[ -s \"$f\" ] || exit 1\nn=$(/usr/bin/head -n 1 \"$f\")\n"
                       "/usr/bin/tail -n +2 \"$f\" > \"$f.rest\" && /bin/mv \"$f.rest\" \"$f\"\n"
                       "echo \"Current Drive Temperature:     $n C\"\n",
                   0755);
    }
    std::string dir(const std::string& file) const { return root.file("log/" + file); }
    void temperatures(const std::string& disk, const std::vector<int>& values) const {
        std::ofstream out(dir("temps-" + disk));
        for (int v : values) out << v << "\n";
    }
    size_t callsOf(const std::string& disk) const {
        std::ifstream in(dir("calls"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line == disk;
        return n;
    }
};

// A SAS drive with its current temperature in log page 0x0D, a SATA SSD
// with attribute 194 and a wear-out row.
nlohmann::json sasDrive(int celsius) {
    nlohmann::json d = driveFixture("sdb");
    char page[64];
    std::snprintf(page, sizeof page, "0d 00 00 0c 00 00 03 02 00 %02x 00 01 03 02 00 41", celsius);
    d["logPages"]["0d"] = page;
    return d;
}

nlohmann::json sataSsd(int celsius) {
    nlohmann::json d = driveFixture("sda");
    for (auto& attribute : d["attributes"])
        if (attribute[0] == 194) attribute[4] = celsius;
    d["attributes"].push_back({233, 50, 97, 97, 0, 0});
    return d;
}

TEST_F(DriveTemperatureSweep, DirectDisksOfVirtualDrivesReachTheSummary) {
    fs::copy_file(fs::path(kelo::test::TempInstallRoot::buildDir()) / "tests/DiskHealth_testbuild",
                  root.file("bin/DiskHealth"), fs::copy_options::overwrite_existing);
    ::setenv("KELO_DISKHEALTH_WAIT_MS", "60000", 1);
    // sdh sits on an M.2 port: "ALL" leaves it out, or the SSD figure were 50.
    name({{direct("ata4"), "sdd"}, {direct("ata5"), "sde"}, {direct("ata6"), "sdf"}, {direct("ata7"), "sdg"},
          {direct("ata1"), "sdh"}});
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sdd", sasDrive(41).dump()}, {"sde", sasDrive(38).dump()}, {"sdf", sasDrive(45).dump()},
                        {"sdg", sataSsd(33).dump()}, {"sdh", sataSsd(50).dump()}};
    // The body runs in a child process: everything it checks stays there.
    expectPassed(TestNamespace(options).run([this] {
        const Value json = sweptSummary();
        EXPECT_EQ(json["HDDPchMaxTempCelsius"], 45);
        EXPECT_EQ(json["HDDPchTopTempCelsiusList"], Value::array({41}));
        EXPECT_EQ(json["SSDPchMaxTempCelsius"], 33);
        EXPECT_EQ(json["SSDPchTopTempCelsiusList"], Value::array());
        // One pause of the shipped "IntervalTime" after each of the four probes.
        EXPECT_EQ(pausesOf(std::chrono::seconds(1)), 4u);
        // The child ends without the fixture's tear-down: join the probes here.
        kelo::Drives::resetForTest();
    }));
    ::unsetenv("KELO_DISKHEALTH_WAIT_MS");
}

// A SAS disk whose temperature page holds 0xFF has no reading: the HDD
// figure is the other disk's, never 255.
TEST_F(DriveTemperatureSweep, SasDiskWithoutAReadingStaysOutOfTheSummary) {
    fs::copy_file(fs::path(kelo::test::TempInstallRoot::buildDir()) / "tests/DiskHealth_testbuild",
                  root.file("bin/DiskHealth"), fs::copy_options::overwrite_existing);
    ::setenv("KELO_DISKHEALTH_WAIT_MS", "60000", 1);
    name({{direct("ata4"), "sdd"}, {direct("ata5"), "sde"}});
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sdd", sasDrive(41).dump()}, {"sde", sasDrive(0xFF).dump()}};
    expectPassed(TestNamespace(options).run([this] {
        EXPECT_EQ(sweptSummary()["HDDPchMaxTempCelsius"], 41);
        kelo::Drives::resetForTest();
    }));
    ::unsetenv("KELO_DISKHEALTH_WAIT_MS");
}

// A SATA SSD with these temperature attributes ([id, raw value]).
nlohmann::json sataSsdWith(const std::vector<std::pair<int, uint64_t>>& temperatures) {
    nlohmann::json d = driveFixture("sda");
    d["attributes"] = nlohmann::json::array({{1, 11, 100, 100, 0, 50}});
    for (const auto& [id, raw] : temperatures) d["attributes"].push_back({id, 34, 70, 60, raw, 0});
    d["attributes"].push_back({233, 50, 97, 97, 0, 0});
    return d;
}

// A SATA temperature byte outside 1..127 is no reading (smartctl reads it
// as a signed byte and its JSON gives no current temperature): such drives
// stay out of the summary and are served without a temperature. A drive
// with attribute 190 but no 194 counts with its 190.
TEST_F(DriveTemperatureSweep, SataTemperatureBytesThatAreNoReadingStayOutOfTheSummary) {
    fs::copy_file(fs::path(kelo::test::TempInstallRoot::buildDir()) / "tests/DiskHealth_testbuild",
                  root.file("bin/DiskHealth"), fs::copy_options::overwrite_existing);
    ::setenv("KELO_DISKHEALTH_WAIT_MS", "60000", 1);
    const nlohmann::json hot = sataSsdWith({{194, 0xC8}});
    const nlohmann::json unread = sataSsdWith({{190, 0xFF}, {194, 0xFF}});
    name({{direct("ata4"), "sdd"}, {direct("ata5"), "sde"}, {direct("ata6"), "sdf"}});
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sdd", hot.dump()}, {"sde", unread.dump()}, {"sdf", sataSsdWith({{190, 35}}).dump()},
                        {"sda", hot.dump()}, {"sdb", unread.dump()}};
    expectPassed(TestNamespace(options).run([this] {
        Value highest;
        for (const char* disk : {"sdd", "sde", "sdf"}) {
            const Value tool =
                Value::parse(kelo::test::smartctl({"-d", "sat", "-A", "-j", std::string("/dev/") + disk}));
            const Value current =
                tool.contains("temperature") ? tool["temperature"].value("current", Value()) : Value();
            if (!current.is_null() && (highest.is_null() || current > highest)) highest = current;
        }
        ASSERT_EQ(highest, 35) << "smartctl reads only the 190 drive";
        const Value summary = sweptSummary();
        EXPECT_EQ(summary["SSDPchMaxTempCelsius"], highest);
        EXPECT_EQ(summary["SSDPchTopTempCelsiusList"], Value::array());
        EXPECT_TRUE(summary["HDDPchMaxTempCelsius"].is_null()) << summary["HDDPchMaxTempCelsius"];

        for (const std::string& id : {PCH_SDA, PCH_SDB}) {
            const Value drive = record(id);
            EXPECT_TRUE(drive["Temperature"].is_null()) << id << " " << drive["Temperature"];
            EXPECT_TRUE(drive["DriveTemperature"].is_null()) << id << " " << drive["DriveTemperature"];
            ASSERT_TRUE(drive["AttributeItemList"].is_array()) << id << " the report was read";
            for (const Value& item : drive["AttributeItemList"]) {
                if (item["ID#"] != 190 && item["ID#"] != 194) continue;
                EXPECT_TRUE(item["RAW_VALUE"].is_null()) << id << item.dump();
            }
        }
        kelo::Drives::resetForTest();
    }));
    ::unsetenv("KELO_DISKHEALTH_WAIT_MS");
}

TEST_F(DriveTemperatureSweep, BoardRulesChooseTheDisks) {
    name({{direct("ata1"), "sda"}, {direct("ata4"), "sdb"}, {std::string("PCH_0000:af:00.0_host3"), "sdc"},
          {std::string("PCH_0000:af:00.0_host4"), "sdd"}, {std::string("RAID_0000:af:00.0_Slot3"), "sde"}});
    const std::string ports = R"({"0000:AF:00.0": ["host3"], "0000:00:17.0": ["ata1"]})";
    struct Case {
        std::string rules;  // empty: no file
        std::string board;
        std::vector<std::string> disks;
    } cases[] = {
        {R"({"IntervalTime": 0, "ServerBoard": {"B1": "ALL"}})", "B1", {"sdb", "sdc", "sdd"}},
        {R"({"IntervalTime": 0, "ServerBoard": {"B1": )" + ports + "}}", "B1", {"sda", "sdc"}},
        {R"({"IntervalTime": 0, "ServerBoard": {"B1": "ALL"}})", "B2", {}},
        {R"({"ServerBoard": {"B1": "ALL"}})", "B1", {}},
        {R"({"IntervalTime": 0, "ServerBoard": ["B1"]})", "B1", {}},
        {"", "B1", {}},
    };
    const std::string path = root.file(std::string(kelo::Drives::DrivesTempCollectRulesPath));
    for (const auto& c : cases) {
        fs::remove(path);
        if (!c.rules.empty()) root.write(std::string(kelo::Drives::DrivesTempCollectRulesPath), c.rules);
        BaseLibClass::setServerBoardName(c.board);
        Drives fresh;  // the rules are read at an object's first sweep
        EXPECT_EQ(fresh.getPchDriveName(), c.disks) << c.rules << " " << c.board;
    }
}

TEST_F(DriveTemperatureSweep, M2PairGivesTheHotterTrimmedMean) {
    standIn();
    const std::vector<int> warm{30, 31, 35, 40, 31, 30, 32, 33};  // 32.0 without 30 and 40
    struct Case {
        std::vector<int> second;
        std::set<std::string> slow;
        Value expected;
        size_t secondCalls;
    } cases[] = {
        {{31, 31, 32, 32, 31, 32, 32, 31}, {}, 32, 8},   // 31.5 against 32.0
        {{20, 20, 20, 20, 20, 20, 20, 20}, {}, 32, 8},   // a mixed mean would give 26
        {{20, 20, 20, 20, 20, 20, 20, 20}, {"sdc"}, 32, 1},  // only the first probe of a slow disk
        {{20, 20, 20}, {}, 32, 8},                           // a failing probe adds nothing
        {{}, {"sdb", "sdc"}, 32768, 0},
    };
    name({{direct("ata1"), "sdb"}, {direct("ata2"), "sdc"}, {direct("ata5"), "sdd"}});
    for (const auto& c : cases) {
        const std::string context = ::testing::PrintToString(c.second) + " slow " + ::testing::PrintToString(c.slow);
        fs::remove(dir("calls"));
        temperatures("sdb", warm);
        temperatures("sdc", c.second);
        SlowDisk::resetForTest();
        for (const char* disk : {"sdb", "sdc"})
            SlowDisk::setDriveNameDict(disk, direct("ata1"), c.slow.contains(disk) ? SlowDisk::slowDiskFlag
                                                                                  : SlowDisk::unSlowDiskFlag);
        sweep("M2PchTemp");
        EXPECT_EQ(DriveTemperatures::current().M2PchMaxTemp, c.expected) << context;
        EXPECT_EQ(callsOf("sdc"), c.secondCalls) << context;
        EXPECT_EQ(callsOf("sdb"), c.slow.contains("sdb") ? 0u : 8u) << context;
    }
    EXPECT_EQ(callsOf("sleep"), 0u);
}

TEST_F(DriveTemperatureSweep, M2SweepNeedsExactlyTwoDisksAndAReading) {
    standIn();
    DriveTemperatures::setM2PchMaxTemp(77);
    name({{direct("ata1"), "sdb"}, {direct("ata2"), "sdc"}, {direct("ata3"), "sdd"}});
    sweep("M2PchTemp");
    EXPECT_EQ(DriveTemperatures::current().M2PchMaxTemp, 77);
    EXPECT_EQ(callsOf("sdb"), 0u);

    kelo::Drives::resetForTest();
    name({{direct("ata1"), "sdb"}, {direct("ata2"), "sdc"}});
    sweep("M2PchTemp");  // no temperature lists: every probe fails
    EXPECT_TRUE(DriveTemperatures::current().M2PchMaxTemp.is_null());
    EXPECT_EQ(callsOf("sdb") + callsOf("sdc"), 16u);
    EXPECT_EQ(pausesOf(kelo::Drives::M2_PROBE_PAUSE), 16u);
}

// A probe held past its wait: the sweep goes on without it and the next
// sweep leaves its disk out while it runs.
TEST_F(DriveTemperatureSweep, HeldProbeIsSkippedWhileItRuns) {
    FakeClock& clock = fakeClock();
    standIn();
    name({{direct("ata4"), "sdd"}, {direct("ata5"), "sde"}});
    temperatures("sdd", {50});
    temperatures("sde", {38, 39});
    root.write("log/hold-sdd", "");
    kelo::test::LogCapture logs;
    std::thread first([] { sweep("PchTemp"); });
    // The wait ends by the clock only once the held probe is in the stand-in.
    EXPECT_TRUE(kelo::test::eventually([&] { return callsOf("sdd") == 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(clock.awaitSleepers(1, std::chrono::seconds(60)));
    clock.advance(kelo::Drives::DiskHealthThreadWaitTime);
    first.join();
    EXPECT_EQ(DriveTemperatures::current().HDDPchMaxTemp, 38);

    sweep("PchTemp");
    EXPECT_EQ(DriveTemperatures::current().HDDPchMaxTemp, 39);
    EXPECT_TRUE(logs.contains("get sdd smart timeout.", log::Level::Debug));
    EXPECT_EQ(callsOf("sdd"), 1u);
    EXPECT_EQ(callsOf("sde"), 2u);
}

// The Smart key refreshes the report of a drive already read, at most
// hourly; a drive this object has not read runs no report.
TEST_F(DriveTemperatureSweep, SmartKeyRefreshesHourly) {
    FakeClock& clock = fakeClock();
    const std::string calls = dir("smart_calls");
    root.write("bin/DiskHealth",
               "#!/bin/sh\necho \"$*\" >> " + calls +
                   "\necho 'ID# ATTRIBUTE_NAME FLAG VALUE WORST THRESH TYPE UPDATED WHEN_FAILED RAW_VALUE'\n"
                   "echo '194 DISK_TEMPERATURE_CELSIUS 0x0022 070 060 000 Old_age Always - 31'\n",
               0755);
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sda", driveFixture("sda").dump()}, {"sdb", driveFixture("sdb").dump()}};
    auto count = [&] {
        std::ifstream in(calls);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    expectPassed(TestNamespace(options).run([&] {
        auto smart = [](const std::string& id) {
            return LibAdapter::libTimerInterface("Drives", "Smart", false, nullptr, nullptr, {id});
        };
        EXPECT_EQ(smart(PCH_SDA)["status"], 200);  // not cached yet: the full reading runs
        EXPECT_EQ(count(), 1u);
        EXPECT_EQ(smart(PCH_SDA)["message"]["DriveTemperature"], 31);
        EXPECT_EQ(count(), 1u);
        clock.advance(std::chrono::seconds(3601));
        EXPECT_EQ(smart(PCH_SDA)["status"], 200);
        EXPECT_EQ(count(), 2u);
    }));
    Drives unread;
    EXPECT_EQ(unread.getSmartInfo(CallArgs{Value(PCH_SDB)}), Value::array({200, "OK"}));
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(unread.getSmartInfo(CallArgs{Value(7)})[0], 404);
}

// The slow timers start one interval after the timers start, so that their
// first run holds back no service started after the timers.
TEST(DriveTemperatureTimers, ShippedSlowTimersAreDelayed) {
    const auto timers = JsonFile::load(kelo::test::TempInstallRoot::sourceDir() + "/config/Monitor.ini");
    ASSERT_TRUE(timers);
    const std::pair<const char*, const char*> rows[] = {
        {"PchMaxTemperature", "Drives_PchTemp"}, {"M2MaxTemperature", "Drives_M2PchTemp"}, {"SlowDisk", "SlowDisk_All"}};
    for (const auto& [timer, action] : rows) {
        ASSERT_TRUE(timers->contains(timer)) << timer;
        EXPECT_EQ((*timers)[timer]["delay"], true) << timer;
        EXPECT_TRUE((*timers)[timer]["action"].contains(action)) << timer;
    }
}

}  // namespace
}  // namespace kelo::Linux::test
