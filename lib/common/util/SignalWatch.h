// Stop signals of a command-line tool taken by a thread of their own, so
// that what a signal starts (removing a cache entry, writing a log line)
// runs as ordinary code and never inside an asynchronous handler.
//
//   SignalWatch::blockStopSignals();      // first thing in main, before any thread
//   SignalWatch watch([](int) { ... });   // SIGINT without a handler of its own
//   watch.setHandler(handler);            // a verb takes the four signals itself
//   watch.interruptOnTerminate(true);     // SIGTERM goes where SIGINT goes
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace kelo {

class SignalWatch {
public:
    // SIGINT, SIGQUIT, SIGILL and SIGTSTP, and SIGTERM.
    static void blockStopSignals();

    // onInterrupt runs on the watch's thread, with the signal, for a SIGINT
    // while no handler is set; the other signals then take their usual
    // effect (SIGTSTP stops the process, SIGQUIT, SIGILL and SIGTERM end it).
    explicit SignalWatch(std::function<void(int signal)> onInterrupt);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Runs on the watch's thread for each of the four signals; the program
    // then goes on. An empty handler gives the signals back their usual effect.
    void setHandler(std::function<void(int signal)> handler);

    // While on, a SIGTERM with no handler set goes to onInterrupt too, so
    // that work an interruption must undo is undone when the tool is
    // stopped; otherwise it ends the process at once.
    void interruptOnTerminate(bool on);

    // Ends the watch's thread until resume(), so that a fork copies a
    // process of one thread. Signals that arrive meanwhile stay pending and
    // are taken once the watch resumes.
    void pause();
    void resume();

private:
    void loop();
    void usualEffect(int signal);

    std::function<void(int)> onInterrupt_;
    std::mutex mutex_;
    std::function<void(int)> handler_;
    bool interruptOnTerminate_ = false;
    int signalFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace kelo
