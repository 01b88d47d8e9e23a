// QSFP modules: lower page at image positions 0-127, upper pages 00h-03h at
// 128-639.
#include "native/libopticmod/src/Internal.h"

#include <cstring>

using opticmod::be16;
using opticmod::be16s;
using opticmod::bit;
using opticmod::isRefresh;

namespace {

// Upper pages follow the 128 lower bytes in steps of 128, so page 02h starts at 128 + 2 * 128 =
// 384. Page 00h lands at 128-255, equal to its own byte numbers, which is why d[192] or d[222]
// below need no translation, while pages 02h and 03h do.
constexpr long kPage02 = 384;
constexpr long kPage03 = 512;
constexpr int kFlatMemoryBit = 2;  // byte 2
constexpr uint8_t kPam4 = 0x08;    // byte 139

bool flatMemory(const SffArgStruct* arg) { return bit(arg->data[2], kFlatMemoryBit) != 0; }
// Takes the page's own byte number, 128-255: page03(176) is 512 + 48 = 560. A smaller n would land
// in the page before.
long page03(int n) { return kPage03 + (n - 128); }

// The wavelength text of a nominal value and tolerance in nm; shared with
// the CMIS decoder through the same rule.
int wavelengthText(uint32_t nm, uint32_t tolerance, char* text, uint32_t size) {
    // Tried in this order and the first match wins, so a tolerance wide enough to reach two
    // nominals gives the longer wavelength.
    static const uint32_t kNominal[] = {1550, 1310, 850};
    for (const uint32_t nominal : kNominal) {
        // The tolerance is added on both sides because the values are unsigned and nm - tolerance
        // could wrap. With nm 1311 and tolerance 10, 1550 fails on 1321 >= 1550, then 1310 passes
        // both tests and the text is "1310nm".
        if (nm + tolerance >= nominal && nm <= nominal + tolerance)
            return sprintf_s(text, size, "%unm", nominal) < 0 ? OPTICMOD_ERR_FORMAT : OPTICMOD_OK;
    }
    return sprintf_s(text, size, "%unm", nm) < 0 ? OPTICMOD_ERR_FORMAT : OPTICMOD_OK;
}

// Four flags of one channel, upper or lower half of a byte, onto four
// status bits in the order high alarm, low alarm, high warning, low warning.
uint32_t channelFlags(const uint8_t* pair, int channel, const int statusBits[4]) {
    // Two channels share a byte, the even one in bits 7-4 and the odd one in bits 3-0: channel 3
    // reads pair[1] from bit 3 down. Only channels 0-3 fit the two bytes of a pair.
    const uint8_t byte = pair[channel / 2];
    const int top = channel % 2 == 0 ? 7 : 3;
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= bit(byte, top - i) << statusBits[i];
    return word;
}

}  // namespace

namespace opticmod {
int qsfpWavelengthText(const uint8_t* at, char* text, uint32_t size) {
    if (text == nullptr) return OPTICMOD_ERR_FORMAT;
    // The wavelength counts in 1/20 nm and the tolerance in 1/200 nm: raw 17000 and 2000 become
    // 850 and 10. Integer division drops fractions before the comparison.
    return wavelengthText(be16(at) / 20u, be16(at + 2) / 200u, text, size);
}
}  // namespace opticmod

extern "C" {

int qsfp_format_serial_number_handler(SffArgStruct* arg) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    // 196 is the serial number's place in a full image. On a refresh qsfp_get_serial_number reads
    // at data_offset instead, hence the 0 below.
    arg->search_offset = 196;
    arg->data_offset = 0;
    arg->len = 16;
    return OPTICMOD_OK;
}

int qsfp_format_search_info_handler(SffArgStruct* arg) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    arg->search_offset = 0;
    if (isRefresh(arg)) {
        // 58 bytes reach exactly to the end of the last transmit power word, the same length
        // qsfp_get_diag_value asks for. They also cover the flag bytes 3-14, which
        // qsfp_get_diag_status reads at their plain positions.
        arg->len = 58;
        arg->data_offset = 0;
    } else {
        arg->len = 0;
    }
    return OPTICMOD_OK;
}

int qsfp_get_vendor_name(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    return opticmod::copyImageText(arg, 148, 16, text, size);
}

int qsfp_get_part_number(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    const int result = opticmod::copyImageText(arg, 168, 16, text, size);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "qsfp get part number failed. ret: %d", result);
        return result;
    }
    SFF_LOG(SFF_LOG_DEBUG, "qsfp get part number: %s.", text);
    return OPTICMOD_OK;
}

int qsfp_get_serial_number(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    const long pos = isRefresh(arg) ? static_cast<long>(arg->data_offset) : 196;
    const int result = opticmod::copyImageText(arg, pos, 16, text, size);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "qsfp get serial number failed, ret: %d", result);
        return result;
    }
    SFF_LOG(SFF_LOG_DEBUG, "qsfp get serial number: %s.", text);
    return OPTICMOD_OK;
}

int qsfp_get_channel_number(SffArgStruct* arg, uint32_t* channels) {
    if (arg == nullptr || channels == nullptr) return OPTICMOD_ERR_NULL;
    *channels = 4;
    return OPTICMOD_OK;
}

int qsfp_get_manufacture_date(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    return opticmod::copyImageText(arg, 212, 8, text, size);
}

int qsfp_get_transceiver(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (text == nullptr || size == 0) return OPTICMOD_ERR_FORMAT;
    // Emptied first because the names below are appended, and nothing else has written text when
    // bit 7 of byte 131 is clear.
    text[0] = '\0';
    const uint8_t* d = arg->data;
    const uint8_t b131 = d[131], b134 = d[134];
    if (b131 == 0 && b134 == 0)
        return opticmod::writeText(text, size, "NOT ETHERNET") == 0 ? OPTICMOD_OK : OPTICMOD_ERR_TRANSCEIVER;

    // Bit 7 refers to the extended code in byte 192. A code with a text of its own settles the
    // name; otherwise the name is left to the filter, which needs the signalling rate worked out
    // here.
    if (bit(b131, 7)) {
        const char* extended = opticmod::extendedComplianceText(d[192], opticmod::EXT_ROWS_QSFP);
        if (extended != nullptr) {
            if (opticmod::writeText(text, size, extended) != 0) return OPTICMOD_ERR_FORMAT;
        } else {
            // Byte 140 counts in steps of 400, and FFh hands over to byte 222 in steps of 1000. So
            // 64 gives 25600, while FFh with 112 in byte 222 gives 112000.
            uint32_t rate = d[140] * 400u;
            if (d[140] == 0xFF) rate = d[222] != 0 ? d[222] * 1000u : 96001u;
            // Doubling comes after the source is chosen, so it applies to whichever byte gave the
            // rate: 25600 becomes 51200.
            if (d[139] == kPam4) {
                rate *= 2;
                SFF_LOG(SFF_LOG_DEBUG, "PAM4 modulation, double speed: %d", static_cast<int>(rate));
            }
            // Stored before the filter runs, so the request carries the rate even if the filter
            // fails. It stays untouched when the extended code had its own text.
            arg->speed = rate;
            const int filtered = sff_transceiver_filter(text, d[192], rate, size);
            if (filtered != 0) return filtered;
        }
    }
    static const char* const kTenForty[7] = {"40G Active Cable;", "40GBase-LR4;", "40GBase-SR4;", "40GBase-CR4;",
                                             "10GBase-SR;",       "10GBase-LR;",  "10GBase-LRM;"};
    // Only the lowest set bit is named, after any extended text: 84h in byte 131 adds
    // "40GBase-SR4;" for bit 2. Bit 7 is left out as it was dealt with above.
    for (int n = 0; n < 7; ++n) {
        if (bit(b131, n)) {
            if (opticmod::appendText(text, size, kTenForty[n]) != 0) return OPTICMOD_ERR_APPEND;
            break;
        }
    }
    if (b134 != 0) {
        static const char* const kGigabit[4] = {"1000BASE-SX;", "1000BASE-LX;", "1000BASE-CX;", "1000BASE-T;"};
        // Kept when byte 134 is non-zero but has none of bits 0-3 set, as with 10h.
        const char* chosen = "RESERVED;";
        for (int n = 0; n < 4; ++n) {
            if (bit(b134, n)) {
                chosen = kGigabit[n];
                break;
            }
        }
        if (opticmod::appendText(text, size, chosen) != 0) return OPTICMOD_ERR_APPEND;
    }
    return OPTICMOD_OK;
}

int qsfp_get_wavelength(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    // Bytes 186-187 hold the wavelength and 188-189 its tolerance.
    return opticmod::qsfpWavelengthText(arg->data + 186, text, size);
}

int qsfp_get_medium_mode(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (text == nullptr) return OPTICMOD_ERR_FORMAT;
    const uint8_t* d = arg->data;
    // Copper needs a copper transmitter technology in the upper nibble of
    // byte 147; the whole byte would take a 1310 nm VCSEL (10h) for copper.
    const bool copper = d[146] != 0 && (d[147] >> 4) >= 0x0A;
    // The first non-zero length byte decides, so byte 142 gives "SM" whatever the transmitter
    // technology. With only byte 146 set, A0h in byte 147 gives "COPPER" and 10h gives "MM". If
    // all five are zero, text is left as it was.
    for (int n = 142; n <= 146; ++n) {
        if (d[n] == 0) continue;
        return opticmod::writeText(text, size, n == 142 ? "SM" : copper ? "COPPER" : "MM");
    }
    return OPTICMOD_ERR_MEDIUM;
}

int qsfp_get_item(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    // Byte 144 of page 02h, image position 400.
    const int result = opticmod::decodeItem(arg, kPage02 + 16, text, size);
    if (result != 0) SFF_LOG(SFF_LOG_WARN, "qsfp get item failed. ret: %d", result);
    return result;
}

int qsfp_get_diag_value(SffArgStruct* arg, SffDiagValueStr* values) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (values == nullptr) return OPTICMOD_ERR_COPY;
    const long base = isRefresh(arg) ? static_cast<long>(arg->data_offset) : 0;
    const uint8_t* at = opticmod::imageArea(arg, base, 58);
    if (at == nullptr) return OPTICMOD_ERR_COPY;
    const uint16_t temperature = be16(at + 22);
    // Either raw value is taken to mean that there is no monitoring. Only the flag is written
    // then, and the other fields keep what they held.
    if (temperature == 0x0000 || temperature == 0xFFFF) {
        values->support_flag = 0;
        return OPTICMOD_OK;
    }
    values->support_flag = 1;
    // Temperature is the one signed value, in 1/256 degree: 1980h is 6528 / 256 = 25.5. Supply
    // voltage 33000 gives 3.3.
    values->temp[0] = be16s(at + 22) / 256.0;
    values->vcc[0] = be16(at + 26) / 10000.0;
    // Each quantity is a run of four 16-bit words: receive power at 34-41, bias at 42-49, transmit
    // power at 50-57. A raw bias of 3000 gives 6.0.
    for (int channel = 0; channel < 4; ++channel) {
        values->tx_bias[channel] = be16(at + 42 + 2 * channel) / 500.0;
        values->tx_power[channel] = be16(at + 50 + 2 * channel) / 10000.0;
        values->rx_power[channel] = be16(at + 34 + 2 * channel) / 10000.0;
    }
    return OPTICMOD_OK;
}

int qsfp_get_diag_thresholds(SffArgStruct* arg, SffDiagThresStr* thresholds) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (thresholds == nullptr) return OPTICMOD_ERR_COPY;
    // A refresh fetches only the start of the lower page, not page 03h, so the caller's thresholds
    // are left unchanged.
    if (isRefresh(arg)) return OPTICMOD_OK;
    if (flatMemory(arg)) {
        thresholds->support_flag = 0;
        return OPTICMOD_OK;
    }
    const uint8_t* d = arg->data;
    thresholds->support_flag = 1;
    // The divisors must match those in qsfp_get_diag_value, or limits and live values would be on
    // different scales. On the page, receive power (176) comes before bias and transmit power.
    opticmod::fillThresholdGroup(d + page03(128), thresholds->temp_threshold, true, 256.0);
    opticmod::fillThresholdGroup(d + page03(144), thresholds->vcc_threshold, false, 10000.0);
    opticmod::fillThresholdGroup(d + page03(184), thresholds->tx_bias_threshold, false, 500.0);
    opticmod::fillThresholdGroup(d + page03(192), thresholds->tx_power_threshold, false, 10000.0);
    opticmod::fillThresholdGroup(d + page03(176), thresholds->rx_power_threshold, false, 10000.0);
    return OPTICMOD_OK;
}

int qsfp_get_diag_status(SffArgStruct* arg, uint32_t words[SFF_DIAG_STATUS_WORDS]) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (words == nullptr) return OPTICMOD_ERR_COPY;
    // Cleared before the flat memory exit, so words[0] stays 0 there; it becomes 1 only once flags
    // have been decoded.
    std::memset(words, 0, sizeof(uint32_t) * SFF_DIAG_STATUS_WORDS);
    if (flatMemory(arg)) return OPTICMOD_OK;
    const uint8_t* d = arg->data;
    uint32_t module = 0;
    // Alarms go to the low half of the word and the matching warnings 16 bits higher. 90h in byte
    // 6 sets bits 7 and 22. These module-wide flags are repeated in every channel's word.
    module |= bit(d[6], 7) << 7 | bit(d[6], 6) << 6 | bit(d[6], 5) << 23 | bit(d[6], 4) << 22;
    module |= bit(d[7], 7) << 5 | bit(d[7], 6) << 4 | bit(d[7], 5) << 21 | bit(d[7], 4) << 20;
    static const int kRxPower[4] = {9, 8, 25, 24};
    static const int kTxBias[4] = {3, 2, 19, 18};
    static const int kTxPower[4] = {1, 0, 17, 16};
    words[0] = 1;
    for (int channel = 0; channel < SFF_MAX_CHANNEL_NUM; ++channel) {
        uint32_t word = module;
        // Each quantity has two flag bytes, enough for four channels; channel 4 would read into
        // the bytes of the next quantity.
        if (channel < 4) {
            word |= channelFlags(d + 9, channel, kRxPower);
            word |= channelFlags(d + 11, channel, kTxBias);
            word |= channelFlags(d + 13, channel, kTxPower);
        }
        word |= bit(d[3], channel) << 10;
        word |= bit(d[4], channel) << 11;
        words[1 + channel] = word;
    }
    return OPTICMOD_OK;
}

}  // extern "C"

// Filled by position, so the order must follow the members of SffFuncOps. Many entries share one
// signature, and the compiler would not notice two of them swapped.
const SffFuncOps g_qsfp_func_ops = {
    qsfp_format_serial_number_handler, qsfp_format_search_info_handler, qsfp_get_vendor_name,
    qsfp_get_part_number,              qsfp_get_serial_number,          qsfp_get_channel_number,
    qsfp_get_manufacture_date,         qsfp_get_transceiver,            qsfp_get_wavelength,
    qsfp_get_medium_mode,              qsfp_get_item,                   qsfp_get_diag_value,
    qsfp_get_diag_thresholds,          qsfp_get_diag_status,
};
