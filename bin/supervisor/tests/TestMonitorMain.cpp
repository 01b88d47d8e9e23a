// The collector service program as the end-to-end tests run it: the real
// entry with every area's collectors and the real models, the recording
// tools of KELO_TEST_TOOL_DIR first on its search path.
#include "bin/bmclink/BmcLinkServices.h"
#include "bin/monitor/Monitor.h"
#include "bin/monitor/RegisterCollectors.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/MallocArenas.h"
#include "testsupport/RecordingTools.h"

int main() {
    kelo::limitMallocArenas();
    kelo::log::initLogger();
    kelo::test::useRecordingToolsFromEnvironment();
    kelo::registerAllCollectors();
    kelo::BaseLibAdapter::Services services;
    services.bmcLink = kelo::installBmcLinkServices();
    services.subscribe = kelo::bmcSubscribeService();
    return kelo::Monitor::main(std::move(services));
}
