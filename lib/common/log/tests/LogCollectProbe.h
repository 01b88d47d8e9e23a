// What the log collection's tests read and set of its class-level state,
// kept out of the production class: the running id, the registered workers,
// the uploader, how a worker starts, and waiting until every worker ended.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/log/tests/RecordingUploader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace kelo {

class LogCollectProbe {
public:
    static std::optional<int64_t> collectTaskId();
    // Workers registered under a task id (running or not yet cleared).
    static size_t registeredWorkers();
    static void setUploader(std::shared_ptr<LogUploader> uploader);
    static void setThreadStarter(std::function<std::thread(std::function<void()>)> starter);
    // Joins every worker, running or ended.
    static void joinWorkers();
    // Joins the workers, then the default uploader and starter again.
    static void reset();
    // While an upload of the task is watched: a check whether that watcher
    // has been joined, to be asked on the thread that stops the watch
    // (empty without a watcher).
    static std::function<bool()> watcherJoined(int64_t taskId);
};

// What a test of the request needs around it while it lives: the task
// registry and the collection fresh, both classes in the factory table, a
// fake clock for the task clean-up and a fixed date for the task times.
class CollectionTestWorld {
public:
    CollectionTestWorld();
    ~CollectionTestWorld();
    CollectionTestWorld(const CollectionTestWorld&) = delete;
    CollectionTestWorld& operator=(const CollectionTestWorld&) = delete;

    FakeClock clock;
};

}  // namespace kelo
