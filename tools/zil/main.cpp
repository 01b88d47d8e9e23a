// The Zil forwarding service: started by the service tool without arguments.
#include "lib/common/foundation/process/MallocArenas.h"
#include "tools/zil/ZilProgram.h"

int main(int argc, char** argv) {
    kelo::limitMallocArenas();
    return kelo::zil::zilProgram(argc, argv);
}
