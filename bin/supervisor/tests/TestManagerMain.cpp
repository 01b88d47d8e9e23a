// The supervisor program as the end-to-end tests run it: the program entry
// with the recording service and module tools of KELO_TEST_TOOL_DIR first
// on its search path, so that no real systemctl, ping, rmmod or modprobe
// ever runs from a test.
#include "bin/monitor/ServiceModels.h"
#include "bin/supervisor/Manager.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/MallocArenas.h"
#include "testsupport/RecordingTools.h"

int main(int argc, char** argv) {
    kelo::limitMallocArenas();
    kelo::Manager::blockStopSignals();
    kelo::log::initLogger();
    kelo::test::useRecordingToolsFromEnvironment();
    kelo::registerPlatformProcModel();
    return kelo::Manager::main(argc, argv);
}
