/*
 * Keeps a collector's attributes behind one mutex and the process's collector classes behind a
 * reader-writer lock. The bag accessors lock for a single read or write, so a read followed by a
 * write is not atomic unless it goes through updateAttributes. Class entries are immutable once
 * added and handed out by shared pointer, so lookups use them without holding the table lock.
 */
#include "lib/common/collector/Collector.h"

#include "lib/common/foundation/files/CommonMethods.h"

#include <shared_mutex>

namespace kelo {

Value Collector::attributes() const {
    std::lock_guard lock(bagMutex_);
    return attributes_;
}

Value Collector::attribute(std::string_view name) const {
    std::lock_guard lock(bagMutex_);
    const auto it = attributes_.find(name);
    return it == attributes_.end() ? Value() : *it;
}

void Collector::setAttribute(const std::string& name, Value value) {
    std::lock_guard lock(bagMutex_);
    attributes_[name] = std::move(value);
}

Value Collector::getJsonInfo() const { return CommonMethods::getJsonInfo(attributes()); }

// A member stored as null reads as [] too, just like one never set.
Value Collector::items() const {
    Value value = attribute("items");
    return value.is_null() ? Value::array() : value;
}

void Collector::setItems(Value items) { setAttribute("items", std::move(items)); }

std::string Collector::localBdfKeys() const {
    std::lock_guard lock(bagMutex_);
    return bdfKeys_;
}

void Collector::setLocalBdfKeys(std::string keys) {
    std::lock_guard lock(bagMutex_);
    bdfKeys_ = std::move(keys);
}

// "lib.Linux.Storage.Drives.Drives" gives "lib.Linux.Storage.Drives" here and "Drives" as the
// class name.
std::string CollectorClass::modulePath() const {
    const size_t dot = classPath.rfind('.');
    return dot == std::string::npos ? std::string() : classPath.substr(0, dot);
}

std::string CollectorClass::className() const {
    const size_t dot = classPath.rfind('.');
    return dot == std::string::npos ? classPath : classPath.substr(dot + 1);
}

// The pointer leads into this entry's own map, so the caller must keep the entry alive while using
// it.
const Operation* CollectorClass::operation(std::string_view name) const {
    const auto it = operations.find(name);
    return it == operations.end() ? nullptr : &it->second;
}

namespace {

struct FactoryTable {
    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<const CollectorClass>, std::less<>> classes;
};

// Built on first use, so classes can be added during static initialisation of other source files.
FactoryTable& table() {
    static FactoryTable instance;
    return instance;
}

}  // namespace

void CollectorFactory::add(CollectorClass entry) {
    auto shared = std::make_shared<const CollectorClass>(std::move(entry));
    std::unique_lock lock(table().mutex);
    // The move is only a cast until the assignment runs, so the key is still read from a valid
    // pointer.
    table().classes[shared->classPath] = std::move(shared);
}

std::shared_ptr<const CollectorClass> CollectorFactory::find(std::string_view classPath) {
    std::shared_lock lock(table().mutex);
    const auto it = table().classes.find(classPath);
    return it == table().classes.end() ? nullptr : it->second;
}

bool CollectorFactory::hasModule(std::string_view modulePath) {
    // A class path without a dot has an empty module path, which an empty argument would otherwise
    // match.
    if (modulePath.empty()) return false;
    std::shared_lock lock(table().mutex);
    for (const auto& [path, entry] : table().classes) {
        if (entry->modulePath() == modulePath) return true;
    }
    return false;
}

void CollectorFactory::remove(std::string_view classPath) {
    std::unique_lock lock(table().mutex);
    const auto it = table().classes.find(classPath);
    if (it != table().classes.end()) table().classes.erase(it);
}

}  // namespace kelo
