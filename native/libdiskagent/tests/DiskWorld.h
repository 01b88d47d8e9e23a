// A temporary install root for the disk library's tests: its own
// shared-memory segment with "disk_so" logging at every level, the fake
// vendor libraries copied in where a test wants them, and the fake's
// scenario file.
#pragma once

#include "testsupport/CacheTestRoot.h"
#include "native/libdiskagent/src/Internal.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>

namespace kelo::test {

#ifdef DISKAGENT_TEST_HOOKS
// Only programs that link the library's test build hold its state in process.

// The slot table as the program starts with it (constant-initialised, so
// it is read before any test runs).
inline const std::array<STORELIB_OBJ_S, STORELIB_SLOT_COUNT> builtSlots = [] {
    std::array<STORELIB_OBJ_S, STORELIB_SLOT_COUNT> slots{};
    std::copy(std::begin(g_storelib_objs), std::end(g_storelib_objs), slots.begin());
    return slots;
}();

// Leaves the library as the program found it, so the next test starts
// from a fresh process's state: every vendor library unloaded the way the
// library unloads its first three slots (registration dropped, closed,
// dlclose'd; its own unload keeps slots 3-5, so each of those goes through
// slot 0 for it), the slot table as built, the default mode and timeout,
// and no queued event.
inline void restoreLibraryState() {
    storelib_set_cmd_timeout_type(STORELIB_MODE_CALLER);  // no worker is started for the unload
    storelib_unload();
    for (size_t slot = 3; slot < STORELIB_SLOT_COUNT; ++slot) {
        if (g_storelib_objs[slot].handle == nullptr) continue;
        // Commands for the slot still route to it by controller id.
        g_storelib_objs[0] = g_storelib_objs[slot];
        storelib_unload();
        g_storelib_objs[slot] = builtSlots[slot];
    }
    std::copy(builtSlots.begin(), builtSlots.end(), std::begin(g_storelib_objs));
    SL_EVENT_DETAIL_T event{};
    while (storelib_get_aen_event(&event) == 0) {
    }
    storelib_set_cmd_timeout(STORELIB_DEFAULT_TIMEOUT_S);
    storelib_set_cmd_timeout_type(STORELIB_MODE_WORKER);
}
#endif

class DiskWorld {
public:
    explicit DiskWorld(bool withData = false) : cache_(withData) {
        const std::string levels = "disk_so:10";
        EXPECT_EQ(write_cache_data("kelo_debug", levels.c_str(), static_cast<int32_t>(levels.size()), 600), 0);
    }

#ifdef DISKAGENT_TEST_HOOKS
    ~DiskWorld() { restoreLibraryState(); }
#endif
    DiskWorld(const DiskWorld&) = delete;
    DiskWorld& operator=(const DiskWorld&) = delete;

    const std::string& root() { return cache_.root().path(); }
    TempInstallRoot& installRoot() { return cache_.root(); }

    // Copies the fake built as `built` into <root>/<folder>/<as>.
    void install(const std::string& built, const std::string& folder = "lib64", const std::string& as = "") {
        namespace fs = std::filesystem;
        const fs::path from = fs::path(TempInstallRoot::buildDir()) / "sim/storelib" / built;
        const fs::path to = fs::path(root()) / folder / (as.empty() ? built : as);
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }

    void scenario(const nlohmann::json& value) { cache_.root().write("config/fake_storelib.json", value.dump()); }

    std::string diskLog() { return cache_.root().read("log/disk_so.log"); }
    std::string fakeLog() { return cache_.root().read("log/fake_storelib.log"); }

    static size_t count(const std::string& text, const std::string& pattern) {
        const std::regex re(pattern);
        return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
    }

private:
    CacheTestRoot cache_;
};

// Waits for a condition with a generous bound; true when it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline uint32_t queuedEvents() { return __atomic_load_n(&g_st_aen.count, __ATOMIC_ACQUIRE); }

// Busy byte and abandon mark of the hand-over area, read under its lock.
inline bool workerBusy() {
    storelib_cmd_para_init();
    pthread_mutex_lock(g_storelib_cmd.abandonLock);
    const bool busy = g_storelib_cmd.busy != 0;
    pthread_mutex_unlock(g_storelib_cmd.abandonLock);
    return busy;
}

inline bool abandonMarked() {
    storelib_cmd_para_init();
    pthread_mutex_lock(g_storelib_cmd.abandonLock);
    const bool marked = g_storelib_cmd.abandoned != 0;
    pthread_mutex_unlock(g_storelib_cmd.abandonLock);
    return marked;
}

inline STORELIB_CMD_S command(uint8_t type, uint8_t cmd, void* data = nullptr, uint32_t size = 0) {
    STORELIB_CMD_S block{};
    block.cmdType = type;
    block.cmd = cmd;
    block.dataSize = size;
    block.pData = data;
    return block;
}

// A 36-byte standard INQUIRY through the core, into the caller's block,
// data and 32-byte sense buffers.
inline int inquiryThroughCore(int fd, DISK_SCSI_CMND_IO_S& block, uint8_t (&data)[36], uint8_t (&sense)[32]) {
    static uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    block = DISK_SCSI_CMND_IO_S{};
    block.cdb = cdb;
    block.cdb_len = sizeof cdb;
    block.direction = 1;
    block.data = data;
    block.data_len = sizeof data;
    block.sense = sense;
    block.sense_size = sizeof sense;
    block.timeout_s = 6;
    return disk_do_scsi_cmnd_io(fd, &block);
}

}  // namespace kelo::test
