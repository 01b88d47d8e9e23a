// The Linux storage binding: the common binding, with test programs kept off
// real disks.
#pragma once

#include "lib/common/raidAndDisk/DiskCLib.h"

namespace kelo::Linux {

class DiskCLib : public kelo::DiskCLib {
protected:
    // In a test program a block device is refused: fixture drives are
    // regular files, and the storage collectors also run on the CI host.
    bool directPathRefused(const std::string& device) const override;
};

}  // namespace kelo::Linux
