// The Linux half of the mesh detection settings: the board name from
// dmidecode, the library loaded from lib64/, the port lookups (name from
// the port inventory, index from sysfs, link from ethtool) and the VLAN
// 4094 interface on a port.
#pragma once

#include "lib/common/nic/MeshDetectCfg.h"

namespace kelo::Linux {

class MeshDetectCfg : public kelo::MeshDetectCfg {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.MeshDetectCfg.MeshDetectCfg";
    static constexpr std::string_view NET_DIR = "/sys/class/net/";
    static constexpr std::string_view LINK_UP = "LinkUp";
    static constexpr std::string_view LINK_DOWN = "LinkDown";

    // The rest of the first "Product Name:" line of `dmidecode -t2`,
    // trimmed; none when the command fails.
    std::optional<std::string> getBoardName() override;

    // --- Port lookups ---------------------------------------------------------------------
    static std::optional<std::string> getNicNameByBDF(const std::string& portId);
    // The number in the interface's sysfs ifindex file.
    static std::optional<uint32_t> getNicIndexByName(const std::string& name);
    // "LinkUp" or "LinkDown" from ethtool's "Link detected:"; none without it.
    static std::optional<std::string> getNicLinkStatusByName(const std::string& name);
    struct Port {
        std::string name;
        uint32_t ifindex = 0;
    };
    // The port's name and index when it is known and linked up.
    static std::optional<Port> nicProcess(const std::string& portId);

    // --- The VLAN 4094 interface ----------------------------------------------------------
    static std::string vlanName(const std::string& name) { return name + std::string(VLAN_SUFFIX); }
    // The port's VLAN interface made (or an existing one taken) and up.
    static ResultPair addVlan(const std::string& name);
    static ResultPair createVlan(const std::string& name);
    static ResultPair enableVlan(const std::string& name);

protected:
    ResultPair initCLib() override;
};

}  // namespace kelo::Linux
