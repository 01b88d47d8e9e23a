// The host usage summary as a resource: its attribute set, the order of one
// collection (memory, CPU, then the file systems when their scan is due) and
// the file-system scan's cycle, shared by every platform's collector. The
// platform fills the three steps.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>

namespace kelo {

class Summary {
public:
    static constexpr int64_t DEFAULT_STORAGE_CYCLE_S = 3600;

    virtual ~Summary() = default;

    // The summary attributes with their initial values, in their order.
    static Value initialAttributes();
    static double float_round(double value);

    // Memory and CPU figures, then the file systems: scanned when no scan
    // has run yet or the last one is StorageCycleIntervalS old, else the
    // last scan's list. Throws when config/Monitor.ini cannot be read on the
    // first call.
    void collectDynamicInfo();

    // The scan interval in seconds (3600 until the timer table gave one).
    static int64_t StorageCycleIntervalS();
    // Forgets the scan cycle and the interval (tests only).
    static void resetStorageCycleForTest();

protected:
    virtual void getMemoryInfo() {}
    virtual void getCPUInfo() {}
    // The storage entries of a fresh scan.
    virtual Value getStorageInfo() { return Value::array(); }
    virtual Collector& summaryBag() = 0;
    // The clock of the scan cycle.
    virtual Clock& summaryClock() = 0;
};

}  // namespace kelo
