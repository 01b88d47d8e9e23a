// The library's entry points: start and stop, the two timeout settings, the
// event drain.
#include "native/libdiskagent/src/Internal.h"

namespace {

constexpr size_t kLibraryPathRoom = 512;

}  // namespace

extern "C" {

int disk_init(uint32_t registerEvents, const char* root) {
    storelib_cmd_para_init();
    if (root == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NO_LIBRARY;
    }
    char directory[kLibraryPathRoom];
    if (sprintf_s(directory, sizeof directory, "%s/%s", root, "./lib64") < 0) return DISK_ERR_SPRINTF;
    int result = storelib_load(directory, registerEvents);
    if (result != 0) {
        DISK_LOG("storelib_load lib64 failed! project_real_path = %s", root);
        if (sprintf_s(directory, sizeof directory, "%s/%s", root, "./lib") < 0) return DISK_ERR_SPRINTF;
        result = storelib_load(directory, registerEvents);
    }
    // Loaded, but some library takes no events yet: a non-negative answer
    // that tells the caller to initialise again later.
    if (result == 0 && registerEvents != 0 && storelib_last_registration_failed()) return 1;
    return result;
}

void disk_cleanup(void) { storelib_unload(); }

int disk_set_timeout_type(uint32_t mode) { return storelib_set_cmd_timeout_type(mode); }

int disk_set_cmd_timeout(uint64_t seconds) { return storelib_set_cmd_timeout(seconds); }

int disk_get_single_event(SL_EVENT_DETAIL_T* event) { return storelib_get_aen_event(event); }

int disk_get_index_by_wwid(void) { return -1; }

}  // extern "C"
