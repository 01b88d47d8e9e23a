// A stand-in for the request channel: answers each request through a
// function the test sets and records what was sent.
#pragma once

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelo::test {

// One mutex guards both the answer and the record, so a test can change or read them while server
// threads send.
class FakeRedfishChannel : public RedfishChannel {
public:
    using Answer = std::function<Value(const ChannelRequest&)>;

    explicit FakeRedfishChannel(Answer answer = {}) : answer_(std::move(answer)) {}

    Value send(const ChannelRequest& request) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(request);
            // Copied so that it runs after the lock is released: an answer may then call setAnswer
            // or sent on this fake without deadlock. Concurrent requests can run it at the same
            // time, so it must guard state of its own.
            answer = answer_;
        }
        // Without an answer the request fails like a lost connection, yet it is already recorded.
        if (!answer) throw ChannelFailure("Connect server failed.");
        return answer(request);
    }

    void setAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    std::vector<ChannelRequest> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    size_t count(const std::string& method) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const ChannelRequest& r : sent_) n += r.method == method ? 1 : 0;
        return n;
    }
    // Forgets the requests only; the answer stays set.
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

    // Installs a fresh fake as the process's channel and clears the
    // server's caches; undone when the guard ends.
    class Installed {
    public:
        explicit Installed(Answer answer = {}) : channel_(std::make_shared<FakeRedfishChannel>(std::move(answer))) {
            RedfishGlobals::resetCachesForTest();
            setRedfishChannel(channel_);
        }
        // The channel is taken out before the caches are cleared, so nothing learned from this
        // fake stays for the next test.
        ~Installed() {
            setRedfishChannel(nullptr);
            RedfishGlobals::resetCachesForTest();
        }
        // A copy's end would uninstall the channel while the first guard still counts on it.
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
        FakeRedfishChannel& operator*() const { return *channel_; }
        FakeRedfishChannel* operator->() const { return channel_.get(); }

    private:
        std::shared_ptr<FakeRedfishChannel> channel_;
    };

private:
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<ChannelRequest> sent_;
};

}  // namespace kelo::test
