// The sysfs reading that the Linux HBA, iSCSI and NVMe models share: a
// function's SCSI host.
#pragma once

#include <optional>
#include <string>

namespace kelo::Linux {

struct HBAHostMethods {
    // The last host* entry of a function's directory (host form), by name.
    static std::optional<std::string> getHostName(const std::string& bdfPath);
};

}  // namespace kelo::Linux
