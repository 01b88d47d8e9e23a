/*
 * Exercises BaseLibClass through a bare subclass: attributes and their reset, value conversions,
 * the id pool, the tables read from config files, and the product-info commands sent to the BMC.
 * Settings are written under root before the call that reads them, and BMC answers are queued on
 * ipmi before the call that uses them up, in the order of its requests. Several results stay in
 * class-wide state after the first good read, so the order of writes and calls within a test is
 * part of what it checks.
 */
#include "lib/common/BaseLibManage/BaseLibClass.h"

#include "testsupport/CollectorTestBase.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::oemAnswer;

class BaseLibClassTest : public test::CollectorTestBase {};

class Probe : public BaseLibClass {};

IpmiFrame bytesOf(std::string_view s) { return IpmiFrame(s.begin(), s.end()); }

// Reinitialising is shown on both kinds of default: Model goes back to null and
// DriverUpgradeStatus from "Disabled" to "Enabled", while the serial and part numbers survive.
TEST_F(BaseLibClassTest, CommonAttributesAndReinitialisationKeepSerialAndPart) {
    Probe p;
    const Value json = p.getJsonInfo();
    // Presence is tested before the value, so a name that is absent fails with its own text and is
    // not mistaken for one that is there and null.
    for (const char* name : {"SerialNumber", "PartNumber", "RootBDF", "BDF", "VendorID", "DeviceID",
                             "SubsystemVendorID", "SubsystemDeviceID", "BoardID", "Model", "DeviceName",
                             "DeviceLocation", "DeviceSilkScreen", "PCIePath", "Socket", "DeviceType",
                             "FirmwareVersion"})
        EXPECT_TRUE(json.contains(name) && json[name].is_null()) << name;
    EXPECT_EQ(json["DriverUpgradeStatus"], "Enabled");
    EXPECT_EQ(json["FirmwareUpgradeStatus"], "Enabled");
    EXPECT_FALSE(json.contains("items"));

    p.setAttribute("SerialNumber", "SN1");
    p.setAttribute("PartNumber", "PN1");
    p.setAttribute("Model", "X");
    p.setAttribute("DriverUpgradeStatus", "Disabled");
    p.reinitialize();
    EXPECT_EQ(p.attribute("SerialNumber"), "SN1");
    EXPECT_EQ(p.attribute("PartNumber"), "PN1");
    EXPECT_TRUE(p.attribute("Model").is_null());
    EXPECT_EQ(p.attribute("DriverUpgradeStatus"), "Enabled");
    EXPECT_EQ(BaseLibClass::resourceNotExist(), ResultPair(404, "The resource does not exist."));
}

// A value without a unit counts as KB, so the bare 1048576 is 1 GB and the text "1024" stays 1024
// in KB. Units are matched without regard to case or outer blanks, and "3M" reads as 3 MB, which
// gives 3 * 1024 = 3072 KB. Fractions, missing numbers, unknown units and trailing characters give
// null.
TEST_F(BaseLibClassTest, Capacity) {
    struct Case {
        Value value;
        std::string unit;
        Value expected;
    };
    const std::vector<Case> cases = {
        {1048576, "GB", 1.0},
        {"512 GB", "TB", 0.5},
        {"1024 B", "KB", 1},
        {"2tb", "GB", 2048.0},
        {"1024", " kb ", 1024},
        {"3M", "KB", 3072},
        {"1536 MB", "GB", 1.5},
        {"1 K", "XB", nullptr},
        {"1.5 GB", "GB", nullptr},
        {"GB", "GB", nullptr},
        {"", "GB", nullptr},
        {"5 XB", "GB", nullptr},
        {"5 G B", "GB", nullptr},
        {"5GBB", "GB", nullptr},
        {1.5, "GB", nullptr},
        {nullptr, "GB", nullptr},
    };
    for (const auto& c : cases) {
        const Value got = BaseLibClass::getCapacity(c.value, c.unit);
        EXPECT_EQ(got, c.expected) << toPrintedText(c.value) << " to " << c.unit;
        // The kind of number matters as well as its value: the KB cases expect integers, the GB
        // and TB cases floating-point numbers, even for whole results such as 2048.0.
        EXPECT_EQ(got.is_number_integer(), c.expected.is_number_integer()) << toPrintedText(c.value);
    }
    // Two decimals, with exact ties going to the even digit: 0.125 and 0.375 are exact in binary
    // and become 0.12 and 0.38. 2.675 is no tie, because the nearest double lies slightly below
    // it, so it becomes 2.67.
    EXPECT_DOUBLE_EQ(BaseLibClass::float_round(0.125), 0.12);
    EXPECT_DOUBLE_EQ(BaseLibClass::float_round(0.375), 0.38);
    EXPECT_DOUBLE_EQ(BaseLibClass::float_round(2.675), 2.67);
}

// A dotted number is taken out of the text around it and cut at a slash, so "mfw 1.2/3" leaves
// "1.2". Text without such a number stays whole, but a lone "N/A" becomes null.
TEST_F(BaseLibClassTest, FirmwareVersionCleanUp) {
    const std::vector<std::pair<Value, Value>> cases = {
        {"bc 7.10.5 /abc", "7.10.5"}, {"2.5.10 build7", "2.5.10"}, {"N/A", nullptr},
        {"abc def", "abc def"},        {"mfw 1.2/3", "1.2"},        {" N/A 16.35.1012 ", "16.35.1012"},
        {"8.0.1/ext", "8.0.1"},        {nullptr, nullptr},
    };
    for (const auto& [in, out] : cases) {
        Probe p;
        p.setAttribute("FirmwareVersion", in);
        p.formatFWVersion();
        EXPECT_EQ(p.attribute("FirmwareVersion"), out) << toPrintedText(in);
    }
}

// subBDF drops the part up to the first colon and hands back a text without one unchanged. With
// its default argument recheckBDF holds on cycles 0, 60 and 120 but not on 61; passing 0 makes it
// hold there too.
TEST_F(BaseLibClassTest, SubBdfAndRecheckCadence) {
    EXPECT_EQ(BaseLibClass::subBDF("0000:3b:00.0"), "3b:00.0");
    EXPECT_EQ(BaseLibClass::subBDF("nocolon"), "nocolon");
    EXPECT_EQ(BaseLibClass::subBDF(std::nullopt), std::nullopt);
    Probe p;
    for (int64_t cycle : {0, 60, 120}) {
        p.setLocalCyclesTimes(cycle);
        EXPECT_TRUE(p.recheckBDF()) << cycle;
    }
    p.setLocalCyclesTimes(61);
    EXPECT_FALSE(p.recheckBDF());
    EXPECT_TRUE(p.recheckBDF(0));
}

TEST_F(BaseLibClassTest, TeamPoolKeepsIdsAndRecyclesVanishedOnes) {
    // The pool is three parts in a fixed order: the free ids, id to name, and name to id.
    Value pool = Value::array({Value::array(), Value::object(), Value::object()});
    for (int i = 0; i < 4; ++i) pool[0].push_back(kelo::format("team%02x", i));
    pool = BaseLibClass::handleTeamAndBridgeItems({"bond0", "bond1"}, pool);
    EXPECT_EQ(pool[2], (Value{{"bond0", "team00"}, {"bond1", "team01"}}));

    // bond0 has vanished. bond1 keeps team01, bond2 takes team02 from the front of the free list,
    // and team00 goes to its back, which leaves team03 before team00.
    pool = BaseLibClass::handleTeamAndBridgeItems({"bond1", "bond2"}, pool);
    EXPECT_EQ(pool[2], (Value{{"bond1", "team01"}, {"bond2", "team02"}}));
    EXPECT_EQ(pool[1], (Value{{"team01", "bond1"}, {"team02", "bond2"}}));
    EXPECT_EQ(pool[0], Value::array({"team03", "team00"}));
}

TEST_F(BaseLibClassTest, TeamPoolExhaustedStopsAtTheFirstNewNameWithoutLosingIds) {
    Value pool = Value::array({Value::array({"team00", "team01"}), Value::object(), Value::object()});
    pool = BaseLibClass::handleTeamAndBridgeItems({"a", "b"}, pool);
    // b still holds team01 when c is reached, so c finds no free id and the pass ends there. b
    // stands behind c and is not reached, so it drops out of the name map although it had an id.
    pool = BaseLibClass::handleTeamAndBridgeItems({"a", "c", "b"}, pool);
    EXPECT_EQ(pool[2], (Value{{"a", "team00"}}));
    // b's id went back to the pool rather than vanishing with it.
    EXPECT_EQ(pool[0], Value::array({"team01"}));
}

TEST_F(BaseLibClassTest, ChipModelTable) {
    // The outer key is vendor and device id joined by "_". A plain text in the list is the model
    // itself; an object is looked up by the subsystem ids joined the same way, with "other" as the
    // fallback.
    root.write("lib/common/config/ChipModel.ini",
               R"({"0x8086_0x1521": ["I350"],
                   "0x15b3_0x1017": [{"0x15b3_0x0006": "Card-A", "other": "Card-Generic"}],
                   "0x10df_0xf100": [{"0x10df_0xf100": "HBA-1"}]})");
    struct Case {
        std::optional<std::string> v, d, sv, sd;
        ResultPair expected;
    };
    // Ids match in either case, as 0X1521 and 0x15B3 show. An entry that needs subsystem ids fails
    // with its own message when they are absent, and the "not found" message names two or four ids
    // depending on how many were given.
    const std::vector<Case> cases = {
        {"0x8086", "0x1521", std::nullopt, std::nullopt, {0, "I350"}},
        {"0x8086", "0X1521", std::nullopt, std::nullopt, {0, "I350"}},
        {"0x15b3", "0x1017", "0x15B3", "0x0006", {0, "Card-A"}},
        {"0x15b3", "0x1017", "0x15b3", "0x9999", {0, "Card-Generic"}},
        {"0x15b3", "0x1017", std::nullopt, std::nullopt,
         {1, "0x15b3_0x1017 must deal with subvendorID and subdeviceID."}},
        {"0x10df", "0xf100", "0x1", "0x2", {1, "Failed to get ChipModel of 0x10df_0xf100_0x1_0x2."}},
        {"0x1234", "0x5678", std::nullopt, std::nullopt, {1, "Failed to get ChipModel of 0x1234_0x5678."}},
    };
    for (const auto& c : cases) EXPECT_EQ(BaseLibClass::getChipModel(c.v, c.d, c.sv, c.sd), c.expected);
}

TEST_F(BaseLibClassTest, ChipModelWithoutTableAndKeysList) {
    // An empty table is reported differently from a table that lacks the entry.
    root.write("lib/common/config/ChipModel.ini", "{}");
    EXPECT_EQ(BaseLibClass::getChipModel("0x1", "0x2"), ResultPair(1, "Failed to get ChipModel dict."));

    root.write("config/ClassMap.ini", "not json");
    EXPECT_EQ(BaseLibClass::getChipModelKeysList(), std::nullopt);
    // The Drives keys stay out of the list although the map holds them, and Nic comes first
    // although FC is written before it.
    root.write("config/ClassMap.ini", R"({"FC": {"class": "a.b.FC", "keys": "0x0c04"},
                                          "Nic": {"class": "a.b.Nic", "keys": "0x0200;0x0280"},
                                          "Drives": {"class": "a.b.Drives", "keys": "0x0106"}})");
    // Retried after the failed read, then kept in the registry's model order.
    EXPECT_EQ(BaseLibClass::getChipModelKeysList(), (std::vector<std::string>{"0x0200;0x0280", "0x0c04"}));
    root.write("config/ClassMap.ini", "{}");
    EXPECT_EQ(BaseLibClass::getChipModelKeysList(), (std::vector<std::string>{"0x0200;0x0280", "0x0c04"}));
}

TEST_F(BaseLibClassTest, LibSettingsLoadOnceAndRetryAfterAMiss) {
    root.write("lib/Linux/config/lib.ini", "{broken");
    // A file that cannot be parsed reads as an empty object and is not kept, so the corrected file
    // below still gets loaded.
    EXPECT_EQ(BaseLibClass::getLibConfigValue("lib/Linux/config/lib.ini"), Value::object());
    root.write("lib/Linux/config/lib.ini", R"({"Manufacturer": {"0x8086": "Intel"}})");
    Probe p;
    EXPECT_EQ(p.getManufacturerValue("0x8086", "lib/Linux/config/lib.ini"), "Intel");
    EXPECT_EQ(p.getManufacturerValue("0x9999", "lib/Linux/config/lib.ini"), std::nullopt);
    // The first file loaded serves every later call.
    root.write("lib/Linux/config/lib.ini", R"({"Manufacturer": {}})");
    // lib.ini no longer lists the vendor and other.ini does not exist in this test, so "Intel" can
    // only come from the settings already in memory.
    EXPECT_EQ(p.getManufacturerValue("0x8086", "lib/Linux/config/other.ini"), "Intel");
}

TEST_F(BaseLibClassTest, FileContentTrimsLineBreaksAndPauses) {
    root.write("data.txt", "\n0x8086\n\n");
    EXPECT_EQ(BaseLibClass::getFileContent(root.file("data.txt")), "0x8086");
    EXPECT_EQ(BaseLibClass::getFileContent(root.file("missing.txt"), false), std::nullopt);
    // Two reads leave one pause: the read that passes false adds none.
    const auto p = recordedPauses();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], BaseLibClass::READ_PAUSE);
}

TEST_F(BaseLibClassTest, ProductInfoFrameGolden) {
    ipmi->queueAnswer(oemAnswer({0x43, 'A'}));
    const auto data = BaseLibClass::execIPMICmd("0000:3b:00.0", 0x40);
    // Byte 8 is the command passed in, bytes 9 and 10 are the defaults of the two optional
    // arguments, and byte 11 is the length of the address text, 12 for "0000:3b:00.0". The text
    // follows without a terminator.
    const IpmiFrame expected = [] {
        IpmiFrame f{0x01, 0x16, 0xC0, 0x30, 0x93, 0xE9, 0x7D, 0x00, 0x40, 0x08, 0x02, 0x0C};
        for (char c : std::string("0000:3b:00.0")) f.push_back(static_cast<uint8_t>(c));
        return f;
    }();
    ASSERT_EQ(ipmi->sent().size(), 1u);
    EXPECT_EQ(ipmi->sent()[0], expected);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (std::vector<uint8_t>{0x43, 'A'}));

    // The chip-model form and a manufacturer id from the settings.
    BaseLibClass::resetClassStateForTest();
    // The three hex texts replace bytes 5 to 7, which were E9 7D 00 in the first frame. The reset
    // comes first so that nothing kept from that call stands in for them.
    root.write("lib/Linux/config/lib.ini", R"({"DefaultManufacturerId": ["0x11", "0x22", "0x33"]})");
    // No answer is queued, since only the frame sent is compared.
    BaseLibClass::execIPMICmd("0000:00:1c.0", 0x40, 86, 5);
    const IpmiFrame chip = ipmi->sent().back();
    EXPECT_EQ(IpmiFrame(chip.begin(), chip.begin() + 12),
              (IpmiFrame{0x01, 0x16, 0xC0, 0x30, 0x93, 0x11, 0x22, 0x33, 0x40, 86, 5, 12}));
}

TEST_F(BaseLibClassTest, ProductInfoAnswerValidationLogsTheFirstFailureOnly) {
    test::LogCapture logs;
    IpmiFrame nineBytes = oemAnswer({});
    // An empty answer, one without data and one with a completion code of 0xC1 are each refused.
    const std::vector<IpmiFrame> bad = {{}, nineBytes, oemAnswer({1, 2}, 0xC1)};
    for (const auto& answer : bad) {
        ipmi->queueAnswer(answer);
        EXPECT_EQ(BaseLibClass::execIPMICmd("0000:3b:00.0", 0x43), std::nullopt);
    }
    EXPECT_EQ(logs.countContaining("Response data is invalid: "), 1u);
    // The failure is remembered, but it does not stop later commands: the three bad rounds each
    // sent a frame, and a good answer afterwards is still accepted.
    EXPECT_TRUE(BaseLibClass::deviceNameCmdNotSupport());
    EXPECT_EQ(ipmi->sent().size(), 3u);
    ipmi->queueAnswer(oemAnswer({7}));
    EXPECT_EQ(BaseLibClass::execIPMICmd("0000:3b:00.0", 0x43), std::vector<uint8_t>{7});
}

TEST_F(BaseLibClassTest, DeviceNameSlotAndSilkScreen) {
    struct Case {
        std::vector<uint8_t> nameAnswer;
        Value name, location;
        std::string logged;
    };
    // The answer holds two texts, each led by a length byte: "NIC-X" and "Slot 3" become 5, the
    // name, 6, the slot.
    auto join = [](std::string name, std::string slot) {
        // Joined as text first: growing a one-byte vector makes GCC 12 at
        // -O3 see a copy past its end in a reallocation.
        const std::string d = static_cast<char>(name.size()) + name + static_cast<char>(slot.size()) + slot;
        return std::vector<uint8_t>(d.begin(), d.end());
    };
    // In the second case the length 9 runs past the two bytes left, so neither text is taken. In
    // the third the name fits but the slot claims 5 bytes with one left, so the name is kept and
    // only the location stays null.
    const std::vector<Case> cases = {
        {join("NIC-X", "Slot 3"), "NIC-X", "Slot 3", ""},
        {{9, 'A', 'B'}, nullptr, nullptr, "0000:3b:00.0 get device name failed:[9, 65, 66]."},
        {{1, 'A', 5, 'S'}, "A", nullptr, "BDF:0000:3b:00.0 get device name return error:[1, 65, 5, 83]."},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        Probe p;
        p.setAttribute("RootBDF", "0000:3b:00.0");
        // The silk screen is asked for first and the name with the slot second, so the answers
        // must be queued in that order.
        ipmi->queueAnswer(oemAnswer(bytesOf(" Slot3-Label \0junk")));
        ipmi->queueAnswer(oemAnswer(c.nameAnswer));
        p.setDeviceNameAndSlot();
        // Expected in each case: a bad name answer does not spoil the silk screen read before it.
        EXPECT_EQ(p.attribute("DeviceSilkScreen"), "Slot3-Label");
        EXPECT_EQ(p.attribute("DeviceName"), c.name);
        EXPECT_EQ(p.attribute("DeviceLocation"), c.location);
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs.contains(c.logged, log::Level::Error)) << c.logged;
        }
    }
    // Nothing is asked once all three are known.
    Probe known;
    for (const char* a : {"DeviceName", "DeviceLocation", "DeviceSilkScreen"}) known.setAttribute(a, "x");
    // The cases above have already sent frames, so the count is compared with this one and not
    // with zero.
    const size_t before = ipmi->sent().size();
    known.setDeviceNameAndSlot();
    EXPECT_EQ(ipmi->sent().size(), before);
}

TEST_F(BaseLibClassTest, ChipModelFromTheBmcOrTheTable) {
    root.write("lib/common/config/ChipModel.ini", R"({"0x8086_0x1521": ["I350"]})");
    root.write("config/ClassMap.ini", R"({"Nic": {"class": "a.Nic", "keys": "0x0200"}})");
    // The keys 0x0200 match the Nic entry of the class map and the two ids match the chip table,
    // so either source could supply the model.
    auto probe = [] {
        auto p = std::make_unique<Probe>();
        p->setAttribute("RootBDF", "0000:3b:00.0");
        p->setAttribute("VendorID", "0x8086");
        p->setAttribute("DeviceID", "0x1521");
        p->setLocalBdfKeys("0x0200");
        return p;
    };
    // A third-generation BMC that answers none of the five types: the table.
    BaseLibClass::setIsBMCV3ForTest([] { return true; });
    auto p = probe();
    EXPECT_TRUE(p->setChipModel());
    EXPECT_EQ(p->attribute("Model"), "I350");
    const auto sent = ipmi->sent();
    ASSERT_EQ(sent.size(), 5u);
    // Byte 9 carries the type tried, and the types must go out in exactly this order.
    std::vector<uint8_t> types;
    for (const auto& f : sent) {
        types.push_back(f[9]);
        EXPECT_EQ(f[8], 0x40);
        EXPECT_EQ(f[10], 5);
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{8, 64, 86, 74, 83}));
    EXPECT_FALSE(p->setChipModel());  // already set

    // The second type answers.
    ipmi->queueAnswer({});
    // The empty frame is used up by type 8 and this one by type 64, so the BMC's text wins over
    // the table's "I350".
    ipmi->queueAnswer(oemAnswer(bytesOf("Chip-9")));
    p = probe();
    EXPECT_TRUE(p->setChipModel());
    EXPECT_EQ(p->attribute("Model"), "Chip-9");

    // An older BMC and keys the chip-model models do not carry: none.
    BaseLibClass::setIsBMCV3ForTest([] { return false; });
    p = probe();
    // The table still holds this vendor and device, so the null model below comes from the keys
    // and not from a missing entry.
    p->setLocalBdfKeys("0x0106");
    EXPECT_FALSE(p->setChipModel());
    EXPECT_TRUE(p->attribute("Model").is_null());
}

class FakeRaid : public BaseLibClass {};

// An item counts when its root part is the software RAID's address and the rest is not itself a
// device address: the bare root and "_md127" match, "_0000:03:00.0" does not. Before a RAID object
// is set, nothing matches.
TEST_F(BaseLibClassTest, MdSoftwareRaidItems) {
    EXPECT_FALSE(BaseLibClass::isMdSoftRaidDiskItem("0000:00:00.0_md127"));
    auto raid = std::make_shared<FakeRaid>();
    raid->setAttribute("_local_SoftwareRaidBDF", "0000:00:00.0");
    BaseLibClass::setRaidObjInfo(raid, std::make_shared<StorageLibBinding>());
    EXPECT_TRUE(BaseLibClass::getDiskLibObj());
    EXPECT_TRUE(BaseLibClass::isMdSoftRaidDiskItem("0000:00:00.0_md127"));
    EXPECT_TRUE(BaseLibClass::isMdSoftRaidDiskItem("0000:00:00.0"));
    EXPECT_FALSE(BaseLibClass::isMdSoftRaidDiskItem("0000:00:00.0_0000:03:00.0"));
    EXPECT_FALSE(BaseLibClass::isMdSoftRaidDiskItem("0000:03:00.0_0000:00:00.0"));
    EXPECT_FALSE(BaseLibClass::isMdSoftRaidDiskItem("0000:3b:00.0_disk1"));
}

TEST_F(BaseLibClassTest, CopyObjectKeysOnlyIntoAnObjectWithoutKeys) {
    Probe source, empty, own;
    source.setLocalBdfKeys("0x0200");
    own.setLocalBdfKeys("0x0108");
    source.copyObjectKeys(empty);
    source.copyObjectKeys(own);
    EXPECT_EQ(empty.localBdfKeys(), "0x0200");
    EXPECT_EQ(own.localBdfKeys(), "0x0108");
    // This test writes no settings file, so an empty object comes back rather than an error.
    EXPECT_EQ(source.getLibConfigInfo(), Value::object());
}

}  // namespace
}  // namespace kelo
