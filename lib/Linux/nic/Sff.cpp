/*
 * Reads the optical module in a port: Sff holds its identity, speeds and status, Diag its measured
 * values and thresholds. Both first try connectXPath, which serves CX ports from the CXRoCESff
 * cache, and go on to the library path only when it answers NOT_A_CX. There Sff checks the port
 * object, reads the module and keeps the record in kept_; Diag does no module read of its own but
 * copies the bag and record of the live Sff object for the same port. On either path Sff must
 * therefore have read the module before Diag has values to show.
 */
#include "lib/Linux/nic/Sff.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/nic/BoreaCorvet.h"
#include "lib/Linux/nic/CXRoCESff.h"
#include "lib/Linux/nic/JudgeCXNic.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

const std::string IS_SFF_EXIST(SffAttr::IS_SFF_EXIST);
const std::string SFF_DIAGNOSTIC_INFO(SffAttr::SFF_DIAGNOSTIC_INFO);
// A signal from connectXPath to its caller that the library path applies; dynamicInfo and diagInfo
// compare against it and do not pass it on as an answer.
const ResultPair NOT_A_CX(205, "This nic is not a CX RoCE");
const ResultPair NO_MLX_TOOL(200, "The mlx tool is not detected");

// Speed texts of the port capability bits 0 to 11.
constexpr std::array<std::string_view, 12> PORT_SPEEDS{"10M",    "100M",   "1000M",  "2500M",  "10000M",  "20000M",
                                                       "40000M", "56000M", "25000M", "50000M", "100000M", "200000M"};

std::mutex& lookupMutex() {
    // A function-local static is built on first use, so the lock exists even if another static
    // object's initialisation gets here first.
    static std::mutex m;
    return m;
}

Sff::ObjectLookup& lookupOverride() {
    static Sff::ObjectLookup lookup;
    return lookup;
}

// Rounds to two decimals, halves away from zero: 3.14159 becomes 314.159, then 314, then 3.14.
double round2(double value) { return std::round(value * 100) / 100; }

Value textOrNull(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

bool isTrue(const Value& v) { return v == Value(true); }

// The id as the only item, or none.
std::optional<std::string> portIdOf(const Value& portId) {
    // An empty id is treated like a missing one.
    if (!portId.is_string() || portId.get_ref<const std::string&>().empty()) return std::nullopt;
    return portId.get<std::string>();
}

std::string portBdf(const std::string& id) {
    // Cuts at the first underscore only: "0_0000:3b:00.0" gives "0000:3b:00.0", and an id without
    // an underscore is returned whole.
    const size_t underscore = id.find('_');
    return underscore == std::string::npos ? id : id.substr(underscore + 1);
}

// Whether the port is served by the link tool reader: the port inventory
// judges a port when the library cannot read its module type.
bool isConnectXPort(const std::string& id) { return JudgeCXNic::isJudgedCXRoCE(portBdf(id)); }

std::shared_ptr<Nic> nicObject(const std::string& id) {
    // Null when there is no such object or when it is not a Linux Nic, so callers need one test
    // for both.
    return std::dynamic_pointer_cast<Nic>(Sff::liveObject(Nic::MODEL, id));
}

}  // namespace

// ----------------------------------------------------------------------------------------
// Sff

Sff::Sff() {
    // The names put in here also act as a filter: fillFromCache copies only names the bag already
    // holds.
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Sff::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void Sff::registerClass() {
    CollectorFactory::add<Sff>(std::string(CLASS_PATH),
                               {{"getAllInfo", &Sff::getAllInfo}, {"getDynamicInfo", &Sff::getDynamicInfo}});
}

std::shared_ptr<Collector> Sff::liveObject(std::string_view model, const std::string& id) {
    {
        std::lock_guard lock(lookupMutex());
        // The replacement lookup runs with the mutex held, so it must not call liveObject or
        // setObjectLookupForTest itself: the mutex is not recursive. The regular lookup below runs
        // after the lock is released.
        if (lookupOverride()) return lookupOverride()(model, id);
    }
    return LibAdapter::getClassObjectByItems(Value(std::string(model)), {Value(id)});
}

void Sff::setObjectLookupForTest(ObjectLookup lookup) {
    std::lock_guard lock(lookupMutex());
    lookupOverride() = std::move(lookup);
}

bool Sff::getSffTypeMatch(const Value& type) {
    if (!type.is_string()) return false;
    const std::string& t = type.get_ref<const std::string&>();
    return std::find(READABLE_TYPES.begin(), READABLE_TYPES.end(), t) != READABLE_TYPES.end();
}

std::optional<std::string> Sff::qsfpTransceiverName(uint32_t externCode, uint32_t speed) {
    const auto& table = SffCommon::transceiverTypeDict();
    const auto it = table.find(externCode);
    if (it == table.end()) return std::nullopt;
    // One code can stand for several names, and the module's speed picks among them. at() throws
    // when the pick is out of range; getSffStaticInfo catches that and leaves the type empty.
    return it->second.names.at(filterTransceiverType(it->second.speeds, speed));
}

std::optional<SffInfoStruct> Sff::keptRecord() const {
    // Copies the record inside updateAttributes, under the same lock that guards its writes,
    // because Diag calls this from another object. The const_cast is needed only to reach that
    // lock; nothing is changed.
    return const_cast<Sff*>(this)->updateAttributes([this](Value&) { return kept_; });
}

Value Sff::getAllInfo(const CallArgs& items) { return getDynamicInfo(items); }

Value Sff::getDynamicInfo(const CallArgs& items) { return dynamicInfo(callArg(items, 0)).toValue(); }

void Sff::resetRecord() {
    // The bag and kept_ are cleared in one update, so keptRecord cannot hand out the old record
    // once the bag has been reset.
    updateAttributes([this](Value& bag) {
        kelo::Sff::reset(bag);
        kept_.reset();
    });
    portInfo_.reset();
    drvSupportSff_ = nullptr;
    linkUp_ = false;
}

ResultPair Sff::markAbsent(const std::string& message) {
    // The reset comes first so that the false written next stands whatever the reset puts in the
    // bag. The code 0 returned here makes dynamicInfo stop after checkNicAndSffStatus.
    resetRecord();
    setAttribute(IS_SFF_EXIST, false);
    logger().debug("%s", message);
    return {0, message};
}

void Sff::fillFromCache(const Value& dict) {
    updateAttributes([&dict](Value& bag) {
        // Names unknown to the bag are skipped, and the diagnostic block is left out because Diag
        // reads it from the cache itself.
        for (const auto& [name, value] : dict.items())
            if (bag.contains(name) && name != SFF_DIAGNOSTIC_INFO) bag[name] = value;
    });
}

ResultPair Sff::connectXPath(const std::string& id) {
    if (!isConnectXPort(id)) return NOT_A_CX;
    if (!CXRoCESff::isMLXToolPresent()) {
        resetRecord();
        return NO_MLX_TOOL;
    }
    const auto nic = nicObject(id);
    if (!nic) return CXRoCESff::resourceNotExist();
    const Value cached = CXRoCESff::getSffCacheInfo(id);
    // An empty cache entry means the module has not been read yet, or that its entry was dropped
    // below, so a full read is made first.
    if (cached.empty()) {
        const ResultPair r = CXRoCESff::setSffInfo(id, nic);
        if (r.code == 404) return CXRoCESff::resourceNotExist();
        if (r.code != 200) {
            // A failed read other than 404 is answered with code 200 and the failure text. Only
            // the no-cable text marks the module as absent; after other failures the attribute
            // keeps what the reset gave it.
            resetRecord();
            if (text::contains(r.message(), CXRoCESff::NO_CABLE)) setAttribute(IS_SFF_EXIST, false);
            return {200, r.message()};
        }
        fillFromCache(r.data);
        return {200, ""};
    }
    const Value type = cached.value(std::string(SffAttr::TYPE), Value());
    // This path keeps only CMIS types. For another type the port's judgement entry and its cached
    // record are both dropped, so the next request judges the port afresh instead of meeting the
    // same stale record.
    if (type != Value("QSFP_CMIS") && type != Value("OSFP")) {
        JudgeCXNic::clearCXRoCESffInfoFailedNicItem(portBdf(id));
        CXRoCESff::setSffCacheInfo(id, Value::object());
        resetRecord();
        logger().info("The module of %s is not a CMIS module (%s); it is judged again.", id, toDisplayText(type));
        return {200, ""};
    }
    fillFromCache(cached);
    CXRoCESff().getDynamicInfo(Value(id), nic);
    return {200, ""};
}

ResultPair Sff::checkNicAndSffStatus(const std::shared_ptr<Nic>& nic) {
    // The codes steer dynamicInfo: 404 for a missing or virtual port and 0 for a port with nothing
    // to read both end the request, while 200 lets the module read go on.
    if (!nic || nic->textAttribute("PortType") == std::string(kelo::Nic::PORT_TYPE_VIRTUAL))
        return CXRoCESff::resourceNotExist();
    const auto name = nic->textAttribute("NICName");
    if (name && !name->empty() && nic->textAttribute("PortType") == std::string(kelo::Nic::PORT_TYPE_PHYSICAL)) {
        setAttribute(std::string(SffAttr::NIC_NAME), *name);
        setAttribute(std::string(SffAttr::DRIVER_NAME), nic->attribute("DriverName"));
    } else {
        resetRecord();
        return {0, "OK, no nic name."};
    }
    linkUp_ = nic->textAttribute("LinkStatus") == std::string(kelo::Nic::nicLinkUp);
    // With the link down, a module already found absent is not looked for again. A down port
    // without that earlier finding is still read, since a module can sit in a port that has no
    // link.
    if (!linkUp_ && attribute(IS_SFF_EXIST) == Value(false)) return markAbsent("The resource does not exist.");
    if (isTrue(nic->attribute("IsNoSffPhyInterface")) || !isTrue(nic->attribute("IsSupportSff")))
        return markAbsent("The resource does not exist.");
    // Kept for getSffStaticInfo, which compares the port's supported speeds with the module's.
    portInfo_ = nic->getNicPortInfo();
    drvSupportSff_ = nic->getNicDrvSupporSff();
    if (!isTrue(drvSupportSff_))
        return markAbsent(textAttribute(std::string(SffAttr::DRIVER_NAME)).value_or("None") +
                          " not support get sff data");
    const Value type = nic->getSffType();
    if (!getSffTypeMatch(type)) {
        resetRecord();
        // Written after the reset, so an unreadable type still shows in the attributes.
        setAttribute(std::string(SffAttr::TYPE), type);
        return {0, toDisplayText(type) + " type not match"};
    }
    setAttribute(std::string(SffAttr::TYPE), type);
    setAttribute(std::string(SffAttr::TYPE_MATCH), true);
    return {200, "check progress OK"};
}

SffInfoResult Sff::readModule(const std::shared_ptr<Nic>& nic, bool withHints) {
    // These ports are read by their BDF and take neither hints nor a type.
    if (nic->isCorvet())
        return SffCLib::libCorvetSffGetInfo(BoreaCorvet::getCorvetInfoByBdf(nic->textAttribute("BDF").value_or("")));
    // The hints are a local copy of the kept record and the library gets a pointer to it, so the
    // copy has to live until the call returns.
    const std::optional<SffInfoStruct> hints = withHints ? keptRecord() : std::nullopt;
    const Value type = attribute(std::string(SffAttr::TYPE));
    return SffCLib::libOpticModGetInfo(
        textAttribute(std::string(SffAttr::NIC_NAME)).value_or(""),
        textAttribute(std::string(SffAttr::DRIVER_NAME)).value_or("ixgbe"), hints ? &*hints : nullptr,
        type.is_string() ? std::optional<std::string>(type.get<std::string>()) : std::nullopt);
}

ResultPair Sff::dynamicInfo(const Value& portId) {
    const auto id = portIdOf(portId);
    if (!id) return CXRoCESff::resourceNotExist();
    pause(READ_PAUSE);
    // Any answer but NOT_A_CX is final, including a missing tool or a missing port.
    if (const ResultPair cx = connectXPath(*id); cx != NOT_A_CX) return cx;

    const auto nic = nicObject(*id);
    if (const ResultPair checked = checkNicAndSffStatus(nic); checked.code == 0 || checked.code == 404) return checked;

    const auto failed = [this](int code) {
        // Appended piece by piece: a literal + a temporary string draws a
        // false -Wrestrict from GCC 12 at -O3.
        std::string text = "[";
        text += textAttribute(std::string(SffAttr::NIC_NAME)).value_or("");
        text += ':';
        text += textAttribute(std::string(SffAttr::DRIVER_NAME)).value_or("None");
        text += "] libOpticModGetSn failed, result:";
        text += std::to_string(code);
        text += '.';
        return markAbsent(text);
    };
    // The first read passes the kept record as hints, on the assumption that the same module is
    // still in the port; the serial number check below tests that.
    SffInfoResult read = readModule(nic, true);
    if (read.code != 0 || !read.info) return failed(read.code);
    const auto serial = SffCLib::fieldText(read.info->serial_number);
    if (!serial) return markAbsent("SN is empty.");
    setAttribute(IS_SFF_EXIST, true);

    const Value held = attribute(std::string(SffAttr::SERIAL_NUMBER));
    // With an unchanged serial number the static attributes stay as they are. With a new one they
    // are rebuilt, and if an older serial was held the module is read a second time without hints.
    // A null held serial means no module was on record, so the first read is used as it is.
    if (held != Value(*serial)) {
        if (!held.is_null()) {
            // Another module sits in the port: the old hints would mislead.
            updateAttributes([this](Value& bag) {
                kept_.reset();
                bag[SFF_DIAGNOSTIC_INFO] = nullptr;
            });
            read = readModule(nic, false);
            if (read.code != 0 || !read.info) return failed(read.code);
        }
        getSffStaticInfo(*read.info);
    }
    // Bound after the possible second read, so it refers to the record of the module now in the
    // port.
    const SffInfoStruct& record = *read.info;
    updateAttributes([this, &record](Value& bag) {
        // The first record is kept whole. Later reads replace only the current values, the serial
        // number and the status fields, so the thresholds Diag shows remain those of the first
        // read until kept_ is cleared.
        if (!kept_) {
            kept_ = record;
        } else {
            kept_->sff_diag_curr = record.sff_diag_curr;
            std::memcpy(kept_->serial_number, record.serial_number, sizeof record.serial_number);
            kept_->support_flag = record.support_flag;
            std::memcpy(kept_->sff_diag_status, record.sff_diag_status, sizeof record.sff_diag_status);
        }
        bag.erase(SFF_DIAGNOSTIC_INFO);
    });

    Value status;
    // A module without status support gets null, which differs from the empty list given when
    // support exists but the channel count is 0 or unknown.
    if (record.support_flag != 0) {
        status = Value::array();
        const Value channels = attribute(std::string(SffAttr::CHANNEL_NUM));
        const int64_t count = channels.is_number_integer() ? channels.get<int64_t>() : 0;
        // The second bound keeps the index inside the record's fixed array whatever channel count
        // the module reports. A status of 18 is shown as "0x12".
        for (int64_t i = 0; i < count && i < static_cast<int64_t>(SFF_MAX_CHAANEL_NUM); ++i) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%x", record.sff_diag_status[i]);
            status.push_back(text);
        }
    }
    setAttribute(std::string(SffAttr::DIAGNOSTIC_STATUS), status);
    return {200, ""};
}

void Sff::getSffStaticInfo(const SffInfoStruct& record) {
    const Value type = attribute(std::string(SffAttr::TYPE));
    const auto medium = SffCLib::fieldText(record.medium_mode);
    std::string transceiver;
    // Each failure to name the transceiver is thrown to the one handler below, which leaves the
    // text empty; the other fields are still filled in.
    try {
        const auto text = SffCLib::fieldText(record.transceive_type);
        if (!text) throw std::runtime_error("no transceiver text");
        // QSFP types whose text is unknown are named from the extended code and the speed instead.
        if (*text == "UNKNOWN;" && type.is_string() && text::contains(type.get<std::string>(), "QSFP")) {
            const auto name = qsfpTransceiverName(record.extern_code, record.speed);
            if (!name) throw std::runtime_error("code not in the compliance table");
            transceiver = *name;
        } else {
            // Trailing semicolons are cut so that the split below does not end in an empty part:
            // "10GBASE-SR;" becomes "10GBASE-SR". An empty part fits no rule and would end the
            // speed check early.
            transceiver = *text;
            while (!transceiver.empty() && transceiver.back() == ';') transceiver.pop_back();
        }
    } catch (const std::exception& e) {
        logger().info("Get sff transceiver type failed: %s", e.what());
        transceiver.clear();
    }
    updateAttributes([&](Value& bag) {
        bag[std::string(SffAttr::CHANNEL_NUM)] = record.channel_number;
        bag[std::string(SffAttr::VENDOR_NAME)] = textOrNull(SffCLib::fieldText(record.vendor_name));
        bag[std::string(SffAttr::PART_NUMBER)] = textOrNull(SffCLib::fieldText(record.part_number));
        bag[std::string(SffAttr::SERIAL_NUMBER)] = textOrNull(SffCLib::fieldText(record.serial_number));
        bag[std::string(SffAttr::MANUFACTURE_DATE)] = textOrNull(SffCLib::fieldText(record.manufacture_date));
        bag[std::string(SffAttr::MEDIUM_MODE)] = textOrNull(medium);
        // Copper carries no light, so it has no wavelength to show.
        bag[std::string(SffAttr::WAVE_LENGTH)] =
            medium == std::string("COPPER") ? Value("N/A") : textOrNull(SffCLib::fieldText(record.wavelength));
        bag[std::string(SffAttr::ITEM)] = textOrNull(SffCLib::fieldText(record.sff_item));
        bag[std::string(SffAttr::TRANSCEIVER_TYPE)] = transceiver;
        // Starts as an empty list, which is what remains when the module has no transceiver type.
        bag[std::string(SffAttr::SPEED)] = Value::array();
    });
    if (transceiver.empty()) {
        logger().debug("The module has no transceiver type.");
        return;
    }

    std::vector<std::string> speeds;
    for (const std::string& part : text::split(transceiver, ";")) {
        const std::string item = text::strip(part);
        // The first matching prefix gives the speed: "4X10GBASE-SR" becomes "40000M" and
        // "1000BASE-SX" becomes "1000M". No prefix here begins another, so their order does not
        // matter; a new rule that breaks this has to stand before the shorter one.
        static const std::array<std::pair<std::string_view, std::string_view>, 9> rules{{{"200G", "200000M"},
                                                                                         {"100G", "100000M"},
                                                                                         {"40G", "40000M"},
                                                                                         {"4X10G", "40000M"},
                                                                                         {"10G", "10000M"},
                                                                                         {"25G", "25000M"},
                                                                                         {"1000BASE", "1000M"},
                                                                                         {"100BASE", "100M"},
                                                                                         {"BASE", "1M"}}};
        const auto rule = std::find_if(rules.begin(), rules.end(),
                                       [&item](const auto& r) { return text::startsWith(item, r.first); });
        if (rule == rules.end()) {
            // One part without a rule ends the check: the speeds found so far are stored and no
            // match verdict is written. For "10GBASE-SR;OTHER" the list is just "10000M".
            setAttribute(std::string(SffAttr::SPEED), Value(speeds));
            return;
        }
        speeds.emplace_back(rule->second);
    }
    const uint32_t supported = portInfo_ ? portInfo_->support_speed : 0;
    // Without port information or capability bits there is nothing to compare, so the list is
    // stored as found, duplicates included, and the verdict is left alone.
    if (supported == 0) {
        setAttribute(std::string(SffAttr::SPEED), Value(speeds));
        return;
    }
    // The set removes duplicates and sorts as text, not by size: "1000M" and "10000M" come out as
    // "10000M", "1000M".
    const std::set<std::string> unique(speeds.begin(), speeds.end());
    speeds.assign(unique.begin(), unique.end());
    setAttribute(std::string(SffAttr::SPEED), Value(speeds));
    for (size_t bit = 0; bit < PORT_SPEEDS.size(); ++bit) {
        // Bit n of the port's mask belongs to entry n of PORT_SPEEDS, so a mask of 0x10 means
        // "10000M". One common speed is enough for a match; "1M" from the bare BASE rule is not in
        // that table and cannot match.
        if ((supported & (1u << bit)) != 0 && unique.count(std::string(PORT_SPEEDS[bit])) != 0) {
            setAttribute(std::string(SffAttr::SPEED_MATCH), true);
            return;
        }
    }
    setAttribute(std::string(SffAttr::SPEED_MATCH), false);
    logger().info(
        "Kelo cannot find any speed item can match sff's speed, sff's "
        "speed item list is %s",
        toPrintedText(Value(speeds)));
}

// ---------------------------------------------------------------------------------------
// Diag

Diag::Diag() {
    // As in Sff, the names set here decide which cached diagnostic values connectXPath takes over.
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Diag::initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void Diag::registerClass() {
    CollectorFactory::add<Diag>(std::string(CLASS_PATH), {{"getAllInfo", &Diag::getAllInfo}});
}

Value Diag::getAllInfo(const CallArgs& items) { return diagInfo(callArg(items, 0)).toValue(); }

void Diag::resetRecord() {
    updateAttributes([](Value& bag) { kelo::Diag::reset(bag); });
}

ResultPair Diag::connectXPath(const Value& portId) {
    const auto id = portIdOf(portId);
    // An unusable id is passed on as not a CX port, and diagInfo then answers it as not existing.
    if (!id) return NOT_A_CX;
    if (!isConnectXPort(*id)) return NOT_A_CX;
    if (!CXRoCESff::isMLXToolPresent()) {
        resetRecord();
        return NO_MLX_TOOL;
    }
    const auto nic = nicObject(*id);
    const Value cached = CXRoCESff::getSffCacheInfo(*id);
    // Unlike Sff, this does not fill an empty cache: until an Sff request has stored a record for
    // the port, the answer is not existing.
    if (!nic || cached.empty()) return CXRoCESff::resourceNotExist();
    const Value exist = cached.value(IS_SFF_EXIST, Value());
    setAttribute(IS_SFF_EXIST, exist);
    // Anything but true, null included, counts as absent, and the attribute is then set to a plain
    // false after the reset.
    if (!isTrue(exist)) {
        resetRecord();
        setAttribute(IS_SFF_EXIST, false);
        return {200, "OK, no parent resource."};
    }
    setAttribute(std::string(SffAttr::CHANNEL_NUM), cached.value(std::string(SffAttr::CHANNEL_NUM), Value()));
    setAttribute(std::string(SffAttr::NIC_NAME), cached.value(std::string(SffAttr::NIC_NAME), Value()));
    const Value info = cached.value(std::string(SffAttr::DIAGNOSTIC_INFO), Value());
    // The channel count and interface name set above stay in place even when there are no values
    // to add.
    if (!info.is_object()) return {200, "OK, no diagnostic information."};
    updateAttributes([&info](Value& bag) {
        for (const auto& [name, value] : info.items())
            if (bag.contains(name)) bag[name] = value;
    });
    CXRoCESff().getDynamicInfo(Value(*id), nic);
    return {200, "OK"};
}

ResultPair Diag::diagInfo(const Value& portId) {
    if (const ResultPair cx = connectXPath(portId); cx != NOT_A_CX) return cx;
    const auto id = portIdOf(portId);
    if (!id) return CXRoCESff::resourceNotExist();
    pause(READ_PAUSE);
    const auto parent = std::dynamic_pointer_cast<Sff>(Sff::liveObject(Sff::MODEL, *id));
    if (!parent) {
        resetRecord();
        return CXRoCESff::resourceNotExist();
    }
    // One copy of the parent's bag and record, each taken under its lock.
    const Value bag = parent->attributes();
    const Value exist = bag.value(IS_SFF_EXIST, Value());
    if (!isTrue(exist)) {
        setAttribute(IS_SFF_EXIST, false);
        resetRecord();
        return {0, "The resource does not exist."};
    }
    setAttribute(IS_SFF_EXIST, exist);
    const Value name = bag.value(std::string(SffAttr::NIC_NAME), Value());
    const Value driver = bag.value(std::string(SffAttr::DRIVER_NAME), Value());
    const Value channels = bag.value(std::string(SffAttr::CHANNEL_NUM), Value());
    // Name, driver and channel count are needed together; with one of them missing, the older
    // values are cleared rather than shown beside incomplete data.
    if (name.is_null() || driver.is_null() || channels.is_null()) {
        resetRecord();
        return {0, "OK, parent resource information is incomplete."};
    }
    setAttribute(std::string(SffAttr::NIC_NAME), name);
    setAttribute(std::string(SffAttr::DRIVER_NAME), driver);
    setAttribute(std::string(SffAttr::CHANNEL_NUM), channels);
    const std::optional<SffInfoStruct> record = parent->keptRecord();
    // The bag and the record are copied in two steps, so the parent may have been reset in
    // between; the record can be gone although the bag showed a module.
    if (!record) return {1, "cannot get sff diagnostic info."};

    // The count is limited to the size of the record's per-channel arrays, which fillFromRecord
    // indexes with it. A non-integer count becomes 0 and gives empty lists.
    const int64_t count = std::min<int64_t>(channels.is_number_integer() ? channels.get<int64_t>() : 0,
                                            static_cast<int64_t>(SFF_MAX_CHAANEL_NUM));
    // All values are written in a single update, so a reader does not see new readings beside old
    // thresholds.
    updateAttributes([&record, count](Value& out) { fillFromRecord(out, *record, count); });
    return {200, ""};
}

void Diag::fillFromRecord(Value& out, const SffInfoStruct& record, int64_t channels) {
    const SffDiagValueStr& curr = record.sff_diag_curr;
    // Current values and thresholds have separate support flags, so a module may show one group
    // while the other is set to none.
    if (curr.support_flag == 0) {
        kelo::Diag::setDiagValueNone(out);
    } else {
        const auto list = [channels](const double* values) {
            Value l = Value::array();
            for (int64_t i = 0; i < channels; ++i) l.push_back(round2(values[i]));
            return l;
        };
        // Temperature and voltage are single values for the module, taken from element 0; bias and
        // power are lists with one entry per channel.
        out[std::string(SffAttr::TEMP_CURRENT_CELSIUS)] = round2(curr.temp[0]);
        out[std::string(SffAttr::VCC_CURRENT_VOLTS)] = round2(curr.vcc[0]);
        out[std::string(SffAttr::TX_BIAS_CURRENT_MILLIAMPERE)] = list(curr.tx_bias);
        out[std::string(SffAttr::TX_POWER_CURRENT_MILLIWATT)] = list(curr.tx_power);
        out[std::string(SffAttr::RX_POWER_CURRENT_MILLIWATT)] = list(curr.rx_power);
    }
    const SffDiagThresStr& thres = record.sff_diag_thres;
    if (thres.support_flag == 0) {
        kelo::Diag::setDiagThresNone(out);
    } else {
        // The order has to match the rows of thresholdKeys, since value and key are paired by
        // position alone: row 0 is temperature, row 4 receive power. Moving an entry would store
        // its thresholds under another quantity's names.
        const std::array<const double*, 5> quantities{thres.temp_threshold, thres.vcc_threshold,
                                                      thres.tx_bias_threshold, thres.tx_power_threshold,
                                                      thres.rx_power_threshold};
        for (size_t q = 0; q < quantities.size(); ++q)
            for (size_t level = 0; level < SFF_DIAG_AW_TYPE; ++level)
                out[SffAttr::thresholdKeys()[q][level]] = round2(quantities[q][level]);
    }
}

}  // namespace kelo::Linux
