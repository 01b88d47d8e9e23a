#include "lib/Linux/raidAndDisk/DiskCLib.h"

#include "lib/Linux/HostGuard/HostGuard.h"

#include <sys/stat.h>

namespace kelo::Linux {

bool DiskCLib::directPathRefused(const std::string& device) const {
    if (!HostGuard::inTestBuild()) return false;
    struct stat info {};
    // stat follows links, so a by-id link to a disk is refused too.
    return ::stat(device.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

}  // namespace kelo::Linux
