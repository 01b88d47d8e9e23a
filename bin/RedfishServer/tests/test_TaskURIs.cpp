// The task routes: the task list, one task (its id reaches the collector as
// written) and the stop action.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgrade/StatusInquiry.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// The task registry's read: "taskId %s is not found." for an unknown id.
FixtureModel tasks() {
    FixtureModel model;
    // A read reports success by filling self and returning null, and failure by returning a [code,
    // message] array. The tests below depend on both forms.
    model.read = [](Collector& self, const CallArgs& items) -> Value {
        // No arguments means the list was asked for; otherwise the first argument is the task id.
        if (items.empty()) {
            self.setItems(Value::array({"3", "7"}));
            return nullptr;
        }
        const std::string id = items[0].get<std::string>();
        // rfind with position 0 tests for a prefix, so "fail" and "fail\tfake record" both match.
        // It has to come before the check for 7, which would turn these ids into a 404.
        if (id.rfind("fail", 0) == 0) return Value::array({500, "Task table unreadable."});
        if (id != "7") return Value::array({404, "taskId " + id + " is not found."});
        self.setAttribute("Id", "7");
        self.setAttribute("TaskState", "Running");
        self.setAttribute("Progress", 40);
        return nullptr;
    };
    model.post = [](Collector&, const Value& data, const CallArgs&) -> Value {
        // Compares JSON values, so the number 7 matches and the string "7" does not. A missing
        // TaskId becomes null and falls through to the 404.
        if (data.value("TaskId", Value()) == 7) return Value::array({200, "OK"});
        return Value::array({404, "TaskId " + toDisplayText(data.value("TaskId", Value())) + " is not found."});
    };
    return model;
}

TEST(TaskURIs, TasksListAndOneTask) {
    ChannelRouteWorld world({{"Task", tasks()}});
    EXPECT_EQ(json(world.get("TaskService"))["Tasks"]["@odata.id"], "/redfish/v1/Sms/1/TaskService/Tasks");
    const Value list = json(world.get("TaskService/Tasks"));
    EXPECT_EQ(list["Members@odata.count"], 2);
    // The second member is the second item the fixture set, "7", with the id appended to the
    // collection's path.
    EXPECT_EQ(list["Members"][1]["@odata.id"], "/redfish/v1/Sms/1/TaskService/Tasks/7");

    const Value task = json(world.get("TaskService/Tasks/7"));
    EXPECT_EQ(task["Id"], "7");
    EXPECT_EQ(task["@odata.id"], "/redfish/v1/Sms/1/TaskService/Tasks/7");
    EXPECT_EQ(task["TaskState"], "Running");
    EXPECT_EQ(task["Progress"], 40);
}

// The route does not restrict task ids as the memory route does: colons, spaces and tabs are
// passed on, and the collector decides.
TEST(TaskURIs, AnyIdReachesTheCollectorAndIsLoggedWithoutControls) {
    ChannelRouteWorld world({{"Task", tasks()}});
    httplib::Result odd = world.get("TaskService/Tasks/a:b%20c");
    EXPECT_EQ(odd->status, 404);
    EXPECT_EQ(json(odd), (Value{{"status", 404}, {"message", "taskId a:b c is not found."}}));
    ASSERT_EQ(world.service.requestsFor("Task").size(), 1u);
    // The escape is decoded before the request is made, so %20 arrives as one space.
    EXPECT_EQ(world.service.requestsFor("Task")[0].item1, "a:b c");

    test::LogCapture logs(log::httpLogger());
    httplib::Result failed = world.get("TaskService/Tasks/fail");
    // The collector answered 500, but the client sees 400; the cause is found in the log.
    EXPECT_EQ(failed->status, 400);
    EXPECT_TRUE(logs.containsAny("Failed to query taskIdStr:fail info."));
    // An id with a tab reaches the collector as written; its log
    // line keeps to one line.
    logs.clear();
    EXPECT_EQ(world.get("TaskService/Tasks/fail%09fake%20record")->status, 400);
    EXPECT_EQ(world.service.requestsFor("Task").back().item1, "fail\tfake record");
    // The tab between "fail" and "fake" is written as a single space, while the collector was
    // given the real tab just above.
    EXPECT_TRUE(logs.containsAny("Failed to query taskIdStr:fail fake record info."));
    EXPECT_FALSE(logs.containsAny("\t"));
}

TEST(TaskURIs, StopTaskNeedsTheIdAndAnswersTheCollector) {
    ChannelRouteWorld world({{"Task", tasks()}});
    const std::string stop = "TaskService/Tasks/Actions/TaskService.StopTask";
    httplib::Result missing = world.post(stop, "{}");
    EXPECT_EQ(missing->status, 400);
    // The arguments are the action's name, then the parameter that is missing.
    EXPECT_EQ(json(missing)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Value::array({"TaskService.StopTask", "TaskId"}));
    // The missing parameter is found before the collector's handler is called.
    EXPECT_TRUE(world.service.handlerCalls().empty());

    httplib::Result unknown = world.post(stop, R"({"TaskId": 9})");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(json(unknown), (Value{{"status", 404}, {"message", "TaskId 9 is not found."}}));
    httplib::Result stopped = world.post(stop, R"({"TaskId": 7})");
    EXPECT_EQ(stopped->status, 200);
    // The fixture returned "OK" in capitals, so the lower-case text is not simply copied from it.
    EXPECT_EQ(json(stopped), (Value{{"status", 200}, {"message", "ok"}}));
}

// A fixed time for StartTime, which the task registry asks of the DateTime model.
class FixedDateTime : public DateTimeQuery {
public:
    // The test below expects this exact text as StartTime.
    std::string getDateTime() override { return "2024-05-01T10:00:00+08:00"; }
};

// Uses the real task registry and upgrade status collector. Both are class-wide, so the test sets
// them up before the world and takes them down at the end.
TEST(TaskURIs, TasksOfTheTaskRegistryAndTheUpgradeSlot) {
    Task::resetForTest();
    // Has to be in place before the task is created, so that StartTime is predictable.
    Task::setDateTimeQuery(std::make_shared<FixedDateTime>());
    Task::registerCollector();
    StatusInquiry::registerCollector();
    ChannelRouteWorld world({}, test::enabledTimers(), {},
                            Value{{"Task", Task::CLASS_PATH}, {"StatusInquiry", StatusInquiry::CLASS_PATH}});
    // With no tasks yet, the list holds one empty object, as the empty memory collection does.
    EXPECT_EQ(json(world.get("TaskService/Tasks"))["Members"], Value::array({Value::object()}));
    // The task is created directly in the registry, and the routes must then find it.
    const Task::Created created = Task::createTaskObj(Task::TASK_TYPE_LOG);
    ASSERT_TRUE(created.ok()) << created.message;
    // The registry chooses the number, so every path and message below is built from it.
    const std::string id = std::to_string(created.task->getTaskId());

    const Value list = json(world.get("TaskService/Tasks"));
    EXPECT_EQ(list["Members@odata.count"], 1);
    EXPECT_EQ(list["Members"][0]["@odata.id"], "/redfish/v1/Sms/1/TaskService/Tasks/" + id);
    httplib::Result one = world.get("TaskService/Tasks/" + id);
    ASSERT_EQ(one->status, 200) << one->body;
    EXPECT_EQ(json(one)["Id"], id);
    EXPECT_EQ(json(one)["Name"], "Log Task");
    EXPECT_EQ(json(one)["StartTime"], "2024-05-01T10:00:00+08:00");
    httplib::Result unknown = world.get("TaskService/Tasks/a:b");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(json(unknown), (Value{{"status", 404}, {"message", "taskId a:b is not found."}}));

    httplib::Result stopUnknown = world.post("TaskService/Tasks/Actions/TaskService.StopTask", R"({"TaskId": 9})");
    EXPECT_EQ(stopUnknown->status, 404);
    EXPECT_EQ(json(stopUnknown), (Value{{"status", 404}, {"message", "TaskId 9 is not found."}}));
    // Here TaskId is sent as a JSON string, while the unknown id above was a number. The task is
    // found either way it is written, and is refused because a log task cannot be stopped.
    httplib::Result stopLog =
        world.post("TaskService/Tasks/Actions/TaskService.StopTask", toJsonText(Value{{"TaskId", id}}));
    EXPECT_EQ(stopLog->status, 400);
    EXPECT_EQ(json(stopLog), (Value{{"status", 400}, {"message", "Task[" + id + "] can not support stop."}}));

    const Value progress = json(world.get("UpdateService/Progress"));
    // Only the presence of the members is checked, not their values.
    for (const char* member : {"Object", "Type", "Status", "Progress", "Message", "Log"}) {
        EXPECT_TRUE(progress.contains(member)) << member;
    }
    EXPECT_EQ(progress["@odata.id"], "/redfish/v1/Sms/1/UpdateService/Progress");
    // Shuts the registry down before clearing it, then removes the fixed time so that later tests
    // do not inherit it.
    Task::shutdown();
    Task::resetForTest();
    Task::setDateTimeQuery(nullptr);
}

}  // namespace
}  // namespace kelo
