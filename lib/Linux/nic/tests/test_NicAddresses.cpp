// The address lists of a port: the arithmetic, real addresses and routes
// of the veth end "va" in a test namespace with the real ip, DHCP origin
// from the client stand-in's processes, and the interface's ifcfg files.
#include "lib/Linux/nic/tests/NicFixture.h"

#include "lib/common/nic/NicAddress.h"
#include "testsupport/FakeTools.h"
#include "testsupport/RunningProgram.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Address arithmetic that needs no interface: mask to prefix, prefix to mask, and whether two
// addresses share a network.
TEST(NicAddressMath, MaskAndPrefixAndSameNetwork) {
    struct MaskCase {
        std::string mask;
        std::optional<std::string> prefix;
    };
    for (const auto& c : {MaskCase{"255.255.255.0", "24"}, MaskCase{"255.255.254.0", "23"},
                          MaskCase{"128.0.0.0", "1"}, MaskCase{"255.255.255.254", "31"},
                          MaskCase{"255.255.255.255", std::nullopt}, MaskCase{"0.0.0.0", std::nullopt},
                          MaskCase{"255.0.255.0", "8"}, MaskCase{"garbage", std::nullopt}})
        EXPECT_EQ(NicAddress::getNumForMask(c.mask), c.prefix) << c.mask;
    struct PrefixCase {
        std::string prefix;
        std::string mask;
    };
    // This direction does accept 0 and 32. Anything above 32, not purely digits, or empty gives an
    // empty string, and the eleven-digit number checks that a value too large for 32 bits is
    // refused rather than wrapped.
    for (const auto& c : {PrefixCase{"23", "255.255.254.0"}, PrefixCase{"0", "0.0.0.0"},
                          PrefixCase{"32", "255.255.255.255"}, PrefixCase{"33", ""}, PrefixCase{"2a", ""},
                          PrefixCase{"", ""}, PrefixCase{"99999999999", ""}})
        EXPECT_EQ(NicAddress::getMaskForNum(c.prefix), c.mask) << c.prefix;
    struct SameCase {
        std::string a, b;
        std::optional<std::string> prefix;
        bool isIPv6;
        bool same;
    };
    for (const auto& c : {SameCase{"2001:db8::1", "2001:db8::ffff", "64", true, true},
                          SameCase{"fe80::1", "2001:db8::1", "64", true, false},
                          SameCase{"192.168.1.1", "192.168.1.5", "24", false, true},
                          SameCase{"192.168.1.1", "10.1.1.5", "8", false, false},
                          SameCase{"192.168.1.1", "10.1.1.5", "0", false, true},
                          SameCase{"192.168.1.1", "192.168.1.5", std::nullopt, false, false},
                          SameCase{"192.168.1.1", "192.168.1.5", "33", false, false},
                          SameCase{"2001:db8::1", "2001:db8::1", "129", true, false}})
        EXPECT_EQ(NicAddress::isSameNetwokSegment(c.a, c.b, c.prefix, c.isIPv6), c.same) << c.a << " " << c.b;
    // The binary form is padded to the full 128 digits, which comparing leading digits relies on.
    EXPECT_EQ(NicAddress::getAddrBin("::1", true), std::string(127, '0') + "1");
}

using test::vethWorld;

// The entry of the address in a list, or null.
Value entryOf(const Value& list, const std::string& address) {
    for (const Value& entry : list)
        if (entry["Address"] == address) return entry;
    return Value();
}

class NicAddresses : public test::NicFixture {
protected:
    // A port object whose address block is read afresh in the given cycle.
    static std::shared_ptr<Linux::Nic> readPort(int64_t cycles) {
        auto nic = port(cycles);
        nic->getIPAddressesInfo("va");
        return nic;
    }
    // The client stand-in first on the tool search path as "dhclient".
    void clientOnPath() {
        fs::create_symlink(KELO_FAKE_DHCLIENT, fakeTools.dir() + "/dhclient");
    }
    test::FakeTools fakeTools;
};

// Sets real addresses and a default route on "va" and checks what the port derives from them: mask
// or prefix, origin, state and gateways.
TEST_F(NicAddresses, RealAddressesGiveMaskOriginStateAndGateways) {
    test::expectPassed(vethWorld().run([&] {
        for (const std::vector<std::string>& add :
             {std::vector<std::string>{"addr", "add", "192.0.2.1", "peer", "192.0.2.2/32", "dev", "va"},
              {"addr", "add", "169.254.3.4/16", "dev", "va"},
              {"addr", "add", "198.51.100.5/24", "dev", "va"},
              {"addr", "add", "10.1.1.5/8", "dev", "va"},
              {"-6", "addr", "add", "2001:db8::5/64", "dev", "va", "nodad", "valid_lft", "600", "preferred_lft", "0"},
              {"-6", "addr", "add", "2001:db8:1::5/64", "dev", "va", "nodad"},
              {"-6", "addr", "add", "fe80::1/64", "dev", "va", "nodad"},
              {"route", "add", "default", "via", "198.51.100.254", "dev", "va"}})
            ASSERT_EQ(test::ip(add), 0) << add[2];
        auto nic = readPort(1);
        const Value v4 = nic->attribute("IPv4Addresses");
        EXPECT_TRUE(entryOf(v4, "192.0.2.1").is_null()) << "a peer address has no prefix after it";
        EXPECT_EQ(entryOf(v4, "169.254.3.4")["AddressOrigin"], "IPv4LinkLocal");
        EXPECT_EQ(entryOf(v4, "198.51.100.5"),
                  (Value{{"Address", "198.51.100.5"},
                         {"SubnetMask", "255.255.255.0"},
                         {"AddressOrigin", "Static"},
                         {"Gateway", Value::array({"198.51.100.254"})}}));
        EXPECT_EQ(entryOf(v4, "10.1.1.5")["Gateway"], Value::array()) << "the gateway is outside its network";

        const Value v6 = nic->attribute("IPv6Addresses");
        const Value deprecated = entryOf(v6, "2001:db8::5");
        EXPECT_EQ(deprecated["AddressState"], "Deprecated");
        // This address has a limited lifetime, which ip shows as dynamic, and so it counts as
        // SLAAC. The next one was added without lifetimes and counts as static.
        EXPECT_EQ(deprecated["AddressOrigin"], "SLAAC");
        EXPECT_EQ(deprecated["PrefixLength"], "64");
        EXPECT_EQ(entryOf(v6, "2001:db8:1::5")["AddressOrigin"], "Static");
        EXPECT_EQ(entryOf(v6, "2001:db8:1::5")["AddressState"], "Preferred");
        EXPECT_EQ(entryOf(v6, "fe80::1")["AddressOrigin"], "LinkLocal");

        // Without the port type every origin is static.
        auto other = port(1);
        other->getIPAddressesInfo("va", false);
        EXPECT_EQ(entryOf(other->attribute("IPv4Addresses"), "169.254.3.4")["AddressOrigin"], "Static");
    }));
}

// Feeds prepared text to the parser, to reach cases that would be awkward to set up on an
// interface: too many addresses, a broken prefix and a tentative state.
TEST_F(NicAddresses, CapturedBlocksAndRouteLines) {
    std::string block = "3: va@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500";
    for (int i = 0; i < 70; ++i) block += "\n    inet 10.0." + std::to_string(i) + ".1/24 scope global va";
    block += "\n    inet 10.9.9.9/x scope global va\n    inet6 2001:db8::7/64 scope global tentative";
    auto nic = port(0);
    nic->setLocalIpShow(block);
    nic->getIPAddressesInfo("va");
    const Value v4 = nic->attribute("IPv4Addresses");
    ASSERT_EQ(v4.size(), 64u);
    EXPECT_EQ(v4[63]["Address"], "10.0.63.1");
    // The IPv6 line follows all seventy IPv4 lines and is still read, so the IPv4 limit does not
    // end the parsing.
    EXPECT_EQ(nic->attribute("IPv6Addresses")[0]["AddressState"], "Tentative");
    EXPECT_FALSE(nic->getIPv4AddressOrigin("va", "10.9.9.9", "x", std::string()));
}

// A route's gateway belongs to an address when it lies in the address's network, or when the route
// names that address as its source.
TEST_F(NicAddresses, GatewaysOfRouteLines) {
    struct Case {
        std::string address, prefix, route;
        Value gateways;
    };
    const std::vector<Case> cases = {
        {"192.168.1.5", "24", "via 192.168.1.1 dev eth0 proto static", Value::array({"192.168.1.1"})},
        {"10.1.1.5", "8", "via 192.168.1.1 dev eth0 proto static", Value::array()},
        {"10.1.1.5", "8", "via 192.168.1.1 dev eth0 src 10.1.1.5", Value::array({"192.168.1.1"})},
        {"10.1.1.6", "8", "via 192.168.1.1 dev eth0 src 10.1.1.5", Value::array()},
    };
    for (const Case& c : cases) EXPECT_EQ(Linux::Nic::getGatewayInfo(c.address, c.prefix, {c.route}), c.gateways) << c.route;
    // Equal route lines are not merged, so the gateway appears twice. It is link-local, which puts
    // it in the network of fe80::5 but not in that of 2001:db8::5.
    const std::vector<std::string> twice = {"default via fe80::1 dev eth0 proto ra", "default via fe80::1 dev eth0 proto ra"};
    EXPECT_EQ(Linux::Nic::getIPv6GatewayInfo("fe80::5", "64", twice), Value::array({"fe80::1", "fe80::1"}));
    EXPECT_EQ(Linux::Nic::getIPv6GatewayInfo("2001:db8::5", "64", twice), Value::array());
}

// An address counts as DHCP when a running client of root, started from the expected program,
// serves this interface and its lease file holds the address. Otherwise it stays static.
TEST_F(NicAddresses, DhcpOriginFromTheRootClientsLeaseFile) {
    test::expectPassed(vethWorld().run([&] {
        clientOnPath();
        ASSERT_EQ(test::ip({"addr", "add", "198.51.100.5/24", "dev", "va"}), 0);
        const std::string lease = fakeTools.dir() + "/va.lease";
        std::ofstream(lease) << "lease {\n  interface \"va\";\n  fixed-address 198.51.100.5;\n"
                                "  option subnet-mask 255.255.255.0;\n}\n";
        const std::string client = fakeTools.dir() + "/dhclient";
        // Each call builds a new port object, so whatever is remembered between calls with the
        // same cycle number is shared by the objects. A new number is what makes the process list
        // be read again.
        auto origin = [&](int64_t cycle) {
            return entryOf(readPort(cycle)->attribute("IPv4Addresses"), "198.51.100.5")["AddressOrigin"];
        };
        {
            // Another user's client, and a program of its own named like one,
            // point at the lease: neither counts.
            test::RunningProgram foreign(KELO_FAKE_DHCLIENT, {"dhclient", "-d", "-sf", "/tmp/x", "-lf", lease, "va"}, 65534);
            fs::create_directory(fakeTools.dir() + "/copy");
            // A real copy, not a link, so the running program's file is a different one. Its first
            // argument still claims the expected path, which shows that the argument alone is not
            // believed.
            fs::copy_file(KELO_FAKE_DHCLIENT, fakeTools.dir() + "/copy/dhclient");
            test::RunningProgram planted(fakeTools.dir() + "/copy/dhclient", {client, "-d", "-lf", lease, "va"});
            EXPECT_EQ(origin(1), "Static");
        }
        {
            test::RunningProgram own(client, {"dhclient", "-d", "-lf", lease, "va"});
            // The cycle number has to move on from 1, whose process list was read before this
            // client started.
            EXPECT_EQ(origin(2), "DHCP");
            EXPECT_EQ(origin(2), "DHCP");
            own.stop();
            EXPECT_EQ(origin(2), "DHCP") << "the process list is read once a cycle";
            EXPECT_EQ(origin(3), "Static");
        }
        {
            // A client of another interface whose name begins with this one's.
            test::RunningProgram own(client, {"dhclient", "-d", "-lf", lease, "va0"});
            EXPECT_EQ(origin(4), "Static");
        }
    }));
}

// Tests on interface configuration files, written into the host tree by file(). The paths in
// replies start with IFCFG_DIR instead, and at() builds those.
class NicIfcfg : public test::NicFixture {
protected:
    void file(const std::string& name, const std::string& content) const {
        host.write("etc/sysconfig/network-scripts/" + name, content);
    }
    std::string at(const std::string& name) const { return std::string(Linux::Nic::IFCFG_DIR) + "/" + name; }
};

// Finds the configuration files of an interface and reads its boot activation, first with no
// directory at all, then with several competing files.
TEST_F(NicIfcfg, FilesOfAnInterfaceAndItsBootActivation) {
    auto nic = port();
    EXPECT_EQ(nic->getIPConfigurationFile("va", false).data, "Directoty not exists.");
    EXPECT_TRUE(nic->getOnBoot("va", false).is_null());
    file("ifcfg-lan", "DEVICE=\"va\"\nONBOOT='yes'\n");
    file("ifcfg-slave", "DEVICE=va\nSLAVE=yes\nONBOOT=no\n");
    file("ifcfg-vlan", "DEVICE=va\nVLAN=yes\nONBOOT=no\n");
    file("ifcfg-va0", "DEVICE=va0\nONBOOT=no\n");
    file("notes", "DEVICE=va\n");
    // The flag chooses between plain and VLAN files. Without it only ifcfg-lan fits: the slave and
    // VLAN files are passed over, ifcfg-va0 belongs to another device, and notes lacks the ifcfg-
    // prefix. The quotes around the device name do not matter.
    EXPECT_EQ(nic->getIPConfigurationFile("va", false).toValue(), Value::array({0, Value::array({at("ifcfg-lan")})}));
    EXPECT_EQ(nic->getIPConfigurationFile("va", true).toValue(), Value::array({0, Value::array({at("ifcfg-vlan")})}));
    EXPECT_EQ(nic->getIPConfigurationFile("vb", false).data, "No configuration file found.");
    EXPECT_EQ(nic->getOnBoot("va", false), "yes");
    EXPECT_EQ(nic->getOnBoot("va", true), "no");
    // The file named after the interface wins, and only yes or no count.
    file("ifcfg-va", "DEVICE=other\nonboot = maybe\nONBOOT=no\n");
    EXPECT_EQ(nic->getOnBoot("va", false), "no");
    file("ifcfg-va", "DEVICE=va\nONBOOT=maybe\n");
    // Nothing usable in ifcfg-va gives null. The search does not fall back to ifcfg-lan, which
    // still says yes.
    EXPECT_TRUE(nic->getOnBoot("va", false).is_null());
    // The answer comes from the last line: the key matches in any letter case, and the blanks and
    // quotes around the value are removed. The commented line does not count.
    EXPECT_EQ(Linux::Nic::getValueFromContent("onboot", "# ONBOOT=no\n onboot=no\nOnBoot= \"yes\" \t\n"), "yes");
}

}  // namespace
}  // namespace kelo
