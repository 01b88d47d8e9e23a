/*
 * Serves the task service resource, the task list and single tasks, and forwards the stop action
 * to the Task model. The service resource is answered from its template and the list through the
 * shared collection read. A single task is read step by step, because its id is handled
 * differently from other ids. Stopping a task checks the body first and reaches the channel only
 * when that check passes.
 */
#include "bin/RedfishServer/TaskURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "bin/RedfishServer/route/RouteSupport.h"
#include "lib/common/foundation/values/Format.h"

namespace kelo {

void TaskURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("TaskService", {"GET"}, AuthKind::T, auth, [this](const RfRequest& r) { return rfTaskService(r); });
    routes.addPlugin("TaskService/Tasks", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfTaskCollection(r); });
    routes.addPlugin("TaskService/Tasks/<taskId>", {"GET"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfTaskId(r); });
    routes.addPlugin("TaskService/Tasks/Actions/TaskService.StopTask", {"POST"}, AuthKind::S, auth,
                     [this](const RfRequest& r) { return rfStopTask(r); });
}

RfResponse TaskURIs::rfTaskService(const RfRequest& request) const {
    return RouteSupport::templateAnswer(*root, "taskService", request);
}

RfResponse TaskURIs::rfTaskCollection(const RfRequest& request) const {
    RedfishGlobals::ReadSpec spec;
    spec.node = "taskService.taskCollection";
    spec.model = "Task";
    return RedfishGlobals::readCollection(*root, request, spec);
}

// The order matters: the id is written into the template before the template is moved into the
// final merge, after which it must not be used again.
RfResponse TaskURIs::rfTaskId(const RfRequest& request) const {
    // The id is not held to the id rule: the collector only looks it up in
    // its table of tasks.
    const std::string taskId = request.pathVar("taskId");
    std::optional<Value> templ = route::templateOf(root, "taskService.taskCollection.taskId");
    if (!templ) return RedfishGlobals::make404ErrorResp();
    const Value reply = redfishChannel()->libRESTfulGetInterface("Task", false, taskId, nullptr, nullptr, nullptr,
                                                                 request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    // Only a reply with status 200 puts the requested id into the template; with any other status
    // the template goes on unchanged.
    if (RedfishGlobals::replyStatus(reply) == 200) RedfishGlobals::replaceId(*templ, taskId);
    // The id comes straight from the URL, so its control characters are blanked before it enters
    // the message. For id 42 the text is "Failed to query taskIdStr:42 info."
    const std::string errorText =
        kelo::format("Failed to query taskIdStr:%s info.", RouteSupport::blankControls(taskId));
    return RedfishGlobals::updateJsonOfList(std::move(*templ), reply, errorText, request.pathVar("sms"),
                                            request.pathVar("smsID"));
}

RfResponse TaskURIs::rfStopTask(const RfRequest& request) const {
    // A code of 0 means the body passed, TaskId included. Any other code is the HTTP status to
    // send, with checked as its body, and no task is touched.
    auto [code, checked] = RedfishGlobals::checkPostActionParam(request.body, STOP_TASK_ACTION, {"TaskId"});
    if (code != 0) return RfResponse::json(code, checked);
    const Value reply = redfishChannel()->libRESTfulInterface("Task", "POST", RouteSupport::requestData(request), false,
                                                              nullptr, nullptr, nullptr, nullptr, request.token());
    if (isTokenRefusal(reply)) return RedfishGlobals::make401Resp();
    return RouteSupport::okOrStatusReply(reply);
}

}  // namespace kelo
