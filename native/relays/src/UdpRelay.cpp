// udprelay: a local UDP port for one BMC port; each datagram is carried
// over one short TCP connection to cdevrelay, and its single reply, if one
// comes, is sent back to the datagram's sender.
#include "native/relays/include/PortRelay.h"

#include "native/relays/include/RelayRuntime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// Carries UDP datagrams by giving each one a thread of its own. The receive loop fills a heap
// record with the data and its sender, then hands the record to a detached thread, which connects
// to the forward address, sends header and data, and waits for an answer. The threads share the
// relay arguments and the server socket, so start_port_relay has to set both before the loop runs.
struct UdpRelay {
    relay_args args{};
    int serverFd = -1;
} relay;

// One datagram, owned by its forwarding thread; the header directly
// precedes the data, so that both go in one send.
struct udp_record {
    relay_addr sender;
    socklen_t sender_len;
    uint32_t length;
    node_header header;
    uint8_t data[UDP_DATAGRAM_MAX];
};

// Owns the record from its first line, so every way out frees it.
void* udp_forward_one_node(void* argument) {
    auto* record = static_cast<udp_record*>(argument);
    RELAY_LOG(RELAY_LOG_INFO, "Forward session start...");
    // The receive loop keeps no handle to join, so the thread detaches itself and its resources go
    // when it ends.
    pthread_detach(pthread_self());
    std::memset(&record->header, 0, sizeof record->header);
    record->header.type = NODE_TYPE_DATA;
    record->header.source = NODE_SOURCE_HOST;
    // Copied byte for byte, with no change of byte order.
    std::memcpy(record->header.port, &relay.args.request_port, sizeof record->header.port);
    record->header.protocol = NODE_PROTOCOL_UDP;
    const int sock = connect_to_addr(relay.args.forward);
    if (sock < 0) {
        free(record);
        return nullptr;
    }
    // The send starts at the header and runs on into data: a 100-byte datagram goes out as
    // NODE_HEADER_SIZE + 100 bytes. MSG_NOSIGNAL turns a closed peer into an error instead of a
    // SIGPIPE for the whole process.
    const ssize_t sent = send(sock, &record->header, NODE_HEADER_SIZE + record->length, MSG_NOSIGNAL);
    RELAY_LOG(RELAY_LOG_INFO, "Send %ld bytes to fwd agent", static_cast<long>(sent));
    struct pollfd wait = {sock, POLLIN, 0};
    // Waits without a time limit; a close by the peer also wakes it, and recv then returns 0.
    if (poll(&wait, 1, -1) <= 0) {
        RELAY_LOG(RELAY_LOG_INFO, "No reply from fwd agent");
    } else {
        uint8_t reply[UDP_DATAGRAM_MAX];
        const ssize_t got = recv(sock, reply, sizeof reply, 0);
        if (got <= 0) {
            RELAY_LOG(RELAY_LOG_ERROR, "Connection is lost from agent, error code %d", got < 0 ? errno : 0);
        } else {
            // Sent from the server socket, so the client sees the answer come from the port it
            // wrote to.
            const ssize_t back = sendto(relay.serverFd, reply, static_cast<size_t>(got), 0, &record->sender.u.sa,
                                        record->sender_len);
            RELAY_LOG(RELAY_LOG_INFO, "Forward %ld bytes to client, response length %ld", static_cast<long>(back),
                      static_cast<long>(got));
        }
        RELAY_LOG(RELAY_LOG_INFO, "Forward session ended.");
    }
    close(sock);
    free(record);
    return nullptr;
}

// Returns only when a record can't be allocated; a failed receive or an empty datagram is dropped
// and the loop goes on.
void run_udp_server(int sock) {
    for (;;) {
        auto* record = static_cast<udp_record*>(calloc(1, sizeof(udp_record)));
        if (record == nullptr) return;
        // recvfrom reads this as the room for the address and overwrites it with the length used.
        record->sender_len = sizeof record->sender;
        // Longer datagrams are cut: the tail is left out of the record.
        const ssize_t got = recvfrom(sock, record->data, sizeof record->data, 0, &record->sender.u.sa, &record->sender_len);
        if (got <= 0) {
            free(record);
            continue;
        }
        record->length = static_cast<uint32_t>(got);
        char text[INET6_ADDRSTRLEN] = "?";
        unsigned short port = 0;
        if (record->sender.u.sa.sa_family == AF_INET) {
            inet_ntop(AF_INET, &record->sender.u.v4.sin_addr, text, sizeof text);
            port = ntohs(record->sender.u.v4.sin_port);
        } else if (record->sender.u.sa.sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &record->sender.u.v6.sin6_addr, text, sizeof text);
            port = ntohs(record->sender.u.v6.sin6_port);
        }
        RELAY_LOG(RELAY_LOG_INFO, "Recv %lu bytes from %s/%hu", static_cast<unsigned long>(got), text, port);
        pthread_t thread;
        const int failed = pthread_create(&thread, nullptr, udp_forward_one_node, record);
        if (failed != 0) {
            RELAY_LOG(RELAY_LOG_ERROR, "Failed to create thread to forward, error code: %d", failed);
            // No thread took the record over, so it is still this loop's to free.
            free(record);
            continue;
        }
        RELAY_LOG(RELAY_LOG_INFO, "Thread for new connection: %lu", static_cast<unsigned long>(thread));
    }
}

void cleanUp() { release_port_relay(&relay.args, &relay.serverFd); }

}  // namespace

int udprelay_main(int argc, char** argv) {
    log_set_name("udprelay");
    check_startup_user();
    const int started = start_port_relay(argc, argv, {"bind_retry_count", false, "udp", RELAY_LOG_INFO}, &relay.args,
                                         &relay.serverFd);
    // A positive result is passed on as the exit status, without cleanUp.
    if (started > 0) return started;
    if (started < 0) {
        cleanUp();
        return 1;
    }
    if (install_exit_signals(false) != 0) {
        cleanUp();
        return 0;
    }
    change_gid_uid();
    run_udp_server(relay.serverFd);
    RELAY_LOG(RELAY_LOG_INFO, "UDP agent is ready to exit");
    cleanUp();
    return 0;
}
