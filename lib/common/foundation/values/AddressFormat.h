// Address text checks shared by the Redfish server's start-up, the network
// configuration, the upgrade and log-collection requests and the supervisor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

struct AddressFormat {
    // 1 for IPv4 text (four dot-separated parts of one to three digits, each
    // 0..255, leading zeros allowed), 2 for IPv6 text (any RFC 4291 form,
    // an optional "%zone" of one character or more, blanks around allowed),
    // 0 otherwise and for no value.
    static int IPFormatChk(const std::optional<std::string>& address);
    // A dotted IPv4 mask whose one bits are contiguous from the left.
    static bool netmaskFormatChk(const std::optional<std::string>& netmask);
    // The value of IPv4 text as IPFormatChk reads it, first part most significant.
    static std::optional<uint32_t> parseIPv4(std::string_view text);
    // Strict forms, as the socket layer reads them: dotted decimal without
    // leading zeros; IPv6 without a zone or blanks.
    static bool isIPv4(std::string_view text);
    static bool isIPv6(std::string_view text);
};

}  // namespace kelo
