// The ioctl interposer: linked into test programs (exported, so it wins
// over libc's for the dlopen'ed disk library) and preloaded into their
// children. A v3 SG_IO on a virtual-drive file is answered by the drive's
// model; every other SG_IO (the v4 'Q' header too) fails with ENOTTY without
// reaching the kernel, so no test reaches a real disk; other requests go to
// the kernel unchanged.
#include "sim/vdrive/VirtualDrive.h"

#include <cerrno>
#include <cstdarg>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The whole drive file, read through the caller's own descriptor.
bool readDriveFile(int fd, std::string& content) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 20)) return false;
    content.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int answerSgIo(int fd, void* argument) {
    auto* header = static_cast<sg_io_hdr_t*>(argument);
    if (header == nullptr || header->interface_id != 'S') {
        errno = ENOTTY;
        return -1;
    }
    std::string content;
    const int saved = errno;
    if (!readDriveFile(fd, content)) {
        errno = ENOTTY;
        return -1;
    }
    try {
        const auto drive = kelo::vdrive::VirtualDrive::parse(content);
        if (!drive) {
            errno = ENOTTY;
            return -1;
        }
        errno = saved;
        return drive->answer(*header);
    } catch (...) {
        errno = EIO;  // a fixture member of the wrong type
        return -1;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == SG_IO) return answerSgIo(fd, argument);
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}
