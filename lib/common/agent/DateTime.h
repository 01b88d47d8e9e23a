// The host's local date and time with its UTC offset, model `DateTime`: the
// manager routes show it, and the task registry stamps its tasks with it.
#pragma once

#include "lib/common/collector/Collector.h"

namespace kelo {

class DateTime : public Collector {
public:
    DateTime();

    // Runs getDynamicInfo.
    Value getAllInfo(const CallArgs& items);
    // Fills DateTime.
    virtual Value getDynamicInfo(const CallArgs& items) = 0;
};

}  // namespace kelo
