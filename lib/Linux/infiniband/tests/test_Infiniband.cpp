// Model Infiniband on fixture trees: the port list and the HCA found by its
// resource file, the port attributes and their schedules, the interface
// number rule, the port map file across a restart, and a real veth named
// ib0 behind port 1 in a test namespace (real ip, ethtool and modinfo).
#include "lib/Linux/infiniband/tests/IbFixture.h"

#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kelo::test {
namespace {

using Linux::Infiniband;

// Both this helper and the model resolve MAP_FILE against the install root, so the tests read and
// replace the very file that the model writes.
std::string mapFile() { return installPath(std::string(Infiniband::MAP_FILE)); }

// An unreadable file becomes the text "<missing>", so a comparison fails with a readable
// difference instead of reading an empty optional.
std::string fileText(const std::string& path) { return FileUtil::readBytes(path).value_or("<missing>"); }

class InfinibandPorts : public IbFixture {};

TEST_F(InfinibandPorts, ADualPortHcaListsOneIdPerPort) {
    addInterfaces();
    ASSERT_EQ(listed(), (Value{IB_PORT1, IB_PORT2}));
    // The columns are Value rather than integers because one of them may be null: port 1 expects
    // PortID 1 with a null PortNum, port 2 expects PortID 2 with PortNum 1.
    struct Case {
        const char* id;
        Value portId, portNum, name, mac;
    };
    for (const Case& c : {Case{IB_PORT1, 1, nullptr, "ib0", "00:00:5e:00:53:11"},
                          Case{IB_PORT2, 2, 1, "ib1", "00:00:5e:00:53:12"}}) {
        auto ib = read(c.id);
        EXPECT_EQ(ib->attribute("Id"), c.id);
        EXPECT_EQ(ib->attribute("HcaName"), "mlx5_0") << "the HCA whose resource file is the function's";
        EXPECT_EQ(ib->attribute("PortID"), c.portId) << c.id;
        EXPECT_EQ(ib->attribute("PortNum"), c.portNum) << c.id;
        EXPECT_EQ(ib->attribute("Name"), c.name) << c.id;
        EXPECT_EQ(ib->attribute("MACAddress"), c.mac) << c.id;
        EXPECT_EQ(ib->attribute("DeviceType"), "MultiFunction");
        EXPECT_EQ(ib->attribute("FunctionUUID"), "0x0002c90300317a10");
        EXPECT_EQ(ib->attribute("LinkStatus"), "LinkUp");
        EXPECT_EQ(ib->attribute("State"), "ACTIVE");
        EXPECT_EQ(ib->attribute("DriverName"), "mlx5_core");
        EXPECT_EQ(ib->attribute("DriverVersion"), "5.8-1.0.1");
        EXPECT_EQ(ib->attribute("PortType"), "Physical");
    }
    // The Redfish service reads every member of its captured reply.
    const auto expected = JsonFile::load(TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/Infiniband.json");
    // The ASSERT has to come before the loop, which dereferences the optional and walks it as an
    // object.
    ASSERT_TRUE(expected && expected->is_object());
    const Value reply = read(IB_PORT1)->getJsonInfo();
    // Only the member names are compared. The values may differ from the captured reply, and extra
    // members in the model's reply are accepted.
    for (const auto& [key, value] : expected->items()) EXPECT_TRUE(reply.contains(key)) << key;
}

TEST_F(InfinibandPorts, UnknownAndMalformedIdsDoNotExist) {
    addInterfaces();
    // The list is read first so that the map is filled: each 404 below then comes from the id
    // itself and not from an empty map. The ids cover a port that is not there, a port that is no
    // number, an absent port part, another function address, a path in place of the function and
    // plain text.
    listed();
    for (const char* id : {"0000:3a:00.0_0000:3b:00.0_3", "0000:3a:00.0_0000:3b:00.0_x", "0000:3a:00.0_0000:3b:00.0",
                           "0000:3a:00.0_0000:3c:00.0_1", "0000:3a:00.0_../../x_1", "nonsense"}) {
        auto ib = port();
        EXPECT_EQ(ib->getAllInfo({id}), Value::array({404, "The resource does not exist."})) << id;
    }
}

TEST_F(InfinibandPorts, GidAndLidFilesFollowTheirSchedule) {
    // No list is read before this, which is why DeviceType is "SingleFunction" here while the same
    // port reports "MultiFunction" once both ports have been listed.
    auto ib = read(IB_PORT1);
    EXPECT_EQ(ib->attribute("DefaultGid"), "0xfe800000000000000002c90300317a11");
    EXPECT_EQ(ib->attribute("UUID"), "0x0002c90300317a11");
    EXPECT_EQ(ib->attribute("BaseLid"), "0x1");
    EXPECT_EQ(ib->attribute("Lmc"), "0");
    EXPECT_EQ(ib->attribute("CapabilityMask"), "0x2651e848");
    EXPECT_EQ(ib->attribute("LinkLayer"), "InfiniBand");
    EXPECT_EQ(ib->attribute("DeviceType"), "SingleFunction") << "no list read yet: the map is empty";

    const std::string portDir = hcaDir + "/ports/1";
    // Four groups instead of the eight of a full GID. DefaultGid and UUID must both keep their
    // first values in the cases below.
    host.write(portDir + "/gids/0", "fe80:0000:0000:0000\n");
    host.write(portDir + "/lid", "0x7\n");
    host.write(portDir + "/phys_state", "3: Disabled\n");
    host.write(portDir + "/state", "no colon here\n");
    struct Case {
        int64_t cycle;
        Value lid, linkStatus;
    };
    // Cycle 7: only the link state; cycle 120 (and a request, cycle 0) the
    // LID too; a GID of fewer groups never replaces the one read.
    for (const Case& c : {Case{7, "0x1", "Disabled"}, Case{120, "0x7", "Disabled"}, Case{0, "0x7", "Disabled"}}) {
        // The cases share one object and all files were rewritten beforehand, so their order
        // matters: cycle 7 has to run first, while BaseLid still holds 0x1 although the lid file
        // already says 0x7.
        ib->setLocalCyclesTimes(c.cycle);
        EXPECT_TRUE(ib->getDynamicInfo({IB_PORT1}).is_null());
        EXPECT_EQ(ib->attribute("BaseLid"), c.lid) << c.cycle;
        EXPECT_EQ(ib->attribute("LinkStatus"), c.linkStatus) << c.cycle;
        EXPECT_EQ(ib->attribute("State"), "ACTIVE") << "a state text without one colon is not taken";
        EXPECT_EQ(ib->attribute("DefaultGid"), "0xfe800000000000000002c90300317a11") << c.cycle;
        EXPECT_EQ(ib->attribute("UUID"), "0x0002c90300317a11") << c.cycle;
    }
}

TEST_F(InfinibandPorts, InterfacePortNumbers) {
    struct Case {
        const char* devPort;
        const char* devId;
        std::optional<int64_t> port;
    };
    // The expected port is one more than the number read, and the number may be decimal or
    // hexadecimal: dev_port "0x10" gives 16 + 1 = 17. A dev_port of 3 gives 4 even though dev_id
    // says 0x1, and with an empty dev_port the dev_id 0x2 gives 3.
    const Case cases[] = {
        {"0x1", "0x0", 2},   {"0", "0x0", 1},  {"0", "0xZZ", 1},     {"abc", "0x0", 1},
        {"3", "0x1", 4},     {"", "0x2", 3},   {"0x10", "0", 17},
    };
    int n = 0;
    for (const Case& c : cases) {
        NetFiles files;
        files.devPort = c.devPort;
        files.devId = c.devId;
        // Each case gets an interface name of its own, so no folder holds files left by the case
        // before it.
        const std::string dir = host.addNet(function, "ib" + std::to_string(n++), files);
        EXPECT_EQ(Infiniband::getPortNumByNetPath(Linux::HostPaths::hostForm(host.root() + "/" + dir)), c.port)
            << c.devPort << " " << c.devId;
    }
    NetFiles noId;
    noId.devId.clear();
    const std::string dir = host.addNet(function, "eth9", noId);
    EXPECT_EQ(Infiniband::getPortNumByNetPath(Linux::HostPaths::hostForm(host.root() + "/" + dir)), std::nullopt)
        << "a folder without dev_id serves no port";
}

TEST_F(InfinibandPorts, TheMapFileKeepsNamesAcrossARestart) {
    addInterfaces();
    listed();
    // One line per port, with five tab-separated fields: the id, then the values reported as UUID,
    // FunctionUUID, Name and MACAddress.
    const std::string expected =
        std::string(IB_PORT1) + "\t0x0002c90300317a11\t0x0002c90300317a10\tib0\t00:00:5e:00:53:11\n" + IB_PORT2 +
        "\t0x0002c90300317a11\t0x0002c90300317a10\tib1\t00:00:5e:00:53:12\n";
    ASSERT_EQ(fileText(mapFile()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(mapFile().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Unchanged: not written again.
    ASSERT_EQ(::unlink(mapFile().c_str()), 0);
    listed();
    EXPECT_FALSE(FileUtil::exists(mapFile())) << "the map is written only when it changed";

    // The interface driver is gone after a restart: the ports keep the
    // remembered name and address.
    listed();
    host.remove(function + "/net");
    host.remove("sys/class/net");
    // Port 2 also loses its GID here. In the rewritten map its UUID, name and address all turn to
    // "None" and only the function's value stays, while port 1 keeps its full line.
    host.remove(hcaDir + "/ports/2/gids");
    // Emptying the map in memory plays the restart, so the names can come only from the file. The
    // line added for port 9 has just four fields and shows up neither in the listing nor in the
    // rewritten file.
    Infiniband::resetMapForTest();
    FileUtil::replaceFile(mapFile(), expected + "0000:3a:00.0_0000:3b:00.0_9\tNone\tNone\tNone\n");
    EXPECT_EQ(listed(), (Value{IB_PORT1, IB_PORT2}));
    auto ib = read(IB_PORT1);
    EXPECT_EQ(ib->attribute("Name"), "ib0");
    EXPECT_EQ(ib->attribute("MACAddress"), "00:00:5e:00:53:11");
    // Port 2 lost its GID: a changed map, written with "None".
    EXPECT_EQ(fileText(mapFile()),
              std::string(IB_PORT1) + "\t0x0002c90300317a11\t0x0002c90300317a10\tib0\t00:00:5e:00:53:11\n" +
                  IB_PORT2 + "\tNone\t0x0002c90300317a10\tNone\tNone\n");

    // "None" loads as absent, and a four-field line is skipped.
    Infiniband::resetMapForTest();
    FileUtil::replaceFile(mapFile(), std::string(IB_PORT1) + "\tNone\tNone\tNone\tNone\n" + IB_PORT2 + "\tx\ty\tib1\n");
    // Creating a port is enough to load the file; no list is read before the lookups.
    port();
    EXPECT_EQ(Infiniband::getNicNameByBDF(IB_PORT1), std::nullopt);
    EXPECT_EQ(Infiniband::getNicNameByBDF(IB_PORT2), std::nullopt) << "a line of four fields";
    // Port 1's line counts as an entry although its four values are absent, because it has all
    // five fields. Port 2's line adds none.
    EXPECT_EQ(Infiniband::mapCopy().size(), 1u);
}

TEST_F(InfinibandPorts, AVethNamedIb0ServesPort1) {
    const std::string functionDir = function;
    TestNamespaceOptions options;
    options.ownSys = true;
    options.veths = {TestVeth{"ib0", "ib0"}};
    expectPassed(TestNamespace(options).run([&] {
        ASSERT_EQ(ip({"addr", "add", "169.254.10.1/16", "dev", "ib0"}), 0);
        // With nodad the kernel skips duplicate address detection, so the address is usable at
        // once instead of staying tentative for a while.
        ASSERT_EQ(ip({"-6", "addr", "add", "fe80::10/64", "dev", "ib0", "nodad"}), 0);
        // Linking ib0 under the function is what ties it to this HCA. Its dev_port of 0 makes it
        // port 1, so port 2 is left without an interface.
        host.linkNet(functionDir, "ib0");
        EXPECT_EQ(listed(), (Value{IB_PORT1, IB_PORT2}));
        EXPECT_EQ(Infiniband::getNicNameByBDF(IB_PORT1), "ib0") << "a veth has dev_id 0x0 and dev_port 0";
        EXPECT_EQ(Infiniband::getNicNameByBDF(IB_PORT2), std::nullopt);

        auto ib = read(IB_PORT1);
        EXPECT_EQ(ib->attribute("NICName"), "ib0");
        EXPECT_EQ(ib->attribute("MTUSize"), 1500);
        EXPECT_EQ(ib->attribute("FirmwareVersion"), Value()) << "a veth has no firmware version";
        EXPECT_EQ(ib->attribute("DriverName"), "mlx5_core") << "the function's driver link";
        const Value v4 = ib->attribute("IPv4Addresses");
        ASSERT_EQ(v4.size(), 1u);
        // The /16 prefix given to ip above is reported as the mask 255.255.0.0.
        EXPECT_EQ(v4[0],
                  (Value{{"Address", "169.254.10.1"}, {"SubnetMask", "255.255.0.0"}, {"AddressOrigin", "Static"},
                         {"Gateway", Value::array()}}));
        // The kernel may give the interface a link-local address of its own as well, so the added
        // one is looked for among all entries instead of at a fixed index.
        bool linkLocal = false;
        for (const Value& entry : ib->attribute("IPv6Addresses")) {
            EXPECT_EQ(entry["AddressOrigin"], "Static");
            linkLocal = linkLocal || entry["Address"] == "fe80::10";
        }
        EXPECT_TRUE(linkLocal);
        // No lspci line, and modinfo fails on a machine without modules.
        EXPECT_EQ(ib->attribute("Description"), Value());
        EXPECT_EQ(ib->attribute("PortType"), "Physical");

        // Without the module version file the version comes from ethtool -i.
        host.remove("sys/module/mlx5_core/version");
        // A new read is needed, since ib was filled while the version file still existed. The
        // "1.0" is what the veth driver reports for itself, not a version of mlx5_core.
        EXPECT_EQ(read(IB_PORT1)->attribute("DriverVersion"), "1.0");
    }));
}

}  // namespace
}  // namespace kelo::test
