// The Ethernet binding on a real veth pair: this process runs the library on
// "va" in the first test namespace, the peer program runs it on "vb" in the
// second. Real clock, the test build's start delay, the shortest settings.
#include "native/liblinkoam/src/Internal.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <linux/if_packet.h>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using kelo::test::inNamespace;
using kelo::test::NamedNamespace;
using kelo::test::readText;
using kelo::test::runToolOutput;
using kelo::test::TestNetwork;
using kelo::test::TestVeth;

constexpr uint32_t kDebounceMs = 30000;  // far beyond what discovery needs
constexpr auto kWait = std::chrono::seconds(30);

// The peer program on the far end, spoken to over its standard streams.
class PeerProgram {
public:
    PeerProgram(const std::string& space, const std::vector<std::string>& arguments)
        : child_(command(space, arguments), true) {}
    ~PeerProgram() {
        say("quit");
        child_.closeInput();
        const auto status = child_.waitExit(std::chrono::seconds(20));
        EXPECT_EQ(status, std::optional<int>(0)) << "the peer program did not end cleanly";
    }

    // The next line, or nothing within the bound.
    std::optional<std::string> line(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return child_.readLine(bound);
    }

    // The peer's discovery record, in field order.
    std::optional<std::array<uint32_t, 8>> show() {
        say("show");
        const auto text = line();
        if (!text) return std::nullopt;
        std::istringstream words(*text);
        std::string tag;
        std::array<uint32_t, 8> fields{};
        words >> tag;
        for (auto& field : fields) words >> field;
        if (tag != "discovery" || !words) return std::nullopt;
        return fields;
    }

private:
    static std::vector<std::string> command(const std::string& space, const std::vector<std::string>& arguments) {
        std::vector<std::string> words = {"/usr/sbin/ip", "netns", "exec", space,
                                          kelo::test::TempInstallRoot::buildDir() + "/sim/kelo-oam-peer"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }
    void say(const std::string& text) {
        if (!child_.writeLine(text)) ADD_FAILURE() << "cannot write to the peer";
    }

    kelo::test::ChildProcess child_;
};

// Polls until the condition holds or the bound is over.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = kWait) {
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The calling thread's namespace's memberships of the slow-protocols address.
bool joinedSlowProtocols(const std::string& interface) {
    std::istringstream lines(readText("/proc/thread-self/net/dev_mcast"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string index, name, users, global, address;
        words >> index >> name >> users >> global >> address;
        if (name == interface && address == "0180c2000002") return true;
    }
    return false;
}

// Open packet sockets of the slow-protocols type on the interface.
int oamSockets(uint32_t ifindex) {
    std::istringstream lines(readText("/proc/thread-self/net/packet"));
    std::string line;
    std::getline(lines, line);  // header
    int count = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string socket, refs, type, proto, iface;
        words >> socket >> refs >> type >> proto >> iface;
        if (proto == "8809" && iface == std::to_string(ifindex)) ++count;
    }
    return count;
}

OAM_DISCOVERY_INFO_S local(uint32_t port) {
    OAM_DISCOVERY_INFO_S info{};
    EXPECT_EQ(oam_api_get_discovery_info(port, &info), 0);
    return info;
}

uint64_t sentCount(uint32_t port) {
    OAM_STATISTIC_INFO_S s{};
    EXPECT_EQ(oam_api_get_statistic_info(port, &s), 0);
    return s.send_pkt_cnt;
}

// The slow-protocols entry of the interface as dev_mcast of the calling
// thread's namespace shows it: {users, global users}, {0, 0} without one.
std::pair<int, int> slowProtocolsEntry(const std::string& interface) {
    std::istringstream lines(readText("/proc/thread-self/net/dev_mcast"));
    std::string index, name, address;
    int users = 0, global = 0;
    while (lines >> index >> name >> users >> global >> address)
        if (name == interface && address == "0180c2000002") return {users, global};
    return {0, 0};
}

// Whether ip shows the slow-protocols address on the interface of the
// named namespace.
bool ipShowsSlowProtocols(const NamedNamespace& space, const std::string& interface) {
    const auto shown = runToolOutput({"/usr/sbin/ip", "-n", space.name(), "maddr", "show", "dev", interface});
    return shown.second.find("01:80:c2:00:00:02") != std::string::npos;
}

// An Information OAMPDU as a partner without this library's checks could
// send it: 75 bytes with the private extension, its Local TLV given.
std::vector<uint8_t> informationPdu(const std::array<uint8_t, 6>& source, uint8_t tlvType, uint8_t tlvLength) {
    std::vector<uint8_t> frame(75, 0);
    const uint8_t head[] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
    std::copy(std::begin(head), std::end(head), frame.begin());
    std::copy(source.begin(), source.end(), frame.begin() + 6);
    const uint8_t pdu[] = {0x88, 0x09, 0x03, 0x00, 0x78, 0x00,
                           // Local TLV: version 1, revision 0, state 0, passive, 1518, OUI, 200 ms, 3 s
                           tlvType, tlvLength, 1, 0, 0, 0, 0, 0x05, 0xEE, source[0], source[1], source[2], 2, 30, 0, 0};
    std::copy(std::begin(pdu), std::end(pdu), frame.begin() + 12);
    const uint8_t marker[] = {'M', 'C', 'C', 'A', 0, 0, 0, 9, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(marker), std::end(marker), frame.begin() + 50);
    uint32_t crc = 0;
    oam_crc_calc(frame.data() + 12, 59, &crc);
    for (int i = 0; i < 4; ++i) frame[71 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return frame;
}

// A raw socket on the interface of the named namespace, to send frames out
// of it as a partner would.
class PartnerSocket {
public:
    PartnerSocket(const NamedNamespace& space, const std::string& interface) {
        inNamespace(space, interface, [&] {
            index_ = if_nametoindex(interface.c_str());
            fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x8809));
            struct ifreq request {};
            std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface.c_str());
            if (fd_ >= 0 && ::ioctl(fd_, SIOCGIFHWADDR, &request) == 0)
                std::memcpy(mac_.data(), request.ifr_hwaddr.sa_data, 6);
        });
        if (fd_ < 0 || index_ == 0) ADD_FAILURE() << "no raw socket on " << interface;
    }
    ~PartnerSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    PartnerSocket(const PartnerSocket&) = delete;
    PartnerSocket& operator=(const PartnerSocket&) = delete;

    const std::array<uint8_t, 6>& mac() const { return mac_; }
    void send(const std::vector<uint8_t>& frame) const {
        struct sockaddr_ll to {};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(index_);
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, frame.data(), 6);
        const ssize_t sent = ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                      sizeof to);
        EXPECT_EQ(sent, static_cast<ssize_t>(frame.size())) << std::strerror(errno);
    }

private:
    int fd_ = -1;
    unsigned index_ = 0;
    std::array<uint8_t, 6> mac_{};
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(OamPacketCheck, OamFramesPlainOrTagged) {
    const auto frame = [](std::initializer_list<uint8_t> from12) {
        std::vector<uint8_t> f(64, 0);
        size_t at = 12;
        for (uint8_t byte : from12) f[at++] = byte;
        return f;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int result;
    };
    const std::vector<Case> cases = {
        {"OAM", frame({0x88, 0x09, 0x03}), 1},
        {"other slow protocol", frame({0x88, 0x09, 0x01}), 0},
        {"tagged OAM", frame({0x81, 0x00, 0x0F, 0xFE, 0x88, 0x09, 0x03}), 1},
        {"tagged other", frame({0x81, 0x00, 0x0F, 0xFE, 0x08, 0x00, 0x45}), 0},
        {"IPv4", frame({0x08, 0x00, 0x45}), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oam_api_pkt_check(c.frame.data()), c.result) << c.name;
        EXPECT_EQ(oam_api_pkt_check_len(c.frame.data(), static_cast<uint32_t>(c.frame.size())), c.result) << c.name;
    }
    EXPECT_EQ(oam_api_pkt_check(nullptr), -1);
    EXPECT_EQ(oam_api_pkt_check_len(nullptr, 64), -1);
}

// Frames cut before their EtherType or subtype are no OAM frames; each is
// copied into an allocation of its own size, so a read past its end shows
// under the address sanitizer.
TEST(OamPacketCheck, AFrameCutBeforeItsTypeIsAnotherFrame) {
    std::vector<uint8_t> plain(64, 0), tagged(64, 0);
    const uint8_t plainHead[] = {0x88, 0x09, 0x03};
    const uint8_t taggedHead[] = {0x81, 0x00, 0x0F, 0xFE, 0x88, 0x09, 0x03};
    std::copy(std::begin(plainHead), std::end(plainHead), plain.begin() + 12);
    std::copy(std::begin(taggedHead), std::end(taggedHead), tagged.begin() + 12);
    const struct {
        const char* name;
        const std::vector<uint8_t>& frame;
        size_t length;
        int result;
    } rows[] = {
        {"plain 12", plain, 12, 0},  {"plain 14", plain, 14, 0},   {"plain 15", plain, 15, 1},
        {"tagged 13", tagged, 13, 0}, {"tagged 18", tagged, 18, 0}, {"tagged 19", tagged, 19, 1},
    };
    for (const auto& row : rows) {
        const std::vector<uint8_t> exact(row.frame.begin(), row.frame.begin() + static_cast<long>(row.length));
        EXPECT_EQ(oam_api_pkt_check_len(exact.data(), static_cast<uint32_t>(row.length)), row.result) << row.name;
    }
}

TEST(OamEthernet, DiscoveryAcrossAVethPairAndLinkLoss) {
    TestNetwork network({TestVeth{"va", "vb"}});
    inNamespace(network.first(), "va", [&] {
        const uint32_t va = if_nametoindex("va");
        ASSERT_NE(va, 0u);
        EXPECT_EQ(oam_api_eth_port_register(va + 1000), OAM_ERR_INVALID);

        const auto started = Clock::now();
        ASSERT_EQ(oam_api_eth_port_register(va), 0);
        EXPECT_TRUE(joinedSlowProtocols("va"));
        EXPECT_EQ(oamSockets(va), 0) << "no socket before the port is enabled";
        ASSERT_EQ(oam_api_set_discovery_time_config(va, 100, 1000), 0);
        ASSERT_EQ(oam_api_set_mode_by_port(va, ACTIVE), 0);
        ASSERT_EQ(oam_api_set_port_debounce_timer(va, kDebounceMs), 0);
        EXPECT_EQ(oam_api_set_enable_by_port(va, 2), OAM_ERR_INVALID);
        EXPECT_EQ(oamSockets(va), 0);
        ASSERT_EQ(oam_api_set_enable_by_port(va, 1), 0);
        ASSERT_EQ(oam_api_set_enable_by_port(va, 1), 0);
        EXPECT_EQ(oamSockets(va), 1) << "enabling twice leaves one socket";

        PeerProgram peer(network.second().name(), {"vb", "passive", "100", "1000", std::to_string(kDebounceMs)});
        const auto ready = peer.line();
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << (ready ? *ready : "no answer from the peer");

        // Discovery comes after the start delay and within the debounce
        // pause, on both ends.
        ASSERT_TRUE(eventually([&] { return local(va).discovery_state == SEND_ANY; }));
        const OAM_DISCOVERY_INFO_S here = local(va);
        EXPECT_EQ(here.run_state, static_cast<uint32_t>(PAUSE));
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(LINKOAM_TEST_START_DELAY_MS));
        std::optional<std::array<uint32_t, 8>> there;
        ASSERT_TRUE(eventually([&] {
            there = peer.show();
            return there && (*there)[5] == SEND_ANY;
        }));
        EXPECT_EQ((*there)[1], static_cast<uint32_t>(PAUSE));
        EXPECT_EQ((*there)[2], static_cast<uint32_t>(PASSIVE));

        // A second registration is refused and leaves the port working.
        EXPECT_EQ(oam_api_eth_port_register(va), OAM_ERR_REGISTER);
        EXPECT_EQ(oamSockets(va), 1);
        OAM_STATISTIC_INFO_S before{};
        ASSERT_EQ(oam_api_get_statistic_info(va, &before), 0);
        ASSERT_TRUE(eventually([&] {
            OAM_STATISTIC_INFO_S now{};
            return oam_api_get_statistic_info(va, &now) == 0 && now.recv_pkt_cnt >= before.recv_pkt_cnt + 5 &&
                   now.send_pkt_cnt >= before.send_pkt_cnt + 5;
        }));
        EXPECT_EQ(local(va).discovery_state, static_cast<uint32_t>(SEND_ANY));

        // The far end goes down: both ends fault, alarms cleared.
        ASSERT_EQ(network.second().ip({"link", "set", "vb", "down"}), 0);
        ASSERT_TRUE(eventually([&] { return local(va).discovery_state == FAULT; }));
        EXPECT_EQ(local(va).lost_link_alarm_state, 0u);
        OAM_ERR_PKT_INFO_S err{};
        ASSERT_EQ(oam_api_get_err_pkt_info(va, &err), 0);
        EXPECT_EQ(err.alarm_state, 0u);
        OAM_LOST_PKT_INFO_S lost{};
        ASSERT_EQ(oam_api_get_lost_pkt_info(va, &lost), 0);
        EXPECT_EQ(lost.alarm_state, 0u);
        ASSERT_TRUE(eventually([&] {
            there = peer.show();
            return there && (*there)[5] == FAULT;
        }));
        EXPECT_EQ((*there)[7], 0u);

        ASSERT_EQ(oam_api_set_enable_by_port(va, 0), 0);
        EXPECT_EQ(oamSockets(va), 0);
        EXPECT_EQ(oam_api_port_unregister(va), 0);
        EXPECT_FALSE(joinedSlowProtocols("va")) << "the port left the slow-protocols address";
        EXPECT_EQ(oam_api_port_unregister(va), OAM_ERR_NO_PORT);
        oam_api_stop_work();
    });
}

// A partner that sends four Information OAMPDUs whose Local TLV is broken
// (length 0, 1 or 0xff, type 0), then one sound PDU and then nothing: the
// active port goes on sending throughout, starts discovery again once the
// lost-link time passes without a PDU, and a passive partner that comes up
// afterwards finds it.
TEST(OamEthernet, ABrokenOrSilentPartnerNeitherSilencesNorHoldsAnActivePort) {
    TestNetwork network({TestVeth{"va", "vb"}});
    PartnerSocket partner(network.second(), "vb");
    inNamespace(network.first(), "va", [&] {
        const uint32_t va = if_nametoindex("va");
        ASSERT_EQ(oam_api_eth_port_register(va), 0);
        ASSERT_EQ(oam_api_set_discovery_time_config(va, 100, 1000), 0);
        ASSERT_EQ(oam_api_set_mode_by_port(va, ACTIVE), 0);
        ASSERT_EQ(oam_api_set_port_debounce_timer(va, kDebounceMs), 0);
        ASSERT_EQ(oam_api_set_enable_by_port(va, 1), 0);
        ASSERT_TRUE(eventually([&] { return local(va).discovery_state == ACTIVE_SEND_LOCAL && sentCount(va) > 0; }));

        const struct {
            uint8_t type, length;
        } broken[] = {{0x01, 0x00}, {0x01, 0x01}, {0x01, 0xFF}, {0x00, 0x10}};
        for (const auto& b : broken) partner.send(informationPdu(partner.mac(), b.type, b.length));
        ASSERT_TRUE(eventually([&] {
            OAM_STATISTIC_INFO_S s{};
            return oam_api_get_statistic_info(va, &s) == 0 && s.recv_pkt_cnt >= 4;
        }));
        EXPECT_EQ(local(va).discovery_state, static_cast<uint32_t>(ACTIVE_SEND_LOCAL));
        const uint64_t afterBroken = sentCount(va);
        ASSERT_TRUE(eventually([&] { return sentCount(va) >= afterBroken + 5; })) << "the port stopped sending";

        // One sound PDU, then silence: lost-link time 1000 ms.
        partner.send(informationPdu(partner.mac(), 0x01, 0x10));
        ASSERT_TRUE(eventually([&] { return local(va).discovery_state == SEND_LOCAL_REMOTE_OK; }));
        const auto heard = Clock::now();
        ASSERT_TRUE(eventually([&] { return local(va).discovery_state == ACTIVE_SEND_LOCAL; }));
        std::printf("back in ACTIVE_SEND_LOCAL %.2f s after the state showed the sound PDU\n", secondsSince(heard));
        EXPECT_EQ(local(va).run_state, static_cast<uint32_t>(PAUSE));
        EXPECT_EQ(local(va).lost_link_alarm_state, 0u);

        const uint64_t beforePeer = sentCount(va);
        PeerProgram peer(network.second().name(), {"vb", "passive", "100", "1000", std::to_string(kDebounceMs)});
        const auto ready = peer.line();
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << (ready ? *ready : "no answer from the peer");
        const auto started = Clock::now();
        std::optional<std::array<uint32_t, 8>> there;
        ASSERT_TRUE(eventually([&] {
            there = peer.show();
            return there && (*there)[5] == SEND_ANY;
        })) << "the passive partner never found the port";
        std::printf("the passive partner reached SEND_ANY %.2f s after its start (start delay %d ms)\n",
                    secondsSince(started), LINKOAM_TEST_START_DELAY_MS);
        ASSERT_TRUE(eventually([&] { return local(va).discovery_state == SEND_ANY; }));
        EXPECT_GT(sentCount(va), beforePeer);
        oam_api_stop_work();
    });
}

// The slow-protocols membership is the library's packet socket's: an
// administrator's own entry for the address outlives the port, and a
// process killed outright leaves none behind.
TEST(OamEthernet, TheMembershipIsTheSocketsAndGoesWithIt) {
    TestNetwork network({TestVeth{"va", "vb"}});
    inNamespace(network.first(), "va", [&] {
        const uint32_t va = if_nametoindex("va");
        ASSERT_EQ(network.first().ip({"maddr", "add", "01:80:c2:00:00:02", "dev", "va"}), 0);
        EXPECT_EQ(slowProtocolsEntry("va"), (std::pair<int, int>{1, 1}));
        ASSERT_EQ(oam_api_eth_port_register(va), 0);
        EXPECT_EQ(slowProtocolsEntry("va"), (std::pair<int, int>{2, 1}));
        ASSERT_EQ(oam_api_set_enable_by_port(va, 1), 0);
        ASSERT_EQ(oam_api_port_unregister(va), 0);
        EXPECT_EQ(slowProtocolsEntry("va"), (std::pair<int, int>{1, 1})) << "the administrator's entry stays";
        ASSERT_EQ(oam_api_eth_port_register(va), 0);
        oam_api_stop_work();
        EXPECT_EQ(slowProtocolsEntry("va"), (std::pair<int, int>{1, 1}));
    });

    EXPECT_FALSE(ipShowsSlowProtocols(network.second(), "vb"));
    kelo::test::ChildProcess peer({"/usr/sbin/ip", "netns", "exec", network.second().name(),
                                   kelo::test::TempInstallRoot::buildDir() + "/sim/kelo-oam-peer", "vb"},
                                  true);
    const auto ready = peer.readLine(std::chrono::seconds(20));
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << (ready ? *ready : "no answer from the peer");
    EXPECT_TRUE(ipShowsSlowProtocols(network.second(), "vb"));
    peer.kill();
    EXPECT_EQ(peer.waitExit(std::chrono::seconds(1)), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(eventually([&] { return !ipShowsSlowProtocols(network.second(), "vb"); }))
        << "the killed process left its membership";
}

// Register, enable, disable, unregister and stop against the engine thread
// on a real interface; a later registration starts the library afresh.
TEST(OamEthernet, LifecycleCyclesOnARealInterface) {
    TestNetwork network({TestVeth{"va", "vb"}});
    inNamespace(network.first(), "va", [&] {
        const uint32_t va = if_nametoindex("va");
        ASSERT_NE(va, 0u);
        for (int cycle = 0; cycle < 4; ++cycle) {
            ASSERT_EQ(oam_api_eth_port_register(va), 0) << "cycle " << cycle;
            EXPECT_TRUE(joinedSlowProtocols("va"));
            ASSERT_EQ(oam_api_set_enable_by_port(va, 1), 0);
            EXPECT_EQ(oamSockets(va), 1);
            OAM_DISCOVERY_INFO_S info{};
            EXPECT_EQ(oam_api_get_discovery_info(va, &info), 0);
            EXPECT_EQ(info.enable_state, 1u);
            ASSERT_EQ(oam_api_set_enable_by_port(va, 0), 0);
            EXPECT_EQ(oamSockets(va), 0);
            if (cycle % 2 == 0) {
                ASSERT_EQ(oam_api_port_unregister(va), 0);
            } else {
                ASSERT_EQ(oam_api_set_enable_by_port(va, 1), 0);
            }
            oam_api_stop_work();
            EXPECT_EQ(oamSockets(va), 0);
            // Unregistered or stopped, the interface no longer takes the
            // slow-protocols frames.
            EXPECT_FALSE(joinedSlowProtocols("va"));
        }
    });
}

}  // namespace
