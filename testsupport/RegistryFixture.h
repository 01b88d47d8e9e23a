// Helpers for tests of the model registry and the collection timers: test
// collector classes made of lambdas, and a registry and timer table written
// into the temporary install root and loaded.
#pragma once

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/TempInstallRoot.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace kelo::test {

// Adds a collector class under classPath whose operations are the given
// lambdas; made counts the instances built.
inline void installClass(const std::string& classPath, std::map<std::string, Operation, std::less<>> operations,
                         std::shared_ptr<std::atomic<int>> made = nullptr) {
    CollectorClass entry;
    entry.classPath = classPath;
    entry.make = [made] {
        if (made) made->fetch_add(1);
        return std::make_shared<Collector>();
    };
    entry.operations = std::move(operations);
    CollectorFactory::add(std::move(entry));
}

// Resets the registry, writes config/ClassMap.ini (hex-encoded when asked)
// and config/Monitor.ini, and loads both as the collector service does.
inline void loadRegistry(const TempInstallRoot& root, const Value& classMap, const Value& timerTable,
                         bool hexEncoded = false) {
    LibAdapter::resetForTest();
    JsonFile::store(root.file("config/ClassMap.ini"), classMap, false, std::nullopt, hexEncoded);
    JsonFile::store(root.file("config/Monitor.ini"), timerTable);
    LibAdapter::setKeloTimersCfg(timerTable);
    LibAdapter::initResources();
    LibAdapter::initResourceLock(timerTable);
}

inline Value okReply(Value message) { return Value{{"status", 200}, {"message", std::move(message)}}; }

}  // namespace kelo::test
