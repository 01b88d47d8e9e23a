// Model SlowDisk on Linux: the samples come from the kernel's disk
// statistics, a disk mounted whole read-only or with errors=panic is left
// out, and one cycle samples in two phases: the period, then up to
// additionTime more seconds for disks that can still reach a verdict.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/raidAndDisk/SlowDisk.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class SlowDisk : public BaseLibClass, public kelo::SlowDisk {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.raidAndDisk.SlowDisk.SlowDisk";
    static constexpr std::string_view diskstatePath = "/proc/diskstats";
    static constexpr size_t dataLenth = 14;
    static constexpr size_t driveNameIndex = 2;
    static constexpr size_t readIOIndex = 3;
    static constexpr size_t writeIOIndex = 7;
    static constexpr size_t totalTicksIndex = 12;

    SlowDisk() = default;
    static void registerClass();

    bool checkSystemLimit(const std::string& driveName) override;
    bool getDiskIOStat(Statistics& drivesStatisticDict) override;
    void checkProcess(const std::vector<std::string>& driveList) override;

private:
    void samplePhase(Statistics& statistics, int64_t limitSeconds, bool decideEachSample);
};

}  // namespace kelo::Linux
