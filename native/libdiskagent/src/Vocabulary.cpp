// The library's fixed vocabulary: attribute names, informational-exception
// texts, manufacturers by OUI, drive states, self-test and flash-error
// texts, the vendor policy and controller mappers, and the small byte and
// text helpers the readers share. Nothing here keeps state.
#include "native/libdiskagent/src/Internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#ifndef DISKAGENT_MAKER_OUI
// An OUI has 24 bits, so this default is too wide to equal a real one. The last row of kOuiNames
// then matches no drive unless the build supplies a value.
#define DISKAGENT_MAKER_OUI 0xFFFFFFFFu
#endif

namespace {

constexpr const char* kUnknownAttribute = "DISK_UNKNOWN_ATTRIBUTE";
// Also the fallback for qualifiers that have no text of their own under ASC 0x5D and 0x0B.
constexpr const char* kThresholdExceeded = "FAILURE PREDICTION THRESHOLD EXCEEDED";
constexpr const char* kThresholdFalse = "FAILURE PREDICTION THRESHOLD EXCEEDED (FALSE)";

// A row whose name is null is unused, and find_name passes over it.
struct IdName {
    uint32_t id;
    const char* name;
};

// Positions 0-13 name ids 0-13, positions 14-99 ids 170-255.
constexpr size_t kGenericNames = 100;
// 170 minus the 14 low positions: id 170 lands on position 14 and id 255 on position 99, the last
// one.
constexpr uint32_t kHighIdOffset = 156;
constexpr uint32_t kFirstHighId = 170;

// Only ids 0-13 and 170-255 may be added. An id between them is taken as a position directly: 20
// would overwrite the place of id 176, and 100 would lie outside the table. Ids left out, such as
// 173, read as unknown.
constexpr IdName kGenericTable[] = {
    {1, "DISK_RAW_READ_ERROR_RATE"}, {2, "DISK_THROUGHPUT_PERFORMANCE"}, {3, "DISK_SPIN_UP_TIME"},
    {4, "DISK_START_STOP_COUNT"}, {5, "DISK_REALLOCATED_SECTOR_CT"}, {6, "DISK_READ_CHANNEL_MARGIN"},
    {7, "DISK_SEEK_ERROR_RATE"}, {8, "DISK_SEEK_TIME_PERFORMANCE"}, {9, "DISK_POWER_ON_HOURS"},
    {10, "DISK_SPIN_RETRY_COUNT"}, {11, "DISK_CALIBRATION_RETRY_COUNT"}, {12, "DISK_POWER_CYCLE_COUNT"},
    {13, "DISK_READ_SOFT_ERROR_RATE"}, {170, "DISK_RESERVE_BLOCK_COUNT"}, {171, "DISK_PROGRAM_FAIL_COUNT"},
    {172, "DISK_ERASE_FAIL_COUNT"}, {174, "DISK_UNEXPECT_POWER_LOSS_CT"}, {175, "DISK_PROGRAM_FAIL_COUNT_CHIP"},
    {176, "DISK_ERASE_FAIL_COUNT_CHIP"}, {177, "DISK_WEAR_LEVELING_COUNT"}, {178, "DISK_USED_RSVD_BLK_CNT_CHIP"},
    {179, "DISK_USED_RSVD_BLK_CNT_TOT"}, {180, "DISK_UNUSED_RSVD_BLK_CNT_TOT"}, {181, "DISK_PROGRAM_FAIL_CNT_TOTAL"},
    {182, "DISK_ERASE_FAIL_COUNT_TOTAL"}, {183, "DISK_RUNTIME_BAD_BLOCK"}, {184, "DISK_END-TO-END_ERROR"},
    {187, "DISK_REPORTED_UNCORRECT"}, {188, "DISK_COMMAND_TIMEOUT"}, {189, "DISK_HIGH_FLY_WRITES"},
    {190, "DISK_AIRFLOW_TEMPERATURE_CEL"}, {191, "DISK_G-SENSE_ERROR_RATE"}, {192, "DISK_POWER-OFF_RETRACT_COUNT"},
    {193, "DISK_LOAD_CYCLE_COUNT"}, {194, "DISK_TEMPERATURE_CELSIUS"}, {195, "DISK_HARDWARE_ECC_RECOVERED"},
    {196, "DISK_REALLOCATED_EVENT_COUNT"}, {197, "DISK_CURRENT_PENDING_SECTOR"}, {198, "DISK_OFFLINE_UNCORRECTABLE"},
    {199, "DISK_UDMA_CRC_ERROR_COUNT"}, {200, "DISK_MULTI_ZONE_ERROR_RATE"}, {201, "DISK_SOFT_READ_ERROR_RATE"},
    {202, "DISK_DATA_ADDRESS_MARK_ERRS"}, {203, "DISK_RUN_OUT_CANCEL"}, {204, "DISK_SOFT_ECC_CORRECTION"},
    {205, "DISK_THERMAL_ASPERITY_RATE"}, {206, "DISK_FLYING_HEIGHT"}, {207, "DISK_SPIN_HIGH_CURRENT"},
    {208, "DISK_SPIN_BUZZ"}, {209, "DISK_OFFLINE_SEEK_PERFORMNCE"}, {220, "DISK_DISK_SHIFT"},
    {221, "DISK_G-SENSE_ERROR_RATE"}, {222, "DISK_LOADED_HOURS"}, {223, "DISK_LOAD_RETRY_COUNT"},
    {224, "DISK_LOAD_FRICTION"}, {225, "DISK_LOAD_CYCLE_COUNT"}, {226, "DISK_LOAD-IN_TIME"},
    {227, "DISK_TORQ-AMP_COUNT"}, {228, "DISK_POWER-OFF_RETRACT_COUNT"}, {230, "DISK_HEAD_AMPLITUDE"},
    {231, "DISK_TEMPERATURE_CELSIUS"}, {232, "DISK_AVAILABLE_RESERVD_SPACE"}, {233, "DISK_MEDIA_WEAROUT_INDICATOR"},
    {234, "DISK_Thermal_Throttle"}, {240, "DISK_HEAD_FLYING_HOURS"}, {241, "DISK_TOTAL_LBAS_WRITTEN"},
    {242, "DISK_TOTAL_LBAS_READ"}, {250, "DISK_READ_ERROR_RETRY_RATE"}, {254, "DISK_FREE_FALL_SENSOR"},
};

// A function cannot return a bare array, so the names are wrapped in a struct.
struct GenericNames {
    const char* names[kGenericNames];
};

constexpr GenericNames build_generic_names() {
    GenericNames table{};
    // Every position gets the unknown name first, so a lookup never meets a null pointer.
    for (auto& name : table.names) name = kUnknownAttribute;
    for (const auto& entry : kGenericTable) {
        // Id 9 stays at position 9, while id 194 goes to 194 - 156 = 38.
        // storelib_get_default_attr_name must use the same rule.
        const uint32_t position = entry.id < kFirstHighId ? entry.id : entry.id - kHighIdOffset;
        table.names[position] = entry.name;
    }
    return table;
}
// Built by the compiler, so an id that would fall outside the array stops the build instead of
// corrupting memory at run time.
constexpr GenericNames kGenericNamesByPosition = build_generic_names();

// Both vendor tables are searched over this many rows. The Samsung table fills only 6; its other 8
// are zeroed and have a null name.
constexpr size_t kVendorEntries = 14;
// Lists only ids whose name differs from the generic one or is missing there: 192 is an unsafe
// shutdown count here but a power-off retract count in the generic table. Other ids fall back to
// the generic names.
const IdName kIntelNames[kVendorEntries] = {
    {170, "DISK_AVAILABLE_RESERVD_SPACE"}, {174, "DISK_UNSAFE_SHUTDOWN_COUNT"}, {175, "DISK_POWER_LOSS_CAP_TEST"},
    {183, "DISK_SATA_DOWNSHIFT_COUNT"}, {192, "DISK_UNSAFE_SHUTDOWN_COUNT"}, {199, "DISK_CRC_ERROR_COUNT"},
    {225, "DISK_HOST_WRITES_32MIB"}, {226, "DISK_WORKLD_MEDIA_WEAR_INDIC"}, {227, "DISK_WORKLD_HOST_READS_PERC"},
    {228, "DISK_WORKLOAD_MINUTES"}, {234, "DISK_THERMAL_THROTTLE"}, {241, "DISK_HOST_WRITES_32MIB"},
    {242, "DISK_HOST_READS_32MIB"}, {243, "DISK_NAND_WRITES_32MIB"},
};
const IdName kSamsungNames[kVendorEntries] = {
    {187, "DISK_UNCORRECTABLE_ERROR_CNT"}, {195, "DISK_ECC_ERROR_RATE"}, {199, "DISK_CRC_ERROR_COUNT"},
    {201, "DISK_SUPERCAP_STATUS"}, {202, "DISK_EXCEPTION_MODE_STATUS"}, {235, "DISK_POR_RECOVERY_COUNT"},
};

// The id is the key, not the name: several names appear under two ids, such as 79 and 105.
const IdName kCfNames[] = {
    {2, "Pow_on_Hours"}, {5, "Total_LBAs_Written(L)"}, {6, "Total_LBAs_Written(H)"},
    {78, "Remain_Life_Pct_By_P/E(U)"}, {79, "Remain_Life_Pct_By_P/E(NU)"}, {82, "Flash_Write_Ops_Cnt(U,L)"},
    {83, "Flash_Write_Ops_Cnt(U,H)"}, {90, "PE_Cycle(U)"}, {91, "Min/Max/Avg_Erase_Cnt(U)"},
    {92, "Remain_Life_Pct_By_P/E(U)"}, {103, "PE_Cycle(NU)"}, {104, "Min/Max/Avg_Erase_Cnt(NU,L)"},
    {105, "Remain_Life_Pct_By_P/E(NU)"},
};

// The position is the additional sense qualifier (ASCQ), so the order is fixed.
const char* const kAsc0BTexts[] = {
    "PHYSICAL DISK WARNING",
    "PHYSICAL DISK WARNING - SPECIFIED TEMPERATURE EXCEEDED",
    "PHYSICAL DISK WARNING - ENCLOSURE DEGRADED",
};

// ASC 0x5D: four fixed texts, then group N (part) and row R (reason).
constexpr size_t kAsc5DPositions = 0x6D;
// The longest text is built from DATA CHANNEL and DRIVE CALIBRATION RETRY COUNT and has 83
// characters. Check this room when adding a longer part or reason, because append cuts off
// whatever does not fit.
constexpr size_t kAsc5DTextRoom = 96;
constexpr const char* kAsc5DFirst[] = {
    "PHYSICAL DISK FAILURE PREDICTION THRESHOLD EXCEEDED",
    "PHYSICAL DISK MEDIA FAILURE PREDICTION THRESHOLD EXCEEDED",
    "PHYSICAL DISK LOGICAL UNIT FAILURE PREDICTION THRESHOLD EXCEEDED",
    "PHYSICAL DISK SPARE AREA EXHAUSTION PREDICTION THRESHOLD EXCEEDED",
};
// Position 0 belongs to group 1, hence the part - 1 in build_asc5d.
constexpr const char* kAsc5DParts[] = {"HARDWARE", "CONTROLLER", "DATA CHANNEL", "SERVO", "SPINDLE", "FIRMWARE"};
// The position is the low hex digit of the qualifier, 0 to 0xC.
constexpr const char* kAsc5DReasons[] = {
    "GENERAL HARD DRIVE FAILURE", "DRIVE ERROR RATE TOO HIGH", "DATA ERROR RATE TOO HIGH",
    "SEEK ERROR RATE TOO HIGH", "TOO MANY BLOCK REASSIGNS", "ACCESS TIMES TOO HIGH",
    "START UNIT TIMES TOO HIGH", "CHANNEL PARAMETRICS", "CONTROLLER DETECTED",
    "THROUGHPUT PERFORMANCE", "SEEK TIME PERFORMANCE", "SPIN-UP RETRY COUNT",
    "DRIVE CALIBRATION RETRY COUNT",
};
// By the pattern this would be firmware with the spin-up retry count; it has its own text instead.
constexpr uint8_t kAsc5DRetryCount = 0x6B;
constexpr const char* kAsc5DRetryText = "PHYSICAL DISK FIRMWARE IS TO BE FAILED BECAUSE OF RETRY COUNT";

// at is passed by reference, so successive calls continue one text. At most 95 characters are
// written, and the text is terminated after each call.
constexpr void append(char (&out)[kAsc5DTextRoom], size_t& at, const char* text) {
    while (*text != 0 && at + 1 < kAsc5DTextRoom) out[at++] = *text++;
    out[at] = 0;
}

struct Asc5DTable {
    char texts[kAsc5DPositions][kAsc5DTextRoom];
};

// Joins part and reason into one text per qualifier. 0x32 is part 3 and reason 2, which gives
// PHYSICAL DISK DATA CHANNEL IS TO BE FAILED BECAUSE OF DATA ERROR RATE TOO HIGH. Qualifiers
// between the groups, such as 0x04 or 0x1D, keep an empty text.
constexpr Asc5DTable build_asc5d() {
    Asc5DTable table{};
    for (size_t q = 0; q < 4; ++q) {
        size_t at = 0;
        append(table.texts[q], at, kAsc5DFirst[q]);
    }
    for (size_t part = 1; part <= 6; ++part) {
        for (size_t reason = 0; reason <= 0xC; ++reason) {
            const size_t q = part * 16 + reason;
            // The loops end at 0x6C, the last position, so this only matters if one of them is
            // extended without enlarging the table.
            if (q >= kAsc5DPositions) continue;
            size_t at = 0;
            if (q == kAsc5DRetryCount) {
                append(table.texts[q], at, kAsc5DRetryText);
                continue;
            }
            append(table.texts[q], at, "PHYSICAL DISK ");
            append(table.texts[q], at, kAsc5DParts[part - 1]);
            append(table.texts[q], at, " IS TO BE FAILED BECAUSE OF ");
            append(table.texts[q], at, kAsc5DReasons[reason]);
        }
    }
    return table;
}
// Lives as long as the library does, so pointers into it can be handed out and must not be freed.
constexpr Asc5DTable kAsc5DTexts = build_asc5d();

const IdName kOuiNames[] = {
    {0x5CD2E4, "INTEL"},   {0x001517, "INTEL"}, {0x002538, "SAMSUNG"}, {0x00A075, "MICRON"},
    {0x001173, "SANDISK"}, {0x000C50, "SEAGATE"}, {0x0014EE, "WDC"},   {0x000CCA, "HGST"},
    {0x000039, "TOSHIBA"}, {DISKAGENT_MAKER_OUI, "TOVANE"},
};

// The position is the low 16 bits of the type, so new entries belong at the end.
const char* const kInterfaceTypes[] = {"Unkonwn", "Parallel SCSI", "SAS", "SATA", "Fiber Channel"};

// Keys are the low 16 bits of the state and have gaps, which is why this is searched and not
// indexed.
const IdName kFirmwareStates[] = {
    {0x00, "UNCONFIGURED GOOD"}, {0x01, "UNCONFIGURED BAD"}, {0x02, "HOT SPARE"},
    {0x10, "OFFLINE"},           {0x11, "FAILED"},           {0x14, "REBUILD"},
    {0x18, "ONLINE"},            {0x20, "COPYBACK"},         {0x40, "JBOD"},
};

const char* const kCacheParameters[] = {
    "Blocks sent to initiator",
    "Blocks received from initiator",
    "Blocks read from cache and sent to initiator",
    "Number of read and write commands whose size less than or eaqual to segment size",
    "Number of read and write commands whose size greater than segment size",
};

// The texts carry their own line ends, because they are printed as they stand.
const IdName kFlashErrors[] = {
    {0x800A, "Invalid controller\n"},
    {0x800F, "The firmware flash image is invalid\n"},
    {0x8109, "Invalid Flash Image Check Sum\n"},
    {0x810A, "Invalid Flash Image Product Id\n"},
    {0x810B, "Invalid Flash Image NVDATA\n"},
    {0x810C, "Invalid Flash Image BIOS Signature\n"},
    {0x810D, "Invalid Flash Image BIOS Check Sum\n"},
    {0x810E, "Invalid BIOS Flash Image. Possible reasons may be due to invalid PCI Device Id, PCI type or PCIR offset\n"},
};

// Returns the first matching row or null; each caller picks its own fallback.
const char* find_name(const IdName* table, size_t count, uint32_t id) {
    for (size_t i = 0; i < count; ++i) {
        // The null test matters for id 0, which would otherwise match the zeroed rows of the
        // Samsung table.
        if (table[i].name != nullptr && table[i].id == id) return table[i].name;
    }
    return nullptr;
}

// Only text is lowered, so word must already be in lower case. An empty text contains nothing.
bool contains_folded(const char* text, const char* word) {
    const size_t length = std::strlen(word);
    for (; *text != 0; ++text) {
        size_t i = 0;
        // The test for the terminator keeps the comparison from running past the end of text. The
        // cast to unsigned char is needed because tolower is undefined for negative values other
        // than EOF.
        while (i < length && text[i] != 0 &&
               std::tolower(static_cast<unsigned char>(text[i])) == static_cast<unsigned char>(word[i])) {
            ++i;
        }
        if (i == length) return true;
    }
    return false;
}

constexpr uint8_t kSelfTestAborted = 3;
constexpr int kSelfTestClassAborted = 4;
constexpr int kSelfTestClassFailed = 128;

}  // namespace

// Padded with blanks to 18 characters each, so that columns line up. A code used as index must be
// in 0 to 7.
const char* const kSelfTestDescriptions[8] = {
    "Default           ", "Short self-test   ", "Extended self-test", "Reserved(3)       ",
    "Abort background  ", "Foreground short  ", "Foreground long   ", "Reserved(7)       ",
};

extern "C" {

const char* storelib_get_default_attr_name(uint32_t id) {
    // Only the low byte counts: 0x1C2 becomes 0xC2, which is 194, and finds position 38. This also
    // keeps the index below 100.
    id &= 0xFF;
    if (id < 14) return kGenericNamesByPosition.names[id];
    if (id < kFirstHighId) return kUnknownAttribute;
    return kGenericNamesByPosition.names[id - kHighIdOffset];
}

// The vendor's own name wins over the generic one. Classes other than 0 and 1 have no table. The
// vendor search uses the whole id and only the fallback cuts it to a byte, so 0x1C7 misses the
// vendor row for 199 and gets the generic name.
const char* storelib_get_disk_attr_name(uint32_t vendorClass, uint32_t id) {
    const IdName* table = vendorClass == 0 ? kIntelNames : vendorClass == 1 ? kSamsungNames : nullptr;
    if (table != nullptr && id != 0) {
        const char* name = find_name(table, kVendorEntries, id);
        if (name != nullptr) return name;
    }
    return storelib_get_default_attr_name(id);
}

// The classes written here are those storelib_get_disk_attr_name expects. A missing text counts as
// class 2, and a text holding both words counts as class 0 because that test comes first.
void get_disk_vendor(const char* productText, uint32_t* vendorClass) {
    if (vendorClass == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return;
    }
    if (productText != nullptr && contains_folded(productText, "intel")) {
        *vendorClass = 0;
    } else if (productText != nullptr && contains_folded(productText, "samsung")) {
        *vendorClass = 1;
    } else {
        *vendorClass = 2;
    }
}

const char* get_tv_smart_0xcf_attr_name(uint32_t id) {
    const char* name = find_name(kCfNames, std::size(kCfNames), id);
    return name != nullptr ? name : kUnknownAttribute;
}

// Null means that the sense code (ASC) is neither 0x5D nor 0x0B, so callers must test for it.
// Within those two codes there is always a text.
const char* storelib_scsi_get_ie_string(uint8_t asc, uint8_t ascq) {
    if (asc == 0x5D) {
        if (ascq == 0xFF) return kThresholdFalse;
        // The first character is tested because unassigned qualifiers, such as 0x05, are empty
        // strings in the table; they get the general threshold text.
        if (ascq < kAsc5DPositions && kAsc5DTexts.texts[ascq][0] != 0) return kAsc5DTexts.texts[ascq];
        return kThresholdExceeded;
    }
    if (asc == 0x0B) return ascq < std::size(kAsc0BTexts) ? kAsc0BTexts[ascq] : kThresholdExceeded;
    return nullptr;
}

// Null for an OUI not in the table.
const char* get_manufacturer_by_vendor_id(uint32_t oui) { return find_name(kOuiNames, std::size(kOuiNames), oui); }

const char* disk_pd_type_to_str(uint32_t type) {
    // The upper half is dropped before the lookup: 0x00010002 reads as 2, which is SAS.
    type &= 0xFFFF;
    return type < std::size(kInterfaceTypes) ? kInterfaceTypes[type] : "Not defined";
}

// Uses only the low 16 bits of the state. One without a name is written as a number, so 0x12 gives
// UNDEFINED : 0x12. DISK_ERR_SPRINTF means the text could not be written to dst.
int storelib_print_pd_info_parse_fw(uint32_t state, char* dst, uint32_t dstSize) {
    const uint32_t code = state & 0xFFFF;
    const char* text = find_name(kFirmwareStates, std::size(kFirmwareStates), code);
    const int written = text != nullptr ? sprintf_s(dst, dstSize, "%s", text)
                                        : sprintf_s(dst, dstSize, "UNDEFINED : 0x%X", code);
    return written < 0 ? DISK_ERR_SPRINTF : 0;
}

// Stores the raw result, the low half of byte 4, and returns its class: 3 gives 4, 4 to 7 give
// 128, and the rest give 0. parameter must have at least 5 readable bytes.
int storelib_scsi_get_self_test_error(int32_t* result, const uint8_t* parameter) {
    if (result == nullptr || parameter == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const uint8_t value = parameter[4] & 0x0F;
    *result = value;
    if (value == kSelfTestAborted) return kSelfTestClassAborted;
    if (value >= 4 && value <= 7) return kSelfTestClassFailed;
    return 0;
}

// Null for codes above 4.
const char* disk_get_seagate_cache_lpage_description(uint32_t code) {
    return code < std::size(kCacheParameters) ? kCacheParameters[code] : nullptr;
}

// Only codes 0 and 8 have a text; the others give null.
const char* disk_get_seagate_good_description(uint32_t code) {
    if (code == 0) return "number of hours powered up";
    if (code == 8) return "number of minutes until next internal SMART test";
    return nullptr;
}

// Codes not listed give 0, so the result cannot tell an unknown code from 0 or 1.
uint8_t get_access_policy(uint8_t code) {
    switch (code) {
        case 2: return 1;
        case 3: return 2;
        case 15: return 3;
        default: return 0;
    }
}

// Both bits must be set to get 0: 0x60 gives 0, while 0x20 alone or no bit gives 1.
uint8_t get_cache_policy(uint8_t bits) { return (bits & 0x60) == 0x60 ? 0 : 1; }

// 0x11 gives 2 and 0x01 gives 1. 0x10 without the low bit gives 0.
uint8_t get_write_cache_policy(uint8_t bits) { return (bits & 0x11) == 0x11 ? 2 : (bits & 0x01); }

uint8_t get_read_cache_policy(uint8_t bits) { return (bits & 0x04) != 0 ? 1 : 0; }

// Byte 1457 tells which reading is valid, and the one at 1993 is preferred when both are. 255
// stands for no valid reading, so a stored 255 looks the same. record must cover at least 1995
// bytes.
int disk_get_device_temperature(const uint8_t* record) {
    if (record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if ((record[1457] & 0x04) != 0) return record[1993];
    if ((record[1457] & 0x08) != 0) return record[1994];
    return 255;
}

// Returns the number of the first set bit in the order of kBitOrder, not the highest one: 0x0A has
// bits 3 and 1 set and gives 1. Bits 6 and 7 are not looked at, so if only they are set the answer
// is 255.
int disk_get_device_interface(const uint8_t* record) {
    if (record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    static const uint8_t kBitOrder[] = {5, 4, 1, 3, 2, 0};
    for (const uint8_t bit : kBitOrder) {
        if ((record[104] & (1u << bit)) != 0) return bit;
    }
    return 255;
}

void storelib_parse_raid_update_err_meaning(uint32_t code) {
    const char* text = find_name(kFlashErrors, std::size(kFlashErrors), code);
    if (text != nullptr) {
        std::printf("%s", text);
    } else {
        std::printf("FlashCtrlFirmware : storelib_fire_cmd failed ; ret = 0x%X\n", code);
    }
    // Flushed so that the message appears at once even when stdout is buffered, as it is into a
    // pipe or file.
    std::fflush(stdout);
}

// Narrower than isspace: vertical tab and form feed do not count, and the locale plays no part.
int kelo_is_space(int ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
}

// Copies in without its leading and trailing blanks; blanks inside stay. If either pointer is
// null, out is not touched.
void trim(char* out, const char* in, uint32_t outSize) {
    if (out == nullptr || in == nullptr) {
        DISK_LOG("out_buf or in_buf is NULL!");
        return;
    }
    const char* begin = in;
    while (*begin != 0 && kelo_is_space(*begin) != 0) ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && kelo_is_space(end[-1]) != 0) --end;
    // Nothing but blanks, or an empty input: the result is an empty string, provided out has room
    // for the terminator.
    if (end == begin) {
        if (outSize > 0) out[0] = 0;
        return;
    }
    // When the copy is refused, the terminator below must not be written, since its position could
    // lie outside out.
    if (strncpy_s(out, outSize, begin, static_cast<size_t>(end - begin)) != BOUND_EOK) return;
    out[end - begin] = 0;
}

// Works byte by byte in place, so p needs no alignment.
void storelib_swap2(uint8_t* p) {
    if (p == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return;
    }
    const uint8_t first = p[0];
    p[0] = p[1];
    p[1] = first;
}

// Reverses in place: 01 02 03 04 becomes 04 03 02 01. The first two bytes are saved because they
// are overwritten before they are needed.
void storelib_swap4(uint8_t* p) {
    if (p == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return;
    }
    const uint8_t b0 = p[0];
    const uint8_t b1 = p[1];
    p[0] = p[3];
    p[1] = p[2];
    p[2] = b1;
    p[3] = b0;
}

int platform_is_big_endian(void) { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0; }

int is_big_endian(void) { return platform_is_big_endian(); }

// Compare the result with 1 rather than testing for non-zero, because a null pointer returns an
// error code. A length of 0 or less gives 0.
int storelib_nonempty(const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr) return DISK_ERR_NULL;
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) return 1;
    }
    return 0;
}

int swap_bytes_phy(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t dstSize) {
    // Cleared before the other checks, so a call refused for a null src or an excess length leaves
    // dst all zero. For the same reason src must not overlap dst.
    if (memset_s(dst, dstSize, 0, dstSize) != BOUND_EOK) return DISK_ERR_MEMSET;
    if (src == nullptr || length > dstSize) return DISK_ERR_MEMCPY;
    // The reversed bytes start at the front and the rest stays zero: 01 02 03 into 5 bytes gives
    // 03 02 01 00 00.
    for (uint32_t i = 0; i < length; ++i) dst[i] = src[length - 1 - i];
    return 0;
}

}  // extern "C"
