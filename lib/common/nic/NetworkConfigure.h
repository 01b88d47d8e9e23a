// The words of the network configuration requests of ports, VLANs and teams:
// request and entry keys, accepted values, limits, the ifcfg keys written
// and the texts of every configuration task.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kelo {

// Holds constants only, so it is used without an instance. The views point at string literals and
// stay valid for the whole run.
struct NetworkConfigure {
    static constexpr std::string_view sNAME = "Name";
    static constexpr std::string_view sLINKSTATUS = "LinkStatus";
    static constexpr std::string_view sLINKUP = "LinkUp";
    static constexpr std::string_view sLINKDOWN = "LinkDown";
    // Built from the constants above, so the accepted values cannot drift from the words used
    // elsewhere.
    static constexpr std::array<std::string_view, 2> linkStatusList{sLINKUP, sLINKDOWN};
    static constexpr std::string_view sIPV4ADDRLIST = "IPv4Addresses";
    static constexpr std::string_view sADDRESSORIGIN = "AddressOrigin";
    static constexpr std::string_view sSTATIC = "Static";
    static constexpr std::string_view sDHCP = "DHCP";
    static constexpr std::array<std::string_view, 2> addressOriginList{sSTATIC, sDHCP};
    // The lower-case spellings are separate constants because a plain comparison is
    // case-sensitive: "static" does not equal the request's "Static".
    static constexpr std::string_view sNONE = "none";
    static constexpr std::string_view sSTATIC_LOWER = "static";
    static constexpr std::string_view sADDRESS = "Address";
    static constexpr std::string_view sSUBNETMASK = "SubnetMask";
    static constexpr std::string_view sGATEWAY = "Gateway";
    static constexpr std::string_view sONBOOTCAMEL = "OnBoot";
    static constexpr std::array<std::string_view, 2> onBootList{"yes", "no"};
    // The upper-case key belongs to the ifcfg file, the mixed-case one above to the request.
    static constexpr std::string_view sONBOOT = "ONBOOT";
    static constexpr std::string_view sBOOTPROTO = "BOOTPROTO";
    static constexpr std::string_view sNETMASK = "NETMASK";
    // States the same mask as NETMASK in another form: a prefix of 24 is 255.255.255.0.
    static constexpr std::string_view sPREFIX = "PREFIX";
    static constexpr std::string_view sIPADDR = "IPADDR";
    static constexpr std::string_view sVLANID = "VLANId";
    static constexpr std::string_view sVLANENABLE = "VLANEnable";
    static constexpr int64_t minVlanId = 1;
    // A VLAN id has 12 bits, and 802.1Q reserves 0 and 4095.
    static constexpr int64_t maxVlanId = 4094;
    // Linux interface names have 16 bytes including the closing null, which leaves 15 characters;
    // the team name limit below is the same.
    static constexpr size_t maxVlanNameLen = 15;
    static constexpr std::string_view sWORKMODE = "WorkMode";
    static constexpr std::string_view sPORTS = "Ports";
    static constexpr std::string_view sMIIMON = "MIILinkMonitoringFrequencyMS";
    // The Linux bonding driver takes 0 as link monitoring switched off.
    static constexpr int64_t minMiimon = 0;
    static constexpr int64_t maxMiimon = 999999999;
    static constexpr size_t maxTeamNameLen = 15;
    // Numbers and names are the bonding driver's own pairs, so neither side may be renumbered or
    // respelled. The keys are text, not integers.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> bondModeMap{{
        {"0", "balance-rr"},
        {"1", "active-backup"},
        {"2", "balance-xor"},
        {"3", "broadcast"},
        {"4", "802.3ad"},
        {"5", "balance-tlb"},
        {"6", "balance-alb"},
    }};
    static constexpr std::string_view taskType = "Configuration";
    static constexpr std::string_view taskResolution = "Wait until the Configuration is complete.";
    static constexpr std::string_view taskMessageId = "Kelo.1.0.ConfigurationComponent";
};

}  // namespace kelo
