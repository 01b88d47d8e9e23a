// The Ethernet binding: per interface a send socket on the port and a
// receive socket on its VLAN 4094 interface "<name>.4094", the multicast
// memberships of the probes addressed to this slot, and the hooks the
// engine sends and receives through.
#include "native/libmeshprobe/src/Internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <linux/if_ether.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kNameRoom = 16;  // 15 characters and the terminator

struct MESHDETECT_PORT_SOCK_CTRL_S {
    struct sockaddr_ll sendAddress;
    struct sockaddr_ll receiveAddress;
    MESHDETECT_PORT_SOCK_CTRL_S* next;
    uint32_t portId;
    int sendSocket;
    char portName[kNameRoom];
    int receiveSocket;
    char vlanName[kNameRoom];
    // Held by the hooks while they use a socket and by whoever opens or
    // closes one, so that no descriptor is closed under a thread using it.
    pthread_mutex_t socketLock;
    // Holds the probe memberships from registration to the record's end. A
    // membership of a packet socket is the socket's own: the kernel drops it
    // when the socket closes, however the process ends, and it leaves one
    // that another party took on the interface alone. Bound to no protocol,
    // it receives nothing.
    int membershipSocket;
};

MESHDETECT_PORT_SOCK_CTRL_S* g_port_sock_ctrl = nullptr;
// Guards the list itself; taken before a record's socket lock.
pthread_mutex_t sockListLock = PTHREAD_MUTEX_INITIALIZER;

MESHDETECT_PORT_SOCK_CTRL_S* find_sock_locked(uint32_t port) {
    for (MESHDETECT_PORT_SOCK_CTRL_S* record = g_port_sock_ctrl; record != nullptr; record = record->next) {
        if (record->portId == port) return record;
    }
    return nullptr;
}

// The interface's record with its socket lock held, or nullptr.
MESHDETECT_PORT_SOCK_CTRL_S* lock_sock_record(uint32_t port) {
    pthread_mutex_lock(&sockListLock);
    MESHDETECT_PORT_SOCK_CTRL_S* record = find_sock_locked(port);
    if (record != nullptr) pthread_mutex_lock(&record->socketLock);
    pthread_mutex_unlock(&sockListLock);
    return record;
}

void close_socket(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Under the record's socket lock.
void close_sockets(MESHDETECT_PORT_SOCK_CTRL_S* record) {
    close_socket(&record->sendSocket);
    close_socket(&record->receiveSocket);
}

// A raw socket for every protocol bound to the named interface, its
// link-layer address filled; -1200 on failure.
int open_bound_socket(uint32_t port, const char* name, int* fd, struct sockaddr_ll* address) {
    const int sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (sock < 0) return MESHDETECT_ERR_FAILED;
    struct ifreq request {};
    if (strcpy_s(request.ifr_name, sizeof request.ifr_name, name) != BOUND_EOK) {
        close(sock);
        return MESHDETECT_ERR_FAILED;
    }
    int result = ioctl(sock, SIOCGIFINDEX, &request);
    if (result != 0) {
        MESH_ETH_LOG(30, port, "ioctl failed: try to get port's physical ID , ret = %d, errno = %d.", result, errno);
        close(sock);
        return MESHDETECT_ERR_FAILED;
    }
    struct sockaddr_ll link {};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    link.sll_ifindex = request.ifr_ifindex;
    result = ioctl(sock, SIOCGIFHWADDR, &request);
    if (result != 0) {
        MESH_ETH_LOG(30, port, "ioctl failed: try to get port's MAC, ret = %d, errno = %d.", result, errno);
        close(sock);
        return MESHDETECT_ERR_FAILED;
    }
    link.sll_halen = ETH_ALEN;
    if (memcpy_s(link.sll_addr, sizeof link.sll_addr, request.ifr_hwaddr.sa_data, ETH_ALEN) != BOUND_EOK) {
        MESH_ETH_LOG(30, port, "memcpy sll addr failed.");
        close(sock);
        return MESHDETECT_ERR_FAILED;
    }
    if (bind(sock, reinterpret_cast<const struct sockaddr*>(&link), sizeof link) != 0) {
        close(sock);
        return MESHDETECT_ERR_FAILED;
    }
    *fd = sock;
    *address = link;
    return 0;
}

int init_eth_send_sock(MESHDETECT_PORT_SOCK_CTRL_S* record) {
    if (record->sendSocket >= 0) return 0;
    return open_bound_socket(record->portId, record->portName, &record->sendSocket, &record->sendAddress);
}

int init_eth_recv_sock(MESHDETECT_PORT_SOCK_CTRL_S* record) {
    if (record->receiveSocket >= 0) return 0;
    return open_bound_socket(record->portId, record->vlanName, &record->receiveSocket, &record->receiveAddress);
}

// Under the record's socket lock: both sockets open, or both closed and
// -1200.
int init_eth_sockets(MESHDETECT_PORT_SOCK_CTRL_S* record) {
    if (init_eth_send_sock(record) != 0 || init_eth_recv_sock(record) != 0) {
        close_sockets(record);
        return MESHDETECT_ERR_FAILED;
    }
    return 0;
}

void del_eth_sock_ctrl_info(uint32_t port) {
    pthread_mutex_lock(&sockListLock);
    MESHDETECT_PORT_SOCK_CTRL_S** link = &g_port_sock_ctrl;
    while (*link != nullptr && (*link)->portId != port) link = &(*link)->next;
    MESHDETECT_PORT_SOCK_CTRL_S* record = *link;
    if (record != nullptr) *link = record->next;
    pthread_mutex_unlock(&sockListLock);
    if (record == nullptr) return;
    // A hook that found the record before it left the list finishes first.
    pthread_mutex_lock(&record->socketLock);
    close_sockets(record);
    close_socket(&record->membershipSocket);
    pthread_mutex_unlock(&record->socketLock);
    pthread_mutex_destroy(&record->socketLock);
    free(record);
}

// The interface's record, made with both names when it has none yet.
int add_eth_sock_ctrl_info(uint32_t port) {
    pthread_mutex_lock(&sockListLock);
    const bool known = find_sock_locked(port) != nullptr;
    pthread_mutex_unlock(&sockListLock);
    if (known) return 0;
    char name[IF_NAMESIZE] = {0};
    if (if_indextoname(port, name) == nullptr) {
        MESH_ETH_LOG(30, port, "set port_name failed!, ret = %d", MESHDETECT_ERR_INVALID);
        return MESHDETECT_ERR_INVALID;
    }
    auto* record = static_cast<MESHDETECT_PORT_SOCK_CTRL_S*>(calloc(1, sizeof(MESHDETECT_PORT_SOCK_CTRL_S)));
    if (record == nullptr) return MESHDETECT_ERR_NO_MEMORY;
    record->portId = port;
    record->sendSocket = -1;
    record->receiveSocket = -1;
    record->membershipSocket = -1;
    int result = strcpy_s(record->portName, sizeof record->portName, name);
    if (result == BOUND_EOK) {
        result = sprintf_s(record->vlanName, sizeof record->vlanName, "%s.4094", name) < 0 ? -1 : 0;
    }
    if (result != 0) {
        MESH_ETH_LOG(30, port, "set port_name failed!, ret = %d", result);
        free(record);
        return MESHDETECT_ERR_FAILED;
    }
    pthread_mutex_init(&record->socketLock, nullptr);
    pthread_mutex_lock(&sockListLock);
    MESHDETECT_PORT_SOCK_CTRL_S** link = &g_port_sock_ctrl;
    while (*link != nullptr) link = &(*link)->next;
    *link = record;
    pthread_mutex_unlock(&sockListLock);
    return 0;
}

// Joins 01:00:58:58:MM:(i·16 + own) for every other slot i on the
// physical interface, held by the record's membership socket. The sockets
// are opened as a check that the port can send and receive; the send socket
// is closed again afterwards.
int add_eth_port_multicast(uint32_t port, uint32_t mode) {
    MESHDETECT_PORT_SOCK_CTRL_S* record = lock_sock_record(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    int result = init_eth_sockets(record);
    int error = 0;
    if (result == 0 && record->membershipSocket < 0) {
        record->membershipSocket = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (record->membershipSocket < 0) {
            error = errno;
            result = MESHDETECT_ERR_SOCKET;
        }
    }
    const uint32_t own = own_slot_id();
    const uint32_t blades = blade_count();
    for (uint32_t slot = 1; result == 0 && slot <= blades; ++slot) {
        if (slot == own) continue;
        struct packet_mreq membership {};
        membership.mr_ifindex = record->sendAddress.sll_ifindex;
        membership.mr_type = PACKET_MR_MULTICAST;
        membership.mr_alen = ETH_ALEN;
        probe_address(membership.mr_address, mode, slot, own);
        const int joined =
            setsockopt(record->membershipSocket, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership);
        if (joined != 0) {
            error = errno;
            MESH_ETH_LOG(30, port, "ioctl failed: try to add MESHDETECT multiMAC to port, ret = %d, errno = %d.",
                         joined, error);
            result = MESHDETECT_ERR_MULTICAST;
        }
    }
    if (result != 0 && error == 0) error = errno;
    // A failed join leaves none of the others behind.
    if (result != 0) close_socket(&record->membershipSocket);
    close_socket(&record->sendSocket);
    pthread_mutex_unlock(&record->socketLock);
    if (result != 0) {
        MESH_ETH_LOG(30, port, "add multicast failed, ret = %d, errno = %d.", result, error);
        return MESHDETECT_ERR_FAILED;
    }
    return 0;
}

// The MAC of the VLAN interface, read through a datagram socket.
int get_eth_hwmac(uint32_t port, uint8_t mac[6]) {
    char vlanName[kNameRoom] = {0};
    pthread_mutex_lock(&sockListLock);
    const MESHDETECT_PORT_SOCK_CTRL_S* record = find_sock_locked(port);
    const int copied = record != nullptr ? strcpy_s(vlanName, sizeof vlanName, record->vlanName) : -1;
    pthread_mutex_unlock(&sockListLock);
    if (copied != BOUND_EOK || vlanName[0] == '\0') return MESHDETECT_ERR_INVALID;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        MESH_ETH_LOG(30, port, "sock create failed, sock = %x, errno = %d.", static_cast<unsigned>(sock), errno);
        return MESHDETECT_ERR_SOCKET;
    }
    struct ifreq request {};
    int result = strcpy_s(request.ifr_name, sizeof request.ifr_name, vlanName) == BOUND_EOK ? 0 : MESHDETECT_ERR_COPY;
    if (result == 0 && ioctl(sock, SIOCGIFHWADDR, &request) != 0) result = MESHDETECT_ERR_MULTICAST;
    close(sock);
    if (result != 0) return result;
    if (memcpy_s(mac, 6, request.ifr_hwaddr.sa_data, 6) != BOUND_EOK) {
        MESH_ETH_LOG(30, port, "memcpy addr data failed.");
        return MESHDETECT_ERR_COPY;
    }
    return 0;
}

int eth_send_pkt(uint32_t port, const uint8_t* frame, uint32_t length) {
    if (frame == nullptr) return MESHDETECT_ERR_NULL_PTR;
    MESHDETECT_PORT_SOCK_CTRL_S* record = lock_sock_record(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    ssize_t sent = -1;
    int error = EBADF;
    if (record->sendSocket >= 0) {
        sent = sendto(record->sendSocket, frame, length, 0, reinterpret_cast<const struct sockaddr*>(&record->sendAddress),
                      sizeof record->sendAddress);
        error = errno;
    }
    pthread_mutex_unlock(&record->socketLock);
    if (sent < 0) {
        MESH_ETH_LOG(30, port, "Call sendto failed, errno = %d", error);
        return MESHDETECT_ERR_FAILED;
    }
    return 0;
}

int eth_receive_pkt(uint32_t port, uint8_t* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) return MESHDETECT_ERR_NULL_PTR;
    MESHDETECT_PORT_SOCK_CTRL_S* record = lock_sock_record(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    if (record->receiveSocket < 0) {
        pthread_mutex_unlock(&record->socketLock);
        return 0;
    }
    struct pollfd waiting = {record->receiveSocket, POLLIN, 0};
    const int ready = poll(&waiting, 1, 0);
    if (ready <= 0) {
        pthread_mutex_unlock(&record->socketLock);
        return ready < 0 ? MESHDETECT_ERR_POLL : 0;
    }
    struct sockaddr_ll from {};
    socklen_t fromLength = sizeof from;
    const ssize_t got = recvfrom(record->receiveSocket, buffer, kFrameBufferSize, MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr*>(&from), &fromLength);
    pthread_mutex_unlock(&record->socketLock);
    // A socket for every protocol also sees what this host sends out of the
    // interface: a probe a local process sends is no partner's.
    if (got > 0 && from.sll_pkttype == PACKET_OUTGOING) return 2;
    if (got <= 0 || pkt_check(buffer, static_cast<uint32_t>(got), port) <= 0) return 2;
    *length = static_cast<uint32_t>(got);
    MESH_ETH_LOG(30, -1, "pkt_len = %d", static_cast<int>(got));
    return 1;
}

}  // namespace

extern "C" {

int register_eth_port(uint32_t ifIndex, uint32_t mode, uint32_t slotId, uint32_t bladeNum) {
    // The per-slot tables hold slots 1..8.
    if (slotId == 0 || slotId > MESHDETECT_SLOT_MAX || bladeNum == 0 || bladeNum > MESHDETECT_SLOT_MAX) {
        return MESHDETECT_ERR_INVALID;
    }
    set_slot_and_blades(slotId, bladeNum);
    // A port that runs keeps its sockets and memberships: a second
    // registration is refused before it could touch them.
    if (port_registered(ifIndex)) {
        MESH_ETH_LOG(30, ifIndex, "Call port_register failed, ret = %d.", MESHDETECT_ERR_REGISTERED);
        return MESHDETECT_ERR_ENGINE;
    }
    int result = add_eth_sock_ctrl_info(ifIndex);
    if (result != 0) {
        MESH_ETH_LOG(30, ifIndex, "Call add_eth_sock_ctrl_info failed, ret = %d.", result);
        return MESHDETECT_ERR_FAILED;
    }
    result = add_eth_port_multicast(ifIndex, mode);
    if (result != 0) {
        del_eth_sock_ctrl_info(ifIndex);
        return MESHDETECT_ERR_FAILED;
    }
    uint8_t mac[6] = {0};
    result = get_eth_hwmac(ifIndex, mac);
    if (result != 0) {
        MESH_ETH_LOG(30, ifIndex, "Call get hwmac failed, ret = %d, errno = %d.", result, errno);
        del_eth_sock_ctrl_info(ifIndex);
        return MESHDETECT_ERR_FAILED;
    }
    result = port_register(ifIndex, mode, mac, eth_send_pkt, eth_receive_pkt);
    if (result != 0) {
        MESH_ETH_LOG(30, ifIndex, "Call port_register failed, ret = %d.", result);
        del_eth_sock_ctrl_info(ifIndex);
        return MESHDETECT_ERR_ENGINE;
    }
    MESH_ETH_LOG(30, ifIndex, "meshdetect register success.");
    return 0;
}

int set_enable_by_port(uint32_t ifIndex, uint32_t enable) {
    MESH_ETH_LOG(30, ifIndex, "enter set_enable_by_port!");
    if (enable == 1) {
        MESHDETECT_PORT_SOCK_CTRL_S* record = lock_sock_record(ifIndex);
        if (record != nullptr) {
            const int opened = init_eth_sockets(record);
            pthread_mutex_unlock(&record->socketLock);
            if (opened != 0) {
                MESH_ETH_LOG(30, ifIndex, "Init port's socket failed, ret = %d.", opened);
                return MESHDETECT_ERR_FAILED;
            }
        }
        const int result = enable_by_port(ifIndex);
        if (result != 0) return result;
        MESH_ETH_LOG(30, ifIndex, "meshdetect has been set %s", "enable");
        return 0;
    }
    if (enable == 0) {
        const int result = disable_by_port(ifIndex);
        if (result != 0) return result;
        MESHDETECT_PORT_SOCK_CTRL_S* record = lock_sock_record(ifIndex);
        if (record != nullptr) {
            close_sockets(record);
            pthread_mutex_unlock(&record->socketLock);
        }
        MESH_ETH_LOG(30, ifIndex, "meshdetect has been set %s", "disable");
        return 0;
    }
    return MESHDETECT_ERR_INVALID;
}

int unregister_eth_port(uint32_t ifIndex) {
    const int result = port_unregister(ifIndex);
    if (result != 0) return result;
    del_eth_sock_ctrl_info(ifIndex);
    return 0;
}

void stop_work(void) {
    pthread_mutex_lock(&sockListLock);
    const bool any = g_port_sock_ctrl != nullptr;
    pthread_mutex_unlock(&sockListLock);
    if (any) MESH_ETH_LOG(30, -1, "enter stop_work!");
    resource_free();
    for (;;) {
        pthread_mutex_lock(&sockListLock);
        const MESHDETECT_PORT_SOCK_CTRL_S* head = g_port_sock_ctrl;
        const uint32_t port = head != nullptr ? head->portId : 0;
        pthread_mutex_unlock(&sockListLock);
        if (head == nullptr) return;
        del_eth_sock_ctrl_info(port);
    }
}

}  // extern "C"
