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
#include <fstream>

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
    {"RebuildState", "Drives/" + DRIVE_A0 + "/RebuildState", "\"RebuildProgress\": "},
    {"Volumes", "Volumes/", "SOFTRAID_md0"},
    {"DrivesSilkScreen", "", ""},
    {"SlowDisk", "", ""},
    {"SenseCode", "", ""},
    {"DiskEvent", "", ""},
    {"DiskSmartCollect", "", ""},
};

// Logical drive 0 of controller A as the fake library's tables hold it: a
// mirror over array 7 of devices 10 and 11 (slots 0 and 1 of enclosure
// index 1), degraded while device 10 rebuilds, its blocks of device 10's
// 512 bytes, shown to the host as sdc.
struct LogicalDrive {
    std::string name = "VD_MIRROR";
    uint8_t raidLevel = 1;
    uint8_t state = 2;
    uint64_t blocks = 4194304;
    uint16_t array = 7;
    std::vector<uint16_t> devices{10, 11};
    std::string osName = "sdc";
};

nlohmann::json logicalDriveReplies(const LogicalDrive& ld) {
    nlohmann::json replies = nlohmann::json::array();
    replies.push_back(rule(1, 13, {{"ctrl", LIB_A}, {"lds", {{{"target", 0}}}}}));
    replies.push_back(rule(1, 13, {{"ctrl", LIB_B}, {"lds", nlohmann::json::array()}}));
    // Name at 4, primary RAID level at 32, span depth at 37, state at 38,
    // blocks at 256, span 0's array at 64 + 16.
    replies.push_back(rule(3, 0, {{"ctrl", LIB_A}, {"ld", 0},
                                  {"bytes", {textAt(4, ld.name), at8(32, ld.raidLevel), at8(37, 1), at8(38, ld.state),
                                             at64(256, ld.blocks), at16(80, ld.array)}}}));
    nlohmann::json members = {at32(0, static_cast<uint32_t>(ld.devices.size()))};
    nlohmann::json array = {at8(8, static_cast<uint8_t>(ld.devices.size())), at64(288, ld.blocks), at64(296, ld.blocks)};
    for (size_t i = 0; i < ld.devices.size(); ++i) {
        members.push_back(at16(4 + 2 * i, ld.devices[i]));
        array.push_back(at16(32 + 8 * i, ld.devices[i]));
    }
    replies.push_back(rule(3, 11, {{"ctrl", LIB_A}, {"ld", 0}, {"bytes", members}}));
    replies.push_back(rule(4, 8, {{"ctrl", LIB_A}, {"ld", ld.array}, {"bytes", array}}));
    replies.push_back(rule(1, 12, {{"ctrl", LIB_A}, {"bytes", {at32(4, 0), textAt(20, ld.osName)}}}));
    return replies;
}

// The host tree the collector service sees instead of the host's, for the
// life of the object.
class HostTreeForChildren {
public:
    explicit HostTreeForChildren(const std::string& root) { ::setenv("KELO_TEST_HOST_ROOT", root.c_str(), 1); }
    ~HostTreeForChildren() { ::unsetenv("KELO_TEST_HOST_ROOT"); }
};

class StorageEndToEnd : public DrivesHost {
protected:
    // The mdadm stand-in of sim/hosttools first on the children's tool path
    // (the folder given), answering "mdadm -D /dev/md0" for a raid1 array
    // of the two direct disks in the given state.
    static void mdadmStandIn(const std::string& toolDir, const std::string& state, const std::string& extra) {
        namespace fs = std::filesystem;
        fs::create_symlink(test::TempInstallRoot::sourceDir() + "/sim/hosttools/mdadm", toolDir + "/mdadm");
        fs::create_directories(toolDir + "/scenario/mdadm");
        std::ofstream(toolDir + "/scenario/mdadm/D-md0.out")
            << "/dev/md0:\n        Raid Level : raid1\n        Array Size : 976630464 (931.39 GiB 1000.07 GB)\n"
               "     Total Devices : 2\n             State : "
            << state << "\n"
            << extra
            << "    Number   Major   Minor   RaidDevice State\n"
               "       0       8        0        0      active sync   /dev/sda\n"
               "       1       8       16        1      active sync   /dev/sdb\n";
    }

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
    // Drive 10 of controller A is rebuilding, half done (bit 0 of byte 260,
    // the fraction of 65535 at 264).
    nlohmann::json replies = driveReplies();
    for (auto& reply : replies) {
        if (reply["type"] != 2 || reply["cmd"] != 0 || reply.value("pd", -1) != 10) continue;
        reply["bytes"].push_back(at8(260, 1));
        reply["bytes"].push_back(at16(264, 32768));
    }
    const LogicalDrive mirror;
    for (auto& reply : logicalDriveReplies(mirror)) replies.push_back(std::move(reply));
    scenario(replies, 2,
             {{"drives", {{{"ctrl", LIB_A}, {"pd", 10}, {"drive", golden["storelib"]["drives"][0]["drive"]}}}}});
    // An MD array of the two direct disks, as mdstat and mdadm show it.
    host.writeMdstat("Personalities : [raid1]\nmd0 : active raid1 sdb[1] sda[0]\nunused devices: <none>\n");
    host.write("dev/md0", "");

    test::ManagerProgramWorld w;
    mdadmStandIn(w.tools.dir(), "clean, degraded, recovering", "    Rebuild Status : 35% complete\n");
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

    // The MD array's reading, from mdstat and mdadm.
    const test::HttpAnswer array = w.world.get(STORAGE + "Volumes/RAID_0000:00:00.0_SOFTRAID_md0", token);
    ASSERT_EQ(array.status, 200) << array.body;
    const Value md0 = parseJsonText(array.body).value_or(Value());
    const Value expected{{"Name", "md0"}, {"Raid", "raid1"}, {"State", "DEGRADED"}, {"Capacity", "976630464"},
                         {"ReconstructionProcess", "35"}, {"PhyDiskNumber", "2"}};
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(md0[key], value) << key << ": " << array.body;

    // The controller's logical drive, as the fake library's tables hold it:
    // state 2 is degraded, level 1 over two drives a plain mirror, and the
    // capacity is in KiB.
    const std::string logicalDrive = std::string("RAID_") + CTRL_A + "_Volume0";
    EXPECT_TRUE(test::eventually(
        [&] { return w.world.get(STORAGE + "Volumes/", token).body.find("/" + logicalDrive + "\"") != std::string::npos; },
        60s))
        << w.world.get(STORAGE + "Volumes/", token).body;
    const test::HttpAnswer ld = w.world.get(STORAGE + "Volumes/" + logicalDrive, token);
    ASSERT_EQ(ld.status, 200) << ld.body;
    const Value vd = parseJsonText(ld.body).value_or(Value());
    const Value mirrored{{"Name", mirror.name},
                         {"Raid", "RAID1"},
                         {"State", "DEGRADED"},
                         {"Capacity", mirror.blocks * 512 / 1024},
                         {"OSDriveName", mirror.osName},
                         {"PhyDiskNumber", 2}};
    for (const auto& [key, value] : mirrored.items()) EXPECT_EQ(vd[key], value) << key << ": " << ld.body;
    const Value members = Value::array({DRIVE_A0, DRIVE_A1});
    ASSERT_TRUE(vd["SpanList"].is_array() && vd["SpanList"].size() == 1) << ld.body;
    EXPECT_EQ(vd["SpanList"][0]["ArrayID"], mirror.array) << ld.body;
    EXPECT_EQ(vd["SpanList"][0]["PhyDiskList"], members) << ld.body;
    Value links = Value::array();
    for (const auto& member : members) links.push_back(Value{{"@odata.id", STORAGE + "Drives/" + member.get<std::string>()}});
    EXPECT_EQ(vd["Links"]["Drives"], links) << ld.body;

    // The rebuild of a controller drive, as the fake library reports it.
    const test::HttpAnswer rebuild = w.world.get(STORAGE + "Drives/" + DRIVE_A0 + "/RebuildState", token);
    ASSERT_EQ(rebuild.status, 200) << rebuild.body;
    const Value rebuilding = parseJsonText(rebuild.body).value_or(Value());
    EXPECT_EQ(rebuilding["RebuildState"], 1) << rebuild.body;
    EXPECT_EQ(rebuilding["RebuildProgress"], 50) << rebuild.body;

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
