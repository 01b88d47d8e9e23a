// The exports that register ports with the engine, switch them on and off,
// set their timing and detection parameters and copy out their state.
#include "native/liblinkoam/src/Internal.h"

#include "native/libagentutil/include/agentutil.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// Undoes init_p_port_info at whatever stage it stopped. The record is zeroed before its buffers
// are allocated, so a buffer not yet obtained is still null and free ignores it. A null port is
// accepted too, which oam_port_unregister relies on when its search finds nothing.
void freePort(OAM_PORT_INFO_S* port) {
    if (port == nullptr) return;
    free(port->receive_buffer);
    free(port->send_buffer);
    // The record was built by placement new in malloc'ed memory, so it is destroyed by an explicit
    // destructor call followed by free; delete would not match the allocation. The buffers go
    // first because their pointers live in the record.
    port->~OAM_PORT_INFO_S();
    free(port);
}

// Returns a zeroed frame buffer of OAM_BUFFER_SIZE bytes, the size that the receive hook is
// promised, or null when memory runs out. The caller owns it, and freePort releases it with free.
uint8_t* newBuffer() {
    auto* buffer = static_cast<uint8_t*>(malloc(OAM_BUFFER_SIZE));
    if (buffer != nullptr) memset_s(buffer, OAM_BUFFER_SIZE, 0, OAM_BUFFER_SIZE);
    return buffer;
}

// Builds a complete record that is not yet in the list, so it needs no lock. On success the caller
// owns the record and *result is OAM_OK; on failure everything obtained so far is released, null
// is returned and *result holds the reason. The hooks stay null here and are filled in by
// oam_port_register.
OAM_PORT_INFO_S* init_p_port_info(uint32_t port, const uint8_t* mac, int* result) {
    void* room = malloc(sizeof(OAM_PORT_INFO_S));
    if (room == nullptr) {
        OAM_LOG(OAM_LOG_WARN, port, "malloc port's OAM info struct failed, errno=%d.", errno);
        *result = OAM_ERR_NO_MEMORY;
        return nullptr;
    }
    if (memset_s(room, sizeof(OAM_PORT_INFO_S), 0, sizeof(OAM_PORT_INFO_S)) != 0) {
        free(room);
        *result = OAM_ERR_MEMSET;
        return nullptr;
    }
    // The atomics in the record have to be constructed as objects, so zeroed bytes alone are not
    // enough. The empty parentheses also value-initialise the plain members, which leaves next and
    // both buffer pointers null.
    auto* entry = new (room) OAM_PORT_INFO_S();
    entry->port_id = port;
    if (memcpy_s(entry->mac, sizeof entry->mac, mac, 6) != 0) {
        freePort(entry);
        *result = OAM_ERR_MEMCPY;
        return nullptr;
    }
    // Of these two calls, oam_enable_by_port repeats only init_port_entry, so what the first one
    // sets up is not set again when a port is enabled.
    oam_set_registration_values(entry);
    init_port_entry(entry);
    entry->receive_buffer = newBuffer();
    if (entry->receive_buffer == nullptr) {
        OAM_LOG(OAM_LOG_WARN, port, "malloc port's buff for receiving packet failed, errno=%d.", errno);
        freePort(entry);
        *result = OAM_ERR_NO_MEMORY;
        return nullptr;
    }
    entry->send_buffer = newBuffer();
    if (entry->send_buffer == nullptr) {
        OAM_LOG(OAM_LOG_WARN, port, "malloc port's buff for sending packet failed, errno=%d.", errno);
        freePort(entry);
        *result = OAM_ERR_NO_MEMORY;
        return nullptr;
    }
    *result = OAM_OK;
    return entry;
}

// Shared body of the getters. Arguments are checked first, then the port is looked up, then fill
// copies the record with the engine lock held, so the engine cannot change the guarded fields
// halfway through. Until the lock is taken *out is not written: a null out, a mode above 4, an
// unknown port or a refused lock leaves it as it was.
template <class Out, class Fill>
int copyOut(uint32_t port, Out* out, uint32_t mode, uint32_t cycles, Fill fill) {
    if (out == nullptr) return OAM_ERR_NULL;
    if (mode > 4) return OAM_ERR_INVALID;
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    // Only the two taking operations lock; a getter never destroys or
    // releases a lock it does not hold.
    if (mode != OAM_MUTEX_LOCK && mode != OAM_MUTEX_TRYLOCK) {
        if (mode == 4) oam_mutex_operate(mode, cycles);
        return OAM_ERR_LOCK;
    }
    if (oam_mutex_operate(mode, cycles) != OAM_OK) return OAM_ERR_LOCK;
    fill(*entry, *out);
    // By now *out is already filled, so OAM_ERR_UNLOCK reports the state of the lock and not a
    // missing copy.
    if (oam_mutex_operate(OAM_MUTEX_UNLOCK, 0) != OAM_OK) return OAM_ERR_UNLOCK;
    return OAM_OK;
}

// Stores a 0 or 1 switch in the word that the given function picks from the record. The callers
// pass lambdas without captures, which convert to this plain function pointer. The port is checked
// before the value, so an unknown port with enable 5 gives OAM_ERR_NOT_REGISTERED. The word is
// atomic, hence no lock.
int setDetectEnable(uint32_t port, uint32_t enable, OamWord* (*word)(OAM_PORT_INFO_S&)) {
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    if (enable > 1) return OAM_ERR_INVALID;
    *word(*entry) = enable;
    return OAM_OK;
}

}  // namespace

extern "C" {

// Creates the record, makes sure an engine thread was asked for, and appends the record to the
// list. Every hook is required except cascade_hook, which may be null. OAM_INVALID_PORT is refused
// as an id, and an id can be registered only once.
int oam_port_register(uint32_t port, const uint8_t* mac, oam_send_pkt_hook send_hook,
                      oam_receive_pkt_hook receive_hook, oam_link_state_hook link_hook,
                      oam_enable_state_hook enable_hook, oam_cascade_info_hook cascade_hook) {
    if (mac == nullptr || send_hook == nullptr || receive_hook == nullptr || link_hook == nullptr ||
        enable_hook == nullptr)
        return OAM_ERR_NULL;
    if (port == OAM_INVALID_PORT) return OAM_ERR_INVALID;
    if (oam_get_port_entity(port) != nullptr) return OAM_ERR_REGISTERED;
    int result = OAM_OK;
    OAM_PORT_INFO_S* entry = init_p_port_info(port, mac, &result);
    if (entry == nullptr) return result;
    // The hooks are stored while the record is still private to this thread. Once it is linked,
    // the engine may walk to it, so nothing may be left to fill in after that.
    entry->send_pkt_hook = send_hook;
    entry->receive_pkt_hook = receive_hook;
    entry->link_state_hook = link_hook;
    entry->enable_state_hook = enable_hook;
    entry->cascade_info_hook = cascade_hook;

    // The thread may start before the record is linked; until then it sees only the ports
    // registered earlier, or an empty list. A start error is logged and does not end the
    // registration.
    if (g_oam_pthread_check_s.thread_valid == OAM_NO_THREAD) {
        const int error = create_pthread();
        if (error != 0) OAM_LOG(OAM_LOG_ERROR, port, "create OAM pthread failed, ret = %.8x", error);
    }
    // The list is linked under the lock also for the first port: an engine
    // thread that outlived its last port may be walking the list.
    if (oam_mutex_operate(OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES) != OAM_OK) {
        // The record was never linked, so no other thread can hold a pointer to it and it can be
        // freed without the lock.
        freePort(entry);
        return OAM_ERR_LOCK;
    }
    if (g_oam_port_info == nullptr) {
        g_oam_port_info = entry;
    } else {
        // New ports go to the end, so the list keeps the order of registration. The new record's
        // next is null from its initialisation and ends the list.
        OAM_PORT_INFO_S* tail = g_oam_port_info;
        while (tail->next != nullptr) tail = tail->next;
        tail->next = entry;
    }
    if (oam_mutex_operate(OAM_MUTEX_UNLOCK, 0) != OAM_OK) return OAM_ERR_UNLOCK;
    ++g_gul_register_port_num;
    return OAM_OK;
}

// Unlinks and frees one port under the engine lock. An empty list gives OAM_ERR_NO_PORT, while an
// unknown id among other ports gives OAM_ERR_INVALID.
int oam_port_unregister(uint32_t port) {
    if (g_oam_port_info == nullptr) return OAM_ERR_NO_PORT;
    if (oam_get_port_entity(port) == nullptr) return OAM_ERR_INVALID;
    if (oam_mutex_operate(OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES) != OAM_OK) return OAM_ERR_LOCK;
    OAM_PORT_INFO_S* removed = nullptr;
    // Walks the pointers that lead to the records rather than the records, so the head needs no
    // case of its own. With ports 3, 5 and 7 and port 5 to go, link ends at the next field of port
    // 3, which is then set to port 7.
    for (OAM_PORT_INFO_S** link = &g_oam_port_info; *link != nullptr; link = &(*link)->next) {
        if ((*link)->port_id == port) {
            removed = *link;
            *link = removed->next;
            break;
        }
    }
    // Freed before the unlock, so the engine cannot be in the middle of using the record. If the
    // port vanished between the lookup and the lock, removed is null and nothing is freed.
    freePort(removed);
    if (oam_mutex_operate(OAM_MUTEX_UNLOCK, 0) != OAM_OK) return OAM_ERR_UNLOCK;
    // The count is unsigned; without the test a decrement at 0 would wrap to 4294967295.
    if (g_gul_register_port_num > 0) --g_gul_register_port_num;
    return OAM_OK;
}

// Shuts the library down in a fixed order: the thread is stopped and joined first, so that no tick
// can touch the records freed next, and the lock goes last because unregistering still takes it.
void oam_source_free(void) {
    // False means that no thread was running. That is only logged, and the clean-up goes on. The
    // -1 stands in the log where a port id would be.
    if (!oam_stop_pthread()) OAM_LOG(OAM_LOG_WARN, -1, "OAM pthread is not exit.");
    g_oam_pthread_check_s.heart_beat_hook = nullptr;
    g_oam_pthread_check_s.heart_beat_value = 0;
    // The head is read afresh on each pass, because the record it pointed to before has been
    // freed.
    while (g_oam_port_info != nullptr) {
        if (oam_port_unregister(g_oam_port_info->port_id) != OAM_OK) {
            // Without the thread nobody else holds the lock; unlink by hand
            // rather than leave the list half freed.
            OAM_PORT_INFO_S* head = g_oam_port_info;
            g_oam_port_info = head->next;
            freePort(head);
        }
    }
    // Records unlinked by hand above did not lower the count, so it is set outright.
    g_gul_register_port_num = 0;
    oam_mutex_operate(OAM_MUTEX_DESTROY, 0);
    // A later registration starts the library afresh and needs the lock.
    pthread_mutex_init(&g_oam_pthread_check_s.lock, nullptr);
}

// Switches a port on with a freshly initialised record. A port that is already on returns at once,
// so a repeated call does not restart a discovery in progress.
int oam_enable_by_port(uint32_t port) {
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    if (entry->discovery.enable_state == 1) return OAM_OK;
    if (oam_mutex_operate(OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES) != OAM_OK) {
        OAM_LOG(OAM_LOG_ERROR, port, "mutex lock failed.");
        return OAM_ERR_LOCK;
    }
    // init_port_entry rewrites fields that the engine uses under the lock, so the lock is held
    // here. The switch is set after it, so the port counts as enabled only once its record has
    // been reset.
    init_port_entry(entry);
    entry->discovery.enable_state = 1;
    if (oam_mutex_operate(OAM_MUTEX_UNLOCK, 0) != OAM_OK) {
        OAM_LOG(OAM_LOG_ERROR, port, "mutex unlock failed.");
        return OAM_ERR_UNLOCK;
    }
    return OAM_OK;
}

// Switches a port off without the lock, since the words written are all atomics. The tick covers
// enabled ports only, so an alarm left standing would no longer be updated; the three alarm states
// are therefore cleared here. Discovery state and statistics keep their last values for the
// getters. Disabling a port that is already off does nothing and succeeds.
int oam_disable_by_port(uint32_t port) {
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    if (entry->discovery.enable_state == 1) {
        entry->discovery.enable_state = 0;
        entry->discovery.lost_link_alarm_state = 0;
        entry->err_pkt.alarm_state = 0;
        entry->lost_pkt.alarm_state = 0;
    }
    return OAM_OK;
}

int oam_heart_beat_register(oam_heart_beat_hook hook, uint32_t value) {
    if (hook == nullptr) return OAM_ERR_NULL;
    // The value is stored before the hook, so an engine tick that already sees a first hook also
    // finds its value.
    g_oam_pthread_check_s.heart_beat_value = value;
    g_oam_pthread_check_s.heart_beat_hook = hook;
    return OAM_OK;
}

int oam_api_heart_beat_register(oam_heart_beat_hook hook, uint32_t value) {
    return oam_heart_beat_register(hook, value);
}

// ---- Settings: single words, no lock ----

int oam_api_set_discovery_time_config(uint32_t port, uint32_t interval_ms, uint32_t lost_link_ms) {
    // The times are checked before the port, so a bad interval on an unknown port gives
    // OAM_ERR_INVALID. A lost-link time shorter than one send interval would expire between two
    // regular frames.
    if (interval_ms < 100 || interval_ms > 1200 || lost_link_ms < interval_ms) return OAM_ERR_INVALID;
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    entry->discovery.send_pkt_interval = interval_ms;
    entry->discovery.lost_link_time = lost_link_ms;
    // The advertised times are single bytes in units of 100 ms. The interval limits give 1 to 12,
    // rounded down: 250 ms becomes 2. The lost-link time is reduced modulo 256: 5000 ms becomes
    // 50, and 30000 ms gives 300, stored as 44.
    entry->advertised_interval = static_cast<uint8_t>(interval_ms / 100);
    entry->advertised_lost_link = static_cast<uint8_t>((lost_link_ms / 100) % 256);
    return OAM_OK;
}

// Changes between active and passive. While the port is paused, or when it already has the mode,
// the call succeeds and changes nothing; the value itself is checked only after that.
int oam_api_set_mode_by_port(uint32_t port, uint32_t mode) {
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    if (entry->discovery.run_state == PAUSE || mode == entry->discovery.work_mode) return OAM_OK;
    if (mode == ACTIVE) {
        entry->discovery.work_mode = ACTIVE;
        // Bit 0x01 of oam_config follows the work mode, set here and cleared in the passive
        // branch. The version in use also returns to the configured one.
        entry->oam_config |= 0x01;
        entry->current_version = entry->configured_version.load();
        // Only the starting state differs between the modes, so only that one is exchanged, with
        // pkt_state 2 (INFO). A discovery that has moved on to another state keeps it.
        if (entry->discovery.discovery_state == PASSIVE_WAIT) {
            entry->discovery.discovery_state = ACTIVE_SEND_LOCAL;
            entry->discovery.pkt_state = 2;
        }
        return OAM_OK;
    }
    if (mode == PASSIVE) {
        entry->discovery.work_mode = PASSIVE;
        entry->oam_config &= static_cast<uint8_t>(~0x01u);
        // The reverse of the exchange in the active branch: a port still in its active starting
        // state goes back to waiting for the partner.
        if (entry->discovery.discovery_state == ACTIVE_SEND_LOCAL) {
            entry->discovery.discovery_state = PASSIVE_WAIT;
            entry->discovery.pkt_state = 2;
        }
        return OAM_OK;
    }
    return OAM_ERR_INVALID;
}

int oam_api_set_err_pkt_detect_enable_by_port(uint32_t port, uint32_t enable) {
    return setDetectEnable(port, enable, [](OAM_PORT_INFO_S& p) { return &p.err_pkt.detect_enable; });
}

int oam_api_set_lost_pkt_detect_enable_by_port(uint32_t port, uint32_t enable) {
    return setDetectEnable(port, enable, [](OAM_PORT_INFO_S& p) { return &p.lost_pkt.detect_enable; });
}

int oam_api_set_err_link_detect_enable_by_port(uint32_t port, uint32_t enable) {
    return setDetectEnable(port, enable, [](OAM_PORT_INFO_S& p) { return &p.err_link.detect_enable; });
}

// Stores the three values as given, without a range check; zero is accepted for each.
int oam_api_set_err_pkt_config(uint32_t port, uint32_t threshold, uint32_t detect_window_ms,
                               uint32_t clean_window_ms) {
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    entry->err_pkt.err_pkt_threshold = threshold;
    entry->err_pkt.detect_time_window = detect_window_ms;
    entry->err_pkt.clean_time_window = clean_window_ms;
    return OAM_OK;
}

int oam_api_set_lost_pkt_config(uint32_t port, uint32_t fault_percent, uint32_t recover_percent,
                                uint32_t detect_window_ms, uint32_t recover_window_ms) {
    // The detection window divides the recovery countdown.
    if (detect_window_ms == 0) return OAM_ERR_INVALID;
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    entry->lost_pkt.fault_percent = fault_percent;
    entry->lost_pkt.recover_percent = recover_percent;
    entry->lost_pkt.detect_time_window = detect_window_ms;
    entry->lost_pkt.recover_time_window = recover_window_ms;
    return OAM_OK;
}

int oam_api_set_lost_pkt_detect_time_window(uint32_t port, uint32_t window_ms) {
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    // The window must span at least ten send intervals and at most 300000 ms: with an interval of
    // 1000 ms, 10000 is the smallest value accepted. The product is taken in 64 bits so that it
    // cannot wrap.
    if (static_cast<uint64_t>(window_ms) < 10ull * entry->discovery.send_pkt_interval || window_ms > 300000)
        return OAM_ERR_RANGE;
    entry->lost_pkt.detect_time_window = window_ms;
    return OAM_OK;
}

// The types are 0 run, 1 pause and 2 stop; value is passed on unchanged to oam_set_port_run_state.
int oam_api_set_port_run_state(uint32_t port, uint32_t type, uint32_t value) {
    if (type > 2) return OAM_ERR_INVALID;
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    oam_set_port_run_state(entry, type, value);
    return OAM_OK;
}

int oam_api_set_port_debounce_timer(uint32_t port, uint32_t ms) {
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    entry->debounce_time = ms;
    return OAM_OK;
}

int oam_api_set_version(uint32_t port, uint32_t version) {
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    // Only the low 8 bits are kept, so 257 is stored as 1. Both copies are written: the first is
    // the version in use now, the second is what oam_api_set_mode_by_port restores when it
    // switches to active.
    entry->current_version = static_cast<uint8_t>(version);
    entry->configured_version = static_cast<uint8_t>(version);
    return OAM_OK;
}

// Sets the frame length of one size class: type 0 takes 64 to 511 bytes, type 1 takes 512 to 1023
// and type 2 takes 1024 to 1518. The port must be registered, but the lengths are global, so a
// change applies to all ports.
int oam_set_pkt_len(uint32_t port, uint32_t type, uint32_t length) {
    if (oam_get_port_entity(port) == nullptr) return OAM_ERR_NOT_REGISTERED;
    if (length < 64 || length > 1518) return OAM_ERR_PKT_LEN;
    // A length that is valid but belongs to another class, such as 600 with type 0, gives
    // OAM_ERR_FAILED rather than OAM_ERR_PKT_LEN. A type above 2 matches no class, which also
    // keeps the index into the three-element array in range.
    const bool fits = (type == 0 && length <= 511) || (type == 1 && length >= 512 && length <= 1023) ||
                      (type == 2 && length >= 1024);
    if (!fits) {
        OAM_LOG(OAM_LOG_WARN, port, "call oam_api_set_pkt_len failed, ul_type=%u and ul_pkt_len=%u mismatch.", type,
                length);
        return OAM_ERR_FAILED;
    }
    g_gaus_oam_pkt_len_type[type] = static_cast<uint16_t>(length);
    return OAM_OK;
}

int oam_api_set_pkt_len(uint32_t port, uint32_t type, uint32_t length) { return oam_set_pkt_len(port, type, length); }

int oam_api_get_port_enable(uint32_t port, uint32_t* enable) {
    if (enable == nullptr) return OAM_ERR_NULL;
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    *enable = entry->discovery.enable_state;
    return OAM_OK;
}

// Replaces the port's MAC address. An identical address returns success without taking the lock.
int oam_api_set_mac_by_port(uint32_t port, const uint8_t* mac) {
    if (mac == nullptr) return OAM_ERR_NULL;
    OAM_PORT_INFO_S* entry = oam_get_port_entity(port);
    if (entry == nullptr) return OAM_ERR_NOT_REGISTERED;
    const uint8_t* old = entry->mac;
    bool same = true;
    for (int i = 0; i < 6; ++i) same = same && old[i] == mac[i];
    if (same) {
        OAM_LOG(OAM_LOG_DEBUG, port, "the mac try to reset is the same as before: %.2x%.2x-%.2x%.2x-%.2x%.2x", mac[0],
                mac[1], mac[2], mac[3], mac[4], mac[5]);
        return OAM_OK;
    }
    // old points into the record and would show the new address after the copy, so the previous
    // bytes are saved for the log line.
    uint8_t before[6];
    memcpy_s(before, sizeof before, old, 6);
    // The address is a plain byte array, not an atomic, so it is written under the lock to keep
    // the engine from reading a half-changed one. The log line comes after the unlock and does not
    // hold up the engine.
    if (oam_mutex_operate(OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES) != OAM_OK) return OAM_ERR_LOCK;
    memcpy_s(entry->mac, sizeof entry->mac, mac, 6);
    if (oam_mutex_operate(OAM_MUTEX_UNLOCK, 0) != OAM_OK) return OAM_ERR_UNLOCK;
    OAM_LOG(OAM_LOG_DEBUG, port,
            "mac has already been resetted: %.2x%.2x-%.2x%.2x-%.2x%.2x -> %.2x%.2x-%.2x%.2x-%.2x%.2x", before[0],
            before[1], before[2], before[3], before[4], before[5], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return OAM_OK;
}

// ---- Getters ----

int oam_api_get_discovery_info_timeout(uint32_t port, OAM_DISCOVERY_INFO_S* out, uint32_t mode, uint32_t cycles) {
    return copyOut(port, out, mode, cycles, [](const OAM_PORT_INFO_S& p, OAM_DISCOVERY_INFO_S& o) {
        const OamDiscoveryWords& d = p.discovery;
        // The values are matched by position with the fields of OAM_DISCOVERY_INFO_S. All are
        // 32-bit words, so a swapped pair would still compile; keep this list in the order of the
        // header. Each atomic is loaded on its own as it converts.
        o = {d.enable_state,    d.run_state, d.work_mode, d.send_pkt_interval, d.lost_link_time,
             d.discovery_state, d.pkt_state, d.lost_link_alarm_state};
    });
}

int oam_api_get_err_pkt_info_timeout(uint32_t port, OAM_ERR_PKT_INFO_S* out, uint32_t mode, uint32_t cycles) {
    return copyOut(port, out, mode, cycles, [](const OAM_PORT_INFO_S& p, OAM_ERR_PKT_INFO_S& o) {
        const OamErrPktWords& e = p.err_pkt;
        o = {e.detect_enable, e.alarm_state, e.err_pkt_threshold, e.detect_time_window, e.clean_time_window};
    });
}

int oam_api_get_lost_pkt_info_timeout(uint32_t port, OAM_LOST_PKT_INFO_S* out, uint32_t mode, uint32_t cycles) {
    return copyOut(port, out, mode, cycles, [](const OAM_PORT_INFO_S& p, OAM_LOST_PKT_INFO_S& o) {
        const OamLostPktWords& l = p.lost_pkt;
        // Also positional: the twelve values must follow the field order of OAM_LOST_PKT_INFO_S.
        o = {l.detect_enable,       l.alarm_state,       l.fault_percent,      l.recover_percent,
             l.detect_time_window,  l.recover_time_window, l.short_pkt_cnt,    l.middle_pkt_cnt,
             l.long_pkt_cnt,        l.short_pkt_percent, l.middle_pkt_percent, l.long_pkt_percent};
    });
}

int oam_api_get_err_link_info_timeout(uint32_t port, OAM_ERR_LINK_INFO_S* out, uint32_t mode, uint32_t cycles) {
    return copyOut(port, out, mode, cycles, [](const OAM_PORT_INFO_S& p, OAM_ERR_LINK_INFO_S& o) {
        const OamErrLinkWords& e = p.err_link;
        o.detect_enable = e.detect_enable;
        // Arrays of atomics cannot be assigned as a whole, so the words are loaded one at a time.
        for (int i = 0; i < 3; ++i) {
            o.remote_cascade_info[i] = e.remote_cascade_info[i];
            o.local_cascade_info[i] = e.local_cascade_info[i];
            o.cascade_resv[i] = e.cascade_resv[i];
        }
    });
}

int oam_api_get_statistic_info_timeout(uint32_t port, OAM_STATISTIC_INFO_S* out, uint32_t mode, uint32_t cycles) {
    // The statistics are plain 64-bit counters kept in the public record type, so one assignment
    // copies them. The lock that copyOut holds is what keeps the nine values consistent with each
    // other.
    return copyOut(port, out, mode, cycles,
                   [](const OAM_PORT_INFO_S& p, OAM_STATISTIC_INFO_S& o) { o = p.statistic; });
}

// The getters without a timeout use the trying lock mode with OAM_LOCK_CYCLES, so when the engine
// keeps the lock too long they return OAM_ERR_LOCK instead of waiting without limit.
int oam_api_get_discovery_info(uint32_t port, OAM_DISCOVERY_INFO_S* out) {
    return oam_api_get_discovery_info_timeout(port, out, OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES);
}
int oam_api_get_err_pkt_info(uint32_t port, OAM_ERR_PKT_INFO_S* out) {
    return oam_api_get_err_pkt_info_timeout(port, out, OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES);
}
int oam_api_get_lost_pkt_info(uint32_t port, OAM_LOST_PKT_INFO_S* out) {
    return oam_api_get_lost_pkt_info_timeout(port, out, OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES);
}
int oam_api_get_err_link_info(uint32_t port, OAM_ERR_LINK_INFO_S* out) {
    return oam_api_get_err_link_info_timeout(port, out, OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES);
}
int oam_api_get_statistic_info(uint32_t port, OAM_STATISTIC_INFO_S* out) {
    return oam_api_get_statistic_info_timeout(port, out, OAM_MUTEX_TRYLOCK, OAM_LOCK_CYCLES);
}

}  // extern "C"
