/*
 * Sends one HTTP/1.1 request over TCP or TLS and reads the whole answer under deadlines. request()
 * checks the URL and headers, builds the message, opens a Connection and passes its readSome to
 * AnswerReader, which finds the end of the body from chunks, a length or the end of the stream.
 * Failures are thrown as RedfishClientError with a kind; an empty result means an unlisted method
 * or a TLS stream that broke off without its close notice. The one state requests share is
 * ClientTls, whose mutex guards the kept sessions. A session is stored only after a whole answer,
 * so keepSession() has to stay the last step.
 */
#include "lib/common/rest/RedfishClient.h"

#include "lib/common/foundation/values/AddressFormat.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/log/Log.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo {
namespace {

using Kind = RedfishClientError::Kind;
using SteadyTime = std::chrono::steady_clock::time_point;

log::Logger& logger() { return log::commonLogger(); }

// Does not return, so the code after a failed check can rely on the condition that was checked.
[[noreturn]] void fail(Kind kind, const std::string& what) { throw RedfishClientError(kind, what); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can have.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A header name or value that could end the line it is written on.
bool breaksLine(std::string_view text) { return text.find_first_of("\r\n", 0) != std::string_view::npos; }

// Never negative, because poll takes a negative timeout as "wait for ever". A passed deadline
// gives 0, with which poll still reports a descriptor that is ready now. The upper bound of one
// day, 86400000 ms, keeps the result within an int.
int remainingMs(SteadyTime deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

// Waits until the descriptor is ready for events; Timeout when the deadline passes.
void waitReady(int fd, short events, SteadyTime deadline, const char* what) {
    // The time left is worked out again on each turn, so signals that interrupt poll cannot
    // stretch the wait beyond the deadline.
    while (true) {
        pollfd p{fd, events, 0};
        const int ms = remainingMs(deadline);
        const int rc = ::poll(&p, 1, ms);
        // An error or hang-up on the descriptor also counts as ready; the caller's next socket
        // call then reports what happened.
        if (rc > 0) return;
        if (rc == 0) fail(Kind::Timeout, std::string(what) + " timed out");
        if (errno != EINTR) fail(Kind::Connection, std::string(what) + ": " + std::strerror(errno));
    }
}

// Closes its descriptor at the end of the scope, which covers each continue and throw in
// connectSocket. A copy would close the same descriptor twice, so ownership is moved by swapping
// the number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Returns the oldest error in this thread's OpenSSL queue and empties the rest. An entry left
// behind could make SSL_get_error misjudge a later call on the same thread.
std::string sslErrorText() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "TLS failure";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    return buffer;
}

// One client context for the process life, and the last session of each
// server, so that a repeated request (the supervisor's probe every few
// seconds) resumes instead of costing the server a full handshake.
class ClientTls {
public:
    // Never destroyed: requests may still run on other threads while
    // statics are destroyed at exit.
    static ClientTls& instance() {
        static ClientTls* const tls = new ClientTls;
        return *tls;
    }

    SSL_CTX* context() const { return context_; }

    // A new reference to the server's last session, or null.
    SSL_SESSION* session(const std::string& server) {
        // The extra reference is taken under the lock; otherwise keep() on another thread could
        // free the session between the lookup and its use.
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(server);
        if (found == sessions_.end()) return nullptr;
        SSL_SESSION_up_ref(found->second);
        return found->second;
    }
    // Takes the reference; null forgets the server's session.
    void keep(const std::string& server, SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        // The server's old entry goes first, so replacing one of eight known servers leaves seven
        // and pushes out no other.
        const auto found = sessions_.find(server);
        if (found != sessions_.end()) {
            SSL_SESSION_free(found->second);
            sessions_.erase(found);
        }
        if (!session) return;
        // Servers come and go with the BMC's addresses; a few are enough.
        if (sessions_.size() >= MAX_SERVERS) {
            // The entry dropped is the first in key order, not the oldest one. The map owns one
            // reference to each session, so it is released before the erase.
            SSL_SESSION_free(sessions_.begin()->second);
            sessions_.erase(sessions_.begin());
        }
        sessions_.emplace(server, session);
    }

private:
    static constexpr size_t MAX_SERVERS = 8;

    ClientTls() {
        context_ = SSL_CTX_new(TLS_client_method());
        // A failed creation leaves the context null, and handshake() turns that into a Tls error
        // on each request.
        if (!context_) return;
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    }
    SSL_CTX* context_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

// The connection: a TCP socket, with TLS over it for https.
class Connection {
public:
    // When a step here throws, the destructor below does not run, but the members already built
    // are still released: the SSL object is freed and the socket closed, without a TLS close.
    Connection(const RedfishClient::Target& target, SteadyTime deadline, const RedfishClient::PeerCheck& peerCheck) {
        connectSocket(target, deadline);
        if (target.https) {
            handshake(target, deadline);
            // Before a byte of the request (and its token) goes out.
            if (peerCheck && !peerCheck(peerDigest())) fail(Kind::Tls, "the peer's certificate was refused");
        }
    }
    ~Connection() {
        if (ssl_) {
            // A polite close; the peer may already be gone.
            SSL_shutdown(ssl_.get());
        }
    }

    void writeAll(std::string_view data, SteadyTime deadline) {
        size_t done = 0;
        while (done < data.size()) {
            if (ssl_) {
                size_t written = 0;
                // After a wait the same pointer and length are passed again, because done has not
                // moved; OpenSSL demands this of a repeated write.
                const int rc = SSL_write_ex(ssl_.get(), data.data() + done, data.size() - done, &written);
                if (rc == 1) {
                    done += written;
                    continue;
                }
                waitTls(SSL_get_error(ssl_.get(), rc), deadline, "write");
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without
                // it SIGPIPE would by default end the process. A short send only advances done,
                // and the loop sends the rest.
                const ssize_t n = ::send(fd_.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    waitReady(fd_.fd, POLLOUT, deadline, "write");
                } else if (n < 0 && errno != EINTR) {
                    fail(Kind::Connection, std::string("write: ") + std::strerror(errno));
                }
            }
        }
    }

    // Appends what arrives to out; false at the end of the stream.
    bool readSome(std::string& out, SteadyTime deadline) {
        char buffer[16384];
        while (true) {
            if (ssl_) {
                size_t got = 0;
                // Cleared so that a zero after the read really means the system reported no error.
                // The end-of-stream test below depends on it, and a stale value would turn a plain
                // close into a failure.
                errno = 0;
                const int rc = SSL_read_ex(ssl_.get(), buffer, sizeof(buffer), &got);
                if (rc == 1) {
                    out.append(buffer, got);
                    return true;
                }
                const int error = SSL_get_error(ssl_.get(), rc);
                if (error == SSL_ERROR_ZERO_RETURN) return false;
                // Only peeked at, so that the entry is still queued for the error text if
                // waitTls() has to fail with it.
                const unsigned long code = ERR_peek_error();
                // The peer closed without the TLS close notice.
                if ((error == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
                    (error == SSL_ERROR_SYSCALL && code == 0 && errno == 0)) {
                    ERR_clear_error();
                    // Reported as an end of stream and not as a failure, since the reader may
                    // already hold all it needs. request() looks at this flag only when the answer
                    // was incomplete.
                    unexpectedEof_ = true;
                    return false;
                }
                waitTls(error, deadline, "read");
            } else {
                // Reading is tried before waiting, so data that has already arrived costs no poll.
                // An interrupted call goes round the loop again.
                const ssize_t n = ::recv(fd_.fd, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    out.append(buffer, static_cast<size_t>(n));
                    return true;
                }
                if (n == 0) return false;
                if (errno == EAGAIN || errno == EWOULDBLOCK) waitReady(fd_.fd, POLLIN, deadline, "read");
                else if (errno != EINTR) fail(Kind::Connection, std::string("read: ") + std::strerror(errno));
            }
        }
    }

    // The TLS stream ended without its close notice.
    bool unexpectedEof() const { return unexpectedEof_; }

    // Keeps the session for the next request to the same server: only once
    // the peer was accepted and a whole answer came over it.
    void keepSession() {
        // SSL_get1_session returns a reference of its own, which keep() takes over. With TLS 1.3
        // the server sends its tickets after the handshake, so a session taken right after
        // connecting could not yet be resumed.
        if (ssl_) ClientTls::instance().keep(server_, SSL_get1_session(ssl_.get()));
    }

private:
    // Tries the resolved addresses in order until one connects. They share one deadline: a refused
    // address leads to the next, but a timeout throws and ends the search.
    void connectSocket(const RedfishClient::Target& target, SteadyTime deadline) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port is already a decimal number from parseUrl(), so no service name has to be
        // looked up.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
        if (rc != 0 || !found) fail(Kind::Connection, "cannot resolve " + target.host + ": " + gai_strerror(rc));
        // Owns the list from here on, so it is also freed when a wait below throws.
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
        std::string lastError = "no address";
        for (const addrinfo* a = found; a; a = a->ai_next) {
            Fd fd;
            // Non-blocking, so that connect, the handshake, reads and writes return at once and
            // the deadline in waitReady() decides how long to wait. SOCK_CLOEXEC keeps the socket
            // out of programs this process starts.
            fd.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd.fd < 0) {
                lastError = std::strerror(errno);
                continue;
            }
            if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    lastError = std::strerror(errno);
                    continue;
                }
                waitReady(fd.fd, POLLOUT, deadline, "connect");
                // Writable only means that the attempt has ended. SO_ERROR holds its outcome, and
                // 0 stands for a connection.
                int error = 0;
                socklen_t length = sizeof(error);
                ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    // The kernel may give up before the deadline does; that is reported with the
                    // same kind as a wait that ran out.
                    if (error == ETIMEDOUT) fail(Kind::Timeout, "connect timed out");
                    lastError = std::strerror(error);
                    continue;
                }
            }
            // fd_ still holds -1, so after the swap the local object has nothing to close.
            std::swap(fd_.fd, fd.fd);
            return;
        }
        fail(Kind::Connection, "connect to " + target.host + " failed: " + lastError);
    }

    void handshake(const RedfishClient::Target& target, SteadyTime deadline) {
        ClientTls& tls = ClientTls::instance();
        if (!tls.context()) fail(Kind::Tls, sslErrorText());
        ssl_.reset(SSL_new(tls.context()));
        // SSL_set_fd does not take over the descriptor; fd_ remains the one that closes it.
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.fd) != 1) fail(Kind::Tls, sslErrorText());
        // A name, not an address, goes into the server name indication.
        const std::string bare = target.host.substr(0, target.host.find('%'));
        if (!target.ipv6 && !AddressFormat::isIPv4(bare) && !AddressFormat::isIPv6(bare)) {
            SSL_set_tlsext_host_name(ssl_.get(), target.host.c_str());
        }
        server_ = target.host + "|" + target.port;
        if (SSL_SESSION* last = tls.session(server_)) {
            // SSL_set_session takes a reference of its own, so the one from session() is released
            // at once. The session is only an offer: a server that declines it gets a full
            // handshake.
            SSL_set_session(ssl_.get(), last);
            SSL_SESSION_free(last);
        }
        // On a non-blocking socket the handshake stops whenever it needs the peer. Each turn waits
        // for the direction OpenSSL asks for and calls SSL_connect again, within the deadline that
        // also covered the connect.
        while (true) {
            const int rc = SSL_connect(ssl_.get());
            if (rc == 1) return;
            waitTls(SSL_get_error(ssl_.get(), rc), deadline, "handshake");
        }
    }

    // The SHA-256 digest of the peer's certificate (DER), lower-case hex;
    // empty when it presented none.
    std::string peerDigest() const {
        X509* peer = SSL_get1_peer_certificate(ssl_.get());
        if (!peer) return {};
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        const int ok = X509_digest(peer, EVP_sha256(), digest, &size);
        X509_free(peer);
        // A digest that cannot be computed looks to the peer check the same as a missing
        // certificate: an empty text.
        if (ok != 1) return {};
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            // High half first, so the byte 0xA7 becomes "a7" and the 32 bytes of SHA-256 give 64
            // characters.
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 0xF];
        }
        return text;
    }

    // Returns only when the call that stopped can be repeated, and throws for everything else. The
    // direction comes from OpenSSL and not from the operation, as a TLS read may have to send and
    // a write may have to receive.
    void waitTls(int error, SteadyTime deadline, const char* what) {
        if (error == SSL_ERROR_WANT_READ) return waitReady(fd_.fd, POLLIN, deadline, what);
        if (error == SSL_ERROR_WANT_WRITE) return waitReady(fd_.fd, POLLOUT, deadline, what);
        // errno is used only when the OpenSSL queue is empty; a queued entry says more and goes
        // into the Tls error below.
        if (error == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) {
            fail(Kind::Connection, std::string(what) + ": " + std::strerror(errno));
        }
        fail(Kind::Tls, std::string(what) + ": " + sslErrorText());
    }

    // Declared before ssl_ so that it is destroyed after it: the SSL object is freed while its
    // socket is still open.
    Fd fd_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string server_;  // host|port, the key of its kept session
    bool unexpectedEof_ = false;
};

struct Head {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    // Names are stored in lower case, so the name asked for must be too. Of a repeated header the
    // first value is returned.
    const std::string* find(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return &value;
        return nullptr;
    }
};

std::string trimmed(std::string_view text) {
    size_t start = 0, end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return std::string(text.substr(start, end - start));
}

// Expects the head without its blank line but with the line end of the last header. Throws
// Protocol for a status line or header it cannot read.
Head parseHead(std::string_view text) {
    Head head;
    size_t lineEnd = text.find("\r\n");
    const std::string_view statusLine = text.substr(0, lineEnd);
    // "HTTP/1.1 200 OK"
    if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" || statusLine.find(' ') == std::string_view::npos)
        fail(Kind::Protocol, "malformed status line");
    const size_t space = statusLine.find(' ');
    const std::string_view code = statusLine.substr(space + 1, 3);
    // The status must end the line or be followed by a blank, so "HTTP/1.1 2000" is refused
    // instead of being read as 200.
    if (!CommonUtil::allDigits(code) || (statusLine.size() > space + 4 && statusLine[space + 4] != ' '))
        fail(Kind::Protocol, "malformed status line");
    std::from_chars(code.data(), code.data() + code.size(), head.status);
    // Stops when nothing follows the last line end. For "HTTP/1.1 200 OK", a line end, "A: b" and
    // a line end, the size is 23: the first turn starts at 17 and finds the next line end at 21,
    // and 21 + 2 is no longer below 23.
    while (lineEnd != std::string_view::npos && lineEnd + 2 < text.size()) {
        const size_t start = lineEnd + 2;
        lineEnd = text.find("\r\n", start);
        const std::string_view line = text.substr(start, lineEnd == std::string_view::npos ? text.npos : lineEnd - start);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) fail(Kind::Protocol, "malformed header line");
        // Split at the first colon, so a value may contain further ones.
        head.headers.emplace_back(lowered(trimmed(line.substr(0, colon))), trimmed(line.substr(colon + 1)));
    }
    return head;
}

// The answer's transfer codings (every Transfer-Encoding line, in order)
// are "chunked" alone. Only a last coding of exactly "chunked" frames the
// body as chunks (RFC 9112 6.1); any other coding this client sent no TE
// for, and one it cannot undo would reach the caller as the body.
bool chunkedOnly(const Head& head) {
    std::vector<std::string> codings;
    for (const auto& [name, value] : head.headers) {
        if (name != "transfer-encoding") continue;
        for (std::string& coding : CommonUtil::httpListLowered(value)) codings.push_back(std::move(coding));
    }
    return codings.size() == 1 && codings[0] == "chunked";
}

// Accepts a number only if it fills the whole text. Empty text, signs, blanks, a "0x" prefix,
// trailing characters and values too big for size_t all give none.
std::optional<size_t> parseSize(std::string_view text, int base) {
    size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Reads one whole answer from what readSome appends.
class AnswerReader {
public:
    // Only a reference to the callback is kept, so the callback must outlive the reader;
    // readAnswer() uses the reader up within one expression.
    explicit AnswerReader(const RedfishClient::ReadSome& readSome) : readSome_(readSome) {}

    // Gives none when the stream ends before the answer is whole, and throws when what arrived
    // breaks the protocol or a limit.
    std::optional<RedfishResponse> read() {
        while (true) {
            const size_t headEnd = fill("\r\n\r\n", RedfishClient::MAX_HEAD_BYTES, "answer head too large");
            if (headEnd == std::string::npos) return std::nullopt;
            // The + 2 keeps the line end of the last header for parseHead(); the erase below takes
            // all four bytes, so the buffer then starts with the body or the next head.
            const Head head = parseHead(std::string_view(buffer_).substr(0, headEnd + 2));
            buffer_.erase(0, headEnd + 4);
            // Interim answers (100 Continue) come before the real one.
            if (head.status >= 100 && head.status < 200) continue;
            RedfishResponse response;
            response.statusCode = head.status;
            // These two have no body whatever their headers say, so waiting for an announced
            // length would fail or run into the deadline.
            if (head.status == 204 || head.status == 304) return response;
            // Tested before Content-Length because a transfer coding overrides a length when an
            // answer carries both.
            if (head.find("transfer-encoding")) {
                if (!chunkedOnly(head)) fail(Kind::Protocol, "unsupported transfer coding");
                if (!readChunked(response.body)) return std::nullopt;
                return response;
            }
            if (const std::string* length = head.find("content-length")) {
                const auto size = parseSize(*length, 10);
                if (!size) fail(Kind::Protocol, "malformed Content-Length");
                // Checked before reading, so an oversized answer is refused on its announcement
                // alone.
                if (*size > RedfishClient::MAX_BODY_BYTES) fail(Kind::Protocol, "answer too large");
                if (!need(*size)) return std::nullopt;
                response.body = buffer_.substr(0, *size);
                return response;
            }
            // Without a length the body ends with the connection.
            while (more()) {
                if (buffer_.size() > RedfishClient::MAX_BODY_BYTES) fail(Kind::Protocol, "answer too large");
            }
            response.body = std::move(buffer_);
            return response;
        }
    }

private:
    // Asks for more bytes once. After the end of the stream has been seen, the callback is not
    // called again.
    bool more() {
        if (eof_) return false;
        if (!readSome_(buffer_)) eof_ = true;
        return !eof_;
    }
    // Reads until marker is in the buffer; its position, or npos at the end.
    // What comes before the marker may hold at most limit bytes, however
    // the reads were cut: one read can bring a whole over-long line.
    size_t fill(std::string_view marker, size_t limit, const char* tooLong) {
        // The search covers the whole buffer each time, so a marker cut in two by separate reads
        // is still found. The marker stays in the buffer, and the caller removes it.
        size_t at;
        while ((at = buffer_.find(marker)) == std::string::npos) {
            if (buffer_.size() > limit) fail(Kind::Protocol, tooLong);
            if (!more()) return std::string::npos;
        }
        if (at > limit) fail(Kind::Protocol, tooLong);
        return at;
    }
    bool need(size_t size) {
        while (buffer_.size() < size)
            if (!more()) return false;
        return true;
    }
    bool readChunked(std::string& body) {
        while (true) {
            const size_t lineEnd = fill("\r\n", MAX_CHUNK_LINE_BYTES, "chunk size line too long");
            if (lineEnd == std::string::npos) return false;
            std::string_view sizeText = std::string_view(buffer_).substr(0, lineEnd);
            // Chunk extensions are cut off: from "1a;x=y" the text "1a" remains, which is 26 in
            // base 16.
            sizeText = sizeText.substr(0, sizeText.find(';'));
            const auto size = parseSize(trimmed(sizeText), 16);
            if (!size) fail(Kind::Protocol, "malformed chunk size");
            buffer_.erase(0, lineEnd + 2);
            // The last chunk; trailers, if any, end with the connection.
            if (*size == 0) return true;
            // Compared without adding, so a size near the top of its type
            // cannot wrap past the bound.
            if (*size > RedfishClient::MAX_BODY_BYTES - body.size()) fail(Kind::Protocol, "answer too large");
            // The two extra bytes are the line end after the chunk's data. The sum cannot wrap,
            // because the size was bounded just above.
            if (!need(*size + 2)) return false;
            // A missing line end here means the announced size and the data disagree, and the next
            // size line would be read from the wrong place.
            if (buffer_.compare(*size, 2, "\r\n") != 0) fail(Kind::Protocol, "malformed chunk");
            body.append(buffer_, 0, *size);
            buffer_.erase(0, *size + 2);
        }
    }

    // A size, its extensions and blanks; any real chunk line is far shorter.
    static constexpr size_t MAX_CHUNK_LINE_BYTES = 1024;

    const RedfishClient::ReadSome& readSome_;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace

// Takes its bytes from a callback, so an answer can be read from any source and not only from a
// Connection.
std::optional<RedfishResponse> RedfishClient::readAnswer(const ReadSome& readSome) {
    return AnswerReader(readSome).read();
}

RedfishClient::RedfishClient(std::string method, std::string url, std::string body, Headers headers,
                             std::chrono::milliseconds timeout)
    : method_(std::move(method)),
      url_(std::move(url)),
      body_(std::move(body)),
      headers_(std::move(headers)),
      timeout_(timeout) {}

// Splits a URL into scheme, host, port and path, and throws Protocol for anything it does not
// accept. The host comes out without brackets, as getaddrinfo needs it, and ipv6 records that they
// were there.
RedfishClient::Target RedfishClient::parseUrl(const std::string& url) {
    Target target;
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) fail(Kind::Protocol, "URL without scheme");
    const std::string scheme = lowered(std::string_view(url).substr(0, schemeEnd));
    if (scheme == "https") target.https = true;
    else if (scheme == "http") target.https = false;
    else fail(Kind::Protocol, "unsupported scheme " + scheme);
    std::string_view rest = std::string_view(url).substr(schemeEnd + 3);
    const size_t pathStart = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, pathStart);
    target.path = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
    // One character inserted: inserting the text "/" draws a false
    // -Wrestrict from GCC 12 at -O3.
    if (target.path[0] == '?') target.path.insert(target.path.begin(), '/');
    // Only the part before the path is searched, so an "@" in the path or query is allowed.
    if (authority.find('@') != std::string_view::npos) fail(Kind::Protocol, "URL with user information");
    std::string_view portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) fail(Kind::Protocol, "unterminated IPv6 address");
        std::string_view inside = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') fail(Kind::Protocol, "malformed authority");
            portText = after.substr(1);
        }
        target.ipv6 = true;
        const size_t percent = inside.find('%');
        std::string address(inside.substr(0, percent));
        if (percent != std::string_view::npos) {
            // "%25" escapes the "%" before an interface name; a bare "%"
            // precedes an interface index.
            std::string_view zone = inside.substr(percent + 1);
            // "%25eth0" gives the zone "eth0". "%253" stays "253", because the rest after "25" is
            // all digits and the whole is taken as an index; a bare "%25" is index 25 for the same
            // reason.
            if (zone.size() > 2 && zone.substr(0, 2) == "25" && !CommonUtil::allDigits(zone.substr(2))) zone = zone.substr(2);
            if (zone.empty()) fail(Kind::Protocol, "empty IPv6 zone");
            address += '%';  // appended apart: a false -Wrestrict at -O3 otherwise
            address += zone;
        }
        // The address is checked without its zone, which is free text up to this point.
        if (!AddressFormat::isIPv6(address.substr(0, address.find('%'))))
            fail(Kind::Protocol, "malformed IPv6 address");
        target.host = std::move(address);
    } else {
        const size_t colon = authority.rfind(':');
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (target.host.empty()) fail(Kind::Protocol, "URL without host");
    for (unsigned char c : target.host) {
        if (std::isspace(c) || c < 0x20) fail(Kind::Protocol, "malformed host");
    }
    // A colon with nothing after it counts as no port, so "host:" gets the default of its scheme.
    if (portText.empty()) {
        target.port = target.https ? "443" : "80";
    } else {
        const auto port = parseSize(portText, 10);
        if (!port || *port == 0 || *port > 65535) fail(Kind::Protocol, "malformed port");
        // Written anew from the number, so "0443" becomes "443" and two spellings share one kept
        // session.
        target.port = std::to_string(*port);
    }
    // A blank or control character would end the path early or break the request line it is
    // written into. Bytes above 0x7f pass unchanged.
    for (unsigned char c : target.path) {
        if (c <= 0x20 || c == 0x7f) fail(Kind::Protocol, "malformed path");
    }
    return target;
}

std::optional<RedfishResponse> RedfishClient::request() const {
    static constexpr std::string_view methods[] = {"POST", "GET", "DELETE", "PATCH"};
    // The comparison is case-sensitive: "get" returns none before the URL is even parsed.
    if (std::find(std::begin(methods), std::end(methods), method_) == std::end(methods)) return std::nullopt;
    const Target target = parseUrl(url_);

    std::string message = method_ + " " + target.path + " HTTP/1.1\r\n";
    bool hasHost = false, hasLength = false;
    for (const auto& [name, value] : headers_) {
        // Checked before anything is sent. A line break in a name or value would start a new
        // header line, and a colon in a name would shift where the value begins.
        if (name.empty() || breaksLine(name) || breaksLine(value) || name.find(':') != std::string::npos)
            fail(Kind::Protocol, "malformed header");
        const std::string key = lowered(name);
        // The framing is this client's: the connection closes after the
        // answer and the length is the body's.
        if (key == "connection" || key == "transfer-encoding") continue;
        if (key == "content-length") {
            hasLength = true;
            // The caller's number is replaced by the real size of the body, as a wrong one would
            // make the server wait for more or cut the body short.
            message += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
            continue;
        }
        if (key == "host") hasHost = true;
        message += name + ": " + value + "\r\n";
    }
    if (!hasHost) {
        // An interface zone has meaning only on this machine, so it is left out of the Host
        // header. IPv6 brackets are put back, since otherwise the port could not be told from the
        // address.
        const std::string bare = target.host.substr(0, target.host.find('%'));
        message += "Host: " + (target.ipv6 ? "[" + bare + "]" : bare) + ":" + target.port + "\r\n";
    }
    // POST and PATCH announce even an empty body with a length of 0; a GET or DELETE without a
    // body sends no length.
    if (!hasLength && (!body_.empty() || method_ == "POST" || method_ == "PATCH"))
        message += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    message += "Connection: close\r\n\r\n";
    message += body_;

    const SteadyTime connectDeadline = std::chrono::steady_clock::now() + timeout_;
    Connection connection(target, connectDeadline, peerCheck_);
    connection.writeAll(message, connectDeadline);
    // The answer gets a fresh timeout_, counted from the end of the write. With a timeout of 10 s,
    // connecting and sending may take 10 s and the answer another 10 s.
    const SteadyTime answerDeadline = std::chrono::steady_clock::now() + timeout_;
    std::optional<RedfishResponse> response =
        readAnswer([&](std::string& buffer) { return connection.readSome(buffer, answerDeadline); });
    if (!response) {
        // A cut-off TLS stream gives none with a debug line, while an early end over plain TCP or
        // after a proper close notice throws. Callers have to handle both.
        if (connection.unexpectedEof()) {
            logger().debug("Connection to %s closed before the whole answer arrived.", target.host);
            return std::nullopt;
        }
        fail(Kind::Connection, "connection closed before the whole answer arrived");
    }
    connection.keepSession();
    return response;
}

}  // namespace kelo
