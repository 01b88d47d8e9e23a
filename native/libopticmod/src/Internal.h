// Internals shared by the sources of libopticmod; nothing here is exported.
#pragma once

#include "native/libagentutil/include/agentutil.h"
#include "native/libopticmod/include/opticmod.h"

#include <cstddef>
#include <cstdint>

#define SFF_LOG_MODULE "Sff"
#define SFF_LOG_DEBUG 20
#define SFF_LOG_WARN 30
#define SFF_LOG_ERROR 40

// One line of the "Sff" log: function, source line and -1 first.
#define SFF_LOG(level, format, ...) \
    print_log(SFF_LOG_MODULE, level, 1, "%s,%d(%d) -> " format, __func__, __LINE__, -1, ##__VA_ARGS__)

// The per-family decoder table, in slot order.
struct SffFuncOps {
    int (*format_serial_number)(SffArgStruct*);
    int (*format_search_info)(SffArgStruct*);
    int (*get_vendor_name)(SffArgStruct*, char*, uint32_t);
    int (*get_part_number)(SffArgStruct*, char*, uint32_t);
    int (*get_serial_number)(SffArgStruct*, char*, uint32_t);
    int (*get_channel_number)(SffArgStruct*, uint32_t*);
    int (*get_manufacture_date)(SffArgStruct*, char*, uint32_t);
    int (*get_transceiver)(SffArgStruct*, char*, uint32_t);
    int (*get_wavelength)(SffArgStruct*, char*, uint32_t);
    int (*get_medium_mode)(SffArgStruct*, char*, uint32_t);
    int (*get_item)(SffArgStruct*, char*, uint32_t);
    int (*get_diag_value)(SffArgStruct*, SffDiagValueStr*);
    int (*get_diag_thresholds)(SffArgStruct*, SffDiagThresStr*);
    int (*get_diag_status)(SffArgStruct*, uint32_t*);
};

extern const SffFuncOps g_sfp_func_ops;
extern const SffFuncOps g_qsfp_func_ops;
extern const SffFuncOps g_qsfp_cmis_dd_func_ops;

// Runs the table's decoders on its own copy of the request.
int sff_execute_handler_get_info(SffInfoStruct* out, const SffFuncOps* ops, SffArgStruct arg);

namespace opticmod {

// A field's text, bounded by the field: its length, or the field's size
// when it holds no terminator.
inline size_t fieldLength(const char* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != '\0') ++n;
    return n;
}

// Copies a name of at most size - 1 characters into a field of that size.
int copyName(char* dest, size_t destSize, const char* src, size_t srcSize);

// The count bytes of the image at pos, or null when they do not all lie in it.
const uint8_t* imageArea(const SffArgStruct* arg, long pos, size_t count);

inline uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
inline int16_t be16s(const uint8_t* at) { return static_cast<int16_t>(be16(at)); }
inline uint32_t bit(uint8_t byte, int n) { return (byte >> n) & 1u; }
inline bool isRefresh(const SffArgStruct* arg) { return arg->add_search_flag == 1; }

// One threshold group (high alarm, low alarm, high warning, low warning),
// big-endian pairs at at.
inline void fillThresholdGroup(const uint8_t* at, double* group, bool isSigned, double divisor) {
    for (int i = 0; i < SFF_DIAG_AW_TYPE; ++i) group[i] = (isSigned ? be16s(at + 2 * i) : be16(at + 2 * i)) / divisor;
}

// The image bytes as text, cut at the first NUL; -1304 when out of the image
// or when they do not fit.
int copyImageText(const SffArgStruct* arg, long pos, size_t count, char* text, uint32_t size);

// Writes text from the start of the field, or appends it.
int writeText(char* field, uint32_t size, const char* text);   // 0 or -1300
int appendText(char* field, uint32_t size, const char* text);  // 0 or -1301

// The identifier text of image byte 0, and the family of a type text
// (0 for one that is not supported).
const char* identifierText(uint8_t identifier);
uint32_t familyOfType(const char* type);
const SffFuncOps* opsOfFamily(uint32_t family);

// The extended compliance text of a code among the table's first rows
// (37 for SFP, 34 for QSFP), or null.
const char* extendedComplianceText(uint8_t code, size_t rows);
constexpr size_t EXT_ROWS_SFP = 37;
constexpr size_t EXT_ROWS_QSFP = 34;

// The item code of the user EEPROM at pos (14 bytes and a 16-bit check).
int decodeItem(const SffArgStruct* arg, long pos, char* text, uint32_t size);

// The wavelength text of a QSFP-style field: nominal nm times 20 and the
// tolerance times 200, both big-endian, at at.
int qsfpWavelengthText(const uint8_t* at, char* text, uint32_t size);

// The interface name of a request, bounded.
#define SFF_DEV(arg) SFF_NAME_LEN, (arg)->sff_type.dev_name

}  // namespace opticmod

#ifdef OPTICMOD_TEST_HOOKS
extern "C" {
// Test builds only (target opticmod_testable): the NIC tool's time limit in
// milliseconds; 0 restores the 60 s.
void opticmod_test_set_tool_limit_ms(int milliseconds);
}
#endif
