/* Transport of the black-box device: the driver's ioctls and reads, or the
 * message exchange with a stand-in listening on a Unix socket at the path. */
#define _GNU_SOURCE
#include "native/oblotool/include/oblo_standin.h"
#include "native/oblotool/include/oblotool.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* Gives callers one set of calls for both transports: oblo_device_open looks at the path once and
   records the kind in is_socket, and the length, chunk and read calls branch on it. On a socket,
   exchange sends a fixed-size request, then reads a fixed-size answer and the payload it
   announces, so one exchange must end before the next starts on the same device. The caller opens
   the device first and closes it after use. */
static int connect_standin(const char* path) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    /* The terminator has to fit too, so a path exactly as long as sun_path is already refused. */
    if (strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path, strlen(path) + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
        /* close may change errno, so the reason connect failed is kept across it. */
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int oblo_device_open(oblo_device* device, const char* path, int readWrite) {
    struct stat st;
    device->fd = -1;
    device->is_socket = 0;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        device->is_socket = 1;
        device->fd = connect_standin(path);
    } else {
        device->fd = open(path, (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
    }
    return device->fd < 0 ? -1 : 0;
}

void oblo_device_close(oblo_device* device) {
    if (device->fd >= 0) close(device->fd);
    /* Makes a second close, or one after a failed open, do nothing. */
    device->fd = -1;
}

static int send_all(int fd, const void* data, size_t length) {
    const char* at = data;
    while (length > 0) {
        /* MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would
           end the program. */
        const ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        at += n;
        length -= (size_t)n;
    }
    return 0;
}

static int receive_all(int fd, void* data, size_t length) {
    char* at = data;
    while (length > 0) {
        const ssize_t n = recv(fd, at, length, 0);
        if (n < 0 && errno == EINTR) continue;
        /* recv returns 0 when the peer has closed and leaves errno alone, so a reason is set
           before the common failure return. */
        if (n == 0) errno = ECONNRESET;
        if (n <= 0) return -1;
        at += n;
        length -= (size_t)n;
    }
    return 0;
}

/* One exchange; the answer's bytes go to buffer, at most room of them.
 * Returns the bytes received, or -1 with errno. */
static long exchange(oblo_device* device, uint32_t op, uint64_t offset, uint32_t length, uint64_t* value,
                     void* buffer, size_t room) {
    oblo_standin_request request;
    oblo_standin_answer answer;
    memset(&request, 0, sizeof request);
    request.op = op;
    request.length = length;
    request.offset = offset;
    if (send_all(device->fd, &request, sizeof request) != 0) return -1;
    if (receive_all(device->fd, &answer, sizeof answer) != 0) return -1;
    if (answer.length > room) {
        /* An answer longer than asked for would not fit the caller's buffer. */
        errno = EPROTO;
        return -1;
    }
    /* The payload is read before the result is judged, so a refused command still leaves the
       stream at the start of the next answer. */
    if (answer.length > 0 && receive_all(device->fd, buffer, answer.length) != 0) return -1;
    if (answer.result < 0) {
        errno = -answer.result;
        return -1;
    }
    if (value != NULL) *value = answer.value;
    return (long)answer.length;
}

static int length_query(oblo_device* device, unsigned long command, uint64_t* length) {
    if (device->is_socket) return exchange(device, (uint32_t)command, 0, 0, length, NULL, 0) < 0 ? -1 : 0;
    return ioctl(device->fd, command, length) < 0 ? -1 : 0;
}

int oblo_device_image_len(oblo_device* device, uint64_t* length) {
    return length_query(device, OBLO_IOC_IMAGE_LEN, length);
}

int oblo_device_user_len(oblo_device* device, uint64_t* length) {
    return length_query(device, OBLO_IOC_USER_LEN, length);
}

int oblo_device_chunk(oblo_device* device, oblo_chunk* chunk) {
    if (!device->is_socket) return ioctl(device->fd, OBLO_IOC_IMAGE_CHUNK, chunk) < 0 ? -1 : 0;
    void* buffer = (void*)(uintptr_t)chunk->buffer;
    const long n = exchange(device, OBLO_IOC_IMAGE_CHUNK, chunk->offset, chunk->length, NULL, buffer, chunk->length);
    if (n < 0) return -1;
    /* The caller saves chunk->length bytes of the buffer, so a shorter answer must fail or old
       buffer content would reach the file. */
    if ((uint32_t)n != chunk->length) {
        errno = EIO;
        return -1;
    }
    return 0;
}

long oblo_device_read(oblo_device* device, void* buffer, size_t length) {
    if (device->is_socket) {
        /* The request's length has 32 bits: without the cap 4294967296 would be sent as 0. */
        if (length > UINT32_MAX) length = UINT32_MAX;
        return exchange(device, OBLO_STANDIN_READ, 0, (uint32_t)length, NULL, buffer, length);
    }
    ssize_t n;
    do {
        n = read(device->fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return (long)n;
}
