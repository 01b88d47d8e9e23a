// The port record, the engine lock, the Information OAMPDU with its private
// extension, the checks of every received frame and the discovery state
// machine that received frames drive. The engine thread calls all of this
// with the engine lock held.
#include "native/liblinkoam/src/Internal.h"

#include "native/libagentutil/include/agentutil.h"

#include <cerrno>
#include <cstdarg>
#include <ctime>

// The static initializer makes the lock usable before any start-up call. It is an ordinary mutex,
// not a recursive one, so a thread that holds it must not ask for it again.
OAM_PTHREAD_CHECK_S g_oam_pthread_check_s = {{OAM_NO_THREAD}, {}, {0}, {nullptr}, PTHREAD_MUTEX_INITIALIZER};
OAM_PORT_INFO_S* g_oam_port_info = nullptr;
std::atomic<uint32_t> g_gul_register_port_num{0};
// Frame lengths that oam_generate_info_pdu rotates through while loss or error detection is on.
// They are read afresh for each frame; a value of 65 or less, or above OAM_BUFFER_SIZE, makes
// building that frame fail.
std::atomic<uint16_t> g_gaus_oam_pkt_len_type[3] = {{75}, {512}, {1500}};

namespace {

const uint8_t kSlowProtocolsMac[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
// All zeros, all ones and the two alternating bit patterns, so that each bit of the fill is sent
// in both values.
const uint8_t kFillPatterns[4] = {0x00, 0xFF, 0x55, 0xAA};
const uint8_t kMarker[4] = {'M', 'C', 'C', 'A'};

constexpr uint16_t kSlowProtocolsType = 0x8809;
constexpr uint16_t kVlanType = 0x8100;
constexpr uint8_t kOamSubtype = 0x03;
constexpr uint32_t kEfmLength = 75;
constexpr uint32_t kDefaultLength = 75;
// The fill starts at byte 62 and four CRC bytes follow it, so 62 + 4 = 66. A 75-byte frame thus
// carries 9 fill bytes, at 62 to 70, and its CRC at 71 to 74.
constexpr uint32_t kPrivateHeader = 66;  // everything but the fill
// Equal to the longest interval that adoptableTimes accepts.
constexpr uint32_t kSendGapLogMs = 1200;

// Offsets of an untagged frame.
constexpr uint32_t kFlagsAt = 15;
constexpr uint32_t kCodeAt = 17;
// From here the fields follow without gaps: 18 + 16 = 34 for the second TLV, 34 + 16 = 50 for the
// marker, then 4 bytes each for marker and port, 3 cascade bytes and the fill byte at 61. Changing
// the size of one moves all that follow, and both ends must agree.
constexpr uint32_t kLocalTlvAt = 18;
constexpr uint32_t kRemoteTlvAt = 34;
constexpr uint32_t kMarkerAt = 50;
constexpr uint32_t kPortIdAt = 54;
constexpr uint32_t kCascadeAt = 58;
constexpr uint32_t kFillByteAt = 61;
constexpr uint32_t kFillAt = 62;
constexpr uint32_t kTlvLength = 16;

// Bytes of a Local Information TLV.
constexpr uint32_t kTlvVersion = 2;
constexpr uint32_t kTlvState = 5;
// The first two of these four bytes carry the send interval and the lost-link time in units of 100
// ms.
constexpr uint32_t kTlvVendor = 12;

uint32_t crcTable[256];
// Set once the table is complete. Its release store pairs with the acquire load in oam_crc_calc,
// so a thread that sees true also sees all entries.
std::atomic<bool> crcTableBuilt{false};
pthread_mutex_t crcTableLock = PTHREAD_MUTEX_INITIALIZER;

// Multi-byte fields are put together byte by byte, so the result depends neither on the host's
// byte order nor on alignment: 0x88, 0x09 reads as 0x8809.
uint16_t readBig16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
uint32_t readBig32(const uint8_t* at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}
void writeBig16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
void writeBig32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}
bool sameBytes(const uint8_t* a, const uint8_t* b, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Replaces the pair rather than adding to it. The new bits must lie inside the local pair, because
// they are not masked here.
uint16_t setLocalBits(uint16_t flags, uint16_t bits) {
    return static_cast<uint16_t>((flags & ~OAM_FLAG_LOCAL_BITS) | bits);
}
uint16_t setRemoteBits(uint16_t flags, uint16_t bits) {
    return static_cast<uint16_t>((flags & ~OAM_FLAG_REMOTE_BITS) | bits);
}

// The peer's Local pair and Remote pair change places: what it says about
// itself is what we hold about the remote end, and the other way round.
uint16_t swapFlags(uint16_t flags) {
    // The local pair lies two bits below the remote pair, so each moves by two places: 0x0010
    // becomes 0x0040 and the reverse. Bits outside the two pairs pass unchanged.
    return static_cast<uint16_t>((flags & ~OAM_FLAG_DISCOVERY_BITS) | ((flags & OAM_FLAG_LOCAL_BITS) << 2) |
                                 ((flags & OAM_FLAG_REMOTE_BITS) >> 2));
}

// Keeps the two fields in step. The callers here pair FAULT with 1, both SEND_LOCAL_REMOTE states
// with 2 and SEND_ANY with 3.
void setDiscovery(OAM_PORT_INFO_S* port, uint32_t state, uint32_t pktState) {
    port->discovery.discovery_state = state;
    port->discovery.pkt_state = pktState;
}

}  // namespace

void oam_log(int level, int withTime, int32_t port, const char* function, int line, const char* format, ...) {
    // The level is tested before formatting, so a suppressed message costs little more than this
    // call.
    if (get_log_level(OAM_MODULE) > level) return;
    char text[256];
    va_list args;
    va_start(args, format);
    const int length = vsprintf_s(text, sizeof text, format, args);
    va_end(args);
    // A message that could not be formatted is dropped, as the contents of text cannot be relied
    // on then.
    if (length < 0) return;
    print_log(OAM_MODULE, level, withTime, "%s,%d(%d) -> %s", function, line, port, text);
}

const char* oam_discovery_state_name(uint32_t state) {
    // Indexed by the state's number, so the order must follow the values of the states, and a new
    // state needs both a name here and a higher limit below.
    static const char* const names[] = {"FAULT",           "ACTIVE_SEND_LOCAL",    "PASSIVE_WAIT",
                                        "SEND_LOCAL_REMOTE", "SEND_LOCAL_REMOTE_OK", "SEND_ANY"};
    return state < 6 ? names[state] : "UNKNOWN";
}

// ---- CRC-32 of IEEE 802.3 ----

void oam_init_crc32_table(uint32_t* table, uint32_t count) {
    if (table == nullptr) return;
    // Entry 0 is not written: its remainder is 0, and oam_crc_calc sets it before calling.
    for (uint32_t n = 1; n < count; ++n) {
        uint32_t c = n;
        // One step per bit, lowest first, with the polynomial in reflected form. For n = 128 seven
        // shifts leave 1, and the eighth finds the low bit set and gives 0xEDB88320.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
}

// Starts from all ones and inverts the result, as the Ethernet CRC does; the nine characters
// 123456789 give 0xCBF43926. Null or empty data gives 0, and a null out is ignored.
void oam_crc_calc(const uint8_t* data, uint32_t len, uint32_t* out) {
    if (out == nullptr) return;
    if (data == nullptr || len == 0) {
        *out = 0;
        return;
    }
    // The first check avoids the lock once the table exists. The second one, under the lock, keeps
    // a thread that waited there from building it again while others already read it.
    if (!crcTableBuilt.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&crcTableLock);
        if (!crcTableBuilt.load(std::memory_order_relaxed)) {
            crcTable[0] = 0;
            oam_init_crc32_table(crcTable, 256);
            crcTableBuilt.store(true, std::memory_order_release);
        }
        pthread_mutex_unlock(&crcTableLock);
    }
    uint32_t crc = 0xFFFFFFFFu;
    // The low byte of the remainder, mixed with the data byte, selects the entry, which replaces
    // eight single-bit steps.
    for (uint32_t i = 0; i < len; ++i) crc = crcTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    *out = ~crc;
}

// ---- Time ----

uint32_t oam_timer_ms_convert(uint64_t sec, uint64_t nsec) {
    // 5 s and 250000000 ns give 5250. The result wraps after 2^32 ms, about 49.7 days, so two
    // times should be compared by unsigned subtraction and not by size.
    return static_cast<uint32_t>(sec * 1000 + nsec / 1000000);
}

void oam_ms_sleep(uint32_t ms) { sleep_ms(ms); }

// ---- Lock and records ----

int oam_mutex_operate(uint32_t operate_value, uint32_t count) {
    pthread_mutex_t* lock = &g_oam_pthread_check_s.lock;
    int error = 0;
    const char* name = "";
    switch (operate_value) {
        case OAM_MUTEX_DESTROY:
            name = "destroy";
            error = pthread_mutex_destroy(lock);
            break;
        case OAM_MUTEX_LOCK:
            name = "lock";
            error = pthread_mutex_lock(lock);
            break;
        case OAM_MUTEX_TRYLOCK: {
            name = "timedlock";
            // Starts as a failure, so that a count of 0 reports the lock as not taken instead of
            // claiming it.
            error = -1;
            for (uint32_t cycle = 0; cycle < count && error != 0; ++cycle) {
                // A hundred quick attempts catch a holder that is about to let go; only then does
                // the thread sleep 1 ms. With a count of 10 a lock that stays taken is given up
                // after 1000 attempts and at least 10 ms of sleep.
                for (int attempt = 0; attempt < 100; ++attempt) {
                    if (pthread_mutex_trylock(lock) == 0) {
                        error = 0;
                        break;
                    }
                }
                if (error != 0) oam_ms_sleep(1);
            }
            break;
        }
        case OAM_MUTEX_UNLOCK:
            name = "unlock";
            error = pthread_mutex_unlock(lock);
            break;
        default:
            OAM_LOG(OAM_LOG_ERROR, -1, "invalid input operate_value: %d.", static_cast<int>(operate_value));
            return OAM_ERR_FAILED;
    }
    if (error != 0) {
        OAM_LOG(OAM_LOG_ERROR, -1, "mutex %s failed, errno = %d.", name, error);
        return OAM_ERR_FAILED;
    }
    return OAM_OK;
}

// A linear search of the port list; null means that the port is not registered. The entry belongs
// to the list, so the caller must not free it.
OAM_PORT_INFO_S* oam_get_port_entity(uint32_t port) {
    for (OAM_PORT_INFO_S* entry = g_oam_port_info; entry != nullptr; entry = entry->next)
        if (entry->port_id == port) return entry;
    return nullptr;
}

// Separates the wanted state from the present one. RUN and STOP always record their target, but
// change run_state only when no pause ticks are left, so a request made during a pause does not
// cut it short. An unknown type changes nothing.
void oam_set_port_run_state(OAM_PORT_INFO_S* port, uint32_t type, uint32_t value) {
    if (port == nullptr) return;
    switch (type) {
        case OAM_RUN_STATE_PAUSE:
            // The target is left alone, so the state wanted before the pause is still on record.
            port->pause_ticks = value;
            port->discovery.run_state = PAUSE;
            break;
        case OAM_RUN_STATE_RUN:
            port->run_state_target = RUNNING;
            if (port->pause_ticks == 0) port->discovery.run_state = RUNNING;
            break;
        case OAM_RUN_STATE_STOP:
            port->run_state_target = STOPPING;
            // A stopped port reports no alarms. They are cleared at once, even while a pause
            // delays the change of run_state.
            port->discovery.lost_link_alarm_state = 0;
            port->err_pkt.alarm_state = 0;
            port->lost_pkt.alarm_state = 0;
            if (port->pause_ticks == 0) port->discovery.run_state = STOPPING;
            break;
        default:
            break;
    }
}

// Fills in the configuration and its defaults, while init_port_entry resets the running state and
// derives its countdowns from these values. This one therefore has to run first.
void oam_set_registration_values(OAM_PORT_INFO_S* port) {
    port->discovery.work_mode = PASSIVE;
    // Times are in milliseconds. The advertised pair below states the same two in units of 100 ms,
    // 2 for 200 and 30 for 3000, and has to be changed along with them.
    port->discovery.send_pkt_interval = 200;
    port->discovery.lost_link_time = 3000;
    port->lost_pkt.detect_enable = 0;
    port->lost_pkt.fault_percent = 50;
    port->lost_pkt.recover_percent = 80;
    port->lost_pkt.detect_time_window = 30000;
    port->lost_pkt.recover_time_window = 300000;
    port->err_pkt.detect_enable = 0;
    port->err_pkt.err_pkt_threshold = 2;
    port->err_pkt.detect_time_window = 3600000;
    port->err_pkt.clean_time_window = 21600000;
    port->err_link.detect_enable = 0;
    for (int i = 0; i < 3; ++i) {
        // 255 stands for no cascade information, the same value that the receive path stores when
        // a frame is too short to hold any.
        port->err_link.remote_cascade_info[i] = 255;
        port->err_link.local_cascade_info[i] = 255;
    }
    port->err_link.cascade_resv[0] = 255;
    port->err_link.cascade_resv[1] = 0;
    port->err_link.cascade_resv[2] = 0;
    port->debounce_time = OAM_DEFAULT_DEBOUNCE_MS;
    port->configured_version = OAM_DEFAULT_VERSION;
    port->advertised_interval = 2;
    port->advertised_lost_link = 30;
}

// Puts a port back to the start of discovery without touching its configured windows and
// thresholds. All counters, alarms and countdowns are set again, so a value left from an earlier
// run cannot raise an alarm in the new one.
int init_port_entry(OAM_PORT_INFO_S* port) {
    if (port == nullptr) return OAM_ERR_NULL;
    port->local_satisfied = 0;
    port->last_link_state = 0;
    port->last_enable_state = 0;
    port->send_pending = 0;
    port->send_budget = OAM_SEND_BUDGET;
    setDiscovery(port, FAULT, 1);
    port->discovery.run_state = RUNNING;
    port->discovery.lost_link_alarm_state = 0;
    port->err_pkt.alarm_state = 0;
    port->lost_pkt.alarm_state = 0;
    port->lost_link_armed = 0;
    port->non_info_logged = 0;
    port->pause_ticks = 0;
    port->cascade_countdown = 0;
    port->link_poll_countdown = 0;
    // Keeps the top three bits, clears the others and puts the work mode into bit 0, which the
    // peer reads from the Local TLV.
    port->oam_config = static_cast<uint8_t>((port->oam_config & 0xE0u) | (port->discovery.work_mode & 1u));
    port->max_pdu_size = OAM_MAX_PDU_SIZE;
    // Both pairs start with all bits set, which oam_set_remote_satisfied does not accept as
    // satisfied. The low three bits are cleared in the local flags only.
    port->local_flags = static_cast<uint16_t>((port->local_flags & ~0x07u) | OAM_FLAG_DISCOVERY_BITS);
    port->remote_flags = static_cast<uint16_t>(port->remote_flags | OAM_FLAG_DISCOVERY_BITS);
    port->local_state = static_cast<uint8_t>(port->local_state & ~0x0Eu);
    // Negotiation may lower or raise the current version to suit a peer; starting from the
    // configured one undoes that.
    port->current_version = port->configured_version.load();
    // An interval above one second would leave the refill countdown at 0,
    // and a budget that never refills ends sending after ten PDUs.
    const uint32_t interval = port->discovery.send_pkt_interval;
    // The countdown is the number of intervals in a second: 200 ms gives 5, while 1200 ms gives 0
    // and is raised to 1.
    const uint32_t refill = interval == 0 ? 0 : 1000 / interval;
    port->budget_refill_countdown = refill == 0 ? 1 : refill;
    // Countdowns are held in steps of 100 ms, so the default lost-link time of 3000 ms becomes 30.
    port->lost_link_countdown = port->discovery.lost_link_time / 100;
    // Zero means that nothing has been sent yet, which keeps the first send from being logged as a
    // long gap.
    port->last_send_time = 0;
    port->lost_pkt.short_pkt_cnt = 0;
    port->lost_pkt.middle_pkt_cnt = 0;
    port->lost_pkt.long_pkt_cnt = 0;
    port->lost_pkt.short_pkt_percent = 0;
    port->lost_pkt.middle_pkt_percent = 0;
    port->lost_pkt.long_pkt_percent = 0;
    for (auto& word : port->err_link.remote_cascade_info) word = 255;
    port->err_window_countdown = port->err_pkt.detect_time_window / 100;
    port->err_clean_countdown = port->err_pkt.clean_time_window / 100;
    port->lost_window_countdown = port->lost_pkt.detect_time_window / 100;
    const uint32_t lostWindow = port->lost_pkt.detect_time_window;
    // Counted in detection windows, not in time: 300000 / 30000 gives 10 with the defaults. The
    // test avoids dividing by a window of 0.
    port->lost_recovery_countdown = lostWindow == 0 ? 0 : port->lost_pkt.recover_time_window / lostWindow;
    port->statistic = OAM_STATISTIC_INFO_S{};
    OAM_LOG(OAM_LOG_WARN, port->port_id, "oam data has been cleared and initialized.");
    return OAM_OK;
}

// ---- Building and sending ----

bool oam_holds_remote_info(const OAM_PORT_INFO_S* port) {
    // True once oam_tlv_process has stored a peer's TLV: it requires length 16 and stamps type 2
    // over the received type 1. The result decides whether a frame may carry a Remote TLV.
    return port->remote_info[0] == 0x02 && port->remote_info[1] == kTlvLength;
}

namespace {

// Fills all 16 bytes at tlv, which must have room for them. Bytes 9 to 11 take the first half of
// the port's MAC, the part that identifies the vendor.
void writeLocalTlv(OAM_PORT_INFO_S* port, uint8_t* tlv) {
    tlv[0] = 0x01;
    tlv[1] = 0x10;
    tlv[kTlvVersion] = port->current_version;
    writeBig16(tlv + 3, port->revision);
    tlv[kTlvState] = port->local_state;
    tlv[6] = port->oam_config;
    writeBig16(tlv + 7, port->max_pdu_size);
    tlv[9] = port->mac[0];
    tlv[10] = port->mac[1];
    tlv[11] = port->mac[2];
    // The peer multiplies both bytes by 100 to get milliseconds, so a time that is no multiple of
    // 100 ms cannot be expressed.
    tlv[kTlvVendor] = port->advertised_interval;
    tlv[kTlvVendor + 1] = port->advertised_lost_link;
    tlv[kTlvVendor + 2] = 0;
    tlv[kTlvVendor + 3] = 0;
}

// The frame of mode 1 (local TLV) or 2 (local and remote TLV) in the send
// buffer; its length, or 0 when nothing is to be sent.
uint32_t oam_generate_info_pdu(OAM_PORT_INFO_S* port, uint32_t mode) {
    uint8_t* frame = port->send_buffer;
    // The buffer is reused for every frame, so clearing it keeps bytes of a longer earlier frame
    // out of the padding and the unused TLV.
    memset_s(frame, OAM_BUFFER_SIZE, 0, OAM_BUFFER_SIZE);
    memcpy_s(frame, OAM_BUFFER_SIZE, kSlowProtocolsMac, sizeof kSlowProtocolsMac);
    memcpy_s(frame + 6, OAM_BUFFER_SIZE - 6, port->mac, sizeof port->mac);
    writeBig16(frame + 12, kSlowProtocolsType);
    frame[14] = kOamSubtype;
    // Both remote bits set is the starting value, not a report from the peer, and is not copied.
    // Otherwise the frame returns the pair that the peer last sent about itself.
    if ((port->remote_flags & OAM_FLAG_REMOTE_BITS) != OAM_FLAG_REMOTE_BITS)
        port->local_flags = setRemoteBits(port->local_flags, port->remote_flags & OAM_FLAG_REMOTE_BITS);
    writeBig16(frame + kFlagsAt, port->local_flags);
    frame[kCodeAt] = 0x00;
    writeLocalTlv(port, frame + kLocalTlvAt);

    if (mode == 2) {
        // A length byte of 0 means that no peer information was stored. The frame is given up
        // rather than sent with an empty Remote TLV.
        if (port->remote_info[1] == 0) {
            OAM_LOG(OAM_LOG_WARN, port->port_id, "Add remote tlv to packet failed, ret = %d.", OAM_ERR_INVALID);
            OAM_LOG(OAM_LOG_WARN, port->port_id, "Generate packet failed, ret = %d.", OAM_ERR_INVALID);
            return 0;
        }
        memcpy_s(frame + kRemoteTlvAt, OAM_BUFFER_SIZE - kRemoteTlvAt, port->remote_info, kTlvLength);
    }

    // A peer without the private marker gets the plain frame: the bytes after the TLVs stay zero,
    // with no CRC, and the sequence does not advance.
    if (port->peer_protocol == EFM) return kEfmLength;

    const uint32_t n = port->pdu_sequence + 1;
    const bool errDetect = port->err_pkt.detect_enable == 1;
    const bool varied = port->lost_pkt.detect_enable == 1 || errDetect;
    // The length changes every fourth frame while the fill changes every frame, so twelve frames
    // cover each length with each pattern. With the default lengths, n = 3 gives 75 bytes filled
    // with 0xAA, n = 4 gives 512 with 0x00 and n = 11 gives 1500 with 0xAA.
    const uint32_t length = varied ? g_gaus_oam_pkt_len_type[(n >> 2) % 3].load() : kDefaultLength;
    const uint8_t fill = errDetect ? kFillPatterns[n % 4] : 0x00;
    // The fill count below is length - 66, which would wrap around to a huge number for a shorter
    // frame.
    if (length <= 65 || length > OAM_BUFFER_SIZE) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "Generate packet failed, ret = %d.", -1000);
        return 0;
    }
    memcpy_s(frame + kMarkerAt, OAM_BUFFER_SIZE - kMarkerAt, kMarker, sizeof kMarker);
    writeBig32(frame + kPortIdAt, port->port_id);
    for (uint32_t i = 0; i < 3; ++i)
        frame[kCascadeAt + i] = static_cast<uint8_t>(port->err_link.local_cascade_info[i].load());
    // The pattern travels in the frame itself, so the receiver can tell which fill to expect
    // without knowing the sender's sequence.
    frame[kFillByteAt] = fill;
    memset_s(frame + kFillAt, OAM_BUFFER_SIZE - kFillAt, fill, length - kPrivateHeader);
    uint32_t crc = 0;
    // Covers byte 12 up to the CRC. The addresses and the CRC's own 4 bytes are left out, hence
    // length - 16: 59 bytes in a 75-byte frame.
    oam_crc_calc(frame + 12, length - 16, &crc);
    writeBig32(frame + length - 4, crc);
    // Advanced only once a private frame is complete, so a failed build does not skip a
    // combination of length and fill.
    port->pdu_sequence = n;
    return length;
}

}  // namespace

// Builds one frame and hands it to the port's send hook, where 0 means success. Statistics and
// budget change only after that, so a frame that could not be sent does not use up the budget.
int oam_send_pkt(OAM_PORT_INFO_S* port, uint32_t mode) {
    if (port == nullptr || port->send_buffer == nullptr) return OAM_ERR_NULL;
    const uint32_t length = oam_generate_info_pdu(port, mode);
    if (length == 0) return OAM_ERR_FAILED;
    const int result = port->send_pkt_hook(port->port_id, port->send_buffer, length);
    if (result != 0) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "Call hook func to send packet failed, ret = %d.", result);
        return result;
    }
    OAM_STATISTIC_INFO_S& stats = port->statistic;
    ++stats.send_pkt_cnt;
    if (length <= 510) ++stats.send_short_pkt_cnt;
    else if (length <= 1022) ++stats.send_middle_pkt_cnt;
    else ++stats.send_long_pkt_cnt;
    --port->send_budget;
    return OAM_OK;
}

// The entry for sending by state. It enforces the budget, which oam_send_pkt merely counts down,
// so it is the one to call for regular sending. FAULT and PASSIVE_WAIT send nothing and still
// return OAM_OK.
int oam_send_info_oam_pdu(OAM_PORT_INFO_S* port) {
    if (port == nullptr) return OAM_ERR_NULL;
    if (port->send_budget == 0) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "send too many OAM PDUs in one second.");
        return OAM_ERR_FAILED;
    }
    const uint32_t now = oam_clock_ms();
    // The unsigned difference stays right when the millisecond clock wraps between two sends.
    if (port->last_send_time != 0 && now - port->last_send_time > kSendGapLogMs)
        OAM_LOG(OAM_LOG_WARN, port->port_id, "two pkts' sending interval is too long : %u ms.",
                now - port->last_send_time);
    port->last_send_time = now;
    switch (port->discovery.discovery_state) {
        case ACTIVE_SEND_LOCAL:
            return oam_send_pkt(port, 1);
        case SEND_LOCAL_REMOTE:
        case SEND_LOCAL_REMOTE_OK:
        case SEND_ANY:
            // Without a remote TLV to send back, the Local Information goes
            // alone: a port that refused to send would never be found by a
            // partner, and nothing would reset it.
            return oam_send_pkt(port, oam_holds_remote_info(port) ? 2 : 1);
        default:
            return OAM_OK;
    }
}

// ---- Receiving ----

namespace {

// Only explains a CRC failure in the log. It compares the fill with the pattern byte the frame
// carries and reports the first difference, counted from the start of the fill. If the fill
// matches, the damage lies elsewhere and just the general message is logged.
void oam_err_byte_check(OAM_PORT_INFO_S* port, const uint8_t* frame, uint32_t untaggedLength) {
    const uint8_t expected = frame[kFillByteAt];
    const uint32_t count = untaggedLength > kPrivateHeader ? untaggedLength - kPrivateHeader : 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (frame[kFillAt + i] == expected) continue;
        char bytes[8 * 3 + 1] = "";
        int used = 0;
        // Up to eight bytes from the first difference, none past the frame.
        for (uint32_t k = 0; k < 8 && kFillAt + i + k < untaggedLength; ++k) {
            const int n = sprintf_s(bytes + used, sizeof bytes - static_cast<size_t>(used), " %2.2x",
                                    frame[kFillAt + i + k]);
            if (n < 0) break;
            used += n;
        }
        OAM_LOG(OAM_LOG_WARN, port->port_id, "appear an error in packet's %u byte:%s\n", i, bytes);
        return;
    }
    OAM_LOG(OAM_LOG_WARN, port->port_id, "appear a error packet!");
}

// False when the frame is to be dropped.
bool oam_err_pkt_detect(OAM_PORT_INFO_S* port, const uint8_t* buffer, uint32_t length, uint32_t shift) {
    const uint32_t untagged = length - shift;
    if (untagged < 64 || untagged > 1518) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "the pkt length is wrong.");
        return false;
    }
    uint32_t crc = 0;
    // Starts at the EtherType behind a possible tag, so a tag added on the way does not spoil the
    // check. A tagged frame of 79 bytes gives 79 - 4 - 16 = 59 bytes, the same count the sender
    // used for 75.
    oam_crc_calc(buffer + shift + 12, length - shift - 16, &crc);
    if (crc == readBig32(buffer + length - 4)) return true;
    ++port->err_window_count;
    ++port->statistic.err_pkt_cnt;
    oam_err_byte_check(port, buffer + shift, untagged);
    return false;
}

// Decides by the marker at byte 50. The choice takes effect in oam_generate_info_pdu: an EFM peer
// is answered with plain 75-byte frames, a private one with the extension.
void oam_judge_protocol_type(OAM_PORT_INFO_S* port, const uint8_t* frame) {
    if (sameBytes(frame + kMarkerAt, kMarker, sizeof kMarker)) {
        port->peer_protocol = PRIVATE_OAM;
        OAM_LOG(OAM_LOG_INFO, port->port_id, "Private OAM protocol is using.");
    } else {
        port->peer_protocol = EFM;
        OAM_LOG(OAM_LOG_INFO, port->port_id, "EFM protocol is using.");
    }
}

bool adoptableTimes(uint32_t interval, uint32_t lostLink) {
    // Both times are in milliseconds. A lost-link time shorter than the interval would report a
    // loss between two regular frames.
    return interval >= 100 && interval <= 1200 && lostLink >= interval;
}

// Decides whether this end accepts the peer's settings. The state bytes must be equal, then the
// versions must fit. A passive end takes version 2 and its times from the peer, while an active
// end keeps its own times and at most steps down to version 1.
void oam_set_local_satisfied(OAM_PORT_INFO_S* port, const uint8_t* peerTlv) {
    const uint8_t peerState = peerTlv[kTlvState];
    if (peerState != port->local_state) {
        // The log line is written only when an accepted peer stops matching, not for each frame of
        // one that never did.
        if (port->local_satisfied == 1) {
            OAM_LOG(OAM_LOG_WARN, -1, "local oam state:%d, remote oam state:%d.", port->local_state, peerState);
            port->local_satisfied = 0;
        }
        return;
    }
    const uint8_t peerVersion = peerTlv[kTlvVersion];
    bool satisfied = false;
    if (port->discovery.work_mode == PASSIVE) {
        if (peerVersion == 2) {
            port->current_version = 2;
            // A peer's times are taken only where the setter would take them:
            // an interval of 0 would divide the engine's schedules by zero.
            const uint32_t interval = peerTlv[kTlvVendor] * 100u;
            const uint32_t lostLink = peerTlv[kTlvVendor + 1] * 100u;
            // Peer bytes 2 and 30 give 200 and 3000 ms and are taken over. Bytes 0 and 30 are not,
            // and the port keeps its own times, but the peer still counts as acceptable.
            if (adoptableTimes(interval, lostLink)) {
                port->discovery.send_pkt_interval = interval;
                port->discovery.lost_link_time = lostLink;
            }
            satisfied = true;
        } else {
            satisfied = peerVersion == 1;
        }
    } else if (port->current_version == 2) {
        if (peerVersion == 1) port->current_version = 1;
        satisfied = peerVersion == 1 || peerVersion == 2;
    } else {
        satisfied = peerVersion == 1;
    }
    port->local_satisfied = satisfied ? 1 : 0;
}

void oam_set_remote_satisfied(OAM_PORT_INFO_S* port) {
    // The flags were swapped on arrival, so this pair is the peer's verdict on us. Exactly one of
    // evaluating and stable must be set; neither or both means not satisfied.
    const uint16_t bits = port->remote_flags & OAM_FLAG_REMOTE_BITS;
    if (bits == OAM_FLAG_REMOTE_EVALUATING || bits == OAM_FLAG_REMOTE_STABLE) {
        port->remote_satisfied = 1;
    } else if (port->remote_satisfied == 1) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "remote end is not satisfied about local end, remote status:%d, flags:%d.",
                bits >> 5, port->remote_flags);
        port->remote_satisfied = 0;
    }
}

bool wellFormedLocalTlv(const uint8_t* frame) {
    return frame[kLocalTlvAt] == 0x01 && frame[kLocalTlvAt + 1] == kTlvLength;
}

// The frame's Local TLV is well formed (the receive path checked it).
void oam_tlv_process(OAM_PORT_INFO_S* port, const uint8_t* frame, uint16_t swappedFlags, uint32_t mode) {
    const uint8_t* local = frame + kLocalTlvAt;
    // Mode 2 also demands a Remote TLV, which shows that the peer has heard this port. Without it
    // nothing from the frame is stored, and local satisfaction is withdrawn, which sends discovery
    // back a step.
    if (mode == 2) {
        const uint8_t* remote = frame + kRemoteTlvAt;
        if (remote[0] != 0x02 || remote[1] != 0x10) {
            if (port->local_satisfied == 0) return;
            OAM_LOG(OAM_LOG_WARN, port->port_id, "Packet received is short of remote tlv.");
            port->local_satisfied = 0;
            return;
        }
    }
    port->remote_flags = swappedFlags;
    memcpy_s(port->remote_info, sizeof port->remote_info, local, kTlvLength);
    // Retyped from Local to Remote, so that the stored copy can be sent back to the peer as it is.
    port->remote_info[0] = 0x02;
    port->peer_state = local[kTlvState];
    // Both verdicts are renewed from the same frame, after the flags are stored, because
    // oam_set_remote_satisfied reads the stored flags and not the frame.
    oam_set_local_satisfied(port, local);
    oam_set_remote_satisfied(port);
}

// Moves the state by at most one transition per frame. A port in PASSIVE_WAIT that gets an
// acceptable frame goes to SEND_LOCAL_REMOTE_OK, and a second one that holds a Remote TLV and
// shows the peer satisfied takes it to SEND_ANY.
void oam_discovery_step(OAM_PORT_INFO_S* port, const uint8_t* frame, uint16_t swappedFlags) {
    const uint32_t state = port->discovery.discovery_state;
    // A port in FAULT ignores the peer and does not ask for a reply; received frames alone cannot
    // bring it out of that state.
    if (state == FAULT) return;
    port->send_pending = 1;
    switch (state) {
        case ACTIVE_SEND_LOCAL:
        case PASSIVE_WAIT:
        case SEND_LOCAL_REMOTE:
            oam_judge_protocol_type(port, frame);
            oam_tlv_process(port, frame, swappedFlags, 1);
            if (port->local_satisfied == 1) {
                setDiscovery(port, SEND_LOCAL_REMOTE_OK, 2);
                port->local_flags = setLocalBits(port->local_flags, OAM_FLAG_LOCAL_EVALUATING);
            } else {
                setDiscovery(port, SEND_LOCAL_REMOTE, 2);
                port->local_flags = setLocalBits(port->local_flags, 0);
            }
            break;
        case SEND_LOCAL_REMOTE_OK:
            oam_judge_protocol_type(port, frame);
            oam_tlv_process(port, frame, swappedFlags, 2);
            if (port->local_satisfied != 1) {
                setDiscovery(port, SEND_LOCAL_REMOTE, 2);
                port->local_flags = setLocalBits(port->local_flags, 0);
                // Back to the starting value, so the next frame built does not repeat the peer's
                // old verdict as a current one.
                port->remote_flags = setRemoteBits(port->remote_flags, OAM_FLAG_REMOTE_BITS);
            } else if (port->remote_satisfied == 1) {
                setDiscovery(port, SEND_ANY, 3);
                // The loss of a link counts only after discovery has completed once, so arming
                // waits for this transition.
                port->lost_link_armed = 1;
                // Both pairs are replaced together: this end now reports itself stable and returns
                // the peer's pair as last received.
                port->local_flags = static_cast<uint16_t>((port->local_flags & ~OAM_FLAG_DISCOVERY_BITS) |
                                                          OAM_FLAG_LOCAL_STABLE |
                                                          (port->remote_flags & OAM_FLAG_REMOTE_BITS));
                port->discovery.lost_link_alarm_state = 0;
                OAM_LOG(OAM_LOG_WARN, port->port_id, "OAM discovery link has already been established!");
            }
            break;
        case SEND_ANY:
            oam_tlv_process(port, frame, swappedFlags, 2);
            port->local_flags = setRemoteBits(port->local_flags, port->remote_flags & OAM_FLAG_REMOTE_BITS);
            if (port->local_satisfied == 1 && port->remote_satisfied == 1) break;
            // How far to fall back depends on which end objected. If only the peer did, this end
            // keeps its verdict and waits in SEND_LOCAL_REMOTE_OK; otherwise it must evaluate the
            // peer again.
            if (port->local_satisfied == 1) {
                setDiscovery(port, SEND_LOCAL_REMOTE_OK, 2);
                port->local_flags = setLocalBits(port->local_flags, OAM_FLAG_LOCAL_EVALUATING);
            } else {
                setDiscovery(port, SEND_LOCAL_REMOTE, 2);
                port->local_flags = setLocalBits(port->local_flags, 0);
            }
            // Overrides the pair copied from the peer at the top of this case, now that the link
            // is no longer established.
            port->local_flags = setRemoteBits(port->local_flags, OAM_FLAG_REMOTE_BITS);
            port->discovery.lost_link_alarm_state = 1;
            break;
        default:
            break;
    }
}

// The checks run from the cheapest to those that change state: length, address, code, CRC, then
// the TLV. Frames dropped for their code, CRC or missing TLV still return OAM_OK, so the caller
// does not log them as failures.
int oam_receive_pkt(OAM_PORT_INFO_S* port, uint32_t length) {
    const uint8_t* buffer = port->receive_buffer;
    if (buffer == nullptr) return OAM_ERR_NULL;
    if (length < 60 || length > 1514) return OAM_ERR_INVALID;
    // A VLAN tag takes 4 bytes after the addresses. Shifting the frame pointer by them lets the
    // untagged offsets serve both forms, though the MAC addresses must then be read through
    // buffer.
    const uint32_t shift = readBig16(buffer + 12) == kVlanType ? 4 : 0;
    if (!sameBytes(buffer, kSlowProtocolsMac, sizeof kSlowProtocolsMac)) return OAM_ERR_RANGE;
    // A frame with the port's own source address is its own coming back through a loop. Taken as a
    // peer's, it would let the port complete discovery with itself.
    if (sameBytes(buffer + 6, port->mac, sizeof port->mac)) {
        OAM_LOG(OAM_LOG_DEBUG, port->port_id, "received an OAM packet with the same source mac, discard.");
        return OAM_ERR_SAME_MAC;
    }
    const uint8_t* frame = buffer + shift;
    if (frame[kCodeAt] != 0) {
        if (port->non_info_logged == 0) {
            port->non_info_logged = 1;
            OAM_LOG(OAM_LOG_INFO, port->port_id, "received an non-info OAM packet with type:%d, discard.",
                    frame[kCodeAt]);
        }
        return OAM_OK;
    }
    const uint32_t untagged = length - shift;
    OAM_STATISTIC_INFO_S& stats = port->statistic;
    ++stats.recv_pkt_cnt;
    if (untagged <= 511) ++stats.recv_short_pkt_cnt;
    else if (untagged <= 1023) ++stats.recv_middle_pkt_cnt;
    else ++stats.recv_long_pkt_cnt;

    // Comes after the receive statistics but before the loss counters and discovery. A damaged
    // frame therefore counts as received and as an error, yet neither hides a loss nor keeps the
    // link alive.
    if (port->err_pkt.detect_enable == 1 && !oam_err_pkt_detect(port, buffer, length, shift)) return OAM_OK;
    if (port->lost_pkt.detect_enable == 1) {
        if (untagged <= 510) ++port->lost_pkt.short_pkt_cnt;
        else if (untagged <= 1022) ++port->lost_pkt.middle_pkt_cnt;
        else ++port->lost_pkt.long_pkt_cnt;
    }
    if (port->err_link.detect_enable == 1) {
        // A frame too short for the cascade bytes carries none: what lies
        // past it in the buffer is an earlier frame's.
        const bool holdsCascade = untagged >= kCascadeAt + 3;
        for (uint32_t i = 0; i < 3; ++i)
            port->err_link.remote_cascade_info[i] = holdsCascade ? frame[kCascadeAt + i] : 255u;
    }

    // Without a well-formed Local TLV the frame tells discovery nothing: the
    // stored remote information, the state and the lost-link countdown stay
    // as if it had not come, so that such frames can neither move the port
    // to a state it cannot send in nor keep a dead link counted as alive.
    if (!wellFormedLocalTlv(frame)) {
        OAM_LOG(OAM_LOG_WARN, port->port_id, "Packet received is short of local tlv.");
        return OAM_OK;
    }
    oam_discovery_step(port, frame, swapFlags(readBig16(frame + kFlagsAt)));
    // Reloaded after the discovery step, because that step may have adopted a new lost-link time
    // from this very frame.
    port->lost_link_countdown = port->discovery.lost_link_time / 100;
    return OAM_OK;
}

}  // namespace

// Frames are ignored unless the last polled states say that the link is up and the port enabled.
// Dropping one this way is no error.
int oam_receive_pkt_process(OAM_PORT_INFO_S* port, uint32_t length) {
    if (port == nullptr) return OAM_ERR_NULL;
    if (port->last_link_state != 1 || port->last_enable_state != 1) return OAM_OK;
    const int result = oam_receive_pkt(port, length);
    if (result != OAM_OK) OAM_LOG(OAM_LOG_WARN, port->port_id, "Call oam_receive_pkt failed, ret = %d.", result);
    return result;
}
