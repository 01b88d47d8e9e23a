// The marks of work in progress that a stop or reset must not cut short: the
// directory tmp/upgrade (an upgrade runs) and an all-digit directory below
// tasks (a task of that number runs), both in the log directory. The
// supervisor and the reset service read them alike.
#pragma once

#include <optional>
#include <string>

namespace kelo {

struct BusyMarker {
    enum class Kind { Upgrade, Task };
    Kind kind;
    std::string task;  // the task's number for Kind::Task
};

// The first marker found in logDir (upgrade first); nullopt when none.
std::optional<BusyMarker> findBusyMarker(const std::string& logDir);

}  // namespace kelo
