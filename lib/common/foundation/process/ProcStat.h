// Files of /proc, read and parsed in one place.
//
// A process can end at any moment between the open of one of its files and
// the read; the read then fails (ESRCH). The reader never throws: a failed
// open or read is "no such process" to the caller.
//
// The fields of a /proc/<pid>/stat line after the command name: the name
// sits in parentheses and may itself hold blanks and parentheses, so the
// fields start after the last ')'; index 0 is the state (the third field of
// the line), 1 the parent, 2 the process group, 11 and 12 utime and stime,
// 36 the processor it last ran on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The whole file; nullopt when it cannot be opened or read to its end.
std::optional<std::string> readProcFile(const std::string& path);
// The rest of an open file, read to its end; nullopt when a read fails.
std::optional<std::string> readProcFile(int fd);

// Empty for a text without the closing parenthesis.
std::vector<std::string_view> procStatFields(std::string_view stat);
// The command name between the first '(' and the last ')'; nullopt without them.
std::optional<std::string_view> procStatName(std::string_view stat);
// The command name of a /proc/<pid>/comm text: all of it before the line
// feed the kernel ends it with. A process may put line feeds in its own
// name, so only that last one goes.
std::string_view procCommName(std::string_view comm);

// The start time of a live process (clock ticks since boot, from its stat
// line), which tells it from a later process given the same id; none for a
// process that is gone or a zombie.
std::optional<std::string> processStartTime(int64_t pid);

}  // namespace kelo
