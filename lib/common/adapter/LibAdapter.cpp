/*
 * The code answers requests for models by running the collector class that the registry names, and
 * keeps the results in one cache per model. A request passes from the REST-style entry points to
 * getResourceInfo or libRequestInterface, which look up the model's record, get a collector and
 * operation from getFunction and run them through execFunc. Timer cycles take the same read path
 * without the cache, then hand the result to setResource, which compares it with the old value,
 * stores it and sends change events. The shared state sits behind several separate locks. The
 * class map and the model caches have to be set up first: without a map a model counts as not
 * found, and without a cache its results are not kept.
 */
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/RegistryState.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace kelo {
namespace registry {

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe, so callers need no set-up order.
RegistryState& state() {
    static RegistryState instance;
    return instance;
}

log::Logger& logger() { return log::commonLogger(); }

// The pointer is used after the table lock is released. That works because initResourceLock only
// adds entries and each cache sits behind its own unique_ptr, so growing the table doesn't move
// it. Only resetForTest removes entries.
ModelCache* modelCache(const Value& modelName) {
    if (!modelName.is_string()) return nullptr;
    std::shared_lock lock(state().lockTableMutex);
    const auto it = state().resourceLock.find(modelName.get_ref<const std::string&>());
    return it == state().resourceLock.end() ? nullptr : it->second.get();
}

// Turns a parent's items into those of one member by filling the first null place: {"1", null,
// null, null} with id "7" becomes {"1", "7", null, null}. With all four places taken it returns
// false and changes nothing.
bool withIdInFirstAbsent(Items& items, const Value& id) {
    for (Value& item : items) {
        if (item.is_null()) {
            item = id;
            return true;
        }
    }
    return false;
}

// The list has a fixed length of five with the model name first; absent items stay in it as nulls,
// so positions keep their meaning.
Value itemList(const Value& modelName, const Items& items) {
    return Value::array({modelName, items[0], items[1], items[2], items[3]});
}

}  // namespace registry

using namespace registry;

namespace {

constexpr std::string_view CHAR_DEVICE = "CharDevice";
// Stands in for the built key in getKeyName, so requests for this model share one cache entry and
// one kept collector whatever their items are.
constexpr std::string_view CHAR_DEVICE_KEY = "CharDevice_None_None_None_None";
constexpr std::string_view MODEL_NOT_FOUND = "Model name:%s is not found.";
constexpr std::string_view CLASS_NOT_FOUND = "Class name:%s is not found.";
constexpr std::string_view FUNCTION_NOT_FOUND = "Function name:%s is not found.";
constexpr std::string_view TYPE_NOT_SUPPORT = "Request type:%s is not support.";

// Rethrows the exception being handled to get at its text, so it may be called only from inside a
// catch block; a bare throw with no active exception ends the process.
std::string errorText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

Value reply(int64_t status, Value message) { return CommonMethods::getJsonError(status, std::move(message)); }

// The model's registry record, or null when the registry lacks the model.
Value modelRecord(const Value& modelName) {
    if (!modelName.is_string()) return nullptr;
    std::shared_ptr<const Value> registry;
    {
        // Only the shared pointer is copied under the lock. The map behind it is const, so the
        // search below can run unlocked, and this reference keeps the map alive even if the state
        // drops its own.
        std::lock_guard lock(state().mutex);
        registry = state().classPath;
    }
    if (!registry || !registry->is_object()) return nullptr;
    const auto it = registry->find(modelName.get_ref<const std::string&>());
    if (it == registry->end() || !it->is_object()) return nullptr;
    return *it;
}

// The record's class path; a record without one is the caller's 500.
std::string classPathOf(const Value& record) {
    const auto it = record.find("class");
    if (it == record.end() || !it->is_string()) throw KeloException("'class'");
    return it->get<std::string>();
}

// A code of a collector's failure pair: a list whose first element is
// neither 0 nor 200 (false counts as 0, true as 1).
bool isFailurePair(const Value& result, int64_t* code = nullptr) {
    // A result that is no list, or an empty one, counts as success, and code is then left
    // untouched. Callers therefore have to initialise it.
    if (!result.is_array() || result.empty()) return false;
    const Value& first = result[0];
    int64_t value = 0;
    // Worked cases: [404, "x"] gives 404 and is a failure, [200.0] gives 200 and is a success,
    // while ["x"], [null] and [2.5] end at -1 and are failures.
    if (first.is_boolean()) value = first.get<bool>() ? 1 : 0;
    else if (first.is_number_integer()) value = first.get<int64_t>();
    else if (first.is_number_float() && first.get<double>() == static_cast<double>(static_cast<int64_t>(first.get<double>())))
        value = static_cast<int64_t>(first.get<double>());
    else value = -1;
    if (code) *code = value;
    return value != 0 && value != 200;
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result is never an empty vector.
std::vector<std::string> splitText(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Bridges the virtual ModelRegistry interface to the static functions of LibAdapter, packing the
// four separate items into one array. It holds no state, so one shared instance is enough.
class RegistryEntry final : public ModelRegistry {
public:
    Value libRESTfulGetInterface(const Value& modelName, bool needList, const Value& item1, const Value& item2,
                                 const Value& item3, const Value& item4, const Value& func) override {
        return LibAdapter::libRESTfulGetInterface(modelName, needList, {item1, item2, item3, item4}, func);
    }
    Value libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                              bool needList, const Value& item1, const Value& item2, const Value& item3,
                              const Value& item4) override {
        return LibAdapter::libRESTfulInterface(modelName, requestType, requestData, needList,
                                               {item1, item2, item3, item4});
    }
};

}  // namespace

// ================================================================ set-up

bool LibAdapter::initResources() {
    RegistryState& s = state();
    std::lock_guard lock(s.mutex);
    {
        std::shared_lock tableLock(s.lockTableMutex);
        for (const auto& [name, cache] : s.resourceLock) {
            // The locks are taken in the order state mutex, table lock, model lock. Code that
            // holds a model lock must not go on to take the state mutex, or it could deadlock with
            // this loop.
            std::lock_guard modelLock(cache->lock);
            // One filled cache is taken as proof that set-up has already run, so the values set
            // below are not reset while the program is working.
            if (!cache->resources.empty()) return true;
        }
    }
    setTARNSmsInfo(Value::array({"Sms", "1"}));
    setKELOToken("");
    // The map is loaded once and then kept. If loading fails the pointer stays empty, the function
    // still returns true, and a later call tries again as long as the caches are still empty.
    if (!s.classPath) {
        std::optional<Value> loaded = JsonFile::load(installPath(std::string(CLASS_MAP_FILE)));
        if (loaded) s.classPath = std::make_shared<const Value>(std::move(*loaded));
    }
    return true;
}

// Creates the caches for the models named by the timer configuration. A model left out here gets
// no cache: modelCache returns null for it, setResource drops its values and each read runs the
// collector.
void LibAdapter::initResourceLock(const Value& timersCfg) {
    if (!timersCfg.is_object()) return;
    std::vector<std::string> names;
    for (const auto& [timerName, entry] : timersCfg.items()) {
        if (!entry.is_object()) continue;
        const auto local = entry.find("isLocal");
        // A local timer is skipped as a whole, so the models named in its actions get no cache
        // from this entry either.
        if (local != entry.end() && local->is_boolean() && local->get<bool>()) continue;
        names.push_back(timerName);
        const auto actions = entry.find("action");
        if (actions == entry.end() || !actions->is_object()) continue;
        for (const auto& [actionKey, action] : actions->items()) {
            (void)action;
            // The model is the part of the action key before its first underscore: "Disk_add_x"
            // gives "Disk". A key without an underscore, or starting with one, names no model.
            const size_t underscore = actionKey.find('_');
            if (underscore == std::string::npos || underscore == 0) continue;
            names.push_back(actionKey.substr(0, underscore));
        }
    }
    Value lockNames = Value::array();
    {
        std::unique_lock lock(state().lockTableMutex);
        for (const auto& name : names) {
            // Names may repeat across timers and actions, and this function may run again. An
            // existing cache is left in place, which keeps its contents and the raw pointers
            // handed out by modelCache valid.
            if (!state().resourceLock.contains(name)) state().resourceLock.emplace(name, std::make_unique<ModelCache>());
        }
        for (const auto& [name, cache] : state().resourceLock) {
            (void)cache;
            lockNames.push_back(name);
        }
    }
    logger().debug("Resources lock list: %s.", toPrintedText(lockNames));
}

// Returns a full copy made under the lock, or a null Value while no map is loaded, so changes by
// the caller don't reach the shared map.
Value LibAdapter::getKELOClassPath() {
    std::lock_guard lock(state().mutex);
    return state().classPath ? *state().classPath : Value();
}

ModelRegistry& LibAdapter::registry() {
    static RegistryEntry entry;
    return entry;
}

Value LibAdapter::libSocketCallFunction(const std::string& requestText, const KeloSocket::Peer& peer) {
    return callFunction(registry(), requestText, peer);
}

void LibAdapter::setEventReport(std::shared_ptr<EventReport> report) {
    std::lock_guard lock(state().reportMutex);
    state().eventReport = std::move(report);
}

// Only the address is stored, so the clock has to outlive its use here or be replaced before it is
// destroyed.
void LibAdapter::setClock(Clock& clock) { state().clock.store(&clock); }

Clock& LibAdapter::clock() { return *state().clock.load(); }

void LibAdapter::resetForTest() {
    RegistryState& s = state();
    // The timers are moved out under the lock but destroyed after it is released. Joining a timer
    // while holding timersMutex could hang if its thread were waiting for that same mutex.
    Timers timers;
    {
        std::lock_guard lock(s.timersMutex);
        timers.swap(s.keloTimers);
    }
    timers.clear();  // stops and joins them
    {
        std::lock_guard lock(s.mutex);
        s.classPath.reset();
        s.classObjs.clear();
    }
    {
        std::unique_lock lock(s.lockTableMutex);
        // Destroys the caches, so pointers obtained earlier from modelCache become invalid. This
        // is why the timers are stopped before this point.
        s.resourceLock.clear();
    }
    {
        std::lock_guard lock(s.eventResourcesLock);
        s.eventResourcesDict.clear();
    }
    setEventReport(nullptr);
    setClock(Clock::real());
    s.timerRunningState.store(0);
    BaseLibAdapter::resetForTest();
}

// ================================================================ model operations

Value LibAdapter::libRESTfulGetInterface(const Value& modelName, const Value& needList, const Items& items,
                                         const Value& func) {
    // A needList that is not a boolean is logged and then treated as false, so the request goes on
    // and returns the full record instead of the list.
    bool list = false;
    if (needList.is_boolean()) list = needList.get<bool>();
    else logger().error("%s needList value is error: %s.", modelName, needList);
    // The two branches answer in different forms: getResourceInfo returns a reply with status and
    // message, while callClassFunc passes on whatever the named operation returned.
    if (!isTruthy(func)) return getResourceInfo(modelName, std::string(ALL_SLOT), list, true, items);
    logger().debug("%s call %s start.", modelName, func);
    return callClassFunc(modelName, func, items);
}

Value LibAdapter::libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                                      const Value& needList, const Items& items) {
    // The order of the checks decides the answer: an unsupported type on an unknown model yields
    // 404, and only a known model gets as far as the 400 for the type.
    if (!isTruthy(requestType)) return reply(400, "Request type can not be none.");
    if (!isTruthy(modelName) || modelRecord(modelName).is_null()) return reply(404, format(MODEL_NOT_FOUND, modelName));
    if (requestType == "GET") return libRESTfulGetInterface(modelName, needList, items);
    // START and STOP are turned down here, although libRequestInterface accepts them; they work
    // only for code that calls that function directly.
    if (requestType != "POST" && requestType != "PATCH" && requestType != "DELETE") {
        return reply(400, format(TYPE_NOT_SUPPORT, requestType));
    }
    return libRequestInterface(modelName, requestType, requestData, items);
}

Value LibAdapter::libRequestInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                                      const Items& items) {
    if (!isTruthy(requestType)) return reply(400, "Unsupported request type.");
    const Value record = modelRecord(modelName);
    if (record.is_null()) return reply(404, format(MODEL_NOT_FOUND, modelName));
    static constexpr std::array<std::string_view, 5> types{"POST", "PATCH", "DELETE", "START", "STOP"};
    if (!requestType.is_string() || std::find(types.begin(), types.end(), requestType.get_ref<const std::string&>()) ==
                                        types.end()) {
        return reply(400, format(TYPE_NOT_SUPPORT, requestType));
    }
    // The operation name is the request type in lower case plus a fixed ending, so "POST" calls
    // "postRequest". A collector class has to register its handlers under such names.
    std::string handler = requestType.get<std::string>();
    std::transform(handler.begin(), handler.end(), handler.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    handler += "Request";
    logger().info(log::unLimitedLog, "%s call %s function start.", modelName, handler);
    try {
        const ResultPair checked = CommonMethods::checkJsonData(requestData);
        if (checked.code != 0) return CommonMethods::getJsonErrorByArray(checked);
        const Function function = getFunction(classPathOf(record), handler);
        if (!function) return function.error;
        Value result;
        Value info;
        {
            // The handler leaves its answer in the instance, and getJsonInfo reads it from there.
            // Both happen under one hold of the call lock, or another call on the same instance
            // could replace the answer in between.
            std::lock_guard callLock(function.instance->callMutex());
            // Handlers take the body in the checked form only: an object or nothing.
            result = execFunc(*function.instance, *function.operation, 0, modelName, &checked.data, items);
            if (!isFailurePair(result)) info = function.instance->getJsonInfo();
        }
        if (isFailurePair(result)) {
            logger().error(log::unLimitedLog, "%s call %s function failed,  message:%s.", modelName, handler,
                           result.size() > 1 ? result[1] : Value());
            return CommonMethods::getJsonErrorByArray(result);
        }
        logger().info(log::unLimitedLog, "%s call %s function end.", modelName, handler);
        return reply(200, std::move(info));
    } catch (...) {
        const std::string text = errorText();
        logger().exception(log::unLimitedLog, "%s call %s function failed.", modelName, handler);
        return reply(500, text);
    }
}

Value LibAdapter::getResourceInfo(const Value& modelName, const std::string& funcKey, bool needList, bool needCache,
                                  const Items& items, int64_t CyclesTimes) {
    try {
        // One key serves both as the name of the kept collector and as the text in the log.
        // Building it inside the try turns a failure here into a 500 reply.
        const std::string key = getKeyName(modelName, items);
        const Value record = modelRecord(modelName);
        if (record.is_null()) return reply(500, format(MODEL_NOT_FOUND, modelName));
        // A missing or null cached value falls through to the collector. On a hit the added and
        // updated events for these items are dropped as well, since the caller is receiving the
        // resource now; removal events are left alone.
        if (needCache) {
            const CachedValue cached = getExistResource(modelName, getResourceKey(funcKey, needList), items);
            if (cached && !cached->is_null()) {
                logger().debug("%s get information from cache.%s", modelName, key);
                delEventResource(modelName, ResourceAdded, items);
                delEventResource(modelName, ResourceUpdated, items);
                return reply(200, *cached);
            }
        }
        // The name is put together from the key: "Health" calls "getHealthInfo". The last argument
        // keeps the collector only for reads that bypass the cache, so repeated timer cycles meet
        // the same instance and its state, while a cache miss works on a temporary one.
        const Function function = getFunction(classPathOf(record), "get" + funcKey + "Info", key, !needCache);
        if (!function) return function.error;
        Value result;
        Value message;
        {
            // The lock covers the call and the reading of its result, because a kept instance can
            // be in use by several threads at once.
            std::lock_guard callLock(function.instance->callMutex());
            result = execFunc(*function.instance, *function.operation, CyclesTimes, modelName, nullptr, items);
            if (!isFailurePair(result)) {
                message = needList ? function.instance->items() : function.instance->getJsonInfo();
            }
        }
        int64_t code = 0;
        if (isFailurePair(result, &code)) {
            // A 404 from the collector goes back to the caller without an error in the log; other
            // failure codes are logged first.
            if (code != 404) {
                logger().error("%s get information failed, message:%s.", modelName,
                               result.size() > 1 ? result[1] : Value());
            }
            return CommonMethods::getJsonErrorByArray(result);
        }
        // The fresh value is returned but not cached here. Storing it is up to libTimerInterface,
        // so a request that misses the cache leaves it unchanged.
        return reply(200, std::move(message));
    } catch (...) {
        const std::string text = errorText();
        logger().exception("%s get information failed.", modelName);
        return reply(500, text);
    }
}

// Failures come back as a two-element list such as [500, text], not as a status and message
// object. The error object of getFunction is converted to that form below.
Value LibAdapter::callClassFunc(const Value& modelName, const Value& funcName, const Items& items) {
    try {
        const Value record = modelRecord(modelName);
        if (record.is_null()) return Value::array({500, format(MODEL_NOT_FOUND, modelName)});
        const Function function = getFunction(classPathOf(record), toDisplayText(funcName));
        if (!function) {
            return Value::array({function.error.value("status", Value(500)), function.error.value("message", Value(""))});
        }
        std::lock_guard callLock(function.instance->callMutex());
        return execFunc(*function.instance, *function.operation, 0, modelName, nullptr, items);
    } catch (...) {
        const std::string text = errorText();
        logger().exception("%s execute failed.", modelName);
        return Value::array({500, text});
    }
}

Value LibAdapter::libTimerInterface(const Value& modelName, const std::string& funcKey, bool needList,
                                    const Value& pPath, const Value& cPath, const Items& items, int64_t CyclesTimes) {
    std::string key = funcKey;
    // A partial refresh needs a full record to merge into. While none is cached for these items,
    // the requested part is widened to the full record; list requests use the full operation too,
    // but their result goes to the list slot.
    if (needList || !getExistResource(modelName, ALL_SLOT, items)) key = std::string(ALL_SLOT);
    Value result = getResourceInfo(modelName, key, needList, false, items, CyclesTimes);
    // A failed read returns before the store, so the cache keeps its last good value and no change
    // event arises from the failure.
    if (!checkStatusIsOk(result)) return result;
    setResource(result["message"], modelName, getResourceKey(key, needList), true, pPath, cPath, items);
    return result;
}

void LibAdapter::initClassObjs(const std::string& classPath) {
    // Under mutex.
    ClassObj entry;
    // Splits at the last dot: "a.b.Disk" gives module "a.b" and class "Disk", and a path without a
    // dot has an empty module. The entry is stored even if the factory doesn't know the class, so
    // the lookup is not repeated.
    const size_t dot = classPath.rfind('.');
    entry.className = dot == std::string::npos ? classPath : classPath.substr(dot + 1);
    entry.modulePath = dot == std::string::npos ? std::string() : classPath.substr(0, dot);
    entry.collectorClass = CollectorFactory::find(classPath);
    state().classObjs.emplace(classPath, std::move(entry));
}

// Returns either an instance with its operation or a filled error, and doesn't throw for an
// unknown class or operation. Callers test the result before using it and can hand the error on as
// it is.
LibAdapter::Function LibAdapter::getFunction(const std::string& classPath, const std::string& operationName,
                                             const Value& key, bool keep) {
    Function function;
    try {
        bool firstUse = false;
        {
            std::unique_lock lock(state().mutex);
            auto it = state().classObjs.find(classPath);
            if (it == state().classObjs.end()) {
                initClassObjs(classPath);
                it = state().classObjs.find(classPath);
                firstUse = true;
            }
            ClassObj& entry = it->second;
            if (!entry.collectorClass) {
                // The answer for an unknown class depends on the call. The first one names just
                // the class if its module is known, or else throws and ends as "Function name" not
                // found; later ones report the full class path.
                if (!firstUse) {
                    function.error = reply(404, format(CLASS_NOT_FOUND, classPath));
                    return function;
                }
                if (!CollectorFactory::hasModule(entry.modulePath)) {
                    throw KeloException(format("No module named %r", entry.modulePath));
                }
                function.error = reply(404, format(CLASS_NOT_FOUND, entry.className));
                return function;
            }
            function.collectorClass = entry.collectorClass;
            // The instance is looked up and made under the state mutex, so two threads asking for
            // the same key get one shared collector and not two with separate state.
            if (keep && !key.is_null()) {
                const std::string keyText = toDisplayText(key);
                auto& kept = entry.instances[keyText];
                if (!kept) kept = entry.collectorClass->make();
                function.instance = kept;
            }
        }
        // An instance that is not kept belongs to this call alone, so it is made without holding
        // the mutex.
        if (!function.instance) function.instance = function.collectorClass->make();
        function.operation = function.collectorClass->operation(operationName);
    } catch (...) {
        // Clearing both members sends an exception into the same 404 path as an operation the
        // class doesn't have.
        logger().error("Failed to get function: %s", errorText());
        function.instance.reset();
        function.operation = nullptr;
    }
    if (!function) {
        function.instance.reset();
        function.error = reply(404, format(FUNCTION_NOT_FOUND, operationName));
    }
    return function;
}

// Runs the operation with the caller holding the instance's call lock, since it writes per-call
// settings into the instance. It also takes the state mutex through modelRecord, so the call lock
// must not be requested while holding that mutex.
Value LibAdapter::execFunc(Collector& instance, const Operation& operation, int64_t CyclesTimes,
                           const Value& modelName, const Value* requestData, const Items& items) {
    const Value record = modelRecord(modelName);
    const auto keys = record.is_object() ? record.find("keys") : record.end();
    // Set on every call, to an empty text if the record has no keys, so that a kept collector
    // doesn't carry over a value from an earlier call.
    instance.setLocalBdfKeys(record.is_object() && keys != record.end() && keys->is_string() ? keys->get<std::string>()
                                                                                           : std::string());
    instance.setLocalCyclesTimes(CyclesTimes);
    CallArgs args;
    // The body, if there is one, comes first and the items follow up to the first null: {"1",
    // null, "3", null} passes only "1". Items therefore have to be filled from the left.
    if (requestData) args.push_back(*requestData);
    for (const Value& item : items) {
        if (item.is_null()) break;
        args.push_back(item);
    }
    return operation(instance, args);
}

// Only looks up a kept collector and never makes one; null means that the model, its class entry
// or the instance for these items is absent.
std::shared_ptr<Collector> LibAdapter::getClassObjectByItems(const Value& modelName, const Items& items) {
    const Value record = modelRecord(modelName);
    const auto cls = record.is_object() ? record.find("class") : record.end();
    if (!record.is_object() || cls == record.end() || !cls->is_string()) return nullptr;
    const std::string key = getKeyName(modelName, items);
    std::lock_guard lock(state().mutex);
    const auto entry = state().classObjs.find(cls->get<std::string>());
    if (entry == state().classObjs.end()) return nullptr;
    const auto kept = entry->second.instances.find(key);
    return kept == entry->second.instances.end() ? nullptr : kept->second;
}

void LibAdapter::deleteClassObjectByItems(const Value& modelName, const Items& items) {
    const Value record = modelRecord(modelName);
    const auto cls = record.is_object() ? record.find("class") : record.end();
    if (!record.is_object() || cls == record.end() || !cls->is_string()) return;
    const std::string key = getKeyName(modelName, items);
    std::shared_ptr<Collector> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state().mutex);
    const auto entry = state().classObjs.find(cls->get<std::string>());
    if (entry == state().classObjs.end()) return;
    const auto kept = entry->second.instances.find(key);
    if (kept == entry->second.instances.end()) return;
    // Only the map's reference is given up. A call still running on this collector holds its own
    // shared pointer, so the object lives until that call is done.
    dropped = std::move(kept->second);
    entry->second.instances.erase(kept);
}

// ================================================================ cache

LibAdapter::CachedValue LibAdapter::getExistResource(const Value& modelName, std::string_view slot,
                                                     const Items& items) {
    // The result is a shared pointer to a const value, so a reader can go on using it after the
    // lock is released, even while setResource puts a new value in the slot.
    ModelCache* cache = modelCache(modelName);
    if (!cache) return nullptr;
    try {
        const std::string key = getKeyName(modelName, items);
        std::lock_guard lock(cache->lock);
        const auto resource = cache->resources.find(key);
        if (resource == cache->resources.end()) return nullptr;
        const auto value = resource->second.find(slot);
        return value == resource->second.end() ? nullptr : value->second;
    } catch (...) {
        logger().exception("Failed to get exist resource.");
        return nullptr;
    }
}

void LibAdapter::setResource(Value value, const Value& modelName, std::string_view slot, bool sendEvent,
                             const Value& pPath, const Value& cPath, const Items& items) {
    ModelCache* cache = modelCache(modelName);
    if (!cache) return;
    const bool functionSlot = slot != ALL_SLOT && slot != ITEMS_SLOT;
    // Events are reported for the parent model if pPath names one, otherwise for the model itself.
    // The cached values below still go under the model's own name.
    const Value eventModel = isTruthy(pPath) ? pPath : modelName;
    const bool mergeHere = eventModel == modelName;
    const bool listValue = value.is_array();

    Change change;
    bool compared = false;
    // A failed comparison must not stop the new value from being stored. The exception is held
    // here and logged once the lock is released, and no event is sent for that change.
    std::exception_ptr compareFailure;
    // The model's own full record as the comparison leaves it: sorted where
    // it was the old value, with the changed members merged in.
    Value ownAll;
    try {
        const std::string key = getKeyName(modelName, items);
        std::lock_guard lock(cache->lock);
        auto& slots = cache->resources[key];
        const auto oldIt = slots.find(slot);
        const CachedValue old = oldIt == slots.end() ? nullptr : oldIt->second;
        CachedValue all;
        // Only a partial slot looks at the full record. For the full and list slots this stays
        // null, so ownAll stays null too and can't overwrite the value stored below.
        if (functionSlot) {
            const auto allIt = slots.find(ALL_SLOT);
            if (allIt != slots.end()) all = allIt->second;
        }
        // The comparison sorts the lists it compares member by member and
        // writes the changes into its copy of the old record, so what is
        // stored below is what a reader would have seen had the cached values
        // been sorted and merged in place.
        if (sendEvent) {
            try {
                bool oldIsAll = false;
                Value oldCopy;
                if (old && !old->is_null()) {
                    // The comparison changes what it is given, while the cached value is const and
                    // may be in a reader's hands, so it works on a copy.
                    oldCopy = *old;
                } else if (all && !all->is_null()) {
                    oldCopy = *all;
                    oldIsAll = true;
                }
                change = checkResources(oldCopy, value, oldIsAll);
                compared = true;
                if (!listValue) {
                    // If the old value was the full record, the payload of a change is already the
                    // merged record, and without a change the sorted copy is kept. If the part had
                    // its own old value, the payload holds changes that still need merging into
                    // the full record.
                    if (oldIsAll && oldCopy.is_object()) ownAll = change.state == 1 ? change.payload : oldCopy;
                    else if (change.state == 1 && all) ownAll = replaceChangeAttributes(*all, change.payload);
                }
            } catch (...) {
                compareFailure = std::current_exception();
            }
        }
        // The value is moved into the cache here, so the comparison has to come before this line
        // and nothing after it may read value.
        slots[std::string(slot)] = std::make_shared<const Value>(std::move(value));
        if (!ownAll.is_null()) slots[std::string(ALL_SLOT)] = std::make_shared<const Value>(ownAll);
    } catch (...) {
        logger().exception("Failed to set resource.");
        return;
    }
    if (compareFailure) {
        try {
            std::rethrow_exception(compareFailure);
        } catch (...) {
            logger().exception("Failed to generate event.");
        }
        return;
    }
    // A call with sendEvent off ends here after storing. The nested call further down relies on
    // this to update the parent without sending a second event.
    if (!compared || change.state != 1) return;

    // The events of the change (the comparison above was their first step).
    try {
        if (listValue) {
            // For lists the payload holds the removed ids first and the added ones second: [["1"],
            // ["3"]] reports "3" as added, then drops "1" and reports it as removed.
            const Value& removed = change.payload[0];
            const Value& added = change.payload[1];
            for (const Value& id : added) {
                logger().info(log::unLimitedLog, "%s has changed, add source:%s.", modelName, id);
                sendEventRequest(eventModel, ResourceAdded, id, items);
            }
            for (const Value& id : removed) {
                logger().info(log::unLimitedLog, "%s has changed, remove source:%s.", modelName, id);
                // The cached data of the child models and of the member itself goes before the
                // removal is reported, so a read prompted by the event doesn't find the old entry.
                deleteResource(cPath, id, items);
                deleteResource(modelName, id, items);
                sendEventRequest(eventModel, ResourceRemoved, id, items);
            }
            return;
        }
        logger().info(log::unLimitedLog, "%s resource[%s,%s] has changed, update source:%s.", modelName, items[0],
                      items[1], change.payload);
        // The parent model gets the same full record under these items. The model's own lock has
        // been released by now, so two model locks are never held together here.
        if (!mergeHere && !ownAll.is_null()) {
            setResource(std::move(ownAll), eventModel, ALL_SLOT, false, nullptr, nullptr, items);
        }
        sendEventRequest(eventModel, ResourceUpdated, nullptr, items);
    } catch (...) {
        logger().exception("Failed to generate event.");
    }
}

LibAdapter::CachedValue LibAdapter::getKELOResourcesValue(const Value& params) {
    if (!params.is_string()) return nullptr;
    // Expects the model and the slot separated by a comma, as in "Disk,Health". Further parts are
    // ignored, and a text without a comma gives null.
    const std::vector<std::string> parts = splitText(params.get<std::string>(), ',');
    if (parts.size() < 2) return nullptr;
    return getExistResource(parts[0], parts[1]);
}

std::string LibAdapter::getResourceKey(const std::string& funcKey, bool needList) {
    return needList ? std::string(ITEMS_SLOT) : funcKey;
}

// Null items are written as "None", so the key has a place for each of the four: "Disk" with only
// "1" gives "Disk_1_None_None_None". Cache entries and kept collectors share this form, which lets
// deleteResource find both.
std::string LibAdapter::getKeyName(const Value& modelName, const Items& items) {
    if (modelName == CHAR_DEVICE) return std::string(CHAR_DEVICE_KEY);
    std::string key = toDisplayText(modelName);
    for (const Value& item : items) {
        key += '_';
        key += item.is_null() ? std::string("None") : toDisplayText(item);
    }
    return key;
}

bool LibAdapter::checkStatusIsOk(const Value& reply) {
    if (!reply.is_object()) return false;
    const auto status = reply.find("status");
    // Only an integer 200 counts. A reply without a status, or with one of another type, is a
    // failure, so libTimerInterface doesn't store its message.
    return status != reply.end() && status->is_number_integer() && status->get<int64_t>() == 200;
}

// ================================================================ timer bookkeeping

LibAdapter::Timers LibAdapter::getKeloTimers() {
    std::lock_guard lock(state().timersMutex);
    return state().keloTimers;
}

void LibAdapter::setKeloTimers(Timers timers) {
    // Declared outside the locked block so that the replaced timers are destroyed after
    // timersMutex is released; a timer thread waiting for that mutex could otherwise never be
    // joined.
    Timers previous;
    {
        std::lock_guard lock(state().timersMutex);
        previous.swap(state().keloTimers);
        state().keloTimers = std::move(timers);
    }
}

int LibAdapter::getTimerRunningState() { return state().timerRunningState.load(); }

void LibAdapter::setTimerRunningState(int runningState) { state().timerRunningState.store(runningState); }

// ================================================================ cache members dropped by an event

void LibAdapter::deleteResource(const Value& cPath, const Value& id, const Items& items) {
    if (!isTruthy(cPath) || !cPath.is_string()) return;
    Items memberItems = items;
    // With all four items in use there is no place for the member's id, so nothing is removed.
    if (!withIdInFirstAbsent(memberItems, id)) return;
    // The path may name several models: "Port;Fan" with id "7" and items {"1", null, null, null}
    // removes "Port_1_7_None_None" and "Fan_1_7_None_None".
    for (const std::string& model : splitText(cPath.get<std::string>(), ';')) {
        // Each model has its own try, so a failure in one doesn't keep the rest from being
        // cleared.
        try {
            if (ModelCache* cache = modelCache(model)) {
                const std::string key = getKeyName(model, memberItems);
                // This lock ends with the block, before deleteClassObjectByItems takes the state
                // mutex. Holding both would reverse the order used in initResources.
                std::lock_guard lock(cache->lock);
                cache->resources.erase(key);
            }
            // The kept collector goes along with the cached values, so a member that returns later
            // with the same id starts without the old one's state.
            deleteClassObjectByItems(model, memberItems);
            logger().debug("%s remove source:%s.", model, id);
        } catch (...) {
            logger().debug("%s remove source:%s failed.", model, id);
        }
    }
}

}  // namespace kelo
