// The BMC's dump on the simulator's Redfish side, and a BMC link that takes
// the collector service's BMC requests there through the agent's own HTTPS
// client (ClassREST, over loopback).
//
//   test::SimBmc bmc;
//   test::scriptBmcDump(bmc.redfish(), {.progress = {"10%", "60%"}});
//   service.setBmcLink(bmc.link());
//
// The manager list and the manager are resources; the dump action, the
// task's polls and the download are scripted answers, so each case sets its
// own order of answers (progress steps, a final state, polls dropped).
#pragma once

#include "bin/adapter/AdapterServices.h"
#include "lib/common/bmc/BmcEventServices.h"
#include "lib/common/bmc/ClassREST.h"
#include "lib/common/bmc/RegistrationPeers.h"
#include "sim/bmc/BmcRedfish.h"
#include "testsupport/FakeRegistrationPeers.h"

#include <memory>
#include <string>
#include <vector>

namespace kelo::test {

struct BmcDumpScript {
    static constexpr const char* MANAGERS = "/redfish/v1/Managers";
    static constexpr const char* MANAGER = "/redfish/v1/Managers/1";
    static constexpr const char* DUMP = "/redfish/v1/Managers/1/Actions/Oem/Tovane/Manager.Dump";
    static constexpr const char* DOWNLOAD = "/redfish/v1/Managers/1/Actions/Oem/Tovane/Manager.GeneralDownload";
    static constexpr const char* TASK = "/redfish/v1/TaskService/Tasks/3";

    int dumpStatus = 202;  // the answer to the dump action
    int droppedPolls = 0;  // the first polls of the task closed unanswered
    // The task's percentages while it runs, one poll each, then endState for good.
    std::vector<std::string> progress = {"40%"};
    std::string endState = "Completed";
    int downloadStatus = 200;
    std::string dump = "dump bytes";
};

inline Value bmcTask(const std::string& state, const std::string& percentage) {
    Value task = Value::object();
    task["@odata.id"] = BmcDumpScript::TASK;
    task["Id"] = "3";
    task["TaskState"] = state;
    task["Oem"]["Tovane"]["TaskPercentage"] = percentage;
    return task;
}

inline void scriptBmcDump(sim::BmcRedfish& bmc, const BmcDumpScript& script) {
    using sim::RedfishRule;
    Value member = Value::object();
    member["@odata.id"] = BmcDumpScript::MANAGER;
    bmc.setResource(BmcDumpScript::MANAGERS, Value{{"Members@odata.count", 1}, {"Members", Value::array({member})}});
    Value actions = Value::object();
    actions["#Manager.Dump"]["target"] = BmcDumpScript::DUMP;
    actions["#Manager.GeneralDownload"]["target"] = BmcDumpScript::DOWNLOAD;
    Value manager = Value::object();
    manager["Id"] = "1";
    manager["Oem"]["Tovane"] = Value::object();
    manager["Actions"]["Oem"]["Tovane"] = std::move(actions);
    bmc.setResource(BmcDumpScript::MANAGER, std::move(manager));
    bmc.script(RedfishRule::answer("POST", BmcDumpScript::DUMP, script.dumpStatus, -1,
                                   toJsonText(Value{{"@odata.id", BmcDumpScript::TASK}, {"TaskState", "Running"}})));
    if (script.droppedPolls > 0) bmc.script(RedfishRule::drop("GET", BmcDumpScript::TASK, script.droppedPolls));
    for (const std::string& step : script.progress)
        bmc.script(RedfishRule::answer("GET", BmcDumpScript::TASK, 200, 1, toJsonText(bmcTask("Running", step))));
    bmc.script(RedfishRule::answer("GET", BmcDumpScript::TASK, 200, -1,
                                   toJsonText(bmcTask(script.endState, script.endState == "Completed" ? "100%" : "40%"))));
    bmc.script(RedfishRule::answer("POST", BmcDumpScript::DOWNLOAD, script.downloadStatus, -1, script.dump));
}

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
