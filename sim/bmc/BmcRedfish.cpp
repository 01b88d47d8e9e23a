/*
 * Plays a BMC's Redfish service over real sockets. An accept thread listens on the configured
 * address, refuses or holds connections as scripted, and gives every other one a pump thread that
 * copies bytes to an HTTPS server on loopback. That server's handler answers from scripted rules
 * first and then from the stored state, and records what it saw. As the two halves are separate,
 * the certificate can be renewed without giving up the listening port. mutex_ guards script,
 * records and Redfish state, while serverMutex_ guards the current server and its certificate;
 * start() comes first, and stop() joins the threads before it closes the descriptors they poll.
 */
#include "sim/bmc/BmcRedfish.h"

#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo::sim {
namespace {

using namespace std::chrono_literals;

std::string hex(const unsigned char* bytes, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// 32 random bytes become 64 hex digits. A failing generator throws, so no caller gets a
// predictable token.
std::string randomToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    return hex(bytes, sizeof bytes);
}

Value errorBody(const std::string& message, const std::string& extended = {}) {
    Value error = Value::object();
    error["code"] = "Base.1.0.GeneralError";
    error["message"] = message;
    // The extended info is left out altogether when there is no text for it, and is otherwise a
    // list with one entry.
    if (!extended.empty()) {
        Value info = Value::object();
        info["Message"] = extended;
        error["@Message.ExtendedInfo"] = Value::array({info});
    }
    Value body = Value::object();
    body["error"] = std::move(error);
    return body;
}

struct UrlParts {
    bool https = true;
    std::string host;
    int port = 0;
    std::string path = "/";
};

// "http(s)://host[:port][/path]" with a bracketed IPv6 host; nullopt otherwise.
std::optional<UrlParts> splitUrl(const std::string& url) {
    UrlParts parts;
    std::string rest;
    if (url.rfind("https://", 0) == 0) {
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        parts.https = false;
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) parts.path = rest.substr(slash);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        // For "[::1]:8443" the bracket closes at index 4, so the host is the three characters
        // "::1" and the port text starts at index 6.
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        parts.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            portText = authority.substr(close + 2);
        }
    } else {
        // An IPv6 host without brackets does not get through: "fe80::1" splits into "fe80" and the
        // port text ":1", which fails as a number below.
        const size_t colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    // The scheme's port is set first and stays when no port text follows, also for "host:" with
    // nothing after the colon.
    parts.port = parts.https ? 443 : 80;
    if (!portText.empty()) {
        // The number must use up the whole text, so "80a" is turned down rather than read as 80.
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), parts.port);
        if (ec != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
    }
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

// A URL that cannot be split and an exchange that fails both give a default AgentReply, so callers
// cannot tell the two apart. Anything but "GET" is sent as a POST with a JSON body.
BmcRedfish::AgentReply send(const std::string& method, const std::string& url, const httplib::Headers& headers,
                            const std::string& body) {
    const auto parts = splitUrl(url);
    if (!parts) return {};
    std::unique_ptr<httplib::ClientImpl> client;
    if (parts->https) {
        auto tls = std::make_unique<httplib::SSLClient>(parts->host, parts->port);
        // The agent may show a self-signed certificate, so the check is off and the connection
        // proceeds with whichever one it presents.
        tls->enable_server_certificate_verification(false);
        client = std::move(tls);
    } else {
        client = std::make_unique<httplib::ClientImpl>(parts->host, parts->port);
    }
    // Each limit covers its own phase, so a slow exchange can last longer than ten seconds in all.
    client->set_connection_timeout(10, 0);
    client->set_read_timeout(10, 0);
    client->set_write_timeout(10, 0);
    httplib::Result result = method == "GET" ? client->Get(parts->path.c_str(), headers)
                                             : client->Post(parts->path.c_str(), headers, body, "application/json");
    if (!result) return {};
    return {result->status, result->body};
}

}  // namespace

// ---------------------------------------------------------------- rules

RedfishRule RedfishRule::answer(std::string method, std::string path, int status, int times, std::string body) {
    // A positive times is the number of uses before the rule leaves the script; with zero or less
    // it stays until clearScript().
    RedfishRule rule;
    rule.kind = Kind::Status;
    rule.method = std::move(method);
    rule.path = std::move(path);
    rule.status = status;
    rule.body = std::move(body);
    rule.times = times;
    return rule;
}

RedfishRule RedfishRule::drop(std::string method, std::string path, int times) {
    // The status 0 is only a filler: the handler returns for a Drop rule before it looks at status
    // or body.
    RedfishRule rule = answer(std::move(method), std::move(path), 0, times);
    rule.kind = Kind::Drop;
    return rule;
}

RedfishRule RedfishRule::refuse(int times) {
    RedfishRule rule;
    rule.kind = Kind::Refuse;
    rule.times = times;
    return rule;
}

// A positive hold closes the connection after that time, while zero keeps it until stop(). No
// method or path applies, because the rule is used before a byte is read.
RedfishRule RedfishRule::hang(int times, std::chrono::milliseconds hold) {
    RedfishRule rule;
    rule.kind = Kind::Hang;
    rule.times = times;
    rule.delay = hold;
    return rule;
}

// ---------------------------------------------------------------- certificate and server

struct BmcRedfish::Certificate {
    // Both pointers are owned and freed in the destructor, so share the object through its
    // shared_ptr; a plain copy would free them twice.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Certificate() {
        // An EC key: quick to make, so a test can renew it at will.
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (!key || !cert) throw std::runtime_error("cannot make a certificate");
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
        BN_free(number);
        // X.509 counts versions from zero, so 2 stands for version 3.
        X509_set_version(cert, 2);
        // Validity starts an hour in the past, so a peer whose clock runs a little behind does not
        // see a certificate from the future. It ends 365 days ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bmc-sim"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, which makes it self-signed. Signing comes last
        // because the signature covers every field set above.
        X509_set_issuer_name(cert, name);
        if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the certificate");
    }
    ~Certificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // The SHA-256 of the whole encoded certificate, as 64 lowercase hex digits without separators.
    std::string fingerprint() const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        X509_digest(cert, EVP_sha256(), digest, &size);
        return hex(digest, size);
    }
};

// Members are destroyed in reverse order, so the certificate outlives the HTTPS server that was
// built from it. The thread must be joined before the object goes, as destroying a joinable thread
// ends the process; stopServer() does that.
struct BmcRedfish::Server {
    std::shared_ptr<Certificate> certificate;
    std::unique_ptr<httplib::SSLServer> http;
    std::thread thread;
    int port = 0;
};

BmcRedfish::BmcRedfish(Options options) : options_(std::move(options)) {}

BmcRedfish::~BmcRedfish() { stop(); }

// Does nothing while the accept thread runs. After a stop() it can be called again and then makes
// a new certificate, so the fingerprint changes, while subscriptions, records and script carry
// over.
void BmcRedfish::start() {
    if (acceptThread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    certificate_ = std::make_shared<Certificate>();
    // The HTTPS server is up before the front door listens, so the first connection already finds
    // a port to be relayed to.
    startServer();

    const bool v6 = options_.address.find(':') != std::string::npos;
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    // Allows a quick restart on the same port while connections of the last run still sit in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(options_.port);
        if (::inet_pton(AF_INET6, options_.address.c_str(), &a->sin6_addr) != 1)
            throw std::runtime_error("bad address " + options_.address);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(options_.port);
        if (::inet_pton(AF_INET, options_.address.c_str(), &a->sin_addr) != 1)
            throw std::runtime_error("bad address " + options_.address);
        length = sizeof *a;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(listenFd_, 64) != 0) {
        // The reason is read before close(), which may overwrite errno. The socket and the HTTPS
        // server are then taken down, so a later start() begins from a clean state.
        const std::string reason = std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        stopServer();
        const std::string where = v6 ? "[" + options_.address + "]" : options_.address;
        throw std::runtime_error("cannot listen on " + where + ":" + std::to_string(options_.port) + ": " + reason);
    }
    // With a configured port of 0 the kernel picks one, and only asking the socket tells which.
    length = sizeof storage;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // It must exist before the thread starts, as the accept loop and each pump poll it.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the accept thread ends first, so no new pumps appear, then the pumps, the
// held connections and the HTTPS server. The descriptors are closed last, when no thread polls
// them any more. A repeated call returns early.
void BmcRedfish::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptThread_.joinable()) return;
        stopping_ = true;
    }
    // Wakes handlers that sit out a scripted delay and callers blocked in waitFor(); both check
    // stopping_.
    changed_.notify_all();
    if (wakeFd_ >= 0) {
        // Neither the accept loop nor the pumps read this count back, so the descriptor stays
        // readable and one write wakes them all.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    // The pumps are moved out so that they are joined without mutex_. A pump takes that lock to
    // look for a drop, and joining it with the lock held would deadlock.
    std::vector<Pump> pumps;
    {
        std::lock_guard lock(mutex_);
        pumps.swap(pumps_);
    }
    for (auto& p : pumps)
        if (p.thread.joinable()) p.thread.join();
    closeHeld(true);
    stopServer();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

uint16_t BmcRedfish::port() const { return port_; }

// Empty before the first start(). The certificate is kept after stop(), so its fingerprint can
// still be read then.
std::string BmcRedfish::certificateFingerprint() const {
    std::lock_guard lock(serverMutex_);
    return certificate_ ? certificate_->fingerprint() : std::string();
}

// The new certificate is made first, so a failure there leaves the old server running. The front
// door listens throughout and port() stays the same, but a connection that arrives between the two
// servers is closed at once.
void BmcRedfish::renewCertificate() {
    auto fresh = std::make_shared<Certificate>();
    stopServer();
    {
        std::lock_guard lock(serverMutex_);
        certificate_ = std::move(fresh);
    }
    startServer();
}

// Builds the server around the current certificate, starts it, and publishes it in server_ as the
// last step. It takes serverMutex_ itself, so callers must not hold it.
void BmcRedfish::startServer() {
    auto server = std::make_unique<Server>();
    {
        std::lock_guard lock(serverMutex_);
        server->certificate = certificate_;
    }
    server->http = std::make_unique<httplib::SSLServer>(server->certificate->cert, server->certificate->key);
    if (!server->http->is_valid()) throw std::runtime_error("cannot set up the HTTPS server");
    // Runs on the HTTPS server's own threads, several at a time, so shared state is touched only
    // under mutex_.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        RedfishRecord entry;
        entry.method = request.method;
        entry.path = request.path;
        entry.token = request.get_header_value("X-Auth-Token");
        entry.host = request.get_header_value("Host");
        entry.contentType = request.get_header_value("Content-Type");
        entry.body = request.body;
        entry.at = std::chrono::steady_clock::now();

        int status = 200;
        Value body = Value::object();
        std::optional<std::string> rawBody;
        std::optional<std::string> location;
        // Scripted rules come before any token check and before the stored state, so a scripted
        // answer neither needs a token nor changes subscriptions or events.
        if (auto rule = takeRequestRule(request.method, request.path); rule && rule->kind == RedfishRule::Kind::Drop) {
            {
                std::lock_guard lock(mutex_);
                // The server's peer is the pump, so this remote port is the local port of the
                // pump's backend socket. The pump finds its own port in the set and throws the
                // answer away.
                dropping_.insert(request.remote_port);
            }
            entry.outcome = RedfishRecord::Outcome::Dropped;
            record(std::move(entry));
            return;
        } else if (rule) {
            std::unique_lock lock(mutex_);
            // The wait gives up the lock, so other requests go on meanwhile. record() notifies the
            // same condition; the predicate keeps such a wake-up from cutting the delay short.
            changed_.wait_for(lock, rule->delay, [this] { return stopping_; });
            status = rule->status;
            // Set even when the rule's text is empty, so an empty body is sent as such and not as
            // an empty JSON object.
            rawBody = rule->body;
        } else {
            std::lock_guard lock(mutex_);
            const bool eventPost = request.method == "POST" && request.path == options_.eventDestination;
            // The callback runs with mutex_ held and must not call back into a method of this
            // class that takes it. It is asked on each such request, so the token may change in
            // between.
            const std::string bmcToken = options_.bmcToken ? options_.bmcToken() : std::string();
            if (eventPost) {
                const auto event = parseJsonText(request.body);
                // Events are checked against the token handed out in subscribeToAgent(), not the
                // BMC's own. Until a subscription succeeds eventToken_ is empty and each event is
                // refused, even one sent without a token.
                if (eventToken_.empty() || entry.token != eventToken_) {
                    status = 401;
                    ++unauthorized_;
                    body = errorBody("Unauthorized");
                } else if (!event || !event->is_object()) {
                    status = 400;
                    body = errorBody("The request body is not JSON.");
                } else {
                    events_.push_back(*event);
                }
            } else if (options_.bmcToken && entry.token != bmcToken) {
                // This check applies only when a token source is configured; without one, requests
                // other than events need no token.
                status = 401;
                ++unauthorized_;
                body = errorBody("Unauthorized");
            } else if (request.path == SUBSCRIPTIONS && request.method == "POST") {
                const auto posted = parseJsonText(request.body);
                if (!posted || !posted->is_object()) {
                    status = 400;
                    body = errorBody("The request body is not JSON.");
                } else {
                    // A missing Destination reads as null, so a second subscription without one
                    // counts as a duplicate of the first.
                    const Value destination = posted->value("Destination", Value());
                    const bool known = std::any_of(subscriptions_.begin(), subscriptions_.end(), [&](const auto& s) {
                        return s.body.value("Destination", Value()) == destination;
                    });
                    if (known) {
                        status = 400;
                        body = errorBody("A general error has occurred.", "The requested resource already exists.");
                    } else {
                        // The counter only goes up, so the id of a deleted subscription is not
                        // handed out again.
                        const std::string id = std::to_string(nextSubscription_++);
                        subscriptions_.push_back({id, *posted});
                        status = 201;
                        location = std::string(SUBSCRIPTIONS) + "/" + id;
                        body["@odata.id"] = *location;
                        body["Id"] = id;
                    }
                }
            } else if (request.path == SUBSCRIPTIONS && request.method == "GET") {
                Value members = Value::array();
                for (const auto& s : subscriptions_) {
                    Value member = Value::object();
                    member["@odata.id"] = std::string(SUBSCRIPTIONS) + "/" + s.id;
                    members.push_back(std::move(member));
                }
                body["@odata.id"] = SUBSCRIPTIONS;
                body["Members@odata.count"] = members.size();
                body["Members"] = std::move(members);
            } else if (request.path.rfind(std::string(SUBSCRIPTIONS) + "/", 0) == 0 &&
                       (request.method == "GET" || request.method == "DELETE")) {
                // The extra 1 skips the slash: "/3" after the collection path gives the id "3".
                const std::string id = request.path.substr(std::strlen(SUBSCRIPTIONS) + 1);
                const auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                                             [&](const auto& s) { return s.id == id; });
                if (it == subscriptions_.end()) {
                    status = 404;
                    body = errorBody("The resource does not exist.");
                } else if (request.method == "DELETE") {
                    subscriptions_.erase(it);
                } else {
                    body = it->body;
                    body.erase("HttpHeaders");  // a BMC never shows them back
                    body["@odata.id"] = request.path;
                    body["Id"] = id;
                }
            } else if (request.method == "POST" && request.path == "/redfish/v1" + options_.smsId + "/URIWhiteList") {
                // The entry is acknowledged with 201 but not stored.
                status = 201;
            } else if (request.method == "GET" && request.path == SYSTEMS) {
                Value member = Value::object();
                member["@odata.id"] = SYSTEM;
                body["@odata.id"] = SYSTEMS;
                body["Members@odata.count"] = 1;
                body["Members"] = Value::array({member});
            } else if (request.method == "GET" && request.path == HEALTH_LOG) {
                body["@odata.id"] = HEALTH_LOG;
                body["Id"] = "Log1";
                body["Oem"] = Value::object();
                body["Oem"]["Tovane"] = Value::object();
                body["Oem"]["Tovane"]["HealthEvent"] = healthEvents_;
            } else if (request.method == "GET" && resources_.count(request.path) != 0) {
                // Looked up after the built-in paths, so a resource set for the systems collection
                // or the health log is not served.
                body = resources_.at(request.path);
            } else {
                status = 404;
                body = errorBody("The resource does not exist.");
            }
        }
        response.status = status;
        if (location) response.set_header("Location", *location);
        response.set_content(rawBody ? *rawBody : toJsonText(body), "application/json");
        entry.status = status;
        // The record is made before the answer leaves the server, so waitFor() can return before
        // the client has its reply.
        record(std::move(entry));
    };
    // The pattern matches any path, so unknown ones reach the handler too, which records them and
    // makes the 404 itself.
    for (const char* method : {"GET", "POST", "DELETE", "PATCH", "PUT"}) {
        const std::string m = method;
        if (m == "GET") server->http->Get(".*", handler);
        if (m == "POST") server->http->Post(".*", handler);
        if (m == "DELETE") server->http->Delete(".*", handler);
        if (m == "PATCH") server->http->Patch(".*", handler);
        if (m == "PUT") server->http->Put(".*", handler);
    }
    // One request per connection: a port in dropping_ then stands for a single request, and each
    // new request passes the connection rules again.
    server->http->set_keep_alive_max_count(1);
    server->port = server->http->bind_to_any_port("127.0.0.1");
    if (server->port <= 0) throw std::runtime_error("cannot bind the HTTPS server");
    // The thread gets the plain pointer because the unique_ptr moves into server_ below. The
    // object itself stays where it is until stopServer() has joined the thread.
    httplib::SSLServer* http = server->http.get();
    server->thread = std::thread([http] { http->listen_after_bind(); });
    // A stop before the server runs is lost and leaves it accepting for good.
    for (int i = 0; i < 5000 && !http->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Until this point the accept loop sees no server and closes connections instead of relaying
    // them.
    std::lock_guard lock(serverMutex_);
    server_ = std::move(server);
}

// Takes the server out under the lock, then stops and joins it without the lock. The accept loop
// needs serverMutex_ for each connection and would otherwise stall behind a slow handler. Without
// a server it does nothing.
void BmcRedfish::stopServer() {
    std::unique_ptr<Server> server;
    {
        std::lock_guard lock(serverMutex_);
        server = std::move(server_);
    }
    if (!server) return;
    server->http->stop();
    if (server->thread.joinable()) server->thread.join();
}

// ---------------------------------------------------------------- front door

void BmcRedfish::acceptLoop() {
    while (true) {
        // Poll waits without limit at -1. Held connections shorten that to the nearest deadline:
        // with 250 and 900 ms left it becomes 250.
        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            const auto now = std::chrono::steady_clock::now();
            for (const auto& [fd, until] : held_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
                // A connection held until stop() has a deadline at the end of the clock's range.
                // The cap of 3,600,000 ms keeps it within an int, at the price of one idle turn an
                // hour; a deadline already past gives 0.
                const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 3600 * 1000));
                if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
            }
        }
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        closeHeld(false);
        if (ready < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        // A timeout or an interrupted poll leaves revents at zero and simply starts the next turn.
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        RedfishRecord entry;
        entry.at = std::chrono::steady_clock::now();
        // The rule is used up on accept, before TLS begins, so records of refused and hung
        // connections carry no method or path.
        const auto rule = takeConnectionRule();
        if (rule && rule->kind == RedfishRule::Kind::Refuse) {
            // Reset rather than a polite close, as a refusing peer does.
            linger hard{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(client);
            entry.outcome = RedfishRecord::Outcome::Refused;
            record(std::move(entry));
            continue;
        }
        if (rule && rule->kind == RedfishRule::Kind::Hang) {
            const auto until = rule->delay.count() > 0 ? std::chrono::steady_clock::now() + rule->delay
                                                       : SteadyTime::max();
            entry.outcome = RedfishRecord::Outcome::Hung;
            record(std::move(entry));
            std::lock_guard lock(mutex_);
            // held_ now owns the socket. Nothing reads from it, so the client is connected but its
            // TLS handshake gets no answer. The record is made before the lock is taken, because
            // record() takes mutex_ itself.
            held_.emplace_back(client, until);
            continue;
        }
        // The port is read anew for each connection, because a renewed server may sit on another
        // one.
        int backendPort = 0;
        {
            std::lock_guard lock(serverMutex_);
            if (server_) backendPort = server_->port;
        }
        const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(backendPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (backend < 0 || backendPort == 0 ||
            ::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // With no server to reach, the client is closed and no record is made.
            if (backend >= 0) ::close(backend);
            ::close(client);
            continue;
        }
        // Both directions send at once, so small TLS messages are not held back to be merged.
        const int yes = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ::setsockopt(backend, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::lock_guard lock(mutex_);
        // The pumps that ended are joined here, so a long run keeps no dead threads.
        for (auto it = pumps_.begin(); it != pumps_.end();) {
            // Joining under mutex_ cannot block here: the flag is set after pump() has returned,
            // and the thread takes no lock after that.
            if (it->done->load()) {
                it->thread.join();
                it = pumps_.erase(it);
            } else {
                ++it;
            }
        }
        // The flag is shared with the thread rather than kept inside the Pump, whose place in
        // memory changes when the vector grows or erases.
        auto done = std::make_shared<std::atomic<bool>>(false);
        pumps_.push_back({std::thread([this, client, backend, done] {
                              pump(client, backend);
                              done->store(true);
                          }),
                          done});
    }
}

// Copies still encrypted bytes both ways until either side closes, an answer is to be dropped, or
// stop() is called. It owns both sockets and closes them at the end.
void BmcRedfish::pump(int client, int backend) {
    char buffer[16384];
    bool open = true;
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    // This is the port the handler sees as remote_port. If it cannot be read, -1 matches no entry
    // in dropping_.
    const int ownPort = ::getsockname(backend, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 ? ntohs(own.sin_port) : -1;
    // The server's answer comes after its handler ran, so a drop is known by then.
    const auto dropped = [&] {
        std::lock_guard lock(mutex_);
        // Erasing the mark as it is found keeps it from hitting a later connection that gets the
        // same port.
        return dropping_.erase(ownPort) != 0;
    };
    while (open) {
        pollfd fds[3] = {{client, POLLIN, 0}, {backend, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 3, 1000) < 0 && errno != EINTR) break;
        if (fds[2].revents) break;
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-up and error flags count too; recv() then returns zero or less, which ends the
            // pump.
            if (!fds[i].revents) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // Handshake bytes from the server pass, since the handler has not run by then. Once it
            // has marked a drop, the next bytes are discarded and the client sees the connection
            // end without an answer.
            if (n <= 0 || (i == 1 && dropped())) {
                open = false;
                break;
            }
            const int to = i == 0 ? backend : client;
            ssize_t done = 0;
            while (done < n) {
                // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // vanished peer into an error return instead of a signal that would end the
                // process.
                const ssize_t w = ::send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                done += w;
            }
        }
    }
    ::close(client);
    ::close(backend);
}

// The accept loop passes false to release those whose time is up; stop() passes true to release
// the rest, including those without a deadline.
void BmcRedfish::closeHeld(bool all) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
        if (all || it->second <= now) {
            ::close(it->first);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------- state

void BmcRedfish::setResource(const std::string& path, Value body) {
    std::lock_guard lock(mutex_);
    resources_[path] = std::move(body);
}

void BmcRedfish::setHealthEvents(Value events) {
    std::lock_guard lock(mutex_);
    healthEvents_ = std::move(events);
}

std::vector<BmcRedfish::Subscription> BmcRedfish::subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
}

// Uses the same id counter as a posted subscription but skips the check for a Destination that is
// already known.
std::string BmcRedfish::addSubscription(Value body) {
    std::lock_guard lock(mutex_);
    const std::string id = std::to_string(nextSubscription_++);
    subscriptions_.push_back({id, std::move(body)});
    return id;
}

std::vector<Value> BmcRedfish::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Counts wrong tokens on events and on other requests together. A scripted 401 is not included.
int BmcRedfish::unauthorizedCount() const {
    std::lock_guard lock(mutex_);
    return unauthorized_;
}

void BmcRedfish::record(RedfishRecord entry) {
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(entry));
    }
    // Notified after the lock is released, so a woken waiter can take it right away.
    changed_.notify_all();
}

std::vector<RedfishRecord> BmcRedfish::requests() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<RedfishRecord> BmcRedfish::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RedfishRecord> matching;
    for (const auto& r : records_)
        if (r.method == method && r.path == path) matching.push_back(r);
    return matching;
}

// Refused, hung and dropped entries count as well. Taken before an action, the number serves as
// the from index of waitFor().
size_t BmcRedfish::requestCount() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

// Indexes start at 0 again, so a from value taken earlier no longer fits.
void BmcRedfish::clearRequests() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::optional<RedfishRecord> BmcRedfish::waitFor(const std::function<bool(const RedfishRecord&)>& accept,
                                                 std::chrono::milliseconds timeout, size_t from) const {
    std::unique_lock lock(mutex_);
    std::optional<RedfishRecord> found;
    // Records already there are checked before any waiting. accept runs under mutex_, so it must
    // not call this object's locking methods, and it may see the same record again after each
    // wake-up. A timeout or a stop gives nullopt.
    changed_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < records_.size(); ++i) {
            if (accept(records_[i])) {
                found = records_[i];
                return true;
            }
        }
        return stopping_;
    });
    return found;
}

// ---------------------------------------------------------------- script

void BmcRedfish::script(RedfishRule rule) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(rule));
}

void BmcRedfish::clearScript() {
    std::lock_guard lock(mutex_);
    script_.clear();
}

std::optional<RedfishRule> BmcRedfish::takeConnectionRule() {
    std::lock_guard lock(mutex_);
    for (auto it = script_.begin(); it != script_.end(); ++it) {
        if (it->kind == RedfishRule::Kind::Status || it->kind == RedfishRule::Kind::Drop) continue;
        // Copied before the count goes down, as the erase would destroy the rule. With times 2 the
        // first use leaves 1 and the second erases it; a rule at 0 is not counted.
        RedfishRule rule = *it;
        if (it->times > 0 && --it->times == 0) script_.erase(it);
        return rule;
    }
    return std::nullopt;
}

std::optional<RedfishRule> BmcRedfish::takeRequestRule(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = script_.begin(); it != script_.end(); ++it) {
        if (it->kind != RedfishRule::Kind::Status && it->kind != RedfishRule::Kind::Drop) continue;
        // An empty method or path matches anything. The first match in script order wins, so a
        // broad rule placed early hides a narrower one behind it.
        if (!it->method.empty() && it->method != method) continue;
        if (!it->path.empty() && it->path != path) continue;
        RedfishRule rule = *it;
        if (it->times > 0 && --it->times == 0) script_.erase(it);
        return rule;
    }
    return std::nullopt;
}

// Returns an empty string on success and otherwise the reason. Rules are gathered in a separate
// list first, so one bad rule leaves the script as it was.
std::string BmcRedfish::scriptFromJson(const Value& rules) {
    if (!rules.is_array()) return "the script is not a list";
    std::vector<RedfishRule> taken;
    for (const auto& r : rules) {
        if (!r.is_object()) return "a rule is not an object";
        const Value action = r.value("action", Value("status"));
        RedfishRule rule;
        if (action == "status") rule.kind = RedfishRule::Kind::Status;
        else if (action == "drop") rule.kind = RedfishRule::Kind::Drop;
        else if (action == "refuse") rule.kind = RedfishRule::Kind::Refuse;
        else if (action == "hang") rule.kind = RedfishRule::Kind::Hang;
        else return "unknown action " + toDisplayText(action);
        const auto text = [&](const char* key, std::string& out) {
            const auto it = r.find(key);
            // An absent member keeps the rule's default and is fine; only one of the wrong type
            // fails.
            if (it == r.end()) return true;
            if (!it->is_string()) return false;
            out = it->get<std::string>();
            return true;
        };
        const auto number = [&](const char* key, auto& out) {
            const auto it = r.find(key);
            if (it == r.end()) return true;
            // Only JSON integers pass: 3 is taken, while 3.0 and "3" are refused.
            if (!it->is_number_integer()) return false;
            out = it->get<std::decay_t<decltype(out)>>();
            return true;
        };
        int64_t delayMs = 0;
        if (!text("method", rule.method) || !text("path", rule.path) || !text("body", rule.body) ||
            !number("code", rule.status) || !number("times", rule.times) || !number("delayMs", delayMs) ||
            delayMs < 0) {
            return "a rule has a member of the wrong type";
        }
        // A status rule waits this long before it answers and a hang rule holds the connection
        // this long, with 0 meaning until stop(). Drop and refuse rules do not use it.
        rule.delay = std::chrono::milliseconds(delayMs);
        taken.push_back(std::move(rule));
    }
    // The new rules go behind those already scripted, which still match first.
    for (auto& rule : taken) script(std::move(rule));
    return {};
}

// ---------------------------------------------------------------- the BMC as a client

BmcRedfish::AgentReply BmcRedfish::subscribeToAgent(const std::string& agentUrl, const std::string& agentToken) {
    const std::string token = randomToken();
    Value header = Value::object();
    header["X-Auth-Token"] = token;
    Value body = Value::object();
    body["Destination"] = options_.eventDestination;
    body["EventTypes"] = Value::array({"ResourceAdded", "ResourceUpdated", "ResourceRemoved"});
    body["HttpHeaders"] = Value::array({header});
    body["Protocol"] = "Redfish";
    body["Context"] = "BMC";
    // Sent without mutex_ held, since the agent may call this simulator before it replies and the
    // handler needs that lock.
    const AgentReply reply = send("POST", agentUrl + "/redfish/v1" + options_.smsId + "/EventService/Subscriptions",
                                  {{"X-Auth-Token", agentToken}}, toJsonText(body));
    // The new token counts only after a 200, so a failed attempt leaves the earlier one valid. An
    // event that arrives before this point is still checked against the earlier token.
    if (reply.status == 200) {
        std::lock_guard lock(mutex_);
        eventToken_ = token;
    }
    return reply;
}

std::string BmcRedfish::eventToken() const {
    std::lock_guard lock(mutex_);
    return eventToken_;
}

BmcRedfish::AgentReply BmcRedfish::pushToAgent(bool alert, const Value& body) {
    const std::string suffix = alert ? "EventReceiverAlert" : "EventReceiver";
    std::optional<Value> chosen;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : subscriptions_) {
            const Value destination = s.body.value("Destination", Value());
            if (!destination.is_string()) continue;
            const std::string& text = destination.get_ref<const std::string&>();
            // Compares the end of the address, so one ending in "EventReceiverAlert" does not pass
            // for "EventReceiver". The loop runs on after a hit, so the latest matching
            // subscription wins.
            if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
                chosen = s.body;
        }
    }
    // Without a fitting subscription nothing is sent, and the reply is the same default one as for
    // a failed exchange.
    if (!chosen) return {};
    httplib::Headers headers;
    const Value list = chosen->value("HttpHeaders", Value());
    // The subscriber's headers are taken from a single object with text values; a list or a
    // missing member adds none.
    if (list.is_object()) {
        for (const auto& [key, value] : list.items())
            if (value.is_string()) headers.emplace(key, value.get<std::string>());
    }
    return send("POST", (*chosen)["Destination"].get<std::string>(), headers, toJsonText(body));
}

BmcRedfish::AgentReply BmcRedfish::getFromAgent(const std::string& url, const std::string& token) {
    return send("GET", url, {{"X-Auth-Token", token}}, {});
}

}  // namespace kelo::sim
