// The supervisor's handles: a long-running child program (started from its
// path alone, never through a shell, with a cleaned environment), and a
// piece of work on a thread of its own that the starter waits for with a
// time limit on the agent's clock.
#pragma once

#include "lib/common/foundation/values/Clock.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kelo {

class ChildProcess {
public:
    // Starts the program without arguments. With pipeOutput its standard
    // output comes to outputFd(); otherwise it shares the supervisor's. The
    // child starts with every signal unblocked and at its default action.
    // Throws std::system_error when it cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::string& program, bool pipeOutput);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The read end of the output pipe, or -1.
    int outputFd() const { return outputFd_; }

    // The exit code once the child has ended (a negative signal number when
    // a signal ended it); nothing while it runs. Reaps it the first time.
    std::optional<int> poll();
    bool running() { return !poll().has_value(); }
    // SIGKILL while the child is not yet reaped; false when sending failed.
    bool sendKill();
    // Waits for the end and reaps; the exit code.
    int wait();

private:
    ChildProcess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}

    const pid_t pid_;
    const int outputFd_;
    std::mutex mutex_;
    std::optional<int> exitCode_;
};

// A call run on its own thread. The owner waits for it with a limit, may
// leave it running, and joins it at the latest in the destructor. The name
// (up to 15 characters) is the thread's, as per-thread CPU listings show it.
class BackgroundTask {
public:
    explicit BackgroundTask(std::function<void()> work, std::string name = {});
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // True when the work ended within the timeout.
    bool waitFor(Clock& clock, Clock::Duration timeout);
    bool finished() const { return finished_.load(); }
    void join();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace kelo
