// The health side of the drive record: the fault and predictive bit sets,
// SATADOM endurance, sense codes kept across restarts, and the alarm and
// error readings.
#include "lib/common/raidAndDisk/Drives.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/raidAndDisk/DrivesState.h"
#include "lib/common/raidAndDisk/SenseCode.h"
#include "lib/common/raidAndDisk/SlowDisk.h"

#include <atomic>
#include <filesystem>
#include <set>

namespace kelo {

namespace {

// Works out a drive's fault and predictive bit sets from what its readings left in the record, and
// keeps sense codes by serial number so that they outlive a restart. startRequest loads the stored
// table and then asks the named drives for their part; stopRequest empties the table, asks the
// drives again, and stores what the table then holds. getLocalSenseCodeInfo carries codes from the
// table to the record, getCurrentSenseCodeInfo from the record to the table. The table has its own
// mutex, while the SATADOM thresholds are cached under the load lock of the shared drive state.
log::Logger& logger() { return log::commonLogger(); }

// A set that was never stored, or is not an integer, counts as 0, so a first reading starts with
// no bits.
int64_t bitsOf(const Value& value) { return value.is_number_integer() ? value.get<int64_t>() : 0; }

using SenseCodeTable = std::map<std::string, std::vector<std::string>>;

// The mutex guards bySerial alone; stopped is atomic, so stopRequest can claim the stop without
// taking the lock.
struct SenseCodeState {
    std::mutex mutex;
    SenseCodeTable bySerial;
    std::atomic<bool> stopped{false};
};

// Built at the first call, so it does not depend on the order in which static objects of other
// units are initialised.
SenseCodeState& senseCodes() {
    static SenseCodeState s;
    return s;
}

// Keeps the order of first appearance and drops duplicates and anything that is not a string:
// ["a", "b", "a", 3] gives ["a", "b"]. A value that is not an array gives an empty list.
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
        // The exception ends here, so an unreadable record counts as none and startRequest goes on
        // with the rest.
        logger().debug("Record file %s is empty or unreadable: %s", *path, e.what());
    }
    return std::nullopt;
}

// Exceptions become a false result, which lets stopRequest still try its second record after the
// first one failed.
bool storeRecord(const std::string& path, const Value& content) {
    try {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        JsonFile::store(path, content);
        // The mode can only be set once the store has created the file.
        std::filesystem::permissions(path, static_cast<std::filesystem::perms>(Drives::RECORD_FILE_MODE));
        return true;
    } catch (const std::exception& e) {
        logger().error("Failed to store %s: %s", path, e.what());
        return false;
    }
}

// The SATADOM thresholds file, read at the first use and again while it is
// empty; under the load lock.
Value& satadomLimits() {
    static Value limits = Value::object();
    return limits;
}

// Returns a copy made while the lock is held, so the caller can use the limits without it. A
// missing or malformed file leaves the cache empty and still yields an object.
Value loadSatadomLimits() {
    std::lock_guard lock(drives::state().loadMutex);
    Value& limits = satadomLimits();
    if (limits.empty()) {
        const std::string path = installPath(std::string(Drives::SATADOMPath));
        try {
            const auto loaded = JsonFile::load(path);
            if (loaded && loaded->is_object()) limits = *loaded;
            else logger().debug("No SATADOM thresholds in %s.", path);
        } catch (const std::exception& e) {
            logger().debug("Failed to read %s: %s", path, e.what());
        }
    }
    return limits;
}

void askEveryNamedDrive(const std::string& funcKey) {
    // The names stay in a local because items() refers to the object it walks. Drives without an
    // entry in the name table are not asked.
    const Value names = Drives::getDriveNameDict();
    for (const auto& [id, name] : names.items())
        LibAdapter::libTimerInterface(Value(std::string(Drives::MODEL)), funcKey, false, nullptr, nullptr, {Value(id)});
}

}  // namespace

// Replaces the three status bits and keeps every other fault bit in the set. The predictive bit is
// only ever set here, so clearing it relies on the caller passing a fresh predictive set.
Drives::HealthBits Drives::faultAndPredictiveBits(HealthBits held, const Value& status, const Value& prediction) {
    if (prediction.is_number_integer() && prediction.get<int64_t>() == PREDICTION_FAILURE)
        held.predictive = CommonMethods::SetBit(held.predictive, PREDICTIVE_FAILURE_BIT, 1);
    // Clearing all three first keeps a state from outliving its cause: a set with the failed bit
    // and a status of "OFFLINE" ends with the offline bit alone of these three. An unknown or
    // missing status leaves all three clear.
    for (const int bit : {FAULT_FAILED_BIT, FAULT_OFFLINE_BIT, FAULT_UNCONFIGURED_BAD_BIT})
        held.fault = CommonMethods::SetBit(held.fault, bit, 0);
    const std::string state = status.is_string() ? status.get<std::string>() : std::string();
    if (state == "FAILED") held.fault = CommonMethods::SetBit(held.fault, FAULT_FAILED_BIT, 1);
    else if (state == "OFFLINE") held.fault = CommonMethods::SetBit(held.fault, FAULT_OFFLINE_BIT, 1);
    else if (state == "UNCONFIGURED BAD") held.fault = CommonMethods::SetBit(held.fault, FAULT_UNCONFIGURED_BAD_BIT, 1);
    return held;
}

// Estimates the months a SATADOM has left and compares them with the limits. The fault bit is
// cleared before the first early return, so missing thresholds, an unlisted model or a missing
// figure cannot leave an old fault standing.
Drives::HealthBits Drives::getSATADOMDetail(HealthBits held, const Value& limits, const Value& model,
                                            const Value& wearout, const Value& powerOnHours) {
    held.fault = CommonMethods::SetBit(held.fault, FAULT_SATADOM_BIT, 0);
    if (!limits.is_object() || limits.empty() || !powerOnHours.is_number()) {
        logger().debug("No SATADOM thresholds or no power-on hours.");
        return held;
    }
    const auto entry = model.is_string() ? limits.find(model.get<std::string>()) : limits.end();
    if (entry == limits.end() || !entry->is_object()) {
        logger().debug("Unsupport Model. Model is %s", toPrintedText(model));
        return held;
    }
    const Value wearLimit = entry->value("mediaWearout", Value());
    const Value hoursLimit = entry->value("poweronhour", Value());
    if (!wearout.is_number() || !wearLimit.is_number() || !hoursLimit.is_number()) return held;
    const double wear = wearout.get<double>();
    const double hours = powerOnHours.get<double>();
    // Both figures must lie above the model's limits before an estimate is made; a value equal to
    // its limit still counts as too early.
    if (wear <= wearLimit.get<double>() || hours <= hoursLimit.get<double>()) return held;
    // The wear so far took the hours so far, so the way to 90 is scaled from that, in months of 30
    // days. A wear of 30 after 7200 hours gives 60 * 7200 / 30 = 14400 hours, or 20 months. Above
    // 90 the result is negative and falls below any positive limit. The zero test keeps the
    // division from running on a wear of 0.
    double months = 0;
    if (wear == 0) logger().error("SATADOM remaining life of %s: division by zero.", toDisplayText(model));
    else months = BaseLibClass::float_round((90 - wear) * hours / wear / 24 / 30);
    // These two limits sit beside the model entries and hold for every model. With a minor of 6
    // and a major of 3, say, 4 months sets the predictive bit only, and 2 months sets both.
    const Value minor = limits.value("minor", Value());
    const Value major = limits.value("major", Value());
    if (minor.is_number() && months < minor.get<double>())
        held.predictive = CommonMethods::SetBit(held.predictive, PREDICTIVE_SATADOM_BIT, 1);
    if (major.is_number() && months < major.get<double>())
        held.fault = CommonMethods::SetBit(held.fault, FAULT_SATADOM_BIT, 1);
    return held;
}

// Resolves the key names and loads the limits before the update, so the callback reads no file and
// only works on the bag.
void Drives::getPredictiveAndFaultInfo() {
    const std::string faultKey = heldName("FaultDetailStatus");
    const std::string predictiveKey = heldName("PredictiveDetailStatus");
    const std::string statusKey = heldName("Status");
    const std::string predictionKey = heldName("PredictionState");
    const std::string modelKey = heldName("Model");
    const std::string hoursKey = heldName("PowerOnHours");
    const Value limits = loadSatadomLimits();
    // The fault set starts from the stored one because setFaultBit also puts bits there, such as
    // the slow disk bit, and these must survive.
    self().updateAttributes([&](Value& bag) {
        // The predictive set is worked out afresh at every dynamic reading.
        HealthBits held{bitsOf(bag.value(faultKey, Value())), 0};
        // The wearout key is used without heldName because parseSATASmartText stores it as a plain
        // attribute, outside the record's named properties. It is as old as the last parsed SATA
        // report.
        held = getSATADOMDetail(held, limits, bag.value(modelKey, Value()),
                                bag.value(std::string(WEAROUT_ATTRIBUTE), Value()), bag.value(hoursKey, Value()));
        const HealthBits next = faultAndPredictiveBits(held, bag.value(statusKey, Value()),
                                                       bag.value(predictionKey, Value()));
        bag[faultKey] = next.fault;
        bag[predictiveKey] = next.predictive;
    });
}

// Reads and writes the set inside one update, so the bit lands on the set the bag holds at that
// time and not on an earlier copy.
void Drives::setFaultBit(int position, int64_t bitValue) {
    const std::string faultKey = heldName("FaultDetailStatus");
    self().updateAttributes([&](Value& bag) {
        bag[faultKey] = CommonMethods::SetBit(bitsOf(bag.value(faultKey, Value())), position, bitValue);
    });
}

Value Drives::getSlowDiskInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return BaseLibClass::resourceNotExist().toValue();
    // The status is the bit value itself, so a status of 0 clears the bit again once the drive is
    // no longer slow.
    setFaultBit(SlowDisk::BIT_POSITION, SlowDisk::getSlowDiskStatus(textOf("OSDriveName")));
    return ResultPair(200, "OK").toValue();
}

Value Drives::getSenseCodeInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return BaseLibClass::resourceNotExist().toValue();
    const auto gathered = SenseCode::getSenseCodeSetByDriveName(textOf("OSDriveName"), true);
    // With nothing gathered, the record keeps the codes it has.
    if (gathered.empty()) return ResultPair(200, "OK").toValue();
    const std::string listKey = heldName("SenseCodeList");
    // Merges instead of replacing: held codes stay in front and new ones follow, so ["a", "b"]
    // with "b" and "c" gathered becomes ["a", "b", "c"].
    self().updateAttributes([&](Value& bag) {
        std::vector<std::string> codes = codeList(bag.value(listKey, Value()));
        for (const auto& code : gathered)
            if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
        bag[listKey] = Value(codes);
    });
    return ResultPair(200, "OK").toValue();
}

// Replaces the record's list with the table's entry. A serial number the table does not know gives
// an empty list, while a drive without a serial number keeps its list.
Value Drives::getLocalSenseCodeInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return BaseLibClass::resourceNotExist().toValue();
    const auto serial = textOf("SerialNumber");
    if (!serial) return ResultPair(200, "OK").toValue();
    // The codes are copied out under the lock and set after its release, so the record is not
    // touched while the table is locked.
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
    // An empty list is not written, so it cannot wipe codes the table already holds for this
    // serial number.
    if (!serial || codes.empty()) return ResultPair(200, "OK").toValue();
    std::lock_guard lock(senseCodes().mutex);
    senseCodes().bySerial[*serial] = codes;
    return ResultPair(200, "OK").toValue();
}

// Goes from the item id to its parsed parts, from these to the pair of numbers the library call
// takes, and then to the alarm record. A step that fails gives none, which callers take as no news
// and not as an error.
std::optional<DISK_PD_ALARM_INFO_S> Drives::alarmRecord(const std::string& diskItem) {
    if (text::split(diskItem, "_").size() < 3) return std::nullopt;
    const Value parsed = getAdDiskItemInfo(diskItem);
    // The types are checked first because get would throw on a mismatch; parsed[1] is passed on as
    // it is.
    if (!parsed[0].is_string() || !parsed[2].is_number_integer()) return std::nullopt;
    const ResultPair slot = getDiskByBdfAndSlot(parsed[0].get<std::string>(), parsed[1], parsed[2].get<int64_t>());
    if (slot.code != 200 || !slot.data.is_array() || slot.data.size() < 2) return std::nullopt;
    return lib().libDiskGetPdAlarmInfo(slot.data[0].get<uint32_t>(), slot.data[1].get<uint32_t>());
}

Value Drives::getDiskAlarmInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return BaseLibClass::resourceNotExist().toValue();
    const auto held = LibAdapter::getExistResource(Value(std::string(MODEL)), LibAdapter::ALL_SLOT, {id});
    // Without a stored record there is no status to copy, and the null answer sets this case apart
    // from the result pairs.
    if (!held || !held->is_object()) {
        logger().debug("No stored record of drive %s yet.", id.get<std::string>());
        return nullptr;
    }
    const std::string diskItem = id.get<std::string>();
    // Only the presence of the alarm record matters here: it decides whether Status is refreshed,
    // and the value itself comes from the stored record. Other drives skip the library call.
    if (diskItem.starts_with("RAID_") && !alarmRecord(diskItem)) return ResultPair(0, "OK").toValue();
    set("Status", held->value("Status", Value()));
    return ResultPair(0, "OK").toValue();
}

Value Drives::getDiskErrorInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return BaseLibClass::resourceNotExist().toValue();
    const std::string diskItem = id.get<std::string>();
    // Drives outside RAID get no counters here; the answer only tells whether the drive is
    // present.
    if (!diskItem.starts_with("RAID_"))
        return (checkDirectDisk(diskItem) ? ResultPair(200, "OK") : BaseLibClass::resourceNotExist()).toValue();
    const auto alarm = alarmRecord(diskItem);
    // Without an alarm record the last counters stay in place.
    if (!alarm) return ResultPair(0, "OK").toValue();
    set("MediaErrorCount", int64_t{alarm->mediaErrCount});
    set("PredFailCount", int64_t{alarm->predFailCount});
    set("OtherErrorCount", int64_t{alarm->otherErrCount});
    return ResultPair(0, "OK").toValue();
}

Value Drives::startRequest(const CallArgs&) {
    // Restored first, because the function returns early when there is no sense code record.
    if (const auto failures = loadRecord(diskFailureRecordPath())) setMdDiskFailureRecord(*failures);
    const auto record = loadRecord(senseCodeRecordPath());
    if (!record) {
        logger().debug("No sense code record to restore.");
        return ResultPair(200, "OK").toValue();
    }
    {
        // The table is built before locking, so the lock is held only for the swap. A stored value
        // that is not a list becomes an empty one.
        SenseCodeTable table;
        for (const auto& [serial, codes] : record->items()) table[serial] = codeList(codes);
        std::lock_guard lock(senseCodes().mutex);
        senseCodes().bySerial = std::move(table);
    }
    // Runs after the table is filled and its lock released, since getLocalSenseCodeInfo reads the
    // table under the same mutex.
    askEveryNamedDrive("LocalSenseCode");
    return ResultPair(200, "OK").toValue();
}

Value Drives::stopRequest(const CallArgs&) {
    // The exchange lets one caller through; later calls answer 200 without storing again until
    // resetHealthState clears the flag.
    if (senseCodes().stopped.exchange(true)) {
        logger().debug("Drives already stopped.");
        return ResultPair(200, "OK").toValue();
    }
    {
        // Emptying the table first keeps entries restored at start from being stored again unless
        // a drive still reports them. The lock must end before the drives are asked, as
        // getCurrentSenseCodeInfo takes it too.
        std::lock_guard lock(senseCodes().mutex);
        senseCodes().bySerial.clear();
    }
    askEveryNamedDrive("CurrentSenseCode");
    // Stays true when a record has no path, so having nowhere to store is not a failure.
    bool stored = true;
    if (const auto path = senseCodeRecordPath()) {
        // An empty table is stored as well, so codes of an earlier run do not come back;
        // loadRecord takes an empty object as no record.
        Value table = Value::object();
        for (const auto& [serial, codes] : getSenseCodeTable()) table[serial] = Value(codes);
        stored = storeRecord(*path, table);
    }
    const Value failures = getMdDiskFailureRecord();
    if (!failures.is_object() || failures.empty()) {
        logger().debug("No MD disk failure record to store.");
    } else if (const auto path = diskFailureRecordPath()) {
        // storeRecord stands left of the && so that this record is written even when the first
        // store failed.
        stored = storeRecord(*path, failures) && stored;
    }
    if (!stored) return ResultPair(500, "Failed to store the drive records.").toValue();
    return ResultPair(200, "OK").toValue();
}

std::map<std::string, std::vector<std::string>> Drives::getSenseCodeTable() {
    std::lock_guard lock(senseCodes().mutex);
    return senseCodes().bySerial;
}

// Takes the two locks one after the other, never nested. Afterwards stopRequest stores again and
// the next reading loads the thresholds file anew.
void Drives::resetHealthState() {
    {
        std::lock_guard lock(senseCodes().mutex);
        senseCodes().bySerial.clear();
        senseCodes().stopped = false;
    }
    std::lock_guard lock(drives::state().loadMutex);
    satadomLimits() = Value::object();
}

}  // namespace kelo
