// The network devices of the host fixture: ports linked to real interfaces
// of a test namespace, class net linked whole or laid out as fixtures.
#include "testsupport/HostFixture.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using kelo::test::HostFixture;
using kelo::test::namesIn;
using kelo::test::readText;

// The fixture's class/net is tied to the live namespace here, so the test compares what the
// fixture shows with what the kernel reports. It runs inside the namespace because both the
// fixture's links and /sys/class/net must show the interfaces found there.
TEST(HostFixtureNetwork, LinkedToTheNamespaceShowsRealAndLaterInterfaces) {
    kelo::test::TestNetwork network;
    kelo::test::inNamespace(network.first(), "va", [] {
        HostFixture host;
        host.linkClassNetToNamespace();
        const std::string port = host.addPci("pci0000:00", {"0000:00:1c.0", "0000:03:00.0"});
        host.linkNet(port, "va");
        host.linkDriver(port, "kelo-nic");
        const std::string address = readText("/sys/class/net/va/address");
        // Six pairs of hex digits, five colons and the newline make 12 + 5 + 1 = 18 characters.
        // The check stops an empty read here from matching another empty read below.
        ASSERT_EQ(address.size(), 18u) << address;
        EXPECT_EQ(readText(host.root() + "/" + port + "/net/va/address"), address);
        EXPECT_EQ(fs::canonical(host.root() + "/" + port + "/driver").filename(), "kelo-nic");

        // Both devices are made after the link was set up, and no further call on the fixture
        // announces them. They can show in the listing below only if class/net is live rather than
        // a copy.
        ASSERT_EQ(kelo::test::ip({"tuntap", "add", "dev", "tap0", "mode", "tap"}), 0);
        ASSERT_EQ(kelo::test::ip({"link", "add", "br0", "type", "bridge"}), 0);
        EXPECT_EQ(namesIn(host.sys() + "/class/net"), (std::set<std::string>{"br0", "lo", "tap0", "va"}));
        EXPECT_TRUE(fs::is_directory(host.sys() + "/devices/virtual/net/br0/bridge"));
        // A made-up device has no place among live ones, so the fixture refuses it with a
        // logic_error. The next test expects the same refusal for the opposite order.
        EXPECT_THROW(host.addVirtualNet("bond0"), std::logic_error);
    });
}

// The counterpart of the live form: each device is laid out as plain files and links, so
// addresses, ports and bonds can be chosen freely and no namespace is needed.
TEST(HostFixtureNetwork, FixtureFormHoldsBondsAndPortFiles) {
    HostFixture host;
    const std::string pf = host.addPci("pci0000:00", {"0000:00:1c.0", "0000:03:00.0"});
    // Both functions sit behind the same bridge, 0000:00:1c.0, so the second call has to work with
    // a parent that is already there.
    const std::string vf = host.addPci("pci0000:00", {"0000:00:1c.0", "0000:03:02.0"});
    kelo::test::NetFiles second;
    second.address = "00:00:5e:00:53:10";
    second.devPort = "1";
    host.addNet(pf, "p0", second);
    host.linkPhysfn(vf, pf);
    kelo::test::NetFiles noDevId;
    // An emptied field means that the file is left out, not that it is written empty; the dev_id
    // check below relies on this.
    noDevId.devId.clear();
    // The virtio device is nested in the virtual function's folder, so the interface ends up in
    // virtio0/net/v0 below it, which the canonical path confirms.
    host.addNet(host.addVirtio(vf, 0), "v0", noDevId);
    host.addBond("bond0", {"p0", "v0"});
    EXPECT_EQ(readText(host.sys() + "/class/net/p0/address"), "00:00:5e:00:53:10\n");
    EXPECT_EQ(readText(host.sys() + "/class/net/p0/dev_port"), "1\n");
    EXPECT_EQ(fs::canonical(host.root() + "/" + vf + "/physfn"), fs::canonical(host.root() + "/" + pf));
    EXPECT_EQ(fs::canonical(host.sys() + "/class/net/v0"), host.root() + "/" + vf + "/virtio0/net/v0");
    EXPECT_FALSE(fs::exists(host.sys() + "/class/net/v0/dev_id"));
    EXPECT_EQ(readText(host.sys() + "/class/net/bond0/bonding/slaves"), "p0 v0\n");
    EXPECT_EQ(readText(host.sys() + "/devices/virtual/net/bond0/bonding/miimon"), "100\n");
    // Devices are already laid out in class/net, so it can no longer be swapped for a link to the
    // namespace.
    EXPECT_THROW(host.linkClassNetToNamespace(), std::logic_error);

    EXPECT_TRUE(fs::is_directory(host.root() + "/" + host.addPlatformPort(2)));
    // Port number 2 appears as the two-digit suffix of the device name, ":02".
    EXPECT_TRUE(fs::is_directory(host.sys() + "/devices/platform/ZRVK00C2:02"));
    host.addCrdump("mlx5_core", "0000:03:00.0", "0123456789");
    EXPECT_EQ(readText(host.proc() + "/driver/mlx5_core/crdump/0000:03:00.0"), "0123456789");
}

}  // namespace

namespace {

// The storage files read through the links as on a host: the driver's
// module version, the SCSI host attributes, a block device's state.
TEST(HostFixtureStorage, FilesReadThroughTheirLinks) {
    HostFixture host;
    const std::string controller = host.addPci("pci0000:00", {"0000:00:17.0"}, {"0x010601", "0x8086", "0xa182"});
    host.linkDriverModule(controller, "ahci", "3.0");
    // Of these five attributes, "7" is read back as unique_id and "4.1" as version_fw, each with a
    // newline added.
    const std::string scsiHost = host.addScsiHost(controller, "ata1", "host0", {"7", "", "", "4.1", ""});
    const std::string scsiDevice = scsiHost + "/target0:0:0/0:0:0:0";
    const std::string block = host.addBlock(scsiDevice, "sda");
    host.setBlockDeviceState(block, scsiDevice, "running");
    host.writeMdstat("Personalities : [raid1]\nunused devices: <none>\n");

    // The paths start at the bus and block views, not at the folders the calls above returned, so
    // a missing or wrong link fails the read even when the file itself was written.
    const std::string sys = host.sys();
    const struct {
        std::string path;
        std::string content;
    } cases[] = {
        {sys + "/bus/pci/devices/0000:00:17.0/driver/module/version", "3.0\n"},
        {sys + "/bus/pci/devices/0000:00:17.0/ata1/host0/scsi_host/host0/unique_id", "7\n"},
        {sys + "/bus/pci/devices/0000:00:17.0/ata1/host0/scsi_host/host0/version_fw", "4.1\n"},
        {sys + "/block/sda/device/state", "running\n"},
        {host.proc() + "/mdstat", "Personalities : [raid1]\nunused devices: <none>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(readText(c.path), c.content) << c.path;
    EXPECT_FALSE(fs::exists(sys + "/bus/pci/devices/0000:00:17.0/ata1/host0/scsi_host/host0/em_message"));
    // Only the sys root points into the fixture; the dev root stays the real /dev.
    EXPECT_EQ(host.storageRoots().dev, "/dev");
    EXPECT_EQ(host.storageRoots().sys, sys);
}

}  // namespace
