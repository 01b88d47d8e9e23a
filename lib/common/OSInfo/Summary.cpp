/*
 * Runs one collection of host usage: memory and CPU each time, storage only when its scan is due
 * and otherwise from the last stored list. Interval, scan time and list sit in one process-wide
 * StorageCycle, so all Summary objects share one scan rhythm. Its mutex guards only short reads
 * and writes and is not held while the platform's steps run or the timer table is read.
 */
#include "lib/common/OSInfo/Summary.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"

#include <mutex>
#include <optional>

namespace kelo {
namespace {

struct StorageCycle {
    std::mutex mutex;
    // Set only after the timer table was read, so a call that threw leaves it false and the next
    // call tries again.
    bool intervalRead = false;
    int64_t StorageCycleIntervalS = Summary::DEFAULT_STORAGE_CYCLE_S;
    // Start of the latest scan, empty before the first one.
    std::optional<Clock::SteadyTime> StorageCycleTime;
    // True until the first scan is claimed; it makes that scan due whatever the interval.
    bool StorageCycleFlag = true;
    Value StorageInfo = Value::array();
};

StorageCycle& cycle() {
    static StorageCycle c;
    return c;
}

// The Summary entry of the timer table gives the scan interval.
int64_t intervalFromTimerTable() {
    const auto table = JsonFile::load(installPath("config/Monitor.ini"));
    // Only an unreadable file is an error. A readable table without a Summary object falls back to
    // the default.
    if (!table) throw KeloException("config/Monitor.ini cannot be read.");
    const auto entry = table->is_object() ? table->find("Summary") : table->end();
    if (!table->is_object() || entry == table->end() || !entry->is_object()) return Summary::DEFAULT_STORAGE_CYCLE_S;
    const Value interval = entry->value("intervalTime", Value());
    // Fields absent from the entry go into the check as null. An interval that the check refuses
    // gives the default of 3600 seconds.
    if (CommonMethods::checkInputValueScope(interval, entry->value("minIntervalTime", Value()),
                                            entry->value("maxIntervalTime", Value())))
        return interval.get<int64_t>();
    return Summary::DEFAULT_STORAGE_CYCLE_S;
}

}  // namespace

Value Summary::initialAttributes() {
    Value a = Value::object();
    for (const char* name : {"TotalSystemMemoryGiB", "SystemMemoryBuffersGiB", "SystemMemoryCachedGiB",
                             "UsedSystemMemoryGiB", "MemUsage", "SwapCapacityGiB", "UsedSwapCapacityGiB",
                             "SwapUsage", "TotalCPUUsage"})
        a[name] = nullptr;
    a["List"] = Value::array();
    a["KeloCPUUsage"] = Value::array();
    a["Storage"] = Value::array();
    a["TotalPhysicalMemoryGiB"] = nullptr;
    a["HDDPchMaxTempCelsius"] = nullptr;
    a["HDDPchTopTempCelsiusList"] = Value::array();
    a["SSDPchMaxTempCelsius"] = nullptr;
    a["SSDPchTopTempCelsiusList"] = Value::array();
    a["M2PchMaxTempCelsius"] = nullptr;
    a["NvmeMaxTempCelsius"] = nullptr;
    return a;
}

double Summary::float_round(double value) { return BaseLibClass::float_round(value); }

int64_t Summary::StorageCycleIntervalS() {
    std::lock_guard lock(cycle().mutex);
    return cycle().StorageCycleIntervalS;
}

void Summary::resetStorageCycleForTest() {
    auto& c = cycle();
    std::lock_guard lock(c.mutex);
    c.intervalRead = false;
    c.StorageCycleIntervalS = DEFAULT_STORAGE_CYCLE_S;
    c.StorageCycleTime.reset();
    c.StorageCycleFlag = true;
    c.StorageInfo = Value::array();
}

void Summary::collectDynamicInfo() {
    getMemoryInfo();
    getCPUInfo();

    auto& c = cycle();
    bool readInterval = false;
    {
        std::lock_guard lock(c.mutex);
        readInterval = !c.intervalRead;
    }
    if (readInterval) {
        // Read without the lock, so two first calls may both load the table, and the later store
        // stays. Memory and CPU have already been collected if this throws.
        const int64_t interval = intervalFromTimerTable();
        std::lock_guard lock(c.mutex);
        c.StorageCycleIntervalS = interval;
        c.intervalRead = true;
    }

    const auto now = summaryClock().monotonic();
    bool due = false;
    Value last;
    {
        std::lock_guard lock(c.mutex);
        // Whole seconds on the monotonic clock: a clock set back or forward
        // neither hastens nor delays the scan.
        const int64_t elapsed =
            c.StorageCycleTime
                ? std::chrono::duration_cast<std::chrono::seconds>(now - *c.StorageCycleTime).count()
                : 0;
        // With an interval of 3600, 3599 elapsed seconds reuse the list and 3600 start a scan.
        due = c.StorageCycleFlag || elapsed >= c.StorageCycleIntervalS;
        if (due) {
            // Claimed under the lock before the scan runs, so a concurrent call finds it not due
            // and serves the previous list instead of scanning too. The interval therefore counts
            // from the start of a scan.
            c.StorageCycleFlag = false;
            c.StorageCycleTime = now;
        } else {
            // Copied under the lock, because another thread may be replacing the list.
            last = c.StorageInfo;
        }
    }
    if (!due) {
        summaryBag().setAttribute("Storage", last);
        return;
    }
    Value storage = getStorageInfo();
    // Must come before the move below, which gives the contents of storage away.
    summaryBag().setAttribute("Storage", storage);
    std::lock_guard lock(c.mutex);
    c.StorageInfo = std::move(storage);
}

}  // namespace kelo
