// The controller, battery and PHY error routes over the real dispatcher and
// TLS channel, answered by the real collectors from the real libdiskagent.so
// over the fake vendor library: two controllers, the first with a battery
// and two expanders; and the drive routes from the same collectors with
// drives behind both controllers and two direct disks, and the volume routes
// with logical drives behind the first.
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"
#include "lib/Linux/raidAndDisk/Battery.h"
#include "lib/Linux/raidAndDisk/Volumes.h"
#include "lib/Linux/raidAndDisk/tests/DrivesHost.h"
#include "lib/Linux/raidAndDisk/tests/VolumesHost.h"
#include "lib/Linux/raidAndDisk/tests/StorageHost.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo {
namespace {

const std::string CONTROLLERS = "Systems/1/Storage/1/StorageControllers/";

Value timers() {
    return Value{{"StorageControllers",
                  {{"action", {{"StorageControllers_Dynamic", Value::object()}, {"Battery_Dynamic", Value::object()}}}}}};
}

// The keys of a route fixture reply the template test reads.
Value fixtureKeys(const std::string& model) {
    std::ifstream in(test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/" + model + ".json");
    std::stringstream text;
    text << in.rdbuf();
    return parseJsonText(text.str()).value_or(Value::object());
}

void expectKeys(const std::string& model, const Value& reply) {
    const Value keys = fixtureKeys(model);
    ASSERT_FALSE(keys.empty()) << model;
    for (const auto& [key, value] : keys.items()) EXPECT_TRUE(reply.contains(key)) << model << " " << key;
    EXPECT_FALSE(reply.contains("SoftwareRaidBDF")) << model;
}

class StorageRealControllers : public Linux::test::StorageHost {};

TEST_F(StorageRealControllers, RoutesServeTheRealCollectors) {
    Linux::registerStorageCollectors();
    const Value real{{"StorageControllers", Linux::StorageControllers::CLASS_PATH},
                     {"Battery", Linux::Battery::CLASS_PATH},
                     {"ErrorCodes", ErrorCodes::CLASS_PATH}};
    test::ChannelRouteWorld world(
        {}, timers(),
        [&](test::TempInstallRoot& worldRoot) {
            worldRoot.installLibrary("libdiskagent.so");
            namespace fs = std::filesystem;
            fs::copy_file(fs::path(test::TempInstallRoot::buildDir()) / "sim/storelib/libstorelibir.so",
                          worldRoot.file("lib64/libstorelibir.so"));
            worldRoot.write("config/fake_storelib.json",
                            Value{{"libstorelibir.so",
                                   {{"controllers", 2}, {"replies", Linux::test::twoControllerReplies()}}}}
                                .dump());
        },
        real);

    // The collector service's start-up request comes first.
    Linux::StorageControllers start;
    ASSERT_EQ(start.startRequest({}), Value::array({200, "Initialize disk library successfully."}));

    httplib::Result list = world.get(CONTROLLERS);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    EXPECT_EQ(test::json(list)["Members@odata.count"], 2) << list->body;

    for (const char* id : {Linux::test::CTRL_A, Linux::test::CTRL_B}) {
        httplib::Result one = world.get(CONTROLLERS + id);
        ASSERT_TRUE(one);
        ASSERT_EQ(one->status, 200) << one->body;
        const Value body = test::json(one);
        EXPECT_EQ(body["Id"], id);
    }
    // A controller as the collector answers it holds every key the route
    // fixture names.
    Linux::StorageControllers controller;
    controller.setLocalBdfKeys(Linux::test::CONTROLLER_KEYS);
    controller.getDynamicInfo({Linux::test::CTRL_A});
    expectKeys("StorageControllers", controller.getJsonInfo());

    httplib::Result battery = world.get(CONTROLLERS + Linux::test::CTRL_A + "/Battery");
    ASSERT_TRUE(battery);
    ASSERT_EQ(battery->status, 200) << battery->body;
    EXPECT_EQ(test::json(battery)["Model"], "IBBU") << battery->body;
    expectKeys("Battery", test::json(battery));
    EXPECT_NE(world.get(CONTROLLERS + Linux::test::CTRL_B + "/Battery")->status, 200);

    httplib::Result sources = world.get(CONTROLLERS + Linux::test::CTRL_A + "/BitError");
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->status, 200) << sources->body;
    EXPECT_NE(sources->body.find("Expander_2"), std::string::npos) << sources->body;
    httplib::Result counters = world.get(CONTROLLERS + Linux::test::CTRL_A + "/BitError/Expander_1");
    ASSERT_TRUE(counters);
    ASSERT_EQ(counters->status, 200) << counters->body;
    EXPECT_NE(counters->body.find("PhyResetProblemCount"), std::string::npos) << counters->body;
    EXPECT_EQ(world.get(CONTROLLERS + Linux::test::CTRL_A + "/BitError/Expander_3")->status, 404);

    // What a missing controller answers, its parts answer too: a PCI pair
    // the host does not have, a controller's own address with the wrong
    // root port, a device of another class, and the MD pseudo-controller
    // of a host without MD arrays.
    for (const std::string& missing : {std::string("0000:99:00.0_0000:9a:00.0"),
                                      std::string("0000:3a:00.0_") + "0000:18:00.0", std::string("0000:00:17.0"),
                                      std::string("SoftRaid_0000:00:00.0")}) {
        EXPECT_EQ(world.get(CONTROLLERS + missing)->status, 404) << missing;
        for (const char* part : {"/Battery", "/BitError", "/BitError/Raid_1", "/BitError/Expander_1"}) {
            httplib::Result answer = world.get(CONTROLLERS + missing + part);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 404) << missing << part << " " << answer->body;
        }
    }
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// The world's install root with the real library over the fake vendor
// library answering the replies, and the drive suites' model map.
std::function<void(test::TempInstallRoot&)> libraryWorld(const nlohmann::json& replies, const std::string& modelMap,
                                                        const nlohmann::json& commands = nlohmann::json::array()) {
    return [replies, modelMap, commands](test::TempInstallRoot& worldRoot) {
        worldRoot.installLibrary("libdiskagent.so");
        namespace fs = std::filesystem;
        fs::copy_file(fs::path(test::TempInstallRoot::buildDir()) / "sim/storelib/libstorelibir.so",
                      worldRoot.file("lib64/libstorelibir.so"));
        worldRoot.write("lib/common/config/RaidModelMap.ini", modelMap);
        worldRoot.write("config/fake_storelib.json",
                        Value{{"libstorelibir.so", {{"controllers", 2}, {"replies", replies}, {"commands", commands}}}}
                            .dump());
    };
}

class StorageRealDrives : public Linux::test::DrivesHost {};

TEST_F(StorageRealDrives, DriveRoutesServeTheRealCollectors) {
    const Value real{{"StorageControllers", Linux::StorageControllers::CLASS_PATH},
                     {"Drives", Linux::Drives::CLASS_PATH},
                     {"RebuildState", Linux::RebuildState::CLASS_PATH}};
    const Value driveTimers{{"Drives", {{"action", {{"Drives_Dynamic", Value::object()}}}}},
                            {"StorageControllers", {{"action", {{"StorageControllers_Dynamic", Value::object()}}}}}};
    test::ChannelRouteWorld world(
        {}, driveTimers,
        libraryWorld(Linux::test::driveReplies(), root.read("lib/common/config/RaidModelMap.ini")), real);
    Linux::StorageControllers start;
    ASSERT_EQ(start.startRequest({}), Value::array({200, "Initialize disk library successfully."}));

    // The controller list comes first, as the timers run it.
    ASSERT_EQ(world.get(CONTROLLERS)->status, 200);
    const std::string drives = "Systems/1/Storage/1/Drives/";
    httplib::Result list = world.get(drives);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    EXPECT_EQ(test::json(list)["Members@odata.count"], 5) << list->body;
    EXPECT_NE(list->body.find(Linux::test::DRIVE_B2), std::string::npos) << list->body;

    httplib::Result one = world.get(drives + Linux::test::DRIVE_A0);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->status, 200) << one->body;
    EXPECT_EQ(test::json(one)["Id"], Linux::test::DRIVE_A0) << one->body;
    httplib::Result rebuild = world.get(drives + Linux::test::DRIVE_A0 + "/RebuildState");
    ASSERT_TRUE(rebuild);
    ASSERT_EQ(rebuild->status, 200) << rebuild->body;
    EXPECT_EQ(world.get(drives + "RAID_0000:00:01.0-Enclosure_Slot4")->status, 400);

    // A drive that does not exist has no rebuild state either: a slot no
    // drive takes, a controller the host does not have, an id of two parts
    // naming a controller's function and a drive's slot, a port without a
    // disk and an MD member id never handed out.
    for (const std::string& missing :
         {std::string("RAID_") + Linux::test::CTRL_A + "-Enclosure1_Slot9",
          std::string("RAID_0000:99:00.0_0000:9a:00.0-Enclosure1_Slot0"), std::string("RAID_0000:18:00.0-Slot0"),
          std::string("PCH_") + Linux::test::SATA + "_ata9", std::string("RAID_0000:00:00.0_Slot150")}) {
        EXPECT_EQ(world.get(drives + missing)->status, 404) << missing;
        httplib::Result state = world.get(drives + missing + "/RebuildState");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->status, 404) << missing << " " << state->body;
    }

    // The records as the collectors answer them hold every key of their
    // route fixtures.
    auto drive = std::make_shared<Linux::Drives>();
    drive->setLocalBdfKeys(Linux::test::DRIVES_KEYS);
    ASSERT_EQ(drive->getAllInfo({Linux::test::DRIVE_A0}), Value::array({200, "OK"}));
    expectKeys("Drives", drive->getJsonInfo());
    Linux::RebuildState state;
    state.setLocalBdfKeys(Linux::test::DRIVES_KEYS);
    ASSERT_EQ(state.getAllInfo({Linux::test::DRIVE_A0}), Value::array({0, "OK"}));
    expectKeys("RebuildState", state.getJsonInfo());
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

class StorageRealVolumes : public Linux::test::DrivesHost {
protected:
    // The real volume, drive and controller models with their timers.
    const Value real{{"StorageControllers", Linux::StorageControllers::CLASS_PATH},
                     {"Drives", Linux::Drives::CLASS_PATH},
                     {"Volumes", Linux::Volumes::CLASS_PATH}};
    const Value volumeTimers{
        {"Drives", {{"action", {{"Drives_Dynamic", Value::object()}, {"Volumes_Dynamic", Value::object()}}}}},
        {"StorageControllers", {{"action", {{"StorageControllers_Dynamic", Value::object()}}}}}};
};

TEST_F(StorageRealVolumes, VolumeRoutesServeTheRealCollectors) {
    test::ChannelRouteWorld world(
        {}, volumeTimers,
        libraryWorld(Linux::test::logicalDriveReplies(), root.read("lib/common/config/RaidModelMap.ini")), real);
    Linux::StorageControllers start;
    ASSERT_EQ(start.startRequest({}), Value::array({200, "Initialize disk library successfully."}));

    ASSERT_EQ(world.get(CONTROLLERS)->status, 200);
    const std::string volumes = "Systems/1/Storage/1/Volumes/";
    const std::string vd0 = std::string("RAID_") + Linux::test::CTRL_A + "_Volume0";
    httplib::Result list = world.get(volumes);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    EXPECT_NE(list->body.find(vd0), std::string::npos) << list->body;
    EXPECT_NE(list->body.find(Linux::test::PCH_SDA), std::string::npos) << list->body;

    httplib::Result one = world.get(volumes + vd0);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->status, 200) << one->body;
    EXPECT_EQ(test::json(one)["Id"], vd0) << one->body;
    EXPECT_EQ(world.get(volumes + "RAID_0000:00:00.0_SOFTRAID_..%2Fx")->status, 404);

    // The record as the collector answers it holds every key of the route
    // fixture.
    Linux::Volumes volume;
    volume.setLocalBdfKeys(Linux::test::DRIVES_KEYS);
    ASSERT_EQ(volume.getDynamicInfo({vd0}), Value::array({200, "OK"}));
    expectKeys("Volumes", volume.getJsonInfo());
}

// The vendor library refusing the logical-drive list at the first list: the
// MD array and the direct disks are served all the same.
TEST_F(StorageRealVolumes, ArraysAndDirectDisksServedWhenTheLogicalDriveListIsRefused) {
    host.writeMdstat("Personalities : [raid1]\nmd0 : active raid1 sdb[1] sda[0]\nunused devices: <none>\n");
    host.write("dev/md0", "");
    const nlohmann::json refused = {{{"type", 1}, {"cmd", 13}, {"status", 0x8001}}};
    test::ChannelRouteWorld world({}, volumeTimers,
                                  libraryWorld(Linux::test::logicalDriveReplies(),
                                               root.read("lib/common/config/RaidModelMap.ini"), refused),
                                  real);
    Linux::StorageControllers start;
    ASSERT_EQ(start.startRequest({}), Value::array({200, "Initialize disk library successfully."}));
    ASSERT_EQ(world.get(CONTROLLERS)->status, 200);

    httplib::Result list = world.get("Systems/1/Storage/1/Volumes/");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    const Value body = test::json(list);
    Value ids = Value::array();
    for (const Value& member : body["Members"]) {
        const std::string link = member.value("@odata.id", std::string());
        ids.push_back(link.substr(link.rfind('/') + 1));
    }
    EXPECT_EQ(ids, Value::array({Linux::test::PCH_SDA, Linux::test::PCH_SDB, "RAID_0000:00:00.0_SOFTRAID_md0"}))
        << list->body;
    EXPECT_NE(world.root.read("log/fake_storelib.log").find("type=1 cmd=13"), std::string::npos)
        << "the list was asked for";
}

}  // namespace
}  // namespace kelo
