// The vendor queries: the id checks before any command, the status mapping
// and its exceptions, the merged controller list, and the derived queries.
#include "native/libdiskagent/tests/ControllerWorld.h"

#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace kelo::test;
using nlohmann::json;

constexpr uint32_t kCtrl = kSlotOneCtrl;

// Counts commands of types 1 to 9. Type 0, which covers registering and unregistering for events,
// is left out.
size_t commandsSent(DiskWorld& world) { return DiskWorld::count(world.fakeLog(), "type=[1-9] "); }

// Each query gets exactly one bad id, either the controller or the drive, so the refusal can be
// traced to that argument.
TEST(StorelibQueries, IdChecksComeBeforeAnyCommand) {
    ControllerWorld world(json::array());
    // Sets the controller number within slot 1 to 64, giving 0x01000040.
    const uint32_t badCtrl = kCtrl | 64;
    // Setting up the world may send commands of its own, so the checks compare against this count
    // and not against zero.
    const size_t before = commandsSent(world.world());
    uint8_t buffer[STORELIB_ARRAY_INFO_SIZE * 2] = {};
    struct Query {
        const char* name;
        // The queries differ in their parameters. Wrapping each in a call without arguments lets
        // one table and one loop handle them all.
        std::function<int()> run;
    };
    const Query queries[] = {
        {"ctrl_info", [&] { return storelib_get_ctrl_info(badCtrl, buffer); }},
        {"pci_info", [&] { return storelib_get_ctrl_pci_info(badCtrl, buffer); }},
        {"health_status", [&] { return storelib_get_ctrl_health_status(badCtrl, buffer); }},
        {"ld_list", [&] { return storelib_get_ld_list(badCtrl, buffer); }},
        {"ld_info", [&] { return storelib_get_ld_info(badCtrl, 0, buffer); }},
        {"array_info", [&] { return storelib_get_array_info(badCtrl, 0, buffer); }},
        {"ld_distribution", [&] { return storelib_get_ld_distribution(badCtrl, 0, buffer); }},
        {"pd_distribution", [&] { return storelib_get_pd_distribution(badCtrl, buffer); }},
        {"pd_list", [&] { return storelib_get_pd_list(badCtrl, buffer, STORELIB_PD_LIST_SIZE); }},
        {"pd_info", [&] { return storelib_get_pd_info(badCtrl, 0, buffer); }},
        {"pd_info 257", [&] { return storelib_get_pd_info(kCtrl, 257, buffer); }},
        {"led_on", [&] { return storelib_ctrl_pd_locate_led_on(badCtrl, 0, 0); }},
        {"led_off 257", [&] { return storelib_ctrl_pd_locate_led_off(kCtrl, 257); }},
        {"passthru", [&] { return storelib_get_pd_health_passthru(badCtrl, 0, 208, 0, buffer); }},
        {"passthru 257", [&] { return storelib_get_pd_health_passthru(kCtrl, 257, 208, 0, buffer); }},
        {"smart_status", [&] { return storelib_get_pd_get_smart_status(badCtrl, 0); }},
        {"read_smart", [&] { return storelib_get_pd_read_smart(kCtrl, 257, buffer); }},
        {"bbu_status", [&] { return storelib_get_raid_bbu_status(badCtrl, buffer); }},
        {"bbu_design", [&] { return storelib_get_raid_bbu_design_info(badCtrl, buffer); }},
        {"bbu_capacity", [&] { return storelib_get_raid_bbu_capacity_info(badCtrl, buffer); }},
        {"mfc_default", [&] { return storelib_get_mfc_default(badCtrl, buffer); }},
    };
    for (const auto& q : queries) EXPECT_EQ(q.run(), DISK_ERR_INVALID_ARG) << q.name;
    // The count must not have moved after the whole table, which shows that the refusals happened
    // before the vendor library was called.
    EXPECT_EQ(commandsSent(world.world()), before) << world.world().fakeLog();
    EXPECT_GE(DiskWorld::count(world.world().diskLog(), "Invalid ctrl id\\[0x1000040\\]"), 1u);
    EXPECT_GE(DiskWorld::count(world.world().diskLog(), "Invalid pd id\\[0x101\\]"), 1u);
    // 256 passes the check and reaches the library (which does not know it).
    EXPECT_EQ(storelib_get_pd_info(kCtrl, 256, buffer), DISK_ERR_VENDOR);
    // Exactly one more command: drive 256 is the highest id that is let through, and its failure
    // comes from the library.
    EXPECT_EQ(commandsSent(world.world()), before + 1);
}

// An empty rule injects no failure; the outcome then comes from an argument check or from a
// command the fake has no reply for. A null logLine means that no message is checked.
struct StatusCase {
    const char* name;
    json rule;  // status injected for the command
    std::function<int(uint8_t*)> run;
    int expected;
    const char* logLine;
};

class StorelibStatus : public ::testing::TestWithParam<StatusCase> {};

// Runs one query against a world without replies and compares the agent's result, and the log line
// where one is given.
TEST_P(StorelibStatus, Mapping) {
    const auto& c = GetParam();
    ControllerWorld world(json::array());
    // The first list holds replies and stays empty. The second holds the rules that force a status
    // on matching commands.
    world.setReplies(json::array(), json::array({c.rule}));
    // One buffer of the distribution size is shared by the queries of all cases.
    std::vector<uint8_t> buffer(STORELIB_DISTRIBUTION_SIZE);
    EXPECT_EQ(c.run(buffer.data()), c.expected);
    if (c.logLine != nullptr) {
        EXPECT_GE(DiskWorld::count(world.world().diskLog(), c.logLine), 1u) << world.world().diskLog();
    }
}

// A rule without a call number, used where the case sends the command it names and expects it to
// fail.
json failing(int type, int cmd, int status) { return {{"type", type}, {"cmd", cmd}, {"status", status}}; }

// The same vendor status 0x8001 ends up as three different results. Controller info maps it to
// DISK_ERR_VENDOR, the drives of an LD pass it on unchanged, and topology and drive distribution
// report DISK_ERR_TIMEOUT. Callers depend on these exceptions, so a common mapping would change
// what they see. The SMART status query returns 2 for unknown instead of an error code. The SSD
// cache rule also names the opcode, because many queries share type 6 and command 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorelibStatus,
    ::testing::Values(
        StatusCase{"CtrlInfoVendorFailure", failing(1, 0, 0x8001), [](uint8_t* b) { return storelib_get_ctrl_info(kCtrl, b); },
                   DISK_ERR_VENDOR, "SLCMD\\[0x1\\] SL_GET_CTRL_INFO\\[0x0\\] on ctrl\\[0x1000000\\] fail, ret=0x8001"},
        StatusCase{"PdInLdKeepsTheVendorStatus", failing(3, 11, 0x8001),
                   [](uint8_t* b) { return storelib_get_pd_in_ld(kCtrl, 1, b); }, 0x8001, "SL_GET_CTRL_LIST\\[0xb\\] fail"},
        StatusCase{"TopologyFailureIsTimeout", failing(1, 6, 0x8001),
                   [](uint8_t* b) { return TopologyFunc(kCtrl, b, 4096); }, DISK_ERR_TIMEOUT,
                   "Failed to get topology info on ad 0x1000000, ret=0x8001"},
        StatusCase{"PdDistributionFailureIsTimeout", failing(1, 21, 0x8001),
                   [](uint8_t* b) { return storelib_get_pd_distribution(kCtrl, b); }, DISK_ERR_TIMEOUT, nullptr},
        StatusCase{"TopologyLengthZero", json::object(), [](uint8_t* b) { return TopologyFunc(kCtrl, b, 0); },
                   DISK_ERR_INVALID_ARG, nullptr},
        StatusCase{"PdListLength64", json::object(), [](uint8_t* b) { return storelib_get_pd_list(kCtrl, b, 64); },
                   DISK_ERR_INVALID_ARG, "Invalid ctrl id\\[0x1000000\\] or len 64"},
        StatusCase{"PdListNoDrive", json::object(),
                   [](uint8_t* b) { return storelib_get_pd_list(kCtrl, b, STORELIB_PD_LIST_SIZE); }, DISK_ERR_VENDOR,
                   "SL_GET_PD_LIST\\[0x4\\] on ctrl\\[id=0x1000000\\], ret=0x8019"},
        StatusCase{"LedOnFailure", failing(2, 8, 0x8001), [](uint8_t*) { return disk_set_pd_locate_led_on(kCtrl, 3, 0); },
                   DISK_ERR_VENDOR, "storelib_ctrl_pd_locate_led_on failed! ctrl_id=0x1000000, dev_id=3, ret = -8109"},
        StatusCase{"InvalidStpCommand", json::object(),
                   [](uint8_t* b) { return storelib_get_pd_health_passthru(kCtrl, 3, 211, 0, b); }, DISK_ERR_INVALID_ARG,
                   "Invalid command"},
        StatusCase{"SmartStatusUnknownOnFailure", json::object(),
                   [](uint8_t*) { return storelib_get_pd_get_smart_status(kCtrl, 3); }, 2,
                   "Failed to get health status, ctrl_id = 0x1000000, dev_id = 3"},
        StatusCase{"SscdNullAnswer", json::object(),
                   [](uint8_t*) { return storelib_get_sscd_associated_lds(kCtrl, 1, 64, nullptr); }, DISK_ERR_NULL,
                   nullptr},
        StatusCase{"SscdFailureIsVendorFailure", {{"type", 6}, {"cmd", 3}, {"opcode", 0x03100200}, {"status", 0x800C}},
                   [](uint8_t* b) { return storelib_get_sscd_associated_lds(kCtrl, 1, 64, b); }, DISK_ERR_VENDOR,
                   nullptr}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Status 0x801C comes with usable data, so it counts as success and the reply must reach the
// caller's buffer. The byte checked at 100 comes from the fake's pattern.
TEST(StorelibQueries, PartialDistributionIsSuccess) {
    ControllerWorld world(json::array({reply(1, 12, {{"pattern", true}, {"status", 0x801C}})}));
    // From here on this vector hides the reply() helper of the same name, so the world has to be
    // built before it.
    std::vector<uint8_t> reply(STORELIB_DISTRIBUTION_SIZE);
    ASSERT_EQ(storelib_get_ld_distribution(kCtrl, 4, reply.data()), 0);
    EXPECT_EQ(reply[100], p8(100));
    EXPECT_GE(DiskWorld::count(world.world().fakeLog(), "type=1 cmd=12 "), 1u);
}

// The list is ordered by slot and not by when a library was loaded. Slot 5 is started first and
// slot 1 joins later, yet the ids of slot 1 come first. An id is the slot in the top byte plus the
// controller's number, so the second controller of slot 5 is 0x05000001.
TEST(StorelibQueries, ControllerListMergesSlotsInOrder) {
    DiskWorld world;
    world.install("libstorelibit.so");
    world.scenario({{"libstorelibit.so", {{"controllers", 2}}}, {"libstorelibir.so", {{"controllers", 3}}}});
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    world.install("libstorelibir.so");  // slot 1 joins on the next start
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    DISK_ADAPTOR_MAP_S map;
    ASSERT_EQ(disk_get_ad_map(&map), 0);
    ASSERT_EQ(map.ad_cnt, 5u);
    const uint32_t expected[] = {0x01000000, 0x01000001, 0x01000002, 0x05000000, 0x05000001};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(map.ad_id[i], expected[i]) << i;
    // Entries past the count are marked with all bits set, since 0 would not stand out as unused.
    EXPECT_EQ(map.ad_id[5], 0xFFFFFFFFu);
}

// Two libraries with 40 controllers each offer 80 ids for 64 places. All 40 of slot 1 fit and 24
// of slot 5 follow, numbers 0 to 0x17, so 0x05000018 is the first to be dropped.
TEST(StorelibQueries, ControllerListKeepsSixtyFour) {
    DiskWorld world;
    world.install("libstorelibit.so");
    world.scenario({{"libstorelibit.so", {{"controllers", 40}}}, {"libstorelibir.so", {{"controllers", 40}}}});
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    world.install("libstorelibir.so");
    ASSERT_EQ(disk_init(0, world.root().c_str()), 0);
    DISK_ADAPTOR_MAP_S map;
    ASSERT_EQ(disk_get_ad_map(&map), 0);
    EXPECT_EQ(map.ad_cnt, 64u);
    EXPECT_EQ(map.ad_id[63], 0x05000017u);
    EXPECT_EQ(DiskWorld::count(world.diskLog(), "dropping ctrl\\[0x5000018\\] of type 5"), 1u);
}

// An expected size of 0 means that no block size could be found.
struct BlockCase {
    const char* name;
    json replies;
    uint16_t expected;
};

class StorelibBlockSize : public ::testing::TestWithParam<BlockCase> {};

TEST_P(StorelibBlockSize, Rule) {
    ControllerWorld world(GetParam().replies);
    // Starts at a value no case expects, so a result of 0 must have been written by the call.
    uint16_t size = 7;
    storelib_get_ld_block_size(kCtrl, 2, &size);
    EXPECT_EQ(size, GetParam().expected);
}

// Builds the member list of LD 2: a 32-bit count at 0, then one 16-bit drive id every two bytes
// from 4. For {4, 5} that is 2 at offset 0, 4 at offset 4 and 5 at offset 6.
json members(std::vector<uint16_t> ids) {
    json bytes = json::array({u32(0, ids.size())});
    for (size_t i = 0; i < ids.size(); ++i) bytes.push_back(u16(4 + 2 * i, ids[i]));
    return reply(3, 11, {{"ld", 2}, {"bytes", bytes}});
}

// The block size is the 16-bit value at 404 of a drive's info. A drive that can be read but says 0
// leads to 512, while no readable drive at all gives 0. In FirstNonZeroWins the id 0xFFFF yields
// nothing and drive 4 says 0, but neither ends the search. Drive 5 then supplies 4096, and the 520
// of drive 6 is not used.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorelibBlockSize,
    ::testing::Values(
        BlockCase{"AllZeroGive512", json::array({members({4, 5}), reply(2, 0, {{"bytes", {u16(404, 0)}}})}), 512},
        BlockCase{"NoMemberReadable", json::array({members({4, 5})}), 0},
        BlockCase{"MembersUnreadable", json::array(), 0},
        BlockCase{"FirstNonZeroWins",
                  json::array({members({0xFFFF, 4, 5, 6}), reply(2, 0, {{"pd", 4}}),
                               reply(2, 0, {{"pd", 5}, {"bytes", {u16(404, 4096)}}}),
                               reply(2, 0, {{"pd", 6}, {"bytes", {u16(404, 520)}}})}),
                  4096}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(StorelibQueries, BootAndSsdCacheQueries) {
    ControllerWorld world(json::array({dcmd(0x010C0100, {{"bytes", {u8(0, 3)}}}),
                                       dcmd(0x03100200, {{"bytes", {u32(4, 0)}}})}));
    // The controller names LD 3 as its boot drive in a single byte. 0x103 matches because only its
    // low byte, 3, is compared.
    EXPECT_EQ(storelib_get_is_ld_bootable(kCtrl, 0x103), 1);
    EXPECT_EQ(storelib_get_is_ld_bootable(kCtrl, 4), 0);
    uint8_t answer[64] = {};
    EXPECT_EQ(storelib_get_sscd_associated_lds(kCtrl, 1, sizeof answer, answer), 0);
    // The count is at 4 and the ids start at 11. The call returns the count and moves the ids to
    // the front of the caller's buffer, so 7, 8 and 9 land at 0, 1 and 2.
    world.setReplies(json::array({dcmd(0x03100200, {{"bytes", {u32(4, 3), u8(11, 7), u8(12, 8), u8(13, 9)}}})}));
    EXPECT_EQ(storelib_get_sscd_associated_lds(kCtrl, 1, sizeof answer, answer), 3);
    EXPECT_EQ(answer[0], 7);
    EXPECT_EQ(answer[2], 9);
    // More ids than the list holds: refused before the second command.
    world.setReplies(json::array({dcmd(0x03100200, {{"bytes", {u32(4, 0x10000000)}}})}));
    EXPECT_EQ(storelib_get_sscd_associated_lds(kCtrl, 1, sizeof answer, answer), DISK_ERR_MEMCPY);
}

// The SSD cache query is only one part of the LD info. When it fails the rest is still returned as
// a success, and caching is reported as off.
TEST(StorelibQueries, SsdCacheQueryFailureLeavesCachingOff) {
    ControllerWorld world(json::array({
        reply(3, 0, {{"ld", 1}}),
        reply(3, 0, {{"ld", 2}, {"bytes", {u8(47, 1)}}}),
        reply(1, 13, {{"lds", {{{"target", 1}}, {{"target", 2}}}}}),
    }));
    // The replies are the same as before. The call is repeated to add the rule that makes the SSD
    // cache query fail.
    world.setReplies(json::array({reply(3, 0, {{"ld", 1}}), reply(3, 0, {{"ld", 2}, {"bytes", {u8(47, 1)}}}),
                                  reply(1, 13, {{"lds", {{{"target", 1}}, {{"target", 2}}}}})}),
                     json::array({{{"type", 6}, {"cmd", 3}, {"opcode", 0x03100200}, {"status", 0x800C}}}));
    DISK_LD_INFO_S info;
    ASSERT_EQ(disk_get_ld_info(kCtrl, 1, &info), 0);
    EXPECT_EQ(info.ssd_caching_enable, 0);
}

// Feeds each sub-command to the parser with the same starting frame and parameter 9, then checks
// the bytes it changed in the frame and in the record.
TEST(StorelibQueries, StpFramesOfTheSmartSubCommands) {
    uint8_t fis[20] = {};
    uint8_t record[572] = {};
    uint32_t length = 0;
    // command, feature, lbaLow, lbaMid and count are the expected frame bytes 2, 3, 4, 5 and 12.
    // length is the amount of data expected back, and protocol is the number stored at 4 of the
    // record.
    struct Case {
        uint32_t sub;
        uint8_t command, feature, lbaLow, lbaMid, count;
        uint32_t length, protocol;
    };
    // For 208 to 217 the sub-command number is itself the feature byte: 213 is 0xD5. 236 is
    // instead a command of its own, 0xEC, which clears the feature and lbaMid, and 255 stands for
    // feature 0xDA. The parameter 9 reaches lbaLow only for 210, 212 and 213. Protocol 17 goes
    // with 512 bytes of data and 4 with none, except that 255 leaves the protocol at 0.
    const Case cases[] = {{208, 0xB0, 0xD0, 0, 0x4F, 0, 512, 17}, {209, 0xB0, 0xD1, 1, 0x4F, 0, 512, 17},
                          {210, 0xB0, 0xD2, 9, 0x4F, 0, 0, 4},    {212, 0xB0, 0xD4, 9, 0x4F, 0, 0, 4},
                          {213, 0xB0, 0xD5, 9, 0x4F, 1, 512, 17}, {217, 0xB0, 0xD9, 0, 0x4F, 0, 0, 4},
                          {236, 0xEC, 0, 0, 0, 0, 512, 17},       {255, 0xB0, 0xDA, 0, 0x4F, 0, 0, 0}};
    for (const auto& c : cases) {
        // Cleared on each round so that no value from the previous sub-command can pass for a new
        // one. length is not reset, so the parser has to write it even when it is 0, as for 210
        // after 209.
        std::memset(record, 0, sizeof record);
        const uint8_t start[20] = {0x27, 0x80, 0xB0, 0, 0, 0x4F, 0xC2};
        // The frame is restored as well, because 236 overwrites the command and lbaMid bytes that
        // the later 255 expects to find.
        std::memcpy(fis, start, sizeof start);
        ASSERT_EQ(storelib_get_pd_health_passthru_parse_command(c.sub, fis, &length, record, 9), 0) << c.sub;
        EXPECT_EQ(fis[2], c.command) << c.sub;
        EXPECT_EQ(fis[3], c.feature) << c.sub;
        EXPECT_EQ(fis[4], c.lbaLow) << c.sub;
        EXPECT_EQ(fis[5], c.lbaMid) << c.sub;
        EXPECT_EQ(fis[12], c.count) << c.sub;
        EXPECT_EQ(length, c.length) << c.sub;
        uint32_t protocol = 0;
        // The record is a plain byte array without the alignment of a 32-bit value, so the field
        // is copied out and not read through a cast pointer.
        std::memcpy(&protocol, record + 4, sizeof protocol);
        EXPECT_EQ(protocol, c.protocol) << c.sub;
        // Byte 1 of the record is 2 when data is expected and 0 otherwise.
        EXPECT_EQ(record[1], c.length != 0 ? 2 : 0) << c.sub;
    }
}

// The fake keeps the last state of each LED in a file under the controller and drive id, so the
// effect of several calls can be read back at the end.
TEST(StorelibQueries, LocateLedStateFile) {
    ControllerWorld world(json::array());
    // Any such non-zero value means on: the 5 is not passed along, and the file shows parameter 0.
    EXPECT_EQ(disk_set_pd_locate_onoff(kCtrl, 7, 5), 0);
    EXPECT_EQ(disk_set_pd_locate_led_on(kCtrl, 8, 3), 0);
    EXPECT_EQ(disk_set_pd_locate_led_off(kCtrl, 8), 0);
    const auto leds = json::parse(std::ifstream(world.world().root() + "/log/fake_storelib_leds.json"));
    EXPECT_EQ(leds["0x01000000:7"], json({{"on", true}, {"parameter", 0}}));
    EXPECT_EQ(leds["0x01000000:8"], json({{"on", false}, {"parameter", 0}}));
    // The two calls that switch an LED on, for drives 7 and 8, use this command. Switching drive 8
    // off goes through a different one and is not counted.
    EXPECT_EQ(DiskWorld::count(world.world().fakeLog(), "type=2 cmd=8 "), 2u);
}

}  // namespace
