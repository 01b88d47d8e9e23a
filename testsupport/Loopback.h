// Loopback sockets for tests: a listener on a port the kernel chose, and a
// port number that was free a moment ago for programs that bind it
// themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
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

inline int freeLoopbackPort() {
    const LoopbackListener listener = listenOnLoopback();
    ::close(listener.fd);
    return listener.port;
}

}  // namespace kelo::test
