// The cdev link for real, in a test world with a private /dev and the link
// modules' stand-ins: the collector service (real IPMI channel,
// registration, registry and network service) in cdev mode runs the real
// relay manager, which starts cdevrelay on the BMC simulator's relay end at
// /dev/net_cdev and a tcprelay for the BMC's Redfish port; a stand-in of
// that service (an echo) answers behind the BMC's end.
#include "native/relays/tests/RelayPrograms.h"
#include "sim/bmc/BmcRelayEnd.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace kelo {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kBmcPort = 40443;
constexpr uint16_t kMappedPort = 8881;
const std::string TOKEN(64, 'c');

// The shipped Kelo.ini with the settings of this world.
std::string keloIni(const std::string& shipped, const std::map<std::string, std::string>& settings) {
    std::istringstream in(shipped);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        const auto found = settings.find(line.substr(0, line.find('=')));
        text += (found == settings.end() ? line : found->first + "=" + found->second) + "\n";
    }
    return text;
}

// The pids of the running processes of a relay program of the root.
std::vector<pid_t> relaysOf(const test::TempInstallRoot& root, const std::string& program) {
    std::vector<pid_t> pids;
    const std::string path = root.file("bin/" + program);
    for (const auto& name : test::namesIn("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto exe = std::filesystem::read_symlink("/proc/" + name + "/exe", error);
        if (!error && exe.string() == path) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// A line through the mapped port comes back from the BMC's side.
bool served(const std::string& line) {
    const int fd = test::connectTcp(kMappedPort);
    if (fd < 0) return false;
    const bool sent = test::sendAll(fd, line);
    const std::string back = sent ? test::readUpTo(fd, line.size()) : std::string();
    ::close(fd);
    return back == line;
}

// kill -9 of a relay of the BMC's Redfish port: the registration's next
// check sees it, says why in the log, and the port serves again; a killed
// cdevrelay is started again with the port's relay.
TEST(CdevLink, AKilledRelayOfTheBmcPortIsStartedAgainAndThePortServes) {
    test::TestNamespaceOptions options;
    options.privateDev = true;
    options.linkModules = true;
    options.accounts = {{"kelo-agent", 4321, 4321, {}}};
    test::expectPassed(test::TestNamespace(options).run([] {
        test::TempInstallRoot root;
        test::installRelayPrograms(root);
        test::TempDir dir{"/tmp/kcl-"};
        const std::string socketPath = dir.file("bmc.sock");
        root.write("config/Kelo.ini", keloIni(root.read("config/Kelo.ini"), {{"Kelo_cdev", socketPath},
                                                                            {"Kelo_network_type", "cdev"},
                                                                            {"Kelo_user", "kelo-agent"},
                                                                            {"Kelo_http_server_ip", "127.0.0.1"}}),
                   0644);
        sim::BmcSimulator simulator(socketPath);
        simulator.start();
        sim::BmcRelayEnd end(simulator, "/dev/net_cdev", sim::RelayFraming::Messages);
        end.start();
        test::EchoServer redfish;
        simulator.updateState([&](sim::BmcState& state) {
            state.relayPorts[kBmcPort] = {sim::RelayPort::Answer::Accept, {}, redfish.port(), false};
        });
        const std::string toolDir = root.file("fake-tools");
        test::RecordingTool modinfo(toolDir + "/modinfo");

        const std::string program = root.file("bin/kelo_bmclink_collector");
        std::filesystem::copy_file(test::TempInstallRoot::buildDir() + "/tests/kelo_bmclink_collector", program,
                                   std::filesystem::copy_options::overwrite_existing);
        test::ChildProcess collector({program, TOKEN, toolDir});
        const auto line = collector.readLine(120s);
        ASSERT_TRUE(line && line->rfind("[0,", 0) == 0) << line.value_or("<none>");
        ASSERT_TRUE(test::eventually([] { return served("before\n"); }, 60s));

        const auto logText = [&] {
            std::string text;
            for (const auto& name : test::namesIn(root.file("log")))
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) text += root.read("log/" + name);
            return text;
        };
        const auto count = [](const std::string& text, const std::string& part) {
            size_t found = 0;
            for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
            return found;
        };
        const std::string again = "The BMC's port 40443 is mapped to local port 8881 again.";
        size_t round = 0;
        for (const std::string relay : {"tcprelay", "cdevrelay"}) {
            SCOPED_TRACE(relay);
            const std::vector<pid_t> running = relaysOf(root, relay);
            ASSERT_EQ(running.size(), 1u);
            ASSERT_EQ(::kill(running[0], SIGKILL), 0);
            // Mapped again (and its new relays kept) before the next kill.
            ASSERT_TRUE(test::eventually([&] { return count(logText(), again) > round; }, 90s)) << logText();
            ++round;
            EXPECT_TRUE(served("after " + relay + "\n"));
            const std::string said = "The " + relay + " (process " + std::to_string(running[0]) +
                                     ") of local port 8881, the BMC's port 40443, ended; the port is mapped again.";
            EXPECT_EQ(count(logText(), said), 1u) << logText();
            EXPECT_EQ(relaysOf(root, relay).size(), 1u);
        }
        EXPECT_EQ(relaysOf(root, "tcprelay").size(), 1u);
    }));
}

}  // namespace
}  // namespace kelo
