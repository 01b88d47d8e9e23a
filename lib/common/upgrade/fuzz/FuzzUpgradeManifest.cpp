// Fuzz target: the version.xml of an unpacked upgrade package, read by the
// package check with its fields (file type, supported systems, names,
// script path, time). The package folder holds the scripts a description
// may name; an accepted description names only files inside it.
#include "lib/common/upgrade/AsyncUpgrade.h"
#include "lib/common/upgrade/Upgrade.h"
#include "testsupport/fuzz/QuietLogs.h"
#include "testsupport/fuzz/ScratchFolder.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path& packageFolder() {
    static const kelo::fuzz::ScratchFolder scratch("kelo-fuzz-package");
    static const std::filesystem::path folder = [] {
        const std::filesystem::path made = scratch.path();
        std::filesystem::create_directories(made / "a");
        std::ofstream(made / "install.sh") << "#!/bin/sh\n";
        std::ofstream(made / "a/install.sh") << "#!/bin/sh\n";
        return made;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelo;
    fuzz::quietLogs();
    const std::filesystem::path& folder = packageFolder();
    {
        std::ofstream out(folder / "version.xml", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Upgrade upgrade;
    upgrade.upgradePath = folder.string();
    upgrade.ImageType = "Software";
    upgrade.osType = "Linux";
    upgrade.Name = Value::array({"disk tool", "net"});
    std::vector<std::string> names;
    try {
        AsyncUpgradeSteps::checkXmlInfo(upgrade, names);
    } catch (const std::exception&) {
        return 0;
    }
    if (upgrade.installFile.is_array()) {
        for (const Value& script : upgrade.installFile) {
            if (!script.is_string()) std::abort();
            const std::string path = script.get<std::string>();
            if (path.compare(0, folder.string().size() + 1, folder.string() + "/") != 0) std::abort();
        }
    }
    return 0;
}
