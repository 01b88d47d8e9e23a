// The controller's PHYs, the expander walk over the topology and the SMP
// exchange with an expander.
#include "native/libdiskagent/tests/ControllerWorld.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kelo::test;
using nlohmann::json;

constexpr uint32_t kCtrl = kSlotOneCtrl;

// Places an expander at byte offset at of the topology. The PHY count follows from the length of
// phys unless a case sets phyCount itself, as PastTheBuffer does.
json node(uint32_t at, uint64_t sas, json phys, uint8_t kind = 2) {
    return {{"at", at}, {"sas", sas}, {"kind", kind}, {"attrs", 0x11223344}, {"phys", std::move(phys)}};
}
// One PHY entry: the type of the device attached to it and the byte offset of that device's node.
json link(uint8_t type, uint32_t to) { return {{"type", type}, {"node", to}}; }

// The expander list of a topology laid out in a heap buffer of exactly its
// size, so that a read past it shows under ASan.
std::vector<STORELIB_EXPANDER_ENTRY_S> walk(const json& topology, uint32_t size) {
    auto bytes = std::make_unique<uint8_t[]>(size);
    std::memset(bytes.get(), 0, size);
    kelo::fake::ReplyWriter(bytes.get(), size).apply({{"topology", topology}});
    // The list is given its full capacity for the walk and then cut to the number of entries
    // found. With count starting at 0, a walk that finds nothing yields an empty list.
    std::vector<STORELIB_EXPANDER_ENTRY_S> list(STORELIB_EXPANDER_LIST_MAX);
    uint32_t count = 0;
    BuildEXSasAddrList(bytes.get(), size, list.data(), STORELIB_EXPANDER_LIST_MAX, &count);
    list.resize(count);
    return list;
}

// Keeps the order of the walk, so the cases check the sequence as well as the content.
std::vector<uint64_t> addresses(const std::vector<STORELIB_EXPANDER_ENTRY_S>& list) {
    std::vector<uint64_t> out;
    for (const auto& entry : list) out.push_back(entry.sasAddress);
    return out;
}

// size is the length of the buffer in bytes, and expected lists the addresses in the order they
// must be found.
struct TopologyCase {
    const char* name;
    json topology;
    uint32_t size;
    std::vector<uint64_t> expected;
};

class ExpanderWalk : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(ExpanderWalk, Lists) {
    EXPECT_EQ(addresses(walk(GetParam().topology, GetParam().size)), GetParam().expected);
}

// Links of type 2 and 3 are followed, type 1 is not, and an expander is listed once however many
// links reach it. In CascadeBackToA the walk goes from A to B, finds B's link back to 512 already
// listed, then skips A's link to itself. In DepthFirstInPhyOrder B comes before C, though C hangs
// directly off the controller. In the 274-byte buffer a node at 250 has 24 bytes left and is
// listed, while one at 260 has only 14 and is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpanderWalk,
    ::testing::Values(
        TopologyCase{"TypeOneOnly",
                     {{"ctrlPhys", {link(1, 512)}}, {"nodes", {node(512, 0xA, json::array())}}}, 4096, {}},
        TopologyCase{"NoControllerPhys", {{"nodes", {node(512, 0xA, json::array())}}}, 4096, {}},
        TopologyCase{"TwoPhysOneExpander",
                     {{"ctrlPhys", {link(2, 512), link(3, 512)}}, {"nodes", {node(512, 0xA, json::array())}}}, 4096,
                     {0xA}},
        TopologyCase{"CascadeBackToA",
                     {{"ctrlPhys", {link(2, 512)}},
                      {"nodes", {node(512, 0xA, {link(2, 1024), link(3, 512)}), node(1024, 0xB, {link(2, 512)})}}},
                     4096, {0xA, 0xB}},
        TopologyCase{"DepthFirstInPhyOrder",
                     {{"ctrlPhys", {link(2, 512), link(2, 2048)}},
                      {"nodes", {node(512, 0xA, {link(2, 1024)}), node(1024, 0xB, {link(1, 0)}),
                                 node(2048, 0xC, json::array())}}},
                     4096, {0xA, 0xB, 0xC}},
        // A node whose PHY count runs past the buffer and whose entries name
        // offsets beyond it: the entries inside are followed, nothing else.
        TopologyCase{"PastTheBuffer",
                     {{"ctrlPhys", {link(2, 200), link(2, 250), link(2, 0xFFF0)}},
                      {"nodes", {{{"at", 200}, {"sas", 0xA}, {"phyCount", 255}, {"phys", {link(2, 0xFFFF), link(2, 250)}}},
                                 {{"at", 250}, {"sas", 0xB}, {"phyCount", 200}, {"phys", json::array()}}}}},
                     274, {0xA, 0xB}},
        TopologyCase{"NodeHeaderPastTheBuffer", {{"ctrlPhys", {link(2, 260)}}, {"nodes", json::array()}}, 274, {}}),
    [](const ::testing::TestParamInfo<TopologyCase>& info) { return std::string(info.param.name); });

// Checks the fields copied into an entry, then the limit on the number of entries.
TEST(ExpanderWalkFields, EntryAndMaximum) {
    const auto list = walk({{"ctrlPhys", {link(2, 512)}}, {"nodes", {node(512, 0x5000A, {link(1, 0), link(1, 0)}, 7)}}},
                           4096);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].phyCount, 2);
    EXPECT_EQ(list[0].kind, 7);
    const uint32_t attributes = list[0].attributes;  // unaligned in the packed entry
    EXPECT_EQ(attributes, 0x11223344u);

    // A chain of 120 expanders lists 100 at most.
    json nodes = json::array();
    // Nodes lie 64 bytes apart and each links to the next, so the last link, to offset 8192, leads
    // to no node. The limit of 100 is reached long before that.
    for (uint32_t i = 0; i < 120; ++i) nodes.push_back(node(512 + 64 * i, 0x100 + i, {link(2, 512 + 64 * (i + 1))}));
    // The full topology size is needed here. In 4096 bytes only 56 of these nodes would fit, and
    // the end of the buffer would stop the walk before the limit did.
    EXPECT_EQ(walk({{"ctrlPhys", {link(2, 512)}}, {"nodes", nodes}}, STORELIB_TOPOLOGY_SIZE).size(), 100u);
}

// Expander i has 2 + i PHYs, so the counts run from 2 to 7 and each one tells which expander it
// came from. The controller's PHYs link to them in the same order, which fixes their place in the
// list.
json sixExpanders() {
    json nodes = json::array();
    json ctrlPhys = json::array();
    for (uint32_t i = 0; i < 6; ++i) {
        ctrlPhys.push_back(link(2, 512 + 64 * i));
        json phys = json::array();
        for (uint32_t p = 0; p < 2 + i; ++p) phys.push_back(link(1, 0));
        nodes.push_back(node(512 + 64 * i, 0x500000000000A0ull + i, phys));
    }
    return {{"ctrlPhys", ctrlPhys}, {"nodes", nodes}};
}

// The answer has room for five expanders. The sixth, with 7 PHYs, is left out and the call still
// succeeds.
TEST(ControllerLinks, ExpanderListKeepsFive) {
    ControllerWorld world(json::array({reply(1, 6, {{"topology", sixExpanders()}})}));
    EX_PHYLIST_S list;
    // Filled with a non-zero byte first, so that zeros found later must have been written by the
    // call.
    std::memset(&list, 0xAB, sizeof list);
    ASSERT_EQ(disk_get_ad_ex_info(kCtrl, &list), 0);
    EXPECT_EQ(list.ex_cnt, 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(list.ex_phyNumb[i], 2 + i) << i;
    expectFill(list.reserved, 0, 3, 0);
}

// The expander id is an index into the list the walk builds. A is 0 and B, reached through A, is
// 1, so the SMP requests must carry B's address.
TEST(ControllerLinks, ExpanderPhyCountersOverSmp) {
    // Expander B has 3 PHYs; its answers carry big-endian counters.
    const json topology = {{"ctrlPhys", {link(2, 512)}},
                           {"nodes", {node(512, 0xA, {link(2, 1024)}),
                                      node(1024, 0x5000CCA0000000BBull, {link(1, 0), link(1, 0), link(1, 0)})}}};
    // The values are laid down low byte first. 0x04030201 becomes the bytes 01 02 03 04, which
    // read as big-endian give 0x01020304.
    const json counters = {{"bytes", {u32(12, 0x04030201), u32(16, 0x08070605), u32(20, 0x0C0B0A09), u32(24, 0x100F0E0D)}}};
    // The same SMP answer serves each request, so the three entries differ only in their PHY
    // number.
    ControllerWorld world(json::array({reply(1, 6, {{"topology", topology}}), reply(6, 1, counters)}));
    EX_PHYS_ERR_COUNTER_S result;
    std::memset(&result, 0xAB, sizeof result);
    ASSERT_EQ(disk_get_ad_ex_phy_link(kCtrl, 1, &result), 0) << world.world().diskLog();
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.phy_errs[i].ulPhyNumb, i);
        EXPECT_EQ(result.phy_errs[i].ulInvalidDwordCount, 0x01020304u);
        EXPECT_EQ(result.phy_errs[i].ulRunningDisparityErrorCount, 0x05060708u);
        EXPECT_EQ(result.phy_errs[i].ulLossDwordSynchCount, 0x090A0B0Cu);
        EXPECT_EQ(result.phy_errs[i].ulPhyResetProblemCount, 0x0D0E0F10u);
    }
    // The answer has 100 entries. Three are used and the other 97 must be zero.
    expectFill(&result.phy_errs[3], 0, 97 * sizeof(PHY_ERR_COUNTER_S), 0);
    const auto log = world.world().fakeLog();
    // One request goes out per PHY, with the PHY number as the tenth byte of the frame.
    for (const char* phy : {"00", "01", "02"}) {
        const std::string frame = std::string("smp ctrl=0x01000000 sas=0x5000cca0000000bb request=40 11 00 00 00 00 00 00 00 ") +
                                  phy + " 00 00";
        EXPECT_EQ(DiskWorld::count(log, frame), 1u) << frame << "\n" << log;
    }

    // Ids count from 0, so with two expanders 2 is the first one out of range.
    EXPECT_EQ(disk_get_ad_ex_phy_link(kCtrl, 2, &result), DISK_ERR_INVALID_ARG);
    EXPECT_GE(DiskWorld::count(world.world().diskLog(), "Invalid expander id 2, max 2"), 1u);
}

// The expander has 120 PHYs but the answer holds 100. The walk has to stop there, and the count of
// exchanges shows that the other 20 are not even asked for.
TEST(ControllerLinks, ExpanderPhysKeepHundred) {
    json phys = json::array();
    for (int i = 0; i < 120; ++i) phys.push_back(link(1, 0));
    ControllerWorld world(json::array({reply(1, 6, {{"topology", {{"ctrlPhys", {link(2, 512)}}, {"nodes", {node(512, 0xA, phys)}}}}}),
                                       reply(6, 1)}));
    EX_PHYS_ERR_COUNTER_S result;
    ASSERT_EQ(disk_get_ad_ex_phy_link(kCtrl, 0, &result), 0);
    EXPECT_EQ(result.phy_errs[99].ulPhyNumb, 99u);
    EXPECT_EQ(DiskWorld::count(world.world().fakeLog(), "smp ctrl="), 100u);
}

// The expander has two PHYs, yet only one exchange is logged: the first failure ends the loop and
// becomes the result. The controller's own PHYs are treated differently, as ControllerPhyCounters
// shows.
TEST(ControllerLinks, SmpFailureEndsTheWalk) {
    const json topology = {{"ctrlPhys", {link(2, 512)}}, {"nodes", {node(512, 0xA, {link(1, 0), link(1, 0)})}}};
    ControllerWorld world(json::array({reply(1, 6, {{"topology", topology}}), reply(6, 1, {{"status", 0x8001}})}));
    EX_PHYS_ERR_COUNTER_S result;
    EXPECT_EQ(disk_get_ad_ex_phy_link(kCtrl, 0, &result), DISK_ERR_VENDOR);
    EXPECT_EQ(DiskWorld::count(world.world().fakeLog(), "smp ctrl="), 1u);
}

// The condition on the request makes a page answer for its own PHY only. The values also depend on
// the PHY, for example 105, 205, 305 and 405 for PHY 5, so a mixed-up page or field shows at once.
json phyPage(uint32_t phy) {
    // The page sits at 31 of the request; its counters at 12 to 24 of it.
    return dcmd(0x07040000, {{"when", {{{"at", 24}, {"u32", phy}}}},
                             {"bytes", {u32(31 + 12, 100 + phy), u32(31 + 16, 200 + phy), u32(31 + 20, 300 + phy),
                                        u32(31 + 24, 400 + phy)}}});
}

// A page that cannot be read does not fail the call. Its entry stays zero and the PHYs after it
// are still read.
TEST(ControllerLinks, ControllerPhyCounters) {
    // The controller reports 30 PHYs, more than the 24 entries of the answer.
    json replies = json::array({dcmd(0x07010000, {{"bytes", {u32(0, 30)}}})});
    for (uint32_t phy = 0; phy < 30; ++phy) {
        if (phy != 2) replies.push_back(phyPage(phy));  // PHY 2's page cannot be read
    }
    ControllerWorld world(replies);
    AD_PHY_ERR_COUNTERS_S counters;
    std::memset(&counters, 0xAB, sizeof counters);
    ASSERT_EQ(disk_get_ad_phy_link(kCtrl, &counters), 0) << world.world().diskLog();
    EXPECT_EQ(counters.ad_phys, 24u);
    for (uint32_t i = 0; i < 24; ++i) {
        if (i == 2) {
            // Even the PHY number is zero here, so an unread entry does not carry its own index.
            expectFill(&counters.ad_phy_errs[2], 0, sizeof(PHY_ERR_COUNTER_S), 0);
            continue;
        }
        EXPECT_EQ(counters.ad_phy_errs[i].ulPhyNumb, i);
        EXPECT_EQ(counters.ad_phy_errs[i].ulInvalidDwordCount, 100 + i);
        EXPECT_EQ(counters.ad_phy_errs[i].ulRunningDisparityErrorCount, 200 + i);
        EXPECT_EQ(counters.ad_phy_errs[i].ulLossDwordSynchCount, 300 + i);
        EXPECT_EQ(counters.ad_phy_errs[i].ulPhyResetProblemCount, 400 + i);
    }
    // One query for the connections and 24 for the pages, counting the failed one. PHYs 24 to 29
    // are never asked for.
    EXPECT_EQ(DiskWorld::count(world.world().fakeLog(), "type=6 cmd=3 "), 25u);
}

// With no replies set up the first query fails. Without the number of PHYs there is nothing to
// walk, so this failure is returned, unlike that of a single page.
TEST(ControllerLinks, PhyConnectionsFailure) {
    ControllerWorld world(json::array());
    AD_PHY_ERR_COUNTERS_S counters;
    EXPECT_EQ(disk_get_ad_phy_link(kCtrl, &counters), DISK_ERR_VENDOR);
    EXPECT_GE(DiskWorld::count(world.world().diskLog(), "Failed to get phy connection info, ret -8109."), 1u);
}

// The fake has an answer ready for this opcode, so the refusal in slot 1 comes from the agent's
// own check and not from a failed command.
TEST(ControllerLinks, ManufacturingDefaultsOnlyInSlotZero) {
    ControllerWorld world(json::array({dcmd(0x010E0201, {{"bytes", {u64(0, 0x1234)}}})}));
    uint8_t defaults[STORELIB_MFC_DEFAULT_SIZE];
    std::memset(defaults, 0xAB, sizeof defaults);
    EXPECT_EQ(storelib_get_mfc_default(kCtrl, defaults), DISK_ERR_UNSUPPORTED);
    // The buffer is cleared even though the query is refused, so the caller does not read old
    // content.
    expectFill(defaults, 0, sizeof defaults, 0);
}

}  // namespace
