// The direct-attached disk API: disks on the host's own SATA/SAS ports,
// reached by their device path. Every function opens the node itself and
// closes it before it returns.
#include "native/libdiskagent/src/Internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// The maker table of SATA world wide names lives with the SMART
// vocabulary; without it the INQUIRY vendor stays.

namespace {

constexpr size_t kSectorBytes = 512;

uint16_t word(const uint8_t* data, size_t index) {
    return static_cast<uint16_t>(data[index * 2] | data[index * 2 + 1] << 8);
}

// ATA strings hold two characters per word, the first in the high byte.
int copyAtaText(char* out, size_t outSize, const uint8_t* identify, size_t firstWord, size_t words) {
    // One byte more than the 64 that can be copied, so the cleared array always ends in a
    // terminator for trim.
    char swapped[65];
    memset(swapped, 0, sizeof swapped);
    // The longest text asked for here is the product name, 20 words or 40 bytes. The cap keeps a
    // larger request inside the array.
    const size_t bytes = words * 2 < 64 ? words * 2 : 64;
    for (size_t i = 0; i < bytes; i += 2) {
        const uint8_t* pair = identify + firstWord * 2 + i;
        if (is_big_endian() != 0) {
            swapped[i] = static_cast<char>(pair[0]);
            swapped[i + 1] = static_cast<char>(pair[1]);
        } else {
            // The drive stores the text "ST" as the bytes 'T', 'S', so the two are exchanged while
            // copying.
            swapped[i] = static_cast<char>(pair[1]);
            swapped[i + 1] = static_cast<char>(pair[0]);
        }
    }
    trim(out, swapped, static_cast<uint32_t>(outSize));
    return DISK_OK;
}

// Replaces the INQUIRY texts in info with the fuller ones of the identity sector, then works out
// block size, capacity and world wide name. The vendor already in info survives unless the company
// id leads to a maker name.
int ataIdentity(int fd, const uint8_t* identify, SCSI_DRIVE_INFO_S* info) {
    // The report prints the ATA body for type 3 and the SAS body for type 2, so these two numbers
    // must agree with the tests there.
    info->intf_type = 3;
    uint16_t rate = 0;
    uint32_t companyId = 0;
    // The translator's INQUIRY revision holds only 4 of the 8 characters.
    copyAtaText(info->fw_rev, sizeof info->fw_rev, identify, 23, 4);
    // This sends IDENTIFY again through fd rather than using the sector at hand. A failure costs
    // only the maker name, and the other fields are still filled.
    if (disk_d_get_rotate_rate(fd, &rate, &companyId) == DISK_OK) {
        const char* maker = get_manufacturer_by_vendor_id(companyId);
        if (maker != nullptr && strncpy_s(info->manufacturer, sizeof info->manufacturer, maker, 63) != 0) {
            return DISK_ERR_STRCPY;
        }
    }
    copyAtaText(info->serial, sizeof info->serial, identify, 10, 10);
    copyAtaText(info->product, sizeof info->product, identify, 27, 20);
    const uint16_t sectorInfo = word(identify, 106);
    uint32_t blockSize = 512;
    // Word 106 is valid only when its top two bits read 01, and bit 12 then says that the logical
    // sector is longer than 512 bytes. Words 117 and 118 give its length in 16-bit words, hence
    // the doubling: 2048 becomes 4096 bytes.
    if ((sectorInfo & 0xC000) == 0x4000 && (sectorInfo & 0x1000) != 0) {
        blockSize = (static_cast<uint32_t>(word(identify, 118)) << 16 | word(identify, 117)) * 2;
    }
    info->blockSize = blockSize;
    uint64_t sectors = 0;
    // Without bit 9 of word 49 the drive offers no block addressing, and both the sector count and
    // the size stay 0.
    if ((word(identify, 49) & 0x0200) != 0) {
        sectors = static_cast<uint64_t>(word(identify, 61)) << 16 | word(identify, 60);
        const uint16_t commands = word(identify, 83);
        // Bit 10 of word 83 announces 48-bit addressing, and here too the top bits must read 01.
        // The 28-bit count stops at 268435455, so larger drives give their true count only in
        // words 100 to 103.
        if ((commands & 0xC000) == 0x4000 && (commands & 0x0400) != 0) {
            uint64_t large = 0;
            // The lowest word comes first on the drive, so the loop starts at word 103 and shifts
            // each further word in below it.
            for (int i = 3; i >= 0; --i) large = large << 16 | word(identify, 100 + static_cast<size_t>(i));
            if (large > sectors) sectors = large;
        }
    }
    // With 1953525168 sectors of 512 bytes this gives 1000204886016 bytes. The product is formed
    // in 64 bits because sectors is.
    info->size = sectors * blockSize;
    info->wwn[0] = '\0';
    // Bit 8 of word 87 says whether words 108 to 111 hold a name. If not, wwn stays an empty
    // string. A formatting failure is logged but does not fail the query.
    if ((word(identify, 87) & 0x0100) != 0) {
        const int written = sprintf_s(info->wwn, sizeof info->wwn, "%04x%04x%04x%04x", word(identify, 108),
                                      word(identify, 109), word(identify, 110), word(identify, 111));
        if (written < 0) DISK_LOG("disk get wwn from ATA failed, ret = %d", written);
    }
    return DISK_OK;
}

// Fills what the standard INQUIRY could not give, for a disk that did not answer as ATA. A drive
// that refuses the serial number page merely keeps an empty serial, while a failed capacity read
// or page 0x83 ends the query with an error.
int scsiIdentity(int fd, SCSI_DRIVE_INFO_S* info) {
    info->intf_type = 2;
    uint8_t page[252];
    memset(page, 0, sizeof page);
    if (disk_scsi_vpd_inquiry(fd, 0x80, page, sizeof page) == DISK_OK && page[3] <= 251) {
        if (memcpy_s(info->serial, sizeof info->serial - 1, page + 4, page[3]) != 0) return DISK_ERR_MEMCPY;
    }
    uint64_t blocks = 0;
    uint32_t blockLength = 0;
    if (disk_scsi_read_capacity(fd, &blocks, &blockLength) != DISK_OK) return DISK_ERR_FAILED;
    info->size = blocks * blockLength;
    info->blockSize = blockLength;
    info->wwn[0] = '\0';
    // The buffer still holds the serial number page and has to be empty before the next answer
    // arrives.
    memset(page, 0, sizeof page);
    const int result = disk_scsi_vpd_inquiry(fd, 0x83, page, sizeof page);
    if (result != DISK_OK) return result;
    const size_t pageLength = static_cast<size_t>(page[2] << 8 | page[3]);
    // The walk stays inside both the page and the buffer.
    const size_t end = pageLength + 4 < sizeof page ? pageLength + 4 : sizeof page;
    // Each designator is a 4-byte header, with its length in the last byte, followed by that many
    // bytes. The loop condition keeps the header inside the limit, and the added 4 moves the walk
    // on even when a length is zero.
    for (size_t at = 4; at + 4 <= end;) {
        const size_t length = page[at + 3];
        // The first 8-byte designator is taken as the name and printed as 16 hex digits. Others
        // are stepped over: one of 20 bytes moves the walk on by 24. If none has 8 bytes, wwn
        // stays empty and the result is still DISK_OK.
        if (length == 8 && at + 4 + 8 <= end) {
            const uint8_t* d = page + at + 4;
            if (sprintf_s(info->wwn, sizeof info->wwn, "%02x%02x%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2], d[3],
                          d[4], d[5], d[6], d[7]) < 0) {
                return DISK_ERR_SPRINTF;
            }
            break;
        }
        at += 4 + length;
    }
    return DISK_OK;
}

// What every path query refuses first: a missing argument and, for the
// queries that serve SCSI names only, any other name.
int refusedArguments(bool missing, const char* path, bool scsiOnly, const char* function) {
    // The pointers are tested before the path is used for anything, so every caller can fold its
    // own null checks into this one flag.
    if (missing) {
        DISK_LOG("Null pointer detected in %s", function);
        return DISK_ERR_NULL;
    }
    if (scsiOnly && gain_ph_controller_type(path) != 2) {
        DISK_LOG("This is not a SCSI controller.");
        return DISK_ERR_NOT_SCSI;
    }
    return DISK_OK;
}

}  // namespace

extern "C" {

// Decides from the name alone and never opens the device. "/dev/sda" loses its first five
// characters, and "sda" then matches the prefix "s" and gives 2. A name without "/dev/" is matched
// as it stands, and 0 means that no prefix fitted.
int gain_ph_controller_type(const char* path) {
    if (path == nullptr || path[0] == '\0') return DISK_ERR_DEVICE_NAME;
    const char* name = path;
    if (strncmp(path, "/dev/", 5) == 0) {
        // The bare directory "/dev/" names no device and is an error, not an unknown type.
        if (strlen(path) <= 5) return DISK_ERR_DEVICE_NAME;
        name = path + 5;
    } else if (strncmp(path, "/vmfs/", 6) == 0) {
        return 2;
    }
    static const struct {
        const char* prefix;
        int type;
    } kTypes[] = {{"h", 1},    {"ide/", 1},  {"scsi/", 2}, {"s", 2},      {"ns", 2},
                  {"os", 2},   {"nos", 2},   {"twa", 5},   {"twe", 6},    {"cciss/", 16}};
    // The first matching prefix wins. A new entry that begins with an existing prefix but has
    // another type must be placed before it, or it will not be reached.
    for (const auto& entry : kTypes) {
        if (strncmp(name, entry.prefix, strlen(entry.prefix)) == 0) return entry.type;
    }
    return 0;
}

// Reads the INQUIRY first, since every disk here should answer it, and then lets the IDENTIFY
// attempt decide between the ATA and the SCSI way of filling the rest.
int scsi_get_drive_info(int fd, SCSI_DRIVE_INFO_S* info) {
    if (info == nullptr) return DISK_ERR_INVALID_ARG;
    // The INQUIRY fields copied below have fixed widths and no terminator. The zeros written here
    // end them as strings, and the vendor comparison further down also takes in the zero after its
    // eight characters.
    memset(info, 0, sizeof *info);
    uint8_t answer[64];
    memset(answer, 0, sizeof answer);
    // Only a negative result leads to the second, longer request.
    if (disk_scsi_std_inquiry(fd, answer, 36) < 0) {
        memset(answer, 0, sizeof answer);
        if (disk_scsi_std_inquiry(fd, answer, 64) != DISK_OK) return DISK_ERR_FAILED;
        if (answer[4] < 60) return DISK_ERR_SHORT_ANSWER;
    } else if (answer[4] < 31) {
        return DISK_ERR_SHORT_ANSWER;
    }
    if (memcpy_s(info->manufacturer, sizeof info->manufacturer, answer + 8, 8) != 0 ||
        memcpy_s(info->product, sizeof info->product, answer + 16, 16) != 0 ||
        memcpy_s(info->fw_rev, sizeof info->fw_rev, answer + 32, 4) != 0) {
        return DISK_ERR_MEMCPY;
    }
    // A controller's virtual disk, served by the controller path.
    if (memcmp(info->manufacturer, "LSI     ", 9) == 0) return DISK_ERR_FAILED;
    uint8_t identify[kSectorBytes];
    memset(identify, 0, sizeof identify);
    // Anything but DISK_OK, including the positive result for a packet device, sends the disk down
    // the SCSI way.
    if (disk_ata_read_HD_identity(fd, identify) == DISK_OK) return ataIdentity(fd, identify, info);
    return scsiIdentity(fd, info);
}

// Turns the drive data into the caller's record. The record is cleared and filled only after the
// drive has been read, so an earlier failure leaves it as the caller had it.
int disk_get_direct_pd_info(const char* path, DISK_PD_DIRECT_INFO_S* record) {
    const int refused = refusedArguments(path == nullptr || record == nullptr, path, true, __func__);
    if (refused != DISK_OK) return refused;
    DeviceNode node(path, O_RDONLY | O_NONBLOCK, true);
    if (!node.open()) return DISK_ERR_INVALID_ARG;
    SCSI_DRIVE_INFO_S drive;
    const int result = scsi_get_drive_info(node.fd(), &drive);
    if (result < 0) {
        DISK_LOG("scsi_get_drive_info [dev_name %s], ret = %d", path, result);
        return result;
    }
    memset(record, 0, sizeof *record);
    const char* manufacturer = drive.manufacturer;
    // When no vendor text was found, the first two letters of the product name choose between two
    // fixed ones, so the record does not carry an empty manufacturer.
    if (manufacturer[0] == '\0') manufacturer = strncmp(drive.product, "ST", 2) == 0 ? "SEAGATE" : "ATA";
    // Each copy is limited to a fixed number of characters, and a longer text is cut rather than
    // refused. A device path keeps its first 31 characters.
    if (strncpy_s(record->dev_name, sizeof record->dev_name, path, 31) != 0 ||
        strncpy_s(record->manufacturer, sizeof record->manufacturer, manufacturer, 63) != 0 ||
        strncpy_s(record->product, sizeof record->product, drive.product, 63) != 0 ||
        strncpy_s(record->fw_rev, sizeof record->fw_rev, drive.fw_rev, 63) != 0 ||
        strncpy_s(record->serial, sizeof record->serial, drive.serial, 63) != 0 ||
        strncpy_s(record->wwn, sizeof record->wwn, drive.wwn, 23) != 0) {
        return DISK_ERR_STRCPY;
    }
    record->blockSize = drive.blockSize;
    record->size = drive.size;
    record->intf_type = drive.intf_type;
    record->slot_num = 255;
    return DISK_OK;
}

// Tries three sources in turn: the ATA identity, VPD page 0xB1 and mode page 0x04. The two SCSI
// ones hold the rate high byte first, so 0x1C 0x20 reads as 7200. If all fail, the caller gets the
// error of the VPD read.
int disk_get_direct_pd_rotate(const char* path, uint16_t* rate) {
    const int refused = refusedArguments(path == nullptr || rate == nullptr, path, true, __func__);
    if (refused != DISK_OK) return refused;
    DeviceNode node(path, O_RDONLY | O_NONBLOCK, true);
    if (!node.open()) return DISK_ERR_INVALID_ARG;
    uint32_t companyId = 0;
    if (disk_d_get_rotate_rate(node.fd(), rate, &companyId) == DISK_OK) return DISK_OK;
    uint8_t answer[64];
    memset(answer, 0, sizeof answer);
    const int vpd = disk_scsi_vpd_inquiry(node.fd(), 0xB1, answer, sizeof answer);
    if (vpd == DISK_OK) {
        *rate = static_cast<uint16_t>(answer[4] << 8 | answer[5]);
        return DISK_OK;
    }
    memset(answer, 0, sizeof answer);
    const int offset = disk_scsi_mode_sense(node.fd(), 2, 0x04, 0, answer, sizeof answer);
    // A positive result is taken as the place of the mode page within the answer. The second test
    // keeps both rate bytes inside the 64-byte buffer, so 42 is the largest usable offset.
    if (offset > 0 && offset + 21 < 64) {
        *rate = static_cast<uint16_t>(answer[offset + 20] << 8 | answer[offset + 21]);
        return DISK_OK;
    }
    return vpd;
}

int disk_get_direct_pd_speed(const char* path, uint16_t* capable, uint16_t* negotiated) {
    const int refused =
        refusedArguments(path == nullptr || capable == nullptr || negotiated == nullptr, path, true, __func__);
    if (refused != DISK_OK) return refused;
    DeviceNode node(path, O_RDONLY | O_NONBLOCK, true);
    // Asked before open() so that a path that could not be resolved gets its own log line. The
    // caller sees the same error code for both cases.
    if (node.resolveFailed()) {
        DISK_LOG("This is a invalid path:%s.", path);
        return DISK_ERR_INVALID_ARG;
    }
    if (!node.open()) {
        DISK_LOG("Open device failed, errno:%d.", errno);
        return DISK_ERR_INVALID_ARG;
    }
    const int identify = disk_d_get_speed(node.fd(), capable, negotiated);
    if (identify == DISK_OK) return DISK_OK;
    uint8_t answer[64];
    memset(answer, 0, sizeof answer);
    const int offset = disk_scsi_mode_sense(node.fd(), 0, 0x19, 3, answer, sizeof answer);
    // Byte 26 of the page is the furthest one read, so an offset above 37 is refused.
    if (offset > 0 && offset + 26 < 64) {
        *capable = static_cast<uint16_t>(answer[offset + 13] << 8 | answer[offset + 14]);
        *negotiated = answer[offset + 26];
        return DISK_OK;
    }
    // When the mode page gives nothing either, the result is that of the ATA attempt and not of
    // the mode sense.
    return identify;
}

// DISK_OK does not promise a reading: once the node is open the function returns it even if both
// sources fail, and the state is then still 255.
int disk_get_direct_pd_state(const char* path, uint8_t* state) {
    const int refused = refusedArguments(path == nullptr || state == nullptr, path, false, __func__);
    if (refused != DISK_OK) return refused;
    // 255 until a source answers: a disk that cannot be read is not "Active".
    *state = 255;
    DeviceNode node(path, O_RDONLY | O_NONBLOCK, true);
    if (!node.open()) return DISK_ERR_DEVICE_OPEN;
    uint8_t answer[kSectorBytes];
    memset(answer, 0, sizeof answer);
    if (disk_ata_read_SCT_status(node.fd(), answer) == DISK_OK) {
        *state = answer[10];
        return DISK_OK;
    }
    memset(answer, 0, sizeof answer);
    // Byte 8 is the first one after the 4-byte page header and the 4-byte parameter header. The
    // values 0x0B and 0x5D there are reported as state 17, any other as 0.
    if (disk_scsi_log_sense(node.fd(), 0x2F, 0, answer, 252) == DISK_OK) {
        *state = answer[8] == 0x0B || answer[8] == 0x5D ? 17 : 0;
    }
    return DISK_OK;
}

int disk_get_direct_pd_smart(const char* path, uint32_t* prediction) {
    const int refused = refusedArguments(path == nullptr || prediction == nullptr, path, false, __func__);
    if (refused != DISK_OK) return refused;
    DeviceNode node(path, O_RDONLY | O_NONBLOCK, true);
    if (!node.open()) return DISK_ERR_INVALID_ARG;
    const int status = disk_ata_smart_status2(node.fd());
    if (status == 0 || status == 1) {
        *prediction = status == 0 ? 2 : 3;
        return DISK_OK;
    }
    uint8_t values[kSectorBytes];
    uint8_t thresholds[kSectorBytes];
    // Without both tables there is nothing to compare, so the answer is 1 and the call still
    // succeeds. The other two answers are 2 for no failing attribute and 3 for a failing one.
    if (disk_ata_read_smart_values(node.fd(), values) != DISK_OK ||
        disk_ata_read_smart_thresholds(node.fd(), thresholds) != DISK_OK) {
        *prediction = 1;
        return DISK_OK;
    }
    *prediction = disk_ata_command_check_smart(values, thresholds, 1) > 0 ? 3 : 2;
    return DISK_OK;
}

int ata_get_self_test_log_status(const uint8_t* log, int unused, const uint8_t* values, int32_t* status) {
    (void)unused;
    if (log == nullptr || values == nullptr || status == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    storelib_pick_self_test_status(log, status);
    return DISK_OK;
}

int disk_get_direct_pd_self_test(const char* path, int32_t* status) {
    const int refused = refusedArguments(path == nullptr || status == nullptr, path, false, __func__);
    if (refused != DISK_OK) return refused;
    // Opened for reading and writing, unlike the other queries here, so this one needs write
    // permission on the node.
    DeviceNode node(path, O_RDWR, true);
    if (!node.open()) return DISK_ERR_FAILED;
    uint8_t log[kSectorBytes];
    uint8_t values[kSectorBytes];
    int result = disk_ata_read_self_test_log(node.fd(), log);
    if (result != DISK_OK) return result;
    // Both sectors must be read before the status is picked. A drive that returns its self-test
    // log but not its attributes ends in an error.
    result = disk_ata_read_smart_values(node.fd(), values);
    if (result != DISK_OK) return result;
    return ata_get_self_test_log_status(log, 0, values, status);
}

// Scores the disk from its attributes, with the capacity and the names as context. The score is
// written only on success.
int disk_get_direct_pd_health(const char* path, float* score) {
    const int refused = refusedArguments(path == nullptr || score == nullptr, path, false, __func__);
    if (refused != DISK_OK) return refused;
    DISK_PD_DIRECT_INFO_S identity;
    // The identity query opens and closes its own node before the one below is opened. It also
    // applies the SCSI-name test that the argument check above leaves out.
    int result = disk_get_direct_pd_info(path, &identity);
    if (result < 0) {
        DISK_LOG("disk_get_direct_pd_info failed, ret = %d", result);
        return result;
    }
    DeviceNode node(path, O_RDONLY | O_NONBLOCK, false);
    if (!node.open()) return DISK_ERR_INVALID_ARG;
    // Products whose name begins this way get the full score without their attributes being read.
    if (strncmp(identity.product, "SATADOM", 7) == 0) {
        *score = 100.0f;
        return DISK_OK;
    }
    // The scoring takes the first 8 and 16 characters of the names, as the
    // inquiry fields of the controller road hold them.
    STORELIB_HEALTH_CTX_S context{};
    // Copying one byte less than each field holds leaves the last zero of the empty context in
    // place as the terminator.
    if (memcpy_s(context.vendor, sizeof context.vendor - 1, identity.manufacturer, sizeof context.vendor - 1) != 0 ||
        memcpy_s(context.product, sizeof context.product - 1, identity.product, sizeof context.product - 1) != 0) {
        return DISK_ERR_MEMCPY;
    }
    uint8_t values[kSectorBytes];
    result = disk_ata_read_smart_values(node.fd(), values);
    if (result != DISK_OK) {
        DISK_LOG("disk_ata_read_smart_values device failed, ret = %d", result);
        return result;
    }
    context.divisor = 25.0f;
    // The capacity is passed in MiB: 1000204886016 bytes become 953869. The divisor goes in by
    // address, so the scoring uses whatever this call leaves there instead of the starting 25.
    result = storelib_get_linar(identity.size >> 20, &context.divisor);
    if (result != DISK_OK) return result;
    *score = storelib_score_smart_data(values, &context);
    return DISK_OK;
}

// Never returns null, which lets the report print the result with %s directly.
const char* sct_device_state_msg(uint8_t state) {
    const char* text = disk_sct_state_text(state);
    return text ? text : "Unknown";
}

}  // extern "C"
