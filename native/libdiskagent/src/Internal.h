// Internals shared by the sources of libdiskagent; nothing here is exported
// unless exports.map names it.
#pragma once

#include "native/libagentutil/include/agentutil.h"
#include "native/libdiskagent/include/diskagent.h"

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
