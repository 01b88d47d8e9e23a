/*
 * Runs one batch of SFTP copies and turns whatever happens into a code and a text. setObjAttr
 * fills the fields, transferFile checks the lists and the protocol, and sftpLoadFile sets up one
 * SftpProcess, optionally behind a port mapping, then copies the pairs in order until one fails.
 * The login is wiped on each way out of transferFile, so another run needs setObjAttr again.
 * client_ and origin_ are touched only under mutex_, because other threads may ask for them.
 */
#include "lib/common/transfer/FileTransfer.h"

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/transfer/TransferLog.h"
#include "lib/common/transfer/Upload.h"

namespace kelo {

using transfer::logError;
using transfer::logInfo;

FileTransfer::~FileTransfer() { dropCredentials(); }

// If deviceInfo is no object, the address, port and protocol keep their earlier values while the
// login becomes empty. An object without "protocol" sets Protocol to null, which transferFile then
// refuses.
void FileTransfer::setObjAttr(const Value& deviceInfo, bool down, bool needMap, const Value& remoteFiles,
                              const Value& localFiles) {
    // A missing key or a value that is no string gives an empty text; a numeric password is not
    // turned into its digits.
    const auto text = [&deviceInfo](const char* key) {
        const Value value = deviceInfo.is_object() ? deviceInfo.value(key, Value()) : Value();
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    if (deviceInfo.is_object()) {
        ServerIP = deviceInfo.value("ip", Value());
        ServerPort = deviceInfo.value("port", Value());
        Protocol = deviceInfo.value("protocol", Value());
    }
    User_ = text("user");
    Password_ = text("password");
    downFlag = down;
    needMapFlag = needMap;
    remoteFileList = remoteFiles;
    localFileList = localFiles;
}

ResultPair FileTransfer::checkFileList(const Value& remoteFiles, const Value& localFiles) {
    if (!remoteFiles.is_array() || !localFiles.is_array()) {
        const std::string text = kelo::format(
            "Parameter remoteFileList:%s or localFileList:%s is invalid. It must be list.", remoteFiles, localFiles);
        logError("%s", text);
        return {400, text};
    }
    if (remoteFiles.size() != localFiles.size()) {
        const std::string text = kelo::format("Number of remote files[%s] is not equal to number of local files[%s].",
                                              remoteFiles.size(), localFiles.size());
        logError("%s", text);
        return {400, text};
    }
    // One index serves both lists, which relies on the size check above. Two empty lists pass.
    for (size_t i = 0; i < remoteFiles.size(); ++i) {
        // A path that is no text could name nothing to copy.
        if (!remoteFiles[i].is_string() || !localFiles[i].is_string()) {
            const std::string text = kelo::format(
                "Parameter remoteFileList:%s or localFileList:%s is invalid. It must be list.", remoteFiles, localFiles);
            logError("%s", text);
            return {400, text};
        }
    }
    return {200, ""};
}

ResultPair FileTransfer::transferFile(const Value& taskId, bool needWatch, std::optional<mode_t> mode) {
    const ResultPair lists = checkFileList(remoteFileList, localFileList);
    if (!lists.ok()) {
        // sftpLoadFile wipes the login itself, so the two early exits that never reach it must do
        // so here.
        dropCredentials();
        return lists;
    }
    if (Protocol != SFTP) {
        dropCredentials();
        return {400, kelo::format("%s is not supported.", Protocol)};
    }
    return sftpLoadFile(taskId, needWatch, mode);
}

ResultPair FileTransfer::sftpLoadFile(const Value& taskId, bool needWatch, std::optional<mode_t> mode) {
    auto client = std::make_shared<SftpProcess>();
    {
        // Published before any work starts, so that getTransferObj can hand the client to a
        // watching thread during the copy.
        std::lock_guard lock(mutex_);
        client_ = client;
    }
    bool mapped = false;
    bool failed = false;
    ResultPair result;
    try {
        // The lambda lets a failed step return early and still reach the clean-up after the try
        // block.
        [&] {
            if (needMapFlag) {
                const ResultPair mapping = BaseLibClass::createMappingPort(ServerIP, ServerPort);
                if (mapping.code != 200 || !mapping.data.is_object()) {
                    // A mapping answer with code 200 but unusable data becomes 400, since 200
                    // would read as success.
                    result = {mapping.code == 200 ? 400 : mapping.code, std::string(MAPPING_FAILED)};
                    return;
                }
                {
                    // The requested server must be saved before the mapped address overwrites
                    // ServerIP and ServerPort: the mapping is released under the original pair.
                    std::lock_guard lock(mutex_);
                    origin_ = std::pair{ServerIP, ServerPort};
                }
                mapped = true;
                ServerIP = mapping.data.value("ServerIPAddress", Value());
                ServerPort = mapping.data.value("ServerPort", Value());
                BaseLibClass::pause(Upload::MAPPING_PAUSE);
            }
            // A false result ends here; a bad port for an address without a colon throws instead
            // and ends in the catch below.
            if (!client->setAttr(ServerIP, ServerPort, User_, Password_)) {
                result = {400, std::string(SET_ATTR_FAILED)};
                return;
            }
            // The host key belongs to the server asked for, not to the
            // mapped address that leads there.
            if (const auto own = origin(); own && own->first.is_string())
                client->setHostKeyServer(own->first.get<std::string>(), own->second);
            for (size_t i = 0; i < remoteFileList.size(); ++i) {
                const ResultPair one = client->sftpDownloadFile(remoteFileList[i].get<std::string>(),
                                                                localFileList[i].get<std::string>(), downFlag, mode);
                // The client reports success as 0, while this class reports 200. Pairs copied
                // before the failing one stay in place.
                if (one.code != 0) {
                    result = one;
                    return;
                }
            }
            logInfo("Task[%s] load %s by SFTP successfully.", taskId, remoteFileList);
            result = {200, std::string(LOAD_OK)};
        }();
    } catch (const std::exception& e) {
        logError("SFTP transfer has exception.");
        logError("Task[%s] SFTP transfer failed: %s", taskId, e.what());
        result = {400, std::string(TRANSFER_EXCEPTION)};
        failed = true;
    }
    client->clearAttr();
    dropCredentials();
    if (mapped && !needWatch) {
        const auto own = origin();
        // A true answer counts as still pending; after an exception it is asked for once more.
        // Until an answer is false, origin() keeps naming the server.
        bool pending = BaseLibClass::updateMappingDelFlag(own->first, own->second, taskId);
        if (pending && failed) pending = BaseLibClass::updateMappingDelFlag(own->first, own->second, taskId);
        if (!pending) forgetOrigin();
    }
    return result;
}

std::shared_ptr<const SftpProcess> FileTransfer::getTransferObj() const {
    std::lock_guard lock(mutex_);
    return client_;
}

std::optional<std::pair<Value, Value>> FileTransfer::origin() const {
    std::lock_guard lock(mutex_);
    return origin_;
}

void FileTransfer::forgetOrigin() {
    std::lock_guard lock(mutex_);
    origin_.reset();
}

void FileTransfer::dropCredentials() {
    for (std::string* secret : {&User_, &Password_}) {
        // Writing through volatile keeps the compiler from dropping stores to a string that is
        // about to be cleared.
        volatile char* bytes = secret->data();
        for (size_t i = 0; i < secret->size(); ++i) bytes[i] = 0;
        secret->clear();
    }
}

}  // namespace kelo
