// Throwaway signing material made at test time under the build tree, never
// installed: an OpenPGP key pair (gpg) and a CA with a signing certificate
// and a revocation list (openssl), and the signatures they make.
#pragma once

#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kelo::test {

// Builds its key material in the constructor by running gpg and openssl as child processes, so an
// object can sign as soon as it exists. The files live in one temporary directory, dir_, where the
// later methods find keys and certificates by name. The helpers run and output turn a non-zero
// exit status into a recorded test failure without stopping the caller, so when a tool fails, the
// first failure reported is the one to read. gpg_ holds the common start of the gpg command lines,
// which with extends.
class SigningFixture {
public:
    SigningFixture() {
        const std::string gpgHome = dir_.file("gnupg");
        std::filesystem::create_directory(gpgHome);
        std::filesystem::permissions(gpgHome, std::filesystem::perms::owner_all);
        // Batch mode and loopback pinentry keep gpg from opening a prompt, which would hang an
        // unattended run.
        gpg_ = {"/usr/bin/gpg", "--homedir", gpgHome, "--batch", "--pinentry-mode", "loopback", "--passphrase", ""};
        run(with(gpg_, {"--quick-gen-key", "Kelo Test <test@example.invalid>", "ed25519", "sign", "never"}));
        // This home holds just the key made above, so an export without a name gives exactly that
        // one.
        publicKey_ = output(with(gpg_, {"--armor", "--export"}));

        // openssl ca needs its database and a CRL number on disk before it can revoke or write a
        // list.
        std::ofstream(dir_.file("index.txt"));
        std::ofstream(dir_.file("crlnumber")) << "01\n";
        std::ofstream(dir_.file("ca.cnf")) << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << dir_.file("index.txt")
                                           << "\ncrlnumber=" << dir_.file("crlnumber")
                                           << "\ndefault_md=sha256\ndefault_crl_days=2\n";
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out",
             file("ca.pem"), "-subj", "/CN=Kelo Test CA", "-days", "2", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        for (const std::string name : {"signer", "revoked"}) {
            run({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", file(name + ".key"), "-out",
                 file(name + ".csr"), "-subj", "/CN=" + name});
            // The first pass creates the serial file and the second counts on from it. The serials
            // must differ, because a revocation list names certificates by serial.
            run({"/usr/bin/openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey",
                 file("ca.key"), "-CAcreateserial", "-out", file(name + ".pem"), "-days", "2"});
        }
        // Revoking enters the certificate in index.txt, and -gencrl writes out what is entered
        // there, so the order cannot be swapped.
        run({"/usr/bin/openssl", "ca", "-config", file("ca.cnf"), "-keyfile", file("ca.key"), "-cert", file("ca.pem"),
             "-revoke", file("revoked.pem")});
        run({"/usr/bin/openssl", "ca", "-config", file("ca.cnf"), "-keyfile", file("ca.key"), "-cert", file("ca.pem"),
             "-gencrl", "-out", file("crl.pem")});
    }

    std::string file(const std::string& name) const { return dir_.file(name); }
    // The armoured OpenPGP public key.
    const std::string& publicKey() const { return publicKey_; }
    std::string caBundle() const { return readText(file("ca.pem")); }
    std::string crlPath() const { return file("crl.pem"); }

    // A detached OpenPGP signature of the file at target.
    void gpgSign(const std::string& path, const std::string& target, bool armour) const {
        // Without --yes, batch mode fails when target already exists.
        std::vector<std::string> args = with(gpg_, {"--yes", "--detach-sign", "-o", target});
        if (armour) args.push_back("--armor");
        args.push_back(path);
        run(args);
    }
    // A detached CMS signature (DER) by "signer" or "revoked".
    void cmsSign(const std::string& path, const std::string& target, const std::string& signer = "signer") const {
        // -binary signs the bytes as they are; otherwise openssl converts line ends first.
        run({"/usr/bin/openssl", "cms", "-sign", "-binary", "-in", path, "-signer", file(signer + ".pem"), "-inkey",
             file(signer + ".key"), "-outform", "DER", "-out", target});
    }

private:
    static std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    }
    static void run(const std::vector<std::string>& args) {
        const auto [status, out] = runToolOutput(args);
        if (status != 0) ADD_FAILURE() << args[0] << " " << args[args.size() > 1 ? 1 : 0] << ": " << out;
    }
    static std::string output(const std::vector<std::string>& args) {
        const auto [status, out] = runToolOutput(args);
        if (status != 0) ADD_FAILURE() << args[0] << ": " << out;
        return out;
    }

    TempDir dir_{TempInstallRoot::buildDir() + "/kelo-anchors-"};
    std::vector<std::string> gpg_;
    std::string publicKey_;
};

}  // namespace kelo::test
