// The download from the BMC's virtual CD-ROM on Linux hosts: each optical
// drive ("sr" devices of /dev, in name order) is mounted in turn on
// log/mount until one holds every file.
#include "lib/common/transfer/Upload.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/transfer/TransferLog.h"
#include "lib/common/foundation/values/Format.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace {

using transfer::logError;

// copyFromCd's code for a disc that lacks a file. It is the one code that lets execCdromDownload
// go on to the next drive; any other, success or failure, ends the search.
constexpr int64_t MISSING = 404;

// True when something is mounted on the folder (this process's mount table).
bool isMounted(const std::string& folder) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // The fifth field of a mountinfo line is the mount point. It is compared as plain text, so
        // the folder must be spelled as the table has it. A table that cannot be opened yields no
        // lines and so counts as not mounted.
        if (fields >> id >> parent >> device >> root >> mountPoint && mountPoint == folder) return true;
    }
    return false;
}

ResultPair unmount(const std::string& folder) {
    return BaseLibClass::execCommand({"umount", folder}, std::nullopt, false, false);
}

}  // namespace

// Resolves every source before copying any, so a disc that lacks one file leaves the destination
// untouched. Sources and destinations are paired by index.
ResultPair Upload::copyFromCd(const std::string& mountPoint, const std::string& destDir) {
    std::vector<std::string> sources;
    for (const auto& source : srcURIList) {
        // Leading slashes are dropped, so "//a/b.bin" becomes "a/b.bin" below the mount point. A
        // source made only of slashes becomes empty, names no regular file and counts as missing.
        const std::string relative = source.substr(source.find_first_not_of('/') == std::string::npos
                                                       ? source.size()
                                                       : source.find_first_not_of('/'));
        // A path that leaves the mount point, by ".." or a link, counts as
        // missing.
        const auto contained = CommonMethods::containedPath(mountPoint, mountPoint + "/" + relative);
        std::error_code error;
        if (!contained || !std::filesystem::is_regular_file(*contained, error)) return {MISSING, ""};
        sources.push_back(*contained);
    }
    int64_t total = 0;
    for (const auto& source : sources) total += static_cast<int64_t>(std::filesystem::file_size(source));
    // The sum of all files is checked before the first copy, and a refusal is returned as it came.
    const ResultPair space = checkLocalDiskSpace(total, destDir);
    if (space.code != 200) return space;
    startWatch(total);
    for (size_t i = 0; i < sources.size() && i < dstURIList.size(); ++i) {
        std::filesystem::path destination = dstURIList[i];
        // A relative destination lands below destDir, an absolute one is used unchanged.
        if (destination.is_relative()) destination = std::filesystem::path(destDir) / destination;
        // A failed copy throws, which execCdromDownload turns into a 400. The mode is set after
        // the copy, because the copy brings along the permissions of the source.
        std::filesystem::copy_file(sources[i], destination, std::filesystem::copy_options::overwrite_existing);
        ::chmod(destination.c_str(), defaultPerm);
    }
    return {200, ""};
}

ResultPair Upload::execCdromDownload(const std::string& destDir) {
    std::vector<std::string> devices;
    for (const auto& name : Linux::HostPaths::list("/dev")) {
        // Tests for a prefix: "sr0" passes, "usr0" does not.
        if (name.rfind("sr", 0) == 0) devices.push_back(name);
    }
    if (devices.empty()) return {400, "No image can be mounted."};
    const std::string mountPoint = installPath(std::string(MOUNT_POINT));
    // Stays empty while each drive so far failed to mount or lacked a file; that case becomes the
    // final 400.
    std::optional<ResultPair> result;
    try {
        std::filesystem::create_directories(mountPoint);
        ::chmod(mountPoint.c_str(), 0750);
        for (const auto& name : devices) {
            // The disc of the previous round is still mounted when its files were missing. It must
            // go first, or the next mount would stack on top of it.
            if (isMounted(mountPoint)) {
                const ResultPair unmounted = unmount(mountPoint);
                // Success is 0 here, the command's exit status, not the 200 used by the results of
                // this class.
                if (unmounted.code != 0) {
                    logError("The mount point cannot unmount. %s", unmounted.data);
                    result = ResultPair(400, "The mount point cannot unmount.");
                    break;
                }
            }
            const std::string device = Linux::HostPaths::path("/dev/" + name);
            const ResultPair mounted = BaseLibClass::execCommand(
                {"mount", "-o", "nosuid,noexec,nodev", device, mountPoint}, std::nullopt, false, false);
            if (mounted.code != 0) {
                logError("The image %r cannot be mounted. %s", device, mounted.data);
                // A drive without a readable disc is no final failure, so the next one is tried.
                continue;
            }
            const ResultPair copied = copyFromCd(mountPoint, destDir);
            if (copied.code != MISSING) {
                result = copied;
                break;
            }
        }
    } catch (const std::exception& e) {
        logError("Exec cdrom download failed.");
        result = ResultPair(400, e.what());
    }
    stopWatch();
    // Covers success, a failed copy and an exception alike. The unmount comes before the removal,
    // since a folder in use as a mount point cannot be removed; a failed removal is ignored.
    if (isMounted(mountPoint)) unmount(mountPoint);
    std::error_code ignored;
    std::filesystem::remove(mountPoint, ignored);
    if (!result) return {400, "The required file cannot be found when the image is mounted."};
    return *result;
}

}  // namespace kelo
