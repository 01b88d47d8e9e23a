// The upload of a collection's file to a real sshd in a test world of its
// own, and the progress its watcher writes: over IPv6 link-local the task's
// progress follows the remote file, over IPv4 it stays at "50"; a finished
// upload leaves it at 100 either way; through the BMC the mapping outlives
// the watcher.
#include "lib/common/log/LogCollect.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/common/log/tests/LogCollectProbe.h"
#include "lib/common/task/Task.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/FakeAgentRegistration.h"
#include "testsupport/MappedBmc.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/SshServer.h"
#include "testsupport/TcpForwarder.h"
#include "testsupport/TempDir.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sys/stat.h>

namespace kelo {

namespace {

using test::SshServer;

constexpr const char* USER = "kelosftp";
constexpr const char* PASSWORD = "S3cret-pass";
constexpr uid_t USER_UID = 64201;  // the second of sshAccounts

// A file of bytes that do not compress, so its transfer takes its size.
std::string noise(size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// A collection with its task and request whose worker is a thread that ends
// at once: the worker stays registered, so the watcher runs as it would
// beside a real worker, while the test itself drives the upload.
class RegisteredCollection {
public:
    RegisteredCollection(const std::string& server, int port, const std::string& logPath, bool viaBmc = false,
                         const std::string& password = PASSWORD) {
        LogCollectProbe::setThreadStarter([](std::function<void()>) { return std::thread([] {}); });
        collection = std::make_shared<LogCollect>();
        const ResultPair started = collection->postRequest(Value{{"Type", "Kelo"},
                                                                 {"TargetDevice", server},
                                                                 {"MaxLogSizeMib", 0},
                                                                 {"Protocol", "SFTP"},
                                                                 {"Port", port},
                                                                 {"User", USER},
                                                                 {"Password", password},
                                                                 {"LogPath", logPath},
                                                                 {"UploadViaTarn", viaBmc}});
        EXPECT_EQ(started.code, 200) << started.message();
    }
    std::string progress() const {
        const Value progress = collection->task()->getTaskInfo().value("Progress", Value());
        return progress.is_string() ? progress.get<std::string>() : std::string();
    }

    std::shared_ptr<LogCollect> collection;
};

struct UploadWorld {
    test::TempInstallRoot root;
    CollectionTestWorld world;
    test::ScaledClock clock{20};
    test::SftpFolder remote{USER_UID};

    UploadWorld() { BaseLibClass::setClockForTest(&clock); }
    ~UploadWorld() { BaseLibClass::setClockForTest(nullptr); }
};

void runWorld(const std::function<void()>& body) {
    test::TestNamespaceOptions options;
    options.accounts = test::sshAccounts({{USER, PASSWORD}});
    options.veths = {test::TestVeth{"va", "vb", "192.0.2.1/24", "192.0.2.2/24"}};
    test::expectPassed(test::TestNamespace(options).run(body));
}

void skipWithoutSshd() {
    if (test::sshdProgram().empty()) GTEST_SKIP() << "no sshd; run scripts/test-sshd.sh";
}

TEST(LogUpload, ProgressFollowsTheRemoteFileOnlyOverIPv6) {
    skipWithoutSshd();
    runWorld([] {
        ASSERT_EQ(test::ip({"addr", "add", "fe80::a/64", "dev", "va", "nodad"}), 0);
        ASSERT_EQ(test::ipIn(test::TestNamespace::PEER, {"addr", "add", "fe80::b/64", "dev", "vb", "nodad"}), 0);
        // About four seconds of transfer: many passes of the scaled watcher.
        ASSERT_EQ(test::runTool({"/usr/sbin/tc", "qdisc", "add", "dev", "va", "root", "tbf", "rate", "1mbit",
                                 "burst", "16kb", "latency", "20ms"}),
                  0);
        struct Case {
            std::string server;   // as the request names it
            std::string listen;   // where the server listens in the peer world
            bool intermediate;    // progress between 50 and 100 shows
        };
        for (const Case& c : {Case{"fe80::b", "fe80::b%vb", true}, Case{"192.0.2.2", "192.0.2.2", false}}) {
            UploadWorld w;
            w.root.write("config/Kelo.ini", "[Kelo_System]\nKelo_nic=va\n");
            SshServer server(c.listen, test::TestNamespace::PEER);
            const std::string package = w.root.file("log/LogDump-20261227090000.zip");
            w.root.write("log/LogDump-20261227090000.zip", noise(512 * 1024));
            ::chmod(package.c_str(), 0400);

            RegisteredCollection run(c.server, server.port(), w.remote.path());
            std::atomic<bool> done{false};
            auto upload = std::async(std::launch::async, [&] {
                const ResultPair result = run.collection->_uploadFile(package);
                done = true;
                return result;
            });
            std::vector<std::string> seen;
            while (!done) {
                const std::string now = run.progress();
                if (seen.empty() || seen.back() != now) seen.push_back(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_EQ(upload.get().toValue(), ResultPair(200, "Load file by SFTP successfully.").toValue()) << c.server;
            EXPECT_EQ(test::readText(w.remote.file("LogDump-20261227090000.zip")), test::readText(package));
            std::string history;
            for (const auto& value : seen) history += value + " ";
            history += run.progress();
            if (c.intermediate) {
                std::set<std::string> between;
                double last = 50.0;
                for (const auto& value : seen) {
                    if (value.empty() || value == "50") continue;
                    ASSERT_NE(value.find('.'), std::string::npos) << history;
                    const double number = std::stod(value);
                    EXPECT_GE(number, last) << history;
                    last = number;
                    if (number > 50.0 && number < 100.0) between.insert(value);
                }
                EXPECT_FALSE(between.empty()) << history;
            } else {
                // The upload's end may show before the loop saw it was done.
                if (!seen.empty() && seen.back() == "100.0") seen.pop_back();
                for (const auto& value : seen) EXPECT_TRUE(value.empty() || value == "50") << history;
            }
            EXPECT_EQ(run.progress(), "100.0") << history;
        }
    });
}

TEST(LogUpload, RefusalsAndFailures) {
    skipWithoutSshd();
    runWorld([] {
        UploadWorld w;
        SshServer server("192.0.2.2", test::TestNamespace::PEER);
        w.root.write("log/empty.zip", "");
        w.root.write("log/pkg.zip", "zip bytes");
        struct Case {
            std::string file;
            std::string password;
            std::string logPath;  // none: the remote folder
            ResultPair result;
            bool viaBmc = false;
        };
        const std::string empty = w.root.file("log/empty.zip");
        const std::string missing = w.root.file("log/none.zip");
        const std::string pkg = w.root.file("log/pkg.zip");
        const std::vector<Case> cases{
            {empty, PASSWORD, "", {200, empty + " is empty, no need to upload for task[<id>]."}},
            {missing, PASSWORD, "", {400, "Failed to upload file:" + missing + " that does not exist."}},
            {w.root.file("log"), PASSWORD, "", {400, "Failed to upload file:" + w.root.file("log") + " that does not exist."}},
            {pkg, "wrong", "", {-1, "Upload file error."}},
            {pkg, PASSWORD, "/nonexistent/folder", {-1, "Upload file error."}},
            // Through the BMC, but no registration to ask for a mapping.
            {pkg, PASSWORD, "", {400, "Create mapping port failed."}, true},
        };
        for (const Case& c : cases) {
            CollectionTestWorld fresh;
            RegisteredCollection run("192.0.2.2", server.port(), c.logPath.empty() ? w.remote.path() : c.logPath,
                                     c.viaBmc, c.password);
            std::string expected = c.result.message();
            if (const size_t at = expected.find("<id>"); at != std::string::npos)
                expected.replace(at, 4, std::to_string(run.collection->taskId()));
            EXPECT_EQ(run.collection->_uploadFile(c.file).toValue(), ResultPair(c.result.code, expected).toValue())
                << c.file;
        }
        // Nothing of the refused ones reached the server.
        EXPECT_TRUE(test::namesIn(w.remote.path()).empty());
    });
}

// Through the BMC: the watcher reaches the server through the mapping, so
// the mapping is released only once the watcher has ended.
TEST(LogUpload, TheMappingIsReleasedAfterTheWatcherEnded) {
    skipWithoutSshd();
    runWorld([] {
        test::TempInstallRoot root;
        CollectionTestWorld world;
        test::SftpFolder remote{USER_UID};
        SshServer server;
        test::MappedBmc bmc;
        test::TcpForwarder forwarder(server.port());
        const std::string package = root.file("log/LogDump-20261227090000.zip");
        root.write("log/LogDump-20261227090000.zip", noise(64 * 1024));

        RegisteredCollection run("192.0.2.50", 22, remote.path(), true);
        std::function<bool()> joined;
        std::optional<bool> joinedAtDelete;
        bmc.answer(
            [&] {
                joined = LogCollectProbe::watcherJoined(run.collection->taskId());
                forwarder.listen();
                return static_cast<uint16_t>(forwarder.port());
            },
            [&] {
                joinedAtDelete = joined && joined();
                forwarder.drop();
            });
        EXPECT_EQ(run.collection->_uploadFile(package).toValue(), ResultPair(200, "Load file by SFTP successfully.").toValue());
        EXPECT_EQ(bmc.sent(), (std::vector<std::string>{"add", "delete"}));
        EXPECT_EQ(joinedAtDelete, std::optional<bool>(true));
        EXPECT_EQ(test::readText(remote.file("LogDump-20261227090000.zip")), test::readText(package));
        EXPECT_TRUE(BaseLibClass::portMapDict().empty());
    });
}

// The default upload through the BMC, against the BMC simulator over the
// host link: an agent registered with IPv6 is answered in IPv6 (the IPv4
// BMC's address in the IPv4-mapped form), and the package reaches the server
// through the mapped port, which is released afterwards.
TEST(LogUpload, ThroughTheSimulatedBmcAnIpv6AgentUploadsByItsMapping) {
    skipWithoutSshd();
    runWorld([] {
        test::TempInstallRoot root;
        CollectionTestWorld world;
        test::SftpFolder remote{USER_UID};
        SshServer server;
        test::TcpForwarder forwarder(server.port());
        test::MappedBmc collectorBase;  // the collector base on its fake clock
        test::TempDir dir{"/tmp/kupl-"};
        sim::BmcSimulator simulator(dir.file("bmc.sock"));
        simulator.start();
        simulator.updateState([&](sim::BmcState& state) {
            state.bmcAddress = {127, 0, 0, 1};
            state.mappingPortBase = static_cast<uint16_t>(forwarder.port());
        });
        test::ScaledClock channelClock{10};
        auto channel = std::make_shared<Linux::CharDevice>(CharDeviceSettings{dir.file("bmc.sock"), "cdev"}, channelClock);
        ASSERT_EQ(channel->startRequest().code, 200);
        ASSERT_TRUE(simulator.waitForConnections(1, std::chrono::seconds(5)));
        setIpmiTransport(channel);
        auto registration = std::make_shared<test::FakeAgentRegistration>();
        registration->setAddress({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
        registration->setVethMode(true);
        setAgentRegistration(registration);

        const std::string package = root.file("log/LogDump-20261227090000.zip");
        root.write("log/LogDump-20261227090000.zip", noise(64 * 1024));
        RegisteredCollection run("192.0.2.50", 22, remote.path(), true);
        EXPECT_EQ(run.collection->_uploadFile(package).toValue(),
                  ResultPair(200, "Load file by SFTP successfully.").toValue());
        EXPECT_EQ(test::readText(remote.file("LogDump-20261227090000.zip")), test::readText(package));
        // The add and the delete name the agent by its IPv6 address and the
        // server by its IPv4 one, each with its family byte.
        const std::vector<sim::ReceivedFrame> frames = simulator.received(sim::Command::PortMapping);
        ASSERT_EQ(frames.size(), 2u);
        for (size_t i = 0; i < frames.size(); ++i) {
            const sim::Frame& frame = frames[i].bytes;
            ASSERT_EQ(frame.size(), 49u);
            EXPECT_EQ(frame[9], i == 0 ? 1 : 0) << "add, then delete";
            EXPECT_EQ(frame[11], 1) << "source family IPv6";
            const sim::Frame agent(frame.begin() + 12, frame.begin() + 28);
            EXPECT_EQ(agent, (sim::Frame{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
            EXPECT_EQ(frame[30], 0) << "destination family IPv4";
            const sim::Frame server(frame.begin() + 31, frame.begin() + 47);
            EXPECT_EQ(server, (sim::Frame{192, 0, 2, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(frame[47] << 8 | frame[48], 22);
        }
        EXPECT_TRUE(simulator.state().portMappings.empty());
        setIpmiTransport(nullptr);
        channel->stopRequest();
    });
}

}  // namespace
}  // namespace kelo
