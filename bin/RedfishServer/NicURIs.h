// The route group "Nic": the host's Ethernet ports below
// Systems/1/EthernetInterfaces, with their statistics, VLANs, optical module
// and OAM link state, the teams (bonds) and bridges with their VLANs, and the
// configuration actions. Every change runs in the collector service as a
// background task; the route answers the task's id at once.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

#include <string>
#include <string_view>

namespace kelo {

class NicURIs : public RouteGroup {
public:
    static constexpr std::string_view POST_ACTION = "POSTACTION";
    static constexpr std::string_view TEAM_QUERY_ERROR = "Failed to query Team resource.";
    static constexpr std::string_view VLAN_QUERY_ERROR = "Failed to query EthernetInterfaces";
    static constexpr std::string_view PORT_QUERY_ERROR = "Failed to query EthernetInterfaces ethId:%s.";

    NicURIs() : RouteGroup("Nic") {}
    void registerRoutes(RouteTable& routes) override;

    // Collections.
    RfResponse rfSystem1EthernetCollection(const RfRequest& request) const;
    RfResponse rfSystem1TeamCollection(const RfRequest& request) const;
    RfResponse rfSystem1BridgeCollection(const RfRequest& request) const;
    RfResponse rfSystem1EthernetTeamVLANs(const RfRequest& request) const;
    RfResponse rfSystem1EthernetBridgeVLANs(const RfRequest& request) const;
    RfResponse rfSystem1EthernetEthXVLANs(const RfRequest& request) const;

    // Items.
    RfResponse rfSystem1EthernetEthX(const RfRequest& request) const;
    RfResponse rfSystem1TeamIdCollection(const RfRequest& request) const;
    RfResponse rfSystem1BridgeIdCollection(const RfRequest& request) const;
    RfResponse rfSystem1EthernetTeamVLANsVlanId(const RfRequest& request) const;
    RfResponse rfSystem1EthernetEthXVLANInfo(const RfRequest& request) const;
    RfResponse rfSystem1EthBridgeVLANsVlanId(const RfRequest& request) const;

    // Statistics, optical module and OAM.
    RfResponse rfSystem1EthernetStatistics(const RfRequest& request) const;
    RfResponse rfSystem1EthernetTeamStatistics(const RfRequest& request) const;
    RfResponse rfSystem1EthernetBridgeStatistics(const RfRequest& request) const;
    RfResponse rfSystem1EthVLANsVlanIdStatistics(const RfRequest& request) const;
    RfResponse rfSystem1EthTeamVLANsVlanIdStatistics(const RfRequest& request) const;
    RfResponse rfSystem1EthBridgeVLANsVlanIdStatistics(const RfRequest& request) const;
    RfResponse rfSystem1EthernetSffInfo(const RfRequest& request) const;
    RfResponse rfSystem1EthernetSffDiagInfo(const RfRequest& request) const;
    RfResponse rfSystem1EthernetOAMInfo(const RfRequest& request) const;
    RfResponse rfSystem1EthernetOAMStat(const RfRequest& request) const;

    // Configuration actions.
    RfResponse rfSystem1TeamIdCollOperation(const RfRequest& request) const;
    RfResponse rfSystem1EthTeamVLANsVlanIdOperation(const RfRequest& request) const;
    RfResponse rfSystem1EthernetEthXOperation(const RfRequest& request) const;
    RfResponse rfSystem1EthEthXVLANInfoOperation(const RfRequest& request) const;
};

}  // namespace kelo
