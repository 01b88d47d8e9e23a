/*
 * Collects transceiver data for ConnectX ports by running mlxlink, mst and mlxcables, and caches
 * one JSON object per port id. getDynamicInfo is the entry for a refresh: it reads in the caller's
 * thread while the cache has nothing for the port, and in a background thread afterwards. It
 * returns only a status; the data is fetched with getSffCacheInfo. setSffInfo does the reading,
 * first identity and then diagnostics, and that order matters because the diagnostic step takes
 * its channel count from the identity step.
 */
#include "lib/Linux/nic/CXRoCESff.h"

#include "lib/Linux/nic/Nic.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/collector/RefreshThreads.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"
#include "lib/common/nic/SffCommon.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

namespace kelo::Linux {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Shared by callers and refresh threads. The lock is held just to copy, replace or clear entries,
// not while a tool runs.
struct Cache {
    std::mutex threadLock;
    std::map<std::string, Value> SffDict;
};

Cache& cache() {
    static Cache c;
    return c;
}

RefreshThreads& SffThreads() {
    static RefreshThreads threads("cxSffRefresh");
    return threads;
}

// Atomic because refresh threads may load the limit while a test stores another.
std::atomic<double>& toolTimeout() {
    static std::atomic<double> seconds{CXRoCESff::TOOL_TIMEOUT_SECONDS};
    return seconds;
}

// Loads the limit anew for each command, so a changed value applies from the next command on.
CommandOptions toolOptions() {
    CommandOptions options;
    options.timeout = toolTimeout().load();
    return options;
}

// The member of an object, or an empty object when either is missing.
const Value& member(const Value& object, const std::string& name) {
    // Static, so that the returned reference stays valid. Otherwise the reference points into the
    // object passed in, which must outlive it.
    static const Value empty = Value::object();
    if (!object.is_object()) return empty;
    const auto it = object.find(name);
    return it == object.end() ? empty : *it;
}

bool hasMember(const Value& object, const std::string& name) { return object.is_object() && object.contains(name); }

// The sections below result.output; an empty object when a level is missing.
const Value& output(const Value& reply) { return member(member(reply, "result"), "output"); }

// Numbers are turned into text, while booleans, null, arrays and objects count as absent.
std::optional<std::string> fieldText(const Value& section, const std::string& name) {
    if (!hasMember(section, name)) return std::nullopt;
    const Value& v = section.at(name);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return toDisplayText(v);
    return std::nullopt;
}

Value textOrNull(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Returns a copy, and an empty array when "values" is missing or is no array, so callers can loop
// without checking.
Value valuesOf(const Value& entry) {
    const Value& values = member(entry, "values");
    return values.is_array() ? values : Value::array();
}

std::optional<std::string> firstValue(const Value& entry) {
    const Value values = valuesOf(entry);
    if (values.empty() || !values[0].is_string()) return std::nullopt;
    return values[0].get<std::string>();
}

Value readNumber(const Value& text) { return CommonMethods::getFloatValuefromStr(text); }
Value readPower(const Value& text) { return CommonMethods::convertdBmToMw(readNumber(text)); }

// Accepts the digits with or without the prefix: "0x1A" and "1A" both give 26. The result is not
// limited to 255, so code that makes characters of it checks the range itself.
std::optional<int64_t> hexByte(const std::string& text) {
    std::string digits = text;
    if (text::startsWith(digits, "0x") || text::startsWith(digits, "0X")) digits = digits.substr(2);
    if (digits.empty()) return std::nullopt;
    return text::toInt<int64_t>(digits, 16);
}

void setTransceiverDetails(Value& dict, const std::string& portId, const std::string& identifier,
                           const Value& moduleInfo) {
    // These defaults stand for module types that leave at the check below, so the four keys are
    // present either way.
    dict[std::string(SffAttr::TRANSCEIVER_TYPE)] = "";
    dict[std::string(SffAttr::MANUFACTURE_DATE)] = "";
    dict[std::string(SffAttr::MEDIUM_MODE)] = "";
    dict[std::string(SffAttr::SPEED)] = Value::array();
    if (!text::contains(identifier, "QSFP_CMIS") && !text::contains(identifier, "OSFP")) return;

    // Set only for these module types. For others the key stays missing, and setDiagnosticInfo
    // then produces an empty status list. The channel, medium and date calls each run mlxlink once
    // more, with its pause.
    dict[std::string(SffAttr::CHANNEL_NUM)] = CXRoCESff::cmisChannelNum(portId);
    const auto compliance = CXRoCESff::fieldText(moduleInfo, "Active Set Media Compliance Code");
    dict[std::string(SffAttr::TRANSCEIVER_TYPE)] = textOrNull(compliance);
    const Value speeds = CXRoCESff::complianceSpeed(compliance);
    // Overrides the result of setIdentity, but only towards true: a code without a speed leaves
    // the earlier match as it was.
    if (!speeds.empty()) dict[std::string(SffAttr::SPEED_MATCH)] = true;
    dict[std::string(SffAttr::SPEED)] = speeds;
    dict[std::string(SffAttr::MEDIUM_MODE)] = CXRoCESff::cmisMediumMode(portId);
    dict[std::string(SffAttr::MANUFACTURE_DATE)] = CXRoCESff::cmisManufactureDate(portId);
}

// The identity part of the show-module reply.
void setBasicInfo(Value& dict, const std::string& portId, const std::shared_ptr<Nic>& nic, const Value& reply) {
    // Stays null unless the port is physical and has a non-empty name.
    Value name;
    if (nic && nic->textAttribute("PortType") == std::string(kelo::Nic::PORT_TYPE_PHYSICAL)) {
        if (const auto n = nic->textAttribute("NICName"); n && !n->empty()) name = *n;
    }
    dict[std::string(SffAttr::NIC_NAME)] = name;

    const Value& out = output(reply);
    // Leaves IS_SFF_EXIST unset, which setSffInfo handles like an absent module.
    if (!hasMember(out, "Module Info") || !hasMember(out, "Operational Info")) return;
    const Value& moduleInfo = out.at("Module Info");
    const Value& operational = out.at("Operational Info");
    const Value& supportedInfo = member(out, "Supported Info");
    // The IB list is preferred when the reply holds both; with neither, setIdentity reports no
    // speed match.
    std::optional<Value> supported;
    if (hasMember(supportedInfo, std::string(CXRoCESff::IBEnableLinkSpeedStr)))
        supported = supportedInfo.at(std::string(CXRoCESff::IBEnableLinkSpeedStr));
    else if (hasMember(supportedInfo, std::string(CXRoCESff::RoceEnableLinkSpeedStr)))
        supported = supportedInfo.at(std::string(CXRoCESff::RoceEnableLinkSpeedStr));

    if (!CXRoCESff::setIdentity(dict, moduleInfo, operational, supported)) return;
    const std::string identifier = fieldText(moduleInfo, "Identifier").value_or("");

    // An item that cannot be read or fails its checksum only leaves the ITEM key out; the rest of
    // the data is still filled in.
    if (const auto codes =
            CXRoCESff::shortBdf(portId) ? CXRoCESff::getItemCodes(*CXRoCESff::shortBdf(portId)) : std::nullopt)
        dict[std::string(SffAttr::ITEM)] = CXRoCESff::itemText(*codes);

    setTransceiverDetails(dict, portId, identifier, moduleInfo);
}

// A command of the cable tools: no pause, the tools' time limit.
ResultPair runCableToolNow(const Command& cmd, const std::optional<Command>& piped = std::nullopt) {
    return BaseLibClass::execCommandWithPara(cmd, piped, false, {}, toolOptions());
}

}  // namespace

const ResultPair& CXRoCESff::resourceNotExist() {
    static const ResultPair pair(404, "The resource does not exist.");
    return pair;
}

const Value& CXRoCESff::outputSection(const Value& reply, const std::string& name) { return member(output(reply), name); }

// Without a section name, it is enough that result.output exists.
bool CXRoCESff::hasOutput(const Value& reply, const std::optional<std::string>& section) {
    if (!hasMember(reply, "result") || !hasMember(reply.at("result"), "output")) return false;
    return !section || hasMember(output(reply), *section);
}

std::optional<std::string> CXRoCESff::fieldText(const Value& section, const std::string& name) {
    // The qualified name is needed: a plain fieldText would find this member first and recurse
    // without end.
    return kelo::Linux::fieldText(section, name);
}

// The empty third argument is a slot that execCollectCmd fills with the address. Only a failed
// command gives nullopt; a reply without the section gives an empty object, whose bytes then read
// as missing.
std::optional<Value> CXRoCESff::readPage(const std::string& portId, const std::string& page, const std::string& offset,
                                         const std::string& length) {
    const ResultPair r = execCollectCmd(portId, {"mlxlink", "-d", "", "--cable", "--read", "--page", page, "--offset",
                                                 offset, "--length", length, "--json"});
    if (r.code != 200) return std::nullopt;
    return outputSection(r.data, "Cable Read Output");
}

// Looks up keys such as "page[0].Byte[88]". A missing or unreadable byte gives 0, the same as a
// real zero; pageByteText keeps a missing byte apart.
int64_t CXRoCESff::pageByte(const Value& read, int page, int at) {
    const auto byte = firstValue(member(read, "page[" + std::to_string(page) + "].Byte[" + std::to_string(at) + "]"));
    return hexByte(byte.value_or("0")).value_or(0);
}

std::optional<std::string> CXRoCESff::pageByteText(const Value& read, int page, int at) {
    return firstValue(member(read, "page[" + std::to_string(page) + "].Byte[" + std::to_string(at) + "]"));
}

// Only the identifier "N/A" means that no module is plugged in, and false then tells the caller to
// fill in nothing more. Other text fields that are missing become null.
bool CXRoCESff::setIdentity(Value& dict, const Value& moduleInfo, const Value& operational,
                            const std::optional<Value>& supported) {
    const std::string identifier = fieldText(moduleInfo, "Identifier").value_or("");
    if (identifier == "N/A") {
        dict[std::string(SffAttr::IS_SFF_EXIST)] = false;
        return false;
    }
    dict[std::string(SffAttr::IS_SFF_EXIST)] = true;
    dict[std::string(SffAttr::TYPE_MATCH)] = true;
    dict[std::string(SffAttr::TYPE)] = identifier;
    dict[std::string(SffAttr::SERIAL_NUMBER)] = textOrNull(fieldText(moduleInfo, "Vendor Serial Number"));
    dict[std::string(SffAttr::PART_NUMBER)] = textOrNull(fieldText(moduleInfo, "Vendor Part Number"));
    dict[std::string(SffAttr::VENDOR_NAME)] = textOrNull(fieldText(moduleInfo, "Vendor Name"));
    const auto wavelength = fieldText(moduleInfo, "Wavelength [nm]");
    // "N/A" is kept as it is, while "1310" becomes "1310nm".
    dict[std::string(SffAttr::WAVE_LENGTH)] =
        wavelength == std::string("N/A") ? std::string("N/A") : wavelength.value_or("") + "nm";

    std::string speedClass = fieldText(operational, "Speed").value_or("");
    // Keeps what follows the last dash, so "IB-NDR" is compared as "NDR"; text without a dash is
    // compared whole.
    if (const size_t dash = speedClass.rfind('-'); dash != std::string::npos) speedClass = speedClass.substr(dash + 1);
    bool match = false;
    // The speed has to equal one listed value exactly. Without a list the match stays false.
    if (supported)
        for (const Value& v : valuesOf(*supported))
            if (v.is_string() && v.get<std::string>() == speedClass) match = true;
    dict[std::string(SffAttr::SPEED_MATCH)] = match;
    return true;
}

int64_t CXRoCESff::cmisChannelNum(const std::string& portId) {
    const auto read = readPage(portId, "0", "88", "1");
    // Only the low four bits hold the count: 0x44 & 0x0F gives 4. A failed read gives 0, and so no
    // channels.
    return read ? pageByte(*read, 0, 88) & 0x0F : 0;
}

// Takes the first number directly followed by G and writes it in megabits: "400GBASE-DR4" gives
// "400000M". The list holds at most one speed and is empty when none is found.
Value CXRoCESff::complianceSpeed(const std::optional<std::string>& transceiverType) {
    Value speeds = Value::array();
    if (!transceiverType) return speeds;
    static const Regex gigabits(R"((\d+)G)");
    if (const auto m = gigabits.search(*transceiverType)) speeds.push_back(m->group(*transceiverType, 1) + "000M");
    return speeds;
}

Value CXRoCESff::cmisMediumMode(const std::string& portId) {
    const auto read = readPage(portId, "1", "132", "6");
    if (!read) return nullptr;
    const auto byte = pageByteText(*read, 1, 132);
    // Compares the raw text of the first byte. A missing byte counts like "0x00" and gives "MM",
    // whereas a failed read has already returned null above.
    return byte && *byte != "0x00" ? "SM" : "MM";
}

Value CXRoCESff::cmisManufactureDate(const std::string& portId) {
    const auto read = readPage(portId, "0", "182", "8");
    if (!read) return nullptr;
    // Both ends are included, so 182 to 189 covers the 8 bytes requested.
    return byteText(*read, 0, 182, 189);
}

// Joins the bytes as characters, 0x32 becoming '2'. Zero bytes, which include missing ones, and
// values above 255 are skipped, and surrounding blanks are stripped at the end.
std::string CXRoCESff::byteText(const Value& read, int page, int first, int last) {
    std::string textOut;
    for (int at = first; at <= last; ++at) {
        const int64_t value = pageByte(read, page, at);
        if (value > 0 && value < 256) textOut.push_back(static_cast<char>(value));
    }
    return text::strip(textOut);
}

bool CXRoCESff::isMLXToolPresent() { return CommandManage::resolveProgram("mlxlink").has_value(); }

// Drops everything up to the first underscore and then five characters, the PCI domain with its
// colon: "x_0000:3b:00.0" gives "3b:00.0". No underscore gives nullopt, but an address too short
// to cut gives an empty string.
std::optional<std::string> CXRoCESff::shortBdf(const std::string& portId) {
    const size_t underscore = portId.find('_');
    if (underscore == std::string::npos) return std::nullopt;
    const std::string bdf = portId.substr(underscore + 1);
    return bdf.size() > 5 ? bdf.substr(5) : std::string();
}

// Runs one mlxlink command for a port and parses its JSON. The code is 404 when the port id holds
// no address, 400 when the command or the parsing fails, and 200 with the parsed object.
ResultPair CXRoCESff::execCollectCmd(const std::string& portId, Command cmd) {
    const auto address = shortBdf(portId);
    if (!address) return {404, ""};
    // The address always goes to index 2, so a shorter command is padded before the write.
    if (cmd.size() < 3) cmd.resize(3);
    cmd[2] = *address;
    BaseLibClass::pause(BaseLibClass::READ_PAUSE);
    const ResultPair r = BaseLibClass::execCommandWithPara(cmd, std::nullopt, false, {}, toolOptions());
    // Empty output counts as a failure even with exit code 0, as there is nothing to parse.
    if (r.code != 0 || r.message().empty())
        return {400, "Failed to get sff info for '" + portId + "'. {" + toPrintedText(r.toValue()) + "}"};
    const ResultPair parsed = CommonMethods::checkJsonData(r.data);
    // Valid JSON that is not an object is refused too, because callers look up members by name.
    if (parsed.code != 0 || !parsed.data.is_object()) return {400, parsed.data};
    return {200, parsed.data};
}

// A port never read and a port without a module both give an empty object, and getDynamicInfo
// treats them alike.
Value CXRoCESff::getSffCacheInfo(const std::string& portId) {
    std::lock_guard lock(cache().threadLock);
    const auto it = cache().SffDict.find(portId);
    return it == cache().SffDict.end() ? Value::object() : it->second;
}

void CXRoCESff::setSffCacheInfo(const std::string& portId, Value dict) {
    std::lock_guard lock(cache().threadLock);
    cache().SffDict[portId] = std::move(dict);
}

// Builds the data in a local object and stores it once at the end, so readers of the cache never
// see a half-filled entry.
ResultPair CXRoCESff::setSffInfo(const std::string& portId, const std::shared_ptr<Nic>& nic) {
    const ResultPair shown = execCollectCmd(portId, {"mlxlink", "-d", "", "--show_module", "--json"});
    if (shown.code != 200) {
        // A missing cable clears the old data. Any other failure keeps the last entry, so a
        // passing tool error does not wipe it.
        if (text::contains(shown.message(), NO_CABLE)) setSffCacheInfo(portId, Value::object());
        return shown;
    }
    Value dict = Value::object();
    setBasicInfo(dict, portId, nic, shown.data);
    // An unset key reads as null here and is handled like false.
    if (dict.value(std::string(SffAttr::IS_SFF_EXIST), Value()) != Value(true)) {
        setSffCacheInfo(portId, Value::object());
        return {200, Value::object()};
    }
    // Must follow setBasicInfo, which puts the channel count into dict. If this command fails, the
    // identity is still cached, with an empty status list.
    const ResultPair ddm = execCollectCmd(portId, {"mlxlink", "-d", "", "--cable", "--ddm", "--show_module", "--json"});
    if (ddm.code == 200)
        CXRoCESffDiag::setDiagnosticInfo(dict, ddm.data);
    else
        dict[std::string(SffAttr::DIAGNOSTIC_STATUS)] = Value::array();
    setSffCacheInfo(portId, dict);
    return {200, dict};
}

std::string CXRoCESff::itemText(const std::vector<int64_t>& codes) {
    std::string item;
    for (size_t i = 0; i < codes.size() && i < ITEM_LENGTH; ++i)
        if (codes[i] > 0 && codes[i] < 256) item.push_back(static_cast<char>(codes[i]));
    return item;
}

// Sums the values modulo 65536 and subtracts from 65535: 65 and 66 add up to 131, which gives
// 65404.
int64_t CXRoCESff::calItemCheckSum(const std::vector<int64_t>& values) {
    if (values.empty()) return 0;
    int64_t sum = 0;
    for (int64_t v : values) sum += v;
    return 65535 - (sum % 65536);
}

// Finds the cable device that belongs to the address, reads 16 bytes from it and returns them if
// the checksum holds. The result still ends with the two checksum bytes. Any failed step gives
// nullopt.
std::optional<std::vector<int64_t>> CXRoCESff::getItemCodes(const std::string& shortAddress, bool pauseFirst) {
    const auto runCableTool = [pauseFirst](const Command& cmd, const std::optional<Command>& piped = std::nullopt) {
        if (pauseFirst) BaseLibClass::pause(BaseLibClass::READ_PAUSE);
        return runCableToolNow(cmd, piped);
    };
    // Has to come first: it registers the cable devices that the status listing is searched for
    // later.
    if (runCableTool({"mst", "cable", "add"}).code != 0) return std::nullopt;
    const ResultPair status = runCableTool({"mst", "status", "-v"});
    if (status.code != 0) return std::nullopt;

    // Device type, device path or "NA", short address, RDMA device,
    // network device, NUMA node.
    static const Regex deviceLine(R"(ConnectX[\d+]\(rev:\d\) +[\w\/\.]+ +\d{2}:\d{2}\.\d +\w+_\d +[\w-]+ +\d)");
    std::string cableName;
    for (const std::string& line : text::lines(status.message())) {
        if (!deviceLine.search(line) || !text::contains(line, shortAddress)) continue;
        const std::vector<std::string> fields = text::fields(line);
        // The second column is the device path, or "NA" when there is none.
        std::string device = fields.size() > 1 ? fields[1] : "NA";
        std::string pattern = shortAddress;
        // Keeps the last part of the path: "/dev/mst/mt4123_pciconf0" gives "mt4123_pciconf0".
        // Without a slash, npos + 1 wraps to 0 and the whole name is kept. For "NA" the short
        // address is the pattern instead.
        if (device != "NA") pattern = device.substr(device.rfind('/') + 1);
        // The "--" ends grep's options, so the pattern cannot be taken for one. No matching line
        // makes grep fail, which ends the lookup.
        const ResultPair grep = runCableTool({"mst", "status", "-v"}, Command{"grep", "--", pattern + "_cable_"});
        if (grep.code != 0) return std::nullopt;
        cableName = text::stripNewlines(grep.message());
        break;
    }

    const ResultPair read = runCableTool({"mlxcables", "-d", cableName, "-r", "-p", "3", "-o", "144", "-l", "16"});
    if (read.code != 0) return std::nullopt;
    static const Regex byteLine(R"(Page\[\d+\]\.Byte\[(\d+)\] = (0x[\da-fA-F]+))");
    const std::string text = read.message();
    std::vector<int64_t> values;
    for (const Regex::Match& m : byteLine.findAll(text)) {
        if (const auto v = hexByte(m.group(text, 2))) values.push_back(*v);
    }
    // The checksum needs the last two values; with fewer, the index below would wrap around.
    if (values.size() < 2) return std::nullopt;
    // High byte first: 0xFF and 0x7C give 255 * 256 + 124 = 65404.
    const int64_t check = values[values.size() - 2] * 256 + values.back();
    // Of the 16 bytes, the first 14 are summed and the last two hold the checksum.
    const std::vector<int64_t> item(values.begin(), values.begin() + std::min<size_t>(14, values.size()));
    if (check == 0 || check != calItemCheckSum(item)) return std::nullopt;
    return values;
}

ResultPair CXRoCESff::getDynamicInfo(const Value& portId, const std::shared_ptr<Nic>& nic) {
    if (!portId.is_string()) return resourceNotExist();
    const std::string id = portId.get<std::string>();
    // The caller waits for the tools here. A port without a module keeps an empty entry, so it
    // takes this path on every call.
    if (getSffCacheInfo(id).empty()) {
        const ResultPair r = setSffInfo(id, nic);
        // Only a port id without an underscore gives 404. Other failures are still answered with
        // code 0, and the cache shows whether there is data.
        if (r.code == 404) return resourceNotExist();
        return {0, ""};
    }
    // The id and the shared pointer are captured by copy because the thread can outlive this call.
    // Until it finishes, readers get the previous entry.
    SffThreads().startIfIdle(id, [id, nic] { setSffInfo(id, nic); });
    return {0, ""};
}

void CXRoCESff::setToolTimeoutForTest(std::optional<double> seconds) {
    // No value restores the default limit.
    toolTimeout().store(seconds.value_or(TOOL_TIMEOUT_SECONDS));
}

void CXRoCESff::resetForTest() {
    // Join before taking the lock: a refresh thread needs the same lock to store its result, so
    // joining under it could deadlock, and clearing first could let a late result back in.
    SffThreads().joinAll();
    std::lock_guard lock(cache().threadLock);
    cache().SffDict.clear();
}

void CXRoCESff::joinRefreshThreadsForTest() { SffThreads().joinAll(); }

bool CXRoCESff::refreshIdleForTest(const std::string& portId) { return SffThreads().isIdle(portId); }

namespace {

// Rows in the order high alarm, low alarm, high warning, low warning; each
// row's keys in the tool's order: temperature, voltage, receive power,
// transmit power, transmit bias.
struct ThresholdRow {
    // Alternative names for the same row; the first one found in the reply is used.
    std::vector<std::string> entries;
    // The middle part of the result keys, as in "TempHighAlarmCelsius".
    std::string level;
};

const std::vector<ThresholdRow>& ddmDiagnosticList() {
    static const std::vector<ThresholdRow> rows{
        {{"High alarm threshold"}, "HighAlarm"},
        {{"Low alarm threshold"}, "LowAlarm"},
        {{"High warning threshold", "High warn threshold"}, "HighWarn"},
        {{"Low warning threshold", "Low warn threshold"}, "LowWarn"},
    };
    return rows;
}

// The order fixes the bits of flagWord: of the 26 names the first is bit 25 and the last bit 0.
// The "reserved" entries hold bits 15 to 12, so removing or moving an entry shifts the meaning of
// the others.
const std::vector<std::string>& diagnosticStatusFlagList() {
    static const std::vector<std::string> names{"RX Power Warning high",
                                                "RX Power Warning low",
                                                "Temperature Warning high",
                                                "Temperature Warning low",
                                                "Voltage Warning high",
                                                "Voltage Warning low",
                                                "TX Bias Warning high",
                                                "TX Bias Warning low",
                                                "TX Power Alarm high",
                                                "TX Power Alarm low",
                                                "reserved",
                                                "reserved",
                                                "reserved",
                                                "reserved",
                                                "tx fault alarm",
                                                "rx lost alarm",
                                                "RX Power Alarm high",
                                                "RX Power Alarm low",
                                                "Temperature Alarm high",
                                                "Temperature Alarm low",
                                                "Voltage Alarm high",
                                                "Voltage Alarm low",
                                                "TX Bias Alarm high",
                                                "TX Bias Alarm low",
                                                "TX Power Warning high",
                                                "TX Power Warning low"};
    return names;
}

// Gives one number per lane, converted from dBm to milliwatts if power is set, and an empty array
// when the entry is missing.
Value readList(const Value& section, const std::string& name, bool power) {
    Value out = Value::array();
    for (const Value& v : valuesOf(member(section, name))) out.push_back(power ? readPower(v) : readNumber(v));
    return out;
}

}  // namespace

std::string CXRoCESffDiag::flagWord(const Value& flags) {
    uint32_t word = 0;
    for (const std::string& name : diagnosticStatusFlagList()) {
        // Shifts before the lookup, so a missing flag leaves a 0 and later flags keep their
        // places. With only "rx lost alarm" set, ten more shifts follow and the word is 0x400.
        word <<= 1;
        if (!hasMember(flags, name)) continue;
        const Value& v = flags.at(name);
        const std::string t = v.is_string() ? v.get<std::string>() : toDisplayText(v);
        // Any number other than "0" sets the bit; text such as "N/A" leaves it clear.
        if (t != "0" && text::allDigits(t)) word |= 1;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", word);
    return buffer;
}

// Adds readings, thresholds and status words to dict, which must already hold the channel count. A
// reply without result.output leaves dict unchanged.
void CXRoCESffDiag::setDiagnosticInfo(Value& dict, const Value& ddmReply) {
    if (!hasMember(ddmReply, "result") || !hasMember(ddmReply.at("result"), "output")) {
        logger().debug("The ddm reply has no result output.");
        return;
    }
    const Value& out = output(ddmReply);
    const Value& thresholds = member(out, "DDM Thresholds");
    const Value& current = member(out, "Cable DDM Information");
    const Value& moduleInfo = member(out, "Module Info");
    Value info = Value::object();

    for (const ThresholdRow& row : ddmDiagnosticList()) {
        const Value* entry = nullptr;
        for (const std::string& name : row.entries)
            if (hasMember(thresholds, name)) {
                entry = &thresholds.at(name);
                break;
            }
        // A missing row leaves its keys out of the result instead of setting them to null.
        if (entry == nullptr || entry->empty()) continue;
        const Value values = valuesOf(*entry);
        // The flag marks the values that need the dBm conversion. The order must match the tool's,
        // as values are assigned by position.
        const std::array<std::pair<std::string, bool>, 5> keys{{{"Temp" + row.level + "Celsius", false},
                                                                {"Vcc" + row.level + "Volts", false},
                                                                {"RxPower" + row.level + "Milliwatt", true},
                                                                {"TxPower" + row.level + "Milliwatt", true},
                                                                {"TxBias" + row.level + "Milliampere", false}}};
        // A shorter value list fills just the leading keys.
        for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
            info[keys[i].first] = keys[i].second ? readPower(values[i]) : readNumber(values[i]);
    }

    if (hasMember(current, "Temperature"))
        info[std::string(SffAttr::TEMP_CURRENT_CELSIUS)] = readNumber(current.at("Temperature"));
    if (const auto voltage = fieldText(moduleInfo, "Voltage [mV]")) {
        // Keeps the text before the first space; without a space, find gives npos and the whole
        // text is used.
        const Value v = readNumber(voltage->substr(0, voltage->find(' ')));
        // Millivolts to volts with two decimals: 3286 becomes 328.6, rounds to 329 and gives 3.29.
        // A value that is not a number is stored unchanged.
        info[std::string(SffAttr::VCC_CURRENT_VOLTS)] =
            v.is_number() ? Value(std::round(v.get<double>() / 1000 * 100) / 100) : v;
    }
    info[std::string(SffAttr::TX_BIAS_CURRENT_MILLIAMPERE)] = readList(current, "TX Bias", false);
    info[std::string(SffAttr::TX_POWER_CURRENT_MILLIWATT)] = readList(current, "TX Power", true);
    info[std::string(SffAttr::RX_POWER_CURRENT_MILLIWATT)] = readList(current, "RX Power", true);
    dict[std::string(SffAttr::DIAGNOSTIC_INFO)] = info;

    Value status = Value::array();
    // A missing or non-integer count becomes 0, which gives an empty status list.
    const Value channels = dict.value(std::string(SffAttr::CHANNEL_NUM), Value(0));
    const int64_t count = channels.is_number_integer() ? channels.get<int64_t>() : 0;
    for (int64_t i = 1; i <= count; ++i) {
        // A copy, since the module's flags are merged into it. The tool numbers channels from 1.
        Value flags = member(out, "Channel " + std::to_string(i) + " Flags");
        if (!flags.is_object()) flags = Value::object();
        const Value& module = member(out, "DDM Flags");
        // The module-wide flags are written into each channel's set and replace a channel flag of
        // the same name.
        if (module.is_object())
            for (const auto& [name, value] : module.items()) flags[name] = value;
        status.push_back(flagWord(flags));
    }
    dict[std::string(SffAttr::DIAGNOSTIC_STATUS)] = status;
}

}  // namespace kelo::Linux
