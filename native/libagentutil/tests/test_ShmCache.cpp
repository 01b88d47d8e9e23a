/*
 * Exercises the shared-memory cache through its write, read and delete calls and compares return
 * codes and raw segment contents with what is expected. Each test builds a CacheTestRoot before it
 * calls the library; that object supplies the IPC key and the ids of the segment and its lock.
 * writeText and readKey go through the library, while snapshot attaches the segment directly, so
 * order, counts and busy marks can be checked too. The last tests fork children that share the
 * segment with the parent and report failures as distinct exit codes, collected by waitExit.
 */
#include "testsupport/CacheTestRoot.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kelo::test::CacheTestRoot;

// The stored size is the text's length without its terminator, which the forked readers later
// compare with strlen. With seconds at 0 the record has expired by the next call.
int writeText(const std::string& key, const std::string& data, int64_t seconds = 600) {
    return write_cache_data(key.c_str(), data.c_str(), static_cast<int32_t>(data.size()), seconds);
}

struct Read {
    int code;
    CacheContentSt record;
};

// The 0x5A fill makes a field the library left alone visible: an expected 0 or empty text can then
// only come from the read itself.
Read readKey(const char* key) {
    Read r;
    std::memset(&r.record, 0x5A, sizeof r.record);
    r.code = read_cache_data(key, &r.record);
    return r;
}

// A copy of the segment as it stands, taken without the library.
ShmCacheSegment snapshot(const CacheTestRoot& cache) {
    // Zeroed so that a failed attach returns a segment with no records; the EXPECT has already
    // failed the test by then. ASSERT cannot be used in a function that returns a value.
    ShmCacheSegment copy;
    std::memset(&copy, 0, sizeof copy);
    const int id = cache.segmentId();
    EXPECT_GE(id, 0);
    if (id < 0) return copy;
    // Read-only, so looking cannot change the segment. No lock is taken, so the copy is consistent
    // only while no other process is writing.
    void* at = shmat(id, nullptr, SHM_RDONLY);
    EXPECT_NE(at, reinterpret_cast<void*>(-1));
    if (at == reinterpret_cast<void*>(-1)) return copy;
    std::memcpy(&copy, at, sizeof copy);
    shmdt(at);
    return copy;
}

std::vector<std::string> keysOf(const ShmCacheSegment& s) {
    std::vector<std::string> keys;
    for (int i = 0; i < s.cache_count; ++i) keys.emplace_back(s.cache_list[i].cache_key);
    return keys;
}

TEST(ShmCache, WriteReadDeleteRoundTrip) {
    CacheTestRoot cache;
    EXPECT_EQ(readKey("kelo_debug").code, CACHE_ERR_NO_SEGMENT);
    EXPECT_EQ(delete_cache_data("kelo_debug"), CACHE_ERR_DEL_NO_SEGMENT);

    // Taken before the write so that the library's own clock reading lies between two known times,
    // which brackets expire_time from both sides.
    const int64_t before = get_local_time();
    ASSERT_EQ(write_cache_data("kelo_debug", "time:99|Sff:20", 99, 600), 0);
    const Read r = readKey("kelo_debug");
    ASSERT_EQ(r.code, 0);
    EXPECT_STREQ(r.record.cache_key, "kelo_debug");
    EXPECT_STREQ(r.record.data, "time:99|Sff:20");
    EXPECT_EQ(r.record.data_size, 99) << "the writer's size is kept as given";
    EXPECT_GE(r.record.expire_time, before + 600);
    EXPECT_LE(r.record.expire_time, get_local_time() + 600);

    struct shmid_ds info;
    ASSERT_EQ(shmctl(cache.segmentId(), IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_segsz, static_cast<size_t>(SHM_CACHE_SEGMENT_SIZE));
    // The mask drops status flags that Linux keeps in the same mode word above the permission
    // bits.
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600);

    // What the administrator sees: one segment of 8776 bytes, mode 600.
    char command[128];
    std::snprintf(command, sizeof command, "ipcs -m | grep -i '^0x%08x '", static_cast<unsigned>(cache.key()));
    FILE* ipcs = popen(command, "r");
    ASSERT_NE(ipcs, nullptr);
    char line[256] = "";
    int lines = 0;
    while (std::fgets(line, sizeof line, ipcs) != nullptr) {
        ++lines;
        char keyText[32], owner[64];
        int id = 0, nattch = 0;
        unsigned perms = 0;
        unsigned long bytes = 0;
        // The permissions column is read as octal, so the printed 600 compares equal to 0600. The
        // widths 31 and 63 leave a byte for the terminator.
        ASSERT_EQ(std::sscanf(line, "%31s %d %63s %o %lu %d", keyText, &id, owner, &perms, &bytes, &nattch), 6) << line;
        EXPECT_EQ(perms, 0600u);
        EXPECT_EQ(bytes, 8776u);
        EXPECT_EQ(nattch, 0) << "nothing stays attached between calls";
    }
    pclose(ipcs);
    // Without this count, a grep that matched nothing would skip the loop and its checks
    // unnoticed.
    EXPECT_EQ(lines, 1);

    EXPECT_EQ(delete_cache_data("kelo_debug"), 0);
    EXPECT_LT(cache.segmentId(), 0) << "the last record's delete removes the segment";
    EXPECT_LT(cache.lockId(), 0) << "and its lock with it";
    EXPECT_EQ(readKey("kelo_debug").code, CACHE_ERR_NO_SEGMENT);
}

TEST(ShmCache, ArgumentChecks) {
    CacheTestRoot cache;
    EXPECT_EQ(write_cache_data(nullptr, "x", 1, 1), CACHE_ERR_PARAM);
    EXPECT_EQ(write_cache_data("", "x", 1, 1), CACHE_ERR_PARAM);
    EXPECT_EQ(write_cache_data("k", "not empty", 0, 1), CACHE_ERR_PARAM) << "data size 0";
    EXPECT_EQ(write_cache_data("k", "x", 1, -1), CACHE_ERR_PARAM);
    // Both arguments are null and the answer is the key's error, so the key is checked before the
    // output record.
    EXPECT_EQ(read_cache_data(nullptr, nullptr), CACHE_ERR_PARAM);
    EXPECT_EQ(delete_cache_data(nullptr), CACHE_ERR_DEL_PARAM);
    EXPECT_EQ(write_cache_data("k", nullptr, 1, 1), CACHE_ERR_ARG_NULL);

    // The limits include the terminator: 127 characters fill a 128-byte key and 2047 fill 2048
    // bytes of data; one more is refused, not cut short.
    const std::string key127(127, 'k'), key128(128, 'k');
    const std::string data2047(2047, 'd'), data2048(2048, 'd');
    EXPECT_EQ(writeText(key127, "x"), 0);
    EXPECT_EQ(writeText(key128, "x"), CACHE_ERR_TOO_LONG);
    EXPECT_EQ(writeText("data", data2047), 0);
    EXPECT_EQ(writeText("data", data2048), CACHE_ERR_TOO_LONG);
    EXPECT_EQ(readKey(key127.c_str()).code, 0);
    EXPECT_EQ(readKey(key128.c_str()).code, CACHE_ERR_TOO_LONG);
    EXPECT_STREQ(readKey("data").record.data, data2047.c_str());
    EXPECT_EQ(read_cache_data("data", nullptr), CACHE_ERR_ARG_NULL);
}

TEST(ShmCache, AbsentKeysAndExpiry) {
    CacheTestRoot cache;
    ASSERT_EQ(writeText("gone", "soon", 0), 0);
    // Already expired: the first read gives an empty record and purges it.
    Read r = readKey("gone");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.record.data_size, 0);
    EXPECT_STREQ(r.record.data, "");
    EXPECT_STREQ(r.record.cache_key, "gone");
    EXPECT_EQ(r.record.expire_time, 0);
    // The segment still exists after the purge but holds no record, and a read then gives the same
    // code as for a segment in use, not CACHE_ERR_NO_SEGMENT.
    EXPECT_EQ(readKey("gone").code, CACHE_ERR_READ_BUSY) << "no record in use";

    ASSERT_EQ(writeText("live", "1"), 0);
    // With another record live, a missing key is a success with an empty record, so callers must
    // look at data_size as well as the code.
    r = readKey("absent");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.record.data_size, 0);
    EXPECT_STREQ(r.record.data, "");

    ASSERT_EQ(writeText("short", "x", 0), 0);
    EXPECT_EQ(delete_cache_data("absent"), 0) << "deleting an absent key purges the expired";
    EXPECT_EQ(keysOf(snapshot(cache)), std::vector<std::string>({"live"}));
}

TEST(ShmCache, OrderCapacityAndDeletes) {
    CacheTestRoot cache;
    for (const char* key : {"A", "B", "C"}) ASSERT_EQ(writeText(key, std::string("v") + key), 0);
    // Rewriting a known key keeps its place: B stays at index 1.
    ASSERT_EQ(writeText("B", "new B"), 0);
    ShmCacheSegment s = snapshot(cache);
    EXPECT_EQ(keysOf(s), std::vector<std::string>({"A", "B", "C"}));
    EXPECT_STREQ(s.cache_list[1].data, "new B");

    ASSERT_EQ(writeText("D", "vD"), 0);
    // A fifth key finds no room: refused, the four records untouched.
    const ShmCacheSegment full = snapshot(cache);
    EXPECT_EQ(writeText("E", "vE"), CACHE_ERR_FULL);
    const ShmCacheSegment after = snapshot(cache);
    EXPECT_EQ(std::memcmp(&full, &after, sizeof full), 0);
    EXPECT_EQ(writeText("D", "still fits"), 0) << "a known key is rewritten in place";

    EXPECT_EQ(delete_cache_data("D"), 0);
    EXPECT_EQ(keysOf(snapshot(cache)), std::vector<std::string>({"A", "B", "C"}));
    // Removing from the middle closes the gap: C moves from index 2 to 1, so the records in use
    // stay packed from 0 to cache_count - 1.
    EXPECT_EQ(delete_cache_data("B"), 0);
    s = snapshot(cache);
    EXPECT_EQ(keysOf(s), std::vector<std::string>({"A", "C"}));
    EXPECT_EQ(s.cache_count, 2);
    EXPECT_EQ(delete_cache_data(""), 0) << "an empty key matches nothing";
    EXPECT_EQ(delete_cache_data("A"), 0);
    EXPECT_EQ(delete_cache_data("C"), 0);
    EXPECT_LT(cache.segmentId(), 0);
}

TEST(ShmCache, NoRootNoSegment) {
    CacheTestRoot cache;
    agentutil_test_set_project_path("");
    EXPECT_EQ(writeText("k", "v"), CACHE_ERR_NO_SEGMENT);
    EXPECT_EQ(readKey("k").code, CACHE_ERR_NO_SEGMENT);
    EXPECT_EQ(delete_cache_data("k"), CACHE_ERR_DEL_NO_SEGMENT);
}

TEST(ShmCache, ForeignSegmentOfAnotherSizeIsNotUsed) {
    CacheTestRoot cache;
    // IPC_EXCL makes this fail if a segment already exists, so the 64-byte one is certain to be
    // the test's own.
    const int id = shmget(cache.key(), 64, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    EXPECT_EQ(writeText("k", "v"), CACHE_ERR_NO_SEGMENT);
    EXPECT_EQ(readKey("k").code, CACHE_ERR_NO_SEGMENT);
}

// Forks a child that runs fn and exits with its result.
template <typename Fn>
pid_t forkRunning(Fn fn) {
    const pid_t pid = fork();
    // _exit keeps the child from returning into the parent's test, running exit handlers or
    // flushing copied stdio buffers a second time.
    if (pid == 0) _exit(fn());
    return pid;
}

// Death by signal is reported as 128 plus the signal number, so SIGKILL gives 137, clear of the
// small codes the children exit with.
int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ShmCache, ForkedWritersAndReadersKeepTheInvariants) {
    CacheTestRoot cache;
    // Five keys for four records, so that writers also run into CACHE_ERR_FULL.
    const char* keys[] = {"k0", "k1", "k2", "k3", "k4"};
    std::vector<pid_t> children;
    for (int w = 0; w < 4; ++w) {
        children.push_back(forkRunning([&, w] {
            for (int i = 0; i < 400; ++i) {
                const char* key = keys[(i + w) % 5];
                const std::string data = std::string(key) + "=" + std::to_string(w) + "." + std::to_string(i);
                // Every seventh write is born expired, which mixes purging into the race.
                const int r = writeText(key, data, (i % 7 == 0) ? 0 : 60);
                if (r != 0 && r != CACHE_ERR_WRITE_BUSY && r != CACHE_ERR_FULL) return 10;
                if (i % 50 == 49) {
                    // i is 49, 99 and so on up to 399 here, so i % 5 is 4 and each delete names
                    // k4. The segment may already be gone through another writer.
                    const int d = delete_cache_data(keys[i % 5]);
                    if (d != 0 && d != CACHE_ERR_DEL_BUSY && d != CACHE_ERR_DEL_NO_SEGMENT) return 11;
                }
            }
            return 0;
        }));
    }
    for (int reader = 0; reader < 4; ++reader) {
        children.push_back(forkRunning([&, reader] {
            for (int i = 0; i < 600; ++i) {
                const char* key = keys[(i + reader) % 5];
                CacheContentSt record;
                const int r = read_cache_data(key, &record);
                if (r == CACHE_ERR_READ_BUSY || r == CACHE_ERR_NO_SEGMENT) continue;
                if (r != 0) return 20;
                // Checked before the empty case because the requested key is filled in for absent
                // records as well.
                if (std::strcmp(record.cache_key, key) != 0) return 21;
                if (record.data_size == 0) continue;
                // A record is never torn: its data names its own key and its size matches.
                if (std::strncmp(record.data, key, 2) != 0 || record.data[2] != '=') return 22;
                if (record.data_size != static_cast<int32_t>(std::strlen(record.data))) return 23;
            }
            return 0;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(waitExit(child), 0);

    if (cache.segmentId() >= 0) {
        const ShmCacheSegment s = snapshot(cache);
        EXPECT_EQ(s.write_busy, 0);
        EXPECT_EQ(s.read_busy, 0);
        // The range is asserted first because keysOf uses the count as its loop bound over
        // cache_list.
        ASSERT_GE(s.cache_count, 0);
        ASSERT_LE(s.cache_count, 4);
        const auto present = keysOf(s);
        for (size_t i = 0; i < present.size(); ++i) {
            for (size_t j = i + 1; j < present.size(); ++j) EXPECT_NE(present[i], present[j]) << "keys are unique";
        }
    }
    // Whatever the races left, deleting the last record leaves nothing in the kernel.
    for (const char* key : keys) delete_cache_data(key);
    EXPECT_LT(cache.segmentId(), 0);
    EXPECT_LT(cache.lockId(), 0);
}

// A writer killed while it holds the busy mark does not wedge the segment.
TEST(ShmCache, WriterKilledWhileBusyIsRecovered) {
    CacheTestRoot cache;
    ASSERT_EQ(writeText("kelo_debug", "Sff:20"), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Static because the hook is a plain function pointer whose lambda cannot capture; it is set
    // before the fork so that the child inherits it.
    static int readyFd = -1;
    readyFd = ready[1];
    const pid_t writer = forkRunning([] {
        // Installed in the child alone, so the parent's later calls run without it. It stops the
        // write at the moment the mark is set.
        agentutil_test_set_busy_hook([](const char* mark) {
            if (std::strcmp(mark, "write") != 0) return;
            const char byte = 1;
            if (write(readyFd, &byte, 1) != 1) _exit(3);
            for (;;) pause();
        });
        writeText("kelo_debug", "Sff:30");
        return 4;
    });
    // With the parent's copy closed, a child that dies early ends the pipe, and the read returns 0
    // instead of blocking.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    // While the writer lives, everyone is refused at once.
    EXPECT_EQ(snapshot(cache).write_busy, 1);
    EXPECT_EQ(readKey("kelo_debug").code, CACHE_ERR_READ_BUSY);
    EXPECT_EQ(writeText("other", "x"), CACHE_ERR_WRITE_BUSY);
    EXPECT_EQ(delete_cache_data("other"), CACHE_ERR_DEL_BUSY);

    kill(writer, SIGKILL);
    // Waiting also reaps the writer; until then its pid would still exist as a zombie.
    EXPECT_EQ(waitExit(writer), 128 + SIGKILL);
    EXPECT_EQ(snapshot(cache).write_busy, 1) << "the dead writer's mark is still there";

    const Read r = readKey("kelo_debug");
    EXPECT_EQ(r.code, 0);
    // The old value survives because the writer was stopped before its own reached the record.
    EXPECT_STREQ(r.record.data, "Sff:20");
    EXPECT_EQ(snapshot(cache).write_busy, 0);
    EXPECT_EQ(writeText("kelo_debug", "Sff:40"), 0);
    EXPECT_STREQ(readKey("kelo_debug").record.data, "Sff:40");
}

TEST(ShmCache, AnotherUserFindsNoSegment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    CacheTestRoot cache;
    // Opens the directories to the other user, so that the refusals come from the segment's mode
    // and not from an unreachable path.
    ASSERT_EQ(chmod(cache.root().path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((cache.root().path() + "/..").c_str(), 0755), 0);
    ASSERT_EQ(writeText("k", "v"), 0);
    const pid_t other = forkRunning([] {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 30;
        CacheContentSt record;
        if (read_cache_data("k", &record) != CACHE_ERR_NO_SEGMENT) return 31;
        if (write_cache_data("k", "x", 1, 5) != CACHE_ERR_NO_SEGMENT) return 32;
        if (delete_cache_data("k") != CACHE_ERR_DEL_NO_SEGMENT) return 33;
        return 0;
    });
    EXPECT_EQ(waitExit(other), 0);
    EXPECT_STREQ(readKey("k").record.data, "v");
}

}  // namespace
