// The one-click log collection of the BMC: the request checks, the Log task,
// and the worker that packs the agent's configuration and logs into a
// LogDump package and hands it to the upload. One collection runs at a time
// per process; a SMART request is handed to the storage subsystem's own
// collection.
//
// The dispatcher makes a fresh object for every POST; the worker thread keeps
// that object for the collection's life. The package steps (packLog and the
// coll* steps) run on one object in one thread and share its cap, package
// name and work directory, so the command-line collection can drive them in
// its own process as well.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class Task;

class LogCollect : public Collector, public std::enable_shared_from_this<LogCollect> {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.log.LogCollect.LogCollect";

    static constexpr std::array<std::string_view, 3> LogTypeList{"Kelo", "SMART", "Software"};
    static constexpr std::string_view KeloType = "Kelo";
    static constexpr std::string_view SoftwareType = "Software";
    static constexpr std::string_view SMARTType = "SMART";
    static constexpr std::string_view TarnType = "Tarn";
    static constexpr std::array<std::string_view, 1> ProtocolList{"SFTP"};
    static constexpr int64_t PortMinVal = 1;
    static constexpr int64_t PortMaxVal = 65535;
    static constexpr int64_t PathMaxLen = 200;
    static constexpr int64_t SoftwareParamMaxLen = 100;
    static constexpr std::string_view KeloLogName = "LogDump";
    static constexpr std::string_view LOG_PATH_PATTERN = "^/[A-Za-z0-9/_.-]+$";
    static constexpr int64_t MIB = 1048576;
    // The black-box step needs this much free in bin/ for the image and report.
    static constexpr int64_t OBLO_FREE_BYTES = 10485760;
    static constexpr std::string_view OBLO_IMAGE = "LogCollect_img";
    static constexpr std::string_view OBLO_REPORT = "Result.txt";

    // The request members a body may set, in the order of the reply.
    static constexpr std::array<std::string_view, 12> REQUEST_FIELDS{
        "Type",          "TargetDevice",  "Protocol",     "Port",       "User",         "Password",
        "LogPath",       "MaxLogSizeMib", "UploadViaTarn", "SoftwareName", "SoftwareParameter", "MaxNumberOfRecords"};

    static constexpr std::string_view START_SUCCESS = "Start log collection successfully.";
    static constexpr std::string_view UPLOAD_SUCCESS = "Upload log collection package successfully.";
    static constexpr std::string_view NO_LOG_TO_COLLECT = "There is no log file need to collect.";
    static constexpr std::string_view COLLECT_COMPLETELY = "Collect log completely.";
    static constexpr std::string_view COLLECT_SUCCESS = "Collect log successfully.";
    static constexpr std::string_view PACK_COMPLETELY = "Pack log completely.";

    using DoneList = std::vector<std::string>;

    LogCollect();

    // --- Model operations (the dispatcher's) -------------------------------------
    // The request body first: the result pair; on 200 the reply carries the
    // public request fields and TaskId, never the password.
    Value postRequest(const CallArgs& args);
    // The service start hook: removes the work directories an earlier run left.
    Value startRequest(const CallArgs& args);
    static void registerCollector();

    // --- Request and task ------------------------------------------------------------
    ResultPair postRequest(const Value& requestData);
    static std::string getcollectPath();
    static std::string getLogPath();
    static std::string getSoftwareCollectLogPath();
    // Removes the tree when it exists, read-only entries included. Throws.
    static void delCollectDir(const std::string& path);
    // Task setter name → value, applied in order; a failing pair is logged and
    // the rest still applied.
    void setTaskStatus(const std::vector<std::pair<std::string_view, Value>>& statusMap);
    void endCollectProcess(const ResultPair& result, const std::string& workDir);
    void clearCollect(const std::string& workDir);
    // The agent-log flow of a Kelo request (the worker's body).
    void collectProc();

    // --- Upload --------------------------------------------------------------------
    // One local file to LogPath on the requester's server.
    ResultPair _uploadFile(const std::string& packagePath);
    static constexpr std::chrono::seconds WATCH_INTERVAL{1};
    // The watcher's body: the task's progress from 50 to 100 as the remote
    // file grows (only where the client holds a resolved address).
    void watchUpload(const std::string& remoteFile, int64_t totalSize);
    // Ends the watcher and releases the upload's port mapping.
    void stopWatch();
    // --- Command-line collections (no task, no upload) -------------------------------
    using Step = ResultPair (LogCollect::*)(DoneList&, const std::string&);
    using NamedStep = std::pair<std::string_view, Step>;
    static const std::array<NamedStep, 9> collFullLogMethodDict;
    static const std::array<NamedStep, 4> collOSLogAndConfigDict;
    ResultPair kelocliCollectFullLog();
    ResultPair kelocliCollectKeloLog();
    ResultPair kelocliCollectOSLog();
    ResultPair kelocliCollectObloLog();
    ResultPair kelocliCollectTarnLog();

    // --- Software log collection ----------------------------------------------------
    static constexpr int64_t SOFTWARE_PACKAGE_MAX = 6442450944;
    static constexpr std::string_view SOFTWARE_PACKAGE_NAME_PATTERN = "^[A-Za-z0-9_.-]+$";
    static constexpr std::string_view SOFTWARE_PARAMETER_PATTERN = "^[a-zA-Z0-9._,-]+$";
    ResultPair _checkSoftwareCollectParams() const;
    // The worker's body for a Software request.
    void _softwareCollectProc();
    ResultPair _collectSoftwareLog();
    ResultPair _executeSoftwareScript();
    // The only "*.tar.gz" of the work directory, else its only "*.zip".
    static std::optional<std::string> getSoftwareCollectPkg();
    ResultPair _checkLogFileSize(const std::string& path) const;
    static ResultPair _checkFile(const std::string& path, const std::string& checksumPath);

    // --- The BMC dump (command-line collections) ------------------------------------
    static constexpr std::string_view BMC_DUMP_FILE = "/tmp/dump.tar.gz";
    static constexpr std::string_view DUMP_NAME = "dump.tar.gz";
    static constexpr std::chrono::seconds DUMP_POLL_INTERVAL{30};
    static constexpr std::chrono::seconds DUMP_POLL_LIMIT{1200};
    static constexpr std::chrono::seconds DUMP_RETRY_PAUSE{10};
    static constexpr int DUMP_QUERY_ATTEMPTS = 3;
    ResultPair collTarnLog(DoneList& doneList, const std::string& zipPath);
    // The channel client's start on the port of config/Kelo.ini.
    ResultPair initSocketClientAction() const;
    // Throw with the detail of the failure.
    std::string getBMCManagersId() const;
    std::pair<std::string, std::string> getBMCManagersDumpAndDownloadUrl(const std::string& managerId) const;
    // Throws when the BMC's task was not seen complete in time.
    void queryProgressLoop(const std::string& bmcTaskId) const;
    Value queryProgressWithRetry(const std::string& url) const;
    ResultPair downloadBMCLogFile(const std::string& downloadUrl, const std::string& directory) const;
    // True when the dump still fits under the cap beside the package.
    bool judgeBMCLogFileSize(const std::string& path, const std::string& zipPath) const;

    // The progress as the task shows it: at least one digit after the point.
    static std::string progressText(double progress);

    // --- Package assembly ------------------------------------------------------------
    // zipPath is the work directory joined with the package stem.
    ResultPair packLog(const std::string& sourcePath, const std::string& fileName, const std::string& zipPath,
                       DoneList& doneList, const std::string& dirName);
    ResultPair packLogProcess(DoneList& doneList, const std::string& fileName, const std::string& zipPath,
                              const std::string& dirName);
    ResultPair cutPkgBySize(const std::string& filePath, const std::string& entryName, const std::string& zipPath);
    ResultPair collLogCommon(const std::vector<std::string>& fileNames, const std::string& directory,
                             const std::string& zipPath, DoneList& doneList, const std::string& dirName);

    // --- Collection steps ----------------------------------------------------------
    ResultPair redfishCollectLog();
    ResultPair collKeloLogAndConfig(DoneList& doneList, const std::string& zipPath);
    ResultPair collKeloConfig(DoneList& doneList, const std::string& zipPath);
    ResultPair collCurLog(DoneList& doneList, const std::string& zipPath);
    ResultPair collHistoryLog(DoneList& doneList, const std::string& zipPath);
    ResultPair collTasksLog(DoneList& doneList, const std::string& zipPath);
    ResultPair collOSConfig(DoneList& doneList, const std::string& zipPath);
    ResultPair collCurMessagesLog(DoneList& doneList, const std::string& zipPath);
    ResultPair collHistoryMessagesLog(DoneList& doneList, const std::string& zipPath);
    ResultPair collVmcoreDmesgLog(DoneList& doneList, const std::string& zipPath);
    ResultPair collObloLog(DoneList& doneList, const std::string& zipPath);
    std::vector<std::string> getHistoryLog(const DoneList& doneList) const;
    static std::vector<std::string> sortLogList(const std::vector<std::string>& names);
    static std::vector<std::string> getHistoryMessagesLog();
    void executedOneCmdTable(const SnapshotCommand& row) const;
    void executedTwoCmdTable(const ConstCommon::SnapshotPipe& row) const;
    // The ping row's target: the BMC's link-local address on the veth link.
    static std::vector<std::string> fillCommand(const std::vector<std::string_view>& args);

    // --- The collection's own state (worker thread, or the command line) ------------
    int64_t MaxLogSizeMib = 0;
    bool doneFlag = false;
    std::string package;
    std::string KelologPath;
    std::string collectPath;
    std::string softwareCollectPath;

    // The request as the upload needs it; the password only here.
    Value requestField(std::string_view name) const { return attribute(name); }
    std::string password() const { return password_.is_string() ? password_.get<std::string>() : std::string(); }
    std::shared_ptr<Task> task() const { return task_; }
    int64_t taskId() const;

    // "LogDump-<local date and time as 14 digits>.zip".
    static std::string packageName();

private:
    ResultPair copyRequest(const Value& body);
    ResultPair _checkCollectType() const;
    ResultPair checkCollectParams() const;
    ResultPair forwardSmart(const Value& body);
    void _prepare();
    void startWorker();
    // The task backups, then the answer by what was collected.
    ResultPair collTasksAndFinish(DoneList& doneList, const std::string& zipPath);
    ResultPair uploadBySftp(const std::string& path);
    void startWatch(const std::string& remoteFile, int64_t totalSize);
    int64_t capBytes() const { return MaxLogSizeMib * MIB; }

    Value password_;
    std::shared_ptr<Task> task_;
};

}  // namespace kelo
