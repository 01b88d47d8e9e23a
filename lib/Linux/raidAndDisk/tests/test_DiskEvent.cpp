// Change detection through the real dispatcher: the run of DiskEvent over
// the fake vendor library's event queue (registered through the real
// libdiskagent.so), the arcconf event log, a fixture sysfs, and spy
// collectors for the three models it refreshes, which record every read
// the dispatcher makes of them.
#include "lib/common/adapter/EventReport.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/bmc/BmcEventServices.h"
#include "lib/common/bmc/ClassREST.h"
#include "lib/common/bmc/EventRequest.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/UrlResource.h"
#include "sim/bmc/BmcRedfish.h"
#include "testsupport/FakeRegistrationPeers.h"
#include "testsupport/ScaledClock.h"
#include "lib/Linux/raidAndDisk/DiskEvent.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/Linux/raidAndDisk/SenseCode.h"
#include "lib/Linux/raidAndDisk/tests/StorageHost.h"
#include "lib/Linux/raidAndDisk/tests/StorageRoot.h"
#include "lib/common/raidAndDisk/DiskEventProbe.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/RegistryFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

namespace kelo::Linux::test {
namespace {

using namespace std::chrono_literals;
using kelo::test::SimHostTools;
using Calls = std::vector<std::string>;

// An event's ld number is appended to this prefix, so ld 1 on the first controller stands for VOL
// + "1". For drives the enclosure and slot follow: the pd pair {1, 3} stands for DRIVE +
// "1_Slot3".
const std::string VOL = std::string("RAID_") + CTRL_A + "_Volume";
const std::string DRIVE = std::string("RAID_") + CTRL_A + "-Enclosure";

// A test lays down cached records, fixture files or scripted events, calls run(), and compares the
// ordered list of refreshes that came back. The spies replace the collectors, so the list shows
// what the dispatcher asked for and in which order, not what a real read would find.
class DiskEventTest : public StorageHost {
protected:
    // The spy classes are installed before the registry is loaded, because the class map refers to
    // them by name. The probe is reset first, since it keeps what it has seen between runs and a
    // run's outcome depends on whether it is the first one.
    void SetUp() override {
        StorageHost::SetUp();
        kelo::DiskEventProbe::reset();
        HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
        host.mkdir("dev");
        // Each operation is bound to its model and key here, so one spy body serves all fifteen
        // and the recorded text still tells them apart.
        for (const char* model : {"Drives", "Volumes", "StorageControllers"}) {
            kelo::test::installClass(std::string("spy.") + model,
                                     {{"getAllInfo", spy(model, "All")},
                                      {"getDynamicInfo", spy(model, "Dynamic")},
                                      {"getSenseCodeInfo", spy(model, "SenseCode")},
                                      {"getDiskStatusInfo", spy(model, "DiskStatus")},
                                      {"getMdStatusInfo", spy(model, "MdStatus")}});
        }
        DiskEvent::registerClass();
        SenseCode::registerClass();
        // DiskEvent gets the PCI class keys of the shipped registry, so its search for direct
        // disks covers the same adapters as an installation. The spied drive and volume models
        // need no keys, since they look at no hardware.
        const Value classMap{
            {"Drives", {{"class", "spy.Drives"}, {"keys", ""}}},
            {"Volumes", {{"class", "spy.Volumes"}, {"keys", ""}}},
            {"StorageControllers", {{"class", controllerClass}, {"keys", CONTROLLER_KEYS}}},
            {"SenseCode", {{"class", SenseCode::CLASS_PATH}, {"keys", ""}}},
            {"DiskEvent", {{"class", DiskEvent::CLASS_PATH}, {"keys", shippedKeys("DiskEvent")}}}};
        // The 300 s of PCHRefreshTime over the 60 s of DiskEvent give a refresh period of five
        // runs, which DirectDiskListAndItsPeriod counts on. Changing either number moves the
        // cycles at which that test expects reads.
        const Value timers{
            {"DiskEvent", {{"intervalTime", 60}, {"action", {{"DiskEvent_All", Value::object()}}}}},
            {"PCHRefreshTime", {{"intervalTime", 300}, {"minIntervalTime", 60}, {"maxIntervalTime", 86400}}},
            {"Drives", {{"action", {{"Drives_Dynamic", Value::object()}, {"Volumes_Dynamic", Value::object()}}}}},
            {"StorageControllers", {{"action", {{"StorageControllers_Dynamic", Value::object()}}}}}};
        kelo::test::loadRegistry(root, classMap, timers);
    }
    // The sense-code follower is stopped first, while the log file and clock it reads are still
    // there. The base class goes last because the fixture folders belong to it.
    void TearDown() override {
        SenseCode::resetForTest();
        kelo::Drives::resetForTest();
        LibAdapter::resetForTest();
        kelo::DiskEventProbe::reset();
        StorageHost::TearDown();
    }

    // A model's PCI class keys in the registry the installation ships.
    static std::string shippedKeys(const std::string& model) {
        // A missing file and a missing model both give an empty string, so a test that compares
        // keys must first make sure that they are not empty.
        const auto shipped = JsonFile::load(kelo::test::TempInstallRoot::sourceDir() + "/config/ClassMap.ini");
        if (!shipped || !shipped->contains(model)) return "";
        return (*shipped)[model].value("keys", "");
    }

    // Records "model/key/item" and answers what answers[that] holds: a
    // record for an item, a member list for a list read (else the cached
    // list stays).
    Operation spy(const std::string& model, const std::string& key) {
        // The operation returns null and hands its result over through the collector it runs on,
        // as list items or as attributes. It captures the fixture, so it must not be called after
        // the fixture is gone.
        return [this, model, key](Collector& self, const CallArgs& args) -> Value {
            const std::string item = args.empty() || !args[0].is_string() ? "" : args[0].get<std::string>();
            const std::string call = model + "/" + key + "/" + item;
            Value answer;
            {
                // The lock covers just the record and the lookup. It is released before the code
                // below goes back into LibAdapter for the cached list.
                std::lock_guard lock(callsMutex);
                calls.push_back(call);
                if (auto found = answers.find(call); found != answers.end()) answer = found->second;
            }
            if (item.empty()) {
                // Without a scripted answer the held list is handed back unchanged, so a list read
                // does not wipe what cacheList put there. With no list held the result is an empty
                // array rather than null.
                if (answer.is_null()) {
                    const auto held = LibAdapter::getExistResource(Value(model), LibAdapter::ITEMS_SLOT);
                    answer = held && held->is_array() ? *held : Value::array();
                }
                self.setItems(answer);
            } else if (answer.is_object()) {
                for (const auto& [name, value] : answer.items()) self.setAttribute(name, value);
            }
            return nullptr;
        };
    }

    // The library up and the controller list read, as the controller
    // service and its timer leave them.
    void controllersReady() {
        // Tests that work on sysfs, /dev or /proc files alone leave this step out. Those on
        // library or arcconf events need it before their first run.
        startLibrary();
        controllers()->getAllInfo({});
    }

    // A SATA controller on the root bus with sda on ata3 and sdb on ata4;
    // its device folder.
    std::string twoDirectDisks() {
        // The class 0x010601 marks a SATA controller in AHCI mode. The address and the ata folder
        // together make the item name, so sda becomes PCH_0000:00:17.0_ata3. The folder is
        // returned so that a test can remove a port below it.
        const std::string sata = host.addPci("pci0000:00", {"0000:00:17.0"}, {.cls = "0x010601"});
        host.addBlock(sata + "/ata3/host2/target2:0:0/2:0:0:0", "sda");
        host.addBlock(sata + "/ata4/host3/target3:0:0/3:0:0:0", "sdb");
        return sata;
    }

    // One run as the timer makes it; the refreshes it asked for.
    Calls run(int64_t cycle = 1) {
        {
            // The scope ends before the dispatcher is called: the spies take the same mutex, and a
            // std::mutex held here would block them.
            std::lock_guard lock(callsMutex);
            calls.clear();
        }
        // The cycle number decides whether the periodic reads of direct disks are due. The default
        // of 1 is no multiple of the period of five, so tests that leave it out see none of them.
        const Value reply = LibAdapter::libTimerInterface("DiskEvent", "All", false, nullptr, nullptr, {}, cycle);
        EXPECT_EQ(reply["status"], 200) << reply.dump();
        std::lock_guard lock(callsMutex);
        return calls;
    }

    // This fills the slot for a model's item list, which is separate from the items' records. A
    // drive can thus be listed without a record, as Z is in the patrol test, or have a record
    // without being listed, as D9 is in the arcconf test.
    static void cacheList(const std::string& model, const std::vector<std::string>& items) {
        Value list = Value::array();
        for (const auto& item : items) list.push_back(item);
        LibAdapter::setResource(list, model, LibAdapter::ITEMS_SLOT, false);
    }
    // The record goes where a whole read of the item would leave it. Change detection takes the
    // former state from here, such as a drive's Status or PatrolState.
    static void cacheItem(const std::string& model, const std::string& item, Value record) {
        LibAdapter::setResource(std::move(record), model, LibAdapter::ALL_SLOT, false, nullptr, nullptr, {Value(item)});
    }
    // The whole configuration is written anew on each call. A second call without commands
    // therefore takes back a failure that the first one scripted, and the event list is replaced,
    // not extended.
    void events(const std::vector<nlohmann::json>& list, const nlohmann::json& commands = nlohmann::json::array(),
                const nlohmann::json& replies = twoControllerReplies()) {
        root.write("config/fake_storelib.json",
                   nlohmann::json{{"libstorelibir.so",
                                   {{"controllers", 2},
                                    {"replies", replies},
                                    {"eventList", list},
                                    {"commands", commands}}}}
                       .dump());
    }

    // SetUp reads this while it builds the class map, so a derived fixture has to set it in its
    // constructor.
    std::string controllerClass = "spy.StorageControllers";
    // Guards the recorded calls, and the answers while a spy looks one up. Tests fill the answers
    // before the run, when no spy is at work.
    std::mutex callsMutex;
    Calls calls;
    // The key is the exact text a spy records, such as "Drives/Dynamic/X". A read that has no
    // entry is still recorded but changes no attribute.
    std::map<std::string, Value> answers;
};

// The extra part is taken by value, so the fields are added to a copy. It carries the event's own
// argument: ld for a volume number, pd for an enclosure and slot pair.
nlohmann::json evt(uint32_t ctrl, uint32_t code, uint32_t argType, nlohmann::json extra = nlohmann::json::object()) {
    extra["ctrl"] = ctrl;
    extra["code"] = code;
    extra["argType"] = argType;
    return extra;
}

// One queue holds all the kinds of event, so the test fixes three things at once: which events
// lead to a read, that repeats are merged, and the order in which the merged reads are made.
TEST_F(DiskEventTest, ControllerVolumeAndDriveEventsBecomeRefreshes) {
    controllersReady();
    const std::string slot3 = DRIVE + "1_Slot3";
    // The event below names enclosure 1, slot 3, and this item of enclosure 2, slot 30 is
    // refreshed with it: the enclosure number is not compared, and the slot text need only begin
    // alike.
    const std::string slot30 = DRIVE + "2_Slot30";  // the slot prefix match, kept
    // The same enclosure and slot on the other controller must not show up among the refreshes, so
    // the match is bound to the controller that sent the event.
    const std::string otherCtrl = std::string("RAID_") + CTRL_B + "-Enclosure1_Slot3";
    cacheList("Drives", {slot3, slot30, otherCtrl});
    for (const auto& item : {slot3, slot30, std::string("D1"), std::string("D2")}) cacheItem("Drives", item, {{"Id", item}});
    cacheItem("StorageControllers", CTRL_A, {{"Id", CTRL_A}});
    // A deleted volume can no longer be read, so its drives come from this cached span list: D2 is
    // refreshed because of it.
    cacheItem("Volumes", VOL + "2", {{"SpanList", {{{"PhyDiskList", {"D2"}}}}}});
    // The added volume has no cached record, so its drives come from the answer to the read, here
    // D1. The second span has no PhyDiskList and has to be passed over without harm.
    answers["Volumes/All/" + VOL + "1"] = {{"SpanList", {{{"PhyDiskList", {"D1"}}}, {{"Other", 1}}}}};
    events({
        evt(0, 0x91, 0),                              // controller: Update
        evt(0, 0x91, 0),                              // the same again: once
        evt(0, 0x8a, 2, {{"ld", 1}}),                 // volume Add: read now, its drives updated
        evt(0, 0x8b, 8, {{"ld", 2}}),                 // volume Del: its cached drives updated
        evt(0, 0x5b, 10, {{"pd", {1, 4}}}),           // drive Add
        evt(0, 0x70, 15, {{"pd", {1, 5}}}),           // drive Del
        evt(0, 0x72, 35, {{"pd", {1, 3}}}),           // drive Update: every cached item of slot 3*
        evt(0, 0x72, 11, {{"pd", {1, 3}}}),           // an argument type not acted on
        evt(0, 0x999, 0),                             // a code not acted on
        evt(7, 0x91, 0),                              // a controller the library cannot name: dropped
    });
    // The added volume is read first, since its drives are needed for what follows. Then come the
    // lists, each once although a volume was added and another deleted, then the single drives,
    // and last the controllers. The two equal controller events leave one Dynamic read.
    EXPECT_EQ(run(), (Calls{
                         "Volumes/All/" + VOL + "1",
                         "Volumes/All/",
                         "Drives/All/",
                         "Drives/Dynamic/D1",
                         "Drives/Dynamic/D2",
                         "Drives/Dynamic/" + slot3,
                         "Drives/Dynamic/" + slot30,
                         "StorageControllers/Dynamic/" + std::string(CTRL_A),
                         "StorageControllers/All/",  // the first controller list
                     }));
    // The fake library logs each registration, so the count shows that one run registers once
    // however many events it takes in.
    EXPECT_EQ(kelo::test::StorageRoot::count(fakeLog(), "registered id="), 1u);

    // Registered once: the next run polls again without a new registration.
    EXPECT_EQ(run(), Calls{});
    EXPECT_EQ(kelo::test::StorageRoot::count(fakeLog(), "registered id="), 1u);
}

// The order within the pair matters: Add then Del leaves no list to read, while Del then Add means
// that the item was there before and is there now, so its own data is refreshed.
TEST_F(DiskEventTest, AddAndDelOfOneItemInARunCancelOut) {
    controllersReady();
    cacheItem("Volumes", VOL + "3", {{"Id", VOL + "3"}});
    cacheItem("Drives", DRIVE + "1_Slot6", {{"Id", "x"}});
    events({
        evt(0, 0x8a, 2, {{"ld", 3}}), evt(0, 0x8b, 2, {{"ld", 3}}),      // Add then Del: nothing
        evt(0, 0x70, 10, {{"pd", {1, 6}}}), evt(0, 0x5b, 10, {{"pd", {1, 6}}}),  // Del then Add: the item only
    });
    // The Add of volume 3 still costs its one read. Neither "Volumes/All/" nor "Drives/All/"
    // follows, which is what the cancelling saves.
    EXPECT_EQ(run(), (Calls{"Volumes/All/" + VOL + "3", "Drives/Dynamic/" + DRIVE + "1_Slot6", "StorageControllers/All/"}));
}

// A patrol event names a controller and no drive, so the run reads the listed drives and compares
// each PatrolState with the cached one to find those that changed.
TEST_F(DiskEventTest, APatrolEventUpdatesTheDrivesWhosePatrolStateChanged) {
    controllersReady();
    cacheList("Drives", {"X", "Y", "Z"});
    for (const char* item : {"X", "Y"}) cacheItem("Drives", item, {{"PatrolState", "Stopped"}});
    // X goes from Stopped to Running and Y stays Stopped. X is therefore read twice, once to
    // compare and once as the refresh that follows, and Y just once.
    answers["Drives/Dynamic/X"] = {{"PatrolState", "Running"}};
    answers["Drives/Dynamic/Y"] = {{"PatrolState", "Stopped"}};
    events({evt(0, 0x23, 0)});
    // Z has nothing cached: read whole, never compared.
    EXPECT_EQ(run(), (Calls{"Drives/Dynamic/X", "Drives/Dynamic/Y", "Drives/All/Z", "Drives/Dynamic/X",
                            "StorageControllers/All/"}));
}

TEST_F(DiskEventTest, AFailedRegistrationIsTriedAgainNextRun) {
    controllersReady();
    cacheItem("StorageControllers", CTRL_A, {{"Id", CTRL_A}});
    // The scripted status makes the registration command fail. The event is queued all the same,
    // so its absence from the first run shows that nothing is polled without a registration.
    events({evt(0, 0x91, 0)}, nlohmann::json::array({{{"type", 0}, {"cmd", 1}, {"status", 0x8001}}}));
    EXPECT_EQ(run(), Calls{"StorageControllers/All/"}) << "no event without registration";
    EXPECT_EQ(kelo::test::StorageRoot::count(fakeLog(), "registered id="), 0u);

    // Writing the configuration without commands lifts the failure. The second run then registers
    // and acts on the event, and it has no "StorageControllers/All/" because the first run already
    // recorded that list.
    events({evt(0, 0x91, 0)});
    EXPECT_EQ(run(), Calls{"StorageControllers/Dynamic/" + std::string(CTRL_A)});
    EXPECT_EQ(kelo::test::StorageRoot::count(fakeLog(), "registered id="), 1u);
}

TEST_F(DiskEventTest, NoPollingWhileAControllerIsNotSupportedByTheLibrary) {
    // The bridge is added first, because the path of the second controller runs through it.
    host.addPci("pci0000:00", {"0000:5d:00.0"}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
    host.addPci("pci0000:00", {"0000:5d:00.0", "0000:5e:00.0"}, {"0x010700", "0x9005", "0x028f", "0x9005", "0x0800", "0"});
    controllersReady();
    events({evt(0, 0x91, 0)});
    EXPECT_EQ(run(), Calls{"StorageControllers/All/"});
    // Polling is held back before the registration, not after it: the log shows no registration at
    // all, although the first controller has an event waiting.
    EXPECT_EQ(kelo::test::StorageRoot::count(fakeLog(), "registered id="), 0u);
}

TEST_F(DiskEventTest, ArcconfEventLog) {
    controllersReady();
    SimHostTools::installControllerTools(root);
    // The tool numbers its controllers itself. The PCI address in the getconfig answer is what can
    // tie its controller 1 to a device of the fixture, so both answers are in place before the
    // dynamic read below.
    SimHostTools::answerControllerTool(root, "arcconf", "list", "Controllers found: 1\nController 1: : Optimal\n");
    SimHostTools::answerControllerTool(root, "arcconf", "getconfig-1-ad",
                                       "   PCI Address (Domain:Bus:Device:Function)   : 0:18:0:0\n");
    controllers()->getDynamicInfo({CTRL_A});  // records the controller's model
    SimHostTools::answerControllerTool(root, "arcconf", "getlogs-1-event",
                                       SimHostTools::fixture("arcconf-getlogs-event.txt"));
    cacheList("Drives", {"D1", "D2"});
    // These records hold nothing but a serial number, so that is all a log entry about a drive can
    // be matched by. SER1 brings a refresh of D2, while D1 stays untouched.
    cacheItem("Drives", "D1", {{"SerialNumber", "SER0"}});
    cacheItem("Drives", "D2", {{"SerialNumber", "SER1"}});
    cacheItem("Drives", "D9", {{"SerialNumber", "SER9"}});
    cacheItem("Volumes", VOL + "2", {{"Id", "v"}});
    // D9 is not in the cached drive list. It is refreshed all the same, because the span list of
    // volume 1 names it.
    answers["Volumes/All/" + VOL + "1"] = {{"SpanList", {{{"PhyDiskList", {"D9"}}}}}};
    // The three volumes are read whole before anything else, then the list once for both the Add
    // and the Del. Volume 2 is there before and after, so it gets a Dynamic read instead of
    // causing another list read.
    EXPECT_EQ(run(), (Calls{
                         "Volumes/All/" + VOL + "0",
                         "Volumes/All/" + VOL + "1",
                         "Volumes/All/" + VOL + "2",
                         "Volumes/All/",  // Add of 0 and Del of 1
                         "Volumes/Dynamic/" + VOL + "2",
                         "Drives/Dynamic/D9",
                         "Drives/Dynamic/D2",
                         "StorageControllers/All/",
                     }));
    EXPECT_EQ(SimHostTools::controllerToolCalls(root, "arcconf").back(), "getlogs 1 event");

    // A failing tool changes nothing.
    SimHostTools::answerControllerTool(root, "arcconf", "getlogs-1-event", "", 1);
    EXPECT_EQ(run(), Calls{});
}

TEST_F(DiskEventTest, DriveOfflineState) {
    for (const char* name : {"sda", "sdb", "sdc", "sdd"}) {
        // sde is left out here, so the case that uses it finds no state in the fixture sysfs.
        const std::string block = host.addBlock(ctrlA + "/host0/target0:0:0/0:0:0:0", name);
        host.setBlockDeviceState(block, ctrlA + "/host0/target0:0:0/dev-" + name,
                                 std::string(name) == "sdc" ? "running" : "offline");
    }
    // A drive is refreshed when its cached Status disagrees with the state in sysfs, in either
    // direction. sdb is cached as OK but offline, and sdc is cached as OFFLINE but running. sdd
    // agrees with its record. sda would disagree too, but its capacity of 0 keeps it out of the
    // check.
    struct Case {
        const char* item;
        const char* osName;
        int64_t capacity;
        const char* status;
    } cases[] = {
        {"Zero", "sda", 0, "OK"},             // never checked
        {"GoesOffline", "sdb", 100, "OK"},    // refreshed
        {"BackOnline", "sdc", 100, "OFFLINE"},  // refreshed
        {"StaysOffline", "sdd", 100, "OFFLINE"},
        {"NoFile", "sde", 100, "OK"},         // cannot be told
    };
    std::vector<std::string> items;
    for (const auto& c : cases) {
        items.push_back(c.item);
        // The cached name has the /dev/ prefix, while the sysfs entry is found under the bare
        // name, such as sdb.
        cacheItem("Drives", c.item, {{"OSDriveName", std::string("/dev/") + c.osName}, {"CapacityBytes", c.capacity},
                                     {"Status", c.status}, {"GUID", nullptr}});
    }
    cacheList("Drives", items);
    EXPECT_EQ(run(), (Calls{"Drives/Dynamic/GoesOffline", "Drives/Dynamic/BackOnline", "StorageControllers/All/"}));
}

TEST_F(DiskEventTest, DirectDiskListAndItsPeriod) {
    const std::string sata = twoDirectDisks();
    const std::string sda = "PCH_0000:00:17.0_ata3";
    const std::string sdb = "PCH_0000:00:17.0_ata4";
    cacheItem("Drives", sda, {{"Id", sda}});
    cacheItem("Drives", sdb, {{"Id", sdb}});

    // On the first run there is no former list to compare with, so the disks found count as a
    // change and both lists are read.
    EXPECT_EQ(run(1), (Calls{"StorageControllers/All/", "Drives/All/", "Volumes/All/"}));
    EXPECT_EQ(kelo::DiskEvent::PCHRefreshPeriod(), 5) << "300 s over 60 s";
    // Cycle 2 is no multiple of 5 and no disk has come or gone, so nothing is read.
    EXPECT_EQ(run(2), Calls{});
    // Every fifth run the direct disks' dynamic data; every thirtieth the lists.
    EXPECT_EQ(run(5), (Calls{"Drives/Dynamic/" + sda, "Drives/Dynamic/" + sdb}));
    // Cycle 30 is a multiple of both 5 and 30, so the dynamic reads come first and the list reads
    // follow in the same run.
    EXPECT_EQ(run(30), (Calls{"Drives/Dynamic/" + sda, "Drives/Dynamic/" + sdb, "Drives/All/", "Volumes/All/"}));

    host.remove(sata + "/ata4");
    // Cycle 7 is no multiple of 5 or 30, so these reads can come only from the port that went
    // away.
    EXPECT_EQ(run(7), (Calls{"Drives/All/", "Volumes/All/"}));
}

// Change detection watches the adapters whose disks the storage models
// serve: one list of PCI classes in the shipped registry, so a disk behind
// a 0x0107 adapter leaving is noticed too.
TEST_F(DiskEventTest, DirectDisksBehindEveryServedAdapterClass) {
    const std::string served = shippedKeys("Drives");
    // shippedKeys gives an empty string for whatever it cannot find, and the comparisons below
    // would then hold between empty strings.
    ASSERT_FALSE(served.empty());
    for (const char* model : {"RebuildState", "Volumes", "DrivesSilkScreen", "DiskEvent"})
        EXPECT_EQ(shippedKeys(model), served) << model;

    // This adapter is of the SAS class, and its disk hangs below a host folder with no ata port in
    // between. Removing that folder must be noticed just as a lost SATA port is.
    const std::string sas = host.addPci("pci0000:00", {"0000:00:11.5"}, {.cls = "0x010700"});
    host.addBlock(sas + "/host5/target5:0:0/5:0:0:0", "sdc");
    EXPECT_EQ(run(1), (Calls{"StorageControllers/All/", "Drives/All/", "Volumes/All/"}));
    host.remove(sas + "/host5");
    EXPECT_EQ(run(7), (Calls{"Drives/All/", "Volumes/All/"}));
}

// The period is the whole part of one interval over the other: 300 / 60 gives 5 and 130 / 60 gives
// 2. An own interval of 0, or none, gives 0. An interval of 30 is below its minimum of 60, so the
// former period is kept.
TEST_F(DiskEventTest, RefreshPeriodFromTheTimerTable) {
    struct Case {
        Value pch;
        Value own;
        int64_t period;
    } cases[] = {
        {{{"intervalTime", 300}, {"minIntervalTime", 60}, {"maxIntervalTime", 86400}}, {{"intervalTime", 60}}, 5},
        {{{"intervalTime", 130}, {"minIntervalTime", 60}, {"maxIntervalTime", 86400}}, {{"intervalTime", 60}}, 2},
        {{{"intervalTime", 300}, {"minIntervalTime", 60}, {"maxIntervalTime", 86400}}, {{"intervalTime", 0}}, 0},
        {{{"intervalTime", 300}, {"minIntervalTime", 60}, {"maxIntervalTime", 86400}}, Value::object(), 0},
        // Out of scope or not whole numbers: the period stays (7 from before).
        {{{"intervalTime", 30}, {"minIntervalTime", 60}, {"maxIntervalTime", 86400}}, {{"intervalTime", 60}}, 7},
        {{{"intervalTime", "300"}, {"minIntervalTime", 60}, {"maxIntervalTime", 86400}}, {{"intervalTime", 60}}, 7},
        {{{"intervalTime", 300}, {"maxIntervalTime", 86400}}, {{"intervalTime", 60}}, 7},
    };
    for (const auto& c : cases) {
        // Each case starts from 420 / 60 = 7, a value that none of the computed cases gives. A 7
        // afterwards therefore means that the period was left alone.
        root.write("config/Monitor.ini", Value{{"DiskEvent", {{"intervalTime", 60}}},
                                               {"PCHRefreshTime",
                                                {{"intervalTime", 420}, {"minIntervalTime", 60}, {"maxIntervalTime", 600}}}}
                                             .dump());
        // Constructing the object is what reads the timer table. The period is kept outside the
        // object, so the temporary can be dropped at once.
        DiskEvent{};
        ASSERT_EQ(kelo::DiskEvent::PCHRefreshPeriod(), 7);
        root.write("config/Monitor.ini", Value{{"DiskEvent", c.own}, {"PCHRefreshTime", c.pch}}.dump());
        DiskEvent{};
        EXPECT_EQ(kelo::DiskEvent::PCHRefreshPeriod(), c.period) << c.pch.dump() << c.own.dump();
    }
}

// The controller list is read again when the host goes from some arrays to none or back, as the
// software RAID controller comes and goes with them. Adding md1 beside md0 is no such step, so the
// volume list alone is read.
TEST_F(DiskEventTest, MdArrays) {
    host.write("dev/md0", "");
    EXPECT_EQ(run(), Calls{"StorageControllers/All/"}) << "the arrays of the first run: recorded only";
    host.write("dev/md1", "");
    EXPECT_EQ(run(), Calls{"Volumes/All/"});
    // Two of the four names are taken for cached MD volumes. PCH_x is a direct disk's name, and
    // SOFTRAID_md9 lacks the leading controller part that the other two have.
    cacheList("Volumes", {"PCH_x", "RAID_0000:00:00.0_SOFTRAID_md0", "SOFTRAID_md9", "RAID_0000:00:00.0_SOFTRAID_md1"});
    host.remove("dev/md0");
    host.remove("dev/md1");
    EXPECT_EQ(run(), (Calls{"Volumes/All/", "StorageControllers/All/", "Volumes/All/RAID_0000:00:00.0_SOFTRAID_md0",
                            "Volumes/All/RAID_0000:00:00.0_SOFTRAID_md1"}))
        << "the last array gone; then every cached MD volume";
    // With the cached list emptied there is no single MD volume left to refresh, so the last run
    // shows the list reads alone.
    cacheList("Volumes", {});
    host.write("dev/md2", "");
    EXPECT_EQ(run(), (Calls{"Volumes/All/", "StorageControllers/All/"})) << "an array again";
}

TEST_F(DiskEventTest, TheStoragePlatformsDriveFile) {
    BaseLibClass::storageEnv().IsSorvikWithDrive = true;
    host.write("proc/vizazoro/drive", "slot: 1\n");
    const Calls lists{"Drives/All/", "Volumes/All/"};
    Calls first = run();
    EXPECT_EQ(first, Calls{"StorageControllers/All/"}) << "the first look only records";
    // The flag is cleared before the runs so that a true value afterwards can only have been set
    // by a run that saw the file change.
    BaseLibClass::storageEnv().IsBoreaDriveRefreshed = false;
    EXPECT_EQ(run(), Calls{});
    host.write("proc/vizazoro/drive", "slot: 2\n");
    EXPECT_EQ(run(), lists);
    EXPECT_TRUE(BaseLibClass::storageEnv().IsBoreaDriveRefreshed.load());
    BaseLibClass::storageEnv().IsBoreaDriveRefreshed = false;
    EXPECT_EQ(run(), Calls{});
    host.remove("proc/vizazoro/drive");
    // A file that disappears counts as one change. The next run compares absent with absent and
    // does nothing.
    EXPECT_EQ(run(), lists) << "removed";
    EXPECT_TRUE(BaseLibClass::storageEnv().IsBoreaDriveRefreshed.load());
    EXPECT_EQ(run(), Calls{}) << "still removed";
}

// With the sense-code watcher's follower on a fixture kernel log: a disk
// that leaves the direct-disk list makes the follower read at once (its own
// clock never moves here) and the watcher run its cycle on what it read.
class DiskEventSenseCode : public DiskEventTest {
protected:
    FakeClock clock;  // outlives the follower, which TearDown stops
};

TEST_F(DiskEventSenseCode, ARemovedDiskHasTheKernelLogReadAtOnce) {
    const std::string sata = twoDirectDisks();
    const std::string sdb = "PCH_0000:00:17.0_ata4";
    const std::string md0 = "RAID_0000:00:00.0_SOFTRAID_md0";
    cacheList("Drives", {sdb});
    // The kernel log knows the disk just as sdb. This record adds the serial number SB to the item
    // name, and both appear in the failure record checked at the end.
    cacheItem("Drives", sdb, {{"OSDriveName", "/dev/sdb"}, {"SerialNumber", "SB"}, {"Status", "OK"}});
    cacheItem("Volumes", md0, {{"Id", md0}});
    const std::string kmsg = root.file("kmsg");
    // A record has the form of /dev/kmsg: priority, sequence number, time in microseconds and
    // flags, then the message after the semicolon.
    root.write("kmsg", "6,1,100,-;boot\n");
    // The path and the clock are set before the SenseCode cycle below, which starts the follower
    // that uses them.
    SenseCode::setKmsgPathForTest(kmsg);
    SenseCode::setClockForTest(clock);
    kelo::Drives::setDriveNameDict(sdb, "sdb");
    ASSERT_EQ(run(1).size(), 3u);  // the first lists

    EXPECT_EQ(LibAdapter::libTimerInterface("SenseCode", "All")["status"], 200);
    ASSERT_TRUE(SenseCode::followerRunningForTest());
    // The follower now sleeps on a clock that nobody moves. Without this wait its first read might
    // still be under way and pick up the line appended below, and the test would then prove
    // nothing about the early read.
    ASSERT_TRUE(clock.awaitSleepers(1));  // its first read is done
    {
        std::ofstream out(kmsg, std::ios::app);
        // The message names the partition sdb1, while the expected failure record is kept under
        // the disk, sdb.
        out << "6,2,200,-;md/raid1:md0: Disk failure on sdb1, disabling device.\n";
    }
    host.remove(sata + "/ata4");
    const Calls calls = run(2);
    // The removal brings list reads of its own in this run, so the test looks for the one call
    // that the watcher adds instead of comparing the whole list.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Volumes/MdStatus/" + md0), calls.end()) << calls.size();
    EXPECT_EQ(SenseCode::getMdDiskFailureInfo(), (Value{{"sdb", Value::array({sdb, "SB"})}}));

    // Nothing removed: no read out of turn.
    EXPECT_EQ(run(3), Calls{});
}

// The event road: a controller event of the fake library, through the real
// controller collector and the dispatcher's change detection, to the event
// push and over real TLS to the BMC simulator's event listener, at the URL
// of the shipped URLModule.ini.
class DiskEventRoad : public DiskEventTest {
protected:
    // This is set in the constructor because the base SetUp builds the class map from it.
    // Controller reads then go to the real collector and no longer appear among the recorded
    // calls.
    DiskEventRoad() { controllerClass = std::string(StorageControllers::CLASS_PATH); }
    void SetUp() override {
        DiskEventTest::SetUp();
        StorageControllers::registerClass();
        // The simulator is started before the registration data is filled in, since its port is
        // known only once it runs.
        redfish.start();
        shared->setKeloNicInfo(Value::array({"lo", 1}));
        setAgentSharedState(shared);
        setBmcRestClient(std::make_shared<ClassRestClient>());
        // The pins outlast a single test, so one kept from an earlier simulator could otherwise be
        // held against the certificate of this one.
        ClassREST::forgetPinnedCertificates();
        UrlResource::setUrlResourceDict();
        regInfo.setBmcReginfo("127.0.0.1", std::to_string(redfish.port()), 2);
        regInfo.setBmcSmsID("/Sms/1");
        regInfo.setBmcToken("bmc-token");
        LibAdapter::setEventReport(std::make_shared<Push>(pushes));
        // The destination and the token set here are what the test looks for in the request, and
        // the event type has to be in this list for the push to be wanted.
        shared->setEventReportConf(Value{{"Destination", sim::BmcRedfish::DEFAULT_EVENT_DESTINATION},
                                         {"X-Auth-Token", "event-token"},
                                         {"EventTypes", {"ResourceAdded", "ResourceUpdated", "ResourceRemoved"}}});
    }
    void TearDown() override {
        // The pushes are stopped before the client, the shared state and the simulator they work
        // with are taken away.
        pushes.stop();
        LibAdapter::setEventReport(nullptr);
        setBmcRestClient(nullptr);
        setAgentSharedState(nullptr);
        redfish.stop();
        DiskEventTest::TearDown();
    }

    struct Push : EventReport {
        // The request object is held by reference and belongs to the fixture. TearDown therefore
        // removes this report from LibAdapter before the fixture's members are destroyed.
        explicit Push(EventRequest& request) : request(request) {}
        bool restEventReportInterface(const std::string& model, const std::string& type,
                                      const std::array<Value, 4>& items) override {
            return request.restEventReportInterface(model, type, items);
        }
        EventRequest& request;
    };

    sim::BmcRedfish redfish{{}};
    kelo::test::ScaledClock fast{1000};
    RegInfo regInfo{RegInfo::Context{}};
    // This is declared after the clock and the registration data because it keeps pointers to
    // both. Members are destroyed in reverse order, so the pointers stay valid for its whole life.
    EventRequest pushes{EventRequest::Context{&fast, &regInfo}};
    std::shared_ptr<kelo::test::FakeAgentSharedState> shared = std::make_shared<kelo::test::FakeAgentSharedState>();
};

TEST_F(DiskEventRoad, AControllerEventEndsAsAResourceUpdatedAtTheBmc) {
    controllersReady();
    events({});
    // The controller is read whole once, so that the cache holds its former values for the later
    // refresh to differ from.
    ASSERT_EQ(LibAdapter::libTimerInterface("StorageControllers", "All", false, nullptr, nullptr, {CTRL_A})["status"],
              200);
    ASSERT_EQ(run(1).size(), 0u);  // registers for events, records the controller list
    auto replies = twoControllerReplies();
    // The reply now carries another temperature. Without a changed value the refresh would find
    // the same record as before, and there would be no update to push.
    replies[0] = controllerInfo({LIB_A, 0x005d, 0x9361, true, 5, 52, "14.1.0.4", "Ctrl-A"});  // warmer
    events({evt(0, 0x91, 0)}, nlohmann::json::array(), replies);
    kelo::DiskEventProbe::reset();  // registers again, so that the scripted event is delivered
    // The listener takes the event as it would from a subscription it made.
    redfish.script(sim::RedfishRule::answer("POST", sim::BmcRedfish::DEFAULT_EVENT_DESTINATION, 200));
    redfish.clearRequests();
    run(2);
    const auto posts = redfish.requests("POST", sim::BmcRedfish::DEFAULT_EVENT_DESTINATION);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].token, "event-token");
    // The body is compared as text, so the order of the members and the spacing count as well as
    // the values.
    EXPECT_EQ(posts[0].body,
              std::string(R"({"Events": [{"EventType": "ResourceUpdated", "OriginOfCondition": )") +
                  R"({"@odata.id": "/redfish/v1/Sms/1/Systems/1/Storage/1/StorageControllers/)" + CTRL_A + R"("}}]})");
}

}  // namespace
}  // namespace kelo::Linux::test
