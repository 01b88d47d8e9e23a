// The sysfs and lspci readings that the Linux HBA, iSCSI and NVMe models
// share: a function's SCSI host and its lspci description.
#pragma once

#include <optional>
#include <string>

namespace kelo::Linux {

struct HBAHostMethods {
    // The last host* entry of a function's directory (host form), by name.
    static std::optional<std::string> getHostName(const std::string& bdfPath);
    // On the first line of the lspci text holding the short address, the
    // text after the first colon that follows it, trimmed; empty without one.
    static std::string descriptionOf(const std::string& lspciText, const std::string& shortAddress);
};

}  // namespace kelo::Linux
