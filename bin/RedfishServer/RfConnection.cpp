/*
 * Runs one accepted connection from its socket to its close. process_and_close_socket() takes the
 * place that admit() reserved and handOver() left for this thread, attaches the socket to it,
 * makes the socket non-blocking and passes an RfConnectionStream to serveRequests(), which has the
 * framework read and answer one request per round. The stream counts the bytes of each head and
 * marks on the place when it waits for the client. The accepting side reads those marks under the
 * table's lock to choose which connection to shut down at the bound. A place must be detached
 * before its descriptor is closed, and beginRequest() must run before each request is read.
 */
#include "bin/RedfishServer/RfConnection.h"

#include "lib/common/foundation/https/OpenSourceModify.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/MallocArenas.h"
#include "lib/common/foundation/values/CommonValueMethods.h"
#include "lib/common/foundation/values/Format.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kelo {

namespace {

// Set only while serveRequests() runs on this thread, so code called from inside the framework can
// reach its stream through currentConnection().
thread_local RfConnectionStream* currentStream = nullptr;

// On failure ip and port keep what the caller put there, which is how remotePort_ stays -1 for a
// client already gone. NI_NUMERICHOST keeps a name lookup from delaying the connection.
void ipAndPort(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
    char host[NI_MAXHOST];
    if (::getnameinfo(raw, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return;
    ip = host;
    if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// The answer to a request whose request line the framework never had
// whole: past the head limit (it would have read it to its end before
// refusing it, 414) or past the head deadline (408). Nothing of the request
// was parsed and the framework writes nothing.
void writeRefusal(RfConnectionStream& stream, int status, std::string_view reason) {
    const std::string answer = kelo::format("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                                            static_cast<int64_t>(status), reason);
    stream.write(answer.data(), answer.size());
    std::string client;
    int port = 0;
    stream.get_remote_ip_and_port(client, port);
    // No request line was parsed, so "-" stands in its place in the log.
    logAccess(client, "-", status);
}

// serverSocket is a pointer because the loop has to see the listener's current value before each
// request, not the one at the connection's start.
struct LoopSettings {
    size_t maxRequests;
    time_t keepAliveSeconds;
    const std::atomic<socket_t>* serverSocket;
};

using ProcessRequest = std::function<bool(httplib::Stream&, bool closeConnection, bool& connectionClosed)>;

// The framework's keep-alive loop over the bounded stream.
bool serveRequests(RfConnectionStream& stream, const LoopSettings& settings, const ProcessRequest& process) {
    currentStream = &stream;
    bool served = false;
    for (size_t left = settings.maxRequests; left > 0; --left) {
        const bool kept = left != settings.maxRequests;
        if (settings.serverSocket->load() == INVALID_SOCKET || !stream.waitForRequest(settings.keepAliveSeconds, kept))
            break;
        bool closed = false;
        stream.beginRequest();
        served = process(stream, left == 1, closed);
        // The answer is written here only when nothing has gone out for this request; a second
        // status line after the framework's own answer would be read as the start of another
        // response.
        if (!stream.wroteAnything() && stream.refusal() == RfConnectionStream::Refusal::RequestLine) {
            writeRefusal(stream, 414, "URI Too Long");
            served = false;
        }
        if (!stream.wroteAnything() && stream.refusal() == RfConnectionStream::Refusal::HeadTime) {
            writeRefusal(stream, 408, "Request Timeout");
            served = false;
        }
        if (!served || closed) break;
    }
    currentStream = nullptr;
    return served;
}

// The stream relies on EAGAIN and the WANT codes to get back to poll(). On a blocking socket a
// read would sit in the kernel, out of reach of the deadline and of stopFd.
void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// The connection's socket, given back to the table and closed when the
// connection ends, however it ends.
class HeldSocket {
public:
    HeldSocket(RfConnectionTable& table, RfConnectionTable::Place& place, int fd)
        : table_(table), place_(place), fd_(fd) {}
    // The order matters: detach() clears the descriptor under the table's lock first. Once closed,
    // the number may be given to a new connection, and admit() could then shut down the wrong
    // socket.
    ~HeldSocket() {
        table_.detach(place_);
        closeSocket(fd_);
    }
    HeldSocket(const HeldSocket&) = delete;
    HeldSocket& operator=(const HeldSocket&) = delete;

private:
    RfConnectionTable& table_;
    RfConnectionTable::Place& place_;
    int fd_;
};

// The place of the connection, or null when it is closed at once (refused
// at the bound, or already taken back).
std::shared_ptr<RfConnectionTable::Place> seat(RfConnectionTable& table, int fd) {
    std::shared_ptr<RfConnectionTable::Place> place = RfConnectionTable::takeHandedOver();
    if (place && table.attach(*place, fd)) return place;
    closeSocket(fd);
    return nullptr;
}

// The steady clock keeps the order of waiting connections right when the system time is set.
int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Filled by handOver() and emptied by takeHandedOver(), both on the connection's own thread, so it
// needs no lock.
thread_local std::shared_ptr<RfConnectionTable::Place> handedOver;

// The framework would cut an answer to the ranges a request asks for and
// still send it as the whole with the handler's status; the server answers
// every request whole (a server may ignore Range).
void ignoreRanges(httplib::Request& request) { request.ranges.clear(); }

}  // namespace

void logAccess(const std::string& client, const std::string& requestLine, int status) {
    const std::string line = kelo::format("%s - - \"%s\" %d -", client, requestLine, static_cast<int64_t>(status));
    // The mask is tested on the line as formatted, before replaceBlank() changes it.
    if (MaskHTTPLogRequestHandler::isMasked(line)) return;
    log::httpLogger().info("%s", CommonValueMethods::replaceBlank(line));
}

// The two atomics are written by the connection's thread without the table's lock, so that marking
// a wait never contends with the other connections; longestWaiting() reads them from the accepting
// thread.
struct RfConnectionTable::Place {
    // The largest value, so it can't be mistaken for a real time.
    static constexpr int64_t NOT_WAITING = INT64_MAX;

    int fd = -1;           // under the table's lock
    bool closing = false;  // under the table's lock
    // The place's own position in places_, so leave() erases without a search. List iterators stay
    // valid while other places come and go; leave() may run only once for a place.
    std::list<std::shared_ptr<Place>>::iterator self;
    // Since when (steady clock, ns) the connection waits on its client.
    std::atomic<int64_t> waitingSince{steadyNanoseconds()};
    // True while the wait is for a further request after an answer; such connections are closed
    // last.
    std::atomic<bool> kept{false};
};

// A place counts as waiting from its creation, so even one whose thread hasn't attached yet can be
// chosen for closing.
std::shared_ptr<RfConnectionTable::Place> RfConnectionTable::admit() {
    auto place = std::make_shared<Place>();
    bool logFull = false;
    bool logRefused = false;
    size_t open = 0;
    {
        std::unique_lock lock(mutex_);
        if (places_.size() >= maxOpen_) {
            if (Place* longest = longestWaiting()) {
                longest->closing = true;
                // Only shut down, not closed: the descriptor belongs to the connection's thread,
                // whose poll() or read now returns and which then closes it. With no descriptor
                // yet, closing alone makes attach() fail later.
                if (longest->fd >= 0) ::shutdown(longest->fd, SHUT_RDWR);
                logFull = !fullLogged_;
                fullLogged_ = true;
                // Releases the lock while waiting, which leave() needs to remove the place.
                left_.wait_for(lock, makeRoomWait_, [this] { return places_.size() < maxOpen_; });
            } else {
                logRefused = !refusedLogged_;
                refusedLogged_ = true;
            }
        }
        // Counted again after the wait: if the chosen connection has not left in time, the table
        // is still full and the new one is refused.
        open = places_.size();
        if (open < maxOpen_) {
            place->self = places_.insert(places_.end(), place);
            peak_ = std::max(peak_, places_.size());
        } else {
            place = nullptr;
        }
    }
    // The warnings are written after the lock is released, so a slow log holds up no other
    // connection.
    if (logFull) {
        log::httpLogger().warning("%d connections are open, the bound: each new one closes the one waiting longest.",
                                  static_cast<int64_t>(maxOpen_));
    }
    if (logRefused) {
        log::httpLogger().warning("%d connections are open, the bound, all being answered: new ones are closed.",
                                  static_cast<int64_t>(open));
    }
    return place;
}

RfConnectionTable::Place* RfConnectionTable::longestWaiting() const {
    Place* longest = nullptr;
    // Pairs compare by kept first, then by time. A connection in mid-request waiting since 900 has
    // the key (false, 900), which is below (true, 100), so it is closed before a kept one that has
    // waited longer.
    std::pair<bool, int64_t> longestKey{true, Place::NOT_WAITING};
    for (const std::shared_ptr<Place>& place : places_) {
        const int64_t since = place->waitingSince.load();
        // A place already closing is passed over; choosing it again would make no further room.
        if (place->closing || since == Place::NOT_WAITING) continue;
        // Connections in the middle of something first, then the kept ones.
        const std::pair<bool, int64_t> key{place->kept.load(), since};
        if (!longest || key < longestKey) {
            longest = place.get();
            longestKey = key;
        }
    }
    return longest;
}

void RfConnectionTable::leave(const std::shared_ptr<Place>& place) {
    bool burstEnded = false;
    {
        std::lock_guard lock(mutex_);
        places_.erase(place->self);
        // peak_ remembers the burst while it drains: with 20 open at once, the memory goes back
        // when the count falls to 1, and peak_ restarts from there.
        if (places_.size() <= 1 && peak_ >= BURST) {
            burstEnded = true;
            peak_ = places_.size();
        }
        // The warnings are armed again only at half the bound, 128 of 256, so a count hovering at
        // the bound doesn't log for each connection.
        if (places_.size() <= maxOpen_ / 2) fullLogged_ = refusedLogged_ = false;
    }
    left_.notify_all();
    // Done after unlocking, so that other connections needn't wait for it.
    if (burstEnded) returnFreeMemory();
}

bool RfConnectionTable::attach(Place& place, int fd) {
    std::lock_guard lock(mutex_);
    // Tested under the same lock that sets closing, so admit() either finds the descriptor and
    // shuts it down or makes this call fail.
    if (place.closing) return false;
    place.fd = fd;
    place.waitingSince = Place::NOT_WAITING;
    return true;
}

void RfConnectionTable::detach(Place& place) {
    std::lock_guard lock(mutex_);
    place.fd = -1;
}

void RfConnectionTable::waitBegins(Place& place, bool kept) {
    // kept is stored before the time, and longestWaiting() loads them the other way round, so a
    // new time is never paired with the flag of an earlier wait.
    place.kept = kept;
    place.waitingSince = steadyNanoseconds();
}

void RfConnectionTable::waitEnds(Place& place) { place.waitingSince = Place::NOT_WAITING; }

size_t RfConnectionTable::open() const {
    std::lock_guard lock(mutex_);
    return places_.size();
}

void RfConnectionTable::handOver(std::shared_ptr<Place> place) { handedOver = std::move(place); }

// Moving out leaves the slot null, so a later connection on the same thread can't pick up an old
// place.
std::shared_ptr<RfConnectionTable::Place> RfConnectionTable::takeHandedOver() { return std::move(handedOver); }

RfConnectionStream* currentConnection() { return currentStream; }

RfConnectionStream::RfConnectionStream(int fd, SSL* ssl, Timeouts timeouts, int stopFd, RfConnectionTable::Place* place)
    : fd_(fd), ssl_(ssl), timeouts_(timeouts), stopFd_(stopFd), place_(place) {
    ipAndPort(fd_, true, remoteIp_, remotePort_);
}

// True when the socket has something to report, an error or hang-up included, which the next read
// or write then finds. False on time-out, on a passed deadline, on a failed poll() or when the
// server stops.
bool RfConnectionStream::waitFor(short events, time_t seconds, bool kept) const {
    // poll() takes an int, so anything above 2147483 seconds is held at INT_MAX instead of
    // overflowing.
    int64_t timeoutMs = seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
    const bool forClient = (events & POLLIN) != 0;
    // The deadline bounds what the client owes; the server's own writes
    // have their time-out.
    if (forClient && deadline_) {
        // Rounded up, so 0.4 ms left still waits 1 ms and the deadline has truly passed when
        // read() compares the clock with it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeoutMs = std::min<int64_t>(timeoutMs, left.count());
    }
    if (forClient && place_) RfConnectionTable::waitBegins(*place_, kept);
    bool ready = false;
    for (;;) {
        pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
        const int count = ::poll(fds, stopFd_ >= 0 ? 2 : 1, static_cast<int>(timeoutMs));
        if (count < 0 && errno == EINTR) continue;
        // The stop descriptor wins even when the client's bytes are there too.
        ready = count > 0 && !(stopFd_ >= 0 && fds[1].revents) && fds[0].revents != 0;
        break;
    }
    if (forClient && place_) RfConnectionTable::waitEnds(*place_);
    return ready;
}

bool RfConnectionStream::handshake() {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(RequestHeadLimits::HEAD_SECONDS);
    bool done = false;
    for (;;) {
        // SSL_get_error() also looks at the thread's error queue; an entry left by an earlier call
        // would turn a plain WANT_READ into a failure.
        ERR_clear_error();
        const int result = SSL_accept(ssl_);
        if (result == 1) {
            done = true;
            break;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ && waitFor(POLLIN, timeouts_.readSeconds)) continue;
        if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, timeouts_.writeSeconds)) continue;
        break;
    }
    // The time until the first request is bounded by the keep-alive wait, and beginRequest() sets
    // a fresh deadline.
    deadline_.reset();
    return done;
}

bool RfConnectionStream::is_readable() const {
    if (begin_ != end_ || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    return waitFor(POLLIN, timeouts_.readSeconds);
}

bool RfConnectionStream::is_writable() const { return waitFor(POLLOUT, timeouts_.writeSeconds); }

bool RfConnectionStream::waitForRequest(time_t seconds, bool kept) {
    // Bytes of a following request may already be in buffer_ or decrypted inside the SSL object,
    // where poll() can't see them; waiting on the socket could then time out with a request at
    // hand.
    if (begin_ != end_ || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    return waitFor(POLLIN, seconds, kept);
}

// Called once bytes are there, so idle time between requests doesn't count against the head.
// begin_ and end_ are left alone because buffer_ may already hold the start of this request.
void RfConnectionStream::beginRequest() {
    inHead_ = true;
    headBytes_ = 0;
    headLines_ = 0;
    byteLine_ = 0;
    refusal_ = Refusal::None;
    wrote_ = false;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(RequestHeadLimits::HEAD_SECONDS);
}

void RfConnectionStream::endHead() {
    inHead_ = false;
    deadline_.reset();
}

ssize_t RfConnectionStream::receive(char* into, size_t size) {
    const int length = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, into, length);
            if (n > 0) return n;
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ && waitFor(POLLIN, timeouts_.readSeconds)) continue;
            if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, timeouts_.writeSeconds)) continue;
            // A peer that closes without close_notify has still ended its side.
            if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && n == 0)) return 0;
            return -1;
        }
        const ssize_t n = ::recv(fd_, into, static_cast<size_t>(length), 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN, timeouts_.readSeconds)) continue;
        return -1;
    }
}

// In the head it may grant fewer bytes than asked: those are still delivered, and the refusal
// makes the next read() fail. Past the head only reads of a single byte are counted, so bodies
// read in blocks pass freely; the 8195th byte without a line end is refused.
size_t RfConnectionStream::allowance(const char* data, size_t size, bool oneByte) {
    if (!inHead_) {
        if (!oneByte) {
            byteLine_ = 0;
            return size;
        }
        if (*data == '\n') {
            byteLine_ = 0;
        } else if (++byteLine_ > RequestHeadLimits::MAX_LINE_BYTES) {
            refusal_ = Refusal::Line;
            return 0;
        }
        return size;
    }
    size_t allowed = 0;
    while (allowed < size) {
        // The 2 covers the request line and the blank line. A head with 100 fields ends at its
        // 102nd line end and passes; with 101 fields the first byte of the blank line is refused.
        if (headBytes_ >= RequestHeadLimits::MAX_HEAD_BYTES ||
            headLines_ >= RequestHeadLimits::MAX_HEADER_FIELDS + 2) {
            refusal_ = headLines_ == 0 ? Refusal::RequestLine : Refusal::Head;
            break;
        }
        ++headBytes_;
        if (data[allowed] == '\n') ++headLines_;
        ++allowed;
    }
    return allowed;
}

ssize_t RfConnectionStream::read(char* ptr, size_t size) {
    if (size == 0) return 0;
    if (refusal_ != Refusal::None) return -1;
    if (begin_ == end_) {
        const ssize_t n = receive(buffer_, sizeof(buffer_));
        // Only the head's own deadline counts as HeadTime. A client silent for the read time-out
        // before that gets -1 without a refusal, so no 408 is written.
        if (n < 0 && inHead_ && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
            refusal_ = Refusal::HeadTime;
        }
        if (n <= 0) return n;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
    }
    const size_t n = allowance(buffer_ + begin_, std::min(size, end_ - begin_), size == 1);
    if (n == 0) return -1;
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

// Returns either size or -1, never a partial count. After a WANT code the loop repeats SSL_write()
// with the same pointer and length, as OpenSSL requires.
ssize_t RfConnectionStream::write(const char* ptr, size_t size) {
    size_t done = 0;
    while (done < size) {
        const size_t left = size - done;
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(left, INT_MAX)));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, timeouts_.writeSeconds)) continue;
            if (error == SSL_ERROR_WANT_READ && waitFor(POLLIN, timeouts_.readSeconds)) continue;
            return -1;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // for the process.
        const ssize_t n = ::send(fd_, ptr + done, left, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, timeouts_.writeSeconds)) continue;
        return -1;
    }
    wrote_ = true;
    return static_cast<ssize_t>(size);
}

void RfConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = remoteIp_;
    port = remotePort_;
}

void RfConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const { ipAndPort(fd_, false, ip, port); }

RfServerSocket::RfServerSocket() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

RfServerSocket::~RfServerSocket() { ::close(stopFd_); }

// The counter isn't read back here, so after one write the descriptor stays readable and ends
// later waits as well as those under way.
void RfServerSocket::wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof(one));
}

bool RfPlainServer::process_and_close_socket(socket_t sock) {
    RfConnectionTable& table = shared_.connections();
    const std::shared_ptr<RfConnectionTable::Place> place = seat(table, sock);
    if (!place) return false;
    // Declared before the stream, so it is destroyed after it, and the socket closes last.
    const HeldSocket held(table, *place, sock);
    makeNonBlocking(sock);
    RfConnectionStream stream(sock, nullptr, {read_timeout_sec_, write_timeout_sec_}, shared_.stopFd(), place.get());
    return serveRequests(stream, {keep_alive_max_count_, keep_alive_timeout_sec_, &svr_sock_},
                         [this](httplib::Stream& s, bool closeConnection, bool& closed) {
                             return process_request(s, closeConnection, closed, ignoreRanges);
                         });
}

bool RfTlsServer::process_and_close_socket(socket_t sock) {
    RfConnectionTable& table = shared_.connections();
    const std::shared_ptr<RfConnectionTable::Place> place = seat(table, sock);
    if (!place) return false;
    const HeldSocket held(table, *place, sock);
    makeNonBlocking(sock);
    bool served = false;
    SSL* ssl = SSL_new(ssl_context());
    if (ssl && SSL_set_fd(ssl, sock) == 1) {
        RfConnectionStream stream(sock, ssl, {read_timeout_sec_, write_timeout_sec_}, shared_.stopFd(), place.get());
        if (stream.handshake()) {
            const auto setUp = [ssl](httplib::Request& request) {
                ignoreRanges(request);
                request.ssl = ssl;
            };
            served = serveRequests(stream, {keep_alive_max_count_, keep_alive_timeout_sec_, &svr_sock_},
                                   [this, &setUp](httplib::Stream& s, bool closeConnection, bool& closed) {
                                       return process_request(s, closeConnection, closed, setUp);
                                   });
            // The close_notify only after a clean end; the peer's is not awaited.
            if (served) SSL_shutdown(ssl);
        }
    }
    // Runs before held closes the socket, and does nothing when SSL_new() returned null.
    SSL_free(ssl);
    return served;
}

}  // namespace kelo
