// The engine thread "oam_timer_manage": after its start delay one tick per
// 100 ms over every enabled port (link poll, debounce pause, reception,
// staggered sending under a budget, lost-link, lost-packet and error-packet
// supervision). It stops on a flag between ticks and is joined.
#include "native/liblinkoam/src/Internal.h"

#include "native/libagentutil/include/agentutil.h"

#include <ctime>

#ifdef LINKOAM_TEST_START_DELAY_MS
// A build that defines LINKOAM_TEST_START_DELAY_MS chooses its own delay; otherwise the thread
// waits 180000 ms, three minutes, before its first tick.
#define LINKOAM_START_DELAY_MS LINKOAM_TEST_START_DELAY_MS
#else
#define LINKOAM_START_DELAY_MS 180000
#endif

// Counts ticks since create_pthread, which sets it back to 0. oam_send_schedule takes it modulo a
// port's send interval to pick the tick on which that port sends.
std::atomic<uint64_t> g_gull_oam_time_base{0};

namespace {

// The configured times are turned into countdowns by a division by 100 written out in the code
// below, so changing this value alone would stretch or shrink every one of those timers.
constexpr uint32_t kTickMs = 100;
constexpr uint32_t kSleepStepMs = 10;
// Reload values for countdowns that are tested before they are decremented: a reload of 10 skips
// ten ticks and polls on the eleventh, and a reload of 2 polls on every third tick.
constexpr uint32_t kCascadePollTicks = 10;
constexpr uint32_t kLinkPollTicks = 2;
constexpr uint32_t kRemainFrames = 16;

// Raised by oam_stop_pthread and read in waitSince, so the thread ends only while it waits and
// never in the middle of a tick.
std::atomic<bool> stopRequested{false};
std::atomic<uint32_t> startDelayMs{LINKOAM_START_DELAY_MS};
// The moment the thread's start delay counts from, read by the starting
// thread so that the delay does not depend on when the new thread first runs.
std::atomic<uint32_t> startedAt{0};

#ifdef LINKOAM_TEST_HOOKS
std::atomic<bool> manualClock{false};
std::atomic<uint32_t> manualNow{1000000};
#endif

// The monotonic clock keeps the timers unaffected by changes to the wall clock. The 32-bit
// millisecond result wraps after about 49.7 days, so callers must compare differences and not
// absolute values.
uint32_t realClockMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return oam_timer_ms_convert(static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_nsec));
}

// Sleeps in steps until `span` ms have passed since `from`; false when a
// stop was asked for meanwhile.
bool waitSince(uint32_t from, uint32_t span) {
    // The unsigned subtraction stays right across the wrap of the clock: from 4294967290 to 10
    // gives 16 ms.
    while (oam_clock_ms() - from < span) {
        if (stopRequested) return false;
        oam_clock_step();
    }
    // Looks at the flag once more, because the loop body does not run at all when the span has
    // already passed.
    return !stopRequested;
}

void oam_cascade_info_flush(OAM_PORT_INFO_S* port) {
    if (port->cascade_info_hook == nullptr) return;
    if (port->cascade_countdown != 0) {
        --port->cascade_countdown;
        return;
    }
    // The hook works on a copy, so a failed call cannot leave half-written words in the port; they
    // are taken over only when it returns 0.
    uint32_t words[3] = {port->err_link.local_cascade_info[0], port->err_link.local_cascade_info[1],
                         port->err_link.local_cascade_info[2]};
    const int result = port->cascade_info_hook(port->port_id, words);
    if (result != 0) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "Call hook func to get cascade info failed, ret = %d.", result);
    } else {
        for (int i = 0; i < 3; ++i) port->err_link.local_cascade_info[i] = words[i];
    }
    // Reloaded after a failure too, so a failing hook is retried and logged at the polling pace
    // and not on each tick.
    port->cascade_countdown = kCascadePollTicks;
}

// Reads and drops frames that are still queued. The limit of 16 keeps a steady stream of frames
// from holding up the tick, which serves the other ports as well.
void oam_clear_port_remain_pkt(OAM_PORT_INFO_S* port) {
    uint32_t count = 0;
    while (count < kRemainFrames) {
        uint32_t length = 0;
        if (port->receive_pkt_hook(port->port_id, port->receive_buffer, &length) != 1) break;
        ++count;
    }
    if (count > 0) OAM_LOG(OAM_LOG_INFO, port->port_id, "process remain pkts count(%d).", static_cast<int>(count));
}

void set_p_port_link_up(OAM_PORT_INFO_S* port) {
    const uint32_t debounce = port->debounce_time;
    // The debounce time is handed over in ticks: 3000 ms becomes 30.
    oam_set_port_run_state(port, OAM_RUN_STATE_PAUSE, debounce / 100);
    OAM_LOG(OAM_LOG_WARN, port->port_id, "oam run state turn to pause, waiting %d seconds for link stable,",
            static_cast<int>(debounce / 1000));
    // With a mode that is neither passive nor active, the discovery state and pkt_state stay as
    // they were, so a port coming from a fault remains in FAULT and does not send.
    const uint32_t mode = port->discovery.work_mode;
    if (mode == PASSIVE) {
        port->discovery.discovery_state = PASSIVE_WAIT;
        port->discovery.pkt_state = 2;
        OAM_LOG(OAM_LOG_WARN, port->port_id, "oam run work mode passive!");
    } else if (mode == ACTIVE) {
        port->current_version = port->configured_version.load();
        port->discovery.discovery_state = ACTIVE_SEND_LOCAL;
        port->discovery.pkt_state = 2;
        OAM_LOG(OAM_LOG_WARN, port->port_id, "oam run work mode active!");
    } else {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "oam work mode %d!", static_cast<int>(mode));
    }
    port->last_send_time = 0;
    port->lost_link_countdown = port->discovery.lost_link_time / 100;
}

void set_p_port_fault(OAM_PORT_INFO_S* port, uint32_t link, uint32_t enable) {
    // Only a lost link disarms the lost-link supervision. A port that was merely disabled keeps it
    // armed and is supervised again once its pause is over.
    if (link == 0) port->lost_link_armed = 0;
    const uint32_t state = port->discovery.discovery_state;
    if (state != FAULT) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "oam discovery state turn to \"Fault\" from \"%s\", link %s, mac %s.",
                oam_discovery_state_name(state), link == 1 ? "up" : "down", enable == 1 ? "enable" : "disable");
    }
    port->discovery.discovery_state = FAULT;
    // The value 1 blocks oam_send_schedule; the link-up path lifts the block by setting 2.
    port->discovery.pkt_state = 1;
    port->local_flags |= OAM_FLAG_DISCOVERY_BITS;
    port->remote_flags |= OAM_FLAG_DISCOVERY_BITS;
    port->discovery.lost_link_alarm_state = 0;
    port->err_pkt.alarm_state = 0;
    port->lost_pkt.alarm_state = 0;
    for (auto& word : port->err_link.remote_cascade_info) word = 255;
    // Frames queued before the fault are thrown away here, since oam_receive_frames runs later in
    // the same tick and would otherwise process them as new ones.
    oam_clear_port_remain_pkt(port);
}

void oam_port_state_flush(OAM_PORT_INFO_S* port) {
    if (port->link_poll_countdown != 0) {
        --port->link_poll_countdown;
        return;
    }
    port->link_poll_countdown = kLinkPollTicks;
    uint32_t link = 0;
    int result = port->link_state_hook(port->port_id, &link);
    if (result != 0) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "Call hook func to get port's link state failed, ret = %d.", result);
        // A failed hook counts as link down, and below as disabled, so a single failed poll is
        // enough to move a working port to the fault state.
        link = 0;
    }
    uint32_t enable = 0;
    result = port->enable_state_hook(port->port_id, &enable);
    if (result != 0) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "Call hook func to get port's enable state failed, ret = %d.", result);
        enable = 0;
    }
    // Only a change is acted on. Going from link 1, enable 0 to 1 and 1 starts the debounce pause.
    // Going from 0 and 1 to 0 and 0 runs the fault path again, which then skips its log line
    // because the state is already FAULT.
    if (link == port->last_link_state && enable == port->last_enable_state) return;
    if (link == 1 && enable == 1) set_p_port_link_up(port);
    else set_p_port_fault(port, link, enable);
    port->last_link_state = link;
    port->last_enable_state = enable;
}

// Counts the pause down and leaves it on the call that reaches zero: with pause_ticks at 3 the
// calls leave 2, 1 and 0, and the third one changes the state. A pause of 0 ticks ends on the next
// call.
void oam_run_state_handle(OAM_PORT_INFO_S* port) {
    uint32_t ticks = port->pause_ticks;
    if (ticks > 0) port->pause_ticks = --ticks;
    if (ticks != 0 || port->discovery.run_state != PAUSE) return;
    // A pause has two ways out: a port that is on its way to a stop ends there, any other starts
    // running.
    if (port->run_state_target == STOPPING) {
        oam_set_port_run_state(port, OAM_RUN_STATE_STOP, 0);
        OAM_LOG(OAM_LOG_WARN, port->port_id, "oam run state turn to stopping, stop working.");
    } else {
        port->discovery.run_state = RUNNING;
        OAM_LOG(OAM_LOG_WARN, port->port_id, "oam run state turn to running, start detecting alarm status");
    }
}

void oam_receive_frames(OAM_PORT_INFO_S* port) {
    for (;;) {
        uint32_t length = 0;
        // A return of 1 means a frame was delivered and more may follow. Any other value ends the
        // loop, and only a negative one is logged as a failure.
        const int result = port->receive_pkt_hook(port->port_id, port->receive_buffer, &length);
        if (result == 1) {
            oam_receive_pkt_process(port, length);
            continue;
        }
        if (result < 0) OAM_LOG(OAM_LOG_WARN, port->port_id, "Call hook func to recevie pkt failed, ret = %d.", result);
        return;
    }
}

void oam_send_schedule(OAM_PORT_INFO_S* port, uint32_t position) {
    if (port->discovery.pkt_state != 1) {
        if (port->discovery.work_mode == PASSIVE) {
            // A passive port sends only when send_pending was raised, and at most one frame per
            // tick, however often it was raised in between.
            if (port->send_pending != 0) {
                oam_send_info_oam_pdu(port);
                port->send_pending = 0;
            }
        } else {
            // An interval below one tick sends on every tick.
            uint32_t f = port->discovery.send_pkt_interval / 100;
            if (f == 0) f = 1;
            uint32_t n = g_gul_register_port_num;
            if (n == 0) n = 1;
            // Spreads the active ports over the interval. With 1000 ms, f is 10; four registered
            // ports give spread 4 and a step of 2, so positions 1 to 4 send on ticks 0, 2, 4 and 6
            // of every ten. With 20 ports the step is 1 and position 12 shares slot 1 with
            // position 2.
            const uint32_t spread = n < f ? n : f;
            if (g_gull_oam_time_base % f == ((f / spread) * (position - 1)) % f) oam_send_info_oam_pdu(port);
        }
    }
    // Once the countdown is running, the budget is set back to its full value every ten ticks.
    // Unused budget is not carried over, and a countdown of 0 stays at rest here.
    if (port->budget_refill_countdown > 0 && --port->budget_refill_countdown == 0) {
        port->send_budget = OAM_SEND_BUDGET;
        port->budget_refill_countdown = 10;
    }
}

uint32_t oam_start_state(const OAM_PORT_INFO_S* port) {
    return (port->oam_config & 0x01u) != 0 ? ACTIVE_SEND_LOCAL : PASSIVE_WAIT;
}

// Discovery starts again from the state of the port's mode; the countdown
// runs anew.
void oam_discovery_restart(OAM_PORT_INFO_S* port) {
    port->local_flags |= OAM_FLAG_DISCOVERY_BITS;
    port->remote_flags |= OAM_FLAG_DISCOVERY_BITS;
    if ((port->oam_config & 0x01u) != 0) {
        port->current_version = port->configured_version.load();
        // A port already in its start state keeps its pkt_state; only a real change of state sets
        // it anew.
        if (port->discovery.discovery_state != ACTIVE_SEND_LOCAL) {
            port->discovery.discovery_state = ACTIVE_SEND_LOCAL;
            port->discovery.pkt_state = 2;
        }
    } else if (port->discovery.discovery_state != PASSIVE_WAIT) {
        port->discovery.discovery_state = PASSIVE_WAIT;
        port->discovery.pkt_state = 0;
    }
    port->lost_link_countdown = port->discovery.lost_link_time / 100;
}

void oam_lost_link_process(OAM_PORT_INFO_S* port) {
    if (port->lost_link_countdown > 0) {
        --port->lost_link_countdown;
        return;
    }
    // The alarm state acts as a latch, so the alarm and its counters are logged once, while the
    // restart below is repeated each time the countdown runs out. set_p_port_fault clears the
    // latch.
    if (port->discovery.lost_link_alarm_state == 0) {
        port->discovery.lost_link_alarm_state = 1;
        const OAM_STATISTIC_INFO_S& s = port->statistic;
        OAM_LOG(OAM_LOG_WARN, port->port_id, "oam link timed out, alarm state turn to error.");
        OAM_LOG(OAM_LOG_WARN, port->port_id, "when oam link alarm: send %llu(%llu/%llu/%llu), recv %llu(%llu/%llu/%llu).",
                static_cast<unsigned long long>(s.send_pkt_cnt), static_cast<unsigned long long>(s.send_short_pkt_cnt),
                static_cast<unsigned long long>(s.send_middle_pkt_cnt),
                static_cast<unsigned long long>(s.send_long_pkt_cnt), static_cast<unsigned long long>(s.recv_pkt_cnt),
                static_cast<unsigned long long>(s.recv_short_pkt_cnt),
                static_cast<unsigned long long>(s.recv_middle_pkt_cnt),
                static_cast<unsigned long long>(s.recv_long_pkt_cnt));
    }
    oam_discovery_restart(port);
}

// Clause 57's local_lost_link_timer where the supervision above does not
// run (before SEND_ANY was ever reached, or during a pause): a port that
// hears no valid OAMPDU for its lost-link time starts discovery again,
// without the alarm, so that one frame cannot leave it showing a partner
// for as long as the link stays up.
void oam_discovery_timeout(OAM_PORT_INFO_S* port) {
    const uint32_t state = port->discovery.discovery_state;
    // In FAULT or in the start state there is nothing to fall back from, so the countdown is left
    // untouched.
    if (state == FAULT || state == oam_start_state(port)) return;
    if (port->lost_link_countdown > 0) {
        --port->lost_link_countdown;
        return;
    }
    oam_discovery_restart(port);
}

// Converts the recovery time into a number of detection windows, for example 60000 ms over 10000
// ms gives 6. A window of 0 yields 0 and avoids the division.
uint32_t recoveryWindows(const OAM_PORT_INFO_S* port) {
    const uint32_t window = port->lost_pkt.detect_time_window;
    return window == 0 ? 0 : port->lost_pkt.recover_time_window / window;
}

// Judges one window by comparing the received counts of the three frame sizes with the largest of
// them. Counts of 10, 10 and 8 give 100, 100 and 80 percent, which raises the alarm if
// fault_percent is 90.
void generate_alarm(OAM_PORT_INFO_S* port) {
    OamLostPktWords& lost = port->lost_pkt;
    const uint32_t counts[3] = {lost.short_pkt_cnt, lost.middle_pkt_cnt, lost.long_pkt_cnt};
    const uint32_t sum = counts[0] + counts[1] + counts[2];
    // Cleared before the sum is tested, so a window with too few frames is dropped and not added
    // to the next one.
    lost.short_pkt_cnt = 0;
    lost.middle_pkt_cnt = 0;
    lost.long_pkt_cnt = 0;
    // Fewer than ten frames say too little about loss. The test also guarantees that the largest
    // count is at least 4, so the divisions below cannot hit zero.
    if (sum > 9) {
        uint32_t largest = counts[0];
        for (uint32_t c : counts) largest = c > largest ? c : largest;
        const uint32_t percents[3] = {counts[0] * 100 / largest, counts[1] * 100 / largest, counts[2] * 100 / largest};
        lost.short_pkt_percent = percents[0];
        lost.middle_pkt_percent = percents[1];
        lost.long_pkt_percent = percents[2];
        bool faulty = false;
        bool belowRecover = false;
        for (uint32_t p : percents) {
            faulty = faulty || p < lost.fault_percent;
            belowRecover = belowRecover || p < lost.recover_percent;
        }
        if (faulty && lost.alarm_state == 0) {
            lost.alarm_state = 1;
            OAM_LOG(OAM_LOG_WARN, port->port_id, "OAM lost pkt fault: %d/%d/%d (percentages).",
                    static_cast<int>(percents[0]), static_cast<int>(percents[1]), static_cast<int>(percents[2]));
        }
        if (lost.alarm_state == 1 && port->lost_recovery_countdown > 0) {
            --port->lost_recovery_countdown;
            // Recovery needs an unbroken run of good windows: one size below recover_percent
            // starts the count again. Windows with fewer than ten frames do not reach this point
            // and leave the count as it is.
            if (belowRecover) port->lost_recovery_countdown = recoveryWindows(port);
            if (port->lost_recovery_countdown == 0) {
                lost.alarm_state = 0;
                OAM_LOG(OAM_LOG_WARN, port->port_id, "OAM lost pkt fault is recover.");
                port->lost_recovery_countdown = recoveryWindows(port);
            }
        }
    } else if (sum > 0) {
        OAM_LOG(OAM_LOG_DEBUG, port->port_id, "too few pkts received: %d, not calculate lost pkt in this window.",
                static_cast<int>(sum));
    }
}

void oam_lost_pkt_process(OAM_PORT_INFO_S* port) {
    if (port->lost_pkt.detect_enable != 1) return;
    if (port->lost_window_countdown > 0) --port->lost_window_countdown;
    // The window is judged and reloaded on the tick that reaches zero, so 10000 ms gives exactly
    // 100 ticks per window.
    if (port->lost_window_countdown != 0) return;
    generate_alarm(port);
    port->lost_window_countdown = port->lost_pkt.detect_time_window / 100;
}

void oam_err_clean_step(OAM_PORT_INFO_S* port) {
    if (port->err_clean_countdown == 0) return;
    --port->err_clean_countdown;
    // During an alarm any error frame since the last step restarts the clean time. With 5000 ms
    // the alarm ends after 50 ticks in a row without one.
    if (port->err_window_count != 0) {
        port->err_window_count = 0;
        port->err_clean_countdown = port->err_pkt.clean_time_window / 100;
    }
    if (port->err_clean_countdown == 0) {
        port->err_pkt.alarm_state = 0;
        port->err_clean_countdown = port->err_pkt.clean_time_window / 100;
    }
}

void oam_err_pkt_process(OAM_PORT_INFO_S* port) {
    OamErrPktWords& err = port->err_pkt;
    if (err.detect_enable != 1) return;
    if (port->err_window_count >= err.err_pkt_threshold) {
        err.alarm_state = 1;
        port->err_window_count = 0;
        port->err_window_countdown = err.detect_time_window / 100;
        oam_err_clean_step(port);
    } else if (err.alarm_state == 0) {
        // Without an alarm, errors add up only within one detection window. Those that stay under
        // the threshold are forgotten when it ends.
        if (port->err_window_countdown > 0) --port->err_window_countdown;
        if (port->err_window_countdown == 0) {
            port->err_window_count = 0;
            port->err_window_countdown = err.detect_time_window / 100;
        }
    } else {
        oam_err_clean_step(port);
    }
}

// The order matters: the link poll comes first so that a change takes effect in the same tick, and
// reception comes before sending so that the send decision sees what the received frames changed.
// A stopping port does neither.
void oam_port_tick(OAM_PORT_INFO_S* port, uint32_t position) {
    oam_cascade_info_flush(port);
    oam_port_state_flush(port);
    oam_run_state_handle(port);
    if (port->discovery.run_state == STOPPING) return;
    oam_receive_frames(port);
    oam_send_schedule(port, position);
    // Exactly one of the two lost-link paths runs per tick. Both use lost_link_countdown, which
    // would run down twice as fast if they were both called.
    if (port->discovery.run_state == PAUSE || port->discovery.discovery_state == FAULT || port->lost_link_armed == 0) {
        oam_discovery_timeout(port);
        return;
    }
    oam_lost_link_process(port);
    oam_lost_pkt_process(port);
    oam_err_pkt_process(port);
}

void* oam_timer_manage(void*) {
    if (!waitSince(startedAt, startDelayMs)) return nullptr;
    uint32_t last = startedAt + startDelayMs;
    for (;;) {
        if (!waitSince(last, kTickMs)) return nullptr;
        // Taken from the clock and not advanced by 100, so a late tick is not made up for: after a
        // stall of 250 ms one tick follows, not two.
        last = oam_clock_ms();
        ++g_gull_oam_time_base;
        // The mutex is held for the whole pass over the ports, hooks included. If locking fails
        // the pass is skipped, although the time base has already moved on.
        if (oam_mutex_operate(OAM_MUTEX_LOCK, 0) != OAM_OK) {
            OAM_LOG(OAM_LOG_ERROR, -1, "mutex lock failed.");
            continue;
        }
        oam_timer_tick_ports();
        if (oam_mutex_operate(OAM_MUTEX_UNLOCK, 0) != OAM_OK) {
            OAM_LOG(OAM_LOG_ERROR, -1, "mutex unlock failed.");
            continue;
        }
        // Reached only after a complete tick, so lock or unlock failures also silence the
        // heartbeat. The hook runs after the mutex is released.
        if (oam_heart_beat_hook hook = g_oam_pthread_check_s.heart_beat_hook) hook(g_oam_pthread_check_s.heart_beat_value);
    }
}

}  // namespace

void oam_timer_tick_ports(void) {
    uint32_t position = 0;
    for (OAM_PORT_INFO_S* port = g_oam_port_info; port != nullptr; port = port->next) {
        // Disabled ports are counted too, so enabling or disabling one port does not shift the
        // send slots of those behind it.
        ++position;
        if (port->discovery.enable_state == 0) continue;
        oam_port_tick(port, position);
    }
}

int create_pthread(void) {
    // The flag, the time base and the start time must be set before pthread_create, because the
    // new thread may read them at once.
    stopRequested = false;
    g_gull_oam_time_base = 0;
    startedAt = oam_clock_ms();
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, oam_timer_manage, nullptr);
    // On failure the error number is returned and the thread record stays unchanged, so no invalid
    // handle is stored for a later join.
    if (error != 0) return error;
    pthread_setname_np(thread, "oam_timer_manage");
    g_oam_pthread_check_s.thread = thread;
    g_oam_pthread_check_s.thread_valid = 0;
    return 0;
}

bool oam_stop_pthread(void) {
    if (g_oam_pthread_check_s.thread_valid == OAM_NO_THREAD) return false;
    // The caller must not hold the mutex that the tick takes: the thread would wait for it while
    // the join waits for the thread. A tick in progress is finished first.
    stopRequested = true;
    pthread_join(g_oam_pthread_check_s.thread, nullptr);
    // Makes a second call return false instead of joining the same thread twice.
    g_oam_pthread_check_s.thread_valid = OAM_NO_THREAD;
    return true;
}

#ifdef LINKOAM_TEST_HOOKS

uint32_t oam_clock_ms(void) { return manualClock ? manualNow.load() : realClockMs(); }

void oam_clock_step(void) {
    // A manual clock stands still between calls to linkoam_test_advance_clock, so the short real
    // sleep merely keeps the waiting thread from spinning.
    if (manualClock) sleep_ms(1);
    else sleep_ms(kSleepStepMs);
}

void linkoam_test_use_manual_clock(void) { manualClock = true; }
// One large advance yields a single tick, since the thread takes its next starting point from the
// clock; several ticks need several advances, each seen by the thread.
void linkoam_test_advance_clock(uint32_t ms) { manualNow += ms; }
void linkoam_test_set_start_delay(uint32_t ms) { startDelayMs = ms; }

#else

uint32_t oam_clock_ms(void) { return realClockMs(); }
void oam_clock_step(void) { sleep_ms(kSleepStepMs); }

#endif
