// The task service: the list of the collector service's tasks, one task,
// and the stop action.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

namespace kelo {

class TaskURIs : public RouteGroup {
public:
    static constexpr std::string_view STOP_TASK_ACTION = "TaskService.StopTask";

    TaskURIs() : RouteGroup("Task") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfTaskService(const RfRequest& request) const;
    RfResponse rfTaskCollection(const RfRequest& request) const;
    RfResponse rfTaskId(const RfRequest& request) const;
    RfResponse rfStopTask(const RfRequest& request) const;
};

}  // namespace kelo
