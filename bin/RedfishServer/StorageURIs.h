// The route group "Storage": the host's storage below Systems/1/Storage,
// read-only. The storage collection and its member 1 come from templates
// alone; controllers with battery and PHY error counters, drives with their
// SMART view and rebuild state, volumes with their member drives, and the
// Fibre Channel, FCoE, iSCSI and PCIe SSD adapters come from the storage and
// HBA collectors over the request channel.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

#include <string_view>

namespace kelo {

class StorageURIs : public RouteGroup {
public:
    static constexpr std::string_view CONTROLLER_QUERY_ERROR = "Failed to query StorageControllers:%s.";
    static constexpr std::string_view FC_ID_ERROR = "Failed to query FC ID: %r.";
    // Software RAID shows as one controller of this id form; it has no SAS PHYs.
    static constexpr std::string_view SOFT_RAID_PREFIX = "SoftRaid_";

    StorageURIs() : RouteGroup("Storage") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfSystem1StorageColl(const RfRequest& request) const;
    RfResponse rfSystem1Storage(const RfRequest& request) const;
    RfResponse rfSystem1StorageControllersColl(const RfRequest& request) const;
    RfResponse rfSystem1StorageControllers(const RfRequest& request) const;
    RfResponse rfSystem1Battery(const RfRequest& request) const;
    RfResponse rfSystem1ErrorCodes(const RfRequest& request) const;
    RfResponse rfSystem1ErrorCodesListInfo(const RfRequest& request) const;
    RfResponse rfSystem1DrivesColl(const RfRequest& request) const;
    RfResponse rfSystem1Drives(const RfRequest& request) const;
    RfResponse rfSystem1DrivesDiskRebuildState(const RfRequest& request) const;
    RfResponse rfSystem1VolumesColl(const RfRequest& request) const;
    RfResponse rfSystem1Volumes(const RfRequest& request) const;
    RfResponse rfSystem1FCColl(const RfRequest& request) const;
    RfResponse rfSystem1FCs(const RfRequest& request) const;
    RfResponse rfSystem1FCsSffInfo(const RfRequest& request) const;
    RfResponse rfSystem1FCsSffDiagInfo(const RfRequest& request) const;
    RfResponse rfSystem1FCoEColl(const RfRequest& request) const;
    RfResponse rfSystem1FCoE(const RfRequest& request) const;
    RfResponse rfSystem1iSCSIColl(const RfRequest& request) const;
    RfResponse rfSystem1iSCSIs(const RfRequest& request) const;
    RfResponse rfSystem1NVMEColl(const RfRequest& request) const;
    RfResponse rfSystem1NVMEs(const RfRequest& request) const;

    // True for a controller that has SAS PHY error counters to show.
    static bool hasPhyErrorCounters(std::string_view controllerId);
};

}  // namespace kelo
