// The white list after a registration, posted over real TLS on loopback to
// a small HTTPS endpoint standing in for the BMC's Redfish service, through a
// small client standing in for the agent's BMC Redfish client.
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/Linux/bmc/Register.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/ClockSteps.h"
#include "testsupport/FakeRegistrationPeers.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/TempInstallRoot.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// One HTTPS request per call, the BMC's certificate not verified, as the
// agent's client to the BMC works.
class HttpsClient : public BmcRestClient {
public:
    std::optional<BmcRestResponse> request(const std::string& method, const std::string& address,
                                           const std::string& port, const std::string& path, const Value& body,
                                           const std::string& token, std::chrono::milliseconds timeout) override {
        // The client lives for one call, so each request makes its own TLS connection. std::stoi
        // throws on a port text that does not start with a number.
        httplib::SSLClient client(address, std::stoi(port));
        client.enable_server_certificate_verification(false);
        client.set_connection_timeout(timeout);
        client.set_read_timeout(timeout);
        const httplib::Headers headers{{"X-Auth-Token", token}};
        // A string body goes out as its bare characters. Running it through toJsonText would add
        // quotes and escapes, and the white list body, a list in single quotes, is compared
        // character by character below.
        const std::string text = body.is_string() ? body.get<std::string>() : toJsonText(body);
        if (method != "POST") return std::nullopt;
        const auto result = client.Post(path.c_str(), headers, text, "application/json");
        // Only a failed exchange gives nullopt here. A refusal such as 400 still comes back as a
        // response, so the caller can tell the two apart.
        if (!result) return std::nullopt;
        return BmcRestResponse{result->status, result->body};
    }
};

// What the handler keeps of one request, copied because the httplib request is gone once it
// returns. The handler fills it by position, so the order of the fields matters.
struct Received {
    std::string path, token, contentType, body;
};

// Joins a simulated BMC channel to the HTTPS endpoint. The simulator's state names the endpoint's
// address and port, the registration posts there through HttpsClient, and the handler records what
// arrives for the test to read.
class WhiteListEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommonMethods::setIniFieldValue("Kelo_System", "Kelo_http_server_ip", "127.0.0.2");
        const CertificatePair pair = HttpServerModify::generateCertAndKey();
        root.write("cert.pem", pair.certificate);
        root.write("key.pem", std::string(pair.key.view()));
        server = std::make_unique<httplib::SSLServer>(root.file("cert.pem").c_str(), root.file("key.pem").c_str());
        ASSERT_TRUE(server->is_valid());
        // Runs on the server's threads, hence the lock. The pattern matches any path, so a post to
        // a wrong path is recorded and fails the path check instead of vanishing as a 404.
        server->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            received.push_back({request.path, request.get_header_value("X-Auth-Token"),
                                request.get_header_value("Content-Type"), request.body});
            // Statuses are used up from the front, one per request, and 201 follows when none are
            // left. With {400, 500} the third post is the first to be accepted.
            response.status = statuses.empty() ? 201 : statuses.front();
            if (!statuses.empty()) statuses.erase(statuses.begin());
        });
        // Binding comes before the thread starts, so the port picked by the system is known when
        // the simulator's state is filled in below.
        port = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        serverThread = std::thread([this] { server->listen_after_bind(); });

        simulator.updateState([this](sim::BmcState& s) {
            s.bmcAddress = {127, 0, 0, 1};
            s.bmcPort = static_cast<uint16_t>(port);
            s.smsId = "/Sms/6";
        });
        simulator.start();
        setBmcRestClient(std::make_shared<HttpsClient>());
        setBmcSubscriptions(subscriptions);
    }
    void TearDown() override {
        // The registration goes first because its context holds a raw pointer to regInfo, which is
        // destroyed next. The server must be stopped before the join, since listen_after_bind
        // returns only then.
        if (registration) registration->stopRequest();
        registration.reset();
        regInfo.reset();
        if (channel) channel->stopRequest();
        server->stop();
        if (serverThread.joinable()) serverThread.join();
        // These two are set outside the fixture, so they are cleared to keep the next test from
        // using this one's objects.
        setBmcRestClient(nullptr);
        setBmcSubscriptions(nullptr);
        std::filesystem::remove_all(std::filesystem::path(socketPath).parent_path());
    }

    void startRegistration() {
        // The channel runs on its own scaled clock, while RegInfo and Register share the fake one.
        // Stepping the fake clock therefore drives the registration's waits without touching the
        // channel's timing.
        channel = std::make_shared<Linux::CharDevice>(CharDeviceSettings{socketPath, "cdev"}, channelClock);
        ASSERT_EQ(channel->startRequest().code, 200);
        RegInfo::Context infoContext;
        infoContext.clock = &clock;
        regInfo = std::make_unique<RegInfo>(infoContext);
        Register::Context context;
        context.clock = &clock;
        context.regInfo = regInfo.get();
        registration = std::make_unique<Linux::Register>(context);
        ASSERT_TRUE(registration->setVethMode(true));
        ASSERT_EQ(registration->startRequest(), ResultPair(200, "OK"));
    }

    // Returns a copy made under the lock, so a test can inspect it while the handler goes on
    // adding.
    std::vector<Received> posts() {
        std::lock_guard lock(mutex);
        return received;
    }

    test::TempInstallRoot root;
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable buffer. This member must stay
    // above simulator, which takes the path when it is constructed.
    std::string socketPath = [] {
        std::string pattern = "/tmp/kwl-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern + "/bmc.sock";
    }();
    sim::BmcSimulator simulator{socketPath};
    test::ScaledClock channelClock{10};
    FakeClock clock;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread serverThread;
    int port = 0;
    std::mutex mutex;
    std::vector<Received> received;
    // Set by a test before startRegistration, when no request can be reading it in the handler
    // yet.
    std::vector<int> statuses;
    std::shared_ptr<test::FakeBmcSubscriptions> subscriptions = std::make_shared<test::FakeBmcSubscriptions>();
    std::shared_ptr<Linux::CharDevice> channel;
    std::unique_ptr<RegInfo> regInfo;
    std::unique_ptr<Linux::Register> registration;
};

TEST_F(WhiteListEndpointTest, PostedOnceWithTheBmcTokenToThePluginPath) {
    startRegistration();
    // The posts are read once, without a wait of their own, so the test relies on the white list
    // having been posted before this subscription call.
    ASSERT_TRUE(test::eventually([&] { return subscriptions->count("postSubscribeRegister") == 1; }));
    const auto all = posts();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].path, "/redfish/v1/Sms/6/URIWhiteList");
    EXPECT_EQ(all[0].token, simulator.state().bmcToken);
    EXPECT_EQ(all[0].contentType, "application/json");
    // The two raw literals join into one text, and both backslashes before the dot are really
    // sent. The "/Sms/6" in each pattern comes from the smsId set in SetUp.
    EXPECT_EQ(all[0].body,
              R"(['^/redfish/v1/Sms/6/UpdateService(?!(.*(/\\.).*|.*(/%2e).*)).*$', )"
              R"('^/redfish/v1/Sms/6/TaskService(?!(.*(/\\.).*|.*(/%2e).*)).*$'])");
}

TEST_F(WhiteListEndpointTest, RefusedPostIsTriedAgainAfterTenSeconds) {
    statuses = {400, 500};
    startRegistration();
    // The first post must come without any step of the fake clock; only the two retries need it
    // moved.
    ASSERT_TRUE(test::eventually([&] { return posts().size() == 1; }));
    // The clock moves on for as long as the tries need in real time.
    EXPECT_TRUE(test::advanceUntil(clock, [&] { return posts().size() >= 3; }, 1s));
    EXPECT_EQ(posts().size(), 3u);
    // Each try fetched a fresh token.
    EXPECT_EQ(simulator.received(sim::Command::TokenRequest).size(), 3u);
}

}  // namespace
}  // namespace kelo
