// The process-wide cache of parsed configuration files: 25 keys at most, the
// least used key evicted first, a short pause after every hit.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <any>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

namespace kelo {

class DataCache {
public:
    static constexpr size_t QUEUE_LEN = 25;
    static constexpr int DEFAULT_OPERA_TIMES = 1;
    static constexpr std::chrono::milliseconds SLEEP_TIME{100};

    // [0, content] after the pause, [1700, empty] when the key is not cached
    // or its content is empty, [1701, empty] on an internal failure.
    static std::pair<int, std::any> readData(const std::string& key,
                                             std::chrono::milliseconds sleepTime = SLEEP_TIME);
    // [0, "success"] or [1701, "cache has internal error"].
    static std::pair<int, std::string> setData(const std::string& key, std::any content);

    // Number of cached keys and the weight of one (0 when not cached).
    static size_t size();
    static int weightOf(const std::string& key);
    static void clear();

    // Test seam: the clock that makes the pause after a hit (null: the real one).
    static void setClockForTest(Clock* clock);

};

}  // namespace kelo
