#include "lib/common/foundation/files/DataCache.h"

#include "lib/common/foundation/values/ErrorCode.h"

#include <atomic>
#include <map>
#include <mutex>

namespace kelo {
namespace {
using Codes = BussinessErrorCode::DataCacheErrorCode;

struct Entry {
    std::any content;
    int weight = DataCache::DEFAULT_OPERA_TIMES;
};

// Made on first use, so callers running during static start-up find them.
std::recursive_mutex& cacheLock() {
    static std::recursive_mutex lock;
    return lock;
}
std::map<std::string, Entry>& cacheEntries() {
    static std::map<std::string, Entry> entries;
    return entries;
}
std::atomic<Clock*> testClock{nullptr};

// One counted use: eviction when full, the optional store, the weight.
// cacheLock is held.
void countUse(const std::string& key, std::any* content) {
    auto& entries = cacheEntries();
    if (entries.size() >= DataCache::QUEUE_LEN) {
        // Lowest weight goes; among equal weights the key that sorts first
        // (the map's order), so eviction never depends on insertion history.
        auto victim = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->second.weight < victim->second.weight) victim = it;
        entries.erase(victim);
    }
    if (content) {
        auto [it, inserted] = entries.try_emplace(key);
        it->second.content = std::move(*content);
        if (!inserted) ++it->second.weight;
        return;
    }
    if (auto it = entries.find(key); it != entries.end()) ++it->second.weight;
}

}  // namespace

std::pair<int, std::any> DataCache::readData(const std::string& key, std::chrono::milliseconds sleepTime) {
    std::any found;
    try {
        std::lock_guard lock(cacheLock());
        auto& entries = cacheEntries();
        const auto it = entries.find(key);
        if (it == entries.end() || !it->second.content.has_value()) return {Codes::RET_NO_DATA, {}};
        found = it->second.content;
        countUse(key, nullptr);
    } catch (...) {
        return {Codes::RET_INTERNAL_ERROR, {}};
    }
    // The pause is part of the cache's contract with its callers; it happens
    // outside the lock so other readers are not held up.
    if (sleepTime.count() > 0) {
        Clock* c = testClock.load();
        (c ? *c : Clock::real()).sleepFor(sleepTime);
    }
    return {Codes::RET_OK, std::move(found)};
}

std::pair<int, std::string> DataCache::setData(const std::string& key, std::any content) {
    try {
        std::lock_guard lock(cacheLock());
        countUse(key, &content);
        return {Codes::RET_OK, std::string(Codes::RET_OK_MSG)};
    } catch (...) {
        return {Codes::RET_INTERNAL_ERROR, std::string(Codes::RET_INTERNAL_ERROR_MSG)};
    }
}

size_t DataCache::size() {
    std::lock_guard lock(cacheLock());
    return cacheEntries().size();
}

int DataCache::weightOf(const std::string& key) {
    std::lock_guard lock(cacheLock());
    const auto it = cacheEntries().find(key);
    return it == cacheEntries().end() ? 0 : it->second.weight;
}

void DataCache::clear() {
    std::lock_guard lock(cacheLock());
    cacheEntries().clear();
}

void DataCache::setClockForTest(Clock* c) { testClock.store(c); }

}  // namespace kelo
