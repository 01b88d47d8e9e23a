// The relays carrying real traffic on loopback and between network
// namespaces, with echo servers as their destinations.
#include "tools/zil/PacketForward.h"

#include "testsupport/LogCapture.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/TestNamespace.h"
#include "tools/zil/tests/ZilTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <string>
#include <sys/socket.h>

namespace kelo::zil {
namespace {

using kelo::test::LogCapture;
using test::EchoServer;
using test::eventually;
using test::UdpClient;

TEST(PacketForwardWhiteList, EntriesAdmitByExactHostOrIPv4Network) {
    struct Case {
        std::string host;
        Value whiteList;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"10.1.2.77", {"10.1.2.0/24"}, true},
        {"10.1.3.1", {"10.1.2.0/24"}, false},
        {"203.0.113.9", {"0.0.0.0/0"}, true},
        {"203.0.113.9", {"203.0.113.9"}, true},
        {"203.0.113.90", {"203.0.113.9"}, false},
        {"2001:db8::5", {"2001:db8::5"}, true},
        {"2001:db8::6", {"2001:db8::5"}, false},
        // An IPv6 client is never admitted by a network entry.
        {"2001:db8::5", {"0.0.0.0/0"}, false},
        {"10.1.2.77", {"10.1.2.0/40"}, false},
        {"10.1.2.77", {"10.1.2.77/40"}, true},
        {"10.1.2.77", {"192.0.2.0/-1"}, true},
        {"10.1.2.77", {"10.1.2.0/x"}, false},
        {"10.1.2.777", {"0.0.0.0/0"}, false},
        {"10.1.2", {"0.0.0.0/0"}, false},
        {"10.1.2.77", {"198.51.100.0/24", "10.1.2.77"}, true},
        {"10.1.2.77", Value::array(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkIfInWhiteList(c.host, c.whiteList), c.admitted) << c.host << " " << c.whiteList.dump();
    }
}

// A relay running on a thread of its own until the test ends.
template <class RelayType>
class RunningRelay {
public:
    template <class... A>
    explicit RunningRelay(A&&... a) : relay(std::forward<A>(a)...) {
        // Started in the body, once relay is fully built. Nothing waits for the relay to be bound,
        // so tests repeat their first connection or datagram until it gets through. On Linux the
        // new thread inherits the network namespace of its creator, so the object must be made by
        // a thread already in the right one.
        thread = std::thread([this] { relay.run(); });
    }
    ~RunningRelay() {
        // The stop must come before the join, which would otherwise wait for a run that does not
        // end; the join must come before relay is destroyed, as the thread still uses it.
        relay.stop();
        thread.join();
    }
    RelayType relay;
    std::thread thread;
};


// Of this process's connected TCP sockets, those the relay holds (its
// accepted ones at the listen port, its own towards the destination), each
// with whether it sends without delay.
std::vector<bool> relaySocketsNoDelay(int listenPort, int destPort) {
    std::vector<bool> found;
    // The directory lists every descriptor of the process, including those of the test's clients
    // and the echo server, so the checks below have to sort out the relay's own.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return found;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        int type = 0;
        int listening = 0;
        socklen_t length = sizeof type;
        // SO_TYPE fails on descriptors that are not sockets, such as the one opened for this
        // directory, and tells UDP sockets from TCP ones.
        if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
        length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.sin_family != AF_INET)
            continue;
        // One forwarded connection has four ends in this process. The client's has the listen port
        // as its peer and the echo server's has destPort as its local port; both are dropped. The
        // relay's accepted end has the listen port locally and its outgoing end has destPort as
        // its peer; both are kept.
        if (ntohs(local.sin_port) != listenPort && ntohs(peer.sin_port) != destPort) continue;
        int noDelay = 0;
        length = sizeof noDelay;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        found.push_back(noDelay != 0);
    }
    ::closedir(fds);
    return found;
}

TEST(PacketForwardTcp, CarriesBothDirectionsByteExact) {
    const kelo::test::PrivateLoopback network;
    EchoServer echo(SOCK_STREAM);
    const int port = test::relayPort();
    TcpTransmit relay("127.0.0.1", port, "127.0.0.1", echo.port());
    // Listening before the thread starts lets the two connects below succeed at the first try,
    // without a retry loop.
    ASSERT_TRUE(relay.initListenSocket());
    std::thread runner([&] { relay.run(); });
    std::string data(300000, '\0');
    // As 131 is odd, the pattern passes through all 256 byte values before it repeats, so zero
    // bytes and bytes above 127 are carried too.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) % 256);
    const int a = test::tcpConnect("127.0.0.1", port);
    const int b = test::tcpConnect("127.0.0.1", port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(test::tcpRoundTrip(a, data), data);
    // Besides checking the second client, this answer proves that its outgoing connection exists,
    // so the count below finds two sockets for each of two clients, four in all.
    EXPECT_EQ(test::tcpRoundTrip(b, "second client"), "second client");
    // Answers written in pieces wait for no delayed acknowledgement: both
    // sockets of each forwarded connection send without delay.
    EXPECT_EQ(relaySocketsNoDelay(port, echo.port()), std::vector<bool>(4, true));
    ::close(a);
    ::close(b);
    relay.stop();
    runner.join();
    // A requested stop leaves the flag true; a lack of configuration or a port in use clears it,
    // as the tests below show.
    EXPECT_TRUE(relay.needRetryConnect.load());
}

TEST(PacketForwardTcp, ClientOutsideTheWhiteListIsClosedWithoutALogLine) {
    const kelo::test::PrivateLoopback network;
    EchoServer echo(SOCK_STREAM);
    LogCapture log(logger());
    const int port = test::relayPort();
    RunningRelay<TcpTransmit> running("127.0.0.1", port, "127.0.0.1", echo.port(), Value::array({"10.9.9.0/24"}));
    int client = -1;
    // A successful connect does not mean admission: the kernel completes the handshake for a
    // listening socket before the relay can look at the address. The refusal shows only in the
    // close that follows.
    ASSERT_TRUE(eventually([&] { return (client = test::tcpConnect("127.0.0.1", port)) >= 0; }));
    EXPECT_TRUE(test::closedByPeer(client));
    ::close(client);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log.records().empty()) << log.records().front().message;
}

TEST(PacketForwardTcp, ListenPortZeroLogsTheLackOfConfigurationAndEnds) {
    for (const bool tcp : {true, false}) {
        LogCapture log(logger());
        std::unique_ptr<Relay> relay;
        if (tcp) relay = std::make_unique<TcpTransmit>("127.0.0.1", 0, "127.0.0.1", 9);
        else relay = std::make_unique<UdpTransmit>("127.0.0.1", 0, "127.0.0.1", 9);
        // Runs on the test's own thread, so the test finishes only if the relay gives up by
        // itself.
        relay->run();
        EXPECT_FALSE(relay->needRetryConnect.load());
        const std::string name = tcp ? "TcpTransmit" : "UdpTransmit";
        // Matched letter for letter, so a change to the relay's wording has to be made here as
        // well.
        EXPECT_TRUE(log.contains(name + " thread stop becasue of the lack ofnecessary config: listen(127.0.0.1:0), "
                                        "dest(127.0.0.1:9)",
                                 log::Level::Error));
    }
}

TEST(PacketForwardTcp, PortInUseEndsTheRelayForGood) {
    // The echo server listens on its port for the whole test, so the relay cannot bind the same
    // address and port.
    EchoServer holder(SOCK_STREAM);
    LogCapture log(logger());
    TcpTransmit relay("127.0.0.1", holder.port(), "127.0.0.1", 9);
    relay.run();
    EXPECT_FALSE(relay.needRetryConnect.load());
    EXPECT_TRUE(log.contains("init and listen listenSock(127.0.0.1:" + std::to_string(holder.port()) + ") failed.",
                             log::Level::Error));
}

TEST(PacketForwardUdp, RelaysRepliesAndDropsTheEleventhSource) {
    const kelo::test::PrivateLoopback network;
    EchoServer echo(SOCK_DGRAM);
    const int port = test::relayPort();
    RunningRelay<UdpTransmit> running("127.0.0.1", port, "127.0.0.1", echo.port());
    std::vector<std::unique_ptr<UdpClient>> clients;
    // Each client is bound to a port of its own and so counts as a separate source, though all
    // share one address.
    for (int i = 0; i < 11; ++i) clients.push_back(std::make_unique<UdpClient>());
    for (int i = 0; i < 10; ++i) {
        const std::string data = "source " + std::to_string(i);
        std::optional<std::string> reply;
        // The relay may not be bound yet when the first datagram leaves.
        ASSERT_TRUE(eventually([&] {
            clients[i]->send("127.0.0.1", port, data);
            return (reply = clients[i]->receive(std::chrono::milliseconds(200))).has_value();
        }));
        EXPECT_EQ(*reply, data);
    }
    // Repeated datagrams from the loop above add no entries: a source keeps its single one however
    // often it sends.
    EXPECT_EQ(running.relay.sourceCount(), 10u);
    clients[10]->send("127.0.0.1", port, "eleventh");
    // One receiving thread takes datagrams in order: once a later datagram
    // of a known source is answered, the eleventh has been dealt with.
    clients[0]->send("127.0.0.1", port, "again");
    EXPECT_EQ(clients[0]->receive().value_or(""), "again");
    EXPECT_FALSE(clients[10]->receive(std::chrono::milliseconds(0)).has_value());
    const std::vector<int> seen = echo.sourcePorts();
    // Retries can record a port more than once, hence the set. Ten different ports show that the
    // relay sends for each source from a separate socket, and that nothing of the eleventh reached
    // the destination.
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 10u);
}

TEST(PacketForwardUdp, SourceWithoutRepliesFor30sLosesItsEntry) {
    const kelo::test::PrivateLoopback network;
    // 30 s of the relay's clock pass in 0.3 s.
    kelo::test::ScaledClock clock(100);
    EchoServer echo(SOCK_DGRAM);
    // The server still records datagrams but answers none, so the entry gets no reply that could
    // keep it alive.
    echo.setSilent(true);
    const int port = test::relayPort();
    // Clock and echo server are declared ahead of the relay, so it has stopped before either of
    // them is destroyed.
    RunningRelay<UdpTransmit> running("127.0.0.1", port, "127.0.0.1", echo.port(), Value::array(), clock);
    UdpClient client;
    ASSERT_TRUE(eventually([&] {
        client.send("127.0.0.1", port, "first");
        return !echo.sourcePorts().empty();
    }));
    const int firstPort = echo.sourcePorts().front();
    // Nothing is sent while waiting. The count cannot be zero merely because the entry was not yet
    // made, since the echo server has already received a datagram through it.
    ASSERT_TRUE(eventually([&] { return running.relay.sourceCount() == 0; }));
    const size_t before = echo.sourcePorts().size();
    client.send("127.0.0.1", port, "next");
    ASSERT_TRUE(eventually([&] { return echo.sourcePorts().size() > before; }));
    // A new source port shows that the datagram went out through a new socket and not the expired
    // entry's.
    EXPECT_NE(echo.sourcePorts().back(), firstPort);
}

// Clients in a second namespace reach a relay in the first over a veth
// pair; the white list sees their real addresses.
TEST(PacketForwardNamespaces, WhiteListAdmitsByTheClientsAddress) {
    kelo::test::TestNetwork network({kelo::test::TestVeth{"za", "zb", "192.0.2.1/24", "192.0.2.2/24"}});
    ASSERT_EQ(network.second().ip({"addr", "add", "198.51.100.7/32", "dev", "zb"}), 0);
    ASSERT_EQ(network.first().ip({"route", "add", "198.51.100.7/32", "dev", "za"}), 0);
    struct Case {
        Value whiteList;
        std::string from;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {Value::array(), "192.0.2.2", true},
        {{"192.0.2.0/24"}, "192.0.2.2", true},
        {{"192.0.2.0/24"}, "198.51.100.7", false},
        {{"198.51.100.7"}, "198.51.100.7", true},
        {{"198.51.100.7"}, "192.0.2.2", false},
    };
    kelo::test::inNamespace(network.first(), "za", [&] {
        EchoServer echo(SOCK_STREAM);
        EchoServer udpEcho(SOCK_DGRAM);
        for (const Case& c : cases) {
            // A new port for each row keeps its relays apart from connections left by the row
            // before. TCP and UDP ports are separate, so both relays can use the same number.
            const int port = test::relayPort();
            RunningRelay<TcpTransmit> tcp("192.0.2.1", port, "127.0.0.1", echo.port(), c.whiteList);
            RunningRelay<UdpTransmit> udp("192.0.2.1", port, "127.0.0.1", udpEcho.port(), c.whiteList);
            kelo::test::inNamespace(network.second(), "zb", [&] {
                int client = -1;
                // A failed assertion returns from this lambda only, so the relays of the row are
                // still stopped and joined.
                ASSERT_TRUE(eventually([&] { return (client = test::tcpConnect("192.0.2.1", port, c.from)) >= 0; }));
                if (c.admitted) {
                    EXPECT_EQ(test::tcpRoundTrip(client, "hello"), "hello") << c.from;
                } else {
                    EXPECT_TRUE(test::closedByPeer(client)) << c.from;
                }
                ::close(client);

                // A refused source makes no entry: after an admitted
                // source's reply (datagrams are taken in order) only that
                // one is there.
                UdpClient datagrams(c.from);
                UdpClient other(c.from == "192.0.2.2" ? "198.51.100.7" : "192.0.2.2");
                const UdpClient& admitted = c.admitted ? datagrams : other;
                // Sent ahead of the admitted source's datagrams, so that the later reply shows
                // this one has been dealt with.
                if (!c.admitted) datagrams.send("192.0.2.1", port, "ping");
                std::optional<std::string> reply;
                EXPECT_TRUE(eventually([&] {
                    admitted.send("192.0.2.1", port, "ping");
                    return (reply = admitted.receive(std::chrono::milliseconds(200))).has_value();
                })) << c.from;
                // Exactly one entry, although the admitted source may have sent several times and
                // the refused one has sent too.
                EXPECT_EQ(udp.relay.sourceCount(), 1u) << c.from;
                if (!c.admitted) {
                    // No waiting is needed, for the reply already received came after the refused
                    // datagram's turn.
                    EXPECT_FALSE(datagrams.receive(std::chrono::milliseconds(0)).has_value());
                }
            });
        }
    });
}

}  // namespace
}  // namespace kelo::zil
