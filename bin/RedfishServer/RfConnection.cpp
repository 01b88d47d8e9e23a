#include "bin/RedfishServer/RfConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kelo {

namespace {

thread_local RfConnectionStream* currentStream = nullptr;

void ipAndPort(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
    char host[NI_MAXHOST];
    if (::getnameinfo(raw, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return;
    ip = host;
    if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// The answer to a request line that passed the head limit: the framework
// would have read it to its end before refusing it (414), so nothing of
// the request was parsed and the framework writes nothing.
void writeUriTooLong(RfConnectionStream& stream) {
    static constexpr std::string_view ANSWER =
        "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    stream.write(ANSWER.data(), ANSWER.size());
}

struct LoopSettings {
    size_t maxRequests;
    time_t keepAliveSeconds;
    const std::atomic<socket_t>* serverSocket;
};

using ProcessRequest = std::function<bool(httplib::Stream&, bool closeConnection, bool& connectionClosed)>;

// The framework's keep-alive loop over the bounded stream.
bool serveRequests(RfConnectionStream& stream, const LoopSettings& settings, const ProcessRequest& process) {
    currentStream = &stream;
    bool served = false;
    for (size_t left = settings.maxRequests; left > 0; --left) {
        if (settings.serverSocket->load() == INVALID_SOCKET || !stream.waitForRequest(settings.keepAliveSeconds)) break;
        bool closed = false;
        stream.beginRequest();
        served = process(stream, left == 1, closed);
        if (stream.refusal() == RfConnectionStream::Refusal::RequestLine && !stream.wroteAnything()) {
            writeUriTooLong(stream);
            served = false;
        }
        if (!served || closed) break;
    }
    currentStream = nullptr;
    return served;
}

void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

RfConnectionStream* currentConnection() { return currentStream; }

RfConnectionStream::RfConnectionStream(int fd, SSL* ssl, Timeouts timeouts, int stopFd)
    : fd_(fd), ssl_(ssl), timeouts_(timeouts), stopFd_(stopFd) {}

bool RfConnectionStream::waitFor(short events, time_t seconds) const {
    const int timeoutMs = seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
    for (;;) {
        pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
        const int count = ::poll(fds, stopFd_ >= 0 ? 2 : 1, timeoutMs);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || (stopFd_ >= 0 && fds[1].revents)) return false;
        return fds[0].revents != 0;
    }
}

bool RfConnectionStream::handshake() {
    for (;;) {
        ERR_clear_error();
        const int done = SSL_accept(ssl_);
        if (done == 1) return true;
        const int error = SSL_get_error(ssl_, done);
        if (error == SSL_ERROR_WANT_READ && waitFor(POLLIN, timeouts_.readSeconds)) continue;
        if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, timeouts_.writeSeconds)) continue;
        return false;
    }
}

bool RfConnectionStream::is_readable() const {
    if (begin_ != end_ || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    return waitFor(POLLIN, timeouts_.readSeconds);
}

bool RfConnectionStream::is_writable() const { return waitFor(POLLOUT, timeouts_.writeSeconds); }

bool RfConnectionStream::waitForRequest(time_t seconds) const {
    if (begin_ != end_ || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    return waitFor(POLLIN, seconds);
}

void RfConnectionStream::beginRequest() {
    inHead_ = true;
    headBytes_ = 0;
    headLines_ = 0;
    byteLine_ = 0;
    refusal_ = Refusal::None;
    wrote_ = false;
}

ssize_t RfConnectionStream::receive(char* into, size_t size) {
    const int length = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, into, length);
            if (n > 0) return n;
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ && waitFor(POLLIN, timeouts_.readSeconds)) continue;
            if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, timeouts_.writeSeconds)) continue;
            // A peer that closes without close_notify has still ended its side.
            if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && n == 0)) return 0;
            return -1;
        }
        const ssize_t n = ::recv(fd_, into, static_cast<size_t>(length), 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN, timeouts_.readSeconds)) continue;
        return -1;
    }
}

size_t RfConnectionStream::allowance(const char* data, size_t size, bool oneByte) {
    if (!inHead_) {
        if (!oneByte) {
            byteLine_ = 0;
            return size;
        }
        if (*data == '\n') {
            byteLine_ = 0;
        } else if (++byteLine_ > RequestHeadLimits::MAX_LINE_BYTES) {
            refusal_ = Refusal::Line;
            return 0;
        }
        return size;
    }
    size_t allowed = 0;
    while (allowed < size) {
        if (headBytes_ >= RequestHeadLimits::MAX_HEAD_BYTES ||
            headLines_ >= RequestHeadLimits::MAX_HEADER_FIELDS + 2) {
            refusal_ = headLines_ == 0 ? Refusal::RequestLine : Refusal::Head;
            break;
        }
        ++headBytes_;
        if (data[allowed] == '\n') ++headLines_;
        ++allowed;
    }
    return allowed;
}

ssize_t RfConnectionStream::read(char* ptr, size_t size) {
    if (size == 0) return 0;
    if (refusal_ != Refusal::None) return -1;
    if (begin_ == end_) {
        const ssize_t n = receive(buffer_, sizeof(buffer_));
        if (n <= 0) return n;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
    }
    const size_t n = allowance(buffer_ + begin_, std::min(size, end_ - begin_), size == 1);
    if (n == 0) return -1;
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t RfConnectionStream::write(const char* ptr, size_t size) {
    size_t done = 0;
    while (done < size) {
        const size_t left = size - done;
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(left, INT_MAX)));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, timeouts_.writeSeconds)) continue;
            if (error == SSL_ERROR_WANT_READ && waitFor(POLLIN, timeouts_.readSeconds)) continue;
            return -1;
        }
        const ssize_t n = ::send(fd_, ptr + done, left, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, timeouts_.writeSeconds)) continue;
        return -1;
    }
    wrote_ = true;
    return static_cast<ssize_t>(size);
}

void RfConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const { ipAndPort(fd_, true, ip, port); }

void RfConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const { ipAndPort(fd_, false, ip, port); }

RfServerSocket::RfServerSocket() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

RfServerSocket::~RfServerSocket() { ::close(stopFd_); }

void RfServerSocket::wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof(one));
}

bool RfPlainServer::process_and_close_socket(socket_t sock) {
    makeNonBlocking(sock);
    RfConnectionStream stream(sock, nullptr, {read_timeout_sec_, write_timeout_sec_}, stop_.stopFd());
    const bool served = serveRequests(stream, {keep_alive_max_count_, keep_alive_timeout_sec_, &svr_sock_},
                                      [this](httplib::Stream& s, bool closeConnection, bool& closed) {
                                          return process_request(s, closeConnection, closed, [](httplib::Request&) {});
                                      });
    closeSocket(sock);
    return served;
}

bool RfTlsServer::process_and_close_socket(socket_t sock) {
    makeNonBlocking(sock);
    bool served = false;
    SSL* ssl = SSL_new(ssl_context());
    if (ssl && SSL_set_fd(ssl, sock) == 1) {
        RfConnectionStream stream(sock, ssl, {read_timeout_sec_, write_timeout_sec_}, stop_.stopFd());
        if (stream.handshake()) {
            served = serveRequests(stream, {keep_alive_max_count_, keep_alive_timeout_sec_, &svr_sock_},
                                   [this, ssl](httplib::Stream& s, bool closeConnection, bool& closed) {
                                       return process_request(s, closeConnection, closed,
                                                              [ssl](httplib::Request& request) { request.ssl = ssl; });
                                   });
            // The close_notify only after a clean end; the peer's is not awaited.
            if (served) SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    closeSocket(sock);
    return served;
}

}  // namespace kelo
