// The host-link device of cdevrelay: the choice of device and framing, its
// opening and reopening, whole messages on /dev/net_cdev and 468-byte
// packets on /dev/lcd1. A device path that is a Unix socket is the
// stand-in of a development machine (sim/bmc): one message, or one packet,
// per datagram.
#pragma once

#include "native/relays/include/RelayNode.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

constexpr const char* NET_CDEV_PATH = "/dev/net_cdev";
constexpr const char* USB_CDEV_PATH = "/dev/lcd1";

constexpr size_t CDEV_SEND_BUF_SIZE = 131072;
constexpr size_t PACKET_NODE_SIZE = 468;
constexpr size_t PACKET_DATA_SIZE = 450;
constexpr size_t PACKET_HEADER_SIZE = 12;
constexpr size_t USB_READ_SIZE = 2044;
// The FF FF mark that precedes a packet starts at one of the offsets 0..9.
constexpr size_t PACKET_MARK_OFFSETS = 10;

enum : uint32_t { PACKET_TOKEN_MIDDLE = 0, PACKET_TOKEN_FIRST = 1, PACKET_TOKEN_LAST = 2, PACKET_TOKEN_ONLY = 3 };

enum : int { CDEV_ERR_TOO_LARGE = -7, CDEV_ERR_NO_SEND_BUF = -12 };

// Wire layout; the three numbers are little-endian.
struct packet_node_header {
    uint8_t token[4];
    uint8_t slice[4];
    uint8_t cut_packet_len[4];
};
struct packet_node {
    packet_node_header header;
    uint8_t data[PACKET_DATA_SIZE];
    uint8_t reserved[6];
};
static_assert(sizeof(packet_node_header) == PACKET_HEADER_SIZE, "packet_node_header is 12 bytes");
static_assert(sizeof(packet_node) == PACKET_NODE_SIZE, "packet_node is 468 bytes on the wire");

uint32_t packet_u32(const uint8_t bytes[4]);
void packet_set_u32(uint8_t bytes[4], uint32_t value);
// One packet holding the bytes; false when they do not fit.
bool packet_build(packet_node* packet, uint32_t token, uint32_t slice, const void* data, size_t length);

// 1 when the device is open and ready, 0 otherwise. The first call fixes
// the mode: /dev/net_cdev whole messages, /dev/lcd1 packets.
int setup_char_device(const char* path);
bool is_usb_mode();
int cdev_device_fd();
// The clean-up: closes the device and releases the send buffer.
void close_char_device();
// Ends a packet receive that waits for more, at teardown.
void cdev_device_stop();

// Whole messages (/dev/net_cdev).
ssize_t write_cdev_iov(const struct iovec* iov, size_t count);
ssize_t write_cdev_buf(const void* buffer, size_t length);
ssize_t cdev_buf_recv_iov(int fd, io_buf* io);

// Packets (/dev/lcd1).
ssize_t write_iov_to_usb(const struct iovec* iov, size_t count);
// One attempt; the caller holds the device write lock.
ssize_t write_packet_to_usb(const packet_node* packet);
// One attempt under the device write lock (the heartbeat).
ssize_t write_packet_locked(const packet_node* packet);
ssize_t read_iov_from_usb(int fd, io_buf* io);

// The mode's send and receive.
ssize_t cdev_send_message(const struct iovec* iov, size_t count);
ssize_t cdev_recv_message(int fd, io_buf* io);

// Reassembly of one message from packets, one read area at a time.
struct usb_reassembly {
    uint32_t prev_token;
    int64_t prev_slice;
    size_t filled;       // entries holding slices
    size_t total;        // their bytes
    bool prev_stored;    // the previous slice has the last filled entry
};
void usb_reassembly_start(usb_reassembly* state);
// The packet of one read area; nullptr when no mark starts it.
const packet_node* find_packet_start(const uint8_t* area, size_t length);
// 0 when the packet fits the message so far; -1 when it is dropped.
int check_valid_node(usb_reassembly* state, const packet_node* packet);
// Stores the slice's bytes; 0, or -1 when memory failed.
int fill_slice_into_iov(usb_reassembly* state, io_buf* io, const packet_node* packet);
// One read area: 1 when the message is complete (io's count and total set),
// 0 when more is needed, -1 on a memory failure.
int usb_take_area(usb_reassembly* state, io_buf* io, const uint8_t* area, size_t length);
