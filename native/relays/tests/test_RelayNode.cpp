// The node header on the wire, IO buffers, node lists and the state machine
// driven pass by pass over socketpairs with operations of the test's own.
#include "native/relays/include/RelayNode.h"
#include "native/relays/include/RelaySocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Copies the header's memory as it stands, so the tests compare the layout of its fields rather
// than their values.
std::array<uint8_t, 32> bytesOf(const node_header& header) {
    std::array<uint8_t, 32> bytes;
    std::memcpy(bytes.data(), &header, bytes.size());
    return bytes;
}

// Only the far end is closed here. The other one is handed to a relay_node, and closing it a
// second time could hit a number that has since been given to another descriptor.
struct SocketPair {
    int node = -1;
    int far = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            node = fds[0];
            far = fds[1];
        }
    }
    ~SocketPair() {
        if (far >= 0) close(far);
    }
};

TEST(NodeHeader, ConnectionRequestLaysOutTheWireBytes) {
    struct Case {
        uint16_t port;
        bool udp;
        uint8_t hi, lo, protocol;
    };
    // The expected bytes are the port's high and low halves: 40443 = 157 * 256 + 251, that is 0x9D
    // and 0xFB, and 623 = 2 * 256 + 111, that is 0x02 and 0x6F.
    for (const Case c : {Case{40443, false, 0x9D, 0xFB, 0}, Case{623, true, 0x02, 0x6F, 1}, Case{65535, false, 0xFF, 0xFF, 0}}) {
        SocketPair pair;
        relay_node* node = alloc_node(pair.node);
        node->io = alloc_common_io_buf(1);
        // The port goes in already in network byte order, while node_header_port below gives it
        // back in host order.
        ASSERT_EQ(send_connection_request(node, pair.node, htons(c.port), c.udp), 0);
        std::array<uint8_t, 32> wire{};
        ASSERT_EQ(recv(pair.far, wire.data(), wire.size(), 0), 32);
        std::array<uint8_t, 32> expected{};
        expected[0] = 0;  // request
        expected[1] = 1;  // from the host
        expected[2] = c.hi;
        expected[3] = c.lo;
        expected[4] = c.protocol;
        // Comparing the whole array also requires bytes 5 to 31 to be zero.
        EXPECT_EQ(wire, expected) << c.port;
        node_header decoded;
        ASSERT_EQ(decode_node_header(wire.data(), wire.size(), &decoded), 0);
        EXPECT_EQ(node_header_port(&decoded), c.port);
        free_node(node);
    }
}

TEST(NodeHeader, RefusalCodeAndLinkIdsSitAtTheirOffsets) {
    node_header header{};
    header.type = NODE_TYPE_CLOSE;
    header.source = NODE_SOURCE_HOST;
    node_header_set_port(&header, 8880);
    header.ret_code[0] = 0x01;
    const uint8_t bmc[4] = {0x11, 0x22, 0x33, 0x44};
    const uint8_t host[4] = {0xA0, 0xB0, 0xC0, 0xD0};
    std::memcpy(header.bmc_link_id, bmc, 4);
    std::memcpy(header.host_link_id, host, 4);
    const auto bytes = bytesOf(header);
    // 8880 is 0x22B0, at offsets 2 and 3; the code is at 6, the BMC's link id at 8 and the host's
    // at 12. The ten bytes not listed are zero. The id bytes all differ, so a swapped order would
    // show.
    const std::array<uint8_t, 32> expected = {2,    1,    0x22, 0xB0, 0,    0,    0x01, 0x00, 0x11, 0x22, 0x33,
                                              0x44, 0xA0, 0xB0, 0xC0, 0xD0, 0,    0,    0,    0,    0,    0};
    EXPECT_EQ(bytes, expected);
    // The first byte of the id is the most significant one, whatever the host's byte order.
    EXPECT_EQ(link_id_value(header.host_link_id), 0xA0B0C0D0u);
}

TEST(NodeHeader, OnlyTypeOneIsAConnectionAnswerAndOnly32BytesDecode) {
    for (uint8_t type = 0; type <= 6; ++type) {
        node_header header{};
        header.type = type;
        EXPECT_EQ(is_check_connection_response(&header), type == 1) << int(type);
    }
    EXPECT_FALSE(is_check_connection_response(nullptr));
    // The array has 33 bytes so that the call with the longer length still names memory that
    // exists.
    uint8_t bytes[33] = {1};
    node_header header;
    EXPECT_EQ(decode_node_header(bytes, 31, &header), -1);
    EXPECT_EQ(decode_node_header(bytes, 33, &header), -1);
    EXPECT_EQ(decode_node_header(bytes, 32, &header), 0);
}

TEST(IoBuf, RefusesAFullArrayAndTakesBuffersOfTheProgramSize) {
    EXPECT_EQ(alloc_common_io_buf(128), nullptr);
    for (const size_t size : {IO_BUF_SIZE_DEFAULT, IO_BUF_SIZE_NET_CDEV}) {
        // The size holds for the whole process, which is why the test sets the default again at
        // its end: later tests allocate under it.
        set_io_buf_size(size);
        io_buf* io = alloc_common_io_buf(1);
        ASSERT_NE(io, nullptr);
        EXPECT_NE(io->data[0], nullptr);
        EXPECT_EQ(io->iov[0].iov_len, size);
        EXPECT_EQ(io->iov_cnt, 1u);
        EXPECT_TRUE(std::all_of(io->data[0], io->data[0] + size, [](char c) { return c == 0; }));
        // The header is reserved in front of the data and given back.
        ASSERT_EQ(iov_reserve_buf(io, 32), 0);
        // Reserving 32 bytes moves the start forward and shortens the length by as much; restoring
        // undoes both. A second restore would move the start before the buffer and is refused.
        EXPECT_EQ(static_cast<char*>(io->iov[0].iov_base), io->data[0] + 32);
        EXPECT_EQ(io->iov[0].iov_len, size - 32);
        ASSERT_EQ(iov_restore_buf(io, 32), 0);
        EXPECT_EQ(io->iov[0].iov_base, io->data[0]);
        EXPECT_EQ(iov_restore_buf(io, 32), -1);  // never before the buffer
        EXPECT_EQ(reinterpret_cast<char*>(iov_build_header(io)), io->data[0]);
        // Building the header shrinks the entry to the 32 header bytes, so a send would carry the
        // header alone until iov_reset gives back the full size.
        EXPECT_EQ(io->iov[0].iov_len, 32u);
        iov_reset(io);
        EXPECT_EQ(io->iov[0].iov_len, size);
        free_io_buf(io);
    }
    set_io_buf_size(IO_BUF_SIZE_DEFAULT);
}

TEST(IoBuf, AFreedBufferIsTakenAgainAsANewOneOfTheProgramSize) {
    // Buffers the allocator keeps from earlier tests are taken first, so
    // that the one freed here is the next one given out.
    std::vector<io_buf*> held;
    // Thirty-two allocations use up buffers kept from earlier tests. They stay held until the end;
    // freeing them sooner could put one of them ahead of the buffer under test.
    for (int i = 0; i < 32; ++i) held.push_back(alloc_common_io_buf(1));
    io_buf* io = alloc_common_io_buf(3);
    ASSERT_NE(io, nullptr);
    for (size_t i = 0; i < 3; ++i) {
        // Leaves traces in all three entries, in content, start, length and total, so that
        // anything not reset on reuse shows below.
        std::memset(io->data[i], 'x', io->buf_size);
        io->iov[i].iov_base = io->data[i] + 7;
        io->iov[i].iov_len = 5;
    }
    io->total_len = 999;
    free_io_buf(io);
    io_buf* again = alloc_common_io_buf(1);
    // The same address proves that the buffer was reused; without that, the checks that follow
    // would say nothing about cleaning up.
    ASSERT_EQ(again, io);
    EXPECT_EQ(again->iov_cnt, 1u);
    EXPECT_EQ(again->total_len, 0u);
    EXPECT_TRUE(std::all_of(again->data[0], again->data[0] + again->buf_size, [](char c) { return c == 0; }));
    // All three entries are checked although the new request asked for one: the shifted starts and
    // short lengths of the other two must be gone as well.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again->iov[i].iov_base, again->data[i]) << i;
        EXPECT_EQ(again->iov[i].iov_len, again->buf_size) << i;
    }
    // One kept under another entry size is not given out for the new one.
    free_io_buf(again);
    // The size changes while the buffer just freed is still kept under the old one. Giving that
    // one out now would hand the caller entries of the wrong size.
    set_io_buf_size(IO_BUF_SIZE_NET_CDEV);
    io_buf* resized = alloc_common_io_buf(1);
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(resized->buf_size, IO_BUF_SIZE_NET_CDEV);
    EXPECT_EQ(resized->iov[0].iov_len, IO_BUF_SIZE_NET_CDEV);
    free_io_buf(resized);
    set_io_buf_size(IO_BUF_SIZE_DEFAULT);
    for (io_buf* kept : held) free_io_buf(kept);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(IoBufDeathTest, AUseOfAKeptBufferAfterItsFreeIsStillSeen) {
    io_buf* io = alloc_common_io_buf(1);
    // The entry's address is read before the free, since reading it through io afterwards would
    // itself touch a freed buffer. The message is "use-after-poison" because a kept buffer is
    // marked unusable rather than returned to the heap.
    char* entry = io->data[0];
    free_io_buf(io);
    EXPECT_DEATH(entry[3] = 'x', "use-after-poison");
}
#endif

TEST(IoBuf, ConnectionRequestNeedsAnIoBuffer) {
    SocketPair pair;
    relay_node* node = alloc_node(pair.node);
    EXPECT_EQ(send_connection_request(node, pair.node, htons(80), false), -1);
    EXPECT_EQ(send_connection_request(nullptr, pair.node, htons(80), false), -1);
    node_header answer{};
    answer.type = NODE_TYPE_ACCEPTED;
    EXPECT_EQ(copy_connection_response_header(node, &answer), -1);
    node->io = alloc_common_io_buf(1);
    ASSERT_EQ(copy_connection_response_header(node, &answer), 0);
    // The answer is copied to the start of the first buffer, so its type, the header's first byte,
    // is found at index 0.
    EXPECT_EQ(node->io->data[0][0], NODE_TYPE_ACCEPTED);
    free_node(node);
}

TEST(NodeList, DetachUnlinksFromWhateverPrecedesIt) {
    node_list list;
    ASSERT_EQ(node_list_init(&list), 0);
    std::vector<relay_node*> nodes;
    for (int i = 0; i < 4; ++i) {
        nodes.push_back(alloc_node(-1));
        ASSERT_EQ(add_to_head(&list, nodes.back()), 0);
    }
    // head: 3 2 1 0
    EXPECT_EQ(detach_one_node(&list, nodes[1]), 0);
    EXPECT_EQ(detach_one_node(&list, nodes[3]), 0);
    EXPECT_EQ(detach_one_node(&list, nodes[3]), 1);
    EXPECT_EQ(get_list_head(&list), nodes[2]);
    EXPECT_EQ(nodes[2]->next, nodes[0]);
    EXPECT_EQ(nodes[0]->next, nullptr);
    EXPECT_EQ(add_to_head(nullptr, nodes[1]), -1);
    EXPECT_EQ(detach_one_node(&list, nullptr), -1);
    // Detaching does not free, so the test frees all four, two of them still linked; the list is
    // not used after that.
    for (relay_node* node : nodes) free_node(node);
}

// Operations that count their calls and answer what the test sets.
struct Script {
    // By default a script sends its request and then waits without end, the case of a silent peer;
    // a test changes just the answer it is about.
    int requestAnswer = NODE_STATE_REQUEST_SENT;
    int statusAnswer = NODE_STATE_WAITING;
    int requests = 0;
    int statuses = 0;
    int rejected = 0;
    int established = 0;
    int ended = 0;
};
// Global because the operations are lambdas without captures, used as plain functions, which
// cannot reach an object of the test's own.
Script script;

// The entries are matched to node_ops by position, so they have to follow the order of its fields.
const node_ops scriptedOps = {
    [](relay_node*) { return ++script.requests, script.requestAnswer; },
    [](relay_node*, int wait) {
        EXPECT_EQ(wait, 100);
        return ++script.statuses, script.statusAnswer;
    },
    [](relay_node*) { ++script.rejected; },
    [](relay_node*) { ++script.established; },
    nullptr,
    [](relay_node*) { ++script.ended; },
};

// A pending list holding one node on a socketpair, and a fresh script.
struct OneNode {
    SocketPair pair;
    node_list list;
    relay_node* node;
    OneNode() {
        // Resetting the script here keeps counts and answers of an earlier test out of this one.
        // The node is not freed by this struct: either the state machine does it or the test.
        script = Script{};
        node_list_init(&list);
        node = alloc_node(pair.node);
        add_to_head(&list, node);
    }
};

TEST(StateMachine, SilentNodeIsFreedAtItsTwentySixthPass) {
    OneNode one;
    // Bound by reference: a copy of the pair would close the far end a second time when it is
    // destroyed.
    auto& [pair, list, node] = one;
    for (int pass = 1; pass <= 25; ++pass) {
        handle_socket_connection_pass(&list, &scriptedOps);
        // Has to stop the test on failure, because the next line reads the node, which would be
        // freed memory if it had left the list early.
        ASSERT_EQ(get_list_head(&list), node) << "pass " << pass;
        EXPECT_EQ(node->check_cnt, pass);
    }
    EXPECT_EQ(node->state.load(), NODE_STATE_WAITING);
    handle_socket_connection_pass(&list, &scriptedOps);
    EXPECT_EQ(get_list_head(&list), nullptr);
    EXPECT_EQ(script.requests, 1);
    // Over the 26 passes there is one request and 25 status calls. Running out of passes counts as
    // an end, not as a refusal, so rejected stays at 0.
    EXPECT_EQ(script.statuses, 25);
    EXPECT_EQ(script.rejected, 0);
    EXPECT_EQ(script.ended, 1);
    // The node's end was shut and closed.
    char byte;
    // A result of 0 is end of stream. If the node's end were still open, this call would block
    // instead.
    EXPECT_EQ(recv(pair.far, &byte, 1, 0), 0);
}

TEST(StateMachine, RefusedNodeIsRejectedThenFreed) {
    OneNode one;
    auto& list = one.list;
    // A request answered with NODE_STATE_NEW counts as refused: a single pass calls rejected and
    // ended once each and frees the node.
    script.requestAnswer = NODE_STATE_NEW;
    handle_socket_connection_pass(&list, &scriptedOps);
    EXPECT_EQ(get_list_head(&list), nullptr);
    EXPECT_EQ(script.rejected, 1);
    EXPECT_EQ(script.established, 0);
    EXPECT_EQ(script.ended, 1);
}

TEST(StateMachine, UnknownStateCountsAsWaiting) {
    OneNode one;
    auto& [pair, list, node] = one;
    node->state.store(7);
    handle_socket_connection_pass(&list, &scriptedOps);
    EXPECT_EQ(node->state.load(), NODE_STATE_WAITING);
    // The pass only puts the state back to waiting and calls neither operation. The node therefore
    // stays on the list, and the test has to detach and free it.
    EXPECT_EQ(script.requests + script.statuses, 0);
    detach_one_node(&list, node);
    free_node(node);
}

}  // namespace
