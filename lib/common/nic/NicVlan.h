// Model NicVlan, platform-neutral half: the attributes a VLAN adds to those
// of a port, with their initial values.
#pragma once

#include "lib/common/foundation/values/Value.h"

namespace kelo {

struct NicVlan {
    static Value initialAttributes() {
        return Value{{"VLANId", nullptr},     {"VLANEnable", nullptr}, {"VLANPriority", nullptr},
                     {"PortType", "Virtual"}, {"Description", nullptr}, {"TaskId", nullptr}};
    }
};

}  // namespace kelo
