// Applying addresses, gateways, DHCP and the ifcfg file to the real veth
// end "va" of a test namespace: real ip and route, the dhclient stand-in,
// the nmcli stand-in knowing the port's one connection.
#include "lib/Linux/nic/tests/NicFixture.h"

#include "testsupport/FakeTools.h"
#include "testsupport/RecordingTools.h"
#include "testsupport/RunningProgram.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using Linux::Nic;

using test::vethWorld;

// An empty gateway leaves the Gateway key out of the entry instead of sending an empty string, so
// a test can build a request that says nothing about a gateway.
Value entry(const std::string& address, const std::string& mask, const std::string& gateway = "") {
    Value e{{"AddressOrigin", "Static"}, {"Address", address}, {"SubnetMask", mask}};
    if (!gateway.empty()) e["Gateway"] = gateway;
    return e;
}

class NicConfigure : public test::NicFixture {
protected:
    void withNmcli() const {
        tools.addTool("nmcli");
        tools.write("nmcli", "state", "lan-va 5d1e7a52-8f0b-4c1e-9b7e-2a4f6c3d9e10 va manual yes\n");
    }
    // create_symlink throws when the name already exists, so call this at most once in a test.
    void withDhclient() const { fs::create_symlink(KELO_FAKE_DHCLIENT, tools_.dir() + "/dhclient"); }
    std::string nmcliCalls() const { return test::readText(tools.dir() + "/scenario/nmcli.calls"); }
    // The absolute path goes straight to the real ip whatever stands first on the tool path. The
    // exit code is dropped, so a failed run shows up as expected text that is missing; checks that
    // text is absent need another check beside them.
    static std::string show(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"/usr/sbin/ip"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return test::runToolOutput(all).second;
    }
    // The present addresses as the reader gives them.
    static Value present() {
        // configIPInfo is handed the present addresses by its caller and compares the request with
        // them. Reading them again for each request keeps a step from being judged against what an
        // earlier step has already changed.
        auto nic = port(0);
        nic->getIPAddressesInfo("va");
        return nic->attribute("IPv4Addresses");
    }
    std::string ifcfg(const std::string& name = "ifcfg-va") const {
        return test::readText(host.etc() + "/sysconfig/network-scripts/" + name);
    }

    // Holds the dhclient link, apart from the inherited tools, where nmcli and its scenario files
    // are kept.
    test::FakeTools tools_;
};

// The requests run on one device and each starts from what the one before left behind, so their
// order is part of the test: clearing needs addresses to clear, and DHCP starts from an empty
// port.
TEST_F(NicConfigure, StaticEntriesThenNoneThenDhcp) {
    test::expectPassed(vethWorld().run([&] {
        withNmcli();
        withDhclient();
        // This address is missing from the request below, which gives the removal something to
        // remove.
        ASSERT_EQ(test::ip({"addr", "add", "203.0.113.9/24", "dev", "va"}), 0);
        const Value request{{"IPv4Addresses", Value::array({entry("198.51.100.5", "255.255.255.0", "198.51.100.254"),
                                                            entry("192.0.2.7", "255.255.255.128")})}};
        ASSERT_EQ(Nic::configIPInfo("va", request, present()).toValue(), Value::array({0, "Config IP successfully."}));
        const std::string addresses = show({"addr", "show", "va"});
        EXPECT_NE(addresses.find("198.51.100.5/24"), std::string::npos) << addresses;
        EXPECT_NE(addresses.find("192.0.2.7/25"), std::string::npos) << addresses;
        EXPECT_EQ(addresses.find("203.0.113.9"), std::string::npos) << "an address not asked for goes";
        EXPECT_NE(show({"route"}).find("default via 198.51.100.254 dev va"), std::string::npos);

        // The same request again runs nothing; another gateway replaces only it.
        ASSERT_EQ(Nic::configIPInfo("va", request, present()).code, 0);
        // A deep copy, so changing one gateway leaves the first request as it was. The addresses
        // stay equal and the default route alone differs; the old route has to go as well, or two
        // defaults would remain.
        Value other = request;
        other["IPv4Addresses"][0]["Gateway"] = "198.51.100.253";
        ASSERT_EQ(Nic::configIPInfo("va", other, present()).code, 0);
        EXPECT_NE(show({"route"}).find("default via 198.51.100.253 dev va"), std::string::npos) << show({"route"});
        EXPECT_EQ(show({"route"}).find("198.51.100.254"), std::string::npos);

        const Value none{{"IPv4Addresses", Value::array({Value{{"AddressOrigin", "none"}}})}};
        ASSERT_EQ(Nic::configIPInfo("va", none, present()).code, 0);
        // The -4 leaves out the IPv6 addresses the port may hold, and the space after "inet" keeps
        // the search from matching "inet6".
        EXPECT_EQ(show({"-4", "addr", "show", "va"}).find("inet "), std::string::npos);
        EXPECT_EQ(show({"route"}).find("default"), std::string::npos);

        const Value dhcp{{"IPv4Addresses", Value::array({Value{{"AddressOrigin", "DHCP"}}})}};
        ASSERT_EQ(Nic::configIPInfo("va", dhcp, present()).code, 0);
        // One search string over three recorded lines proves that the calls follow each other
        // directly and in this order: the connection is modified first, then taken down and up.
        // The space before the first line break comes from the empty value that clears
        // ipv4.addresses.
        EXPECT_NE(nmcliCalls().find("con mod lan-va ipv4.method auto ipv4.addresses \ncon down lan-va\ncon up lan-va"),
                  std::string::npos)
            << nmcliCalls();
        EXPECT_NE(test::readText(tools.dir() + "/scenario/nmcli/state").find(" va auto yes"), std::string::npos);
    }));
}

// withNmcli is left out on purpose, as its presence would send the DHCP request to the connection
// instead of the client.
TEST_F(NicConfigure, DhcpWithoutTheManagerStartsTheClientAndAStaticRequestReleasesIt) {
    test::expectPassed(vethWorld().run([&] {
        withDhclient();
        const Value dhcp{{"IPv4Addresses", Value::array({Value{{"AddressOrigin", "DHCP"}}})}};
        ASSERT_EQ(Nic::configIPInfo("va", dhcp, present()).code, 0);
        const auto clients = Nic::getDhclientProcess("va");
        // Checked before the list is dereferenced, since an empty result means that no client was
        // found for the port.
        ASSERT_TRUE(clients);
        EXPECT_EQ(clients->front().arguments, (std::vector<std::string>{"dhclient", "va"}));
        EXPECT_EQ(Nic::configIPInfo("va", dhcp, present()).data, "Nic already configurated as DHCP.");
        // Without the manager the release is what leaves the client's hold.
        const Value request{{"IPv4Addresses", Value::array({entry("198.51.100.5", "255.255.255.0")})}};
        ASSERT_EQ(Nic::configIPInfo("va", request, present()).code, 0);
        EXPECT_NE(show({"addr", "show", "va"}).find("198.51.100.5/24"), std::string::npos);
    }));
}

TEST_F(NicConfigure, FailuresCarryTheToolsCause) {
    test::expectPassed(vethWorld().run([&] {
        const ResultPair full = Nic::configIPv4("va", entry("198.51.100.5", "255.255.255.255"), Nic::addIndex);
        EXPECT_NE(full.code, 0);
        // rfind with position 0 matches at the very start or not at all, so this is a prefix
        // check. The rest of the message is the cause and is left open.
        EXPECT_EQ(full.message().rfind("Failed to add an IP address. Cause: ", 0), 0u) << full.message();
        // The link state is taken from the argument: va itself is not taken down until further
        // below.
        EXPECT_EQ(Nic::configGateway("va", "198.51.100.1", Nic::delIndex, "LinkDown").data,
                  "No need to config gateway.");
        // Address and mask are well formed here, so the answer can only be about the action flag.
        EXPECT_EQ(Nic::configIPv4("va", entry("1.2.3.4", "255.0.0.0"), 7).data, "Invalid actionflag 7 to handle IPv4.");
        EXPECT_EQ(Nic::configIPLinkStatus("va", false).code, 0);
        EXPECT_NE(show({"link", "show", "va"}).find("state DOWN"), std::string::npos);
        // The call above passes a boolean. A string is not converted, even one that names a link
        // state.
        EXPECT_EQ(Nic::configIPLinkStatus("va", "up").data, "up parameter error.");
        // Holds because this test never calls withNmcli.
        EXPECT_EQ(Nic::nmcliActivateconfig("va", true).data, "Nmcli command does not exist.");
    }));
}

// The port changes reach the tool through Nic::changeNetwork; a recording
// ip first on the path shows what ran.
TEST_F(NicConfigure, OutsideATestNamespaceNothingChanges) {
    // Made before the first call and kept for both halves. The empty list after the refusals is
    // what lets the exact one-line list inside the namespace show that the place, and not the
    // recorder, made the difference.
    test::RecordingTools recording;
    EXPECT_NE(Nic::flushIP("lo").code, 0);
    const ResultPair down = Nic::configIPLinkStatus("lo", false);
    EXPECT_NE(down.code, 0);
    EXPECT_NE(down.message().find("Refused to change the host's network outside a test namespace."), std::string::npos)
        << down.message();
    EXPECT_EQ(recording.callsOf("ip"), std::vector<std::string>{}) << "refused, and nothing ran";

    test::expectPassed(vethWorld().run([&] {
        EXPECT_EQ(Nic::configIPLinkStatus("va", false).code, 0);
        EXPECT_EQ(recording.callsOf("ip"), std::vector<std::string>{"ip link set dev va down"});
    }));
}

TEST_F(NicConfigure, TheIfcfgFileKeepsWhatIsNotReplaced) {
    // The file is found by its DEVICE line, not by its name. The comment and the NAME line both
    // contain the word gateway without being that key, so a replacement that searched for the bare
    // word would lose them.
    host.write("etc/sysconfig/network-scripts/ifcfg-lan",
               "# GATEWAY=192.0.2.1 was the old router\nNAME=gateway-lan\nDEVICE=va\nBOOTPROTO=dhcp\n\n\n"
               "IPADDR=10.0.0.1\nPREFIX0=8\nONBOOT=yes\n");
    // A second file for the same device. Its address must not appear in the result, and the file
    // itself must be gone afterwards.
    host.write("etc/sysconfig/network-scripts/ifcfg-old", "DEVICE=va\nIPADDR=10.0.0.2\n");
    auto nic = port();
    const Value request{{"IPv4Addresses", Value::array({entry("198.51.100.5", "255.255.255.0", "198.51.100.254"),
                                                        Value{{"AddressOrigin", "Static"},
                                                              {"Address", "192.0.2.7"},
                                                              {"SubnetMask", "255.255.255.128"},
                                                              {"Extra", "x"}}})},
                        {"OnBoot", "no"}};
    ASSERT_EQ(nic->writeConfigFile(request, "va", false).toValue(),
              Value::array({0, "Write config file successfully."}));
    // Kept lines come first in their old order, then ONBOOT and BOOTPROTO, then the numbered keys
    // of each entry. The old IPADDR, PREFIX0 and blank lines are gone. The second entry has no
    // gateway, so there is no GATEWAY1, and its unknown key Extra is not written.
    EXPECT_EQ(ifcfg(), "# GATEWAY=192.0.2.1 was the old router\nNAME=gateway-lan\nDEVICE=va\nONBOOT=no\n"
                       "BOOTPROTO=static\nIPADDR0=198.51.100.5\nNETMASK0=255.255.255.0\nGATEWAY0=198.51.100.254\n"
                       "IPADDR1=192.0.2.7\nNETMASK1=255.255.255.128\n");
    EXPECT_FALSE(fs::exists(host.etc() + "/sysconfig/network-scripts/ifcfg-lan"));
    EXPECT_FALSE(fs::exists(host.etc() + "/sysconfig/network-scripts/ifcfg-old"));

    // A new file starts from the port's contents; none writes the cleared form.
    const Value none{{"IPv4Addresses", Value::array({Value{{"AddressOrigin", "none"}}})}, {"OnBoot", "yes"}};
    // The device name comes from the argument, so the same port object can write a file for vb,
    // which has none yet. The cleared form uses IPADDR and NETMASK without a number, unlike the
    // static entries above.
    ASSERT_EQ(nic->writeConfigFile(none, "vb", false).code, 0);
    EXPECT_EQ(ifcfg("ifcfg-vb"), "DEVICE=vb\nNAME=vb\nIPV4_FAILURE_FATAL=no\nTYPE=Ethernet\nIPV6_FAILURE_FATAL=no\n"
                                 "DEFROUTE=yes\nIPV6INIT=yes\nIPV6_AUTOCONF=yes\nIPV6_DEFROUTE=yes\nIPV6_PEERDNS=yes\n"
                                 "IPV6_PEERROUTES=yes\nONBOOT=yes\nBOOTPROTO=none\nIPADDR=0.0.0.0\n"
                                 "NETMASK=255.255.255.255\n");
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// checkPatchInfo judges the request alone, so this needs neither the fixture nor a namespace.
TEST(NicRequestChecks, FirstFailingCheckAnswers) {
    const Value dhcp{{"AddressOrigin", "DHCP"}};
    const Value good = entry("192.168.1.5", "255.255.255.0", "192.168.1.1");
    struct Case {
        Value request;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {Value::array(), "Request data: [] is invalid."},
        {Value{{"LinkStatus", "Up"}}, "Parameter LinkStatus: Up is incorrect."},
        {Value{{"OnBoot", "true"}}, "Parameter OnBoot: true is incorrect."},
        {Value{{"IPv4Addresses", "x"}}, "Parameter IPv4Addresses: x is incorrect."},
        {Value{{"IPv4Addresses", Value::array()}}, "Pass patch info check."},
        {Value{{"IPv4Addresses", Value::array({Value{{"AddressOrigin", "none"}}})}}, "Pass patch info check."},
        {Value{{"IPv4Addresses", Value::array({good, dhcp})}}, "DHCP configuration does not allow multiple IP addresses."},
        {Value{{"IPv4Addresses", Value::array({dhcp, good})}}, "DHCP configuration does not allow multiple IP addresses."},
        {Value{{"IPv4Addresses", Value::array({Value{{"AddressOrigin", "DHCP"}, {"Address", "1.2.3.4"}}})}},
         "DHCP configuration does not allow other parameters."},
        {Value{{"IPv4Addresses", Value::array({entry("192.168.1.5", "255.255.255.0", "10.0.0.1")})}},
         "The IPv4 address and gateway are not on the same network segment."},
        {Value{{"IPv4Addresses", Value::array({entry("192.168.1.300", "255.255.255.0")})}},
         "Parameter Address: 192.168.1.300 is incorrect."},
        {Value{{"IPv4Addresses", Value::array({entry("192.168.1.5", "255.0.255.0")})}},
         "Parameter SubnetMask: 255.0.255.0 is incorrect."},
        {Value{{"IPv4Addresses", Value::array({entry("192.168.1.5", "255.255.255.0", "x")})}},
         "Parameter Gateway: x is incorrect."},
        {Value{{"IPv4Addresses", Value::array({Value{{"AddressOrigin", "Static"}, {"Address", "1.2.3.4"}}})}},
         "Failed to check IPv4 address, Invalid parameter, need 3 parameters at least."},
        {Value{{"IPv4Addresses", Value::array({good, entry("192.168.1.6", "255.255.255.255")})}},
         "Pass patch info check."},
    };
    for (const Case& c : cases) EXPECT_EQ(Nic::checkPatchInfo(c.request).message(), c.answer) << c.request.dump();
    const Value noOrigin{{"IPv4Addresses", Value::array({Value{{"Address", "1.2.3.4"}}})}};
    // Just the start is compared, which leaves open how the missing value is printed.
    EXPECT_EQ(Nic::checkPatchInfo(noOrigin).message().rfind("Parameter AddressOrigin: ", 0), 0u);
    // VLANEnable takes a JSON boolean, so the string "yes" fails here although OnBoot accepts that
    // very string.
    EXPECT_EQ(Nic::checkPatchInfo(Value{{"VLANEnable", "yes"}}, true).message(),
              "Parameter VLANEnable: yes is not a Boolean value.");
}

}  // namespace
}  // namespace kelo
