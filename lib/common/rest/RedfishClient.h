// One HTTP request of the agent to a Redfish service: the BMC's (event push,
// subscriptions, the white list, the requests made on behalf of other
// processes) and the supervisor's probe of its own Redfish server. Each
// object performs one request on a connection of its own and closes it.
//
//   RedfishClient client("GET", "https://[fe80::1%25veth]:443/redfish/v1", "", {}, std::chrono::seconds(10));
//   std::optional<RedfishResponse> response = client.request();
//
// TLS 1.2 is the lowest version offered, the server's certificate is not
// verified (the BMC presents a self-signed one). Nothing is read from the
// process environment: no proxy, no certificate store. One TLS client
// context serves the whole process, and the last session with each server is
// resumed by the next request to it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

struct RedfishResponse {
    int statusCode = 0;
    std::string body;  // the raw bytes
};

// A failure before a whole response arrived.
class RedfishClientError : public std::runtime_error {
public:
    enum class Kind {
        Timeout,     // the connection or the answer did not come in time
        Connection,  // refused, unreachable, reset, or no address
        Tls,         // the TLS handshake or stream failed
        Protocol,    // a malformed URL, request or answer
    };
    RedfishClientError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class RedfishClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Bounds on what an answer may hold.
    static constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
    static constexpr size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

    // The URL: "http" or "https", a host (an IPv6 address in brackets, its
    // zone after "%25" before an interface name or "%" before an index),
    // an optional port, the path. The timeout bounds the connection (with the
    // TLS handshake) and, once the request is sent, the wait for the answer.
    RedfishClient(std::string method, std::string url, std::string body = {}, Headers headers = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Called with the SHA-256 digest (lower-case hex) of the certificate the
    // server presented, after the handshake and before anything is sent;
    // false ends the request with a Tls error. Unset: every certificate.
    using PeerCheck = std::function<bool(const std::string& certificateDigest)>;
    void setPeerCheck(PeerCheck check) { peerCheck_ = std::move(check); }

    // The answer, whatever its status. Nothing for a method other than POST,
    // GET, DELETE and PATCH (nothing is sent), and for a TLS stream that
    // ended before the whole answer (logged at debug level). Every other
    // failure throws RedfishClientError.
    std::optional<RedfishResponse> request() const;

    struct Target {
        bool https = true;
        std::string host;  // without brackets; an IPv6 zone after "%"
        std::string port;
        std::string path;
        bool ipv6 = false;
    };
    // Throws RedfishClientError (Protocol) for a URL it cannot use.
    static Target parseUrl(const std::string& url);

    // One whole answer from the bytes readSome appends to its buffer (false
    // at the end of the stream): nothing when the stream ends before the
    // answer does; a malformed answer throws RedfishClientError (Protocol).
    using ReadSome = std::function<bool(std::string& buffer)>;
    static std::optional<RedfishResponse> readAnswer(const ReadSome& readSome);

private:
    std::string method_;
    std::string url_;
    std::string body_;
    Headers headers_;
    std::chrono::milliseconds timeout_;
    PeerCheck peerCheck_;
};

}  // namespace kelo
