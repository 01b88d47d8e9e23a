// The package checks of a downloaded upgrade against real signatures made at
// test time: CMS through the built Sigvet and integrator commands, OpenPGP
// in process; unpacking of hostile archives and of an image through a real
// loop mount; the architecture check of the agent's own package.
#include "lib/Linux/upgrade/LinuxUpgrade.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/upgrade/tests/SigningFixture.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"
#include "testsupport/FakeTools.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

namespace kelo {

// Googletest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace, so it stands outside the one below. A failed comparison then prints the result as
// JSON text.
inline void PrintTo(const ResultPair& result, std::ostream* out) { *out << result.toValue().dump(); }

namespace {

using Linux::LinuxUpgrade;

// Expected both for a KEYS file that yields no usable key and for a good key whose signature does
// not match, so a row that fails this way does not tell the two apart.
const ResultPair KEY_FAILED{400, "Verify upgrade file key failed."};
const ResultPair ASC_OK{200, "Execute ASC verify upgrade file successfully."};

// Built on first use and then shared by the tests of this process, so that its keys and
// certificates are made once. A test that needs a foreign key builds a second SigningFixture of
// its own.
const test::SigningFixture& signing() {
    static const test::SigningFixture fixture;
    return fixture;
}

// Each test gets a new object of this class, and with it a fresh install root. The helpers put an
// upgrade straight into the state after its download by setting its members, so a test can call a
// single step such as checkUpgradeFiles() or unzipFile() without a request or a transfer.
class UpgradeChecksTest : public ::testing::Test {
protected:
    // Upgrade keeps state for the whole process, such as the parsed OpenPGP key, so it is reset
    // before and after each test. The directories must exist first: neither ofstream nor copy_file
    // creates missing parents.
    void SetUp() override {
        Upgrade::resetForTest();
        std::filesystem::create_directories(root.file("log/tmp/upgrade"));
        std::filesystem::create_directories(root.file("lib/Linux/upgrade"));
    }
    void TearDown() override { Upgrade::resetForTest(); }

    // An upgrade at the point after its download: the image and its
    // signature (and revocation list) in the download directory.
    void downloaded(LinuxUpgrade& upgrade, const std::string& imageSuffix, const std::string& checkSuffix,
                    const std::string& content = "package bytes\n") {
        upgrade.upgradePath = root.file("log/tmp/upgrade");
        upgrade.imageSuffix = imageSuffix;
        upgrade.checkSuffix = checkSuffix;
        upgrade.ImageType = "Driver";
        const std::string image = upgrade.upgradePath + "/imageURI" + imageSuffix;
        // Empty content means that no image is written while the three paths are still set. Tests
        // use this to see the missing file reported or to build their own archive there. With
        // ".zip" and ".cms" the paths end in imageURI.zip, imageURI.zip.cms and imageURI.zip.crl.
        if (!content.empty()) std::ofstream(image, std::ios::binary) << content;
        upgrade.ImageURI = image;
        upgrade.SignalURI = image + checkSuffix;
        upgrade.CrlURI = image + ".crl";
    }
    // Copies the built command into the temporary root, where the upgrade looks for it. Without
    // the anchor the tool can start but has no CA bundle to check a signer against.
    void installSigvet(bool withAnchor = true) const {
        const std::string tool = root.file("lib/Linux/upgrade/Sigvet");
        std::filesystem::copy_file(test::TempInstallRoot::buildDir() + "/lib/Linux/upgrade/Sigvet", tool,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        if (withAnchor) root.write("lib/Linux/upgrade/SigvetCA.pem", signing().caBundle());
    }
    // The file holds JSON despite its ending. SigvetCmdList and ASCVerifyCmdList each give a
    // command as a list of arguments, one for the CMS and one for the OpenPGP check.
    void integrator(const Value& config) const { root.write("lib/Linux/config/DSVerification.ini", config.dump()); }

    test::TempInstallRoot root;
};

TEST_F(UpgradeChecksTest, CmsSignaturesThroughSigvetAndIntegratorCommands) {
    const std::string record = root.file("integrator.args");
    // With sh -c the first word after the script becomes $0, so "integrator" fills that place and
    // "$@" holds just the arguments the upgrade appends. Without it the signature path would land
    // in $0 and be missing from the record.
    const Value recording = Value::array({"/bin/sh", "-c", "echo \"$@\" > '" + record + "'", "integrator"});
    struct Case {
        const char* what;
        std::string checkSuffix;
        bool tool;
        Value config;       // DSVerification.ini, null for none
        std::string signer; // "" for no signature file, "altered" for a changed image
        // Null data means that only the code is compared; the text that comes with a refusal is
        // then left open.
        ResultPair expected;
        bool integratorRuns = false;
    };
    // A pass by the tool carries the array of 0 and an empty text. The row "integrator passes
    // alone" has an altered image and no tool, so its 200 can come only from the integrator
    // command. The same command with .p7s must leave no record, and the altered image is then
    // refused by the tool.
    const std::vector<Case> cases{
        {"cms valid", ".cms", true, nullptr, "signer", {200, Value::array({0, ""})}},
        {"cms altered", ".cms", true, nullptr, "altered", {400, nullptr}},
        {"cms revoked", ".cms", true, nullptr, "revoked", {400, nullptr}},
        {"p7s valid", ".p7s", true, nullptr, "signer", {200, Value::array({0, ""})}},
        {"no tool", ".cms", false, nullptr, "signer", {400, "CMS tool not find."}},
        {"failing integrator, tool decides", ".cms", true, Value{{"SigvetCmdList", {"/bin/false"}}}, "signer",
         {200, Value::array({0, ""})}},
        {"integrator passes alone", ".cms", false, Value{{"SigvetCmdList", recording}}, "altered",
         {200, "Verify upgrade file by OEM Methods successfully."}, true},
        {"p7s ignores the integrator", ".p7s", true, Value{{"SigvetCmdList", recording}}, "altered", {400, nullptr}},
        {"unreadable integrator file", ".cms", true, "{not json", "signer", {200, Value::array({0, ""})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Tool, anchor, integrator file and record of the row before are removed, since any one of
        // them left over could decide this row in place of its own settings.
        std::filesystem::remove_all(root.file("lib/Linux/upgrade"));
        std::filesystem::create_directories(root.file("lib/Linux/upgrade"));
        std::filesystem::remove(root.file("lib/Linux/config/DSVerification.ini"));
        std::filesystem::remove(record);
        if (c.tool) installSigvet();
        // A string is written as it stands to get a file that is not JSON. Passing it through
        // dump() would add quotes and turn it into a valid JSON string.
        if (c.config.is_string()) {
            root.write("lib/Linux/config/DSVerification.ini", c.config.get<std::string>());
        } else if (!c.config.is_null()) {
            integrator(c.config);
        }

        LinuxUpgrade upgrade;
        downloaded(upgrade, ".zip", c.checkSuffix);
        const std::string image = upgrade.ImageURI.get<std::string>();
        // Only "revoked" picks another certificate. The "altered" rows are signed by the good
        // signer, so that the changed image is the one reason for a refusal.
        signing().cmsSign(image, upgrade.SignalURI.get<std::string>(), c.signer == "revoked" ? "revoked" : "signer");
        std::filesystem::copy_file(signing().crlPath(), upgrade.CrlURI.get<std::string>(),
                                   std::filesystem::copy_options::overwrite_existing);
        // Must follow the signing: the signature is genuine but covers the image without this
        // tail. Appended earlier, the tail would be signed too and the check would pass.
        if (c.signer == "altered") std::ofstream(image, std::ios::app) << "tail";

        const ResultPair result = upgrade.checkUpgradeFiles();
        EXPECT_EQ(result.code, c.expected.code) << result.toValue().dump();
        if (!c.expected.data.is_null()) {
            EXPECT_EQ(result.data, c.expected.data);
        }
        // The record exists only if the command ran, so this also catches an integrator that is
        // called where it should be passed over.
        EXPECT_EQ(std::filesystem::exists(record), c.integratorRuns);
        if (c.integratorRuns) {
            // Fixes the order of the appended arguments: signature, image, revocation list. echo
            // joins them with single spaces and ends the line.
            EXPECT_EQ(test::readText(record), upgrade.SignalURI.get<std::string>() + " " + image + " " +
                                                  upgrade.CrlURI.get<std::string>() + "\n");
        }
    }
}

TEST_F(UpgradeChecksTest, SigvetNamesAMissingAnchor) {
    // Only the anchor is left out. No revocation list is written either, and a .p7s upgrade still
    // gets as far as running the tool.
    installSigvet(false);
    LinuxUpgrade upgrade;
    downloaded(upgrade, ".zip", ".p7s");
    signing().cmsSign(upgrade.ImageURI.get<std::string>(), upgrade.SignalURI.get<std::string>());
    const ResultPair result = upgrade.checkUpgradeFiles();
    ASSERT_EQ(result.code, 400);
    // Element 1 of the data is the text from the tool, which has to name the missing file so that
    // an operator can tell a broken installation from a bad signature.
    EXPECT_NE(result.data[1].get<std::string>().find("SigvetCA.pem is missing"), std::string::npos) << result.data;
}

TEST_F(UpgradeChecksTest, PresenceComesFirst) {
    LinuxUpgrade upgrade;
    // Starts with no file at all and adds one before each further call, so each message shows
    // which check comes next: image, signature, revocation list, directory. The content "x" is
    // enough because none of these calls gets as far as verifying.
    downloaded(upgrade, ".zip", ".cms", "");
    EXPECT_EQ(upgrade.checkUpgradeFiles(), ResultPair(400, "Upgrade file is not exist."));
    std::ofstream(upgrade.ImageURI.get<std::string>()) << "x";
    EXPECT_EQ(upgrade.checkUpgradeFiles(), ResultPair(400, "Signal file is not exist."));
    std::ofstream(upgrade.SignalURI.get<std::string>()) << "x";
    EXPECT_EQ(upgrade.checkUpgradeFiles(), ResultPair(400, "Crl file is not exist."));
    std::ofstream(upgrade.CrlURI.get<std::string>()) << "x";
    // The three files still exist under the old paths, so only the directory check can fail now.
    upgrade.upgradePath = root.file("log/tmp/gone");
    EXPECT_EQ(upgrade.checkUpgradeFiles(), ResultPair(400, root.file("log/tmp/gone") + " path not find."));
}

TEST_F(UpgradeChecksTest, OpenPgpSignaturesAgainstKeys) {
    // Has a key of its own, which serves as the foreign key in the KEYS files below.
    const test::SigningFixture other;
    // The order of the rows matters. A check that passes leaves its key parsed for the process, so
    // the rows about the content of KEYS must come before or at the first success.
    struct Case {
        const char* what;
        std::string keys;  // "" for no KEYS file
        bool armour;
        bool altered;
        ResultPair expected;
    };
    const std::string ours = signing().publicKey();
    // The last armoured block in KEYS is the one that counts: text and a foreign block before ours
    // do no harm. The lower-case row shows that a BEGIN line is recognised in either case, since
    // the line after our good key is enough to make the check fail.
    const std::vector<Case> cases{
        // First, while nothing is cached: a broken file fails until mended.
        {"not a key", "hello\n", true, false, KEY_FAILED},
        {"armour around garbage", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP PUBLIC KEY BLOCK-----\n",
         true, false, KEY_FAILED},
        {"no KEYS", "", true, false, {400, "ASC tool not find."}},
        {"a lower-case BEGIN line after the key", ours + "\n-----begin pgp message-----\n", true, false,
         KEY_FAILED},
        {"comment and two blocks, ours last", "Key of the packages\n" + other.publicKey() + "\n" + ours, true, false,
         ASC_OK},
        // Cached from here on.
        {"binary signature", "", false, false, ASC_OK},
        {"altered image", "", true, true, KEY_FAILED},
    };
    bool cached = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Once a row has passed, KEYS is left alone and c.keys is not used. The fifth row is the
        // first to expect ASC_OK, so the empty strings of the last two rows do not mean a missing
        // file, as they do in the "no KEYS" row.
        if (!cached) {
            std::filesystem::remove(root.file("lib/Linux/upgrade/KEYS"));
            if (!c.keys.empty()) root.write("lib/Linux/upgrade/KEYS", c.keys, 0640);
        }
        LinuxUpgrade upgrade;
        downloaded(upgrade, ".tar.gz", ".asc");
        signing().gpgSign(upgrade.ImageURI.get<std::string>(), upgrade.SignalURI.get<std::string>(), c.armour);
        // Added after the signing, so the signature no longer covers the whole image.
        if (c.altered) std::ofstream(upgrade.ImageURI.get<std::string>(), std::ios::app) << "tail";
        EXPECT_EQ(upgrade.checkUpgradeFiles(), c.expected);
        cached = cached || c.expected == ASC_OK;
    }
    // The parsed key serves the process: a later broken file changes nothing.
    root.write("lib/Linux/upgrade/KEYS", "broken", 0640);
    // KEYS now holds no key at all, so a pass here can rest only on the one parsed earlier.
    LinuxUpgrade upgrade;
    downloaded(upgrade, ".tar.gz", ".asc");
    signing().gpgSign(upgrade.ImageURI.get<std::string>(), upgrade.SignalURI.get<std::string>(), true);
    EXPECT_EQ(upgrade.checkUpgradeFiles(), ASC_OK);

    // The last block is the key: another key there fails.
    Upgrade::forgetKeyForTest();
    // Our key made the signature but now stands first, and the foreign one is last. The upgrade
    // and its signed image are the ones that passed just above, so only the choice of block can
    // cause the failure.
    root.write("lib/Linux/upgrade/KEYS", ours + other.publicKey(), 0640);
    EXPECT_EQ(upgrade.checkUpgradeFiles(), KEY_FAILED);

    // An integrator command passes on its own; a failing one leaves the key to decide.
    Upgrade::forgetKeyForTest();
    // With neither a cached key nor a KEYS file, the pass below can come only from the integrator.
    // With /bin/false the check goes on to the key and reports that it is missing.
    std::filesystem::remove(root.file("lib/Linux/upgrade/KEYS"));
    integrator(Value{{"ASCVerifyCmdList", {"/bin/true"}}});
    EXPECT_EQ(upgrade.checkUpgradeFiles(), ResultPair(200, "Verify upgrade file by OEM Methods successfully."));
    integrator(Value{{"ASCVerifyCmdList", {"/bin/false"}}});
    EXPECT_EQ(upgrade.checkUpgradeFiles(), ResultPair(400, "ASC tool not find."));
}

// --- unpacking ------------------------------------------------------------------

void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
    // The helper returns void because the fatal ASSERT macros leave with a plain return. They end
    // the helper only; the calling test goes on.
    int error = 0;
    // ZIP_TRUNCATE starts an empty archive even if a file is already there, so no members of an
    // older one remain.
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, data] : members) {
        // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
        // zip_close(). The strings in members must therefore stay alive and unchanged until then;
        // the reference in the loop avoids pointing into a temporary copy.
        zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
        // The name goes into the archive as given, which is how a member called "../x" gets in.
        ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(zip), 0);
}

void writeTarGz(const std::string& path, bool withLink) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_gnutar(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    const std::string data = "#!/bin/sh\n";
    archive_entry_set_pathname(e, "install.sh");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0750);
    // The size must be known before the header is written, since a tar header carries it and the
    // data that follows is limited to it. Here it is 10 bytes.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    if (withLink) {
        // The entry is used again, so the type, the mode and the size of 10 from install.sh are
        // cleared before it describes the link.
        archive_entry_clear(e);
        archive_entry_set_pathname(e, "escape");
        archive_entry_set_filetype(e, AE_IFLNK);
        // An absolute target outside the unpacking directory: a later member written through
        // "escape" would land in /etc.
        archive_entry_set_symlink(e, "/etc");
        archive_entry_set_perm(e, 0777);
        archive_write_header(a, e);
    }
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
}

TEST_F(UpgradeChecksTest, UnpackingRefusesWhatLeavesTheTarget) {
    struct Case {
        const char* what;
        std::string suffix;
        // Writes the archive of the row at the path it is given, which is the image path of the
        // upgrade.
        std::function<void(const std::string&)> make;
        ResultPair expected;
    };
    const std::vector<Case> cases{
        {"zip", ".zip", [](const std::string& p) { writeZip(p, {{"install.sh", "#!/bin/sh\n"}}); },
         {200, "Unzip upgrade file successfully."}},
        {"zip with ../x", ".zip", [](const std::string& p) { writeZip(p, {{"install.sh", "a"}, {"../x", "b"}}); },
         {400, "Unzip upgrade file failed."}},
        {"tar.gz", ".tar.gz", [](const std::string& p) { writeTarGz(p, false); },
         {200, "Unzip upgrade file successfully."}},
        {"tar.gz with a symlink", ".tar.gz", [](const std::string& p) { writeTarGz(p, true); },
         {400, "UnTarGz upgrade file failed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An install.sh left by an earlier row would let checkUpgScript() pass without anything
        // having been unpacked, so the directory starts empty.
        std::filesystem::remove_all(root.file("log/tmp/upgrade"));
        std::filesystem::create_directories(root.file("log/tmp/upgrade"));
        std::filesystem::remove(root.file("x"));
        LinuxUpgrade upgrade;
        downloaded(upgrade, c.suffix, ".asc", "");
        c.make(upgrade.ImageURI.get<std::string>());
        EXPECT_EQ(upgrade.unzipFile(), c.expected);
        // Unpacking goes to log/tmp/upgrade, so a member "../x" would appear as log/tmp/x. Both
        // this and the link are looked for after each row, as an error code alone does not show
        // that nothing was written.
        EXPECT_FALSE(std::filesystem::exists(root.file("log/tmp/x")));
        EXPECT_FALSE(std::filesystem::is_symlink(root.file("log/tmp/upgrade/escape")));
        const bool ok = c.expected.code == 200;
        if (ok) {
            EXPECT_EQ(upgrade.checkUpgScript(), ResultPair(200, "Check upgrade script successfully."));
        }
    }
    LinuxUpgrade noScript;
    downloaded(noScript, ".zip", ".asc", "");
    // The refused tar.gz may have left its install.sh behind, since that member comes before the
    // link. remove() accepts a file that is not there.
    std::filesystem::remove(root.file("log/tmp/upgrade/install.sh"));
    EXPECT_EQ(noScript.checkUpgScript(), ResultPair(400, root.file("log/tmp/upgrade/install.sh") + " not exist."));
    // The suffix alone selects the unpacker, and an unknown one is refused by its own message.
    noScript.imageSuffix = ".img";
    EXPECT_EQ(noScript.unzipFile(), ResultPair(400, "Upgrade file type is not support."));
}

TEST(UpgradeIsoTest, IsoUnpackedThroughALoopMount) {
    // This kernel has no iso9660: an ext2 image under the image's name.
    test::expectPassed(test::TestNamespace().run([] {
        // Mounting needs privileges, hence the namespace around this body. It does not use the
        // fixture class, so it resets Upgrade and makes its install root itself.
        Upgrade::resetForTest();
        test::TempInstallRoot root;
        test::TempDir content;
        std::filesystem::create_directories(content.file("drv"));
        std::ofstream(content.file("install.sh")) << "#!/bin/sh\n";
        std::ofstream(content.file("drv/nic.ko")) << "module";
        LinuxUpgrade upgrade;
        upgrade.upgradePath = root.file("log/tmp/upgrade");
        std::filesystem::create_directories(upgrade.upgradePath);
        upgrade.imageSuffix = ".iso";
        upgrade.ImageType = "Driver";
        upgrade.ImageURI = upgrade.upgradePath + "/imageURI.iso";
        // With -d, mke2fs fills the file system from a directory without mounting it, and the size
        // of 4M lets it create the image file. The mount under test is thus the first one of this
        // image.
        ASSERT_EQ(test::runTool({"/usr/sbin/mke2fs", "-q", "-t", "ext2", "-d", content.path(),
                                 upgrade.ImageURI.get<std::string>(), "4M"}),
                  0);
        EXPECT_EQ(upgrade.unzipFile(), ResultPair(200, "Unzip upgrade file successfully."));
        // A file below a subdirectory shows that the copy out of the mount goes down the tree and
        // not just over its top level.
        EXPECT_EQ(test::readText(upgrade.upgradePath + "/drv/nic.ko"), "module");
        EXPECT_EQ(upgrade.checkUpgScript(), ResultPair(200, "Check upgrade script successfully."));
        // Unmounted again: the mount point is an empty folder.
        EXPECT_TRUE(std::filesystem::is_empty(root.file("log/tmp/mount")));
    }));
}

// --- the agent's own package -------------------------------------------------------

TEST_F(UpgradeChecksTest, PackagePlatformByVendor) {
    test::FakeTools tools;
    LibAdapter::resetForTest();
    const std::string app = root.file("log/tmp/upgrade/Kelo2.0/app");
    std::filesystem::create_directories(app);
    // The lead of an RPM file, by architecture number: 1 is x86, 19 aarch64.
    auto lead = [&](int arch) {
        // A braced list of characters keeps the zero bytes, where a string literal would end at
        // the first one. The parts add up to 10 + 66 + 4 + 16 = 96 bytes, the length of an RPM
        // lead; the name takes 11 of its 66 bytes and zeros fill the rest.
        std::string bytes = {'\xed', '\xab', '\xee', '\xdb', 3, 0, 0, 0, 0, static_cast<char>(arch)};
        bytes += std::string("Kelo2.0-1.0").append(66 - 11, '\0');
        bytes += std::string({0, 1, 0, 5});
        bytes += std::string(16, '\0');
        std::ofstream(app + "/Kelo2.0-1.0.rpm", std::ios::binary) << bytes;
    };
    struct Case {
        const char* what;
        Value os;
        std::string rpmOutput;
        int leadArch;
        ResultPair expected;
    };
    const ResultPair match{200, "The platform of the package matches the current system"};
    // On CentOS the file list from rpm decides and the lead is ignored: the first row is refused
    // although its lead says x86, the second matches although its lead says aarch64. For the other
    // vendors the rpm output is empty and the lead decides.
    const std::vector<Case> cases{
        {"rpm lists aarch64 on x86", Value{{"Vendor", "CentOS"}, {"Arch", "x86_64"}}, "/usr/lib64/aarch64/x.so\n", 1,
         {400, "The Platform of the package(aarch64) does not match the current system(x86_64)"}},
        {"rpm lists none", Value{{"Vendor", "CentOS"}, {"Arch", "x86_64"}}, "/usr/lib64/x.so\n", 19, match},
        {"file sees x86", Value{{"Vendor", "Debian"}, {"Arch", "x86_64"}}, "", 1, match},
        {"file sees no x86", Value{{"Vendor", "Ubuntu"}, {"Arch", "x86_64"}}, "", 19,
         {400, "The Platform of the package(aarch64) does not match the current system(x86_64)"}},
        {"file on aarch64", Value{{"Vendor", "UOS"}, {"Arch", "aarch64"}}, "", 19, match},
        {"no Arch", Value{{"Vendor", "UOS"}}, "", 19, {400, "Get OS platform failed"}},
        {"no OS resource", nullptr, "", 19, {400, "Failed to get OS info."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each row so that the OS resource set by the row before is gone. The last
        // row relies on this: it sets none and expects the lookup to fail.
        test::loadRegistry(root, Value::object(),
                           Value{{"OS", {{"isLocal", false}, {"action", {{"OS_All", Value::object()}}}}}});
        if (!c.os.is_null()) LibAdapter::setResource(c.os, "OS", LibAdapter::ALL_SLOT, false);
        tools.addPrinting("rpm", c.rpmOutput);
        lead(c.leadArch);
        LinuxUpgrade upgrade;
        upgrade.upgradePath = root.file("log/tmp/upgrade");
        upgrade.ImageType = "Kelo";
        EXPECT_EQ(upgrade.checkPkgPlatform(), c.expected);
    }
    // Only the agent's own package is checked. Other image types pass at once, even with no
    // upgrade path set.
    LinuxUpgrade driver;
    driver.ImageType = "Driver";
    EXPECT_EQ(driver.checkPkgPlatform(), ResultPair(200, "Do not need to check the platform of the package"));
    // The test created only the app directory under Kelo2.0, so the config file asked for here
    // does not exist.
    EXPECT_EQ(Upgrade::IsKeloUpgrade(root.file("log/tmp/upgrade/Kelo2.0/config/Kelo.ini")),
              ResultPair(400, "Image file is not Kelo."));
    LibAdapter::resetForTest();
}

}  // namespace
}  // namespace kelo
