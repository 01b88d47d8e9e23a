#include "lib/common/foundation/https/TlsContext.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelo {
namespace {

// A loopback TLS server on a free port: completes each handshake, then
// reads until the peer closes.
class LoopbackServer {
public:
    explicit LoopbackServer(SSL_CTX* context) : context_(context) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int handshakes() const { return handshakes_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                char buffer[256];
                while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
                }
                SSL_shutdown(ssl);
            }
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* context_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

// Connects with the given client context; true when the handshake (and so
// the certificate check) succeeded.
bool connectWith(SSL_CTX* context, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    ok = ok && SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    if (ok) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

class TlsContextTest : public ::testing::Test {
protected:
    SslCtxPtr server(const std::string& certificateFile) {
        TlsServerSetup setup;
        setup.certificateFile = certificateFile;
        setup.cipherSuites = HttpServerModify::getCipherSuites();
        return TlsContext::makeServerContext(setup);
    }
    ResultPair sClient(int port, std::vector<std::string> extra) {
        Command cmd{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        CommandOptions options;
        options.timeout = 30;
        return CommandManage::execCommand(cmd, std::nullopt, false, {}, options);
    }
    test::TempInstallRoot root;
};

TEST_F(TlsContextTest, LoopbackServerVerifiesAgainstItsWrittenCertificate) {
    SslCtxPtr context = server("config/https_crt/https.crt");
    ASSERT_TRUE(context);
    const std::string certificate = root.file("config/https_crt/https.crt");
    ASSERT_TRUE(root.exists("config/https_crt/https.crt"));
    LoopbackServer loopback(context.get());

    const auto verified =
        sClient(loopback.port(), {"-tls1_2", "-CAfile", certificate, "-verify_return_error"});
    ASSERT_EQ(verified.code, 0) << verified.message();
    EXPECT_NE(verified.message().find("Verify return code: 0 (ok)"), std::string::npos) << verified.message();
    EXPECT_NE(verified.message().find("TLSv1.2"), std::string::npos);
    EXPECT_NE(verified.message().find("ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos);

    // Only TLS 1.2: 1.3 is refused, and so is 1.1 even by a client that
    // would allow it.
    EXPECT_NE(sClient(loopback.port(), {"-tls1_3", "-CAfile", certificate, "-verify_return_error"}).code, 0);
    EXPECT_NE(sClient(loopback.port(), {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0", "-CAfile", certificate}).code, 0);
    // A suite outside tls.ini is refused.
    EXPECT_NE(sClient(loopback.port(), {"-tls1_2", "-cipher", "AES128-SHA256", "-CAfile", certificate}).code, 0);

    const auto text = CommandManage::execCommand({"openssl", "x509", "-in", certificate, "-noout", "-text"});
    ASSERT_EQ(text.code, 0);
    for (const char* expected : {"Public-Key: (3072 bit)", "Exponent: 65537", "sha256WithRSAEncryption",
                                 "Subject: O = Dummy Certificate, CN = *", "Issuer: O = Dummy Certificate, CN = *",
                                 "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
                                 "X509v3 Subject Alternative Name: \n                DNS:*"}) {
        EXPECT_NE(text.message().find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(text.message().find("critical"), std::string::npos);
}

TEST_F(TlsContextTest, ChannelClientTrustsOnlyTheWrittenCertificate) {
    SslCtxPtr context = server("config/socket_crt/socket.crt");
    ASSERT_TRUE(context);
    LoopbackServer loopback(context.get());
    const auto suites = HttpServerModify::getCipherSuites();

    SslCtxPtr trusting = TlsContext::makeClientContext(suites, root.file("config/socket_crt/socket.crt"));
    ASSERT_TRUE(trusting);
    EXPECT_TRUE(connectWith(trusting.get(), loopback.port()));

    // Another server's certificate (a later start) is not trusted.
    SslCtxPtr other = server("config/https_crt/other.crt");
    ASSERT_TRUE(other);
    SslCtxPtr wrongTrust = TlsContext::makeClientContext(suites, root.file("config/https_crt/other.crt"));
    ASSERT_TRUE(wrongTrust);
    EXPECT_FALSE(connectWith(wrongTrust.get(), loopback.port()));

    // A client that may not send any suite of the server gets nowhere.
    SslCtxPtr mismatched = TlsContext::makeClientContext({"AES128-SHA256"}, std::nullopt);
    ASSERT_TRUE(mismatched);
    EXPECT_FALSE(connectWith(mismatched.get(), loopback.port()));
    EXPECT_EQ(loopback.handshakes(), 1);
}

// A full disk: the channel's clients trust its file alone, so the file is
// required there; the Redfish server's file only shows its certificate.
TEST_F(TlsContextTest, AFullDiskFailsOnlyARequiredCertificateFile) {
    std::filesystem::create_directories(root.file("config/https_crt"));
    test::TestNamespaceOptions options;
    options.tmpfs = {{root.file("config/https_crt"), "size=16k"}};
    test::expectPassed(test::TestNamespace(options).run([&] {
        root.write("config/https_crt/https.crt", "earlier\n");
        {
            std::ofstream filler(root.file("config/https_crt/filler"));
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size())) filler.flush();
        }
        TlsServerSetup setup;
        setup.certificateFile = "config/https_crt/https.crt";
        setup.cipherSuites = HttpServerModify::getCipherSuites();
        EXPECT_FALSE(TlsContext::makeServerContext(setup));

        test::LogCapture capture(log::commonLogger());
        setup.certificateFileRequired = false;
        SslCtxPtr context = TlsContext::makeServerContext(setup);
        ASSERT_TRUE(context);
        const std::string logged = "Failed to write the certificate config/https_crt/https.crt; the server serves "
                                   "the certificate made in memory.";
        EXPECT_EQ(capture.countContaining(logged), 1u);
        LoopbackServer loopback(context.get());
        const ResultPair served = sClient(loopback.port(), {"-tls1_2"});
        EXPECT_NE(served.message().find("BEGIN CERTIFICATE"), std::string::npos) << served.message();
        EXPECT_EQ(root.read("config/https_crt/https.crt"), "earlier\n");
    }));
}

TEST_F(TlsContextTest, NoContextWithoutUsableSuitesOrTrust) {
    test::LogCapture capture(log::commonLogger());
    TlsServerSetup setup;
    setup.certificateFile = "config/https_crt/https.crt";
    EXPECT_FALSE(TlsContext::makeServerContext(setup));
    EXPECT_TRUE(capture.contains("Failed to get cipher suites.", log::Level::Error));
    EXPECT_FALSE(root.exists("config/https_crt/https.crt"));

    setup.cipherSuites = {"NO-SUCH-SUITE"};
    EXPECT_FALSE(TlsContext::makeServerContext(setup));
    EXPECT_FALSE(root.exists("config/https_crt/https.crt"));

    EXPECT_FALSE(TlsContext::makeClientContext({}, std::nullopt));
    EXPECT_FALSE(TlsContext::makeClientContext({"ECDHE-RSA-AES128-GCM-SHA256"}, root.file("config/none.crt")));
    EXPECT_EQ(TlsContext::cipherList({"A", "B-1"}), "A:B-1");
}

TEST_F(TlsContextTest, FailedLoadsAreRetriedThenGivenUp) {
    // A common name too long for a certificate makes every attempt fail.
    test::LogCapture capture(log::commonLogger());
    TlsServerSetup setup;
    setup.certificateFile = "config/https_crt/https.crt";
    setup.cipherSuites = HttpServerModify::getCipherSuites();
    setup.cn = std::string(100, 'a');
    EXPECT_FALSE(TlsContext::makeServerContext(setup));
    const auto records = capture.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const log::Record& r) { return r.message.rfind("Load certificate failed.", 0) == 0; }),
              TlsContext::LOAD_ATTEMPTS);
    EXPECT_TRUE(capture.contains("Get ssl context failed.", log::Level::Error));
    EXPECT_FALSE(root.exists("config/https_crt/https.crt"));
}

// The pair goes in through the root's certload extension: a root without it
// has no TLS service, each of the three tries failing on the missing module.
TEST_F(TlsContextTest, WithoutTheCertloadExtensionTheServerHasNoContext) {
    ASSERT_TRUE(root.exists(std::string(HttpServerModify::CERTLOAD_LIBRARY)));
    EXPECT_TRUE(server("config/socket_crt/socket.crt"));

    test::TempInstallRoot without;  // a fresh root, so no extension loaded before
    ASSERT_TRUE(std::filesystem::remove(without.file(std::string(HttpServerModify::CERTLOAD_LIBRARY))));
    test::LogCapture capture(log::commonLogger());
    EXPECT_FALSE(server("config/socket_crt/socket.crt"));
    size_t missing = 0;
    for (const log::Record& r : capture.records()) {
        const bool loadFailed = r.message.rfind("Load certificate failed.", 0) == 0;
        if (loadFailed && r.message.find("No module named certload") != std::string::npos) ++missing;
    }
    EXPECT_EQ(missing, static_cast<size_t>(TlsContext::LOAD_ATTEMPTS));
    EXPECT_TRUE(capture.contains("Get ssl context failed.", log::Level::Error));
    EXPECT_FALSE(without.exists("config/socket_crt/socket.crt"));
}

}  // namespace
}  // namespace kelo
