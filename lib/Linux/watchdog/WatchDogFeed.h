// The feeder thread: keeps the watchdog device alive every feed interval,
// re-arms it when the settings change, and disarms it when it ends. The
// device is opened for every feed and closed without the magic character,
// so the watchdog stays armed between feeds; only the exit path disarms.
#pragma once

#include "lib/Linux/watchdog/WatchDogDevice.h"
#include "lib/Linux/watchdog/WatchDogResource.h"
#include "lib/common/foundation/values/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelo::Linux {

class WatchDogFeed {
public:
    // The feeder wakes once a second to notice changes and stop requests.
    static constexpr std::chrono::seconds STEP{1};

    WatchDogFeed(bool enable, int64_t feedTime, int64_t timeOut);
    // Stops and joins the thread.
    ~WatchDogFeed();
    WatchDogFeed(const WatchDogFeed&) = delete;
    WatchDogFeed& operator=(const WatchDogFeed&) = delete;

    void start();
    // Sets the stop flag; the thread ends at its next step and disarms.
    void stop();
    // Waits for the thread to end.
    void join();
    // True once the exit path has disarmed the device.
    bool disarmed() const { return disarmed_.load(); }
    // True once the thread has done all its work (its exit path included).
    bool finished() const { return finished_.load(); }

    // The thread's body.
    void run();
    // Reads the shared settings, clearing the shared change flag; answers
    // whether it was set.
    bool getWatchDogConf();
    // One feed: open, arm when changed, keep-alive, close. False on failure.
    bool enableWatchDogFeed(bool changed);
    // The exit path: disarm, with the magic character when the driver does
    // not take the option request.
    void disableWatchDogFeed();
    void closeWatchDogfo();

    // The device path: /dev/watchdog below the host's dev root.
    static std::string devicePath();

    // One step of the wait between feeds: up to STEP, ended early by a stop.
    using StepSleeper = std::function<void(StopSignal& stop, Clock::Duration step)>;

    // Test seams: the device stand-in and the step sleeper (none: the real
    // device, and STEP on the real clock).
    static void setDeviceFactoryForTest(WatchdogDeviceFactory factory);
    static void setStepSleeperForTest(StepSleeper sleeper);

private:
    // Waits up to the feed time; false when the thread must end.
    bool waitForNextFeed();

    StopSignal stop_;
    WatchDogResource::Info settings_;
    std::unique_ptr<WatchdogDevice> device_;
    std::atomic<bool> disarmed_{false};
    std::atomic<bool> finished_{false};
    std::mutex joinMutex_;
    std::thread thread_;
};

}  // namespace kelo::Linux
