// The probe engine: the port records and their list, the port lock
// operations, the send and receive threads of each port and the engine's
// exports.
#include "native/libmeshprobe/src/Internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

// Sends numbered probe frames from each registered port to the other slots and counts what comes
// back, per sending slot. port_register builds a record, links it into the list headed here and
// starts two threads. They wake at the send interval and run a send or a receive pass through the
// caller's hooks, while the detection thread reads the same records. The exported calls can run
// the same passes on the caller's thread, so a pass lock guards each buffer and the port lock
// guards the counters. The list lock comes before a port lock, and a port's threads are joined
// before its record is freed.
MESHDETECT_PORT_INFO_S* g_port_info = nullptr;
// The list lock does not cover this count, so register and unregister calls must come one at a
// time. port_unregister refuses straight away while it is zero.
uint32_t g_register_portnum = 0;

namespace {

pthread_mutex_t portListLock = PTHREAD_MUTEX_INITIALIZER;
// Zero matches no slot from 1 upwards, so until set_slot_and_blades has run a send pass would skip
// nobody and address every slot up to bladeNum.
uint32_t ownSlotId = 0;
uint32_t bladeNum = MESHDETECT_SLOT_MAX;

// Milliseconds, as mesh_wait_ms takes them. port_register copies this and the five defaults below
// into each record; set_time_config can later replace the interval and the four windows, but not
// the error threshold. It must not be zero, because init_port_entry refuses a record with a zero
// interval.
constexpr uint32_t kDefaultSendInterval = 50;
constexpr uint32_t kDefaultErrThreshold = 2;
constexpr uint32_t kDefaultErrDetectWindow = 3600000;
constexpr uint32_t kDefaultErrCleanWindow = 21600000;
constexpr uint32_t kDefaultLostDetectWindow = 2000;
constexpr uint32_t kDefaultLostCleanWindow = 6000;
constexpr uint64_t kLongSendGap = 1200;
constexpr int kOtherFramesBeforePause = 100;
constexpr uint64_t kOtherFramesPause = 5;
// A received frame has to pass this range and then the checked range below, so only lengths 64 to
// 1514 are counted as received probes. A 62-byte frame passes the first test and is dropped by
// detect_err_pkt.
constexpr uint32_t kMinFrame = 60;
constexpr uint32_t kMaxFrame = 1514;
constexpr uint32_t kMinCheckedFrame = 64;
constexpr uint32_t kMaxCheckedFrame = 1518;
constexpr size_t kThreadNameRoom = 16;  // the kernel keeps 15 characters

void sleep_one_ms() {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
}

void name_thread(const char* base, uint32_t port) {
    char name[64];
    if (port == kNoPort) {
        if (strcpy_s(name, sizeof name, base) != BOUND_EOK) return;
    } else if (sprintf_s(name, sizeof name, "%s_%u", base, port) < 0) {
        return;
    }
    // pthread_setname_np refuses a name that does not fit the kernel's room, so it is cut first.
    // For port 5, "timer_send_manage_5" becomes "timer_send_mana"; the port number is lost with
    // names this long.
    name[kThreadNameRoom - 1] = '\0';
    pthread_setname_np(pthread_self(), name);
}

// Releases memory only. Locks and the stopper that were already initialised must be destroyed by
// the caller beforehand. The buffers may be null, which lets a half-built record come through here
// too.
void free_port_record(MESHDETECT_PORT_INFO_S* record) {
    if (record == nullptr) return;
    free(record->receiveBuffer);
    free(record->sendBuffer);
    free(record);
}

MESHDETECT_PORT_INFO_S* port_info_mem_init(uint32_t port, const uint8_t* mac) {
    auto* record = static_cast<MESHDETECT_PORT_INFO_S*>(malloc(sizeof(MESHDETECT_PORT_INFO_S)));
    if (record == nullptr) {
        MESH_LOG(40, port, "malloc port's MESHDETECT info struct failed, errno = %d.", errno);
        return nullptr;
    }
    // Clearing the record makes both buffer pointers null, which free_port_record relies on when a
    // later allocation fails. Until this has succeeded the pointers are indeterminate, so the
    // failure path frees the bare record only. It also leaves the thread flags false, the port
    // disabled and the sequences at zero.
    if (memset_s(record, sizeof *record, 0, sizeof *record) != BOUND_EOK) {
        MESH_LOG(40, port, "memset p_port_info failed, errno = %d.", errno);
        free(record);
        return nullptr;
    }
    if (memcpy_s(record->mac, sizeof record->mac, mac, 6) != BOUND_EOK) {
        MESH_LOG(40, port, "memcpy local_mac failed, errno = %d.", errno);
        free(record);
        return nullptr;
    }
    record->receiveBuffer = static_cast<uint8_t*>(calloc(1, kFrameBufferSize));
    if (record->receiveBuffer == nullptr) {
        MESH_LOG(40, port, "malloc port's buff for receiving packet failed, errno = %d.", errno);
        free_port_record(record);
        return nullptr;
    }
    record->sendBuffer = static_cast<uint8_t*>(calloc(1, kFrameBufferSize));
    if (record->sendBuffer == nullptr) {
        MESH_LOG(40, port, "malloc port's buff for sending packet failed, errno = %d.", errno);
        free_port_record(record);
        return nullptr;
    }
    return record;
}

// The attribute of the port threads: SCHED_FIFO 99 is asked for, but the
// scheduling stays inherited, so the threads run with the registering
// thread's policy. Joinable, so that a port's end can wait for them.
int meshdetect_pthread_attr(pthread_attr_t* attributes, uint32_t port) {
    // Each failure after this call destroys the attribute again. On success it stays alive and
    // belongs to the caller, and port_register destroys it once the threads have been created.
    if (pthread_attr_init(attributes) != 0) {
        MESH_LOG(40, port, "pthread_attr_init fail");
        return -1;
    }
    if (pthread_attr_setschedpolicy(attributes, SCHED_FIFO) != 0) {
        MESH_LOG(40, port, "pthread_attr_setschedpolicy fail");
        pthread_attr_destroy(attributes);
        return -1;
    }
    struct sched_param priority {};
    priority.sched_priority = 99;
    if (pthread_attr_setschedparam(attributes, &priority) != 0) {
        MESH_LOG(40, port, "pthread_attr_setschedparam fail");
        pthread_attr_destroy(attributes);
        return -1;
    }
    if (pthread_attr_setdetachstate(attributes, PTHREAD_CREATE_JOINABLE) != 0) {
        MESH_LOG(40, port, "pthread_attr_setdetachstate fail");
        pthread_attr_destroy(attributes);
        return -1;
    }
    return 0;
}

// Ends one recorded thread: the stop request wakes it, and it is joined.
void meshdetect_kill_thread(pthread_t* thread, bool* started, MeshStopper* stopper, uint32_t port) {
    // The flag tells whether the thread handle holds a thread still to be joined. It is cleared
    // after the join, because joining the same thread twice is undefined.
    if (!*started) {
        MESH_LOG(30, port, "meshdetect pthread is not exit.");
        return;
    }
    mesh_stopper_request(stopper);
    pthread_join(*thread, nullptr);
    *started = false;
}

// Both threads share one stopper, so the first request already ends both loops and the second call
// mostly just joins. Call it without the port lock or a pass lock: a thread in the middle of a
// pass needs them to finish, and the join would wait for it. A repeated call returns at once, as
// both flags are false by then.
void stop_port_threads(MESHDETECT_PORT_INFO_S* record) {
    if (!record->sendStarted && !record->receiveStarted) return;
    meshdetect_kill_thread(&record->sendThread, &record->sendStarted, &record->stopper, record->portId);
    meshdetect_kill_thread(&record->receiveThread, &record->receiveStarted, &record->stopper, record->portId);
}

int send_pass_locked(MESHDETECT_PORT_INFO_S* record) {
    // The three probe lengths take turns, one per pass, so all slots get the same length within a
    // pass. The index moves on before anything is sent, so a failed pass does not repeat its
    // length: index 2 uses the third length and wraps to 0.
    const uint32_t length = kProbeLengths[record->lengthIndex % 3];
    record->lengthIndex = (record->lengthIndex + 1) % 3;
    record->currentLength = length;
    const uint32_t own = own_slot_id();
    const uint32_t blades = blade_count();
    for (uint32_t slot = 1; slot <= blades; ++slot) {
        if (slot == own) continue;
        (void)memset_s(record->sendBuffer, kFrameBufferSize, 0, kFrameBufferSize);
        // The number is raised before the frame is built, so a probe that then fails to go out
        // leaves a gap in that slot's sequence. Each slot has its own counter. The first failure
        // ends the pass, and the slots after it get no probe this time.
        ++record->sendSequence[slot];
        int result = generate_pdu(record, slot, length);
        if (result != 0) {
            MESH_LOG(30, record->portId, "Generate packet failed, ret = %d.", result);
            return result;
        }
        result = record->sendHook(record->portId, record->sendBuffer, length);
        if (result != 0) {
            MESH_LOG(30, record->portId, "Call hook func to send packet failed, ret = %d.", result);
            return result;
        }
        // The lock is taken only for the count, not around the hook, so a slow send does not hold
        // up the receive thread or a reader of the statistics. With eight blades and own slot 3, a
        // full pass adds 7.
        pthread_mutex_lock(&record->portLock);
        ++record->statistics.sendPktCnt;
        pthread_mutex_unlock(&record->portLock);
    }
    return 0;
}

// The send thread and send_meshdetect_pkt both come through here. The pass lock keeps them from
// overwriting the shared send buffer, the length index and the sequence numbers under each other.
int send_pass(MESHDETECT_PORT_INFO_S* record) {
    pthread_mutex_lock(&record->sendPassLock);
    const int result = send_pass_locked(record);
    pthread_mutex_unlock(&record->sendPassLock);
    return result;
}

void start_send_pkt(MESHDETECT_PORT_INFO_S* record) {
    const uint64_t now = mesh_now_ms();
    const uint64_t last = __atomic_load_n(&record->lastSendTime, __ATOMIC_RELAXED);
    // Zero means that no pass has been timed since init_port_entry, so there is no gap to judge.
    // Otherwise the gap runs from the start of one pass to the start of the next: 1200 ms is
    // accepted and 1201 ms is logged, but the probes go out either way.
    if (last != 0 && now - last > kLongSendGap) {
        MESH_LOG(30, record->portId, "two pkts' sending interval is too long : %llu ms.",
                 static_cast<unsigned long long>(now - last));
    }
    __atomic_store_n(&record->lastSendTime, now, __ATOMIC_RELAXED);
    send_pass(record);
}

// Waits first and sends afterwards, so the first probes leave one interval after the start. The
// interval is read anew each round, so a change by set_time_config counts from the next wait. The
// time a pass takes is added to the interval. A stop request ends the wait and with it the loop.
void* meshdetect_timer_send_manage(void* argument) {
    auto* record = static_cast<MESHDETECT_PORT_INFO_S*>(argument);
    name_thread("timer_send_manage", record->portId);
    while (!mesh_wait_ms(&record->stopper, load_u32(record->sendInterval))) start_send_pkt(record);
    return nullptr;
}

// Adds one error packet to the slot's count.
void process_slot_err_pkt(MESHDETECT_PORT_INFO_S* record, uint32_t slot) {
    if (lock_port(record) != 0) {
        MESH_LOG(30, record->portId, "mutex lock failed!!");
        return;
    }
    ++record->errCount[slot];
    if (unlock_port(record) != 0) MESH_LOG(30, record->portId, "mutex unlock failed!!");
    MESH_LOG(30, record->portId, "Increase the err pkt num of slot%u.", slot);
}

// The receive buffer holds an untagged probe: false when its slots are not
// acceptable (a disagreeing pair counts as an error packet of the payload's
// slot).
bool check_slotid(MESHDETECT_PORT_INFO_S* record) {
    // The slots appear twice in a probe: the payload starts with the destination and then the
    // source, and the last byte of the destination MAC holds the source in its high four bits and
    // the destination in its low four. A probe from slot 2 to slot 5 carries 5, 2 and 0x25. With
    // 0x35 instead, the sources disagree and an error is counted for slot 2.
    const uint8_t* frame = record->receiveBuffer;
    const uint32_t source = frame[kUntaggedHeader + 1];
    // A probe for another slot (the interface may pass it anyway) says
    // nothing about the link to this one.
    const uint32_t own = own_slot_id();
    if (frame[kUntaggedHeader] != own || (frame[5] & 0x0Fu) != own) {
        MESH_LOG(15, record->portId, "slot is not valid, ingnore.");
        return false;
    }
    // The source becomes an index into the per-slot tables, here and in the later checks, so it is
    // bounded before anything is counted under it.
    if (source > blade_count()) {
        MESH_LOG(15, record->portId, "slot number is out of range");
        MESH_LOG(15, record->portId, "slot is not valid, ingnore.");
        return false;
    }
    if (source != static_cast<uint32_t>(frame[5] >> 4)) {
        MESH_LOG(15, record->portId, "dest_slot error of receive pkt!");
        if (lock_port(record) == 0) {
            ++record->errCount[source];
            unlock_port(record);
        }
        MESH_LOG(15, record->portId, "slot is not valid, ingnore.");
        return false;
    }
    return true;
}

// 0 for a sound frame; otherwise it is an error packet.
int detect_err_pkt(MESHDETECT_PORT_INFO_S* record, uint32_t length) {
    const uint8_t* frame = record->receiveBuffer;
    // A frame of the wrong length is dropped without being added to a slot's errors. The test also
    // keeps the checksum arithmetic below from running under the start of the frame.
    if (length < kMinCheckedFrame || length > kMaxCheckedFrame) {
        MESH_LOG(30, record->portId, "the pkt length is wrong.");
        return -1;
    }
    // The last four bytes hold the checksum, highest byte first, and it covers everything between
    // the Ethernet header and itself. In a 64-byte frame it sits in bytes 60 to 63 and the covered
    // part ends at byte 59.
    const uint32_t received = (static_cast<uint32_t>(frame[length - 4]) << 24) |
                              (static_cast<uint32_t>(frame[length - 3]) << 16) |
                              (static_cast<uint32_t>(frame[length - 2]) << 8) | frame[length - 1];
    const uint32_t computed = mesh_crc32(frame + kUntaggedHeader, length - 4 - kUntaggedHeader);
    if (received != computed) {
        MESH_LOG(30, record->portId, "CRC error!!, crc_received = %X, crc_value = %X", received, computed);
        process_slot_err_pkt(record, frame[kUntaggedHeader + 1]);
        return -1;
    }
    return 0;
}

// Frames that the slot or error check drops return 0 like counted ones; an error code stands for a
// bad length, the port's own MAC as source, or a lock failure.
int receive_meshdetect_pkt(MESHDETECT_PORT_INFO_S* record, uint32_t length) {
    if (length < kMinFrame || length > kMaxFrame) return MESHDETECT_ERR_INVALID;
    if (memcmp(record->receiveBuffer + 6, record->mac, sizeof record->mac) == 0) {
        MESH_LOG(15, record->portId, "received an meshdetect packet with the same source mac, discard.");
        return MESHDETECT_ERR_SAME_MAC;
    }
    // This must come before detect_err_pkt, which on a checksum mismatch counts the error under
    // the payload's source slot; check_slotid has limited that value to the blade count.
    if (!check_slotid(record)) return 0;
    if (detect_err_pkt(record, length) != 0) {
        MESH_LOG(15, record->portId, "received an error pkt, ingnore.");
        return 0;
    }
    const uint8_t* frame = record->receiveBuffer;
    const uint32_t sender = frame[5] >> 4;
    // The sequence is stored low byte first, unlike the checksum: bytes 0x34 and 0x12 give 0x1234.
    const uint16_t sequence = static_cast<uint16_t>(frame[16] | (frame[17] << 8));
    if (lock_port(record) != 0) return MESHDETECT_ERR_LOCK;
    // With the count, so that a window sees both or neither.
    __atomic_store_n(&record->lastReceivedSequence[sender], sequence, __ATOMIC_RELAXED);
    ++record->statistics.recvPktCnt;
    // The counts are split by frame length: up to 255 bytes is short, 256 to 1023 is middle and
    // anything longer is long.
    if (length <= 255) {
        ++record->shortCount[sender];
    } else if (length <= 1023) {
        ++record->middleCount[sender];
    } else {
        ++record->longCount[sender];
    }
    if (unlock_port(record) != 0) return MESHDETECT_ERR_UNLOCK;
    return 0;
}

// Drains the port: it keeps calling the hook until that reports nothing left (0), fails (negative)
// or a stop is requested. A result of 1 is a probe to check, and any other positive result is a
// foreign frame to skip. A probe that is refused is only logged, so one bad frame does not end the
// pass.
int receive_pass_locked(MESHDETECT_PORT_INFO_S* record) {
    int otherFrames = 0;
    for (;;) {
        if (mesh_stop_requested(&record->stopper)) return 0;
        uint32_t length = 0;
        const int result = record->receiveHook(record->portId, record->receiveBuffer, &length);
        if (result < 0) {
            MESH_LOG(30, record->portId, "Call hook func to recevie pkt failed, ret = %d.", result);
            return result;
        }
        if (result == 0) return 0;
        if (result != 1) {
            MESH_LOG(30, record->portId, "Need Call hook func to recevie pkt again.");
            // Heavy foreign traffic would otherwise keep this loop spinning. The 101st such frame
            // of a pass causes a 5 ms wait, which a stop request cuts short, and the count starts
            // again. Probes in between do not reset it.
            if (++otherFrames > kOtherFramesBeforePause) {
                if (mesh_wait_ms(&record->stopper, kOtherFramesPause)) return 0;
                otherFrames = 0;
            }
            continue;
        }
        const int checked = receive_meshdetect_pkt(record, length);
        if (checked != 0) MESH_LOG(30, record->portId, "Call receive_meshdetect_pkt failed, ret = %d.", checked);
    }
}

// process_receive_pkt may run on a caller's thread beside the receive thread; the pass lock gives
// the single receive buffer to one of them at a time.
int receive_pass(MESHDETECT_PORT_INFO_S* record) {
    pthread_mutex_lock(&record->receivePassLock);
    const int result = receive_pass_locked(record);
    pthread_mutex_unlock(&record->receivePassLock);
    return result;
}

void* meshdetect_timer_recv_manage(void* argument) {
    auto* record = static_cast<MESHDETECT_PORT_INFO_S*>(argument);
    name_thread("timer_recv_manage", record->portId);
    while (!mesh_wait_ms(&record->stopper, load_u32(record->sendInterval))) receive_pass(record);
    return nullptr;
}

// The port's record while the caller's calls are serialised (the caller's
// lock): records leave the list only through these calls.
MESHDETECT_PORT_INFO_S* find_port(uint32_t port) {
    port_list_lock();
    MESHDETECT_PORT_INFO_S* record = find_port_locked(port);
    port_list_unlock();
    return record;
}

void unlink_port_locked(MESHDETECT_PORT_INFO_S* record) {
    // Walking the links rather than the records lets the head be removed like any other entry. A
    // record that is not in the list leaves the list unchanged. The caller holds the list lock.
    MESHDETECT_PORT_INFO_S** link = &g_port_info;
    while (*link != nullptr && *link != record) link = &(*link)->next;
    if (*link == record) *link = record->next;
    record->next = nullptr;
}

// Links the complete record at the tail while its own lock is held (list
// lock first, as everywhere).
int link_port(MESHDETECT_PORT_INFO_S* record) {
    port_list_lock();
    if (g_port_info == nullptr) {
        g_port_info = record;
        port_list_unlock();
        return 0;
    }
    if (mutex_operate(&record->portLock, MESHDETECT_MUTEX_TRYLOCK, kLockCycles, record->portId) != 0) {
        port_list_unlock();
        return MESHDETECT_ERR_LOCK;
    }
    MESHDETECT_PORT_INFO_S* tail = g_port_info;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = record;
    const bool released = unlock_port(record) == 0;
    // On an error the caller destroys the record, so it must not stay reachable from the list.
    if (!released) unlink_port_locked(record);
    port_list_unlock();
    return released ? 0 : MESHDETECT_ERR_UNLOCK;
}

// Starts the port's threads, and the detection thread when none runs; on a
// failure stops what it started.
int start_port_threads(MESHDETECT_PORT_INFO_S* record, pthread_attr_t* attributes) {
    const char* creator = detect_thread_running() ? "meshdetect_pthread_create_SR" : "meshdetect_pthread_create_SRD";
    int result = mesh_thread_create(&record->sendThread, attributes, meshdetect_timer_send_manage, record);
    record->sendStarted = result == 0;
    if (result == 0) {
        result = mesh_thread_create(&record->receiveThread, attributes, meshdetect_timer_recv_manage, record);
        record->receiveStarted = result == 0;
    }
    // Comes last, so a detection thread is only asked for once both port threads run. If it cannot
    // start, both are stopped again and the caller takes the port off the list.
    if (result == 0) result = start_detect_thread();
    if (result == 0) return 0;
    print_log(MESH_MODULE, 40, 1, "%s,%d(%d) -> create pthread failed, ret = %.8x", creator, __LINE__,
              static_cast<int>(record->portId), static_cast<unsigned>(result));
    stop_port_threads(record);
    return MESHDETECT_ERR_FAILED;
}

}  // namespace

void port_list_lock() { pthread_mutex_lock(&portListLock); }
void port_list_unlock() { pthread_mutex_unlock(&portListLock); }

MESHDETECT_PORT_INFO_S* find_port_locked(uint32_t port) {
    for (MESHDETECT_PORT_INFO_S* record = g_port_info; record != nullptr; record = record->next) {
        if (record->portId == port) return record;
    }
    return nullptr;
}

bool port_registered(uint32_t port) { return find_port(port) != nullptr; }

uint32_t own_slot_id() { return load_u32(ownSlotId); }
uint32_t blade_count() { return load_u32(bladeNum); }
void set_slot_and_blades(uint32_t slotId, uint32_t blades) {
    store_u32(ownSlotId, slotId);
    store_u32(bladeNum, blades);
}

// The pthread functions return their error instead of setting errno, so the logged number is that
// result. Callers see only 0 or MESHDETECT_ERR_FAILED, whatever the cause. The cycles argument
// matters to the trylock operation alone.
int mutex_operate(pthread_mutex_t* mutex, uint32_t operation, uint32_t cycles, uint32_t port) {
    const char* step = nullptr;
    int result = 0;
    switch (operation) {
        case MESHDETECT_MUTEX_INIT: {
            step = "init";
            // An error-checking lock, so that releasing a lock this thread
            // does not hold fails instead of breaking it.
            pthread_mutexattr_t attributes;
            pthread_mutexattr_init(&attributes);
            pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
            result = pthread_mutex_init(mutex, &attributes);
            pthread_mutexattr_destroy(&attributes);
            break;
        }
        case MESHDETECT_MUTEX_DESTROY:
            step = "destroy";
            result = pthread_mutex_destroy(mutex);
            break;
        case MESHDETECT_MUTEX_LOCK:
            step = "lock";
            result = pthread_mutex_lock(mutex);
            break;
        case MESHDETECT_MUTEX_TRYLOCK:
            step = "timedlock";
            // Starting as busy makes zero cycles fail without a single attempt. Each cycle tries
            // up to 100 times in a row and then sleeps 1 ms, so 10 cycles mean at most 1000
            // attempts and at least 10 ms before giving up.
            result = EBUSY;
            for (uint32_t cycle = 0; cycle < cycles && result != 0; ++cycle) {
                for (int attempt = 0; attempt < 100 && result != 0; ++attempt) result = pthread_mutex_trylock(mutex);
                if (result != 0) sleep_one_ms();
            }
            break;
        case MESHDETECT_MUTEX_UNLOCK:
            step = "unlock";
            result = pthread_mutex_unlock(mutex);
            break;
        default:
            MESH_LOG(40, port, "invalid input operate_value: %u.", operation);
            return MESHDETECT_ERR_FAILED;
    }
    if (result != 0) {
        MESH_LOG(40, port, "mutex %s failed, errno = %d.", step, result);
        return MESHDETECT_ERR_FAILED;
    }
    return 0;
}

// Clears the counts, alarms and statistics for slots 1 up to the blade count, but leaves the
// sequences, the length index and the time settings alone. It takes no lock: port_register calls
// it before the record is linked, and enable_by_port holds the port lock.
int init_port_entry(MESHDETECT_PORT_INFO_S* record) {
    if (record == nullptr) return MESHDETECT_ERR_NULL_PTR;
    if (load_u32(record->sendInterval) == 0) return MESHDETECT_ERR_FAILED;
    const uint32_t blades = blade_count();
    for (uint32_t slot = 1; slot <= blades; ++slot) {
        record->errAlarm[slot] = 0;
        record->errCount[slot] = 0;
        record->shortCount[slot] = 0;
        record->middleCount[slot] = 0;
        record->longCount[slot] = 0;
    }
    __atomic_store_n(&record->lastSendTime, 0, __ATOMIC_RELAXED);
    (void)memset_s(&record->statistics, sizeof record->statistics, 0, sizeof record->statistics);
    MESH_LOG(30, record->portId, "meshdetect data has been cleared and initialized.");
    return 0;
}

// Takes the port lock itself, so the caller must not hold it. The lock is not recursive, and a
// second attempt by the same thread fails.
int clear_err_pkt_cnt(MESHDETECT_PORT_INFO_S* record, uint32_t slot) {
    if (lock_port(record) != 0) {
        MESH_LOG(15, record->portId, "mutex lock failed");
        return MESHDETECT_ERR_LOCK;
    }
    record->errCount[slot] = 0;
    if (unlock_port(record) != 0) {
        MESH_LOG(15, record->portId, "mutex unlock failed");
        return MESHDETECT_ERR_UNLOCK;
    }
    return 0;
}

extern "C" {

int port_register(uint32_t port, uint32_t mode, const uint8_t* mac, MESHDETECT_SEND_HOOK sendHook,
                  MESHDETECT_RECV_HOOK receiveHook) {
    if (mac == nullptr || sendHook == nullptr || receiveHook == nullptr) return MESHDETECT_ERR_NULL_PTR;
    if (port == kNoPort) return MESHDETECT_ERR_INVALID;
    if (port_registered(port)) return MESHDETECT_ERR_REGISTERED;
    MESHDETECT_PORT_INFO_S* record = port_info_mem_init(port, mac);
    if (record == nullptr) return MESHDETECT_ERR_NO_MEMORY;
    record->mode = mode;
    record->portId = port;
    if (mutex_operate(&record->portLock, MESHDETECT_MUTEX_INIT, 0, port) != 0) {
        free_port_record(record);
        return MESHDETECT_ERR_FAILED;
    }
    record->sendInterval = kDefaultSendInterval;
    record->errThreshold = kDefaultErrThreshold;
    record->errDetectWindow = kDefaultErrDetectWindow;
    record->errCleanWindow = kDefaultErrCleanWindow;
    record->lostDetectWindow = kDefaultLostDetectWindow;
    record->lostCleanWindow = kDefaultLostCleanWindow;
    // The interval has to be set before this call, which rejects zero.
    int result = init_port_entry(record);
    if (result != 0) {
        pthread_mutex_destroy(&record->portLock);
        free_port_record(record);
        return result;
    }
    record->sendHook = sendHook;
    record->receiveHook = receiveHook;
    mesh_stopper_init(&record->stopper);
    pthread_mutex_init(&record->sendPassLock, nullptr);
    pthread_mutex_init(&record->receivePassLock, nullptr);

    // Undoes everything built so far, for a record that is not in the list and has no running
    // threads. The failure path after linking therefore unlinks it first, and start_port_threads
    // has joined its threads by then.
    const auto discard = [record] {
        pthread_mutex_destroy(&record->sendPassLock);
        pthread_mutex_destroy(&record->receivePassLock);
        mesh_stopper_destroy(&record->stopper);
        pthread_mutex_destroy(&record->portLock);
        free_port_record(record);
    };
    pthread_attr_t attributes;
    if (meshdetect_pthread_attr(&attributes, port) != 0) {
        discard();
        return -1;
    }
    // From here the detection thread can reach the record, so the hooks, locks, stopper and
    // settings are all in place before it.
    result = link_port(record);
    if (result != 0) {
        pthread_attr_destroy(&attributes);
        discard();
        return result;
    }
    ++g_register_portnum;
    result = start_port_threads(record, &attributes);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        // A port that cannot probe is not left registered.
        port_list_lock();
        unlink_port_locked(record);
        port_list_unlock();
        --g_register_portnum;
        discard();
        return result;
    }
    return 0;
}

int port_unregister(uint32_t port) {
    if (g_register_portnum == 0) return MESHDETECT_ERR_NO_PORT;
    MESHDETECT_PORT_INFO_S* record = find_port(port);
    if (record == nullptr) return MESHDETECT_ERR_INVALID;
    // The threads are joined before any lock is taken, since a running pass may need the port
    // lock. If the lock below cannot be had, the port stays listed with its threads ended, and a
    // later call can try again.
    stop_port_threads(record);
    // List lock before port lock, as the detection pass takes them.
    port_list_lock();
    if (mutex_operate(&record->portLock, MESHDETECT_MUTEX_TRYLOCK, kLockCycles, port) != 0) {
        port_list_unlock();
        return MESHDETECT_ERR_LOCK;
    }
    unlink_port_locked(record);
    port_list_unlock();
    free(record->receiveBuffer);
    free(record->sendBuffer);
    record->receiveBuffer = nullptr;
    record->sendBuffer = nullptr;
    --g_register_portnum;
    // The lock is destroyed only if its release succeeded. The record is freed in either case, so
    // MESHDETECT_ERR_UNLOCK from here still means that the port is gone.
    const bool released = mutex_operate(&record->portLock, MESHDETECT_MUTEX_UNLOCK, 0, port) == 0 &&
                          mutex_operate(&record->portLock, MESHDETECT_MUTEX_DESTROY, 0, port) == 0;
    pthread_mutex_destroy(&record->sendPassLock);
    pthread_mutex_destroy(&record->receivePassLock);
    mesh_stopper_destroy(&record->stopper);
    free(record);
    return released ? 0 : MESHDETECT_ERR_UNLOCK;
}

void resource_free(void) {
    stop_detect_thread();
    port_list_lock();
    // Every port is told to stop before the first join, so the threads wind down side by side
    // instead of one port after another.
    for (MESHDETECT_PORT_INFO_S* record = g_port_info; record != nullptr; record = record->next) {
        mesh_stopper_request(&record->stopper);
    }
    port_list_unlock();
    for (;;) {
        port_list_lock();
        MESHDETECT_PORT_INFO_S* head = g_port_info;
        // The id is copied under the lock, which is then let go because port_unregister takes it
        // again. A failed unregister ends the loop below, as the same head could come up again
        // without end.
        const uint32_t port = head != nullptr ? head->portId : 0;
        port_list_unlock();
        if (head == nullptr) return;
        if (port_unregister(port) != 0) {
            MESH_LOG(40, port, "unregister failed!");
            return;
        }
    }
}

int enable_by_port(uint32_t port) {
    MESHDETECT_PORT_INFO_S* record = find_port(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    // Enabling an enabled port keeps its counts. Only the step from disabled to enabled clears
    // them, under the port lock and before the flag is set.
    if (record->enabled == 1) return 0;
    if (mutex_operate(&record->portLock, MESHDETECT_MUTEX_TRYLOCK, kLockCycles, port) != 0) {
        MESH_LOG(40, port, "mutex lock failed.");
        return MESHDETECT_ERR_LOCK;
    }
    const int result = init_port_entry(record);
    if (result == 0) record->enabled = 1;
    if (unlock_port(record) != 0) {
        MESH_LOG(40, port, "mutex unlock failed.");
        return MESHDETECT_ERR_UNLOCK;
    }
    return result;
}

int disable_by_port(uint32_t port) {
    MESHDETECT_PORT_INFO_S* record = find_port(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    // Only the flag changes: the port's threads keep running, and the counts stay readable until
    // the port is enabled again.
    record->enabled = 0;
    return 0;
}

int set_time_config(uint32_t port, const MeshDetectSlidePeriodStruct* config) {
    if (config == nullptr) return MESHDETECT_ERR_NULL_PTR;
    // Both ends are allowed, so 50 and 1200 pass while 49 and 1201 are refused. The range is
    // tested before the port is looked up, and the four windows are stored as given.
    if (config->sendPktInterval < 50 || config->sendPktInterval > 1200) return MESHDETECT_ERR_INVALID;
    MESHDETECT_PORT_INFO_S* record = find_port(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    store_u32(record->sendInterval, config->sendPktInterval);
    store_u32(record->lostDetectWindow, config->lostDetectTimeWindow);
    store_u32(record->lostCleanWindow, config->lostCleanTimeWindow);
    store_u32(record->errDetectWindow, config->errDetectTimeWindow);
    store_u32(record->errCleanWindow, config->errCleanTimeWindow);
    return 0;
}

int get_statistic_info_timeout(uint32_t port, MESHDETECT_STATISTIC_INFO_S* info, uint32_t lockMode,
                               uint32_t cycles) {
    if (info == nullptr) return MESHDETECT_ERR_NULL_PTR;
    if (lockMode > 5) return MESHDETECT_ERR_INVALID;
    MESHDETECT_PORT_INFO_S* record = find_port(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    // Initialising, destroying or releasing would change a lock the reader
    // does not hold.
    if (lockMode == MESHDETECT_MUTEX_INIT || lockMode == MESHDETECT_MUTEX_DESTROY ||
        lockMode == MESHDETECT_MUTEX_UNLOCK) {
        return MESHDETECT_ERR_INVALID;
    }
    if (mutex_operate(&record->portLock, lockMode, cycles, port) != 0) return MESHDETECT_ERR_LOCK;
    // Copying under the port lock gives sent and received counts of the same moment. The outcome
    // is kept until after the release, so a failed copy does not leave the port locked.
    const bool copied = memcpy_s(info, sizeof *info, &record->statistics, sizeof record->statistics) == BOUND_EOK;
    if (unlock_port(record) != 0) return MESHDETECT_ERR_UNLOCK;
    return copied ? 0 : MESHDETECT_ERR_COPY;
}

int get_statistic_info(uint32_t port, MESHDETECT_STATISTIC_INFO_S* info) {
    return get_statistic_info_timeout(port, info, MESHDETECT_MUTEX_TRYLOCK, kLockCycles);
}

uint32_t get_slot_id(void) { return own_slot_id(); }
uint32_t get_blade_num(void) { return blade_count(); }

// Runs one pass on the caller's thread, whether or not the port is enabled, and leaves the last
// send time untouched. Unlike the send thread, it hands the result of the pass back.
int send_meshdetect_pkt(uint32_t port) {
    MESHDETECT_PORT_INFO_S* record = find_port(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    return send_pass(record);
}

int process_receive_pkt(uint32_t port) {
    MESHDETECT_PORT_INFO_S* record = find_port(port);
    if (record == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    return receive_pass(record);
}

// Returns 1 for a probe, 0 for another protocol and -1 for a frame that cannot be judged. The type
// is read high byte first, so bytes 0x08 and 0x00 give 0x0800.
int pkt_check(const uint8_t* frame, uint32_t length, uint32_t port) {
    // The EtherType sits at 12..13; a shorter frame would be judged on bytes
    // a previous frame left in the buffer.
    if (frame == nullptr || length < kUntaggedHeader) return -1;
    const uint32_t etherType = (static_cast<uint32_t>(frame[12]) << 8) | frame[13];
    MESH_LOG(30, -1, "eth_type: %x", etherType);
    if (etherType != kProbeEtherType) {
        MESH_LOG(30, port, "eth_type = %u, packet is not meshdetect packet!", etherType);
        return 0;
    }
    // The sequence is taken once the frame has passed every check of the
    // receive pass, not here: a broken or stray frame must not make a slot
    // look expected.
    return 1;
}

}  // extern "C"
