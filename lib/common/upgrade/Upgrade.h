// The upgrade requests of the agent: the SimpleUpdate request (model
// Upgrade, postRequest) with its checks, the upgrade thread (download,
// package checks, installation, hand-over), the package checks with the
// signature verification, and the counters of the task-bound upgrades that
// decide whether a new upgrade may start and whether the agent may stop.
//
// One object per request; the thread keeps it alive until its end. A host
// class (lib/Linux/upgrade) adds the host's own parts: the install script's
// name, the ".iso" unpacking.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <functional>
#include <vector>

namespace kelo {

class Task;
class Upload;

class Upgrade : public Collector, public std::enable_shared_from_this<Upgrade> {
public:
    // Commands that stream a whole package (copies, signature checks) may
    // take long on a slow disk; they get this bound instead of the runner's
    // default.
    static constexpr double LONG_COMMAND_TIMEOUT = 2 * 60 * 60;
    static constexpr std::string_view UPGRADE_DIR = "log/tmp/upgrade";
    static constexpr std::string_view MOUNT_DIR = "log/tmp/mount";
    static constexpr std::string_view linuxType = "Linux";
    static constexpr std::array<std::string_view, 3> upgSupportType{"Kelo", "Driver", "Firmware_Shell"};
    static constexpr std::array<std::string_view, 3> upgActiveType{"OSRestart", "ServerRestart", "Immediately"};
    static constexpr std::array<std::string_view, 3> upgradeFileSuffix{".iso", ".zip", ".tar.gz"};
    static constexpr std::string_view CmsType = ".cms";
    static constexpr std::string_view P7sType = ".p7s";
    static constexpr std::string_view AscType = ".asc";
    static constexpr std::string_view CHECK_FILES_FAILED = "Check upgrade files failed.";
    static constexpr std::string_view START_OK = "Start upgrade successfully.";
    // One record per slot whose install script runs: its process, so that the
    // next start can tell whether a script the service lost still lives.
    static constexpr std::string_view SCRIPT_RECORD_DIR = "log/tmp/install";
    // The end of an install script's output, in the script log directory:
    // kept by a process of its own, so that the script outlives a crash of
    // the service even when it prints. Its name is no progress file's.
    static constexpr std::string_view SCRIPT_OUTPUT_FILE = "script_output.log";
    // The slot of an upgrade whose install script a stop or a crash of the
    // service cut off (or left unwatched until it ended).
    static constexpr std::string_view SCRIPT_INTERRUPTED = "Upgrade interrupted by a restart of the service.";
    // The slot while such a script still runs after the restart.
    static constexpr std::string_view OLD_SCRIPT_RUNNING =
        "An install script started before the service restarted is still running.";

    struct TaskCounters {
        int64_t upgTaskNum = 0;   // task-bound upgrades running
        int64_t drvTaskNum = 0;   // driver upgrades running
        int64_t fpgaTaskNum = 0;  // Firmware_Shell upgrades running
        bool KeloIsUpgrading = false;
    };

    Upgrade();
    ~Upgrade() override;

    // --- Request fields ------------------------------------------------------
    Value ImageURI, SignalURI, CrlURI, ImageType, TransferProtocol, User, Password, Parameter, ActiveMethod,
        DownloadViaTarn, AllowStop, Name;
    // --- Derived -------------------------------------------------------------
    Value ServerIPAddress, ServerPort;
    std::string imageSuffix, checkSuffix;
    Value upgradeFileInfo = Value::object();
    int64_t TaskId = 0;
    std::string prefixPath, upgradePath, logPath;
    Value installFile;
    int64_t packageNum = 0;
    int64_t TimeOut = 0;
    // Set by the upgrade thread before it stops the watch; read by the
    // watch's final step after that.
    std::atomic<int64_t> upgradeErrorCode{0};
    std::string upgradeErrorMsg, detailInfo;
    std::string osType;
    std::string oldPrefixPath;
    std::atomic<bool> stopWatchThread{false};
    // Filled by the verification.
    std::string verifyCMSToolPath, verifyASCToolKeyPath;
    std::vector<std::string> oemVerifyCMSCmdList, oemVerifyASCCmdList;

    // --- The request -----------------------------------------------------------
    // [200, "Start upgrade successfully."] or [400, message].
    Value postRequest(const CallArgs& args);
    ResultPair checkUpgradeParams();
    // Copies the request's members onto the fields: [400, "Invalid parameter:
    // <name>."] for a member that is none of them.
    ResultPair copyRequest(const Value& requestData);
    // The upgrade types and activation methods the request accepts.
    virtual bool isSupportedType(const Value& type) const;
    virtual bool isSupportedActiveMethod(const Value& method) const;
    static bool checkFormat(const Value& text);
    // "" lifts the limit; otherwise a number above the foundation's minimum.
    static void setCpuQuota(const std::string& quota);
    ResultPair upgradeProc();
    ResultPair applyForTask(std::string_view upgType, bool KeloStartUp = false);
    static ResultPair stopUpgrade();

    // --- The thread ---------------------------------------------------------------
    void execThreadProc();
    std::shared_ptr<Upload> constructUploadObj();
    void clearThreadProc(const ResultPair& result, bool needActive);

    // --- Package checks -------------------------------------------------------------
    ResultPair checkUpgradeFiles();
    ResultPair verifyUpgradeFileKey();
    void initVerifyTools();
    void initOemVerifyCmd();
    ResultPair verifyUpgradeFileByOem(std::string_view signatureType);
    ResultPair verifyCmsUpgradeFileKey();
    ResultPair verifyAscUpgradeFileKey();
    // [0, key text] or [1, message]; the key text is the last armoured block.
    static ResultPair importKey(const std::string& keyPath);
    static ResultPair execCmd(const Command& cmd, const std::string& description, bool detach = false,
                              std::optional<double> timeout = std::nullopt,
                              const std::optional<Command>& cmd2 = std::nullopt);
    static ResultPair execCmd(const Command& cmd, const std::string& description, bool detach,
                              const CommandOptions& options, const std::optional<Command>& cmd2 = std::nullopt);
    // An install script of the slot: run like execCmd, recorded under
    // SCRIPT_RECORD_DIR while it runs, and ended with its whole process group
    // by a service stop (whose record then stays for the next start).
    ResultPair execInstallScript(const Command& cmd, const std::string& description, double timeout);
    ResultPair unzipFile();
    virtual ResultPair unzipUpgradeFile();
    ResultPair checkUpgScript();
    // The package description of a Software package; only the asynchronous
    // upgrade accepts that type.
    virtual ResultPair checkXmlInfo();
    ResultPair checkPkgPlatform();
    static ResultPair IsKeloUpgrade(const std::string& configPath);

    // --- Installation and its progress watch -------------------------------------
    // Unpacks and checks the package, runs its install script with the
    // progress watch beside it: [200, "Execute upgrade successfully."] or
    // [400, message].
    ResultPair execAndWatchUpgrade();
    // The type's installation; the base class only fails. Ends with stopWatch.
    virtual void execUpgrade();
    // After a successful installation; a failure throws and ends the
    // upgrade without activation.
    virtual void postSoftwareUpgrade() {}
    // Runs the packageNum scripts of installFile one after another.
    void execComponentScript();
    // The driver script's progress.txt and result.txt.
    void watchDrvUpgradeStatus();
    // The component progress files; timeOut in seconds, 0 for none.
    void watchUpgradeStatus(int64_t timeOut, bool isPlugin);
    void watchUpgradeOverSet(bool timedOut, bool isPlugin, const Value& progress, const Value& log);
    // Asks the slot's watch to finish (after one more poll) and waits for it.
    void stopWatch();
    ResultPair createLogPath();
    void setLogPath();
    // The script time limit of the component scripts: the watch's limit
    // always comes first.
    double componentScriptTimeout() const;

    // --- Activation and clean-up ----------------------------------------------------
    void activeUpgrade();
    // [200, "Active command send successfully."] or [400, message].
    virtual ResultPair execActive(const Value& method);
    void clearUpgrade(bool KeloStartUp = false);
    void clearUpgData();

    // --- The agent's own upgrade ----------------------------------------------------
    void watchKeloUpgradeStatus(const std::string& scriptPath);
    static bool getProcessByCmdLine(const std::string& text);
    // Service start hook: [200, "OK"] on every path; the wait of the clean-up
    // runs on a timer thread.
    Value startRequest(const CallArgs& args);
    // Service stop: ends the watches and the timers at once.
    static Value stopRequest(const CallArgs& args);
    void startUpCheckKeloUpgrade(const std::string& logFile);
    // The install scripts recorded by an earlier process: a slot whose script
    // still lives shows "upgrading" (and counts as a running task-bound
    // upgrade) until the script ends; a slot whose script is gone ends as
    // "error" with SCRIPT_INTERRUPTED and is cleaned up. True when slot 0 had
    // a record.
    static bool recoverInstallScripts();
    void setKeloUpgStatus(const std::string& text, int64_t slot = 0);
    static std::string getKeloUpgradeLogPath();

    // --- Directory helpers --------------------------------------------------------
    std::string getDownLoadUpgradePath() const;
    static bool makeUpgradeDir(const std::string& path);
    static void removeDir(const std::string& path);

    // [200, true] when the agent service may stop now, [200, false] while an
    // upgrade other than the agent's own runs.
    static Value isUpgAllowStop();

    // Counts a task-bound upgrade of the type in (num +1) or out (num -1).
    // The SimpleUpdate of slot 0 is not counted.
    static void setUpgTaskIncNum(std::string_view upgType, int64_t num);
    // The number of task-bound upgrades running.
    static int64_t getUpgTaskNum();
    static TaskCounters getUpgTaskCounters();

    // Runs f on upgTaskCollDict ({"Software": {"Name": [names being
    // upgraded]}}) under taskCollLock.
    template <class F>
    static auto updateUpgTaskColl(F&& f) {
        std::lock_guard lock(taskCollLock());
        return f(upgTaskCollDict());
    }

    // Adds a host class to the collector factory under its class path with the
    // request operations and "isUpgAllowStop", which the supervisor calls
    // without token.
    template <class T>
    static void registerUpgradeClass(std::string classPath) {
        CollectorClass entry;
        entry.classPath = std::move(classPath);
        entry.make = [] { return std::make_shared<T>(); };
        entry.operations.emplace("postRequest", [](Collector& self, const CallArgs& args) {
            return static_cast<T&>(self).postRequest(args);
        });
        entry.operations.emplace("isUpgAllowStop", [](Collector&, const CallArgs&) { return isUpgAllowStop(); });
        entry.operations.emplace("startRequest", [](Collector& self, const CallArgs& args) {
            return static_cast<T&>(self).startRequest(args);
        });
        entry.operations.emplace("stopRequest", [](Collector&, const CallArgs& args) { return stopRequest(args); });
        CollectorFactory::add(std::move(entry));
    }

    // The clock of the hand-over's timers (tests).
    static void setClockForTest(Clock* clock);
    // Waits until every upgrade thread and timer has ended (service stop, tests).
    static void waitForThreads();
    // Drops the cached public key (tests only).
    static void forgetKeyForTest();
    // Back to a fresh process's counters and key cache (tests only).
    static void resetForTest();

protected:
    // The network mode of the BMC link runs over USB.
    virtual bool usbNetwork() const;
    // The host type's folder below lib/ ("Linux").
    std::string hostLibDir() const;

private:
    ResultPair checkImageFile();
    ResultPair checkSignalFiles();
    ResultPair checkCrlURI();
    ResultPair checkParameter();
    ResultPair checkActiveMode();
    ResultPair execUpload();
    void publishAttributes();
    void startTimer(std::chrono::seconds delay, bool activate, bool KeloStartUp = false);
    void startWatch(std::function<void()> body);
    // Waits on the watch's own signal: true when asked to finish.
    bool watchWait(std::chrono::seconds delay);
    // false once the service stops.
    static bool timerWait(std::chrono::seconds delay);
    void writeScriptRecord(pid_t pid) const;
    // The record goes only while it still names this process.
    void removeScriptRecord(int64_t pid) const;
    // An earlier process's script of this slot has ended or was gone at start.
    void endOldScript(int64_t pid);
    void uncountOldScript();
    // One record of recoverInstallScripts: true when it was slot 0's.
    static bool recoverInstallScript(const std::filesystem::path& file);
    bool isKeloRestart_ = false;
    // An earlier process's live script counted in the task counters.
    bool countedOldScript_ = false;
    std::thread watchThread_;
    StopSignal watchStop_;

    std::shared_ptr<Task> task_;
    std::shared_ptr<Upload> upload_;

    static std::mutex& taskNumLock();
    static std::mutex& taskCollLock();
    static Value& upgTaskCollDict();
    static TaskCounters& counters();
};

}  // namespace kelo
