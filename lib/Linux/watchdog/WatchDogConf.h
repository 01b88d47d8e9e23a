// The watchdog's settings file lib/Linux/config/WatchDog.ini below the install
// root: one JSON object with at least Enable, FeedTime and TimeOut, read in
// plain or hex-encoded form and written hex-encoded.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string_view>

namespace kelo::Linux {

class WatchDogConf {
public:
    static constexpr std::string_view CONF_PATH = "lib/Linux/config/WatchDog.ini";

    // The settings object, or none when the file cannot be loaded or lacks a
    // member.
    static std::optional<Value> readWatchDogConf();
    // Stores the object; false on failure.
    static bool writeWatchDogConf(const Value& watchDogDict);
};

}  // namespace kelo::Linux
