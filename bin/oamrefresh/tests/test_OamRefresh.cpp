// OamRefresh run as a child program against a collector service in the test
// process (the real channel and dispatcher, a fixture OAMConfig model): its
// exit statuses, printed line and log lines, and the PATCH it sends.
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/nic/OAMCfg.h"
#include "testsupport/FixtureCollectorService.h"
#include "testsupport/ProgramRun.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using kelo::JsonFile;
using kelo::OAMCfg;
using kelo::Value;
using kelo::test::FixtureCollectorService;
using kelo::test::FixtureModel;
using kelo::test::TempInstallRoot;

Value settings() {
    return Value{{"Enable", true},
                 {"PassiveMode", false},
                 {"LostLinkTimeMS", 1200},
                 {"SendPktIntervalMS", 200},
                 {"EthernetInterfaceList", "eth0,eth1"}};
}

class OamRefreshTest : public ::testing::Test {
protected:
    OamRefreshTest() { program_ = root_.installProgram("OamRefresh"); }

    // The collector service answers a PATCH of OAMConfig with this result.
    void startService(Value answer) {
        FixtureModel model;
        model.patch = FixtureModel::answer(std::move(answer));
        service_ = std::make_unique<FixtureCollectorService>(root_, std::map<std::string, FixtureModel>{{"OAMConfig", model}});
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
    std::string quoted() const { return "'" + root_.file("config/OAM.ini") + "'"; }
    size_t patches() const { return service_ ? service_->requestsFor("OAMConfig").size() : 0; }

    TempInstallRoot root_;
    std::string program_;
    std::unique_ptr<FixtureCollectorService> service_;
};

TEST_F(OamRefreshTest, FileAndCheckFailuresEndBeforeAnythingIsSent) {
    startService(Value::array({200, "OK"}));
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
    for (const auto& c : cases) {
        c.prepare();
        const auto result = run();
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.out, c.out + "\n") << c.name;
        EXPECT_NE(log().find(" ERROR "), std::string::npos) << c.name << log();
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << log();
    }
    EXPECT_EQ(patches(), 0u);
}

TEST_F(OamRefreshTest, PlainAndHexFilesAreSentWithoutToken) {
    startService(Value::array({200, "OK, configuration not changed."}));
    for (const bool hex : {false, true}) {
        service_->clearRequests();
        ASSERT_TRUE(JsonFile::store(root_.file("config/OAM.ini"), settings(), false, std::nullopt, hex));
        const auto result = run();
        EXPECT_EQ(result.status, 0) << hex << result.err;
        EXPECT_EQ(result.out, "OK\n") << hex;
        const auto sent = service_->requestsFor("OAMConfig");
        ASSERT_EQ(sent.size(), 1u) << hex;
        EXPECT_EQ(sent[0].method, "libRESTfulInterface");
        EXPECT_EQ(sent[0].requestType, "PATCH");
        EXPECT_TRUE(sent[0].requestToken.is_null()) << sent[0].requestToken;
        std::optional<Value> body = sent[0].requestData.is_string()
                                        ? kelo::parseJsonText(sent[0].requestData.get<std::string>())
                                        : std::optional<Value>(sent[0].requestData);
        ASSERT_TRUE(body) << hex;
        EXPECT_EQ(*body, settings()) << hex;
    }
}

TEST_F(OamRefreshTest, RepliesOtherThanSuccessEndWithZero) {
    JsonFile::store(root_.file("config/OAM.ini"), settings());
    {
        startService(Value::array({400, "OAM config check failed."}));
        const auto result = run();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Failed, OAM config check failed.\n");
        EXPECT_EQ(patches(), 1u);
        service_.reset();
    }
    // The service stopped: nobody listens on its port any more.
    const auto stopped = run();
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.out, "Failed, Connect server failed.\n");
    // A port that is not a number falls back to 8091; whatever else on this
    // machine may listen there cannot hold this root's certificate.
    setPort("80x");
    const auto fallback = run();
    EXPECT_EQ(fallback.status, 0);
    EXPECT_EQ(fallback.out.rfind("Failed, ", 0), 0u) << fallback.out;
}

TEST_F(OamRefreshTest, ReplyThatIsNoObjectEndsWithThree) {
    JsonFile::store(root_.file("config/OAM.ini"), settings());
    startService(Value::array({200, "OK"}));
    // A server on the same certificate that answers a list.
    kelo::KeloSocket::Server::Options options;
    options.acceptPause = std::chrono::milliseconds(0);
    options.startWait = std::chrono::seconds(60);
    kelo::KeloSocket::Server odd(options);
    ASSERT_EQ(odd.initServer(0, [](const std::string&, const kelo::KeloSocket::Peer&) { return Value::array({1, 2}); }).code, 0);
    setPort(std::to_string(odd.boundPort()));
    const auto result = run();
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "Invalid response from socket server, try again later.\n");
    EXPECT_NE(log().find("Invalid response from socket server, try again later."), std::string::npos) << log();
}

}  // namespace
