// The fields of a /proc/<pid>/stat line after the command name. The name
// sits in parentheses and may itself hold blanks and parentheses, so the
// fields start after the last ')'; index 0 is the state (the third field of
// the line), 1 the parent, 2 the process group, 11 and 12 utime and stime.
#pragma once

#include <string_view>
#include <vector>

namespace kelo {

// Empty for a text without the closing parenthesis.
std::vector<std::string_view> procStatFields(std::string_view stat);

}  // namespace kelo
