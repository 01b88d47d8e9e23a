#include "lib/common/foundation/files/ReadWriteLock.h"

namespace kelo {

void ReadWriteLock::acquireRead() {
    std::lock_guard lock(_readLock);
    // Later readers queue on _readLock while the first waits for a writer.
    if (++readers_ == 1) _writeLock.acquire();
}

void ReadWriteLock::releaseRead() {
    std::lock_guard lock(_readLock);
    if (--readers_ == 0) _writeLock.release();
}

void ReadWriteLock::acquireWrite() { _writeLock.acquire(); }

void ReadWriteLock::releaseWrite() { _writeLock.release(); }

}  // namespace kelo
