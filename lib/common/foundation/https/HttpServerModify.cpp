#include "lib/common/foundation/https/HttpServerModify.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Value.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <dlfcn.h>
#include <map>
#include <atomic>
#include <mutex>
#include <thread>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelo {
namespace fs = std::filesystem;

namespace {

// An RSA key is a search for two primes, whose length varies several-fold
// from one key to the next, and a server start waits for it. Where a second
// core is free, two searches run side by side and the first key found is
// taken; the other search is called off at its next candidate.
constexpr unsigned KEY_SEARCHES = 2;

int keepSearching(EVP_PKEY_CTX* context) {
    const auto* found = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(context));
    return found->load(std::memory_order_relaxed) ? 0 : 1;
}

// One search; nothing when it failed or was called off.
EVP_PKEY* searchRsaKey(int bits, std::atomic<bool>& found) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (context && EVP_PKEY_keygen_init(context.get()) > 0 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) > 0) {
        EVP_PKEY_CTX_set_app_data(context.get(), &found);
        EVP_PKEY_CTX_set_cb(context.get(), &keepSearching);
        if (EVP_PKEY_generate(context.get(), &key) <= 0) key = nullptr;
    }
    if (key) found.store(true, std::memory_order_relaxed);
    // A called-off search leaves its error on this thread's queue.
    ERR_clear_error();
    return key;
}

// A fresh RSA key of the given size with the public exponent 65537 (the
// default of the key maker); nothing when no search found one.
EVP_PKEY* makeRsaKey(int bits) {
    std::atomic<bool> found{false};
    EVP_PKEY* other = nullptr;
    std::thread helper;
    if (std::thread::hardware_concurrency() >= KEY_SEARCHES) {
        try {
            helper = std::thread([&] { other = searchRsaKey(bits, found); });
        } catch (const std::system_error&) {
            // No thread to be had: one search alone.
        }
    }
    EVP_PKEY* key = searchRsaKey(bits, found);
    if (helper.joinable()) helper.join();
    if (!key) return other;
    EVP_PKEY_free(other);
    return key;
}

}  // namespace

// ---- SecretText

SecretText::SecretText(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
    std::memcpy(data_.get(), text.data(), text.size());
    data_[size_] = '\0';
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretText::clear() {
    if (data_) OPENSSL_cleanse(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
}

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Freer<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;

// The queued OpenSSL errors as one text (and the queue emptied).
std::string opensslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

[[noreturn]] void fail(const char* step) {
    throw std::runtime_error(std::string("Failed to make the certificate (") + step + "): " + opensslErrors());
}

void require(bool ok, const char* step) {
    if (!ok) fail(step);
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Thirty years on, same date and time; 29 February becomes 28 February (the
// year thirty years on is never a leap year).
time_t thirtyYearsAfter(time_t start) {
    struct tm t {};
    gmtime_r(&start, &t);
    t.tm_year += HttpServerModify::VALIDITY_YEARS;
    if (t.tm_mon == 1 && t.tm_mday == 29) t.tm_mday = 28;
    return timegm(&t);
}

void addName(X509_NAME* name, const char* field, const std::string& value) {
    require(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                       static_cast<int>(value.size()), -1, 0) == 1,
            "name");
}

// The certload extension, loaded by its module name from lib64 below the
// install root when the first pair is loaded; a root without it has no TLS
// service (the callers' three tries fail).
using LoadChainFn = int (*)(SSL_CTX*, BIO*, BIO*);

LoadChainFn certloadEntry() {
    static std::mutex mutex;
    static std::map<std::string, LoadChainFn> loaded;  // by library path
    const std::string path = installPath(std::string(HttpServerModify::CERTLOAD_LIBRARY));
    std::lock_guard lock(mutex);
    if (const auto it = loaded.find(path); it != loaded.end()) return it->second;
    // Stays loaded: the loader would hand back the same handle anyway.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw std::runtime_error("No module named certload: " + std::string(why ? why : path));
    }
    auto entry = reinterpret_cast<LoadChainFn>(::dlsym(handle, "loadCertChainFromMemory"));
    if (!entry) throw std::runtime_error("The certload module has no loadCertChainFromMemory.");
    loaded.emplace(path, entry);
    return entry;
}

// The text the extension raised with its failure; the queue is left empty.
std::string certloadErrorText() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (!text.empty()) continue;
        if (data && (flags & ERR_TXT_STRING) && *data) {
            text = data;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            text = buffer;
        }
    }
    return text.empty() ? std::string(HttpServerModify::LOAD_ERROR) : text;
}

// ---- files

// The agent user's group (Kelo_user of Kelo.ini), which may read the
// certificate; none when it cannot be found.
std::optional<gid_t> agentGroup() {
    std::optional<std::string> user;
    try {
        user = CommonMethods::getConfigValue("Kelo_System", "Kelo_user");
    } catch (...) {
        log::commonLogger().exception("Failed to read Kelo_user.");
    }
    if (!user || user->empty()) return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return entry.pw_gid;
}

[[noreturn]] void throwFileError(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// The shared atomic replacement keeps an existing file's mode and owner; the
// certificate's are set again so that the agent user can always read it.
void replaceFile(const fs::path& target, std::string_view bytes, mode_t mode, std::optional<gid_t> group) {
    FileUtil::ReplaceOptions options;
    options.newFileMode = mode;
    FileUtil::replaceFile(target.string(), bytes, options);
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwFileError("cannot open", target);
    bool ok = ::fchmod(fd, mode) == 0;
    if (ok && group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0 && errno != EPERM) ok = false;
    const int error = errno;
    ::close(fd);
    if (!ok) {
        errno = error;
        throwFileError("cannot set the mode of", target);
    }
}

// Creates the missing folders from the install root down, 0750.
void makeDirectories(const fs::path& dir, std::optional<gid_t> group) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0750) == 0) {
            ::chmod(current.c_str(), 0750);
            if (group && ::chown(current.c_str(), static_cast<uid_t>(-1), *group) != 0 && errno != EPERM) {
                throwFileError("cannot set the group of", current);
            }
        } else if (errno != EEXIST) {
            throwFileError("cannot create", current);
        }
    }
}

bool usableSuiteName(const std::string& name) {
    if (name.empty()) return false;
    for (const unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-')) return false;
    }
    return true;
}

}  // namespace

CertificatePair HttpServerModify::generateCertAndKey(const std::optional<std::string>& host,
                                                     const std::optional<std::string>& cn, const Clock& clock) {
    const std::string name = host ? "*." + *host + "/CN=" + *host : cn.value_or("*");

    X509Ptr cert(X509_new());
    require(cert != nullptr, "certificate");
    require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");

    BnPtr serial(BN_new());
    require(serial != nullptr, "serial");
    do {
        require(BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    } while (BN_is_zero(serial.get()));
    require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");

    X509_NAME* subject = X509_get_subject_name(cert.get());
    addName(subject, "O", std::string(ORGANISATION));
    addName(subject, "CN", name);
    require(X509_set_issuer_name(cert.get(), subject) == 1, "issuer");

    const time_t now = std::chrono::system_clock::to_time_t(clock.now());
    require(ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr, "validity");
    require(ASN1_TIME_set(X509_getm_notAfter(cert.get()), thirtyYearsAfter(now)) != nullptr, "validity");

    EkuPtr usage(sk_ASN1_OBJECT_new_null());
    require(usage && sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) > 0, "extended key usage");
    require(X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, usage.get(), 0, X509V3_ADD_DEFAULT) == 1,
            "extended key usage");

    NamesPtr names(sk_GENERAL_NAME_new_null());
    require(names != nullptr, "alternative name");
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!dns || !text || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
        GENERAL_NAME_free(dns);
        ASN1_IA5STRING_free(text);
        fail("alternative name");
    }
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
        GENERAL_NAME_free(dns);
        fail("alternative name");
    }
    require(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
            "alternative name");

    // The key last: it is the slow part, and a bad name fails before it.
    PkeyPtr key(makeRsaKey(KEY_BITS));
    require(key != nullptr, "key");
    require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    BioPtr certBio(BIO_new(BIO_s_mem()));
    require(certBio && PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate PEM");
    // The key text is made in secure memory, which OpenSSL cleanses on free.
    BioPtr keyBio(BIO_new(BIO_s_secmem()));
    require(keyBio && PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                           nullptr) == 1,
            "key PEM");
    char* keyData = nullptr;
    const long keySize = BIO_get_mem_data(keyBio.get(), &keyData);
    require(keySize > 0, "key PEM");

    CertificatePair pair;
    pair.certificate = bioText(certBio.get());
    pair.key = SecretText(std::string_view(keyData, static_cast<size_t>(keySize)));
    return pair;
}

void HttpServerModify::loadCertChainFromMemory(SSL_CTX* context, std::string_view certificate, std::string_view key) {
    if (!context) throw std::invalid_argument("The context must be a TLS context.");
    // Read-only buffers over the caller's bytes: complete as they stand, and
    // no extra copy of the key is made.
    BioPtr certBio(BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())));
    BioPtr keyBio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (!certBio || !keyBio) throw std::bad_alloc();
    const LoadChainFn load = certloadEntry();
    ERR_clear_error();
    if (load(context, certBio.get(), keyBio.get()) != 0) throw TlsError(certloadErrorText());
}

void HttpServerModify::writeCertificate(const std::string& path, std::string_view certificate) {
    std::error_code ec;
    const auto resolved = CommonMethods::containedPath(installRoot(), fs::absolute(path, ec).string());
    if (ec || !resolved || fs::path(*resolved) == fs::canonical(installRoot(), ec)) return;
    const auto group = agentGroup();
    makeDirectories(fs::path(*resolved).parent_path(), group);
    replaceFile(*resolved, certificate, 0640, group);
}

void HttpServerModify::deleteCAKeyFile(const std::string& path) {
    if (path.empty()) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (::unlink(path.c_str()) != 0) log::commonLogger().debug("Failed to remove key file.");
}

std::vector<std::string> HttpServerModify::getCipherSuites() {
    const auto content = JsonFile::load(installPath("config/tls.ini"));
    if (!content) return {};
    if (!content->is_object()) throw std::runtime_error("config/tls.ini is not a JSON object");
    std::vector<std::string> suites;
    const auto member = content->find("cipherSuites");
    if (member == content->end() || !member->is_array()) return suites;
    for (const auto& entry : *member) {
        if (entry.is_string() && usableSuiteName(entry.get_ref<const std::string&>())) {
            suites.push_back(entry.get<std::string>());
        }
    }
    return suites;
}

}  // namespace kelo
