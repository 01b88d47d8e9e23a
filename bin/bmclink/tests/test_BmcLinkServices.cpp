// The registration and the dispatcher wired together: the registration's
// state as the supervisor's heartbeat reads it, and the BMC link's models
// reached through the model registry with the shipped ClassMap.ini.
#include "bin/bmclink/BmcLinkServices.h"

#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/LibAdapter.h"
#include "bin/bmclink/BmcLinkModels.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/Register.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/FakeRegistrationPeers.h"
#include "testsupport/RecordingTool.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

class BmcLinkServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        LibAdapter::resetForTest();
        link = installBmcLinkServices();
    }
    void TearDown() override {
        setAgentSharedState(nullptr);
        setBmcRestClient(nullptr);
        setBmcSubscriptions(nullptr);
        LibAdapter::resetForTest();
    }

    test::TempInstallRoot root;
    std::shared_ptr<BmcLink> link;
};

TEST_F(BmcLinkServicesTest, RegistrationStateReachesTheHeartbeatAndThePluginPaths) {
    Value beat = BaseLibAdapter::socketHeartBeat();
    EXPECT_EQ(beat["registered"], false);
    RegInfo::setTARNRegInfo(true, false);
    RegInfo::setRestartRedfishInfo(true);
    beat = BaseLibAdapter::socketHeartBeat();
    EXPECT_EQ(beat["registered"], true);
    EXPECT_EQ(beat["offline"], false);
    EXPECT_EQ(beat["restartRedfish"], true);
    EXPECT_EQ(BaseLibAdapter::socketHeartBeat()["restartRedfish"], false);

    RegInfo info{RegInfo::Context{}};
    info.setBmcSmsID("/Plugin/4");
    EXPECT_EQ(BaseLibAdapter::getTarnSmsInfo(), Value::array({"Plugin", "4"}));

    BaseLibAdapter::setEventReportConf(Value{{"X-Auth-Token", "t"}, {"Destination", "d"}, {"EventTypes", {}}});
    agentSharedState()->setEventReportConf(nullptr);
    EXPECT_TRUE(BaseLibAdapter::getEventReportConf().is_null());
}

TEST_F(BmcLinkServicesTest, LinkAnswersFromTheRegistrationAndTheClient) {
    RegInfo::shared().setBmcReginfo("169.254.0.1", "40443", 2);
    EXPECT_EQ(link->getRegInfo()["TarnIpStr"], "169.254.0.1");
    // Without an IPMI channel no token comes.
    EXPECT_FALSE(link->refreshToken());
    EXPECT_FALSE(link->request("t", "GET", "169.254.0.1", "40443", "/redfish/v1", nullptr, std::chrono::seconds(1)));
    auto client = std::make_shared<test::FakeBmcRestClient>();
    client->queueAnswer(BmcRestResponse{200, "{}"});
    setBmcRestClient(client);
    const auto response =
        link->request("tok", "GET", "169.254.0.1", "40443", "/redfish/v1", nullptr, std::chrono::seconds(1));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(client->calls("request")[0],
              Value::array({"request", "GET", "169.254.0.1", "40443", "/redfish/v1", nullptr, "tok", 1000}));
}

TEST_F(BmcLinkServicesTest, ModelsThroughTheShippedRegistry) {
    registerBmcLinkModels();
    ASSERT_TRUE(LibAdapter::initResources());
    const Value classMap = LibAdapter::getKELOClassPath();
    const std::string afterTimer = classMap.value("AfterTimer", "");
    EXPECT_EQ(afterTimer.substr(0, afterTimer.find(',')), "Register");

    // The state service's start: without the cdev driver the mode is veth.
    EXPECT_EQ(LibAdapter::libRequestInterface("RegInfo", "START", nullptr)["status"], 200);
    EXPECT_EQ(LibAdapter::callClassFunc("Register", "isVethMode"), true);

    RegInfo::shared().setBmcToken("never-shown");
    const Value reply = LibAdapter::libRESTfulGetInterface("RegInfo");
    ASSERT_EQ(reply["status"], 200);
    EXPECT_EQ(reply["message"]["TarnSmsID"], "/Sms/1");
    EXPECT_EQ(reply["message"]["registered"], false);
    EXPECT_FALSE(reply["message"].contains("TarnToken"));

    EXPECT_EQ(LibAdapter::getResourceInfo("RegInfo", "Offline", false, false, {1})["status"], 200);
    EXPECT_EQ(RegInfo::shared().getRestfulState(), 1);
    LibAdapter::getResourceInfo("RegInfo", "Offline", false, false, {0});
    EXPECT_EQ(RegInfo::shared().getRestfulState(), 0);

    test::RecordingTool manager(root.file("bin/manager"));
    manager.answer("start", "8881\n");
    EXPECT_EQ(LibAdapter::callClassFunc("NetworkService", "setupNtkService", {true, false, 40443, nullptr}),
              Value::array({0, "8881"}));
    EXPECT_EQ(manager.calls(), std::vector<std::string>{"start 40443 tcp veth"});

    // Port mapping finds the network service through the registry and the
    // agent's mode through the registration; the registration's own port
    // forwarding goes through the collector base.
    manager.answer("start", "8882\n");
    EXPECT_EQ(BaseLibClass::setupNtkService(true, false, "623"), "8882");
    EXPECT_EQ(agentRegistration()->isVethMode(), true);
    EXPECT_EQ(agentRegistration()->ip4strToList("10.0.0.1"), (std::vector<uint8_t>{10, 0, 0, 1}));
    EXPECT_TRUE(Register::shared().setupService(std::nullopt, false, true, false, false).first);
    EXPECT_EQ(Register::shared().BMCHttpPortMapped(), 8882);
    // Then the relays that carry it, from the manager's list, through the
    // collector base too.
    const std::vector<std::string> calls = manager.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "start 40443 tcp veth");
    EXPECT_EQ(calls.back(), "list");

    // Without an IPMI channel the registration refuses to start.
    const Value started = LibAdapter::libRequestInterface("Register", "START", nullptr);
    EXPECT_EQ(started["status"], 400);
    EXPECT_EQ(started["message"], "Char device is not running, no need to register.");
    EXPECT_EQ(LibAdapter::libRequestInterface("Register", "STOP", nullptr)["status"], 200);
}

// The BMC's Redfish client and subscriptions are installed behind the
// registration, and the event body a receiver route forwards is the
// channel request's data.
TEST_F(BmcLinkServicesTest, SubscriptionsTakeTheForwardedEventBody) {
    EXPECT_NE(bmcRestClient(), nullptr);
    EXPECT_NE(bmcSubscriptions(), nullptr);
    const auto subscribe = bmcSubscribeService();
    EXPECT_EQ(subscribe->getSubscribeToken(), Value());
    const Value events = Value{{"Events", Value::array({Value{{"EventType", "ResourceUpdated"},
                                                             {"OriginOfCondition", {{"@odata.id", "/redfish/v1/X"}}}}})}};
    const auto request = [](const Value& data) {
        return toJsonText(Value{{"method", "bmcSubscribeHandle"}, {"requestData", data}});
    };
    EXPECT_TRUE(subscribe->BMCResourceSubscribeHandle(request(toJsonText(events))));
    EXPECT_FALSE(subscribe->BMCResourceSubscribeHandle(request("{not json")));
    EXPECT_FALSE(subscribe->BMCResourceSubscribeHandle("not a request"));
    EXPECT_EQ(subscribe->checkIfDataAvailable(12), Value());
}

}  // namespace
}  // namespace kelo
