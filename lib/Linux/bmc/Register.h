// The registration on Linux: adds the release of the BMC's USB partition. A
// file put in the log directory from outside names a mount of the BMC's USB
// storage device; at the service's start the agent checks it, unmounts the
// partition, powers the device off and tells the BMC to unload it.
#pragma once

#include "lib/common/bmc/NetworkService.h"
#include "lib/common/bmc/Register.h"

#include <memory>
#include <string>
#include <string_view>

namespace kelo::Linux {

class Register : public kelo::Register {
public:
    static constexpr std::string_view PARTITION_INFO_FILE = "log/partition_info";
    static constexpr std::string_view Kelo_USB_NAME = "Kelo USB Device";
    static constexpr std::string_view CHECK_PARTITION_FUNC_NAME = "isKeloPartition";
    static constexpr std::string_view UNLOAD_PARTITION_FUNC_NAME = "unloadKeloPartition";
    static constexpr double TOOL_TIMEOUT_SECONDS = 60;
    // partition_info holds one short line; anything longer is not it.
    static constexpr size_t PARTITION_INFO_MAX_BYTES = 4096;

    // Where the partition check looks (test seams).
    struct PartitionPaths {
        std::string infoFilePath;  // PARTITION_INFO_FILE below the install root when empty
        std::string sysBlockRoot = "/sys/block";
        std::string mountInfoPath = "/proc/self/mountinfo";
    };

    Register();
    explicit Register(Context context);
    Register(Context context, PartitionPaths paths);
    ~Register() override;

    // True when partition_info names a mounted BMC USB device; fills
    // mountPoint and devicePath. The file is read once and deleted.
    bool isKeloPartition() override;
    // Unmounts, powers off and asks the BMC to unload.
    void unloadKeloPartition() override;

    const std::string& mountPoint() const { return mountPoint_; }
    const std::string& devicePath() const { return devicePath_; }
    const std::string& infoFilePath() const { return infoFilePath_; }

protected:
    bool hasPartitionHandling() const override { return true; }

private:
    // Why the text of partition_info may not be used, or nullopt when it may.
    std::optional<std::string> refuseOutsideText(const std::string& mount, const std::string& name) const;
    bool isMountOf(const std::string& mount, const std::string& device) const;

    std::string infoFilePath_;
    std::string sysBlockRoot_;
    std::string mountInfoPath_;
    std::string mountPoint_;
    std::string devicePath_;
    std::shared_ptr<kelo::NetworkService> networkService_;
};

}  // namespace kelo::Linux
