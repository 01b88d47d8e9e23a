// A watchdog device stand-in that records every request in order and can be
// told to refuse some of them, so tests see what the feeder did to the
// device without a real one. Install it with
//   WatchDogFeed::setDeviceFactoryForTest(recorder.factory());
#pragma once

#include "lib/Linux/watchdog/WatchDogDevice.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

class WatchdogRecorder : public std::enable_shared_from_this<WatchdogRecorder> {
public:
    // Requests answered with these errors (0: accepted).
    struct Refusals {
        int open = 0;
        int setOptions = 0;
        int setTimeout = 0;
        int keepAlive = 0;
        int magicClose = 0;
        int close = 0;
    };

    Linux::WatchdogDeviceFactory factory() {
        auto self = shared_from_this();
        return [self](const std::string& path) -> std::unique_ptr<Linux::WatchdogDevice> {
            return std::make_unique<Device>(self, path);
        };
    }

    void refuse(Refusals r) {
        std::lock_guard lock(mutex_);
        refusals_ = r;
    }
    // "open /path", "SETOPTIONS ENABLECARD", "SETOPTIONS DISABLECARD",
    // "SETTIMEOUT 20", "KEEPALIVE", "write V", "close"; refused ones end in
    // " refused".
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& e : events_) n += e == event;
        return n;
    }
    // Waits (real time) until the event has been recorded n times.
    bool waitFor(const std::string& event, size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            size_t seen = 0;
            for (const auto& e : events_) seen += e == event;
            return seen >= n;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    class Device : public Linux::WatchdogDevice {
    public:
        Device(std::shared_ptr<WatchdogRecorder> recorder, std::string path)
            : recorder_(std::move(recorder)), path_(std::move(path)) {}
        int open() override {
            const int rc = recorder_->record("open " + path_, &Refusals::open);
            open_ = rc == 0;
            return rc;
        }
        bool isOpen() const override { return open_; }
        int setOptions(bool enableCard) override {
            return recorder_->record(enableCard ? "SETOPTIONS ENABLECARD" : "SETOPTIONS DISABLECARD",
                                     &Refusals::setOptions);
        }
        int setTimeout(int seconds) override {
            return recorder_->record("SETTIMEOUT " + std::to_string(seconds), &Refusals::setTimeout);
        }
        int keepAlive() override { return recorder_->record("KEEPALIVE", &Refusals::keepAlive); }
        int writeMagicClose() override { return recorder_->record("write V", &Refusals::magicClose); }
        int close() override {
            if (!open_) return 0;
            open_ = false;
            return recorder_->record("close", &Refusals::close);
        }

    private:
        std::shared_ptr<WatchdogRecorder> recorder_;
        std::string path_;
        bool open_ = false;
    };

    int record(const std::string& event, int Refusals::*which) {
        int rc = 0;
        {
            std::lock_guard lock(mutex_);
            rc = refusals_.*which;
            events_.push_back(rc ? event + " refused" : event);
        }
        changed_.notify_all();
        return rc;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Refusals refusals_;
    std::vector<std::string> events_;
};

}  // namespace kelo::test
