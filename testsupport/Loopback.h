// Loopback for tests: a listener on a port the kernel chose, and a network
// namespace of the test's own where programs bind fixed ports that no other
// process on the machine can take first.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo::test {

struct LoopbackListener {
    int fd = -1;
    int port = 0;
};

// Binds the loopback (IPv4 or IPv6) on a kernel-chosen port and listens.
inline LoopbackListener listenOnLoopback(bool ipv6 = false, int backlog = 16) {
    LoopbackListener listener;
    listener.fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (listener.fd < 0) throw std::runtime_error("socket failed");
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listener.fd, backlog) != 0) {
        ::close(listener.fd);
        throw std::runtime_error("loopback listener failed");
    }
    listener.port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return listener;
}

// While it lives, the calling thread is in a network namespace of its own
// with its loopback up; the threads and programs it starts meanwhile share
// it. A port a program binds there later is the test's alone: a port picked
// on the host's loopback and bound later may be taken in between by any
// outgoing connection on the machine. A second one on the same thread joins
// the first. Requires root.
class PrivateLoopback {
public:
    // Fixed ports for the programs of a world, below the kernel's ephemeral
    // range so that the world's own outgoing connections never hold one.
    static constexpr int FIRST_PORT = 20000;

    PrivateLoopback() {
        if (depth()++ > 0) return;
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) {
            const std::string why = std::strerror(errno);
            if (home_ >= 0) {
                ::setns(home_, CLONE_NEWNET);
                ::close(home_);
            }
            --depth();
            throw std::runtime_error("private loopback (needs root): " + why);
        }
    }
    ~PrivateLoopback() {
        if (--depth() > 0) return;
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    PrivateLoopback(const PrivateLoopback&) = delete;
    PrivateLoopback& operator=(const PrivateLoopback&) = delete;

private:
    static int& depth() {
        thread_local int nested = 0;
        return nested;
    }
    static bool loopbackUp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
        return up;
    }
    int home_ = -1;
};

}  // namespace kelo::test
