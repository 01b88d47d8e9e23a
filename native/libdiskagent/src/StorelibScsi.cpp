// SAS and SCSI drives behind the controller: SCSI commands through the
// vendor's SCSI pass-through, the log, mode and defect pages read with
// them, the sense classes, and the two ATA commands sent wrapped in ATA
// PASS-THROUGH.
#include "native/libdiskagent/src/Internal.h"

#include <cstdlib>
#include <cstring>

// Shared by the log page readers. It describes just the drive asked last, so a function must call
// storelib_scsi_get_supported_log_pages for its own drive, directly or through another reader,
// before it tests a flag.
STORELIB_LOG_PAGES_S g_storelib_log_pages;

namespace {

using bytes::be16;
using bytes::be32;

constexpr uint16_t kTimeoutLong = 18000;
constexpr uint16_t kTimeoutShort = 6;
constexpr uint16_t kTimeoutAta = 10;
// Also the bound the page decoders check against, so a buffer handed to
// storelib_decode_err_cnt_page or storelib_scsi_count_factory_params must be at least this long.
constexpr uint32_t kPageBuffer = 252;
// The 4-byte page header plus 20 results of 20 bytes.
constexpr uint32_t kSelfTestBuffer = 404;
constexpr uint32_t kPortPageBuffer = 256;
// Replaces the sense class when the 10-byte form is rejected, so this value tells that failure
// apart from one of the 6-byte form.
constexpr int kModeSenseTenFailed = 0x8000;


bool bad_ids(uint32_t ctrlId, uint32_t pdId) { return storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(pdId); }

// Reads the length field of the request header. After a command the header has been overwritten
// with the answer, so the same call then gives the length that came back. memcpy avoids an
// unaligned read.
uint32_t data_length(const uint8_t* request) {
    uint32_t length = 0;
    std::memcpy(&length, request + STORELIB_SCSI_LENGTH_AT, sizeof length);
    return length;
}

// A zeroed request with a data area of dataLength bytes; freed by the caller.
uint8_t* new_request(uint32_t pdId, uint16_t timeout, const uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength) {
    // Widening to size_t first keeps the sum from wrapping in 32 bits, which would allocate less
    // than the data area needs.
    auto* request = static_cast<uint8_t*>(std::calloc(1, size_t{STORELIB_SCSI_HEADER_SIZE} + dataLength));
    if (request != nullptr) storelib_scsi_request_init(request, pdId, timeout, cdb, cdbLength, dataLength);
    return request;
}

// Sends the request; *handedOver when a time-out left the copy to the worker.
int send_copy(uint32_t ctrlId, uint8_t* request, uint32_t size, void** copy, bool* handedOver) {
    *copy = std::malloc(size);
    // A null *copy tells the callers that nothing was sent, which the status alone could not,
    // since the command may return the same codes.
    if (*copy == nullptr) return DISK_ERR_NULL;
    if (memmove_s(*copy, size, request, size) != BOUND_EOK) {
        std::free(*copy);
        *copy = nullptr;
        return DISK_ERR_MEMMOVE;
    }
    uint16_t device = 0;
    // The header begins with the 16-bit device id, so the command structure gets its target from
    // the request and the two cannot differ.
    std::memcpy(&device, request, sizeof device);
    STORELIB_CMD_S command{};
    command.cmdType = 6;
    command.cmd = 0;
    command.ctrlId = ctrlId;
    command.pdDeviceId = device;
    command.dataSize = size;
    // The command works on the copy, so the caller may free its own request even when a time-out
    // leaves the command running. When *handedOver is set, the copy belongs to the worker and must
    // not be freed here or by the callers.
    command.pData = *copy;
    return storelib_fire_cmd_ex(ctrlId, &command, handedOver);
}

// Records one page code from the drive's list. Codes the library has no reader for are ignored,
// page 0x00 among them.
void set_flag(uint8_t code) {
    STORELIB_LOG_PAGES_S& f = g_storelib_log_pages;
    switch (code) {
    case 0x02: f.writeErrors = 1; break;
    case 0x03: f.readErrors = 1; break;
    case 0x06: f.nonMedium = 1; break;
    case 0x07: f.lastNError = 1; break;
    case 0x0D: f.temperature = 1; break;
    case 0x0E: f.startStop = 1; break;
    case 0x10: f.selfTest = 1; break;
    case 0x15: f.background = 1; break;
    case 0x18: f.protocolPort = 1; break;
    case 0x2E: f.ssdWear = 1; break;
    case 0x2F: f.ie = 1; break;
    case 0x37: f.vendorCache = 1; break;
    case 0x3E: f.vendorFactory = 1; break;
    default: break;
    }
}

// Fills three counters from the read page (0x03) or the write page (0x02). When the drive does not
// list the page, it returns 0 and leaves the counters alone, so callers should preset them.
int read_err_counters(uint32_t ctrlId, uint32_t pdId, uint8_t page, uint64_t* counters) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (counters == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // The result can be ignored because a failed query leaves the flags at zero, which ends in the
    // unsupported case below.
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    const uint8_t supported = page == 0x03 ? g_storelib_log_pages.readErrors : g_storelib_log_pages.writeErrors;
    if (supported == 0) return 0;
    uint8_t buffer[kPageBuffer] = {};
    if (storelib_scsi_log_sense(ctrlId, pdId, page, buffer, sizeof buffer) != 0) return DISK_ERR_VENDOR;
    STORELIB_ERR_CNT_S decode{};
    const int result = storelib_decode_err_cnt_page(buffer, &decode);
    if (result != 0) return result;
    // Parameter 3 is the total of corrected errors, 5 the bytes processed and 6 the total of
    // uncorrected errors. A parameter the page lacks reads as 0.
    counters[0] = decode.counter[3];
    counters[1] = decode.counter[5];
    counters[2] = decode.counter[6];
    return 0;
}

// MODE SENSE (6) or (10) of one page into dst, its last byte left 0.
int mode_sense(uint32_t ctrlId, uint32_t pdId, bool ten, uint8_t pageControl, uint8_t page, uint8_t subpage,
               uint8_t* dst, uint32_t size) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (dst == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // Header and data together must fit in 16 bits, which also keeps size within the two-byte
    // length field of the 10-byte command.
    if (size == 0 || size > 0xFFFF - STORELIB_SCSI_HEADER_SIZE) {
        DISK_LOG("Error: data_size(%d) is too short.", static_cast<int>(size));
        return DISK_ERR_INVALID_ARG;
    }
    // The page control takes the top two bits and the page code the low six: control 1 with page
    // 0x1C gives 0x5C.
    const uint8_t pageByte = static_cast<uint8_t>(pageControl << 6 | (page & 0x3F));
    uint8_t cdb[10] = {};
    uint8_t cdbLength = 6;
    if (ten) {
        const uint8_t bytes[10] = {0x5A, 0, pageByte, subpage, 0, 0, 0, static_cast<uint8_t>(size >> 8),
                                   static_cast<uint8_t>(size), 0};
        std::memcpy(cdb, bytes, sizeof bytes);
        cdbLength = 10;
    } else {
        // This form has a single length byte, so size must not exceed 255 here;
        // storelib_scsi_mode_sense cuts it beforehand.
        const uint8_t bytes[6] = {0x1A, 0, pageByte, subpage, static_cast<uint8_t>(size), 0};
        std::memcpy(cdb, bytes, sizeof bytes);
    }
    uint8_t* request = new_request(pdId, kTimeoutLong, cdb, cdbLength, size);
    if (request == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const int sent = storelib_fire_scsi_passthru(ctrlId, STORELIB_SCSI_HEADER_SIZE + size, request);
    if (sent != 0) {
        DISK_LOG("storelib_fire_scsi_passthru failed! ctrl_id[0x%x], lib_call = %d", ctrlId, sent);
        std::free(request);
        return sent;
    }
    std::memset(dst, 0, size);
    // dst is filled before the sense data is checked, so after an error return its contents must
    // not be used. The last of the size bytes received is dropped.
    std::memcpy(dst, request + STORELIB_SCSI_HEADER_SIZE, size - 1);
    // The sense bytes lie inside the request, so they have to be read before it is freed.
    const int sense = storelib_scsi_parse_sense_data(request + STORELIB_SCSI_SENSE_AT);
    std::free(request);
    if (sense != 0) {
        DISK_LOG("storelib_scsi_parse_sense_data failed! ctrl_id[0x%x], ret = %d", ctrlId, sense);
        return ten ? kModeSenseTenFailed : sense;
    }
    return 0;
}

}  // namespace

extern "C" {

// Writes only the fields a command needs, so the header must be zeroed beforehand, also when a
// request is used a second time. pdId is cut to 16 bits, and cdb must have cdbLength readable
// bytes. The copies go through memcpy because the fields may be unaligned.
void storelib_scsi_request_init(uint8_t* request, uint32_t pdId, uint16_t timeout, const uint8_t* cdb,
                                uint8_t cdbLength, uint32_t dataLength) {
    const uint16_t device = static_cast<uint16_t>(pdId);
    std::memcpy(request, &device, sizeof device);
    request[2] = 1;
    request[3] = 0;
    request[4] = 2;
    std::memcpy(request + 8, &timeout, sizeof timeout);
    request[11] = cdbLength;
    std::memcpy(request + STORELIB_SCSI_CDB_AT, cdb, cdbLength);
    std::memcpy(request + STORELIB_SCSI_LENGTH_AT, &dataLength, sizeof dataLength);
}

// Sends a copy of the request and, once the command has run, writes the whole answer back over the
// request: header, sense bytes and data. The two outputs are optional and start at 0. A nonzero
// SCSI status is an error here, while storelib_fire_scsi_passthru leaves that check to its caller.
int storelib_scsi_passthru_cmd_with_result(uint32_t ctrlId, uint8_t* request, int32_t* vendorResult,
                                           int32_t* scsiStatus) {
    if (vendorResult != nullptr) *vendorResult = 0;
    if (scsiStatus != nullptr) *scsiStatus = 0;
    // The low 24 bits of the controller id must be 0 to 63; the top byte is not looked at.
    if (request == nullptr || (ctrlId & 0xFFFFFF) > 63) {
        DISK_LOG("Null pointer detected or Invalid ctrl id[0x%x]", ctrlId);
        return DISK_ERR_INVALID_ARG;
    }
    const uint32_t length = data_length(request);
    // A command without a data area is refused, and the upper bound keeps the size sum below from
    // wrapping.
    if (length == 0 || length > UINT32_MAX - STORELIB_SCSI_HEADER_SIZE) {
        DISK_LOG("malloc fail in %s", __func__);
        return DISK_ERR_NULL;
    }
    const uint32_t size = STORELIB_SCSI_HEADER_SIZE + length;
    void* copy = nullptr;
    bool handedOver = false;
    const int status = send_copy(ctrlId, request, size, &copy, &handedOver);
    if (copy == nullptr) {
        if (status == DISK_ERR_NULL) {
            DISK_LOG("malloc fail in %s", __func__);
        } else {
            DISK_LOG("memmove_s fail in %s", __func__);
        }
        return DISK_ERR_NULL;
    }
    // The worker still uses the copy, so it is not freed. The request is unchanged in this case.
    if (status == DISK_ERR_TIMEOUT && handedOver) return status;
    if (status != 0) {
        if (vendorResult != nullptr) *vendorResult = status;
        // The status byte comes from the copy because the answer has not been moved into the
        // request on this path.
        DISK_LOG("Scsi passthrough cmd fail, scsi_status=0x%x, ret=%d", static_cast<const uint8_t*>(copy)[10], status);
        std::free(copy);
        return storelib_vendor_failure(status);
    }
    const int moved = memmove_s(request, size, copy, size);
    std::free(copy);
    if (moved != BOUND_EOK) return DISK_ERR_MEMMOVE;
    // Byte 10 of the header is the SCSI status. 0 is good and 8 is busy, reported separately so
    // the caller can tell it from a refused command. A check condition (2) ends up as
    // DISK_ERR_SCSI_STATUS.
    const uint8_t scsi = request[10];
    if (scsiStatus != nullptr) *scsiStatus = scsi;
    if (scsi == 0) return 0;
    if (scsi == 8) return DISK_ERR_SCSI_BUSY;
    uint16_t device = 0;
    std::memcpy(&device, request, sizeof device);
    DISK_LOG("Dev[%hu] on adapter[%u] passthru cmd return fail[0x%x]", device, ctrlId, scsi);
    return DISK_ERR_SCSI_STATUS;
}

// The plain form: size covers header and data and must leave at least one data byte. It returns 0
// even if the drive rejected the command, so callers pass the sense bytes to
// storelib_scsi_parse_sense_data.
int storelib_fire_scsi_passthru(uint32_t ctrlId, uint32_t size, uint8_t* request) {
    if (request == nullptr || size < STORELIB_SCSI_HEADER_SIZE + 1) return DISK_ERR_INVALID_ARG;
    void* copy = nullptr;
    bool handedOver = false;
    const int status = send_copy(ctrlId, request, size, &copy, &handedOver);
    if (copy == nullptr) return DISK_ERR_NULL;
    if (status == DISK_ERR_TIMEOUT && handedOver) return status;
    if (status != 0) {
        if (request[STORELIB_SCSI_CDB_AT + 1] != 0x80) {
            DISK_LOG("Error: fire_scsi_passthru in ProcessLibCommandCall, lib_call = 0x%X", static_cast<unsigned>(status));
        }
        std::free(copy);
        return storelib_vendor_failure(status);
    }
    const int moved = memmove_s(request, size, copy, size);
    std::free(copy);
    return moved == BOUND_EOK ? 0 : DISK_ERR_MEMMOVE;
}

// Reads a page in two passes: four bytes to learn its length, then the whole page up to size. A
// page longer than size is cut, but its length field still gives the full length, so decoders must
// also stop at the end of their own buffer. The part of dst past the returned bytes is not
// written, which is why callers zero it first.
int storelib_scsi_log_sense(uint32_t ctrlId, uint32_t pdId, uint8_t page, uint8_t* dst, uint32_t size) {
    if (dst == nullptr || size < 4) return DISK_ERR_NULL;
    // The 0x40 bit asks for cumulative values, the low six bits are the page code, and byte 8 is
    // the allocation length of 4.
    uint8_t cdb[10] = {0x4D, 0, static_cast<uint8_t>(0x40 | (page & 0x3F)), 0, 0, 0, 0, 0, 4, 0};
    // The data area holds the whole page; the first pass asks for its header.
    auto* request = static_cast<uint8_t*>(std::calloc(1, size_t{STORELIB_SCSI_HEADER_SIZE} + size));
    if (request == nullptr) return DISK_ERR_NULL;
    storelib_scsi_request_init(request, pdId, kTimeoutLong, cdb, sizeof cdb, 4);
    int result = storelib_scsi_passthru_cmd_with_result(ctrlId, request, nullptr, nullptr);
    if (result != 0) {
        DISK_LOG("Fetch log len page of dev[%hu] on adapter[0x%x] fail, ret=%d", static_cast<unsigned short>(pdId),
                 ctrlId, result);
        std::free(request);
        return result;
    }
    uint16_t pageLength = 0;
    result = disk_scsi_log_page_parse(page, request + STORELIB_SCSI_HEADER_SIZE, 4, &pageLength);
    if (result != 0) {
        std::free(request);
        return result;
    }
    // The length field leaves out its own 4-byte header: 400 gives 404, or 0x194, which goes into
    // the CDB as 0x01 and 0x94.
    uint32_t wanted = uint32_t{pageLength} + 4;
    if (wanted > size) {
        DISK_LOG("Insufficient buffer[%hu < %hu] for log page[%hhu, %hhu] sense data, truncate",
                 static_cast<unsigned short>(size), static_cast<unsigned short>(wanted), page, static_cast<uint8_t>(0));
        wanted = size;
    }
    cdb[7] = static_cast<uint8_t>(wanted >> 8);
    cdb[8] = static_cast<uint8_t>(wanted);
    // The first answer was written over the request, so old status, sense and data must go before
    // the header is built again.
    std::memset(request, 0, STORELIB_SCSI_HEADER_SIZE + size);
    storelib_scsi_request_init(request, pdId, kTimeoutShort, cdb, sizeof cdb, wanted);
    result = storelib_scsi_passthru_cmd_with_result(ctrlId, request, nullptr, nullptr);
    if (result != 0) {
        DISK_LOG("Scsi log sense[%hhu, %hhu] cmd to dev[%hu] on adapter[%u] fail, ret=%d", page, static_cast<uint8_t>(0),
                 static_cast<unsigned short>(pdId), ctrlId, result);
        std::free(request);
        return result;
    }
    uint32_t returned = data_length(request);
    // The length comes back in the header. Clamping it keeps the parse and the copy inside what
    // was asked for.
    if (returned > wanted) returned = wanted;
    result = disk_scsi_log_page_parse(page, request + STORELIB_SCSI_HEADER_SIZE, returned, &pageLength);
    if (result == 0 && memcpy_s(dst, size, request + STORELIB_SCSI_HEADER_SIZE, returned) != BOUND_EOK) {
        result = DISK_ERR_MEMCPY;
    }
    std::free(request);
    return result;
}

// Reads page 0x00, the drive's list of pages, and refills the shared flags. They are cleared
// first, so after a failure they read as nothing supported instead of keeping another drive's
// answer.
int storelib_scsi_get_supported_log_pages(uint32_t ctrlId, uint32_t pdId) {
    g_storelib_log_pages = STORELIB_LOG_PAGES_S{};
    uint8_t buffer[kPageBuffer] = {};
    const int result = storelib_scsi_log_sense(ctrlId, pdId, 0x00, buffer, sizeof buffer);
    if (result != 0) {
        DISK_LOG("Get supported log pages failed! ret = %d", result);
        return result;
    }
    // The list is one byte per code after the 4-byte header: a length of 3 with 00 0D 0E sets the
    // temperature and start-stop flags. The second test keeps a larger count inside the buffer.
    for (uint32_t i = 0; i < buffer[3] && 4 + i < sizeof buffer; ++i) set_flag(buffer[4 + i]);
    return 0;
}

// Both outputs are set to 255 before the drive is asked. They keep that value with a return of 0
// if the page is not supported, and with an error if the read fails.
int storelib_scsi_get_temperature(uint32_t ctrlId, uint32_t pdId, uint8_t* current, uint8_t* trip) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (current == nullptr || trip == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    *current = 255;
    *trip = 255;
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    if (g_storelib_log_pages.temperature == 0) {
        DISK_LOG("Can not Support get temp log page sense of dev[0x%x] on adapter[0x%x]", pdId, ctrlId);
        return 0;
    }
    // Two 6-byte parameters follow the header: the current temperature ends at byte 9 and the
    // reference temperature at byte 15.
    uint8_t buffer[kPageBuffer] = {};
    const int result = storelib_scsi_log_sense(ctrlId, pdId, 0x0D, buffer, sizeof buffer);
    if (result != 0) return result;
    *current = buffer[9];
    *trip = buffer[15];
    return 0;
}

// Sorts the parameters of an error counter page into slots by code. The page must be a buffer of
// kPageBuffer bytes, since its own length field may promise more than was read. A page without
// parameters gives an all-zero result and returns 0.
int storelib_decode_err_cnt_page(const uint8_t* page, STORELIB_ERR_CNT_S* decode) {
    if (page == nullptr || decode == nullptr) return DISK_ERR_NULL;
    if (memset_s(decode, sizeof *decode, 0, sizeof *decode) != BOUND_EOK) return DISK_ERR_MEMSET;
    const uint32_t pageLength = be16(page + 2);
    if (pageLength < 4) return 0;
    const uint32_t end = pageLength + 4;
    for (uint32_t at = 4; at < end;) {
        // The length byte at offset 3 is the last one the parameter header needs, so it has to lie
        // at index 251 or below.
        if (at + 3 > kPageBuffer - 1) {
            DISK_LOG("ucp is over!break.");
            break;
        }
        const uint16_t code = be16(page + at);
        const uint32_t length = page[at + 3];
        // Codes 0 to 6 have a slot each and the rest share slot 7, where a later parameter
        // replaces an earlier one.
        const uint32_t slot = code <= 6 ? code : 7;
        // A parameter cut off by the buffer is marked present with a count of 0. At offset 240 a
        // length of 8 ends exactly at 252 and is read; a length of 9 stops the loop.
        if (at + 4 + length > kPageBuffer) {
            DISK_LOG("uxp is over!break");
            decode->present[slot] = 1;
            decode->counter[slot] = 0;
            break;
        }
        decode->present[slot] = 1;
        // A count too long for 64 bits is all ones, the library's "not
        // available": its low bytes alone would be a wrong count.
        decode->counter[slot] = bytes::counterValue(page + at + 4, length).value_or(UINT64_MAX);
        // The step is at least 4 even for an empty parameter, so the loop comes to an end.
        at += length + 4;
    }
    return 0;
}

int storelib_get_sas_pd_read_err_counter(uint32_t ctrlId, uint32_t pdId, uint64_t* counters) {
    return read_err_counters(ctrlId, pdId, 0x03, counters);
}

int storelib_get_sas_pd_write_err_counter(uint32_t ctrlId, uint32_t pdId, uint64_t* counters) {
    return read_err_counters(ctrlId, pdId, 0x02, counters);
}

// Chooses the reader by page, 3 for reads and 2 for writes. Another page is refused without asking
// the drive. The readers check the ids and the pointer.
int storelib_get_sas_pd_err_counter(uint32_t ctrlId, uint32_t pdId, uint32_t page, uint64_t* counters) {
    int result;
    if (page == 3) {
        result = storelib_get_sas_pd_read_err_counter(ctrlId, pdId, counters);
    } else if (page == 2) {
        result = storelib_get_sas_pd_write_err_counter(ctrlId, pdId, counters);
    } else {
        DISK_LOG("Invalid error counter PageCode: %d", static_cast<int>(page));
        return DISK_ERR_INVALID_ARG;
    }
    if (result != 0) {
        DISK_LOG("Get error log page[page id = %d] failed of ctrl_id[%u], device id[%hu], ret = %d",
                 static_cast<int>(page), ctrlId, static_cast<unsigned short>(pdId), result);
    }
    return result;
}

// Looks for a warning code first in the informational exceptions page (0x2F) and, if that has
// none, in the answer to REQUEST SENSE. 255/255 with a return of 0 means the drive lacks the page,
// and 0/0 means the sense data carried no code.
int storelib_scsi_get_smart(uint32_t ctrlId, uint32_t pdId, uint8_t* asc, uint8_t* ascq) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (asc == nullptr || ascq == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    if (g_storelib_log_pages.ie == 0) {
        *asc = 255;
        *ascq = 255;
        DISK_LOG("IE log page is not supported on device [0x%x/0x%x]", ctrlId, pdId);
        return 0;
    }
    uint8_t buffer[kPageBuffer] = {};
    int result = storelib_scsi_log_sense(ctrlId, pdId, 0x2F, buffer, sizeof buffer);
    if (result != 0) {
        DISK_LOG("Can not get IE log sense of dev[0x%x] on adapter[0x%x], ret=%d", pdId, ctrlId, result);
        return result;
    }
    // The first parameter must have code 0, otherwise the bytes read below would belong to
    // something else.
    if (buffer[4] != 0 || buffer[5] != 0) {
        DISK_LOG("Bad parameter code[0x%x, 0x%x]", buffer[4], buffer[5]);
        return DISK_ERR_SHORT_ANSWER;
    }
    // A parameter length above 1 means bytes 8 and 9 are both there. A zero in byte 8 is no
    // warning, so the search goes on with REQUEST SENSE.
    if (buffer[7] > 1 && buffer[8] != 0) {
        *asc = buffer[8];
        *ascq = buffer[9];
        return 0;
    }
    const uint8_t cdb[6] = {0x03, 0, 0, 0, 0xFC, 0};
    uint8_t* request = new_request(pdId, kTimeoutShort, cdb, sizeof cdb, kPageBuffer);
    if (request == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    result = storelib_scsi_passthru_cmd_with_result(ctrlId, request, nullptr, nullptr);
    if (result != 0) {
        DISK_LOG("Scsi request sense of dev[%hu] on adapter[0x%x] fail, ret=%d", static_cast<unsigned short>(pdId),
                 ctrlId, result);
        DISK_LOG("Scsi requeset sense data of dev[%hu] on adapter[0x%x] fail, ret=%d",
                 static_cast<unsigned short>(pdId), ctrlId, result);
        std::free(request);
        return result;
    }
    const uint8_t* sense = request + STORELIB_SCSI_HEADER_SIZE;
    const uint8_t code = sense[0] & 0x7F;
    // The mask above drops the valid bit, leaving the fixed formats 0x70 and 0x71. Byte 7 counts
    // what follows it, so 6 more bytes reach index 13, the last one read here.
    if ((code == 0x70 || code == 0x71) && sense[7] >= 6) {
        *asc = sense[12];
        *ascq = sense[13];
    } else {
        *asc = 0;
        *ascq = 0;
    }
    std::free(request);
    return 0;
}

// Fills the record from page 0x0E. If the drive does not list the page, each byte of the record
// becomes 0xFF and DISK_ERR_UNSUPPORTED is returned. Fields whose parameter is missing keep the
// caller's value, so the record should be initialized.
int storelib_scsi_get_start_stop_data(uint32_t ctrlId, uint32_t pdId, STORELIB_START_STOP_S* record) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    if (g_storelib_log_pages.startStop == 0) {
        std::memset(record, 0xFF, sizeof *record);
        DISK_LOG("Not Support get start stop page sense of dev[0x%x] on adapter[0x%x]", pdId, ctrlId);
        return DISK_ERR_UNSUPPORTED;
    }
    uint8_t page[kPageBuffer] = {};
    const int result = storelib_scsi_log_sense(ctrlId, pdId, 0x0E, page, sizeof page);
    if (result != 0) return result;
    // The top two bits of this byte are flags and not part of the page code.
    if ((page[0] & 0x3F) != 0x0E) {
        DISK_LOG("StartStop Log Sense Failed, page mismatch");
        return DISK_ERR_FAILED;
    }
    const uint32_t pageLength = be16(page + 2);
    if (pageLength == 0) return 0;
    // The page may be longer than the buffer, so the walk ends at whichever comes first.
    const uint32_t end = pageLength + 4 < kPageBuffer ? pageLength + 4 : kPageBuffer;
    for (uint32_t at = 4; at < end;) {
        if (end - at < 4) {
            DISK_LOG("StartStop Log Sense Failed: short");
            return DISK_ERR_FAILED;
        }
        const uint8_t* parameter = page + at;
        const uint16_t code = be16(parameter);
        const uint32_t total = parameter[3] + 4u;
        // A parameter that runs past the buffer ends the walk, and what was found before it stands
        // with a return of 0.
        if (at + total > kPageBuffer) break;
        // Parameter 1 is the date of manufacture as text: four characters of year and two of week
        // after the 4-byte header, which makes 10. The copies are not terminated.
        if (code == 1 && total == 10) {
            std::memcpy(record->year, parameter + 4, 4);
            std::memcpy(record->week, parameter + 8, 2);
        }
        // Eight bytes are needed for a 32-bit value, and all ones means the drive has no figure,
        // so the field is not touched. Value bytes 00 00 01 2C under code 4 give 300 start-stop
        // cycles.
        if (total >= 8 && be32(parameter + 4) != 0xFFFFFFFFu) {
            const uint32_t value = be32(parameter + 4);
            if (code == 3) record->specifiedStartStop = value;
            if (code == 4) record->accumulatedStartStop = value;
            if (code == 5) record->specifiedLoadUnload = value;
            if (code == 6) record->accumulatedLoadUnload = value;
        }
        at += total;
    }
    return 0;
}

// Counts parameters with code 0 or 8 against the others, so the caller can judge whether the
// vendor page has the layout it knows. On error the counts are partial.
int storelib_scsi_count_factory_params(const uint8_t* page, int* expected, int* unexpected) {
    if (page == nullptr || expected == nullptr || unexpected == nullptr) return DISK_ERR_NULL;
    *expected = 0;
    *unexpected = 0;
    const uint32_t end = be16(page + 2) + 4u;
    for (uint32_t at = 4; at < end;) {
        // At 248 the 4-byte parameter header still ends inside the 252-byte buffer; from 249 on it
        // would not. A page that runs that far is refused instead of being counted in part.
        if (at >= 249) return DISK_ERR_FAILED;
        const uint16_t code = be16(page + at);
        if (code == 0 || code == 8) {
            ++*expected;
        } else {
            ++*unexpected;
        }
        at += page[at + 3] + 4u;
    }
    return 0;
}

// Reads page 0x10 into a buffer of kSelfTestBuffer bytes supplied by the caller and accepts it
// only at its fixed length. That check is what lets storelib_get_scsi_self_test_result step
// through 20 results without further bounds.
int storelib_scsi_read_self_test_page(uint32_t ctrlId, uint32_t pdId, uint8_t* page) {
    if (storelib_scsi_log_sense(ctrlId, pdId, 0x10, page, kSelfTestBuffer) != 0) return DISK_ERR_VENDOR;
    if ((page[0] & 0x3F) != 0x10) {
        DISK_LOG("Self-test Log Sense Failed, page mismatch");
        return DISK_ERR_FAILED;
    }
    const uint16_t pageLength = be16(page + 2);
    if (pageLength != 400) {
        DISK_LOG("Self-test Log Sense length is 0x%x not 0x190 bytes", pageLength);
        return DISK_ERR_FAILED;
    }
    return 0;
}

// Reports the newest conclusive self-test. *result stays unchanged, with a return of 0, if the
// page is not supported or the first entry is unused, so the caller should preset it.
int storelib_get_scsi_self_test_result(uint32_t ctrlId, uint32_t pdId, int32_t* result) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (result == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    if (g_storelib_log_pages.selfTest == 0) {
        DISK_LOG("Can not Support get Self-Test Results log page sense of dev[0x%x] on adapter[0x%x]", pdId, ctrlId);
        return 0;
    }
    uint8_t page[kSelfTestBuffer] = {};
    const int read = storelib_scsi_read_self_test_page(ctrlId, pdId, page);
    if (read != 0) return read;
    for (uint32_t i = 0; i < 20; ++i) {
        const uint8_t* parameter = page + 4 + 20 * i;
        // An unused entry has zeroes in both the status byte and the power-on hours. A passed test
        // also has status 0, so the hours are needed to tell the two apart.
        if (be16(parameter + 6) == 0 && parameter[4] == 0) break;
        const int32_t status = parameter[4] & 0x0F;
        *result = status;
        // Entries run from newest to oldest. 0 is a pass and 4 to 7 are failures; other codes,
        // such as an aborted test, are kept while an older conclusive one is sought.
        if (status == 0 || (status >= 4 && status <= 7)) break;
    }
    return 0;
}

// Collects the start count and the power-on hours separately and returns 0 even if one or both
// could not be read. A field that could not be read may keep the caller's value, so the record
// should be filled with a default first.
int storelib_get_sas_pd_life_span(uint32_t ctrlId, uint32_t pdId, DISK_PD_LIFE_SPAN_S* record) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    STORELIB_START_STOP_S startStop{};
    // This call must come before the vendorFactory test below, because it is what refreshes the
    // shared flags for this drive.
    if (storelib_scsi_get_start_stop_data(ctrlId, pdId, &startStop) == 0) {
        record->start_stop_count = startStop.accumulatedStartStop;
    } else {
        DISK_LOG("storelib_scsi_get_start_stop_data failed!");
    }
    if (g_storelib_log_pages.vendorFactory == 0) {
        record->power_on_hours = UINT64_MAX;
        return 0;
    }
    uint8_t page[kPageBuffer] = {};
    int expected = 0;
    int unexpected = 0;
    // The order matters: the page has to be read and its code checked before its parameters are
    // counted. Fewer than 2 expected or more than 4 other parameters means a layout this code does
    // not know, and the hours are left alone.
    if (storelib_scsi_log_sense(ctrlId, pdId, 0x3E, page, sizeof page) != 0 || (page[0] & 0x3F) != 0x3E ||
        storelib_scsi_count_factory_params(page, &expected, &unexpected) != 0 || expected < 2 || unexpected > 4) {
        DISK_LOG("storelib_scsi_get_power_on_hours failed!");
        return 0;
    }
    const uint32_t pageLength = be16(page + 2);
    const uint32_t end = pageLength + 4 < kPageBuffer ? pageLength + 4 : kPageBuffer;
    // The test leaves room for a whole parameter header, so the code and length bytes read below
    // lie inside the buffer.
    for (uint32_t at = 4; at + 4 <= end;) {
        const uint8_t* parameter = page + at;
        const uint32_t length = parameter[3];
        if (be16(parameter) == 0) {
            // The minutes are the whole parameter; a count too long for 64
            // bits leaves the hours "not available".
            const auto minutes = at + 4 + length <= kPageBuffer ? bytes::counterValue(parameter + 4, length)
                                                                : std::optional<uint64_t>(0);
            // The division drops the fraction: 150 minutes give 2 hours. A parameter that reaches
            // past the buffer counts as 0 minutes.
            record->power_on_hours =
                minutes ? static_cast<uint64_t>(static_cast<double>(*minutes) / 60.0) : UINT64_MAX;
            break;
        }
        at += length + 4;
    }
    return 0;
}

// Walks the phy descriptors that follow the 8-byte port header. Each match overwrites the record,
// so the last one counts, and with no match the record is unchanged.
int storelib_parse_sas_phy_para(const uint8_t* parameter, uint32_t length, PHY_ERR_COUNTER_S* record) {
    if (parameter == nullptr || record == nullptr) return DISK_ERR_NULL;
    // Without this test length - 8 would wrap to a huge unsigned number and the loop would read
    // far past the parameter.
    if (length <= 8) return 0;
    for (uint32_t distance = 0; distance < length - 8;) {
        const uint8_t* descriptor = parameter + 8 + distance;
        // A descriptor reaching past the parameter is not read.
        if (8 + distance + 48 > length) break;
        // Bits 4 to 6 give the type of the attached device, and 1 is an end device. Phys with
        // another type or nothing attached are skipped.
        if ((descriptor[4] & 0x70) == 0x10) {
            // Four big-endian counters close the 48-byte descriptor: invalid dwords, disparity
            // errors, lost dword synchronization and phy reset problems.
            const PHY_ERR_COUNTER_S entry = {0, be32(descriptor + 32), be32(descriptor + 36), be32(descriptor + 40),
                                             be32(descriptor + 44)};
            if (memcpy_s(record, sizeof *record, &entry, sizeof entry) != BOUND_EOK) return DISK_ERR_MEMMOVE;
        }
        // Byte 3 is the length after the first 4 bytes, so 44 means 48 and 60 means 64. A smaller
        // value still moves on by 48, which keeps the steps on whole descriptors and the loop
        // advancing.
        distance += descriptor[3] < 44 ? 48 : descriptor[3] + 4u;
    }
    return 0;
}

// Reads page 0x18 and passes each port parameter to storelib_parse_sas_phy_para with the same
// record, so the last matching phy of the last port remains. An unsupported page, an empty page
// and a decoding failure all return 0.
int storelib_get_sas_phy_err_cnt(uint32_t ctrlId, uint32_t pdId, PHY_ERR_COUNTER_S* record) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    storelib_scsi_get_supported_log_pages(ctrlId, pdId);
    if (g_storelib_log_pages.protocolPort == 0) {
        DISK_LOG("Can not Support get protocol specific lpage of dev[0x%x] on adapter[0x%x]", pdId, ctrlId);
        return 0;
    }
    uint8_t page[kPortPageBuffer] = {};
    if (storelib_scsi_log_sense(ctrlId, pdId, 0x18, page, sizeof page) != 0) return DISK_ERR_VENDOR;
    uint32_t pageLength = be16(page + 2);
    if (pageLength >= 253) {
        DISK_LOG("Only fetched %d bytes of response, truncate output", 252);
        // 252 plus the 4-byte header is exactly the 256-byte buffer.
        pageLength = 252;
    }
    if (pageLength == 0) return 0;
    const uint32_t end = pageLength + 4 < kPortPageBuffer ? pageLength + 4 : kPortPageBuffer;
    for (uint32_t at = 4; at + 8 <= end;) {
        const uint8_t* parameter = page + at;
        uint32_t length = parameter[3] + 4u;
        // The parser gets a length cut to the data at hand, while the step at the end of the loop
        // uses the full length and so leaves the loop after a cut parameter.
        if (at + length > end) length = end - at;
        // The low four bits are the protocol identifier, and 6 is SAS. Another protocol has
        // different descriptors, so the walk stops.
        if ((parameter[4] & 0x0F) != 6) {
            DISK_LOG("storelib_decode_phy_counter_page failed!  ret=%d", DISK_ERR_FAILED);
            return 0;
        }
        const int parsed = storelib_parse_sas_phy_para(parameter, length, record);
        if (parsed != 0) {
            DISK_LOG("storelib_decode_phy_counter_page failed!  ret=%d", parsed);
            return 0;
        }
        at += parameter[3] + 4u;
    }
    return 0;
}

// Returns the percentage of rated life used, from parameter 1 of the solid state media page
// (0x11). 0 also stands for a failed read, a missing parameter and a figure above 100, so it does
// not prove an unused drive.
int storelib_get_ssd_media_wearout(uint32_t ctrlId, uint32_t pdId) {
    uint8_t page[kPageBuffer] = {};
    if (storelib_scsi_log_sense(ctrlId, pdId, 0x11, page, sizeof page) != 0) return 0;
    const uint32_t pageLength = be16(page + 2);
    const uint32_t usable = pageLength >= 248 ? kPageBuffer : pageLength + 4;
    if (usable < 5) return 0;
    // Parameters are taken as 8 bytes each, a 4-byte header and 4 bytes of value with the
    // percentage last. The bound keeps that last byte inside the data read.
    for (uint32_t at = 4; at + 7 < usable; at += 8) {
        if (be16(page + at) == 1) return page[at + 7] > 100 ? 0 : page[at + 7];
    }
    return 0;
}

int storelib_scsi_mode_sense10(uint32_t ctrlId, uint32_t pdId, uint8_t pageControl, uint8_t page, uint8_t subpage,
                               uint8_t* dst, uint32_t size) {
    return mode_sense(ctrlId, pdId, true, pageControl, page, subpage, dst, size);
}

int storelib_scsi_mode_sense(uint32_t ctrlId, uint32_t pdId, uint8_t pageControl, uint8_t page, uint8_t subpage,
                             uint8_t* dst, uint32_t size) {
    // A larger size is cut to what the one length byte can express, so bytes of dst from index 255
    // on are not written.
    return mode_sense(ctrlId, pdId, false, pageControl, page, subpage, dst, size > 0xFF ? 0xFF : size);
}

// Finds the mode page behind the header and the block descriptors. The header is 8 bytes if
// headerKind is 10 and 4 otherwise, so it must match the command that was sent. With the short
// header, 8 bytes of descriptors put the page at 4 + 8 = 12. Returns -1 when the page does not
// fit.
int storelib_scsi_mode_page_offset(const uint8_t* response, int responseLength, int headerKind) {
    if (response == nullptr) return -1;
    int length;
    int descriptors;
    int offset;
    if (headerKind == 10) {
        if (responseLength < 8) return -1;
        // The length field leaves out its own bytes, two in this form and one in the short form,
        // so they are added back.
        length = be16(response) + 2;
        descriptors = be16(response + 6);
        offset = descriptors + 8;
    } else {
        if (responseLength < 4) return -1;
        length = response[0] + 1;
        descriptors = response[3];
        offset = descriptors + 4;
    }
    // The first two bytes of the page, its code and length, must lie within the caller's buffer
    // and within the length the drive reported.
    if (offset + 1 < responseLength && length > offset + 1) return offset;
    if (length < 3) return -1;
    if (offset + 1 < responseLength) {
        DISK_LOG("scsiModePageOffset: response length too short, resp_len=%d offset=%d bd_len=%d", length, offset,
                 descriptors);
    } else {
        DISK_LOG("scsiModePageOffset: raw_curr too small, offset=%d resp_len=%d bd_len=%d", offset, length,
                 descriptors);
    }
    return -1;
}

// Takes the rate from the rigid disk geometry page (0x04), trying the 10-byte command first and
// the 6-byte one if that fails. *rpm is written only on success.
int storelib_get_sas_pd_rotate_rate(uint32_t ctrlId, uint32_t pdId, uint16_t* rpm) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (rpm == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint8_t page[64] = {};
    int kind = 10;
    int result = storelib_scsi_mode_sense10(ctrlId, pdId, 0, 0x04, 0, page, sizeof page);
    if (result != 0) {
        // The short command answers with the short header, so the offset calculation must be told,
        // or it would look for the page in the wrong place.
        kind = 6;
        result = storelib_scsi_mode_sense(ctrlId, pdId, 0, 0x04, 0, page, sizeof page);
        if (result != 0) {
            DISK_LOG("storelib_scsi_mode_sense failed! ctrl_id[0x%x] dev_id[%hu], ret = %d", ctrlId,
                     static_cast<unsigned short>(pdId), result);
            return DISK_ERR_FAILED;
        }
    }
    const int offset = storelib_scsi_mode_page_offset(page, sizeof page, kind);
    if (offset < 0) {
        DISK_LOG("storelib_scsi_mode_page_offset failed! ctrl_id[0x%x], offset = %d", ctrlId, offset);
        return DISK_ERR_FAILED;
    }
    // The rate is at bytes 20 and 21 of the page, so both must lie in the 64-byte buffer. With the
    // page at offset 12 they are bytes 32 and 33.
    if (page[offset + 1] <= 9 || offset + 21 >= static_cast<int>(sizeof page)) {
        DISK_LOG("page length wrong!");
        return DISK_ERR_FAILED;
    }
    *rpm = be16(page + offset + 20);
    return 0;
}

// Sends READ DEFECT DATA (10) for the 4-byte header alone, which is enough to work out the number
// of defects without fetching the list. header is filled before the sense check, so it must be
// ignored on error.
int storelib_scsi_read_defect(uint32_t ctrlId, uint32_t pdId, int primary, int grown, uint8_t* header) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (header == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // Bit 4 asks for the primary list, bit 3 for the grown list, and the low bits request format
    // 4. Grown alone gives 0x08 | 4 = 0x0C.
    const uint8_t cdb[10] = {0x37, 0, static_cast<uint8_t>(((primary << 4) & 0x10) | ((grown << 3) & 0x08) | 4),
                             0,    0, 0, 0, 0, 4, 0};
    uint8_t* request = new_request(pdId, kTimeoutLong, cdb, sizeof cdb, 4);
    if (request == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const int sent = storelib_fire_scsi_passthru(ctrlId, STORELIB_SCSI_HEADER_SIZE + 4, request);
    if (sent != 0) {
        DISK_LOG("storelib_fire_scsi_passthru failed! ctrl_id[0x%x], ret = %d", ctrlId, sent);
        std::free(request);
        return DISK_ERR_VENDOR;
    }
    std::memcpy(header, request + STORELIB_SCSI_HEADER_SIZE, 4);
    const int sense = storelib_scsi_parse_sense_data(request + STORELIB_SCSI_SENSE_AT);
    std::free(request);
    if (sense != 0) {
        DISK_LOG("storelib_scsi_parse_sense_data failed! ctrl_id[0x%x], ret = %d", ctrlId, sense);
        return DISK_ERR_VENDOR;
    }
    return 0;
}

// Turns the list length into a number of entries. The drive may answer in another format than the
// one asked for, so the entry size follows the header: 4 bytes for format 0 and 8 for 3, 4 and 5.
// A length of 80 in format 4 is 10 defects. Other formats are refused, as their entry size is not
// known here.
int storelib_scsi_read_defect_parse(const uint8_t* header, uint32_t length, uint32_t* count) {
    if (header == nullptr || count == nullptr || length < 3) return DISK_ERR_INVALID_ARG;
    const uint8_t format = header[1] & 0x07;
    if (format != 0 && format != 3 && format != 4 && format != 5) return DISK_ERR_INVALID_ARG;
    // With fewer than four bytes only the high byte of the list length is known.
    const uint32_t listLength = length >= 4 ? be16(header + 2) : uint32_t{header[2]} << 8;
    *count = listLength / (format == 0 ? 4 : 8);
    return 0;
}

int storelib_scsi_get_glist(uint32_t ctrlId, uint32_t pdId, uint32_t* count) {
    if (count == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint8_t header[4] = {};
    const int result = storelib_scsi_read_defect(ctrlId, pdId, 0, 1, header);
    if (result != 0) return result;
    // The header repeats which lists were returned. Unless it is the grown list alone, the length
    // would not be the count asked for.
    if ((header[1] & 0x18) != 0x08) return DISK_ERR_INVALID_ARG;
    return storelib_scsi_read_defect_parse(header, sizeof header, count);
}

int storelib_scsi_get_plist(uint32_t ctrlId, uint32_t pdId, uint32_t* count) {
    if (count == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint8_t header[4] = {};
    const int result = storelib_scsi_read_defect(ctrlId, pdId, 1, 0, header);
    if (result != 0) return result;
    // The same check for the primary list, but a drive that does not return it gives
    // DISK_ERR_NOT_FOUND.
    if ((header[1] & 0x18) != 0x10) return DISK_ERR_NOT_FOUND;
    return storelib_scsi_read_defect_parse(header, sizeof header, count);
}

// Reduces sense data to a small class number, 0 meaning the command may be taken as done. A
// response code below 0x70 means no sense data was returned and also gives 0. The buffer must have
// at least 14 readable bytes for the fixed format.
int storelib_scsi_parse_sense_data(const uint8_t* sense) {
    if (sense == nullptr) return DISK_ERR_NULL;
    const uint8_t code = sense[0] & 0x7F;
    if (code < 0x70) return 0;
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
    // The fixed format keeps the codes at bytes 2, 12 and 13; the descriptor format packs them
    // into bytes 1 to 3.
    if (code == 0x70 || code == 0x71) {
        key = sense[2] & 0x0F;
        asc = sense[12];
        ascq = sense[13];
    } else {
        key = sense[1];
        asc = sense[2];
        ascq = sense[3];
    }
    switch (key) {
    case 0:
    // Key 1 is a recovered error: the drive completed the command, so it counts as success.
    case 1: return 0;
    case 2:
        // A drive that is not ready is split into no medium (6), becoming ready (7) and the rest
        // (1), as the second case can clear by waiting.
        if (asc == 0x3A) return 6;
        if (asc == 0x04 && ascq == 0x01) return 7;
        return 1;
    case 3:
    case 4: return 9;
    case 5:
        // An unknown command (2) and a bad field in the CDB (3) are kept apart from other illegal
        // requests (4).
        if (asc == 0x20) return 2;
        if (asc == 0x24) return 3;
        return 4;
    case 6: return 8;
    case 11: return 11;
    default: return 10;
    }
}

// Sends SMART READ DATA (0xB0 with feature 0xD0) in a 12-byte ATA PASS-THROUGH. The CDB asks for
// one 512-byte block whatever size is, so size should be 512. dst is not touched unless the
// command succeeds.
int storelib_smart_scsi_fire_cmd(uint32_t ctrlId, uint32_t pdId, uint8_t* dst, uint32_t size) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (dst == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // PIO data-in, the length in 512-byte blocks in the sector count.
    const uint8_t cdb[12] = {0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
    uint8_t* request = new_request(pdId, kTimeoutAta, cdb, sizeof cdb, size);
    if (request == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    int result = storelib_scsi_passthru_cmd_with_result(ctrlId, request, nullptr, nullptr);
    if (result == 0) {
        if (memset_s(dst, size, 0, size) != BOUND_EOK) {
            result = DISK_ERR_MEMSET;
        } else if (memcpy_s(dst, size, request + STORELIB_SCSI_HEADER_SIZE, size) != BOUND_EOK) {
            result = DISK_ERR_MEMCPY;
        }
    }
    std::free(request);
    return result;
}

// Sends IDENTIFY DEVICE (0xEC) in a 16-byte ATA PASS-THROUGH and looks up the maker from the IEEE
// identifier in the drive's world wide name. Returns null if the request cannot be built or the
// command fails.
const char* storelib_get_pd_sata_manufacturer(uint32_t ctrlId, uint32_t pdId) {
    const uint8_t cdb[16] = {0x85, 0x08, 0x0E, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
    uint8_t* request = new_request(pdId, kTimeoutAta, cdb, sizeof cdb, 512);
    if (request == nullptr) {
        DISK_LOG("Failed to alloc memory for ATA identify.");
        return nullptr;
    }
    const int result = storelib_scsi_passthru_cmd_with_result(ctrlId, request, nullptr, nullptr);
    if (result != 0) {
        DISK_LOG("Scsi ata IDENTIFY cmd to dev[%hu] on adapter[%u] fail, ret=%d", static_cast<unsigned short>(pdId),
                 ctrlId, result);
        std::free(request);
        return nullptr;
    }
    const uint8_t* identify = request + STORELIB_SCSI_HEADER_SIZE;
    // The 24-bit identifier follows the 4-bit type at the top of words 108 and 109, each stored
    // low byte first. Words 0x5000 and 0xC50A give 0x000C50.
    const uint32_t oui = static_cast<uint32_t>(identify[217] & 0x0F) << 20 | uint32_t{identify[216]} << 12 |
                         uint32_t{identify[219]} << 4 | identify[218] >> 4;
    std::free(request);
    return get_manufacturer_by_vendor_id(oui);
}

}  // extern "C"
