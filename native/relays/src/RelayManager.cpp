// manager: switches the host-link mode through the link modules, starts
// and stops the relays that map BMC ports to local ports, and lists them.
// It keeps no state: it finds the relays again through /proc.
#include "native/relays/include/RelayManager.h"

#include "native/libagentutil/include/agentutil.h"
#include "native/relays/include/RelayRuntime.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Each of these three names is both the program's file name in the bin directory and the key by
// which the /proc scan finds its running processes.
constexpr const char* kCdev = "cdevrelay";
constexpr const char* kTcp = "tcprelay";
constexpr const char* kUdp = "udprelay";
constexpr const char* kModprobe = "/sbin/modprobe";
constexpr const char* kVethModule = "lnk_veth";
constexpr const char* kCdevModule = "lnk_cdevnet";
constexpr const char* kVethInterface = "veth";
// The same port as text for cdevrelay's arguments and, below, as a number for choosing the port
// relays' ports; the two must change together.
constexpr const char* kCdevListenPort = "8880";
constexpr int kFirstListenPort = 8880;
// The first check comes at once and the others a second apart, so five checks span about four
// seconds.
constexpr int kRelayChecks = 5;
constexpr int kModprobeChecks = 10;
constexpr int kStopChecks = 5;
// A hundred checks 10 ms apart allow a killed process about one second to disappear.
constexpr int kKilledChecks = 100;
constexpr int kKilledCheckMs = 10;
constexpr int kInterfaceSeconds = 10;
constexpr int kListenPortMax = 268435455;
// Linux keeps at most 15 characters of a process name, and udp.10000.65535 uses all of them, so
// the name fits with its line end and terminator.
constexpr size_t kCommRoom = 20;
constexpr size_t kRequestPortRoom = 7;
// Linux adds this to the /proc exe link once the program file has been removed or replaced, so
// relays started from the former file are still found.
constexpr const char* kDeleted = " (deleted)";
// Relative to the install root, so it can be opened only after initWorkingDirectory has changed to
// it.
constexpr const char* kLockFile = "log/manager.lock";

// Set by initWorkingDirectory before a command runs; both starting a relay and recognising a
// running one build their paths from it.
std::string binDir;

// A relay's process name: cdev.<listen>, tcp.<listen>.<request>, udp.<listen>.<request>.
struct RelayName {
    bool valid = false;
    std::string listen;
    std::string request;
};

RelayName parseName(const char* comm) {
    // tcp.8881.80 gives listen 8881 and request 80; cdev.8880 gives listen 8880 and an empty
    // request. A name without a dot stays invalid with both parts empty, while one with too long a
    // request stays invalid but keeps its parts.
    RelayName name;
    const char* first = std::strchr(comm, '.');
    if (first == nullptr) return name;
    const char* second = std::strchr(first + 1, '.');
    if (second == nullptr) {
        name.listen = first + 1;
    } else {
        name.listen.assign(first + 1, second);
        name.request = second + 1;
        if (name.request.size() > kRequestPortRoom) return name;
    }
    name.valid = true;
    return name;
}

std::string programPath(const char* kind) { return binDir + "/" + kind; }

// Ends a zombie of our own and tells whether the process still runs.
bool processRuns(pid_t pid) {
    // For a process that is not our child this fails and changes nothing; for a child that has
    // ended it collects the exit status, so exec_command must not expect to collect it afterwards.
    waitpid(pid, nullptr, WNOHANG);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    char text[512] = {};
    if (read_comm_from_file(stat.c_str(), text, sizeof text) != 0) return false;
    // The process name stands in parentheses and may itself hold a closing one, so the last one is
    // taken; the state letter follows it after one space.
    const char* close = std::strrchr(text, ')');
    // A zombie has ended; only its entry is left for its parent.
    return close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X' && close[2] != '\0';
}

using RelayAction = std::function<int(const char* kind, const char* comm, const char* pid)>;

// Every running relay of the kind: counted without an action; with one, a
// non-zero answer ends the scan and is the result.
int proc_traverse_by_name(const char* kind, const RelayAction& action = nullptr) {
    char path[PATH_MAX];
    if (sprintf_s(path, sizeof path, "%s/%s", binDir.c_str(), kind) < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to get full path");
        return -1;
    }
    RELAY_LOG(RELAY_LOG_DEBUG, "exe_full_path: [%s]", path);
    const std::string deleted = std::string(path) + kDeleted;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    int result = 0;
    while (const dirent* entry = readdir(proc)) {
        const char* pid = entry->d_name;
        // Only entries made wholly of digits are processes; the rest of /proc is passed over.
        if (pid[0] < '0' || pid[0] > '9' || std::strspn(pid, "0123456789") != std::strlen(pid)) continue;
        // The extra 16 bytes leave room for the deleted mark behind a path of full length.
        char exe[PATH_MAX + 16];
        const std::string link = std::string("/proc/") + pid + "/exe";
        // readlink writes no terminator, hence the byte kept free and the zero set below. It fails
        // for kernel threads and for processes that have ended or may not be inspected, and these
        // are skipped.
        const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        // The link holds a resolved absolute path and binDir comes from such a link too, so
        // comparing the text is enough.
        if (std::strcmp(exe, path) == 0) {
            RELAY_LOG(RELAY_LOG_DEBUG, "match full path");
        } else if (deleted == exe) {
            RELAY_LOG(RELAY_LOG_DEBUG, "match old full path");
        } else {
            continue;
        }
        if (!action) {
            ++result;
            continue;
        }
        char comm[kCommRoom] = {};
        const std::string commPath = std::string("/proc/") + pid + "/comm";
        // One that ended meanwhile is passed over; the others still count.
        if (read_comm_from_file(commPath.c_str(), comm, sizeof comm) != 0) continue;
        const int answer = action(kind, comm, pid);
        if (answer != 0) {
            // Negative answers are folded into -1, the same value a failed scan gives; a positive
            // one, such as a process id, is passed on as it is.
            result = answer < 0 ? -1 : answer;
            break;
        }
    }
    closedir(proc);
    return result;
}

// Gets the listen port from the second part of the process name, so tcp.8881.80 yields 8881. The
// answer is -1 when the process is gone, its name has no dot or the port is out of range; callers
// treat a negative value as a failed start.
int read_port_from_proc_comm(pid_t pid) {
    char path[64];
    char comm[kCommRoom] = {};
    if (sprintf_s(path, sizeof path, "%s/%d/comm", "/proc", static_cast<int>(pid)) < 0 ||
        read_comm_from_file(path, comm, sizeof comm) != 0) {
        return -1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "comm: %s, pid: %d", comm, static_cast<int>(pid));
    const RelayName name = parseName(comm);
    if (!name.valid) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to parse comm: [%s]", comm);
        return -1;
    }
    return parse_int_in_range(name.listen.c_str(), 1, kListenPortMax, -1);
}

int cdevListenPort() {
    // Stays 0 when no cdevrelay is found; one whose name does not parse gives -1 instead.
    int port = 0;
    proc_traverse_by_name(kCdev, [&](const char*, const char* comm, const char*) {
        const RelayName name = parseName(comm);
        port = name.valid ? parse_int_in_range(name.listen.c_str(), 1, kListenPortMax, -1) : -1;
        // A non-zero answer ends the scan at the first cdevrelay, as one serves all port relays.
        return 1;
    });
    return port;
}

// The process id of the relay of the kind serving the request port, 0 when none does.
int find_service_info(const char* kind, int requestPort) {
    // The request port is compared as text, so it is written in plain decimal as in the process
    // name. A cdevrelay has an empty request part and can never match.
    const std::string wanted = std::to_string(requestPort);
    const int result = proc_traverse_by_name(kind, [&](const char* k, const char* comm, const char* pid) {
        const RelayName name = parseName(comm);
        if (!name.valid || name.request != wanted) return 0;
        RELAY_LOG(RELAY_LOG_INFO, "Port %s is in use by %s-%s.", wanted.c_str(), k, pid);
        // The process id is itself the non-zero answer that ends the scan and becomes its result.
        return static_cast<int>(std::strtol(pid, nullptr, 10));
    });
    RELAY_LOG(RELAY_LOG_DEBUG, "result: %d", result);
    return result > 0 ? result : 0;
}

// Runs a program, checking up to `checks` times a second apart whether it
// ended: the negated exit code once it did, else its process id.
int exec_command(const std::string& path, const std::vector<std::string>& arguments, bool keepOutput, int checks) {
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, which must live until execv; execv needs the
    // null entry behind the last one.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to create child process, error code: %d", errno);
        return -1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && !keepOutput) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // Nothing of the manager's own (its log, its lock) goes with it.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        execv(path.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output that
        // the child copied from the manager, which would otherwise run or be written twice.
        _exit(127);
    }
    RELAY_LOG(RELAY_LOG_INFO, "begin to poll status for pid %d", static_cast<int>(pid));
    for (int i = 0; i < checks; ++i) {
        // The pause comes before each check but the first, so a program that fails at once may be
        // noticed without waiting a second.
        if (i > 0) relay_msleep(1000);
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            RELAY_LOG(RELAY_LOG_INFO, "waitpid done, pid: %d, status: %08x, exit code: %d", static_cast<int>(pid),
                      static_cast<unsigned>(status), code);
            return -code;
        }
    }
    RELAY_LOG(RELAY_LOG_DEBUG, "process %d is still running", static_cast<int>(pid));
    return pid;
}

int kill_process(pid_t pid) {
    RELAY_LOG(RELAY_LOG_INFO, "Trying to stop process %d", static_cast<int>(pid));
    // SIGTERM lets the relay end by itself and gives it about five seconds before SIGKILL.
    kill(pid, SIGTERM);
    for (int count = 0; count < kStopChecks && processRuns(pid); ++count) {
        RELAY_LOG(RELAY_LOG_DEBUG, "process %d is still runnning, cnt: %d", static_cast<int>(pid), count);
        relay_msleep(1000);
    }
    if (!processRuns(pid)) {
        RELAY_LOG(RELAY_LOG_INFO, "Stop process %d successfully", static_cast<int>(pid));
        return 0;
    }
    RELAY_LOG(RELAY_LOG_ERROR, "Force process %d to stop", static_cast<int>(pid));
    const int result = kill(pid, SIGKILL);
    // It cannot refuse; wait until it is gone, so that a count of the
    // relays that follows (the last one takes cdevrelay) no longer sees it.
    for (int i = 0; result == 0 && i < kKilledChecks && processRuns(pid); ++i) relay_msleep(kKilledCheckMs);
    return result;
}

// Stops every relay of the kind; the number stopped.
int stopAll(const char* kind) {
    int stopped = 0;
    proc_traverse_by_name(kind, [&](const char*, const char*, const char* pid) {
        kill_process(static_cast<pid_t>(std::strtol(pid, nullptr, 10)));
        ++stopped;
        // Answering 0 keeps the scan going, so that it reaches the other relays of the kind.
        return 0;
    });
    RELAY_LOG(RELAY_LOG_INFO, "%s service killed in total %d", kind, stopped);
    return stopped;
}

void printUsage(const char* program) {
    console_print(stderr,
                  "usage:\n"
                  "      %s <stop|start> <request-port|all> [tcp|udp]     -- start/stop TCP/UDP server (default: TCP)\n"
                  "      %s <switch> <veth|cdev>                          -- switch network type\n"
                  "      %s <list>                                        -- list all servers\n",
                  program, program, program);
}

int commandError(const char* program, const char* message) {
    console_print(stderr, "%s", message);
    printUsage(program);
    return 1;
}

// Makes sure that cdevrelay runs, then reuses or starts the relay for the request port and prints
// its listen port. The order matters because the port relay is given cdevrelay's port as the
// address it forwards to.
int start_network_service(const char* kind, int requestPort, const char* mode) {
    int cdevPort = cdevListenPort();
    if (cdevPort > 0) {
        RELAY_LOG(RELAY_LOG_INFO, "CDEV server is already running (port %d).", cdevPort);
    } else {
        // The mode matters only when cdevrelay has to be started; one already running keeps the
        // device it was started with.
        const char* device = std::strstr(mode, "usb") != nullptr ? "/dev/lcd1" : "/dev/net_cdev";
        const int started = exec_command(programPath(kCdev), {programPath(kCdev), device, kCdevListenPort}, false,
                                         kRelayChecks);
        // Zero counts as a failure too: the relay has to stay in the foreground, so even a clean
        // exit within the checks means that nothing is serving.
        if (started <= 0) {
            RELAY_LOG(RELAY_LOG_INFO, "Failed to start CDEV server, exit code: %d.", -started);
            console_print(stderr, "Failed to start CDEV server.\n");
            return 1;
        }
        RELAY_LOG(RELAY_LOG_INFO, "%s started, port %d, pid: %d.", kCdev, kFirstListenPort, started);
        // The port is taken from the running process rather than assumed to be the one asked for;
        // a relay whose name gives no port is stopped again, as nothing could be told to forward
        // to it.
        if ((cdevPort = read_port_from_proc_comm(started)) < 0) {
            kill_process(started);
            RELAY_LOG(RELAY_LOG_INFO, "Failed to parse port from PROC.");
            console_print(stderr, "Failed to start CDEV server.\n");
            return 1;
        }
    }
    // The upper bound is one below the maximum because the port relay is asked to listen on the
    // next port.
    if (cdevPort < 1 || cdevPort > kListenPortMax - 1) {
        console_print(stderr, "Failed to start CDEV server.\n");
        return 1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "%s forward port is %d", kind, cdevPort);

    // Starting a port that is already served is no error: the existing relay's port is printed
    // again and no second relay is made.
    if (const int running = find_service_info(kind, requestPort)) {
        const int port = read_port_from_proc_comm(running);
        if (port < 0) return 1;
        RELAY_LOG(RELAY_LOG_INFO, "read port %d from process %d.", port, running);
        console_print(stdout, "%d\n", port);
        return 0;
    }
    // With cdevrelay on 8880 the relay is told 8881; with cdevrelay on 7000 it is told 8880, never
    // a lower port.
    const int listenPort = cdevPort < kFirstListenPort ? kFirstListenPort : cdevPort + 1;
    const std::string listen = "127.0.0.1/" + std::to_string(listenPort);
    const std::string forward = "127.0.0.1/" + std::to_string(cdevPort);
    const int started =
        exec_command(programPath(kind), {programPath(kind), listen, forward, std::to_string(requestPort)}, false,
                     kRelayChecks);
    if (started <= 0) {
        console_print(stderr, "Failed to start %s.\n", kind);
        return 1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "%s for port %d started, pid: %d.", kind, requestPort, started);
    const int port = read_port_from_proc_comm(started);
    if (port < 0) {
        kill_process(started);
        console_print(stderr, "Failed to parse port from PROC.\n");
        return 1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "%s mapped network service to %d", kind, port);
    // On standard output the caller gets just the number of the port; the messages for failures go
    // to standard error.
    console_print(stdout, "%d\n", port);
    return 0;
}

int stop_network_service(const char* kind, int requestPort) {
    // Having no relay for the port is not an error, and the check for a leftover cdevrelay below
    // still runs.
    if (const int pid = find_service_info(kind, requestPort)) {
        if (kill_process(pid) != 0) {
            console_print(stderr, "Failed to kill service %d for port %d.\n", pid, requestPort);
            return 1;
        }
        RELAY_LOG(RELAY_LOG_INFO, "Killed service %d for port %d", pid, requestPort);
    } else {
        RELAY_LOG(RELAY_LOG_INFO, "No service found for port %d", requestPort);
    }
    // cdevrelay serves both protocols, so it goes only when neither has a relay left. A failed
    // scan gives -1, not 0, and so leaves it running.
    if (proc_traverse_by_name(kUdp) == 0 && proc_traverse_by_name(kTcp) == 0) {
        RELAY_LOG(RELAY_LOG_INFO, "No other service exists, kill cdev service.");
        RELAY_LOG(RELAY_LOG_INFO, "Handled %d service for %s.", stopAll(kCdev), kCdev);
    }
    return 0;
}

int kill_all_service() {
    RELAY_LOG(RELAY_LOG_INFO, "request kill all service");
    // The port relays go first and cdevrelay last, because they forward to it.
    stopAll(kUdp);
    if (stopAll(kTcp) > 0) relay_msleep(10);
    stopAll(kCdev);
    return 0;
}

bool moduleLoaded(const char* name) {
    struct stat st {};
    // The kernel shows a loaded module as a directory of its name under /sys/module, so no program
    // has to be run for the check.
    return stat((std::string("/sys/module/") + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The exit code of modprobe; 1 when it could not be run or did not end.
int runModprobe(std::vector<std::string> arguments) {
    // execv passes the arguments as they are, so the program's own name has to come first: -r
    // lnk_veth becomes modprobe -r lnk_veth.
    arguments.insert(arguments.begin(), "modprobe");
    const int result = exec_command(kModprobe, arguments, true, kModprobeChecks);
    // A positive result is a modprobe still running after its ten checks. -1 is either a failed
    // fork or exit code 1, and both are reported as 1; exit code 2 arrives as -2 and is returned
    // as 2.
    if (result > 0 || result == -1) return 1;
    return -result;
}

int module_unload(const char* name) {
    // A module that is not there counts as unloaded, so the same switch can be asked for again
    // without failing.
    if (!moduleLoaded(name)) {
        RELAY_LOG(RELAY_LOG_INFO, "Module %s is not loaded", name);
        return 0;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Unloading %s ...", name);
    const int code = runModprobe({"-r", name});
    if (code != 0) {
        console_print(stderr, "Failed to unload module %s\n", name);
        return code;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Unload %s successfully", name);
    return 0;
}

int module_switch(const char* load, const char* unload) {
    // The other module goes first, and when it cannot be removed nothing is loaded, so that a
    // failed switch does not add the second module beside it.
    if (const int failed = module_unload(unload)) return failed;
    if (moduleLoaded(load)) {
        RELAY_LOG(RELAY_LOG_INFO, "Module %s is already loaded", load);
        return 0;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Loading %s ...", load);
    const int code = runModprobe({load});
    if (code != 0) {
        console_print(stderr, "Failed to load module %s\n", load);
        return code;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Load %s successfully", load);
    return 0;
}

int handle_mode_switch_request(const std::string& mode) {
    RELAY_LOG(RELAY_LOG_INFO, "request change mode to %s", mode.c_str());
    if (mode == "usb") {
        // The single bar runs both unloads even when one fails, where a double bar would stop at
        // the first failure. Codes 0 and 1 combine to 1, and only two zeros give 0.
        const int result = module_unload(kVethModule) | module_unload(kCdevModule);
        // An exit status keeps the low eight bits: a failure stays one.
        return result == 0 ? 0 : ((result & 0xFF) != 0 ? result & 0xFF : 1);
    }
    if (mode == "cdev") {
        if (module_switch(kCdevModule, kVethModule) != 0) return 1;
        // A clean exit of modprobe is not taken as proof; the mode counts as switched only once
        // the kernel lists the module.
        if (moduleLoaded(kCdevModule)) return 0;
        RELAY_LOG(RELAY_LOG_INFO, "Module %s is not loaded.", kCdevModule);
        return 1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "Handled %d service for %s.", stopAll(kCdev), kCdev);
    if (module_switch(kVethModule, kCdevModule) != 0) return 1;
    // Only veth comes this far, as parseCommand admits just three modes. Its module must be loaded
    // before the interface can be brought up, and a failure there fails the whole switch.
    return start_network_interface(kVethInterface, kInterfaceSeconds) == 0 ? 0 : 1;
}

int list_services() {
    console_print(stdout, "%-16s %-6s %-12s %-12s\n", "CMD", "PID", "LISTEN-PORT", "REQUEST-PORT");
    for (const char* kind : {kCdev, kTcp, kUdp}) {
        proc_traverse_by_name(kind, [](const char* k, const char* comm, const char* pid) {
            const RelayName name = parseName(comm);
            // Tests for the dot rather than for a valid name, so a relay with too long a request
            // part is still listed. For cdevrelay the last column stays empty.
            if (std::strchr(comm, '.') == nullptr) return 0;
            console_print(stdout, "%-16s %-6s %-12s %-12s\n", k, pid, name.listen.c_str(), name.request.c_str());
            return 0;
        });
    }
    return 0;
}

// The bin directory from /proc/self/exe; the install root becomes the
// working directory.
bool initWorkingDirectory() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    char* slash = std::strrchr(exe, '/');
    // A program lying directly in the root directory is refused, since it would leave an empty bin
    // directory.
    if (slash == nullptr || slash == exe) return false;
    *slash = '\0';
    binDir = exe;
    // Cuts off one more level: /opt/app/bin/manager gives the bin directory /opt/app/bin and the
    // working directory /opt/app. For /bin/manager the slash itself is kept, so the working
    // directory is / and not an empty path.
    slash = std::strrchr(exe, '/');
    if (slash == nullptr) return false;
    *(slash == exe ? slash + 1 : slash) = '\0';
    return chdir(exe) == 0;
}

// Commands run one at a time: two starts for one port leave one relay.
// The lock file is closed on exec, so no relay started here holds it.
int takeCommandLock() {
    // O_NOFOLLOW makes the open fail if the lock file's name is a symbolic link.
    const int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // Waits without a time limit for the command before this one; a signal only interrupts the
    // wait, so it is taken up again.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

bool oneOf(const char* text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (std::strcmp(text, word) == 0) return true;
    return false;
}

struct Command {
    // Has no default of its own, so parseCommand sets it on every path that returns 0. The texts
    // below point into argv or to literals and are not owned.
    enum Kind { Start, Stop, StopAll, Switch, List } kind;
    int port = 0;
    const char* portText = "";
    const char* protocol = "tcp";
    const char* mode = "cdev";
};

// The command of the arguments, or the exit status of a command-line error.
int parseCommand(int argc, char** argv, Command* command) {
    const char* program = argv[0];
    if (argc < 2) {
        printUsage(program);
        return 1;
    }
    const std::string word = argv[1];
    // Counts the words behind the command word: start 80 udp usb has three. The protocol and
    // device are told apart by position, so a device can be given only after a protocol.
    const int rest = argc - 2;
    if (word == "start" || word == "stop") {
        const bool start = word == "start";
        if (rest < 1 || rest > 3) {
            return commandError(program, start ? "Invalid number of parameter. \n" : "Invalid number of parameter.\n");
        }
        // Only stop knows all, and it takes nothing behind it; start all goes on to the port check
        // and fails there as not being a number.
        if (!start && std::strcmp(argv[2], "all") == 0) {
            if (rest != 1) return commandError(program, "Invalid number of parameter.\n");
            command->kind = Command::StopAll;
            return 0;
        }
        command->kind = start ? Command::Start : Command::Stop;
        command->portText = argv[2];
        // -1 lies outside the allowed range, so it can stand for text that is no valid port.
        if ((command->port = parse_int_in_range(argv[2], 1, 65535, -1)) < 0) {
            return commandError(program, "request-port is invalid.\n");
        }
        if (rest >= 2 && !oneOf(argv[3], {"tcp", "udp"})) return commandError(program, "protocol is invalid.\n");
        if (rest >= 2) command->protocol = argv[3];
        if (rest == 3 && !oneOf(argv[4], {"cdev", "usb", "veth"})) {
            return commandError(program, "transmit device is invalid.\n");
        }
        if (rest == 3) command->mode = argv[4];
        return 0;
    }
    if (word == "switch") {
        if (rest != 1) return commandError(program, "Invalid number of parameter. \n");
        if (!oneOf(argv[2], {"veth", "cdev", "usb"})) return commandError(program, "Invalid mode\n");
        command->kind = Command::Switch;
        command->mode = argv[2];
        return 0;
    }
    if (word == "list") {
        if (rest != 0) return commandError(program, "Invalid number of parameter. \n");
        command->kind = Command::List;
        return 0;
    }
    return commandError(program, "Need a vaild option\n");
}

}  // namespace

int relay_manager_main(int argc, char** argv) {
    log_set_name("manager");
    check_startup_user();
    // Comes before anything that needs binDir or a path relative to the install root, such as the
    // lock file.
    if (!initWorkingDirectory()) {
        console_print(stderr, "Failed to init working directory.\n");
        return 127;
    }
    const char* program = argc > 0 ? argv[0] : "manager";
    RELAY_LOG(RELAY_LOG_ERROR, "%s is starting ...", program);
    for (int i = 0; i < argc; ++i) RELAY_LOG(RELAY_LOG_INFO, "arg[%d]: %s", i, argv[i]);
    if (argc < 1) return 1;
    Command command{};
    // The command line is checked before the lock is taken, so a wrong one is answered at once
    // even while another command runs.
    if (const int error = parseCommand(argc, argv, &command)) return error;

    // Held for the whole command, including the seconds spent on watching a relay start or stop,
    // so that looking for a relay and starting one cannot interleave with another manager. Without
    // the lock the command still runs, with only a log entry.
    const int lock = takeCommandLock();
    if (lock < 0) RELAY_LOG(RELAY_LOG_ERROR, "Failed to lock %s, error code: %d", kLockFile, errno);
    int status = 0;
    switch (command.kind) {
        case Command::Start:
        case Command::Stop: {
            const bool start = command.kind == Command::Start;
            RELAY_LOG(RELAY_LOG_INFO, "request port %s, is_start %d, protocol: %s", command.portText, start ? 1 : 0,
                      command.protocol);
            const char* kind = std::strcmp(command.protocol, "udp") == 0 ? kUdp : kTcp;
            status = start ? start_network_service(kind, command.port, command.mode)
                           : stop_network_service(kind, command.port);
            break;
        }
        case Command::StopAll: status = kill_all_service(); break;
        case Command::Switch: status = handle_mode_switch_request(command.mode); break;
        case Command::List: status = list_services(); break;
    }
    // Closing the descriptor releases the lock, as programs started by exec_command do not keep a
    // copy of it.
    if (lock >= 0) close(lock);
    log_close();
    return status;
}
