// The one reading of Kelo_support_https. The Redfish server, the supervisor's
// probe, the registration flag and the subscription address all decide HTTPS
// through it, so the server and everything that talks to it always agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

struct HttpsSupport {
    static constexpr std::string_view SECTION = "Kelo_System";
    static constexpr std::string_view KEY = "Kelo_support_https";

    // HTTPS unless the value is exactly "false" in any letter case: a typo
    // never turns the link's encryption off.
    static bool isHttps(std::string_view value);

    // The flag of config/Kelo.ini (plain or hex-encoded, read anew); nullopt
    // when the file, the section or the key is missing. Malformed files throw
    // IniError like every other configuration read.
    static std::optional<bool> readConfigured(const std::string& cfgFile = "config/Kelo.ini");
};

}  // namespace kelo
