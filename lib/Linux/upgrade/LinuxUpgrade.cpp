/*
 * Unpacks, installs and activates an upgrade on a Linux host. unzipUpgradeFile copies the content
 * of an image into upgradePath, and execUpgrade picks by ImageType what to run; the Kelo and
 * driver scripts are looked for below upgradePath, so the unpacking has to come first. execActive
 * then sends the restart that the chosen method asks for. The first and last report through their
 * return value, while execUpgrade returns nothing and leaves a failure in upgradeErrorMsg and
 * upgradeErrorCode.
 */
#include "lib/Linux/upgrade/LinuxUpgrade.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/Linux/HostGuard/HostGuard.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"

#include <filesystem>

namespace kelo::Linux {

LinuxUpgrade::LinuxUpgrade() {
    osType = std::string(linuxType);
    installFile = "install.sh";
}

ResultPair LinuxUpgrade::unzipUpgradeFile() {
    if (imageSuffix != ".iso") return {400, "Upgrade file type is not support."};
    // Task 0 mounts below the install root, any other task below prefixPath.
    const std::string mountPoint = TaskId == 0 ? installPath(std::string(MOUNT_DIR)) : prefixPath + "/mount";
    if (std::filesystem::exists(mountPoint)) {
        // A mount may remain from an earlier run. The result is ignored, because umount also fails
        // in the ordinary case where nothing is mounted.
        execCmd({"umount", mountPoint}, "Unmount upgrade file");
    } else if (!makeUpgradeDir(mountPoint)) {
        return {400, kelo::format("Creating mount path:%s failed.", mountPoint)};
    }
    const std::string image = ImageURI.get<std::string>();
    // The loop option lets an image file be mounted like a disk. The "/." in the copy that follows
    // takes the content of the mount, hidden files included, and not the folder itself.
    ResultPair result = execCmd({"mount", "-o", "loop", image, mountPoint}, "Mount upgrade file");
    if (result.code != 200) return result;
    // The copy streams the whole image.
    result = execCmd({"cp", "-rf", mountPoint + "/.", upgradePath}, "Copy file", false, LONG_COMMAND_TIMEOUT);
    if (result.code != 200) return result;
    result = execCmd({"umount", mountPoint}, "Unmount upgrade file");
    if (result.code != 200) return result;
    return {200, "Unzip upgrade file successfully."};
}

namespace {

log::Logger& logger() { return log::commonLogger(); }

}  // namespace

void LinuxUpgrade::execUpgrade() {
    // Sets the message before the code, so that whoever finds the code set can already read the
    // matching message.
    const auto fail = [this](int64_t code, std::string message) {
        upgradeErrorMsg = std::move(message);
        upgradeErrorCode.store(code);
    };
    try {
        if (ImageType == UpgradeStatus::UPGRADE_TYPE_Kelo) {
            // The script runs only when this check of the unpacked configuration gives 200;
            // otherwise the check's own message is reported with code 400.
            const ResultPair kelo = IsKeloUpgrade(upgradePath + "/Kelo2.0/config/Kelo.ini");
            if (kelo.code != 200) {
                logger().error("Execute upgrade failed, because of %s", kelo.data);
                fail(400, kelo.message());
            } else {
                const std::string script = upgradePath + "/Kelo2.0/install.sh";
                // Upgrade mode: the script outlives the agent when it restarts
                // the agent's service.
                const ResultPair result = execCmd({script, "-u"}, "Execute Kelo upgrade script", true);
                if (result.code != 200) {
                    fail(result.code, kelo::format("Execute upgrade failed, error code:%s.", result.code));
                } else {
                    watchKeloUpgradeStatus(script);
                }
            }
        } else if (ImageType == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
            if (!std::filesystem::exists(logPath)) makeUpgradeDir(logPath);
            const std::string which =
                Parameter.is_null() || Parameter == "all" ? std::string("all") : Parameter.get<std::string>();
            // With the installFile set in the constructor and no Parameter, this runs "install.sh
            // install all dir" followed by logPath.
            const Command cmd{upgradePath + "/" + installFile.get<std::string>(), "install", which, "dir", logPath};
            const ResultPair result = execInstallScript(cmd, "Execute install script", LONG_COMMAND_TIMEOUT);
            if (result.code != 200) {
                // The first element of the data is taken as the script's status. The stored code
                // must not be 0 on a failure, so a status of 3 is stored as 3, but 0 or a value
                // that is no integer is stored as 1. The message quotes the status as it came.
                const Value status = result.data[0];
                logger().error("Failed to execute install script, command:{%s}, result:{%s}.", cmd, result.data);
                fail(status.is_number_integer() && status.get<int64_t>() != 0 ? status.get<int64_t>() : 1,
                     kelo::format("Execute upgrade failed, error code:%s.", status));
            }
        } else {
            execComponentScript();
        }
    } catch (const std::exception& e) {
        logger().error("Execute upgrade failed: %s", e.what());
        fail(1, "Execute upgrade failed.");
    }
    // Reached after success, failure and a caught exception alike, since no branch returns early.
    stopWatch();
}

ResultPair LinuxUpgrade::execActive(const Value& method) {
    Command cmd;
    // An unknown method is turned down before any command runs, and m_KeloImmediately succeeds at
    // once because it needs none.
    if (method == UpgradeStatus::Command::m_OSRestart) cmd = {"reboot"};
    else if (method == UpgradeStatus::Command::m_ServerRestart) cmd = {"shutdown", "-r", "now"};
    else if (method == UpgradeStatus::Command::m_KeloImmediately) return {200, "Active command send successfully."};
    else return {400, kelo::format("ActiveMethod:%s is not supported.", method)};
    // The name is resolved first so that the guard judges the actual program. A refusal returns
    // the same 400 as a failed command; only the log tells them apart.
    const auto program = CommandManage::resolveProgram(cmd.front());
    if (program && HostGuard::refusedPowerCommand(*program)) {
        logger().error("Refused to run the host's own %s in a test program.", *program);
        return {400, "Active command send failed."};
    }
    const ResultPair result = execCmd(cmd, "Send active command");
    if (result.code != 200) {
        logger().error("Active command %s failed: %s", cmd, result.data);
        return {400, "Active command send failed."};
    }
    return {200, "Active command send successfully."};
}

void LinuxUpgrade::registerCollector() { registerUpgradeClass<LinuxUpgrade>(std::string(CLASS_PATH)); }

}  // namespace kelo::Linux
