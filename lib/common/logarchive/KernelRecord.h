// One record of the kernel's message buffer as /dev/kmsg hands it out:
// "priority,sequence,microseconds,flags[,...];text", followed by optional
// continuation lines that start with a blank (key=value pairs).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelo {

struct KernelRecord {
    static constexpr int KERN_FACILITY = 0;
    int facility = 0;
    int level = 0;
    uint64_t sequence = 0;
    std::string_view text;  // into the parsed line
};

// The record that a line starts; none for a continuation line or a line
// without the record prefix.
std::optional<KernelRecord> parseKernelRecord(std::string_view line);

}  // namespace kelo
