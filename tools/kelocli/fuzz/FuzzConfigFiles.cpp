// Fuzz target: the agent's configuration files as an administrator, an
// older version or another process left them, plain or hex-encoded, read
// by the configuration store (decoding, the INI reader, the typing of its
// values), by `kelocli conf` (show, then a change written back), and by the
// log set-up's reading of a handler's arguments.
//
// Input: the first byte chooses the file (low three bits) and the value a
// change sets (the rest); the other bytes are the file. A load gives the
// content or "load failed", never an exception; what kelocli writes is
// hex-encoded, reads again, and loads in the store.
#include "lib/common/ConfigStore/ConfigFile.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "testsupport/fuzz/Expect.h"
#include "testsupport/fuzz/QuietLogs.h"
#include "testsupport/fuzz/ScratchFolder.h"
#include "tools/kelocli/ConfOp.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace kelo;

using kelo::fuzz::expect;

struct ConfigFileEntry {
    std::string_view storeId;  // empty: not in the store
    std::string_view path;     // below the install root
    std::string_view cliName;  // empty: not one kelocli changes
    std::string_view change;   // the key path kelocli changes; "*": the file's first key
};

constexpr std::array<ConfigFileEntry, 8> FILES{{
    {"Kelo", "config/Kelo.ini", "Kelo.ini", "Kelo_System.Tarn_event"},
    {"Monitor", "config/Monitor.ini", "Monitor.ini", "*.enabled"},
    {"Logging", "config/logging.cfg", "", ""},
    {"LoggingZil", "tools/zil/logging.cfg", "", ""},
    {"", "lib/Linux/config/WatchDog.ini", "WatchDog.ini", "*"},
    {"", "config/syslog.ini", "syslog.ini", "*"},
    {"", "config/EthernetInterface.ini", "EthernetInterface.ini", "*"},
    {"", "config/HarddiskIOAnalysis.ini", "HarddiskIOAnalysis.ini", "*"},
}};

constexpr std::array<std::string_view, 8> VALUES{"true", "50%", "a#b", "x\ny", "[1, 2]", "0x10", " padded ", ""};

const std::filesystem::path& installFolder() {
    static const fuzz::ScratchFolder scratch("kelo-fuzz-config");
    static const std::filesystem::path root = [] {
        const std::filesystem::path made = scratch.path() / "kelo";
        for (const auto& file : FILES) std::filesystem::create_directories((made / file.path).parent_path());
        setInstallRootForTest(made.string());
        return made;
    }();
    return root;
}

// The key path a change names: the pattern's "*" becomes the file's first
// key; none when the file has no such key.
std::string changedPath(std::string_view pattern, const Value& content) {
    if (pattern.empty()) return {};
    if (pattern.substr(0, 1) != "*") return std::string(pattern);
    if (!content.is_object() || content.empty()) return {};
    const std::string first = content.begin().key();
    if (pattern.size() > 1) return first + std::string(pattern.substr(1));
    const Value& inner = content.begin().value();
    if (!inner.is_object() || inner.empty()) return {};
    return first + "." + inner.begin().key();
}

void readHandlerArgs(const Value& sections) {
    if (!sections.is_object()) return;
    for (const auto& [name, items] : sections.items()) {
        if (!items.is_object()) continue;
        const auto args = items.find("args");
        if (args == items.end() || !args->is_string()) continue;
        try {
            (void)log::parseHandlerArgs(args->get<std::string>());
        } catch (const std::invalid_argument&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo::fuzz::quietLogs();
    if (size < 1) return 0;
    const ConfigFileEntry& file = FILES[data[0] % FILES.size()];
    const std::string_view value = VALUES[(data[0] >> 3) % VALUES.size()];
    const std::filesystem::path path = installFolder() / file.path;
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));

    if (!file.storeId.empty()) {
        const ResultPair loaded = ConfigFile::load(std::string(file.storeId));
        expect(loaded.code == 200 || loaded.code == RfErrorCode::LOAD_FILE_FAILED_ERROR, "a load's answer");
        if (loaded.code == 200) {
            expect(loaded.data.is_object(), "loaded content is an object");
            if (const auto snapshot = ConfigFile::snapshot(std::string(file.storeId))) readHandlerArgs(snapshot->rawContent);
        }
    }
    if (file.cliName.empty()) return 0;

    const Value show{{"operate", "show"}, {"name", std::string(file.cliName)}};
    const ResultPair shown = cli::ConfOp(show).run();
    if (shown.code != CliErrorCode::RET_OK) return 0;
    std::pair<std::string, Value> decoded;
    try {
        decoded = FileUtil::decodeFile(path.string(), false, true);
    } catch (const std::exception&) {
        expect(false, "a file kelocli shows decodes as kelocli reads it");
    }
    const std::string changed = changedPath(file.change, decoded.second);
    if (changed.empty()) return 0;
    const Value modify{{"operate", "modify"},
                       {"name", std::string(file.cliName)},
                       {"arg", changed},
                       {"value", std::string(value)}};
    if (cli::ConfOp(modify).run().code != CliErrorCode::RET_OK) return 0;
    try {
        const auto [encoded, text] = FileUtil::readFile(path.string());
        expect(encoded, "kelocli writes the file hex-encoded");
        expect(!FileUtil::decodeFile(path.string(), false, true).second.is_null(), "what kelocli wrote reads again");
    } catch (const std::exception&) {
        expect(false, "what kelocli wrote reads again");
    }
    if (!file.storeId.empty()) {
        expect(ConfigFile::load(std::string(file.storeId)).code == 200, "the store loads what kelocli wrote");
    }
    return 0;
}
