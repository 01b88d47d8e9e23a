// The node protocol of the relays: the 32-byte node_header, the IO buffer
// that holds one message, nodes and their lists, and the state machine that
// takes every accepted connection to its forwarding thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/uio.h>

enum : uint8_t {
    NODE_TYPE_REQUEST = 0,
    NODE_TYPE_ACCEPTED = 1,
    NODE_TYPE_CLOSE = 2,
    NODE_TYPE_DATA = 3,
    NODE_TYPE_HEARTBEAT = 4,
    NODE_TYPE_INIT = 5,
};

enum : uint8_t { NODE_PROTOCOL_TCP = 0, NODE_PROTOCOL_UDP = 1 };

// Wire layout; bytes only, so it may sit at any offset of a buffer.
struct node_header {
    uint8_t type;
    uint8_t source;
    uint8_t port[2];  // big-endian
    uint8_t protocol;
    uint8_t reserved;
    uint8_t ret_code[2];
    uint8_t bmc_link_id[4];
    uint8_t host_link_id[4];
    uint8_t reserved2[16];
};
static_assert(sizeof(node_header) == 32, "node_header is 32 bytes on the wire");

constexpr size_t NODE_HEADER_SIZE = sizeof(node_header);
constexpr uint8_t NODE_SOURCE_HOST = 1;

// The header of 32 received bytes; -1 when fewer (or more) arrived.
int decode_node_header(const void* bytes, size_t length, node_header* header);
uint16_t node_header_port(const node_header* header);  // host order
void node_header_set_port(node_header* header, uint16_t port);  // host order
// A link id read as a big-endian number, as the log lines print it.
uint32_t link_id_value(const uint8_t id[4]);

constexpr size_t IOV_MAX_ENTRIES = 128;
constexpr size_t IO_BUF_SIZE_NET_CDEV = 1024;
constexpr size_t IO_BUF_SIZE_DEFAULT = 450;

// One message: entry 0 starts with the header, the data follows it. The
// data buffers are owned through data[], so that moving an entry's start
// never loses the buffer it belongs to.
struct io_buf {
    struct iovec iov[IOV_MAX_ENTRIES];
    char* data[IOV_MAX_ENTRIES];
    size_t iov_cnt;
    size_t total_len;
    size_t buf_size;
};

// The program's data-buffer size (1024 on /dev/net_cdev, 450 elsewhere),
// set once at start.
void set_io_buf_size(size_t size);
size_t get_io_buf_size();

io_buf* alloc_common_io_buf(size_t entries);
void free_io_buf(io_buf* io);
void iov_reset(io_buf* io);
int iov_reserve_buf(io_buf* io, size_t bytes);
int iov_restore_buf(io_buf* io, size_t bytes);
node_header* iov_build_header(io_buf* io);

enum : int { NODE_STATE_NEW = 0, NODE_STATE_REQUEST_SENT = 1, NODE_STATE_CONNECTED = 2, NODE_STATE_WAITING = 3 };

struct conn_watch;  // the accept loop's hold on a connection (RelaySocket.cpp)

struct relay_node {
    relay_node* next;
    int sock;
    int peer_sock;
    uint8_t check_cnt;
    std::atomic<int> state;
    uint8_t host_link_id[4];
    io_buf* io;
    conn_watch* watch;  // set for connections of the accept loop
};

// A new node for an accepted socket: all zero, no peer socket.
relay_node* alloc_node(int sock);
void free_node(relay_node* node);
void close_sock(int* fd);
// Whether the accept loop saw the node's connection hang up.
bool node_released(const relay_node* node);

struct node_list {
    relay_node* head;
    pthread_rwlock_t lock;
};

int node_list_init(node_list* list);
int add_to_head(node_list* list, relay_node* node);
relay_node* get_list_head(node_list* list);
int detach_one_node(node_list* list, relay_node* node);

int send_connection_request(relay_node* node, int sock, uint16_t port_net, bool udp);
bool is_check_connection_response(const node_header* header);
int copy_connection_response_header(relay_node* node, const node_header* header);

// The operations each program gives the state machine; a missing one
// takes its default.
struct node_ops {
    int (*check_request)(relay_node* node);
    int (*check_status)(relay_node* node, int wait_ms);
    void (*rejected)(relay_node* node);
    void (*established)(relay_node* node);
    void (*forward)(relay_node* node);
    // A node the machine frees without forwarding (refused, timed out or
    // hung up), just before it goes; what it held may be let go.
    void (*ended)(relay_node* node);
};

constexpr int NODE_CHECK_RETRIES = 25;
constexpr int NODE_PASS_INTERVAL_MS = 200;

struct connection_handler_args {
    node_list* list;
    const node_ops* ops;
    // Set: the thread stays joinable and ends once the flag is up.
    const std::atomic<bool>* stop = nullptr;
};

// One walk over the pending list.
void handle_socket_connection_pass(node_list* list, const node_ops* ops);
// The state-machine thread: walks every 200 ms for the life of the process
// (detaching itself), or until its stop flag is up. Takes a
// connection_handler_args*.
void* handle_socket_connection(void* args);
