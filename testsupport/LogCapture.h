// Records what a logger writes while the capture lives, so a test can check
// the system's log texts and levels.
#pragma once

#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

class LogCapture {
public:
    explicit LogCapture(log::Logger& logger = log::commonLogger()) : logger_(logger), sink_(std::make_shared<Sink>()) {
        logger_.addHandler(sink_);
    }
    ~LogCapture() {
        // Detach only this capture's handler; keep any others.
        auto handlers = logger_.handlers();
        logger_.clearHandlers();
        for (auto& h : handlers) {
            if (h != sink_) logger_.addHandler(h);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Record> records() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->records;
    }
    // True when a record at that level contains text.
    bool contains(const std::string& text, log::Level level) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(), [&](const log::Record& r) {
            return r.level == level && r.message.find(text) != std::string::npos;
        });
    }
    bool containsAny(const std::string& text) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(),
                           [&](const log::Record& r) { return r.message.find(text) != std::string::npos; });
    }

    // Records whose message is exactly the text.
    size_t count(const std::string& message) const {
        const auto all = records();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const log::Record& r) { return r.message == message; }));
    }
    // Records whose message contains the text.
    size_t countContaining(const std::string& text) const {
        const auto all = records();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [&](const log::Record& r) { return r.message.find(text) != std::string::npos; }));
    }
    void clear() {
        std::lock_guard lock(sink_->mutex);
        sink_->records.clear();
    }

private:
    struct Sink : log::Handler {
        void handle(const log::Record& record) override {
            std::lock_guard lock(mutex);
            records.push_back(record);
        }
        mutable std::mutex mutex;
        std::vector<log::Record> records;
    };

    log::Logger& logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace kelo::test
