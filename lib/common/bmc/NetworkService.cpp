#include "lib/common/bmc/NetworkService.h"

#include "lib/common/foundation/log/Log.h"

#include <sstream>

namespace kelo {

NetworkService& NetworkService::createObject() {
    std::ostringstream address;
    address << static_cast<const void*>(this);
    log::commonLogger().info("Created network service object %s", address.str());
    return *this;
}

Value NetworkService::setupNtkService(const Value&, const Value&, const Value&, const Value&) { return nullptr; }

}  // namespace kelo
