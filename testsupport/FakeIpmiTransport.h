// A recording stand-in for the IPMI channel: keeps every frame sent, byte
// for byte, and answers from a script (empty answer when none is scripted).
#pragma once

#include "lib/common/foundation/process/IpmiTransport.h"

#include <deque>
#include <functional>
#include <mutex>

namespace kelo::test {

class FakeIpmiTransport : public IpmiTransport {
public:
    using Responder = std::function<IpmiFrame(const IpmiFrame& request)>;

    IpmiFrame sendCmd(IpmiFrame request, const IpmiSendOptions& options = {}) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(request);
        options_.push_back(options);
        if (!answers_.empty()) {
            IpmiFrame answer = std::move(answers_.front());
            answers_.pop_front();
            return answer;
        }
        return responder_ ? responder_(request) : IpmiFrame{};
    }

    // Answers in order, one per request; then the responder, if any.
    void queueAnswer(IpmiFrame answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    void setResponder(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    std::vector<IpmiFrame> sent() const {
        std::lock_guard lock(mutex_);
        return {sent_.begin(), sent_.end()};
    }
    std::vector<IpmiSendOptions> sentOptions() const {
        std::lock_guard lock(mutex_);
        return {options_.begin(), options_.end()};
    }

private:
    mutable std::mutex mutex_;
    std::deque<IpmiFrame> sent_;
    std::deque<IpmiSendOptions> options_;
    std::deque<IpmiFrame> answers_;
    Responder responder_;
};

}  // namespace kelo::test
