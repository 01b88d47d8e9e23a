// The manager side of the agent's tree: the Managers collection, the syslog
// service with its reset action, the agent's own manager resource with its
// date and time, the host watchdog, the OAM link-detection settings and the
// agent's reset action. The agent's configuration resources (Base,
// Monitors, Logs) belong to the same group.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

namespace kelo {

class ManagerURIs : public RouteGroup {
public:
    static constexpr std::string_view SYSLOG_IF_MATCH_TEXT = "If Match check failed.";
    static constexpr std::string_view WATCHDOG_IF_MATCH_TEXT = "If-Match check failed.";
    static constexpr std::string_view OAM_QUERY_ERROR = "Failed to query OAM configuration.";
    static constexpr std::string_view RESET_SCHEMA = "RfManagerReset";

    ManagerURIs() : RouteGroup("Manager") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfGetManagers(const RfRequest& request) const;
    RfResponse rfManagersSyslogService(const RfRequest& request) const;
    RfResponse rfResetSyslogService(const RfRequest& request) const;
    RfResponse rfGetManagerEntity(const RfRequest& request) const;
    RfResponse rfGetDateTime(const RfRequest& request) const;
    RfResponse rfHandleManagerWatchDog(const RfRequest& request) const;
    RfResponse rfHandleOAMConfig(const RfRequest& request) const;
    RfResponse rfManagerReset(const RfRequest& request) const;

    RfResponse getSyslogServiceConfig(const RfRequest& request) const;
    RfResponse getWatchDogConfig(const RfRequest& request) const;
    RfResponse getOAMConfig(const RfRequest& request) const;
    // The PATCH of a model's settings with the If-Match value as item 1:
    // "ok" on success, the collector's status reply otherwise.
    static RfResponse patchModelConfig(const RfRequest& request, std::string_view model, const std::string& ifMatch);

    // The If-Match value a PATCH may carry: present and holding no comma.
    static std::optional<std::string> singleIfMatch(const RfRequest& request);
};

}  // namespace kelo
