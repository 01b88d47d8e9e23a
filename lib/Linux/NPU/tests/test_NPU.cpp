// Model NPU on a fixture PCI tree with the accelctl stand-in: the member list
// without compression engines, the chip map built once, a member's chip,
// driver, firmware and board facts and its lspci description.
#include "lib/Linux/NPU/NPU.h"

#include "lib/Linux/NPU/tests/NpuFixture.h"
#include "testsupport/ChannelTestSupport.h"

#include <gtest/gtest.h>

namespace kelo::Linux {
namespace {

// A value that is not a pair gets the code -1 and is kept as data, so a failed comparison shows
// what came back.
ResultPair pairOf(const Value& v) { return ResultPair::fromValue(v).value_or(ResultPair{-1, v}); }

class NpuTest : public test::NpuFixture {
protected:
    static Value list() {
        // A new object for each call means that only the process-wide chip map carries over from
        // one call to the next.
        NPU npu;
        npu.setLocalBdfKeys(test::NPU_KEYS);
        EXPECT_TRUE(npu.getAllInfo({}).is_null());
        return npu.items();
    }
    static Value member(const std::string& id) {
        NPU npu;
        npu.setLocalBdfKeys(test::NPU_KEYS);
        EXPECT_TRUE(npu.getAllInfo({id}).is_null()) << id;
        return npu.getJsonInfo();
    }
};

TEST_F(NpuTest, ListWithoutCompressionEnginesBuildsTheChipMapOnce) {
    EXPECT_EQ(list(), (Value{test::NPU0, test::NPU1}));
    // Three chips of the family (the management unit is not one); each looked up once.
    EXPECT_EQ(accelctlCalls("info -m"), 1u);
    for (const char* board : {"info -t board -i 0 -c 0", "info -t board -i 0 -c 1", "info -t board -i 1 -c 0"})
        EXPECT_EQ(accelctlCalls(board), 1u) << board;
    // One listing plus three board queries make 4, so the list causes no other tool call.
    EXPECT_EQ(tools.calls("accelctl").size(), 4u);
    // Asked in upper case on purpose: the map is keyed in lower case and the lookup has to fold
    // the address.
    const auto chip = NPU::chipInfo("0000:3B:00.0");
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->bdf, "0000:3b:00.0");
    EXPECT_EQ(chip->npuId, "0");
    EXPECT_EQ(chip->chipId, "0");
    EXPECT_EQ(chip->chipType, "Virnok");
    EXPECT_EQ(chip->chipName, "310P3");

    // A second list finds its members again through a new object, but the filled map keeps the
    // tool count at 4.
    EXPECT_EQ(list().size(), 2u);
    EXPECT_EQ(tools.calls("accelctl").size(), 4u);
}

TEST_F(NpuTest, NoMembersNoChipMap) {
    NPU npu;
    // No fixture device has this class, so the list stays empty and the condition for building the
    // map is not met.
    npu.setLocalBdfKeys("0x0b40");
    npu.getAllInfo({});
    EXPECT_EQ(npu.items(), Value::array());
    EXPECT_TRUE(tools.calls("accelctl").empty());
    EXPECT_TRUE(NPU::chipMapEmpty());
}

TEST_F(NpuTest, ChipListingFails) {
    tools.fail("accelctl", "info-m", 1);
    // Members come from the PCI tree, so both are listed even though the tool gives no chips.
    EXPECT_EQ(list().size(), 2u);
    EXPECT_TRUE(NPU::chipMapEmpty());
    // Not empty-handed forever: the next list tries again.
    tools.answerFixture("accelctl", "info-m", "accelctl-info-m.txt");
    list();
    EXPECT_FALSE(NPU::chipMapEmpty());
}

TEST_F(NpuTest, MemberFacts) {
    // The list must run first: a member request reads the chip map but does not build it.
    list();
    const Value npu = member(test::NPU0);
    EXPECT_EQ(npu["Id"], test::NPU0);
    // Type and name of the chip joined without a space. They come from the per-chip query, while
    // the board id and the two versions come from the query for the whole card.
    EXPECT_EQ(npu["DriverName"], "Virnok310P3");
    EXPECT_EQ(npu["BoardID"], "0x64");
    EXPECT_EQ(npu["DriverVersion"], "23.0.3");
    EXPECT_EQ(npu["FirmwareVersion"], "7.1.0.5.220");
    EXPECT_EQ(npu["Description"], "Tovane Technologies Co., Ltd. Device d500 (rev 20)");
    EXPECT_EQ(npu["BDF"], "0000:3b:00.0");
    EXPECT_EQ(npu["VendorID"], "0x1f5a");
}

TEST_F(NpuTest, MemberTheChipMapLacks) {
    // Only this chip's query fails; the others are still mapped. The map is then not empty, and
    // this member is left without driver facts.
    tools.fail("accelctl", "board-1-0", 1);
    list();
    const Value npu = member(test::NPU1);
    for (const char* name : {"DriverName", "DriverVersion", "FirmwareVersion", "BoardID"})
        EXPECT_TRUE(npu[name].is_null()) << name;
    // The description comes from lspci and does not depend on the chip map.
    EXPECT_EQ(npu["Description"], "Tovane Technologies Co., Ltd. Device d500 (rev 21)");
}

TEST_F(NpuTest, MemberWithoutDriver) {
    list();
    // Removed after the list, so the chip is in the map and the missing link alone keeps the
    // driver facts null.
    std::filesystem::remove(host.sys() + "/devices/pci0000:00/0000:3a:00.0/0000:3b:00.0/driver");
    const Value npu = member(test::NPU0);
    EXPECT_TRUE(npu["DriverName"].is_null());
    EXPECT_EQ(npu["Description"], "Tovane Technologies Co., Ltd. Device d500 (rev 20)");
}

TEST_F(NpuTest, CompressionEnginesAndUnknownIdsAre404) {
    // In order: a compression engine, a device address without its port, addresses that are not in
    // the tree, and a real port paired with the device below another port.
    for (const char* id : {test::ZIP, "0000:3b:00.0", "0000:99:00.0_0000:9a:00.0", "0000:3a:00.0_0000:86:00.0"}) {
        NPU npu;
        npu.setLocalBdfKeys(test::NPU_KEYS);
        EXPECT_EQ(pairOf(npu.getAllInfo({id})), (ResultPair{404, "The resource does not exist."})) << id;
    }
}

TEST_F(NpuTest, KeptObjectChecksItsMemberOnce) {
    list();
    NPU kept;
    kept.setLocalBdfKeys(test::NPU_KEYS);
    // The first call passes the member check and leaves RootBDF set, which lets the next call on
    // this object skip it.
    EXPECT_TRUE(kept.getDynamicInfo({test::NPU0}).is_null());
    // The device goes; the kept object does not look again.
    host.remove("sys/bus/pci/devices/0000:3b:00.0");
    EXPECT_TRUE(kept.getDynamicInfo({test::NPU0}).is_null());
    EXPECT_EQ(kept.attribute("DriverVersion"), "23.0.3");
    // A new object has no RootBDF yet, so it does look at the device and finds it gone.
    NPU fresh;
    fresh.setLocalBdfKeys(test::NPU_KEYS);
    EXPECT_EQ(pairOf(fresh.getDynamicInfo({test::NPU0})).code, 404);
}

}  // namespace
}  // namespace kelo::Linux

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/RegistryFixture.h"

namespace kelo::Linux {
namespace {

TEST_F(NpuTest, ThroughTheShippedRegistry) {
    registerNpuCollectors();
    kelo::test::loadRegistry(root, *JsonFile::load(root.file("config/ClassMap.ini")),
                             *JsonFile::load(root.file("config/Monitor.ini")));
    // This list also fills the chip map, which the member request below needs for its DriverName.
    EXPECT_EQ(LibAdapter::libTimerInterface("NPU", "All", true), kelo::test::okReply(Value{test::NPU0, test::NPU1}));
    const Value member = LibAdapter::libTimerInterface("NPU", "Dynamic", false, nullptr, nullptr, {test::NPU0});
    ASSERT_EQ(member["status"], 200);
    EXPECT_EQ(member["message"]["DriverName"], "Virnok310P3");
    EXPECT_EQ(member["message"]["Description"], "Tovane Technologies Co., Ltd. Device d500 (rev 20)");
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("NPU", false, {test::ZIP})["status"], 404);
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("NPUSummary", false, {test::NPU0})["status"], 200);
    // The NPUSummary request above started a background refresh; the reset waits for it to end.
    NPUSummary::resetForTest();
    LibAdapter::resetForTest();
}

}  // namespace
}  // namespace kelo::Linux
