// The collector service program: started by the supervisor without arguments.
#include "bin/bmclink/BmcLinkServices.h"
#include "bin/monitor/Monitor.h"
#include "bin/monitor/RegisterCollectors.h"

#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/MallocArenas.h"

// Caps the malloc arenas before anything else, then sets up the logger, the collector classes and
// the BMC link services, which Monitor::main takes over; its result is the exit status.
int main() {
    kelo::limitMallocArenas();
    kelo::log::initLogger();
    kelo::registerAllCollectors();
    kelo::BaseLibAdapter::Services services;
    services.bmcLink = kelo::installBmcLinkServices();
    services.subscribe = kelo::bmcSubscribeService();
    return kelo::Monitor::main(std::move(services));
}
