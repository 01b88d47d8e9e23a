// The health side of the drive record: the fault and predictive bit sets.
#include "lib/common/raidAndDisk/Drives.h"

#include "bin/adapter/LibAdapter.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/raidAndDisk/SenseCode.h"
#include "lib/common/raidAndDisk/SlowDisk.h"

#include <atomic>
#include <filesystem>
#include <set>

namespace kelo {

namespace {

log::Logger& logger() { return log::commonLogger(); }

int64_t bitsOf(const Value& value) { return value.is_number_integer() ? value.get<int64_t>() : 0; }

using SenseCodeTable = std::map<std::string, std::vector<std::string>>;

struct SenseCodeState {
    std::mutex mutex;
    SenseCodeTable bySerial;
    std::atomic<bool> stopped{false};
};

SenseCodeState& senseCodes() {
    static SenseCodeState s;
    return s;
}

std::vector<std::string> codeList(const Value& value) {
    std::vector<std::string> codes;
    if (!value.is_array()) return codes;
    for (const auto& code : value) {
        if (code.is_string() && std::find(codes.begin(), codes.end(), code.get<std::string>()) == codes.end())
            codes.push_back(code.get<std::string>());
    }
    return codes;
}

// A record file's content; none when missing, empty or not a JSON object.
std::optional<Value> loadRecord(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    try {
        auto content = JsonFile::load(*path);
        if (content && content->is_object() && !content->empty()) return content;
        if (content && !content->is_object()) logger().error("Record file %s is not a JSON object.", *path);
    } catch (const std::exception& e) {
        logger().debug("Record file %s is empty or unreadable: %s", *path, e.what());
    }
    return std::nullopt;
}

bool storeRecord(const std::string& path, const Value& content) {
    try {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        JsonFile::store(path, content);
        std::filesystem::permissions(path, static_cast<std::filesystem::perms>(Drives::RECORD_FILE_MODE));
        return true;
    } catch (const std::exception& e) {
        logger().error("Failed to store %s: %s", path, e.what());
        return false;
    }
}

void askEveryNamedDrive(const std::string& funcKey) {
    const Value names = Drives::getDriveNameDict();
    for (const auto& [id, name] : names.items())
        LibAdapter::libTimerInterface(Value(std::string(Drives::MODEL)), funcKey, false, nullptr, nullptr, {Value(id)});
}

}  // namespace

Drives::HealthBits Drives::faultAndPredictiveBits(HealthBits held, const Value& status, const Value& prediction) {
    if (prediction.is_number_integer() && prediction.get<int64_t>() == PREDICTION_FAILURE)
        held.predictive = CommonMethods::SetBit(held.predictive, PREDICTIVE_FAILURE_BIT, 1);
    for (const int bit : {FAULT_FAILED_BIT, FAULT_OFFLINE_BIT, FAULT_UNCONFIGURED_BAD_BIT})
        held.fault = CommonMethods::SetBit(held.fault, bit, 0);
    const std::string state = status.is_string() ? status.get<std::string>() : std::string();
    if (state == "FAILED") held.fault = CommonMethods::SetBit(held.fault, FAULT_FAILED_BIT, 1);
    else if (state == "OFFLINE") held.fault = CommonMethods::SetBit(held.fault, FAULT_OFFLINE_BIT, 1);
    else if (state == "UNCONFIGURED BAD") held.fault = CommonMethods::SetBit(held.fault, FAULT_UNCONFIGURED_BAD_BIT, 1);
    return held;
}

void Drives::getPredictiveAndFaultInfo() {
    const std::string faultKey = heldName("FaultDetailStatus");
    const std::string predictiveKey = heldName("PredictiveDetailStatus");
    const std::string statusKey = heldName("Status");
    const std::string predictionKey = heldName("PredictionState");
    self().updateAttributes([&](Value& bag) {
        // The predictive set is worked out afresh at every dynamic reading.
        const HealthBits held{bitsOf(bag.value(faultKey, Value())), 0};
        const HealthBits next = faultAndPredictiveBits(held, bag.value(statusKey, Value()),
                                                       bag.value(predictionKey, Value()));
        bag[faultKey] = next.fault;
        bag[predictiveKey] = next.predictive;
    });
}

void Drives::setFaultBit(int position, int64_t bitValue) {
    const std::string faultKey = heldName("FaultDetailStatus");
    self().updateAttributes([&](Value& bag) {
        bag[faultKey] = CommonMethods::SetBit(bitsOf(bag.value(faultKey, Value())), position, bitValue);
    });
}

Value Drives::getSlowDiskInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return BaseLibClass::resourceNotExist().toValue();
    setFaultBit(SlowDisk::BIT_POSITION, SlowDisk::getSlowDiskStatus(textOf("OSDriveName")));
    return ResultPair(200, "OK").toValue();
}

Value Drives::getSenseCodeInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return BaseLibClass::resourceNotExist().toValue();
    const auto gathered = SenseCode::getSenseCodeSetByDriveName(textOf("OSDriveName"), true);
    if (gathered.empty()) return ResultPair(200, "OK").toValue();
    const std::string listKey = heldName("SenseCodeList");
    self().updateAttributes([&](Value& bag) {
        std::vector<std::string> codes = codeList(bag.value(listKey, Value()));
        for (const auto& code : gathered)
            if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
        bag[listKey] = Value(codes);
    });
    return ResultPair(200, "OK").toValue();
}

Value Drives::getLocalSenseCodeInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return BaseLibClass::resourceNotExist().toValue();
    const auto serial = textOf("SerialNumber");
    if (!serial) return ResultPair(200, "OK").toValue();
    std::vector<std::string> codes;
    {
        std::lock_guard lock(senseCodes().mutex);
        if (const auto found = senseCodes().bySerial.find(*serial); found != senseCodes().bySerial.end())
            codes = found->second;
    }
    set("SenseCodeList", Value(codes));
    return ResultPair(200, "OK").toValue();
}

Value Drives::getCurrentSenseCodeInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return BaseLibClass::resourceNotExist().toValue();
    const auto serial = textOf("SerialNumber");
    const std::vector<std::string> codes = codeList(get("SenseCodeList"));
    if (!serial || codes.empty()) return ResultPair(200, "OK").toValue();
    std::lock_guard lock(senseCodes().mutex);
    senseCodes().bySerial[*serial] = codes;
    return ResultPair(200, "OK").toValue();
}

Value Drives::startRequest(const CallArgs&) {
    if (const auto failures = loadRecord(diskFailureRecordPath())) setMdDiskFailureRecord(*failures);
    const auto record = loadRecord(senseCodeRecordPath());
    if (!record) {
        logger().debug("No sense code record to restore.");
        return ResultPair(200, "OK").toValue();
    }
    {
        SenseCodeTable table;
        for (const auto& [serial, codes] : record->items()) table[serial] = codeList(codes);
        std::lock_guard lock(senseCodes().mutex);
        senseCodes().bySerial = std::move(table);
    }
    askEveryNamedDrive("LocalSenseCode");
    return ResultPair(200, "OK").toValue();
}

Value Drives::stopRequest(const CallArgs&) {
    if (senseCodes().stopped.exchange(true)) {
        logger().debug("Drives already stopped.");
        return ResultPair(200, "OK").toValue();
    }
    {
        std::lock_guard lock(senseCodes().mutex);
        senseCodes().bySerial.clear();
    }
    askEveryNamedDrive("CurrentSenseCode");
    bool stored = true;
    if (const auto path = senseCodeRecordPath()) {
        Value table = Value::object();
        for (const auto& [serial, codes] : getSenseCodeTable()) table[serial] = Value(codes);
        stored = storeRecord(*path, table);
    }
    const Value failures = getMdDiskFailureRecord();
    if (!failures.is_object() || failures.empty()) {
        logger().debug("No MD disk failure record to store.");
    } else if (const auto path = diskFailureRecordPath()) {
        stored = storeRecord(*path, failures) && stored;
    }
    if (!stored) return ResultPair(500, "Failed to store the drive records.").toValue();
    return ResultPair(200, "OK").toValue();
}

std::map<std::string, std::vector<std::string>> Drives::getSenseCodeTable() {
    std::lock_guard lock(senseCodes().mutex);
    return senseCodes().bySerial;
}

void Drives::resetHealthState() {
    std::lock_guard lock(senseCodes().mutex);
    senseCodes().bySerial.clear();
    senseCodes().stopped = false;
}

}  // namespace kelo
