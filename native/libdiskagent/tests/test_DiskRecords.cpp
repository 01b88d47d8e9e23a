// The record fillers: every field against a fixture with a distinct value at
// each source offset, the pre-fill of the bytes no field writes, and the
// derived fields; then the edge cases of the fillers. Each test case runs in
// a process of its own (the library's slots live for the process).
#include "native/libdiskagent/tests/ControllerWorld.h"

#include <functional>
#include <string>

namespace {

using namespace kelo::test;
using nlohmann::json;

// The controller number that the calls pass and that the records must return as ad_id. The two
// slot-zero rows further down pass 0 instead, because controller 0 gets its port address in
// another way.
constexpr uint32_t kCtrl = kSlotOneCtrl;

// Builds the firmware component table. Entries lie 72 bytes apart from offset 184, with the name
// first and the version 8 bytes after it, so entry 3 has its name at 184 + 3 * 72 = 400 and its
// version at 408.
json imageBytes() {
    // Components 0-3 named; a later "APP" overwrites the first.
    json bytes = json::array({textAt(184, "APP"), textAt(192, "app-1"), textAt(256, "BIOS"), textAt(264, "bios-1"),
                              textAt(328, "NVDATA"), textAt(336, "nv-1"), textAt(400, "APP"), textAt(408, "app-2")});
    // Entries 4 to 7 get a name the filler does not look for. The caller lays these bytes over a
    // pattern, which would otherwise show through as component names.
    for (size_t i = 4; i < 8; ++i) bytes.push_back(textAt(184 + 72 * i, "none"));
    return bytes;
}

TEST(DiskRecords, ControllerInfoFields) {
    json ci = imageBytes();
    // Fields that are texts, counts or derived flags need chosen source bytes. Plain copies keep
    // the pattern, so that a read from a wrong offset gives a wrong value.
    for (const auto& item : json::array({u8(39, 3), textAt(1600, "fw-pack-1"), textAt(1344, "Product X"),
                                         textAt(1424, "SN123"), u8(104, 0x12), u8(1456, 0x01), u8(1457, 0x08),
                                         u8(1517, 0x08), u8(1528, 0x20), u8(1568, 0x02), u8(1569, 0x20)})) {
        ci.push_back(item);
    }
    // One call to disk_get_ad_info uses both replies. Without the second it returns
    // DISK_ERR_VENDOR, as the row HealthFailureKeepsTheRest shows.
    ControllerWorld world(json::array({reply(1, 0, {{"pattern", true}, {"bytes", ci}}),
                                       reply(1, 20, {{"pattern", true}})}));
    DISK_ADAPTOR_INFO_S info;
    // The garbage makes the later checks for 0 meaningful: a byte the filler leaves alone would
    // still read 0xAB.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(disk_get_ad_info(kCtrl, &info), 0) << world.world().diskLog();
    // Byte 39 gives the port count, 3, and the addresses follow at 40, 48 and 56. The fourth entry
    // must read 0 although the source pattern goes on at 64, so the copy stops at the count.
    // maintain_pd_fail_history is reduced to 0 or 1, while the neighbouring fields keep their
    // source value.
    expectFields({
        {"ad_id", info.ad_id, kCtrl},
        {"vendor_id", info.vendor_id, p16(0)},
        {"dev_id", info.dev_id, p16(2)},
        {"sub_vendor_id", info.sub_vendor_id, p16(4)},
        {"sub_dev_id", info.sub_dev_id, p16(6)},
        {"bbu_present", info.bbu_present, 1},
        {"portCount", info.portCount, 3},
        {"portAddr0", info.portAddr[0], p64(40)},
        {"portAddr2", info.portAddr[2], p64(56)},
        {"portAddr3", info.portAddr[3], 0},
        {"memory_ecc_bucket_size", info.memory_ecc_bucket_size, p8(1557)},
        {"memory_ce_count", info.memory_ce_count, p16(1492)},
        {"memory_uce_count", info.memory_uce_count, p16(1494)},
        {"memory_ecc_count", info.memory_ecc_count, p16(1524)},
        {"nvram_uce_count", info.nvram_uce_count, p16(2068)},
        {"jbod_enabled", info.jbod_enabled, 1},
        {"memory_size", info.memory_size, p16(1488)},
        {"maintain_pd_fail_history", info.maintain_pd_fail_history, p8(1562) != 0 ? 1u : 0u},
        {"device_interface", info.device_interface, 4},
        {"copyback_enabled", info.copyback_enabled, 1},
        {"smarter_copyback_enabled", info.smarter_copyback_enabled, 1},
        {"cache_pinned", info.cache_pinned, 1},
        {"min_strip", info.min_strip, p8(1512)},
        {"max_strip", info.max_strip, p8(1513)},
        {"ctrl_temperature", info.ctrl_temperature, p8(1994)},
        {"memory_ecc_Bucket_Leak_Rate", info.memory_ecc_Bucket_Leak_Rate, p16(1558)},
        {"supportTemperature", info.supportTemperature, 1},
    });
    EXPECT_STREQ(info.fw_pack_ver, "fw-pack-1");
    EXPECT_STREQ(info.app_image_ver, "app-2");
    EXPECT_STREQ(info.bios_image_ver, "bios-1");
    EXPECT_STREQ(info.nvdata_image_ver, "nv-1");
    EXPECT_STREQ(info.productName, "Product X");
    EXPECT_STREQ(info.serialNo, "SN123");
    // The two numbers are byte offsets in the record, with the end excluded: 273 to 279 here.
    // These gaps belong to no field and show the value the record was filled with before the
    // fields were written, which is 0 for this record.
    expectFill(&info, 273, 280, 0);
    expectFill(&info, 345, 346, 0);
    expectFill(&info, 355, 356, 0);
    expectFill(&info, 481, 488, 0);
}

// Three small fillers share one world, since their replies do not collide. The battery record is
// put together from three replies, (5, 0), (5, 1) and (5, 2), and so the same source offset can
// appear for several fields.
TEST(DiskRecords, PciDriverAndBatteryFields) {
    ControllerWorld world(json::array({
        reply(1, 11, {{"pattern", true}}),
        reply(1, 19, {{"pattern", true}}),
        reply(5, 0, {{"pattern", true}, {"bytes", {u8(0, 2)}}}),
        reply(5, 1, {{"pattern", true}}),
        reply(5, 2, {{"pattern", true}, {"bytes", {textAt(14, "MAKERNAME-LONG"), textAt(26, "DEVNAME-LONG")}}}),
    }));
    // The record is left uninitialised on purpose of no check: reserved must read 0xFF, which the
    // filler has to write itself. The battery record further down uses 0 for its reserved field,
    // so the fill value differs between records.
    DISK_ADAPTOR_PCI_INFO_S pci;
    ASSERT_EQ(disk_get_ad_pci_info(kCtrl, &pci), 0);
    expectFields({{"ad_id", pci.ad_id, kCtrl},
                  {"bus_num", pci.bus_num, p8(0)},
                  {"device_num", pci.device_num, p8(4)},
                  {"function_num", pci.function_num, p8(5)},
                  {"reserved", pci.reserved, 0xFF}});

    MR_DRV_DRIVER_VERSION_S version;
    ASSERT_EQ(disk_get_ad_driver_version(kCtrl, &version), 0);
    // The driver version is a plain copy: byte i of the record equals byte i of the reply, over
    // the whole size of the structure.
    const auto* copied = reinterpret_cast<const uint8_t*>(&version);
    for (size_t i = 0; i < sizeof version; ++i) EXPECT_EQ(copied[i], p8(i)) << "byte " << i;

    DISK_BATTERY_INFO_S battery;
    ASSERT_EQ(disk_get_battery_info(kCtrl, &battery), 0);
    // Design capacity comes from offset 4 of reply (5, 2) and remaining capacity from offset 4 of
    // reply (5, 1), so both expect p16(4). The row BatteryCapacityFailureFillsZeros tells the two
    // sources apart. The current is cast to uint16_t so that a pattern with its top bit set is not
    // sign-extended in the comparison.
    expectFields({
        {"ad_id", battery.ad_id, kCtrl},
        {"battery_type", battery.battery_type, 2},
        {"battery_serial_number", battery.battery_serial_number, p16(10)},
        {"battery_design_capacity", battery.battery_design_capacity, p16(4)},
        {"battery_design_voltage", battery.battery_design_voltage, p16(6)},
        {"battery_current", static_cast<uint16_t>(battery.battery_current), p16(4)},
        {"battery_voltage", battery.battery_voltage, p16(2)},
        {"battery_remaining_capacity", battery.battery_remaining_capacity, p16(4)},
        {"battery_charge_cycle_count", battery.battery_charge_cycle_count, p16(14)},
        {"battery_temperature", battery.battery_temperature, p16(6)},
        {"battery_gas_guage_status", battery.battery_gas_guage_status, p16(32)},
        {"battery_fwstatus", battery.battery_fwstatus, p32(8)},
        {"reserved", battery.reserved, 0},
    });
    // The source texts are longer than their fields and must be cut with room for the terminator.
    // The maker name starts at 14 and the device name at 26, which leaves 12 bytes: 11 characters
    // and the zero. The device name keeps 7 characters and the zero.
    EXPECT_STREQ(battery.battery_manufacturer, "MAKERNAME-L");
    EXPECT_STREQ(battery.battery_devicename, "DEVNAME");
}

TEST(DiskRecords, LogicalDriveFields) {
    // The name has 16 characters and runs right up to the next value at byte 20, so the source
    // holds no terminator within the field. The progress at 280 is 32767, just under half of the
    // 16-bit range, to show that the percentage is cut and not rounded: 49, not 50.
    const json li = {{"ld", 5},
                     {"pattern", true},
                     {"bytes",
                      {textAt(4, "volume-five-long"), u8(37, 2), u8(47, 0), u8(20, 0x15), u8(23, 0x60),
                       u8(21, 3), u8(24, 0), u8(264, 1), u16(280, 32767), u64(256, 1000000)}}};
    // Several result fields need more than the drive's own reply. Drive 6 has byte 47 set, as the
    // cache drive in the row SsdCacheItself has, and the map lists it beside drive 5. Reply (3,
    // 11) names the physical drives 10 and 11, which are then asked for their block size.
    ControllerWorld world(json::array({
        reply(3, 0, li),
        reply(3, 0, {{"ld", 6}, {"bytes", {u8(47, 1)}}}),
        reply(1, 13, {{"lds", {{{"target", 5}, {"state", 3}}, {{"target", 6}, {"state", 3}}}}}),
        reply(3, 11, {{"ld", 5}, {"bytes", {u32(0, 2), u16(4, 10), u16(6, 11)}}}),
        reply(2, 0, {{"pd", 10}, {"bytes", {u16(404, 0)}}}),
        reply(2, 0, {{"pd", 11}, {"bytes", {u16(404, 4096)}}}),
        dcmd(0x010C0100, {{"bytes", {u8(0, 5)}}}),
        dcmd(0x03100200, {{"bytes", {u32(4, 2), u8(11, 9), u8(12, 5)}}}),
    }));
    DISK_LD_INFO_S info;
    // The record starts at zero because this filler uses 0xFF for the bytes it does not set, so
    // the gap checks below fail if the fill is left out.
    std::memset(&info, 0, sizeof info);
    // The number is cut to its low byte: 0x105 reaches the reply for drive 5, and ld_id reads 5.
    ASSERT_EQ(disk_get_ld_info(kCtrl, 0x105, &info), 0) << world.world().diskLog();
    // The size is in KiB: 1000000 blocks of 4096 bytes divided by 1024 give 4000000. The block
    // size comes from drive 11, since drive 10 reports 0 and a 0 must not end up in the result.
    // bgi_enabled is the inverse of noBGI. A span takes 24 source bytes, so the array reference of
    // span 1 is at 80 + 24 = 104, and its state drops the lowest bit of byte 106.
    expectFields({
        {"size", info.size, 4096ull * 1000000 / 1024},
        {"ld_id", info.ld_id, 5},
        {"PRL", info.PRL, p8(32)},
        {"RLQ", info.RLQ, p8(33)},
        {"SRL", info.SRL, p8(34)},
        {"strip_size", info.strip_size, p8(35)},
        {"isConsistent", info.isConsistent, p8(40)},
        {"state", info.state, p8(38)},
        {"init_state", info.init_state, p8(39)},
        {"span_depth", info.span_depth, 2},
        {"noBGI", info.noBGI, 0},
        {"hd_cache_policy", info.hd_cache_policy, p8(22)},
        {"default_read_policy", info.default_read_policy, 1},
        {"default_write_policy", info.default_write_policy, 2},
        {"default_cache_policy", info.default_cache_policy, 1},
        {"current_read_policy", info.current_read_policy, 0},
        {"current_write_policy", info.current_write_policy, 0},
        {"current_cache_policy", info.current_cache_policy, 0},
        {"access_policy", info.access_policy, 2},
        {"consistent_check", info.consistent_check, 1},
        {"bgi_enabled", info.bgi_enabled, 1},
        {"is_sscd", info.is_sscd, 0},
        {"bootable", info.bootable, 1},
        {"reconstruction_process", info.reconstruction_process, 49},
        {"span0.start_block", info.span[0].start_block, p64(64)},
        {"span0.block_num", info.span[0].block_num, p64(72)},
        {"span1.array_ref", info.span[1].array_ref, p16(104)},
        {"span1.span_state", info.span[1].span_state, static_cast<uint8_t>(p8(106) >> 1)},
        {"ssd_caching_enable", info.ssd_caching_enable, 1},
        {"block_size", info.block_size, 4096},
    });
    // The copy keeps 15 characters and ends the text itself.
    EXPECT_STREQ(info.ld_name, "volume-five-lon");
    // The expected 24 bytes are the pattern at source offsets 304 to 327, built in place and
    // compared as one block.
    EXPECT_EQ(std::memcmp(info.wwid_buf, std::vector<uint8_t>([] {
                                             std::vector<uint8_t> v;
                                             for (size_t i = 304; i < 328; ++i) v.push_back(p8(i));
                                             return v;
                                         }())
                                             .data(),
                          24),
              0);
    // Gaps between the fields, with the end offset excluded; they must keep the 0xFF fill.
    expectFill(&info, 34, 36, 0xFF);
    expectFill(&info, 37, 42, 0xFF);
    expectFill(&info, 53, 56, 0xFF);
    expectFill(&info, 60, 64, 0xFF);
    expectFill(&info.span[0].resv, 0, 5, 0xFF);
    // Byte 37 gives a span depth of 2, so the last six of the eight span entries must stay filled.
    // A reader must stop at span_depth, because the remaining entries hold 0xFF and not zeros.
    expectFill(&info.span[2], 0, 6 * sizeof(DISK_LD_INFO_APAN_S), 0xFF);
    expectFill(&info, 257, 258, 0xFF);
    expectFill(&info, 284, 288, 0xFF);
}

// Four list-like records from one world. They have a common shape: the record is filled first,
// then as many entries are written as the reply counts, and the tail keeps its fill.
TEST(DiskRecords, MapsArrayAndDistributionFields) {
    // In the (4, 8) reply the key "ld" carries the array number asked for below. The drive list
    // puts an enclosure, type 13, between the disks, and the last reply lists drive 7 before drive
    // 5, so the right record cannot be found by taking the first.
    ControllerWorld world(json::array({
        reply(1, 13, {{"lds", {{{"target", 3}, {"state", 1}}, {{"target", 7}, {"state", 3}}}}}),
        reply(4, 8, {{"ld", 9}, {"pattern", true}, {"bytes", {u8(8, 3), u32(828, 2)}}}),
        reply(1, 4, {{"pds", {{{"device", 10}, {"encl", 252}, {"enclIndex", 1}, {"slot", 0}},
                              {{"device", 11}, {"encl", 252}, {"enclIndex", 1}, {"slot", 1}},
                              {{"device", 12}, {"encl", 252}, {"enclIndex", 1}, {"slot", 2}},
                              {{"device", 252}, {"type", 13}},
                              {{"device", 14}, {"encl", 252}, {"enclIndex", 2}, {"slot", 4}}}}}),
        reply(1, 12, {{"bytes", {u32(4, 7), u32(40, 5), u32(44, 1), u32(48, 2), u32(52, 3), textAt(56, "sdb")}}}),
    }));
    DISK_LD_MAP_S ldMap;
    ASSERT_EQ(disk_get_ld_map(kCtrl, &ldMap), 0);
    expectFields({{"ld_cnt", ldMap.ld_cnt, 2},
                  {"resv", ldMap.resv, 0xFFFFFFFF},
                  {"ld1.ad_id", ldMap.ld[1].ad_id, kCtrl},
                  {"ld1.ld_id", ldMap.ld[1].ld_id, 7},
                  {"ld1.state", ldMap.ld[1].state, 3},
                  {"ld0.resv", ldMap.ld[0].resv[0], 0xFF}});
    // Two of the 64 entries are in use, and the other 62 keep the fill.
    expectFill(&ldMap.ld[2], 0, 62 * sizeof(DISK_LD_DEDICATE_S), 0xFF);

    DISK_ARRAY_INFO array;
    // The bits from 16 up are dropped: 0x10009 reaches the reply for array 9.
    ASSERT_EQ(disk_get_array_info(kCtrl, 0x10009, &array), 0);
    // The size is the block count at offset 0 shifted right by 11, that is, divided by 2048, which
    // turns 512-byte blocks into MiB. total_blocks and used_blocks are copied without conversion.
    expectFields({{"array_id", array.array_id, p16(10)},
                  {"pd_num", array.pd_num, 3},
                  {"ld_num", array.ld_num, 2},
                  {"total_blocks", array.total_blocks, p64(288)},
                  {"used_blocks", array.used_blocks, p64(296)},
                  {"size", array.size, p64(0) >> 11},
                  {"pd2.device_id", array.pd_conf[2].device_id, p16(48)},
                  {"pd2.seq_num", array.pd_conf[2].seq_num, p16(50)},
                  {"ld1.target_id", array.ld_conf[1].target_id, p8(856)},
                  {"ld1.PRL", array.ld_conf[1].PRL, p8(857)},
                  {"ld1.start_block", array.ld_conf[1].start_block, p64(864)},
                  {"ld1.block_num", array.ld_conf[1].block_num, p64(872)}});
    expectFill(&array, 4, 8, 0xFF);
    // The array record has 32 drive entries and 64 volume entries. With counts of 3 and 2, the
    // last 29 and 62 must be untouched by the copy.
    expectFill(&array.pd_conf[3], 0, 29 * sizeof(DISK_ARRAY_INFO_PD_CONF_S), 0xFF);
    expectFill(&array.ld_conf[0].resv, 0, 6, 0xFF);
    expectFill(&array.ld_conf[2], 0, 62 * sizeof(DISK_ARRAY_INFO_LD_CONF_S), 0xFF);

    DISK_PD_MAP_S pdMap;
    ASSERT_EQ(disk_get_pd_map(kCtrl, &pdMap), 0);
    // An entry keeps its position from the reply, so pd_cnt is the number of disks and not the end
    // of the list. Here the count is 4, yet the fourth disk, 14, is at index 4. A caller that
    // walks the map by pd_cnt alone stops before it and must look past the holes.
    expectFields({{"pd_cnt", pdMap.pd_cnt, 4},
                  {"resv", pdMap.resv, 0},
                  {"index", pdMap.index, 0xFFFFFFFF},
                  {"pd4.ad_id", pdMap.pd[4].ad_id, kCtrl},
                  {"pd4.pd_id", pdMap.pd[4].pd_id, 14},
                  {"pd4.encl_id", pdMap.pd[4].encl_id, 252},
                  {"pd4.ad_index", pdMap.pd[4].ad_index, 0xFFFFFFFF},
                  {"pd4.slot_num", pdMap.pd[4].slot_num, 4},
                  {"pd4.encl_index", pdMap.pd[4].encl_index, 2},
                  {"pd4.reserved", pdMap.pd[4].reserved[1], 0xFF}});
    expectFill(&pdMap.pd[3], 0, sizeof(DISK_PD_DEDICATE_S), 0xFF);  // the enclosure is a hole
    expectFill(&pdMap.pd[5], 0, 59 * sizeof(DISK_PD_DEDICATE_S), 0xFF);

    DISK_LD_DISTRIBUTION_S distribution;
    // This record gets no check of a fill value. The marker ensures that the numbers and the
    // terminated name below were written by the call.
    std::memset(&distribution, 0xEE, sizeof distribution);
    ASSERT_EQ(disk_get_ld_distribution(kCtrl, 5, &distribution), 0);
    // Records are 36 bytes long and start at offset 4, so the second is at 40: drive 5 at 40, the
    // three numbers at 44, 48 and 52, and the name at 56.
    expectFields({{"ld_number", distribution.distribution.ld_number, 5},
                  {"os_drive_number", distribution.os_drive_number, 1},
                  {"os_drive_channel", distribution.os_drive_channel, 2},
                  {"os_drive_channel2", distribution.os_drive_channel2, 3}});
    EXPECT_STREQ(distribution.os_disk_name, "sdb");
}

TEST(DiskRecords, DriveFields) {
    // Byte 189 holds the interface in its high nibble: 0x2F must give intf_type 2, with the low
    // bits ignored. The 0x08 in byte 188 is the bit that makes hotspare_state 2, as the rule test
    // below shows. The progress 32768 is half of the 16-bit range and gives 50.
    const json pi = {{"pd", 10},
                     {"pattern", true},
                     {"bytes", {u8(165, 0), u8(189, 0x2F), u8(188, 0x18), u8(260, 0x02), u16(264, 32768)}}};
    ControllerWorld world(json::array({reply(2, 0, pi)}));
    DISK_PD_INFO_S info;
    std::memset(&info, 0xAB, sizeof info);
    // The drive number is cut below bit 16, so 0x1000A asks for drive 10.
    ASSERT_EQ(disk_get_pd_info(kCtrl, 0x1000A, &info), 0);
    // The size is in bytes here, blocks at 248 times the block size at 404. The inquiry data
    // starts at source offset 4, and the maker is its bytes 8 to 15, hence offsets 12 to 19.
    // rebuild_progress reads 50 while rebuild_state is 0, so the progress must be read together
    // with the state.
    expectFields({
        {"dev_id", info.dev_id, p16(0)},
        {"fw_state", info.fw_state, p16(184)},
        {"size", info.size, p64(248) * p16(404)},
        {"dev_type", info.dev_type, 0},
        {"intf_type", info.intf_type, 2},
        {"media_type", info.media_type, p8(370)},
        {"max_speed", info.max_speed, p8(167)},
        {"link_speed", info.link_speed, p8(187)},
        {"foreign_state", info.foreign_state, 1},
        {"power_state", info.power_state, p8(358)},
        {"hd_no", info.hd_no, p8(259)},
        {"sas_addr0", info.sas_addr[0], p64(200)},
        {"sas_addr1", info.sas_addr[1], p64(208)},
        {"inquiry0", info.inquiry_data[0], p8(4)},
        {"inquiry95", info.inquiry_data[95], p8(99)},
        {"sas_path_count", info.sas_path_count, p8(192)},
        {"rebuild_progress", info.rebuild_progress, 50},
        {"rebuild_state", info.rebuild_state, 0},
        {"patrol_state", info.patrol_state, 1},
        {"hotspare_state", info.hotspare_state, 2},
        {"guid0", info.guid_buf[0], p8(108)},
        {"guid7", info.guid_buf[7], p8(115)},
        {"media_wearout", info.media_wearout, 0},
        {"mediaErrCount", info.mediaErrCount, p32(168)},
        {"otherErrCount", info.otherErrCount, p32(172)},
        {"predFailCount", info.predFailCount, p32(176)},
        {"temperature", info.temperature, p8(402)},
        {"manufacturer0", static_cast<uint8_t>(info.manufacturer[0]), p8(12)},
        {"manufacturer7", static_cast<uint8_t>(info.manufacturer[7]), p8(19)},
        {"blockSize", info.blockSize, p16(404)},
    });
    expectFill(&info, 4, 8, 0);
    expectFill(&info, 24, 32, 0);
    expectFill(&info, 145, 164, 0);
    // The maker field has 64 bytes and the copy takes 8. The zeros after them terminate the text.
    expectFill(&info.manufacturer[8], 0, 56, 0);
    expectFill(&info, 257, 260, 0);

    // The alarm record is filled from the same drive reply as the full record, and coercedSize
    // stays in blocks where size above was multiplied out to bytes.
    DISK_PD_ALARM_INFO_S alarm;
    std::memset(&alarm, 0xAB, sizeof alarm);
    ASSERT_EQ(disk_get_pd_alarm_info(kCtrl, 10, &alarm), 0);
    expectFields({
        {"mediaErrCount", alarm.mediaErrCount, p32(168)},
        {"otherErrCount", alarm.otherErrCount, p32(172)},
        {"predFailCount", alarm.predFailCount, p32(176)},
        {"enclDeviceId", alarm.enclDeviceId, p16(256)},
        {"fwState", alarm.fwState, p16(184)},
        {"isForeign", alarm.isForeign, 1},
        {"powerState", alarm.powerState, p8(358)},
        {"temperature", alarm.temperature, p8(402)},
        {"notCertified", alarm.notCertified, p8(371)},
        {"mediaType", alarm.mediaType, p8(370)},
        {"interfaceType", alarm.interfaceType, p8(401)},
        {"inVD", alarm.inVD, 0},
        {"slotNumber", alarm.slotNumber, p8(259)},
        {"coercedSize", alarm.coercedSize, p64(248)},
    });
}

// The state is chosen by the first rule that applies: bit 0x04 of byte 188 gives 1, bit 0x08 gives
// 2, then bit 0x80 of byte 408 gives 3, then bit 0x01 of byte 409 gives 4, and otherwise 0.
TEST(DiskRecords, HotSpareRule) {
    struct Case {
        uint8_t b188, b408, b409, expected;
    };
    // The first two rows also set the bits of the later rules, which fixes the order of
    // precedence. The last row sets the other seven bits of bytes 408 and 409, and must still give
    // 0.
    const Case cases[] = {{0x04, 0x80, 0x01, 1}, {0x08, 0x80, 0x01, 2}, {0x00, 0x80, 0x01, 3},
                          {0x00, 0x00, 0x01, 4}, {0x00, 0x7F, 0xFE, 0}};
    ControllerWorld world(json::array());
    for (const auto& c : cases) {
        // The scenario is swapped inside one world, because the library keeps its slots for the
        // life of the process.
        world.setReplies(json::array({reply(2, 0, {{"bytes", {u8(188, c.b188), u8(408, c.b408), u8(409, c.b409)}}})}));
        DISK_PD_INFO_S info;
        ASSERT_EQ(disk_get_pd_info(kCtrl, 10, &info), 0);
        EXPECT_EQ(info.hotspare_state, c.expected) << int(c.b188) << " " << int(c.b408) << " " << int(c.b409);
    }
}

// The edge cases of the fillers, one row each.
struct EdgeCase {
    // Becomes part of the generated test name, so it must be unique and made of letters and
    // digits.
    const char* name;
    json replies;
    // Handed to ControllerWorld as its second argument. The rows that set it to true address
    // controller 0 instead of kCtrl.
    bool slotZero;
    // Runs after the world has been built from the replies, and makes the library calls itself.
    std::function<void()> check;
};

class DiskRecordEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(DiskRecordEdges, Row) {
    ControllerWorld world(GetParam().replies, GetParam().slotZero);
    GetParam().check();
}

// Makes drives numbered from 0, with the device number equal to the slot, so the last of 64 is
// device 63.
json pds(size_t count) {
    json list = json::array();
    for (size_t i = 0; i < count; ++i) list.push_back({{"device", i}, {"slot", i}});
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskRecordEdges,
    ::testing::Values(
        EdgeCase{"SixtyFiveDrivesRefused", json::array({reply(1, 4, {{"pds", pds(65)}})}), false,
                 [] {
                     DISK_PD_MAP_S map;
                     // One drive more than the map holds is an error, and no partial list is
                     // given: the map is filled before the count is refused.
                     EXPECT_EQ(disk_get_pd_map(kCtrl, &map), DISK_ERR_INVALID_ARG);
                     expectFill(&map, 0, sizeof map, 0xFF);
                 }},
        EdgeCase{"SixtyFourDrivesFit", json::array({reply(1, 4, {{"pds", pds(64)}})}), false,
                 [] {
                     DISK_PD_MAP_S map;
                     EXPECT_EQ(disk_get_pd_map(kCtrl, &map), 0);
                     EXPECT_EQ(map.pd_cnt, 64u);
                     EXPECT_EQ(map.pd[63].pd_id, 63);
                 }},
        EdgeCase{"EnclosureIsNotADisk", json::array({reply(2, 0, {{"pattern", true}, {"bytes", {u8(165, 13)}}})}),
                 false,
                 [] {
                     DISK_PD_INFO_S info;
                     std::memset(&info, 0xAB, sizeof info);
                     // Device type 13 at byte 165 is refused, and the rest of the reply is a
                     // pattern that must not leak: the record is all zeros.
                     EXPECT_EQ(disk_get_pd_info(kCtrl, 252, &info), DISK_ERR_NOT_DISK);
                     expectFill(&info, 0, sizeof info, 0);
                 }},
        EdgeCase{"SlotZeroWithoutDefaults", json::array({reply(1, 0, {{"bytes", {u8(39, 4)}}}), reply(1, 20)}), true,
                 [] {
                     DISK_ADAPTOR_INFO_S info;
                     EXPECT_EQ(disk_get_ad_info(0, &info), 0);
                     // The reply claims 4 ports at byte 39, but for controller 0 that count is not
                     // used. Without an answer to the extra command the port list is empty, and
                     // the call still succeeds.
                     EXPECT_EQ(info.portCount, 0);
                     EXPECT_EQ(info.portAddr[0], 0u);
                 }},
        EdgeCase{"SlotZeroWithDefaults",
                 json::array({reply(1, 0), reply(1, 20), dcmd(0x010E0201, {{"bytes", {u64(0, 0x500605B0AABBCCDDull)}}})}),
                 true,
                 [] {
                     DISK_ADAPTOR_INFO_S info;
                     EXPECT_EQ(disk_get_ad_info(0, &info), 0);
                     // With the command answered there is one port, whose address is the 64-bit
                     // value at offset 0 of that answer.
                     EXPECT_EQ(info.portCount, 1);
                     EXPECT_EQ(info.portAddr[0], 0x500605B0AABBCCDDull);
                 }},
        EdgeCase{"HealthFailureKeepsTheRest", json::array({reply(1, 0, {{"bytes", {u16(0, 0x1000)}}})}), false,
                 [] {
                     DISK_ADAPTOR_INFO_S info;
                     // An error code does not mean an empty record here: the fields read before
                     // the failing query keep their values.
                     EXPECT_EQ(disk_get_ad_info(kCtrl, &info), DISK_ERR_VENDOR);
                     EXPECT_EQ(info.vendor_id, 0x1000);
                     EXPECT_EQ(info.nvram_uce_count, 0);
                 }},
        EdgeCase{"SsdCacheItself", json::array({reply(3, 0, {{"bytes", {u8(47, 1)}}}), reply(1, 13)}), false,
                 [] {
                     DISK_LD_INFO_S info;
                     EXPECT_EQ(disk_get_ld_info(kCtrl, 2, &info), 0);
                     // The value 255 means that the question has no answer, as distinct from 0 and
                     // 1. It is used here for the cache drive itself.
                     EXPECT_EQ(info.ssd_caching_enable, 255);
                     EXPECT_EQ(info.bootable, 255);  // the boot query is not answered
                 }},
        EdgeCase{"LdMapUnreadable", json::array({reply(3, 0)}), false,
                 [] {
                     DISK_LD_INFO_S info;
                     // The drive map serves a derived field, so losing it costs that field and not
                     // the call.
                     EXPECT_EQ(disk_get_ld_info(kCtrl, 2, &info), 0);
                     EXPECT_EQ(info.ssd_caching_enable, 255);
                 }},
        EdgeCase{"DistributionAbsent", json::array({reply(1, 12, {{"bytes", {u32(4, 5), u32(20, 0)}}})}), false,
                 [] {
                     DISK_LD_DISTRIBUTION_S distribution;
                     std::memset(&distribution, 0xEE, sizeof distribution);
                     // The record for drive 5 exists, but its name at 4 + 16 = 20 is empty, which
                     // counts as not found. The output is written after a match, so the caller's
                     // bytes survive.
                     EXPECT_EQ(disk_get_ld_distribution(kCtrl, 5, &distribution), DISK_ERR_NOT_FOUND);
                     EXPECT_EQ(distribution.os_drive_number, 0xEEEEEEEEu);  // untouched
                 }},
        EdgeCase{"DistributionNameEndsWithTheBuffer",
                 json::array({reply(1, 12, {{"bytes", {u32(4 + 299 * 36, 5), {{"at", 4 + 299 * 36 + 16}, {"fill", 65}, {"count", 20}}}}})}),
                 false,
                 [] {
                     DISK_LD_DISTRIBUTION_S distribution;
                     // Record 299 starts at 4 + 299 * 36 = 10768 and its name at 10784. The 20
                     // letters fill the name up to the record's end at 10804 with no terminator,
                     // so the copy must be bounded by the field and end the text itself.
                     EXPECT_EQ(disk_get_ld_distribution(kCtrl, 5, &distribution), 0);
                     EXPECT_EQ(std::string(distribution.os_disk_name), std::string(20, 'A'));
                 }},
        EdgeCase{"SeventyLogicalDrivesClamped",
                 json::array({reply(1, 13, {{"lds", [] {
                                                json list = json::array();
                                                for (int i = 0; i < 70; ++i) list.push_back({{"target", i}, {"state", 3}});
                                                return list;
                                            }()}})}),
                 false,
                 [] {
                     DISK_LD_MAP_S map;
                     // Unlike the drive map, which refuses 65 entries, this map keeps the first 64
                     // of 70 and reports success.
                     EXPECT_EQ(disk_get_ld_map(kCtrl, &map), 0);
                     EXPECT_EQ(map.ld_cnt, 64u);
                     EXPECT_EQ(map.ld[63].ld_id, 63);
                 }},
        EdgeCase{"BatteryTypeThreeHasNoGauge",
                 json::array({reply(5, 0, {{"bytes", {u8(0, 3), u16(32, 77)}}}), reply(5, 2), reply(5, 1)}), false,
                 [] {
                     DISK_BATTERY_INFO_S info;
                     EXPECT_EQ(disk_get_battery_info(kCtrl, &info), 0);
                     // The reply carries 77 at offset 32, but for battery type 3 that value is
                     // ignored and the field keeps 0xFFFF.
                     EXPECT_EQ(info.battery_gas_guage_status, 0xFFFF);
                 }},
        EdgeCase{"BatteryCapacityFailureFillsZeros",
                 json::array({reply(5, 0, {{"bytes", {u8(0, 1)}}}), reply(5, 2, {{"bytes", {u16(4, 900)}}}),
                              reply(5, 1, {{"pattern", true}, {"status", 0x8001}})}),
                 false,
                 [] {
                     DISK_BATTERY_INFO_S info;
                     // The failing reply also carries a pattern, which must not be copied. Its
                     // fields read 0, the others keep their values, and the call succeeds, so a
                     // remaining capacity of 0 can mean that it was not read.
                     EXPECT_EQ(disk_get_battery_info(kCtrl, &info), 0);
                     EXPECT_EQ(info.battery_design_capacity, 900);
                     EXPECT_EQ(info.battery_remaining_capacity, 0);
                     EXPECT_EQ(info.battery_charge_cycle_count, 0);
                 }},
        EdgeCase{"NullRecords", json::array(), false,
                 [] {
                     // There are no replies in this row, since a null record has to be refused
                     // whatever the controller would answer.
                     EXPECT_EQ(disk_get_ad_map(nullptr), DISK_ERR_NULL);
                     EXPECT_EQ(disk_get_ad_info(kCtrl, nullptr), DISK_ERR_NULL);
                     EXPECT_EQ(disk_get_ld_info(kCtrl, 0, nullptr), DISK_ERR_NULL);
                     EXPECT_EQ(disk_get_pd_map(kCtrl, nullptr), DISK_ERR_NULL);
                     EXPECT_EQ(disk_get_ad_ex_info(kCtrl, nullptr), DISK_ERR_NULL);
                     EXPECT_EQ(disk_get_index_by_wwid(), -1);
                 }}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// Uses DiskWorld directly, so no controller is set up. The map must still be usable after the
// failure: a count of 0 and each identifier at 0xFFFFFFFF.
TEST(DiskRecords, NoControllerAnywhere) {
    DiskWorld world;
    disk_set_timeout_type(STORELIB_MODE_CALLER);
    DISK_ADAPTOR_MAP_S map;
    EXPECT_EQ(disk_get_ad_map(&map), DISK_ERR_FAILED);
    EXPECT_EQ(map.ad_cnt, 0u);
    for (const auto id : map.ad_id) EXPECT_EQ(id, 0xFFFFFFFFu);
    // At least one message, not exactly one, because the search may go through more than one
    // round.
    EXPECT_GE(DiskWorld::count(world.diskLog(), "ERROR! no controller found in this round."), 1u);
}

}  // namespace
