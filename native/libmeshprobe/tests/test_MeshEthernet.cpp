// The Ethernet binding for real: raw sockets on veth ends named eth2 in test
// namespaces, memberships read back from the kernel, and the VLAN 4094
// interface stood in by a TAP device named "eth2.4094" that the stand-in
// relay feeds with the frames of VLAN 4094 arriving on eth2 (this kernel
// has no 802.1Q support). The other end runs the shipped library in the
// peer program.
#include "native/libmeshprobe/tests/EngineWorld.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <arpa/inet.h>
#include <csignal>
#include <linux/if_ether.h>
#include <memory>
#include <net/if.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace meshtest;
using kelo::test::inNamespace;
using kelo::test::NamedNamespace;
using kelo::test::TestNetwork;
using kelo::test::TestVeth;

std::string program(const std::string& name) { return kelo::test::TempInstallRoot::buildDir() + "/bin/" + name; }

// The MAC an interface of the namespace shows.
std::string macOf(const NamedNamespace& space, const std::string& link) {
    const auto shown = kelo::test::runToolOutput({"/usr/sbin/ip", "-n", space.name(), "-o", "link", "show", link});
    const auto at = shown.second.find("link/ether ");
    return at == std::string::npos ? "" : shown.second.substr(at + 11, 17);
}

// The VLAN 4094 interface of `parent` as the stand-in makes it: a persistent
// TAP device "<parent>.4094" with the parent's MAC (or the one given), up.
void standInVlan(const NamedNamespace& space, const std::string& parent, std::string mac = "") {
    const std::string vlan = parent + ".4094";
    if (mac.empty()) mac = macOf(space, parent);
    ASSERT_EQ(space.ip({"tuntap", "add", "dev", vlan, "mode", "tap"}), 0);
    ASSERT_EQ(space.ip({"link", "set", "dev", vlan, "address", mac}), 0);
    ASSERT_EQ(space.ip({"link", "set", "dev", vlan, "up"}), 0);
}

// A program run in a namespace through "ip netns exec", its standard input
// and output on pipes.
class NamespaceProgram {
public:
    NamespaceProgram(const NamedNamespace& space, const std::vector<std::string>& command)
        : child_(withNetns(space, command), true) {}

    // The next line it prints; empty at its end or after a generous bound.
    std::string line() { return child_.readLine(std::chrono::seconds(60)).value_or(""); }
    // Sends one command line and gives the answer line.
    std::string ask(const std::string& command) { return child_.writeLine(command) ? line() : ""; }

private:
    static std::vector<std::string> withNetns(const NamedNamespace& space, const std::vector<std::string>& command) {
        std::vector<std::string> arguments = {"/usr/sbin/ip", "netns", "exec", space.name()};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return arguments;
    }
    kelo::test::ChildProcess child_;
};

// The multicast addresses the kernel holds for the link, as
// /proc/net/dev_mcast of the calling thread's namespace shows them.
std::set<std::string> membershipsOf(const std::string& link) {
    std::istringstream table(kelo::test::readText("/proc/thread-self/net/dev_mcast"));
    std::set<std::string> addresses;
    std::string index, name, users, global, address;
    while (table >> index >> name >> users >> global >> address) {
        if (name == link) addresses.insert(address);
    }
    return addresses;
}

// The probe addresses among them.
std::set<std::string> probeMemberships(const std::string& link) {
    std::set<std::string> probes;
    for (const auto& address : membershipsOf(link))
        if (address.rfind("01005858", 0) == 0) probes.insert(address);
    return probes;
}

std::string macText(const uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// eth2 between the two namespaces, each end's VLAN interface stood in and
// fed by its relay.
class RelayedLink {
public:
    RelayedLink() {
        standInVlan(network.first(), "eth2");
        standInVlan(network.second(), "eth2");
        here_ = std::make_unique<NamespaceProgram>(network.first(),
                                                   std::vector<std::string>{program("kelo-vlan-relay"), "eth2"});
        there_ = std::make_unique<NamespaceProgram>(network.second(),
                                                    std::vector<std::string>{program("kelo-vlan-relay"), "eth2"});
    }
    bool ready() { return here_->line() == "ready" && there_->line() == "ready"; }

    TestNetwork network{{TestVeth{"eth2", "eth2"}}};

private:
    std::unique_ptr<NamespaceProgram> here_, there_;
};

// The port probing as blade 1 of 2, on the peer program's windows.
void startBladeOneOfTwo(uint32_t index) {
    ASSERT_EQ(register_eth_port(index, 0, 1, 2), 0);
    const MeshDetectSlidePeriodStruct period{50, 300, 600, 3600000, 21600000};
    ASSERT_EQ(set_time_config(index, &period), 0);
    ASSERT_EQ(set_enable_by_port(index, 1), 0);
}

class MeshEthernet : public ::testing::Test {
protected:
    void TearDown() override {
        meshprobe_test_fail_thread_create(0);
        stop_work();
    }
};

TEST_F(MeshEthernet, RegistrationJoinsTheProbesOfItsSlotAndTakesTheVlanMac) {
    const struct {
        uint32_t mode;
        const char* byteFour;
    } rows[] = {{0, "00"}, {1, "01"}};
    for (const auto& row : rows) {
        TestNetwork network({TestVeth{"eth2", "eth2"}});
        // A MAC of its own, so that the one the probes carry shows where it
        // was read.
        standInVlan(network.first(), "eth2", "02:00:00:00:40:94");
        inNamespace(network.first(), "eth2", [&] {
            const uint32_t index = if_nametoindex("eth2");
            ASSERT_EQ(register_eth_port(index, row.mode, 3, 4), 0);
            const std::string prefix = std::string("01005858") + row.byteFour;
            EXPECT_EQ(probeMemberships("eth2"), (std::set<std::string>{prefix + "13", prefix + "23", prefix + "43"}));
            EXPECT_EQ(get_slot_id(), 3u);
            EXPECT_EQ(get_blade_num(), 4u);
            port_list_lock();
            const MESHDETECT_PORT_INFO_S* record = find_port_locked(index);
            EXPECT_NE(record, nullptr);
            if (record != nullptr) {
                EXPECT_EQ(macText(record->mac), "02:00:00:00:40:94");
            }
            port_list_unlock();
            // Registered, not enabled: the probes cannot go out yet.
            EXPECT_EQ(send_meshdetect_pkt(index), MESHDETECT_ERR_FAILED);
            EXPECT_EQ(register_eth_port(index, row.mode, 3, 4), MESHDETECT_ERR_ENGINE);
            EXPECT_EQ(set_enable_by_port(index, 2), MESHDETECT_ERR_INVALID);
            EXPECT_EQ(set_enable_by_port(index, 1), 0);
            EXPECT_EQ(send_meshdetect_pkt(index), 0);
            EXPECT_EQ(set_enable_by_port(index, 0), 0);
            EXPECT_EQ(send_meshdetect_pkt(index), MESHDETECT_ERR_FAILED);
            EXPECT_EQ(unregister_eth_port(index), 0);
            EXPECT_EQ(probeMemberships("eth2"), std::set<std::string>{}) << "the port left its probe addresses";
            EXPECT_EQ(unregister_eth_port(index), MESHDETECT_ERR_NO_PORT);

            // Stopping the library leaves them as well.
            ASSERT_EQ(register_eth_port(index, row.mode, 3, 4), 0);
            EXPECT_EQ(probeMemberships("eth2").size(), 3u);
            stop_work();
            EXPECT_EQ(probeMemberships("eth2"), std::set<std::string>{});
        });
    }
}

TEST_F(MeshEthernet, RegistrationFailsWithoutAUsableVlanInterface) {
    const char* const links[] = {
        "eth1234567",   // no "<if>.4094"
        "eth12345678",  // 11 characters: no room for ".4094"
    };
    for (const char* link : links) {
        TestNetwork network({TestVeth{link, link}});
        inNamespace(network.first(), link, [&] {
            const uint32_t index = if_nametoindex(link);
            EXPECT_EQ(register_eth_port(index, 0, 1, 2), MESHDETECT_ERR_FAILED) << link;
            MESHDETECT_STATISTIC_INFO_S info{};
            EXPECT_EQ(get_statistic_info(index, &info), MESHDETECT_ERR_NOT_REGISTERED) << link;
        });
    }
    // Ten characters take the suffix within 15.
    TestNetwork network({TestVeth{"eth1234567", "eth1234567"}});
    standInVlan(network.first(), "eth1234567");
    inNamespace(network.first(), "eth1234567", [&] {
        EXPECT_EQ(register_eth_port(if_nametoindex("eth1234567"), 0, 1, 2), 0);
    });
}

TEST_F(MeshEthernet, AThreadThatCannotBeMadeFailsTheRegistrationAndLeavesNothing) {
    TestNetwork network({TestVeth{"eth2", "eth2"}});
    standInVlan(network.first(), "eth2");
    inNamespace(network.first(), "eth2", [&] {
        const uint32_t index = if_nametoindex("eth2");
        for (int failing = 1; failing <= 3; ++failing) {
            meshprobe_test_fail_thread_create(failing);
            EXPECT_EQ(register_eth_port(index, 0, 1, 2), MESHDETECT_ERR_ENGINE) << "creation " << failing;
            MESHDETECT_STATISTIC_INFO_S info{};
            EXPECT_EQ(get_statistic_info(index, &info), MESHDETECT_ERR_NOT_REGISTERED);
            EXPECT_EQ(unregister_eth_port(index), MESHDETECT_ERR_NO_PORT);
        }
        meshprobe_test_fail_thread_create(0);
        EXPECT_EQ(register_eth_port(index, 0, 1, 2), 0);
        EXPECT_EQ(set_enable_by_port(index, 1), 0);
    });
}

// The probe memberships are the library's packet socket's: an
// administrator's own entry for a probe address outlives the port, and a
// blade killed outright leaves none behind.
TEST_F(MeshEthernet, TheMembershipsAreTheSocketsAndGoWithIt) {
    TestNetwork network({TestVeth{"eth2", "eth2"}});
    standInVlan(network.first(), "eth2");
    standInVlan(network.second(), "eth2");
    inNamespace(network.first(), "eth2", [&] {
        const uint32_t index = if_nametoindex("eth2");
        ASSERT_EQ(network.first().ip({"maddr", "add", "01:00:58:58:00:13", "dev", "eth2"}), 0);
        ASSERT_EQ(register_eth_port(index, 0, 3, 4), 0);
        EXPECT_EQ(probeMemberships("eth2"), (std::set<std::string>{"010058580013", "010058580023", "010058580043"}));
        ASSERT_EQ(set_enable_by_port(index, 1), 0);
        ASSERT_EQ(unregister_eth_port(index), 0);
        EXPECT_EQ(probeMemberships("eth2"), std::set<std::string>{"010058580013"}) << "the administrator's entry stays";
        ASSERT_EQ(register_eth_port(index, 0, 3, 4), 0);
        stop_work();
        EXPECT_EQ(probeMemberships("eth2"), std::set<std::string>{"010058580013"});
    });

    const auto shown = [&] {
        return kelo::test::runToolOutput({"/usr/sbin/ip", "-n", network.second().name(), "maddr", "show", "dev", "eth2"})
            .second;
    };
    kelo::test::ChildProcess peer({"/usr/sbin/ip", "netns", "exec", network.second().name(), program("kelo-mesh-peer"),
                                   "eth2", "2", "2"},
                                  true);
    ASSERT_EQ(peer.readLine(std::chrono::seconds(60)).value_or(""), "ready");
    EXPECT_NE(shown().find("01:00:58:58:00:12"), std::string::npos) << shown();
    peer.kill();
    EXPECT_EQ(peer.waitExit(std::chrono::seconds(1)), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(eventually([&] { return shown().find("01:00:58:58") == std::string::npos; }))
        << "the killed blade left its memberships: " << shown();
}

// Probes that a process of this host sends out of the VLAN interface reach
// the receive socket as outgoing frames: they are no partner's, so a slot
// without a blade stays lost. A blade that then comes proves the frames'
// road.
TEST_F(MeshEthernet, ProbesThisHostSendsAreNoPartnersProbes) {
    RelayedLink link;
    ASSERT_TRUE(link.ready());
    const TestNetwork& network = link.network;

    inNamespace(network.first(), "eth2", [&] {
        const uint32_t index = if_nametoindex("eth2");
        const uint32_t vlan = if_nametoindex("eth2.4094");
        ASSERT_NO_FATAL_FAILURE(startBladeOneOfTwo(index));
        MESHDETECT_STATISTIC_INFO_S info{};
        const auto read = [&] { return get_statistic_info(index, &info) == 0; };
        ASSERT_TRUE(eventually([&] { return read() && (info.linkStatus[2] & MESHDETECT_LINK_LOST) != 0; }));

        // 120 sound probes from slot 2 to slot 1, sent out of eth2.4094 at
        // the blades' own rate over four lost windows.
        const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        ASSERT_GE(fd, 0);
        struct sockaddr_ll to {};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(vlan);
        to.sll_halen = 6;
        uint64_t received = 0;
        for (uint16_t sequence = 1; sequence <= 120; ++sequence) {
            const Frame probe = peerProbe(2, 1, sequence, sequence % 2 == 0 ? 71 : 508);
            std::copy(probe.begin(), probe.begin() + 6, to.sll_addr);
            ASSERT_EQ(::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(probe.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (read()) received += info.slotReceivePkt[2];
        }
        ::close(fd);
        // Two more lost windows for what was still queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_TRUE(read());
        EXPECT_EQ(received, 0u);
        EXPECT_EQ(info.recvPktCnt, 0u);
        EXPECT_EQ(info.slotReceivePkt[2], 0u);
        EXPECT_EQ(info.slotNeedReceivePkt[2], 0u);
        EXPECT_NE(info.linkStatus[2] & MESHDETECT_LINK_LOST, 0u) << "a slot without a blade looks sound";

        NamespaceProgram peer(network.second(), {program("kelo-mesh-peer"), "eth2", "2", "2", "50", "300", "600"});
        ASSERT_EQ(peer.line(), "ready");
        EXPECT_TRUE(eventually([&] { return read() && info.linkStatus[2] == 0 && info.slotReceivePkt[2] > 0; }))
            << "slot 2: " << info.slotReceivePkt[2] << "/" << info.slotNeedReceivePkt[2] << " status "
            << info.linkStatus[2];
        stop_work();
    });
}

// One blade in each namespace, slots 1 and 2 of 2, joined by eth2: each sees
// the other sound, and the one that stops probing is lost to the other.
TEST_F(MeshEthernet, TwoBladesSeeEachOtherAndLoseTheOneThatStops) {
    RelayedLink link;
    ASSERT_TRUE(link.ready());
    const TestNetwork& network = link.network;
    NamespaceProgram peer(network.second(), {program("kelo-mesh-peer"), "eth2", "2", "2", "50", "300", "600"});
    ASSERT_EQ(peer.line(), "ready");

    inNamespace(network.first(), "eth2", [&] {
        const uint32_t index = if_nametoindex("eth2");
        ASSERT_NO_FATAL_FAILURE(startBladeOneOfTwo(index));
        MESHDETECT_STATISTIC_INFO_S info{};
        const auto read = [&] { return get_statistic_info(index, &info) == 0; };
        EXPECT_TRUE(eventually([&] {
            return read() && info.slotReceivePkt[2] > 0 && info.slotNeedReceivePkt[2] > 0 && info.linkStatus[2] == 0 &&
                   info.lostPktHalf[2] == 0;
        })) << "slot 2: " << info.slotReceivePkt[2] << "/" << info.slotNeedReceivePkt[2] << " status "
            << info.linkStatus[2] << " half " << info.lostPktHalf[2];
        std::string seen;
        EXPECT_TRUE(eventually([&] {
            seen = peer.ask("stats 1");
            unsigned long long received = 0, expected = 0, status = 1, half = 1;
            std::istringstream fields(seen);
            return static_cast<bool>(fields >> received >> expected >> status >> half) && received > 0 &&
                   expected > 0 && status == 0 && half == 0;
        })) << "the peer's view of slot 1: " << seen;

        EXPECT_EQ(peer.ask("disable"), "0");
        EXPECT_TRUE(eventually([&] { return read() && (info.linkStatus[2] & MESHDETECT_LINK_LOST) != 0; }));
        EXPECT_EQ(info.slotReceivePkt[2], 0u);
        EXPECT_EQ(peer.ask("enable"), "0");
        EXPECT_TRUE(eventually([&] { return read() && info.linkStatus[2] == 0 && info.slotReceivePkt[2] > 0; }));
    });
}

}  // namespace
