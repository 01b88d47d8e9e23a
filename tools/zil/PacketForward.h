// The relays of the Zil service: TcpTransmit carries TCP connections from
// one listen address and port to one destination, one thread per
// connection; UdpTransmit carries datagrams, one connected socket and one
// reply thread per source (at most 10 sources). Both admit clients by a
// white list, and tell the task's watchdog through needRetryConnect whether
// starting them again can help.
//
//   TcpTransmit relay("127.0.0.1", 8443, "127.0.0.1", 443, Value::array());
//   relay.initListenSocket();          // bind before the user switch
//   std::thread worker([&] { relay.run(); });
//   ... relay.stop(); worker.join();
//
// Every wait goes through the relay's clock in short slices, so a stop
// request ends run() and every thread it started promptly.
#pragma once

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>

namespace kelo::zil {

log::Logger& logger();

// Closes the socket when there is one and forgets it.
void socketClose(int& fd);
// True when a dotted IPv4 address lies in the network "a.b.c.d/n".
bool checkIfInSegment(std::string_view address, std::string_view network);
// True when an entry admits the client's host text: a network entry by
// checkIfInSegment (IPv4 only), any other entry by exact equality.
bool checkIfInWhiteList(std::string_view host, const Value& whiteList);
// The listen option set before binding (SO_REUSEADDR on Linux); throws
// std::system_error.
void setSocketOpt(int fd);
// Switches the whole process to the configured agent user (Kelo_user):
// true when it now runs as that user, or when no switch is to be made.
bool changeUser();
// Sends all of the data; does nothing without a socket. Throws
// std::system_error.
void sendAllData(int fd, std::string_view data);

// The host text of a socket address ("10.1.2.3", "fe80::1%veth") and its port.
std::string hostText(const sockaddr_storage& address);
int portOf(const sockaddr_storage& address);

// Threads that end by themselves; finished ones are joined on reap().
class Workers {
public:
    ~Workers() { joinAll(); }
    void start(std::function<void()> body);
    void reap();
    void joinAll();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
};

class Relay {
public:
    // listenPort and destPort as the rule gives them (integers, or null when
    // missing); a missing, empty or 0 value stops the relay at set-up.
    Relay(Value listenIP, Value listenPort, Value destIP, Value destPort, Value whiteList = Value::array(),
          Clock& clock = Clock::real());
    virtual ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Makes the listen socket once; later calls keep the first outcome, so a
    // relay started again keeps its bound socket. True when there is one.
    bool initListenSocket();
    // The relay's body; returns when it ends (needRetryConnect false) or
    // when stop() is asked.
    virtual void run() = 0;
    // Asks run() and every thread it started to end.
    void stop() { stopping_.store(true); }

    // The port of the listen socket; 0 without one.
    int boundPort() const;

    std::atomic<bool> needRetryConnect{true};
    int retryConnectNum = 0;  // the watchdog's count of restarts

protected:
    enum class Wait { Ready, Timeout, Stopped };
    // Waits until one of fds is readable (ready[i] set), the deadline of the
    // relay's clock passes, or a stop is asked.
    Wait waitReadable(const std::vector<int>& fds, std::optional<Clock::SteadyTime> deadline,
                      std::vector<bool>* ready = nullptr) const;
    bool hasConfig() const;
    bool admitted(const std::string& host) const;
    // A socket towards the destination (connected); throws std::system_error.
    int connectDestination() const;
    virtual int socketType() const = 0;
    virtual std::string_view className() const = 0;
    virtual std::string_view initFailedText() const = 0;
    // Listen (TCP) or nothing (UDP) after the bind; throws std::system_error.
    virtual void afterBind(int fd) const = 0;

    Value listenIP_, listenPort_, destIP_, destPort_, whiteList_;
    Clock& clock_;
    std::atomic<bool> stopping_{false};
    int listenSock_ = -1;
    bool initialised_ = false;
    Workers workers_;
};

class TcpTransmit : public Relay {
public:
    static constexpr int connectMaxNum = 5;  // the listen backlog

    using Relay::Relay;
    void run() override;
    // Carries one connection until either side closes it or fails.
    static void transmit(int clientSock, int destSock, const std::atomic<bool>& stopping);

protected:
    int socketType() const override { return SOCK_STREAM; }
    std::string_view className() const override { return "TcpTransmit"; }
    std::string_view initFailedText() const override { return "init and listen listenSock(%s:%s) failed."; }
    void afterBind(int fd) const override;
};

class UdpTransmit : public Relay {
public:
    static constexpr int connectMaxNum = 10;  // sources served at once

    using Relay::Relay;
    // The reply threads use the source list: they end before it does.
    ~UdpTransmit() override;
    void run() override;
    // The sources served now (tests read it between datagrams).
    size_t sourceCount() const;

protected:
    int socketType() const override { return SOCK_DGRAM; }
    std::string_view className() const override { return "UdpTransmit"; }
    std::string_view initFailedText() const override { return "init listenSock(%s:%s) failed."; }
    void afterBind(int) const override {}

private:
    // Carries the replies of one source; removes its entry when it ends.
    void transmit(const std::string& key, sockaddr_storage source, socklen_t sourceLength, int destSock);
    void forward(const std::string& key, const sockaddr_storage& source, socklen_t sourceLength,
                 std::string_view data, Value& logged);

    mutable std::mutex connectListLock;
    std::map<std::string, int> connectList;  // source key → its socket towards the destination
};

}  // namespace kelo::zil
