// The engine of the test build on its manual clock, with ports whose hooks
// pass frames in memory: a test moves the clock on one tick at a time and
// waits for the engine's heart beat that ends the tick.
#pragma once

#include "native/liblinkoam/src/Internal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo::test::oam {

using Frame = std::vector<uint8_t>;

// Ports 1..4 of one wire: what port p sends arrives at its partner (1<->2,
// 3<->4); every sent frame is also recorded. The tests set link and enable
// states and may hold back or alter frames.
struct Wire {
    std::mutex lock;
    std::array<std::deque<Frame>, 5> inbox;
    std::array<std::vector<Frame>, 5> sent;
    std::array<uint32_t, 5> link{1, 1, 1, 1, 1};
    std::array<uint32_t, 5> enable{1, 1, 1, 1, 1};
    std::array<uint32_t, 5> deliver{1, 1, 1, 1, 1};  // false: frames of p are dropped

    static Wire& the() {
        static Wire wire;
        return wire;
    }
    static uint32_t partner(uint32_t port) { return port % 2 == 1 ? port + 1 : port - 1; }

    static int send(uint32_t port, const uint8_t* frame, uint32_t length) {
        Wire& w = the();
        std::lock_guard hold(w.lock);
        Frame copy(frame, frame + length);
        w.sent[port].push_back(copy);
        if (w.deliver[port]) w.inbox[partner(port)].push_back(copy);
        return 0;
    }
    static int receive(uint32_t port, uint8_t* buffer, uint32_t* length) {
        Wire& w = the();
        std::lock_guard hold(w.lock);
        if (w.inbox[port].empty()) return 0;
        const Frame frame = w.inbox[port].front();
        w.inbox[port].pop_front();
        std::copy(frame.begin(), frame.end(), buffer);
        *length = static_cast<uint32_t>(frame.size());
        return 1;
    }
    static int linkState(uint32_t port, uint32_t* state) {
        Wire& w = the();
        std::lock_guard hold(w.lock);
        *state = w.link[port];
        return 0;
    }
    static int enableState(uint32_t port, uint32_t* state) {
        Wire& w = the();
        std::lock_guard hold(w.lock);
        *state = w.enable[port];
        return 0;
    }

    void set(std::array<uint32_t, 5>& what, uint32_t port, uint32_t value) {
        std::lock_guard hold(lock);
        what[port] = value;
    }
    void put(uint32_t port, const Frame& frame) {
        std::lock_guard hold(lock);
        inbox[port].push_back(frame);
    }
    std::vector<Frame> sentBy(uint32_t port) {
        std::lock_guard hold(lock);
        return sent[port];
    }
    void clear() {
        std::lock_guard hold(lock);
        for (auto& q : inbox) q.clear();
        for (auto& s : sent) s.clear();
    }
};

inline std::array<uint8_t, 6> macOf(uint32_t port) { return {0x02, 0x00, 0x5e, 0x10, 0x00, static_cast<uint8_t>(port)}; }

inline std::atomic<uint32_t>& beats() {
    static std::atomic<uint32_t> count{0};
    return count;
}
inline std::atomic<uint32_t>& lastBeatValue() {
    static std::atomic<uint32_t> value{0};
    return value;
}
inline void countBeat(uint32_t value) {
    lastBeatValue() = value;
    ++beats();
}

// Manual clock, no start delay, heart beat counted; the library is stopped
// at the end of each test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        linkoam_test_use_manual_clock();
        linkoam_test_set_start_delay(0);
        Wire::the().clear();
        for (uint32_t p = 0; p < 5; ++p) {
            Wire::the().set(Wire::the().link, p, 1);
            Wire::the().set(Wire::the().enable, p, 1);
            Wire::the().set(Wire::the().deliver, p, 1);
        }
    }
    void TearDown() override { oam_api_stop_work(); }

    static int add(uint32_t port) {
        const auto mac = macOf(port);
        const int result = oam_api_uneth_port_register(port, mac.data(), Wire::send, Wire::receive, Wire::linkState,
                                                       Wire::enableState, nullptr);
        oam_heart_beat_register(countBeat, 7);
        return result;
    }

    // A port set for short runs: 100 ms interval, mode, short debounce, on.
    static void addRunning(uint32_t port, uint32_t mode, uint32_t debounceMs = 1000) {
        ASSERT_EQ(add(port), 0);
        ASSERT_EQ(oam_api_set_discovery_time_config(port, 100, 500), 0);
        ASSERT_EQ(oam_api_set_mode_by_port(port, mode), 0);
        ASSERT_EQ(oam_api_set_port_debounce_timer(port, debounceMs), 0);
        ASSERT_EQ(oam_enable_by_port(port), 0);
    }

    // One engine tick: the clock moves 100 ms on and the tick's heart beat
    // comes.
    static void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            const uint32_t before = beats();
            linkoam_test_advance_clock(100);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (beats() == before) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the engine did not tick";
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    static OAM_DISCOVERY_INFO_S discovery(uint32_t port) {
        OAM_DISCOVERY_INFO_S info{};
        EXPECT_EQ(oam_api_get_discovery_info(port, &info), 0);
        return info;
    }

    // Ticks until the port is in the state; false after `limit` ticks.
    static bool tickUntil(uint32_t port, uint32_t state, int limit = 50) {
        for (int i = 0; i < limit; ++i) {
            if (discovery(port).discovery_state == state) return true;
            tick();
        }
        return discovery(port).discovery_state == state;
    }

    static OAM_PORT_INFO_S* record(uint32_t port) { return oam_get_port_entity(port); }
};

}  // namespace kelo::test::oam
