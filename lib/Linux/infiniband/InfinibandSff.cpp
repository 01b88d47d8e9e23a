/*
 * Reads the optical module in an InfiniBand port with mlxlink and serves its diagnostics as a
 * second resource. A module read passes the environment check, takes the identity from a
 * show-module reply, then adds the transceiver details from the cached record or, when the serial
 * number changed, from the QSFP or CMIS reader. A ddm read follows, and its keys go into a
 * process-wide store under the port id. The diagnostic model runs no tool itself: it joins the
 * cached module record with that store, so a module read of the port has to come first.
 */
#include "lib/Linux/infiniband/InfinibandSff.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/infiniband/Infiniband.h"
#include "lib/Linux/nic/CXRoCESff.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <atomic>
#include <map>
#include <mutex>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Last known state of the tool, shared by all ports of the process. It decides just whether a
// change is logged, and as it starts false, a host that never had the tool logs nothing.
std::atomic<bool>& toolAvailable() {
    static std::atomic<bool> available{false};
    return available;
}

struct DiagnosticStore {
    std::mutex lock;
    std::map<std::string, Value> entries;
};

DiagnosticStore& store() {
    static DiagnosticStore s;
    return s;
}

// Code 0 marks an answer of these models, while 200 is the success code of a tool run; comparisons
// must not mix them.
const ResultPair& readDone() {
    static const ResultPair pair(0, "");
    return pair;
}

std::string key(std::string_view name) { return std::string(name); }

LibAdapter::CachedValue cachedModule(const std::string& portId) {
    return LibAdapter::getExistResource(std::string(InfinibandSff::MODEL), LibAdapter::ALL_SLOT, {portId});
}

// The link tool names the adapter's function: the port id's first two
// fields stand for it in the shared reader's calls.
std::string toolId(const std::string& portId) {
    // 0000:3a:00.0_0000:3b:00.0_2 becomes 0000:3a:00.0_0000:3b:00.0, so both ports of an adapter
    // give the same id. An id with fewer than two fields passes unchanged.
    const auto parts = text::split(portId, "_");
    return parts.size() < 2 ? portId : parts[0] + "_" + parts[1];
}

std::string byteTextOr(const Value& read, int page, int at) {
    return CXRoCESff::pageByteText(read, page, at).value_or("0x00");
}

}  // namespace

InfinibandSff::InfinibandSff() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Sff::initialAttributes();
        for (const auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void InfinibandSff::registerClass() {
    CollectorFactory::add<InfinibandSff>(std::string(CLASS_PATH), {{"getAllInfo", &InfinibandSff::getAllInfo},
                                                                   {"getDynamicInfo", &InfinibandSff::getDynamicInfo}});
}

void InfinibandSff::resetForTest() { toolAvailable().store(false); }

void InfinibandSff::resetRecord() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Sff::initialAttributes();
        for (const auto& [name, value] : initial.items()) bag[name] = value;
    });
}

// For the same name a later call wins, so the order of fills matters to getDynamicInfo. Anything
// but an object is ignored.
void InfinibandSff::fill(const Value& keys) {
    if (!keys.is_object()) return;
    updateAttributes([&keys](Value& bag) {
        for (const auto& [name, value] : keys.items()) bag[name] = value;
    });
}

// The first failing check decides the answer. A missing tool gives code 0 with a text, and it is
// tested before the folder, so without the tool a vanished infiniband folder goes unreported.
std::optional<ResultPair> InfinibandSff::preEnvironmentCheck(const Value& portId) {
    if (!portId.is_string() || !Infiniband::getNicNameByBDF(portId.get<std::string>())) return resourceNotExist();
    const std::string id = portId.get<std::string>();
    if (!CXRoCESff::isMLXToolPresent()) {
        if (toolAvailable().exchange(false)) logger().info("%s", TOOL_NOT_AVAILABLE);
        return ResultPair(0, std::string(TOOL_NOT_AVAILABLE));
    }
    if (!toolAvailable().exchange(true)) logger().info("The mlxlink tool is available");
    const auto parts = text::split(id, "_");
    if (parts.size() < 2) return resourceNotExist();
    const auto dir = Infiniband::functionDir(parts[0] + "_" + parts[1]);
    if (!dir || !HostPaths::isDirectory(*dir + "/infiniband")) return resourceNotExist();
    return std::nullopt;
}

Value InfinibandSff::getAllInfo(const CallArgs& items) { return getDynamicInfo(items); }

Value InfinibandSff::getDynamicInfo(const CallArgs& items) {
    const Value& portId = callArg(items, 0);
    if (const auto failed = preEnvironmentCheck(portId)) {
        resetRecord();
        return failed->toValue();
    }
    const std::string id = portId.get<std::string>();
    const ResultPair shown = CXRoCESff::execCollectCmd(toolId(id), {"mlxlink", "-d", "", "--show_module", "--json"});
    // A failed run gives an empty object; its missing presence key reads as null, which is not
    // true, so the branch below takes it.
    const Value basic = shown.code == 200 ? basicInfo(id, shown.data) : Value::object();
    if (basic.value(key(SffAttr::IS_SFF_EXIST), Value()) != Value(true)) {
        resetRecord();
        // The presence flag becomes false here just for a failed run that names a missing cable;
        // other failures leave the initial value.
        if (shown.code != 200 && text::contains(shown.message(), CXRoCESff::NO_CABLE))
            setAttribute(key(SffAttr::IS_SFF_EXIST), false);
        logger().debug("No module in %s.", id);
        return readDone().toValue();
    }

    // Each read builds the record anew, so that details a new module's
    // reader could not read never show the previous module's.
    resetRecord();
    const auto cached = cachedModule(id);
    const Value previousType = cached && cached->is_object() ? cached->value(key(SffAttr::TRANSCEIVER_TYPE), Value()) : Value();
    const Value previousSerial = cached && cached->is_object() ? cached->value(key(SffAttr::SERIAL_NUMBER), Value()) : Value();
    // The details are read again when the cached type is null or the serial number differs. With a
    // cached type, serial A followed by serial A reuses the record, while serial B starts a new
    // read. As long as the cached type stays null, each call tries again, even for the same
    // module.
    if (previousType.is_null() || previousSerial != basic.value(key(SffAttr::SERIAL_NUMBER), Value())) {
        const Value type = basic.value(key(SffAttr::TYPE), Value());
        fill(protocolRead(id, type.is_string() ? type.get<std::string>() : std::string()));
    } else {
        fill(*cached);
    }
    // The fresh identity goes on top, so values of this reply replace those copied from the cache.
    // The diagnostics come last because they take the channel count from the merged record.
    fill(basic);
    readDiagnostics(id);
    return readDone().toValue();
}

// Keeps the store in step with the record: a failed command or a reply without diagnostic keys
// drops the port's entry, so the diagnostic model cannot serve values of an earlier read.
void InfinibandSff::readDiagnostics(const std::string& portId) {
    const ResultPair ddm =
        CXRoCESff::execCollectCmd(toolId(portId), {"mlxlink", "-d", "", "--cable", "--ddm", "--show_module", "--json"});
    if (ddm.code != 200) {
        InfinibandSffDiag::dropDiagnostics(portId);
        setAttribute(key(SffAttr::DIAGNOSTIC_STATUS), Value::array());
        return;
    }
    Value dict = Value::object();
    const Value channels = attribute(SffAttr::CHANNEL_NUM);
    // The loop below reads this entry as an integer, so a null channel count becomes 0 here and
    // yields an empty status list.
    dict[key(SffAttr::CHANNEL_NUM)] = channels.is_number_integer() ? channels : Value(0);
    CXRoCESffDiag::setDiagnosticInfo(dict, ddm.data);
    if (CXRoCESff::hasOutput(ddm.data) && dict.contains(key(SffAttr::DIAGNOSTIC_INFO))) {
        InfinibandSffDiag::storeDiagnostics(portId, dict[key(SffAttr::DIAGNOSTIC_INFO)]);
    } else {
        logger().debug("The ddm reply of %s has no result output.", portId);
        InfinibandSffDiag::dropDiagnostics(portId);
    }
    Value status = dict.value(key(SffAttr::DIAGNOSTIC_STATUS), Value());
    if (!status.is_array()) {
        // Without sections every flag is clear.
        status = Value::array();
        for (int64_t i = 0; i < dict[key(SffAttr::CHANNEL_NUM)].get<int64_t>(); ++i)
            status.push_back(CXRoCESffDiag::flagWord(Value::object()));
    }
    setAttribute(key(SffAttr::DIAGNOSTIC_STATUS), status);
}

// Returns early with the keys set so far. When the reply has no Supported Info output, that is the
// interface name alone; the presence flag is missing, and getDynamicInfo treats the port as having
// no module.
Value InfinibandSff::basicInfo(const std::string& portId, const Value& reply) {
    Value dict = Value::object();
    const auto name = Infiniband::getNicNameByBDF(portId);
    dict[key(SffAttr::NIC_NAME)] = name ? Value(*name) : Value();
    if (!CXRoCESff::hasOutput(reply, "Supported Info")) return dict;
    const Value& moduleInfo = CXRoCESff::outputSection(reply, "Module Info");
    const Value& operational = CXRoCESff::outputSection(reply, "Operational Info");
    const Value& supportedInfo = CXRoCESff::outputSection(reply, "Supported Info");
    std::optional<Value> supported;
    if (supportedInfo.is_object() && supportedInfo.contains(key(SUPPORTED_SPEED_ENTRY)))
        supported = supportedInfo.at(key(SUPPORTED_SPEED_ENTRY));
    if (!CXRoCESff::setIdentity(dict, moduleInfo, operational, supported)) return dict;
    // A reply without the identifier is a present module whose identity is unknown.
    if (!CXRoCESff::fieldText(moduleInfo, "Identifier")) dict[key(SffAttr::TYPE)] = nullptr;
    return dict;
}

// An exception from either reader becomes an empty object, so the keys it had gathered before the
// throw are lost as well.
Value InfinibandSff::protocolRead(const std::string& portId, const std::string& type) {
    // The search is unanchored: QSFP_CMIS and OSFP types go to the CMIS reader, QSFP28 or an empty
    // type to the QSFP reader.
    static const Regex cmis("QSFP_CMIS|OSFP");
    try {
        return cmis.search(type) ? cmisRead(portId) : qsfpRead(portId);
    } catch (const std::exception& e) {
        logger().debug("Failed to read the module details of %s: %s", portId, e.what());
        return Value::object();
    }
}

Value InfinibandSff::qsfpRead(const std::string& portId) {
    Value keys = Value::object();
    keys[key(SffAttr::CHANNEL_NUM)] = QSFP_TYPE_CHANNEL_NUM;

    const int itemEnd = SFF_ITEM_OFFSET + SFF_ITEM_LEN + SFF_ITEM_CHECK_SUM_LEN;
    if (const auto read = CXRoCESff::readPage(toolId(portId), "2", std::to_string(SFF_ITEM_OFFSET),
                                              std::to_string(SFF_ITEM_LEN + SFF_ITEM_CHECK_SUM_LEN))) {
        std::vector<int64_t> codes;
        for (int at = SFF_ITEM_OFFSET; at < itemEnd; ++at) codes.push_back(CXRoCESff::pageByte(*read, 2, at));
        // Bytes 158 and 159 hold the check value, high byte first: 0x12 and 0x34 give 0x1234. Zero
        // is refused before the comparison, so a zeroed area is not taken for an item.
        const int64_t check = (codes[SFF_ITEM_LEN] << BIT_OFFSET) + codes[SFF_ITEM_LEN + 1];
        const std::vector<int64_t> item(codes.begin(), codes.begin() + SFF_ITEM_LEN);
        if (check != 0 && check == CXRoCESff::calItemCheckSum(item))
            keys[key(SffAttr::ITEM)] = text::strip(CXRoCESff::itemText(item));
    }

    // 90 bytes from 139 reach up to 228, which covers the offsets used below; one outside that
    // range needs another read.
    const auto read = CXRoCESff::readPage(toolId(portId), "0", "139", "90");
    if (!read) return keys;
    const auto byte = [&read](int at) { return CXRoCESff::pageByte(*read, 0, at); };
    keys[key(SffAttr::MANUFACTURE_DATE)] = CXRoCESff::byteText(*read, 0, 212, 219);
    std::string medium = "MM";
    // The order matters: a nonzero byte 142 wins over the copper test. Copper needs a nonzero byte
    // 146 and a letter as the first hex digit of byte 147, so 0xA0 gives COPPER while 0x70 stays
    // MM.
    if (byteTextOr(*read, 0, 142) != "0x00") {
        medium = "SM";
    } else if (byteTextOr(*read, 0, 146) != "0x00") {
        const std::string high = byteTextOr(*read, 0, 147);
        if (high.size() > 2 && std::string_view("ABCDEFabcdef").find(high[2]) != std::string_view::npos)
            medium = "COPPER";
    }
    keys[key(SffAttr::MEDIUM_MODE)] = medium;

    const int64_t code = byte(192);
    const auto& table = SffCommon::transceiverTypeDict();
    const auto row = table.find(code);
    if (row == table.end() || row->second.speeds.empty()) {
        logger().debug("The extended compliance code %lld of %s is unknown.", static_cast<long long>(code), portId);
        return keys;
    }
    size_t chosen = 0;
    if (row->second.speeds.size() > 1) {
        const int64_t nominal = byte(140), extended = byte(222), modulation = byte(139);
        int64_t speed = 0;
        // At 255, byte 140 hands over to byte 222, which counts in larger steps. Byte 140 at 103
        // gives 103 * 100 * 4 = 41200; at 255, with byte 222 at 103, the result is 103 * 250 * 4 =
        // 103000, which PAM4 doubles to 206000.
        if (nominal < 255) speed = nominal * 100 * QSFP_TYPE_CHANNEL_NUM;
        else speed = extended != 0 ? extended * 250 * QSFP_TYPE_CHANNEL_NUM : 96001;
        if (modulation == 8) {
            logger().debug("The module of %s uses PAM4.", portId);
            speed *= 2;
        }
        chosen = filterTransceiverType(row->second.speeds, speed);
    }
    // Names and speeds are parallel lists read at one index, so a table row needs as many names as
    // speeds. A speed of 100000 is reported as "100000M".
    keys[key(SffAttr::TRANSCEIVER_TYPE)] = row->second.names.at(chosen);
    keys[key(SffAttr::SPEED)] = Value::array({std::to_string(row->second.speeds.at(chosen)) + "M"});
    return keys;
}

Value InfinibandSff::cmisRead(const std::string& portId) {
    Value keys = Value::object();
    keys[key(SffAttr::CHANNEL_NUM)] = CXRoCESff::cmisChannelNum(toolId(portId));
    if (const auto address = CXRoCESff::shortBdf(toolId(portId))) {
        if (const auto codes = CXRoCESff::getItemCodes(*address, true))
            keys[key(SffAttr::ITEM)] = CXRoCESff::itemText(*codes);
    }
    const ResultPair shown = CXRoCESff::execCollectCmd(toolId(portId), {"mlxlink", "-d", "", "--show_module", "--json"});
    std::optional<std::string> type;
    if (shown.code == 200) {
        type = CXRoCESff::fieldText(CXRoCESff::outputSection(shown.data, "Module Info"), "Active Set Media Compliance Code");
        if (type) keys[key(SffAttr::TRANSCEIVER_TYPE)] = *type;
    }
    // A missing or empty compliance text gives an empty speed list, and the speed match is then
    // left out rather than set to false.
    const Value speeds = type && !type->empty() ? CXRoCESff::complianceSpeed(type) : Value::array();
    keys[key(SffAttr::SPEED)] = speeds;
    if (!speeds.empty()) keys[key(SffAttr::SPEED_MATCH)] = true;
    if (const Value medium = CXRoCESff::cmisMediumMode(toolId(portId)); !medium.is_null()) keys[key(SffAttr::MEDIUM_MODE)] = medium;
    if (const Value date = CXRoCESff::cmisManufactureDate(toolId(portId)); !date.is_null())
        keys[key(SffAttr::MANUFACTURE_DATE)] = date;
    return keys;
}

// --- InfinibandSffDiag ---------------------------------------------------------------------

InfinibandSffDiag::InfinibandSffDiag() { resetRecord(); }

void InfinibandSffDiag::resetRecord() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Diag::initialAttributes();
        for (const auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void InfinibandSffDiag::registerClass() {
    CollectorFactory::add<InfinibandSffDiag>(std::string(CLASS_PATH),
                                             {{"getAllInfo", &InfinibandSffDiag::getAllInfo},
                                              {"getDynamicInfo", &InfinibandSffDiag::getDynamicInfo}});
}

void InfinibandSffDiag::storeDiagnostics(const std::string& portId, Value diagnostics) {
    std::lock_guard lock(store().lock);
    store().entries[portId] = std::move(diagnostics);
}

void InfinibandSffDiag::dropDiagnostics(const std::string& portId) {
    std::lock_guard lock(store().lock);
    store().entries.erase(portId);
}

// Returns a copy, since a reference into the map could dangle once the lock is released and
// another thread drops the entry.
std::optional<Value> InfinibandSffDiag::storedDiagnostics(const std::string& portId) {
    std::lock_guard lock(store().lock);
    const auto it = store().entries.find(portId);
    if (it == store().entries.end()) return std::nullopt;
    return it->second;
}

void InfinibandSffDiag::resetForTest() {
    std::lock_guard lock(store().lock);
    store().entries.clear();
}

Value InfinibandSffDiag::getAllInfo(const CallArgs& items) {
    if (!callArg(items, 0).is_string()) return resourceNotExist().toValue();
    return getDynamicInfo(items);
}

// Without a cached record, or when its module is not present, the attributes are reset and the
// stored keys dropped, so diagnostics of a removed module do not come back. These cases still
// answer code 0; the text tells them apart.
Value InfinibandSffDiag::getDynamicInfo(const CallArgs& items) {
    const Value& portId = callArg(items, 0);
    if (!portId.is_string()) return resourceNotExist().toValue();
    const std::string id = portId.get<std::string>();
    const auto cached = cachedModule(id);
    if (!cached || !cached->is_object()) {
        resetRecord();
        dropDiagnostics(id);
        return ResultPair(0, "OK, no sffObject.").toValue();
    }
    if (cached->value(key(SffAttr::IS_SFF_EXIST), Value()) != Value(true)) {
        resetRecord();
        setAttribute(key(SffAttr::IS_SFF_EXIST), false);
        dropDiagnostics(id);
        return ResultPair(0, "OK, no parent resource.").toValue();
    }
    for (std::string_view name : {SffAttr::IS_SFF_EXIST, SffAttr::CHANNEL_NUM, SffAttr::NIC_NAME})
        setAttribute(key(name), cached->value(key(name), Value()));
    const auto stored = storedDiagnostics(id);
    if (!stored) return ResultPair(0, "OK, no diagnostic information.").toValue();
    updateAttributes([&stored](Value& bag) {
        for (const auto& [name, value] : stored->items()) bag[name] = value;
    });
    return ResultPair(0, "OK").toValue();
}

}  // namespace kelo::Linux
