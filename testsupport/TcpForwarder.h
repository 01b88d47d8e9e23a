// A small TCP forwarder on 127.0.0.1 standing in for a BMC port mapping:
// each accepted connection is carried to a target port on 127.0.0.1. The
// mapping's delete drops it (no more accepts, every connection closed, as the
// BMC does), a new add listens again on the same port; one accepted
// connection can be held (accepted, never carried) to stall a transfer.
#pragma once

#include <arpa/inet.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelo::test {

// One background thread owns the listener and the carried sockets, and sleeps in poll between
// events. The public calls don't touch those sockets themselves: command() hands the thread a
// function, wakes it through an eventfd and waits until it has run, so the socket state needs no
// locking of its own.
class TcpForwarder {
public:
    explicit TcpForwarder(int targetPort) : target_(targetPort), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Port 0 lets the kernel choose a free port. It is read back into port_ before the thread
        // starts and never changes afterwards, so port() needs no lock and listen() can bind the
        // same number again.
        listenFd_ = openListener(0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~TcpForwarder() {
        command([this] { stopping_ = true; });
        thread_.join();
        // Runs on the destroying thread, which is safe only because join() has ended the loop.
        closeAll();
        ::close(wake_);
    }
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    int port() const { return port_; }
    // Accepts again on its port (after drop).
    void listen() {
        command([this] {
            if (listenFd_ < 0) listenFd_ = openListener(port_);
        });
    }
    // No more accepts; every connection closed.
    void drop() { command([this] { closeAll(); }); }
    // The n-th accepted connection (from 1) is held.
    void hold(int n) {
        command([this, n] { hold_ = n; });
    }
    int accepted() {
        int count = 0;
        // Capturing a local by reference works because command() returns only after the function
        // has run. The count includes held connections and those whose target could not be
        // reached.
        command([&] { count = accepted_; });
        return count;
    }

private:
    struct Pair {
        // The client's socket and the target's; b is -1 for a held connection.
        int a, b;
    };

    static int openListener(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("forwarder cannot listen");
        return fd;
    }

    int connectTarget() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(target_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void closeAll() {
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        for (const auto& pair : pairs_) {
            ::close(pair.a);
            if (pair.b >= 0) ::close(pair.b);
        }
        pairs_.clear();
    }

    // Runs f on the forwarder's own thread, between two polls.
    void command(std::function<void()> f) {
        // The lock is kept until the wait releases it, so the loop cannot run the function and
        // notify before this caller is waiting. Calling this from the loop's own thread would
        // deadlock.
        std::unique_lock lock(mutex_);
        pending_ = std::move(f);
        const uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) != sizeof one) throw std::runtime_error("forwarder wake");
        done_.wait(lock, [this] { return !pending_; });
    }

    void loop() {
        while (true) {
            // Rebuilt each round: the eventfd, the listener if open, then two slots per pair. A
            // held pair's -1 still takes its slot, which poll ignores, so the index arithmetic
            // below stays regular.
            std::vector<pollfd> fds{{wake_, POLLIN, 0}};
            if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
            const size_t first = fds.size();
            for (const auto& pair : pairs_) {
                fds.push_back({pair.a, POLLIN, 0});
                fds.push_back({pair.b, static_cast<short>(pair.b >= 0 ? POLLIN : 0), 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) {
                uint64_t count = 0;
                // Reading resets the eventfd's counter; otherwise poll would return at once
                // forever.
                [[maybe_unused]] const auto ignored = ::read(wake_, &count, sizeof count);
                std::lock_guard lock(mutex_);
                if (pending_) {
                    pending_();
                    pending_ = nullptr;
                }
                done_.notify_all();
                // Comes after the notify, or the destructor would wait forever for its command.
                if (stopping_) return;
                continue;
            }
            if (first == 2 && fds[1].revents != 0) {
                const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    ++accepted_;
                    // With hold_ at 2, the second connection gets -1 and is stored uncarried. A
                    // failed connect also gives -1, but there the count differs from hold_, so the
                    // client is closed. The default 0 never matches, as the count is at least 1
                    // here.
                    const int server = accepted_ == hold_ ? -1 : connectTarget();
                    if (server < 0 && accepted_ != hold_) ::close(client);
                    else pairs_.push_back({client, server});
                }
                // pairs_ may now be longer than the polled set, so indexing fds by pair would run
                // past its end.
                continue;
            }
            std::vector<size_t> ended;
            for (size_t i = 0; i < pairs_.size(); ++i) {
                for (int side = 0; side < 2; ++side) {
                    // With a listener, first is 2, so pair 1's target side is fds[5].
                    if (fds[first + 2 * i + side].revents == 0) continue;
                    const int from = side == 0 ? pairs_[i].a : pairs_[i].b;
                    const int to = side == 0 ? pairs_[i].b : pairs_[i].a;
                    char block[16384];
                    const ssize_t n = ::read(from, block, sizeof block);
                    // End of stream or an error on either side ends the whole pair. Bytes from a
                    // held client are read and discarded.
                    if (n <= 0 || (to >= 0 && !writeAll(to, block, static_cast<size_t>(n)))) {
                        ended.push_back(i);
                        // Lists a pair only once, so it is not closed and erased twice.
                        break;
                    }
                }
            }
            // Erasing from the highest index down keeps the remaining indexes valid.
            for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
                ::close(pairs_[*it].a);
                if (pairs_[*it].b >= 0) ::close(pairs_[*it].b);
                pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
    }

    static bool writeAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            // A write may take only part: of 16384 bytes, 10000 may go first and 6384 on the next
            // turn.
            const ssize_t n = ::write(fd, data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    int target_;
    int wake_;
    int listenFd_ = -1;
    int port_ = 0;
    int hold_ = 0;
    int accepted_ = 0;
    bool stopping_ = false;
    std::vector<Pair> pairs_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::function<void()> pending_;
    std::thread thread_;
};

}  // namespace kelo::test
