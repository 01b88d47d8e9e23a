// The host of the drive suites: the controller host of StorageHost.h with
// drives behind both library controllers (an enclosure entry as a hole in
// the first one's map), a SATA controller with two direct disks, a PMC
// controller answered by the arcconf stand-in, the tool stand-ins on the
// search path, and the registry with the drive and controller models.
#pragma once

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/raidAndDisk/Drives.h"
#include "lib/Linux/raidAndDisk/tests/StorageHost.h"
#include "testsupport/FakeEventReport.h"
#include "testsupport/RegistryFixture.h"

#include <filesystem>
#include <string>

namespace kelo::Linux::test {

inline constexpr const char* SATA = "0000:00:17.0";
inline constexpr const char* PMC = "0000:5d:00.0_0000:5e:00.0";
// The id uses the enclosure index of the drive list (1), not the enclosure's device number (252).
// Spelled out it is "RAID_0000:17:00.0_0000:18:00.0-Enclosure1_Slot0".
inline const std::string DRIVE_A0 = std::string("RAID_") + CTRL_A + "-Enclosure1_Slot0";
inline const std::string DRIVE_A1 = std::string("RAID_") + CTRL_A + "-Enclosure1_Slot1";
inline const std::string DRIVE_B2 = std::string("RAID_") + CTRL_B + "-Enclosure0_Slot2";
// The ata part has to match the port folder in the block device paths that SetUp creates: ata3
// holds sda and ata10 holds sdb.
inline const std::string PCH_SDA = std::string("PCH_") + SATA + "_ata3";
inline const std::string PCH_SDB = std::string("PCH_") + SATA + "_ata10";
// Matches the first device line of PMC_LIST. The directly attached drive below has no enclosure
// part, so its slot follows the controller with an underscore.
inline const std::string PMC_ENCL = std::string("RAID_") + PMC + "-Enclosure0_Slot3";
inline const std::string PMC_DIRECT = std::string("RAID_") + PMC + "_Slot5";
// The 0x0106 entry covers the SATA controller, which SetUp creates with class 0x010601.
inline constexpr const char* DRIVES_KEYS = "0x0104,0x0107;0x0106,0x0107";

// One native drive record: SAS, 512-byte blocks, the texts at their
// inquiry offsets.
struct NativeDrive {
    // The defaults describe the drive in slot 0 of the first controller, since device 10 is its
    // number in the drive list. 1953525168 blocks of 512 bytes make 1000204886016 bytes, about 1
    // TB.
    uint32_t ctrl = LIB_A;
    uint16_t pd = 10;
    uint16_t state = 24;
    uint64_t blocks = 1953525168;
    uint8_t power = 0;
    uint8_t interfaceNibble = 2;
    uint8_t media = 0;
    std::string product = "ST1000";
    std::string serial = "D1";
    uint32_t mediaErrors = 3;
    uint32_t otherErrors = 0;
    uint32_t predFails = 1;
};

inline nlohmann::json nativeDrive(const NativeDrive& d) {
    // The rule names both controller and device, so each drive needs a record of its own. The
    // interface value goes into the upper half of its byte: 2 is written as 0x20.
    return rule(2, 0, {{"ctrl", d.ctrl},
                       {"pd", d.pd},
                       {"bytes",
                        {at16(184, d.state), at64(248, d.blocks), at16(404, 512), at8(189, d.interfaceNibble << 4),
                         at8(370, d.media), at8(167, 4), at8(187, 3), at8(358, d.power),
                         at64(200, 0x5000c500a0000001ull), at64(108, 0x0100a0a000c50050ull), textAt(12, "Vendor"),
                         textAt(20, d.product), textAt(36, "0001"), textAt(40, d.serial), at32(168, d.mediaErrors),
                         at32(172, d.otherErrors), at32(176, d.predFails)}}});
}

inline nlohmann::json pdList(uint32_t ctrl, nlohmann::json pds) {
    return rule(1, 4, {{"ctrl", ctrl}, {"pds", std::move(pds)}});
}

// Only a0 gets a native record; devices 11 and 20 appear in the drive lists alone. A changed a0
// has to keep LIB_A and device 10 to remain the drive behind DRIVE_A0.
inline nlohmann::json driveReplies(const NativeDrive& a0 = {}) {
    nlohmann::json replies = twoControllerReplies();
    // Device 252 is the enclosure that the drives around it name in "encl". It has no slot and
    // stands between the two drives, so list position and slot number differ: slot 1 is the third
    // entry.
    replies.push_back(pdList(LIB_A, {{{"device", 10}, {"encl", 252}, {"enclIndex", 1}, {"slot", 0}},
                                     {{"device", 252}, {"type", 13}},
                                     {{"device", 11}, {"encl", 252}, {"enclIndex", 1}, {"slot", 1}}}));
    replies.push_back(pdList(LIB_B, {{{"device", 20}, {"encl", 8}, {"enclIndex", 0}, {"slot", 2}}}));
    replies.push_back(nativeDrive(a0));
    return replies;
}

// The last device line has neither an enclosure nor a slot, and no id constant exists for it.
inline const std::string PMC_LIST =
    "Controllers found: 1\n"
    "   Device 0,0   Hard Drive   SAS   Enclosure 0, Slot 3   (Online)\n"
    "   Device 0,1   Solid State Drive   SATA   Direct Attached, Slot 5   (Ready)\n"
    "   Device 0,2   Hard Drive   SAS   (no place)\n";

class DrivesHost : public StorageHost {
protected:
    void SetUp() override {
        // The base comes first, because it sets up the tree, the install root and the plain
        // two-controller scenario that the steps below extend or replace.
        StorageHost::SetUp();
        kelo::Drives::resetForTest();
        namespace fs = std::filesystem;
        fs::copy_file(kelo::test::TempInstallRoot::sourceDir() + "/lib/common/config/DiskProtocolMap.ini",
                      root.file("lib/common/config/DiskProtocolMap.ini"), fs::copy_options::overwrite_existing);
        // The keys are the vendor and device ids of the PCI entries: 0x1000_0x005d is the first
        // controller and 0x9005_0x028f the PMC one. The RAID controller on the root bus has no
        // entry.
        root.write("lib/common/config/RaidModelMap.ini",
                   R"({"0x1000_0x0097": ["SAS3008", true], "0x1000_0x005d": ["SAS3108", true],
                       "0x9005_0x028f": ["PMC3154", true]})");
        // Overwrites the scenario written by the base, so its controller replies are included
        // again through driveReplies.
        scenario(driveReplies());

        const std::string sata = host.addPci("pci0000:00", {SATA}, {.cls = "0x010601"});
        sda = host.addBlock(sata + "/ata3/host2/target2:0:0/2:0:0:0", "sda");
        sdb = host.addBlock(sata + "/ata10/host9/target9:0:0/9:0:0:0", "sdb");
        // The root port is added before the controller behind it; the two addresses joined by an
        // underscore are the id in PMC.
        host.addPci("pci0000:00", {"0000:5d:00.0"}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
        host.addPci("pci0000:00", {"0000:5d:00.0", "0000:5e:00.0"},
                    {"0x010400", "0x9005", "0x028f", "0x9005", "0x0800", "0"});

        // The class map below refers to the models by class path, so they are registered before
        // the registry is loaded.
        registerStorageCollectors();
        controllers();  // the process's controller object, as the service start makes it
        const Value classMap{{"Drives", {{"class", Drives::CLASS_PATH}, {"keys", DRIVES_KEYS}}},
                             {"RebuildState", {{"class", RebuildState::CLASS_PATH}, {"keys", DRIVES_KEYS}}},
                             {"StorageControllers", {{"class", StorageControllers::CLASS_PATH}, {"keys", CONTROLLER_KEYS}}}};
        const Value timers{{"Drives", {{"action", {{"Drives_Dynamic", Value::object()}}}}},
                           {"StorageControllers", {{"action", {{"StorageControllers_Dynamic", Value::object()}}}}}};
        kelo::test::loadRegistry(root, classMap, timers);
        LibAdapter::setEventReport(events);
    }
    void TearDown() override {
        // The clock is a member of this fixture, so the collectors must let go of the pointer
        // before the fixture is destroyed. The base goes last, in reverse of SetUp.
        BaseLibClass::setClockForTest(nullptr);
        LibAdapter::setEventReport(nullptr);
        LibAdapter::resetForTest();
        kelo::Drives::resetForTest();
        StorageHost::TearDown();
    }

    // The arcconf stand-in answering for the PMC controller as number 1.
    void pmcTool() {
        // Not part of SetUp, so a test that wants the PMC controller answered has to call it. The
        // address 0:5e:0:0 ties tool number 1 to the controller at 0000:5e:00.0, and has to change
        // along with PMC.
        kelo::test::SimHostTools::installControllerTools(root);
        kelo::test::SimHostTools::answerControllerTool(root, "arcconf", "list", "Controllers found: 1\nController 1: : Optimal\n");
        kelo::test::SimHostTools::answerControllerTool(
            root, "arcconf", "getconfig-1-ad", "   PCI Address (Domain:Bus:Device:Function)   : 0:5e:0:0\n");
        kelo::test::SimHostTools::answerControllerTool(root, "arcconf", "list-1", PMC_LIST);
    }

    std::shared_ptr<Drives> drives() {
        // Makes a fresh object at each call, so attributes set through one do not show in the
        // next.
        auto made = std::make_shared<Drives>();
        made->setLocalBdfKeys(DRIVES_KEYS);
        return made;
    }

    static Value pair(int64_t code, Value data) { return Value::array({code, std::move(data)}); }

    // A full reading through the dispatcher, kept as its record.
    Value record(const std::string& id) {
        const Value reply = LibAdapter::libTimerInterface("Drives", "All", false, nullptr, nullptr, {id});
        // EXPECT is used because an ASSERT needs a function that returns void. After a failed
        // status the message is still returned, and the test goes on with it.
        EXPECT_EQ(reply["status"], 200) << id << " " << reply.dump();
        return reply["message"];
    }

    // The report printer's test build as <root>/bin/DiskHealth.
    void installReportPrinter() {
        // The printer's test build must already exist in the build directory, or copy_file throws.
        std::filesystem::copy_file(kelo::test::TempInstallRoot::buildDir() + "/tests/DiskHealth_testbuild",
                                   root.file("bin/DiskHealth"), std::filesystem::copy_options::overwrite_existing);
    }

    // The collectors' clock for the rest of the test.
    FakeClock& fakeClock() {
        // The reference stays valid for the test, and moving this clock is how a test lets time
        // pass for the collectors.
        BaseLibClass::setClockForTest(&clock_);
        return clock_;
    }

    kelo::test::SimHostTools tools;
    // Shared with LibAdapter, so a test can inspect the events here after the adapter has reported
    // them; TearDown takes the adapter's share away.
    std::shared_ptr<kelo::test::FakeEventReport> events = std::make_shared<kelo::test::FakeEventReport>();
    std::string sda;
    std::string sdb;

private:
    FakeClock clock_;
};

}  // namespace kelo::Linux::test
