// Internals shared by the sources of liblinkoam; nothing here is exported.
//
// The words that the settings write while the engine thread runs (they take
// no lock) are atomics; everything else of a port record is touched only
// with the engine lock held, or by the registering thread before the record
// is linked.
#pragma once

#include "native/liblinkoam/include/linkoam.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

#define OAM_MODULE "OAMClib"

// Levels of the native logger.
enum { OAM_LOG_DEBUG = 15, OAM_LOG_INFO = 20, OAM_LOG_WARN = 30, OAM_LOG_ERROR = 40 };

// One line "function,line(port) -> text" through the native logger; with
// withTime 1 the logger's time prefix comes first.
void oam_log(int level, int withTime, int32_t port, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
#define OAM_LOG(level, port, ...) oam_log(level, 0, static_cast<int32_t>(port), __func__, __LINE__, __VA_ARGS__)
#define OAM_ETH_LOG(port, ...) oam_log(OAM_LOG_WARN, 1, static_cast<int32_t>(port), __func__, __LINE__, __VA_ARGS__)

constexpr uint32_t OAM_BUFFER_SIZE = 2048;
constexpr uint32_t OAM_NO_THREAD = 0xFFFFFFFFu;
constexpr uint32_t OAM_INVALID_PORT = 0xFFFFFFFFu;
constexpr uint32_t OAM_SEND_BUDGET = 10;
constexpr uint32_t OAM_LOCK_CYCLES = 5000;
constexpr uint8_t OAM_DEFAULT_VERSION = 1;
constexpr uint16_t OAM_MAX_PDU_SIZE = 1518;
constexpr uint32_t OAM_DEFAULT_DEBOUNCE_MS = 180000;

// Lock operations of oam_mutex_operate.
enum { OAM_MUTEX_DESTROY = 0, OAM_MUTEX_LOCK = 1, OAM_MUTEX_TRYLOCK = 2, OAM_MUTEX_UNLOCK = 3 };
// Peer protocols.
enum { PRIVATE_OAM = 0, EFM = 1 };
// Run-state operations of oam_set_port_run_state.
enum { OAM_RUN_STATE_RUN = 0, OAM_RUN_STATE_PAUSE = 1, OAM_RUN_STATE_STOP = 2 };

// Flags bits of an OAMPDU.
constexpr uint16_t OAM_FLAG_LOCAL_EVALUATING = 0x08;
constexpr uint16_t OAM_FLAG_LOCAL_STABLE = 0x10;
constexpr uint16_t OAM_FLAG_REMOTE_EVALUATING = 0x20;
constexpr uint16_t OAM_FLAG_REMOTE_STABLE = 0x40;
constexpr uint16_t OAM_FLAG_LOCAL_BITS = 0x18;
constexpr uint16_t OAM_FLAG_REMOTE_BITS = 0x60;
constexpr uint16_t OAM_FLAG_DISCOVERY_BITS = 0x78;

using OamWord = std::atomic<uint32_t>;
using OamByte = std::atomic<uint8_t>;

struct OamDiscoveryWords {
    OamWord enable_state;
    OamWord run_state;
    OamWord work_mode;
    OamWord send_pkt_interval;
    OamWord lost_link_time;
    OamWord discovery_state;
    OamWord pkt_state;
    OamWord lost_link_alarm_state;
};

struct OamErrPktWords {
    OamWord detect_enable;
    OamWord alarm_state;
    OamWord err_pkt_threshold;
    OamWord detect_time_window;
    OamWord clean_time_window;
};

struct OamLostPktWords {
    OamWord detect_enable;
    OamWord alarm_state;
    OamWord fault_percent;
    OamWord recover_percent;
    OamWord detect_time_window;
    OamWord recover_time_window;
    OamWord short_pkt_cnt;
    OamWord middle_pkt_cnt;
    OamWord long_pkt_cnt;
    OamWord short_pkt_percent;
    OamWord middle_pkt_percent;
    OamWord long_pkt_percent;
};

struct OamErrLinkWords {
    OamWord detect_enable;
    OamWord remote_cascade_info[3];
    OamWord local_cascade_info[3];
    OamWord cascade_resv[3];
};

struct OAM_PORT_INFO_S {
    oam_send_pkt_hook send_pkt_hook;
    oam_receive_pkt_hook receive_pkt_hook;
    oam_link_state_hook link_state_hook;
    oam_enable_state_hook enable_state_hook;
    oam_cascade_info_hook cascade_info_hook;

    OamDiscoveryWords discovery;
    OamErrPktWords err_pkt;
    OamLostPktWords lost_pkt;
    OamErrLinkWords err_link;
    OAM_STATISTIC_INFO_S statistic;

    uint8_t remote_info[16];
    uint8_t local_state;
    OamByte oam_config;
    uint16_t local_flags;
    uint16_t local_satisfied;
    uint16_t revision;
    uint16_t max_pdu_size;
    OamByte current_version;
    OamByte configured_version;
    OamByte advertised_interval;
    OamByte advertised_lost_link;
    uint8_t peer_state;
    uint16_t remote_flags;
    uint16_t remote_satisfied;
    uint32_t port_id;
    OamWord run_state_target;
    uint32_t last_link_state;
    uint32_t last_enable_state;
    OamWord debounce_time;
    OamWord pause_ticks;
    uint32_t cascade_countdown;
    uint32_t link_poll_countdown;
    uint32_t pdu_sequence;
    uint32_t send_budget;
    uint32_t budget_refill_countdown;
    uint32_t lost_link_armed;
    uint32_t lost_link_countdown;
    uint32_t err_window_countdown;
    uint32_t err_window_count;
    uint32_t err_clean_countdown;
    uint32_t lost_window_countdown;
    uint32_t lost_recovery_countdown;
    uint32_t send_pending;
    uint32_t last_send_time;
    uint8_t* receive_buffer;
    uint8_t* send_buffer;
    uint8_t mac[6];
    uint8_t peer_protocol;
    uint8_t non_info_logged;

    OAM_PORT_INFO_S* next;
};

// The engine's thread record; the lock guards the port list and the records.
struct OAM_PTHREAD_CHECK_S {
    std::atomic<uint32_t> thread_valid;  // OAM_NO_THREAD while none runs
    pthread_t thread;
    std::atomic<uint32_t> heart_beat_value;
    std::atomic<oam_heart_beat_hook> heart_beat_hook;
    pthread_mutex_t lock;
};

extern OAM_PTHREAD_CHECK_S g_oam_pthread_check_s;
extern OAM_PORT_INFO_S* g_oam_port_info;
extern std::atomic<uint32_t> g_gul_register_port_num;
extern std::atomic<uint16_t> g_gaus_oam_pkt_len_type[3];
extern std::atomic<uint64_t> g_gull_oam_time_base;

// ---- Port record, frames, discovery ----
int init_port_entry(OAM_PORT_INFO_S* port);
void oam_set_registration_values(OAM_PORT_INFO_S* port);
int oam_send_info_oam_pdu(OAM_PORT_INFO_S* port);
// True once a well-formed Local TLV of the partner is stored to be sent back.
bool oam_holds_remote_info(const OAM_PORT_INFO_S* port);
int oam_send_pkt(OAM_PORT_INFO_S* port, uint32_t mode);
int oam_receive_pkt_process(OAM_PORT_INFO_S* port, uint32_t length);
int oam_mutex_operate(uint32_t operate_value, uint32_t count);
OAM_PORT_INFO_S* oam_get_port_entity(uint32_t port);
void oam_set_port_run_state(OAM_PORT_INFO_S* port, uint32_t type, uint32_t value);
void oam_crc_calc(const uint8_t* data, uint32_t len, uint32_t* out);
void oam_init_crc32_table(uint32_t* table, uint32_t count);
uint32_t oam_timer_ms_convert(uint64_t sec, uint64_t nsec);
void oam_ms_sleep(uint32_t ms);
const char* oam_discovery_state_name(uint32_t state);

// ---- Engine thread ----
// Starts the thread when none runs; 0 or the pthread error.
int create_pthread(void);
// Stops the thread (between ticks) and joins it; false when none ran.
bool oam_stop_pthread(void);
// One tick over every enabled port, the engine lock held by the caller.
void oam_timer_tick_ports(void);
// The engine's monotonic clock in ms, and one sleep step of it.
uint32_t oam_clock_ms(void);
void oam_clock_step(void);

#ifdef LINKOAM_TEST_HOOKS
// Test builds only (target linkoam_testable).
extern "C" {
// The engine's clock stands still until the test moves it on; the sleeps of
// the engine become short real sleeps.
void linkoam_test_use_manual_clock(void);
void linkoam_test_advance_clock(uint32_t ms);
// Replaces the build's start delay for threads started from now on.
void linkoam_test_set_start_delay(uint32_t ms);
}
#endif
