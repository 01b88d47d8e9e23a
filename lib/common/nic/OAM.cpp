#include "lib/common/nic/OAM.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/nic/OAMCfg.h"

namespace kelo {

OAM::OAM() {
    for (const char* key : {"NICName", "NICIndex", "IsOAMEnabled", "OAMDiscoveryState", "OAMPktState",
                            "OAMLostLinkState"})
        setAttribute(key, Value());
}

std::mutex& OAM::operationMutex() {
    static std::mutex mutex;
    return mutex;
}

void OAM::stopOAM() {
    const std::vector<uint32_t> running = OAMCfg::OAMRunningIdxListFetch();
    for (uint32_t ifindex : running) {
        log::commonLogger().info("Stop OAM on interface index %s.", ifindex);
        stopOAMByPort(ifindex);
    }
}

}  // namespace kelo
