// The relay end from the host's side: the test connects to its socket as
// the device layer does and speaks the wire forms itself.
#include "sim/bmc/BmcRelayEnd.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using kelo::sim::BmcRelayEnd;
using kelo::sim::BmcSimulator;
using kelo::sim::Frame;
using kelo::sim::RelayFraming;
using kelo::sim::RelayHeader;
using kelo::sim::RelayLink;
using kelo::sim::RelayPort;
using namespace std::chrono_literals;

using LinkId = std::array<uint8_t, 4>;
// Plays the host against the simulated relay end over a Unix socket that keeps frame boundaries.
// message() builds a 32-byte header with optional data behind it, send and receive move whole
// frames, and RelayHeader::of reads the answers. In these exchanges type 0 asks for a connection,
// 1 accepts it, 2 refuses or closes it and 3 carries data, with each side naming the link by its
// own four-byte id. The first two tests use whole messages, the last one messages cut into
// packets.
constexpr LinkId HOST_ID{0x01, 0x07, 0xDB, 0x00};

int openDevice(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // SOCK_SEQPACKET keeps boundaries: one send arrives as one recv, so no length has to be parsed
    // to find the end of a frame.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Returns an empty frame when nothing comes within 20 s, when the peer has closed and when recv
// fails.
Frame receive(int fd) {
    struct pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 20000) != 1) return {};
    // The buffer has to hold the largest frame in one piece, since recv discards whatever part of
    // a packet does not fit.
    Frame bytes(140000);
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// The BMC's id defaults to zeros, which is what the host sends as long as it has not been told
// one. Data begins at byte 32.
Frame message(uint8_t type, uint16_t port, uint8_t protocol, const LinkId& host, const LinkId& bmc = {},
              const std::string& data = "") {
    RelayHeader header;
    header.type = type;
    header.source = 1;
    header.port = port;
    header.protocol = protocol;
    header.hostLinkId = host;
    header.bmcLinkId = bmc;
    Frame out = header.bytes();
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The :: selects the socket call; without it the name would mean this function. A failed ASSERT
// leaves only this helper, and the test goes on.
void send(int fd, const Frame& frame) { ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size())); }

// An echo service on 127.0.0.1 for one connection.
struct EchoService {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    std::thread thread;
    EchoService() {
        // The address is zeroed, so the port is 0 and the system picks a free one. getsockname
        // must follow bind to learn which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            const int conn = accept(listener, nullptr, nullptr);
            char block[4096];
            ssize_t n;
            while ((n = recv(conn, block, sizeof block, 0)) > 0) ::send(conn, block, static_cast<size_t>(n), MSG_NOSIGNAL);
            close(conn);
        });
    }
    // join waits until the service's connection has ended, and accept waits for one to come. A
    // test that never brings a connection here would hang in this destructor.
    ~EchoService() {
        thread.join();
        close(listener);
    }
};

class BmcRelayEndTest : public ::testing::Test {
protected:
    // Socket paths must fit into sun_path, 108 bytes on Linux, so the directory's prefix is short.
    kelo::test::TempDir dir{"/tmp/kr-"};
    BmcSimulator bmc{dir.file("ipmi")};
};

TEST_F(BmcRelayEndTest, CarriesAnAcceptedConnectionToItsServiceAndRefusesUnknownPorts) {
    EchoService echo;
    // relayPorts is keyed by the port the host asks for. Here 40443 leads to the echo service's
    // real port, while 41000, used below, has no entry and is refused.
    bmc.updateState([&](kelo::sim::BmcState& s) { s.relayPorts[40443].servicePort = echo.port; });
    BmcRelayEnd end(bmc, dir.file("net_cdev"), RelayFraming::Messages);
    end.start();
    const int host = openDevice(dir.file("net_cdev"));
    ASSERT_TRUE(end.waitForOpens(1, 20s));

    send(host, message(0, 41000, 0, HOST_ID));
    const auto refused = RelayHeader::of(receive(host));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, 2);
    // The host's id comes back even in a refusal, so the host can tell which of its requests
    // failed.
    EXPECT_EQ(refused->hostLinkId, HOST_ID);

    send(host, message(0, 40443, 0, HOST_ID));
    const auto accepted = RelayHeader::of(receive(host));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->type, 1);
    EXPECT_EQ(accepted->hostLinkId, HOST_ID);
    // On acceptance the BMC adds its own id, and the later frames of this link carry both.
    EXPECT_NE(accepted->bmcLinkId, LinkId{});

    send(host, message(3, 40443, 0, HOST_ID, accepted->bmcLinkId, "ping"));
    const Frame back = receive(host);
    // 32 header bytes and the four of "ping" make 36.
    ASSERT_EQ(back.size(), 36u);
    EXPECT_EQ(RelayHeader::of(back)->type, 3);
    EXPECT_EQ(RelayHeader::of(back)->bmcLinkId, accepted->bmcLinkId);
    EXPECT_EQ(std::string(back.begin() + 32, back.end()), "ping");

    send(host, message(2, 40443, 0, HOST_ID, accepted->bmcLinkId));
    // The frame is handled on the relay's side in its own time, so the test waits for the state
    // instead of reading it at once.
    EXPECT_TRUE(end.waitForLink(accepted->bmcLinkId, [](const RelayLink& l) { return l.closed; }, 20s));
    // The service sees its connection end; the BMC says nothing more.
    close(host);
}

TEST_F(BmcRelayEndTest, AnswersADatagramOnceAndOpensTowardsHostPorts) {
    BmcRelayEnd end(bmc, dir.file("net_cdev"), RelayFraming::Messages);
    end.start();
    const int host = openDevice(dir.file("net_cdev"));
    ASSERT_TRUE(end.waitForOpens(1, 20s));
    // One open at a time: a second one is closed at once.
    const int second = openDevice(dir.file("net_cdev"));
    EXPECT_TRUE(receive(second).empty());
    close(second);

    // Protocol 1 is a datagram: it needs no opening exchange, goes out with a zero BMC id, and its
    // data comes straight back.
    send(host, message(3, 623, 1, HOST_ID, {}, "datagram"));
    const Frame reply = receive(host);
    EXPECT_EQ(RelayHeader::of(reply)->hostLinkId, HOST_ID);
    EXPECT_EQ(std::string(reply.begin() + 32, reply.end()), "datagram");

    // Now the BMC opens the link. Its request carries the id returned here and zeros for the host,
    // whose id it learns from the acceptance.
    const LinkId bmcId = end.openConnection(8080);
    const auto request = RelayHeader::of(receive(host));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 0);
    EXPECT_EQ(request->port, 8080);
    EXPECT_EQ(request->bmcLinkId, bmcId);
    EXPECT_EQ(request->hostLinkId, LinkId{});
    send(host, message(1, 8080, 0, HOST_ID, bmcId));
    ASSERT_TRUE(end.waitForLink(bmcId, [](const RelayLink& l) { return l.accepted; }, 20s));
    send(host, message(3, 8080, 0, HOST_ID, bmcId, "data"));
    EXPECT_TRUE(end.waitForLink(bmcId, [](const RelayLink& l) { return l.data == "data"; }, 20s));
    end.closeLink(bmcId);
    EXPECT_EQ(RelayHeader::of(receive(host))->type, 2);
    close(host);
}

TEST_F(BmcRelayEndTest, PacketsCarryTheMarkAndTheScriptedSliceFaults) {
    BmcRelayEnd end(bmc, dir.file("lcd1"), RelayFraming::Packets);
    end.start();
    const int host = openDevice(dir.file("lcd1"));
    ASSERT_TRUE(end.waitForOpens(1, 20s));
    const Frame big = message(3, 1, 0, HOST_ID, {}, std::string(1000 - 32, 'd'));  // three slices
    // Collects the packets of one message. Each has offset filler bytes, a mark of two 0xFF and
    // 468 bytes that begin with token, slice number and length. Token 1 is the first slice, 0 a
    // middle one and 2 the last, which ends the loop.
    auto slices = [&](size_t offset) {
        std::vector<std::array<uint32_t, 3>> got;  // token, slice, length
        for (;;) {
            const Frame d = receive(host);
            // A wrong size or a missing mark also ends the loop, as does the empty frame after a
            // timeout, so the comparison fails instead of waiting on.
            if (d.size() != offset + 2 + 468 || d[offset] != 0xFF || d[offset + 1] != 0xFF) return got;
            // The three words are little-endian.
            auto u32 = [&](size_t at) { return uint32_t(d[at] | d[at + 1] << 8 | d[at + 2] << 16 | d[at + 3] << 24); };
            got.push_back({u32(offset + 2), u32(offset + 6), u32(offset + 10)});
            if (got.back()[0] >= 2) return got;
        }
    };
    using Slices = std::vector<std::array<uint32_t, 3>>;
    end.sendMessage(big);
    // 1000 bytes are cut at 450, giving 450, 450 and 100.
    EXPECT_EQ(slices(0), (Slices{{1, 0, 450}, {0, 1, 450}, {2, 2, 100}}));
    // Slices count from 0, so the middle one goes missing. The fault holds for one message: in the
    // third send slice 1 is back, this time twice.
    end.dropSliceOfNext(1);
    end.sendMessage(big);
    EXPECT_EQ(slices(0), (Slices{{1, 0, 450}, {2, 2, 100}}));
    end.repeatSliceOfNext(1);
    end.setMarkOffset(9);
    end.sendMessage(big);
    EXPECT_EQ(slices(9), (Slices{{1, 0, 450}, {0, 1, 450}, {0, 1, 450}, {2, 2, 100}}));

    // The host's packets make one message again.
    for (uint32_t token : {1u, 2u}) {
        Frame packet(468, 0);
        // Packets from the host carry no mark, so the token is at byte 0. Token 1 brings slice 0
        // with 450 bytes, token 2 slice 1 with the other 100.
        packet[0] = static_cast<uint8_t>(token);
        packet[4] = token == 1 ? 0 : 1;
        const size_t length = token == 1 ? 450 : 550 - 450;
        // The length is written low byte first: 450 is 0x01C2, so C2 and then 01.
        packet[8] = static_cast<uint8_t>(length & 0xFF);
        packet[9] = static_cast<uint8_t>(length >> 8);
        const Frame whole = message(4, 0, 0, {}, {}, std::string(550 - 32, 'h'));
        std::memcpy(&packet[12], whole.data() + (token == 1 ? 0 : 450), length);
        send(host, packet);
    }
    // One record of 550 bytes shows that the two packets were joined before they were recorded.
    const auto beat = end.waitFor([](const kelo::sim::RelayRecord& r) { return r.message.size() == 550; }, 20s);
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->header().type, 4);
    close(host);
}

}  // namespace
