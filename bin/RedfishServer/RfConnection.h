// How the Redfish server reads one connection: its own socket (or TLS) stream
// under the HTTP framework, so that the bytes a request may make the server
// read and hold before it is routed are bounded. The framework reads the
// request line and the header fields without a limit on their number, and a
// line without its end without a limit on its length; a client sending
// header lines without end would fill the process's memory.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <ctime>
#include <string>

namespace kelo {

// Limits of one request's head (request line, header fields, blank line).
// Every client of the agent (the BMC, the supervisor's probe, curl and the
// Redfish tools of an administrator) sends well under ten fields, a token of
// 64 characters and paths under 1 KiB; the framework refuses a request line
// over 8 KiB (414) and a field over 8 KiB (400) of its own.
struct RequestHeadLimits {
    static constexpr size_t MAX_HEAD_BYTES = 32 * 1024;
    static constexpr size_t MAX_HEADER_FIELDS = 100;
    // The framework reads its framing lines (chunk sizes) one byte at a time;
    // such a line may not grow longer than this either.
    static constexpr size_t MAX_LINE_BYTES = 8 * 1024 + 2;
};

// One accepted connection, plain or TLS, over a non-blocking socket; every
// wait is bounded by the server's timeouts and ends when stopFd is readable.
class RfConnectionStream final : public httplib::Stream {
public:
    struct Timeouts {
        time_t readSeconds = 5;
        time_t writeSeconds = 5;
    };

    // ssl may be null (plain HTTP); the stream owns neither.
    RfConnectionStream(int fd, SSL* ssl, Timeouts timeouts, int stopFd);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

    // The TLS handshake, bounded by the read and write time-outs.
    bool handshake();
    // Waits up to the given time for the first byte of a request.
    bool waitForRequest(time_t seconds) const;

    // A request begins: its head is counted from here.
    void beginRequest();
    // The head was read whole (the request reached routing).
    void endHead() { inHead_ = false; }

    enum class Refusal { None, RequestLine, Head, Line };
    // Why the stream refused to read on (the current request's limit).
    Refusal refusal() const { return refusal_; }
    bool wroteAnything() const { return wrote_; }

private:
    // Bytes from the socket: 0 at its end, -1 on error or time-out.
    ssize_t receive(char* into, size_t size);
    bool waitFor(short events, time_t seconds) const;
    // How many of the size bytes at data the current request may still read.
    size_t allowance(const char* data, size_t size, bool oneByte);

    int fd_;
    SSL* ssl_;
    Timeouts timeouts_;
    int stopFd_;

    char buffer_[4096];
    size_t begin_ = 0;
    size_t end_ = 0;

    bool inHead_ = false;
    size_t headBytes_ = 0;
    size_t headLines_ = 0;
    size_t byteLine_ = 0;  // bytes read one at a time since the last line end
    Refusal refusal_ = Refusal::None;
    bool wrote_ = false;
};

// The connection whose request this thread is reading, or null.
RfConnectionStream* currentConnection();

// The framework's servers with this stream under them: the connection loop
// (TLS handshake, keep-alive, the bounded head) is the only thing changed.
class RfServerSocket {
public:
    RfServerSocket();
    ~RfServerSocket();
    RfServerSocket(const RfServerSocket&) = delete;
    RfServerSocket& operator=(const RfServerSocket&) = delete;

    // Ends every wait of every connection.
    void wake() const;
    int stopFd() const { return stopFd_; }

private:
    int stopFd_;
};

class RfPlainServer final : public httplib::Server {
public:
    explicit RfPlainServer(const RfServerSocket& stop) : stop_(stop) {}

private:
    bool process_and_close_socket(socket_t sock) override;
    const RfServerSocket& stop_;
};

class RfTlsServer final : public httplib::SSLServer {
public:
    RfTlsServer(const std::function<bool(SSL_CTX&)>& setup, const RfServerSocket& stop)
        : httplib::SSLServer(setup), stop_(stop) {}

private:
    bool process_and_close_socket(socket_t sock) override;
    const RfServerSocket& stop_;
};

}  // namespace kelo
