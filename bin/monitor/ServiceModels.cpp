#include "bin/monitor/ServiceModels.h"

#include "lib/common/archive/LogZip.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/LoggerWatch.h"

#include <memory>
#include <mutex>

namespace kelo {
namespace {

// One service object per process, made at its first start and kept, so that
// the stop reaches the object that started.
template <class Service>
Service& shared() {
    static std::once_flag once;
    static std::unique_ptr<Service> service;
    std::call_once(once, [] { service = std::make_unique<Service>(); });
    return *service;
}

template <class Service>
void addService(std::string_view classPath) {
    CollectorClass entry;
    entry.classPath = std::string(classPath);
    entry.make = [] { return std::make_shared<Collector>(); };
    entry.operations.emplace("startRequest", [](Collector&, const CallArgs& args) -> Value {
        shared<Service>().startRequest(callArg(args, 0));
        return nullptr;
    });
    entry.operations.emplace("stopRequest", [](Collector&, const CallArgs& args) -> Value {
        shared<Service>().stopRequest(callArg(args, 0));
        return nullptr;
    });
    CollectorFactory::add(std::move(entry));
}

}  // namespace

void registerLogServiceModels() {
    addService<LinuxLoggerWatch>(LOGGER_WATCH_CLASS);
    addService<LogZip>(LOG_ZIP_CLASS);
}

}  // namespace kelo
