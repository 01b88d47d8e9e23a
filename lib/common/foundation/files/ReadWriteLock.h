// Many readers or one writer. The writer permit is taken by the first reader
// in and given back by the last one out, which may be another thread, so it
// is a one-permit semaphore, not a mutex. Not re-entrant in either mode.
#pragma once

#include <mutex>
#include <semaphore>

namespace kelo {

class ReadWriteLock {
public:
    void acquireRead();
    void releaseRead();
    void acquireWrite();
    void releaseWrite();

private:
    int readers_ = 0;
    std::mutex _readLock;
    std::binary_semaphore _writeLock{1};
};

}  // namespace kelo
