// Class-level state of the drive collector, shared by its source files.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/raidAndDisk/DriveNameTable.h"
#include "lib/common/raidAndDisk/Drives.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kelo::drives {

// Class-level state; each table under its own lock. Order when nested:
// static-info, then global-items, then the binding's lock.
struct DrivesState {
    std::mutex loadMutex;
    std::optional<Value> protocolMap;

    std::mutex staticInfoMutex;

    std::mutex globalItemsMutex;
    std::map<std::string, int64_t> zeroCapacityCounts;
    std::map<std::string, Clock::SystemTime> smartStamps;
    // [misses, last value] of a reading kept over short gaps.
    std::map<std::string, std::pair<int64_t, Value>> temperatureHolds;
    std::map<std::string, std::pair<int64_t, Value>> powerOnHolds;

    std::mutex serialMutex;
    std::map<std::string, std::string> serialRecords;
    // {drive id: page names of the maker's SMART logs the drive answers}.
    std::map<std::string, std::set<std::string>> cfSupportSets;

    DriveNameTable driveNames;

    std::mutex pmcMapMutex;
    std::map<std::string, std::string> locationAdPdIdMap;

    std::mutex silkScreenMutex;
    Drives::SilkScreenLookup silkScreenLookup;

    std::atomic<bool> pdMapFailed{false};
    std::mutex envMutex;
};

DrivesState& state();

}  // namespace kelo::drives
