// Certificates made in memory for the agent's two TLS servers (the HTTPS
// service and the local request channel). No private key ever touches the
// disk: each start makes a fresh self-signed pair, loads it into its TLS
// context from memory and writes only the public certificate.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace kelo {

// Text that must not linger: its memory is cleansed when it is dropped.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    ~SecretText() { clear(); }
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const { return {data_.get(), size_}; }
    bool empty() const { return size_ == 0; }
    // Cleanses and drops the text now.
    void clear();

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
};

struct CertificatePair {
    std::string certificate;  // PEM
    SecretText key;           // PEM, PKCS#1 RSA private key, not encrypted
};

// A TLS error as the certificate loading reports it; the text is one of the
// fixed texts below.
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpServerModify {
public:
    static constexpr int KEY_BITS = 3072;
    static constexpr std::string_view ORGANISATION = "Dummy Certificate";
    static constexpr int VALIDITY_YEARS = 30;

    static constexpr std::string_view LOAD_ERROR = "Unable to load certificate or private key.";
    static constexpr std::string_view USE_ERROR = "Unable to use certificate or private key.";
    static constexpr std::string_view MISMATCH_ERROR = "Private key does not match the certificate public key.";
    // The certload extension below the install root.
    static constexpr std::string_view CERTLOAD_LIBRARY = "lib64/libcertload.so";

    // A fresh RSA 3072 key and a self-signed certificate for it. With a host
    // the common name (and DNS name) is "*.<host>/CN=<host>", else cn, else
    // "*". Raises on failure.
    static CertificatePair generateCertAndKey(const std::optional<std::string>& host = std::nullopt,
                                              const std::optional<std::string>& cn = std::nullopt,
                                              const Clock& clock = Clock::real());

    // Puts the pair into the context through the certload extension; raises
    // std::invalid_argument for a null context, std::runtime_error when the
    // extension cannot be loaded, and TlsError with the extension's text when
    // the pair is not taken.
    static void loadCertChainFromMemory(SSL_CTX* context, std::string_view certificate, std::string_view key);

    // Writes the certificate (0640, directory 0750, group of the agent user)
    // only when the fully resolved path lies inside the install root;
    // elsewhere it writes nothing and reports nothing. File errors raise.
    static void writeCertificate(const std::string& path, std::string_view certificate);

    // Removes a key file left by an older version.
    static void deleteCAKeyFile(const std::string& path);

    // The usable cipher-suite names of config/tls.ini, in file order: only
    // names made of letters, digits and hyphens. Empty when the file or its
    // member is missing; a file that is not a JSON object raises.
    static std::vector<std::string> getCipherSuites();
};

}  // namespace kelo
