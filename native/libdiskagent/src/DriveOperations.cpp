// Drive operations of the disk access API on drives behind a controller:
// each reads the drive's information reply to learn its interface (SATA
// through STP, SAS through the SCSI pass-through) and calls that road's
// reader; plus the raw SCSI pass-through, the extended error log of a SATA
// drive and the controller road's SMART verdicts.
#include "native/libdiskagent/src/Internal.h"

#include <cstdlib>
#include <cstring>

namespace {

using bytes::le16;

// Compared with the value DriveInfo::interface() extracts. Drives that report neither this nor
// kSas end in DISK_ERR_INTERFACE in the operations that check the interface.
constexpr uint8_t kSata = 3;
constexpr uint8_t kSas = 2;
constexpr uint32_t kSectorSize = 512;
// As a BufLen this value is refused by disk_get_extent_error_log before any command is sent.
constexpr uint32_t kAnyLength = 0xFFFFFFFFu;
// Serves twice: as the log address in READ LOG EXT and as the word index into the log directory,
// where the page count of log n sits at byte 2 * n, here byte 6.
constexpr uint8_t kErrorLog = 0x03;

// The information reply is kept raw rather than decoded, because the SATA health and temperature
// readers take the whole buffer. Only the interface nibble and, in disk_get_score, byte 358 are
// picked out here.
struct DriveInfo {
    uint8_t pi[STORELIB_PD_INFO_SIZE];
    // The interface is the high nibble of byte 189; the low nibble is dropped. A byte of 0x30
    // gives 3 (SATA), 0x2F gives 2 (SAS).
    uint8_t interface() const { return static_cast<uint8_t>(pi[189] >> 4); }
};

// The buffer is cleared first, so bytes the query leaves unwritten read as zero and give an
// interface that is neither SATA nor SAS. Callers treat every non-zero return as a failure,
// positive ones too.
int read_pi(uint32_t ctrlId, uint32_t pdId, DriveInfo& info) {
    std::memset(info.pi, 0, sizeof info.pi);
    return storelib_get_pd_info(ctrlId, pdId & 0xFFFF, info.pi);
}

// Returns true when the pointer is null, after logging it, so callers can return at once. The
// caller passes its own __func__ to be named in the log; the line number printed is the one in
// this helper.
bool null_output(const void* pointer, const char* function) {
    if (pointer != nullptr) return false;
    print_log("disk_so", 40, 1, "%s,%d -> Null pointer detected in %s", function, __LINE__, function);
    return true;
}

// SATA with the SATA score, SAS with the grown-defect score.
int drive_score(uint32_t ctrlId, uint32_t pdId, const DriveInfo& info, float* score) {
    // Anything that is not SATA takes the SAS road here, so callers must have turned away other
    // interfaces first.
    if (info.interface() == kSata) return storelib_get_disk_health(ctrlId, pdId, info.pi, score);
    return disk_get_pd_sas_health(ctrlId, pdId, score);
}

// READ LOG EXT through ATA PASS-THROUGH (16), count pages of one log from
// the first page on, into the request's data area.
int read_log_ext(uint32_t ctrlId, uint32_t pdId, uint8_t* request, uint8_t log, uint16_t firstPage, uint16_t count,
                 uint32_t length, SCSI_CDB_PASSTHROUGH_S* command) {
    // Byte 1 (0x09) is the PIO data-in protocol with the 48-bit extend bit; byte 2 (0x0E) means
    // data from the device, counted in blocks, with the length in the count field. Count and page
    // number are each split into a high and a low byte: a count of 300 (0x012C) becomes 0x01 and
    // 0x2C. The log address is the low LBA byte, and 0x2F is the READ LOG EXT command.
    const uint8_t cdb[16] = {0x85, 0x09, 0x0E, 0x00, 0x00, static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count), 0x00, log, static_cast<uint8_t>(firstPage >> 8),
                             static_cast<uint8_t>(firstPage), 0x00, 0x00, 0xA0, 0x2F, 0x00};
    // The request must be zeroed and hold the 64-byte header plus length bytes. The timeout
    // argument is 10, against 18000 for the caller-supplied commands of
    // disk_scsi_send_passthru_cmd.
    storelib_scsi_request_init(request, pdId, 10, cdb, sizeof cdb, length);
    return storelib_scsi_passthru_cmd_with_result(ctrlId, request, &command->Result, &command->SCSIStatus);
}


}  // namespace

extern "C" {

// Takes the attribute sector and the threshold sector of the same drive. disk_get_pd_prediction
// reads a result above zero as a predicted failure and any other result as none.
int disk_ata_check_smart(const uint8_t* values, const uint8_t* thresholds) {
    if (values == nullptr || thresholds == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // The direct road's check of pre-failure attributes at or below their threshold.
    return disk_ata_command_check_smart(values, thresholds, 1);
}

// Scores a SAS drive from its grown defect list alone: 100 with no defects, less 0.12 for each
// one, never under 40. When the list cannot be read, score is left untouched and the reader's
// status is returned.
int disk_get_pd_sas_health(uint32_t ctrlId, uint32_t pdId, float* score) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (score == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint32_t defects = 0;
    const int result = storelib_scsi_get_glist(ctrlId, pdId, &defects);
    if (result != 0) {
        DISK_LOG("storelib_scsi_get_glist failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d", ctrlId,
                 static_cast<unsigned short>(pdId), result);
        return result;
    }
    // Worked through: 100 defects give a load of 12 and a score of 88; from 500 defects on the
    // load reaches 60 and the score stays at 40.
    const double load = defects * 0.12;
    *score = static_cast<float>(load) < 60.0f ? static_cast<float>(100.0 - load) : 40.0f;
    return 0;
}

// SATA drives are asked for their own SMART status first, with an attribute comparison as the
// fallback; SAS drives are judged by their sense codes. The state is not written when the
// information reply cannot be read, so check the return value before using it.
int disk_get_pd_prediction(uint32_t ctrlId, uint32_t pdId, uint32_t* state) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(state, __func__)) return DISK_ERR_NULL;
    DriveInfo info;
    const int read = read_pi(ctrlId, pdId, info);
    if (read != 0) return read;
    if (info.interface() == kSata) {
        // A negative status is an error, 0 means the drive reports failure and 1 that it does not.
        // Any higher value settles nothing and falls through to the comparison below.
        const int status = storelib_get_pd_get_smart_status(ctrlId, pdId);
        if (status < 0) {
            *state = DISK_PREDICTION_UNKNOWN;
            return status;
        }
        if (status == 0) {
            *state = DISK_PREDICTION_FAILURE;
            return 0;
        }
        if (status == 1) {
            *state = DISK_PREDICTION_NO_FAILURE;
            return 0;
        }
        // Reached only for a status above 1. The verdict then comes from comparing attribute
        // values with thresholds, which needs both sectors; if either read fails the state is
        // UNKNOWN.
        uint8_t values[kSectorSize] = {};
        uint8_t thresholds[kSectorSize] = {};
        if (storelib_get_pd_read_smart(ctrlId, pdId, values) == 0 &&
            storelib_get_sata_pd_read_threshold(ctrlId, pdId, thresholds) == 0) {
            *state = disk_ata_check_smart(values, thresholds) > 0 ? DISK_PREDICTION_FAILURE
                                                                   : DISK_PREDICTION_NO_FAILURE;
        } else {
            *state = DISK_PREDICTION_UNKNOWN;
        }
        // Success is returned even when a sector could not be read, so a caller has to look at the
        // state for UNKNOWN as well as at the return value.
        return 0;
    }
    if (info.interface() == kSas) {
        uint8_t asc = 0;
        uint8_t ascq = 0;
        const int result = storelib_scsi_get_smart(ctrlId, pdId, &asc, &ascq);
        if (result < 0) {
            print_log("disk_so", 40, 1, "%s,%d -> storelib_scsi_get_smart failed! ad_id[0x%x] pd_id[%hu], ret = %d",
                      "disk_get_sas_disk_prediction", __LINE__, ctrlId, static_cast<unsigned short>(pdId), result);
            *state = DISK_PREDICTION_FAILURE;
            return result;
        }
        // The value 255 stands for a code that is absent. Additional sense codes 0x0B (warning)
        // and 0x5D (failure prediction threshold exceeded) count as a predicted failure, other
        // codes do not. With asc at 255 an ascq below 255 still means no failure; both at 255 give
        // UNKNOWN.
        if (asc < 255) {
            *state = asc == 0x0B || asc == 0x5D ? DISK_PREDICTION_FAILURE : DISK_PREDICTION_NO_FAILURE;
        } else {
            *state = ascq < 255 ? DISK_PREDICTION_NO_FAILURE : DISK_PREDICTION_UNKNOWN;
        }
        return 0;
    }
    *state = DISK_PREDICTION_FAILURE;
    DISK_LOG("pd_info.state.ddf.pdType.intf fail %hu", static_cast<unsigned short>(info.interface()));
    return DISK_ERR_INTERFACE;
}

// Turns the health score into a verdict: up to 80 is a predicted failure, above it is none. On the
// SAS road 166 grown defects score 80.08 and pass, while 167 score 79.96 and fail.
int disk_get_pd_smart(uint32_t ctrlId, uint32_t pdId, uint32_t* state) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(state, __func__)) return DISK_ERR_NULL;
    DriveInfo info;
    const int read = read_pi(ctrlId, pdId, info);
    if (read != 0) return read;
    const uint8_t kind = info.interface();
    if (kind != kSata && kind != kSas) {
        *state = DISK_PREDICTION_UNKNOWN;
        DISK_LOG("pd_info.state.ddf.pdType.intf fail %hu", static_cast<unsigned short>(kind));
        return DISK_ERR_INTERFACE;
    }
    // The seed makes a reader that reports success without writing a score detectable: 0.001 less
    // 0.001 truncates to 0, which the test below rejects.
    float score = 0.001f;
    const int result = drive_score(ctrlId, pdId, info, &score);
    // Besides a failed read, this turns away scores above 100 and those that truncate to 0 once
    // the seed is taken off. A score of 1.0 becomes 0.999, then 0, and is treated as no usable
    // score.
    if (result >= 0 && score <= 100.0f && static_cast<int>(score - 0.001f) != 0) {
        *state = score <= 80.0f ? DISK_PREDICTION_FAILURE : DISK_PREDICTION_NO_FAILURE;
        // read is 0 at this point, so a positive status from the score reader is not passed on.
        return read;
    }
    // An unusable score arrives here as well as a failed read, so the logged ret can be 0 or
    // positive.
    if (kind == kSata) {
        print_log("disk_so", 40, 1, "%s,%d -> storelib_get_disk_health failed! ad_id[0x%x] pd_id[%hu], ret = %d",
                  "disk_get_sata_disk_health", __LINE__, ctrlId, static_cast<unsigned short>(pdId), result);
    } else {
        print_log("disk_so", 40, 1, "%s,%d -> disk_get_pd_sas_health failed! ad_id[0x%x] pd_id[%hu], ret = %d",
                  "disk_get_sas_disk_health", __LINE__, ctrlId, static_cast<unsigned short>(pdId), result);
    }
    *state = DISK_PREDICTION_UNKNOWN;
    // Can be zero or positive together with UNKNOWN, when the read worked but its score was
    // unusable.
    return result;
}

// Hands out the score itself, where disk_get_pd_smart gives only a verdict. On a failed
// information read or an unsupported interface the score is not written.
int disk_get_pd_health(uint32_t ctrlId, uint32_t pdId, float* score) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(score, __func__)) return DISK_ERR_NULL;
    DriveInfo info;
    const int read = read_pi(ctrlId, pdId, info);
    if (read != 0) {
        DISK_LOG("Can not get pd[pd_id %hu] info, ret = %d", static_cast<unsigned short>(pdId), read);
        return read;
    }
    const uint8_t kind = info.interface();
    if (kind != kSata && kind != kSas) {
        DISK_LOG("mr_pd_info.state.ddf.pdType.intf %hu failed!", static_cast<unsigned short>(kind));
        return DISK_ERR_INTERFACE;
    }
    const int result = drive_score(ctrlId, pdId, info, score);
    if (result < 0) {
        if (kind == kSata) {
            DISK_LOG("storelib_get_disk_health failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d", ctrlId,
                     static_cast<unsigned short>(pdId), result);
        } else {
            DISK_LOG("disk_get_pd_sas_health failed! ad[ad_id 0x%x] pd[pd_id %hu] info, ret = %d", ctrlId,
                     static_cast<unsigned short>(pdId), result);
        }
        return result;
    }
    // Scores outside 0 to 100 are replaced by 0 rather than clamped to the nearer end, so 120
    // becomes 0 and not 100. The return value still reports success.
    if (*score > 100.0f || *score < 0.0f) *score = 0.0f;
    return result;
}

// Delivers the score as the reader gave it, without the range correction of disk_get_pd_health,
// plus the power state byte from the information reply. The score is zeroed before the first
// query, so a failed information read leaves 0 there and powerState untouched.
int disk_get_score(uint32_t ctrlId, uint32_t pdId, float* score, uint8_t* powerState) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(score, __func__) || null_output(powerState, __func__)) return DISK_ERR_NULL;
    *score = 0.0f;
    DriveInfo info;
    const int read = read_pi(ctrlId, pdId, info);
    if (read != 0) return read;
    *powerState = info.pi[358];
    // The power state is stored before this check, so it is valid even when the interface is
    // refused.
    const uint8_t kind = info.interface();
    if (kind != kSata && kind != kSas) {
        DISK_LOG("pd_info.state.ddf.pdType.intf fail %hu", static_cast<unsigned short>(kind));
        return DISK_ERR_INTERFACE;
    }
    return drive_score(ctrlId, pdId, info, score);
}

// The SATA reader also receives the information reply already read here; the SAS reader queries by
// drive id alone. Positive results are passed through, so only negative ones mean failure once the
// information read has succeeded.
int disk_get_pd_temperature(uint32_t ctrlId, uint32_t pdId, uint8_t* degrees) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(degrees, __func__)) return DISK_ERR_NULL;
    DriveInfo info;
    const int read = read_pi(ctrlId, pdId, info);
    if (read != 0) {
        DISK_LOG("Can not get pd[%hu] info, ret = %d", static_cast<unsigned short>(pdId), read);
        return read;
    }
    if (info.interface() == kSata) {
        const int result = storelib_get_disk_temperature(ctrlId, pdId, info.pi, degrees);
        if (result < 0) {
            DISK_LOG("storelib_get_disk_temperature ad_id %u, pd_id %hu, return %d", ctrlId,
                     static_cast<unsigned short>(pdId), result);
            return result;
        }
        // A reading of 255 is changed to 0 only when storelib_get_ssd_type returns 0; otherwise
        // the 255 stays for the caller to handle.
        if (*degrees == 255 && storelib_get_ssd_type(ctrlId, pdId) == 0) *degrees = 0;
        return result;
    }
    if (info.interface() == kSas) {
        // The SAS reader delivers a trip temperature along with the current one; this operation
        // has no output for it and drops it.
        uint8_t trip = 0;
        const int result = storelib_scsi_get_temperature(ctrlId, pdId, degrees, &trip);
        if (result < 0) {
            DISK_LOG("storelib_scsi_get_temperature ad_id %u, pd_id %hu, return %d", ctrlId,
                     static_cast<unsigned short>(pdId), result);
        }
        return result;
    }
    DISK_LOG("pd_info.state.ddf.pdType.intf fail %hu", static_cast<unsigned short>(info.interface()));
    return DISK_ERR_INTERFACE;
}

// Unlike the temperature and life span operations, this folds every non-negative reader result
// into 0.
int disk_get_pd_rotate_rate(uint32_t ctrlId, uint32_t pdId, uint16_t* rpm) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(rpm, __func__)) return DISK_ERR_NULL;
    DriveInfo info;
    const int read = read_pi(ctrlId, pdId, info);
    if (read != 0) {
        DISK_LOG("storelib_get_pd_info failed in disk_get_sata_pd_rotate_rate!");
        return read;
    }
    if (info.interface() == kSata) {
        const int result = storelib_get_sata_pd_rotate_rate(ctrlId, pdId, rpm);
        if (result >= 0) return 0;
        DISK_LOG("storelib_get_sata_pd_rotate_rate failed.");
        DISK_LOG("disk_get_sata_pd_rotate_rate failed, ret = %d", result);
        return result;
    }
    if (info.interface() == kSas) {
        const int result = storelib_get_sas_pd_rotate_rate(ctrlId, pdId, rpm);
        if (result >= 0) return 0;
        DISK_LOG("storelib_get_sas_pd_rotate_rate failed.");
        DISK_LOG("disk_get_sas_pd_rotate_rate failed, ret = %d", result);
        return result;
    }
    *rpm = 65535;
    // For an unsupported interface rpm has just been set to 65535, so the caller does not go on
    // with an old value.
    DISK_LOG("Invalid disk type, not sata or sas!");
    return DISK_ERR_INTERFACE;
}

// The whole record is filled by the reader for the drive's interface; this function writes into it
// only when there is no such reader.
int disk_get_pd_life_span(uint32_t ctrlId, uint32_t pdId, DISK_PD_LIFE_SPAN_S* record) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(record, __func__)) return DISK_ERR_NULL;
    DriveInfo info;
    const int read = read_pi(ctrlId, pdId, info);
    if (read != 0) return read;
    if (info.interface() == kSata) {
        const int result = storelib_get_sata_pd_life_span(ctrlId, pdId, record);
        if (result < 0) DISK_LOG("storelib_get_sata_pd_life_span failed!");
        return result;
    }
    if (info.interface() == kSas) {
        const int result = storelib_get_sas_pd_life_span(ctrlId, pdId, record);
        if (result < 0) DISK_LOG("storelib_get_sas_pd_life_span failed!");
        return result;
    }
    // All-ones marks both counters as unknown, which a zero could not do, since zero is a possible
    // count.
    record->power_on_hours = UINT64_MAX;
    record->start_stop_count = UINT64_MAX;
    DISK_LOG("Unknown disk type!");
    return DISK_ERR_INTERFACE;
}

// Only SAS drives are asked for PHY error counters. The other branches clear the record, so the
// caller never sees stale numbers from them.
int disk_get_pd_phy_link(uint32_t ctrlId, uint32_t pdId, PHY_ERR_COUNTER_S* counters) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(counters, __func__)) return DISK_ERR_NULL;
    DriveInfo info;
    const int read = read_pi(ctrlId, pdId, info);
    if (read != 0) return read;
    if (info.interface() == kSata) {
        // A SATA drive gets zeros and success without being queried, so zeros here do not show
        // that the link was measured as error-free.
        return memset_s(counters, sizeof *counters, 0, sizeof *counters) == BOUND_EOK ? 0 : DISK_ERR_MEMSET;
    }
    if (info.interface() == kSas) {
        const int result = storelib_get_sas_phy_err_cnt(ctrlId, pdId, counters);
        if (result < 0) DISK_LOG("storelib_get_sas_phy_err_cnt failed!");
        return result;
    }
    DISK_LOG("Unknown disk type!");
    // A failed clear takes precedence over the interface error, since the record's content is then
    // not assured.
    if (memset_s(counters, sizeof *counters, 0, sizeof *counters) != BOUND_EOK) return DISK_ERR_MEMSET;
    return DISK_ERR_INTERFACE;
}

// The interface is not checked here, so the caller must already know that the drive is SAS. The
// page number goes to the reader unchanged.
int disk_get_sas_pd_err_counter(uint32_t ctrlId, uint32_t pdId, uint32_t page, uint64_t* counters) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(counters, __func__)) return DISK_ERR_NULL;
    const int result = storelib_get_sas_pd_err_counter(ctrlId, pdId, page, counters);
    if (result < 0) DISK_LOG("storelib_get_sas_pd_err_counter failed.");
    return result;
}

// Neither the interface nor the length is checked here; both are left to the caller and the
// reader, whose status is returned without logging.
int disk_get_sata_pd_product_id(uint32_t ctrlId, uint32_t pdId, char* buffer, uint32_t length) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(buffer, __func__)) return DISK_ERR_NULL;
    return storelib_get_sata_pd_drive_model(ctrlId, pdId, buffer, length);
}

// The caller picks between this and disk_get_sata_self_test_result by drive type; neither one
// reads the information reply to decide.
int disk_get_scsi_self_test_result(uint32_t ctrlId, uint32_t pdId, int32_t* result) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(result, __func__)) return DISK_ERR_NULL;
    return storelib_get_scsi_self_test_result(ctrlId, pdId, result);
}

int disk_get_sata_self_test_result(uint32_t ctrlId, uint32_t pdId, int32_t* result) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(result, __func__)) return DISK_ERR_NULL;
    return storelib_get_sata_self_test_result(ctrlId, pdId, result);
}

// Gives the raw codes from the same query on which disk_get_pd_prediction bases its SAS verdict,
// where 255 counts as an absent code.
int disk_get_pd_smart_sense_key(uint32_t ctrlId, uint32_t pdId, uint8_t* asc, uint8_t* ascq) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(asc, __func__) || null_output(ascq, __func__)) return DISK_ERR_NULL;
    return storelib_scsi_get_smart(ctrlId, pdId, asc, ascq);
}

// Only the low 8 bits of each code are used: 0x15D is looked up as 0x5D, and -1 as 255.
const char* disk_get_pd_smart_ie_string(int32_t asc, int32_t ascq) {
    return storelib_scsi_get_ie_string(static_cast<uint8_t>(asc), static_cast<uint8_t>(ascq));
}

// Sends a caller-built command block and returns the number of data bytes received. BufLen is the
// buffer's capacity on entry and the received length on success, so it must be set again before
// the structure is reused. Each failure after the allocation has to free the request.
int disk_scsi_send_passthru_cmd(uint32_t ctrlId, uint32_t pdId, SCSI_CDB_PASSTHROUGH_S* command) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (null_output(command, __func__)) return DISK_ERR_NULL;
    // 64-bit sizes: a BufLen near 4 GiB must not wrap the allocation.
    const size_t size = size_t{STORELIB_SCSI_HEADER_SIZE} + command->BufLen;
    // Header and data share one zeroed block, so a command without data (BufLen 0) still gets its
    // 64-byte header.
    auto* request = static_cast<uint8_t*>(std::calloc(1, size));
    if (request == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // Must come before the copy below, which writes CDBLen bytes into a 16-byte array.
    if (command->CDB == nullptr || command->CDBLen > 16) {
        std::free(request);
        return DISK_ERR_MEMCPY;
    }
    // Shorter command blocks are padded with zeros: a 6-byte one leaves bytes 6 to 15 at zero.
    uint8_t cdb[16] = {};
    std::memcpy(cdb, command->CDB, command->CDBLen);
    storelib_scsi_request_init(request, pdId, 18000, cdb, static_cast<uint8_t>(command->CDBLen), command->BufLen);
    const int result = storelib_scsi_passthru_cmd_with_result(ctrlId, request, &command->Result, &command->SCSIStatus);
    if (result != 0) {
        DISK_LOG("fire command failed, ret:%d", result);
        std::free(request);
        return result;
    }
    // The reply carries its data length in the header at offset 60. It is copied out bytewise
    // because the request is a plain byte buffer.
    uint32_t returned = 0;
    std::memcpy(&returned, request + STORELIB_SCSI_LENGTH_AT, sizeof returned);
    // A reply claiming more than was asked fails the copy rather than being
    // read past the request.
    if (returned > command->BufLen ||
        (returned != 0 &&
         memcpy_s(command->Buffer, command->BufLen, request + STORELIB_SCSI_HEADER_SIZE, returned) != BOUND_EOK)) {
        std::free(request);
        return DISK_ERR_MEMCPY;
    }
    std::free(request);
    command->BufLen = returned;
    return static_cast<int>(returned);
}

// Works in three reads: the log directory for the page count, page 0 for the log's index and error
// count, then the pages themselves. Returns the number of bytes stored in Buffer, or 0 when there
// is nothing to deliver. BufLen is the capacity on entry and the stored length on success;
// blockSize counts only in its low 16 bits.
int disk_get_extent_error_log(uint32_t ctrlId, uint32_t pdId, SCSI_CDB_PASSTHROUGH_S* command, uint32_t blockSize) {
    pdId &= 0xFFFF;  // the drive id is its low 16 bits
    if (command == nullptr) return DISK_ERR_NULL;
    // Cleared before the argument check and the first read, so an early return does not leave the
    // statuses of an earlier call.
    command->Result = 0;
    command->SCSIStatus = 0;
    command->Truncated = 0;
    if (command->BufLen == kAnyLength) return DISK_ERR_INVALID_ARG;

    auto* directory = static_cast<uint8_t*>(std::calloc(1, STORELIB_SCSI_HEADER_SIZE + kSectorSize));
    if (directory == nullptr) {
        DISK_LOG("Can not malloc %llu bytes for pscsi_passthru.",
                 static_cast<unsigned long long>(STORELIB_SCSI_HEADER_SIZE + kSectorSize));
        return DISK_ERR_NO_MEMORY;
    }
    // Log address 0 is the directory of all logs; one 512-byte sector holds it.
    int result = read_log_ext(ctrlId, pdId, directory, 0x00, 0, 1, kSectorSize, command);
    if (result != 0) {
        DISK_LOG("Failed to get error log count, ret:%d", result);
        std::free(directory);
        return result;
    }
    // Each directory word is a little-endian page count. Bytes 6 and 7 of 0x10 and 0x00 mean 16
    // pages of this log.
    const uint32_t pages = le16(directory + STORELIB_SCSI_HEADER_SIZE + 2 * kErrorLog);
    std::free(directory);
    if (pages == 0) {
        DISK_LOG("No error found in this disk.");
        command->BufLen = 0;
        return 0;
    }
    // A blockSize of 65536 has zero low bits and is refused like 0. The test follows the directory
    // read, so a drive without this log returns success whatever the block size.
    const uint32_t block = blockSize & 0xFFFF;
    if (block == 0) return DISK_ERR_NULL;

    // Cut to BufLen, the pages asked for are cut with the bytes: whole
    // blocks only, so the command never asks more than the transfer holds.
    uint32_t count = pages;
    uint64_t total = uint64_t{pages} * block;
    if (total > command->BufLen) {
        command->Truncated = 1;
        DISK_LOG("There are so many exten errors, reduce to %u.", command->BufLen);
        // Worked through: 16 pages of 512 bytes need 8192. With a BufLen of 5000 the count drops
        // to 9 pages and the total to 4608 bytes.
        count = command->BufLen / block;
        total = uint64_t{count} * block;
    }

    auto* first = static_cast<uint8_t*>(std::calloc(1, size_t{STORELIB_SCSI_HEADER_SIZE} + block));
    if (first == nullptr) {
        DISK_LOG("Can not allocate memory for scsi pass-through cmd.");
        return DISK_ERR_NO_MEMORY;
    }
    // Page 0 is read on its own because its header fields decide where the main read starts and
    // are written into the output afterwards.
    result = read_log_ext(ctrlId, pdId, first, kErrorLog, 0, 1, block, command);
    if (result != 0) {
        DISK_LOG("Failed to get error log index, ret:%d", result);
        std::free(first);
        return result;
    }
    uint8_t version = 0;
    uint8_t second = 0;
    uint32_t index = 0;
    uint16_t deviceErrors = 0;
    // The last field read ends at byte 501, so a block must have at least 502 bytes. With smaller
    // blocks the fields stay 0 and the main read starts at page 0.
    if (block > 501) {
        const uint8_t* page = first + STORELIB_SCSI_HEADER_SIZE;
        version = page[0];
        second = page[1];
        index = le16(page + 2);
        deviceErrors = le16(page + 500);
    }
    std::free(first);

    uint32_t startPage = 0;
    // Errors are counted but the index is 0: byte 1 of the page is tried as the index instead. A
    // page holds four entries, so valid indexes run from 1 to 4 * pages; with 16 pages, 65 is out
    // of range and nothing is delivered.
    if (deviceErrors != 0 && index == 0) {
        if (second == 0 || second > 4 * pages) return 0;
        index = second;
    } else if (deviceErrors != 0 && index > 4 * pages) {
        return 0;
    }
    if (index != 0) {
        // Zero-based page of the indexed entry: indexes 1 to 4 are on page 0, index 5 is on page
        // 1.
        const uint32_t q = (index - 1) / 4;
        // With a non-zero error count the index was limited to 4 * pages above, so q is below
        // pages and the start is 0. Only a zero error count lets a larger index reach the last
        // case: index 21 with 4 pages gives q = 5 and start page 2.
        startPage = q == 0 || q < pages ? 0 : q - pages + 1;
    }

    // A total of 0 means the caller's buffer is smaller than one block. The upper bound allows at
    // most 0xFFFFFFBF bytes, so that the 64-byte header added to it still fits in 32 bits.
    if (total == 0 || total - 1 > 0xFFFFFFBEull) return DISK_ERR_INVALID_ARG;
    auto* log = static_cast<uint8_t*>(std::calloc(1, STORELIB_SCSI_HEADER_SIZE + total));
    if (log == nullptr) return DISK_ERR_NO_MEMORY;
    // The narrowing casts lose nothing: count is at most the 16-bit page count, the start page
    // derives from a 16-bit index, and total was bounded just above.
    result = read_log_ext(ctrlId, pdId, log, kErrorLog, static_cast<uint16_t>(startPage), static_cast<uint16_t>(count),
                          static_cast<uint32_t>(total), command);
    if (result != 0) {
        DISK_LOG("Failed to get error log, ret:%d", result);
        std::free(log);
        return result;
    }
    uint8_t* data = log + STORELIB_SCSI_HEADER_SIZE;
    // The output gets the header fields of page 0 even when the read started at a later page. The
    // index written may be the one taken from byte 1.
    if (total > 501) {
        data[0] = version;
        data[1] = second;
        const uint16_t used = static_cast<uint16_t>(index);
        std::memcpy(data + 2, &used, sizeof used);
        std::memcpy(data + 500, &deviceErrors, sizeof deviceErrors);
    }
    if (command->BufLen == 0 || command->BufLen == kAnyLength) {
        std::free(log);
        return DISK_ERR_BUFFER_SIZE;
    }
    // total was cut to whole blocks within BufLen, so the data fits the caller's buffer.
    if (memcpy_s(command->Buffer, command->BufLen, data, total) != BOUND_EOK) {
        std::free(log);
        return DISK_ERR_MEMCPY;
    }
    std::free(log);
    // Reports the length actually stored; Truncated tells the caller whether pages were left out.
    command->BufLen = static_cast<uint32_t>(total);
    return static_cast<int>(total);
}

}  // extern "C"
