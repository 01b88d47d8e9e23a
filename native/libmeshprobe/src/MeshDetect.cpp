// The detection thread: per port and peer slot, the lost windows (link
// lost, half loss and the recovery at 80 %) and the error-packet alarm.
#include "native/libmeshprobe/src/Internal.h"

namespace {

// Milliseconds between passes. A window closes at the first pass at or after its deadline, so it
// can run about this much longer than configured.
constexpr uint64_t kDetectPeriod = 50;

// The thread record: the detection thread while one runs.
struct MeshThreadCheck {
    pthread_t detectThread;
    bool detectStarted;
    // Initialised once through stopperOnce, by whichever of start and stop comes first, and kept
    // across restarts; only its flag is reset.
    MeshStopper stopper;
};
MeshThreadCheck g_pthread_check_s{};
pthread_once_t stopperOnce = PTHREAD_ONCE_INIT;

void init_detect_stopper() { mesh_stopper_init(&g_pthread_check_s.stopper); }

void* timer_detect_manage(void*) {
    pthread_setname_np(pthread_self(), "timer_detect_ma");
    // Gives the ports already listed fresh windows from the thread's start, so time without a
    // detection thread is not judged.
    init_detect_deadlines(mesh_now_ms());
    while (!mesh_wait_ms(&g_pthread_check_s.stopper, kDetectPeriod)) detect_pass(mesh_now_ms());
    return nullptr;
}

// One lost window of one slot. The whole evaluation runs under the port
// lock, as the statistics it writes are copied and cleared under it.
void lost_window_arrive_process(MESHDETECT_PORT_INFO_S* record, uint32_t slot, uint64_t now) {
    if (now < record->lostDeadline[slot]) return;
    if (lock_port(record) != 0) {
        MESH_LOG(15, record->portId, "mutex lock failed");
        MESH_LOG(15, record->portId, "call pkt_sum_calc failed, error code: %d", MESHDETECT_ERR_LOCK);
        // The deadline and the counters are untouched here, so the next pass tries the same window
        // again.
        return;
    }
    const uint32_t received = record->shortCount[slot] + record->middleCount[slot] + record->longCount[slot];
    MESHDETECT_STATISTIC_INFO_S& statistics = record->statistics;
    statistics.slotReceivePkt[slot] = received;
    record->shortCount[slot] = 0;
    record->middleCount[slot] = 0;
    record->longCount[slot] = 0;
    const uint32_t window = load_u32(record->lostDetectWindow);
    // Counted from now, not from the old deadline, so a late pass does not make the following
    // windows bunch up.
    record->lostDeadline[slot] = now + window;
    const uint16_t last = __atomic_load_n(&record->lastReceivedSequence[slot], __ATOMIC_RELAXED);
    uint16_t& evaluated = record->evaluatedSequence[slot];
    bool evaluatedWindow = false;
    uint32_t expected = 0;
    // Without received frames the window is evaluated even if no sequence was ever taken, so a
    // silent slot is still reported lost. A sequence that wraps, say from 65530 to 4, also lands
    // here: that window only sets the new starting point, and slotNeedReceivePkt keeps its earlier
    // value.
    if (received > 0 && (evaluated == 0 || evaluated > last)) {
        // The first window, or the peer's sequence started again.
        evaluated = last;
    } else {
        evaluatedWindow = true;
        // The peer's frames in this window by its own numbering: 100 to 120 gives 20. The cast
        // keeps the difference modulo 65536.
        expected = static_cast<uint16_t>(last - evaluated);
        const uint32_t interval = load_u32(record->sendInterval);
        // The most frames a window can hold at this port's own interval: 1000 ms at 200 ms gives
        // 5. It caps a sequence jump; an interval of 0 gives 0 instead of a division by zero.
        const uint32_t most = interval != 0 ? window / interval : 0;
        if (expected > most) expected = most;
        statistics.slotNeedReceivePkt[slot] = expected;
        evaluated = last;
        // The half is rounded down: of 11 expected, 5 received is enough and 4 sets the mark.
        statistics.lostPktHalf[slot] = expected / 2 > received ? MESHDETECT_LOST_HALF : 0;
        const uint32_t cleanWindow = load_u32(record->lostCleanWindow);
        if (received == 0) {
            statistics.linkStatus[slot] |= MESHDETECT_LINK_LOST;
            // Each silent window pushes the recovery time out again, so the lost bit outlasts the
            // last silence by at least the clean window.
            record->lostCleanDeadline[slot] = now + cleanWindow;
        } else if ((statistics.linkStatus[slot] & (MESHDETECT_LINK_LOST | MESHDETECT_LINK_LOST_OTHER)) != 0) {
            // Rounded down as well: 7 expected asks for 5. A window below that restarts the clean
            // time; a good one before the deadline changes nothing.
            if (received < 80 * expected / 100) {
                record->lostCleanDeadline[slot] = now + cleanWindow;
            } else if (now >= record->lostCleanDeadline[slot]) {
                // Widened before the complement, as a 32-bit mask would also clear the upper half
                // of linkStatus.
                statistics.linkStatus[slot] &= ~static_cast<uint64_t>(MESHDETECT_LINK_LOST | MESHDETECT_LINK_LOST_OTHER);
            }
        }
    }
    if (unlock_port(record) != 0) {
        MESH_LOG(15, record->portId, "mutex unlock failed");
        MESH_LOG(15, record->portId, "call pkt_sum_calc failed, error code: %d", MESHDETECT_ERR_UNLOCK);
    }
    if (evaluatedWindow) {
        MESH_LOG(15, record->portId,
                 "slot%u lost detect window arrive, receive %u/%u pkt dring detect time window!!, lost pkt detect "
                 "window: %u",
                 slot, received, expected, window);
    }
}

void lost_pkt_statistics(MESHDETECT_PORT_INFO_S* record, uint32_t slot, uint64_t now) {
    lost_window_arrive_process(record, slot, now);
}

int get_err_pkt(MESHDETECT_PORT_INFO_S* record, uint32_t slot, uint32_t* count) {
    if (lock_port(record) != 0) {
        MESH_LOG(15, record->portId, "mutex lock failed");
        return MESHDETECT_ERR_LOCK;
    }
    *count = record->errCount[slot];
    unlock_port(record);
    return 0;
}

// What remains to be done once the port lock is released: the helpers below run under it and hand
// the clearing back to err_pkt_detect.
enum class ErrAction { None, Clear };

// The alarm and its bit change under the port lock, as the statistics do.
ErrAction process_err_pkt_over_threshold(MESHDETECT_PORT_INFO_S* record, uint32_t slot, uint64_t now) {
    record->errAlarm[slot] = 1;
    record->statistics.linkStatus[slot] |= MESHDETECT_ERR_PKT_ALARM;
    record->errDeadline[slot] = now + load_u32(record->errDetectWindow);
    record->errCleanDeadline[slot] = now + load_u32(record->errCleanWindow);
    return ErrAction::Clear;
}

// Runs only while the alarm stands. Any new error packet restarts the clean window and has the
// count cleared, so the alarm ends only after a whole clean window in which no pass saw an error.
ErrAction process_err_pkt_below_threshold(MESHDETECT_PORT_INFO_S* record, uint32_t slot, uint32_t count,
                                          uint64_t now) {
    if (count > 0) {
        record->errCleanDeadline[slot] = now + load_u32(record->errCleanWindow);
        record->errDeadline[slot] = now + load_u32(record->errDetectWindow);
        return ErrAction::Clear;
    }
    if (now >= record->errCleanDeadline[slot]) {
        record->errAlarm[slot] = 0;
        record->statistics.linkStatus[slot] &= ~static_cast<uint64_t>(MESHDETECT_ERR_PKT_ALARM);
        record->errDeadline[slot] = now + load_u32(record->errDetectWindow);
    }
    return ErrAction::None;
}

// The threshold is tested on each pass, so an alarm rises without waiting for the detect window to
// end. The window only limits how long errors add up while no alarm stands.
void err_pkt_detect(MESHDETECT_PORT_INFO_S* record, uint32_t slot, uint64_t now) {
    uint32_t count = 0;
    const int read = get_err_pkt(record, slot, &count);
    if (read != 0) {
        MESH_LOG(30, record->portId, "call get_err_pkt failed, ret = %d", read);
        return;
    }
    MESH_LOG(30, -1, "slot:%u ,err_pkt_cnt = %u", slot, count);
    // Reaching the threshold is enough: with 10 set, a count of 10 raises the alarm.
    const bool over = count >= record->errThreshold;
    if (over) MESH_LOG(30, record->portId, "slot:%u err pkt over threshold!!", slot);
    if (lock_port(record) != 0) return;
    ErrAction action = ErrAction::None;
    if (over) {
        action = process_err_pkt_over_threshold(record, slot, now);
    } else if (record->errAlarm[slot] != 0) {
        action = process_err_pkt_below_threshold(record, slot, count, now);
    } else if (now >= record->errDeadline[slot]) {
        // The window ended below the threshold, so its errors are dropped: with a threshold of 10,
        // 6 errors in each of two windows raise nothing.
        record->errDeadline[slot] = now + load_u32(record->errDetectWindow);
        action = ErrAction::Clear;
    }
    unlock_port(record);
    if (action == ErrAction::Clear) {
        const int cleared = clear_err_pkt_cnt(record, slot);
        if (cleared != 0) MESH_LOG(15, record->portId, "call clear_err_pkt_cnt failed!, ret = %d", cleared);
    }
}

}  // namespace

void init_detect_deadlines(uint64_t now) {
    port_list_lock();
    const uint32_t blades = blade_count();
    for (MESHDETECT_PORT_INFO_S* record = g_port_info; record != nullptr; record = record->next) {
        for (uint32_t slot = 1; slot <= blades; ++slot) {
            record->errDeadline[slot] = now + load_u32(record->errDetectWindow);
            record->errCleanDeadline[slot] = now + load_u32(record->errCleanWindow);
            record->lostDeadline[slot] = now + load_u32(record->lostDetectWindow);
            record->lostCleanDeadline[slot] = now + load_u32(record->lostCleanWindow);
        }
    }
    port_list_unlock();
}

// Holds the list lock for the whole pass and takes port locks inside it. Code holding a port lock
// must therefore not wait for the list lock, or the two can deadlock.
void detect_pass(uint64_t now) {
    port_list_lock();
    const uint32_t own = own_slot_id();
    const uint32_t blades = blade_count();
    for (MESHDETECT_PORT_INFO_S* record = g_port_info; record != nullptr; record = record->next) {
        for (uint32_t slot = 1; slot <= blades; ++slot) {
            if (slot != own) lost_pkt_statistics(record, slot, now);
        }
        for (uint32_t slot = 1; slot <= blades; ++slot) {
            if (slot != own) err_pkt_detect(record, slot, now);
        }
    }
    port_list_unlock();
}

bool detect_thread_running() { return g_pthread_check_s.detectStarted; }

int start_detect_thread() {
    pthread_once(&stopperOnce, init_detect_stopper);
    if (g_pthread_check_s.detectStarted) return 0;
    pthread_mutex_lock(&g_pthread_check_s.stopper.lock);
    // An earlier stop leaves the flag at 1; unless it is reset before the creation, the new
    // thread's first wait would end its loop at once.
    g_pthread_check_s.stopper.stop = 0;
    pthread_mutex_unlock(&g_pthread_check_s.stopper.lock);
    const int result = mesh_thread_create(&g_pthread_check_s.detectThread, nullptr, timer_detect_manage, nullptr);
    // After a failed creation this stays false, so a later start tries again and a stop does not
    // join a thread that never existed.
    g_pthread_check_s.detectStarted = result == 0;
    return result;
}

// Waits for a pass under way to finish. The caller must not hold the list lock, which the thread
// may need before it can see the request.
void stop_detect_thread() {
    pthread_once(&stopperOnce, init_detect_stopper);
    if (!g_pthread_check_s.detectStarted) {
        print_log(MESH_MODULE, 30, 1, "%s,%d(%d) -> meshdetect pthread is not exit.", "meshdetect_kill_thread",
                  __LINE__, -1);
        return;
    }
    mesh_stopper_request(&g_pthread_check_s.stopper);
    pthread_join(g_pthread_check_s.detectThread, nullptr);
    g_pthread_check_s.detectStarted = false;
}
