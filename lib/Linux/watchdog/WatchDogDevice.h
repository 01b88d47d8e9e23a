// The watchdog device as the feeder drives it, apart from the feeder's
// logic: open for writing, the driver's option, time-out and keep-alive
// requests, the magic close character, close. The real device serves in
// the agent; tests install a recording stand-in through the factory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelo::Linux {

// The device that the softdog module creates.
inline constexpr std::string_view WATCHDOG_DEV_NAME = "/dev/watchdog";

class WatchdogDevice {
public:
    virtual ~WatchdogDevice() = default;
    // Each answers 0 or the system's error number.
    virtual int open() = 0;
    virtual bool isOpen() const = 0;
    // WDIOC_SETOPTIONS with WDIOS_ENABLECARD (true) or WDIOS_DISABLECARD.
    virtual int setOptions(bool enableCard) = 0;
    // WDIOC_SETTIMEOUT.
    virtual int setTimeout(int seconds) = 0;
    // WDIOC_KEEPALIVE.
    virtual int keepAlive() = 0;
    // Writes the magic close character "V", which disarms drivers that do not
    // take the option request.
    virtual int writeMagicClose() = 0;
    virtual int close() = 0;
};

// Makes the device object for a disk path.
using WatchdogDeviceFactory = std::function<std::unique_ptr<WatchdogDevice>(const std::string& path)>;

// The Linux watchdog interface on the device file. In a test program it
// refuses the real host's /dev/watchdog* (open answers EPERM).
std::unique_ptr<WatchdogDevice> makeLinuxWatchdogDevice(const std::string& path);

}  // namespace kelo::Linux
