// QSFP-DD and other CMIS modules: lower page at image positions 0-127, upper
// pages 00h, 01h, 02h, 03h, 10h and 11h at 128-895.
#include "native/libopticmod/src/Internal.h"

#include <cstring>

using opticmod::be16;
using opticmod::be16s;
using opticmod::bit;
using opticmod::isRefresh;

namespace {

// Decodes the assembled image of a CMIS module into the common record's texts, numbers, thresholds
// and status words. Two handlers shape the next read through the argument's offset and length, and
// the other slots then take fields from the image that read left in the argument. The slots are
// reached through the operations table at the end. Nothing is kept between calls, but the
// transceiver text is built in two steps that share one buffer and must run in order.
constexpr long kPage01 = 256;
constexpr long kPage02 = 384;
constexpr long kPage03 = 512;
constexpr long kPage11 = 768;
constexpr int kFlatMemoryBit = 7;  // byte 2

// When this bit is set the module has no upper pages beyond 00h, so the threshold and status slots
// report no support instead of decoding pages 02h and 11h.
bool flatMemory(const SffArgStruct* arg) { return bit(arg->data[2], kFlatMemoryBit) != 0; }
// Takes n as the byte number within an upper page, 128 to 255, and start as that page's image
// position. Byte 170 of page 11h is therefore at 768 + 42 = 810.
const uint8_t* page(const SffArgStruct* arg, long start, int n) { return arg->data + start + (n - 128); }

struct TextRow {
    uint8_t code;
    const char* text;
};

// The closing semicolon of each text separates it from the media text appended after it.
constexpr TextRow kHostInterfaces[] = {
    {0x09, "50GAUI-2 C2M;"},    {0x0A, "50GAUI-1 C2M;"},
    {0x0C, "100GAUI-4 C2M;"},   {0x0D, "100GAUI-2 C2M;"},
    {0x4B, "100GAUI-1-S C2M;"}, {0x4C, "100GAUI-1-L C2M;"},
    {0x0E, "200GAUI-8 C2M;"},   {0x0F, "200GAUI-4 C2M;"},
    {0x4D, "200GAUI-2-S C2M;"}, {0x4E, "200GAUI-2-L C2M;"},
    {0x10, "400GAUI-16 C2M;"},  {0x11, "400GAUI-8 C2M;"},
    {0x4F, "400GAUI-4-S C2M;"}, {0x50, "400GAUI-4-L C2M;"},
    {0x51, "800GAUI-8 S C2M;"}, {0x52, "800GAUI-8 L C2M;"},
    {0x43, "50GBASE-CR2 with RS FEC;"},
    {0x44, "50GBASE-CR2 with BASE-R, Fire code FEC;"},
    {0x45, "50GBASE-CR2 with no FEC;"},
    {0x18, "50GBASE-CR;"},      {0x19, "100GBASE-CR10;"},
    {0x1A, "100GBASE-CR4;"},    {0x1B, "100GBASE-CR2;"},
    {0x46, "100GBASE-CR1;"},    {0x1C, "200GBASE-CR4;"},
    {0x47, "200GBASE-CR2;"},    {0x1D, "400G CR8;"},
    {0x48, "400GBASE-CR4;"},
};

// Media codes have a meaning only together with the media type: 0x1B is 200GBASE-SR2 here and
// 400GBASE-LR8 in the single-mode table. The two tables must stay apart.
constexpr TextRow kMultimodeMedia[] = {
    {0x0E, "200GBASE-SR4;"},   {0x1B, "200GBASE-SR2;"},  {0x1E, "200GBASE-VR2;"}, {0x0F, "400GBASE-SR16;"},
    {0x10, "400GBASE-SR8;"},   {0x11, "400GBASE-SR4;"},  {0x1F, "400GBASE-VR4;"}, {0x12, "800GBASE-SR8;"},
    {0x20, "800GBASE-VR8;"},   {0x1A, "400GBASE-SR4.2;"}, {0x21, "800G-VR4.2;"},  {0x22, "800G-SR4.2;"},
    {0x23, "1.6T-VR8.2;"},     {0x24, "1.6T-SR8.2;"},
};

constexpr TextRow kSingleModeMedia[] = {
    {0x17, "200GBASE-DR4;"},   {0x18, "200GBASE-FR4;"},   {0x19, "200GBASE-LR4;"},   {0x41, "200GBASE-ER4;"},
    {0x1A, "400GBASE-FR8;"},   {0x1B, "400GBASE-LR8;"},   {0x42, "400GBASE-ER8;"},   {0x1C, "400GBASE-DR4;"},
    {0x55, "400GBASE-DR4-2;"}, {0x43, "400GBASE-LR4-6;"}, {0x1E, "400G-LR4-10 MSA Spec;"},
    {0x4D, "400GBASE-ZR;"},    {0x56, "800GBASE-DR8;"},   {0x57, "800GBASE-DR8-2;"},
};

template <size_t N>
const char* lookup(const TextRow (&table)[N], uint8_t code) {
    // An unlisted code gives null, and the callers choose the fallback: the host step writes
    // "UNKNOWN", the media step empties the text.
    for (const auto& row : table) {
        if (row.code == code) return row.text;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// The refresh reads the serial number alone (page 00h bytes 166-181), as
// the serial-number slot takes it from the start of the image.
int qsfp_dd_cmis_format_serial_number_handler(SffArgStruct* arg) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    arg->search_offset = 166;
    arg->data_offset = 0;
    arg->len = 16;
    return OPTICMOD_OK;
}

// Every decoder reads fixed positions of the whole image, refreshes too.
int qsfp_dd_cmis_format_search_info_handler(SffArgStruct* arg) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    arg->search_offset = 0;
    // A length of 0 asks the module for its own length, so the next read covers the whole image.
    arg->len = 0;
    return OPTICMOD_OK;
}

int qsfp_dd_cmis_get_vendor_name(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    // Page 00h follows the lower page directly, so its byte numbers are image positions as they
    // stand and need no conversion through page().
    const int result = opticmod::copyImageText(arg, 129, 16, text, size);
    if (result == 0) SFF_LOG(SFF_LOG_DEBUG, "qsfp-dd-cmis get vendor name . ret: %s", text);
    return result;
}

int qsfp_dd_cmis_get_part_number(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    const int result = opticmod::copyImageText(arg, 148, 16, text, size);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "qsfp-dd-cmis get part number failed. ret: %d", result);
        return result;
    }
    SFF_LOG(SFF_LOG_DEBUG, "qsfp-dd-cmis get part number: %s.", text);
    return OPTICMOD_OK;
}

int qsfp_dd_cmis_get_serial_number(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    // On a refresh data_offset is the position itself, not an addition to 166. After the serial
    // number handler it is 0, where the 16 bytes read alone begin.
    const long pos = isRefresh(arg) ? static_cast<long>(arg->data_offset) : 166;
    const int result = opticmod::copyImageText(arg, pos, 16, text, size);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "qsfp get serial number failed, ret: %d", result);
        return result;
    }
    SFF_LOG(SFF_LOG_DEBUG, "qsfp get serial number: %s.", text);
    return OPTICMOD_OK;
}

// The count is the low half of byte 88, so 0x84 gives 4. The field can hold up to 15, more than
// the 8 elements of the per-channel arrays.
int qsfp_dd_cmis_get_channel_number(SffArgStruct* arg, uint32_t* channels) {
    if (arg == nullptr || channels == nullptr) return OPTICMOD_ERR_NULL;
    *channels = arg->data[88] & 0x0Fu;
    return OPTICMOD_OK;
}

int qsfp_dd_cmis_get_manufacture_date(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    return opticmod::copyImageText(arg, 182, 8, text, size);
}

int qsfp_dd_get_host_eletrical_interface(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (text == nullptr) return OPTICMOD_ERR_FORMAT;
    const char* host = lookup(kHostInterfaces, arg->data[86]);
    if (opticmod::writeText(text, size, host != nullptr ? host : "UNKNOWN") != 0) return OPTICMOD_ERR_FORMAT;
    SFF_LOG(SFF_LOG_DEBUG, "qsfp-dd-get host eletrical interface: %s.", text);
    return OPTICMOD_OK;
}

// Appends to what the host step left in text, so it must run second. Host code 0x11 with media
// type 0x01 and code 0x10 gives "400GAUI-8 C2M;400GBASE-SR8;". Media types other than 0x01 and
// 0x02 are an error, which makes the whole transceiver slot fail.
int qsfp_dd_get_module_media_interface(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (text == nullptr) return OPTICMOD_ERR_APPEND;
    const uint8_t mediaType = arg->data[85], code = arg->data[87];
    if (mediaType != 0x01 && mediaType != 0x02) return OPTICMOD_ERR_CMIS_MEDIA_TYPE;
    const char* media = mediaType == 0x01 ? lookup(kMultimodeMedia, code) : lookup(kSingleModeMedia, code);
    if (media == nullptr && code == 0x00) media = "Undefined";
    // An unlisted code other than 0 clears the whole buffer, the host text included, and still
    // counts as success; the caller sees an empty string.
    if (media == nullptr) {
        std::memset(text, 0, size);
        return OPTICMOD_OK;
    }
    return opticmod::appendText(text, size, media);
}

int qsfp_dd_cmis_get_transceiver(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (qsfp_dd_get_host_eletrical_interface(arg, text, size) != 0) return OPTICMOD_ERR_CMIS_HOST;
    if (qsfp_dd_get_module_media_interface(arg, text, size) != 0) return OPTICMOD_ERR_CMIS_MEDIA;
    SFF_LOG(SFF_LOG_DEBUG, "qsfp-dd-get transceiver_type: %s.", text);
    return OPTICMOD_OK;
}

int qsfp_dd_cmis_get_wavelength(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    return opticmod::qsfpWavelengthText(page(arg, kPage01, 138), text, size);
}

int qsfp_dd_cmis_get_medium_mode(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (text == nullptr) return OPTICMOD_ERR_FORMAT;
    // These bytes give the supported link length per fibre type, 132 for single-mode and 133 to
    // 136 for multimode. The first non-zero one decides, so single-mode wins when both are
    // present, and all zeros end in OPTICMOD_ERR_MEDIUM.
    for (int n = 132; n <= 136; ++n) {
        if (*page(arg, kPage01, n) == 0) continue;
        const int result = opticmod::writeText(text, size, n == 132 ? "SM" : "MM");
        if (result == 0) SFF_LOG(SFF_LOG_DEBUG, "qsfp-dd-cmis get medium_mode: %s.", text);
        return result;
    }
    return OPTICMOD_ERR_MEDIUM;
}

int qsfp_dd_cmis_get_item(SffArgStruct* arg, char* text, uint32_t size) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    const int result = opticmod::decodeItem(arg, kPage03 + 16, text, size);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "qsfp-dd-cmis get item failed. ret: %d", result);
        return result;
    }
    SFF_LOG(SFF_LOG_WARN, "qsfp-dd-cmis get item, which is: %s", text);
    return OPTICMOD_OK;
}

int qsfp_dd_cmis_get_diag_value(SffArgStruct* arg, SffDiagValueStr* values) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (values == nullptr) return OPTICMOD_ERR_COPY;
    const uint8_t* d = arg->data;
    values->support_flag = 1;
    // Temperature is signed in steps of 1/256 degree: 0x1980 gives 25.5 and 0xFF00 gives -1.
    // Voltage is unsigned in steps of 100 microvolts, so 33000 gives 3.3.
    values->temp[0] = be16s(d + 14) / 256.0;
    values->vcc[0] = be16(d + 16) / 10000.0;
    // All eight elements are filled whatever the channel count says. A bias step is 2
    // microamperes, so 3500 gives 7 mA; a power step is 0.1 microwatt, so 5000 gives 0.5 mW.
    for (int lane = 0; lane < SFF_MAX_CHANNEL_NUM; ++lane) {
        values->tx_bias[lane] = be16(page(arg, kPage11, 170 + 2 * lane)) / 500.0;
        values->tx_power[lane] = be16(page(arg, kPage11, 154 + 2 * lane)) / 10000.0;
        values->rx_power[lane] = be16(page(arg, kPage11, 186 + 2 * lane)) / 10000.0;
    }
    return OPTICMOD_OK;
}

int qsfp_dd_cmis_get_diag_thresholds(SffArgStruct* arg, SffDiagThresStr* thresholds) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (thresholds == nullptr) return OPTICMOD_ERR_COPY;
    // A refresh leaves the caller's thresholds and support flag untouched, so this test has to
    // come before the flat-memory branch, which writes the flag.
    if (isRefresh(arg)) return OPTICMOD_OK;
    if (flatMemory(arg)) {
        thresholds->support_flag = 0;
        SFF_LOG(SFF_LOG_DEBUG, "This QSFP-DD-CMIS sff doesn't support threshold, flag is %d.", 0);
        return OPTICMOD_OK;
    }
    thresholds->support_flag = 1;
    // The groups lie eight bytes apart, room for four 16-bit limits. The divisors equal those in
    // the diagnostic values slot, which keeps readings and limits in the same units. Transmit
    // power precedes bias on the page, the reverse of the record's order.
    opticmod::fillThresholdGroup(page(arg, kPage02, 128), thresholds->temp_threshold, true, 256.0);
    opticmod::fillThresholdGroup(page(arg, kPage02, 136), thresholds->vcc_threshold, false, 10000.0);
    opticmod::fillThresholdGroup(page(arg, kPage02, 176), thresholds->tx_power_threshold, false, 10000.0);
    opticmod::fillThresholdGroup(page(arg, kPage02, 184), thresholds->tx_bias_threshold, false, 500.0);
    opticmod::fillThresholdGroup(page(arg, kPage02, 192), thresholds->rx_power_threshold, false, 10000.0);
    return OPTICMOD_OK;
}

int qsfp_dd_cmis_get_diag_status(SffArgStruct* arg, uint32_t words[SFF_DIAG_STATUS_WORDS]) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (words == nullptr) return OPTICMOD_ERR_COPY;
    // Clearing first makes the flat-memory return report word 0 as 0, meaning no support, with no
    // flag set for any lane.
    std::memset(words, 0, sizeof(uint32_t) * SFF_DIAG_STATUS_WORDS);
    if (flatMemory(arg)) {
        SFF_LOG(SFF_LOG_DEBUG, "This QSFP-DD-CMIS sff doesn't support alarm and warning flags,ret is %d.", 0);
        return OPTICMOD_OK;
    }
    const uint8_t b9 = arg->data[9];
    uint32_t module = 0;
    // Alarms land in bits 4 to 7 and the matching warnings 16 bits higher: a byte 9 of 0x05 gives
    // 0x00800080. These flags concern the whole module, so they are repeated in every lane's word.
    module |= bit(b9, 0) << 7 | bit(b9, 1) << 6 | bit(b9, 2) << 23 | bit(b9, 3) << 22;
    module |= bit(b9, 4) << 5 | bit(b9, 5) << 4 | bit(b9, 6) << 21 | bit(b9, 7) << 20;
    // Page 11h flag bytes and the status bit each lane's bit lands on.
    static const struct {
        int byte;
        int statusBit;
    } kLaneFlags[] = {
        {135, 11}, {139, 1},  {140, 0},  {141, 17}, {142, 16}, {143, 3}, {144, 2}, {145, 19},
        {146, 18}, {147, 10}, {149, 9},  {150, 8},  {151, 25}, {152, 24},
    };
    words[0] = 1;
    // Bit n of a page 11h flag byte belongs to lane n, counted from 0, and goes to word n + 1. If
    // byte 149 is 0x04, words[3] gets bit 9, which is 0x200.
    for (int lane = 0; lane < SFF_MAX_CHANNEL_NUM; ++lane) {
        uint32_t word = module;
        for (const auto& flag : kLaneFlags) word |= bit(*page(arg, kPage11, flag.byte), lane) << flag.statusBit;
        words[1 + lane] = word;
    }
    return OPTICMOD_OK;
}

}  // extern "C"

// The slots are matched by position. Several share one signature, so swapping two of them would
// still compile and put texts into the wrong fields.
const SffFuncOps g_qsfp_cmis_dd_func_ops = {
    qsfp_dd_cmis_format_serial_number_handler, qsfp_dd_cmis_format_search_info_handler,
    qsfp_dd_cmis_get_vendor_name,              qsfp_dd_cmis_get_part_number,
    qsfp_dd_cmis_get_serial_number,            qsfp_dd_cmis_get_channel_number,
    qsfp_dd_cmis_get_manufacture_date,         qsfp_dd_cmis_get_transceiver,
    qsfp_dd_cmis_get_wavelength,               qsfp_dd_cmis_get_medium_mode,
    qsfp_dd_cmis_get_item,                     qsfp_dd_cmis_get_diag_value,
    qsfp_dd_cmis_get_diag_thresholds,          qsfp_dd_cmis_get_diag_status,
};
