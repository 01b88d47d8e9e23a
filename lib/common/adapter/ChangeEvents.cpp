// The change events of the model registry: the comparison of a stored
// value with its successor, the push of an event to the BMC and the queue
// of events to retry, beside the registry and the cache (LibAdapter.cpp).
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/adapter/RegistryState.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>

namespace kelo {

using namespace registry;

namespace {

// --- Value comparison ------------------------------------------------------

// null, false, zero, empty text, list or record.
bool isEmptyValue(const Value& value) { return !isTruthy(value); }

// Strict whole-value equality: 1 and 1.0 differ, false and 0 differ, record
// members compare regardless of order.
bool sameValue(const Value& a, const Value& b) {
    // The JSON library stores signed and unsigned integers as different types, so the same 5 may
    // carry either one. Integers are therefore compared before the type test, which would call
    // them different.
    const bool aInt = a.is_number_integer(), bInt = b.is_number_integer();
    if (aInt && bInt) {
        if (a.is_number_unsigned() || b.is_number_unsigned()) return a == b;
        return a.get<int64_t>() == b.get<int64_t>();
    }
    if (a.type() != b.type()) {
        return false;
    }
    // Lists and records are walked member by member because the library's own comparison treats 1
    // and 1.0 as equal, also deep inside a container.
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding every name of one record in the other proves that both have
        // the same names.
        if (a.size() != b.size()) return false;
        for (const auto& [name, value] : a.items()) {
            const auto it = b.find(name);
            if (it == b.end() || !sameValue(value, *it)) return false;
        }
        return true;
    }
    return a == b;
}

// The bytes of a member compared as text: a text itself, null as null, any
// other value in its text form.
std::optional<std::string> textBytes(const Value& value) {
    // Null stays apart from the empty text, so a change from null to "" counts as a change.
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return toDisplayText(value);
}

// --- Event push ------------------------------------------------------------

bool pushEvent(const std::string& modelName, std::string_view eventType, const Items& items) {
    std::shared_ptr<EventReport> report;
    {
        // The pointer is copied under the lock and used after it is released. The report stays
        // alive during the push, and a slow push does not hold up other users of the lock.
        std::lock_guard lock(state().reportMutex);
        report = state().eventReport;
    }
    // Without a report the event counts as not accepted, and sendEventRequest then queues it.
    if (!report) return false;
    return report->restEventReportInterface(modelName, std::string(eventType), items);
}

}  // namespace

// ================================================================ change events

LibAdapter::Change LibAdapter::checkResources(Value& oldValue, Value& newValue, bool oldIsAll) {
    // State 1 means changed, 0 unchanged and -1 a new value of unusable type. For lists the second
    // part is the pair [removed, added]; a first list therefore comes back as [[], list].
    if (oldValue.is_null() && !oldIsAll) {
        if (newValue.is_array()) return {1, Value::array({Value::array(), newValue})};
        if (newValue.is_object()) return {1, newValue};
        return {0, newValue};
    }
    if (newValue.is_null()) return {0, ""};
    if (newValue.is_array()) {
        if (!oldValue.is_array()) return {1, Value::array({Value::array(), newValue})};
        // Sets make order and duplicates irrelevant. Old ["a","b"] against new ["b","c"] gives
        // [["a"],["c"]].
        const std::set<Value> oldIds(oldValue.begin(), oldValue.end());
        const std::set<Value> newIds(newValue.begin(), newValue.end());
        if (oldIds == newIds) return {0, ""};
        Value removed = Value::array();
        Value added = Value::array();
        for (const Value& id : oldIds)
            if (!newIds.contains(id)) removed.push_back(id);
        for (const Value& id : newIds)
            if (!oldIds.contains(id)) added.push_back(id);
        return {1, Value::array({std::move(removed), std::move(added)})};
    }
    if (newValue.is_object()) {
        if (!oldValue.is_object()) return {1, newValue};
        // Goes to checkDict even when both are equal, because the caller is then given the whole
        // merged record and not an empty text.
        if (oldIsAll) return checkDict(oldValue, newValue, true);
        // Only a quick way out for equal records. A strict difference may still end as unchanged:
        // old {a:1,b:2} against new {a:1} differs here, yet checkDict finds nothing to report.
        if (!sameValue(oldValue, newValue)) return checkDict(oldValue, newValue, false);
        return {0, ""};
    }
    return {-1, "Error resource type."};
}

// Walks the members of the new record only, so one missing from it is not treated as removed.
// Changed members are also written into oldRecord, which means the caller's old value is modified.
LibAdapter::Change LibAdapter::checkDict(Value& oldRecord, Value& newRecord, bool oldIsAll) {
    Value changes = Value::object();
    bool changed = false;
    for (auto& [name, newMember] : newRecord.items()) {
        const auto oldIt = oldRecord.find(name);
        // An absent member compares as null.
        Value absent;
        Value& oldMember = oldIt == oldRecord.end() ? absent : *oldIt;
        bool memberChanged = false;
        // With oldIsAll a null in the new record leaves the old member as it is. Otherwise null is
        // unchanged only against null, and null over "x" goes on to count as a change.
        if (newMember.is_null() && (oldIsAll || oldMember.is_null())) {
            // Settles cases such as "" against "x" before the typed comparisons. Two empty values
            // go on, so null against "" is still told apart below.
            memberChanged = false;
        } else if (isEmptyValue(oldMember) != isEmptyValue(newMember)) {
            memberChanged = true;
        } else if (oldMember.is_array() && newMember.is_array()) {
            memberChanged = checkList(oldMember, newMember).state == 1;
        } else if (oldMember.is_object() && newMember.is_object()) {
            memberChanged = checkDict(oldMember, newMember, oldIsAll).state == 1;
        } else if (oldMember.is_string() || newMember.is_string()) {
            // One text is enough to choose this branch; the other side is then compared in its
            // text form.
            memberChanged = textBytes(oldMember) != textBytes(newMember);
        } else {
            // What is left, such as numbers, booleans and unlike types, is compared in printed
            // form.
            memberChanged = toPrintedText(oldMember) != toPrintedText(newMember);
        }
        if (memberChanged) {
            changed = true;
            // The whole member is taken over, not its inner difference: with old {a:{x:1,y:2}} and
            // new {a:{x:1,y:3}}, changes holds a as {x:1,y:3}.
            oldRecord[name] = newMember;
            changes[name] = newMember;
        }
    }
    // With oldIsAll the caller gets the full record with the changes merged in, otherwise just the
    // changed members.
    if (oldIsAll) return {changed ? 1 : 0, oldRecord};
    return {changed ? 1 : 0, std::move(changes)};
}

LibAdapter::Change LibAdapter::checkList(Value& oldList, Value& newList) {
    // Unlike the set comparison in checkResources, duplicates count here: ["a","a"] against ["a"]
    // is a change.
    if (oldList.size() != newList.size()) return {1, newList};
    // Both lists are reordered in place, so the pairs below line up whatever order the values came
    // in, and the caller's lists stay reordered.
    CommonMethods::listSort(oldList);
    CommonMethods::listSort(newList);
    for (size_t i = 0; i < oldList.size(); ++i) {
        Value& a = oldList[i];
        Value& b = newList[i];
        bool differs = false;
        // Nested elements use the same rules. checkDict may write into the old element while
        // comparing, so oldList must not be relied on as untouched afterwards.
        if (a.is_array() && b.is_array()) differs = checkList(a, b).state == 1;
        else if (a.is_object() && b.is_object()) differs = checkDict(a, b, false).state == 1;
        else differs = toPrintedText(a) != toPrintedText(b);
        if (differs) return {1, newList};
    }
    return {0, oldList};
}

Value LibAdapter::replaceChangeAttributes(const Value& full, const Value& changes) {
    if (!full.is_object() || !changes.is_object()) return nullptr;
    Value merged = full;
    // Replaces top-level members whole, which fits the whole members checkDict reports. Changes
    // {b:{x:3}} over {b:{x:1,y:2}} leaves b as {x:3}.
    for (const auto& [name, value] : changes.items()) merged[name] = value;
    return merged;
}

void LibAdapter::sendEventRequest(const Value& modelName, std::string_view eventType, const Value& changeID,
                                  const Items& items) {
    try {
        Items eventItems = items;
        // When the identifier cannot be placed among the items, the event is neither sent nor
        // queued.
        if (!changeID.is_null() && !withIdInFirstAbsent(eventItems, changeID)) return;
        if (eventType == ResourceAdded) {
            // An addition is announced only after its resource has been read. If the read fails,
            // the event is queued with count 1, and checkEventResourcesDict holds it back until
            // the cache has the key.
            Value result = getResourceInfo(modelName, std::string(ALL_SLOT), false, false, eventItems);
            if (!checkStatusIsOk(result)) {
                addEventResource(modelName, eventType, eventItems, 1);
                return;
            }
            setResource(std::move(result["message"]), modelName, ALL_SLOT, false, nullptr, nullptr, eventItems);
        }
        const bool accepted = pushEvent(toDisplayText(modelName), eventType, eventItems);
        // Only an accepted removal is finished here. Accepted additions and updates are queued as
        // well, with count 0, and are pushed again by later passes.
        if (accepted && eventType == ResourceRemoved) return;
        addEventResource(modelName, eventType, eventItems, 0);
    } catch (...) {
        logger().exception("Failed to send event.");
    }
}

void LibAdapter::addEventResource(const Value& modelName, std::string_view eventType, const Items& items, int count) {
    const std::string key = getKeyName(modelName, items);
    {
        std::lock_guard lock(state().eventResourcesLock);
        auto& queue = state().eventResourcesDict;
        // An entry with the same type and key is overwritten, so its count starts afresh.
        queue[std::string(eventType)][key] = EventEntry{itemList(modelName, items), count};
        // The resource exists again, so a removal still queued under the same key must not be sent
        // after this event.
        if (eventType == ResourceAdded || eventType == ResourceUpdated) {
            const auto removed = queue.find(ResourceRemoved);
            if (removed != queue.end()) removed->second.erase(key);
        }
    }
    logger().debug("Add event resource:[%s, %s].", eventType, key);
}

void LibAdapter::delEventResource(const Value& modelName, std::string_view eventType, const Items& items) {
    const std::string key = getKeyName(modelName, items);
    bool dropped = false;
    {
        std::lock_guard lock(state().eventResourcesLock);
        auto& queue = state().eventResourcesDict;
        const auto type = queue.find(eventType);
        // erase returns the number of entries removed, so the log line appears only if something
        // was really dropped.
        if (type != queue.end()) dropped = type->second.erase(key) > 0;
    }
    if (dropped) logger().debug("Delete event resource:[%s, %s].", eventType, key);
}

void LibAdapter::setEventResourceCount(std::string_view eventType, const std::string& key, int count) {
    try {
        std::lock_guard lock(state().eventResourcesLock);
        auto& queue = state().eventResourcesDict;
        const auto type = queue.find(eventType);
        if (type == queue.end()) return;
        const auto entry = type->second.find(key);
        // Changes an existing entry but creates none, so an event deleted while it was being
        // pushed does not come back.
        if (entry != type->second.end()) entry->second.count = count;
    } catch (...) {
        logger().exception("Failed to set event resource count.");
    }
}

Value LibAdapter::getEventResourcesDict() {
    Value dict = Value::object();
    // The whole copy is built under the lock, so the caller can push from it without holding the
    // queue.
    std::lock_guard lock(state().eventResourcesLock);
    for (const auto& [type, entries] : state().eventResourcesDict) {
        Value& typeEntries = dict[type] = Value::object();
        for (const auto& [key, entry] : entries) typeEntries[key] = Value{{"item", entry.item}, {"count", entry.count}};
    }
    return dict;
}

void LibAdapter::checkEventResourcesDict() {
    // Nothing is resent until the subscription count has reached 2.
    if (getTarnEventSubscribeSuccCount() < 2) return;
    // Works on a snapshot because the sending below changes the queue through functions that take
    // its lock themselves.
    const Value copy = getEventResourcesDict();
    const auto entriesOf = [&](std::string_view type) {
        const auto it = copy.find(type);
        return it == copy.end() ? Value::object() : *it;
    };
    const auto pause = [] { clock().sleepFor(std::chrono::milliseconds(500)); };

    // Removals go out first, then additions, then updates. Each group that was not empty is
    // followed by a pause of half a second.
    const Value removed = entriesOf(ResourceRemoved);
    for (const auto& [key, entry] : removed.items()) sendEventResourcesDict(ResourceRemoved, entry, key);
    if (!removed.empty()) pause();

    const Value added = entriesOf(ResourceAdded);
    for (const auto& [key, entry] : added.items()) {
        // An addition waits, uncounted, until its resource is in the cache.
        const Value& item = entry["item"];
        // Element 0 of an item is the model name, and the four resource items follow it.
        ModelCache* cache = modelCache(item[0]);
        if (!cache) continue;
        bool cached = false;
        {
            std::lock_guard lock(cache->lock);
            cached = cache->resources.contains(key);
        }
        if (cached) sendEventResourcesDict(ResourceAdded, entry, key);
    }
    if (!added.empty()) pause();

    const Value updated = entriesOf(ResourceUpdated);
    for (const auto& [key, entry] : updated.items()) sendEventResourcesDict(ResourceUpdated, entry, key);
    if (!updated.empty()) pause();
}

void LibAdapter::sendEventResourcesDict(std::string_view eventType, const Value& entry, const std::string& key) {
    const int count = entry.value("count", 0);
    // A fresh entry sits out one pass. From count 0 the passes run: set to 1, push and set to 2,
    // push and set to 3, push and set to 4, drop. That makes three pushes at most.
    if (count == 0) {
        setEventResourceCount(eventType, key, 1);
        return;
    }
    const Value& item = entry["item"];
    const Items items{item[1], item[2], item[3], item[4]};
    if (count > 3) {
        logger().info("Resource:[%s,%s] try more than 3 times, dropped it.", eventType, key);
        delEventResource(item[0], eventType, items);
        return;
    }
    const bool accepted = pushEvent(toDisplayText(item[0]), eventType, items);
    logger().debug("Resource:%s event report result:%s.", key, accepted);
    // Acceptance ends only a removal. An accepted addition or update keeps counting up until it is
    // dropped at the limit or deleted through delEventResource.
    if (accepted && eventType == ResourceRemoved) {
        delEventResource(item[0], eventType, items);
        return;
    }
    setEventResourceCount(eventType, key, count + 1);
}

}  // namespace kelo
