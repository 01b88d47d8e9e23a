/*
 * Loads the mesh probe library from the install root and turns each load outcome into a reply.
 */
#include "lib/Linux/nic/MeshDetectCLib.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

namespace kelo::Linux {

ResultPair MeshDetectCLib::initCLib() {
    std::string why;
    switch (library().load(installPath(std::string(LIB_PATH)), why)) {
    case LinkLibrary::Load::Already:
        return {200, "MeshDetect library is already initialized."};
    case LinkLibrary::Load::Absent:
    case LinkLibrary::Load::Loaded:
        return {200, "OK."};
    case LinkLibrary::Load::Failed:
        // Only this outcome reaches the error log below, with the loader's reason in it.
        break;
    }
    log::commonLogger().error("MeshDetect library init failed: %s", why);
    return {200, "MeshDetect library init failed."};
}

}  // namespace kelo::Linux
