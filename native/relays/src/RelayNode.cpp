// Node header, IO buffers, nodes, node lists and the state machine.
#include "native/relays/include/RelayNode.h"

#include "native/libagentutil/include/agentutil.h"
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/src/ConnWatch.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sanitizer/asan_interface.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Applies to buffers allocated from now on. Each io_buf records its own size in buf_size, so
// changing this leaves the ones in use valid.
std::atomic<size_t> ioBufSize{IO_BUF_SIZE_DEFAULT};

// Messages are read into a new buffer each and freed by another thread, up
// to 128 entries apiece: allocating and zeroing them fought the readers'
// frees for the allocator's lock. A few freed buffers are kept whole for
// the next message (at most 16 messages of 128 KiB). Kept ones are
// poisoned, so that the address sanitizer still sees a use after the free.
constexpr size_t kPooledMax = 16;
// Guards pooled and pooledCount. A buffer is poisoned while the lock is held, so that no other
// thread can take it half marked.
std::mutex poolLock;
io_buf* pooled[kPooledMax];
// Number of kept buffers and index of the next free slot. The pool works as a stack; slots at or
// above the count may hold old pointers and must not be read.
size_t pooledCount = 0;

// The entries' pointers stay readable, so that the leak checker still
// finds the kept buffers; everything else of a kept one is poisoned (the
// entry size last, since the entries are poisoned by it).
void poison(io_buf* io, bool on) {
    // The region runs from iov_cnt to the end of the struct, so moving a member across iov_cnt
    // changes whether it gets poisoned.
    char* const fields = reinterpret_cast<char*>(&io->iov_cnt);
    const size_t fieldsSize = sizeof *io - offsetof(io_buf, iov_cnt);
    // Has to come before the loop, which reads buf_size for each entry; a read of a poisoned
    // member would itself be reported.
    if (!on) ASAN_UNPOISON_MEMORY_REGION(fields, fieldsSize);
    for (char* buffer : io->data) {
        if (buffer == nullptr) continue;
        if (on) {
            ASAN_POISON_MEMORY_REGION(buffer, io->buf_size);
        } else {
            ASAN_UNPOISON_MEMORY_REGION(buffer, io->buf_size);
        }
    }
    if (on) {
        ASAN_POISON_MEMORY_REGION(io->iov, sizeof io->iov);
        ASAN_POISON_MEMORY_REGION(fields, fieldsSize);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(io->iov, sizeof io->iov);
    }
}

// Gives the memory back to the allocator. Null entries are fine, since free ignores them, but a
// kept buffer must be unpoisoned before it gets here.
void release(io_buf* io) {
    for (char* buffer : io->data) free(buffer);
    free(io);
}

// A kept buffer of the program's current entry size, or null.
io_buf* takePooled() {
    // Read once, so that one call judges the buffers it takes by the same size even if
    // set_io_buf_size runs meanwhile.
    const size_t size = ioBufSize.load();
    for (;;) {
        io_buf* io;
        {
            // Covers only the pop. Once the count is lowered the buffer belongs to this thread,
            // and unpoisoning or freeing it need not hold up the others.
            std::lock_guard<std::mutex> hold(poolLock);
            if (pooledCount == 0) return nullptr;
            io = pooled[--pooledCount];
        }
        // Must precede the size test below, because buf_size is poisoned too while the buffer is
        // kept.
        poison(io, false);
        if (io->buf_size == size) return io;
        release(io);  // kept before the size was set
    }
}

}  // namespace

// The struct has the same layout as the bytes received, so one copy is the whole decoding, and the
// input needs no alignment. The length must match exactly: longer input is refused just like
// shorter.
int decode_node_header(const void* bytes, size_t length, node_header* header) {
    if (bytes == nullptr || header == nullptr || length != NODE_HEADER_SIZE) return -1;
    std::memcpy(header, bytes, NODE_HEADER_SIZE);
    return 0;
}

// The high byte comes first: bytes 0x1F 0x90 give 31 * 256 + 144 = 8080.
uint16_t node_header_port(const node_header* header) {
    return static_cast<uint16_t>((header->port[0] << 8) | header->port[1]);
}

// Takes the port in host order and is the inverse of node_header_port: 8080 is stored as 0x1F,
// 0x90.
void node_header_set_port(node_header* header, uint16_t port) {
    header->port[0] = static_cast<uint8_t>(port >> 8);
    header->port[1] = static_cast<uint8_t>(port & 0xFF);
}

uint32_t link_id_value(const uint8_t id[4]) {
    // The first byte is the most significant: 00 00 01 02 gives 258. The bytes are widened before
    // the shift, since 0x80 or more shifted by 24 would reach the sign bit of an int.
    return (static_cast<uint32_t>(id[0]) << 24) | (static_cast<uint32_t>(id[1]) << 16) |
           (static_cast<uint32_t>(id[2]) << 8) | id[3];
}

void set_io_buf_size(size_t size) {
    // A smaller size is ignored and the old one stays, because a header must fit into the first
    // entry. Kept buffers of the previous size are thrown away when takePooled comes across them.
    if (size >= NODE_HEADER_SIZE) ioBufSize.store(size);
}

size_t get_io_buf_size() { return ioBufSize.load(); }

// Returns a buffer with iov_cnt set to the entries asked for, or null. A reused buffer may own
// more entries than that; they stay allocated behind iov_cnt for a later, larger message. The
// caller gives it back with free_io_buf.
io_buf* alloc_common_io_buf(size_t entries) {
    if (entries > IOV_MAX_ENTRIES - 1) {
        RELAY_LOG(RELAY_LOG_ERROR, "Invalid iov array size: %lu", static_cast<unsigned long>(entries));
        return nullptr;
    }
    io_buf* io = takePooled();
    if (io != nullptr) {
        // As a new one reads: a first entry of zeros, every entry whole.
        io->total_len = 0;
        // Undoes the shifted bases and shortened lengths that the previous user left behind.
        iov_reset(io);
        if (io->data[0] != nullptr) std::memset(io->data[0], 0, io->buf_size);
    } else if ((io = static_cast<io_buf*>(calloc(1, sizeof(io_buf)))) == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to malloc common IO buf");
        return nullptr;
    } else {
        // calloc has already made the entry pointers null and the lengths zero. The size must be
        // set before the loop below, which allocates by it.
        io->buf_size = get_io_buf_size();
    }
    // Fills only the gaps: a reused buffer that owns 3 entries and is asked for 5 gets just
    // entries 3 and 4 allocated.
    for (size_t i = 0; i < entries; ++i) {
        if (io->data[i] != nullptr) continue;
        io->data[i] = static_cast<char*>(calloc(1, io->buf_size));
        if (io->data[i] == nullptr) {
            RELAY_LOG(RELAY_LOG_ERROR, "Failed to malloc buf, dealloc all");
            // A partly filled buffer is acceptable here, since both poison and release cope with
            // null entries.
            free_io_buf(io);
            return nullptr;
        }
        io->iov[i].iov_base = io->data[i];
        io->iov[i].iov_len = io->buf_size;
    }
    io->iov_cnt = entries;
    return io;
}

// Takes ownership whether the buffer is kept or released, so the caller must not touch it
// afterwards.
void free_io_buf(io_buf* io) {
    if (io == nullptr) return;
    // Tested outside the lock: if the size changes in between, a buffer of the old size may still
    // be kept, and takePooled sorts it out.
    if (io->buf_size == ioBufSize.load()) {
        std::lock_guard<std::mutex> hold(poolLock);
        if (pooledCount < kPooledMax) {
            poison(io, true);
            pooled[pooledCount++] = io;
            return;
        }
    }
    // Reached when the entry size is no longer current or the pool is full.
    release(io);
}

void iov_reset(io_buf* io) {
    if (io == nullptr) return;
    // Goes over all slots, not just the first iov_cnt, so entries beyond the current count are
    // whole again as well. The count, total_len and the bytes themselves stay as they are.
    for (size_t i = 0; i < IOV_MAX_ENTRIES; ++i) {
        if (io->data[i] == nullptr) continue;
        io->iov[i].iov_base = io->data[i];
        io->iov[i].iov_len = io->buf_size;
    }
}

// Moves the start of the first entry forward, leaving room in front of the data. With 1024-byte
// entries, reserving 16 leaves the base at data[0] + 16 and a length of 1008. Repeated calls add
// up; asking for more than is left fails and changes nothing.
int iov_reserve_buf(io_buf* io, size_t bytes) {
    if (io == nullptr || io->data[0] == nullptr || io->iov[0].iov_len < bytes) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    io->iov[0].iov_base = static_cast<char*>(io->iov[0].iov_base) + bytes;
    io->iov[0].iov_len -= bytes;
    return 0;
}

// The inverse of iov_reserve_buf. The check measures how far the base has moved, so it can't go
// below data[0]: after reserving 16 bytes, restoring 16 works and 17 fails.
int iov_restore_buf(io_buf* io, size_t bytes) {
    if (io == nullptr || io->data[0] == nullptr ||
        static_cast<size_t>(static_cast<char*>(io->iov[0].iov_base) - io->data[0]) < bytes) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    io->iov[0].iov_base = static_cast<char*>(io->iov[0].iov_base) - bytes;
    io->iov[0].iov_len += bytes;
    return 0;
}

node_header* iov_build_header(io_buf* io) {
    if (io == nullptr || io->data[0] == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return nullptr;
    }
    // Drops any earlier reserve and shrinks the first entry to exactly one header. The returned
    // pointer is the buffer's own memory: it lives only as long as io, and its old bytes are left
    // for the caller to clear or fill.
    io->iov[0].iov_base = io->data[0];
    io->iov[0].iov_len = NODE_HEADER_SIZE;
    return reinterpret_cast<node_header*>(io->data[0]);
}

// The node takes over the socket, which free_node closes later. If null is returned, the socket is
// still the caller's.
relay_node* alloc_node(int sock) {
    auto* node = new (std::nothrow) relay_node{};
    if (node == nullptr) return nullptr;
    node->sock = sock;
    // Zero is a valid descriptor, so a missing peer is marked with -1, the value close_sock skips.
    node->peer_sock = -1;
    return node;
}

// Takes a pointer so that the descriptor can be set to -1; a second call then does nothing instead
// of closing a number that may have been given out again.
void close_sock(int* fd) {
    if (fd == nullptr || *fd == -1) return;
    // Shut down first: the accept loop's watch on the same connection sees
    // the hang-up and lets go of it.
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    RELAY_LOG(RELAY_LOG_DEBUG, "Close socket %d", *fd);
    *fd = -1;
}

// Frees everything the node holds, but does not unlink it. A listed node must go through
// detach_one_node first, or the list would point at freed memory.
void free_node(relay_node* node) {
    if (node == nullptr) return;
    RELAY_LOG(RELAY_LOG_DEBUG, "Trying to free node.");
    close_sock(&node->sock);
    close_sock(&node->peer_sock);
    free_io_buf(node->io);
    conn_watch_release(node->watch);
    delete node;
}

// A node without a watch never counts as released.
bool node_released(const relay_node* node) { return node->watch != nullptr && node->watch->released.load(); }

// Must run before the other list functions, since they use the lock it sets up.
int node_list_init(node_list* list) {
    if (list == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    list->head = nullptr;
    return pthread_rwlock_init(&list->lock, nullptr) == 0 ? 0 : -1;
}

int add_to_head(node_list* list, relay_node* node) {
    if (list == nullptr || node == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    // Adding at the head does not disturb a pass under way: that pass has already gone by the head
    // and meets the new node on its next round.
    pthread_rwlock_wrlock(&list->lock);
    node->next = list->head;
    list->head = node;
    pthread_rwlock_unlock(&list->lock);
    return 0;
}

relay_node* get_list_head(node_list* list) {
    if (list == nullptr) return nullptr;
    // The lock covers only the reading of the head, not the node returned. The node stays valid
    // for the caller because the thread running the passes is the one that unlinks.
    pthread_rwlock_rdlock(&list->lock);
    relay_node* head = list->head;
    pthread_rwlock_unlock(&list->lock);
    return head;
}

// Returns 0 when the node was unlinked, 1 when it was not on the list and -1 for null arguments.
// Freeing is left to the caller.
int detach_one_node(node_list* list, relay_node* node) {
    if (list == nullptr || node == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    int result = 1;
    pthread_rwlock_wrlock(&list->lock);
    // Whatever precedes it now: nodes may have been added at the head since
    // the walk began.
    for (relay_node** link = &list->head; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            node->next = nullptr;
            result = 0;
            break;
        }
    }
    pthread_rwlock_unlock(&list->lock);
    return result;
}

// The node only lends its buffer; the request goes out on sock. The port must already be in
// network byte order, since its two bytes are copied unchanged.
int send_connection_request(relay_node* node, int sock, uint16_t port_net, bool udp) {
    if (node == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    if (node->io == nullptr || node->io->data[0] == nullptr || node->io->buf_size < NODE_HEADER_SIZE) {
        RELAY_LOG(RELAY_LOG_INFO, "Insufficient buf for connection request.");
        return -1;
    }
    node_header* header = iov_build_header(node->io);
    // The buffer may still hold an earlier message, and fields not set below, such as the link ids
    // and ret_code, must go out as zero.
    std::memset(header, 0, NODE_HEADER_SIZE);
    header->type = NODE_TYPE_REQUEST;
    header->source = NODE_SOURCE_HOST;
    std::memcpy(header->port, &port_net, sizeof header->port);
    header->protocol = udp ? NODE_PROTOCOL_UDP : NODE_PROTOCOL_TCP;
    // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE here instead of
    // returning an error.
    const ssize_t sent = send(sock, header, NODE_HEADER_SIZE, MSG_NOSIGNAL);
    // A short send counts as a failure too. It doesn't set errno, so it is logged as EAGAIN.
    if (sent != static_cast<ssize_t>(NODE_HEADER_SIZE)) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to send messgae, error code: %d", sent < 0 ? errno : EAGAIN);
        return -1;
    }
    RELAY_LOG(RELAY_LOG_DEBUG, "send connection request for port: %hu successfully.", node_header_port(header));
    return 0;
}

bool is_check_connection_response(const node_header* header) {
    if (header == nullptr) {
        RELAY_LOG(RELAY_LOG_INFO, "Invalid header found, bye!");
        return false;
    }
    RELAY_LOG(RELAY_LOG_INFO,
              "header info: link_id 0x%08x/0x%08x, port: %hu, protocol: %hhu, source: %hhu, type: %hhu, ret_code: 0x%04x.",
              link_id_value(header->host_link_id), link_id_value(header->bmc_link_id), node_header_port(header),
              header->protocol, header->source, header->type,
              static_cast<unsigned>((header->ret_code[0] << 8) | header->ret_code[1]));
    // The type alone decides; ret_code and the other fields are only logged.
    return header->type == NODE_TYPE_ACCEPTED;
}

int copy_connection_response_header(relay_node* node, const node_header* header) {
    if (node == nullptr || header == nullptr || node->io == nullptr || node->io->data[0] == nullptr ||
        node->io->buf_size < NODE_HEADER_SIZE) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    // Only the bytes are replaced. The first entry's base and length stay as they were.
    std::memcpy(node->io->data[0], header, NODE_HEADER_SIZE);
    return 0;
}

namespace {

int checkRequestOrDefault(const node_ops* ops, relay_node* node) {
    // The hook's result becomes the node's next state. Both the table and each hook in it may be
    // null; without this one the node counts as connected at once.
    if (ops != nullptr && ops->check_request != nullptr) return ops->check_request(node);
    RELAY_LOG(RELAY_LOG_INFO, "Default action: connect to peer successfully.");
    return NODE_STATE_CONNECTED;
}

int checkStatusOrDefault(const node_ops* ops, relay_node* node) {
    if (ops != nullptr && ops->check_status != nullptr) return ops->check_status(node, 100);
    RELAY_LOG(RELAY_LOG_INFO, "Default action: connection status: %d.", node->state.load());
    return NODE_STATE_CONNECTED;
}

void rejectedOrDefault(const node_ops* ops, relay_node* node) {
    if (ops != nullptr && ops->rejected != nullptr) return ops->rejected(node);
    RELAY_LOG(RELAY_LOG_INFO, "Default action: reject connection for node.");
}

void establishedOrDefault(const node_ops* ops, relay_node* node) {
    if (ops != nullptr && ops->established != nullptr) return ops->established(node);
    RELAY_LOG(RELAY_LOG_INFO, "Default action: connection established for node.");
}

void endedOrDefault(const node_ops* ops, relay_node* node) {
    // Called for released, rejected and timed-out nodes, after unlinking and before free_node, so
    // the hook can still read the node.
    if (ops != nullptr && ops->ended != nullptr) ops->ended(node);
}

// Carries two pointers through the single argument of a thread. It lives on the heap because
// startForwarding may return before the thread has read it.
struct ForwardStart {
    relay_node* node;
    const node_ops* ops;
};

// The forwarding thread owns its node and frees it when it ends.
void* forwardThread(void* argument) {
    auto* start = static_cast<ForwardStart*>(argument);
    relay_node* node = start->node;
    const node_ops* ops = start->ops;
    delete start;
    if (ops != nullptr && ops->forward != nullptr) {
        // Runs for as long as the connection lasts; when it returns, the node and its sockets are
        // given up.
        ops->forward(node);
    } else {
        RELAY_LOG(RELAY_LOG_INFO, "Default action: no forward, stop thread.");
    }
    free_node(node);
    return nullptr;
}

// Takes ownership of the node in every case: the thread frees it, or this function does if no
// thread could be started.
void startForwarding(relay_node* node, const node_ops* ops) {
    // Read before the start: from then on the node is the thread's.
    const int sock = node->sock;
    const int peer = node->peer_sock;
    const uint32_t id = link_id_value(node->host_link_id);
    auto* start = new (std::nothrow) ForwardStart{node, ops};
    pthread_t thread;
    pthread_attr_t attributes;
    int failed = start == nullptr ? ENOMEM : pthread_attr_init(&attributes);
    if (failed == 0) {
        // Nobody joins the thread, so it must be detached for its resources to be reclaimed when
        // it ends.
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        failed = pthread_create(&thread, &attributes, forwardThread, start);
        pthread_attr_destroy(&attributes);
    }
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread to forward, error code: %d", failed);
        // No thread ran, so both objects still belong here. start may be null, which delete
        // accepts.
        delete start;
        free_node(node);
        return;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Thread for new connection: %lu, fd: %d/%d, link id: 0x%08x.",
              static_cast<unsigned long>(thread), sock, peer, id);
}

}  // namespace

// Moves each listed node on by one step. The state a hook returns decides: NEW rejects the node,
// CONNECTED hands it to its own thread, and anything else leaves it listed for another pass until
// its retries are used up.
void handle_socket_connection_pass(node_list* list, const node_ops* ops) {
    relay_node* node = get_list_head(list);
    while (node != nullptr) {
        // Only this thread unlinks nodes, so the successor stays valid.
        relay_node* next = node->next;
        // Tested before the state, so that no check hook runs for a connection that has already
        // gone.
        if (node_released(node)) {
            RELAY_LOG(RELAY_LOG_INFO, "Socket fd has been released, fd: %d", node->sock);
            detach_one_node(list, node);
            endedOrDefault(ops, node);
            free_node(node);
            node = next;
            continue;
        }
        const int old = node->state.load();
        int state;
        if (old == NODE_STATE_NEW) {
            state = checkRequestOrDefault(ops, node);
        } else if (old == NODE_STATE_REQUEST_SENT || old == NODE_STATE_WAITING) {
            state = checkStatusOrDefault(ops, node);
        } else {
            // A state that neither check handles falls back to waiting, so the next pass asks
            // check_status.
            state = NODE_STATE_WAITING;
        }
        if (state != old) {
            RELAY_LOG(RELAY_LOG_INFO, "Node, fd: %d/%d, id: 0x%08x, status: %d -> %d.", node->sock, node->peer_sock,
                      link_id_value(node->host_link_id), old, state);
            node->state.store(state);
        }
        // As a result, NEW means refused, not unchanged: the node is unlinked, reported and freed.
        if (state == NODE_STATE_NEW) {
            detach_one_node(list, node);
            rejectedOrDefault(ops, node);
            endedOrDefault(ops, node);
            free_node(node);
        } else if (state == NODE_STATE_CONNECTED) {
            detach_one_node(list, node);
            establishedOrDefault(ops, node);
            // The node may already be freed when this returns, so nothing below may use it. That's
            // why its successor was read at the top.
            startForwarding(node, ops);
        } else {
            RELAY_LOG(RELAY_LOG_DEBUG, "check fd (%d/%d), count: %hhu/%d.", node->sock, node->peer_sock, node->check_cnt,
                      NODE_CHECK_RETRIES);
            // Counting from 0 with a limit of 3, three undecided passes raise the counter to 3 and
            // the fourth drops the node.
            if (node->check_cnt < NODE_CHECK_RETRIES) {
                ++node->check_cnt;
            } else {
                RELAY_LOG(RELAY_LOG_INFO, "Node connection timeout, free this node (%d/%d).", node->sock,
                          node->peer_sock);
                detach_one_node(list, node);
                endedOrDefault(ops, node);
                free_node(node);
            }
        }
        node = next;
    }
}

// Without a stop flag the thread detaches itself and loops for good; with one, it ends after the
// flag is set and can be joined. The arguments are read again on each round, so they must outlive
// the thread.
void* handle_socket_connection(void* args) {
    auto* handler = static_cast<connection_handler_args*>(args);
    if (handler->stop == nullptr) pthread_detach(pthread_self());
    while (handler->stop == nullptr || !handler->stop->load()) {
        handle_socket_connection_pass(handler->list, handler->ops);
        // A stop request is noticed only between rounds, so ending can take one pass plus this
        // pause.
        relay_msleep(NODE_PASS_INTERVAL_MS);
    }
    return nullptr;
}
