// The storage models through the whole agent: the supervisor starts the test
// build of the collector service over a fixture host tree (the controllers
// and disks of the drive suites), the real libdiskagent.so over the fake
// vendor library, the report printer's test build for SMART data, and the
// real Redfish server; curl with the agent token reads the storage routes,
// which the server answers over the TLS request channel.
#include "bin/supervisor/tests/ManagerProgramWorld.h"
#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/TestNamespace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using namespace Linux::test;

const std::string STORAGE = "/redfish/v1/Sms/1/Systems/1/Storage/1/";

// The storage models the agent serves, each with a route below STORAGE and
// a text its answer holds; a model without a route has an empty one. A new
// storage model joins with one row.
struct StorageModel {
    std::string model;
    std::string route;
    std::string holds;
};
const std::vector<StorageModel> STORAGE_MODELS = {
    {"StorageControllers", "StorageControllers/", CTRL_B},
    {"Battery", std::string("StorageControllers/") + CTRL_A + "/Battery", "IBBU"},
    {"ErrorCodes", std::string("StorageControllers/") + CTRL_A + "/BitError", "Expander_2"},
    // The first list holds the direct disks; the controllers' drives join
    // once a list run finds the controllers known.
    {"Drives", "Drives/", PCH_SDA},
    {"RebuildState", "Drives/" + DRIVE_A0 + "/RebuildState", "RebuildState"},
    {"Volumes", "Volumes/", "Members"},
    {"DrivesSilkScreen", "", ""},
    {"SlowDisk", "", ""},
    {"SenseCode", "", ""},
    {"DiskEvent", "", ""},
    {"DiskSmartCollect", "", ""},
};

// The host tree the collector service sees instead of the host's, for the
// life of the object.
class HostTreeForChildren {
public:
    explicit HostTreeForChildren(const std::string& root) { ::setenv("KELO_TEST_HOST_ROOT", root.c_str(), 1); }
    ~HostTreeForChildren() { ::unsetenv("KELO_TEST_HOST_ROOT"); }
};

class StorageEndToEnd : public DrivesHost {
protected:
    // The drive host's storage files in the agent's install root: the
    // libraries, the fake's scenario and the model maps.
    void installStorage(test::TempInstallRoot& agent) {
        namespace fs = std::filesystem;
        agent.installLibrary("libdiskagent.so");
        fs::create_directories(agent.file("lib64"));
        fs::copy_file(fs::path(test::TempInstallRoot::buildDir()) / "sim/storelib/libstorelibir.so",
                      agent.file("lib64/libstorelibir.so"), fs::copy_options::overwrite_existing);
        fs::copy_file(test::TempInstallRoot::buildDir() + "/tests/DiskHealth_testbuild", agent.file("bin/DiskHealth"),
                      fs::copy_options::overwrite_existing);
        for (const char* file : {"config/fake_storelib.json", "lib/common/config/RaidModelMap.ini",
                                 "lib/common/config/DiskProtocolMap.ini"})
            agent.write(file, root.read(file), 0644);
    }
};

TEST_F(StorageEndToEnd, StorageRoutesServeTheCollectorService) {
    // The first drive answers with the report printer's golden SAS drive.
    const nlohmann::json golden = nlohmann::json::parse(kelo::test::readText(
        test::TempInstallRoot::sourceDir() + "/native/libdiskagent/tests/smart-report/raid-sas-every-block.scenario.json"));
    scenario(driveReplies(), 2, {{"drives", {{{"ctrl", LIB_A}, {"pd", 10}, {"drive", golden["storelib"]["drives"][0]["drive"]}}}}});

    test::ManagerProgramWorld w;
    installStorage(w.world.root);
    HostTreeForChildren tree(host.root());
    w.startManager();
    ASSERT_TRUE(test::eventually([&] { return w.managerLog() == "Start all process successfully."; }, 90s))
        << w.report();
    ASSERT_TRUE(test::eventually([&] { return w.odataStatus() == 200; }, 120s)) << w.report();
    ASSERT_TRUE(test::eventually([&] { return w.logIndex("Monitor run AfterTimer success.") != std::string::npos; }, 60s))
        << w.report();
    const std::string token = w.agentToken();
    ASSERT_FALSE(token.empty());

    for (const StorageModel& row : STORAGE_MODELS) {
        if (row.route.empty()) continue;
        const test::HttpAnswer answer = w.world.get(STORAGE + row.route, token);
        EXPECT_EQ(answer.status, 200) << row.model << ": " << answer.body;
        EXPECT_NE(answer.body.find(row.holds), std::string::npos) << row.model << ": " << answer.body;
    }
    EXPECT_EQ(w.world.get(STORAGE + "Drives/", "wrong").status, 401);

    // One drive with the SMART details the report printer gave.
    const test::HttpAnswer drive = w.world.get(STORAGE + "Drives/" + DRIVE_A0, token);
    ASSERT_EQ(drive.status, 200) << drive.body;
    const Value body = parseJsonText(drive.body).value_or(Value());
    EXPECT_EQ(body["Id"], DRIVE_A0) << drive.body;
    EXPECT_EQ(body["SmartDetails"]["ElementsInGrownDefectList"], 250) << drive.body;
    EXPECT_EQ(body["SmartDetails"]["DriveTemperature"], 40) << drive.body;
    EXPECT_FALSE(body.contains("SMARTInfo")) << drive.body;
    // The controllers were reached through the fake library.
    EXPECT_TRUE(w.world.root.exists("log/fake_storelib.log")) << w.report();
}

// The storage set of the shipped files the collector service reads: every
// model has its record in the registry, and every model whose timer keeps a
// list has the URL template its change events need.
TEST(StorageShippedFiles, EveryStorageModelIsWired) {
    test::TempInstallRoot root;
    const Value registry = parseJsonText(root.read("config/ClassMap.ini")).value_or(Value());
    const Value timers = parseJsonText(root.read("config/Monitor.ini")).value_or(Value());
    const Value urls = parseJsonText(root.read("lib/common/config/URLModule.ini")).value_or(Value());
    ASSERT_TRUE(registry.is_object() && timers.is_object() && urls.is_object());
    for (const StorageModel& row : STORAGE_MODELS) {
        EXPECT_TRUE(registry.contains(row.model) && registry[row.model].contains("class")) << row.model;
        for (const auto& [timer, entry] : timers.items()) {
            const Value actions = entry.value("action", Value::object());
            for (const auto& [key, action] : actions.items()) {
                if (key.rfind(row.model + "_", 0) != 0 || action.value("hasList", false) != true) continue;
                EXPECT_TRUE(urls.contains(row.model)) << timer << ": " << key << " keeps a list but has no URL";
            }
        }
    }
}

}  // namespace
}  // namespace kelo
