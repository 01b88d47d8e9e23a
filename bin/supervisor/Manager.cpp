// The supervisor's configuration, first start, stops, upgrade guard, manager
// log file, signals and program run.
#include "bin/supervisor/Manager.h"

#include "bin/supervisor/ManagerState.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/files/BusyMarkers.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/FileUtil.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/logsetup/LogSetup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace manager {

// One instance for the whole process, built on first use. The initialisation of a local static is
// thread-safe, so reader, checker and signal threads may be the first to arrive here.
State& state() {
    static State instance;
    return instance;
}

// Takes the state lock for the read, so callers fetch the clock before they take that lock
// themselves, as isUpgrading does. The pointer can be dereferenced because configure puts the real
// clock in place of a null one.
Clock& clock() {
    std::lock_guard lock(state().mutex);
    return *state().options.clock;
}

log::Logger& logger() { return log::commonLogger(); }

LibRESTfulAdapter channel(std::chrono::milliseconds timeout) { return LibRESTfulAdapter(timeout); }

// Hands out a copy of the shared pointer. The child object therefore stays alive for the caller
// even when a stop clears the slot in the meantime.
std::shared_ptr<ChildProcess> monitorProcess() {
    std::lock_guard lock(state().mutex);
    return state().monitorProcess;
}

std::shared_ptr<ChildProcess> redfishProcess() {
    std::lock_guard lock(state().mutex);
    return state().redfishProcess;
}

std::string monitorPath() {
    std::lock_guard lock(state().mutex);
    return state().monitorpath;
}

std::string redfishPathText() {
    std::lock_guard lock(state().mutex);
    return state().redfishPath;
}

// Packs a call name and up to two arguments into the four item slots of the library interface; the
// last slot stays null.
Value platformProc(const Value& call, const Value& first, const Value& second) {
    LibAdapter::Items items{call, first, second, nullptr};
    return LibAdapter::libRESTfulGetInterface("PlatformProc", true, items);
}

// The flag is lowered before the request is raised, so a thread woken from pause already finds
// keepRunning false when it tests its loop condition.
void endRunning() {
    state().keepRunning.store(false);
    state().stopping.request();
}

// Waits on the stop request rather than in a plain sleep, so that endRunning can cut the pause
// short.
bool pause(Clock::Duration duration) { return state().stopping.waitFor(clock(), duration); }

std::string joinedText(const Value& value) { return toDisplayText(value); }

}  // namespace manager

using namespace manager;

namespace {

// Upper bound of one poll while waiting for the first line; the deadline is tested again at least
// this often when the child is silent.
constexpr std::chrono::milliseconds READ_SLICE{20};
// Bounds how late the drain loop notices that keepRunning fell or that the child ended without
// closing the pipe.
constexpr std::chrono::seconds DRAIN_SLICE{1};
constexpr std::chrono::seconds READ_ERROR_PAUSE{5};
constexpr std::chrono::milliseconds FAILED_START_PAUSE{500};
constexpr std::chrono::milliseconds EXIT_POLL{100};
// Added to a waiter's limit so that the work it waits for, which has the same limit of its own,
// can normally report its own timeout first.
constexpr std::chrono::seconds WAKE_MARGIN{1};

// The channel requests' real-time bounds (the supervisor's own waits are
// shorter and on its clock).
constexpr std::chrono::seconds STOP_TIMERS_REQUEST_TIMEOUT{20};
constexpr std::chrono::seconds UPGRADE_REQUEST_TIMEOUT{10};

// A checker's thread, named after its check so that a per-thread CPU
// listing tells which check costs what.
std::thread checkerThread(const char* name, void (*check)()) {
    // The pointer is captured, not the text, so the name must outlive the thread; the callers pass
    // literals. Linux takes at most 15 characters, which "datetimeChecker" uses up exactly, and a
    // longer name would be refused.
    return std::thread([name, check] {
        ::pthread_setname_np(::pthread_self(), name);
        check();
    });
}

// At most nine digits are converted, so the largest value is 999999999 and std::stoi cannot
// overflow an int. Longer or non-numeric text gives the fallback and no error, so a typing mistake
// in the configuration silently selects the default.
int decimalOr(const std::string& text, int fallback) {
    if (!CommonUtil::allDigits(text) || text.size() > 9) return fallback;
    return std::stoi(text);
}

// An absolute log path is taken as it stands; a relative one is placed below the install root. The
// upgrade, task and busy-marker folders are derived from this result, so changing the log file
// moves them too.
std::string resolvedLogFile() {
    std::lock_guard lock(state().mutex);
    const std::string& file = state().logFile;
    return !file.empty() && file[0] == '/' ? file : installPath(file);
}

// The length 1 for a slash at position 0 keeps the root: "/a" gives "/", "/var/m.log" gives
// "/var", and "m.log" without a slash gives ".".
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// stat follows links, so a link to a folder counts as a folder. A path that cannot be examined
// counts as none.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The line's bytes as UTF-8, undecodable ones dropped.
std::string validUtf8(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the sequence length: 0x41 gives 1, and 0xC3 gives 2
        // because 0xC3 >> 5 is 6. A continuation byte such as 0x80 matches no pattern and gets 0,
        // which marks it as undecodable.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        // 0xC0 and 0xC1 could only start a two-byte form of a character that fits in one byte,
        // which UTF-8 forbids.
        if (ok && length == 2 && c < 0xC2) ok = false;
        if (ok) out.append(bytes.substr(i, length));
        // After a bad sequence only one byte is skipped, so a good character right behind it
        // survives: for C3 41 the C3 is dropped and the next round keeps the 'A'.
        i += ok ? length : 1;
    }
    return out;
}

// The casts to unsigned char matter because std::isspace is undefined for negative values. For
// all-blank text start meets end and the result is empty.
std::string trimmed(std::string_view text) {
    size_t start = 0, end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(start, end - start));
}

// The start-result code "read as an integer"; nothing when it is none.
std::optional<int64_t> resultCode(const Value& result) {
    // Null, which is what startResult holds when a child printed no usable line, ends here and
    // gives no code.
    if (!result.is_array() || result.empty()) return std::nullopt;
    const Value& code = result[0];
    if (code.is_number_integer()) return code.get<int64_t>();
    if (code.is_boolean()) return code.get<bool>() ? 1 : 0;
    // The fraction is cut off, so 1.9 reads as 1 and 0.5 reads as 0, which is the success code.
    if (code.is_number_float()) return static_cast<int64_t>(code.get<double>());
    if (code.is_string()) {
        const std::string text = trimmed(code.get<std::string>());
        std::string_view digits = text;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        // The sign is left out of the digit check but std::stoll reads it from the full text, so
        // "-1" gives -1. At most 17 digits are accepted, which always fit into 64 bits.
        if (CommonUtil::allDigits(digits) && digits.size() < 18) return std::stoll(text);
    }
    return std::nullopt;
}

// Ends the supervisor through the configured exit (the platform's by default).
void exitSupervisor() {
    // The options are copied under the lock and the exit function is called without it, so that
    // function may use the state itself.
    Manager::Options options;
    {
        std::lock_guard lock(state().mutex);
        options = state().options;
    }
    if (options.exitProcess) options.exitProcess();
    else platformProc("doExit");
    // Matters when the exit call returns: it releases the loop at the end of startManager, which
    // polls this flag.
    state().doExit.store(true);
}

// The handshake between a starter and its child's reader thread.
struct StartHandshake {
    // Held through a shared pointer by both sides, because the reader goes on draining long after
    // the starter has returned.
    std::mutex mutex;
    std::condition_variable cv;
    // The starter waits on this flag and not on the notification alone, so neither a spurious
    // wake-up nor an early notification misleads it.
    bool woken = false;
    bool outputEnded = false;  // the child closed its output (it is ending)
};

// Reads the child's first line within the timeout and then drains its
// output for as long as it runs (so that it never blocks on a full pipe).
void waitForSubProcess(std::shared_ptr<ChildProcess> child, std::shared_ptr<StartHandshake> handshake,
                       Clock::Duration timeout) {
    {
        // Drops the result of the previously started child. Otherwise a silent Redfish would be
        // judged by what Monitor printed.
        std::lock_guard lock(state().mutex);
        state().startResult = nullptr;
    }
    Clock& clk = clock();
    const int fd = child->outputFd();
    std::string buffer;
    bool ended = false, gotLine = false;
    // The deadline runs on the configured clock while poll waits in real time, so with another
    // clock the two need not advance together.
    const Clock::SteadyTime deadline = clk.monotonic() + timeout;
    try {
        while (!gotLine && !ended && clk.monotonic() < deadline) {
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(READ_SLICE.count()));
            if (rc < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
            // Covers both an empty slice and an interrupted poll; in either case the loop
            // condition checks the deadline again.
            if (rc <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
            if (n == 0) ended = true;
            if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
            // A line normally needs its newline, but text left when the output ends is accepted
            // without one, so the last words of a dying child are not lost.
            if (buffer.find('\n') != std::string::npos || (ended && !buffer.empty())) gotLine = true;
        }
        if (!gotLine) {
            // An output that ended without text gets no warning here; startFirst learns of it
            // through outputEnded and checks whether the child has exited.
            if (!ended) {
                logger().warning("Process %d didn't print anything in %d seconds.", child->pid(),
                                 std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
            }
        } else {
            // A read may have brought more than one line. Only the part before the first newline
            // is judged, the rest is discarded.
            const std::string line = trimmed(validUtf8(buffer.substr(0, buffer.find('\n'))));
            if (!line.empty()) {
                const std::optional<Value> parsed = parsePrintedText(line);
                if (!parsed) {
                    logger().error("Parse output failed.(%s)", line);
                } else if (parsed->is_array() && parsed->size() > 1) {
                    // A list of at least two items is stored, such as [0, "ok"]. A shorter list or
                    // any other value is only logged, and startResult stays null.
                    std::lock_guard lock(state().mutex);
                    state().startResult = *parsed;
                } else {
                    // Only a list of a code and a text is a start result.
                    logger().warning("Strange output of process %d: %s", child->pid(), line);
                }
            }
        }
    } catch (...) {
        logger().exception("Failed to read output.");
    }
    {
        // Reached after a read failure too, because the catch above swallows it; the starter is
        // then woken at once instead of waiting out its limit. Both flags change under one lock,
        // so the starter sees them together.
        std::lock_guard lock(handshake->mutex);
        handshake->woken = true;
        handshake->outputEnded = ended;
    }
    handshake->cv.notify_all();

    // What is read here is thrown away; the point is to keep room in the pipe. The loop ends with
    // the supervisor, with the child, or at the end of its output.
    while (!ended && state().keepRunning.load() && child->running()) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(DRAIN_SLICE).count()));
        if (rc < 0 && errno != EINTR) {
            logger().exception("Failed to read output.");
            // Keeps a lasting poll error from turning into a busy loop that floods the log; a stop
            // request ends the wait early.
            pause(READ_ERROR_PAUSE);
            continue;
        }
        if (rc <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // Zero bytes mean that every writer has closed the pipe, so nothing more can arrive.
        if (n == 0) break;
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            logger().error("Failed to read output.(%s)", std::strerror(errno));
            pause(READ_ERROR_PAUSE);
        }
    }
}

// Starts one child at first start; false with startResult set on failure.
bool startFirst(const std::string& name, const std::string& path, Clock::Duration readTimeout,
                std::string_view failureText, std::shared_ptr<ChildProcess> State::*slot) {
    // Gives a failure the same shape as a child's own report, so startManager can write its text
    // to the log file and read code 1 from it.
    const auto failWith = [&](std::string_view text) {
        std::lock_guard lock(state().mutex);
        state().startResult = Value::array({1, std::string(text)});
    };
    try {
        std::shared_ptr<ChildProcess> child = ChildProcess::start(path, true);
        {
            std::lock_guard lock(state().mutex);
            // The slot is a pointer to a member of State, so the same steps serve Monitor and
            // Redfish. It is filled before the wait, so that a child which reports a failure but
            // keeps running can still be found and killed by stopChildProcess.
            state().*slot = child;
        }
        auto handshake = std::make_shared<StartHandshake>();
        {
            // The handshake lock is held while the reader is started, so the reader cannot report
            // before the wait below has released it.
            std::unique_lock wait(handshake->mutex);
            {
                std::lock_guard lock(state().mutex);
                state().readers.emplace_back(waitForSubProcess, child, handshake, readTimeout);
            }
            // The reader limits itself to readTimeout and this wait lasts one second longer: with
            // 30 s for the reader the starter gives up after 31 s. A wait that runs out is no
            // failure by itself.
            clock().waitFor(wait, handshake->cv, readTimeout + WAKE_MARGIN, [&] { return handshake->woken; });
        }
        Value result;
        {
            std::lock_guard lock(state().mutex);
            result = state().startResult;
        }
        const std::optional<int64_t> code = resultCode(result);
        // Only a code other than 0 fails here. A child that printed nothing has no code and
        // passes, provided it is still running at the check below. On this path the slot stays
        // filled for the later stop.
        if (code && *code != 0) {
            logger().error("%s start result: %s", name, result);
            return false;
        }
        logger().info("%s start result: %s", name, result);
        // When set, the loop below grants the child up to 100 polls of 10 ms, about one second of
        // real time, to finish exiting.
        bool outputEnded = false;
        {
            std::lock_guard lock(handshake->mutex);
            outputEnded = handshake->outputEnded;
        }
        // A child whose output ended is on its way out; its end is awaited
        // briefly so that it is not taken for started.
        for (int i = 0; outputEnded && i < 100 && !child->poll(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // An exit at this stage is a failure whatever its code, even 0, because the child is meant
        // to keep running.
        if (const std::optional<int> exit = child->poll()) {
            logger().error("%s exited(pid:%d, code:%d).", name, child->pid(), *exit);
            failWith(failureText);
            // Taken after failWith has returned, since failWith locks the same mutex itself.
            std::lock_guard lock(state().mutex);
            state().*slot = nullptr;
            return false;
        }
        return true;
    } catch (...) {
        logger().exception("%s start failed.", name);
        failWith(failureText);
        return false;
    }
}

void installSignalThread();

}  // namespace

// ================================================================= program

void Manager::blockStopSignals() {
    // Threads inherit the signal mask of their creator, so this has to run before other threads
    // are started. A thread that left these signals unblocked could receive one with its default
    // action, and the signal thread would not see it. The set must match the one in
    // installSignalThread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Manager::configure(Options options) {
    // clock() dereferences this pointer without a check, so null is replaced before the options
    // are stored.
    if (!options.clock) options.clock = &Clock::real();
    std::lock_guard lock(state().mutex);
    state().options = std::move(options);
}

int Manager::main(int argc, char** argv) {
    // Only a single argument with exactly this text switches the log file; other arguments are
    // ignored.
    if (argc == 2 && std::string_view(argv[1]) == VMWARE_ARGUMENT) {
        std::lock_guard lock(state().mutex);
        state().logFile = std::string(VMWARE_LOG_FILE);
    }
    {
        std::lock_guard lock(state().mutex);
        // startManager installs the signal thread only when this is set, so a caller that embeds
        // it without main can keep its own signal handling.
        state().handleSignals = true;
    }
    ::signal(SIGPIPE, SIG_IGN);
    startManager();
    // Reached when startManager returns: after a configuration or client failure, after an
    // exception, or when the configured exit came back without ending the process.
    return 1;
}

// Reads the first section only and stores nothing until every check has passed, so a rejected file
// leaves the earlier settings untouched. Every failure, thrown or returned, ends as false with a
// log entry.
bool Manager::parseConfigFile() {
    std::string section;
    try {
        ConfigParserAdv parser;
        const std::string path = installPath(std::string(MANAGER_CFG));
        if (!isRegularFile(path)) throw std::runtime_error(kelo::format("File %s does not exist.", path));
        parser.readFile(path);
        const std::vector<std::string> sections = parser.sections();
        if (sections.empty()) throw std::runtime_error("No section in Manager.cfg.");
        section = sections.front();
        // A missing option throws and rejects the whole file, unlike a number that is present but
        // unreadable, which decimalOr replaces by its default.
        const auto required = [&](std::string_view key) {
            const std::optional<std::string> value = parser.get(section, key);
            if (!value) throw std::runtime_error(kelo::format("No option %r in section: %r", key, section));
            return trimmed(*value);
        };
        const int cpu = decimalOr(required("cpu_threshold"), 10);
        const int mem = decimalOr(required("mem_threshold"), 200);
        const int cpuTime = decimalOr(required("cpu_abnormal_time"), 300);
        const int memTime = decimalOr(required("mem_abnormal_time"), 600);
        std::string monitor = required("monitor");
        std::string httpd = required("httpd");
        const std::optional<std::string> linkLocal = parser.get(section, "bmc_link_local_ip");
        // The limits apply after the defaults are filled in: a CPU threshold of 0 or a memory
        // threshold of 199 is refused, while 1 and 200 are accepted.
        if (cpu < 1 || mem < 200) {
            logger().error("Section [%s], invalid threshold.", section);
            return false;
        }
        if (cpuTime < 60 || memTime < 60) {
            logger().error("Section [%s], invalid time interval.", section);
            return false;
        }
        // Leading slashes are removed before the path is joined to the install root, so "/bin/x"
        // and "bin/x" name the same file. The lambda returns the path with links resolved, or the
        // joined path when resolving fails; this text is later used both to start the program and
        // to stop it by path.
        const auto program = [&](std::string relative, std::string_view key) -> std::optional<std::string> {
            while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
            const std::string full = installPath(relative);
            if (relative.empty() || !isRegularFile(full)) {
                logger().error("Section [%s], %s file %s does not exist.", section, key, full);
                return std::nullopt;
            }
            std::error_code ec;
            const std::filesystem::path canonical = std::filesystem::canonical(full, ec);
            return ec ? full : canonical.string();
        };
        const std::optional<std::string> monitorFull = program(monitor, "monitor");
        if (!monitorFull) return false;
        const std::optional<std::string> httpdFull = program(httpd, "httpd");
        if (!httpdFull) return false;
        // The first store comes after both programs were found, which is what keeps a half-valid
        // file from changing any threshold.
        state().cpuThreshold.store(cpu);
        state().memThreshold.store(mem);
        state().cpuOverloadTime.store(cpuTime);
        state().memOverHighTime.store(memTime);
        std::lock_guard lock(state().mutex);
        state().monitorpath = *monitorFull;
        state().redfishPath = *httpdFull;
        // An absent or blank address keeps the value already in the state instead of clearing it.
        if (linkLocal && !trimmed(*linkLocal).empty()) state().bmcLinkLocal = trimmed(*linkLocal);
        return true;
    } catch (...) {
        logger().exception("Parse configuration failed.");
        return false;
    }
}

namespace {

// The folders the Redfish server passes through, and the files it reads,
// after its privilege drop (kept in step with cmake/KeloInstall.cmake); in
// log/ it only looks up the log files it opened before the drop.
constexpr const char* AGENT_FOLDERS[] = {"bin", "bin/RedfishServer", "config", "config/socket_crt", "log"};
constexpr const char* AGENT_FILES[] = {"config/tls.ini", "config/socket_crt/socket.crt"};
constexpr const char* AGENT_TREES[] = {"bin/RedfishServer/MockupData"};

// The group and its read (and, for folders, search) bit; links and special
// files are left alone.
void shareWithGroup(const std::string& path, gid_t group) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    // The owner argument -1 leaves the owner as it is. No call is made when the group is already
    // right.
    bool ok = st.st_gid == group || ::lchown(path.c_str(), static_cast<uid_t>(-1), group) == 0;
    // Bits are only added, never removed: a folder with 0700 becomes 0750 and a file with 0600
    // becomes 0640. The group gets no write permission here, and the bits for others stay as they
    // were.
    const mode_t wanted = (st.st_mode & 07777) | (S_ISDIR(st.st_mode) ? (S_IRGRP | S_IXGRP) : S_IRGRP);
    if (wanted != (st.st_mode & 07777) && ::chmod(path.c_str(), wanted) != 0) ok = false;
    if (!ok) logger().warning("Failed to share %s with the agent user: %s", path, std::strerror(errno));
}

}  // namespace

void Manager::grantAgentGroupAccess() {
    // Changing files to a group one does not belong to needs root, so another user skips the whole
    // step.
    if (::geteuid() != 0) return;
    const std::optional<std::string> user = CommonMethods::getConfigValueWithoutCache("Kelo_System", "Kelo_user");
    if (!user || user->empty()) return;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is reported as return value 0 with a null result, so both have to be tested.
    // The entry's strings live in buffer, which therefore must outlast their use.
    if (::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        logger().warning("Agent user %s not found, the public trees keep their group.", *user);
        return;
    }
    // An agent that runs as root can read the trees without group permissions.
    if (found->pw_uid == 0) return;
    const gid_t group = found->pw_gid;
    for (const char* folder : AGENT_FOLDERS) shareWithGroup(installPath(folder), group);
    for (const char* file : AGENT_FILES) shareWithGroup(installPath(file), group);
    for (const char* tree : AGENT_TREES) {
        const std::string top = installPath(tree);
        shareWithGroup(top, group);
        // With the error code overloads a missing tree or a failing step ends the walk instead of
        // throwing, so the supervisor still starts.
        std::error_code error;
        // Links inside the tree are neither followed nor changed.
        for (std::filesystem::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error))
            shareWithGroup(it->path().string(), group);
    }
}

void Manager::startManager() {
    try {
        LibAdapter::initResources();
        if (!parseConfigFile()) return;
        grantAgentGroupAccess();
        const int64_t port = KeloSocket::configuredPort(false);
        const ResultPair client = KeloSocket::Client::process().initClient(port, false);
        // Nothing has been started yet at this point, so returning needs no cleanup.
        if (client.code != 0) {
            logger().error("%s", client.data);
            return;
        }
        const std::optional<std::string> version =
            CommonMethods::getConfigValueWithoutCache("Kelo_System", "Kelo_version");
        logger().info("Manager start (pid:%d, version:%s).", static_cast<int>(::getpid()),
                      version ? Value(*version) : Value());

        // Clears a stop request left from an earlier run before any thread starts; with the
        // request still raised each pause would end at once.
        state().stopping.reset();
        state().keepRunning.store(true);
        bool handleSignals = false;
        {
            std::lock_guard lock(state().mutex);
            // Copied out first because installSignalThread takes the state lock itself.
            handleSignals = state().handleSignals;
        }
        if (handleSignals) installSignalThread();

        bool started = false;
        {
            // The signal thread is already running, but stopHandler needs this lock as well, so a
            // stop that arrives during the start waits until both starts are decided and then
            // finds the children in their slots.
            std::lock_guard control(state().control);
            started = startAllProcess();
        }
        Value result;
        {
            std::lock_guard lock(state().mutex);
            result = state().startResult;
        }
        const std::string logFile = resolvedLogFile();
        // For a result such as [1, "text"] only the text goes to the file; any other shape is
        // written out whole.
        writeLogFile(logFile, result.is_array() && result.size() > 1 ? Value(toDisplayText(result[1]))
                                                                       : Value(toDisplayText(result)));
        const std::optional<int64_t> code = resultCode(result);
        // Stricter than startFirst: here a missing code is a failure as well. startAllProcess
        // therefore stores a 0 of its own on success.
        if (!started || !code || *code != 0) {
            logger().error("Manager start child process failed, kill them all and exit.");
            {
                std::lock_guard control(state().control);
                // Monitor may be running although Redfish failed, so the full stop is used; its
                // first argument also ends the readers' drain loops.
                stopChildProcess(true, true);
            }
            clock().sleepFor(FAILED_START_PAUSE);
            exitSupervisor();
            return;
        }
        log::processInitComplete();

        {
            std::lock_guard lock(state().mutex);
            // The checkers start only after both children are up, so they do not mistake the first
            // start for a failure.
            state().checkers.push_back(checkerThread("scanProcess", &Manager::managerScanProcess));
            state().checkers.push_back(checkerThread("httpChecker", &Manager::managerHttpChannelChecker));
            state().checkers.push_back(checkerThread("socketChecker", &Manager::managerSocketChannelChecker));
            state().checkers.push_back(checkerThread("datetimeChecker", &Manager::managerDatetimeChecker));
        }
        // Runs on this thread. Afterwards the loop below holds the process until exitSupervisor
        // sets doExit, so a stop in progress on the signal thread is not cut off by main
        // returning.
        managerTraceProcess();
        while (!state().doExit.load()) clock().sleepFor(EXIT_POLL);
    } catch (...) {
        logger().exception("Manager runtime exception.");
    }
}

// ================================================================= first start

bool Manager::startMonitorProcess() {
    logger().info("Starting Monitor...");
    if (!startFirst("Monitor", monitorPath(), MONITOR_READ_TIMEOUT, MONITOR_START_FAILED, &State::monitorProcess))
        return false;
    // The slot is filled whenever startFirst returned true, so the pointer can be used here.
    logger().info("Monitor started(pid:%d)", monitorProcess()->pid());
    return true;
}

bool Manager::startRedfishProcess() {
    logger().info("Starting Redfish ...");
    if (!startFirst("Redfish", redfishPathText(), REDFISH_READ_TIMEOUT, REDFISH_START_FAILED,
                    &State::redfishProcess))
        return false;
    logger().info("Redfish started(pid:%d)", redfishProcess()->pid());
    return true;
}

// Monitor comes first, and its failure keeps Redfish from being started. On failure startResult
// still holds the reason, which startManager writes to the log file.
bool Manager::startAllProcess() {
    if (!startMonitorProcess()) return false;
    if (!startRedfishProcess()) return false;
    std::lock_guard lock(state().mutex);
    // Replaces what the last child reported, which is null if it printed nothing, so that success
    // always carries the code 0.
    state().startResult = Value::array({0, std::string(START_SUCCESS_TEXT)});
    return true;
}

// ================================================================= stops

bool Manager::stopChildProcess(bool realExit, bool clearProcess, bool waitAll) {
    // The same thread may already hold this lock, as in stopHandler, and the stop methods below
    // take it again. The lock must therefore stay a recursive one.
    std::lock_guard control(state().control);
    const int upgrading = isUpgrading();
    // An unknown upgrade state refuses the stop just like a running upgrade, but only the latter
    // is written to the manager log file. Callers must look at the result, since false means the
    // children still run.
    if (upgrading == RET_NONE) {
        logger().warning("Upgrading status is not available now, ignored.");
        return false;
    }
    if (upgrading == RET_TRUE) {
        logger().warning("Trying to stop process when upgrading, ignored.");
        writeLogFile(resolvedLogFile(), std::string(UPGRADING_STOP_TEXT));
        return false;
    }
    logger().info("Kelo is not upgrading, trying to stop child process.");
    // Placed after the upgrade check on purpose: a refused stop must leave the supervisor's loops
    // running. A real exit also forces the wait for the timer tasks.
    if (realExit) {
        endRunning();
        waitAll = true;
    }
    {
        std::lock_guard lock(state().mutex);
        state().pidList = {0, 0};
    }
    try {
        stopRedfishProcess(clearProcess);
        stopMonitorProcess(clearProcess, waitAll);
    } catch (...) {
        // The handles are dropped even if the caller asked to keep them, and the programs are then
        // stopped by path alone. The method still returns true, so an exit goes on after this
        // route.
        logger().exception("Exception when stop child process, force kill all processes.");
        clearRedfishStatus(true);
        clearMonitorStatus(true);
        logger().info("Stopped all redfish process(%s)", platformProc("stopChild", 0, redfishPathText()));
        logger().info("Stopped all monitor process(%s)", platformProc("stopChild", 0, monitorPath()));
    }
    logger().info("Manager stopped child successfully.");
    return true;
}

namespace {

// True means the child is gone, whether it had ended before or was killed here. False sends
// killChildAndProgram to its stop by path.
bool killProcess(const std::shared_ptr<ChildProcess>& child) {
    if (const std::optional<int> code = child->poll()) {
        logger().info("process %s already dead, code %s.", child->pid(), *code);
        return true;
    }
    if (!child->sendKill()) {
        logger().warning("Failed to kill process, so use OS kill.");
        // ESRCH means that the process vanished in the meantime, so it is not treated as a
        // failure.
        if (::kill(child->pid(), SIGKILL) != 0 && errno != ESRCH && errno != EACCES) {
            logger().error("Failed to kill process %s: %s", child->pid(), std::strerror(errno));
            return false;
        }
    }
    // Collects the exit code and with it the ended process, which would otherwise remain as a
    // zombie.
    const int code = child->wait();
    logger().info("Killed process %s, code %s.", child->pid(), code);
    return true;
}

void killChildAndProgram(const std::shared_ptr<ChildProcess>& child, const std::string& path) {
    // Further processes that the program started under the same path.
    platformProc("stopChild", static_cast<int64_t>(child->pid()), path);
    // Falls back to pid 0, which names no particular child, and leaves the program path to decide.
    if (!killProcess(child)) platformProc("stopChild", 0, path);
}

}  // namespace

bool Manager::stopRedfishProcess(bool clearProcess) {
    std::lock_guard control(state().control);
    const std::shared_ptr<ChildProcess> child = redfishProcess();
    if (!child) return false;
    // For a child that has already ended only the status is cleared; no kill by path follows,
    // unlike in stopMonitorProcess.
    if (child->poll()) {
        clearRedfishStatus(clearProcess);
        return true;
    }
    killChildAndProgram(child, redfishPathText());
    clearRedfishStatus(clearProcess);
    return true;
}

bool Manager::stopMonitorProcess(bool clearProcess, bool waitAll) {
    std::lock_guard control(state().control);
    const std::shared_ptr<ChildProcess> child = monitorProcess();
    if (!child) return false;
    // A collector service that has ended has no timers left to stop.
    if (!child->poll()) {
        // A blocked channel cannot answer the request, so asking would only delay the stop until
        // the time limit.
        if (state().socketBlocked.load()) {
            logger().info("socket blocked, skip stop timers.");
        } else {
            logger().info("Socket is not blocked, trying to stop timers.");
            // The request runs in a task of its own so that a hanging channel cannot hold the stop
            // beyond the limit below. The task is kept in the state, where
            // waitForMonitorTimerThread can find and join it.
            auto task = std::make_shared<BackgroundTask>([] { stopMonitorTimers(STOP_TIMERS_MAX); }, "stopTimers");
            {
                std::lock_guard lock(state().mutex);
                state().stopTimerThread = task;
            }
            if (!task->waitFor(clock(), STOP_TIMERS_MAX + WAKE_MARGIN)) {
                logger().warning("Stop timers timeout, force kill monitor.");
            } else {
                logger().info("Stop timers successfully.");
            }
        }
    }
    // Also done for a monitor that has already ended: killProcess then returns at its first check,
    // but other processes under the same path are still dealt with.
    killChildAndProgram(child, monitorPath());
    clearMonitorStatus(clearProcess);
    if (waitAll) waitForMonitorTimerThread();
    return true;
}

// Makes up to five requests with a second after each unsuccessful one and ends at the first reply
// that starts with 0. The time limit is checked between requests, so one slow request can overrun
// it; that is why the caller has its own limit. Exceptions are logged and end the attempts.
void Manager::stopMonitorTimers(std::chrono::seconds maxInterval) {
    try {
        Clock& clk = clock();
        const Clock::SteadyTime start = clk.monotonic();
        const LibRESTfulAdapter client = channel(STOP_TIMERS_REQUEST_TIMEOUT);
        for (int attempt = 0; attempt < 5; ++attempt) {
            const Value reply = client.stopTimers();
            if (reply.is_array() && !reply.empty() && reply[0] == 0) return;
            if (clk.monotonic() - start >= maxInterval) return;
            clk.sleepFor(std::chrono::seconds(1));
        }
    } catch (...) {
        logger().exception("Failed to stop all timers.");
    }
}

// Joins copies of the tasks without holding the state lock. stopMonitorTimers takes that lock
// through clock(), so joining under it could leave both sides waiting for each other.
void Manager::waitForMonitorTimerThread() {
    std::shared_ptr<BackgroundTask> start, stop;
    {
        std::lock_guard lock(state().mutex);
        start = state().startTimerThread;
        stop = state().stopTimerThread;
    }
    if (start) start->join();
    if (stop) stop->join();
    {
        std::lock_guard lock(state().mutex);
        // The slot is cleared only if it still holds the task that was joined; a newer task stored
        // during the join is kept.
        if (state().startTimerThread == start) state().startTimerThread = nullptr;
        if (state().stopTimerThread == stop) state().stopTimerThread = nullptr;
    }
    logger().info("Waited for all monitor timer thread.");
}

// Puts everything learned about one run of Monitor back to its starting value, so that the next
// run is not judged by the flags of the last one.
void Manager::clearMonitorStatus(bool clearProcess) {
    State& s = state();
    s.startTimerSuccess.store(false);
    s.afterTimerSuccess.store(false);
    s.registered.store(false);
    s.offlineStatus.store(false);
    s.socketBlocked.store(false);
    s.certificateStatus.store(false);
    s.exceptionCnt.store(0);
    s.startTimerResult.store(static_cast<int>(TriState::None));
    std::lock_guard lock(s.mutex);
    // Gives the next blocked channel a full guard period in isUpgrading instead of the rest of an
    // old one.
    s.blockedUpgradeGuardSince.reset();
    if (clearProcess) s.monitorProcess = nullptr;
}

void Manager::clearRedfishStatus(bool clearProcess) {
    // Redfish has no run flags to reset here, so without clearProcess the ended child simply stays
    // in its slot.
    if (!clearProcess) return;
    std::lock_guard lock(state().mutex);
    state().redfishProcess = nullptr;
}

// ================================================================= upgrade guard

std::string Manager::getUpgradeDir() { return parentOf(resolvedLogFile()) + "/tmp/upgrade"; }

std::string Manager::getTasksDir() { return parentOf(resolvedLogFile()) + "/tasks"; }

// Goes from cheap to costly: no live Monitor or no busy marker answers at once, and only then is
// Monitor asked over the channel. The result has three values, and stopChildProcess goes ahead
// only on RET_FALSE.
int Manager::isUpgrading() {
    const std::shared_ptr<ChildProcess> child = monitorProcess();
    if (!child || child->poll()) return RET_FALSE;
    if (!findBusyMarker(parentOf(resolvedLogFile()))) return RET_FALSE;
    std::shared_ptr<BackgroundTask> running;
    {
        std::lock_guard lock(state().mutex);
        running = state().upgradeStatusInqueryThread;
    }
    // An earlier query that outlived its wait is still running. A second one would write the same
    // upgradeStatus, so the state is reported as unknown instead.
    if (running && !running->finished()) return RET_NONE;
    if (state().socketBlocked.load()) {
        // The channel cannot be asked; the markers hold the stop off for a
        // while, but not for ever.
        const Clock::SteadyTime now = clock().monotonic();
        std::lock_guard lock(state().mutex);
        if (!state().blockedUpgradeGuardSince) state().blockedUpgradeGuardSince = now;
        // The first blocked call records the time and sees 0 elapsed, so it answers RET_TRUE.
        // Later calls measure from that same moment until the guard period is over or
        // clearMonitorStatus resets it.
        return now - *state().blockedUpgradeGuardSince < BLOCKED_UPGRADE_GUARD ? RET_TRUE : RET_FALSE;
    }
    auto task = std::make_shared<BackgroundTask>([] { upgradeStatusInquery(UPGRADE_QUERY_MAX); }, "upgradeQuery");
    {
        std::lock_guard lock(state().mutex);
        state().upgradeStatusInqueryThread = task;
    }
    // No answer in time counts as a running upgrade, the cautious choice. The task continues, and
    // a call made before it ends gets RET_NONE from the check above.
    if (!task->waitFor(clock(), UPGRADE_QUERY_MAX + WAKE_MARGIN)) return RET_TRUE;
    // The value is still None when the query threw or gave up at its time limit; that becomes
    // RET_NONE and also holds the stop off.
    switch (static_cast<TriState>(state().upgradeStatus.load())) {
        case TriState::True: return RET_TRUE;
        case TriState::False: return RET_FALSE;
        default: return RET_NONE;
    }
}

void Manager::upgradeStatusInquery(std::chrono::seconds maxInterval) {
    State& s = state();
    // Reset first, so that a query that fails cannot pass off the answer of an earlier one as its
    // own.
    s.upgradeStatus.store(static_cast<int>(TriState::None));
    try {
        Clock& clk = clock();
        const Clock::SteadyTime start = clk.monotonic();
        const LibRESTfulAdapter client = channel(UPGRADE_REQUEST_TIMEOUT);
        for (int attempt = 1; attempt <= 5; ++attempt) {
            const Value reply =
                client.libRESTfulCallInterface("Upgrade", false, nullptr, nullptr, nullptr, nullptr, "isUpgAllowStop");
            // Only a reply such as [200, true] carries an answer. The question is whether a stop
            // is allowed while the status says whether an upgrade runs, so the truth value is
            // inverted: true is stored as False.
            if (reply.is_array() && reply.size() > 1 && reply[0] == 200) {
                // True there means the agent may stop.
                s.upgradeStatus.store(static_cast<int>(isTruthy(reply[1]) ? TriState::False : TriState::True));
                return;
            }
            if (clk.monotonic() - start >= maxInterval) {
                logger().warning("Drop upgrade response.");
                return;
            }
            logger().info("The number of retries is %s.", attempt);
        }
        // Five replies without a 200 inside the time limit count as no upgrade, so a Monitor that
        // keeps refusing the question cannot block a stop for ever.
        s.upgradeStatus.store(static_cast<int>(TriState::False));
    } catch (...) {
        logger().exception("Failed to get upgrade status.");
    }
}

// ================================================================= manager log file

bool Manager::writeLogFile(const Value& filePath, const Value& info) {
    // Both values arrive as Value, so their type is checked before get, which would throw on
    // anything but a string.
    if (!filePath.is_string() || !info.is_string()) {
        logger().error("Write log failed, invalid parameters.");
        return false;
    }
    const std::string path = filePath.get<std::string>();
    // The folder is not created here; if it is missing, the method returns false without a log
    // entry.
    if (!isDirectory(parentOf(path))) return false;
    FileUtil::ReplaceOptions options;
    options.newFileMode = 0640;
    // A failed try is swallowed and repeated at once; only when all tries are used up is one error
    // logged. The content is replaced, not appended, so the file holds the latest message.
    for (int attempt = 0; attempt < LOG_WRITE_TRIES; ++attempt) {
        try {
            FileUtil::replaceFile(path, info.get<std::string>(), options);
            return true;
        } catch (...) {
        }
    }
    logger().error("Failed to create log file [%s]/[%s].", path, info);
    return false;
}

// ================================================================= signals

bool Manager::stopHandler(int signalNumber) {
    logger().info("Received signal %d, trying to stop Kelo service.", signalNumber);
    // Held across the stop and the exit, so that no other holder of this lock can act on the
    // children between the two.
    std::lock_guard control(state().control);
    setCurrentCpuQuota(true);
    // When an upgrade refuses the stop, no exit follows and the supervisor keeps running; the
    // signal has to be sent again later. The return value is true in both cases.
    if (stopChildProcess(true, false)) {
        logger().info("Manager is ready to exit.");
        exitSupervisor();
    }
    return true;
}

bool Manager::restartHandler(int signalNumber) {
    std::string vmwareRoot;
    {
        std::lock_guard lock(state().mutex);
        vmwareRoot = state().options.vmwareRoot;
    }
    // Without this folder the signal means the same as SIGINT and SIGTERM, a stop. With it the
    // restart is left to the script and no child is stopped here.
    if (!isDirectory(vmwareRoot)) return stopHandler(signalNumber);
    logger().info("Received signal %d.", signalNumber);
    logger().info("The Kelo service will restart.");
    CommandOptions options;
    options.isKeloRestart = true;
    CommandManage::execCommand({std::string(RESTART_SCRIPT), "restart"}, std::nullopt, false, {}, options);
    return true;
}

namespace {

void installSignalThread() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A second startManager in the same process reuses the running thread; assigning over a
    // joinable std::thread would terminate the program.
    if (s.signalThread.joinable()) return;
    s.signalThread = std::thread([] {
        ::pthread_setname_np(::pthread_self(), "signals");
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        // Signals are taken one at a time, so one that arrives while a handler runs stays pending
        // until that handler returns. The handlers run as ordinary thread code and may therefore
        // lock and log, which a real signal handler must not do.
        while (true) {
            siginfo_t info{};
            const int number = ::sigwaitinfo(&set, &info);
            // A failed or interrupted wait is simply repeated.
            if (number < 0) continue;
            // An exception that left the thread function would terminate the whole process, so it
            // is logged here and the thread goes on to the next signal.
            try {
                if (number == SIGHUP) Manager::restartHandler(number);
                else Manager::stopHandler(number);
            } catch (...) {
                logger().exception("Signal handler failed.");
            }
        }
    });
}

}  // namespace

}  // namespace kelo
