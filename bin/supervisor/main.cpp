// The supervisor program: started by the service unit without arguments.
#include "bin/supervisor/Manager.h"
#include "lib/common/agent/ServiceModels.h"

#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/MallocArenas.h"

int main(int argc, char** argv) {
    kelo::limitMallocArenas();
    // Before any thread exists (the logging starts some), so that only the
    // supervisor's signal thread ever takes a stop signal.
    kelo::Manager::blockStopSignals();
    kelo::log::initLogger();
    kelo::registerPlatformProcModel();
    return kelo::Manager::main(argc, argv);
}
