// Model SenseCode on Linux: the kernel's own messages from /dev/kmsg (never
// lines that user space can write), the MD member-failure filter, sense
// codes per disk by config/SenseCode.ini, and the record of MD members found
// failed, which the drive and volume collectors consult.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/SenseCode.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class SenseCode : public BaseLibClass, public kelo::SenseCode {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.SenseCode.SenseCode";
    static constexpr std::string_view ROTATE_FILE = "log/rotate_log";
    static constexpr std::string_view CFG_FILE = "config/SenseCode.ini";
    static constexpr std::string_view MD_STATUS = "MdStatus";
    static constexpr std::string_view VOLUMES = "Volumes";
    static constexpr std::string_view SOFT_RAID_BDF = "0000:00:00.0";

    SenseCode();
    static void registerClass();

    void parseLogContent(const std::string& logContent) override;
    static void parseErrorCondition(const std::string& logContent, const std::string& driveName,
                                    const std::string& senseKey);

    static bool isMdDriveFailure(const std::optional<std::string>& diskName,
                                 const std::optional<std::string>& serialNumber,
                                 const std::optional<std::string>& diskItem = std::nullopt);
    // {disk name: [drive item, serial number]}
    static Value getMdDiskFailureInfo();
    static void setMdDiskFailureInfo(const Value& info);
    // The drive item newly recorded as failed, or none.
    static std::optional<std::string> setMdDriveFailure(const std::string& md, const std::string& disk,
                                                        std::vector<std::string>& diskItemList);
    static void refreshMdDriveFailureInfo(const std::string& md, const std::optional<std::string>& diskItem);

    bool checkLogFilePath() override;
    bool readFollowerOnce() override;

    static void setKmsgPathForTest(const std::string& path);
    static void setClockForTest(Clock& clock);
    // Stops the follower and forgets the rule table, the records and the table.
    static void resetForTest();
    static bool followerRunningForTest();

protected:
    std::vector<std::string> filterList() const override;
    std::string rotateFilePath() const override;
    bool followerRunning() override;
    void startFollower(int64_t position, Follower callback) override;
};

}  // namespace kelo::Linux
