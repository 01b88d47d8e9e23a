// The class-level state of LogCollect, one per process: the running
// collection's id and its threads under one lock, the upload objects and
// their watchers, a hand-over in place of the upload (tests), and how a
// worker is started. Read by the class and by its tests' probe only.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/log/LogUploader.h"
#include "lib/common/transfer/FileTransfer.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelo {

struct LogCollectState {
    std::mutex mutex;
    // Under mutex.
    std::optional<int64_t> collectTaskId;
    std::map<int64_t, std::thread> execThread;
    std::map<int64_t, bool> execThreadStop;
    // Workers that have ended their collection; joined by the next request.
    std::vector<std::thread> finished;
    // The upload object in use and the progress watcher of each task.
    struct UploadWatch {
        std::thread thread;
        StopSignal stop;
    };
    std::map<int64_t, std::shared_ptr<FileTransfer>> uploadObj;
    std::map<int64_t, std::shared_ptr<UploadWatch>> watchThread;

    // None: the SFTP upload.
    std::shared_ptr<LogUploader> uploader;
    std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };

    static LogCollectState& get();
};

}  // namespace kelo
