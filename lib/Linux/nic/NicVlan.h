// Model NicVlan on Linux: the 802.1Q VLAN interfaces on an Ethernet port,
// read from the kernel's VLAN table. For now only the existence check, which
// mesh link detection uses before it adds its own VLAN.
#pragma once

#include "lib/Linux/nic/Nic.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class NicVlan : public Nic {
public:
    static constexpr std::string_view VLAN_DIR = "/proc/net/vlan/";
    static constexpr std::string_view VLAN_CONFIG = "/proc/net/vlan/config";

    // Whether the VLAN table holds the id on the parent, or the name: code 1
    // when it does, code 0 when not (or when the table cannot be read). The
    // table is read now, not from the cycle cache. In the names only "."
    // keeps its pattern meaning (any character).
    static ResultPair checkVlanExist(const std::string& parent, const std::optional<std::string>& name,
                                     const std::optional<std::string>& vlanId);
};

}  // namespace kelo::Linux
