// Removes, at the end of a test, the shared-memory cache that the native
// library made for the programs of one install root's bin folder (its
// segment and its lock semaphore), so no test leaves a set in ipcs behind.
#pragma once

#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace kelo::test {

class CacheSegments {
public:
    explicit CacheSegments(std::string bin) : bin_(std::move(bin)) {}
    ~CacheSegments() {
        removeSegment(bin_);
        removeLock(bin_);
    }
    // The segment's key is ftok(bin, 1), its lock semaphore's ftok(bin, 2).
    static void removeSegment(const std::string& bin) {
        if (const key_t key = ::ftok(bin.c_str(), 1); key >= 0)
            if (const int id = ::shmget(key, 0, 0); id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    }
    static void removeLock(const std::string& bin) {
        if (const key_t key = ::ftok(bin.c_str(), 2); key >= 0)
            if (const int id = ::semget(key, 0, 0); id >= 0) ::semctl(id, 0, IPC_RMID);
    }
    CacheSegments(const CacheSegments&) = delete;
    CacheSegments& operator=(const CacheSegments&) = delete;

private:
    std::string bin_;
};

}  // namespace kelo::test
