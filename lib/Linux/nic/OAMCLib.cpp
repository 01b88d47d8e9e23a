/*
 * Loads the link OAM library from the install root and turns the loader's outcome into a result
 * pair; the reason for a failure goes to the log, while the caller gets a fixed text.
 */
#include "lib/Linux/nic/OAMCLib.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

namespace kelo::Linux {

ResultPair OAMCLib::OAMCLibInit() {
    std::string why;
    switch (library().load(installPath(std::string(LIB_PATH)), why)) {
    case LinkLibrary::Load::Already:
        return {200, "OAM library is already initialized."};
    case LinkLibrary::Load::Absent:
    case LinkLibrary::Load::Loaded:
        return {200, "OK."};
    case LinkLibrary::Load::Failed:
        break;
    }
    log::commonLogger().error("OAM library init failed: %s", why);
    return {400, "OAM library init failed."};
}

}  // namespace kelo::Linux
