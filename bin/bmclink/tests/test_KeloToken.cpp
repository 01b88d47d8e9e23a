// The agent token as the collector service renews it: the KeloToken model
// read the way its timer reads it, through the model registry of the shipped
// ClassMap.ini, and the token checked by the dispatcher on the real request
// channel.
#include "lib/Linux/agent/KeloToken.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "bin/bmclink/BmcLinkServices.h"
#include "lib/Linux/agent/AgentCollectors.h"
#include "lib/Linux/OSInfo/HostCollectors.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelo::Linux {
namespace {

using namespace std::chrono_literals;

class KeloTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        LibAdapter::resetForTest();
        registerAgentCollectors();
        registerHostCollectors();
        installBmcLinkServices();
        LibAdapter::initResources();
        ASSERT_TRUE(dispatcher.start());
    }
    void TearDown() override {
        dispatcher.stop();
        setAgentSharedState(nullptr);
        setBmcRestClient(nullptr);
        LibAdapter::resetForTest();
    }

    // One run of the KeloToken timer's action.
    std::string renew() {
        EXPECT_EQ(LibAdapter::libTimerInterface("KeloToken", "All")["status"], 200);
        return KeloToken::currentToken();
    }
    Value readOS(const std::string& token) { return dispatcher.channel->libRESTfulGetInterface("OS", false, nullptr, nullptr, nullptr, nullptr, token); }

    test::TempInstallRoot root;
    test::DispatcherChannel dispatcher;
};

TEST_F(KeloTokenTest, EachRenewalGivesANewTokenAndTheOldOneIsRefused) {
    const std::string first = renew();
    const std::string second = renew();
    const std::regex form("[0-9a-f]{64}");
    EXPECT_TRUE(std::regex_match(first, form)) << first.size();
    EXPECT_TRUE(std::regex_match(second, form)) << second.size();
    EXPECT_NE(first, second);
    EXPECT_EQ(BaseLibAdapter::getKeloToken(), second);

    EXPECT_EQ(readOS(first), Value::array({401, "Failed to verify token."}));
    EXPECT_EQ(readOS(second)["status"], 200);
    // The resource itself has no members.
    EXPECT_EQ(LibAdapter::getExistResource("KeloToken", "All") ? *LibAdapter::getExistResource("KeloToken", "All")
                                                                : Value::object(),
              Value::object());
}

TEST_F(KeloTokenTest, GeneratorThroughTheDispatcherInstallsNothing) {
    const std::string installed = renew();
    const auto made = agentSharedState()->regernateToken();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 64u);
    EXPECT_NE(*made, installed);
    EXPECT_EQ(BaseLibAdapter::getKeloToken(), installed);
}

}  // namespace
}  // namespace kelo::Linux
