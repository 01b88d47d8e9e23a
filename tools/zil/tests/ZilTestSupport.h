// Peers of the relay tests: a TCP and a UDP echo server on a port the kernel
// chose (the UDP one records each datagram's source and can stay silent),
// fixed relay ports, client sockets with bounded waits, and a bounded wait
// for a condition.
#pragma once

#include "testsupport/Loopback.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelo::zil::test {

// Polls the condition until it holds or the real-time bound passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline sockaddr_storage addressOf(const std::string& host, int port, int type) {
    addrinfo hints{};
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    sockaddr_storage address{};
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0 && found) {
        std::memcpy(&address, found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
    }
    return address;
}

inline socklen_t lengthOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

inline int boundPortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// A fixed port for a relay to bind, one per call. The caller's thread is on
// a loopback of its own (kelo::test::PrivateLoopback, a named namespace),
// where no other process on the machine takes the port first.
inline int relayPort() {
    static std::atomic<int> next{0};
    return kelo::test::PrivateLoopback::FIRST_PORT + 100 + next++;
}

// Readable within the bound.
inline bool readable(int fd, std::chrono::milliseconds bound) {
    pollfd polled{fd, POLLIN, 0};
    return ::poll(&polled, 1, static_cast<int>(bound.count())) == 1;
}

// A connected TCP socket, or -1; from: a local address to bind first.
inline int tcpConnect(const std::string& host, int port, const std::string& from = {}) {
    const sockaddr_storage address = addressOf(host, port, SOCK_STREAM);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        const sockaddr_storage local = addressOf(from, 0, SOCK_STREAM);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), lengthOf(local));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the data and reads back as many bytes; what came within the bound.
inline std::string tcpRoundTrip(int fd, const std::string& data,
                                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    size_t sent = 0;
    std::string back;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (back.size() < data.size() && std::chrono::steady_clock::now() < end) {
        if (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, std::min<size_t>(data.size() - sent, 65536), MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (readable(fd, std::chrono::milliseconds(10))) {
            char block[65536];
            const ssize_t n = ::recv(fd, block, sizeof block, 0);
            if (n <= 0) break;
            back.append(block, static_cast<size_t>(n));
        }
    }
    return back;
}

// True when the peer closed the connection within the bound.
inline bool closedByPeer(int fd, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (!readable(fd, bound)) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// A server on host with a kernel-chosen port, served by one thread.
class EchoServer {
public:
    EchoServer(int type, const std::string& host = "127.0.0.1") : type_(type) {
        const sockaddr_storage address = addressOf(host, 0, type);
        fd_ = ::socket(address.ss_family, type | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), lengthOf(address));
        if (type == SOCK_STREAM) ::listen(fd_, 16);
        port_ = boundPortOf(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stop_.store(true);
        thread_.join();
        for (int fd : connections_) ::close(fd);
        ::close(fd_);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    int port() const { return port_; }
    // UDP: stop answering (datagrams are still recorded).
    void setSilent(bool silent) { silent_.store(silent); }
    // UDP: the source port of every datagram received, in order.
    std::vector<int> sourcePorts() const {
        std::lock_guard lock(mutex_);
        return sources_;
    }

private:
    void serve() {
        char block[65536];
        while (!stop_.load()) {
            std::vector<pollfd> polled{{fd_, POLLIN, 0}};
            for (int fd : connections_) polled.push_back({fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            if (polled[0].revents && type_ == SOCK_STREAM) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) connections_.push_back(client);
            } else if (polled[0].revents) {
                sockaddr_storage source{};
                socklen_t length = sizeof source;
                const ssize_t n = ::recvfrom(fd_, block, sizeof block, 0, reinterpret_cast<sockaddr*>(&source), &length);
                if (n < 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    sources_.push_back(source.ss_family == AF_INET6
                                           ? ntohs(reinterpret_cast<sockaddr_in6&>(source).sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in&>(source).sin_port));
                }
                if (!silent_.load()) ::sendto(fd_, block, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&source), length);
            }
            for (size_t i = 1; i < polled.size(); ++i) {
                if (!polled[i].revents) continue;
                const ssize_t n = ::recv(polled[i].fd, block, sizeof block, 0);
                if (n <= 0) {
                    ::close(polled[i].fd);
                    std::erase(connections_, polled[i].fd);
                    continue;
                }
                ::send(polled[i].fd, block, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
    }

    int type_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::vector<int> connections_;
    mutable std::mutex mutex_;
    std::vector<int> sources_;
    std::thread thread_;
};

// A UDP client socket bound to an own port on host.
class UdpClient {
public:
    explicit UdpClient(const std::string& host = "127.0.0.1") {
        const sockaddr_storage local = addressOf(host, 0, SOCK_DGRAM);
        fd_ = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), lengthOf(local));
    }
    ~UdpClient() { ::close(fd_); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void send(const std::string& host, int port, const std::string& data) const {
        const sockaddr_storage to = addressOf(host, port, SOCK_DGRAM);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), lengthOf(to));
    }
    // The next datagram within the bound.
    std::optional<std::string> receive(std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        if (!readable(fd_, bound)) return std::nullopt;
        char block[65536];
        const ssize_t n = ::recv(fd_, block, sizeof block, 0);
        if (n < 0) return std::nullopt;
        return std::string(block, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;
};

}  // namespace kelo::zil::test
