/*
 * Drives a watchdog device file through one descriptor, fd_, where -1 means closed. Requests on a
 * closed device answer EBADF, while a repeated open or close answers 0 and does nothing.
 */
#include "lib/Linux/watchdog/WatchDogDevice.h"

#include "lib/Linux/HostGuard/HostGuard.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kelo::Linux {
namespace {

class LinuxWatchdogDevice : public WatchdogDevice {
public:
    explicit LinuxWatchdogDevice(std::string path) : path_(std::move(path)) {}
    ~LinuxWatchdogDevice() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int open() override {
        if (fd_ >= 0) return 0;
        if (HostGuard::refused(path_, {WATCHDOG_DEV_NAME})) return EPERM;
        // O_NOFOLLOW makes a symbolic link at the path fail with ELOOP, and O_CLOEXEC keeps
        // programs the process executes from inheriting the descriptor.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        return fd_ < 0 ? errno : 0;
    }
    bool isOpen() const override { return fd_ >= 0; }

    int setOptions(bool enableCard) override {
        int options = enableCard ? WDIOS_ENABLECARD : WDIOS_DISABLECARD;
        return request(WDIOC_SETOPTIONS, &options);
    }
    int setTimeout(int seconds) override { return request(WDIOC_SETTIMEOUT, &seconds); }
    int keepAlive() override {
        int ignored = 0;
        return request(WDIOC_KEEPALIVE, &ignored);
    }
    int writeMagicClose() override {
        if (fd_ < 0) return EBADF;
        const ssize_t n = ::write(fd_, "V", 1);
        if (n == 1) return 0;
        // A write of zero bytes sets no errno, so it is reported as EIO.
        return n < 0 ? errno : EIO;
    }
    int close() override {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        // Forgotten even when close fails, so the destructor cannot close a number that has since
        // been given to another file.
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int request(unsigned long code, int* value) {
        if (fd_ < 0) return EBADF;
        return ::ioctl(fd_, code, value) == 0 ? 0 : errno;
    }

    std::string path_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<WatchdogDevice> makeLinuxWatchdogDevice(const std::string& path) {
    return std::make_unique<LinuxWatchdogDevice>(path);
}

}  // namespace kelo::Linux
