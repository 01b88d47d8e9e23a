// The checks of a downloaded package before anything of it runs: presence,
// the detached signature (CMS through the signature tool or an integrator's
// command, OpenPGP in process), unpacking, the install script and the
// architecture of the agent's own package.
#include "lib/common/upgrade/Upgrade.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/archive/ZipFile.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/LazyLibrary.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <fcntl.h>
#include <filesystem>
#include <glob.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

// The OpenPGP library (with Botan, SQLite and a TPM library below it) is
// opened at the first signature check, not at the collector service's start.
LazyLibrary& rnpLibrary() {
    // The object is allocated once and never deleted, so its destructor does not run at exit and
    // late callers still find a usable reference.
    static auto& library = *new LazyLibrary(KELO_LIBRNP_SONAME);
    return library;
}
// Calls to the OpenPGP library go through this macro; verifyAscUpgradeFileKey calls load() and
// checks it before the first of them.
#define RNP(fn) KELO_LAZY_CALL(rnpLibrary(), fn)

// False also when a directory on the path cannot be searched, so a file out of reach counts as
// absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The parsed public key, kept for the life of the process once read; the
// verification library's diagnostics go through a file of our own into
// the log.
struct PubKeyObj {
    // Guards every field below. verifyAscUpgradeFileKey holds it for the whole check, since the
    // context and the log position are shared between threads.
    std::mutex mutex;
    rnp_ffi_t ffi = nullptr;
    int logFd = -1;
    off_t logRead = 0;

    // Logs what the library has written since the last call, with logRead as the position reached.
    // The library writes through a duplicate of logFd, and duplicates share one file offset; pread
    // leaves that offset alone, where a plain read would move the place of the next write. With
    // 5000 new bytes the loop takes 4096, then 904, then gets 0 and stops, and logRead has grown
    // by 5000.
    void relayLog() {
        if (logFd < 0) return;
        char buffer[4096];
        ssize_t n;
        std::string text;
        while ((n = ::pread(logFd, buffer, sizeof buffer, logRead)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            logRead += n;
        }
        if (!text.empty()) logger().info("OpenPGP: %s", text);
    }
};

PubKeyObj& pubKeyObj() {
    static PubKeyObj key;
    return key;
}

// A verification library instance without keyring, holding only the key.
rnp_ffi_t parseKey(const std::string& armoured, std::string& reason, int logFd) {
    rnp_ffi_t ffi = nullptr;
    if (RNP(rnp_ffi_create)(&ffi, "GPG", "GPG") != RNP_SUCCESS) {
        reason = "cannot create the verification context";
        return nullptr;
    }
    // The library closes the descriptor it is given when the context goes.
    if (logFd >= 0) {
        // The library gets a duplicate, so logFd stays open for relayLog whatever happens to the
        // context. If the library refuses the duplicate, it is still ours and is closed here.
        // Without a log descriptor the key is parsed all the same.
        const int own = ::fcntl(logFd, F_DUPFD_CLOEXEC, 0);
        if (own >= 0 && RNP(rnp_ffi_set_log_fd)(ffi, own) != RNP_SUCCESS) ::close(own);
    }
    rnp_input_t input = nullptr;
    // The last argument, false, makes the input borrow the text instead of copying it, so armoured
    // must live until the input is destroyed below.
    rnp_result_t rc = RNP(rnp_input_from_memory)(&input, reinterpret_cast<const uint8_t*>(armoured.data()),
                                            armoured.size(), false);
    if (rc == RNP_SUCCESS) rc = RNP(rnp_import_keys)(ffi, input, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
    RNP(rnp_input_destroy)(input);
    // An import can succeed without yielding a public key, so the keys are counted too and zero is
    // treated as a failure.
    size_t count = 0;
    if (rc == RNP_SUCCESS) RNP(rnp_get_public_key_count)(ffi, &count);
    if (rc != RNP_SUCCESS || count == 0) {
        reason = rc != RNP_SUCCESS ? RNP(rnp_result_to_string)(rc) : "no public key in the text";
        RNP(rnp_ffi_destroy)(ffi);
        return nullptr;
    }
    return ffi;
}

// Expands the pattern into paths. No match makes glob return non-zero, which gives an empty list,
// as a read error does.
std::vector<std::string> globPaths(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    return paths;
}

}  // namespace

// Wraps the plain timeout into CommandOptions and hands over to the overload below; no timeout
// leaves the option empty.
ResultPair Upgrade::execCmd(const Command& cmd, const std::string& description, bool detach,
                            std::optional<double> timeout, const std::optional<Command>& cmd2) {
    CommandOptions options;
    options.timeout = timeout;
    return execCmd(cmd, description, detach, options, cmd2);
}

// Turns an exit code into the 200 or 400 used by the checks and keeps the detail as a pair of exit
// code and output. An exit code of 1 with the text "bad" becomes 400 with [1, "bad"]. Callers that
// want the output therefore read data[1], as checkPkgPlatform does.
ResultPair Upgrade::execCmd(const Command& cmd, const std::string& description, bool detach,
                            const CommandOptions& options, const std::optional<Command>& cmd2) {
    const ResultPair result = CommandManage::execCommand(cmd, cmd2, detach, {}, options);
    // A detached command is not waited for here, so there is no exit code to judge; the pair
    // carries 0 in its place.
    if (detach) {
        logger().info("%s successfully.", description);
        return {200, Value::array({0, result.data})};
    }
    if (result.code == 0) {
        logger().info("%s successfully.", description);
        return {200, Value::array({result.code, result.data})};
    }
    logger().error("%s failed, message:%s.", description, result.data);
    return {400, Value::array({result.code, result.data})};
}

// An empty osType falls back to linuxType, so the path never has an empty component.
std::string Upgrade::hostLibDir() const { return "lib/" + (osType.empty() ? std::string(linuxType) : osType); }

// Tests that the files are there before verifyUpgradeFileKey picks a method, so a missing one gets
// its own message instead of a failed signature. The revocation list is needed for the .cms suffix
// alone.
ResultPair Upgrade::checkUpgradeFiles() {
    if (!exists(ImageURI.get<std::string>())) return {400, "Upgrade file is not exist."};
    if (!exists(SignalURI.get<std::string>())) return {400, "Signal file is not exist."};
    if (checkSuffix == CmsType && !exists(CrlURI.get<std::string>())) return {400, "Crl file is not exist."};
    return verifyUpgradeFileKey();
}

void Upgrade::initVerifyTools() {
    // Built on oldPrefixPath, not on upgradePath, so neither the tool nor the keys are looked up
    // in the directory the package is unpacked into.
    const std::string dir = oldPrefixPath + "/" + hostLibDir() + "/upgrade";
    verifyCMSToolPath = dir + "/Sigvet";
    verifyASCToolKeyPath = dir + "/KEYS";
}

// Fills the two integrator commands from a file that is parsed as JSON despite its suffix. Both
// lists are cleared first, so a second call keeps nothing of the first. A missing file is normal
// and leaves them empty, which verifyUpgradeFileKey takes as "use the built-in way"; an unreadable
// or malformed one does the same but is logged.
void Upgrade::initOemVerifyCmd() {
    oemVerifyCMSCmdList.clear();
    oemVerifyASCCmdList.clear();
    const std::string path = oldPrefixPath + "/" + hostLibDir() + "/config/DSVerification.ini";
    if (!exists(path)) return;
    const auto text = FileUtil::readBytes(path);
    Value config;
    if (text) {
        try {
            config = Value::parse(*text);
        } catch (const std::exception&) {
            config = nullptr;
        }
    }
    if (!config.is_object()) {
        logger().error("failed to read data from DSVerification.ini");
        return;
    }
    const std::pair<const char*, std::vector<std::string>*> lists[] = {{"SigvetCmdList", &oemVerifyCMSCmdList},
                                                                       {"ASCVerifyCmdList", &oemVerifyASCCmdList}};
    for (const auto& [name, target] : lists) {
        const Value list = config.value(name, Value());
        if (!list.is_array()) continue;
        std::vector<std::string> parts;
        for (const auto& part : list) {
            // One entry that is not a text drops the whole list, because a command with an
            // argument left out would mean something else. ["verify", 5] thus ends as an empty
            // list, not as ["verify"].
            if (!part.is_string()) {
                parts.clear();
                logger().error("%s of DSVerification.ini is not a list of texts.", name);
                break;
            }
            parts.push_back(part.get<std::string>());
        }
        *target = std::move(parts);
    }
}

ResultPair Upgrade::verifyUpgradeFileByOem(std::string_view signatureType) {
    // A copy, so the appended paths do not pile up in the configured list. A configured ["verify",
    // "-q"] runs as verify -q signature image, with the revocation list as a last argument for
    // CMS.
    Command cmd = signatureType == CmsType ? oemVerifyCMSCmdList : oemVerifyASCCmdList;
    if (cmd.empty()) return {400, "No verification command is configured."};
    cmd.push_back(SignalURI.get<std::string>());
    cmd.push_back(ImageURI.get<std::string>());
    if (signatureType == CmsType) cmd.push_back(CrlURI.get<std::string>());
    return execCmd(cmd, "Execute verify upgrade file by OEM Methods", false, LONG_COMMAND_TIMEOUT);
}

// Serves both .cms and .p7s. The tool takes the signature, then the image, and the revocation list
// as a third argument for .cms only.
ResultPair Upgrade::verifyCmsUpgradeFileKey() {
    if (!exists(verifyCMSToolPath)) return {400, "CMS tool not find."};
    Command cmd = {verifyCMSToolPath, SignalURI.get<std::string>(), ImageURI.get<std::string>()};
    if (checkSuffix == CmsType) cmd.push_back(CrlURI.get<std::string>());
    return execCmd(cmd, "Execute CMS verify upgrade file", false, LONG_COMMAND_TIMEOUT);
}

// Chooses the method by checkSuffix, after refreshing the tool paths and the integrator's commands
// that the branches depend on. For .cms and .asc a configured command goes first and its 200
// settles the check; any other result falls through to the built-in way, whose answer then counts.
// A .p7s signature goes straight to the CMS tool.
ResultPair Upgrade::verifyUpgradeFileKey() {
    if (!std::filesystem::is_directory(upgradePath)) return {400, kelo::format("%s path not find.", upgradePath)};
    initVerifyTools();
    initOemVerifyCmd();
    if (checkSuffix == CmsType) {
        if (!oemVerifyCMSCmdList.empty() && verifyUpgradeFileByOem(CmsType).code == 200)
            return {200, "Verify upgrade file by OEM Methods successfully."};
        return verifyCmsUpgradeFileKey();
    }
    if (checkSuffix == P7sType) return verifyCmsUpgradeFileKey();
    if (checkSuffix == AscType) {
        if (!oemVerifyASCCmdList.empty() && verifyUpgradeFileByOem(AscType).code == 200)
            return {200, "Verify upgrade file by OEM Methods successfully."};
        if (!exists(verifyASCToolKeyPath)) return {400, "ASC tool not find."};
        return verifyAscUpgradeFileKey();
    }
    return {400, "SignalURI only support .asc, .cms and .p7s file."};
}

// Returns 0 or 1 as its code, not 200 or 400. The key text is in data on success, the reason on
// failure.
ResultPair Upgrade::importKey(const std::string& keyPath) {
    const auto text = FileUtil::readBytes(keyPath);
    if (!text) return {1, "Failed to get content."};
    // The last armoured block is the key; text before it is allowed.
    static const Regex begin(
        R"(^-----BEGIN PGP (MESSAGE|PUBLIC KEY BLOCK|SIGNATURE|SIGNED MESSAGE|ARMORED FILE|PRIVATE KEY BLOCK|SECRET KEY BLOCK)-----)",
        Regex::IgnoreCase | Regex::Multiline);
    const auto blocks = begin.findAll(*text);
    // Without a marker the whole text is passed on, and parseKey decides whether there is a key in
    // it.
    if (blocks.empty()) return {0, *text};
    return {0, text->substr(blocks.back().begin)};
}

// Checks the detached signature in process. The key is parsed at the first call and kept, so a
// KEYS file replaced later is not read again while the context lives. A failed parse leaves
// key.ffi null and the next call tries again. Callers get one fixed failure text; the cause goes
// to the log.
ResultPair Upgrade::verifyAscUpgradeFileKey() {
    const ResultPair failed{400, "Verify upgrade file key failed."};
    if (!rnpLibrary().load()) {
        logger().error("Failed to verify upgrade file, reason is %s", rnpLibrary().error());
        return failed;
    }
    PubKeyObj& key = pubKeyObj();
    std::lock_guard lock(key.mutex);
    // If this fails, logFd stays -1: the check goes on without the library's diagnostics, and the
    // next call tries to create the file again.
    if (key.logFd < 0) key.logFd = ::memfd_create("kelo-openpgp-log", MFD_CLOEXEC);
    if (!key.ffi) {
        const ResultPair imported = importKey(verifyASCToolKeyPath);
        if (imported.code != 0) {
            logger().error("%s", imported.data);
            return failed;
        }
        std::string reason;
        key.ffi = parseKey(imported.data.get<std::string>(), reason, key.logFd);
        // Relayed before the result is looked at, so the library's own messages are logged for a
        // failed import as well.
        key.relayLog();
        if (!key.ffi) {
            logger().error("Failed to import key: %s, reason is: %s.", verifyASCToolKeyPath, reason);
            return failed;
        }
    }
    rnp_input_t data = nullptr;
    rnp_input_t signature = nullptr;
    rnp_op_verify_t op = nullptr;
    // Each step runs only if the one before it succeeded, so rc ends as the first error. The three
    // destroy calls below run on every path and may get handles that are still null; the operation
    // goes first because it refers to the other two.
    rnp_result_t rc = RNP(rnp_input_from_path)(&data, ImageURI.get<std::string>().c_str());
    if (rc == RNP_SUCCESS) rc = RNP(rnp_input_from_path)(&signature, SignalURI.get<std::string>().c_str());
    if (rc == RNP_SUCCESS) rc = RNP(rnp_op_verify_detached_create)(&op, key.ffi, data, signature);
    // The image is streamed through the check, never held whole.
    if (rc == RNP_SUCCESS) rc = RNP(rnp_op_verify_execute)(op);
    RNP(rnp_op_verify_destroy)(op);
    RNP(rnp_input_destroy)(signature);
    RNP(rnp_input_destroy)(data);
    key.relayLog();
    if (rc == RNP_SUCCESS) return {200, "Execute ASC verify upgrade file successfully."};
    // These two codes mean the signature does not fit the key at hand; other errors, such as an
    // unreadable file, are logged with the library's own text.
    if (rc == RNP_ERROR_SIGNATURE_INVALID || rc == RNP_ERROR_KEY_NOT_FOUND) {
        logger().error("Upgrade file key does not match.");
    } else {
        logger().error("Failed to verify upgrade file, reason is %s", RNP(rnp_result_to_string)(rc));
    }
    return failed;
}

// Unpacks into upgradePath by imageSuffix. Any other suffix goes to unzipUpgradeFile, whose result
// is passed on unless it is 200.
ResultPair Upgrade::unzipFile() {
    const std::string image = ImageURI.get<std::string>();
    if (imageSuffix == ".zip") {
        if (!ZipFile::unzip_file(image, upgradePath)) return {400, "Unzip upgrade file failed."};
    } else if (imageSuffix == ".tar.gz") {
        if (!ZipFile::untargz_file(image, upgradePath)) return {400, "UnTarGz upgrade file failed."};
    } else {
        const ResultPair result = unzipUpgradeFile();
        if (result.code != 200) return result;
    }
    return {200, "Unzip upgrade file successfully."};
}

ResultPair Upgrade::unzipUpgradeFile() { return {400, kelo::format("Unzip upgrade file %s failed.", ImageURI)}; }

ResultPair Upgrade::checkXmlInfo() { throw std::logic_error("Method checkXmlInfo hasn't been implemented yet."); }

ResultPair Upgrade::checkUpgScript() {
    std::string script;
    if (ImageType == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) {
        return checkXmlInfo();
    } else if (ImageType == UpgradeStatus::UPGRADE_TYPE_Kelo) {
        // Kelo packages carry the script one directory deeper than driver packages, which have it
        // at the top of upgradePath.
        script = upgradePath + "/Kelo2.0/install.sh";
    } else if (ImageType == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
        script = upgradePath + "/install.sh";
    } else {
        // Types other than the three above have no script to look for and pass.
        return {200, "Check upgrade script successfully."};
    }
    if (!exists(script)) return {400, kelo::format("%s not exist.", script)};
    return {200, "Check upgrade script successfully."};
}

// Compares the architecture of the unpacked agent package with the host's. It needs unzipFile to
// have run, as it looks for the packages below upgradePath. Other package types and other host
// types pass unchecked.
ResultPair Upgrade::checkPkgPlatform() {
    if (ImageType != UpgradeStatus::UPGRADE_TYPE_Kelo || osType != linuxType)
        return {200, "Do not need to check the platform of the package"};
    const LibAdapter::CachedValue os = LibAdapter::getExistResource("OS", LibAdapter::ALL_SLOT);
    if (!os || !os->is_object()) return {400, "Failed to get OS info."};
    const Value vendor = os->value("Vendor", Value());
    const Value arch = os->value("Arch", Value());
    if (!vendor.is_string() || !arch.is_string()) return {400, "Get OS platform failed"};
    const std::string pattern = upgradePath + "/Kelo2.0/app/Kelo2.0-*.rpm";
    std::string platform;
    // The two branches start from opposite assumptions. Here the package counts as x86 unless its
    // file list mentions aarch64; on the three named vendors it counts as aarch64 unless the file
    // command reports x86.
    if (vendor != "Ubuntu" && vendor != "Debian" && vendor != "UOS") {
        platform = "x86";
        const ResultPair rpm = execCmd({"rpm", "-qpl", pattern}, "Query package files", false, std::nullopt,
                                       Command{"grep", "-i", "aarch64"});
        if (rpm.code == 200 && !rpm.data[1].get<std::string>().empty()) platform = "aarch64";
    } else {
        platform = "aarch64";
        Command cmd = {"file"};
        for (const auto& path : globPaths(pattern)) cmd.push_back(path);
        // Without a matching package cmd holds just "file", and running it with no path would tell
        // nothing.
        if (cmd.size() > 1) {
            const ResultPair file =
                execCmd(cmd, "Query package type", false, std::nullopt, Command{"grep", "x86"});
            if (file.code == 200 && !file.data[1].get<std::string>().empty()) platform = "x86";
        }
    }
    const std::string hostArch = arch.get<std::string>();
    // A substring test, since the host's name can be longer than the package's: "x86_64" contains
    // "x86" and matches, while "aarch64" does not and gives 400.
    if (hostArch.find(platform) == std::string::npos)
        return {400, kelo::format("The Platform of the package(%s) does not match the current system(%s)", platform,
                                  hostArch)};
    return {200, "The platform of the package matches the current system"};
}

void Upgrade::forgetKeyForTest() {
    PubKeyObj& key = pubKeyObj();
    // The lock keeps the context from being destroyed under a running check. logFd and logRead
    // stay, so the next parse goes on writing to the same log file and nothing is relayed twice.
    std::lock_guard lock(key.mutex);
    if (key.ffi) RNP(rnp_ffi_destroy)(key.ffi);
    key.ffi = nullptr;
}

// The presence of configPath alone decides; its content is not read.
ResultPair Upgrade::IsKeloUpgrade(const std::string& configPath) {
    if (exists(configPath)) return {200, "Image file is Kelo."};
    return {400, "Image file is not Kelo."};
}

}  // namespace kelo
