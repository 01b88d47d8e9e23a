// Native logger, debug-level lookup, install-root lookup and time helpers.
#include "native/libagentutil/include/agentutil.h"
#include "native/libagentutil/src/Internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Appends messages to per-module log files under the install root and supplies the root, level and
// time lookups this needs. print_log calls log_init, which finds the root, builds the path,
// compares the module's level from the cache with the message's level, and opens the file; the
// line is then written and the file closed again. print_trace shares the root lookup and the file
// opening but is switched by an environment variable instead of a level. The root is found once
// and then kept in rootCache, which rootLock guards across threads.
constexpr size_t kPathRoom = 4096;
constexpr size_t kLogPathRoom = 128;
constexpr size_t kTextRoom = 256;
constexpr const char* kDebugKey = "kelo_debug";
constexpr const char* kRootName = "kelo";

pthread_rwlock_t rootLock = PTHREAD_RWLOCK_INITIALIZER;
// An empty string means the root is not known yet; a successful walk in find_project_path fills
// it.
char rootCache[kPathRoom];

// Walks up from the running program to the nearest folder named "kelo".
int find_project_path(char* buffer, size_t size) {
    char current[kPathRoom];
    char resolved[kPathRoom];
    const ssize_t n = readlink("/proc/self/exe", current, kPathRoom - 1);
    // readlink adds no terminator and cuts silently, so a result that fills the room is treated as
    // a cut path and refused.
    if (n < 0 || n == static_cast<ssize_t>(kPathRoom - 1)) return -1;
    current[n] = '\0';
    if (realpath(current, resolved) == nullptr) return -1;
    // For /opt/kelo/bin/agent the first round strips "agent" and looks at "bin", the second looks
    // at "kelo" and stops. The program's own file name is never compared, as it is stripped first.
    for (;;) {
        // The parent of the resolved path, and the parent's last component.
        char* slash = std::strrchr(resolved, '/');
        if (slash == nullptr) return -1;
        // The leading slash is kept, so the path never becomes empty and the strrchr below always
        // finds a slash.
        if (slash == resolved) {
            resolved[1] = '\0';  // the file-system root
        } else {
            *slash = '\0';
        }
        if (std::strcmp(resolved, "/") == 0) return -1;
        const char* component = std::strrchr(resolved, '/') + 1;
        if (std::strcmp(component, kRootName) == 0) {
            if (strcpy_s(buffer, size, resolved) != BOUND_EOK) return -1;
            // The caller must not hold rootLock here. Threads that arrive together may each do the
            // walk, which is harmless since they store the same path.
            pthread_rwlock_wrlock(&rootLock);
            const int stored = strcpy_s(rootCache, sizeof rootCache, resolved);
            pthread_rwlock_unlock(&rootLock);
            return stored == BOUND_EOK ? 0 : -1;
        }
    }
}

int parseLevel(const char* field) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(field, &end, 10);
    // The whole field must be a number: "20" gives 20, while "20x", an empty field and, by the
    // range test below, "5" all turn logging off.
    if (end == field || *end != '\0' || errno == ERANGE) return LOG_LEVEL_OFF;
    if (value < 10 || value > 40) return LOG_LEVEL_OFF;
    return static_cast<int>(value);
}

// The level of the first item of "a:b|c:d|..." whose first field is the
// module; runs of separators count as one.
int levelFromEntry(char* text, const char* module) {
    // Two contexts are needed because the fields of one item are split while the walk over the
    // items is still under way. For "net:20|db:30" and module "db", the first item is skipped and
    // the second gives 30. The text is cut up in the process.
    char* itemContext = nullptr;
    for (char* item = strtok_s(text, "|", &itemContext); item != nullptr; item = strtok_s(nullptr, "|", &itemContext)) {
        char* fieldContext = nullptr;
        const char* name = strtok_s(item, ":", &fieldContext);
        if (name == nullptr || std::strcmp(name, module) != 0) continue;
        const char* level = strtok_s(nullptr, ":", &fieldContext);
        return level == nullptr ? LOG_LEVEL_OFF : parseLevel(level);
    }
    return LOG_LEVEL_OFF;
}

#ifdef AGENTUTIL_TEST_HOOKS
bool rootOverridden = false;
#endif

}  // namespace

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            // An interrupted write that returns -1 has transferred nothing, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int open_native_log(const char* path) {
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it
    // is refused below like every other non-regular file.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0) return -1;
    struct stat st;
    // fchmod is needed besides the mode given to open, which the umask can narrow and which has no
    // effect on a file that already exists.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0640) != 0) {
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void print_trace(const char* function, unsigned line, const char* format, ...) {
    const char* enabled = std::getenv("MIDWARE_DEBUG");
    if (enabled == nullptr || std::strcmp(enabled, "YES") != 0) return;
    char root[kPathRoom];
    char path[kPathRoom];
    if (get_project_path(root, sizeof root) != 0) return;
    if (sprintf_s(path, sizeof path, "%s/log/%s", root, "util_so.log") < 0) return;
    const int fd = open_native_log(path);
    if (fd < 0) return;
    char prefix[kTextRoom];
    char message[kTextRoom];
    const int prefixLength = sprintf_s(prefix, sizeof prefix, " %u :%u:%s: ",
                                       static_cast<unsigned>(get_local_time()), line, function ? function : "");
    if (prefixLength > 0) {
        va_list args;
        va_start(args, format);
        const int messageLength = vsprintf_s(message, sizeof message, format, args);
        va_end(args);
        if (messageLength >= 0) {
            // Prefix and message hold at most 255 characters each; with the newline and the
            // terminator that makes 512, within the 513 here.
            char lineText[2 * kTextRoom + 1];
            const int total = sprintf_s(lineText, sizeof lineText, "%s%s\n", prefix, message);
            if (total > 0) write_all(fd, lineText, static_cast<size_t>(total));
        }
    }
    close(fd);
}

extern "C" {

int get_project_path(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return -1;
    pthread_rwlock_rdlock(&rootLock);
    if (rootCache[0] != '\0') {
        const int copied = strcpy_s(buffer, size, rootCache);
        pthread_rwlock_unlock(&rootLock);
        return copied == BOUND_EOK ? 0 : -1;
    }
#ifdef AGENTUTIL_TEST_HOOKS
    // A test has set an override but the cache is empty, so the lookup fails instead of walking up
    // from the test program.
    if (rootOverridden) {
        pthread_rwlock_unlock(&rootLock);
        return -1;
    }
#endif
    // Released before the walk, because find_project_path takes the same lock for writing and
    // would deadlock on a read lock still held by this thread.
    pthread_rwlock_unlock(&rootLock);
    return find_project_path(buffer, size);
}

int get_log_level(const char* module) {
    if (module == nullptr) return LOG_LEVEL_OFF;
    CacheContentSt entry;
    std::memset(&entry, 0, sizeof entry);
    if (read_cache_data(kDebugKey, &entry) != 0) return LOG_LEVEL_OFF;
    // The tokenizer runs until it meets a terminator, so one is forced into the last byte whatever
    // the cache entry held.
    entry.data[sizeof entry.data - 1] = '\0';
    return levelFromEntry(entry.data, module);
}

int log_init(FILE** file, const char* module, int level) {
    if (file == nullptr || module == nullptr) return -1000;
    char root[kPathRoom];
    char path[kLogPathRoom];
    if (get_project_path(root, sizeof root) != 0) return -1000;
    if (sprintf_s(path, sizeof path, "%s/log/%s%s", root, module, ".log") < 0) return -1305;
    const int threshold = get_log_level(module);
    // A message passes if its level is at least the threshold: with threshold 30, level 20 is
    // refused and 30 is written. LOG_LEVEL_OFF is tested separately, so a module that is off stays
    // off for whatever level is passed.
    if (threshold > level || threshold == LOG_LEVEL_OFF) return -1;
    const int fd = open_native_log(path);
    if (fd < 0) return -1000;
    FILE* handle = fdopen(fd, "a");
    // Once fdopen succeeds the stream owns the descriptor, and the caller's fclose closes both;
    // only on failure must it be closed here.
    if (handle == nullptr) {
        close(fd);
        return -1000;
    }
    *file = handle;
    return 0;
}

void print_log(const char* module, int level, int withTime, const char* format, ...) {
    if (module == nullptr || format == nullptr) return;
    FILE* file = nullptr;
    if (log_init(&file, module, level) != 0 || file == nullptr) return;
    char prefix[32] = "";
    if (withTime == 1) get_time_tag(prefix, sizeof prefix);
    char text[kTextRoom];
    va_list args;
    va_start(args, format);
    const int length = vsprintf_s(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) {
        // One write per line: appenders in other threads and processes
        // never interleave inside it.
        char line[sizeof prefix + kTextRoom + 1];
        const int total = sprintf_s(line, sizeof line, "%s%s\n", prefix, text);
        // Writes to the descriptor directly, past the stream's buffer, so stdio neither splits the
        // line nor holds it back until fclose.
        if (total > 0) write_all(fileno(file), line, static_cast<size_t>(total));
    }
    fclose(file);
}

void get_time_tag(char* buffer, size_t size) {
    const int64_t now = get_local_time();
    // On failure the buffer is left as it was, so callers should set it to an empty string first,
    // as print_log does.
    if (now < 0) return;
    const time_t seconds = static_cast<time_t>(now);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) return;
    sprintf_s(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
              local.tm_hour, local.tm_min, local.tm_sec);
}

void sleep_ms(uint64_t milliseconds) {
    struct timespec wanted;
    wanted.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // The remainder is below 1000, which keeps tv_nsec under the one thousand million that
    // nanosleep accepts: 1500 ms becomes 1 s and 500000000 ns.
    wanted.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
    struct timespec left;
    while (nanosleep(&wanted, &left) != 0) {
        if (errno != EINTR) return;
        // After a signal only the time left is slept, so interruptions do not restart the full
        // wait.
        wanted = left;
    }
}

int64_t get_local_time(void) {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return -1;
    return static_cast<int64_t>(now.tv_sec);
}

#ifdef AGENTUTIL_TEST_HOOKS
void agentutil_test_set_project_path(const char* root) {
    pthread_rwlock_wrlock(&rootLock);
    // Cleared first, so that a null root leaves both the cache and the override unset and the next
    // lookup walks again.
    rootCache[0] = '\0';
    rootOverridden = root != nullptr;
    if (root != nullptr) strcpy_s(rootCache, sizeof rootCache, root);
    pthread_rwlock_unlock(&rootLock);
}
#endif

}  // extern "C"
