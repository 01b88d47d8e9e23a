/*
 * Runs real channel servers on loopback ports and checks what clients get back: framing at chunk
 * edges, size and memory limits, reply forms, certificate trust, stopping, session resumption and
 * the recovery of a blocked channel. The fixture's start launches a server with a callback that
 * counts requests, notes the peer and echoes or answers, then points the client at the port the
 * system chose. Conditions that the server reaches on its own threads are awaited with eventually,
 * and long intervals run on a fake clock. Several tests switch users, so they need root.
 */
#include "lib/common/channel/KeloSocket.h"

#include "lib/common/foundation/peer/PeerLookup.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo::KeloSocket {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr Timeout CALL = 20s;

// The server's reply to a request it refuses for its size or for lack of budget. It arrives as an
// ordinary reply text, so sendMsg still returns code 0 with it.
const std::string INVALID = R"({"status": 400, "message": "Request data is invalid."})";

// A request that is sent in part and then left unfinished: the server keeps
// reading it until the connection closes.
class StalledRequest {
public:
    // To stall, the part has to end on a full chunk without the marker; a short last chunk would
    // be taken as the end of the message. A failure at any step leaves sent_ false, so the test
    // must check sent().
    StalledRequest(int port, const std::string& part) {
        context_ = SSL_CTX_new(TLS_client_method());
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Returning here leaves ssl_ null, which the destructor allows for.
        if (!context_ || fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        sent_ = SSL_connect(ssl_) == 1 && SSL_write(ssl_, part.data(), static_cast<int>(part.size())) > 0;
    }
    ~StalledRequest() {
        // No closing alert is sent; closing the socket is what ends the server's read.
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        if (context_) SSL_CTX_free(context_);
        ERR_clear_error();
    }
    bool sent() const { return sent_; }

private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool sent_ = false;
};

// A server on a free port whose callback echoes the request (or answers
// what the test sets), and a client pointed at it.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon user named here is the one whose certificate refusal counts in
        // RefusalByAnUntrustedUserDoesNotRaiseTheCertificateError.
        root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=daemon\nKelo_socket_port=8091\n");
    }

    void start(Server& server, bool reInit = false) {
        // Port 0 lets the system pick a free port, so boundPort is only asked after the start. The
        // callback captures the fixture, which outlives the server because each test holds its
        // server as a local.
        const ResultPair started = server.initServer(0, [this](const std::string& request, const Peer& peer) {
            requests.fetch_add(1);
            {
                // Held only for the copy, not while the answer is made. answer itself is not
                // guarded, so tests set it while no request of theirs is under way.
                std::lock_guard lock(mutex);
                lastPeer = peer;
            }
            if (answer) return answer(request);
            return Value(request);
        }, reInit);
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_EQ(started, ResultPair(0, "Socket server start successfully."));
        ASSERT_EQ(client.initClient(server.boundPort()).code, 0);
    }

    Server::Options fastOptions() {
        Server::Options options;
        options.acceptPause = 0ms;
        options.exitPause = 0ms;
        options.startWait = 60s;  // the start ends as soon as the server listens
        return options;
    }

    test::TempInstallRoot root;
    Client client;
    std::function<Value(const std::string&)> answer;
    std::atomic<int> requests{0};
    std::mutex mutex;
    Peer lastPeer;
};

TEST_F(ChannelTest, MessagesArriveIntactAtChunkBoundaries) {
    Server server(fastOptions());
    start(server);
    // Lengths 0, 1024 and 2048 need the end marker, while 1 and 1023 end on a short chunk without
    // it. 5000 is four full chunks and 904 bytes.
    for (const size_t length : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(2048), size_t(5000)}) {
        std::string text(length, 'x');
        // Two bytes replace two, so the length under test stays the same.
        if (length > 2) text.replace(length / 2, 2, "\xc3\xa9");  // a character across the middle
        EXPECT_EQ(client.sendMsg(text, CALL), ResultPair(0, text)) << length;
    }
    // The callback writes lastPeer under this mutex on the server's side. Uid 0 is expected
    // because the client runs in this process, as root.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(lastPeer.trusted);
    EXPECT_EQ(lastPeer.uid, std::optional<uid_t>(0));
}

TEST_F(ChannelTest, RequestWrittenInSeveralRecordsArrivesWhole) {
    Server server(fastOptions());
    start(server);
    // The last chunk is 904 bytes, but a record may also end inside an earlier chunk. The reader
    // must then see that more is waiting and not stop there.
    const std::string request(5000, 'p');
    const ResultPair reply = test::runTlsProbe(server.boundPort(), request, std::nullopt, std::nullopt, 5);
    ASSERT_EQ(reply.code, 0) << reply.message();
    EXPECT_EQ(reply.data, request);
}

TEST_F(ChannelTest, ReplyCapAnswersAnErrorInsteadOfNothing) {
    Server server(fastOptions());
    start(server);
    // The request is the decimal length of the reply wanted, so one callback serves both sides of
    // the cap.
    answer = [](const std::string& request) { return Value(std::string(std::stoul(request), 'r')); };
    // One byte under the cap arrives; 38 full chunks need the marker and pass it.
    EXPECT_EQ(client.sendMsg("38911", CALL), ResultPair(0, std::string(38911, 'r')));
    test::LogCapture capture(log::commonLogger());
    EXPECT_EQ(client.sendMsg("38912", CALL),
              ResultPair(0, R"({"status": 500, "message": "Response data is too long."})"));
    // The logged size includes the marker: 38 * 1024 = 38912, plus 7 is 38919.
    EXPECT_TRUE(capture.contains("Response data is too long(38919).", log::Level::Error));
}

// Any local user reaches the server before a token is checked: a request
// past the limit is answered at once, never read whole, never dispatched.
TEST_F(ChannelTest, OversizedRequestsAreAnsweredInvalidWithoutReachingTheCallback) {
    Server server(fastOptions());
    start(server);
    // Answering with the size keeps the reply short however long the request is, so the reply cap
    // plays no part.
    answer = [](const std::string& request) { return Value(std::to_string(request.size())); };
    struct Case {
        size_t length;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {maxRequestLen - 1, std::to_string(maxRequestLen - 1)},
        {maxRequestLen, INVALID},  // the end marker takes it past the limit
        {maxRequestLen + 1, INVALID},
        {16 * maxRequestLen, INVALID},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.sendMsg(std::string(c.length, 'q'), CALL), ResultPair(0, c.reply)) << c.length;
    }
    // Of the four cases only the first was dispatched.
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(ChannelTest, RequestsStillBeingReadShareOneBoundOfMemory) {
    Server::Options options = fastOptions();
    options.ioTimeout = 120s;  // the stalled requests hold their bytes until they close
    options.pendingRequestBytes = 8 * 1024;
    Server server(options);
    start(server);
    const std::string small(100, 'm');  // more than a text holds without a buffer of its own
    {
        // Three chunks each: 4 KiB of buffer apiece, 8 KiB together.
        std::vector<std::unique_ptr<StalledRequest>> stalled;
        // Each request takes 1024 bytes, then 2048 in all, then 4096 when the third chunk doubles
        // the buffer. Two of them use up the 8192 bytes of the budget, so even the 100 bytes of
        // the small message find no room.
        for (int i = 0; i < 2; ++i) {
            stalled.push_back(std::make_unique<StalledRequest>(server.boundPort(), std::string(3 * 1024, 's')));
            ASSERT_TRUE(stalled.back()->sent());
        }
        EXPECT_TRUE(eventually([&] { return client.sendMsg(small, CALL) == ResultPair(0, INVALID); }));
        // Checked while the stalled connections are still open: closing them ends their messages
        // like any end of stream, and they may then be dispatched.
        EXPECT_EQ(requests.load(), 0);
    }
    // Closing the stalled connections gives their bytes back, but only once the server has
    // noticed, hence the retries.
    EXPECT_TRUE(eventually([&] { return client.sendMsg(small, CALL) == ResultPair(0, small); }));
}

TEST_F(ChannelTest, ResultsAreWrittenInTheirReplyForms) {
    Server server(fastOptions());
    start(server);
    struct Case {
        Value result;
        const char* text;
    };
    // A null, a boolean and a list come back in printed form with single quotes, an object as
    // JSON, and a text as it is. The expected é is a raw string, so it stands for the six
    // characters of the escape, while the value holds the character itself.
    const Case cases[] = {
        {nullptr, "None"},
        {false, "False"},
        {Value::array({401, "Failed to verify token."}), "[401, 'Failed to verify token.']"},
        {Value{{"status", 200}, {"message", "\u00e9"}}, R"({"status": 200, "message": "\u00e9"})"},
        {"plain text", "plain text"},
        {1.0, "1.0"},
    };
    for (const Case& c : cases) {
        answer = [&](const std::string&) { return c.result; };
        EXPECT_EQ(client.sendMsg("x", CALL), ResultPair(0, c.text)) << c.text;
    }
}

TEST_F(ChannelTest, FreshStartRewritesTheCertificateAndRestartKeepsIt) {
    {
        Server server(fastOptions());
        start(server);
        const std::string first = root.read("config/socket_crt/socket.crt");
        EXPECT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos);
        // Clients read this file to know whom to trust, so the key must not be in it.
        EXPECT_EQ(first.find("PRIVATE KEY"), std::string::npos);
        server.stopServer();
        // The restart has to wait until the old run has ended, since stopServer can return before
        // that.
        ASSERT_TRUE(eventually([&] { return !server.isRunning(); }));

        start(server, true);  // restart: same context, same file
        EXPECT_EQ(root.read("config/socket_crt/socket.crt"), first);
        EXPECT_EQ(client.sendMsg("again", CALL), ResultPair(0, "again"));
    }
    // Read after the first server is gone, so the difference below comes from the new Server
    // object's fresh start.
    const std::string before = root.read("config/socket_crt/socket.crt");
    Server fresh(fastOptions());
    start(fresh);
    EXPECT_NE(root.read("config/socket_crt/socket.crt"), before);
    // The client trusts the new certificate as soon as the file changed.
    EXPECT_EQ(client.sendMsg("new server", CALL), ResultPair(0, "new server"));
}

TEST_F(ChannelTest, CertificateOutOfSightKeepsTheTrustAlreadyRead) {
    Server server(fastOptions());
    start(server);
    // This call makes the client read the certificate; without it the removal below would leave it
    // nothing to trust.
    EXPECT_EQ(client.sendMsg("first", CALL).code, 0);
    std::filesystem::remove(root.file("config/socket_crt/socket.crt"));
    EXPECT_EQ(client.sendMsg("still trusted", CALL), ResultPair(0, "still trusted"));
    // A client that never read it trusts nothing.
    Client late;
    ASSERT_EQ(late.initClient(server.boundPort()).code, 0);
    EXPECT_EQ(late.sendMsg("unknown", CALL), ResultPair(404, "Certificate Error."));
}

TEST_F(ChannelTest, ClientRefusesAServerWhoseCertificateIsNotTheFilesAndTheServerNotes) {
    Server server(fastOptions());
    start(server);
    EXPECT_EQ(client.sendMsg("ok", CALL).code, 0);
    EXPECT_FALSE(server.getKELOCertificateError());

    // Garbage, an idle close and a port scan only log.
    const ResultPair garbage = CommandManage::execCommand(
        {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.boundPort()), "-tls1_1",
         "-cipher", "DEFAULT:@SECLEVEL=0"});
    (void)garbage;
    EXPECT_FALSE(server.getKELOCertificateError());

    // Another certificate in the file: the trusted client refuses the server.
    const CertificatePair other = HttpServerModify::generateCertAndKey();
    // The running server goes on presenting its own certificate, so the file and the server now
    // disagree.
    root.write("config/socket_crt/socket.crt", other.certificate, 0640);
    EXPECT_EQ(client.sendMsg("refused", CALL), ResultPair(404, "Certificate Error."));
    // The server learns of the refusal on its own side of the connection, possibly after the
    // client already has its result.
    EXPECT_TRUE(eventually([&] { return server.getKELOCertificateError(); }));
}

TEST_F(ChannelTest, RefusalByAnUntrustedUserDoesNotRaiseTheCertificateError) {
    Server server(fastOptions());
    start(server);
    char pattern[] = "/tmp/kelo-ca-XXXXXX";
    // mkdtemp writes the final name into pattern and makes the directory for its owner alone. The
    // modes are widened afterwards so that nobody and daemon can read the certificate.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ::chmod(pattern, 0755);
    const std::string caFile = std::string(pattern) + "/other.crt";
    {
        std::ofstream(caFile) << HttpServerModify::generateCertAndKey().certificate;
    }
    ::chmod(caFile.c_str(), 0644);
    // Trusting an unrelated certificate and stopping on verification errors makes openssl refuse
    // the server just as a channel client would; only the user differs between the two runs.
    const Command refuse = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            "/usr/bin/openssl", "s_client", "-connect",
                            "127.0.0.1:" + std::to_string(server.boundPort()), "-CAfile", caFile,
                            "-verify_return_error"};
    const ResultPair refused = CommandManage::execCommand(refuse);
    // Shows that the refusal really took place; otherwise the flag could stay false for lack of
    // any attempt.
    EXPECT_NE(refused.message().find("certificate verify failed"), std::string::npos) << refused.message();
    EXPECT_FALSE(server.getKELOCertificateError());
    // The same refusal by the agent user counts.
    Command asAgent = refuse;
    // Positions 1 and 2 are the user and group options, so the order of the command above matters
    // here.
    asAgent[1] = "--reuid=daemon";
    asAgent[2] = "--regid=daemon";
    CommandManage::execCommand(asAgent);
    EXPECT_TRUE(eventually([&] { return server.getKELOCertificateError(); }));
    std::filesystem::remove_all(pattern);
}

TEST_F(ChannelTest, OnlyTls12IsSpokenAndOnlyOnLoopback) {
    Server server(fastOptions());
    start(server);
    const std::string port = std::to_string(server.boundPort());
    // Security level 0 lets openssl offer TLS 1.1 at all, so the expected alert comes from the
    // server and not from a client that gave up by itself.
    const ResultPair old = CommandManage::execCommand({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port,
                                                      "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    EXPECT_NE(old.message().find("alert protocol version"), std::string::npos) << old.message();

    const ResultPair listening = CommandManage::execCommand({"/usr/bin/ss", "-Hltn", "sport = :" + port});
    ASSERT_EQ(listening.code, 0);
    EXPECT_NE(listening.message().find("127.0.0.1:" + port), std::string::npos) << listening.message();
    size_t lines = 0;
    // One listener prints one line, and the output is expected without a trailing newline, so the
    // count is 0. A second listener, such as one on another address, would add a line break.
    for (const char c : listening.message()) lines += c == '\n';
    EXPECT_EQ(lines, 0u) << listening.message();  // one listener only
}

TEST_F(ChannelTest, PortInUseFailsTheStartWithTheSystemText) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // The holder was bound to port 0, so its real port has to be read back before the server can
    // be sent to the same one.
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    Server server(fastOptions());
    const ResultPair started = server.initServer(ntohs(address.sin_port), [](const std::string&, const Peer&) {
        return Value();
    });
    // 98 is EADDRINUSE on Linux; the message is the printed form of a list with the number and the
    // text.
    EXPECT_EQ(started, ResultPair(1, "[98, 'Socket server start failed. Address already in use.']"));
    EXPECT_FALSE(server.isRunning());
    ::close(holder);

    // A port given as text is refused even when its digits form a valid number.
    EXPECT_EQ(server.initServer("8091", [](const std::string&, const Peer&) { return Value(); }),
              ResultPair(1, "Port is invalid."));
    EXPECT_EQ(server.initServer(0, nullptr), ResultPair(1, "Function is invalid."));
}

TEST_F(ChannelTest, IdleConnectionDelaysNobodyAndStopWakesTheAccept) {
    Server::Options options = fastOptions();
    options.ioTimeout = 60s;  // longer than the client's call: a blocked server would fail it
    Server server(options);
    start(server);
    // This connection never sends a byte, so its handshake can only end by the 60 s timeout, a
    // stop or its close.
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.boundPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(eventually([&] { return server.isRunning(); }));
    EXPECT_EQ(client.sendMsg("not delayed", 5s), ResultPair(0, "not delayed"));

    server.stopServer();
    // The idle connection is still open, and 5 s is far below its 60 s timeout, so the stop itself
    // has to end the run.
    EXPECT_TRUE(eventually([&] { return !server.isRunning(); }, 5s));
    ::close(idle);
    const ResultPair down = client.sendMsg("down", CALL);
    EXPECT_EQ(down, ResultPair(ECONNREFUSED, "Connect server failed."));
}

TEST_F(ChannelTest, ClientChecksItsSetUp) {
    // No initClient has been called yet.
    EXPECT_EQ(client.sendMsg("x", CALL), ResultPair(440, "Runtime environment error."));
    // 1023 and 65536 lie just outside the accepted range, and neither failure changes the default
    // port.
    EXPECT_EQ(client.initClient(1023), ResultPair(1, "Socket port must between 1024 and 65535."));
    EXPECT_EQ(client.initClient(65536), ResultPair(1, "Socket port must between 1024 and 65535."));
    EXPECT_EQ(client.socketPort(), DEFAULT_PORT);

    FakeClock clock;
    Client waiting({.resumeSessions = true, .clock = &clock});
    std::atomic<bool> done{false};
    // Moves the fake clock one second whenever the client sleeps on it, so its waiting passes
    // without real delay. The 50 ms bound lets the loop see done when nobody is asleep; done must
    // be set before the join.
    std::thread advance([&] {
        while (!done) {
            if (clock.awaitSleepers(1, 50ms)) clock.advance(1s);
        }
    });
    EXPECT_EQ(waiting.initClient(9000, true), ResultPair(1, "Failed to generate socket certification."));
    done = true;
    advance.join();
}

TEST_F(ChannelTest, ResumedSessionsAfterTheFirstHandshake) {
    Server server(fastOptions());
    start(server);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client.sendMsg("again", CALL).code, 0);
    // The first openssl run saves its session to a temporary file and the second offers it again.
    // "Reused" appears only if the server accepts it, so this checks the server apart from the
    // channel's own client.
    const ResultPair reused = CommandManage::execCommand(
        {"/usr/bin/sh", "-c",
         "f=$(mktemp) && openssl s_client -connect 127.0.0.1:" + std::to_string(server.boundPort()) +
             " -sess_out $f </dev/null >/dev/null 2>&1; openssl s_client -connect 127.0.0.1:" +
             std::to_string(server.boundPort()) + " -sess_in $f </dev/null 2>&1; rm -f $f"});
    EXPECT_NE(reused.message().find("Reused, TLSv1.2"), std::string::npos) << reused.message();
}

TEST_F(ChannelTest, ChannelCheckRecoversABlockedServerAtMostFiveTimesInARow) {
    FakeClock clock;
    Server::Options options = fastOptions();
    options.clock = &clock;
    Server server(options);
    start(server);
    test::LogCapture capture(log::commonLogger());
    for (int round = 1; round <= Server::SOCKET_RECOVER_MAX_CNT; ++round) {
        // Waiting until the checker sleeps keeps the advance from coming before its sleep has
        // begun. No request is sent in this loop, so every check finds the channel blocked and
        // stops the server.
        ASSERT_TRUE(clock.awaitSleepers(1));
        clock.advance(Server::CHECK_SOCKET_INTERVAL);
        ASSERT_TRUE(eventually([&] { return !server.isRunning(); })) << round;
        EXPECT_EQ(server.getSocketRecoverCnt(), round);
        // The same Server object is restarted, so the count of recoveries carries over to the next
        // round.
        start(server, true);
    }
    EXPECT_TRUE(capture.contains("Server found that socket channel is blocked.", log::Level::Error));
    // With the maximum reached, a further check only logs and leaves the server running.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(Server::CHECK_SOCKET_INTERVAL);
    ASSERT_TRUE(eventually([&] {
        return capture.contains("The count of consecutive recover has reached the max count.", log::Level::Error);
    }));
    EXPECT_TRUE(server.isRunning());

    // A finished connection counts as recovered at the next check.
    EXPECT_EQ(client.sendMsg("alive", CALL).code, 0);
    // The server clears the flag when it finishes a connection; advancing the clock earlier could
    // let the check still see a blocked channel.
    ASSERT_TRUE(eventually([&] { return !server.getSocketBlocked(); }));
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(Server::CHECK_SOCKET_INTERVAL);
    ASSERT_TRUE(eventually([&] { return server.getSocketRecoverCnt() == 0; }));
    // The check sets the flag again, so each interval needs a finished connection of its own to
    // count as alive.
    EXPECT_TRUE(server.getSocketBlocked());
    EXPECT_TRUE(capture.contains("Socket channel is recovered successfully.", log::Level::Info));
}

TEST(PeerLookup, FindsTheOwnerOfTheConnectingSocket) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    // Root and 65534, an ordinary user without rights, so that a lookup returning this process's
    // own user would fail the second round.
    for (const uid_t uid : {uid_t(0), uid_t(65534)}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, because after setuid the process may no longer change it.
            if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
            char byte = 0;
            (void)!::read(ready[0], &byte, 1);  // hold the connection until looked up
            ::_exit(0);
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        ASSERT_GE(accepted, 0);
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength);
        EXPECT_TRUE(channel::isLoopbackAddress(peer.sin_addr));
        // The connection is looked up by both of its ends while the child still holds its socket
        // open.
        EXPECT_EQ(channel::loopbackPeerUid(peer, local), std::optional<uid_t>(uid));
        (void)!::write(ready[1], "x", 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(accepted);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ::close(listener);

    in_addr other{};
    ::inet_pton(AF_INET, "127.255.0.1", &other);
    EXPECT_TRUE(channel::isLoopbackAddress(other));
    ::inet_pton(AF_INET, "10.127.0.1", &other);
    EXPECT_FALSE(channel::isLoopbackAddress(other));
}

}  // namespace
}  // namespace kelo::KeloSocket
