/*
 * Starts and reaps child programs, and runs single calls on threads of their own. start prepares
 * the pipe, signal setup and environment, spawns the program and hands its pid and the read end to
 * the handle. From then on the exit code is shared under one mutex: whichever of poll and wait
 * reaps first stores it, and later calls answer from it without touching the pid. BackgroundTask
 * sets a flag and notifies when its work ends, which is what waitFor waits for.
 */
#include "bin/supervisor/ChildProcess.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/log/Log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kelo {
namespace {

// The supervisor's environment without the variables that must not reach a
// child program (the command runner drops the same ones).
std::vector<std::string> cleanedEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == "LD_LIBRARY_PATH" || name == CommandManage::envStorelibConf) continue;
        entries.emplace_back(text);
    }
    return entries;
}

// exit(3) gives 3 and death by SIGKILL gives -9, so the sign tells the two apart.
int codeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

[[noreturn]] void raise(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, bool pipeOutput) {
    int pipeFds[2] = {-1, -1};
    if (pipeOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) raise(errno, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy on standard output loses the close-on-exec flag, while the original pipe
    // descriptors vanish in the child at exec.
    if (pipeOutput) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // The supervisor blocks the stop signals for its signal thread and
    // ignores SIGPIPE; the child starts as any program does.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> environment = cleanedEnvironment();
    std::vector<char*> envp;
    // The pointers lead into the strings of environment, which must stay unchanged until
    // posix_spawn returns.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the parent kept a write end open, a reader of the pipe would never see end of file.
    if (pipeOutput) ::close(pipeFds[1]);
    if (rc != 0) {
        if (pipeOutput) ::close(pipeFds[0]);
        raise(rc, "start " + program);
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipeOutput ? pipeFds[0] : -1));
}

// Closes the pipe only; a child still running is neither killed nor reaped.
ChildProcess::~ChildProcess() {
    if (outputFd_ >= 0) ::close(outputFd_);
}

std::optional<int> ChildProcess::poll() {
    std::lock_guard lock(mutex_);
    if (exitCode_) return exitCode_;
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) exitCode_ = codeOf(status);
    // Reaped elsewhere: it has ended, its code is lost.
    else if (rc < 0 && errno == ECHILD) exitCode_ = -1;
    return exitCode_;
}

bool ChildProcess::sendKill() {
    std::lock_guard lock(mutex_);
    // Once reaped the pid may belong to someone else.
    if (exitCode_) return true;
    return ::kill(pid_, SIGKILL) == 0;
}

// Keeps mutex_ through the blocking waitpid, so poll and sendKill from other threads wait until
// the child ends; a kill has to be sent before.
int ChildProcess::wait() {
    std::lock_guard lock(mutex_);
    while (!exitCode_) {
        int status = 0;
        const pid_t rc = ::waitpid(pid_, &status, 0);
        if (rc == pid_) exitCode_ = codeOf(status);
        else if (rc < 0 && errno != EINTR) exitCode_ = -1;
    }
    return *exitCode_;
}

// ---------------------------------------------------------------- task

BackgroundTask::BackgroundTask(std::function<void()> work, std::string name) {
    thread_ = std::thread([this, work = std::move(work), name = std::move(name)] {
        if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        // An exception leaving a thread function would end the whole process.
        try {
            work();
        } catch (...) {
            log::commonLogger().exception("Background task failed.");
        }
        {
            // Set under the mutex, so a waiter between testing the flag and falling asleep cannot
            // miss the notification.
            std::lock_guard lock(mutex_);
            finished_.store(true);
        }
        cv_.notify_all();
    });
}

BackgroundTask::~BackgroundTask() { join(); }

bool BackgroundTask::waitFor(Clock& clock, Clock::Duration timeout) {
    std::unique_lock lock(mutex_);
    return clock.waitFor(lock, cv_, timeout, [this] { return finished_.load(); });
}

void BackgroundTask::join() {
    // A thread cannot join itself, so a call from within the work returns at once; a repeated call
    // finds nothing to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace kelo
