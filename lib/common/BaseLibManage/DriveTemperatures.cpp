/*
 * Holds the process's single set of drive temperatures behind one mutex: each setter replaces only
 * its own fields, and current() hands out a copy, so a reader gets HDD and SSD figures of the same
 * sweep.
 */
#include "lib/common/BaseLibManage/DriveTemperatures.h"

#include <mutex>

namespace kelo {
namespace {

std::mutex temperaturesMutex;

// Callers hold temperaturesMutex for as long as they use the reference.
DriveTemperatures& published() {
    static DriveTemperatures t;
    return t;
}

}  // namespace

DriveTemperatures DriveTemperatures::current() {
    std::lock_guard lock(temperaturesMutex);
    return published();
}

void DriveTemperatures::setDirectDriveSweep(Value hddMax, Value hddTopList, Value ssdMax, Value ssdTopList) {
    std::lock_guard lock(temperaturesMutex);
    auto& t = published();
    t.HDDPchMaxTemp = std::move(hddMax);
    // Anything but an array, null included, becomes an empty array, so readers can rely on a list.
    t.HDDPchTopTempList = hddTopList.is_array() ? std::move(hddTopList) : Value::array();
    t.SSDPchMaxTemp = std::move(ssdMax);
    t.SSDPchTopTempList = ssdTopList.is_array() ? std::move(ssdTopList) : Value::array();
}

void DriveTemperatures::setM2PchMaxTemp(Value temperature) {
    std::lock_guard lock(temperaturesMutex);
    published().M2PchMaxTemp = std::move(temperature);
}

void DriveTemperatures::setNvmeMaxTemp(Value temperature) {
    std::lock_guard lock(temperaturesMutex);
    published().NvmeMaxTemp = std::move(temperature);
}

void DriveTemperatures::resetForTest() {
    std::lock_guard lock(temperaturesMutex);
    published() = DriveTemperatures{};
}

}  // namespace kelo
