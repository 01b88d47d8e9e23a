// The standalone download of one file (model Upload): acceptance of the
// request, its task and worker, and the digest check of the result.
#include "lib/common/transfer/Upload.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/transfer/TransferLog.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"

#include <algorithm>
#include <filesystem>
#include <list>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelo {
namespace {

using transfer::logError;
using transfer::logInfo;

constexpr std::string_view PROTOCOL_SFTP = TransferPortocol::t_SFTP;
constexpr std::string_view PROTOCOL_CDROM = TransferPortocol::t_CDROM;

// postRequest holds mutex while startUploadTask takes workersMutex, so the order is mutex first,
// then workersMutex. Taking them the other way round elsewhere could deadlock.
struct Standalone {
    std::mutex mutex;  // the acceptance of requests; fileList
    // Names of the downloads in progress, without a directory: all of them land in SAVE_PATH, so
    // two requests with the same file name would write the same file.
    std::set<std::string> fileList;
    std::mutex workersMutex;
    // Each thread is paired with the mark that tells whether it can be joined without a long wait.
    std::list<std::pair<std::shared_ptr<Upload::WorkerMark>, std::thread>> workers;
};

Standalone& standalone() {
    static Standalone s;
    return s;
}

bool isText(const Value& value) { return value.is_string(); }

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Accepts ASCII punctuation only from this short list, so "a;b.zip" is refused and "a (1).zip"
// passes. A name made of dots passes here too and is stopped by the suffix list in checkImageURI.
bool validFileName(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ' ' || c == '(' || c == ')' || c == '&';
    });
}

bool endsWith(const std::string& text, std::string_view suffix) {
    // The length test comes first, because the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool removeIfPresent(const std::string& path) {
    std::error_code error;
    // remove returns false both for a missing file and for a failure; only the failure sets the
    // error code. A missing file thus counts as removed, and nothing is thrown.
    return std::filesystem::remove(path, error) || !error;
}

}  // namespace

// Given to the task as its stop callback when AllowStop is true, so such a task still answers a
// stop with 400.
ResultPair Upload::stopUpload() {
    logInfo("%s", STOP_NOT_SUPPORTED);
    return {400, std::string(STOP_NOT_SUPPORTED)};
}

ResultPair Upload::checkImageURI(Request& request) {
    // Splits at the first slash: "host:22/dir/a.zip" gives server "host:22", path "/dir/a.zip" and
    // file name "a.zip". ImageURI is replaced by the path alone, which execProc later uses as the
    // source.
    std::string uri = request.ImageURI.get<std::string>();
    const bool cdrom = request.TransferProtocol == PROTOCOL_CDROM;
    // A CD-ROM path has no server part. The added slash puts the split at position 0, so the whole
    // text becomes the path. front() needs a non-empty text, which checkUploadParams has ensured.
    if (cdrom && uri.front() != '/') uri.insert(uri.begin(), '/');
    const size_t slash = uri.find('/');
    if (slash == std::string::npos) return {400, "ImageURI is invalid."};
    const std::string server = uri.substr(0, slash);
    const std::string path = uri.substr(slash);
    request.ImageURI = path;
    // The path starts with a slash, so rfind always finds one. A path that ends in a slash yields
    // an empty name, which the next test refuses.
    request.fileName = path.substr(path.rfind('/') + 1);
    if (!validFileName(request.fileName))
        return {400, kelo::format("File name:%s in %s is invalid.", request.fileName, path)};
    // Only the comparison ignores case; the stored name keeps its own. "A.ZIP" passes, while
    // "a.gz" fails because the list has only ".tar.gz".
    const std::string lowered = lower(request.fileName);
    if (std::none_of(fileSuffix.begin(), fileSuffix.end(), [&](std::string_view s) { return endsWith(lowered, s); }))
        return {400, "File format is not supported."};
    if (cdrom) return {200, "checkImageURI return OK."};

    const ResultPair checked = TransferPortocol::checkServer(server, request.TransferProtocol.get<std::string>());
    if (checked.code != 200) return checked;
    // The checked server comes back as a pair, address first and port second. A CD-ROM request has
    // returned before this point and leaves both fields as they were.
    ServerIP = checked.data[0];
    ServerPort = checked.data[1];
    return {200, "checkImageURI return OK."};
}

ResultPair Upload::checkUploadParams(Request& request) {
    // These tests must stay first: the later steps read the four values as strings without asking
    // for their type again.
    const std::pair<const char*, Value*> texts[] = {{"ImageURI", &request.ImageURI},
                                                    {"ChecksumType", &request.ChecksumType},
                                                    {"ChecksumData", &request.ChecksumData},
                                                    {"TransferProtocol", &request.TransferProtocol}};
    for (const auto& [name, value] : texts) {
        if (!isText(*value)) return {400, kelo::format("%s is invalid.", name)};
        if (value->get_ref<const std::string&>().empty()) return {400, kelo::format("%s can not be empty.", name)};
    }
    const bool cdrom = request.TransferProtocol == PROTOCOL_CDROM;
    const std::pair<const char*, const Value*> switches[] = {{"DownloadViaTarn", &request.DownloadViaTarn},
                                                             {"AllowOverwrite", &request.AllowOverwrite},
                                                             {"AllowStop", &request.AllowStop}};
    for (const auto& [name, value] : switches) {
        // The address comparison picks out this one switch. A CD-ROM request uses no mapping and
        // may omit it, whereas an SFTP request must send it, since Request gives it no default.
        if (cdrom && value == &request.DownloadViaTarn) continue;
        if (!value->is_boolean()) return {400, kelo::format("%s is invalid.", name)};
    }
    // Compared before the text is lowered, so "SHA256" is accepted and "sha256" is refused. The
    // lowered form becomes the suffix of the digest file, as in "a.zip.sha256".
    if (std::none_of(checkTypeList.begin(), checkTypeList.end(),
                     [&](std::string_view type) { return request.ChecksumType == type; }))
        return {400, "ChecksumType is not supported."};
    request.ChecksumType = lower(request.ChecksumType.get<std::string>());
    if (request.TransferProtocol != PROTOCOL_SFTP && !cdrom) return {400, "TransferProtocol is not supported."};
    const ResultPair uri = checkImageURI(request);
    if (uri.code != 200) return uri;
    if (!cdrom && !CommonMethods::checkUserInfo(request.User, request.Password))
        return {400, "User or Password is invalid."};
    return {200, "checkUploadParams return OK."};
}

// Fills request from the caller's data and answers 200 only when every parameter has passed.
// request may be partly filled after a refusal.
ResultPair Upload::acceptRequest(const Value& requestData, Request& request) {
    if (requestData.is_null()) return {400, std::string(Task::REQUEST_DATA_NONE)};
    const ResultPair parsed = CommonMethods::checkJsonData(requestData);
    // checkJsonData reports success as 0, not 200. Its own message is passed on when it fails;
    // JSON that is not an object gets a fixed text.
    if (parsed.code != 0 || !parsed.data.is_object()) return {400, parsed.code != 0 ? parsed.data : Value("Request data is not json.")};
    // Maps each accepted name to the field it fills. A new parameter needs an entry here, or
    // requests that carry it are refused.
    const std::pair<const char*, Value*> members[] = {
        {"ImageURI", &request.ImageURI},         {"ChecksumType", &request.ChecksumType},
        {"ChecksumData", &request.ChecksumData}, {"TransferProtocol", &request.TransferProtocol},
        {"DownloadViaTarn", &request.DownloadViaTarn}, {"AllowOverwrite", &request.AllowOverwrite},
        {"AllowStop", &request.AllowStop},       {"User", &request.User},
        {"Password", &request.Password}};
    for (const auto& item : parsed.data.items()) {
        // By name, not a structured binding: clang 14 cannot capture one.
        const std::string& name = item.key();
        const Value& value = item.value();
        const auto member = std::find_if(std::begin(members), std::end(members),
                                         [&](const auto& m) { return name == m.first; });
        if (member == std::end(members)) return {400, kelo::format("Invalid parameter: %s.", name)};
        *member->second = value;
    }
    return checkUploadParams(request);
}

// User and Password are left out on purpose of the published set; TaskId and the server fields
// must be set before the call.
void Upload::publishAttributes(const Request& request) {
    setAttribute("ImageURI", request.ImageURI);
    setAttribute("ChecksumType", request.ChecksumType);
    setAttribute("ChecksumData", request.ChecksumData);
    setAttribute("TransferProtocol", request.TransferProtocol);
    setAttribute("DownloadViaTarn", request.DownloadViaTarn);
    setAttribute("AllowOverwrite", request.AllowOverwrite);
    setAttribute("AllowStop", request.AllowStop);
    setAttribute("ServerIP", ServerIP);
    setAttribute("ServerPort", ServerPort);
    setAttribute("fileName", request.fileName);
    setAttribute("TaskId", TaskId);
    setAttribute("taskType", taskType_);
    setAttribute("fileDesPath", request.fileDesPath);
    setAttribute("checksumFile", request.checksumFile);
}

Value Upload::postRequest(const CallArgs& args) {
    auto& s = standalone();
    Request request;
    std::string acceptedName;
    try {
        // Held until the request is refused or its worker has started, so two requests for one
        // file name cannot both pass the check of fileList.
        std::lock_guard lock(s.mutex);
        const ResultPair checked = acceptRequest(callArg(args, 0), request);
        if (checked.code != 200) return checked.toValue();
        if (s.fileList.count(request.fileName) != 0)
            return ResultPair(400, kelo::format("%s is uploading. Please try it later.", request.ImageURI)).toValue();
        const std::string savePath = installPath(std::string(SAVE_PATH));
        if (::access(savePath.c_str(), F_OK) != 0) {
            std::filesystem::create_directories(savePath);
            ::chmod(savePath.c_str(), 0750);
            logInfo("Create path:%r successfully.", savePath);
        }
        request.fileDesPath = savePath + "/" + request.fileName;
        request.checksumFile = request.fileDesPath + "." + request.ChecksumType.get<std::string>();
        // checksumForFile writes the digest file only after the data has matched. Data with a
        // digest file is therefore a finished download and is kept; data without one is removed
        // and fetched again.
        if (request.AllowOverwrite == false && ::access(request.fileDesPath.c_str(), F_OK) == 0) {
            if (::access(request.checksumFile.c_str(), F_OK) == 0) {
                logError("File:%r exists, not allow overwrite.", request.fileDesPath);
                return ResultPair(400, "The specified file already exists.").toValue();
            }
            // The remains of an unfinished download.
            removeIfPresent(request.fileDesPath);
        }
        // Without AllowStop the task gets no stop callback at all.
        const Task::Created created = Task::createTaskObj(
            Task::TASK_TYPE_FILE, false, request.AllowStop == true ? Task::StopCallback(&Upload::stopUpload) : nullptr);
        if (!created.ok()) {
            logError("Failed to create task for %r.", taskType_);
            return ResultPair(created.code, created.message).toValue();
        }
        TaskId = created.task->getTaskId();
        task_ = created.task;
        // The name must be listed before the worker starts, because the worker erases it at its
        // end. acceptedName is set only after the insertion, so the handler below never frees a
        // name that belongs to another request.
        s.fileList.insert(request.fileName);
        acceptedName = request.fileName;

        // The worker gets an object of its own, because it goes on after this call has returned.
        // The shared pointer held by the thread keeps that object alive.
        auto job = std::make_shared<Upload>();
        job->ServerIP = ServerIP;
        job->ServerPort = ServerPort;
        job->TaskId = TaskId;
        job->task_ = task_;
        job->setCredentials(request.User.is_string() ? request.User.get<std::string>() : std::string(),
                            request.Password.is_string() ? request.Password.get<std::string>() : std::string());
        publishAttributes(request);
        // The job already holds the password, so it is cleared here before request is copied into
        // the thread.
        request.Password = nullptr;
        startUploadTask(std::move(job), request);
        return ResultPair(200, std::string(START_OK)).toValue();
    } catch (const std::exception& e) {
        logError("Post request failed.");
        const std::string text = e.what();
        if (text.find("Invalid parameter") != std::string::npos) return ResultPair(400, text).toValue();
        if (!acceptedName.empty()) {
            // Leaving the try block has released the first lock, so taking the mutex again does
            // not deadlock.
            std::lock_guard lock(s.mutex);
            s.fileList.erase(acceptedName);
        }
        throw;
    }
}

void Upload::startUploadTask(std::shared_ptr<Upload> job, Request request) {
    const int64_t taskId = taskNumber();
    // The slot and the starting status are set up before the thread exists, so the worker's
    // running status cannot be overwritten by them.
    UpgradeStatus::createSlot(taskId);
    UpgradeStatus::setProgressInfo(taskId, nullptr, "", nullptr, task_);
    UpgradeStatus::setStatus(Task::s_starting, taskId, task_);
    UpgradeStatus::setObjectAndType(nullptr, nullptr, taskId);
    logInfo("Start upload successfully. Request from server:%s, port:%s, path:%s, checksum type:%s, checksum:%s, "
            "protocol:%s, DownloadViaTarn:%s, AllowOverwrite:%s, AllowStop:%s.",
            ServerIP, ServerPort, request.ImageURI, request.ChecksumType, request.ChecksumData,
            request.TransferProtocol, request.DownloadViaTarn, request.AllowOverwrite, request.AllowStop);
    auto mark = std::make_shared<WorkerMark>();
    // Registered before the thread starts: the progress watch looks for this mark and would
    // otherwise end at once.
    registerExecThread(taskId, mark);
    auto& s = standalone();
    std::lock_guard lock(s.workersMutex);
    // Workers that have ended are joined here, so that none is left behind.
    for (auto it = s.workers.begin(); it != s.workers.end();) {
        // alive turns false only after execProc has returned, when the worker needs neither of the
        // two locks held here, so this join is short and cannot deadlock.
        if (!it->first->alive.load()) {
            it->second.join();
            it = s.workers.erase(it);
        } else {
            ++it;
        }
    }
    // The lambda is mutable so that its copy of request can be moved into execProc. Clearing the
    // mark has to stay the last statement, since it permits the join above.
    s.workers.emplace_back(mark, std::thread([job, request, mark]() mutable {
        job->execProc(std::move(request));
        mark->alive.store(false);
    }));
}

void Upload::waitForWorkers() {
    auto& s = standalone();
    std::list<std::pair<std::shared_ptr<WorkerMark>, std::thread>> workers;
    {
        std::lock_guard lock(s.workersMutex);
        // The list is emptied under the lock and joined outside it, so new requests are not
        // blocked meanwhile. A worker started after the swap is not waited for.
        workers.swap(s.workers);
    }
    for (auto& [mark, thread] : workers) thread.join();
}

// Verifies the downloaded data and then leaves the digest beside it. A 500 means the digest could
// not be computed, a 400 that the file is missing, differs or the digest file could not be
// written.
ResultPair Upload::checksumForFile(const Request& request) const {
    if (::access(request.fileDesPath.c_str(), F_OK) != 0)
        return {400, kelo::format("File(%r) does not exist.", request.fileDesPath)};
    const auto digest = CommonMethods::getChecksumData(request.fileDesPath, "sha256");
    if (!digest) return {500, kelo::format("Calculating checksum of %r failed.", request.fileDesPath)};
    // An exact text comparison: ChecksumData is not lowered anywhere, so its letters must have the
    // same case as the computed digest.
    if (*digest != request.ChecksumData) {
        logError("Checksum of %r is %s, expected %s.", request.fileDesPath, *digest, request.ChecksumData);
        return {400, "Verifying the checksum of file failed."};
    }
    logInfo("Verifying the checksum of %r successfully.", request.fileDesPath);
    // Written last, because postRequest takes this file as the sign of a complete download.
    const ResultPair written =
        CommonMethods::safeWriteBytes(*digest, request.checksumFile, 2, O_WRONLY | O_CREAT | O_TRUNC, defaultPerm);
    if (written.code != 200 || ::chmod(request.checksumFile.c_str(), defaultPerm) != 0)
        return {400, kelo::format("Creating %r failed.", request.checksumFile)};
    return {200, "checksumForFile return OK."};
}

// Body of the worker thread. Exceptions from the download become a 400 result, so the cleanup, the
// release of the file name and the end of the task follow in either case.
void Upload::execProc(Request request) {
    const int64_t taskId = taskNumber();
    ResultPair result;
    try {
        UpgradeStatus::setStatus(Task::s_running, taskId, task_);
        UpgradeStatus::setProgressInfo(taskId, "0", UpgradeStatus::s_uploading, UpgradeStatus::s_uploading, task_);
        const std::string savePath = installPath(std::string(SAVE_PATH));
        dstPath = savePath;
        srcURIList = {request.ImageURI.get<std::string>()};
        dstURIList = {request.fileDesPath};
        compressRatio = 1;
        // Comparing with true also covers a CD-ROM request or a missing switch, where the value
        // need not be a boolean.
        if (request.TransferProtocol == PROTOCOL_SFTP) result = execSftpDownload(request.DownloadViaTarn == true);
        else result = execCdromDownload(savePath);
        if (result.code == 200) {
            ::chmod(request.fileDesPath.c_str(), defaultPerm);
            result = checksumForFile(request);
            if (result.code == 200)
                UpgradeStatus::setProgressInfo(taskId, "100", Task::s_completed, Task::s_completed, task_);
        }
    } catch (const std::exception& e) {
        result = {400, e.what()};
        logError("Task[%r] upload has exception.", TaskId);
    }
    const bool ok = result.code == 200;
    if (!ok) {
        try {
            // Has its own handler so that a failing status update cannot skip the removal of the
            // files below.
            UpgradeStatus::setErrorMsg(Task::s_exception, result.data, taskId, task_);
        } catch (const std::exception& e) {
            logError("Task[%r] status cannot be set: %s", TaskId, e.what());
        }
        // Data that failed its check must not stay, and neither may a digest file from an earlier
        // download of the same name, which would mark the wrong data as complete.
        for (const auto& path : {request.fileDesPath, request.checksumFile}) {
            if (::access(path.c_str(), F_OK) != 0) continue;
            logInfo("Task[%r] delete %r when upload failed.", TaskId, path);
            if (!removeIfPresent(path)) logError("Task[%r] cannot delete %r.", TaskId, path);
        }
    }
    {
        auto& s = standalone();
        std::lock_guard lock(s.mutex);
        // The name is freed only after the files are gone; otherwise a new request for it could
        // start and have its fresh file deleted here.
        s.fileList.erase(request.fileName);
    }
    try {
        if (ok) UpgradeStatus::setStatus(Task::s_completed, taskId, task_);
        // Called after success and failure alike; only the completed status depends on the result.
        if (task_) task_->finishTask();
    } catch (const std::exception& e) {
        logError("Task[%r] cannot be finished: %s", TaskId, e.what());
    }
    unregisterExecThread(taskId);
}

void Upload::registerCollector() {
    // The name given here is the one callers use to reach postRequest through the factory, so it
    // must match the method they ask for.
    CollectorFactory::add<Upload>(std::string(CLASS_PATH), {{"postRequest", &Upload::postRequest}});
}

}  // namespace kelo
