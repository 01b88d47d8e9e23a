/*
 * Asks the kernel over a netlink socket which user owns one TCP socket, named by its two
 * endpoints. The lookup sends a single request, then walks the reply messages until one matches
 * both endpoints or an error ends it. Each call opens and closes its own descriptor, so no state
 * is shared between calls.
 */
#include "lib/common/foundation/peer/PeerLookup.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kelo::channel {

namespace {

// NLMSG_OK without its mixed-sign comparison, which clang reports inside
// the macro.
bool messageFits(const nlmsghdr* header, int left) {
    // The order matters: nlmsg_len is read only once a whole header is known to be there. left
    // stays signed because NLMSG_NEXT subtracts the aligned length: 21 bytes left minus 24 gives
    // -3, which ends the walk.
    return left >= static_cast<int>(sizeof *header) && header->nlmsg_len >= sizeof *header &&
           static_cast<int64_t>(header->nlmsg_len) <= left;
}

}  // namespace

bool isLoopbackAddress(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

std::optional<uid_t> loopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Bounds each recv to one second; on expiry it fails with EAGAIN and the lookup returns
    // nullopt.
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // One exact lookup (no dump) of the peer's own socket: its local end is
    // the peer address, its remote end the server's.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // Ports and addresses are copied unconverted, as both structures hold them in network byte
    // order.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) return std::nullopt;
        int left = static_cast<int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); messageFits(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return std::nullopt;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The kernel's lookup can fall back to a listening socket on the same port, whose
            // owner need not be the peer, so all four values must match.
            if (answer->id.idiag_sport != peer.sin_port || answer->id.idiag_dport != local.sin_port ||
                answer->id.idiag_src[0] != peer.sin_addr.s_addr || answer->id.idiag_dst[0] != local.sin_addr.s_addr) {
                continue;
            }
            return static_cast<uid_t>(answer->idiag_uid);
        }
    }
}

}  // namespace kelo::channel
