// The model registry: turns a model name into a collector call, keeps the
// resource cache that the collection timers fill, and raises the change
// events of every store into it. Like the dispatcher it derives from, a class
// of static operations with one state per process.
//
//   LibAdapter::initResources();                       // loads config/ClassMap.ini
//   LibAdapter::initResourceLock(timerTable);          // the cached models
//   Value reply = LibAdapter::libRESTfulGetInterface("Drives", true);
//   auto os = LibAdapter::getExistResource("OS", "All");   // null when not cached
//
// Replies are reply objects {status, message} unless an operation says
// otherwise. Cached values are immutable: a reader keeps its snapshot, a
// store replaces it.
#pragma once

#include "lib/common/adapter/AdapterServices.h"
#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/EventReport.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kelo {

class KeloTimer;

class LibAdapter : public BaseLibAdapter {
public:
    // item1..item4 of a resource; null where absent.
    using Items = std::array<Value, 4>;
    using CachedValue = std::shared_ptr<const Value>;
    using Timers = std::map<std::string, std::shared_ptr<KeloTimer>>;

    static constexpr std::string_view ResourceAdded = "ResourceAdded";
    static constexpr std::string_view ResourceUpdated = "ResourceUpdated";
    static constexpr std::string_view ResourceRemoved = "ResourceRemoved";
    static constexpr std::string_view ALL_SLOT = "All";
    static constexpr std::string_view ITEMS_SLOT = "items";
    static constexpr std::string_view CLASS_MAP_FILE = "config/ClassMap.ini";

    // --- Set-up ---------------------------------------------------------------
    // Loads the registry once, while nothing is cached; true. A missing file
    // leaves it unset; an unreadable one throws the reader's error.
    static bool initResources();
    // One lock (and so one cache) per model that a non-local timer collects.
    static void initResourceLock(const Value& timersCfg);
    // The registry (null when not loaded).
    static Value getKELOClassPath();

    // The model operations as the dispatcher reaches them.
    static ModelRegistry& registry();
    // The channel's callback: the dispatcher's entry with this registry.
    static Value libSocketCallFunction(const std::string& requestText, const KeloSocket::Peer& peer);
    // The BMC link's event push; without one every push counts as refused.
    static void setEventReport(std::shared_ptr<EventReport> report);
    // The clock of the retry pass's pauses.
    static void setClock(Clock& clock);
    static Clock& clock();

    // --- Model operations --------------------------------------------------------
    // The read of a model, or with func a call of that operation of its class
    // (the operation's own result).
    static Value libRESTfulGetInterface(const Value& modelName, const Value& needList = false, const Items& items = {},
                                        const Value& func = nullptr);
    static Value libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                                     const Value& needList = false, const Items& items = {});
    // POST, PATCH, DELETE, and START and STOP of services.
    static Value libRequestInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                                     const Items& items = {});
    static Value getResourceInfo(const Value& modelName, const std::string& funcKey, bool needList = false,
                                 bool needCache = true, const Items& items = {}, int64_t CyclesTimes = 0);
    // The operation's own result, or [500 or 404, text].
    static Value callClassFunc(const Value& modelName, const Value& funcName, const Items& items = {});
    // Refreshes a resource, stores it and raises its change events.
    static Value libTimerInterface(const Value& modelName, const std::string& funcKey, bool needList = false,
                                   const Value& pPath = nullptr, const Value& cPath = nullptr,
                                   const Items& items = {}, int64_t CyclesTimes = 0);

    // An instance with the named operation, or the error reply.
    struct Function {
        std::shared_ptr<Collector> instance;
        std::shared_ptr<const CollectorClass> collectorClass;  // keeps operation alive
        const Operation* operation = nullptr;
        Value error;  // the reply object when instance is null
        explicit operator bool() const { return instance && operation; }
    };
    // With keep and a key, the instance kept under the key (made on first use).
    static Function getFunction(const std::string& classPath, const std::string& operationName,
                                const Value& key = nullptr, bool keep = false);
    // Hands the instance its keys and cycle count and calls the operation: a
    // read (requestData null pointer) with the items up to the first absent
    // one, a request handler with the request data first.
    static Value execFunc(Collector& instance, const Operation& operation, int64_t CyclesTimes, const Value& modelName,
                          const Value* requestData, const Items& items);
    static std::shared_ptr<Collector> getClassObjectByItems(const Value& modelName, const Items& items = {});
    static void deleteClassObjectByItems(const Value& modelName, const Items& items = {});

    // --- Cache ------------------------------------------------------------------
    // The cached value of the slot, or null (also for models without a lock).
    static CachedValue getExistResource(const Value& modelName, std::string_view slot, const Items& items = {});
    // Stores (for models with a lock) and, when asked, raises change events.
    static void setResource(Value value, const Value& modelName, std::string_view slot, bool sendEvent = true,
                            const Value& pPath = nullptr, const Value& cPath = nullptr, const Items& items = {});
    // The slot named by "model,slot" at the model's list key, or null.
    static CachedValue getKELOResourcesValue(const Value& params);
    static std::string getResourceKey(const std::string& funcKey, bool needList);
    static std::string getKeyName(const Value& modelName, const Items& items = {});
    static bool checkStatusIsOk(const Value& reply);

    // --- Timer bookkeeping -----------------------------------------------------------
    static Timers getKeloTimers();
    static void setKeloTimers(Timers timers);
    // 0 while the collector service starts, 1 once running, -1 once stopped.
    static int getTimerRunningState();
    static void setTimerRunningState(int state);

    // --- Change events ---------------------------------------------------------------
    // state 0 no change, 1 change, -1 neither list nor record.
    struct Change {
        int state = 0;
        Value payload;
    };
    // Compare old (null: none) with new. Both may be rewritten as the
    // comparison goes: lists that compare member by member are sorted, and a
    // record's changed members are written into old.
    static Change checkResources(Value& oldValue, Value& newValue, bool oldIsAll = false);
    static Change checkDict(Value& oldRecord, Value& newRecord, bool oldIsAll = false);
    static Change checkList(Value& oldList, Value& newList);
    // The full record with the changed members set; null unless both are records.
    static Value replaceChangeAttributes(const Value& full, const Value& changes);
    // Drops a member's cached resources and kept instances under every model
    // of cPath (";"-separated).
    static void deleteResource(const Value& cPath, const Value& id, const Items& items = {});
    // Pushes one event and queues it as needed.
    static void sendEventRequest(const Value& modelName, std::string_view eventType, const Value& changeID = nullptr,
                                 const Items& items = {});
    static void addEventResource(const Value& modelName, std::string_view eventType, const Items& items = {},
                                 int count = 0);
    static void delEventResource(const Value& modelName, std::string_view eventType, const Items& items = {});
    static void setEventResourceCount(std::string_view eventType, const std::string& key, int count);
    // One retry pass over the queue.
    static void checkEventResourcesDict();
    // The queue: {event type: {resource key: {"item": [model, items], "count": n}}}.
    static Value getEventResourcesDict();

    // Forgets the registry, the class table, the cache, the queue, the timers
    // and the dispatcher's state (tests only).
    static void resetForTest();

private:
    static void sendEventResourcesDict(std::string_view eventType, const Value& entry, const std::string& key);
    static void initClassObjs(const std::string& classPath);
};

}  // namespace kelo
