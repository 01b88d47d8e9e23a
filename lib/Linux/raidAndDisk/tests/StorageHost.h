// The host of the controller suites: a fixture PCI tree with two LSI
// controllers behind root ports (the first a battery model), one on the root
// bus, the real libdiskagent.so in the test install root with the fake
// vendor library answering for two controllers (the first with a battery
// and two expanders), and the tool stand-ins.
#pragma once

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/raidAndDisk/StorageControllers.h"
#include "lib/common/raidAndDisk/DiskCLibProbe.h"
#include "sim/storelib/ReplyBuilder.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/SimHostTools.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace kelo::Linux::test {

// These are the leading digits of the PCI classes in SetUp: 0x010400 for the first controller and
// 0x010700 for the second.
inline constexpr const char* CONTROLLER_KEYS = "0x0104,0x0107";
// The id is the path from the root port to the controller, joined by an underscore, and has to
// repeat the addresses given to addPci in SetUp.
inline constexpr const char* CTRL_A = "0000:17:00.0_0000:18:00.0";  // SAS3108, library controller 0x01000000
inline constexpr const char* CTRL_B = "0000:3a:00.0_0000:3b:00.0";  // SAS3008, library controller 0x01000001
inline constexpr const char* ON_ROOT_BUS = "0000:00:11.5";
inline constexpr uint32_t LIB_A = 0x01000000;
inline constexpr uint32_t LIB_B = 0x01000001;

// Each helper describes one value to place at a byte offset of a reply, with the key giving its
// width. The lists under "bytes" are made of these.
inline nlohmann::json at8(size_t at, uint64_t v) { return {{"at", at}, {"u8", v}}; }
inline nlohmann::json at16(size_t at, uint64_t v) { return {{"at", at}, {"u16", v}}; }
inline nlohmann::json at32(size_t at, uint64_t v) { return {{"at", at}, {"u32", v}}; }
inline nlohmann::json at64(size_t at, uint64_t v) { return {{"at", at}, {"u64", v}}; }
inline nlohmann::json textAt(size_t at, const std::string& v) { return {{"at", at}, {"text", v}}; }
// The type and command are written last, so they win over members of the same name in extra.
// Whatever else extra holds, such as "ctrl", narrows or fills the reply.
inline nlohmann::json rule(int type, int cmd, nlohmann::json extra) {
    extra["type"] = type;
    extra["cmd"] = cmd;
    return extra;
}

// The controller information reply of one controller.
struct ControllerReply {
    uint32_t ctrl;
    uint16_t device;
    uint16_t subDevice;
    bool battery;
    uint8_t interfaceBit;  // bit of byte 104: 5 gives SAS_12G
    uint8_t temperature;
    std::string nvdata;
    std::string product;
};

inline nlohmann::json controllerInfo(const ControllerReply& c) {
    // The four ids at the front have to agree with the PCI entry of the same controller in SetUp.
    // Interface bit 5 puts 0x20 into byte 104, and the serial number is made from the product:
    // Ctrl-A gets SN-Ctrl-A.
    nlohmann::json bytes = {at16(0, 0x1000), at16(2, c.device), at16(4, 0x1000), at16(6, c.subDevice),
                            at8(1456, c.battery ? 1 : 0), at8(1457, 0x08), at8(1994, c.temperature),
                            at8(1517, 0x08), at8(104, 1u << c.interfaceBit), at8(39, 1), at64(40, 0x500605B00ABCDEF0),
                            textAt(184, "APP"), textAt(192, "4.680.00-8290"), textAt(256, "NVDATA"),
                            textAt(264, c.nvdata), textAt(1344, c.product), textAt(1424, "SN-" + c.product),
                            textAt(1600, "24.21.0-0012"), at16(1492, 3), at16(1494, 1), at8(1512, 3),
                            at8(1513, 255), at16(1488, 2048)};
    return rule(1, 0, {{"ctrl", c.ctrl}, {"bytes", bytes}});
}

inline nlohmann::json pciInfo(uint32_t ctrl, uint8_t bus) {
    // The bus number links a library controller to its PCI device: 0x18 belongs to 0000:18:00.0
    // and 0x3b to 0000:3b:00.0.
    return rule(1, 11, {{"ctrl", ctrl}, {"bytes", {at8(0, bus), at8(4, 0), at8(5, 0)}}});
}

// Two expanders behind controller A: 3 and 2 PHYs.
inline nlohmann::json expanderTopology() {
    auto link = [](uint8_t type, uint32_t to) { return nlohmann::json{{"type", type}, {"node", to}}; };
    auto node = [](uint32_t at, uint64_t sas, nlohmann::json phys) {
        return nlohmann::json{{"at", at}, {"sas", sas}, {"kind", 2}, {"attrs", 0}, {"phys", std::move(phys)}};
    };
    // The controller's links name their target by the node's "at" value, so 512 and 1024 must be
    // the same in both places.
    return {{"ctrlPhys", {link(2, 512), link(2, 1024)}},
            {"nodes",
             {node(512, 0x5000CCA0000000AAull, {link(1, 0), link(1, 0), link(1, 0)}),
              node(1024, 0x5000CCA0000000BBull, {link(1, 0), link(1, 0)})}}};
}

// The controller PHY pages of controller A: `phys` in use, counters
// 100+n, 200+n, 300+n, 400+n.
inline nlohmann::json controllerPhys(uint32_t phys) {
    nlohmann::json replies = nlohmann::json::array();
    // The first reply gives the number of PHYs, which has to equal the number of pages added by
    // the loop.
    replies.push_back(rule(6, 3, {{"ctrl", LIB_A}, {"opcode", 0x07010000}, {"bytes", {at32(0, phys)}}}));
    for (uint32_t phy = 0; phy < phys; ++phy) {
        // The pages share one opcode, so "when" picks the reply by the PHY number at byte 24 of
        // the request. PHY 2 answers with 102, 202, 302 and 402, which shows at once if PHYs or
        // counters are mixed up.
        replies.push_back(rule(6, 3, {{"ctrl", LIB_A},
                                      {"opcode", 0x07040000},
                                      {"when", {{{"at", 24}, {"u32", phy}}}},
                                      {"bytes", {at32(43, 100 + phy), at32(47, 200 + phy), at32(51, 300 + phy),
                                                 at32(55, 400 + phy)}}}));
    }
    return replies;
}

inline nlohmann::json twoControllerReplies() {
    // The battery, topology and PHY replies are given for LIB_A only, which leaves the second
    // controller as the plain case.
    nlohmann::json replies = {
        controllerInfo({LIB_A, 0x005d, 0x9361, true, 5, 45, "14.1.0.4", "Ctrl-A"}),
        controllerInfo({LIB_B, 0x0097, 0x3090, false, 4, 255, "14.1.0.4", "Ctrl-B"}),
        rule(1, 20, nlohmann::json::object()),
        pciInfo(LIB_A, 0x18),
        pciInfo(LIB_B, 0x3b),
        rule(5, 0, {{"ctrl", LIB_A}, {"bytes", {at8(0, 2)}}}),
        rule(5, 1, {{"ctrl", LIB_A}}),
        rule(5, 2, {{"ctrl", LIB_A}, {"bytes", {textAt(14, "BATMAKER"), textAt(26, "BATDEV")}}}),
        rule(1, 6, {{"ctrl", LIB_A}, {"topology", expanderTopology()}}),
        rule(6, 1, {{"ctrl", LIB_A}, {"bytes", {at32(12, 0x01000000), at32(16, 0x02000000), at32(20, 0x03000000),
                                                 at32(24, 0x04000000)}}}),
    };
    // Added one at a time, because pushing the array itself would nest it as a single entry.
    for (auto& r : controllerPhys(4)) replies.push_back(r);
    return replies;
}

class StorageHost : public kelo::test::CollectorTestBase {
protected:
    void SetUp() override {
        kelo::test::CollectorTestBase::SetUp();
        // The resets clear state that belongs to the process and could remain from an earlier
        // test; they come before the new roots are set so that those are kept.
        DiskCLibProbe::reset();
        kelo::StorageControllers::resetForTest();
        kelo::Battery::resetForTest();
        BaseLibClass::resetLinuxStateForTest();
        HostPaths::setRootsForTest(host.storageRoots());

        for (const char* port : {"0000:17:00.0", "0000:3a:00.0"})
            host.addPci("pci0000:00", {port}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
        // Vendor, device and subsystem ids are repeated in twoControllerReplies; a change here
        // needs the same change there.
        ctrlA = host.addPci("pci0000:00", {"0000:17:00.0", "0000:18:00.0"},
                            {"0x010400", "0x1000", "0x005d", "0x1000", "0x9361", "0"});
        // Only the first controller gets a driver module, so the second shows the case without
        // one.
        host.linkDriverModule(ctrlA, "megaraid_sas", "07.719.03.00");
        ctrlB = host.addPci("pci0000:00", {"0000:3a:00.0", "0000:3b:00.0"},
                            {"0x010700", "0x1000", "0x0097", "0x1000", "0x3090", "0"});
        // Has the RAID class but sits directly on the root bus, and none of the library replies is
        // for it.
        onRoot = host.addPci("pci0000:00", {ON_ROOT_BUS}, {"0x010400", "0x8086", "0x2826", "0x8086", "0x0000", "0"});

        // SetUp puts the files in place without starting the library, so a test can still change
        // the scenario before it calls startLibrary.
        root.installLibrary("libdiskagent.so");
        installFake("libstorelibir.so");
        scenario(twoControllerReplies());
    }
    void TearDown() override {
        // The clean-up call goes through the loaded library, so it runs before the probe is reset,
        // and is skipped when the test never loaded it.
        if (kelo::DiskCLib::loaded()) kelo::StorageControllers::diskLib().libDiskCleanUp();
        DiskCLibProbe::reset();
        kelo::StorageControllers::resetForTest();
        kelo::Battery::resetForTest();
        HostPaths::resetRootsForTest();
        BaseLibClass::resetLinuxStateForTest();
        kelo::test::CollectorTestBase::TearDown();
    }

    // Another folder lets a test place the fake somewhere other than lib64, as the storelib backup
    // and recovery need.
    void installFake(const std::string& name, const std::string& folder = "lib64") {
        namespace fs = std::filesystem;
        fs::create_directories(root.file(folder));
        fs::copy_file(fs::path(kelo::test::TempInstallRoot::buildDir()) / "sim/storelib" / name,
                      fs::path(root.file(folder)) / name, fs::copy_options::overwrite_existing);
    }
    // extra: further members of the scenario ("drives", "commands").
    void scenario(const nlohmann::json& replies, int controllers = 2, const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json library{{"controllers", controllers}, {"replies", replies}};
        // A member of extra replaces one of the same name, including "replies". Each call writes
        // the file anew, so nothing from an earlier scenario carries over.
        library.update(extra);
        root.write("config/fake_storelib.json", nlohmann::json{{"libstorelibir.so", library}}.dump());
    }

    // A log that does not exist yet reads as empty text, so a test can search it without checking
    // first.
    std::string fakeLog() const { return root.exists("log/fake_storelib.log") ? root.read("log/fake_storelib.log") : ""; }

    // A controller object as the collector core makes one.
    std::shared_ptr<StorageControllers> controllers() {
        auto made = std::make_shared<StorageControllers>();
        made->setLocalBdfKeys(CONTROLLER_KEYS);
        return made;
    }
    // The library up as the service start brings it.
    void startLibrary() {
        auto start = controllers();
        // A failed ASSERT leaves only this helper, and the calling test goes on unless it checks
        // for a fatal failure. The library stays up after the local object is gone, until TearDown
        // cleans it up.
        ASSERT_EQ(start->startRequest({}), Value::array({200, "Initialize disk library successfully."}));
    }

    kelo::test::HostFixture host;
    // These hold what addPci returned for each controller, the handle to pass on when a test adds
    // more to that device, as linkDriverModule does.
    std::string ctrlA;
    std::string ctrlB;
    std::string onRoot;
};

}  // namespace kelo::Linux::test
