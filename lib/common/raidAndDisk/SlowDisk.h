// Model SlowDisk, platform-neutral half: the per-disk slow flag that the drive
// and volume collectors publish as bit 4 of FaultDetailStatus, the sampling
// parameters from config/HarddiskIOAnalysis.ini, the arithmetic of one sample
// and the verdict with its hysteresis. The platform half supplies the I/O
// counters, the mount limit and the sampling loop through the hooks below.
//
// Each getAllInfo call runs one detection cycle on the calling timer's thread
// and returns no resource data.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class SlowDiskParam {
public:
    static constexpr std::string_view CONFIG_PATH = "config/HarddiskIOAnalysis.ini";
    static constexpr std::string_view MEMBER = "SlowDisk";
    static constexpr int64_t IOLIMITPERSEC = 10;

    int64_t minorMillisecond = 35;
    int64_t majorMillisecond = 45;
    int64_t minorWeight = 1;
    int64_t majorWeight = 2;
    int64_t intervalSecond = 1;
    int64_t periodSecond = 300;
    int64_t alarmPercent = 15;
    int64_t recoverAlarmPercent = 13;
    int64_t sampleCount = 300;
    bool isInit = false;

    static constexpr int64_t minMinorMillisecond = 10, maxMinorMillisecond = 100;
    static constexpr int64_t minMajorMillisecond = 10, maxMajorMillisecond = 300;
    static constexpr int64_t minMinorWeight = 0, maxMinorWeight = 10;
    static constexpr int64_t minMajorWeight = 0, maxMajorWeight = 10;
    static constexpr int64_t minIntervalSecond = 1, maxIntervalSecond = 10;
    static constexpr int64_t minPeriodSecond = 60, maxPeriodSecond = 86400;
    static constexpr int64_t minAlarmPercent = 0, maxAlarmPercent = 100;
    static constexpr int64_t minRecoverAlarmPercent = 0, maxRecoverAlarmPercent = 100;

    // [0, "OK"], or [1, message] with the parameters left as they were.
    ResultPair initParam();
    ResultPair checkParam() const;
    static ResultPair checkParamRange(int64_t value, int64_t minimum, int64_t maximum, std::string_view name);
    static ResultPair checkDictAllInt(const Value& member);
    // The "SlowDisk" member (an empty object when the file or member is absent).
    static Value getParamFromCfgFile();
};

class SlowDisk {
public:
    static constexpr std::string_view MODEL = "SlowDisk";
    static constexpr int BIT_POSITION = 4;
    static constexpr int64_t slowDiskFlag = 1;
    static constexpr int64_t unSlowDiskFlag = 0;
    static constexpr int64_t additionTime = 750;
    static constexpr std::string_view DRIVES_MODEL = "Drives";
    static constexpr std::string_view VOLUMES_MODEL = "Volumes";
    static constexpr std::string_view FUNC_KEY = "SlowDisk";
    static constexpr std::string_view PCH_MARK = "PCH";
    static constexpr std::string_view SLOT_MARK = "Slot";

    // [I/O milliseconds, completed I/Os] as the kernel counts them.
    using Counters = std::pair<int64_t, int64_t>;
    struct DriveStatistic {
        int64_t sum = 0;
        int64_t count = 0;
        std::optional<Counters> currentData;
        std::optional<Counters> previousData;
        Counters previousStats{0, 0};
    };
    using Statistics = std::map<std::string, DriveStatistic>;

    struct FlagEntry {
        std::string resourceId;
        int64_t flag = 0;
        bool operator==(const FlagEntry&) const = default;
    };

    virtual ~SlowDisk() = default;

    // ---- the flag table (class-wide, one lock) ----
    static void setDriveNameDict(const std::optional<std::string>& driveName, const std::string& resourceId,
                                 std::optional<int64_t> flag = std::nullopt);
    // A copy of the table; callers on other threads never see it change.
    static std::map<std::string, FlagEntry> getDriveNameDict();
    static std::optional<FlagEntry> getDriveNameDict(const std::string& driveName);
    static void delDriveNameDict(const std::string& driveName);
    static int64_t getSlowDiskStatus(const std::optional<std::string>& driveName);
    // Asks the collection timers to publish the resource's slow bit again.
    static void refreshResource(const std::string& resourceId);

    // The volume collector's map of volume id → OS drive name; none until a
    // volume collector installs it.
    using NameMapSource = std::function<Value()>;
    static void setVolumeNameDictSource(NameMapSource source);

    // One detection cycle; never throws.
    Value getAllInfo(const CallArgs& items);

    // ---- one sample and the verdict ----
    void getIOStatus(Statistics& statistics);
    void calcCheckResult(const std::string& drive, DriveStatistic& statistic) const;
    // True when the drive was decided (it then leaves the statistics).
    bool analyzeCheckResult(const std::string& drive, Statistics& statistics);

    static SlowDiskParam& slowDiskParam();

    // Test seams: the refresh in place of the collection timers (null: the
    // timers again), and a fresh table and parameters.
    using Refresher = std::function<void(std::string_view model, const std::string& resourceId)>;
    static void setRefresherForTest(Refresher refresher);
    static void resetForTest();

protected:
    // ---- platform hooks ----
    virtual bool checkSystemLimit(const std::string& driveName);
    virtual bool getDiskIOStat(Statistics& statistics);
    virtual void checkProcess(const std::vector<std::string>& driveList);

    void checkSlowDisk();
    static void refreshDriveNameDict();
    static bool isUnhealthy(const std::string& resourceId);
};

}  // namespace kelo
