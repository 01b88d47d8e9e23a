/*
 * Turns the configured text into a yes or no for HTTPS, keeping a missing value apart from both.
 */
#include "lib/common/foundation/https/HttpsSupport.h"

#include "lib/common/foundation/files/CommonMethods.h"

namespace kelo {

bool HttpsSupport::isHttps(std::string_view value) {
    static constexpr std::string_view off = "false";
    // The length check keeps the index below in range; an empty value or "false " with a blank
    // already counts as HTTPS.
    if (value.size() != off.size()) return true;
    for (size_t i = 0; i < off.size(); ++i) {
        const char c = value[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != off[i]) return true;
    }
    return false;
}

std::optional<bool> HttpsSupport::readConfigured(const std::string& cfgFile) {
    const std::optional<std::string> value = CommonMethods::getConfigValueWithoutCache(SECTION, KEY, cfgFile);
    if (!value) return std::nullopt;
    return isHttps(*value);
}

}  // namespace kelo
