// Item id to the base name of its block device (such as sdb), shared by the
// threads of one process; readers get a copy.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kelo {

class DriveNameTable {
public:
    Value copy() const {
        std::lock_guard lock(mutex_);
        Value out = Value::object();
        for (const auto& [id, name] : names_) out[id] = name;
        return out;
    }
    // A null name is ignored; a path keeps only its last part.
    void set(const std::string& id, const std::optional<std::string>& path) {
        if (!path) return;
        const size_t slash = path->rfind('/');
        std::lock_guard lock(mutex_);
        names_[id] = slash == std::string::npos ? *path : path->substr(slash + 1);
    }
    void keepOnly(const std::set<std::string>& ids) {
        std::lock_guard lock(mutex_);
        std::erase_if(names_, [&](const auto& entry) { return !ids.contains(entry.first); });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        names_.clear();
    }

    // The string ids of a list.
    static std::set<std::string> idSet(const Value& list) {
        std::set<std::string> ids;
        if (!list.is_array()) return ids;
        for (const auto& id : list) {
            if (id.is_string()) ids.insert(id.get<std::string>());
        }
        return ids;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> names_;
};

}  // namespace kelo
