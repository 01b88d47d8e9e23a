/*
 * Serves an oblo device's image and user data over a Unix stream socket, from a thread that start
 * launches and stop joins. The thread takes one connection at a time and answers its fixed-size
 * requests in order, each with a header and any payload. Both of its waits also watch a stop pipe,
 * whose byte is never read, so a single write ends the inner loop and then the outer one.
 */
#include "sim/oblo/ObloStandIn.h"

#include "native/oblotool/include/oblo_standin.h"
#include "native/oblotool/include/oblotool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace kelo::sim {

namespace {

// False on an error or when the peer closes, even partway through, so a cut request is never acted
// on.
bool readAll(int fd, void* data, size_t length) {
    auto* at = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = recv(fd, at, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const void* data, size_t length) {
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would otherwise end the
        // whole process by default.
        const ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The header carries the payload length, so the client knows how many bytes follow; zero means the
// header stands alone.
bool answer(int fd, int32_t result, uint64_t value, const char* data = nullptr, size_t length = 0) {
    oblo_standin_answer reply{};
    reply.result = result;
    reply.value = value;
    reply.length = static_cast<uint32_t>(length);
    return sendAll(fd, &reply, sizeof reply) && (length == 0 || sendAll(fd, data, length));
}

}  // namespace

ObloStandIn::ObloStandIn(std::string devicePath, ObloRegions regions)
    : path_(std::move(devicePath)), regions_(std::move(regions)) {}

ObloStandIn::~ObloStandIn() { stop(); }

void ObloStandIn::start() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, since the terminating zero needs the last byte.
    if (path_.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        // Saved first, because the closes in stop may overwrite errno.
        const int error = errno;
        stop();
        throw std::system_error(error, std::generic_category(), "oblo stand-in at " + path_);
    }
    thread_ = std::thread([this] { serve(); });
}

void ObloStandIn::stop() {
    if (stopPipe_[1] >= 0) {
        const char mark = 'x';
        (void)!::write(stopPipe_[1], &mark, 1);
    }
    // Joined before the descriptors close, so the thread never polls a closed or reused number.
    // Setting them to -1 makes a repeated stop harmless.
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void ObloStandIn::serve() {
    for (;;) {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[1].revents != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serveConnection(fd);
        ::close(fd);
    }
}

void ObloStandIn::serveConnection(int fd) {
    // Kept per connection, so each new client reads the user data from its start.
    size_t userPosition = 0;
    // A set override changes only the length reported; chunk bounds still follow the real image
    // size.
    const uint64_t imageLength = regions_.imageLength.value_or(regions_.image.size());
    const uint64_t userLength = regions_.userLength.value_or(regions_.user.size());
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[1].revents != 0) return;
        oblo_standin_request request{};
        if (!readAll(fd, &request, sizeof request)) return;
        ++requests_;
        bool sent = false;
        switch (request.op) {
            case OBLO_IOC_IMAGE_LEN:
                sent = answer(fd, 0, imageLength);
                break;
            case OBLO_IOC_USER_LEN:
                sent = answer(fd, 0, userLength);
                break;
            case OBLO_IOC_IMAGE_CHUNK: {
                const bool failing = regions_.failChunkFrom && request.offset >= *regions_.failChunkFrom;
                // The offset is checked before the subtraction, which would wrap otherwise. With a
                // 10-byte image, offset 8 and length 4 exceed the 2 bytes left and give -EINVAL.
                if (failing || request.length > OBLO_CHUNK_SIZE || request.offset > regions_.image.size() ||
                    request.length > regions_.image.size() - request.offset) {
                    sent = answer(fd, failing ? -EIO : -EINVAL, 0);
                } else {
                    sent = answer(fd, 0, 0, regions_.image.data() + request.offset, request.length);
                }
                break;
            }
            case OBLO_STANDIN_READ: {
                const size_t left = regions_.user.size() - userPosition;
                // With 10 bytes, reads of 4 return 4, 4, 2, then 0 with result 0, which marks the
                // end.
                const size_t n = std::min<size_t>(left, request.length);
                sent = answer(fd, 0, 0, regions_.user.data() + userPosition, n);
                userPosition += n;
                break;
            }
            default:
                sent = answer(fd, -ENOTTY, 0);
        }
        if (!sent) return;
    }
}

}  // namespace kelo::sim
