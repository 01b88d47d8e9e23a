/*
 * Runs the Redfish client against a scripted server on the loopback, over plain sockets and TLS,
 * and calls its URL parser and answer reader directly where no connection is needed. The server
 * works on a thread of its own: it accepts a connection, records the request, then sends a fixed
 * answer or holds the connection open. Tests build a server, point a client at its port and
 * compare the outcome with the recorded request, the TLS facts the server noted, or the kind of
 * the exception. The recorded request is shared under a mutex and the counters are atomics. Both
 * are set before the answer goes out, so a test may read them once the client has its response.
 */
#include "lib/common/rest/RedfishClient.h"

#include "lib/common/foundation/https/HttpServerModify.h"
#include "testsupport/Loopback.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using Kind = RedfishClientError::Kind;

// A one-connection server on the loopback: it reads the request (head and
// Content-Length body), keeps it, sends the scripted answer and closes, with
// or without the TLS close notice.
class ScriptedServer {
public:
    // The tests fill this by position, so the order of the fields is part of its interface: {"",
    // https, false} is a server that never answers, and {answer, false, true, true, true} is a
    // plain one on IPv6. A new field belongs at the end.
    struct Script {
        std::string answer;
        bool tls = false;
        bool answerAtAll = true;
        bool cleanTlsClose = true;
        bool ipv6 = false;
        int connections = 1;  // served one after the other, each with the answer
    };

    // The listener is open before the constructor returns, so port() is valid at once and a client
    // may connect before the thread gets to accept().
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        const test::LoopbackListener listener = test::listenOnLoopback(script_.ipv6, 4);
        listener_ = listener.fd;
        port_ = listener.port;
        if (script_.tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            const CertificatePair pair = HttpServerModify::generateCertAndKey();
            HttpServerModify::loadCertChainFromMemory(ctx_, pair.certificate, pair.key.view());
        }
        // Started last, because serve() reads listener_, ctx_ and script_ without a lock; they
        // must not change from here on.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: release() gets the thread out of its poll loop or its wait, the join then
    // ends its use of the listener and the TLS context, and only after that are the two freed.
    // Joining without the release would hang on a server nobody connected to.
    ~ScriptedServer() {
        release();
        thread_.join();
        ::close(listener_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }
    // Ends a connection held without an answer.
    void release() {
        {
            // Set under the mutex so that the serving thread cannot check the flag, miss the
            // notification and then go to sleep for good.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Returns a copy taken under the lock. The text is stored before the answer is sent, so it is
    // complete once the client has its response; before that it may still be empty.
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }
    // Becomes true at the TCP accept, before any TLS handshake, so a connection that fails later
    // still counts.
    bool accepted() const { return accepted_.load(); }
    int tlsVersion() const { return tlsVersion_.load(); }
    // Connections whose TLS session was resumed.
    int resumed() const { return resumed_.load(); }

private:
    void serve() {
        // A client that refuses the server's certificate leaves mid-stream.
        sigset_t pipe;
        // Writes made through OpenSSL do not carry MSG_NOSIGNAL, so writing to a connection the
        // client has closed would raise SIGPIPE and end the whole test program. Blocked in this
        // thread, the write just fails.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // The work is done in the condition. A failed handshake uses up one of the connections,
        // while a release before a connection came, or a failed accept, ends the loop early.
        for (int i = 0; i < script_.connections && serveOne(); ++i) {
        }
    }
    bool serveOne() {
        pollfd p{listener_, POLLIN, 0};
        // Polls in steps of 50 ms instead of blocking in accept(), so that a server without a
        // client notices release() and the destructor's join returns soon.
        while (true) {
            if (::poll(&p, 1, 50) > 0) break;
            std::lock_guard lock(mutex_);
            if (released_) return false;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return false;
        accepted_ = true;
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            // A refused handshake is an expected outcome here, so it reports true and the next
            // scripted connection is still served.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return true;
            }
            tlsVersion_ = SSL_version(ssl);
            if (SSL_session_reused(ssl)) ++resumed_;
        }
        // Gives up with -1 after 2 seconds without data, which ends the read loops below and lets
        // the answer go out on whatever has arrived.
        const auto readSome = [&](char* buffer, size_t size) -> ssize_t {
            pollfd q{fd, POLLIN, 0};
            // Bytes OpenSSL has already decrypted no longer make the socket readable. Polling
            // while some are pending, as when a record is larger than the 4096-byte buffer, could
            // wait out the 2 seconds for nothing.
            if (!ssl || SSL_pending(ssl) == 0) {
                if (::poll(&q, 1, 2000) <= 0) return -1;
            }
            return ssl ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::read(fd, buffer, size);
        };
        std::string text;
        char buffer[4096];
        while (text.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = readSome(buffer, sizeof(buffer));
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        // The match is case-sensitive and relies on the client's own spelling of the header. A
        // request without it is taken to end with its head.
        const size_t length = text.find("Content-Length: ");
        if (length != std::string::npos) {
            // 16 is the length of "Content-Length: " and 4 that of the blank line's "\r\n\r\n".
            // With the blank line at offset 200 and a length of 8, reading goes on until 8 + 200 +
            // 4 = 212 bytes are there, counting body bytes that came along with the head.
            const size_t want = std::stoul(text.substr(length + 16)) + text.find("\r\n\r\n") + 4;
            while (text.size() < want) {
                const ssize_t n = readSome(buffer, sizeof(buffer));
                if (n <= 0) break;
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        {
            // Stored before the answer is sent, so a test that has its response finds the request
            // here.
            std::lock_guard lock(mutex_);
            request_ = text;
        }
        // Keeps the connection open and silent until release(), since closing it would show the
        // client an ended stream instead of a timeout.
        if (!script_.answerAtAll) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return released_; });
        } else if (ssl) {
            SSL_write(ssl, script_.answer.data(), static_cast<int>(script_.answer.size()));
        } else {
            ::send(fd, script_.answer.data(), script_.answer.size(), MSG_NOSIGNAL);
        }
        if (ssl) {
            // Without SSL_shutdown no close notice is sent, and the client sees the TCP stream end
            // with no sign that the TLS stream was complete.
            if (script_.cleanTlsClose) SSL_shutdown(ssl);
            // SSL_set_fd leaves the descriptor with its caller, so freeing the TLS object does not
            // close the socket and it is closed separately.
            SSL_free(ssl);
        }
        ::close(fd);
        return true;
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    // Null means plain HTTP; the serving thread decides by this pointer and not by script_.tls.
    SSL_CTX* ctx_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_, and never reset: a released server takes no new connection unless one is
    // already waiting when it polls.
    bool released_ = false;
    std::string request_;
    std::atomic<bool> accepted_{false};
    std::atomic<int> tlsVersion_{0};
    std::atomic<int> resumed_{0};
    std::thread thread_;
};

// The address is fixed to IPv4, so the IPv6 test writes its own URL.
std::string url(const ScriptedServer& server, bool https, const std::string& path = "/redfish/v1") {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + path;
}

// The rows fix how zones and defaults come out. "%25veth" becomes "%veth", but "%3" and "%251"
// stay as they are, because digits after the "%" are an interface index: "%251" is index 251, not
// an encoded "%1". A missing port becomes 443 or 80 by scheme, a missing path becomes "/", and a
// query straight after the host gets a "/" in front.
TEST(RedfishClientUrl, ParsesTheFormsTheAgentBuilds) {
    struct Case {
        std::string url;
        bool https;
        std::string host, port, path;
        bool ipv6;
    };
    const Case cases[] = {
        {"https://[fe80::9e7d:a3ff:fe28:6ff9%25veth]:40443/redfish/v1/Sms/1", true, "fe80::9e7d:a3ff:fe28:6ff9%veth",
         "40443", "/redfish/v1/Sms/1", true},
        {"https://[fe80::1%3]:443/x", true, "fe80::1%3", "443", "/x", true},
        {"http://[fe80::1%veth]:8090/redfish/v1/odata", false, "fe80::1%veth", "8090", "/redfish/v1/odata", true},
        {"https://[fe80::1%251]:1/", true, "fe80::1%251", "1", "/", true},
        {"https://169.254.0.1:443/redfish/v1", true, "169.254.0.1", "443", "/redfish/v1", false},
        {"HTTPS://127.0.0.1", true, "127.0.0.1", "443", "/", false},
        {"http://127.0.0.1?x=1", false, "127.0.0.1", "80", "/?x=1", false},
        {"https://[::1]/a", true, "::1", "443", "/a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const RedfishClient::Target target = RedfishClient::parseUrl(c.url);
        EXPECT_EQ(target.https, c.https);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.path, c.path);
        EXPECT_EQ(target.ipv6, c.ipv6);
    }
}

// The rows cover a missing or foreign scheme, a bracket left open or followed by text, a bracketed
// text that is no address, an empty zone, ports that are 0, above 65535 or not a number, an empty
// host and user information. The last two matter for the request line: a space or line break in
// the path would end it early and let the rest pass as headers.
TEST(RedfishClientUrl, RefusesWhatItCannotUse) {
    for (const char* bad : {"169.254.0.1/x", "ftp://h/x", "https://[fe80::1/x", "https://[fe80::1]x/", "https://[zz]/",
                            "https://[fe80::1%]/", "https://h:0/", "https://h:70000/", "https://h:12a/", "https://:80/",
                            "https://u:p@h/", "https://h/a b", "https://h/a\r\nX: y"}) {
        SCOPED_TRACE(bad);
        try {
            RedfishClient::parseUrl(bad);
            ADD_FAILURE() << "accepted";
        } catch (const RedfishClientError& e) {
            EXPECT_EQ(e.kind(), Kind::Protocol);
        }
    }
}

TEST(RedfishClient, SendsOneRequestAndReadsTheAnswerInEveryFraming) {
    struct Case {
        const char* name;
        std::string answer;
        int status;
        std::string body;
    };
    // Each row ends its body in a different way: by length (11 bytes), by chunks ("Wiki" and
    // "pedia", with the extension ";x=y" ignored), by the end of the stream, after an interim 100
    // that must be skipped, and by a 204, which has no body even without a length.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"a\": true}", 200,
         "{\"a\": true}"},
        {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n",
         201, "Wikipedia"},
        {"until close", "HTTP/1.0 404 Not Found\r\n\r\nnot here", 404, "not here"},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
         401, ""},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
    };
    for (bool https : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (https ? " https" : " http"));
            ScriptedServer server({c.answer, https});
            const RedfishClient client("GET", url(server, https), "", {}, 5s);
            const std::optional<RedfishResponse> response = client.request();
            ASSERT_TRUE(response.has_value());
            EXPECT_EQ(response->statusCode, c.status);
            EXPECT_EQ(response->body, c.body);
            const std::string request = server.request();
            // Searching backwards from position 0 can only match at the start, so this checks that
            // the request begins with the line.
            EXPECT_EQ(request.rfind("GET /redfish/v1 HTTP/1.1\r\n", 0), 0u) << request;
            EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
            EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos);
            EXPECT_EQ(request.find("Content-Length"), std::string::npos) << "a GET without body has no length";
            if (https) {
                EXPECT_GE(server.tlsVersion(), TLS1_2_VERSION);
            }
        }
    }
}

// A Host given by the caller replaces the one the client would derive from the URL. The client
// adds the length itself: {"a": 1} is 8 bytes, and those must be the last 8 of the request.
TEST(RedfishClient, CallerHeadersAndBodyGoAsGiven) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true});
    const RedfishClient client("PATCH", url(server, true, "/redfish/v1/EventService"), "{\"a\": 1}",
                               {{"X-Auth-Token", "bmc-token"}, {"Host", "fe80::1%veth"}, {"content-type", "application/json"}},
                               5s);
    const auto response = client.request();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
    const std::string request = server.request();
    EXPECT_EQ(request.rfind("PATCH /redfish/v1/EventService HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(request.find("\r\nX-Auth-Token: bmc-token\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nHost: fe80::1%veth\r\n"), std::string::npos);
    EXPECT_EQ(request.find("Host: 127.0.0.1"), std::string::npos) << "no second Host";
    EXPECT_NE(request.find("\r\nContent-Length: 8\r\n"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - 8), "{\"a\": 1}");
}

// The parsed host has no brackets, so the client must put them back in the Host header; otherwise
// the port could not be told from the address.
TEST(RedfishClient, AnIPv6LiteralIsReached) {
    ScriptedServer server({"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, true, true, true});
    const RedfishClient client("GET", "http://[::1]:" + std::to_string(server.port()) + "/redfish/v1/odata", "", {},
                               5s);
    const auto response = client.request();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 401);
    EXPECT_NE(server.request().find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

TEST(RedfishClient, OtherMethodsSendNothing) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    // The lower-case "get" shows that methods are compared by exact case.
    for (const char* method : {"PUT", "get", "HEAD", ""}) {
        EXPECT_FALSE(RedfishClient(method, url(server, false)).request().has_value()) << method;
    }
    // Gives a stray connection time to reach the server thread, whose poll wakes as soon as one
    // arrives; checking at once could pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(server.accepted());
}

TEST(RedfishClient, AHeaderThatWouldBreakItsLineIsRefusedBeforeSending) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    // A line break in a value or a name would start a header line of its own, a colon in a name
    // would move the point where the value begins, and an empty name leaves nothing before the
    // colon.
    for (const RedfishClient::Headers& headers :
         {RedfishClient::Headers{{"X-Auth-Token", "t\r\nEvil: 1"}}, RedfishClient::Headers{{"Bad\nName", "v"}},
          RedfishClient::Headers{{"A:B", "v"}}, RedfishClient::Headers{{"", "v"}}}) {
        try {
            RedfishClient("GET", url(server, false), "", headers).request();
            ADD_FAILURE() << "sent";
        } catch (const RedfishClientError& e) {
            EXPECT_EQ(e.kind(), Kind::Protocol);
        }
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(server.accepted());
}

TEST(RedfishClient, FailuresAreToldApartByKind) {
    // A server that takes the request and never answers: a timeout.
    for (bool https : {false, true}) {
        ScriptedServer silent({"", https, false});
        const auto started = std::chrono::steady_clock::now();
        try {
            RedfishClient("GET", url(silent, https), "", {}, 300ms).request();
            ADD_FAILURE() << "answered";
        } catch (const RedfishClientError& e) {
            EXPECT_EQ(e.kind(), Kind::Timeout) << e.what();
        }
        // A wide margin over the 300 ms timeout: it catches a client that hangs, without failing
        // on a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        silent.release();
    }
    // Nobody listens: refused.
    int port = 0;
    {
        // Built only to learn a port that was free a moment ago. Leaving the block closes the
        // listener, so the next connection to that port is refused.
        ScriptedServer gone({"x"});
        port = gone.port();
    }
    try {
        RedfishClient("GET", "http://127.0.0.1:" + std::to_string(port) + "/", "", {}, 2s).request();
        ADD_FAILURE() << "connected";
    } catch (const RedfishClientError& e) {
        EXPECT_EQ(e.kind(), Kind::Connection);
    }
    // Not HTTP at all.
    ScriptedServer garbage({"SSH-2.0-OpenSSH\r\n\r\n"});
    try {
        RedfishClient("GET", url(garbage, false), "", {}, 2s).request();
        ADD_FAILURE() << "parsed";
    } catch (const RedfishClientError& e) {
        EXPECT_EQ(e.kind(), Kind::Protocol);
    }
    // TLS spoken to a plain server.
    ScriptedServer plain({"HTTP/1.1 200 OK\r\n\r\n"});
    try {
        // The plain server finds no blank line in the TLS greeting, waits out its 2-second read
        // limit and then answers in clear text. The client's 5 seconds must stay above that limit,
        // or this would end as a timeout.
        RedfishClient("GET", url(plain, true), "", {}, 5s).request();
        ADD_FAILURE() << "handshake passed";
    } catch (const RedfishClientError& e) {
        EXPECT_TRUE(e.kind() == Kind::Tls || e.kind() == Kind::Connection) << e.what();
    }
}

// Chunked framing the client cannot trust is a malformed answer, never a
// body with framing bytes in it.
TEST(RedfishClient, AChunkedAnswerWithBrokenFramingIsAProtocolError) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // In the first row, a reader adding 2 for the line end to ffffffffffffffff would wrap to 1 in
    // 64 bits, skip the "X" and accept the "0" as the last chunk. 4000001 is hexadecimal for
    // 67108865, one more than MAX_BODY_BYTES. In the third row the two bytes after "Wiki" are "pe"
    // where a line end must stand.
    const struct {
        const char* name;
        std::string chunks;
    } cases[] = {
        {"size at the top of its type", "1\r\nA\r\nffffffffffffffff\r\nX0\r\n\r\n"},
        {"size one above the bound", "4000001\r\nA\r\n0\r\n\r\n"},
        {"data longer than its size", "4\r\nWikipedia\r\n0\r\n\r\n"},
        {"bare LF after the data", "4\r\nWiki\n5\r\npedia\r\n0\r\n\r\n"},
        {"size not hexadecimal", "4\r\nWiki\r\nzz\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({head + c.chunks});
        try {
            const auto response = RedfishClient("GET", url(server, false), "", {}, 5s).request();
            ADD_FAILURE() << "answered " << (response ? response->body : "nothing");
        } catch (const RedfishClientError& e) {
            EXPECT_EQ(e.kind(), Kind::Protocol) << e.what();
        }
    }
}

// The chunk-size line has its bound however the answer was cut into reads:
// a whole over-long line in one TLS record is refused as well as one that
// trickles in.
TEST(RedfishClient, AnOverLongChunkSizeLineIsRefusedInOneRecord) {
    // The leading zeros leave the chunk size at 5, so only the length of the line, 10241 digits,
    // can be the reason to refuse it. The whole answer stays below the 16384 bytes a TLS record
    // can hold.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(10 * 1024, '0') + "5\r\nhello\r\n0\r\n\r\n";
    ScriptedServer server({answer, true});
    try {
        const auto response = RedfishClient("GET", url(server, true), "", {}, 5s).request();
        ADD_FAILURE() << "answered " << (response ? response->body : "nothing");
    } catch (const RedfishClientError& e) {
        EXPECT_EQ(e.kind(), Kind::Protocol);
        EXPECT_STREQ(e.what(), "chunk size line too long");
    }
    // The same answer is fed to the reader without a socket, byte by byte, in pieces of 700 and at
    // once, so the result cannot depend on where the reads were cut.
    for (const size_t slice : {size_t{1}, size_t{700}, answer.size()}) {
        SCOPED_TRACE(slice);
        size_t at = 0;
        const RedfishClient::ReadSome readSome = [&](std::string& buffer) {
            if (at >= answer.size()) return false;
            // append() stops at the end of the answer, so a last slice that reaches past it is
            // harmless.
            buffer.append(answer, at, slice);
            at += slice;
            return true;
        };
        try {
            RedfishClient::readAnswer(readSome);
            ADD_FAILURE() << "taken";
        } catch (const RedfishClientError& e) {
            EXPECT_STREQ(e.what(), "chunk size line too long");
        }
    }
    // The longest line allowed still reads.
    const std::string longest = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1023, '0') +
                                "5\r\nhello\r\n0\r\n\r\n";
    // 1023 zeros and the "5" make 1024 digits, which still give a chunk size of 5.
    ScriptedServer fits({longest, true});
    const auto response = RedfishClient("GET", url(fits, true), "", {}, 5s).request();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello");
}

// Chunks frame the body only when "chunked" is its one transfer coding, the
// last; a coding the client cannot undo is a malformed answer, never a body.
TEST(RedfishClient, OnlyALastChunkedCodingFramesTheBody) {
    // Case, blanks around the name and an empty list element do not matter, but a parameter, a
    // repeated "chunked" or any other coding does. Two header lines count as one list, so gzip on
    // one and chunked on the next is refused like "gzip, chunked". The TLS case is picked by its
    // index, so inserting rows above it changes which one it is.
    const struct {
        std::string codings;
        bool chunked;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: Chunked \r\n", true},
        {"Transfer-Encoding: ,chunked\r\n", true},
        {"Transfer-Encoding: gzip, notchunked\r\n", false},
        {"Transfer-Encoding: notchunked\r\n", false},
        {"Transfer-Encoding: chunked, gzip\r\n", false},
        {"Transfer-Encoding: gzip, chunked\r\n", false},
        {"Transfer-Encoding: chunked;q=1\r\n", false},
        {"Transfer-Encoding: chunked, chunked\r\n", false},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
        {"Transfer-Encoding: \r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codings);
        // Over TLS once, as the BMC answers.
        const bool https = c.codings == cases[3].codings;
        // The codings bring their own line end, so the "\r\n" after them is the blank line that
        // ends the head. The body is valid chunked data in every row, which leaves the header as
        // the only cause of a refusal.
        ScriptedServer server({"HTTP/1.1 200 OK\r\n" + c.codings + "\r\n5\r\nhello\r\n0\r\n\r\n", https});
        try {
            const auto response = RedfishClient("GET", url(server, https), "", {}, 5s).request();
            ASSERT_TRUE(response);
            EXPECT_TRUE(c.chunked) << "taken: " << response->body;
            EXPECT_EQ(response->body, "hello");
        } catch (const RedfishClientError& e) {
            EXPECT_FALSE(c.chunked) << e.what();
            EXPECT_EQ(e.kind(), Kind::Protocol);
        }
    }
}

// The probe asks its own server every few seconds: a second request resumes
// the session of the first, unless the first one's peer was refused.
TEST(RedfishClient, ARepeatedRequestResumesTheSession) {
    for (const bool refuseFirst : {false, true}) {
        ScriptedServer::Script script{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true};
        // Both requests must reach the same server object, since another one would have a TLS
        // context and a port of its own and could not resume the session.
        script.connections = 2;
        ScriptedServer server(script);
        RedfishClient first("GET", url(server, true), "", {}, 5s);
        if (refuseFirst) {
            // The check runs after the handshake, when a session may already exist. The client
            // must not keep it: the second request has no check, and a resumed session there would
            // carry on from a peer that was refused.
            first.setPeerCheck([](const std::string&) { return false; });
            EXPECT_THROW(first.request(), RedfishClientError);
        } else {
            ASSERT_TRUE(first.request());
        }
        const auto second = RedfishClient("GET", url(server, true), "", {}, 5s).request();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->statusCode, 401);
        // Only the second connection can resume, so the count is 1 after an accepted first request
        // and 0 after a refused one.
        EXPECT_EQ(server.resumed(), refuseFirst ? 0 : 1) << "first refused: " << refuseFirst;
    }
}

TEST(RedfishClient, ATlsStreamCutShortGivesNoResponse) {
    test::LogCapture log;
    // 9 of the 100 announced bytes arrive and then the stream ends without a close notice. That
    // gives an empty result and a log line, not an exception.
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true, true, false});
    EXPECT_FALSE(RedfishClient("GET", url(server, true), "", {}, 5s).request().has_value());
    EXPECT_TRUE(log.containsAny("closed before the whole answer arrived"));

    // Without a length the end of the stream ends the body, close notice or not.
    ScriptedServer untilClose({"HTTP/1.1 200 OK\r\n\r\nall of it", true, true, false});
    const auto response = RedfishClient("GET", url(untilClose, true), "", {}, 5s).request();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "all of it");
}

}  // namespace
}  // namespace kelo
