// The supervisor program as the end-to-end tests run it: the program entry
// with the recording service and module tools of KELO_TEST_TOOL_DIR first
// on its search path, so that no real systemctl, ping, rmmod or modprobe
// ever runs from a test, and on a clock scaled by MANAGER_TEST_CLOCK_FACTOR
// when that is set (its pauses and check intervals shorter; a child that
// misses a shortened wait is only retried on a later pass).
#include "lib/common/agent/ServiceModels.h"
#include "bin/supervisor/Manager.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/MallocArenas.h"
#include "testsupport/RecordingTools.h"
#include "testsupport/ScaledClock.h"

#include <cstdlib>

int main(int argc, char** argv) {
    kelo::limitMallocArenas();
    kelo::Manager::blockStopSignals();
    kelo::log::initLogger();
    kelo::test::useRecordingToolsFromEnvironment();
    if (const char* factor = std::getenv("MANAGER_TEST_CLOCK_FACTOR")) {
        static kelo::test::ScaledClock clock(std::atof(factor));
        kelo::Manager::Options options;
        options.clock = &clock;
        kelo::Manager::configure(std::move(options));
    }
    kelo::registerPlatformProcModel();
    return kelo::Manager::main(argc, argv);
}
