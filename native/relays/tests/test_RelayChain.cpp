// The relays as a chain of real processes in a test world: a client through
// tcprelay or udprelay to cdevrelay, over the BMC simulator's relay end at
// /dev/net_cdev, to a BMC-side service; and what the BMC opens towards
// local ports.
#include "native/relays/tests/RelayPrograms.h"
#include "sim/bmc/BmcRelayEnd.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <future>
#include <mutex>
#include <netinet/tcp.h>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <vector>

namespace {

using kelo::sim::BmcRelayEnd;
using kelo::sim::BmcSimulator;
using kelo::sim::Frame;
using kelo::sim::RelayFraming;
using kelo::sim::RelayHeader;
using kelo::sim::RelayPort;
using kelo::sim::RelayRecord;
using namespace kelo::test;
using namespace std::chrono_literals;

constexpr uint8_t TYPE_REQUEST = 0;
constexpr uint8_t TYPE_ACCEPTED = 1;
constexpr uint8_t TYPE_CLOSE = 2;
constexpr uint8_t TYPE_DATA = 3;
constexpr uint16_t kBmcPort = 40443;
constexpr uint16_t kCdevPort = 8880;
constexpr uint16_t kTcpPort = 8881;
constexpr uint16_t kAgentUid = 4321;
// Real time: the state machine's 5-s limit stays far above a slow pass.
constexpr const char* kRealTime = "1";

TestNamespace chainWorld() {
    TestNamespaceOptions options;
    options.privateDev = true;
    options.accounts = {{"kelo-agent", kAgentUid, kAgentUid, {}}};
    return TestNamespace(options);
}

// One install root with the relays, the BMC's relay end, and cdevrelay
// started and greeted.
struct Chain {
    explicit Chain(const std::string& keloIni = "", const std::string& device = "/dev/net_cdev",
                   const char* cdevClock = kRealTime)
        : end(bmc, device, device == "/dev/lcd1" ? RelayFraming::Packets : RelayFraming::Messages) {
        installRelayPrograms(root);
        if (!keloIni.empty()) root.write("config/Kelo.ini", keloIni, 0600);
        end.start();
        cdev = std::make_unique<RelayProcess>(
            std::vector<std::string>{root.file("bin/cdevrelay"), device, std::to_string(kCdevPort)},
            std::vector<std::pair<std::string, std::string>>{}, cdevClock);
        EXPECT_TRUE(end.waitForOpens(1, 30s));
        EXPECT_TRUE(eventually([] { return portBound(kCdevPort); }, 30s));
    }

    void serve(uint16_t bmcPort, RelayPort port) {
        bmc.updateState([&](kelo::sim::BmcState& state) { state.relayPorts[bmcPort] = port; });
    }

    // A port relay of the kind for the BMC port, listening at `port`.
    std::unique_ptr<RelayProcess> portRelay(const std::string& kind, uint16_t port, uint16_t bmcPort,
                                            std::vector<std::pair<std::string, std::string>> env = {},
                                            uint16_t forward = kCdevPort) {
        auto relay = std::make_unique<RelayProcess>(
            std::vector<std::string>{root.file("bin/" + kind), "127.0.0.1/" + std::to_string(port),
                                     "127.0.0.1/" + std::to_string(forward), std::to_string(bmcPort)},
            std::move(env), kRealTime);
        EXPECT_TRUE(eventually([&] { return portBound(port, kind == "tcprelay"); }, 30s)) << kind;
        return relay;
    }

    std::vector<RelayRecord> fromHost(uint8_t type) const { return end.received(type); }

    TempInstallRoot root{false};
    BmcSimulator bmc{"/run/ipmi.sock"};
    BmcRelayEnd end;
    std::unique_ptr<RelayProcess> cdev;
};

std::string hexEncoded(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : text) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex + "\n";
}

// Both directions at once, so that neither side's buffers stall the other.
std::string echoThrough(int fd, const std::string& data) {
    auto sent = std::async(std::launch::async, [&] { return sendAll(fd, data); });
    std::string back = readUpTo(fd, data.size());
    EXPECT_TRUE(sent.get());
    return back;
}

// Of a process's connected TCP sockets (listening ones left out), whether
// each sends without delay, read from duplicates of its own descriptors.
std::vector<bool> connectedSocketsNoDelay(pid_t pid) {
    std::vector<bool> noDelay;
    // Through syscall(): this C library's header declares them without C linkage.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    EXPECT_GE(process, 0) << std::strerror(errno);
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (fds != nullptr && process >= 0) {
        const dirent* entry = ::readdir(fds);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process, std::atoi(entry->d_name), 0));
        if (fd < 0) continue;
        int type = 0;
        int listening = 1;
        int domain = 0;
        int on = 0;
        socklen_t length = sizeof(int);
        const bool tcp = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
                         ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                         (domain == AF_INET || domain == AF_INET6) &&
                         ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 0;
        if (tcp && ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0) noDelay.push_back(on != 0);
        ::close(fd);
    }
    if (fds != nullptr) ::closedir(fds);
    if (process >= 0) ::close(process);
    return noDelay;
}

class RelayChainDevice : public ::testing::TestWithParam<const char*> {};

TEST_P(RelayChainDevice, ClientDataCrossesTcprelayCdevrelayAndTheBmcByteExact) {
    const std::string device = GetParam();
    expectPassed(chainWorld().run([&] {
        Chain chain("", device);
        EchoServer bmcService;
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, bmcService.port(), false});
        auto tcp = chain.portRelay("tcprelay", kTcpPort, kBmcPort);

        const std::string data = patternBytes(1 << 20);
        const int client = connectTcp(kTcpPort);
        ASSERT_GE(client, 0);
        const std::string back = echoThrough(client, data);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data) << "the echo differs";
        // The BMC saw one request for its port, with the first host link id.
        const auto requests = chain.fromHost(TYPE_REQUEST);
        ASSERT_EQ(requests.size(), 1u);
        const RelayHeader request = requests[0].header();
        EXPECT_EQ(request.port, kBmcPort);
        EXPECT_EQ(request.source, 1);
        EXPECT_EQ(request.protocol, 0);
        EXPECT_EQ(request.hostLinkId, (std::array<uint8_t, 4>{0x01, 0x07, 0xDB, 0x00}));
        EXPECT_EQ(requests[0].message.size(), 32u);

        // The client's close reaches the BMC as a CLOSE with both ids.
        ::close(client);
        const auto close = chain.end.waitFor(
            [&](const RelayRecord& r) { return r.header().type == TYPE_CLOSE && r.header().hostLinkId == request.hostLinkId; },
            30s);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->message.size(), 32u);
        EXPECT_NE(close->header().bmcLinkId, (std::array<uint8_t, 4>{}));
    }));
}

// The BMC's end of the device goes away and comes back: the next message
// reopens the device, and a new connection is carried.
TEST_P(RelayChainDevice, AConnectionAfterTheBmcEndWentAwayIsCarriedOnTheReopenedDevice) {
    const std::string device = GetParam();
    expectPassed(chainWorld().run([&] {
        Chain chain("", device);
        EchoServer bmcService;
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, bmcService.port(), false});
        auto tcp = chain.portRelay("tcprelay", kTcpPort, kBmcPort);
        chain.end.hangUp();
        const int client = connectTcp(kTcpPort);
        ASSERT_GE(client, 0);
        const std::string data = patternBytes(64 * 1024);
        EXPECT_TRUE(echoThrough(client, data) == data) << "the echo differs";
        EXPECT_GE(chain.end.openCount(), 2);
        ::close(client);
    }));
}

INSTANTIATE_TEST_SUITE_P(Devices, RelayChainDevice, ::testing::Values("/dev/net_cdev", "/dev/lcd1"));

TEST(RelayChain, AHalfCloseCarriesTheAnswerAndKeepsDataSentDuringSetUp) {
    expectPassed(chainWorld().run([] {
        Chain chain;
        EchoServer bmcService;
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, bmcService.port(), false});
        auto tcp = chain.portRelay("tcprelay", kTcpPort, kBmcPort);

        // Sent and shut at once, long before the connection is set up; the
        // echo ends only once its service has seen the end of the data.
        const std::string data = patternBytes(100000);
        const int client = connectTcp(kTcpPort);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(sendAll(client, data));
        ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
        bool closed = false;
        const std::string back = readUpTo(client, data.size() + 1, &closed);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data) << "the echo differs";
        EXPECT_TRUE(closed);
        ::close(client);
    }));
}

// A host CLOSE that ends its link whole (the refusal code), as the BMC end
// recorded it.
bool endsLinkWhole(const RelayRecord& record) {
    return record.header().type == TYPE_CLOSE && record.header().retCode == (std::array<uint8_t, 2>{0x01, 0x00}) &&
           record.header().hostLinkId != (std::array<uint8_t, 4>{});
}

// A client that sends a gibibyte and reads nothing is held back at its
// link's share of cdevrelay's queue (no more of its data reaches the BMC):
// another port's echoes pass both ways meanwhile, over one kept connection
// and new ones, with the flooder still connected and held all along.
TEST(RelayChain, AnotherPortStaysServedWhileOneIsFlooded) {
    expectPassed(chainWorld().run([] {
        Chain chain;
        EchoServer flooded;
        EchoServer echo;
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, flooded.port(), false});
        chain.serve(kBmcPort + 2, {RelayPort::Answer::Accept, {}, echo.port(), false});
        auto floodRelay = chain.portRelay("tcprelay", 9301, kBmcPort);
        auto served = chain.portRelay("tcprelay", 9302, kBmcPort + 2);

        const int kept = connectTcp(9302);
        ASSERT_GE(kept, 0);
        ASSERT_EQ(echoThrough(kept, "before"), "before");
        Flooder flooder(9301);
        ASSERT_TRUE(eventually([&] { return flooder.sent() > (8u << 20) && flooder.heldBack(); }, 120s))
            << flooder.sent();
        for (int i = 0; i < 10; ++i) {
            const std::string text = "echo " + std::to_string(i) + std::string(64, 'x');
            EXPECT_EQ(echoThrough(kept, text), text) << i;
            if (i % 5 == 0) {
                const int client = connectTcp(9302);
                ASSERT_GE(client, 0) << i;
                EXPECT_EQ(echoThrough(client, text), text) << i;
                ::close(client);
            }
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_TRUE(flooder.connected());
        EXPECT_TRUE(flooder.heldBack());
        // Held, not carried: far less than it offered reached the BMC.
        EXPECT_LT(flooder.sent(), 1u << 30);
        ::close(kept);
    }));
}

// cdevrelay's clock runs ten times as fast here: its send limit is 3 s.
TEST(RelayChain, AClientThatTakesNothingIsEndedAfterTheSendLimitAtTheBmcToo) {
    expectPassed(chainWorld().run([] {
        Chain chain("", "/dev/net_cdev", "10");
        EchoServer flooded;
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, flooded.port(), false});
        auto relay = chain.portRelay("tcprelay", 9301, kBmcPort);
        Flooder flooder(9301);
        const auto ended = chain.end.waitFor(endsLinkWhole, 120s);
        ASSERT_TRUE(ended);
        const auto link = chain.end.link(ended->header().bmcLinkId);
        ASSERT_TRUE(link);
        EXPECT_TRUE(link->hostEnded);
        EXPECT_EQ(link->port, kBmcPort);
        // The client's connection ends with it.
        EXPECT_TRUE(eventually([&] { return flooder.failed(); }, 60s));
    }));
}

// The expected byte at an offset of the counting stream.
char streamByte(size_t offset) {
    const uint32_t word = static_cast<uint32_t>(offset / 4);
    char bytes[4];
    std::memcpy(bytes, &word, 4);
    return bytes[offset % 4];
}

// A client that reads far slower than its BMC service streams: the link is
// ended once it holds its limit of cdevrelay's queue. What the client gets
// is the stream up to where it was cut, every byte in its place, then the
// end of the connection; the BMC learns that the host ended the link, and
// its service stops streaming.
TEST(RelayChain, AStreamThatOutrunsItsReaderEndsAtItsLimitWithoutAGap) {
    expectPassed(chainWorld().run([] {
        Chain chain;
        StreamServer stream(true);
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, stream.port(), false});
        auto relay = chain.portRelay("tcprelay", 9301, kBmcPort);
        const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const sockaddr_in address = loopback(9301);
        ASSERT_EQ(::connect(reader, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        std::vector<char> block(65536);
        size_t got = 0;
        // 16 KiB every 20 ms until the BMC learns that the link ended, then
        // whatever the sockets still hold, at once.
        bool cut = false;
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        for (;;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << got;
            pollfd wait{reader, POLLIN, 0};
            ASSERT_EQ(::poll(&wait, 1, 30000), 1) << got;
            const ssize_t n = ::recv(reader, block.data(), cut ? block.size() : 16384, 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) ASSERT_EQ(block[i], streamByte(got + i)) << "at byte " << got + i;
            got += static_cast<size_t>(n);
            if (!cut) {
                cut = static_cast<bool>(chain.end.waitFor(endsLinkWhole, 0ms));
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_TRUE(cut);
        EXPECT_GT(got, 0u);
        ::close(reader);
        EXPECT_TRUE(eventually([&] { return stream.live() == 0; }, 30s));
    }));
}

// Clients that read part of an endless stream and go, some after a
// half-close: every link ends at the BMC, whose services stop streaming,
// and another port is served as before.
TEST(RelayChain, ClientsThatGoEndTheirLinksAtTheBmcAndTheStreamsStop) {
    expectPassed(chainWorld().run([] {
        Chain chain;
        StreamServer stream;
        EchoServer echo;
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, stream.port(), false});
        chain.serve(kBmcPort + 2, {RelayPort::Answer::Accept, {}, echo.port(), false});
        auto streams = chain.portRelay("tcprelay", 9301, kBmcPort);
        auto served = chain.portRelay("tcprelay", 9302, kBmcPort + 2);
        // Four at a time: the relays listen with a backlog of 5, and a burst
        // of connections beyond it can lose one to a dropped handshake.
        constexpr int kClients = 20;
        constexpr int kAtOnce = 4;
        for (int from = 0; from < kClients; from += kAtOnce) {
            std::vector<std::thread> clients;
            for (int i = from; i < from + kAtOnce; ++i) {
                clients.emplace_back([&, i] {
                    const int fd = connectTcp(9301);
                    if (fd < 0) return;
                    // A half-close first: the rest of the stream still comes.
                    if (i % 2 == 1) ::shutdown(fd, SHUT_WR);
                    // Or less: the relay may have ended the link for room,
                    // the streams all running at once.
                    readUpTo(fd, 100000);
                    ::close(fd);
                });
            }
            for (auto& client : clients) client.join();
        }
        ASSERT_TRUE(eventually([&] { return stream.accepted() == kClients && stream.live() == 0; }, 60s))
            << stream.live() << " of " << stream.accepted() << " still streaming";
        std::set<std::array<uint8_t, 4>> ended;
        for (const auto& record : chain.end.received())
            if (endsLinkWhole(record)) ended.insert(record.header().hostLinkId);
        EXPECT_EQ(ended.size(), static_cast<size_t>(kClients));
        const int client = connectTcp(9302);
        ASSERT_GE(client, 0);
        EXPECT_EQ(echoThrough(client, "after"), "after");
        ::close(client);
    }));
}

// The relays' sockets of both kinds of link (one a client opened through
// tcprelay, one the BMC opened towards a local port) send without delay: an
// answer that a relay writes in pieces does not wait for the peer's delayed
// acknowledgement. Read from the running relays' own sockets.
TEST(RelayChain, EveryRelaySocketOfALinkSendsWithoutDelay) {
    expectPassed(chainWorld().run([] {
        Chain chain;
        EchoServer bmcService;
        EchoServer local;
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, bmcService.port(), false});
        auto tcp = chain.portRelay("tcprelay", kTcpPort, kBmcPort);
        const int client = connectTcp(kTcpPort);
        ASSERT_GE(client, 0);
        ASSERT_EQ(echoThrough(client, "host link"), "host link");
        const auto opened = chain.end.openConnection(local.port());
        ASSERT_TRUE(chain.end.waitForLink(opened, [](const kelo::sim::RelayLink& l) { return l.accepted; }, 30s));
        chain.end.sendData(opened, "bmc link");
        ASSERT_TRUE(eventually([&] { return local.accepted() == 1; }, 30s));

        struct Case {
            const char* relay;
            pid_t pid;
        };
        for (const Case& c : {Case{"tcprelay", tcp->pid()}, Case{"cdevrelay", chain.cdev->pid()}}) {
            const std::vector<bool> noDelay = connectedSocketsNoDelay(c.pid);
            // tcprelay: the client's and the one to cdevrelay; cdevrelay:
            // tcprelay's and the one to the local port.
            EXPECT_GE(noDelay.size(), 2u) << c.relay;
            for (size_t i = 0; i < noDelay.size(); ++i) EXPECT_TRUE(noDelay[i]) << c.relay << " socket " << i;
        }
        ::close(client);
    }));
}

TEST(RelayChain, RefusedConnectionClosesTheClientAndTellsTheBmc) {
    expectPassed(chainWorld().run([] {
        Chain chain;
        Frame longAnswer = RelayHeader{TYPE_ACCEPTED, 0, static_cast<uint16_t>(kBmcPort + 1), 0, {}, {0xB0, 0, 0, 9}, {}}.bytes();
        longAnswer.resize(40, 0);
        chain.serve(kBmcPort + 1, {RelayPort::Answer::Raw, longAnswer, 0, false});
        // kBmcPort is not served: the relay end refuses it with a CLOSE.
        struct Case {
            const char* what;
            uint16_t bmcPort;
            uint16_t localPort;
        };
        for (const Case& c : {Case{"refused", kBmcPort, 9001}, Case{"40-byte answer", kBmcPort + 1, 9002}}) {
            auto tcp = chain.portRelay("tcprelay", c.localPort, c.bmcPort);
            const int client = connectTcp(c.localPort);
            ASSERT_GE(client, 0) << c.what;
            bool closed = false;
            EXPECT_EQ(readUpTo(client, 1, &closed), "") << c.what;
            EXPECT_TRUE(closed) << c.what;
            ::close(client);
            const auto request = chain.end.waitFor(
                [&](const RelayRecord& r) { return r.header().type == TYPE_REQUEST && r.header().port == c.bmcPort; }, 30s);
            ASSERT_TRUE(request) << c.what;
            const auto close = chain.end.waitFor(
                [&](const RelayRecord& r) {
                    return r.header().type == TYPE_CLOSE && r.header().hostLinkId == request->header().hostLinkId;
                },
                30s);
            ASSERT_TRUE(close) << c.what;
            EXPECT_EQ(close->header().bmcLinkId, (std::array<uint8_t, 4>{})) << c.what;
            EXPECT_EQ(close->header().port, c.bmcPort) << c.what;
        }
    }));
}

TEST(RelayChain, NoHeaderYesMakesTcprelayAPlainProxy) {
    expectPassed(chainWorld().run([] {
        Chain chain;
        // YES: straight to the forward address, no header.
        EchoServer plain;
        auto proxy = chain.portRelay("tcprelay", 9101, kBmcPort, {{"NO_HEADER", "YES"}}, plain.port());
        const int client = connectTcp(9101);
        ASSERT_GE(client, 0);
        EXPECT_EQ(echoThrough(client, "no header here"), "no header here");
        ::close(client);

        // Anything else keeps the request header.
        for (const char* value : {"yes", "Y"}) {
            const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(0);
            socklen_t length = sizeof address;
            ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(raw, 4), 0);
            ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &length), 0);
            auto relay = chain.portRelay("tcprelay", 9102, kBmcPort, {{"NO_HEADER", value}}, ntohs(address.sin_port));
            const int user = connectTcp(9102);
            ASSERT_GE(user, 0);
            const int peer = ::accept4(raw, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(peer, 0) << value;
            const std::string header = readUpTo(peer, 32);
            ASSERT_EQ(header.size(), 32u) << value;
            EXPECT_EQ(header[0], TYPE_REQUEST) << value;
            EXPECT_EQ(static_cast<uint8_t>(header[2]), 0x9D) << value;
            EXPECT_EQ(static_cast<uint8_t>(header[3]), 0xFB) << value;
            for (const int fd : {user, peer, raw}) ::close(fd);
            relay.reset();
            ASSERT_TRUE(eventually([] { return !portBound(9102); }, 30s));
        }
    }));
}

TEST(RelayChain, BmcOpensLocalPortsExceptClosedOnesAndTheAgentChannel) {
    expectPassed(chainWorld().run([] {
        EchoServer channel;  // stands at the channel port named in Kelo.ini
        Chain chain(hexEncoded("[Kelo_System]\nKelo_socket_port=" + std::to_string(channel.port()) + "\n"));
        EchoServer local;
        const auto accepted = chain.end.openConnection(local.port());
        ASSERT_TRUE(chain.end.waitForLink(accepted, [](const kelo::sim::RelayLink& l) { return l.accepted; }, 30s));
        const auto answer = chain.end.waitFor([](const RelayRecord& r) { return r.header().type == TYPE_ACCEPTED; }, 30s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header().bmcLinkId, accepted);
        EXPECT_NE(answer->header().hostLinkId, (std::array<uint8_t, 4>{}));
        EXPECT_EQ(answer->header().source, 1);
        chain.end.sendData(accepted, "through the relay");
        EXPECT_TRUE(chain.end.waitForLink(
            accepted, [](const kelo::sim::RelayLink& l) { return l.data == "through the relay"; }, 30s));

        uint16_t closedPort = 0;
        {
            EchoServer gone;
            closedPort = gone.port();
        }
        for (const uint16_t port : {closedPort, channel.port()}) {
            const auto id = chain.end.openConnection(port);
            const auto refused = chain.end.waitFor(
                [&](const RelayRecord& r) { return r.header().type == TYPE_CLOSE && r.header().bmcLinkId == id; }, 30s);
            ASSERT_TRUE(refused) << port;
            EXPECT_EQ(refused->header().hostLinkId, (std::array<uint8_t, 4>{})) << port;
            EXPECT_EQ(refused->header().retCode, (std::array<uint8_t, 2>{0x01, 0x00})) << port;
            EXPECT_EQ(refused->message.size(), 32u) << port;
        }
        EXPECT_EQ(channel.accepted(), 0);
    }));
}

TEST(RelayChain, DatagramsCrossBothWays) {
    expectPassed(chainWorld().run([] {
        Chain chain;
        // From the BMC to a local UDP socket.
        const int local = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(local, reinterpret_cast<sockaddr*>(&address), &length), 0);
        chain.end.sendDatagram(ntohs(address.sin_port), "datagram of the BMC");
        pollfd wait{local, POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 30000), 1);
        char block[1024];
        const ssize_t n = ::recv(local, block, sizeof block, 0);
        EXPECT_EQ(std::string(block, static_cast<size_t>(std::max<ssize_t>(n, 0))), "datagram of the BMC");

        // From a host client through udprelay: cut to 386 bytes, echoed back.
        chain.serve(kBmcPort, {RelayPort::Answer::Accept, {}, 0, false});
        auto udp = chain.portRelay("udprelay", 9201, kBmcPort);
        const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in relay = loopback(9201);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&relay), sizeof relay), 0);
        const std::string datagram = patternBytes(500);
        ASSERT_EQ(::send(client, datagram.data(), datagram.size(), 0), 500);
        const auto carried = chain.end.waitFor([](const RelayRecord& r) { return r.header().type == TYPE_DATA; }, 30s);
        ASSERT_TRUE(carried);
        EXPECT_EQ(carried->message.size(), 32u + 386u);
        EXPECT_EQ(carried->header().protocol, 1);
        EXPECT_EQ(carried->header().port, kBmcPort);
        EXPECT_NE(carried->header().hostLinkId, (std::array<uint8_t, 4>{}));
        pollfd reply{client, POLLIN, 0};
        ASSERT_EQ(::poll(&reply, 1, 30000), 1);
        const ssize_t got = ::recv(client, block, sizeof block, 0);
        EXPECT_EQ(std::string(block, static_cast<size_t>(std::max<ssize_t>(got, 0))), datagram.substr(0, 386));
        ::close(client);
        ::close(local);
    }));
}

// A connection to cdevrelay's port as the given user, with a request for
// the BMC port; whether the relay closed it.
bool requestAs(uid_t uid, uint16_t bmcPort) {
    const int status = runInChild([&] {
        if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) _exit(3);
        const int fd = connectTcp(kCdevPort);
        if (fd < 0) _exit(4);
        Frame request = RelayHeader{TYPE_REQUEST, 1, bmcPort, 0, {}, {}, {}}.bytes();
        sendAll(fd, std::string(request.begin(), request.end()));
        bool closed = false;
        readUpTo(fd, 1, &closed);
        _exit(closed ? 0 : 5);
    });
    return status == 0;
}

TEST(RelayChain, CdevrelayServesOnlyRootAndTheAgentUser) {
    expectPassed(chainWorld().run([] {
        Chain chain("[Kelo_System]\nKelo_user=kelo-agent\n");
        // The relay runs as the agent user once it listens.
        ASSERT_TRUE(eventually([&] { return readText("/proc/" + std::to_string(chain.cdev->pid()) + "/status").find(
                                                 "Uid:\t" + std::to_string(kAgentUid)) != std::string::npos; },
                               30s));
        struct Case {
            uid_t uid;
            uint16_t bmcPort;
            bool served;
        };
        for (const Case& c : {Case{0, 1001, true}, Case{kAgentUid, 1002, true}, Case{65534, 1003, false}}) {
            EXPECT_TRUE(requestAs(c.uid, c.bmcPort)) << c.uid;
            const bool reached = static_cast<bool>(chain.end.waitFor(
                [&](const RelayRecord& r) { return r.header().type == TYPE_REQUEST && r.header().port == c.bmcPort; },
                c.served ? 30s : 0s));
            EXPECT_EQ(reached, c.served) << c.uid;
        }
        // Nothing of the refused one came later either.
        for (const auto& record : chain.end.received()) EXPECT_NE(record.header().port, 1003);
    }));
}

}  // namespace
