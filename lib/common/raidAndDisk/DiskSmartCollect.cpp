/*
 * Runs one SMART log collection at a time as a background job. A valid POST request creates a task
 * object and starts a manager thread, then answers at once with the task id. The manager runs
 * three steps in order, each on a thread it waits for: write the drives' SMART data into the
 * task's log directory, pack that directory, and post the archive to the requested path. Steps
 * report through one shared ResultPair, and a non-zero code ends the run. The running task, the
 * request's settings, the drive counters and the loaded rules live in one process-wide state,
 * cleared when the run ends so that the next request can start.
 */
#include "lib/common/raidAndDisk/DiskSmartCollect.h"

#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/archive/ZipFile.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/task/Task.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace kelo {

namespace {

// Every line of the collection is kept, however often it repeats.
constexpr log::Marks kept = log::unLimitedLog;
constexpr log::Marks keptLocal{true, true};

log::Logger& logger() { return log::commonLogger(); }

// Process-wide state shared by request callers and the manager thread. Where both locks are
// needed, request is taken first and mutex second; keep that order, or two threads can block each
// other.
struct SmartState {
    // One request at a time decides whether a collection starts.
    std::mutex request;
    // Guards the fields below. It is not recursive, so code holding it must not call
    // getRunningTaskId, diskCount, clearCollectInfo or initSmartCDB, which lock it themselves.
    std::mutex mutex;
    // Doubles as the busy flag: while it is set, postRequest starts no further collection.
    std::shared_ptr<Task> collectTaskObj;
    Value collectConf = Value::object();
    int64_t diskCntTotal = DiskSmartCollect::DISK_COUNT_IDLE;
    int64_t diskCntCurrent = 0;
    std::optional<Value> smartCDBDict;
    // Stays joinable after its function has returned, until joinManager takes it out.
    std::thread manager;
};

// Never destroyed: the manager thread may outlive every caller.
SmartState& state() {
    static SmartState* s = new SmartState;
    return *s;
}

// Moves the handle out under the lock but joins after releasing it. The manager thread needs the
// same mutex to clear its state, so joining with the lock held would deadlock. With no thread
// stored this returns at once.
void joinManager() {
    std::thread finished;
    {
        std::lock_guard lock(state().mutex);
        finished = std::move(state().manager);
    }
    if (finished.joinable()) finished.join();
}

// Runs one step on a thread of its own and waits for it.
template <class F>
void runStep(F&& step) {
    // The destructor joins at the closing brace, so locals the step captured by reference outlive
    // the worker. An exception leaving the step would terminate the process instead of reaching
    // the caller's catch, so steps must turn their failures into a status.
    std::jthread worker(std::forward<F>(step));
}

}  // namespace

DiskSmartCollect::DiskSmartCollect() { setAttribute("TaskId", nullptr); }

void DiskSmartCollect::registerCollector() {
    CollectorFactory::add<DiskSmartCollect>(std::string(CLASS_PATH), {{"postRequest", &DiskSmartCollect::postRequest}});
}

void DiskSmartCollect::initWithoutDriver() { setAttribute("TaskId", nullptr); }

// Accepts a body only if the three fixed fields are strings that match exactly and LogPath matches
// the pattern over its whole length; a missing key or another JSON type is refused rather than
// throwing.
bool DiskSmartCollect::checkParameters(const Value& body) {
    if (!body.is_object()) return false;
    const auto is = [&](const char* key, std::string_view expected) {
        const auto it = body.find(key);
        return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
    };
    if (!is("Type", LogType) || !is("TargetDevice", "Tarn") || !is("Protocol", "Redfish")) return false;
    const auto path = body.find("LogPath");
    if (path == body.end() || !path->is_string()) return false;
    static const Regex pattern{LOG_PATH_PATTERN};
    return pattern.fullMatch(path->get_ref<const std::string&>()).has_value();
}

// Null means that no collection is running.
Value DiskSmartCollect::getRunningTaskId() {
    std::lock_guard lock(state().mutex);
    return state().collectTaskObj ? Value(state().collectTaskObj->getTaskId()) : Value();
}

// Reads both counters under one lock so that they belong to the same moment. Outside a run the
// total is DISK_COUNT_IDLE, which tells "idle" from a run's real total.
std::pair<int64_t, int64_t> DiskSmartCollect::diskCount() {
    std::lock_guard lock(state().mutex);
    return {state().diskCntCurrent, state().diskCntTotal};
}

// Answers an array of code and message, plus the task id on success. A request made during a run
// also gets 200, with the id of the running task; its own LogPath is dropped.
Value DiskSmartCollect::postRequest(const CallArgs& args) {
    const ResultPair parsed = CommonMethods::checkJsonData(callArg(args, 0));
    if (parsed.code != 0 || !checkParameters(parsed.data)) {
        return Value::array({400, std::string(INVALID_PARAMETER)});
    }
    // Held until the task is created. Otherwise two requests could both find no running task and
    // both start one.
    std::lock_guard request(state().request);
    const Value running = getRunningTaskId();
    if (!running.is_null()) {
        logger().info(kept, "Task is already running.");
        setAttribute("TaskId", running);
        return Value::array({200, "Task is already running.", running});
    }
    {
        std::lock_guard lock(state().mutex);
        // Stored before the thread starts, because the manager reads LogPath from here for its
        // last step.
        state().collectConf = parsed.data;
    }
    auto [id, task] = createCollectTask();
    if (!task) {
        // Drops the settings saved above, since no run will come to clear them.
        clearCollectInfo();
        return Value::array({500, id});
    }
    setAttribute("TaskId", id);
    return Value::array({200, "New task is created.", id});
}

// Returns the id and the task, or an error text and a null task; callers must test the task, as
// the first value is set either way.
std::pair<Value, std::shared_ptr<Task>> DiskSmartCollect::createCollectTask() {
    const Value answer = LibAdapter::callClassFunc("Task", "createTaskObj", {std::string(TaskType), false});
    const auto pair = ResultPair::fromValue(answer);
    if (!pair || pair->code != 200) {
        const std::string reason = pair ? pair->message() : toDisplayText(answer);
        logger().error(kept, "Failed to create task, %s", reason);
        return {format("Failed to create task, %s", reason), nullptr};
    }
    // A missing or non-string Id ends up as a null task and is reported as not registered.
    const Value id = pair->data.is_object() ? pair->data.value("Id", Value()) : Value();
    std::shared_ptr<Task> task = id.is_string() ? Task::getTaskObj(id.get<std::string>()) : nullptr;
    if (!task) {
        logger().error(kept, "Failed to create task, %s", "the task is not registered.");
        return {"Failed to create task, the task is not registered.", nullptr};
    }
    logger().info(kept, "Created task %s, path is %s.", task->getTaskId(), task->getTaskLogPath());
    setTaskStatus(*task, Task::s_new);
    task->setTaskMessageId(std::string(LogMessageId));
    task->setTaskResolution(std::string(LogResolution));

    joinManager();  // the last collection's thread has cleared its task and only ends
    // Held across the assignment and the start. A run that fails at once must wait for this lock
    // in clearCollectInfo, so it cannot clear the state before the task and thread handle are both
    // stored.
    std::lock_guard lock(state().mutex);
    state().collectTaskObj = task;
    try {
        // Assigning over a joinable std::thread terminates the process, which is why joinManager
        // has to empty the handle first.
        state().manager = std::thread(&DiskSmartCollect::managerThread, task);
    } catch (const std::exception& e) {
        logger().error(kept, "Failed to start the collect thread: %s", e.what());
        state().collectTaskObj.reset();
        setTaskStatus(*task, Task::s_exception);
        return {format("Failed to start the collect thread: %s", e.what()), nullptr};
    }
    return {task->getTaskId(), task};
}

// Takes the task by value, so its own reference keeps the task alive after clearCollectInfo drops
// the shared one. Each way out after the null check sets a final state and then clears the shared
// state.
void DiskSmartCollect::managerThread(std::shared_ptr<Task> task) {
    if (!task) {
        logger().error(kept, "Task object is invalid.");
        return;
    }
    ResultPair status{0, "OK"};
    const std::string dir = task->getTaskLogPath() + "/" + std::string(DriveLog);
    const std::string archive = task->getTaskLogPath() + "/" + std::string(ArchiveName);
    try {
        setTaskStatus(*task, Task::s_starting);
        {
            // Joined at the end of this block, so the task is shown as running during the
            // collection and status is read only after its writer has ended.
            std::jthread collect([&] { collectSmart(dir, status); });
            setTaskStatus(*task, Task::s_running);
        }
        // Must be read before the state is cleared. If storage runs out on the third of eight
        // drives, this logs count:3/8.
        const auto [current, total] = diskCount();
        logger().info(kept, "Collect thread stopped, count:%d/%d.", current, total);
        if (status.code != 0) {
            logger().error(kept, "%s", status.data);
            // Only this step passes its result on, so that its code can select a matching
            // resolution text for the task.
            setTaskStatus(*task, Task::s_exception, status);
            clearCollectInfo();
            return;
        }

        BaseLibClass::pause(COLLECT_PAUSE);
        runStep([&] { compressLogFiles(dir, archive, status); });
        logger().info(kept, "Compress thread stopped, (%s/%s).", dir, archive);
        if (status.code != 0) {
            logger().error(kept, "%s", status.data);
            setTaskStatus(*task, Task::s_exception);
            clearCollectInfo();
            return;
        }

        BaseLibClass::pause(COMPRESS_PAUSE);
        Value destination;
        {
            // Copies the path under the lock, so the mutex is not held during the post.
            std::lock_guard lock(state().mutex);
            destination = state().collectConf.value("LogPath", Value(""));
        }
        runStep([&] { postFile(archive, status, std::string(LogType), toDisplayText(destination)); });
        logger().info(keptLocal, "Post thread stopped.");
        if (status.code != 0) {
            setTaskStatus(*task, Task::s_exception);
            clearCollectInfo();
            logger().error(kept, "%s", status.data);
            return;
        }

        BaseLibClass::pause(POST_PAUSE);
        setTaskStatus(*task, Task::s_completed);
        clearCollectInfo();
    } catch (const std::exception& e) {
        // A step that could not even start ends the task like a failed one.
        logger().exception(kept, "SMART collection failed: %s", e.what());
        setTaskStatus(*task, Task::s_exception);
        clearCollectInfo();
    }
}

void DiskSmartCollect::collectSmart(const std::string& dir, ResultPair& status) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is refused as not being a
    // directory.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (::mkdir(dir.c_str(), 0640) != 0 && errno != EEXIST) {
            setStatus(status, 500, format("Failed to create directory: %s.", std::strerror(errno)));
            return;
        }
        (void)::chmod(dir.c_str(), 0640);
    } else if (!S_ISDIR(st.st_mode)) {
        setStatus(status, 500, format("Failed to create directory: %s.", std::strerror(ENOTDIR)));
        return;
    }
    const std::optional<Value> rules = initSmartCDB();
    if (!rules) {
        setStatus(status, 500, "Failed to load configuration file.");
        return;
    }
    const LibAdapter::CachedValue cached = LibAdapter::getExistResource(std::string(Drives::MODEL), LibAdapter::ITEMS_SLOT);
    if (!cached || !cached->is_array()) {
        setStatus(status, 500, "Failed to get Disk list.");
        return;
    }
    const Value items = *cached;
    {
        std::lock_guard lock(state().mutex);
        // An empty list gives 0/0 and the step still succeeds.
        state().diskCntTotal = static_cast<int64_t>(items.size());
        state().diskCntCurrent = 0;
    }
    for (const Value& item : items) {
        {
            std::lock_guard lock(state().mutex);
            // Counted before the read, so drives that fail are included too.
            ++state().diskCntCurrent;
        }
        ResultPair answer;
        try {
            answer = Drives::getSmartExtraInfo(dir, item, *rules);
        } catch (const std::exception&) {
            // One drive's fault must not end the step's thread.
            logger().exception(kept, "Failed to collect SMART for %s.", item);
            continue;
        }
        // Lack of space ends the whole step, while other errors cost only the one drive: they are
        // logged and the final status is still 0.
        if (answer.code == BussinessErrorCode::LogCollectErrorCode::RET_INSUFFICIENT_STORAGE_ERROR) {
            setStatus(status, answer.code, answer.data);
            return;
        }
        if (answer.code != BussinessErrorCode::LogCollectErrorCode::RET_OK) {
            logger().error(kept, "Failed to collect SMART for %s.", item);
        }
    }
    setStatus(status, 0, "Collect SMART done.");
}

void DiskSmartCollect::compressLogFiles(const std::string& source, const std::string& archive, ResultPair& status) {
    bool packed = false;
    try {
        // A false result and an exception are handled alike, as a failed step.
        packed = ZipFile::targz_file(source, archive);
    } catch (const std::exception&) {
        packed = false;
    }
    if (packed) {
        setStatus(status, 0, format("Successfully created %s", archive));
        return;
    }
    logger().error(kept, "Failed to compress %s to %s.", source, archive);
    setStatus(status, 500, format("Failed to compress %s.", source));
}

void DiskSmartCollect::postFile(const std::string& archive, ResultPair& status, const std::string& logType,
                                const std::string& destPath) {
    std::ifstream in(archive, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        logger().error(kept, "Failed to load file %s.", archive);
        setStatus(status, 500, format("Failed to load file %s.", archive));
        return;
    }
    try {
        std::string data = CommonMethods::getHexString(bytes);
        Value body = Value::object();
        body["Type"] = logType;
        // Measures the converted text that is sent, and must come before the move below empties
        // it.
        body["LogSizeInByte"] = static_cast<int64_t>(data.size());
        body["FileSuffix"] = "tar.gz";
        body["LogData"] = std::move(data);
        const Value answer = BaseLibAdapter::redfishToBmcGet(destPath, 10, "POST", body);
        // Only 200 counts as success; a 202, for example, or an answer without a status code fails
        // the step.
        if (answer.is_object() && answer.value("status_code", Value()) == 200) {
            setStatus(status, 0, "Post file successfully.");
        } else {
            setStatus(status, 500, format("Post failed, result %s.", answer));
        }
    } catch (const std::exception&) {
        logger().exception(kept, "Failed to post file");
        setStatus(status, 500, "Failed to post file to Tarn.");
    }
}

void DiskSmartCollect::setTaskStatus(Task& task, std::string_view taskState, const std::optional<ResultPair>& result) {
    task.setTaskState(std::string(taskState));
    if (result) {
        // Without an entry for the code, the resolution set at creation stays.
        for (const auto& [code, resolution] : BussinessErrorCode::LogCollectErrorCode::TASK_RESOLUTION_DICT) {
            if (code != result->code) continue;
            task.setTaskResolution(std::string(resolution));
            task.setTaskMessage(result->data);
            task.setTaskMessageArgs(Value::array({result->data}));
        }
    }
    if (std::find(Task::doneStatus.begin(), Task::doneStatus.end(), taskState) != Task::doneStatus.end()) {
        task.setTaskProgress("100");
        task.finishTask();
    }
    logger().info(kept, "Task %s is %s.", task.getTaskId(), std::string(taskState));
}

// Replaces the step's whole result. The status starts as 0, so a step that returned without
// calling this would pass as successful.
void DiskSmartCollect::setStatus(ResultPair& status, int64_t code, Value message) {
    status = ResultPair(code, std::move(message));
    logger().info(kept, "current status is : %s", status.toValue());
}

// Ends the busy state. The loaded rules and the thread handle are left alone: the rules serve
// later runs, and the handle still has to be joined.
void DiskSmartCollect::clearCollectInfo() {
    std::lock_guard lock(state().mutex);
    state().collectTaskObj.reset();
    state().diskCntTotal = DISK_COUNT_IDLE;
    state().diskCntCurrent = 0;
    state().collectConf = Value::object();
}

// Loads the rules once and keeps them. A failed load stores nothing, so the caller gets none and
// the next run tries again.
std::optional<Value> DiskSmartCollect::initSmartCDB() {
    std::lock_guard lock(state().mutex);
    if (state().smartCDBDict) return state().smartCDBDict;
    const std::string path = installPath(std::string(SmartConfPath));
    try {
        std::optional<Value> loaded = JsonFile::load(path);
        if (!loaded || !loaded->is_object()) throw std::runtime_error("no rule object");
        state().smartCDBDict = std::move(loaded);
    } catch (const std::exception&) {
        logger().exception(kept, "Failed to load file: %s.", path);
    }
    return state().smartCDBDict;
}

void DiskSmartCollect::waitForManagerThread() { joinManager(); }

void DiskSmartCollect::resetForTest() {
    // Joins first, so that a run still in progress cannot change the state after the reset.
    joinManager();
    clearCollectInfo();
    std::lock_guard lock(state().mutex);
    state().smartCDBDict.reset();
}

}  // namespace kelo
