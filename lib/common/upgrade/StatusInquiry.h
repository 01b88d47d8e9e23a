// The status resource of the upgrade slots: the Redfish update service reads
// slot 0 as the SimpleUpdate's progress.
#pragma once

#include "lib/common/foundation/Value.h"

namespace kelo {

class StatusInquiry {
public:
    // Object, Type, Status, Progress, Message and Log of the slot (Id, 0 when
    // absent), null where the record has no value; all six null for a slot
    // without status or an Id that is not a slot number.
    static Value statusInfo(const Value& Id = 0);
};

}  // namespace kelo
