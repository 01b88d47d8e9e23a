/*
 * Binds each OAM library call to its export name and failure text, and leaves the calling, logging
 * and result handling to one shared LinkLibrary. The integer calls return a code, whereas the two
 * getters return a record or nothing. The handle has to be set before the calls can reach the
 * library.
 */
#include "lib/common/nic/OAMCLib.h"

namespace kelo {
namespace {

// Created on first use and shared by every function here, so they all work on the same handle and
// lock.
LinkLibrary& oamLibrary() {
    static LinkLibrary library("OAM");
    return library;
}

}  // namespace

LinkLibrary& OAMCLib::library() { return oamLibrary(); }

void OAMCLib::libLinkOAMSetHandle(void* handle) { oamLibrary().setHandle(handle); }

bool OAMCLib::isLoaded() { return oamLibrary().handle() != nullptr; }

// A bare acquire with no scope guard: the caller must pair it with libLockRelease on every path,
// early returns and exceptions included.
void OAMCLib::libLockAcquire() { oamLibrary().lockAcquire(); }

void OAMCLib::libLockRelease() { oamLibrary().lockRelease(); }

ResultPair OAMCLib::OAMCLibExit() { return {200, "OK."}; }

int OAMCLib::libLinkOAMRegister(uint32_t ifindex) {
    return oamLibrary().loggedCode("oam_api_eth_port_register", "Failed to register, interface index:%s, result:%s.", CALL_RAISED,
                    ifindex);
}

int OAMCLib::libLinkOAMUnregister(uint32_t ifindex) {
    return oamLibrary().loggedCode("oam_api_port_unregister", "Failed to unregister, interface index:%s, result:%s.", CALL_RAISED,
                    ifindex);
}

int OAMCLib::libLinkOAMSetDiscoveryConfig(uint32_t ifindex, uint32_t sendIntervalMs, uint32_t lostLinkMs) {
    // Passes NOT_LOADED where the other integer calls pass CALL_RAISED, so for this call a caller
    // cannot tell a missing library from a call that could not be made.
    return oamLibrary().loggedCode("oam_api_set_discovery_time_config",
                    "Failed to set discovery time config, interface index:%s, result:%s.", NOT_LOADED, ifindex,
                    sendIntervalMs, lostLinkMs);
}

int OAMCLib::libLinkOAMSetDiscoveryActiveMode(uint32_t ifindex, uint32_t mode) {
    return oamLibrary().loggedCode("oam_api_set_mode_by_port", "Failed to set discovery mode, interface index:%s, result:%s.",
                    CALL_RAISED, ifindex, mode);
}

int OAMCLib::libLinkOAMEnableDiscovery(uint32_t ifindex, uint32_t enable) {
    return oamLibrary().loggedCode("oam_api_set_enable_by_port", "Failed to set discovery enable, interface index:%s, result:%s.",
                    CALL_RAISED, ifindex, enable);
}

std::optional<OAM_DISCOVERY_INFO_S> OAMCLib::libLinkOAMGetDiscoveryInfo(uint32_t ifindex) {
    // The library fills the record by memory layout, not by field name, so the struct must keep
    // the field order and the 32 bytes asserted in the header.
    return oamLibrary().loggedRecord<OAM_DISCOVERY_INFO_S>("oam_api_get_discovery_info",
                                            "Failed to get discovery info, interface index:%s, result:%s.", ifindex);
}

std::optional<OAM_STATISTIC_INFO_S> OAMCLib::libLinkOAMGetStatisticInfo(uint32_t ifindex) {
    return oamLibrary().loggedRecord<OAM_STATISTIC_INFO_S>("oam_api_get_statistic_info",
                                            "Failed to get statistic info, interface index:%s, result:%s.", ifindex);
}

}  // namespace kelo
