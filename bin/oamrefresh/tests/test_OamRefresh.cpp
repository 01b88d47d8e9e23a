// OamRefresh run as a child program against a collector service in the test
// process: the real channel server and dispatcher over the model registry
// with the real OAMConfig model. A test that starts the service runs in a
// network namespace of its own, which is also a process of its own (the
// model's settings are process-wide), and where nothing else listens on the
// fallback port 8091.
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/nic/OAMCfg.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/nic/OAMCfg.h"
#include "testsupport/FixtureCollectorService.h"
#include "testsupport/ProgramRun.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using kelo::JsonFile;
using kelo::OAMCfg;
using kelo::Value;
using kelo::test::FixtureCollectorService;
using kelo::test::TempInstallRoot;

// Settings that pass the check; with Enable the listed ports must exist.
// Keys in the sorted order the model writes them back in.
Value settings(bool enable = false) {
    return Value{{"Enable", enable},
                 {"EthernetInterfaceList", "eth0,eth1"},
                 {"LostLinkTimeMS", 1200},
                 {"PassiveMode", false},
                 {"SendPktIntervalMS", 200}};
}

kelo::KeloSocket::Server::Options serverOptions() {
    kelo::KeloSocket::Server::Options options;
    options.acceptPause = std::chrono::milliseconds(0);
    options.startWait = std::chrono::seconds(60);
    return options;
}

class OamRefreshTest : public ::testing::Test {
protected:
    OamRefreshTest() { program_ = root_.installProgram("OamRefresh"); }

    // The service goes before the world's process ends, so that its
    // connection threads are joined.
    void inWorld(const std::function<void()>& body) {
        kelo::test::expectPassed(kelo::test::TestNamespace().run([&] {
            body();
            service_.reset();
        }));
    }
    // The collector service with the real OAMConfig model and nothing loaded yet.
    void startService() {
        kelo::Linux::registerOAMCollectors();
        service_ = std::make_unique<FixtureCollectorService>(
            root_, std::map<std::string, kelo::test::FixtureModel>{}, Value::object(),
            Value{{"OAMConfig", std::string(kelo::Linux::OAMCfg::CLASS_PATH)}});
        setPort(std::to_string(service_->port()));
    }
    void setPort(const std::string& port) {
        root_.write("config/Kelo.ini", "[Kelo_System]\nKelo_socket_port=" + port + "\n");
    }

    kelo::test::ProgramResult run() {
        fs::remove(root_.file("log/cli.log"));
        return kelo::test::runProgram({program_});
    }
    std::string log() const { return kelo::test::readText(root_.file("log/cli.log")); }
    std::string quoted() const {
        // Appended apart: a false -Wrestrict (GCC 12, -O3) otherwise.
        std::string text(1, '\'');
        text += root_.file("config/OAM.ini");
        text += '\'';
        return text;
    }
    std::string fileText() const { return kelo::test::readText(root_.file("config/OAM.ini")); }
    // The file's inode: a writer that replaces the file changes it.
    ino_t fileId() const {
        struct stat info {};
        return ::stat(root_.file("config/OAM.ini").c_str(), &info) == 0 ? info.st_ino : 0;
    }
    size_t patches() const { return service_ ? service_->requestsFor("OAMConfig").size() : 0; }

    TempInstallRoot root_;
    std::string program_;
    std::unique_ptr<FixtureCollectorService> service_;
};

TEST_F(OamRefreshTest, FileAndCheckFailuresEndBeforeAnythingIsSent) {
    Value tooSlow = settings();
    tooSlow["SendPktIntervalMS"] = 1000;
    tooSlow["LostLinkTimeMS"] = 1000;
    const auto [passes, tooSlowReason] = OAMCfg::OAMCfgSimpleCheck(tooSlow);
    ASSERT_FALSE(passes);

    struct Case {
        const char* name;
        std::function<void()> prepare;
        int status;
        std::string out;
        std::string logged;
    } cases[] = {
        {"missing", [&] { fs::remove(root_.file("config/OAM.ini")); }, 127,
         "OAM configuration file " + quoted() + " does not exists.",
         "OAM configuration file " + quoted() + " does not exists."},
        {"not JSON", [&] { root_.write("config/OAM.ini", "{\"Enable\": tru"); }, 1,
         quoted() + " is not a JSON file.", "OAM configuration file is not JSON file."},
        {"empty", [&] { root_.write("config/OAM.ini", ""); }, 1, quoted() + " is not a JSON file.",
         "OAM configuration file is not JSON file."},
        {"a folder",
         [&] {
             fs::remove(root_.file("config/OAM.ini"));
             fs::create_directory(root_.file("config/OAM.ini"));
         },
         1, "Failed to load OAM configuration file " + quoted() + ".", "Failed to load OAM configuration file"},
        {"null", [&] { fs::remove_all(root_.file("config/OAM.ini")); root_.write("config/OAM.ini", "null"); }, 2,
         "Invalid argument format.", "Invalid argument format."},
        {"interval not below lost-link time", [&] { JsonFile::store(root_.file("config/OAM.ini"), tooSlow); }, 2,
         tooSlowReason, tooSlowReason},
    };
    inWorld([&] {
        startService();
        for (const auto& c : cases) {
            c.prepare();
            const auto result = run();
            EXPECT_EQ(result.status, c.status) << c.name;
            EXPECT_EQ(result.out, c.out + "\n") << c.name;
            EXPECT_NE(log().find(" ERROR "), std::string::npos) << c.name << log();
            EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << log();
        }
        EXPECT_EQ(patches(), 0u);
        EXPECT_FALSE(OAMCfg::OAMCfgGet()) << "the model was given nothing";
    });
}

TEST_F(OamRefreshTest, TheFileReachesTheModelPlainOrHexWithoutToken) {
    Value slower = settings();
    slower["SendPktIntervalMS"] = 300;
    struct Step {
        const char* name;
        Value record;
        bool hex;
        bool stored;  // the model wrote the record back (the file replaced)
    } steps[] = {
        {"plain", settings(), false, true},
        {"hex", slower, true, true},
        // The model answers "not changed" and leaves the file alone.
        {"unchanged", slower, false, false},
    };
    inWorld([&] {
        startService();
        for (const auto& step : steps) {
            service_->clearRequests();
            ASSERT_TRUE(JsonFile::store(root_.file("config/OAM.ini"), step.record, false, std::nullopt, step.hex));
            const ino_t written = fileId();
            const auto result = run();
            EXPECT_EQ(result.status, 0) << step.name << result.err;
            EXPECT_EQ(result.out, "OK\n") << step.name;
            const auto sent = service_->requestsFor("OAMConfig");
            ASSERT_EQ(sent.size(), 1u) << step.name;
            EXPECT_EQ(sent[0].method, "libRESTfulInterface");
            EXPECT_EQ(sent[0].requestType, "PATCH");
            EXPECT_TRUE(sent[0].requestToken.is_null()) << sent[0].requestToken;
            // What the model holds is the file's object.
            EXPECT_EQ(OAMCfg::OAMCfgGet(), std::optional<Value>(step.record)) << step.name;
            EXPECT_EQ(JsonFile::load(root_.file("config/OAM.ini")), std::optional<Value>(step.record)) << step.name;
            EXPECT_EQ(fileId() != written, step.stored) << step.name;
        }
    });
}

TEST_F(OamRefreshTest, RepliesOtherThanSuccessEndWithZero) {
    inWorld([&] {
        // Without an ETag the model skips ports it does not know; none is left.
        JsonFile::store(root_.file("config/OAM.ini"), settings(true));
        const std::string written = fileText();
        startService();
        const auto refused = run();
        EXPECT_EQ(refused.status, 0);
        EXPECT_EQ(refused.out, "Failed, No available interface configured.\n");
        EXPECT_EQ(patches(), 1u);
        EXPECT_FALSE(OAMCfg::OAMCfgGet());
        EXPECT_EQ(fileText(), written);

        // The service stopped: nobody listens on its port any more.
        service_.reset();
        const auto stopped = run();
        EXPECT_EQ(stopped.status, 0);
        EXPECT_EQ(stopped.out, "Failed, Connect server failed.\n");
    });
}

TEST_F(OamRefreshTest, APortThatIsNoNumberFallsBackTo8091) {
    inWorld([&] {
        startService();
        kelo::KeloSocket::Server fallback(serverOptions());
        ASSERT_EQ(fallback.initServer(8091, kelo::LibAdapter::libSocketCallFunction).code, 0);
        Value record = settings();
        for (const char* ini : {"[Kelo_System]\nKelo_socket_port=80x\n", "[Kelo_System]\n"}) {
            record["SendPktIntervalMS"] = record["SendPktIntervalMS"].get<int>() + 100;
            JsonFile::store(root_.file("config/OAM.ini"), record);
            root_.write("config/Kelo.ini", ini);
            const auto result = run();
            EXPECT_EQ(result.status, 0) << ini;
            EXPECT_EQ(result.out, "OK\n") << ini;
            EXPECT_EQ(OAMCfg::OAMCfgGet(), std::optional<Value>(record)) << ini;
        }
        EXPECT_EQ(patches(), 0u) << "nothing went to the service's own port";
    });
}

TEST_F(OamRefreshTest, ReplyThatIsNoObjectEndsWithThree) {
    inWorld([&] {
        JsonFile::store(root_.file("config/OAM.ini"), settings());
        startService();
        // A server on the same certificate that answers a list.
        kelo::KeloSocket::Server odd(serverOptions());
        ASSERT_EQ(odd.initServer(0, [](const std::string&, const kelo::KeloSocket::Peer&) { return Value::array({1, 2}); })
                      .code,
                  0);
        setPort(std::to_string(odd.boundPort()));
        const auto result = run();
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.out, "Invalid response from socket server, try again later.\n");
        EXPECT_NE(log().find("Invalid response from socket server, try again later."), std::string::npos) << log();
        EXPECT_EQ(patches(), 0u);
    });
}

}  // namespace
