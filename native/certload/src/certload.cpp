// The certificate loading extension. It keeps no state and carries none of
// libagentutil: only OpenSSL.
#include "native/certload/include/certload.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

extern "C" {

int raise_ssl_error(const char* text) {
    ERR_raise_data(ERR_LIB_SSL, ERR_R_OPERATION_FAIL, "%s", text != nullptr ? text : "");
    return -1;
}

int loadCertChainFromMemory(SSL_CTX* context, BIO* cert_bio, BIO* key_bio) {
    if (context == nullptr || cert_bio == nullptr || key_bio == nullptr) {
        ERR_raise(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // Both reads come before either result is looked at; only the first
    // certificate of the buffer is read.
    X509* certificate = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    int result = 0;
    // Each failure leaves exactly one error: ours, not the reader's.
    if (certificate == nullptr || key == nullptr) {
        ERR_clear_error();
        result = raise_ssl_error(CERTLOAD_LOAD_ERROR);
    } else if (SSL_CTX_use_certificate(context, certificate) <= 0 || SSL_CTX_use_PrivateKey(context, key) <= 0) {
        ERR_clear_error();
        result = raise_ssl_error(CERTLOAD_USE_ERROR);
    } else if (SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        result = raise_ssl_error(CERTLOAD_MISMATCH_ERROR);
    }
    // The context holds its own references.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return result;
}

}  // extern "C"
