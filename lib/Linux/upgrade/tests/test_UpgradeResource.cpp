// The firmware and software inventories through the real request channel and
// dispatcher: fixture Kelo and Nic models behind the shipped registry, the
// configuration and the external software registry in a temporary install
// root, and real query scripts.
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/Linux/upgrade/FirmwareInventory.h"
#include "lib/Linux/upgrade/SoftwareInventory.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/upgrade/SoftwareScript.h"
#include "lib/common/upgrade/UpgradeResource.h"
#include "testsupport/DispatcherChannel.h"
#include "testsupport/FixtureCollectors.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Three interfaces on two root addresses: the first two ids differ just in the suffix after the
// underscore, so the inventories are expected to answer two Nic members, those ending in _0.
const Value NIC_IDS = Value::array({"0000:3b:00.0_0", "0000:3b:00.0_1", "0000:5e:00.0_0"});
const Value PCI_IDS = {{"VendorID", "1a2b"}, {"DeviceID", "3c4d"}, {"SubsystemVendorID", "5e6f"},
                       {"SubsystemDeviceID", "7a8b"}};

// Builds the content of UpgradeResource.ini. A rule maps a key of the collector's record to a key
// of the reply, so FirmwareVersion 14.2 becomes Version 14.2. The firmware section names Nic
// alone, which is why Kelo is expected in the software list but not in the firmware list. A null
// asyncMaxNum leaves the member out; another value keeps its type, so the text "3" stays text.
Value configWith(const Value& asyncMaxNum) {
    const Value ids = {{"VendorID", "VendorID"}, {"DeviceID", "DeviceID"}, {"SubsystemVendorID", "SubsystemVendorID"},
                       {"SubsystemDeviceID", "SubsystemDeviceID"}};
    Value software = {{"rules", ids},
                      {"classes", {{"Kelo", {{"rules", {{"FirmwareVersion", "Version"}}}}},
                                   {"Nic", {{"hasList", true}, {"rules", {{"DriverVersion", "Version"}}}}}}}};
    Value firmwareRules = ids;
    firmwareRules["FirmwareVersion"] = "Version";
    Value config = {{"Software", software},
                    {"Firmware", {{"rules", firmwareRules}, {"classes", {{"Nic", {{"hasList", true}}}}}}}};
    if (!asyncMaxNum.is_null()) config["AsyncMaxNum"] = asyncMaxNum;
    return config;
}

// Members are destroyed in reverse order of declaration, so the dispatcher goes before the
// collectors and the temporary root its requests work on. The factory table and the adapter's
// state are process-wide and outlive a fixture, hence the resets at both ends of a test.
class UpgradeResourceTest : public ::testing::Test {
protected:
    // The order matters: the collector classes are registered and ClassMap.ini is complete on disk
    // before initResources runs, and the dispatcher starts last, when configuration and records
    // are in place.
    void SetUp() override {
        LibAdapter::resetForTest();
        UpgradeResource::resetForTest();
        collectors.install();
        installKelo();
        Linux::FirmwareInventory::registerCollector();
        Linux::SoftwareInventory::registerCollector();
        Value classMap = JsonFile::load(root.file("config/ClassMap.ini")).value_or(Value::object());
        const Value fixtures = test::FixtureCollectors::classMap();
        for (const auto& [model, entry] : fixtures.items()) classMap[model] = entry;
        classMap["Kelo"] = Value{{"class", KELO_CLASS}};
        JsonFile::store(root.file("config/ClassMap.ini"), classMap);
        LibAdapter::initResources();
        LibAdapter::setKELOToken(token);
        writeConfig(configWith(10));

        collectors.setList("Nic", NIC_IDS);
        Value first = PCI_IDS;
        first["DriverVersion"] = "5.1";
        first["FirmwareVersion"] = "14.2";
        collectors.setRecord("Nic", {"0000:3b:00.0_0"}, first);
        // Without FirmwareVersion and PCI ids this record exercises two fallbacks: Version is
        // taken from the OEM-prefixed key as 9, and SoftwareId ends in the member id instead of
        // the four ids joined by dots.
        collectors.setRecord("Nic", {"0000:5e:00.0_0"}, {{"DriverVersion", "5.2"}, {"OEM_Tovane_FirmwareVersion", "9"}});
        setKelo({{"FirmwareVersion", "2.1.0"}, {"DriverInfo", Value::array()}});
        ASSERT_TRUE(dispatcher.start());
    }
    // The dispatcher stops first, so that no request is served while the state beneath it is
    // reset. The timeout call takes back the 0.5 set by the hung-script test.
    void TearDown() override {
        dispatcher.stop();
        SoftwareScript::setQueryTimeoutForTest(0);
        UpgradeResource::resetForTest();
        LibAdapter::resetForTest();
        CollectorFactory::remove(KELO_CLASS);
    }

    static constexpr const char* KELO_CLASS = "fixture.collectors.Kelo";
    // The agent's own model: answers whatever record the test set.
    void installKelo() {
        CollectorClass entry;
        entry.classPath = KELO_CLASS;
        entry.make = [] { return std::make_shared<Collector>(); };
        // The lambda holds its own reference to the shared state, so the factory entry does not
        // depend on the fixture's lifetime. It copies the record under the mutex because setKelo
        // can replace it while a request is served.
        entry.operations.emplace("getAllInfo", [state = kelo_](Collector& self, const CallArgs&) {
            std::lock_guard lock(state->mutex);
            for (const auto& [name, value] : state->record.items()) self.setAttribute(name, value);
            return Value();
        });
        CollectorFactory::add(std::move(entry));
    }
    // Replaces the whole record instead of merging: setting just FirmwareVersion also takes
    // DriverInfo away, and with it Kelo_Driver from the list.
    void setKelo(Value record) {
        std::lock_guard lock(kelo_->mutex);
        kelo_->record = std::move(record);
    }

    void writeConfig(const Value& config) const {
        root.write("lib/Linux/config/UpgradeResource.ini", toJsonText(config));
    }
    // Writes an executable script, then appends its name to the registry file behind the names
    // already there; the order of the calls is therefore the order the lists are checked for.
    // Duplicates are not filtered.
    void registerSoftware(const std::string& name, const std::string& body) const {
        root.write("config/exresource/" + name + ".sh", "#!/bin/sh\n" + body, 0750);
        Value names = Value::array();
        const auto held = JsonFile::load(root.file(std::string(SoftwareScript::REGISTRY_FILE)));
        if (held && held->contains("Software")) names = (*held)["Software"];
        names.push_back(name);
        root.write(std::string(SoftwareScript::REGISTRY_FILE), toJsonText(Value{{"Software", names}}));
    }
    Value registered() const {
        return JsonFile::load(root.file(std::string(SoftwareScript::REGISTRY_FILE))).value_or(Value())["Software"];
    }

    Value list(const char* model) const {
        return dispatcher.channel->libRESTfulGetInterface(model, true, nullptr, nullptr, nullptr, nullptr, token);
    }
    Value member(const char* model, const std::string& id) const {
        return dispatcher.channel->libRESTfulGetInterface(model, false, id, nullptr, nullptr, nullptr, token);
    }

    struct KeloState {
        std::mutex mutex;
        Value record = Value::object();
    };
    std::shared_ptr<KeloState> kelo_ = std::make_shared<KeloState>();
    test::TempInstallRoot root;
    test::FixtureCollectors collectors;
    const std::string token = std::string(64, 'd');
    test::DispatcherChannel dispatcher;
};

// Kelo_Driver depends on the DriverInfo key being present, not on it having entries: an empty
// array lists the member, a missing key does not. A refusing model shortens the list but leaves
// its status at 200.
TEST_F(UpgradeResourceTest, ListsOneMemberPerRootAddressAndTheAgentsDrivers) {
    EXPECT_EQ(list("SoftwareInventory"),
              (Value{{"status", 200},
                     {"message", {"Kelo", "Kelo_Driver", "Nic_0000:3b:00.0_0", "Nic_0000:5e:00.0_0"}}}));
    EXPECT_EQ(list("FirmwareInventory"),
              (Value{{"status", 200}, {"message", {"Nic_0000:3b:00.0_0", "Nic_0000:5e:00.0_0"}}}));
    // An empty DriverInfo still lists the member, which then does not exist.
    EXPECT_EQ(member("SoftwareInventory", "Kelo_Driver"),
              (Value{{"status", 404}, {"message", "The resource does not exist."}}));
    setKelo({{"FirmwareVersion", "2.1.0"}});
    EXPECT_EQ(list("SoftwareInventory")["message"],
              (Value{"Kelo", "Nic_0000:3b:00.0_0", "Nic_0000:5e:00.0_0"}));
    // A model that cannot be read is left out.
    collectors.setRefusal("Nic", {}, 500, "No driver.");
    EXPECT_EQ(list("FirmwareInventory"), (Value{{"status", 200}, {"message", Value::array()}}));
}

TEST_F(UpgradeResourceTest, MembersTakeTheRulesAndTheirIdentity) {
    setKelo({{"FirmwareVersion", "2.1.0"},
             {"DriverInfo", Value::array({{{"ID", 1}, {"DriverName", "kelo_lnk"}, {"DriverVersion", "1.4"}}})}});
    // A null name expects a JSON null in the reply: Nic drivers get no Name, while Nic firmware is
    // named NIC. The SoftwareId prefix follows the kind of member, PCIeFW- for firmware and
    // PCIeDriver- for drivers; Kelo itself has none.
    struct Case {
        const char* model;
        std::string id;
        Value name, version, softwareId;
    } cases[] = {
        {"FirmwareInventory", "Nic_0000:3b:00.0_0", "NIC", "14.2", "PCIeFW-1a2b.3c4d.5e6f.7a8b"},
        // The OEM-prefixed member stands in for the rule's key.
        {"FirmwareInventory", "Nic_0000:5e:00.0_0", "NIC", "9", "PCIeFW-Nic_0000:5e:00.0_0"},
        {"SoftwareInventory", "Nic_0000:3b:00.0_0", nullptr, "5.1", "PCIeDriver-1a2b.3c4d.5e6f.7a8b"},
        {"SoftwareInventory", "Nic_0000:5e:00.0_0", nullptr, "5.2", "PCIeDriver-Nic_0000:5e:00.0_0"},
        {"SoftwareInventory", "Kelo", "Kelo", "2.1.0", "Kelo"},
        {"SoftwareInventory", "Kelo_Driver", "Kelo_Driver", "1.4", "PCIeDriver-Kelo_Driver"},
    };
    for (const Case& c : cases) {
        const Value reply = member(c.model, c.id);
        ASSERT_EQ(reply["status"], 200) << c.model << " " << c.id << " " << reply;
        EXPECT_EQ(reply["message"]["Name"], c.name) << c.id;
        EXPECT_EQ(reply["message"]["Version"], c.version) << c.id;
        EXPECT_EQ(reply["message"]["SoftwareId"], c.softwareId) << c.id;
    }
    const Value notExist = {{"status", 404}, {"message", "The resource does not exist."}};
    // In turn: an empty id, a class the configuration does not name, an address no Nic has, a
    // member of the software inventory alone, and an external software id.
    for (const std::string id : {"", "Gpu_0000:3b:00.0_0", "Nic_0000:99:00.0_0", "Kelo_Driver", "Software_x"}) {
        EXPECT_EQ(member("FirmwareInventory", id)["status"], 404) << id;
    }
    EXPECT_EQ(member("SoftwareInventory", "Nic_0000:99:00.0_0"), notExist);
}

// The script's exit status decides. With 0 the software is listed and its printed lines fill the
// member; 127 leaves it out of the list; 3 keeps it listed, though the member answers an error
// that includes the script's stderr. None of the three changes the registry, as the last check
// shows. The blank after 3.0 is trimmed.
TEST_F(UpgradeResourceTest, ExternalSoftwareAnswersThroughItsScript) {
    registerSoftware("disk_tool", "echo 'Name: Disk Tool'\necho 'Description: disk helper'\necho 'Version: 3.0 '\n");
    registerSoftware("absent", "exit 127\n");
    registerSoftware("broken", "echo oops >&2\nexit 3\n");
    EXPECT_EQ(list("SoftwareInventory")["message"],
              (Value{"Kelo", "Kelo_Driver", "Nic_0000:3b:00.0_0", "Nic_0000:5e:00.0_0", "Software_disk_tool",
                     "Software_broken"}));
    const Value tool = member("SoftwareInventory", "Software_disk_tool");
    ASSERT_EQ(tool["status"], 200) << tool;
    EXPECT_EQ(tool["message"]["Name"], "Disk Tool");
    EXPECT_EQ(tool["message"]["Description"], "disk helper");
    EXPECT_EQ(tool["message"]["Version"], "3.0");
    EXPECT_EQ(tool["message"]["SoftwareId"], "disk_tool");
    EXPECT_EQ(tool["message"]["Status"], "Enabled");
    // Only the prefixed id names the software.
    EXPECT_EQ(member("SoftwareInventory", "disk_tool")["status"], 404);

    const std::string absent = root.file("config/exresource/absent.sh");
    EXPECT_EQ(member("SoftwareInventory", "Software_absent"),
              (Value{{"status", 404},
                     {"message", "['" + absent + "', 'show_info'] return 127, absent is not installed."}}));
    const Value broken = member("SoftwareInventory", "Software_broken");
    EXPECT_EQ(broken["status"], 400) << broken;  // the dispatcher's code for a 500 of a collector
    EXPECT_NE(broken["message"].get<std::string>().find("Failed to execute command:"), std::string::npos);
    EXPECT_NE(broken["message"].get<std::string>().find("oops"), std::string::npos);
    EXPECT_EQ(registered(), (Value{"disk_tool", "absent", "broken"}));
}

// Two ways out of the registry. A script that exits with 2 is deleted together with its name while
// the list is built. A script file already missing is left out of the list, but its name stays
// until the member is asked for. The four members counted are Kelo, Kelo_Driver and the two Nics.
TEST_F(UpgradeResourceTest, SoftwareGoneForGoodCleansItselfUp) {
    registerSoftware("old_tool", "exit 2\n");
    registerSoftware("lost", "exit 0\n");
    fs::remove(root.file("config/exresource/lost.sh"));
    EXPECT_EQ(list("SoftwareInventory")["message"].size(), 4u);
    EXPECT_FALSE(root.exists("config/exresource/old_tool.sh"));
    EXPECT_EQ(registered(), Value{"lost"});
    // A script that disappeared loses its name at the member's lookup.
    EXPECT_EQ(member("SoftwareInventory", "Software_lost")["status"], 404);
    EXPECT_EQ(registered(), Value::array());
    EXPECT_EQ(fs::status(root.file(std::string(SoftwareScript::REGISTRY_FILE))).permissions() & fs::perms::all,
              fs::perms(0640));
}

TEST_F(UpgradeResourceTest, HungQueryScriptIsKilledAtItsLimit) {
    SoftwareScript::setQueryTimeoutForTest(0.5);
    const std::string pidFile = root.file("log/hung.pid");
    // exec replaces the shell with sleep under the same process id, so the number written before
    // it names the very process that must be gone afterwards.
    registerSoftware("hung", "echo $$ > '" + pidFile + "'\nexec sleep 300\n");
    const Value reply = member("SoftwareInventory", "Software_hung");
    EXPECT_EQ(reply["status"], 400) << reply;
    EXPECT_NE(reply["message"].get<std::string>().find("Failed to execute command:"), std::string::npos);
    const pid_t pid = static_cast<pid_t>(std::stol(root.read("log/hung.pid")));
    // Signal 0 is not delivered and just tests whether the process exists. A killed child nobody
    // has waited for still counts as existing, so this also demands that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
    // A failing script stays in the list.
    EXPECT_EQ(list("SoftwareInventory")["message"].back(), "Software_hung");
}

TEST_F(UpgradeResourceTest, AsyncMaxNumAndTheSoftwareList) {
    registerSoftware("disk_tool", "exit 0\n");
    struct Case {
        Value configured;  // null: no member; "missing": no file
        Value reply;
    } cases[] = {
        {0, {{"status", 200}, {"asyncMaxNum", 0}}},
        {12, {{"status", 200}, {"asyncMaxNum", 12}}},
        {nullptr, {{"status", 400}, {"message", "UpgradeResource.ini has not configed AsyncMaxNum."}}},
        {"3", {{"status", 400}, {"message", "AsyncMaxNum is not integer."}}},
        {"missing", {{"status", 400}, {"message", "Please init cfg first."}}},
    };
    for (const Case& c : cases) {
        // The file changes from case to case, so each starts from reset state. The missing case
        // has to stay last, because the checks right after the loop need the file to be gone.
        UpgradeResource::resetForTest();
        if (c.configured == "missing") fs::remove(root.file("lib/Linux/config/UpgradeResource.ini"));
        else writeConfig(configWith(c.configured));
        const Value reply = LibAdapter::getResourceInfo("SoftwareInventory", "All", false, false,
                                                        {Value(std::string(UpgradeResource::GET_ASYNC_MAX_NUM))});
        EXPECT_EQ(reply["status"], c.reply["status"]) << c.configured << reply;
        if (c.reply.contains("asyncMaxNum")) EXPECT_EQ(reply["message"]["asyncMaxNum"], c.reply["asyncMaxNum"]);
        else EXPECT_EQ(reply["message"], c.reply["message"]);
    }
    // Without the file: no members at all.
    EXPECT_EQ(list("SoftwareInventory")["message"], Value::array());
    EXPECT_EQ(member("FirmwareInventory", "Nic_0000:3b:00.0_0")["status"], 404);

    UpgradeResource::resetForTest();
    writeConfig(configWith(10));
    const Value names = LibAdapter::getResourceInfo("SoftwareInventory", "All", false, false,
                                                    {Value(std::string(UpgradeResource::GET_SOFTWARE_LIST))});
    // These are the names of configured classes and registered software, not of members: Nic
    // appears once for its two addresses, disk_tool has no Software_ prefix and Kelo_Driver is
    // absent.
    EXPECT_EQ(names["message"]["resourceList"], (Value{"Kelo", "Nic", "disk_tool"}));
}

}  // namespace
}  // namespace kelo
