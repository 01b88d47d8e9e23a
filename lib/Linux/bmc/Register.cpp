/*
 * Supplies the process-wide registration with its Linux parts: default callbacks for setting up
 * the network and finding relays, and the check and release of the USB partition. The check reads
 * the info file, deletes it, splits its line into a mount point and a device name, and compares
 * both with the mount table and the device's model text. The results stay in mountPoint_ and
 * devicePath_, which the release then hands to the system tools. The release must therefore run
 * only after a check that returned true.
 */
#include "lib/Linux/bmc/Register.h"

#include "lib/Linux/bmc/NetworkService.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {

// The base class's accessor is defined here so that its users get the Linux registration without
// naming it. The instance is built on the first call, and the language makes that safe when
// several threads call at once.
Register& Register::shared() {
    static Linux::Register instance;
    return instance;
}

namespace Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Accepts names such as "sdb". A slash, dot, dash, space or trailing carriage return is refused,
// so "/dev/" plus the name stays directly below /dev.
bool isDeviceName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// The text of a file that only root can have written: a regular file (no
// link followed), owned by root and not writable by others; nullopt when it
// is not such a file or cannot be read.
std::optional<std::string> loadRootFile(const std::string& path, size_t maxBytes) {
    // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps
    // it from hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    // The checks look at the opened descriptor and not at the path, so replacing the file after
    // the open cannot change what was checked.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 &&
        static_cast<size_t>(st.st_size) <= maxBytes) {
        // The buffer has the size of the limit, so a file that grows after the size check still
        // yields at most maxBytes.
        std::string content(maxBytes, '\0');
        size_t used = 0;
        while (used < maxBytes) {
            const ssize_t n = ::read(fd, content.data() + used, maxBytes - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<size_t>(n);
        }
        content.resize(used);
        text = std::move(content);
    }
    ::close(fd);
    return text;
}

// A field of /proc/self/mountinfo with its octal escapes (\040 and the
// like) decoded.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // In "\040" the digits give 0*64 + 4*8 + 0 = 32, a space. Skipping three characters here
        // and one in the loop header passes the whole escape, so decoded text is not decoded
        // again. A backslash without three octal digits after it is kept as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::string rstripped(std::string text) {
    const auto last = text.find_last_not_of(" \t\r\n");
    // Text of nothing but whitespace has no last character to keep and becomes empty.
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

}  // namespace

Register::Register() : Register(Context{}, PartitionPaths{}) {}

Register::Register(Context context) : Register(std::move(context), PartitionPaths{}) {}

Register::Register(Context context, PartitionPaths paths)
    : kelo::Register(std::move(context)),
      infoFilePath_(paths.infoFilePath.empty() ? installPath(std::string(PARTITION_INFO_FILE)) : paths.infoFilePath),
      sysBlockRoot_(std::move(paths.sysBlockRoot)),
      mountInfoPath_(std::move(paths.mountInfoPath)) {
    // Callbacks already set in the context are kept. The default relay lookup is added only
    // together with the default setup, so that it asks the same service that started the relays.
    if (!context_.networkSetup) {
        networkService_ = std::make_shared<NetworkService>();
        // The lambda holds its own shared pointer, so the service lives as long as any copy of the
        // callback.
        context_.networkSetup = [service = networkService_](bool isTcp, bool isStop, const Value& reqPort,
                                                            const Value& switchToCdev) -> std::optional<std::string> {
            const Value answer = service->setupNtkService(isTcp, isStop, reqPort, switchToCdev);
            // Only a pair with code 0 and a text passes, and that text may be empty when the port
            // setup failed. A missing manager (null) and a failed switch (code 1) both become
            // nullopt.
            if (answer.is_array() && answer.size() == 2 && answer[0] == 0 && answer[1].is_string())
                return answer[1].get<std::string>();
            return std::nullopt;
        };
        if (!context_.relayLookup) {
            context_.relayLookup = [service = networkService_](const Value& reqPort, const std::string& localPort) {
                return service->mappedRelays(true, reqPort, localPort);
            };
        }
    }
}

// Called here and not left to the base destructor, because this class's members and overrides are
// already gone by the time that one runs.
Register::~Register() { shutdown(); }

// Returns the reason for the log, or nullopt when the pair may be used. The name is checked first
// because the last test builds a device path from it.
std::optional<std::string> Register::refuseOutsideText(const std::string& mount, const std::string& name) const {
    if (!isDeviceName(name)) return "device name is not [a-z0-9]+";
    if (mount.empty() || mount.front() != '/') return "mount point is not absolute";
    if (mount.find("..") != std::string::npos) return "mount point holds \"..\"";
    if (!isMountOf(mount, "/dev/" + name)) return "it is not mounted from that device";
    return std::nullopt;
}

bool Register::isMountOf(const std::string& mount, const std::string& device) const {
    std::ifstream in(mountInfoPath_);
    if (!in) return false;
    // The last entry of a mount point is the one on top, which umount takes.
    std::optional<bool> topIsDevice;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        // The fifth field is the mount point. It is decoded before the comparison because the
        // table writes a space in it as \040.
        if (parts.size() < 5 || unescapeMountField(parts[4]) != mount) continue;
        size_t separator = 5;
        while (separator < parts.size() && parts[separator] != "-") ++separator;
        // A "-" ends a variable number of optional fields; the file system type and the source
        // follow it. In "36 25 8:16 / /media/kelo rw shared:1 - vfat /dev/sdb rw" the dash is at
        // index 7, so the source is at index 9. Each later match overwrites the result, which
        // leaves the topmost mount's answer.
        topIsDevice = separator + 2 < parts.size() && unescapeMountField(parts[separator + 2]) == device;
    }
    // A mount point that is not in the table counts as not mounted from the device.
    return topIsDevice.value_or(false);
}

bool Register::isKeloPartition() {
    struct stat st {};
    // No file is the ordinary case and ends the check without a log line. A file that exists but
    // cannot be loaded is logged and left in place.
    if (::lstat(infoFilePath_.c_str(), &st) != 0) return false;
    const auto text = loadRootFile(infoFilePath_, PARTITION_INFO_MAX_BYTES);
    if (!text) {
        logger().error("Failed to load %s.", infoFilePath_);
        return false;
    }
    logger().info("Content of %s is %s.", infoFilePath_, *text);
    // The file is deleted before its text is judged, so a refused text is not taken up again at
    // the next check. A failed delete is only logged and the check goes on.
    if (::unlink(infoFilePath_.c_str()) == 0) {
        logger().info("Remove %s successfully.", infoFilePath_);
    } else {
        logger().error("Failed to delete %s.", infoFilePath_);
    }
    try {
        // "(.*),/dev/(.*)" from the start of the text: its first line, split at
        // the last ",/dev/".
        const std::string line = text->substr(0, text->find('\n'));
        static constexpr std::string_view DEV = ",/dev/";
        // The last match is taken because a mount point may itself contain ",/dev/":
        // "/media/a,/dev/b,/dev/sdb" splits into "/media/a,/dev/b" and "sdb".
        const size_t split = line.rfind(DEV);
        if (split == std::string::npos) {
            logger().error("Failed to parse %s.", infoFilePath_);
            return false;
        }
        const std::string mount = line.substr(0, split);
        const std::string name = line.substr(split + DEV.size());
        // Both members are filled before the checks below, so after a false result they can hold
        // refused text.
        mountPoint_ = mount;
        devicePath_ = "/dev/" + name;
        logger().info("Get mount point:%s, device path:%s.", mountPoint_, devicePath_);
        // Outside text reaches umount and udisksctl: only a real mount of a
        // plain device name passes.
        if (const auto reason = refuseOutsideText(mount, name)) {
            logger().error("Refused %s: %s.", infoFilePath_, *reason);
            return false;
        }
        namespace fs = std::filesystem;
        // The name must be an entry directly below sysBlockRoot_; for any other name read_symlink
        // throws, and the handler below turns that into false.
        const fs::path link = fs::read_symlink(fs::path(sysBlockRoot_) / name);
        std::error_code ec;
        // A link ending in "6:0:0:0/block/sdb" leads, two levels up, to "6:0:0:0/model", the model
        // text of the device that owns the disk.
        const fs::path modelFile = fs::path(sysBlockRoot_) / link / ".." / ".." / "model";
        const fs::path real = fs::canonical(modelFile, ec);
        if (ec || !fs::is_regular_file(real, ec)) {
            logger().error("Model file %s not exists.", modelFile.string());
            return false;
        }
        std::ifstream modelIn(real);
        std::stringstream model;
        model << modelIn.rdbuf();
        const std::string modelText = rstripped(model.str());
        // The comparison is exact, so the padding and newline after the model text had to be
        // stripped first.
        if (modelText != Kelo_USB_NAME) {
            logger().error("Model of %s is %s, not %s.", devicePath_, modelText, Kelo_USB_NAME);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logger().error("Failed to check partition. %s", e.what());
        return false;
    }
}

// Uses the mount point and device path left by isKeloPartition and does not check them again.
void Register::unloadKeloPartition() {
    CommandOptions options;
    options.timeout = TOOL_TIMEOUT_SECONDS;
    const ResultPair unmounted =
        CommandManage::execCommand({"umount", "-l", "--", mountPoint_}, std::nullopt, false, {}, options);
    // While the partition is still mounted the device must not lose power, so a failed unmount
    // ends the release before the power-off and the command to the BMC.
    if (unmounted.code != 0) {
        logger().error("Failed to unmount %s: %s.", mountPoint_, unmounted.data);
        return;
    }
    logger().info("Unmount %s successfully.", mountPoint_);
    const ResultPair powered =
        CommandManage::execCommand({"udisksctl", "power-off", "-b", devicePath_}, std::nullopt, false, {}, options);
    // A failed power-off is only a warning: the partition is already detached, so the BMC is still
    // asked to unload it.
    if (powered.code != 0) {
        logger().warning("Failed to power off %s: %s.", devicePath_, powered.data);
    } else {
        logger().info("Power off %s successfully.", devicePath_);
    }
    sendUnloadCmd();
}

}  // namespace Linux
}  // namespace kelo
