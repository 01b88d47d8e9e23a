/*
 * Carries TCP connections and UDP datagrams from one listen address to one destination, with the
 * white-list checks, socket helpers and user switch this needs. initListenSocket binds once; run()
 * then takes clients from that socket, checks their host text and opens a socket towards the
 * destination. A TCP worker thread owns both sockets of its connection and copies both ways. For
 * UDP, run() forwards requests itself, and a worker per source brings the replies back through the
 * listen socket. The loops watch stopping_ in short slices, and the workers have to be joined
 * before the relay state they use is destroyed.
 */
#include "tools/zil/PacketForward.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"

#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace kelo::zil {

namespace {

constexpr size_t RECEIVE_SIZE = 4096;
constexpr auto UDP_RECEIVE_PACE = std::chrono::seconds(1);
// Counted from a source's last reply, not its last request, since forward() does not move the
// deadline. After 30 s without an answer the entry goes, and the source's next datagram opens a
// new socket.
constexpr auto UDP_REPLY_TIMEOUT = std::chrono::seconds(30);
constexpr auto UDP_FIRST_DATAGRAM_WAIT = std::chrono::milliseconds(100);
// A wait is cut into slices of real time so a stop request and a scaled
// clock are both seen soon.
constexpr int WAIT_SLICE_MS = 50;

// Reads errno when called, so it has to come directly after the failed call, before a close or a
// log line can overwrite the value.
std::system_error systemError(const char* what) { return {errno, std::generic_category(), what}; }

// A forwarded connection carries requests and answers in pieces of its
// reads: none may wait for the peer's delayed acknowledgement.
void sendWithoutDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Four dotted decimal parts as one 32-bit value.
std::optional<uint32_t> dottedValue(std::string_view text) {
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const std::string_view digits = text.substr(0, dot);
        unsigned number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The whole part must be digits from 0 to 255: "", "1a" and "300" give none, and so does
        // the "4.5" left over from 1.2.3.4.5.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || number > 255)
            return std::nullopt;
        value = (value << 8) | number;
        text = part < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return value;
}

// Tells an absent rule field: null, an empty string or the number 0. The string "0" does not count
// as missing.
bool missing(const Value& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_number() && value == 0);
}

std::string textOf(const Value& value) { return value.is_string() ? value.get<std::string>() : toDisplayText(value); }

// getaddrinfo's first result for the address and port; IPv6 when the text
// holds ":", otherwise IPv4 (a host name resolved to an IPv4 address).
addrinfo* resolve(const Value& address, const Value& port, int type, bool passive) {
    const std::string host = textOf(address);
    const std::string service = textOf(port);
    addrinfo hints{};
    hints.ai_family = host.find(':') != std::string::npos ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = type;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // A failed lookup becomes EHOSTUNREACH with the resolver's text in the message, so callers can
    // handle it like a failed connect.
    if (rc != 0 || !found) {
        throw std::system_error(EHOSTUNREACH, std::generic_category(),
                                "getaddrinfo " + host + ":" + service + ": " + ::gai_strerror(rc));
    }
    // The caller owns the list; both callers hold it in a unique_ptr with AddrInfoFree.
    return found;
}

struct AddrInfoFree {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

bool quietTransmitError(int code) { return code == EPIPE || code == ECONNRESET; }

}  // namespace

log::Logger& logger() { return log::zilLogger(); }

// Sets fd to -1 even when close fails, so a second call does nothing and cannot close a descriptor
// number that was reused meanwhile.
void socketClose(int& fd) {
    if (fd < 0) return;
    if (::close(fd) != 0) logger().debug("Failed to close socket.");
    fd = -1;
}

bool checkIfInSegment(std::string_view address, std::string_view network) {
    const size_t slash = network.find('/');
    if (slash == std::string_view::npos) return false;
    const std::optional<uint32_t> host = dottedValue(address);
    const std::optional<uint32_t> net = dottedValue(network.substr(0, slash));
    const std::string_view bitsText = network.substr(slash + 1);
    long bits = 0;
    const auto [end, error] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (!host || !net || bitsText.empty() || error != std::errc() || end != bitsText.data() + bitsText.size())
        return false;
    if (bits > 32) bits = 32;
    // For /24 the shift is 8, and 0xFFFFFFFF00 cut to 32 bits is 0xFFFFFF00. /0 takes the branch
    // with mask 0, which every dotted address matches.
    const uint32_t mask = bits <= 0 ? 0 : static_cast<uint32_t>(0xFFFFFFFFull << (32 - bits));
    return (*host & mask) == (*net & mask);
}

bool checkIfInWhiteList(std::string_view host, const Value& whiteList) {
    if (!whiteList.is_array()) return false;
    for (const Value& entry : whiteList) {
        if (!entry.is_string()) continue;
        const std::string& text = entry.get_ref<const std::string&>();
        if (text.find('/') != std::string::npos ? checkIfInSegment(host, text) : text == host) return true;
    }
    return false;
}

// Has to run before bind: it lets the port be bound again while old connections on it are still in
// TIME_WAIT.
void setSocketOpt(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw systemError("setsockopt");
}

bool changeUser() {
    LibAdapter::initResources();
    std::optional<std::string> user;
    try {
        user = CommonMethods::getConfigValue(ConstCommon::SECTION_NAME, "Kelo_user");
    } catch (const std::system_error& error) {
        // A process that may not read the setting counts as switched already: user stays empty and
        // the function returns true below. Other system errors go on to the caller.
        if (error.code() != std::errc::permission_denied) throw;
    }
    if (!user) {
        logger().info("Other threads have changed user, the current thread does not need to change user.");
        return true;
    }
    // An account with uid 0 is root already: nothing to drop, and the
    // process resource refuses such a target.
    passwd entry{};
    passwd* found = nullptr;
    // Holds the strings that entry points to. An unknown name or a failed lookup is no error here;
    // the PlatformProc request then decides.
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        entry.pw_uid == 0 && ::geteuid() == 0) {
        logger().info("zil server run as user [%r].", *user);
        return true;
    }
    const Value reply = LibAdapter::libRESTfulGetInterface("PlatformProc", false, {"runAsUser", *user});
    const bool ok = reply.is_object() && reply.contains("status") && reply["status"] == 200;
    if (!ok) {
        std::string reason = kelo::format("run as user %s failed.", *user);
        if (reply.is_object() && reply.contains("message") && reply["message"].is_string() &&
            !reply["message"].get_ref<const std::string&>().empty())
            reason = reply["message"].get<std::string>();
        logger().error("Failed to run as user [%r][%r], %s.", *user, toDisplayText(reply), reason);
        return false;
    }
    logger().info("zil server run as user [%r].", *user);
    return true;
}

void sendAllData(int fd, std::string_view data) {
    if (fd < 0) return;
    size_t sent = 0;
    // The body runs at least once, so an empty datagram is still passed on with a single send of
    // size 0.
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // would by default end the process. If 1000 of 4096 bytes are taken, the next call offers
        // the other 3096.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError("send");
        }
        sent += static_cast<size_t>(n);
    } while (sent < data.size());
}

// The text is compared with the white-list entries and also begins the UDP source key, so a change
// of format affects both.
std::string hostText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return text;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        std::string host = text;
        char name[IF_NAMESIZE] = {};
        if (in6.sin6_scope_id != 0) {
            host += "%";
            // An interface without a name any more is shown by its index, as in fe80::1%3.
            host += ::if_indextoname(in6.sin6_scope_id, name) ? name : std::to_string(in6.sin6_scope_id);
        }
        return host;
    }
    return {};
}

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// done is shared by the thread and its list entry and set after the body, which lets reap() find
// finished threads without waiting. An exception that left the body would end the process, so a
// body has to catch its own.
void Workers::start(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    workers_.push_back({std::thread([body = std::move(body), done] {
                            body();
                            done->store(true);
                        }),
                        done});
}

void Workers::reap() {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void Workers::joinAll() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        // Taking the list over under the lock and joining outside it keeps start() and reap() from
        // blocking while long bodies end.
        all.swap(workers_);
    }
    for (Worker& worker : all) worker.thread.join();
}

Relay::Relay(Value listenIP, Value listenPort, Value destIP, Value destPort, Value whiteList, Clock& clock)
    : listenIP_(std::move(listenIP)),
      listenPort_(std::move(listenPort)),
      destIP_(std::move(destIP)),
      destPort_(std::move(destPort)),
      whiteList_(whiteList.is_array() ? std::move(whiteList) : Value::array()),
      clock_(clock) {}

// stop() comes first, or joinAll would wait for connections to end by themselves; the listen
// socket goes last. The thread that executes run() is not one of the workers, so the owner has to
// join it before destroying the relay.
Relay::~Relay() {
    stop();
    workers_.joinAll();
    socketClose(listenSock_);
}

bool Relay::hasConfig() const {
    return !missing(listenIP_) && !missing(listenPort_) && !missing(destIP_) && !missing(destPort_);
}

// Without entries there is no restriction, and the constructor stores anything but an array as an
// empty list. Otherwise one entry has to match.
bool Relay::admitted(const std::string& host) const {
    return whiteList_.empty() || checkIfInWhiteList(host, whiteList_);
}

int Relay::boundPort() const {
    if (listenSock_ < 0) return 0;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listenSock_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return portOf(address);
}

bool Relay::initListenSocket() {
    if (initialised_) return listenSock_ >= 0;
    // Set before the first step that can fail, so a failure is kept too: a second call returns
    // false without a new attempt.
    initialised_ = true;
    if (!hasConfig()) {
        logger().error(std::string(className()) +
                           " thread stop becasue of the lack ofnecessary config: listen(%s:%s), dest(%s:%s)",
                       listenIP_, listenPort_, destIP_, destPort_);
        return false;
    }
    try {
        std::unique_ptr<addrinfo, AddrInfoFree> found(resolve(listenIP_, listenPort_, socketType(), true));
        listenSock_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
        if (listenSock_ < 0) throw systemError("socket");
        setSocketOpt(listenSock_);
        if (::bind(listenSock_, found->ai_addr, found->ai_addrlen) != 0) throw systemError("bind");
        afterBind(listenSock_);
        return true;
    } catch (...) {
        logger().exception(initFailedText(), listenIP_, listenPort_);
        // Closes a socket that was made but not fully set up, so that listenSock_ >= 0 means ready
        // for use.
        socketClose(listenSock_);
        return false;
    }
}

Relay::Wait Relay::waitReadable(const std::vector<int>& fds, std::optional<Clock::SteadyTime> deadline,
                                std::vector<bool>* ready) const {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    while (!stopping_.load()) {
        int slice = WAIT_SLICE_MS;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_.monotonic());
            if (left.count() <= 0) return Wait::Timeout;
            // With 20 ms left the poll lasts at most 20 ms, with 30 s left 50 ms; then stopping_
            // and the clock are read again.
            if (left.count() < slice) slice = static_cast<int>(left.count());
        }
        const int n = ::poll(polled.data(), polled.size(), slice);
        if (n < 0 && errno != EINTR) throw systemError("poll");
        if (n > 0) {
            if (ready) {
                ready->assign(fds.size(), false);
                // An error or hang-up counts as ready as well as data, so the caller's next read
                // reports it.
                for (size_t i = 0; i < polled.size(); ++i) (*ready)[i] = polled[i].revents != 0;
            }
            return Wait::Ready;
        }
    }
    return Wait::Stopped;
}

int Relay::connectDestination() const {
    // Only the first address found is tried. For UDP, connect sends nothing but fixes the peer:
    // send needs no address, and recv gives only the destination's datagrams. The caller owns the
    // returned socket.
    std::unique_ptr<addrinfo, AddrInfoFree> found(resolve(destIP_, destPort_, socketType(), false));
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) throw systemError("socket");
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        // Built before the close, which may change errno.
        const std::system_error error = systemError("connect");
        socketClose(fd);
        throw error;
    }
    return fd;
}

void TcpTransmit::afterBind(int fd) const {
    if (::listen(fd, connectMaxNum) != 0) throw systemError("listen");
}

void TcpTransmit::run() {
    if (!initListenSocket()) {
        // initListenSocket remembers its failure, so running again could not help; this tells the
        // watchdog so.
        needRetryConnect.store(false);
        return;
    }
    Value logged = Value::object();
    while (!stopping_.load()) {
        // Finished threads are joined once per pass. The wait below has no deadline, so they may
        // stay until the next client arrives.
        workers_.reap();
        int client = -1;
        int dest = -1;
        try {
            if (waitReadable({listenSock_}, std::nullopt) == Wait::Stopped) break;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            client = ::accept4(listenSock_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
                throw systemError("accept");
            }
            if (!admitted(hostText(peer))) {
                socketClose(client);
                continue;
            }
            // Blocking, on this thread: no connection is accepted meanwhile.
            dest = connectDestination();
            sendWithoutDelay(client);
            sendWithoutDelay(dest);
            // From here the worker owns both sockets. If start throws, the catch closes them;
            // nothing follows it in the try block, so they are not closed twice.
            workers_.start([client, dest, this] { transmit(client, dest, stopping_); });
        } catch (const std::exception& error) {
            if (CommonMethods::isNeedWriteLog(error.what(), logged, 3600, clock_))
                logger().exception("TcpTransmit task start failed.");
            socketClose(client);
            socketClose(dest);
        }
    }
    workers_.joinAll();
}

void TcpTransmit::transmit(int clientSock, int destSock, const std::atomic<bool>& stopping) {
    std::array<pollfd, 2> polled{pollfd{clientSock, POLLIN, 0}, pollfd{destSock, POLLIN, 0}};
    try {
        char block[RECEIVE_SIZE];
        bool open = true;
        while (open && !stopping.load()) {
            const int n = ::poll(polled.data(), polled.size(), WAIT_SLICE_MS);
            if (n < 0 && errno != EINTR) throw systemError("poll");
            // After an interrupted poll, revents may still be those of an earlier pass, hence the
            // test of n.
            for (size_t i = 0; open && n > 0 && i < polled.size(); ++i) {
                if (polled[i].revents == 0) continue;
                const ssize_t got = ::recv(polled[i].fd, block, sizeof block, 0);
                if (got < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    throw systemError("recv");
                }
                if (got == 0) {
                    open = false;
                    break;
                }
                // 1 - i is the other side: data from the client (0) goes to the destination (1)
                // and the reverse. The next read waits until this block is sent.
                sendAllData(polled[1 - i].fd, std::string_view(block, static_cast<size_t>(got)));
            }
        }
    } catch (const std::system_error& error) {
        if (!quietTransmitError(error.code().value())) logger().exception("TcpTransmit transmit error!");
    } catch (const std::exception& error) {
        logger().debug("An exception occured while handling TcpTransmit transmit error: %s.", error.what());
    }
    socketClose(clientSock);
    socketClose(destSock);
}

// Relay's destructor also stops and joins, but by then connectList and its lock are gone, and the
// reply threads use both when they end.
UdpTransmit::~UdpTransmit() {
    stop();
    workers_.joinAll();
}

size_t UdpTransmit::sourceCount() const {
    std::lock_guard lock(connectListLock);
    return connectList.size();
}

void UdpTransmit::run() {
    if (!initListenSocket()) {
        needRetryConnect.store(false);
        logger().error("Failed to init UDP socket.");
        return;
    }
    Value logged = Value::object();
    char block[RECEIVE_SIZE];
    while (!stopping_.load()) {
        workers_.reap();
        // The receive time-out only paces this loop.
        const Wait wait = waitReadable({listenSock_}, clock_.monotonic() + UDP_RECEIVE_PACE);
        if (wait == Wait::Stopped) break;
        if (wait == Wait::Timeout) continue;
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        // A datagram that poll reported can still be dropped before the read; a blocking call
        // would then wait without seeing a stop request.
        const ssize_t got = ::recvfrom(listenSock_, block, sizeof block, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&source), &length);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            needRetryConnect.store(false);
            logger().error("Failed to receive message from UDP socket.");
            break;
        }
        const std::string host = hostText(source);
        if (!admitted(host)) continue;
        const std::string key = host + ":" + std::to_string(portOf(source));
        forward(key, source, length, std::string_view(block, static_cast<size_t>(got)), logged);
    }
    workers_.joinAll();
}

void UdpTransmit::forward(const std::string& key, const sockaddr_storage& source, socklen_t sourceLength,
                          std::string_view data, Value& logged) {
    // Held for the whole call, so a reply thread cannot close the socket between the lookup and
    // the send.
    std::lock_guard lock(connectListLock);
    const auto logOnce = [&](const std::exception& error) {
        if (CommonMethods::isNeedWriteLog(error.what(), logged, 3600, clock_))
            logger().exception("Failed to forward socket.");
    };
    const auto known = connectList.find(key);
    if (known != connectList.end()) {
        try {
            sendAllData(known->second, data);
        } catch (const std::exception& error) {
            logOnce(error);
        }
        return;
    }
    // The datagram of an eleventh source is dropped without a log line; the ten known sources go
    // on as before.
    if (connectList.size() >= static_cast<size_t>(connectMaxNum)) return;
    int dest = -1;
    try {
        dest = connectDestination();
        connectList[key] = dest;
        // The thread gets its own copies of key and source, because run() reuses its variables for
        // the next datagram.
        workers_.start([this, key, source, sourceLength, dest] { transmit(key, source, sourceLength, dest); });
    } catch (const std::exception& error) {
        logOnce(error);
        connectList.erase(key);
        socketClose(dest);
        return;
    }
    // Kept under the lock: the first datagram of a new source leaves after
    // its reply thread is waiting.
    clock_.sleepFor(UDP_FIRST_DATAGRAM_WAIT);
    try {
        sendAllData(dest, data);
    } catch (const std::exception& error) {
        logOnce(error);
    }
}

void UdpTransmit::transmit(const std::string& key, sockaddr_storage source, socklen_t sourceLength, int destSock) {
    char block[RECEIVE_SIZE];
    try {
        Clock::SteadyTime deadline = clock_.monotonic() + UDP_REPLY_TIMEOUT;
        for (;;) {
            const Wait wait = waitReadable({destSock}, deadline);
            if (wait != Wait::Ready) break;
            const ssize_t got = ::recv(destSock, block, sizeof block, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw systemError("recv");
            }
            if (got == 0) break;
            // Sent from the listen socket, so the client sees the reply come from the port it
            // wrote to.
            if (::sendto(listenSock_, block, static_cast<size_t>(got), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&source), sourceLength) < 0)
                throw systemError("sendto");
            deadline = clock_.monotonic() + UDP_REPLY_TIMEOUT;
        }
    } catch (const std::exception&) {
        logger().exception("connect-%s recvfrom abnormal!", key);
    }
    // Entry and socket go under one lock, so forward() never finds a key whose descriptor is
    // closed or already reused.
    std::lock_guard lock(connectListLock);
    connectList.erase(key);
    socketClose(destSock);
}

}  // namespace kelo::zil
