// The veth link for real: two network namespaces joined by a veth pair, the
// agent's end named "veth" with the link address, the BMC's end in the other.
// The collector service (real IPMI channel, registration, registry and
// dispatcher) selects the network mode with the BMC simulator and the relay
// manager, registers the agent's address, and the Redfish server it tells
// "veth" is reachable from the BMC's namespace on that address.
#include "bin/RedfishServer/tests/RedfishProgramWorld.h"
#include "lib/common/bmc/Register.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using sim::Command;

TEST(VethLink, ModeSelectedRegisteredAndRedfishReachableOnTheLinkAddress) {
    test::VethPair pair;
    ASSERT_EQ(test::ip({"-n", pair.agent(), "-6", "addr", "add", "fe80::2/64", "dev", "veth", "nodad"}), 0);
    ASSERT_EQ(test::ip({"-n", pair.bmc(), "-6", "addr", "add", "fe80::1/64", "dev", "bmc0", "nodad"}), 0);
    const std::string socketDir = [] {
        std::string pattern = "/tmp/kvl-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    const std::string socketPath = socketDir + "/bmc.sock";
    sim::BmcSimulator simulator(socketPath);
    simulator.updateState([](sim::BmcState& s) {
        s.bmcIpv6 = true;
        s.bmcAddress = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        s.networkMode = 1;  // the BMC is in cdev mode and must be told veth
    });
    simulator.start();

    test::RedfishProgramWorld world(pair.agent());
    world.settings["Kelo_http_server_ip"] = "fe80::2";
    world.settings["Kelo_cdev"] = socketPath;
    world.settings["Kelo_network_type"] = "veth";
    world.host = "[fe80::2%25veth]";
    world.writeSettings();
    const std::string toolDir = world.root.file("fake-tools");
    test::RecordingTool modinfo(toolDir + "/modinfo");
    test::RecordingTool manager(world.root.file("bin/manager"));

    const std::string program = world.root.file("bin/kelo_bmclink_collector");
    std::filesystem::copy_file(test::TempInstallRoot::buildDir() + "/tests/kelo_bmclink_collector", program,
                               std::filesystem::copy_options::overwrite_existing);
    world.collector = std::make_unique<test::ChildProcess>(world.wrap({program, world.TOKEN, toolDir}));
    const auto line = world.collector->readLine(30s);
    ASSERT_TRUE(line && line->rfind("[0,", 0) == 0) << line.value_or("<none>");

    // The mode: the driver is there, the BMC is switched to veth, the relay
    // manager switches the drivers and stops forwarding the BMC's port.
    EXPECT_EQ(modinfo.calls(), std::vector<std::string>{"lnk_cdevnet"});
    EXPECT_EQ(simulator.received(Command::ModeQuery).size(), 1u);
    const auto modeSet = simulator.received(Command::ModeSet);
    ASSERT_EQ(modeSet.size(), 1u);
    EXPECT_EQ(modeSet[0].bytes[9], 0);
    EXPECT_EQ(simulator.state().networkMode, 0);
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"switch veth", "stop 40443 tcp veth"}));

    // The Redfish server learns veth from the registration and binds the
    // link address; the BMC's side reaches it there.
    ASSERT_TRUE(world.startServer()) << world.report();
    kelo::Command curl = {"/usr/bin/ip", "netns", "exec", pair.bmc(), "/usr/bin/curl", "-skg", "--max-time", "20",
                    "-o", "/dev/null", "-w", "%{http_code}",
                    "https://[fe80::2%25bmc0]:" + std::to_string(world.httpPort) + "/redfish/v1/odata"};
    CommandOptions options;
    options.timeout = 30;
    EXPECT_EQ(CommandManage::execCommand(curl, std::nullopt, false, {}, options), ResultPair(0, "401"));
    curl.insert(curl.begin() + 6, {"-H", "X-Auth-Token: " + world.TOKEN});
    EXPECT_EQ(CommandManage::execCommand(curl, std::nullopt, false, {}, options), ResultPair(0, "200"));
    // Not on the agent's loopback: the server serves the link only.
    const auto loopback = world.curl({"-o", "/dev/null", "https://127.0.0.1:" + std::to_string(world.httpPort) + "/"});
    EXPECT_EQ(loopback.status, 0);

    // The registration told the BMC that address, port and protocol.
    ASSERT_TRUE(test::eventually([&] { return simulator.state().registered; }, 20s));
    const auto state = simulator.state();
    const std::vector<uint8_t> linkAddress{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(std::vector<uint8_t>(state.agentAddress.begin(), state.agentAddress.end()), linkAddress);
    EXPECT_EQ(state.agentPort, world.httpPort);
    EXPECT_EQ(state.registerFlags, Register::FLAG_IPV6 | Register::FLAG_HTTPS);

    world.server.reset();
    world.collector.reset();
    simulator.stop();
    std::filesystem::remove_all(socketDir);
}

}  // namespace
}  // namespace kelo
