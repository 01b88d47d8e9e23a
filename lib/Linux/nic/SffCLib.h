// The agent's one road into the optical-module library (lib64/libopticmod.so
// below the install root): the fixed records that cross to it, mirrored
// field by field, the driver tables, and six calls. The library is loaded
// once, when the Ethernet area registers its models, and called without a
// lock; every call works on records of its own.
//
// Texts go into zero-filled byte fields without a terminator of their own.
// A name of 16 bytes or more, or an EEPROM text of 2048 or more, would fill
// its field to the last byte: such a text never reaches the library.
#pragma once

#include "lib/Linux/nic/BoreaCorvet.h"
#include "lib/common/foundation/values/Result.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

inline constexpr size_t SFF_VENDOR_LEN = 32;
inline constexpr size_t SFF_MODULE_MAX_LEN = 896;
inline constexpr size_t SFF_LONG_STRING_LEN = 16;
inline constexpr size_t SFF_SHORT_STRING_LEN = 8;
inline constexpr size_t SFF_TRANSCE_TYPE_MAX = 4;
inline constexpr size_t DEV_NAME_LEN = 16;
inline constexpr size_t SFF_MAX_CHAANEL_NUM = 8;
inline constexpr size_t SFF_DIAG_AW_TYPE = 4;
inline constexpr size_t SFF_EEPROM_LEN = 2048;
inline constexpr uint8_t GET_FULL_EEPROM = 0;
inline constexpr uint8_t GET_PART_EEPROM = 1;

struct SffDiagValueStr {
    uint32_t support_flag;
    double temp[SFF_MAX_CHAANEL_NUM];
    double vcc[SFF_MAX_CHAANEL_NUM];
    double tx_bias[SFF_MAX_CHAANEL_NUM];
    double tx_power[SFF_MAX_CHAANEL_NUM];
    double rx_power[SFF_MAX_CHAANEL_NUM];
};

struct SffDiagThresStr {
    uint32_t support_flag;
    double temp_threshold[SFF_DIAG_AW_TYPE];
    double vcc_threshold[SFF_DIAG_AW_TYPE];
    double tx_bias_threshold[SFF_DIAG_AW_TYPE];
    double tx_power_threshold[SFF_DIAG_AW_TYPE];
    double rx_power_threshold[SFF_DIAG_AW_TYPE];
};

struct EthDevName {
    int8_t dev_name[DEV_NAME_LEN];
};

struct EthPortInfoStr {
    int8_t dev_name[DEV_NAME_LEN];
    uint8_t support_sff;
    uint32_t support_speed;
};

struct CorvetInfoStruct {
    int8_t dev_name[DEV_NAME_LEN];
    int8_t drv_name[DEV_NAME_LEN];
    int8_t card_name[DEV_NAME_LEN];
    int8_t port_name[DEV_NAME_LEN];
    int8_t tool_name[DEV_NAME_LEN];
};

struct FCInfoStruct {
    int8_t drv_name[DEV_NAME_LEN];
    int8_t port_name[DEV_NAME_LEN];
    int8_t eeprom_data[SFF_EEPROM_LEN];
};

struct SffTypeStruct {
    int8_t dev_name[DEV_NAME_LEN];
    int8_t drv_name[DEV_NAME_LEN];
    int8_t dev_type[DEV_NAME_LEN];
    uint32_t type;
};

struct SffArgStruct {
    SffTypeStruct sff_type;
    uint8_t flag;
    uint8_t add_search_flag;
    uint32_t support_curr_flag;
    uint32_t support_aw_flag;
    uint32_t search_offset;
    uint32_t data_offset;
    uint32_t len;
    uint32_t speed;
    uint8_t data[SFF_MODULE_MAX_LEN];
};

struct SffInfoStruct {
    EthDevName dev_name;
    int8_t drv_name[DEV_NAME_LEN];
    int8_t dev_type[DEV_NAME_LEN];
    uint8_t support_sff;
    uint32_t support_speed;
    uint32_t eeprom_length;
    int8_t vendor_name[SFF_VENDOR_LEN];
    int8_t part_number[SFF_VENDOR_LEN];
    int8_t serial_number[SFF_VENDOR_LEN];
    uint32_t channel_number;
    int8_t manufacture_date[SFF_VENDOR_LEN];
    uint32_t speed;
    uint32_t extern_code;
    int8_t transceive_type[64];
    int8_t wavelength[SFF_SHORT_STRING_LEN];
    int8_t medium_mode[SFF_SHORT_STRING_LEN];
    int8_t sff_item[SFF_VENDOR_LEN];
    uint32_t support_flag;
    uint32_t sff_diag_status[SFF_MAX_CHAANEL_NUM];
    SffDiagValueStr sff_diag_curr;
    SffDiagThresStr sff_diag_thres;
};

static_assert(sizeof(SffDiagValueStr) == 328 && offsetof(SffDiagValueStr, temp) == 8 &&
              offsetof(SffDiagValueStr, rx_power) == 264);
static_assert(sizeof(SffDiagThresStr) == 168 && offsetof(SffDiagThresStr, vcc_threshold) == 40 &&
              offsetof(SffDiagThresStr, rx_power_threshold) == 136);
static_assert(sizeof(EthPortInfoStr) == 24 && offsetof(EthPortInfoStr, support_sff) == 16 &&
              offsetof(EthPortInfoStr, support_speed) == 20);
static_assert(sizeof(CorvetInfoStruct) == 80 && offsetof(CorvetInfoStruct, tool_name) == 64);
static_assert(sizeof(FCInfoStruct) == 2080 && offsetof(FCInfoStruct, eeprom_data) == 32);
static_assert(sizeof(SffTypeStruct) == 52 && offsetof(SffTypeStruct, type) == 48);
static_assert(sizeof(SffArgStruct) == 976 && offsetof(SffArgStruct, add_search_flag) == 53 &&
              offsetof(SffArgStruct, support_curr_flag) == 56 && offsetof(SffArgStruct, len) == 72 &&
              offsetof(SffArgStruct, data) == 80);
static_assert(sizeof(SffInfoStruct) == 848 && offsetof(SffInfoStruct, support_sff) == 48 &&
              offsetof(SffInfoStruct, eeprom_length) == 56 && offsetof(SffInfoStruct, channel_number) == 156 &&
              offsetof(SffInfoStruct, transceive_type) == 200 && offsetof(SffInfoStruct, support_flag) == 312 &&
              offsetof(SffInfoStruct, sff_diag_status) == 316 && offsetof(SffInfoStruct, sff_diag_curr) == 352 &&
              offsetof(SffInfoStruct, sff_diag_thres) == 680);

// One Fibre Channel port with its module EEPROM as hex text.
struct FCInfo {
    std::string driverName;
    std::string portName;
    std::string eepromData;
};

// A decoded module, or none when the call was refused before the library.
struct SffInfoResult {
    int code = -1;
    std::optional<SffInfoStruct> info;
};

class SffCLib {
public:
    static constexpr std::string_view LIBRARY_PATH = "lib64/libopticmod.so";
    // The code of a text that does not fit its field.
    static constexpr int NAME_TOO_LONG = -1303;
    // The code of a call made before the library was loaded.
    static constexpr int NOT_LOADED = -1;

    // Drivers whose modules are read whole on every refresh.
    static const std::map<std::string, uint8_t, std::less<>>& FullDataDriversList();
    // The library reads modules through two driver paths only.
    static const std::map<std::string, std::string, std::less<>>& SpeciaDriversList();
    static std::string libraryDriverName(const std::string& driverName);

    // Loads the library below the install root unless it is loaded; false
    // when it cannot be (missing file, wrong format, missing export).
    static bool load();
    static bool loaded();

    static EthPortInfoStr libEthPortGetAllInfo(const std::string& devName);
    // [code, module type text or null].
    static ResultPair libOpticModGetType(const std::string& devName, const std::string& drvName = "ixgbe");
    // [-1, ""] without a record, and the library is not called.
    static ResultPair libCorvetSffGetType(const std::optional<CorvetInfo>& info);
    static SffInfoResult libOpticModGetInfo(const std::string& devName, const std::string& drvName = "ixgbe",
                                            const SffInfoStruct* previous = nullptr,
                                            const std::optional<std::string>& typeText = std::nullopt);
    static SffInfoResult libCorvetSffGetInfo(const std::optional<CorvetInfo>& info);
    static SffInfoResult libFCSffGetInfo(const std::optional<FCInfo>& info);

    // The request of libOpticModGetInfo; false when a name does not fit.
    static bool initSffArg(SffArgStruct& arg, const std::string& devName, const std::string& drvName,
                           const SffInfoStruct* previous, const std::optional<std::string>& typeText);
    static bool initCorvetInfo(CorvetInfoStruct& record, const CorvetInfo& info);
    static bool initFCInfo(FCInfoStruct& record, const FCInfo& info);

    // A field read back as text: bytes up to the first zero, high-bit bytes
    // skipped, blanks trimmed; none when empty.
    template <size_t N>
    static std::optional<std::string> fieldText(const int8_t (&field)[N]) {
        return fieldText(field, N);
    }
    static std::optional<std::string> fieldText(const int8_t* field, size_t size);
    // Copies the text into the zero-filled field; false (field left zero)
    // when it would fill the field to its last byte.
    static bool copyText(int8_t* field, size_t size, std::string_view text);
};

}  // namespace kelo::Linux
