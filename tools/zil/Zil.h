// The Zil service core: the main loop of bin/zil, the import of zil.ini into
// a table of tasks, the start and stop of the task processes, the network
// mode asked of the collector service, and the stop on SIGINT. The BMC rule
// subscription (BmcCfgSubscribe) runs on a thread of its own beside the
// loop; they meet only in zil.ini, under its lock.
//
// Signal handlers only record the signal and wake the loop; the loop itself
// stops every task (releasing their port mappings in the character-device
// modes) and then ends the process with SIGTERM. Whenever the loop is over
// (a stop, or a caught exception) no task process is left running.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"
#include "tools/zil/ForwardTask.h"

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kelo::zil {

struct ZilOptions {
    Clock* clock = &Clock::real();
    // Called after each pass of the main loop (the test entry's seam).
    std::function<void(int pass)> afterPass;
};

class Zil {
public:
    using Options = ZilOptions;

    struct TaskRecord {
        Value config;
        std::unique_ptr<ForwardTask> taskObj;
    };

    explicit Zil(Options options = {});
    ~Zil();
    Zil(const Zil&) = delete;
    Zil& operator=(const Zil&) = delete;

    // The program: log permission, handlers, start(); the exit status.
    static int main(Options options = {});

    // The main loop; returns when the channel cannot be set up or a stop
    // signal was handled.
    void start();
    void importCfg();
    void startAllEnabledTask();
    bool checkCfgTimeStamp();
    bool refreshNetworkType();
    int taskStart(ForwardTask& task);
    void taskStop(ForwardTask& task);
    void stopAllTask();
    static void modifyZilLogPermission();

    // The signal handlers: they record the signal for the main loop.
    static void stopHandler(int signal);
    static void restartHandler(int signal);

    const std::map<std::string, TaskRecord>& tasks() const { return taskTable_; }

private:
    // Waits on the loop's clock; true when a signal is pending.
    bool pauseFor(Clock::Duration duration);
    // Handles a recorded signal; true when the loop must end.
    bool handleSignal(const char* where);
    std::string configPath() const;

    Options options_;
    Clock& clock_;
    std::map<std::string, TaskRecord> taskTable_;
    pid_t MainProcessPid;
    Value VethMode;  // null until the first boolean answer
    std::optional<timespec> cfgLastModifyTime;
    bool stopRequested_ = false;
    // The BMC rule subscription (BmcCfgSubscribe), stopped with the service.
    StopSignal subscribeStop_;
    std::thread subscribeThread_;
};

}  // namespace kelo::zil
