// The drive temperatures of the last sweeps. The drive collector publishes
// its direct HDD, SSD and M.2 figures here and the NVMe controller collector
// its highest NVMe temperature; the usage summary reads them and measures
// nothing itself. Each sweep replaces its values whole.
#pragma once

#include "lib/common/foundation/values/Value.h"

namespace kelo {

struct DriveTemperatures {
    Value HDDPchMaxTemp;                       // integer °C, or null
    Value HDDPchTopTempList = Value::array();  // the second-highest, at most one member
    Value SSDPchMaxTemp;
    Value SSDPchTopTempList = Value::array();
    Value M2PchMaxTemp;  // 32768 when both M.2 disks are slow
    Value NvmeMaxTemp;

    static DriveTemperatures current();
    // A direct-drive sweep (HDD and SSD figures together).
    static void setDirectDriveSweep(Value hddMax, Value hddTopList, Value ssdMax, Value ssdTopList);
    static void setM2PchMaxTemp(Value temperature);
    static void setNvmeMaxTemp(Value temperature);
    static void resetForTest();
};

}  // namespace kelo
