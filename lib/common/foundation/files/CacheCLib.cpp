/*
 * Calls the native cache library through symbols looked up at run time. Each read, write or delete
 * takes one mutex, finds or loads the library, resolves its function and calls it with the mutex
 * still held. A missing file, failed load or missing symbol gives SO_NOT_EXIST in place of a
 * native code. The channel request and the text clean-up at the end use neither the mutex nor the
 * library.
 */
#include "lib/common/foundation/files/CacheCLib.h"

#include "lib/common/foundation/files/ChannelCaller.h"
#include "lib/common/foundation/files/InstallRoot.h"

#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace kelo::CacheCLib {
namespace {

// The 4-byte size is padded to 8, the time ends at 16, the 128-byte key at 144 and the 2048-byte
// data at 2192. The native code fills this memory directly, so a shifted field would be misread.
static_assert(offsetof(CacheContentSt, expire_time) == 8 && offsetof(CacheContentSt, cache_key) == 16 &&
                  offsetof(CacheContentSt, data) == 144,
              "native record layout");

using WriteFn = int (*)(const char*, const char*, int32_t, int64_t);
using ReadFn = int (*)(const char*, CacheContentSt*);
using DeleteFn = int (*)(const char*);

// One lock for the library on this side: the native cache takes none
// inside a process.
std::mutex libraryMutex;
// Loaded libraries by path; a library stays loaded once it was, since the
// loader would hand back the same handle anyway.
std::map<std::string, void*>& loaded() {
    // Allocated once and never freed, so the map stays usable while static objects are being
    // destroyed.
    static auto* handles = new std::map<std::string, void*>;
    return *handles;
}

// The caller must hold libraryMutex. The file is checked before the stored handles, so a library
// whose file has gone counts as missing even if it is loaded. A failed load is not stored, and the
// next call tries again.
void* loadLocked() {
    const std::string path = installPath(AGENT_UTIL_LIBRARY);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto& handles = loaded();
    if (const auto it = handles.find(path); it != handles.end()) return it->second;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) handles.emplace(path, handle);
    return handle;
}

template <class Fn>
Fn symbol(void* handle, const char* name) {
    return handle ? reinterpret_cast<Fn>(::dlsym(handle, name)) : nullptr;
}

}  // namespace

void* getCacheSo() {
    std::lock_guard lock(libraryMutex);
    return loadLocked();
}

std::pair<int, CacheContentSt> libReadCacheData(const std::string& cacheKey) {
    std::lock_guard lock(libraryMutex);
    const auto read = symbol<ReadFn>(loadLocked(), "read_cache_data");
    CacheContentSt record{};
    if (!read) return {SO_NOT_EXIST, record};
    const int code = read(cacheKey.c_str(), &record);
    // The native side writes zero-terminated texts; make sure of it here.
    record.cache_key[SHM_PARA_LEN - 1] = '\0';
    // Without this last zero, a completely filled field would let string functions run past its
    // end.
    record.data[SHARED_SIZE - 1] = '\0';
    return {code, record};
}

int libWriteCacheData(const std::string& cacheKey, const std::string& cacheData, int64_t expireTime) {
    std::lock_guard lock(libraryMutex);
    const auto write = symbol<WriteFn>(loadLocked(), "write_cache_data");
    if (!write) return SO_NOT_EXIST;
    return write(cacheKey.c_str(), cacheData.c_str(), static_cast<int32_t>(cacheData.size()), expireTime);
}

int libDeleteCacheData(const std::string& cacheKey) {
    std::lock_guard lock(libraryMutex);
    const auto remove = symbol<DeleteFn>(loadLocked(), "delete_cache_data");
    if (!remove) return SO_NOT_EXIST;
    return remove(cacheKey.c_str());
}

Value rfRPCObtainCache(const std::string& /*key*/) {
    // The collector service knows only the one entry; the key is implied.
    const auto caller = channelCaller();
    if (!caller) return Value();
    return caller->callMethod("getLogCacheInfo");
}

std::string cacheDataText(const CacheContentSt& record) {
    std::string text;
    for (size_t i = 0; i < SHARED_SIZE && record.data[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(record.data[i]);
        // Dropping these bytes removes multi-byte UTF-8 characters whole, since each of their
        // bytes is 128 or more.
        if (byte < 128) text += static_cast<char>(byte);
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace kelo::CacheCLib
