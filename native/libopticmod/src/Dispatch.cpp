// Module type detection, the family and driver tables, the decode sequence,
// the entry points and the helpers the decoders share.
#include "native/libopticmod/src/Internal.h"

#include <cstring>

namespace {

// Turns a driver name, a tool's output or a hex dump into a decoded description of an optical
// module. Image byte 0 gives a type text, the text a family, and the family a table of decoders
// that fill the result. The ethtool route reads in stages over one socket, re-aiming the shared
// request before a read; the other two fill the image once and, for full information, set flag,
// which makes a reader return without fetching. The full-information calls end in
// sff_execute_handler_get_info, so the image must be in place by then.
struct IdentifierRow {
    uint8_t identifier;
    const char* text;
};
constexpr IdentifierRow kIdentifiers[] = {
    {0x00, "UNKNOWN"}, {0x03, "SFP/SFP+/SFP28"}, {0x0B, "DWDM-SFP/SFP+"}, {0x0C, "QSFP"},
    {0x0D, "QSFP+"},   {0x11, "QSFP28"},         {0x17, "microQSFP"},     {0x1E, "QSFP-CMIS"},
};

struct FamilyRow {
    uint32_t family;
    const SffFuncOps* ops;
};
const FamilyRow g_sff_type_map_table[] = {
    {SFF_FAMILY_SFP, &g_sfp_func_ops},
    {SFF_FAMILY_QSFP, &g_qsfp_func_ops},
    {SFF_FAMILY_CMIS, &g_qsfp_cmis_dd_func_ops},
};

struct DriverRow {
    const char* name;
    SffReadFunc read;
};
// readFuncOf looks for a row's name inside the driver's name and takes the first hit, so "ixgbevf"
// also finds the "ixgbe" row. Keep this in mind when adding a short name.
const DriverRow g_drv_map_table[] = {
    {"ixgbe", ixgbe_get_sff_data},
    {"ice", ixgbe_get_sff_data},
};

SffReadFunc readFuncOf(const char* driver) {
    for (const auto& row : g_drv_map_table) {
        if (std::strstr(driver, row.name) != nullptr) return row.read;
    }
    return nullptr;
}

struct TextRow {
    uint8_t code;
    const char* text;
};
// Extended compliance codes; QSFP takes the first 34 rows.
constexpr TextRow kExtendedCompliance[] = {
    {0x00, "Unspecified;"},
    {0x05, "100GBASE-SR10;"},
    {0x06, "100G CWDM4 MSA with FEC;"},
    {0x07, "100G PSM4 Parallel SMF;"},
    {0x09, "100G CWDM4 MSA without FEC;"},
    {0x0C, "25GBASE-CR CA-S;"},
    {0x0D, "25GBASE-CR CA-N;"},
    {0x10, "40GBASE-ER4;"},
    {0x11, "4X10GBASE-SR;"},
    {0x12, "40G PSM4 Parallel SMF;"},
    {0x16, "10GBASE-T;"},
    {0x17, "100G CLR4;"},
    {0x1A, "100GE-DWDM2;"},
    {0x1B, "100G 1550nm WDM;"},
    {0x1C, "10GBASE-T Short Reach;"},
    {0x1F, "40G SWDM4;"},
    {0x20, "100G SWDM4;"},
    {0x21, "100G PAM4 BiDi;"},
    {0x22, "100G CWDM4;"},
    {0x25, "100GBASE-DR;"},
    {0x26, "100G-FR; 100GBASE-FR1;"},
    {0x27, "100G-LR; 100GBASE-LR1;"},
    {0x28, "100GBASE-SR;"},
    {0x29, "100GBASE-SR;"},
    {0x2A, "100GBASE-FR1;"},
    {0x2B, "100GBASE-LR1;"},
    {0x2C, "100G-LR1-20 MSA, CAUI-4 (no FEC);"},
    {0x2D, "100G-LR1-20 MSA, CAUI-4 (no FEC);"},
    {0x2E, "100G-ER1-40 MSA, CAUI-4 (no FEC);"},
    {0x2F, "100G-LR1-20 MSA;"},
    {0x34, "100G-ER1-30 MSA;"},
    {0x35, "100G-ER1-40 MSA;"},
    {0x37, "10GBASE-BR;"},
    {0x38, "25GBASE-BR;"},
    {0x7F, "256GFC-SW4;"},
    {0x80, "64GFC;"},
    {0x81, "128GFC;"},
};
// Row position matters as well as row count. QSFP lookups stop after 34 rows, so they reach 0x38
// but not 0x7F, 0x80 or 0x81; a row inserted further up would push 0x38 out of their reach.
static_assert(sizeof kExtendedCompliance / sizeof kExtendedCompliance[0] == opticmod::EXT_ROWS_SFP);

struct SpeedClassText {
    uint8_t code;
    const char* fast;  // above 40000 Mb/s
    const char* slow;
};
constexpr SpeedClassText kSpeedClassTexts[] = {
    {0x01, "100G AOC", "25GAUI C2M AOC"},
    {0x02, "100GBASE-SR4", "25GBASE-SR"},
    {0x03, "100GBASE-LR4", "25GBASE-LR"},
    {0x04, "100GBASE-ER4", "25GBASE-ER"},
    {0x08, "100G ACC (Active Copper Cable)", "25GAUI C2M ACC"},
    {0x0B, "100GBASE-CR4", "25GBASE-CR CA-L"},
    {0x18, "100GAOC", "25GAUI C2M AOC"},
    {0x19, "100GACC", "25GAUI C2M ACC"},
};
// In Mb/s, and compared with a strict greater-than: code 0x02 gives "100GBASE-SR4" at 100000, but
// "25GBASE-SR" at 25000 and at exactly 40000.
constexpr uint32_t kSpeedClassLimit = 40000;

// Writes the identifier text of image byte 0, cut to the buffer.
int writeIdentifier(const SffArgStruct* arg, char* type, uint32_t size) {
    if (size == 0) return OPTICMOD_ERR_NULL;
    // A count of size - 1 leaves a byte for the terminator, so a long text is cut instead of
    // refused: "QSFP28" in a 5-byte buffer becomes "QSFP". A size of 0 is turned away above
    // because the subtraction would wrap.
    const int copied = strncpy_s(type, size, opticmod::identifierText(arg->data[0]), size - 1);
    return copied == 0 ? OPTICMOD_OK : OPTICMOD_ERR_FORMAT;
}

void closeHandle(SffEthtoolHandle* handle) { close_socket(&handle->sock_fd); }

}  // namespace

namespace opticmod {

const uint8_t* imageArea(const SffArgStruct* arg, long pos, size_t count) {
    // The sign is tested before the cast, because a negative pos becomes a huge unsigned number
    // that can wrap back into range: -1 with a count of 16 would come out as 15. An area ending
    // exactly at SFF_MODULE_MAX_LEN is inside.
    if (pos < 0 || static_cast<size_t>(pos) + count > SFF_MODULE_MAX_LEN) return nullptr;
    return arg->data + pos;
}

int copyImageText(const SffArgStruct* arg, long pos, size_t count, char* text, uint32_t size) {
    const uint8_t* area = imageArea(arg, pos, count);
    if (area == nullptr || text == nullptr || size == 0) return OPTICMOD_ERR_COPY;
    const size_t length = fieldLength(reinterpret_cast<const char*>(area), count);
    // The terminator needs a byte too, so 14 characters fit a size of 15 but not of 14. The field
    // is emptied on this failure, so the caller finds no older text in it.
    if (length >= size) {
        text[0] = '\0';
        return OPTICMOD_ERR_COPY;
    }
    std::memcpy(text, area, length);
    text[length] = '\0';
    return OPTICMOD_OK;
}

int writeText(char* field, uint32_t size, const char* text) {
    return strcpy_s(field, size, text) == 0 ? OPTICMOD_OK : OPTICMOD_ERR_FORMAT;
}

int appendText(char* field, uint32_t size, const char* text) {
    return strcat_s(field, size, text) == 0 ? OPTICMOD_OK : OPTICMOD_ERR_APPEND;
}

const char* identifierText(uint8_t identifier) {
    for (const auto& row : kIdentifiers) {
        if (row.identifier == identifier) return row.text;
    }
    return "RESERVED";
}

uint32_t familyOfType(const char* type) {
    // The tests run from the narrowest text to the widest, because "QSFP-CMIS" contains "QSFP" and
    // that contains "SFP". The other way round, a CMIS or QSFP module would be taken for an SFP
    // one. "microQSFP" lands in the QSFP family by the same rule.
    if (std::strstr(type, "QSFP-CMIS") != nullptr) return SFF_FAMILY_CMIS;
    if (std::strstr(type, "QSFP") != nullptr) return SFF_FAMILY_QSFP;
    if (std::strstr(type, "SFP") != nullptr) return SFF_FAMILY_SFP;
    return SFF_FAMILY_UNKNOWN;
}

const SffFuncOps* opsOfFamily(uint32_t family) {
    for (const auto& row : g_sff_type_map_table) {
        if (row.family == family) return row.ops;
    }
    return nullptr;
}

const char* extendedComplianceText(uint8_t code, size_t rows) {
    for (size_t i = 0; i < rows && i < EXT_ROWS_SFP; ++i) {
        if (kExtendedCompliance[i].code == code) return kExtendedCompliance[i].text;
    }
    return nullptr;
}

// The check sum is stored with its high byte first. A block that does not check out counts as no
// item, not as a failure: the caller gets empty text and OPTICMOD_OK, and its error total stays
// undisturbed.
int decodeItem(const SffArgStruct* arg, long pos, char* text, uint32_t size) {
    const uint8_t* area = imageArea(arg, pos, 16);
    if (area == nullptr || text == nullptr || size == 0) return OPTICMOD_ERR_FORMAT;
    const uint32_t stored = be16(area + 14);
    // The check sum comes back as a 32-bit complement, so the mask cuts it to the stored width.
    // Fourteen bytes of 0x41 add up to 910 (0x038E); the complement is 0xFFFFFC71, and the block
    // must hold FC 71 to match.
    const uint32_t computed = sff_get_item_check_sum(area, 14) & 0xFFFFu;
    SFF_LOG(SFF_LOG_DEBUG, "Read check sum:(%x), calculated check sum:(%x).", stored, computed);
    text[0] = '\0';
    if (stored != computed || stored == 0) {
        SFF_LOG(SFF_LOG_DEBUG, "Invalid item check sum.");
        return OPTICMOD_OK;
    }
    return copyImageText(arg, pos, 14, text, size) == 0 ? OPTICMOD_OK : OPTICMOD_ERR_FORMAT;
}

}  // namespace opticmod

// A decoder that fails does not stop the ones after it. The results are added up, so a non-zero
// return is a total that need not equal one error code, and out may then be partly filled.
int sff_execute_handler_get_info(SffInfoStruct* out, const SffFuncOps* ops, SffArgStruct arg) {
    const int valueResult = ops->get_diag_value(&arg, &out->sff_diag_curr);
    // Word 0 carries the support flags and the words after it the alarm and warning states, so the
    // copy below starts at word 1. Starting from zero keeps words the decoder leaves alone from
    // showing stack contents.
    uint32_t words[SFF_DIAG_STATUS_WORDS] = {0};
    const int statusResult = ops->get_diag_status(&arg, words);
    out->support_flag = words[0];
    if (memcpy_s(out->sff_diag_status, sizeof out->sff_diag_status, words + 1, sizeof out->sff_diag_status) != 0)
        SFF_LOG(SFF_LOG_WARN, "memcpy sff diag alarm warning failed.");
    // On a refresh the remaining fields of out stay as the caller passed them; the serial number
    // has been read by sff_get_all_info beforehand.
    if (opticmod::isRefresh(&arg)) return valueResult + statusResult;

    int sum = 0;
    sum += ops->get_serial_number(&arg, out->serial_number, sizeof out->serial_number);
    sum += ops->get_vendor_name(&arg, out->vendor_name, sizeof out->vendor_name);
    sum += ops->get_part_number(&arg, out->part_number, sizeof out->part_number);
    sum += ops->get_channel_number(&arg, &out->channel_number);
    sum += ops->get_manufacture_date(&arg, out->manufacture_date, sizeof out->manufacture_date);
    sum += ops->get_transceiver(&arg, out->transceive_type, sizeof out->transceive_type);
    out->speed = arg.speed;
    out->extern_code = arg.data[192];
    SFF_LOG(SFF_LOG_DEBUG, "Copy extern code to sff info. Extern code: %d, data[192]: %d, speed: %d",
            static_cast<int>(out->extern_code), arg.data[192], static_cast<int>(out->speed));
    sum += ops->get_wavelength(&arg, out->wavelength, sizeof out->wavelength);
    sum += ops->get_medium_mode(&arg, out->medium_mode, sizeof out->medium_mode);
    sum += ops->get_item(&arg, out->sff_item, sizeof out->sff_item);
    out->eeprom_length = arg.len;
    sum += ops->get_diag_thresholds(&arg, &out->sff_diag_thres);
    return sum;
}

extern "C" {

// Adds the bytes in 32 bits and inverts the total. A count of 0 gives 0xFFFFFFFF, while null data
// gives 0.
uint32_t sff_get_item_check_sum(const uint8_t* data, uint32_t count) {
    if (data == nullptr) {
        SFF_LOG(SFF_LOG_ERROR, "Invallid null data to calculate item check sum.");
        return 0;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += data[i];
    return ~sum;
}

int sff_transceiver_filter(char* text, uint8_t code, uint32_t rate, uint32_t size) {
    if (text == nullptr) return OPTICMOD_ERR_FORMAT;
    // A code without a row is not an error: it leaves "UNKNOWN;" in text and returns OPTICMOD_OK.
    const char* chosen = "UNKNOWN";
    for (const auto& row : kSpeedClassTexts) {
        if (row.code == code) chosen = rate > kSpeedClassLimit ? row.fast : row.slow;
    }
    if (sprintf_s(text, size, "%s;", chosen) < 0) return OPTICMOD_ERR_FORMAT;
    return OPTICMOD_OK;
}

int sff_get_type(SffReadFunc read, SffArgStruct* arg, char* type, uint32_t size, SffEthtoolHandle handle) {
    if (arg == nullptr || type == nullptr || read == nullptr) return OPTICMOD_ERR_NULL;
    if (size > 0 && type[0] != '\0') return OPTICMOD_OK;  // the caller's type stands
    // The caller's offset and length are overwritten for this short read, so the request has to be
    // set up again before the image proper is fetched.
    arg->search_offset = 0;
    arg->len = 1;
    // An exact match, unlike the search in readFuncOf: the length test keeps out longer names that
    // begin with "ice". The type still comes from byte 0 alone.
    if (opticmod::fieldLength(arg->sff_type.drv_name, SFF_NAME_LEN) == 3 &&
        std::strncmp(arg->sff_type.drv_name, "ice", 3) == 0) {
        arg->len = 9;
        SFF_LOG(SFF_LOG_DEBUG, "The driver is ice, change the sff_arg_data length to 9.");
    }
    const int read_result = read(arg, handle);
    if (read_result != 0) return read_result;
    return writeIdentifier(arg, type, size);
}

// Needs the image already in arg, as it does no read. Unlike sff_get_type it overwrites whatever
// type holds.
int corvet_sff_get_type(const SffArgStruct* arg, char* type, uint32_t size) {
    if (arg == nullptr || type == nullptr) return OPTICMOD_ERR_NULL;
    SFF_LOG(SFF_LOG_DEBUG, "data[SFF_ID_OFFSET]:%d.", arg->data[0]);
    return writeIdentifier(arg, type, size);
}

int sff_get_dev_type(const char* drv_name, const char* dev_name, char* type, uint32_t size) {
    if (drv_name == nullptr || dev_name == nullptr || type == nullptr) return OPTICMOD_ERR_NULL;
    SffArgStruct arg;
    std::memset(&arg, 0, sizeof arg);
    if (opticmod::copyName(arg.sff_type.dev_name, SFF_NAME_LEN, dev_name, SFF_NAME_LEN + 1) != 0 ||
        opticmod::copyName(arg.sff_type.drv_name, SFF_NAME_LEN, drv_name, SFF_NAME_LEN + 1) != 0)
        return OPTICMOD_ERR_NAME;
    const SffReadFunc read = readFuncOf(arg.sff_type.drv_name);
    if (read == nullptr) return OPTICMOD_ERR_DRIVER;
    SffEthtoolHandle handle;
    std::memset(&handle, 0, sizeof handle);
    // Marks the handle as having no socket. The 0 left by memset is a valid descriptor number,
    // which close_socket would go on to close.
    handle.sock_fd = -1;
    const int opened = get_socket_fd(&handle.sock_fd);
    if (opened != 0) return opened;
    const int result = sff_get_type(read, &arg, type, size, handle);
    closeHandle(&handle);
    return result;
}

int sff_get_all_info(SffInfoStruct* out, SffArgStruct* arg) {
    if (out == nullptr || arg == nullptr || arg->sff_type.dev_name[0] == '\0' || arg->sff_type.drv_name[0] == '\0')
        return OPTICMOD_ERR_NULL;
    // dev_type goes along with the names; when it is not empty, sff_get_type below keeps it and
    // does no read.
    if (opticmod::copyName(out->drv_name, SFF_NAME_LEN, arg->sff_type.drv_name, SFF_NAME_LEN) != 0 ||
        opticmod::copyName(out->dev_name, SFF_NAME_LEN, arg->sff_type.dev_name, SFF_NAME_LEN) != 0 ||
        opticmod::copyName(out->dev_type, SFF_NAME_LEN, arg->sff_type.dev_type, SFF_NAME_LEN) != 0)
        return OPTICMOD_ERR_NAME;
    const SffReadFunc read = readFuncOf(out->drv_name);
    if (read == nullptr) return OPTICMOD_ERR_DRIVER;

    SffEthtoolHandle handle;
    std::memset(&handle, 0, sizeof handle);
    handle.sock_fd = -1;
    int result = get_socket_fd(&handle.sock_fd);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "%s create socket fail, ret: %d.", out->dev_name, result);
        return result;
    }
    result = sff_get_type(read, arg, out->dev_type, sizeof out->dev_type, handle);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "%s get sff data handler failed, ret: %d.", out->dev_name, result);
        closeHandle(&handle);
        return result;
    }

    uint32_t family = arg->sff_type.type;
    if (family == SFF_FAMILY_UNKNOWN) {
        // Empty text makes sff_get_type go to the reader, so the family comes from image byte 0
        // and not from a dev_type the caller supplied. A family found here is stored in arg, so a
        // later call with the same request skips this step.
        char type[SFF_NAME_LEN] = "";
        result = sff_get_type(read, arg, type, sizeof type, handle);
        if (result != 0) {
            SFF_LOG(SFF_LOG_WARN, "%s get eeprom data fail, ret: %d.", out->dev_name, result);
            closeHandle(&handle);
            return result;
        }
        family = opticmod::familyOfType(type);
        arg->sff_type.type = family;
    }
    const SffFuncOps* ops = opticmod::opsOfFamily(family);
    if (ops == nullptr) {
        closeHandle(&handle);
        return OPTICMOD_ERR_TYPE;
    }

    // The serial number gets a read of its own, because sff_execute_handler_get_info leaves it out
    // on a refresh. It has to be decoded before the main read below, which replaces arg->data.
    if (opticmod::isRefresh(arg)) {
        ops->format_serial_number(arg);
        result = read(arg, handle);
        if (result == 0) result = ops->get_serial_number(arg, out->serial_number, sizeof out->serial_number);
    }
    // result is still 0 here unless the refresh step failed. A failure in this block goes on to
    // the shared exit below, which closes the socket.
    if (result == 0) {
        result = ops->format_search_info(arg);
        if (result != 0) {
            SFF_LOG(SFF_LOG_DEBUG, "%s format search info failed, ret: %d.", out->dev_name, result);
        } else {
            result = read(arg, handle);
            if (result != 0) SFF_LOG(SFF_LOG_WARN, "%s get sff data handler failed, ret: %d.", out->dev_name, result);
        }
    }
    if (result != 0) {
        closeHandle(&handle);
        SFF_LOG(SFF_LOG_WARN, "%s get eeprom data fail, ret: %d.", out->dev_name, result);
        return result;
    }
    result = sff_execute_handler_get_info(out, ops, *arg);
    closeHandle(&handle);
    return result;
}

int corvet_sff_get_dev_type(const CorvetInfoStruct* info, char* type, uint32_t size) {
    if (info == nullptr || type == nullptr) return OPTICMOD_ERR_NULL;
    SffArgStruct arg;
    // The zeroed flag lets corvet_get_sff_data do its work, and zeroed data means image bytes the
    // tool does not supply read as 0.
    std::memset(&arg, 0, sizeof arg);
    if (opticmod::copyName(arg.sff_type.dev_name, SFF_NAME_LEN, info->dev_name, SFF_NAME_LEN) != 0)
        return OPTICMOD_ERR_NAME;
    const int result = corvet_get_sff_data(info, &arg);
    if (result != 0) return result;
    return corvet_sff_get_type(&arg, type, size);
}

int corvet_sff_get_all_info(const CorvetInfoStruct* info, SffInfoStruct* out) {
    if (info == nullptr || out == nullptr) return OPTICMOD_ERR_NULL;
    SFF_LOG(SFF_LOG_DEBUG, "start get %.*s sff info.", SFF_NAME_LEN, info->dev_name);
    SffArgStruct arg;
    std::memset(&arg, 0, sizeof arg);
    if (opticmod::copyName(out->drv_name, SFF_NAME_LEN, info->drv_name, SFF_NAME_LEN) != 0 ||
        opticmod::copyName(out->dev_name, SFF_NAME_LEN, info->dev_name, SFF_NAME_LEN) != 0 ||
        opticmod::copyName(arg.sff_type.dev_name, SFF_NAME_LEN, info->dev_name, SFF_NAME_LEN) != 0)
        return OPTICMOD_ERR_NAME;
    int result = corvet_get_sff_data(info, &arg);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "%s get sff data failed, ret:%d.", out->dev_name, result);
        return result;
    }
    // Set after the fetch, because corvet_get_sff_data returns at once when flag is not 0. From
    // here on the request is marked as carrying its image.
    arg.flag = 1;
    result = corvet_sff_get_type(&arg, out->dev_type, sizeof out->dev_type);
    if (result != 0) {
        SFF_LOG(SFF_LOG_WARN, "%s get sff type failed, ret:%d.", out->dev_name, result);
        return result;
    }
    const SffFuncOps* ops = opticmod::opsOfFamily(opticmod::familyOfType(out->dev_type));
    if (ops == nullptr) return OPTICMOD_ERR_TYPE;
    return sff_execute_handler_get_info(out, ops, arg);
}

int fc_sff_get_all_info(const FCInfoStruct* info, SffInfoStruct* out) {
    if (info == nullptr || out == nullptr) {
        SFF_LOG(SFF_LOG_ERROR, "fc_info or sff_info NULL pointer.");
        return OPTICMOD_ERR_NULL;
    }
    SFF_LOG(SFF_LOG_DEBUG, "start get %.*s sff info.", SFF_NAME_LEN, info->port_name);
    SffArgStruct arg;
    std::memset(&arg, 0, sizeof arg);
    int result = opticmod::copyName(out->drv_name, SFF_NAME_LEN, info->drv_name, SFF_NAME_LEN);
    // A copy runs if the one before it succeeded, so the log shows the first failure, while the
    // caller gets OPTICMOD_ERR_NAME.
    if (result == 0) result = opticmod::copyName(out->dev_name, SFF_NAME_LEN, info->port_name, SFF_NAME_LEN);
    if (result == 0) result = opticmod::copyName(arg.sff_type.dev_name, SFF_NAME_LEN, info->port_name, SFF_NAME_LEN);
    if (result != 0) {
        SFF_LOG(SFF_LOG_ERROR, "strncpy_s failed, ret:%d.", result);
        return OPTICMOD_ERR_NAME;
    }
    // The text is read within its field, also when the caller filled the
    // field to its last byte.
    char text[SFF_EEPROM_TEXT_LEN + 1];
    const size_t length = opticmod::fieldLength(info->eeprom_data, SFF_EEPROM_TEXT_LEN);
    std::memcpy(text, info->eeprom_data, length);
    text[length] = '\0';
    result = fill_sff_arg_data(&arg, text);
    SFF_LOG(SFF_LOG_DEBUG, "run fill sff arg data result %d.", result);
    if (result != 0) {
        SFF_LOG(SFF_LOG_ERROR, "%s get sff data failed, ret:%d.", out->dev_name, result);
        return result;
    }
    result = corvet_sff_get_type(&arg, out->dev_type, sizeof out->dev_type);
    if (result != 0) {
        SFF_LOG(SFF_LOG_ERROR, "%s get sff type failed, ret:%d.", out->dev_name, result);
        return result;
    }
    // Texts of the plain SFP family pass. The "QSFP" test is needed because that text contains
    // "SFP" too: "DWDM-SFP/SFP+" goes on, while "microQSFP", "UNKNOWN" and "RESERVED" stop here.
    if (std::strstr(out->dev_type, "QSFP") != nullptr || std::strstr(out->dev_type, "SFP") == nullptr) {
        SFF_LOG(SFF_LOG_WARN, "type %s is not supported.", out->dev_type);
        return OPTICMOD_ERR_TYPE;
    }
    arg.flag = 1;
    return sff_execute_handler_get_info(out, &g_sfp_func_ops, arg);
}

}  // extern "C"
