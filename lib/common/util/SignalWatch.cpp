/*
 * Takes the stop signals on a thread of its own, where ordinary code can run in answer to them.
 * blockStopSignals has to run first, before other threads start, because they inherit the mask and
 * a signalfd only receives signals that stay blocked. The loop waits on that descriptor and on an
 * eventfd through which pause and the destructor end it. A signal goes to the handler, to the
 * interrupt callback or to its usual effect.
 */
#include "lib/common/util/SignalWatch.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kelo {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGQUIT, SIGILL, SIGTSTP, SIGTERM}) sigaddset(&set, signal);
    return set;
}

}  // namespace

void SignalWatch::blockStopSignals() {
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(std::function<void(int)> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
    const sigset_t set = stopSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || stopFd_ < 0) {
        if (signalFd_ >= 0) ::close(signalFd_);
        if (stopFd_ >= 0) ::close(stopFd_);
        throw std::runtime_error("cannot watch the stop signals");
    }
    thread_ = std::thread([this] { loop(); });
}

SignalWatch::~SignalWatch() {
    const uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(signalFd_);
    ::close(stopFd_);
}

// Must not be called from a callback, since the watching thread would then join itself. Blocked
// signals that arrive meanwhile stay pending for resume.
void SignalWatch::pause() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    // Empties the counter; otherwise the thread started by resume would see the stop request again
    // and end at once.
    uint64_t count = 0;
    while (::read(stopFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void SignalWatch::resume() {
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void SignalWatch::setHandler(std::function<void(int)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void SignalWatch::interruptOnTerminate(bool on) {
    std::lock_guard lock(mutex_);
    interruptOnTerminate_ = on;
}

void SignalWatch::loop() {
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the signals, so a stop request wins when both are ready.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signal = static_cast<int>(info.ssi_signo);
        bool interrupts = signal == SIGINT;
        {
            // Held while the handler runs, so that no handler outlives its
            // setHandler({}).
            std::lock_guard lock(mutex_);
            if (handler_ && signal != SIGTERM) {
                handler_(signal);
                continue;
            }
            // The handler never receives SIGTERM. While one is set, SIGTERM keeps its usual effect
            // even if interruptOnTerminate was switched on.
            if (signal == SIGTERM) interrupts = interruptOnTerminate_ && !handler_;
        }
        // Runs after the lock is released, unlike the handler.
        if (interrupts && onInterrupt_) {
            onInterrupt_(signal);
        } else {
            usualEffect(signal);
        }
    }
}

void SignalWatch::usualEffect(int signal) {
    // SIGSTOP cannot be blocked and halts the whole process. Once it is continued, the loop goes
    // on watching.
    if (signal == SIGTSTP) {
        ::kill(::getpid(), SIGSTOP);
        return;
    }
    // Delivered to this thread alone with the default action: the process ends.
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
}

}  // namespace kelo
