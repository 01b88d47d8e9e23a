// Internals shared by the sources of libmeshprobe; nothing here is exported
// unless exports.map names it.
#pragma once

#include "native/libagentutil/include/agentutil.h"
#include "native/libmeshprobe/include/meshprobe.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>

#define MESH_MODULE "MeshdetectCLib"

// Engine lines carry the local-time prefix, the Ethernet binding's do not;
// both put function, source line and port (or -1) in front of the text.
#define MESH_LOG(level, port, format, ...)                                                          \
    print_log(MESH_MODULE, level, 1, "%s,%d(%d) -> " format, __func__, __LINE__, static_cast<int>(port) \
              __VA_OPT__(, ) __VA_ARGS__)
#define MESH_ETH_LOG(level, port, format, ...)                                                      \
    print_log(MESH_MODULE, level, 0, "%s,%d(%d) -> " format, __func__, __LINE__, static_cast<int>(port) \
              __VA_OPT__(, ) __VA_ARGS__)

constexpr uint32_t kNoPort = 0xFFFFFFFFu;
constexpr size_t kFrameBufferSize = 2048;
constexpr uint32_t kLockCycles = 5000;

// Frame layout as sent (tagged) and as read from the VLAN interface.
constexpr uint16_t kVlanTpid = 0x8100;
constexpr uint16_t kProbeTci = 0xEFFE;  // priority 7, VLAN 4094
constexpr uint16_t kProbeEtherType = 0x88DB;
constexpr uint8_t kProbeFill = 0x55;
constexpr size_t kTaggedHeader = 18;    // addresses, tag, EtherType
constexpr size_t kUntaggedHeader = 14;  // addresses, EtherType
constexpr uint32_t kProbeLengths[3] = {75, 512, 1500};

// 01:00:58:58:MM:SS of the probes from slot `from` to slot `to`.
void probe_address(uint8_t address[6], uint32_t mode, uint32_t from, uint32_t to);

// CRC-32 of IEEE 802.3.
uint32_t mesh_crc32(const uint8_t* data, size_t length);

// A stop request and the waits it ends.
struct MeshStopper {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    int stop;
};
void mesh_stopper_init(MeshStopper* stopper);
void mesh_stopper_destroy(MeshStopper* stopper);
void mesh_stopper_request(MeshStopper* stopper);
bool mesh_stop_requested(MeshStopper* stopper);
// Waits the span or until the stop request; true when stopped.
bool mesh_wait_ms(MeshStopper* stopper, uint64_t milliseconds);
// Monotonic milliseconds.
uint64_t mesh_now_ms();

// The per-port record; its threads hold a pointer to it for their lives.
struct MESHDETECT_PORT_INFO_S {
    MESHDETECT_SEND_HOOK sendHook;
    MESHDETECT_RECV_HOOK receiveHook;
    uint32_t enabled;
    uint32_t sendInterval;
    uint32_t errAlarm[MESHDETECT_SLOT_ENTRIES];
    uint32_t errThreshold;
    uint64_t errDeadline[MESHDETECT_SLOT_ENTRIES];
    uint64_t errCleanDeadline[MESHDETECT_SLOT_ENTRIES];
    uint32_t errDetectWindow;
    uint32_t errCleanWindow;
    uint32_t errCount[MESHDETECT_SLOT_ENTRIES];
    uint64_t lostDeadline[MESHDETECT_SLOT_ENTRIES];
    uint64_t lostCleanDeadline[MESHDETECT_SLOT_ENTRIES];
    uint32_t lostDetectWindow;
    uint32_t lostCleanWindow;
    uint32_t shortCount[MESHDETECT_SLOT_ENTRIES];
    uint32_t middleCount[MESHDETECT_SLOT_ENTRIES];
    uint32_t longCount[MESHDETECT_SLOT_ENTRIES];
    MESHDETECT_STATISTIC_INFO_S statistics;
    uint32_t portId;
    uint32_t mode;
    uint64_t lastSendTime;
    uint32_t lengthIndex;
    uint32_t currentLength;
    uint8_t* receiveBuffer;
    uint8_t* sendBuffer;
    uint8_t mac[6];
    pthread_mutex_t portLock;
    uint16_t sendSequence[MESHDETECT_SLOT_ENTRIES];
    uint16_t lastReceivedSequence[MESHDETECT_SLOT_ENTRIES];
    uint16_t evaluatedSequence[MESHDETECT_SLOT_ENTRIES];

    MESHDETECT_PORT_INFO_S* next;
    // A pass run through the exports and one of the port's threads share
    // the port's buffer and sequences: one pass of each kind at a time.
    pthread_mutex_t sendPassLock;
    pthread_mutex_t receivePassLock;
    // The port's send and receive threads and the request that ends them.
    MeshStopper stopper;
    pthread_t sendThread;
    pthread_t receiveThread;
    bool sendStarted;
    bool receiveStarted;
};

// Values the threads read while the caller's thread may set them.
inline uint32_t load_u32(const uint32_t& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }
inline void store_u32(uint32_t& value, uint32_t next) { __atomic_store_n(&value, next, __ATOMIC_RELAXED); }

uint32_t own_slot_id();
uint32_t blade_count();
void set_slot_and_blades(uint32_t slotId, uint32_t bladeNum);

// The port lock operations: 0 or -1200.
int mutex_operate(pthread_mutex_t* mutex, uint32_t operation, uint32_t cycles, uint32_t port);
// The port lock taken (waiting) and released.
inline int lock_port(MESHDETECT_PORT_INFO_S* record) {
    return mutex_operate(&record->portLock, MESHDETECT_MUTEX_LOCK, 0, record->portId);
}
inline int unlock_port(MESHDETECT_PORT_INFO_S* record) {
    return mutex_operate(&record->portLock, MESHDETECT_MUTEX_UNLOCK, 0, record->portId);
}
int init_port_entry(MESHDETECT_PORT_INFO_S* port);
int clear_err_pkt_cnt(MESHDETECT_PORT_INFO_S* port, uint32_t slot);
// Writes the tagged probe for the destination slot into the port's send
// buffer; 0 or a negative code.
int generate_pdu(MESHDETECT_PORT_INFO_S* port, uint32_t destination, uint32_t length);

// The port list. The detection pass visits it under the list lock, and
// ports are linked and unlinked under it, so that pass never meets a
// half-built record nor one being freed.
extern MESHDETECT_PORT_INFO_S* g_port_info;
extern uint32_t g_register_portnum;
void port_list_lock();
void port_list_unlock();
// Under the list lock.
MESHDETECT_PORT_INFO_S* find_port_locked(uint32_t port);
bool port_registered(uint32_t port);

// One pass of the detection thread over every port at `now`.
void detect_pass(uint64_t now);
// What the detection thread does at its start for the ports in the list.
void init_detect_deadlines(uint64_t now);
// Starts the detection thread unless it runs; 0 or the creation's error.
int start_detect_thread();
bool detect_thread_running();
void stop_detect_thread();

// Creates a joinable thread; a test build can make it fail.
int mesh_thread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument);

#ifdef MESHPROBE_TEST_HOOKS
// Test builds only (target meshprobe_testable).
extern "C" {
// The clock the engine reads and waits on. wait gets the span and a test of
// the stop request that it must poll; NULL restores the monotonic clock.
struct MeshprobeTestClock {
    uint64_t (*now)(void* context);
    void (*wait)(void* context, uint64_t milliseconds, bool (*stopped)(void* stopper), void* stopper);
    void* context;
};
void meshprobe_test_set_clock(const MeshprobeTestClock* clock);
// The n-th thread creation from now (1 = the next) fails with EAGAIN; 0
// lets every creation through.
void meshprobe_test_fail_thread_create(int nth);
}
#endif
