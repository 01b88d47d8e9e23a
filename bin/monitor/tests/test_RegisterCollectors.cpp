#include "bin/monitor/RegisterCollectors.h"

#include "bin/monitor/Monitor.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// Every model of the shipped registry has its class in the factory once the
// collector service has registered every area, and every service it starts
// is a model of the registry: a class left out of registerAllCollectors()
// would otherwise only show as a failed start on a real host.
TEST(RegisterCollectors, EveryShippedModelHasItsClass) {
    registerAllCollectors();
    const auto registry = JsonFile::load(test::TempInstallRoot::sourceDir() + "/config/ClassMap.ini");
    ASSERT_TRUE(registry && registry->is_object());
    for (const auto& [model, record] : registry->items()) {
        if (model == Monitor::BEFORE_TIMER || model == Monitor::AFTER_TIMER) continue;
        ASSERT_TRUE(record.is_object() && record.contains("class")) << model;
        EXPECT_NE(CollectorFactory::find(record["class"].get<std::string>()), nullptr) << model;
    }
    for (const auto list : {Monitor::BEFORE_TIMER, Monitor::AFTER_TIMER}) {
        for (const auto& service : Monitor::serviceNames(registry->value(std::string(list), Value()))) {
            EXPECT_TRUE(registry->contains(service)) << list << ": " << service;
            const auto found = CollectorFactory::find(registry->value(service, Value::object()).value("class", ""));
            ASSERT_NE(found, nullptr) << service;
            // A service without a stop answers 404, which the stop passes over.
            EXPECT_NE(found->operation("startRequest"), nullptr) << service;
        }
    }
}

}  // namespace
}  // namespace kelo
