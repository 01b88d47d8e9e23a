// Sigvet <signature> <image> [<crl>]: checks a detached CMS signature (DER
// or PEM) over the image against the CA bundle SigvetCA.pem beside this
// program, and the revocation list when one is given. Exit status 0 only for
// a valid signature; the image is streamed, never held whole.
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

// Turns an OpenSSL free function into a deleter type, so that every early return in main releases
// what was already loaded.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;

// Prints the text and then OpenSSL's queued errors, which empties the queue. It returns 1 so that
// main can report and exit in one statement.
int fail(const std::string& text) {
    std::fprintf(stderr, "Sigvet: %s\n", text.c_str());
    ERR_print_errors_fp(stderr);
    return 1;
}

std::string anchorPath() {
    std::error_code error;
    // The link names the running program, so the bundle is found whatever the working directory
    // is. A failure gives an empty path, which main reports as a missing bundle.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return (self.parent_path() / "SigvetCA.pem").string();
}

// DER first, then PEM.
template <class T, T* (*Der)(BIO*, T**), T* (*Pem)(BIO*, T**, pem_password_cb*, void*)>
T* readEither(const char* path) {
    Bio in(BIO_new_file(path, "rb"));
    if (!in) return nullptr;
    if (T* value = Der(in.get(), nullptr)) return value;
    // The failed DER attempt leaves errors that fail would otherwise print beside the real cause.
    ERR_clear_error();
    // DER parsing has consumed part of the file, so PEM must start again from the beginning. A
    // file BIO returns 0 for a successful reset, unlike most OpenSSL calls here, which return 1.
    if (BIO_reset(in.get()) != 0) return nullptr;
    return Pem(in.get(), nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Wrong usage exits with 2, a failed check with 1.
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: Sigvet <signature> <image> [<crl>]\n");
        return 2;
    }
    const std::string anchor = anchorPath();
    std::error_code error;
    if (anchor.empty() || !std::filesystem::is_regular_file(anchor, error))
        return fail("the CA bundle " + (anchor.empty() ? std::string("SigvetCA.pem") : anchor) +
                    " is missing; install the PEM bundle of the CA that signs the packages there");

    Cms cms(readEither<CMS_ContentInfo, d2i_CMS_bio, PEM_read_bio_CMS>(argv[1]));
    if (!cms) return fail(std::string("cannot read the signature ") + argv[1]);
    Store store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), anchor.c_str()) != 1)
        return fail("cannot load the CA bundle " + anchor);
    // Package signing certificates need not be mail certificates.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    if (argc == 4) {
        Crl crl(readEither<X509_CRL, d2i_X509_CRL_bio, PEM_read_bio_X509_CRL>(argv[3]));
        if (!crl) return fail(std::string("cannot read the revocation list ") + argv[3]);
        // The store takes its own reference, so the list may be freed at the end of this block.
        if (X509_STORE_add_crl(store.get(), crl.get()) != 1) return fail("cannot use the revocation list");
        // Set only when a list is given, because with this flag a missing list makes the
        // verification fail. It checks the signer's certificate alone, not the CAs above it.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    }
    Bio content(BIO_new_file(argv[2], "rb"));
    if (!content) return fail(std::string("cannot read the image ") + argv[2]);
    // No extra certificates are passed, so the signer's must be inside the signature and chain up
    // to the bundle. CMS_BINARY keeps the image's bytes as they are; without it line ends would be
    // translated as in text, and the digest would differ.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1)
        return fail("the signature is not valid");
    return 0;
}
