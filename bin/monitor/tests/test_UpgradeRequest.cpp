// The SimpleUpdate request (model Upgrade) through the real request channel
// and dispatcher, in a test world of its own: the checks with their answers,
// the CPU quota through a recording systemctl, the lock shared with the
// agent reset, and whole upgrades of signed packages from a real sshd.
#include "lib/common/adapter/LibAdapter.h"
#include "bin/monitor/Monitor.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/upgrade/LinuxUpgrade.h"
#include "lib/Linux/upgrade/tests/StepScript.h"
#include "lib/Linux/upgrade/tests/SigningFixture.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/agent/ResetService.h"
#include "lib/common/bmc/Register.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/UniqueFd.h"
#include "lib/common/upgrade/StatusInquiry.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/FakeTools.h"
#include "testsupport/ProgramRun.h"
#include "testsupport/SshServer.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace kelo {
namespace {

using namespace std::chrono_literals;

constexpr const char* USER = "keloupg";
constexpr const char* PASSWORD = "Upgr4de-pass";
const std::string TOKEN(64, 'g');
const std::string REFUSED_QUOTA = "set-property --runtime Kelo CPUQuota=";

// The channel, the dispatcher and the registry in the world's install root,
// a recording systemctl and the hand-over's timers on a fake clock.
struct Agent {
    test::TempInstallRoot root;
    test::TempDir emptyDev{"/tmp/kelo-nodev-"};
    test::FakeTools tools;
    FakeClock clock;
    test::DispatcherChannel dispatcher;
    std::string record = root.file("systemctl.calls");
    std::unique_ptr<KeloSocket::Server> monitorServer;
    std::shared_ptr<Monitor> monitor;

    explicit Agent(const std::string& cpuQuota = "10") {
        Task::resetForTest();
        UpgradeStatus::resetForTest();
        Upgrade::resetForTest();
        LibAdapter::resetForTest();
        Register::shared().setVethMode(true);
        setQuota(cpuQuota);
        tools.add("systemctl", "echo \"$@\" >> '" + record + "'");
        Linux::LinuxUpgrade::registerCollector();
        StatusInquiry::registerCollector();
        Task::registerCollector();
        LibAdapter::initResources();
        LibAdapter::setKELOToken(TOKEN);
        Linux::HostPaths::setRootsForTest({.dev = emptyDev.path()});
        BaseLibClass::setSleeperForTest([](Clock::Duration) {});
        Upgrade::setClockForTest(&clock);
        if (!dispatcher.start()) ADD_FAILURE() << "channel";
    }
    ~Agent() {
        if (monitor) monitor->stopTimers();
        monitor.reset();
        Upgrade::waitForThreads();
        Upgrade::setClockForTest(nullptr);
        dispatcher.stop();
        Task::shutdown();
        BaseLibClass::setSleeperForTest(nullptr);
        Linux::HostPaths::resetRootsForTest();
        LibAdapter::resetForTest();
        Upgrade::resetForTest();
        UpgradeStatus::resetForTest();
    }
    void setKey(const std::string& key, const std::string& value) const {
        std::string ini = root.read("config/Kelo.ini");
        const size_t at = ini.find("\n" + key + "=") + 1;
        ini.replace(at, ini.find('\n', at) - at, key + "=" + value);
        root.write("config/Kelo.ini", ini);
    }
    void setQuota(const std::string& quota) const { setKey("cpu_quota", quota); }
    Value post(const Value& body) const {
        return dispatcher.channel->libRESTfulInterface("Upgrade", "POST", body, false, nullptr, nullptr, nullptr,
                                                       nullptr, TOKEN);
    }
    std::vector<std::string> quotaCalls() const {
        std::vector<std::string> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    Value slot() const { return UpgradeStatus::getUpgradeInfo(0); }
    // The collector service as its program starts it: the start runs the
    // BeforeTimer services of the install root's (shipped) ClassMap.ini; the
    // channel server on the configured port, free in a test namespace.
    bool startMonitor() {
        if (monitor) monitor->stopTimers();
        monitor.reset();
        KeloSocket::Server::Options options;
        options.acceptPause = 0ms;
        options.startWait = 60s;
        monitorServer = std::make_unique<KeloSocket::Server>(options);
        Monitor::Options monitorOptions;
        monitorOptions.server = monitorServer.get();
        monitor = std::make_shared<Monitor>(monitorOptions);
        if (monitor->startSocketServer().code != 0) return false;
        // The start made the channel a new certificate and the agent a new token.
        LibAdapter::setKELOToken(TOKEN);
        dispatcher.stop();
        return dispatcher.start();
    }
    Value task(const std::string& id) const {
        const Value reply =
            dispatcher.channel->libRESTfulGetInterface("Task", false, id, nullptr, nullptr, nullptr, TOKEN);
        return messageOf(reply);
    }
    // Slot 0 as the Redfish update service reads it over the channel.
    Value inquiry() const {
        const Value reply = dispatcher.channel->libRESTfulGetInterface("StatusInquiry", false, nullptr, nullptr, nullptr,
                                                                       nullptr, TOKEN);
        return messageOf(reply);
    }
    // A reply's message; the whole reply when it is no success.
    static Value messageOf(const Value& reply) {
        return reply.is_object() && reply.value("status", Value()) == 200 ? reply.value("message", Value()) : reply;
    }
    // The thread has ended when the quota is set back.
    bool threadEnded(size_t calls) const {
        return test::eventually([&] { return quotaCalls().size() >= calls; }, 60s);
    }
    // The clean-up 30 s after the end brings the slot back to "done".
    bool cleanedUp() {
        if (!clock.awaitSleepers(1, 60000ms)) return false;
        clock.advance(UpgradeStatus::clearTimeOut);
        return test::eventually([&] { return UpgradeStatus::getStatus(0) == UpgradeStatus::s_done; }, 60s);
    }
};

void runWorld(const std::function<void()>& body) {
    test::TestNamespaceOptions options;
    options.accounts = test::sshAccounts({{USER, PASSWORD}});
    test::expectPassed(test::TestNamespace(options).run(body));
}

Value request(const std::string& image, const std::string& signature = "192.0.2.7/pkg/agent.zip.asc") {
    return Value{{"ImageURI", image},        {"SignalURI", signature},     {"ImageType", "Driver"},
                 {"TransferProtocol", "SFTP"}, {"ActiveMethod", nullptr},  {"Parameter", "all&nic"},
                 {"User", USER},             {"Password", PASSWORD},       {"DownloadViaTarn", false}};
}

Value with(Value body, const std::string& member, Value value) {
    body[member] = std::move(value);
    return body;
}

TEST(UpgradeRequestTest, RefusalsLeaveTheSlotAndLiftTheQuota) {
    runWorld([] {
        Agent agent;
        const Value base = request("192.0.2.7/pkg/agent.zip");
        const Value cd = with(with(base, "TransferProtocol", "CDROM"), "ImageURI", "pkg.zip");
        struct Case {
            Value body;
            std::string message;
        };
        const std::vector<Case> cases{
            {with(base, "TransferProtocol", "HTTPS"), "TransferProtocol is not supported."},
            {with(base, "ImageURI", 7), "ImageURI is invalid."},
            {with(base, "SignalURI", ""), "SignalURI can not be empty."},
            {with(base, "ImageType", "Software"), "ImageType is not supported."},
            {with(base, "ImageURI", "192.0.2.7/pkg/agent.exe"), "ImageURI only support ['.iso', '.zip', '.tar.gz'] files."},
            {with(base, "ImageType", "Firmware_Shell"), "Firmware upgrade package only support tar.gz."},
            {with(base, "ImageURI", "pkg.zip"), "ImageURI is invalid."},
            {with(base, "ImageURI", "300.1.1.1/pkg.zip"), "ServerIP:300.1.1.1 is invalid."},
            {with(base, "ImageURI", "[2001:db8::5]:70000/a.iso"), "ServerPort:70000 is invalid."},
            {with(base, "SignalURI", "192.0.2.7/pkg/sig"), "SignalURI is not effective."},
            {with(base, "SignalURI", "192.0.2.7/pkg/a.sig"), "SignalURI only support .asc, .cms and .p7s file."},
            {with(base, "SignalURI", "192.0.2.7/pkg/a.cms"), "CrlURI can not be empty."},
            {with(with(base, "SignalURI", "192.0.2.7/a.cms"), "CrlURI", "a.crl"), "CrlURI is invalid."},
            {with(base, "User", std::string(33, 'u')), "User or Password is invalid."},
            {with(base, "Parameter", " "), "Parameter is invalid."},
            {with(base, "Parameter", "all\nnic"), "Parameter is invalid."},
            {with(with(base, "ImageType", "Kelo"), "Parameter", 5), "Parameter is invalid."},
            {with(base, "ActiveMethod", "WarmReboot"), "ActiveMethod is invalid."},
            {with(base, "ActiveMethod", "Later"), "ActiveMethod is invalid."},
            {with(base, "installFile", "x.sh"), "Invalid parameter: installFile."},
            {with(with(cd, "SignalURI", "a.p7s"), "Parameter", ""), "Parameter is invalid."},
        };
        const Value before = agent.slot();
        size_t calls = 0;
        for (const auto& c : cases) {
            EXPECT_EQ(agent.post(c.body), (Value{{"status", 400}, {"message", c.message}})) << c.body.dump();
            ++calls;
            EXPECT_EQ(agent.slot(), before);
        }
        // While the slot is busy, and in USB mode.
        UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, 0);
        EXPECT_EQ(agent.post(base),
                  (Value{{"status", 400}, {"message", "Current upgrade status is upgrading. Please try it later."}}));
        UpgradeStatus::setStatus(UpgradeStatus::s_done, 0);
        Upgrade::setUpgTaskIncNum("Driver", 1);
        EXPECT_EQ(agent.post(base), (Value{{"status", 400},
                                           {"message", "1 AsynchronousUpdate tasks are running. Please try it later."}}));
        Upgrade::setUpgTaskIncNum("Driver", -1);
        agent.setKey("Kelo_network_type", "usb");
        Register::shared().setVethMode(false);
        EXPECT_EQ(agent.post(base),
                  (Value{{"status", 400}, {"message", "SFTP TransferProtocol is not supported in usb."}}));
        Register::shared().setVethMode(true);
        calls += 3;
        EXPECT_EQ(agent.quotaCalls(), std::vector<std::string>(calls, REFUSED_QUOTA));
        // Nothing was staged, so no install script could have run.
        EXPECT_FALSE(std::filesystem::exists(installPath("log/tmp/upgrade")));
    });
}

TEST(UpgradeRequestTest, AdmittedRequestsRunTheirThreadAndSetTheQuotaBack) {
    runWorld([] {
        Agent agent;
        struct Case {
            Value body;
            Value ServerIPAddress, ServerPort, ImageURI;
            std::string imageSuffix, localImage;
        };
        const std::vector<Case> cases{
            {request("192.0.2.7:2222/pkg/agent.ZIP"), "192.0.2.7", "2222", "/pkg/agent.ZIP", ".zip", "imageURI.zip"},
            {request("[2001:db8::5]/a.iso"), "2001:db8::5", 22, "/a.iso", ".iso", "imageURI.iso"},
            // Letters of any script pass the driver's parameter check.
            {with(with(request("pkg.zip", "s.asc"), "TransferProtocol", "CDROM"), "Parameter", "Größe_1.0,all&nic"), nullptr,
             nullptr, "/pkg.zip", ".zip", "imageURI.zip"},
        };
        size_t calls = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body.dump());
            const Value reply = agent.post(c.body);
            ASSERT_EQ(reply["status"], 200) << reply.dump();
            const Value& fields = reply["message"];
            EXPECT_EQ(fields["ServerIPAddress"], c.ServerIPAddress);
            EXPECT_EQ(fields["ServerPort"], c.ServerPort);
            EXPECT_EQ(fields["ImageURI"], c.ImageURI);
            EXPECT_EQ(fields["imageSuffix"], c.imageSuffix);
            EXPECT_EQ(fields["upgradeFileInfo"]["image"], c.localImage);
            EXPECT_FALSE(fields.contains("User"));
            EXPECT_FALSE(fields.contains("Password"));
            EXPECT_EQ(reply.dump().find(PASSWORD), std::string::npos);
            // Nothing answers at those servers, and there is no optical drive.
            calls += 2;
            ASSERT_TRUE(agent.threadEnded(calls));
            const auto lines = agent.quotaCalls();
            EXPECT_EQ(lines[calls - 2], REFUSED_QUOTA);
            EXPECT_EQ(lines[calls - 1], REFUSED_QUOTA + "10%");
            EXPECT_EQ(UpgradeStatus::getStatus(0), UpgradeStatus::s_error);
            ASSERT_TRUE(agent.cleanedUp());
            EXPECT_FALSE(std::filesystem::exists(installPath("log/tmp/upgrade")));
        }
        // A quota of 9 is below the minimum: nothing is run at the end.
        agent.setQuota("9");
        ASSERT_EQ(agent.post(cases[0].body)["status"], 200);
        ASSERT_TRUE(test::eventually([&] { return UpgradeStatus::getStatus(0) == UpgradeStatus::s_error; }, 60s));
        ASSERT_TRUE(agent.cleanedUp());
        EXPECT_EQ(agent.quotaCalls().size(), calls + 1);
    });
}

TEST(UpgradeRequestTest, RequestAndResetShareTheLock) {
    runWorld([] {
        Agent agent;
        // A systemctl that holds the request in its first step until released.
        const std::string started = agent.root.file("started");
        const std::string go = agent.root.file("go");
        agent.tools.add("systemctl", "touch '" + started + "'\ni=0\nwhile [ ! -e '" + go +
                                         "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done");
        auto held = std::async(std::launch::async, [&] { return agent.post(request("pkg.zip")); });
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); }, 60s));
        EXPECT_EQ(ResetService::postRequest(Value{{"ResetType", "Restart"}}).code, RfErrorCode::ERROR);
        std::ofstream(go).close();
        EXPECT_EQ(held.get()["message"], "ImageURI is invalid.");

        // While the reset holds the lock, a request waits for it.
        auto& lock = CommonMethods::getSharedLock(std::string(ConstCommon::UPGRADE_RESET_LOCK_ID));
        lock.lock();
        std::filesystem::remove(started);
        auto waiting = std::async(std::launch::async, [&] { return agent.post(request("pkg.zip")); });
        EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
        EXPECT_FALSE(std::filesystem::exists(started));
        lock.unlock();
        EXPECT_EQ(waiting.get()["message"], "ImageURI is invalid.");
    });
}

// A driver package: a zip with its install script at the top.
std::string driverPackage(const test::SftpFolder& remote, const std::string& script = "#!/bin/sh\nexit 0\n") {
    const std::string path = remote.file("driver.zip");
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    static const std::string module = "module bytes";
    const zip_int64_t at = zip_file_add(zip, "install.sh", zip_source_buffer(zip, script.data(), script.size(), 0), 0);
    zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, (0100755u) << 16);
    zip_file_add(zip, "drv/nic.ko", zip_source_buffer(zip, module.data(), module.size(), 0), 0);
    zip_close(zip);
    ::chmod(path.c_str(), 0644);
    return path;
}

// The signed driver packages of a test on an SFTP server in its world.
struct DriverSource {
    const test::SigningFixture signing;
    test::SshServer server;
    test::SftpFolder remote;
    const std::string at = "127.0.0.1:" + std::to_string(server.port());

    // Each run of the default install script adds a line here.
    const std::string installs;

    explicit DriverSource(const Agent& agent) : installs(agent.root.file("install.runs")) {
        agent.root.write("lib/Linux/upgrade/KEYS", signing.publicKey(), 0640);
    }
    std::string recordingScript() const { return "#!/bin/sh\necho run >> '" + installs + "'\nexit 0\n"; }
    size_t runs() const {
        std::ifstream in(installs);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    // The package with that install script (the recording one by default),
    // signed; its path on the server.
    std::string publish(std::string script = {}) const {
        if (script.empty()) script = recordingScript();
        const std::string package = driverPackage(remote, script);
        signing.gpgSign(package, package + ".asc", true);
        ::chmod((package + ".asc").c_str(), 0644);
        return package;
    }
    Value request(const std::string& package) const { return kelo::request(at + package, at + package + ".asc"); }
};

// The step script reports its first module halfway, and the watch polls once.
bool halfway(Agent& agent, test::Steps& steps) {
    return steps.step("progress.txt\n\"File\":\"nic.ko\",\"DriverName\":\"nic\",\"Total\":4,\"Process\":0") &&
           steps.step("progress.txt\n\"File\":\"nic.ko\",\"DriverName\":\"nic\",\"Total\":4,\"Process\":1") &&
           agent.clock.awaitSleepers(1, 60000ms) && (agent.clock.advance(5s), true);
}

TEST(UpgradeRequestTest, SignedDriverPackageFromSftp) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    runWorld([] {
        Agent agent;
        const DriverSource source(agent);
        const std::string package = source.publish();

        ASSERT_EQ(agent.post(source.request(package))["status"], 200);
        ASSERT_TRUE(agent.threadEnded(2));
        EXPECT_EQ(source.runs(), 1u);
        const Value slot = agent.slot();
        EXPECT_EQ(slot["Status"], "tobeactived") << slot.dump();
        EXPECT_EQ(slot["Message"], "Upgrade successfully.");
        EXPECT_EQ(slot["Progress"], "100");
        EXPECT_EQ(test::readText(installPath("log/tmp/upgrade/drv/nic.ko")), "module bytes");
        // The package itself is gone once unpacked.
        EXPECT_FALSE(std::filesystem::exists(installPath("log/tmp/upgrade/imageURI.zip")));
        EXPECT_TRUE(std::filesystem::is_directory(installPath("log/tmp/log")));
        ASSERT_TRUE(agent.cleanedUp());
        EXPECT_FALSE(std::filesystem::exists(installPath("log/tmp/upgrade")));

        // "Immediately", with a script that reports progress when told: each
        // step as the Redfish side reads it, activation 30 s after the
        // install, clean-up 30 s after that.
        test::Steps steps(agent.root.file("ctl"));
        source.publish(test::stepScript(steps.ctl));
        ASSERT_EQ(agent.post(with(source.request(package), "ActiveMethod", "Immediately"))["status"], 200);
        const auto shown = [&](const std::string& status, const Value& progress) {
            return test::eventually(
                [&] {
                    const Value info = agent.inquiry();
                    return info["Status"] == status && info["Progress"] == progress;
                },
                60s);
        };
        ASSERT_TRUE(halfway(agent, steps));
        ASSERT_TRUE(shown("upgrading", "50")) << agent.inquiry().dump();
        EXPECT_EQ(agent.inquiry()["Message"], "nic is upgrading.");
        ASSERT_TRUE(steps.exit(0));
        ASSERT_TRUE(agent.threadEnded(4));
        ASSERT_TRUE(shown("tobeactived", "100")) << agent.inquiry().dump();
        // The step script ran in place of the recording one.
        EXPECT_EQ(source.runs(), 1u);
        ASSERT_TRUE(agent.clock.awaitSleepers(1, 60000ms));
        agent.clock.advance(UpgradeStatus::activeTimeOut);
        ASSERT_TRUE(shown("activing", "100")) << agent.inquiry().dump();
        EXPECT_EQ(agent.inquiry()["Message"], "Active command send successfully.");
        ASSERT_TRUE(agent.cleanedUp());
        EXPECT_EQ(agent.inquiry()["Status"], "done");

        // A signature of other bytes: nothing of the package is unpacked.
        std::ofstream(package, std::ios::app) << "changed";
        ASSERT_EQ(agent.post(source.request(package))["status"], 200);
        ASSERT_TRUE(agent.threadEnded(6));
        const Value failed = agent.slot();
        EXPECT_EQ(failed["Status"], "error") << failed.dump();
        EXPECT_EQ(failed["Message"], "Check upgrade files failed.");
        EXPECT_EQ(source.runs(), 1u);
        EXPECT_FALSE(std::filesystem::exists(installPath("log/tmp/upgrade/install.sh")));
    });
}

// The agent's own upgrade ended in a restart: the first run (a process of its
// own, the task probe) left task 1001; the restarted collector service's
// start shows the install log's outcome and lists 1001 with its old start
// time, read over the channel.
TEST(UpgradeRequestTest, TheRestartedServiceShowsTheAgentUpgradeAndKeepsTask1001) {
    test::expectPassed(test::TestNamespace().run([] {
        Agent agent;
        const auto first = test::runProgram(
            {test::TempInstallRoot::buildDir() + "/tests/kelo_task_probe", installPath(""), "first"});
        ASSERT_EQ(first.status, 0) << first.err;
        // The probe's clock when it made the tasks.
        const std::string then = "2031-02-03T04:05:06+02:00";
        agent.root.write("log/KeloUpgradeLog", std::string(UpgradeStatus::KeloUpgradeSuccessFlag) + "\n");
        agent.root.write("log/tmp/upgrade/left", "x");

        ASSERT_TRUE(agent.startMonitor());
        const Value shown = agent.inquiry();
        EXPECT_EQ(shown["Status"], "finished") << shown.dump();
        EXPECT_EQ(shown["Progress"], "100");
        EXPECT_EQ(shown["Message"], std::string(UpgradeStatus::KeloUpgradeSuccessFlag));
        const Value kelo = agent.task("1001");
        EXPECT_EQ(kelo["StartTime"], then) << kelo.dump();
        EXPECT_FALSE(agent.root.exists("log/KeloUpgradeLog"));
        EXPECT_FALSE(agent.root.exists("log/tmp/upgrade"));
        // Shown for 30 s, then the slot is free again.
        ASSERT_TRUE(agent.cleanedUp());
        EXPECT_EQ(agent.inquiry()["Status"], "done");
    }));
}

// An install script that hangs: it records its own pid and that of a child
// in its process group, then waits for the child, which sleeps for an hour.
std::string hungScript(const std::string& ctl) {
    return "#!/bin/sh\nsleep 3600 &\necho $! > '" + ctl + "/child.tmp'\nmv '" + ctl + "/child.tmp' '" + ctl +
           "/child'\necho $$ > '" + ctl + "/script.tmp'\nmv '" + ctl + "/script.tmp' '" + ctl + "/script'\nwait\n";
}

// The pid the hung script wrote to ctl/name, once it is there.
pid_t pidIn(const std::string& ctl, const std::string& name) {
    pid_t pid = 0;
    test::eventually([&] { return (std::ifstream(ctl + "/" + name) >> pid) && pid > 0; }, 60s);
    return pid;
}

// Alive as the kernel tells it: a process that exists and is no zombie
// (the namespace's init does not reap the orphans).
bool alive(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
    }
    return false;
}

// A stop of the collector service while a driver script hangs ends the
// script with its whole process group; the next start shows the upgrade as
// interrupted and cleans up 30 s later.
TEST(UpgradeRequestTest, AServiceStopEndsAHungInstallScriptAndTheNextStartShowsItInterrupted) {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
    runWorld([] {
        Agent agent;
        const DriverSource source(agent);
        const std::string ctl = agent.root.file("ctl");
        std::filesystem::create_directories(ctl);
        const std::string package = source.publish(hungScript(ctl));
        ASSERT_TRUE(agent.startMonitor());

        ASSERT_EQ(agent.post(source.request(package))["status"], 200);
        const pid_t script = pidIn(ctl, "script");
        const pid_t child = pidIn(ctl, "child");
        ASSERT_GT(script, 0);
        ASSERT_GT(child, 0);
        ASSERT_TRUE(test::eventually([&] { return agent.inquiry()["Status"] == "upgrading"; }, 60s))
            << agent.inquiry().dump();
        ASSERT_TRUE(alive(script) && alive(child));

        EXPECT_EQ(agent.monitor->stopTimers(), Value::array({0, "Stop timer successfully."}));
        EXPECT_TRUE(test::eventually([&] { return !alive(script) && !alive(child); }, 60s));
        ASSERT_TRUE(agent.threadEnded(2));
        EXPECT_TRUE(agent.root.exists("log/tmp/upgrade"));

        ASSERT_TRUE(agent.startMonitor());
        const Value shown = agent.inquiry();
        EXPECT_EQ(shown["Status"], "error") << shown.dump();
        EXPECT_EQ(shown["Message"], std::string(Upgrade::SCRIPT_INTERRUPTED));
        ASSERT_TRUE(agent.cleanedUp());
        EXPECT_FALSE(agent.root.exists("log/tmp/upgrade"));

        // The slot is free again: the next request gets as far as its checks.
        EXPECT_EQ(agent.post(request("pkg.zip"))["message"], "ImageURI is invalid.");
    });
}

// The collector service dies (SIGKILL, no stop) while its driver script
// hangs: the script lives on. The restarted service shows slot 0 upgrading,
// keeps the script's directory and refuses a new upgrade until the script
// ends; then the slot reads interrupted and is cleaned up.
// The driver installation of slot 0 run by kelo_upgrade_probe, a collector
// service that dies (SIGKILL, no stop) once it has recorded its script and
// `ready` holds; the script's pid (0 when it never ran).
pid_t killServiceDuringScript(Agent& agent, const std::string& ctl, const std::string& script,
                              const std::function<bool()>& ready) {
    agent.root.write("log/tmp/upgrade/install.sh", script, 0755);
    UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    test::ProgramChild service({test::TempInstallRoot::buildDir() + "/tests/kelo_upgrade_probe", installPath("")},
                               devNull.get());
    const pid_t pid = pidIn(ctl, "script");
    const bool recorded = test::eventually(
        [&] { return agent.root.exists(std::string(Upgrade::SCRIPT_RECORD_DIR) + "/0.json") && ready(); }, 60s);
    ::kill(service.pid(), SIGKILL);
    service.wait();
    return recorded ? pid : 0;
}

// The script of a service that died has ended: the restarted service sees
// it at its next poll and ends the slot as interrupted, cleaned up.
void expectEndedAtTheNextPoll(Agent& agent, pid_t script) {
    ASSERT_TRUE(test::eventually([&] { return !alive(script); }, 60s));
    ASSERT_TRUE(agent.clock.awaitSleepers(1, 60000ms));
    agent.clock.advance(5s);
    ASSERT_TRUE(test::eventually([&] { return agent.inquiry()["Status"] == "error"; }, 60s))
        << agent.inquiry().dump();
    EXPECT_EQ(agent.inquiry()["Message"], std::string(Upgrade::SCRIPT_INTERRUPTED));
    ASSERT_TRUE(agent.cleanedUp());
}

TEST(UpgradeRequestTest, AScriptThatOutlivedItsServiceHoldsOffNewUpgradesUntilItEnds) {
    test::expectPassed(test::TestNamespace().run([] {
        Agent agent;
        const std::string ctl = agent.root.file("ctl");
        std::filesystem::create_directories(ctl);
        // The script's first step finds its slot recorded already: no kill
        // can leave it running unrecorded.
        const std::string record = agent.root.file(std::string(Upgrade::SCRIPT_RECORD_DIR) + "/0.json");
        const std::string shebang = "#!/bin/sh\n";
        const std::string copying =
            shebang + "cp '" + record + "' '" + ctl + "/recorded'\n" + hungScript(ctl).substr(shebang.size());
        const pid_t script = killServiceDuringScript(agent, ctl, copying, [] { return true; });
        ASSERT_GT(script, 0);
        ASSERT_TRUE(alive(script));
        const std::optional<Value> recorded = parseJsonText(agent.root.read("ctl/recorded"));
        ASSERT_TRUE(recorded && recorded->is_object()) << agent.root.read("ctl/recorded");
        EXPECT_EQ(recorded->value("Slot", Value()), 0);

        ASSERT_TRUE(agent.startMonitor());
        Value shown = agent.inquiry();
        EXPECT_EQ(shown["Status"], "upgrading") << shown.dump();
        EXPECT_EQ(shown["Message"], std::string(Upgrade::OLD_SCRIPT_RUNNING));
        EXPECT_EQ(agent.post(request("192.0.2.7/pkg/driver.zip"))["message"],
                  "Current upgrade status is upgrading. Please try it later.");
        EXPECT_TRUE(agent.root.exists("log/tmp/upgrade/install.sh"));

        ::kill(-script, SIGKILL);
        ASSERT_NO_FATAL_FAILURE(expectEndedAtTheNextPoll(agent, script));
        EXPECT_FALSE(agent.root.exists("log/tmp/upgrade"));
    }));
}

// An install script that prints: first a burst of about 220 KB, then a line
// every 0.2 s (counted in ctl/ticks) until ctl/stop appears.
std::string printingScript(const std::string& ctl) {
    return "#!/bin/sh\necho $$ > '" + ctl + "/script.tmp'\nmv '" + ctl + "/script.tmp' '" + ctl +
           "/script'\ni=0\nwhile [ $i -lt 3000 ]; do echo \"burst line $i, printed while the service lives\"; "
           "i=$((i+1)); done\nn=0\nwhile [ ! -e '" + ctl + "/stop' ]; do n=$((n+1)); echo \"tick $n\"; echo $n > '" +
           ctl + "/ticks.tmp'; mv '" + ctl + "/ticks.tmp' '" + ctl + "/ticks'; sleep 0.2; done\necho last line\n";
}

int ticksIn(const std::string& ctl) {
    int ticks = 0;
    std::ifstream(ctl + "/ticks") >> ticks;
    return ticks;
}

// The service dies while its script prints: the script's output goes to a
// sink of its own, not to the dead service, so the script goes on printing;
// the restarted service holds the slot until the script ends, and the
// output file keeps the end of what it printed, within its bound.
TEST(UpgradeRequestTest, AScriptThatPrintsOutlivesItsServiceAndKeepsTheEndOfItsOutput) {
    test::expectPassed(test::TestNamespace().run([] {
        Agent agent;
        const std::string ctl = agent.root.file("ctl");
        std::filesystem::create_directories(ctl);
        const pid_t script = killServiceDuringScript(agent, ctl, printingScript(ctl), [&] { return ticksIn(ctl) > 0; });
        ASSERT_GT(script, 0);
        // Lines printed after the service's death do not end the script.
        const int atKill = ticksIn(ctl);
        ASSERT_TRUE(test::eventually([&] { return ticksIn(ctl) >= atKill + 5; }, 60s)) << ticksIn(ctl);
        ASSERT_TRUE(alive(script));

        ASSERT_TRUE(agent.startMonitor());
        const Value shown = agent.inquiry();
        EXPECT_EQ(shown["Status"], "upgrading") << shown.dump();
        EXPECT_EQ(shown["Message"], std::string(Upgrade::OLD_SCRIPT_RUNNING));

        // The script ends by itself; so does the slot, at the next poll.
        agent.root.write("ctl/stop", "", 0644);
        ASSERT_NO_FATAL_FAILURE(expectEndedAtTheNextPoll(agent, script));

        const std::string output = "log/tmp/log/" + std::string(Upgrade::SCRIPT_OUTPUT_FILE);
        ASSERT_TRUE(test::eventually([&] { return agent.root.exists(output) && !agent.root.read(output).empty(); }, 60s));
        const std::string kept = agent.root.read(output);
        EXPECT_EQ(kept.size(), CommandManage::OUTPUT_FILE_LIMIT);
        EXPECT_EQ(kept.substr(kept.size() - 10), "last line\n");
        EXPECT_NE(kept.find("tick " + std::to_string(atKill + 5) + "\n"), std::string::npos);
        EXPECT_EQ(kept.find("burst line 0,"), std::string::npos);
    }));
}

}  // namespace
}  // namespace kelo
