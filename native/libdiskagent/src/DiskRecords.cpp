// The record fillers of the disk access API: controllers, battery, logical
// drives, arrays and drives, each built from the raw vendor replies; and the
// controller-level drive operations (locate LED, controller and expander
// PHY counters, expander list).
#include "native/libdiskagent/src/Internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns raw replies from the storelib calls into the fixed records that callers of the disk API
// pass in. A typical call refuses a null record, presets it, has storelib fill a zeroed buffer,
// and then picks fields out by byte offset through a few small readers. Presets of 0xFF or 0
// decide what a caller sees in slots that were not filled, and list lengths are clipped before
// they index a record. The logical drive query also walks the drive map and other drives' replies
// to work out SSD caching, and both expander queries start from a newly read topology. No state is
// kept between calls here, but storelib has to be loaded first.
constexpr uint32_t kImageComponents = 8;
constexpr uint32_t kImageAt = 184;
constexpr uint32_t kImageSize = 72;
constexpr uint32_t kImageVersionAt = 8;
constexpr uint32_t kMaxPorts = 8;
constexpr uint32_t kMaxSpans = 8;
constexpr uint32_t kMaxArrayPds = 32;
constexpr uint32_t kMaxArrayLds = 64;
constexpr uint32_t kRecordLds = 64;
constexpr uint32_t kRecordPds = 64;
// The distribution reply is scanned as a 4-byte header and 300 entries of 36 bytes, so its buffer
// must hold at least 4 + 300 * 36 = 10804 bytes.
constexpr uint32_t kDistributionEntries = 300;
constexpr uint32_t kDistributionEntrySize = 36;
constexpr uint32_t kRecordCtrlPhys = 24;
constexpr uint32_t kRecordExpanders = 5;
constexpr uint32_t kRecordExpanderPhys = 100;
constexpr uint32_t kSmpRequestSize = 12;
constexpr uint32_t kSmpResponseSize = 1032;

// Copies the bytes out instead of casting the pointer, because a field may sit at an offset
// unsuited to its type. The value is taken in host byte order and nothing checks the range, so
// offset plus sizeof(T) must lie within the reply.
template <typename T>
T at(const uint8_t* reply, uint32_t offset) {
    T value{};
    std::memcpy(&value, reply + offset, sizeof value);
    return value;
}

// Position counts from the least significant bit and must be 0 to 7; for example bit(0x20, 5) is 1
// and bit(0x20, 4) is 0.
uint8_t bit(uint8_t byte, unsigned position) { return static_cast<uint8_t>((byte >> position) & 1u); }

// A text field from a reply: at most count characters of it.
bool copy_text(char* dst, size_t dstSize, const uint8_t* src, size_t count) {
    // Reply text is not assumed to end in a zero, hence the explicit count. Callers turn a false
    // answer into DISK_ERR_STRCPY.
    return strncpy_s(dst, dstSize, reinterpret_cast<const char*>(src), count) == BOUND_EOK;
}

// True means the caller must return at once. The caller passes its own __func__, since using it
// here would put the helper's name in the log.
bool null_record(const void* record, const char* function) {
    if (record != nullptr) return false;
    print_log("disk_so", 40, 1, "%s,%d -> Null pointer detected in %s", function, __LINE__, function);
    return true;
}

// A reply buffer of the heap, freed when it leaves scope unless a timed-out
// command left it to the worker (the queries copy, so ours never goes).
struct Reply {
    // calloc may fail, so bytes has to be tested before use. The zero fill means that fields a
    // short reply does not reach read as 0.
    explicit Reply(size_t size) : bytes(static_cast<uint8_t*>(std::calloc(1, size))) {}
    ~Reply() { std::free(bytes); }
    // A copy would free the same block twice, so copying is ruled out.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    uint8_t* bytes;
};

// Compares only the first prefix characters, so a longer component name starting with the wanted
// text matches too.
bool name_is(const uint8_t* name, const char* wanted, size_t prefix) {
    return std::strncmp(reinterpret_cast<const char*>(name), wanted, prefix) == 0;
}

// Walks the component table, whose entries are 72 bytes apart with the version text 8 bytes in:
// entry 1 has its name at 184 + 72 = 256 and its version at 264. Components with other names are
// skipped, and if two entries map to the same field the later one wins. A version that is not
// present leaves its field empty from the caller's zero fill.
int fill_images(DISK_ADAPTOR_INFO_S* info, const uint8_t* ci) {
    for (uint32_t i = 0; i < kImageComponents; ++i) {
        const uint8_t* name = ci + kImageAt + kImageSize * i;
        const uint8_t* version = name + kImageVersionAt;
        char* target = nullptr;
        size_t room = 0;
        if (name_is(name, "APP", 3)) {
            target = info->app_image_ver;
            room = sizeof info->app_image_ver;
        } else if (name_is(name, "BIOS", 4)) {
            target = info->bios_image_ver;
            room = sizeof info->bios_image_ver;
        } else if (name_is(name, "NVDT", 4) || name_is(name, "NVDATA", 6)) {
            target = info->nvdata_image_ver;
            room = sizeof info->nvdata_image_ver;
        }
        if (target != nullptr && !copy_text(target, room, version, 31)) return DISK_ERR_STRCPY;
    }
    return 0;
}

// Controllers with a non-zero top byte in their id carry the port list in the info reply itself.
// For the others a second query supplies a single address. If that query fails, portCount stays 0
// from the caller's preset and the failure is not passed on.
void fill_ports(uint32_t ctrlId, DISK_ADAPTOR_INFO_S* info, const uint8_t* ci) {
    if ((ctrlId >> 24) != 0) {
        const uint8_t count = ci[39];
        info->portCount = count;
        for (uint32_t i = 0; i < count && i < kMaxPorts; ++i) info->portAddr[i] = at<uint64_t>(ci, 40 + 8 * i);
        return;
    }
    uint8_t defaults[STORELIB_MFC_DEFAULT_SIZE] = {};
    if (storelib_get_mfc_default(ctrlId, defaults) == 0) {
        info->portCount = 1;
        info->portAddr[0] = at<uint64_t>(defaults, 0);
    }
}

// 1 when another logical drive of the controller is an SSD cache serving
// this one, 0 when none is, 255 when the map cannot be read.
uint8_t is_ld_in_SSCDList(uint32_t ctrlId, uint8_t targetId) {
    // The map is read again on each call, and after it one info query goes out for each other
    // listed drive, so the cost grows with the number of drives.
    DISK_LD_MAP_S map;
    const int mapped = disk_get_ld_map(ctrlId, &map);
    if (mapped != 0) {
        DISK_LOG("Failed to get ld map, ret 0x%08x", static_cast<unsigned>(mapped));
        return 255;
    }
    Reply li(STORELIB_LD_INFO_SIZE);
    if (li.bytes == nullptr) return 0;
    for (uint32_t i = 0; i < map.ld_cnt && i < kRecordLds; ++i) {
        const uint8_t other = map.ld[i].ld_id;
        // An id of 255 is what the map's 0xFF preset leaves in an unfilled slot, so it is not a
        // drive to query. The drive being asked about is skipped as well.
        if (other == 255 || other == targetId) continue;
        // The buffer is shared by all rounds, so it is cleared to keep the previous drive's byte
        // 47 from being taken for this one's.
        std::memset(li.bytes, 0, STORELIB_LD_INFO_SIZE);
        // A drive whose info cannot be read is passed over like one that is not a cache; one
        // failed query does not end the search.
        if (storelib_get_ld_info(ctrlId, other, li.bytes) != 0 || li.bytes[47] == 0) continue;
        uint8_t associated[STORELIB_SSCD_LIST_SIZE] = {};
        const int count = storelib_get_sscd_associated_lds(ctrlId, other, sizeof associated, associated);
        // A negative count makes this loop run zero times, so a failed association query simply
        // counts as no match.
        for (int j = 0; j < count; ++j) {
            if (associated[j] == targetId) return 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// The 0xFF preset marks unused id slots, and the count is set to 0 before the query so that a
// failed call reports no controllers instead of an all-ones count.
int disk_get_ad_map(DISK_ADAPTOR_MAP_S* map) {
    if (null_record(map, __func__)) return DISK_ERR_NULL;
    if (memset_s(map, sizeof *map, 0xFF, sizeof *map) != BOUND_EOK) return DISK_ERR_MEMSET;
    map->ad_cnt = 0;
    STORELIB_CTRL_LIST_S list{};
    const int result = storelib_get_ctrl_list(&list);
    if (result < 0) {
        DISK_LOG("Can not get adapter list, ret = %d", result);
        return result;
    }
    map->ad_cnt = list.count;
    for (uint32_t i = 0; i < list.count && i < STORELIB_MAX_CONTROLLERS; ++i) map->ad_id[i] = list.ctrlId[i];
    return 0;
}

// Combines two storelib queries, controller info and then health, with the port and image helpers
// in between. The health query comes last, so when it fails the caller gets an error code along
// with a record that is already mostly filled. Only a zero return means the record is complete.
int disk_get_ad_info(uint32_t ctrlId, DISK_ADAPTOR_INFO_S* info) {
    if (null_record(info, __func__)) return DISK_ERR_NULL;
    if (memset_s(info, sizeof *info, 0, sizeof *info) != BOUND_EOK) return DISK_ERR_MEMSET;
    Reply reply(STORELIB_CTRL_INFO_SIZE);
    if (reply.bytes == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const uint8_t* ci = reply.bytes;
    const int read = storelib_get_ctrl_info(ctrlId, reply.bytes);
    if (read < 0) {
        DISK_LOG("Can not get adapter[0x%x] info, ret = %d", ctrlId, read);
        return read;
    }
    // From here on the fields come from fixed offsets in the reply. The zero fill of the record
    // matters to the helpers below, which leave fields alone when they have nothing to store.
    info->bbu_present = bit(ci[1456], 0);
    info->ad_id = ctrlId;
    info->vendor_id = at<uint16_t>(ci, 0);
    info->dev_id = at<uint16_t>(ci, 2);
    info->sub_vendor_id = at<uint16_t>(ci, 4);
    info->sub_dev_id = at<uint16_t>(ci, 6);
    fill_ports(ctrlId, info, ci);
    info->memory_ecc_bucket_size = ci[1557];
    info->memory_ce_count = at<uint16_t>(ci, 1492);
    info->memory_uce_count = at<uint16_t>(ci, 1494);
    info->memory_ecc_count = at<uint16_t>(ci, 1524);
    info->memory_size = at<uint16_t>(ci, 1488);
    info->memory_ecc_Bucket_Leak_Rate = at<uint16_t>(ci, 1558);
    info->maintain_pd_fail_history = ci[1562] != 0 ? 1 : 0;
    info->device_interface = static_cast<uint8_t>(disk_get_device_interface(ci));
    if (!copy_text(info->fw_pack_ver, sizeof info->fw_pack_ver, ci + 1600, 95)) return DISK_ERR_STRCPY;
    const int images = fill_images(info, ci);
    if (images != 0) return images;
    if (!copy_text(info->productName, sizeof info->productName, ci + 1344, 79) ||
        !copy_text(info->serialNo, sizeof info->serialNo, ci + 1424, 31)) {
        return DISK_ERR_STRCPY;
    }
    // The reply's bit has the opposite sense to the record's field: a clear bit gives 1, a set bit
    // gives 0. The next flag, from the same byte, is copied without inversion.
    info->copyback_enabled = bit(ci[1568], 0) == 0 ? 1 : 0;
    info->smarter_copyback_enabled = bit(ci[1568], 1);
    info->jbod_enabled = bit(ci[1569], 5);
    info->cache_pinned = bit(ci[1528], 5);
    info->min_strip = ci[1512];
    info->max_strip = ci[1513];
    info->ctrl_temperature = static_cast<uint8_t>(disk_get_device_temperature(ci));
    info->supportTemperature = bit(ci[1517], 3);
    Reply health(STORELIB_CTRL_HEALTH_SIZE);
    if (health.bytes == nullptr) return DISK_ERR_NULL;
    const int healthRead = storelib_get_ctrl_health_status(ctrlId, health.bytes);
    if (healthRead != 0) return healthRead;
    info->nvram_uce_count = at<uint16_t>(health.bytes, 2068);
    return 0;
}

// Fields not written here keep 0xFF, which tells them apart from a real 0, a valid bus, device or
// function number. On success the library's own non-negative answer is returned, so callers should
// test for a negative value.
int disk_get_ad_pci_info(uint32_t ctrlId, DISK_ADAPTOR_PCI_INFO_S* info) {
    if (null_record(info, __func__)) return DISK_ERR_NULL;
    if (memset_s(info, sizeof *info, 0xFF, sizeof *info) != BOUND_EOK) return DISK_ERR_MEMSET;
    uint8_t reply[STORELIB_PCI_INFO_SIZE] = {};
    const int read = storelib_get_ctrl_pci_info(ctrlId, reply);
    if (read < 0) {
        DISK_LOG("Can not get adapter list, ret = %d", read);
        return read;
    }
    info->ad_id = ctrlId;
    info->bus_num = reply[0];
    info->device_num = reply[4];
    info->function_num = reply[5];
    return read;
}

// Storelib writes straight into the caller's record, with no buffer in between. Any non-negative
// answer is reduced to 0.
int disk_get_ad_driver_version(uint32_t ctrlId, MR_DRV_DRIVER_VERSION_S* version) {
    if (null_record(version, __func__)) return DISK_ERR_NULL;
    if (memset_s(version, sizeof *version, 0, sizeof *version) != BOUND_EOK) return DISK_ERR_MEMSET;
    const int read = storelib_get_controller_driver_version(ctrlId, version);
    if (read < 0) {
        DISK_LOG("storelib_get_controller_driver_version failed!");
        return read;
    }
    return 0;
}

// Uses three replies with different weight. A non-zero status answer or a negative design answer
// ends the call, while a failed capacity read costs only the capacity fields.
int disk_get_battery_info(uint32_t ctrlId, DISK_BATTERY_INFO_S* info) {
    if (null_record(info, __func__)) return DISK_ERR_NULL;
    if (memset_s(info, sizeof *info, 0, sizeof *info) != BOUND_EOK) return DISK_ERR_MEMSET;
    uint8_t status[STORELIB_BBU_STATUS_SIZE] = {};
    uint8_t design[STORELIB_BBU_DESIGN_SIZE] = {};
    uint8_t capacity[STORELIB_BBU_CAPACITY_SIZE] = {};
    const int statusRead = storelib_get_raid_bbu_status(ctrlId, status);
    if (statusRead != 0) return statusRead;
    const int designRead = storelib_get_raid_bbu_design_info(ctrlId, design);
    if (designRead < 0) {
        DISK_LOG("Can not get adapter[0x%x] bbu_design_info, ret = %d", ctrlId, designRead);
        return designRead;
    }
    const int capacityRead = storelib_get_raid_bbu_capacity_info(ctrlId, capacity);
    if (capacityRead < 0) {
        // Kept on purpose: the rest of the battery still reports.
        DISK_LOG("Can not get adapter[0x%x] rain_bbu_capacity_info, ret = %d", ctrlId, capacityRead);
        // Drops whatever a failed read may have left behind, so that remaining capacity and charge
        // cycle count are reported as 0 and not as half a reply.
        std::memset(capacity, 0, sizeof capacity);
    }
    if (!copy_text(info->battery_manufacturer, sizeof info->battery_manufacturer, design + 14, 11) ||
        !copy_text(info->battery_devicename, sizeof info->battery_devicename, design + 26, 7)) {
        return DISK_ERR_STRCPY;
    }
    info->ad_id = ctrlId;
    info->battery_type = status[0];
    info->battery_serial_number = at<uint16_t>(design, 10);
    info->battery_design_capacity = at<uint16_t>(design, 4);
    info->battery_design_voltage = at<uint16_t>(design, 6);
    // Read as signed, unlike the voltage beside it, so a current can be negative: the bytes for
    // 0xFFFF give -1.
    info->battery_current = at<int16_t>(status, 4);
    info->battery_voltage = at<uint16_t>(status, 2);
    info->battery_remaining_capacity = at<uint16_t>(capacity, 4);
    info->battery_charge_cycle_count = at<uint16_t>(capacity, 14);
    info->battery_temperature = at<uint16_t>(status, 6);
    // Only battery types 1 and 2 have this status word read from the reply. Other types report
    // 0xFFFF, so a reader has to check for that value before looking at single bits.
    info->battery_gas_guage_status =
        info->battery_type == 1 || info->battery_type == 2 ? at<uint16_t>(status, 32) : uint16_t{0xFFFF};
    info->battery_fwstatus = at<uint32_t>(status, 8);
    return 0;
}

// The count is stored last, so after a failed query ld_cnt still holds the all-ones preset.
// Callers must check the return value before looping over the map, as is_ld_in_SSCDList does.
int disk_get_ld_map(uint32_t ctrlId, DISK_LD_MAP_S* map) {
    if (null_record(map, __func__)) return DISK_ERR_NULL;
    if (memset_s(map, sizeof *map, 0xFF, sizeof *map) != BOUND_EOK) return DISK_ERR_MEMSET;
    Reply list(STORELIB_LD_LIST_SIZE);
    if (list.bytes == nullptr) return DISK_ERR_NULL;
    const int read = storelib_get_ld_list(ctrlId, list.bytes);
    if (read < 0) {
        DISK_LOG("Can not get ld list on adapter[0x%x], ret = %d", ctrlId, read);
        return read;
    }
    uint32_t count = at<uint32_t>(list.bytes, 0);
    // Clipping comes before the loop because count bounds the writes into the record as well as
    // the reads from the reply. With 70 drives listed, the first 64 are kept and ld_cnt says 64.
    if (count > kRecordLds) {
        DISK_LOG("Too many ld[%u] on adapter[0x%x], keep %u", count, ctrlId, kRecordLds);
        count = kRecordLds;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are 16 bytes long after an 8-byte header, so entry 3 starts at 8 + 48 = 56.
        const uint8_t* entry = list.bytes + 8 + 16 * i;
        map->ld[i].ad_id = ctrlId;
        map->ld[i].ld_id = entry[0];
        map->ld[i].state = entry[4];
    }
    map->ld_cnt = count;
    return 0;
}

// Looks up one drive in a table covering the whole controller. The record is not preset here: if
// no entry matches, or the name cannot be copied, it keeps what the caller had in it.
int disk_get_ld_distribution(uint32_t ctrlId, uint32_t targetId, DISK_LD_DISTRIBUTION_S* distribution) {
    if (null_record(distribution, __func__)) return DISK_ERR_NULL;
    Reply reply(STORELIB_DISTRIBUTION_SIZE);
    if (reply.bytes == nullptr) return DISK_ERR_NULL;
    const uint8_t target = static_cast<uint8_t>(targetId);
    const int read = storelib_get_ld_distribution(ctrlId, target, reply.bytes);
    if (read != 0) {
        DISK_LOG("Can not get LD[ad=0x%x, id=%hhu] distribution, ret = %d", ctrlId, target, read);
        return read;
    }
    for (uint32_t i = 0; i < kDistributionEntries; ++i) {
        const uint8_t* entry = reply.bytes + 4 + kDistributionEntrySize * i;
        // Compares against the target after it was cut to 8 bits, the same value the query used.
        // An entry whose first four name bytes are all zero has no disk name and is passed over,
        // even if its number matches, which matters for target 0 in a zeroed table.
        if (at<uint32_t>(entry, 0) != target || at<uint32_t>(entry, 16) == 0) continue;
        // Bounded by the entry: the name may fill its 20 bytes without an end.
        char name[sizeof distribution->os_disk_name] = {};
        // The name goes into a local first, so a failed copy returns before any field of the
        // caller's record has changed.
        if (!copy_text(name, sizeof name, entry + 16, kDistributionEntrySize - 16)) return DISK_ERR_STRCPY;
        distribution->distribution.ld_number = target;
        distribution->os_drive_number = at<uint32_t>(entry, 4);
        distribution->os_drive_channel = at<uint32_t>(entry, 8);
        distribution->os_drive_channel2 = at<uint32_t>(entry, 12);
        std::memcpy(distribution->os_disk_name, name, sizeof name);
        return 0;
    }
    return DISK_ERR_NOT_FOUND;
}

// The main reply supplies most fields; block size, the bootable flag and the caching state take
// further queries. Only the main query's failure is returned, so a zero result does not vouch for
// the values from the others.
int disk_get_ld_info(uint32_t ctrlId, uint32_t targetId, DISK_LD_INFO_S* info) {
    if (null_record(info, __func__)) return DISK_ERR_NULL;
    if (memset_s(info, sizeof *info, 0xFF, sizeof *info) != BOUND_EOK) return DISK_ERR_MEMSET;
    Reply reply(STORELIB_LD_INFO_SIZE);
    if (reply.bytes == nullptr) return DISK_ERR_NULL;
    const uint8_t* li = reply.bytes;
    const uint8_t target = static_cast<uint8_t>(targetId);
    const int read = storelib_get_ld_info(ctrlId, target, reply.bytes);
    if (read < 0) {
        DISK_LOG("Can not get LD[ad=0x%x, id=%hhu] info, ret = %d", ctrlId, target, read);
        return read;
    }
    info->ld_id = target;
    if (memcpy_s(info->wwid_buf, sizeof info->wwid_buf, li + 304, sizeof info->wwid_buf) != BOUND_EOK) {
        return DISK_ERR_MEMCPY;
    }
    if (!copy_text(info->ld_name, sizeof info->ld_name, li + 4, 15)) return DISK_ERR_STRCPY;
    storelib_get_ld_block_size(ctrlId, target, &info->block_size);
    // Block size times block count, divided by 1024. With 512-byte blocks and a count of 2097152
    // this gives 1048576, that is 1 GiB counted in KiB. The cast makes the product 64 bits wide,
    // and the block size has to be fetched first.
    info->size = static_cast<uint64_t>(info->block_size) * at<uint64_t>(li, 256) / 1024;
    info->PRL = li[32];
    info->RLQ = li[33];
    info->SRL = li[34];
    info->strip_size = li[35];
    info->isConsistent = li[40];
    info->state = li[38];
    info->init_state = li[39];
    info->span_depth = li[37];
    info->noBGI = li[24];
    info->hd_cache_policy = li[22];
    // One policy byte is decoded three ways, for read, write and cache policy. Byte 20 holds the
    // defaults and byte 23 the current settings, so the two sets can differ.
    info->default_read_policy = get_read_cache_policy(li[20]);
    info->default_write_policy = get_write_cache_policy(li[20]);
    info->default_cache_policy = get_cache_policy(li[20]);
    info->current_read_policy = get_read_cache_policy(li[23]);
    info->current_write_policy = get_write_cache_policy(li[23]);
    info->current_cache_policy = get_cache_policy(li[23]);
    info->access_policy = get_access_policy(li[21]);
    info->bootable = static_cast<uint8_t>(storelib_get_is_ld_bootable(ctrlId, target));
    info->consistent_check = bit(li[264], 0);
    info->bgi_enabled = li[24] != 1 ? 1 : 0;
    info->is_sscd = li[47];
    // Scales 0..65535 to whole percent, rounding down: 32768 gives 3276800 / 65535 = 50, and 65535
    // gives exactly 100. The 16-bit value is widened before the multiplication.
    info->reconstruction_process = static_cast<uint32_t>(at<uint16_t>(li, 280)) * 100 / 65535;
    // Spans are 24 bytes each from offset 64, so eight of them end at 64 + 192 = 256, just where
    // the block count read above begins. The limit of eight therefore keeps both the record and
    // the reply layout intact. Unused spans keep their 0xFF preset.
    for (uint32_t i = 0; i < info->span_depth && i < kMaxSpans; ++i) {
        const uint32_t span = 64 + 24 * i;
        info->span[i].start_block = at<uint64_t>(li, span);
        info->span[i].block_num = at<uint64_t>(li, span + 8);
        info->span[i].array_ref = at<uint16_t>(li, span + 16);
        // The lowest bit of the byte is not part of the state, so it is shifted out: 0x07 becomes
        // 3.
        info->span[i].span_state = static_cast<uint8_t>(li[span + 18] >> 1);
    }
    // A cache drive is not looked up itself and gets 255, which also saves the walk over the other
    // drives. The same 255 appears when the map could not be read, so is_sscd is needed to tell
    // the two apart.
    info->ssd_caching_enable = info->is_sscd != 0 ? 255 : is_ld_in_SSCDList(ctrlId, target);
    return 0;
}

int disk_get_array_info(uint32_t ctrlId, uint32_t arrayRef, DISK_ARRAY_INFO* info) {
    if (null_record(info, __func__)) return DISK_ERR_NULL;
    if (memset_s(info, sizeof *info, 0xFF, sizeof *info) != BOUND_EOK) return DISK_ERR_MEMSET;
    Reply reply(STORELIB_ARRAY_INFO_SIZE);
    if (reply.bytes == nullptr) return DISK_ERR_NULL;
    const uint8_t* ai = reply.bytes;
    const uint16_t ref = static_cast<uint16_t>(arrayRef);
    const int read = storelib_get_array_info(ctrlId, ref, reply.bytes);
    if (read < 0) {
        DISK_LOG("Can not get array[ad=0x%x, id=%hu] info, ret=%d", ctrlId, ref, read);
        return read;
    }
    info->array_id = at<uint16_t>(ai, 10);
    info->pd_num = ai[8];
    info->ld_num = static_cast<uint8_t>(at<uint32_t>(ai, 828));
    info->total_blocks = at<uint64_t>(ai, 288);
    info->used_blocks = at<uint64_t>(ai, 296);
    // Divides the block count by 2048, which is MiB when blocks are 512 bytes: 4194304 blocks give
    // 2048.
    info->size = at<uint64_t>(ai, 0) >> 11;
    // Drive entries take 8 bytes from offset 32, so 32 of them end at 288, where total_blocks
    // starts. Reading past the limit would take block counts for drive ids.
    for (uint32_t i = 0; i < info->pd_num && i < kMaxArrayPds; ++i) {
        info->pd_conf[i].device_id = at<uint16_t>(ai, 32 + 8 * i);
        info->pd_conf[i].seq_num = at<uint16_t>(ai, 34 + 8 * i);
    }
    for (uint32_t j = 0; j < info->ld_num && j < kMaxArrayLds; ++j) {
        const uint32_t ld = 832 + 24 * j;
        info->ld_conf[j].target_id = ai[ld];
        info->ld_conf[j].PRL = ai[ld + 1];
        info->ld_conf[j].start_block = at<uint64_t>(ai, ld + 8);
        info->ld_conf[j].block_num = at<uint64_t>(ai, ld + 16);
    }
    return read;
}

// Each listed drive is stored at the index it has in the reply. A skipped entry leaves its slot at
// the 0xFF preset, and pd_cnt counts the slots that were filled.
int disk_get_pd_map(uint32_t ctrlId, DISK_PD_MAP_S* map) {
    if (null_record(map, __func__)) return DISK_ERR_NULL;
    if (memset_s(map, sizeof *map, 0xFF, sizeof *map) != BOUND_EOK) return DISK_ERR_MEMSET;
    Reply list(STORELIB_PD_LIST_SIZE);
    if (list.bytes == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const uint32_t length = STORELIB_PD_LIST_SIZE;
    // The buffer's size goes into its first four bytes before the query, so this must come after
    // the allocation and before the call. The number of entries is then read from offset 4, not 0.
    std::memcpy(list.bytes, &length, sizeof length);
    const int read = storelib_get_pd_list(ctrlId, list.bytes, STORELIB_PD_LIST_SIZE);
    if (read < 0) {
        DISK_LOG("Cannot get pd list on adapter[0x%x], ret = %d", ctrlId, read);
        return read;
    }
    const uint32_t listed = at<uint32_t>(list.bytes, 4);
    uint32_t filled = 0;
    for (uint32_t i = 0; i < listed && i < kRecordPds; ++i) {
        const uint8_t* entry = list.bytes + 8 + 24 * i;
        if (entry[6] != 0) continue;  // not a disk: a hole
        DISK_PD_DEDICATE_S& pd = map->pd[i];
        pd.ad_id = ctrlId;
        pd.pd_id = at<uint16_t>(entry, 0);
        pd.encl_id = at<uint16_t>(entry, 2);
        pd.slot_num = entry[5];
        pd.encl_index = entry[4];
        ++filled;
    }
    map->pd_cnt = filled;
    map->resv = 0;
    return 0;
}

// Reads the drive's reply, refuses anything that is not a disk, and fills the record from fixed
// offsets. Further queries follow only for some spun-up drives. Device ids are cut to 16 bits, so
// 0x10005 addresses device 5.
int disk_get_pd_info(uint32_t ctrlId, uint32_t deviceId, DISK_PD_INFO_S* info) {
    if (null_record(info, __func__)) return DISK_ERR_NULL;
    if (memset_s(info, sizeof *info, 0, sizeof *info) != BOUND_EOK) return DISK_ERR_MEMSET;
    uint8_t pi[STORELIB_PD_INFO_SIZE] = {};
    const int read = storelib_get_pd_info(ctrlId, deviceId & 0xFFFF, pi);
    if (read != 0) return read;
    // Returns before any field is stored, so the caller sees a zeroed record with this error. It
    // also means dev_type below is 0 whenever the call succeeds.
    if (pi[165] != 0) return DISK_ERR_NOT_DISK;
    if (memcpy_s(info->guid_buf, sizeof info->guid_buf, pi + 108, sizeof info->guid_buf) != BOUND_EOK) {
        return DISK_ERR_MEMCPY;
    }
    info->dev_id = at<uint16_t>(pi, 0);
    info->fw_state = at<uint16_t>(pi, 184);
    info->blockSize = at<uint16_t>(pi, 404);
    // Here the count is turned into bytes, so blockSize has to be set on the line before.
    // disk_get_pd_alarm_info reports the same reply field as a plain block count.
    info->size = at<uint64_t>(pi, 248) * info->blockSize;
    info->dev_type = pi[165];
    // The interface type is the upper half of the byte: 0x30 gives 3. The tests further down
    // compare against this shifted value.
    info->intf_type = static_cast<uint8_t>(pi[189] >> 4);
    info->media_type = pi[370];
    info->max_speed = pi[167];
    info->link_speed = pi[187];
    info->foreign_state = bit(pi[188], 4);
    info->power_state = pi[358];
    info->hd_no = pi[259];
    info->sas_addr[0] = at<uint64_t>(pi, 200);
    info->sas_addr[1] = at<uint64_t>(pi, 208);
    info->sas_path_count = pi[192];
    info->temperature = pi[402];
    // The manufacturer lies 8 bytes into the inquiry data, where a standard SCSI inquiry keeps its
    // 8-character vendor field. For SATA drives the name may be replaced below.
    if (memcpy_s(info->inquiry_data, sizeof info->inquiry_data, pi + 4, sizeof info->inquiry_data) != BOUND_EOK ||
        memcpy_s(info->manufacturer, sizeof info->manufacturer, pi + 12, 8) != BOUND_EOK) {
        return DISK_ERR_MEMCPY;
    }
    info->mediaErrCount = at<uint32_t>(pi, 168);
    info->otherErrCount = at<uint32_t>(pi, 172);
    info->predFailCount = at<uint32_t>(pi, 176);
    // Every product of a 16-bit value and 100 is exact in a float, and the cast drops the
    // fraction: 32768 gives 50 and 65535 gives 100.
    info->rebuild_progress = static_cast<uint32_t>(static_cast<float>(at<uint16_t>(pi, 264)) * 100.0f / 65535.0f);
    info->rebuild_state = bit(pi[260], 0);
    info->patrol_state = bit(pi[260], 1);
    // The flags are tested in a fixed order and the first one set decides, so a drive with both
    // bit 2 and bit 3 set reports 1. With none set the state stays 0 from the zero fill.
    if (bit(pi[188], 2) != 0) {
        info->hotspare_state = 1;
    } else if (bit(pi[188], 3) != 0) {
        info->hotspare_state = 2;
    } else if (bit(pi[408], 7) != 0) {
        info->hotspare_state = 3;
    } else if (bit(pi[409], 0) != 0) {
        info->hotspare_state = 4;
    }
    // Only a drive that is spun up is asked for more.
    if (info->power_state == 0) {
        const uint32_t device = deviceId & 0xFFFF;
        if (info->intf_type == 2 && info->media_type == 1) {
            info->media_wearout = static_cast<uint8_t>(storelib_get_ssd_media_wearout(ctrlId, device));
        } else if (info->intf_type == 3) {
            const char* name = storelib_get_pd_sata_manufacturer(ctrlId, device);
            // A null name is no error: the vendor text taken from the inquiry data stays in place.
            if (name != nullptr && strcpy_s(info->manufacturer, sizeof info->manufacturer, name) != BOUND_EOK) {
                return DISK_ERR_STRCPY_UNLIMITED;
            }
        }
    }
    return 0;
}

// A smaller record from the same drive query as disk_get_pd_info, with the same offsets for the
// counters and state. It has no device type check, so other devices are reported as well, and it
// sends no follow-up queries.
int disk_get_pd_alarm_info(uint32_t ctrlId, uint32_t deviceId, DISK_PD_ALARM_INFO_S* info) {
    if (null_record(info, __func__)) return DISK_ERR_NULL;
    if (memset_s(info, sizeof *info, 0, sizeof *info) != BOUND_EOK) return DISK_ERR_MEMSET;
    uint8_t pi[STORELIB_PD_INFO_SIZE] = {};
    const int read = storelib_get_pd_info(ctrlId, deviceId & 0xFFFF, pi);
    if (read != 0) return read;
    info->mediaErrCount = at<uint32_t>(pi, 168);
    info->otherErrCount = at<uint32_t>(pi, 172);
    info->predFailCount = at<uint32_t>(pi, 176);
    info->enclDeviceId = at<uint16_t>(pi, 256);
    info->fwState = at<uint16_t>(pi, 184);
    info->isForeign = bit(pi[188], 4);
    info->powerState = pi[358];
    info->temperature = pi[402];
    info->notCertified = pi[371];
    info->mediaType = pi[370];
    info->interfaceType = pi[401];
    info->inVD = bit(pi[188], 1);
    info->slotNumber = pi[259];
    info->coercedSize = at<uint64_t>(pi, 248);
    return 0;
}

int disk_set_pd_locate_led_on(uint32_t ctrlId, uint32_t deviceId, uint32_t parameter) {
    const uint16_t device = static_cast<uint16_t>(deviceId);
    const int result = storelib_ctrl_pd_locate_led_on(ctrlId, device, parameter);
    if (result < 0) {
        DISK_LOG("storelib_ctrl_pd_locate_led_on failed! ctrl_id=0x%x, dev_id=%hu, ret = %d", ctrlId, device, result);
    }
    return result;
}

int disk_set_pd_locate_led_off(uint32_t ctrlId, uint32_t deviceId) {
    const uint16_t device = static_cast<uint16_t>(deviceId);
    const int result = storelib_ctrl_pd_locate_led_off(ctrlId, device);
    if (result < 0) {
        DISK_LOG("storelib_ctrl_pd_locate_led_off failed! ctrl_id=0x%x, dev_id=%hu, ret = %d", ctrlId, device, result);
    }
    return result;
}

// Both directions in one call: any non-zero value switches the LED on, with 0 as the parameter.
// Unlike the two functions above it writes no log line on failure, so the return value is the only
// sign.
int disk_set_pd_locate_onoff(uint32_t ctrlId, uint32_t deviceId, int32_t on) {
    const uint16_t device = static_cast<uint16_t>(deviceId);
    return on != 0 ? storelib_ctrl_pd_locate_led_on(ctrlId, device, 0) : storelib_ctrl_pd_locate_led_off(ctrlId, device);
}

int disk_get_ad_phy_link(uint32_t ctrlId, AD_PHY_ERR_COUNTERS_S* counters) {
    if (null_record(counters, __func__)) return DISK_ERR_NULL;
    Reply connections(STORELIB_PHY_CONNECTIONS_SIZE);
    if (connections.bytes == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if (memset_s(counters, sizeof *counters, 0, sizeof *counters) != BOUND_EOK) return DISK_ERR_MEMSET;
    const int read = storelib_get_ctrl_phy_connections(ctrlId, connections.bytes);
    if (read != 0) {
        DISK_LOG("Failed to get phy connection info, ret %d.", read);
        return read;
    }
    uint32_t phys = at<uint32_t>(connections.bytes, 0);
    if (phys > kRecordCtrlPhys) {
        DISK_LOG("Too many phys[%u] on adapter[0x%x], keep %u", phys, ctrlId, kRecordCtrlPhys);
        phys = kRecordCtrlPhys;
    }
    counters->ad_phys = phys;
    for (uint32_t i = 0; i < phys; ++i) {
        uint8_t page[STORELIB_PHY_PAGE_SIZE] = {};
        // One unreadable page does not fail the call. Its entry stays all zero, including
        // ulPhyNumb, and still falls within ad_phys, so zero counters alone do not prove that a
        // PHY was read.
        if (storelib_get_config_page_info(ctrlId, i, page) != 0) continue;
        PHY_ERR_COUNTER_S& entry = counters->ad_phy_errs[i];
        entry.ulPhyNumb = i;
        entry.ulInvalidDwordCount = at<uint32_t>(page, 12);
        entry.ulRunningDisparityErrorCount = at<uint32_t>(page, 16);
        entry.ulLossDwordSynchCount = at<uint32_t>(page, 20);
        entry.ulPhyResetProblemCount = at<uint32_t>(page, 24);
    }
    return 0;
}

}  // extern "C"

namespace {

// The expanders behind the controller, read from a fresh topology.
int read_expanders(uint32_t ctrlId, STORELIB_EXPANDER_ENTRY_S* list, uint32_t* count, const char* function) {
    // The topology is needed only while the list is being built and is freed on return. The
    // caller's list must have room for STORELIB_EXPANDER_LIST_MAX entries, the limit handed to the
    // builder.
    Reply topology(STORELIB_TOPOLOGY_SIZE);
    if (topology.bytes == nullptr) {
        print_log("disk_so", 40, 1, "%s,%d -> Null pointer detected in %s", function, __LINE__, function);
        return DISK_ERR_NULL;
    }
    const int read = TopologyFunc(ctrlId, topology.bytes, STORELIB_TOPOLOGY_SIZE);
    if (read != 0) return read;
    *count = 0;
    BuildEXSasAddrList(topology.bytes, STORELIB_TOPOLOGY_SIZE, list, STORELIB_EXPANDER_LIST_MAX, count);
    return 0;
}

}  // namespace

extern "C" {

// The position of a PHY count in this list is the expanderIndex that disk_get_ad_ex_phy_link
// takes. Both functions read the topology anew, so an index holds only as long as the order of
// expanders does not change.
int disk_get_ad_ex_info(uint32_t ctrlId, EX_PHYLIST_S* list) {
    if (null_record(list, __func__)) return DISK_ERR_NULL;
    if (memset_s(list, sizeof *list, 0, sizeof *list) != BOUND_EOK) return DISK_ERR_MEMSET;
    STORELIB_EXPANDER_ENTRY_S expanders[STORELIB_EXPANDER_LIST_MAX] = {};
    uint32_t count = 0;
    const int read = read_expanders(ctrlId, expanders, &count, __func__);
    if (read != 0) return read;
    if (count > kRecordExpanders) {
        DISK_LOG("Too many expanders[%u] on adapter[0x%x], keep %u", count, ctrlId, kRecordExpanders);
        count = kRecordExpanders;
    }
    list->ex_cnt = count;
    for (uint32_t i = 0; i < count; ++i) list->ex_phyNumb[i] = expanders[i].phyCount;
    return 0;
}

int disk_get_ad_ex_phy_link(uint32_t ctrlId, uint32_t expanderIndex, EX_PHYS_ERR_COUNTER_S* counters) {
    if (null_record(counters, __func__)) return DISK_ERR_NULL;
    if (memset_s(counters, sizeof *counters, 0, sizeof *counters) != BOUND_EOK) return DISK_ERR_MEMSET;
    STORELIB_EXPANDER_ENTRY_S expanders[STORELIB_EXPANDER_LIST_MAX] = {};
    uint32_t count = 0;
    const int read = read_expanders(ctrlId, expanders, &count, __func__);
    if (read < 0) return read;
    // The index is checked against the full count, not the five that disk_get_ad_ex_info keeps.
    // Count starts at 0 and is left so when the topology read gives a positive answer, so any
    // index is then refused here.
    if (expanderIndex >= count) {
        DISK_LOG("Invalid expander id %u, max %u", expanderIndex, count);
        return DISK_ERR_INVALID_ARG;
    }
    const uint64_t sasAddress = expanders[expanderIndex].sasAddress;
    uint32_t phys = expanders[expanderIndex].phyCount;
    if (phys > kRecordExpanderPhys) {
        DISK_LOG("Too many phys[%u] on expander %u, keep %u", phys, expanderIndex, kRecordExpanderPhys);
        phys = kRecordExpanderPhys;
    }
    uint8_t request[kSmpRequestSize] = {};
    STORELIB_SMP_DESC_S smp{};
    // The descriptor points at the local request buffer, so one descriptor serves the whole loop
    // and a change to the buffer is seen by the next exchange.
    smp.request = request;
    smp.requestLength = kSmpRequestSize;
    smp.responseLength = kSmpResponseSize;
    request[0] = 0x40;
    request[1] = 0x11;  // REPORT PHY ERROR LOG
    for (uint32_t i = 0; i < phys; ++i) {
        // Only the PHY number changes between requests. The clip to 100 above keeps it within one
        // byte.
        request[9] = static_cast<uint8_t>(i);
        const int exchanged = storelib_get_expander_errinfo(ctrlId, &smp, sasAddress, &counters->phy_errs[i]);
        // The first failed exchange ends the call, unlike disk_get_ad_phy_link, which skips a bad
        // page. Entries before it are already filled and later ones are still zero.
        if (exchanged != 0) return exchanged;
    }
    return 0;
}

}  // extern "C"
