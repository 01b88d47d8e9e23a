#include "lib/Linux/nic/Nic.h"

#include "lib/common/collector/Collector.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// A library that cannot be loaded keeps the port model out of the factory;
// once it can be, the next registration adds it.
TEST(NicRegistration, OnlyWithTheModuleLibrary) {
    test::TempInstallRoot root(false);
    root.write("lib64/libopticmod.so", "not a library");
    Linux::registerNicCollectors();
    EXPECT_FALSE(Linux::SffCLib::loaded());
    EXPECT_EQ(CollectorFactory::find(Linux::Nic::CLASS_PATH), nullptr);
    root.installLibrary("libopticmod.so");
    Linux::registerNicCollectors();
    EXPECT_TRUE(Linux::SffCLib::loaded());
    const auto found = CollectorFactory::find(Linux::Nic::CLASS_PATH);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found->operation("getDynamicInfo"), nullptr);
}

}  // namespace
}  // namespace kelo
