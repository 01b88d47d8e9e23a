// The task registry of the collector service: every long-running operation
// (upgrades, downloads, log collections, network configurations) gets a typed
// task id, a task object with its state, progress and messages, a working
// directory log/tasks/<id>, and an archive of that directory under
// log/tasks/backup/ once it is over. One registry per process.
//
//   auto created = Task::createTaskObj(Task::TASK_TYPE_LOG);
//   if (created.code != 200) return created.toValue();       // [400, reason]
//   created.task->setTaskState(Task::s_running);
//   ...
//   created.task->finishTask();                              // archived 30 s later
//
// The supervisor and the agent reset read a subdirectory of log/tasks whose
// name is all digits as a task that may still run, so a task's directory
// exists exactly from its creation until its clean-up.
//
// The class is also the collector of model Task: the Redfish task service
// reads it (getAllInfo) and stops tasks (postRequest) through the dispatcher,
// and other models create tasks through its in-process call "createTaskObj".
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The agent's current date and time as the DateTime model gives it
// ("%Y-%m-%dT%H:%M:%S+hh:mm"); "" when it cannot be had.
class DateTimeQuery {
public:
    virtual ~DateTimeQuery() = default;
    virtual std::string getDateTime() = 0;
};

class Task : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.task.Task.Task";

    // --- Task types: the type value, its id digit and the task's Name ------------
    static constexpr std::string_view TASK_TYPE_Kelo = "Kelo";
    static constexpr std::string_view TASK_TYPE_DRIVER = "Driver";
    static constexpr std::string_view TASK_TYPE_FIRMWARE_SHELL = "Firmware_Shell";
    static constexpr std::string_view TASK_TYPE_SOFTWARE = "Software";
    static constexpr std::string_view TASK_TYPE_FIRMWARE = "Firmware";
    static constexpr std::string_view TASK_TYPE_LOG = "Log";
    static constexpr std::string_view TASK_TYPE_FILE = "File";
    static constexpr std::string_view TASK_TYPE_CONFIGURATION = "Configuration";

    struct TaskType {
        std::string_view type;
        char digit;
        std::string_view name;
    };
    // taskTypeDict and taskNameDict in one table.
    static constexpr std::array<TaskType, 8> taskTypes{{
        {TASK_TYPE_Kelo, '1', "Upgarde Kelo Task"},
        {TASK_TYPE_DRIVER, '2', "Upgarde Driver Task"},
        {TASK_TYPE_FIRMWARE_SHELL, '3', "Upgarde Firmware_Shell Task"},
        {TASK_TYPE_SOFTWARE, '4', "Upgarde Software Task"},
        {TASK_TYPE_FIRMWARE, '5', "Upgarde Firmware Task"},
        {TASK_TYPE_LOG, '6', "Log Task"},
        {TASK_TYPE_FILE, '7', "Upload File Task"},
        {TASK_TYPE_CONFIGURATION, '8', "Configuration Task"},
    }};
    // The row of a type value, or null.
    static const TaskType* findTaskType(std::string_view type);

    // --- Task states ---------------------------------------------------------------
    static constexpr std::string_view s_new = "New";
    static constexpr std::string_view s_starting = "Starting";
    static constexpr std::string_view s_running = "Running";
    static constexpr std::string_view s_suspended = "Suspended";
    static constexpr std::string_view s_interrupted = "Interrupted";
    static constexpr std::string_view s_pending = "Pending";
    static constexpr std::string_view s_stopping = "Stopping";
    static constexpr std::string_view s_completed = "Completed";
    static constexpr std::string_view s_killed = "Killed";
    static constexpr std::string_view s_exception = "Exception";
    // The final states; whoever sets one also sets the progress "100" and
    // calls finishTask.
    static constexpr std::array<std::string_view, 4> doneStatus{s_interrupted, s_completed, s_killed, s_exception};

    // --- Operation names, so that callers reach the setters by name -----------------
    static constexpr std::string_view getIdFunc = "getTaskId";
    static constexpr std::string_view getLogPathFunc = "getTaskLogPath";
    static constexpr std::string_view finishFunc = "finishTask";
    static constexpr std::string_view setStateFunc = "setTaskState";
    static constexpr std::string_view setSeverityFunc = "setTaskSeverity";
    static constexpr std::string_view setProgressFunc = "setTaskProgress";
    static constexpr std::string_view setMessageFunc = "setTaskMessage";
    static constexpr std::string_view setMsgArgsFunc = "setTaskMessageArgs";
    static constexpr std::string_view setResolutinFunc = "setTaskResolution";
    static constexpr std::string_view setMessageIdFunc = "setTaskMessageId";

    // --- Registry constants -----------------------------------------------------------
    static constexpr int initTaskIdNum = 2;
    static constexpr int initMaxTaskIdNum = 999;
    static constexpr std::string_view KeloTaskId = "1001";
    static constexpr std::chrono::seconds taskClearTimeOut{30};
    // Where the UTC offset begins in a time text.
    static constexpr size_t zoneTimeStrPosition = 19;

    static constexpr std::string_view TASKS_DIR = "log/tasks";
    static constexpr std::string_view BACKUP_DIR = "log/tasks/backup";
    static constexpr std::string_view TASK_CONF_FILE = "log/tasks/taskConf.json";
    static constexpr std::string_view KELO_UPGRADE_LOG = "log/KeloUpgradeLog";
    static constexpr std::string_view MAX_TASK_ID_NUM_KEY = "maxTaskIdNum";
    static constexpr std::string_view KELO_TASK_START_TIME_KEY = "KeloTaskStartTime";

    static constexpr std::string_view DEFAULT_SEVERITY = "OK";
    static constexpr std::string_view DEFAULT_RESOLUTION = "Wait until the upgrade is complete.";
    static constexpr std::string_view DEFAULT_MESSAGE_ID = "Kelo.1.0.UpgradeComponent";

    static constexpr std::string_view ID_UNAVAILABLE = "Task id %r is unavailable.";
    static constexpr std::string_view TYPE_NOT_SUPPORT = "taskType %s is not support.";
    static constexpr std::string_view NO_AVAILABLE_ID = "Cannot find available task id.";
    static constexpr std::string_view QUERY_NOT_FOUND = "taskId %s is not found.";
    static constexpr std::string_view STOP_NOT_FOUND = "TaskId %s is not found.";
    static constexpr std::string_view STOP_NOT_SUPPORT = "Task[%s] can not support stop.";
    static constexpr std::string_view REQUEST_DATA_NONE = "Request data is None.";

    // A stop request's action, given by the task's creator: its result pair
    // is the stop request's answer.
    using StopCallback = std::function<ResultPair()>;

    // The answer of createTaskObj: [200, task] or [code, message].
    struct Created {
        int64_t code = 200;
        std::shared_ptr<Task> task;
        std::string message;

        bool ok() const { return code == 200 && task != nullptr; }
        // [200, the task's public fields] or [code, message]: the form the
        // dispatcher's in-process call answers.
        Value toValue() const;
    };

    // --- Registry operations --------------------------------------------------------
    // A new task of the type, registered, with its directory made.
    static Created createTaskObj(std::string_view taskType, bool isUpgradeKeloRestart = false,
                                 StopCallback func = nullptr);
    // The registered ids in order of first registration.
    static std::vector<std::string> taskIds();
    // The task of that id, or null.
    static std::shared_ptr<Task> getTaskObj(std::string_view taskId);
    // The query object of one task: its public fields with the task's Id,
    // Name, times, state, progress, messages, severity, resolution and message
    // id, and taskAction, path and timeZone null, isAvaliable false. Null for
    // an id that is not registered.
    static Value queryTask(const Value& taskId);
    // The stop request (TaskService.StopTask): [code, text] or the stop
    // callback's own pair. Throws what the callback throws, unless its text
    // names an invalid parameter.
    static ResultPair stopTask(const Value& requestData);
    // The current date and time through the DateTime query.
    static std::string getDateTime();

    // --- Task object ------------------------------------------------------------------
    // Each under the task's own mutex.
    void setTaskState(Value state);
    void setTaskProgress(Value progress);
    void setTaskMessage(Value message);
    void setTaskResolution(Value resolution);
    void setTaskMessageId(Value messageId);
    void setTaskMessageArgs(Value messageArgs);
    void setTaskSeverity(Value severity);
    // The id as a number (6002).
    int64_t getTaskId() const;
    // The task's directory, log/tasks/<id> under the install root.
    std::string getTaskLogPath() const;
    // Sets EndTime and archives the directory taskClearTimeOut later; the id
    // is then free again. A second call only moves EndTime.
    void finishTask();
    // The archive step of finishTask, run by its timer.
    void cleanupTask();

    // The task's public fields (taskAction shown as null), as one copy.
    Value getTaskInfo() const;
    // True once the task was cleaned up.
    bool isAvaliable() const;

    // --- Operations of model Task -----------------------------------------------------
    // A query object: the registry makes one for every request.
    Task() = default;
    // Without an item the registered ids as the collection's items; with a
    // task id the query object of that task, or [404, "taskId %s is not
    // found."].
    Value getAllInfo(const CallArgs& items);
    // The stop request with the request data first.
    Value postRequest(const CallArgs& args);
    // "createTaskObj": the task type and the restart flag as items →
    // [200, the task's public fields] or [400, reason]; the object itself
    // through getTaskObj.
    Value callCreateTaskObj(const CallArgs& items);
    // Adds the class to the collector factory under CLASS_PATH.
    static void registerCollector();

    // --- Service life and test seams ----------------------------------------------------
    // Stops the clean-up timers and the backup thread and waits for them; a
    // directory left by a stop is archived by the next process. Called when
    // the collector service stops; later finishTask calls schedule nothing.
    static void shutdown();
    // The query behind StartTime and EndTime (the DateTime model's answer by
    // default); the clock of the clean-up timers.
    static void setDateTimeQuery(std::shared_ptr<DateTimeQuery> query);
    static void setClock(Clock& clock);
    // Waits until the backup thread of the process, if one was started, has
    // ended (tests and probes only).
    static void waitForBackup();
    // Forgets every task and the once-per-process state after shutdown()
    // (tests only).
    static void resetForTest();

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

private:
    struct Registry;
    friend struct Registry;
    static Registry& registry();

    mutable std::mutex mutex_;
    // Public fields, in the order of the task's reply.
    std::string Id_;
    std::string Name_;
    std::string StartTime_;
    Value EndTime_;
    Value TaskState_;
    Value Progress_;
    Value Message_;
    Value MessageArgs_;
    Value Severity_ = std::string(DEFAULT_SEVERITY);
    Value Resolution_ = std::string(DEFAULT_RESOLUTION);
    Value MessageId_ = std::string(DEFAULT_MESSAGE_ID);
    StopCallback taskAction_;
    std::string path_;
    bool isAvaliable_ = false;
    bool cleanupScheduled_ = false;
};

}  // namespace kelo
