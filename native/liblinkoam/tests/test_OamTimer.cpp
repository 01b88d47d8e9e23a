// The engine thread tick by tick on its manual clock: discovery between two
// ports of one engine, the send schedule, the debounce pause and the three
// supervisions.
#include "native/liblinkoam/tests/OamWorld.h"

namespace {

using kelo::test::oam::beats;
using kelo::test::oam::EngineTest;
using kelo::test::oam::Frame;
using kelo::test::oam::Wire;

constexpr uint32_t kSendAny = SEND_ANY;

class OamEngine : public EngineTest {
protected:
    // Ports 1 (active) and 2 (passive) discovered each other and their
    // debounce pause of `debounceMs` has ended.
    void establishedPair(uint32_t debounceMs = 300) {
        addRunning(1, ACTIVE, debounceMs);
        addRunning(2, PASSIVE, debounceMs);
        ASSERT_TRUE(tickUntil(1, kSendAny));
        ASSERT_TRUE(tickUntil(2, kSendAny));
        for (int i = 0; i < 50 && (discovery(1).run_state == PAUSE || discovery(2).run_state == PAUSE); ++i) tick();
        ASSERT_EQ(discovery(1).run_state, static_cast<uint32_t>(RUNNING));
        ASSERT_EQ(discovery(2).run_state, static_cast<uint32_t>(RUNNING));
    }
    // No frames either way from now on, none still on the way.
    static void cut() {
        Wire& w = Wire::the();
        w.set(w.deliver, 1, 0);
        w.set(w.deliver, 2, 0);
        std::lock_guard hold(w.lock);
        for (auto& queue : w.inbox) queue.clear();
    }
};

TEST_F(OamEngine, NothingHappensBeforeTheStartDelayEnds) {
    linkoam_test_set_start_delay(1000);
    addRunning(1, ACTIVE);
    for (int i = 0; i < 9; ++i) linkoam_test_advance_clock(100);
    // The engine sees the clock at 900 ms: no tick, nothing sent. Give it
    // real time to show a wrong tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(beats().load(), 0u);
    EXPECT_TRUE(Wire::the().sentBy(1).empty());
    linkoam_test_advance_clock(100);  // the delay is over; the first tick comes 100 ms later
    tick();
    EXPECT_EQ(beats().load(), 1u);
    EXPECT_EQ(Wire::the().sentBy(1).size(), 1u);
}

TEST_F(OamEngine, TwoPortsDiscoverEachOtherDuringTheDebouncePause) {
    addRunning(1, ACTIVE, 5000);
    addRunning(2, ACTIVE, 5000);
    ASSERT_TRUE(tickUntil(1, kSendAny, 20));
    ASSERT_TRUE(tickUntil(2, kSendAny, 5));
    for (uint32_t port : {1u, 2u}) {
        const OAM_DISCOVERY_INFO_S d = discovery(port);
        EXPECT_EQ(d.run_state, static_cast<uint32_t>(PAUSE)) << "discovery runs while supervision waits";
        EXPECT_EQ(d.pkt_state, 3u);
        EXPECT_EQ(d.lost_link_alarm_state, 0u);
        OAM_STATISTIC_INFO_S s{};
        ASSERT_EQ(oam_api_get_statistic_info(port, &s), 0);
        EXPECT_GE(s.send_pkt_cnt, 2u);
        EXPECT_GE(s.recv_pkt_cnt, 2u);
        EXPECT_EQ(record(port)->peer_protocol, 0);
    }
    // Established both ways: the local flags say Local Stable and the far
    // end's view is one of the two remote bits.
    EXPECT_EQ(record(1)->local_flags & 0x78, 0x50);
    EXPECT_EQ(record(2)->local_flags & 0x78, 0x50);
    tick(5);
    EXPECT_EQ(discovery(1).discovery_state, kSendAny);
    EXPECT_EQ(discovery(2).discovery_state, kSendAny);
}

TEST_F(OamEngine, ActivePortsShareTheSendPeriodByListPosition) {
    for (uint32_t port : {1u, 2u, 3u}) {
        ASSERT_EQ(add(port), 0);
        ASSERT_EQ(oam_api_set_mode_by_port(port, ACTIVE), 0);
        ASSERT_EQ(oam_enable_by_port(port), 0);
        Wire::the().set(Wire::the().deliver, port, 0);  // stay in ACTIVE_SEND_LOCAL
    }
    std::array<size_t, 4> before{};
    for (int i = 0; i < 8; ++i) {
        tick();
        const uint64_t base = g_gull_oam_time_base;
        for (uint32_t port : {1u, 2u, 3u}) {
            const size_t now = Wire::the().sentBy(port).size();
            const bool sends = (port == 2) == (base % 2 == 1);
            EXPECT_EQ(now - before[port], sends ? 1u : 0u) << "port " << port << " at time base " << base;
            before[port] = now;
        }
    }
}

// An interval above one second must not leave the send budget without
// refills: the port goes on sending after its first ten PDUs.
TEST_F(OamEngine, LongIntervalsKeepTheBudgetRefilled) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(oam_api_set_discovery_time_config(1, 1200, 3000), 0);
    ASSERT_EQ(oam_api_set_mode_by_port(1, ACTIVE), 0);
    ASSERT_EQ(oam_enable_by_port(1), 0);
    Wire::the().set(Wire::the().deliver, 1, 0);
    tick(12 * 14);
    EXPECT_EQ(Wire::the().sentBy(1).size(), 14u) << "one PDU every twelfth tick";
}

TEST_F(OamEngine, LostLinkRestartsActiveAndSilencesPassive) {
    ASSERT_NO_FATAL_FAILURE(establishedPair());
    cut();
    tick(7);  // lost-link time 500 ms
    const OAM_DISCOVERY_INFO_S active = discovery(1);
    EXPECT_EQ(active.lost_link_alarm_state, 1u);
    EXPECT_EQ(active.discovery_state, static_cast<uint32_t>(ACTIVE_SEND_LOCAL));
    EXPECT_EQ(active.pkt_state, 2u);
    const OAM_DISCOVERY_INFO_S passive = discovery(2);
    EXPECT_EQ(passive.lost_link_alarm_state, 1u);
    EXPECT_EQ(passive.discovery_state, static_cast<uint32_t>(PASSIVE_WAIT));
    EXPECT_EQ(passive.pkt_state, 0u);
    const size_t passiveSent = Wire::the().sentBy(2).size();
    const size_t activeSent = Wire::the().sentBy(1).size();
    tick(4);
    EXPECT_EQ(Wire::the().sentBy(2).size(), passiveSent) << "a passive port waits for a frame";
    EXPECT_GT(Wire::the().sentBy(1).size(), activeSent);

    // Frames again: both find each other and the alarm clears.
    Wire::the().set(Wire::the().deliver, 1, 1);
    Wire::the().set(Wire::the().deliver, 2, 1);
    ASSERT_TRUE(tickUntil(1, kSendAny));
    ASSERT_TRUE(tickUntil(2, kSendAny));
    EXPECT_EQ(discovery(1).lost_link_alarm_state, 0u);
}

// One valid OAMPDU and then silence: whatever state it moved the port to,
// discovery starts again once the lost-link time has passed since the tick
// that took the frame in (500 ms: four more ticks keep the state, the fifth
// restarts; the frame waited at most one tick before it), pause or not,
// without the alarm that belongs to an established link. A frame with a
// broken Local TLV meanwhile does not count as heard.
TEST_F(OamEngine, OneFrameThenSilenceRestartsDiscoveryAfterTheLostLinkTime) {
    // The partner's frames, made by port 4 (never enabled), so they carry
    // its MAC.
    ASSERT_EQ(add(4), 0);
    ASSERT_EQ(oam_mutex_operate(OAM_MUTEX_LOCK, 0), 0);
    record(4)->discovery.discovery_state = ACTIVE_SEND_LOCAL;
    ASSERT_EQ(oam_send_info_oam_pdu(record(4)), 0);
    ASSERT_EQ(oam_mutex_operate(OAM_MUTEX_UNLOCK, 0), 0);
    const Frame good = Wire::the().sentBy(4).at(0);
    Frame unsatisfying = good;
    unsatisfying[18 + 5] = 4;  // the partner's state byte differs
    Frame broken = good;
    broken[19] = 0;

    const struct {
        const char* name;
        uint32_t mode;
        const Frame& frame;
        uint32_t heard;      // the state the frame leads to
        uint32_t start;      // the state discovery starts again from
        uint32_t pktState;   // of the start state after the time-out
        bool brokenMeanwhile;
    } rows[] = {
        {"active, satisfied", ACTIVE, good, SEND_LOCAL_REMOTE_OK, ACTIVE_SEND_LOCAL, 2, false},
        {"active, unsatisfied", ACTIVE, unsatisfying, SEND_LOCAL_REMOTE, ACTIVE_SEND_LOCAL, 2, false},
        {"passive, satisfied", PASSIVE, good, SEND_LOCAL_REMOTE_OK, PASSIVE_WAIT, 0, false},
        {"active, a broken frame meanwhile", ACTIVE, good, SEND_LOCAL_REMOTE_OK, ACTIVE_SEND_LOCAL, 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        addRunning(1, row.mode, 60000);  // the debounce pause lasts the whole row
        tick();                          // link up
        ASSERT_EQ(discovery(1).discovery_state, row.start);
        Wire::the().put(1, row.frame);
        tick();
        ASSERT_EQ(discovery(1).discovery_state, row.heard);
        for (int i = 0; i < 4; ++i) {
            if (row.brokenMeanwhile && i == 2) Wire::the().put(1, broken);
            tick();
            ASSERT_EQ(discovery(1).discovery_state, row.heard) << "tick " << i + 1 << " after the frame";
        }
        tick();
        const OAM_DISCOVERY_INFO_S d = discovery(1);
        EXPECT_EQ(d.discovery_state, row.start);
        EXPECT_EQ(d.pkt_state, row.pktState);
        EXPECT_EQ(d.run_state, static_cast<uint32_t>(PAUSE));
        EXPECT_EQ(d.lost_link_alarm_state, 0u);
        EXPECT_EQ(record(1)->local_flags & 0x78, 0x78);
        ASSERT_EQ(oam_port_unregister(1), 0);
    }
}

TEST_F(OamEngine, LinkDownFaultsAndClearsAlarms) {
    ASSERT_NO_FATAL_FAILURE(establishedPair());
    record(2)->err_pkt.alarm_state = 1;
    record(2)->lost_pkt.alarm_state = 1;
    Wire::the().set(Wire::the().link, 2, 0);
    tick(3);  // one link poll period
    const OAM_DISCOVERY_INFO_S d = discovery(2);
    EXPECT_EQ(d.discovery_state, static_cast<uint32_t>(FAULT));
    EXPECT_EQ(d.pkt_state, 1u);
    EXPECT_EQ(d.lost_link_alarm_state, 0u);
    EXPECT_EQ(record(2)->err_pkt.alarm_state.load(), 0u);
    EXPECT_EQ(record(2)->lost_pkt.alarm_state.load(), 0u);
    EXPECT_EQ(record(2)->lost_link_armed, 0u);
    // A faulted port sends nothing and what arrives is dropped.
    const size_t sent = Wire::the().sentBy(2).size();
    tick(3);
    EXPECT_EQ(Wire::the().sentBy(2).size(), sent);
    EXPECT_EQ(discovery(2).discovery_state, static_cast<uint32_t>(FAULT));
    // Up again: a new pause, then discovery.
    Wire::the().set(Wire::the().link, 2, 1);
    ASSERT_TRUE(tickUntil(2, kSendAny));
}

TEST_F(OamEngine, ABlinkBetweenTwoLinkPollsIsNotSeen) {
    ASSERT_NO_FATAL_FAILURE(establishedPair());
    for (int i = 0; i < 3 && record(1)->link_poll_countdown != 2; ++i) tick();
    ASSERT_EQ(record(1)->link_poll_countdown, 2u);
    Wire::the().set(Wire::the().link, 1, 0);
    tick();
    Wire::the().set(Wire::the().link, 1, 1);
    tick(2);
    EXPECT_EQ(discovery(1).discovery_state, kSendAny);
    EXPECT_EQ(discovery(1).run_state, static_cast<uint32_t>(RUNNING));
}

TEST_F(OamEngine, LostPacketWindows) {
    ASSERT_NO_FATAL_FAILURE(establishedPair());
    cut();
    ASSERT_EQ(oam_api_set_discovery_time_config(1, 100, 60000), 0);  // no lost-link timeout meanwhile
    ASSERT_EQ(oam_api_set_lost_pkt_config(1, 50, 80, 100, 300), 0);   // a window per tick, three to recover
    ASSERT_EQ(oam_api_set_lost_pkt_detect_enable_by_port(1, 1), 0);
    record(1)->lost_link_countdown = 600;
    record(1)->lost_window_countdown = 1;
    record(1)->lost_recovery_countdown = 3;
    struct Window {
        uint32_t counts[3];
        uint32_t percents[3];  // after the window
        uint32_t alarm;
    };
    const std::vector<Window> windows = {
        {{4, 3, 3}, {100, 75, 75}, 0},   // ten frames, none below half of the largest
        {{5, 2, 2}, {100, 75, 75}, 0},   // nine frames: not evaluated
        {{10, 2, 2}, {100, 20, 20}, 1},  // raises; recovery restarts at 3
        {{4, 4, 4}, {100, 100, 100}, 1},
        {{3, 3, 3}, {100, 100, 100}, 1},  // nine frames do not advance recovery
        {{4, 4, 4}, {100, 100, 100}, 1},
        {{4, 4, 4}, {100, 100, 100}, 0},  // third good window: recovered
    };
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        OAM_PORT_INFO_S* p = record(1);
        p->lost_pkt.short_pkt_cnt = w.counts[0];
        p->lost_pkt.middle_pkt_cnt = w.counts[1];
        p->lost_pkt.long_pkt_cnt = w.counts[2];
        tick();
        OAM_LOST_PKT_INFO_S info{};
        ASSERT_EQ(oam_api_get_lost_pkt_info(1, &info), 0);
        EXPECT_EQ(info.short_pkt_percent, w.percents[0]) << "window " << i;
        EXPECT_EQ(info.middle_pkt_percent, w.percents[1]) << "window " << i;
        EXPECT_EQ(info.long_pkt_percent, w.percents[2]) << "window " << i;
        EXPECT_EQ(info.alarm_state, w.alarm) << "window " << i;
        EXPECT_EQ(info.short_pkt_cnt + info.middle_pkt_cnt + info.long_pkt_cnt, 0u) << "window " << i;
    }
}

TEST_F(OamEngine, ErrorPacketWindows) {
    ASSERT_NO_FATAL_FAILURE(establishedPair());
    cut();
    ASSERT_EQ(oam_api_set_discovery_time_config(1, 100, 60000), 0);
    ASSERT_EQ(oam_api_set_err_pkt_config(1, 2, 300, 500), 0);  // windows of 3 ticks, 5 to clean
    ASSERT_EQ(oam_api_set_err_pkt_detect_enable_by_port(1, 1), 0);
    OAM_PORT_INFO_S* p = record(1);
    p->lost_link_countdown = 600;
    p->err_window_countdown = 3;
    p->err_clean_countdown = 5;
    const auto alarm = [] {
        OAM_ERR_PKT_INFO_S info{};
        EXPECT_EQ(oam_api_get_err_pkt_info(1, &info), 0);
        return info.alarm_state;
    };
    // One error packet in each of five windows: never an alarm.
    for (int window = 0; window < 5; ++window) {
        p->err_window_count += 1;
        tick(3);
        EXPECT_EQ(alarm(), 0u) << "window " << window;
    }
    // Two within one window do.
    p->err_window_count += 2;
    tick();
    EXPECT_EQ(alarm(), 1u);
    // An error during the clean window restarts it; a whole clean window
    // without one clears the alarm.
    tick(2);
    p->err_window_count += 1;
    tick(5);
    EXPECT_EQ(alarm(), 1u);
    tick(1);
    EXPECT_EQ(alarm(), 0u);
}

TEST_F(OamEngine, StoppingAfterThePauseSilencesThePort) {
    addRunning(1, ACTIVE, 300);
    tick();  // link up: a pause of three ticks
    ASSERT_EQ(oam_api_set_port_run_state(1, 2, 0), 0);
    EXPECT_EQ(discovery(1).run_state, static_cast<uint32_t>(PAUSE)) << "the target waits for the pause";
    tick(2);
    EXPECT_EQ(discovery(1).run_state, static_cast<uint32_t>(STOPPING));
    const size_t sent = Wire::the().sentBy(1).size();
    EXPECT_GT(sent, 0u);
    tick(3);
    EXPECT_EQ(Wire::the().sentBy(1).size(), sent);
    EXPECT_EQ(kelo::test::oam::lastBeatValue().load(), 7u);
}

// Registration, enabling, disabling, unregistration and stopping while the
// engine ticks as fast as it can.
TEST_F(OamEngine, LifecycleCyclesAgainstTheRunningEngine) {
    std::atomic<bool> done{false};
    std::thread clock([&] {
        while (!done) {
            linkoam_test_advance_clock(100);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int cycle = 0; cycle < 5; ++cycle) {
        for (uint32_t port : {1u, 2u}) {
            ASSERT_EQ(add(port), 0);
            ASSERT_EQ(oam_api_set_discovery_time_config(port, 100, 500), 0);
            ASSERT_EQ(oam_api_set_mode_by_port(port, ACTIVE), 0);
            ASSERT_EQ(oam_api_set_port_debounce_timer(port, 200), 0);
            ASSERT_EQ(oam_enable_by_port(port), 0);
        }
        const uint32_t start = beats();
        for (int i = 0; i < 20000 && beats() - start < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        OAM_STATISTIC_INFO_S s{};
        EXPECT_EQ(oam_api_get_statistic_info(1, &s), 0);
        ASSERT_EQ(oam_disable_by_port(1), 0);
        ASSERT_EQ(oam_port_unregister(1), 0);
        if (cycle % 2 == 0) {
            ASSERT_EQ(oam_port_unregister(2), 0);
        }
        oam_api_stop_work();
        EXPECT_EQ(oam_get_port_entity(2), nullptr);
        EXPECT_EQ(g_oam_pthread_check_s.thread_valid.load(), OAM_NO_THREAD);
    }
    done = true;
    clock.join();
}

}  // namespace
