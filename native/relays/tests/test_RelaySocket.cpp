// The socket layer on a loopback of its own (a test network namespace, so
// fixed ports are safe under ctest -j): the bind loop, whole-message reads,
// closed peers and sends that really come back short.
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/include/RelaySocket.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kelo::test::TestNamespace;

// Taken by value, because decode_addr needs a writable buffer.
relay_addr addressOf(std::string text) {
    relay_addr addr{};
    EXPECT_EQ(decode_addr(text.data(), &addr), 0) << text;
    return addr;
}

// A listening socket on the address and a connected pair through it.
struct Connection {
    int server = -1;
    int client = -1;
    int accepted = -1;
    explicit Connection(const std::string& address, int receiveBuffer = 0) {
        relay_addr addr = addressOf(address);
        server = init_socket_server(&addr, true, 0, nullptr);
        // Set before listen, because an accepted socket takes its buffer size from the listening
        // one and the TCP window scale is settled during the handshake.
        if (receiveBuffer > 0) setsockopt(server, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // A constructor cannot return a failure, so accepted just stays -1; the tests check it
        // before they use the link.
        if (server < 0 || listen(server, 5) != 0) return;
        // The kernel completes the handshake through the backlog, so connect returns before accept
        // is called and one thread can do both.
        client = connect_to_addr(&addr);
        accepted = accept(server, nullptr, nullptr);
    }
    ~Connection() {
        // A test that closes one of these itself must set it to -1, or the number would be closed
        // twice.
        for (int fd : {server, client, accepted}) {
            if (fd >= 0) close(fd);
        }
    }
};

// FIONREAD tells how many unread bytes wait. Tests call this before a read whose exact length they
// check, since a read that came too early would find only part of the data. It gives up after
// about ten seconds.
bool waitReadable(int fd, size_t bytes) {
    for (int i = 0; i < 2000; ++i) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) >= bytes) return true;
        usleep(5000);
    }
    return false;
}

void sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

std::string pattern(size_t size) {
    std::string data(size, '\0');
    // The product alone repeats every 256 bytes, which would hide data displaced by a whole
    // buffer. The slow term i / 997 breaks that up: byte 0 is 0, but byte 1024 is 0 + 1 = 1.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 997) & 0xFF);
    return data;
}

std::string gathered(const io_buf* io, size_t skipFirst) {
    std::string data;
    for (size_t i = 0; i < io->iov_cnt; ++i) {
        // Only entry 0 has header room in front of its data; the later entries are data from their
        // first byte.
        const size_t skip = i == 0 ? skipFirst : 0;
        data.append(static_cast<const char*>(io->iov[i].iov_base) + skip, io->iov[i].iov_len - skip);
    }
    return data;
}

TEST(RelaySocket, BindMovesToTheNextPortOnlyAsOftenAsAllowed) {
    kelo::test::expectPassed(TestNamespace().run([] {
                  relay_addr busy = addressOf("127.0.0.1/8880");
                  const int holder = init_socket_server(&busy, true, 0, nullptr);
                  ASSERT_GE(holder, 0);
                  ASSERT_EQ(listen(holder, 5), 0);

                  relay_addr next = addressOf("127.0.0.1/8880");
                  // The address is updated in place: 8880 is taken, so the bind moves on and next
                  // ends up holding 8881.
                  const int moved = init_socket_server(&next, true, RELAY_BIND_RETRIES, nullptr);
                  EXPECT_GE(moved, 0);
                  EXPECT_EQ(ntohs(relay_addr_port(&next)), 8881);

                  relay_addr once = addressOf("127.0.0.1/8880");
                  EXPECT_EQ(init_socket_server(&once, true, 0, nullptr), -1);

                  // After 65535 comes 0, which takes any free port.
                  relay_addr top = addressOf("127.0.0.1/65535");
                  const int topHolder = init_socket_server(&top, false, 0, nullptr);
                  ASSERT_GE(topHolder, 0);
                  relay_addr wrapped = addressOf("127.0.0.1/65535");
                  // One retry is enough: 65535 is taken, the next port wraps to 0 and the kernel
                  // picks one. The port it picked is written back, so wrapped holds neither 0 nor
                  // 65535.
                  const int any = init_socket_server(&wrapped, false, 1, nullptr);
                  EXPECT_GE(any, 0);
                  EXPECT_NE(ntohs(relay_addr_port(&wrapped)), 0);
                  EXPECT_NE(ntohs(relay_addr_port(&wrapped)), 65535);

                  relay_addr v6 = addressOf("::1/8880");
                  const int six = init_socket_server(&v6, true, 0, nullptr);
                  EXPECT_GE(six, 0);
                  for (int fd : {holder, moved, topHolder, any, six}) close(fd);
              }));
}

TEST(RelaySocket, WaitingDataIsReadAsMessagesOfAtMost128Buffers) {
    kelo::test::expectPassed(TestNamespace().run([] {
                  set_io_buf_size(IO_BUF_SIZE_NET_CDEV);
                  // Nothing reads while sendAll runs, so the receive buffer has to hold all 204800
                  // bytes; with a small one the sending would block for good.
                  Connection link("127.0.0.1/9000", 1 << 20);
                  ASSERT_GE(link.accepted, 0);
                  const std::string data = pattern(200 * 1024);
                  sendAll(link.client, data);
                  ASSERT_TRUE(waitReadable(link.accepted, data.size()));

                  io_buf* io = alloc_common_io_buf(1);
                  // 128 buffers of 1024 bytes are 131072, less the 32 bytes of header room in
                  // entry 0, which leaves 131040 bytes of data.
                  ASSERT_EQ(tcp_data_recv(link.accepted, io), 131040);
                  EXPECT_EQ(io->iov_cnt, 128u);
                  EXPECT_EQ(io->total_len, 131040u);
                  EXPECT_EQ(io->iov[0].iov_len, 1024u);  // header room given back
                  EXPECT_EQ(gathered(io, NODE_HEADER_SIZE), data.substr(0, 131040));

                  // The same io_buf is used again without a reset, so the call itself has to start
                  // its entries afresh. What remains is 204800 - 131040 = 73760 bytes.
                  const ssize_t rest = tcp_data_recv(link.accepted, io);
                  EXPECT_EQ(rest, static_cast<ssize_t>(data.size() - 131040));
                  EXPECT_EQ(gathered(io, NODE_HEADER_SIZE), data.substr(131040));

                  // The peer closes: the next read gives 0.
                  close(link.client);
                  link.client = -1;
                  struct pollfd wait = {link.accepted, POLLIN, 0};
                  // The close needs a moment to cross the loopback; poll waits for it, so the read
                  // sees the end of the stream and not just an empty socket.
                  ASSERT_EQ(poll(&wait, 1, 10000), 1);
                  EXPECT_EQ(tcp_data_recv(link.accepted, io), 0);
                  free_io_buf(io);
              }));
}

TEST(RelaySocket, MessagesWithoutHeaderRoomFillEntryZeroWhole) {
    kelo::test::expectPassed(TestNamespace().run([] {
                  Connection link("127.0.0.1/9001");
                  ASSERT_GE(link.accepted, 0);
                  const std::string data = pattern(1000);
                  sendAll(link.client, data);
                  ASSERT_TRUE(waitReadable(link.accepted, data.size()));
                  io_buf* io = alloc_common_io_buf(0);
                  ASSERT_EQ(tcp_data_recv_no_header(link.accepted, io), 1000);
                  // The 450-byte entries depend on no set_io_buf_size call coming first. The test
                  // has a child process of its own, so the size set in the test above does not
                  // reach it.
                  EXPECT_EQ(io->iov_cnt, 3u);  // 450 + 450 + 100
                  EXPECT_EQ(gathered(io, 0), data);
                  EXPECT_TRUE(is_peer_alive(link.accepted));
                  free_io_buf(io);
              }));
}

TEST(RelaySocket, ShortSendsAreContinuedUntilTheWholeStreamArrives) {
    kelo::test::expectPassed(TestNamespace().run([] {
                  Connection link("127.0.0.1/9002");
                  ASSERT_GE(link.accepted, 0);
                  // What the two buffers hold together is far below 1 MiB, so the
                  // non-blocking sends come back short while the reader lags.
                  const int small = 16384;
                  setsockopt(link.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                  set_tcp_nodelay(link.client);
                  // In non-blocking mode a send takes what fits and returns, which gives
                  // forward_message_fast the short counts it has to continue from.
                  fcntl(link.client, F_SETFL, fcntl(link.client, F_GETFL) | O_NONBLOCK);

                  const std::string data = pattern(1 << 20);
                  std::string received;
                  // The reader must run alongside, because the sender cannot finish before most of
                  // the data has been taken out at the other end.
                  std::thread reader([&] {
                      char block[1500];
                      while (received.size() < data.size()) {
                          const ssize_t n = recv(link.accepted, block, sizeof block, 0);
                          if (n <= 0) break;
                          received.append(block, static_cast<size_t>(n));
                          usleep(50);  // a slow reader
                      }
                  });
                  std::vector<struct iovec> iov;
                  // 1 MiB is exactly 128 times 8192, so the fixed length never runs past the end
                  // of data. The entries point into data itself, which therefore must stay
                  // unchanged until the send is done.
                  for (size_t at = 0; at < data.size(); at += 8192) {
                      iov.push_back({const_cast<char*>(data.data() + at), 8192});
                  }
                  ASSERT_EQ(iov.size(), 128u);
                  EXPECT_EQ(forward_message_fast(link.client, iov.data(), iov.size()),
                            static_cast<ssize_t>(data.size()));
                  // received has no lock, so it may be compared only after the reader has ended.
                  reader.join();
                  // Compared as a bool so that a failure prints the received size and not two
                  // strings of 1 MiB.
                  EXPECT_TRUE(received == data) << received.size();
              }));
}

TEST(RelaySocket, LocalPortConnectionsAndFailures) {
    kelo::test::expectPassed(TestNamespace().run([] {
                  // Nothing listens on 9003 in this namespace, so both ways of connecting are
                  // refused and give -1.
                  EXPECT_EQ(connect_to_local_port(htons(9003), true), -1);
                  relay_addr nobody = addressOf("127.0.0.1/9003");
                  EXPECT_EQ(connect_to_addr(&nobody), -1);
                  Connection link("127.0.0.1/9004");
                  ASSERT_GE(link.accepted, 0);
                  // Nobody accepts this connection; waiting in the backlog is enough for connect
                  // to succeed.
                  const int local = connect_to_local_port(htons(9004), true);
                  EXPECT_GE(local, 0);
                  EXPECT_EQ(set_tcp_nodelay(local), 0);
                  node_header header{};
                  header.type = NODE_TYPE_HEARTBEAT;
                  EXPECT_EQ(send_node_header(link.client, &header), 32);
                  ASSERT_TRUE(waitReadable(link.accepted, 32));
                  node_header got{};
                  EXPECT_EQ(recv_node_header(link.accepted, &got), 32);
                  EXPECT_EQ(got.type, NODE_TYPE_HEARTBEAT);
                  // The client is still open and has sent nothing more, so the call has to come
                  // back at once with -1; a blocking read would hang the test here.
                  EXPECT_EQ(recv_node_header(link.accepted, &got), -1);  // nothing waits
                  close(local);
              }));
}

}  // namespace
