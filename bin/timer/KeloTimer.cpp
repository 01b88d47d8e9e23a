/*
 * Runs a configured list of collection actions again and again, with a thread of its own for each
 * tick. A tick checks the settings, arms the next tick and, if no run is in progress, walks the
 * actions; an action's switch follows its parent chain, its ids are expanded, and the reads go out
 * through LibAdapter. mutex_ guards the settings and tickMutex_ the threads, and neither is held
 * during a read. The atomic flags steer the rest: complete_ admits a run, initComplete_ marks the
 * first round as over, interrupt_ ends everything.
 */
#include "bin/timer/KeloTimer.h"

#include "lib/common/foundation/log/Log.h"

#include <cmath>
#include <limits>
#include <set>

namespace kelo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view LOCAL_ACTION = "local";
// Spreads the collectors' work over time between the members of a collection.
constexpr auto MEMBER_PAUSE = 100ms;

log::Logger& logger() { return log::commonLogger(); }

// A number of seconds; anything else is NaN, which every interval check
// refuses.
double seconds(const Value& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number()) return value.get<double>();
    return std::numeric_limits<double>::quiet_NaN();
}

// A run count; anything but a number counts as finished.
int64_t count(const Value& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float() && std::isfinite(value.get<double>())) {
        return static_cast<int64_t>(value.get<double>());
    }
    return -1;
}

std::string text(const Value& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Null marks a free slot. With items "1", null, null, null and id "A" the result is "1", "A",
// null, null; false means that no slot was free and items is unchanged.
bool withIdInFirstAbsent(LibAdapter::Items& items, const Value& id) {
    for (Value& item : items) {
        if (item.is_null()) {
            item = id;
            return true;
        }
    }
    return false;
}

}  // namespace

std::atomic<bool> KeloTimer::allTimersInitComplete_{false};

KeloTimer::KeloTimer() : KeloTimer(Settings{}) {}

KeloTimer::KeloTimer(Settings settings, Clock& clock) : clock_(clock), settings_(std::move(settings)) {}

KeloTimer::~KeloTimer() {
    // The tick threads call back into this object, so they must be gone before its members are
    // destroyed. Stopping first cancels the pending tick; otherwise join would wait out its delay.
    stopTimer();
    join();
}

// ---------------------------------------------------------------- table fill

KeloTimer::Settings KeloTimer::settingsFromTable(const std::string& name, const Value& table) {
    static const Value none = Value::object();
    const Value* entry = &none;
    if (table.is_object()) {
        const auto it = table.find(name);
        if (it != table.end() && it->is_object()) entry = &*it;
    }
    const Value* parent = nullptr;
    const auto parentName = entry->find("parent");
    if (parentName != entry->end() && parentName->is_string() && !parentName->get_ref<const std::string&>().empty()) {
        // A named parent that the table lacks fills nothing.
        parent = &none;
        const auto it = table.find(parentName->get<std::string>());
        if (it != table.end() && it->is_object()) parent = &*it;
    }
    // A key that is present wins even when its value is null: an intervalTime of null becomes NaN
    // instead of the parent's value or 86400, and judgeEffective then refuses the timer.
    const auto field = [&](const char* key, Value fallback) -> Value {
        const auto own = entry->find(key);
        if (own != entry->end()) return *own;
        if (parent) {
            const auto inherited = parent->find(key);
            if (inherited != parent->end()) return *inherited;
        }
        return fallback;
    };

    Settings s;
    s.name = name;
    s.description = text(field("description", ""));
    const auto ownEnabled = entry->find("enabled");
    // An entry that switches itself on still needs its parent on: own true and parent false give
    // false, and so does a named parent that the table lacks. An own false stays false, and an
    // entry without the key takes the parent's value.
    if (ownEnabled != entry->end() && isTruthy(*ownEnabled) && parent) {
        s.enabled = isTruthy(parent->value("enabled", Value(false)));
    } else {
        s.enabled = isTruthy(field("enabled", false));
    }
    s.disableResource = isTruthy(field("disableResource", false));
    s.isLocal = isTruthy(field("isLocal", false));
    s.minIntervalTime = seconds(field("minIntervalTime", 5));
    s.maxIntervalTime = seconds(field("maxIntervalTime", 86400));
    s.intervalTime = seconds(field("intervalTime", 86400));
    s.runTimes = count(field("runTimes", 1));
    s.delay = isTruthy(field("delay", false));

    const auto actions = entry->find("action");
    if (actions == entry->end() || !actions->is_object()) return s;
    for (const auto& [key, record] : actions->items()) {
        // Only the first two parts of the key choose the read: "a_b_c" gives module "a" and getter
        // key "b". The whole key stays the action's name, so "a_b_c" and "a_b_d" can use the same
        // getter with different params.
        const size_t underscore = key.find('_');
        if (underscore == std::string::npos) {
            logger().error("Action key:%s is incorrect.", key);
            continue;
        }
        const size_t next = key.find('_', underscore + 1);
        const Value& a = record.is_object() ? record : none;
        TimerAction action;
        action.actionModule = key.substr(0, underscore);
        action.actionFuncKey =
            key.substr(underscore + 1, next == std::string::npos ? std::string::npos : next - underscore - 1);
        action.hasList = isTruthy(a.value("hasList", Value(false)));
        action.params = a.value("params", Value());
        action.description = text(a.value("description", Value("")));
        action.parentResourcePath = a.value("parentResourcePath", Value());
        action.childResourcePath = a.value("childResourcePath", Value());
        action.parentAction = a.value("parentAction", Value());
        action.enabled = isTruthy(a.value("enabled", Value(true)));
        action.disableResource = isTruthy(a.value("disableResource", Value(false)));
        s.actions.emplace_back(key, std::move(action));
    }
    return s;
}

std::shared_ptr<KeloTimer> KeloTimer::fromTable(const std::string& name, const Value& table, Clock& clock) {
    return std::make_shared<KeloTimer>(settingsFromTable(name, table), clock);
}

// ---------------------------------------------------------------- state

KeloTimer::Settings KeloTimer::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::string KeloTimer::name() const {
    std::lock_guard lock(mutex_);
    return settings_.name;
}

std::string KeloTimer::errorMsg() const {
    std::lock_guard lock(mutex_);
    return errorMsg_;
}

int64_t KeloTimer::runTimes() const {
    std::lock_guard lock(mutex_);
    return settings_.runTimes;
}

void KeloTimer::setAllTimersInitComplete(bool complete) { allTimersInitComplete_.store(complete); }

bool KeloTimer::allTimersInitComplete() { return allTimersInitComplete_.load(); }

// The copy lets dowork walk the actions without holding the lock during slow reads. checkEnabled
// writes its result to the originals in settings_, which is why dowork passes it the key.
std::vector<std::pair<std::string, TimerAction>> KeloTimer::actionsCopy() const {
    std::lock_guard lock(mutex_);
    return settings_.actions;
}

// ---------------------------------------------------------------- ticks

void KeloTimer::arm(double delaySeconds) {
    std::vector<std::unique_ptr<OneShot>> finished;  // joined after the lock
    std::lock_guard lock(tickMutex_);
    // stopTimer sets interrupt_ under this same lock, so no tick can be added after it. Nothing
    // clears the flag: a stopped timer cannot be started again.
    if (interrupt_.load()) return;
    for (auto it = ticksThreads_.begin(); it != ticksThreads_.end();) {
        if ((*it)->finished()) {
            finished.push_back(std::move(*it));
            it = ticksThreads_.erase(it);
        } else {
            ++it;
        }
    }
    const auto delay = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delaySeconds));
    ticksThreads_.push_back(std::make_unique<OneShot>(clock_, delay, [this] { startTimer(); }));
    pending_ = ticksThreads_.back().get();
}

void KeloTimer::start() {
    // complete_ starts out false, and a tick that finds it false does no run, so it must be set
    // before the first tick.
    complete_.store(true);
    arm(0);
}

void KeloTimer::restart() {
    {
        std::lock_guard lock(tickMutex_);
        // Each tick arms its successor. Were the pending one left alive, two chains would go on
        // side by side and the timer would tick twice per interval.
        if (pending_) pending_->cancel();
    }
    complete_.store(true);
    arm(0);
}

void KeloTimer::stopTimer() {
    try {
        {
            // Setting the flag under the lock keeps a pause from testing it, missing the notify
            // and sleeping on to its end.
            std::lock_guard lock(tickMutex_);
            interrupt_.store(true);
            if (pending_) pending_->cancel();
        }
        stopCv_.notify_all();
    } catch (...) {
        logger().exception("Timer:%s stop failed.", name());
    }
}

void KeloTimer::join() {
    while (true) {
        std::vector<std::unique_ptr<OneShot>> threads;
        {
            // The threads are joined outside the lock because a running tick needs tickMutex_ in
            // arm and pause. The loop looks again for ticks armed meanwhile; after stopTimer there
            // can be none, and the next pass ends it.
            std::lock_guard lock(tickMutex_);
            threads.swap(ticksThreads_);
            pending_ = nullptr;
        }
        if (threads.empty()) return;
        for (auto& thread : threads) thread->join();
    }
}

bool KeloTimer::pause(Clock::Duration duration) {
    std::unique_lock lock(tickMutex_);
    return clock_.waitFor(lock, stopCv_, duration, [this] { return interrupt_.load(); });
}

// The first test that fails sets the message. On success errorMsg_ is left alone, so it may still
// hold an earlier refusal. Both ends of the range are allowed: with a minimum of 5, an interval of
// 5 passes and 4.9 is refused.
bool KeloTimer::judgeEffective() {
    std::lock_guard lock(mutex_);
    const Settings& s = settings_;
    // Written as negations so that an interval that is not a number refuses.
    if (interrupt_.load()) errorMsg_ = "Timer is interrupted.";
    else if (!s.enabled) errorMsg_ = "Timer is disabled.";
    else if (s.disableResource) errorMsg_ = "The resource is disabled.";
    else if (!(s.minIntervalTime > 0)) errorMsg_ = "MinIntervalTime must be greater than 0.";
    else if (!(s.maxIntervalTime <= MAX_INTERVAL)) errorMsg_ = "MaxIntervalTime must be less than 86400.";
    else if (!(s.intervalTime >= s.minIntervalTime && s.intervalTime <= s.maxIntervalTime))
        errorMsg_ = "IntervalTime must be between minIntervalTime and maxIntervalTime.";
    else if (s.runTimes < 0) errorMsg_ = "Timer is stopped.";
    else return true;
    return false;
}

void KeloTimer::startTimer() {
    const std::string timerName = name();
    try {
        if (!judgeEffective()) {
            // No next tick is armed on this path, so a refused timer rests until start or restart.
            // complete_ goes true so that the timer still counts as having had its first round.
            complete_.store(true);
            logger().warning("Timer:%s start failed. Message: %s", timerName, errorMsg());
        } else {
            double interval = 0;
            bool delay = false;
            {
                std::lock_guard lock(mutex_);
                interval = settings_.intervalTime;
                delay = settings_.delay;
            }
            // Armed before the run, so the interval counts from tick to tick. With an interval of
            // 10 s and a run of 25 s, the ticks at 10 and 20 s find complete_ false and only
            // re-arm; the one at 30 s runs.
            arm(interval);
            // Taking complete from true to false makes this tick the one run
            // in progress; a tick that finds it false only re-arms.
            if (complete_.exchange(false)) {
                // Frees the timer on the paths that skip dowork and when something throws. It is
                // destroyed before complete_ is read below, so a delayed first tick ends the first
                // round too.
                struct Done {
                    std::atomic<bool>& complete;
                    ~Done() { complete.store(true); }
                } done{complete_};
                if (!initComplete_.load() && delay) {
                    logger().info("Timer:%s delay to the next execution.", timerName);
                } else if (initComplete_.load() && !allTimersInitComplete_.load()) {
                    // No timer runs a second time before all have run once.
                } else {
                    {
                        std::lock_guard lock(mutex_);
                        // 0 stays 0 and means forever. 2 goes to 1 and then to -1, past the 0 that
                        // would make the timer endless; the tick already armed is then refused
                        // with "Timer is stopped."
                        if (settings_.runTimes == 1) settings_.runTimes = -1;
                        else if (settings_.runTimes > 1) --settings_.runTimes;
                    }
                    const int64_t cycles = cyclesTimes_.load();
                    // Goes round from 1 to 1000. The counter starts at 1 and moves before the run,
                    // so the first run passes 2 to the collectors, and the run with 1000 is
                    // followed by one with 1.
                    cyclesTimes_.store(cycles % CYCLES_WRAP == 0 ? 1 : cycles + 1);
                    dowork();
                }
            }
        }
    } catch (...) {
        logger().exception("Timer:%s start failed.", timerName);
    }
    if (complete_.load()) initComplete_.store(true);
    ticks_.fetch_add(1);
}

// ---------------------------------------------------------------- runs

void KeloTimer::dowork() {
    const std::string timerName = name();
    complete_.store(false);
    logger().debug("Timer:%s run begin.", timerName);
    for (const auto& [key, action] : actionsCopy()) {
        if (interrupt_.load()) break;
        try {
            if (!checkEnabled(key, action.parentAction)) continue;
            // The local action ends the walk: actions after it in the table's order are not run.
            if (action.actionModule == LOCAL_ACTION) {
                LibAdapter::checkEventResourcesDict();
                break;
            }
            const std::string funcKey = text(action.actionFuncKey);
            if (!action.params.is_null()) {
                const LibAdapter::CachedValue ids = LibAdapter::getKELOResourcesValue(action.params);
                if (!ids || !ids->is_array() || ids->empty()) continue;
                for (const Value& id : *ids) {
                    if (interrupt_.load()) break;
                    getResourceInfo(action.actionModule, funcKey, action.hasList, action.parentResourcePath,
                                    action.childResourcePath, {id});
                }
            } else {
                getResourceInfo(action.actionModule, funcKey, action.hasList, action.parentResourcePath,
                                action.childResourcePath);
            }
        } catch (...) {
            // The action is skipped and counted; the timer goes on refreshing.
            actionFailures_.fetch_add(1);
            logger().exception("Timer:%s,action:%s run failed.", timerName, key);
            if (action.actionModule == LOCAL_ACTION) break;
        }
    }
    logger().debug("Timer:%s run end.", timerName);
    complete_.store(true);
}

bool KeloTimer::checkEnabled(const std::string& actionKey, const Value& parentKey) {
    // Worked out under the lock; the log lines are written after it.
    std::vector<std::string> lines;
    bool result = false;
    {
        std::lock_guard lock(mutex_);
        auto find = [&](const std::string& key) -> TimerAction* {
            for (auto& [name, action] : settings_.actions)
                if (name == key) return &action;
            return nullptr;
        };
        TimerAction* action = find(actionKey);
        if (!action) return false;
        if (action->isChecked) return action->enabled;
        lines.push_back(format("Action key: %s, disable resource: %s, enabled: %s.", actionKey,
                               action->disableResource, action->enabled));
        if (!action->enabled || action->disableResource) {
            result = false;
        } else {
            Value key = parentKey;
            std::set<std::string> visited{actionKey};
            while (true) {
                TimerAction* parent = key.is_string() ? find(key.get<std::string>()) : nullptr;
                // A chain that comes back on itself ends like one whose parent is missing.
                if (!parent || visited.contains(key.get<std::string>())) {
                    lines.push_back(format("Timer key: %s, disable resource: %s, enabled: %s.", settings_.name,
                                           settings_.disableResource, settings_.enabled));
                    result = settings_.enabled;
                    break;
                }
                visited.insert(key.get<std::string>());
                lines.push_back(format("Action key: %s, disable resource: %s, enabled: %s.", key,
                                       parent->disableResource, parent->enabled));
                if (!parent->enabled || parent->disableResource) {
                    result = false;
                    break;
                }
                key = parent->parentAction;
            }
        }
        action->isChecked = true;
        // enabled now holds the outcome for the whole chain, and later calls return it as it is.
        // For c with parent b with parent a, a disabled a makes c false even if its own switch is
        // on; a chain without a disabled link takes the timer's switch.
        action->enabled = result;
    }
    for (const auto& line : lines) logger().info("%s", line);
    return result;
}

void KeloTimer::getResourceInfo(const Value& modelName, const std::string& funcKey, bool needList,
                                const Value& pPath, const Value& cPath, const Items& items) {
    if (!needList) {
        getSubResourceInfo(modelName, funcKey, pPath, cPath, items);
        return;
    }
    const std::string timerName = name();
    const Value reply = LibAdapter::libTimerInterface(modelName, std::string(LibAdapter::ALL_SLOT), true, pPath,
                                                      cPath, items, cyclesTimes_.load());
    if (!LibAdapter::checkStatusIsOk(reply) || !reply["message"].is_array()) {
        logger().error("Timer:%s get list failed, message:%s.", timerName, reply);
        return;
    }
    const Value members = reply["message"];
    for (const Value& id : members) {
        if (interrupt_.load()) break;
        // Each member gets a fresh copy: on a shared one the second id would land in the next slot
        // beside the first.
        Items memberItems = items;
        if (!withIdInFirstAbsent(memberItems, id)) {
            logger().error("Timer:%s has more than 4 parameters.", timerName);
            break;
        }
        // The pause comes before the first member as well: 3 members take at least 300 ms on the
        // timer's clock, and a stop cuts the wait short.
        if (pause(MEMBER_PAUSE)) break;
        getSubResourceInfo(modelName, funcKey, pPath, cPath, memberItems);
    }
}

void KeloTimer::getSubResourceInfo(const Value& modelName, const std::string& funcKey, const Value& pPath,
                                   const Value& cPath, const Items& items) {
    bool isLocal = false;
    std::string timerName;
    {
        std::lock_guard lock(mutex_);
        isLocal = settings_.isLocal;
        timerName = settings_.name;
    }
    const Value reply =
        isLocal ? LibAdapter::getResourceInfo(modelName, funcKey, false, false, items, cyclesTimes_.load())
                : LibAdapter::libTimerInterface(modelName, funcKey, false, pPath, cPath, items, cyclesTimes_.load());
    const Value status = reply.is_object() ? reply.value("status", Value()) : Value();
    // 404 passes without an error line. A reply that is no object gives a null status and is
    // logged like other failures; nothing is thrown here, so the walk goes on and actionFailures_
    // does not count it.
    if (status != 200 && status != 404) {
        logger().error("Failed to get Timer:%s(%s,%s,%s,%s) information, message:%s.", timerName, items[0], items[1],
                       items[2], items[3], reply);
    }
}

}  // namespace kelo
