/*
 * Runs the task registry against a temporary install root, a fake clock and a settable date text.
 * The registry is one per process, so the fixture resets it around each test, and a further reset
 * inside a test stands for a restart, with the files on disk carried over. Tests steer the
 * numbering by rewriting taskConf.json between creations. Clean-up is driven by finishing a task,
 * advancing the fake clock and then polling, because the archive step runs on another thread. The
 * last test starts the probe program twice to cover the same hand-over between real processes.
 */
#include "lib/common/task/Task.h"

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/task/TaskTime.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// The text is guarded because creations on other threads may ask for the time while a test changes
// it.
class FakeDateTime : public DateTimeQuery {
public:
    explicit FakeDateTime(std::string text) : text_(std::move(text)) {}
    std::string getDateTime() override {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Polls in real time; the clean-up runs on its own thread once the fake clock
// reaches its deadline.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    // The limit runs on the real steady clock, not on the fake one, so a clean-up that never
    // happens fails the test instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself, not at a link's target. A missing path gives 0, which no
    // expected mode in these tests equals, so the comparison fails by itself. The mask drops the
    // file type bits and leaves the permissions.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string unzipList(const std::string& archive) {
    const ResultPair listed = CommandManage::execCommand({"unzip", "-Z1", archive});
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void. The
    // list is one entry name per line, and callers compare it whole, so the order of entries
    // counts too.
    EXPECT_EQ(listed.code, 0) << listed.message();
    return listed.message();
}

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        Task::resetForTest();
        Task::setClock(clock);
        Task::setDateTimeQuery(dateTime);
    }
    // setClock takes a reference, so the reset has to happen here, while the clock and the install
    // root of the fixture still exist.
    void TearDown() override { Task::resetForTest(); }

    // Null when the file does not parse, so a comparison with an expected object fails rather than
    // throws.
    Value conf() const {
        const auto parsed = parseJsonText(root.read("log/tasks/taskConf.json"));
        return parsed ? *parsed : Value();
    }
    // The stored number is the last one given out, as text: "998" makes 999 the next candidate.
    // The stored start time is emptied along with it.
    void writeConf(const std::string& maxTaskIdNum) const {
        root.write("log/tasks/taskConf.json",
                   toJsonText(Value{{"maxTaskIdNum", maxTaskIdNum}, {"KeloTaskStartTime", ""}}), 0640);
    }
    // Folds both outcomes into one text, so that a single comparison checks either the id or the
    // reason for a refusal.
    std::string create(std::string_view type) {
        const auto created = Task::createTaskObj(type);
        return created.ok() ? created.task->getTaskInfo()["Id"].get<std::string>() : "error: " + created.message;
    }
    // Lets the backup end and forgets the registry and its directory.
    void removeTasks() {
        // The backup thread works in the same directory, so it must have ended before the
        // directory is removed. The reset comes before the removal, so no registered task is left
        // pointing at a deleted directory.
        Task::waitForBackup();
        Task::resetForTest();
        CommonFile::removeDir(root.file("log/tasks"));
    }
    // Finishes the task and moves the clock past its clean-up.
    void finishAndClean(const std::shared_ptr<Task>& task) {
        task->finishTask();
        clock.advance(Task::taskClearTimeOut);
        // A failed assertion here ends only this helper; the calling test goes on and is still
        // marked as failed.
        ASSERT_TRUE(eventually([&] { return task->isAvaliable(); }));
    }

    test::TempInstallRoot root;
    FakeClock clock;
    std::shared_ptr<FakeDateTime> dateTime = std::make_shared<FakeDateTime>("2024-05-06T07:08:09+08:00");
};

TEST_F(TaskTest, FirstTaskMakesTheFilesAndTakesNumberTwo) {
    const auto created = Task::createTaskObj(Task::TASK_TYPE_LOG);
    ASSERT_TRUE(created.ok()) << created.message;
    const Value info = created.task->getTaskInfo();
    // The id is the digit of the type, 6 for logs, followed by the number in three digits, 002.
    EXPECT_EQ(info["Id"], "6002");
    EXPECT_EQ(info["Name"], "Log Task");
    EXPECT_EQ(info["StartTime"], "2024-05-06T07:08:09+08:00");
    EXPECT_EQ(info["Severity"], "OK");
    EXPECT_EQ(info["Resolution"], "Wait until the upgrade is complete.");
    EXPECT_EQ(info["MessageId"], "Kelo.1.0.UpgradeComponent");
    // Creation sets no state; it stays null until the task's creator sets one.
    EXPECT_TRUE(info["TaskState"].is_null());
    EXPECT_EQ(created.task->getTaskId(), 6002);
    EXPECT_EQ(created.task->getTaskLogPath(), root.file("log/tasks/6002"));

    EXPECT_EQ(conf(), (Value{{"maxTaskIdNum", "2"}, {"KeloTaskStartTime", ""}}));
    EXPECT_EQ(modeOf(root.file("log/tasks/taskConf.json")), 0640u);
    EXPECT_EQ(modeOf(root.file("log/tasks")), 0750u);
    EXPECT_EQ(modeOf(root.file("log/tasks/backup")), 0750u);
    EXPECT_EQ(modeOf(root.file("log/tasks/6002")), 0750u);

    // The dispatcher's form of the answer.
    const Value answer = created.toValue();
    EXPECT_EQ(answer[0], 200);
    EXPECT_EQ(answer[1]["Id"], "6002");
}

TEST_F(TaskTest, AllTypesShareOneCounter) {
    EXPECT_EQ(create(Task::TASK_TYPE_LOG), "6002");
    EXPECT_EQ(create(Task::TASK_TYPE_CONFIGURATION), "8003");
    EXPECT_EQ(create(Task::TASK_TYPE_FILE), "7004");
    EXPECT_EQ(create(Task::TASK_TYPE_DRIVER), "2005");
    EXPECT_EQ(conf()["maxTaskIdNum"], "5");
    // The order is that of registration, not of the ids: 8003 stands before 7004 and 2005.
    EXPECT_EQ(Task::taskIds(), (std::vector<std::string>{"6002", "8003", "7004", "2005"}));
    EXPECT_EQ(Task::getTaskObj("8003")->getTaskInfo()["Name"], "Configuration Task");
}

TEST_F(TaskTest, CounterEndsAt999AndStartsOverOnlyOnTheNextCall) {
    // With 999 stored the range is used up, so this call starts again at 2.
    writeConf("999");
    EXPECT_EQ(create(Task::TASK_TYPE_LOG), "6002");

    writeConf("998");
    EXPECT_EQ(create(Task::TASK_TYPE_LOG), "6999");
    // The creation above stored 999, which would make the next call start over at 2. Setting 998
    // again forces the search onto 999 alone.
    writeConf("998");
    // 6999 is taken; lower numbers are free but the search does not wrap.
    EXPECT_EQ(create(Task::TASK_TYPE_LOG), "error: Cannot find available task id.");
    // The same number under another type digit is another id.
    writeConf("998");
    EXPECT_EQ(create(Task::TASK_TYPE_FILE), "7999");
}

TEST_F(TaskTest, TakenIdsAreSkippedAndCleanedOnesGivenAgain) {
    const auto first = Task::createTaskObj(Task::TASK_TYPE_LOG);
    ASSERT_TRUE(first.ok());
    // Puts the counter back so that 2 is the next candidate. It is taken under the log digit, and
    // the search moves on to 3.
    writeConf("1");
    EXPECT_EQ(create(Task::TASK_TYPE_LOG), "6003");  // 6002 still in use
    finishAndClean(first.task);
    // The same step back as before, but 6002 has been cleaned up by now, so the first candidate is
    // accepted.
    writeConf("1");
    const auto again = Task::createTaskObj(Task::TASK_TYPE_LOG);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.task->getTaskId(), 6002);
    // Replaced in its place, never listed twice.
    EXPECT_EQ(Task::taskIds(), (std::vector<std::string>{"6002", "6003"}));
    // The lookup gives the new object. The old one lives on only through the pointer held in this
    // test.
    EXPECT_EQ(Task::getTaskObj("6002"), again.task);
}

TEST_F(TaskTest, UnparsableConfCountsAsTheCurrentCounterAndStaysUntouched) {
    // One text that is not JSON and two that are JSON but not an object; all three count as
    // unusable.
    for (const std::string content : {"{not json", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(content);
        // Without a reset in each round the counter would carry on from the round before, and the
        // first id would not be 6002.
        Task::resetForTest();
        Task::setClock(clock);
        Task::setDateTimeQuery(dateTime);
        root.write("log/tasks/taskConf.json", content, 0640);
        // A good id has exactly four characters; a refusal would show up here as "erro".
        EXPECT_EQ(create(Task::TASK_TYPE_LOG).substr(0, 4), "6002");
        EXPECT_EQ(create(Task::TASK_TYPE_LOG).substr(0, 4), "6003");  // the counter of this process goes on
        EXPECT_EQ(root.read("log/tasks/taskConf.json"), content);
        removeTasks();
    }
}

TEST_F(TaskTest, CreationFailuresAreReasons) {
    writeConf("abc");
    const auto bad = Task::createTaskObj(Task::TASK_TYPE_LOG);
    EXPECT_EQ(bad.code, 400);
    EXPECT_NE(bad.message.find("maxTaskIdNum 'abc'"), std::string::npos) << bad.message;
    EXPECT_EQ(bad.toValue()[0], 400);
    // A negative number, no digits at all, digits with a trailing letter, and a value too large
    // for 64 bits.
    for (const std::string text : {"-3", "", "12x", "99999999999999999999999"}) {
        writeConf(text);
        EXPECT_EQ(Task::createTaskObj(Task::TASK_TYPE_LOG).code, 400) << text;
    }
    // A refused creation must leave nothing registered.
    EXPECT_TRUE(Task::taskIds().empty());

    // The file is made valid again, so the unknown type is the reason reported and not the number.
    // The next log id would have been 6002, hence the check that no such directory appeared.
    writeConf("1");
    EXPECT_EQ(create("Disk"), "error: taskType Disk is not support.");
    EXPECT_FALSE(root.exists("log/tasks/6002"));
}

// The agent's own upgrade has the fixed id 1001, so a second one has no other number to move to
// and is refused. The stored counter stays at 1, one below the first number given out.
TEST_F(TaskTest, AgentUpgradeIdIsRefusedUntilItsCleanUp) {
    const auto kelo = Task::createTaskObj(Task::TASK_TYPE_Kelo);
    ASSERT_TRUE(kelo.ok());
    EXPECT_EQ(kelo.task->getTaskId(), 1001);
    EXPECT_EQ(kelo.task->getTaskInfo()["Name"], "Upgarde Kelo Task");
    EXPECT_EQ(conf()["KeloTaskStartTime"], "2024-05-06T07:08:09+08:00");
    EXPECT_EQ(conf()["maxTaskIdNum"], "1");  // 1001 takes no number

    EXPECT_EQ(create(Task::TASK_TYPE_Kelo), "error: Task id '1001' is unavailable.");
    // Moving the time before the finish shows that EndTime is asked for when finishTask runs, not
    // copied from the creation.
    dateTime->set("2024-05-06T07:20:00+08:00");
    kelo.task->finishTask();
    EXPECT_EQ(kelo.task->getTaskInfo()["EndTime"], "2024-05-06T07:20:00+08:00");
    // The timer must be waiting before the clock moves. The two advances of 29 and 1 seconds then
    // meet the 30 second delay exactly: the id is still refused at 29 and is free at 30.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(29s);
    EXPECT_EQ(create(Task::TASK_TYPE_Kelo), "error: Task id '1001' is unavailable.");
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return kelo.task->isAvaliable(); }));
    EXPECT_EQ(create(Task::TASK_TYPE_Kelo), "1001");
}

TEST_F(TaskTest, CleanUpArchivesFilesAndReplacesAnOlderArchive) {
    const auto withFiles = Task::createTaskObj(Task::TASK_TYPE_FILE);
    const auto empty = Task::createTaskObj(Task::TASK_TYPE_LOG);
    ASSERT_TRUE(withFiles.ok() && empty.ok());
    // Both archives carry the names that the two new tasks, 7002 and 6003, will use, so the
    // clean-up meets an existing read-only file each time.
    root.write("log/tasks/backup/7002.zip", "an older archive", 0440);
    root.write("log/tasks/backup/6003.zip", "an older archive", 0440);
    root.write("log/tasks/7002/result.txt", "done");
    ASSERT_EQ(::mkdir(root.file("log/tasks/7002/sub").c_str(), 0750), 0);
    root.write("log/tasks/7002/sub/detail.log", "lines");
    // A directory that holds nothing but an empty folder counts as empty, as there is no file to
    // archive.
    ASSERT_EQ(::mkdir(root.file("log/tasks/6003/nothing").c_str(), 0750), 0);

    withFiles.task->finishTask();
    empty.task->finishTask();
    withFiles.task->finishTask();  // a second finish schedules nothing more
    ASSERT_TRUE(clock.awaitSleepers(1));
    // Finishing alone removes nothing; the directory stays until the delay has passed.
    EXPECT_TRUE(root.exists("log/tasks/7002"));
    clock.advance(Task::taskClearTimeOut);
    ASSERT_TRUE(eventually([&] { return withFiles.task->isAvaliable() && empty.task->isAvaliable(); }));

    EXPECT_FALSE(root.exists("log/tasks/7002"));
    EXPECT_FALSE(root.exists("log/tasks/6003"));
    EXPECT_EQ(modeOf(root.file("log/tasks/backup/7002.zip")), 0440u);
    // Entry names are relative to the task's directory, without the id in front, and the folder
    // "sub" has no entry of its own.
    EXPECT_EQ(unzipList(root.file("log/tasks/backup/7002.zip")), "result.txt\nsub/detail.log");
    // An empty directory leaves no archive, and the older one is gone too.
    EXPECT_FALSE(root.exists("log/tasks/backup/6003.zip"));
    // The finished tasks stay listed with their last state.
    EXPECT_EQ(Task::taskIds().size(), 2u);
}

TEST_F(TaskTest, ShutdownLeavesPendingCleanUpsToTheNextProcess) {
    const auto task = Task::createTaskObj(Task::TASK_TYPE_LOG);
    ASSERT_TRUE(task.ok());
    root.write("log/tasks/6002/file.txt", "kept");
    task.task->finishTask();
    // Makes sure the stop meets a timer that is really waiting, not one that has yet to start.
    ASSERT_TRUE(clock.awaitSleepers(1));
    Task::shutdown();  // returns with the timer still 30 s away
    EXPECT_TRUE(root.exists("log/tasks/6002/file.txt"));
    EXPECT_FALSE(task.task->isAvaliable());

    // The next process: its first creation archives the leftover.
    Task::resetForTest();
    Task::setClock(clock);
    Task::setDateTimeQuery(dateTime);
    // The number goes on from the "2" kept in taskConf.json, although the registry itself was
    // forgotten. A fresh count would have given 6002.
    EXPECT_EQ(create(Task::TASK_TYPE_LOG), "6003");
    Task::waitForBackup();
    EXPECT_FALSE(root.exists("log/tasks/6002"));
    EXPECT_EQ(unzipList(root.file("log/tasks/backup/6002.zip")), "file.txt");
    // The backup started by this creation must leave the new task's own directory alone.
    EXPECT_TRUE(root.exists("log/tasks/6003"));
}

TEST_F(TaskTest, RestartedAgentUpgradeKeepsItsStartTime) {
    struct Case {
        std::string stored;
        bool upgradeLog;
        std::string expected;  // "ctime" for the change time of the install log
    };
    // The order of preference: a stored start time wins even if the install log exists, then the
    // log's change time, and last the current date and time.
    const std::vector<Case> cases{
        {"2024-01-02T03:04:05+01:00", true, "2024-01-02T03:04:05+01:00"},
        {"", true, "ctime"},
        {"", false, "2024-05-06T07:08:09+05:30"},
    };
    // An offset of +05:30 tells the query's answer apart from the host's own zone. In the second
    // case the expected text joins the two: the first 19 characters come from the log's change
    // time in the host's local time, the offset from the query.
    dateTime->set("2024-05-06T07:08:09+05:30");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Task::resetForTest();
        Task::setClock(clock);
        Task::setDateTimeQuery(dateTime);
        root.write("log/tasks/taskConf.json",
                   toJsonText(Value{{"maxTaskIdNum", "7"}, {"KeloTaskStartTime", c.stored}}), 0640);
        std::string expected = c.expected;
        if (c.upgradeLog) {
            root.write("log/KeloUpgradeLog", "Kelo upgraded successfully\n");
            struct stat st {};
            // The change time cannot be set by a test, so the expected text is worked out from the
            // file just written.
            ASSERT_EQ(::stat(root.file("log/KeloUpgradeLog").c_str(), &st), 0);
            if (expected == "ctime")
                expected = localTimeText(Clock::SystemTime(std::chrono::seconds(st.st_ctim.tv_sec)), false) +
                           "+05:30";
        } else {
            ::unlink(root.file("log/KeloUpgradeLog").c_str());
        }
        // The flag marks a creation after the agent's restart; without it the current time would
        // be stored as a new start time.
        const auto kelo = Task::createTaskObj(Task::TASK_TYPE_Kelo, true);
        ASSERT_TRUE(kelo.ok()) << kelo.message;
        EXPECT_EQ(kelo.task->getTaskInfo()["StartTime"], expected);
        // The restart keeps what was stored; it stores nothing new.
        EXPECT_EQ(conf()["KeloTaskStartTime"], c.stored);
        removeTasks();
    }
}

TEST_F(TaskTest, QueryCopiesOneTaskOrListsTheIds) {
    // The callback is given so that the query below can show that it is not handed out: taskAction
    // is null there even though one is set.
    const auto task = Task::createTaskObj(Task::TASK_TYPE_LOG, false, [] { return ResultPair(200, "stopped"); });
    ASSERT_TRUE(task.ok());
    task.task->setTaskState(Task::s_running);
    task.task->setTaskProgress("50");
    task.task->setTaskMessage("half way");
    task.task->setTaskMessageArgs(Value::array({"a", "b"}));
    task.task->setTaskSeverity("Warning");
    task.task->setTaskResolution("Retry.");
    task.task->setTaskMessageId("Kelo.1.0.LogComponent");

    const Value info = Task::queryTask("6002");
    // The whole object is compared, so a field added to or dropped from the reply fails here. The
    // path is null although the task has a directory.
    EXPECT_EQ(info, (Value{{"Id", "6002"},
                           {"Name", "Log Task"},
                           {"StartTime", "2024-05-06T07:08:09+08:00"},
                           {"EndTime", nullptr},
                           {"TaskState", "Running"},
                           {"Progress", "50"},
                           {"Message", "half way"},
                           {"MessageArgs", {"a", "b"}},
                           {"Severity", "Warning"},
                           {"Resolution", "Retry."},
                           {"MessageId", "Kelo.1.0.LogComponent"},
                           {"taskAction", nullptr},
                           {"path", nullptr},
                           {"isAvaliable", false},
                           {"timeZone", nullptr}}));
    // An id given as a number finds the same task as its text; an unknown id gives null and no
    // error.
    EXPECT_EQ(Task::queryTask(6002)["Id"], "6002");
    EXPECT_TRUE(Task::queryTask("2005").is_null());
    EXPECT_EQ(Task::taskIds(), std::vector<std::string>{"6002"});
}

TEST_F(TaskTest, StopRequestChecksThenRunsTheCallback) {
    int stops = 0;
    // One counter numbers all four tasks, so the ids used in the table below depend on the order
    // of these creations.
    ASSERT_TRUE(Task::createTaskObj(Task::TASK_TYPE_LOG).ok());  // 6002, no callback
    ASSERT_TRUE(Task::createTaskObj(Task::TASK_TYPE_DRIVER, false, [&] {
                    ++stops;
                    return ResultPair(400, "Stopping upgrade is not supported.");
                }).ok());  // 2003
    ASSERT_TRUE(Task::createTaskObj(Task::TASK_TYPE_FILE, false, []() -> ResultPair {
                    throw KeloException("Invalid parameter: Force.");
                }).ok());  // 7004
    ASSERT_TRUE(Task::createTaskObj(Task::TASK_TYPE_FILE, false, []() -> ResultPair {
                    throw std::runtime_error("disk gone");
                }).ok());  // 7005

    struct Case {
        Value body;
        ResultPair expected;
    };
    // The first rows fail on the body, the next on the lookup, and the rest reach a registered
    // task. The body may also be JSON text, as the second row for 2003 shows.
    const std::vector<Case> cases{
        {nullptr, {400, "Request data is None."}},
        {Value::object(), {400, "Invalid parameter, need 1 parameters at least."}},
        {Value{{"Id", "6002"}}, {400, "Invalid parameter, TaskId is needed."}},
        {Value{{"TaskId", "2005"}}, {404, "TaskId 2005 is not found."}},
        {Value{{"TaskId", 9}}, {404, "TaskId 9 is not found."}},
        {Value{{"TaskId", "6002"}}, {400, "Task[6002] can not support stop."}},
        {Value{{"TaskId", "2003"}}, {400, "Stopping upgrade is not supported."}},
        {"{\"TaskId\": \"2003\"}", {400, "Stopping upgrade is not supported."}},
        {Value{{"TaskId", "7004"}}, {400, "Invalid parameter: Force."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toJsonText(c.body));
        EXPECT_EQ(Task::stopTask(c.body), c.expected);
    }
    // Two rows name 2003, once as an object and once as text, and each of them ran the callback
    // once.
    EXPECT_EQ(stops, 2);
    // An exception whose text names an invalid parameter became a 400 answer above; "disk gone"
    // does not, so it reaches the caller.
    EXPECT_THROW(Task::stopTask(Value{{"TaskId", "7005"}}), std::runtime_error);
}

// Three threads set fields of one task, a fourth creates tasks and a fifth reads, so the task's
// own mutex and the registry are under load together.
TEST_F(TaskTest, SettersRaceQueriesAndCreations) {
    const auto task = Task::createTaskObj(Task::TASK_TYPE_LOG);
    ASSERT_TRUE(task.ok());
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // The index is captured by value, because the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                task.task->setTaskProgress(std::to_string(i));
                task.task->setTaskMessageArgs(Value::array({t, i}));
                task.task->setTaskState(Task::s_running);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(Task::createTaskObj(Task::TASK_TYPE_CONFIGURATION).ok());
    });
    std::thread reader([&] {
        while (!done.load()) {
            const Value info = Task::queryTask("6002");
            ASSERT_EQ(info["Id"], "6002");
            Task::taskIds();
        }
    });
    for (auto& t : threads) t.join();
    // Set only after the writers have ended, so the reader keeps querying for as long as they run;
    // setting it earlier would end the overlap.
    done = true;
    reader.join();
    // The first task and the 20 created by the thread; a lost or doubled registration would change
    // the sum.
    EXPECT_EQ(Task::taskIds().size(), 21u);
}

TEST(TaskProcesses, SecondRunArchivesWhatTheFirstLeft) {
    test::TempInstallRoot root;
    const std::string probe = test::TempInstallRoot::buildDir() + "/tests/kelo_task_probe";
    // The directories are made by hand because the older archive has to be in place before the
    // first process starts.
    ASSERT_EQ(::mkdir(root.file("log/tasks").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(root.file("log/tasks/backup").c_str(), 0750), 0);
    root.write("log/tasks/backup/6002.zip", "an older archive", 0440);

    CommandOptions options;
    options.timeout = 60;
    const ResultPair first = CommandManage::execCommand({probe, root.path(), "first"}, std::nullopt, false, {}, options);
    ASSERT_EQ(first.code, 0) << first.message();
    // The three log tasks take 2, 3 and 4; 1001 is fixed and takes no number.
    EXPECT_EQ(parseJsonText(first.message()).value_or(Value())["ids"], (Value{6002, 6003, 6004, 1001}));
    EXPECT_TRUE(root.exists("log/tasks/6002/sub/b.txt"));

    const ResultPair second =
        CommandManage::execCommand({probe, root.path(), "second"}, std::nullopt, false, {}, options);
    ASSERT_EQ(second.code, 0) << second.message();
    const Value out = parseJsonText(second.message()).value_or(Value());
    // The second process reads the stored 4 and goes on with 5. It can create 1001 again because
    // its backup has already archived the directory left behind.
    EXPECT_EQ(out["ids"], (Value{6005, 1001}));
    // The second process has 09:00 as its current time, so 04:05:06 can only come from what the
    // first one stored.
    EXPECT_EQ(out["KeloStartTime"], "2031-02-03T04:05:06+02:00");

    EXPECT_EQ(unzipList(root.file("log/tasks/backup/6002.zip")), "a.txt\nsub/b.txt");
    EXPECT_EQ(modeOf(root.file("log/tasks/backup/6002.zip")), 0440u);
    EXPECT_EQ(unzipList(root.file("log/tasks/backup/1001.zip")), "upgrade.log");
    // 6003 was empty and 6004 held only an empty folder, so both directories go without leaving an
    // archive.
    for (const char* gone : {"log/tasks/6002", "log/tasks/6003", "log/tasks/6004", "log/tasks/backup/6003.zip",
                             "log/tasks/backup/6004.zip"}) {
        EXPECT_FALSE(root.exists(gone)) << gone;
    }
    // A plain file beside the task directories is neither archived nor removed.
    EXPECT_EQ(root.read("log/tasks/note.txt"), "a plain file");
    // Both directories belong to the second process, which stopped without finishing its tasks, so
    // they wait for the next one.
    EXPECT_TRUE(root.exists("log/tasks/6005"));
    EXPECT_TRUE(root.exists("log/tasks/1001"));
}

}  // namespace
}  // namespace kelo
