/*
 * Wraps the disk agent library, loaded at run time, in typed calls that answer with a code, a
 * record or an empty optional. One process-wide State holds the library handle, the outcome of the
 * initialization, the command lock and the table of direct-disk workers. Controller calls run on
 * the caller's thread under the command lock. Direct-disk calls run on a detached thread while the
 * caller keeps the lock and waits for a bounded time. No export can be found until initHandle has
 * loaded the library; libDiskInit then starts it.
 */
#include "lib/common/raidAndDisk/DiskCLib.h"

#include "lib/common/raidAndDisk/DiskCLibProbe.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// The printers are looked up by name; their prototypes are the library's.
using PrintPdSmartFn = int(uint32_t, uint32_t);
using PrintDirectPdSmartFn = int(const char*, DISK_PD_DIRECT_INFO_S*);

// One direct-disk worker; the caller and the worker share it, so whichever
// ends last frees it.
struct PchWorker {
    // Read without the mutex by the checks on the worker table: once it is true, a new worker may
    // start for the same disk. The flag done is separate; it is guarded by the mutex and tells the
    // waiting caller that the result is in place.
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;
};

using PchEntry = std::variant<int, std::shared_ptr<PchWorker>>;  // int: THREAD_HOLDER

// A non-recursive lock whose release by a thread that does not hold it is
// refused instead of being undefined.
class CommandLock {
public:
    void acquire() {
        mutex_.lock();
        // Written only after the mutex is held, so the stored id is that of the holder or, when
        // the lock is free, of no thread.
        owner_.store(std::this_thread::get_id());
    }
    bool release() {
        // Neither another holder's id nor the empty id can equal that of the calling thread, so
        // this also refuses a release when the lock is free.
        if (owner_.load() != std::this_thread::get_id()) return false;
        // Cleared before the unlock. Afterwards another thread may already hold the lock, and
        // clearing then would wipe out its id.
        owner_.store(std::thread::id());
        mutex_.unlock();
        return true;
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

struct State {
    std::mutex loadMutex;
    // Set once under loadMutex and then read without a lock; null means that the library is not
    // loaded.
    std::atomic<void*> libdisk{nullptr};
    // -1 none, 0 false, 1 true.
    std::atomic<int> initOk{-1};
    CommandLock command;
    std::atomic<int> curInitFailedCnt{0};
    std::mutex pchMapMutex;
    // One entry for each direct disk, by device path: the placeholder while a call is being set
    // up, then its latest worker, which stays after it has ended.
    std::map<std::string, PchEntry> pchMap;
    std::atomic<int64_t> pchWaitMs{std::chrono::milliseconds(DiskCLib::PchDiskThreadWaitTime).count()};
};

State& state() {
    static State* s = new State;  // outlives detached workers and exit
    return *s;
}

// Holds the command lock for a scope; released in every case.
class Locked {
public:
    // The lock is not recursive, so a scope that holds a Locked must not use lockedCall, or the
    // thread would block on itself. Such code looks the function up with exportOf instead.
    Locked() { DiskCLib::mutexStorelibCmdAcquire(); }
    ~Locked() { DiskCLib::mutexStorlibCmdRelease(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Gives null both when no library is loaded and when it lacks the name. Fn is mostly the decltype
// of the declared function, so the cast follows the header's prototype.
template <class Fn>
Fn* exportOf(const char* name) {
    void* handle = state().libdisk.load();
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<Fn*>(::dlsym(handle, name));
}

// Calls one export under the lock; a library that is not loaded, or lacks
// the export, answers as the library does for a missing vendor library.
template <class Fn, class... A>
int lockedCall(const char* name, A... args) {
    // Taken before the lookup and held until the function returns, so calls made this way run one
    // after the other.
    Locked lock;
    Fn* fn = exportOf<Fn>(name);
    if (fn == nullptr) return DISK_ERR_NO_LIBRARY;
    return fn(args...);
}

// The same call without the lock. The direct-disk workers need it, because their caller holds the
// lock while it waits for them.
template <class Fn, class... A>
int unlockedCall(const char* name, A... args) {
    Fn* fn = exportOf<Fn>(name);
    if (fn == nullptr) return DISK_ERR_NO_LIBRARY;
    return fn(args...);
}

// Matches any entry whose name contains "storelib", whatever its version suffix. The error_code
// overloads keep a missing or unreadable folder from throwing; it counts as having no such entry.
bool hasStorelibEntry(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find("storelib") != std::string::npos) return true;
    }
    return false;
}

// Stops at the first NUL or at the end of the buffer, so a field filled to its last byte without a
// NUL is not read past its end.
std::string textOf(const char* bytes, size_t size) { return std::string(bytes, ::strnlen(bytes, size)); }

}  // namespace

// Each new object tries the load again until it succeeds once; after that the constructor finds
// the handle and returns.
DiskCLib::DiskCLib() { initHandle(); }

void DiskCLib::initHandle() {
    State& s = state();
    std::lock_guard guard(s.loadMutex);
    if (s.libdisk.load() != nullptr) return;
    namespace fs = std::filesystem;
    std::string path;
    std::string file;
    // Tries lib64 and then lib for the .so, then both again for the .dll, and stops at the first
    // file that exists. If there is none, path ends as lib64/libdiskagent.dll and the dlopen below
    // fails on it.
    for (const char* candidate : {"libdiskagent.so", "libdiskagent.dll"}) {
        file = candidate;
        path = installPath(std::string("lib64/") + candidate);
        if (fs::exists(path)) break;
        const std::string other = installPath(std::string("lib/") + candidate);
        if (fs::exists(other)) {
            path = other;
            break;
        }
        path = installPath(std::string("lib64/") + candidate);
    }
    // RTLD_NOW resolves the library's undefined symbols at once, so a missing dependency shows up
    // here and not in the middle of a later call. RTLD_LOCAL keeps its symbols from being used for
    // libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        try {
            // dlerror clears its message when read, so it is read once and kept; it may also be
            // null, and then the path is reported. The throw gives logger().exception a current
            // exception to work with.
            const char* error = ::dlerror();
            throw std::runtime_error(error != nullptr ? error : path);
        } catch (const std::exception&) {
            logger().exception("Failed to load library.");
        }
        return;
    }
    // Must come before the timeout call, which finds its export through this handle.
    s.libdisk.store(handle);
    if (isExistStorelib()) libDiskSetTimeoutType(file == "libdiskagent.so" ? TIMEOUT_TYPE_APP : TIMEOUT_TYPE_LIB);
}

// Tells whether a vendor library lies in either folder. Without one, no timeout type is set and
// libDiskInit gives up at once.
bool DiskCLib::isExistStorelib() {
    return hasStorelibEntry(installPath("lib64")) || hasStorelibEntry(installPath("lib"));
}

void DiskCLib::initStorelibEnv() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A path already set in the environment wins; the config folder is only the default.
        if (std::getenv("STORELIB_INI_FILE_PATH") == nullptr)
            ::setenv("STORELIB_INI_FILE_PATH", installPath("config").c_str(), 0);
    });
}

int DiskCLib::libDiskSetTimeoutType(uint32_t timeoutType) {
    return unlockedCall<decltype(disk_set_timeout_type)>("disk_set_timeout_type", timeoutType);
}

// Anything other than 1 becomes 0, so a library that lacks this export counts as not processing
// commands.
int DiskCLib::libGetProcessLibCommand() {
    return unlockedCall<decltype(get_processLib_command)>("get_processLib_command") == 1 ? 1 : 0;
}

bool DiskCLib::loaded() { return state().libdisk.load() != nullptr; }

// Empty until libDiskInit has had a first result from the library, then the outcome of the latest
// attempt. Callers must keep "not tried" apart from "failed".
std::optional<bool> DiskCLib::islibDiskInitOK() {
    const int value = state().initOk.load();
    if (value < 0) return std::nullopt;
    return value == 1;
}

int DiskCLib::curInitFailedCnt() { return state().curInitFailedCnt.load(); }

// Returns true when the library is usable and, if asked for, the event registration worked too. It
// can be called again after a failure, up to a limit.
bool DiskCLib::libDiskInit(bool registerAEN) {
    State& s = state();
    if (!isExistStorelib()) return false;
    // A library that already processes commands needs no second start, but a call that wants event
    // registration has to go through disk_init all the same.
    if (loaded() && libGetProcessLibCommand() == 1 && !registerAEN) return true;
    // Has to come before the first disk_init, so that the variable is in the environment when the
    // library starts. A recorded outcome means this was done earlier.
    if (s.initOk.load() < 0) initStorelibEnv();
    try {
        Locked lock;
        auto* init = exportOf<decltype(disk_init)>("disk_init");
        // The count must exceed the limit before attempts stop, so with a limit of 3 the fourth
        // failure is the last real try. A success does not lower the count.
        if (init == nullptr || s.curInitFailedCnt.load() > maxInitFailedCnt) return false;
        const std::string root = installRoot();
        const int code = init(registerAEN ? 1 : 0, root.c_str());
        if (code < 0) {
            s.curInitFailedCnt.fetch_add(1);
            // exchange gives back the former state, so the error is logged when the state turns to
            // failed and not again with each retry. The success message below works the same way.
            if (s.initOk.exchange(0) != 0) logger().error("Failed to initialize DiskCLib, result: %d.", code);
            return false;
        }
        if (s.initOk.exchange(1) != 1) logger().local(log::Level::Info, "DiskCLib initialize successfully.");
        // 1: the library is up but the event registration failed; the event
        // watcher tries again on its next run.
        return !(registerAEN && code == 1);
    } catch (const std::exception& e) {
        logger().exception("Failed to initialize DiskCLib,message: %s", std::string(e.what()));
        return false;
    }
}

// Leaves the handle and the recorded outcome as they are, so islibDiskInitOK goes on giving the
// result of the last start.
void DiskCLib::libDiskCleanUp() {
    Locked lock;
    if (auto* cleanup = exportOf<decltype(disk_cleanup)>("disk_cleanup")) cleanup();
}

void DiskCLib::mutexStorelibCmdAcquire() { state().command.acquire(); }

// Called from the destructor of Locked, where an escaping exception would end the process. A
// release by the wrong thread is therefore logged and changes nothing.
void DiskCLib::mutexStorlibCmdRelease() {
    try {
        if (!state().command.release()) throw std::logic_error("the command lock is not held by this thread");
    } catch (const std::exception&) {
        logger().exception("Failed to release the storelib command lock.");
    }
}

// ---- controller side ----

std::pair<int, DISK_ADAPTOR_MAP_S> DiskCLib::libDiskGetAdMap() {
    // Zero-filled, so the caller gets defined contents even when the call fails. The code has to
    // be looked at first, as the record alone does not show a failure.
    DISK_ADAPTOR_MAP_S map{};
    const int code = lockedCall<decltype(disk_get_ad_map)>("disk_get_ad_map", &map);
    return {code, map};
}

std::pair<int, DISK_ADAPTOR_INFO_S> DiskCLib::libDiskGetAdInfo(uint32_t ad_id) {
    DISK_ADAPTOR_INFO_S info{};
    const int code = lockedCall<decltype(disk_get_ad_info)>("disk_get_ad_info", ad_id, &info);
    return {code, info};
}

std::pair<int, DISK_ADAPTOR_PCI_INFO_S> DiskCLib::libDiskGetAdPciInfo(uint32_t ad_id) {
    DISK_ADAPTOR_PCI_INFO_S info;
    // Filled with 0xFF instead of zero, so a field that the library does not write reads as all
    // ones and is not mistaken for a real 0. A failed call returns the record in this state.
    std::memset(&info, 0xFF, sizeof info);
    const int code = lockedCall<decltype(disk_get_ad_pci_info)>("disk_get_ad_pci_info", ad_id, &info);
    return {code, info};
}

std::optional<DISK_BATTERY_INFO_S> DiskCLib::libDiskGetBatteryInfo(uint32_t ad_id) {
    DISK_BATTERY_INFO_S info{};
    const int code = lockedCall<decltype(disk_get_battery_info)>("disk_get_battery_info", ad_id, &info);
    // Only a negative code is a failure here; a positive one still returns the record.
    if (code < 0) {
        logger().debug("Failed to get battery info, result: %d.", code);
        return std::nullopt;
    }
    return info;
}

std::optional<DISK_PD_MAP_S> DiskCLib::libDiskGetPdMap(uint32_t ad_id) {
    DISK_PD_MAP_S map{};
    if (lockedCall<decltype(disk_get_pd_map)>("disk_get_pd_map", ad_id, &map) < 0) return std::nullopt;
    return map;
}

std::optional<DISK_LD_MAP_S> DiskCLib::libDiskGetLdMap(uint32_t ad_id) {
    DISK_LD_MAP_S map;
    // Preset to all ones for the same reason as the PCI record: 0 could be taken for a real value.
    std::memset(&map, 0xFF, sizeof map);
    if (lockedCall<decltype(disk_get_ld_map)>("disk_get_ld_map", ad_id, &map) < 0) return std::nullopt;
    return map;
}

std::optional<DISK_PD_INFO_S> DiskCLib::libDiskGetPdInfo(uint32_t ad_id, uint32_t pd_id) {
    DISK_PD_INFO_S info{};
    if (lockedCall<decltype(disk_get_pd_info)>("disk_get_pd_info", ad_id, pd_id, &info) < 0) return std::nullopt;
    return info;
}

std::optional<DISK_PD_ALARM_INFO_S> DiskCLib::libDiskGetPdAlarmInfo(uint32_t ad_id, uint32_t pd_id) {
    DISK_PD_ALARM_INFO_S info{};
    if (lockedCall<decltype(disk_get_pd_alarm_info)>("disk_get_pd_alarm_info", ad_id, pd_id, &info) < 0)
        return std::nullopt;
    return info;
}

std::optional<DISK_LD_INFO_S> DiskCLib::libDiskGetLdInfo(uint32_t ad_id, uint32_t ld_id) {
    DISK_LD_INFO_S info;
    std::memset(&info, 0xFF, sizeof info);
    if (lockedCall<decltype(disk_get_ld_info)>("disk_get_ld_info", ad_id, ld_id, &info) < 0) return std::nullopt;
    return info;
}

std::optional<DISK_ARRAY_INFO> DiskCLib::libDiskGetArrayInfo(uint32_t ad_id, uint32_t array_id) {
    DISK_ARRAY_INFO info{};
    // Stricter than the calls around it: any code other than 0 gives an empty result, not just a
    // negative one.
    if (lockedCall<decltype(disk_get_array_info)>("disk_get_array_info", ad_id, array_id, &info) != 0)
        return std::nullopt;
    return info;
}

std::pair<int, DISK_LD_DISTRIBUTION_S> DiskCLib::libDiskGetLdDistribution(uint32_t ad_id, uint32_t ld_id) {
    DISK_LD_DISTRIBUTION_S record{};
    const int code = lockedCall<decltype(disk_get_ld_distribution)>("disk_get_ld_distribution", ad_id, ld_id, &record);
    return {code, record};
}

std::pair<int, AD_PHY_ERR_COUNTERS_S> DiskCLib::libDiskGetAdPhyErrorInfo(uint32_t ad_id) {
    AD_PHY_ERR_COUNTERS_S record{};
    const int code = lockedCall<decltype(disk_get_ad_phy_link)>("disk_get_ad_phy_link", ad_id, &record);
    if (code < 0) logger().debug("Failed to get controller PHY errors, result: %d.", code);
    return {code, record};
}

std::pair<int, EX_PHYLIST_S> DiskCLib::libDiskGetExpanderMap(uint32_t ad_id) {
    EX_PHYLIST_S record{};
    const int code = lockedCall<decltype(disk_get_ad_ex_info)>("disk_get_ad_ex_info", ad_id, &record);
    if (code < 0) logger().debug("Failed to get expander map, result: %d.", code);
    return {code, record};
}

std::pair<int, EX_PHYS_ERR_COUNTER_S> DiskCLib::libDiskGetExpanderPhyInfo(uint32_t ad_id, uint32_t ex_id) {
    EX_PHYS_ERR_COUNTER_S record{};
    const int code = lockedCall<decltype(disk_get_ad_ex_phy_link)>("disk_get_ad_ex_phy_link", ad_id, ex_id, &record);
    if (code < 0) logger().debug("Failed to get expander PHY errors, result: %d.", code);
    return {code, record};
}

// The rate has 16 bits, so it lies between 0 and 65535 and the -1 for a failure cannot be confused
// with it.
int DiskCLib::libDiskGetPdRotateRate(uint32_t ctrl_id, uint32_t dev_id) {
    uint16_t rate = 0;
    if (lockedCall<decltype(disk_get_pd_rotate_rate)>("disk_get_pd_rotate_rate", ctrl_id, dev_id, &rate) != 0)
        return -1;
    return rate;
}

std::pair<int, std::string> DiskCLib::libDiskGetSataPdProductId(uint32_t ad_id, uint32_t pd_id) {
    // Zeroed first, so a failed call that writes nothing gives an empty string. The library is
    // told the size, and textOf copes with a name that fills all 64 bytes.
    char buffer[64] = {};
    const int code = lockedCall<decltype(disk_get_sata_pd_product_id)>("disk_get_sata_pd_product_id", ad_id, pd_id,
                                                                       buffer, uint32_t{sizeof buffer});
    return {code, textOf(buffer, sizeof buffer)};
}

std::vector<int> DiskCLib::libStorelibScsiGetSmart(std::optional<uint32_t> ad_id, std::optional<uint32_t> pd_id) {
    // Without both ids there is no drive to ask. The answer keeps the usual three places, code,
    // asc and ascq, with code 1 and two zeros.
    if (!ad_id || !pd_id) {
        logger().error("Failed to get SMART sense key, controller or drive id missing.");
        return {1, 0, 0};
    }
    uint8_t asc = 0;
    uint8_t ascq = 0;
    const int code =
        lockedCall<decltype(disk_get_pd_smart_sense_key)>("disk_get_pd_smart_sense_key", *ad_id, *pd_id, &asc, &ascq);
    return {code, asc, ascq};
}

std::optional<std::string> DiskCLib::libStorelibScsiGetIeString(int32_t asc, int32_t ascq) {
    // Held until the text has been copied, so no other locked command can run between getting the
    // pointer and reading it. lockedCall would let go of the lock too early for that.
    Locked lock;
    auto* fn = exportOf<decltype(disk_get_pd_smart_ie_string)>("disk_get_pd_smart_ie_string");
    const char* text = fn != nullptr ? fn(asc, ascq) : nullptr;
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

std::optional<uint32_t> DiskCLib::libDiskGetPdPrediction(uint32_t ad_id, uint32_t pd_id) {
    uint32_t prediction = 0;
    if (lockedCall<decltype(disk_get_pd_prediction)>("disk_get_pd_prediction", ad_id, pd_id, &prediction) < 0)
        return std::nullopt;
    return prediction;
}

// Codes without a text, such as 1 to 3 or the preset -1, give an empty result.
std::optional<std::string> DiskCLib::sataSelfTestText(int32_t code) {
    switch (code) {
        case 0: return "Completed without error";
        case 4: return "Completed: unknown failure";
        case 5: return "Completed: electrical failure";
        case 6: return "Completed: servo/seek failure";
        case 7: return "Completed: read failure";
        case 8: return "Completed: handling damage";
        default: return std::nullopt;
    }
}

// Not interchangeable with the SATA table, because the same code can mean something else: 5 is an
// electrical failure there and a failure in the first segment here.
std::optional<std::string> DiskCLib::sasSelfTestText(int32_t code) {
    switch (code) {
        case 0: return "Completed without error";
        case 4: return "Completed, segment failed";
        case 5: return "Failed in first segment";
        case 6: return "Failed in second segment";
        case 7: return "Failed in segment -->";
        default: return std::nullopt;
    }
}

namespace {

// The last self-test's text; the value stays -1 (no text) when the library
// reads nothing.
template <class Fn>
std::optional<std::string> lastSelfTest(const char* name, uint32_t ad_id, uint32_t pd_id,
                                        std::optional<std::string> (*text)(int32_t)) {
    int32_t value = -1;
    // Any code other than 0 drops the value. Otherwise the table passed in by the caller turns it
    // into text, so the export and the table have to be chosen as a pair.
    if (lockedCall<Fn>(name, ad_id, pd_id, &value) != 0) return std::nullopt;
    return text(value);
}

// Reads the fields back after the call, so BufLen is what the library left there and not
// necessarily the size that was passed in.
DiskCLib::PassthruResult passthruResult(const SCSI_CDB_PASSTHROUGH_S& block) {
    return {block.BufLen, block.Result, block.Truncated, block.SCSIStatus};
}

}  // namespace

std::optional<std::string> DiskCLib::libGetSataPdLastSelfTestStatus(uint32_t ad_id, uint32_t pd_id) {
    return lastSelfTest<decltype(disk_get_sata_self_test_result)>("disk_get_sata_self_test_result", ad_id, pd_id,
                                                                  &sataSelfTestText);
}

std::optional<std::string> DiskCLib::libGetScsiLastSelfTestStatus(uint32_t ad_id, uint32_t pd_id) {
    return lastSelfTest<decltype(disk_get_scsi_self_test_result)>("disk_get_scsi_self_test_result", ad_id, pd_id,
                                                                  &sasSelfTestText);
}

bool DiskCLib::libStorelibCtrlPdLocateLedOn(uint32_t ad_id, uint32_t pd_id) {
    const int code =
        lockedCall<decltype(disk_set_pd_locate_led_on)>("disk_set_pd_locate_led_on", ad_id, pd_id, uint32_t{0});
    // A failure to switch the LED on is logged at debug level, a failure to switch it off as a
    // warning. In both cases any code other than 0 returns false.
    if (code != 0) logger().debug("Failed to turn on the locate LED, result: %d.", code);
    return code == 0;
}

bool DiskCLib::libStorelibCtrlPdLocateLedOff(uint32_t ad_id, uint32_t pd_id) {
    const int code = lockedCall<decltype(disk_set_pd_locate_led_off)>("disk_set_pd_locate_led_off", ad_id, pd_id);
    if (code != 0) logger().warning("Failed to turn off the locate LED, result: %d.", code);
    return code == 0;
}

std::pair<int, DiskCLib::PassthruResult> DiskCLib::libStorelibSendPassthruCmd(uint32_t ad_id, uint32_t pd_id,
                                                                              std::vector<uint8_t>& cdb, uint8_t* buf,
                                                                              uint32_t bufLen) {
    SCSI_CDB_PASSTHROUGH_S block{};
    // The block only borrows cdb and buf, so both must stay alive until the call returns, and buf
    // must have room for bufLen bytes. cdb is a non-const reference because the block takes a
    // writable pointer.
    block.CDB = cdb.data();
    block.Buffer = buf;
    block.CDBLen = static_cast<uint32_t>(cdb.size());
    block.BufLen = bufLen;
    const int code =
        lockedCall<decltype(disk_scsi_send_passthru_cmd)>("disk_scsi_send_passthru_cmd", ad_id, pd_id, &block);
    return {code, passthruResult(block)};
}

std::pair<int, DiskCLib::PassthruResult> DiskCLib::libStorelibGetExtentErrorLog(uint32_t ad_id, uint32_t pd_id,
                                                                                uint8_t* buf, uint32_t bufLen,
                                                                                uint32_t blockSize) {
    // No command bytes are set: the CDB pointer stays null and its length 0. Only the buffer is
    // passed in the block, with the block size as an argument of its own.
    SCSI_CDB_PASSTHROUGH_S block{};
    block.Buffer = buf;
    block.BufLen = bufLen;
    const int code = lockedCall<decltype(disk_get_extent_error_log)>("disk_get_extent_error_log", ad_id, pd_id,
                                                                     &block, blockSize);
    return {code, passthruResult(block)};
}

std::pair<int, SL_EVENT_DETAIL_T> DiskCLib::libDiskGetSingleEvent() {
    // Returned along with any code; on a failure it may still be all zeros, so the code decides
    // whether there is an event.
    SL_EVENT_DETAIL_T event{};
    const int code = lockedCall<decltype(disk_get_single_event)>("disk_get_single_event", &event);
    return {code, event};
}

// The drive's data is printed by the library; the caller gets only the code, which is passed on
// unchanged even when negative.
int DiskCLib::libDiskPrintfPdSmartInfo(uint32_t ad_id, uint32_t pd_id) {
    const int code = lockedCall<PrintPdSmartFn>("disk_printf_pd_smart_info", ad_id, pd_id);
    if (code < 0) logger().debug("Failed to print drive SMART, result: %d.", code);
    return code;
}

int DiskCLib::libDiskPrintfSoftRaidPdSmartInfo(uint32_t ad_id, uint32_t pd_id) {
    const int code = lockedCall<PrintPdSmartFn>("disk_printf_soft_raid_pd_smart_info", ad_id, pd_id);
    if (code < 0) logger().debug("Failed to print software RAID drive SMART, result: %d.", code);
    return code;
}

// ---- direct disks ----

bool DiskCLib::directPathRefused(const std::string&) const { return false; }

// Decides whether the caller may start a worker for this disk: true for no entry, a placeholder or
// an ended worker, false while the last worker still runs. A disk that hangs therefore ties up one
// thread instead of a new one with every call, and other disks are not affected.
bool DiskCLib::libCheckPchRunStatus(const std::string& device) {
    State& s = state();
    std::lock_guard guard(s.pchMapMutex);
    auto it = s.pchMap.find(device);
    if (it != s.pchMap.end() && std::holds_alternative<int>(it->second)) {
        logger().info("The other thread holds the place, ignore it.");
        return true;
    }
    if (it != s.pchMap.end()) {
        const auto& worker = std::get<std::shared_ptr<PchWorker>>(it->second);
        if (!worker->ended.load()) {
            logger().debug("Thread %s is still alive.", device);
            return false;
        }
    }
    // Reserves the place until libSetPchRunStatus puts the real worker there.
    s.pchMap[device] = THREAD_HOLDER;
    return true;
}

namespace {

// Follows a true from libCheckPchRunStatus and normally replaces the placeholder. If a worker is
// found instead, that is logged and the entry is overwritten all the same.
void libSetPchRunStatus(const std::string& device, std::shared_ptr<PchWorker> worker) {
    State& s = state();
    std::lock_guard guard(s.pchMapMutex);
    auto it = s.pchMap.find(device);
    if (it != s.pchMap.end() && !std::holds_alternative<int>(it->second))
        logger().error("The other thread %s takes my place, continuing.", device);
    s.pchMap[device] = std::move(worker);
}

}  // namespace

// Runs work on a thread of its own and waits for it up to pchWaitMs, so a disk that does not
// answer cannot block the caller for good. The result is empty when the path is refused, an
// earlier worker still runs, the thread cannot start, the time runs out, or work itself returns
// nothing; the caller cannot tell these apart.
template <class T>
std::optional<T> DiskCLib::libCallPchFunction(const std::string& device, const char* name,
                                              std::function<std::optional<T>(const std::string&)> work) {
    if (directPathRefused(device)) {
        logger().error("Refused direct disk %s: a block device in a test program.", device);
        return std::nullopt;
    }
    // Held through the whole wait, so other locked commands wait as well, for at most about the
    // bound. For this reason work must use unlockedCall: with lockedCall it would stay blocked
    // until the caller had given up.
    Locked lock;
    if (!libCheckPchRunStatus(device)) return std::nullopt;
    // Keeps the result beside the worker record in one allocation. The table's pointer to the
    // record thus keeps the result slot alive too.
    struct Shared {
        PchWorker worker;
        std::optional<T> slot;
    };
    auto shared = std::make_shared<Shared>();
    // The map keeps the worker record alive for as long as the entry stays.
    std::shared_ptr<PchWorker> worker(shared, &shared->worker);
    // Entered before the thread starts, so a worker that hangs from its first step on is already
    // in the table when the next call checks.
    libSetPchRunStatus(device, worker);
    try {
        // Captures by value, because the thread may outlive this call and must not refer to the
        // caller's device string or function.
        std::thread([shared, device, work = std::move(work)] {
            // Runs outside the mutex, which wait_for needs to take again when its time is up;
            // holding it here would defeat the bound. work must not throw, as an exception that
            // leaves a std::thread ends the process.
            std::optional<T> result = work(device);
            {
                std::lock_guard guard(shared->worker.mutex);
                // Result and flag change under the same mutex, so a caller that sees done also
                // sees the complete result.
                shared->slot = std::move(result);
                shared->worker.done = true;
            }
            shared->worker.ended.store(true);
            shared->worker.doneSignal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No worker runs: the entry counts as ended, so the next call tries again.
        shared->worker.ended.store(true);
        logger().exception("Failed to start the worker of disk %s function %s.", device, std::string(name));
        return std::nullopt;
    }
    std::unique_lock wait(shared->worker.mutex);
    const auto bound = std::chrono::milliseconds(state().pchWaitMs.load());
    // The predicate is tested before waiting, so a worker that finished earlier is not missed, and
    // a spurious wake-up does not count as an answer. After a timeout the worker runs on, and
    // nobody reads its late result.
    if (!shared->worker.doneSignal.wait_for(wait, bound, [&] { return shared->worker.done; })) {
        logger().info("call disk %s function %s timeout.", device, std::string(name));
        return std::nullopt;
    }
    // Moved out while wait still holds the mutex; the worker has written the slot by then and does
    // not touch it again.
    return std::move(shared->slot);
}

std::optional<uint16_t> DiskCLib::libDiskGetDirectPdRotate(const std::string& device) {
    return libCallPchFunction<uint16_t>(device, "libDiskGetDirectPdRotate", [](const std::string& path)
                                                                               -> std::optional<uint16_t> {
        uint16_t rate = 0;
        // Failure is a negative code here; the rate is then dropped, not returned as 0.
        if (unlockedCall<decltype(disk_get_direct_pd_rotate)>("disk_get_direct_pd_rotate", path.c_str(), &rate) < 0)
            return std::nullopt;
        return rate == 1 ? uint16_t{0} : rate;  // 1: solid state
    });
}

// Copying the empty speeds copies the unset inner values' storage, which
// GCC 12 at -O3 falsely reports as -Wmaybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// There are two levels of emptiness. An empty outer value means that the worker gave no answer,
// for example after a timeout; a pair of two empty speeds means that the library answered with a
// negative code.
std::optional<std::pair<std::optional<uint16_t>, std::optional<uint16_t>>> DiskCLib::libDiskGetDirectSpeed(
    const std::string& device) {
    using Speeds = std::pair<std::optional<uint16_t>, std::optional<uint16_t>>;
    return libCallPchFunction<Speeds>(device, "libDiskGetDirectSpeed", [](const std::string& path)
                                                                           -> std::optional<Speeds> {
        uint16_t capable = 0;
        uint16_t negotiated = 0;
        const int code = unlockedCall<decltype(disk_get_direct_pd_speed)>("disk_get_direct_pd_speed", path.c_str(),
                                                                          &capable, &negotiated);
        if (code < 0) {
            logger().debug("Failed to get disk %s speed, result: %d.", path, code);
            return Speeds{};
        }
        return Speeds{capable, negotiated};
    });
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A code other than 0 is only logged, and the value is returned anyway: 0, unless the library
// wrote something else. An empty result comes from libCallPchFunction alone.
std::optional<uint8_t> DiskCLib::libDiskGetDirectPdState(const std::string& device) {
    return libCallPchFunction<uint8_t>(device, "libDiskGetDirectPdState", [](const std::string& path)
                                                                              -> std::optional<uint8_t> {
        uint8_t value = 0;
        const int code =
            unlockedCall<decltype(disk_get_direct_pd_state)>("disk_get_direct_pd_state", path.c_str(), &value);
        if (code != 0) logger().debug("Failed to get disk %s state, result: %d.", path, code);
        return value;
    });
}

std::optional<DISK_PD_DIRECT_INFO_S> DiskCLib::libDiskGetDirectPdInfo(const std::string& device) {
    return libCallPchFunction<DISK_PD_DIRECT_INFO_S>(
        device, "libDiskGetDirectPdInfo", [](const std::string& path) -> std::optional<DISK_PD_DIRECT_INFO_S> {
            DISK_PD_DIRECT_INFO_S record{};
            const int code =
                unlockedCall<decltype(disk_get_direct_pd_info)>("disk_get_direct_pd_info", path.c_str(), &record);
            // Unlike the rotation and speed calls, this one takes any code other than 0 as a
            // failure, so a record is returned only for a clean 0.
            if (code != 0) {
                logger().error("Failed to get disk %s info, result: %d.", path, code);
                return std::nullopt;
            }
            return record;
        });
}

std::optional<int> DiskCLib::libDiskPrintfDirectPdSmartInfo(const std::string& device,
                                                            const DISK_PD_DIRECT_INFO_S& info) {
    // The record is copied into the lambda because the worker may run on after the caller's info
    // is gone. The lambda is mutable because the export takes a non-const pointer; whatever it
    // changes stays in the copy.
    return libCallPchFunction<int>(device, "libDiskPrintfDirectPdSmartInfo",
                                   [record = info](const std::string& path) mutable -> std::optional<int> {
                                       return unlockedCall<PrintDirectPdSmartFn>("disk_printf_direct_pd_smart_info",
                                                                                 path.c_str(), &record);
                                   });
}

std::optional<uint32_t> DiskCLib::libDiskGetDirectPdSmart(const std::string& device) {
    return libCallPchFunction<uint32_t>(device, "libDiskGetDirectPdSmart", [](const std::string& path)
                                                                               -> std::optional<uint32_t> {
        uint32_t prediction = 0;
        const int code =
            unlockedCall<decltype(disk_get_direct_pd_smart)>("disk_get_direct_pd_smart", path.c_str(), &prediction);
        // Zero and positive codes both return the prediction; only a negative one leaves the
        // result empty.
        if (code < 0) {
            logger().debug("Failed to get disk %s SMART, result: %d.", path, code);
            return std::nullopt;
        }
        return prediction;
    });
}

std::optional<std::string> DiskCLib::libGetDirectPdSelfTestStatus(const std::string& device) {
    return libCallPchFunction<std::string>(device, "libGetDirectPdSelfTestStatus", [](const std::string& path)
                                                                                       -> std::optional<std::string> {
        int32_t value = -1;
        const int code = unlockedCall<decltype(disk_get_direct_pd_self_test)>("disk_get_direct_pd_self_test",
                                                                              path.c_str(), &value);
        if (code != 0) return std::nullopt;
        // Direct disks use the SATA texts. A code without a text gives the same empty result as a
        // failed call.
        return sataSelfTestText(value);
    });
}

// ---- probe ----

void DiskCLibProbe::setPchDiskThreadWaitTime(std::chrono::milliseconds wait) { state().pchWaitMs.store(wait.count()); }

// Clears the recorded outcome, the failure count and the changed wait time, but keeps the library
// loaded.
void DiskCLibProbe::reset() {
    State& s = state();
    s.initOk.store(-1);
    s.curInitFailedCnt.store(0);
    s.pchWaitMs.store(std::chrono::milliseconds(DiskCLib::PchDiskThreadWaitTime).count());
    std::lock_guard guard(s.pchMapMutex);
    // Entries of workers that still run are kept, so a later call for such a disk is still turned
    // away. erase returns the next entry, so the iterator is advanced by hand only when an entry
    // stays.
    for (auto it = s.pchMap.begin(); it != s.pchMap.end();) {
        const auto* worker = std::get_if<std::shared_ptr<PchWorker>>(&it->second);
        it = (worker == nullptr || (*worker)->ended.load()) ? s.pchMap.erase(it) : std::next(it);
    }
}

// True only for a worker that has not ended; a placeholder, an ended worker and an unknown device
// all give false.
bool DiskCLibProbe::workerRunning(const std::string& device) {
    State& s = state();
    std::lock_guard guard(s.pchMapMutex);
    auto it = s.pchMap.find(device);
    if (it == s.pchMap.end()) return false;
    const auto* worker = std::get_if<std::shared_ptr<PchWorker>>(&it->second);
    return worker != nullptr && !(*worker)->ended.load();
}

}  // namespace kelo
