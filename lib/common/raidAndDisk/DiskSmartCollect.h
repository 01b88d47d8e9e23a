// Model DiskSmartCollect: the raw SMART logs of every drive behind a
// library controller, collected as one Log task on the BMC's request,
// packed into a GNU tar.gz and posted hex-encoded to the log service action
// the request names. One collection runs per process; its manager thread
// walks the task through New, Starting, Running and Completed (or
// Exception).
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo {

class Task;

class DiskSmartCollect : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.raidAndDisk.DiskSmartCollect.DiskSmartCollect";
    static constexpr std::string_view TaskType = "Log";
    static constexpr std::string_view LogType = "SMART";
    static constexpr std::string_view DriveLog = "drivelog";
    static constexpr std::string_view ArchiveName = "smart.tar.gz";
    static constexpr std::string_view SmartConfPath = "lib/common/config/DiskSmartRules.json";
    static constexpr std::string_view LogMessageId = "Kelo.1.0.LogComponent";
    static constexpr std::string_view LogResolution = "Wait until the log collect is complete.";
    static constexpr std::string_view INVALID_PARAMETER = "Invalid parameter.";
    // The whole text must match; "." is literal and a line break never passes.
    static constexpr std::string_view LOG_PATH_PATTERN =
        "/redfish/v1/Systems/[A-Za-z0-9_]+/LogServices/HostLog/Actions/Oem/Tovane/LogService\\.Push";
    static constexpr int64_t DISK_COUNT_IDLE = 255;
    static constexpr std::chrono::seconds COLLECT_PAUSE{5};
    static constexpr std::chrono::seconds COMPRESS_PAUSE{1};
    static constexpr std::chrono::seconds POST_PAUSE{5};

    DiskSmartCollect();

    // [400, "Invalid parameter."], [200, "Task is already running.", id],
    // [500, reason] or [200, "New task is created.", id].
    Value postRequest(const CallArgs& args);
    static bool checkParameters(const Value& body);
    static Value getRunningTaskId();
    // The dispatcher's re-initialisation: forgets the last answered id.
    void initWithoutDriver();

    // The steps of one collection; status is [0, "OK"] while they succeed.
    static void collectSmart(const std::string& dir, ResultPair& status);
    static void compressLogFiles(const std::string& source, const std::string& archive, ResultPair& status);
    static void postFile(const std::string& archive, ResultPair& status, const std::string& logType,
                         const std::string& destPath);
    // [visited, total] of the running collection.
    static std::pair<int64_t, int64_t> diskCount();

    static void registerCollector();

    // Waits until the last manager thread has ended (tests only).
    static void waitForManagerThread();
    // Forgets every class-level state once the manager thread has ended.
    static void resetForTest();

private:
    // [id, task] or [none, reason].
    static std::pair<Value, std::shared_ptr<Task>> createCollectTask();
    static void managerThread(std::shared_ptr<Task> task);
    static void setTaskStatus(Task& task, std::string_view state, const std::optional<ResultPair>& result = std::nullopt);
    static void setStatus(ResultPair& status, int64_t code, Value message);
    static void clearCollectInfo();
    static std::optional<Value> initSmartCDB();
};

}  // namespace kelo
