// The network service against a recording relay manager at
// <install root>/bin/manager.
#include "lib/Linux/bmc/NetworkService.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/StandInRelay.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace kelo {
namespace {

// The members are built in declaration order: the manager's path comes from root, so root has to
// be declared first and outlives the tool that stands in it. The one service is used throughout a
// test, while the configuration and the manager's answers change around it.
class NetworkServiceTest : public ::testing::Test {
protected:
    // The type may change between two calls on the same service: ModeWordsByCall relies on the new
    // type being seen without a new service.
    void setType(const std::string& type) { CommonMethods::setIniFieldValue("Kelo_System", "Kelo_network_type", type); }

    test::TempInstallRoot root;
    test::RecordingTool manager{root.file("bin/manager")};
    Linux::NetworkService service;
};

TEST_F(NetworkServiceTest, SwitchThenStartGivesTheLocalPort) {
    setType("cdev");
    manager.answer("start", "8881\n");
    EXPECT_EQ(service.setupNtkService(true, false, 40443, true), Value::array({0, "8881"}));
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"switch cdev", "start 40443 tcp cdev"}));
}

TEST_F(NetworkServiceTest, ModeWordsByCall) {
    struct Case {
        const char* name;
        std::string configured;
        Value isTcp, isStop, port, switchToCdev;
        std::vector<std::string> calls;
        Value result;
    };
    // A null Value stands for a port or a switch that the caller did not give.
    const Value n;
    // The mode word follows the configured type only in a call that also switches. With "usb"
    // configured and no switch the manager still gets "start 623 udp veth". Without a port nothing
    // is started or stopped and the text is "OK".
    const std::vector<Case> cases = {
        {"stop in veth", "veth", true, true, 40443, false, {"switch veth", "stop 40443 tcp veth"}, Value::array({0, ""})},
        {"usb switches to usb", "usb", true, false, 40443, true, {"switch usb", "start 40443 tcp usb"},
         Value::array({0, "9000"})},
        {"no switch keeps veth", "usb", false, false, "623", n, {"start 623 udp veth"}, Value::array({0, "9000"})},
        {"switch only", "cdev", true, false, n, true, {"switch cdev"}, Value::array({0, "OK"})},
        {"nothing asked", "cdev", true, false, n, n, {}, Value::array({0, "OK"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setType(c.configured);
        // The recorder keeps its calls over the loop, so each case would otherwise also see those
        // of the cases before it.
        manager.clearCalls();
        // The blanks and the newline around 9000 must be gone from the result, which the cases
        // give as "9000".
        manager.answer("start", " 9000 \n");
        manager.answer("stop", "");
        EXPECT_EQ(service.setupNtkService(c.isTcp, c.isStop, c.port, c.switchToCdev), c.result);
        EXPECT_EQ(manager.calls(), c.calls);
    }
}

TEST_F(NetworkServiceTest, Failures) {
    setType("cdev");
    // A failed switch ends the call: code 1 comes back and no start follows, so the switch is the
    // only recorded call.
    manager.fail("switch", "modprobe: FATAL");
    EXPECT_EQ(service.setupNtkService(true, false, 40443, true), Value::array({1, "Failed to switch command"}));
    EXPECT_EQ(manager.calls(), std::vector<std::string>{"switch cdev"});

    manager.clearCalls();
    manager.fail("start", "no relay");
    // No switch is asked for here, so the failure set for it above plays no part. A failed start
    // keeps code 0 and shows only as an empty port, unlike a failed switch.
    EXPECT_EQ(service.setupNtkService(true, false, 40443), Value::array({0, ""}));

    // A port the manager could not take never reaches it.
    manager.clearCalls();
    // An option-like word, numbers outside 1 to 65535, a number with a letter behind it and a
    // fraction. Their result equals that of a failed start, so only the empty call list proves
    // that the manager was not run.
    for (const Value& port : {Value("--help"), Value(0), Value(70000), Value(-1), Value("12a"), Value(1.5)}) {
        EXPECT_EQ(service.setupNtkService(true, false, port), Value::array({0, ""})) << port;
    }
    EXPECT_TRUE(manager.calls().empty());

    // Without the program the result is null, not an array with an error code, so callers have to
    // tell the two apart.
    std::filesystem::remove(root.file("bin/manager"));
    EXPECT_TRUE(service.setupNtkService(true, false, 40443, true).is_null());
}

// Builds one row under the header's columns, 16, 6, 12 and 12 characters wide. An empty request
// port, as for cdevrelay, leaves blanks, so that row has one word fewer than the others.
std::string listLine(const std::string& kind, int64_t pid, const std::string& listen, const std::string& request) {
    char line[128];
    std::snprintf(line, sizeof line, "%-16s %-6lld %-12s %-12s\n", kind.c_str(), static_cast<long long>(pid),
                  listen.c_str(), request.c_str());
    return line;
}

// The relays of a mapped port come from the manager's own list: the port's
// relay (by kind, listen and request port) and cdevrelay, each that runs.
TEST_F(NetworkServiceTest, MappedRelaysFromTheManagersList) {
    test::StandInRelay cdev("cdevrelay"), tcp("tcprelay"), udp("udprelay"), other("tcprelay"), gone("tcprelay");
    // The pid is taken while the relay still runs; the list below then names a process that has
    // ended.
    const int64_t goneId = gone.relay().pid;
    gone.end();
    const std::string header = "CMD              PID    LISTEN-PORT  REQUEST-PORT\n";
    // Three rows must be passed over for a TCP request to 40443 at 8881: one relay has ended, one
    // serves request port 623, and one has the right ports but is udprelay.
    manager.answer("list", header + listLine("cdevrelay", cdev.relay().pid, "8880", "") +
                               listLine("tcprelay", goneId, "8883", "40443") +
                               listLine("tcprelay", tcp.relay().pid, "8881", "40443") +
                               listLine("tcprelay", other.relay().pid, "8882", "623") +
                               listLine("udprelay", udp.relay().pid, "8881", "40443"));
    // The kind follows the protocol flag, and cdevrelay comes first in the result. The request
    // port may be a number or a string.
    EXPECT_EQ(service.mappedRelays(true, 40443, "8881"), (MappedRelays{cdev.relay(), tcp.relay()}));
    EXPECT_EQ(service.mappedRelays(false, "40443", "8881"), (MappedRelays{cdev.relay(), udp.relay()}));
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"list", "list"}));
    // A port's relay without its cdevrelay: the missing one counts as ended.
    manager.answer("list", header + listLine("tcprelay", tcp.relay().pid, "8881", "40443"));
    const MappedRelays alone = service.mappedRelays(true, 40443, "8881");
    // Pid 0 marks the place of the cdevrelay that is not in the list, and endedRelay picks out
    // that entry.
    EXPECT_EQ(alone, (MappedRelays{tcp.relay(), {"cdevrelay", 0, ""}}));
    EXPECT_EQ(endedRelay(alone), (MappedRelay{"cdevrelay", 0, ""}));
    // Nothing to watch: the port's relay not listed (or gone), a failed
    // list, a port the manager would refuse.
    EXPECT_TRUE(service.mappedRelays(true, 40443, "8883").empty());
    EXPECT_TRUE(service.mappedRelays(true, 40443, "9999").empty());
    manager.fail("list", "Only root can run this program.", 127);
    EXPECT_TRUE(service.mappedRelays(true, 40443, "8881").empty());
    manager.clearCalls();
    // The port is checked before the list is asked for, so the manager records no call.
    EXPECT_TRUE(service.mappedRelays(true, "4x", "8881").empty());
    EXPECT_TRUE(manager.calls().empty());
}

// The base service is its own object and answers null or empty, even though a working manager is
// installed in this root.
TEST_F(NetworkServiceTest, NeutralServiceHasNoManager) {
    kelo::NetworkService neutral;
    EXPECT_EQ(&neutral.createObject(), &neutral);
    EXPECT_TRUE(neutral.setupNtkService(true, false, 40443, true).is_null());
    EXPECT_TRUE(neutral.mappedRelays(true, 40443, "8881").empty());
    EXPECT_TRUE(manager.calls().empty());
}

}  // namespace
}  // namespace kelo
