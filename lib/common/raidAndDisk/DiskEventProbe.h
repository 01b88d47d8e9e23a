// What tests reset of the change detection's class-level state, kept out of
// the class: the previous run's lists, the registration flag, the drive
// file's last look and the refresh period.
#pragma once

namespace kelo {

class DiskEventProbe {
public:
    static void reset();
};

}  // namespace kelo
