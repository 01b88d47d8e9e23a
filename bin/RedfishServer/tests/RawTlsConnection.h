// Connections to the Redfish server on loopback, plain TCP or TLS
// (certificate not checked), that send raw bytes and read answers one at a
// time; for requests no well-behaved client library would send.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace kelo::test {

// The next answer gathered in buffer (fill adds bytes, false at the end):
// its head and a body of its Content-Length, or up to the close without
// one; an interim (1xx) answer is a head alone. Empty when the server
// closed first.
template <class Fill>
std::string nextAnswer(std::string& buffer, Fill fill) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::exchange(buffer, {});
    }
    if (buffer.rfind("HTTP/1.1 1", 0) == 0) {
        std::string interim = buffer.substr(0, headEnd + 4);
        buffer.erase(0, headEnd + 4);
        return interim;
    }
    const size_t length = buffer.substr(0, headEnd).find("Content-Length: ");
    if (length == std::string::npos) {
        while (fill()) {
        }
        return std::exchange(buffer, {});
    }
    const size_t end = headEnd + 4 + std::stoul(buffer.substr(length + 16));
    while (buffer.size() < end && fill()) {
    }
    std::string answer = buffer.substr(0, end);
    buffer.erase(0, std::min(end, buffer.size()));
    return answer;
}

// A plain TCP connection to the listener.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) open_ = false;
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& data) {
        size_t sent = 0;
        while (open_ && sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) open_ = false;
            else sent += static_cast<size_t>(n);
        }
        return open_;
    }

    // The next answer, as test::nextAnswer reads it.
    std::string answer() {
        return test::nextAnswer(buffer_, [this] { return fill(); });
    }

    // True when the server closes the connection with nothing more sent.
    bool closedByServer() { return buffer_.empty() && !fill() && eof_; }

private:
    bool fill() {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            eof_ = n == 0 || errno == ECONNRESET;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    bool open_ = true;
    bool eof_ = false;
    std::string buffer_;
};

class RawTlsConnection {
public:
    // shared: a client context of the caller's, for many connections.
    explicit RawTlsConnection(int port, SSL_CTX* shared = nullptr) {
        context_ = shared ? shared : SSL_CTX_new(TLS_client_method());
        ownsContext_ = !shared;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        if (!context_ || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        open_ = SSL_connect(ssl_) == 1;
    }
    ~RawTlsConnection() {
        if (ssl_) SSL_free(ssl_);
        if (context_ && ownsContext_) SSL_CTX_free(context_);
        ::close(fd_);
    }
    RawTlsConnection(const RawTlsConnection&) = delete;
    RawTlsConnection& operator=(const RawTlsConnection&) = delete;

    bool open() const { return open_; }

    // False once a write fails (the server closed the connection).
    bool send(const std::string& data) {
        if (open_ && !data.empty() && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) {
            ERR_clear_error();
            open_ = false;
        }
        return open_;
    }

    // True when the server has sent something (or closed) that is not read yet.
    bool answerWaiting() const {
        if (!buffer_.empty() || SSL_pending(ssl_) > 0) return true;
        pollfd fd{fd_, POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }

    std::string answer() {
        return nextAnswer(buffer_, [this] { return fill(); });
    }

    // True when the server ends the connection with nothing more sent.
    bool closedByServer() { return buffer_.empty() && !fill(); }

private:
    bool fill() {
        if (!ssl_) return false;
        char chunk[4096];
        const int n = SSL_read(ssl_, chunk, sizeof(chunk));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    SSL_CTX* context_ = nullptr;
    bool ownsContext_ = true;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool open_ = false;
    std::string buffer_;
};

}  // namespace kelo::test
