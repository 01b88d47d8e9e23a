// The vocabulary every upgrade path shares (types, status words, activation
// methods, transfer protocols, the phrases of the agent's install log) and
// the upgrade slot store: one status word, progress, message and log per
// slot. Slot 0 is the SimpleUpdate; a task-bound upgrade has the slot of its
// task id, and every change of such a slot is mirrored into its task, which
// is how the BMC sees the progress.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kelo {

class Task;

// The transfer protocols of an upgrade request ("TransferProtocol").
struct TransferPortocol {
    static constexpr std::string_view t_SFTP = "SFTP";
    // The package lies on the BMC's virtual CD-ROM.
    static constexpr std::string_view t_CDROM = "CDROM";

    // 22 for SFTP; -1 for a protocol without a default port.
    static int getDefaultPort(std::string_view protocol);
    // The server part of a location ("address", "address:port", "[v6]:port"):
    // [200, [address, port]] with the protocol's default port (a number) when
    // none is given, or [400, message].
    static ResultPair checkServer(std::string_view server, std::string_view protocol);
};

class UpgradeStatus {
public:
    // --- Upgrade types (also task types and the request's "ImageType") ----------
    static constexpr std::string_view UPGRADE_TYPE_Kelo = "Kelo";
    static constexpr std::string_view UPGRADE_TYPE_DRIVER = "Driver";
    static constexpr std::string_view UPGRADE_TYPE_FIRMWARE_SHELL = "Firmware_Shell";
    static constexpr std::string_view UPGRADE_TYPE_SOFTWARE = "Software";
    // A task type only; no upgrade path accepts it.
    static constexpr std::string_view UPGRADE_TYPE_Firmware = "Firmware";

    // --- Status words --------------------------------------------------------------
    // Idle: the only status in which a slot takes a new upgrade.
    static constexpr std::string_view s_done = "done";
    static constexpr std::string_view s_uploading = "uploading";
    static constexpr std::string_view s_upgrading = "upgrading";
    static constexpr std::string_view s_tobeactived = "tobeactived";
    static constexpr std::string_view s_activing = "activing";
    static constexpr std::string_view s_finished = "finished";
    static constexpr std::string_view s_error = "error";
    static constexpr std::string_view s_exception = "Exception";
    // A progress message once a download is complete, never a status.
    static constexpr std::string_view s_uploaded = "uploaded";

    // --- Activation methods (the request's "ActiveMethod") -------------------------
    struct Command {
        static constexpr std::string_view m_OSRestart = "OSRestart";
        static constexpr std::string_view m_ServerRestart = "ServerRestart";
        static constexpr std::string_view m_KeloImmediately = "Immediately";
        static constexpr std::string_view m_WarmReboot = "WarmReboot";
        static constexpr std::string_view m_ColdReboot = "ColdReboot";
    };

    // --- Other constants -----------------------------------------------------------
    static constexpr std::chrono::seconds activeTimeOut{30};
    static constexpr std::chrono::seconds clearTimeOut{30};
    // The driver install script's progress and result files.
    static constexpr std::string_view progressName = "progress.txt";
    static constexpr std::string_view resultName = "result.txt";
    // Slot and task id of the agent's own upgrade as a task.
    static constexpr int64_t KeloAsyncID = 1001;

    // Phrases of log/KeloUpgradeLog, written by the agent package's install script.
    static constexpr std::string_view KeloUpgradeSuccessFlag = "Kelo upgraded successfully";
    static constexpr std::string_view KeloUpgradeVerNoChange = "The same version of Kelo is already installed";
    static constexpr std::string_view KeloUpgradeFailed = "Kelo upgraded failed";
    static constexpr std::string_view KeloUpgradeNoSupport = "The Kelo version is not supported";
    static constexpr std::string_view NoSpaceLeftInfo = "No space left on device";
    static constexpr std::string_view NeedRebootInfo =
        "You need to reboot the OS for the new Kelo version to take effect";
    static constexpr std::string_view NotAllowedUpgrade =
        "You need to reboot the OS for the previous operation to take effect before upgrade";
    // Set by the agent when its watch of the agent upgrade runs out.
    static constexpr std::string_view KeloUpgradeTimeout = "Kelo upgraded timeout";

    // --- The slot store ------------------------------------------------------------
    // A copy of the slot record with "Status" refreshed, or null for a slot
    // without status.
    static Value getUpgradeInfo(int64_t slot);
    // Makes an empty record for the slot of a new task-bound upgrade
    // (replacing an earlier one of that slot).
    static void createSlot(int64_t slot);
    // Sets "Object" and "Type" of an existing slot; throws std::out_of_range
    // for a slot that was never created.
    static void setObjectAndType(const Value& object, const Value& type, int64_t slot);
    // Progress shows as the text before its first "." (66.67 → "66"), null
    // for null or "". A null Log (none given) leaves the slot's "Log" null and
    // the task's MessageArgs []; a list becomes the MessageArgs; any other Log
    // a one-element list of its text. The task is written first; throws
    // std::out_of_range for a slot that was never created.
    static void setProgressInfo(int64_t slot, const Value& progress, const Value& message = "",
                                const Value& log = nullptr, const std::shared_ptr<Task>& taskObj = nullptr);
    // The status word, or null for a slot without status.
    static Value getStatus(int64_t slot);
    // With a task, its state becomes the word (severity "Warning" for "error"
    // and "Exception"); the slot's status is created when missing.
    static void setStatus(std::string_view status, int64_t slot, const std::shared_ptr<Task>& taskObj = nullptr);
    // setStatus, then setProgressInfo with no progress, msg as message and
    // msgArgs (or msg when none) as log; the error is logged.
    static void setErrorMsg(std::string_view status, const Value& msg, int64_t slot,
                            const std::shared_ptr<Task>& taskObj = nullptr, const Value& msgArgs = nullptr);

    // The progress as the store keeps it: null, or the text before its first ".".
    static Value progressText(const Value& progress);

    // Back to a fresh process's store (tests only).
    static void resetForTest();
};

}  // namespace kelo
