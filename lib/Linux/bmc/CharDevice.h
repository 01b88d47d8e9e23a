// The IPMI channel's device operations on Linux: the host-link character
// device, polled with epoll. A path that is a Unix socket is connected as a
// SOCK_SEQPACKET socket instead (one frame per message), which is how a
// stand-in for the host-link driver is reached. Anything else at the path
// (a regular file, a FIFO, a directory, a block device) is refused.
#pragma once

#include "lib/common/bmc/CharDevice.h"

#include <atomic>
#include <sys/epoll.h>
#include <sys/types.h>

namespace kelo::Linux {

class CharDevice : public kelo::CharDevice {
public:
    static constexpr int POLL_FAILURE_LIMIT = 20;
    static constexpr int POLL_TIMEOUT_MS = 1000;
    static constexpr std::chrono::milliseconds POLL_RETRY_INTERVAL{50};
    static constexpr int USB_READ_TRIES = 3;
    static constexpr std::chrono::milliseconds USB_RETRY_INTERVAL{100};

    explicit CharDevice(Clock& clock = Clock::real());
    explicit CharDevice(CharDeviceSettings settings, Clock& clock = Clock::real());
    ~CharDevice() override;

    // Request "send" with the open descriptor and a block of bytes writes the
    // block: [200, "OK"] or [400, "Send data failed"].
    ResultPair getAllInfo(const Value& request, const Value& arg1 = nullptr, const Value& arg2 = nullptr) override;

protected:
    std::optional<int> open(const std::string& path) override;
    bool close(int fd) override;
    std::optional<IpmiFrame> read(int fd) override;
    bool write(int fd, const std::vector<uint8_t>& block) override;
    void interruptWaits() override;

    // Waits until the descriptor has data; false after 20 failed polls in a
    // row (which marks the device for a reopen), a read error or a stop.
    bool waitDataReady(int fd);
    std::optional<IpmiFrame> usb_read(int fd);

    // One epoll wait; the seam through which tests make polls fail.
    virtual int pollOnce(int epfd, epoll_event* events, int maxEvents, int timeoutMs);

private:
    // Logs the refusal of what stands at the path (once per run of them).
    std::optional<int> refuse(const std::string& path, mode_t mode);
    // Marks the device for a reopen.
    void readFailed(int error);

    // Readable until a stop or a kick: wakes the reader's waits at once.
    int wakeFd_ = -1;
    // The last open refused what stands at the path.
    std::atomic<bool> refusing_{false};

    // Waits (bounded) for the descriptor or the wake event; true when the
    // descriptor is readable.
    bool waitReadable(int fd, int timeoutMs);
    void drainWake();
    void makeWakeEvent();
};

}  // namespace kelo::Linux
