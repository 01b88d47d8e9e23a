/*
 * Releases a lock by deleting its cache entry, ignoring the result.
 */
#include "lib/common/foundation/files/Lock.h"

#include "lib/common/foundation/files/CacheCLib.h"

namespace kelo {

void Lock::release(const std::string& keyName) { (void)CacheCLib::libDeleteCacheData(keyName); }

}  // namespace kelo
