/*
 * Gives names ids built from a prefix and a hex number, and looks them up in both directions. The
 * state is one array under a mutex: free ids, id to name, name to id. The lookups see only what
 * assign() last stored, so they find nothing before it runs or after reset().
 */
#include "lib/Linux/nic/VirtualIds.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"

#include <cstdio>

namespace kelo::Linux {

// initial() reads prefix_, so prefix_ must be declared before tables_ in the class.
VirtualIds::VirtualIds(std::string prefix) : prefix_(std::move(prefix)), tables_(initial()) {}

Value VirtualIds::initial() const {
    Value free = Value::array();
    for (int n = 0; n < ID_COUNT; ++n) {
        char digits[8];
        // Lower-case hex, padded to two digits: n = 10 gives the prefix followed by 0a.
        std::snprintf(digits, sizeof digits, "%02x", n);
        free.push_back(prefix_ + digits);
    }
    return Value::array({free, Value::object(), Value::object()});
}

Value VirtualIds::assign(const std::vector<std::string>& names) {
    Value copy;
    {
        std::lock_guard lock(mutex_);
        copy = tables_;
    }
    Value result = kelo::BaseLibClass::handleTeamAndBridgeItems(names, copy);
    Value ids = Value::array();
    for (const std::string& name : names)
        if (const auto it = result[2].find(name); it != result[2].end()) ids.push_back(*it);
    std::lock_guard lock(mutex_);
    tables_ = std::move(result);
    return ids;
}

std::optional<std::string> VirtualIds::nameOf(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = tables_[1].find(id);
    if (it == tables_[1].end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> VirtualIds::idOf(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = tables_[2].find(name);
    if (it == tables_[2].end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void VirtualIds::reset() {
    std::lock_guard lock(mutex_);
    tables_ = initial();
}

}  // namespace kelo::Linux
