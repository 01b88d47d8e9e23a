/*
 * Runs each forwarding rule in a process of its own. TaskProcess is the parent's side: it starts
 * the program in task mode, passes the task as JSON through the child's standard input, and later
 * watches or stops it. runTaskProcess() is the child's side: it parses that text, lets
 * ForwardTask::make() choose the task, opens the request channel and calls run(). A task first
 * works out its local address, then binds its listen sockets, then switches user, and only then
 * forwards traffic. The server task uses one thread per listen address under a watchdog, the
 * client task a single relay in the calling thread.
 */
#include "tools/zil/ForwardTask.h"

#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/ConstCommon.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo::zil {

namespace {

constexpr auto RETRY_PAUSE = std::chrono::seconds(10);
// Also the longest time an ended relay thread stays unnoticed before detectTransmitTask() looks at
// it.
constexpr auto WATCHDOG_PAUSE = std::chrono::seconds(10);
constexpr auto STOP_LOOK = std::chrono::milliseconds(100);
constexpr int MAX_RESTARTS = 10;
// A stop of a mapping waits for the relay manager, which waits up to 5 s
// for its relay.
constexpr auto MAPPING_CALL_TIMEOUT = std::chrono::seconds(60);

std::optional<std::string> setting(std::string_view key, bool anyCase = false) {
    if (anyCase) return CommonMethods::getConfigValueWithoutCache(ConstCommon::SECTION_NAME, key, "config/Kelo.ini",
                                                                  std::nullopt, true);
    return CommonMethods::getConfigValue(ConstCommon::SECTION_NAME, key);
}

bool isText(const Value& rule, const char* field) { return rule.contains(field) && rule[field].is_string(); }
// An empty list passes; only a missing field, a value that is no list or an entry that is no text
// is refused.
bool isTextList(const Value& rule, const char* field) {
    if (!rule.contains(field) || !rule[field].is_array()) return false;
    for (const Value& entry : rule[field])
        if (!entry.is_string()) return false;
    return true;
}

}  // namespace

TaskProcess::~TaskProcess() {
    // A task object dropped with its process still running would leave an
    // orphan that keeps its relays; the service stops tasks before that.
    if (started_ && !reaped_) isRunning();
}

// An object serves for one process only: after a successful fork, later calls return false even
// when that process has ended. True means the fork worked; a program that cannot be executed shows
// up afterwards as a task that has ended.
bool TaskProcess::start(const std::string& program, const std::string& payload) {
    if (started_) return false;
    int input[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy made by dup2 does not
    // carry the flag and survives as its standard input.
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(input[0]);
        ::close(input[1]);
        return false;
    }
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        // Nothing of the service (channel sockets, log files) leaks into the task.
        ::close_range(3, ~0U, 0);
        // Held back until the task mode ignores them.
        sigset_t held;
        // The signal mask survives execv, so both signals stay pending until runTaskProcess()
        // ignores them and clears the mask. Setting the whole mask also drops whatever the parent
        // had blocked, so SIGTERM can get through.
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGHUP);
        ::sigprocmask(SIG_SETMASK, &held, nullptr);
        const char* argv[] = {program.c_str(), "--task", nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        // _exit skips the exit handlers and stream buffers copied from the parent, which a normal
        // exit would run and flush a second time.
        _exit(127);
    }
    ::close(input[0]);
    started_ = true;
    pid_ = pid;
    size_t written = 0;
    // A pipe may take only part of the data: if 60 of 100 bytes are accepted, the next write
    // starts at byte 60. The child reads until end of file, so closing the write end after the
    // loop is what lets it go on.
    while (written < payload.size()) {
        const ssize_t n = ::write(input[1], payload.data() + written, payload.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(input[1]);
    return true;
}

// Asks without blocking and collects the exit status once the child has ended. From then on
// reaped_ keeps the pid from being used again, as the system may give it to another process. A
// waitpid error other than EINTR also counts as ended.
bool TaskProcess::isRunning() {
    if (!started_ || reaped_) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    if (done < 0 && errno == EINTR) return true;
    reaped_ = true;
    return false;
}

// False for a task that was never started, which isRunning() alone could not tell from one that
// has ended.
bool TaskProcess::hasEnded() { return started_ && !isRunning(); }

// Blocks until the child has been collected, looking every 100 ms. There is no time limit and no
// stronger signal after SIGTERM.
void TaskProcess::terminate(Clock& clock) {
    if (!isRunning()) return;
    ::kill(pid_, SIGTERM);
    while (isRunning()) clock.sleepFor(STOP_LOOK);
}

namespace {
// A port as the rule must give it. Sockets take 16 bits: a larger number
// would wrap silently onto a port nobody asked for.
bool isPort(const Value& port) {
    // Unsigned and signed numbers are read in their own type, so a huge unsigned value cannot turn
    // negative on the way. 0, -1 and 65536 are refused, 1 and 65535 accepted.
    if (!port.is_number_integer()) return false;
    if (port.is_number_unsigned()) return port.get<uint64_t>() >= 1 && port.get<uint64_t>() <= 65535;
    return port.get<int64_t>() >= 1 && port.get<int64_t>() <= 65535;
}
}  // namespace

// Names the first field that is absent or has the wrong form, or returns nothing if there is none.
// An unknown Type also returns nothing, because such a rule has no fields to check; make() answers
// it with a null pointer.
std::optional<std::string> ForwardTask::missingField(const Value& rule) {
    if (!rule.is_object()) return "Type";
    const std::string type = isText(rule, "Type") ? rule["Type"].get<std::string>() : std::string();
    if (type != "bmcAsServer" && type != "bmcAsClient") return std::nullopt;
    if (!rule.contains("TransProtocol")) return "TransProtocol";
    if (type == "bmcAsServer") {
        // A null ListenPort is allowed for the server type only; the key itself must still be
        // present.
        if (!rule.contains("ListenPort") || !(isPort(rule["ListenPort"]) || rule["ListenPort"].is_null()))
            return "ListenPort";
        if (!rule.contains("DestPort") || !isPort(rule["DestPort"])) return "DestPort";
        if (!isTextList(rule, "ListenIP")) return "ListenIP";
        if (!isTextList(rule, "WhiteList")) return "WhiteList";
    } else if (type == "bmcAsClient") {
        if (!rule.contains("ListenPort") || !isPort(rule["ListenPort"])) return "ListenPort";
        if (!rule.contains("DestPort") || !isPort(rule["DestPort"])) return "DestPort";
        if (!isText(rule, "DestIP")) return "DestIP";
    }
    return std::nullopt;
}

std::unique_ptr<ForwardTask> ForwardTask::make(const std::string& name, const Value& rule, const Value& mode,
                                               Clock& clock) {
    const Value type = rule.is_object() && rule.contains("Type") ? rule["Type"] : Value();
    if (type == "bmcAsServer") return std::make_unique<BmcServerTask>(name, rule, mode, clock);
    if (type == "bmcAsClient") return std::make_unique<BmcClientTask>(name, rule, mode, clock);
    return nullptr;
}

// A mode that is not a boolean is stored as null. The process name and the protocol are built from
// the members, not from the moved-from parameters, so name and rule must stay declared before them
// in the class.
ForwardTask::ForwardTask(std::string taskName, Value taskRule, Value mode, Clock& clock)
    : name(std::move(taskName)),
      rule(std::move(taskRule)),
      vethMode(mode.is_boolean() ? std::move(mode) : Value()),
      process("zil." + name),
      transProtocol(isText(rule, "TransProtocol") ? rule["TransProtocol"].get<std::string>() : std::string()),
      clock_(clock) {}

// Uses the same three keys that runTaskProcess() reads back; a change to one side needs the same
// change on the other.
Value ForwardTask::payload() const { return Value{{"name", name}, {"rule", rule}, {"mode", vethMode}}; }

std::unique_ptr<Relay> ForwardTask::makeRelay(const Value& listenIP, const Value& listenPort, const Value& destIP,
                                              const Value& destPort, const Value& whiteList) const {
    // Only the exact text "TCP" selects the TCP relay. Any other value, including the empty text
    // stored for a protocol that is not a string, selects UDP.
    if (transProtocol == "TCP") return std::make_unique<TcpTransmit>(listenIP, listenPort, destIP, destPort, whiteList, clock_);
    return std::make_unique<UdpTransmit>(listenIP, listenPort, destIP, destPort, whiteList, clock_);
}

// requestPort keeps the rule's DestPort, because getBmcIP() may replace destPort with a mapped
// port. Mapping requests must name the original one.
BmcServerTask::BmcServerTask(std::string taskName, Value taskRule, Value mode, Clock& clock)
    : ForwardTask(std::move(taskName), std::move(taskRule), std::move(mode), clock),
      listenPort(rule.value("ListenPort", Value())),
      ListenIpList(rule.value("ListenIP", Value::array())),
      destPort(rule.value("DestPort", Value())),
      whiteList(rule.value("WhiteList", Value::array())),
      requestPort(destPort) {}

// Each relay is told to stop before its thread is joined, as the join would otherwise wait for a
// run() that goes on. Threads that were never started, for instance after a failed user switch,
// are not joinable and are skipped.
BmcServerTask::~BmcServerTask() {
    for (RunningRelay& running : transmitTask2ThreadDict) {
        running.relay->stop();
        if (running.thread.joinable()) running.thread.join();
    }
}

std::optional<std::string> BmcServerTask::setupNetworkMapping(bool stop) {
    const LibRESTfulAdapter channel(MAPPING_CALL_TIMEOUT);
    const Value reply = channel.setupNtkService(transProtocol == "TCP", stop, requestPort);
    // A usable reply is a list with code 0 and the port as text: [0, "40123"] yields "40123". Any
    // other form yields nothing.
    if (reply.is_array() && reply.size() >= 2 && reply[0] == 0 && reply[1].is_string())
        return reply[1].get<std::string>();
    return std::nullopt;
}

bool BmcServerTask::getBmcIP() {
    if (!isVeth()) {
        const std::optional<std::string> port = setupNetworkMapping(false);
        // The length is checked before the conversion, so stoi cannot overflow: "100000" is
        // dropped for its six digits, while "99999" is converted and then refused by isPort().
        if (!port || !CommonUtil::allDigits(*port) || port->size() > 5 || !isPort(std::stoi(*port))) return false;
        bmcVethIP = "127.0.0.1";
        destPort = std::stoi(*port);
        logger().info("CDEV mode, map %s to %s", name, *port);
        return true;
    }
    const std::optional<std::string> tarn = setting("Tarn_ip");
    if (tarn && !tarn->empty()) {
        bmcVethIP = *tarn;
        return true;
    }
    std::string address(ConstCommon::DEFAULT_BMC_LINK_LOCAL);
    const std::optional<std::string> nic = setting("Kelo_nic", true);
    // The interface name is added as a zone, as in "%eth0", since a link-local address alone does
    // not say which interface to use.
    if (nic && !nic->empty()) address += "%" + *nic;
    bmcVethIP = address;
    return true;
}

// Each start gets a new flag, shared with the thread, so a restarted relay does not inherit the
// old thread's finished state. An exception must not leave the thread function, as that would
// terminate the whole process; it is logged, and the flag is set either way.
void BmcServerTask::startThread(RunningRelay& running) {
    running.done = std::make_shared<std::atomic<bool>>(false);
    running.thread = std::thread([relay = running.relay.get(), done = running.done] {
        try {
            relay->run();
        } catch (...) {
            logger().exception("packet forward thread ended with exception");
        }
        done->store(true);
    });
}

void BmcServerTask::detectTransmitTask() {
    for (auto it = transmitTask2ThreadDict.begin(); it != transmitTask2ThreadDict.end();) {
        RunningRelay& running = *it;
        if (!running.done->load()) {
            // A thread still alive at the look after its restart counts as recovered, so its
            // restart counter begins again at 0.
            if (running.exited) {
                logger().info("Detected packet forward thread is recovered, listen port %d, destination port %d.",
                              listenPort, destPort);
                running.exited = false;
                running.relay->retryConnectNum = 0;
            }
            ++it;
            continue;
        }
        // The thread has finished, but it must be joined before startThread() assigns a new one:
        // assigning over a joinable std::thread terminates the process.
        running.thread.join();
        // The counter is compared before it is raised: at 0 to 10 the relay is started again, at
        // 11 it is dropped for good. A relay that does not ask for a retry is dropped at once.
        if (!running.relay->needRetryConnect.load() || running.relay->retryConnectNum > MAX_RESTARTS) {
            logger().warning("Detected packet forward thread not need restart, listen port %d, destination port %d.",
                             listenPort, destPort);
            it = transmitTask2ThreadDict.erase(it);
            continue;
        }
        ++running.relay->retryConnectNum;
        // Logs one error per outage, not one for each restart within it.
        if (!running.exited) {
            logger().error("Detected packet forward thread is exited, listen port %d, destination port %d.",
                           listenPort, destPort);
            running.exited = true;
        }
        startThread(running);
        ++it;
    }
}

void BmcServerTask::run() {
    try {
        logger().info("Task %s start: listen port %d, destination port %d, listen IP %s and protocol %s.", name,
                      listenPort, requestPort, ListenIpList, transProtocol);
        while (!getBmcIP()) {
            logger().debug("Failed to get BMC IP, %s", vethMode);
            clock_.sleepFor(RETRY_PAUSE);
        }
        logger().info("Task %s get Tarn veth IP successfully: %s/%s.", name, *bmcVethIP, destPort);
        for (const Value& address : ListenIpList) {
            RunningRelay running;
            running.relay = makeRelay(address, listenPort, *bmcVethIP, destPort, whiteList);
            transmitTask2ThreadDict.push_back(std::move(running));
        }
        // Every listen socket is bound before the one switch of the process,
        // so privileged ports work for all of them.
        for (RunningRelay& running : transmitTask2ThreadDict) running.relay->initListenSocket();
        if (!changeUser()) return;
        for (RunningRelay& running : transmitTask2ThreadDict) startThread(running);
        // Nothing but an exception leaves this loop; a normal end comes from outside through
        // SIGTERM.
        for (;;) {
            clock_.sleepFor(WATCHDOG_PAUSE);
            detectTransmitTask();
        }
    } catch (...) {
        logger().exception("service %s run with exception", name);
    }
}

BmcClientTask::BmcClientTask(std::string taskName, Value taskRule, Value mode, Clock& clock)
    : ForwardTask(std::move(taskName), std::move(taskRule), std::move(mode), clock),
      listenPort(rule.value("ListenPort", Value())),
      destPort(rule.value("DestPort", Value())),
      destIP(rule.value("DestIP", Value())) {}

bool BmcClientTask::getVethIp() {
    // The character-device relay delivers the BMC's traffic for the port to
    // 127.0.0.1 by itself: no mapping is asked for.
    if (!isVeth()) {
        vethIP = "127.0.0.1";
        return true;
    }
    std::optional<std::string> address = setting("Kelo_http_server_ip");
    if (!address) {
        logger().error("not found kelo veth ip in Kelo.ini");
        return false;
    }
    // A colon marks an IPv6 address, which gets the interface as its zone: "fe80::1" with "eth1"
    // becomes "fe80::1%eth1". A missing Kelo_nic makes the caller try again, while an empty one
    // only leaves the zone out. IPv4 addresses never need the setting.
    if (address->find(':') != std::string::npos) {
        const std::optional<std::string> nic = setting("Kelo_nic");
        if (!nic) {
            logger().error("not found kelo nicName in Kelo.ini");
            return false;
        }
        if (!nic->empty()) *address += "%" + *nic;
    }
    vethIP = *address;
    return true;
}

void BmcClientTask::run() {
    try {
        logger().info("Task %s start: listen port %d, destination port %d, destination IP %s.", name, listenPort,
                      destPort, destIP);
        while (!getVethIp()) clock_.sleepFor(RETRY_PAUSE);
        logger().info("Task %s get Kelo veth IP successfully: %s.", name, *vethIP);
        std::unique_ptr<Relay> relay = makeRelay(*vethIP, listenPort, destIP, destPort, Value::array());
        // Binding comes before the user switch, so a privileged listen port can still be opened.
        relay->initListenSocket();
        // The relay runs in this thread without a watchdog; once it returns, the task is over and
        // the process ends.
        if (changeUser()) relay->run();
        logger().info("Task %s is already stopped.", name);
    } catch (...) {
        logger().exception("service %s run with exception", name);
    }
}

bool setupChannel() {
    const std::optional<std::string> port = setting("Kelo_socket_port");
    // Fewer than ten digits always fit the conversion. A port that is absent, not numeric or
    // longer falls back to 8091.
    const int64_t number = port && CommonUtil::allDigits(*port) && port->size() < 10 ? std::stoll(*port) : 8091;
    const ResultPair result = KeloSocket::Client::process().initClient(number, true);
    if (result.code != 0) logger().error("%s", result.message());
    return result.code == 0;
}

int runTaskProcess(Clock& clock) {
    // The service stops its tasks with SIGTERM; an interrupt or a hang-up
    // sent to the whole group is the service's to handle.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Returns only at end of file, that is, after the parent has closed its end of the pipe.
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const std::optional<Value> payload = parseJsonText(text);
    if (!payload || !payload->is_object() || !payload->contains("name") || !(*payload)["name"].is_string() ||
        !payload->contains("rule")) {
        logger().error("Task process got no valid task.");
        return 1;
    }
    std::unique_ptr<ForwardTask> task = ForwardTask::make((*payload)["name"].get<std::string>(), (*payload)["rule"],
                                                          payload->value("mode", Value()), clock);
    if (!task) {
        logger().error("Task process got no valid task.");
        return 1;
    }
    // The channel must be open before run(), because a server task may request its port mapping
    // through it.
    if (!setupChannel()) return 1;
    task->run();
    return 0;
}

}  // namespace kelo::zil
