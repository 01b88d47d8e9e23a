// The agent resource against a fixture sysfs tree and the shipped Kelo.ini.
#include "lib/Linux/agent/Kelo.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "testsupport/FakeTools.h"
#include "testsupport/HostFixture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelo::Linux {
namespace {

// Gives each test its own install root, sysfs tree and date tool, so the results do not depend on
// the drivers of the machine. SetUp lists three driver names; lnk_edma comes last and is therefore
// the one whose version and devices are read.
class KeloTest : public ::testing::Test {
protected:
    void SetUp() override {
        // State held by the class rather than by an object would carry over between tests, so it
        // is reset both before and after each one.
        BaseLibClass::resetClassStateForTest();
        HostRoots roots;
        roots.sys = host.sys();
        HostPaths::setRootsForTest(roots);
        root.write("lib/Linux/config/lib.ini", R"({"DriverName": ["lnk_cdev", "lnk_veth", "lnk_edma"]})");
        tools.add("date", "echo '-05:00'");
    }
    void TearDown() override {
        HostPaths::resetRootsForTest();
        BaseLibClass::resetClassStateForTest();
    }

    // A device bound to the driver, as sysfs links it.
    void bindDevice(const std::string& driver, const std::string& address, const std::string& vendor,
                    const std::string& device) {
        const std::string dir = "sys/module/" + driver + "/drivers/pci:" + driver + "/" + address + "/";
        host.write(dir + "vendor", vendor + "\n");
        host.write(dir + "device", device + "\n");
        host.write(dir + "subsystem_vendor", "0x1f5a\n");
        host.write(dir + "subsystem_device", "0x0100\n");
    }

    Value read() {
        // A new object for each call, so ids kept by an earlier one cannot appear in the result.
        Kelo kelo;
        EXPECT_TRUE(kelo.getAllInfo({}).is_null());
        return kelo.getJsonInfo();
    }

    test::TempInstallRoot root;
    test::HostFixture host;
    test::FakeTools tools;
};

TEST_F(KeloTest, UnloadedDriverGivesEveryEntryWithoutVersionAndNoIds) {
    // The fixture has no version file for lnk_edma, so the version is null in all three entries
    // and getDriverInfo sets the four ids to null.
    const Value info = read();
    EXPECT_EQ(info["FirmwareVersion"], "1.0.0");
    EXPECT_EQ(info["DateTimeLocalOffset"], "-05:00");
    ASSERT_EQ(info["DriverInfo"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info["DriverInfo"][i]["ID"], i + 1);
        EXPECT_TRUE(info["DriverInfo"][i]["DriverVersion"].is_null());
    }
    EXPECT_EQ(info["DriverInfo"][2]["DriverName"], "lnk_edma");
    for (const char* key : {"VendorID", "DeviceID", "SubsystemVendorID", "SubsystemDeviceID"})
        EXPECT_TRUE(info[key].is_null()) << key;
}

TEST_F(KeloTest, LoadedDriverGivesItsVersionToEveryEntryAndOneIdLinePerBoundDevice) {
    host.write("sys/module/lnk_edma/version", "1.2.3\n");
    bindDevice("lnk_edma", "0000:3b:00.0", "0x1f5a", "0x2001");
    bindDevice("lnk_edma", "0000:3c:00.0", "0x1f5a", "0x2002");
    // The driver's link to its module holds no vendor file: not a device.
    host.mkdir("sys/module/lnk_edma/drivers/pci:lnk_edma/module");
    const Value info = read();
    // Only lnk_edma has a version file, yet lnk_cdev and lnk_veth show 1.2.3 too, because the last
    // name's version is copied to each entry.
    for (const auto& entry : info["DriverInfo"]) EXPECT_EQ(entry["DriverVersion"], "1.2.3");
    // Equal vendors are not merged: two devices give two lines, so the second line here and the
    // second line of DeviceID describe the same device.
    EXPECT_EQ(info["VendorID"], "0x1f5a\n0x1f5a");
    EXPECT_EQ(info["DeviceID"], "0x2001\n0x2002");
    EXPECT_EQ(info["SubsystemDeviceID"], "0x0100\n0x0100");
}

TEST_F(KeloTest, IdsAreKeptUntilTheDriverGoesAway) {
    host.write("sys/module/lnk_edma/version", "1.2.3\n");
    bindDevice("lnk_edma", "0000:3b:00.0", "0x1f5a", "0x2001");
    Kelo kelo;
    kelo.getAllInfo({});
    EXPECT_EQ(kelo.attribute("DeviceID"), "0x2001");
    // The new value stays unseen in the next call, because VendorID is already set and
    // readDeviceIds is skipped.
    host.write("sys/module/lnk_edma/drivers/pci:lnk_edma/0000:3b:00.0/device", "0x9999\n");
    kelo.getAllInfo({});
    EXPECT_EQ(kelo.attribute("DeviceID"), "0x2001");
    // With the version gone the ids become null, which lets the last call of this test read them
    // again.
    host.remove("sys/module/lnk_edma/version");
    kelo.getAllInfo({});
    EXPECT_TRUE(kelo.attribute("DeviceID").is_null());
    host.write("sys/module/lnk_edma/version", "1.2.4\n");
    kelo.getAllInfo({});
    // 0x9999 has been in the file since the second call, but is picked up only after the ids were
    // cleared and a version returned.
    EXPECT_EQ(kelo.attribute("DeviceID"), "0x9999");
}

TEST_F(KeloTest, DriverNamesThatAreNoModuleNamesAreNeverLookedUp) {
    // The dots and slashes fail isModuleName, so no path is built from the name. The entry is
    // still listed, with a null version.
    root.write("lib/Linux/config/lib.ini", R"({"DriverName": ["../../etc"]})");
    host.write("sys/etc/version", "9\n");
    const Value info = read();
    EXPECT_TRUE(info["DriverInfo"][0]["DriverVersion"].is_null());
}

TEST_F(KeloTest, MissingDriverListLeavesTheDriverMembersAsTheyAre) {
    root.write("lib/Linux/config/lib.ini", R"({"Manufacturer": {}})");
    const Value info = read();
    // Without a DriverName key getDriverInfo returns early, so this is still the empty array set
    // by the constructor.
    EXPECT_EQ(info["DriverInfo"], Value::array());
}

TEST_F(KeloTest, VersionFollowsKeloIni) {
    // The section is there but has no Kelo_version, which gives null, as does the missing file in
    // the next step.
    root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=kelo\n");
    EXPECT_TRUE(read()["FirmwareVersion"].is_null());
    std::filesystem::remove(root.file("config/Kelo.ini"));
    EXPECT_TRUE(read()["FirmwareVersion"].is_null());
    root.write("config/Kelo.ini", "[Other]\nKelo_version=2\n");
    Kelo kelo;
    // A file without the Kelo_System section is treated differently from a missing file: the call
    // throws instead of giving null.
    EXPECT_THROW(kelo.getAllInfo({}), KeloException);
}

}  // namespace
}  // namespace kelo::Linux
