/*
 * Drives SFTP downloads from first mapping to final cleanup, with a second thread that measures
 * their progress. execSftpDownload runs up to three passes; a pass may set up a port mapping, then
 * hands over to execDownloadFiles, which checks sizes and disk space and lets downloadFiles copy
 * the files one by one. A returned result ends the passes, and only an exception leads to another
 * one. The watch thread shares the object with the worker, so ownServer_ is guarded by
 * mappingMutex_, while the process-wide registries have a mutex of their own. A worker must be
 * registered before the download starts, or its watch ends at once.
 */
#include "lib/common/transfer/Upload.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/transfer/TransferLog.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/task/Task.h"
#include "lib/common/upgradestatus/UpgradeStatus.h"

#include <charconv>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace kelo {
namespace {

using transfer::logError;
using transfer::logInfo;

// Turns a list of paths into one array value, so that a log line or reply can print it through a
// single placeholder.
Value textList(const std::vector<std::string>& list) {
    Value out = Value::array();
    for (const auto& item : list) out.push_back(item);
    return out;
}

}  // namespace

// The thread's lambda holds its own shared pointer to this object, so the stop signal outlives the
// registry entry that stopWatch erases.
struct Upload::Watch {
    std::thread thread;
    StopSignal stop;
};

namespace {

// One mutex guards both maps. The watch thread takes it on every pass, so nobody may hold it while
// joining a watch.
struct Registries {
    std::mutex mutex;
    std::map<int64_t, std::shared_ptr<Upload::WorkerMark>> execThread;
    std::map<int64_t, std::shared_ptr<Upload::Watch>> watchThread;
};

Registries& registries() {
    static Registries r;
    return r;
}

}  // namespace

Upload::~Upload() {
    // The watch thread works through a raw this pointer, so it has to end before the members it
    // reads are destroyed.
    stopWatch();
    sftp_.clearAttr();
}

void Upload::setCredentials(const std::string& user, const std::string& password) {
    User_ = user;
    Password_ = password;
}

void Upload::setTaskObj(std::shared_ptr<Task> task) { task_ = std::move(task); }

// The key of both registries. TaskId must keep its value from startWatch to stopWatch, or the
// watch is looked up under another number and not found.
int64_t Upload::taskNumber() const {
    if (TaskId.is_number_integer()) return TaskId.get<int64_t>();
    return CommonMethods::getIntValue(TaskId, 0);
}

void Upload::registerExecThread(int64_t taskId, std::shared_ptr<WorkerMark> worker) {
    auto& r = registries();
    std::lock_guard lock(r.mutex);
    // A second registration under the same id replaces the first mark, and a running watch then
    // follows the new worker.
    r.execThread[taskId] = std::move(worker);
}

void Upload::unregisterExecThread(int64_t taskId) {
    auto& r = registries();
    std::lock_guard lock(r.mutex);
    // Also ends a watch that still runs for this task, because its next look for the mark finds
    // nothing.
    r.execThread.erase(taskId);
}

bool Upload::hasWatch(int64_t taskId) {
    auto& r = registries();
    std::lock_guard lock(r.mutex);
    // Tells whether an entry exists, not whether the thread still runs: a watch that ended by
    // itself stays listed until stopWatch.
    return r.watchThread.count(taskId) != 0;
}

int64_t Upload::getLocalDownloadFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return static_cast<int64_t>(st.st_size);
    // A file missing under its final name is measured under its ".filepart" name instead, which
    // lets progress count data not yet renamed.
    if (errno == ENOENT && ::stat((path + std::string(FILEPART_SUFFIX)).c_str(), &st) == 0)
        return static_cast<int64_t>(st.st_size);
    // errno comes from whichever stat failed last. When both names are absent the download has
    // simply not begun, so the size is 0 and nothing is logged.
    if (errno != ENOENT) logError("Get size of download file failed.");
    return 0;
}

// --- The progress watch ---------------------------------------------------------------

void Upload::startWatch(int64_t total) {
    // Ends an earlier watch of this task first. Overwriting its entry could destroy a std::thread
    // that is still joinable, which terminates the process.
    stopWatch();
    auto watch = std::make_shared<Watch>();
    {
        auto& r = registries();
        std::lock_guard lock(r.mutex);
        r.watchThread[taskNumber()] = watch;
    }
    watch->thread = std::thread([this, total, watch] { watchDownload(total, watch); });
}

void Upload::stopWatch() {
    std::shared_ptr<Watch> watch;
    {
        auto& r = registries();
        std::lock_guard lock(r.mutex);
        const auto it = r.watchThread.find(taskNumber());
        if (it == r.watchThread.end()) return;
        watch = it->second;
        r.watchThread.erase(it);
    }
    // The registry lock is already released here. The watch thread needs it to test the worker, so
    // a join under the lock could deadlock. The id comparison keeps a thread from joining itself.
    watch->stop.request();
    if (watch->thread.joinable() && watch->thread.get_id() != std::this_thread::get_id()) watch->thread.join();
}

void Upload::watchDownload(int64_t total, const std::shared_ptr<Watch>& watch) {
    const int64_t taskId = taskNumber();
    // Looks the mark up afresh on each pass, so a worker that is unregistered counts as ended just
    // like one whose alive flag is false.
    const auto workerAlive = [taskId] {
        auto& r = registries();
        std::lock_guard lock(r.mutex);
        const auto it = r.execThread.find(taskId);
        return it != r.execThread.end() && it->second && it->second->alive.load();
    };
    int stall = 0;
    int64_t previous = 0;
    try {
        while (!watch->stop.requested() && workerAlive()) {
            // Waits before measuring, so the first progress value appears after one interval of 5
            // seconds; a stop request leaves the loop without another report.
            if (watch->stop.waitFor(BaseLibClass::clock(), WATCH_INTERVAL)) break;
            int64_t sum = 0;
            for (const auto& destination : dstURIList) sum += getLocalDownloadFileSize(destination);
            // Counts this pass as stalled until the sum proves otherwise. If the size last changes
            // in pass 3, passes 4 to 15 raise the count from 1 to 12, and the mapping is dropped
            // in pass 15, about 60 seconds after the last growth.
            ++stall;
            if (sum != previous) {
                stall = 0;
                previous = sum;
            } else if (stall >= STALL_PASSES) {
                std::optional<std::pair<Value, Value>> own;
                {
                    std::lock_guard lock(mappingMutex_);
                    own = ownServer_;
                }
                // Works on a copy, so mappingMutex_ is not held during the call. A direct
                // connection has no own server stored, and then only the watch ends.
                if (own) BaseLibClass::deleteMappingPort(own->first, own->second);
                logInfo("The download progress is not updated for a long time,The port mapping will be cleared.");
                break;
            }
            // With 50 of 200 bytes on disk this gives 25. The test for 0 avoids a division by
            // zero.
            const double progress =
                total == 0 ? 0.0 : BaseLibClass::float_round(static_cast<double>(sum) * 100.0 / static_cast<double>(total));
            logInfo("progressValue is %s", progress);
            if (sum == total) {
                UpgradeStatus::setProgressInfo(taskId, progress, UpgradeStatus::s_uploaded, UpgradeStatus::s_uploaded,
                                               task_);
                break;
            }
            UpgradeStatus::setProgressInfo(taskId, progress, UpgradeStatus::s_uploading, UpgradeStatus::s_uploading,
                                           task_);
        }
    } catch (const std::exception& e) {
        logError("Download watch of task[%s] failed: %s", taskId, e.what());
    }
}

// --- The free-space check ----------------------------------------------------------------

ResultPair Upload::checkLocalDiskSpace(int64_t total, const std::string& dir) const {
    // Codes here are 200 for enough space and 400 for every refusal. A total equal to the size
    // limit still passes.
    if (total == 0) {
        logError("Total size of %s is zero.", textList(srcURIList));
        return {400, "Total size of files is zero."};
    }
    if (total > CommonMethods::FILE_SIZE_LIMIT_BYTES) return {400, kelo::format("FileSize(%s) is greater than 6G.", total)};
    const std::string freeText = CommonMethods::getLocalDiskFree(dir);
    int64_t freeKiB = 0;
    // The whole text must be a number: an empty answer, trailing characters or an overflow is
    // refused rather than read as a partial value. The result is in KiB, so 1000 means 1,024,000
    // bytes; a total of 600,000 fits with compressRatio 1 but not with 2, which needs 1,200,000.
    const auto [end, ec] = std::from_chars(freeText.data(), freeText.data() + freeText.size(), freeKiB);
    if (freeText.empty() || ec != std::errc() || end != freeText.data() + freeText.size())
        return {400, "Getting free space of local disk failed."};
    // Both sides stay below 2^63: free space in KiB of any real disk times
    // 1024, and at most 6 GiB times the ratio.
    if (static_cast<long double>(freeKiB) * 1024 < static_cast<long double>(total) * compressRatio)
        return {400, "Not enough storage available."};
    return {200, ""};
}

// --- The SFTP download ----------------------------------------------------------------------

ResultPair Upload::execDownloadFiles() {
    // Failures found before the copy are returned as 400 and end the download, while a failed copy
    // is thrown so that execSftpDownload tries again. Another caller has to expect both.
    if (srcURIList.size() != dstURIList.size()) {
        return {400, kelo::format("Number of src files[%s] is not equal to dest files[%s].", textList(srcURIList),
                                  textList(dstURIList))};
    }
    int64_t total = 0;
    std::vector<int64_t> sizes;
    for (const auto& source : srcURIList) {
        const ResultPair link = sftp_.remoteFilePathIsLink(source);
        if (link.code != 0) return {400, link.data};
        const ResultPair size = sftp_.getRemoteFileSize(source);
        // The code field carries the size itself here, and -1 stands for failure. An empty file
        // therefore passes with 0.
        if (size.code == -1) {
            logError("Get remote file size of %r failed.", source);
            return {400, std::string(SftpProcess::SIZE_FAILED)};
        }
        total += size.code;
        sizes.push_back(size.code);
    }
    const ResultPair space = checkLocalDiskSpace(total, dstPath);
    if (space.code != 200) return space;
    logInfo("Download %s begin.", textList(srcURIList));
    const ResultPair transfer = downloadFiles(sizes);
    // downloadFiles reports success as 0, unlike the 200 of the space check above.
    if (transfer.code != 0) {
        logError("Download %s failed: %s", textList(srcURIList), transfer.data);
        throw KeloException("downloadFiles failed");
    }
    logInfo("Download %s successfully.", textList(srcURIList));
    return {200, "Download File successfully."};
}

// Returns code 0 when every file was copied. The first failure ends the loop; files copied before
// it stay on disk.
ResultPair Upload::downloadFiles(const std::vector<int64_t>& sizes) {
    int64_t total = 0;
    for (const int64_t size : sizes) total += size;
    startWatch(total);
    ResultPair result{0, "Download File successfully."};
    try {
        for (size_t i = 0; i < srcURIList.size(); ++i) {
            // The space was checked for these sizes: a file that grew since
            // must not fill the disk.
            const std::optional<int64_t> limit = i < sizes.size() ? std::optional(sizes[i]) : std::nullopt;
            const ResultPair one = sftp_.sftpDownloadFile(srcURIList[i], dstURIList[i], true, std::nullopt, limit);
            if (one.code != 0) {
                logError("Task[%r] download %r to %r failed.", TaskId, srcURIList[i], dstURIList[i]);
                result = one;
                break;
            }
            ::chmod(dstURIList[i].c_str(), defaultPerm);
            logInfo("Task[%r] download %r to %r successfully.", TaskId, srcURIList[i], dstURIList[i]);
        }
    } catch (const std::exception& e) {
        logError("Failed to download files, message: %s", e.what());
        result = {400, e.what()};
    }
    // Placed after the catch so that it runs on success, failure and exception alike. Once it
    // returns, the watch no longer reads dstURIList.
    stopWatch();
    return result;
}

void Upload::releaseHeldMapping() {
    std::optional<std::pair<Value, Value>> own;
    {
        std::lock_guard lock(mappingMutex_);
        // Swapping under the lock takes the mapping out of the watch's reach before it is deleted,
        // and the next call finds nothing to release.
        own.swap(ownServer_);
    }
    if (!own) return;
    ServerIP = own->first;
    ServerPort = own->second;
    BaseLibClass::deleteMappingPort(own->first, own->second);
}

ResultPair Upload::execSftpDownload(bool needMapFlag) {
    std::string lastError;
    std::optional<ResultPair> result;
    // Only an exception lowers the counter. Three failing passes leave result empty, and the reply
    // is then chosen from the last exception's text.
    for (int remaining = DOWNLOAD_ATTEMPTS; remaining > 0 && !result;) {
        bool mapped = false;
        try {
            if (needMapFlag) {
                const ResultPair mapping = BaseLibClass::createMappingPort(ServerIP, ServerPort);
                if (mapping.code != 200 || !mapping.data.is_object()) {
                    // A mapping failure is final and is not retried. A 200 whose data is not an
                    // object becomes 400, so that it cannot pass for success.
                    result = ResultPair(mapping.code == 200 ? 400 : mapping.code, "Create mapping port failed.");
                    break;
                }
                {
                    std::lock_guard lock(mappingMutex_);
                    // The real address must be saved before the next lines overwrite it; the host
                    // key check, the retry and the release all depend on it.
                    ownServer_ = std::pair{ServerIP, ServerPort};
                }
                mapped = true;
                ServerIP = mapping.data.value("ServerIPAddress", Value());
                ServerPort = mapping.data.value("ServerPort", Value());
                BaseLibClass::pause(MAPPING_PAUSE);
            }
            if (!sftp_.setAttr(ServerIP, ServerPort, User_, Password_)) {
                result = ResultPair(400, "Set sftp server attribute error.");
                break;
            }
            // The host key belongs to the server asked for, not to the
            // mapped address that leads there.
            {
                std::lock_guard lock(mappingMutex_);
                if (ownServer_ && ownServer_->first.is_string())
                    sftp_.setHostKeyServer(ownServer_->first.get<std::string>(), ownServer_->second);
            }
            result = execDownloadFiles();
        } catch (const std::exception& e) {
            logError("Download file exception.");
            lastError = e.what();
            if (mapped) {
                std::optional<std::pair<Value, Value>> own;
                {
                    std::lock_guard lock(mappingMutex_);
                    own = ownServer_;
                }
                if (own) {
                    // The next pass maps the server again and must start from its real address,
                    // not from the mapped one.
                    ServerIP = own->first;
                    ServerPort = own->second;
                    if (!BaseLibClass::updateMappingDelFlag(own->first, own->second, TaskId)) {
                        std::lock_guard lock(mappingMutex_);
                        // When the call returns false the mapping is forgotten here, so
                        // releaseHeldMapping will not delete it at the end.
                        ownServer_.reset();
                    }
                }
            }
            BaseLibClass::pause(RETRY_PAUSE);
            --remaining;
            logInfo("Download file retry, remaining times is %s.", remaining);
        }
    }
    if (!result) {
        if (lastError.find("Authentication failed") != std::string::npos)
            result = ResultPair(400, "Get file size failed, authentication failed.");
        else if (lastError.find("No such file") != std::string::npos)
            result = ResultPair(400, "ImageURI file not exist.");
        else
            result = ResultPair(400, "Execute upload exception.");
    }
    sftp_.clearAttr();
    // clear() alone would leave the characters in the buffer, and the compiler may drop plain
    // writes to memory that is not read again; volatile keeps them.
    volatile char* secret = Password_.data();
    for (size_t i = 0; i < Password_.size(); ++i) secret[i] = 0;
    Password_.clear();
    User_.clear();
    releaseHeldMapping();
    return *result;
}

}  // namespace kelo
