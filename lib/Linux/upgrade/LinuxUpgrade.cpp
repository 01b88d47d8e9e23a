#include "lib/Linux/upgrade/LinuxUpgrade.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/values/Format.h"

#include <filesystem>

namespace kelo::Linux {

LinuxUpgrade::LinuxUpgrade() {
    osType = std::string(linuxType);
    installFile = "install.sh";
}

ResultPair LinuxUpgrade::unzipUpgradeFile() {
    if (imageSuffix != ".iso") return {400, "Upgrade file type is not support."};
    const std::string mountPoint = TaskId == 0 ? installPath(std::string(MOUNT_DIR)) : prefixPath + "/mount";
    if (std::filesystem::exists(mountPoint)) {
        execCmd({"umount", mountPoint}, "Unmount upgrade file");
    } else if (!makeUpgradeDir(mountPoint)) {
        return {400, kelo::format("Creating mount path:%s failed.", mountPoint)};
    }
    const std::string image = ImageURI.get<std::string>();
    ResultPair result = execCmd({"mount", "-o", "loop", image, mountPoint}, "Mount upgrade file");
    if (result.code != 200) return result;
    // The copy streams the whole image.
    result = execCmd({"cp", "-rf", mountPoint + "/.", upgradePath}, "Copy file", false, LONG_COMMAND_TIMEOUT);
    if (result.code != 200) return result;
    result = execCmd({"umount", mountPoint}, "Unmount upgrade file");
    if (result.code != 200) return result;
    return {200, "Unzip upgrade file successfully."};
}

void LinuxUpgrade::registerCollector() { registerUpgradeClass<LinuxUpgrade>(std::string(CLASS_PATH)); }

}  // namespace kelo::Linux
