// The status resource of the upgrade slots: the Redfish update service reads
// slot 0 as the SimpleUpdate's progress.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Value.h"

#include <string_view>

namespace kelo {

class StatusInquiry : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.upgrade.StatusInquiry.StatusInquiry";

    // Object, Type, Status, Progress, Message and Log of the slot (Id, 0 when
    // absent), null where the record has no value; all six null for a slot
    // without status or an Id that is not a slot number.
    static Value statusInfo(const Value& Id = 0);

    // The read of model StatusInquiry: item 1 the slot (0 without item).
    Value getAllInfo(const CallArgs& items);
    // Adds the class to the collector factory under CLASS_PATH.
    static void registerCollector();
};

}  // namespace kelo
