/* libmeshprobe: probes of the Ethernet mesh between the blade slots of a
 * chassis. Each registered port sends one probe frame per send interval to
 * every other slot on VLAN 4094 and counts what arrives from each slot.
 *
 * The records below cross the interface as they stand (host byte order,
 * fields in the order listed); the mesh link detection of the agent mirrors
 * them field by field. Every function has C linkage; the library exports
 * exactly those of exports.map.
 */
#ifndef KELO_MESHPROBE_H
#define KELO_MESHPROBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slots are numbered 1..8; per-slot tables are indexed by slot number and
 * entry 0 is not used. */
#define MESHDETECT_SLOT_MAX 8
#define MESHDETECT_SLOT_ENTRIES (MESHDETECT_SLOT_MAX + 1)

/* linkStatus bits of a slot. */
#define MESHDETECT_LINK_LOST 0x1u
#define MESHDETECT_LINK_LOST_OTHER 0x2u /* cleared with bit 0, never set here */
#define MESHDETECT_ERR_PKT_ALARM 0x4u
/* lostPktHalf of a slot whose last window brought fewer than half. */
#define MESHDETECT_LOST_HALF 2u

/* Result codes; 0 is success. */
#define MESHDETECT_ERR_NULL_PTR (-1001)
#define MESHDETECT_ERR_FAILED (-1200)
#define MESHDETECT_ERR_INVALID (-1202)
#define MESHDETECT_ERR_MULTICAST (-1203)
#define MESHDETECT_ERR_NO_MEMORY (-1209)
#define MESHDETECT_ERR_ENGINE (-1213)
#define MESHDETECT_ERR_LOCK (-1225)
#define MESHDETECT_ERR_UNLOCK (-1226)
#define MESHDETECT_ERR_REGISTERED (-1233)
#define MESHDETECT_ERR_SAME_MAC (-1235)
#define MESHDETECT_ERR_COPY (-1304)
#define MESHDETECT_ERR_NOT_REGISTERED (-1331)
#define MESHDETECT_ERR_NO_PORT (-1334)
#define MESHDETECT_ERR_SOCKET (-1372)
#define MESHDETECT_ERR_POLL (-1378)

/* Lock modes of get_statistic_info_timeout (the port lock operations). */
#define MESHDETECT_MUTEX_INIT 0
#define MESHDETECT_MUTEX_DESTROY 1
#define MESHDETECT_MUTEX_LOCK 2
#define MESHDETECT_MUTEX_TRYLOCK 3
#define MESHDETECT_MUTEX_UNLOCK 4

/* One port's counters and per-slot results (304 bytes). */
typedef struct MESHDETECT_STATISTIC_INFO_S {
    uint64_t sendPktCnt;
    uint64_t recvPktCnt;
    uint64_t slotReceivePkt[MESHDETECT_SLOT_ENTRIES];     /* valid frames in the last window */
    uint64_t slotNeedReceivePkt[MESHDETECT_SLOT_ENTRIES]; /* frames the peer sent in it */
    uint64_t linkStatus[MESHDETECT_SLOT_ENTRIES];         /* MESHDETECT_LINK_* bits, 0 = sound */
    uint64_t lostPktHalf[MESHDETECT_SLOT_ENTRIES];        /* 2 or 0 */
} MESHDETECT_STATISTIC_INFO_S;

/* A port's timing, all in milliseconds (20 bytes). */
typedef struct MeshDetectSlidePeriodStruct {
    uint32_t sendPktInterval; /* 50..1200 */
    uint32_t lostDetectTimeWindow;
    uint32_t lostCleanTimeWindow;
    uint32_t errDetectTimeWindow;
    uint32_t errCleanTimeWindow;
} MeshDetectSlidePeriodStruct;

#ifdef __cplusplus
static_assert(sizeof(MESHDETECT_STATISTIC_INFO_S) == 304, "statistics record");
static_assert(sizeof(MeshDetectSlidePeriodStruct) == 20, "timing record");
#else
_Static_assert(sizeof(MESHDETECT_STATISTIC_INFO_S) == 304, "statistics record");
_Static_assert(sizeof(MeshDetectSlidePeriodStruct) == 20, "timing record");
#endif

/* The hooks a port sends and receives through. The send hook gets one
 * tagged frame; the receive hook fills the buffer (2048 bytes) with one
 * untagged frame and answers 1 for a probe, 2 for a frame of another kind,
 * 0 when nothing waits, negative on failure. */
typedef int (*MESHDETECT_SEND_HOOK)(uint32_t port, const uint8_t* frame, uint32_t length);
typedef int (*MESHDETECT_RECV_HOOK)(uint32_t port, uint8_t* buffer, uint32_t* length);

/* ---- Engine ---- */

int port_register(uint32_t port, uint32_t mode, const uint8_t* mac, MESHDETECT_SEND_HOOK sendHook,
                  MESHDETECT_RECV_HOOK receiveHook);
int port_unregister(uint32_t port);
void resource_free(void);
int enable_by_port(uint32_t port);
int disable_by_port(uint32_t port);
int set_time_config(uint32_t port, const MeshDetectSlidePeriodStruct* config);
int get_statistic_info(uint32_t port, MESHDETECT_STATISTIC_INFO_S* info);
int get_statistic_info_timeout(uint32_t port, MESHDETECT_STATISTIC_INFO_S* info, uint32_t lockMode,
                               uint32_t cycles);
uint32_t get_slot_id(void);
uint32_t get_blade_num(void);
int send_meshdetect_pkt(uint32_t port);
int process_receive_pkt(uint32_t port);
/* 1 for a probe frame (its sequence recorded), 0 for another kind, -1 for
 * no frame or one shorter than 14 bytes (no whole EtherType). */
int pkt_check(const uint8_t* frame, uint32_t length, uint32_t port);

/* ---- Ethernet binding: the port by interface index, its VLAN 4094
 * interface "<name>.4094" ---- */

int register_eth_port(uint32_t ifIndex, uint32_t mode, uint32_t slotId, uint32_t bladeNum);
int set_enable_by_port(uint32_t ifIndex, uint32_t enable);
int unregister_eth_port(uint32_t ifIndex);
void stop_work(void);

#ifdef __cplusplus
}
#endif

#endif /* KELO_MESHPROBE_H */
