// The SMART log collection task: the request checks, the task on the real
// registry with its states (read back over the real request channel), the
// drives' logs packed into a GNU tar.gz and posted hex-encoded over HTTPS to
// the simulated BMC's Redfish side, and the failures that end the task; the
// manager thread's pauses run on the collectors' sleeper.
#include "lib/Linux/raidAndDisk/tests/SmartLogHost.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/raidAndDisk/DiskSmartCollect.h"
#include "lib/common/task/Task.h"
#include "sim/bmc/BmcRedfish.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/SimBmc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

namespace kelo::Linux::test {
namespace {

using namespace std::chrono_literals;

// The same path goes into the request, the simulator's script and the lookup of what was posted,
// so a push sent to any other path would be missed by posts().
constexpr const char* PUSH = "/redfish/v1/Systems/1/LogServices/HostLog/Actions/Oem/Tovane/LogService.Push";

// This is the body that is accepted. The refusal test changes one field of it at a time, so each
// refusal can be put down to that field.
Value goodBody() {
    return Value{{"Type", "SMART"}, {"TargetDevice", "Tarn"}, {"Protocol", "Redfish"}, {"LogPath", PUSH}};
}

// The bodies of the pushes the simulator got.
std::vector<Value> posts(kelo::test::SimBmc& bmc) {
    std::vector<Value> bodies;
    for (const auto& record : bmc.redfish().requests("POST", PUSH)) bodies.push_back(Value::parse(record.body));
    return bodies;
}

class FixedDateTime : public DateTimeQuery {
public:
    std::string getDateTime() override { return "2026-12-27T09:00:00+00:00"; }
};

// The state of every task each time the collection logs a change.
class TaskStates : public log::Handler {
public:
    void handle(const log::Record& record) override {
        const std::string& text = record.message;
        // Position 5 is just after "Task ". For "Task 12 is Running" the first character that is
        // no digit is at 7, where " is " must follow. A result of 5 means that no number is there.
        const size_t digits = text.find_first_not_of("0123456789", 5);
        if (text.rfind("Task ", 0) != 0 || digits == 5 || text.compare(digits, 4, " is ") != 0) return;
        // One message records the state of every task that exists, so the list reads as one task's
        // history only while a test has a single task.
        for (const auto& id : Task::taskIds()) {
            if (const auto task = Task::getTaskObj(id)) {
                std::lock_guard lock(mutex_);
                states_.push_back(task->getTaskInfo()["TaskState"]);
            }
        }
    }
    Value states() {
        // The list is copied under the lock, because the collection logs from its manager thread
        // while the test may be reading.
        std::lock_guard lock(mutex_);
        return Value(states_);
    }

private:
    std::mutex mutex_;
    std::vector<Value> states_;
};

class SmartCollectTest : public SmartLogHost {
protected:
    void SetUp() override {
        SmartLogHost::SetUp();
        Task::resetForTest();
        Task::setClock(taskClock);
        Task::setDateTimeQuery(std::make_shared<FixedDateTime>());
        Task::registerCollector();
        kelo::DiskSmartCollect::resetForTest();
        // The class map is kept in a member because the failure test loads the registry again for
        // each of its cases.
        classMap = Value{{"Drives", {{"class", Drives::CLASS_PATH}, {"keys", DRIVES_KEYS}}},
                             {"StorageControllers", {{"class", StorageControllers::CLASS_PATH}, {"keys", CONTROLLER_KEYS}}},
                             {"Task", {{"class", Task::CLASS_PATH}, {"keys", ""}}},
                             {"DiskSmartCollect", {{"class", kelo::DiskSmartCollect::CLASS_PATH}, {"keys", ""}}}};
        kelo::test::loadRegistry(root, classMap, timers);
        copyRules();
        installBmc();
        // Pauses are recorded and do not take real time. While holdPauses is set, the calling
        // thread stays in the wait, which frees the mutex so that the test can look at the pauses
        // and lift the hold.
        BaseLibClass::setSleeperForTest([this](Clock::Duration pause) {
            std::unique_lock lock(pauseMutex);
            pauses.push_back(pause);
            pauseSeen.notify_all();
            pauseSeen.wait(lock, [&] { return !holdPauses; });
        });
        log::commonLogger().addHandler(states);
        ASSERT_TRUE(dispatcher.start());
    }
    void TearDown() override {
        dispatcher.stop();
        {
            // A test that stopped early may have left the manager thread held in a pause. The hold
            // is lifted before DiskSmartCollect is reset, so that the thread can go on and end.
            std::lock_guard lock(pauseMutex);
            holdPauses = false;
        }
        pauseSeen.notify_all();
        kelo::DiskSmartCollect::resetForTest();
        // The logger can only be cleared as a whole, so the other handlers are copied first and
        // put back, and this fixture's own is left out.
        auto handlers = log::commonLogger().handlers();
        log::commonLogger().clearHandlers();
        for (auto& h : handlers)
            if (h != states) log::commonLogger().addHandler(h);
        // The sleeper captures the fixture, so it is taken out before the fixture goes and after
        // the collection has been reset.
        BaseLibClass::setSleeperForTest(nullptr);
        BaseLibAdapter::resetForTest();
        Task::shutdown();
        Task::resetForTest();
        SmartLogHost::TearDown();
    }

    // A fresh BMC that accepts the push.
    void installBmc() {
        bmc.reset();  // the old one lets go of the shared state first
        bmc = std::make_unique<kelo::test::SimBmc>();
        bmc->redfish().script(sim::RedfishRule::answer("POST", PUSH, 200));
        BaseLibAdapter::Services services;
        services.bmcLink = bmc->link();
        BaseLibAdapter::setServices(services);
    }
    void copyRules() {
        // The file is overwritten because one of the failure cases leaves a broken rule file in
        // its place.
        std::filesystem::copy_file(kelo::test::TempInstallRoot::sourceDir() + "/lib/common/config/DiskSmartRules.json",
                                   root.file("lib/common/config/DiskSmartRules.json"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    Value post(const Value& body) {
        // The reply is an array: the status code, a text and, for an accepted request, the task's
        // id. A refusal has just the first two.
        return LibAdapter::libRESTfulGetInterface("DiskSmartCollect", false, {body, nullptr, nullptr, nullptr},
                                                  "postRequest");
    }
    // The drive list cached as the timers leave it.
    void cacheDrives() {
        LibAdapter::libTimerInterface("StorageControllers", "All", true);  // the drives' controllers
        const Value reply = LibAdapter::libTimerInterface("Drives", "All", true);
        ASSERT_EQ(reply["status"], 200) << reply.dump();
        record(DRIVE_A0);
        std::lock_guard lock(pauseMutex);
        // Reading the drives goes through the same sleeper. Without this the expected 5 s, 1 s, 5
        // s would have those pauses in front.
        pauses.clear();  // the readings' own pauses
    }
    // The task as the Redfish task service reads it, over the request channel.
    Value task(const Value& id) {
        // The token is set on the receiving side just before the same token is sent with the
        // request, so a reset in between tests does not matter.
        BaseLibAdapter::setKELOToken(TOKEN);
        const Value reply =
            dispatcher.channel->libRESTfulGetInterface("Task", false, toDisplayText(id), nullptr, nullptr, nullptr, TOKEN);
        EXPECT_EQ(reply.value("status", Value()), 200) << reply.dump();
        return reply.value("message", Value());
    }
    std::vector<Clock::Duration> pausesSeen() {
        std::lock_guard lock(pauseMutex);
        return pauses;
    }

    static constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    kelo::test::DispatcherChannel dispatcher;
    Value classMap;
    // Lists are cached for models with a timer; the drive list needs the controllers'.
    const Value timers{{"Drives", {{"action", {{"Drives_Dynamic", Value::object()}}}}},
                       {"StorageControllers", {{"action", {{"StorageControllers_Dynamic", Value::object()}}}}}};
    FakeClock taskClock;
    std::unique_ptr<kelo::test::SimBmc> bmc;
    std::shared_ptr<TaskStates> states = std::make_shared<TaskStates>();
    std::mutex pauseMutex;
    std::condition_variable pauseSeen;
    std::vector<Clock::Duration> pauses;
    bool holdPauses = false;
};

std::string unhex(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, so "30" becomes the character 0. A single digit left at the end is
    // passed over.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST_F(SmartCollectTest, CollectionRunsItsTaskToThePost) {
    cacheDrives();
    const Value answer = post(goodBody());
    ASSERT_EQ(answer.size(), 3u) << answer;
    EXPECT_EQ(answer[0], 200);
    EXPECT_EQ(answer[1], "New task is created.");
    const Value id = answer[2];
    // The request is answered while the manager thread still works. The states, pauses and posts
    // are complete only after this wait.
    kelo::DiskSmartCollect::waitForManagerThread();

    EXPECT_EQ(states->states(), Value::array({"New", "Starting", "Running", "Completed"}));
    // The first two pauses also occur when the BMC turns the push down. The last 5 s are seen only
    // after a push that was accepted.
    EXPECT_EQ(pausesSeen(), (std::vector<Clock::Duration>{5s, 1s, 5s}));
    const Value info = task(id);
    EXPECT_EQ(info["TaskState"], "Completed");
    EXPECT_EQ(info["Progress"], "100");
    EXPECT_EQ(info["MessageId"], "Kelo.1.0.LogComponent");
    EXPECT_EQ(info["Resolution"], "Wait until the log collect is complete.");
    EXPECT_TRUE(kelo::DiskSmartCollect::getRunningTaskId().is_null());

    const auto posts = bmc->redfish().requests("POST", PUSH);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].token, kelo::test::SimBmcLink::TOKEN);
    EXPECT_EQ(posts[0].status, 200);
    const Value body = Value::parse(posts[0].body);
    std::vector<std::string> members;
    for (const auto& [key, value] : body.items()) members.push_back(key);
    // The comparison includes the order in which the members were written.
    EXPECT_EQ(members, (std::vector<std::string>{"Type", "LogSizeInByte", "FileSuffix", "LogData"}));
    EXPECT_EQ(body["Type"], "SMART");
    EXPECT_EQ(body["FileSuffix"], "tar.gz");
    const std::string taskDir = root.file("log/tasks/" + toDisplayText(id));
    const auto archiveSize = std::filesystem::file_size(taskDir + "/smart.tar.gz");
    // The size given is that of the hex text, two characters for each byte of the archive, not
    // that of the archive itself.
    EXPECT_EQ(body["LogSizeInByte"], 2 * archiveSize);
    const std::string data = body["LogData"].get<std::string>();
    EXPECT_EQ(data.size(), 2 * archiveSize);
    EXPECT_EQ(data.find_first_not_of("0123456789abcdef"), std::string::npos);

    // What the BMC got is a gzip GNU tar of drivelog with the drive's logs.
    root.write("log/posted.tar.gz", unhex(data));
    const ResultPair listed = CommandManage::execCommand({"tar", "-tzf", root.file("log/posted.tar.gz")});
    ASSERT_EQ(listed.code, 0) << listed.message();
    EXPECT_NE(listed.message().find("drivelog/Disk0/info.ini"), std::string::npos) << listed.message();
    EXPECT_NE(listed.message().find("drivelog/Disk0/StandardInquiry"), std::string::npos) << listed.message();
    // The paths are passed as arguments, the first one after the script being $0, so the shell
    // never parses them as part of the command.
    ASSERT_EQ(CommandManage::execCommand({"sh", "-c", "gzip -dc \"$0\" > \"$1\"", root.file("log/posted.tar.gz"),
                                          root.file("log/posted.tar")})
                  .code,
              0);
    // A tar header has its magic at offset 257. GNU tar writes "ustar", two spaces and a zero
    // byte, and the explicit length of 8 keeps that zero byte in the expected string.
    EXPECT_EQ(root.read("log/posted.tar").substr(257, 8), std::string("ustar  \0", 8));
}

TEST_F(SmartCollectTest, RequestsThatAreRefused) {
    const auto with = [](const char* key, Value value) {
        Value body = goodBody();
        body[key] = std::move(value);
        return body;
    };
    // The paths show how strict the match is: a newline at the end is refused, an x in place of
    // the dot before Push is refused, and so is ".." where the system's id belongs.
    for (const Value& body :
         {Value(nullptr), Value("text"), with("TargetDevice", "192.0.2.7"), with("Type", "Kelo"),
          with("Protocol", "SFTP"), with("LogPath", 5),
          with("LogPath", "/redfish/v1/Managers/1/LogServices/HostLog/Actions/Oem/Tovane/LogService.Push"),
          with("LogPath", std::string(PUSH) + "\n"), with("LogPath", "/redfish/v1/Systems/1/LogServices/HostLog/Actions/Oem/Tovane/LogServicexPush"),
          with("LogPath", "/redfish/v1/Systems/../LogServices/HostLog/Actions/Oem/Tovane/LogService.Push")}) {
        EXPECT_EQ(post(body), Value::array({400, "Invalid parameter."})) << body;
    }
    // A refused request must not leave a task behind, so the checks have to come before the task
    // is created.
    EXPECT_TRUE(Task::taskIds().empty());
}

TEST_F(SmartCollectTest, SecondRequestWhileOneRunsGetsItsId) {
    cacheDrives();
    {
        std::lock_guard lock(pauseMutex);
        // The hold is set after the drives are cached, since those readings pause as well and
        // would block this thread with nobody to release it.
        holdPauses = true;
    }
    const Value first = post(goodBody());
    ASSERT_EQ(first[0], 200) << first;
    {
        std::unique_lock lock(pauseMutex);
        // Once a pause is recorded the manager thread is held inside it, so the task is certain to
        // be running when the second request arrives. The 60 s only bound a test that has gone
        // wrong.
        ASSERT_TRUE(pauseSeen.wait_for(lock, 60s, [&] { return !pauses.empty(); }));
    }
    EXPECT_EQ(post(goodBody()), Value::array({200, "Task is already running.", first[2]}));
    EXPECT_EQ(Task::taskIds().size(), 1u);
    {
        std::lock_guard lock(pauseMutex);
        // The hold must be lifted before the wait for the manager thread, which would otherwise
        // never return.
        holdPauses = false;
    }
    pauseSeen.notify_all();
    kelo::DiskSmartCollect::waitForManagerThread();
    EXPECT_EQ(task(first[2])["TaskState"], "Completed");
}

TEST_F(SmartCollectTest, FailuresEndTheTaskInException) {
    // The posts and pauses show how far a collection got: none of either means that it ended
    // before the first pause, so nothing was sent.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        size_t posts;
        std::vector<Clock::Duration> pauses;
    };
    const std::vector<Case> cases{
        {"no cached drive list", [] {}, 0, {}},
        {"rule file unreadable", [&] { cacheDrives(); root.write("lib/common/config/DiskSmartRules.json", "{"); }, 0, {}},
        {"BMC answers 204", [&] {
             // The default script answers 200, so it is cleared before the 204 is set. The push
             // does go out, but any success code other than 200 would be no proof here: it is 204
             // itself that ends the task in Exception.
             cacheDrives();
             bmc->redfish().clearScript();
             bmc->redfish().script(sim::RedfishRule::answer("POST", PUSH, 204));
         }, 1, {5s, 1s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh collection state, registry, simulator and rule file before its
        // own preparation, so neither a cached drive list nor a counted post carries over from the
        // case before.
        kelo::DiskSmartCollect::resetForTest();
        kelo::test::loadRegistry(root, classMap, timers);
        installBmc();
        {
            std::lock_guard lock(pauseMutex);
            pauses.clear();
        }
        copyRules();
        c.prepare();
        const Value answer = post(goodBody());
        ASSERT_EQ(answer[0], 200) << answer;
        kelo::DiskSmartCollect::waitForManagerThread();
        const Value info = task(answer[2]);
        EXPECT_EQ(info["TaskState"], "Exception");
        // A failed task also ends at 100, so the progress alone does not tell success from
        // failure.
        EXPECT_EQ(info["Progress"], "100");
        EXPECT_EQ(posts(*bmc).size(), c.posts);
        EXPECT_EQ(pausesSeen(), c.pauses);
    }
}

TEST_F(SmartCollectTest, ZeroDrivesStillPostAnEmptyDirectory) {
    // An empty list is cached, which is not the same as no list: without one the task ends in
    // Exception, while with an empty one it completes and posts an archive.
    LibAdapter::setResource(Value::array(), "Drives", LibAdapter::ITEMS_SLOT, false);
    const Value answer = post(goodBody());
    ASSERT_EQ(answer[0], 200) << answer;
    kelo::DiskSmartCollect::waitForManagerThread();
    EXPECT_EQ(task(answer[2])["TaskState"], "Completed");
    ASSERT_EQ(posts(*bmc).size(), 1u);
    root.write("log/posted.tar.gz", unhex(posts(*bmc).at(0)["LogData"].get<std::string>()));
    const ResultPair listed = CommandManage::execCommand({"tar", "-tzf", root.file("log/posted.tar.gz")});
    EXPECT_EQ(listed.message(), "drivelog/");
}

TEST_F(SmartCollectTest, PostOfATenByteArchive) {
    // Ten bytes give twenty hex digits, and the characters 0 to 9 have the codes 0x30 to 0x39,
    // hence the text expected below.
    root.write("log/ten.tar.gz", "0123456789");
    ResultPair status{0, "OK"};
    kelo::DiskSmartCollect::postFile(root.file("log/ten.tar.gz"), status, "SMART", PUSH);
    EXPECT_EQ(status, ResultPair(0, "Post file successfully."));
    ASSERT_EQ(posts(*bmc).size(), 1u);
    const Value body = posts(*bmc).at(0);
    EXPECT_EQ(body["LogSizeInByte"], 20);
    EXPECT_EQ(body["LogData"], "30313233343536373839");

    // The status object still holds the success of the first call and must be overwritten with
    // 500. The count of posts stays at 1, so a file that cannot be read is never sent.
    kelo::DiskSmartCollect::postFile(root.file("log/none.tar.gz"), status, "SMART", PUSH);
    EXPECT_EQ(status.code, 500);
    EXPECT_EQ(posts(*bmc).size(), 1u);
}

}  // namespace
}  // namespace kelo::Linux::test
