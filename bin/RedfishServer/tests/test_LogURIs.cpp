// The log service routes: the one log service "Kelo" and its collection
// action, up to a package uploaded to a real sshd.
#include "bin/RedfishServer/LogURIs.h"
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/common/log/LogCollect.h"
#include "lib/common/log/tests/LogCollectProbe.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/task/Task.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/SshServer.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// The path is relative, as the world's get and post take it. Where a reply carries the full link,
// the tests put "/redfish/v1/Sms/1/" in front.
const std::string COLLECT = "Systems/1/LogServices/Kelo/Actions/LogService.CollectLog";

// The body holds every parameter the presence check asks for, so a test can erase or change one
// field and know that this field alone causes the outcome.
Value collectBody() {
    return Value{{"Type", "Kelo"},     {"TargetDevice", "192.0.2.7"}, {"MaxLogSizeMib", 0}, {"Protocol", "SFTP"},
                 {"Port", 22},         {"User", "u"},                 {"Password", "p"},    {"LogPath", "/tmp/x"}};
}

// The missing names are returned in the order of the reply. In a missing-parameter entry the
// second message argument is the parameter, as in "requires the parameter Type". It does not fit a
// Kelo.RequestFailed entry, which has only one argument.
std::vector<Value> missingNames(const Value& body) {
    std::vector<Value> names;
    for (const Value& entry : body["error"]["@Message.ExtendedInfo"]) names.push_back(entry["MessageArgs"][1]);
    return names;
}

TEST(LogURIs, TheOneLogServiceNamedExactly) {
    ChannelRouteWorld world({});
    const Value list = json(world.get("Systems/1/LogServices"));
    EXPECT_EQ(list["Members@odata.count"], 1);
    EXPECT_EQ(list["Members"], Value::array({Value{{"@odata.id", "/redfish/v1/Sms/1/Systems/1/LogServices/Kelo"}}}));

    const Value service = json(world.get("Systems/1/LogServices/Kelo"));
    EXPECT_EQ(service["Id"], "Kelo");
    EXPECT_EQ(service["@odata.id"], "/redfish/v1/Sms/1/Systems/1/LogServices/Kelo");
    // The action target must match the path the tests post to, since a client finds the action
    // through this link.
    EXPECT_EQ(service["Actions"]["Oem"]["Tovane"]["#LogService.CollectLog"]["target"], "/redfish/v1/Sms/1/" + COLLECT);
    EXPECT_EQ(service["ServiceEnabled"], true);
    EXPECT_EQ(service["OverWritePolicy"], "Unknown");
    EXPECT_EQ(service["MaxNumberOfRecords"], 0);
    EXPECT_TRUE(service["DateTime"].is_null());
    EXPECT_EQ(service["Status"], (Value{{"Health", "OK"}, {"State", "Enabled"}}));

    // The status is the text "404" here, while the collectors' 404 replies carry the number 404.
    // The comparison is exact, so the two forms are not interchangeable. This body answers an
    // unmatched URL: "kelo" differs from "Kelo" in case alone and already matches no route.
    const Value notFound = Value{{"status", "404"}, {"message", "The requested URL was not found on the server."}};
    httplib::Result lower = world.get("Systems/1/LogServices/kelo");
    EXPECT_EQ(lower->status, 404);
    EXPECT_EQ(json(lower), notFound);
    httplib::Result post = world.post("Systems/1/LogServices/kelo/Actions/LogService.CollectLog", "");
    EXPECT_EQ(post->status, 404);
    EXPECT_EQ(json(post), notFound);
}

TEST(LogURIs, CollectionChecksPresenceBeforeTheChannel) {
    ChannelRouteWorld world({{"LogCollect", FixtureModel::single(Value::object())}});
    // An empty body is not treated as broken JSON. It is answered as a request with every
    // parameter missing, while the lone "{" further down gets the "not json" message.
    httplib::Result empty = world.post(COLLECT, "");
    EXPECT_EQ(empty->status, 400);
    std::vector<Value> expected;
    // The expected list comes from the route's own parameter list, so the test follows an added
    // parameter and still checks that the reply names all of them in that order.
    for (const std::string& name : LogURIs::collectLogParameters()) expected.push_back(name);
    EXPECT_EQ(missingNames(json(empty)), expected);
    EXPECT_EQ(json(empty)["error"]["@Message.ExtendedInfo"][0]["Message"],
              "The action LogService.CollectLog requires the parameter Type to be present in the request body.");

    httplib::Result notJson = world.post(COLLECT, "{");
    EXPECT_EQ(notJson->status, 400);
    EXPECT_EQ(json(notJson), (Value{{"status", 400}, {"message", "Request data is not json."}}));

    // A wrong token is refused before the body is read, so before the
    // parameter check; the right one reaches it.
    Value partial = collectBody();
    partial.erase("LogPath");
    httplib::Result refused = world.post(COLLECT, toJsonText(partial), ChannelRouteWorld::withToken("wrong"));
    EXPECT_EQ(refused->status, 401);
    httplib::Result missing = world.post(COLLECT, toJsonText(partial));
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(missingNames(json(missing)), std::vector<Value>{"LogPath"});
    httplib::Result wrong = world.post(COLLECT, toJsonText(collectBody()), ChannelRouteWorld::withToken("wrong"));
    EXPECT_EQ(wrong->status, 401);
    // None of the requests above may reach the collector: the incomplete ones end at the parameter
    // check and those with the wrong token before it. A single recorded call would mean a
    // collection could start from a refused request.
    EXPECT_TRUE(world.service.handlerCalls().empty());
}

TEST(LogURIs, CollectionAnswersTheTaskIdAsDigits) {
    FixtureModel collector;
    // The model leaves TaskId as the number 12 and also sets User. The reply must turn the id into
    // the text "12" and must not show User, which the exact comparison of the whole body proves.
    collector.post = [](Collector& self, const Value&, const CallArgs&) -> Value {
        self.setAttribute("TaskId", 12);
        self.setAttribute("User", "u");
        return Value::array({200, "OK"});
    };
    ChannelRouteWorld world({{"LogCollect", collector}});
    httplib::Result started = world.post(COLLECT, toJsonText(collectBody()));
    ASSERT_EQ(started->status, 200) << started->body;
    EXPECT_EQ(json(started), (Value{{"status", 200}, {"message", "Collect task is running background."}, {"TaskId", "12"}}));
    // The first recorded call holds the request body as its third element. It must equal what was
    // posted, so the route passes every parameter on unchanged.
    EXPECT_EQ(world.service.handlerCalls().at(0)[2], collectBody());

    FixtureModel busy;
    busy.post = FixtureModel::answer(Value::array({400, "Log collection task:'7' is already running."}));
    // The model is replaced in the running world, so the next post meets a collector that refuses.
    // Its own message then arrives as the single argument of a Kelo.RequestFailed entry.
    world.service.setModel("LogCollect", busy);
    httplib::Result refused = world.post(COLLECT, toJsonText(collectBody()));
    EXPECT_EQ(refused->status, 400);
    const Value entry = json(refused)["error"]["@Message.ExtendedInfo"][0];
    EXPECT_EQ(entry["MessageArgs"], Value::array({"Log collection task:'7' is already running."}));
    EXPECT_EQ(entry["MessageId"], "Kelo.RequestFailed");
}

// The BMC's action reaches the real collection: task 6002 runs to the
// uploader, which gets the read-only package, and ends as the upload did.
TEST(LogURIs, CollectionRunsAsALogTask) {
    // This is declared outside the block so that it outlives the route world, which ends with the
    // block.
    CollectionTestWorld collection;
    {
        ChannelRouteWorld world({}, test::enabledTimers(), {},
                                Value{{"LogCollect", std::string(LogCollect::CLASS_PATH)},
                                      {"Task", std::string(Task::CLASS_PATH)}});
        // The collection needs something to pack, so one log line is written before the first
        // post.
        world.root.write("log/common.log", "a line\n");
        // Both outcomes run in one world, so the task ids continue: the successful run is first
        // and gets 6002, the failing one gets 6003. Swapping the order or adding a run changes the
        // ids expected below.
        for (const bool uploaded : {true, false}) {
            auto uploader = std::make_shared<RecordingUploader>(uploaded ? ResultPair{200, "sent"}
                                                                         : ResultPair{400, "Connect server failed."});
            // The uploader must be in place before the post, because the post starts the
            // collection in the background.
            LogCollectProbe::setUploader(uploader);
            httplib::Result started = world.post(COLLECT, toJsonText(collectBody()));
            ASSERT_EQ(started->status, 200) << started->body;
            const std::string id = uploaded ? "6002" : "6003";
            EXPECT_EQ(json(started), (Value{{"status", 200}, {"message", "Collect task is running background."},
                                            {"TaskId", id}}));
            // The reply comes while the collection is still running. Only after the join are the
            // hand-over and the task's end settled, so reading them earlier would race with the
            // worker.
            LogCollectProbe::joinWorkers();
            ASSERT_EQ(uploader->handOvers().size(), 1u);
            EXPECT_EQ(uploader->handOvers()[0].mode, 0400u);
            // The uploader recorded the task as it stood when the package was handed over: half
            // done, with the upload still ahead. Progress is text, not a number.
            EXPECT_EQ(uploader->handOvers()[0].task["Progress"], "50");
            const Value task = Task::getTaskObj(id)->getTaskInfo();
            EXPECT_EQ(task["TaskState"], uploaded ? "Completed" : "Exception");
            // Success has a message of its own, so the uploader's "sent" does not appear. On
            // failure the uploader's message becomes the task's message as it is.
            EXPECT_EQ(task["Message"], uploaded ? "Upload log collection package successfully." : "Connect server failed.");
            // The working folder must be gone after a failed upload as well as after a successful
            // one, or packages would pile up in the log directory.
            EXPECT_FALSE(std::filesystem::exists(world.root.file("log/collect")));
        }
    }
}

// The whole road in a test world of its own: the BMC's action through the
// route and the channel, the task Running while the upload waits for the
// server, the package uploaded to the sshd, and the task's end as the
// upload ended.
TEST(LogURIs, CollectionUploadsItsPackageToTheSftpServer) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    const std::string user = "kelosftp";
    const std::string password = "S3cret-pass";
    test::TestNamespaceOptions options;
    // The accounts must be set before the namespace is built from the options. The body reads the
    // same list again to find the uid for the remote folder.
    options.accounts = test::sshAccounts({{user, password}});
    test::expectPassed(test::TestNamespace(options).run([&] {
        CollectionTestWorld collection;
        ChannelRouteWorld world({}, test::enabledTimers(), {},
                                Value{{"LogCollect", std::string(LogCollect::CLASS_PATH)},
                                      {"Task", std::string(Task::CLASS_PATH)}});
        world.root.write("log/common.log", "a line\n");
        test::SshServer server;
        // The remote folder is set up for the uid of the second account in the list, so an upload
        // under that account can write there.
        test::SftpFolder remote{options.accounts[1].uid};
        struct Case {
            std::string password;
            std::string state;
            std::string message;
        };
        // The right password comes first and leaves one package on the server. The wrong one must
        // end the task as Exception and leave nothing, which the count after the loop relies on.
        for (const Case& c : {Case{password, "Completed", "Upload log collection package successfully."},
                              Case{"wrong", "Exception", "Upload file error."}}) {
            SCOPED_TRACE(c.state);
            Value body = collectBody();
            body["TargetDevice"] = "127.0.0.1";
            body["Port"] = server.port();
            body["User"] = user;
            body["Password"] = c.password;
            body["LogPath"] = remote.path();
            body["UploadViaTarn"] = false;  // straight to the server, no mapping at the BMC
            // The server stopped: the upload waits for its greeting, the task
            // is seen running with its package made.
            ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
            httplib::Result started = world.post(COLLECT, toJsonText(body));
            ASSERT_EQ(started->status, 200) << started->body;
            const std::string task = "TaskService/Tasks/" + json(started)["TaskId"].get<std::string>();
            Value seen;
            // The task is polled for up to 60 seconds, and the last reply is kept for the failure
            // message. This is an EXPECT so that a timeout still goes on to SIGCONT. With an
            // ASSERT the server would stay stopped and the worker would be left waiting for it.
            EXPECT_TRUE(test::eventually([&] {
                seen = json(world.get(task));
                return seen["TaskState"] == "Running" && seen["Progress"] == "50";
            }, std::chrono::seconds(60))) << seen;
            ::kill(server.pid(), SIGCONT);
            // With the server running again the upload can finish. The join makes sure the task
            // has reached its final state before it is read.
            LogCollectProbe::joinWorkers();
            const Value ended = json(world.get(task));
            EXPECT_EQ(ended["TaskState"], c.state) << ended;
            EXPECT_EQ(ended["Message"], c.message) << ended;
        }
        // One package, from the first run.
        const auto names = test::namesIn(remote.path());
        ASSERT_EQ(names.size(), 1u);
        // "unzip -Z1" prints just the entry names, one per line. The file written as
        // log/common.log must appear under kelolog/ in the package.
        const ResultPair listed = CommandManage::execCommand({"unzip", "-Z1", remote.file(*names.begin())});
        EXPECT_NE(listed.message().find("kelolog/common.log"), std::string::npos) << listed.message();
    }));
}

}  // namespace
}  // namespace kelo
