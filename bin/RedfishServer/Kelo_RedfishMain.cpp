// The Redfish server program: started by the supervisor without arguments.
#include "bin/RedfishServer/RedfishMain.h"
#include "bin/RedfishServer/RedfishURIs.h"

#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/foundation/process/MallocArenas.h"

int main() {
    kelo::limitMallocArenas();
    kelo::mapLargeBlocks();
    kelo::log::initLogger();
    return kelo::RedfishMain::main(&kelo::RedfishURIs::rfApi_KeloServer);
}
