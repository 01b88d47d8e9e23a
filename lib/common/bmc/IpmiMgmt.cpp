/*
 * Finds out once per process whether the BMC is of the third generation and keeps the answer. The
 * query itself runs outside the lock, so callers that arrive meanwhile get false at once and do
 * not block behind it.
 */
#include "lib/common/bmc/IpmiMgmt.h"

#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/log/Log.h"

namespace kelo {

IpmiMgmt::IpmiMgmt(Clock& clock) : clock_(clock) {}

IpmiMgmt& IpmiMgmt::shared() {
    static IpmiMgmt instance;
    return instance;
}

bool IpmiMgmt::isBMCV3() {
    {
        std::lock_guard lock(mutex_);
        if (cached_) return *cached_;
        const auto now = clock_.monotonic();
        if (lastQuery_ && now - *lastQuery_ < RETRY_INTERVAL) return false;
        // Noted before asking, so concurrent callers do not ask too.
        lastQuery_ = now;
    }
    const IpmiFrame answer = sendIpmiCmd(ipmi::bmcVersionRequest());
    std::string version;
    const auto isV3 = ipmi::parseBmcV3Answer(answer, &version);
    if (!isV3) {
        log::commonLogger().error("Failed to get Tarn Version! Respond: %r", answer);
        return false;
    }
    if (!version.empty()) log::commonLogger().info("BMC Version: %s", version);
    std::lock_guard lock(mutex_);
    // A false from a refusal or an older version is kept too; only an answer without a version
    // leads to another query.
    cached_ = *isV3;
    return *isV3;
}

}  // namespace kelo
