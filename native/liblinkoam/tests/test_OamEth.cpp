// The Ethernet binding on a real veth pair: this process runs the library on
// "va" in the first test namespace, the peer program runs it on "vb" in the
// second. Real clock, the test build's start delay, the shortest settings.
#include "native/liblinkoam/src/Internal.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using kelo::test::inNamespace;
using kelo::test::readText;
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
