// What the engine tests share: clocks of the test's for the engine's
// threads, in-memory send and receive hooks, and probes as a peer slot
// would send them.
#pragma once

#include "native/libmeshprobe/src/Internal.h"
#include "testsupport/SteppedClock.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace meshtest {

using Frame = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kOwnMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// CRC-32 of IEEE 802.3, bit by bit: a second implementation beside the
// library's table.
inline uint32_t crc32Bitwise(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

inline void putCrc(Frame& frame, size_t from) {
    const uint32_t crc = crc32Bitwise(frame.data() + from, frame.size() - 4 - from);
    const size_t at = frame.size() - 4;
    frame[at] = static_cast<uint8_t>(crc >> 24);
    frame[at + 1] = static_cast<uint8_t>(crc >> 16);
    frame[at + 2] = static_cast<uint8_t>(crc >> 8);
    frame[at + 3] = static_cast<uint8_t>(crc);
}

// A probe from slot `from` to slot `to` as read from the VLAN interface
// (untagged), `length` bytes long.
inline Frame peerProbe(uint32_t from, uint32_t to, uint16_t sequence, size_t length = 71, Mac source = kPeerMac) {
    Frame frame(length, 0x55);
    const uint8_t head[] = {0x01, 0x00, 0x58, 0x58, 0x00, static_cast<uint8_t>((from << 4) + to)};
    std::copy(std::begin(head), std::end(head), frame.begin());
    std::copy(source.begin(), source.end(), frame.begin() + 6);
    frame[12] = 0x88;
    frame[13] = 0xDB;
    frame[14] = static_cast<uint8_t>(to);
    frame[15] = static_cast<uint8_t>(from);
    frame[16] = static_cast<uint8_t>(sequence & 0xFF);
    frame[17] = static_cast<uint8_t>(sequence >> 8);
    putCrc(frame, 14);
    return frame;
}

// The in-memory wire of the hooks: what the port sent, what waits for it,
// and an optional answer to each sent frame (a peer sending at our rate).
struct Wire {
    std::mutex mutex;
    std::vector<Frame> sent;
    std::deque<Frame> inbound;
    int failSendNumber = 0;  // the n-th send from now fails, 0: none
    std::function<void(const Frame&)> onSend;

    void reset() {
        std::lock_guard lock(mutex);
        sent.clear();
        inbound.clear();
        failSendNumber = 0;
        onSend = nullptr;
    }
    void push(Frame frame) {
        std::lock_guard lock(mutex);
        inbound.push_back(std::move(frame));
    }
    std::vector<Frame> takeSent() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
};

inline Wire& wire() {
    static Wire instance;
    return instance;
}

inline int memorySend(uint32_t, const uint8_t* frame, uint32_t length) {
    Wire& w = wire();
    std::function<void(const Frame&)> answer;
    Frame copy(frame, frame + length);
    {
        std::lock_guard lock(w.mutex);
        w.sent.push_back(copy);
        if (w.failSendNumber > 0 && --w.failSendNumber == 0) return MESHDETECT_ERR_FAILED;
        answer = w.onSend;
    }
    if (answer) answer(copy);
    return 0;
}

// As the Ethernet hook: one frame per call, its sequence recorded through
// pkt_check, 1 for a probe and 2 for another kind.
inline int memoryReceive(uint32_t port, uint8_t* buffer, uint32_t* length) {
    Wire& w = wire();
    Frame frame;
    {
        std::lock_guard lock(w.mutex);
        if (w.inbound.empty()) return 0;
        frame = std::move(w.inbound.front());
        w.inbound.pop_front();
    }
    std::copy(frame.begin(), frame.end(), buffer);
    if (pkt_check(buffer, static_cast<uint32_t>(frame.size()), port) <= 0) return 2;
    *length = static_cast<uint32_t>(frame.size());
    return 1;
}

// The engine's threads wait until they are told to stop: the test moves the
// time itself and runs the passes (send, receive, detection) on its own
// thread.
class FrozenClock {
public:
    explicit FrozenClock(uint64_t start = 5000000) : now_(start) {
        const MeshprobeTestClock hooks{nowOf, waitOf, this};
        meshprobe_test_set_clock(&hooks);
    }
    ~FrozenClock() { meshprobe_test_set_clock(nullptr); }
    FrozenClock(const FrozenClock&) = delete;
    FrozenClock& operator=(const FrozenClock&) = delete;

    uint64_t now() const { return now_.load(); }
    void set(uint64_t now) { now_.store(now); }

    // True once count engine threads wait.
    bool awaitWaiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ == count; });
    }

private:
    static uint64_t nowOf(void* self) { return static_cast<FrozenClock*>(self)->now(); }
    static void waitOf(void* context, uint64_t, bool (*stopped)(void*), void* stopper) {
        auto* self = static_cast<FrozenClock*>(context);
        std::unique_lock lock(self->mutex_);
        ++self->waiting_;
        self->changed_.notify_all();
        while (!stopped(stopper)) self->changed_.wait_for(lock, std::chrono::milliseconds(1));
        --self->waiting_;
        self->changed_.notify_all();
    }

    std::atomic<uint64_t> now_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
};

// The engine's threads run on a stepped clock: simulated time moves on
// whenever all of them wait.
class SteppedEngineClock {
public:
    SteppedEngineClock() {
        const MeshprobeTestClock hooks{nowOf, waitOf, this};
        meshprobe_test_set_clock(&hooks);
    }
    ~SteppedEngineClock() { meshprobe_test_set_clock(nullptr); }
    SteppedEngineClock(const SteppedEngineClock&) = delete;
    SteppedEngineClock& operator=(const SteppedEngineClock&) = delete;

    uint64_t now() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic().time_since_epoch()).count());
    }

private:
    static uint64_t nowOf(void* self) { return static_cast<SteppedEngineClock*>(self)->now(); }
    static void waitOf(void* context, uint64_t milliseconds, bool (*stopped)(void*), void* stopper) {
        auto* self = static_cast<SteppedEngineClock*>(context);
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        self->clock_.waitFor(lock, never, std::chrono::milliseconds(milliseconds), [&] { return stopped(stopper); });
    }

    kelo::test::SteppedClock clock_;
};

// A port's statistics record; fails the test when it cannot be read.
inline MESHDETECT_STATISTIC_INFO_S statisticsOf(uint32_t port) {
    MESHDETECT_STATISTIC_INFO_S info{};
    EXPECT_EQ(get_statistic_info(port, &info), 0);
    return info;
}

// Waits in real time, up to a generous bound, until the condition holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(60000)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace meshtest
