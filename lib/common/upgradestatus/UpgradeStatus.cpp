/*
 * Keeps the state of the upgrades in one process-wide store and checks the server part of a
 * transfer location. The store has two maps by slot, one for status words and one for records with
 * object, type, progress, message and log, both behind one mutex. Setters given a task write to it
 * first and take the lock afterwards; readers get copies. A slot needs createSlot before its
 * progress or type can be set, whereas setting a status needs no preparation.
 */
#include "lib/common/upgradestatus/UpgradeStatus.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/AddressFormat.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/task/Task.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kelo {

int TransferPortocol::getDefaultPort(std::string_view protocol) { return protocol == t_SFTP ? 22 : -1; }

// The address is judged before the port. A given port comes back as the text it was, the default
// one as a number. Without a port, "CDROM" is refused because its default is -1.
ResultPair TransferPortocol::checkServer(std::string_view server, std::string_view protocol) {
    const auto [address, port] = CommonMethods::getIPandPort(server);
    if (AddressFormat::IPFormatChk(address) == 0) return {400, kelo::format("ServerIP:%s is invalid.", address)};
    if (!port.empty()) {
        if (!CommonMethods::checkServerPort(port)) return {400, kelo::format("ServerPort:%s is invalid.", port)};
        return {200, Value::array({address, port})};
    }
    const int defaultPort = getDefaultPort(protocol);
    if (defaultPort < 0) return {400, "TransferProtocol is not supported."};
    return {200, Value::array({address, defaultPort})};
}

namespace {

// The two maps need not hold the same slots: createSlot adds only a record, setStatus only a
// status word. Slot 0 starts with both.
struct Store {
    std::mutex mutex;
    // Status and UpgradeInfo.
    std::map<int64_t, std::string> status{{0, std::string(UpgradeStatus::s_done)}};
    std::map<int64_t, Value> upgradeInfo{{0, Value::object()}};
};

Store& store() {
    static Store instance;
    return instance;
}

// The caller must hold the store's mutex, and for as long as it uses the returned reference. A
// missing slot throws instead of being added by accident.
Value& existingRecord(Store& s, int64_t slot) {
    const auto at = s.upgradeInfo.find(slot);
    if (at == s.upgradeInfo.end()) throw std::out_of_range(kelo::format("Upgrade slot %d does not exist.", slot));
    return at->second;
}

}  // namespace

// The text is cut, not rounded: 99.9 becomes "99". A text that starts with a dot gives an empty
// string, not null.
Value UpgradeStatus::progressText(const Value& progress) {
    if (progress.is_null()) return nullptr;
    const std::string text = toDisplayText(progress);
    if (text.empty()) return nullptr;
    const auto dot = text.find('.');
    return dot == std::string::npos ? text : text.substr(0, dot);
}

// Slot 0 gets an object even without a status word; another slot without one gives null, even if
// createSlot has made its record. The status goes into the copy, so the stored record never holds
// it.
Value UpgradeStatus::getUpgradeInfo(int64_t slot) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    const auto word = s.status.find(slot);
    if (slot != 0 && word == s.status.end()) return nullptr;
    const auto record = s.upgradeInfo.find(slot);
    Value info = record == s.upgradeInfo.end() ? Value::object() : record->second;
    info["Status"] = word == s.status.end() ? Value() : Value(word->second);
    return info;
}

// The status word is left alone: a new slot stays invisible to getUpgradeInfo until setStatus, and
// a reused slot keeps its former word until then.
void UpgradeStatus::createSlot(int64_t slot) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.upgradeInfo[slot] = Value::object();
}

void UpgradeStatus::setObjectAndType(const Value& object, const Value& type, int64_t slot) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    Value& record = existingRecord(s, slot);
    record["Object"] = object;
    record["Type"] = type;
}

void UpgradeStatus::setProgressInfo(int64_t slot, const Value& progress, const Value& message, const Value& log,
                                    const std::shared_ptr<Task>& taskObj) {
    // The task calls are made before the lock is taken, so the store is never locked while the
    // task does its work. If the slot has no record, the task has already changed when the
    // exception is thrown.
    const Value shown = progressText(progress);
    if (taskObj) {
        taskObj->setTaskProgress(shown);
        taskObj->setTaskMessage(message);
        // No log means no detail: a list holding the text of nothing would
        // show the BMC "None".
        if (log.is_null()) taskObj->setTaskMessageArgs(Value::array());
        else if (log.is_array()) taskObj->setTaskMessageArgs(log);
        else taskObj->setTaskMessageArgs(Value::array({toDisplayText(log)}));
    }
    Store& s = store();
    std::lock_guard lock(s.mutex);
    Value& record = existingRecord(s, slot);
    record["Progress"] = shown;
    record["Message"] = message;
    record["Log"] = log;
}

Value UpgradeStatus::getStatus(int64_t slot) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    const auto word = s.status.find(slot);
    return word == s.status.end() ? Value() : Value(word->second);
}

void UpgradeStatus::setStatus(std::string_view status, int64_t slot, const std::shared_ptr<Task>& taskObj) {
    if (taskObj) {
        taskObj->setTaskState(std::string(status));
        if (status == s_error || status == s_exception) taskObj->setTaskSeverity("Warning");
    }
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.status[slot] = std::string(status);
}

// Both calls lock the store themselves, so this method must not hold the mutex, and a reader may
// see the new status beside the old message. For a slot without a record the status is stored,
// then setProgressInfo throws and nothing is logged.
void UpgradeStatus::setErrorMsg(std::string_view status, const Value& msg, int64_t slot,
                                const std::shared_ptr<Task>& taskObj, const Value& msgArgs) {
    setStatus(status, slot, taskObj);
    const Value& detail = msgArgs.is_null() ? msg : msgArgs;
    setProgressInfo(slot, nullptr, msg, detail, taskObj);
    log::commonLogger().error("Upgrade slot %d failed: %s, %s", slot, msg, detail);
}

void UpgradeStatus::resetForTest() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.status = {{0, std::string(s_done)}};
    s.upgradeInfo = {{0, Value::object()}};
}

}  // namespace kelo
