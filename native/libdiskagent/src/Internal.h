// Internals shared by the sources of libdiskagent; nothing here is exported
// unless exports.map names it.
#pragma once

#include "native/libagentutil/include/agentutil.h"
#include "native/libdiskagent/include/diskagent.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

// Every line of the library: module "disk_so", level 40, time tag, and the
// function name and source line in front of the text.
#define DISK_LOG(format, ...) \
    print_log("disk_so", 40, 1, "%s,%d -> " format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

extern "C" {

// Vendor library access (the queries of later parts build on these).
int storelib_fire_cmd(uint32_t ctrlId, STORELIB_CMD_S* command);
// As storelib_fire_cmd; *handedOver tells whether the command went to the
// worker, whose time-out (-8096) leaves the buffers to it. A refused command
// (-8096 too) leaves them with the caller.
int storelib_fire_cmd_ex(uint32_t ctrlId, STORELIB_CMD_S* command, bool* handedOver);
int storelib_load(const char* directory, uint32_t registerEvents);
void storelib_unload(void);
// Runs a command whose data buffer is a heap copy of the caller's record of
// size bytes, copied back on success; a time-out leaves the copy to the
// worker. An allocation failure is logged under the caller's name.
// A vendor status of alsoSuccess (not 0) copies the reply back too.
int storelib_fire_buffered(uint32_t ctrlId, STORELIB_CMD_S* command, void* record, uint32_t size, const char* caller,
                           int line, int alsoSuccess = 0);
#define STORELIB_FIRE_BUFFERED(ctrlId, command, record, size) \
    storelib_fire_buffered(ctrlId, command, record, size, __func__, __LINE__)
void storelib_cmd_para_init(void);
int storelib_set_cmd_timeout(uint64_t seconds);
int storelib_set_cmd_timeout_type(uint32_t mode);
void free_storelib_cmd_pData(void** buffer);

// Controller events.
int storelib_register_AEN(const STORELIB_CTRL_LIST_S* ctrlList, STORELIB_AEN_REPLY_S* reply);
int storelib_get_evt_seq(uint32_t ctrlId, STORELIB_EVT_SEQ_INFO_S* info);
int storelib_SL_RegisterAEN(uint32_t ctrlId, const STORELIB_AEN_REGISTER_S* input, STORELIB_AEN_REPLY_S* reply);
int storelib_aen_cb(SL_EVENT_DETAIL_T* event);
int storelib_get_aen_event(SL_EVENT_DETAIL_T* event);

}  // extern "C"

// Vendor queries (their replies raw, in the sizes below).
#define STORELIB_CTRL_INFO_SIZE 2392
#define STORELIB_PCI_INFO_SIZE 112
#define STORELIB_DRIVER_VERSION_SIZE 112
#define STORELIB_LD_LIST_SIZE 4104
#define STORELIB_LD_INFO_SIZE 384
#define STORELIB_PD_IN_LD_SIZE 516
#define STORELIB_ARRAY_INFO_SIZE 6976
#define STORELIB_PD_INFO_SIZE 512
#define STORELIB_PD_LIST_SIZE 1544
#define STORELIB_TOPOLOGY_SIZE 32768
#define STORELIB_SSCD_LIST_SIZE 64

extern "C" {

int storelib_get_ctrl_list(STORELIB_CTRL_LIST_S* list);
int storelib_get_ctrl_info(uint32_t ctrlId, void* reply);
int storelib_get_ctrl_pci_info(uint32_t ctrlId, void* reply);
int storelib_get_ctrl_health_status(uint32_t ctrlId, void* reply);
int storelib_get_controller_driver_version(uint32_t ctrlId, void* reply);
int TopologyFunc(uint32_t ctrlId, void* reply, uint32_t length);
int storelib_get_ld_list(uint32_t ctrlId, void* reply);
int storelib_get_ld_info(uint32_t ctrlId, uint32_t targetId, void* reply);
// Returns the vendor status itself on failure.
int storelib_get_pd_in_ld(uint32_t ctrlId, uint32_t targetId, void* reply);
int storelib_get_array_info(uint32_t ctrlId, uint32_t arrayRef, void* reply);
int storelib_get_ld_distribution(uint32_t ctrlId, uint32_t targetId, void* reply);
int storelib_get_pd_list(uint32_t ctrlId, void* reply, uint32_t length);
int storelib_get_pd_info(uint32_t ctrlId, uint32_t deviceId, void* reply);
int storelib_ctrl_pd_locate_led_on(uint32_t ctrlId, uint32_t deviceId, uint32_t parameter);
int storelib_ctrl_pd_locate_led_off(uint32_t ctrlId, uint32_t deviceId);
int storelib_get_pd_health_passthru_parse_command(uint32_t subCommand, uint8_t* fis, uint32_t* answerLength,
                                                  uint8_t* record, uint32_t parameter);
int storelib_get_pd_health_passthru(uint32_t ctrlId, uint32_t deviceId, uint32_t subCommand, uint32_t parameter,
                                    uint8_t* answer);
int storelib_get_pd_get_smart_status(uint32_t ctrlId, uint32_t deviceId);
int storelib_get_pd_read_smart(uint32_t ctrlId, uint32_t deviceId, uint8_t* data);
void storelib_get_ld_block_size(uint32_t ctrlId, uint32_t targetId, uint16_t* blockSize);
int storelib_get_is_ld_bootable(uint32_t ctrlId, uint32_t targetId);
int storelib_get_sscd_associated_lds(uint32_t ctrlId, uint32_t cacheTargetId, uint32_t answerSize, uint8_t* answer);

// Battery, PHYs, manufacturing defaults and expanders.
#define STORELIB_BBU_STATUS_SIZE 64
#define STORELIB_BBU_DESIGN_SIZE 64
#define STORELIB_BBU_CAPACITY_SIZE 48
#define STORELIB_PHY_CONNECTIONS_SIZE 392
#define STORELIB_PHY_PAGE_SIZE 28
#define STORELIB_MFC_DEFAULT_SIZE 80
#define STORELIB_EXPANDER_LIST_MAX 100

#pragma pack(push, 1)
typedef struct STORELIB_EXPANDER_ENTRY_S {
    uint64_t sasAddress;
    uint8_t phyCount;
    uint8_t kind;
    uint32_t attributes;
    uint8_t reserved[2];
} STORELIB_EXPANDER_ENTRY_S;
#pragma pack(pop)
static_assert(sizeof(STORELIB_EXPANDER_ENTRY_S) == 16, "expander list entry");

typedef struct STORELIB_SMP_DESC_S {
    uint8_t* request;
    uint8_t reserved[8];
    uint32_t requestLength;
    uint32_t responseLength;
} STORELIB_SMP_DESC_S;
static_assert(sizeof(STORELIB_SMP_DESC_S) == 24, "SMP description");

int storelib_get_raid_bbu_status(uint32_t ctrlId, void* record);
int storelib_get_raid_bbu_design_info(uint32_t ctrlId, void* record);
int storelib_get_raid_bbu_capacity_info(uint32_t ctrlId, void* record);
int storelib_get_ctrl_phy_connections(uint32_t ctrlId, void* reply);
int storelib_get_config_page_info(uint32_t ctrlId, uint32_t phy, void* page);
int storelib_get_mfc_default(uint32_t ctrlId, void* defaults);
void BuildEXSasAddrList(const uint8_t* topology, uint32_t topologySize, STORELIB_EXPANDER_ENTRY_S* list,
                        uint32_t maxEntries, uint32_t* count);
void BuildSasListExp(const uint8_t* topology, uint32_t topologySize, uint32_t nodeOffset,
                     STORELIB_EXPANDER_ENTRY_S* list, uint32_t maxEntries, uint32_t* count);
int storelib_get_expander_errinfo(uint32_t ctrlId, const STORELIB_SMP_DESC_S* smp, uint64_t sasAddress,
                                  PHY_ERR_COUNTER_S* entry);

// SATA drives behind the controller, over the STP pass-through.
#define STORELIB_STP_READ_THRESHOLDS 0xD1
#define STORELIB_STP_READ_LOG 0xD5

// The health score's working values of one attribute and of one drive.
typedef struct STORELIB_HEALTH_ATTR_S {
    uint8_t id;
    uint16_t flags;
    uint64_t raw;  // 48 significant bits
    uint8_t weight;
    uint8_t cap;
    float factor;
} STORELIB_HEALTH_ATTR_S;

typedef struct STORELIB_HEALTH_CTX_S {
    char vendor[9];    // inquiry vendor identification, 8 characters
    char product[17];  // inquiry product identification, 16 characters
    float divisor;     // capacity divisor S
    float ratio;       // per-attribute ratio of ids 5, 197 and 198
} STORELIB_HEALTH_CTX_S;

int storelib_lib_stp_passthru(uint32_t ctrlId, uint32_t pdId, uint32_t command, uint32_t logAddress, uint8_t* dst);
int storelib_get_sata_pd_read_threshold(uint32_t ctrlId, uint32_t pdId, uint8_t* thresholds);
int storelib_get_sata_pd_rotate_rate(uint32_t ctrlId, uint32_t pdId, uint16_t* rpm);
int storelib_get_sata_pd_drive_model(uint32_t ctrlId, uint32_t pdId, char* dst, uint32_t dstSize);
int storelib_get_sata_pd_life_span(uint32_t ctrlId, uint32_t pdId, DISK_PD_LIFE_SPAN_S* record);
int storelib_get_ssd_type(uint32_t ctrlId, uint32_t pdId);
int storelib_get_disk_temperature(uint32_t ctrlId, uint32_t pdId, const uint8_t* pdInfo, uint8_t* temperature);
int storelib_get_sata_self_test_result(uint32_t ctrlId, uint32_t pdId, int32_t* result);
int storelib_get_disk_health(uint32_t ctrlId, uint32_t pdId, const uint8_t* pdInfo, float* score);
// The status of the most recent conclusive entry of an ATA self-test log
// (21 descriptors, index at 508); false for an empty log, status untouched.
bool storelib_pick_self_test_status(const uint8_t* log, int32_t* status);
int storelib_get_linar(uint64_t capacityMiB, float* divisor);
void storelib_get_disk_health_parse_att(uint8_t id, STORELIB_HEALTH_ATTR_S* attribute, const uint8_t* entry,
                                        STORELIB_HEALTH_CTX_S* context);
// The weighted score over a SMART data sector (shared by the controller
// and the direct-disk roads).
float storelib_score_smart_data(const uint8_t* values, STORELIB_HEALTH_CTX_S* context);

// SAS and SCSI drives behind the controller, over the SCSI pass-through:
// a 64-byte header (CDB at 12, sense at 28, data length at 60), the data
// after it.
#define STORELIB_SCSI_HEADER_SIZE 64
#define STORELIB_SCSI_CDB_AT 12
#define STORELIB_SCSI_SENSE_AT 28
#define STORELIB_SCSI_SENSE_SIZE 32
#define STORELIB_SCSI_LENGTH_AT 60

// Error-counter page decode.
typedef struct STORELIB_ERR_CNT_S {
    uint8_t present[8];
    uint64_t counter[8];
} STORELIB_ERR_CNT_S;

// Start-stop cycle counter page.
typedef struct STORELIB_START_STOP_S {
    char week[2];
    uint8_t reserved1[2];
    char year[4];
    uint8_t reserved2[4];
    uint32_t specifiedLoadUnload;
    uint32_t accumulatedLoadUnload;
    uint32_t specifiedStartStop;
    uint32_t accumulatedStartStop;
} STORELIB_START_STOP_S;

// The supported log pages, refreshed by every reader that needs them.
typedef struct STORELIB_LOG_PAGES_S {
    uint8_t writeErrors;    // 0x02
    uint8_t readErrors;     // 0x03
    uint8_t nonMedium;      // 0x06
    uint8_t lastNError;     // 0x07
    uint8_t temperature;    // 0x0D
    uint8_t startStop;      // 0x0E
    uint8_t selfTest;       // 0x10
    uint8_t background;     // 0x15
    uint8_t protocolPort;   // 0x18
    uint8_t ssdWear;        // 0x2E
    uint8_t ie;             // 0x2F
    uint8_t vendorCache;    // 0x37
    uint8_t vendorFactory;  // 0x3E
} STORELIB_LOG_PAGES_S;
extern STORELIB_LOG_PAGES_S g_storelib_log_pages;

void storelib_scsi_request_init(uint8_t* request, uint32_t pdId, uint16_t timeout, const uint8_t* cdb,
                                uint8_t cdbLength, uint32_t dataLength);
int storelib_scsi_passthru_cmd_with_result(uint32_t ctrlId, uint8_t* request, int32_t* vendorResult,
                                           int32_t* scsiStatus);
int storelib_fire_scsi_passthru(uint32_t ctrlId, uint32_t size, uint8_t* request);
int storelib_scsi_log_sense(uint32_t ctrlId, uint32_t pdId, uint8_t page, uint8_t* dst, uint32_t size);
int storelib_scsi_get_supported_log_pages(uint32_t ctrlId, uint32_t pdId);
int storelib_scsi_get_temperature(uint32_t ctrlId, uint32_t pdId, uint8_t* current, uint8_t* trip);
int storelib_decode_err_cnt_page(const uint8_t* page, STORELIB_ERR_CNT_S* decode);
int storelib_get_sas_pd_read_err_counter(uint32_t ctrlId, uint32_t pdId, uint64_t* counters);
int storelib_get_sas_pd_write_err_counter(uint32_t ctrlId, uint32_t pdId, uint64_t* counters);
int storelib_get_sas_pd_err_counter(uint32_t ctrlId, uint32_t pdId, uint32_t page, uint64_t* counters);
int storelib_scsi_get_smart(uint32_t ctrlId, uint32_t pdId, uint8_t* asc, uint8_t* ascq);
int storelib_scsi_get_start_stop_data(uint32_t ctrlId, uint32_t pdId, STORELIB_START_STOP_S* record);
int storelib_scsi_count_factory_params(const uint8_t* page, int* expected, int* unexpected);
// Log page 0x10 into 404 bytes, its code and length checked.
int storelib_scsi_read_self_test_page(uint32_t ctrlId, uint32_t pdId, uint8_t* page);
int storelib_get_scsi_self_test_result(uint32_t ctrlId, uint32_t pdId, int32_t* result);
int storelib_get_sas_pd_life_span(uint32_t ctrlId, uint32_t pdId, DISK_PD_LIFE_SPAN_S* record);
int storelib_parse_sas_phy_para(const uint8_t* parameter, uint32_t length, PHY_ERR_COUNTER_S* record);
int storelib_get_sas_phy_err_cnt(uint32_t ctrlId, uint32_t pdId, PHY_ERR_COUNTER_S* record);
int storelib_get_ssd_media_wearout(uint32_t ctrlId, uint32_t pdId);
int storelib_scsi_mode_sense10(uint32_t ctrlId, uint32_t pdId, uint8_t pageControl, uint8_t page, uint8_t subpage,
                               uint8_t* dst, uint32_t size);
int storelib_scsi_mode_sense(uint32_t ctrlId, uint32_t pdId, uint8_t pageControl, uint8_t page, uint8_t subpage,
                             uint8_t* dst, uint32_t size);
int storelib_scsi_mode_page_offset(const uint8_t* response, int responseLength, int headerKind);
int storelib_get_sas_pd_rotate_rate(uint32_t ctrlId, uint32_t pdId, uint16_t* rpm);
int storelib_scsi_read_defect(uint32_t ctrlId, uint32_t pdId, int primary, int grown, uint8_t* header);
int storelib_scsi_read_defect_parse(const uint8_t* header, uint32_t length, uint32_t* count);
int storelib_scsi_get_glist(uint32_t ctrlId, uint32_t pdId, uint32_t* count);
int storelib_scsi_get_plist(uint32_t ctrlId, uint32_t pdId, uint32_t* count);
int storelib_scsi_parse_sense_data(const uint8_t* sense);
int storelib_smart_scsi_fire_cmd(uint32_t ctrlId, uint32_t pdId, uint8_t* dst, uint32_t size);
const char* storelib_get_pd_sata_manufacturer(uint32_t ctrlId, uint32_t pdId);

// The controller road's SMART verdicts.
int disk_ata_check_smart(const uint8_t* values, const uint8_t* thresholds);
int disk_get_pd_sas_health(uint32_t ctrlId, uint32_t pdId, float* score);

// The SMART report text.
typedef struct STORELIB_SSD_LIFE_S {
    uint64_t powerOnHours;
    uint64_t mediaWear;
    uint64_t workloadMinutes;
    uint8_t wearout;
    uint8_t reservedSpace;
} STORELIB_SSD_LIFE_S;

int storelib_ata_init_smart_rawvalue(const uint8_t* entry, uint64_t* raw48, uint32_t* words);
int storelib_parse_smart_data(const uint8_t* entry, const char* rawText, uint64_t rawValue, STORELIB_SSD_LIFE_S* life);
int storelib_print_intel_ssd_smart(const STORELIB_SSD_LIFE_S* life);
int storelib_print_samsung_ssd_smart(const STORELIB_SSD_LIFE_S* life);
int storelib_print_default_ssd_smart(void);
int storelib_scsi_print_self_test(uint32_t ctrlId, uint32_t pdId);
// The information block; the product text is copied back into product.
void storelib_print_pd_info(const uint8_t* pdInfo, char* product, uint32_t productSize);

}  // extern "C"

// The shared steps of the queries: the id checks (logged), the mapping of a
// vendor failure to -8096 or -8109, and one DCMD frame with its data buffer
// (copied in and, on success, back; a time-out leaves both to the worker).
bool storelib_bad_ctrl_id(uint32_t ctrlId);
bool storelib_bad_pd_id(uint32_t deviceId);
int storelib_vendor_failure(int status);
constexpr size_t kDcmdMailboxAt = 16;
constexpr size_t kDcmdMailboxSize = 12;
int storelib_fire_dcmd(uint32_t ctrlId, uint32_t opcode, uint8_t transfer, const uint8_t* mailbox, size_t mailboxSize,
                       void* data, uint32_t size);

// Self-test descriptions by byte 4 >> 5 of a SCSI self-test parameter.
extern const char* const kSelfTestDescriptions[8];

// True when the last storelib_load had a library whose event registration
// failed, so that disk_init can tell its caller to retry.
bool storelib_last_registration_failed();

// Clears the data and record pointers of the hand-over copy unless an
// abandoned command still runs with them (the worker frees those).
void storelib_clear_handover_pointers();

#ifdef DISKAGENT_TEST_HOOKS
// Test builds only (target diskagent_testable): called by a worker-mode
// caller after its wait expired and before it decides on the abandon mark.
extern "C" void diskagent_test_set_timeout_hook(void (*hook)(void));
#endif

// The sense class of a command block the kernel answered (0: the command
// completed). A CHECK CONDITION is a failure also when its sense came
// without bytes or without a response code, which the class table alone
// reads as "no error".
int disk_scsi_block_verdict(const DISK_SCSI_CMND_IO_S* block);

// Byte readers of replies, pages and sectors.
namespace bytes {
inline uint16_t le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
inline uint32_t le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}
inline uint64_t le64(const uint8_t* at) { return uint64_t{le32(at)} | uint64_t{le32(at + 4)} << 32; }
inline uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
inline uint32_t be32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
           at[3];
}
// length bytes as one big-endian number (the high ones drop out past 8).
inline uint64_t beValue(const uint8_t* at, uint32_t length) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < length; ++i) value = value << 8 | at[i];
    return value;
}

// A log parameter's counter as the reports print it: its big-endian value
// when it fits in 64 bits, else a marker, since its low bytes alone would be
// a wrong count.
inline constexpr const char kCounterTooLong[] = "[exceeds 64 bits]";
struct CounterText {
    char text[24];
};
// The counter's value, or none when it does not fit in 64 bits.
inline std::optional<uint64_t> counterValue(const uint8_t* at, uint32_t length) {
    for (uint32_t i = 0; i + 8 < length; ++i) {
        if (at[i] != 0) return std::nullopt;
    }
    const uint32_t width = length > 8 ? 8 : length;
    return beValue(at + length - width, width);
}
inline CounterText counterText(const uint8_t* at, uint32_t length) {
    CounterText out{};
    if (const auto value = counterValue(at, length)) {
        std::snprintf(out.text, sizeof out.text, "%llu", static_cast<unsigned long long>(*value));
    } else {
        std::snprintf(out.text, sizeof out.text, "%s", kCounterTooLong);
    }
    return out;
}
}  // namespace bytes

// An open device node, closed on every path out.
class DeviceNode {
public:
    DeviceNode(const char* path, int flags, bool resolve) {
        const char* target = path;
        char resolved[PATH_MAX];
        if (resolve) {
            if (realpath(path, resolved) == nullptr) {
                resolveFailed_ = true;
                return;
            }
            target = resolved;
        }
        fd_ = ::open(target, flags | O_CLOEXEC);
    }
    ~DeviceNode() {
        if (fd_ >= 0) ::close(fd_);
    }
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;

    bool resolveFailed() const { return resolveFailed_; }
    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool resolveFailed_ = false;
};
