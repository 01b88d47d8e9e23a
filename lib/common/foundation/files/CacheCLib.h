// Binding to the native shared-memory cache (libagentutil): read, write and
// delete one record by key. Every call looks for lib64/libagentutil.so under
// the install root; without it each call answers SO_NOT_EXIST.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <string>
#include <utility>

namespace kelo::CacheCLib {

// The binding's own answer when the native library file is missing.
constexpr int SO_NOT_EXIST = -2;
constexpr size_t SHM_PARA_LEN = 128;
constexpr size_t SHARED_SIZE = 2048;

// The record a read fills (the native library's layout).
struct CacheContentSt {
    int32_t data_size = 0;
    int64_t expire_time = 0;
    char cache_key[SHM_PARA_LEN] = {};
    char data[SHARED_SIZE] = {};
};
static_assert(sizeof(CacheContentSt) == 2192, "native record layout");

// The key of the debug-level entry every process reads.
inline constexpr const char* CACHE_DEBUG_KEY = "kelo_debug";
inline constexpr const char* AGENT_UTIL_LIBRARY = "lib64/libagentutil.so";

// The loaded native library (a dlopen handle), or nullptr when its file is
// not under the install root or does not load.
void* getCacheSo();

// [native code, record]; [SO_NOT_EXIST, empty record] without the library.
// Code 0 means found.
std::pair<int, CacheContentSt> libReadCacheData(const std::string& cacheKey);
// Stores data under the key for expireTime seconds; the native code.
int libWriteCacheData(const std::string& cacheKey, const std::string& cacheData, int64_t expireTime);
// Removes the key's record; the native code.
int libDeleteCacheData(const std::string& cacheKey);

// For processes that do not run as root: the collector service's answer to
// "getLogCacheInfo" over the request channel (the entry's text, an empty
// text, or the client's error reply). Null while no channel client is set.
Value rfRPCObtainCache(const std::string& key);

// The entry text of a read record: the bytes up to the first zero byte,
// without bytes of 128 or more, trimmed of blanks at both ends.
std::string cacheDataText(const CacheContentSt& record);

}  // namespace kelo::CacheCLib
