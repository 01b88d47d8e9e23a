#include "lib/common/upgrade/Upgrade.h"

#include "lib/common/upgrade/UpgradeStatus.h"

#include <memory>
#include <string>
#include <utility>

namespace kelo {

namespace {

Value emptyTaskColl() { return Value{{"Software", Value{{"Name", Value::array()}}}}; }

}  // namespace

std::mutex& Upgrade::taskNumLock() {
    static std::mutex lock;
    return lock;
}

std::mutex& Upgrade::taskCollLock() {
    static std::mutex lock;
    return lock;
}

Value& Upgrade::upgTaskCollDict() {
    static Value dict = emptyTaskColl();
    return dict;
}

Upgrade::TaskCounters& Upgrade::counters() {
    static TaskCounters instance;
    return instance;
}

Value Upgrade::isUpgAllowStop() {
    const Value slot = UpgradeStatus::getUpgradeInfo(0);
    if (slot.is_object() && slot.value("Status", Value()) == UpgradeStatus::s_upgrading) {
        return Value::array({200, slot.value("Type", Value()) == UpgradeStatus::UPGRADE_TYPE_Kelo});
    }
    const TaskCounters c = getUpgTaskCounters();
    const int64_t running = c.upgTaskNum;
    const bool keloUpgrading = c.KeloIsUpgrading;
    if (running <= 0) return Value::array({200, true});
    return Value::array({200, running == 1 && keloUpgrading});
}

void Upgrade::setUpgTaskIncNum(std::string_view upgType, int64_t num) {
    std::lock_guard lock(taskNumLock());
    TaskCounters& c = counters();
    c.upgTaskNum += num;
    if (upgType == UpgradeStatus::UPGRADE_TYPE_Kelo) c.KeloIsUpgrading = num > 0;
    else if (upgType == UpgradeStatus::UPGRADE_TYPE_DRIVER) c.drvTaskNum += num;
    else if (upgType == UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL) c.fpgaTaskNum += num;
}

int64_t Upgrade::getUpgTaskNum() {
    std::lock_guard lock(taskNumLock());
    return counters().upgTaskNum;
}

Upgrade::TaskCounters Upgrade::getUpgTaskCounters() {
    std::lock_guard lock(taskNumLock());
    return counters();
}

void Upgrade::registerCollector() {
    CollectorClass entry;
    entry.classPath = std::string(CLASS_PATH);
    entry.make = [] { return std::make_shared<Upgrade>(); };
    entry.operations.emplace("isUpgAllowStop", [](Collector&, const CallArgs&) { return isUpgAllowStop(); });
    CollectorFactory::add(std::move(entry));
}

void Upgrade::resetForTest() {
    {
        std::lock_guard lock(taskNumLock());
        counters() = TaskCounters{};
    }
    std::lock_guard lock(taskCollLock());
    upgTaskCollDict() = emptyTaskColl();
}

}  // namespace kelo
