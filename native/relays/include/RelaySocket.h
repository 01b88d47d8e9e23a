// The relays' socket layer: command-line addresses, the listening socket,
// the accept loop that feeds the pending list, outgoing connections and the
// reads and writes that move whole messages.
#pragma once

#include "native/relays/include/RelayNode.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

struct relay_addr {
    union {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } u;
};
static_assert(sizeof(relay_addr) == 28, "room for an IPv6 socket address");

constexpr size_t RELAY_ADDR_TEXT_MAX = 52;
constexpr uint32_t RELAY_BIND_RETRIES = 65535;

// "<IP>/<port>"; the text is split in place.
int decode_addr(char* text, relay_addr* addr);
relay_addr* alloc_and_parse_addr(char* text);
uint16_t relay_addr_port(const relay_addr* addr);  // network order
socklen_t relay_addr_len(const relay_addr* addr);
void relay_addr_next_port(relay_addr* addr);

int create_server_socket(const char* device, bool tcp, int family);
int init_socket_server(relay_addr* addr, bool tcp, uint32_t retries, const char* device);
int run_socket_server(int server_fd, node_list* list);

int connect_to_addr(const relay_addr* addr);
int connect_to_local_port(uint16_t port_net, bool tcp);
int set_tcp_nodelay(int sock);

ssize_t send_node_header(int sock, const node_header* header);
ssize_t recv_node_header(int sock, node_header* header);

typedef ssize_t (*relay_read_fn)(int fd, void* buffer, size_t length);
ssize_t recv_dontwait(int fd, void* buffer, size_t length);

ssize_t fd_read_all_data(int fd, relay_read_fn read_fn, io_buf* io, size_t* count);
ssize_t tcp_data_recv(int sock, io_buf* io);
ssize_t tcp_data_recv_no_header(int sock, io_buf* io);
// How long a send to a relayed socket may make no progress (on the relays'
// clock) before it fails: a peer that takes nothing for this long is taken
// as gone, and its connection ends, so that what waits for it is let go.
// Far above any pause of a client that reads on (a disk, a scheduler).
constexpr uint64_t RELAY_SEND_STALL_MS = 30000;

// Sends the entries whole with gathering sends; fails (errno ETIMEDOUT)
// once no byte went for RELAY_SEND_STALL_MS.
ssize_t forward_message_fast(int sock, const struct iovec* iov, size_t count);
// Tells a send that waits for room to give up (errno ECANCELED); asked at
// least every 50 ms while it waits.
typedef bool (*relay_stop_fn)(const void* arg);
// The same, ended early when stop (if any) says so.
ssize_t forward_message_until(int sock, const struct iovec* iov, size_t count, relay_stop_fn stop, const void* arg);
// Whether the connection is closed both ways: reset, or shut by both sides
// (a peer that only shut its write side still waits for the answer).
bool socket_hung_up(int sock);
// Closes with a reset instead of an end of data, so that the peer learns
// this end is gone rather than done sending.
void abort_sock(int* fd);
// False only when the peer is known gone (ECONNREFUSED).
bool is_peer_alive(int sock);
