// The agent's one log service ("Kelo") with its log collection action, and
// the processor collection.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

#include <string>
#include <vector>

namespace kelo {

class LogURIs : public RouteGroup {
public:
    // The one value <logType> may have in the path; both handlers that check it answer 404 to
    // others. It is also the id the service is listed under.
    static constexpr std::string_view LOG_SERVICE_ID = "Kelo";
    // The route path in registerRoutes spells this action name out again, so the two must change
    // together.
    static constexpr std::string_view COLLECT_LOG_ACTION = "LogService.CollectLog";
    static constexpr std::string_view COLLECT_TASK_TEXT = "Collect task is running background.";
    static const std::vector<std::string>& collectLogParameters();

    LogURIs() : RouteGroup("Log") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfComputerSystemLogServices(const RfRequest& request) const;
    RfResponse rfComputerSystemLogServicesInfo(const RfRequest& request) const;
    RfResponse rfCollectLog(const RfRequest& request) const;
    RfResponse rfSystem1Processors(const RfRequest& request) const;
};

}  // namespace kelo
