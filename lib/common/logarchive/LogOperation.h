// The one lock of the process that keeps rotation, archival and cleanup of
// log/ from running at the same time.
#pragma once

#include <mutex>

namespace kelo {

struct LogOperation {
    static inline std::mutex COMMON_LOCK;
};

}  // namespace kelo
