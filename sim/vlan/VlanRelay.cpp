// kelo-vlan-relay <if>: stands in for the VLAN 4094 interface "<if>.4094"
// on a kernel without 802.1Q support. The interface is a persistent TAP
// device made beforehand (with <if>'s MAC, so that its MAC reads as a VLAN
// device's would); the relay attaches to it by name, never makes one, and
// writes into it the frames that arrive on <if> tagged with VLAN 4094, the
// tag removed, as the kernel's VLAN device would pass them up. Frames <if>
// sends, and frames of other VLANs or none, stay out. Prints "ready" once
// attached; ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned kVlanId = 4094;
constexpr size_t kFrameRoom = 2048;

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

int fail(const std::string& what) {
    std::fprintf(stderr, "kelo-vlan-relay: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

// The existing TAP device of that name, or -1.
int attachTap(const std::string& name) {
    if (if_nametoindex(name.c_str()) == 0) {
        errno = ENODEV;
        return -1;
    }
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct ifreq request {};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A packet socket on the parent that reports each frame's tag.
int openParent(unsigned index) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return -1;
    const int on = 1;
    struct sockaddr_ll link {};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    link.sll_ifindex = static_cast<int>(index);
    if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const struct sockaddr*>(&link), sizeof link) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True for an incoming frame whose tag names VLAN 4094.
bool ofVlan4094(const struct msghdr& message, const struct sockaddr_ll& from) {
    if (from.sll_pkttype == PACKET_OUTGOING) return false;
    for (struct cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<struct msghdr*>(&message), control)) {
        if (control->cmsg_level != SOL_PACKET || control->cmsg_type != PACKET_AUXDATA) continue;
        struct tpacket_auxdata aux {};
        std::memcpy(&aux, CMSG_DATA(control), sizeof aux);
        if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0) return false;
        if ((aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 && aux.tp_vlan_tpid != ETH_P_8021Q) return false;
        return (aux.tp_vlan_tci & 0x0FFFu) == kVlanId;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) == 0 || std::strlen(argv[1]) >= IF_NAMESIZE) {
        std::fprintf(stderr, "usage: kelo-vlan-relay <interface>\n");
        return 2;
    }
    const std::string parent = argv[1];
    const std::string vlan = parent + ".4094";
    const unsigned parentIndex = if_nametoindex(parent.c_str());
    if (parentIndex == 0) return fail(parent);
    const int tap = attachTap(vlan);
    if (tap < 0) return fail(vlan);
    const int sock = openParent(parentIndex);
    if (sock < 0) return fail("packet socket on " + parent);

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);

    unsigned char frame[kFrameRoom];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
    while (stopRequested == 0) {
        struct pollfd waiting = {sock, POLLIN, 0};
        const int ready = poll(&waiting, 1, 200);
        if (ready < 0 && errno != EINTR) return fail("poll");
        if (ready <= 0) continue;
        struct sockaddr_ll from {};
        struct iovec data = {frame, sizeof frame};
        struct msghdr message {};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(sock, &message, MSG_DONTWAIT);
        if (got <= 0 || !ofVlan4094(message, from)) continue;
        // A full TAP queue loses the frame, as a busy link would.
        if (write(tap, frame, static_cast<size_t>(got)) < 0 && errno != EAGAIN && errno != EIO) {
            return fail("write " + vlan);
        }
    }
    close(sock);
    close(tap);
    return 0;
}
