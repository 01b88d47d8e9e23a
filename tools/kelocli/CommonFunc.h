// What every verb of kelocli shares: its result codes, the host type that
// picks the service commands, the install root and the command runner.
#pragma once

#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Result.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelo::cli {

struct CommonFunc {
    static constexpr int RET_OK = CliErrorCode::RET_OK;
    static constexpr int RET_SERVICE_ERROR = CliErrorCode::RET_SERVICE_ERROR;
    static constexpr int RET_NOT_SUPPORT = CliErrorCode::RET_NOT_SUPPORT;
    static constexpr int RET_INTERNAL_ERROR = CliErrorCode::RET_INTERNAL_ERROR;

    static constexpr std::string_view OS_LINUX = "Linux";
    static constexpr std::string_view OS_LINUX_SYSTEMCTL = "LinuxSystemctl";
    static constexpr std::string_view OS_VMWARE = "VMware";
    static constexpr std::string_view OS_WINDOWS = "Windows";
    static constexpr std::string_view LINUX_ROOT_PATTERN = "/opt/*kelo";
    static constexpr std::string_view VMWARE_ROOT = "/opt/tovane/Kelo2.0";
    static constexpr std::string_view INIT_SCRIPT = "/etc/init.d/Kelo";

    // The host type, decided once per process from the install root.
    static std::string getOSType();
    // The type for an install root and whether the init script exists.
    static std::string osTypeFor(const std::string& workDir, bool initScriptExists);
    static std::string getWorkDir();
    // The directory kelocli was started in, taken before the logger's set-up
    // changes to the install root; "" when it cannot be named.
    static void rememberCallerDirectory();
    static const std::string& callerDirectory();
    // Runs the command (no shell) and gives its [exit status, output].
    static ResultPair execCmd(const std::vector<std::string>& command);
};

}  // namespace kelo::cli
