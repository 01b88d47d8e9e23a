// How the Redfish server reads one connection: its own socket (or TLS) stream
// under the HTTP framework, so that the bytes a request may make the server
// read and hold before it is routed are bounded. The framework reads the
// request line and the header fields without a limit on their number, and a
// line without its end without a limit on its length; a client sending
// header lines without end would fill the process's memory.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>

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
    // From a request's first byte to the end of its head, and for the whole
    // TLS handshake. Every client of the agent writes its head at once, so it
    // arrives within milliseconds; twice the read time-out leaves a loaded
    // BMC room. Without it a client sending a byte now and then, each within
    // the read time-out, holds its connection and thread for ever.
    static constexpr time_t HEAD_SECONDS = 10;
};

// The open connections of one server, each with its thread, and the rule at
// their bound. A new connection at the bound closes the one whose client has
// kept it waiting longest: one in the middle of its set-up or of a request
// (TLS handshake, first request not begun, head or body not all in) before a
// kept connection waiting for its next request. A connection the server is
// working on (computing its handshake, answering it) is never closed; when
// every open one is, the new connection is closed at once, unanswered (an
// answer over TLS needs a handshake, and that a thread). So slow clients,
// however many, cannot keep a client that sends its request at once from
// being served.
class RfConnectionTable {
public:
    // Each connection holds a socket and a thread, and while it is answered
    // one connection of the request channel: well below the open-file limit
    // the agent ships (1024), with the listener, the logs and the libraries
    // beside them. The BMC keeps a few connections at a time.
    static constexpr size_t MAX_OPEN = 256;
    // A burst: when it ends (at most one connection left open) the memory
    // its connections freed goes back to the system.
    static constexpr size_t BURST = 16;
    // How long a new connection waits for the one closed in its favour to end.
    static constexpr std::chrono::milliseconds MAKE_ROOM_WAIT{1000};

    struct Place;

    explicit RfConnectionTable(size_t maxOpen = MAX_OPEN, std::chrono::milliseconds makeRoomWait = MAKE_ROOM_WAIT)
        : maxOpen_(maxOpen), makeRoomWait_(makeRoomWait) {}
    RfConnectionTable(const RfConnectionTable&) = delete;
    RfConnectionTable& operator=(const RfConnectionTable&) = delete;

    // On the accepting thread, before the connection has a thread: its place,
    // or null when it is to be closed at once. At the bound it makes room by
    // the rule above and returns once the closed connection has ended.
    std::shared_ptr<Place> admit();
    // When the connection's thread has ended its work (the socket closed).
    void leave(const std::shared_ptr<Place>& place);

    // On the connection's thread: the socket is the place's from here until
    // detach(), before it is closed. False when the place was already taken
    // back for a newer connection.
    bool attach(Place& place, int fd);
    void detach(Place& place);
    // The connection's thread waits on its client from now (kept: for a
    // request after an answer), or has stopped waiting.
    static void waitBegins(Place& place, bool kept);
    static void waitEnds(Place& place);

    size_t open() const;

    // The place admit() gave the connection this thread is about to serve:
    // set by the thread before it serves, taken once by the server.
    static void handOver(std::shared_ptr<Place> place);
    static std::shared_ptr<Place> takeHandedOver();

private:
    // The connection to close at the bound, or null (lock held).
    Place* longestWaiting() const;

    const size_t maxOpen_;
    const std::chrono::milliseconds makeRoomWait_;
    mutable std::mutex mutex_;
    std::condition_variable left_;
    std::list<std::shared_ptr<Place>> places_;
    size_t peak_ = 0;  // most open at once since memory was last given back
    bool fullLogged_ = false;
    bool refusedLogged_ = false;
};

// One accepted connection, plain or TLS, over a non-blocking socket; every
// wait is bounded by the server's timeouts and ends when stopFd is readable.
class RfConnectionStream final : public httplib::Stream {
public:
    struct Timeouts {
        time_t readSeconds = 5;
        time_t writeSeconds = 5;
    };

    // ssl may be null (plain HTTP); the stream owns neither. Its waits on
    // the client are marked on the place, when given.
    RfConnectionStream(int fd, SSL* ssl, Timeouts timeouts, int stopFd, RfConnectionTable::Place* place = nullptr);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

    // The TLS handshake, bounded by the read and write time-outs and as a
    // whole by the head deadline.
    bool handshake();
    // Waits up to the given time for the first byte of a request (kept:
    // one after an answer).
    bool waitForRequest(time_t seconds, bool kept);

    // A request begins: its head is counted, and its deadline runs, from here.
    void beginRequest();
    // The head was read whole (the request reached routing).
    void endHead();

    // RequestLine, Head: past the head limits; HeadTime: past the deadline;
    // Line: a framing line too long.
    enum class Refusal { None, RequestLine, Head, HeadTime, Line };
    // Why the stream refused to read on (the current request's limit).
    Refusal refusal() const { return refusal_; }
    bool wroteAnything() const { return wrote_; }

private:
    using Deadline = std::chrono::steady_clock::time_point;

    // Bytes from the socket: 0 at its end, -1 on error or time-out.
    ssize_t receive(char* into, size_t size);
    // Waits up to the time, and not past the deadline when one runs; a wait
    // for bytes of the client is marked on the place.
    bool waitFor(short events, time_t seconds, bool kept = false) const;
    // How many of the size bytes at data the current request may still read.
    size_t allowance(const char* data, size_t size, bool oneByte);

    int fd_;
    SSL* ssl_;
    Timeouts timeouts_;
    int stopFd_;
    RfConnectionTable::Place* place_;
    std::optional<Deadline> deadline_;
    // Taken at the start: once the client has gone the socket has no peer.
    std::string remoteIp_;
    int remotePort_ = -1;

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

// One line of the access log, "<client> - - \"<request line>\" <status> -",
// unless it is one of the BMC's polling.
void logAccess(const std::string& client, const std::string& requestLine, int status);

// The framework's servers with this stream under them: the connection loop
// (TLS handshake, keep-alive, the bounded head, the table of connections) is
// the only thing changed.
class RfServerSocket {
public:
    RfServerSocket();
    ~RfServerSocket();
    RfServerSocket(const RfServerSocket&) = delete;
    RfServerSocket& operator=(const RfServerSocket&) = delete;

    // Ends every wait of every connection.
    void wake() const;
    int stopFd() const { return stopFd_; }
    RfConnectionTable& connections() { return connections_; }

private:
    int stopFd_;
    RfConnectionTable connections_;
};

// What both servers add to the framework's listener.
class RfListener {
public:
    // The kernel's queue of connections not yet accepted. The framework asks
    // for 5: under a flood of connections the kernel drops those past it, and
    // a client's connect then waits for its retries (up to some 30 s in all).
    // In a long queue every client waits its turn instead, while the server
    // accepts, closing the connection that waited longest for each.
    static constexpr int BACKLOG = SOMAXCONN;

    virtual ~RfListener() = default;
    // After the bind.
    virtual bool widenBacklog() = 0;
};

class RfPlainServer final : public httplib::Server, public RfListener {
public:
    explicit RfPlainServer(RfServerSocket& shared) : shared_(shared) {}
    bool widenBacklog() override { return ::listen(svr_sock_, BACKLOG) == 0; }

private:
    bool process_and_close_socket(socket_t sock) override;
    RfServerSocket& shared_;
};

class RfTlsServer final : public httplib::SSLServer, public RfListener {
public:
    RfTlsServer(const std::function<bool(SSL_CTX&)>& setup, RfServerSocket& shared)
        : httplib::SSLServer(setup), shared_(shared) {}
    bool widenBacklog() override { return ::listen(svr_sock_, BACKLOG) == 0; }

private:
    bool process_and_close_socket(socket_t sock) override;
    RfServerSocket& shared_;
};

}  // namespace kelo
