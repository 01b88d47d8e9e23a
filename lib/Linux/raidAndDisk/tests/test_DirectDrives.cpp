// Direct disks read through the real libdiskagent.so and the linked
// interposer from the virtual drives of a private /dev (sda a SATA solid-
// state drive, sdb a SAS drive), named by the fixture sysfs of DrivesHost.
#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"
#include "native/libdiskagent/tests/VirtualDrives.h"

#include <gtest/gtest.h>

#include <fstream>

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
