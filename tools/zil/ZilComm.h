// The rules file tools/zil/zil.ini that the service and its tool share: an
// exclusive flock on each writer's own open file around every read and
// read-modify-write, and the whole object rewritten in place (never through
// a rename, so the lock always concerns the one file everybody opens).
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::zil {

struct ZilComm {
    static constexpr std::string_view CONFIG_FILE = "tools/zil/zil.ini";
    static constexpr mode_t CONFIG_MODE = 0640;

    // Waits as long as it takes for the exclusive lock; false on an error.
    static bool lock(int fd);
    static void unlock(int fd);

    // The file's whole text from its start; none when it cannot be read.
    static std::optional<std::string> readAll(int fd);
    // The text form every writer uses: members sorted by key, 4 blanks per
    // level, non-ASCII escaped, no newline at the end.
    static std::string configText(const Value& config);
    // Truncates the open file and writes the object from its start; false
    // when the write fails.
    static bool rewrite(int fd, const Value& config);
};

}  // namespace kelo::zil
