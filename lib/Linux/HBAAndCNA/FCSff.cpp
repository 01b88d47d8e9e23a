/*
 * Turns an FC port id into the attributes of the optical module in that port, and into its
 * diagnostics. FCSff finds the live port object, picks a reader by the port's driver name and gets
 * the module's bytes as hex text; SffCLib decodes the text into a record whose fields become
 * attributes. FCSffDiag then looks up the live FCSff under the same id and fills itself from that
 * object's attributes and kept record. The calls build on one another: the port is collected
 * first, then FCSff, then FCSffDiag.
 */
#include "lib/Linux/HBAAndCNA/FCSff.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HBAAndCNA/FCoE.h"
#include "lib/Linux/nic/Sff.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kelo::Linux {

namespace {

using Codes = BussinessErrorCode::FCSffErrorCode;

log::Logger& logger() { return log::commonLogger(); }

const std::string IS_SFF_EXIST(SffAttr::IS_SFF_EXIST);
const std::string NIC_NAME(SffAttr::NIC_NAME);
const std::string DRIVER_NAME(SffAttr::DRIVER_NAME);
const std::string CHANNEL_NUM(SffAttr::CHANNEL_NUM);

ResultPair notExist() { return {Codes::RET_RESOUCE_NOT_EXIST, std::string(Codes::RET_RESOUCE_NOT_EXIST_MSG)}; }

Value textOrNull(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// An empty string counts as no id, just like a null or a number, so both collectors answer "not
// exist" before any lookup.
std::optional<std::string> portIdOf(const Value& portId) {
    if (!portId.is_string() || portId.get_ref<const std::string&>().empty()) return std::nullopt;
    return portId.get<std::string>();
}

// A missing key, a null, a value of another type and an empty string all come back as none, so
// callers need one test.
std::optional<std::string> textOf(const Value& bag, const char* key) {
    const auto it = bag.find(key);
    if (it == bag.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// The FC host name as the port model writes it ("host" and digits): it
// becomes part of sysfs paths.
bool isHostName(const std::string& name) {
    // At least one digit has to follow the prefix: "host12" passes, "host" alone fails on its
    // length and "host1/x" on the character search.
    return name.size() > 4 && name.rfind("host", 0) == 0 &&
           name.find_first_not_of("0123456789", 4) == std::string::npos;
}

}  // namespace

// ----------------------------------------------------------------------------------------
// FCSff

FCSff::FCSff() {
    // Copies name by name instead of replacing the bag, so attributes that the base class holds
    // under other names survive.
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Sff::initialAttributes();
        for (const auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void FCSff::registerClass() {
    CollectorFactory::add<FCSff>(std::string(CLASS_PATH),
                                 {{"getAllInfo", &FCSff::getAllInfo}, {"getDynamicInfo", &FCSff::getDynamicInfo}});
}

// There is no separate full collection: dynamicInfo decides by the serial number whether the
// static fields need writing again.
Value FCSff::getAllInfo(const CallArgs& items) { return getDynamicInfo(items); }

Value FCSff::getDynamicInfo(const CallArgs& items) { return dynamicInfo(callArg(items, 0)).toValue(); }

std::optional<SffInfoStruct> FCSff::keptRecord() const {
    // The cast lets a const method go through updateAttributes, whose lock guards kept_; the
    // lambda changes nothing and returns a copy.
    return const_cast<FCSff*>(this)->updateAttributes([this](Value&) { return kept_; });
}

void FCSff::resetRecord() {
    // The attributes and the record go in one update, so a reader under the lock cannot find the
    // module absent and its record still there.
    updateAttributes([this](Value& bag) {
        kelo::Sff::reset(bag);
        bag[IS_SFF_EXIST] = false;
        kept_.reset();
    });
}

void FCSff::swapRange(std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    // A dump that ends inside or right at the end of the range keeps it as it is.
    if (bytes.empty() || offset + count >= bytes.size()) return;
    // Swaps neighbours two by two: offset 352 and count 10 exchange 352 with 353 and so on up to
    // 360 with 361. An odd count would leave its last byte in place.
    for (size_t i = offset; i + 1 < offset + count; i += 2) std::swap(bytes[i], bytes[i + 1]);
}

std::vector<uint8_t> FCSff::emulexBytes(const std::string& output) {
    // A pair counts only after a blank, so one at the very start of a line is skipped: "00: 03 04"
    // gives 03 and 04. Upper-case digits do not match.
    static const Regex pair(" ([0-9a-f]{2})");
    std::vector<uint8_t> bytes;
    for (const std::string& line : text::lines(output))
        for (const auto& match : pair.findAll(line))
            bytes.push_back(static_cast<uint8_t>(std::stoul(match.group(line, 1), nullptr, 16)));
    // The ranges are offsets into the whole dump, so swapping has to wait until the bytes of all
    // lines are gathered. With offset 60 and length 2 the dump needs at least 63 bytes for the
    // swap to happen.
    swapRange(bytes, waveLenAddr, waveLenAddrLen);
    swapRange(bytes, threValAddr, threValAddrLen);
    swapRange(bytes, curValAddr, curValAddrLen);
    return bytes;
}

std::string FCSff::qlogicText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    // Two digits, the blank and the terminating zero.
    char pair[4];
    for (const char byte : bytes) {
        // Without the cast a byte such as 0xff would be sign-extended where char is signed and
        // would print as more than two digits.
        std::snprintf(pair, sizeof pair, "%02x ", static_cast<unsigned char>(byte));
        out += pair;
    }
    return out;
}

// Asks the tool for the port by its WWPN and rewrites the answer as two-digit bytes joined by
// blanks. A port whose WWPN is not known yet, a failed call and an answer without bytes all give
// none, which dynamicInfo handles in one place.
std::optional<FCInfo> FCSff::getEmulexInfo(const Value& port) {
    const auto wwn = port.find("WWN");
    const auto wwpn = wwn != port.end() && wwn->is_object() ? textOf(*wwn, "WWPN") : std::nullopt;
    if (!wwpn) return std::nullopt;
    const ResultPair ran = execCommand({std::string(HBA_TOOL), "GetXcvrData", *wwpn, "2"});
    if (ran.code != 0 || !ran.data.is_string()) {
        logger().debug("Get sff data by %s failed: %s.", HBA_TOOL, ran.toValue());
        return std::nullopt;
    }
    std::string hex;
    // A parsing error is logged and ends as none, so it cannot break off the collection.
    try {
        for (const uint8_t byte : emulexBytes(ran.data.get<std::string>())) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            if (!hex.empty()) hex += ' ';
            hex += pair;
        }
    } catch (const std::exception&) {
        logger().exception("Parse the sff data of %s failed.", HBA_TOOL);
        return std::nullopt;
    }
    if (hex.empty()) return std::nullopt;
    return FCInfo{textOf(port, "DriverName").value_or(""), textOf(port, "PortName").value_or(""), hex};
}

std::optional<FCInfo> FCSff::getQLogicInfo(const Value& port) {
    const auto bdf = textOf(port, "BDF");
    const auto host = textOf(port, "PortName");
    // Both values become parts of a sysfs path, so their form is checked before the path is put
    // together.
    if (!bdf || !host || !isPciAddress(*bdf) || !isHostName(*host)) return std::nullopt;
    const std::string hostPath = std::string(localPciPathPre) + *bdf + "/" + *host + "/sfp";
    // The HostPaths helpers take hostPath as it is, while the stream needs the mapped path.
    const std::string file = HostPaths::path(hostPath);
    if (!HostPaths::exists(hostPath)) {
        logger().debug("File does not exist.");
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        logger().debug("File cannot be read.");
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        logger().debug("File cannot be read.");
        return std::nullopt;
    }
    const std::string text = qlogicText(bytes.str());
    // An empty file opens and reads without a bad bit, so this test is what turns it into none.
    if (text.empty()) return std::nullopt;
    return FCInfo{textOf(port, "DriverName").value_or(""), *host, text};
}

void FCSff::setBasicInfo(const SffInfoStruct& record) {
    auto transceiver = SffCLib::fieldText(record.transceive_type);
    if (transceiver) {
        while (!transceiver->empty() && transceiver->back() == ';') transceiver->pop_back();
        // Trailing separators are cut first: "16GFC;8GFC;" becomes "16GFC;8GFC", and a text of
        // nothing but ";" becomes null.
        if (transceiver->empty()) transceiver.reset();
    }
    updateAttributes([&](Value& bag) {
        bag[std::string(SffAttr::VENDOR_NAME)] = textOrNull(SffCLib::fieldText(record.vendor_name));
        bag[std::string(SffAttr::PART_NUMBER)] = textOrNull(SffCLib::fieldText(record.part_number));
        bag[std::string(SffAttr::SERIAL_NUMBER)] = textOrNull(SffCLib::fieldText(record.serial_number));
        bag[std::string(SffAttr::MANUFACTURE_DATE)] = textOrNull(SffCLib::fieldText(record.manufacture_date));
        bag[std::string(SffAttr::TRANSCEIVER_TYPE)] = textOrNull(transceiver);
        bag[std::string(SffAttr::WAVE_LENGTH)] = textOrNull(SffCLib::fieldText(record.wavelength));
        bag[std::string(SffAttr::MEDIUM_MODE)] = textOrNull(SffCLib::fieldText(record.medium_mode));
    });
}

// Matches the start of each part, so "16GFC" is not taken for 8G. A part must be longer than the
// speed name: a bare "16G" gives nothing. The order of the text is kept, and a null type gives an
// empty list.
std::vector<std::string> FCSff::speedsOf(const Value& transceiverType) {
    std::vector<std::string> speeds;
    if (!transceiverType.is_string()) return speeds;
    for (const std::string& part : text::split(transceiverType.get<std::string>(), ";")) {
        const std::string item = text::strip(part);
        for (const char* speed : {"8G", "16G", "32G", "64G", "128G", "256G"}) {
            const std::string_view s(speed);
            if (item.size() > s.size() && item.compare(0, s.size(), s) == 0) speeds.emplace_back(speed);
        }
    }
    return speeds;
}

void FCSff::setStaticInfo() {
    // Reads the attribute that setBasicInfo writes, so setBasicInfo has to run first.
    const auto speeds = speedsOf(attribute(std::string(SffAttr::TRANSCEIVER_TYPE)));
    Value list = Value::array();
    for (const std::string& s : speeds) list.push_back(s);
    setAttribute(std::string(SffAttr::SPEED), list);
    // The empty list has been published by now; without a speed there is nothing to compare, and
    // SPEED_MATCH is left alone.
    if (speeds.empty()) return;
    std::vector<std::string> supported;
    const auto host = textAttribute(NIC_NAME);
    const auto content = host && isHostName(*host)
                             ? getFileContent(HostPaths::path(std::string(sysPath) + *host + "/supported_speeds"))
                             : std::nullopt;
    if (!content) logger().debug("Fail to read the supported speeds of %s.", host.value_or("None"));
    // Takes the bare numbers from the file: "8 Gbit, 16 Gbit" becomes 8G and 16G, the form
    // speedsOf uses.
    static const Regex digits("[0-9]+");
    if (content)
        for (const auto& match : digits.findAll(*content)) supported.push_back(match.group(*content) + "G");
    // One common speed is enough for a match. When the file could not be read, supported is empty
    // and the result is false.
    bool match = false;
    for (const std::string& s : supported) match = match || std::find(speeds.begin(), speeds.end(), s) != speeds.end();
    setAttribute(std::string(SffAttr::SPEED_MATCH), match);
}

// Runs one refresh from port to attributes. Many outcomes without module data still return RET_OK
// and tell the reason in the message, so callers cannot go by the code alone.
ResultPair FCSff::dynamicInfo(const Value& portId) {
    const auto id = portIdOf(portId);
    if (!id) return notExist();
    // The object kept under "FC" is of a class derived from FCoE, so the cast to the base fits; a
    // missing object or another type gives null.
    const auto fc = std::dynamic_pointer_cast<FCoE>(kelo::Linux::Sff::liveObject("FC", *id));
    if (!fc) return notExist();
    // One copy of the port's attributes serves the whole run, so a refresh of the port meanwhile
    // cannot mix old and new values.
    const Value port = fc->attributes();
    const auto host = textOf(port, "PortName");
    const auto driver = textOf(port, "DriverName");
    // This is the state FCoE::initWithoutDriver leaves behind: a port without driver has neither
    // name.
    if (!host || !driver) {
        resetRecord();
        return notExist();
    }
    setAttribute(NIC_NAME, *host);
    setAttribute(DRIVER_NAME, *driver);
    online_ = port.value("LinkStatus", Value()) == Value("Online");
    // A module known to be absent is not looked for while the port is down.
    if (!online_ && attribute(IS_SFF_EXIST) == Value(false)) {
        // Only an exact false leads here. A null, set below when the tool is missing, does not
        // count as absent, so that port is tried again.
        resetRecord();
        return {Codes::RET_OK, std::string(Codes::RET_RESOUCE_NOT_EXIST_MSG)};
    }
    std::optional<FCInfo> info;
    if (*driver == EMULEX_DRIVER)
        info = getEmulexInfo(port);
    else if (*driver == QLOGIC_DRIVER)
        info = getQLogicInfo(port);
    else
        logger().info("%s does not support getting sff information.", *driver);
    if (!info) {
        resetRecord();
        if (*driver == EMULEX_DRIVER && !CommandManage::resolveProgram(std::string(HBA_TOOL))) {
            // Null means unknown, not absent, because without the tool nobody looked. It has to
            // follow resetRecord, which writes false; FCSffDiag passes the null on.
            setAttribute(IS_SFF_EXIST, nullptr);
            logger().debug("No hbacmd tool.");
        }
        return {Codes::RET_OK, std::string(Codes::RET_GET_FC_INFO_MSG)};
    }
    const SffInfoResult read = SffCLib::libFCSffGetInfo(info);
    // A decoder error goes into the message with its code, and the record kept from an earlier
    // read stays.
    if (read.code != 0 || !read.info)
        return {Codes::RET_OK, kelo::format("[%s:%s] %s%d.", *host, *driver, Codes::RET_GET_SFF_INFO_MSG, read.code)};
    const SffInfoStruct& record = *read.info;
    setAttribute(std::string(SffAttr::TYPE), textOrNull(SffCLib::fieldText(record.dev_type)));
    setAttribute(std::string(SffAttr::TYPE_MATCH), true);
    // FCSffDiag treats a null channel count as an incomplete parent.
    setAttribute(CHANNEL_NUM, 1);
    const auto serial = SffCLib::fieldText(record.serial_number);
    // A module that reports no serial number is handled as absent.
    if (!serial) {
        resetRecord();
        return {Codes::RET_OK, std::string(Codes::RET_EMPTY_SN_MSG)};
    }
    setAttribute(IS_SFF_EXIST, true);
    // The serial number stands for the module: while it equals the one setBasicInfo stored, the
    // static fields are not written again.
    if (attribute(std::string(SffAttr::SERIAL_NUMBER)) != Value(*serial)) {
        setBasicInfo(record);
        setStaticInfo();
    }
    Value status;
    // Without diagnostic support the status stays null; otherwise it is a list of one text, so a
    // status byte of 31 gives ["0x1f"].
    if (record.support_flag != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", record.sff_diag_status[0]);
        status = Value::array({Value(text)});
    }
    // Record and status change together, so keptRecord cannot return a record from another read
    // than the status in the bag.
    updateAttributes([this, &record, &status](Value& bag) {
        kept_ = record;
        bag[std::string(SffAttr::DIAGNOSTIC_STATUS)] = status;
    });
    return {Codes::RET_OK, std::string(Codes::RET_OK_MSG)};
}

// ----------------------------------------------------------------------------------------
// FCSffDiag

FCSffDiag::FCSffDiag() {
    updateAttributes([](Value& bag) {
        const Value initial = kelo::Diag::initialAttributes();
        for (const auto& [name, value] : initial.items()) bag[name] = value;
    });
}

void FCSffDiag::registerClass() {
    CollectorFactory::add<FCSffDiag>(std::string(CLASS_PATH), {{"getAllInfo", &FCSffDiag::getAllInfo}});
}

Value FCSffDiag::getAllInfo(const CallArgs& items) { return diagInfo(callArg(items, 0)).toValue(); }

void FCSffDiag::resetRecord() {
    updateAttributes([](Value& bag) {
        kelo::Diag::reset(bag);
        bag[IS_SFF_EXIST] = false;
    });
}

ResultPair FCSffDiag::diagInfo(const Value& portId) {
    const auto id = portIdOf(portId);
    if (!id) return notExist();
    const auto parent = std::dynamic_pointer_cast<FCSff>(kelo::Linux::Sff::liveObject(FCSff::MODEL, *id));
    if (!parent) {
        resetRecord();
        return notExist();
    }
    // Works on a copy of the parent's attributes, so the checks and the values taken below belong
    // together.
    const Value bag = parent->attributes();
    const Value exist = bag.value(IS_SFF_EXIST, Value());
    if (exist != Value(true)) {
        resetRecord();
        // The reset has just written false; this puts back what the parent says, which can be null
        // for unknown.
        setAttribute(IS_SFF_EXIST, exist);
        return {0, std::string(Codes::RET_RESOUCE_NOT_EXIST_MSG)};
    }
    setAttribute(IS_SFF_EXIST, exist);
    const Value name = bag.value(NIC_NAME, Value());
    const Value driver = bag.value(DRIVER_NAME, Value());
    const Value channels = bag.value(CHANNEL_NUM, Value());
    if (name.is_null() || driver.is_null() || channels.is_null()) {
        resetRecord();
        return {200, "OK, parent resource information is incomplete."};
    }
    setAttribute(NIC_NAME, name);
    setAttribute(DRIVER_NAME, driver);
    setAttribute(CHANNEL_NUM, channels);
    const std::optional<SffInfoStruct> record = parent->keptRecord();
    // The record is fetched after the attribute copy, so the parent may have been reset in between
    // and have none left.
    if (!record) return {400, "cannot get sff diagnostic info."};
    // The 1 is the same channel number that FCSff publishes.
    updateAttributes([&record](Value& out) { kelo::Linux::Diag::fillFromRecord(out, *record, 1); });
    return {200, ""};
}

}  // namespace kelo::Linux
