/*
 * Releases a named lock by deleting its cache record, ignoring the result.
 */
#include "lib/common/foundation/Lock.h"

#include "lib/common/foundation/CacheCLib.h"

namespace kelo {

void Lock::release(const std::string& keyName) { (void)CacheCLib::libDeleteCacheData(keyName); }

}  // namespace kelo
