// The engine's own threads at work on a stepped clock, with in-memory hooks
// and peers that answer each probe they get, as a peer sending at the same
// rate would.
#include "native/libmeshprobe/tests/EngineWorld.h"

#include <set>

namespace {

using namespace meshtest;

constexpr uint32_t kPort = 11;

class MeshThreads : public ::testing::Test {
protected:
    void SetUp() override {
        wire().reset();
        set_slot_and_blades(2, 3);
        wire().onSend = [this](const Frame& probe) {
            const uint32_t to = probe[18];
            std::lock_guard lock(peersMutex_);
            if (live_.count(to) == 0) return;
            // Untagged, as the VLAN interface passes it up.
            wire().push(peerProbe(to, 2, ++sequences_[to], probe.size() - 4));
        };
    }
    void TearDown() override {
        stop_work();
        wire().reset();
    }
    void setLive(std::set<uint32_t> slots) {
        std::lock_guard lock(peersMutex_);
        live_ = std::move(slots);
    }
    static bool sound(const MESHDETECT_STATISTIC_INFO_S& info, uint32_t slot) {
        return info.slotReceivePkt[slot] > 0 && info.slotNeedReceivePkt[slot] > 0 && info.linkStatus[slot] == 0 &&
               info.lostPktHalf[slot] == 0;
    }

    SteppedEngineClock clock_;
    std::mutex peersMutex_;
    std::set<uint32_t> live_;
    uint16_t sequences_[MESHDETECT_SLOT_ENTRIES] = {};
};

TEST_F(MeshThreads, APeerThatFallsSilentIsLostAndRecoversWhenItSendsAgain) {
    setLive({1});
    ASSERT_EQ(port_register(kPort, 0, kOwnMac.data(), memorySend, memoryReceive), 0);
    ASSERT_EQ(enable_by_port(kPort), 0);
    MESHDETECT_STATISTIC_INFO_S info{};
    ASSERT_TRUE(eventually([&] { return get_statistic_info(kPort, &info) == 0 && sound(info, 1); }));
    EXPECT_GE(info.slotReceivePkt[1] * 100, info.slotNeedReceivePkt[1] * 80);
    ASSERT_TRUE(eventually([&] { return get_statistic_info(kPort, &info) == 0 && (info.linkStatus[3] & 1) != 0; }));
    EXPECT_EQ(info.slotReceivePkt[3], 0u);
    EXPECT_EQ(info.lostPktHalf[3], 0u);

    setLive({});
    ASSERT_TRUE(eventually([&] { return get_statistic_info(kPort, &info) == 0 && (info.linkStatus[1] & 1) != 0; }));
    const uint64_t lostSeen = clock_.now();
    EXPECT_EQ(info.slotReceivePkt[1], 0u);

    setLive({1});
    ASSERT_TRUE(eventually([&] { return get_statistic_info(kPort, &info) == 0 && sound(info, 1); }));
    // The empty window came at most one window before it was seen, and the
    // link comes back a whole lost clean window after it.
    EXPECT_GE(clock_.now() - lostSeen, 6000u - 2000u);
    EXPECT_GT(info.sendPktCnt, info.recvPktCnt);
}

// Registration, enabling, reading, disabling and ending while the ports'
// threads run (the ThreadSanitizer configuration runs this).
TEST_F(MeshThreads, PortsComeAndGoWhileTheThreadsRun) {
    setLive({1, 3});
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(port_register(kPort, 0, kOwnMac.data(), memorySend, memoryReceive), 0);
        ASSERT_EQ(port_register(kPort + 1, 0, kOwnMac.data(), memorySend, memoryReceive), 0);
        ASSERT_EQ(enable_by_port(kPort), 0);
        ASSERT_EQ(enable_by_port(kPort + 1), 0);
        MESHDETECT_STATISTIC_INFO_S info{};
        ASSERT_TRUE(eventually([&] { return get_statistic_info(kPort + 1, &info) == 0 && info.sendPktCnt > 0; }));
        const MeshDetectSlidePeriodStruct period{100, 1000, 3000, 3600000, 21600000};
        EXPECT_EQ(set_time_config(kPort, &period), 0);
        EXPECT_EQ(disable_by_port(kPort), 0);
        EXPECT_EQ(enable_by_port(kPort), 0);
        ASSERT_TRUE(eventually([&] { return get_statistic_info(kPort, &info) == 0 && info.sendPktCnt > 0; }));
        EXPECT_EQ(port_unregister(kPort), 0);
        EXPECT_EQ(get_statistic_info(kPort + 1, &info), 0);
        stop_work();
        EXPECT_EQ(g_register_portnum, 0u);
    }
}

}  // namespace
