/*
 * Checks address text in two ways. parseIPv4 walks the text part by part and tolerates leading
 * zeros, and IPFormatChk and netmaskFormatChk build on it. isIPv4 and isIPv6 instead hand the text
 * to inet_pton, which has stricter rules. A missing value is refused before any parsing.
 */
#include "lib/common/foundation/values/AddressFormat.h"

#include "lib/common/foundation/values/CommonUtil.h"

#include <arpa/inet.h>
#include <charconv>

namespace kelo {

std::optional<uint32_t> AddressFormat::parseIPv4(std::string_view text) {
    uint32_t value = 0;
    int parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (part.empty() || part.size() > 3) return std::nullopt;
        unsigned number = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (error != std::errc() || end != part.data() + part.size() || number > 255) return std::nullopt;
        value = (value << 8) | number;
        if (++parts > 4) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return value;
}

bool AddressFormat::isIPv4(std::string_view text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, std::string(text).c_str(), &parsed) == 1;
}

bool AddressFormat::isIPv6(std::string_view text) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &parsed) == 1;
}

int AddressFormat::IPFormatChk(const std::optional<std::string>& address) {
    if (!address) return 0;
    // The IPv4 test sees the untrimmed text, so blanks around a dotted address give 0, while
    // around IPv6 they are dropped.
    if (parseIPv4(*address)) return 1;
    std::string_view text = CommonUtil::trimBlanks(*address);
    const size_t percent = text.find('%');
    if (percent != std::string_view::npos) {
        if (percent + 1 >= text.size()) return 0;  // a zone has one character at least
        text = text.substr(0, percent);
    }
    return isIPv6(text) ? 2 : 0;
}

bool AddressFormat::netmaskFormatChk(const std::optional<std::string>& netmask) {
    if (!netmask) return false;
    const std::optional<uint32_t> mask = parseIPv4(*netmask);
    if (!mask) return false;
    // Contiguous ones from the left: the inverted mask is all ones below some bit.
    const uint64_t inverted = static_cast<uint32_t>(~*mask);
    return ((inverted + 1) & inverted) == 0;
}

}  // namespace kelo
