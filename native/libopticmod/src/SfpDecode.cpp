// SFP modules: address A0h at image positions 0-255, A2h at 256-511.
#include "native/libopticmod/src/Internal.h"

#include <cstring>

using opticmod::be16;
using opticmod::be16s;
using opticmod::bit;
using opticmod::isRefresh;

namespace {

// Added to an A2h byte number to get its position in a full image; a refresh image uses
// data_offset in its place.
constexpr long kA2 = 256;
constexpr int kDiagImplementedBit = 6;   // A0h 92
constexpr int kAlarmFlagsBit = 7;        // A0h 93
constexpr uint8_t kMsaExtendedCodes = 8; // A0h 94

// Unchecked access by A0h byte number, which equals the image position for 0-255. It suits a full
// image only, as a refresh brings in A2h bytes.
uint8_t a0(const SffArgStruct* arg, int n) { return arg->data[n]; }

// The nominal rate in Mb/s the FC and speed-class rules use.
uint32_t nominalRate(const SffArgStruct* arg) {
    // Byte 12 counts in steps of 100, and FFh hands over to byte 66 in steps of 250. So 103 gives
    // 10300, while FFh with 112 in byte 66 gives 28000.
    if (a0(arg, 12) != 0xFF) return a0(arg, 12) * 100u;
    return a0(arg, 66) != 0 ? a0(arg, 66) * 250u : 20001u;
}

// Subtracts the smaller from the larger, since an unsigned difference would otherwise wrap to a
// huge value.
uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

const char* fibreChannelClass(uint32_t rate) {
    const char* text = "UNKNOWN";
    // Picks the class nearest to the rate. For 14000 the distances are 14050, 25 and 5500, so
    // "16GFC" stays. "UNKNOWN" survives only when no class is closer than 28050, as with a rate of
    // 63750; a tie keeps the faster class.
    uint32_t best = 28050;
    if (distance(rate, 28050) < best) {
        text = "32GFC";
        best = distance(rate, 28050);
    }
    if (distance(rate, 14025) < best) {
        text = "16GFC";
        best = distance(rate, 14025);
    }
    if (distance(rate, 8500) < best) text = "8GFC";
    return text;
}

int notEthernet(SffArgStruct* arg, char* text, uint32_t size) {
    // Reached when no Ethernet code is set. A zero byte 10 means there is no Fibre Channel speed
    // either; otherwise the class is worked out from the nominal rate. Both branches report
    // failure as OPTICMOD_ERR_TRANSCEIVER, and the inner code goes only to the log.
    if (a0(arg, 10) == 0) {
        const int result = opticmod::writeText(text, size, "NOT ETHERNET");
        if (result != 0) {
            SFF_LOG(SFF_LOG_WARN, "sfp get transceiver type failed, ret: %d", result);
            return OPTICMOD_ERR_TRANSCEIVER;
        }
        return OPTICMOD_OK;
    }
    const int result = sprintf_s(text, size, "%s;", fibreChannelClass(nominalRate(arg))) < 0 ? OPTICMOD_ERR_FORMAT : 0;
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "sfp get transceiver failed. ret: %d", result);
        SFF_LOG(SFF_LOG_WARN, "sfp get fc transceiver type failed, ret: %d", result);
        return OPTICMOD_ERR_TRANSCEIVER;
    }
    return OPTICMOD_OK;
}

// The diagnostic values at image position start (A2h 96 or its refresh copy).
void fillValues(const uint8_t* at, SffDiagValueStr* values) {
    // Reads five 16-bit words, so the caller must have ten bytes at hand. Only temperature is
    // signed: E600h is -6656 / 256 = -26.0. A raw supply voltage of 33000 gives 3.3 and a raw bias
    // of 3000 gives 6.0.
    values->support_flag = 1;
    values->temp[0] = be16s(at) / 256.0;
    values->vcc[0] = be16(at + 2) / 10000.0;
    values->tx_bias[0] = be16(at + 4) / 500.0;
    values->tx_power[0] = be16(at + 6) / 10000.0;
    values->rx_power[0] = be16(at + 8) / 10000.0;
}


}  // namespace

extern "C" {

int sfp_format_serial_number_handler(SffArgStruct* arg) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    // The serial number's place in A0h. On a refresh sfp_get_serial_number reads these 16 bytes
    // from position 0.
    arg->search_offset = 68;
    arg->data_offset = 0;
    arg->len = 16;
    return OPTICMOD_OK;
}

int sfp_format_search_info_handler(SffArgStruct* arg) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (isRefresh(arg)) {
        // Fetches A2h 96-119, which covers the live values (96-105) and the flags (110-117). The
        // offset of -96 lets the decoders go on adding A2h byte numbers: 96 becomes position 0 and
        // 110 becomes 14.
        arg->search_offset = kA2 + 96;
        arg->data_offset = -96;
        arg->len = 24;
    } else {
        arg->search_offset = 0;
        arg->len = 0;
    }
    return OPTICMOD_OK;
}

int sfp_get_vendor_name(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    return opticmod::copyImageText(arg, 20, 16, text, size);
}

int sfp_get_part_number(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    const int result = opticmod::copyImageText(arg, 40, 16, text, size);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "sfp get part number failed. ret: %d", result);
        return result;
    }
    SFF_LOG(SFF_LOG_DEBUG, "sfp get part number: %s.", text);
    return OPTICMOD_OK;
}

int sfp_get_serial_number(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    // A fixed 0 rather than data_offset, which sfp_format_search_info_handler sets to -96 for the
    // diagnostic refresh.
    const int result = opticmod::copyImageText(arg, isRefresh(arg) ? 0 : 68, 16, text, size);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "sfp get serial number failed, ret: %d", result);
        return result;
    }
    SFF_LOG(SFF_LOG_DEBUG, "sfp get serial number: %s.", text);
    return OPTICMOD_OK;
}

int sfp_get_channel_number(SffArgStruct* arg, uint32_t* channels) {
    if (arg == nullptr || channels == nullptr) return OPTICMOD_ERR_NULL;
    *channels = 1;
    return OPTICMOD_OK;
}

int sfp_get_manufacture_date(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    return opticmod::copyImageText(arg, 84, 8, text, size);
}

// Answers 1 or 0 rather than a result code, apart from the null case; sfp_get_transceiver tests
// for 0 to decide whether byte 36 may add to a name already found.
int sfp_jdgge_SFF_MSA_feature_set(SffArgStruct* arg) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (a0(arg, 94) >= kMsaExtendedCodes) {
        SFF_LOG(SFF_LOG_DEBUG, "the current set supports extended code, ret: %d", a0(arg, 94));
        return 1;
    }
    SFF_LOG(SFF_LOG_DEBUG, "the current set does not support extended code, ret: %d", a0(arg, 94));
    return 0;
}

int sfp_get_transceiver(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (text == nullptr || size == 0) return OPTICMOD_ERR_FORMAT;
    // The appends below and the later test of text[0] both rely on an empty start.
    text[0] = '\0';
    const uint8_t b3 = a0(arg, 3), b6 = a0(arg, 6), b36 = a0(arg, 36);
    // Only the upper four bits of byte 3 count here, so a module with nothing but lower bits set
    // also goes to notEthernet.
    if (b36 == 0 && b6 == 0 && (b3 >> 4) == 0) return notEthernet(arg, text, size);

    int result = OPTICMOD_OK;
    if ((b3 >> 4) != 0) {
        // One 10G name at most, the highest set bit winning: 30h gives "10G Base-LR;". Bit 4 needs
        // no test, as it is the only one left once the others are clear.
        const char* first = bit(b3, 7)   ? "10G Base-ER;"
                            : bit(b3, 6) ? "10G Base-LRM;"
                            : bit(b3, 5) ? "10G Base-LR;"
                                         : "10G Base-SR;";
        if (opticmod::writeText(text, size, first) != 0) return OPTICMOD_ERR_FORMAT;
    }
    static const char* const kEthernet[8] = {"1000BASE-SX;", "1000BASE-LX;", "1000BASE-CX;", "1000BASE-T;",
                                             "100BASE-LX;",  "100BASE-FX;",  "BASE-BX10;",   "BASE-PX;"};
    // Unlike the 10G choice, every set bit adds its name, from bit 7 down: 09h gives
    // "1000BASE-T;1000BASE-SX;".
    for (int n = 7; n >= 0; --n) {
        if (bit(b6, n) && opticmod::appendText(text, size, kEthernet[n]) != 0) return OPTICMOD_ERR_APPEND;
    }
    // A name already found is final unless byte 94 allows extended codes and byte 36 holds one.
    // With no name yet, byte 36 is used whatever byte 94 says; it cannot be zero then, or
    // notEthernet would have taken the module.
    if (text[0] != '\0' && (sfp_jdgge_SFF_MSA_feature_set(arg) == 0 || b36 == 0)) return OPTICMOD_OK;
    const char* extended = opticmod::extendedComplianceText(b36, opticmod::EXT_ROWS_SFP);
    if (extended != nullptr) return opticmod::appendText(text, size, extended);
    // For a code without its own text the filter decides, given the nominal rate. Any name found
    // so far is still in text at this point.
    result = sff_transceiver_filter(text, b36, nominalRate(arg), size);
    return result;
}

int sfp_get_wavelength(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    const uint16_t nm = be16(arg->data + 60);
    // Exact match only, with no tolerance as for QSFP: 1311 gives "N/A".
    const char* chosen = nm == 1550 ? "1550nm" : nm == 1310 ? "1310nm" : nm == 850 ? "850nm" : "N/A";
    return text == nullptr ? OPTICMOD_ERR_FORMAT : opticmod::writeText(text, size, chosen);
}

int sfp_get_medium_mode(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (text == nullptr) return OPTICMOD_ERR_FORMAT;
    // Whole-byte comparisons, so a further bit set in byte 8 rules out a match there.
    const bool copper = a0(arg, 8) == 0x08 || a0(arg, 8) == 0x04 || a0(arg, 2) == 0x22;
    // The first non-zero length byte decides, and copper matters only if that is byte 18. With
    // 14-17 zero, 18 set and 04h in byte 8 the answer is "COPPER"; a non-zero byte 16 would have
    // given "MM" first. If all six are zero, text is left as it was.
    for (int n = 14; n <= 19; ++n) {
        if (a0(arg, n) == 0) continue;
        const char* medium = n <= 15 ? "SM" : (n == 18 && copper) ? "COPPER" : "MM";
        return opticmod::writeText(text, size, medium);
    }
    return OPTICMOD_ERR_MEDIUM;
}

int sfp_get_item(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    // A2h byte 144, image position 400.
    const int result = opticmod::decodeItem(arg, kA2 + 144, text, size);
    if (result != 0) SFF_LOG(SFF_LOG_WARN, "sfp get item failed. ret: %d", result);
    return result;
}

int sfp_get_diag_value(SffArgStruct* arg, SffDiagValueStr* values) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (values == nullptr) return OPTICMOD_ERR_COPY;
    long start = kA2 + 96;
    if (isRefresh(arg)) {
        // A refresh does not fetch A0h 92, so support_curr_flag in the request takes the place of
        // that byte's bit.
        if (arg->support_curr_flag == 0) {
            SFF_LOG(SFF_LOG_WARN, "%.*s format real time data fail: curr flag:%d", SFF_DEV(arg), 0);
            values->support_flag = 0;
            return OPTICMOD_OK;
        }
        // With the data_offset of -96 from sfp_format_search_info_handler this is position 0.
        start = static_cast<long>(arg->data_offset) + 96;
    } else if (!bit(a0(arg, 92), kDiagImplementedBit)) {
        SFF_LOG(SFF_LOG_WARN, "%.*s format all data fail", SFF_DEV(arg));
        values->support_flag = 0;
        return OPTICMOD_OK;
    }
    // Ten bytes for the five words fillValues reads. If the area is refused, values is left
    // untouched, support_flag included.
    const uint8_t* at = opticmod::imageArea(arg, start, 10);
    if (at == nullptr) return OPTICMOD_ERR_COPY;
    fillValues(at, values);
    return OPTICMOD_OK;
}

int sfp_get_diag_thresholds(SffArgStruct* arg, SffDiagThresStr* thresholds) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (thresholds == nullptr) return OPTICMOD_ERR_COPY;
    // Thresholds lie at A2h 0-39, outside the 24 refreshed bytes, so the caller's copy is left
    // unchanged.
    if (isRefresh(arg)) return OPTICMOD_OK;
    if (!bit(a0(arg, 92), kDiagImplementedBit)) {
        thresholds->support_flag = 0;
        return OPTICMOD_OK;
    }
    const uint8_t* a2 = arg->data + kA2;
    thresholds->support_flag = 1;
    // Groups stand eight bytes apart. The divisors must stay the same as in fillValues, so that a
    // limit can be compared directly with a live value.
    opticmod::fillThresholdGroup(a2 + 0, thresholds->temp_threshold, true, 256.0);
    opticmod::fillThresholdGroup(a2 + 8, thresholds->vcc_threshold, false, 10000.0);
    opticmod::fillThresholdGroup(a2 + 16, thresholds->tx_bias_threshold, false, 500.0);
    opticmod::fillThresholdGroup(a2 + 24, thresholds->tx_power_threshold, false, 10000.0);
    opticmod::fillThresholdGroup(a2 + 32, thresholds->rx_power_threshold, false, 10000.0);
    return OPTICMOD_OK;
}

int sfp_get_diag_status(SffArgStruct* arg, uint32_t words[SFF_DIAG_STATUS_WORDS]) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (words == nullptr) return OPTICMOD_ERR_COPY;
    // Cleared before the early exits, so a module without flags returns OPTICMOD_OK with words[0]
    // at 0.
    std::memset(words, 0, sizeof(uint32_t) * SFF_DIAG_STATUS_WORDS);
    long a2 = kA2;
    if (isRefresh(arg)) {
        if (arg->support_aw_flag == 0) {
            SFF_LOG(SFF_LOG_WARN, "%.*s format real time data fail: curr flag:%d", SFF_DEV(arg), 0);
            return OPTICMOD_OK;
        }
        a2 = arg->data_offset;
    } else if (!bit(a0(arg, 93), kAlarmFlagsBit)) {
        SFF_LOG(SFF_LOG_WARN, "%.*s format all data fail", SFF_DEV(arg));
        return OPTICMOD_OK;
    }
    // Covers A2h 110-117: position 366 in a full image, or 14 after a refresh with data_offset
    // -96. The indexes below are therefore the A2h byte number minus 110.
    const uint8_t* flags = opticmod::imageArea(arg, a2 + 110, 8);
    if (flags == nullptr) return OPTICMOD_ERR_COPY;
    const uint8_t b110 = flags[0], b112 = flags[2], b113 = flags[3], b116 = flags[6], b117 = flags[7];
    // Alarms fill bits 0-9 and the matching warnings sit 16 bits higher, the layout
    // qsfp_get_diag_status builds bit by bit. 80h in byte 112 and 40h in byte 117 give 01000080h.
    uint32_t word = b112;
    word |= bit(b113, 6) << 8 | bit(b113, 7) << 9;
    // Bits 10 and 11 come from the status byte 110 and have no warning counterpart.
    word |= bit(b110, 1) << 10 | bit(b110, 2) << 11;
    word |= static_cast<uint32_t>(b116) << 16;
    word |= bit(b117, 6) << 24 | bit(b117, 7) << 25;
    words[0] = 1;
    // An SFP module has one channel, so the words after this one stay zero.
    words[1] = word;
    return OPTICMOD_OK;
}

}  // extern "C"

// Must keep the same member order as g_qsfp_func_ops, since both tables fill SffFuncOps by
// position.
const SffFuncOps g_sfp_func_ops = {
    sfp_format_serial_number_handler, sfp_format_search_info_handler, sfp_get_vendor_name,
    sfp_get_part_number,              sfp_get_serial_number,          sfp_get_channel_number,
    sfp_get_manufacture_date,         sfp_get_transceiver,            sfp_get_wavelength,
    sfp_get_medium_mode,              sfp_get_item,                   sfp_get_diag_value,
    sfp_get_diag_thresholds,          sfp_get_diag_status,
};
