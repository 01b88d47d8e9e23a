#include "lib/common/agent/ServiceModels.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/process/LinuxProcess.h"

namespace kelo {

void registerPlatformProcModel() {
    CollectorClass entry;
    entry.classPath = std::string(PLATFORM_PROC_CLASS);
    entry.make = [] { return std::make_shared<Collector>(); };
    // The request word comes as the first item; a measurement is the
    // reply's message through the instance's items.
    entry.operations.emplace("getAllInfo", [](Collector& self, const CallArgs& items) -> Value {
        LinuxProcess process(LibAdapter::clock());
        const ResultPair result = process.getAllInfo(callArg(items, 0), callArg(items, 1), callArg(items, 2));
        if (result.ok() && callArg(items, 0) == "getInfo") self.setItems(process.items());
        return result.toValue();
    });
    CollectorFactory::add(std::move(entry));
}

}  // namespace kelo
