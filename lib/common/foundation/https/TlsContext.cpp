/*
 * Builds the OpenSSL contexts for both ends of a connection, pinned to TLS 1.2 and to the
 * configured cipher suites. The server side makes a key pair in memory, loads it, sets the ciphers
 * and only then writes the public certificate to disk. The client side may take such a file as its
 * trust anchor. Failures are logged and come back as null or false, with OpenSSL's error queue
 * emptied.
 */
#include "lib/common/foundation/https/TlsContext.h"

#include "lib/common/foundation/https/HttpServerModify.h"
#include "lib/common/foundation/files/InstallRoot.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kelo {

void SslCtxDeleter::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

namespace {

// Returns null on failure and leaves the error queue as it is; the caller clears it.
SslCtxPtr newTls12Context(const SSL_METHOD* method) {
    SslCtxPtr context(SSL_CTX_new(method));
    if (!context) return nullptr;
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        return nullptr;
    }
    return context;
}

}  // namespace

// Joins the names in OpenSSL's list form, so "A" and "B" give "A:B".
std::string TlsContext::cipherList(const std::vector<std::string>& cipherSuites) {
    std::string list;
    for (const auto& suite : cipherSuites) {
        if (!list.empty()) list += ':';
        list += suite;
    }
    return list;
}

SslCtxPtr TlsContext::makeServerContext(const TlsServerSetup& setup) {
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        ERR_clear_error();
        setup.logger->error("%s", setup.giveUpText);
        return nullptr;
    }
    if (!setupServerContext(*context, setup)) return nullptr;
    return context;
}

// After a false return the context may be half configured, for example holding a certificate but
// no ciphers, so the caller must not serve with it.
bool TlsContext::setupServerContext(SSL_CTX& context, const TlsServerSetup& setup) {
    log::Logger& logger = *setup.logger;
    // Checked first, before time is spent on making an RSA key.
    if (setup.cipherSuites.empty()) {
        logger.error("Failed to get cipher suites.");
        return false;
    }
    if (SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(&context, TLS1_2_VERSION) != 1) {
        ERR_clear_error();
        logger.error("%s", setup.giveUpText);
        return false;
    }
    std::string certificate;
    bool loaded = false;
    for (int attempt = 0; attempt < LOAD_ATTEMPTS && !loaded; ++attempt) {
        try {
            // A failed attempt may leave a certificate without its key; the
            // next one replaces both.
            CertificatePair pair = HttpServerModify::generateCertAndKey(setup.host, setup.cn);
            HttpServerModify::loadCertChainFromMemory(&context, pair.certificate, pair.key.view());
            // Kept only once the load succeeded, so the file written below matches the pair being
            // served. The key is cleansed when pair goes out of scope.
            certificate = std::move(pair.certificate);
            loaded = true;
        } catch (...) {
            logger.exception("%s", setup.loadFailureText);
        }
        // Errors left on this thread's queue could be mistaken for the failure of a later,
        // unrelated TLS call.
        ERR_clear_error();
    }
    if (!loaded) {
        logger.error("%s", setup.giveUpText);
        return false;
    }
    // The order of tls.ini is the order of preference.
    SSL_CTX_set_options(&context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Lets OpenSSL choose the Diffie-Hellman parameters; without any, DHE suites could not be
    // negotiated.
    SSL_CTX_set_dh_auto(&context, 1);
    SSL_CTX_set_verify(&context, SSL_VERIFY_NONE, nullptr);
    // OpenSSL skips names it does not know and fails only when none is left.
    if (SSL_CTX_set_cipher_list(&context, cipherList(setup.cipherSuites).c_str()) != 1) {
        ERR_clear_error();
        logger.error("No usable cipher suite in %s.", cipherList(setup.cipherSuites));
        return false;
    }
    // Writing comes last, so a setup that failed earlier leaves the existing file alone.
    try {
        HttpServerModify::writeCertificate(installPath(setup.certificateFile), certificate);
    } catch (...) {
        if (setup.certificateFileRequired) {
            logger.exception("Failed to write the certificate %s.", setup.certificateFile);
            return false;
        }
        // The file keeps what it held (a write replaces it whole or not at all).
        logger.exception("Failed to write the certificate %s; the server serves the certificate made in memory.",
                         setup.certificateFile);
    }
    return true;
}

SslCtxPtr TlsContext::makeClientContext(const std::vector<std::string>& cipherSuites,
                                        const std::optional<std::string>& trustedCertificateFile,
                                        log::Logger& logger) {
    if (cipherSuites.empty()) {
        logger.error("Failed to get cipher suites.");
        return nullptr;
    }
    SslCtxPtr context = newTls12Context(TLS_client_method());
    // The null test must come first, as the cipher call needs a context.
    if (!context || SSL_CTX_set_cipher_list(context.get(), cipherList(cipherSuites).c_str()) != 1) {
        ERR_clear_error();
        logger.error("No usable cipher suite in %s.", cipherList(cipherSuites));
        return nullptr;
    }
    // With a file, a server certificate that does not verify against it ends the handshake;
    // without one, the handshake goes on regardless. A file that cannot be loaded gives no context
    // at all instead of falling back to the unverified mode.
    if (trustedCertificateFile) {
        if (SSL_CTX_load_verify_locations(context.get(), trustedCertificateFile->c_str(), nullptr) != 1) {
            ERR_clear_error();
            logger.error("Failed to load the trusted certificate %s.", *trustedCertificateFile);
            return nullptr;
        }
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    }
    return context;
}

}  // namespace kelo
