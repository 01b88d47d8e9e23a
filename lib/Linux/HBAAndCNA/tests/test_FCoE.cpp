// Models FC and FCoE on a fixture PCI tree with fc_host and scsi_host
// entries: classification by description and chip table, the cross-model
// answers, the fc_host values and the firmware of the symbolic name; and
// the area's registration with the shipped timer table.
#include "lib/Linux/HBAAndCNA/FCoE.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HBAAndCNA/FCSff.h"
#include "lib/Linux/HBAAndCNA/NVME.h"
#include "lib/Linux/HBAAndCNA/iSCSI.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/SimHostTools.h"

#include <gtest/gtest.h>

namespace kelo::Linux {
namespace {

// The start of the PCI class a member must have. The functions below have class 0x0c0400 and
// match; the root ports have 0x060400 and do not.
constexpr const char* KEYS = "0x0c04";
constexpr const char* QLOGIC = "0000:3a:00.0_0000:3b:00.0";
constexpr const char* EMULEX = "0000:3a:00.0_0000:3b:00.1";
// This function's lspci text contains the word FCoE. The next one's text does not, so it can be
// told apart only by its PCI ids, 0x10df and 0xe260.
constexpr const char* FCOE_BY_NAME = "0000:ae:00.0_0000:af:00.0";
constexpr const char* FCOE_BY_CHIP = "0000:ae:00.0_0000:af:00.1";
constexpr const char* NO_DRIVER = "0000:d7:00.0_0000:d8:00.0";

// A value that is not a pair is kept as the data of code -1, so a failed expectation prints what
// was really returned.
ResultPair pairOf(const Value& v) { return ResultPair::fromValue(v).value_or(ResultPair{-1, v}); }

// SetUp builds five functions below three root ports: a QLogic and an Emulex FC port with fc_host
// values, two FCoE ports recognised in different ways, and an FC port without a driver. Tests
// either list a model's members with an empty call or use read() for one port. A test that needs a
// missing file removes it from this tree first.
class FCoETest : public kelo::test::CollectorTestBase {
protected:
    void SetUp() override {
        kelo::test::CollectorTestBase::SetUp();
        BaseLibClass::resetLinuxStateForTest();
        // The FC and FCoE lists are shared by both models and outlive any object, so a list left
        // by an earlier test would answer for this tree. They are cleared again in TearDown.
        FCoEClassification::resetForTest();
        HostRoots roots;
        roots.sys = host.sys();
        HostPaths::setRootsForTest(roots);
        // Each function's id begins with the address of its root port, so the ports have to exist
        // in the tree above the functions.
        for (const char* port : {"0000:3a:00.0", "0000:ae:00.0", "0000:d7:00.0"})
            host.addPci("pci0000:00", {port}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
        host.mkdir("sys/module/qla2xxx");
        host.write("sys/module/qla2xxx/version", "10.02.00.106-k\n");
        // The driver version is reached through links: the function's driver entry, that driver's
        // module, and the version file of the module.
        host.link("sys/module/qla2xxx", "sys/bus/pci/drivers/qla2xxx/module");

        const std::string ql = port("3a", "3b:00.0", {"0x0c0400", "0x1077", "0x2261", "0x1077", "0x029b", "0"},
                                    "Fibre Channel: QLogic Corp. ISP2722-based 16/32Gb Fibre Channel to PCIe Adapter");
        // The values are raw kernel forms that the model has to convert: names without colons, a
        // port id without 0x, a zero fabric name that stands for none, and the running firmware
        // inside the symbolic name.
        fcHost(ql, "host3",
               {{"port_name", "0x2100f4e9d4560a2c"},
                {"node_name", "0x2000f4e9d4560a2c"},
                {"port_id", "010200"},
                {"fabric_name", "0x0"},
                {"speed", "16 Gbit"},
                {"port_state", "Online"},
                {"port_type", "NPort (fabric via point-to-point)"},
                {"symbolic_name", "QLE2692 FW:v8.07.00 DVR:v10.02.00.106-k"}});
        // The flash version has a second word that must be dropped. It differs from the 8.07.00 of
        // the symbolic name, so a mix-up of the two firmware attributes is visible.
        host.write(ql + "/host3/scsi_host/host3/optrom_fw_version", "8.08.204 0x0\n");

        const std::string em = port("3a", "3b:00.1", {"0x0c0400", "0x10df", "0xf400", "0x10df", "0xf402", "0"},
                                    "Fibre Channel: Emulex Corporation LPe31000/LPe32000 Series 16Gb/32Gb");
        // The counterpart with values that say nothing: a fabric name of all f, unknown speed and
        // type, and a link that is down. It also has no optrom_fw_version file, which forces the
        // fallback for the flash version.
        fcHost(em, "host4",
               {{"port_name", "0x10000090fa942779"},
                {"node_name", "0x20000090fa942779"},
                {"port_id", "0x0A0B00"},
                {"fabric_name", "0xffffffffffffffff"},
                {"speed", "unknown"},
                {"port_state", "Linkdown"},
                {"port_type", "Unknown"},
                {"symbolic_name", "Emulex LPe32002-M2 FV12.8.351.49 DV12.8.0.10"}});

        port("ae", "af:00.0", {"0x0c0400", "0x19a2", "0x0714", "0x19a2", "0x0000", "1"},
             "Fibre Channel: Emulex Corporation OneConnect 10Gb FCoE Initiator (be3)");
        port("ae", "af:00.1", {"0x0c0400", "0x10df", "0xe260", "0x10df", "0x0000", "1"},
             "Fibre Channel: Emulex Corporation OneConnect OCe14000");
        // The same ids as the working QLogic port, but without a driver link or an fc_host entry,
        // so differences in the result come from the missing driver.
        port("d7", "d8:00.0", {"0x0c0400", "0x1077", "0x2261", "0x1077", "0x029b", "1"},
             "Fibre Channel: QLogic Corp. ISP2722-based 16/32Gb Fibre Channel to PCIe Adapter", false);
    }
    void TearDown() override {
        FCoEClassification::resetForTest();
        HostPaths::resetRootsForTest();
        BaseLibClass::resetLinuxStateForTest();
        kelo::test::CollectorTestBase::TearDown();
    }

    // A function below root port <bus>:00.0 with its lspci line, bound to
    // qla2xxx unless told otherwise.
    std::string port(const std::string& bus, const std::string& address, const kelo::test::PciFiles& files,
                     const std::string& description, bool driver = true) {
        const std::string dir = host.addPci("pci0000:00", {"0000:" + bus + ":00.0", "0000:" + address}, files);
        // The lspci answer is filed under the address without its domain, and the revision is
        // appended to the text. Both must match what the model asks for and what the tests expect
        // in Description.
        tools.answer("lspci", "s-" + address, address + " " + description + " (rev 01)\n");
        if (driver) host.link("sys/bus/pci/drivers/qla2xxx", dir + "/driver");
        return dir;
    }
    void fcHost(const std::string& dir, const std::string& name,
                const std::vector<std::pair<std::string, std::string>>& files) {
        // Follows the nesting of sysfs, where the host name appears twice, as in
        // host3/fc_host/host3/speed. Each value ends in a line break, which the model has to
        // strip.
        for (const auto& [file, content] : files) host.write(dir + "/" + name + "/fc_host/" + name + "/" + file, content + "\n");
    }

    // Reads one port with a new model object, so nothing but the shared classification passes from
    // one read to the next. The first value is null on success or a code and message otherwise;
    // the second holds the attributes.
    template <class Model>
    static std::pair<Value, Value> read(const std::string& id) {
        Model model;
        model.setLocalBdfKeys(KEYS);
        const Value result = model.getAllInfo({id});
        return {result, model.getJsonInfo()};
    }

    kelo::test::HostFixture host;
    kelo::test::SimHostTools tools;
};

// A call without ids builds the collection. The two models divide the same class of functions
// between them: each of the five appears in exactly one list.
TEST_F(FCoETest, MembersOfEachKind) {
    FC fc;
    fc.setLocalBdfKeys(KEYS);
    ASSERT_TRUE(fc.getAllInfo({}).is_null());
    // The port without a driver is still a member, since membership rests on PCI data and the
    // description.
    EXPECT_EQ(fc.items(), (Value{QLOGIC, EMULEX, NO_DRIVER}));
    FCoE fcoe;
    fcoe.setLocalBdfKeys(KEYS);
    ASSERT_TRUE(fcoe.getAllInfo({}).is_null());
    EXPECT_EQ(fcoe.items(), (Value{FCOE_BY_NAME, FCOE_BY_CHIP}));
    // A function gone from the tree leaves the shared lists at the next read.
    host.remove("sys/bus/pci/devices/0000:af:00.1");
    // The same object is read again, so this also shows that a collection is rebuilt and not just
    // extended.
    ASSERT_TRUE(fcoe.getAllInfo({}).is_null());
    EXPECT_EQ(fcoe.items(), (Value{FCOE_BY_NAME}));
}

// Asking the wrong model for an existing port names the right kind, while an id outside both lists
// does not exist. SetUp cleared the shared lists and no collection was read here, so a read by id
// has to classify the ports itself.
TEST_F(FCoETest, CrossModelAndUnknownIds) {
    struct Case {
        bool asFcoe;
        const char* id;
        const char* message;
    };
    const Case cases[] = {
        {false, FCOE_BY_NAME, "This is a FCoE port."},
        {false, FCOE_BY_CHIP, "This is a FCoE port."},
        {true, QLOGIC, "This is a FC port."},
        {true, "0000:99:00.0_0000:9a:00.0", "The resource does not exist."},
        {false, "0000:3a:00.0", "The resource does not exist."},
    };
    // The message is checked along with the code, because the three answers share code 404.
    for (const auto& c : cases) {
        const Value result = c.asFcoe ? read<FCoE>(c.id).first : read<FC>(c.id).first;
        const ResultPair pair = pairOf(result);
        EXPECT_EQ(pair.code, 404) << c.id;
        EXPECT_EQ(pair.data, c.message) << c.id;
    }
    // The id that model FC refused is accepted by FCoE, so the refusal came from the kind of port
    // and not from the id.
    EXPECT_TRUE(read<FCoE>(FCOE_BY_NAME).first.is_null());
}

TEST_F(FCoETest, QLogicPort) {
    const auto [result, port] = read<FC>(QLOGIC);
    ASSERT_TRUE(result.is_null()) << toJsonText(result);
    EXPECT_EQ(port["Manufacturer"], "QLogic");
    // The leading "Fibre Channel: " is cut off and the revision stays.
    EXPECT_EQ(port["Description"], "QLogic Corp. ISP2722-based 16/32Gb Fibre Channel to PCIe Adapter (rev 01)");
    EXPECT_EQ(port["DriverName"], "qla2xxx");
    EXPECT_EQ(port["DriverVersion"], "10.02.00.106-k");
    EXPECT_EQ(port["PortName"], "host3");
    EXPECT_EQ(port["WWN"], (Value{{"WWPN", "21:00:F4:E9:D4:56:0A:2C"}, {"WWNN", "20:00:F4:E9:D4:56:0A:2C"}}));
    EXPECT_EQ(port["FC_ID"], "0x010200");
    // The fabric name 0x0 counts as no switch. The object keeps its WWNN member with null, so a
    // reader can still look it up.
    EXPECT_EQ(port["LinkSwitchWWN"], (Value{{"WWNN", nullptr}}));
    // "16 Gbit" becomes the number 16, without its unit.
    EXPECT_EQ(port["LinkSpeed"], 16);
    EXPECT_EQ(port["LinkStatus"], "Online");
    EXPECT_EQ(port["PortType"], "NPort");
    // The running version comes from "FW:v8.07.00" in the symbolic name, the other one from the
    // first word of the optrom file.
    EXPECT_EQ(port["RunFirmwareVersion"], "8.07.00");
    EXPECT_EQ(port["FirmwareVersion"], "8.08.204");
    // The path starts at /sys although the files lie below the fixture's folder, so the injected
    // root must not leak into the value.
    EXPECT_EQ(port["PCIePath"], "/sys/devices/pci0000:00/0000:3a:00.0/0000:3b:00.0");
    // The Redfish service reads every member of its captured replies.
    for (const char* name : {"FC.json", "FCoE.json"}) {
        const auto expected =
            JsonFile::load(kelo::test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/" + name);
        ASSERT_TRUE(expected && expected->is_object()) << name;
        // WWPN and WWNN are members of the WWN objects.
        for (const auto& [key, value] : expected->items()) {
            // The captured replies list WWPN and WWNN as flat members, while the model nests them.
            // A name that is absent at the top level is therefore accepted if the WWN object has
            // it.
            const bool nested = port["WWN"].contains(key) && port["LinkSwitchWWN"].contains("WWNN");
            EXPECT_TRUE(port.contains(key) || nested) << name << ": " << key;
        }
    }
}

TEST_F(FCoETest, EmulexPortWithoutFlashVersion) {
    const auto [result, port] = read<FC>(EMULEX);
    ASSERT_TRUE(result.is_null()) << toJsonText(result);
    EXPECT_EQ(port["Manufacturer"], "Emulex");
    // The input was 0x0A0B00: the digits become lower case and the existing prefix is not added
    // twice.
    EXPECT_EQ(port["FC_ID"], "0x0a0b00");
    EXPECT_EQ(port["LinkSwitchWWN"], (Value{{"WWNN", nullptr}}));
    // An unknown speed on a bound port is 0, not null. Null is kept for the port without a driver.
    EXPECT_EQ(port["LinkSpeed"], 0);
    EXPECT_EQ(port["LinkStatus"], "LinkDown");
    EXPECT_EQ(port["PortType"], "");
    // For this maker the version is everything after "FV", including the DV part. With no flash
    // version file, the running version fills both attributes.
    EXPECT_EQ(port["FirmwareVersion"], "12.8.351.49 DV12.8.0.10");
    EXPECT_EQ(port["RunFirmwareVersion"], port["FirmwareVersion"]);
}

// Maker, vendor id and description come from the PCI files and lspci and so survive without a
// driver. Whatever needs the driver or its host entry stays null, but the WWN object keeps its two
// members.
TEST_F(FCoETest, PortWithoutDriverKeepsItsIdentity) {
    const auto [result, port] = read<FC>(NO_DRIVER);
    ASSERT_TRUE(result.is_null()) << toJsonText(result);
    EXPECT_EQ(port["Manufacturer"], "QLogic");
    EXPECT_EQ(port["VendorID"], "0x1077");
    EXPECT_FALSE(port["Description"].is_null());
    for (const char* name : {"DriverName", "PortName", "FC_ID", "LinkStatus", "FirmwareVersion", "LinkSpeed"})
        EXPECT_TRUE(port[name].is_null()) << name;
    EXPECT_EQ(port["WWN"], (Value{{"WWPN", nullptr}, {"WWNN", nullptr}}));
}

TEST_F(FCoETest, MissingFcHostOrSpeedFile) {
    // A missing speed file is handled like an unknown speed: the read succeeds and gives 0.
    host.remove("sys/devices/pci0000:00/0000:3a:00.0/0000:3b:00.0/host3/fc_host/host3/speed");
    auto [result, port] = read<FC>(QLOGIC);
    ASSERT_TRUE(result.is_null());
    EXPECT_EQ(port["LinkSpeed"], 0);
    // Removing the whole fc_host directory leaves host3 itself, from which the port name is still
    // taken. The values below fc_host, such as FC_ID, become null.
    host.remove("sys/devices/pci0000:00/0000:3a:00.0/0000:3b:00.0/host3/fc_host");
    // The assignment through std::tie reuses the two bindings, so they must not be declared const.
    std::tie(result, port) = read<FC>(QLOGIC);
    ASSERT_TRUE(result.is_null());
    EXPECT_EQ(port["PortName"], "host3");
    EXPECT_TRUE(port["FC_ID"].is_null());
}

}  // namespace
}  // namespace kelo::Linux

namespace kelo::Linux {
namespace {

// The storage routes show a link only while its timer action is configured:
// the shipped timer table holds every action of this area.
TEST(HBAAndCNAShipped, TimerTableHoldsTheRoutesActions) {
    const auto timers = JsonFile::load(kelo::test::TempInstallRoot::sourceDir() + "/config/Monitor.ini");
    ASSERT_TRUE(timers && timers->is_object());
    // Each step falls back to an empty object, so a missing section fails the checks below and
    // does not throw.
    const Value actions = timers->value("HBAAndCNA", Value::object()).value("action", Value::object());
    for (const char* key : {"FC_Dynamic", "FCoE_Dynamic", "iSCSI_Dynamic", "NVME_Dynamic", "FCSff_Dynamic"})
        EXPECT_TRUE(actions.contains(key)) << key;
    // The exact count makes an added action fail here until it is also named in the list above.
    EXPECT_EQ(actions.size(), 5u);
    // The module action is run with the items of model FC, which fits the module tests, where a
    // module has the same id as its port.
    EXPECT_EQ(actions.value("FCSff_Dynamic", Value::object()).value("params", Value()), "FC,items");
    // The temperature sweep sits in a timer group of its own, apart from the five dynamic actions.
    EXPECT_TRUE(timers->value("NvmeMaxTemperature", Value::object()).value("action", Value::object()).contains("NVME_NvmeTemp"));
    // Registration has to come before the lookups, which search the factory by class path.
    registerHBAAndCNACollectors();
    for (const auto path : {FC::CLASS_PATH, FCoE::CLASS_PATH, iSCSI::CLASS_PATH, NVME::CLASS_PATH, FCSff::CLASS_PATH,
                            FCSffDiag::CLASS_PATH})
        EXPECT_TRUE(CollectorFactory::find(path)) << path;
}

}  // namespace
}  // namespace kelo::Linux
