/* liblinkoam: Ethernet link OAM discovery on registered ports, with the
 * private extension (port identity, cascade bytes, varying lengths and fill
 * patterns, CRC) that two ends running this library use to count lost and
 * corrupted frames.
 *
 * The records below are copied out by the getters and mirrored field by
 * field by the agent's binding, so their layout is fixed and checked. Host
 * byte order. Valid C11 and C++20.
 */
#ifndef KELO_LINKOAM_H
#define KELO_LINKOAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define OAM_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define OAM_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* ---- Return codes ---- */

#define OAM_OK 0
#define OAM_ERR_NULL (-1001)
#define OAM_ERR_FAILED (-1200)
#define OAM_ERR_INVALID (-1202)
#define OAM_ERR_LINK_IOCTL (-1203)
#define OAM_ERR_NO_MEMORY (-1209)
#define OAM_ERR_REGISTER (-1213)
#define OAM_ERR_LOCK (-1225)
#define OAM_ERR_UNLOCK (-1226)
#define OAM_ERR_REGISTERED (-1233)
#define OAM_ERR_SAME_MAC (-1235)
#define OAM_ERR_MEMSET (-1302)
#define OAM_ERR_STRCPY (-1303)
#define OAM_ERR_MEMCPY (-1304)
#define OAM_ERR_NOT_REGISTERED (-1331)
#define OAM_ERR_NO_PORT (-1334)
#define OAM_ERR_RANGE (-1335)
#define OAM_ERR_PKT_LEN (-1338)
#define OAM_ERR_SOCKET (-1372)
#define OAM_ERR_BIND (-1373)
#define OAM_ERR_POLL (-1378)

/* ---- Values of the discovery record ---- */

enum { RUNNING = 0, PAUSE = 1, STOPPING = 2 };
enum { PASSIVE = 0, ACTIVE = 1 };
enum {
    FAULT = 0,
    ACTIVE_SEND_LOCAL = 1,
    PASSIVE_WAIT = 2,
    SEND_LOCAL_REMOTE = 3,
    SEND_LOCAL_REMOTE_OK = 4,
    SEND_ANY = 5
};

/* ---- Records copied out by the getters ---- */

typedef struct OAM_DISCOVERY_INFO_S {
    uint32_t enable_state;
    uint32_t run_state;
    uint32_t work_mode;
    uint32_t send_pkt_interval; /* ms */
    uint32_t lost_link_time;    /* ms */
    uint32_t discovery_state;
    uint32_t pkt_state; /* 0 RX_INFO, 1 LF_INFO, 2 INFO, 3 ANY */
    uint32_t lost_link_alarm_state;
} OAM_DISCOVERY_INFO_S;

typedef struct OAM_ERR_PKT_INFO_S {
    uint32_t detect_enable;
    uint32_t alarm_state;
    uint32_t err_pkt_threshold;
    uint32_t detect_time_window; /* ms */
    uint32_t clean_time_window;  /* ms */
} OAM_ERR_PKT_INFO_S;

typedef struct OAM_LOST_PKT_INFO_S {
    uint32_t detect_enable;
    uint32_t alarm_state;
    uint32_t fault_percent;
    uint32_t recover_percent;
    uint32_t detect_time_window;  /* ms */
    uint32_t recover_time_window; /* ms */
    uint32_t short_pkt_cnt;
    uint32_t middle_pkt_cnt;
    uint32_t long_pkt_cnt;
    uint32_t short_pkt_percent;
    uint32_t middle_pkt_percent;
    uint32_t long_pkt_percent;
} OAM_LOST_PKT_INFO_S;

typedef struct OAM_ERR_LINK_INFO_S {
    uint32_t detect_enable;
    uint32_t remote_cascade_info[3];
    uint32_t local_cascade_info[3];
    uint32_t cascade_resv[3];
} OAM_ERR_LINK_INFO_S;

typedef struct OAM_STATISTIC_INFO_S {
    uint64_t send_pkt_cnt;
    uint64_t send_short_pkt_cnt;
    uint64_t send_middle_pkt_cnt;
    uint64_t send_long_pkt_cnt;
    uint64_t recv_pkt_cnt;
    uint64_t recv_short_pkt_cnt;
    uint64_t recv_middle_pkt_cnt;
    uint64_t recv_long_pkt_cnt;
    uint64_t err_pkt_cnt;
} OAM_STATISTIC_INFO_S;

OAM_STATIC_ASSERT(sizeof(OAM_DISCOVERY_INFO_S) == 32, "OAM_DISCOVERY_INFO_S size");
OAM_STATIC_ASSERT(sizeof(OAM_ERR_PKT_INFO_S) == 20, "OAM_ERR_PKT_INFO_S size");
OAM_STATIC_ASSERT(sizeof(OAM_LOST_PKT_INFO_S) == 48, "OAM_LOST_PKT_INFO_S size");
OAM_STATIC_ASSERT(sizeof(OAM_ERR_LINK_INFO_S) == 40, "OAM_ERR_LINK_INFO_S size");
OAM_STATIC_ASSERT(sizeof(OAM_STATISTIC_INFO_S) == 72, "OAM_STATISTIC_INFO_S size");
OAM_STATIC_ASSERT(offsetof(OAM_DISCOVERY_INFO_S, lost_link_alarm_state) == 28, "lost_link_alarm_state offset");
OAM_STATIC_ASSERT(offsetof(OAM_STATISTIC_INFO_S, err_pkt_cnt) == 64, "err_pkt_cnt offset");

/* ---- Hooks a registration supplies; the engine passes the port id first ---- */

/* 0 when sent. */
typedef int (*oam_send_pkt_hook)(uint32_t port, const uint8_t* frame, uint32_t length);
/* 1 with a frame in the 2048-byte buffer and its length set, 0 when none
 * waits, negative on failure. */
typedef int (*oam_receive_pkt_hook)(uint32_t port, uint8_t* buffer, uint32_t* length);
/* 0 with *state 1 (up) or 0. */
typedef int (*oam_link_state_hook)(uint32_t port, uint32_t* state);
typedef int (*oam_enable_state_hook)(uint32_t port, uint32_t* state);
/* 0 with the port's three local cascade words written. */
typedef int (*oam_cascade_info_hook)(uint32_t port, uint32_t* local_cascade_info);
/* Called with the registered value after every engine tick. */
typedef void (*oam_heart_beat_hook)(uint32_t value);

/* ---- Registry ---- */

int oam_port_register(uint32_t port, const uint8_t* mac, oam_send_pkt_hook send_hook,
                      oam_receive_pkt_hook receive_hook, oam_link_state_hook link_hook,
                      oam_enable_state_hook enable_hook, oam_cascade_info_hook cascade_hook);
int oam_port_unregister(uint32_t port);
void oam_source_free(void);
int oam_enable_by_port(uint32_t port);
int oam_disable_by_port(uint32_t port);
int oam_heart_beat_register(oam_heart_beat_hook hook, uint32_t value);
int oam_api_heart_beat_register(oam_heart_beat_hook hook, uint32_t value);

/* ---- Settings ---- */

int oam_api_set_discovery_time_config(uint32_t port, uint32_t interval_ms, uint32_t lost_link_ms);
int oam_api_set_mode_by_port(uint32_t port, uint32_t mode);
int oam_api_set_err_pkt_detect_enable_by_port(uint32_t port, uint32_t enable);
int oam_api_set_lost_pkt_detect_enable_by_port(uint32_t port, uint32_t enable);
int oam_api_set_err_link_detect_enable_by_port(uint32_t port, uint32_t enable);
int oam_api_set_err_pkt_config(uint32_t port, uint32_t threshold, uint32_t detect_window_ms,
                               uint32_t clean_window_ms);
int oam_api_set_lost_pkt_config(uint32_t port, uint32_t fault_percent, uint32_t recover_percent,
                                uint32_t detect_window_ms, uint32_t recover_window_ms);
int oam_api_set_lost_pkt_detect_time_window(uint32_t port, uint32_t window_ms);
int oam_api_set_port_run_state(uint32_t port, uint32_t type, uint32_t value);
int oam_api_set_port_debounce_timer(uint32_t port, uint32_t ms);
int oam_api_set_version(uint32_t port, uint32_t version);
int oam_set_pkt_len(uint32_t port, uint32_t type, uint32_t length);
int oam_api_set_pkt_len(uint32_t port, uint32_t type, uint32_t length);
int oam_api_get_port_enable(uint32_t port, uint32_t* enable);
int oam_api_set_mac_by_port(uint32_t port, const uint8_t* mac);

/* ---- Getters; the _timeout twins take the lock mode (1 wait, 2 cycles)
 * and the cycle count ---- */

int oam_api_get_discovery_info(uint32_t port, OAM_DISCOVERY_INFO_S* out);
int oam_api_get_discovery_info_timeout(uint32_t port, OAM_DISCOVERY_INFO_S* out, uint32_t mode, uint32_t cycles);
int oam_api_get_err_pkt_info(uint32_t port, OAM_ERR_PKT_INFO_S* out);
int oam_api_get_err_pkt_info_timeout(uint32_t port, OAM_ERR_PKT_INFO_S* out, uint32_t mode, uint32_t cycles);
int oam_api_get_lost_pkt_info(uint32_t port, OAM_LOST_PKT_INFO_S* out);
int oam_api_get_lost_pkt_info_timeout(uint32_t port, OAM_LOST_PKT_INFO_S* out, uint32_t mode, uint32_t cycles);
int oam_api_get_err_link_info(uint32_t port, OAM_ERR_LINK_INFO_S* out);
int oam_api_get_err_link_info_timeout(uint32_t port, OAM_ERR_LINK_INFO_S* out, uint32_t mode, uint32_t cycles);
int oam_api_get_statistic_info(uint32_t port, OAM_STATISTIC_INFO_S* out);
int oam_api_get_statistic_info_timeout(uint32_t port, OAM_STATISTIC_INFO_S* out, uint32_t mode, uint32_t cycles);

/* ---- Ethernet binding: ports by interface index ---- */

int oam_api_eth_port_register(uint32_t ifindex);
int oam_api_set_enable_by_port(uint32_t ifindex, uint32_t enable);
int oam_api_port_unregister(uint32_t ifindex);
void oam_api_stop_work(void);
int oam_api_uneth_port_register(uint32_t port, const uint8_t* mac, oam_send_pkt_hook send_hook,
                                oam_receive_pkt_hook receive_hook, oam_link_state_hook link_hook,
                                oam_enable_state_hook enable_hook, oam_cascade_info_hook cascade_hook);
/* 1 for an OAM frame (EtherType 0x8809, subtype 3, plain or behind one
 * 802.1Q tag), 0 for another frame, -1 without one. The frame must hold at
 * least 19 bytes; oam_api_pkt_check_len takes the frame's length and reads
 * no byte past it (a frame too short for its header is another frame). */
int oam_api_pkt_check(const uint8_t* frame);
int oam_api_pkt_check_len(const uint8_t* frame, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* KELO_LINKOAM_H */
