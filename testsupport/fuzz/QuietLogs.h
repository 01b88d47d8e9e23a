// Fuzz targets drive code that logs every refusal; at libFuzzer's rate the
// records would cost more than the parsing under test. Called first in a
// target's entry, it raises the root logger to critical once per process.
#pragma once

#include "lib/common/foundation/log/Log.h"

namespace kelo::fuzz {

inline void quietLogs() {
    static const bool done = [] {
        log::rootLogger().setLevel(log::Level::Critical);
        return true;
    }();
    (void)done;
}

}  // namespace kelo::fuzz
