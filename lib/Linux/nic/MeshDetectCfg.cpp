#include "lib/Linux/nic/MeshDetectCfg.h"

#include "lib/Linux/nic/MeshDetectCLib.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"

#include <sstream>

namespace kelo::Linux {

std::optional<std::string> MeshDetectCfg::getBoardName() {
    const ResultPair result = execCommand({"dmidecode", "-t2"});
    if (result.code != 0) {
        log::commonLogger().error("Failed to get server board name.");
        return std::nullopt;
    }
    std::istringstream lines(toDisplayText(result.data));
    static constexpr std::string_view KEY = "Product Name:";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(KEY);
        if (at != std::string::npos) return text::strip(std::string_view(line).substr(at + KEY.size()));
    }
    return std::nullopt;
}

ResultPair MeshDetectCfg::initCLib() { return MeshDetectCLib::initCLib(); }

}  // namespace kelo::Linux
