/*
 * Runs the certificate loader on real key material. The openssl program makes two self-signed
 * pairs once for the suite, one RSA and one EC, and the tests pass their PEM text through memory
 * BIOs into fresh TLS contexts. One test takes a loaded context through a handshake on the
 * loopback interface; others look at the context, at what is left in the BIOs and at OpenSSL's
 * error queue. That queue outlives a single check, so each check has to leave it empty for the
 * next. The last test examines the built library with nm.
 */
#include "native/certload/include/certload.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// As deleters of the two aliases below, these release contexts and BIOs even when a failed ASSERT
// leaves a test early.
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A file that cannot be opened comes back as empty text, not as an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a program with an argument list (no shell), input from /dev/null and
// both outputs into one file; returns its exit status.
int run(const std::vector<std::string>& argv, const std::string& outputPath) {
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stdio buffers copied from the parent. 126 means that
        // the redirection failed, 127 below that the program could not be started.
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> args;
        // execvp takes non-const pointers but does not change the strings; they stay valid because
        // argv outlives the call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal gives 128 plus its number, for example 137 for SIGKILL (9), so it
    // never looks like success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Pair {
    std::string certificate;
    std::string key;
};

class Certload : public ::testing::Test {
protected:
    // Key generation is slow, so the pairs are made once and shared. dir has to exist first
    // because makePair writes its files there.
    static void SetUpTestSuite() {
        dir = new kelo::test::TempInstallRoot(false);
        rsa = new Pair(makePair({"-newkey", "rsa:3072"}, "rsa"));
        other = new Pair(makePair({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}, "ec"));
    }
    static void TearDownTestSuite() {
        delete rsa;
        delete other;
        delete dir;
    }
    // The key arguments go in right after "req -x509", giving for example "openssl req -x509
    // -newkey rsa:3072 -nodes -subj /CN=rsa ...". -nodes leaves the key unencrypted, which the
    // loader needs because it supplies no password. The name also becomes the subject that later
    // tests look for.
    static Pair makePair(std::vector<std::string> keyArgs, const std::string& name) {
        const std::string cert = dir->file(name + ".crt"), key = dir->file(name + ".key");
        std::vector<std::string> argv = {"openssl", "req", "-x509"};
        argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
        for (const std::string& a : {std::string("-nodes"), std::string("-subj"), "/CN=" + name, std::string("-days"),
                                     std::string("2"), std::string("-keyout"), key, std::string("-out"), cert}) {
            argv.push_back(a);
        }
        const int status = run(argv, dir->file(name + ".log"));
        EXPECT_EQ(status, 0) << readFile(dir->file(name + ".log"));
        return {readFile(cert), readFile(key)};
    }

    // BIO_write copies the bytes, so the text may be a temporary. Empty text writes nothing and
    // gives a BIO that is at its end from the start. The zero set below makes a drained BIO report
    // end of file instead of asking for a retry.
    static Bio memory(const std::string& text) {
        Bio bio(BIO_new(BIO_s_mem()));
        if (!text.empty()) BIO_write(bio.get(), text.data(), static_cast<int>(text.size()));
        BIO_set_mem_eof_return(bio.get(), 0);  // marked complete
        return bio;
    }
    static Ctx server() { return Ctx(SSL_CTX_new(TLS_server_method())); }

    // The one error on the queue, as text; empty when there is none or more.
    static std::string onlyError() {
        // Taking the error removes it from the queue, so the peek further down sees whether a
        // second one follows. An error without text gives "?", which keeps it apart from no error
        // at all.
        const char* data = nullptr;
        int flags = 0;
        const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
        if (code == 0) return "";
        const std::string text = (flags & ERR_TXT_STRING) && data ? data : "?";
        EXPECT_EQ(ERR_GET_LIB(code), ERR_LIB_SSL);
        EXPECT_EQ(ERR_peek_error(), 0u) << "exactly one error";
        return text;
    }

    static kelo::test::TempInstallRoot* dir;
    static Pair* rsa;
    static Pair* other;
};
kelo::test::TempInstallRoot* Certload::dir = nullptr;
Pair* Certload::rsa = nullptr;
Pair* Certload::other = nullptr;

TEST_F(Certload, HandshakesWithTheLoadedPair) {
    Ctx ctx = server();
    Bio cert = memory(rsa->certificate), key = memory(rsa->key);
    ASSERT_EQ(loadCertChainFromMemory(ctx.get(), cert.get(), key.get()), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(BIO_pending(key.get()), 0) << "reading consumes the buffers";

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The zeroed port asks the system for a free one, and getsockname below finds out which it
    // chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the client does, so a connection waits in the backlog even if the
    // server thread has not reached accept yet.
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    // Written by the server thread and read only after the join, so it needs no lock.
    int accepted = -1;
    std::thread serverThread([&] {
        pollfd wait{listener, POLLIN, 0};
        // The time limit of 20 seconds lets the thread end, and the join return, when no client
        // ever connects.
        if (poll(&wait, 1, 20000) != 1) return;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        accepted = SSL_accept(ssl);
        if (accepted == 1) {
            char buffer[64];
            SSL_read(ssl, buffer, sizeof buffer);  // until the client closes
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
    });
    const std::string log = dir->file("s_client.log");
    // run gives the client /dev/null as input, so it meets end of input at once and closes, which
    // releases the server's SSL_read.
    const int status = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief"}, log);
    serverThread.join();
    close(listener);
    EXPECT_EQ(status, 0) << readFile(log);
    EXPECT_EQ(accepted, 1);
    EXPECT_NE(readFile(log).find("CONNECTION ESTABLISHED"), std::string::npos) << readFile(log);
    EXPECT_NE(readFile(log).find("CN = rsa"), std::string::npos) << readFile(log);
}

TEST_F(Certload, DoubledCertificateInstallsTheFirst) {
    Ctx ctx = server();
    Bio cert = memory(rsa->certificate + other->certificate), key = memory(rsa->key);
    ASSERT_EQ(loadCertChainFromMemory(ctx.get(), cert.get(), key.get()), 0);
    // The pointer is borrowed from the context and must not be freed here.
    X509* installed = SSL_CTX_get0_certificate(ctx.get());
    ASSERT_NE(installed, nullptr);
    char name[64];
    X509_NAME_oneline(X509_get_subject_name(installed), name, sizeof name);
    EXPECT_STREQ(name, "/CN=rsa");
    EXPECT_GT(BIO_pending(cert.get()), 0) << "the second certificate stays unread";
}

TEST_F(Certload, FailuresRaiseOneFixedText) {
    {
        Ctx ctx = server();
        Bio cert = memory(rsa->certificate), key = memory("");
        EXPECT_EQ(loadCertChainFromMemory(ctx.get(), cert.get(), key.get()), -1);
        EXPECT_EQ(onlyError(), "Unable to load certificate or private key.");
        // Both inputs are read before the context is touched, so a good certificate with an
        // unreadable key leaves it empty.
        EXPECT_EQ(SSL_CTX_get0_certificate(ctx.get()), nullptr) << "nothing installed";
    }
    {
        Ctx ctx = server();
        Bio cert = memory("not a certificate"), key = memory(rsa->key);
        EXPECT_EQ(loadCertChainFromMemory(ctx.get(), cert.get(), key.get()), -1);
        EXPECT_EQ(onlyError(), "Unable to load certificate or private key.");
    }
    {
        Ctx ctx = server();
        // OpenSSL keeps a slot for each key type, so the EC key is accepted beside the RSA
        // certificate and only the final check of the pair fails.
        Bio cert = memory(rsa->certificate), key = memory(other->key);
        EXPECT_EQ(loadCertChainFromMemory(ctx.get(), cert.get(), key.get()), -1);
        EXPECT_EQ(onlyError(), "Private key does not match the certificate public key.");
        // Nothing is taken back: the key stays installed (OpenSSL files the
        // certificate under its own key type).
        EXPECT_NE(SSL_CTX_get0_privatekey(ctx.get()), nullptr);
    }
    {
        // A context whose security level refuses a 3072-bit key.
        Ctx ctx = server();
        // Level 5 asks for 256 bits of strength and a 3072-bit RSA key counts for 128, so
        // installing fails although both texts parse.
        SSL_CTX_set_security_level(ctx.get(), 5);
        Bio cert = memory(rsa->certificate), key = memory(rsa->key);
        EXPECT_EQ(loadCertChainFromMemory(ctx.get(), cert.get(), key.get()), -1);
        EXPECT_EQ(onlyError(), "Unable to use certificate or private key.");
    }
    {
        Ctx ctx = server();
        Bio cert = memory(rsa->certificate);
        EXPECT_EQ(loadCertChainFromMemory(ctx.get(), cert.get(), nullptr), -1);
        // The refusal of a null argument carries no fixed text, so onlyError does not fit. Taking
        // the error here also empties the queue for the check of raise_ssl_error below.
        EXPECT_NE(ERR_get_error(), 0u);
        EXPECT_GT(BIO_pending(cert.get()), 0) << "refused before anything is read";
    }
    EXPECT_EQ(raise_ssl_error("some text"), -1);
    EXPECT_EQ(onlyError(), "some text");
}

}  // namespace

namespace {

// Goes through a shell, unlike run, because the caller needs a pipeline. Only standard output is
// collected.
std::string command(const std::string& line) {
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
    return out;
}

TEST(CertloadLibrary, ExportsItsTwoNamesAndCarriesNothingElse) {
    const std::string library = kelo::test::TempInstallRoot::buildDir() + "/lib64/libcertload.so";
    // nm prints address, type and name for a defined symbol, so awk keeps the third column;
    // sorting makes the comparison independent of nm's order.
    const std::string exported = command("nm -D --defined-only '" + library + "' | awk '{print $3}' | sort");
    EXPECT_EQ(exported, "loadCertChainFromMemory\nraise_ssl_error\n");
    // Without -D nm reads the full symbol table, which also covers names that are not exported.
    const std::string all = command("nm '" + library + "'");
    EXPECT_EQ(all.find("strcpy_s"), std::string::npos) << "none of libagentutil's code";
}

}  // namespace
