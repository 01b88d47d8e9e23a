// What tests read and set of the binding's class-level state, kept out of
// the class: the direct-disk wait, the reset between tests of one process,
// and whether a device's last worker still runs.
#pragma once

#include <chrono>
#include <string>

namespace kelo {

class DiskCLibProbe {
public:
    static void setPchDiskThreadWaitTime(std::chrono::milliseconds wait);
    // Forgets the initialisation state, the failure count and ended
    // workers; the loaded library stays (one per process).
    static void reset();
    static bool workerRunning(const std::string& device);
};

}  // namespace kelo
