/*
 * Checks the slot store directly and through StatusInquiry: what an unknown slot answers, how
 * progress is cut, how a change reaches the task bound to a slot, and which setters need an
 * existing slot. A task-bound test takes a task from newTask, which also creates the slot of the
 * same id, then compares the slot with the task's own information. The last test lets writers and
 * a reader run at once to exercise the locking. Store and tasks are process-wide, so they are
 * reset around each test.
 */
#include "lib/common/upgradestatus/UpgradeStatus.h"

#include "lib/common/task/Task.h"
#include "lib/common/upgrade/StatusInquiry.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

class UpgradeStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        UpgradeStatus::resetForTest();
        Task::resetForTest();
    }
    void TearDown() override {
        Task::resetForTest();
        UpgradeStatus::resetForTest();
    }
    // Creates the slot along with the task, since setProgressInfo would throw for a task id
    // without a record.
    std::shared_ptr<Task> newTask(std::string_view type = Task::TASK_TYPE_DRIVER) {
        auto created = Task::createTaskObj(type);
        EXPECT_TRUE(created.ok()) << created.message;
        UpgradeStatus::createSlot(created.task->getTaskId());
        return created.task;
    }

    test::TempInstallRoot root;
};

// A default-constructed value is null, so comparing with this one checks for null.
const Value none;

TEST_F(UpgradeStatusTest, FreshProcessIsDoneWithNothingElse) {
    EXPECT_EQ(StatusInquiry::statusInfo(), (Value{{"Object", none},
                                                  {"Type", none},
                                                  {"Status", "done"},
                                                  {"Progress", none},
                                                  {"Message", none},
                                                  {"Log", none}}));
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    // A slot that has no status answers nothing, not an error.
    for (const Value& id : {Value(6002), Value("6002"), Value("x"), Value(-1)}) {
        const Value info = StatusInquiry::statusInfo(id);
        // The inquiry answers with its six fields even where the store has nothing, so a client
        // finds the same keys for an unknown slot, a negative one or an id that is no number.
        EXPECT_EQ(info.size(), 6u);
        for (const auto& [name, value] : info.items()) EXPECT_TRUE(value.is_null()) << name << " of " << id;
    }
    // The store itself answers null here; the six null fields above are added by StatusInquiry.
    EXPECT_TRUE(UpgradeStatus::getUpgradeInfo(6002).is_null());
    EXPECT_TRUE(UpgradeStatus::getStatus(6002).is_null());
}

TEST_F(UpgradeStatusTest, ProgressIsCutAtItsFirstDot) {
    // Numbers and texts take the same path: 33.333 and "66.67" lose what follows the dot, and
    // 100.0 shows as "100". Both "" and null show as null.
    const std::pair<Value, Value> cases[] = {
        {33.333, "33"}, {"66.67", "66"}, {100.0, "100"}, {5, "5"}, {"7", "7"}, {"", none}, {none, none},
    };
    for (const auto& [progress, shown] : cases) {
        SCOPED_TRACE(toJsonText(progress));
        UpgradeStatus::setProgressInfo(0, progress, "working");
        EXPECT_EQ(StatusInquiry::statusInfo()["Progress"], shown);
        EXPECT_EQ(StatusInquiry::statusInfo()["Message"], "working");
    }
}

TEST_F(UpgradeStatusTest, TaskMirrorsTheSlot) {
    const auto task = newTask();
    const int64_t slot = task->getTaskId();
    struct Case {
        const char* name;
        bool withLog;
        Value log;
        Value slotLog;
        Value messageArgs;
    };
    // The slot keeps the log as it was given, while the task always gets a list. An empty text is
    // still a log and gives a list with one empty text, unlike null, which gives an empty list. An
    // object is not a list, so its display text becomes the single element.
    const std::vector<Case> cases{
        {"no Log", false, none, none, Value::array()},
        {"null Log", true, none, none, Value::array()},
        {"empty Log", true, "", "", Value::array({""})},
        {"text Log", true, "step 2", "step 2", Value::array({"step 2"})},
        {"list Log", true, Value::array({"a", "b"}), Value::array({"a", "b"}), Value::array({"a", "b"})},
        {"object Log", true, Value{{"rc", 1}}, Value{{"rc", 1}}, Value::array({"{'rc': 1}"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withLog) UpgradeStatus::setProgressInfo(slot, 66.67, "copying", c.log, task);
        else UpgradeStatus::setProgressInfo(slot, 66.67, "copying", nullptr, task);
        const Value info = task->getTaskInfo();
        EXPECT_EQ(info["Progress"], "66");
        EXPECT_EQ(info["Message"], "copying");
        EXPECT_EQ(info["MessageArgs"], c.messageArgs);
        EXPECT_EQ(UpgradeStatus::getUpgradeInfo(0)["Log"], none);  // other slots untouched
        // getUpgradeInfo answers null for a slot without status, so in the first round the log can
        // be read only after a status is set. No task is passed, so the task's own state stays as
        // it was.
        UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, slot);
        EXPECT_EQ(UpgradeStatus::getUpgradeInfo(slot)["Log"], c.slotLog);
    }
}

TEST_F(UpgradeStatusTest, StatusWordsReachTheTask) {
    const auto task = newTask();
    const int64_t slot = task->getTaskId();
    UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, slot, task);
    EXPECT_EQ(task->getTaskInfo()["TaskState"], "upgrading");
    EXPECT_EQ(task->getTaskInfo()["Severity"], "OK");
    EXPECT_EQ(UpgradeStatus::getStatus(slot), "upgrading");

    // "Exception" raises the severity as "error" does; the "upgrading" before it left the severity
    // at "OK".
    UpgradeStatus::setStatus(UpgradeStatus::s_exception, slot, task);
    EXPECT_EQ(task->getTaskInfo()["TaskState"], "Exception");
    EXPECT_EQ(task->getTaskInfo()["Severity"], "Warning");

    // A second task is used because the first already has the severity "Warning", which would hide
    // a missing change.
    const auto other = newTask();
    // No arguments are given, so the message also serves as the log: the slot holds it as text,
    // the task as a list of one.
    UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, "Download failed.", other->getTaskId(), other);
    EXPECT_EQ(other->getTaskInfo()["Severity"], "Warning");
    EXPECT_EQ(other->getTaskInfo()["MessageArgs"], Value::array({"Download failed."}));
    const Value info = UpgradeStatus::getUpgradeInfo(other->getTaskId());
    EXPECT_EQ(info["Status"], "error");
    EXPECT_EQ(info["Progress"], none);
    EXPECT_EQ(info["Message"], "Download failed.");
    EXPECT_EQ(info["Log"], "Download failed.");

    // Without a task only the slot changes, and the list given as arguments becomes its log in
    // place of the message.
    UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, "Install failed.", 0, nullptr, Value::array({"line 1"}));
    EXPECT_EQ(StatusInquiry::statusInfo()["Log"], Value::array({"line 1"}));
    EXPECT_EQ(StatusInquiry::statusInfo()["Status"], "error");
}

TEST_F(UpgradeStatusTest, SlotsMustExistForProgressAndType) {
    UpgradeStatus::setObjectAndType(nullptr, "Driver", 0);
    EXPECT_EQ(StatusInquiry::statusInfo()["Type"], "Driver");
    // Slot 7003 has neither record nor status here. The setters refuse it instead of creating it,
    // and they throw while holding the lock.
    EXPECT_THROW(UpgradeStatus::setProgressInfo(7003, 10), std::out_of_range);
    EXPECT_THROW(UpgradeStatus::setObjectAndType(nullptr, "Driver", 7003), std::out_of_range);
    // The store's lock was let go.
    UpgradeStatus::setProgressInfo(0, 10);
    // Reaching this line matters as much as the value: had a throwing setter kept the mutex, the
    // call before would hang.
    EXPECT_EQ(StatusInquiry::statusInfo()["Progress"], "10");
    // A status alone makes the slot visible.
    UpgradeStatus::setStatus(UpgradeStatus::s_uploading, 7003);
    // The slot has a status but no record, so the answer starts from an empty object and "Status"
    // is its only field.
    EXPECT_EQ(UpgradeStatus::getUpgradeInfo(7003), (Value{{"Status", "uploading"}}));
}

// Three writers share slot 0 and one task's slot with a reader that goes through the store and the
// task. Apart from the checks, the run gives a thread checker overlapping access to look at.
TEST_F(UpgradeStatusTest, SettersRaceAPollingReader) {
    const auto task = newTask();
    const int64_t slot = task->getTaskId();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            ASSERT_EQ(StatusInquiry::statusInfo().size(), 6u);
            StatusInquiry::statusInfo(slot);
            task->getTaskInfo();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        // The writer number is captured by value, because the loop changes its variable while the
        // threads are already running.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 300; ++i) {
                UpgradeStatus::setProgressInfo(0, i + 0.5, "step", Value::array({w, i}));
                UpgradeStatus::setProgressInfo(slot, i, "step", "line", task);
                UpgradeStatus::setStatus(i % 2 ? UpgradeStatus::s_upgrading : UpgradeStatus::s_uploading, slot, task);
                UpgradeStatus::setObjectAndType(nullptr, "Driver", 0);
            }
        });
    }
    for (auto& w : writers) w.join();
    // The reader is told to stop only after the writers have ended, so it can keep reading for as
    // long as they write.
    done = true;
    reader.join();
    // Each writer's last progress for slot 0 is 299.5, cut to "299", so the result does not depend
    // on which one came last.
    EXPECT_EQ(StatusInquiry::statusInfo()["Progress"], "299");
}

}  // namespace
}  // namespace kelo
