// Resource ids of teams or bridges: a prefix and two lower-case hexadecimal
// digits of 0 to 99, kept for the process. A name keeps its id while it is
// listed; ids of names gone go to the end of the free list; a new name takes
// the first free one.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::Linux {

class VirtualIds {
public:
    static constexpr int ID_COUNT = 100;

    explicit VirtualIds(std::string prefix);

    // Runs the allocator on the current names: their ids, in name order
    // (names past the last free id are left out).
    Value assign(const std::vector<std::string>& names);
    std::optional<std::string> nameOf(const std::string& id) const;
    std::optional<std::string> idOf(const std::string& name) const;
    // Test seam: every id free again.
    void reset();

private:
    Value initial() const;

    const std::string prefix_;
    mutable std::mutex mutex_;
    Value tables_;  // [free ids, id to name, name to id]
};

}  // namespace kelo::Linux
