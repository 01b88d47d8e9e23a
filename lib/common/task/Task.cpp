/*
 * Creates, tracks, stops and cleans up tasks, each with an id and a directory of its own below the
 * install root. A single Registry holds the shared state: the tasks by id, the id counter mirrored
 * in taskConf.json, the clock, and two worker threads. createTaskObj allocates an id, makes the
 * directory and registers the task; its owner then reports through the setters and calls
 * finishTask, which queues a delayed clean-up. The clean-up zips the directory, removes it and
 * only then frees the id. The first creation also starts a backup thread that archives directories
 * left by an earlier process. shutdown joins both threads, and clean-ups still waiting at that
 * point are dropped.
 */
#include "lib/common/task/Task.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/archive/ZipFile.h"
#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/task/TaskTime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

std::string errorText() { return currentErrorText(); }

// Makes the directory (and missing parents) with mode 0750; an existing one
// keeps its mode.
void makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0750) == 0) {
        ::chmod(path.c_str(), 0750);  // not narrowed by a stricter umask
        return;
    }
    // The path is already there, which is fine for a directory. stat follows symbolic links, so a
    // link to a directory is accepted here, while a plain file ends in ENOTDIR.
    if (errno == EEXIST) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw std::system_error(ENOTDIR, std::generic_category(), "cannot create directory " + path);
    }
    // A parent is missing: make it first, then try again. For /a/b/c with only /a present, the
    // first mkdir fails, the recursion makes /a/b, and the second call makes c. The slash > 0 test
    // ends the recursion at the root and for names without a slash, which then reach the throw
    // below.
    if (errno == ENOENT) {
        const auto slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            makeDirectory(path.substr(0, slash));
            makeDirectory(path);
            return;
        }
    }
    throw std::system_error(errno, std::generic_category(), "cannot create directory " + path);
}

// Uses lstat, so a symbolic link to a directory does not count as one; the backup thread therefore
// leaves such links alone instead of archiving what they point to.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dangling symbolic link counts as existing because lstat looks at the link itself. Any lstat
// failure, not only a missing file, reads as false.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> listDirectory(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot list " + path);
    // The names are gathered completely before they are returned, so a caller may remove entries
    // while it walks the result without disturbing an open directory stream.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Zips a task directory into backup/<name>.zip (0440), replacing an older
// archive of the same name.
void archiveDirectory(const std::string& directory, const std::string& name) {
    const std::string archive = installPath(std::string(Task::BACKUP_DIR)) + "/" + name + ".zip";
    if (exists(archive)) {
        ::chmod(archive.c_str(), 0640);
        CommonFile::deleteFile(archive);
    }
    ZipFile::zip_dir(directory, archive);
    // The archive becomes read-only only once it is complete. A failure here throws, so callers do
    // not go on to remove the source directory.
    if (::chmod(archive.c_str(), 0440) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + archive);
}

// The DateTime model's answer through the dispatcher's in-process call.
class RegistryDateTime : public DateTimeQuery {
public:
    // Accepts the reply only if it is an object with status 200 whose message is an object holding
    // a string DateTime. Anything else yields an empty string, so callers must cope with a task
    // time that is empty.
    std::string getDateTime() override {
        const Value reply = LibAdapter::libRESTfulGetInterface("DateTime");
        const Value status = reply.is_object() ? reply.value("status", Value()) : Value();
        const Value message = reply.is_object() ? reply.value("message", Value()) : Value();
        if (status == 200 && message.is_object()) {
            const auto dateTime = message.find("DateTime");
            if (dateTime != message.end() && dateTime->is_string()) return dateTime->get<std::string>();
        }
        // Guards logged_, which isNeedWriteLog uses to decide whether this failure is logged. It
        // is taken only on the failure path and after the call, so concurrent queries do not wait
        // for each other.
        std::lock_guard lock(mutex_);
        if (CommonMethods::isNeedWriteLog("DateTime", logged_))
            logger().error("Failed to get the date and time: %s.", message);
        return "";
    }

private:
    std::mutex mutex_;
    Value logged_ = Value::object();
};

// Refuses the empty string and any sign, so "-5" is rejected here although std::from_chars would
// read it.
bool isDecimalDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ======================================================================= registry

struct Task::Registry {
    Registry() {
        // Touched first so that the loggers outlive the threads joined below.
        logger();
    }
    // Joins the threads before the members they use are destroyed; destroying a std::thread that
    // is still joinable would end the process.
    ~Registry() { stopThreads(); }

    // Serialises task creation (and the backup thread's reading of the ids).
    std::mutex taskMutex;
    // Serialises stop requests.
    std::mutex mutex;

    // taskMembersDict: id → task, in order of first registration.
    std::mutex membersMutex;
    // The vector keeps the registration order and memberIndex maps an id to its position there.
    // Entries are replaced but not erased one by one, so positions stay valid; both containers
    // must change together under membersMutex.
    std::vector<std::pair<std::string, std::shared_ptr<Task>>> members;
    std::unordered_map<std::string, size_t> memberIndex;

    // Under taskMutex.
    int64_t maxTaskNum = 1;
    // True until the first creation, which clears it, so that leftovers are looked for once per
    // process.
    bool isNeedBackup = true;

    // Guards the two replaceable dependencies below, the clock and the date and time source.
    std::mutex seamMutex;
    Clock* clock = &Clock::real();
    std::shared_ptr<DateTimeQuery> dateTime;

    // The backup thread and the clean-up timers, under threadMutex.
    std::mutex threadMutex;
    // Shared by both threads and by waitForBackup, hence notify_all and a predicate at each wait.
    std::condition_variable wake;
    bool stopping = false;
    std::thread backupThread;
    bool backupRunning = false;
    std::thread cleanerThread;
    // Ordered by due time, so the first entry is the next one to run; a multimap because two tasks
    // may fall due at the same instant. Holding the shared_ptr keeps a task alive until its
    // clean-up.
    std::multimap<Clock::SteadyTime, std::shared_ptr<Task>> cleanups;
    // Raised with each new entry so that a cleaner already waiting for one due time notices the
    // change and looks at the front of the map again.
    uint64_t cleanupsGeneration = 0;

    Clock& currentClock() {
        std::lock_guard lock(seamMutex);
        return *clock;
    }

    // Creates the default source on first use. Callers get their own shared_ptr, so
    // setDateTimeQuery can swap the source while a query is still running on the old one.
    std::shared_ptr<DateTimeQuery> currentDateTime() {
        std::lock_guard lock(seamMutex);
        if (!dateTime) dateTime = std::make_shared<RegistryDateTime>();
        return dateTime;
    }

    std::shared_ptr<Task> find(const std::string& id) {
        std::lock_guard lock(membersMutex);
        const auto at = memberIndex.find(id);
        return at == memberIndex.end() ? nullptr : members[at->second].second;
    }

    // Replaces an earlier object of the id in its place.
    void add(const std::string& id, std::shared_ptr<Task> task) {
        std::lock_guard lock(membersMutex);
        const auto at = memberIndex.find(id);
        if (at != memberIndex.end()) {
            // Reached when a cleaned-up id is given out again. The id keeps its place in the
            // order, and whoever still holds the old object keeps it alive unchanged.
            members[at->second].second = std::move(task);
            return;
        }
        memberIndex.emplace(id, members.size());
        members.emplace_back(id, std::move(task));
    }

    std::vector<std::string> ids() {
        std::lock_guard lock(membersMutex);
        std::vector<std::string> out;
        out.reserve(members.size());
        for (const auto& member : members) out.push_back(member.first);
        return out;
    }

    // Free: not registered, or registered and already cleaned up.
    bool isFree(const std::string& id) {
        // find has released membersMutex before isAvaliable takes the task's own mutex, so the two
        // locks are not nested.
        const auto task = find(id);
        return !task || task->isAvaliable();
    }

    // --- taskConf.json --------------------------------------------------------------
    struct Conf {
        Value data;
        // False when the file could not be parsed: it is then left as it is.
        bool writable = true;
    };

    Conf readConf() {
        const std::string path = installPath(std::string(TASK_CONF_FILE));
        // First use: the counter starts at "1", so the first numbered task gets 2, that is, its
        // type digit followed by 002.
        if (!exists(path)) {
            CommonFile::createFileWithMode(path, 0640);
            Conf conf{Value{{std::string(MAX_TASK_ID_NUM_KEY), "1"}, {std::string(KELO_TASK_START_TIME_KEY), ""}}};
            JsonFile::store(path, conf.data);
            return conf;
        }
        std::optional<Value> loaded;
        try {
            loaded = JsonFile::load(path);
        } catch (const std::exception& e) {
            logger().error("Failed to load %s: %s.", path, e.what());
        }
        if (loaded && loaded->is_object()) return Conf{std::move(*loaded)};
        if (loaded) logger().error("The content of %s is not a JSON object.", path);
        // Continues from the counter in memory so that tasks can still be created. With writable
        // false, writeConf does nothing and the unusable file stays as it was found.
        return Conf{Value{{std::string(MAX_TASK_ID_NUM_KEY), std::to_string(maxTaskNum)},
                          {std::string(KELO_TASK_START_TIME_KEY), ""}},
                    false};
    }

    void writeConf(const Conf& conf) {
        if (!conf.writable) return;
        JsonFile::store(installPath(std::string(TASK_CONF_FILE)), conf.data);
    }

    // The number part of the last id given out; throws for a value that is
    // not a decimal number.
    static int64_t confMaxTaskNum(const Conf& conf) {
        const auto member = conf.data.find(std::string(MAX_TASK_ID_NUM_KEY));
        const Value value = member == conf.data.end() ? Value() : *member;
        int64_t number = -1;
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
            number = value.get<int64_t>();
        } else if (value.is_string() && isDecimalDigits(value.get_ref<const std::string&>())) {
            const std::string& text = value.get_ref<const std::string&>();
            // A text such as "99999999999999999999" passes the digit test but does not fit into 64
            // bits. from_chars then reports an error, number is set to -1 and the throw below
            // follows.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
            if (ec != std::errc() || end != text.data() + text.size()) number = -1;
        }
        if (number < 0)
            throw KeloException(kelo::format("maxTaskIdNum %s of %s is not a decimal number.", toPrintedText(value),
                                             TASK_CONF_FILE));
        return number;
    }

    // --- id allocation (generateTaskId), under taskMutex ------------------------
    // The id, or the failure text.
    std::pair<std::string, std::string> generateTaskId(std::string_view taskType, Conf& conf) {
        // This type has one fixed id instead of a counter, so only one such task can exist until
        // its clean-up has run. The counter and the file are not touched.
        if (taskType == TASK_TYPE_Kelo) {
            const std::string id(KeloTaskId);
            if (!isFree(id)) return {"", kelo::format(ID_UNAVAILABLE, id)};
            return {id, ""};
        }
        const TaskType* row = findTaskType(taskType);
        if (!row) return {"", kelo::format(TYPE_NOT_SUPPORT, taskType)};
        // The search stops at 999 and starts over at 2 only on the next call.
        const int64_t first = maxTaskNum == initMaxTaskIdNum ? initTaskIdNum : maxTaskNum + 1;
        // Starts after the last number given out, so that a freed id is not reused at once. With
        // 41 stored the first candidate is 42, giving the type digit plus "042"; if that id is
        // still taken, 43 is tried.
        for (int64_t number = first; number <= initMaxTaskIdNum; ++number) {
            // Appended apart: a false -Wrestrict (GCC 12, -O3) otherwise.
            std::string id(1, row->digit);
            id += kelo::format("%03d", number);
            if (!isFree(id)) continue;
            maxTaskNum = number;
            // Saved before the task itself exists. If creation fails later, the number stays used
            // up and the next call goes on after it.
            conf.data[std::string(MAX_TASK_ID_NUM_KEY)] = std::to_string(number);
            writeConf(conf);
            return {id, ""};
        }
        return {"", std::string(NO_AVAILABLE_ID)};
    }

    // The start time of task 1001 kept across the restart its upgrade caused.
    std::string keptKeloStartTime(const Conf& conf, const std::string& newStartTime) {
        // Three sources in order of preference: the start time saved in the configuration, the
        // change time of the upgrade log, and finally the new start time.
        const auto member = conf.data.find(std::string(KELO_TASK_START_TIME_KEY));
        if (member != conf.data.end() && member->is_string() && !member->get_ref<const std::string&>().empty())
            return member->get<std::string>();
        struct stat st {};
        const std::string upgradeLog = installPath(std::string(KELO_UPGRADE_LOG));
        if (::stat(upgradeLog.c_str(), &st) == 0) {
            // The log's time is formatted without a zone, so the zone part is taken over from the
            // new start time. If that text is too short, for instance empty after a failed query,
            // no offset is added.
            const std::string offset =
                newStartTime.size() > zoneTimeStrPosition ? newStartTime.substr(zoneTimeStrPosition) : "";
            return localTimeText(Clock::SystemTime(std::chrono::seconds(st.st_ctim.tv_sec)), false) + offset;
        }
        return newStartTime;
    }

    // --- the backup thread and the clean-up timers -------------------------------
    void startBackup() {
        std::lock_guard lock(threadMutex);
        if (stopping) return;
        // Set before the thread exists, so waitForBackup cannot slip through between the start and
        // the thread's first step.
        backupRunning = true;
        // Assigning to a std::thread that is still joinable would end the process. isNeedBackup
        // prevents a second start, and resetForTest joins the old thread before setting that flag
        // again.
        backupThread = std::thread([this] { runBackup(); });
    }

    bool stopRequested() {
        std::lock_guard lock(threadMutex);
        return stopping;
    }

    // executeTasksBackup: archives the directories an earlier process left.
    void runBackup() {
        try {
            const std::string tasksDir = installPath(std::string(TASKS_DIR));
            for (const std::string& name : listDirectory(tasksDir)) {
                // Checked between directories only: a stop request lets the current archive
                // finish, and the join in stopThreads waits for it.
                if (stopRequested()) break;
                if (name == "backup" || name == "taskConf.json") continue;
                const std::string path = tasksDir + "/" + name;
                // An error is caught per directory, so one that cannot be archived does not keep
                // the others from being handled.
                try {
                    if (!isDirectory(path)) {
                        logger().info("%s does not need to be backed up.", path);
                        continue;
                    }
                    // Checked per directory and held while it is archived: a task
                    // created meanwhile with a leftover's id (1001 above all) owns
                    // that directory now. The creation that started this thread
                    // has registered its task before the lock comes free.
                    std::lock_guard creation(taskMutex);
                    if (find(name)) continue;
                    if (!CommonFile::isEmptyDir(path)) archiveDirectory(path, name);
                    // Reached only if the archive was written or there was nothing to archive; an
                    // exception from archiveDirectory skips it and leaves the directory in place.
                    CommonFile::removeDir(path);
                    logger().info("Backup of task directory %s finished.", name);
                } catch (...) {
                    logger().error("Failed to back up task directory %s: %s.", name, errorText());
                }
            }
        } catch (...) {
            logger().error("Failed to back up the task directories: %s.", errorText());
        }
        std::lock_guard lock(threadMutex);
        backupRunning = false;
        wake.notify_all();
    }

    // Queues the task for clean-up taskClearTimeOut from now on the monotonic clock, and starts
    // the cleaner thread with the first entry. Until then the finished task can still be queried,
    // its directory stays and its id remains taken.
    void scheduleCleanup(std::shared_ptr<Task> task) {
        Clock& timerClock = currentClock();
        const auto due = timerClock.monotonic() + taskClearTimeOut;
        std::lock_guard lock(threadMutex);
        if (stopping) {
            logger().info("Task %s is left for the next start to archive.", task->Id_);
            return;
        }
        cleanups.emplace(due, std::move(task));
        ++cleanupsGeneration;
        if (!cleanerThread.joinable()) cleanerThread = std::thread([this] { runCleanups(); });
        wake.notify_all();
    }

    void runCleanups() {
        std::unique_lock lock(threadMutex);
        while (!stopping) {
            // Fetched anew on each pass so that a clock set by setClock takes effect. This takes
            // seamMutex while threadMutex is held, so code holding seamMutex must not ask for
            // threadMutex.
            Clock& timerClock = currentClock();
            if (cleanups.empty()) {
                wake.wait(lock, [this] { return stopping || !cleanups.empty(); });
                continue;
            }
            const auto due = cleanups.begin()->first;
            if (timerClock.monotonic() < due) {
                // Waits until the due time, a stop, or a new entry, which may be due sooner than
                // this one. Each wake-up goes back to the top and decides afresh from the front of
                // the map.
                const uint64_t seen = cleanupsGeneration;
                timerClock.waitUntil(lock, wake, due, [&] { return stopping || cleanupsGeneration != seen; });
                continue;
            }
            auto task = std::move(cleanups.begin()->second);
            cleanups.erase(cleanups.begin());
            // Archiving can take long, so it runs without threadMutex; otherwise scheduling,
            // stopping and waitForBackup would block on it. The entry has already been taken off
            // the map, so it cannot run twice.
            lock.unlock();
            task->cleanupTask();
            // Drops the reference while still unlocked, so that a task whose last owner this is
            // gets destroyed outside the lock.
            task.reset();
            lock.lock();
        }
    }

    void stopThreads() {
        std::thread backup;
        std::thread cleaner;
        {
            std::lock_guard lock(threadMutex);
            stopping = true;
            // The handles are moved out under the lock and joined after it, because both threads
            // need threadMutex to see the flag and finish. A later call finds nothing joinable and
            // returns at once.
            backup = std::move(backupThread);
            cleaner = std::move(cleanerThread);
            cleanups.clear();
            wake.notify_all();
        }
        if (backup.joinable()) backup.join();
        if (cleaner.joinable()) cleaner.join();
    }
};

Task::Registry& Task::registry() {
    // Built on first use and destroyed at process exit, where its destructor joins the threads.
    static Registry instance;
    return instance;
}

const Task::TaskType* Task::findTaskType(std::string_view type) {
    for (const auto& row : taskTypes)
        if (row.type == type) return &row;
    return nullptr;
}

// Gives a two-element array: the code with the task's fields on success, or the code with the
// failure text.
Value Task::Created::toValue() const {
    if (ok()) return Value::array({code, task->getTaskInfo()});
    return Value::array({code, message});
}

// Does not throw: an exception from the source is logged and becomes an empty string, so a clock
// failure stops neither a creation nor a finish.
std::string Task::getDateTime() {
    try {
        return registry().currentDateTime()->getDateTime();
    } catch (...) {
        logger().error("Failed to get the date and time: %s.", errorText());
        return "";
    }
}

// ======================================================================= creation

Task::Created Task::createTaskObj(std::string_view taskType, bool isUpgradeKeloRestart, StopCallback func) {
    Registry& r = registry();
    // Held for the whole creation, which makes choosing an id and registering it one step. It is
    // the outermost lock here: membersMutex, seamMutex, threadMutex and the task's own mutex are
    // taken inside it.
    std::lock_guard creation(r.taskMutex);
    std::string createdDir;
    try {
        makeDirectory(installPath(std::string(TASKS_DIR)));
        makeDirectory(installPath(std::string(BACKUP_DIR)));
        if (r.isNeedBackup) {
            r.isNeedBackup = false;
            r.startBackup();
        }
        Registry::Conf conf = r.readConf();
        // The file's counter replaces the one in memory on each creation. A value that is not a
        // decimal number throws here, which fails creation for every type, including the one with
        // the fixed id.
        r.maxTaskNum = Registry::confMaxTaskNum(conf);
        auto [id, failure] = r.generateTaskId(taskType, conf);
        if (id.empty()) {
            logger().error("Failed to create a task of type %s: %s", taskType, failure);
            return Created{400, nullptr, failure};
        }

        std::shared_ptr<Task> task(new Task());
        // The fields are set without the task's mutex because no other thread can see the object
        // before r.add. The query runs under taskMutex, so a DateTimeQuery must not create a task
        // itself.
        task->StartTime_ = getDateTime();
        task->Id_ = id;
        task->taskAction_ = std::move(func);
        task->path_ = installPath(std::string(TASKS_DIR) + "/" + id);
        // generateTaskId looks up the table only for numbered types, so taskTypes must have a row
        // for TASK_TYPE_Kelo too.
        task->Name_ = std::string(findTaskType(taskType)->name);
        if (!isDirectory(task->path_)) {
            makeDirectory(task->path_);
            // Remembered only if this call made the directory, so that the roll-back below does
            // not delete one that was there before.
            createdDir = task->path_;
        }
        if (taskType == TASK_TYPE_Kelo) {
            if (isUpgradeKeloRestart) {
                task->StartTime_ = r.keptKeloStartTime(conf, task->StartTime_);
            } else {
                // An ordinary start saves its time, which keptKeloStartTime finds again when the
                // process comes back from the upgrade.
                conf.data[std::string(KELO_TASK_START_TIME_KEY)] = task->StartTime_;
                r.writeConf(conf);
            }
        }
        // Registered last, so that a failed creation leaves no task behind that
        // nobody will finish (for 1001 that would block every later upgrade).
        r.add(id, task);
        logger().info("Create task %s successfully.", id);
        return Created{200, std::move(task), ""};
    } catch (...) {
        const std::string text = errorText();
        logger().error("Failed to create a task of type %s: %s", taskType, text);
        if (!createdDir.empty()) CommonFile::deleteDir(createdDir, true);
        return Created{400, nullptr, text};
    }
}

std::vector<std::string> Task::taskIds() { return registry().ids(); }

std::shared_ptr<Task> Task::getTaskObj(std::string_view taskId) { return registry().find(std::string(taskId)); }

// ======================================================================= queries

Value Task::getTaskInfo() const {
    // One lock for all fields, so a reader does not see a half-updated mix from setters running
    // meanwhile. taskAction is reported as null because a callback has no JSON form.
    std::lock_guard lock(mutex_);
    return Value{{"Id", Id_},
                 {"Name", Name_},
                 {"StartTime", StartTime_},
                 {"EndTime", EndTime_},
                 {"TaskState", TaskState_},
                 {"Progress", Progress_},
                 {"Message", Message_},
                 {"MessageArgs", MessageArgs_},
                 {"Severity", Severity_},
                 {"Resolution", Resolution_},
                 {"MessageId", MessageId_},
                 {"taskAction", nullptr},
                 {"path", path_},
                 {"isAvaliable", isAvaliable_},
                 {"timeZone", nullptr}};
}

// Returns null for an unknown id; otherwise a snapshot that later changes to the task do not
// affect.
Value Task::queryTask(const Value& taskId) {
    const auto task = registry().find(toDisplayText(taskId));
    if (!task) return nullptr;
    Value info = task->getTaskInfo();
    // A query object is not the task: it owns no directory, action or id slot.
    info["path"] = nullptr;
    info["isAvaliable"] = false;
    return info;
}

ResultPair Task::stopTask(const Value& requestData) {
    Registry& r = registry();
    // Held while the action runs, so stop requests are handled one after another. A stop action
    // must not call stopTask itself, since the mutex is not recursive.
    std::lock_guard stop(r.mutex);
    if (requestData.is_null()) return {400, std::string(REQUEST_DATA_NONE)};
    try {
        const ResultPair parsed = CommonMethods::checkJsonData(requestData);
        if (parsed.code != 0) return {400, parsed.data};
        const Value& body = parsed.data;
        CommonMethods::checkParams(body, {"TaskId"});
        const Value& taskId = body["TaskId"];
        const auto task = r.find(toDisplayText(taskId));
        if (!task) return {404, kelo::format(STOP_NOT_FOUND, taskId)};
        StopCallback action;
        {
            // Only the copy is made under the task's lock. The action runs after its release and
            // may therefore use the task's setters or finishTask, which take the same mutex.
            std::lock_guard lock(task->mutex_);
            action = task->taskAction_;
        }
        if (!action) return {400, kelo::format(STOP_NOT_SUPPORT, taskId)};
        return action();
    } catch (...) {
        const std::string text = errorText();
        // Bad input is recognised by its message text and answered with 400, so rewording that
        // message changes the reply. Any other exception goes on to the caller.
        if (text.find("Invalid parameter") != std::string::npos) return {400, text};
        throw;
    }
}

// ======================================================================= task object

void Task::setTaskState(Value state) {
    // The setters store what they are given without checking it, and none of them ends the task:
    // EndTime_ and the clean-up come from finishTask alone.
    std::lock_guard lock(mutex_);
    TaskState_ = std::move(state);
}

void Task::setTaskProgress(Value progress) {
    std::lock_guard lock(mutex_);
    Progress_ = std::move(progress);
}

void Task::setTaskMessage(Value message) {
    std::lock_guard lock(mutex_);
    Message_ = std::move(message);
}

void Task::setTaskResolution(Value resolution) {
    std::lock_guard lock(mutex_);
    Resolution_ = std::move(resolution);
}

void Task::setTaskMessageId(Value messageId) {
    std::lock_guard lock(mutex_);
    MessageId_ = std::move(messageId);
}

void Task::setTaskMessageArgs(Value messageArgs) {
    std::lock_guard lock(mutex_);
    MessageArgs_ = std::move(messageArgs);
}

void Task::setTaskSeverity(Value severity) {
    std::lock_guard lock(mutex_);
    Severity_ = std::move(severity);
}

// Reads the id as a number, "1001" giving 1001. The result stays 0 if the id does not begin with a
// number.
int64_t Task::getTaskId() const {
    std::lock_guard lock(mutex_);
    int64_t number = 0;
    std::from_chars(Id_.data(), Id_.data() + Id_.size(), number);
    return number;
}

std::string Task::getTaskLogPath() const {
    std::lock_guard lock(mutex_);
    return path_;
}

// True means that the clean-up is over and the id may be given out again, not that the task is
// ready for use.
bool Task::isAvaliable() const {
    std::lock_guard lock(mutex_);
    return isAvaliable_;
}

void Task::finishTask() {
    // Asked before taking mutex_, so a slow query does not block readers of the task.
    const std::string endTime = getDateTime();
    bool schedule = false;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        EndTime_ = endTime;
        // One clean-up per task: a second one could remove the directory of a
        // later task that reuses the id.
        schedule = !cleanupScheduled_;
        cleanupScheduled_ = true;
        id = Id_;
    }
    if (!schedule) return;
    // The clean-up queue needs a shared owner, which only the registry can supply from the id. The
    // comparison below makes sure that the entry is this object and not another one registered
    // under the same id.
    auto self = registry().find(id);
    if (self.get() != this) {
        logger().error("Task %s is not registered; its directory is left for the next start.", id);
        return;
    }
    registry().scheduleCleanup(std::move(self));
}

// Runs on the cleaner thread. An error is logged and goes no further, and the id is released in
// that case too.
void Task::cleanupTask() {
    const std::string id = [this] {
        std::lock_guard lock(mutex_);
        return Id_;
    }();
    const std::string directory = getTaskLogPath();
    try {
        if (isDirectory(directory)) {
            // Done here although archiveDirectory also replaces an old archive: for an empty
            // directory that call is skipped, and the zip of an earlier task with this id would
            // otherwise pass for this one's.
            const std::string archive = installPath(std::string(BACKUP_DIR)) + "/" + id + ".zip";
            if (exists(archive)) {
                ::chmod(archive.c_str(), 0640);
                CommonFile::deleteFile(archive);
            }
            if (!CommonFile::isEmptyDir(directory)) archiveDirectory(directory, id);
            CommonFile::removeDir(directory);
            logger().info("Clean up task %s successfully.", id);
        }
    } catch (...) {
        logger().error("Failed to clean up task %s: %s.", id, errorText());
    }
    // Only now may the id be given out again: a new task of the id would
    // otherwise share the directory that is being archived and removed.
    std::lock_guard lock(mutex_);
    isAvaliable_ = true;
}

// ======================================================================= model Task

Value Task::getAllInfo(const CallArgs& items) {
    // Without an id, the items become the list of registered ids; with one, the attributes are
    // replaced as a whole by that task's fields. A null return means success, and an unknown id
    // gives a 404 pair with the attributes untouched.
    const Value& taskId = callArg(items, 0);
    if (taskId.is_null()) {
        Value ids = Value::array();
        for (const auto& id : taskIds()) ids.push_back(id);
        setItems(std::move(ids));
        return nullptr;
    }
    Value info = queryTask(taskId);
    if (info.is_null()) return Value::array({404, kelo::format(QUERY_NOT_FOUND, taskId)});
    updateAttributes([&](Value& bag) { bag = std::move(info); });
    return nullptr;
}

Value Task::postRequest(const CallArgs& args) { return stopTask(callArg(args, 0)).toValue(); }

Value Task::callCreateTaskObj(const CallArgs& items) {
    const Value& type = callArg(items, 0);
    if (!type.is_string()) return Value::array({400, kelo::format(TYPE_NOT_SUPPORT, type)});
    // Only a real boolean true counts as an upgrade restart; a missing argument, a number or the
    // text "true" is treated as false.
    const Value& restart = callArg(items, 1);
    return createTaskObj(type.get_ref<const std::string&>(), restart.is_boolean() && restart.get<bool>()).toValue();
}

void Task::registerCollector() {
    // The strings are the names under which the methods are registered, so "createTaskObj" leads
    // to the argument-checking wrapper, not to the static function of that name.
    CollectorFactory::add<Task>(std::string(CLASS_PATH), {{"getAllInfo", &Task::getAllInfo},
                                                          {"postRequest", &Task::postRequest},
                                                          {"createTaskObj", &Task::callCreateTaskObj}});
}

// ======================================================================= service life

void Task::shutdown() { registry().stopThreads(); }

void Task::setDateTimeQuery(std::shared_ptr<DateTimeQuery> query) {
    Registry& r = registry();
    std::lock_guard lock(r.seamMutex);
    r.dateTime = std::move(query);
}

void Task::setClock(Clock& clock) {
    Registry& r = registry();
    std::lock_guard lock(r.seamMutex);
    // Only the address is kept, so the clock must live until it is replaced or the threads have
    // stopped.
    r.clock = &clock;
}

void Task::waitForBackup() {
    Registry& r = registry();
    std::unique_lock lock(r.threadMutex);
    // Returns at once if no backup was started, and also when the thread ended early because of a
    // stop.
    r.wake.wait(lock, [&] { return !r.backupRunning; });
}

void Task::resetForTest() {
    Registry& r = registry();
    // Comes first, since the threads still use the clock and the members that are reset below. The
    // locks after it are taken one at a time, and stopping is cleared last so that new threads may
    // start only on the fresh state.
    r.stopThreads();
    {
        std::lock_guard lock(r.membersMutex);
        r.members.clear();
        r.memberIndex.clear();
    }
    {
        std::lock_guard creation(r.taskMutex);
        r.maxTaskNum = 1;
        r.isNeedBackup = true;
    }
    {
        std::lock_guard lock(r.seamMutex);
        r.clock = &Clock::real();
        r.dateTime.reset();
    }
    std::lock_guard lock(r.threadMutex);
    r.stopping = false;
    r.backupRunning = false;
}

}  // namespace kelo
