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
int storelib_fire_buffered(uint32_t ctrlId, STORELIB_CMD_S* command, void* record, uint32_t size, const char* caller,
                           int line);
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
