/*
 * Gives the tests a locked view of the process-wide LogCollectState and a way to bring it back to
 * a known start. Getters and setters hold the state's mutex while they touch it; joining threads
 * happens outside that lock. CollectionTestWorld builds on this: it resets the task registry,
 * installs the fake clock and fixed date, registers both classes and then resets the collection.
 * On its way out it joins the workers before it drops the tasks they report to.
 */
#include "lib/common/log/tests/LogCollectProbe.h"

#include "lib/common/log/LogCollect.h"
#include "lib/common/log/LogCollectState.h"
#include "lib/common/task/Task.h"

#include <mutex>
#include <vector>

namespace kelo {

std::optional<int64_t> LogCollectProbe::collectTaskId() {
    LogCollectState& s = LogCollectState::get();
    std::lock_guard lock(s.mutex);
    return s.collectTaskId;
}

size_t LogCollectProbe::registeredWorkers() {
    LogCollectState& s = LogCollectState::get();
    std::lock_guard lock(s.mutex);
    return s.execThread.size();
}

void LogCollectProbe::setUploader(std::shared_ptr<LogUploader> uploader) {
    LogCollectState& s = LogCollectState::get();
    std::lock_guard lock(s.mutex);
    s.uploader = std::move(uploader);
}

void LogCollectProbe::setThreadStarter(std::function<std::thread(std::function<void()>)> starter) {
    LogCollectState& s = LogCollectState::get();
    std::lock_guard lock(s.mutex);
    s.startThread = std::move(starter);
}

// Thread handles are moved out under the lock and joined without it, so a worker that needs the
// mutex to finish is not blocked. Moved-from entries stay in execThread but are not joinable, so a
// later pass skips them; the loop ends with the first pass that joins nothing, which also catches
// workers registered meanwhile.
void LogCollectProbe::joinWorkers() {
    LogCollectState& s = LogCollectState::get();
    for (;;) {
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(s.mutex);
            for (auto& [id, worker] : s.execThread) workers.push_back(std::move(worker));
            for (auto& worker : s.finished) workers.push_back(std::move(worker));
            s.finished.clear();
        }
        bool joined = false;
        for (std::thread& worker : workers) {
            if (!worker.joinable()) continue;
            worker.join();
            joined = true;
        }
        if (!joined) return;
    }
}

// Joining comes first because destroying a std::thread that is still joinable ends the process.
void LogCollectProbe::reset() {
    joinWorkers();
    LogCollectState& s = LogCollectState::get();
    std::lock_guard lock(s.mutex);
    s.execThread.clear();
    s.execThreadStop.clear();
    s.collectTaskId.reset();
    s.uploader.reset();
    s.startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

std::function<bool()> LogCollectProbe::watcherJoined(int64_t taskId) {
    LogCollectState& s = LogCollectState::get();
    std::lock_guard lock(s.mutex);
    const auto it = s.watchThread.find(taskId);
    // An empty std::function must be tested before use, since calling it throws.
    if (it == s.watchThread.end()) return {};
    return [watch = it->second] { return !watch->thread.joinable(); };
}

namespace {

class FixedDateTime : public DateTimeQuery {
public:
    std::string getDateTime() override { return "2026-12-27T09:00:00+00:00"; }
};

}  // namespace

CollectionTestWorld::CollectionTestWorld() {
    Task::resetForTest();
    Task::setClock(clock);
    Task::setDateTimeQuery(std::make_shared<FixedDateTime>());
    Task::registerCollector();
    LogCollect::registerCollector();
    LogCollectProbe::reset();
}

CollectionTestWorld::~CollectionTestWorld() {
    LogCollectProbe::reset();
    Task::resetForTest();
}

}  // namespace kelo
