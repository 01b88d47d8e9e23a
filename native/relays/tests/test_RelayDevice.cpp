// The host-link device layer against its stand-in: a SOCK_SEQPACKET socket
// bound at the device's fixed path in a private /dev, the test holding the
// other end. Each test runs in a world of its own, since the first open
// fixes the mode of a process.
#include "native/relays/include/RelayDevice.h"
#include "native/relays/include/RelayRuntime.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kelo::test::TestNamespace;
using Bytes = std::vector<uint8_t>;

// The private /dev lets a test create a socket or FIFO at the device's fixed path. Tests call
// run() on the returned temporary, which lives until that full expression ends.
TestNamespace deviceWorld() {
    kelo::test::TestNamespaceOptions options;
    options.privateDev = true;
    return TestNamespace(options);
}

// SOCK_SEQPACKET keeps message boundaries, so one send arrives as one receive, as the framing
// checks need. The path is copied without a length check and must fit sun_path with its
// terminator. The backlog lets a connect finish before accept is called.
int listenAt(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

// Opens the device through the layer; the BMC's end of it.
int openDevice(const char* path, int listener) {
    // Setup and accept run one after the other on the same thread: the connection waits in the
    // listener's queue until accept takes it. The layer keeps its own end, which tests reach
    // through cdev_device_fd().
    EXPECT_EQ(setup_char_device(path), 1);
    return accept(listener, nullptr, nullptr);
}

// Waits up to 20 seconds for one datagram. A timeout, an error and a closed peer all give an empty
// result, so callers check the size or content. The buffer is far larger than a packet because
// recv cuts off whatever does not fit.
Bytes receiveDatagram(int fd) {
    struct pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 20000) != 1) return {};
    Bytes bytes(200000);
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// Looks once without waiting, so it belongs after the write under test has returned. A closed peer
// makes recv return 0 and counts as false, and a datagram that is waiting is consumed by the
// check.
bool nothingWaits(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// A packet as the BMC sends it: the mark at the offset, then the packet.
Bytes packet(uint32_t token, uint32_t slice, const std::string& data, size_t markOffset = 0) {
    // The filler 0x5A can't be mistaken for the 0xFF 0xFF mark, so the mark begins exactly at
    // markOffset. With offset 9 the node starts at byte 11.
    Bytes out(markOffset, 0x5A);
    out.push_back(0xFF);
    out.push_back(0xFF);
    packet_node node;
    EXPECT_TRUE(packet_build(&node, token, slice, data.data(), data.size()));
    const auto* raw = reinterpret_cast<const uint8_t*>(&node);
    out.insert(out.end(), raw, raw + sizeof node);
    return out;
}

// Joins the filled entries in order, taking iov_len bytes from each, so the result doesn't depend
// on how the reader spread the message over its buffers.
std::string messageOf(const io_buf* io) {
    std::string text;
    for (size_t i = 0; i < io->iov_cnt; ++i) text.append(static_cast<const char*>(io->iov[i].iov_base), io->iov[i].iov_len);
    return text;
}

// A 32-byte message header: the type byte, then 31 bytes of 0x01. Sizes elsewhere count on this
// length, such as the 32 bytes expected from a write of a bare header.
std::string header(char type) { return std::string(1, type) + std::string(31, '\x01'); }

TEST(UsbFraming, EachEntryIsOnePacketWithItsTokenSliceAndLength) {
    struct Case {
        std::vector<size_t> entries;
        std::vector<std::array<uint32_t, 3>> packets;  // token, slice, length
    };
    // Token 3 marks an only packet, 1 the first, 0 a middle one and 2 the last, while slices count
    // up from 0. Entries of 450, 450 and 10 bytes thus give tokens 1, 0, 2 with slices 0, 1, 2.
    const std::vector<Case> cases = {
        {{32}, {{3, 0, 32}}},
        {{450, 100}, {{1, 0, 450}, {2, 1, 100}}},
        {{450, 450, 10}, {{1, 0, 450}, {0, 1, 450}, {2, 2, 10}}},
    };
    kelo::test::expectPassed(deviceWorld().run([&] {
                  const int listener = listenAt(USB_CDEV_PATH);
                  const int bmc = openDevice(USB_CDEV_PATH, listener);
                  ASSERT_GE(bmc, 0);
                  for (const auto& c : cases) {
                      std::vector<std::string> data;
                      std::vector<iovec> iov;
                      for (size_t i = 0; i < c.entries.size(); ++i) data.emplace_back(c.entries[i], char('a' + i));
                      // The entries point into the strings, so they are taken only after data has
                      // stopped growing; a reallocation could move the strings and leave the
                      // pointers dangling.
                      for (auto& d : data) iov.push_back({d.data(), d.size()});
                      size_t total = 0;
                      for (size_t n : c.entries) total += n;
                      // The result counts message bytes only, not headers or padding: entries of
                      // 450 and 100 return 550 although two full-size packets go out.
                      EXPECT_EQ(write_iov_to_usb(iov.data(), iov.size()), static_cast<ssize_t>(total));
                      for (size_t i = 0; i < c.packets.size(); ++i) {
                          const Bytes got = receiveDatagram(bmc);
                          // A packet has the full node size even for a short entry, and towards
                          // the BMC it starts with the header directly, without the mark that
                          // packet() puts in front for the other direction.
                          ASSERT_EQ(got.size(), PACKET_NODE_SIZE);
                          packet_node node;
                          std::memcpy(&node, got.data(), sizeof node);
                          EXPECT_EQ(packet_u32(node.header.token), c.packets[i][0]) << i;
                          EXPECT_EQ(packet_u32(node.header.slice), c.packets[i][1]) << i;
                          EXPECT_EQ(packet_u32(node.header.cut_packet_len), c.packets[i][2]) << i;
                          EXPECT_EQ(std::string(reinterpret_cast<char*>(node.data), c.packets[i][2]), data[i]);
                          // The data area behind the entry must be zero, so no bytes of an
                          // earlier, longer packet go out with a short one.
                          EXPECT_EQ(std::string(reinterpret_cast<char*>(node.data) + c.packets[i][2],
                                                PACKET_DATA_SIZE - c.packets[i][2]),
                                    std::string(PACKET_DATA_SIZE - c.packets[i][2], '\0'));
                      }
                      EXPECT_TRUE(nothingWaits(bmc));
                  }
              }));
}

TEST(UsbFraming, ReaderDropsWhatDoesNotFitAndDeliversTheNextGoodMessage) {
    // 32 + 418 makes 450 bytes, the largest cut length the cases accept, so this is a full first
    // slice.
    const std::string first = header(3) + std::string(418, 'f');
    struct Case {
        const char* what;
        std::vector<Bytes> datagrams;
        std::string delivered;
    };
    // A slice that skips ahead is dropped, yet the message goes on: after 0, the early 2 is
    // ignored, then 1 and 2 complete it. A new first or only packet discards an unfinished
    // message. The length bytes C3 01 are 451 in little-endian order, one over the limit. For a
    // repeated slice the later copy replaces the earlier and counts once: 450 + 3 + 3 = 456 bytes.
    const std::vector<Case> cases = {
        {"only slice", {packet(3, 0, header(5))}, header(5)},
        {"first packet with token 0", {packet(0, 0, "junk"), packet(3, 0, header(4))}, header(4)},
        {"first packet numbered 1", {packet(1, 1, first), packet(3, 0, header(4))}, header(4)},
        {"middle slice jumps by two",
         {packet(1, 0, first), packet(0, 2, "skipped"), packet(0, 1, "one"), packet(2, 2, "two")},
         first + "one" + "two"},
        {"mark at offset 10 is not found", {packet(3, 0, header(1), 10), packet(3, 0, header(2), 9)}, header(2)},
        {"cut length above 450", {Bytes{0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0, 0xC3, 1}, packet(3, 0, header(4))},
         header(4)},
        {"lost middle slice, then a whole message", {packet(1, 0, first), packet(2, 2, "end"), packet(3, 0, header(5))},
         header(5)},
        {"lost last slice, then a new first slice",
         {packet(1, 0, first), packet(0, 1, "one"), packet(1, 0, header(3)), packet(2, 1, "tail")},
         header(3) + "tail"},
        {"repeated slice is stored once",
         {packet(1, 0, first), packet(0, 1, "one"), packet(0, 1, "ONE"), packet(2, 2, "two")}, first + "ONE" + "two"},
    };
    kelo::test::expectPassed(deviceWorld().run([&] {
                  const int listener = listenAt(USB_CDEV_PATH);
                  const int bmc = openDevice(USB_CDEV_PATH, listener);
                  ASSERT_GE(bmc, 0);
                  io_buf* io = alloc_common_io_buf(1);
                  for (const auto& c : cases) {
                      // The case's datagrams are all queued before the single read, which must
                      // pass over the bad ones and stop at the first complete message. The cases
                      // share one connection, so a datagram left unread would spill into the next
                      // case.
                      for (const auto& d : c.datagrams) ASSERT_EQ(send(bmc, d.data(), d.size(), 0), ssize_t(d.size()));
                      // The same buffer serves each case, so it is emptied first; otherwise the
                      // previous message would still be counted in it.
                      iov_reset(io);
                      const ssize_t n = read_iov_from_usb(cdev_device_fd(), io);
                      EXPECT_EQ(n, static_cast<ssize_t>(c.delivered.size())) << c.what;
                      EXPECT_EQ(messageOf(io), c.delivered) << c.what;
                      EXPECT_EQ(io->total_len, c.delivered.size()) << c.what;
                  }
                  free_io_buf(io);
              }));
}

TEST(UsbFraming, WriteAfterTheDeviceWentAwayReopensIt) {
    kelo::test::expectPassed(deviceWorld().run([] {
                  const int listener = listenAt(USB_CDEV_PATH);
                  const int bmc = openDevice(USB_CDEV_PATH, listener);
                  ASSERT_GE(bmc, 0);
                  close(bmc);  // unplugged: writes fail as ENODEV
                  std::string message = header(4);
                  iovec entry = {message.data(), message.size()};
                  ssize_t written = 0;
                  // The write runs on its own thread because accept below blocks until the layer
                  // connects again. The join comes before written is read, which also keeps the
                  // two threads from racing on it.
                  std::thread writer([&] { written = write_iov_to_usb(&entry, 1); });
                  const int again = accept(listener, nullptr, nullptr);
                  writer.join();
                  EXPECT_EQ(written, 32);
                  const Bytes got = receiveDatagram(again);
                  ASSERT_EQ(got.size(), PACKET_NODE_SIZE);
                  // The message follows the packet header on the new connection, which shows that
                  // the write was made there and not just reported as done.
                  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()) + PACKET_HEADER_SIZE, 32), message);
              }));
}

TEST(NetCdevFraming, MessageOverTheSendBufferIsRefusedAndNothingIsWritten) {
    kelo::test::expectPassed(deviceWorld().run([] {
                  const int listener = listenAt(NET_CDEV_PATH);
                  const int bmc = openDevice(NET_CDEV_PATH, listener);
                  ASSERT_GE(bmc, 0);
                  EXPECT_FALSE(is_usb_mode());
                  EXPECT_EQ(get_io_buf_size(), IO_BUF_SIZE_NET_CDEV);
                  std::string big(CDEV_SEND_BUF_SIZE + 1, 'x');
                  std::vector<iovec> iov;
                  // Cuts the message into entries of 1024 bytes, the last taking what remains.
                  // When the limit is a multiple of 1024, that last entry holds a single byte and
                  // becomes empty once it is shortened below.
                  for (size_t at = 0; at < big.size(); at += 1024)
                      iov.push_back({big.data() + at, std::min<size_t>(1024, big.size() - at)});
                  EXPECT_EQ(write_cdev_iov(iov.data(), iov.size()), CDEV_ERR_TOO_LARGE);
                  // The size must be judged before anything is sent, since the BMC would otherwise
                  // receive part of a message.
                  EXPECT_TRUE(nothingWaits(bmc));
                  // One byte less goes whole, as one datagram.
                  iov.back().iov_len -= 1;
                  EXPECT_EQ(write_cdev_iov(iov.data(), iov.size()), static_cast<ssize_t>(CDEV_SEND_BUF_SIZE));
                  EXPECT_EQ(receiveDatagram(bmc).size(), CDEV_SEND_BUF_SIZE);
              }));
}

TEST(NetCdevFraming, ADeviceThatIsNoSocketGetsTheMessageGatheredInOrder) {
    // The stand-in takes a message's pieces as one datagram; the device
    // itself (here a FIFO at its path) is written the gathered message.
    kelo::test::expectPassed(deviceWorld().run([] {
                  ASSERT_EQ(mkfifo(NET_CDEV_PATH, 0600), 0);
                  // O_NONBLOCK lets the read end open at once, though the FIFO has no writer yet;
                  // a blocking open would wait for one on this same thread.
                  const int reader = open(NET_CDEV_PATH, O_RDONLY | O_NONBLOCK);
                  ASSERT_GE(reader, 0);
                  ASSERT_EQ(setup_char_device(NET_CDEV_PATH), 1);
                  // The empty piece checks that a zero-length entry neither ends the gathering nor
                  // shifts what follows. The whole is 32 + 0 + 1000 + 2000 = 3032 bytes, which
                  // fits the 8192-byte read with room to show any excess.
                  std::string pieces[] = {header(3), "", std::string(1000, 'a'), std::string(2000, 'b')};
                  std::vector<iovec> iov;
                  std::string whole;
                  for (std::string& piece : pieces) {
                      iov.push_back({piece.data(), piece.size()});
                      whole += piece;
                  }
                  EXPECT_EQ(write_cdev_iov(iov.data(), iov.size()), static_cast<ssize_t>(whole.size()));
                  std::string got(8192, '\0');
                  const ssize_t n = read(reader, got.data(), got.size());
                  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
                  EXPECT_EQ(got, whole);
                  close_char_device();
                  close(reader);
              }));
}

TEST(NetCdevFraming, AWriteAfterTheBmcEndWentAwayReopensTheDeviceAndIsMade) {
    kelo::test::expectPassed(deviceWorld().run([] {
                  const int listener = listenAt(NET_CDEV_PATH);
                  const int bmc = openDevice(NET_CDEV_PATH, listener);
                  ASSERT_GE(bmc, 0);
                  // Each writer in turn: a connection's message, the heartbeat's header.
                  std::string message = header(0) + "request";
                  const std::string beat = header(4);
                  int previous = bmc;
                  // The second round closes the connection that the first one reopened, so both
                  // write functions meet a dead device and have to recover by themselves.
                  for (const bool gathered : {true, false}) {
                      close(previous);  // gone: writes fail as ENODEV
                      ssize_t written = 0;
                      std::thread writer([&] {
                          iovec entry = {message.data(), message.size()};
                          written = gathered ? write_cdev_iov(&entry, 1) : write_cdev_buf(beat.data(), beat.size());
                      });
                      const int again = accept(listener, nullptr, nullptr);
                      writer.join();
                      const std::string& sent = gathered ? message : beat;
                      EXPECT_EQ(written, static_cast<ssize_t>(sent.size())) << gathered;
                      // In this mode the datagram is the bare message, with no packet header or
                      // padding, so it is compared whole.
                      EXPECT_EQ(receiveDatagram(again), Bytes(sent.begin(), sent.end())) << gathered;
                      previous = again;
                  }
                  close(previous);
                  close(listener);
                  // The device is not back: the write fails and tells so.
                  unlink(NET_CDEV_PATH);
                  iovec entry = {message.data(), message.size()};
                  EXPECT_LT(write_cdev_iov(&entry, 1), 0);
                  // A failed reopen must leave no stale descriptor behind: the layer reports a
                  // negative one.
                  EXPECT_LT(cdev_device_fd(), 0);
              }));
}

TEST(NetCdevFraming, EachDatagramIsOneMessageAlsoWhenItFillsItsBuffers) {
    kelo::test::expectPassed(deviceWorld().run([] {
                  const int listener = listenAt(NET_CDEV_PATH);
                  const int bmc = openDevice(NET_CDEV_PATH, listener);
                  ASSERT_GE(bmc, 0);
                  // Two buffers filled exactly, and all 128 (the largest
                  // message): the next message is read at the next call,
                  // not taken for the end of the full one.
                  for (const size_t size : {size_t{2048}, CDEV_SEND_BUF_SIZE}) {
                      // The header takes 32 of the size bytes, so the message has exactly that
                      // size and leaves no short last buffer to show its end.
                      const std::string exact = header(3) + std::string(size - 32, 'e');
                      const std::string small = header(3) + "tail";
                      ASSERT_EQ(send(bmc, exact.data(), exact.size(), 0), ssize_t(exact.size()));
                      // The small message already waits when the full one is read. A reader that
                      // went on until a buffer came up short would join the two.
                      ASSERT_EQ(send(bmc, small.data(), small.size(), 0), ssize_t(small.size()));
                      io_buf* io = alloc_common_io_buf(1);
                      for (const std::string* expected : {&exact, &small}) {
                          iov_reset(io);
                          EXPECT_EQ(cdev_buf_recv_iov(cdev_device_fd(), io), static_cast<ssize_t>(expected->size()))
                              << size;
                          EXPECT_EQ(messageOf(io), *expected) << size;
                      }
                      iov_reset(io);
                      EXPECT_LE(cdev_buf_recv_iov(cdev_device_fd(), io), 0);  // nothing waits
                      free_io_buf(io);
                  }
              }));
}

// Setup returns 0 for a refused path as well as for an allowed one with nothing behind it, and
// none of these attempts may leave a descriptor open.
TEST(CharDevice, OnlyTheTwoDevicePathsOpen) {
    kelo::test::expectPassed(deviceWorld().run([] {
                  EXPECT_EQ(setup_char_device(nullptr), 0);
                  EXPECT_EQ(setup_char_device("/dev/null"), 0);
                  EXPECT_EQ(setup_char_device(USB_CDEV_PATH), 0);  // absent
                  EXPECT_EQ(cdev_device_fd(), -1);
              }));
}

}  // namespace
