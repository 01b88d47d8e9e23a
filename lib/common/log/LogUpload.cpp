// The upload of a collection's files to the requester's SFTP server and the
// watcher that turns the remote file's growth into the task's progress.
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/log/LogCollect.h"
#include "lib/common/log/LogCollectLog.h"
#include "lib/common/log/LogCollectState.h"
#include "lib/common/task/Task.h"
#include "lib/common/transfer/FileTransfer.h"

#include <charconv>
#include <sys/stat.h>

namespace kelo {

using collectlog::logger;

// to_chars writes the shortest text that reads back as the same number, so whole values come out
// without a fraction. Those get ".0" added: 100 becomes "100.0", while 62.5 stays "62.5". A text
// with an exponent is left alone.
std::string LogCollect::progressText(double progress) {
    char digits[64] = {};
    const auto end = std::to_chars(digits, digits + sizeof digits, progress).ptr;
    std::string text(digits, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

ResultPair LogCollect::_uploadFile(const std::string& packagePath) {
    std::shared_ptr<LogUploader> handOver;
    {
        LogCollectState& state = LogCollectState::get();
        // The lock covers just the copy of the pointer. The upload runs without it, so a long
        // transfer does not block other users of the state, and the copy keeps the uploader alive
        // meanwhile.
        std::lock_guard lock(state.mutex);
        handOver = state.uploader;
    }
    if (handOver) return handOver->uploadFile(*this, packagePath);
    return uploadBySftp(packagePath);
}

// Transfers one file while a second thread reports the progress. All failures, exceptions
// included, come back as a result, and stopWatch is reached on each path.
ResultPair LogCollect::uploadBySftp(const std::string& path) {
    const int64_t id = taskId();
    ResultPair result;
    bool sent = false;
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            result = {400, kelo::format("Failed to upload file:%s that does not exist.", path)};
        } else if (st.st_size == 0) {
            // An empty file counts as success without a transfer. No watcher is started and sent
            // stays false, so the progress is not raised to 100 on its account.
            result = {200, kelo::format("%s is empty, no need to upload for task[%s].", path, id)};
        } else {
            const size_t slash = path.find_last_of('/');
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            const Value logPath = attribute("LogPath");
            // A LogPath that is not a string leaves just "/" and the file name.
            const std::string remote = (logPath.is_string() ? logPath.get<std::string>() : std::string()) + "/" + name;
            // The watcher starts before the transfer object exists; watchUpload expects that and
            // waits for it.
            startWatch(remote, static_cast<int64_t>(st.st_size));
            auto transfer = std::make_shared<FileTransfer>();
            {
                LogCollectState& state = LogCollectState::get();
                std::lock_guard lock(state.mutex);
                // Must be registered before transferFile is called, as this is where the watcher
                // finds the connection to ask. For a second file of the same task it replaces the
                // first one's object.
                state.uploadObj[id] = transfer;
            }
            const Value viaBmc = attribute("UploadViaTarn");
            transfer->setObjAttr(Value{{"ip", attribute("TargetDevice")},
                                       {"port", attribute("Port")},
                                       {"user", attribute("User")},
                                       {"password", password()},
                                       {"protocol", attribute("Protocol")}},
                                 false, viaBmc.is_boolean() && viaBmc.get<bool>(), Value::array({remote}),
                                 Value::array({path}));
            // No mode: the file keeps the server's default permissions.
            result = transfer->transferFile(id, true);
            sent = result.code == 200;
        }
    } catch (...) {
        logger().error(log::unLimitedLog, "Upload '%s' has exception.", path);
        logger().error(log::unLimitedLog, "Upload of task[%s] failed: %s", id, collectlog::errorText());
        result = {400, kelo::format("Failed to upload file:%s.", path)};
    }
    // Joins the watcher before this method returns. Its thread uses this object and must not
    // outlive the call.
    stopWatch();
    // The watcher polls once a second and is ended as soon as the transfer
    // returns, usually before it saw the whole remote file: the upload's own
    // end is what says all of it arrived.
    if (sent) setTaskStatus({{Task::setProgressFunc, progressText(100.0)}});
    return result;
}

void LogCollect::startWatch(const std::string& remoteFile, int64_t totalSize) {
    const int64_t id = taskId();
    auto watch = std::make_shared<LogCollectState::UploadWatch>();
    LogCollectState& state = LogCollectState::get();
    std::lock_guard lock(state.mutex);
    // The entry must be in the map before the thread runs, because watchUpload looks it up there
    // and returns at once when it is missing.
    state.watchThread[id] = watch;
    // Started under the lock, so that stopWatch never sees a watcher without
    // its thread.
    watch->thread = std::thread([this, remoteFile, totalSize] { watchUpload(remoteFile, totalSize); });
}

void LogCollect::watchUpload(const std::string& remoteFile, int64_t totalSize) {
    const int64_t id = taskId();
    LogCollectState& state = LogCollectState::get();
    // Held as a shared copy because stopWatch erases the map entry while this thread may still be
    // waiting on the stop signal.
    std::shared_ptr<LogCollectState::UploadWatch> watch;
    {
        std::lock_guard lock(state.mutex);
        const auto it = state.watchThread.find(id);
        if (it != state.watchThread.end()) watch = it->second;
    }
    if (!watch) return;
    // Goes on while the task has an execThread entry and its stop flag is not set. stopWatch sets
    // that flag after the first file, so the watcher of a second file in the same collection
    // leaves the loop on its first test.
    const auto running = [&state, id] {
        std::lock_guard lock(state.mutex);
        const auto stop = state.execThreadStop.find(id);
        return (stop == state.execThreadStop.end() || !stop->second) && state.execThread.count(id) != 0;
    };
    const auto waiting = [id](std::string_view what) {
        logger().info(log::unSyslog | log::unLimitedLog, "%s for task[%s], wait 1 second.", what, id);
    };
    try {
        while (running()) {
            // Serves as the pause between polls and as the way to end early. It stands at the top
            // so that each "continue" below passes through it and the loop cannot spin.
            if (watch->stop.waitFor(BaseLibClass::clock(), WATCH_INTERVAL)) break;
            std::shared_ptr<FileTransfer> transfer;
            {
                std::lock_guard lock(state.mutex);
                const auto it = state.uploadObj.find(id);
                if (it != state.uploadObj.end()) transfer = it->second;
            }
            if (!transfer) {
                waiting("File upload object is not created");
                continue;
            }
            const auto client = transfer->getTransferObj();
            if (!client) {
                waiting("File transfer object is not created");
                continue;
            }
            if (!client->hasSockaddr()) {
                waiting("Socket address is not setted");
                continue;
            }
            const ResultPair size = client->getRemoteFileSize(remoteFile);
            // The code field carries the remote size in bytes here, with negative values for a
            // failed query. The test of totalSize also guards the division below.
            if (size.code < 0 || totalSize <= 0) continue;
            // Maps the upload onto the upper half of the progress: 50 of 200 bytes are 25 percent,
            // halved to 12.5, which gives 62.5. The full size gives 100.
            const double progress =
                50.0 + (static_cast<double>(size.code) * 100.0 / static_cast<double>(totalSize)) / 2.0;
            setTaskStatus({{Task::setProgressFunc, progressText(progress)}});
            if (size.code == totalSize) {
                logger().info(log::unLimitedLog, "Task[%s] upload package successfully.", id);
                break;
            }
        }
    } catch (...) {
        // An exception leaving a thread's function would terminate the process. Here it costs just
        // the progress display; the transfer goes on.
        logger().error(log::unLimitedLog, "Upload watch of task[%s] failed: %s", id, collectlog::errorText());
    }
}

void LogCollect::stopWatch() {
    const int64_t id = taskId();
    LogCollectState& state = LogCollectState::get();
    std::shared_ptr<LogCollectState::UploadWatch> watch;
    std::shared_ptr<FileTransfer> transfer;
    {
        std::lock_guard lock(state.mutex);
        const auto it = state.watchThread.find(id);
        // No entry means that no watcher was started, as for an empty or missing file, or that it
        // has been stopped already.
        if (it == state.watchThread.end()) return;
        watch = it->second;
        state.watchThread.erase(it);
        // Stays set for the rest of the collection.
        state.execThreadStop[id] = true;
        const auto object = state.uploadObj.find(id);
        if (object != state.uploadObj.end()) transfer = object->second;
    }
    // Signal and join happen after the lock is released. The watcher takes the same mutex in its
    // loop, so joining while holding it could wait forever.
    watch->stop.request();
    if (watch->thread.joinable()) watch->thread.join();
    // The watcher reached the server through the mapping: released only now.
    if (const auto origin = transfer ? transfer->origin() : std::nullopt) {
        if (!BaseLibClass::updateMappingDelFlag(origin->first, origin->second, id)) transfer->forgetOrigin();
    }
}

}  // namespace kelo
