// The BMC rule subscription for real: the supervisor with the real
// collector service and Redfish server, the BMC simulator on the host link
// and its Redfish side on loopback, and bin/zil (its test entry, on a clock
// 60 times faster) as a child process of the same install root. The BMC's
// mapping table becomes client rules of zil.ini; a table change pushed as
// "ResourceUpdated" reaches the file at the next heartbeat; a restart of
// the collector service makes the thread register again.
#include "bin/supervisor/tests/ManagerProgramWorld.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "sim/bmc/BmcRedfish.h"
#include "testsupport/ChannelTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using sim::BmcRedfish;
using sim::RedfishRule;

const std::string MANAGERS = "/redfish/v1/Managers";
const std::string SMS_SERVICE = "/redfish/v1/Managers/1/smsservice";

Value table(Value rows) { return Value{{"Id", "smsservice"}, {"ZilService", {{"MappingTable", std::move(rows)}}}}; }

std::string golden(const std::string& name) {
    std::ifstream in(test::TempInstallRoot::sourceDir() + "/tools/zil/tests/data/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An environment variable for the children started while it lives.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name); }
    const char* name;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ZilSubscribe, TheBmcTableBecomesClientRulesAndFollowsItsEvents) {
    test::ManagerProgramWorld w;
    BmcRedfish redfish{{.bmcToken = [&] { return w.simulator->state().bmcToken; }}};
    redfish.start();
    w.relayManager->answer("start", std::to_string(redfish.port()) + "\n");
    // Not supported at first: asked again after 60 s.
    redfish.script(RedfishRule::answer("GET", MANAGERS, 404, 2));
    // A member path ending in "/".
    redfish.setResource(MANAGERS, Value{{"Members", Value::array({Value{{"@odata.id", "/redfish/v1/Managers/1/"}}})}});
    redfish.setResource(
        SMS_SERVICE,
        table(Value::array(
            {Value{{"Id", 1}, {"VethPort", 5140}, {"ServerAddress", "10.0.0.9"}, {"ServerPort", 514}, {"ZilEnabled", true},
                   {"Enabled", true}},
             Value{{"Id", 2}, {"VethPort", 1620}, {"ServerAddress", "10.0.0.8"}, {"ServerPort", 162},
                   {"ZilEnabled", false}, {"Enabled", true}},
             Value{{"Id", 10}, {"VethPort", 6000}, {"ServerAddress", "h\u00f6st.example"}, {"ServerPort", 6000},
                   {"Enabled", false}}})));
    // A file of 0 bytes: the refresh writes the flag and the rules into it.
    w.world.root.write("tools/zil/zil.ini", "", 0640);
    const std::string zil = w.world.root.file("bin/zil");
    std::filesystem::copy_file(test::TempInstallRoot::buildDir() + "/tests/kelo_test_zil", zil,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(zil.c_str(), 0755);

    // The inventory timers collect for seconds at every start of the
    // collector service and play no part here.
    {
        Value timers = *JsonFile::load(w.world.root.file("config/Monitor.ini"));
        for (auto& [name, timer] : timers.items())
            if (name != "KeloToken" && name != "EventCheck") timer["enabled"] = false;
        JsonFile::store(w.world.root.file("config/Monitor.ini"), timers);
    }
    // The supervisor's start steps and checks wait seconds between passes.
    const ScopedEnv managerClock("MANAGER_TEST_CLOCK_FACTOR", "5");
    w.startManager();
    ASSERT_TRUE(test::eventually([&] { return w.simulator->state().registered; }, 120s)) << w.report();
    const ScopedEnv zilClock("ZIL_TEST_CLOCK_FACTOR", "60");
    const std::string out = w.world.root.file("log/zil-output.txt");
    const pid_t service = ::fork();
    if (service == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execl(zil.c_str(), zil.c_str(), nullptr);
        _exit(127);
    }
    struct Stop {
        pid_t pid;
        std::string program;
        ~Stop() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            for (pid_t task : test::pidsOf(program)) ::kill(task, SIGKILL);
        }
    } stop{service, zil};
    const auto zilLog = [&] { return w.world.root.exists("log/zil.log") ? w.world.root.read("log/zil.log") : std::string(); };
    const auto rules = [&] { return w.world.root.read("tools/zil/zil.ini"); };
    const auto report = [&] { return "zil.ini:\n" + rules() + "\nzil.log:\n" + zilLog() + "\n" + w.report(); };

    const std::string first = golden("subscribed-zil.ini");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(test::eventually([&] { return rules() == first; }, 120s)) << report();
    EXPECT_EQ(count(zilLog(), "subscribe register failed: bmc not support get url"), 1u) << zilLog();
    EXPECT_EQ(redfish.requests("GET", MANAGERS).size(), 3u);
    EXPECT_TRUE(zilLog().find("Subscribe register to Tarn successfully: " + SMS_SERVICE + ".") != std::string::npos);
    // The agent subscribed at the BMC to the resource for the service.
    bool subscribed = false;
    for (const auto& s : redfish.subscriptions())
        for (const Value& origin : s.body.value("OriginResources", Value::array()))
            if (origin.value("@odata.id", Value()) == SMS_SERVICE) subscribed = true;
    EXPECT_TRUE(subscribed);

    // The BMC changes row 1 and drops rows 2 and 10: their rules stay.
    redfish.setResource(SMS_SERVICE, table(Value::array({Value{{"Id", 1},
                                                               {"VethPort", 5141},
                                                               {"ServerAddress", "10.0.0.9"},
                                                               {"ServerPort", 514},
                                                               {"ZilEnabled", true},
                                                               {"Enabled", false}}})));
    const Value event{{"Events", Value::array({Value{{"EventType", "ResourceUpdated"},
                                                     {"OriginOfCondition", {{"@odata.id", SMS_SERVICE}}}}})}};
    EXPECT_EQ(redfish.pushToAgent(false, event).status, 200) << report();
    const std::string second = golden("updated-zil.ini");
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(test::eventually([&] { return rules() == second; }, 60s)) << report();
    EXPECT_NE(zilLog().find("Start refresh mapping table."), std::string::npos);

    // The collector service restarts and forgets the subscription: the
    // thread registers again.
    const pid_t monitor = w.only("Monitor");
    ASSERT_GT(monitor, 0) << w.processes("Monitor");
    ::kill(monitor, SIGKILL);
    ASSERT_TRUE(test::eventually(
        [&] { return zilLog().find("Zil registration information is lost, try to register again.") != std::string::npos; },
        120s))
        << report();
    EXPECT_TRUE(test::eventually(
        [&] { return count(zilLog(), "Subscribe register to Tarn successfully: " + SMS_SERVICE + ".") >= 2; }, 120s))
        << report();
}

}  // namespace
}  // namespace kelo
