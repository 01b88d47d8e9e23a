// The SMART report text: the raw-value forms of ATA attributes, the
// attribute table, the drive information block, the overall-health verdict,
// the reports of drives behind the controller and of software-RAID members,
// the vendor log-page blocks, the SCSI self-test log, the 0xCF table and
// the SSD life summary. Only report lines go to standard output, and every
// printer flushes it before it returns: the program printing a report may
// be abandoned by its caller at any time after.
#include "native/libdiskagent/src/Internal.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace {

using bytes::be16;
using bytes::beValue;
using bytes::le16;
using bytes::le32;

constexpr uint32_t kSectorSize = 512;
// The table starts at byte 2 of the sector, so 30 entries of 12 bytes end at byte 362, well inside
// the 512.
constexpr uint32_t kAttributes = 30;
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kRawTextSize = 64;
constexpr uint32_t kThreshTextSize = 16;
constexpr uint32_t kPageBuffer = 252;
// A 4-byte page header and 20 entries of 20 bytes each, the bounds that
// storelib_scsi_print_self_test_log walks.
constexpr uint32_t kSelfTestBuffer = 404;
constexpr uint8_t kSata = 3;
constexpr uint8_t kSas = 2;

// Shared by the two ways to a failed verdict in disk_print_overall_health, the drive's own status
// and the comparison with the thresholds, so that both read the same.
constexpr const char* kFailedVerdict =
    "\nSMART overall-health self-assessment test result: FAILED!\nDrive failure expected in less than 24 hours. "
    "SAVE ALL DATA.\n\n";


// The bounded format with the I64 size prefix, which the compiler's format
// check does not know.
int raw_format(char* dst, uint32_t dstSize, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = vsprintf_s(dst, dstSize, format, arguments);
    va_end(arguments);
    return written;
}

// Appends to what dst holds; the failed append leaves that text.
int raw_append(char* dst, uint32_t dstSize, const char* format, ...) {
    const size_t used = strnlen(dst, dstSize);
    // Refuses when no room is left for even one character, which also covers a dst without a
    // terminator and a dstSize of 0. With 64 bytes, 63 characters already held are too many.
    if (used + 1 >= dstSize) return -1;
    va_list arguments;
    va_start(arguments, format);
    const int written = vsprintf_s(dst + used, dstSize - used, format, arguments);
    va_end(arguments);
    return written;
}

void flush_out() { std::fflush(stdout); }

// A temperature byte of 1 to 127 is a reading; the reports print the others
// as the SAS report prints a temperature the drive does not have.
constexpr uint8_t kHighestCelsius = 127;
constexpr const char kNoReading[] = "[not available]";

struct CelsiusRange {
    int low;
    int high;
};

// The lifetime range kept in the bytes above an attribute 190/194 reading,
// in the layouts drives use (raw bytes 5 to 0, TT the reading, xx 0):
// 00 00 00 HH LL TT, 00 00 HH LL xx TT, xx HH xx LL xx TT and CC CC HH LL
// xx TT (CCCC a count of over-temperature events), tried in that order.
// The bounds are signed bytes; outside -60..120 they are no range.
std::optional<CelsiusRange> lifetime_range(const uint8_t* r, const uint32_t* words) {
    if (r[1] == 0 && words[1] == 0 && words[2] == 0) return std::nullopt;  // the reading alone
    const auto celsius = [](uint8_t byte) { return static_cast<int>(static_cast<int8_t>(byte)); };
    int low;
    int high;
    if (words[2] == 0 && r[3] == 0) {
        low = celsius(r[1]);
        high = celsius(r[2]);
    } else if (words[2] == 0 && r[1] == 0) {
        low = celsius(r[2]);
        high = celsius(r[3]);
    } else if (r[1] == 0 && r[3] == 0 && r[5] == 0) {
        low = celsius(r[2]);
        high = celsius(r[4]);
    } else if (r[1] == 0 && words[2] < 0x7FFF) {
        low = celsius(r[2]);
        high = celsius(r[3]);
    } else {
        return std::nullopt;
    }
    // The two bounds are accepted in either order. After the swap, testing low against -60 and
    // high against 120 is enough for both.
    if (low > high) std::swap(low, high);
    if (low < -60 || high > 120) return std::nullopt;
    return CelsiusRange{low, high};
}

// Flags of 0x0033 print as Pre-fail and Always, 0x0032 as Old_age and Always, 0x0030 as Old_age
// and Offline.
const char* type_text(uint16_t flags) { return storelib_attribute_flags_prefailure(flags) != 0 ? "Pre-fail" : "Old_age"; }
const char* updated_text(uint16_t flags) { return storelib_attribute_flags_online(flags) != 0 ? "Always" : "Offline"; }

// One table row in its three pieces: id and name, the columns, the raw text.
void print_row(const uint8_t* entry, const char* name, const char* thresh, const char* whenFailed, const char* raw) {
    const uint16_t flags = le16(entry + 1);
    std::printf("%3hu %-28s  ", static_cast<unsigned short>(entry[0]), name);
    std::printf("0x%04x   %.3d   %.3d   %s    %-10s%-9s%-12s", flags, entry[3], entry[4], thresh, type_text(flags),
                updated_text(flags), whenFailed);
    std::printf("%s\n", raw);
}

// The walk shared by the vendor pages: parameters from offset 4 while at
// least 4 bytes of the page length remain, never past the buffer.
template <typename Visit>
void walk_parameters(const uint8_t* page, uint32_t bufferSize, Visit visit) {
    const uint32_t end = be16(page + 2) + 4u < bufferSize ? be16(page + 2) + 4u : bufferSize;
    for (uint32_t at = 4; at + 4 <= end;) {
        const uint8_t* parameter = page + at;
        const uint32_t length = parameter[3];
        // The length is cut to what the buffer holds: a parameter at 240 that claims 20 bytes in a
        // 252-byte buffer is handed out with 8. The step below uses the claimed length, so such a
        // parameter is the last one.
        if (!visit(be16(parameter), parameter, at + 4 + length <= bufferSize ? length : bufferSize - at - 4)) return;
        at += length + 4;
    }
}

// The raw drive information record, read by byte offset. The interface is the upper half of byte
// 189: 0x31 gives 3, which is kSata.
struct DriveInfo {
    uint8_t pi[STORELIB_PD_INFO_SIZE];
    uint8_t interface() const { return static_cast<uint8_t>(pi[189] >> 4); }
};

// The record is zeroed first, so a failed read leaves no stray bytes behind. A failure is logged
// under the caller's name and returned as it came; nothing goes to the report.
int read_drive(uint32_t ctrlId, uint32_t pdId, DriveInfo& info, const char* function) {
    std::memset(info.pi, 0, sizeof info.pi);
    const int result = storelib_get_pd_info(ctrlId, pdId, info.pi);
    if (result != 0) {
        print_log("disk_so", 40, 1, "%s,%d -> Can not get pd[%hu] info, ret = %d", function, __LINE__,
                  static_cast<unsigned short>(pdId), result);
    }
    return result;
}

// The inquiry product identification, 16 bytes at 20, as a text.
int inquiry_product(const DriveInfo& info, char (&product)[kRawTextSize]) {
    std::memset(product, 0, sizeof product);
    return memcpy_s(product, sizeof product, info.pi + 20, 16) == BOUND_EOK ? 0 : DISK_ERR_MEMCPY;
}

// Has three outcomes that must stay apart in the report: the figures, "[not available]" for a
// drive that does not support the query, and "failed" for another error. Each prints the same five
// items in the same order.
void sas_start_stop(uint32_t ctrlId, uint32_t pdId) {
    STORELIB_START_STOP_S record{};
    const int result = storelib_scsi_get_start_stop_data(ctrlId, pdId, &record);
    if (result == 0) {
        // The precisions keep printf within 2 and 4 characters, so the fields need no terminator.
        std::printf("Manufactured in week %.2s of year %.4s\n", record.week, record.year);
        std::printf("Specified cycle count over device lifetime:  %u\n", record.specifiedStartStop);
        std::printf("Accumulated start-stop cycles:  %u\n", record.accumulatedStartStop);
        std::printf("Specified load-unload count over device lifetime:  %u\n", record.specifiedLoadUnload);
        std::printf("Accumulated load-unload cycles:  %u\n", record.accumulatedLoadUnload);
    } else if (result == DISK_ERR_UNSUPPORTED) {
        std::printf("Get Manufactured in week of year: [not available]\n");
        std::printf("Get Specified cycle count over device lifetime: [not available]\n");
        std::printf("Get Accumulated start-stop cycles: [not available]\n");
        std::printf("Get Specified load-unload count over device lifetime: [not available]\n");
        std::printf("Get Accumulated load-unload cycles: [not available]\n");
    } else {
        std::printf("Get Manufactured in week of year failed!\n");
        std::printf("Get Specified cycle count over device lifetime failed!\n");
        std::printf("Get Accumulated start-stop cycles failed\n");
        std::printf("Get Specified load-unload count over device lifetime failed!\n");
        std::printf("Get Accumulated load-unload cycles failed!\n");
    }
}

// Each query stands by itself: one that fails leaves a log entry or a "failed" line and the report
// goes on. That is why nothing is returned to disk_printf_pd_smart_info.
void sas_report(uint32_t ctrlId, uint32_t pdId) {
    uint8_t asc = 0;
    uint8_t ascq = 0;
    int result = storelib_scsi_get_smart(ctrlId, pdId, &asc, &ascq);
    // Only a negative result is an error. Otherwise the two codes are looked up, and a pair
    // without a text prints no health line.
    if (result < 0) {
        print_log("disk_so", 40, 1, "%s,%d -> storelib_scsi_get_smart failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d",
                  "disk_printf_pd_smart_info", __LINE__, ctrlId, static_cast<unsigned short>(pdId), result);
    } else if (const char* text = storelib_scsi_get_ie_string(asc, ascq); text != nullptr) {
        std::printf("SMART Health Status: %s[asc=%x, ascq=%x]\n", text, asc, ascq);
    }

    // 255 marks a temperature that was not reported. If the query succeeds and leaves it there,
    // the line reads "[not available]"; if both values come back as 0, no temperature lines are
    // printed.
    uint8_t current = 255;
    uint8_t trip = 255;
    result = storelib_scsi_get_temperature(ctrlId, pdId, &current, &trip);
    if (result != 0) {
        print_log("disk_so", 40, 1,
                  "%s,%d -> storelib_scsi_get_temperature failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d",
                  "disk_printf_pd_smart_info", __LINE__, ctrlId, static_cast<unsigned short>(pdId), result);
        std::printf("Get Current Drive Temperature and Drive Trip Temperature failed!\n");
    } else if (current != 0 || trip != 0) {
        std::printf("\n");
        if (current < 255) {
            std::printf("Current Drive Temperature: %hhu C\n", current);
            std::printf("Drive Trip Temperature: %hhu C\n", trip);
        } else {
            std::printf("Current Drive Temperature or Drive Trip Temperature: [not available]\n");
        }
    }

    uint32_t defects = 0;
    if (storelib_scsi_get_glist(ctrlId, pdId, &defects) == 0) {
        std::printf("Elements in grown defect list: %d\n", static_cast<int>(defects));
    } else {
        std::printf("Get Elements in grown defect list failed!\n");
    }
    // Cleared so that the grown count cannot show up as the primary one.
    defects = 0;
    if (storelib_scsi_get_plist(ctrlId, pdId, &defects) == 0) {
        std::printf("Elements in primary defect list: %d\n", static_cast<int>(defects));
    } else {
        std::printf("Get Elements in primary defect list failed!\n");
    }
    sas_start_stop(ctrlId, pdId);
    storelib_scsi_print_seagate_cache_lpage(ctrlId, pdId);
    storelib_scsi_print_seagate_factory_lpage(ctrlId, pdId);
}

// The overall-health lines of an ATA drive (none when its status cannot be
// asked) and the empty line before its table.
void print_verdict(uint32_t ctrlId, uint32_t pdId, const char* function) {
    const int status = storelib_get_pd_get_smart_status(ctrlId, pdId);
    if (status < 0) {
        print_log("disk_so", 40, 1,
                  "%s,%d -> storelib_get_pd_get_smart_status failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d",
                  function, __LINE__, ctrlId, static_cast<unsigned short>(pdId), status);
    } else {
        disk_print_overall_health(ctrlId, pdId, status);
    }
    std::printf("\n");
}

// Conversion of a raw text to a number: digits only, an empty text is 0.
bool digits_to_number(const char* text, uint64_t* value) {
    uint64_t number = 0;
    for (const char* c = text; *c != 0; ++c) {
        if (*c < '0' || *c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        // Tests for overflow before multiplying. After 1844674407370955161 a digit of 5 still
        // fits, giving UINT64_MAX, while 6 is refused.
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

}  // namespace

extern "C" {

// Splits the six raw bytes at entry + 5, lowest first, into one 48-bit number and three 16-bit
// words with words[0] the lowest. Bytes 10 27 00 00 00 00 give raw48 = 10000 and words 10000, 0,
// 0. words must have room for three.
int storelib_ata_init_smart_rawvalue(const uint8_t* entry, uint64_t* raw48, uint32_t* words) {
    if (entry == nullptr || raw48 == nullptr || words == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint64_t raw = 0;
    for (int i = 5; i >= 0; --i) raw = raw << 8 | entry[5 + i];
    *raw48 = raw;
    words[0] = le16(entry + 5);
    words[1] = le16(entry + 7);
    words[2] = le16(entry + 9);
    return 0;
}

int storelib_attribute_flags_prefailure(uint16_t flags) { return flags & 0x01; }

int storelib_attribute_flags_online(uint16_t flags) { return (flags & 0x02) != 0 ? 1 : 0; }

// Writes the reading and, when the bytes above it make sense, the lifetime range after it. 00 00
// 2D 12 00 1E prints "30 (Lifetime Min/Max 18/45)". A text that cannot be written is logged and
// still returns 0, so DISK_ERR_NULL is the one error a caller sees.
int storelib_ata_print_temperature_value(char* dst, uint32_t dstSize, const uint8_t* rawBytes, const uint32_t* words) {
    if (dst == nullptr || rawBytes == nullptr || words == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // The temperature is the low byte, a signed one: 0x80-0xFF are below
    // zero or a drive's "no reading", and 0 is no reading either. Printed as
    // a number they would read as 128-255 C.
    const uint8_t celsius = rawBytes[0];
    if (celsius == 0 || celsius > kHighestCelsius) {
        if (raw_format(dst, dstSize, "%s", kNoReading) < 0) DISK_LOG("Sprintf raw value failed in %s", __func__);
        return 0;
    }
    if (raw_format(dst, dstSize, "%u", celsius) < 0) {
        DISK_LOG("Sprintf raw value failed in %s", __func__);
        return 0;
    }
    const auto range = lifetime_range(rawBytes, words);
    // A range that does not contain the current reading is not believed. With 00 00 2D 12 00 3C
    // the reading is 60, outside 18 to 45, so the bytes are shown as they are: "60 (0 0 45 18)".
    if (range && range->low <= celsius && celsius <= range->high) {
        if (raw_append(dst, dstSize, " (Lifetime Min/Max %d/%d)", range->low, range->high) < 0) {
            DISK_LOG("Sprintf Min/Max temperature failed in %s", __func__);
        }
    } else if ((words[1] != 0 || words[2] != 0) &&
               raw_append(dst, dstSize, " (%u %u %u %u)", rawBytes[5], rawBytes[4], rawBytes[3], rawBytes[2]) < 0) {
        DISK_LOG("Sprintf raw value failed in %s", __func__);
    }
    return 0;
}

// Handles the two selectors that apply to an attribute whatever its id; with another selector dst
// is left as it was.
int storelib_ata_print_smart_attrib_rawvalue_check_sel(char* dst, uint32_t dstSize, const uint8_t* entry,
                                                       uint8_t selector, uint64_t raw48) {
    if (dst == nullptr || entry == nullptr) return DISK_ERR_NULL;
    if (selector == 253) {
        // The loop appends, so the text must start empty. The bytes go from the highest to the
        // lowest: a raw value of 10000 gives "0 0 0 0 39 16 ", with a space at the end.
        dst[0] = 0;
        for (int i = 10; i >= 5; --i) {
            if (raw_append(dst, dstSize, "%d ", entry[i]) < 0) return DISK_ERR_SPRINTF;
        }
    } else if (selector == 255) {
        if (raw_format(dst, dstSize, "%lld", static_cast<long long>(raw48)) < 0) return DISK_ERR_SPRINTF;
    }
    return 0;
}

// The selector names the unit the drive counts in. Selector 1 is minutes, 125 giving "2h+05m"; 3
// is seconds, 7384 giving "2h+03m+04s"; 4 is half minutes, 250 giving "2h+05m". Without one of
// these the value is taken as hours. The signed conversion loses nothing, since raw48 has at most
// 48 bits.
int storelib_ata_print_smart_attrib_rawvalue_power_on(char* dst, uint32_t dstSize, uint8_t selector, uint64_t raw48) {
    if (dst == nullptr) return DISK_ERR_NULL;
    const auto raw = static_cast<int64_t>(raw48);
    int written;
    switch (selector) {
    case 1: written = raw_format(dst, dstSize, "%I64dh+%02I64dm", raw / 60, raw % 60); break;
    case 3: written = raw_format(dst, dstSize, "%I64dh+%02I64dm+%02I64ds", raw / 3600, raw % 3600 / 60, raw % 60); break;
    case 4: written = raw_format(dst, dstSize, "%I64dh+%02I64dm", raw / 120, raw % 120 / 2); break;
    // Hours are the low 24 bits; makers keep other counts in the bytes above.
    default: written = raw_format(dst, dstSize, "%I64u", raw48 & 0xFFFFFFull); break;
    }
    return written < 0 ? DISK_ERR_SPRINTF : 0;
}

int storelib_ata_print_smart_attrib_rawvalue_cycles(char* dst, uint32_t dstSize, const uint8_t* entry,
                                                    uint8_t selector, uint64_t raw48) {
    if (dst == nullptr || entry == nullptr) return DISK_ERR_NULL;
    int written;
    // Two 24-bit counters share the raw field. With 10 in entry[5], 5 in entry[8] and the other
    // bytes 0 the text is "10/5".
    if (selector == 1) {
        const long low = entry[5] | entry[6] << 8 | entry[7] << 16;
        const long high = entry[8] | entry[9] << 8 | entry[10] << 16;
        written = raw_format(dst, dstSize, "%ld/%ld", low, high);
    } else {
        written = raw_format(dst, dstSize, "%I64d", static_cast<int64_t>(raw48));
        if (written >= 0 && selector == 255) {
            written = raw_append(dst, dstSize, "%I64d", static_cast<int64_t>(raw48));
        }
    }
    return written < 0 ? DISK_ERR_SPRINTF : 0;
}

// Chooses the text form of a raw value by attribute id, refined by an optional selector. selectors
// is indexed with the id byte and so needs 256 entries; null means selector 0 throughout, which is
// what the tables in this source pass. Ids without a form of their own print the full 48 bits in
// decimal.
int storelib_ata_print_smart_attrib_rawvalue(char* dst, uint32_t dstSize, const uint8_t* entry,
                                             const uint8_t* selectors) {
    uint64_t raw48 = 0;
    uint32_t words[3] = {};
    if (dst == nullptr || storelib_ata_init_smart_rawvalue(entry, &raw48, words) != 0) return DISK_ERR_NULL;
    const uint8_t id = entry[0];
    uint8_t selector = 0;
    if (selectors != nullptr) {
        selector = selectors[id];
        storelib_ata_print_smart_attrib_rawvalue_check_sel(dst, dstSize, entry, selector, raw48);
    }
    // Selector 254 comes before the switch because it overrides the form of any id: the three
    // words, highest first, so 10000 prints "0 0 10000".
    if (selector == 254) {
        return raw_format(dst, dstSize, "%d %d %d", words[2], words[1], words[0]) < 0 ? DISK_ERR_SPRINTF : 0;
    }
    switch (id) {
    // The low word is the current figure, and the next one, if not 0, is an average: words 250 and
    // 245 print "250 (Average 245)".
    case 3:
        if (raw_format(dst, dstSize, "%u", words[0]) < 0) return DISK_ERR_SPRINTF;
        if (words[1] != 0 && raw_append(dst, dstSize, " (Average %u)", words[1]) < 0) return DISK_ERR_SPRINTF;
        return 0;
    case 9: return storelib_ata_print_smart_attrib_rawvalue_power_on(dst, dstSize, selector, raw48);
    // Head flying hours, counted as the power-on hours are: the low 24 bits.
    case 240: return raw_format(dst, dstSize, "%I64u", raw48 & 0xFFFFFFull) < 0 ? DISK_ERR_SPRINTF : 0;
    // Reallocation counts are the low 16 bits; makers keep other counts
    // above them. The pending and uncorrectable counts (197, 198) use all 48.
    case 5:
    case 196: return raw_format(dst, dstSize, "%u", words[0]) < 0 ? DISK_ERR_SPRINTF : 0;
    case 190: return storelib_ata_print_temperature_value(dst, dstSize, entry + 5, words);
    case 193: return storelib_ata_print_smart_attrib_rawvalue_cycles(dst, dstSize, entry, selector, raw48);
    case 194:
        // Here the drive counts tenths of a degree: 305 prints "30.5".
        if (selector == 1) {
            return raw_format(dst, dstSize, "%d.%d", words[0] / 10, words[0] % 10) < 0 ? DISK_ERR_SPRINTF : 0;
        }
        if (selector == 2) {
            return raw_format(dst, dstSize, "%I64d", static_cast<int64_t>(raw48)) < 0 ? DISK_ERR_SPRINTF : 0;
        }
        return storelib_ata_print_temperature_value(dst, dstSize, entry + 5, words);
    default:
        return raw_format(dst, dstSize, "%I64d", static_cast<int64_t>(raw48)) < 0 ? DISK_ERR_SPRINTF : 0;
    }
}

// Prints the attribute table from two 512-byte sectors, values and thresholds, walked slot by slot
// in step. Problems with a single cell leave that cell blank and keep the row, so 0 is returned
// for any non-null input.
int storelib_print_smart_attrib_with_thres(const uint8_t* smartData, const uint8_t* thresholds,
                                           const char* productId) {
    if (smartData == nullptr || thresholds == nullptr || productId == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // The product text is read within its 64 bytes, terminated or not.
    char product[kRawTextSize + 1] = {};
    std::memcpy(product, productId, strnlen(productId, kRawTextSize));
    // Preset to 2, the class that is neither of the two with an SSD summary of their own, in case
    // the lookup does not set it.
    uint32_t vendorClass = 2;
    get_disk_vendor(product, &vendorClass);
    bool headed = false;
    for (uint32_t i = 0; i < kAttributes; ++i) {
        const uint8_t* entry = smartData + 2 + kEntrySize * i;
        const uint8_t* threshold = thresholds + 2 + kEntrySize * i;
        const uint8_t id = entry[0];
        // Id 0 is an unused slot. Such slots may lie between used ones, so the walk goes on to the
        // end.
        if (id == 0) continue;
        // The heading waits for the first used slot: a sector with none prints nothing.
        if (!headed) {
            std::printf("SMART ATTRIBUTES DATA STRUCTURE REVISION NUMBER: %d\n", le16(smartData));
            std::printf("VENDOR SPECIFIC SMART ATTRIBUTES WITH THRESHOLDS:\n");
            std::printf("ID# ATTRIBUTE_NAME                FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED "
                        "RAW_VALUE\n");
            headed = true;
        }
        const uint8_t value = entry[3];
        const uint8_t worst = entry[4];
        const uint8_t limit = threshold[1];
        char thresh[kThreshTextSize] = "---";
        // The threshold is shown only if the same slot of the other sector carries the same id;
        // otherwise the dashes stay.
        if (threshold[0] == id && sprintf_s(thresh, sizeof thresh, "%.3d", limit) < 0) thresh[0] = 0;
        const char* whenFailed = "    -";
        // A normalized value falls as the drive gets worse, and the limit itself counts as failed.
        // With limit 10, a value of 10 is FAILING_NOW, while a value of 50 with a worst of 8 is
        // In_the_past. A limit of 0 marks nothing.
        if (limit != 0 && limit >= value) {
            whenFailed = "FAILING_NOW";
        } else if (limit != 0 && limit >= worst) {
            whenFailed = "In_the_past";
        }
        char raw[kRawTextSize] = {};
        if (storelib_ata_print_smart_attrib_rawvalue(raw, sizeof raw, entry, nullptr) != 0) raw[0] = 0;
        print_row(entry, storelib_get_disk_attr_name(vendorClass, id), thresh, whenFailed, raw);
    }
    flush_out();
    return 0;
}

// ---- The maker's log 0xCF ----

int storelib_ata_print_tovane_specific_smart_three_double_byte_raw(char* dst, uint32_t dstSize,
                                                                   const uint32_t* words) {
    if (dst == nullptr || words == nullptr) return DISK_ERR_NULL;
    return raw_format(dst, dstSize, "min:%u,max:%u,avg:%u", words[0], words[1], words[2]) < 0 ? DISK_ERR_SPRINTF : 0;
}

int storelib_ata_print_tovane_specific_smart_attrib_rawvalue(char* dst, uint32_t dstSize, const uint8_t* entry) {
    uint64_t raw48 = 0;
    uint32_t words[3] = {};
    if (dst == nullptr || storelib_ata_init_smart_rawvalue(entry, &raw48, words) != 0) return DISK_ERR_NULL;
    // These two ids pack three 16-bit figures into the raw field, the minimum in the lowest bytes,
    // then the maximum, then the average. The others are one 48-bit number.
    if (entry[0] == 91 || entry[0] == 104) {
        return storelib_ata_print_tovane_specific_smart_three_double_byte_raw(dst, dstSize, words);
    }
    return raw_format(dst, dstSize, "%I64d", static_cast<int64_t>(raw48)) < 0 ? DISK_ERR_SPRINTF : 0;
}

// Prints the table of 12-byte entries. Entry 0 is not an attribute: its bytes 1 and 2 give the
// revision, so the loop starts at 1 and count includes it. A count of 1 prints the headings alone.
int storelib_print_tovane_smart_0xcf_attrib(const uint8_t* entries, int32_t count) {
    if (entries == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if (count < 1) return 0;
    std::printf("LOG PAGE 0XCF TOVANE SMART ATTRIBUTES DATA REVISION NUMBER: 0x%04x\n", le16(entries + 1));
    std::printf("U=User Area,NU=NON-User Area,L=Low Bytes\n");
    std::printf("Tovane Defined SMART Attributes of 0xCF Log:\n");
    const char* unknown = get_tv_smart_0xcf_attr_name(0);
    for (int32_t i = 1; i < count; ++i) {
        const uint8_t* entry = entries + kEntrySize * static_cast<uint32_t>(i);
        const char* name = get_tv_smart_0xcf_attr_name(entry[0]);
        // Ids without a name of their own are left out. The pointer test settles the usual case;
        // the comparison catches an equal text at another address.
        if (name == unknown || std::strcmp(name, unknown) == 0) continue;
        const uint8_t value = entry[3];
        const uint8_t worst = entry[4];
        // Each entry brings its own limit in its last byte, so there is no threshold sector here
        // and no id to match.
        const uint8_t limit = entry[11];
        char thresh[kThreshTextSize] = {};
        if (sprintf_s(thresh, sizeof thresh, "%.3d", limit) < 0) thresh[0] = 0;
        // Unlike in the ATA table a limit of 0 is compared too, so a value of 0 is FAILING_NOW.
        const char* whenFailed = value <= limit ? "FAILING_NOW" : limit >= worst ? "In_the_past" : "    -";
        char raw[kRawTextSize] = {};
        if (storelib_ata_print_tovane_specific_smart_attrib_rawvalue(raw, sizeof raw, entry) != 0) raw[0] = 0;
        print_row(entry, name, thresh, whenFailed, raw);
    }
    flush_out();
    return 0;
}

// ---- The SSD life summary ----

int storelib_str2ul(const char* text, uint64_t* value) {
    if (text == nullptr || value == nullptr) return DISK_ERR_NULL;
    return digits_to_number(text, value) ? 0 : DISK_ERR_FAILED;
}

// Sorts one attribute into the life summary. Temperature and power-on hours are printed at once,
// the rest is kept in life for the vendor's printer; rawText and rawValue must be the same figure.
int storelib_parse_smart_data(const uint8_t* entry, const char* rawText, uint64_t rawValue, STORELIB_SSD_LIFE_S* life) {
    if (entry == nullptr || rawText == nullptr || life == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    switch (entry[0]) {
    case 194: std::printf("%-35s :%s(C)\n", "Current Temperature", rawText); break;
    case 9:
        std::printf("%-35s :%s(h)\n", "Power On Hours", rawText);
        life->powerOnHours = rawValue;
        break;
    // Ids 177 and 233 both set the wearout, and 180 and 232 both set the reserved space. If a
    // drive has both of a pair, the later slot wins. These take the normalized value, not the raw
    // one.
    case 177: life->wearout = entry[3]; break;
    case 180: life->reservedSpace = entry[3]; break;
    case 226: life->mediaWear = rawValue; break;
    case 228: life->workloadMinutes = rawValue; break;
    case 232: life->reservedSpace = entry[3]; break;
    case 233: life->wearout = entry[3]; break;
    default: break;
    }
    return 0;
}

// Scales the hours in the workload counter by the share of wear they caused. 6000 minutes at a
// wear count of 2048 make 100 hours for 2 percent, so 5000 hours.
int storelib_print_intel_ssd_smart(const STORELIB_SSD_LIFE_S* life) {
    if (life == nullptr) return DISK_ERR_NULL;
    // The wear count is in 1024ths of a percent. The result is a fraction rounded up to the next
    // hundredth of a percent: 2048 gives 0.02, and a count of 1 gives 0.0001 instead of 0, while 0
    // remains 0.
    const double fraction = std::trunc(static_cast<double>(life->mediaWear) / 1024.0 * 100.0 + 0.999999) / 10000.0;
    // A drive that reports no wear or no workload yet has no estimate: 0.
    uint64_t hours = 0;
    if (fraction > 0.0 && life->workloadMinutes != 0) {
        const double estimate = static_cast<double>(life->workloadMinutes) / (60.0 * fraction);
        // A double outside the range of uint64_t must not be cast, as the result is undefined;
        // such an estimate is held at UINT64_MAX.
        hours = estimate < 18446744073709551615.0 ? static_cast<uint64_t>(estimate) : UINT64_MAX;
    }
    std::printf("%-35s :%lu(h)\n", "SSD Remaining Life Time", static_cast<unsigned long>(hours));
    std::printf("%-35s :%hhu%%\n", "SSD Available Reserved Space", life->reservedSpace);
    std::printf("%-35s :%hhu%%\n", "SSD Wearout", life->wearout);
    return 0;
}

// Takes the wearout as the percentage left and assumes steady use. After 1000 hours with 80 left,
// 20 percent was used up, so 4000 hours remain.
int storelib_print_samsung_ssd_smart(const STORELIB_SSD_LIFE_S* life) {
    if (life == nullptr) return DISK_ERR_NULL;
    const uint8_t w = life->wearout;
    // 100 and 0 are settled before the formula, which would divide by zero for both. Above 100 the
    // figure is no percentage.
    if (w == 100) {
        std::printf("%-35s :%s\n", "SSD Remaining Life Time", "Infinite");
    } else if (w == 0) {
        std::printf("%-35s :%s\n", "SSD Remaining Life Time", "0(h)");
    } else if (w < 100) {
        const double hours = static_cast<double>(life->powerOnHours) / ((100.0 - w) / w);
        std::printf("%-35s :%lu(h)\n", "SSD Remaining Life Time", static_cast<unsigned long>(hours));
    } else {
        std::printf("%-35s :%s\n", "SSD Remaining Life Time", "Invalid");
    }
    std::printf("%-35s :%hhu%%\n", "SSD Available Reserved Space", life->reservedSpace);
    std::printf("%-35s :%hhu%%\n", "SSD Wearout", life->wearout);
    return 0;
}

int storelib_print_default_ssd_smart(void) {
    std::printf("%-35s :%s\n", "SSD Remaining Life Time", "NA");
    std::printf("%-35s :%s\n", "SSD Available Reserved Space", "NA");
    std::printf("%-35s :%s\n", "SSD Wearout", "NA");
    return 0;
}

// Goes through the attributes twice removed: each raw value is made into text, the text into a
// number, and the pair goes to storelib_parse_smart_data. The temperature and hours lines
// therefore come out before the vendor's summary.
int storelib_print_ssd_smart(const uint8_t* smartData, uint32_t vendorClass) {
    if (smartData == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_SSD_LIFE_S life{};
    for (uint32_t i = 0; i < kAttributes; ++i) {
        const uint8_t* entry = smartData + 2 + kEntrySize * i;
        char raw[kRawTextSize] = {};
        if (storelib_ata_print_smart_attrib_rawvalue(raw, sizeof raw, entry, nullptr) != 0) continue;
        uint64_t value = 0;
        // Attributes whose text is more than plain digits are logged and take no part in the
        // summary.
        if (storelib_str2ul(raw, &value) != 0) {
            DISK_LOG("raw value is wrong, id = %hhu", entry[0]);
            continue;
        }
        storelib_parse_smart_data(entry, raw, value, &life);
    }
    if (vendorClass == 0) {
        storelib_print_intel_ssd_smart(&life);
    } else if (vendorClass == 1) {
        storelib_print_samsung_ssd_smart(&life);
    } else {
        storelib_print_default_ssd_smart();
    }
    flush_out();
    return 0;
}

// ---- The SCSI self-test log ----

int storelib_scsi_print_self_test_log(const uint8_t* page, uint32_t length) {
    if (page == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    int result = 0;
    bool headed = false;
    // The second condition asks for a whole entry inside length: with 404 bytes all 20 fit, with
    // 403 only 19.
    for (uint32_t i = 0; i < 20 && 4 + 20 * (i + 1) <= length; ++i) {
        const uint8_t* entry = page + 4 + 20 * i;
        const uint16_t hours = be16(entry + 6);
        // An entry counts as unused only if both are 0; a test still running can have 0 hours but
        // has its type in byte 4.
        if (hours == 0 && entry[4] == 0) break;
        if (!headed) {
            std::printf("\nSMART Self-test log, the first one is the latest!\n");
            std::printf("Num  Test                Status                    segment  LifeTime  LBA_first_err [SK ASC ASQ]\n");
            std::printf("     Description                                   number   (hours)\n");
            headed = true;
        }
        int32_t status = 0;
        storelib_scsi_get_self_test_error(&status, entry);
        // The shift leaves 0 to 7, so the description table needs eight entries.
        std::printf("#%2d  %s", be16(entry), kSelfTestDescriptions[entry[4] >> 5]);
        if (entry[5] != 0) {
            std::printf(" %3d", entry[5]);
        } else {
            std::printf("   -");
        }
        // Status 15 with no hours is the test in progress, shown as NOW in place of a lifetime.
        if (hours == 0 && status == 15) {
            std::printf("     NOW");
        } else {
            std::printf("   %5d", hours);
        }
        const uint64_t lba = beValue(entry + 8, 8);
        // All ones means that no address was recorded. 0 and 15 are left out as well, since a test
        // that passed or is running has no first error.
        if (lba != UINT64_MAX && status >= 1 && status <= 14) {
            char text[32] = {};
            if (raw_format(text, sizeof text, "%I64d", static_cast<int64_t>(lba)) < 0) {
                result = DISK_ERR_SPRINTF;
                break;
            }
            std::printf("%18s", text);
        } else {
            std::printf("                 -");
        }
        // Sense key 0 is no sense, so the three columns show dashes.
        if ((entry[16] & 0x0F) != 0) {
            std::printf(" [0x%x 0x%x 0x%x]\n", entry[16] & 0x0F, entry[17], entry[18]);
        } else {
            std::printf(" [-   -    -]\n");
        }
    }
    flush_out();
    return result;
}

int storelib_scsi_print_self_test(uint32_t ctrlId, uint32_t pdId) {
    if (storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(pdId)) return DISK_ERR_INVALID_ARG;
    // The flags in g_storelib_log_pages are one global with no drive id, so the query for this
    // drive has to come right before the test.
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    if (g_storelib_log_pages.selfTest == 0) {
        std::printf("Can not get or support self-test results!\n");
        flush_out();
        return 0;
    }
    uint8_t page[kSelfTestBuffer] = {};
    const int read = storelib_scsi_read_self_test_page(ctrlId, pdId, page);
    if (read != 0) return read;
    if (storelib_scsi_print_self_test_log(page, sizeof page) != 0) {
        std::printf("No self-tests have been logged\n");
    } else {
        std::printf("\n");
    }
    flush_out();
    return 0;
}

// ---- The vendor cache and factory pages ----

int storelib_scsi_print_seagate_cache_lpage(uint32_t ctrlId, uint32_t pdId) {
    if (storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(pdId)) return DISK_ERR_INVALID_ARG;
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    int result = 0;
    uint8_t page[kPageBuffer] = {};
    // Reading a page that the drive does not list is avoided by asking for the supported pages
    // first.
    if (g_storelib_log_pages.vendorCache == 0) {
        std::printf("Get cache statistics page: [not available]\n");
    } else if ((result = storelib_scsi_log_sense(ctrlId, pdId, 0x37, page, sizeof page)) != 0) {
        std::printf("Get cache statistics page failed!\n");
    } else if ((page[0] & 0x3F) != 0x37) {
        std::printf("Seagate Cache Log Sense Failed, page mismatch\n");
        result = DISK_ERR_FAILED;
    } else if (be16(page + 2) < 4) {
        std::printf("Vendor (Seagate) cache information\n");
    } else {
        bool unexpected = false;
        // A first walk only looks at the codes. Printing waits until all are known to be 0 to 4,
        // so that a foreign page does not leave half a block in the report.
        walk_parameters(page, sizeof page, [&](uint16_t code, const uint8_t*, uint32_t) {
            unexpected = code > 4;
            return !unexpected;
        });
        if (unexpected) {
            std::printf("Vendor (Seagate) cache lpage has unexpected parameter, skip\n");
        } else {
            std::printf("Vendor (Seagate) cache information\n");
            walk_parameters(page, sizeof page, [](uint16_t code, const uint8_t* parameter, uint32_t length) {
                if (const char* text = disk_get_seagate_cache_lpage_description(code); text != nullptr) {
                    // The object that holds the text is a temporary of this statement; its text
                    // must not be kept past the call.
                    std::printf("  %s = %s\n", text, bytes::counterText(parameter + 4, length).text);
                }
                return true;
            });
        }
    }
    flush_out();
    return result;
}

// Same order of checks as for the cache page, but parameters are counted first and some strangers
// are tolerated: at least 2 known and at most 4 unknown ones.
int storelib_scsi_print_seagate_factory_lpage(uint32_t ctrlId, uint32_t pdId) {
    if (storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(pdId)) return DISK_ERR_INVALID_ARG;
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    int result = 0;
    uint8_t page[kPageBuffer] = {};
    int expected = 0;
    int unexpected = 0;
    if (g_storelib_log_pages.vendorFactory == 0) {
        std::printf("Get factory log page: [not available]\n");
    } else if ((result = storelib_scsi_log_sense(ctrlId, pdId, 0x3E, page, sizeof page)) != 0) {
        std::printf("Get factory log page failed!\n");
    } else if ((page[0] & 0x3F) != 0x3E) {
        std::printf("Seagate/Hitachi Factory Log Sense Failed, page mismatch\n");
        result = DISK_ERR_FAILED;
    } else if ((result = storelib_scsi_count_factory_params(page, &expected, &unexpected)) != 0) {
        // Parameters running past the page are not printed at all.
    } else if (expected >= 2 && unexpected <= 4) {
        std::printf("Vendor (Seagate/Hitachi) factory information\n");
        walk_parameters(page, sizeof page, [](uint16_t code, const uint8_t* parameter, uint32_t length) {
            const char* text = disk_get_seagate_good_description(code);
            // Parameter 0 is a count of minutes printed as hours, 90 giving 1.50, so it needs the
            // number itself. An empty result means a counter too long to convert. Parameters
            // without a description are passed over.
            const auto minutes = bytes::counterValue(parameter + 4, length);
            if (text != nullptr && code == 0 && minutes) {
                std::printf("  %s = %.2f\n", text, static_cast<double>(*minutes) / 60.0);
            } else if (text != nullptr && code == 0) {
                std::printf("  %s = %s\n", text, bytes::kCounterTooLong);
            } else if (text != nullptr) {
                std::printf("  %s = %s\n", text, bytes::counterText(parameter + 4, length).text);
            }
            return true;
        });
    } else {
        std::printf("\nVendor (Seagate/Hitachi) factory lpage has too many unexpected parameters, skip\n");
    }
    flush_out();
    return result;
}

// ---- The reports of drives behind the controller ----

void storelib_print_pd_info(const uint8_t* pdInfo, char* product, uint32_t productSize) {
    if (pdInfo == nullptr || product == nullptr || productSize == 0) return;
    char vendor[kRawTextSize] = {};
    char name[kRawTextSize] = {};
    char revision[kRawTextSize] = {};
    char serialField[kRawTextSize] = {};
    char serial[kRawTextSize] = {};
    char state[kRawTextSize] = {};
    if (memcpy_s(vendor, sizeof vendor, pdInfo + 12, 8) != BOUND_EOK) vendor[0] = 0;
    // At most 63 characters are taken, so the zeroed name array keeps its terminator, and no more
    // than productSize bytes are read.
    const size_t productLength = strnlen(product, productSize < kRawTextSize ? productSize : kRawTextSize - 1);
    if (memcpy_s(name, sizeof name, product, productLength) != BOUND_EOK) name[0] = 0;
    if (memcpy_s(revision, sizeof revision, pdInfo + 36, 4) != BOUND_EOK) revision[0] = 0;
    if (memcpy_s(serialField, sizeof serialField, pdInfo + 40, 32) != BOUND_EOK) serialField[0] = 0;
    // Drops every blank, inside the serial number as well as around it. The field is 32 bytes in a
    // zeroed array of 64, so the loop meets a 0.
    for (size_t from = 0, to = 0; serialField[from] != 0; ++from) {
        if (serialField[from] != ' ') serial[to++] = serialField[from];
    }
    if (storelib_print_pd_info_parse_fw(le16(pdInfo + 184), state, sizeof state) != 0) state[0] = 0;
    uint64_t blocks = 0;
    std::memcpy(&blocks, pdInfo + 248, sizeof blocks);
    // Blocks times block size in units of 2^30 bytes, rounded down: 1953525168 blocks of 512 bytes
    // print as 931.
    const uint64_t gib = blocks * le16(pdInfo + 404) / (uint64_t{1} << 30);

    std::printf("%-30s :%s\n", "Vendor", vendor);
    std::printf("%-30s :%s\n", "Product ID", name);
    std::printf("%-30s :%s\n", "FW Version", revision);
    std::printf("%-30s :%s\n", "Serial Number", serial);
    std::printf("%-30s :%s\n", "Type", disk_pd_type_to_str(pdInfo[189] >> 4));
    std::printf("%-30s :%s\n", "FW State", state);
    std::printf("%-30s :%d GB\n", "Capactiy", static_cast<int>(gib));
    std::printf("%-30s :%d\n", "Media Error Count", static_cast<int>(le32(pdInfo + 168)));
    std::printf("%-30s :%d\n", "Other Error Count", static_cast<int>(le32(pdInfo + 172)));
    std::printf("%-30s :%d\n", "Pred Fail Count", static_cast<int>(le32(pdInfo + 176)));
    std::printf("%-30s :%d\n\n", "Last Pred Fail Event SeqNum", static_cast<int>(le32(pdInfo + 180)));
    flush_out();
    if (strncpy_s(product, productSize, name, kRawTextSize - 1) != BOUND_EOK) product[0] = 0;
}

// Status 0 is a failed drive and 1 a healthy one, for which just an empty line is printed. With
// another status the verdict is worked out from the attribute values and the thresholds.
void disk_print_overall_health(uint32_t ctrlId, uint32_t pdId, int32_t status) {
    if (status == 0) {
        std::printf("%s", kFailedVerdict);
    } else if (status == 1) {
        std::printf("\n");
    } else {
        uint8_t values[kSectorSize] = {};
        uint8_t thresholds[kSectorSize] = {};
        if (storelib_get_pd_read_smart(ctrlId, pdId, values) != 0 ||
            storelib_get_sata_pd_read_threshold(ctrlId, pdId, thresholds) != 0) {
            std::printf("Unknown self-assessment test result.\n");
        } else if (disk_ata_check_smart(values, thresholds) > 0) {
            std::printf("%s", kFailedVerdict);
        } else {
            std::printf("\n");
        }
    }
    flush_out();
}

// Reads the drive record, prints the information block, then branches by interface: verdict and
// attribute table for SATA, sas_report for SAS. Errors before the block leave the report empty.
int disk_printf_pd_smart_info(uint32_t ctrlId, uint32_t pdId) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    DriveInfo info;
    int result = read_drive(ctrlId, pdId, info, __func__);
    if (result != 0) return result;
    char product[kRawTextSize] = {};
    // The model of a SATA drive is asked from the drive; the others take it from the inquiry data
    // in the record. The same text later selects the vendor's attribute names.
    if (info.interface() == kSata) {
        result = storelib_get_sata_pd_drive_model(ctrlId, pdId, product, sizeof product);
        if (result != 0) {
            DISK_LOG("Can not get pd[%hu] product_id, ret = %d", static_cast<unsigned short>(pdId), result);
            return result;
        }
        product[sizeof product - 1] = 0;
    } else if (inquiry_product(info, product) != 0) {
        return DISK_ERR_MEMCPY;
    }
    // A nonzero byte 165 means that the device is not a disk, so it is turned away before the
    // first report line.
    if (info.pi[165] != 0) return DISK_ERR_NOT_DISK;
    storelib_print_pd_info(info.pi, product, sizeof product);

    if (info.interface() == kSata) {
        print_verdict(ctrlId, pdId, __func__);
        uint8_t values[kSectorSize] = {};
        uint8_t thresholds[kSectorSize] = {};
        result = storelib_get_pd_read_smart(ctrlId, pdId, values);
        if (result != 0) {
            DISK_LOG("storelib_get_pd_read_smart failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d", ctrlId,
                     static_cast<unsigned short>(pdId), result);
        } else if ((result = storelib_get_sata_pd_read_threshold(ctrlId, pdId, thresholds)) != 0) {
            DISK_LOG("storelib_get_sata_pd_read_threshold failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d", ctrlId,
                     static_cast<unsigned short>(pdId), result);
        }
        // Both reads meet here. The negative errors put a line in the report, the positive ones
        // are left to the log and the return value.
        if (result != 0) {
            if (result < 0) std::printf("Get SMART Info failed!\n");
            flush_out();
            return result;
        }
        storelib_print_smart_attrib_with_thres(values, thresholds, product);
        flush_out();
        return 0;
    }
    if (info.interface() == kSas) {
        sas_report(ctrlId, pdId);
        flush_out();
        return 0;
    }
    // Reached by any other interface, after its information block has been printed; the flush
    // hands that part out.
    DISK_LOG("pd_info.state.ddf.pdType.intf %hu failed!", static_cast<unsigned short>(info.interface()));
    flush_out();
    return DISK_ERR_INTERFACE;
}

// Differs from the report above in that the interface is not looked at: the name comes from the
// inquiry data, and one command fetches the attribute sector.
int disk_printf_soft_raid_pd_smart_info(uint32_t ctrlId, uint32_t pdId) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    DriveInfo info;
    int result = read_drive(ctrlId, pdId, info, __func__);
    if (result != 0) return result;
    char product[kRawTextSize] = {};
    if (inquiry_product(info, product) != 0) return DISK_ERR_MEMCPY;
    if (info.pi[165] != 0) return DISK_ERR_NOT_DISK;
    storelib_print_pd_info(info.pi, product, sizeof product);
    print_verdict(ctrlId, pdId, __func__);
    uint8_t values[kSectorSize] = {};
    result = storelib_smart_scsi_fire_cmd(ctrlId, pdId, values, sizeof values);
    if (result != 0) {
        DISK_LOG("storelib_smart_scsi_fire_cmd failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d", ctrlId,
                 static_cast<unsigned short>(pdId), result);
        std::printf("Get SMART Info failed!\n");
        flush_out();
        return result;
    }
    // A member read this way has no thresholds sector: a zeroed one prints
    // "---" and never marks an attribute failed.
    const uint8_t thresholds[kSectorSize] = {};
    storelib_print_smart_attrib_with_thres(values, thresholds, product);
    flush_out();
    return 0;
}

}  // extern "C"
