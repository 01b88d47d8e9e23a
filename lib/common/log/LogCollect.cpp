/*
 * Checks a log collection request, runs the collection on a worker thread and reports its outcome
 * through a task. postRequest copies the body into attributes, validates it, claims the single
 * process-wide slot in LogCollectState under its mutex and then starts the worker. The worker's
 * end goes through endCollectProcess, which publishes the final task state before clearCollect
 * removes the work directory and frees the slot. A worker cannot join itself, so clearCollect
 * parks its thread handle in the finished list and a later postRequest joins it. SMART requests
 * are forwarded and never take the slot.
 */
#include "lib/common/log/LogCollect.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/AddressFormat.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/log/LogCollectLog.h"
#include "lib/common/log/LogCollectState.h"
#include "lib/common/task/Task.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <system_error>

namespace kelo {

using Codes = BussinessErrorCode::LogCollectErrorCode;
using collectlog::logger;

namespace {

bool isRequestField(std::string_view name) {
    return std::find(LogCollect::REQUEST_FIELDS.begin(), LogCollect::REQUEST_FIELDS.end(), name) !=
           LogCollect::REQUEST_FIELDS.end();
}

}  // namespace

// The initialisation of a function-local static is thread-safe, so racing first callers get the
// same object.
LogCollectState& LogCollectState::get() {
    // Never destroyed: a worker may still run while the process exits.
    static LogCollectState* state = new LogCollectState();
    return *state;
}

LogCollect::LogCollect() {
    // Fields start as null, which the checks read as "not given". Password is left out because
    // attributes appear in replies.
    for (std::string_view name : REQUEST_FIELDS) {
        if (name != "Password") setAttribute(std::string(name), nullptr);
    }
    // Has to follow the loop, which has just set this field to null. A body that omits the field
    // keeps true.
    setAttribute("UploadViaTarn", true);
    setAttribute("TaskId", nullptr);
    setAttribute("taskType", std::string(Task::TASK_TYPE_LOG));
}

// ======================================================================= model

Value LogCollect::postRequest(const CallArgs& args) { return postRequest(callArg(args, 0)).toValue(); }

Value LogCollect::startRequest(const CallArgs&) {
    // Each path has its own try, so a failure on one directory neither skips the other nor reaches
    // the caller.
    for (const std::string& path : {getcollectPath(), getSoftwareCollectLogPath()}) {
        try {
            delCollectDir(path);
        } catch (...) {
            logger().error(log::unLimitedLog, "Failed to delete folder:%s.", path);
        }
    }
    logger().debug(log::unLimitedLog, "LogCollect start request done.");
    return nullptr;
}

void LogCollect::registerCollector() {
    // postRequest is overloaded; the handler type expected here selects the CallArgs version.
    CollectorFactory::add<LogCollect>(std::string(CLASS_PATH), {{"postRequest", &LogCollect::postRequest},
                                                                {"startRequest", &LogCollect::startRequest}});
}

std::string LogCollect::getcollectPath() { return CommonMethods::getProjectAbsolutePath() + "/log/collect"; }
std::string LogCollect::getLogPath() { return CommonMethods::getProjectAbsolutePath() + "/log"; }
std::string LogCollect::getSoftwareCollectLogPath() {
    return CommonMethods::getProjectAbsolutePath() + "/log/softwareCollect";
}

void LogCollect::delCollectDir(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link still counts as present. A path that cannot
    // be examined is treated as nothing to delete.
    if (::lstat(path.c_str(), &st) != 0) return;
    CommonFile::removeDir(path);
    logger().info(log::unLimitedLog, "Remove directory %s successfully.", path);
}

// 0 stands for "no task yet".
int64_t LogCollect::taskId() const { return task_ ? task_->getTaskId() : 0; }

std::string LogCollect::packageName() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    // Fourteen digits and the terminator take 15 of the 16 bytes.
    char digits[16] = {};
    std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &local);
    return std::string(KeloLogName) + "-" + digits + ".zip";
}

// ======================================================================= request

ResultPair LogCollect::copyRequest(const Value& body) {
    // All names are checked before anything is stored, so a refused body leaves the object
    // unchanged.
    for (const auto& [name, value] : body.items()) {
        if (!isRequestField(name)) return {400, "Invalid parameter: " + name + "."};
    }
    for (const auto& [name, value] : body.items()) {
        // The password stays out of the attribute bag, and so out of every reply.
        if (name == "Password") password_ = value;
        else setAttribute(name, value);
    }
    return {200, ""};
}

ResultPair LogCollect::_checkCollectType() const {
    const Value type = attribute("Type");
    // The type test must come first, because taking a string reference from a null or a number
    // would throw. The match is case-sensitive.
    const bool known = type.is_string() && std::find(LogTypeList.begin(), LogTypeList.end(),
                                                     type.get_ref<const std::string&>()) != LogTypeList.end();
    if (!known) {
        return {400, kelo::format("Type:'%s' is invalid, list of supported type is ['Kelo', 'SMART', 'Software'].",
                                  type)};
    }
    // The software fields are refused for the other types. An explicit null counts as not given.
    if (type != SoftwareType) {
        const bool name = !attribute("SoftwareName").is_null();
        const bool parameter = !attribute("SoftwareParameter").is_null();
        // The combined case is tested first; otherwise the answer would mention SoftwareName
        // alone.
        if (name && parameter) {
            return {400, "The SoftwareName and SoftwareParameter parameters are invalid when the type of log "
                         "collection is not Software."};
        }
        if (name) return {400, "The SoftwareName parameter is invalid when the type of log collection is not Software."};
        if (parameter) {
            return {400,
                    "The SoftwareParameter parameter is invalid when the type of log collection is not Software."};
        }
    }
    logger().info(log::unLimitedLog, "Check collect type successfully.");
    return {200, ""};
}

ResultPair LogCollect::checkCollectParams() const {
    if (attribute("Type") == SoftwareType) {
        const ResultPair software = _checkSoftwareCollectParams();
        if (!software.ok()) return software;
    }
    using P = CommonMethods::ParaType;
    // Types are settled before the values are read, since the typed reads below rely on them.
    const ResultPair types = CommonMethods::checkParaType({
        {"TargetDevice", attribute("TargetDevice"), P::String, "string"},
        {"Protocol", attribute("Protocol"), P::String, "string"},
        {"MaxLogSizeMib", attribute("MaxLogSizeMib"), P::Integer, "int"},
        {"Port", attribute("Port"), P::Integer, "int"},
        {"UploadViaTarn", attribute("UploadViaTarn"), P::Bool, "bool"},
    });
    if (!types.ok()) return types;
    const int64_t cap = attribute("MaxLogSizeMib").get<int64_t>();
    // 0 passes; only negative caps are refused.
    if (cap < 0) return {400, kelo::format("MaxLogSizeMib:%s is invalid, it can not be less than 0.", cap)};
    const int64_t port = attribute("Port").get<int64_t>();
    if (port < PortMinVal || port > PortMaxVal) {
        return {400, kelo::format("Port:%s is invalid, it should be between 1 and 65535.", port)};
    }
    const std::string target = attribute("TargetDevice").get<std::string>();
    // Tested before the address check, which would otherwise answer 400 for this word instead of
    // 404.
    if (target == TarnType) {
        logger().error(log::unLimitedLog, "Log collection triggered by Tarn is not supported.");
        return {404, "Log collection triggered by Tarn is not supported."};
    }
    // A result of 0 means the text is not an IP address.
    if (AddressFormat::IPFormatChk(target) == 0) return {400, "TargetDevice:" + target + " is invalid."};
    const std::string protocol = attribute("Protocol").get<std::string>();
    if (std::find(ProtocolList.begin(), ProtocolList.end(), protocol) == ProtocolList.end()) {
        return {400, "Protocol:" + protocol + " is invalid, list of supported type is ['SFTP']."};
    }
    // The password comes from its own member because copyRequest keeps it out of the attributes.
    if (!CommonMethods::checkUserInfo(attribute("User"), password_)) {
        return {400, "User or Password is invalid."};
    }
    const ResultPair path = CommonMethods::checkPath(attribute("LogPath"), PathMaxLen, std::string(LOG_PATH_PATTERN));
    if (!path.ok()) return path;
    logger().info(log::unLimitedLog, "Check parameters successfully when third-party software triggers log collection.");
    return {200, "Check parameters successfully when third-party software triggers log collection."};
}

ResultPair LogCollect::forwardSmart(const Value& body) {
    const Value answer =
        LibAdapter::libRESTfulGetInterface("DiskSmartCollect", false, {body, nullptr, nullptr, nullptr}, "postRequest");
    // The expected answer is an array of code, text and task id. With [200, "ok", 7] the reply
    // gets TaskId 7; with just [200] the text is empty and TaskId null. Anything without a leading
    // integer becomes a 500.
    if (!answer.is_array() || answer.empty() || !answer[0].is_number_integer()) {
        return {500, "Invalid answer of the SMART collection: " + toPrintedText(answer)};
    }
    const int64_t code = answer[0].get<int64_t>();
    const Value text = answer.size() > 1 ? answer[1] : Value("");
    // A refusal passes through with its own code and leaves TaskId untouched.
    if (code != 200) return {code, text};
    setAttribute("TaskId", answer.size() > 2 ? answer[2] : Value());
    return {200, text};
}

ResultPair LogCollect::postRequest(const Value& requestData) {
    if (requestData.is_null()) return {400, std::string(Task::REQUEST_DATA_NONE)};
    const ResultPair parsed = CommonMethods::checkJsonData(requestData);
    // This helper reports success as 0, not 200, so ok() is not used here.
    if (parsed.code != 0) return {400, parsed.data};
    const Value body = parsed.data;
    // Valid JSON may itself be null, which is answered like a missing body.
    if (body.is_null()) return {400, std::string(Task::REQUEST_DATA_NONE)};
    const ResultPair copied = copyRequest(body);
    if (!copied.ok()) return copied;

    // The worker reads these paths from the object, so they are set before it can start.
    KelologPath = getLogPath();
    collectPath = getcollectPath();
    softwareCollectPath = getSoftwareCollectLogPath();

    const ResultPair type = _checkCollectType();
    if (!type.ok()) return type;

    LogCollectState& state = LogCollectState::get();
    {
        // Workers that have ended are joined here, outside the lock.
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(state.mutex);
            // The swap empties the shared list while the lock is held briefly. A handle gets there
            // only from clearCollect, when its worker is nearly done, so the joins below should be
            // short.
            ended.swap(state.finished);
        }
        for (std::thread& worker : ended)
            if (worker.joinable()) worker.join();
    }
    try {
        {
            // The test of the slot and its claim share one lock, so two requests cannot both find
            // it free.
            std::lock_guard lock(state.mutex);
            // Answered before the slot is tested, so a running collection does not refuse a SMART
            // request.
            if (attribute("Type") == SMARTType) return forwardSmart(body);
            if (state.collectTaskId) {
                logger().error(log::unLimitedLog, "Log collection task:%s is already running, refuse the request.",
                               *state.collectTaskId);
                return {400, kelo::format("Log collection task:%s is already running.", *state.collectTaskId)};
            }
            const ResultPair checked = checkCollectParams();
            if (!checked.ok()) return checked;
            Task::Created created = Task::createTaskObj(Task::TASK_TYPE_LOG);
            if (!created.ok()) {
                logger().error(log::unLimitedLog, "Failed to create task for 'Log'.");
                return {created.code, created.message};
            }
            task_ = std::move(created.task);
            const int64_t id = task_->getTaskId();
            setAttribute("TaskId", id);
            logger().info(log::unLimitedLog, "Task distribute TaskId[%s] for 'Log'.", id);
            // The slot is claimed after the last early return, so a refused request cannot leave
            // it taken.
            state.collectTaskId = id;
        }
        // The lock is released by now because startWorker takes the same mutex. The claimed slot
        // keeps other collections out meanwhile.
        _prepare();
        startWorker();
        return {200, std::string(START_SUCCESS)};
    } catch (...) {
        logger().exception(log::unLimitedLog, "Request for log collection has exception.");
        throw;
    }
}

void LogCollect::_prepare() {
    // Set before the worker exists, so the "new" state cannot overwrite a later state set by the
    // worker.
    setTaskStatus({{Task::setStateFunc, std::string(Task::s_new)},
                   {Task::setResolutinFunc, "Wait until the log collect is complete."},
                   {Task::setMessageIdFunc, "Kelo.1.0.LogComponent"}});
    logger().info(log::unLimitedLog,
                  "Start log collection successfully. Request from '%s':%s. Type: %s, protocol: %s, max log size: "
                  "%sMB, upload via Tarn: %s, log path: %s.",
                  attribute("TargetDevice"), attribute("Port"), attribute("Type"), attribute("Protocol"),
                  attribute("MaxLogSizeMib"), attribute("UploadViaTarn"), attribute("LogPath"));
}

void LogCollect::startWorker() {
    // capBytes works from this member, not from the attribute.
    MaxLogSizeMib = attribute("MaxLogSizeMib").get<int64_t>();
    const int64_t id = task_->getTaskId();
    LogCollectState& state = LogCollectState::get();
    // Held until the thread is registered: its clearCollect waits for that.
    std::unique_lock lock(state.mutex);
    std::thread worker;
    try {
        // The captured pointer keeps this object alive after the dispatcher has dropped it.
        // shared_from_this throws unless a shared_ptr already owns the object.
        std::shared_ptr<LogCollect> self = shared_from_this();
        if (attribute("Type") == SoftwareType) worker = state.startThread([self] { self->_softwareCollectProc(); });
        else worker = state.startThread([self] { self->collectProc(); });
    } catch (...) {
        const std::string text = collectlog::errorText();
        // endCollectProcess leads to clearCollect, which locks this mutex again; holding it here
        // would block this thread on itself.
        lock.unlock();
        logger().error(log::unLimitedLog, "Failed to start the worker of task[%s]: %s", id, text);
        // No thread was registered, so this marks the task as failed and frees the slot. The
        // exception then goes on to postRequest.
        endCollectProcess({500, text}, collectPath);
        throw;
    }
    state.execThread[id] = std::move(worker);
    state.execThreadStop[id] = false;
}

// ======================================================================= task

void LogCollect::setTaskStatus(const std::vector<std::pair<std::string_view, Value>>& statusMap) {
    for (const auto& [setter, value] : statusMap) {
        try {
            // Thrown inside the try on purpose: a missing task or an unknown setter is logged for
            // that pair and the loop goes on.
            if (!task_) throw KeloException("no task");
            if (setter == Task::setStateFunc) task_->setTaskState(value);
            else if (setter == Task::setProgressFunc) task_->setTaskProgress(value);
            else if (setter == Task::setMessageFunc) task_->setTaskMessage(value);
            else if (setter == Task::setMsgArgsFunc) task_->setTaskMessageArgs(value);
            else if (setter == Task::setSeverityFunc) task_->setTaskSeverity(value);
            else if (setter == Task::setResolutinFunc) task_->setTaskResolution(value);
            else if (setter == Task::setMessageIdFunc) task_->setTaskMessageId(value);
            else throw KeloException("unknown setter");
        } catch (...) {
            logger().error(log::unLimitedLog, "Invalid task attribute, key: '%s', value: %s.", setter, value);
        }
    }
}

void LogCollect::endCollectProcess(const ResultPair& result, const std::string& workDir) {
    const std::string text = result.message();
    if (!result.ok()) {
        setTaskStatus({{Task::setStateFunc, std::string(Task::s_exception)}, {Task::setSeverityFunc, "Warning"}});
        // A code without an entry keeps the resolution set earlier.
        for (const auto& [code, resolution] : Codes::TASK_RESOLUTION_DICT) {
            if (code == result.code) setTaskStatus({{Task::setResolutinFunc, std::string(resolution)}});
        }
        logger().error(log::unLimitedLog, "Failed to execute log collection, ret: %r", result.toValue());
    } else {
        setTaskStatus({{Task::setStateFunc, std::string(Task::s_completed)}});
        logger().info(log::unLimitedLog, "%s", text);
    }
    // Applied on success and failure alike, so a failed task also ends at 100.
    setTaskStatus({{Task::setProgressFunc, "100"}, {Task::setMessageFunc, text},
                   {Task::setMsgArgsFunc, Value::array({text})}});
    // Comes last, because a new collection may start as soon as the slot is free.
    clearCollect(workDir);
}

void LogCollect::clearCollect(const std::string& workDir) {
    // The work directory goes before the id is freed: a collection started
    // after that makes the directory afresh and must not lose it to us.
    try {
        // A failed removal is only logged, so the slot below is still freed.
        delCollectDir(workDir);
    } catch (...) {
        logger().error(log::unLimitedLog, "Failed to delete folder:%s.", workDir);
    }
    if (task_) task_->finishTask();
    const int64_t id = taskId();
    LogCollectState& state = LogCollectState::get();
    std::lock_guard lock(state.mutex);
    // The comparison keeps this call from freeing a slot held by another task.
    if (state.collectTaskId == id) state.collectTaskId.reset();
    const auto worker = state.execThread.find(id);
    if (worker != state.execThread.end()) {
        // The handle must be moved out before the erase: destroying a std::thread that is still
        // joinable terminates the process.
        state.finished.push_back(std::move(worker->second));
        state.execThread.erase(worker);
    }
    // Erasing an absent id does nothing, so this also suits a worker that never started.
    state.execThreadStop.erase(id);
    state.uploadObj.erase(id);
}

void LogCollect::collectProc() {
    const int64_t id = taskId();
    ResultPair result;
    try {
        setTaskStatus({{Task::setStateFunc, std::string(Task::s_starting)}, {Task::setProgressFunc, "0"}});
        // mkdir fails on an existing directory, so leftovers go first.
        delCollectDir(collectPath);
        // The umask can clear bits of the mode given to mkdir; chmod then sets exactly 0750.
        if (::mkdir(collectPath.c_str(), 0750) != 0 || ::chmod(collectPath.c_str(), 0750) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create directory " + collectPath);
        setTaskStatus({{Task::setStateFunc, std::string(Task::s_running)}});
        package = packageName();
        logger().info(log::unLimitedLog, "Begin to collect Kelo log to %s for task[%s].", package, id);
        result = redfishCollectLog();
        // When storage ran out, the upload is skipped and this result goes straight to
        // endCollectProcess.
        if (result.code != Codes::RET_INSUFFICIENT_STORAGE_ERROR) {
            std::string packingError;
            // A packing error does not end the run. Its text is kept, and whatever package exists
            // is still uploaded.
            if (!result.ok()) {
                logger().error(log::unLimitedLog, "Failed to compress log for task[%s].", id);
                packingError = result.message();
            }
            const std::string text = result.message();
            // Packing accounts for the first half of the progress; the upload watcher continues
            // from 50.
            setTaskStatus({{Task::setProgressFunc, "50"}, {Task::setMessageFunc, text},
                           {Task::setMsgArgsFunc, Value::array({text})}});
            const std::string packagePath = collectPath + "/" + package;
            struct stat st {};
            // Without a package file there is nothing to upload, and the packing result stands as
            // the final one.
            if (::lstat(packagePath.c_str(), &st) == 0) {
                ::chmod(packagePath.c_str(), 0400);
                const ResultPair upload = _uploadFile(packagePath);
                if (!upload.ok()) {
                    // If both steps fail, the upload's code wins and the texts are joined: packing
                    // "A" and upload "B" give "A B". If only packing failed, the result is 400
                    // with "A", even though the upload worked.
                    result = {upload.code,
                              packingError.empty() ? upload.message() : packingError + " " + upload.message()};
                } else if (!packingError.empty()) {
                    result = {400, packingError};
                } else {
                    result = {200, std::string(UPLOAD_SUCCESS)};
                }
            }
        }
    } catch (...) {
        // Turning the exception into a result lets endCollectProcess below run, without which the
        // slot would stay taken and refuse later collections.
        result = {400, collectlog::errorText()};
        logger().exception(log::unLimitedLog, "Task[%s] has exception.", id);
    }
    endCollectProcess(result, collectPath);
}

}  // namespace kelo
