// What cdevrelay does with each connection: the node operations for the
// connections local relays open, the BMC's own connections and datagrams,
// and the two forwarding threads of a connected TCP connection.
#include "native/relays/include/CdevRelay.h"

#include "lib/common/foundation/peer/PeerLookup.h"
#include "native/relays/include/RelayDevice.h"
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/include/RelaySocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int kRequestWaitMs = 100;
constexpr int kQueuePollMs = 5;
constexpr int kSocketPollMs = 10;
constexpr uint8_t kRefusedRetCode[2] = {0x01, 0x00};

node_list* connectedList = nullptr;
std::atomic<int> channelPort{0};
std::atomic<uid_t> localUser{0};

node_header* headerOf(const io_buf* io) { return reinterpret_cast<node_header*>(io->iov[0].iov_base); }

bool hasLinkId(const uint8_t id[4]) { return (id[0] | id[1] | id[2] | id[3]) != 0; }

// The data entries of a message: its entries with the header skipped.
size_t dataEntries(const io_buf* msg, struct iovec* out) {
    size_t count = 0;
    for (size_t i = 0; i < msg->iov_cnt && i < IOV_MAX_ENTRIES; ++i) {
        struct iovec entry = msg->iov[i];
        if (i == 0) {
            entry.iov_base = static_cast<char*>(entry.iov_base) + NODE_HEADER_SIZE;
            entry.iov_len -= NODE_HEADER_SIZE;
        }
        if (entry.iov_len > 0) out[count++] = entry;
    }
    return count;
}

ssize_t sendHeaderAlone(io_buf* io) {
    const struct iovec entry = {io->data[0], NODE_HEADER_SIZE};
    return cdev_send_message(&entry, 1);
}

// Only root and the agent user may reach the BMC through the relay: the
// relays that connect here run as one of them.
bool localPeerAllowed(int sock) {
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peerLength = sizeof peer;
    socklen_t localLength = sizeof local;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || peer.sin_family != AF_INET) {
        RELAY_LOG(RELAY_LOG_ERROR, "Unknown peer of fd %d, connection refused.", sock);
        return false;
    }
    const std::optional<uid_t> owner = kelo::channel::loopbackPeerUid(peer, local);
    if (owner && (*owner == 0 || *owner == localUser.load())) return true;
    RELAY_LOG(RELAY_LOG_ERROR, "Connection of user %ld from port %hu refused, fd: %d.", owner ? static_cast<long>(*owner) : -1L,
              ntohs(peer.sin_port), sock);
    return false;
}

int cdev_check_connection_request(relay_node* node) {
    if (!localPeerAllowed(node->sock)) return NODE_STATE_NEW;
    struct pollfd wait = {node->sock, POLLIN, 0};
    if (poll(&wait, 1, kRequestWaitMs) <= 0) {
        RELAY_LOG(RELAY_LOG_DEBUG, "No active data from %d, shutdown connection", node->sock);
        return NODE_STATE_NEW;
    }
    if (node->io == nullptr && (node->io = alloc_common_io_buf(1)) == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to malloc io buf, enter disconnected state");
        return NODE_STATE_NEW;
    }
    node_header* header = iov_build_header(node->io);
    const ssize_t got = recv_node_header(node->sock, header);
    if (got != static_cast<ssize_t>(NODE_HEADER_SIZE)) {
        RELAY_LOG(RELAY_LOG_DEBUG, "No connection request header from %d, connection aborted, len: %ld, error code: %d",
                  node->sock, static_cast<long>(got), got < 0 ? errno : 0);
        std::memset(header, 0, NODE_HEADER_SIZE);
        return NODE_STATE_NEW;
    }
    RELAY_LOG(RELAY_LOG_INFO, "header info: link id 0x%08x/0x%08x,port %hu, protocol %hhu, source %hhu, type %hhu.",
              link_id_value(header->host_link_id), link_id_value(header->bmc_link_id), node_header_port(header),
              header->protocol, header->source, header->type);

    if (header->type == NODE_TYPE_DATA && header->protocol != NODE_PROTOCOL_TCP) {
        new_host_link_id(connectedList, node->host_link_id);
        std::memcpy(header->host_link_id, node->host_link_id, 4);
        const ssize_t length = tcp_data_recv(node->sock, node->io);
        RELAY_LOG(RELAY_LOG_INFO, "This is a forward request, link id 0x%08x, len %ld.",
                  link_id_value(node->host_link_id), static_cast<long>(length));
        if (length <= 0) return NODE_STATE_NEW;
        cdev_send_message(node->io->iov, node->io->iov_cnt);
        RELAY_LOG(RELAY_LOG_INFO, "Forward data length %ld, link id 0x%08x.", static_cast<long>(length),
                  link_id_value(node->host_link_id));
        return NODE_STATE_REQUEST_SENT;
    }
    if (header->type == NODE_TYPE_REQUEST) {
        new_host_link_id(connectedList, node->host_link_id);
        std::memcpy(header->host_link_id, node->host_link_id, 4);
        node->io->iov_cnt = 1;
        const ssize_t sent = cdev_send_message(node->io->iov, 1);
        if (sent == static_cast<ssize_t>(NODE_HEADER_SIZE)) {
            RELAY_LOG(RELAY_LOG_INFO, "Send connection request to peer successfully, fd: %d, link id: 0x%08x.",
                      node->sock, link_id_value(node->host_link_id));
            return NODE_STATE_REQUEST_SENT;
        }
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to send request, error code: %d", sent < 0 ? errno : 0);
        return NODE_STATE_NEW;
    }
    RELAY_LOG(RELAY_LOG_INFO, "This is not a request, connection abort.");
    return NODE_STATE_NEW;
}

int cdev_check_connection_status(relay_node* node, int) {
    io_buf* msg = take_message_for(node->host_link_id);
    if (msg == nullptr) {
        RELAY_LOG(RELAY_LOG_DEBUG, "No message for link id 0x%08x, fd %d", link_id_value(node->host_link_id), node->sock);
        return NODE_STATE_WAITING;
    }
    RELAY_LOG(RELAY_LOG_INFO, "received %ld in total, link id 0x%08x, fd %d, iov_cnt: %lu.",
              static_cast<long>(msg->total_len), link_id_value(node->host_link_id), node->sock,
              static_cast<unsigned long>(msg->iov_cnt));
    int state = NODE_STATE_NEW;
    const node_header* answer = headerOf(msg);
    if (headerOf(node->io)->protocol != NODE_PROTOCOL_TCP) {
        cdev_check_and_forward_msg(node, msg);
        RELAY_LOG(RELAY_LOG_INFO, "Forward done");
    } else if (msg->total_len != NODE_HEADER_SIZE) {
        RELAY_LOG(RELAY_LOG_INFO, "Invalid reply length: %ld.", static_cast<long>(msg->total_len));
    } else if (answer->type == NODE_TYPE_ACCEPTED) {
        copy_connection_response_header(node, answer);
        RELAY_LOG(RELAY_LOG_INFO, "Connection accepted by Tarn, link id 0x%08x/0x%08x.",
                  link_id_value(answer->host_link_id), link_id_value(answer->bmc_link_id));
        state = NODE_STATE_CONNECTED;
    } else {
        RELAY_LOG(RELAY_LOG_INFO, "Response type is %hhu, abort connection.", answer->type);
    }
    free_io_buf(msg);
    return state;
}

// A CLOSE goes only for an id this relay gave: a client's own bytes in a
// header it refused name no connection of the BMC.
void cdev_connection_rejected(relay_node* node) {
    if (node->io == nullptr || node->io->data[0] == nullptr || !hasLinkId(node->host_link_id)) return;
    node_header* header = iov_build_header(node->io);
    if (header->protocol != NODE_PROTOCOL_TCP) return;
    RELAY_LOG(RELAY_LOG_INFO, "Reject connection for node.");
    header->type = NODE_TYPE_CLOSE;
    header->source = NODE_SOURCE_HOST;
    node->io->iov_cnt = 1;
    const ssize_t sent = cdev_send_message(node->io->iov, 1);
    if (sent == static_cast<ssize_t>(NODE_HEADER_SIZE)) {
        RELAY_LOG(RELAY_LOG_INFO, "Send CLOSE successfully.");
    } else {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to send CLOSE, error code: %d", sent < 0 ? errno : 0);
    }
}

void cdev_connection_established(relay_node* node) {
    const node_header* header = headerOf(node->io);
    RELAY_LOG(RELAY_LOG_INFO, "connection established, link id: 0x%08x/0x%08x, dst port: %hu.",
              link_id_value(header->host_link_id), link_id_value(header->bmc_link_id), node_header_port(header));
    std::memcpy(node->host_link_id, header->host_link_id, 4);
    if (node->io->iov[0].iov_len != NODE_HEADER_SIZE) {
        RELAY_LOG(RELAY_LOG_INFO, "No header present, ignore.");
        return;
    }
    if (send_node_header(node->sock, header) != static_cast<ssize_t>(NODE_HEADER_SIZE)) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to send header to %d (type %hhu)", node->sock, header->type);
    }
}

struct Companion {
    relay_node* node;
    // The local side opened the link (through tcprelay or udprelay): what
    // the queue holds for it are answers to its client's requests.
    bool hostOpened;
    std::atomic<bool> ended{false};
    // The link was ended by the relay and the companion told the BMC.
    std::atomic<bool> toldBmc{false};
    // The socket's peer shut its write side and the BMC was told: the BMC's
    // data still goes to the socket until the BMC ends the link too.
    std::atomic<bool> halfClosed{false};
};

// How long a half-closed connection waits for the BMC's next message: the
// kernel's own wait for the far end of a half-closed TCP connection.
constexpr int64_t kHalfCloseLingerSeconds = 60;
constexpr const char* kHeldTooMuch = "it held too much of the queue";

// The socket is closed both ways (reset, or released by the accept loop):
// its peer is gone, which an end of data alone cannot tell.
bool socketGone(const relay_node* node) { return node_released(node) || socket_hung_up(node->sock); }

// The host ends the link whole: a CLOSE that carries the refusal code, so
// that a BMC that takes a plain CLOSE as the end of the host's data only
// (a half-close) stops sending too. The node's buffer is the caller's: the
// companion's while it runs, its forwarder's once it ended.
void endLinkAtBmc(relay_node* node, const char* why) {
    node_header* header = iov_build_header(node->io);
    if (header == nullptr) return;
    header->type = NODE_TYPE_CLOSE;
    header->source = NODE_SOURCE_HOST;
    std::memcpy(header->ret_code, kRefusedRetCode, 2);
    node->io->iov_cnt = 1;
    const ssize_t sent = sendHeaderAlone(node->io);
    if (sent == static_cast<ssize_t>(NODE_HEADER_SIZE)) {
        RELAY_LOG(RELAY_LOG_INFO, "Send CLOSE to end link id 0x%08x/0x%08x: %s.", link_id_value(header->host_link_id),
                  link_id_value(header->bmc_link_id), why);
    } else {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to send CLOSE, error code: %d", sent < 0 ? errno : 0);
    }
}

void* cdev_forward_one_node_from_tcp(void* argument) {
    auto* companion = static_cast<Companion*>(argument);
    relay_node* node = companion->node;
    while (node->state.load() != NODE_STATE_NEW) {
        // Ended by the relay for what it held: the BMC is told at once, so
        // that it stops sending while the client still takes what is queued.
        if (link_ended(node->host_link_id)) {
            endLinkAtBmc(node, kHeldTooMuch);
            companion->toldBmc.store(true);
            break;
        }
        // Its share of the queue is full: the client's data waits, so that
        // the BMC gets nothing more of this link until the client takes what
        // came for it. The wait is the link's alone. A link the BMC opened
        // does not wait: what piles up there are the BMC's requests to a
        // local service, which may need its answers taken to read on.
        if (companion->hostOpened && !link_may_send(node->host_link_id, kSocketPollMs)) {
            if (socketGone(node)) break;
            continue;
        }
        struct pollfd wait = {node->sock, POLLIN, 0};
        if (poll(&wait, 1, kSocketPollMs) <= 0) continue;
        const ssize_t length = tcp_data_recv(node->sock, node->io);
        RELAY_LOG(RELAY_LOG_INFO, "fd %d received %ld bytes, iov_cnt: %lu.", node->sock, static_cast<long>(length),
                  static_cast<unsigned long>(node->io->iov_cnt));
        if (length < 0) continue;
        node_header* header = headerOf(node->io);
        header->source = NODE_SOURCE_HOST;
        if (length == 0) {
            if (socketGone(node)) {
                RELAY_LOG(RELAY_LOG_INFO, "connection reset from fd %d, link id: 0x%08x/0x%08x", node->sock,
                          link_id_value(header->host_link_id), link_id_value(header->bmc_link_id));
                break;
            }
            header->type = NODE_TYPE_CLOSE;
            if (sendHeaderAlone(node->io) == static_cast<ssize_t>(NODE_HEADER_SIZE)) companion->halfClosed.store(true);
            RELAY_LOG(RELAY_LOG_INFO, "connection CLOSE from fd %d, link id: 0x%08x/0x%08x", node->sock,
                      link_id_value(header->host_link_id), link_id_value(header->bmc_link_id));
            break;
        }
        header->type = NODE_TYPE_DATA;
        const ssize_t sent = cdev_send_message(node->io->iov, node->io->iov_cnt);
        if (sent < 0) {
            RELAY_LOG(RELAY_LOG_INFO,
                      "Failed to forward msg to CDEV, connection is lost, link id: 0x%08x/0x%08x, error code: %d",
                      link_id_value(header->host_link_id), link_id_value(header->bmc_link_id), errno);
            break;
        }
        RELAY_LOG(RELAY_LOG_INFO, "forward %ld/%ld bytes from fd %d to CDEV, link id: 0x%08x/0x%08x",
                  static_cast<long>(sent), static_cast<long>(length), node->sock, link_id_value(header->host_link_id),
                  link_id_value(header->bmc_link_id));
    }
    RELAY_LOG(RELAY_LOG_INFO, "Thread for handling tcp request cancel.");
    companion->ended.store(true);
    return nullptr;
}

// The forwarding thread of a connected TCP node; whoever started it frees
// the node once it returns.
void forwardNode(relay_node* node, bool hostOpened) {
    add_to_head(connectedList, node);
    node->state.store(NODE_STATE_CONNECTED);
    link_forwarding(node->host_link_id);
    Companion companion{node, hostOpened};
    pthread_t thread;
    const int failed = pthread_create(&thread, nullptr, cdev_forward_one_node_from_tcp, &companion);
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread to handle tcp request, error code: %d", failed);
        node->state.store(NODE_STATE_NEW);
        detach_one_node(connectedList, node);
        release_host_link_id(node->host_link_id);
        return;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Thread for handling tcp request: %lu.", static_cast<unsigned long>(thread));
    int64_t lastMessage = relay_clock_seconds();
    // Why the host ends the link; none when the BMC ended it.
    const char* why = nullptr;
    for (;;) {
        // Woken as soon as the BMC's next message is queued; the wait ends
        // within the poll interval either way, so that the end of the
        // companion is seen.
        if (io_buf* msg = wait_message_for(node->host_link_id, kQueuePollMs)) {
            const int result = cdev_check_and_forward_msg(node, msg);
            const int error = errno;
            free_io_buf(msg);
            if (result > 0) {
                lastMessage = relay_clock_seconds();
                continue;
            }
            if (result < 0) {
                why = error == ETIMEDOUT ? "its client took nothing within the send limit"
                      : error == EPROTO  ? "the BMC sent a message of an unknown type"
                                         : "its client is gone";
            }
            break;
        }
        // Ended by the relay, and all it held is sent.
        if (link_ended(node->host_link_id)) {
            why = kHeldTooMuch;
            break;
        }
        if (!companion.ended.load()) continue;
        // A half-close keeps the BMC's answer coming until the client goes
        // too; anything else ends it.
        if (!companion.halfClosed.load() || socketGone(node)) {
            why = "its client is gone";
        } else if (relay_clock_seconds() - lastMessage > kHalfCloseLingerSeconds) {
            why = "no answer came after its client's half-close";
        } else {
            continue;
        }
        RELAY_LOG(RELAY_LOG_INFO, "tcp request:%lu stopped.", static_cast<unsigned long>(thread));
        break;
    }
    node->state.store(NODE_STATE_NEW);
    pthread_join(thread, nullptr);
    RELAY_LOG(RELAY_LOG_INFO, "Stopped tcp request handler: %lu.", static_cast<unsigned long>(thread));
    if (why != nullptr && !companion.toldBmc.load()) endLinkAtBmc(node, why);
    detach_one_node(connectedList, node);
    release_host_link_id(node->host_link_id);
}

void cdev_forward_one_node(relay_node* node) { forwardNode(node, true); }

// A pending node that goes: what the BMC still sends for its id is no one's.
void cdev_connection_ended(relay_node* node) { release_host_link_id(node->host_link_id); }

void* bmcConnectionThread(void* argument) {
    auto* node = static_cast<relay_node*>(argument);
    forwardNode(node, false);
    free_node(node);
    return nullptr;
}

// A BMC connection request: the 32-byte answer is built in the message
// itself, which becomes the node's buffer when the connection is made.
// True when the message now belongs to a node.
bool answerBmcConnect(io_buf* io) {
    node_header* header = iov_build_header(io);
    io->iov_cnt = 1;
    const uint16_t port = node_header_port(header);
    RELAY_LOG(RELAY_LOG_INFO, "This is a TCP connect request.");
    RELAY_LOG(RELAY_LOG_INFO, "New request for port %hd, link id 0x%08x.", static_cast<short>(port),
              link_id_value(header->bmc_link_id));
    relay_node* node = nullptr;
    // The agent's channel admits its user's sockets to some methods without
    // a token; the BMC reaches it only through the agent's HTTPS server.
    if (port != channelPort.load()) {
        const int sock = connect_to_local_port(htons(port), true);
        if (sock >= 0 && (node = alloc_node(sock)) == nullptr) close(sock);
    } else {
        RELAY_LOG(RELAY_LOG_ERROR, "Port %hu is the agent's channel, connection refused.", port);
    }
    header->source = NODE_SOURCE_HOST;
    if (node != nullptr) {
        new_host_link_id(connectedList, node->host_link_id);
        header->type = NODE_TYPE_ACCEPTED;
        std::memcpy(header->host_link_id, node->host_link_id, 4);
        node->io = io;
        set_tcp_nodelay(node->sock);
    } else {
        header->type = NODE_TYPE_CLOSE;
        std::memset(header->host_link_id, 0, 4);
        std::memcpy(header->ret_code, kRefusedRetCode, 2);
    }
    const ssize_t sent = sendHeaderAlone(io);
    if (sent != static_cast<ssize_t>(NODE_HEADER_SIZE)) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to send CDEV response, link id: 0x%08x/0x%08x, code: %d",
                  link_id_value(header->host_link_id), link_id_value(header->bmc_link_id), errno);
        if (node != nullptr) release_host_link_id(node->host_link_id);
        free_node(node);
        return node != nullptr;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Send connection response successfully, link id: 0x%08x/0x%08x.",
              link_id_value(header->host_link_id), link_id_value(header->bmc_link_id));
    if (node == nullptr) return false;
    node->state.store(NODE_STATE_CONNECTED);
    pthread_t thread;
    pthread_attr_t attributes;
    int failed = pthread_attr_init(&attributes);
    if (failed == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        failed = pthread_create(&thread, &attributes, bmcConnectionThread, node);
        pthread_attr_destroy(&attributes);
    }
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create forward thread, error code: %d", failed);
        cdev_connection_rejected(node);
        release_host_link_id(node->host_link_id);
        free_node(node);
        return true;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Thread for handling BMC request: %lu.", static_cast<unsigned long>(thread));
    return true;
}

}  // namespace

namespace {

// A send to the node's socket that waits for room is called off once the
// socket was released (a link the relay ended still sends what it holds).
bool forwardingStopped(const void* arg) { return node_released(static_cast<const relay_node*>(arg)); }

}  // namespace

const node_ops CDEV_NODE_OPS = {cdev_check_connection_request, cdev_check_connection_status, cdev_connection_rejected,
                                cdev_connection_established, cdev_forward_one_node, cdev_connection_ended};

void cdev_connections_init(node_list* connected, uint16_t channel_port) {
    connectedList = connected;
    channelPort.store(channel_port);
}

void cdev_set_local_user(uid_t uid) { localUser.store(uid); }

int cdev_check_and_forward_msg(relay_node* node, io_buf* msg) {
    if (node == nullptr || msg == nullptr || msg->iov_cnt == 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    const node_header* header = headerOf(msg);
    if (header->type == NODE_TYPE_DATA) {
        struct iovec data[IOV_MAX_ENTRIES];
        const size_t count = dataEntries(msg, data);
        const ssize_t sent = count > 0 ? forward_message_until(node->sock, data, count, forwardingStopped, node) : 0;
        const int error = errno;
        RELAY_LOG(RELAY_LOG_INFO, "forward %ld bytes from CDEV to fd %d, link id: 0x%08x/0x%08x", static_cast<long>(sent),
                  node->sock, link_id_value(header->host_link_id), link_id_value(header->bmc_link_id));
        // The socket's peer is gone, or took nothing for the send limit: the
        // BMC's data has nowhere to go. The caller learns which from errno.
        errno = error;
        return sent < 0 ? -1 : 1;
    }
    if (header->type == NODE_TYPE_CLOSE) {
        RELAY_LOG(RELAY_LOG_INFO, "connection CLOSE for fd %d, link id: 0x%08x/0x%08x", node->sock,
                  link_id_value(header->host_link_id), link_id_value(header->bmc_link_id));
        return 0;
    }
    RELAY_LOG(RELAY_LOG_ERROR, "Unknown command type %u, abort connection.", static_cast<unsigned>(header->type));
    errno = EPROTO;
    return -1;
}

int cdev_handle_forward_msg(io_buf* msg) {
    if (msg == nullptr || msg->iov_cnt == 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    const node_header* header = headerOf(msg);
    const uint16_t port = node_header_port(header);
    const int sock = connect_to_local_port(htons(port), false);
    if (sock < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to connect to port %hu, is_udp %hhu", port, header->protocol);
        return -1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Connected to port %hu, is_udp %hhu, sock_fd %d", port, header->protocol, sock);
    struct iovec data[IOV_MAX_ENTRIES];
    const size_t count = dataEntries(msg, data);
    struct msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = data;
    message.msg_iovlen = count;
    // One datagram: a gathering send of all its pieces at once.
    const ssize_t sent = sendmsg(sock, &message, MSG_NOSIGNAL);
    const bool alive = is_peer_alive(sock);
    RELAY_LOG(RELAY_LOG_INFO, "Forward %ld bytes to %d successfully, peer alive: %d", static_cast<long>(sent), sock,
              alive ? 1 : 0);
    close(sock);
    return 0;
}

bool handle_cdev_message(io_buf* io) {
    if (io->total_len < NODE_HEADER_SIZE || io->iov_cnt == 0 || io->iov[0].iov_len < NODE_HEADER_SIZE) {
        RELAY_LOG(RELAY_LOG_ERROR, "Request with invalid MSG format, iov_cnt: %lu, length: %ld.",
                  static_cast<unsigned long>(io->iov_cnt), static_cast<long>(io->total_len));
        return false;
    }
    const node_header* header = headerOf(io);
    if (header->protocol == NODE_PROTOCOL_UDP && header->type == NODE_TYPE_DATA) {
        RELAY_LOG(RELAY_LOG_INFO, "This is an UDP forward packet.");
        cdev_handle_forward_msg(io);
        return false;
    }
    if (header->protocol == NODE_PROTOCOL_TCP && header->type == NODE_TYPE_REQUEST) return answerBmcConnect(io);
    RELAY_LOG(RELAY_LOG_ERROR, "Reject msg type %hhu, protocol %hhu with BMC id is 0x%08x.", header->type,
              header->protocol, link_id_value(header->bmc_link_id));
    return false;
}
