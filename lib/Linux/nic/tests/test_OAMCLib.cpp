// The OAM library binding: loading by path from the install root, quiet
// failure without a library, the codes of a library that lacks the exports,
// and the real library on a veth end in a test namespace discovering the
// OAM peer program on the other end. Every load happens in a child process,
// since a loaded library stays loaded for the process.
#include "lib/Linux/nic/OAMCLib.h"
#include "lib/Linux/nic/tests/LinkWorld.h"
#include "native/liblinkoam/include/linkoam.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <thread>

namespace {

using Binding = kelo::Linux::OAMCLib;
using namespace nictest;

// The binding declares this record itself, beside the declaration in linkoam.h. A difference in
// size stops the build here, before a test could read values at wrong offsets. Equal size would
// not reveal two swapped fields of the same width, so the fields are also named one by one.
static_assert(sizeof(kelo::OAM_DISCOVERY_INFO_S) == sizeof(::OAM_DISCOVERY_INFO_S));
NICTEST_SAME_FIELD(OAM_DISCOVERY_INFO_S, enable_state);
NICTEST_SAME_FIELD(OAM_DISCOVERY_INFO_S, run_state);
NICTEST_SAME_FIELD(OAM_DISCOVERY_INFO_S, work_mode);
NICTEST_SAME_FIELD(OAM_DISCOVERY_INFO_S, send_pkt_interval);
NICTEST_SAME_FIELD(OAM_DISCOVERY_INFO_S, lost_link_time);
NICTEST_SAME_FIELD(OAM_DISCOVERY_INFO_S, discovery_state);
NICTEST_SAME_FIELD(OAM_DISCOVERY_INFO_S, pkt_state);
NICTEST_SAME_FIELD(OAM_DISCOVERY_INFO_S, lost_link_alarm_state);
static_assert(sizeof(kelo::OAM_STATISTIC_INFO_S) == sizeof(::OAM_STATISTIC_INFO_S));
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, send_pkt_cnt);
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, send_short_pkt_cnt);
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, send_middle_pkt_cnt);
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, send_long_pkt_cnt);
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, recv_pkt_cnt);
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, recv_short_pkt_cnt);
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, recv_middle_pkt_cnt);
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, recv_long_pkt_cnt);
NICTEST_SAME_FIELD(OAM_STATISTIC_INFO_S, err_pkt_cnt);

// Every call of the binding with one answer per kind of result.
void expectEveryCall(int code, int timeCode, bool records) {
    // Index 2 stands for no particular port: the callers of this helper have either no library
    // loaded or one without the exports, so no interface is touched.
    EXPECT_EQ(Binding::libLinkOAMRegister(2), code);
    EXPECT_EQ(Binding::libLinkOAMUnregister(2), code);
    // The time setting has its own expected code because it differs from the other calls when the
    // exports are absent.
    EXPECT_EQ(Binding::libLinkOAMSetDiscoveryConfig(2, 200, 1200), timeCode);
    EXPECT_EQ(Binding::libLinkOAMSetDiscoveryActiveMode(2, 1), code);
    EXPECT_EQ(Binding::libLinkOAMEnableDiscovery(2, 1), code);
    // The two reads return an optional, so a failure shows as a missing record and not as a code.
    EXPECT_EQ(Binding::libLinkOAMGetDiscoveryInfo(2).has_value(), records);
    EXPECT_EQ(Binding::libLinkOAMGetStatisticInfo(2).has_value(), records);
}

TEST(OAMCLib, WithoutTheLibraryFileOamIsOffAndEveryCallFailsQuietly) {
    TempInstallRoot root(false);
    // A missing file is no error for the init. Its 200 therefore does not tell whether OAM can be
    // used; only isLoaded() does.
    EXPECT_EQ(Binding::OAMCLibInit(), (ResultPair{200, "OK."}));
    EXPECT_FALSE(Binding::isLoaded());
    expectEveryCall(1, 1, false);
    // The exit answers 200 as well when the init before it loaded nothing.
    EXPECT_EQ(Binding::OAMCLibExit(), (ResultPair{200, "OK."}));
}

TEST(OAMCLib, AFileThatDoesNotLoadFailsTheInitAndLeavesOamOff) {
    TempInstallRoot root(false);
    // The file exists but is no shared object. Unlike a missing file, this turns the init's answer
    // into 400, while the calls afterwards fail with the same codes as without a file.
    root.write("lib64/liblinkoam.so", "not a shared object\n");
    EXPECT_EQ(Binding::OAMCLibInit(), (ResultPair{400, "OAM library init failed."}));
    EXPECT_FALSE(Binding::isLoaded());
    expectEveryCall(1, 1, false);
}

TEST(OAMCLib, ALibraryWithoutTheExportsGivesTheRaisedCodes) {
    TempInstallRoot root(false);
    // A real shared object under the OAM library's name: the load succeeds and only the calls
    // fail. So neither the 200 nor isLoaded() proves that the exports are there.
    installAs(root, "lib64/libagentutil.so", "liblinkoam.so");
    expectPassed(runInChild([] {
        ASSERT_EQ(Binding::OAMCLibInit(), (ResultPair{200, "OK."}));
        EXPECT_TRUE(Binding::isLoaded());
        // The discovery-time call answers 1 where the others answer 127.
        expectEveryCall(127, 1, false);
    }));
}

// The binding on va against the live engine, the peer program on vb.
TEST(OAMCLibLive, DiscoveryAndCountersThroughTheBindingAcrossAVethPair) {
    TempInstallRoot root(false);
    installAs(root, "sim/linkoam/liblinkoam.so", "liblinkoam.so");
    TestNetwork network({TestVeth{"va", "vb"}});
    expectPassed(runInChild([&] {
        ASSERT_EQ(Binding::OAMCLibInit(), (ResultPair{200, "OK."}));
        // A repeated init still answers 200 and differs only in its text, so a caller that looks
        // at the code alone sees success both times.
        ASSERT_EQ(Binding::OAMCLibInit(), (ResultPair{200, "OAM library is already initialized."}));
        inNamespace(network.first(), "va", [&] {
            // Interface indexes belong to a network namespace, so the name has to be looked up
            // inside it. An answer of 0 would mean that there is no such interface.
            const uint32_t va = if_nametoindex("va");
            ASSERT_NE(va, 0u);
            // The library's own codes come through unchanged.
            EXPECT_EQ(Binding::libLinkOAMRegister(va + 1000), OAM_ERR_INVALID);
            EXPECT_FALSE(Binding::libLinkOAMGetDiscoveryInfo(va).has_value()) << "not registered";
            EXPECT_EQ(Binding::libLinkOAMSetDiscoveryConfig(va, 200, 1200), OAM_ERR_NOT_REGISTERED);

            // Registration comes first, since the time setting just above was refused without it.
            // Times and mode follow, and discovery is enabled last.
            ASSERT_EQ(Binding::libLinkOAMRegister(va), 0);
            EXPECT_EQ(Binding::libLinkOAMRegister(va), OAM_ERR_REGISTER);
            // This refused pair must leave no trace: the record read below shows the 100 and 1000
            // of the next call, not 1250 and 3000.
            EXPECT_EQ(Binding::libLinkOAMSetDiscoveryConfig(va, 1250, 3000), OAM_ERR_INVALID);
            ASSERT_EQ(Binding::libLinkOAMSetDiscoveryConfig(va, 100, 1000), 0);
            ASSERT_EQ(Binding::libLinkOAMSetDiscoveryActiveMode(va, 1), 0);
            EXPECT_EQ(Binding::libLinkOAMEnableDiscovery(va, 2), OAM_ERR_INVALID);
            ASSERT_EQ(Binding::libLinkOAMEnableDiscovery(va, 1), 0);

            const auto settled = Binding::libLinkOAMGetDiscoveryInfo(va);
            ASSERT_TRUE(settled.has_value());
            EXPECT_EQ(settled->enable_state, 1u);
            EXPECT_EQ(settled->work_mode, static_cast<uint32_t>(ACTIVE));
            EXPECT_EQ(settled->send_pkt_interval, 100u);
            EXPECT_EQ(settled->lost_link_time, 1000u);

            // The peer is passive because va was made active, and it uses the same times. Its
            // "ready " line is awaited so that the polling below starts with the peer already
            // running.
            NamespaceProgram peer(network.second(), "sim/kelo-oam-peer", {"vb", "passive", "100", "1000"});
            ASSERT_EQ(peer.line().rfind("ready ", 0), 0u);

            std::optional<kelo::OAM_DISCOVERY_INFO_S> discovery;
            // Discovery needs packets in both directions, so the state is polled. The last record
            // stays in the outer variable for the failure text, where -1 means that no record came
            // back.
            EXPECT_TRUE(eventually([&] {
                discovery = Binding::libLinkOAMGetDiscoveryInfo(va);
                return discovery && discovery->discovery_state == SEND_ANY;
            })) << "discovery state " << (discovery ? static_cast<int>(discovery->discovery_state) : -1);

            // Readers on several threads take turns on the one lock.
            std::vector<std::thread> readers;
            std::atomic<int> failed{0};
            // Four threads with 50 rounds of two reads make 400 calls. Failures are counted in an
            // atomic and checked once, after all threads have joined.
            for (int i = 0; i < 4; ++i) {
                readers.emplace_back([&] {
                    for (int n = 0; n < 50; ++n) {
                        if (!Binding::libLinkOAMGetStatisticInfo(va) || !Binding::libLinkOAMGetDiscoveryInfo(va))
                            ++failed;
                    }
                });
            }
            for (auto& reader : readers) reader.join();
            EXPECT_EQ(failed.load(), 0);

            std::optional<kelo::OAM_STATISTIC_INFO_S> counters;
            EXPECT_TRUE(eventually([&] {
                counters = Binding::libLinkOAMGetStatisticInfo(va);
                return counters && counters->send_pkt_cnt > 0 && counters->recv_pkt_cnt > 0;
            }));
            // A timeout above does not end the test, so the record may still be absent here.
            if (counters) {
                // All four numbers come from one returned record, so the total must equal the sum
                // of the three length classes even while packets keep flowing.
                EXPECT_EQ(counters->send_pkt_cnt, counters->send_short_pkt_cnt + counters->send_middle_pkt_cnt +
                                                      counters->send_long_pkt_cnt);
                EXPECT_EQ(counters->err_pkt_cnt, 0u);
            }

            EXPECT_EQ(Binding::libLinkOAMEnableDiscovery(va, 0), 0);
            EXPECT_EQ(Binding::libLinkOAMUnregister(va), 0);
            // The second unregister is an error, not a silent success; only the sign of its code
            // is checked.
            EXPECT_LT(Binding::libLinkOAMUnregister(va), 0);
            EXPECT_FALSE(Binding::libLinkOAMGetDiscoveryInfo(va).has_value());
            EXPECT_FALSE(Binding::libLinkOAMGetStatisticInfo(va).has_value());
        });
    }));
}

}  // namespace
