/*
 * Plays the BMC's end of a relay device: it listens at the device path, takes one host connection
 * at a time as the open device, and carries links between the host and TCP services on the
 * loopback address. serve() polls the listener and the device and handles what the host sends;
 * serveServices() polls the service sockets and passes their bytes to the host. Both threads and
 * the callers share the links, services, records and device under mutex_, and changed_ wakes those
 * who wait. The threads poll without a timeout, so a change to what they watch needs wake() or
 * wakeServices().
 */
#include "sim/bmc/BmcRelayEnd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo::sim {
namespace {

// The header's first byte. A link starts with REQUEST, is answered by ACCEPTED or CLOSE, and then
// carries DATA both ways until CLOSE.
constexpr uint8_t TYPE_REQUEST = 0;
constexpr uint8_t TYPE_ACCEPTED = 1;
constexpr uint8_t TYPE_CLOSE = 2;
constexpr uint8_t TYPE_DATA = 3;
// Marks DATA that belongs to no link: handleMessage echoes it, while other DATA without an open
// link is only recorded.
constexpr uint8_t PROTOCOL_UDP = 1;
// The place of a slice in its message: three slices go out as FIRST, MIDDLE, LAST, a single one as
// ONLY.
constexpr uint32_t TOKEN_MIDDLE = 0, TOKEN_FIRST = 1, TOKEN_LAST = 2, TOKEN_ONLY = 3;
// The service's bytes go to the host in messages as long as the host
// takes: 128 KiB with the header on /dev/net_cdev, 128 packets of 450
// bytes on /dev/lcd1 (the packet end keeps a chunk well below that).
constexpr size_t MESSAGE_MAX = 131072;
constexpr size_t PACKET_SERVICE_CHUNK = 16384;
// A receive that is too small cuts a message and loses the rest, so the room is larger than the
// longest message.
constexpr size_t READ_ROOM = MESSAGE_MAX + 64;
// Messages read from the device at one wake before the services get their
// turn.
constexpr int DEVICE_READS_PER_WAKE = 16;
// What the record keeps of a carried link's data: a long stream (the
// throughput bench) would otherwise be held whole, and the memory it takes
// costs more than carrying it.
constexpr size_t RECORDED_DATA_PER_LINK = 1 << 20;
// A host that takes nothing within this loses the message, so that the
// relay end never stalls for good on a host that stopped reading. Far above
// the pauses of a host that holds the device back while its queue is full,
// also on a loaded machine.
constexpr timeval SEND_TIMEOUT{10, 0};
// Sixteen messages of full length, 2 MiB.
constexpr int DEVICE_SEND_ROOM = 16 * 131072;
// A CLOSE with the host's refusal code: the host ended the link whole (a
// plain CLOSE ends only the host's data).
constexpr std::array<uint8_t, 2> HOST_ENDED{0x01, 0x00};

// The packet fields are little-endian, unlike the port in the relay header: bytes 02 01 00 00 give
// 258.
uint32_t le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void putLe32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Adds one to the event's counter, which makes a poll on it return. Several posts before a drain
// count as one wake, so the woken thread must look at the whole state and not expect one wake per
// change.
void postEvent(int eventFd) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(eventFd, &one, sizeof one);
}

// The read sets the counter back to zero; without it every following poll would return at once.
void drainEvent(int eventFd) {
    uint64_t count;
    [[maybe_unused]] const auto n = ::read(eventFd, &count, sizeof count);
}

// Reads errno, so it must come right after the call that failed.
std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// Reads the header at the front of a message; what follows it is ignored, and a message shorter
// than the header gives nothing. The port is big-endian: bytes 1F 90 are port 8080. Byte 5 is not
// kept.
std::optional<RelayHeader> RelayHeader::of(const Frame& message) {
    if (message.size() < RELAY_HEADER_SIZE) return std::nullopt;
    RelayHeader header;
    header.type = message[0];
    header.source = message[1];
    header.port = static_cast<uint16_t>(message[2] << 8 | message[3]);
    header.protocol = message[4];
    header.retCode = {message[6], message[7]};
    std::memcpy(header.bmcLinkId.data(), &message[8], 4);
    std::memcpy(header.hostLinkId.data(), &message[12], 4);
    return header;
}

// The reverse of of(). Byte 5 goes out as 0, whatever a received header held there.
Frame RelayHeader::bytes() const {
    Frame out(RELAY_HEADER_SIZE, 0);
    out[0] = type;
    out[1] = source;
    out[2] = static_cast<uint8_t>(port >> 8);
    out[3] = static_cast<uint8_t>(port & 0xFF);
    out[4] = protocol;
    out[6] = retCode[0];
    out[7] = retCode[1];
    std::memcpy(&out[8], bmcLinkId.data(), 4);
    std::memcpy(&out[12], hostLinkId.data(), 4);
    return out;
}

BmcRelayEnd::BmcRelayEnd(BmcSimulator& bmc, std::string devicePath, RelayFraming framing)
    : bmc_(bmc), path_(std::move(devicePath)), framing_(framing) {
    // Non-blocking, so that a drain with nothing posted returns instead of stalling its thread.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    servicesWakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0 || servicesWakeFd_ < 0) throw failure("eventfd");
}

BmcRelayEnd::~BmcRelayEnd() {
    // The threads poll the two event descriptors, so they must have ended before these are closed.
    stop();
    ::close(wakeFd_);
    ::close(servicesWakeFd_);
}

// Sockets are shared by pointer: the descriptor closes when the last holder lets go, so its number
// cannot be reused while a thread still polls it or sends on it.
BmcRelayEnd::Socket::~Socket() { ::close(fd); }

void BmcRelayEnd::bindSocket() {
    const int fd = listenSeqpacket(path_);
    std::lock_guard lock(mutex_);
    listenFd_ = fd;
}

// Does nothing while the threads run. The socket is bound before they start, so the host can open
// the device as soon as this returns.
void BmcRelayEnd::start() {
    if (thread_.joinable()) return;
    bindSocket();
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    servicesThread_ = std::thread([this] { serveServices(); });
}

// The flag is set before the wakes, so that a woken thread sees it and leaves its loop. Device,
// services and listener go only after both joins, when neither thread uses them any more.
// closeDevice takes the mutex itself and therefore comes before the lock.
void BmcRelayEnd::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake();
    wakeServices();
    thread_.join();
    servicesThread_.join();
    closeDevice();
    std::lock_guard lock(mutex_);
    services_.clear();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        // -1 stands for no listener; poll skips negative descriptors, so serve() can list it as it
        // is.
        listenFd_ = -1;
        ::unlink(path_.c_str());
    }
}

// The CPU time of both threads together: 1.5 s and 0.25 s give 1.75. A thread that is not running,
// or whose clock cannot be read, adds nothing, so the sum is 0 after stop().
double BmcRelayEnd::serveCpuSeconds() const {
    double seconds = 0;
    for (const std::thread* thread : {&thread_, &servicesThread_}) {
        clockid_t clock;
        timespec spent{};
        if (!thread->joinable() ||
            ::pthread_getcpuclockid(const_cast<std::thread*>(thread)->native_handle(), &clock) != 0 ||
            ::clock_gettime(clock, &spent) != 0)
            continue;
        seconds += static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    }
    return seconds;
}

void BmcRelayEnd::wake() { postEvent(wakeFd_); }

void BmcRelayEnd::wakeServices() { postEvent(servicesWakeFd_); }

// Ends the host's present open but keeps listening, so the host can open the device again. Links
// and services stay as they are.
void BmcRelayEnd::hangUp() {
    closeDevice();
    wake();
}

void BmcRelayEnd::unplug() {
    {
        // An open accepted by serve() at this moment is turned away in acceptOpen, which finds
        // that listenFd_ has changed.
        std::lock_guard lock(mutex_);
        if (listenFd_ >= 0) {
            // The path goes first, so that an open from now on finds nothing.
            ::unlink(path_.c_str());
            ::close(listenFd_);
            listenFd_ = -1;
        }
    }
    closeDevice();
    wake();
}

// Expects unplug() to have cleared listenFd_, since bindSocket puts the new listener in its place.
// Without the wake, serve() would go on polling a set that lacks it.
void BmcRelayEnd::plugIn() {
    bindSocket();
    wake();
}

bool BmcRelayEnd::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

int BmcRelayEnd::openCount() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

// Opens are counted over the object's whole life, and the device must also be open now: if the
// second open has already hung up, waitForOpens(2) waits for a third. False on timeout.
bool BmcRelayEnd::waitForOpens(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return opens_ >= count && connected_; });
}

// Counts slices from 0 and holds for the next message sent in packets, then is cleared even if
// that message had no such slice. With whole-message framing it has no effect and stays set.
void BmcRelayEnd::dropSliceOfNext(uint32_t slice) {
    std::lock_guard lock(mutex_);
    dropSlice_ = slice;
}

// Like dropSliceOfNext, but the slice goes out twice in a row.
void BmcRelayEnd::repeatSliceOfNext(uint32_t slice) {
    std::lock_guard lock(mutex_);
    repeatSlice_ = slice;
}

// The number of filler bytes before the mark of each packet. Unlike the slice faults it stays
// until it is set again.
void BmcRelayEnd::setMarkOffset(size_t offset) {
    std::lock_guard lock(mutex_);
    markOffset_ = offset;
}

void BmcRelayEnd::closeDevice() {
    std::lock_guard lock(mutex_);
    if (deviceFd_ < 0) return;
    // sendData sends without mutex_, holding only deviceUse_ shared. Taking it exclusively waits
    // for such a send to end, at most about SEND_TIMEOUT; otherwise the descriptor's number could
    // be reused and the bytes land elsewhere. The order is mutex_ first, then deviceUse_.
    std::unique_lock unused(deviceUse_);
    ::close(deviceFd_);
    deviceFd_ = -1;
    connected_ = false;
    // Slices of an unfinished message must not run into what the next open sends.
    partial_.clear();
    inMessage_ = false;
    changed_.notify_all();
}

void BmcRelayEnd::sendMessage(Frame message) {
    std::lock_guard lock(mutex_);
    sendLocked(message);
}

// The mutex is held: the device and the faults belong to it.
void BmcRelayEnd::sendLocked(const Frame& message) { sendLocked(message.data(), message.size()); }

// Sends one message in the device's framing; without an open device it is lost silently. In
// packets the message is cut into slices: with 450 bytes to a slice, 1000 bytes become three
// packets of 450, 450 and 100.
void BmcRelayEnd::sendLocked(const uint8_t* message, size_t size) {
    if (deviceFd_ < 0) return;
    if (framing_ == RelayFraming::Messages) {
        ::send(deviceFd_, message, size, MSG_NOSIGNAL);
        return;
    }
    // An empty message still goes out, as one ONLY packet of length 0.
    const size_t slices = size == 0 ? 1 : (size + RELAY_SLICE_SIZE - 1) / RELAY_SLICE_SIZE;
    for (size_t i = 0; i < slices; ++i) {
        const size_t from = i * RELAY_SLICE_SIZE;
        const size_t length = std::min(RELAY_SLICE_SIZE, size - from);
        // Filler, the mark FF FF, then a packet of fixed size: token, slice number and length in
        // four bytes each, data from byte 12, zeros to the end. The host's own packets come
        // without filler and mark.
        Frame datagram(markOffset_, 0x5A);
        datagram.push_back(0xFF);
        datagram.push_back(0xFF);
        const size_t start = datagram.size();
        datagram.resize(start + RELAY_PACKET_SIZE, 0);
        const uint32_t token = slices == 1 ? TOKEN_ONLY : i == 0 ? TOKEN_FIRST : i + 1 == slices ? TOKEN_LAST : TOKEN_MIDDLE;
        putLe32(&datagram[start], token);
        putLe32(&datagram[start + 4], static_cast<uint32_t>(i));
        putLe32(&datagram[start + 8], static_cast<uint32_t>(length));
        if (length > 0) std::memcpy(&datagram[start + 12], &message[from], length);
        // The other slices keep their numbers, so the host sees a gap.
        if (dropSlice_ && *dropSlice_ == i) continue;
        const int copies = repeatSlice_ && *repeatSlice_ == i ? 2 : 1;
        for (int c = 0; c < copies; ++c) ::send(deviceFd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    }
    dropSlice_.reset();
    repeatSlice_.reset();
}

// Both link ids go into the header, since either end looks a link up by them. A link not yet
// accepted still has its initial host id.
Frame BmcRelayEnd::headerTo(const RelayLink& link, uint8_t type) const {
    RelayHeader header;
    header.type = type;
    header.port = link.port;
    header.bmcLinkId = link.bmcLinkId;
    header.hostLinkId = link.hostLinkId;
    return header.bytes();
}

// The caller holds the mutex, which keeps ids distinct between threads. The bytes are big-endian:
// 258 becomes 00 00 01 02.
std::array<uint8_t, 4> BmcRelayEnd::nextBmcId() {
    std::array<uint8_t, 4> id;
    const uint32_t value = nextBmcId_++;
    for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    return id;
}

// Asks the host for a link and returns without waiting for the answer; waitForLink with the
// returned id does that. The link is entered before the request goes out, as the host's ACCEPTED
// is matched by that id. Without an open device the link exists but no request is sent.
std::array<uint8_t, 4> BmcRelayEnd::openConnection(uint16_t port) {
    std::lock_guard lock(mutex_);
    RelayLink link;
    link.bmcLinkId = nextBmcId();
    link.port = port;
    links_[link.bmcLinkId] = link;
    sendLocked(headerTo(link, TYPE_REQUEST));
    return link.bmcLinkId;
}

// Does nothing for an unknown id. It does not look at accepted or closed, so the data goes out on
// a link in either state.
void BmcRelayEnd::sendData(const std::array<uint8_t, 4>& bmcLinkId, const std::string& data) {
    std::lock_guard lock(mutex_);
    const auto found = links_.find(bmcLinkId);
    if (found == links_.end()) return;
    Frame message = headerTo(found->second, TYPE_DATA);
    message.insert(message.end(), data.begin(), data.end());
    sendLocked(message);
}

void BmcRelayEnd::closeLink(const std::array<uint8_t, 4>& bmcLinkId) {
    std::lock_guard lock(mutex_);
    const auto found = links_.find(bmcLinkId);
    if (found == links_.end()) return;
    found->second.closed = true;
    // Closed without hostClosed means that nothing more may flow, which is the sign for
    // serveServices to drop the link's service. With hostClosed set it would keep the service
    // running.
    found->second.hostClosed = false;
    sendLocked(headerTo(found->second, TYPE_CLOSE));
    wakeServices();  // its service, if any, is closed by the services thread
}

// Belongs to no link: only protocol and port tell the host where the data goes.
void BmcRelayEnd::sendDatagram(uint16_t port, const std::string& data) {
    RelayHeader header;
    header.type = TYPE_DATA;
    header.protocol = PROTOCOL_UDP;
    header.port = port;
    Frame message = header.bytes();
    message.insert(message.end(), data.begin(), data.end());
    sendMessage(std::move(message));
}

std::vector<RelayRecord> BmcRelayEnd::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<RelayRecord> BmcRelayEnd::received(uint8_t type) const {
    std::lock_guard lock(mutex_);
    std::vector<RelayRecord> matching;
    for (const auto& record : received_)
        if (!record.message.empty() && record.message[0] == type) matching.push_back(record);
    return matching;
}

std::optional<RelayRecord> BmcRelayEnd::waitFor(const std::function<bool(const RelayRecord&)>& accept,
                                                std::chrono::milliseconds timeout, size_t from) const {
    std::unique_lock lock(mutex_);
    return waitForRecord(lock, changed_, received_, accept, timeout, from);
}

// Gives a copy, a snapshot that later messages do not change.
std::optional<RelayLink> BmcRelayEnd::link(const std::array<uint8_t, 4>& bmcLinkId) const {
    std::lock_guard lock(mutex_);
    const auto found = links_.find(bmcLinkId);
    if (found == links_.end()) return std::nullopt;
    return found->second;
}

// The accept function runs with the mutex held, so it must not call methods of this object that
// lock it. An unknown id counts as not accepted yet, and the wait goes on.
bool BmcRelayEnd::waitForLink(const std::array<uint8_t, 4>& bmcLinkId,
                              const std::function<bool(const RelayLink&)>& accept,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto found = links_.find(bmcLinkId);
        return found != links_.end() && accept(found->second);
    });
}

// Builds the poll set anew each round, since listener and device can be replaced or closed from
// other threads.
void BmcRelayEnd::serve() {
    while (!stopping_) {
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            fds.push_back({listenFd_, POLLIN, 0});
            fds.push_back({deviceFd_, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) drainEvent(wakeFd_);
        if (fds[1].fd >= 0 && fds[1].revents) acceptOpen();
        // Also true when the host hung up: the read then returns 0 and closes the device.
        if (fds[2].fd >= 0 && fds[2].revents) {
            for (int i = 0; i < DEVICE_READS_PER_WAKE && readDevice(); ++i) {
            }
        }
    }
}

void BmcRelayEnd::serveServices() {
    while (!stopping_) {
        std::vector<Service> watched;
        {
            std::lock_guard lock(mutex_);
            // Services of links closed from the BMC's side end here.
            for (auto it = services_.begin(); it != services_.end();) {
                const auto found = links_.find(it->bmcLinkId);
                // The link is gone, or closed by the BMC or ended whole by the host. After a plain
                // CLOSE from the host hostClosed is set and the service stays, so that the rest of
                // its answer still reaches the host.
                if (found == links_.end() || (found->second.closed && !found->second.hostClosed)) {
                    it = services_.erase(it);
                } else {
                    ++it;
                }
            }
            // The copy shares the sockets, so they stay open through the poll and the reads even
            // if another thread changes the list meanwhile.
            watched = services_;
        }
        std::vector<pollfd> fds{{servicesWakeFd_, POLLIN, 0}};
        // Slot 0 is the wake event, so slot i belongs to watched[i - 1].
        for (const auto& service : watched) fds.push_back({service.socket->fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) drainEvent(servicesWakeFd_);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents) readService(watched[i - 1]);
        }
    }
}

void BmcRelayEnd::acceptOpen() {
    int listener;
    {
        std::lock_guard lock(mutex_);
        listener = listenFd_;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // The device is exclusive: a second open while one holds it fails, as
    // does one that raced an unplug.
    if (deviceFd_ >= 0 || listenFd_ != listener) {
        ::close(fd);
        return;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &SEND_TIMEOUT, sizeof SEND_TIMEOUT);
    // Room for several whole messages on their way, as the driver queues
    // them, so that the two ends do not take turns message by message.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &DEVICE_SEND_ROOM, sizeof DEVICE_SEND_ROOM);
    // sendData reads deviceFd_ under this lock alone, so each change of it needs the lock
    // exclusively as well as the mutex.
    std::unique_lock unused(deviceUse_);
    deviceFd_ = fd;
    // Each record is stamped with this count, which tells under which open a message arrived.
    ++opens_;
    connected_ = true;
    changed_.notify_all();
}

// Takes one message or packet from the device. True means that something was read and more may
// wait; false that nothing is there or the device is closed, which ends the loop in serve().
bool BmcRelayEnd::readDevice() {
    // Only the device thread reads the device: one buffer serves every read.
    readRoom_.resize(READ_ROOM);
    ssize_t n;
    {
        // Holding the mutex keeps closeDevice from closing the descriptor during the read; the
        // read does not wait, so the lock is held only briefly.
        std::lock_guard lock(mutex_);
        if (deviceFd_ < 0) return false;
        n = ::recv(deviceFd_, readRoom_.data(), readRoom_.size(), MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
        closeDevice();
        return false;
    }
    if (framing_ == RelayFraming::Messages) {
        handleMessage(readRoom_.data(), static_cast<size_t>(n));
        return true;
    }
    const Frame buffer(readRoom_.begin(), readRoom_.begin() + n);
    // One packet as the host writes it: token, slice, length, data.
    if (buffer.size() < RELAY_PACKET_SIZE) return true;
    const uint32_t token = le32(&buffer[0]);
    // A length beyond the slice size is cut to it, so the copy stays within one slice.
    const uint32_t length = std::min<uint32_t>(le32(&buffer[8]), RELAY_SLICE_SIZE);
    const auto* data = &buffer[12];
    Frame complete;
    {
        std::lock_guard lock(mutex_);
        // Joins slices in order of arrival and does not check their numbers. FIRST or ONLY
        // discards an unfinished message; MIDDLE or LAST without a FIRST before it is ignored. The
        // swap hands the message over and leaves partial_ empty for the next one.
        if (token == TOKEN_FIRST || token == TOKEN_ONLY) {
            partial_.assign(data, data + length);
            inMessage_ = token == TOKEN_FIRST;
            if (token == TOKEN_ONLY) complete.swap(partial_);
        } else if (inMessage_) {
            partial_.insert(partial_.end(), data, data + length);
            if (token == TOKEN_LAST) {
                inMessage_ = false;
                complete.swap(partial_);
            }
        }
    }
    // Called after the lock is released, as handleMessage takes the mutex itself. An ONLY packet
    // of length 0 ends here without a message.
    if (!complete.empty()) handleMessage(complete.data(), complete.size());
    return true;
}

// Records a message from the host and acts on its type. One too short for a header is recorded and
// nothing else. The data is a view into the caller's read buffer, which stays unchanged until this
// returns because the same thread does the reading.
void BmcRelayEnd::handleMessage(const uint8_t* bytes, size_t size) {
    const auto header = RelayHeader::of(Frame(bytes, bytes + std::min(size, RELAY_HEADER_SIZE)));
    const std::string_view data = header ? std::string_view(reinterpret_cast<const char*>(bytes) + RELAY_HEADER_SIZE,
                                                            size - RELAY_HEADER_SIZE)
                                         : std::string_view();
    std::unique_lock lock(mutex_);
    // Finds the link by the id the host gave it. Closed links are passed over, so an id the host
    // uses again leads to its new link.
    auto byHost = [&]() {
        for (auto& [id, link] : links_)
            if (link.hostLinkId == header->hostLinkId && !link.closed) return &link;
        return static_cast<RelayLink*>(nullptr);
    };
    // Data of a link whose first MiB is recorded is kept as its header only.
    RelayLink* dataLink = header && header->type == TYPE_DATA ? byHost() : nullptr;
    // Tested before this message is added, so the data kept can exceed the limit by part of one
    // message: with 1048575 bytes held, the next is still kept whole.
    const bool whole = dataLink == nullptr || dataLink->data.size() < RECORDED_DATA_PER_LINK;
    received_.push_back({Frame(bytes, bytes + (whole ? size : RELAY_HEADER_SIZE)), std::chrono::steady_clock::now(), opens_});
    // Waiters are woken here but cannot look before the mutex is free, so for ACCEPTED, CLOSE and
    // DATA they find the link already updated. A REQUEST is announced again by answerRequest.
    changed_.notify_all();
    if (!header) return;
    switch (header->type) {
        case TYPE_REQUEST:
            // answerRequest locks the mutex itself, and its connect to the service may take time.
            lock.unlock();
            answerRequest(*header);
            return;
        case TYPE_ACCEPTED: {
            const auto found = links_.find(header->bmcLinkId);
            if (found == links_.end()) return;
            found->second.answered = true;
            found->second.accepted = true;
            // From here on the host's DATA finds the link, as byHost compares this id.
            found->second.hostLinkId = header->hostLinkId;
            return;
        }
        case TYPE_CLOSE: {
            auto found = links_.find(header->bmcLinkId);
            // The BMC's id decides; if it is unknown, the host's id finds a link that is still
            // open.
            RelayLink* link = found != links_.end() ? &found->second : byHost();
            if (link == nullptr) return;
            // A CLOSE is an answer too: a refused openConnection ends with answered set and
            // accepted not.
            link->answered = true;
            if (header->retCode == HOST_ENDED) {
                // The host ended the link whole, also after a half-close: the
                // service's connection goes, and with it what it still sends.
                // A reset at the close, not an end of data: a service blocked
                // in a send to a window that no longer opens learns it too.
                link->closed = true;
                link->hostClosed = false;
                link->hostEnded = true;
                // Lingering for 0 seconds makes the later close drop unsent data and reset the
                // connection.
                const linger reset{1, 0};
                for (const auto& service : services_) {
                    if (service.bmcLinkId != link->bmcLinkId) continue;
                    ::setsockopt(service.socket->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    ::shutdown(service.socket->fd, SHUT_RDWR);
                }
                wakeServices();
                return;
            }
            // A plain CLOSE for a link already closed from either side changes nothing.
            if (link->closed) return;
            link->closed = true;
            for (const auto& service : services_) {
                if (service.bmcLinkId != link->bmcLinkId) continue;
                // Only the sending side is shut: the service sees the end of the data and can
                // still answer. hostClosed keeps the service alive until it ends the connection,
                // when readService sends the BMC's CLOSE.
                link->hostClosed = true;
                ::shutdown(service.socket->fd, SHUT_WR);
            }
            return;
        }
        case TYPE_DATA: {
            if (RelayLink* link = dataLink) {
                if (whole) link->data += data;
                // The shared pointers keep the sockets open once the lock is gone, even if the
                // services thread drops the service during the send.
                std::vector<std::shared_ptr<Socket>> targets;
                for (const auto& service : services_)
                    if (service.bmcLinkId == link->bmcLinkId) targets.push_back(service.socket);
                // A service slow to read holds only this thread, not the
                // other direction's.
                lock.unlock();
                for (const auto& target : targets) {
                    // A send may take only part: if 65536 of 100000 bytes are taken, the next one
                    // starts there with 34464 left. On an error the rest is dropped.
                    for (size_t done = 0; done < data.size();) {
                        const ssize_t n = ::send(target->fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        done += static_cast<size_t>(n);
                    }
                }
                return;
            }
            if (header->protocol != PROTOCOL_UDP) return;
            const auto ports = bmc_.state().relayPorts;
            const auto port = ports.find(header->port);
            // Only a port set to silence gets no echo; one without an entry is echoed like the
            // others.
            if (port != ports.end() && port->second.datagramSilence) return;
            // One message carrying the host link id answers a datagram.
            RelayHeader answer = *header;
            answer.source = 0;
            Frame reply = answer.bytes();
            reply.insert(reply.end(), data.begin(), data.end());
            sendLocked(reply);
            return;
        }
        default: return;  // init and heartbeats are only recorded
    }
}

// Answers a host's request for a link as the port is set up. An unknown port is refused; one that
// accepts without a service port gets a link that only records. The connect is made before the
// mutex is taken, so that a slow one does not hold up the other threads.
void BmcRelayEnd::answerRequest(const RelayHeader& request) {
    const auto ports = bmc_.state().relayPorts;
    const auto found = ports.find(request.port);
    RelayPort port;
    if (found == ports.end()) {
        port.answer = RelayPort::Answer::Refuse;
    } else {
        port = found->second;
    }
    int service = -1;
    if (port.answer == RelayPort::Answer::Accept && port.servicePort != 0) {
        service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port.servicePort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (service >= 0 && ::connect(service, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(service);
            service = -1;
        }
        // The host is told of a service that cannot be reached by a refusal.
        if (service < 0) port.answer = RelayPort::Answer::Refuse;
    }
    std::lock_guard lock(mutex_);
    if (port.answer == RelayPort::Answer::Raw) {
        Frame raw = port.rawAnswer;
        // Puts the request's host link id into the scripted answer, so the host can match it. An
        // answer under 16 bytes goes out untouched, and no link is entered for either.
        if (raw.size() >= 16) std::memcpy(&raw[12], request.hostLinkId.data(), 4);
        sendLocked(raw);
        return;
    }
    RelayLink link;
    link.hostLinkId = request.hostLinkId;
    link.port = request.port;
    // The refusal carries the host's link id, and no link is kept.
    if (port.answer == RelayPort::Answer::Refuse) {
        sendLocked(headerTo(link, TYPE_CLOSE));
        return;
    }
    link.bmcLinkId = nextBmcId();
    link.answered = true;
    link.accepted = true;
    links_[link.bmcLinkId] = link;
    if (service >= 0) {
        // The services thread needs the mutex to see the new service, so ACCEPTED below goes out
        // before any data of that service.
        services_.push_back({std::make_shared<Socket>(service), link.bmcLinkId});
        wakeServices();
    }
    sendLocked(headerTo(link, TYPE_ACCEPTED));
    changed_.notify_all();
}

// Carries one chunk from a service to the host. The bytes are read behind room left for the
// header, so that header and data go out as one message without another copy.
void BmcRelayEnd::readService(const Service& service) {
    const size_t chunk = framing_ == RelayFraming::Messages ? MESSAGE_MAX - RELAY_HEADER_SIZE : PACKET_SERVICE_CHUNK;
    // Only the services thread reads services: one buffer serves them all.
    serviceRoom_.resize(RELAY_HEADER_SIZE + chunk);
    uint8_t* message = serviceRoom_.data();
    const ssize_t n = ::recv(service.socket->fd, message + RELAY_HEADER_SIZE, chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    std::unique_lock lock(mutex_);
    const auto found = links_.find(service.bmcLinkId);
    // 0 is the end of the service's data, and an error such as a reset ends the link in the same
    // way.
    if (n <= 0) {
        // The service ended the connection: so does the BMC.
        if (found != links_.end() && (!found->second.closed || found->second.hostClosed)) {
            found->second.closed = true;
            found->second.hostClosed = false;
            sendLocked(headerTo(found->second, TYPE_CLOSE));
        }
        // The caller's copy still holds the socket, which closes once that copy is gone too.
        services_.erase(std::remove_if(services_.begin(), services_.end(),
                                       [&](const Service& s) { return s.socket == service.socket; }),
                        services_.end());
        changed_.notify_all();
        return;
    }
    if (found == links_.end()) return;
    const Frame header = headerTo(found->second, TYPE_DATA);
    std::copy(header.begin(), header.end(), message);
    const size_t size = RELAY_HEADER_SIZE + static_cast<size_t>(n);
    if (framing_ == RelayFraming::Packets) {
        sendLocked(message, size);  // the faults of the next message are the mutex's
        return;
    }
    // A host slow to read would otherwise block this send with the mutex held, and the device
    // thread with it.
    lock.unlock();
    sendData(message, size);
}

// Called without the mutex: the shared lock keeps deviceFd_ from changing or closing during the
// send. While holding it, do not take mutex_, as closeDevice and acceptOpen lock in the opposite
// order. Without a device the message is lost.
void BmcRelayEnd::sendData(const uint8_t* message, size_t size) {
    std::shared_lock use(deviceUse_);
    if (deviceFd_ >= 0) ::send(deviceFd_, message, size, MSG_NOSIGNAL);
}

}  // namespace kelo::sim
