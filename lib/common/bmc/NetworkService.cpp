/*
 * Gives the neutral defaults, which start nothing and report no relays, and the check that finds
 * the first relay in a list that has ended.
 */
#include "lib/common/bmc/NetworkService.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/ProcStat.h"

#include <sstream>

namespace kelo {

NetworkService& NetworkService::createObject() {
    std::ostringstream address;
    address << static_cast<const void*>(this);
    log::commonLogger().info("Created network service object %s", address.str());
    return *this;
}

Value NetworkService::setupNtkService(const Value&, const Value&, const Value&, const Value&) { return nullptr; }

MappedRelays NetworkService::mappedRelays(bool, const Value&, const std::string&) { return {}; }

std::optional<MappedRelay> endedRelay(const MappedRelays& relays) {
    for (const MappedRelay& relay : relays) {
        // The pid alone is not enough: a later process may have the same id, but its start time
        // differs, so the relay counts as ended.
        if (processStartTime(relay.pid) != relay.startTime) return relay;
    }
    return std::nullopt;
}

}  // namespace kelo
