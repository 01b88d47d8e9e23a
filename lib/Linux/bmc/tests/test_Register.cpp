// The registration against the BMC simulator over the real IPMI channel:
// register, heartbeat, missed heartbeats, offline silence, a BMC restart,
// unregister on stop, the cdev mode with the relay manager, and the release
// of the BMC's USB partition.
#include "lib/Linux/bmc/Register.h"

#include "lib/Linux/bmc/CharDevice.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/ClockSteps.h"
#include "testsupport/FakeRegistrationPeers.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using sim::Behaviour;
using sim::BmcSimulator;
using sim::Command;

// The search path set in SetUp is shared by the whole process. TearDown puts this list back, so
// that later tests don't search a directory that is gone with its fixture.
const std::vector<std::string> DEFAULT_TOOL_PATH = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                    "/usr/bin",       "/sbin",           "/bin"};

// Runs a real registration and a real channel against the simulator, with fakes for the peers. Two
// clocks are in play: the registration sleeps on the fake clock, which moves only when a test
// advances it, while the channel runs on a scaled clock that moves by itself. A test therefore
// advances the fake clock for periods and waits in real time for the answers.
class RegisterWorld : public ::testing::Test {
protected:
    // The peers are process-wide, so they are set before a registration can use them. A test that
    // wants another network type sets it before startAll, since the mode is selected during the
    // start.
    void SetUp() override {
        setConfig("Kelo_http_server_ip", "169.254.0.2");
        setConfig("Kelo_network_type", "veth");
        std::filesystem::create_directories(toolDir);
        // The fake tools come first and hide system tools of the same name; the other two
        // directories still serve the rest.
        CommandManage::setToolSearchPath({toolDir, "/usr/bin", "/bin"});
        setAgentSharedState(shared);
        setBmcRestClient(rest);
        setBmcSubscriptions(subscriptions);
        rest->setAnswer([](const Value&) { return BmcRestResponse{201, ""}; });
        simulator.start();
    }
    // The registration is stopped first, because its thread uses regInfo, the channel and the
    // peers, and its stop still sends a frame to the BMC. Some tests have already stopped it and
    // others never started it, so stopRequest must bear both.
    void TearDown() override {
        if (registration) registration->stopRequest();
        registration.reset();
        regInfo.reset();
        if (channel) channel->stopRequest();
        channel.reset();
        setAgentSharedState(nullptr);
        setBmcRestClient(nullptr);
        setBmcSubscriptions(nullptr);
        CommandManage::setToolSearchPath(DEFAULT_TOOL_PATH);
    }

    void setConfig(const std::string& key, const std::string& value) {
        CommonMethods::setIniFieldValue("Kelo_System", key, value);
    }

    // Returns once the simulator has accepted the connection, so the first command of the
    // registration finds a peer.
    void startChannel() {
        channel = std::make_shared<Linux::CharDevice>(CharDeviceSettings{socketPath, "cdev"}, channelClock);
        ASSERT_EQ(channel->startRequest().code, 200);
        ASSERT_TRUE(simulator.waitForConnections(1, 5s));
    }

    // RegInfo and Register need each other. RegInfo is built first with callbacks that look up the
    // registration when they are called, and Register then gets a pointer to the finished RegInfo.
    // The callbacks must not run before this method returns. Nothing is started here, so tests can
    // also call the partition methods directly.
    Linux::Register& makeRegistration(Linux::Register::PartitionPaths paths = {}) {
        RegInfo::Context infoContext;
        infoContext.clock = &clock;
        infoContext.isBmcV3 = [] { return true; };
        // Captures this and not the registration pointer, which is not set yet at this point.
        infoContext.registration = [this] {
            return std::make_pair(registration->heartStatus(), registration->registered());
        };
        infoContext.initNetworkMode = [this] { return registration->initNetworkMode(); };
        regInfo = std::make_unique<RegInfo>(infoContext);
        Register::Context context;
        context.clock = &clock;
        context.regInfo = regInfo.get();
        context.ifcfgVethFile = root.file("ifcfg-veth");
        // Only the info file gets a default here, inside the temporary root; the other paths stay
        // as the caller gave them.
        if (paths.infoFilePath.empty()) paths.infoFilePath = root.file("log/partition_info");
        registration = std::make_unique<Linux::Register>(context, paths);
        return *registration;
    }

    // Starts the state service and the registration, as the collector
    // service does.
    Linux::Register& startAll(Linux::Register::PartitionPaths paths = {}) {
        // The order matters: the state service selects the network mode through the registration
        // and talks to the BMC for it, so the channel must be up and the registration built before
        // regInfo starts. The registration's thread comes last.
        startChannel();
        Linux::Register& r = makeRegistration(std::move(paths));
        EXPECT_EQ(regInfo->startRequest(), ResultPair(200, "OK"));
        EXPECT_EQ(r.startRequest(), ResultPair(200, "OK"));
        return r;
    }

    // Waits until the registration thread (alone) sleeps on the fake clock,
    // then moves the clock on.
    void step(Clock::Duration d) {
        // If the clock moved before the thread went to sleep, the thread could begin its wait at
        // the later time and the step would be lost.
        ASSERT_TRUE(clock.awaitSleepers(1));
        clock.advance(d);
    }

    // Moves the clock in small steps until the condition holds. It checks before each step, so the
    // clock does not move on once the condition is met. With the defaults it gives up after 2000 s
    // of fake time, which takes at least 4 s of real time. If nothing sleeps on the clock any
    // more, the condition is checked one last time.
    template <class Pred>
    bool stepUntil(Pred done, Clock::Duration d = 1s, int maxSteps = 2000) {
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            if (!clock.awaitSleepers(1)) return done();
            clock.advance(d);
            // Real time for the woken thread to talk to the simulator.
            std::this_thread::sleep_for(2ms);
        }
        return done();
    }

    int heartbeats() const { return simulator.state().heartbeatCount; }

    // The registration thread answered a heartbeat and sleeps again.
    void registeredAndSettled() {
        // The waits follow the thread's own order: registered, white list posted, subscription
        // looked at. Tests that clear the recorded calls or count them from here need those
        // actions behind them.
        ASSERT_TRUE(test::eventually([&] { return registration->registered(); }));
        // The white list was posted: the actions after registration are done.
        ASSERT_TRUE(test::eventually([&] { return rest->count("request") >= 1; }));
        ASSERT_TRUE(test::eventually([&] { return subscriptions->count("isNeedSubscribe") >= 1; }));
    }

    // Several members are initialised from earlier ones: toolDir from root, socketPath from dir
    // and the simulator from socketPath. Moving one above its source would read an object that is
    // not built yet.
    test::TempInstallRoot root;
    std::string toolDir = root.file("fake-tools");
    test::TempDir dir{"/tmp/kreg-"};
    std::string socketPath = dir.file("bmc.sock");
    BmcSimulator simulator{socketPath};
    test::ScaledClock channelClock{10};  // send time-outs of 0.5 s
    FakeClock clock;
    std::shared_ptr<Linux::CharDevice> channel;
    std::shared_ptr<test::FakeAgentSharedState> shared = std::make_shared<test::FakeAgentSharedState>();
    std::shared_ptr<test::FakeBmcRestClient> rest = std::make_shared<test::FakeBmcRestClient>();
    std::shared_ptr<test::FakeBmcSubscriptions> subscriptions = std::make_shared<test::FakeBmcSubscriptions>();
    std::unique_ptr<RegInfo> regInfo;
    // Declared after the clock and regInfo, so it is destroyed before them; it holds plain
    // pointers to both.
    std::unique_ptr<Linux::Register> registration;
};

TEST_F(RegisterWorld, RegistersHeartbeatsEveryPeriodAndUnregistersOnStop) {
    Linux::Register& r = startAll();
    registeredAndSettled();
    const auto state = simulator.state();
    EXPECT_TRUE(state.registered);
    EXPECT_EQ(state.registerCount, 1);
    // In veth mode the HTTPS flag stands alone; the cdev test expects a second flag beside it.
    EXPECT_EQ(state.registerFlags, Register::FLAG_HTTPS);
    EXPECT_EQ(state.agentPort, 8090);
    EXPECT_EQ((std::vector<uint8_t>(state.agentAddress.begin(), state.agentAddress.begin() + 4)),
              (std::vector<uint8_t>{169, 254, 0, 2}));
    EXPECT_EQ(r.isVethMode(), true);
    EXPECT_EQ(regInfo->getRegInfo()["TarnIpStr"], "169.254.0.1");
    EXPECT_EQ(regInfo->getRegInfo()["TarnPortStr"], "40443");
    EXPECT_EQ(shared->calls("setTARNRegInfo").back(),
              Value::array({"setTARNRegInfo", {{"registered", true}, {"offline", false}}}));
    EXPECT_EQ(shared->calls("setTARNSmsInfo").back(), Value::array({"setTARNSmsInfo", {"Sms", "1"}}));

    // One heartbeat per 5 s of the registration's clock, not more.
    for (int i = 1; i <= 3; ++i) {
        step(5s);
        ASSERT_TRUE(test::eventually([&] { return heartbeats() == i; }));
        // Once the thread sleeps again it has finished this round, so a second heartbeat in the
        // same period would show in the count below.
        ASSERT_TRUE(clock.awaitSleepers(1));
        EXPECT_EQ(heartbeats(), i);
    }
    EXPECT_EQ(r.heartStatus(), 1);
    const auto heartbeat = simulator.received(Command::Heartbeat).back().bytes;
    // Byte 6 of the heartbeat frame carries the id that the simulator holds as swId.
    EXPECT_EQ(heartbeat[6], state.swId);

    // The white list went to the BMC's address with the BMC's token.
    const Value post = rest->calls("request").front();
    EXPECT_EQ(post, Value::array({"request", "POST", "169.254.0.1", "40443", "/redfish/v1/Sms/1/URIWhiteList",
                                  r.getWhiteURLList().second, simulator.state().bmcToken, 10000}));
    // Old subscriptions are deleted before the new one is posted; the other way round the new one
    // could be deleted with them.
    EXPECT_EQ(subscriptions->calls()[0], Value::array({"delHistorySubscription"}));
    EXPECT_EQ(subscriptions->calls()[1], Value::array({"postSubscribeRegister", false}));

    EXPECT_EQ(r.stopRequest(), ResultPair(200, "OK"));
    // Checked without waiting: stopRequest may return only after the BMC has been told.
    EXPECT_FALSE(simulator.state().registered);
    EXPECT_EQ(simulator.state().unregisterCount, 1);
    const auto frames = simulator.received();
    // Leaving uses the Register command too, with 0 in byte 10, so a count of Register frames
    // includes unregistrations.
    EXPECT_EQ(frames.back().command, Command::Register);
    EXPECT_EQ(frames.back().bytes[10], 0);
}

TEST_F(RegisterWorld, SilentBmcMissesHeartbeatsUntilItAnswersAgain) {
    Linux::Register& r = startAll();
    registeredAndSettled();
    step(5s);
    ASSERT_TRUE(test::eventually([&] { return r.heartStatus() == 1; }));
    // The status turns before its log line is written; once the thread
    // sleeps again, that line is behind it and stays out of the capture.
    ASSERT_TRUE(clock.awaitSleepers(1));

    test::LogCapture logs;
    // The heartbeat above was answered; the next two get no answer and the fourth gets one again.
    simulator.script(Command::Heartbeat, Behaviour::silence().count(2));
    step(5s);
    ASSERT_TRUE(test::eventually([&] { return r.heartStatus() == 0; }));
    step(5s);
    // The status is already 0 after the first miss and can't show the second. The frames do: one
    // answered and two silent make 3.
    ASSERT_TRUE(test::eventually([&] { return simulator.received(Command::Heartbeat).size() == 3; }));
    // Still registered: missed heartbeats only change the status.
    EXPECT_TRUE(r.registered());
    step(5s);
    ASSERT_TRUE(test::eventually([&] { return r.heartStatus() == 1; }));
    // Two heartbeats were missed but the line comes once, since it is written when the status
    // changes and not for each miss.
    EXPECT_EQ(logs.count("Heart beat is missed."), 1u);
    EXPECT_EQ(logs.count("Heart beat is recovered."), 1u);
    EXPECT_EQ(simulator.state().registerCount, 1);
}

TEST_F(RegisterWorld, OfflineAnswerUnregistersAndStaysSilentForFiveMinutes) {
    Linux::Register& r = startAll();
    registeredAndSettled();
    // Drops the calls made during registration, so that the counts below start from zero.
    subscriptions->clear();
    // Only one heartbeat is answered this way, so the registration after the pause meets a BMC
    // that behaves normally again.
    simulator.script(Command::Heartbeat, Behaviour::offline().once());
    step(5s);
    ASSERT_TRUE(test::eventually([&] { return simulator.state().unregisterCount == 1; }));
    ASSERT_TRUE(test::eventually([&] { return subscriptions->count("setDoneGetBMCAlert") == 1; }));
    EXPECT_FALSE(r.registered());
    // The offline flag tells this case from a BMC restart, which publishes false for both values.
    EXPECT_EQ(shared->calls("setTARNRegInfo").back(),
              Value::array({"setTARNRegInfo", {{"registered", false}, {"offline", true}}}));
    // After the unregistration the BMC's address is forgotten and the
    // dispatcher's subscription cleared.
    ASSERT_TRUE(test::eventually([&] { return shared->count("setEventReportConf") == 1; }));
    EXPECT_EQ(regInfo->getRegInfo()["TarnIpStr"], "");
    EXPECT_EQ(subscriptions->calls("setDoneGetBMCAlert").back(), Value::array({"setDoneGetBMCAlert", false}));

    const size_t framesBefore = simulator.received().size();
    // The pause is 300 s: after 299 s no frame of any kind may have been sent, and the one second
    // more brings the registration.
    step(299s);
    ASSERT_TRUE(clock.awaitSleepers(1));
    // Real time for a stray frame to arrive; without it the count could be read too early and pass
    // by chance.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(simulator.received().size(), framesBefore);
    step(1s);
    ASSERT_TRUE(test::eventually([&] { return simulator.state().registerCount == 2; }));
    ASSERT_TRUE(test::eventually([&] { return r.registered(); }));
    EXPECT_EQ(shared->calls("setTARNRegInfo").back(),
              Value::array({"setTARNRegInfo", {{"registered", true}, {"offline", false}}}));
}

TEST_F(RegisterWorld, BmcRestartIsFollowedByARegistration) {
    Linux::Register& r = startAll();
    registeredAndSettled();
    // The heartbeat is still answered, but with state 0, which the registration takes as a
    // restarted BMC: it unregisters and tries again.
    simulator.updateState([](sim::BmcState& s) { s.bmcState = 0; });
    step(5s);
    ASSERT_TRUE(test::eventually([&] { return simulator.state().unregisterCount == 1; }));
    ASSERT_TRUE(test::eventually([&] { return !r.registered(); }));
    EXPECT_EQ(shared->calls("setTARNRegInfo").back(),
              Value::array({"setTARNRegInfo", {{"registered", false}, {"offline", false}}}));
    // The next attempt comes after 30 s.
    step(29s);
    ASSERT_TRUE(clock.awaitSleepers(1));
    // After 29 of the 30 s there is still only the first registration.
    EXPECT_EQ(simulator.state().registerCount, 1);
    ASSERT_TRUE(stepUntil([&] { return simulator.state().registerCount == 2; }));
    ASSERT_TRUE(test::eventually([&] { return r.registered(); }));
    // The new registration has set the state back to 1; with 0 left there, the next heartbeat
    // would look like another restart.
    EXPECT_EQ(simulator.state().bmcState, 1);
    // The white list is posted again after the new registration.
    ASSERT_TRUE(test::eventually([&] { return rest->count("request") == 2; }));
}

TEST_F(RegisterWorld, NoSmsIdNoRegistrationAndTheStopEndsTheTries) {
    simulator.script(Command::SmsId, Behaviour::fail());
    Linux::Register& r = startAll();
    // Three requests show that a failed id is asked for again and does not end the thread.
    ASSERT_TRUE(stepUntil([&] { return simulator.received(Command::SmsId).size() >= 3; }));
    // This has to be checked before the stop, because the unregistration is sent as a Register
    // frame as well.
    EXPECT_EQ(simulator.received(Command::Register).size(), 0u);
    EXPECT_EQ(r.stopRequest(), ResultPair(200, "OK"));
    // The stop still tells the BMC.
    EXPECT_EQ(simulator.state().unregisterCount, 1);
}

TEST_F(RegisterWorld, AlertSubscriptionAfterRegistration) {
    // Set before the start, since the registration thread reads it as soon as it has registered.
    subscriptions->needSubscribe = true;
    subscriptions->alertSubscribeSucceeds = false;
    startAll();
    registeredAndSettled();
    // The first call is the one each registration makes with false, the second is the first try
    // for alerts. With two more tries the count ends at 4.
    ASSERT_TRUE(test::eventually([&] { return subscriptions->count("postSubscribeRegister") == 2; }));
    // Three tries, 60 s apart; the heartbeat thread sleeps too, so the clock
    // is moved until all three were made, for as long as the thread needs
    // in real time (a count of steps would depend on its speed).
    EXPECT_TRUE(test::advanceUntil(clock, [&] { return subscriptions->count("postSubscribeRegister") >= 4; }, 1s));
    EXPECT_EQ(subscriptions->count("postSubscribeRegister"), 4u);
    // The health events are handled once, not once per try, although no try succeeds.
    EXPECT_EQ(subscriptions->count("handleHealthEvent"), 1u);
    EXPECT_EQ(subscriptions->calls("setDoneGetBMCAlert").front(), Value::array({"setDoneGetBMCAlert", true}));
}

// ================================================================ cdev mode

TEST_F(RegisterWorld, CdevModeRunsTheRelayManagerAndReachesTheBmcLocally) {
    setConfig("Kelo_network_type", "cdev");
    // Both tools must be in place before the start, which looks for the kernel module through
    // modinfo and then runs the manager.
    test::RecordingTool modinfo(toolDir + "/modinfo");
    test::RecordingTool manager(root.file("bin/manager"));
    manager.answer("start", "8881\n");
    Linux::Register& r = startAll();
    EXPECT_EQ(modinfo.calls(), std::vector<std::string>{"lnk_cdevnet"});
    // The relays that carry the port come from the manager's own list.
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"switch cdev", "start 40443 tcp cdev", "list"}));
    EXPECT_EQ(simulator.state().networkMode, 1);
    EXPECT_EQ(simulator.received(Command::ModeSet).size(), 1u);
    EXPECT_EQ(r.isVethMode(), false);
    // The manager's answer "8881\n" has become the number 8881, the local port that stands for the
    // BMC's 40443.
    EXPECT_EQ(r.BMCHttpPortMapped(), 8881);

    registeredAndSettled();
    EXPECT_EQ(simulator.state().registerFlags, Register::FLAG_HTTPS | Register::FLAG_CDEV);
    // In cdev mode the published address is the local end of the relay, and requests such as the
    // white list go there too.
    EXPECT_EQ(regInfo->getRegInfo()["TarnIpStr"], "127.0.0.1");
    EXPECT_EQ(regInfo->getRegInfo()["TarnPortStr"], "8881");
    EXPECT_EQ(rest->calls("request").front()[2], "127.0.0.1");

    EXPECT_EQ(r.stopRequest(), ResultPair(200, "OK"));
    // The stop does not switch modes, so the manager gets the mode word "veth" although cdev is
    // configured.
    EXPECT_EQ(manager.calls().back(), "stop 40443 tcp veth");
}

TEST_F(RegisterWorld, CdevRefusedByTheBmcFailsTheStart) {
    setConfig("Kelo_network_type", "cdev");
    test::RecordingTool modinfo(toolDir + "/modinfo");
    test::RecordingTool manager(root.file("bin/manager"));
    simulator.updateState([](sim::BmcState& s) { s.cdevSupported = false; });
    startChannel();
    makeRegistration();
    // The start fails in regInfo, which runs the mode selection, so the registration itself is not
    // started; startAll would not fit, as it expects success. The BMC refuses before the manager
    // is run, so no relay is left behind.
    EXPECT_EQ(regInfo->startRequest(),
              ResultPair(400, "Failed to setup network, CDEV mode is not supported by Tarn"));
    EXPECT_TRUE(manager.calls().empty());
}

TEST_F(RegisterWorld, AutoModeFallsBackToVethAndRepeatsTheSelection) {
    setConfig("Kelo_network_type", "auto");
    test::RecordingTool modinfo(toolDir + "/modinfo");
    test::RecordingTool manager(root.file("bin/manager"));
    manager.answer("start", "8881\n");
    Linux::Register& r = startAll();
    registeredAndSettled();
    EXPECT_EQ(r.NetworkType(), std::optional<std::string>("auto"));
    // With both the module and the BMC's support in place, "auto" selects cdev first.
    EXPECT_EQ(r.isVethMode(), false);
    // The BMC loses its cdev mode and restarts: the next registration selects
    // veth and asks for a restart of the Redfish server.
    simulator.updateState([](sim::BmcState& s) {
        s.cdevSupported = false;
        s.bmcState = 0;
    });
    // The steps cover the heartbeat that sees state 0, the unregistration and the 30 s wait before
    // the next attempt.
    ASSERT_TRUE(stepUntil([&] { return simulator.state().registerCount == 2; }));
    EXPECT_EQ(r.isVethMode(), true);
    // The count is 1 after two selections: the first one does not ask for a restart, the change
    // from cdev to veth does.
    EXPECT_EQ(shared->count("setRestartRedfishInfo"), 1u);
    EXPECT_EQ(simulator.state().registerFlags, Register::FLAG_HTTPS);
    EXPECT_EQ(manager.calls().back(), "stop 40443 tcp veth");
}

// ================================================================ USB partition

class UsbPartitionTest : public RegisterWorld {
protected:
    // Builds a small copy of the kernel's block device tree and mount table below the root, so
    // that the checks on the device and its mount point run without a real USB device.
    void SetUp() override {
        RegisterWorld::SetUp();
        // /sys/block/sdb links to the block device below its SCSI device,
        // whose model file names the BMC's USB device.
        const auto device = std::filesystem::path(sysRoot) / "devices/pci0000:00/usb1/1-1/host6/target6:0:0/6:0:0:0";
        std::filesystem::create_directories(device / "block/sdb");
        std::filesystem::create_directories(std::filesystem::path(sysRoot) / "block");
        // The target is relative to the link's own directory, so "../devices" leads from block up
        // to the copied tree and not to the real one.
        std::filesystem::create_symlink("../devices/pci0000:00/usb1/1-1/host6/target6:0:0/6:0:0:0/block/sdb",
                                        std::filesystem::path(sysRoot) / "block/sdb");
        // The blanks after the name are part of the file; the model must still match.
        std::ofstream(device / "model") << "Kelo USB Device  \n";
        // In the mount table a space is written as the octal escape \040, so this row stands for
        // "/mnt/usb key". The row for "/" belongs to another device and serves the case of a wrong
        // mount.
        std::ofstream(mountInfo) << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                    "36 22 8:16 / /mnt/usb\\040key rw,relatime shared:9 - vfat /dev/sdb rw\n";
    }

    Linux::Register::PartitionPaths paths() const {
        return {root.file("log/partition_info"), sysRoot + "/block", mountInfo};
    }

    std::string sysRoot = root.file("sys");
    std::string mountInfo = root.file("mountinfo");
    test::RecordingTool umount{toolDir + "/umount"};
    test::RecordingTool udisksctl{toolDir + "/udisksctl"};
};

TEST_F(UsbPartitionTest, ReleaseUnmountsPowersOffAndUnloads) {
    // The file holds the mount point and the device, parted by a comma; the newline at the end
    // must not become part of the device name.
    root.write("log/partition_info", "/mnt/usb key,/dev/sdb\n", 0644);
    startAll(paths());
    ASSERT_TRUE(test::eventually([&] { return simulator.received(Command::UsbPartition).size() == 1; }));
    EXPECT_FALSE(root.exists("log/partition_info"));
    // The mount point goes in whole, with its space, and behind "--", so it can't be read as an
    // option.
    EXPECT_EQ(umount.calls(), std::vector<std::string>{"-l -- /mnt/usb key"});
    EXPECT_EQ(udisksctl.calls(), std::vector<std::string>{"power-off -b /dev/sdb"});
    // The state query follows 5 s later.
    ASSERT_TRUE(stepUntil([&] { return simulator.received(Command::UsbPartition).size() == 2; }));
    const auto frames = simulator.received(Command::UsbPartition);
    // Byte 9 tells the two USB partition requests apart: the unload is sent with 0x03, and the
    // later state query with 0x01.
    EXPECT_EQ(frames[0].bytes[9], 0x03);
    EXPECT_EQ(frames[1].bytes[9], 0x01);
    EXPECT_EQ(simulator.state().usbState, 0);
}

TEST_F(UsbPartitionTest, FailedUnmountSendsNothingFailedPowerOffStillUnloads) {
    root.write("log/partition_info", "/mnt/usb key,/dev/sdb", 0644);
    umount.fail("-l", "target is busy");
    startAll(paths());
    ASSERT_TRUE(test::eventually([&] { return umount.calls().size() == 1; }));
    // A failed unmount does not hold up the registration. Waiting for it also puts the partition
    // step behind the thread, so the empty lists below are not just read too early.
    registeredAndSettled();
    EXPECT_TRUE(udisksctl.calls().empty());
    EXPECT_TRUE(simulator.received(Command::UsbPartition).empty());
    // The same object is started a second time. The info file is written anew for that, as the
    // first run used it up.
    registration->stopRequest();

    root.write("log/partition_info", "/mnt/usb key,/dev/sdb", 0644);
    umount.answer("-l", "");
    udisksctl.fail("power-off", "no such object");
    ASSERT_EQ(registration->startRequest(), ResultPair(200, "OK"));
    // Both the unload and the state query are sent although the power-off failed; only a failed
    // unmount stops the sequence.
    ASSERT_TRUE(stepUntil([&] { return simulator.received(Command::UsbPartition).size() == 2; }));
    EXPECT_EQ(udisksctl.calls().size(), 1u);
}

TEST_F(UsbPartitionTest, HostileOrForeignContentsRunNothing) {
    Linux::Register& r = makeRegistration(paths());
    const std::vector<std::string> contents = {
        "/mnt/usb key,/dev/sdb;reboot",     // not a device name
        "/mnt/usb key,/dev/../sda",         // not a device name
        "/mnt/usb key,/dev/SDB",            // not a device name
        "mnt/usb key,/dev/sdb",             // not absolute
        "/mnt/../mnt/usb key,/dev/sdb",     // ".."
        "-l /,/dev/sdb",                    // not absolute
        "/mnt/other,/dev/sdb",              // not mounted there
        "/,/dev/sdb",                       // mounted from another device
        "/mnt/usb key,/dev/sdc",            // not mounted from it
        "/mnt/usb key\r,/dev/sdb",          // not the mount point
        "no separator",                     // does not parse
    };
    // Each refused file is also deleted, so the same contents are not tried again at the next
    // start, and each round has to write its own.
    for (const auto& text : contents) {
        SCOPED_TRACE(text);
        root.write("log/partition_info", text, 0644);
        EXPECT_FALSE(r.isKeloPartition());
        EXPECT_FALSE(root.exists("log/partition_info"));
    }
    // A file others could have written, or a link, is not read at all.
    root.write("log/partition_info", "/mnt/usb key,/dev/sdb", 0646);
    // The mode is set again because the umask may have taken the write bit for others away when
    // the file was created.
    std::filesystem::permissions(root.file("log/partition_info"), std::filesystem::perms(0646));
    EXPECT_FALSE(r.isKeloPartition());
    std::filesystem::remove(root.file("log/partition_info"));
    root.write("elsewhere", "/mnt/usb key,/dev/sdb", 0644);
    // The link's target has valid contents and a good mode, so the refusal can only come from the
    // link itself.
    std::filesystem::create_symlink(root.file("elsewhere"), root.file("log/partition_info"));
    EXPECT_FALSE(r.isKeloPartition());
    std::filesystem::remove(root.file("log/partition_info"));

    // Another device's model.
    std::ofstream(sysRoot + "/devices/pci0000:00/usb1/1-1/host6/target6:0:0/6:0:0:0/model") << "Flash Disk\n";
    // The file and the mount are valid again; only the model differs, and that alone must be
    // enough to refuse.
    root.write("log/partition_info", "/mnt/usb key,/dev/sdb", 0644);
    EXPECT_FALSE(r.isKeloPartition());

    // Covers all the cases above: checking a file must not run a tool, whatever the file holds.
    EXPECT_TRUE(umount.calls().empty());
    EXPECT_TRUE(udisksctl.calls().empty());
}

TEST_F(UsbPartitionTest, NoFileNoLog) {
    Linux::Register& r = makeRegistration(paths());
    test::LogCapture logs;
    // No file is the normal case, so it gives false without a log line.
    EXPECT_FALSE(r.isKeloPartition());
    EXPECT_TRUE(logs.records().empty());
    root.write("log/partition_info", "/mnt/usb key,/dev/sdb\n", 0644);
    // Success leaves both parts readable: "/mnt/usb key,/dev/sdb\n" is split at the comma and the
    // newline is dropped.
    EXPECT_TRUE(r.isKeloPartition());
    EXPECT_EQ(r.mountPoint(), "/mnt/usb key");
    EXPECT_EQ(r.devicePath(), "/dev/sdb");
}

}  // namespace
}  // namespace kelo
