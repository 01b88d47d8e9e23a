/*
 * Checks how disks behind SATA and SAS controllers are mapped between block device names, port
 * names and member ids. The fixture builds controller trees in a fake sysfs and fakes dmidecode,
 * because the board name decides how expander PHYs are numbered. Board name, drive map and storage
 * flags are static state of BaseLibClass, so a test sets them up before its first lookup. Several
 * tests look the same disk up in both directions, from port to name and from path to item name.
 */
#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/FakeTools.h"
#include "testsupport/HostFixture.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo::Linux {
namespace {

class Drives : public BaseLibClass {};

using Name = std::vector<std::string>;

class DirectDiskTest : public test::CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        BaseLibClass::resetLinuxStateForTest();
        HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
    }
    void TearDown() override {
        HostPaths::resetRootsForTest();
        CollectorTestBase::TearDown();
    }
    // Call it before the first lookup of the board name, since a name once found is kept.
    void board(const std::string& name) { tools.addPrinting("dmidecode", "Base Board Information\n\tProduct Name: " + name + "\n"); }

    // A SATA controller on the root bus with disks on ata3 and ata10.
    void sataController() {
        const std::string c = host.addPci("pci0000:00", {"0000:00:17.0"}, {.cls = "0x010601"});
        // A port directory without a block device below it, to show that ports alone are not
        // listed.
        host.mkdir(c + "/ata1");
        host.addBlock(c + "/ata3/host2/target2:0:0/2:0:0:0", "sda");
        host.addBlock(c + "/ata10/host9/target9:0:0/9:0:0:0", "sdb");
    }
    // A SAS controller below a root port with an expander.
    std::string sasController() {
        host.addPci("pci0000:3a", {"0000:3a:00.0"}, {.cls = "0x060400"});
        return host.addPci("pci0000:3a", {"0000:3a:00.0", "0000:3b:00.0"}, {.cls = "0x010700"});
    }

    test::HostFixture host;
    test::FakeTools tools;
};

TEST_F(DirectDiskTest, SataPortsByName) {
    sataController();
    // The first element is the number in the port name, the second the block device.
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:00:17.0", "ata3"), (Name{"3", "sda"}));
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:00:17.0", "ata10"), (Name{"10", "sdb"}));
    // ata1 has no disk; the disks of ata10 are not its.
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:00:17.0", "ata1"), Name{});
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:00:17.0", "ata7"), Name{});
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:00:17.0", "../ata3"), Name{});

    Drives d;
    // The controller's class 0x010601 matches the second key, which the first true selects.
    d.setLocalBdfKeys("0x0104;0x0106");
    EXPECT_TRUE(d.checkBdf("PCH_0000:00:17.0_ata3", "PCH", true, true));
    EXPECT_EQ(d.attribute("RootBDF"), "0000:00:17.0");
    EXPECT_EQ(d.attribute("BDF"), "ata3");
    EXPECT_FALSE(d.checkBdf("PCH_0000:00:17.0_ata7", "PCH", true, true));
    EXPECT_FALSE(d.checkBdf("PCH_0000:00:17.0_../../x", "PCH", true, true));

    d.getBdfInfo("PCH", true, true);
    // Sorted by number, as text order would put ata10 before ata3; ata1 is left out because it has
    // no disk.
    EXPECT_EQ(d.items(), Value::array({"PCH_0000:00:17.0_ata3", "PCH_0000:00:17.0_ata10"}));
    EXPECT_EQ(d.getDiskItemByName("/dev/sda"), "PCH_0000:00:17.0_ata3");
    EXPECT_EQ(d.getDiskItemByName("sdz"), std::nullopt);
    // The path ends at the SCSI host directory, above the target and the disk.
    EXPECT_EQ(BaseLibClass::getDiskFullHostPath("0000:00:17.0", "ata3"),
              "/sys/devices/pci0000:00/0000:00:17.0/ata3/host2");
}

TEST_F(DirectDiskTest, ScsiHostWithoutEndDevice) {
    const std::string c = host.addPci("pci0000:00", {"0000:00:11.0"}, {.cls = "0x010700"});
    // Turns the fixture's relative path, which starts with "sys/", into host form.
    const std::string disk = "/sys/" + host.addBlock(c + "/host0/target0:0:3/0:0:3:0", "sdd").substr(4);
    // The path has neither a port nor an end device, so the SCSI host gives the name.
    EXPECT_EQ(BaseLibClass::getDiskItemNameByBDF(disk), "host0");
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:00:11.0", "host0"), (Name{"0", "sdd"}));

    // The in-house driver names it by its slot, and never looks for PHYs.
    host.write("proc/vizazoro/drive", "drive map\n[0:0:3:0] slot: 7\n[0:0:4:0] no number\n");
    // From here the drive map decides: the disk's SCSI address 0:0:3:0 has slot 7, so host0 turns
    // into disk7. The entry without a number is not taken over.
    BaseLibClass::storageEnv().IsQuilla = true;
    Drives d;
    d.readBoreaDrives();
    EXPECT_EQ(*BaseLibClass::BoreaDriveContent(), (Value{{"0:0:3:0", {{"slot", "7"}}}}));
    EXPECT_EQ(BaseLibClass::getDiskItemNameByBDF(disk), "disk7");
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:00:11.0", "disk7"), (Name{"7", "sdd"}));
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:00:11.0", "disk8"), Name{});
}

TEST_F(DirectDiskTest, LumioBoardNumbersExpanderPhys) {
    board("KRD7VBNA01");
    const std::string c = sasController();
    const std::string port = c + "/host0/port-0:0/expander-0:0/port-0:0:20";
    // The PHY ends in 5 while its port ends in 20; the lookups below all have to arrive at 20.
    host.mkdir(port + "/phy-7:1:5");
    host.addBlock(port + "/end_device-0:0:20/target0:0:20/0:0:20:0", "sdc");
    EXPECT_EQ(BaseLibClass::getServerBoardName(), "KRD7VBNA");
    EXPECT_EQ(BaseLibClass::getDiskPortInfoByPhyPort("0000:3b:00.0", 20),
              "0000:3b:00.0/host0/port-0:0/expander-0:0/port-0:0:20/");
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:3b:00.0", "disk20"), (Name{"20", "sdc"}));
    EXPECT_EQ(BaseLibClass::getDiskItemNameByBDF(
                  "/sys/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0/host0/port-0:0/expander-0:0/port-0:0:20/"
                  "end_device-0:0:20/target0:0:20/0:0:20:0/block/sdc"),
              "disk20");
    // A board of the family lists a controller one level below the root.
    Drives d;
    d.setLocalBdfKeys("0x0107");
    // The id names the controller 0000:3b:00.0 itself and not the root port 0000:3a:00.0 above it.
    d.getBdfInfo("PCH", false, true);
    EXPECT_EQ(d.items(), Value::array({"PCH_0000:3b:00.0_disk20"}));
}

TEST_F(DirectDiskTest, OstarBoardTriesTheExpanderThenTheDirectPhy) {
    board("KRD7VBNB");
    const std::string c = sasController();
    // Behind the expander PHY 18 is found as phy-0:0:2, 16 lower. Once the expander is removed,
    // the same request finds the direct phy-0:18 under its own number.
    host.mkdir(c + "/host0/port-0:0/expander-0:0/port-0:0:2/phy-0:0:2");
    EXPECT_EQ(BaseLibClass::getDiskPortInfoByPhyPort("0000:3b:00.0", 18),
              "0000:3b:00.0/host0/port-0:0/expander-0:0/port-0:0:2/");
    host.remove(c + "/host0/port-0:0/expander-0:0");
    host.mkdir(c + "/host0/port-0:18/phy-0:18");
    EXPECT_EQ(BaseLibClass::getDiskPortInfoByPhyPort("0000:3b:00.0", 18), "0000:3b:00.0/host0/port-0:18/");
    // Neither form exists for 19, so the result is none and not a neighbouring port.
    EXPECT_EQ(BaseLibClass::getDiskPortInfoByPhyPort("0000:3b:00.0", 19), std::nullopt);
}

TEST_F(DirectDiskTest, BoardNames) {
    test::LogCapture logs;
    // The tool fails with status 1. That failure is not kept, as the next call finds a name.
    tools.addPrinting("dmidecode", "", 1);
    EXPECT_EQ(BaseLibClass::getServerBoardName(), std::nullopt);
    EXPECT_TRUE(logs.contains("Failed to get server board name.", log::Level::Error));
    // Nine characters are kept here, whereas "ABCDEFGHIJ" below is cut to eight.
    board("KRD7VBNHJ12");
    EXPECT_EQ(BaseLibClass::getServerBoardName(), "KRD7VBNHJ");
    board("OTHER");  // found once, kept
    EXPECT_EQ(BaseLibClass::getServerBoardName(), "KRD7VBNHJ");
    // Drops the kept name, without which the next board would not be seen.
    BaseLibClass::resetClassStateForTest();
    board("ABCDEFGHIJ");
    EXPECT_EQ(BaseLibClass::getServerBoardName(), "ABCDEFGH");
}

TEST_F(DirectDiskTest, StorageServerDriveFile) {
    test::LogCapture logs;
    board("KRD7VBNC");
    auto& env = BaseLibClass::storageEnv();
    env.IsSorvikWithDrive = true;
    // The first line is a header. The blank inside "0:0: 5:0" is removed, and for the repeated
    // slot 3 the first entry wins while the second is logged. A line without a target id is logged
    // and skipped.
    host.write("proc/vizazoro/drive",
               "slot  target\n  3   [0:0: 5:0]  SATA HDD\n  3   [0:0:6:0] dup\n  4   [1:0:0:0]\nbroken line\n");
    Drives d;
    d.readBoreaDrives();
    EXPECT_EQ(*BaseLibClass::BoreaDriveContent(),
              (Value{{"0:0:5:0", {{"slot", "3"}}}, {"1:0:0:0", {{"slot", "4"}}}}));
    EXPECT_EQ(logs.countContaining("unexpected disk info ('  3   [0:0:6:0] dup') obtained in drive file"), 1u);
    EXPECT_EQ(logs.countContaining("Get slot number for target id failed, drive info: 'broken line'"), 1u);
    // A successful read clears the flag, so the next call keeps the map.
    EXPECT_FALSE(env.IsBoreaDriveRefreshed);

    // Read again only after the drive event checker flagged a change.
    host.write("proc/vizazoro/drive", "slot\n  9   [2:0:0:0]\n");
    d.readBoreaDrives();
    EXPECT_EQ(BaseLibClass::BoreaDriveContent()->size(), 2u);
    env.IsBoreaDriveRefreshed = true;
    // With the file gone the read fails, and the flag has to stay set.
    host.remove("proc/vizazoro");
    d.readBoreaDrives();
    EXPECT_TRUE(env.IsBoreaDriveRefreshed);  // retried next time

    host.write("proc/vizazoro/drive", "slot\n  3   [0:0:5:0]\n");
    d.readBoreaDrives();
    const std::string c = sasController();
    host.addBlock(c + "/host0/port-0:0/expander-0:0/port-0:0:5/end_device-0:0:5/target0:0:5/0:0:5:0", "sde");
    // The slot comes from the drive map, where 0:0:5:0 has slot 3; the port's own number, 5, does
    // not count here.
    EXPECT_EQ(BaseLibClass::getDiskNameByPort("0000:3b:00.0", "disk3"), (Name{"3", "sde"}));
    EXPECT_EQ(BaseLibClass::getDiskItemNameByBDF(
                  "/sys/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0/host0/port-0:0/expander-0:0/port-0:0:5/"
                  "end_device-0:0:5/target0:0:5/0:0:5:0/block/sde"),
              "disk3");
}

}  // namespace
}  // namespace kelo::Linux
