// The collector service program as the end-to-end tests run it: the real
// entry with every area's collectors and the real models, the recording
// tools of KELO_TEST_TOOL_DIR first on its search path. KELO_TEST_HOST_ROOT
// names a fixture host tree whose sys/, proc/ and (when it has one) dev/
// stand in for the host's; the SG_IO interposer linked in keeps every disk
// command off real disks.
#include "bin/bmclink/BmcLinkServices.h"
#include "bin/monitor/Monitor.h"
#include "bin/monitor/RegisterCollectors.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/MallocArenas.h"
#include "testsupport/RecordingTools.h"

#include <cstdlib>
#include <filesystem>
#include <string>

int main() {
    kelo::limitMallocArenas();
    kelo::log::initLogger();
    kelo::test::useRecordingToolsFromEnvironment();
    if (const char* host = std::getenv("KELO_TEST_HOST_ROOT"); host && *host) {
        const std::string root = host;
        // The tree's own /dev when it has one (its MD array nodes); disk
        // commands reach no disk either way.
        const std::string dev = std::filesystem::is_directory(root + "/dev") ? root + "/dev" : "/dev";
        kelo::Linux::HostPaths::setRootsForTest({root + "/sys", root + "/proc", dev, "/etc"});
    }
    kelo::registerAllCollectors();
    kelo::BaseLibAdapter::Services services;
    services.bmcLink = kelo::installBmcLinkServices();
    services.subscribe = kelo::bmcSubscribeService();
    return kelo::Monitor::main(std::move(services));
}
