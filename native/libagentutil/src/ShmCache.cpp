// Shared-memory cache: one System V segment per installation holding up to
// four records (key, data text, absolute expiry).
//
// Exclusion between processes: a System V semaphore made from the same path
// (another project number) serves as a mutex taken with SEM_UNDO, so the
// kernel releases it when its holder dies. The busy bytes of the segment are
// still set (compare-and-swap) for the span of each operation, so the layout
// stays as every process of the installation expects it; a busy byte found
// set while the mutex is ours was left by a dead process and is cleared.
#include "native/libagentutil/include/agentutil.h"
#include "native/libagentutil/src/Internal.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

static_assert(sizeof(CacheContentSt) == 2192, "record layout");
static_assert(offsetof(CacheContentSt, expire_time) == 8, "record layout");
static_assert(offsetof(CacheContentSt, cache_key) == 16, "record layout");
static_assert(offsetof(CacheContentSt, data) == 144, "record layout");
static_assert(sizeof(ShmCacheSegment) == SHM_CACHE_SEGMENT_SIZE, "segment layout");
static_assert(offsetof(ShmCacheSegment, cache_count) == 4, "segment layout");
static_assert(offsetof(ShmCacheSegment, cache_list) == 8, "segment layout");

namespace {

constexpr int kSegmentProject = 1;
constexpr int kLockProject = 2;
constexpr int kDetachTries = 4;
constexpr int kRemoveTries = 4;
// A reader that meets another reader waits this long for it: a lookup takes
// microseconds, and readers never refused one another before.
constexpr long kReaderWaitNanoseconds = 50L * 1000 * 1000;

enum class Role { Writer, Reader, Deleter };

struct Segment {
    key_t key = -1;
    int id = -1;
    int lockId = -1;
    ShmCacheSegment* memory = nullptr;
    uint8_t* mark = nullptr;
};

// The segment's id, or a negative code. lockKey receives the mutex's key.
int init_shm(bool mayCreate, const char* caller, key_t* lockKey, key_t* segmentKey = nullptr) {
    char root[4096];
    char binPath[1024];
    if (get_project_path(root, sizeof root) != 0) {
        AGENTUTIL_TRACE("Error get init shm in %s, get Kelo project path failed.", caller);
        return CACHE_ERR_TOO_LONG;
    }
    if (sprintf_s(binPath, sizeof binPath, "%s/bin", root) < 0) {
        AGENTUTIL_TRACE("Error get init shm in %s, get Kelo bin directory failed.", caller);
        return CACHE_ERR_TOO_LONG;
    }
    const key_t key = ftok(binPath, kSegmentProject);
    if (key < 0) {
        AGENTUTIL_TRACE("Error get init shm in %s, shm key is %d", caller, static_cast<int>(key));
        return CACHE_ERR_DEL_NO_SEGMENT;
    }
    if (segmentKey != nullptr) *segmentKey = key;
    if (lockKey != nullptr) {
        *lockKey = ftok(binPath, kLockProject);
        if (*lockKey < 0) return CACHE_ERR_DEL_NO_SEGMENT;
    }
    int id = shmget(key, 0, 0600);
    if (id < 0 && !mayCreate) {
        AGENTUTIL_TRACE("Error get read shm, shm id is %d", id);
        return CACHE_ERR_DEL_NO_SEGMENT;
    }
    if (mayCreate) {
        if (id < 0) {
            id = shmget(key, SHM_CACHE_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
            // Another writer created it in between: use theirs.
            if (id < 0 && errno == EEXIST) id = shmget(key, SHM_CACHE_SEGMENT_SIZE, 0600);
        } else {
            id = shmget(key, SHM_CACHE_SEGMENT_SIZE, 0600);
        }
        if (id < 0) {
            AGENTUTIL_TRACE("Error get init shm in %s, shm id is %d", caller, id);
            return CACHE_ERR_DEL_NO_SEGMENT;
        }
    }
    return id;
}

bool get_memory_cache(Segment& s, bool mayCreate, const char* caller) {
    key_t lockKey = -1;
    s.id = init_shm(mayCreate, caller, &lockKey, &s.key);
    if (s.id < 0) return false;
    void* address = shmat(s.id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        if (!mayCreate) AGENTUTIL_TRACE("Error get memory cache in %s, shm address is null", caller);
        return false;
    }
    s.memory = static_cast<ShmCacheSegment*>(address);
    s.lockId = semget(lockKey, 1, IPC_CREAT | 0600);
    if (s.lockId < 0) {
        AGENTUTIL_TRACE("Error get memory cache in %s, lock id is %d", caller, s.lockId);
        shmdt(address);
        s.memory = nullptr;
        return false;
    }
    return true;
}

int release_memory_cache(Segment& s) {
    if (s.memory == nullptr) return 0;
    for (int i = 0; i < kDetachTries; ++i) {
        if (shmdt(s.memory) == 0) {
            s.memory = nullptr;
            return 0;
        }
    }
    return CACHE_ERR_DETACH;
}

enum class Entry { Entered, Busy, Gone };

// Takes the mutex without waiting (a reader waits briefly for another
// reader), then the operation's busy mark. Gone: the segment was removed by
// a deleter after it was found, or it is not a segment of this layout.
Entry enter(Segment& s, Role role, const char* caller) {
    sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO | IPC_NOWAIT}};
    int r;
    do {
        r = semop(s.lockId, take, 2);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EAGAIN && role == Role::Reader && __atomic_load_n(&s.memory->write_busy, __ATOMIC_SEQ_CST) == 0) {
        sembuf wait[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        const timespec limit{0, kReaderWaitNanoseconds};
        do {
            r = semtimedop(s.lockId, wait, 2, &limit);
        } while (r != 0 && errno == EINTR);
    }
    // The lock went with the segment (the last record was deleted) after we
    // found it: start again from a fresh lookup.
    if (r != 0 && (errno == EIDRM || errno == EINVAL)) return Entry::Gone;
    if (r != 0) return Entry::Busy;

    shmid_ds info;
    if (shmctl(s.id, IPC_STAT, &info) != 0 || (info.shm_perm.mode & SHM_DEST) != 0 ||
        info.shm_segsz < SHM_CACHE_SEGMENT_SIZE) {
        sembuf give{0, -1, SEM_UNDO | IPC_NOWAIT};
        semop(s.lockId, &give, 1);
        return Entry::Gone;
    }
    if (__atomic_load_n(&s.memory->write_busy, __ATOMIC_SEQ_CST) != 0 ||
        __atomic_load_n(&s.memory->read_busy, __ATOMIC_SEQ_CST) != 0) {
        AGENTUTIL_TRACE("Error busy mark left by an ended process in %s, cleared", caller);
        __atomic_store_n(&s.memory->write_busy, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&s.memory->read_busy, 0, __ATOMIC_SEQ_CST);
    }
    s.mark = role == Role::Reader ? &s.memory->read_busy : &s.memory->write_busy;
    uint8_t expected = 0;
    __atomic_compare_exchange_n(s.mark, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    AGENTUTIL_BUSY_POINT(role == Role::Writer ? "write" : role == Role::Reader ? "read" : "delete");
    return Entry::Entered;
}

// A lock whose segment has gone serves nobody; without this every
// installation root would leave one semaphore set behind in the kernel.
void drop_lock_without_segment(Segment& s) {
    if (s.lockId < 0 || s.key < 0 || shmget(s.key, 0, 0600) >= 0) return;
    semctl(s.lockId, 0, IPC_RMID);
    s.lockId = -1;
}

void leave(Segment& s) {
    if (s.mark != nullptr) __atomic_store_n(s.mark, 0, __ATOMIC_SEQ_CST);
    s.mark = nullptr;
    sembuf give{0, -1, SEM_UNDO | IPC_NOWAIT};
    semop(s.lockId, &give, 1);
}

// The number of records in use; a count outside 0..4 cannot be trusted and
// reads as none.
int recordCount(const ShmCacheSegment* memory) {
    const int count = memory->cache_count;
    return count < 0 || count > SHM_CACHE_RECORDS ? 0 : count;
}

bool is_same_key(const char* a, const char* b) {
    if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') return false;
    return std::strncmp(a, b, SHM_PARA_LEN) == 0;
}

int64_t expiryAfter(int64_t now, int64_t seconds) {
    return seconds > INT64_MAX - now ? INT64_MAX : now + seconds;
}

int put_content_data(CacheContentSt* record, const char* key, const char* data, int32_t dataSize, int64_t seconds) {
    if (record == nullptr || key == nullptr || data == nullptr) return CACHE_ERR_ARG_NULL;
    const int64_t now = get_local_time();
    int r = strcpy_s(record->cache_key, sizeof record->cache_key, key);
    if (r != BOUND_EOK) {
        AGENTUTIL_TRACE("Error put content data, str copy %s fail:%d", key, r);
        return CACHE_ERR_TOO_LONG;
    }
    r = strcpy_s(record->data, sizeof record->data, data);
    if (r != BOUND_EOK) {
        AGENTUTIL_TRACE("Error put content data, str copy fail:%d", r);
        return CACHE_ERR_TOO_LONG;
    }
    record->data_size = dataSize;
    record->reserved = 0;
    record->expire_time = expiryAfter(now, seconds);
    return 0;
}

// Drops the expired records and those of the key (when given), keeping the
// others in order at the front. Returns how many remain.
int delete_number(CacheContentSt* list, int count, int64_t now, const char* key) {
    if (count == 0 || list == nullptr) {
        AGENTUTIL_TRACE("Error delete number in %s, shm cache list is null", __func__);
        return 0;
    }
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (list[i].expire_time <= now || (key != nullptr && is_same_key(list[i].cache_key, key))) continue;
        if (kept != i) std::memcpy(&list[kept], &list[i], sizeof list[i]);
        ++kept;
    }
    for (int i = kept; i < count; ++i) std::memset(&list[i], 0, sizeof list[i]);
    return kept;
}

// The position of the key's record after purging, or -1; found receives
// its copy (all zero when absent).
int find_cache_data(ShmCacheSegment* memory, int count, const char* key, int64_t now, CacheContentSt* found) {
    std::memset(found, 0, sizeof *found);
    if (count == 0) return -1;
    const int kept = delete_number(memory->cache_list, count, now, nullptr);
    memory->cache_count = kept;
    for (int i = 0; i < kept; ++i) {
        if (is_same_key(memory->cache_list[i].cache_key, key)) {
            std::memcpy(found, &memory->cache_list[i], sizeof *found);
            return i;
        }
    }
    return -1;
}

int copyOut(CacheContentSt* out, const char* key, const CacheContentSt& found) {
    if (out == nullptr) return CACHE_ERR_ARG_NULL;
    int r = strcpy_s(out->cache_key, sizeof out->cache_key, key);
    if (r != BOUND_EOK) {
        AGENTUTIL_TRACE("Error put content data, str copy %s fail:%d", key, r);
        return CACHE_ERR_TOO_LONG;
    }
    char data[SHARED_SIZE];
    std::memcpy(data, found.data, sizeof data);
    data[sizeof data - 1] = '\0';
    r = strcpy_s(out->data, sizeof out->data, data);
    if (r != BOUND_EOK) {
        AGENTUTIL_TRACE("Error put content data, str copy fail:%d", r);
        return CACHE_ERR_TOO_LONG;
    }
    out->data_size = found.data_size;
    out->reserved = 0;
    out->expire_time = found.expire_time;
    return 0;
}

#ifdef AGENTUTIL_TEST_HOOKS
void (*busyHook)(const char*) = nullptr;
#endif

}  // namespace

#ifdef AGENTUTIL_TEST_HOOKS
void agentutil_test_busy_point(const char* mark) {
    if (busyHook != nullptr) busyHook(mark);
}

extern "C" void agentutil_test_set_busy_hook(void (*hook)(const char* mark)) { busyHook = hook; }
#endif

extern "C" {

int write_cache_data(const char* key, const char* data, int32_t dataSize, int64_t seconds) {
    if (key == nullptr || key[0] == '\0' || dataSize == 0 || seconds < 0) {
        AGENTUTIL_TRACE("Error write data params in %s, error code is %d", __func__, CACHE_ERR_PARAM);
        return CACHE_ERR_PARAM;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Segment s;
        if (!get_memory_cache(s, true, __func__)) return CACHE_ERR_NO_SEGMENT;
        int result = 0;
        const Entry entry = enter(s, Role::Writer, __func__);
        if (entry == Entry::Gone) {
            release_memory_cache(s);
            drop_lock_without_segment(s);
            continue;
        }
        if (entry == Entry::Busy) {
            AGENTUTIL_TRACE("Error write data is not accessed in %s", __func__);
            result = CACHE_ERR_WRITE_BUSY;
        } else {
            ShmCacheSegment* memory = s.memory;
            const int64_t now = get_local_time();
            int count = recordCount(memory);
            memory->cache_count = count;
            CacheContentSt found;
            int position = -1;
            if (count > 0) {
                position = find_cache_data(memory, count, key, now, &found);
                count = memory->cache_count;
            }
            CacheContentSt record;
            std::memset(&record, 0, sizeof record);
            result = put_content_data(&record, key, data, dataSize, seconds);
            if (result != 0) {
                AGENTUTIL_TRACE("put cache data has error, error code:%d", result);
            } else if (position >= 0) {
                memory->cache_list[position] = record;
            } else if (count < SHM_CACHE_RECORDS) {
                memory->cache_list[count] = record;
                memory->cache_count = count + 1;
            } else {
                AGENTUTIL_TRACE("Error write data cache is full in %s", __func__);
                result = CACHE_ERR_FULL;
            }
            leave(s);
        }
        if (release_memory_cache(s) != 0) {
            AGENTUTIL_TRACE("free memory link error");
            result = CACHE_ERR_DETACH;
        }
        return result;
    }
    return CACHE_ERR_WRITE_BUSY;
}

int read_cache_data(const char* key, CacheContentSt* content) {
    if (key == nullptr) {
        AGENTUTIL_TRACE("Error write data params in %s, error code is %d", __func__, CACHE_ERR_PARAM);
        return CACHE_ERR_PARAM;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Segment s;
        if (!get_memory_cache(s, false, __func__)) return CACHE_ERR_NO_SEGMENT;
        int result = 0;
        const Entry entry = enter(s, Role::Reader, __func__);
        if (entry == Entry::Gone) {
            release_memory_cache(s);
            drop_lock_without_segment(s);
            continue;
        }
        bool looked = false;
        CacheContentSt found;
        if (entry == Entry::Busy) {
            AGENTUTIL_TRACE("Error write data is not accessed in %s", __func__);
            result = CACHE_ERR_READ_BUSY;
        } else {
            const int count = recordCount(s.memory);
            s.memory->cache_count = count;
            if (count == 0) {
                AGENTUTIL_TRACE("Error write data is not accessed in %s", __func__);
                result = CACHE_ERR_READ_BUSY;
            } else {
                find_cache_data(s.memory, count, key, get_local_time(), &found);
                looked = true;
            }
            leave(s);
        }
        if (looked) {
            result = copyOut(content, key, found);
            if (result != 0) AGENTUTIL_TRACE("put cache data has error, error code:%d", result);
        }
        if (release_memory_cache(s) != 0) {
            AGENTUTIL_TRACE("free memory link error");
            result = CACHE_ERR_DETACH;
        }
        return result;
    }
    return CACHE_ERR_NO_SEGMENT;
}

int delete_cache_data(const char* key) {
    if (key == nullptr) {
        AGENTUTIL_TRACE("Error delete data params in %s, error code is %d", __func__, CACHE_ERR_PARAM);
        return CACHE_ERR_DEL_PARAM;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Segment s;
        key_t lockKey = -1;
        s.id = init_shm(false, __func__, &lockKey, &s.key);
        if (s.id < 0) return CACHE_ERR_DEL_NO_SEGMENT;
        void* address = shmat(s.id, nullptr, 0);
        bool removeIt = false;
        if (address == reinterpret_cast<void*>(-1)) {
            AGENTUTIL_TRACE("Error get memory cache in %s, shm address is null", __func__);
            removeIt = true;
        } else {
            s.memory = static_cast<ShmCacheSegment*>(address);
            s.lockId = semget(lockKey, 1, IPC_CREAT | 0600);
            if (s.lockId < 0) {
                release_memory_cache(s);
                return CACHE_ERR_DEL_NO_SEGMENT;
            }
            const Entry entry = enter(s, Role::Deleter, __func__);
            if (entry == Entry::Gone) {
                release_memory_cache(s);
                drop_lock_without_segment(s);
                continue;
            }
            if (entry == Entry::Busy) {
                AGENTUTIL_TRACE("Error delete data is not accessed in %s", __func__);
                release_memory_cache(s);
                return CACHE_ERR_DEL_BUSY;
            }
            const int count = recordCount(s.memory);
            const int kept = count == 0 ? 0 : delete_number(s.memory->cache_list, count, get_local_time(), key);
            s.memory->cache_count = kept;
            if (kept > 0) {
                leave(s);
                if (release_memory_cache(s) != 0) {
                    AGENTUTIL_TRACE("delete data release memory fail in %s ", __func__);
                    return CACHE_ERR_DEL_DETACH;
                }
                return 0;
            }
            removeIt = true;
        }
        // No record remains: the segment goes, while the mutex (when held)
        // keeps every other operation out of it.
        int result = CACHE_ERR_DEL_REMOVE;
        if (removeIt) {
            for (int i = 0; i < kRemoveTries; ++i) {
                if (shmctl(s.id, IPC_RMID, nullptr) == 0) {
                    result = 0;
                    break;
                }
            }
            if (result != 0) AGENTUTIL_TRACE("delete data delete memory fail, error code: ");
        }
        if (s.memory != nullptr) {
            leave(s);
            release_memory_cache(s);
        }
        // The lock goes with the segment. An operation waiting on it wakes
        // with EIDRM and starts again; one that creates the lock anew for the
        // removed segment finds the segment gone and drops that lock too.
        if (result == 0) {
            if (s.lockId < 0 && lockKey >= 0) s.lockId = semget(lockKey, 1, 0600);
            if (s.lockId >= 0) semctl(s.lockId, 0, IPC_RMID);
        }
        return result;
    }
    return CACHE_ERR_DEL_NO_SEGMENT;
}

}  // extern "C"
