// The engine on real interfaces: one packet socket per port for the slow
// protocols' EtherType, the 01:80:C2:00:00:02 membership, the four hooks
// over the socket and the interface ioctls, and the exports by interface
// index.
#include "native/liblinkoam/src/Internal.h"

#include "native/libagentutil/include/agentutil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Kept in host order: the socket and bind calls need htons around it, while oam_api_pkt_check_len
// compares it with a value assembled from the frame's bytes.
constexpr uint16_t kSlowProtocolsType = 0x8809;
constexpr uint16_t kVlanType = 0x8100;
const uint8_t kSlowProtocolsMac[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};

// One record per interface registered through oam_api_eth_port_register, allocated with malloc and
// linked through next. In both descriptor fields -1 means that no socket is open, since 0 is a
// valid descriptor. The address and packet_socket belong together: oam_eth_init_sock installs them
// in one step under the engine lock.
struct OAM_PORT_SOCK_CTRL_S {
    struct sockaddr_ll address;
    OAM_PORT_SOCK_CTRL_S* next;
    uint32_t port_id;
    int packet_socket;
    char name[IFNAMSIZ];
    // Holds the slow-protocols membership from registration to the record's
    // end. A membership of a packet socket is the socket's own: the kernel
    // drops it when the socket closes, however the process ends, and it
    // leaves one that another party took on the interface alone. Bound to
    // no protocol, it receives nothing.
    int membership_socket;
};

// A plain datagram socket that carries no traffic; it exists because the interface ioctls need a
// descriptor. All ports share it from the first registration until oam_api_stop_work, and -1 means
// not opened.
std::atomic<int> g_oam_eth_socket{-1};
OAM_PORT_SOCK_CTRL_S* g_oam_port_sock_ctrl = nullptr;

// Gives up after OAM_LOCK_CYCLES rounds instead of blocking for ever, so a caller has to handle
// false and must not call unlockEngine after it.
bool lockEngine() { return oam_mutex_operate(OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES) == OAM_OK; }
void unlockEngine() { oam_mutex_operate(OAM_MUTEX_UNLOCK, 0); }

// The pointer is into the live list and is good only until the record is deleted, so it must not
// be kept past a call that may free it.
OAM_PORT_SOCK_CTRL_S* oam_eth_get_sock_ctrl_info(uint32_t port) {
    for (OAM_PORT_SOCK_CTRL_S* record = g_oam_port_sock_ctrl; record != nullptr; record = record->next)
        if (record->port_id == port) return record;
    return nullptr;
}

// Writing -1 back makes a second call harmless; without it a later close could hit an unrelated
// descriptor that had been given the same number.
void closeSocket(OAM_PORT_SOCK_CTRL_S* record) {
    if (record->packet_socket >= 0) close(record->packet_socket);
    record->packet_socket = -1;
}

// Closes, drops the membership with its socket, and frees an unlinked record.
void freeRecord(OAM_PORT_SOCK_CTRL_S* record) {
    closeSocket(record);
    if (record->membership_socket >= 0) close(record->membership_socket);
    free(record);
}

// May be called at each registration: an open socket is kept, and a failed attempt leaves -1
// behind, so that the next registration tries again.
int oam_eth_global_init() {
    if (g_oam_eth_socket >= 0) return OAM_OK;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        OAM_ETH_LOG(-1, "g_oam_eth_socket create failed, g_oam_eth_socket = %x, errno = %d.", fd, errno);
        return OAM_ERR_SOCKET;
    }
    g_oam_eth_socket = fd;
    return OAM_OK;
}

// Filled with the interface's name, or an error code.
int interfaceRequest(const OAM_PORT_SOCK_CTRL_S* record, struct ifreq* request) {
    *request = {};
    // The copy fails on a name that does not fit rather than cutting it, because a shortened name
    // could denote a different interface.
    if (strcpy_s(request->ifr_name, sizeof request->ifr_name, record->name) != 0) return OAM_ERR_STRCPY;
    return OAM_OK;
}

// Adding a port that already has a record succeeds with created left false. The caller's undo step
// relies on this to remove only a record that its own call made.
int oam_eth_add_sock_ctrl_info(uint32_t port, const char* name, bool* created) {
    *created = false;
    if (name == nullptr) return OAM_ERR_NULL;
    if (oam_eth_get_sock_ctrl_info(port) != nullptr) return OAM_OK;
    auto* record = static_cast<OAM_PORT_SOCK_CTRL_S*>(malloc(sizeof(OAM_PORT_SOCK_CTRL_S)));
    if (record == nullptr) return OAM_ERR_NO_MEMORY;
    // Memory from malloc has no defined contents. Zeroing sets next to null, which ends the list,
    // but it also leaves 0 in the descriptors, so both must be set to -1 before freeRecord may see
    // the record.
    if (memset_s(record, sizeof *record, 0, sizeof *record) != 0) {
        free(record);
        return OAM_ERR_MEMSET;
    }
    record->port_id = port;
    record->packet_socket = -1;
    record->membership_socket = -1;
    if (strcpy_s(record->name, sizeof record->name, name) != 0) {
        free(record);
        return OAM_ERR_STRCPY;
    }
    // The record is complete before it is linked, so a walker that holds the lock never meets a
    // half-filled one. If the lock is not obtained the record is still private and can simply be
    // freed.
    if (!lockEngine()) {
        free(record);
        return OAM_ERR_LOCK;
    }
    // Walking the address of each next pointer lets the empty list and the tail share one path:
    // with no records, link still points at the head itself.
    OAM_PORT_SOCK_CTRL_S** link = &g_oam_port_sock_ctrl;
    while (*link != nullptr) link = &(*link)->next;
    *link = record;
    unlockEngine();
    *created = true;
    return OAM_OK;
}

// Unlinks, closes and frees; the engine lock is held by the caller.
void deleteLocked(uint32_t port) {
    // As link is the address of the pointer that leads to the record, removing the first record
    // updates the head without a special case. Returning at once matters too, because the record
    // that link was found through has been freed.
    for (OAM_PORT_SOCK_CTRL_S** link = &g_oam_port_sock_ctrl; *link != nullptr; link = &(*link)->next) {
        if ((*link)->port_id != port) continue;
        OAM_PORT_SOCK_CTRL_S* record = *link;
        *link = record->next;
        freeRecord(record);
        return;
    }
}

void oam_eth_del_sock_ctrl_info(uint32_t port) {
    // Without the lock the engine may be walking the list: the record stays.
    if (!lockEngine()) return;
    deleteLocked(port);
    unlockEngine();
}

// A bound packet socket for the record's interface with its link-layer
// address, made outside the engine lock; the caller installs it.
int openBoundSocket(const OAM_PORT_SOCK_CTRL_S* record, int* socketOut, struct sockaddr_ll* addressOut) {
    // A raw packet socket passes frames with their Ethernet header, which is why the length check
    // can look for the EtherType at byte 12.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kSlowProtocolsType));
    if (fd < 0) return OAM_ERR_SOCKET;
    struct sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kSlowProtocolsType);
    struct ifreq request;
    int result = interfaceRequest(record, &request);
    if (result == OAM_OK && ioctl(fd, SIOCGIFINDEX, &request) != 0) {
        OAM_ETH_LOG(-1, "ioctl failed: try to get port's physical ID , ret = %d, errno = %d.", -1, errno);
        result = OAM_ERR_LINK_IOCTL;
    }
    if (result == OAM_OK) {
        // The index has to be copied out before the next ioctl: ifr_ifindex and ifr_hwaddr share a
        // union in struct ifreq, so asking for the hardware address overwrites it. The name lies
        // outside that union and serves both requests.
        address.sll_ifindex = request.ifr_ifindex;
        if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
            OAM_ETH_LOG(-1, "ioctl failed: try to get port's MAC, ret = %d, errno = %d.", -1, errno);
            result = OAM_ERR_LINK_IOCTL;
        }
    }
    if (result == OAM_OK) {
        address.sll_halen = 6;
        if (memcpy_s(address.sll_addr, sizeof address.sll_addr, request.ifr_hwaddr.sa_data, 6) != 0) {
            OAM_ETH_LOG(-1, "memcpy socket addr failed.");
            result = OAM_ERR_MEMCPY;
        }
    }
    if (result == OAM_OK && bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0)
        result = OAM_ERR_BIND;
    // The steps above fall through to this single exit on failure, so the descriptor is closed
    // once and the output arguments are written only on success.
    if (result != OAM_OK) {
        close(fd);
        return result;
    }
    *socketOut = fd;
    *addressOut = address;
    return OAM_OK;
}

// Opens the record's socket, closing an open one first: a record holds at
// most one.
int oam_eth_init_sock(OAM_PORT_SOCK_CTRL_S* record) {
    if (record == nullptr) return OAM_ERR_NULL;
    int fd = -1;
    struct sockaddr_ll address;
    // The system calls run before the lock is taken, so the engine is held up only for the
    // exchange of the descriptor and address.
    const int result = openBoundSocket(record, &fd, &address);
    if (!lockEngine()) {
        // The new socket was never installed, so nobody else would close it; the record keeps the
        // one it had.
        if (result == OAM_OK) close(fd);
        return OAM_ERR_LOCK;
    }
    // The old socket goes even when opening the new one failed. The port is then left without a
    // socket, and the caller gets the error of openBoundSocket.
    closeSocket(record);
    if (result == OAM_OK) {
        record->packet_socket = fd;
        record->address = address;
    }
    unlockEngine();
    return result;
}

// The port number doubles as the kernel's interface index here. A second call finds the membership
// socket open and returns without joining again, which would otherwise lose the first descriptor.
int oam_eth_add_port_multicast(uint32_t port) {
    OAM_PORT_SOCK_CTRL_S* record = oam_eth_get_sock_ctrl_info(port);
    if (record == nullptr) return OAM_ERR_NOT_REGISTERED;
    if (record->membership_socket >= 0) return OAM_OK;
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return OAM_ERR_SOCKET;
    struct packet_mreq membership = {};
    membership.mr_ifindex = static_cast<int>(port);
    membership.mr_type = PACKET_MR_MULTICAST;
    membership.mr_alen = sizeof kSlowProtocolsMac;
    memcpy_s(membership.mr_address, sizeof membership.mr_address, kSlowProtocolsMac, sizeof kSlowProtocolsMac);
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        OAM_ETH_LOG(port, "ioctl failed: try to add OAM multiMAC to port, ret = %d, errno = %d.", -1, errno);
        close(fd);
        return OAM_ERR_LINK_IOCTL;
    }
    // Stored only after the join succeeded, so a descriptor of 0 or more in this field means that
    // the membership is held.
    record->membership_socket = fd;
    return OAM_OK;
}

// The size is the room in out and must be at least 6, or the copy is refused. The shared ioctl
// socket has to be open, so oam_eth_global_init comes first.
int oam_eth_get_hwmac(const char* name, size_t size, uint8_t* out) {
    if (name == nullptr || out == nullptr) return OAM_ERR_NULL;
    if (name[0] == '\0') return OAM_ERR_INVALID;
    struct ifreq request = {};
    if (strcpy_s(request.ifr_name, sizeof request.ifr_name, name) != 0) return OAM_ERR_STRCPY;
    if (ioctl(g_oam_eth_socket, SIOCGIFHWADDR, &request) != 0) return OAM_ERR_LINK_IOCTL;
    if (memcpy_s(out, size, request.ifr_hwaddr.sa_data, 6) != 0) return OAM_ERR_MEMCPY;
    return OAM_OK;
}

// ---- Hooks; the engine calls them with its lock held ----

int oam_eth_send_pkt(uint32_t port, const uint8_t* frame, uint32_t length) {
    if (frame == nullptr) return OAM_ERR_NULL;
    OAM_PORT_SOCK_CTRL_S* record = oam_eth_get_sock_ctrl_info(port);
    if (record == nullptr) return OAM_ERR_NOT_REGISTERED;
    // The frame goes out exactly as built, Ethernet header included; the address only selects the
    // interface. Before the port is enabled packet_socket is -1, so sendto fails and the hook
    // reports OAM_ERR_FAILED.
    const ssize_t sent = sendto(record->packet_socket, frame, length, 0,
                                reinterpret_cast<const struct sockaddr*>(&record->address), sizeof record->address);
    if (sent < 0) {
        OAM_ETH_LOG(port, "Call sendto failed, ret = %d, errno = %d", static_cast<int>(sent), errno);
        return OAM_ERR_FAILED;
    }
    return OAM_OK;
}

// Returns 1 with length set when an OAM frame was read, 0 when there is none to handle, and an
// error code otherwise. The buffer must hold OAM_BUFFER_SIZE bytes, as that is the limit given to
// recv.
int oam_eth_receive_pkt(uint32_t port, uint8_t* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) return OAM_ERR_NULL;
    OAM_PORT_SOCK_CTRL_S* record = oam_eth_get_sock_ctrl_info(port);
    if (record == nullptr) return OAM_ERR_NOT_REGISTERED;
    struct pollfd readable = {record->packet_socket, POLLIN, 0};
    // The timeout of 0 makes this a mere look, because the engine lock is held and waiting here
    // would stall every port. poll skips a negative descriptor, so a port without a socket reads
    // as having no frame.
    const int ready = poll(&readable, 1, 0);
    if (ready < 0) return OAM_ERR_POLL;
    if (ready == 0 || (readable.revents & POLLIN) == 0) return 0;
    const ssize_t got = recv(record->packet_socket, buffer, OAM_BUFFER_SIZE, MSG_DONTWAIT);
    // A frame of another slow protocol has already been taken off the socket at this point; it is
    // dropped and reported as 0, with length left untouched.
    if (got <= 0 || oam_api_pkt_check_len(buffer, static_cast<uint32_t>(got)) != 1) return 0;
    *length = static_cast<uint32_t>(got);
    return 1;
}

// Serves two hooks. With link true it asks ethtool whether the link is detected, with false it
// reads whether the interface is set up by the administrator; an interface can be up with no link.
// Either answer is reduced to 0 or 1.
int linkIoctl(uint32_t port, uint32_t* state, bool link) {
    if (state == nullptr) return OAM_ERR_NULL;
    OAM_PORT_SOCK_CTRL_S* record = oam_eth_get_sock_ctrl_info(port);
    if (record == nullptr) return OAM_ERR_NOT_REGISTERED;
    struct ifreq request;
    if (interfaceRequest(record, &request) != OAM_OK) return OAM_ERR_STRCPY;
    if (link) {
        struct ethtool_value value = {};
        value.cmd = ETHTOOL_GLINK;
        // The kernel writes its answer through this pointer into value, so value must outlive the
        // ioctl.
        request.ifr_data = reinterpret_cast<char*>(&value);
        const int result = ioctl(g_oam_eth_socket, SIOCETHTOOL, &request);
        if (result != 0) {
            OAM_ETH_LOG(port, "ioctl failed: try to get port's link state, ret = %d, errno = %d.", result, errno);
            return OAM_ERR_LINK_IOCTL;
        }
        *state = value.data != 0 ? 1 : 0;
        return OAM_OK;
    }
    const int result = ioctl(g_oam_eth_socket, SIOCGIFFLAGS, &request);
    if (result != 0) {
        OAM_ETH_LOG(port, "ioctl failed: try to get port's enable state, ret = %d, errno = %d.", result, errno);
        return OAM_ERR_LINK_IOCTL;
    }
    *state = (request.ifr_flags & IFF_UP) != 0 ? 1 : 0;
    return OAM_OK;
}

int oam_eth_get_port_link_state(uint32_t port, uint32_t* state) { return linkIoctl(port, state, true); }
int oam_eth_get_port_enable(uint32_t port, uint32_t* state) { return linkIoctl(port, state, false); }

}  // namespace

extern "C" {

// Returns -1 for a null frame, 1 for an OAM frame and 0 for anything else. One VLAN tag is looked
// through: with 0x81 0x00 at byte 12 the EtherType is read at 16 and the subtype at 18.
int oam_api_pkt_check_len(const uint8_t* frame, uint32_t length) {
    if (frame == nullptr) return -1;
    // EtherType and subtype: bytes 12..14, or 16..18 behind one tag; a frame
    // that ends before them is no OAM frame.
    if (length < 15) return 0;
    const bool tagged = ((frame[12] << 8) | frame[13]) == kVlanType;
    const uint32_t at = tagged ? 16 : 12;
    // An untagged frame needs 12 + 3 = 15 bytes, which the first check ensured; a tagged one needs
    // 16 + 3 = 19, so one of 18 bytes is rejected here.
    if (length < at + 3) return 0;
    const uint8_t* type = frame + at;
    return ((type[0] << 8) | type[1]) == kSlowProtocolsType && type[2] == 3 ? 1 : 0;
}

// Without a length the caller vouches for the 19 bytes a tagged header needs.
int oam_api_pkt_check(const uint8_t* frame) { return oam_api_pkt_check_len(frame, 19); }

int oam_api_eth_port_register(uint32_t ifindex) {
    char name[IF_NAMESIZE] = "";
    if (if_indextoname(ifindex, name) == nullptr) return OAM_ERR_INVALID;
    int result = oam_eth_global_init();
    if (result != OAM_OK) {
        OAM_ETH_LOG(ifindex, "Call oam_eth_global_init failed, ret=%d.", result);
        return OAM_ERR_FAILED;
    }
    // A second registration must not touch the socket record the first one
    // still uses.
    if (oam_get_port_entity(ifindex) != nullptr) {
        OAM_ETH_LOG(ifindex, "Call oam_port_register failed, ret = %d.", OAM_ERR_REGISTERED);
        return OAM_ERR_REGISTER;
    }
    bool created = false;
    result = oam_eth_add_sock_ctrl_info(ifindex, name, &created);
    if (result != OAM_OK) {
        OAM_ETH_LOG(ifindex, "Call oam_eth_add_sock_ctrl_info failed, ret = %d.", result);
        return OAM_ERR_FAILED;
    }
    // Deleting the record also closes its membership socket, so this one call takes back both
    // steps. A record that was there before this call is left in place.
    const auto undo = [&] {
        if (created) oam_eth_del_sock_ctrl_info(ifindex);
    };
    result = oam_eth_add_port_multicast(ifindex);
    if (result != OAM_OK) {
        OAM_ETH_LOG(ifindex, "Call oam_eth_add_port_multicast failed, ret = %d, errno = %d.", result, errno);
        undo();
        return OAM_ERR_FAILED;
    }
    uint8_t mac[6] = {};
    result = oam_eth_get_hwmac(name, sizeof mac, mac);
    if (result != OAM_OK) {
        OAM_ETH_LOG(ifindex, "Call oam_eth_get_hwmac failed, ret = %d, errno = %d.", result, errno);
        undo();
        return OAM_ERR_FAILED;
    }
    // Registration with the engine comes last because its hooks look up the socket record by port.
    // No packet socket is open yet; enabling the port opens it. The null argument means that there
    // is no cascade hook.
    result = oam_port_register(ifindex, mac, oam_eth_send_pkt, oam_eth_receive_pkt, oam_eth_get_port_link_state,
                               oam_eth_get_port_enable, nullptr);
    if (result != OAM_OK) {
        OAM_ETH_LOG(ifindex, "Call oam_port_register failed, ret = %d.", result);
        undo();
        return OAM_ERR_REGISTER;
    }
    OAM_ETH_LOG(ifindex, "oam register success.");
    return OAM_OK;
}

int oam_api_set_enable_by_port(uint32_t ifindex, uint32_t enable) {
    if (enable == 1) {
        // A port registered with its own hooks through oam_api_uneth_port_register has no record
        // here, and is enabled without opening a socket.
        if (OAM_PORT_SOCK_CTRL_S* record = oam_eth_get_sock_ctrl_info(ifindex)) {
            // The socket is in place before the engine enables the port, so its first send or
            // receive finds a descriptor to work on.
            const int result = oam_eth_init_sock(record);
            if (result != OAM_OK) {
                OAM_ETH_LOG(ifindex, "Init port's socket failed, ret = %d.", result);
                return OAM_ERR_FAILED;
            }
        }
        const int result = oam_enable_by_port(ifindex);
        if (result != OAM_OK) return result;
        OAM_ETH_LOG(ifindex, "oam has been set %s", "enable");
        return OAM_OK;
    }
    if (enable == 0) {
        // The engine must not poll a socket that is being closed.
        if (!lockEngine()) return OAM_ERR_LOCK;
        const int result = oam_disable_by_port(ifindex);
        // A port that the engine refused to disable keeps its socket, as its hooks may still be
        // called.
        if (result == OAM_OK)
            if (OAM_PORT_SOCK_CTRL_S* record = oam_eth_get_sock_ctrl_info(ifindex)) closeSocket(record);
        unlockEngine();
        if (result != OAM_OK) return result;
        OAM_ETH_LOG(ifindex, "oam has been set %s", "disable");
        return OAM_OK;
    }
    return OAM_ERR_INVALID;
}

int oam_api_port_unregister(uint32_t ifindex) {
    // The engine lets go of the port first, since its hooks need the record. If it refuses, the
    // record stays, and a later attempt can start from the same state.
    const int result = oam_port_unregister(ifindex);
    if (result != OAM_OK) return result;
    oam_eth_del_sock_ctrl_info(ifindex);
    return OAM_OK;
}

void oam_api_stop_work(void) {
    // The engine's side is released before the records, which its hooks look up by port.
    oam_source_free();
    while (g_oam_port_sock_ctrl != nullptr) {
        OAM_PORT_SOCK_CTRL_S* record = g_oam_port_sock_ctrl;
        g_oam_port_sock_ctrl = record->next;
        freeRecord(record);
    }
    // Taking the descriptor and leaving -1 in one step means it is closed once, and a later
    // registration opens a new one.
    const int fd = g_oam_eth_socket.exchange(-1);
    if (fd >= 0) close(fd);
}

// For ports that are no interface of this host's socket layer: the caller supplies the hooks, and
// no socket record or multicast membership is created.
int oam_api_uneth_port_register(uint32_t port, const uint8_t* mac, oam_send_pkt_hook send_hook,
                                oam_receive_pkt_hook receive_hook, oam_link_state_hook link_hook,
                                oam_enable_state_hook enable_hook, oam_cascade_info_hook cascade_hook) {
    const int result = oam_port_register(port, mac, send_hook, receive_hook, link_hook, enable_hook, cascade_hook);
    if (result == OAM_OK) OAM_ETH_LOG(port, "oam register success.");
    return result;
}

}  // extern "C"
