// ATA commands to directly attached SATA disks, each wrapped in an ATA
// PASS-THROUGH (16) block for the kernel's SCSI/ATA translation, and the
// attribute check of the SMART data they return.
#include "native/libdiskagent/src/Internal.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace {

// The highest row of kCommands that a caller may ask for. It sizes the table and bounds the index
// check, so a new row needs this raised with it.
constexpr int kLastIndex = 13;
constexpr size_t kSectorBytes = 512;

// None and NoneCheck both move no data. They differ in one bit of the pass-through block, which
// for NoneCheck asks the translator to hand back the drive's registers as sense data. In fills the
// caller's buffer and Out sends it.
enum class Transfer { None, NoneCheck, In, Out };

struct AtaCommand {
    const char* name;
    uint8_t command;
    uint8_t features;
    // At most one of count and lbaLow is -1 in any row, so the single select argument of a call
    // has one place to go.
    int count;   // -1: the select argument
    int lbaLow;  // -1: the select argument
    Transfer transfer;
    // Set for the rows that use command 0xB0, which need the two signature bytes added to the
    // block.
    bool smart;
};

// The row position is the command index that callers pass as a plain number, for example 7 for the
// attribute values and 10 for IDENTIFY DEVICE. Rows must not be reordered.
// disk_smart_command_handler also relies on the grouping: 0 to 6 and 12 move no data, 7 to 11 read
// one sector, 13 writes one.
constexpr AtaCommand kCommands[kLastIndex + 1] = {
    {"HD SMART ENABLE", 0xB0, 0xD8, 0, 1, Transfer::None, true},
    {"HD SMART DISABLE", 0xB0, 0xD9, 0, 1, Transfer::None, true},
    {"HD SMART AUTOMATIC ATTRIBUTE SAVE", 0xB0, 0xD2, -1, 0, Transfer::None, true},
    {"HD SMART IMMEDIATE OFFLINE", 0xB0, 0xD4, 0, -1, Transfer::None, true},
    {"HD SMART AUTO OFFLINE", 0xB0, 0xDB, -1, 0, Transfer::None, true},
    {"HD SMART STATUS", 0xB0, 0xDA, 0, 0, Transfer::NoneCheck, true},
    {"HD SMART STATUS CHECK", 0xB0, 0xDA, 0, 0, Transfer::NoneCheck, true},
    {"HD SMART READ ATTRIBUTE VALUES", 0xB0, 0xD0, 1, 0, Transfer::In, true},
    {"HD SMART READ ATTRIBUTE THRESHOLDS", 0xB0, 0xD1, 1, 1, Transfer::In, true},
    {"HD SMART READ LOG", 0xB0, 0xD5, 1, -1, Transfer::In, true},
    {"HD IDENTIFY DEVICE", 0xEC, 0, 1, 0, Transfer::In, false},
    {"HD IDENTIFY PACKET DEVICE", 0xA1, 0, 1, 0, Transfer::In, false},
    {"HD CHECK POWER MODE", 0xE5, 0, 0, 0, Transfer::NoneCheck, false},
    {"HD SMART WRITE LOG", 0xB0, 0xD6, 1, -1, Transfer::Out, true},
};

// Assembles the word from single bytes with the low byte first, so bytes 0x34 0x12 give 0x1234.
// The index counts words, not bytes: word 217 lies at bytes 434 and 435.
uint16_t word(const uint8_t* data, size_t index) {
    return static_cast<uint16_t>(data[index * 2] | data[index * 2 + 1] << 8);
}

void swapWords(uint8_t* data, size_t first, size_t last) {
    for (size_t i = first; i <= last; ++i) {
        const uint8_t low = data[i * 2];
        data[i * 2] = data[i * 2 + 1];
        data[i * 2 + 1] = low;
    }
}

// Takes a byte offset where swapWords takes word indexes. The flags of a SMART attribute start at
// an odd byte (3, 15, 27 and so on), which no word index could reach.
void swapWordAt(uint8_t* data, size_t byte) {
    const uint8_t low = data[byte];
    data[byte] = data[byte + 1];
    data[byte + 1] = low;
}

}  // namespace

extern "C" {

// Builds the block from the table row, runs it and reduces the outcome to 0 or a negative code.
// For the In and Out rows the buffer must hold a full 512 bytes, because the function gets no
// length to check against.
int disk_sat_command_interface(int fd, int index, int select, uint8_t* buffer) {
    if (buffer == nullptr) {
        DISK_LOG("Null pointer error!");
        return DISK_ERR_NULL;
    }
    if (index < 0 || index > kLastIndex) {
        std::printf("Unrecognized command %d in disk_sat_command_interface()\nPlease contact \n", index);
        std::fflush(stdout);
        DISK_LOG("disk_sat_command_interface_parse_par failed!, ret = %d", -1);
        return -1;
    }
    const AtaCommand& entry = kCommands[index];
    const uint8_t selected = static_cast<uint8_t>(select & 0xFF);
    uint8_t cdb[16];
    // The block bytes that are not set below must stay zero. They include the high halves of the
    // features, count and address fields, which these commands do not use.
    memset(cdb, 0, sizeof cdb);
    cdb[0] = 0x85;
    // Byte 1 holds the transfer protocol shifted left by one: 3 for no data, 4 for data in, 5 for
    // data out. Byte 2 says where the length is found and which way data flows. The 0x20 bit that
    // turns 0x0C into 0x2C is the request for the registers.
    switch (entry.transfer) {
    case Transfer::None: cdb[1] = 0x06; cdb[2] = 0x0C; break;
    case Transfer::NoneCheck: cdb[1] = 0x06; cdb[2] = 0x2C; break;
    case Transfer::In: cdb[1] = 0x08; cdb[2] = 0x0E; break;
    case Transfer::Out: cdb[1] = 0x0A; cdb[2] = 0x06; break;
    }
    cdb[4] = entry.features;
    // Only the low byte of select is used, and only where the row holds -1. Reading log 0xE0
    // through index 9 keeps count at 1 and puts 0xE0 in byte 8. A row with no -1 ignores select.
    cdb[6] = entry.count < 0 ? selected : static_cast<uint8_t>(entry.count);
    cdb[8] = entry.lbaLow < 0 ? selected : static_cast<uint8_t>(entry.lbaLow);
    // SMART commands carry 0x4F and 0xC2 in the middle and high address bytes. A drive rejects
    // command 0xB0 without this signature.
    if (entry.smart) {
        cdb[10] = 0x4F;
        cdb[12] = 0xC2;
    }
    cdb[14] = entry.command;

    uint8_t sense[32];
    memset(sense, 0, sizeof sense);
    DISK_SCSI_CMND_IO_S block;
    memset(&block, 0, sizeof block);
    block.cdb = cdb;
    block.cdb_len = sizeof cdb;
    block.sense = sense;
    block.sense_size = sizeof sense;
    block.timeout_s = 6;
    // Rows without data leave direction, data and data_len at the zeros set above, so the buffer
    // is not handed to the kernel for them.
    if (entry.transfer == Transfer::In) {
        if (memset_s(buffer, kSectorBytes, 0, kSectorBytes) != 0) return -1;
        block.direction = 1;
        block.data = buffer;
        block.data_len = kSectorBytes;
    } else if (entry.transfer == Transfer::Out) {
        block.direction = 2;
        block.data = buffer;
        block.data_len = kSectorBytes;
    }
    const int result = disk_do_scsi_cmnd_io(fd, &block);
    if (result < 0) {
        DISK_LOG("disk_do_scsi_cmnd_io failed! ret = %d", result);
        return -1;
    }
    // The header is only a place for the parser to write to. What matters here is whether the
    // sense could be parsed, since the verdict below is taken from the block itself.
    DISK_SENSE_HDR_S header;
    memset(&header, 0, sizeof header);
    // Sense in no standard form, or none at all, is still a failure under
    // CHECK CONDITION (status 2): the command did not complete, and its
    // data buffer holds no answer.
    if (disk_sg_scsi_normalize_sense(sense, static_cast<int>(block.sense_len), &header) != 0 && block.status != 2) {
        return 0;
    }
    const int verdict = disk_scsi_block_verdict(&block);
    if (verdict == 0) return 0;
    DISK_LOG("disk_sat_command_interface: scsi error, status = %d", verdict);
    // A failed read may have left part of a sector behind. Clearing it keeps a caller that
    // overlooks the error from taking those bytes for an answer.
    if (entry.transfer == Transfer::In && memset_s(buffer, kSectorBytes, 0, kSectorBytes) != 0) return DISK_ERR_MEMSET;
    return -1;
}

}  // extern "C"

namespace {

// Adds the buffer rules per command group on top of disk_sat_command_interface. Indexes 7 to 13
// are refused without a buffer before anything is sent.
int disk_smart_command_handler(int fd, int index, int select, uint8_t* buffer, size_t length) {
    if (index >= 7 && index <= kLastIndex && buffer == nullptr) {
        DISK_LOG("REPORT-IOCTL: Unable to execute command %s : data destination address is NULL",
                 kCommands[index].name);
        return -1;
    }
    // The write passes the buffer straight on without looking at length, so the caller must supply
    // a full sector.
    if (index == 13) return disk_sat_command_interface(fd, index, select, buffer);
    if (index == 12) {
        buffer[0] = 0;
        return disk_sat_command_interface(fd, index, select, buffer);
    }
    if (index >= 7 && index <= 11) {
        // A full sector of room lets the drive's answer go directly into the caller's buffer. A
        // smaller one takes the detour below, because the command transfers 512 bytes whatever the
        // caller asked for.
        if (length >= kSectorBytes) {
            memset(buffer, 0, kSectorBytes);
            return disk_sat_command_interface(fd, index, select, buffer);
        }
        auto* temporary = static_cast<uint8_t*>(calloc(1, kSectorBytes));
        if (temporary == nullptr) {
            DISK_LOG("Failed to malloc SMART buf for command %d.", index);
            return DISK_ERR_NO_MEMORY;
        }
        int result = disk_sat_command_interface(fd, index, select, temporary);
        if (result >= 0) {
            // Only the first length bytes reach the caller, and nothing is copied for a length of
            // zero. After a failed command the caller's buffer is left as it was.
            if (length > 0 && memcpy_s(buffer, length, temporary, length) != 0) result = DISK_ERR_MEMCPY;
        } else {
            DISK_LOG("Failed to get respond, ret 0x%08x, command %d.", static_cast<unsigned>(result), index);
        }
        free(temporary);
        return result;
    }
    return disk_sat_command_interface(fd, index, select, buffer);
}

}  // namespace

extern "C" {

// Asks for IDENTIFY DEVICE first and for IDENTIFY PACKET DEVICE only if that fails. Success means
// an ATA disk: other kinds of device come back as a positive number, so callers must compare with
// DISK_OK and not merely test for a negative result.
int disk_ata_read_HD_identity(int fd, uint8_t* buffer) {
    if (buffer == nullptr) return DISK_ERR_INVALID_ARG;
    if (disk_smart_command_handler(fd, 10, 0, buffer, kSectorBytes) != 0 &&
        disk_smart_command_handler(fd, 11, 0, buffer, kSectorBytes) != 0) {
        return DISK_ERR_FAILED;
    }
    if (is_big_endian() != 0) swapWords(buffer, 47, 255);
    const uint16_t first = word(buffer, 0);
    // Bit 15 of word 0 marks a packet device and bits 8 to 12 hold its type. For 0x8580 the type
    // is 5 and the result 6. The added 1 keeps type 0 from looking like success.
    if ((first & 0x8000) != 0) return ((first >> 8) & 0x1F) + 1;
    // A word of zero means the command passed but brought no identity, for instance when the
    // buffer still holds only its cleared bytes.
    if (first == 0) return DISK_ERR_INTERFACE;
    return DISK_OK;
}

// Fills one sector with the attribute table: 30 slots of 12 bytes from byte 2 on, the layout that
// disk_ata_command_check_smart walks. The buffer must hold 512 bytes.
int disk_ata_read_smart_values(int fd, uint8_t* buffer) {
    if (buffer == nullptr) {
        DISK_LOG("Invalid smart_data");
        return DISK_ERR_INVALID_ARG;
    }
    const int result = disk_smart_command_handler(fd, 7, 0, buffer, kSectorBytes);
    if (result < 0) {
        DISK_LOG("disk_smart_command_handler failed! ret = %d", result);
        return result;
    }
    if (is_big_endian() != 0) {
        swapWordAt(buffer, 0);
        swapWordAt(buffer, 364);
        swapWordAt(buffer, 368);
        for (size_t slot = 0; slot < 30; ++slot) swapWordAt(buffer, 2 + 12 * slot + 1);
    }
    return result;
}

int disk_ata_read_smart_thresholds(int fd, uint8_t* buffer) {
    if (buffer == nullptr) {
        DISK_LOG("Invalid smart_data");
        return DISK_ERR_INVALID_ARG;
    }
    const int result = disk_smart_command_handler(fd, 8, 0, buffer, kSectorBytes);
    if (result < 0) {
        DISK_LOG("disk_smart_command_handler failed! ret = %d", result);
        return result;
    }
    if (is_big_endian() != 0) swapWordAt(buffer, 0);
    return result;
}

int disk_ata_read_SCT_status(int fd, uint8_t* buffer) {
    if (buffer == nullptr) {
        DISK_LOG("Invalid sts_status");
        return DISK_ERR_INVALID_ARG;
    }
    // The status is read as log 0xE0, which travels as the select argument.
    const int result = disk_smart_command_handler(fd, 9, 0xE0, buffer, kSectorBytes);
    if (result < 0) {
        DISK_LOG("disk_smart_command_handler failed! ret = %d", result);
        return result;
    }
    if (is_big_endian() != 0) swapWordAt(buffer, 0);
    const uint16_t version = word(buffer, 0);
    // Only format versions 2 and 3 are accepted. This also catches a read that succeeded but left
    // the sector at zero, since version 0 is refused.
    if (version != 2 && version != 3) return DISK_ERR_SHORT_ANSWER;
    return DISK_OK;
}

int disk_ata_read_self_test_log(int fd, uint8_t* buffer) {
    if (buffer == nullptr) {
        DISK_LOG("Invalid smart_data");
        return DISK_ERR_INVALID_ARG;
    }
    // Log 0x06 is fetched as it stands and its content is not checked here. Whatever the cause, a
    // failed read is reported as DISK_ERR_FAILED.
    if (disk_smart_command_handler(fd, 9, 0x06, buffer, kSectorBytes) < 0) {
        DISK_LOG("Error SMART Error Self-Test Log Read failed");
        return DISK_ERR_FAILED;
    }
    return DISK_OK;
}

int disk_ata_smart_status2(int fd) { return disk_smart_command_handler(fd, 6, 0, nullptr, 0); }

int disk_ata_samrt_test(int fd, int test) { return disk_smart_command_handler(fd, 3, test, nullptr, 0); }

// Returns the id of the first attribute at or below its threshold, or 0 if there is none. Mode 0
// looks at the worst value ever recorded (byte 4). Other modes look at the current value (byte 3)
// and count only attributes whose flag bit 0 marks them as predicting failure.
int disk_ata_command_check_smart(const uint8_t* values, const uint8_t* thresholds, int mode) {
    if (values == nullptr || thresholds == nullptr) {
        DISK_LOG("Invalid smart_data or disk_thresholds");
        return DISK_ERR_INVALID_ARG;
    }
    for (size_t slot = 0; slot < 30; ++slot) {
        const uint8_t* attribute = values + 2 + 12 * slot;
        const uint8_t* threshold = thresholds + 2 + 12 * slot;
        // An id of zero marks an empty slot. The tables are paired by position and the two ids are
        // not compared, so both must come from the same drive.
        if (attribute[0] == 0 || threshold[0] == 0) continue;
        const uint16_t flags = static_cast<uint16_t>(attribute[1] | attribute[2] << 8);
        if (mode == 0 && attribute[4] <= threshold[1]) return attribute[0];
        // Equality already counts as failed: a current value of 36 against a threshold of 36 with
        // flags 0x0033 returns the id, while 37 passes.
        if (mode != 0 && attribute[3] <= threshold[1] && (flags & 1) != 0) return attribute[0];
    }
    return 0;
}

// Word 217 is the rate. The company id is the 24 bits after the first hex digit of the world wide
// name: words 0x5000 and 0xC500 give 0x000 and 0xC50, joined as 0x000C50. Both outputs stay
// untouched unless the identity read returns DISK_OK.
int disk_d_get_rotate_rate(int fd, uint16_t* rate, uint32_t* companyId) {
    if (rate == nullptr || companyId == nullptr) {
        DISK_LOG("Invalid speed or vendor_id");
        return DISK_ERR_INVALID_ARG;
    }
    uint8_t identify[kSectorBytes];
    memset(identify, 0, sizeof identify);
    const int result = disk_ata_read_HD_identity(fd, identify);
    if (result != DISK_OK) return result;
    *rate = word(identify, 217);
    *companyId = static_cast<uint32_t>(word(identify, 108) & 0x0FFF) << 12 | word(identify, 109) >> 4;
    return DISK_OK;
}

// Hands out words 76 and 77 of the identity undecoded, so the caller has to interpret their bits.
// Neither output is written on failure.
int disk_d_get_speed(int fd, uint16_t* capable, uint16_t* negotiated) {
    if (capable == nullptr || negotiated == nullptr) {
        DISK_LOG("Invalid capable_speed or negotiated_speed");
        return DISK_ERR_INVALID_ARG;
    }
    uint8_t identify[kSectorBytes];
    memset(identify, 0, sizeof identify);
    const int result = disk_ata_read_HD_identity(fd, identify);
    if (result != DISK_OK) {
        DISK_LOG("Get speed for device:%d failed", fd);
        return result;
    }
    *capable = word(identify, 76);
    *negotiated = word(identify, 77);
    return DISK_OK;
}

}  // extern "C"
