// The set-up of the port inventory's suites: a fixture host tree the
// collectors read as /sys and /proc, the lspci stand-in, the class state of
// the inventory forgotten, and a port object with the shipped class keys.
#pragma once

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/nic/BoreaCorvet.h"
#include "lib/Linux/nic/JudgeCXNic.h"
#include "lib/Linux/nic/Nic.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/SimHostTools.h"
#include "testsupport/TestNamespace.h"

#include <memory>
#include <string>

namespace kelo::test {

// The module library below a temporary install root, loaded once for the
// process (a loaded library stays loaded).
inline void loadOpticModLibrary() {
    static TempInstallRoot root(false);
    static const bool loaded = [] {
        root.installLibrary("libopticmod.so");
        return Linux::SffCLib::load();
    }();
    ASSERT_TRUE(loaded);
}

// A test namespace with the veth pair "va" (here) and "vb" (in the peer
// namespace) and a /sys of its own.
inline TestNamespace vethWorld() {
    TestNamespaceOptions options;
    options.ownSys = true;
    options.veths = {TestVeth{"va", "vb"}};
    return TestNamespace(options);
}

inline constexpr const char* ROOT = "0000:3a:00.0";
inline constexpr const char* PORT = "0000:3b:00.0";
inline constexpr const char* PORT_ID = "0000:3a:00.0_0000:3b:00.0";

class NicFixture : public CollectorTestBase {
protected:
    void SetUp() override {
        CollectorTestBase::SetUp();
        Linux::Nic::resetForTest();
        Linux::BoreaCorvet::resetForTest();
        Linux::JudgeCXNic::resetForTest();
        EthernetInterfaceCfg::resetForTest();
        Linux::BaseLibClass::resetLinuxStateForTest();
        Linux::HostPaths::setRootsForTest({host.sys(), host.proc(), host.dev(), host.etc()});
    }
    void TearDown() override {
        Linux::HostPaths::resetRootsForTest();
        Linux::BaseLibClass::resetLinuxStateForTest();
        EthernetInterfaceCfg::resetForTest();
        Linux::Nic::resetForTest();
        CollectorTestBase::TearDown();
    }

    static std::shared_ptr<Linux::Nic> port(int64_t cycles = 0) {
        auto nic = std::make_shared<Linux::Nic>();
        nic->setLocalBdfKeys("0x0200");
        nic->setLocalCyclesTimes(cycles);
        return nic;
    }
    // The root port (a PCI bridge) and below it the function of a port.
    std::string addPort(const std::string& bdf = PORT, const PciFiles& files = {}) const {
        PciFiles bridge;
        bridge.cls = "0x060400";
        host.addPci("pci0000:3a", {ROOT}, bridge);
        return host.addPci("pci0000:3a", {ROOT, bdf}, files);
    }
    // The shipped registry, and the port on the veth end va kept in its cache
    // after one run of the Nic timer's port actions.
    void keepPortOnVeth() const {
        const std::string shipped = TempInstallRoot::sourceDir() + "/config/";
        loadRegistry(root, *JsonFile::load(shipped + "ClassMap.ini"), *JsonFile::load(shipped + "Monitor.ini"));
        host.linkNet(addPort(), "va");
        ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "All", true, nullptr, nullptr, {}, 1)["status"], 200);
        ASSERT_EQ(LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr, {PORT_ID}, 1)["status"], 200);
    }
    Value listed() const {
        auto nic = port();
        EXPECT_TRUE(nic->getAllInfo({}).is_null());
        return nic->items();
    }

    HostFixture host;
    SimHostTools tools;
};

}  // namespace kelo::test
