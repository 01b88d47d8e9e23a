// Model Task as the Redfish task service and other models reach it: over the
// real request channel, through the dispatcher and the model registry loaded
// from the shipped ClassMap.ini.
#include "lib/common/task/Task.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// The clock is pinned so that the StartTime of a created task can be compared as an exact string.
class FixedDateTime : public DateTimeQuery {
public:
    std::string getDateTime() override { return "2024-05-06T07:08:09+08:00"; }
};

// A model that makes its task the way the storage and network collectors do:
// through the dispatcher's in-process call of "createTaskObj".
Value startCollection(Collector&, const CallArgs&) {
    // The in-process call answers with a two-element array of status and body, not with the
    // status/message object that the channel returns.
    const Value created = LibAdapter::libRESTfulGetInterface("Task", false, {"Log", false}, "createTaskObj");
    // Any other shape or status goes back to the caller unchanged. The check also guards the next
    // line, which reads Id out of the second element.
    if (!created.is_array() || created.size() != 2 || created[0] != 200) return created;
    const std::string id = created[1]["Id"].get<std::string>();
    // The reply carries just the id, so the task object is looked up again to reach its setters.
    const auto task = Task::getTaskObj(id);
    if (!task) return Value::array({500, "no task object"});
    task->setTaskState(Task::s_starting);
    task->setTaskMessageId("Kelo.1.0.LogComponent");
    return Value::array({200, "New task is created.", id});
}

class TaskModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Task and LibAdapter keep static state. It is cleared here and again in TearDown, because
        // both tests create a task with the id 6002.
        Task::resetForTest();
        Task::setDateTimeQuery(std::make_shared<FixedDateTime>());
        LibAdapter::resetForTest();
        Task::registerCollector();
        // The name given here must equal the "class" value of the registry row added below. That
        // string is what ties the row to startCollection.
        test::installClass("fixture.storage.SmartCollect", {{"postRequest", &startCollection}});
        // The shipped registry with the fixture model added.
        Value classMap = JsonFile::load(root.file("config/ClassMap.ini")).value_or(Value::object());
        // A missing file loads as an empty object through value_or, so this assertion is what
        // notices that the shipped registry was not found.
        ASSERT_TRUE(classMap.contains("Task"));
        classMap["SmartCollect"] = Value{{"class", "fixture.storage.SmartCollect"}, {"keys", ""}};
        JsonFile::store(root.file("config/ClassMap.ini"), classMap);
        // The extended class map has to be on disk before this call, as the registry is built from
        // that file.
        LibAdapter::initResources();
        // The helpers below send this same token with each request.
        LibAdapter::setKELOToken(token);

        // The dispatcher starts last, once registry and token are in place. If this assertion
        // fails, the test body is skipped but TearDown still runs.
        ASSERT_TRUE(dispatcher.start());
    }
    void TearDown() override {
        // Requests are ended first, so that none is being served while the static state is
        // cleared.
        dispatcher.stop();
        LibAdapter::resetForTest();
        Task::resetForTest();
    }

    Value get(const Value& id, bool list = false) const {
        return dispatcher.channel->libRESTfulGetInterface("Task", list, id, nullptr, nullptr, nullptr, token);
    }
    Value stop(const Value& body) const {
        return dispatcher.channel->libRESTfulInterface("Task", "POST", body, false, nullptr, nullptr, nullptr, nullptr, token);
    }
    // Builds the object form in which the channel delivers a result, for comparison with whole
    // replies.
    static Value reply(int status, Value message) { return Value{{"status", status}, {"message", std::move(message)}}; }

    // Members are destroyed in reverse order, so the dispatcher goes before the folder it works
    // in.
    test::TempInstallRoot root;
    const std::string token = std::string(64, 'a');
    test::DispatcherChannel dispatcher;
};

TEST_F(TaskModelTest, AnotherModelCreatesATaskThatTheTaskServiceReads) {
    const Value started =
        dispatcher.channel->libRESTfulInterface("SmartCollect", "POST", Value{{"Type", "SMART"}}, false, nullptr, nullptr,
                                     nullptr, nullptr, token);
    EXPECT_EQ(started["status"], 200) << started;
    // The lookup succeeds in the test's own process, which shows that the model behind the channel
    // ran here and shares Task's static state.
    ASSERT_TRUE(Task::getTaskObj("6002"));
    EXPECT_TRUE(root.exists("log/tasks/6002"));

    // A list request passes a null id and gets the bare ids, not the task bodies.
    EXPECT_EQ(get(nullptr, true), reply(200, Value::array({"6002"})));
    // TaskState and MessageId come from the two setters in startCollection, and StartTime from the
    // fixed clock. The other members show what a new log task holds before anything reports
    // progress.
    EXPECT_EQ(get("6002"), reply(200, Value{{"Id", "6002"},
                                            {"Name", "Log Task"},
                                            {"StartTime", "2024-05-06T07:08:09+08:00"},
                                            {"EndTime", nullptr},
                                            {"TaskState", "Starting"},
                                            {"Progress", nullptr},
                                            {"Message", nullptr},
                                            {"MessageArgs", nullptr},
                                            {"Severity", "OK"},
                                            {"Resolution", "Wait until the upgrade is complete."},
                                            {"MessageId", "Kelo.1.0.LogComponent"},
                                            {"taskAction", nullptr},
                                            {"path", nullptr},
                                            {"isAvaliable", false},
                                            {"timeZone", nullptr}}));
    EXPECT_EQ(get("2005"), reply(404, "taskId 2005 is not found."));
    // A type the registry does not know comes back as the registry's pair.
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Task", false, {"Disk", false}, "createTaskObj"),
              Value::array({400, "taskType Disk is not support."}));
}

// The three tasks differ in their stop callback: the log task has none, the file task's callback
// succeeds and the driver task's callback refuses.
TEST_F(TaskModelTest, StopRequestsAnswerTheirPairs) {
    ASSERT_TRUE(Task::createTaskObj(Task::TASK_TYPE_LOG).ok());  // 6002
    // This task gets the id 7003. Its callback's text "Stopped." does not reach the client: the
    // expected message for a successful stop is an empty object.
    ASSERT_TRUE(Task::createTaskObj(Task::TASK_TYPE_FILE, false, [] { return ResultPair(200, "Stopped."); }).ok());
    ASSERT_TRUE(Task::createTaskObj(Task::TASK_TYPE_DRIVER, false, [] {
                    return ResultPair(400, "Stopping upgrade is not supported.");
                }).ok());  // 2004
    struct Case {
        Value body;
        Value expected;
    };
    // The first four bodies fail before any callback is involved: no member at all, a member with
    // the wrong name, an unknown id, and a numeric id that is reported as text. The last three
    // each reach one of the tasks created above.
    const Case cases[] = {
        {Value::object(), reply(400, "Invalid parameter, need 1 parameters at least.")},
        {Value{{"Task", "6002"}}, reply(400, "Invalid parameter, TaskId is needed.")},
        {Value{{"TaskId", "2005"}}, reply(404, "TaskId 2005 is not found.")},
        {Value{{"TaskId", 9}}, reply(404, "TaskId 9 is not found.")},
        {Value{{"TaskId", "6002"}}, reply(400, "Task[6002] can not support stop.")},
        {Value{{"TaskId", "2004"}}, reply(400, "Stopping upgrade is not supported.")},
        {Value{{"TaskId", "7003"}}, reply(200, Value::object())},
    };
    for (const auto& c : cases) EXPECT_EQ(stop(c.body), c.expected) << c.body;
    // A null body is answered differently from the empty object in the first case, so the two must
    // stay distinct on the way through the channel.
    EXPECT_EQ(stop(nullptr), reply(400, "Request data is None."));
}

}  // namespace
}  // namespace kelo
