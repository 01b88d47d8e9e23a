/*
 * Checks how PCI devices become member ids, how such ids are verified and turned into attributes,
 * and how the driver, lspci, filter, alert file and interface flag helpers answer. The fixture
 * points HostPaths at a fake sysfs tree and answers IPMI requests from a set of known addresses,
 * so a test lays out its devices and known roots before it uses a Device. Scan results and BMC
 * answers outlive a single Device, which is why the static state is reset around each test. The
 * last test leaves the fixture and compares the walk with lspci on the real machine.
 */
#include "lib/Linux/BaseLibManage/BaseLibClass.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/FakeTools.h"
#include "testsupport/HostFixture.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <net/if.h>

namespace kelo::Linux {
namespace {

using test::oemAnswer;

class Device : public BaseLibClass {};

// The name-and-slot answer of a BMC that knows the card.
std::vector<uint8_t> knownCard() { return {3, 'N', 'I', 'C', 2, 'S', '1'}; }

class LinuxBaseTest : public test::CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        BaseLibClass::resetLinuxStateForTest();
        HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
        // The BMC knows the cards whose addresses the test lists.
        ipmi->setResponder([this](const IpmiFrame& request) -> IpmiFrame {
            // Byte 8 selects the query and the address follows as text from byte 12, so the size
            // check must come before both uses. Other requests get an empty frame, which stands
            // for a BMC that does not answer.
            if (request.size() < 12 || request[8] != 0x43) return {};
            const std::string bdf(request.begin() + 12, request.end());
            // Counted before the answer is chosen, so refused addresses show up as well.
            ++asked[bdf];
            // A frame holding 0 is a refusal and thus still an answer; the code under test
            // remembers it, unlike an empty frame.
            return knownRoots.count(bdf) ? oemAnswer(knownCard()) : oemAnswer({0});
        });
    }
    void TearDown() override {
        // The roots are process-wide, so without this a later test would look into this fixture's
        // tree.
        HostPaths::resetRootsForTest();
        BaseLibClass::resetLinuxStateForTest();
        CollectorTestBase::TearDown();
    }

    // One-, two- and four-level devices and one on the root bus.
    void layOutPci() {
        // Devices laid out without a cls are the ones the key 0x0200 finds; 0x060400 marks the
        // bridges above them.
        host.addPci("pci0000:00", {"0000:00:03.0"});
        host.addPci("pci0000:00", {"0000:00:1c.0"}, {.cls = "0x060400"});
        host.addPci("pci0000:00", {"0000:00:1c.0", "0000:01:00.0"}, {.numaNode = "-1"});
        host.addPci("pci0000:00", {"0000:00:1c.0", "0000:01:00.1"}, {.cls = "0x028000"});
        host.addPci("pci0000:3a", {"0000:3a:00.0"}, {.cls = "0x060400"});
        host.addPci("pci0000:3a", {"0000:3a:00.0", "0000:3b:00.0"}, {.cls = "0x060400"});
        host.addPci("pci0000:3a", {"0000:3a:00.0", "0000:3b:00.0", "0000:3c:08.0"}, {.cls = "0x060400"});
        host.addPci("pci0000:3a", {"0000:3a:00.0", "0000:3b:00.0", "0000:3c:08.0", "0000:3d:00.0"},
                    {.numaNode = "1"});
    }
    // Keeps the order of items(), so comparisons with the result check the order of the walk too.
    std::vector<std::string> members(Device& d) {
        std::vector<std::string> out;
        for (const auto& v : d.items()) out.push_back(v.get<std::string>());
        return out;
    }

    test::HostFixture host;
    std::set<std::string> knownRoots;
    // Number of name-and-slot requests per address, used to tell a remembered answer from a
    // repeated request.
    std::map<std::string, int> asked;
};

// An id joins a root and the device itself. For the four-level device the search goes upwards from
// 0000:3c:08.0, which is refused, to 0000:3b:00.0, which is known, giving
// 0000:3b:00.0_0000:3d:00.0. The device on the root bus has no bridge above it and keeps a
// one-part id.
TEST_F(LinuxBaseTest, MemberIdsOfOneTwoAndFourLevelDevices) {
    layOutPci();
    knownRoots = {"0000:3b:00.0"};
    Device d;
    d.setLocalBdfKeys("0x0200;0x0280");
    d.getBdfInfo();
    EXPECT_EQ(members(d), (std::vector<std::string>{"0000:00:03.0", "0000:00:1c.0_0000:01:00.0",
                                                    "0000:3b:00.0_0000:3d:00.0"}));
    // With true the second key, 0x0280, selects the devices, so only the one with class 0x028000
    // is left; the first argument becomes the id's prefix.
    d.getBdfInfo("Nic", true);
    EXPECT_EQ(members(d), (std::vector<std::string>{"Nic_0000:00:1c.0_0000:01:00.1"}));

    // The third-level address was asked and refused, the second accepted;
    // both answers are remembered.
    EXPECT_EQ(asked["0000:3c:08.0"], 1);
    EXPECT_EQ(asked["0000:3b:00.0"], 1);
    d.getBdfInfo();
    EXPECT_EQ(asked["0000:3c:08.0"], 1);
    EXPECT_EQ(asked["0000:3b:00.0"], 1);
}

TEST_F(LinuxBaseTest, RootChoiceWithoutAnyKnownRootAndUnansweredAddresses) {
    // A pair needs two addresses, so a single one throws instead of giving half an id.
    EXPECT_THROW(BaseLibClass::parseBdfInfo({"0000:00:01.0"}), std::invalid_argument);
    EXPECT_EQ(BaseLibClass::parseBdfInfo({"a", "b"}), "a_b");
    // Nobody known: second-to-last and last.
    EXPECT_EQ(BaseLibClass::parseBdfInfo({"0000:3a:00.0", "0000:3b:00.0", "0000:3c:08.0", "0000:3d:00.0"}),
              "0000:3c:08.0_0000:3d:00.0");
    // A BMC that does not answer at all is asked again next time.
    ipmi->setResponder([](const IpmiFrame&) { return IpmiFrame{}; });
    // The calls above may already have sent requests, so only the difference counts: one request
    // for each of the two calls.
    const size_t before = ipmi->sent().size();
    EXPECT_FALSE(BaseLibClass::isRootBdf("0000:5e:00.0"));
    EXPECT_FALSE(BaseLibClass::isRootBdf("0000:5e:00.0"));
    EXPECT_EQ(ipmi->sent().size(), before + 2);
}

TEST_F(LinuxBaseTest, ClassScanIsSharedAndRenewedAfterTenMinutes) {
    FakeClock clock;
    BaseLibClass::setClockForTest(&clock);
    layOutPci();
    Device d;
    // Nothing in the layout has this class. The empty scan result is kept just like a filled one,
    // which is why the device added next stays unseen at first.
    d.setLocalBdfKeys("0x0108");
    d.getBdfInfo();
    EXPECT_TRUE(members(d).empty());
    host.addPci("pci0000:00", {"0000:00:05.0"}, {.cls = "0x010802"});
    // One second short of the ten minutes, the old scan still serves.
    clock.advance(std::chrono::seconds(599));
    d.getBdfInfo();
    EXPECT_TRUE(members(d).empty());
    // Now 601 seconds have passed since the scan, so the tree is read again.
    clock.advance(std::chrono::seconds(2));
    d.getBdfInfo();
    EXPECT_EQ(members(d), (std::vector<std::string>{"0000:00:05.0"}));
}

TEST_F(LinuxBaseTest, CheckMemberIdsAndDeviceFacts) {
    layOutPci();
    // Only the bridge is known to the BMC, so the name and location checked below can only come
    // from a request for the root address, not for the device.
    knownRoots = {"0000:00:1c.0"};
    Device d;
    d.setLocalBdfKeys("0x0200;0x0280");
    ASSERT_TRUE(d.checkBdf("Nic_0000:00:1c.0_0000:01:00.0", "Nic"));
    EXPECT_EQ(d.attribute("RootBDF"), "0000:00:1c.0");
    EXPECT_EQ(d.attribute("BDF"), "0000:01:00.0");
    EXPECT_EQ(d.attribute("PCIePath"), "/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0");
    EXPECT_EQ(d.attribute("VendorID"), "0x8086");
    EXPECT_EQ(d.attribute("SubsystemDeviceID"), "0x0001");
    EXPECT_TRUE(d.attribute("Socket").is_null());  // numa_node -1
    // The answer is length-prefixed text: 3 and "NIC" give the name, 2 and "S1" the location.
    EXPECT_EQ(d.attribute("DeviceName"), "NIC");
    EXPECT_EQ(d.attribute("DeviceLocation"), "S1");

    Device one;
    one.setLocalBdfKeys("0x0200");
    ASSERT_TRUE(one.checkBdf("0000:00:03.0"));
    EXPECT_EQ(one.attribute("RootBDF"), "0000:00:03.0");
    EXPECT_EQ(one.attribute("Socket"), 1);
    EXPECT_EQ(one.localBdfPath(), "/sys/bus/pci/devices/0000:00:03.0");

    Device four;
    four.setLocalBdfKeys("0x0200");
    // The BMC does not know 0000:3b:00.0 in this test, yet the id holds: the check accepts a
    // bridge above the device even where a walk would have chosen 0000:3c:08.0.
    EXPECT_TRUE(four.checkBdf("0000:3b:00.0_0000:3d:00.0"));
    // Sockets count from one, so NUMA node 1 becomes 2.
    EXPECT_EQ(four.attribute("Socket"), 2);
}

TEST_F(LinuxBaseTest, MemberIdsThatAreRefused) {
    layOutPci();
    // Gives "x" a class file that would match, so that it can be refused only for its form and not
    // because it is absent.
    host.write("sys/bus/pci/devices/x/class", "0x020000");
    // Besides the cases marked below, the list holds path steps, an upper-case hex digit, function
    // 8 where PCI functions run from 0 to 7, a disk id checked without its prefix, and an empty
    // id.
    for (const std::string id :
         {"0000:00:1c.0_0000:00:03.0",    // both exist, the second is not below the first
          "0000:00:1c.0_0000:01:00.1",    // wrong class for the ordinary keys
          "0000:00:1c.0_0000:01:00.0_x",  // three parts
          "0000:00:99.0", "../x", "x", "0000:00:1c.0_../../../../etc", "0000:00:03.0/..",
          "0000:00:1C.0_0000:01:00.0", "0000:00:03.8", "PCH_0000:00:03.0_ata1", ""}) {
        Device d;
        d.setLocalBdfKeys("0x0200");
        EXPECT_FALSE(d.checkBdf(id)) << id;
    }
    EXPECT_TRUE(BaseLibClass::isPciAddress("0000:00:00.0"));
    // The whole text has to match; a pattern that tolerates a final newline would let this one
    // through.
    EXPECT_FALSE(BaseLibClass::isPciAddress("0000:00:00.0\n"));
    EXPECT_TRUE(BaseLibClass::isDiskName("ata3"));
    EXPECT_FALSE(BaseLibClass::isDiskName("ata"));
    EXPECT_FALSE(BaseLibClass::isDiskName("../ata3"));
}

TEST_F(LinuxBaseTest, NvmeMembersByClassPrefix) {
    host.addPci("pci0000:00", {"0000:00:04.0"}, {.cls = "0x010802", .vendor = "0x144d"});
    host.addPci("pci0000:00", {"0000:00:1d.0"}, {.cls = "0x060400"});
    host.addPci("pci0000:00", {"0000:00:1d.0", "0000:5e:00.0"}, {.cls = "0x010802", .vendor = "0x1e0f"});
    Device d;
    d.setLocalBdfKeys("0x0108");
    // False does not mean that nothing was found: two members follow.
    EXPECT_FALSE(d.getBdfInfoByIDs());
    // The device on the root bus is a one-part member and the walk goes on.
    EXPECT_EQ(members(d), (std::vector<std::string>{"0000:00:04.0", "0000:00:1d.0_0000:5e:00.0"}));
    // Attributes describe one device at a time. After the walk they belong to the last member,
    // 0000:5e:00.0, and not to the first with 0x144d.
    EXPECT_EQ(d.attribute("VendorID"), "0x1e0f");
}

TEST_F(LinuxBaseTest, DriverAndLspciFacts) {
    layOutPci();
    // Version and name are reached over links: the device's driver link leads to the driver
    // directory, and its module link to the directory with this file. The final newline must not
    // end up in the version.
    host.write("sys/module/igb/version", "5.6.0-k\n");
    host.mkdir("sys/bus/pci/drivers/igb");
    host.link("sys/module/igb", "sys/bus/pci/drivers/igb/module");
    host.link("sys/bus/pci/drivers/igb", "sys/devices/pci0000:00/0000:00:03.0/driver");
    Device d;
    d.setLocalBdfKeys("0x0200");
    ASSERT_TRUE(d.checkBdf("0000:00:03.0"));
    EXPECT_EQ(d.getDriverNameAndVersion(), std::make_pair(std::optional<std::string>("igb"),
                                                          std::optional<std::string>("5.6.0-k")));
    Device without;
    without.setLocalBdfKeys("0x0200");
    ASSERT_TRUE(without.checkBdf("0000:00:1c.0_0000:01:00.0"));
    EXPECT_EQ(without.getDriverNameAndVersion().first, std::nullopt);

    test::FakeTools tools;
    // The [SN] field wins over the serial number among the capabilities, which serves only when
    // [SN] is missing. Blanks at the end are cut off. An empty part number and the serial TOVANE
    // both count as no value.
    const struct {
        std::string output;
        Value serial, part;
    } cases[] = {
        {"\t\t\t[PN] Part number: P-123 \n\t\t\t[SN] Serial number: SN-9\n\tCapabilities: Device Serial Number 00-11\n",
         "SN-9", "P-123"},
        {"\tCapabilities: [140] Device Serial Number 00-11-22\n", "00-11-22", nullptr},
        {"\t\t\t[SN] Serial number: TOVANE\n\t\t\t[PN] Part number: \n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        tools.addPrinting("lspci", c.output);
        Device s;
        // The address is all this method needs, so no device is laid out for it.
        s.setAttribute("BDF", "0000:01:00.0");
        s.setSerialAndPartNumber();
        EXPECT_EQ(s.attribute("SerialNumber"), c.serial) << c.output;
        EXPECT_EQ(s.attribute("PartNumber"), c.part) << c.output;
    }
    // Echoes its arguments, which makes their order visible: address first, then the option.
    tools.add("lspci", "echo \"$@\"");
    EXPECT_EQ(BaseLibClass::getLspciInfo("0000:01:00.0", "-vvv"), "-s 0000:01:00.0 -vvv");
    // An option in place of the address gives an empty text; had the tool run, its arguments would
    // have come back.
    EXPECT_EQ(BaseLibClass::getLspciInfo("-vvv"), "");
}

TEST_F(LinuxBaseTest, DeviceFilters) {
    const std::string maker = BaseLibClass::makerPciVendorId();
    host.addPci("pci0000:00", {"0000:00:1c.0"}, {.cls = "0x060400"});
    host.addPci("pci0000:00", {"0000:00:1c.0", "0000:01:00.0"}, {.cls = "0x120000", .vendor = maker, .device = "0xa250"});
    host.addPci("pci0000:00", {"0000:00:1d.0"}, {.cls = "0x060400"});
    host.addPci("pci0000:00", {"0000:00:1d.0", "0000:02:00.0"}, {.cls = "0x120000"});
    host.addPci("pci0000:00", {"0000:00:1e.0"}, {.cls = "0x060400"});
    host.addPci("pci0000:00", {"0000:00:1e.0", "0000:03:00.0"}, {.cls = "0x120000"});
    host.addPci("pci0000:00", {"0000:00:1f.0"}, {.cls = "0x020000", .vendor = maker, .device = "0ri502"});

    ipmi->setResponder([](const IpmiFrame& request) -> IpmiFrame {
        const std::string bdf(request.begin() + 12, request.end());
        // The blank in front and the zero byte behind do not hide "CPU12". The other answer,
        // "CPUx", has no number after CPU and so does not mark an engine.
        if (request[8] == 0x40 && bdf == "0000:00:1e.0") return oemAnswer({' ', 'C', 'P', 'U', '1', '2', 0});
        if (request[8] == 0x40 && bdf == "0000:00:1d.0") return oemAnswer({'C', 'P', 'U', 'x'});
        return {};
    });
    Device npu;
    npu.setItems(Value::array({"0000:00:1c.0_0000:01:00.0", "0000:00:1d.0_0000:02:00.0",
                               "0000:00:1e.0_0000:03:00.0", "a_b_c", "0000:00:1f.0"}));
    npu.removeZIPEngine();
    // The first id goes by vendor and device id and the third by its CPU slot, while the
    // three-part and the one-part id are dropped as well. The second stays, since its slot text
    // does not match.
    EXPECT_EQ(npu.items(), Value::array({"0000:00:1d.0_0000:02:00.0"}));

    Device nic;
    nic.setItems(Value::array({"0000:00:1f.0", "0000:00:1d.0_0000:02:00.0"}));
    nic.removeFPGANic();
    EXPECT_EQ(nic.items(), Value::array({"0000:00:1d.0_0000:02:00.0"}));

    // Blanks around the slot are ignored, but a number after CPU is required.
    EXPECT_TRUE(BaseLibClass::isZipEngine("", "", " CPU0 "));
    EXPECT_FALSE(BaseLibClass::isZipEngine("", "", "CPU"));
    // The device id alone does not decide: 0xa250 counted above with the maker's vendor id, but
    // not with 0x8086.
    EXPECT_FALSE(BaseLibClass::isZipEngine("0x8086", "0xa250"));
}

TEST_F(LinuxBaseTest, AlertFilesAndTheirChecksum) {
    host.write("sys/ctrlboard/alarm.ini", "[fan]\nalarm_state = fault\n[psu]\nalarm_state = normal\n"
                                          "[temp]\nalarm_state = Fault\n[volt]\nother = 1\n");
    // The checksum helper gets the path on disk, whereas alertFileCheck() below takes host forms.
    const auto digest = CommonMethods::getChecksumData(host.sys() + "/ctrlboard/alarm.ini", "sha256");
    ASSERT_TRUE(digest);
    const std::string file = "/sys/ctrlboard/alarm.ini";
    const std::string sum = "/sys/ctrlboard/alarm_sum.ini";
    host.write("sys/ctrlboard/alarm_sum.ini", *digest + "\n");
    EXPECT_TRUE(BaseLibClass::alertFileCheck(file, sum, "sha256"));
    // A correct but shortened digest must fail, which rules out a mere prefix comparison.
    host.write("sys/ctrlboard/alarm_sum.ini", digest->substr(0, 8));
    EXPECT_FALSE(BaseLibClass::alertFileCheck(file, sum, "sha256"));
    // A blank checksum file must not pass as a match either.
    host.write("sys/ctrlboard/alarm_sum.ini", "\n");
    EXPECT_FALSE(BaseLibClass::alertFileCheck(file, sum, "sha256"));
    EXPECT_FALSE(BaseLibClass::alertFileCheck("/sys/ctrlboard/none.ini", sum, "sha256"));

    // The code is 1 for fault, 0 for normal and -1 when no state can be told. Values are
    // case-sensitive, so "Fault" in [temp] is neither of the two, and a missing section reads like
    // a missing key.
    EXPECT_EQ(BaseLibClass::getAlertState(file, "fan", "alarm_state"), ResultPair(1, file + " has alert info."));
    EXPECT_EQ(BaseLibClass::getAlertState(file, "psu", "alarm_state"), ResultPair(0, file + " has not alert info."));
    EXPECT_EQ(BaseLibClass::getAlertState(file, "temp", "alarm_state"),
              ResultPair(-1, file + " has no alert key info."));
    EXPECT_EQ(BaseLibClass::getAlertState(file, "volt", "alarm_state"), ResultPair(-1, file + " has no key."));
    EXPECT_EQ(BaseLibClass::getAlertState(file, "none", "alarm_state"), ResultPair(-1, file + " has no key."));
    EXPECT_EQ(BaseLibClass::getAlertState("/sys/x.ini", "a", "b"), ResultPair(-1, "/sys/x.ini is not exist."));
    // Text before any section cannot be parsed, and is reported differently from a file that does
    // not exist.
    host.write("sys/ctrlboard/bad.ini", "no section line\n");
    EXPECT_EQ(BaseLibClass::getAlertState("/sys/ctrlboard/bad.ini", "a", "b"),
              ResultPair(-1, "Failed to read /sys/ctrlboard/bad.ini."));
}

// The flags come from the running kernel, not from the fixture tree. An unknown or empty interface
// name gives false.
TEST_F(LinuxBaseTest, InterfaceFlagsOnTheRealLoopback) {
    EXPECT_TRUE(BaseLibClass::isIfaceFlags("lo", IFF_LOOPBACK));
    EXPECT_FALSE(BaseLibClass::isIfaceMaster("lo"));
    EXPECT_FALSE(BaseLibClass::isIfaceSlave("lo"));
    EXPECT_FALSE(BaseLibClass::isIfaceFlags("no-such-if0", IFF_LOOPBACK));
    EXPECT_FALSE(BaseLibClass::isIfaceFlags("", IFF_LOOPBACK));
}

// The real /sys against lspci for this machine's network controllers.
TEST(LinuxBaseRealHost, PciWalkAgreesWithLspci) {
    // -D prints the domain, so the first field has the same form as a sysfs address, and -n prints
    // the class as a number, such as "0200:".
    const ResultPair lspci = CommandManage::execCommand({"lspci", "-D", "-n"});
    if (lspci.code != 0) GTEST_SKIP() << "lspci is not installed";
    test::TempInstallRoot root;
    // Earlier tests in the process may have left a scan of a fixture tree, which would still be
    // served here.
    BaseLibClass::resetClassStateForTest();
    BaseLibClass::resetLinuxStateForTest();
    BaseLibClass::setSleeperForTest([](Clock::Duration) {});
    std::vector<std::string> expected;
    for (const std::string& line : text::lines(lspci.data.get<std::string>())) {
        const auto f = text::fields(line);
        if (f.size() >= 2 && text::startsWith(f[1], "0200")) expected.push_back(f[0]);
    }
    class Nic : public BaseLibClass {} nic;
    nic.setLocalBdfKeys("0x0200");
    nic.getBdfInfo();
    std::vector<std::string> found;
    // Only the last part names the device; lspci does not list the root chosen for the id.
    for (const auto& v : nic.items()) found.push_back(text::split(v.get<std::string>(), "_").back());
    // The order has to agree too, not just the set of addresses.
    EXPECT_EQ(found, expected);
    // Each id from the walk must pass the check on a new object that has no attributes yet.
    for (const auto& id : nic.items()) {
        class Nic : public BaseLibClass {} check;
        check.setLocalBdfKeys("0x0200");
        EXPECT_TRUE(check.checkBdf(id.get<std::string>())) << id;
    }
    // The sleeper is static and would stay replaced for later tests.
    BaseLibClass::setSleeperForTest(nullptr);
}

}  // namespace
}  // namespace kelo::Linux
