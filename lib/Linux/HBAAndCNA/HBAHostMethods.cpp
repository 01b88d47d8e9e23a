/*
 * Finds the SCSI host of a PCI function by keeping the last directory entry that starts with
 * "host", or none if there is none.
 */
#include "lib/Linux/HBAAndCNA/HBAHostMethods.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/TextParts.h"

namespace kelo::Linux {

std::optional<std::string> HBAHostMethods::getHostName(const std::string& bdfPath) {
    std::optional<std::string> host;
    for (const std::string& name : HostPaths::list(bdfPath))
        if (name.rfind("host", 0) == 0) host = name;  // the list is in name order
    return host;
}

}  // namespace kelo::Linux
