#include "bin/monitor/RegisterCollectors.h"

#include "bin/monitor/ServiceModels.h"

namespace kelo {

void registerAllCollectors() {
    registerPlatformProcModel();
    registerLogServiceModels();
}

}  // namespace kelo
