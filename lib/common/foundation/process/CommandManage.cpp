#include "lib/common/foundation/process/CommandManage.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "lib/common/foundation/files/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelo {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view LD_LIBRARY_PATH = "LD_LIBRARY_PATH";
constexpr std::string_view INVALID_COMMAND = "command is invalid.";
constexpr std::string_view EXECUTE_FAILED = "Execute command failed, message:%s.";

log::Logger& logger() { return log::commonLogger(); }

// Class-level state of the runner, one set per process.
struct RunnerState {
    std::mutex mutex;  // the one-time set-up and the failure count
    bool initFlag = false;
    std::shared_ptr<const std::vector<std::string>> envSystem;
    int maxCmdNumber = -1;
    int execCmdNoSpaceException = 0;
    std::string restartScript{CommandManage::defaultRestartScript};

    std::mutex toolPathMutex;
    std::vector<std::string> toolPath{"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                      "/usr/bin",        "/sbin",           "/bin"};

    // Restart-mode children that outlived their timeout; reaped when they end.
    std::mutex orphanMutex;
    std::vector<pid_t> orphans;
};

RunnerState& state() {
    static RunnerState s;
    return s;
}

// The cap on concurrent children. Waiters are served in arrival order.
class CommandSlots {
public:
    void acquire(int cap) {
        std::unique_lock lock(mutex_);
        const uint64_t ticket = nextTicket_++;
        cv_.wait(lock, [&] { return ticket == serving_ && running_ < cap; });
        ++running_;
        ++serving_;
        cv_.notify_all();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int running_ = 0;
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
};

CommandSlots& slots() {
    static CommandSlots s;
    return s;
}

class SlotGuard {
public:
    explicit SlotGuard(int cap) : held_(cap > 0) {
        if (held_) slots().acquire(cap);
    }
    ~SlotGuard() {
        if (held_) slots().release();
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

private:
    bool held_;
};

// A command that could not be run; carries the operating system's error.
class RunError : public std::runtime_error {
public:
    RunError(int errorNumber, const std::string& reason) : std::runtime_error(reason), errorNumber_(errorNumber) {}
    int errorNumber() const { return errorNumber_; }

private:
    int errorNumber_;
};

std::string errnoText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text, not always into buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return text ? text : "Unknown error";
}

// "[Errno 2] No such file or directory: 'ls'", the reason a start failed.
std::string osErrorText(int errorNumber, const std::string& subject) {
    return kelo::format("[Errno %d] %s: %r", errorNumber, errnoText(errorNumber), subject);
}

[[noreturn]] void throwErrno(const char* what) {
    const int e = errno;
    throw RunError(e, kelo::format("[Errno %d] %s (%s)", e, errnoText(e), what));
}

// Kelo_multi_command_number of config/Kelo.ini: plain digits give the cap,
// anything else (absent, -1, signed or other text) none.
int readMultiCommandNumber() {
    const int64_t cap =
        CommonMethods::getIntValue(CommonMethods::getConfigValue("Kelo_System", "Kelo_multi_command_number"), -1);
    return static_cast<int>(std::clamp<int64_t>(cap, -1, 1 << 20));
}

std::shared_ptr<const std::vector<std::string>> cleanedEnvironment() {
    auto env = std::make_shared<std::vector<std::string>>();
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == LD_LIBRARY_PATH || name == CommandManage::envStorelibConf) continue;
        env->emplace_back(text);
    }
    return env;
}

struct Setup {
    std::shared_ptr<const std::vector<std::string>> env;
    int cap;
};

// One-time set-up, at the first command of the process.
Setup loadEnvPythonPath() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.initFlag) {
        // The environment is cleaned first, so a broken Kelo.ini cannot leave
        // the children with the agent's library paths.
        s.envSystem = cleanedEnvironment();
        try {
            s.maxCmdNumber = readMultiCommandNumber();
        } catch (...) {
            logger().exception("Failed to read the command limit, commands run without a limit.");
        }
        s.initFlag = true;
    }
    return {s.envSystem, s.maxCmdNumber};
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool validCommand(const Command& cmd) {
    if (cmd.empty() || cmd.front().empty()) return false;
    return std::none_of(cmd.begin(), cmd.end(), hasNul);
}

bool validEnvName(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos && !hasNul(name);
}

// The printed form of a command for log lines, secrets masked.
Value printable(const std::optional<Command>& cmd, const std::vector<std::string>& sensitive) {
    if (!cmd) return nullptr;
    Value list = Value::array();
    for (const auto& arg : *cmd) {
        const bool secret = std::any_of(sensitive.begin(), sensitive.end(), [&](const std::string& s) {
            return !s.empty() && arg.find(s) != std::string::npos;
        });
        list.push_back(secret ? std::string("***") : arg);
    }
    return list;
}

std::string printed(const std::optional<Command>& cmd, const std::vector<std::string>& sensitive) {
    return toPrintedText(printable(cmd, sensitive));
}

// Where the command was asked for, standing in for the caller's stack.
std::string stackText(const SourceLocation& where) {
    std::string_view file = where.file_name();
    const auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return kelo::format("%s (%s:%d)", where.function_name(), std::string(file), static_cast<int64_t>(where.line()));
}

std::string secondsText(double seconds) {
    if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15) return std::to_string(static_cast<int64_t>(seconds));
    return formatFloat(seconds);
}

// UTF-8 with the bytes that do not decode dropped.
std::string decodeOutput(const std::string& bytes) {
    return CommonMethods::changeToStr(CommonMethods::Bytes(bytes.begin(), bytes.end()));
}

std::string trimLineFeeds(const std::string& text) {
    const auto first = text.find_first_not_of('\n');
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of('\n');
    return text.substr(first, last - first + 1);
}

bool isGrep(const Command& cmd) {
    const std::string& program = cmd.front();
    if (program == "grep") return true;
    return program.size() > 5 && program.compare(program.size() - 5, 5, "/grep") == 0;
}

// ---- descriptors and children

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Where a child's standard stream goes.
struct Stream {
    enum Kind { Inherit, DevNull, Descriptor } kind = Inherit;
    int fd = -1;
    static Stream devNull() { return {DevNull, -1}; }
    static Stream to(int fd) { return {Descriptor, fd}; }
};

struct SpawnRequest {
    const Command* argv = nullptr;
    const std::vector<std::string>* env = nullptr;
    std::string cwd;
    Stream in, out, err;
    pid_t processGroup = 0;       // 0: the child leads a new group
    int programFd = -1;           // run this file instead of looking argv[0] up
    bool defaultSignals = true;   // false keeps the agent's ignored signals ignored
};

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path is run as given; the start reports what is wrong with it.
std::string programToRun(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    if (auto found = CommandManage::resolveProgram(name)) return *found;
    throw RunError(ENOENT, osErrorText(ENOENT, name));
}

class SpawnSetup {
public:
    SpawnSetup() {
        if (posix_spawn_file_actions_init(&actions_) != 0 || posix_spawnattr_init(&attr_) != 0) {
            throw std::bad_alloc();
        }
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void check(int rc, const char* what) {
        if (rc != 0) throw RunError(rc, kelo::format("[Errno %d] %s (%s)", rc, errnoText(rc), what));
    }
    void stream(int target, const Stream& s, int devNullFlags) {
        if (s.kind == Stream::DevNull) {
            check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", devNullFlags, 0), "open");
        } else if (s.kind == Stream::Descriptor) {
            check(posix_spawn_file_actions_adddup2(&actions_, s.fd, target), "dup2");
        }
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

pid_t spawnChild(const SpawnRequest& request) {
    const Command& argv = *request.argv;
    // Only the child holds the program's descriptor without close-on-exec, at
    // a fixed number, so children started at the same time never inherit it;
    // a "#!" script is read again by its interpreter through /dev/fd.
    constexpr int PROGRAM_FD = 3;
    const std::string path =
        request.programFd >= 0 ? "/dev/fd/" + std::to_string(PROGRAM_FD) : programToRun(argv.front());

    SpawnSetup setup;
    setup.stream(STDIN_FILENO, request.in, O_RDONLY);
    setup.stream(STDOUT_FILENO, request.out, O_WRONLY);
    setup.stream(STDERR_FILENO, request.err, O_WRONLY);
    int firstClosed = 3;
    if (request.programFd >= 0) {
        setup.check(posix_spawn_file_actions_adddup2(&setup.actions_, request.programFd, PROGRAM_FD), "dup2");
        firstClosed = PROGRAM_FD + 1;
    }
    // The child inherits nothing but its three streams (and the program).
    setup.check(posix_spawn_file_actions_addclosefrom_np(&setup.actions_, firstClosed), "closefrom");
    if (!request.cwd.empty()) {
        setup.check(posix_spawn_file_actions_addchdir_np(&setup.actions_, request.cwd.c_str()), "chdir");
    }

    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
    sigset_t empty;
    sigemptyset(&empty);
    setup.check(posix_spawnattr_setsigmask(&setup.attr_, &empty), "sigmask");
    if (request.defaultSignals) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        setup.check(posix_spawnattr_setsigdefault(&setup.attr_, &defaults), "sigdefault");
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    setup.check(posix_spawnattr_setpgroup(&setup.attr_, request.processGroup), "setpgroup");
    setup.check(posix_spawnattr_setflags(&setup.attr_, flags), "setflags");

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(request.env->size() + 1);
    for (const auto& e : *request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &setup.actions_, &setup.attr_, args.data(), envp.data());
    if (rc != 0) {
        const bool badDirectory = !request.cwd.empty() && ::access(request.cwd.c_str(), X_OK) != 0;
        throw RunError(rc, osErrorText(rc, badDirectory ? request.cwd : argv.front()));
    }
    return pid;
}

// A started child, reaped exactly once.
class Child {
public:
    Child(pid_t pid, pid_t group) : pid_(pid), group_(group ? group : pid) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) pidfd_ = UniqueFd(static_cast<int>(fd));
    }
    // Only on a failure path: nothing may outlive the call unreaped.
    ~Child() {
        if (reaped_) return;
        if (!exited()) ::kill(-group_, SIGKILL);
        reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }

    // True once the child has ended (it is not reaped by this).
    bool exited() {
        if (reaped_ || exited_) return true;
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            exited_ = ::poll(&p, 1, 0) > 0;
        } else {
            siginfo_t info{};
            exited_ = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                      info.si_pid == pid_;
        }
        return exited_;
    }
    void markExited() { exited_ = true; }

    // Waits until the child has ended or the deadline passes.
    bool waitExit(Steady::time_point deadline) {
        while (!exited()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
            if (left <= 0) return false;
            if (pidfd_) {
                pollfd p{pidfd_.get(), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            } else {
                ::usleep(10000);
            }
        }
        return true;
    }

    // Blocks until the child is reaped; the exit status, or minus the signal
    // that ended it.
    int reap() {
        if (reaped_) return status_;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, 0);
        } while (r < 0 && errno == EINTR);
        reaped_ = true;
        exited_ = true;
        if (r < 0) status_ = -1;
        else if (WIFEXITED(raw)) status_ = WEXITSTATUS(raw);
        else if (WIFSIGNALED(raw)) status_ = -WTERMSIG(raw);
        else status_ = -1;
        return status_;
    }
    // Hands the child over to the orphan list instead of waiting for it.
    void abandon() {
        if (reaped_) return;
        reaped_ = true;
        auto& s = state();
        std::lock_guard lock(s.orphanMutex);
        s.orphans.push_back(pid_);
    }

private:
    pid_t pid_;
    pid_t group_;
    UniqueFd pidfd_;
    bool exited_ = false;
    bool reaped_ = false;
    int status_ = -1;
};

void reapOrphans() {
    auto& s = state();
    std::lock_guard lock(s.orphanMutex);
    std::erase_if(s.orphans, [](pid_t pid) {
        int raw = 0;
        const pid_t r = ::waitpid(pid, &raw, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

// Ends a timed-out process group: SIGTERM, a short grace, then SIGKILL. The
// children stay unreaped until the group is dead, so its id cannot be reused
// by an unrelated process meanwhile.
// True while a member of the group is alive; zombies left to an init that
// does not reap them count as gone.
bool groupHasLiveMember(pid_t group) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool alive = false;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        // A process that ends meanwhile is no member.
        const std::optional<std::string> text = readProcFile(std::string("/proc/") + entry->d_name + "/stat");
        if (!text) continue;
        const std::vector<std::string_view> fields = procStatFields(*text);
        if (fields.size() < 3 || fields[2] != std::to_string(group) || fields[0] == "Z" || fields[0] == "X") continue;
        alive = true;
        break;
    }
    ::closedir(proc);
    return alive;
}

void endGroup(pid_t group, std::initializer_list<Child*> members) {
    ::kill(-group, SIGTERM);
    const auto grace = Steady::now() + std::chrono::milliseconds(static_cast<int>(CommandManage::TERMINATE_GRACE_SECONDS * 1000));
    for (Child* c : members) {
        if (c && !c->reaped()) c->waitExit(grace);
    }
    ::kill(-group, SIGKILL);
    // A signal is delivered after kill() returns: wait, briefly, until the
    // grandchildren are gone too, so a timed-out command leaves nothing behind.
    const auto settle = Steady::now() + std::chrono::seconds(2);
    while (groupHasLiveMember(group) && Steady::now() < settle) ::usleep(5000);
    for (Child* c : members) {
        if (c) c->reap();
    }
}

// The children of this process but `spared`, zombies included, from /proc.
std::vector<pid_t> childrenOfThisProcess(pid_t spared) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    const std::string self = std::to_string(::getpid());
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::optional<std::string> text = readProcFile(std::string("/proc/") + entry->d_name + "/stat");
        if (!text) continue;
        const std::vector<std::string_view> fields = procStatFields(*text);
        if (fields.size() < 2 || fields[1] != self) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid > 0 && pid != spared) children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

struct Collected {
    std::string out;
    std::string err;
};

// Reads the child's pipes until both have closed and the child has ended;
// false when the deadline passed first.
bool collect(UniqueFd& out, UniqueFd& err, Child& child, Steady::time_point deadline, Collected& collected) {
    char buffer[65536];
    while (true) {
        const bool exited = child.exited();
        if (!out && !err && exited) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) return false;

        pollfd fds[3];
        UniqueFd* owners[3] = {nullptr, nullptr, nullptr};
        std::string* sinks[3] = {nullptr, nullptr, nullptr};
        nfds_t n = 0;
        if (out) owners[n] = &out, sinks[n] = &collected.out, fds[n++] = {out.get(), POLLIN, 0};
        if (err) owners[n] = &err, sinks[n] = &collected.err, fds[n++] = {err.get(), POLLIN, 0};
        const bool watchChild = !exited && child.pidfd() >= 0;
        if (watchChild) fds[n++] = {child.pidfd(), POLLIN, 0};
        int wait = static_cast<int>(std::min<long long>(left, 1000));
        if (!exited && child.pidfd() < 0) wait = std::min(wait, 10);

        const int ready = ::poll(fds, n, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throwErrno("poll");
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (!owners[i]) {
                child.markExited();
                continue;
            }
            if (fds[i].revents & POLLNVAL) throw RunError(EBADF, osErrorText(EBADF, "pipe"));
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                owners[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                throwErrno("read");
            }
        }
    }
}

Steady::time_point deadlineAfter(double seconds) {
    const auto span = std::chrono::duration<double>(std::max(0.0, std::min(seconds, 1e9)));
    return Steady::now() + std::chrono::duration_cast<Steady::duration>(span);
}

std::string timeoutText(const std::optional<Command>& cmd, double seconds, const std::vector<std::string>& sensitive) {
    return kelo::format("Command '%s' timed out after %s seconds", printed(cmd, sensitive), secondsText(seconds));
}

struct Ran {
    int status = 0;
    Collected output;
};

// Holds the child's group in the caller's handle from start to reap.
class GroupHold {
public:
    GroupHold(const std::shared_ptr<ChildGroup>& group, pid_t pid) : group_(group.get()) {
        if (group_) group_->attach(pid);
    }
    ~GroupHold() { release(); }
    GroupHold(const GroupHold&) = delete;
    GroupHold& operator=(const GroupHold&) = delete;
    void release() {
        if (group_) group_->detach();
        group_ = nullptr;
    }

private:
    ChildGroup* group_;
};

// A single command's start: input from /dev/null, output and errors to
// the descriptors given.
SpawnRequest singleRequest(const Command& cmd, const std::vector<std::string>& env, const std::string& cwd,
                           int programFd, int out, int err) {
    SpawnRequest request;
    request.argv = &cmd;
    request.programFd = programFd;
    request.env = &env;
    request.cwd = cwd;
    request.in = Stream::devNull();
    request.out = Stream::to(out);
    request.err = Stream::to(err);
    return request;
}

Ran runSingle(const Command& cmd, const std::vector<std::string>& env, const std::string& cwd, double timeout,
              const std::vector<std::string>& sensitive, int programFd, const CommandOptions& options) {
    Pipe out = makePipe();
    Pipe err = makePipe();
    Child child(spawnChild(singleRequest(cmd, env, cwd, programFd, out.write.get(), err.write.get())), 0);
    out.write.reset();
    err.write.reset();
    // Declared after the child: on a failure path the hold ends before the
    // child is killed and reaped.
    GroupHold hold(options.group, child.pid());
    if (options.onStarted) options.onStarted(child.pid());

    Ran ran;
    if (!collect(out.read, err.read, child, deadlineAfter(timeout), ran.output)) {
        out.read.reset();
        err.read.reset();
        hold.release();
        endGroup(child.pid(), {&child});
        throw RunError(0, timeoutText(cmd, timeout, sensitive));
    }
    hold.release();
    ran.status = child.reap();
    return ran;
}

// A single command whose standard output and error, merged, go through a
// pipe to a sink of their own, never to the agent: tail, which keeps the
// last OUTPUT_FILE_LIMIT bytes and writes them to the file once the pipe's
// last writer is gone. A command that prints thus outlives the agent's own
// end (its writes would otherwise meet a closed pipe), and its output stays
// bounded on disk and in memory. The sink joins the command's group, so an
// end of the group ends both; the result text is read back from the file.
Ran runToFile(const Command& cmd, const std::vector<std::string>& env, const std::string& cwd, double timeout,
              const std::vector<std::string>& sensitive, int programFd, const CommandOptions& options) {
    const std::optional<std::string> tail = CommandManage::resolveProgram("tail");
    if (!tail) throw RunError(ENOENT, osErrorText(ENOENT, "tail"));
    const std::string& path = *options.outputFile;
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // An older file keeps its mode through the open: the output is 0600 too.
    if (!file || ::fchmod(file.get(), 0600) != 0) throwErrno(path.c_str());
    const auto deadline = deadlineAfter(timeout);
    Pipe link = makePipe();
    Child child(spawnChild(singleRequest(cmd, env, cwd, programFd, link.write.get(), link.write.get())), 0);
    link.write.reset();

    const Command sinkCommand{*tail, "-c", std::to_string(CommandManage::OUTPUT_FILE_LIMIT)};
    std::unique_ptr<Child> sink;
    try {
        SpawnRequest keep;
        keep.argv = &sinkCommand;
        keep.env = &env;
        keep.in = Stream::to(link.read.get());
        keep.out = Stream::to(file.get());
        keep.err = Stream::devNull();
        keep.processGroup = child.pid();
        sink = std::make_unique<Child>(spawnChild(keep), child.pid());
    } catch (...) {
        link.read.reset();
        endGroup(child.pid(), {&child});
        throw;
    }
    link.read.reset();
    GroupHold hold(options.group, child.pid());
    if (options.onStarted) options.onStarted(child.pid());

    if (!child.waitExit(deadline) || !sink->waitExit(deadline)) {
        hold.release();
        endGroup(child.pid(), {&child, sink.get()});
        throw RunError(0, timeoutText(cmd, timeout, sensitive));
    }
    hold.release();
    Ran ran;
    ran.status = child.reap();
    sink->reap();
    char buffer[65536];
    off_t offset = 0;
    ssize_t got;
    while ((got = ::pread(file.get(), buffer, sizeof buffer, offset)) > 0 || (got < 0 && errno == EINTR)) {
        if (got <= 0) continue;
        ran.output.out.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    return ran;
}

// cmd | cmd2: the first stage's error output goes to /dev/null so that it can
// never fill a pipe nobody reads; both stages share one process group.
Ran runPipeline(const Command& cmd, const Command& cmd2, const std::vector<std::string>& env, const std::string& cwd,
                double timeout, const std::vector<std::string>& sensitive) {
    const auto deadline = deadlineAfter(timeout);
    Pipe link = makePipe();
    SpawnRequest first;
    first.argv = &cmd;
    first.env = &env;
    first.cwd = cwd;
    first.in = Stream::devNull();
    first.out = Stream::to(link.write.get());
    first.err = Stream::devNull();
    Child stage1(spawnChild(first), 0);
    link.write.reset();

    std::unique_ptr<Child> stage2;
    Pipe out;
    Pipe err;
    try {
        out = makePipe();
        err = makePipe();
        SpawnRequest second;
        second.argv = &cmd2;
        second.env = &env;
        second.in = Stream::to(link.read.get());
        second.out = Stream::to(out.write.get());
        second.err = Stream::to(err.write.get());
        second.processGroup = stage1.pid();
        stage2 = std::make_unique<Child>(spawnChild(second), stage1.pid());
    } catch (...) {
        link.read.reset();
        endGroup(stage1.pid(), {&stage1});
        throw;
    }
    link.read.reset();
    out.write.reset();
    err.write.reset();

    Ran ran;
    if (!collect(out.read, err.read, *stage2, deadline, ran.output)) {
        out.read.reset();
        err.read.reset();
        endGroup(stage1.pid(), {stage2.get(), &stage1});
        throw RunError(0, timeoutText(cmd2, timeout, sensitive));
    }
    ran.status = stage2->reap();

    // The result is the second stage's; the first is only waited for (it
    // usually ends at once on a closed pipe), and ended with its group when
    // it outlives the deadline.
    if (!stage1.waitExit(deadline)) {
        endGroup(stage1.pid(), {&stage1});
        logger().debug("First command of [%s, %s] outlived the timeout and was ended.", printed(cmd, sensitive),
                       printed(cmd2, sensitive));
        return ran;
    }
    const int firstStatus = stage1.reap();
    if (firstStatus != 0) {
        logger().debug("First command of [%s, %s] ended with status %d.", printed(cmd, sensitive),
                       printed(cmd2, sensitive), static_cast<int64_t>(firstStatus));
    }
    return ran;
}

// Upgrade and restart mode: no pipes (the child shares the agent's streams)
// and the signals the agent ignores stay ignored, so the child survives the
// agent's own end. These children are never killed.
ResultPair execCmdSkipStopSignal(const Command& cmd, bool isKeloUpgrade, const std::vector<std::string>& env,
                                 double timeout, const std::vector<std::string>& sensitive) {
    SpawnRequest request;
    request.argv = &cmd;
    request.env = &env;
    request.defaultSignals = false;
    Child child(spawnChild(request), 0);
    if (isKeloUpgrade) {
        logger().info("Upgrade Kelo process id is:%s", static_cast<int64_t>(child.pid()));
        child.reap();
        return {0, std::to_string(child.pid())};
    }
    if (!child.waitExit(deadlineAfter(timeout))) {
        child.abandon();
        throw RunError(0, timeoutText(cmd, timeout, sensitive));
    }
    const int status = child.reap();
    if (status == 0) return {0, ""};
    logger().error("Failed to execute command: %s, return code: %s, message: %s%s", printed(cmd, sensitive),
                   static_cast<int64_t>(status), "", "");
    return {status, ""};
}

struct Attempt {
    ResultPair result;
    std::optional<CommandFailure> failure;
};

Attempt runOnce(const Command& cmd, const std::optional<Command>& cmd2, bool isKeloUpgrade, const std::string& cwd,
                const CommandOptions& options, const std::vector<std::string>& env, int cap,
                const SourceLocation& where) {
    const double timeout = options.timeout.value_or(CommandManage::DEFAULT_TIMEOUT_SECONDS);
    try {
        SlotGuard slot(cap);
        if (isKeloUpgrade || options.isKeloRestart) {
            return {execCmdSkipStopSignal(cmd, isKeloUpgrade, env, timeout, options.sensitive), std::nullopt};
        }
        std::vector<std::string> callEnv;
        const std::vector<std::string>* useEnv = &env;
        if (options.env) {
            callEnv = env;
            for (const auto& [name, value] : *options.env) {
                const std::string prefix = name + "=";
                std::erase_if(callEnv, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
                callEnv.push_back(prefix + value);
            }
            useEnv = &callEnv;
        }
        const Ran ran = cmd2                 ? runPipeline(cmd, *cmd2, *useEnv, cwd, timeout, options.sensitive)
                        : options.outputFile ? runToFile(cmd, *useEnv, cwd, timeout, options.sensitive,
                                                         options.programDescriptor, options)
                                             : runSingle(cmd, *useEnv, cwd, timeout, options.sensitive,
                                                         options.programDescriptor, options);
        const std::string out = decodeOutput(ran.output.out);
        if (ran.status == 0) return {{0, trimLineFeeds(out)}, std::nullopt};
        ResultPair result(ran.status, trimLineFeeds(decodeOutput(ran.output.err) + out));
        const Command& program = cmd2 ? *cmd2 : cmd;
        if (!(ran.status == 1 && isGrep(program))) {
            logger().debug("Execute command: [%s, %s] failed. Message: [%s] %s.", printed(cmd, options.sensitive),
                           printed(cmd2, options.sensitive), stackText(where), result.toValue());
        }
        return {std::move(result), std::nullopt};
    } catch (const RunError& e) {
        CommandFailure failure{e.errorNumber(), false, e.what()};
        return {{1, kelo::format(EXECUTE_FAILED, failure.reason)}, failure};
    } catch (const std::bad_alloc&) {
        CommandFailure failure{ENOMEM, true, "out of memory"};
        return {{1, kelo::format(EXECUTE_FAILED, failure.reason)}, failure};
    } catch (const std::exception& e) {
        CommandFailure failure{0, false, e.what()};
        return {{1, kelo::format(EXECUTE_FAILED, failure.reason)}, failure};
    }
}

}  // namespace

void ChildGroup::attach(pid_t group) {
    std::lock_guard lock(mutex_);
    group_ = group;
    // A stop that came before the start gives no grace.
    if (ended_) ::kill(-group_, SIGKILL);
}

void ChildGroup::detach() {
    {
        std::lock_guard lock(mutex_);
        group_ = 0;
    }
    detached_.notify_all();
}

bool ChildGroup::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void ChildGroup::end() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    if (group_ == 0) return;
    ::kill(-group_, SIGTERM);
    const auto grace = std::chrono::milliseconds(static_cast<int>(CommandManage::TERMINATE_GRACE_SECONDS * 1000));
    if (!detached_.wait_for(lock, grace, [&] { return group_ == 0; })) ::kill(-group_, SIGKILL);
}

ResultPair CommandManage::execCommand(const Command& cmd, const std::optional<Command>& cmd2, bool isKeloUpgrade,
                                      const std::string& cwd, const CommandOptions& options,
                                      SourceLocation where) {
    reapOrphans();
    const Setup setup = loadEnvPythonPath();

    bool valid = validCommand(cmd) && (!cmd2 || validCommand(*cmd2)) && !hasNul(cwd);
    if (valid && options.env) {
        for (const auto& [name, value] : *options.env) valid = valid && validEnvName(name) && !hasNul(value);
    }
    if (!valid) {
        logger().error("Command:[%s,%s] is invalid.\n%s", printed(cmd, options.sensitive),
                       printed(cmd2, options.sensitive), stackText(where));
        return {1, std::string(INVALID_COMMAND)};
    }

    bool retryFlag = false;
    int remainingTime = 2;
    while (true) {
        if (retryFlag) {
            logger().error("Last command: [%s, %s] executed failed due to OSERRNO9. start retry",
                           printed(cmd, options.sensitive), printed(cmd2, options.sensitive));
        }
        Attempt attempt = runOnce(cmd, cmd2, isKeloUpgrade, cwd, options, *setup.env, setup.cap, where);
        if (!attempt.failure) {
            if (retryFlag) {
                logger().info("retry command: [%s, %s] successfully.", printed(cmd, options.sensitive),
                              printed(cmd2, options.sensitive));
            }
            return std::move(attempt.result);
        }
        if (attempt.failure->errorNumber == EBADF && remainingTime > 0) {
            retryFlag = true;
            --remainingTime;
            continue;
        }
        try {
            dealExecCommandError(*attempt.failure, printable(cmd, options.sensitive).get<std::vector<std::string>>(),
                                 cmd2 ? std::optional<Command>(printable(cmd2, options.sensitive).get<Command>())
                                      : std::nullopt);
        } catch (...) {
            logger().exception("command: [%s, %s].", printed(cmd, options.sensitive), printed(cmd2, options.sensitive));
        }
        return std::move(attempt.result);
    }
}

void CommandManage::execCommandtoFile(const Command& cmdList1, const std::string& outputFile,
                                      const std::optional<Command>& cmdList2) {
    try {
        const ResultPair result = execCommand(cmdList1, cmdList2);
        if (result.code != 0) {
            logger().error("executed command: [%s], [%s] failed, check file whether existed or not, or check tool "
                           "whether enable or not",
                           printed(cmdList1, {}), printed(cmdList2, {}));
            return;
        }
        // Truncated (replaced whole): a shorter output must not keep the tail
        // of an older file.
        const ResultPair written =
            CommonMethods::safeWrite(result.data, outputFile, 2, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (written.code != CommonMethods::OK) {
            logger().error("command: [%s] [%s] write failed, ret: %r", printed(cmdList1, {}), printed(cmdList2, {}),
                           written.toValue());
        }
    } catch (...) {
        logger().exception("command: [%s], [%s] redirect to %s. executed command to write file failed",
                           printed(cmdList1, {}), printed(cmdList2, {}), outputFile);
    }
}

void CommandManage::dealExecCommandError(const CommandFailure& failure, const Command& cmd,
                                         const std::optional<Command>& cmd2) {
    const int e = failure.errorNumber;
    const bool fatal = failure.outOfMemory || e == ENOSPC || e == ENOMEM || e == EMFILE;
    if (!fatal) {
        if (e == ENOENT) {
            logger().debug("command: [%s, %s], %s.", printed(cmd, {}), printed(cmd2, {}), failure.reason);
        } else {
            logger().error("command: [%s, %s].\n%s", printed(cmd, {}), printed(cmd2, {}), failure.reason);
        }
        return;
    }
    auto& s = state();
    bool firstOfSeries = false;
    bool restart = false;
    std::string script;
    {
        std::lock_guard lock(s.mutex);
        firstOfSeries = s.execCmdNoSpaceException == 0;
        if (++s.execCmdNoSpaceException >= maxExceptionBeforeRestart) {
            s.execCmdNoSpaceException = 0;
            restart = true;
            script = s.restartScript;
        }
    }
    if (firstOfSeries) logger().error("%s", failure.reason);
    if (!restart) return;
    if (::access(script.c_str(), F_OK) == 0) {
        logger().info("Need to restart Kelo service.");
        execCommand({script, "restart"}, std::nullopt, true);
    } else {
        logger().warning("%s not found.", script);
    }
}

void CommandManage::adoptOrphanedCommands() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

bool CommandManage::endAdoptedCommands(pid_t spared, double limitSeconds) {
    const auto deadline = deadlineAfter(limitSeconds);
    const pid_t ownGroup = ::getpgrp();
    for (;;) {
        std::vector<std::unique_ptr<Child>> children;
        std::vector<pid_t> targets;
        for (const pid_t pid : childrenOfThisProcess(spared)) {
            // An unreaped child keeps its pid, and the group it leads, from
            // being taken over. A child still in this process's own group (a
            // command stopped before it made its group) is signalled alone.
            const pid_t group = ::getpgid(pid);
            const bool ownedGroup = group > 0 && group != ownGroup;
            children.push_back(std::make_unique<Child>(pid, ownedGroup ? group : pid));
            targets.push_back(ownedGroup ? -group : pid);
        }
        if (children.empty()) return true;
        if (Steady::now() >= deadline) {
            for (auto& child : children) child->abandon();
            return false;
        }
        for (const pid_t target : targets) ::kill(target, SIGTERM);
        const auto grace = std::min(deadline, deadlineAfter(TERMINATE_GRACE_SECONDS));
        for (auto& child : children) child->waitExit(grace);
        // The group whole, also the members whose leader has ended.
        for (const pid_t target : targets) ::kill(target, SIGKILL);
        for (auto& child : children) {
            if (child->waitExit(deadline)) child->reap();
            else child->abandon();
        }
    }
}

std::optional<std::string> CommandManage::resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return isExecutableFile(name) ? std::optional<std::string>(name) : std::nullopt;
    }
    if (name.empty()) return std::nullopt;
    for (const auto& dir : toolSearchPath()) {
        const std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> CommandManage::toolSearchPath() {
    auto& s = state();
    std::lock_guard lock(s.toolPathMutex);
    return s.toolPath;
}

void CommandManage::setToolSearchPath(std::vector<std::string> directories) {
    auto& s = state();
    std::lock_guard lock(s.toolPathMutex);
    s.toolPath = std::move(directories);
}

void CommandManage::resetForTest() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.initFlag = false;
    s.envSystem.reset();
    s.maxCmdNumber = -1;
    s.execCmdNoSpaceException = 0;
}

void CommandManage::setRestartScriptForTest(std::string path) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.restartScript = std::move(path);
}

int CommandManage::exceptionCountForTest() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.execCmdNoSpaceException;
}

int CommandManage::commandCapForTest() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.maxCmdNumber;
}

}  // namespace kelo
