// kelocli debug: the entry it leaves in the installation's shared-memory
// cache, read back through the native library as every reader reads it.
#include "tools/kelocli/tests/CliWorld.h"

#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/logsetup/LogLevels.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "native/libagentutil/include/agentutil.h"
#include "native/libagentutil/src/Internal.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <set>
#include <thread>

namespace kelo::test {
namespace {

// The world's installation path, given both to the command line and to the native library; the log
// text expected below spells it out again, so the two must change together.
constexpr const char* ROOT = "/opt/tovane/kelo";
constexpr const char* OPTION_FILE = "lib/common/config/LogEnableAction.ini";

// The entry's text; none when the record is missing.
std::optional<std::string> debugEntry() {
    // Any non-zero return counts as no entry, so a failed read and a deleted record look the same
    // to the callers.
    CacheContentSt record{};
    if (read_cache_data("kelo_debug", &record) != 0) return std::nullopt;
    return std::string(record.data);
}

// "time:<t>|rest" → (t, "|rest").
std::pair<int64_t, std::string> splitExpiry(const std::string& entry) {
    // For "time:1700000000|commonLogger:10" the bar is at index 15, so the ten characters from
    // index 5 are the expiry and the rest keeps its leading bar. Text of another shape comes back
    // whole with -1, which fails the callers' range checks.
    const size_t bar = entry.find('|');
    if (entry.rfind("time:", 0) != 0 || bar == std::string::npos) return {-1, entry};
    return {std::stoll(entry.substr(5, bar - 5)), entry.substr(bar)};
}

ProgramResult debug(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"debug"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return CliRoot::runAt(ROOT, all);
}

class DebugEnableTest : public ::testing::Test {
protected:
    // The library's project path has to be set before the body runs, because debugEntry() reads
    // the cache inside the test process and not through the command.
    void inWorld(const std::function<void()>& body) {
        expectPassed(TestNamespace().run([&] {
            enterWorld(cli, tools, {});
            agentutil_test_set_project_path(ROOT);
            body();
        }));
    }
    std::string cliLog() const { return cli.root().read("log/cli.log"); }

    CliRoot cli;
    RecordingTools tools;
};

TEST_F(DebugEnableTest, EntryNamesLevelsAndDriversUntilItsExpiry) {
    struct Case {
        std::vector<std::string> arguments;
        int64_t seconds;
        std::string rest;
    };
    // The expected rest is a bar, the loggers with their level, another bar, then the drivers with
    // 1. Either group may be empty, hence the trailing bar in the second case and the double bar
    // in the third. The order is not that of the request: "sff,cdev" gives cdevrelay first.
    const std::vector<Case> cases{
        {{"-e", "true", "-m", "common,http,vethdriver", "-d", "30"}, 1800,
         "|commonLogger:10|httpLogger:10|lnk_veth:1"},
        // The option file's default duration: 30 minutes.
        {{"-e", "TRUE", "-m", "sff,cdev", "-l", "warning"}, 1800, "|cdevrelay:30|Sff:30|"},
        {{"-e", "true", "-m", "vethdriver,edmadriver", "-d", "1"}, 60, "||lnk_edma:1|lnk_veth:1"},
    };
    inWorld([&] {
        for (const auto& c : cases) {
            // The command takes its own time somewhere between these two readings, so the expiry
            // is checked as a range: with readings of 1000 and 1001 and 1800 seconds, 2800 and
            // 2801 both pass.
            const int64_t before = CommonUtil::getCurrentTime();
            const ProgramResult result = debug(c.arguments);
            const int64_t after = CommonUtil::getCurrentTime();
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, "Service start!\nlog operation success.\n");
            const auto entry = debugEntry();
            // The assertion has to come before the dereference below; on failure it leaves only
            // the lambda, so the checks after inWorld still run.
            ASSERT_TRUE(entry) << c.rest;
            const auto [expiry, rest] = splitExpiry(*entry);
            EXPECT_GE(expiry, before + c.seconds) << *entry;
            EXPECT_LE(expiry, after + c.seconds) << *entry;
            EXPECT_EQ(rest, c.rest);
        }
        // The last case has left an entry behind, so its absence afterwards shows that switching
        // off deletes it.
        const ProgramResult off = debug({"-e", "false"});
        EXPECT_EQ(off.status, 0);
        EXPECT_EQ(off.out, "Service start!\nThe debug service is unavailable and will be disabled soon.\n");
        EXPECT_FALSE(debugEntry());
        // No option at all, and no default for enable: off as well.
        EXPECT_EQ(debug({}).out, off.out);
    });
    // The log holds the full program path and each argument in quotes, and is read from the host
    // side of the installation once the world has ended.
    EXPECT_NE(cliLog().find("Operation succeeded: log operation success. Commands: ['/opt/tovane/kelo/bin/kelocli', "
                            "'debug', '-e', 'true', '-m', 'common,http,vethdriver', '-d', '30']"),
              std::string::npos);
}

TEST_F(DebugEnableTest, RefusedValuesLeaveTheEntryAlone) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    // Each case has a single bad value, so its status can come from that value only. The durations
    // are minutes: 0 lies just under the 1 accepted in the test above, and 1441 is one more than a
    // day.
    const std::vector<Case> cases{
        {{"-e", "true", "-m", "nosuchmodule"}, 155, "The value of --module is incorrect."},
        {{"-e", "true", "-m", "common", "-l", "verbose"}, 149, "The value of level is not in white list."},
        {{"-e", "true", "-m", "common", "-d", "0"}, 150, "The value of duration is out of scope."},
        {{"-e", "true", "-m", "common", "-d", "1441"}, 150, "The value of duration is out of scope."},
        {{"-e", "yes", "-m", "common"}, 153, "Invalid bool value:enable."},
    };
    inWorld([&] {
        // A valid entry must exist first, otherwise a refusal that wiped or replaced it would go
        // unnoticed. The comparison covers the whole text, expiry included.
        ASSERT_EQ(debug({"-e", "true", "-m", "zil"}).status, 0);
        const auto before = debugEntry();
        ASSERT_TRUE(before);
        for (const auto& c : cases) {
            const ProgramResult result = debug(c.arguments);
            EXPECT_EQ(result.status, c.status) << c.message;
            EXPECT_EQ(result.out, "Service start!\n" + c.message + "\n");
            EXPECT_EQ(debugEntry(), before) << c.message;
        }
    });
}

TEST_F(DebugEnableTest, OptionFileRulesEveryVerb) {
    const std::string shipped = cli.root().read(OPTION_FILE);
    // A level the table lacks gives 10.
    Value options = *parseJsonText(shipped);
    // With the shipped white list an unknown level is refused with 149, as "verbose" is above.
    // Emptying the list lets "trace" through to the level table. The loop needs the reference, or
    // the change would be made to a copy.
    for (auto& action : options["enable_action"]["debug"])
        if (action["name"] == "level") action["white_list"] = Value::array();
    cli.root().write(OPTION_FILE, toJsonText(options));
    inWorld([&] {
        ASSERT_EQ(debug({"-e", "true", "-m", "kmsg", "-l", "trace"}).status, 0);
        const auto entry = debugEntry();
        ASSERT_TRUE(entry);
        EXPECT_EQ(splitExpiry(*entry).second, "|kmsgLogger:10|");
    });
    struct Case {
        std::string content;
        int status;
        std::string message;
    };
    // Empty content stands for a deleted file. The third text is valid JSON but has no "debug"
    // list, and gives the same 146 as the truncated one.
    const std::vector<Case> cases{
        {"", 143, "Failed to open the LogEnableAction.ini configuration file."},
        {"{\"enable_action\": ", 146, "Failed to read the LogEnableAction.ini configuration file."},
        {"{\"enable_action\": {\"trace\": []}}", 146, "Failed to read the LogEnableAction.ini configuration file."},
    };
    for (const auto& c : cases) {
        if (c.content.empty()) {
            std::filesystem::remove(cli.root().file(OPTION_FILE));
        } else {
            cli.root().write(OPTION_FILE, c.content);
        }
        // Even a verb unrelated to debugging fails, and without the "Service start!" line, so the
        // option file is checked before the verb starts.
        const ProgramResult result = cli.run({"version"});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.message + "\n");
    }
    // Without a module list the switch cannot select anything.
    cli.root().write(OPTION_FILE, "{\"enable_action\": {\"debug\": [{\"name\": \"enable\", \"flag\": \"--enable\", "
                                  "\"short_flag\": \"-e\", \"type\": \"bool\"}]}}");
    // This file passes the check made for every verb, so the start line is printed and the failure
    // comes only from the debug verb itself.
    const ProgramResult result = cli.run({"debug", "-e", "true"});
    EXPECT_EQ(result.status, 146);
    EXPECT_EQ(result.out, "Service start!\nFailed to read the LogEnableAction.ini configuration file.\n");
}

// Without the native cache library nothing can be written; a failed delete
// is only logged.
TEST(DebugEnableCache, MissingLibraryGives142AndOffStillSucceeds) {
    CliRoot cli;
    std::filesystem::remove(cli.root().file("lib64/libagentutil.so"));
    ProgramResult result = cli.run({"debug", "-e", "true", "-m", "common"});
    EXPECT_EQ(result.status, 142);
    EXPECT_EQ(result.out, "Service start!\nThe trace service fails to write data to the cache.\n");
    // The same missing library that made the write fail with 142 leaves the status at 0 here; only
    // the log, which gathers both runs, shows the failed delete.
    result = cli.run({"debug", "-e", "false"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Service start!\nThe debug service is unavailable and will be disabled soon.\n");
    const std::string log = cli.root().read("log/cli.log");
    EXPECT_NE(log.find("write cache fail, ret:-2, msg:The trace service fails to write data to the cache."),
              std::string::npos) << log;
    EXPECT_NE(log.find("delete cache fail, ret:-2, msg:The debug service fails to delete the cache."),
              std::string::npos) << log;
}

// A stop signal while the verb runs removes the entry, and the verb goes on.
TEST_F(DebugEnableTest, InterruptRemovesTheEntry) {
    inWorld([&] {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // One page of room, filled but for "Service start!\n": the verb writes
        // its entry and then waits on its result line until the pipe is read.
        ASSERT_GT(::fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
        // "Service start!\n" is 15 bytes, so the filler leaves room for exactly that line. If its
        // text changes, this number must follow, or the verb will block too early or not at all.
        const std::string filler(4096 - 15, 'x');
        ASSERT_EQ(::write(out[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        // The test's own write end is closed right after the start; while it stayed open, the read
        // loop below would never see the end of the output.
        ProgramChild child({std::string(ROOT) + "/bin/kelocli", "debug", "-e", "true", "-m", "common", "-d", "5"},
                           out[1]);
        ::close(out[1]);
        // Polls every 10 ms for up to 3000 rounds, about 30 seconds, and asks once more at the end
        // so that a late success still counts.
        const auto waitFor = [](const std::function<bool()>& done) {
            for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return done();
        };
        // The signal may go out only once the entry exists; sent earlier, the wait for its removal
        // could succeed without anything having been removed.
        ASSERT_TRUE(waitFor([] { return debugEntry().has_value(); }));
        ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
        // The pipe is still full here, so the verb cannot have finished, and the five-minute
        // duration is far longer than the wait: the removal comes from the signal.
        EXPECT_TRUE(waitFor([] { return !debugEntry().has_value(); }));
        std::string output;
        char block[4096];
        // Draining the pipe is what lets the verb write its result line and exit, so it must come
        // before wait(), which would otherwise hang.
        for (ssize_t n; (n = ::read(out[0], block, sizeof block)) > 0;) output.append(block, static_cast<size_t>(n));
        ::close(out[0]);
        const ProgramResult result = child.wait();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(output, filler + "Service start!\nlog operation success.\n");
    });
    // The 2 in the message is the number of SIGINT.
    EXPECT_NE(cliLog().find("server process is stop by kill, 2, "), std::string::npos) << cliLog();
}

// The names the option file writes are the names the entry's readers look
// for: the loggers and native modules of the logging resource's table, the
// drivers of the driver switch.
TEST(LogEnableAction, EveryHandlerIsOneAReaderLooksUp) {
    const auto options = JsonFile::load(TempInstallRoot::sourceDir() + "/" + OPTION_FILE);
    ASSERT_TRUE(options);
    std::set<std::string> readers;
    for (const auto& [redfishName, handler] : RfConstCommon::LOGGING_CONFIG_DEBUG_FORMAT) readers.insert(std::string(handler));
    const auto& drivers = log::DrvLogControl::drvNameList;
    // The agent's loggers by the names their configurations give them.
    const std::string loggerNames = readText(TempInstallRoot::sourceDir() + "/config/logging.cfg") +
                                    readText(TempInstallRoot::sourceDir() + "/tools/zil/data/logging.cfg");
    std::set<std::string> inputs;
    size_t count = 0;
    for (const auto& module : (*options)["debug_info"]["module_list"]) {
        const std::string input = module.value("input", "");
        const std::string handler = module.value("module_handler", "");
        const std::string type = module.value("opt_type", "");
        // A missing key reads as an empty string, and an input name used twice fails here because
        // the set refuses the second insertion.
        EXPECT_TRUE(inputs.insert(input).second) << input;
        // The cast is needed because std::isupper is undefined for negative char values.
        EXPECT_TRUE(std::all_of(input.begin(), input.end(), [](char c) { return !std::isupper(static_cast<unsigned char>(c)); }))
            << input;
        const bool isDriver = std::find(drivers.begin(), drivers.end(), handler) != drivers.end();
        EXPECT_EQ(type, isDriver ? "driver" : "cache") << handler;
        EXPECT_TRUE(isDriver || readers.count(handler)) << handler;
        // The suffix is six characters long; "commonLogger" has twelve, so its last six are
        // compared. The newlines around the qualname make the whole line match, so a longer name
        // that merely contains the handler does not pass.
        if (handler.size() > 6 && handler.substr(handler.size() - 6) == "Logger") {
            EXPECT_NE(loggerNames.find("\nqualname=" + handler + "\n"), std::string::npos) << handler;
        }
        ++count;
    }
    // A module added to the option file alone raises the count and fails here; the table of
    // handlers has to grow with it.
    EXPECT_EQ(count, readers.size());
    EXPECT_EQ((*options)["debug_info"]["level"], (Value{{"debug", 10}, {"info", 20}, {"warning", 30}, {"error", 40}}));
}

}  // namespace
}  // namespace kelo::test
