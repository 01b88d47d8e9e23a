// The set-up of the InfiniBand suites: a fixture host tree with one
// dual-port HCA on one PCI function (a decoy HCA with another resource file
// listed before it), the lspci stand-in, the port map forgotten, and port
// objects with the shipped class keys.
#pragma once

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/infiniband/Infiniband.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/SimHostTools.h"

#include <memory>
#include <string>

namespace kelo::test {

inline constexpr const char* IB_ROOT = "0000:3a:00.0";
inline constexpr const char* IB_FUNCTION = "0000:3b:00.0";
// An underscore joins root port and function, and a port id appends the port number; the addresses
// must match the folders SetUp creates.
inline constexpr const char* IB_FUNCTION_ID = "0000:3a:00.0_0000:3b:00.0";
inline constexpr const char* IB_PORT1 = "0000:3a:00.0_0000:3b:00.0_1";
inline constexpr const char* IB_PORT2 = "0000:3a:00.0_0000:3b:00.0_2";
inline constexpr const char* IB_GID = "fe80:0000:0000:0000:0002:c903:0031:7a11";

class IbFixture : public CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        // The class state and the port map are static and outlive a test. They are cleared before
        // the roots move to this tree, as a map left from another tree would name that tree's
        // ports.
        Linux::BaseLibClass::resetLinuxStateForTest();
        Linux::Infiniband::resetMapForTest();
        Linux::HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
        PciFiles bridge;
        bridge.cls = "0x060400";
        host.addPci("pci0000:3a", {IB_ROOT}, bridge);
        PciFiles hca;
        hca.cls = "0x020700";
        hca.vendor = "0x15b3";
        hca.device = "0x101b";
        function = host.addPci("pci0000:3a", {IB_ROOT, IB_FUNCTION}, hca);
        // This text ties the HCA to the function, so it must differ from the decoy's below; mlx5_0
        // reaches the file through its device link.
        host.write(function + "/resource", "0x00000000aa000000 0x00000000abffffff 0x000000000014220c\n");
        host.linkDriverModule(function, "mlx5_core", "5.8-1.0.1");

        // A decoy first in the HCA list: another device, another resource.
        host.write("sys/devices/decoy/resource", "0x00000000c0000000 0x00000000c1ffffff 0x000000000014220c\n");
        host.mkdir("sys/devices/decoy/infiniband/mlx4_0");
        host.link("sys/devices/decoy", "sys/devices/decoy/infiniband/mlx4_0/device");
        host.link("sys/devices/decoy/infiniband/mlx4_0", "sys/class/infiniband/mlx4_0");

        hcaDir = function + "/infiniband/mlx5_0";
        host.write(hcaDir + "/node_guid", "0002:c903:0031:7a10\n");
        host.link(function, hcaDir + "/device");
        host.link(hcaDir, "sys/class/infiniband/mlx5_0");
        // Both ports get equal LIDs, states and GID, so a test that has to tell them apart must
        // change a file or add the interfaces.
        for (const char* port : {"1", "2"}) {
            const std::string dir = hcaDir + "/ports/" + port;
            host.write(dir + "/gids/0", std::string(IB_GID) + "\n");
            host.write(dir + "/lid", "0x1\n");
            host.write(dir + "/sm_lid", "0x1\n");
            host.write(dir + "/lid_mask_count", "0\n");
            host.write(dir + "/link_layer", "InfiniBand\n");
            host.write(dir + "/cap_mask", "0x2651e848\n");
            host.write(dir + "/phys_state", "5: LinkUp\n");
            host.write(dir + "/state", "4: ACTIVE\n");
        }
    }
    // Resets the static state again, so that a later suite does not read through roots or a port
    // map of this tree.
    void TearDown() override {
        Linux::Infiniband::resetMapForTest();
        Linux::HostPaths::resetRootsForTest();
        Linux::BaseLibClass::resetLinuxStateForTest();
        CollectorTestBase::TearDown();
    }

    // The IPoIB interfaces of both ports as fixture folders.
    void addInterfaces() const {
        NetFiles first;
        first.address = "00:00:5e:00:53:11";
        host.addNet(function, "ib0", first);
        NetFiles second;
        second.address = "00:00:5e:00:53:12";
        // With a dev_id no larger than 1, the port number is 1 + 1 = 2, which makes ib1 the
        // interface of port 2.
        second.devPort = "0x1";
        host.addNet(function, "ib1", second);
    }

    // The key 0x0207 is the leading part of the HCA's class 0x020700 and not of the bridge's
    // 0x060400. The cycle count governs which of the slower periodic reads are due.
    static std::shared_ptr<Linux::Infiniband> port(int64_t cycles = 0) {
        auto ib = std::make_shared<Linux::Infiniband>();
        ib->setLocalBdfKeys("0x0207");
        ib->setLocalCyclesTimes(cycles);
        return ib;
    }
    static Value listed() {
        auto ib = port();
        EXPECT_TRUE(ib->getAllInfo({}).is_null());
        return ib->items();
    }
    // A null answer means that the port was read. EXPECT_TRUE does not end the test, so the object
    // is returned even after a failure, with the id in the message.
    static std::shared_ptr<Linux::Infiniband> read(const std::string& id, int64_t cycles = 0) {
        auto ib = port(cycles);
        EXPECT_TRUE(ib->getAllInfo({id}).is_null()) << id;
        return ib;
    }

    HostFixture host;
    SimHostTools tools;
    std::string function;
    std::string hcaDir;
};

}  // namespace kelo::test
