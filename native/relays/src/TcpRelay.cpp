// tcprelay: a local listening port for one BMC port; every client becomes
// one connection through cdevrelay (or, with NO_HEADER=YES, a plain proxy
// connection to the forward address).
#include "native/relays/include/PortRelay.h"

#include "native/libagentutil/include/agentutil.h"
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/include/RelaySocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kPeerPollMs = 10;

struct TcpRelay {
    relay_args args{};
    bool withHeader = true;
    int serverFd = -1;
    node_list pending;
    std::atomic<bool> stop{false};
    connection_handler_args handler{};
} relay;

int tcp_check_connection_request(relay_node* node) {
    const int peer = connect_to_addr(relay.args.forward);
    if (peer < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to connect peer, enter DISCONNECTED state");
        return NODE_STATE_NEW;
    }
    if ((node->io = alloc_common_io_buf(1)) == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to malloc IO buf, enter DISCONNECTED state");
        close(peer);
        return NODE_STATE_NEW;
    }
    node->peer_sock = peer;
    // As the accepted client's socket: an answer the relay writes in pieces
    // (57,600 bytes at a time) must not wait for a delayed acknowledgement.
    set_tcp_nodelay(peer);
    if (!relay.withHeader) {
        RELAY_LOG(RELAY_LOG_INFO, "Connectd to peer successfully, fd: %d.", peer);
        return NODE_STATE_CONNECTED;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Request connection request for port %hu ...", ntohs(relay.args.request_port));
    if (send_connection_request(node, peer, relay.args.request_port, false) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to send connection request, enter DISCONNECTED state");
        return NODE_STATE_NEW;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Send connection request successfully.");
    return NODE_STATE_REQUEST_SENT;
}

int tcp_check_connection_status(relay_node* node, int wait_ms) {
    struct pollfd wait = {node->peer_sock, POLLIN, 0};
    if (poll(&wait, 1, wait_ms) <= 0) {
        RELAY_LOG(RELAY_LOG_DEBUG, "No data available.");
        return NODE_STATE_WAITING;
    }
    if (node->io == nullptr || node->io->data[0] == nullptr) {
        RELAY_LOG(RELAY_LOG_DEBUG, "Failed to get header.");
        return NODE_STATE_WAITING;
    }
    auto* header = reinterpret_cast<node_header*>(node->io->data[0]);
    const ssize_t got = recv_node_header(node->peer_sock, header);
    RELAY_LOG(RELAY_LOG_INFO, "Received header size: %ld.", static_cast<long>(got));
    if (got != static_cast<ssize_t>(NODE_HEADER_SIZE)) {
        RELAY_LOG(RELAY_LOG_INFO, "Received invalid header.");
        return NODE_STATE_NEW;
    }
    if (is_check_connection_response(header)) {
        RELAY_LOG(RELAY_LOG_INFO, "Connection accepted, enter CONNECTED state.");
        return NODE_STATE_CONNECTED;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Response type is %hhu, abort connection.", header->type);
    return NODE_STATE_NEW;
}

// The peer-to-client half; its record shares the connection's two sockets,
// which only the connection's forwarding thread closes.
struct Companion {
    relay_node* record;
    int wakeFd;  // written when the companion ends
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};  // a send failed: the connection is lost
};

// A half-close travels as one: the far side's write side is shut once the
// data read before it has been sent, and the other direction goes on.
void shutWriteSide(int sock) { shutdown(sock, SHUT_WR); }

// The companion's send to the client is called off once the connection
// ends from the client's side.
bool recordEnded(const void* arg) { return static_cast<const relay_node*>(arg)->state.load() == NODE_STATE_NEW; }

// The client's send to the peer is called off once the other direction
// found the connection lost.
bool companionFailed(const void* arg) { return static_cast<const Companion*>(arg)->failed.load(); }

void* tcp_forward_one_node_to_cdev(void* argument) {
    auto* companion = static_cast<Companion*>(argument);
    relay_node* record = companion->record;
    if ((record->io = alloc_common_io_buf(1)) != nullptr) {
        while (record->state.load() != NODE_STATE_NEW) {
            struct pollfd wait = {record->peer_sock, POLLIN, 0};
            if (poll(&wait, 1, kPeerPollMs) <= 0) continue;
            const ssize_t length = tcp_data_recv_no_header(record->peer_sock, record->io);
            RELAY_LOG(RELAY_LOG_INFO, "fd %d received %ld bytes, iov_cnt: %lu.", record->peer_sock,
                      static_cast<long>(length), static_cast<unsigned long>(record->io->iov_cnt));
            if (length < 0) continue;
            if (length == 0) {
                shutWriteSide(record->sock);
                break;
            }
            const ssize_t sent =
                forward_message_until(record->sock, record->io->iov, record->io->iov_cnt, recordEnded, record);
            RELAY_LOG(RELAY_LOG_INFO, "forward %ld bytes from %d to %d", static_cast<long>(sent), record->peer_sock,
                      record->sock);
            if (sent < 0) {
                companion->failed.store(true);
                break;
            }
        }
    } else {
        companion->failed.store(true);
    }
    companion->ended.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(companion->wakeFd, &one, sizeof one);
    return nullptr;
}

void tcp_forward_one_node(relay_node* node) {
    RELAY_LOG(RELAY_LOG_INFO, "Forward session[%d/%d] start.", node->sock, node->peer_sock);
    relay_node* record = alloc_node(node->sock);
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Companion companion{record, wakeFd};
    pthread_t thread;
    int failed = record == nullptr || wakeFd < 0 ? ENOMEM : 0;
    if (failed == 0) {
        record->peer_sock = node->peer_sock;
        record->state.store(NODE_STATE_CONNECTED);
        failed = pthread_create(&thread, nullptr, tcp_forward_one_node_to_cdev, &companion);
    }
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread tcp_forward_one_node_to_cdev, error code: %d", failed);
    } else {
        // The connection ends when both directions have ended, or at once
        // when either side's send fails or the client is gone.
        bool clientDone = false;
        for (;;) {
            if (companion.ended.load() && (clientDone || companion.failed.load())) break;
            struct pollfd wait[2] = {{clientDone ? -1 : node->sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = poll(wait, 2, -1);
            if (wait[1].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] const ssize_t r = read(wakeFd, &count, sizeof count);
            }
            if (ready <= 0 || !(wait[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            iov_reset(node->io);
            const ssize_t length = tcp_data_recv_no_header(node->sock, node->io);
            if (length < 0) continue;
            if (length == 0) {
                // Closed both ways (a reset): gone, not done sending.
                if (socket_hung_up(node->sock)) break;
                clientDone = true;
                shutWriteSide(node->peer_sock);
                continue;
            }
            const ssize_t sent =
                forward_message_until(node->peer_sock, node->io->iov, node->io->iov_cnt, companionFailed, &companion);
            RELAY_LOG(RELAY_LOG_INFO, "forward %ld bytes from %d to %d", static_cast<long>(sent), node->sock,
                      node->peer_sock);
            if (sent < 0) break;
        }
        record->state.store(NODE_STATE_NEW);
        pthread_join(thread, nullptr);
        RELAY_LOG(RELAY_LOG_INFO, "Stopped tcp request handler: %lu.", static_cast<unsigned long>(thread));
        // Anything but both directions ended in order (the client's end of
        // data, and the other direction's without a failure; a client gone
        // or a failed send leaves the loop before its end of data): the far
        // side learns by a reset that this connection is lost, so that it
        // ends its link at the BMC instead of taking an end of data for a
        // half-close.
        const bool inOrder = clientDone && !companion.failed.load();
        if (!inOrder) {
            RELAY_LOG(RELAY_LOG_INFO, "Forward session [%d/%d] lost, peer reset.", node->sock, node->peer_sock);
            abort_sock(&node->peer_sock);
        }
    }
    RELAY_LOG(RELAY_LOG_INFO, "Forward session [%d/%d] ended.", node->sock, node->peer_sock);
    if (record != nullptr) {
        record->sock = -1;
        record->peer_sock = -1;
        free_node(record);
    }
    if (wakeFd >= 0) close(wakeFd);
}

const node_ops TCP_NODE_OPS = {tcp_check_connection_request, tcp_check_connection_status, nullptr, nullptr,
                               tcp_forward_one_node, nullptr};

void doNothingAtExit(void*) {}

void cleanUp() { release_port_relay(&relay.args, &relay.serverFd); }

}  // namespace

int tcprelay_main(int argc, char** argv) {
    const char* noHeader = std::getenv("NO_HEADER");
    log_set_name("tcprelay");
    check_startup_user();
    relay.withHeader = noHeader == nullptr || std::strcmp(noHeader, "YES") != 0;
    const int started = start_port_relay(argc, argv, {"retry_count", true, "tcp", RELAY_LOG_ERROR}, &relay.args,
                                         &relay.serverFd);
    if (started > 0) return started;
    if (started < 0) {
        cleanUp();
        return 0;  // as the manager expects: it sees the relay gone
    }

    if (node_list_init(&relay.pending) != 0) {
        cleanUp();
        return 0;
    }
    set_exit_callback(doNothingAtExit, nullptr);
    if (install_exit_signals(false) != 0) {
        cleanUp();
        return 0;
    }
    relay.handler = {&relay.pending, &TCP_NODE_OPS, &relay.stop};
    pthread_t machine;
    const int failed = pthread_create(&machine, nullptr, handle_socket_connection, &relay.handler);
    if (failed != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread to handle new connection, error code: %d", failed);
        cleanUp();
        return 0;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Thread for handling new connection: %lu.", static_cast<unsigned long>(machine));
    change_gid_uid();
    run_socket_server(relay.serverFd, &relay.pending);
    RELAY_LOG(RELAY_LOG_INFO, "TCP agent is ready to exit");
    relay.stop.store(true);
    pthread_join(machine, nullptr);
    cleanUp();
    return 0;
}
