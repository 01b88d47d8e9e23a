// The SCSI command layer of the direct-disk path: one command block through
// the kernel's SG_IO, the typed SCSI commands the library needs, and the
// decoding of sense data. Stateless; every buffer is the caller's.
#include "native/libdiskagent/src/Internal.h"

#include <cerrno>
#include <cstring>
#include <scsi/sg.h>
#include <sys/ioctl.h>

namespace {

// Milliseconds, the unit of the sg header; it applies when a block leaves timeout_s at 0. Commands
// sent through disk_send_scsi_cmd set 6 seconds and do not reach this default.
constexpr uint32_t kDefaultTimeoutMs = 60000;
constexpr size_t kSenseRoom = 32;
constexpr uint32_t kCommandTimeoutS = 6;
// Larger requests are refused before any ioctl, so a caller with a bigger buffer must pass at most
// 3072 as the length.
constexpr uint64_t kMaxTransfer = 3072;
constexpr uint8_t kCheckConditionStatus = 2;

// SCSI fields are big-endian. The shifted bytes are widened first, because a plain int shifted by
// 24 could run into the sign bit. 00 00 02 00 gives 512.
uint32_t bigEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

uint16_t bigEndian16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

// Runs one block and sorts the outcome in layers: the ioctl, the host adapter, the driver, then
// the device. DISK_OK means that the exchange took place, not that the device accepted the
// command; status and sense stay in the block for disk_scsi_block_verdict to judge.
int disk_scsi_cmnd_io_ret(int fd, DISK_SCSI_CMND_IO_S* block) {
    // The outputs are cleared before anything can fail, so a reused block does not show the
    // previous command's status or sense length.
    block->sense_len = 0;
    block->status = 0;
    block->residual = 0;
    sg_io_hdr_t header;
    memset(&header, 0, sizeof header);
    header.interface_id = 'S';
    header.cmd_len = static_cast<unsigned char>(block->cdb_len & 0xFF);
    header.mx_sb_len = static_cast<unsigned char>(block->sense_size & 0xFF);
    header.dxfer_len = static_cast<unsigned int>(block->data_len & 0xFFFFFFFFu);
    header.dxferp = block->data;
    header.cmdp = block->cdb;
    header.sbp = block->sense;
    header.timeout = block->timeout_s == 0 ? kDefaultTimeoutMs : block->timeout_s * 1000;
    switch (block->direction) {
    case 0: header.dxfer_direction = SG_DXFER_NONE; break;
    case 1: header.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case 2: header.dxfer_direction = SG_DXFER_TO_DEV; break;
    default: return DISK_ERR_FAILED;
    }
    if (ioctl(fd, SG_IO, &header) < 0) return DISK_ERR_SG_IO;
    block->residual = header.resid;
    block->status = header.status;
    // Without the check flag the host and driver fields are not consulted, and sense_len stays 0.
    if ((header.info & SG_INFO_CHECK) == 0) return DISK_OK;
    switch (header.host_status) {
    case 0:
    case 7: break;
    case 1:  // no connection, bus busy, timeout
    case 2:
    case 3: DISK_LOG("[ERROR] host_status = %hu", header.host_status); return DISK_ERR_SG_IO;
    default: return DISK_ERR_HOST_DRIVER;
    }
    // The low four bits carry the driver's result; the upper ones are dropped, so 0x18 is handled
    // as 8.
    const int masked = header.driver_status & 0x0F;
    if (masked == 6) {
        DISK_LOG("[ERROR] driver timeout masked_driver_status = %d", masked);
        return DISK_ERR_SG_IO;
    }
    // Driver value 8 announces sense data. The status is set to CHECK CONDITION whatever the
    // device's own byte said, because disk_scsi_do_sense_disect decodes sense under that status
    // alone.
    if (masked == 8) {
        block->status = kCheckConditionStatus;
    } else if (masked != 0) {
        DISK_LOG("[ERROR] driver  masked_driver_status = %d", masked);
        return DISK_ERR_HOST_DRIVER;
    }
    block->sense_len = header.sb_len_wr;
    return DISK_OK;
}

}  // namespace

int disk_scsi_block_verdict(const DISK_SCSI_CMND_IO_S* block) {
    DISK_SENSE_INFO_S info;
    disk_scsi_do_sense_disect(block, &info);
    // A CHECK CONDITION without sense decodes to key 0, which the filter would pass as success, so
    // it is turned into 10 here.
    if (block->status == kCheckConditionStatus && (block->sense_len == 0 || info.response_code == 0)) return 10;
    return disk_scsi_simple_sense_filter(&info);
}

extern "C" {

int disk_do_scsi_cmnd_io(int fd, DISK_SCSI_CMND_IO_S* block) {
    if (block == nullptr) return DISK_ERR_NULL;
    return disk_scsi_cmnd_io_ret(fd, block);
}

// Decodes the sense of a CHECK CONDITION; under another status info is left all zeros, which the
// filter reads as no error. The fixed form (0x70, 0x71) keeps the key in byte 2 and the codes in
// bytes 12 and 13, the descriptor form (0x72, 0x73) in bytes 1, 2 and 3.
void disk_scsi_do_sense_disect(const DISK_SCSI_CMND_IO_S* block, DISK_SENSE_INFO_S* info) {
    if (block == nullptr || info == nullptr || block->sense == nullptr) return;
    memset(info, 0, sizeof *info);
    if (block->status != kCheckConditionStatus) return;
    const uint8_t* sense = block->sense;
    // Bit 7 is not part of the code: 0xF0 counts as 0x70.
    info->response_code = sense[0] & 0x7F;
    // By the buffer's capacity, as the kernel fills up to it.
    if (block->sense_size >= 14 && (info->response_code == 0x70 || info->response_code == 0x71)) {
        info->sense_key = sense[2] & 0x0F;
        info->asc = sense[12];
        info->ascq = sense[13];
    } else if (block->sense_size >= 4 && (info->response_code == 0x72 || info->response_code == 0x73)) {
        info->sense_key = sense[1] & 0x0F;
        info->asc = sense[2];
        info->ascq = sense[3];
    }
}

// Maps key, ASC and ASCQ to the verdict number. 0 lets the command pass, also for a recovered
// error (key 1). Within a key the specific codes are tested before the general one: key 5 with ASC
// 0x20 gives 2, with 0x24 gives 3, with another ASC 4.
int disk_scsi_simple_sense_filter(const DISK_SENSE_INFO_S* info) {
    if (info == nullptr || info->sense_key > 11) return 10;
    // A CHECK CONDITION with sense in a vendor-specific or reserved form
    // carries no key to clear it: it stays a failure.
    if (info->response_code != 0 && (info->response_code < 0x70 || info->response_code > 0x73)) return 10;
    switch (info->sense_key) {
    case 0:
    case 1: return 0;
    case 2:
        if (info->asc == 0x3A) return 6;
        if (info->asc == 0x04 && info->ascq == 0x01) return 7;
        if (info->asc == 0x04 && (info->ascq == 0x0A || info->ascq == 0x0B || info->ascq == 0x0C)) return 12;
        return 1;
    case 3:
    case 4: return 9;
    case 5:
        if (info->asc == 0x20) return 2;
        if (info->asc == 0x24) return 3;
        return 4;
    case 6:
    case 11: return 8;
    default: return 10;
    }
}

// Sends one command that reads from the device and folds the layers into one code: transport
// errors pass through unchanged, while a sense verdict becomes DISK_ERR_FAILED and its number goes
// to the log. The direction is fixed, so a command that carries data to the device cannot use this
// function.
int disk_send_scsi_cmd(int fd, uint8_t* cdb, uint64_t cdbLength, uint8_t* buffer, uint64_t length) {
    if (length > kMaxTransfer) return DISK_ERR_INVALID_ARG;
    uint8_t sense[kSenseRoom];
    memset(sense, 0, sizeof sense);
    DISK_SCSI_CMND_IO_S block;
    memset(&block, 0, sizeof block);
    block.cdb = cdb;
    block.cdb_len = cdbLength;
    block.direction = 1;
    block.data = buffer;
    block.data_len = length;
    block.sense = sense;
    block.sense_size = sizeof sense;
    block.timeout_s = kCommandTimeoutS;
    const int result = disk_scsi_cmnd_io_ret(fd, &block);
    if (result != DISK_OK) return result;
    const int verdict = disk_scsi_block_verdict(&block);
    if (verdict != 0) {
        DISK_LOG("disk_scsi_simple_sense_filter failed! ret = %d", verdict);
        return DISK_ERR_FAILED;
    }
    // The residual is the part of the request that was not transferred. 252 bytes asked with a
    // residual of 252 is no data; a residual of 248 means that 4 bytes arrived and is still
    // DISK_OK, so callers must check the lengths inside the answer.
    if (block.residual >= 0 && static_cast<uint64_t>(block.residual) == length) return DISK_ERR_NO_DATA;
    return DISK_OK;
}

int disk_scsi_std_inquiry(int fd, uint8_t* buffer, uint32_t length) {
    uint8_t cdb[6] = {0x12, 0, 0, 0, static_cast<uint8_t>(length & 0xFF), 0};
    // The allocation length has one byte in this CDB, and the transfer uses the same low byte, so
    // that device and kernel are told the same size.
    return disk_send_scsi_cmd(fd, cdb, sizeof cdb, buffer, length & 0xFF);
}

int disk_scsi_vpd_inquiry(int fd, uint8_t page, uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr) return DISK_ERR_NULL;
    uint8_t cdb[6] = {0x12, 0x01, page, 0, static_cast<uint8_t>(length & 0xFF), 0};
    const int result = disk_send_scsi_cmd(fd, cdb, sizeof cdb, buffer, length & 0xFF);
    if (result != DISK_OK) return result;
    // Byte 1 of a VPD page repeats the page code; another value means that the buffer does not
    // hold the requested page.
    if (buffer[1] != page) return 5;
    // A device that ignored EVPD answers standard INQUIRY data here.
    if (page == 0x80 && length >= 3 && buffer[2] != 0) return 5;
    return DISK_OK;
}

// Tries the 10-byte command and turns to the 16-byte one when it fails or its address field is
// saturated. The device reports the last block address, so the count is one more: 0x3FF gives 1024
// blocks. The outputs count only after DISK_OK; blockLength may already be written when the second
// command fails.
int disk_scsi_read_capacity(int fd, uint64_t* blocks, uint32_t* blockLength) {
    if (blocks == nullptr || blockLength == nullptr) return DISK_ERR_NULL;
    uint8_t answer[32];
    memset(answer, 0, sizeof answer);
    uint8_t cdb10[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (disk_send_scsi_cmd(fd, cdb10, sizeof cdb10, answer, sizeof answer) == DISK_OK) {
        *blockLength = bigEndian32(answer + 4);
        const uint32_t last = bigEndian32(answer);
        // All ones says that the last address does not fit in 32 bits; it is not an address
        // itself.
        if (last != 0xFFFFFFFFu) {
            *blocks = static_cast<uint64_t>(last) + 1;
            return DISK_OK;
        }
    }
    memset(answer, 0, sizeof answer);
    // Byte 13 is the low byte of the allocation length and must agree with the size of answer.
    uint8_t cdb16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    const int result = disk_send_scsi_cmd(fd, cdb16, sizeof cdb16, answer, sizeof answer);
    if (result != DISK_OK) return result;
    *blocks = (static_cast<uint64_t>(bigEndian32(answer)) << 32 | bigEndian32(answer + 4)) + 1;
    *blockLength = bigEndian32(answer + 8);
    return DISK_OK;
}

// Checks the 4-byte header of a log page and yields the length of what follows it, written on
// success only. Page 0 is accepted without comparing the code. A length of 61 comes out as 62, and
// 62 stays 62.
int disk_scsi_log_page_parse(uint8_t page, const uint8_t* answer, uint32_t answerLength, uint16_t* pageLength) {
    if (answer == nullptr || pageLength == nullptr) return DISK_ERR_NULL;
    if (answerLength < 4) return DISK_ERR_SHORT_ANSWER;
    if (page != 0 && page != (answer[0] & 0x3F)) return DISK_ERR_SHORT_ANSWER;
    const uint16_t length = bigEndian16(answer + 2);
    if (length == 0) {
        DISK_LOG("Resp log page len is ZERO[0x%02x, 0x%02x]", answer[2], answer[3]);
        return DISK_ERR_SHORT_ANSWER;
    }
    // An odd length is rounded up to an even one; 0xFFFF stays 0xFFFF
    // rather than wrapping to 0.
    *pageLength = static_cast<uint16_t>(length == 0xFFFF ? length : (length + 1) & ~1u);
    return DISK_OK;
}

// Works in two rounds: the first asks for the 4 header bytes to learn the page length, the second
// for the page, capped at the caller's buffer. A page length of 61 becomes 62 and asks for 66
// bytes, or for 64 if the buffer has 64. The header is parsed again at the end because the second
// round rewrites the buffer.
int disk_scsi_log_sense(int fd, uint8_t page, uint8_t subpage, uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr) return DISK_ERR_NULL;
    if (length < 4) return DISK_ERR_BUFFER_SIZE;
    uint8_t cdb[10] = {0x4D, 0, static_cast<uint8_t>(0x40 | (page & 0x3F)), subpage, 0, 0, 0, 0, 4, 0};
    int result = disk_send_scsi_cmd(fd, cdb, sizeof cdb, buffer, length);
    if (result != DISK_OK) return result;
    uint16_t pageLength = 0;
    result = disk_scsi_log_page_parse(page, buffer, length, &pageLength);
    if (result != DISK_OK) return result;
    // Added in 32 bits, so a page length of 0xFFFF does not wrap. The first round has refused
    // lengths above 3072, hence wanted fits the two CDB bytes.
    const uint32_t wanted = static_cast<uint32_t>(pageLength) + 4 < length ? static_cast<uint32_t>(pageLength) + 4 : length;
    cdb[7] = static_cast<uint8_t>(wanted >> 8);
    cdb[8] = static_cast<uint8_t>(wanted & 0xFF);
    result = disk_send_scsi_cmd(fd, cdb, sizeof cdb, buffer, wanted);
    if (result != DISK_OK) return result;
    return disk_scsi_log_page_parse(page, buffer, wanted, &pageLength);
}

// Finds where the mode page starts: after the header and the block descriptors, whose length the
// header gives. In the 6-byte form, answer[0] = 23 and answer[3] = 8 give 24 bytes of data and
// offset 12. The page argument must be the bare six-bit code, since only the answer is masked.
int disk_scsi_mode_sense_parse_offset(const uint8_t* answer, int answerLength, uint8_t page, int cdbLength) {
    if (answer == nullptr) return DISK_ERR_NULL;
    int dataLength;
    int offset;
    if (cdbLength == 10) {
        if (answerLength < 8) return -1;
        // The length field does not count itself, so its own 2 bytes are added; the 6-byte form
        // adds 1.
        dataLength = bigEndian16(answer) + 2;
        offset = bigEndian16(answer + 6) + 8;
    } else {
        if (answerLength < 4) return -1;
        dataLength = answer[0] + 1;
        offset = answer[3] + 4;
    }
    // The page code and the length byte after it must both lie inside the buffer and inside what
    // the device sent.
    if (offset + 1 < answerLength && offset + 1 < dataLength && (answer[offset] & 0x3F) == page) return offset;
    return -1;
}

// Returns the offset of the page in buffer, not DISK_OK. The 10-byte command is tried only when
// the 6-byte one fails; an answer that was delivered but does not parse gives -1 without a second
// try.
int disk_scsi_mode_sense(int fd, uint8_t pageControl, uint8_t page, uint8_t subpage, uint8_t* buffer,
                         uint32_t length) {
    if (buffer == nullptr) return DISK_ERR_NULL;
    if (length < 4) return DISK_ERR_BUFFER_SIZE;
    const uint8_t control = static_cast<uint8_t>((pageControl << 6) | (page & 0x3F));
    uint8_t cdb6[6] = {0x1A, 0, control, subpage, static_cast<uint8_t>(length & 0xFF), 0};
    if (disk_send_scsi_cmd(fd, cdb6, sizeof cdb6, buffer, length) == DISK_OK) {
        return disk_scsi_mode_sense_parse_offset(buffer, static_cast<int>(length), page, 6);
    }
    uint8_t cdb10[10] = {0x5A, 0, control, subpage, 0, 0, 0, static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length & 0xFF), 0};
    const int result = disk_send_scsi_cmd(fd, cdb10, sizeof cdb10, buffer, length);
    if (result != DISK_OK) return result;
    return disk_scsi_mode_sense_parse_offset(buffer, static_cast<int>(length), page, 10);
}

// The positive result tells the caller which answer layout is in the buffer: 0 for the 10-byte
// command, 1 for the 12-byte one, whose header is longer.
int disk_scsi_read_defect(int fd, uint8_t listFormat, int primary, int grown, uint8_t* buffer, uint32_t length) {
    if (length < 8) return DISK_ERR_BUFFER_SIZE;
    // Primary list alone in format 4 gives 0x14. The same byte goes to position 2 of the 10-byte
    // CDB and position 1 of the 12-byte one.
    const uint8_t flags = static_cast<uint8_t>((primary != 0 ? 0x10 : 0) | (grown != 0 ? 0x08 : 0) | (listFormat & 7));
    uint8_t cdb10[10] = {0x37, 0, flags, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length & 0xFF), 0};
    if (disk_send_scsi_cmd(fd, cdb10, sizeof cdb10, buffer, length) == DISK_OK) return 0;
    uint8_t cdb12[12] = {0xB7, flags, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length & 0xFF), 0, 0};
    const int result = disk_send_scsi_cmd(fd, cdb12, sizeof cdb12, buffer, length);
    return result != DISK_OK ? result : 1;
}

// Fills header from either sense form and returns 0, or -1 if the bytes are not sense data. Fields
// that the sense is too short to reach are not written, so the caller should clear header first.
int disk_sg_scsi_normalize_sense(const uint8_t* sense, int senseLength, DISK_SENSE_HDR_S* header) {
    if (sense == nullptr || header == nullptr || senseLength <= 0) return -1;
    const uint8_t code = sense[0] & 0x7F;
    // 0x74-0x7E are reserved and 0x7F is the vendor's own form.
    if (code < 0x70 || code > 0x73) return -1;
    header->response_code = code;
    if (code == 0x72 || code == 0x73) {
        if (senseLength > 1) header->sense_key = sense[1] & 0x0F;
        if (senseLength > 2) header->asc = sense[2];
        if (senseLength > 3) header->ascq = sense[3];
        if (senseLength > 7) header->additional_length = sense[7];
    } else {
        // The additional length ends what the device sent; bytes past it
        // in the buffer are not sense data.
        const int sent = senseLength > 7 && sense[7] + 8 < senseLength ? sense[7] + 8 : senseLength;
        // With sense[7] = 4 the device sent 12 bytes: the key is taken, but bytes 12 and 13 are
        // left alone. With 10 it sent 18 and all three are taken.
        if (sent > 2) header->sense_key = sense[2] & 0x0F;
        if (sent > 12) header->asc = sense[12];
        if (sent > 13) header->ascq = sense[13];
        header->additional_length = 0;
    }
    return 0;
}

// Returns a pointer into the caller's sense buffer, valid as long as that buffer, or null. The
// first descriptor of the type wins.
const uint8_t* disk_sg_scsi_sense_desc_find(const uint8_t* sense, int senseLength, int type) {
    // Bit 7 of the response code is not part of it, as for the normaliser.
    if (sense == nullptr || senseLength < 8 || ((sense[0] & 0x7F) != 0x72 && (sense[0] & 0x7F) != 0x73)) return nullptr;
    // Every descriptor is visited (type 0 is the Information descriptor);
    // one is handed out only when it lies wholly inside what the device
    // sent: the additional length, within the buffer.
    const int sent = sense[7] + 8 < senseLength ? sense[7] + 8 : senseLength;
    // A descriptor is a type byte, a length byte and that many bytes more. One at 8 with length 10
    // ends at 20. Even a length of 0 moves on by 2, so the walk ends.
    for (int at = 8; at + 1 < sent;) {
        const int next = at + 2 + sense[at + 1];
        if (next > sent) return nullptr;
        if (sense[at] == type) return sense + at;
        at = next;
    }
    return nullptr;
}

}  // extern "C"
