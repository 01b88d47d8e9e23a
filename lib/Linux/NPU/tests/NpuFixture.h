// The host of the NPU suites: a fixture PCI tree with two Virnok NPUs and a
// compression engine of the same class, the accelctl and lspci stand-ins
// answering from the fixtures of sim/hosttools.
#pragma once

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/NPU/NPU.h"
#include "lib/Linux/NPU/NPUSummary.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/SimHostTools.h"

namespace kelo::Linux::test {

using kelo::test::openDescriptors;

// The leading digits of the class 0x120000 that the fixture devices get below.
inline constexpr const char* NPU_KEYS = "0x1200";
// A member id joins two addresses with an underscore: the port first, then the device below it,
// here 0000:3b:00.0 under 0000:3a:00.0.
inline constexpr const char* NPU0 = "0000:3a:00.0_0000:3b:00.0";
inline constexpr const char* NPU1 = "0000:85:00.0_0000:86:00.0";
inline constexpr const char* ZIP = "0000:d7:00.0_0000:d8:00.0";

class NpuFixture : public kelo::test::CollectorTestBase {
protected:
    void SetUp() override {
        kelo::test::CollectorTestBase::SetUp();
        BaseLibClass::resetLinuxStateForTest();
        // The chip map and the usage cache are process-wide, so what an earlier test left would
        // otherwise change the number of tool calls.
        NPU::resetForTest();
        NPUSummary::resetForTest();
        HostRoots roots;
        roots.sys = host.sys();
        HostPaths::setRootsForTest(roots);

        // The ports carry the class 0x060400, so a search by NPU_KEYS does not take them for
        // members.
        for (const char* port : {"0000:3a:00.0", "0000:85:00.0", "0000:d7:00.0"})
            host.addPci("pci0000:00", {port}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
        const kelo::test::PciFiles npu{"0x120000", "0x1f5a", "0xd500", "0x0200", "0x0100", "0"};
        host.mkdir("sys/bus/pci/drivers/virnok_drv");
        for (const char* chain : {"0000:3b:00.0", "0000:86:00.0"}) {
            const std::string root = std::string(chain) == "0000:3b:00.0" ? "0000:3a:00.0" : "0000:85:00.0";
            const std::string dir = host.addPci("pci0000:00", {root, chain}, npu);
            // getDynamicInfo asks the tool only about a device that has this link.
            host.link("sys/bus/pci/drivers/virnok_drv", dir + "/driver");
        }
        // Has the same class as the NPUs but another device id, so the class key alone would let
        // it into the list.
        host.addPci("pci0000:00", {"0000:d7:00.0", "0000:d8:00.0"},
                    {"0x120000", "0x1f5a", "0xa250", "0x1f5a", "0x0000", "1"});

        tools.answerFixture("accelctl", "info-m", "accelctl-info-m.txt");
        // The answer names follow the arguments: board-0-0 is card 0 with chip 0, while board-0 is
        // the query without a chip number.
        tools.answerFixture("accelctl", "board-0-0", "accelctl-board-0-0.txt");
        tools.answerFixture("accelctl", "board-0-1", "accelctl-board-0-1.txt");
        tools.answerFixture("accelctl", "board-1-0", "accelctl-board-1-0.txt");
        tools.answerFixture("accelctl", "board-0", "accelctl-board-0.txt");
        tools.answerFixture("accelctl", "info", "accelctl-info.txt");
        tools.answerFixture("accelctl", "usages-0-0", "accelctl-usages-0-0.txt");
        tools.answer("lspci", "s-3b:00.0",
                     "3b:00.0 Processing accelerators: Tovane Technologies Co., Ltd. Device d500 (rev 20)\n");
        tools.answer("lspci", "s-86:00.0",
                     "86:00.0 Processing accelerators: Tovane Technologies Co., Ltd. Device d500 (rev 21)\n");
    }
    void TearDown() override {
        NPUSummary::resetForTest();
        NPU::resetForTest();
        HostPaths::resetRootsForTest();
        BaseLibClass::resetLinuxStateForTest();
        kelo::test::CollectorTestBase::TearDown();
    }
    size_t accelctlCalls(const std::string& args) const {
        size_t n = 0;
        // Counts calls whose whole argument text equals args; each comparison adds 0 or 1.
        for (const auto& c : tools.calls("accelctl")) n += c == args;
        return n;
    }

    kelo::test::HostFixture host;
    kelo::test::SimHostTools tools;
};

}  // namespace kelo::Linux::test
