/* libopticmod: reads the EEPROM of pluggable optical modules (SFP, QSFP,
 * QSFP-DD/CMIS) through ethtool, through the maker's NIC tool or from
 * hexadecimal text, and decodes it into one fixed record.
 *
 * The records are plain C records at natural alignment; the agent's binding
 * mirrors them field by field, so their sizes and offsets are checked below.
 * Every function has C linkage and returns 0 or a negative code (OPTICMOD_*),
 * except where its comment says otherwise. No function keeps state between
 * calls.
 */
#ifndef KELO_OPTICMOD_H
#define KELO_OPTICMOD_H

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SFF_NAME_LEN 16
#define SFF_VENDOR_LEN 32
#define SFF_MODULE_MAX_LEN 896
#define SFF_MAX_CHANNEL_NUM 8
#define SFF_DIAG_AW_TYPE 4 /* high alarm, low alarm, high warning, low warning */
#define SFF_TRANSCEIVE_LEN 64
#define SFF_SHORT_STRING_LEN 8
#define SFF_EEPROM_TEXT_LEN 2048
#define SFF_DIAG_STATUS_WORDS 9 /* support flag, then one word per channel */

/* Module families of SffTypeStruct.type. */
#define SFF_FAMILY_UNKNOWN 0u
#define SFF_FAMILY_SFP 1u
#define SFF_FAMILY_QSFP 2u
#define SFF_FAMILY_CMIS 3u

/* ---- Result codes (a failed ethtool request gives its negated errno) ---- */
#define OPTICMOD_OK 0
#define OPTICMOD_ERR_CLOSED (-1000)      /* descriptor closed; EEPROM length 0 */
#define OPTICMOD_ERR_NULL (-1001)        /* null pointer or empty name */
#define OPTICMOD_ERR_NO_MEMORY (-1003)   /* EEPROM buffer */
#define OPTICMOD_ERR_TOOL_START (-1004)  /* the NIC tool did not start */
#define OPTICMOD_ERR_DRIVER (-1100)      /* driver or access method */
#define OPTICMOD_ERR_LINK (-1102)        /* the port's link settings */
#define OPTICMOD_ERR_TOOL (-1103)        /* the NIC tool failed */
#define OPTICMOD_ERR_COMMAND (-1104)     /* command text missing or not safe to run */
#define OPTICMOD_ERR_FORMAT (-1300)
#define OPTICMOD_ERR_APPEND (-1301)
#define OPTICMOD_ERR_NAME (-1303)        /* a name does not fit */
#define OPTICMOD_ERR_COPY (-1304)
#define OPTICMOD_ERR_BUILD (-1305)       /* the command line does not fit */
#define OPTICMOD_ERR_SOCKET (-1308)
#define OPTICMOD_ERR_CLOSE (-1309)
#define OPTICMOD_ERR_TRANSCEIVER (-1400)
#define OPTICMOD_ERR_MEDIUM (-1402)
#define OPTICMOD_ERR_CMIS_MEDIA_TYPE (-1403)
#define OPTICMOD_ERR_CMIS_HOST (-1404)
#define OPTICMOD_ERR_CMIS_MEDIA (-1405)
#define OPTICMOD_ERR_TYPE (-1500)        /* module type not supported */
#define OPTICMOD_ERR_NO_REALTIME (-1502) /* known to callers; never returned */

/* ---- Records ---- */

typedef struct SffTypeStruct {
    char dev_name[SFF_NAME_LEN]; /* interface name, at most 15 characters */
    char drv_name[SFF_NAME_LEN]; /* "ixgbe" or "ice" */
    char dev_type[SFF_NAME_LEN]; /* identifier text; empty: read it */
    uint32_t type;               /* SFF_FAMILY_*; written back */
} SffTypeStruct;

typedef struct SffArgStruct {
    SffTypeStruct sff_type;
    uint8_t flag;            /* non-zero: data already holds the image */
    uint8_t add_search_flag; /* 1: refresh (serial number and diagnostics) */
    uint32_t support_curr_flag;
    uint32_t support_aw_flag;
    uint32_t search_offset;
    int32_t data_offset; /* a refresh's shift from standard positions into data */
    uint32_t len;        /* 0: ask the module for its length */
    uint32_t speed;      /* Mb/s, from the QSFP transceiver decoder */
    uint8_t data[SFF_MODULE_MAX_LEN];
} SffArgStruct;

typedef struct SffDiagValueStr {
    uint32_t support_flag;
    double temp[SFF_MAX_CHANNEL_NUM];     /* degrees Celsius, element 0 */
    double vcc[SFF_MAX_CHANNEL_NUM];      /* volts, element 0 */
    double tx_bias[SFF_MAX_CHANNEL_NUM];  /* mA */
    double tx_power[SFF_MAX_CHANNEL_NUM]; /* mW */
    double rx_power[SFF_MAX_CHANNEL_NUM]; /* mW */
} SffDiagValueStr;

typedef struct SffDiagThresStr {
    uint32_t support_flag;
    double temp_threshold[SFF_DIAG_AW_TYPE];
    double vcc_threshold[SFF_DIAG_AW_TYPE];
    double tx_bias_threshold[SFF_DIAG_AW_TYPE];
    double tx_power_threshold[SFF_DIAG_AW_TYPE];
    double rx_power_threshold[SFF_DIAG_AW_TYPE];
} SffDiagThresStr;

typedef struct SffInfoStruct {
    char dev_name[SFF_NAME_LEN];
    char drv_name[SFF_NAME_LEN];
    char dev_type[SFF_NAME_LEN];
    uint8_t support_sff;
    uint32_t support_speed;
    uint32_t eeprom_length;
    char vendor_name[SFF_VENDOR_LEN];
    char part_number[SFF_VENDOR_LEN];
    char serial_number[SFF_VENDOR_LEN];
    uint32_t channel_number;
    char manufacture_date[SFF_VENDOR_LEN];
    uint32_t speed;
    uint32_t extern_code;
    char transceive_type[SFF_TRANSCEIVE_LEN];
    char wavelength[SFF_SHORT_STRING_LEN];
    char medium_mode[SFF_SHORT_STRING_LEN];
    char sff_item[SFF_VENDOR_LEN];
    uint32_t support_flag;
    uint32_t sff_diag_status[SFF_MAX_CHANNEL_NUM];
    SffDiagValueStr sff_diag_curr;
    SffDiagThresStr sff_diag_thres;
} SffInfoStruct;

typedef struct EthPortInfoStr {
    char dev_name[SFF_NAME_LEN];
    uint8_t support_sff;    /* 0 for a twisted-pair port */
    uint32_t support_speed; /* bit i: speed class i */
} EthPortInfoStr;

typedef struct CorvetInfoStruct {
    char dev_name[SFF_NAME_LEN];
    char drv_name[SFF_NAME_LEN]; /* must be "corvet" */
    char card_name[SFF_NAME_LEN];
    char port_name[SFF_NAME_LEN];
    char tool_name[SFF_NAME_LEN];
} CorvetInfoStruct;

typedef struct FCInfoStruct {
    char drv_name[SFF_NAME_LEN];
    char port_name[SFF_NAME_LEN];
    char eeprom_data[SFF_EEPROM_TEXT_LEN]; /* "xx xx ..." */
} FCInfoStruct;

/* The socket and interface request the SIOCETHTOOL calls go through. */
typedef struct SffEthtoolHandle {
    int sock_fd;
    struct ifreq ifr;
} SffEthtoolHandle;

typedef int (*SffReadFunc)(SffArgStruct* arg, SffEthtoolHandle handle);

/* ---- Layout the binding relies on ---- */
#if defined(__cplusplus)
#define OPTICMOD_ASSERT(cond, text) static_assert(cond, text)
#else
#define OPTICMOD_ASSERT(cond, text) _Static_assert(cond, text)
#endif
OPTICMOD_ASSERT(sizeof(SffDiagValueStr) == 328, "SffDiagValueStr size");
OPTICMOD_ASSERT(offsetof(SffDiagValueStr, temp) == 8 && offsetof(SffDiagValueStr, vcc) == 72 &&
                    offsetof(SffDiagValueStr, tx_bias) == 136 && offsetof(SffDiagValueStr, tx_power) == 200 &&
                    offsetof(SffDiagValueStr, rx_power) == 264,
                "SffDiagValueStr offsets");
OPTICMOD_ASSERT(sizeof(SffDiagThresStr) == 168, "SffDiagThresStr size");
OPTICMOD_ASSERT(offsetof(SffDiagThresStr, temp_threshold) == 8 && offsetof(SffDiagThresStr, vcc_threshold) == 40 &&
                    offsetof(SffDiagThresStr, tx_bias_threshold) == 72 &&
                    offsetof(SffDiagThresStr, tx_power_threshold) == 104 &&
                    offsetof(SffDiagThresStr, rx_power_threshold) == 136,
                "SffDiagThresStr offsets");
OPTICMOD_ASSERT(sizeof(EthPortInfoStr) == 24 && offsetof(EthPortInfoStr, support_sff) == 16 &&
                    offsetof(EthPortInfoStr, support_speed) == 20,
                "EthPortInfoStr layout");
OPTICMOD_ASSERT(sizeof(CorvetInfoStruct) == 80 && offsetof(CorvetInfoStruct, drv_name) == 16 &&
                    offsetof(CorvetInfoStruct, card_name) == 32 && offsetof(CorvetInfoStruct, port_name) == 48 &&
                    offsetof(CorvetInfoStruct, tool_name) == 64,
                "CorvetInfoStruct layout");
OPTICMOD_ASSERT(sizeof(FCInfoStruct) == 2080 && offsetof(FCInfoStruct, port_name) == 16 &&
                    offsetof(FCInfoStruct, eeprom_data) == 32,
                "FCInfoStruct layout");
OPTICMOD_ASSERT(sizeof(SffTypeStruct) == 52 && offsetof(SffTypeStruct, drv_name) == 16 &&
                    offsetof(SffTypeStruct, dev_type) == 32 && offsetof(SffTypeStruct, type) == 48,
                "SffTypeStruct layout");
OPTICMOD_ASSERT(sizeof(SffArgStruct) == 976 && offsetof(SffArgStruct, flag) == 52 &&
                    offsetof(SffArgStruct, add_search_flag) == 53 && offsetof(SffArgStruct, support_curr_flag) == 56 &&
                    offsetof(SffArgStruct, support_aw_flag) == 60 && offsetof(SffArgStruct, search_offset) == 64 &&
                    offsetof(SffArgStruct, data_offset) == 68 && offsetof(SffArgStruct, len) == 72 &&
                    offsetof(SffArgStruct, speed) == 76 && offsetof(SffArgStruct, data) == 80,
                "SffArgStruct layout");
OPTICMOD_ASSERT(sizeof(SffInfoStruct) == 848 && offsetof(SffInfoStruct, support_sff) == 48 &&
                    offsetof(SffInfoStruct, support_speed) == 52 && offsetof(SffInfoStruct, eeprom_length) == 56 &&
                    offsetof(SffInfoStruct, vendor_name) == 60 && offsetof(SffInfoStruct, part_number) == 92 &&
                    offsetof(SffInfoStruct, serial_number) == 124 && offsetof(SffInfoStruct, channel_number) == 156 &&
                    offsetof(SffInfoStruct, manufacture_date) == 160 && offsetof(SffInfoStruct, speed) == 192 &&
                    offsetof(SffInfoStruct, extern_code) == 196 && offsetof(SffInfoStruct, transceive_type) == 200 &&
                    offsetof(SffInfoStruct, wavelength) == 264 && offsetof(SffInfoStruct, medium_mode) == 272 &&
                    offsetof(SffInfoStruct, sff_item) == 280 && offsetof(SffInfoStruct, support_flag) == 312 &&
                    offsetof(SffInfoStruct, sff_diag_status) == 316 && offsetof(SffInfoStruct, sff_diag_curr) == 352 &&
                    offsetof(SffInfoStruct, sff_diag_thres) == 680,
                "SffInfoStruct layout");

/* ---- Entry points ---- */

int eth_get_all_info(EthPortInfoStr* info);
int sff_get_dev_type(const char* drv_name, const char* dev_name, char* type, uint32_t size);
int corvet_sff_get_dev_type(const CorvetInfoStruct* info, char* type, uint32_t size);
int sff_get_all_info(SffInfoStruct* out, SffArgStruct* arg);
int corvet_sff_get_all_info(const CorvetInfoStruct* info, SffInfoStruct* out);
int fc_sff_get_all_info(const FCInfoStruct* info, SffInfoStruct* out);

/* ---- Module access ---- */

int get_socket_fd(int* sock_fd);
int close_socket(int* sock_fd);
int ixgbe_get_sff_data(SffArgStruct* arg, SffEthtoolHandle handle);
int corvet_get_sff_data(const CorvetInfoStruct* info, SffArgStruct* arg);
int fill_sff_arg_data(SffArgStruct* arg, const char* text);
int check_shell_special_character(const char* cmd_str);

/* ---- Type detection and shared helpers ---- */

int sff_get_type(SffReadFunc read, SffArgStruct* arg, char* type, uint32_t size, SffEthtoolHandle handle);
int corvet_sff_get_type(const SffArgStruct* arg, char* type, uint32_t size);
/* The one's complement of the bytes' sum; 0 for null data. Not a result code. */
uint32_t sff_get_item_check_sum(const uint8_t* data, uint32_t count);
int sff_transceiver_filter(char* text, uint8_t code, uint32_t rate, uint32_t size);

/* ---- Decoder slots, one set per family ----
 * Slots 0 and 1 shape the next read; the text slots write NUL-terminated
 * text of at most size - 1 characters; the status slot fills
 * SFF_DIAG_STATUS_WORDS words. */
#define OPTICMOD_SLOTS(prefix)                                                                   \
    int prefix##_format_serial_number_handler(SffArgStruct* arg);                                \
    int prefix##_format_search_info_handler(SffArgStruct* arg);                                  \
    int prefix##_get_vendor_name(SffArgStruct* arg, char* text, uint32_t size);                  \
    int prefix##_get_part_number(SffArgStruct* arg, char* text, uint32_t size);                  \
    int prefix##_get_serial_number(SffArgStruct* arg, char* text, uint32_t size);                \
    int prefix##_get_channel_number(SffArgStruct* arg, uint32_t* channels);                      \
    int prefix##_get_manufacture_date(SffArgStruct* arg, char* text, uint32_t size);             \
    int prefix##_get_transceiver(SffArgStruct* arg, char* text, uint32_t size);                  \
    int prefix##_get_wavelength(SffArgStruct* arg, char* text, uint32_t size);                   \
    int prefix##_get_medium_mode(SffArgStruct* arg, char* text, uint32_t size);                  \
    int prefix##_get_item(SffArgStruct* arg, char* text, uint32_t size);                         \
    int prefix##_get_diag_value(SffArgStruct* arg, SffDiagValueStr* values);                     \
    int prefix##_get_diag_thresholds(SffArgStruct* arg, SffDiagThresStr* thresholds);           \
    int prefix##_get_diag_status(SffArgStruct* arg, uint32_t words[SFF_DIAG_STATUS_WORDS]);

OPTICMOD_SLOTS(sfp)
OPTICMOD_SLOTS(qsfp)
OPTICMOD_SLOTS(qsfp_dd_cmis)

/* 1 when A0h byte 94 announces SFF-8472 extended codes, else 0. */
int sfp_jdgge_SFF_MSA_feature_set(SffArgStruct* arg);
/* The two steps of the CMIS transceiver slot. */
int qsfp_dd_get_host_eletrical_interface(SffArgStruct* arg, char* text, uint32_t size);
int qsfp_dd_get_module_media_interface(SffArgStruct* arg, char* text, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* KELO_OPTICMOD_H */
