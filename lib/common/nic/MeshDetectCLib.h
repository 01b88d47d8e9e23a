// The binding of the mesh probe library (lib64/libmeshprobe.so): the
// process-wide handle, one lock held for each call, and the two records
// that cross to it, mirrored field by field. Ports are named by their
// kernel interface index.
//
// Codes: 0 success, 1 no library loaded (or a time-setting call that could
// not be made), 127 an export the library lacks, any other value the
// library's own negative code. Record reads give nothing on any failure.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/nic/LinkLibrary.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelo {

// Slots are numbered 1..8; per-slot arrays are indexed by slot number and
// entry 0 is not used.
inline constexpr size_t MESH_SLOT_MAX = 8;
inline constexpr size_t MESH_SLOT_ENTRIES = MESH_SLOT_MAX + 1;

struct MESHDETECT_STATISTIC_INFO_S {
    uint64_t sendPktCnt;
    uint64_t recvPktCnt;
    uint64_t slotReceivePkt[MESH_SLOT_ENTRIES];
    uint64_t slotNeedReceivePkt[MESH_SLOT_ENTRIES];
    uint64_t linkStatus[MESH_SLOT_ENTRIES];  // 0 = sound
    uint64_t lostPktHalf[MESH_SLOT_ENTRIES];  // 2 when fewer than half arrived
};
static_assert(sizeof(MESHDETECT_STATISTIC_INFO_S) == 304);
static_assert(offsetof(MESHDETECT_STATISTIC_INFO_S, slotReceivePkt) == 16);
static_assert(offsetof(MESHDETECT_STATISTIC_INFO_S, slotNeedReceivePkt) == 88);
static_assert(offsetof(MESHDETECT_STATISTIC_INFO_S, linkStatus) == 160);
static_assert(offsetof(MESHDETECT_STATISTIC_INFO_S, lostPktHalf) == 232);

// All in milliseconds.
struct MeshDetectSlidePeriodStruct {
    uint32_t sendPktInterval;
    uint32_t lostDetectTimeWindow;
    uint32_t lostCleanTimeWindow;
    uint32_t errDetectTimeWindow;
    uint32_t errCleanTimeWindow;
};
static_assert(sizeof(MeshDetectSlidePeriodStruct) == 20);
static_assert(offsetof(MeshDetectSlidePeriodStruct, errCleanTimeWindow) == 16);

class MeshDetectCLib {
public:
    static constexpr std::string_view LIB_PATH = "lib64/libmeshprobe.so";
    static constexpr int NOT_LOADED = LinkLibrary::NOT_LOADED;
    static constexpr int CALL_RAISED = LinkLibrary::CALL_RAISED;

    // --- Handle and lock --------------------------------------------------------
    static void* getLibHandle();
    static void setLibHandle(void* handle);
    static void libLockAcquire();
    static void libLockRelease();
    // The library stays loaded until the process ends.
    static ResultPair exitCLib();

    // --- Calls ------------------------------------------------------------------------
    // mode: the port's CPU index.
    static int registerByLib(uint32_t ifindex, uint32_t mode, uint32_t slotId, uint32_t bladeNum);
    static int setConfigByLib(uint32_t ifindex, const MeshDetectSlidePeriodStruct& periods);
    static int setEnableByLib(uint32_t ifindex);
    static std::optional<MESHDETECT_STATISTIC_INFO_S> getStatisticInfoByLib(uint32_t ifindex);
    static int unregisterByLib(uint32_t ifindex);
    // 0 once the library was told to stop all work.
    static int stopWorkByLib();

protected:
    // The one library of the process (the Linux half loads it).
    static LinkLibrary& library();
};

}  // namespace kelo
