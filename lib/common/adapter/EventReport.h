// The event push towards the BMC, as the change events of the resource cache
// reach it. The BMC link implements it; until it is installed every push
// counts as not accepted and the events wait in the retry queue.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <array>
#include <string>

namespace kelo {

class EventReport {
public:
    virtual ~EventReport() = default;
    // Posts one Redfish event of that type whose origin is the URL of the
    // model's resource for these items; true when the BMC answered 200.
    virtual bool restEventReportInterface(const std::string& modelName, const std::string& eventType,
                                          const std::array<Value, 4>& items) = 0;
};

}  // namespace kelo
