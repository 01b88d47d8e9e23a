/*
 * Keeps the configuration, settings, BMC answers and running tables of mesh detection in one
 * process-wide record, and hands out copies so that no caller holds a reference into it. A start
 * request loads the file into the record; checkCfgSimple then narrows a configuration to one
 * board, and setSettings takes over the values of such a checked copy. initPara fills in the slot
 * id and blade count from the BMC. One mutex guards the whole record and is held only for short
 * accesses, not while the file is read or the BMC is asked.
 */
#include "lib/common/nic/MeshDetectCfg.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"

#include <algorithm>
#include <mutex>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// The configuration record, the settings and the BMC's answers under cfgLock.
struct MeshState {
    // Not recursive: a method that holds it must not call another accessor of this class, or it
    // would deadlock.
    std::mutex cfgLock;
    std::optional<Value> config;
    MeshDetectSettings settings;
    uint32_t slotId = 0;
    uint32_t bladeNum = MeshDetectCfg::DEFAULT_BLADE_NUM;
    std::map<std::string, uint32_t> runningBdfIdx;
    std::vector<std::string> runningNames;
    bool isInit = false;
    bool firstStart = true;
    Value loggedMessages = Value::object();
};

MeshState& state() {
    static MeshState s;
    return s;
}

// The maker's own enterprise number in bytes 5-7, whichever vendor the BMC
// link learnt.
IpmiFrame withMakerId(IpmiFrame frame) {
    // The frame must already have room for the id; both requests below leave zeros at indexes 5 to
    // 7 for it.
    const auto id = BaseLibClass::defaultManufacturerId();
    std::copy(id.begin(), id.end(), frame.begin() + 5);
    return frame;
}

// Clamps instead of casting, because a plain cast would wrap: -5 becomes 0 and 5000000000 becomes
// 4294967295.
uint32_t periodOf(int64_t ms) {
    return ms < 0 ? 0 : ms > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace

// The values are matched by position, so their order must follow the fields of
// MeshDetectSlidePeriodStruct. IgnoreDetectPeriod is left out, since it counts polls and is not a
// time the library takes.
MeshDetectSlidePeriodStruct MeshDetectSettings::periods() const {
    return {periodOf(SendPktIntervalMS), periodOf(LostPktAlarmTimeMS), periodOf(LostPktCleanTimeMS),
            periodOf(ErrPktAlarmTimeMS), periodOf(ErrPktCleanTimeMS)};
}

void MeshDetectCfg::initCfg() {
    std::optional<Value> loaded;
    try {
        loaded = JsonFile::load(installPath(std::string(CFG_FILE)));
        if (!loaded) logger().info("MeshDetect configuration file does not exist.");
    } catch (const std::exception&) {
        logger().exception("Failed to load MeshDetect configuration.");
    }
    // Runs after a failure too, so a missing or unreadable file clears a configuration loaded
    // earlier.
    setCfg(std::move(loaded));
}

std::optional<Value> MeshDetectCfg::getCfg() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    return s.config;
}

void MeshDetectCfg::setCfg(std::optional<Value> config) {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    s.config = std::move(config);
}

// Works on a copy and returns it only when every check passed; a failure carries a message and an
// empty Value. Of the six time keys only the type is checked, except for the send interval, whose
// value is checked as well.
MeshDetectCfg::Checked MeshDetectCfg::checkCfgSimple(const Value& config, const std::optional<std::string>& boardName) {
    if (!config.is_object()) return {false, "Invalid argument format.", Value()};
    Value checked = config;
    const auto boards = checked.find(std::string(INTERFACE_LIST));
    const Value* entry = nullptr;
    if (boardName && boards != checked.end() && boards->is_object()) {
        auto whole = boards->find(*boardName);
        // A name shorter than 8 characters is simply looked up whole again, as substr stops at its
        // end.
        if (whole == boards->end()) whole = boards->find(boardName->substr(0, 8));
        if (whole != boards->end()) entry = &*whole;
    }
    if (entry == nullptr) return {false, "Board is not support.", Value()};
    // Copied out first because entry points into the very list that the next line replaces.
    const Value chosen = *entry;
    checked[std::string(INTERFACE_LIST)] = chosen;
    for (std::string_view key : TIME_KEYS) {
        const auto it = checked.find(std::string(key));
        if (it == checked.end() || !it->is_number_integer()) return {false, "Invalid argument type.", Value()};
    }
    if (!chosen.is_object()) return {false, "Invalid argument type.", Value()};
    const Value& interval = checked["SendPktIntervalMS"];
    // An unsigned value above INT64_MAX would not survive the conversion to int64_t below.
    if (interval.is_number_unsigned() && interval.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return {false, "Invalid argument type.", Value()};
    const int64_t send = interval.get<int64_t>();
    // Zero has to be refused here, since 0 % 50 is 0 and would pass the precision check. Of the
    // positive values, 150 passes that check and 120 fails with a remainder of 20.
    if (send <= 0) return {false, "Invalid time argument.", Value()};
    if (send % SEND_PRECISION_MS != 0)
        return {false, format("MeshDetect timer precision is 50ms, while intervals are %d.", send), Value()};
    return {true, "OK", std::move(checked)};
}

MeshDetectSettings MeshDetectCfg::getSettings() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    return s.settings;
}

std::optional<std::string> MeshDetectCfg::setSettings(const Value& checked) {
    // All changes go into this copy, and the shared settings are replaced only after the loop, so
    // an early return changes nothing. Keys absent from the record keep their current values.
    MeshDetectSettings next = getSettings();
    for (const auto& [key, value] : checked.items()) {
        if (key == INTERFACE_LIST) {
            next.EthernetInterfaceList = value;
            continue;
        }
        // Points at the member of the copy that the key names; null marks an unknown key.
        // checkCfgSimple does not look for extra keys, so one in the file is refused only here.
        int64_t* field = key == "SendPktIntervalMS"    ? &next.SendPktIntervalMS
                         : key == "LostPktAlarmTimeMS" ? &next.LostPktAlarmTimeMS
                         : key == "LostPktCleanTimeMS" ? &next.LostPktCleanTimeMS
                         : key == "ErrPktAlarmTimeMS"  ? &next.ErrPktAlarmTimeMS
                         : key == "ErrPktCleanTimeMS"  ? &next.ErrPktCleanTimeMS
                         : key == "IgnoreDetectPeriod" ? &next.IgnoreDetectPeriod
                                                       : nullptr;
        if (field == nullptr) return format("'%s' is not a MeshDetect parameter", key);
        if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX))
            return format("'%s' is not a whole number", key);
        *field = value.get<int64_t>();
    }
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    s.settings = std::move(next);
    return std::nullopt;
}

// A short answer uses up a try just as an empty one does. The tries follow each other without a
// pause, and with tries at 0 nothing is sent.
std::optional<IpmiFrame> MeshDetectCfg::sendCmd(const IpmiFrame& frame, int tries, size_t minLength) {
    for (int attempt = 0; attempt < tries; ++attempt) {
        IpmiFrame answer = sendIpmiCmd(frame);
        if (answer.size() >= minLength) return answer;
    }
    return std::nullopt;
}

IpmiFrame MeshDetectCfg::slotIdRequest() {
    return withMakerId({1, 8, 0xC0, 0, 0x91, 0, 0, 0, 0x20, 0x01});
}

IpmiFrame MeshDetectCfg::bladeNumRequest() {
    return withMakerId({1, 8, 0xC0, 0, 0x93, 0, 0, 0, 0x60, 0x08});
}

// Both answers are held in locals and stored together under one lock at the end, so a failure in
// either query leaves the earlier pair in place.
bool MeshDetectCfg::initPara(bool logFailures) {
    const auto slotAnswer = sendCmd(slotIdRequest(), RETRY_TIME, SLOT_ANSWER_MIN);
    if (!slotAnswer) {
        if (logFailures) logger().error("Failed to get slot id from BMC.");
        return false;
    }
    // Index 9 exists because sendCmd accepted only answers of at least SLOT_ANSWER_MIN, 10, bytes.
    const uint32_t slot = (*slotAnswer)[9];
    const auto bladeAnswer = sendCmd(bladeNumRequest(), RETRY_TIME, BLADE_ANSWER_MIN);
    // The last byte counts groups of four blades: 1 gives 4 and 2 gives 8, while 3 gives 12 and is
    // refused below. No answer becomes 0 and is refused by the same check.
    const uint32_t blades = bladeAnswer ? static_cast<uint32_t>(bladeAnswer->back()) * 4 : 0;
    if (blades < 1 || blades > MESH_SLOT_MAX) {
        if (logFailures) logger().error("Failed to get blade number from BMC.");
        return false;
    }
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    s.slotId = slot;
    s.bladeNum = blades;
    return true;
}

uint32_t MeshDetectCfg::getSlot() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    return s.slotId;
}

uint32_t MeshDetectCfg::getBladeNum() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    return s.bladeNum;
}

std::map<std::string, uint32_t> MeshDetectCfg::getRunningBdfIdxDict() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    return s.runningBdfIdx;
}

void MeshDetectCfg::setRunningBdfIdxDict(const std::string& portId, uint32_t ifindex) {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    // A port id entered again takes the new index, whereas setRunningNicNameList appends without
    // looking for duplicates.
    s.runningBdfIdx[portId] = ifindex;
}

std::vector<std::string> MeshDetectCfg::getRunningNicNameList() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    return s.runningNames;
}

void MeshDetectCfg::setRunningNicNameList(const std::string& name) {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    s.runningNames.push_back(name);
}

bool MeshDetectCfg::isInit() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    return s.isInit;
}

void MeshDetectCfg::setInit() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    s.isInit = true;
}

bool MeshDetectCfg::isFirstStart() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    return s.firstStart;
}

void MeshDetectCfg::clearFirstStart() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    s.firstStart = false;
}

bool MeshDetectCfg::needWriteLog(const std::string& message) {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    // The lookup and the noting of the message share one lock, so two threads with the same
    // message cannot both be told to log it.
    return CommonMethods::isNeedWriteLog(message, s.loggedMessages, 3600, clock());
}

// Resets field by field because the mutex makes MeshState unassignable; a field added there needs
// its own line here.
void MeshDetectCfg::resetForTest() {
    MeshState& s = state();
    std::lock_guard lock(s.cfgLock);
    s.config.reset();
    s.settings = MeshDetectSettings();
    s.slotId = 0;
    s.bladeNum = DEFAULT_BLADE_NUM;
    s.runningBdfIdx.clear();
    s.runningNames.clear();
    s.isInit = false;
    s.firstStart = true;
    s.loggedMessages = Value::object();
}

// The library step runs even when no configuration was loaded, and the answer reflects that step
// alone.
Value MeshDetectCfg::startRequest(const CallArgs&) {
    initCfg();
    return initCLib().toValue();
}

// The configuration, running tables and flags all stay as they are.
Value MeshDetectCfg::stopRequest(const CallArgs&) { return MeshDetectCLib::exitCLib().toValue(); }

}  // namespace kelo
