// The host-link device: opening, whole-message and packet writers and
// readers, and the Unix-socket stand-in of a development machine.
#include "native/relays/include/RelayDevice.h"

#include "native/libagentutil/include/agentutil.h"
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/include/RelaySocket.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kUsbWriteAttempts = 11;
constexpr int kUsbRetryMs = 10;
constexpr int kReopenPauseMs = 50;
constexpr int kUsbReadPauseMs = 50;
// A stand-in peer that takes nothing within this fails the write, so that a
// writer never sits on the device write lock for good.
constexpr timeval kStandInSendTimeout{1, 0};
// Room for several whole messages on their way, as a driver queues them;
// the default holds one, so both ends would take turns message by message.
constexpr int kStandInSendRoom = 16 * static_cast<int>(CDEV_SEND_BUF_SIZE);

std::atomic<int> deviceFd{-1};
std::atomic<bool> usbMode{true};
std::atomic<bool> modeFixed{false};
std::atomic<bool> openReported{false};
std::atomic<bool> stopping{false};
std::atomic<bool> standIn{false};
// Serialises every write of a message, heartbeat included.
std::mutex writeLock;
// Held shared by every read and write call, exclusive while the device is
// closed or opened, so that no call ever lands on a number being replaced.
std::shared_mutex fdLock;
char* sendBuf = nullptr;

// The stand-in keeps the rest of a datagram that a short read left, as the
// driver keeps the rest of a long message; only the read thread reads.
struct Remainder {
    char* bytes = nullptr;
    size_t start = 0;
    size_t length = 0;
    bool boundary = false;  // a datagram just ended on a full read
    int fd = -1;
} remainder;

bool isGoneError(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

int openStandIn(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kStandInSendTimeout, sizeof kStandInSendTimeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kStandInSendRoom, sizeof kStandInSendRoom);
    return fd;
}

int openDevice(const char* path, bool* isSocket) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return -1;
    struct stat st {};
    if (stat(resolved, &st) == 0 && S_ISSOCK(st.st_mode)) {
        *isSocket = true;
        return openStandIn(resolved);
    }
    *isSocket = false;
    return open(resolved, O_RDWR | O_EXCL | O_APPEND | O_NOCTTY | O_CLOEXEC);
}

void closeDeviceLocked() {
    const int fd = deviceFd.exchange(-1);
    if (fd >= 0) close(fd);
}

// One write call to the device.
ssize_t deviceWrite(const void* buffer, size_t length) {
    std::shared_lock<std::shared_mutex> hold(fdLock);
    const int fd = deviceFd.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!standIn.load()) return write(fd, buffer, length);
    const ssize_t n = send(fd, buffer, length, MSG_NOSIGNAL);
    if (n < 0 && isGoneError(errno)) errno = ENODEV;
    return n;
}

// A message given in pieces, sent by the stand-in as one datagram without
// first gathering it; -2 for the device, whose message is one write.
ssize_t standInWriteIov(const struct iovec* iov, size_t count) {
    std::shared_lock<std::shared_mutex> hold(fdLock);
    const int fd = deviceFd.load();
    if (!standIn.load() || fd < 0) return -2;
    msghdr message{};
    message.msg_iov = const_cast<struct iovec*>(iov);
    message.msg_iovlen = count;
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && isGoneError(errno)) errno = ENODEV;
    return n;
}

// One read of the device: for the stand-in at most the rest of the current
// datagram, EAGAIN when nothing waits, 0 bytes counting as nothing read.
ssize_t deviceRead(int fd, void* buffer, size_t length) {
    if (buffer == nullptr || length == static_cast<size_t>(-1) || fd < 0) {
        errno = EINVAL;
        return -1;
    }
    std::shared_lock<std::shared_mutex> hold(fdLock);
    if (fd != deviceFd.load()) {
        errno = EAGAIN;
        return -1;
    }
    if (!standIn.load()) return read(fd, buffer, length);
    if (remainder.fd != fd) {
        remainder.fd = fd;
        remainder.length = 0;
        remainder.boundary = false;
    }
    if (remainder.length == 0) {
        if (remainder.boundary) {
            // The datagram ended on a full read; the next one is a new message.
            remainder.boundary = false;
            errno = EAGAIN;
            return -1;
        }
        const ssize_t n = recv(fd, remainder.bytes, CDEV_SEND_BUF_SIZE, MSG_DONTWAIT);
        if (n <= 0) {
            if (n == 0) return 0;
            if (isGoneError(errno)) errno = ENODEV;
            return -1;
        }
        remainder.start = 0;
        remainder.length = static_cast<size_t>(n);
    }
    const size_t take = length < remainder.length ? length : remainder.length;
    std::memcpy(buffer, remainder.bytes + remainder.start, take);
    remainder.start += take;
    remainder.length -= take;
    remainder.boundary = remainder.length == 0 && take == length;
    return static_cast<ssize_t>(take);
}

// The stand-in's next datagram read straight into the message's entries,
// one copy as the driver's read makes; kNotWhole when it does not fit them,
// a part of one is left or the device changed, so that the piecewise reader
// takes it.
constexpr ssize_t kNotWhole = -2;

ssize_t readWholeDatagram(int fd, io_buf* io, size_t* count) {
    std::shared_lock<std::shared_mutex> hold(fdLock);
    if (fd != deviceFd.load() || (remainder.fd == fd && remainder.length != 0)) return kNotWhole;
    remainder.fd = fd;
    remainder.length = 0;
    const ssize_t waiting = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (waiting <= 0 || static_cast<size_t>(waiting) > io->buf_size * IOV_MAX_ENTRIES) return kNotWhole;
    // One gathering receive into just the entries it fills, as a socket's.
    *count = (static_cast<size_t>(waiting) + io->buf_size - 1) / io->buf_size;
    return fd_read_all_data(fd, recv_dontwait, io, count);
}

// Waits up to the given time for the device to be readable.
bool waitReadable(int fd, int timeoutMs) {
    struct pollfd wait = {fd, POLLIN, 0};
    return poll(&wait, 1, timeoutMs) > 0 && (wait.revents & POLLIN) != 0;
}

}  // namespace

uint32_t packet_u32(const uint8_t bytes[4]) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void packet_set_u32(uint8_t bytes[4], uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool packet_build(packet_node* packet, uint32_t token, uint32_t slice, const void* data, size_t length) {
    std::memset(packet, 0, sizeof *packet);
    if (length > PACKET_DATA_SIZE || memcpy_s(packet->data, sizeof packet->data, data, length) != BOUND_EOK) {
        return false;
    }
    packet_set_u32(packet->header.token, token);
    packet_set_u32(packet->header.slice, slice);
    packet_set_u32(packet->header.cut_packet_len, static_cast<uint32_t>(length));
    return true;
}

int setup_char_device(const char* path) {
    if (path == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return 0;
    }
    const bool net = std::strcmp(path, NET_CDEV_PATH) == 0;
    if (!net && std::strcmp(path, USB_CDEV_PATH) != 0) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to open %s, error code: %d", path, errno);
        return 0;
    }
    if (!modeFixed.exchange(true)) {
        usbMode.store(!net);
        if (net) set_io_buf_size(IO_BUF_SIZE_NET_CDEV);
    }
    bool isSocket = false;
    int fd;
    {
        std::unique_lock<std::shared_mutex> hold(fdLock);
        fd = openDevice(path, &isSocket);
        if (fd >= 0) {
            closeDeviceLocked();
            standIn.store(isSocket);
            deviceFd.store(fd);
            // Whole datagrams of the stand-in are read into this before a
            // reader takes them piece by piece.
            if (isSocket && remainder.bytes == nullptr) remainder.bytes = static_cast<char*>(malloc(CDEV_SEND_BUF_SIZE));
        }
    }
    if (fd < 0) {
        const int error = errno;
        if (openReported.exchange(false)) RELAY_LOG(RELAY_LOG_ERROR, "Failed to open %s, error code: %d", path, error);
        return 0;
    }
    if ((isSocket && remainder.bytes == nullptr) || (!usbMode.load() && sendBuf == nullptr &&
                                                     (sendBuf = static_cast<char*>(malloc(CDEV_SEND_BUF_SIZE))) == nullptr)) {
        RELAY_LOG(RELAY_LOG_ERROR, "Failed to init send buf");
        return 0;
    }
    openReported.store(true);
    RELAY_LOG(RELAY_LOG_INFO, "Open %s successfully, fd: %d", path, fd);
    return 1;
}

bool is_usb_mode() { return usbMode.load(); }

int cdev_device_fd() { return deviceFd.load(); }

void close_char_device() {
    {
        std::lock_guard<std::mutex> writing(writeLock);
        std::unique_lock<std::shared_mutex> hold(fdLock);
        closeDeviceLocked();
        free(sendBuf);
        sendBuf = nullptr;
    }
}

void cdev_device_stop() { stopping.store(true); }

namespace {

// A whole message in one write; the caller holds the device write lock.
// kCopyFailed when it could not be gathered.
constexpr ssize_t kCopyFailed = -3;

ssize_t writeMessageLocked(const struct iovec* iov, size_t count) {
    const ssize_t sent = standInWriteIov(iov, count);
    if (sent != -2) return sent;
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        if (iov[i].iov_len == 0) continue;
        const int copied = memcpy_s(sendBuf + used, CDEV_SEND_BUF_SIZE - used, iov[i].iov_base, iov[i].iov_len);
        if (copied != BOUND_EOK) {
            RELAY_LOG(RELAY_LOG_ERROR, "Failed to copy memory, ret: %d, cnt: %lu", copied, static_cast<unsigned long>(i));
            return kCopyFailed;
        }
        used += iov[i].iov_len;
    }
    return deviceWrite(sendBuf, used);
}

// The BMC's end of /dev/net_cdev went away (a write fails with ENOENT,
// EBADF or ENODEV, as the USB device's does): the device is closed and
// opened again, so that the write can be made once more; the caller holds
// the device write lock. False when it is not back (yet).
bool reopenedNetCdev(int error) {
    if (usbMode.load() || (error != ENOENT && error != EBADF && error != ENODEV)) return false;
    if (openReported.load()) RELAY_LOG(RELAY_LOG_ERROR, "Failed to write %s, error code: %d", NET_CDEV_PATH, error);
    {
        std::unique_lock<std::shared_mutex> hold(fdLock);
        closeDeviceLocked();
    }
    return setup_char_device(NET_CDEV_PATH) == 1;
}

}  // namespace

ssize_t write_cdev_iov(const struct iovec* iov, size_t count) {
    if (iov == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    ssize_t result;
    {
        std::lock_guard<std::mutex> writing(writeLock);
        if (sendBuf == nullptr) return CDEV_ERR_NO_SEND_BUF;
        size_t size = 0;
        for (size_t i = 0; i < count; ++i) size += iov[i].iov_len;
        if (size > CDEV_SEND_BUF_SIZE) {
            RELAY_LOG(RELAY_LOG_ERROR, "too large message, current size is %ld", static_cast<long>(size));
            return CDEV_ERR_TOO_LARGE;
        }
        result = writeMessageLocked(iov, count);
        if (result == -1 && reopenedNetCdev(errno)) result = writeMessageLocked(iov, count);
        if (result == kCopyFailed) return -1;
    }
    RELAY_LOG(RELAY_LOG_INFO, "CDEV send %ld bytes", static_cast<long>(result));
    return result;
}

ssize_t write_cdev_buf(const void* buffer, size_t length) {
    ssize_t result;
    {
        std::lock_guard<std::mutex> writing(writeLock);
        result = deviceWrite(buffer, length);
        if (result < 0 && reopenedNetCdev(errno)) result = deviceWrite(buffer, length);
    }
    RELAY_LOG(RELAY_LOG_INFO, "CDEV send %ld bytes", static_cast<long>(result));
    return result;
}

ssize_t cdev_buf_recv_iov(int fd, io_buf* io) {
    if (io == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    // A datagram that filled the last entry exactly leaves its end mark
    // unread; it belongs to that message, not to the start of this one
    // (which would read as nothing and wait for the next retry).
    remainder.boundary = false;
    size_t count = IOV_MAX_ENTRIES;
    ssize_t length = standIn.load() ? readWholeDatagram(fd, io, &count) : kNotWhole;
    if (length == kNotWhole) length = fd_read_all_data(fd, deviceRead, io, &count);
    io->iov_cnt = count;
    io->total_len = length > 0 ? static_cast<size_t>(length) : 0;
    return length;
}

ssize_t write_packet_to_usb(const packet_node* packet) {
    if (deviceWrite(packet, sizeof *packet) == static_cast<ssize_t>(sizeof *packet)) {
        return static_cast<ssize_t>(packet_u32(packet->header.cut_packet_len));
    }
    const int error = errno;
    if (openReported.load()) {
        RELAY_LOG(RELAY_LOG_ERROR, "send: Failed to write usb, ret: %d, errno: %d g_cdev_fd：%d", -1, error,
                  deviceFd.load());
    }
    if (error == ENOENT || error == EBADF || error == ENODEV) {
        std::unique_lock<std::shared_mutex> hold(fdLock);
        closeDeviceLocked();
    }
    if (deviceFd.load() >= 0) return -1;
    setup_char_device(USB_CDEV_PATH);
    relay_msleep(kReopenPauseMs);
    return -1;
}

ssize_t write_packet_locked(const packet_node* packet) {
    std::lock_guard<std::mutex> writing(writeLock);
    return write_packet_to_usb(packet);
}

ssize_t write_iov_to_usb(const struct iovec* iov, size_t count) {
    if (iov == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    std::lock_guard<std::mutex> writing(writeLock);
    packet_node packet;
    std::memset(&packet, 0, sizeof packet);
    size_t used = 0;
    uint32_t slice = 0;
    ssize_t result = 0;
    for (size_t i = 0; i < count; ++i) {
        const int copied = memcpy_s(packet.data + used, sizeof packet.data - used, iov[i].iov_base, iov[i].iov_len);
        if (copied != BOUND_EOK) {
            RELAY_LOG(RELAY_LOG_ERROR, "Failed to copy memory, ret: %d, errno: %d", copied, errno);
            return -1;
        }
        used += iov[i].iov_len;
        const bool last = i + 1 == count;
        if (sizeof packet.data - used >= PACKET_DATA_SIZE && !last) continue;
        const uint32_t token = count == 1 ? PACKET_TOKEN_ONLY
                               : slice == 0 ? PACKET_TOKEN_FIRST
                               : last       ? PACKET_TOKEN_LAST
                                            : PACKET_TOKEN_MIDDLE;
        packet_set_u32(packet.header.cut_packet_len, static_cast<uint32_t>(used));
        packet_set_u32(packet.header.slice, slice);
        packet_set_u32(packet.header.token, token);
        ssize_t written = -1;
        for (int attempt = 0; attempt < kUsbWriteAttempts; ++attempt) {
            written = write_packet_to_usb(&packet);
            if (written >= 0) break;
            relay_msleep(kUsbRetryMs);
        }
        if (written < 0) return written;
        std::memset(&packet, 0, sizeof packet);
        used = 0;
        ++slice;
        result += written;
    }
    return result;
}

void usb_reassembly_start(usb_reassembly* state) {
    state->prev_token = PACKET_TOKEN_ONLY;
    state->prev_slice = -1;
    state->filled = 0;
    state->total = 0;
    state->prev_stored = false;
}

const packet_node* find_packet_start(const uint8_t* area, size_t length) {
    for (size_t offset = 0; offset < PACKET_MARK_OFFSETS && offset + 1 < length; ++offset) {
        if (area[offset] == 0xFF && area[offset + 1] == 0xFF) {
            return reinterpret_cast<const packet_node*>(area + offset + 2);
        }
    }
    return nullptr;
}

int check_valid_node(usb_reassembly* state, const packet_node* packet) {
    const uint32_t token = packet_u32(packet->header.token);
    const uint32_t slice = packet_u32(packet->header.slice);
    if (packet_u32(packet->header.cut_packet_len) > PACKET_DATA_SIZE) {
        RELAY_LOG(RELAY_LOG_ERROR, "recv: wrong cut_packet_len");
        return -1;
    }
    bool first = state->prev_token == PACKET_TOKEN_LAST || state->prev_token == PACKET_TOKEN_ONLY;
    if (!first && (token == PACKET_TOKEN_FIRST || token == PACKET_TOKEN_ONLY) && slice == 0) {
        // A slice went missing: the partial message is lost, but the new
        // one must not be refused with it (or every later packet would be).
        RELAY_LOG(RELAY_LOG_ERROR, "recv: middle slice: token %u is wrong", token);
        usb_reassembly_start(state);
        first = true;
    }
    if (first) {
        if (token != PACKET_TOKEN_FIRST && token != PACKET_TOKEN_ONLY) {
            RELAY_LOG(RELAY_LOG_ERROR, "recv: first slice: token %u is wrong", token);
            return -1;
        }
        if (slice != 0) {
            RELAY_LOG(RELAY_LOG_ERROR, "recv: first slice: wrong number");
            return -1;
        }
        return 0;
    }
    if (token != PACKET_TOKEN_MIDDLE && token != PACKET_TOKEN_LAST) {
        RELAY_LOG(RELAY_LOG_ERROR, "recv: middle slice: token %u is wrong", token);
        return -1;
    }
    if (static_cast<int64_t>(slice) != state->prev_slice && static_cast<int64_t>(slice) != state->prev_slice + 1) {
        RELAY_LOG(RELAY_LOG_ERROR, "recv: middle slice: wrong number");
        return -1;
    }
    return 0;
}

int fill_slice_into_iov(usb_reassembly* state, io_buf* io, const packet_node* packet) {
    const size_t length = packet_u32(packet->header.cut_packet_len);
    const int64_t slice = packet_u32(packet->header.slice);
    // A slice sent again takes the place of the first copy.
    const bool repeat = slice == state->prev_slice && state->prev_stored && state->filled > 0;
    if (repeat) {
        --state->filled;
        state->total -= io->iov[state->filled].iov_len;
    }
    state->prev_stored = false;
    if (state->filled >= IOV_MAX_ENTRIES || length == 0) return 0;
    const size_t entry = state->filled;
    if (io->data[entry] == nullptr) {
        io->data[entry] = static_cast<char*>(calloc(1, PACKET_DATA_SIZE > io->buf_size ? PACKET_DATA_SIZE : io->buf_size));
        if (io->data[entry] == nullptr) {
            RELAY_LOG(RELAY_LOG_ERROR, "fail to alloc iov_base");
            return -1;
        }
    }
    const size_t room = io->buf_size > PACKET_DATA_SIZE ? io->buf_size : PACKET_DATA_SIZE;
    if (memcpy_s(io->data[entry], room, packet->data, length) != BOUND_EOK) {
        RELAY_LOG(RELAY_LOG_ERROR, "Memory copy failed");
        return -1;
    }
    io->iov[entry].iov_base = io->data[entry];
    io->iov[entry].iov_len = length;
    state->filled = entry + 1;
    state->total += length;
    state->prev_stored = true;
    return 0;
}

int usb_take_area(usb_reassembly* state, io_buf* io, const uint8_t* area, size_t length) {
    const packet_node* packet = find_packet_start(area, length);
    if (packet == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "recv: cannot find node start flag");
        return 0;
    }
    if (check_valid_node(state, packet) != 0) return 0;
    if (fill_slice_into_iov(state, io, packet) != 0) return -1;
    const uint32_t token = packet_u32(packet->header.token);
    state->prev_token = token;
    state->prev_slice = packet_u32(packet->header.slice);
    if (token == PACKET_TOKEN_LAST || token == PACKET_TOKEN_ONLY || state->filled >= IOV_MAX_ENTRIES) {
        io->iov_cnt = state->filled;
        io->total_len = state->total;
        return 1;
    }
    return 0;
}

ssize_t read_iov_from_usb([[maybe_unused]] int fd, io_buf* io) {
    if (io == nullptr) {
        RELAY_LOG(RELAY_LOG_ERROR, "Null pointer error!");
        return -1;
    }
    usb_reassembly state;
    usb_reassembly_start(&state);
    // Room for the mark at offset 9 and a whole packet behind it.
    alignas(8) uint8_t area[USB_READ_SIZE];
    while (!stopping.load()) {
        // The device as it stands: the packet writer may have reopened it.
        const int current = deviceFd.load();
        if (current < 0) return 0;
        // The wait stands for the pause between empty reads; data ends it early.
        if (!waitReadable(current, kUsbReadPauseMs)) continue;
        std::memset(area, 0, sizeof area);
        const ssize_t n = deviceRead(current, area, sizeof area);
        if (n <= 0) {
            relay_msleep(kUsbReadPauseMs);
            continue;
        }
        const int taken = usb_take_area(&state, io, area, static_cast<size_t>(n));
        if (taken < 0) return -1;
        if (taken == 1) return static_cast<ssize_t>(state.total);
    }
    return 0;
}

ssize_t cdev_send_message(const struct iovec* iov, size_t count) {
    return is_usb_mode() ? write_iov_to_usb(iov, count) : write_cdev_iov(iov, count);
}

ssize_t cdev_recv_message(int fd, io_buf* io) {
    return is_usb_mode() ? read_iov_from_usb(fd, io) : cdev_buf_recv_iov(fd, io);
}
