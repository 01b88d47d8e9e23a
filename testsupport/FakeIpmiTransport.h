// A recording stand-in for the IPMI channel: keeps every frame sent, byte
// for byte, and answers from a script (empty answer when none is scripted).
#pragma once

#include "lib/common/foundation/process/IpmiTransport.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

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

// The BMC's answer to a port-mapping request: the mapped address (4 or 16
// bytes) and port; deleteAnswer for the answer to a delete.
inline IpmiFrame portMappingAnswer(const std::vector<uint8_t>& address, uint16_t port, uint8_t completion = 0) {
    IpmiFrame a(28, 0);
    a[0] = 1;
    a[2] = 0xC4;
    a[4] = 0x94;
    a[5] = completion;
    a[6] = 0xE9;
    a[7] = 0x7D;
    a[8] = 0x00;
    a[9] = address.size() == 16 ? 1 : 0;
    for (size_t i = 0; i < address.size() && i < 16; ++i) a[10 + i] = address[i];
    a[26] = static_cast<uint8_t>(port >> 8);
    a[27] = static_cast<uint8_t>(port & 0xFF);
    a[1] = static_cast<uint8_t>(a.size() - 2);
    return a;
}
inline IpmiFrame portMappingDeleteAnswer() { return portMappingAnswer({0, 0, 0, 0}, 0); }

}  // namespace kelo::test
