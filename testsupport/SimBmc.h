// The BMC simulator's Redfish side and a BMC link that takes the collector
// service's BMC requests there through the agent's own HTTPS client
// (ClassREST, over loopback).
//
//   test::SimBmc bmc;
//   bmc.redfish().script(sim::RedfishRule::answer("POST", path, 200));
//   service.setBmcLink(bmc.link());
#pragma once

#include "lib/common/adapter/AdapterServices.h"
#include "lib/common/bmc/BmcEventServices.h"
#include "lib/common/bmc/ClassREST.h"
#include "lib/common/bmc/RegistrationPeers.h"
#include "sim/bmc/BmcRedfish.h"
#include "testsupport/FakeRegistrationPeers.h"

#include <memory>
#include <string>

namespace kelo::test {

// The registration as the dispatcher reads it, pointing at a simulator.
class SimBmcLink : public BmcLink {
public:
    static constexpr const char* TOKEN = "sim-bmc-token";

    SimBmcLink(std::string address, uint16_t port) : address_(std::move(address)), port_(std::to_string(port)) {}

    bool refreshToken() override { return true; }
    Value getRegInfo() override {
        return Value{{"TarnIpStr", address_}, {"TarnPortStr", port_}, {"TarnToken", TOKEN}, {"TarnSmsID", "/Sms/1"},
                     {"restfulOffLine", false}};
    }
    std::optional<BmcResponse> request(const std::string& token, const std::string& method,
                                       const std::string& address, const std::string& port, const std::string& path,
                                       const Value& payload, std::chrono::milliseconds timeout) override {
        const auto answer = ClassRestClient().request(method, address, port, path, payload, token, timeout);
        if (!answer) return std::nullopt;
        return BmcResponse{answer->statusCode, answer->body};
    }

private:
    std::string address_;
    std::string port_;
};

// A running simulator that asks for the link's token, and the link to it;
// while it lives the agent's HTTPS client leaves through loopback.
class SimBmc {
public:
    SimBmc() {
        redfish_.start();
        link_ = std::make_shared<SimBmcLink>(redfish_.address(), redfish_.port());
        auto shared = std::make_shared<FakeAgentSharedState>();
        shared->setKeloNicInfo(Value::array({"lo", 1}));
        setAgentSharedState(shared);
        ClassREST::forgetPinnedCertificates();
    }
    ~SimBmc() {
        setAgentSharedState(nullptr);
        redfish_.stop();
    }
    SimBmc(const SimBmc&) = delete;
    SimBmc& operator=(const SimBmc&) = delete;

    sim::BmcRedfish& redfish() { return redfish_; }
    std::shared_ptr<BmcLink> link() const { return link_; }

private:
    sim::BmcRedfish redfish_{{.bmcToken = [] { return std::string(SimBmcLink::TOKEN); }}};
    std::shared_ptr<SimBmcLink> link_;
};

}  // namespace kelo::test
