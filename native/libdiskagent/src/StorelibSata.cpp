// SATA drives behind the controller: the STP pass-through carrying one ATA
// register frame, the readers built on it and on the SMART and IDENTIFY
// queries, and the weighted SMART health score.
#include "native/libdiskagent/src/Internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// The record is a 60-byte header followed by one sector of data: 60 + 512 = 572. The register
// frame takes bytes 8 to 27, and the length words sit at 32 and 36. Changing the data offset or
// the sector size means changing the record size with it.
constexpr uint32_t kStpRecordSize = 572;
constexpr uint32_t kStpFisAt = 8;
constexpr uint32_t kStpFisLength = 20;
constexpr uint32_t kStpLengthAt = 36;
constexpr uint32_t kStpDataAt = 60;
constexpr uint32_t kSectorSize = 512;
// The table starts at byte 2 with 12 bytes per entry, so entry 29 begins at 350 and ends at 362,
// well inside the 512-byte sector the loops read from.
constexpr uint32_t kAttributes = 30;
constexpr uint32_t kIdentifyCommand = 236;
// The limit is inclusive: storelib_get_linar refuses a capacity above it, not one equal to it.
constexpr uint64_t kLargestGiB = 16000;

void put_u16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }
void put_u32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

// The raw value is six bytes, low byte first, at offsets 5 to 10 of the entry. The loop starts
// from the top byte, so bytes 34 12 00 00 00 00 (hex) give 0x1234, which is 4660.
uint64_t raw48(const uint8_t* entry) {
    uint64_t raw = 0;
    for (int i = 5; i >= 0; --i) raw = raw << 8 | entry[5 + i];
    return raw;
}

// Counts from the low end, so n matches entry[5 + n] of the bytes raw48 joined.
uint8_t rawByte(uint64_t raw, int n) { return static_cast<uint8_t>(raw >> (8 * n)); }

bool bad_ids(uint32_t ctrlId, uint32_t pdId) { return storelib_bad_ctrl_id(ctrlId) || storelib_bad_pd_id(pdId); }

}  // namespace

extern "C" {

// Builds the record, sends it and copies the answer to dst, which must have room for 512 bytes
// because that size is what memcpy_s is told. A null dst still runs the command and drops the
// data. The ids are sent as given; both callers here check them first.
int storelib_lib_stp_passthru(uint32_t ctrlId, uint32_t pdId, uint32_t command, uint32_t logAddress, uint8_t* dst) {
    if (command != STORELIB_STP_READ_THRESHOLDS && command != STORELIB_STP_READ_LOG) {
        DISK_LOG("Invalid command %d", static_cast<int>(command));
        return DISK_ERR_FAILED;
    }
    auto* record = static_cast<uint8_t*>(std::calloc(1, kStpRecordSize));
    if (record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    record[0] = static_cast<uint8_t>(pdId);
    record[1] = 2;
    put_u16(record + 2, 5);
    put_u32(record + 4, 0x11);
    // A host-to-device register frame: type 0x27, the command bit 0x80, ATA command 0xB0 (SMART)
    // and the subcommand in the features byte. 0x4F and 0xC2 are the signature SMART commands need
    // in LBA mid and high.
    uint8_t fis[kStpFisLength] = {0x27, 0x80, 0xB0, static_cast<uint8_t>(command), 0, 0x4F, 0xC2};
    if (command == STORELIB_STP_READ_THRESHOLDS) {
        fis[4] = 1;
    } else {
        // Byte 4 is LBA low, which carries the log address for a log read; byte 12 is the sector
        // count, one sector here to match the 512-byte data area.
        fis[4] = static_cast<uint8_t>(logAddress);
        fis[12] = 1;
    }
    if (memmove_s(record + kStpFisAt, kStpFisLength, fis, sizeof fis) != BOUND_EOK) {
        std::free(record);
        return DISK_ERR_MEMMOVE;
    }
    put_u32(record + 32, kStpFisLength);
    // The same word is read back after the call as the number of bytes returned.
    put_u32(record + kStpLengthAt, kSectorSize);
    STORELIB_CMD_S request{};
    request.cmdType = 6;
    request.cmd = 2;
    request.ctrlId = ctrlId;
    request.dataSize = kStpRecordSize;
    request.pData = record;
    bool handedOver = false;
    const int status = storelib_fire_cmd_ex(ctrlId, &request, &handedOver);
    if (status != 0) {
        DISK_LOG("init_lib in ProcessLibCommandCall, lib_call = 0x%X", static_cast<unsigned>(status));
        // Freeing here would pull the record from under a command that is still running. A
        // time-out without the hand-over falls through, and the record is freed below like on
        // other failures.
        if (status == DISK_ERR_TIMEOUT && handedOver) return status;  // the record goes with the worker
        void* owned = record;
        free_storelib_cmd_pData(&owned);
        return storelib_vendor_failure(status);
    }
    int result = 0;
    if (dst != nullptr) {
        uint32_t returned = 0;
        std::memcpy(&returned, record + kStpLengthAt, sizeof returned);
        // The clamp keeps the copy inside both the record, which ends at 60 + 512, and the
        // caller's sector. A returned length of 0 leaves dst untouched and still counts as
        // success.
        if (returned > kSectorSize) returned = kSectorSize;
        if (returned != 0 && memcpy_s(dst, kSectorSize, record + kStpDataAt, returned) != BOUND_EOK) {
            result = DISK_ERR_MEMCPY;
        }
    }
    void* owned = record;
    free_storelib_cmd_pData(&owned);
    return result;
}

// thresholds must hold a full sector. The log address passed below is ignored for this command, as
// the pass-through sets LBA low to 1 itself.
int storelib_get_sata_pd_read_threshold(uint32_t ctrlId, uint32_t pdId, uint8_t* thresholds) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (thresholds == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const int result = storelib_lib_stp_passthru(ctrlId, pdId, STORELIB_STP_READ_THRESHOLDS, 0, thresholds);
    if (result != 0) {
        DISK_LOG("storelib_lib_stp_passthru failed! ctrl_id = 0x%x, dev_id = %hu", ctrlId,
                 static_cast<unsigned short>(pdId));
    }
    return result;
}

// Reads IDENTIFY word 217, stored low byte first at bytes 434 and 435: 0x20 0x1C is 0x1C20, or
// 7200 rpm. A value of 1 means a drive that does not rotate, which storelib_get_ssd_type relies
// on. On failure *rpm is left as it was.
int storelib_get_sata_pd_rotate_rate(uint32_t ctrlId, uint32_t pdId, uint16_t* rpm) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (rpm == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint8_t identify[kSectorSize] = {};
    const int result = storelib_get_pd_health_passthru(ctrlId, pdId, kIdentifyCommand, 0, identify);
    if (result != 0) return result;
    *rpm = static_cast<uint16_t>(identify[434] | identify[435] << 8);
    return 0;
}

// The model is the 40 characters at IDENTIFY bytes 54 to 93. Exactly 40 bytes are written, padding
// included and with no terminator, so a caller that wants a C string must add the zero itself.
int storelib_get_sata_pd_drive_model(uint32_t ctrlId, uint32_t pdId, char* dst, uint32_t dstSize) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (dst == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if (dstSize < 40) return DISK_ERR_MEMMOVE;
    uint8_t identify[kSectorSize] = {};
    const int result = storelib_get_pd_health_passthru(ctrlId, pdId, kIdentifyCommand, 0, identify);
    if (result != 0) return result;
    // ATA strings hold the two characters of a word in swapped order, so a model starting "ST"
    // arrives as "TS" and is turned round pair by pair.
    for (uint32_t i = 0; i < 40; i += 2) {
        dst[i] = static_cast<char>(identify[54 + i + 1]);
        dst[i + 1] = static_cast<char>(identify[54 + i]);
    }
    return 0;
}

// Takes the hours from attribute 9 and the start count from attribute 4. If the SMART read fails,
// both fields become all ones, meaning not available. If the read works but an attribute is
// missing, its field keeps the value the caller put there.
int storelib_get_sata_pd_life_span(uint32_t ctrlId, uint32_t pdId, DISK_PD_LIFE_SPAN_S* record) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (record == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    uint8_t values[kSectorSize] = {};
    const int result = storelib_get_pd_read_smart(ctrlId, pdId, values);
    if (result != 0) {
        record->power_on_hours = UINT64_MAX;
        record->start_stop_count = UINT64_MAX;
        return result;
    }
    for (uint32_t i = 0; i < kAttributes; ++i) {
        const uint8_t* entry = values + 2 + 12 * i;
        if (entry[0] == 9) record->power_on_hours = raw48(entry);
        if (entry[0] == 4) record->start_stop_count = raw48(entry);
    }
    return 0;
}

// Returns 0 for a rotation rate of 1 and -1 otherwise. A failed read is also -1, so the caller
// cannot tell it from a rotating drive.
int storelib_get_ssd_type(uint32_t ctrlId, uint32_t pdId) {
    uint16_t rpm = 0;
    if (storelib_get_sata_pd_rotate_rate(ctrlId, pdId, &rpm) != 0) {
        DISK_LOG("storelib_get_sata_pd_rotate_rate of dev[0x%x] on adapter[0x%x]", pdId, ctrlId);
        return -1;
    }
    return rpm == 1 ? 0 : -1;
}

// Once the arguments pass, *temperature is 255 unless attribute 194 is found. A drive without that
// attribute therefore gives 255 together with a return of 0.
int storelib_get_disk_temperature(uint32_t ctrlId, uint32_t pdId, const uint8_t* pdInfo, uint8_t* temperature) {
    (void)pdInfo;
    if (temperature == nullptr) return DISK_ERR_INVALID_ARG;
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    uint8_t values[kSectorSize] = {};
    const int result = storelib_get_pd_read_smart(ctrlId, pdId, values);
    if (result != 0) {
        *temperature = 255;
        DISK_LOG("storelib_get_pd_read_smart failed! ctrl_id[0x%x] dev_id[%hu], ret = %d", ctrlId,
                 static_cast<unsigned short>(pdId), result);
        return result;
    }
    *temperature = 255;
    STORELIB_HEALTH_CTX_S context{};
    // The parser divides by this for attributes 5, 197 and 198, so it must not stay 0. The ratios
    // it yields are not used here.
    context.divisor = 25.0f;
    for (uint32_t i = 0; i < kAttributes; ++i) {
        const uint8_t* entry = values + 2 + 12 * i;
        STORELIB_HEALTH_ATTR_S attribute{};
        attribute.id = entry[0];
        attribute.raw = raw48(entry);
        storelib_get_disk_health_parse_att(entry[0], &attribute, entry, &context);
        if (entry[0] == 194) {
            *temperature = rawByte(attribute.raw, 0);
            break;
        }
    }
    return 0;
}

// Returns 0 with *result unchanged when the log is empty, so the caller should set a starting
// value. Whatever error the pass-through gives, the caller sees DISK_ERR_VENDOR and the real code
// goes to the log.
int storelib_get_sata_self_test_result(uint32_t ctrlId, uint32_t pdId, int32_t* result) {
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    if (result == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    auto* log = static_cast<uint8_t*>(std::calloc(1, kSectorSize));
    if (log == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const int read = storelib_lib_stp_passthru(ctrlId, pdId, STORELIB_STP_READ_LOG, 0x06, log);
    if (read != 0) {
        DISK_LOG("storelib_lib_stp_passthru failed! ctrl_id[0x%x] dev_id[%hu], ret = %d", ctrlId,
                 static_cast<unsigned short>(pdId), read);
        DISK_LOG("storelib_get_pd_sata_stp_log_dst failed! ctrl_id[0x%x] dev_id[%hu], ret = %d", ctrlId,
                 static_cast<unsigned short>(pdId), read);
        std::free(log);
        return DISK_ERR_VENDOR;
    }
    if (!storelib_pick_self_test_status(log, result)) DISK_LOG("No self-tests have been logged");
    std::free(log);
    return 0;
}

// The log holds 21 descriptors of 24 bytes from byte 2, used as a ring, and byte 508 holds the
// 1-based number of the newest, 0 when no test was logged. Returns true for a nonzero index even
// if the descriptors prove empty and *status was not written.
bool storelib_pick_self_test_status(const uint8_t* log, int32_t* status) {
    const uint8_t index = log[508];
    if (index == 0) return false;
    // Walks from newest to oldest. With index 3, k = 20 gives 23 % 21 = 2, the third descriptor,
    // then 1, 0, 20 and so on.
    for (int k = 20; k >= 0; --k) {
        const uint8_t* descriptor = log + 2 + 24 * ((index + k) % 21);
        if (storelib_nonempty(descriptor, 24) == 0) continue;
        const int execution = descriptor[1] >> 4;
        *status = execution;
        // 0 is a pass and 4 to 8 are failures, so the search ends there. Other codes, such as an
        // aborted or running test, are kept for now while an older, conclusive result is looked
        // for.
        if (execution == 0 || (execution >= 4 && execution <= 8)) break;
    }
    return true;
}

// Multiplies *divisor in place by 1 plus one for each full 500 GiB, so it must run once per
// context. 4096000 MiB is 4000 GiB, the factor is 1 + 8 = 9, and 25 becomes 225. On error *divisor
// is unchanged.
int storelib_get_linar(uint64_t capacityMiB, float* divisor) {
    if (divisor == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    const uint64_t gib = capacityMiB / 1024;
    if (gib > kLargestGiB) {
        DISK_LOG("Do not support Capacity");
        return DISK_ERR_FAILED;
    }
    *divisor *= static_cast<float>(1 + gib / 500);
    return 0;
}

// Sets the weight and cap for the score and cuts the raw value down to its counting part. For 5,
// 197 and 198 it also leaves a ratio in the context, which holds until the next of these three
// replaces it.
void storelib_get_disk_health_parse_att(uint8_t id, STORELIB_HEALTH_ATTR_S* attribute, const uint8_t* entry,
                                        STORELIB_HEALTH_CTX_S* context) {
    if (attribute == nullptr || entry == nullptr || context == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return;
    }
    const uint64_t raw = attribute->raw;
    switch (id) {
    case 1:
        attribute->weight = 0;
        attribute->cap = 0;
        if (strncmp(context->vendor, "Seagate", 7) == 0) {
            // Joins bits 28 to 47 of the raw value: 0x001230000000 becomes 0x123, or 291. With
            // weight 0 the number does not affect the score.
            attribute->raw = uint64_t{rawByte(raw, 4)} << 4 | rawByte(raw, 3) >> 4 | uint64_t{rawByte(raw, 5)} << 12;
        }
        break;
    case 3:
        attribute->weight = 0;
        attribute->cap = 0;
        break;
    case 5:
        attribute->weight = 6;
        attribute->cap = 60;
        attribute->raw = raw & 0xFFFF;
        context->ratio = static_cast<float>(attribute->raw) / context->divisor;
        break;
    case 7:
        attribute->weight = 2;
        attribute->cap = 20;
        if (strncmp(context->product, "ST", 2) == 0) attribute->raw = rawByte(raw, 4);
        break;
    case 10:
        attribute->weight = 6;
        attribute->cap = 40;
        break;
    case 190:
    case 194:
        attribute->raw = rawByte(raw, 0);
        break;
    case 196:
        // With weight and cap both 4, a raw count of 1 already reaches the cap.
        attribute->weight = 4;
        attribute->cap = 4;
        break;
    case 197:
        attribute->weight = 4;
        attribute->cap = 30;
        context->ratio = static_cast<float>(raw) / context->divisor;
        break;
    case 198:
        attribute->weight = 6;
        attribute->cap = 60;
        context->ratio = static_cast<float>(raw) / context->divisor;
        break;
    // Weight and cap stay as the caller set them; both callers pass zeroes, so an unlisted
    // attribute costs nothing by its raw value.
    default:
        break;
    }
}

// Starts from 100 percent and multiplies in a loss per attribute, then takes off the penalties.
// There is no lower bound, so many low attributes can push the score below 0. The context must
// already hold a nonzero divisor and the vendor and product.
float storelib_score_smart_data(const uint8_t* values, STORELIB_HEALTH_CTX_S* context) {
    float product = 1.0f;
    float penalty = 0.0f;
    for (uint32_t i = 0; i < kAttributes; ++i) {
        const uint8_t* entry = values + 2 + 12 * i;
        // An unused slot has a normalized value of 0 as well, so without this skip it would cost 5
        // points.
        if (entry[0] == 0) continue;
        STORELIB_HEALTH_ATTR_S attribute{};
        attribute.id = entry[0];
        attribute.flags = static_cast<uint16_t>(entry[1] | entry[2] << 8);
        attribute.raw = raw48(entry);
        storelib_get_disk_health_parse_att(entry[0], &attribute, entry, context);
        if (entry[3] <= 4) penalty += 5.0f;
        // For other attributes the ratio is a leftover from an earlier entry, so they use the raw
        // count instead.
        const bool byRatio = entry[0] == 5 || entry[0] == 197 || entry[0] == 198;
        const float load = byRatio ? static_cast<float>(attribute.weight) * context->ratio
                                   : static_cast<float>(attribute.weight) * static_cast<float>(attribute.raw);
        const float cap = static_cast<float>(attribute.cap);
        // Attribute 10 with raw 10 gives a load of 60, is cut to its cap of 40, and multiplies the
        // product by 0.6.
        const float d = load < cap ? load : cap;
        attribute.factor = d / 100.0f;
        product = static_cast<float>(product * (1.0 - static_cast<double>(d) / 100.0));
    }
    return product * 100.0f - penalty;
}

// pdInfo must be readable through byte 255: the code takes the vendor at 12, the product at 20 and
// the coerced size at 248. *score is written only on success.
int storelib_get_disk_health(uint32_t ctrlId, uint32_t pdId, const uint8_t* pdInfo, float* score) {
    if (pdInfo == nullptr || score == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    if (bad_ids(ctrlId, pdId)) return DISK_ERR_INVALID_ARG;
    uint64_t coerced = 0;
    std::memcpy(&coerced, pdInfo + 248, sizeof coerced);
    if (coerced == 0) {
        DISK_LOG("pd_info->coercedSize = 0, ctrl_id[0x%x] dev_id[%hu], ret = %d", ctrlId,
                 static_cast<unsigned short>(pdId), DISK_ERR_FAILED);
        return DISK_ERR_FAILED;
    }
    uint8_t values[kSectorSize] = {};
    int result = storelib_get_pd_read_smart(ctrlId, pdId, values);
    if (result != 0) return result;
    STORELIB_HEALTH_CTX_S context{};
    context.divisor = 25.0f;
    // The shift turns 512-byte blocks into MiB: 3907029168 blocks are 1907729 MiB or 1863 GiB, so
    // the factor is 1 + 3 and the divisor becomes 100. A drive over the size limit gets no score.
    result = storelib_get_linar(coerced >> 11, &context.divisor);
    if (result != 0) return result;
    // The limit of one byte less than the array keeps the last zero of the cleared context, so the
    // names stay terminated for strncmp.
    if (memcpy_s(context.vendor, sizeof context.vendor - 1, pdInfo + 12, 8) != BOUND_EOK ||
        memcpy_s(context.product, sizeof context.product - 1, pdInfo + 20, 16) != BOUND_EOK) {
        return DISK_ERR_MEMCPY;
    }
    *score = storelib_score_smart_data(values, &context);
    return 0;
}

}  // extern "C"
