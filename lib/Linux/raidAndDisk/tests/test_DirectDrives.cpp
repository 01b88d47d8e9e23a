// Direct disks read through the real libdiskagent.so and the linked
// interposer from the virtual drives of a private /dev (sda a SATA solid-
// state drive, sdb a SAS drive), named by the fixture sysfs of DrivesHost.
#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"
#include "native/libdiskagent/tests/VirtualDrives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace kelo::Linux::test {
namespace {

using kelo::test::driveFixture;
using kelo::test::expectPassed;
using kelo::test::TestNamespace;
using kelo::test::TestNamespaceOptions;

class DirectDrives : public DrivesHost {
protected:
    static TestNamespaceOptions privateDev() {
        TestNamespaceOptions options;
        options.privateDev = true;
        options.devFiles = {{"sda", driveFixture("sda").dump()}, {"sdb", driveFixture("sdb").dump()}};
        return options;
    }
};

TEST_F(DirectDrives, IdentityStateAndLinkRates) {
    expectPassed(TestNamespace(privateDev()).run([this] {
        const Value sata = record(PCH_SDA);
        const Value expected{{"Model", "VD-SATA-SSD 480G"},
                             {"SerialNumber", "VDS0001A"},
                             {"FirmwareVersion", "FW01VD20"},
                             {"Protocol", "SATA"},
                             {"MediaType", "SSD"},
                             {"RotationalSpeedRpm", 0},
                             {"CapacityBytes", 937703088ull * 512},
                             {"BlockSizeBytes", 512},
                             {"GUID", "5001b44a1b2c3d4e"},
                             {"CapableSpeedGbs", 6.0},
                             {"NegotiatedSpeedGbs", 6.0},
                             {"Location", nullptr},
                             {"OSDriveName", "sda"},
                             {"RootBDF", SATA},
                             {"BDF", "ata3"},
                             {"localisPMC", false}};
        for (const auto& [key, value] : expected.items()) EXPECT_EQ(sata[key], value) << key;
        EXPECT_TRUE(sata["Status"].is_string()) << sata["Status"].dump();
        EXPECT_EQ(sata["TestStatus"], "Completed without error");

        const Value sas = record(PCH_SDB);
        EXPECT_EQ(sas["Protocol"], "SAS");
        EXPECT_EQ(sas["Model"], "VD-SAS-1200");
        EXPECT_EQ(sas["SerialNumber"], "VDB0002");
        EXPECT_EQ(sas["RotationalSpeedRpm"], 10000);
        EXPECT_EQ(sas["MediaType"], "HDD");
        EXPECT_EQ(sas["CapacityBytes"], 2344225968ull * 512);
        EXPECT_EQ(kelo::Drives::getDriveNameDict(), (Value{{PCH_SDB, "sdb"}, {PCH_SDA, "sda"}}));
    }));
}

// The firmware of a SATA disk comes from its IDENTIFY data, whatever its
// rotation; the translator's INQUIRY revision holds its last 4 characters.
// A SAS disk whose temperature page holds 0xFF has no temperature.
TEST_F(DirectDrives, FirmwareOfSataDisksAndAbsentSasTemperature) {
    installReportPrinter();
    nlohmann::json spinning = driveFixture("sda");
    spinning["ata"]["rotation"] = 7200;
    spinning["ata"]["firmware"] = "F4K00001";
    nlohmann::json sas = driveFixture("sdb");
    sas["logPages"]["0d"] = "0d 00 00 0c 00 00 03 02 00 ff 00 01 03 02 00 ff";
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sda", spinning.dump()}, {"sdb", sas.dump()}};
    expectPassed(TestNamespace(options).run([this] {
        const Value sata = record(PCH_SDA);
        EXPECT_EQ(sata["MediaType"], "HDD");
        EXPECT_EQ(sata["FirmwareVersion"], "F4K00001");
        const Value disk = record(PCH_SDB);
        EXPECT_TRUE(disk["Temperature"].is_null()) << disk["Temperature"];
        EXPECT_TRUE(disk["DriveTemperature"].is_null()) << disk["DriveTemperature"];
        EXPECT_TRUE(disk["TripTemperature"].is_null()) << disk["TripTemperature"];
        EXPECT_EQ(disk["ElementsInGrownDefectList"], 5) << "the report was read";
    }));
}

// The factory page's power-on counter of 10 bytes, the only power-on
// figure of the disk: read whole, 3600 minutes are 60 hours; beyond 64 bits
// it is no figure, never the 60 hours of its low 8 bytes.
TEST_F(DirectDrives, SasPowerOnCounterLongerThan8Bytes) {
    installReportPrinter();
    const std::pair<const char*, Value> cases[] = {
        {"00 00 00 00 00 00 00 00 0e 10", 60.0},
        {"01 00 00 00 00 00 00 00 0e 10", nullptr},
    };
    for (const auto& [counter, hours] : cases) {
        nlohmann::json sas = driveFixture("sdb");
        sas["logPages"]["3e"] = std::string("3e 00 00 16 00 00 03 0a ") + counter + " 00 08 03 04 00 00 00 3c";
        TestNamespaceOptions options;
        options.privateDev = true;
        options.devFiles = {{"sda", driveFixture("sda").dump()}, {"sdb", sas.dump()}};
        kelo::Drives::resetForTest();
        LibAdapter::deleteClassObjectByItems("Drives", {PCH_SDB});
        expectPassed(TestNamespace(options).run([&, hours = hours] {
            const Value disk = record(PCH_SDB);
            EXPECT_EQ(disk["ElementsInGrownDefectList"], 5) << "the report was read";
            EXPECT_EQ(disk["HoursOfPoweredUp"], hours) << disk["HoursOfPoweredUp"];
            EXPECT_EQ(disk["PowerOnHours"], hours) << disk["PowerOnHours"];
            EXPECT_EQ(disk["MinutesUntilNextInternalSMARTTest"], 60);
        }), counter);
    }
}

// A SATA SSD is first asked for the maker's 0xCF log; a drive that has the
// log keeps being asked for it, one that has not is asked without.
TEST_F(DirectDrives, SmartReportAsksForTheMakersLogWhileTheDriveHasIt) {
    FakeClock& clock = fakeClock();
    const std::string table =
        "SMART Attributes Data Structure revision number: 16\n"
        "ID# ATTRIBUTE_NAME FLAG VALUE WORST THRESH TYPE UPDATED WHEN_FAILED RAW_VALUE\n"
        "194 DISK_TEMPERATURE_CELSIUS 0x0022 070 060 000 Old_age Always - 30\n";
    const std::string cf =
        "LOG PAGE 0XCF TOVANE SMART ATTRIBUTES DATA REVISION NUMBER: 0x0001\n"
        "Tovane Defined SMART Attributes of 0xCF Log:\n"
        "1 CF_WRITTEN 0x0000 100 100 000 Old_age Always - 7\n";
    root.write("log/table", table);
    root.write("log/cf", cf);
    const std::string calls = root.file("log/diskhealth_calls");
    for (const bool hasLog : {true, false}) {
        std::filesystem::remove(calls);
        root.write("bin/DiskHealth",
                   "#!/bin/sh\necho \"$* ${SUPPORT_TV_SMART_0xCF:-none}\" >> " + calls + "\n/bin/cat " +
                       root.file("log/table") + "\n" +
                       (hasLog ? "[ -n \"$SUPPORT_TV_SMART_0xCF\" ] && /bin/cat " + root.file("log/cf") + "\n" : "") +
                       "exit 0\n",
                   0755);
        kelo::Drives::resetForTest();
        LibAdapter::deleteClassObjectByItems("Drives", {PCH_SDA});
        expectPassed(TestNamespace(privateDev()).run([&] {
            const Value first = record(PCH_SDA);
            EXPECT_EQ(first["DriveTemperature"], 30);
            EXPECT_EQ(first["TovaneSpecificLogPages"].size(), hasLog ? 1u : 0u) << first["TovaneSpecificLogPages"];
            EXPECT_EQ(first["TovaneDefinedAttributesItemsNumeber"], hasLog ? Value(1) : Value()) << hasLog;
            clock.advance(std::chrono::seconds(3601));
            record(PCH_SDA);
        }));
        std::ifstream log(calls);
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        EXPECT_EQ(lines, (std::vector<std::string>{"PCH /dev/sda true", hasLog ? "PCH /dev/sda true" : "PCH /dev/sda none"}))
            << hasLog;
    }
}

// The real report printer on a virtual SATADOM module: readings within the
// hour run it once; the first run asks for the maker's log (the drive's log
// directory is read), and since a direct disk's report shows no 0xCF section
// the next run asks without, until another drive takes the slot. The
// report's wear-out and hours give the module's remaining life, 8.33
// months, once the model is known.
TEST_F(DirectDrives, ReportPrinterOnAVirtualDrive) {
    FakeClock& clock = fakeClock();
    installReportPrinter();
    ASSERT_TRUE(root.exists("lib/common/config/SATADOM.ini")) << "the shipped thresholds";
    nlohmann::json sda = driveFixture("sda");
    sda["ata"]["model"] = "VD-SATADOM 32G";
    sda["attributes"] = nlohmann::json::parse(
        "[[1, 11, 100, 100, 0, 50], [9, 50, 99, 99, 12000, 0], [194, 34, 70, 60, 30, 0], [233, 50, 40, 40, 0, 0]]");
    sda["gpLogs"] = {{"cf", 1}};
    const std::string log = root.file("log/sda.log");
    sda["log"] = log;
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sda", sda.dump()}};
    auto directoryReads = [&] {
        const auto cdbs = kelo::test::loggedCdbs(log);
        return std::count(cdbs.begin(), cdbs.end(), "85090e00000001000000000000a02f00");
    };
    expectPassed(TestNamespace(options).run([&] {
        const Value first = record(PCH_SDA);
        EXPECT_EQ(first["DriveTemperature"], 30);
        EXPECT_EQ(first["PowerOnHours"], 12000);
        EXPECT_FALSE(first.contains("MediaWearout"));
        EXPECT_EQ(directoryReads(), 1);

        // Only a new report shows the drive's new temperature.
        nlohmann::json warmer = sda;
        warmer["attributes"][2][4] = 31;
        std::ofstream("/dev/sda", std::ios::trunc) << warmer.dump();
        clock.advance(std::chrono::minutes(59));
        const Value second = record(PCH_SDA);
        EXPECT_EQ(second["DriveTemperature"], 30) << "within the hour";
        EXPECT_EQ(second["Model"], "VD-SATADOM 32G");
        EXPECT_EQ(second["PredictiveDetailStatus"], 1);
        EXPECT_EQ(second["FaultDetailStatus"], 0);

        clock.advance(std::chrono::minutes(2));
        EXPECT_EQ(record(PCH_SDA)["DriveTemperature"], 31);
        EXPECT_EQ(directoryReads(), 1) << "asked without the maker's log";

        // Another drive in the slot is asked for it again.
        nlohmann::json swapped = warmer;
        swapped["ata"]["serial"] = "VDS0009Z";
        std::ofstream("/dev/sda", std::ios::trunc) << swapped.dump();
        auto kept = LibAdapter::getClassObjectByItems("Drives", {PCH_SDA});
        ASSERT_TRUE(kept);
        EXPECT_EQ(static_cast<Drives&>(*kept).getDynamicInfo({PCH_SDA}), Value::array({400, "SN has changed"}));
        clock.advance(std::chrono::minutes(61));
        record(PCH_SDA);
        EXPECT_EQ(directoryReads(), 2);
    }));
}

// Raw values whose upper bytes are not zero, as the drive record serves
// them and as smartctl's default decoding reads the same bytes.
TEST_F(DirectDrives, SataRawValuesReadAsSmartctlReadsThem) {
    installReportPrinter();
    nlohmann::json sda = driveFixture("sda");
    // One attribute of each raw form smartctl's default table has (all 48
    // bits, low 24, low 16, 16 with an average, the temperature byte), each
    // with upper bytes set: 190 with its range in the bytes above it.
    sda["attributes"] = nlohmann::json::parse(R"([
        [1, 11, 100, 100, 112516402455057, 50],
        [3, 3, 97, 97, 33554778, 21],
        [5, 51, 100, 100, 4294967299, 10],
        [9, 50, 99, 99, 83890740, 0],
        [190, 34, 70, 60, 2431269, 0],
        [193, 50, 100, 100, 4294967297, 0],
        [194, 34, 70, 60, 292, 0],
        [196, 50, 100, 100, 65538, 0],
        [197, 50, 100, 100, 8589934596, 0],
        [198, 50, 100, 100, 12884901894, 0],
        [240, 50, 100, 100, 41406747159014, 0],
        [241, 50, 100, 100, 281474976710655, 0]])");
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sda", sda.dump()}};
    expectPassed(TestNamespace(options).run([this] {
        const auto tool = kelo::test::smartctlRawValues(kelo::test::smartctl({"-d", "sat", "-A", "/dev/sda"}));
        ASSERT_EQ(tool.size(), 12u) << "smartctl read the table";
        const Value drive = record(PCH_SDA);
        std::map<int, Value> served;
        for (const Value& item : drive["AttributeItemList"]) served[item["ID#"].get<int>()] = item["RAW_VALUE"];
        for (const auto& [id, raw] : tool) EXPECT_EQ(served[id], Value(std::stoll(raw))) << "attribute " << id;
        EXPECT_EQ(drive["Temperature"], Value(std::stoll(tool.at(194))));
        EXPECT_EQ(drive["DriveTemperature"], Value(std::stoll(tool.at(194))));
        EXPECT_EQ(drive["PowerOnHours"], Value(std::stoll(tool.at(9))));
    }));
}

// SMART READ DATA answered with CHECK CONDITION but no sense: the read
// failed, so the drive is not served as healthy from a zeroed buffer.
TEST_F(DirectDrives, FailedSmartReadIsNotServedAsHealthy) {
    installReportPrinter();
    nlohmann::json sda = driveFixture("sda");
    sda["inject"] = nlohmann::json::array({{{"cdb", "85080e00d0"}, {"status", 2}, {"driver", 8}, {"short", 0}}});
    TestNamespaceOptions options;
    options.privateDev = true;
    options.devFiles = {{"sda", sda.dump()}, {"sdb", driveFixture("sdb").dump()}};
    expectPassed(TestNamespace(options).run([this] {
        const Value drive = record(PCH_SDA);
        EXPECT_EQ(drive["SerialNumber"], "VDS0001A") << "the drive itself answers";
        EXPECT_NE(drive["PredictionState"], 2) << drive["PredictionState"];
        EXPECT_EQ(drive["PredictionState"], 1) << "cannot be determined";
        EXPECT_EQ(drive["PredictionSate"], 1);
        EXPECT_TRUE(drive["AttributeItemList"].is_null()) << drive["AttributeItemList"].dump();
    }));
}

TEST_F(DirectDrives, ChangedSerialNumberLeavesAndReentersTheInventory) {
    expectPassed(TestNamespace(privateDev()).run([this] {
        EXPECT_EQ(record(PCH_SDA)["SerialNumber"], "VDS0001A");
        events->clear();
        nlohmann::json swapped = driveFixture("sda");
        swapped["ata"]["serial"] = "VDS0009Z";
        std::ofstream("/dev/sda", std::ios::trunc) << swapped.dump();

        auto kept = LibAdapter::getClassObjectByItems("Drives", {PCH_SDA});
        ASSERT_TRUE(kept);
        auto& drive = static_cast<Drives&>(*kept);
        EXPECT_EQ(drive.getDynamicInfo({PCH_SDA}), Value::array({400, "SN has changed"}));
        const auto pushes = events->summary();
        ASSERT_GE(pushes.size(), 2u);
        EXPECT_EQ(pushes[0], Value::array({"ResourceRemoved", "Drives", PCH_SDA}));
        EXPECT_EQ(pushes[1], Value::array({"ResourceAdded", "Drives", PCH_SDA}));
        EXPECT_EQ(drive.getDynamicInfo({PCH_SDA}), Value::array({200, "OK"})) << "once";
    }));
}

}  // namespace
}  // namespace kelo::Linux::test
