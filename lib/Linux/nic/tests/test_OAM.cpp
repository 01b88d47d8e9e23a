// OAM on one port through the real library (its quick-start build) on a
// veth end in a test namespace: the four calls of a port's start with the
// configuration's values, a send interval the library refuses, and the STOP
// that unregisters every running port once.
#include "lib/Linux/nic/OAM.h"
#include "lib/Linux/nic/OAMCLib.h"
#include "lib/Linux/nic/tests/LinkWorld.h"
#include "lib/common/nic/OAMCfg.h"

#include <gtest/gtest.h>

#include <net/if.h>

namespace {

using namespace nictest;
using kelo::OAMCfg;
using Binding = kelo::Linux::OAMCLib;

Value config(bool passive, int interval, int lostLink) {
    return Value{{"Enable", true},
                 {"EthernetInterfaceList", "va, vc"},
                 {"PassiveMode", passive},
                 {"SendPktIntervalMS", interval},
                 {"LostLinkTimeMS", lostLink}};
}

TEST(OAMPort, APortStartsWithTheConfiguredValuesAndTheStopUnregistersEachRunningPortOnce) {
    TempInstallRoot root(false);
    nictest::installAs(root, "sim/linkoam/liblinkoam.so", "liblinkoam.so");
    TestNetwork network({TestVeth{"va", "vb"}, TestVeth{"vc", "vd"}});
    expectPassed(runInChild([&] {
        ASSERT_EQ(Binding::OAMCLibInit().code, 200);
        ASSERT_TRUE(Binding::isLoaded());
        inNamespace(network.first(), "va", [&] {
            const uint32_t va = if_nametoindex("va");
            const uint32_t vc = if_nametoindex("vc");
            kelo::Linux::OAM port;
            port.startOAMByPort(va, config(false, 100, 1000));
            // 1250 ms is beyond the library's range: it keeps its own times.
            port.startOAMByPort(vc, config(true, 1250, 3000));
            const auto active = Binding::libLinkOAMGetDiscoveryInfo(va);
            ASSERT_TRUE(active.has_value());
            EXPECT_EQ(active->enable_state, 1u);
            EXPECT_EQ(active->work_mode, 1u);
            EXPECT_EQ(active->send_pkt_interval, 100u);
            EXPECT_EQ(active->lost_link_time, 1000u);
            const auto passive = Binding::libLinkOAMGetDiscoveryInfo(vc);
            ASSERT_TRUE(passive.has_value());
            EXPECT_EQ(passive->enable_state, 1u);
            EXPECT_EQ(passive->work_mode, 0u);
            EXPECT_EQ(passive->send_pkt_interval, 200u) << "the library's default";
            EXPECT_EQ(passive->lost_link_time, 3000u) << "the library's default";

            OAMCfg::OAMRunningIdxListSet({va, vc});
            EXPECT_TRUE(port.stopRequest({}).is_null());
            EXPECT_TRUE(OAMCfg::OAMRunningIdxListGet().empty());
            EXPECT_FALSE(Binding::libLinkOAMGetDiscoveryInfo(va).has_value());
            EXPECT_FALSE(Binding::libLinkOAMGetDiscoveryInfo(vc).has_value());
            // Nothing left to stop: a second STOP calls nothing.
            EXPECT_TRUE(port.stopRequest({}).is_null());
            EXPECT_EQ(Binding::libLinkOAMRegister(va), 0) << "the port was unregistered, not left behind";
        });
    }));
}

}  // namespace
