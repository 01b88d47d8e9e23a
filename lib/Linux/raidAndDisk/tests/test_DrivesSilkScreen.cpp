// Drive slot labels against the BMC simulator's front panel over the real
// IPMI channel: the BMC's label file at start-up, the labelling pass with its
// start and stop handshake, the lookups, and the locate LEDs through the
// fake vendor library, the arcconf stand-in and em_message in a fixture
// sysfs, as the simulator sees them lit.
#include "lib/Linux/raidAndDisk/DrivesSilkScreen.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/Linux/raidAndDisk/DiskCLib.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/DiskCLibProbe.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/Linux/raidAndDisk/tests/StorageRoot.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/HostFixture.h"
#include "testsupport/LogCapture.h"
#include "testsupport/SimHostTools.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace {

using kelo::IpmiFrame;
using kelo::ResultPair;
using kelo::SilkScreenDrive;
using kelo::Value;
using kelo::sim::BmcSimulator;
using kelo::sim::BmcState;
using kelo::sim::Command;
using kelo::sim::LedSource;
using kelo::sim::PanelSlot;
using Neutral = kelo::DrivesSilkScreen;
using Silk = kelo::Linux::DrivesSilkScreen;
using namespace std::chrono_literals;

// Builds a BMC answer: nine header bytes, with the completion code at index 5, then the data from
// index 9 on. Byte 1 counts what follows the first two bytes, so two data bytes make a frame of 11
// with 9 in that place.
IpmiFrame answerWith(const std::vector<uint8_t>& data, uint8_t code = 0) {
    IpmiFrame frame{0x01, 0x00, 0xC4, 0x01, 0x93, code, 0xE9, 0x7D, 0x00};
    frame.reserve(frame.size() + data.size());
    for (uint8_t b : data) frame.push_back(b);
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    return frame;
}

// The iterator pair selects the range constructor, so the characters are copied without a closing
// zero; a test that wants one appends it.
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(DrivesSilkScreenAnswers, ListAnswers) {
    // The data starts with the number of lit LEDs and the number of labels, then each label
    // follows its own length byte: 2, 2, 3, "A01", 3, "A02".
    std::vector<uint8_t> two{2, 2, 3};
    for (uint8_t b : bytes("A01")) two.push_back(b);
    two.push_back(3);
    for (uint8_t b : bytes("A02")) two.push_back(b);
    std::vector<uint8_t> cut = two;
    // From the second length byte on, 3, 'A', '0' remain: three bytes, but only two of text. A
    // bounds check that counted the length byte as text would accept this entry.
    cut.pop_back();  // the second entry's length byte equals the bytes left
    const struct {
        const char* what;
        IpmiFrame answer;
        std::vector<std::string> labels;
    } cases[] = {
        {"two labels", answerWith(two), {"A01", "A02"}},
        {"an entry running past the end ends the reading", answerWith(cut), {"A01"}},
        {"none lit", answerWith({0, 0}), {}},
        {"counts that differ", answerWith({2, 1, 3, 'A', '0', '1'}), {}},
        {"8 bytes: bytes 9 and 10 are not there", IpmiFrame{1, 6, 0xC4, 1, 0x93, 0, 0xE9, 0x7D}, {}},
        {"failed", answerWith(two, 0xC1), {}},
        {"nothing", IpmiFrame{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Neutral::ipmiParseSilkScreenList(c.answer), c.labels) << c.what;

    // Several bad answers give the same empty list, so the log is what tells a short answer from
    // differing counts. The capture starts after the loop to hold only the two calls below.
    kelo::test::LogCapture log;
    Neutral::ipmiParseSilkScreenList(IpmiFrame{1, 6, 0xC4, 1, 0x93, 0, 0xE9, 0x7D});
    EXPECT_TRUE(log.containsAny("Response data is too short: "));
    Neutral::ipmiParseSilkScreenList(answerWith({2, 1, 3, 'A', '0', '1'}));
    EXPECT_TRUE(log.contains("The number of silkScreen 1 is not the same with the number of Led-on disk 2.",
                             kelo::log::Level::Error));
}

TEST(DrivesSilkScreenAnswers, LabelAnswersPortsAndRequests) {
    // The label ends at the zero byte, so the 'x' behind it is dropped, and the blanks around the
    // text are trimmed.
    std::vector<uint8_t> label = bytes("  HDDPlaneDisk3 ");
    label.push_back(0);
    label.push_back('x');
    EXPECT_EQ(Neutral::responseDataCheck(answerWith(label)), "HDDPlaneDisk3");
    EXPECT_EQ(Neutral::responseDataCheck(answerWith({0})), std::nullopt);
    EXPECT_EQ(Neutral::responseDataCheck(answerWith(bytes("X"), 0xC1)), std::nullopt);
    EXPECT_EQ(Neutral::responseDataCheck(IpmiFrame{1, 7, 0xC4, 1, 0x93, 0, 0xE9, 0x7D, 0}), std::nullopt);

    const struct {
        const char* id;
        std::optional<int64_t> port;
        std::vector<std::string> bdfParts;
    } ids[] = {
        {"RAID_0000:3b:00.0_Slot12", 12, {"0000:3b:00.0"}},
        {"RAID_0000:3a:00.0_0000:3b:00.0-Enclosure2_Slot4", 4, {"0000:3a:00.0", "0000:3b:00.0-Enclosure2"}},
        {"PCH_0000:00:17.0_disk7", 7, {"0000:00:17.0"}},
        {"PCH_0000:00:17.0_ata3x", std::nullopt, {"0000:00:17.0"}},  // the neutral hook knows no port
    };
    Silk object;
    for (const auto& c : ids) {
        // The qualified name calls the base class version directly, without virtual dispatch,
        // although the object is of the Linux class.
        EXPECT_EQ(object.kelo::DrivesSilkScreen::getDrivesPortNumber(c.id), c.port) << c.id;
        // The address parts are what stands between the leading kind and the trailing slot or
        // disk. An enclosure suffix stays attached to its address.
        EXPECT_EQ(Neutral::parseDrivesItem(c.id), c.bdfParts) << c.id;
    }

    const auto id = kelo::BaseLibClass::defaultManufacturerId();
    // Byte 11 is the length of the text that follows: "0000:3b:00.0_5" has 14 characters. With the
    // 12 bytes before it the frame has 26, and byte 1 holds 26 - 2 = 24.
    IpmiFrame byAddress{0x01, 24, 0xC0, 0x00, 0x93, id[0], id[1], id[2], 0x40, 0x02, 0x03, 14};
    for (uint8_t b : bytes("0000:3b:00.0_5")) byAddress.push_back(b);
    EXPECT_EQ(Neutral::labelByAddressRequest("0000:3b:00.0_5"), byAddress);
    EXPECT_EQ(Neutral::litListRequest(), (IpmiFrame{0x01, 0x17, 0xC0, 0, 0x93, id[0], id[1], id[2], 0x40, 2, 4, 1, 0}));
    EXPECT_EQ(Neutral::lightDiskRequest(true).size(), 25u);
    EXPECT_EQ(Neutral::lightDiskRequest(false)[24], 0x00);
}

// A drive collector object with drives of each kind; parsing remembers the
// drive as the real one does.
class FakeDrives : public SilkScreenDrive {
public:
    struct Drive {
        std::string kind;
        std::optional<uint32_t> controller;
        std::optional<uint32_t> device;
        bool singleAddress = false;
    };
    // Tests fill both maps directly. An id missing from drives is answered with 404, and a slot
    // missing from pmcSlots has no location.
    std::map<std::string, Drive> drives;
    std::map<std::string, std::string> pmcSlots;

    kelo::Collector& collector() override { return base_; }
    // Must come before getDiskItemType(), getDiskCIDAndDID() and isSoftRaidDisk(), which take no
    // id and answer for the drive remembered here. An unknown id leaves the previous drive
    // remembered.
    ResultPair getDiskItemTypeAndId(const std::string& id) override {
        const auto found = drives.find(id);
        if (found == drives.end()) return {404, "The resource does not exist."};
        last_ = found->second;
        return {200, "OK"};
    }
    std::optional<std::string> getDiskItemType() override { return last_.kind; }
    // Cuts the id by position: 5 is the length of "RAID_", and also of "_Slot".
    // "RAID_0000:5d:00.0_0000:5e:00.0_Slot3" gives "0000:5d:00.0_0000:5e:00.0" and slot 3. The id
    // must contain "_Slot" followed by a number.
    AdDiskItem getAdDiskItemInfo(const std::string& id) override {
        const size_t at = id.rfind("_Slot");
        return {id.substr(5, at - 5), std::nullopt, std::stoll(id.substr(at + 5))};
    }
    std::pair<std::optional<uint32_t>, std::optional<uint32_t>> getDiskCIDAndDID() override {
        return {last_.controller, last_.device};
    }
    bool isSoftRaidDisk() override { return last_.singleAddress; }
    std::optional<std::string> pmcLocation(const std::string& slot) override {
        const auto found = pmcSlots.find(slot);
        return found == pmcSlots.end() ? std::nullopt : std::optional(found->second);
    }

private:
    kelo::BaseLibClass base_;
    Drive last_;
};

// Supplies the drive ids for a labelling pass and counts the refreshes it asks for per drive. The
// counts are read as a copy taken under the lock, while ids has no lock and is therefore set
// before the pass starts.
class SpyResources : public kelo::DriveResources {
public:
    // No value and an empty list are different answers; in both cases the pass sends the BMC
    // nothing.
    std::optional<std::vector<std::string>> ids;
    std::optional<std::vector<std::string>> driveIds() override { return ids; }
    void refreshDrive(const std::string& id) override {
        std::lock_guard lock(mutex);
        ++refreshed[id];
    }
    std::map<std::string, int> refreshCounts() {
        std::lock_guard lock(mutex);
        return refreshed;
    }

private:
    std::mutex mutex;
    std::map<std::string, int> refreshed;
};

constexpr const char* DIRECT = "PCH_0000:00:17.0_ata3";
constexpr const char* PMC = "RAID_0000:5d:00.0_0000:5e:00.0_Slot3";
constexpr const char* LIBRARY = "RAID_0000:3b:00.0_Slot12";

// Ties each kind of drive to a front panel slot whose LED the simulator reads from the place where
// the matching tool leaves its trace: the em_message file, the arcconf call log or the fake
// library's LED file. A test adjusts state and the tool answers, calls startBmc() if it needs the
// BMC, and works through object(), whose label objects share one FakeDrives.
class DrivesSilkScreenBmc : public ::testing::Test {
protected:
    void SetUp() override {
        kelo::BaseLibClass::resetClassStateForTest();
        Neutral::resetClassStateForTest();
        kelo::DiskCLibProbe::reset();
        // Waits return at once, so retries cost no time in these tests.
        kelo::BaseLibClass::setSleeperForTest([](kelo::Clock::Duration) {});
        // The lambda reads the member on each call, so a test can change the generation midway. It
        // holds this, which is why TearDown() has to remove it before the fixture is destroyed.
        kelo::BaseLibClass::setIsBMCV3ForTest([this] { return bmcV3; });
        kelo::Linux::HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
        Neutral::setDriveResources(resources);
        // Has to run before the slots are filled in, because it sets emMessage, from which the
        // first slot's LED path is made.
        buildHost();
        state.frontPanel.slots = {
            {"HDDPlaneDisk0", "", LedSource::emMessage(host.sys() + emMessage)},
            {"HDDPlaneDisk3", "", LedSource::arcconf(storage.root().file("bin/scenario/arcconf.calls"), "1 0 3")},
            {"HDDPlaneDisk12", "", LedSource::storelib(storage.root().file("log/fake_storelib_leds.json"),
                                                       "0x00000000:12")},
        };
    }
    void TearDown() override {
        // Tests that never call startBmc() have neither device nor simulator. Where they exist,
        // the client is stopped and the transport cleared before the simulator is destroyed.
        if (device) device->stopRequest();
        kelo::setIpmiTransport(nullptr);
        simulator.reset();
        Neutral::setDriveResources(nullptr);
        Neutral::resetClassStateForTest();
        kelo::Linux::HostPaths::resetRootsForTest();
        kelo::BaseLibClass::setSleeperForTest(nullptr);
        kelo::BaseLibClass::setIsBMCV3ForTest(nullptr);
        kelo::BaseLibClass::resetClassStateForTest();
        if (binding) binding->libDiskCleanUp();
    }

    // A SATA controller at 0000:00:17.0 with four ATA hosts (unique ids 1 to
    // 4) and sda on ata3; a PMC controller behind 0000:5d:00.0.
    void buildHost() {
        const std::string sata = host.addPci("pci0000:00", {"0000:00:17.0"}, {"0x010601", "0x8086", "0xa182"});
        // Host numbers lag the ATA numbers by one: ata3 is host2 with unique id 3. The em_message
        // path set below relies on this.
        for (int n = 1; n <= 4; ++n) {
            kelo::test::ScsiHostFiles files;
            files.uniqueId = std::to_string(n);
            files.emMessage = "0";
            host.addScsiHost(sata, "ata" + std::to_string(n), "host" + std::to_string(n - 1), files);
        }
        host.addBlock(sata + "/ata3/host2/target2:0:0/2:0:0:0", "sda");
        emMessage = "/devices/pci0000:00/0000:00:17.0/ata3/host2/scsi_host/host2/em_message";
        // The inner address 0000:5e:00.0 is the one arcconf reports below as 0:5e:0:0, which links
        // the drive id to controller 1.
        host.addPci("pci0000:5d", {"0000:5d:00.0", "0000:5e:00.0"}, {"0x010700", "0x9005", "0x028f"});
        kelo::test::SimHostTools::installControllerTools(storage.root());
        kelo::test::SimHostTools::answerControllerTool(storage.root(), "arcconf", "list",
                                                       "Controllers found: 1\nController 1: : Optimal\n");
        kelo::test::SimHostTools::answerControllerTool(
            storage.root(), "arcconf", "getconfig-1-ad",
            "   PCI Address (Domain:Bus:Device:Function)   : 0:5e:0:0\n");
        // These answers are filed by the arguments of the call. Controller 1, channel 0, device 3
        // is the same triple as in the fake's "1_0 3" and in the slot's "1 0 3"; changing one
        // means changing all three.
        for (const char* action : {"start", "stop"})
            kelo::test::SimHostTools::answerControllerTool(storage.root(), "arcconf",
                                                           std::string("identify-1-device-0-3-") + action,
                                                           "Command completed successfully.\n");
        // The library drive carries controller 0 and device 12, matching the LED key
        // "0x00000000:12" of its slot. The other two have neither number.
        fake->drives = {{DIRECT, {"PCH", {}, {}, false}}, {PMC, {"RAID", {}, {}, false}}, {LIBRARY, {"RAID", 0x00000000, 12, true}}};
        fake->pmcSlots = {{"Slot3", "1_0 3"}};
        tools.answer("dmidecode", "t2", "Base Board Information\n\tProduct Name: TESTBOARD\n");
    }

    // The fake vendor library with one controller, loaded through the binding.
    void bringUpLibrary() {
        storage.installFake("libstorelib.so");
        binding = std::make_shared<kelo::Linux::DiskCLib>();
        ASSERT_TRUE(binding->libDiskInit());
        kelo::BaseLibClass::setRaidObjInfo(nullptr, binding);
    }

    // The simulator is built from state here, so tests set up state before this call. It listens
    // before the device starts, and the wait keeps a first request from going out ahead of the
    // connection.
    void startBmc() {
        simulator = std::make_unique<BmcSimulator>(socketPath, state);
        simulator->start();
        device = std::make_shared<kelo::Linux::CharDevice>(kelo::CharDeviceSettings{socketPath, "cdev"});
        ASSERT_TRUE(device->startRequest().ok());
        ASSERT_TRUE(simulator->waitForConnections(1, 30s));
    }

    // A label object working with the fake drive object, as every object
    // it makes does.
    class TestSilk : public Silk {
    public:
        // The parameter has been moved from by the time the body runs, so the member is what gets
        // passed to setDriveObj().
        explicit TestSilk(std::shared_ptr<FakeDrives> drives) : drives_(std::move(drives)) { setDriveObj(drives_); }
        // Without this override the objects made for single drives would not be bound to the fake.
        // All of them share it, including the drive it remembers.
        std::unique_ptr<kelo::DrivesSilkScreen> createNewObject() override {
            return std::make_unique<TestSilk>(drives_);
        }

    private:
        std::shared_ptr<FakeDrives> drives_;
    };
    std::unique_ptr<TestSilk> object() { return std::make_unique<TestSilk>(fake); }
    // Counts since the simulator started or since the last clearReceived().
    size_t sent(Command command) const { return simulator->received(command).size(); }
    // Returns the first line without its newline, so "524288\n" written by a test compares as
    // "524288". A file that cannot be opened gives an empty string.
    std::string emContent() const {
        std::ifstream in(host.sys() + emMessage);
        std::string text;
        std::getline(in, text);
        return text;
    }

    kelo::test::HostFixture host;
    kelo::test::StorageRoot storage{true};
    kelo::test::SimHostTools tools;
    kelo::test::TempDir dir{"/tmp/kelo-silk-"};
    std::string socketPath = dir.file("ipmi.sock");
    std::string emMessage;
    BmcState state;
    bool bmcV3 = false;
    std::shared_ptr<kelo::Linux::DiskCLib> binding;
    std::shared_ptr<FakeDrives> fake = std::make_shared<FakeDrives>();
    std::shared_ptr<SpyResources> resources = std::make_shared<SpyResources>();
    std::unique_ptr<BmcSimulator> simulator;
    std::shared_ptr<kelo::Linux::CharDevice> device;
};

TEST_F(DrivesSilkScreenBmc, LabelFileFromTheBmc) {
    const std::string head =
        R"({"DiskSilk": [{"PhyId": 5, "SlotId": 7, "RootBDF": "0000:3a:00.0"},)"
        R"( {"PhyId": 6, "SlotId": 8, "RootBDF": "0000:3a:00.0"}], "pad": ")";
    // Pads the text to exactly 500 bytes, the 2 standing for the closing quote and brace. Chunks
    // of 241 bytes then split it into 241 + 241 + 18.
    const std::string silk = head + std::string(500 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(silk.size(), 500u);
    // RootBDF becomes the outer key, PhyId 5 becomes "Port5" and SlotId 7 becomes "HDDPlaneDisk7".
    const Value expected = Value::parse(R"({"0000:3a:00.0": {"Port5": "HDDPlaneDisk7", "Port6": "HDDPlaneDisk8"}})");
    struct Case {
        const char* what;
        std::function<void(BmcState&)> bmc;
        std::function<void(BmcSimulator&)> script;
        Value map;
        size_t reads;
        // A refused prepare is followed by neither read nor finish. Once prepared, the finish is
        // sent exactly once, even when the reading fails.
        size_t finishes;
        const char* logged;
    };
    // The map a refused prepare leaves is the one before: the first case's.
    const Case cases[] = {
        {"prepare refused four times", [&](BmcState& s) { s.frontPanel.labelFile = silk; }, nullptr, Value::object(), 0,
         0, "Read prepare operation failed."},
        {"500 bytes in three chunks", [&](BmcState& s) { s.frontPanel.labelFileReady = true, s.frontPanel.labelFile = silk; },
         nullptr, expected, 3, 1, "Read data result: "},
        {"a zero byte ends the text",
         [&](BmcState& s) {
             s.frontPanel.labelFileReady = true;
             // The text is cut before the padding and closed with a brace, so it is complete JSON
             // up to the zero byte and broken by "junk" after it. The zero is added as a
             // one-character string because a literal would end there.
             s.frontPanel.labelFile = silk.substr(0, silk.find(", \"pad\"")) + "}" + std::string(1, '\0') + "junk";
         },
         nullptr, expected, 1, 1, "Read data result: "},
        {"never a last chunk: ends at the bound",
         [&](BmcState& s) {
             s.frontPanel.labelFileReady = true;
             s.frontPanel.labelFile = silk;
             // With no chunk marked as last, only MAX_CHUNKS stops the loop. The map ends up empty
             // instead of being filled from what was read so far.
             s.frontPanel.labelFileNeverLast = true;
         },
         nullptr, Value::object(), Silk::MAX_CHUNKS, 1, "Read data failed after retry 3 times, reason: "},
        {"short chunk answers four times",
         [&](BmcState& s) { s.frontPanel.labelFileReady = true, s.frontPanel.labelFile = silk; },
         [](BmcSimulator& b) { b.script(Command::LabelFileRead, kelo::sim::Behaviour::garbage().count(4)); },
         Value::object(), 4, 1, "Read data failed after retry 3 times, reason: Send IPMI command failed, cmd: "},
        {"not JSON", [&](BmcState& s) { s.frontPanel.labelFileReady = true, s.frontPanel.labelFile = "{oops"; }, nullptr,
         Value::object(), 1, 1, "Convert silk data failed: {oops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state = BmcState{};
        c.bmc(state);
        startBmc();
        // Scripts act on a running simulator, so they come after startBmc() but before
        // startRequest(), which does the reading. The four garbage answers use up the first
        // attempt and its three retries.
        if (c.script) c.script(*simulator);
        kelo::test::LogCapture log;
        Silk silkObject;
        // Start-up reports success in every case: a label file that cannot be read costs the map,
        // not the start.
        EXPECT_EQ(silkObject.startRequest({}), ResultPair(200, "OK").toValue());
        EXPECT_EQ(silkObject.getBdfScreenDictFromBMC(), c.map);
        EXPECT_EQ(sent(Command::LabelFileRead), c.reads);
        EXPECT_EQ(sent(Command::LabelFileFinish), c.finishes);
        EXPECT_TRUE(log.containsAny(c.logged));
        if (c.reads == 3) {
            const auto reads = simulator->received(Command::LabelFileRead);
            // The offset is sent low byte first in bytes 12 and 13. The third chunk starts at 482,
            // that is 0xE2 and 0x01.
            for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reads[i].bytes[12] | reads[i].bytes[13] << 8, int(i * 241));
        }
        // Each case needs a simulator built from its own state, so the connection is taken down
        // here in the same order as in TearDown().
        device->stopRequest();
        device.reset();
        kelo::setIpmiTransport(nullptr);
        simulator.reset();
    }
}

TEST_F(DrivesSilkScreenBmc, WholePassLabelsEveryKindOfDriveAndLeavesEveryLedOff) {
    bringUpLibrary();
    state.frontPanel.startCode = Neutral::CC_LIST_MODE;
    // The BMC lists one slot lit by someone else from the start.
    state.frontPanel.slots.push_back({"HDDPlaneDisk9", "", LedSource::emMessage(dir.file("other_em"))});
    // The temporary stream closes at the end of the statement, so the LED already counts as lit
    // when the BMC starts. The pass must not take this slot for one of its own drives.
    std::ofstream(dir.file("other_em")) << "524288\n";
    startBmc();
    resources->ids = std::vector<std::string>{DIRECT, PMC, LIBRARY};
    kelo::test::LogCapture log;
    auto silk = object();
    EXPECT_EQ(silk->getAllInfo({}), ResultPair(200, "OK").toValue());


    for (const auto& [id, label] : std::map<std::string, std::string>{
             {DIRECT, "HDDPlaneDisk0"}, {PMC, "HDDPlaneDisk3"}, {LIBRARY, "HDDPlaneDisk12"}})
        EXPECT_EQ(Neutral::getItemSilkScreen(id), label) << id;
    EXPECT_EQ(resources->refreshCounts(), (std::map<std::string, int>{{DIRECT, 1}, {PMC, 1}, {LIBRARY, 1}}));
    // The foreign LED is still on afterwards: the pass switches off only what it switched on.
    EXPECT_EQ(simulator->state().frontPanel.litLabels(), std::vector<std::string>{"HDDPlaneDisk9"});
    EXPECT_EQ(emContent(), "0");
    EXPECT_EQ(sent(Command::LightStart), 1u);
    EXPECT_EQ(sent(Command::LightStop), 1u);
    EXPECT_FALSE(simulator->state().frontPanel.lighting);
    // The direct disk's port: ata3 on hosts numbered from 1.
    EXPECT_EQ(simulator->received(Command::LabelByAddress).front().bytes[11], 14);

    // The drive collector's record takes the label from the cache (the
    // library drive's record needs the controller service, which this world
    // does not start).
    Silk::registerClass();
    for (const auto& [id, label] : std::map<std::string, std::string>{{DIRECT, "HDDPlaneDisk0"}, {PMC, "HDDPlaneDisk3"}}) {
        kelo::Linux::Drives drives;
        drives.setLocalBdfKeys("0x0104,0x0107;0x0106,0x0107");
        EXPECT_EQ(drives.getDynamicInfo({id}), ResultPair(200, "OK").toValue()) << id;
        EXPECT_EQ(drives.getJsonInfo()["SilkScreen"], label) << id;
    }

    // A second pass finds every label known and asks the BMC nothing.
    simulator->clearReceived();
    // A known label spares even the start and stop of the lighting, since received() without a
    // command covers every frame.
    silk->getAllInfo({});
    EXPECT_TRUE(simulator->received().empty());
}

TEST_F(DrivesSilkScreenBmc, DirectDiskLitThroughEmMessage) {
    startBmc();
    // em_message reads 524288 while the BMC is asked for the lit slot.
    std::mutex seenMutex;
    std::string whileLit;
    // Looks at em_message at the moment the lit-label request reaches the simulator; frames sent
    // by the BMC are passed over. If that request never came, whileLit would stay empty and the
    // comparison below would fail.
    simulator->setObserver([&](const IpmiFrame& frame, bool sentByBmc) {
        if (sentByBmc || kelo::sim::classify(frame) != Command::LitLabel) return;
        std::lock_guard lock(seenMutex);
        whileLit = emContent();
    });
    auto silk = object();
    EXPECT_EQ(silk->getSpecifySilkScreenInfo(DIRECT), "HDDPlaneDisk0");
    // The observer refers to local variables of this test, while the simulator lives on until
    // TearDown().
    simulator->setObserver(nullptr);
    {
        std::lock_guard lock(seenMutex);
        EXPECT_EQ(whileLit, "524288");
    }
    EXPECT_EQ(emContent(), "0");

    // In IDE mode no LED is switched and there is no label.
    EXPECT_FALSE(silk->isPchIdeDrive(DIRECT));
    // Replaces the class 0x010601 given in buildHost(). The same object answers differently
    // afterwards, so the class is read anew on each call.
    host.write("sys/devices/pci0000:00/0000:00:17.0/class", "0x010180\n");
    EXPECT_TRUE(silk->isPchIdeDrive(DIRECT));
    simulator->clearReceived();
    EXPECT_EQ(silk->getSpecifySilkScreenInfo(DIRECT), std::nullopt);
    EXPECT_EQ(sent(Command::LitLabel), 0u);
    // The lookup by address is still tried once, but the slots of this fixture have no address, so
    // it finds no label.
    EXPECT_EQ(sent(Command::LabelByAddress), 1u);
}

TEST_F(DrivesSilkScreenBmc, PassHandshakeByCompletionCode) {
    startBmc();
    resources->ids = std::vector<std::string>{DIRECT};
    auto silk = object();
    kelo::test::LogCapture log;

    // Busy: the pass ends at once, no stop, no failed attempt.
    simulator->script(Command::LightStart, kelo::sim::Behaviour::fail(Neutral::CC_BUSY).once());
    silk->getAllInfo({});
    EXPECT_EQ(sent(Command::LightStop), 0u);
    // A busy BMC is not counted as a failed attempt against the drive, so being busy does not use
    // up its tries.
    EXPECT_EQ(Neutral::silkScreenMap()[DIRECT]["ErrorCount"], 0);
    EXPECT_TRUE(log.containsAny("Tarn is operating on disk Led."));

    // Three refusals in a row switch every LED off once; a success between
    // them starts the count again.
    std::ofstream(host.sys() + emMessage) << "524288\n";
    auto refuse = [&] {
        simulator->script(Command::LightStart, kelo::sim::Behaviour::fail(Neutral::CC_REFUSED).once());
        silk->getAllInfo({});
    };
    refuse();
    refuse();
    simulator->script(Command::LightStart, kelo::sim::Behaviour::answer().once());
    // Both ways to a label fail, so the drive stays unlabelled. With a label stored, the later
    // passes would have nothing to do and would send no start.
    simulator->script(Command::LitLabel, kelo::sim::Behaviour::fail(0xC1));
    simulator->script(Command::LabelByAddress, kelo::sim::Behaviour::fail(0xC1));
    std::ofstream(host.sys() + emMessage) << "524288\n";
    silk->getAllInfo({});  // accepted, but no label
    // The accepted pass worked the LED itself and left it off, so the lit value is put back to
    // make the next switching-off visible.
    std::ofstream(host.sys() + emMessage) << "524288\n";
    refuse();
    refuse();
    EXPECT_EQ(emContent(), "524288") << "two refusals after a success switch nothing off";
    // Refusals run two, a success, then three. Only this last one is the third in a row, so the
    // log line appears once although five starts were refused.
    refuse();
    EXPECT_EQ(emContent(), "0");
    EXPECT_EQ(log.count("Info Tarn Light Disk Start failed 3 times, set all Led off now."), 1u);
    EXPECT_EQ(sent(Command::LightStop), 1u) << "only the accepted start is stopped";
}

TEST_F(DrivesSilkScreenBmc, NoLightingRequestsOnThirdGenerationOrListedBoard) {
    // Without lighting, the address is the only way to the label. It joins the controller's
    // address and port 2, the port of ata3.
    state.frontPanel.slots[0].address = "0000:00:17.0_2";
    startBmc();
    struct Case {
        const char* what;
        bool v3;
        const char* board;
    } cases[] = {{"third generation", true, "XYZ"}, {"listed board", false, "krd7vbng"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the label found in the previous case, which would otherwise make this pass send
        // nothing.
        Neutral::resetClassStateForTest();
        simulator->clearReceived();
        bmcV3 = c.v3;
        tools.answer("dmidecode", "t2", std::string("Base Board Information\n\tProduct Name: ") + c.board + "\n");
        resources->ids = std::vector<std::string>{DIRECT};
        object()->getAllInfo({});
        EXPECT_EQ(sent(Command::LightStart) + sent(Command::LightStop), 0u);
        EXPECT_EQ(Neutral::getItemSilkScreen(DIRECT), "HDDPlaneDisk0");
    }
    // Nothing to do: no request at all.
    simulator->clearReceived();
    // Three ways to have no work: the label is known from the last case, the id list is empty, and
    // there is no list at all.
    object()->getAllInfo({});
    resources->ids = std::vector<std::string>{};
    object()->getAllInfo({});
    resources->ids.reset();
    object()->getAllInfo({});
    EXPECT_TRUE(simulator->received().empty());
}

TEST_F(DrivesSilkScreenBmc, LabelMapsFromTheBmcElseTheBoardFile) {
    tools.answer("dmidecode", "t2", "Base Board Information\n\tProduct Name: pv47qekb-x\n");
    // One entry can name several boards, separated by commas. The address is in upper case here
    // and in lower case in the ids below, so the lookup has to ignore case.
    storage.root().write("lib/common/config/DrivesSilkScreen.ini",
                         R"({"OTHER,PV47QEKA": {"0000:3B:00.0": {"Port2": "HDDPlaneDisk21"}}})");
    auto silk = object();
    // No PHY under 0000:b4:02.0: the board is taken as PV47QEKA.
    EXPECT_EQ(silk->getServerBoardName(), "PV47QEKA");
    EXPECT_EQ(silk->getSilkScreenByBdfScreenDict("RAID_0000:3b:00.0_Slot2"), "HDDPlaneDisk21");
    EXPECT_EQ(silk->getSilkScreenByBdfScreenDict("RAID_0000:3b:00.0_Slot3"), std::nullopt);
    // The inner address and slot would match the entry, but an id with two addresses is not looked
    // up in the map.
    EXPECT_EQ(silk->getSilkScreenByBdfScreenDict("RAID_0000:3a:00.0_0000:3b:00.0_Slot2"), std::nullopt);

    host.mkdir("sys/devices/pci0000:b4/0000:b4:02.0/host0/port-0:0/phy-0:0");
    host.link("sys/devices/pci0000:b4/0000:b4:02.0", "sys/bus/pci/devices/0000:b4:02.0");
    // With a PHY present the board keeps its own name, returned in upper case although dmidecode
    // gave it in lower case.
    EXPECT_EQ(silk->getServerBoardName(), "PV47QEKB-X");

    // The BMC's map, once read, comes first.
    state.frontPanel.labelFileReady = true;
    // PhyId 2 and SlotId 5 put "HDDPlaneDisk5" under Port2, a different label from the board
    // file's 21, so the result shows which map answered.
    state.frontPanel.labelFile = R"({"DiskSilk": [{"PhyId": 2, "SlotId": 5, "RootBDF": "0000:3B:00.0"}]})";
    startBmc();
    silk->startRequest({});
    EXPECT_EQ(silk->getSilkScreenByBdfScreenDict("RAID_0000:3b:00.0_Slot2"), "HDDPlaneDisk5");

    // An id with two addresses is never asked for by address and port.
    EXPECT_EQ(silk->ipmiGetSilkScreenByBdfAndPort("RAID_0000:3a:00.0_0000:3b:00.0-Enclosure2_Slot4"), std::nullopt);
    EXPECT_EQ(sent(Command::LabelByAddress), 0u);
}

TEST_F(DrivesSilkScreenBmc, DirectDiskPortsAndDerivedLabels) {
    const std::string sas = host.addPci("pci0000:30", {"0000:30:00.0"}, {"0x010700", "0x1000", "0x0097"});
    for (int n : {7, 8, 9}) {
        kelo::test::ScsiHostFiles files;
        files.uniqueId = std::to_string(n);
        host.addScsiHost(sas, "", "host" + std::to_string(n), files);
    }
    Silk silk;
    const struct {
        const char* id;
        // Ports count from the controller's first host: ata3 after ata1 gives 3 - 1 = 2, and host9
        // after host7 gives 9 - 7 = 2. A host the controller does not have gives no port, nor does
        // an id whose address part is a path.
        std::optional<int64_t> port;
    } cases[] = {{"PCH_0000:00:17.0_ata3", 2}, {"PCH_0000:30:00.0_host9", 2}, {"PCH_0000:30:00.0_host5", std::nullopt},
                 {"PCH_0000:00:17.0_ata0", std::nullopt}, {"PCH_../../x_ata3", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(silk.getDrivesPortById(c.id), c.port) << c.id;

    // With the in-house driver the label comes from the disk number, moved
    // on the 2U and 4U disk planes; no BMC is asked.
    kelo::BaseLibClass::storageEnv().IsQuilla.store(true);
    // Each plane moves only some numbers: on 4Q10 disk 13 becomes 41 while 16 stays, on 8Q10 disk
    // 37 becomes 41 while 13 stays. The plane is the base board name, so it is set anew for each
    // row.
    const struct {
        const char* plane;
        const char* id;
        const char* label;
    } derived[] = {{"4Q10", "PCH_0000:00:17.0_disk13", "HDDPlaneDisk41"},
                   {"4Q10", "PCH_0000:00:17.0_disk16", "HDDPlaneDisk16"},
                   {"8Q10", "PCH_0000:00:17.0_disk37", "HDDPlaneDisk41"},
                   {"8Q10", "PCH_0000:00:17.0_disk13", "HDDPlaneDisk13"}};
    for (const auto& c : derived) {
        kelo::BaseLibClass::setBaseBoard(c.plane);
        EXPECT_EQ(silk.getPchSilkScreen(c.id), c.label) << c.plane << " " << c.id;
    }
}

}  // namespace
