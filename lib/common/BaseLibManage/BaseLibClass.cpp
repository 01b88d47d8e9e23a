/*
 * Holds what hardware collectors share: a bag of attributes per object, and process-wide caches,
 * storage handles and test overrides in one static state with a mutex per group of fields. Device
 * names and slots come from IPMI: a request frame is built around the root BDF, stamped with the
 * manufacturer id, sent, and its answer cut into texts that go back into the bag. Chip models come
 * from the same exchange on a V3 BMC, and otherwise from a table keyed by PCI ids. The remaining
 * helpers read files and settings, convert capacities, tidy firmware versions and hand out team
 * and bridge ids.
 */
#include "lib/common/BaseLibManage/BaseLibClass.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/bmc/IpmiMgmt.h"
#include "lib/common/bmc/ProductInfo.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// Goes through an array Value so that the log shows a list of numbers instead of raw characters.
std::string printedBytes(const std::vector<uint8_t>& bytes) {
    Value list = Value::array();
    for (uint8_t b : bytes) list.push_back(b);
    return toPrintedText(list);
}

// Each mutex guards the fields listed under it, up to the next blank line. The functions here take
// one of these locks at a time and do not nest them, so there is no lock order to keep; a new
// function that nests two would create one.
struct ClassState {
    std::mutex libConfigMutex;
    Value globalLibDict = Value::object();
    Value globalChipModelDict = Value::object();

    std::mutex classMapMutex;
    // No value means the class map has not been loaded yet; an empty list means it was loaded and
    // held no keys.
    std::optional<std::vector<std::string>> chipModelKeysList;

    // Set by the first IPMI answer that cannot be used, whatever the command was, and cleared
    // again just by resetClassStateForTest.
    std::atomic<bool> deviceNameCmdNotSupport{false};

    std::mutex storageMutex;
    std::shared_ptr<Collector> RaidObj;
    std::shared_ptr<StorageLibBinding> DiskLibObj;
    Value RaidItemsForDisk = Value::array();
    // Points to an immutable Value: a setter swaps the pointer, and readers keep the snapshot they
    // already took.
    std::shared_ptr<const Value> BoreaDriveContent = std::make_shared<const Value>(Value::object());
    std::string BaseBoard;
    std::optional<std::string> serverBoardName;

    std::mutex timeMutex;
    // Not owned. A clock set here must outlive its use, since clock() hands out a reference to it
    // after the lock is released.
    Clock* clock = nullptr;
    BaseLibClass::Sleeper sleeper;
    std::function<bool()> isBMCV3;
};

// A function-local static is built on first use, and the language makes that construction safe
// between threads, so callers in other static initializers find it ready.
ClassState& state() {
    static ClassState s;
    return s;
}

BaseLibClass::StorageEnv& env() {
    static BaseLibClass::StorageEnv e;
    return e;
}

// One byte of a setting: "0x7d", "7d" or a number.
std::optional<uint8_t> settingByte(const Value& v) {
    // A number is taken at its value, while text is read as hexadecimal: the number 10 gives 10,
    // but the string "10" gives 16.
    if (v.is_number_unsigned() || v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < 0 || n > 255) return std::nullopt;
        return static_cast<uint8_t>(n);
    }
    // Booleans, fractions, null, arrays and objects end here without a byte.
    if (!v.is_string()) return std::nullopt;
    std::string_view t = v.get_ref<const std::string&>();
    if (text::startsWith(t, "0x") || text::startsWith(t, "0X")) t.remove_prefix(2);
    const auto n = text::toInt<unsigned>(t, 16);
    if (!n || *n > 255) return std::nullopt;
    return static_cast<uint8_t>(*n);
}

// Source units in kilobytes.
std::optional<long double> unitFactor(const std::string& unit) {
    // Each factor is the number of kilobytes in one unit, so bytes are 1/1024. The match is exact
    // and in upper case; getCapacity upper-cases both units before it asks.
    static const std::vector<std::pair<std::string_view, long double>> units = {
        {"B", 1.0L / 1024},       {"K", 1},           {"KB", 1},
        {"M", 1024},              {"MB", 1024},       {"G", 1048576},
        {"GB", 1048576},          {"T", 1073741824},  {"TB", 1073741824},
        {"P", 1099511627776.0L},  {"PB", 1099511627776.0L}};
    for (const auto& [name, factor] : units)
        if (name == unit) return factor;
    return std::nullopt;
}

}  // namespace

// --- Registration and network-service seams ------------------------------------

namespace {
std::mutex registrationMutex;
std::shared_ptr<AgentRegistration>& registrationSlot() {
    static std::shared_ptr<AgentRegistration> slot;
    return slot;
}
}  // namespace

// Returns a copy of the pointer, so the registration stays alive for the caller even if another
// thread replaces it meanwhile.
std::shared_ptr<AgentRegistration> agentRegistration() {
    std::lock_guard lock(registrationMutex);
    return registrationSlot();
}

void setAgentRegistration(std::shared_ptr<AgentRegistration> registration) {
    std::lock_guard lock(registrationMutex);
    registrationSlot() = std::move(registration);
}

// --- Construction -------------------------------------------------------------------

ResultPair BaseLibClass::resourceNotExist() { return {404, "The resource does not exist."}; }

// The starting value of every attribute a fresh object has. Null means not collected yet, which
// textAttribute reports as no value and setChipModel tests for before it looks up a model.
Value BaseLibClass::initialAttributes() {
    Value a = Value::object();
    a["SerialNumber"] = nullptr;
    a["PartNumber"] = nullptr;
    a["items"] = Value::array();
    a["RootBDF"] = nullptr;
    a["BDF"] = nullptr;
    a["VendorID"] = nullptr;
    a["DeviceID"] = nullptr;
    a["SubsystemVendorID"] = nullptr;
    a["SubsystemDeviceID"] = nullptr;
    a["BoardID"] = nullptr;
    a["Model"] = nullptr;
    a["DeviceName"] = nullptr;
    a["DeviceLocation"] = nullptr;
    a["DeviceSilkScreen"] = nullptr;
    a["DriverUpgradeStatus"] = "Enabled";
    a["FirmwareUpgradeStatus"] = "Enabled";
    a["PCIePath"] = nullptr;
    a["Socket"] = nullptr;
    a["DeviceType"] = nullptr;
    a["FirmwareVersion"] = nullptr;
    return a;
}

BaseLibClass::BaseLibClass() {
    updateAttributes([](Value& bag) {
        // The named copy has to outlive the loop: before C++23, looping directly over items() of
        // the returned temporary would walk a destroyed object.
        const Value initial = initialAttributes();
        for (auto& [name, value] : initial.items()) bag[name] = value;
    });
}

// Puts the starting values back for a new round of collection but keeps the serial and part
// numbers. Attributes outside the starting set are left as they are.
void BaseLibClass::reinitialize() {
    updateAttributes([](Value& bag) {
        const Value initial = initialAttributes();
        for (auto& [name, value] : initial.items()) {
            if (name == "SerialNumber" || name == "PartNumber") continue;
            bag[name] = value;
        }
    });
}

// Null and non-text values both come back as no value; an empty string still counts as present.
std::optional<std::string> BaseLibClass::textAttribute(std::string_view name) const {
    const Value v = attribute(name);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// No value is stored as null, so textAttribute reads back what was put in.
void BaseLibClass::setTextAttribute(const std::string& name, const std::optional<std::string>& value) {
    setAttribute(name, value ? Value(*value) : Value());
}

// --- Time -------------------------------------------------------------------------------

Clock& BaseLibClass::clock() {
    std::lock_guard lock(state().timeMutex);
    return state().clock ? *state().clock : Clock::real();
}

// The sleeper is copied out and called after the lock is gone. Sleeping under timeMutex would
// stall every other user of it, and clock() takes the same non-recursive mutex, so calling it from
// inside the block would deadlock.
void BaseLibClass::pause(Clock::Duration duration) {
    Sleeper sleeper;
    {
        std::lock_guard lock(state().timeMutex);
        sleeper = state().sleeper;
    }
    if (sleeper) sleeper(duration);
    else clock().sleepFor(duration);
}

void BaseLibClass::setClockForTest(Clock* clock) {
    std::lock_guard lock(state().timeMutex);
    state().clock = clock;
}

void BaseLibClass::setSleeperForTest(Sleeper sleeper) {
    std::lock_guard lock(state().timeMutex);
    state().sleeper = std::move(sleeper);
}

void BaseLibClass::setIsBMCV3ForTest(std::function<bool()> answer) {
    std::lock_guard lock(state().timeMutex);
    state().isBMCV3 = std::move(answer);
}

// The override is copied under the lock and called outside it, so it may itself use the clock
// functions. Without one, the shared IpmiMgmt is asked.
bool BaseLibClass::isBMCV3() {
    std::function<bool()> answer;
    {
        std::lock_guard lock(state().timeMutex);
        answer = state().isBMCV3;
    }
    return answer ? answer() : IpmiMgmt::shared().isBMCV3();
}

// --- Settings and files ---------------------------------------------------------------

Value BaseLibClass::getLibConfigValue(const std::string& configPath) {
    auto& s = state();
    std::lock_guard lock(s.libConfigMutex);
    // The cache is not keyed by path: once a non-empty object is held, it is returned whatever
    // configPath says. A missing, broken or empty file leaves the cache empty, so the next call
    // reads again.
    if (s.globalLibDict.is_object() && !s.globalLibDict.empty()) return s.globalLibDict;
    const std::string path = installPath(configPath);
    try {
        const auto loaded = JsonFile::load(path);
        if (!loaded || !loaded->is_object()) return Value::object();
        s.globalLibDict = *loaded;
        return s.globalLibDict;
    } catch (const std::exception& e) {
        logger().debug("Failed to open file: %s, message: %s", path, e.what());
        return Value::object();
    }
}

// No value means the file could not be opened or read; an empty file gives an empty string.
// Newlines are stripped by text::stripNewlines before the text is returned.
std::optional<std::string> BaseLibClass::getFileContent(const std::string& fileName, bool needSleep) {
    std::optional<std::string> content;
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logger().debug("File:%s get content failed, message:%s.", fileName, std::strerror(errno));
    } else {
        std::string data;
        char buffer[4096];
        bool failed = false;
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                // A signal may interrupt the read before any data arrives; that is no failure, so
                // the read is tried again.
                if (errno == EINTR) continue;
                logger().debug("File:%s get content failed, message:%s.", fileName, std::strerror(errno));
                // An error midway drops what was read so far, so a caller does not mistake half a
                // file for the whole.
                failed = true;
                break;
            }
            if (n == 0) break;
            data.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        if (!failed) content = text::stripNewlines(data);
    }
    // The pause comes after the descriptor is closed, and also after a failure, so a loop over
    // many unreadable files is slowed as well.
    if (needSleep) pause(READ_PAUSE);
    return content;
}

// Drops the domain, which is everything up to the first colon: "0000:3b:00.0" becomes "3b:00.0".
// Text without a colon is returned unchanged, and "3b:00.0" would lose its bus, so pass the full
// form.
std::optional<std::string> BaseLibClass::subBDF(const std::optional<std::string>& bdf) {
    if (!bdf) return std::nullopt;
    const size_t colon = bdf->find(':');
    if (colon == std::string::npos) return bdf;
    return bdf->substr(colon + 1);
}

ResultPair BaseLibClass::execCommand(const Command& cmd, const std::optional<Command>& cmd2, bool isKeloUpgrade,
                                     bool needSleep, const std::string& cwd) {
    // Here the pause comes before the work, whereas getFileContent pauses after it.
    if (needSleep) pause(READ_PAUSE);
    return CommandManage::execCommand(cmd, cmd2, isKeloUpgrade, cwd);
}

ResultPair BaseLibClass::execCommandWithPara(const Command& cmd, const std::optional<Command>& cmd2,
                                             bool isKeloUpgrade, const std::string& cwd,
                                             const CommandOptions& options) {
    return CommandManage::execCommand(cmd, cmd2, isKeloUpgrade, cwd, options);
}

// --- Product information ------------------------------------------------------------------

std::array<uint8_t, 3> BaseLibClass::defaultManufacturerId() {
    std::array<uint8_t, 3> id = BUILTIN_MANUFACTURER_ID;
    const Value setting = getLibConfigValue(std::string(libConfigPath)).value(DEFAULT_MANUFACTURER_ID_KEY, Value());
    // The setting replaces the built-in id as a whole or not at all: a wrong length or one
    // unreadable byte keeps all three built-in bytes, so the two ids are not mixed.
    if (setting.is_array() && setting.size() == 3) {
        std::array<uint8_t, 3> configured{};
        bool good = true;
        for (size_t i = 0; i < 3; ++i) {
            const auto b = settingByte(setting[i]);
            if (!b) good = false;
            else configured[i] = *b;
        }
        if (good) id = configured;
    }
    return id;
}

IpmiFrame BaseLibClass::putManufacturerId(IpmiFrame frame, int start) {
    // The sign is tested before the cast, which would turn a negative start into a huge index. A
    // frame too short for three bytes at start, including an empty one, goes back unchanged.
    if (start < 0 || static_cast<size_t>(start) + 3 > frame.size()) return frame;
    const auto id = defaultManufacturerId();
    std::copy(id.begin(), id.end(), frame.begin() + start);
    // The range passed on is half open, start to start + 3, covering exactly the three bytes just
    // written.
    return ProductInfo::shared().replaceVendorIpmiCmd(std::move(frame), start, start + 3);
}

// A configured id is lower-cased before it is returned; a missing, empty or non-text setting gives
// the built-in id as it stands.
std::string BaseLibClass::makerPciVendorId() {
    const Value setting = getLibConfigValue(std::string(libConfigPath)).value(MAKER_PCI_VENDOR_ID_KEY, Value());
    if (setting.is_string() && !setting.get_ref<const std::string&>().empty()) return text::lower(setting.get<std::string>());
    return std::string(BUILTIN_MAKER_PCI_VENDOR_ID);
}

// Returns an empty frame when the BDF is too long, which execIPMICmdAnswer takes as nothing to
// send.
IpmiFrame BaseLibClass::productInfoRequest(const std::string& rootBdf, uint8_t cmdKey, uint8_t deviceType,
                                           uint8_t cmdType) {
    // The length byte counts what follows it, so the whole frame fits 257 bytes.
    constexpr size_t head = 12;
    // The limit is 245 characters: with the 12 head bytes that makes 257, and the length byte then
    // holds 255, the largest it can.
    if (rootBdf.size() > 255 - (head - 2)) return {};
    // The three zeros at indexes 5 to 7 keep room for the manufacturer id, and the last head byte
    // is the length of the BDF text that follows.
    IpmiFrame frame{1, 0, ipmi::netFnByte(ipmi::NETFN_OEM), 0x30, CMD_PRODUCT_INFO, 0, 0, 0,
                    cmdKey, deviceType, cmdType, static_cast<uint8_t>(rootBdf.size())};
    for (char c : rootBdf) frame.push_back(static_cast<uint8_t>(c));
    // Set once the text is in place, as it counts everything after itself. For "0000:3b:00.0", 12
    // characters, the frame is 24 bytes, this byte is 22 and the one at index 11 is 12.
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    return putManufacturerId(std::move(frame), 5);
}

std::optional<std::vector<uint8_t>> BaseLibClass::execIPMICmd(const std::string& rootBdf, uint8_t cmdKey,
                                                              uint8_t deviceType, uint8_t cmdType) {
    bool answered = false;
    return execIPMICmdAnswer(rootBdf, cmdKey, deviceType, cmdType, answered);
}

// Sets answered when any bytes came back, even if they report an error, so a caller can tell a
// refusal from silence. It is cleared first, so it is also false when the request could not be
// built.
std::optional<std::vector<uint8_t>> BaseLibClass::execIPMICmdAnswer(const std::string& rootBdf, uint8_t cmdKey,
                                                                    uint8_t deviceType, uint8_t cmdType,
                                                                    bool& answered) {
    answered = false;
    const IpmiFrame request = productInfoRequest(rootBdf, cmdKey, deviceType, cmdType);
    if (request.empty()) return std::nullopt;
    const IpmiFrame answer = sendIpmiCmd(request);
    answered = !answer.empty();
    logger().debug("Root Bdf is :%s, Request data is:%s, Response data is:%s.", rootBdf, printedBytes(request),
                   printedBytes(answer));
    // Nine bytes of head are cut off and at least one byte must follow, so a returned vector is
    // not empty. The size is tested first because an empty answer cannot be indexed.
    if (answer.size() >= 10 && answer[ipmi::COMPLETION_INDEX] == 0)
        return std::vector<uint8_t>(answer.begin() + 9, answer.end());
    // The exchange lets just the first bad answer in the process log an error, even with several
    // threads here; later ones show in the debug line above alone.
    if (!state().deviceNameCmdNotSupport.exchange(true))
        logger().error("Response data is invalid: %s.", printedBytes(answer));
    return std::nullopt;
}

bool BaseLibClass::deviceNameCmdNotSupport() { return state().deviceNameCmdNotSupport.load(); }

// Without a root BDF nothing is sent, so a missing address does not set the not-supported flag.
std::optional<std::vector<uint8_t>> BaseLibClass::execDeviceNameAndSlotCmd(uint8_t cmdKey) {
    const auto root = textAttribute("RootBDF");
    if (!root) return std::nullopt;
    return execIPMICmd(*root, cmdKey, DEVICE_TYPE_PCIE_CARD, CMD_TYPE_BY_BDF);
}

// Uses the silk-screen subcommand as well; the command type is what makes this a request for the
// chip model.
std::optional<std::vector<uint8_t>> BaseLibClass::getChipModelByIPMICmd(uint8_t deviceType) {
    const auto root = textAttribute("RootBDF");
    if (!root) return std::nullopt;
    return execIPMICmd(*root, SUBCMD_SILK_SCREEN, deviceType, CMD_TYPE_CHIP_MODEL);
}

namespace {
std::optional<std::string> bytesText(std::vector<uint8_t>::const_iterator b, std::vector<uint8_t>::const_iterator e) {
    return CommonMethods::arrayToStr(std::vector<int64_t>(b, e));
}
}  // namespace

// Fills the three texts from two requests. The second answer is a length byte, the name, another
// length byte and the slot: 3 N I C 2 S 1 gives the name "NIC" and the location "S1". Each text is
// stored as soon as it is read, so a later failure leaves the earlier ones in place.
void BaseLibClass::setDeviceNameAndSlot() {
    const auto root = textAttribute("RootBDF").value_or("");
    try {
        // Just the full set skips the requests; if one text is missing, both are sent and the
        // others may be overwritten.
        if (textAttribute("DeviceName") && textAttribute("DeviceLocation") && textAttribute("DeviceSilkScreen"))
            return;
        // The silk screen has its own request, and a failure here does not stop the name and slot
        // from being asked for.
        if (const auto silk = execDeviceNameAndSlotCmd(SUBCMD_SILK_SCREEN))
            setTextAttribute("DeviceSilkScreen", bytesText(silk->begin(), silk->end()));
        const auto answer = execDeviceNameAndSlotCmd(SUBCMD_NAME_AND_SLOT);
        if (!answer) return;
        const std::vector<uint8_t>& data = *answer;
        const size_t n = data.empty() ? 0 : data[0];
        // The name takes indexes 1 to n, so the answer needs more than n bytes; this also keeps
        // the iterators below inside the vector.
        if (data.empty() || data.size() <= n) {
            logger().error("%s get device name failed:%s.", root, printedBytes(data));
            return;
        }
        const auto name = bytesText(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(n));
        setTextAttribute("DeviceName", name);
        // For the example above n is 3, so the rest starts at index 4 and holds 3 bytes, the first
        // being the slot's length.
        const auto rest = data.begin() + 1 + static_cast<std::ptrdiff_t>(n);
        const size_t restSize = static_cast<size_t>(data.end() - rest);
        // The slot length byte is the first of the rest.
        if (restSize == 0 || restSize < *rest) {
            logger().error("BDF:%s get device name return error:%s.", root, printedBytes(data));
            return;
        }
        // The location is everything after the slot's length byte up to the end of the answer; the
        // length itself serves for the check above.
        const auto location = bytesText(rest + 1, data.end());
        setTextAttribute("DeviceLocation", location);
        logger().debug("BDF:%s is %s,%s %s.", root, toDisplayText(attribute("DeviceName")),
                       toDisplayText(attribute("DeviceLocation")), toDisplayText(attribute("DeviceSilkScreen")));
    } catch (...) {
        // Nothing is thrown on to the caller: a failed lookup costs the name and slot, not the
        // rest of the collection.
        logger().exception("BDF:%s get device name and slot failed.", root);
    }
}

// --- Chip models -------------------------------------------------------------------------

std::optional<std::vector<std::string>> BaseLibClass::getChipModelKeysList() {
    auto& s = state();
    std::lock_guard lock(s.classMapMutex);
    if (s.chipModelKeysList) return s.chipModelKeysList;
    std::optional<Value> registry;
    try {
        registry = JsonFile::load(installPath("config/ClassMap.ini"));
    } catch (const std::exception& e) {
        // A failed load is not cached, so the next call tries the file again.
        logger().debug("Failed to open file: %s, message: %s", installPath("config/ClassMap.ini"), e.what());
        return std::nullopt;
    }
    if (!registry || !registry->is_object()) return std::nullopt;
    std::vector<std::string> keys;
    for (const char* model : {"Nic", "FC", "FCoE", "Infiniband", "iSCSI", "NPU"}) {
        const auto it = registry->find(model);
        // A model that is absent or not an object is passed over, so the list may be shorter than
        // the names tried.
        if (it == registry->end() || !it->is_object()) continue;
        const auto k = it->find("keys");
        if (k != it->end() && k->is_string()) keys.push_back(k->get<std::string>());
    }
    // Even an empty list is stored, and from then on the file is not read again.
    s.chipModelKeysList = keys;
    return keys;
}

// Takes libConfigMutex itself, so it must be called without that lock held. A load that fails or
// gives no object leaves the current table untouched.
void BaseLibClass::setGlobalChipModelDict() {
    auto& s = state();
    std::lock_guard lock(s.libConfigMutex);
    const std::string path = installPath(std::string(chipModelconfigPath));
    try {
        const auto loaded = JsonFile::load(path);
        // A missing file is turned into an exception so that it ends in the same log line as a
        // broken one.
        if (!loaded) throw std::runtime_error("No such file");
        if (loaded->is_object()) s.globalChipModelDict = *loaded;
    } catch (const std::exception& e) {
        logger().debug("Failed to open file: %s, message: %s", path, e.what());
    }
}

// Looks up vendor and device first, then the subsystem pair. On code 0 the data is the model;
// otherwise it is a message. Ids "ABCD" and "12EF" give the key "abcd_12ef", so table keys must be
// in lower case.
ResultPair BaseLibClass::getChipModel(const std::optional<std::string>& vendorID,
                                      const std::optional<std::string>& deviceID,
                                      const std::optional<std::string>& subVendorID,
                                      const std::optional<std::string>& subDeviceID) {
    Value table;
    {
        // The table is copied in a scope of its own: the lock has to be free again before
        // setGlobalChipModelDict takes it.
        std::lock_guard lock(state().libConfigMutex);
        table = state().globalChipModelDict;
    }
    if (table.empty()) {
        setGlobalChipModelDict();
        std::lock_guard lock(state().libConfigMutex);
        table = state().globalChipModelDict;
    }
    if (table.empty()) return {1, "Failed to get ChipModel dict."};
    const std::string key = text::lower(vendorID.value_or("None") + "_" + deviceID.value_or("None"));
    const auto entry = table.find(key);
    if (entry == table.end() || !entry->is_array() || entry->empty())
        return {1, kelo::format("Failed to get ChipModel of %s.", key)};
    const Value& first = (*entry)[0];
    // An entry whose first element is not an object names the model directly, and the subsystem
    // ids are not needed.
    if (!first.is_object()) return {0, first};
    // Checked before the "other" fallback, so a device without subsystem ids fails even if the
    // table has a default for it.
    if (!subVendorID || !subDeviceID) return {1, kelo::format("%s must deal with subvendorID and subdeviceID.", key)};
    const std::string subKey = text::lower(*subVendorID + "_" + *subDeviceID);
    if (const auto it = first.find(subKey); it != first.end()) return {0, *it};
    // The default for subsystem pairs the table does not list.
    if (const auto it = first.find("other"); it != first.end()) return {0, *it};
    return {1, kelo::format("Failed to get ChipModel of %s_%s.", key, subKey)};
}

// Returns true when this call stored a model; a model that was already there gives false, the same
// as not finding one.
bool BaseLibClass::setChipModel() {
    if (!attribute("Model").is_null()) return false;
    if (isBMCV3()) {
        // Device types are tried in order, and the first answer that decodes to text wins. If none
        // does, the table lookup below still runs.
        for (uint8_t type : _local__chipModelDeviceType) {
            const auto answer = getChipModelByIPMICmd(type);
            if (!answer) continue;
            const auto model = bytesText(answer->begin(), answer->end());
            if (!model) continue;
            setTextAttribute("Model", model);
            logger().debug("Succeeded in obtaining the chip model by sending the IPMI command,Model: %s.", *model);
            return true;
        }
    }
    const auto keys = getChipModelKeysList();
    // Just collectors whose key is in the class map use the table; for others the model stays
    // null.
    if (!keys || std::find(keys->begin(), keys->end(), localBdfKeys()) == keys->end()) return false;
    const auto vendor = textAttribute("VendorID");
    const auto device = textAttribute("DeviceID");
    if (!vendor || !device) return false;
    const ResultPair result =
        getChipModel(vendor, device, textAttribute("SubsystemVendorID"), textAttribute("SubsystemDeviceID"));
    if (result.code != 0) {
        logger().debug("%s", result.message());
        return false;
    }
    setAttribute("Model", result.data);
    logger().debug("Succeeded in obtaining the chip model through the four-tuple,Model: %s.", result.data);
    return true;
}

// --- Team and bridge ids --------------------------------------------------------------------

Value BaseLibClass::handleTeamAndBridgeItems(const std::vector<std::string>& resoureList,
                                             const Value& globalInfoList) {
    // The input is the triple this method returned last time: free ids, id to name, name to id.
    // With free [3,4], old names a=1 and b=2, and current names b and c: a's id is freed, giving
    // [3,4,1], b keeps 2 and c takes 3. The result is free [4,1] with 2=b and 3=c. Anything but a
    // three-element array counts as no free ids and no old names.
    Value freeIds = Value::array();
    Value oldNameToId = Value::object();
    if (globalInfoList.is_array() && globalInfoList.size() == 3) {
        if (globalInfoList[0].is_array()) freeIds = globalInfoList[0];
        if (globalInfoList[2].is_object()) oldNameToId = globalInfoList[2];
    }
    const std::set<std::string> current(resoureList.begin(), resoureList.end());
    // Ids of vanished names go to the back of the list before any are handed out, so ids that were
    // already free are used first.
    for (const auto& [name, id] : oldNameToId.items())
        if (!current.count(name)) freeIds.push_back(id);

    Value idToName = Value::object();
    Value nameToId = Value::object();
    bool exhausted = false;
    for (const std::string& name : resoureList) {
        // A name listed twice keeps its first id; without this a new name would use up a second
        // one.
        if (nameToId.contains(name)) continue;
        const auto old = oldNameToId.find(name);
        if (exhausted) {
            // Past the first name that found no free id, names that had one
            // give it back, so no id is lost to a name the maps no longer hold.
            if (old != oldNameToId.end()) freeIds.push_back(*old);
            continue;
        }
        Value id;
        if (old != oldNameToId.end()) {
            id = *old;
        } else if (!freeIds.empty()) {
            id = freeIds[0];
            freeIds.erase(freeIds.begin());
        } else {
            exhausted = true;
            continue;
        }
        // Object keys must be text, so the id is printed for this map, while the reverse map keeps
        // the original value.
        idToName[toDisplayText(id)] = name;
        nameToId[name] = id;
    }
    return Value::array({freeIds, idToName, nameToId});
}

// --- Numbers and texts ---------------------------------------------------------------------

double BaseLibClass::float_round(double value) {
    char buffer[64];
    // Rounds by printing two decimals and reading them back, so the result follows the stored
    // binary value: 2.675 is held slightly below that and gives 2.67.
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return std::strtod(buffer, nullptr);
}

// Converts an amount to destUnit, taking plain numbers and text without a unit as kilobytes.
// Whatever cannot be read, such as a fraction, an unknown unit or a third word, gives null instead
// of zero.
Value BaseLibClass::getCapacity(const Value& value, std::string_view destUnit) {
    std::optional<long double> amount;
    std::string unit = "KB";
    if (value.is_number_integer() || value.is_number_unsigned()) {
        amount = value.is_number_unsigned() ? static_cast<long double>(value.get<uint64_t>())
                                            : static_cast<long double>(value.get<int64_t>());
    } else if (value.is_string()) {
        const auto tokens = text::fields(value.get_ref<const std::string&>());
        std::string digits;
        if (tokens.size() == 1) {
            const std::string& t = tokens[0];
            size_t i = 0;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            digits = t.substr(0, i);
            const std::string letters = t.substr(i);
            const bool lettersOnly = std::all_of(letters.begin(), letters.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            });
            // A unit is at most two letters: "512MB" passes, while "1TiB" and "1.5GB" are refused,
            // the latter because its digits stop at the point.
            if (letters.size() > 2 || !lettersOnly) return Value();
            if (!letters.empty()) unit = text::upper(letters);
        } else if (tokens.size() == 2) {
            digits = tokens[0];
            unit = text::upper(tokens[1]);
        } else {
            return Value();
        }
        const auto n = text::toInt<uint64_t>(digits);
        if (!text::allDigits(digits) || !n) return Value();
        amount = static_cast<long double>(*n);
    } else {
        return Value();
    }
    const auto source = unitFactor(unit);
    // Trimmed and upper-cased because unitFactor matches exactly; the test for "KB" below relies
    // on it too.
    const std::string dest = text::upper(text::strip(destUnit));
    const auto target = unitFactor(dest);
    if (!source || !target) return Value();
    // Goes through kilobytes: "2 TB" to GB is 2 * 1073741824 / 1048576 = 2048.
    const long double result = *amount * *source / *target;
    // Kilobytes come back as a whole number, cut and not rounded: 1536 B is 1.5 and gives 1. Other
    // units give a double with two decimals, so 1500 KB in MB is 1.46.
    if (dest == "KB") return static_cast<int64_t>(std::trunc(result));
    return float_round(static_cast<double>(result));
}

// Reduces the reported text to one version: "bc 7.16 ncsi" becomes "7.16" and "4.1/1.2" becomes
// "4.1". A version that is null or not text is left alone.
void BaseLibClass::formatFWVersion() {
    const auto version = textAttribute("FirmwareVersion");
    if (!version) return;
    std::string v = *version;
    // Runs before the cut at the slash, since "N/A" contains one. Each search starts from the
    // beginning because a removal can join a new match: "NN/A/A" becomes "N/A" and then nothing.
    for (size_t at; (at = v.find("N/A")) != std::string::npos;) v.erase(at, 3);
    v = text::strip(v);
    if (v.empty()) {
        // Nothing left means no version, stored as null and not as an empty string.
        setAttribute("FirmwareVersion", nullptr);
        return;
    }
    const auto tokens = text::split(v, " ");
    if (tokens.size() > 1) {
        const std::string& first = tokens[0];
        // After one of these tags the version is the second word. Otherwise the first word is kept
        // if it has a digit, and text such as "beta build" stays whole.
        if (first == "bc" || first == "mbi" || first == "mfw") v = tokens[1];
        else if (std::any_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) v = first;
    }
    const size_t slash = v.find('/');
    if (slash != std::string::npos) v = v.substr(0, slash);
    setAttribute("FirmwareVersion", v);
}

bool BaseLibClass::recheckBDF(int64_t intervalsTimes) const {
    // Zero means check on every cycle, and testing it first keeps the remainder from dividing by
    // zero. With 5, cycles 0, 5 and 10 are due.
    return intervalsTimes == 0 || localCyclesTimes() % intervalsTimes == 0;
}

void BaseLibClass::copyObjectKeys(Collector& obj) const {
    // Fills the keys just where the other collector has none, so keys it set itself are kept.
    if (obj.localBdfKeys().empty()) obj.setLocalBdfKeys(localBdfKeys());
}

// The vendor id must match the key in the settings exactly, including case. A missing or null
// entry gives no value, and an entry that is not text is printed.
std::optional<std::string> BaseLibClass::getManufacturerValue(const std::string& vendorID,
                                                              const std::string& configPath) {
    const Value config = getLibConfigValue(configPath);
    const auto table = config.find("Manufacturer");
    if (table == config.end() || !table->is_object()) return std::nullopt;
    const auto entry = table->find(vendorID);
    if (entry == table->end() || entry->is_null()) return std::nullopt;
    return entry->is_string() ? entry->get<std::string>() : toDisplayText(*entry);
}

bool BaseLibClass::checkBdf(const std::string&, const std::optional<std::string>&, bool, bool) { return false; }

void BaseLibClass::getBdfInfo(const std::optional<std::string>&, bool, bool) {}

Value BaseLibClass::getLibConfigInfo() {
    logger().debug("Not overwrittened.");
    return Value::object();
}

// --- Storage objects and flags -------------------------------------------------------------------

void BaseLibClass::setRaidObjInfo(std::shared_ptr<Collector> raidObj, std::shared_ptr<StorageLibBinding> diskLibObj) {
    // Both handles change under one lock, but each getter locks on its own, so two getter calls
    // may fall on either side of a change.
    std::lock_guard lock(state().storageMutex);
    state().RaidObj = std::move(raidObj);
    state().DiskLibObj = std::move(diskLibObj);
}

std::shared_ptr<Collector> BaseLibClass::getRaidObj() {
    std::lock_guard lock(state().storageMutex);
    return state().RaidObj;
}

std::shared_ptr<StorageLibBinding> BaseLibClass::getDiskLibObj() {
    std::lock_guard lock(state().storageMutex);
    return state().DiskLibObj;
}

// Returns a copy; changes to it take effect after setRaidItemsForDisk.
Value BaseLibClass::getRaidItemsForDisk() {
    std::lock_guard lock(state().storageMutex);
    return state().RaidItemsForDisk;
}

void BaseLibClass::setRaidItemsForDisk(Value items) {
    std::lock_guard lock(state().storageMutex);
    state().RaidItemsForDisk = std::move(items);
}

// True when the item contains the software RAID's address but not joined to another address by an
// underscore. With the address 0000:02:00.0, "0000:02:00.0_disk1" is true and
// "0000:02:00.0_0000:03:00.0" is false.
bool BaseLibClass::isMdSoftRaidDiskItem(const std::string& diskItem) {
    const auto raid = getRaidObj();
    if (!raid) return false;
    const Value pseudo = raid->attribute("_local_SoftwareRaidBDF");
    if (!pseudo.is_string() || pseudo.get_ref<const std::string&>().empty()) return false;
    const std::string& addr = pseudo.get_ref<const std::string&>();
    if (diskItem.find(addr) == std::string::npos) return false;
    static const std::string address = R"(\d{4}:\d{2}:\d{2}\.\d)";
    // The address becomes part of a pattern, where its dot would otherwise match any character.
    std::string escaped;
    for (char c : addr) {
        if (c == '.' || c == '\\' || c == '(' || c == ')' || c == '[' || c == ']' || c == '*' || c == '+' ||
            c == '?' || c == '{' || c == '}' || c == '|' || c == '^' || c == '$')
            escaped += '\\';
        escaped += c;
    }
    // Both orders are covered, the RAID address before or after the other one.
    const Regex joined(escaped + "_" + address + "|" + address + "_" + escaped);
    return !joined.search(diskItem).has_value();
}

BaseLibClass::StorageEnv& BaseLibClass::storageEnv() { return env(); }

// Hands out the current snapshot without copying its content; a later set does not change what the
// caller holds.
std::shared_ptr<const Value> BaseLibClass::BoreaDriveContent() {
    std::lock_guard lock(state().storageMutex);
    return state().BoreaDriveContent;
}

void BaseLibClass::setBoreaDriveContent(Value content) {
    // The new content is built before the lock is taken, so readers wait just for the swap of the
    // pointer.
    auto fresh = std::make_shared<const Value>(std::move(content));
    std::lock_guard lock(state().storageMutex);
    state().BoreaDriveContent = std::move(fresh);
}

std::string BaseLibClass::BaseBoard() {
    std::lock_guard lock(state().storageMutex);
    return state().BaseBoard;
}

void BaseLibClass::setBaseBoard(std::string board) {
    std::lock_guard lock(state().storageMutex);
    state().BaseBoard = std::move(board);
}

// No value means the name was never set, which differs from an empty name; BaseBoard makes no such
// distinction.
std::optional<std::string> BaseLibClass::serverBoardName() {
    std::lock_guard lock(state().storageMutex);
    return state().serverBoardName;
}

void BaseLibClass::setServerBoardName(std::string name) {
    std::lock_guard lock(state().storageMutex);
    state().serverBoardName = std::move(name);
}

void resetPortMappingForTest();  // PortMapping.cpp

// Brings the shared state back to its start between tests. The clock, sleeper and V3 answer are
// not touched, nor is the agent registration, so a test that sets those must clear them through
// their own setters.
void BaseLibClass::resetClassStateForTest() {
    auto& s = state();
    {
        std::lock_guard lock(s.libConfigMutex);
        s.globalLibDict = Value::object();
        s.globalChipModelDict = Value::object();
    }
    {
        std::lock_guard lock(s.classMapMutex);
        s.chipModelKeysList.reset();
    }
    s.deviceNameCmdNotSupport.store(false);
    {
        std::lock_guard lock(s.storageMutex);
        s.RaidObj.reset();
        s.DiskLibObj.reset();
        s.RaidItemsForDisk = Value::array();
        s.BoreaDriveContent = std::make_shared<const Value>(Value::object());
        s.BaseBoard.clear();
        s.serverBoardName.reset();
    }
    env().IsEnvChecked.store(false);
    env().IsQuilla.store(false);
    env().IsSorvikWithDrive.store(false);
    // Goes back to true, while the three flags above go to false.
    env().IsBoreaDriveRefreshed.store(true);
    resetPortMappingForTest();
}

}  // namespace kelo
