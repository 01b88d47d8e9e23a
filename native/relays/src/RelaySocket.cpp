// Addresses, the listening socket, the accept loop, outgoing connections and
// the message reads and writes of the relays.
#include "native/relays/include/RelaySocket.h"

#include "native/libagentutil/include/agentutil.h"
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/src/ConnWatch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// Connections the kernel may queue before acceptOne takes them. The loop accepts one per wake-up
// of the listening socket, so a burst waits in this queue.
constexpr int kBacklog = 5;
// Upper bound of events taken by one epoll_wait. With more sockets ready than this, the rest are
// reported by the next call.
constexpr int kEpollBatch = 40;
// A send that cannot go on waits in steps of this, so that the end of its
// connection is seen soon.
constexpr int kSendStepMs = 50;

// Nanoseconds on a clock that wall-clock changes do not move, so differences are fit for timeouts:
// 2 s and 5 ns give 2000000005. The cast comes before the multiplication to keep it in 64 bits.
int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void conn_watch_release(conn_watch* watch) {
    // fetch_sub returns the count before the subtraction, so 1 means this caller held the last
    // reference and deletes. The watch's descriptor is not closed here; the accept loop closes it
    // before it gives up its own reference.
    if (watch != nullptr && watch->refs.fetch_sub(1) == 1) delete watch;
}

int decode_addr(char* text, relay_addr* addr) {
    if (text == nullptr || addr == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    char* slash = std::strchr(text, '/');
    if (strnlen(text, RELAY_ADDR_TEXT_MAX + 1) > RELAY_ADDR_TEXT_MAX || slash == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Invalid address format: [%s].", text);
        return -1;
    }
    *slash = '\0';
    const char* portText = slash + 1;
    // The fallback -1 lies outside the accepted range 1 to 65535, so a negative result can only
    // mean a bad port. Port 0 is outside the range too.
    const int port = parse_int_in_range(portText, 1, 65535, -1);
    if (port < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Invalid port: [%s].", portText);
        return -1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "port is: %d.", port);
    relay_addr parsed;
    std::memset(&parsed, 0, sizeof parsed);
    // Dotted IPv4 text is not valid IPv6 text, so trying IPv6 first cannot misjudge it. The family
    // is set in the branch that matched, and the other address helpers rely on it to pick the
    // union member.
    if (inet_pton(AF_INET6, text, &parsed.u.v6.sin6_addr) == 1) {
        parsed.u.v6.sin6_family = AF_INET6;
        parsed.u.v6.sin6_port = htons(static_cast<uint16_t>(port));
        RELAY_LOG(RELAY_LOG_DEBUG, "This is an IPv6 address.");
    } else if (inet_pton(AF_INET, text, &parsed.u.v4.sin_addr) == 1) {
        parsed.u.v4.sin_family = AF_INET;
        parsed.u.v4.sin_port = htons(static_cast<uint16_t>(port));
        RELAY_LOG(RELAY_LOG_DEBUG, "This is an IPv4 address.");
    } else {
        RELAY_LOG(RELAY_LOG_ERROR, "Invalid IP address.");
        return -1;
    }
    *addr = parsed;
    return 0;
}

// On success the caller owns the returned block, which comes from calloc and so goes back with
// free. Like decode_addr, it cuts text at the slash.
relay_addr* alloc_and_parse_addr(char* text) {
    auto* addr = static_cast<relay_addr*>(calloc(1, sizeof(relay_addr)));
    if (addr == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to malloc buf for addr");
        return nullptr;
    }
    if (decode_addr(text, addr) != 0) {
        free(addr);
        return nullptr;
    }
    return addr;
}

// The port is returned in network byte order, so callers use ntohs before they compare, count or
// print it. Any family other than AF_INET is read as IPv6.
uint16_t relay_addr_port(const relay_addr* addr) {
    return addr->u.sa.sa_family == AF_INET ? addr->u.v4.sin_port : addr->u.v6.sin6_port;
}

socklen_t relay_addr_len(const relay_addr* addr) {
    return addr->u.sa.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void relay_addr_next_port(relay_addr* addr) {
    // The sum is done in host order, since adding 1 to the stored bytes would change the wrong one
    // on a little-endian machine. 8080 becomes 8081, and 65535 wraps to 0, which bind takes as a
    // request for any free port.
    const uint16_t next = static_cast<uint16_t>(ntohs(relay_addr_port(addr)) + 1);
    if (addr->u.sa.sa_family == AF_INET) {
        addr->u.v4.sin_port = htons(next);
    } else {
        addr->u.v6.sin6_port = htons(next);
    }
}

int create_server_socket(const char* device, bool tcp, int family) {
    const int sock = socket(family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (sock < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create TCP socket, error code: %d", errno);
        return -1;
    }
    if (tcp) {
        const int on = 1;
        // Lets the server bind its port again while connections of an earlier run are still in
        // TIME_WAIT. The result is not checked: without the option the bind may fail, and
        // init_socket_server then moves to the next port.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (device != nullptr) {
        // The array starts zeroed and at most sizeof name - 1 characters are copied, so the name
        // stays terminated.
        char name[IFNAMSIZ] = {};
        strncpy_s(name, sizeof name, device, sizeof name - 1);
        if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name) != 0) {
            RELAY_LOG(RELAY_LOG_ERROR, "Error bind to device %s, error code: %d", device, errno);
            close(sock);
            return -1;
        }
    }
    return sock;
}

// Tries the given port and then up to retries following ones on the same socket: port 8080 with 2
// retries tries 8080, 8081 and 8082. addr is changed on the way; on success it holds the port
// bound, and after a full failure the one past the last tried. The returned socket is bound but
// not yet listening; run_socket_server does that.
int init_socket_server(relay_addr* addr, bool tcp, uint32_t retries, const char* device) {
    if (addr == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    const int sock = create_server_socket(device, tcp, addr->u.sa.sa_family);
    if (sock < 0) return -1;
    // Widened before the addition, so that the largest uint32_t value does not wrap to zero
    // attempts.
    const uint64_t attempts = static_cast<uint64_t>(retries) + 1;
    for (uint64_t i = 0; i < attempts; ++i) {
        if (bind(sock, &addr->u.sa, relay_addr_len(addr)) == 0) {
            if (ntohs(relay_addr_port(addr)) == 0) {
                // Port 0 took any free port; hold the one bound.
                relay_addr bound;
                socklen_t length = sizeof bound;
                if (getsockname(sock, &bound.u.sa, &length) == 0) *addr = bound;
            }
            return sock;
        }
        RELAY_LOG(RELAY_LOG_DEBUG, "ERROR on binding, error code: %d", errno);
        relay_addr_next_port(addr);
    }
    close(sock);
    return -1;
}

namespace {

// The text and port of a socket address, for the log lines.
struct AddressText {
    char ip[INET6_ADDRSTRLEN] = "?";
    unsigned short port = 0;
};

AddressText describe(const sockaddr_storage& address) {
    AddressText text;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text.ip, sizeof text.ip);
        text.port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text.ip, sizeof text.ip);
        text.port = ntohs(v6.sin6_port);
    }
    return text;
}

AddressText localOf(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return describe(address);
}

AddressText peerOf(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return describe(address);
}

// Only its address matters: it differs from every conn_watch pointer, which lets the loop tell the
// listening socket from a connection by comparing event data.
char listenerMark;  // epoll data of the listening socket

// Takes one connection, puts a node for it on the list and registers a watch for its hang-up.
// Failing to set up the watch is not fatal: the node is still listed and can be served, but the
// loop will not notice its reset.
void acceptOne(int server_fd, int epoll_fd, node_list* list) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int sock = accept(server_fd, reinterpret_cast<sockaddr*>(&peer), &length);
    if (sock < 0) {
        RELAY_LOG(RELAY_LOG_DEBUG, "Failed to accept a connection, error code: %d", errno);
        return;
    }
    // Every relayed connection sends without delay: an answer written in
    // pieces must not wait for the peer's delayed acknowledgement.
    set_tcp_nodelay(sock);
    const AddressText from = describe(peer);
    const AddressText to = localOf(sock);
    RELAY_LOG(RELAY_LOG_DEBUG, "New connection: [%s/%hu] -> [%s/%hu], fd: %d", from.ip, from.port, to.ip, to.port, sock);
    relay_node* node = alloc_node(sock);
    if (node == nullptr) {
        close(sock);
        return;
    }
    // The loop watches its own duplicate, so it never closes a number the
    // node holds (which a newer connection could otherwise be given).
    auto* watch = new (std::nothrow) conn_watch{};
    const int watch_fd = watch != nullptr ? fcntl(sock, F_DUPFD_CLOEXEC, 0) : -1;
    if (watch_fd < 0) {
        delete watch;
        watch = nullptr;
    } else {
        // One reference is the loop's, the other belongs to the node through node->watch. Both are
        // counted before the node is listed, so a holder that lets go early cannot delete the
        // watch while the loop still uses it.
        watch->refs.store(2);
        watch->watch_fd = watch_fd;
        watch->node_fd = sock;
        node->watch = watch;
    }
    // The node is complete, watch included, before it goes on the list, because others may take it
    // from there. After a successful add this function uses its own locals and no longer touches
    // the node.
    if (add_to_head(list, node) != 0) {
        if (watch != nullptr) {
            close(watch_fd);
            conn_watch_release(watch);
        }
        free_node(node);
        return;
    }
    if (watch == nullptr) {
        RELAY_LOG(RELAY_LOG_DEBUG, "Failed to add client fd event listener");
        return;
    }
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    // Input is the node's to read; waking on it here would only spin. A
    // peer's shut write side (EPOLLRDHUP) is no hang-up: it still waits for
    // the answer, and what it sent before is still to be read. Only a reset
    // or an error (always reported) releases the connection.
    event.events = 0;
    event.data.ptr = watch;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, watch_fd, &event) != 0) {
        RELAY_LOG(RELAY_LOG_DEBUG, "Failed to add client fd event listener");
        // Nothing was registered, so no event will ever come for this watch. The loop closes its
        // duplicate and gives up its own reference; the node's reference stays valid.
        close(watch_fd);
        conn_watch_release(watch);
    }
}

void hangUp(int epoll_fd, conn_watch* watch) {
#ifdef RELAYS_TEST_HOOKS
    relays_test_hangup_point(watch->node_fd);
#endif
    RELAY_LOG(RELAY_LOG_DEBUG, "Epoll event received, fd: %d", watch->node_fd);
    // Set before the shutdown, so that a holder whose read ends because of it can already find the
    // flag set.
    watch->released.store(true);
    // Closing watch_fd would not be enough to end the registration: epoll follows the open
    // connection, which the node's descriptor may keep alive. Later events would then carry a
    // pointer to a watch that may be deleted.
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, watch->watch_fd, nullptr);
    // The same connection, so the holder's reads end too.
    shutdown(watch->watch_fd, SHUT_RDWR);
    close(watch->watch_fd);
    // Comes last, as it may delete the watch whose fields the lines above read.
    conn_watch_release(watch);
}

int refuseStart(const char* why) {
    RELAY_LOG(RELAY_LOG_ERROR, "%s", why);
    RELAY_LOG(RELAY_LOG_ERROR, "Invalid parameter.");
    return -1;
}

}  // namespace

// Serves on the calling thread and returns -1 when it cannot start. Once running, it ends only
// when epoll_wait fails with something other than an interrupting signal, and then returns 0.
// server_fd must already be bound and is left open for the caller.
int run_socket_server(int server_fd, node_list* list) {
    if (list == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    if (listen(server_fd, kBacklog) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "ERROR on listen, error code: %d", errno);
        RELAY_LOG(RELAY_LOG_ERROR, "Invalid parameter.");
        return -1;
    }
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return refuseStart("Failed to create epoll instance");
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.ptr = &listenerMark;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, server_fd, &event) != 0) {
        close(epoll_fd);
        return refuseStart("Failed to add server fd event listener");
    }
    struct epoll_event events[kEpollBatch];
    for (;;) {
        const int n = epoll_wait(epoll_fd, events, kEpollBatch, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == &listenerMark) {
                acceptOne(server_fd, epoll_fd, list);
            } else if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                // A descriptor appears at most once in a batch, so a watch released here cannot
                // turn up again in the entries still to be handled.
                hangUp(epoll_fd, static_cast<conn_watch*>(events[i].data.ptr));
            }
        }
    }
    close(epoll_fd);
    return 0;
}

// Makes a blocking TCP connection and returns a socket the caller must close, or -1 with nothing
// left open.
int connect_to_addr(const relay_addr* addr) {
    if (addr == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    const int sock = socket(addr->u.sa.sa_family, SOCK_STREAM, 0);
    if (sock < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create TCP socket, error code: %d", errno);
        return -1;
    }
    if (connect(sock, &addr->u.sa, relay_addr_len(addr)) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to connect to port: %hd, error code: %d",
                  static_cast<short>(ntohs(relay_addr_port(addr))), errno);
        close(sock);
        return -1;
    }
    const AddressText from = localOf(sock);
    const AddressText to = peerOf(sock);
    RELAY_LOG(RELAY_LOG_INFO, "Connected from [%s/%hu] to [%s/%hu], fd: %d", from.ip, from.port, to.ip, to.port, sock);
    return sock;
}

// port_net is in network byte order and is stored as it is; converting it again would reach
// another port. With tcp false, connect merely fixes the peer address, so success does not show
// that anyone is listening.
int connect_to_local_port(uint16_t port_net, bool tcp) {
    const int sock = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (sock < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create socket, error code: %d", errno);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port_net;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to connect to server, error code: %d", errno);
        close(sock);
        return -1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Connect to port %hd successfully, sock_fd: %d.", static_cast<short>(ntohs(port_net)),
              sock);
    return sock;
}

int set_tcp_nodelay(int sock) {
    const int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ssize_t send_node_header(int sock, const node_header* header) {
    if (header == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. The count sent is returned as it is, so callers compare it with
    // NODE_HEADER_SIZE.
    return send(sock, header, NODE_HEADER_SIZE, MSG_NOSIGNAL);
}

ssize_t recv_node_header(int sock, node_header* header) {
    if (header == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    // Does not wait: with nothing to read it returns -1 with EAGAIN. 0 means the peer has ended
    // its stream, and a count below NODE_HEADER_SIZE means part of the header has not arrived yet.
    return recv(sock, header, NODE_HEADER_SIZE, MSG_DONTWAIT);
}

// Besides being a reader, its address is a marker: fd_read_all_data compares against it to choose
// the single-call path for sockets.
ssize_t recv_dontwait(int fd, void* buffer, size_t length) { return recv(fd, buffer, length, MSG_DONTWAIT); }

namespace {

// Gives entry i its data buffer if it has none; false when memory failed.
bool ensureEntry(io_buf* io, size_t i) {
    // An entry that already has a buffer keeps its iov_base and iov_len, so a start or length the
    // caller has adjusted is respected.
    if (io->data[i] != nullptr) return true;
    io->data[i] = static_cast<char*>(calloc(1, io->buf_size));
    if (io->data[i] == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to malloc more data.");
        return false;
    }
    io->iov[i].iov_base = io->data[i];
    io->iov[i].iov_len = io->buf_size;
    return true;
}

enum class ReadFailure { Reset, NoMore, Error };

// What a failed read means, logged as such.
ReadFailure classifyReadFailure(int fd, int error) {
    if (error == EBADF || error == ECONNRESET) {
        RELAY_LOG(RELAY_LOG_ERROR, "Connection %d reset by peer or epoll event receive, shutdown now, error code: %d.", fd,
                  error);
        return ReadFailure::Reset;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        RELAY_LOG(RELAY_LOG_DEBUG, "No more data, done.");
        return ReadFailure::NoMore;
    }
    RELAY_LOG(RELAY_LOG_ERROR, "ERROR reading from peer %d, error code: %d", fd, error);
    return ReadFailure::Error;
}

// The same reads as the loop below for a socket, in one call: every entry
// is given its buffer first and one gathering receive fills them in
// order, so a message costs one system call instead of one per buffer.
ssize_t socketReadAll(int fd, io_buf* io, size_t entries, size_t* count) {
    size_t capacity = 0;
    for (size_t i = 0; i < entries; ++i) {
        if (!ensureEntry(io, i)) return -1;
        capacity += io->iov[i].iov_len;
    }
    struct msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = io->iov;
    message.msg_iovlen = entries;
    const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    RELAY_LOG(RELAY_LOG_DEBUG, "fd: %d, do_read: %ld, iov_len: %lu, iov_cnt: %lu, total: %ld", fd, static_cast<long>(n),
              static_cast<unsigned long>(capacity), static_cast<unsigned long>(entries), static_cast<long>(n));
    // Nothing was received, so the message becomes a single entry of length 0. Having no data and
    // a reset both give 0; other errors give -1.
    if (n < 0) {
        io->iov[0].iov_len = 0;
        *count = 1;
        return classifyReadFailure(fd, errno) == ReadFailure::Error ? -1 : 0;
    }
    if (static_cast<size_t>(n) == capacity) {
        *count = entries;
        return n;
    }
    // As the loop would have read: full entries, then the one whose read
    // came short (its length what it got, perhaps nothing) ends the message.
    size_t left = static_cast<size_t>(n);
    size_t last = 0;
    // Stops inside the array because n is below capacity here. With 4096-byte entries and n =
    // 5000, entry 0 is full, 904 bytes remain, and entry 1 gets length 904 with count 2. With n =
    // 4096, entry 1 ends the message with length 0.
    while (left >= io->iov[last].iov_len) {
        left -= io->iov[last].iov_len;
        ++last;
    }
    io->iov[last].iov_len = left;
    *count = last + 1;
    RELAY_LOG(RELAY_LOG_DEBUG, "Final len: %ld at fd %d, iov len: %lu/%lu.", static_cast<long>(n), fd,
              static_cast<unsigned long>(left), static_cast<unsigned long>(io->buf_size));
    return n;
}

}  // namespace

// count is read as the number of entries that may be used and written as the number the message
// took. Filling stops at the first short read, whose entry is cut to the bytes it got. A result of
// 0 covers no data, an ended stream and a reset alike.
ssize_t fd_read_all_data(int fd, relay_read_fn read_fn, io_buf* io, size_t* count) {
    if (io == nullptr || count == nullptr || read_fn == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    const size_t entries = *count < IOV_MAX_ENTRIES ? *count : IOV_MAX_ENTRIES;
    // socketReadAll writes to entry 0 when its receive fails, so a request for no entries goes
    // through the loop below, which then returns 0.
    if (read_fn == recv_dontwait && entries > 0) return socketReadAll(fd, io, entries, count);
    ssize_t total = 0;
    for (size_t i = 0; i < entries; ++i) {
        if (!ensureEntry(io, i)) return -1;
        const size_t wanted = io->iov[i].iov_len;
        const ssize_t n = read_fn(fd, io->iov[i].iov_base, wanted);
        RELAY_LOG(RELAY_LOG_DEBUG, "fd: %d, do_read: %ld, iov_len: %lu, iov_cnt: %lu, total: %ld", fd,
                  static_cast<long>(n), static_cast<unsigned long>(wanted), static_cast<unsigned long>(i),
                  static_cast<long>(total));
        if (n < 0) {
            io->iov[i].iov_len = 0;
            switch (classifyReadFailure(fd, errno)) {
                // A reset drops the whole message, including what earlier entries had already
                // received.
                case ReadFailure::Reset: *count = 1; return 0;
                // If two entries were filled and the third read finds nothing, count is 3, the
                // third has length 0, and the total covers the first two.
                case ReadFailure::NoMore: *count = i + 1; return total;
                case ReadFailure::Error: return -1;
            }
        }
        total += n;
        if (static_cast<size_t>(n) < wanted) {
            io->iov[i].iov_len = static_cast<size_t>(n);
            *count = i + 1;
            RELAY_LOG(RELAY_LOG_DEBUG, "Final len: %ld at fd %d, iov len: %lu/%lu.", static_cast<long>(total), fd,
                      static_cast<unsigned long>(n), static_cast<unsigned long>(wanted));
            return total;
        }
    }
    *count = entries;
    return total;
}

namespace {

ssize_t receiveMessage(int sock, io_buf* io, bool withHeader) {
    if (io == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    // Clears what the previous message left in the entries. Buffers are allocated only where
    // missing, so an io_buf can be used for many messages.
    iov_reset(io);
    if (io->data[0] == nullptr) {
        io->data[0] = static_cast<char*>(calloc(1, io->buf_size));
        if (io->data[0] == nullptr) {
            RELAY_LOG(RELAY_LOG_ERROR, "Failed to malloc more data.");
            return -1;
        }
        io->iov[0].iov_base = io->data[0];
        io->iov[0].iov_len = io->buf_size;
    }
    // Must follow the allocation of entry 0 and come before the read, so that the message is
    // received with the header's room already set aside.
    if (withHeader && iov_reserve_buf(io, NODE_HEADER_SIZE) != 0) return -1;
    size_t count = IOV_MAX_ENTRIES;
    const ssize_t length = fd_read_all_data(sock, recv_dontwait, io, &count);
    io->iov_cnt = count;
    // A failed read is recorded as an empty message, so total_len never holds a negative result
    // turned into a huge size.
    io->total_len = length > 0 ? static_cast<size_t>(length) : 0;
    // Done whatever the read returned, so that a failure does not leave the reservation in place.
    if (withHeader) iov_restore_buf(io, NODE_HEADER_SIZE);
    return length;
}

}  // namespace

ssize_t tcp_data_recv(int sock, io_buf* io) { return receiveMessage(sock, io, true); }

ssize_t tcp_data_recv_no_header(int sock, io_buf* io) { return receiveMessage(sock, io, false); }

ssize_t forward_message_fast(int sock, const struct iovec* iov, size_t count) {
    // Without a stop function, a peer that takes nothing is given up on by the stall limit alone.
    return forward_message_until(sock, iov, count, nullptr, nullptr);
}

// Returns the full byte count once everything is sent, or -1. After -1 a part may already have
// gone out, so the same message cannot simply be sent again on this connection. stop may be null;
// otherwise it is asked each time the socket can take no more.
ssize_t forward_message_until(int sock, const struct iovec* iov, size_t count, relay_stop_fn stop, const void* arg) {
    if (iov == nullptr || count > IOV_MAX_ENTRIES) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    struct iovec rest[IOV_MAX_ENTRIES];
    // Short sends move the start and length of entries, so the work is done on a copy and the
    // caller's array stays unchanged. The check on count above keeps the copy within rest.
    std::memcpy(rest, iov, count * sizeof(struct iovec));
    size_t first = 0;
    ssize_t sent = 0;
    const int64_t stallNs = relay_limit_real_ns(RELAY_SEND_STALL_MS);
    // Counts from the last progress and not from the start of the message, so a slow peer that
    // keeps taking data is not cut off however long the whole takes.
    int64_t stalledSince = monotonicNs();
    // A short send is continued: a dropped tail would corrupt the stream.
    // The send never blocks, so that a peer that takes nothing can neither
    // hold the thread for good nor keep it from seeing the connection end.
    while (first < count) {
        struct msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_iov = rest + first;
        message.msg_iovlen = count - first;
        const ssize_t n = sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Asked before the stall limit, so a cancelled send reports ECANCELED even when
                // the limit has passed as well.
                if (stop != nullptr && stop(arg)) {
                    errno = ECANCELED;
                } else if (monotonicNs() - stalledSince >= stallNs) {
                    errno = ETIMEDOUT;
                } else {
                    struct pollfd wait = {sock, POLLOUT, 0};
                    const int ready = poll(&wait, 1, kSendStepMs);
                    // A timeout, readiness or a signal all lead back to sendmsg, which either goes
                    // on or reports the socket's real error. Only a failed poll falls through to
                    // the error return.
                    if (ready >= 0 || errno == EINTR) continue;
                }
            }
            // A send called off is no failure of its own.
            if (errno != ECANCELED) RELAY_LOG(RELAY_LOG_ERROR, "Failed to send msg, error code: %d", errno);
            return -1;
        }
        stalledSince = monotonicNs();
        sent += n;
        size_t done = static_cast<size_t>(n);
        // Skips entries sent in full, and those of length 0, then trims the one cut in the middle.
        // With lengths 100 and 50 and 120 bytes sent, entry 0 is done and entry 1 starts 20 bytes
        // later with 30 left.
        while (first < count && done >= rest[first].iov_len) {
            done -= rest[first].iov_len;
            ++first;
        }
        if (first < count) {
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + done;
            rest[first].iov_len -= done;
        }
    }
    return sent;
}

bool socket_hung_up(int sock) {
    // No events are requested because poll reports POLLHUP and POLLERR regardless. Waiting input
    // or a peer that has shut only its write side therefore does not count as hung up.
    struct pollfd state = {sock, 0, 0};
    return poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

void abort_sock(int* fd) {
    if (fd == nullptr || *fd == -1) return;
    // Lingering switched on with a time of zero makes close drop unsent data and reset a TCP
    // connection, so the peer sees an abort instead of a normal end. The -1 stored afterwards
    // makes a repeated call do nothing.
    const struct linger reset = {1, 0};
    setsockopt(*fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(*fd);
    RELAY_LOG(RELAY_LOG_DEBUG, "Close socket %d", *fd);
    *fd = -1;
}

bool is_peer_alive(int sock) {
    char byte;
    // Reads zero bytes with MSG_PEEK, so no data is taken from the socket. Only ECONNREFUSED
    // counts as dead, as a connected UDP socket reports when its peer's port is closed; any other
    // error, EAGAIN included, gives true.
    return !(recv(sock, &byte, 0, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == ECONNREFUSED);
}
