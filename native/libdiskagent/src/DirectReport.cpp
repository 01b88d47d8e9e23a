// The SMART report of a directly attached disk: the identity header, then
// the ATA body (verdict and attribute table) or the SAS body (log pages,
// defects, the maker's pages and command). A read that fails inside a body
// drops its block with a log line; once the node is open the result is 0.
#include "native/libdiskagent/src/Internal.h"

#include <cstdio>
#include <cstring>

namespace {

using bytes::be16;
using bytes::be32;
using bytes::le64;

constexpr uint32_t kSectorSize = 512;
// Size of every log page buffer in this report. walk receives a bare pointer and trusts this
// number, so it must not be given a smaller buffer.
constexpr uint32_t kPageBuffer = 252;
// Room for six sectors of the log. A longer one is not read at all.
constexpr uint32_t kMostCfBytes = 3072;
constexpr uint8_t kCfLog = 0xCF;

// The walk of the SAS body: parameters from byte 4 while more than two
// bytes of the page length remain, each 4 + length bytes; visit gets the
// parameter and how many of its bytes (at least its 4-byte header) lie in
// the buffer.
template <typename Visit>
void walk(const uint8_t* page, Visit visit) {
    const uint32_t pageLength = be16(page + 2);
    // Besides the page length, the 4 header bytes must lie in the buffer. That makes inBuffer at
    // least 4, and visitors may subtract 4 from it without wrapping below zero.
    for (uint32_t at = 4; pageLength + 4 > at + 2 && at + 4 <= kPageBuffer;) {
        const uint8_t* parameter = page + at;
        const uint32_t total = parameter[3] + 4u;
        // A parameter may run past what was fetched. One at byte 240 with a length byte of 16 has
        // a total of 20 but only 12 bytes in the buffer, so visitors must bound their reads by
        // inBuffer.
        const uint32_t inBuffer = at + total <= kPageBuffer ? total : kPageBuffer - at;
        if (!visit(be16(parameter), parameter, total, inBuffer)) return;
        at += total;
    }
}

// The array reference makes the compiler refuse a buffer of another size.
int log_page(int fd, uint8_t page, uint8_t (&buffer)[kPageBuffer]) {
    // sas_body uses one buffer for all its pages. Clearing it first keeps values of the previous
    // page from being printed as part of a shorter one.
    std::memset(buffer, 0, sizeof buffer);
    return disk_scsi_log_sense(fd, page, 0, buffer, sizeof buffer);
}

// READ LOG EXT through ATA PASS-THROUGH (16): count pages of one log.
int read_log_ext(int fd, uint8_t log, uint8_t count, uint8_t* buffer, uint32_t length) {
    // Byte 6 is the number of sectors and byte 8 the log address. The low bit of byte 1 marks the
    // extended form that command 0x2F needs. The caller must keep length equal to count times 512.
    uint8_t cdb[16] = {0x85, 0x09, 0x0E, 0, 0, 0, count, 0, log, 0, 0, 0, 0, 0xA0, 0x2F, 0};
    return disk_send_scsi_cmd(fd, cdb, sizeof cdb, buffer, length);
}

int disk_get_general_purpose_log_directory(int fd, uint8_t* directory) {
    const int result = read_log_ext(fd, 0x00, 1, directory, kSectorSize);
    if (result != DISK_OK) {
        DISK_LOG("Send scsi command to get general purpose log directory failed, ret:%d.", result);
    }
    return result;
}

// The maker's log 0xCF is read but not printed.
void read_cf_log(int fd) {
    uint8_t directory[kSectorSize] = {};
    int result = disk_get_general_purpose_log_directory(fd, directory);
    if (result != DISK_OK) {
        // Each of the two reads gets one second chance after a pause of a second. After that the
        // log is given up, and the report goes on without it.
        sleep_ms(1000);
        result = disk_get_general_purpose_log_directory(fd, directory);
        if (result != DISK_OK) {
            DISK_LOG("Failed to get general purpose log directory, ret:%d.", result);
            return;
        }
    }
    // The directory holds one 2-byte sector count per log address, low byte first. For 0xCF these
    // are bytes 414 and 415, and a count of zero means that the drive does not have the log.
    const uint32_t pages = static_cast<uint32_t>(directory[kCfLog * 2] | directory[kCfLog * 2 + 1] << 8);
    if (pages == 0) return;
    // At most 6 sectors pass, which keeps the read inside the array and also lets the count fit
    // the single byte it is cast to below.
    if (pages * kSectorSize > kMostCfBytes) return;
    uint8_t log[kMostCfBytes] = {};
    result = read_log_ext(fd, kCfLog, static_cast<uint8_t>(pages), log, pages * kSectorSize);
    if (result != DISK_OK) {
        sleep_ms(1000);
        result = read_log_ext(fd, kCfLog, static_cast<uint8_t>(pages), log, pages * kSectorSize);
        if (result != DISK_OK) {
            DISK_LOG("Failed to get tovane defined log 0xcf smart, ret:%d.", result);
            return;
        }
    }
    DISK_LOG("Log 0xCF Tovane-defined smart is not supported");
}

// Prints the verdict, then the attribute table. The verdict comes from disk_get_direct_pd_smart,
// which takes the path and opens the device a second time while fd stays open.
void ata_body(const char* path, int fd, const DISK_PD_DIRECT_INFO_S* record) {
    uint32_t prediction = 1;
    if (disk_get_direct_pd_smart(path, &prediction) != DISK_OK) {
        DISK_LOG("disk_print_smart_info failed!");
        return;
    }
    // Only 3 is spelled out. A disk whose attributes could not be judged (1) prints the same blank
    // lines as one that passed (2).
    if (prediction == 3) {
        std::printf("\nSMART overall-health self-assessment test result: FAILED!\nDrive failure expected in less "
                    "than 24 hours. SAVE ALL DATA.\n\n");
    } else {
        std::printf("\n\n");
    }
    uint8_t values[kSectorSize] = {};
    uint8_t thresholds[kSectorSize] = {};
    if (disk_ata_read_smart_values(fd, values) != DISK_OK || disk_ata_read_smart_thresholds(fd, thresholds) != DISK_OK) {
        DISK_LOG("disk_print_smart_info failed!");
        return;
    }
    // One byte longer than the record field, so the copy ends in a zero even when the field is
    // filled to its last byte.
    char product[sizeof record->product + 1] = {};
    std::memcpy(product, record->product, strnlen(record->product, sizeof record->product));
    storelib_print_smart_attrib_with_thres(values, thresholds, product);
    const char* wanted = std::getenv("SUPPORT_TV_SMART_0xCF");
    // Only the exact text "true" turns the extra read on. It comes after the table has been
    // printed and adds nothing to the report.
    if (wanted != nullptr && std::strcmp(wanted, "true") == 0) read_cf_log(fd);
}

// The temperature page holds 0xFF for a reading the drive does not have;
// printed as a number it would read as 255 C.
void temperature_line(const char* label, uint8_t celsius, const char* end) {
    if (celsius == 0xFF) {
        std::printf("%s:[not available]%s", label, end);
    } else {
        std::printf("%s:%u C%s", label, celsius, end);
    }
}

// Grown list 0, primary list 1: the number of 8-byte defect entries.
int disk_get_defect_list_count(int fd, int list) {
    // The list itself may be far longer than this buffer. Only the header is needed, because the
    // count comes from the length it states.
    uint8_t answer[kPageBuffer] = {};
    const int result = disk_scsi_read_defect(fd, 4, list == 1 ? 1 : 0, list == 0 ? 1 : 0, answer, sizeof answer);
    if (result < 0) return result;
    // A result of 1 marks the answer form with a 32-bit length at byte 4, while other successes
    // carry a 16-bit one at byte 2. A length of 3200 bytes means 400 entries.
    const uint32_t length = result == 1 ? be32(answer + 4) : be16(answer + 2);
    return static_cast<int>(length / 8);
}

// False when page 0x06 could not be read: the report then ends with one
// line break instead of two.
bool sas_body(int fd) {
    uint8_t page[kPageBuffer];
    if (log_page(fd, 0x0D, page) == DISK_OK) {
        // Both readings sit at fixed places. The first parameter starts at byte 4 and has its
        // temperature in its sixth byte, which is byte 9. The second starts at byte 10, which
        // leads to byte 15.
        temperature_line("Current Drive Temperature", page[9], "\n");
        temperature_line("Drive Trip Temperature", page[15], "\n\n");
    } else {
        DISK_LOG("disk_scsi_print_sas_temperature_info failed!");
    }

    if (log_page(fd, 0x0E, page) == DISK_OK) {
        walk(page, [](uint16_t code, const uint8_t* parameter, uint32_t total, uint32_t inBuffer) {
            static const char* const kNames[] = {"Specified cycle count over device lifetime",
                                                 "Accumulated start-stop cycles",
                                                 "Specified load-unload count over device lifetime",
                                                 "Accumulated load-unload cycles"};
            // The date is text without terminators, four characters of year and then two of week,
            // so the precisions in the format are what stops printf. Ten bytes cover the header
            // and both parts.
            if (code == 1 && inBuffer >= 10) {
                std::printf("Manufactured in week %.2s of year %.4s\n", reinterpret_cast<const char*>(parameter + 8),
                            reinterpret_cast<const char*>(parameter + 4));
            } else if (code >= 3 && code <= 6 && total >= 8 && inBuffer >= 8) {
                std::printf("%s:%u\n", kNames[code - 3], be32(parameter + 4));
            }
            return true;
        });
        std::printf("\n");
    } else {
        DISK_LOG("disk_scsi_print_sas_start_stop_data failed!");
    }

    // The primary list is asked for only when the grown one could be read. A failure of either
    // simply omits its line.
    const int grown = disk_get_defect_list_count(fd, 0);
    if (grown >= 0) {
        std::printf("Elements in grown defect list:%d\n", grown);
        const int primary = disk_get_defect_list_count(fd, 1);
        if (primary >= 0) std::printf("Elements in primary defect list:%d\n", primary);
        std::printf("\n");
    }

    if (log_page(fd, 0x35, page) == DISK_OK) {
        // The minutes are the 8 bytes after the first parameter's header;
        // a longer parameter is read whole, as every counter is.
        const uint32_t length = page[7] > 8 ? (page[7] < kPageBuffer - 8 ? page[7] : kPageBuffer - 8) : 8;
        if (const auto minutes = bytes::counterValue(page + 8, length)) {
            std::printf("number of hours powered up = %.2f h\n",
                        static_cast<double>(static_cast<float>(*minutes) / 60.0f));
        } else {
            std::printf("number of hours powered up = %s\n", bytes::kCounterTooLong);
        }
    } else {
        DISK_LOG("disk_scsi_print_tovane_sas_poh_info failed!");
    }

    if (log_page(fd, 0x34, page) == DISK_OK) {
        // Taken from a fixed offset without walking the parameters. If the page is too short to
        // reach byte 54, the cleared buffer makes this 0.
        std::printf("percentage used = %u %%\n", page[54]);
    } else {
        DISK_LOG("disk_scsi_print_tovane_sas_wearout_info failed!");
    }

    // A command of the maker, not a log page. Its counters are stored low byte first, unlike the
    // log pages above, which is why le64 is used here.
    uint8_t cdb[10] = {0xC0, 0x07, 0x00, 0x40, 0, 0, 0, 0, 0, 0};
    uint8_t written[64] = {};
    if (disk_send_scsi_cmd(fd, cdb, sizeof cdb, written, sizeof written) == DISK_OK) {
        const double mebibyte = 1.0 / (1024.0 * 1024.0);
        std::printf("Total amount of host data written [MiB]: %.2f\n", static_cast<double>(le64(written + 32)) * mebibyte);
        // The NAND figure is the sum of two counters, at bytes 40 and 48. Both totals are
        // converted from bytes, so 1048576 prints as 1.00.
        std::printf("Total amount of nand data written [MiB]: %.2f\n",
                    static_cast<double>(le64(written + 40) + le64(written + 48)) * mebibyte);
    } else {
        DISK_LOG("disk_scsi_print_tovane_sas_written_info failed!");
    }

    if (log_page(fd, 0x37, page) == DISK_OK) {
        std::printf("\nVendor (Seagate) cache information\n");
        walk(page, [](uint16_t code, const uint8_t* parameter, uint32_t, uint32_t inBuffer) {
            // Parameters without a description are skipped in silence, and the walk goes on to the
            // next one.
            if (const char* text = disk_get_seagate_cache_lpage_description(code); text != nullptr) {
                std::printf("  %s = %s\n", text, bytes::counterText(parameter + 4, inBuffer - 4).text);
            }
            return true;
        });
        std::printf("\n");
    } else {
        DISK_LOG("disk_scsi_print_seagate_cache_lpage failed!");
    }

    if (log_page(fd, 0x3E, page) == DISK_OK) {
        std::printf("\nVendor (Seagate/Hitachi) factory information\n");
        walk(page, [](uint16_t code, const uint8_t* parameter, uint32_t, uint32_t inBuffer) {
            const char* text = disk_get_seagate_good_description(code);
            // Read for every parameter but used only for code 0, which counts minutes and is
            // printed as hours: 90 becomes 1.50. When the counter is too long for a number, code 0
            // prints the fixed text instead.
            const auto minutes = bytes::counterValue(parameter + 4, inBuffer - 4);
            if (text != nullptr && code == 0 && minutes) {
                std::printf("  %s = %.2f\n", text, static_cast<double>(static_cast<float>(*minutes) / 60.0f));
            } else if (text != nullptr && code == 0) {
                std::printf("  %s = %s\n", text, bytes::kCounterTooLong);
            } else if (text != nullptr) {
                std::printf("  %s = %s\n", text, bytes::counterText(parameter + 4, inBuffer - 4).text);
            }
            return true;
        });
        std::printf("\n");
    } else {
        DISK_LOG("disk_scsi_print_seagate_factory_lpage failed!");
    }

    if (log_page(fd, 0x06, page) != DISK_OK) {
        DISK_LOG("disk_scsi_print_error_info failed!");
        return false;
    }
    if (be16(page + 2) > 2) {
        walk(page, [](uint16_t code, const uint8_t* parameter, uint32_t, uint32_t inBuffer) {
            // The walk passes over other codes until it meets 0, prints that counter and stops. A
            // page without code 0 prints nothing and still counts as read.
            if (code != 0) return true;
            std::printf("Other Error Count = %s\n", bytes::counterText(parameter + 4, inBuffer - 4).text);
            return false;
        });
    }
    return true;
}

// A record field as a text, read within its size.
int field(const char* text, size_t size) { return static_cast<int>(strnlen(text, size)); }

}  // namespace

extern "C" {

// Prints to standard output from a record the caller has already filled. The identity lines come
// from that record alone, so it must belong to the same path.
int disk_printf_direct_pd_smart_info(const char* path, const DISK_PD_DIRECT_INFO_S* record) {
    if (path == nullptr || record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint8_t state = 255;
    // This query opens and closes its own node before the one below is opened. Its failure does
    // not stop the report, which then shows the state as 255.
    const bool stateFailed = disk_get_direct_pd_state(path, &state) < 0;
    if (stateFailed) DISK_LOG("disk_get_direct_pd_state failed!");
    DeviceNode node(path, O_RDONLY | O_NONBLOCK, true);
    if (!node.open()) return DISK_ERR_DEVICE_OPEN;

    std::printf("%-30s :%s\n", "Physical ID", "NA");
    // The precision given by field keeps printf from reading past a text that fills its array
    // without a terminator. The other record texts are printed the same way.
    std::printf("%-30s :%.*s\n", "Vendor", field(record->manufacturer, sizeof record->manufacturer),
                record->manufacturer);
    std::printf("%-30s :%.*s\n", "Product ID", field(record->product, sizeof record->product), record->product);
    std::printf("%-30s :%.*s\n", "FW Version", field(record->fw_rev, sizeof record->fw_rev), record->fw_rev);
    std::printf("%-30s :%.*s\n", "Serial Number", field(record->serial, sizeof record->serial), record->serial);
    std::printf("%-30s :%s\n", "Type", disk_pd_type_to_str(record->intf_type));
    std::printf("%-30s :%lu bytes\n", "Capactiy", static_cast<unsigned long>(record->size));
    std::printf("%-30s :%s (%u)\n\n", "Device State:", sct_device_state_msg(state), state);

    const char* ending = "\n";
    // These are the type numbers that ataIdentity and scsiIdentity store. Any other type gets the
    // header lines and the final line break, but no body.
    if (record->intf_type == 3) {
        ata_body(path, node.fd(), record);
    } else if (record->intf_type == 2) {
        if (sas_body(node.fd())) ending = "\n\n";
    } else if (stateFailed) {
        DISK_LOG("disk_print_smart_info failed!");
    }
    std::printf("%s", ending);
    // Pushes the report out before returning, so it is not left waiting in the stdio buffer behind
    // whatever the process writes by other means.
    std::fflush(stdout);
    return DISK_OK;
}

}  // extern "C"
