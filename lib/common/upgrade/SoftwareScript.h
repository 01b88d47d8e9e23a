// What the agent relies on of an external software's own script,
// config/exresource/<name>.sh (".bat" on Windows hosts): the query that the
// software inventory runs and the log collection that the software log
// collection runs, with the exit statuses each one answers. Every caller
// reaches the script through here.
#pragma once

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Result.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

class SoftwareScript {
public:
    static constexpr std::string_view DIR = "config/exresource";
    static constexpr std::string_view REGISTRY_FILE = "config/exresource/ExternalResource.ini";
    static constexpr std::string_view SHOW_INFO = "show_info";
    static constexpr std::string_view COLLECT_LOG = "collect_log";
    // Query statuses besides 0.
    static constexpr int64_t NOT_INSTALLED = 127;
    static constexpr int64_t GONE = 2;
    // Log collection statuses besides 0.
    static constexpr int64_t NO_DISK_SPACE = 100;
    static constexpr int64_t COLLECT_NOT_SUPPORTED = 101;
    static constexpr size_t COLLECT_PARAMETER_MAX = 100;
    // Every child of the agent ends: a collection gets as long as the
    // longest upgrade command.
    static constexpr double COLLECT_SCRIPT_TIMEOUT = 2 * 60 * 60;
    // One hung query script must not hang an inventory request; a script
    // past the limit is killed with its process group.
    static constexpr double QUERY_SCRIPT_TIMEOUT = 60;

    // ".bat" on Windows hosts, ".sh" elsewhere.
    static std::string suffix(std::string_view osType);
    // The software's name with its blanks as "_".
    static std::string baseName(std::string name);
    // A base name that can stand as one file name: letters, digits, "_",
    // "-", ":" and ".", not "." or "..".
    static bool isBaseName(std::string_view name);
    // The script's absolute path below the install root, or none for a name
    // that is no base name.
    static std::optional<std::string> scriptPath(const std::string& name, std::string_view osType);

    // The script run with "show_info", without a shell: [status, text] as the
    // command runner answers it; a script past the limit answers as a
    // failure to run.
    static ResultPair query(const std::string& scriptPath);
    // The argument list of the query, for messages.
    static Command queryCommand(const std::string& scriptPath);
    // The script run with "collect_log", the work directory and the extra
    // parameter when there is one, without a shell, under COLLECT_SCRIPT_TIMEOUT:
    // [status, text]; [1, ...] for an extra parameter longer than the limit.
    static ResultPair collectLog(const std::string& scriptPath, const std::string& workDir,
                                 const std::optional<std::string>& extra = std::nullopt);
    // The checksum file beside a collected package.
    static std::string checksumPath(const std::string& packagePath);
    // The first blank-separated word of the checksum file, or none.
    static std::optional<std::string> recordedChecksum(const std::string& packagePath);

    // A shorter query limit (tests); 0 goes back to QUERY_SCRIPT_TIMEOUT.
    static void setQueryTimeoutForTest(double seconds);

private:
    static std::atomic<double>& queryTimeout();
};

}  // namespace kelo
