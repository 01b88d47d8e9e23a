// Model Nic, platform-neutral half: the attribute set of an Ethernet port,
// its fixed texts, the firmware-version rule of the port inventory and the
// virtual-function settings (config/EthernetInterface.ini).
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

struct Nic {
    static constexpr std::string_view nicLinkUp = "LinkUp";
    static constexpr std::string_view nicLinkDown = "LinkDown";
    static constexpr std::string_view nicNoLink = "NoLink";
    static constexpr std::string_view PORT_TYPE_PHYSICAL = "Physical";
    static constexpr std::string_view PORT_TYPE_VIRTUAL = "Virtual";
    static constexpr std::string_view PLATFORM_DESCRIPTION = "Tovane Technologies Co., Ltd. Platform Network Controller";

    // The port attributes with their initial values, in their order (the
    // collector base's come first).
    static Value initialAttributes();
    // The attributes a re-initialisation clears, with their cleared values.
    static Value dynamicAttributes();

    // The port inventory's firmware text: Intel's three forms folded into
    // "<version>,<eetrack>", every other maker's through the base rule
    // (done by the caller when this answers none for a non-Intel maker).
    static std::optional<std::string> intelFirmwareVersion(const std::string& version);
};

// The virtual-function settings, loaded once per process.
struct EthernetInterfaceCfg {
    static constexpr std::string_view CFG_PATH = "config/EthernetInterface.ini";
    static constexpr int64_t DEFAULT_NUMBER_OF_VFS = 128;

    bool enable = false;
    int64_t numberOfVFs = DEFAULT_NUMBER_OF_VFS;

    // The settings of the install root's file, read at the first call.
    static EthernetInterfaceCfg get();
    // The settings a parsed file gives (null: the defaults).
    static EthernetInterfaceCfg fromValue(const Value& file);
    // Test seam: read the file again at the next call.
    static void resetForTest();
};

}  // namespace kelo
