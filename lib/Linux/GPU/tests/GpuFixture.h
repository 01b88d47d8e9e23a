// The host of the GPU suites: a fixture PCI tree with an NVIDIA GPU, an AMD
// GPU, one without a driver and an onboard one on the root bus, the tool
// stand-ins first on the search path, and the DRM stand-in as the AMD
// library.
#pragma once

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/GPU/GPUSummary.h"
#include "lib/Linux/GPU/GpuCLib.h"
#include "testsupport/CollectorTestBase.h"
#include "testsupport/HostFixture.h"
#include "testsupport/SimHostTools.h"

namespace kelo::Linux::test {

using kelo::test::openDescriptors;

inline constexpr const char* GPU_KEYS = "0x0300,0x0302";
inline constexpr const char* NVIDIA = "0000:3a:00.0_0000:3b:00.0";
inline constexpr const char* AMD = "0000:ae:00.0_0000:af:00.0";
inline constexpr const char* NO_DRIVER = "0000:d7:00.0_0000:d8:00.0";
inline constexpr const char* ONBOARD = "0000:00:02.0";

inline std::string fakeAmdLibrary() { return kelo::test::TempInstallRoot::buildDir() + "/sim/drm/libdrm_amdgpu.so.1"; }

// Open descriptors of this process.
class GpuFixture : public kelo::test::CollectorTestBase {
protected:
    void SetUp() override {
        kelo::test::CollectorTestBase::SetUp();
        BaseLibClass::resetLinuxStateForTest();
        HostRoots roots;
        roots.sys = host.sys();
        HostPaths::setRootsForTest(roots);
        GpuCLib::setLibraryNameForTest(fakeAmdLibrary());

        // The root ports, listed like every PCI device.
        for (const char* port : {"0000:3a:00.0", "0000:ae:00.0", "0000:d7:00.0"})
            host.addPci("pci0000:00", {port}, {"0x060400", "0x8086", "0x347a", "0x8086", "0x0000", "0"});
        kelo::test::PciFiles gpu{"0x030200", "0x10de", "0x20b5", "0x10de", "0x1533", "0"};
        const std::string nvidia = host.addPci("pci0000:00", {"0000:3a:00.0", "0000:3b:00.0"}, gpu);
        host.write("sys/module/nvidia/version", "535.104.05\n");
        host.link("sys/module/nvidia", "sys/bus/pci/drivers/nvidia/module");
        host.link("sys/bus/pci/drivers/nvidia", nvidia + "/driver");

        kelo::test::PciFiles amd{"0x030000", "0x1002", "0x740f", "0x1002", "0x0c34", "1"};
        const std::string amdDir = host.addPci("pci0000:00", {"0000:ae:00.0", "0000:af:00.0"}, amd);
        host.mkdir("sys/bus/pci/drivers/amdgpu");
        host.link("sys/bus/pci/drivers/amdgpu", amdDir + "/driver");

        host.addPci("pci0000:00", {"0000:d7:00.0", "0000:d8:00.0"}, gpu);
        host.addPci("pci0000:00", {"0000:00:02.0"}, {"0x030000", "0x1a03", "0x2000", "0x1a03", "0x2000", "-1"});
        host.addPci("pci0000:00", {"0000:00:1f.0"}, {"0x060100", "0x8086", "0xa1c1", "0x8086", "0x7270", "0"});
    }
    void TearDown() override {
        GPUSummary::resetForTest();
        GpuCLib::setLibraryNameForTest({});
        HostPaths::resetRootsForTest();
        BaseLibClass::resetLinuxStateForTest();
        kelo::test::CollectorTestBase::TearDown();
    }

    kelo::test::HostFixture host;
    kelo::test::SimHostTools tools;
};

}  // namespace kelo::Linux::test
