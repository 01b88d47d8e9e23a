// The web core over a real listener on loopback, with the request channel
// replaced by a fake collector service.
#include "bin/RedfishServer/EventURIs.h"
#include "bin/RedfishServer/auth/TokenGate.h"
#include "bin/RedfishServer/tests/FakeRedfishChannel.h"
#include "bin/RedfishServer/tests/RawTlsConnection.h"
#include "bin/RedfishServer/tests/RedfishTestServer.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace kelo {
namespace {

using test::FakeRedfishChannel;
using test::RawConnection;
using test::RedfishTestServer;

const std::string GOOD = std::string(64, 'b');

Value collector(const ChannelRequest& request) {
    if (request.method == "getTarnSmsInfo") {
        if (request.requestToken != GOOD) return Value::array({401, "Failed to verify token."});
        return Value::array({"Sms", "1"});
    }
    return nullptr;
}

httplib::Headers withToken(const std::string& token = GOOD) { return {{"X-Auth-Token", token}}; }

Value json(const httplib::Result& result) { return parseJsonText(result->body).value_or(Value("<not json>")); }

// One raw HTTP exchange: sends the bytes, then reads one answer.
std::string rawExchange(int port, const std::string& head, size_t bodyBytes = 0, bool chunked = false) {
    RawConnection connection(port);
    bool open = connection.send(head);
    if (chunked) {
        const size_t chunkSize = 1 << 20;
        const std::string chunk = kelo::format("%x\r\n", static_cast<int64_t>(chunkSize)) + std::string(chunkSize, 'x') + "\r\n";
        for (size_t total = 0; open && total < bodyBytes; total += chunkSize) open = connection.send(chunk);
        if (open) connection.send("0\r\n\r\n");
    } else if (bodyBytes) {
        connection.send(std::string(bodyBytes, 'x'));
    }
    // No half-close: the server sends nothing to a peer that has shut its side.
    return connection.answer();
}

class ServerTest : public ::testing::TestWithParam<bool> {
protected:
    test::TempInstallRoot root;
    FakeRedfishChannel::Installed channel{collector};
};

TEST_P(ServerTest, RootRoutes) {
    RedfishTestServer server(GetParam());
    auto client = server.client();

    httplib::Result probe = client->Get("/redfish/v1/odata");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 401);
    EXPECT_EQ(probe->get_header_value("WWW-Authenticate"), "Basic realm=\"Authentication Required\"");
    EXPECT_EQ(probe->get_header_value("Content-Type"), "application/json");

    httplib::Result rootAnswer = client->Get("/redfish/v1", withToken());
    httplib::Result twin = client->Get("/redfish/v1/", withToken());
    ASSERT_TRUE(rootAnswer && twin);
    EXPECT_EQ(rootAnswer->status, 200);
    EXPECT_EQ(rootAnswer->body, twin->body);
    EXPECT_EQ(json(rootAnswer)["@odata.id"], "/redfish/v1/Sms/1");
    EXPECT_EQ(rootAnswer->body.find('\n'), std::string::npos);
    EXPECT_NE(rootAnswer->body.find("\", \""), std::string::npos);

    EXPECT_EQ(json(client->Get("/redfish/v1/Sms", withToken()))["@odata.id"], "/redfish/v1/Sms/1");
    httplib::Result wrongName = client->Get("/redfish/v1/sms", withToken());
    EXPECT_EQ(wrongName->status, 404);
    EXPECT_EQ(json(wrongName)["status"], "404");
    EXPECT_EQ(json(client->Get("/redfish/v1/Sms/1", withToken()))["@odata.id"], "/redfish/v1/Sms/1");
    EXPECT_EQ(client->Get("/redfish/v1/Sms/1", withToken("wrong"))->status, 401);

    httplib::Result metadata = client->Get("/redfish/v1/$metadata", withToken());
    EXPECT_EQ(metadata->status, 200);
    EXPECT_EQ(metadata->get_header_value("Content-Type"), "application/xml");
    EXPECT_EQ(metadata->body.rfind("<?xml", 0), 0u);
    EXPECT_EQ(json(client->Get("/redfish", withToken()))["v1"], "/redfish/v1/");

    httplib::Result nowhere = client->Get("/redfish/v1/Sms/1/Nowhere", withToken());
    EXPECT_EQ(nowhere->status, 404);
    EXPECT_EQ(nowhere->body, R"({"status": "404", "message": "The requested URL was not found on the server."})");
    EXPECT_EQ(client->Post("/redfish/v1/odata", withToken(), "{}", "application/json")->status, 405);
}

TEST_P(ServerTest, ChannelDownGivesThe500Reply) {
    RedfishTestServer server(GetParam());
    channel->setAnswer({});
    httplib::Result answer = server.client()->Get("/redfish/v1", withToken());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, R"({"status": 500, "message": "Internal server error"})");
    // The token-less probe never reaches the channel.
    EXPECT_EQ(server.client()->Get("/redfish/v1/odata")->status, 401);
}

TEST_P(ServerTest, SchemaStore) {
    const std::string store = "bin/RedfishServer/MockupData/KeloServerV1/redfish/v1/SchemaStore/";
    root.write(store + "RfKELO.json", R"({"type": "object", "properties": {"Attributes": {}}})");
    root.write(store + "RfMonitor.json", "{}");
    std::filesystem::remove(root.file(store + "RfLogging.json"));
    RedfishTestServer server(GetParam());
    auto client = server.client();
    httplib::Result kelo = client->Get("/redfish/v1/Sms/1/SchemaStore/RfKELO/", withToken());
    EXPECT_EQ(kelo->status, 200);
    EXPECT_EQ(json(kelo), parseJsonText(R"({"type": "object", "properties": {"Attributes": {}}})").value());
    EXPECT_EQ(client->Get("/redfish/v1/Sms/1/SchemaStore/rfmonitor", withToken())->status, 404);
    EXPECT_EQ(client->Get("/redfish/v1/Sms/1/SchemaStore/Other", withToken())->status, 404);
    for (const char* id : {"RfMonitor", "RfLogging"}) {
        httplib::Result empty = client->Get(std::string("/redfish/v1/Sms/1/SchemaStore/") + id, withToken());
        EXPECT_EQ(empty->status, 441) << id;
        EXPECT_EQ(empty->body, R"({"status": 441, "message": "Failed to load the requested file."})");
    }
    EXPECT_EQ(client->Get("/redfish/v1/Sms/1/SchemaStore/RfKELO", withToken("wrong"))->status, 401);
    EXPECT_EQ(client->Get("/redfish/v1/Sms/2/SchemaStore/RfKELO", withToken())->status, 404);
}

// The server ignores Range: every answer is whole, with its own status,
// never a part of its body sent as the whole. Ranges the framework cannot
// parse (another unit, first past last) are ignored too; a set of ranges
// the framework took in part before one failed is refused.
TEST_P(ServerTest, RangeIsIgnored) {
    RedfishTestServer server(GetParam());
    auto client = server.client();
    httplib::Result whole = client->Get("/redfish/v1", withToken());
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->body.size(), 30u);
    httplib::Result refusedSet = client->Get("/redfish/v1", {{"X-Auth-Token", GOOD}, {"Range", "bytes=0-5, 9-3"}});
    ASSERT_TRUE(refusedSet);
    EXPECT_EQ(refusedSet->status, 416);
    EXPECT_EQ(refusedSet->body, "");
    for (const char* range : {"bytes=0-9", "bytes=-5", "bytes=10-", "bytes=0-1, 4-6", "items=0-5", "bytes=9-2"}) {
        httplib::Headers headers = withToken();
        headers.emplace("Range", range);
        httplib::Result answer = client->Get("/redfish/v1", headers);
        ASSERT_TRUE(answer) << range;
        EXPECT_EQ(answer->status, 200) << range;
        EXPECT_EQ(answer->body, whole->body) << range;
        EXPECT_FALSE(answer->has_header("Content-Range")) << range;
        httplib::Result refused = client->Get("/redfish/v1/Sms/1", {{"X-Auth-Token", "wrong"}, {"Range", range}});
        ASSERT_TRUE(refused) << range;
        EXPECT_EQ(refused->body, R"({"status": 401, "message": "Unauthorized Access."})") << range;
    }
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, ServerTest, ::testing::Values(false, true));

class PlainServerTest : public ::testing::Test {
protected:
    test::TempInstallRoot root;
    FakeRedfishChannel::Installed channel{collector};
};

TEST_F(PlainServerTest, RequestSizeGuard) {
    RedfishTestServer server(false);
    const std::string tooLarge = rawExchange(
        server.port(), "POST /redfish/v1/anything HTTP/1.1\r\nHost: x\r\nContent-Length: 104857601\r\n\r\n");
    EXPECT_EQ(tooLarge.rfind("HTTP/1.1 413", 0), 0u) << tooLarge;
    EXPECT_NE(tooLarge.find(R"({"status": 413, "message": "Content Too Large"})"), std::string::npos);
    // At the limit the guard lets the request through (it then fails on the missing body).
    const std::string atLimit = rawExchange(
        server.port(), "POST /redfish/v1/anything HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
    EXPECT_EQ(atLimit.find("HTTP/1.1 413"), std::string::npos) << atLimit;
    // Chunked: the limit holds for the bytes actually read (on a route that
    // reads its body unauthenticated).
    const std::string chunked = rawExchange(
        server.port(),
        "POST /redfish/v1/Sms/1/EventService/EventReceiver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
        RfHttpServer::BODY_BYTES_IN_HAND + (1 << 20), true);
    EXPECT_EQ(chunked.rfind("HTTP/1.1 413", 0), 0u) << chunked.substr(0, 200);
    // A small chunked body reaches its route.
    const std::string small = rawExchange(
        server.port(), "POST /redfish/v1/odata HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(small.rfind("HTTP/1.1 405", 0), 0u) << small;
}

TEST_F(PlainServerTest, MethodsNoRouteTakesGetTheMethodRule) {
    RedfishTestServer server(false);
    struct Row {
        std::string head;
        std::string status;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"TRACE /redfish/v1/odata HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405",
         R"({"status": 405, "message": "The method is not allowed for the requested URL."})"},
        {"TRACE /redfish/v1/Sms/1/Nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404",
         R"({"status": "404", "message": "The requested URL was not found on the server."})"},
        {"CONNECT /redfish/v1/odata HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405",
         R"({"status": 405, "message": "The method is not allowed for the requested URL."})"},
    };
    for (const Row& row : rows) {
        const std::string answer = rawExchange(server.port(), row.head);
        EXPECT_EQ(answer.rfind(row.status, 0), 0u) << row.head << answer;
        EXPECT_NE(answer.find(row.body), std::string::npos) << row.head << answer;
    }
    EXPECT_NE(rawExchange(server.port(), rows[0].head).find("Allow: GET"), std::string::npos);
}

TEST_F(PlainServerTest, KeptConnectionServesFurtherRequests) {
    RedfishTestServer server(false);
    RawConnection connection(server.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection.send("GET /redfish/v1/odata HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string answer = connection.answer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << i << ": " << answer;
        EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    }
}

// The connected TCP sockets of this process on loopback, by their local and
// peer ports (0: any): the descriptor and local port of each.
std::vector<std::pair<int, int>> loopbackSockets(int localPort, int peerPort) {
    std::vector<std::pair<int, int>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        const std::string name = entry.path().filename();
        std::from_chars(name.data(), name.data() + name.size(), fd);
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.sin_family != AF_INET)
            continue;
        if ((localPort == 0 || ntohs(local.sin_port) == localPort) && (peerPort == 0 || ntohs(peer.sin_port) == peerPort))
            found.emplace_back(fd, ntohs(local.sin_port));
    }
    return found;
}

// The first of them, or -1 and -1.
std::pair<int, int> loopbackSocket(int localPort, int peerPort) {
    const std::vector<std::pair<int, int>> found = loopbackSockets(localPort, peerPort);
    return found.empty() ? std::pair{-1, -1} : found.front();
}

// Head and body go out as two writes: without TCP_NODELAY on the accepted
// socket the body of every kept-connection answer waits for a delayed ACK.
TEST_P(ServerTest, AcceptedConnectionsSendWithoutDelay) {
    RedfishTestServer server(GetParam());
    auto client = server.client();
    client->set_keep_alive(true);
    ASSERT_TRUE(client->Get("/redfish/v1/odata"));
    const int clientPort = loopbackSocket(0, server.port()).second;
    ASSERT_GT(clientPort, 0);
    const int serverEnd = loopbackSocket(server.port(), clientPort).first;
    ASSERT_GE(serverEnd, 0);
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    ASSERT_EQ(::getsockopt(serverEnd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
}

// Each case sends a request whose body is refused or left unread, or whose
// body framing cannot be read with certainty (RFC 9112, 6.1 and 6.3); once it
// is answered, the rest of that body arrives, and it is a request to a route
// that asks the channel. The connection closes after the answer, and the
// second request never reaches its handler. A client that waits for the
// go-ahead gets the refusal as its first answer.
TEST_F(PlainServerTest, UnreadBodyIsNeverServedAsARequest) {
    const std::string smuggled = "GET /redfish/v1/Sms/1/SchemaStore/RfKELO HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + GOOD +
                                 "\r\n\r\n";
    const std::string receiver = "POST /redfish/v1/Sms/1/EventService/EventReceiver HTTP/1.1\r\nHost: x\r\n";
    const std::string patch = "PATCH /redfish/v1/Sms/1/Managers/Kelo/Base HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + GOOD +
                              "\r\nExpect: 100-continue\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"two lengths", receiver + "Content-Length: 2\r\nContent-Length: 5\r\n\r\n{}", "400"},
        {"identity with a length", receiver + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", "400"},
        {"coding after chunked", receiver + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "400"},
        {"chunked twice", receiver + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
        {"chunked from HTTP/1.0",
         "POST /redfish/v1/Sms/1/EventService/EventReceiver HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400"},
        {"coding before chunked", receiver + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
        {"over the bound, before the go-ahead",
         patch + "Content-Length: " + std::to_string(RfHttpServer::BODY_BYTES_IN_HAND + 1) + "\r\n\r\n", "413"},
        {"two lengths, before the go-ahead", patch + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", "400"},
        {"too large", "POST /redfish/v1/odata HTTP/1.1\r\nHost: x\r\nContent-Length: 104857601\r\n\r\n", "413"},
        {"body on a GET",
         "GET /redfish/v1/odata HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
             "\r\n\r\n",
         "401"},
        {"broken chunk",
         "POST /redfish/v1/Sms/1/EventService/EventReceiver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "zz\r\n",
         "400"},
        {"chunked and a length",
         "POST /redfish/v1/odata HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         "400"},
        {"unparsable length", "GET /redfish/v1/odata HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "400"},
        {"bad request line", "GET\r\n\r\n", "400"},
    };
    RedfishTestServer server(false);
    for (const Case& c : cases) {
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.send(c.request)) << c.what;
        const std::string answer = connection.answer();
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ": " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what << ": " << answer;
        connection.send(smuggled);  // may find the connection gone already
        EXPECT_TRUE(connection.closedByServer()) << c.what;
    }
    EXPECT_EQ(channel->sent().size(), channel->count("getTarnSmsInfo"));  // no route ran
    // The server still serves: the smuggled request on its own reaches the channel.
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(smuggled));
    EXPECT_EQ(connection.answer().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_FALSE(channel->sent().empty());
}

// A write with neither a length nor a coding has no body (RFC 9112, 6.3):
// its route answers it at once, and the request sent right behind it on the
// same connection is served next.
TEST_F(PlainServerTest, RequestWithoutBodyIsAnsweredAndTheNextServed) {
    RedfishTestServer server(false);
    const std::string token = "X-Auth-Token: " + GOOD + "\r\n";
    const std::string subscriptions = "/redfish/v1/Sms/1/EventService/Subscriptions HTTP/1.1\r\nHost: x\r\n" + token;
    const std::string next = "GET /redfish/v1/odata HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<std::string> heads = {
        "POST " + subscriptions + "\r\n",
        "POST " + subscriptions + "Content-Length: 0\r\n\r\n",
        "PATCH /redfish/v1/Sms/1/Managers/Kelo/Base HTTP/1.1\r\nHost: x\r\n" + token + "\r\n",
    };
    for (const std::string& head : heads) {
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.send(head + next));
        const std::string first = connection.answer();
        EXPECT_EQ(first.find(R"({"status": 400, "message": "Bad Request"})"), std::string::npos) << head << first;
        EXPECT_EQ(first.find("Connection: close"), std::string::npos) << head << first;
        const std::string second = connection.answer();
        EXPECT_EQ(second.rfind("HTTP/1.1 401", 0), 0u) << head << second;
    }
    // The routes ran on their empty bodies.
    const std::string subscription = rawExchange(server.port(), "POST " + subscriptions + "\r\n");
    EXPECT_NE(subscription.find(std::string(EventURIs::SUBSCRIBE_INVALID_TEXT)), std::string::npos) << subscription;
    EXPECT_EQ(channel->count("setEventReportConf"), 0u);
}

TEST_F(PlainServerTest, ConcurrencyCapSparesTheProbe) {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    channel->setAnswer([&](const ChannelRequest& request) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return open; });
        return collector(request);
    });
    RedfishTestServer server(false);
    std::vector<std::future<int>> slow;
    for (int i = 0; i < RequestSlots::MAX_CONCURRENT; ++i) {
        slow.push_back(std::async(std::launch::async, [&] {
            httplib::Result r = server.client()->Get("/redfish/v1/Sms/1/SchemaStore/RfKELO", withToken());
            return r ? r->status : -1;
        }));
    }
    for (int i = 0; i < 1000 && RequestSlots::inUse() < RequestSlots::MAX_CONCURRENT; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(RequestSlots::inUse(), RequestSlots::MAX_CONCURRENT);
    httplib::Result busy = server.client()->Get("/redfish/v1/odata", withToken());
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, R"({"status": 503, "message": "Service busy."})");
    EXPECT_EQ(server.client()->Get("/redfish/v1/odata")->status, 401);
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    released.notify_all();
    // Each slow request is answered once released.
    for (auto& request : slow) EXPECT_EQ(request.get(), 200);
    for (int i = 0; i < 1000 && RequestSlots::inUse() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RequestSlots::inUse(), 0);
}

TEST_F(PlainServerTest, LongPathsAreAnsweredNotCrashedOn) {
    RedfishTestServer server(false);
    for (size_t length : {1000u, 8000u, 20000u}) {
        const std::string answer =
            rawExchange(server.port(), "GET /" + std::string(length, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(answer.rfind("HTTP/1.1 404", 0) == 0 || answer.rfind("HTTP/1.1 414", 0) == 0 ||
                    answer.rfind("HTTP/1.1 400", 0) == 0)
            << length << ": " << answer.substr(0, 40);
    }
    EXPECT_EQ(server.client()->Get("/redfish/v1/odata")->status, 401);  // still serving
}

TEST_F(PlainServerTest, PlainHttpStillWritesTheCertificate) {
    RedfishTestServer server(false);
    EXPECT_TRUE(root.exists("config/https_crt/https.crt"));
    EXPECT_EQ(server.client()->Get("/redfish/v1/odata")->status, 401);
}

// Header fields "X-F<n>: <size bytes>", count of them.
std::string fields(size_t count, size_t size) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "X-F" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return text;
}

// Sends piece after piece until the server answers or closes, or until cap
// bytes are sent; the bytes sent.
size_t sendUntilAnswered(test::RawTlsConnection& connection, const std::string& piece, size_t cap) {
    size_t sent = 0;
    while (sent < cap && !connection.answerWaiting() && connection.send(piece)) sent += piece.size();
    return sent;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr size_t SEND_CAP = 64u << 20;

// What a request may send before it is routed, over TLS. Within the limits
// it is served; past them it is answered and its connection closed, also
// while the client is still sending.
TEST(RequestLimits, HeadsPastTheLimitsAreRefusedThenClosed) {
    test::TempInstallRoot root;
    FakeRedfishChannel::Installed channel{collector};
    RedfishTestServer server(true);
    const std::string get = "GET /redfish/v1/odata HTTP/1.1\r\nHost: a\r\n";  // Host is one field
    const size_t most = RequestHeadLimits::MAX_HEADER_FIELDS;
    struct Case {
        const char* what;
        std::string head;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"fields at the limit", get + fields(most - 1, 8) + "\r\n", "HTTP/1.1 401"},
        {"one field too many", get + fields(most, 8) + "\r\n", "HTTP/1.1 431"},
        {"fields too long together", get + fields(5, 7000) + "\r\n", "HTTP/1.1 431"},
    };
    for (const Case& c : cases) {
        test::RawTlsConnection connection(server.port());
        ASSERT_TRUE(connection.send(c.head)) << c.what;
        const std::string answer = connection.answer();
        EXPECT_TRUE(startsWith(answer, c.status)) << c.what << ": " << answer.substr(0, 200);
        if (std::string(c.status) == "HTTP/1.1 431") {
            EXPECT_NE(answer.find(R"({"status": 431, "message": "Request Header Fields Too Large"})"), std::string::npos);
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
            EXPECT_TRUE(connection.closedByServer()) << c.what;
        }
    }

    struct Endless {
        const char* what;
        std::string start;
        std::string piece;
        const char* status;
    };
    const std::vector<Endless> endless = {
        {"header fields", "GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1\r\nHost: a\r\n", "X-Filler: " + std::string(100, 'v') + "\r\n",
         "HTTP/1.1 431"},
        {"request line", "GET /", std::string(1024, 'a'), "HTTP/1.1 414"},
        {"chunk size line",
         "POST /redfish/v1/Sms/1/EventService/EventReceiver HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
         std::string(1024, '1'), "HTTP/1.1 400"},
    };
    for (const Endless& c : endless) {
        test::RawTlsConnection connection(server.port());
        ASSERT_TRUE(connection.send(c.start)) << c.what;
        EXPECT_LT(sendUntilAnswered(connection, c.piece, SEND_CAP), SEND_CAP) << c.what;
        const std::string answer = connection.answer();
        EXPECT_TRUE(startsWith(answer, c.status)) << c.what << ": " << answer.substr(0, 200);
        EXPECT_TRUE(connection.closedByServer()) << c.what;
    }
    EXPECT_EQ(channel->count("bmcSubscribeHandle"), 0u);
    EXPECT_EQ(server.client()->Get("/redfish/v1/odata", withToken())->status, 200);
}

// Every line of the access log names the client, also for heads the
// server refused before the framework learnt its address.
TEST(RequestLimits, AccessLinesNameTheClient) {
    test::TempInstallRoot root;
    FakeRedfishChannel::Installed channel{collector};
    RedfishTestServer server(true);
    test::LogCapture logs(log::httpLogger());
    const std::string get = "GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1\r\nHost: a\r\n";
    struct Case {
        std::string request;
        std::string line;
    };
    const std::vector<Case> cases = {
        {get + "\r\n", R"("GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1" 401 -)"},
        {get + fields(RequestHeadLimits::MAX_HEADER_FIELDS, 8) + "\r\n", R"(" 431 -)"},
        {"GET\r\n\r\n", R"(" 400 -)"},
        {"GET /" + std::string(RequestHeadLimits::MAX_HEAD_BYTES, 'a'), R"("-" 414 -)"},
    };
    for (const Case& c : cases) {
        test::RawTlsConnection connection(server.port());
        connection.send(c.request);  // the longest may find the connection closed before its end
        ASSERT_FALSE(connection.answer().empty()) << c.line;
        EXPECT_TRUE(test::eventually([&] { return logs.containsAny(c.line); }, std::chrono::seconds(30))) << c.line;
    }
    // A client gone in the middle of its head: the framework's 400 is logged
    // after the socket has lost its peer.
    logs.clear();
    {
        test::RawTlsConnection connection(server.port());
        connection.send(get + "X-Partial: ");
    }
    EXPECT_TRUE(test::eventually([&] { return logs.containsAny(R"(" 400 -)"); }, std::chrono::seconds(30)));
    for (const log::Record& record : logs.records()) {
        if (record.message.find(" - - \"") != std::string::npos) {
            EXPECT_EQ(record.message.rfind("127.0.0.1 - - \"", 0), 0u) << record.message;
        }
    }
}

// A head sent a byte now and then, each within the read time-out, is
// refused at its deadline (408) and its connection closed, whether it
// stalls in the request line or in the header fields.
TEST(RequestLimits, SlowHeadsAreRefusedAtTheirDeadline) {
    test::TempInstallRoot root;
    FakeRedfishChannel::Installed channel{collector};
    RedfishTestServer server(true);
    test::LogCapture logs(log::httpLogger());
    std::atomic<int> dripping{0};
    const auto drip = [&](const std::string& start) {
        test::RawTlsConnection connection(server.port());
        connection.send(start);
        ++dripping;
        const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(6 * RequestHeadLimits::HEAD_SECONDS);
        while (!connection.answerWaiting() && std::chrono::steady_clock::now() < cap && connection.send("a")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::string answer = connection.answer();
        if (!connection.closedByServer()) answer += "<still open>";
        return answer;
    };
    auto inLine = std::async(std::launch::async, drip, "GET /redfish/v1/Sms/1/Systems/");
    auto inFields = std::async(std::launch::async, drip, "GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1\r\nX-Slow: ");
    // Another client is served while both slow heads are still coming in.
    ASSERT_TRUE(test::eventually([&] { return dripping.load() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(server.client()->Get("/redfish/v1/Sms/1", withToken())->status, 200);
    EXPECT_EQ(inLine.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(inFields.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(inLine.get(), "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    const std::string fieldsAnswer = inFields.get();
    EXPECT_TRUE(startsWith(fieldsAnswer, "HTTP/1.1 408")) << fieldsAnswer;
    EXPECT_TRUE(endsWith(fieldsAnswer, R"({"status": 408, "message": "Request Timeout"})")) << fieldsAnswer;
    EXPECT_TRUE(logs.containsAny("127.0.0.1 - - \"-\" 408 -"));
    EXPECT_TRUE(logs.containsAny("127.0.0.1 - - \"GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1\" 408 -"));
    EXPECT_EQ(server.client()->Get("/redfish/v1/Sms/1", withToken())->status, 200);
}

// The server's end of its connections on the port (the listener has no peer).
size_t acceptedSockets(int port) { return loopbackSockets(port, 0).size(); }

size_t threadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// More slow clients than the bound, each in the middle of its head: the
// server holds no more connections and threads than the bound, ends the
// ones that waited longest for the newer, and serves a client that sends
// its request at once every time meanwhile.
TEST(RequestLimits, SlowClientsPastTheBoundLeaveAGoodClientServed) {
    test::TempInstallRoot root;
    FakeRedfishChannel::Installed channel{collector};
    RedfishTestServer server(true);
    const size_t threadsBefore = threadCount();
    const size_t slow = RfConnectionTable::MAX_OPEN + 40;
    std::vector<std::unique_ptr<test::RawTlsConnection>> held;
    for (size_t i = 0; i < slow; ++i) {
        held.push_back(std::make_unique<test::RawTlsConnection>(server.port()));
        held.back()->send("GET /redfish/v1/Sms/1/Systems/1 HTTP/1.1\r\nHost: a\r\n");
    }
    EXPECT_LE(acceptedSockets(server.port()), RfConnectionTable::MAX_OPEN);
    EXPECT_LE(threadCount(), threadsBefore + RfConnectionTable::MAX_OPEN);
    for (int i = 0; i < 5; ++i) {
        httplib::Result answer = server.client()->Get("/redfish/v1/Sms/1", withToken());
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200) << i;
    }
    // Ended by the server: closed for a newer one, or, on a slow machine,
    // answered 408 at its deadline.
    EXPECT_TRUE(held.front()->answerWaiting());
    const size_t closed = static_cast<size_t>(
        std::count_if(held.begin(), held.end(), [](const auto& connection) { return connection->answerWaiting(); }));
    EXPECT_GE(closed, slow - RfConnectionTable::MAX_OPEN);
    EXPECT_LE(acceptedSockets(server.port()), RfConnectionTable::MAX_OPEN);
}

// A request to a route with authentication is answered 401 on its head
// alone: no body byte is sent here, and the answer still comes, the
// connection closed after it. The right token lets the body through.
TEST(RequestLimits, TokenIsCheckedBeforeAnyBodyByte) {
    test::TempInstallRoot root;
    FakeRedfishChannel::Installed channel{collector};
    FakeClock clock;
    RedfishGlobals::setClockForTest(&clock);
    RedfishTestServer server(true);
    const std::string patch =
        "PATCH /redfish/v1/Sms/1/Managers/Kelo/Base HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n";
    const std::string huge = "Content-Length: " + std::to_string(99u << 20) + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        bool challenge;  // WWW-Authenticate in the answer
    };
    const std::vector<Case> cases = {
        {"no token", patch + huge + "\r\n", true},
        {"wrong token", patch + huge + "X-Auth-Token: wrong\r\n\r\n", false},
        {"wrong token, body after the go-ahead", patch + huge + "X-Auth-Token: wrong\r\nExpect: 100-continue\r\n\r\n",
         false},
    };
    for (const Case& c : cases) {
        test::RawTlsConnection connection(server.port());
        ASSERT_TRUE(connection.send(c.head)) << c.what;
        const std::string answer = connection.answer();
        EXPECT_TRUE(startsWith(answer, "HTTP/1.1 401")) << c.what << ": " << answer;
        EXPECT_NE(answer.find(R"({"status": 401, "message": "Unauthorized Access."})"), std::string::npos) << c.what;
        EXPECT_EQ(answer.find("WWW-Authenticate") != std::string::npos, c.challenge) << c.what;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
        EXPECT_TRUE(connection.closedByServer()) << c.what;
    }
    EXPECT_EQ(channel->sent().size(), channel->count("getTarnSmsInfo"));  // no route ran

    // Past the ration of checks that the wrong token's took.
    clock.advance(TokenGate::CHECK_INTERVAL);
    const std::string body = R"({"NetworkType": "veth"})";
    test::RawTlsConnection connection(server.port());
    ASSERT_TRUE(connection.send(patch + "X-Auth-Token: " + GOOD + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body));
    // The route's own answer to a write without If-Match: it ran, its body read.
    const std::string answer = connection.answer();
    EXPECT_TRUE(startsWith(answer, "HTTP/1.1 412")) << answer;
    RedfishGlobals::setClockForTest(nullptr);
}

// The bodies in hand share one bound: while one request holds most of it,
// another body is answered 503; a body larger than all of it is answered
// 413 on its length alone. Both close their connection.
TEST(RequestLimits, BodiesInHandShareOneBound) {
    test::TempInstallRoot root;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    FakeRedfishChannel::Installed channel{[&](const ChannelRequest& request) {
        if (request.method != "bmcSubscribeHandle") return collector(request);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        return Value(true);
    }};
    RedfishTestServer server(true);
    const std::string receiver = "/redfish/v1/Sms/1/EventService/EventReceiver";
    const auto post = [&](size_t length) {
        return "POST " + receiver + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const size_t half = RfHttpServer::BODY_BYTES_IN_HAND / 2 + 1;
    const std::string text = "\"" + std::string(half - 2, 'e') + "\"";
    auto held = std::async(std::launch::async, [&] {
        test::RawTlsConnection connection(server.port());
        connection.send(post(text.size()) + text);
        return connection.answer();
    });
    for (int i = 0; i < 3000 && channel->count("bmcSubscribeHandle") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(channel->count("bmcSubscribeHandle"), 1u);

    test::RawTlsConnection second(server.port());
    ASSERT_TRUE(second.send(post(text.size())));
    sendUntilAnswered(second, std::string(4096, 'e'), text.size());
    const std::string busy = second.answer();
    EXPECT_TRUE(startsWith(busy, "HTTP/1.1 503")) << busy.substr(0, 200);
    EXPECT_NE(busy.find(R"({"status": 503, "message": "Service busy."})"), std::string::npos);
    EXPECT_TRUE(second.closedByServer());

    test::RawTlsConnection tooLarge(server.port());
    ASSERT_TRUE(tooLarge.send(post(RfHttpServer::BODY_BYTES_IN_HAND + 1)));
    const std::string refused = tooLarge.answer();
    EXPECT_TRUE(startsWith(refused, "HTTP/1.1 413")) << refused;
    EXPECT_TRUE(tooLarge.closedByServer());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(startsWith(held.get(), "HTTP/1.1 200"));
    EXPECT_EQ(channel->count("bmcSubscribeHandle"), 1u);
    // Given back: the same body fits again.
    test::RawTlsConnection again(server.port());
    ASSERT_TRUE(again.send(post(text.size()) + text));
    EXPECT_TRUE(startsWith(again.answer(), "HTTP/1.1 200"));
}

ResultPair openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"openssl", "s_client"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.timeout = 20;
    return CommandManage::execCommand(command, std::nullopt, false, {}, options);
}

TEST(TlsServer, OnlyTls12WithTheWrittenCertificate) {
    test::TempInstallRoot root;
    FakeRedfishChannel::Installed channel{collector};
    RedfishTestServer server(true);
    const std::string target = "127.0.0.1:" + std::to_string(server.port());

    const ResultPair tls12 = openssl({"-connect", target, "-tls1_2", "-showcerts"});
    EXPECT_EQ(tls12.code, 0) << tls12.message();
    EXPECT_NE(tls12.message().find("Protocol  : TLSv1.2"), std::string::npos);
    const std::string served = tls12.message();
    const size_t begin = served.find("-----BEGIN CERTIFICATE-----");
    const size_t end = served.find("-----END CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string written = root.read("config/https_crt/https.crt");
    while (!written.empty() && written.back() == '\n') written.pop_back();
    EXPECT_EQ(served.substr(begin, end + 25 - begin), written);

    EXPECT_NE(openssl({"-connect", target, "-tls1_3"}).code, 0);
    for (const char* old : {"-tls1_1", "-tls1"}) {
        const ResultPair refused = openssl({"-connect", target, old, "-cipher", "DEFAULT:@SECLEVEL=0"});
        EXPECT_NE(refused.code, 0) << old;
        EXPECT_EQ(refused.message().find("BEGIN CERTIFICATE"), std::string::npos) << old;
    }

    // The key never touched the disk.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace kelo
