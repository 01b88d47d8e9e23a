// The agent as a resource, model `Kelo`: its version, the host's UTC offset
// and the host-link driver with the PCI ids of the device it drives. This
// neutral part reads the version; the platform class reads the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class Kelo {
public:
    static constexpr std::string_view KELO_INI = "config/Kelo.ini";
    static constexpr std::string_view SYSTEM_SECTION = "Kelo_System";
    static constexpr std::string_view VERSION_KEY = "Kelo_version";

    virtual ~Kelo() = default;

    // Kelo_version of config/Kelo.ini (plain or hex-encoded); none when the
    // file or the key is missing. A file without the section throws
    // KeloException, which fails the whole request.
    static std::optional<std::string> getFirmwareVersion();
};

}  // namespace kelo
