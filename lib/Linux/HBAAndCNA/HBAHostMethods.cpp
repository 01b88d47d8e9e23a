#include "lib/Linux/HBAAndCNA/HBAHostMethods.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"

namespace kelo::Linux {

std::optional<std::string> HBAHostMethods::getHostName(const std::string& bdfPath) {
    std::optional<std::string> host;
    for (const std::string& name : HostPaths::list(bdfPath))
        if (name.rfind("host", 0) == 0) host = name;  // the list is in name order
    return host;
}

std::string HBAHostMethods::descriptionOf(const std::string& lspciText, const std::string& shortAddress) {
    for (const std::string& line : text::lines(lspciText)) {
        const size_t at = line.find(shortAddress);
        if (at == std::string::npos) continue;
        const size_t colon = line.find(':', at + shortAddress.size());
        if (colon == std::string::npos) return {};
        return text::strip(std::string_view(line).substr(colon + 1));
    }
    return {};
}

}  // namespace kelo::Linux
