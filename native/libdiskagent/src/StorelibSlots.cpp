// Vendor library slots: finding, loading and initialising the vendor
// libraries, routing each command to its library, and running it on the
// caller's thread or on the one worker thread under a timeout.
#include "native/libdiskagent/src/Internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

extern "C" {

// The array position is the top byte of a controller id, as select_entry computes it, so rows must
// keep their places. Row 3 has no file or entry name: the scan skips it, its entry stays null, and
// a command routed there ends with STORELIB_STATUS_NO_ENTRY.
STORELIB_OBJ_S g_storelib_objs[STORELIB_SLOT_COUNT] = {
    {nullptr, nullptr, "ProcessLibCommand", "libstorelib.so", 0, 0, 0, 0, {0}, 0},
    {nullptr, nullptr, "ProcessLibCommandIR", "libstorelibir.so", 1, 0, 0, 0, {0}, 0},
    {nullptr, nullptr, "ProcessLibCommandIR2", "libstorelibir-2.so", 2, 0, 0, 0, {0}, 0},
    {nullptr, nullptr, nullptr, nullptr, 3, 1, 0, 0, {0}, 0},
    {nullptr, nullptr, "ProcessLibCommandIR3", "libstorelibir-3.so", 4, 0, 0, 0, {0}, 0},
    {nullptr, nullptr, "ProcessLibCommandIT", "libstorelibit.so", 5, 0, 0, 0, {0}, 0},
};

// The single hand-over place between callers and the worker. It holds one command at a time: busy
// is set when a caller hands over and cleared by the worker after the vendor call, however long
// that takes.
STORELIB_CMD_HANDOVER_S g_storelib_cmd;
// 0 means that no worker has reported in. start_worker stores the id only after the thread has
// posted workerStarted.
uint64_t g_storelib_cmd_thread_id = 0;

}  // extern "C"

namespace {

constexpr size_t kInitReplySize = sizeof(STORELIB_CTRL_LIST_S);
// Running out of this wait is no error: the worker just goes back to waiting.
constexpr uint64_t kWorkerPollSeconds = 3;
constexpr uint64_t kWorkerStartSeconds = 20;
constexpr unsigned kScanPauseMs = 100;
// Keeps a deadline of now plus the timeout inside time_t.
constexpr uint64_t kLongestWaitSeconds = 10ULL * 365 * 24 * 3600;

// The abandon lock guards busy, the abandon mark, the result, the command
// copy and the decision to post done, on both sides: a caller's time-out and
// the worker's completion can then never both act on one command.
pthread_mutex_t abandonLock = PTHREAD_MUTEX_INITIALIZER;
// Guards only timeoutSeconds, so changing the time-out never has to wait for a command's hand-over
// or completion.
pthread_mutex_t timeoutLock = PTHREAD_MUTEX_INITIALIZER;
// Lets one caller at a time create the worker; two at once would otherwise both see no thread and
// start two.
pthread_mutex_t workerStartLock = PTHREAD_MUTEX_INITIALIZER;
// The semaphores may be initialised only once, since a second sem_init would reset one that a
// thread is waiting on.
pthread_once_t paraOnce = PTHREAD_ONCE_INIT;
// Static rather than local to start_worker, because a slow thread may post it after start_worker
// has given up and returned.
sem_t workerStarted;

// The entry the worker calls for the command handed over (under abandonLock).
STORELIB_ENTRY workerEntry = nullptr;

// Written and read on the caller's side and by the worker: atomics.
STORELIB_ENTRY g_process_lib_command = nullptr;
// Any value other than STORELIB_MODE_WORKER runs commands on the caller's thread, without a
// time-out.
uint32_t timeoutMode = STORELIB_MODE_WORKER;
uint8_t loadedFlag = 0;
// A failed event registration does not fail the load, so it is recorded here. storelib_load clears
// it at the start of each load.
bool registrationFailed = false;

#ifdef DISKAGENT_TEST_HOOKS
// Called between an expired wait and the taking of the abandon lock, so a test can let the worker
// finish in exactly that gap.
void (*timeoutHook)(void) = nullptr;
#endif

STORELIB_ENTRY current_entry() { return __atomic_load_n(&g_process_lib_command, __ATOMIC_ACQUIRE); }
void set_current_entry(STORELIB_ENTRY entry) { __atomic_store_n(&g_process_lib_command, entry, __ATOMIC_RELEASE); }

// Takes the library from the top byte: id 0x02000001 gives slot 2. STORELIB_NO_CONTROLLER leaves
// the current entry alone, which is how the init and closing commands reach the library just made
// current. A slot out of range sets a null entry, so the command is refused instead of going to
// the library used before.
void select_entry(uint32_t ctrlId) {
    if (ctrlId == STORELIB_NO_CONTROLLER) return;
    const uint32_t slot = ctrlId >> 24;
    set_current_entry(slot < STORELIB_SLOT_COUNT ? g_storelib_objs[slot].entry : nullptr);
}

// Waits on a semaphore until a monotonic deadline, so that a clock step
// neither cuts nor stretches a command's time-out. True when it was posted.
bool wait_posted(sem_t* semaphore, uint64_t seconds) {
    if (seconds > kLongestWaitSeconds) seconds = kLongestWaitSeconds;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(seconds);
    // The deadline is absolute and computed once, so a wait restarted after a signal (EINTR) does
    // not get extra time.
    for (;;) {
        if (sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Read when the wait begins, so a new time-out applies from the next command on and not to one
// already being waited for.
uint64_t read_timeout() {
    pthread_mutex_lock(&timeoutLock);
    const uint64_t seconds = g_storelib_cmd.timeoutSeconds;
    pthread_mutex_unlock(&timeoutLock);
    return seconds;
}

// An abandoned command's buffers belong to the worker once the vendor call
// returns; a DCMD frame names the controller's data buffer inside itself.
void free_abandoned_buffers(STORELIB_CMD_S* command) {
    // The size test comes before the cast, so that the frame's fields are read only from a buffer
    // large enough to hold one. The inner buffer goes first because its address is stored in the
    // frame that is freed next.
    if (command->cmdType == 6 && command->cmd == 3 && command->pData != nullptr &&
        command->dataSize >= sizeof(STORELIB_DCMD_FRAME_S)) {
        auto* frame = static_cast<STORELIB_DCMD_FRAME_S*>(command->pData);
        std::free(frame->pData);
        frame->pData = nullptr;
    }
    std::free(command->pData);
    // Only for cmd 1 is param.record treated as a heap pointer; other commands use param
    // differently, such as the plain value in the unregister command.
    if (command->cmd == 1) std::free(command->param.record);
}

// Drops the pointers without freeing anything. After a normal finish the caller frees its own
// buffers, and the shared copy must not keep addresses that are about to become invalid.
void forget_buffers(STORELIB_CMD_S* command) {
    command->pData = nullptr;
    if (command->cmd == 1) command->param.record = nullptr;
}

void* storelib_cmd_worker(void* started) {
    // Nobody joins this thread, so it detaches itself to have its resources released if it ends.
    pthread_detach(pthread_self());
    sem_post(static_cast<sem_t*>(started));
    for (;;) {
        if (!wait_posted(&g_storelib_cmd.go, kWorkerPollSeconds)) continue;
        pthread_mutex_lock(&abandonLock);
        // The entry is read from workerEntry, not from the current entry, because another caller
        // may select a different library after this command was handed over.
        const STORELIB_ENTRY entry = workerEntry;
        pthread_mutex_unlock(&abandonLock);
        // Callers touch the command copy only while busy is 0.
        const int status = entry != nullptr ? entry(&g_storelib_cmd.command) : STORELIB_STATUS_NO_ENTRY;
        pthread_mutex_lock(&abandonLock);
        g_storelib_cmd.result = status;
        // The caller has already returned, so its buffers are freed here. done is not posted,
        // because nobody waits for it and the next command would mistake the post for its own.
        if (g_storelib_cmd.abandoned != 0) {
            free_abandoned_buffers(&g_storelib_cmd.command);
            forget_buffers(&g_storelib_cmd.command);
            g_storelib_cmd.abandoned = 0;
            g_storelib_cmd.busy = 0;
        } else {
            forget_buffers(&g_storelib_cmd.command);
            g_storelib_cmd.busy = 0;
            // Posted while the lock is held and after busy is cleared: a caller whose wait has
            // expired and who then sees busy at 0 can rely on the post being there to take.
            sem_post(&g_storelib_cmd.done);
        }
        pthread_mutex_unlock(&abandonLock);
    }
    return nullptr;
}

// Makes sure the one worker runs; true if it already does. The semaphores must be initialised
// first, which fire_on_worker does through storelib_cmd_para_init.
bool start_worker() {
    pthread_mutex_lock(&workerStartLock);
    if (__atomic_load_n(&g_storelib_cmd_thread_id, __ATOMIC_ACQUIRE) != 0) {
        pthread_mutex_unlock(&workerStartLock);
        return true;
    }
    // Takes posts left by a thread that reported in only after an earlier start had timed out.
    // Otherwise the wait below could end before the new thread is running.
    while (sem_trywait(&workerStarted) == 0) {
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, storelib_cmd_worker, &workerStarted) != 0) {
        pthread_mutex_unlock(&workerStartLock);
        return false;
    }
    if (!wait_posted(&workerStarted, kWorkerStartSeconds)) {
        DISK_LOG("Timeout waiting for cmd thread.");
        pthread_cancel(thread);
        pthread_mutex_unlock(&workerStartLock);
        return false;
    }
    // Stored last, so a non-zero id means that the worker has really started.
    __atomic_store_n(&g_storelib_cmd_thread_id, static_cast<uint64_t>(thread), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&workerStartLock);
    return true;
}

bool worker_exists() { return __atomic_load_n(&g_storelib_cmd_thread_id, __ATOMIC_ACQUIRE) != 0; }

// A refusal because another command is running. It returns the same code as a real time-out, so
// only *handedOver tells a caller who owns the buffers.
int storelib_timeout_init() {
    DISK_LOG("There is a command is executing!");
    return DISK_ERR_TIMEOUT;
}

int storelib_wait_timout() {
    DISK_LOG("Storelib cmd execute timeout.");
    return DISK_ERR_TIMEOUT;
}

// Hands the command to the worker and waits for it. *handedOver tells the
// caller whether its buffers went with it (then a time-out leaves them to
// the worker) or stayed its own (a refusal).
int fire_on_worker(uint32_t ctrlId, STORELIB_CMD_S* command, bool* handedOver) {
    storelib_cmd_para_init();
    // This early look keeps a caller that will be refused from changing the current entry. It
    // decides nothing for good: the lock is released again, so busy is tested once more below, in
    // the same locked section that sets it.
    pthread_mutex_lock(&abandonLock);
    const bool busy = g_storelib_cmd.busy != 0;
    pthread_mutex_unlock(&abandonLock);
    if (busy) return storelib_timeout_init();
    if (!start_worker()) return STORELIB_STATUS_NO_WORKER;
    select_entry(ctrlId);
    const STORELIB_ENTRY entry = current_entry();
    if (entry == nullptr) return STORELIB_STATUS_NO_ENTRY;

    pthread_mutex_lock(&abandonLock);
    if (g_storelib_cmd.busy != 0) {
        pthread_mutex_unlock(&abandonLock);
        return storelib_timeout_init();
    }
    // The copy is shallow: pData and param.record still point at the caller's buffers. They must
    // therefore be heap memory that can outlive the caller's return after a time-out.
    if (memcpy_s(&g_storelib_cmd.command, sizeof g_storelib_cmd.command, command, sizeof *command) != BOUND_EOK) {
        pthread_mutex_unlock(&abandonLock);
        return DISK_ERR_MEMMOVE;
    }
    workerEntry = entry;
    // Command, entry and busy are all in place before go is posted, so the worker never wakes to a
    // half-filled hand-over.
    g_storelib_cmd.busy = 1;
    *handedOver = true;
    sem_post(&g_storelib_cmd.go);
    pthread_mutex_unlock(&abandonLock);

    // The abandon lock is not held during this wait, because the worker needs it to store its
    // result and post done.
    const bool finished = wait_posted(&g_storelib_cmd.done, read_timeout());
    if (!finished) {
#ifdef DISKAGENT_TEST_HOOKS
        if (timeoutHook != nullptr) timeoutHook();
#endif
        pthread_mutex_lock(&abandonLock);
        // Still busy means the vendor call has not finished. Once abandoned is set the buffers
        // belong to the worker, and the caller must neither read nor free them.
        if (g_storelib_cmd.busy != 0) {
            g_storelib_cmd.abandoned = 1;
            pthread_mutex_unlock(&abandonLock);
            return storelib_wait_timout();
        }
        // The worker finished between the expiry and the lock: its post is
        // this command's, taken here so that no later command sees it.
        sem_trywait(&g_storelib_cmd.done);
    } else {
        pthread_mutex_lock(&abandonLock);
    }
    const int result = g_storelib_cmd.result;
    pthread_mutex_unlock(&abandonLock);
    return result;
}

// Blocks for as long as the vendor call takes. The command is used in place, so its buffers stay
// the caller's whatever the outcome.
int fire_on_caller(uint32_t ctrlId, STORELIB_CMD_S* command) {
    select_entry(ctrlId);
    const STORELIB_ENTRY entry = current_entry();
    if (entry == nullptr) return STORELIB_STATUS_NO_ENTRY;
    return entry(command);
}

void storelib_init_lib_post_handle(const STORELIB_CTRL_LIST_S* reply) {
    if (reply->simulation == 1) DISK_LOG("MegaRAID SAS Controller is running under Simulation Mode");
}

// INIT_LIB: 0 with the controller list in *reply, or the failure.
int storelib_init_lib(STORELIB_CTRL_LIST_S* reply) {
    if (memset_s(reply, sizeof *reply, 0, sizeof *reply) != BOUND_EOK) return DISK_ERR_MEMSET;
    STORELIB_CMD_S command{};
    command.cmdType = 0;
    command.cmd = 0;
    // No controller is known yet at this point, so the command goes to the entry that the loader
    // has just made current.
    const int status = STORELIB_FIRE_BUFFERED(STORELIB_NO_CONTROLLER, &command, reply, kInitReplySize);
    if (status == 0 || status == DISK_ERR_TIMEOUT) return status;
    DISK_LOG("init_lib in ProcessLibCommandCall, lib_call = %d", status);
    // Positive vendor codes are folded into DISK_ERR_VENDOR, while negative ones pass unchanged. A
    // time-out was returned as it is above, because the loader must treat it differently from
    // other failures.
    return status > 0 ? DISK_ERR_VENDOR : status;
}

// Clearing both fields makes a later load open the file again and makes select_entry find no entry
// for this slot.
void close_slot(STORELIB_OBJ_S* obj) {
    if (obj->handle != nullptr) dlclose(obj->handle);
    obj->handle = nullptr;
    obj->entry = nullptr;
}

// Sends back the registration id and the first controller id saved at registration. That id also
// selects the library, so this call changes the current entry. A failure is only logged, and the
// callers clear eventsRegistered regardless.
void storelib_SL_UnRegisterAEN(STORELIB_OBJ_S* obj) {
    STORELIB_CMD_S command{};
    command.cmdType = 0;
    command.cmd = 2;
    command.ctrlId = obj->unregisterCtrlId;
    command.param.value = obj->registrationId;
    const int status = storelib_fire_cmd(obj->unregisterCtrlId, &command);
    if (status != 0) {
        DISK_LOG("Unregister AEN for %u failed. Return code is :0x%x!", obj->registrationId,
                 static_cast<unsigned>(status));
        DISK_LOG("storelib_SL_UnRegisterAEN ctrl_list failed! 0x%X",
                 static_cast<unsigned>(status == DISK_ERR_TIMEOUT ? DISK_ERR_TIMEOUT : DISK_ERR_VENDOR));
    }
}

void recompute_loaded_flag() {
    uint8_t any = 0;
    for (const auto& obj : g_storelib_objs) {
        if (obj.entry != nullptr) any = 1;
    }
    __atomic_store_n(&loadedFlag, any, __ATOMIC_RELEASE);
}

// The order matters: events are unregistered and the closing command is sent while the library is
// still mapped, and only then is it closed. Once the worker exists this does nothing and the slot
// stays open.
void storelib_unload_lib_obj(STORELIB_OBJ_S* obj) {
    // The worker may still be inside a vendor call of any slot.
    if (worker_exists() || obj == nullptr || obj->handle == nullptr) return;
    if (obj->eventsRegistered != 0) storelib_SL_UnRegisterAEN(obj);
    // The registration dies with the library; a later load registers anew.
    obj->eventsRegistered = 0;
    const STORELIB_ENTRY closing = obj->entry;
    // The closing command names no controller, so the slot's own entry has to be made current
    // first.
    set_current_entry(closing);
    STORELIB_CMD_S command{};
    command.cmdType = 0;
    command.cmd = 9;
    // The status is ignored, because the library is closed either way.
    storelib_fire_cmd(STORELIB_NO_CONTROLLER, &command);
    close_slot(obj);
    // A cleared slot must not stay the current entry, nor count as loaded.
    if (current_entry() == closing) set_current_entry(nullptr);
    recompute_loaded_flag();
}

int load_failed(int error) {
    DISK_LOG("Failed to load library, error code: %d", error);
    return DISK_ERR_FAILED;
}

// Opens the slot's library, finds its entry, initialises it and, if asked, registers for events. 0
// means the library is usable with at least one controller, even when the registration failed.
int storelib_load_libstorelib(const char* directory, uint32_t registerEvents, STORELIB_OBJ_S* obj) {
    if (obj == nullptr || obj->fileName == nullptr || obj->entryName == nullptr) {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NULL;
    }
    // A slot that is still open keeps its handle; only the entry lookup and the initialisation are
    // repeated.
    if (obj->handle == nullptr) {
        char joined[512];
        char resolved[PATH_MAX];
        if (sprintf_s(joined, sizeof joined, "%s/%s", directory, obj->fileName) < 0) return load_failed(errno);
        // Fails early when the file does not exist. The result is an absolute path, so dlopen
        // opens that file and does not search the system's library folders.
        if (realpath(joined, resolved) == nullptr) return load_failed(errno);
        void* handle = dlopen(resolved, RTLD_LAZY);
        if (handle == nullptr) return load_failed(errno);
        obj->handle = handle;
    }
    void* symbol = dlsym(obj->handle, obj->entryName);
    if (symbol == nullptr) {
        DISK_LOG("No entry function for controller.");
        close_slot(obj);
        return DISK_ERR_FAILED;
    }
    obj->entry = reinterpret_cast<STORELIB_ENTRY>(symbol);
    // Has to come before storelib_init_lib, whose command carries no controller id and goes to
    // whatever entry is current.
    set_current_entry(obj->entry);

    STORELIB_CTRL_LIST_S reply;
    const int initResult = storelib_init_lib(&reply);
    if (initResult != 0) {
        DISK_LOG("lib %s, controller count: %u, init result: %d", obj->fileName, 0u, initResult);
        // After a time-out the worker may still be running code of this library, so the slot stays
        // open. Any other failure closes it.
        if (initResult == DISK_ERR_TIMEOUT) return DISK_ERR_INIT_LIB;
        DISK_LOG("Failed to initialize controller, code: %d.", initResult);
        close_slot(obj);
        return DISK_ERR_FAILED;
    }
    DISK_LOG("lib %s, controller count: %u, init result: %d", obj->fileName, static_cast<unsigned>(reply.count), 0);
    storelib_init_lib_post_handle(&reply);
    if (reply.count == 0) {
        storelib_unload_lib_obj(obj);
        return DISK_ERR_INIT_LIB;
    }
    if (registerEvents == 0) return 0;

    // A registration still standing would deliver every event twice.
    if (obj->eventsRegistered != 0) {
        storelib_SL_UnRegisterAEN(obj);
        obj->eventsRegistered = 0;
    }
    STORELIB_AEN_REPLY_S aen{};
    if (storelib_register_AEN(&reply, &aen) != 0) {
        registrationFailed = true;
        return 0;
    }
    obj->eventsRegistered = 1;
    // Both values are needed later to undo the registration; the controller id also routes that
    // command to this library.
    obj->unregisterCtrlId = aen.ctrlId[0];
    obj->registrationId = aen.registrationId;
    return 0;
}

void init_parameters() {
    sem_init(&g_storelib_cmd.done, 0, 0);
    sem_init(&g_storelib_cmd.go, 0, 0);
    sem_init(&workerStarted, 0, 0);
    g_storelib_cmd.abandonLock = &abandonLock;
    pthread_mutex_lock(&timeoutLock);
    // A time-out set before the first command is kept, for example 30 seconds; only an unset 0
    // becomes the default.
    if (g_storelib_cmd.timeoutSeconds == 0) g_storelib_cmd.timeoutSeconds = STORELIB_DEFAULT_TIMEOUT_S;
    pthread_mutex_unlock(&timeoutLock);
}

}  // namespace

bool storelib_last_registration_failed() { return registrationFailed; }

// Leaves the pointers alone while busy is set, because the vendor call is still using them.
// Nothing is freed here.
void storelib_clear_handover_pointers() {
    pthread_mutex_lock(&abandonLock);
    if (g_storelib_cmd.busy == 0) {
        g_storelib_cmd.command.param.record = nullptr;
        g_storelib_cmd.command.pData = nullptr;
    }
    pthread_mutex_unlock(&abandonLock);
}

extern "C" {

// The common way in for commands. *handedOver starts as false, so on every refusal the caller
// still owns its buffers; it turns true only once the worker has the command.
int storelib_fire_cmd_ex(uint32_t ctrlId, STORELIB_CMD_S* command, bool* handedOver) {
    bool ignored = false;
    if (handedOver == nullptr) handedOver = &ignored;
    *handedOver = false;
    if (command == nullptr) return DISK_ERR_NULL;
    if (__atomic_load_n(&timeoutMode, __ATOMIC_ACQUIRE) == STORELIB_MODE_WORKER) {
        return fire_on_worker(ctrlId, command, handedOver);
    }
    return fire_on_caller(ctrlId, command);
}

// Gives no word on ownership, so after a time-out the caller cannot tell whether the worker will
// free pData. It suits commands without buffers, such as unregistering events.
int storelib_fire_cmd(uint32_t ctrlId, STORELIB_CMD_S* command) { return storelib_fire_cmd_ex(ctrlId, command, nullptr); }

// Runs a command on a heap copy of record, so that record may live on the caller's stack. The
// result is copied back on status 0, or on alsoSuccess if that is not 0: with alsoSuccess 12, a
// status of 12 fills record and is still returned as 12, while 13 leaves record as it was.
int storelib_fire_buffered(uint32_t ctrlId, STORELIB_CMD_S* command, void* record, uint32_t size, const char* caller,
                           int line, int alsoSuccess) {
    void* buffer = std::malloc(size);
    if (buffer == nullptr) {
        print_log("disk_so", 40, 1, "%s,%d -> Null pointer detected in %s", caller, line, caller);
        return DISK_ERR_NULL;
    }
    if (memcpy_s(buffer, size, record, size) != BOUND_EOK) {
        std::free(buffer);
        return DISK_ERR_MEMMOVE;
    }
    command->dataSize = size;
    command->pData = buffer;
    bool handedOver = false;
    int status = storelib_fire_cmd_ex(ctrlId, command, &handedOver);
    // DISK_ERR_TIMEOUT without a hand-over is a refusal; it falls through and the buffer is freed
    // here.
    if (status == DISK_ERR_TIMEOUT && handedOver) return status;  // the worker frees it
    const bool copyBack = status == 0 || (alsoSuccess != 0 && status == alsoSuccess);
    if (copyBack && memcpy_s(record, size, buffer, size) != BOUND_EOK) status = DISK_ERR_MEMMOVE;
    free_storelib_cmd_pData(&buffer);
    return status;
}

void storelib_cmd_para_init(void) { pthread_once(&paraOnce, init_parameters); }

// Tries slot 1 alone first and stops there if it loads. Otherwise it scans the slots not marked
// skip and keeps each one that loads; a single success is enough to return 0.
int storelib_load(const char* directory, uint32_t registerEvents) {
    registrationFailed = false;
    // Slot 1 gets its own attempt below, so the scan must not try it a second time.
    g_storelib_objs[1].skip = 1;
    // Only the caller knows the install root; a relative folder would load
    // whatever the working directory holds.
    if (directory == nullptr || directory[0] != '/') {
        DISK_LOG("Null pointer detected in %s", __func__);
        return DISK_ERR_NO_LIBRARY;
    }
    if (storelib_load_libstorelib(directory, registerEvents, &g_storelib_objs[1]) == 0) return 0;
    bool any = false;
    for (auto& obj : g_storelib_objs) {
        if (obj.skip != 0) continue;
        if (storelib_load_libstorelib(directory, registerEvents, &obj) == 0) any = true;
        sleep_ms(kScanPauseMs);
    }
    __atomic_store_n(&loadedFlag, static_cast<uint8_t>(any ? 1 : 0), __ATOMIC_RELEASE);
    return any ? 0 : DISK_ERR_NO_LIBRARY;
}

void storelib_unload(void) {
    // The worker's loop never ends, so after the first command that ran on it the libraries stay
    // loaded.
    if (worker_exists()) return;
    for (int slot = 0; slot <= 2; ++slot) storelib_unload_lib_obj(&g_storelib_objs[slot]);
}

int storelib_set_cmd_timeout(uint64_t seconds) {
    // 0 is refused because init_parameters takes it to mean that no time-out was set.
    if (seconds == 0) return DISK_ERR_NOT_FOUND;
    pthread_mutex_lock(&timeoutLock);
    g_storelib_cmd.timeoutSeconds = seconds;
    pthread_mutex_unlock(&timeoutLock);
    return 0;
}

int storelib_set_cmd_timeout_type(uint32_t mode) {
    __atomic_store_n(&timeoutMode, mode, __ATOMIC_RELEASE);
    return 0;
}

// Answers 1 or 0, not an error code. Both the flag and a current entry are needed for 1.
int get_processLib_command(void) {
    if (__atomic_load_n(&loadedFlag, __ATOMIC_ACQUIRE) != 0 && current_entry() != nullptr) {
        DISK_LOG("g_process_lib_command not NULL");
        return 1;
    }
    DISK_LOG("g_process_lib_command is NULL");
    return 0;
}

// Frees the buffer and nulls the caller's variable, so a repeated call does no harm. It takes the
// abandon lock, so it must not be called by code that already holds it.
void free_storelib_cmd_pData(void** buffer) {
    if (buffer == nullptr) return;
    std::free(*buffer);
    *buffer = nullptr;
    // An abandoned command still running keeps its pointer: the worker frees it.
    pthread_mutex_lock(&abandonLock);
    if (g_storelib_cmd.busy == 0) g_storelib_cmd.command.pData = nullptr;
    pthread_mutex_unlock(&abandonLock);
}

#ifdef DISKAGENT_TEST_HOOKS
void diskagent_test_set_timeout_hook(void (*hook)(void)) { timeoutHook = hook; }
#endif

}  // extern "C"
