// Model GPU on a fixture PCI tree: the member list by class, the driver's
// name and version (module version file, the DRM library for AMD drivers).
#include "lib/Linux/GPU/GPU.h"

#include "lib/Linux/GPU/GpuCLib.h"
#include "lib/Linux/GPU/tests/GpuFixture.h"
#include "testsupport/ChannelTestSupport.h"

#include <gtest/gtest.h>

namespace kelo::Linux {
namespace {

using test::GpuFixture;

// A value that is not a pair becomes code -1 with the value as its data, so a comparison with the
// 404 pair fails and prints what came back.
ResultPair pairOf(const Value& v) { return ResultPair::fromValue(v).value_or(ResultPair{-1, v}); }

class GpuTest : public GpuFixture {
protected:
    // Queries one member on a fresh GPU object, so no attribute carries over from another id. The
    // check is an EXPECT because the ASSERT macros need a function that returns void.
    static Value member(const std::string& id) {
        GPU gpu;
        gpu.setLocalBdfKeys(test::GPU_KEYS);
        const Value result = gpu.getAllInfo({id});
        EXPECT_TRUE(result.is_null()) << id << " " << toJsonText(result);
        return gpu.getJsonInfo();
    }
};

TEST_F(GpuTest, MembersByClass) {
    GPU gpu;
    gpu.setLocalBdfKeys(test::GPU_KEYS);
    EXPECT_TRUE(gpu.getAllInfo({}).is_null());
    // The root ports (class 0x0604) and the device 0000:00:1f.0 (class 0x0601) are missing because
    // GPU_KEYS names 0x0300 and 0x0302. The ids are expected in ascending order.
    EXPECT_EQ(gpu.items(), (Value{test::ONBOARD, test::NVIDIA, test::AMD, test::NO_DRIVER}));
}

TEST_F(GpuTest, DriverNameAndVersion) {
    struct Case {
        const char* id;
        Value name;
        Value version;
    };
    // One case for each way through _getDriverInfo: the module's version file, whose trailing
    // newline must not appear in the answer, the DRM library, and a device without a driver link,
    // where both values are null.
    const Case cases[] = {
        {test::NVIDIA, "nvidia", "535.104.05"},
        {test::AMD, "amdgpu", "3.49.0"},
        {test::NO_DRIVER, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const Value gpu = member(c.id);
        EXPECT_EQ(gpu["DriverName"], c.name) << c.id;
        EXPECT_EQ(gpu["DriverVersion"], c.version) << c.id;
    }
    const Value nvidia = member(test::NVIDIA);
    EXPECT_EQ(nvidia["RootBDF"], "0000:3a:00.0");
    EXPECT_EQ(nvidia["BDF"], "0000:3b:00.0");
    EXPECT_EQ(nvidia["VendorID"], "0x10de");
    EXPECT_EQ(nvidia["Socket"], 1);
    EXPECT_TRUE(nvidia["FirmwareVersion"].is_null());
    // A member's answer must not carry the list that a request without an id fills.
    EXPECT_FALSE(nvidia.contains("items"));
}

TEST_F(GpuTest, AmdDriverWithoutTheLibrary) {
    GpuCLib::setLibraryNameForTest(host.root() + "/no/libdrm_amdgpu.so.1");
    const Value gpu = member(test::AMD);
    EXPECT_EQ(gpu["DriverName"], "amdgpu");
    EXPECT_TRUE(gpu["DriverVersion"].is_null());
}

TEST_F(GpuTest, AmdDeviceThatDoesNotOpen) {
    // The DRM stand-in has a device for the driver name "amdgpu" only.
    host.mkdir("sys/bus/pci/drivers/amdgpu-pro");
    // SetUp has already linked this device to amdgpu, so that link is removed before another is
    // made at the same path. The new name still contains "amd", which leads to the DRM library,
    // where the open fails.
    std::filesystem::remove(host.sys() + "/devices/pci0000:00/0000:ae:00.0/0000:af:00.0/driver");
    host.link("sys/bus/pci/drivers/amdgpu-pro", "sys/devices/pci0000:00/0000:ae:00.0/0000:af:00.0/driver");
    const Value gpu = member(test::AMD);
    EXPECT_EQ(gpu["DriverName"], "amdgpu-pro");
    EXPECT_TRUE(gpu["DriverVersion"].is_null());
}

TEST_F(GpuTest, UnknownAndOnePartIds) {
    // In order: a one-part id, a root port paired with a device from another branch, a device that
    // is no GPU, addresses absent from the tree, a path in place of an address, and a valid id
    // with a further part.
    for (const char* id : {test::ONBOARD, "0000:3a:00.0_0000:af:00.0", "0000:00:1f.0", "0000:99:00.0_0000:9a:00.0",
                           "../../etc_0000:3b:00.0", "0000:3a:00.0_0000:3b:00.0_x"}) {
        GPU gpu;
        gpu.setLocalBdfKeys(test::GPU_KEYS);
        EXPECT_EQ(pairOf(gpu.getAllInfo({id})), (ResultPair{404, "The resource does not exist."})) << id;
    }
}

TEST_F(GpuTest, QueriesLeaveNoDescriptorOpen) {
    // The first AMD query loads the library, which then stays loaded, so descriptors opened once
    // for that are already in the count taken next.
    member(test::AMD);
    const int before = test::openDescriptors();
    // Odd rounds ask for the AMD GPU and even ones for the NVIDIA GPU, 50 each, so both ways of
    // reading a version are repeated.
    for (int i = 0; i < 100; ++i) {
        GPU gpu;
        gpu.setLocalBdfKeys(test::GPU_KEYS);
        gpu.getAllInfo({i % 2 ? test::AMD : test::NVIDIA});
    }
    EXPECT_EQ(test::openDescriptors(), before);
}

}  // namespace
}  // namespace kelo::Linux

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/GPU/GPUSummary.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/RegistryFixture.h"

namespace kelo::Linux {
namespace {

// As the collector service serves them: the shipped registry's class keys
// and the GPU timer's refresh of every member.
TEST_F(GpuTest, ThroughTheShippedRegistry) {
    // Enters both models in the factory table under their class paths, as the requests below go
    // through LibAdapter rather than to the classes.
    registerGpuCollectors();
    kelo::test::loadRegistry(root, *JsonFile::load(root.file("config/ClassMap.ini")),
                             *JsonFile::load(root.file("config/Monitor.ini")));
    // Only the NVIDIA address gets a tool answer, as no utilisation is requested for the AMD GPU
    // in this test.
    tools.answerFixture("nvidia-smi", "utilization-0000:3b:00.0", "nvidia-smi-utilization.txt");
    const Value list = LibAdapter::libTimerInterface("GPU", "All", true);
    EXPECT_EQ(list, kelo::test::okReply(Value{test::ONBOARD, test::NVIDIA, test::AMD, test::NO_DRIVER}));
    for (const char* id : {test::NVIDIA, test::AMD})
        EXPECT_EQ(LibAdapter::libTimerInterface("GPU", "Dynamic", false, nullptr, nullptr, {id})["status"], 200);
    // The onboard GPU is in the list above, yet its one-part id has no dynamic data.
    EXPECT_EQ(LibAdapter::libTimerInterface("GPU", "Dynamic", false, nullptr, nullptr, {test::ONBOARD})["status"], 404);
    const auto cached = LibAdapter::getExistResource("GPU", LibAdapter::ALL_SLOT, {test::AMD});
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["DriverVersion"], "3.49.0");
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("GPU", true)["message"].size(), 4u);

    // No record exists for this id yet, so the request waits for the tool and already carries the
    // measured 45.
    const Value summary = LibAdapter::libRESTfulGetInterface("GPUSummary", false, {test::NVIDIA});
    ASSERT_EQ(summary["status"], 200);
    EXPECT_EQ(summary["message"]["Utilization"]["GPU"], 45);
    // GPUSummary has no list form: a request without an id is answered 404, unlike one for GPU.
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("GPUSummary")["status"], 404);
    GPUSummary::resetForTest();
    LibAdapter::resetForTest();
}

}  // namespace
}  // namespace kelo::Linux
