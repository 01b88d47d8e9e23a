// A lock held across processes as an entry of the shared-memory cache: the
// holder writes the entry, release removes it.
#pragma once

#include <string>

namespace kelo {

struct Lock {
    // Deletes the entry of that name; the outcome is not reported.
    static void release(const std::string& keyName);
};

}  // namespace kelo
