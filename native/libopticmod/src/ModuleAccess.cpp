// The three ways to a module image (ethtool, the maker's NIC tool, hex
// text) and the port capability query.
#include "native/libopticmod/src/Internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Brings the bytes of an optical module into a request's image, through ethtool ioctls or by
// running a command-line tool and scanning its printed hex, and finds out which link speeds a port
// supports. Both readers return at once when the request's flag is not 0, so an image already in
// place is kept. The ethtool reader borrows the caller's socket; the port query opens and closes
// its own. The tool runs without a shell, on a pipe and under one time limit, and its output goes
// through fill_sff_arg_data, which also takes ready-made hex text.
extern char** environ;

namespace {

// Spent before an ethtool read of a module, so the reads of one request add up: a refresh that
// starts with no type and no family makes four and waits 1200 ms.
constexpr uint64_t kModuleAccessWaitMs = 300;
// Holds the command text, the 5 characters of " 2>&1" and the terminator, which leaves 58 for the
// command. The fixed words and spaces take 15 of them, so tool, card and port name together may
// have 43 characters.
constexpr size_t kCommandRoom = 64;
constexpr size_t kToolOutputRoom = 4096;
// One less than kToolOutputRoom, so the longest output runTool accepts is scanned to its end.
constexpr size_t kHexScanLimit = 4095;
constexpr int kToolLimitMs = 60000;

#ifdef OPTICMOD_TEST_HOOKS
int testToolLimitMs = 0;
#endif

int toolLimitMs() {
#ifdef OPTICMOD_TEST_HOOKS
    if (__atomic_load_n(&testToolLimitMs, __ATOMIC_RELAXED) > 0) return __atomic_load_n(&testToolLimitMs, __ATOMIC_RELAXED);
#endif
    return kToolLimitMs;
}

// Must run before a log call or a free can change errno. The -EIO fallback keeps a failed call
// from being returned as 0, which callers take for success.
int negatedErrno() { return errno != 0 ? -errno : -EIO; }

int openEthtoolSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // ethtool ioctls also work on a generic netlink socket, which helps where the kernel has no
    // IPv4. Close-on-exec keeps the descriptor out of the NIC tool that runTool starts.
    if (fd < 0) fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    return fd;
}

void nameRequest(struct ifreq* ifr, const char* devName) {
    std::memset(ifr, 0, sizeof *ifr);
    std::memcpy(ifr->ifr_name, devName, opticmod::fieldLength(devName, IFNAMSIZ - 1));
}

int ethtoolRequest(int fd, struct ifreq* ifr, void* command) {
    ifr->ifr_data = static_cast<char*>(command);
    return ::ioctl(fd, SIOCETHTOOL, ifr);
}

// Speed classes of eth_get_all_info: link-mode bits per class.
struct SpeedClass {
    int bits[8];
    // Needed because unused entries of bits are 0, and 0 is itself a link mode, the first of the
    // 10M row.
    int count;
};
// The row number is the bit in support_speed, so rows must keep their places: link mode 36 sits in
// row 10 and sets 1u << 10, or 1024. The order is not by speed; 25000M comes after 56000M.
constexpr SpeedClass kSpeedClasses[] = {
    {{0, 1}, 2},                              // 10M
    {{2, 3}, 2},                              // 100M
    {{4, 5, 17, 41}, 4},                      // 1000M
    {{15}, 1},                                // 2500M
    {{12, 18, 19, 42, 43, 44, 45, 46}, 8},    // 10000M
    {{21, 22}, 2},                            // 20000M
    {{23, 24, 25, 26}, 4},                    // 40000M
    {{27, 28, 29, 30}, 4},                    // 56000M
    {{31, 32, 33}, 3},                        // 25000M
    {{34, 35, 40}, 3},                        // 50000M
    {{36, 37, 38, 39}, 4},                    // 100000M
    {{62, 63, 64, 65, 66}, 5},                // 200000M
};
constexpr int kTwistedPairBit = 7;

// The port's supported link modes: bit n of word n / 32; words beyond the
// ones read are absent.
struct LinkModes {
    uint32_t words[128];
    int count;
    // Mode 41 is bit 9 of word 1. The count test comes first, so after readLegacySettings, with
    // its one word, modes from 32 up read as absent.
    bool has(int bit) const { return bit / 32 < count && (words[bit / 32] >> (bit % 32)) & 1u; }
};

bool readLinkSettings(int fd, struct ifreq* ifr, LinkModes* modes) {
    // The settings and room for the three masks of the most words the
    // kernel can name (a signed byte).
    alignas(8) uint8_t buffer[sizeof(ethtool_link_settings) + 3 * 127 * sizeof(uint32_t)];
    auto* settings = reinterpret_cast<ethtool_link_settings*>(buffer);
    std::memset(buffer, 0, sizeof buffer);
    settings->cmd = ETHTOOL_GLINKSETTINGS;
    // The kernel is first asked with a mask size of 0 and answers with the size it wants as a
    // negative number, -4 for four words. The second call passes that size back, and a positive
    // size in its answer shows that the masks are filled in.
    if (ethtoolRequest(fd, ifr, settings) != 0 || settings->link_mode_masks_nwords >= 0) return false;
    const int words = -settings->link_mode_masks_nwords;
    std::memset(buffer, 0, sizeof buffer);
    settings->cmd = ETHTOOL_GLINKSETTINGS;
    settings->link_mode_masks_nwords = static_cast<int8_t>(words);
    if (ethtoolRequest(fd, ifr, settings) != 0 || settings->link_mode_masks_nwords <= 0) return false;
    modes->count = settings->link_mode_masks_nwords;
    // The supported modes are the first of the three masks. modes stays untouched until both calls
    // have succeeded, so readLegacySettings can start afresh on it after a failure.
    std::memcpy(modes->words, buffer + sizeof(ethtool_link_settings), sizeof(uint32_t) * static_cast<size_t>(modes->count));
    return true;
}

bool readLegacySettings(int fd, struct ifreq* ifr, LinkModes* modes) {
    ethtool_cmd command;
    std::memset(&command, 0, sizeof command);
    command.cmd = ETHTOOL_GSET;
    if (ethtoolRequest(fd, ifr, &command) != 0) return false;
    modes->words[0] = command.supported;
    modes->count = 1;
    return true;
}

// ---- The maker's NIC tool ----

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// A card or port name the tool's option parser takes as a value.
bool isSafeArgument(const char* text) {
    if (text[0] == '\0' || text[0] == '-') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        const bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                        *c == '_' || *c == '.' || *c == ':' || *c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isExecutableFile(const char* path) {
    struct stat info;
    // Directories can carry execute permission too, hence the regular-file test.
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && ::access(path, X_OK) == 0;
}

// The tool as a bare name in the install root's bin/ or a fixed system
// tool folder; never PATH.
bool resolveTool(const char* name, char* path, size_t size) {
    // A slash would lead out of the listed folders, and "." and ".." name folders, so these are
    // refused before a path is built.
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strchr(name, '/') != nullptr)
        return false;
    char root[256];
    if (get_project_path(root, sizeof root) == 0) {
        // The install root wins over the system folders. A path too long for the buffer counts as
        // not found, and the search goes on.
        if (sprintf_s(path, size, "%s/bin/%s", root, name) > 0 && isExecutableFile(path)) return true;
    }
    static const char* const kToolDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                            "/usr/bin",        "/sbin",           "/bin"};
    for (const char* dir : kToolDirs) {
        if (sprintf_s(path, size, "%s/%s", dir, name) > 0 && isExecutableFile(path)) return true;
    }
    return false;
}

int64_t nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs the tool with its output and error output on one pipe into output.
// 0 with the exit status, -1004 when it does not start, -1301 when its
// output does not fit, -1103 when it outlives the limit (its process group
// is killed).
int runTool(const char* path, char* const argv[], char* output, size_t room, int* status) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return OPTICMOD_ERR_TOOL_START;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    // The tool leads a group of its own, numbered by its pid, so kill(-pid) below also reaches
    // processes it has started in that group, and not this one.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return OPTICMOD_ERR_TOOL_START;
    }

    int result = 0;
    size_t used = 0;
    output[0] = '\0';
    // One deadline for the whole run, taken from a monotonic clock, so a tool that keeps printing
    // slowly is still stopped and a change of the system time has no effect.
    const int64_t deadline = nowMs() + toolLimitMs();
    for (;;) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) {
            result = OPTICMOD_ERR_TOOL;
            break;
        }
        struct pollfd wait = {pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char block[512];
        const ssize_t n = ::read(pipeFds[0], block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        // End of output comes when the last write end of the pipe is closed, which is why this
        // process closed its own right after the spawn.
        if (n <= 0) break;
        // The comparison keeps a byte for the terminator: with a room of 4096, 4095 bytes of
        // output pass and one more fails.
        if (used + static_cast<size_t>(n) >= room) {
            result = OPTICMOD_ERR_APPEND;
            break;
        }
        std::memcpy(output + used, block, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        output[used] = '\0';
    }
    ::close(pipeFds[0]);
    // After an error the tool may still be running, and the wait below has no time limit, so the
    // group is killed first.
    if (result != 0) ::kill(-pid, SIGKILL);
    // Waiting also releases the finished child's process entry. A tool ended by a signal is
    // reported as 128 plus its number, 137 for SIGKILL.
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return result;
}

}  // namespace

namespace opticmod {

int copyName(char* dest, size_t destSize, const char* src, size_t srcSize) {
    const size_t length = fieldLength(src, srcSize);
    // A name that fills the whole field has no terminator and is refused before dest is touched.
    // After that dest is cleared to its end, so src must not be the same field.
    if (length >= destSize) return OPTICMOD_ERR_NAME;
    std::memset(dest, 0, destSize);
    std::memcpy(dest, src, length);
    return OPTICMOD_OK;
}

}  // namespace opticmod

extern "C" {

int get_socket_fd(int* sock_fd) {
    if (sock_fd == nullptr) return OPTICMOD_ERR_NULL;
    // A descriptor above 0 counts as open and is kept, so a second call opens nothing.
    if (*sock_fd > 0) return OPTICMOD_OK;
    const int fd = openEthtoolSocket();
    if (fd < 0) {
        SFF_LOG(SFF_LOG_ERROR, "get socket error.");
        return OPTICMOD_ERR_SOCKET;
    }
    *sock_fd = fd;
    return OPTICMOD_OK;
}

int close_socket(int* sock_fd) {
    if (sock_fd == nullptr) return OPTICMOD_ERR_NULL;
    if (*sock_fd < 0) return OPTICMOD_ERR_CLOSED;
    // One close only: Linux frees the descriptor even when close reports an
    // error, so a second attempt could close another thread's new one.
    const int closed = ::close(*sock_fd);
    *sock_fd = -1;
    if (closed != 0 && errno != EINTR) {
        SFF_LOG(SFF_LOG_ERROR, "close socket error.");
        return OPTICMOD_ERR_CLOSE;
    }
    return OPTICMOD_OK;
}

int ixgbe_get_sff_data(SffArgStruct* arg, SffEthtoolHandle handle) {
    if (arg == nullptr) return OPTICMOD_ERR_NULL;
    if (arg->flag != 0) return OPTICMOD_OK;
    nameRequest(&handle.ifr, arg->sff_type.dev_name);
    sleep_ms(kModuleAccessWaitMs);

    // Length 0 stands for the whole module. The size the driver reports is written back to
    // arg->len, so it also applies to later reads that leave the length alone.
    if (arg->len == 0) {
        ethtool_modinfo info;
        std::memset(&info, 0, sizeof info);
        info.cmd = ETHTOOL_GMODULEINFO;
        if (ethtoolRequest(handle.sock_fd, &handle.ifr, &info) != 0) {
            const int code = negatedErrno();
            SFF_LOG(SFF_LOG_WARN, "cannot get module EEPROM information, ret: %d", code);
            SFF_LOG(SFF_LOG_WARN, "get eeprom length fail, ret: %d", code);
            return code;
        }
        if (info.eeprom_len == 0) {
            SFF_LOG(SFF_LOG_WARN, "get eeprom length fail, ret: %d", OPTICMOD_ERR_CLOSED);
            return OPTICMOD_ERR_CLOSED;
        }
        arg->len = info.eeprom_len;
    }

    auto* eeprom = static_cast<ethtool_eeprom*>(std::calloc(1, sizeof(ethtool_eeprom) + arg->len));
    if (eeprom == nullptr) {
        SFF_LOG(SFF_LOG_WARN, "calloc eeprom fail, ret: %d", OPTICMOD_ERR_NO_MEMORY);
        return OPTICMOD_ERR_NO_MEMORY;
    }
    eeprom->cmd = ETHTOOL_GMODULEEEPROM;
    eeprom->offset = arg->search_offset;
    eeprom->len = arg->len;
    if (ethtoolRequest(handle.sock_fd, &handle.ifr, eeprom) != 0) {
        const int code = negatedErrno();
        SFF_LOG(SFF_LOG_WARN, "get eeprom data failed, errno = %d.", code);
        std::free(eeprom);
        return code;
    }
    // Clearing first leaves no bytes of an earlier, longer read behind: after a one-byte read, the
    // rest of the image is 0.
    std::memset(arg->data, 0, sizeof arg->data);
    // memcpy_s refuses a length above the size of data, so a read larger than the image ends in an
    // error and a cleared image.
    const int copied = memcpy_s(arg->data, sizeof arg->data, eeprom->data, arg->len);
    std::free(eeprom);
    if (copied != 0) {
        std::memset(arg->data, 0, sizeof arg->data);
        SFF_LOG(SFF_LOG_WARN, "copy data from eeprom fail, errno = %d.", copied);
        return copied;
    }
    return OPTICMOD_OK;
}

int check_shell_special_character(const char* cmd_str) {
    if (cmd_str == nullptr) {
        SFF_LOG(SFF_LOG_WARN, "cmd_str is null.");
        return OPTICMOD_ERR_COMMAND;
    }
    static const char* const kSpecial[] = {"||", ";", "&&", "$", "|", "&", ">>", ">", "<", "`", "\\", "!", "\n"};
    for (const char* special : kSpecial) {
        if (std::strstr(cmd_str, special) != nullptr) {
            SFF_LOG(SFF_LOG_WARN, "cmd_str includes special character '%s'.", special);
            return OPTICMOD_ERR_COMMAND;
        }
    }
    return OPTICMOD_OK;
}

// Bytes past the last pair keep their value, so the request should come in zeroed. Text without a
// pair is no error, and pairs beyond SFF_MODULE_MAX_LEN bytes are ignored.
int fill_sff_arg_data(SffArgStruct* arg, const char* text) {
    if (arg == nullptr || text == nullptr) return OPTICMOD_ERR_NULL;
    const size_t length = opticmod::fieldLength(text, kHexScanLimit);
    size_t stored = 0;
    // One character at a time: "3f00" gives 3F F0 00, as the tool's readers
    // have always taken it.
    for (size_t i = 0; i + 1 < length && stored < SFF_MODULE_MAX_LEN; ++i) {
        if (isHex(text[i]) && isHex(text[i + 1])) {
            arg->data[stored++] = static_cast<uint8_t>(hexValue(text[i]) * 16 + hexValue(text[i + 1]));
        }
    }
    return OPTICMOD_OK;
}

int corvet_get_sff_data(const CorvetInfoStruct* info, SffArgStruct* arg) {
    if (info == nullptr || arg == nullptr) return OPTICMOD_ERR_NULL;
    if (arg->flag != 0) return OPTICMOD_OK;
    if (opticmod::fieldLength(info->drv_name, SFF_NAME_LEN) != 6 || std::strncmp(info->drv_name, "corvet", 6) != 0)
        return OPTICMOD_ERR_DRIVER;

    char tool[SFF_NAME_LEN], card[SFF_NAME_LEN], port[SFF_NAME_LEN];
    if (opticmod::copyName(tool, sizeof tool, info->tool_name, SFF_NAME_LEN) != 0 ||
        opticmod::copyName(card, sizeof card, info->card_name, SFF_NAME_LEN) != 0 ||
        opticmod::copyName(port, sizeof port, info->port_name, SFF_NAME_LEN) != 0) {
        SFF_LOG(SFF_LOG_WARN, "command sprintf_s failed.");
        return OPTICMOD_ERR_BUILD;
    }
    // The text is still built and checked as before; the room for " 2>&1"
    // keeps the limit where callers have known it.
    char command[kCommandRoom];
    if (sprintf_s(command, sizeof command, "%s sfp -a -i %s -p %s", tool, card, port) < 0) {
        SFF_LOG(SFF_LOG_WARN, "command sprintf_s failed.");
        return OPTICMOD_ERR_BUILD;
    }
    // Runs before " 2>&1" is added, whose '>' and '&' it would refuse.
    if (check_shell_special_character(command) != 0) {
        SFF_LOG(SFF_LOG_WARN, "command check_shell_special_character failed.");
        return OPTICMOD_ERR_COMMAND;
    }
    if (strcat_s(command, sizeof command, " 2>&1") != 0) {
        SFF_LOG(SFF_LOG_WARN, "command sprintf_s failed.");
        return OPTICMOD_ERR_BUILD;
    }
    char path[512];
    if (!isSafeArgument(card) || !isSafeArgument(port) || !resolveTool(tool, path, sizeof path)) {
        SFF_LOG(SFF_LOG_WARN, "command check_shell_special_character failed.");
        return OPTICMOD_ERR_COMMAND;
    }

    char sfpWord[] = "sfp", allOption[] = "-a", cardOption[] = "-i", portOption[] = "-p";
    // The names go to the tool as separate arguments, and the command text serves for the checks
    // and the log. The arrays are local and writable, as argv takes char*, and outlive the run
    // because runTool waits for the tool.
    char* const argv[] = {tool, sfpWord, allOption, cardOption, card, portOption, port, nullptr};
    auto* output = static_cast<char*>(std::malloc(kToolOutputRoom));
    if (output == nullptr) return OPTICMOD_ERR_NO_MEMORY;
    int status = 0;
    const int ran = runTool(path, argv, output, kToolOutputRoom, &status);
    if (ran == OPTICMOD_ERR_TOOL_START || ran == OPTICMOD_ERR_APPEND) {
        std::free(output);
        return ran;
    }
    // The output is searched as well, so a tool that prints "error" or "failed" but exits with 0
    // is still treated as failed.
    if (ran != 0 || status != 0 || std::strstr(output, "error") != nullptr || std::strstr(output, "failed") != nullptr) {
        SFF_LOG(SFF_LOG_WARN, "execute command(%s) failed, ret:%d.", command, ran != 0 ? ran : status);
        std::free(output);
        return OPTICMOD_ERR_TOOL;
    }
    const int filled = fill_sff_arg_data(arg, output);
    std::free(output);
    if (filled != 0) {
        SFF_LOG(SFF_LOG_WARN, "fill data failed, ret:%d.", filled);
        return OPTICMOD_ERR_FORMAT;
    }
    return OPTICMOD_OK;
}

int eth_get_all_info(EthPortInfoStr* info) {
    if (info == nullptr) return OPTICMOD_ERR_NULL;
    info->support_sff = 1;
    info->support_speed = 0;
    struct ifreq ifr;
    nameRequest(&ifr, info->dev_name);
    const int fd = openEthtoolSocket();
    if (fd < 0) return -1;
    LinkModes modes;
    std::memset(&modes, 0, sizeof modes);
    if (!readLinkSettings(fd, &ifr, &modes) && !readLegacySettings(fd, &ifr, &modes)) {
        ::close(fd);
        return OPTICMOD_ERR_LINK;
    }
    if (modes.has(kTwistedPairBit)) info->support_sff = 0;
    for (size_t index = 0; index < sizeof kSpeedClasses / sizeof kSpeedClasses[0]; ++index) {
        for (int i = 0; i < kSpeedClasses[index].count; ++i) {
            // Modes of one class share a bit: modes 12 and 18 both give 1u << 4, and mode 5 adds
            // 1u << 2, for a result of 20.
            if (modes.has(kSpeedClasses[index].bits[i])) info->support_speed |= 1u << index;
        }
    }
    ::close(fd);
    return OPTICMOD_OK;
}

#ifdef OPTICMOD_TEST_HOOKS
void opticmod_test_set_tool_limit_ms(int milliseconds) {
    // Atomic because toolLimitMs may read it on another thread. runTool asks for the limit once,
    // so a change applies to runs that have not yet set their deadline.
    __atomic_store_n(&testToolLimitMs, milliseconds, __ATOMIC_RELAXED);
}
#endif

}  // extern "C"
