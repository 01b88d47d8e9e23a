// The BMC dump through the real channel and dispatcher: the collector
// service's BMC requests go to a scripted BMC link, whose answers walk the
// dump through its cases, and through the agent's HTTPS client to the BMC
// simulator; the pauses run on a fake clock.
#include "lib/common/log/LogCollect.h"

#include "lib/common/adapter/AdapterServices.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Clock.h"
#include "testsupport/FixtureCollectorService.h"
#include "testsupport/SimBmcDump.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// The two targets must equal DUMP and DOWNLOAD below. The collection takes the paths from this
// answer, and the scripted BMC looks up its replies by exact path, so a difference would end in a
// 404.
constexpr const char* MANAGER = R"({"Id": "1", "Oem": {"Vendor": {}}, "Actions": {"Oem": {"Vendor": {
    "#Manager.Dump": {"target": "/redfish/v1/Managers/1/Actions/Oem/Vendor/Manager.Dump"},
    "#Manager.GeneralDownload": {"target": "/redfish/v1/Managers/1/Actions/Oem/Vendor/Manager.GeneralDownload"}}}}})";
constexpr const char* DUMP = "/redfish/v1/Managers/1/Actions/Oem/Vendor/Manager.Dump";
constexpr const char* DOWNLOAD = "/redfish/v1/Managers/1/Actions/Oem/Vendor/Manager.GeneralDownload";
// The dump's answer names this path in its @odata.id, and the polls then go there; the two texts
// have to stay the same.
constexpr const char* TASK = "/redfish/v1/TaskService/Tasks/7";

// The percentage is a text with its sign, such as "40%", and is put into the JSON unescaped, so it
// must not contain quotes.
std::string taskState(const std::string& state, const std::string& percentage) {
    return R"({"Id": "7", "TaskState": ")" + state + R"(", "Oem": {"Vendor": {"TaskPercentage": ")" + percentage +
           R"("}}})";
}

// The BMC's answers per method and path, in order; the last one stays. No
// answer (none) is a BMC that did not reply.
class ScriptedBmc : public BmcLink {
public:
    using Answer = std::optional<BmcResponse>;
    // Replaces the whole queue of a method and path. A test case can therefore set up the good
    // script first and then override just the step it is about.
    void script(const std::string& method, const std::string& path, std::deque<Answer> answers) {
        // One mutex covers replies, payloads and calls, so the test can set or read them even
        // while requests arrive on another thread.
        std::lock_guard lock(mutex_);
        answers_[method + " " + path] = std::move(answers);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Holds the latest payload for a call such as "POST /path"; a call that was not made gives a
    // null Value, which no expected body equals.
    Value payloadOf(const std::string& call) const {
        std::lock_guard lock(mutex_);
        const auto it = payloads_.find(call);
        return it == payloads_.end() ? Value() : it->second;
    }

    bool refreshToken() override { return true; }
    Value getRegInfo() override {
        return Value{{"TarnIpStr", "169.254.0.1"}, {"TarnPortStr", "40443"}, {"TarnToken", "bmc-token"},
                     {"TarnSmsID", "/Sms/1"}, {"restfulOffLine", false}};
    }
    std::optional<BmcResponse> request(const std::string&, const std::string& method, const std::string&,
                                       const std::string&, const std::string& path, const Value& payload,
                                       std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        const std::string key = method + " " + path;
        calls_.push_back(key);
        payloads_[key] = payload;
        auto it = answers_.find(key);
        // A path without a script answers 404, which differs from an unanswered request: that one
        // is scripted as nullopt and returned as it is.
        if (it == answers_.end() || it->second.empty()) return BmcResponse{404, "{}"};
        Answer answer = it->second.front();
        // The last reply is left in the queue. With Running and Completed the first poll sees
        // Running and each later one Completed, and a single scripted reply serves any number of
        // polls.
        if (it->second.size() > 1) it->second.pop_front();
        return answer;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Answer>> answers_;
    std::map<std::string, Value> payloads_;
    std::vector<std::string> calls_;
};

// collTarnLog on a fake clock whose pauses are recorded and passed at once.
struct DumpRun {
    ResultPair result;
    // Each requested pause in order, so a test can check the number of waits and the length of
    // each one.
    std::vector<Clock::Duration> pauses;
    std::string console;  // standard output
};

// Clock and sleeper are set globally and refer to locals of this function, so they have to be
// taken back before it returns. The caller keeps only the plain results.
DumpRun runDump(LogCollect& collection, const std::string& zipPath) {
    FakeClock clock;
    DumpRun run;
    BaseLibClass::setClockForTest(&clock);
    // Advancing the fake clock by the requested pause lets time limits expire as they would in
    // real time; without it, a loop that waits for its limit would not see time pass.
    BaseLibClass::setSleeperForTest([&](Clock::Duration d) {
        run.pauses.push_back(d);
        clock.advance(d);
    });
    // The capture takes the process's standard output and must be closed by GetCapturedStdout
    // before another one starts, so it encloses just the collection.
    testing::internal::CaptureStdout();
    LogCollect::DoneList done;
    run.result = collection.collTarnLog(done, zipPath);
    run.console = testing::internal::GetCapturedStdout();
    BaseLibClass::setSleeperForTest(nullptr);
    BaseLibClass::setClockForTest(nullptr);
    return run;
}

Clock::Duration total(const std::vector<Clock::Duration>& pauses) {
    Clock::Duration sum{0};
    for (const auto& pause : pauses) sum += pause;
    return sum;
}

// A collector service of the root whose channel port config/Kelo.ini names.
struct DumpService {
    // The port is known only once the service exists. As the service is a member, it is ready
    // before the body writes the ini file, which must be in place before a collection runs.
    explicit DumpService(const test::TempInstallRoot& root) : service(root, {}) {
        root.write("config/Kelo.ini", "[Kelo_System]\nKelo_socket_port=" + std::to_string(service.port()) + "\n");
    }
    test::FixtureCollectorService service;
};

struct Case {
    const char* name;
    std::function<void(ScriptedBmc&)> change;  // from the good script
    ResultPair result;
    std::vector<Clock::Duration> pauses;  // none checked when empty and pausesAtLeast set
    // For cases that run into the time limit: just the sum of the pauses is checked, against this
    // lower bound, and not each single pause. Zero selects the exact comparison.
    Clock::Duration pausesAtLeast{0};
    int64_t capMib = 0;
    bool packed = false;
};

TEST(LogTarnDump, DumpCases) {
    // 2 MiB against the cap of 1 MiB that the last case sets.
    const std::string big(2 * 1048576, 'x');
    // The good script polls twice: Running costs one pause of 30 s, then Completed ends the wait.
    // An unanswered poll costs no pause; two in a row are tolerated and the third gives 445. A
    // task in Exception does not end the wait early, which is why its pauses must add up to 1200
    // s.
    const std::vector<Case> cases{
        {"good", [](ScriptedBmc&) {}, {200, "Collect Tarn log successfully"}, {30s}, 0s, 0, true},
        {"empty poll replies are tried again at once",
         [](ScriptedBmc& bmc) {
             bmc.script("GET", TASK, {std::nullopt, std::nullopt, BmcResponse{200, taskState("Completed", "100%")}});
         },
         {200, "Collect Tarn log successfully"}, {}, 0s, 0, true},
        {"managers unreachable", [](ScriptedBmc& bmc) { bmc.script("GET", "/redfish/v1/Managers", {BmcResponse{500, "{}"}}); },
         {448, "The Kelo fails to request the BMC."}, {}, 0s, 0, false},
        {"manager without targets",
         [](ScriptedBmc& bmc) { bmc.script("GET", "/redfish/v1/Managers/1", {BmcResponse{200, R"({"Oem": {}})"}}); },
         {448, "The Kelo fails to request the BMC."}, {}, 0s, 0, false},
        {"dump answered 200", [](ScriptedBmc& bmc) { bmc.script("POST", DUMP, {BmcResponse{200, R"({"@odata.id": "/redfish/v1/TaskService/Tasks/7"})"}}); },
         {444, "Tarn log collect request failed"}, {}, 0s, 0, false},
        {"task in exception is polled until the limit",
         [](ScriptedBmc& bmc) { bmc.script("GET", TASK, {BmcResponse{200, taskState("Exception", "40%")}}); },
         {445, "Tarn log collect task query request failed"}, {}, 1200s, 0, false},
        {"three empty poll replies", [](ScriptedBmc& bmc) { bmc.script("GET", TASK, {std::nullopt}); },
         {445, "Tarn log collect task query request failed"}, {}, 0s, 0, false},
        {"download refused", [](ScriptedBmc& bmc) { bmc.script("POST", DOWNLOAD, {BmcResponse{500, ""}}); },
         {447, "Tarn download request failed"}, {30s}, 0s, 0, false},
        {"dump above the cap",
         [&big](ScriptedBmc& bmc) { bmc.script("POST", DOWNLOAD, {BmcResponse{200, big}}); },
         {448, "Tarn log collection failed because the log size exceeded the specified max size."}, {30s}, 0s, 1,
         false},
    };
    // Root, channel, BMC and work directory are new for each case, since a dump file or a used-up
    // reply queue would otherwise reach into the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempInstallRoot root;
        DumpService channel(root);
        auto bmc = std::make_shared<ScriptedBmc>();
        bmc->script("GET", "/redfish/v1/Managers",
                    {BmcResponse{200, R"({"Members": [{"@odata.id": "/redfish/v1/Managers/1"}]})"}});
        bmc->script("GET", "/redfish/v1/Managers/1", {BmcResponse{200, MANAGER}});
        bmc->script("POST", DUMP, {BmcResponse{202, R"({"@odata.id": "/redfish/v1/TaskService/Tasks/7"})"}});
        bmc->script("GET", TASK, {BmcResponse{200, taskState("Running", "40%")}, BmcResponse{200, taskState("Completed", "100%")}});
        bmc->script("POST", DOWNLOAD, {BmcResponse{200, "dump bytes"}});
        // Has to follow the good script, as it replaces individual queues of it.
        c.change(*bmc);
        channel.service.setBmcLink(bmc);

        test::TempDir work;
        const std::string zipPath = work.file("LogDump-20261227090000");
        LogCollect collection;
        collection.collectPath = work.path();
        collection.MaxLogSizeMib = c.capMib;
        const DumpRun run = runDump(collection, zipPath);

        EXPECT_EQ(run.result.toValue(), c.result.toValue());
        // A limit case has too many pauses to list, so its total is compared; the others must
        // match pause by pause, where an empty list means that no pause was made.
        if (c.pausesAtLeast > 0s) {
            EXPECT_GE(total(run.pauses), c.pausesAtLeast);
        } else {
            EXPECT_EQ(run.pauses, c.pauses);
        }
        // Runs for the failing cases too, where there is no archive to list; the result is used
        // only if the case expects a package.
        const ResultPair listed = CommandManage::execCommand({"unzip", "-Z1", zipPath + ".zip"});
        if (c.packed) {
            EXPECT_EQ(listed.message(), "tarnlog/dump.tar.gz");
            // The downloaded dump stays in the install root's log folder after it was packed. It
            // has to be readable by its owner alone, in a folder that others cannot enter.
            const std::string dump = root.file("log/kelocli_collect/tarnlog/dump.tar.gz");
            struct stat st {};
            ASSERT_EQ(::stat(dump.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            ASSERT_EQ(::stat(root.file("log/kelocli_collect/tarnlog").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750u);
            // The path given as Content in the dump request must come back as Path in the download
            // request, otherwise the BMC would be asked for a file it did not write.
            EXPECT_EQ(bmc->payloadOf(std::string("POST ") + DUMP), (Value{{"Type", "URI"}, {"Content", "/tmp/dump.tar.gz"}}));
            EXPECT_EQ(bmc->payloadOf(std::string("POST ") + DOWNLOAD),
                      (Value{{"TransferProtocol", "HTTPS"}, {"Path", "/tmp/dump.tar.gz"}}));
        } else {
            // After a failure there must be no archive at all, not even an empty one that could be
            // taken for a result.
            EXPECT_FALSE(std::filesystem::exists(zipPath + ".zip"));
        }
    }
}

// The same walk against the BMC simulator: every BMC request leaves through
// the agent's HTTPS client with the BMC token.
TEST(LogTarnDump, AgainstTheSimulator) {
    using Script = test::BmcDumpScript;
    struct SimCase {
        const char* name;
        Script script;
        ResultPair result;
        std::vector<Clock::Duration> pauses;  // unchecked when empty and the limit is expected
        // The exact progress output. Each update starts with a carriage return and so overwrites
        // the previous one on a terminal; the newline comes only after 100%.
        std::string console;
    };
    const ResultPair packed{200, "Collect Tarn log successfully"};
    // In "slow progress" four unfinished polls cause four pauses of 30 s and four updates, the
    // empty percentage being shown as 0%, and the finished task adds 100% without a pause. With
    // polls unanswered nothing is printed for them. In "download refused" 100% is still printed,
    // because the dump task itself had finished before the download failed.
    const std::vector<SimCase> cases{
        {"slow progress", {.progress = {"5%", "", "55%", "90%"}}, packed, {30s, 30s, 30s, 30s},
         "\rThe current log collection progress is 5%\rThe current log collection progress is 0%"
         "\rThe current log collection progress is 55%\rThe current log collection progress is 90%"
         "\rThe current log collection progress is 100%\n"},
        {"two polls unanswered, then done without a pause", {.droppedPolls = 2, .progress = {}}, packed, {},
         "\rThe current log collection progress is 100%\n"},
        {"three polls unanswered", {.droppedPolls = 3, .progress = {}}, {445, "Tarn log collect task query request failed"},
         {}, ""},
        {"dump answered 200", {.dumpStatus = 200}, {444, "Tarn log collect request failed"}, {}, ""},
        {"task in exception", {.progress = {}, .endState = "Exception"},
         {445, "Tarn log collect task query request failed"}, {}, ""},
        {"download refused", {.downloadStatus = 404}, {447, "Tarn download request failed"}, {30s},
         "\rThe current log collection progress is 40%\rThe current log collection progress is 100%\n"},
    };
    for (const SimCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempInstallRoot root;
        DumpService channel(root);
        test::SimBmc bmc;
        // The simulator gets its script before the service gets the link, so the first request
        // already meets the intended answers.
        test::scriptBmcDump(bmc.redfish(), c.script);
        channel.service.setBmcLink(bmc.link());

        test::TempDir work;
        const std::string zipPath = work.file("LogDump-20261227090000");
        LogCollect collection;
        collection.collectPath = work.path();
        const DumpRun run = runDump(collection, zipPath);
        EXPECT_EQ(run.result.toValue(), c.result.toValue());
        if (c.script.endState == "Exception") {
            // Polled every 30 s until the limit, though the BMC said Exception.
            EXPECT_GE(total(run.pauses), 1200s);
            // 1200 s at 30 s per pause makes 40 pauses, hence at least 40 polls of the task.
            EXPECT_GE(bmc.redfish().requests("GET", Script::TASK).size(), 40u);
        } else {
            EXPECT_EQ(run.pauses, c.pauses);
            EXPECT_EQ(run.console, c.console);
        }
        // Goes over all recorded requests, including those of the failing cases, so a single one
        // sent with another token is noticed.
        for (const auto& request : bmc.redfish().requests()) EXPECT_EQ(request.token, test::SimBmcLink::TOKEN);
        if (c.result.ok()) {
            const ResultPair listed = CommandManage::execCommand({"unzip", "-p", zipPath + ".zip", "tarnlog/dump.tar.gz"});
            EXPECT_EQ(listed.message(), "dump bytes");
            // An assertion and not an expectation, because the next check reads element 0. It also
            // rules out a repeated download.
            ASSERT_EQ(bmc.redfish().requests("POST", Script::DOWNLOAD).size(), 1u);
            EXPECT_EQ(parseJsonText(bmc.redfish().requests("POST", Script::DOWNLOAD)[0].body),
                      (Value{{"TransferProtocol", "HTTPS"}, {"Path", "/tmp/dump.tar.gz"}}));
        } else {
            EXPECT_FALSE(std::filesystem::exists(zipPath + ".zip"));
        }
    }
}

// A download the tarn log folder's disk cannot hold twice: the dispatcher's
// 507, with the collection's own text.
TEST(LogTarnDump, FullDiskAnswers507) {
    test::TempInstallRoot root;
    test::TestNamespaceOptions options;
    // The folder has to exist before the namespace starts, as it is the mount point of the small
    // file system.
    std::filesystem::create_directories(root.file("log/kelocli_collect/tarnlog"));
    options.tmpfs = {{root.file("log/kelocli_collect/tarnlog"), "size=64k"}};
    test::expectPassed(test::TestNamespace(options).run([&] {
        DumpService channel(root);
        test::SimBmc bmc;
        // 48 KiB fit into the 64 KiB folder once, but two copies would need 96 KiB. A dump larger
        // than the disk would fail at the first copy already and would not reach this case.
        test::scriptBmcDump(bmc.redfish(), {.dump = std::string(48 * 1024, 'd')});
        channel.service.setBmcLink(bmc.link());
        // The package's work directory is separate from the small mount, so the 507 comes from the
        // tarnlog folder and not from packing.
        test::TempDir work;
        LogCollect collection;
        collection.collectPath = work.path();
        const DumpRun run = runDump(collection, work.file("LogDump-20261227090000"));
        EXPECT_EQ(run.result, ResultPair(507, "The remaining drive space is insufficient for log collection."));
        // The part that was written is removed again, so the full folder gets its space back and
        // no incomplete dump is left to be packed later.
        EXPECT_FALSE(root.exists("log/kelocli_collect/tarnlog/dump.tar.gz"));
        EXPECT_FALSE(std::filesystem::exists(work.file("LogDump-20261227090000.zip")));
    }));
}

}  // namespace
}  // namespace kelo
