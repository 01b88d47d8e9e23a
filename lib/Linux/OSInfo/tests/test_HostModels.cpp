// The host collectors as the collector service serves them: registered in
// the factory table, named by the shipped registry and timer table, called
// through the model registry on this machine.
#include "lib/Linux/OSInfo/HostCollectors.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace kelo::Linux {
namespace {

class HostModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        BaseLibClass::resetClassStateForTest();
        // The throttling pauses are skipped; the CPU samples keep their second.
        BaseLibClass::setSleeperForTest([](Clock::Duration d) {
            if (d >= std::chrono::seconds(1)) Clock::real().sleepFor(d);
        });
        registerHostCollectors();
        const Value classMap = *JsonFile::load(root.file("config/ClassMap.ini"));
        const Value timers = *JsonFile::load(root.file("config/Monitor.ini"));
        test::loadRegistry(root, classMap, timers);
    }
    void TearDown() override {
        LibAdapter::resetForTest();
        BaseLibClass::setSleeperForTest(nullptr);
        BaseLibClass::resetClassStateForTest();
    }
    test::TempInstallRoot root;
};

TEST_F(HostModelsTest, OsThroughTheRegistryAndItsCache) {
    const Value reply = LibAdapter::libRESTfulGetInterface("OS");
    ASSERT_EQ(reply["status"], 200) << toJsonText(reply);
    const Value& os = reply["message"];
    const ResultPair kernel = CommandManage::execCommand({"uname", "-r"});
    EXPECT_EQ(os["KernelVersion"], kernel.data);
    EXPECT_FALSE(os["Vendor"].is_null());
    EXPECT_FALSE(os.contains("items"));

    // The timer's refresh leaves the record other subsystems read in process.
    ASSERT_EQ(LibAdapter::libTimerInterface("OS", "All")["status"], 200);
    const auto cached = LibAdapter::getExistResource("OS", "All");
    ASSERT_TRUE(cached);
    for (const char* contract : {"Vendor", "Arch", "KernelVersion", "MajorVersion", "MinorVersion"})
        EXPECT_TRUE(cached->contains(contract)) << contract;
    EXPECT_EQ((*cached)["KernelVersion"], kernel.data);
}

TEST_F(HostModelsTest, SummaryDynamicThenAll) {
    ASSERT_EQ(LibAdapter::libTimerInterface("Summary", "Dynamic")["status"], 200);
    const auto cached = LibAdapter::getExistResource("Summary", "All");
    ASSERT_TRUE(cached);
    EXPECT_TRUE((*cached)["TotalSystemMemoryGiB"].is_number());
    EXPECT_TRUE((*cached)["TotalCPUUsage"].is_number());
    EXPECT_TRUE((*cached)["Storage"].is_array());
    EXPECT_TRUE(cached->contains("NvmeMaxTempCelsius"));
}

}  // namespace
}  // namespace kelo::Linux
