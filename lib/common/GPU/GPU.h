// Models GPU and GPUSummary, platform-neutral half: the attribute sets of a
// graphics processor (identity, kernel driver name and version) and of its
// utilisation.
#pragma once

#include "lib/common/foundation/values/Value.h"

namespace kelo {

struct GPU {
    // The GPU attributes with their initial values, in their order.
    static Value initialAttributes();
};

struct GPUSummary {
    static Value initialAttributes();
    // GPU, Memory, Encoder and Decoder in percent, all null.
    static Value neutralUtilization();
};

}  // namespace kelo
