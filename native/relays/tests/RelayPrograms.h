// What the relay program tests share: the scaled test builds installed
// under the shipped names, a program run as a child process with its
// output kept, local echo and streaming services, a client that floods and
// reads nothing, and the listening sockets of a port.
#pragma once

#include "testsupport/ChannelTestSupport.h"
#include "testsupport/TempInstallRoot.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kelo::test {

// <root>/bin/<program> from its scaled test build, as the install lays it.
inline std::string installRelayProgram(const TempInstallRoot& root, const std::string& program) {
    const std::string path = root.file("bin/" + program);
    std::filesystem::copy_file(TempInstallRoot::buildDir() + "/tests/" + program + "_scaled", path,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0700);
    return path;
}

inline void installRelayPrograms(const TempInstallRoot& root) {
    for (const char* program : {"cdevrelay", "tcprelay", "udprelay", "manager"}) installRelayProgram(root, program);
}

// A program as a child process with the given environment additions; its
// standard output and error kept.
class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> env = {},
                          const char* clockFactor = "20") {
        int out[2];
        int errors[2];
        if (::pipe(out) != 0 || ::pipe(errors) != 0) throw std::runtime_error("pipe");
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(errors[1], STDERR_FILENO);
            for (const int fd : {out[0], out[1], errors[0], errors[1]}) ::close(fd);
            ::setenv("RELAYS_TEST_CLOCK_FACTOR", clockFactor, 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::execv(argv[0], argv.data());
            _exit(126);
        }
        ::close(out[1]);
        ::close(errors[1]);
        out_ = out[0];
        errors_ = errors[0];
    }
    ~RelayProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(errors_);
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once it ended (within 60 s), else -1.
    int wait() {
        if (status_ >= 0) return status_;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            ::usleep(5000);
        }
        return -1;
    }
    // What it wrote, once it ended.
    std::string output() { return drain(out_); }
    std::string errors() { return drain(errors_); }

private:
    static std::string drain(int fd) {
        std::string text;
        char block[512];
        ssize_t n;
        while ((n = ::read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
        return text;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int errors_ = -1;
    int status_ = -1;
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Whether a socket of the kind listens (TCP) or is bound (UDP) at
// 127.0.0.1 or any address on the port, as /proc/net shows the namespace.
inline bool portBound(uint16_t port, bool tcp = true) {
    std::ifstream table(tcp ? "/proc/net/tcp" : "/proc/net/udp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0 && state == (tcp ? "0A" : "07"))
            return true;
    }
    return false;
}

inline int connectTcp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or `limit` bytes came, waiting at most 30 s
// for each piece; `closed` tells which ended it.
inline std::string readUpTo(int fd, size_t limit, bool* closed = nullptr) {
    std::string text;
    if (closed != nullptr) *closed = false;
    while (text.size() < limit) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 30000) <= 0) break;
        char block[65536];
        const ssize_t n = ::recv(fd, block, std::min(sizeof block, limit - text.size()), 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        text.append(block, static_cast<size_t>(n));
    }
    return text;
}

inline bool sendAll(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A TCP service on 127.0.0.1 (any free port, or the one given) that serves
// each connection on a thread of its own; its end shuts every connection
// still open (those a relay holds too) and waits for their threads.
class LoopbackService {
public:
    explicit LoopbackService(std::function<void(int fd)> serve, uint16_t port = 0) : serve_(std::move(serve)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopback(port);
        socklen_t length = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback service");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { acceptAll(); });
    }
    ~LoopbackService() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        std::lock_guard hold(mutex_);
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& worker : workers_) worker.join();
        for (const int fd : fds_) ::close(fd);
    }
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Connections still being served.
    int live() const { return live_.load(); }

private:
    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++accepted_;
            ++live_;
            std::lock_guard hold(mutex_);
            fds_.push_back(fd);
            workers_.emplace_back([this, fd] {
                serve_(fd);
                --live_;
            });
        }
    }

    std::function<void(int fd)> serve_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> live_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
};

// A TCP echo service on 127.0.0.1 (any free port, or the one given); every
// connection is echoed until its peer closes.
class EchoServer {
public:
    explicit EchoServer(uint16_t port = 0) : service_(echo, port) {}
    uint16_t port() const { return service_.port(); }
    int accepted() const { return service_.accepted(); }

private:
    // Reading never waits for writing, so that a peer that sends while it
    // is sent to (a forwarder with one thread) never finds both sides full.
    static void echo(int fd) {
        std::mutex lock;
        std::condition_variable more;
        std::string pending;
        bool ended = false;
        std::thread writer([&] {
            std::unique_lock hold(lock);
            for (;;) {
                more.wait(hold, [&] { return !pending.empty() || ended; });
                if (pending.empty()) return;
                std::string chunk;
                chunk.swap(pending);
                hold.unlock();
                const bool sent = sendAll(fd, chunk);
                hold.lock();
                if (!sent) return;
            }
        });
        char block[65536];
        ssize_t n;
        while ((n = ::recv(fd, block, sizeof block, 0)) > 0) {
            std::lock_guard hold(lock);
            pending.append(block, static_cast<size_t>(n));
            more.notify_one();
        }
        {
            std::lock_guard hold(lock);
            ended = true;
            more.notify_one();
        }
        writer.join();
        ::shutdown(fd, SHUT_RDWR);
    }

    LoopbackService service_;
};

// A pattern of n bytes that shows where a byte went missing.
inline std::string patternBytes(size_t n, unsigned seed = 1) {
    std::string data(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

// A BMC-side service that streams to every connection until a send fails,
// counting the connections it took and those it still streams to.
// Counting: the stream is the 32-bit words 0, 1, 2, ... in host order, so
// that any gap or repeat shows where it is.
class StreamServer {
public:
    explicit StreamServer(bool counting = false) : counting_(counting), service_([this](int fd) { stream(fd); }) {}
    uint16_t port() const { return service_.port(); }
    int accepted() const { return service_.accepted(); }
    int live() const { return service_.live(); }

private:
    void stream(int fd) {
        std::string chunk = patternBytes(65536);
        for (uint32_t word = 0;;) {
            for (size_t at = 0; counting_ && at < chunk.size(); at += 4, ++word) std::memcpy(&chunk[at], &word, 4);
            if (!sendAll(fd, chunk)) break;
        }
    }

    const bool counting_;
    LoopbackService service_;  // last: its threads end before what they use goes
};

// A client that sends without end and reads nothing (with a small receive
// buffer, so that what comes back stays in the chain), until a send fails.
class Flooder {
public:
    explicit Flooder(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const sockaddr_in address = loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("flooder");
        thread_ = std::thread([this] {
            const std::string block = patternBytes(1 << 20, 7);
            while (!stop_.load()) {
                pollfd wait{fd_, POLLOUT, 0};
                if (::poll(&wait, 1, 50) <= 0) continue;
                const ssize_t n = ::send(fd_, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    failed_ = true;
                    return;
                }
                if (n > 0) sent_ += static_cast<size_t>(n);
            }
        });
    }
    ~Flooder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    size_t sent() const { return sent_.load(); }
    // A send failed: the relay ended the connection.
    bool failed() const { return failed_.load(); }
    // The chain takes no more of it: its socket cannot be written.
    bool heldBack() const {
        pollfd wait{fd_, POLLOUT, 0};
        return ::poll(&wait, 1, 0) == 0;
    }
    // Neither reset nor closed by the relay.
    bool connected() const {
        pollfd wait{fd_, POLLIN | POLLRDHUP, 0};
        ::poll(&wait, 1, 0);
        return !failed() && (wait.revents & (POLLHUP | POLLERR | POLLRDHUP)) == 0;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

}  // namespace kelo::test
