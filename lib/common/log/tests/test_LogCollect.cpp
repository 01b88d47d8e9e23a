// The log collection request and its task, through the real channel and
// dispatcher: the request checks, the SMART hand-over to the storage
// subsystem's SMART collection, the one running collection, and the worker's flow to the
// uploader and the task's end.
#include "lib/common/log/LogCollect.h"

#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/log/tests/LogCollectProbe.h"
#include "lib/common/raidAndDisk/DiskSmartCollect.h"
#include "lib/common/task/Task.h"
#include "testsupport/FixtureCollectorService.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using test::FixtureModel;

// Polls about once a millisecond for up to 20 seconds. The condition is tested before the
// deadline, so one that already holds returns at once, and false means it did not hold before the
// time ran out.
template <class Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lists the archive with one name per line. The newline added at the end lets a search for
// "kelolog/common.log\n" match that name even as the last entry, without being satisfied by
// "kelolog/common.log.1".
std::string entriesOf(const std::string& archive) {
    const ResultPair listed = CommandManage::execCommand({"unzip", "-Z1", archive});
    EXPECT_EQ(listed.code, 0) << listed.message();
    return listed.message() + "\n";
}

// A request that is accepted as it stands. The refusal cases each start from a new copy and change
// it, so the reply can be traced to that change.
Value goodBody() {
    return Value{{"Type", "Kelo"},   {"TargetDevice", "192.0.2.7"}, {"MaxLogSizeMib", 0}, {"Protocol", "SFTP"},
                 {"Port", 22},       {"User", "collector"},         {"Password", "s3cret"}, {"LogPath", "/upload/logs"}};
}

// Reads the task's state at the moment the worker logs a line: the logging
// call runs on the worker's own thread, so what it sees is what the task
// held at that step.
class StateAtLine : public log::Handler {
public:
    explicit StateAtLine(std::string line) : line_(std::move(line)) {}
    void handle(const log::Record& record) override {
        // The whole message has to match, so the caller must build the exact line, paths included.
        if (record.message != line_) return;
        std::lock_guard lock(mutex_);
        // The first match that found a task is kept; later lines with the same text do not
        // overwrite it. With several tasks the last id in the list would win, so this suits a test
        // with a single task.
        if (!seen_.is_null()) return;
        for (const auto& id : Task::taskIds()) {
            if (const auto task = Task::getTaskObj(id)) seen_ = task->getTaskInfo();
        }
    }
    // Null as long as the line has not been logged while a task existed.
    Value seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::string line_;
    std::mutex mutex_;
    Value seen_;
};

// Adds a handler to the common logger while it lives.
class ScopedHandler {
public:
    explicit ScopedHandler(std::shared_ptr<log::Handler> handler) : handler_(std::move(handler)) {
        log::commonLogger().addHandler(handler_);
    }
    // Works on a copy of the handler list: the logger is emptied and the other handlers are added
    // back in their former order, so handlers installed by others survive.
    ~ScopedHandler() {
        auto handlers = log::commonLogger().handlers();
        log::commonLogger().clearHandlers();
        for (auto& h : handlers)
            if (h != handler_) log::commonLogger().addHandler(h);
    }

private:
    std::shared_ptr<log::Handler> handler_;
};

// Sends requests through the adapter to a fixture service rather than calling LogCollect directly.
// The member order matters: collection comes first, so the task registry and the collection state
// are fresh before the service exists, and it is destroyed last.
class LogCollectRequest : public ::testing::Test {
protected:
    LogCollectRequest() {
        DiskSmartCollect::registerCollector();
        // The last argument ties the resource names to class paths. DiskSmartCollect is listed as
        // well because a SMART request is handed over to it.
        service = std::make_unique<test::FixtureCollectorService>(
            root, std::map<std::string, FixtureModel>{}, Value::object(),
            Value{{"LogCollect", std::string(LogCollect::CLASS_PATH)}, {"Task", std::string(Task::CLASS_PATH)},
                  {"DiskSmartCollect", std::string(DiskSmartCollect::CLASS_PATH)}});
        channel = std::make_unique<LibRESTfulAdapter>(30s, service->client());
        // Without a log file the agent's collection ends with no package, so nothing would reach
        // the uploader.
        root.write("log/common.log", "a line of the common log\n");
    }
    // The channel was built on the service's client, so it is dropped before the service.
    ~LogCollectRequest() override {
        DiskSmartCollect::resetForTest();
        channel.reset();
        service.reset();
    }

    Value post(const Value& body) const {
        return channel->libRESTfulInterface("LogCollect", "POST", body, false, nullptr, nullptr, nullptr, nullptr,
                                            test::FixtureCollectorService::token());
    }
    // Gives a null Value for an unknown id, so a comparison on a missing task fails instead of
    // dereferencing a null pointer.
    Value taskInfo(const std::string& id) const {
        const auto task = Task::getTaskObj(id);
        return task ? task->getTaskInfo() : Value();
    }
    CollectionTestWorld collection;
    FakeClock& clock = collection.clock;
    test::TempInstallRoot root;
    std::unique_ptr<test::FixtureCollectorService> service;
    std::unique_ptr<LibRESTfulAdapter> channel;
};

// Covers the request checks one by one, with the exact status and text of each reply. The first
// cases after the null body name collectPath and package, which are members of LogCollect itself:
// a request must not be able to set them.
TEST_F(LogCollectRequest, RefusalsLeaveNothingBehind) {
    struct Case {
        std::function<void(Value&)> change;
        int status;
        std::string message;
    };
    // The slash and 200 letters make 201 characters, one more than the limit of 200. Likewise the
    // port 65536 further down is one above the highest allowed value.
    const std::string longPath = std::string("/").append(200, 'a');  // not "/" + a temporary: false -Wrestrict at -O3
    const std::vector<Case> cases{
        {[](Value& b) { b = nullptr; }, 400, "Request data is None."},
        {[](Value& b) { b["collectPath"] = "/tmp"; }, 400, "Invalid parameter: collectPath."},
        {[](Value& b) { b["package"] = "x.zip"; }, 400, "Invalid parameter: package."},
        {[](Value& b) { b["Type"] = "Everything"; },
         400, "Type:'Everything' is invalid, list of supported type is ['Kelo', 'SMART', 'Software']."},
        {[](Value& b) { b["Type"] = "SMART"; b["SoftwareName"] = "db"; },
         400, "The SoftwareName parameter is invalid when the type of log collection is not Software."},
        {[](Value& b) { b["SoftwareParameter"] = "-v"; },
         400, "The SoftwareParameter parameter is invalid when the type of log collection is not Software."},
        {[](Value& b) { b["SoftwareName"] = "db"; b["SoftwareParameter"] = "-v"; },
         400, "The SoftwareName and SoftwareParameter parameters are invalid when the type of log collection is not "
              "Software."},
        {[](Value& b) { b["TargetDevice"] = 7; }, 400, "TargetDevice is invalid because its type is not string."},
        {[](Value& b) { b["MaxLogSizeMib"] = "1"; }, 400, "MaxLogSizeMib is invalid because its type is not int."},
        {[](Value& b) { b["Port"] = 22.5; }, 400, "Port is invalid because its type is not int."},
        {[](Value& b) { b["UploadViaTarn"] = "true"; }, 400, "UploadViaTarn is invalid because its type is not bool."},
        {[](Value& b) { b["MaxLogSizeMib"] = -1; }, 400, "MaxLogSizeMib:-1 is invalid, it can not be less than 0."},
        {[](Value& b) { b["Port"] = 65536; }, 400, "Port:65536 is invalid, it should be between 1 and 65535."},
        {[](Value& b) { b["TargetDevice"] = "Tarn"; }, 404, "Log collection triggered by Tarn is not supported."},
        {[](Value& b) { b["TargetDevice"] = "192.0.2.300"; }, 400, "TargetDevice:192.0.2.300 is invalid."},
        {[](Value& b) { b["Protocol"] = "FTP"; }, 400, "Protocol:FTP is invalid, list of supported type is ['SFTP']."},
        {[](Value& b) { b["User"] = ""; }, 400, "User or Password is invalid."},
        {[](Value& b) { b["Password"] = std::string(33, 'p'); }, 400, "User or Password is invalid."},
        {[](Value& b) { b["Password"] = 1234; }, 400, "User or Password is invalid."},
        {[](Value& b) { b["LogPath"] = ""; }, 400, "LogPath can not be empty."},
        {[&](Value& b) { b["LogPath"] = longPath; }, 400, "LogPath can not be longer than 200."},
        {[](Value& b) { b["LogPath"] = "/up load"; }, 400, "LogPath:/up load is invalid."},
        {[](Value& b) { b["LogPath"] = 5; }, 400, "LogPath is invalid because its type is not string."},
    };
    for (const Case& c : cases) {
        Value body = goodBody();
        c.change(body);
        const Value reply = post(body);
        EXPECT_EQ(reply, (Value{{"status", c.status}, {"message", c.message}})) << toJsonText(body);
    }
    // Checked once after the whole table: a refusal that had created a task, claimed the running
    // id or made the work directory would still show here.
    EXPECT_TRUE(Task::taskIds().empty());
    EXPECT_FALSE(LogCollectProbe::collectTaskId());
    EXPECT_FALSE(root.exists("log/collect"));
}

// Follows one request from the reply to the clean-up of its task. The task is observed at three
// points: when the worker has removed the old directory, when the package is handed over, and
// after the worker has ended.
TEST_F(LogCollectRequest, KeloRequestRunsItsTaskToTheUploader) {
    auto uploader = std::make_shared<RecordingUploader>(ResultPair{200, "sent"}, root.file("kept"));
    std::filesystem::create_directories(root.file("kept"));
    LogCollectProbe::setUploader(uploader);
    // Gives the worker an old directory to remove, whose log line is the moment StateAtLine waits
    // for.
    root.write("log/collect/leftover", "from an earlier run");
    auto starting = std::make_shared<StateAtLine>("Remove directory " + root.file("log/collect") + " successfully.");
    // Installed before the request is sent, because the worker may log the line before post
    // returns. It is held in an optional so it can be taken off the logger ahead of the checks.
    std::optional<ScopedHandler> watching(std::in_place, starting);

    const Value reply = post(goodBody());
    ASSERT_EQ(reply.value("status", Value()), 200) << reply;
    const Value& message = reply["message"];
    // The registry was reset by the fixture, and 6002 is the first id it hands out to a collection
    // here.
    EXPECT_EQ(message["TaskId"], 6002);
    EXPECT_EQ(message["User"], "collector");
    EXPECT_EQ(message["LogPath"], "/upload/logs");
    EXPECT_FALSE(message.contains("Password"));
    // Searches the whole reply text, so the password would also be found under another key or
    // inside a message.
    EXPECT_EQ(toJsonText(reply).find("s3cret"), std::string::npos);

    // After the join the worker has made its last change to the task, so the states below are
    // final and need no polling.
    LogCollectProbe::joinWorkers();
    watching.reset();
    EXPECT_EQ(starting->seen()["TaskState"], "Starting");
    EXPECT_EQ(starting->seen()["Progress"], "0");

    const auto handed = uploader->handOvers();
    ASSERT_EQ(handed.size(), 1u);
    // Octal 0400 means the owner may read the package and nobody may write it.
    EXPECT_EQ(handed[0].mode, 0400u);
    EXPECT_EQ(handed[0].task["TaskState"], "Running");
    EXPECT_EQ(handed[0].task["Progress"], "50");
    EXPECT_EQ(handed[0].task["Message"], "Collect log successfully.");
    // The kept copy is read because the package itself is gone by now: the collection removes
    // log/collect when it ends, as checked below.
    const std::string entries = entriesOf(handed[0].keptCopy);
    EXPECT_NE(entries.find("kelolog/common.log\n"), std::string::npos) << entries;
    EXPECT_NE(entries.find("keloconf/KeloConf/Kelo.ini"), std::string::npos) << entries;

    const Value task = taskInfo("6002");
    EXPECT_EQ(task["TaskState"], "Completed");
    EXPECT_EQ(task["Progress"], "100");
    EXPECT_EQ(task["Severity"], "OK");
    EXPECT_EQ(task["Message"], "Upload log collection package successfully.");
    EXPECT_EQ(task["MessageId"], "Kelo.1.0.LogComponent");
    EXPECT_FALSE(root.exists("log/collect"));
    EXPECT_FALSE(LogCollectProbe::collectTaskId());

    // The task's own directory stays empty and goes with the clean-up, unarchived.
    EXPECT_TRUE(root.exists("log/tasks/6002"));
    clock.advance(Task::taskClearTimeOut);
    // The clean-up does not run within advance(), so the test polls for its result. The predicate
    // relies on the task object staying registered after its directory has been removed.
    ASSERT_TRUE(eventually([] { return Task::getTaskObj("6002")->isAvaliable(); }));
    EXPECT_FALSE(root.exists("log/tasks/6002"));
    EXPECT_FALSE(root.exists("log/tasks/backup/6002.zip"));
}

// The uploader's message becomes both the task's message and its argument. Progress still reaches
// 100, so a client has to read TaskState to tell a failed collection from a completed one.
TEST_F(LogCollectRequest, FailedUploadEndsInException) {
    LogCollectProbe::setUploader(std::make_shared<RecordingUploader>(ResultPair{400, "Connect server failed."}));
    ASSERT_EQ(post(goodBody()).value("status", Value()), 200);
    LogCollectProbe::joinWorkers();
    const Value task = taskInfo("6002");
    EXPECT_EQ(task["TaskState"], "Exception");
    EXPECT_EQ(task["Severity"], "Warning");
    EXPECT_EQ(task["Progress"], "100");
    EXPECT_EQ(task["Message"], "Connect server failed.");
    EXPECT_EQ(task["MessageArgs"], Value::array({"Connect server failed."}));
    EXPECT_EQ(task["Resolution"], "Wait until the log collect is complete.");
}

// Two equal requests race, and one of them must win. The workers are held at a gate, since
// otherwise a quick first collection could end before the second request arrives and both would be
// accepted.
TEST_F(LogCollectRequest, OneCollectionAtATimeWhileSmartGoesThrough) {
    std::promise<void> gate;
    // A shared future can be copied into the starter and into each worker, which std::function
    // needs and a plain future does not allow. If an assertion leaves the test early, destroying
    // the promise also makes the future ready, so a held worker is not stuck.
    std::shared_future<void> open = gate.get_future().share();
    LogCollectProbe::setThreadStarter([open](std::function<void()> body) {
        return std::thread([open, body = std::move(body)] {
            open.wait();
            body();
        });
    });
    Value first, second;
    std::thread a([&] { first = post(goodBody()); });
    std::thread b([&] { second = post(goodBody()); });
    a.join();
    b.join();
    // Either thread may win, so the replies are sorted into started and refused before they are
    // compared.
    const bool firstWon = first.value("status", Value()) == 200;
    const Value& refused = firstWon ? second : first;
    const Value& started = firstWon ? first : second;
    ASSERT_EQ(started.value("status", Value()), 200) << first << second;
    EXPECT_EQ(refused, (Value{{"status", 400}, {"message", "Log collection task:6002 is already running."}}));
    // The refused request must not have used up an id, which is also why the SMART task below gets
    // 6003.
    EXPECT_EQ(Task::taskIds(), std::vector<std::string>{"6002"});

    Value smart = Value{{"Type", "SMART"}, {"TargetDevice", "Tarn"}, {"Protocol", "Redfish"},
                        {"LogPath", "/redfish/v1/Systems/1/LogServices/HostLog/Actions/Oem/Tovane/LogService.Push"}};
    const Value handedOver = post(smart);
    EXPECT_EQ(handedOver.value("status", Value()), 200) << handedOver;
    // The SMART collection's own Log task, beside the running collection's.
    EXPECT_EQ(handedOver["message"]["TaskId"], 6003);
    EXPECT_EQ(taskInfo("6003")["Name"], "Log Task");
    // The same SMART request with an address as its target is refused, and the list of ids shows
    // that no third task was made.
    smart["TargetDevice"] = "192.0.2.7";
    EXPECT_EQ(post(smart), (Value{{"status", 400}, {"message", "Invalid parameter."}}));
    EXPECT_EQ(Task::taskIds(), (std::vector<std::string>{"6002", "6003"}));
    // The SMART collection does not take over the running id, so a further Kelo request would
    // still be refused.
    EXPECT_EQ(LogCollectProbe::collectTaskId(), 6002);
    DiskSmartCollect::waitForManagerThread();
    EXPECT_EQ(taskInfo("6003")["TaskState"], "Exception");  // no drive rules in this root

    // The gate has to open before the join, which would otherwise wait forever for a worker held
    // at it.
    gate.set_value();
    LogCollectProbe::joinWorkers();
    EXPECT_FALSE(LogCollectProbe::collectTaskId());
    EXPECT_EQ(taskInfo("6002")["TaskState"], "Exception");  // the default uploader sends nothing
}

// The task already exists when its thread is started, so a failed start has to undo more than the
// reply shows: the running id is freed, no worker stays registered, and the task is ended as an
// exception instead of looking active.
TEST_F(LogCollectRequest, WorkerThatCannotStartFreesTheId) {
    LogCollectProbe::setThreadStarter([](std::function<void()>) -> std::thread {
        // The kind of error std::thread itself throws when the system has no thread to give.
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    });
    const Value refused = post(goodBody());
    EXPECT_EQ(refused.value("status", Value()), 500) << refused;
    EXPECT_NE(toDisplayText(refused["message"]).find("no thread"), std::string::npos);
    EXPECT_FALSE(LogCollectProbe::collectTaskId());
    EXPECT_EQ(LogCollectProbe::registeredWorkers(), 0u);
    EXPECT_EQ(taskInfo("6002")["TaskState"], "Exception");
    EXPECT_EQ(taskInfo("6002")["Progress"], "100");

    // Puts the default starter back, so the next request can run a real worker. The id was already
    // free before this, as checked above. The failed task keeps 6002, so the new one gets 6003.
    LogCollectProbe::reset();
    const Value next = post(goodBody());
    EXPECT_EQ(next.value("status", Value()), 200) << next;
    EXPECT_EQ(next["message"]["TaskId"], 6003);
}

// Runs without the channel: startRequest with an empty value clears both work directories of
// earlier runs and returns null. The log file beside them must stay, which shows that the removal
// is limited to those two directories.
TEST(LogCollectService, StartRemovesLeftoverWorkDirectories) {
    test::TempInstallRoot root(false);
    root.write("log/collect/LogDump-20260101000000.zip", "old");
    root.write("log/softwareCollect/pkg.tar.gz", "old");
    root.write("log/common.log", "kept");
    LogCollect collector;
    EXPECT_TRUE(collector.startRequest({}).is_null());
    EXPECT_FALSE(root.exists("log/collect"));
    EXPECT_FALSE(root.exists("log/softwareCollect"));
    EXPECT_TRUE(root.exists("log/common.log"));
}

}  // namespace
}  // namespace kelo
