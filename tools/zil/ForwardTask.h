// The forwarding tasks of the Zil service: one rule of zil.ini run in a
// process of its own. A BmcServerTask relays from host addresses to the BMC
// (directly on the veth link, or to a local mapped port in the
// character-device modes) with one relay per listen address under a 10-s
// watchdog; a BmcClientTask relays from the host's end of the link to an
// outside server with exactly one relay.
//
// The service makes a task object at import (no request, no socket, no
// process); its process is bin/zil in task mode, which gets the rule's name,
// the rule and the mode on its standard input and runs the task's run().
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"
#include "tools/zil/PacketForward.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kelo::zil {

// A task's child process: bin/zil in task mode, started at most once.
class TaskProcess {
public:
    explicit TaskProcess(std::string name) : name_(std::move(name)) {}
    ~TaskProcess();
    TaskProcess(const TaskProcess&) = delete;
    TaskProcess& operator=(const TaskProcess&) = delete;

    // Starts the program with the payload on its standard input; false when
    // it ran before or cannot start.
    bool start(const std::string& program, const std::string& payload);
    bool isRunning();
    // Started once and ended since.
    bool hasEnded();
    // SIGTERM, then waits until it has ended, looking every 0.1 s.
    void terminate(Clock& clock);
    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
};

class ForwardTask {
public:
    // The task of a rule by its Type; null for an unknown Type. mode: true
    // veth, false a character-device mode, null unknown.
    static std::unique_ptr<ForwardTask> make(const std::string& name, const Value& rule, const Value& mode,
                                             Clock& clock = Clock::real());
    // The first field the rule's Type needs that is missing or of the wrong
    // type; none when the rule is complete (or of an unknown Type).
    static std::optional<std::string> missingField(const Value& rule);

    virtual ~ForwardTask() = default;
    ForwardTask(const ForwardTask&) = delete;
    ForwardTask& operator=(const ForwardTask&) = delete;

    // The process body; returns when the task ends.
    virtual void run() = 0;

    // The payload of the task's process: rule name, rule and mode.
    Value payload() const;

    virtual bool isServer() const { return false; }
    // Server tasks: asks for (stop false) or releases (stop true) the port
    // mapping; the mapped port as text, or none.
    virtual std::optional<std::string> setupNetworkMapping(bool /*stop*/) { return std::nullopt; }

    const std::string name;
    const Value rule;
    const Value vethMode;
    TaskProcess process;

protected:
    ForwardTask(std::string name, Value rule, Value vethMode, Clock& clock);
    bool isVeth() const { return vethMode.is_boolean() && vethMode.get<bool>(); }
    std::unique_ptr<Relay> makeRelay(const Value& listenIP, const Value& listenPort, const Value& destIP,
                                     const Value& destPort, const Value& whiteList) const;
    std::string transProtocol;
    Clock& clock_;
};

class BmcServerTask : public ForwardTask {
public:
    BmcServerTask(std::string name, Value rule, Value vethMode, Clock& clock = Clock::real());
    ~BmcServerTask() override;

    bool isServer() const override { return true; }
    std::optional<std::string> setupNetworkMapping(bool stop) override;
    // True when the address to relay to is known (bmcVethIP, destPort).
    bool getBmcIP();
    // One pass of the watchdog.
    void detectTransmitTask();
    void run() override;

    Value listenPort;
    Value ListenIpList;
    Value destPort;
    Value whiteList;
    Value requestPort;
    std::optional<std::string> bmcVethIP;

private:
    struct RunningRelay {
        std::unique_ptr<Relay> relay;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        bool exited = false;  // on the list of relays found without a live thread
    };
    void startThread(RunningRelay& running);

    std::vector<RunningRelay> transmitTask2ThreadDict;
};

class BmcClientTask : public ForwardTask {
public:
    BmcClientTask(std::string name, Value rule, Value vethMode, Clock& clock = Clock::real());

    // True when the address to listen on is known (vethIP).
    bool getVethIp();
    void run() override;

    Value listenPort;
    Value destPort;
    Value destIP;
    std::optional<std::string> vethIP;
};

// Sets up the process's channel client on Kelo_socket_port (8091 when it
// is missing or not all digits), checking the collector service's
// certificate; false when that fails.
bool setupChannel();

// Task mode of bin/zil: reads the payload from standard input and runs the
// task; the process's exit status.
int runTaskProcess(Clock& clock);

}  // namespace kelo::zil
