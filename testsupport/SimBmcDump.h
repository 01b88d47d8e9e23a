// The BMC's dump on the simulator's Redfish side (testsupport/SimBmc.h has
// the simulator and the link the collector service reaches it by).
//
//   test::SimBmc bmc;
//   test::scriptBmcDump(bmc.redfish(), {.progress = {"10%", "60%"}});
//   service.setBmcLink(bmc.link());
//
// The manager list and the manager are resources; the dump action, the
// task's polls and the download are scripted answers, so each case sets its
// own order of answers (progress steps, a final state, polls dropped).
#pragma once

#include "sim/bmc/BmcRedfish.h"
#include "testsupport/SimBmc.h"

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

}  // namespace kelo::test
