// The TLS contexts of the agent's servers and channel clients: TLS 1.2 only,
// restricted to the cipher suites of config/tls.ini.
#pragma once

#include "lib/common/foundation/log/Log.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace kelo {

struct SslCtxDeleter {
    void operator()(SSL_CTX* context) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct TlsServerSetup {
    // Where the public certificate goes, relative to the install root
    // (e.g. "config/https_crt/https.crt").
    std::string certificateFile;
    // False when the file only shows the certificate and its peers trust it
    // otherwise: a file that cannot be written (a full disk) is logged and
    // the context served all the same. The channel's clients trust nothing
    // but its file.
    bool certificateFileRequired = true;
    // The suites, in order of preference (getCipherSuites); none: no context.
    std::vector<std::string> cipherSuites;
    // Logged with the exception of each failed attempt, and when all failed.
    std::string loadFailureText = "Load certificate failed.";
    std::string giveUpText = "Get ssl context failed.";
    log::Logger* logger = &log::commonLogger();
    std::optional<std::string> host;
    std::optional<std::string> cn;
};

class TlsContext {
public:
    static constexpr int LOAD_ATTEMPTS = 3;

    // A TLS 1.2 server context holding a pair made in memory (up to three
    // attempts), limited to the suites; its certificate is written to the
    // file. Null when that fails (logged; a failed write only when the file
    // is required); the key text is cleansed at once whatever the outcome.
    static SslCtxPtr makeServerContext(const TlsServerSetup& setup);
    // The same set-up on a context that someone else made and owns (an HTTP
    // server library that creates its own). False when it fails (logged).
    static bool setupServerContext(SSL_CTX& context, const TlsServerSetup& setup);

    // A TLS 1.2 client context limited to the suites. With a trusted
    // certificate file the server must present a certificate that chains to
    // it (no other trust anchors, no host-name match). Null when the suites
    // or the file cannot be used (logged).
    static SslCtxPtr makeClientContext(const std::vector<std::string>& cipherSuites,
                                       const std::optional<std::string>& trustedCertificateFile,
                                       log::Logger& logger = log::commonLogger());

    // The suites joined with ":", the form the TLS library takes.
    static std::string cipherList(const std::vector<std::string>& cipherSuites);
};

}  // namespace kelo
