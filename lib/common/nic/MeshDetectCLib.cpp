/*
 * Passes each static call on to one process-wide LinkLibrary, giving it the export's name, the
 * text to log on failure and, for most calls, the code to answer when the call cannot be made.
 * Handle, lock and calls all go through that one object, so a handle set here serves every later
 * call.
 */
#include "lib/common/nic/MeshDetectCLib.h"

#include "lib/common/foundation/log/Log.h"

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Built on the first call and kept for the rest of the process; the language makes that first
// construction thread-safe.
LinkLibrary& meshLibrary() {
    static LinkLibrary library("MeshDetect");
    return library;
}

}  // namespace

LinkLibrary& MeshDetectCLib::library() { return meshLibrary(); }

void* MeshDetectCLib::getLibHandle() { return meshLibrary().handle(); }

void MeshDetectCLib::setLibHandle(void* handle) { meshLibrary().setHandle(handle); }

void MeshDetectCLib::libLockAcquire() { meshLibrary().lockAcquire(); }

void MeshDetectCLib::libLockRelease() { meshLibrary().lockRelease(); }

// Answers success without touching the handle, so a library set earlier stays in use after a stop
// request.
ResultPair MeshDetectCLib::exitCLib() { return {200, "OK."}; }

int MeshDetectCLib::registerByLib(uint32_t ifindex, uint32_t mode, uint32_t slotId, uint32_t bladeNum) {
    return meshLibrary().loggedCode("register_eth_port", "Failed to register, interface index:%s, result:%s.", CALL_RAISED, ifindex,
                    mode, slotId, bladeNum);
}

int MeshDetectCLib::setConfigByLib(uint32_t ifindex, const MeshDetectSlidePeriodStruct& periods) {
    // The library reads the record during the call only; a copy keeps the
    // caller's one out of its reach.
    MeshDetectSlidePeriodStruct passed = periods;
    // A call that cannot be made gives NOT_LOADED here, where registering, enabling and
    // unregistering give CALL_RAISED.
    return meshLibrary().loggedCode("set_time_config", "Failed to set time config, interface index:%s, result:%s.", NOT_LOADED,
                    ifindex, static_cast<const MeshDetectSlidePeriodStruct*>(&passed));
}

int MeshDetectCLib::setEnableByLib(uint32_t ifindex) {
    return meshLibrary().loggedCode("set_enable_by_port", "Failed to set enable, interface index:%s, result:%s.", CALL_RAISED,
                    ifindex, uint32_t{1});
}

std::optional<MESHDETECT_STATISTIC_INFO_S> MeshDetectCLib::getStatisticInfoByLib(uint32_t ifindex) {
    auto filled = meshLibrary().loggedRecord<MESHDETECT_STATISTIC_INFO_S>(
        "get_statistic_info", "Failed to get statistic info, interface index:%s, result:%s.", ifindex);
    if (filled) {
        logger().debug("interface index:%s, sendPktCnt:%s, recvPktCnt:%s.", ifindex, filled->sendPktCnt,
                       filled->recvPktCnt);
    }
    return filled;
}

int MeshDetectCLib::unregisterByLib(uint32_t ifindex) {
    return meshLibrary().loggedCode("unregister_eth_port", "Failed to unregister, interface index:%s, result:%s.", CALL_RAISED,
                    ifindex);
}

int MeshDetectCLib::stopWorkByLib() {
    bool missing = false;
    // The flag tells a missing export, logged and answered as CALL_RAISED, from any other failure,
    // which gives NOT_LOADED with no log line from here.
    if (meshLibrary().plain("stop_work", missing)) return 0;
    if (missing) {
        meshLibrary().logMissing("stop_work");
        return CALL_RAISED;
    }
    return NOT_LOADED;
}

}  // namespace kelo
