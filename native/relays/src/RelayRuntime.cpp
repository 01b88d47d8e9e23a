// Start-up checks, the line logger, console messages, the small parsers and
// readers, interface bring-up, the user switch and the exit-signal hook.
#include "native/relays/include/RelayRuntime.h"

#include "native/libagentutil/include/agentutil.h"
#include "native/libagentutil/src/Internal.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <net/if.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Includes the terminator, so a program name is cut after 19 characters.
constexpr size_t kNameRoom = 20;
constexpr size_t kPathRoom = 4096;
// Room for the prefix and, separately, for the message of a log line.
constexpr size_t kLineRoom = 256;
// The gap must exceed this, so with whole seconds a refresh happens after 11 at the earliest.
constexpr int64_t kRefreshSeconds = 10;
constexpr const char* kDebugKey = "kelo_debug";
constexpr const char* kManagerName = "manager";

// Empty until log_set_name is called, and no log file is opened before that. No lock guards it, so
// it has to be set before other threads start logging.
char programName[kNameRoom];

// Opened once across threads; a failed open is tried again by the next line.
std::mutex logOpenLock;
// -1 means not open. log_print reads it without the lock, so openLogFile stores it only when the
// file is ready.
std::atomic<int> logFd{-1};
// Warnings and errors show unless "kelo_debug" says otherwise.
std::atomic<int> threshold{RELAY_LOG_WARNING};
// Starting at zero makes the first line refresh at once, provided the clock is past 10 seconds.
std::atomic<int64_t> lastRefresh{0};

bool isManager() { return std::strcmp(programName, kManagerName) == 0; }

int openLogFile() {
    std::lock_guard<std::mutex> hold(logOpenLock);
    // Looked up again under the lock: another thread may have opened the file since the caller's
    // test, and a second open would leak a descriptor.
    int fd = logFd.load();
    if (fd >= 0) return fd;
    if (programName[0] == '\0') return -1;  // no name, no file to name
    char root[kPathRoom];
    char path[kPathRoom];
    if (get_project_path(root, sizeof root) != 0) return -1;
    if (sprintf_s(path, sizeof path, "%s/log/%s.log", root, programName) < 0) return -1;
    // Never through a link planted in log/, never anything but a plain file.
    fd = open_native_log(path);
    if (fd < 0) return -1;
    // The manager logs information lines by default. This is set before the caller refreshes the
    // threshold, so a debug entry can still override it.
    if (isManager()) threshold.store(RELAY_LOG_INFO);
    logFd.store(fd);
    return fd;
}

// A whole decimal number from 10 to 40, else -1.
int levelValue(const char* text, size_t length) {
    // Two digits are enough for the range and keep the sum far from overflow. "20" gives 2 * 10 +
    // 0 = 20; "100" is refused here and "07" by the range test.
    if (length == 0 || length > 2) return -1;
    int value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value >= RELAY_LOG_DEBUG && value <= RELAY_LOG_ERROR ? value : -1;
}

// "expiry|name:level|name:level"; the first element of this program decides.
void applyDebugEntry(const char* text) {
    // For a program named "relay" and the text "99|relay:10|other:20", "99" does not match the
    // name, "relay:10" sets the threshold to 10, and the rest is not read. The expiry is treated
    // like any other element and is not checked here.
    const size_t nameLength = std::strlen(programName);
    const char* element = text;
    while (*element != '\0') {
        const char* end = std::strchr(element, '|');
        const size_t length = end ? static_cast<size_t>(end - element) : std::strlen(element);
        if (length > 0) {
            const char* colon = static_cast<const char*>(std::memchr(element, ':', length));
            const size_t nameEnd = colon ? static_cast<size_t>(colon - element) : length;
            if (nameEnd == nameLength && std::memcmp(element, programName, nameLength) == 0) {
                if (colon) {
                    const char* value = colon + 1;
                    // What follows the colon: for "relay:10" that is 8 - 5 - 1 = 2 characters.
                    const size_t rest = length - nameEnd - 1;
                    // A further colon ends the level, so "relay:10:x" is read as 10.
                    const char* next = static_cast<const char*>(std::memchr(value, ':', rest));
                    const int level = levelValue(value, next ? static_cast<size_t>(next - value) : rest);
                    if (level > 0) threshold.store(level);
                }
                // The search ends at the first matching name even if its level is absent or
                // invalid; the threshold then stays as it is.
                return;
            }
        }
        if (!end) break;
        element = end + 1;
    }
}

void refreshThreshold() {
    const int64_t now = relay_clock_seconds();
    int64_t last = lastRefresh.load();
    // The distance counts in both directions, so a clock that was set back causes a refresh
    // instead of blocking it until the old time is reached again.
    const int64_t gap = now > last ? now - last : last - now;
    if (gap <= kRefreshSeconds) return;
    if (!lastRefresh.compare_exchange_strong(last, now)) return;  // another thread refreshes
    CacheContentSt entry;
    std::memset(&entry, 0, sizeof entry);
    // The time has already been claimed, so after a failed read the next attempt waits for the
    // full interval and the threshold stays as it was.
    if (read_cache_data(kDebugKey, &entry) != 0) return;
    // The parser looks for the end of the string, so the last byte is forced to be one.
    entry.data[sizeof entry.data - 1] = '\0';
    applyDebugEntry(entry.data);
}

}  // namespace

void log_set_name(const char* name) {
    if (name == nullptr) return;
    // A longer name is cut rather than refused. The cut name is then the one used for the log file
    // and for matching debug entries.
    strncpy_s(programName, sizeof programName, name, sizeof programName - 1);
}

const char* log_get_name() { return programName; }

void log_print(int level, const char* function, unsigned line, const char* format, ...) {
    if (format == nullptr) return;
    int fd = logFd.load();
    // Opens the file on first use. If that fails the line is dropped, and the next one tries
    // again.
    if (fd < 0 && (fd = openLogFile()) < 0) return;
    refreshThreshold();
    // Tested after the refresh, so a level that has just changed already applies to this line.
    // Lines that are filtered out still drive the refresh.
    if (level < threshold.load()) return;

    struct timespec now;
    relay_clock_realtime(&now);
    char prefix[kLineRoom];
    const int prefixLength =
        sprintf_s(prefix, sizeof prefix, "[%lu.%lu][%lu,%lu] %s,%u -> ", static_cast<unsigned long>(now.tv_sec),
                  static_cast<unsigned long>(now.tv_nsec), static_cast<unsigned long>(getpid()),
                  static_cast<unsigned long>(pthread_self()), function ? function : "", line);
    if (prefixLength < 0) return;
    char message[kLineRoom];
    va_list args;
    va_start(args, format);
    const int messageLength = vsprintf_s(message, sizeof message, format, args);
    va_end(args);
    if (messageLength < 0) return;
    // One write per line, so that threads never interleave inside a line.
    char text[2 * kLineRoom + 1];
    // Both parts are shorter than 256, so at most 255 + 255 + 1 = 511 bytes are used. No
    // terminator is needed, because the write goes by length.
    std::memcpy(text, prefix, static_cast<size_t>(prefixLength));
    std::memcpy(text + prefixLength, message, static_cast<size_t>(messageLength));
    text[prefixLength + messageLength] = '\n';
    write_all(fd, text, static_cast<size_t>(prefixLength + messageLength + 1));
}

void log_close() {
    std::lock_guard<std::mutex> hold(logOpenLock);
    // The exchange lets only one caller close the descriptor. A line logged later finds -1 and
    // opens the file again.
    const int fd = logFd.exchange(-1);
    if (fd >= 0) close(fd);
}

void console_print(FILE* stream, const char* format, ...) {
    if (stream == nullptr || format == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    // Some callers end the process with _exit straight after, which does not write out buffered
    // output.
    std::fflush(stream);
}

// The whole text must be one decimal number within the limits, otherwise dflt is returned without
// being checked against them. With limits 1 and 100, "80" gives 80, while "80x", "" and "101" give
// dflt.
int parse_int_in_range(const char* text, int min, int max, int dflt) {
    long value = 0;
    int result = dflt;
    if (text != nullptr) {
        // strtol leaves errno alone on success, so an ERANGE from an earlier call would make a
        // good number look too large.
        errno = 0;
        char* end = nullptr;
        value = std::strtol(text, &end, 10);
        // end equal to text means that there were no digits. The range is compared as long, before
        // the cast could cut the value.
        if (end != text && *end == '\0' && errno != ERANGE && value >= min && value <= max) {
            result = static_cast<int>(value);
        }
    }
    RELAY_LOG(RELAY_LOG_DEBUG, "r_min: %d, r_max: %d, val: %ld, dflt: %d", min, max, value, dflt);
    return result;
}

// Does a single read and returns 0 once the file could be opened, even if it was empty. A
// terminator is written only over a final newline or at the end of a full buffer, so the buffer
// must be zeroed beforehand.
int read_comm_from_file(const char* path, char* buffer, size_t size) {
    if (path == nullptr || buffer == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    if (size > 4294967294UL) return -1;
    char resolved[PATH_MAX];
    const char* name = realpath(path, resolved) ? resolved : path;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, buffer, size);
    close(fd);
    if (n > 0) {
        const size_t got = static_cast<size_t>(n);
        // "eth0\n" becomes "eth0"; only this one newline is removed.
        if (buffer[got - 1] == '\n') {
            buffer[got - 1] = '\0';
        } else if (got == size) {
            // A full buffer gives up its last byte to the terminator: with a size of 4, "abcd"
            // becomes "abc".
            buffer[size - 1] = '\0';
        }
    }
    return 0;
}

namespace {

// The interface's entry below /sys/class/net; a name that could step out
// of that folder never counts as found.
bool interfaceExists(const char* name) {
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        return false;
    }
    char path[kPathRoom];
    char resolved[PATH_MAX];
    if (sprintf_s(path, sizeof path, "/sys/class/net/%s", name) < 0) return false;
    // The entries there are symbolic links to device folders, so the link is resolved first.
    if (realpath(path, resolved) == nullptr) return false;
    // O_DIRECTORY refuses plain files in that folder, such as bonding_masters, which are not
    // interfaces.
    const int fd = open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

// Waits up to the given number of seconds for the interface to appear, then makes sure that it is
// up. Returns 0 if it already was or has been brought up, otherwise -1.
int start_network_interface(const char* name, int seconds) {
    if (name == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    // Never connected; the interface requests below just need some socket to be sent through.
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create socket, error code: %d", errno);
        return -1;
    }
    int result = -1;
    bool found = false;
    // Sleeps before each look, so even an interface that exists costs one second, and with zero or
    // fewer seconds it is not looked for at all.
    for (int i = 0; i < seconds && !found; ++i) {
        relay_msleep(1000);
        found = interfaceExists(name);
    }
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    if (!found) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to find interface %s", name);
    } else if (strcpy_s(request.ifr_name, sizeof request.ifr_name, name) != BOUND_EOK) {
        result = -1;
    } else if (ioctl(sock, SIOCGIFFLAGS, &request) < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to get interface flags, error code: %d", errno);
    } else if (request.ifr_flags & IFF_UP) {
        RELAY_LOG(RELAY_LOG_INFO, "Interface is already up, flags: 0x%08x", static_cast<unsigned>(request.ifr_flags));
        result = 0;
    } else {
        // Adds the bit to the flags just read, since the request replaces them all and the others
        // must survive.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(sock, SIOCSIFFLAGS, &request) < 0) {
            RELAY_LOG(RELAY_LOG_ERROR, "Failed to bring %s up, error code: %d", name, errno);
        } else {
            RELAY_LOG(RELAY_LOG_INFO, "Bring %s up successfully", name);
            result = 0;
        }
    }
    close(sock);
    return result;
}

namespace {

constexpr const char* kRootUser = "root";
constexpr const char* kIniName = "Kelo.ini";
constexpr const char* kUserKey = "Kelo_user";

// A common prefix is not enough: "/opt/app2/x" starts with "/opt/app" but has '2' where a slash
// must follow. Both paths have to be resolved already, as the comparison is purely textual.
bool isInside(const std::string& path, const std::string& root) {
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// The whole file, or nothing when it resolves outside the install root.
bool readInsideRoot(const char* path, const char* root, std::string& content) {
    char resolvedRoot[PATH_MAX];
    char resolved[PATH_MAX];
    if (realpath(root, resolvedRoot) == nullptr || realpath(path, resolved) == nullptr) return false;
    if (!isInside(resolved, resolvedRoot)) return false;
    // Opens the resolved name, the one that was compared, rather than the path passed in.
    const int fd = open(resolved, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[4096];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) content.append(block, static_cast<size_t>(n));
    close(fd);
    // The loop also ends on a read error, so content counts only if the end of the file was
    // reached. An empty file is a failure too.
    return n == 0 && !content.empty();
}

// Returns -1 for anything but a hex digit, which decodeIfHex uses as its test for plain text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hex-encoded configuration form: hex digits and white space only.
std::string decodeIfHex(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // One other character makes the whole text plain, and it is returned unchanged. An
        // ordinary "key=value" file ends here at the latest at its '='.
        if (hexValue(c) < 0) return text;
        digits.push_back(c);
    }
    std::string decoded;
    // Each pair of digits makes one byte: "4b3d31" becomes "K=1". A single digit left at the end
    // is ignored.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        decoded.push_back(static_cast<char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
    }
    // If the decoding gives nothing but newlines, the text is returned as it was.
    const size_t start = decoded.find_first_not_of('\n');
    return start == std::string::npos ? text : decoded;
}

}  // namespace

// Looks the key up in the configuration file, which is read anew on each call. The first matching
// line wins, and *value is left alone when false is returned.
bool get_ini_Kelo_value(const char* key, std::string* value) {
    char root[kPathRoom];
    char path[kPathRoom];
    if (key == nullptr || value == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return false;
    }
    if (get_project_path(root, sizeof root) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to get Kelo project path.\n");
        return false;
    }
    if (sprintf_s(path, sizeof path, "%s/config/%s", root, kIniName) < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to get Kelo config file path.\n");
        return false;
    }
    std::string content;
    if (!readInsideRoot(path, root, content)) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to read the contents of %s file.\n", kIniName);
        return false;
    }
    const std::string text = decodeIfHex(content);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline. It then ends at the text's end, and start moves past
        // that, which ends the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        // The part before the first '=' must equal the key exactly, spaces included. The value may
        // contain further ones: "a=b=c" gives "b=c" for "a".
        if (equals != std::string::npos && line.compare(0, equals, key) == 0) {
            *value = line.substr(equals + 1);
            return true;
        }
    }
    return false;
}

std::string get_ini_Kelo_user() {
    std::string user;
    // Without a configured user the answer is root, for which change_gid_uid has nothing to drop.
    return get_ini_Kelo_value(kUserKey, &user) ? user : kRootUser;
}

void change_gid_uid() {
    const std::string name = get_ini_Kelo_user();
    struct passwd* account = getpwnam(name.c_str());
    if (account == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "%s is not exist.\n", name.c_str());
        return;
    }
    // Only the ids are needed from the record, so the password field is wiped instead of being
    // left in memory.
    if (account->pw_passwd != nullptr) {
        const size_t room = std::strlen(account->pw_passwd) + 1;
        if (memset_s(account->pw_passwd, room, 0, room) != BOUND_EOK) {
            RELAY_LOG(RELAY_LOG_ERROR, "Clear sensitive info failed.\n");
        }
        account->pw_passwd = nullptr;
    }
    // Copied out because getpwnam returns shared storage that later account lookups may overwrite.
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    if (uid == 0) return;
    // Supplementary groups first, then the group, then the user; a relay
    // that could not drop all of them ends rather than going on as root.
    if (initgroups(name.c_str(), gid) != 0 || setresgid(gid, gid, gid) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Set group ID failed.\n");
        exit(1);
    }
    // Sets the real, effective and saved ids together, as a saved id of root would allow switching
    // back. It must follow the group calls, which need root's rights.
    if (setresuid(uid, uid, uid) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Set user ID failed.\n");
        exit(1);
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // Reads all the ids back and then tries to become root again. Here a successful setuid(0) or
    // setgid(0) is the failure, since it shows that the rights were not given up.
    if (getresuid(&ru, &eu, &su) != 0 || ru != uid || eu != uid || su != uid || getresgid(&rg, &eg, &sg) != 0 ||
        rg != gid || eg != gid || sg != gid || setuid(0) == 0 || setgid(0) == 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Set user ID failed.\n");
        exit(1);
    }
}

// Needs the name from log_set_name, because only the manager prints a message; other programs end
// silently with the same code.
void check_startup_user() {
    if (getuid() != 0) {
        if (isManager()) console_print(stderr, "Only root can run this program.\n");
        _exit(127);  // nothing of the program has run yet
    }
    // Writing to a closed pipe or socket then returns EPIPE instead of ending the process.
    if (isManager()) signal(SIGPIPE, SIG_IGN);
}

void ignore_pipe_and_child_signals() {
    signal(SIGPIPE, SIG_IGN);
    // With SIGCHLD ignored, the kernel removes ended children itself and no zombies remain, but
    // their exit status can't be collected with wait.
    signal(SIGCHLD, SIG_IGN);
}

namespace {

std::atomic<void (*)(void*)> exitCallback{nullptr};
std::atomic<void*> exitArgument{nullptr};
// Links the handler to the thread: onExitSignal writes a byte into [1] and exitSignalThread waits
// on [0].
int signalPipe[2] = {-1, -1};
std::once_flag signalSetup;
// Written only inside call_once, which makes the result visible to each caller that returns from
// it.
bool signalReady = false;

// Does no more than write, which is allowed in a signal handler. errno is put back because the
// interrupted code may be about to read it.
void onExitSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
    errno = saved;
}

// Runs the callback where locks, allocation and logging are safe.
void* exitSignalThread(void*) {
    unsigned char byte;
    // Blocks until the first signal arrives, trying again if the read is interrupted. Which signal
    // it was makes no difference.
    while (read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    void (*callback)(void*) = exitCallback.load();
    if (callback != nullptr) callback(exitArgument.load());
    // Ends the process without running static destructors, which other threads could still be
    // relying on. Whatever must be tidied up has to happen in the callback.
    _exit(0);
}

}  // namespace

void set_exit_callback(void (*callback)(void*), void* argument) {
    // Stored before the callback, so that a thread seeing the new callback also finds its
    // argument.
    exitArgument.store(argument);
    exitCallback.store(callback);
}

// Returns 0 once the handlers are in place, otherwise -1. The pipe and the thread are set up once,
// before the first handler, so a signal always finds a reader. Further calls only register the
// handlers again, and a failed setup is not repeated.
int install_exit_signals(bool withHangup) {
    std::call_once(signalSetup, [] {
        if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, exitSignalThread, nullptr) != 0) return;
        pthread_detach(thread);
        signalReady = true;
    });
    if (!signalReady) return -1;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onExitSignal;
    // System calls interrupted by these signals are resumed where possible instead of failing with
    // EINTR while the exit thread works.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) return -1;
    // Without the flag, SIGHUP keeps whatever handling it had before.
    if (withHangup && sigaction(SIGHUP, &action, nullptr) != 0) return -1;
    return 0;
}

#ifdef RELAYS_TEST_HOOKS
namespace {
std::atomic<void (*)(int)> hangupHook{nullptr};
}
void relays_test_set_hangup_hook(void (*hook)(int fd)) { hangupHook.store(hook); }
void relays_test_hangup_point(int fd) {
    // Loaded once, so that the test and the call use the same pointer even if the hook is changed
    // in between.
    void (*hook)(int) = hangupHook.load();
    if (hook != nullptr) hook(fd);
}
#endif
