// Models StorageControllers, Battery and ErrorCodes on a fixture host with
// the real libdiskagent.so over the fake vendor library, the tool
// stand-ins, and real file moves of the vendor libraries in the install
// root.
#include "lib/Linux/raidAndDisk/Battery.h"
#include "lib/Linux/raidAndDisk/tests/StorageHost.h"

#include "lib/common/foundation/files/CommonMethods.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelo::Linux::test {
namespace {

namespace fs = std::filesystem;
using kelo::test::SimHostTools;

// Outcomes are compared as a whole [code, text] array, so a right code with the wrong wording
// fails a test as well.
Value pair(int64_t code, const char* text) { return Value::array({code, text}); }

// The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
// sticky. A failed stat gives 0. The callers below expect nonzero modes, so a file that does not
// exist fails their check instead of passing it.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class StorageControllersTest : public StorageHost {};

// The same object is listed twice, before and after an MD array appears in mdstat. The second
// listing must gain the pseudo controller as its last item, while storageControllerCnt() stays at
// 2: the count covers the PCI controllers and leaves the MD entry out.
TEST_F(StorageControllersTest, ListDropsRootBusControllersAndAddsTheMdPseudoController) {
    auto list = controllers();
    EXPECT_EQ(list->getAllInfo({}), pair(0, "OK"));
    EXPECT_EQ(list->items(), Value::array({CTRL_A, CTRL_B}));
    EXPECT_EQ(kelo::StorageControllers::storageControllerCnt(), 2);
    EXPECT_EQ(BaseLibClass::getRaidItemsForDisk(), Value::array({CTRL_A, CTRL_B}));

    host.writeMdstat("Personalities : [raid1]\nmd127 : active raid1 sdb[1] sda[0]\n");
    EXPECT_EQ(list->getAllInfo({}), pair(0, "OK"));
    EXPECT_EQ(list->items(), Value::array({CTRL_A, CTRL_B, "SoftRaid_0000:00:00.0"}));
    EXPECT_EQ(kelo::StorageControllers::storageControllerCnt(), 2);

    // The MD controller is read by its item id through a new object. Its outcome code is 0, not
    // the 200 of a controller read through the library, because there is no hardware to ask.
    auto md = controllers();
    EXPECT_EQ(md->getDynamicInfo({"SoftRaid_0000:00:00.0"}), pair(0, "OK"));
    const Value shown = md->getJsonInfo();
    EXPECT_EQ(shown["Model"], "MD RAID");
    EXPECT_EQ(shown["BDF"], "0000:00:00.0");
    EXPECT_EQ(shown["RootBDF"], "0000:00:00.0");
    // These counters have to be the number 0, not null, although nothing was read for them.
    for (const char* key : {"MemoryCECount", "MemoryUCECount", "MemoryEccCount", "MemoryEccBucketSize",
                            "MemoryEccBucketLeakRate", "NVRAMErrorCount"})
        EXPECT_EQ(shown[key], 0) << key;
    EXPECT_FALSE(shown.contains("SoftwareRaidBDF"));
    EXPECT_EQ(fakeLog().find("type=1 cmd=0 "), std::string::npos) << "no library call for the MD controller";
}

// The listing on a throwaway object is made for its side effect: it fills class-level state such
// as BaseLibClass::getRaidItemsForDisk(), which outlives the object. After that each controller is
// read through an object of its own.
TEST_F(StorageControllersTest, ControllersFromTheLibrary) {
    startLibrary();
    controllers()->getAllInfo({});
    kelo::test::ScsiHostFiles tracer;
    // The length 10 is needed because the text starts with two NUL bytes: 2 + 8 characters.
    // Without it the constructor would stop at the first NUL and give an empty string. The
    // expected serial number "TRACER-B" shows that the leading NULs are dropped when the file is
    // read.
    tracer.boardTracer = std::string("\0\0TRACER-B", 10);
    host.addScsiHost(ctrlB, "", "host3", tracer);

    // A case names just the fields it wants checked: the loop below walks over the keys of
    // expected, so a field left out here is not compared. A nullptr value demands that the field
    // is shown as null.
    struct Case {
        const char* id;
        Value expected;
    } cases[] = {
        {CTRL_A,
         {{"Description", "Storage Controller Collection"}, {"Manufacturer", "LSI"}, {"Model", "SAS3108"},
          {"FirmwareVersion", "4.680.00-8290"}, {"ProductName", "Ctrl-A"}, {"DriverName", "megaraid_sas"},
          {"DriverVersion", "07.719.03.00"}, {"SerialNumber", "SN-Ctrl-A"}, {"SerialNo", "SN-Ctrl-A"},
          {"IsBatteryExist", true}, {"MemoryCECount", 3}, {"MemoryUCECount", 1}, {"Temperature", 45},
          {"NVDATA_Version", "14.1.0.4"}, {"FirmwarePackageBuild", "24.21.0-0012"}, {"MemorySizeMB", 2048},
          {"DeviceInterface", "SAS_12G"}, {"MinStripSizeKB", CommonMethods::stripSizeDDF2KB(3)},
          {"MaxStripSizeKB", nullptr}, {"SAS_Address", "0x500605b00abcdef0"}, {"BDF", "0000:18:00.0"}}},
        // SAS3008: NVDATA reformatted, temperature 255 shown as null; the
        // driver's board tracer wins over the library's serial number.
        {CTRL_B,
         {{"Model", "SAS3008"}, {"NVDATA_Version", "0E.01.00.04"}, {"Temperature", nullptr},
          {"DeviceInterface", "SAS_6G"}, {"IsBatteryExist", false}, {"SerialNumber", "TRACER-B"},
          {"SerialNo", "TRACER-B"}, {"DriverName", nullptr}}},
    };
    // A new object for each case keeps fields read for CTRL_A from showing up in the result for
    // CTRL_B.
    for (const auto& c : cases) {
        auto one = controllers();
        EXPECT_EQ(one->getDynamicInfo({c.id}), pair(200, "OK")) << c.id;
        const Value shown = one->getJsonInfo();
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(shown[key], value) << c.id << " " << key;
        EXPECT_FALSE(shown.contains("SoftwareRaidBDF"));
    }
    EXPECT_TRUE(kelo::StorageControllers::supportPDTemp(LIB_A));
    EXPECT_FALSE(kelo::StorageControllers::supportPDTemp(0x05000000));
    // getAdIdByBdf() turns an item id into the number the vendor library knows the controller by.
    // It has no error text, so -1 is its only sign that no such controller was found.
    EXPECT_EQ(kelo::StorageControllers::getAdIdByBdf(CTRL_B), LIB_B);
    EXPECT_EQ(kelo::StorageControllers::getAdIdByBdf("0001:18:00.0"), -1) << "outside domain 0000";
    EXPECT_EQ(controllers()->getDynamicInfo({"0000:17:00.0_0000:99:00.0"}), pair(404, "The resource does not exist."));
}

// Both functions depend on their arguments alone, so this test needs no host. Code 6 gives
// nullopt, not a text, and a caller has to be ready for that.
TEST(StorageControllerRules, DeviceInterfaceAndNvdata) {
    EXPECT_EQ(kelo::StorageControllers::getDeviceInterface(5), "SAS_12G");
    EXPECT_EQ(kelo::StorageControllers::getDeviceInterface(0), "SPI");
    EXPECT_EQ(kelo::StorageControllers::getDeviceInterface(6), std::nullopt);
    // For SAS3008 the four decimal parts become two-digit hex: 14 to 0E, 1 to 01, 0 to 00, 4 to
    // 04. The text comes back unchanged for SAS3108, without a model, with three parts, or with a
    // part that is not a number, so a half-converted version is not shown.
    struct Case {
        const char* text;
        std::optional<std::string> model;
        const char* shown;
    } cases[] = {{"14.1.0.4", "SAS3008", "0E.01.00.04"},
                 {"14.1.0.4", "SAS3108", "14.1.0.4"},
                 {"14.1.0", "SAS3008", "14.1.0"},
                 {"14.x.0.4", "SAS3416", "14.x.0.4"},
                 {"14.1.0.4", std::nullopt, "14.1.0.4"}};
    for (const auto& c : cases) EXPECT_EQ(kelo::StorageControllers::formatNvdata(c.text, c.model), c.shown) << c.text;
}

// Numbers are handed out from Slot100 upwards in the order in which drives are first asked for.
// Asking for ata1 again must give Slot100 and not Slot103, because other records name members by
// these ids. getPCHDriveID() goes the opposite way and gives nullopt for a slot that was not
// handed out.
TEST_F(StorageControllersTest, MdMemberPseudoIdsAreNeverReused) {
    EXPECT_EQ(kelo::StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata1"), "RAID_0000:00:00.0_Slot100");
    EXPECT_EQ(kelo::StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata2"), "RAID_0000:00:00.0_Slot101");
    EXPECT_EQ(kelo::StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata3"), "RAID_0000:00:00.0_Slot102");
    EXPECT_EQ(kelo::StorageControllers::getMDRaidDriveID("PCH_0000:00:17.0_ata1"), "RAID_0000:00:00.0_Slot100");
    EXPECT_EQ(kelo::StorageControllers::getPCHDriveID("RAID_0000:00:00.0_Slot101"), "PCH_0000:00:17.0_ata2");
    EXPECT_EQ(kelo::StorageControllers::getPCHDriveID("RAID_0000:00:00.0_Slot109"), std::nullopt);
}

// Three situations are read: a controller with a battery, one without, and two altered library
// answers. Both 404 replies on CTRL_B carry the same code, so only the text tells them apart.
TEST_F(StorageControllersTest, Battery) {
    startLibrary();
    Linux::Battery battery;
    EXPECT_EQ(battery.getAllInfo({CTRL_A}), pair(200, "OK"));
    const Value shown = battery.getJsonInfo();
    EXPECT_EQ(shown["Model"], "IBBU");
    EXPECT_EQ(shown["Manufacturer"], "BATMAKER");
    EXPECT_EQ(shown["ProductName"], "BATDEV");
    // Only the type is checked here: a null or a number given as text fails, while the value
    // itself is free.
    for (const char* key : {"SerialNumber", "DesignCapacity", "DesignVoltage", "CurrentCapacity", "CurrentVoltage",
                            "Temperature", "Current", "ChargeCycleCounts", "State"})
        EXPECT_TRUE(shown[key].is_number_integer()) << key;

    Linux::Battery none;
    EXPECT_EQ(none.getAllInfo({CTRL_B}), pair(404, "The resource does not exist."));

    // A battery on a controller that is no battery model; a type missing
    // from the type file.
    auto replies = twoControllerReplies();
    // The answers are replaced by position, so this relies on the order in which
    // twoControllerReplies() builds its list: entry 1 has to be B's controller record and entry 5
    // A's answer to type 5, cmd 0. Inserting an answer ahead of them would replace the wrong ones.
    // The changes take effect with the scenario() call that follows.
    replies[1] = controllerInfo({LIB_B, 0x0087, 0x3090, true, 4, 255, "14.1.0.4", "Ctrl-B"});
    replies[5] = rule(5, 0, {{"ctrl", LIB_A}, {"bytes", {at8(0, 7)}}});
    scenario(replies);
    EXPECT_EQ(none.getAllInfo({CTRL_B}), pair(404, "Battery is not present."));
    Linux::Battery unknown;
    EXPECT_EQ(unknown.getAllInfo({CTRL_A}), pair(200, "OK"));
    EXPECT_EQ(unknown.getJsonInfo()["Model"], "UNKNOWN BBU TYPE");
}

// ErrorCodes is asked in two steps: with a controller alone it lists the sources that have
// counters, and with one of those names as second argument it gives the counters of that source,
// one record per PHY.
TEST_F(StorageControllersTest, PhyErrorCounters) {
    startLibrary();
    auto phy = [](uint32_t id, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return Value{{"PhyId", id}, {"InvalidDwordCount", a}, {"RunningDisparityErrorCount", b},
                     {"LossDwordSynchCount", c}, {"PhyResetProblemCount", d}};
    };
    // Each counter has its own hundred and each PHY its own last digit, so a swapped column or PHY
    // shows up. PHY 2, for example, has 102, 202, 302 and 402.
    Value controllerSets = Value::array();
    for (uint32_t n = 0; n < 4; ++n) controllerSets.push_back(phy(n, 100 + n, 200 + n, 300 + n, 400 + n));
    // A null source means that the second argument is left out. A null result means that
    // getAllInfo() itself returned null and the answer is in items(). Expander numbers start at 1:
    // with two expanders, 0 and 3 are well formed but answer 404, while a wrong case, a letter or
    // trailing text answers 400.
    struct Case {
        const char* id;
        Value source;
        Value result;
        Value items;
    } cases[] = {
        {CTRL_A, nullptr, nullptr, {"Raid_1", "Expander_1", "Expander_2"}},
        {CTRL_A, "Raid_1", nullptr, controllerSets},
        {CTRL_A, "Expander_1", nullptr, {phy(0, 1, 2, 3, 4), phy(1, 1, 2, 3, 4), phy(2, 1, 2, 3, 4)}},
        {CTRL_A, "Expander_2", nullptr, {phy(0, 1, 2, 3, 4), phy(1, 1, 2, 3, 4)}},
        {CTRL_A, "Expander_3", pair(404, "The resource does not exist."), Value::array()},
        {CTRL_A, "Expander_0", pair(404, "The resource does not exist."), Value::array()},
        {CTRL_A, "Expander_x", pair(400, "The resource is invalid."), Value::array()},
        {CTRL_A, "expander_1", pair(400, "The resource is invalid."), Value::array()},
        {CTRL_A, "Expander_1x", pair(400, "The resource is invalid."), Value::array()},
        // No expanders and no PHY record behind B.
        {CTRL_B, nullptr, nullptr, {"Raid_1"}},
        {CTRL_B, "Raid_1", nullptr, Value::array()},
        {"0000:18:00.0", nullptr, pair(0, "OK"), Value::array()},
    };
    for (const auto& c : cases) {
        kelo::ErrorCodes codes;
        CallArgs args{c.id};
        // The source is added only when the case has one, so that the list request goes out with
        // one argument and not with a null second one.
        if (!c.source.is_null()) args.push_back(c.source);
        EXPECT_EQ(codes.getAllInfo(args), c.result) << c.id << " " << c.source;
        EXPECT_EQ(codes.items(), c.items) << c.id << " " << c.source;
    }
    // The flag belongs to the class, not to an object, so it is cleared only after the cases above
    // have run. CTRL_A, which listed three sources before, now gives an empty list with outcome 0
    // and no error.
    kelo::StorageControllers::setDiskInitOK(false);
    kelo::ErrorCodes down;
    EXPECT_EQ(down.getAllInfo({CTRL_A}), pair(0, "OK"));
    EXPECT_EQ(down.items(), Value::array());
}

// A start that fails still answers with code 200. A caller has to look at the text or at
// getDiskInitOK() to learn that the library is not usable.
TEST_F(StorageControllersTest, ModelMapThatIsNoJsonLeavesTheStartAtSuccess) {
    root.write("lib/common/config/RaidModelMap.ini", "{not json");
    EXPECT_EQ(controllers()->startRequest({}), pair(200, "Initialize disk library failed."));
    EXPECT_FALSE(kelo::StorageControllers::getDiskInitOK());
    EXPECT_EQ(fakeLog().find("type=0 cmd=0 "), std::string::npos) << "the library was not initialised";
}

TEST_F(StorageControllersTest, VendorLibrariesParkedWithoutControllerAndBroughtBack) {
    // With their class overwritten, none of the three devices counts as a storage controller,
    // which is the condition for moving the vendor libraries away.
    for (const auto& dir : {ctrlA, ctrlB, onRoot}) host.write(dir + "/class", "0x020000\n");
    auto start = controllers();
    start->startRequest({});
    // The folder name has to be spelled exactly as it is on disk, odd as it looks. Only the vendor
    // library moves into it; libdiskagent.so stays in lib64.
    const std::string backup = root.file("lib64/storelib_bakcup");
    EXPECT_EQ(modeOf(backup), 0750u);
    EXPECT_TRUE(fs::exists(backup + "/libstorelibir.so"));
    EXPECT_FALSE(fs::exists(root.file("lib64/libstorelibir.so")));
    EXPECT_TRUE(fs::exists(root.file("lib64/libdiskagent.so")));
    start->stopRequest({});

    // One RAID device that the VMD driver owns is no controller either.
    host.write(ctrlA + "/class", "0x010400\n");
    // The old driver link has to go before the new one is made, so that the device is bound to one
    // driver. Paths given to host are relative to its root, which is why the root is put in front
    // by hand for fs::remove.
    fs::remove(host.root() + "/" + ctrlA + "/driver");
    host.mkdir("sys/bus/pci/drivers/vmd");
    host.linkDriver(ctrlA, "vmd");
    controllers()->startRequest({});
    EXPECT_FALSE(fs::exists(root.file("lib64/libstorelibir.so")));

    // One real controller is enough to bring the libraries back, and the same start then
    // initialises them. The library is moved, not copied: afterwards the backup folder is there
    // without it.
    host.write(ctrlB + "/class", "0x010700\n");
    EXPECT_EQ(controllers()->startRequest({}), pair(200, "Initialize disk library successfully."));
    EXPECT_TRUE(fs::exists(root.file("lib64/libstorelibir.so")));
    EXPECT_TRUE(fs::is_directory(backup)) << "the backup folder stays";
    EXPECT_FALSE(fs::exists(backup + "/libstorelibir.so"));
}

// With storcli64 installed, the tool supplies firmware version, product name and serial number in
// place of the library. The tool's controller number says nothing about the PCI address, so the
// match has to go through the bus, device and function it reports.
TEST_F(StorageControllersTest, StorcliFindsTheControllerByItsBusNumber) {
    SimHostTools::installControllerTools(root);
    // The tool prints the bus in decimal while a PCI address has it in hex: 24 is 0x18, which fits
    // CTRL_A's address 0000:18:00.0. The second answer's 59 is 0x3b and does not fit.
    SimHostTools::answerControllerTool(root, "storcli64", "c0-show-nolog",
                                       "Controller = 0\nProduct Name = Tool Model X\nSerial Number = TOOLSN\n"
                                       "FW Version = 5.1\nBus Number = 24\nDevice Number = 0\nFunction Number = 0\n");
    SimHostTools::answerControllerTool(root, "storcli64", "c1-show-nolog",
                                       "Bus Number = 59\nDevice Number = 0\nFunction Number = 0\n");
    // Both logs start out as 0644. By the end of the reading the current log must be cut down to
    // 0640 and the rotated one to 0400.
    root.write("log/storelibdebugit.txt", "debug", 0644);
    root.write("log/storelibdebugit.txt.1", "old", 0644);
    startLibrary();
    controllers()->getAllInfo({});

    auto one = controllers();
    EXPECT_EQ(one->getDynamicInfo({CTRL_A}), pair(200, "OK"));
    const Value shown = one->getJsonInfo();
    EXPECT_EQ(shown["FirmwareVersion"], "5.1");
    EXPECT_EQ(shown["ProductName"], "Tool Model X");
    EXPECT_EQ(shown["SerialNumber"], "TOOLSN");
    EXPECT_EQ(shown["Model"], "SAS3108") << "the model map wins over the tool";
    EXPECT_EQ(modeOf(root.file("log/storelibdebugit.txt")), 0640u);
    EXPECT_EQ(modeOf(root.file("log/storelibdebugit.txt.1")), 0400u);
    // Exactly one run is expected: /c0 already matches, so the search ends before /c1.
    EXPECT_EQ(SimHostTools::controllerToolCalls(root, "storcli64"), std::vector<std::string>{"/c0 show nolog"});
    EXPECT_EQ(fakeLog().find("type=1 cmd=0 "), std::string::npos) << "the library is not asked";

    // An unknown maker with the tool present; no list refresh yet.
    kelo::StorageControllers::resetForTest();
    // The vendor id 0x1234 belongs to no maker the collector handles, so the device answers 404
    // even though it is present on the host. Compare CTRL_B below, whose maker is known: finding
    // no matching tool answer gives outcome 0 there.
    host.addPci("pci0000:00", {"0000:17:00.0", "0000:19:00.0"}, {"0x010400", "0x1234", "0x0001", "0x1234", "0x0001", "0"});
    EXPECT_EQ(controllers()->getDynamicInfo({"0000:17:00.0_0000:19:00.0"}), pair(404, "The resource does not exist."));
    EXPECT_EQ(controllers()->getDynamicInfo({CTRL_B}), pair(0, "OK")) << "no storcli64 run matches";
}

TEST_F(StorageControllersTest, PmcControllerThroughArcconf) {
    SimHostTools::installControllerTools(root);
    // The bridge is added before the device behind it, since the second call names the bridge as
    // the first step of the device's path.
    host.addPci("pci0000:00", {"0000:5d:00.0"}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
    const std::string pmc = host.addPci("pci0000:00", {"0000:5d:00.0", "0000:5e:00.0"},
                                        {"0x010700", "0x9005", "0x028f", "0x9005", "0x0800", "0"});
    kelo::test::ScsiHostFiles version;
    // The firmware version comes from the driver's version file, as the tool's answer has none.
    // The part after the dash is put in brackets: "7.2-0" is shown as "7.2[0]".
    version.version = "7.2-0";
    host.addScsiHost(pmc, "", "host2", version);
    SimHostTools::answerControllerTool(root, "arcconf", "list", "Controllers found: 1\nController 1: : Optimal\n");
    // The text stops in the middle of the bus speed line so that each case can add its own value.
    // The failed NVRAM checksum is what later shows as NVRAMErrorCount 1.
    const std::string config =
        "   Controller Model                           : Pmc Model 3154\n"
        "   Controller Serial Number                   : PMCSN01\n"
        "   PCI Address (Domain:Bus:Device:Function)   : 0:5e:0:0\n"
        "   NVRAM Checksum Status                      : Failed\n"
        "   Host bus speed                             : ";
    // 8000 MBps times 8 is 64 Gb/s and is shown as 64G, but 2500 would be 20 and is shown as 16G,
    // so the figure is not the plain product. The unit may be left out, and a speed that is not a
    // number gives null. The 6 Gb/s of the SATA line does not enter the figure.
    struct Case {
        const char* speed;
        Value shown;
    } cases[] = {{"8000 MBps", "SATA_64G"}, {"2500", "SATA_16G"}, {"unknown", nullptr}};
    for (const auto& c : cases) {
        SimHostTools::answerControllerTool(root, "arcconf", "getconfig-1-ad",
                                           config + c.speed + "\n   SATA                     : 6 Gb/s\n");
        auto one = controllers();
        EXPECT_EQ(one->getDynamicInfo({"0000:5d:00.0_0000:5e:00.0"}), pair(200, "OK"));
        const Value shown = one->getJsonInfo();
        EXPECT_EQ(shown["DeviceInterface"], c.shown) << c.speed;
        EXPECT_EQ(shown["FirmwareVersion"], "7.2[0]");
        EXPECT_EQ(shown["Manufacturer"], "PMC-Sierra");
        EXPECT_EQ(shown["Model"], "Pmc Model 3154");
        EXPECT_EQ(shown["SerialNumber"], "PMCSN01");
        EXPECT_EQ(shown["NVRAMErrorCount"], 1);
        EXPECT_EQ(shown["MemoryCECount"], 0);
    }
    // The vendor library has no id for this controller, hence -1. Its number comes from arcconf
    // instead, and as text.
    EXPECT_EQ(kelo::StorageControllers::getAdIdByBdf("0000:5d:00.0_0000:5e:00.0"), -1);
    EXPECT_EQ(kelo::StorageControllers::getControllerIdFromBdf("0000:5e:00.0"), "1");
    // The count is taken after the successful lookup, so an equal count later proves that the
    // malformed address was turned down before the tool was started.
    const auto calls = SimHostTools::controllerToolCalls(root, "arcconf").size();
    EXPECT_EQ(kelo::StorageControllers::getControllerIdFromBdf("000:5e:00"), std::nullopt);
    EXPECT_EQ(SimHostTools::controllerToolCalls(root, "arcconf").size(), calls) << "no run for 9 characters";
}

TEST_F(StorageControllersTest, MakerControllerModelFromItsTool) {
    SimHostTools tools;
    SimHostTools::installControllerTools(root);
    const std::string maker = BaseLibClass::makerPciVendorId();
    host.addPci("pci0000:00", {"0000:5d:00.0"}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
    host.addPci("pci0000:00", {"0000:5d:00.0", "0000:5e:00.0"}, {"0x010400", maker, "0x3758", maker, "0x0001", "0"});
    // The controller is found by its PCI address, and its ControllerId 7 then goes into the next
    // command. It is the second entry of the list, so using the position in place of the id would
    // ask for a status that has no answer here.
    tools.answer("morunadm", "show-allctrl-j",
                 R"({"CommandData": {"Controllers": [{"ControllerId": 4, "PCIAddress": "0000:3b:00.0"},)"
                 R"( {"ControllerId": 7, "PCIAddress": "0000:5e:00.0"}]}})");
    tools.answer("morunadm", "c7-show-status-j", R"({"CommandData": {"Board Name": "Maker Board 27"}})");
    auto one = controllers();
    EXPECT_EQ(one->getDynamicInfo({"0000:5d:00.0_0000:5e:00.0"}), pair(200, "Get morun name successfully"));
    EXPECT_EQ(one->getJsonInfo()["Model"], "Maker Board 27");
    EXPECT_EQ(one->getJsonInfo()["Manufacturer"], "Tovane");
    // The static lookup has to give the same model as the object's own reading.
    EXPECT_EQ(kelo::StorageControllers::controllerModel("0000:5d:00.0_0000:5e:00.0"), "Maker Board 27");
}

}  // namespace
}  // namespace kelo::Linux::test
