// The local request channel: TLS 1.2 over TCP on 127.0.0.1, one request and
// one reply per connection. The collector service runs the one Server; every
// other process reaches it through a Client (usually through the stubs of
// LibRESTfulAdapter, which build the request record and parse the reply).
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelo::KeloSocket {

inline constexpr std::string_view host = "localhost";  // bound and reached as 127.0.0.1
inline constexpr int maxLink = 100;
inline constexpr size_t dataLength = 1024;
inline constexpr size_t maxDataLen = 38912;  // 38 chunks
inline constexpr std::string_view overStr = ";;over;";
// The largest request the server reads, end marker included (256 chunks).
// The largest requests of the agent's clients are the BMC's bodies that the
// Redfish server passes on (configuration PATCHes, posted events and
// alerts, subscriptions): a few KiB, and still far below this bound when
// every character of a body is written as a six-byte escape. A larger
// request is answered "Request data is invalid." without being read on.
inline constexpr size_t maxRequestLen = 256 * 1024;
// The bytes that all requests still being read may hold at once: sixteen
// requests of the largest size.
inline constexpr size_t maxPendingRequestBytes = 16 * maxRequestLen;
inline constexpr std::string_view REQUEST_INVALID_TEXT = "Request data is invalid.";
inline constexpr int64_t DEFAULT_PORT = 8091;
inline constexpr std::string_view CERTIFICATE_FILE = "config/socket_crt/socket.crt";

// The port of config/Kelo.ini (section Kelo_System, Kelo_socket_port); a
// missing or non-numeric value counts as 8091. The Zil service and the log
// collector pass useCache.
int64_t configuredPort(bool useCache = false);

// How a reply text reads: "" is null, then JSON, then the printed form
// (a tuple as a list), then the text itself.
Value parseReplyText(const std::string& text);

// The text the server sends for a dispatcher result: JSON for an object, the
// printed form for a list, "None" for null.
std::string replyText(const Value& result);
// Whether the server can send a dispatcher result as it stands; a longer one
// is answered 500 with this text instead.
bool replyFits(const Value& result);
inline constexpr std::string_view RESPONSE_TOO_LONG_TEXT = "Response data is too long.";

// Who sent a request, as the server found out from the kernel.
struct Peer {
    std::optional<uid_t> uid;
    // Root or the configured agent user (Kelo_user): the only callers that
    // may use the methods that need no token.
    bool trusted = false;

    // A call made inside the collector service itself.
    static Peer inProcess() { return {0, true}; }
};

// Takes the request text and returns the result to send back.
using Callback = std::function<Value(const std::string& request, const Peer& peer)>;

using Timeout = std::chrono::milliseconds;
// For calls that wait for as long as the server works (a timer start).
inline constexpr Timeout WAIT_FOREVER = Timeout::max();

class Client {
public:
    struct Options {
        // Offer the last session of this client to the server (TLS session
        // resumption); off only to measure full handshakes.
        bool resumeSessions = true;
        Clock* clock = &Clock::real();
    };

    Client();
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The process's client, which LibRESTfulAdapter uses.
    static Client& process();

    // Sets the port and reads the cipher suites of tls.ini. Every client
    // trusts only config/socket_crt/socket.crt and reads it again whenever
    // the file is replaced; with verifyCa this call also waits up to 60 s
    // for the file to exist. The process's client, once set up, also serves
    // the foundation's channel calls (the debug levels of a process that
    // does not run as root).
    ResultPair initClient(int64_t port, bool verifyCa = false);

    // One connection: [0, reply text], [errno, "Connect server failed."],
    // [404, "Certificate Error."] or [440, "Runtime environment error."].
    // The whole call ends within timeout.
    ResultPair sendMsg(std::string_view message, Timeout timeout) const;

    int64_t socketPort() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Server {
public:
    static constexpr std::chrono::seconds CHECK_SOCKET_INTERVAL{60};
    static constexpr int SOCKET_RECOVER_MAX_CNT = 5;

    struct Options {
        Clock* clock = &Clock::real();  // the channel check's 60 s sleeps
        // Real-time pauses, shortened only by tests.
        std::chrono::milliseconds acceptPause{100};
        std::chrono::milliseconds startWait{2000};
        std::chrono::milliseconds exitPause{500};
        // Bound on a connection's handshake and request read, and on writing its reply.
        std::chrono::milliseconds ioTimeout{10000};
        size_t requestLimit = maxRequestLen;
        size_t pendingRequestBytes = maxPendingRequestBytes;
    };

    Server();
    explicit Server(Options options);
    ~Server();  // stops and joins every thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The collector service's server.
    static Server& process();

    // [0, "Socket server start successfully."] or [1, text]. A fresh start
    // (reInit false) makes a new certificate and rewrites socket.crt; a
    // restart keeps the TLS context, the certificate and the file.
    ResultPair initServer(const Value& port, Callback callback, bool reInit = false);
    // Asks the accept loop to end; wakes a blocked accept. A request being
    // served still gets its reply.
    void stopServer();
    // Whether the accept loop's thread runs.
    bool isRunning() const;

    // Set when a trusted client refused the server's certificate; never cleared.
    bool getKELOCertificateError() const;

    bool getSocketBlocked() const;
    void setSocketBlocked(bool blocked);
    void resetSocketBlockFlag();
    int getSocketRecoverCnt() const;

    // The port of the running listener (useful when started on port 0).
    int boundPort() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::KeloSocket
