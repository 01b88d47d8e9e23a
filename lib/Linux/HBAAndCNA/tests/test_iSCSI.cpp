// Model iSCSI on a fixture PCI tree: ports with and without an iSCSI
// interface directory, the vendor filter of the collection, a listed port
// that lost its driver, and functions the collection does not hold, read
// directly and through the model registry.
#include "lib/Linux/HBAAndCNA/iSCSI.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/SimHostTools.h"

#include <gtest/gtest.h>

namespace kelo::Linux {
namespace {

constexpr const char* KEYS = "0x0180";
constexpr const char* WITH_IFACE = "0000:3a:00.0_0000:3b:00.0";
constexpr const char* SCSI_ONLY = "0000:3a:00.0_0000:3b:00.1";
constexpr const char* NO_DRIVER = "0000:3a:00.0_0000:3b:00.2";
constexpr const char* INTEL = "0000:3a:00.0_0000:3b:00.3";
constexpr const char* MAKER = "0000:3a:00.0_0000:3b:00.4";
constexpr const char* VIRTIO_BLOCK = "0000:3a:00.0_0000:3b:00.5";
constexpr const char* OTHER_SCSI = "0000:3a:00.0_0000:3b:00.6";

class iSCSITest : public kelo::test::CollectorTestBase {
protected:
    void SetUp() override {
        kelo::test::CollectorTestBase::SetUp();
        BaseLibClass::resetLinuxStateForTest();
        HostRoots roots;
        roots.sys = host.sys();
        HostPaths::setRootsForTest(roots);
        host.addPci("pci0000:00", {"0000:3a:00.0"}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
        host.mkdir("sys/module/qedi");
        host.write("sys/module/qedi/version", "8.59.6.0\n");
        host.link("sys/module/qedi", "sys/bus/pci/drivers/qedi/module");

        const std::string a = port("3b:00.0", "0x1077", "QLogic Corp. FastLinQ QL41000 Series 10/25/40/50GbE Controller (iSCSI)");
        const std::string ih = a + "/host12/iscsi_host/host12/";
        host.write(ih + "hwaddress", "f4:e9:d4:56:0a:2c\n");
        host.write(ih + "port_state", "LINK UP\n");
        host.write(ih + "initiatorname", "iqn.1994-05.com.example:host01\n");
        host.write(ih + "port_speed", "25 Gbps\n");
        const std::string iface = a + "/host12/iscsi_iface/ipv4-iface-12-0/";
        host.write(iface + "ipaddress", "10.0.1.2\n");
        host.write(iface + "subnet", "255.255.255.0\n");
        host.write(iface + "gateway", "10.0.1.1\n");
        host.write(iface + "vlan_enabled", "disable\n");
        host.write(iface + "vlan_id", "0\n");
        // The scsi_host values must not be taken while the interface exists.
        host.write(a + "/host12/scsi_host/host12/ip_address", "192.0.2.9\n");
        host.write(a + "/host12/scsi_host/host12/beiscsi_fw_ver", " 11.4.204.25 \n");
        // An older host entry sorts before host12 and is not the port's.
        host.mkdir(a + "/host11");

        const std::string b = port("3b:00.1", "0x10df", "Emulex Corporation OneConnect 10Gb iSCSI Initiator (be3)");
        const std::string sh = b + "/host7/scsi_host/host7/";
        host.write(sh + "mac_address", "00:90:fa:94:27:79\n");
        host.write(sh + "adapter_state", "online\n");
        host.write(sh + "adapter_iqn", "iqn.1990-07.com.example:be3\n");
        host.write(sh + "ip_address", "10.0.2.2\n");
        host.write(sh + "netmask", "255.255.0.0\n");
        host.write(sh + "fw_version", "4.9.416.0 \n");

        port("3b:00.2", "0x1077", "QLogic Corp. FastLinQ QL41000 (iSCSI)", false);
        port("3b:00.3", "0x8086", "Intel Corporation Ethernet Controller (iSCSI)");
        port("3b:00.4", BaseLibClass::makerPciVendorId(), "Maker adapter (iSCSI)");
        // Functions of the same class that are no iSCSI adapters: a virtual
        // machine's block device, laid out as the kernel shows one, and a
        // SCSI host of a driver that is no iSCSI offload driver.
        const std::string virtio =
            host.addPci("pci0000:00", {"0000:3a:00.0", "0000:3b:00.5"}, {"0x018000", "0x1af4", "0x1001", "0x1af4", "0x0002", "0"});
        host.linkDriver(virtio, "virtio-pci");
        host.addBlock(virtio + "/virtio1", "vda");
        const std::string other =
            host.addPci("pci0000:00", {"0000:3a:00.0", "0000:3b:00.6"}, {"0x018000", "0x1000", "0x0097", "0x1000", "0x0001", "0"});
        host.linkDriver(other, "mpt3sas");
        host.mkdir(other + "/host3/scsi_host/host3");

        iSCSI::registerClass();
        kelo::test::loadRegistry(root, Value{{"iSCSI", {{"class", iSCSI::CLASS_PATH}, {"keys", KEYS}}}},
                                 Value{{"HBAAndCNA", {{"action", {{"iSCSI_Dynamic", {{"hasList", true}}}}}}}});
    }
    void TearDown() override {
        LibAdapter::resetForTest();
        HostPaths::resetRootsForTest();
        BaseLibClass::resetLinuxStateForTest();
        kelo::test::CollectorTestBase::TearDown();
    }

    std::string port(const std::string& address, const std::string& vendor, const std::string& description,
                     bool driver = true) {
        const std::string dir =
            host.addPci("pci0000:00", {"0000:3a:00.0", "0000:" + address}, {"0x018000", vendor, "0x8070", vendor, "0x0001", "0"});
        tools.answer("lspci", "s-" + address, address + " Mass storage controller: " + description + "\n");
        if (driver) host.link("sys/bus/pci/drivers/qedi", dir + "/driver");
        return dir;
    }

    static std::pair<Value, Value> read(const std::string& id) {
        iSCSI model;
        model.setLocalBdfKeys(KEYS);
        const Value result = model.getAllInfo({id});
        return {result, model.getJsonInfo()};
    }

    kelo::test::HostFixture host;
    kelo::test::SimHostTools tools;
};

TEST_F(iSCSITest, CollectionHoldsOnlyFunctionsWithAnIscsiHost) {
    iSCSI model;
    model.setLocalBdfKeys(KEYS);
    ASSERT_TRUE(model.getAllInfo({}).is_null());
    // Left out: a function without a driver (so without a host), the Intel
    // and maker functions, the block device and the other SCSI host.
    EXPECT_EQ(model.items(), (Value{WITH_IFACE, SCSI_ONLY}));
}

// What the collection leaves out answers a direct GET as an unknown id
// does; what it lists is served, and stays served from the listing when its
// driver goes (its values emptied) until the collection drops it.
TEST_F(iSCSITest, ThroughTheRegistryOnlyTheCollectionsPortsAreServed) {
    const Value listed = LibAdapter::libTimerInterface("iSCSI", "Dynamic", true, nullptr, nullptr, {});
    ASSERT_EQ(listed.value("status", Value()), 200) << listed.dump();
    EXPECT_EQ(listed["message"], (Value{WITH_IFACE, SCSI_ONLY}));
    const auto get = [](const char* id) { return LibAdapter::libRESTfulGetInterface("iSCSI", false, {Value(id)}); };
    for (const char* id : {VIRTIO_BLOCK, OTHER_SCSI, INTEL, MAKER, NO_DRIVER}) {
        const Value reply = get(id);
        EXPECT_EQ(reply.value("status", Value()), 404) << id;
        EXPECT_EQ(reply.value("message", Value()), "The resource does not exist.") << id;
    }
    for (const char* id : {WITH_IFACE, SCSI_ONLY}) EXPECT_EQ(get(id).value("status", Value()), 200) << id;

    // The driver of the listed port goes, and its SCSI host with it: a
    // fresh read of the port (the registry's cache aside) serves what is
    // left while the collection lists it, and answers 404 once it does not.
    host.remove("sys/devices/pci0000:00/0000:3a:00.0/0000:3b:00.0/driver");
    host.remove("sys/devices/pci0000:00/0000:3a:00.0/0000:3b:00.0/host12");
    const auto [result, port] = read(WITH_IFACE);
    EXPECT_TRUE(result.is_null()) << toJsonText(result);
    EXPECT_TRUE(port["DriverName"].is_null());
    EXPECT_EQ(port["BDF"], "0000:3b:00.0");
    ASSERT_EQ(LibAdapter::libTimerInterface("iSCSI", "Dynamic", true, nullptr, nullptr, {})["message"],
              Value{SCSI_ONLY});
    EXPECT_EQ(read(WITH_IFACE).first, BaseLibClass::resourceNotExist().toValue());
}

TEST_F(iSCSITest, PortWithInterfaceDirectory) {
    const auto [result, port] = read(WITH_IFACE);
    ASSERT_TRUE(result.is_null()) << toJsonText(result);
    EXPECT_EQ(port["Manufacturer"], "QLogic");
    EXPECT_EQ(port["Description"], "QLogic Corp. FastLinQ QL41000 Series 10/25/40/50GbE Controller (iSCSI)");
    EXPECT_EQ(port["DriverName"], "qedi");
    EXPECT_EQ(port["DriverVersion"], "8.59.6.0");
    EXPECT_EQ(port["MACAddress"], "f4:e9:d4:56:0a:2c");
    EXPECT_EQ(port["LinkStatus"], "Link up");
    EXPECT_EQ(port["InitiatorName"], "iqn.1994-05.com.example:host01");
    EXPECT_EQ(port["LinkSpeed"], 25);
    EXPECT_EQ(port["IPv4Addresses"],
              Value::array({Value{{"Address", "10.0.1.2"}, {"SubnetMask", "255.255.255.0"}, {"Gateway", "10.0.1.1"}}}));
    EXPECT_EQ(port["IPv6Addresses"], Value::array());
    EXPECT_EQ(port["VLANEnable"], "disable");
    EXPECT_EQ(port["VLANId"], "0");
    EXPECT_TRUE(port["VLANPriority"].is_null());
    EXPECT_EQ(port["FirmwareVersion"], "11.4.204.25");
    EXPECT_TRUE(port["PortNumber"].is_null());
    // The Redfish service reads every member of its captured reply.
    const auto expected =
        JsonFile::load(kelo::test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/iSCSI.json");
    ASSERT_TRUE(expected && expected->is_object());
    for (const auto& [key, value] : expected->items()) EXPECT_TRUE(port.contains(key)) << key;
}

TEST_F(iSCSITest, PortWithoutInterfaceDirectoryReadsScsiHost) {
    const auto [result, port] = read(SCSI_ONLY);
    ASSERT_TRUE(result.is_null()) << toJsonText(result);
    EXPECT_EQ(port["Manufacturer"], "Emulex");
    EXPECT_EQ(port["MACAddress"], "00:90:fa:94:27:79");
    EXPECT_EQ(port["LinkStatus"], "Online");
    EXPECT_EQ(port["InitiatorName"], "iqn.1990-07.com.example:be3");
    EXPECT_EQ(port["IPv4Addresses"],
              Value::array({Value{{"Address", "10.0.2.2"}, {"SubnetMask", "255.255.0.0"}, {"Gateway", nullptr}}}));
    EXPECT_EQ(port["FirmwareVersion"], "4.9.416.0");
    for (const char* name : {"LinkSpeed", "VLANEnable", "VLANId", "VLANPriority"})
        EXPECT_TRUE(port[name].is_null()) << name;
}

TEST_F(iSCSITest, PortWithoutDriverEmptiesItsValues) {
    // Listed while it had its driver.
    LibAdapter::setResource(Value{WITH_IFACE, SCSI_ONLY, NO_DRIVER}, "iSCSI", LibAdapter::ITEMS_SLOT, false);
    const auto [result, port] = read(NO_DRIVER);
    ASSERT_TRUE(result.is_null()) << toJsonText(result);
    EXPECT_EQ(port["VendorID"], "0x1077");
    EXPECT_EQ(port["BDF"], "0000:3b:00.2");
    for (const char* name : {"Manufacturer", "Description", "DriverName", "MACAddress", "LinkStatus"})
        EXPECT_TRUE(port[name].is_null()) << name;
    EXPECT_EQ(port["IPv4Addresses"], Value::array());
}

TEST_F(iSCSITest, UnknownIdsAnswerNotFound) {
    for (const char* id : {"0000:3a:00.0_0000:9a:00.0", "0000:3a:00.0_../../etc"}) {
        const auto pair = ResultPair::fromValue(read(id).first);
        ASSERT_TRUE(pair) << id;
        EXPECT_EQ(pair->code, 404) << id;
        EXPECT_EQ(pair->data, "The resource does not exist.") << id;
    }
}

}  // namespace
}  // namespace kelo::Linux
