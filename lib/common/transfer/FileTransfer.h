// One file transfer over SFTP: a list of local and remote files copied pair
// by pair, to or from a server reached directly or through a port mapping of
// the BMC. The login is dropped when the transfer ends, whatever its end.
//
//   FileTransfer transfer;
//   transfer.setObjAttr(deviceInfo, false, viaBmc, {remote}, {local});
//   ResultPair result = transfer.transferFile(taskId, /*needWatch=*/true);
//   ... the caller releases the mapping of transfer.origin() itself.
//
// The client (getTransferObj) and the mapping may be read from another
// thread while the transfer runs; the other fields belong to the thread that
// runs it.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/transfer/SftpProcess.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kelo {

class FileTransfer {
public:
    static constexpr std::string_view SFTP = "SFTP";
    static constexpr std::string_view LOAD_OK = "Load file by SFTP successfully.";
    static constexpr std::string_view MAPPING_FAILED = "Create mapping port failed.";
    static constexpr std::string_view SET_ATTR_FAILED = "Set SFTP server attributes error.";
    static constexpr std::string_view TRANSFER_EXCEPTION = "SFTP transfer has exception.";

    FileTransfer() = default;
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    Value Protocol = std::string(SFTP);
    Value ServerIP;
    Value ServerPort;
    Value remoteFileList;
    Value localFileList;
    bool downFlag = true;
    bool needMapFlag = false;

    // deviceInfo: {"ip", "port", "user", "password", "protocol"}.
    void setObjAttr(const Value& deviceInfo, bool downFlag, bool needMapFlag, const Value& remoteFileList,
                    const Value& localFileList);
    static ResultPair checkFileList(const Value& remoteFileList, const Value& localFileList);
    // needWatch: the caller watches the transfer and releases the mapping.
    // mode: given to each uploaded file; none keeps the server's default.
    ResultPair transferFile(const Value& taskId = nullptr, bool needWatch = false,
                            std::optional<mode_t> mode = std::nullopt);
    ResultPair sftpLoadFile(const Value& taskId = nullptr, bool needWatch = false,
                            std::optional<mode_t> mode = std::nullopt);
    // The SFTP client of the transfer, none before it starts.
    std::shared_ptr<const SftpProcess> getTransferObj() const;
    // The server as requested (originIP, originPort) while a mapping made for
    // it lives; none without a mapping.
    std::optional<std::pair<Value, Value>> origin() const;
    // Forgets the mapping once the caller has released it.
    void forgetOrigin();
    bool hasCredentials() const { return !User_.empty() || !Password_.empty(); }

private:
    void dropCredentials();

    std::string User_;
    std::string Password_;
    mutable std::mutex mutex_;
    std::shared_ptr<SftpProcess> client_;
    std::optional<std::pair<Value, Value>> origin_;
};

}  // namespace kelo
