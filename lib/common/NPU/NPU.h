// Models NPU and NPUSummary, platform-neutral half: the attribute sets of a
// neural processor of the maker's Virnok family (identity, board id, driver
// and firmware versions) and of its utilisation.
#pragma once

#include "lib/common/foundation/values/Value.h"

namespace kelo {

struct NPU {
    static Value initialAttributes();
};

struct NPUSummary {
    static Value initialAttributes();
    // Memory, Hbm, MemoryBandwidth, HbmBandwidth, AiCore, AiCpu and CtrlCpu
    // in percent, all null.
    static Value neutralUtilization();
};

}  // namespace kelo
