#include "lib/Linux/bmc/CharDevice.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

std::string errorText(int error) { return std::strerror(error); }

// A write to the stand-in socket that the peer does not take within this
// counts as a failed write, so the writer is never stuck on it.
constexpr timeval SOCKET_SEND_TIMEOUT{1, 0};

std::string_view fileKind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISCHR(mode)) return "another character device";
    return "no device";
}

}  // namespace

CharDevice::CharDevice(Clock& clock) : kelo::CharDevice(clock) { makeWakeEvent(); }

CharDevice::CharDevice(CharDeviceSettings settings, Clock& clock) : kelo::CharDevice(std::move(settings), clock) {
    makeWakeEvent();
}

void CharDevice::makeWakeEvent() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error("eventfd: " + errorText(errno));
}

CharDevice::~CharDevice() {
    shutdown();
    ::close(wakeFd_);
}

std::optional<int> CharDevice::open(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        refusing_ = false;
        return std::nullopt;
    }
    if (S_ISSOCK(st.st_mode)) {
        refusing_ = false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            logger().error("Open char device failed.");
            return std::nullopt;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) ::close(fd);
            logger().error("Open char device failed.");
            return std::nullopt;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &SOCKET_SEND_TIMEOUT, sizeof SOCKET_SEND_TIMEOUT);
        return fd;
    }
    // A file left at the device's path would take the frames and never
    // answer; only the host-link device itself is opened.
    if (!S_ISCHR(st.st_mode)) return refuse(path, st.st_mode);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_EXCL | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        refusing_ = false;
        logger().error("Open char device failed.");
        return std::nullopt;
    }
    // The path may have been replaced between the look and the open.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != st.st_rdev) {
        ::close(fd);
        return refuse(path, opened.st_mode);
    }
    refusing_ = false;
    return fd;
}

std::optional<int> CharDevice::refuse(const std::string& path, mode_t mode) {
    // Once per run of refusals; the open thread tries again at its next turn.
    if (!refusing_.exchange(true)) {
        logger().error(log::unLimitedLog, "Char device path %s is %s, not a character device: refused.", path,
                       fileKind(mode));
    }
    return std::nullopt;
}

bool CharDevice::close(int fd) {
    if (fd < 0) return false;
    if (::close(fd) != 0) {
        logger().error("Close char device failed.");
        return false;
    }
    return true;
}

std::optional<IpmiFrame> CharDevice::read(int fd) {
    if (isUsbMode()) return usb_read(fd);
    if (readError_ || !waitDataReady(fd)) return std::nullopt;
    uint8_t buffer[IPMI_READ_LEN];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        readFailed(errno);
        return std::nullopt;
    }
    return IpmiFrame(buffer, buffer + n);
}

void CharDevice::readFailed(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (reportError()) logger().error("Failed to read char device, %s.", errorText(error));
    // A device that cannot be read is reopened even while writes to it
    // still succeed: they would only feed a peer that never answers.
    readError_ = true;
}

std::optional<IpmiFrame> CharDevice::usb_read(int fd) {
    uint8_t buffer[IPMI_READ_LEN];
    for (int attempt = 0; attempt < USB_READ_TRIES && keepRunning_; ++attempt) {
        // A bounded wait before each read keeps the reader stoppable; nothing
        // within it counts as an empty read.
        if (!waitReadable(fd, POLL_TIMEOUT_MS)) continue;
        ssize_t n;
        do {
            n = ::read(fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n > 0) return IpmiFrame(buffer, buffer + n);
        if (n < 0) {
            readFailed(errno);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

int CharDevice::pollOnce(int epfd, epoll_event* events, int maxEvents, int timeoutMs) {
    int n;
    // A signal landing in the wait says nothing about the device.
    do {
        n = ::epoll_wait(epfd, events, maxEvents, timeoutMs);
    } while (n < 0 && errno == EINTR && keepRunning_);
    return n;
}

bool CharDevice::waitDataReady(int fd) {
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        if (reportError()) logger().error("Failed to read char device, %s.", errorText(errno));
        return false;
    }
    struct EpollCloser {
        int fd;
        ~EpollCloser() { ::close(fd); }
    } closer{epfd};

    epoll_event device{};
    device.events = EPOLLIN | EPOLLRDNORM;
    device.data.fd = fd;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wakeFd_;
    // A descriptor that cannot be polled (EPERM) can never be read.
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &device) != 0) {
        readFailed(errno);
        return false;
    }
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
        if (reportError()) logger().error("Failed to read char device, %s.", errorText(errno));
        return false;
    }

    int failures = 0;
    while (keepRunning_) {
        epoll_event events[2];
        const int n = pollOnce(epfd, events, 2, POLL_TIMEOUT_MS);
        if (n < 0) {
            const int error = errno;
            if (++failures < POLL_FAILURE_LIMIT) {
                if (pauseFor(POLL_RETRY_INTERVAL)) return false;
                continue;
            }
            if (!deviceFdError_) {
                logger().error(stateMarks(), "Char device:%s read error 20 times, stop wait, %s", fd,
                               errorText(error));
                deviceFdError_ = true;
            }
            readError_ = true;
            return false;
        }
        failures = 0;
        if (deviceFdError_) {
            logger().info(log::unLimitedLog, "Char device recovered");
            deviceFdError_ = false;
        }
        bool ready = false;
        for (int i = 0; i < n; ++i) {
            // Any event on the device counts: a hang-up or error is read as
            // such, instead of polling it again at once.
            if (events[i].data.fd == fd) ready = true;
            if (events[i].data.fd == wakeFd_) drainWake();
        }
        if (ready) return true;
        if (readError_) {
            logger().info("A read error occurs, stop wait.");
            return false;
        }
    }
    return false;
}

bool CharDevice::waitReadable(int fd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n;
    do {
        n = ::poll(fds, 2, timeoutMs);
    } while (n < 0 && errno == EINTR && keepRunning_);
    if (n <= 0) return false;
    if (fds[1].revents) drainWake();
    return fds[0].revents != 0;
}

void CharDevice::drainWake() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

void CharDevice::interruptWaits() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool CharDevice::write(int fd, const std::vector<uint8_t>& block) {
    ssize_t n;
    // A socket whose peer has gone must fail the write, not raise SIGPIPE;
    // the device itself takes a plain write.
    do {
        n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, block.data(), block.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int error = errno;
        if (!readError_) logger().error(stateMarks(), "char device disappear. need reopen, %s", errorText(error));
        readError_ = true;
        return false;
    }
    if (static_cast<size_t>(n) != block.size()) {
        logger().error("Write char device failed.");
        return false;
    }
    return true;
}

ResultPair CharDevice::getAllInfo(const Value& request, const Value& arg1, const Value& arg2) {
    if (request.is_string() && request.get_ref<const std::string&>() == "send") {
        // Only a descriptor that this channel holds open can be written to.
        if (!arg1.is_number_integer() || !arg2.is_binary()) return {CommonMethods::ERROR, "invalid parameter."};
        const auto fd = arg1.get<int64_t>();
        if (fd < 0 || fd > INT32_MAX || !isLiveDescriptor(static_cast<int>(fd)))
            return {CommonMethods::ERROR, "invalid parameter."};
        const auto& bytes = arg2.get_binary();
        if (!write(static_cast<int>(fd), std::vector<uint8_t>(bytes.begin(), bytes.end())))
            return {CommonMethods::ERROR, "Send data failed"};
        return {CommonMethods::OK, "OK"};
    }
    return {CommonMethods::NOT_EXIST, kelo::format("no handler for request [%r].", request)};
}

}  // namespace kelo::Linux
