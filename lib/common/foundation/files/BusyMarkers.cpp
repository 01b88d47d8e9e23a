/*
 * Looks for signs of running work on disk, the upgrade directory before the task directories, and
 * treats file system errors as no marker.
 */
#include "lib/common/foundation/files/BusyMarkers.h"

#include "lib/common/foundation/values/CommonUtil.h"

#include <filesystem>

namespace kelo {

std::optional<BusyMarker> findBusyMarker(const std::string& logDir) {
    std::error_code error;
    if (std::filesystem::is_directory(logDir + "/tmp/upgrade", error)) return BusyMarker{BusyMarker::Kind::Upgrade, {}};
    for (std::filesystem::directory_iterator it(logDir + "/tasks", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kindError;
        // A separate error code keeps a failed type check on one entry from ending the loop.
        if (CommonUtil::allDigits(name) && it->is_directory(kindError)) return BusyMarker{BusyMarker::Kind::Task, name};
    }
    return std::nullopt;
}

}  // namespace kelo
