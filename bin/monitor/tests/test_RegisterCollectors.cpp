#include "bin/monitor/RegisterCollectors.h"

#include "bin/monitor/Monitor.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/raidAndDisk/DrivesSilkScreen.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace kelo {
namespace {

std::string sourceFile(const std::string& relative) {
    std::ifstream in(test::TempInstallRoot::sourceDir() + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The object of a shared JSON file; a fault when it is none or repeats a key.
Value parsedShared(const std::string& name, const std::string& text, std::vector<std::string>& faults) {
    const ResultPair checked = CommonMethods::checkJsonData(text);
    if (checked.code != 0 || !checked.data.is_object()) {
        faults.push_back(name + ": " + (checked.data.is_string() ? checked.data.get<std::string>() : "not an object"));
        return Value::object();
    }
    return checked.data;
}

// What is wrong between a timer table and the registry: every action must
// name a model of the registry whose class has the getters the registry
// calls for it (a kept timer's first run, and each run of a list, asks
// getAllInfo before the getter of the function key), and every params a
// model that a timer keeps in the cache.
std::vector<std::string> timerTableFaults(const std::string& monitorText, const std::string& registryText) {
    std::vector<std::string> faults;
    const Value timers = parsedShared("Monitor.ini", monitorText, faults);
    const Value registry = parsedShared("ClassMap.ini", registryText, faults);
    std::set<std::string> cached;
    for (const auto& [timer, entry] : timers.items()) {
        if (entry.value("isLocal", false) == true) continue;
        cached.insert(timer);
        const Value actions = entry.value("action", Value::object());
        for (const auto& [key, action] : actions.items()) cached.insert(key.substr(0, key.find('_')));
    }
    for (const auto& [timer, entry] : timers.items()) {
        const bool local = entry.value("isLocal", false) == true;
        const Value actions = entry.value("action", Value::object());
        for (const auto& [key, action] : actions.items()) {
            const size_t underscore = key.find('_');
            if (underscore == std::string::npos) {
                faults.push_back(timer + ": action " + key + " has no function key");
                continue;
            }
            const std::string model = key.substr(0, underscore);
            if (model == "local") continue;
            const std::string function = key.substr(underscore + 1, key.find('_', underscore + 1) - underscore - 1);
            const Value record = registry.value(model, Value());
            const auto found = record.is_object() ? CollectorFactory::find(record.value("class", "")) : nullptr;
            if (found == nullptr) {
                faults.push_back(timer + ": action " + key + " names no model of the registry");
            } else {
                std::vector<std::string> getters{"get" + function + "Info"};
                if (!local || action.value("hasList", false) == true) getters.insert(getters.begin(), "getAllInfo");
                for (const std::string& getter : getters) {
                    if (found->operation(getter) == nullptr)
                        faults.push_back(timer + ": the class of " + model + " has no " + getter);
                }
            }
            const Value params = action.value("params", Value());
            if (!params.is_null()) {
                const std::string text = params.is_string() ? params.get<std::string>() : "";
                if (text.find(',') == std::string::npos || !cached.contains(text.substr(0, text.find(',')))) {
                    faults.push_back(timer + ": params of " + key + " names no model a timer keeps");
                }
            }
        }
    }
    return faults;
}

// What is wrong between the upgrade resource configuration and the registry:
// every model it lists must be a model of the registry, and every source key
// of its section's and its own rules a member of a fresh object of its class.
std::vector<std::string> upgradeResourceFaults(const std::string& resourceText, const std::string& registryText) {
    std::vector<std::string> faults;
    const Value resource = parsedShared("UpgradeResource.ini", resourceText, faults);
    const Value registry = parsedShared("ClassMap.ini", registryText, faults);
    for (const char* section : {"Software", "Firmware"}) {
        const Value part = resource.value(section, Value::object());
        const Value classes = part.value("classes", Value::object());
        for (const auto& [model, settings] : classes.items()) {
            const Value record = registry.value(model, Value());
            const auto found = record.is_object() ? CollectorFactory::find(record.value("class", "")) : nullptr;
            if (found == nullptr) {
                faults.push_back(std::string(section) + ": " + model + " is no model of the registry");
                continue;
            }
            const Value reply = found->make()->getJsonInfo();
            for (const Value& rules : {part.value("rules", Value::object()), settings.value("rules", Value::object())}) {
                for (const auto& [source, field] : rules.items()) {
                    if (!reply.contains(source))
                        faults.push_back(std::string(section) + ": the reply of " + model + " has no " + source);
                }
            }
        }
    }
    return faults;
}

// Every model of the shipped registry has its class in the factory once the
// collector service has registered every area, and every service it starts
// is a model of the registry: a class left out of registerAllCollectors()
// would otherwise only show as a failed start on a real host. The shared
// files parse without repeated keys, and the timer table calls only getters
// that exist.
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

    std::vector<std::string> faults;
    for (const char* shared : {"config/ClassMap.ini", "config/Monitor.ini", "lib/Linux/config/lib.ini",
                               "lib/common/config/ChipModel.ini", "lib/common/config/URLModule.ini"}) {
        parsedShared(shared, sourceFile(shared), faults);
    }
    const auto table = timerTableFaults(sourceFile("config/Monitor.ini"), sourceFile("config/ClassMap.ini"));
    faults.insert(faults.end(), table.begin(), table.end());
    EXPECT_EQ(faults, std::vector<std::string>{});
}

// The labelling pass reaches the drive list through the collector core that
// the program's start installs; without it no drive would ever get a label.
TEST(RegisterCollectors, SlotLabelsReachTheDriveModel) {
    DrivesSilkScreen::setDriveResources(nullptr);
    registerAllCollectors();
    const auto resources = DrivesSilkScreen::driveResources();
    ASSERT_NE(resources, nullptr);
    EXPECT_EQ(resources->driveIds(), std::nullopt) << "no registry loaded: no drive list";
}

TEST(RegisterCollectors, TimerTableFaultsAreFound) {
    registerAllCollectors();
    const std::string registry = sourceFile("config/ClassMap.ini");
    Value timers = *parseJsonText(sourceFile("config/Monitor.ini"));
    ASSERT_TRUE(timerTableFaults(toJsonText(timers), registry).empty());
    const Value action = {{"hasList", false}, {"enabled", true}};
    timers["OS"]["action"]["Nowhere_All"] = action;
    timers["OS"]["action"]["Memory_Absent"] = action;
    Value withParams = action;
    withParams["params"] = "KeloToken,Items";  // a local timer's model is not cached
    timers["OS"]["action"]["OS_Dynamic"] = withParams;
    auto faults = timerTableFaults(toJsonText(timers), registry);
    std::sort(faults.begin(), faults.end());
    EXPECT_EQ(faults, (std::vector<std::string>{"OS: action Nowhere_All names no model of the registry",
                                                "OS: params of OS_Dynamic names no model a timer keeps",
                                                "OS: the class of Memory has no getAbsentInfo"}));

    const std::string repeated = R"({"OS": {"enabled": true, "action": {"OS_All": {}}, "enabled": false}})";
    EXPECT_EQ(timerTableFaults(repeated, registry),
              std::vector<std::string>{"Monitor.ini: Duplicate attributes: enabled."});
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// The shipped rows name models of the registry whose replies carry the rules'
// source keys; a copy that breaks either is caught.
TEST(RegisterCollectors, UpgradeResourceRowsMatchTheirModels) {
    registerAllCollectors();
    const std::string registry = sourceFile("config/ClassMap.ini");
    const Value shipped = *parseJsonText(sourceFile("lib/Linux/config/UpgradeResource.ini"));
    EXPECT_EQ(upgradeResourceFaults(toJsonText(shipped), registry), std::vector<std::string>{});
    for (const char* model : {"Kelo", "GPU", "NPU", "Nic", "StorageControllers", "Drives"})
        EXPECT_TRUE(shipped["Software"]["classes"].contains(model) || shipped["Firmware"]["classes"].contains(model))
            << model;

    Value broken = shipped;
    broken["Firmware"]["classes"]["Nowhere"] = Value{{"hasList", true}};
    broken["Software"]["classes"]["Nic"]["rules"]["DriverRevision"] = "Version";
    EXPECT_EQ(upgradeResourceFaults(toJsonText(broken), registry),
              (std::vector<std::string>{"Software: the reply of Nic has no DriverRevision",
                                        "Firmware: Nowhere is no model of the registry"}));
}

}  // namespace
}  // namespace kelo
