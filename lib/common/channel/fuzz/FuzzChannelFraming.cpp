// Fuzz target: the channel's framing as the collector service reads a
// request, before anyone looked at who sent it: the peer's bytes arrive over
// real TLS on a socket pair in records of any size, and the server's reader
// gathers them in 1024-byte chunks up to the end marker or the end of the
// stream, within its limit and the shared budget.
//
// Input: a byte choosing the limit, one the budget (0: none), one whether
// the peer ends with TLS's close notice, then records, each a length byte
// (1 + 8 * n bytes) and the bytes. Everything is sent before the read, so the
// message is all of it: read whole and decoded, or refused as too long or
// over budget, and the budget is whole again afterwards.
#include "lib/common/channel/SocketMessage.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "testsupport/fuzz/Expect.h"
#include "testsupport/fuzz/QuietLogs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kelo;
using channel::IoResult;

using kelo::fuzz::expect;

struct Contexts {
    SSL_CTX* server = nullptr;
    SSL_CTX* client = nullptr;
    SSL_SESSION* session = nullptr;  // the client's, resumed by the next connection
};

Contexts& contexts() {
    static Contexts made = [] {
        Contexts c;
        c.server = SSL_CTX_new(TLS_server_method());
        c.client = SSL_CTX_new(TLS_client_method());
        if (!c.server || !c.client) std::abort();
        // The channel's version; its tickets make every connection after the
        // first a short handshake.
        for (SSL_CTX* context : {c.server, c.client}) {
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        }
        // The channel's kind of certificate, made in memory; loaded here
        // without the extension the agent's programs carry.
        const CertificatePair pair = HttpServerModify::generateCertAndKey();
        BIO* certificate = BIO_new_mem_buf(pair.certificate.data(), static_cast<int>(pair.certificate.size()));
        BIO* key = BIO_new_mem_buf(pair.key.view().data(), static_cast<int>(pair.key.view().size()));
        X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        if (!x509 || !pkey || SSL_CTX_use_certificate(c.server, x509) != 1 || SSL_CTX_use_PrivateKey(c.server, pkey) != 1)
            std::abort();
        X509_free(x509);
        EVP_PKEY_free(pkey);
        BIO_free(certificate);
        BIO_free(key);
        SSL_CTX_set_verify(c.client, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return made;
}

// Both ends' handshakes, driven in turn on this thread.
bool handshake(SSL* server, SSL* client) {
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool serverDone = false, clientDone = false;
    for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
        if (!clientDone) {
            const int rc = SSL_do_handshake(client);
            if (rc == 1) clientDone = true;
            else if (SSL_get_error(client, rc) != SSL_ERROR_WANT_READ) return false;
        }
        if (!serverDone) {
            const int rc = SSL_do_handshake(server);
            if (rc == 1) serverDone = true;
            else if (SSL_get_error(server, rc) != SSL_ERROR_WANT_READ) return false;
        }
    }
    return serverDone && clientDone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo::fuzz::quietLogs();
    if (size < 3) return 0;
    const size_t limit = static_cast<size_t>(data[0]) * 64;
    std::optional<channel::ReadBudget> budget;
    if (data[1] != 0) budget.emplace(static_cast<size_t>(data[1]) * 128);
    const bool closeNotice = (data[2] & 1) != 0;

    Contexts& c = contexts();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int room = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    channel::TlsStream stream(fds[0], SSL_new(c.server));
    SSL* client = SSL_new(c.client);
    SSL_set_fd(client, fds[1]);
    if (c.session) SSL_set_session(client, c.session);
    if (!handshake(stream.ssl(), client)) std::abort();
    if (SSL_SESSION* latest = SSL_get1_session(client)) {
        if (c.session) SSL_SESSION_free(c.session);
        c.session = latest;
    }

    std::string sent;
    size_t at = 3;
    while (at < size) {
        const size_t wanted = 1 + static_cast<size_t>(data[at++]) * 8;
        const size_t length = std::min(wanted, size - at);
        if (length == 0) break;
        if (SSL_write(client, data + at, static_cast<int>(length)) != static_cast<int>(length)) std::abort();
        sent.append(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    if (closeNotice) SSL_shutdown(client);
    ::shutdown(fds[1], SHUT_WR);

    std::string text;
    const IoResult result = stream.receiveSocketMessage(text, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                                        limit, -1, budget ? &*budget : nullptr);
    if (budget) expect(budget->held() == 0);
    switch (result) {
        case IoResult::Ok:
            expect(sent.size() <= limit && (!budget || sent.size() <= budget->limit()));
            expect(text == channel::decodeMessage(sent));
            break;
        case IoResult::TooLong:
            expect(sent.size() > limit);
            break;
        case IoResult::OverBudget:
            expect(budget && sent.size() > budget->limit());
            break;
        default:
            std::abort();
    }
    SSL_free(client);
    ::close(fds[1]);
    ERR_clear_error();
    return 0;
}
