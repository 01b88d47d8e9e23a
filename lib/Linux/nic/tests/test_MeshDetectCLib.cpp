// The mesh probe library binding: loading by path from the install root,
// quiet failure without a library, the codes of a library that lacks the
// exports, and the shipped library on a veth end in a test namespace seeing
// the peer program's slot across the VLAN 4094 stand-in. Every load happens
// in a child process, since a loaded library stays loaded for the process.
#include "lib/Linux/nic/MeshDetectCLib.h"
#include "lib/Linux/nic/tests/LinkWorld.h"
#include "native/libmeshprobe/include/meshprobe.h"

#include <gtest/gtest.h>

#include <net/if.h>

namespace {

using Binding = kelo::Linux::MeshDetectCLib;
using namespace nictest;

static_assert(sizeof(kelo::MESHDETECT_STATISTIC_INFO_S) == sizeof(::MESHDETECT_STATISTIC_INFO_S));
NICTEST_SAME_FIELD(MESHDETECT_STATISTIC_INFO_S, sendPktCnt);
NICTEST_SAME_FIELD(MESHDETECT_STATISTIC_INFO_S, recvPktCnt);
NICTEST_SAME_FIELD(MESHDETECT_STATISTIC_INFO_S, slotReceivePkt);
NICTEST_SAME_FIELD(MESHDETECT_STATISTIC_INFO_S, slotNeedReceivePkt);
NICTEST_SAME_FIELD(MESHDETECT_STATISTIC_INFO_S, linkStatus);
NICTEST_SAME_FIELD(MESHDETECT_STATISTIC_INFO_S, lostPktHalf);
static_assert(sizeof(kelo::MeshDetectSlidePeriodStruct) == sizeof(::MeshDetectSlidePeriodStruct));
NICTEST_SAME_FIELD(MeshDetectSlidePeriodStruct, sendPktInterval);
NICTEST_SAME_FIELD(MeshDetectSlidePeriodStruct, lostDetectTimeWindow);
NICTEST_SAME_FIELD(MeshDetectSlidePeriodStruct, lostCleanTimeWindow);
NICTEST_SAME_FIELD(MeshDetectSlidePeriodStruct, errDetectTimeWindow);
NICTEST_SAME_FIELD(MeshDetectSlidePeriodStruct, errCleanTimeWindow);
static_assert(kelo::MESH_SLOT_ENTRIES == MESHDETECT_SLOT_ENTRIES);

constexpr kelo::MeshDetectSlidePeriodStruct SHORT_PERIODS{50, 300, 600, 3600000, 21600000};

void expectEveryCall(int code, int timeCode, int stopCode) {
    EXPECT_EQ(Binding::registerByLib(2, 0, 1, 2), code);
    EXPECT_EQ(Binding::setConfigByLib(2, SHORT_PERIODS), timeCode);
    EXPECT_EQ(Binding::setEnableByLib(2), code);
    EXPECT_FALSE(Binding::getStatisticInfoByLib(2).has_value());
    EXPECT_EQ(Binding::unregisterByLib(2), code);
    EXPECT_EQ(Binding::stopWorkByLib(), stopCode);
}

TEST(MeshDetectCLib, WithoutTheLibraryFileMeshDetectionIsOffAndEveryCallFailsQuietly) {
    TempInstallRoot root(false);
    EXPECT_EQ(Binding::initCLib(), (ResultPair{200, "OK."}));
    EXPECT_EQ(Binding::getLibHandle(), nullptr);
    expectEveryCall(1, 1, 1);
    EXPECT_EQ(Binding::exitCLib(), (ResultPair{200, "OK."}));
}

TEST(MeshDetectCLib, AFileThatDoesNotLoadIsReportedWithoutFailingTheStart) {
    TempInstallRoot root(false);
    root.write("lib64/libmeshprobe.so", "not a shared object\n");
    EXPECT_EQ(Binding::initCLib(), (ResultPair{200, "MeshDetect library init failed."}));
    EXPECT_EQ(Binding::getLibHandle(), nullptr);
    expectEveryCall(1, 1, 1);
}

TEST(MeshDetectCLib, ALibraryWithoutTheExportsGivesTheRaisedCodes) {
    TempInstallRoot root(false);
    installAs(root, "lib64/libagentutil.so", "libmeshprobe.so");
    expectPassed(runInChild([] {
        ASSERT_EQ(Binding::initCLib(), (ResultPair{200, "OK."}));
        void* first = Binding::getLibHandle();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(Binding::initCLib(), (ResultPair{200, "MeshDetect library is already initialized."}));
        EXPECT_EQ(Binding::getLibHandle(), first);
        // The time-setting call answers 1 where the others answer 127.
        expectEveryCall(127, 1, 127);
    }));
}

// Slot 1 of 2 through the binding on eth2, the peer program as slot 2 on
// the other end; this kernel has no 802.1Q, so "eth2.4094" is the TAP
// stand-in that the relays feed on both ends.
TEST(MeshDetectCLibLive, ASlotSeenThroughTheBindingAcrossAVethPair) {
    TempInstallRoot root(false);
    root.installLibrary("libmeshprobe.so");
    TestNetwork network({TestVeth{"eth2", "eth2"}});
    ASSERT_TRUE(standInVlan(network.first(), "eth2"));
    ASSERT_TRUE(standInVlan(network.second(), "eth2"));
    NamespaceProgram relayHere(network.first(), "bin/kelo-vlan-relay", {"eth2"});
    NamespaceProgram relayThere(network.second(), "bin/kelo-vlan-relay", {"eth2"});
    ASSERT_EQ(relayHere.line(), "ready");
    ASSERT_EQ(relayThere.line(), "ready");
    NamespaceProgram peer(network.second(), "bin/kelo-mesh-peer", {"eth2", "2", "2", "50", "300", "600"});
    ASSERT_EQ(peer.line(), "ready");

    expectPassed(runInChild([&] {
        ASSERT_EQ(Binding::initCLib(), (ResultPair{200, "OK."}));
        inNamespace(network.first(), "eth2", [&] {
            const uint32_t index = if_nametoindex("eth2");
            ASSERT_NE(index, 0u);
            EXPECT_EQ(Binding::registerByLib(index, 0, 0, 2), MESHDETECT_ERR_INVALID) << "slot 0";
            EXPECT_FALSE(Binding::getStatisticInfoByLib(index).has_value()) << "not registered";
            EXPECT_EQ(Binding::setConfigByLib(index, SHORT_PERIODS), MESHDETECT_ERR_NOT_REGISTERED);

            ASSERT_EQ(Binding::registerByLib(index, 0, 1, 2), 0);
            EXPECT_EQ(Binding::registerByLib(index, 0, 1, 2), MESHDETECT_ERR_ENGINE);
            kelo::MeshDetectSlidePeriodStruct tooSlow = SHORT_PERIODS;
            tooSlow.sendPktInterval = 1250;
            EXPECT_EQ(Binding::setConfigByLib(index, tooSlow), MESHDETECT_ERR_INVALID);
            ASSERT_EQ(Binding::setConfigByLib(index, SHORT_PERIODS), 0);
            ASSERT_EQ(Binding::setEnableByLib(index), 0);

            std::optional<kelo::MESHDETECT_STATISTIC_INFO_S> info;
            EXPECT_TRUE(eventually([&] {
                info = Binding::getStatisticInfoByLib(index);
                return info && info->slotReceivePkt[2] > 0 && info->slotNeedReceivePkt[2] > 0 &&
                       info->linkStatus[2] == 0 && info->lostPktHalf[2] == 0;
            }));
            if (info) {
                EXPECT_GT(info->sendPktCnt, 0u);
                EXPECT_GT(info->recvPktCnt, 0u);
            }
            // The peer stops probing: its slot is lost.
            EXPECT_EQ(peer.ask("disable"), "0");
            EXPECT_TRUE(eventually([&] {
                info = Binding::getStatisticInfoByLib(index);
                return info && (info->linkStatus[2] & MESHDETECT_LINK_LOST) != 0;
            }));

            EXPECT_EQ(Binding::unregisterByLib(index), 0);
            EXPECT_FALSE(Binding::getStatisticInfoByLib(index).has_value());
            EXPECT_EQ(Binding::stopWorkByLib(), 0);
        });
    }));
}

}  // namespace
