// The binding of the OAM library (lib64/liblinkoam.so): the process-wide
// handle, one lock held for each call, and the two records its getters copy
// out, mirrored field by field. Ports are named by their kernel interface
// index.
//
// Codes: 0 success, 1 no library loaded (or a discovery-time call that
// could not be made), 127 an export the library lacks, any other value the
// library's own negative code. Record reads give nothing on any failure.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/nic/LinkLibrary.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelo {

struct OAM_DISCOVERY_INFO_S {
    uint32_t enable_state;
    uint32_t run_state;
    uint32_t work_mode;
    uint32_t send_pkt_interval;  // ms
    uint32_t lost_link_time;     // ms
    uint32_t discovery_state;
    uint32_t pkt_state;
    uint32_t lost_link_alarm_state;
};
static_assert(sizeof(OAM_DISCOVERY_INFO_S) == 32);
static_assert(offsetof(OAM_DISCOVERY_INFO_S, discovery_state) == 20);
static_assert(offsetof(OAM_DISCOVERY_INFO_S, lost_link_alarm_state) == 28);

struct OAM_STATISTIC_INFO_S {
    uint64_t send_pkt_cnt;
    uint64_t send_short_pkt_cnt;
    uint64_t send_middle_pkt_cnt;
    uint64_t send_long_pkt_cnt;
    uint64_t recv_pkt_cnt;
    uint64_t recv_short_pkt_cnt;
    uint64_t recv_middle_pkt_cnt;
    uint64_t recv_long_pkt_cnt;
    uint64_t err_pkt_cnt;
};
static_assert(sizeof(OAM_STATISTIC_INFO_S) == 72);
static_assert(offsetof(OAM_STATISTIC_INFO_S, recv_pkt_cnt) == 32);
static_assert(offsetof(OAM_STATISTIC_INFO_S, err_pkt_cnt) == 64);

class OAMCLib {
public:
    static constexpr std::string_view LIB_PATH = "lib64/liblinkoam.so";
    static constexpr int NOT_LOADED = LinkLibrary::NOT_LOADED;
    static constexpr int CALL_RAISED = LinkLibrary::CALL_RAISED;

    // --- Handle and lock --------------------------------------------------------
    static void libLinkOAMSetHandle(void* handle);
    static bool isLoaded();
    static void libLockAcquire();
    static void libLockRelease();
    // The library stays loaded until the process ends.
    static ResultPair OAMCLibExit();

    // --- Calls ------------------------------------------------------------------------
    static int libLinkOAMRegister(uint32_t ifindex);
    static int libLinkOAMUnregister(uint32_t ifindex);
    static int libLinkOAMSetDiscoveryConfig(uint32_t ifindex, uint32_t sendIntervalMs, uint32_t lostLinkMs);
    // 1 active, 0 passive.
    static int libLinkOAMSetDiscoveryActiveMode(uint32_t ifindex, uint32_t mode);
    // 1 enable, 0 disable.
    static int libLinkOAMEnableDiscovery(uint32_t ifindex, uint32_t enable);
    static std::optional<OAM_DISCOVERY_INFO_S> libLinkOAMGetDiscoveryInfo(uint32_t ifindex);
    static std::optional<OAM_STATISTIC_INFO_S> libLinkOAMGetStatisticInfo(uint32_t ifindex);

protected:
    // The one library of the process (the Linux half loads it).
    static LinkLibrary& library();
};

}  // namespace kelo
