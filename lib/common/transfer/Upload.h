// The download class: the engine that fetches files into a local directory
// from an SFTP server (directly or through a BMC port mapping) or from the
// BMC's virtual CD-ROM, with a free-space check, a progress watch that frees
// a stalled transfer's mapping, and retries; and the standalone download of
// one file (model Upload, postRequest), checked against its SHA-256 digest
// and run as a File task.
//
// Users fill an object (server, account, lists, task) and call a download
// operation from their own worker thread, which they register first:
//
//   Upload download;
//   download.ServerIP = "192.0.2.10"; download.ServerPort = "22";
//   download.setCredentials(user, password);
//   download.TaskId = slot; download.setTaskObj(task);
//   download.srcURIList = {...}; download.dstURIList = {...}; download.dstPath = dir;
//   Upload::registerExecThread(slot, worker);      // the watch follows its life
//   ResultPair result = download.execSftpDownload(needMap);
//
// Class-level state: the thread registries keyed by task id, the list of
// standalone downloads in progress and their lock.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/transfer/SftpProcess.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kelo {

class Task;

class Upload : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.transfer.Upload.Upload";

    static constexpr mode_t defaultPerm = 0640;
    static constexpr int DOWNLOAD_ATTEMPTS = 3;
    static constexpr std::chrono::seconds MAPPING_PAUSE{2};
    static constexpr std::chrono::seconds RETRY_PAUSE{2};
    static constexpr std::chrono::seconds WATCH_INTERVAL{5};
    static constexpr int STALL_PASSES = 12;
    static constexpr std::string_view MOUNT_POINT = "log/mount";
    static constexpr std::string_view SAVE_PATH = "download";
    static constexpr std::string_view FILEPART_SUFFIX = ".filepart";

    static constexpr std::array<std::string_view, 1> checkTypeList{"SHA256"};
    static constexpr std::array<std::string_view, 12> fileSuffix{".ini", ".json", ".tar.gz", ".zip", ".iso", ".asc",
                                                                 ".cms", ".crl", ".p7s", ".xml", ".cfg", ".yaml"};

    // The worker a progress watch follows: alive while it runs.
    struct WorkerMark {
        std::atomic<bool> alive{true};
    };
    // A running progress watch.
    struct Watch;

    Upload() = default;
    ~Upload() override;

    // --- Fields of a download, set by the user before the call ---------------------
    Value ServerIP;
    Value ServerPort;
    Value TaskId;
    std::vector<std::string> srcURIList;
    std::vector<std::string> dstURIList;
    std::string dstPath;
    int64_t compressRatio = 1;

    // The SFTP login; dropped when an SFTP download ends.
    void setCredentials(const std::string& user, const std::string& password);
    void setTaskObj(std::shared_ptr<Task> task);

    // --- The engine ------------------------------------------------------------------
    ResultPair execSftpDownload(bool needMapFlag);
    // Linux hosts: the "sr" devices of /dev, mounted in turn on log/mount.
    ResultPair execCdromDownload(const std::string& destDir);
    // The remote lists: links refused, sizes summed, space checked, copied.
    ResultPair execDownloadFiles();
    // sizes: each file's size as checked; a file that grew past it fails.
    ResultPair downloadFiles(const std::vector<int64_t>& sizes);
    // The free-space check of a download of total bytes into dir.
    ResultPair checkLocalDiskSpace(int64_t total, const std::string& dir) const;
    static int64_t getLocalDownloadFileSize(const std::string& path);
    void stopWatch();

    // --- The thread registries ---------------------------------------------------------
    // Registers the worker of a task (stop flag false); the watch runs while
    // it is alive.
    static void registerExecThread(int64_t taskId, std::shared_ptr<WorkerMark> worker);
    static void unregisterExecThread(int64_t taskId);
    static bool hasWatch(int64_t taskId);

    // --- The standalone download (model Upload) -----------------------------------------
    static constexpr std::string_view START_OK = "Start upload successfully.";
    static constexpr std::string_view STOP_NOT_SUPPORTED = "Stop action is not supported.";
    Value postRequest(const CallArgs& args);
    static ResultPair stopUpload();
    // Adds the class to the collector factory under CLASS_PATH.
    static void registerCollector();
    // Waits until every standalone worker has ended (service stop, tests).
    static void waitForWorkers();

private:
    // The parameters of one standalone request.
    struct Request {
        Value ImageURI, ChecksumType, ChecksumData, TransferProtocol, DownloadViaTarn;
        Value AllowOverwrite = true;
        Value AllowStop = false;
        Value User, Password;
        std::string fileName, fileDesPath, checksumFile;
    };

    ResultPair acceptRequest(const Value& requestData, Request& request);
    ResultPair checkUploadParams(Request& request);
    ResultPair checkImageURI(Request& request);
    ResultPair checksumForFile(const Request& request) const;
    void startUploadTask(std::shared_ptr<Upload> job, Request request);
    void execProc(Request request);
    void publishAttributes(const Request& request);

    ResultPair copyFromCd(const std::string& mountPoint, const std::string& destDir);
    void startWatch(int64_t total);
    void watchDownload(int64_t total, const std::shared_ptr<Watch>& watch);
    void releaseHeldMapping();
    int64_t taskNumber() const;

    std::string User_;
    std::string Password_;
    std::shared_ptr<Task> task_;
    SftpProcess sftp_;
    // The server's own address and port while a mapped one replaces them.
    mutable std::mutex mappingMutex_;
    std::optional<std::pair<Value, Value>> ownServer_;
    std::string taskType_ = "File";
};

}  // namespace kelo
