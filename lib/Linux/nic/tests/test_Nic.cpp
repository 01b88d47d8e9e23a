/*
 * Checks how network functions in a made-up host tree become port ids, and what a port object then
 * reports about one of them. Tests mostly lay out PCI functions, interfaces and drivers through
 * the fixture's host, run the listing, then ask a port object for an id the listing produced. The
 * listing fills static lookups between ids and interface names, and later port objects depend on
 * them, so the order is tree first, listing second, object last. Static state and the virtual
 * function settings outlive a single listing, which is why tests reset them after changing the
 * tree or the configuration.
 */
#include "lib/Linux/nic/tests/NicFixture.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

using test::PORT;
using test::PORT_ID;
using test::ROOT;

class NicList : public test::NicFixture {};
class NicPort : public test::NicFixture {};

// Several interfaces can belong to one PCI function, and their order decides which gets the plain
// port id and which get the numbered ones. The sort key is the content of dev_port compared as
// text, not as a number.
TEST_F(NicList, InterfacesOfOneFunctionAreOrderedByTheirPortFileAsText) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> interfaces;  // name, dev_port
        std::vector<std::string> order;
    };
    // In the second case "10" sorts before "2" because the character 1 comes before 2, so kfb
    // takes the plain id and kfa the id ending in "_1". A numeric sort would swap them.
    const Case cases[] = {
        {{{"kfa", "0"}, {"kfb", "1"}, {"kfc", "2"}}, {"kfa", "kfb", "kfc"}},
        {{{"kfa", "2"}, {"kfb", "10"}}, {"kfb", "kfa"}},
        {{{"kfa", "0"}}, {"kfa"}},
        // A name a tool would take for an option is no interface of the port.
        {{{"-i", "0"}, {"kfa", "1"}}, {"kfa"}},
    };
    for (const Case& c : cases) {
        // The cases share one process and one host tree. Without clearing both, interfaces and
        // lookups of the previous case would leak into the expected order.
        Linux::Nic::resetForTest();
        host.remove("sys");
        host.mkdir("sys/bus/pci/devices");
        const std::string dir = addPort();
        for (const auto& [name, devPort] : c.interfaces) {
            test::NetFiles files;
            files.devPort = devPort;
            host.addNet(dir, name, files);
        }
        Linux::BaseLibClass::resetLinuxStateForTest();
        Value expected = Value::array({PORT_ID});
        // The first interface keeps the bare id and numbering starts at 1 for the second, so three
        // interfaces give the id itself, then "_1" and "_2".
        for (size_t k = 1; k < c.order.size(); ++k) expected.push_back(std::string(PORT_ID) + "_" + std::to_string(k));
        EXPECT_EQ(listed(), expected);
        // The lookups are checked in both directions after the listing, so an id and its interface
        // name must lead back to each other.
        for (size_t k = 0; k < c.order.size(); ++k) {
            const std::string id = k == 0 ? PORT_ID : std::string(PORT_ID) + "_" + std::to_string(k);
            EXPECT_EQ(Linux::Nic::getNicNameByBDF(id), c.order[k]);
            EXPECT_EQ(Linux::Nic::getBDFByNicName(c.order[k]), id);
        }
    }
}

// A further port of a function (an id ending in "_n") is served only when
// the listing found that interface; a number after a port that exists
// answers as an unknown id does.
TEST_F(NicList, AFurtherPortIsOneTheListingFound) {
    const std::string dir = addPort();
    for (const auto& [name, devPort] : {std::pair<std::string, std::string>{"kfa", "0"}, {"kfb", "1"}}) {
        test::NetFiles files;
        files.devPort = devPort;
        host.addNet(dir, name, files);
    }
    const std::string second = std::string(PORT_ID) + "_1";
    // The interface files already exist here, but the id is refused because the listing has not
    // run. Files on disk alone do not make a further port known.
    EXPECT_EQ(port()->getAllInfo({second}), BaseLibClass::resourceNotExist().toValue()) << "nothing listed yet";
    EXPECT_EQ(listed(), Value::array({PORT_ID, second}));
    auto served = port();
    // A null result from getAllInfo means success; a refusal comes back as a value, compared here
    // with resourceNotExist.
    EXPECT_TRUE(served->getAllInfo({second}).is_null());
    EXPECT_EQ(served->attribute("Name"), "kfb");
    EXPECT_EQ(served->attribute("PortNum"), 1);
    // With two interfaces the only suffix is "_1", so "_2" is one past the end and "_x" is no
    // number at all. Both get the same answer.
    for (const std::string& id : {std::string(PORT_ID) + "_2", std::string(PORT_ID) + "_x"})
        EXPECT_EQ(port()->getAllInfo({id}), BaseLibClass::resourceNotExist().toValue()) << id;
}

// Virtual functions stay out of the listing until the configuration enables them, and then no more
// than NumberOfVFs of them appear. A virtio function counts among them here even though it has no
// physfn link.
TEST_F(NicList, VirtualFunctionsOnlyWhenEnabledAndAtMostTheirNumber) {
    const std::string physical = addPort();
    host.addNet(physical, "kfp");
    // The functions are added out of address order on purpose. With a limit of 2 the listing must
    // keep .2 and .3 and drop .4, which shows that it sorts before it cuts.
    for (const std::string vf : {"0000:3b:00.4", "0000:3b:00.2", "0000:3b:00.3"}) {
        const std::string dir = addPort(vf);
        host.linkPhysfn(dir, physical);
    }
    const std::string virtio = addPort("0000:3b:01.0");
    host.addNet(host.addVirtio(virtio, 0), "kfv");
    EXPECT_EQ(listed(), Value::array({PORT_ID}));

    root.write("config/EthernetInterface.ini", R"({"VFConfig": {"Enable": true, "NumberOfVFs": 2}})");
    // The settings are kept once read, so the rewritten file takes effect only after this reset.
    EthernetInterfaceCfg::resetForTest();
    EXPECT_EQ(listed(), Value::array({PORT_ID, "0000:3a:00.0_0000:3b:00.2", "0000:3a:00.0_0000:3b:00.3"}));
    // The interface of a virtio function is its child's.
    EXPECT_EQ(Linux::Nic::getNicNameByBDF("0000:3a:00.0_0000:3b:01.0"), std::nullopt);
    root.write("config/EthernetInterface.ini", R"({"VFConfig": {"Enable": true}})");
    EthernetInterfaceCfg::resetForTest();
    const Value all = listed();
    // Without a number the limit is the default of 128, so everything fits: the physical port,
    // three virtual functions and the virtio one make five.
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(Linux::Nic::getNicNameByBDF("0000:3a:00.0_0000:3b:01.0"), "kfv");
}

// Checks how the settings are read from JSON, including values of the wrong type or out of range,
// and what applies when the file cannot be parsed.
TEST_F(NicList, VirtualFunctionSettings) {
    struct Case {
        std::string file;
        bool enable;
        int64_t number;
    };
    // A number from 1 to 127 is kept, as 127 and 1 show. Zero, 500, a number written as a string
    // and a missing key all end at 128. Enable must be a real boolean: the string "yes" leaves it
    // false, without affecting the number beside it.
    const Case cases[] = {
        {"{}", false, 128},
        {R"({"VFConfig": {"Enable": true, "NumberOfVFs": 0}})", true, 128},
        {R"({"VFConfig": {"Enable": true, "NumberOfVFs": 128}})", true, 128},
        {R"({"VFConfig": {"Enable": true, "NumberOfVFs": 500}})", true, 128},
        {R"({"VFConfig": {"Enable": true, "NumberOfVFs": "2"}})", true, 128},
        {R"({"VFConfig": {"Enable": "yes", "NumberOfVFs": 127}})", false, 127},
        {R"({"VFConfig": {"Enable": false, "NumberOfVFs": 1}})", false, 1},
    };
    for (const Case& c : cases) {
        const EthernetInterfaceCfg cfg = EthernetInterfaceCfg::fromValue(*parseJsonText(c.file));
        EXPECT_EQ(cfg.enable, c.enable) << c.file;
        EXPECT_EQ(cfg.numberOfVFs, c.number) << c.file;
    }
    root.write("config/EthernetInterface.ini", "{not json");
    // The capture has to be open before get(), because the file is loaded during that call and the
    // failure is logged then.
    test::LogCapture log;
    EXPECT_FALSE(EthernetInterfaceCfg::get().enable);
    EXPECT_TRUE(log.containsAny("Failed to load EthernetInterface.ini."));
    // The shipped file keeps virtual functions out.
    const auto shipped = JsonFile::load(test::TempInstallRoot::sourceDir() + "/config/EthernetInterface.ini");
    // This has to be an assertion that stops the test, since the next line dereferences the
    // result.
    ASSERT_TRUE(shipped);
    EXPECT_FALSE(EthernetInterfaceCfg::fromValue(*shipped).enable);
}

// Two kinds of network function must be neither listed nor served: one with no root port above it,
// and one whose vendor and device ids mark it as an FPGA card.
TEST_F(NicList, RootBusFunctionsAndFpgaCardsAreNotPorts) {
    // An ordinary port stands beside the excluded ones, so the expected list is not empty and a
    // listing that finds nothing cannot pass.
    addPort();
    // A function directly on a root bus, as a virtual machine's NIC sits.
    const std::string onRootBus = host.addPci("pci0000:00", {"0000:00:03.0"});
    host.addNet(host.addVirtio(onRootBus, 2), "kfr");
    // This function shares its slot with the ordinary port and differs in function number and ids,
    // so it is the ids that keep it out, not its place in the tree.
    test::PciFiles fpga;
    fpga.vendor = BaseLibClass::BUILTIN_MAKER_PCI_VENDOR_ID;
    fpga.device = "0ri502";
    addPort("0000:3b:00.1", fpga);
    EXPECT_EQ(listed(), Value::array({PORT_ID}));
    EXPECT_EQ(port()->getAllInfo({"0000:3a:00.0_0000:3b:00.1"}), BaseLibClass::resourceNotExist().toValue());
    EXPECT_EQ(port()->getAllInfo({"0000:00:03.0"}), BaseLibClass::resourceNotExist().toValue());
}

// The machine's own Ethernet functions, laid out in the fixture tree where
// its /sys has them (on a virtual machine directly on the root bus), beside
// a fixture port behind a root port: the fixture port is listed, and every
// listed port has a root address.
TEST_F(NicList, RealHostListsOnlyPortsWithARootAddress) {
    namespace fs = std::filesystem;
    // A file that cannot be opened gives an empty string, so a device without a readable class
    // fails the prefix check below and is skipped.
    const auto firstLine = [](const fs::path& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    };
    std::vector<std::string> onRootBus;
    std::error_code error;
    // With the error code overload a missing directory gives an empty range instead of an
    // exception. The test then still runs with the fixture port alone.
    for (const auto& entry : fs::directory_iterator("/sys/bus/pci/devices", error)) {
        const std::string cls = firstLine(entry.path() / "class");
        // PCI class codes beginning with 02 are network controllers, so 0x020000 passes and a
        // storage class such as 0x010802 is skipped.
        if (cls.rfind("0x02", 0) != 0) continue;
        // The entries are symbolic links, and the resolved path shows the bridges above a
        // function. For example, /sys/devices/pci0000:00/0000:00:1c.0/0000:02:00.0 gives a chain
        // of three parts: the bus, the root port and the function.
        const fs::path real = fs::canonical(entry.path(), error);
        const fs::path below = real.lexically_relative("/sys/devices");
        std::vector<std::string> chain;
        for (const fs::path& part : below) chain.push_back(part.string());
        // A usable chain needs a bus and at least one function. A path that could not be resolved
        // gives an empty chain and is dropped here too.
        if (chain.size() < 2) continue;
        const std::string bus = chain.front();
        chain.erase(chain.begin());
        test::PciFiles files;
        files.cls = cls;
        files.vendor = firstLine(real / "vendor");
        files.device = firstLine(real / "device");
        const std::string dir = host.addPci(bus, chain, files);
        // With the bus removed, a single remaining part means that no bridge lies between the bus
        // and the function. Such functions must not turn up in the listing.
        if (chain.size() == 1) onRootBus.push_back(chain.front());
        // Interfaces of the function itself and of its virtio child.
        for (const auto& child : fs::directory_iterator(real, error)) {
            const std::string name = child.path().filename().string();
            const bool virtio = name.rfind("virtio", 0) == 0;
            // Interfaces sit in the function's own net directory or in the net directory of a
            // virtio child. Any other child yields an empty path and is skipped.
            const fs::path nets = virtio ? child.path() / "net" : name == "net" ? child.path() : fs::path();
            if (nets.empty() || !fs::is_directory(nets, error)) continue;
            const std::string owner = virtio ? dir + "/" + name : dir;
            for (const auto& net : fs::directory_iterator(nets, error)) host.addNet(owner, net.path().filename().string());
        }
    }
    host.addNet(addPort(), "kfa");

    const Value ids = listed();
    EXPECT_NE(std::find(ids.begin(), ids.end(), Value(PORT_ID)), ids.end()) << ids.dump();
    for (const Value& id : ids) {
        ASSERT_TRUE(id.is_string());
        // An id joins root address and port address with an underscore, so it splits into two
        // parts, or three for a further port.
        const std::vector<std::string> parts = text::split(id.get<std::string>(), "_");
        EXPECT_GE(parts.size(), 2u) << id;
        for (const std::string& function : onRootBus) EXPECT_NE(parts.back(), function) << id;
    }
}

// Platform ports are listed under ids in the 0000:ff:00 range whose function number follows the
// platform device's number. Port 0 has no interface and is still listed.
TEST_F(NicList, PlatformPortsByTheirPlatformDevice) {
    host.addPlatformPort(0);
    host.addNet(host.addPlatformPort(1), "kfq");
    EXPECT_EQ(listed(), Value::array({"0000:ff:00.0_0000:ff:00.0", "0000:ff:00.0_0000:ff:00.1"}));
    EXPECT_EQ(Linux::Nic::getNicNameByBDF("0000:ff:00.0_0000:ff:00.1"), "kfq");

    auto nic = port();
    EXPECT_TRUE(nic->getAllInfo({"0000:ff:00.0_0000:ff:00.1"}).is_null());
    const Value reply = nic->getJsonInfo();
    EXPECT_EQ(reply["Description"], Linux::Nic::PLATFORM_DESCRIPTION);
    EXPECT_EQ(reply["VendorID"], BaseLibClass::BUILTIN_MAKER_PCI_VENDOR_ID);
    EXPECT_EQ(reply["PortType"], "Physical");
    EXPECT_EQ(reply["Name"], "kfq");
    // These ids have the right form but name functions that were not laid out, or carry a suffix
    // that is not a number.
    for (const char* absent : {"0000:ff:00.0_0000:ff:00.4", "0000:ff:00.0_0000:ff:00.2", "0000:ff:00.0_0000:ff:00.1_x"})
        EXPECT_EQ(port()->getAllInfo({absent}), BaseLibClass::resourceNotExist().toValue()) << absent;
}

// Follows one port from its files and the lspci answer to the full reply, then checks that the
// port type is settled once for an object.
TEST_F(NicPort, StaticFactsAndEveryReplyKey) {
    test::PciFiles files;
    files.vendor = "0x15b3";
    files.device = "0x1017";
    const std::string dir = addPort(PORT, files);
    host.addNet(dir, "kfx");
    host.linkDriver(dir, "mlx5_core");
    host.write(dir + "/driver/module/version", "5.8-1\n");
    tools.answer("lspci", "s-3b:00.0", "3b:00.0 Ethernet controller: Example 25GbE NIC\n");
    EXPECT_EQ(listed(), Value::array({PORT_ID}));
    auto nic = port();
    EXPECT_TRUE(nic->getAllInfo({PORT_ID}).is_null());
    const Value reply = nic->getJsonInfo();
    EXPECT_EQ(reply["Description"], "Example 25GbE NIC");
    EXPECT_EQ(reply["Manufacturer"], "Mellanox");
    EXPECT_EQ(reply["PortType"], "Physical");
    EXPECT_EQ(reply["DriverName"], "mlx5_core");
    EXPECT_EQ(reply["DriverVersion"], "5.8-1");
    EXPECT_EQ(reply["MACAddress"], "00:00:5e:00:53:01");
    EXPECT_EQ(reply["MTUSize"], 1500);
    EXPECT_EQ(reply["RootBDF"], ROOT);
    EXPECT_EQ(reply["BDF"], PORT);
    const auto expected = JsonFile::load(test::TempInstallRoot::sourceDir() + "/bin/RedfishServer/tests/fixtures/replies/Nic.json");
    ASSERT_TRUE(expected);
    // The two loops compare the key sets in both directions, so a key missing from the reply and
    // an extra key both fail. The values are not compared.
    for (const auto& [key, value] : expected->items()) EXPECT_TRUE(reply.contains(key)) << key;
    for (const auto& [key, value] : reply.items()) EXPECT_TRUE(expected->contains(key)) << key;

    // A description naming a virtual function makes a port virtual, decided once.
    tools.answer("lspci", "s-3b:00.0", "3b:00.0 Ethernet controller: Example Virtual Function\n");
    auto fresh = port();
    fresh->getAllInfo({PORT_ID});
    EXPECT_EQ(fresh->attribute("PortType"), "Virtual");
    EXPECT_EQ(nic->attribute("PortType"), "Physical");
}

// An interface whose hardware address is not a six-byte MAC keeps the driver name and version,
// while MAC address and MTU stay null.
TEST_F(NicPort, AnAddressThatIsNoMacKeepsOnlyTheDriverFacts) {
    const std::string dir = addPort();
    test::NetFiles files;
    // Twenty bytes, the length of an IP over InfiniBand hardware address.
    files.address = "80:00:02:08:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01";
    host.addNet(dir, "kfib", files);
    host.linkDriver(dir, "mlx5_core");
    host.write(dir + "/driver/module/version", "5.8-1\n");
    listed();
    auto nic = port();
    nic->getAllInfo({PORT_ID});
    EXPECT_EQ(nic->attribute("DriverName"), "mlx5_core");
    EXPECT_EQ(nic->attribute("DriverVersion"), "5.8-1");
    EXPECT_EQ(nic->attribute("MACAddress"), Value());
    EXPECT_EQ(nic->attribute("MTUSize"), Value());
}

// A crash dump file of sufficient size sets the diagnostic status to 1 and logs one warning,
// however often the port is read.
TEST_F(NicPort, AnInternalErrorDumpSetsItsBitOnce) {
    struct Case {
        std::string dump;
        int64_t status;
    };
    // An empty string means that no dump file is written. Five bytes are too few to count as a
    // dump, and sixteen are enough.
    for (const Case& c : {Case{"", 0}, Case{"short", 0}, Case{"0123456789abcdef", 1}}) {
        host.remove("proc/driver");
        if (!c.dump.empty()) host.addCrdump("mlx5_core", PORT, c.dump);
        const std::string dir = addPort();
        if (!std::filesystem::exists(host.root() + "/" + dir + "/net/kfx")) host.addNet(dir, "kfx");
        listed();
        test::LogCapture log;
        auto nic = port();
        nic->getAllInfo({PORT_ID});
        // Moving to another cycle before the second read gives the port a chance to notice the
        // same dump again. The warning must not be repeated.
        nic->setLocalCyclesTimes(1);
        nic->getAllInfo({PORT_ID});
        EXPECT_EQ(nic->attribute("DiagnosticStatus"), c.status) << c.dump;
        const auto records = log.records();
        const auto warnings = std::count_if(records.begin(), records.end(), [](const log::Record& r) {
            return r.message == "The NIC: 0000:3b:00.0 triggered an internal error.";
        });
        // The expected status doubles as the expected number of warnings: 0 without a valid dump,
        // 1 with one.
        EXPECT_EQ(warnings, c.status) << c.dump;
    }
}

// The raw firmware text is rewritten in place, and the rules depend on the manufacturer, so both
// attributes must be set before formatNicFWVersion runs.
TEST_F(NicPort, FirmwareVersionForms) {
    struct Case {
        std::string manufacturer;
        std::string version;
        Value expected;
    };
    // Intel forms become version, comma, hexadecimal id, whichever came first, and further parts
    // are dropped. Mellanox loses the text in parentheses, Broadcom keeps what follows "bc" up to
    // the slash, and "N/A" or an empty text becomes null.
    const Case cases[] = {
        {"Intel", "6.01 0x8000 1.1747.0", "6.01,0x8000"},
        {"Intel", "1.63.0:0x8000", "1.63.0,0x8000"},
        {"Intel", "0x8000, 1.63", "1.63,0x8000"},
        {"Intel", "4.40", "4.40"},
        {"Mellanox", "N/A", Value()},
        {"Mellanox", "16.35.2000 (MT_0000000012)", "16.35.2000"},
        {"Broadcom", "bc 1.39/pkg 21.80", "1.39"},
        {"Mellanox", "", Value()},
    };
    for (const Case& c : cases) {
        auto nic = port();
        nic->setAttribute("Manufacturer", c.manufacturer);
        nic->setAttribute("FirmwareVersion", c.version);
        nic->formatNicFWVersion();
        EXPECT_EQ(nic->attribute("FirmwareVersion"), c.expected) << c.manufacturer << " " << c.version;
    }
}

}  // namespace
}  // namespace kelo
