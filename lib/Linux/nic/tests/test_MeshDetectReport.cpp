// Mesh detection's talk with the BMC over the real IPMI channel and the BMC
// simulator: the slot id and blade count from the simulator's state, and the
// link-status reports as the simulator's log holds them, byte for byte.
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/common/nic/MeshDetect.h"
#include "lib/common/nic/MeshDetectCfg.h"
#include "sim/bmc/BmcSimulator.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

namespace {

using kelo::IpmiFrame;
using kelo::MeshDetect;
using kelo::MeshDetectCfg;
using kelo::sim::BmcSimulator;
using kelo::sim::Command;
using namespace std::chrono_literals;

class MeshDetectReport : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [index, values] : MeshDetect::getLinkStatus()) MeshDetect::delLinkStatusByIdx(index);
        simulator.updateState([](kelo::sim::BmcState& s) {
            s.meshSlotId = 2;
            s.meshBladeFours = 1;
        });
        simulator.start();
        device = std::make_shared<kelo::Linux::CharDevice>(kelo::CharDeviceSettings{socketPath, "cdev"});
        ASSERT_TRUE(device->startRequest().ok());
        ASSERT_TRUE(simulator.waitForConnections(1, 30s));
    }
    void TearDown() override {
        if (device) device->stopRequest();
        kelo::setIpmiTransport(nullptr);
        simulator.stop();
    }

    kelo::test::TempDir dir{"/tmp/kelo-mesh-"};
    std::string socketPath = dir.file("ipmi.sock");
    BmcSimulator simulator{socketPath};
    std::shared_ptr<kelo::Linux::CharDevice> device;
};

// Slot values 1..8 (entry 0 unused).
MeshDetect::SlotValues slots(std::initializer_list<uint64_t> values) {
    MeshDetect::SlotValues all(kelo::MESH_SLOT_ENTRIES, 0);
    size_t slot = 1;
    for (uint64_t v : values) all[slot++] = v;
    return all;
}

TEST_F(MeshDetectReport, SlotAndBladesFromTheBmcThenReportsInItsLog) {
    ASSERT_TRUE(MeshDetectCfg::initPara(true));
    EXPECT_EQ(MeshDetectCfg::getSlot(), 2u);
    EXPECT_EQ(MeshDetectCfg::getBladeNum(), 4u);

    MeshDetect detect;
    // Slot 1 lost, the own slot 2 sound, slots 3 and 4 lost; 5..8 beyond
    // the blade count.
    MeshDetect::setLinkStatus(7, slots({1, 0, 1, 1, 9, 9, 9, 9}));
    detect.reportStatus(1, MeshDetectCfg::getSlot(), MeshDetectCfg::getBladeNum());
    auto reports = simulator.state().meshReports;
    ASSERT_EQ(reports.size(), 1u);
    const auto id = kelo::BaseLibClass::defaultManufacturerId();
    IpmiFrame expected = {1, 27, 0xC0, reports[0][3], 0x93, id[0], id[1], id[2], 0x60, 7, 2, 2,
                          0, 1,  0,    0,             0,    1,     0,     1,     0,    0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(reports[0], expected);
    EXPECT_EQ(detect.linkStatusPre()[1], 1u);

    // Refused three times: three reports, then the change is dropped.
    simulator.updateState([](kelo::sim::BmcState& s) { s.meshReportVerdict = 1; });
    for (int poll = 0; poll < 4; ++poll) {
        MeshDetect::setLinkStatus(7, slots({0, 0, 0, 0}));
        detect.reportStatus(1, 2, 4);
    }
    reports = simulator.state().meshReports;
    ASSERT_EQ(reports.size(), 4u);
    for (size_t n = 0; n < reports.size(); ++n) EXPECT_EQ(reports[n][28], n) << "the sequence counts every attempt";
    EXPECT_EQ(reports[3][13], 0);
}

}  // namespace
