#include "lib/common/foundation/CacheCLib.h"

namespace kelo::CacheCLib {

// Until the native library is bound, every process behaves as one whose
// library file is missing: entries read as absent, writes and deletes fail.
std::pair<int, CacheContentSt> libReadCacheData(const std::string&) { return {SO_NOT_EXIST, CacheContentSt{}}; }

int libWriteCacheData(const std::string&, const std::string&, int64_t) { return SO_NOT_EXIST; }

int libDeleteCacheData(const std::string&) { return SO_NOT_EXIST; }

}  // namespace kelo::CacheCLib
