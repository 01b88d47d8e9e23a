/*
 * Feeds the watchdog from one thread: each pass takes the shared settings, opens a fresh device,
 * arms it if the settings changed, sends a keep-alive, closes it and waits in steps. A stop, a
 * disable, a failed request or a standard exception ends the loop, and the thread then disarms the
 * device and clears the running mark in WatchDogResource. settings_ and device_ have no lock,
 * because they belong to the thread that executes run.
 */
#include "lib/Linux/watchdog/WatchDogFeed.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/foundation/log/Log.h"

#include <mutex>
#include <system_error>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

std::string errorText(int error) { return std::system_category().message(error); }

struct Seams {
    std::mutex mutex;
    WatchdogDeviceFactory factory;
    WatchDogFeed::StepSleeper sleeper;
};

Seams& seams() {
    static Seams s;
    return s;
}

// The factory is copied under the lock and called after its release, so a factory may take its
// time or use the seams itself without blocking on this mutex.
std::unique_ptr<WatchdogDevice> makeDevice() {
    WatchdogDeviceFactory factory;
    {
        std::lock_guard lock(seams().mutex);
        factory = seams().factory;
    }
    const std::string path = WatchDogFeed::devicePath();
    return factory ? factory(path) : makeLinuxWatchdogDevice(path);
}

}  // namespace

// These values last only until run makes its first pass, which replaces them with the shared
// settings.
WatchDogFeed::WatchDogFeed(bool enable, int64_t feedTime, int64_t timeOut) {
    settings_.WatchDogEnable = enable;
    settings_.WatchDogFeedTime = feedTime;
    settings_.WatchDogTimeOut = timeOut;
}

WatchDogFeed::~WatchDogFeed() {
    stop();
    join();
}

void WatchDogFeed::start() { thread_ = std::thread([this] { run(); }); }

void WatchDogFeed::stop() { stop_.request(); }

void WatchDogFeed::join() {
    std::lock_guard lock(joinMutex_);
    // The mutex lets several callers join in turn; the later ones find the thread no longer
    // joinable. The identity check keeps the feeder from waiting for itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string WatchDogFeed::devicePath() { return HostPaths::path(WATCHDOG_DEV_NAME); }

void WatchDogFeed::setDeviceFactoryForTest(WatchdogDeviceFactory factory) {
    std::lock_guard lock(seams().mutex);
    seams().factory = std::move(factory);
}

void WatchDogFeed::setStepSleeperForTest(StepSleeper sleeper) {
    std::lock_guard lock(seams().mutex);
    seams().sleeper = std::move(sleeper);
}

bool WatchDogFeed::getWatchDogConf() {
    settings_ = WatchDogResource::takeWatchdogInfo();
    return settings_.watchDogConfHasChange;
}

void WatchDogFeed::run() {
    try {
        // A stop requested before the thread gets here skips the loop, so such a feeder only
        // disarms.
        while (!stop_.requested()) {
            const bool changed = getWatchDogConf();
            if (!settings_.WatchDogEnable) break;
            if (!enableWatchDogFeed(changed)) break;
            if (!waitForNextFeed()) break;
        }
    } catch (const std::exception& e) {
        logger().exception("Failed to feed watchdog, message:%s", e.what());
    }
    disableWatchDogFeed();
    finished_.store(true);
}

bool WatchDogFeed::enableWatchDogFeed(bool changed) {
    // When a request below fails, device_ is kept, and disableWatchDogFeed carries on with it:
    // after a refused keep-alive it disarms through the descriptor that is already open.
    device_ = makeDevice();
    if (const int error = device_->open()) {
        logger().error("Failed to feed watchdog, message:%s", errorText(error));
        return false;
    }
    if (changed) {
        logger().info("The parameters has changed, status:%r, timeout:%r, feed time:%r.", settings_.WatchDogEnable,
                      settings_.WatchDogTimeOut, settings_.WatchDogFeedTime);
        // A driver that refuses the option request is still fed; a refused time-out, in contrast,
        // ends the feeder.
        if (device_->setOptions(true) == 0) logger().info("Watchdog status enable successfully.");
        else logger().info("Not supported watchdog setting options.");
        if (const int error = device_->setTimeout(static_cast<int>(settings_.WatchDogTimeOut))) {
            logger().error("Failed to feed watchdog, message:%s", errorText(error));
            return false;
        }
        logger().info("Set timeout successfully.");
    }
    if (const int error = device_->keepAlive()) {
        logger().error("Failed to feed watchdog, message:%s", errorText(error));
        return false;
    }
    logger().debug("Set WDIOC_KEEPALIVE successfully.");
    closeWatchDogfo();
    return true;
}

bool WatchDogFeed::waitForNextFeed() {
    StepSleeper sleeper;
    {
        std::lock_guard lock(seams().mutex);
        sleeper = seams().sleeper;
    }
    if (!sleeper) sleeper = [](StopSignal& stop, Clock::Duration step) { stop.waitFor(Clock::real(), step); };
    // With a feed time of 5 the feeder sleeps five steps and then returns for the next feed.
    // Settings are looked at before each sleep, so a change is noticed after one step at the
    // latest.
    for (int64_t waited = 0; waited < settings_.WatchDogFeedTime; ++waited) {
        const WatchDogResource::Info shared = WatchDogResource::getWatchdogInfo();
        if (stop_.requested() || !shared.WatchDogEnable) {
            logger().info("Quit watchdog feed.");
            return false;
        }
        // getWatchdogInfo leaves the change flag set, so getWatchDogConf still finds it on the
        // next pass and the device is armed anew.
        if (shared.watchDogConfHasChange) return true;
        sleeper(stop_, STEP);
    }
    return true;
}

void WatchDogFeed::disableWatchDogFeed() {
    try {
        // After a completed feed device_ is empty and the device must be opened again; after a
        // failed one it may still be open.
        if (!device_) device_ = makeDevice();
        if (!device_->isOpen()) {
            if (const int error = device_->open()) throw std::system_error(error, std::system_category());
        }
        logger().info("Watchdog status will be set to disable.");
        if (device_->setOptions(false) == 0) {
            logger().info("Watchdog status had been disabled successfully.");
        } else {
            logger().info("Not supported watchdog setting options, so modify disable method.");
            if (const int error = device_->writeMagicClose()) throw std::system_error(error, std::system_category());
        }
        logger().info("Exit WatchDogFeed.");
        disarmed_.store(true);
    } catch (const std::system_error& e) {
        logger().error("Failed to disable watchdog, message:%s", errorText(e.code().value()));
    } catch (const std::exception&) {
        logger().exception("Failed to disable watchdog.");
    }
    closeWatchDogfo();
    // Cleared only once the device is disarmed and closed, so that a feeder
    // started next never meets this one's disarm.
    WatchDogResource::setFeedThreadStatus(false);
}

void WatchDogFeed::closeWatchDogfo() {
    if (!device_) return;
    if (device_->close() != 0) logger().error("Close watchdog handle failed.");
    // Dropping the object makes the next user build one from the current factory and path.
    device_.reset();
}

}  // namespace kelo::Linux
