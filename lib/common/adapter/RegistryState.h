// The state of the model registry that its sources share: the class table,
// the per-model caches and the change-event queue, one record per process.
// Internal to the dispatcher; callers use LibAdapter.
#pragma once

#include "lib/common/adapter/EventReport.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace kelo::registry {

using Items = LibAdapter::Items;
using CachedValue = LibAdapter::CachedValue;

// A class path of the registry as it was resolved at its first use.
struct ClassObj {
    std::string className;
    std::string modulePath;
    std::shared_ptr<const CollectorClass> collectorClass;  // null: not resolved
    std::map<std::string, std::shared_ptr<Collector>> instances;
};

// The cache of one model, under the model's lock.
struct ModelCache {
    std::mutex lock;
    std::map<std::string, std::map<std::string, CachedValue, std::less<>>> resources;
};

struct EventEntry {
    Value item;  // [model name, item1 … item4]
    int count = 0;
};

struct RegistryState {
    // The registry load and the class table (resolution and kept instances).
    // Never taken while a model's lock is held.
    std::mutex mutex;
    std::shared_ptr<const Value> classPath;
    std::map<std::string, ClassObj> classObjs;

    // Models are added at start and never removed, so a model's cache stays
    // valid after the table lock is released.
    std::shared_mutex lockTableMutex;
    std::map<std::string, std::unique_ptr<ModelCache>, std::less<>> resourceLock;

    std::mutex eventResourcesLock;
    std::map<std::string, std::map<std::string, EventEntry>, std::less<>> eventResourcesDict;

    std::mutex timersMutex;
    LibAdapter::Timers keloTimers;
    std::atomic<int> timerRunningState{0};

    std::mutex reportMutex;
    std::shared_ptr<EventReport> eventReport;
    std::atomic<Clock*> clock{&Clock::real()};
};

RegistryState& state();
log::Logger& logger();
ModelCache* modelCache(const Value& modelName);
// The items with the id in the first absent one; false when all four are set.
bool withIdInFirstAbsent(Items& items, const Value& id);
Value itemList(const Value& modelName, const Items& items);

}  // namespace kelo::registry
