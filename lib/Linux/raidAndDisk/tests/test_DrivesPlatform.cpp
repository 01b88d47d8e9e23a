// The storage-platform check of the drive collector: the tool stand-ins
// for the product and board names and the SCSI hosts, and the board query
// over the real IPMI channel to the BMC simulator.
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

namespace kelo::Linux::test {
namespace {

using namespace std::chrono_literals;
using kelo::sim::BmcSimulator;
using kelo::sim::Command;

class DrivesPlatform : public DrivesHost {
protected:
    void SetUp() override {
        DrivesHost::SetUp();
        HostPaths::setRootsForTest(host.roots());
    }
    void TearDown() override {
        // The device is still null when a test ends before connect() made it. The client stops and
        // the transport is cleared before the simulator goes, so the client does not lose its peer
        // while it is running.
        if (device) device->stopRequest();
        setIpmiTransport(nullptr);
        simulator.stop();
        DrivesHost::TearDown();
    }
    // The simulator has to listen before the device starts, and the wait ensures the connection
    // stands before the first query is sent. The 30 seconds are only an upper bound.
    void connect(bool ravol) {
        simulator.updateState([ravol](kelo::sim::BmcState& s) { s.ravolBoard = ravol; });
        simulator.start();
        device = std::make_shared<CharDevice>(CharDeviceSettings{socketPath, "cdev"});
        ASSERT_TRUE(device->startRequest().ok());
        ASSERT_TRUE(simulator.waitForConnections(1, 30s));
    }

    // The order of these members matters: socketPath is built from dir and simulator from
    // socketPath. Destruction runs in reverse, so the directory outlives the simulator.
    kelo::test::TempDir dir{"/tmp/kelo-drives-"};
    std::string socketPath = dir.file("ipmi.sock");
    BmcSimulator simulator{socketPath};
    std::shared_ptr<CharDevice> device;
};

TEST_F(DrivesPlatform, InHouseDriverPlatformSetsItsFlagAndBoard) {
    connect(false);
    tools.answer("ipmitool", "fru", " Product Name          : Merrow Q9\n");
    tools.answer("dmidecode", "t1", "\tProduct Name: Varnel 200 (Model 8Q10)\n");
    tools.answer("lsscsi", "H", "[0]    pesk_layer\n");
    ASSERT_EQ(drives()->getAllInfo({}), pair(0, "OK"));
    auto& env = BaseLibClass::storageEnv();
    EXPECT_TRUE(env.IsEnvChecked.load());
    EXPECT_TRUE(env.IsQuilla.load());
    EXPECT_FALSE(env.IsSorvikWithDrive.load());
    // The board is the model inside the brackets of the type 1 product name: "Varnel 200 (Model
    // 8Q10)" gives 8Q10.
    EXPECT_EQ(BaseLibClass::BaseBoard(), "8Q10");
    EXPECT_TRUE(simulator.received(Command::BoardQuery).empty());
    ASSERT_FALSE(tools.calls("dmidecode").empty());
    EXPECT_EQ(tools.calls("dmidecode").front(), "-t 1") << "no board name asked for the board query";

    // Once per process.
    ASSERT_EQ(drives()->getAllInfo({}), pair(0, "OK"));
    EXPECT_EQ(tools.calls("ipmitool").size(), 1u);
}

TEST_F(DrivesPlatform, BoardQueryDecidesTheDriveFilePlatform) {
    struct Case {
        const char* what;
        bool ravol;
        bool driveFile;
        bool flag;
    } cases[] = {
        {"drive file, other board", false, true, true},
        {"older board variant", true, true, false},
        {"no drive file", false, false, false},
    };
    connect(false);
    size_t asked = 0;
    for (const auto& c : cases) {
        // The platform check runs once per process, so without this reset the second and third
        // case would see the flags of the first.
        BaseLibClass::resetClassStateForTest();
        simulator.updateState([&](kelo::sim::BmcState& s) { s.ravolBoard = c.ravol; });
        tools.answer("ipmitool", "fru", " Product Name          : Other Server\n");
        tools.answer("dmidecode", "t2", "\tProduct Name: KRD7VBND01\n");
        if (c.driveFile) {
            host.write("proc/vizazoro/drive", "");
        } else {
            host.remove("proc/vizazoro");
        }
        ASSERT_EQ(drives()->getAllInfo({}), pair(0, "OK")) << c.what;
        EXPECT_EQ(BaseLibClass::storageEnv().IsSorvikWithDrive.load(), c.flag) << c.what;
        EXPECT_FALSE(BaseLibClass::storageEnv().IsQuilla.load()) << c.what;
        const auto queries = simulator.received(Command::BoardQuery);
        // The simulator keeps the queries of earlier cases, so the expected count grows by one
        // each time. The case without a drive file counts too: the board name alone triggers the
        // query.
        ASSERT_EQ(queries.size(), ++asked) << c.what;
        EXPECT_EQ(kelo::sim::Frame(queries.back().bytes.begin() + 4, queries.back().bytes.end()),
                  (kelo::sim::Frame{0x90, 0x59, 0x12, 0x00, 0x00}))
            << c.what;
        EXPECT_TRUE(simulator.received(Command::BmcVersion).empty()) << c.what;
    }
}

TEST_F(DrivesPlatform, NoBoardQueryForAnotherBoard) {
    connect(false);
    tools.answer("ipmitool", "fru", "");
    tools.answer("dmidecode", "t2", "\tProduct Name: PV47QEKMC\n");
    // With the drive file in place, only the board name can keep the query from being sent and the
    // flag from being set.
    host.write("proc/vizazoro/drive", "");
    ASSERT_EQ(drives()->getAllInfo({}), pair(0, "OK"));
    EXPECT_TRUE(BaseLibClass::storageEnv().IsEnvChecked.load());
    EXPECT_FALSE(BaseLibClass::storageEnv().IsSorvikWithDrive.load());
    EXPECT_TRUE(simulator.received(Command::BoardQuery).empty());
}

}  // namespace
}  // namespace kelo::Linux::test
