// The update service below its root: the firmware and software
// inventories, the synchronous upgrade's progress, and the three upgrade
// actions.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

#include <string>
#include <vector>

namespace kelo {

class UpdateURIs : public RouteGroup {
public:
    static constexpr std::string_view SIMPLE_UPDATE_ACTION = "UpdateService.SimpleUpdate";
    static constexpr std::string_view ASYNC_UPDATE_ACTION = "UpdateService.AsynchronousUpdate";
    static constexpr std::string_view EFFECTIVE_UPDATE_ACTION = "UpdateService.EffectiveUpdate";
    static constexpr std::string_view EFFECTIVE_UPDATE_TEXT = "EffectiveUpdate successfully.";
    static constexpr std::string_view PROGRESS_QUERY_ERROR = "Failed to query progress.";

    UpdateURIs() : RouteGroup("Update") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfFirmwareInventory(const RfRequest& request) const;
    RfResponse rfFirmware(const RfRequest& request) const;
    RfResponse rfGetProgress(const RfRequest& request) const;
    RfResponse rfSoftwareInventory(const RfRequest& request) const;
    RfResponse rfSoftware(const RfRequest& request) const;
    RfResponse rfOperation(const RfRequest& request) const;
    RfResponse rfAsyncOperation(const RfRequest& request) const;
    RfResponse rfEffectOperation(const RfRequest& request) const;

    // True when the body is a JSON object without repeated members whose
    // "TransferProtocol" is a text containing "SFTP" or a list holding it.
    static bool isSftpProtocol(const std::string& body);
    // The parameters an action requires, in order, for this body.
    static std::vector<std::string> requiredParameters(std::string_view action, const std::string& body);
};

}  // namespace kelo
