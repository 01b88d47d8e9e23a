// What every collector object is to the model registry: an attribute bag
// whose public members become the resource's JSON, the two values the
// registry hands it before each call, and a lock that lets callers of one
// kept instance take turns. The collector base class derives from it.
//
// A collector class becomes reachable by its class path text, the `class`
// member of the model registry, once it is added to the factory table with
// the operations the registry may call by name:
//
//   class Drives : public BaseLibClass {
//   public:
//       Value getAllInfo(const CallArgs& items);       // items up to the first absent
//       Value postRequest(const CallArgs& dataAndItems);  // request data first
//   };
//   CollectorFactory::add<Drives>("lib.Linux.Storage.Drives.Drives",
//                                 {{"getAllInfo", &Drives::getAllInfo},
//                                  {"postRequest", &Drives::postRequest}});
//
// Nothing outside a class's table can be called by name.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// The arguments of one call: the items of a read, or the request data
// followed by the items of a request handler.
using CallArgs = std::vector<Value>;

// The argument at index, or null when the call passed fewer.
inline const Value& callArg(const CallArgs& args, size_t index) {
    static const Value none;
    return index < args.size() ? args[index] : none;
}

class Collector {
public:
    Collector() = default;
    virtual ~Collector() = default;
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // --- The attribute bag -------------------------------------------------
    // A copy of the whole bag.
    Value attributes() const;
    // The member's value, or null when the bag lacks it.
    Value attribute(std::string_view name) const;
    void setAttribute(const std::string& name, Value value);
    // Runs f on the live bag under its lock; f must not call back into this
    // object's bag.
    template <class F>
    auto updateAttributes(F&& f) {
        std::lock_guard lock(bagMutex_);
        return f(attributes_);
    }
    // The public members: no "_local_" members, no "items".
    Value getJsonInfo() const;
    // The member ids of a collection (the "items" member); [] when unset.
    Value items() const;
    void setItems(Value items);

    // --- Set by the registry before every call ------------------------------
    // The model's PCI class keys from the registry (its `keys`).
    std::string localBdfKeys() const;
    void setLocalBdfKeys(std::string keys);
    // The calling timer's cycle count; 0 for requests.
    int64_t localCyclesTimes() const { return cyclesTimes_.load(); }
    void setLocalCyclesTimes(int64_t cycles) { cyclesTimes_.store(cycles); }

    // Held by the registry around each operation call and the reading of its
    // results, so that two timers sharing a kept instance take turns. Re-entrant:
    // an operation may refresh its own resource through the registry.
    std::recursive_mutex& callMutex() const { return callMutex_; }

private:
    mutable std::mutex bagMutex_;
    Value attributes_ = Value::object();
    std::string bdfKeys_;
    std::atomic<int64_t> cyclesTimes_{0};
    mutable std::recursive_mutex callMutex_;
};

// An operation callable by name: a getter gets the items, a request handler
// the request data and then the items. The result is the operation's own:
// a result pair, a value, or null.
using Operation = std::function<Value(Collector& self, const CallArgs& args)>;

struct CollectorClass {
    // The registry's `class` text: a dotted module path, ".", the class name.
    std::string classPath;
    std::function<std::shared_ptr<Collector>()> make;
    std::map<std::string, Operation, std::less<>> operations;

    // The text before the last "." (empty without one) and after it.
    std::string modulePath() const;
    std::string className() const;
    // The named operation, or null when the class does not declare it.
    const Operation* operation(std::string_view name) const;
};

// The process's table of collector classes by class path.
class CollectorFactory {
public:
    template <class T>
    using Method = Value (T::*)(const CallArgs& args);

    // Adds (or replaces) the class T under classPath, with its operations.
    template <class T>
    static void add(std::string classPath, std::initializer_list<std::pair<std::string, Method<T>>> operations) {
        CollectorClass entry;
        entry.classPath = std::move(classPath);
        entry.make = [] { return std::make_shared<T>(); };
        // Pairs, not bindings: clang 14 cannot capture a structured binding.
        for (const auto& operation : operations) {
            entry.operations.emplace(operation.first, [method = operation.second](Collector& self, const CallArgs& args) {
                return (static_cast<T&>(self).*method)(args);
            });
        }
        add(std::move(entry));
    }
    static void add(CollectorClass entry);

    // The class of that path, or null.
    static std::shared_ptr<const CollectorClass> find(std::string_view classPath);
    // True when some class lives under that module path.
    static bool hasModule(std::string_view modulePath);

    // Drops a class (tests only).
    static void remove(std::string_view classPath);
};

}  // namespace kelo
