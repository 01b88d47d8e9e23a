#include "lib/common/foundation/https/HttpServerModify.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>

namespace kelo {
namespace {

namespace fs = std::filesystem;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

X509Ptr parseCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

std::string nameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

std::string serialHex(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string text(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return text;
}

std::vector<std::string> dnsNames(X509* cert) {
    std::vector<std::string> names;
    auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name->type == GEN_DNS) {
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                               static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
        }
    }
    GENERAL_NAMES_free(general);
    return names;
}

bool critical(X509* cert, int nid) {
    const int index = X509_get_ext_by_NID(cert, nid, -1);
    return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, index)) != 0;
}

CtxPtr serverContext() { return CtxPtr(SSL_CTX_new(TLS_server_method())); }

TEST(GenerateCertAndKey, SelfSignedRsa3072WithTheFixedFields) {
    const CertificatePair pair = HttpServerModify::generateCertAndKey();
    X509Ptr cert = parseCertificate(pair.certificate);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(nameText(X509_get_subject_name(cert.get())), "O = Dummy Certificate, CN = *");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

    EVP_PKEY* publicKey = X509_get0_pubkey(cert.get());
    EXPECT_EQ(EVP_PKEY_get_base_id(publicKey), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(publicKey), 3072);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
    EXPECT_EQ(X509_verify(cert.get(), publicKey), 1);

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_FALSE(BN_is_zero(serial));
    EXPECT_LE(BN_num_bits(serial), 159);
    BN_free(serial);

    EXPECT_EQ(dnsNames(cert.get()), std::vector<std::string>{"*"});
    EXPECT_FALSE(critical(cert.get(), NID_subject_alt_name));
    EXPECT_FALSE(critical(cert.get(), NID_ext_key_usage));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));

    const auto key = pair.key.view();
    EXPECT_EQ(key.substr(0, 31), "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(key.find("ENCRYPTED"), std::string_view::npos);
    CtxPtr ctx = serverContext();
    EXPECT_NO_THROW(HttpServerModify::loadCertChainFromMemory(ctx.get(), pair.certificate, key));
}

TEST(GenerateCertAndKey, EveryCallIsFreshAndNamesFollowTheArguments) {
    const CertificatePair a = HttpServerModify::generateCertAndKey("kelo.example");
    const CertificatePair b = HttpServerModify::generateCertAndKey(std::nullopt, std::string("agent"));
    X509Ptr certA = parseCertificate(a.certificate);
    X509Ptr certB = parseCertificate(b.certificate);
    ASSERT_TRUE(certA && certB);
    EXPECT_NE(serialHex(certA.get()), serialHex(certB.get()));
    EXPECT_NE(a.key.view(), b.key.view());
    EXPECT_NE(X509_get0_pubkey(certA.get()), nullptr);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(certA.get()), X509_get0_pubkey(certB.get())), 1);
    EXPECT_EQ(nameText(X509_get_subject_name(certA.get())), "O = Dummy Certificate, CN = *.kelo.example/CN=kelo.example");
    EXPECT_EQ(dnsNames(certA.get()), std::vector<std::string>{"*.kelo.example/CN=kelo.example"});
    EXPECT_EQ(nameText(X509_get_subject_name(certB.get())), "O = Dummy Certificate, CN = agent");
}

// The key comes from the first of two searches run side by side; whichever
// wins, OpenSSL's own key check (primes, modulus, exponents) must pass, the
// certificate must carry its public half, and no two starts share a key.
TEST(GenerateCertAndKey, EachKeyIsASoundRsa3072PairOfItsCertificate) {
    std::vector<std::string> moduli;
    for (int i = 0; i < 3; ++i) {
        const CertificatePair pair = HttpServerModify::generateCertAndKey();
        X509Ptr cert = parseCertificate(pair.certificate);
        ASSERT_TRUE(cert);
        const auto text = pair.key.view();
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                      &BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 3072);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
        ASSERT_TRUE(check);
        EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())), 1);
        BIGNUM* modulus = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulus), 1);
        char* hex = BN_bn2hex(modulus);
        moduli.emplace_back(hex);
        OPENSSL_free(hex);
        BN_free(modulus);
    }
    std::sort(moduli.begin(), moduli.end());
    EXPECT_EQ(std::unique(moduli.begin(), moduli.end()), moduli.end());
}

TEST(GenerateCertAndKey, ThirtyYearsOnAndLeapDayEndsOnTheTwentyEighth) {
    struct Case {
        const char* name;
        int year, month, day;
        int endYear, endMonth, endDay;
    };
    const Case cases[] = {
        {"leap_day", 2024, 2, 29, 2054, 2, 28},
        {"ordinary_day", 2025, 7, 14, 2055, 7, 14},
    };
    for (const auto& c : cases) {
        struct tm start {};
        start.tm_year = c.year - 1900;
        start.tm_mon = c.month - 1;
        start.tm_mday = c.day;
        start.tm_hour = 13;
        start.tm_min = 45;
        start.tm_sec = 10;
        FakeClock clock;
        clock.setNow(std::chrono::system_clock::from_time_t(timegm(&start)));
        const CertificatePair pair = HttpServerModify::generateCertAndKey(std::nullopt, std::nullopt, clock);
        X509Ptr cert = parseCertificate(pair.certificate);
        ASSERT_TRUE(cert) << c.name;
        struct tm from {}, to {};
        ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &from), 1);
        ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &to), 1);
        EXPECT_EQ(timegm(&from), timegm(&start)) << c.name;
        EXPECT_EQ(to.tm_year + 1900, c.endYear) << c.name;
        EXPECT_EQ(to.tm_mon + 1, c.endMonth) << c.name;
        EXPECT_EQ(to.tm_mday, c.endDay) << c.name;
        EXPECT_EQ(to.tm_hour, 13) << c.name;
        EXPECT_EQ(to.tm_min, 45) << c.name;
        EXPECT_EQ(to.tm_sec, 10) << c.name;
    }
}

TEST(LoadCertChainFromMemory, RefusesWhatTheContextCannotTake) {
    const CertificatePair pair = HttpServerModify::generateCertAndKey();
    const CertificatePair other = HttpServerModify::generateCertAndKey();

    EXPECT_THROW(HttpServerModify::loadCertChainFromMemory(nullptr, pair.certificate, pair.key.view()),
                 std::invalid_argument);

    struct Case {
        const char* name;
        std::string certificate;
        std::string_view key;
        std::string_view error;  // empty: loads
    };
    const Case cases[] = {
        {"garbage_certificate", "not a certificate", pair.key.view(), HttpServerModify::LOAD_ERROR},
        {"empty_key", pair.certificate, "", HttpServerModify::LOAD_ERROR},
        // OpenSSL 3 checks the key against the certificate as it installs it.
        {"key_of_another_pair", pair.certificate, other.key.view(), HttpServerModify::USE_ERROR},
        {"first_of_two_certificates", pair.certificate + other.certificate, pair.key.view(), ""},
    };
    for (const auto& c : cases) {
        CtxPtr ctx = serverContext();
        if (c.error.empty()) {
            EXPECT_NO_THROW(HttpServerModify::loadCertChainFromMemory(ctx.get(), c.certificate, c.key)) << c.name;
            X509* installed = SSL_CTX_get0_certificate(ctx.get());
            X509Ptr first = parseCertificate(pair.certificate);
            ASSERT_NE(installed, nullptr);
            EXPECT_EQ(X509_cmp(installed, first.get()), 0) << c.name;
            continue;
        }
        try {
            HttpServerModify::loadCertChainFromMemory(ctx.get(), c.certificate, c.key);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const TlsError& e) {
            EXPECT_EQ(std::string_view(e.what()), c.error) << c.name;
        }
    }
}

TEST(SecretText, MovesAndClears) {
    SecretText secret("top secret");
    SecretText moved(std::move(secret));
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.view(), "top secret");
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.view(), "");
}

class WriteCertificateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelo-outside-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        outside = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(outside, ec);
        fs::remove_all(root.path() + "d", ec);
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    test::TempInstallRoot root;
    std::string outside;
};

TEST_F(WriteCertificateTest, WritesInsideTheInstallRootOnly) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n";
    const std::string target = root.file("config/https_crt/https.crt");
    HttpServerModify::writeCertificate(target, pem);
    EXPECT_EQ(root.read("config/https_crt/https.crt"), pem);
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(modeOf(root.file("config/https_crt")), 0750u);
    EXPECT_FALSE(fs::exists(root.file("config/https_crt/~https.crt")));
    // Rewritten whole at the next start.
    HttpServerModify::writeCertificate(target, "new");
    EXPECT_EQ(root.read("config/https_crt/https.crt"), "new");

    fs::create_directory_symlink(outside, root.file("config/escape"));
    fs::create_symlink(outside + "/target.crt", root.file("config/link.crt"));
    fs::create_directories(root.path() + "d");
    const std::string refused[] = {
        outside + "/direct.crt",
        root.file("config/escape/through-link.crt"),
        root.file("config/link.crt"),
        root.file("config/../../" + fs::path(outside).filename().string() + "/dotdot.crt"),
        root.path() + "d/sibling.crt",  // a sibling whose name starts with the root's
    };
    for (const auto& path : refused) {
        EXPECT_NO_THROW(HttpServerModify::writeCertificate(path, pem)) << path;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(root.path() + "d"));
}

TEST_F(WriteCertificateTest, AgentUserGroupMayReadIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file a group";
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    CommonMethods::setIniFieldValue("Kelo_System", "Kelo_user", "nobody");
    // An older file with another mode and owner is brought in line.
    root.write("config/socket_crt/socket.crt", "old", 0600);
    ::chmod(root.file("config/socket_crt").c_str(), 0700);
    HttpServerModify::writeCertificate(root.file("config/socket_crt/socket.crt"), "pem");
    struct stat st {};
    ASSERT_EQ(::stat(root.file("config/socket_crt/socket.crt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
    EXPECT_EQ(root.read("config/socket_crt/socket.crt"), "pem");
    HttpServerModify::writeCertificate(root.file("config/new_crt/new.crt"), "pem");
    ASSERT_EQ(::stat(root.file("config/new_crt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
}

TEST_F(WriteCertificateTest, DeleteCAKeyFile) {
    root.write("config/https_crt/https.key", "old key");
    HttpServerModify::deleteCAKeyFile(root.file("config/https_crt/https.key"));
    EXPECT_FALSE(root.exists("config/https_crt/https.key"));
    EXPECT_NO_THROW(HttpServerModify::deleteCAKeyFile(root.file("config/https_crt/https.key")));
    EXPECT_NO_THROW(HttpServerModify::deleteCAKeyFile(""));
}

TEST(GetCipherSuites, KeepsOnlyPlainNamesInFileOrder) {
    test::TempInstallRoot root;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no_file", std::nullopt, {}},
        {"no_member", R"({"other": 1})", {}},
        {"member_not_a_list", R"({"cipherSuites": "ECDHE-RSA-AES128-GCM-SHA256"})", {}},
        {"three_entries", R"({"cipherSuites": ["ECDHE-RSA-AES128-GCM-SHA256", "A:B", ""]})",
         {"ECDHE-RSA-AES128-GCM-SHA256"}},
        {"order_kept_others_dropped", R"({"cipherSuites": ["B-2", "A1", 7, "x y", "a_b", "C"]})", {"B-2", "A1", "C"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(root.file("config/tls.ini"));
        if (c.content) root.write("config/tls.ini", *c.content);
        EXPECT_EQ(HttpServerModify::getCipherSuites(), c.expected) << c.name;
    }
    root.write("config/tls.ini", "not json");
    EXPECT_ANY_THROW(HttpServerModify::getCipherSuites());
    root.write("config/tls.ini", "");
    EXPECT_ANY_THROW(HttpServerModify::getCipherSuites());
    // The hex-encoded form reads like the plain one.
    root.write("config/tls.ini", CommonUtil::encodeString(R"({"cipherSuites": ["ECDHE-RSA-AES128-GCM-SHA256"]})"));
    EXPECT_EQ(HttpServerModify::getCipherSuites(), std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
    root.write("config/tls.ini", R"(["ECDHE-RSA-AES128-GCM-SHA256"])");
    EXPECT_ANY_THROW(HttpServerModify::getCipherSuites());
}

TEST(GetCipherSuites, ShippedListIsTls12ForwardSecretAesGcm) {
    test::TempInstallRoot root;
    const auto suites = HttpServerModify::getCipherSuites();
    ASSERT_FALSE(suites.empty());
    for (const auto& suite : suites) {
        EXPECT_TRUE(suite.rfind("ECDHE-RSA-AES", 0) == 0 || suite.rfind("DHE-RSA-AES", 0) == 0) << suite;
        EXPECT_NE(suite.find("-GCM-"), std::string::npos) << suite;
        CtxPtr ctx = serverContext();
        EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), suite.c_str()), 1) << suite << " unknown to the TLS library";
    }
}

}  // namespace
}  // namespace kelo
