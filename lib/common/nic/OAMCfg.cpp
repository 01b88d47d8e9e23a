/*
 * Holds the process-wide OAM configuration and the list of running interface indexes, and serves
 * reads and changes of that configuration. Initialisation takes the record from the file or the
 * defaults, checks it and stores it. A patch is checked, matched against the ETag and compared
 * with the current record, after which OAM is stopped, restarted and the new record stored.
 * Patches hold OAM::operationMutex throughout and take the state lock only briefly inside it, so
 * code holding the state lock must not wait for the operation mutex.
 */
#include "lib/common/nic/OAMCfg.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/logsetup/LogSetup.h"
#include "lib/common/nic/Nic.h"
#include "lib/common/nic/OAM.h"
#include "lib/common/nic/OAMCLib.h"

#include <algorithm>
#include <mutex>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Both timers must be multiples of this. The refusal text in OAMCfgSimpleCheck spells out 100ms
// itself, so the two have to change together.
constexpr int64_t TIMER_PRECISION_MS = 100;

// KeloOAMCfg, KeloOAMRunningIdxList and KeloCfgFile under KeloOAMCfgLock.
struct OamState {
    std::mutex KeloOAMCfgLock;
    std::optional<Value> KeloOAMCfg;
    std::vector<uint32_t> KeloOAMRunningIdxList;
    std::string KeloCfgFile;
};

OamState& state() {
    static OamState s;
    return s;
}

// The path is worked out once and then reused. The caller must hold KeloOAMCfgLock, also while
// using the returned reference, which points into the shared state.
const std::string& cfgFileLocked(OamState& s) {
    if (s.KeloCfgFile.empty()) s.KeloCfgFile = installPath(std::string(OAMCfg::CFG_FILE));
    return s.KeloCfgFile;
}

// The caller must hold KeloOAMCfgLock. The mutex is not recursive, so calling OAMCfgGet or
// OAMCfgSet from here would deadlock.
bool storeLocked(OamState& s, const Value& record) {
    logger().info("Set OAM configuration, from %s to %s.", s.KeloOAMCfg ? toPrintedText(*s.KeloOAMCfg) : "None",
                  toPrintedText(record));
    bool written = false;
    try {
        written = JsonFile::store(cfgFileLocked(s), record, true, std::nullopt, true);
    } catch (const std::exception&) {
        logger().exception("Failed to write the OAM configuration file.");
    }
    // The record becomes current even when writing failed; the return value speaks only for the
    // file.
    s.KeloOAMCfg = record;
    return written;
}

// Gives null for a missing key, so an absent key and an explicit null look the same to the
// comparison, the ETag and the type check.
Value member(const Value& record, std::string_view key) {
    const auto it = record.find(std::string(key));
    return it == record.end() ? Value() : *it;
}

}  // namespace

OAMCfg::OAMCfg() {
    for (std::string_view key : {std::string_view("ETag"), ENABLE, INTERFACE_LIST, PASSIVE_MODE, SEND_INTERVAL,
                                 LOST_LINK_TIME})
        setAttribute(std::string(key), Value());
}

// These values have to pass OAMCfgSimpleCheck, since OAMCfgInit checks them like a loaded record:
// 200 and 1200 are multiples of 100, and 200 is below 1200.
Value OAMCfg::defaultConfig() {
    return Value{{std::string(ENABLE), false},
                 {std::string(INTERFACE_LIST), ""},
                 {std::string(PASSIVE_MODE), true},
                 {std::string(SEND_INTERVAL), 200},
                 {std::string(LOST_LINK_TIME), 1200}};
}

// Returns a copy, or none until a record has been stored by OAMCfgInit or OAMCfgSet.
std::optional<Value> OAMCfg::OAMCfgGet() {
    OamState& s = state();
    std::lock_guard lock(s.KeloOAMCfgLock);
    return s.KeloOAMCfg;
}

// Stores the record unchecked, so the caller runs OAMCfgSimpleCheck beforehand, as patchRequest
// does.
bool OAMCfg::OAMCfgSet(const Value& record) {
    OamState& s = state();
    std::lock_guard lock(s.KeloOAMCfgLock);
    return storeLocked(s, record);
}

std::vector<uint32_t> OAMCfg::OAMRunningIdxListGet() {
    OamState& s = state();
    std::lock_guard lock(s.KeloOAMCfgLock);
    return s.KeloOAMRunningIdxList;
}

void OAMCfg::OAMRunningIdxListSet(std::vector<uint32_t> indexes) {
    OamState& s = state();
    std::lock_guard lock(s.KeloOAMCfgLock);
    s.KeloOAMRunningIdxList = std::move(indexes);
}

std::vector<uint32_t> OAMCfg::OAMRunningIdxListFetch() {
    OamState& s = state();
    std::lock_guard lock(s.KeloOAMCfgLock);
    // Reading and clearing under one lock hold means that two overlapping callers cannot both
    // receive the same indexes.
    return std::exchange(s.KeloOAMRunningIdxList, {});
}

// Despite the name, true means that the records are equal. Only the ETAG_KEYS members count, and a
// value that is no object equals nothing, not even itself.
bool OAMCfg::OAMConfDiff(const Value& first, const Value& second) {
    if (!first.is_object() || !second.is_object()) return false;
    for (std::string_view key : ETAG_KEYS) {
        if (member(first, key) != member(second, key)) return false;
    }
    return true;
}

// The tag depends on the printed values taken in ETAG_KEYS order, so changing the keys, their
// order or the printing invalidates the tags that clients hold. A value that is no object is
// treated as a record with all keys null.
std::string OAMCfg::GenerateETag(const Value& record) {
    std::string printed;
    for (std::string_view key : ETAG_KEYS) printed += toPrintedText(record.is_object() ? member(record, key) : Value());
    return CommonMethods::generateETag(Value(printed));
}

// The tests build on each other: types first, because the later reads need integers, then sign,
// precision and order. For example 200 and 1200 pass, 250 and 1200 fail on precision, and 300 and
// 300 fail on order.
std::pair<bool, std::string> OAMCfg::OAMCfgSimpleCheck(const Value& record) {
    if (!record.is_object()) return {false, "Invalid argument format."};
    const Value enable = member(record, ENABLE);
    const Value passive = member(record, PASSIVE_MODE);
    const Value interval = member(record, SEND_INTERVAL);
    const Value lostLink = member(record, LOST_LINK_TIME);
    const Value list = member(record, INTERFACE_LIST);
    // A missing key arrives as null and fails here, so all five members are required. A
    // floating-point 200.0 is refused as well.
    if (!enable.is_boolean() || !passive.is_boolean() || !interval.is_number_integer() ||
        !lostLink.is_number_integer() || !list.is_string())
        return {false, "Invalid argument type."};
    // Whole numbers that do not fit a signed 64-bit value are out of every range.
    if (interval.is_number_unsigned() && interval.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return {false, "Invalid argument type."};
    if (lostLink.is_number_unsigned() && lostLink.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return {false, "Invalid argument type."};
    const int64_t send = interval.get<int64_t>();
    const int64_t lost = lostLink.get<int64_t>();
    // Must precede the modulo test, which zero and negative multiples such as -200 would pass.
    if (send <= 0 || lost <= 0) return {false, "Invalid time argument."};
    if (send % TIMER_PRECISION_MS != 0 || lost % TIMER_PRECISION_MS != 0)
        return {false, format("OAM timer precision is 100ms, while intervals are %d and %d.", send, lost)};
    // Both values are multiples of 100 by now, so passing means the lost-link time exceeds the
    // interval by at least 100 ms; the smallest valid pair is 100 and 200.
    if (send >= lost)
        return {false, format("OAM send interval %d is greater than or equal to lost link time %d.", send, lost)};
    return {true, "OK"};
}

// Holds the lock from the test for an existing record to the store, so concurrent calls initialise
// only once. After a failed check no record is kept, and the next call tries again.
ResultPair OAMCfg::OAMCfgInit() {
    OamState& s = state();
    std::lock_guard lock(s.KeloOAMCfgLock);
    const std::string& path = cfgFileLocked(s);
    if (s.KeloOAMCfg) return {200, "OK."};
    std::optional<Value> record;
    try {
        record = JsonFile::load(path);
    } catch (const std::exception&) {
        logger().exception("Failed to read the OAM configuration file.");
    }
    // A file that could not be read and one that gave no record both lead to the defaults.
    if (!record) {
        logger().info("Use default OAM configuration.");
        record = defaultConfig();
    }
    const auto [good, why] = OAMCfgSimpleCheck(*record);
    if (!good) {
        logger().error("OAM config check failed:%s", why);
        return {400, "OAM config check failed."};
    }
    // This also writes the file, so defaults taken above reach the disk. The answer is 200 even
    // when that write fails, as the record is then current in memory.
    storeLocked(s, *record);
    return {200, "OK."};
}

Value OAMCfg::getAllInfo(const CallArgs& args) {
    if (!callArg(args, 0).is_null()) return ResultPair{400, "Invalid arguments."}.toValue();
    // One snapshot feeds both the attributes and the ETag, so they belong together even if a patch
    // stores a new record meanwhile.
    const std::optional<Value> current = OAMCfgGet();
    if (!current) return Value();
    for (std::string_view key : ETAG_KEYS) setAttribute(std::string(key), member(*current, key));
    setAttribute("ETag", GenerateETag(*current));
    return Value();
}

Value OAMCfg::stopRequest(const CallArgs&) { return OAMCLib::OAMCLibExit().toValue(); }

ResultPair OAMCfg::startOAMProcess(Value&, bool) { return {500, "Not implemented."}; }

void OAMCfg::collectLogMarks() { log::collectLogUnsuppressFunc(__FILE__, {"patchRequest"}); }

// Names and indexes grow in step, and startOAM pairs them by position. The message is set only
// when nothing is returned.
std::optional<OAMCfg::AcceptedNics> OAMCfg::OAMNicProcess(const Value& list, bool ignoreUnavailable,
                                                          const PortIdLookup& portIdByName, std::string& message) {
    if (!list.is_string()) {
        message = format("Invalid type %s.", list.type_name());
        return std::nullopt;
    }
    AcceptedNics accepted;
    // Blank pieces and repeats are skipped whatever ignoreUnavailable says: "eth0, ,eth1,eth0"
    // yields eth0 and eth1, in order of first appearance.
    for (const std::string& piece : text::split(list.get_ref<const std::string&>(), ",")) {
        const std::string name = text::strip(piece);
        if (name.empty() || std::find(accepted.names.begin(), accepted.names.end(), name) != accepted.names.end()) {
            logger().debug("Skip interface name '%s' of the OAM list.", name);
            continue;
        }
        // A name the inventory lacks: skipped when tolerated, else the failure.
        auto absent = [&] {
            if (ignoreUnavailable) {
                logger().warning("Could not find NIC %s, ignored.", name);
                return true;
            }
            message = "NIC '" + name + "' does not exist.";
            return false;
        };
        const std::optional<std::string> portId = portIdByName(name);
        if (!portId) {
            if (absent()) continue;
            return std::nullopt;
        }
        const auto port = LibAdapter::getClassObjectByItems("Nic", {Value(*portId)});
        // A port that the inventory lists but whose object cannot be had is a failure even when
        // unavailable ports are tolerated.
        if (!port) {
            message = format("Failed to get NIC object(%s).", name);
            return std::nullopt;
        }
        const Value link = port->attribute("LinkStatus");
        // Unlike an absent port, a tolerated port that is not up stays in the list: only its link
        // state is ignored, and control falls through to the index lookup.
        if (link != Value(std::string(Nic::nicLinkUp))) {
            if (!ignoreUnavailable) {
                message = format("NIC %s is not UP(%s).", name, link);
                return std::nullopt;
            }
            logger().warning("NIC %s is not UP(%s), ignored.", name, link);
        }
        // A port object without an interface index names no interface the
        // library could run on: treated like a name the inventory lacks.
        const std::optional<uint32_t> index = OAM::interfaceIndex(port->attribute("NICIndex"));
        if (!index) {
            if (absent()) continue;
            return std::nullopt;
        }
        accepted.names.push_back(name);
        accepted.indexes.push_back(*index);
    }
    // Tolerance can empty the list, and an empty result is refused so that a start always has at
    // least one port.
    if (accepted.names.empty()) {
        message = "No available interface configured.";
        return std::nullopt;
    }
    return accepted;
}

Value OAMCfg::patchRequest(const CallArgs& args) {
    // The Redfish service hands the body's JSON text, the reload tool the record.
    Value data = callArg(args, 0);
    // Text that does not parse stays a string, which the check below refuses as no object.
    if (data.is_string()) {
        if (auto parsed = parseJsonText(data.get_ref<const std::string&>())) data = std::move(*parsed);
    }
    const Value& etag = callArg(args, 1);
    // Held until the return, so no other patch can change the configuration between the ETag
    // comparison and the store.
    std::lock_guard operation(OAM::operationMutex());
    const auto [good, why] = OAMCfgSimpleCheck(data);
    if (!good) {
        logger().error("OAM config check failed:%s", why);
        return ResultPair{400, "OAM config check failed."}.toValue();
    }
    const std::optional<Value> current = OAMCfgGet();
    // The reload tool sends no ETag: absent and down ports are tolerated then.
    bool ignoreUnavailable = true;
    // Sending an ETag also makes the port checks strict. With no current record there is nothing
    // to compare, so the tag is not looked at and tolerance stays on.
    if (current && !etag.is_null()) {
        ignoreUnavailable = false;
        if (etag != Value(GenerateETag(*current))) return ResultPair{400, "If-Match value is invalid"}.toValue();
    }
    // Returning before the stop spares running ports an interruption when nothing would change.
    if (current && OAMConfDiff(*current, data)) return ResultPair{200, "OK, configuration not changed."}.toValue();
    stopOAMProcess();
    // The start may rewrite the record it is given, so it works on a copy and that copy is what
    // gets stored.
    Value next = data;
    const ResultPair started = startOAMProcess(next, ignoreUnavailable);
    if (started.code != 200) {
        logger().error("Failed to start OAM with the new configuration: %s", started.message());
        // The stop above has already run, so the former record is started again, tolerating ports
        // that have since gone away or down. The caller still receives the first failure, and the
        // stored configuration is left unchanged.
        if (current) {
            Value former = *current;
            const ResultPair again = startOAMProcess(former, true);
            logger().info("Start the former OAM configuration again: %s", again.message());
        }
        return started.toValue();
    }
    // Stored only after a successful start, so a refused configuration does not reach the file. A
    // failed write does not alter the answer.
    OAMCfgSet(next);
    logger().info("Successfully started OAM.");
    return started.toValue();
}

}  // namespace kelo
