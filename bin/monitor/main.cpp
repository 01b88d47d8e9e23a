// The collector service program: started by the supervisor without arguments.
#include "bin/monitor/Monitor.h"
#include "bin/monitor/RegisterCollectors.h"

#include "lib/common/foundation/LogSetup.h"

int main() {
    kelo::log::initLogger();
    kelo::registerAllCollectors();
    return kelo::Monitor::main();
}
