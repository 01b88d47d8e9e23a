/* certload: puts a certificate and private key held as PEM text in two
 * memory BIOs into a TLS context, so that the key never touches a file.
 *
 * Failures return -1 with exactly one error on the calling thread's OpenSSL
 * error queue: library ERR_LIB_SSL, reason ERR_R_OPERATION_FAIL, and the
 * fixed text as its data, read with
 *   ERR_get_error_all(NULL, NULL, NULL, &data, &flags)  (flags & ERR_TXT_STRING).
 */
#ifndef KELO_CERTLOAD_H
#define KELO_CERTLOAD_H

#include <openssl/bio.h>
#include <openssl/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CERTLOAD_LOAD_ERROR "Unable to load certificate or private key."
#define CERTLOAD_USE_ERROR "Unable to use certificate or private key."
#define CERTLOAD_MISMATCH_ERROR "Private key does not match the certificate public key."

/* "Load certificate chain from memory": reads the first PEM certificate of
 * cert_bio and the PEM private key of key_bio (no password), installs both
 * into context and checks that they belong together. 0 on success, -1 with
 * one of the three texts above raised. All three arguments are required. */
int loadCertChainFromMemory(SSL_CTX* context, BIO* cert_bio, BIO* key_bio);

/* Raises a TLS error carrying text as the outcome of the current call;
 * always returns -1. */
int raise_ssl_error(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* KELO_CERTLOAD_H */
