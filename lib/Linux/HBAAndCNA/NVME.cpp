/*
 * Collects NVMe controllers and the highest drive temperature. A call without an id lists the PCI
 * functions, maps SPDK device names and checks the command-line tool; a call with an id refreshes
 * one controller from lspci, nvme-cli and, for gaps, sysfs. The temperature sweep runs separately,
 * gathering readings from the SPDK script and smartctl threads before it publishes their maximum.
 * Settings, tool flags, the SPDK map and the sweep's readings live in one process-wide state,
 * divided among several mutexes, so commands run outside the locks.
 */
#include "lib/Linux/HBAAndCNA/NVME.h"

#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HBAAndCNA/HBAHostMethods.h"
#include "lib/common/BaseLibManage/DriveTemperatures.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/collector/RefreshThreads.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo::Linux {

namespace {

log::Logger& logger() { return log::commonLogger(); }

constexpr const char* NVME_TOOL = "nvme";
constexpr const char* COMMAND_NOT_FOUND = "Command is not found.";
constexpr const char* SPDK_DEVICE_NAME_ARG = "get_device_name";

// What a reset puts back to null besides the collector base's attributes.
constexpr const char* IDENTITY_ATTRIBUTES[] = {"Manufacturer", "Description",  "Protocol",   "MediaType",
                                               "CapableSpeedGbs", "NegotiatedSpeedGbs", "DriverName",
                                               "DriverVersion", "Name", "CapacityBytes"};

// Shared by all NVME objects of the process. Separate mutexes guard separate groups of fields, so
// a sweep does not hold up a name lookup; single flags are atomics.
struct NvmeState {
    std::atomic<int64_t> smartUpdateTime{NVME::DEFAULT_SMART_UPDATE_TIME};

    std::mutex toolMutex;
    // The tool counts as present at the start, so it is tried until updateToolFlag finds it
    // missing.
    std::map<std::string, bool> tools{{NVME_TOOL, true}};
    bool toolsChanged = false;

    std::mutex spdkMutex;
    // Maps a port id of the form parent_function to an SPDK device name.
    Value spdkMap = Value::object();
    std::string spdkRoot = "/";
    std::atomic<bool> spdkNameCalled{false};
    std::atomic<bool> spdkTempCalled{false};

    std::atomic<bool> smartToolFlag{false};
    std::mutex sweepMutex;
    std::vector<int64_t> temperatures;  // of the sweep that is current
    RefreshThreads sweepThreads{"nvme-temp"};

    std::mutex speedLogMutex;
    // The time each message was last logged, keyed by its full text.
    std::map<std::string, Clock::SteadyTime> speedLogged;
};

NvmeState& state() {
    // Created on first use, which C++ makes safe between threads, and kept until the process ends.
    static NvmeState s;
    return s;
}

// 60 s for the first call of a sequence, 600 s for every later one.
double nextTimeout(std::atomic<bool>& called) {
    // exchange sets the flag and returns its old value in one step, so two threads cannot both
    // take the first timeout.
    return called.exchange(true) ? NVME::SPDK_LATER_TIMEOUT : NVME::SPDK_FIRST_TIMEOUT;
}

// "/a/b" gives "/a" and "/a" gives "/". A path without a slash gives "/" too, so a walk upwards
// comes to an end.
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The whole stripped text must be a number: " 42 " gives 42, while "42 C", an empty text and a
// number too large for 64 bits give none.
std::optional<int64_t> wholeNumber(std::string_view text) {
    const std::string digits = text::strip(text);
    int64_t n = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// The first whole number of a text ("8GT/s" gives 8, "2.5GT/s" gives 2).
std::optional<int64_t> firstWholeNumber(std::string_view text) {
    const size_t start = text.find_first_of("0123456789");
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = text.find_first_not_of("0123456789", start);
    if (end == std::string_view::npos) end = text.size();
    return wholeNumber(text.substr(start, end - start));
}

// The text after marker on the line up to the next comma, or none.
std::optional<std::string> fieldAfter(const std::string& line, std::string_view marker) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) return std::nullopt;
    // On "LnkSta: Speed 8GT/s, Width x4" the marker "Width x" gives "4" and "Speed" gives "
    // 8GT/s".
    const size_t start = at + marker.size();
    const size_t comma = line.find(',', start);
    return line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
}

// The value after the colon of the first line whose key is the word given.
std::optional<std::string> lineValue(const std::string& text, std::string_view key) {
    for (const std::string& line : text::lines(text)) {
        // Splits at the first colon, so the value may contain colons itself. The whole key has to
        // match, so "sn" does not find a longer key that contains it.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (text::strip(std::string_view(line).substr(0, colon)) == key)
            return text::strip(std::string_view(line).substr(colon + 1));
    }
    return std::nullopt;
}

// The mask holds the write bits of group and others: mode 0755 passes, 0775 fails. The owner must
// be root as well.
bool secureOwner(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

}  // namespace

NVME::NVME() {
    updateAttributes([](Value& bag) {
        for (const char* name : IDENTITY_ATTRIBUTES) bag[name] = nullptr;
        for (const char* name : {"Status", "PredFailCount", "OtherErrorCount"}) bag[name] = nullptr;
        for (const auto& field : SMART_FIELDS) bag[std::string(field.first)] = nullptr;
        bag["PeriodWriteCount"] = nullptr;
    });
    // Reads the settings file and throws if it cannot be read, in which case no object comes into
    // being.
    state().smartUpdateTime.store(getSmartUpdateTime());
}

void NVME::registerClass() {
    CollectorFactory::add<NVME>(std::string(CLASS_PATH), {{"getAllInfo", &NVME::getAllInfo},
                                                          {"getDynamicInfo", &NVME::getDynamicInfo},
                                                          {"getNvmeTempInfo", &NVME::getNvmeTempInfo}});
}

// --- Settings ------------------------------------------------------------------------------

int64_t NVME::getSmartUpdateTime() {
    const auto table = JsonFile::load(installPath("config/Monitor.ini"));
    if (!table) throw KeloException("config/Monitor.ini cannot be read.");
    // Both branches give end() for a table that is not an object, so the next line can fall back
    // to the default.
    const auto entry = table->is_object() ? table->find("NvmeUpgradeSmartTime") : table->end();
    if (!table->is_object() || entry == table->end() || !entry->is_object()) return DEFAULT_SMART_UPDATE_TIME;
    const Value interval = entry->value("intervalTime", Value());
    // The interval is taken only if it passes the check against the limits in the file; a missing
    // limit goes in as null.
    if (CommonMethods::checkInputValueScope(interval, entry->value("minIntervalTime", Value()),
                                            entry->value("maxIntervalTime", Value())))
        return interval.get<int64_t>();
    return DEFAULT_SMART_UPDATE_TIME;
}

int64_t NVME::smartUpdateTime() { return state().smartUpdateTime.load(); }

// --- Collection ----------------------------------------------------------------------------

Value NVME::getAllInfo(const CallArgs& items) {
    // The listing run also renews the SPDK map and the tool flag, which the per-controller calls
    // read later.
    if (callArg(items, 0).is_null()) {
        getBdfInfo();
        getSpdkNvmeInfo();
        updateToolFlag();
        return Value();
    }
    return getDynamicInfo(items);
}

void NVME::updateToolFlag() {
    auto& s = state();
    std::vector<std::string> names;
    {
        std::lock_guard lock(s.toolMutex);
        // Cleared even when the check below is skipped for time, so a change stays visible only
        // until the next listing run.
        s.toolsChanged = false;
        // Copies the names so that the commands below run without the lock.
        for (const auto& [name, present] : s.tools) names.push_back(name);
    }
    const auto now = clock().monotonic();
    // The time of the last check is kept per object, and the first call has none, so it checks at
    // once.
    if (lastToolCheck_ && now - *lastToolCheck_ < TOOLS_CHECK_TIME) return;
    lastToolCheck_ = now;
    for (const std::string& name : names) {
        // nvme-cli answers a bare call with its usage and status 0.
        const bool present = execCommand({name}).code == 0;
        bool changed = false;
        {
            std::lock_guard lock(s.toolMutex);
            changed = s.tools[name] != present;
            s.tools[name] = present;
            if (changed) s.toolsChanged = true;
        }
        if (changed && present) logger().info("'%s' command is exist.", name);
        if (changed && !present) logger().info("'%s' command is not exist.", name);
    }
}

// A tool known to be missing is answered with code 1 without starting a process. A command that is
// not in the table is run.
ResultPair NVME::execToolCommand(const Command& command, const std::optional<Command>& pipe) {
    {
        auto& s = state();
        std::lock_guard lock(s.toolMutex);
        const auto it = s.tools.find(command.front());
        if (it != s.tools.end() && !it->second) return {1, std::string(COMMAND_NOT_FOUND)};
    }
    return execCommand(command, pipe);
}

// --- One controller --------------------------------------------------------------------------

Value NVME::getDynamicInfo(const CallArgs& items) {
    const Value& idValue = callArg(items, 0);
    if (!idValue.is_string()) return resourceNotExist().toValue();
    const std::string id = idValue.get<std::string>();
    // Compares the serial number left by the previous run, so it has to come before resetObject
    // and before the tool writes a new one.
    const bool serialChanged = checkSerialNumber();
    // Any of the three reasons leads to a full reset and a new reading of the static data;
    // otherwise lspci is not run again.
    if (serialChanged || attribute("RootBDF").is_null() || recheckBDF()) {
        resetObject();
        if (!checkBdf(id) || !textAttribute("BDF")) return resourceNotExist().toValue();
        getStaticInfo();
    }
    const auto [driver, version] = getDriverNameAndVersion();
    if (!driver) {
        // Without a driver the old name and values would no longer fit, so the object goes back to
        // its initial state.
        resetObject();
        return Value();
    }
    if (attribute("DriverName").is_null()) {
        setAttribute("DriverName", *driver);
        setTextAttribute("DriverVersion", version);
    }
    // Has to come before the two readers below: the tool needs the name for its /dev path, the
    // sysfs reader for its folder.
    getNvmeDeviceName(id);
    const auto name = textAttribute("Name");
    if (!name) {
        logger().debug("Disk name is None, BDF: %s.", textAttribute("BDF").value_or(""));
        return Value();
    }
    getInfoByTool("/dev/" + *name);
    // Runs after the tool because it fills only attributes that are still null.
    getInfoBySysFiles();
    return Value();
}

// Returns true only for a changed serial number, which makes the caller reset the object. A change
// in tool presence forces new SMART data but returns false, so the identity stays.
bool NVME::checkSerialNumber() {
    const Value serial = attribute("SerialNumber");
    if (serial != previousSerial_) {
        updateSmartInfo(true);
        previousSerial_ = serial;
        return true;
    }
    bool toolsChanged = false;
    {
        std::lock_guard lock(state().toolMutex);
        toolsChanged = state().toolsChanged;
    }
    if (toolsChanged) updateSmartInfo(true);
    return false;
}

// Restores the base attributes and the identity names, and forgets the sysfs folder so that it
// cannot be paired with a new name. The interval is read again here, which is how a changed
// setting takes effect.
void NVME::resetObject() {
    const Value base = initialAttributes();
    updateAttributes([&](Value& bag) {
        for (const auto& [name, value] : base.items()) bag[name] = value;
        for (const char* name : IDENTITY_ATTRIBUTES) bag[name] = nullptr;
    });
    nameDir_.reset();
    state().smartUpdateTime.store(getSmartUpdateTime());
}

void NVME::getStaticInfo() {
    if (const auto vendor = textAttribute("VendorID")) setTextAttribute("Manufacturer", getManufacturerInfo(*vendor));
    const std::string bdf = textAttribute("BDF").value_or("");
    const std::string shortAddress = subBDF(bdf).value_or("");
    std::string text = getLspciInfo(shortAddress, "-vvv");
    // A short address met twice (several PCI domains): the full address's part.
    const size_t first = text.find(shortAddress);
    // With domains 0000 and 0001 both holding 03:00.0, the short address matches twice. Cutting
    // everything before the full address makes the searches below start at the right function.
    if (first != std::string::npos && text.find(shortAddress, first + 1) != std::string::npos) {
        const size_t full = text.find(bdf);
        if (full != std::string::npos) text.erase(0, full);
    }
    setAttribute("Description", lspciDescriptionOf(text, shortAddress).value_or(""));
    setAttribute("CapableSpeedGbs", handleSpeed(text, "LnkCap:", bdf));
    setAttribute("NegotiatedSpeedGbs", handleSpeed(text, "LnkSta:", bdf));
    setAttribute("Protocol", "NVME");
    setAttribute("MediaType", "SSD");
}

// Multiplies transfer rate by lane count: "Speed 8GT/s, Width x4" gives 8 * 4 = 32. Without a
// matching line or with either number missing the result is null.
Value NVME::handleSpeed(const std::string& lspciText, const std::string& key, const std::string& bdf) {
    std::string line;
    for (const std::string& l : text::lines(lspciText))
        if (l.find(key) != std::string::npos) {
            line = l;
            break;
        }
    const auto speed = fieldAfter(line, "Speed");
    const auto width = fieldAfter(line, "Width x");
    const auto gts = speed ? firstWholeNumber(*speed) : std::nullopt;
    const auto lanes = width ? firstWholeNumber(*width) : std::nullopt;
    if (gts && lanes) return *gts * *lanes;
    // The text doubles as the key for the log limit, so another line or controller is logged on
    // its own.
    const std::string message = "Failed to get speed or width from " + line + " command, BDF is " + bdf;
    auto& s = state();
    const auto now = clock().monotonic();
    bool log = false;
    {
        std::lock_guard lock(s.speedLogMutex);
        const auto it = s.speedLogged.find(message);
        // The decision and the new time are made under one lock, so two threads cannot both log
        // the same message; the logging itself waits until the lock is released.
        if (it == s.speedLogged.end() || now - it->second >= SPEED_LOG_INTERVAL) {
            s.speedLogged[message] = now;
            log = true;
        }
    }
    if (log) logger().info("%s", message);
    return Value();
}

void NVME::getNvmeDeviceName(const std::string& id) {
    const std::string dir = localBdfPath();
    std::optional<std::string> folder;
    // The nvme folder is preferred and misc is the second choice. An empty folder falls through to
    // the SPDK map.
    if (HostPaths::isDirectory(dir + "/nvme"))
        folder = dir + "/nvme";
    else if (HostPaths::isDirectory(dir + "/misc"))
        folder = dir + "/misc";
    if (folder) {
        const auto names = HostPaths::list(*folder);
        if (!names.empty()) {
            setAttribute("Name", names.front());
            nameDir_ = folder;
            return;
        }
    }
    auto& s = state();
    std::lock_guard lock(s.spdkMutex);
    const auto it = s.spdkMap.find(id);
    if (it != s.spdkMap.end() && it->is_string()) {
        setAttribute("Name", *it);
        // An SPDK name has no sysfs folder; clearing this makes getInfoBySysFiles return early.
        nameDir_.reset();
    }
}

void NVME::getInfoByTool(const std::string& device) {
    getBaseInfoByNvmeCli(device);
    // The base data is read on each call, the SMART data only once its interval has passed.
    if (updateSmartInfo(false)) getSmartInfoByNvmeCli(device);
}

void NVME::getBaseInfoByNvmeCli(const std::string& device) {
    const ResultPair ran = execToolCommand({NVME_TOOL, "id-ctrl", device});
    if (ran.code != 0 || !ran.data.is_string()) {
        logger().debug("Get nvme info by nvme-cli tool failed");
        return;
    }
    const std::string out = ran.data.get<std::string>();
    for (const auto& [name, key] : {std::pair{"SerialNumber", "sn"}, {"Model", "mn"}, {"FirmwareVersion", "fr"}})
        setTextAttribute(name, lineValue(out, key));
    const auto capacity = lineValue(out, "tnvmcap");
    const Value number = capacity ? CommonMethods::getIntValuefromStr(Value(*capacity)) : Value();
    if (number.is_number_integer()) {
        setAttribute("CapacityBytes", number);
    } else {
        logger().debug("CapacityBytes value converts fail, value is %s.", capacity.value_or("None"));
        // An answer without a usable number gives 0, whereas a failed command returned earlier and
        // left the old value.
        setAttribute("CapacityBytes", 0);
    }
}

bool NVME::updateSmartInfo(bool force) {
    const auto interval = std::chrono::seconds(smartUpdateTime());
    const auto now = clock().monotonic();
    if (force) {
        // Dates the last reading one interval back, so the next unforced call is due at once: with
        // now 1000 and interval 600 it stores 400, and 1000 - 400 is not below 600. That is how
        // checkSerialNumber makes getInfoByTool read again in the same run.
        lastSmartTime_ = now - interval;
        initSmartInfo();
        return true;
    }
    if (lastSmartTime_ && now - *lastSmartTime_ < interval) return false;
    lastSmartTime_ = now;
    // The old values are cleared before the new reading, so a failed command leaves nulls and not
    // stale numbers.
    initSmartInfo();
    return true;
}

void NVME::initSmartInfo() {
    updateAttributes([](Value& bag) {
        for (const auto& field : SMART_FIELDS) bag[std::string(field.first)] = nullptr;
    });
}

// A key that is missing or whose value says "failed" or "not available" gives null. Other values
// become integers where possible and stay text if the conversion throws.
Value NVME::handleSmartText(const std::string& text, const std::vector<std::string>& keys) {
    Value out = Value::object();
    for (const std::string& key : keys) {
        const auto value = lineValue(text, key);
        if (!value) {
            logger().debug("SmartInfo[\"%s\"] is not supported!", key);
            out[key] = nullptr;
        } else if (text::contains(*value, "failed") || text::contains(*value, "not available")) {
            out[key] = nullptr;
        } else {
            try {
                out[key] = CommonMethods::getIntValuefromStr(Value(*value));
            } catch (const std::exception&) {
                out[key] = *value;
            }
        }
    }
    return out;
}

void NVME::getSmartInfoByNvmeCli(const std::string& device) {
    const ResultPair ran = execToolCommand({NVME_TOOL, "smart-log", device});
    if (ran.code != 0 || !ran.data.is_string()) return;
    std::vector<std::string> keys;
    for (const auto& [name, key] : SMART_FIELDS) keys.emplace_back(key);
    const Value values = handleSmartText(ran.data.get<std::string>(), keys);
    // Stores the raw values first; the steps below read them back from the attributes and convert
    // them in place.
    for (const auto& [name, key] : SMART_FIELDS) setAttribute(std::string(name), values[std::string(key)]);
    try {
        const Value warning = attribute("CriticalWarning");
        // Zero means healthy and any other number a warning. Without a number Status is not
        // touched.
        if (warning.is_number()) setAttribute("Status", warning == 0 ? "healthy" : "warning");
        for (const char* name : {"DataUnitsRead", "DataUnitsWritten"}) {
            const Value units = attribute(name);
            if (units.is_null()) continue;
            // Leaves the whole block, so the remaining conversion and the period count are skipped
            // and only the log tells.
            if (!units.is_number()) throw std::invalid_argument(name + std::string(" is not a number: ") + toJsonText(units));
            // Units of 1000 × 512 bytes, in MiB.
            setAttribute(name, float_round(units.get<double>() / 1024 * 500));
        }
        getPeriodWriteCount(device);
    } catch (const std::exception& e) {
        logger().debug("Update NVMe SMART info failed, msg: %s.", e.what());
    }
}

// Takes the 16 bytes of the dump line at offset 0090 as one number. Any other count of bytes gives
// none, so a cut line is not mistaken for a smaller value.
std::optional<double> NVME::periodWriteCount(const std::string& dump) {
    std::optional<std::string> target;
    for (const std::string& line : text::lines(dump))
        if (line.rfind("0090:", 0) == 0) {
            target = line.substr(5);
            break;
        }
    if (!target) {
        logger().debug("Failed to obtain target line.");
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (const std::string& word : text::fields(*target)) {
        if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
            !std::isxdigit(static_cast<unsigned char>(word[1])))
            break;  // the character column after the bytes
        bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    if (bytes.size() != 16) {
        logger().debug("Failed to get hex list value.");
        return std::nullopt;
    }
    unsigned __int128 n = 0;
    // The lowest byte comes first, so the loop starts at the last one: 00 01 followed by zeros is
    // 256, which the next step turns into 256 / 1024 * 4 = 1. Sixteen bytes need the 128-bit type.
    for (size_t i = bytes.size(); i-- > 0;) n = (n << 8) | bytes[i];
    // Units of 4 KiB, in MiB.
    return float_round(static_cast<double>(static_cast<long double>(n) / 1024 * 4));
}

void NVME::getPeriodWriteCount(const std::string& device) {
    // 160 bytes reach just to the end of the line periodWriteCount wants: 0x90 is 144, and 144 +
    // 16 = 160.
    const ResultPair ran = execToolCommand({NVME_TOOL, "get-log", device, "-i", "0xc0", "-l", "160"});
    if (ran.code != 0 || !ran.data.is_string()) {
        logger().debug("Failed to get period write count value for %s.", device);
        return;
    }
    if (const auto count = periodWriteCount(ran.data.get<std::string>())) setAttribute("PeriodWriteCount", *count);
}

void NVME::getInfoBySysFiles() {
    const auto name = textAttribute("Name");
    if (!nameDir_ || !name) return;
    for (const auto& [key, file] :
         {std::pair{"FirmwareVersion", "firmware_rev"}, {"SerialNumber", "serial"}, {"Model", "model"}}) {
        // Values from the tool take precedence; sysfs only fills the gaps.
        if (!attribute(key).is_null()) continue;
        const auto content = getFileContent(HostPaths::path(*nameDir_ + "/" + *name + "/" + file));
        if (content) setAttribute(key, text::strip(*content));
    }
}

// --- SPDK ----------------------------------------------------------------------------------------

void NVME::setSpdkRootForTest(std::string root) {
    std::lock_guard lock(state().spdkMutex);
    state().spdkRoot = std::move(root);
}

// Returns an open descriptor of the script, which the caller has to close, or none if the script
// is missing or a check fails.
std::optional<int> NVME::canInvokeSpdkScript() {
    std::string root;
    {
        std::lock_guard lock(state().spdkMutex);
        root = state().spdkRoot;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The root "/" is dropped before joining so that the path does not start with two slashes.
    const std::string path = (root == "/" ? std::string() : root) + std::string(SPDK_SCRIPT);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        logger().debug("The spdk script does not exist.");
        return std::nullopt;
    }
    const auto refused = [] {
        logger().debug("The spdk script cannot be invoked because the permission does not meet requirements.");
        return std::nullopt;
    };
    // Root runs the script: nobody but root may change it or any folder that
    // leads to it.
    for (std::string dir = parentOf(path);; dir = parentOf(dir)) {
        // lstat does not follow links, so a folder that is a symbolic link fails the directory
        // test. The test comes before the loop ends, so the root folder is checked too.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !secureOwner(st)) return refused();
        if (dir == root || dir == "/") break;
    }
    // O_NOFOLLOW refuses a link in place of the script. The checks below use the descriptor, so
    // they hold for the very file that is run, even if the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return refused();
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !secureOwner(st)) {
        ::close(fd);
        return refused();
    }
    return fd;
}

namespace {

// Runs the checked script from its descriptor; none when it may not run.
std::optional<ResultPair> runSpdkScript(const std::vector<std::string>& args, std::atomic<bool>& called) {
    const auto fd = NVME::canInvokeSpdkScript();
    if (!fd) return std::nullopt;
    Command command{std::string(NVME::SPDK_SCRIPT)};
    command.insert(command.end(), args.begin(), args.end());
    CommandOptions options;
    options.timeout = nextTimeout(called);
    // Runs the file that was checked, not whatever the path names by now; the descriptor must stay
    // open until the call returns.
    options.programDescriptor = *fd;
    const ResultPair ran = BaseLibClass::execCommandWithPara(command, std::nullopt, false, {}, options);
    ::close(*fd);
    return ran;
}

}  // namespace

void NVME::getSpdkNvmeInfo() {
    auto& s = state();
    const auto ran = runSpdkScript({SPDK_DEVICE_NAME_ARG}, s.spdkNameCalled);
    // When the script may not run, the old map stays; when it ran and failed, an empty map
    // replaces it below.
    if (!ran) return;
    Value map = Value::object();
    if (ran->code != 0 || !ran->data.is_string() || ran->data.get<std::string>().empty()) {
        logger().info("Failed to execute spdk script to get device name, ret: %r.", ran->toValue());
    } else {
        // A line such as "0000:03:00.0 spdk/nvme0" gives the address and the device name as its
        // two groups.
        static const Regex entry(R"(([0-9A-Za-z]+:[0-9A-Za-z]+:[0-9A-Za-z]+\.[0-9A-Za-z]+)\s+(spdk/[0-9A-Za-z]+))");
        const std::string out = ran->data.get<std::string>();
        for (const auto& match : entry.findAll(out)) {
            const std::string address = match.group(out, 1);
            const std::string device = std::string(_local__pciPath) + address;
            if (!HostPaths::isDirectory(device)) {
                logger().info("Invalid bdf info, bdf: %r.", address);
                continue;
            }
            const auto real = HostPaths::resolve(device);
            const auto parts = real ? text::split(*real, "/") : std::vector<std::string>{};
            if (parts.size() < 2) {
                logger().info("Failed to parse device name, original info: %r.", match.group(out, 0));
                continue;
            }
            // Joins the last two folders of the resolved path: one ending in
            // 0000:00:02.0/0000:03:00.0 gives the key "0000:00:02.0_0000:03:00.0", the form of the
            // id getNvmeDeviceName looks up.
            map[parts[parts.size() - 2] + "_" + parts.back()] = match.group(out, 2);
        }
    }
    // The lock is taken only for the exchange, so lookups do not wait for the script.
    std::lock_guard lock(s.spdkMutex);
    s.spdkMap = std::move(map);
}

std::vector<int64_t> NVME::parseSmartTextFromSpdk(const std::string& text) {
    std::vector<int64_t> out;
    constexpr std::string_view marker = "temperature:";
    for (const std::string& line : text::lines(text)) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        // The rest of the line has to be a plain number: "temperature: 41" gives 41, while
        // "temperature: 41 C" is skipped.
        if (const auto n = wholeNumber(std::string_view(line).substr(at + marker.size()))) out.push_back(*n);
    }
    return out;
}

void NVME::getNvmeTempInfoBySpdk() {
    auto& s = state();
    const auto ran = runSpdkScript({}, s.spdkTempCalled);
    if (!ran) return;
    if (ran->code != 0 || !ran->data.is_string()) {
        logger().debug("Execute spdk failed, ret:%r", ran->toValue());
        return;
    }
    const auto found = parseSmartTextFromSpdk(ran->data.get<std::string>());
    std::lock_guard lock(s.sweepMutex);
    // Adds to the readings of the current sweep, so it must run after getNvmeTempInfo has cleared
    // them.
    s.temperatures.insert(s.temperatures.end(), found.begin(), found.end());
}

// --- Temperature sweep ---------------------------------------------------------------------------

bool NVME::checkSmartTool() { return execCommand({"smartctl", "-V"}).code == 0; }

std::optional<int64_t> NVME::getNvmePCHTemperature(const Command& command) {
    CommandOptions options;
    options.timeout = TEMPERATURE_TIMEOUT;
    const ResultPair ran = execCommandWithPara(command, std::nullopt, false, {}, options);
    if (ran.code != 0 || !ran.data.is_string()) return std::nullopt;
    for (const std::string& line : text::lines(ran.data.get<std::string>())) {
        if (line.find("Temperature") == std::string::npos) continue;
        const auto words = text::fields(line);
        // The first line with the word decides: "Temperature: 38 Celsius" gives 38. If its second
        // word is no number the result is none, and later lines are not tried.
        return words.size() >= 2 ? wholeNumber(words[1]) : std::nullopt;
    }
    return std::nullopt;
}

void NVME::getNvmeMaxTemperature() {
    auto& s = state();
    // Stays null when the sweep brought no reading, and the null is handed on in place of a
    // maximum.
    Value max;
    {
        std::lock_guard lock(s.sweepMutex);
        if (!s.temperatures.empty()) max = *std::max_element(s.temperatures.begin(), s.temperatures.end());
    }
    logger().debug("Nvme Max temp %s.", max.is_null() ? std::string("None") : toJsonText(max));
    DriveTemperatures::setNvmeMaxTemp(max);
}

Value NVME::getNvmeTempInfo(const CallArgs&) {
    auto& s = state();
    // Once smartctl has answered it is not asked for again; while it is missing, each call tries
    // anew and ends here, before the SPDK script as well.
    if (!s.smartToolFlag.load()) {
        if (!checkSmartTool()) {
            logger().debug("Smartctl not support.");
            return Value();
        }
        s.smartToolFlag.store(true);
    }
    {
        // Starts a new sweep; this has to come before either source adds its readings.
        std::lock_guard lock(s.sweepMutex);
        s.temperatures.clear();
    }
    getNvmeTempInfoBySpdk();
    for (const std::string& name : HostPaths::list("/sys/class/nvme")) {
        // One thread per controller name: while an earlier one still hangs, no second is started
        // and the drive is left out of this sweep. The name is captured by value because the
        // thread can outlive the loop step.
        const bool started = s.sweepThreads.startIfIdle(name, [name] {
            const auto temperature = getNvmePCHTemperature({"smartctl", "-A", "/dev/" + name});
            if (!temperature) return;
            // A late answer lands in whatever sweep is current by then.
            auto& st = state();
            std::lock_guard lock(st.sweepMutex);
            st.temperatures.push_back(*temperature);
        });
        if (!started) {
            logger().debug("get %s smart timeout.", name);
            continue;
        }
        s.sweepThreads.waitIdle(name, clock(), SWEEP_WAIT);
        // Spaces out the drives so that they are not all queried in one burst.
        pause(SWEEP_PAUSE);
    }
    getNvmeMaxTemperature();
    return Value();
}

void NVME::resetClassStateForTest() {
    auto& s = state();
    // The threads are joined first, since one still running could add a reading after the list is
    // cleared.
    s.sweepThreads.joinAll();
    s.smartUpdateTime.store(DEFAULT_SMART_UPDATE_TIME);
    {
        std::lock_guard lock(s.toolMutex);
        s.tools = {{NVME_TOOL, true}};
        s.toolsChanged = false;
    }
    {
        std::lock_guard lock(s.spdkMutex);
        s.spdkMap = Value::object();
        s.spdkRoot = "/";
    }
    s.spdkNameCalled.store(false);
    s.spdkTempCalled.store(false);
    s.smartToolFlag.store(false);
    {
        std::lock_guard lock(s.sweepMutex);
        s.temperatures.clear();
    }
    std::lock_guard lock(s.speedLogMutex);
    s.speedLogged.clear();
}

}  // namespace kelo::Linux
