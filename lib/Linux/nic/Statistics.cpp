/*
 * Reads an interface's counter files into a per-object record, turns that record into attributes,
 * and logs the error counters when they change. Bandwidth comes from a process-wide table that
 * getDynamicInfo refreshes under a lock once the refresh interval has run out, so one two-sample
 * measurement serves many objects. The timer path, getStatisticsInfo, first compares the record
 * with the one last logged for the interface and then refreshes the served attributes through a
 * second object. A carrier change hands the comparison to a retry thread for that port, which
 * shares its counters and flags with the timer through the error logger's state. interfaceOf must
 * resolve an id to an interface name before any counter can be read.
 */
#include "lib/Linux/nic/Statistics.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/Team.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/collector/RefreshThreads.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

namespace kelo::Linux {
namespace {

// The table rows built by portRates and the attributes of this class use the same three names, so
// getDynamicInfo can copy a row by looping over them.
const std::array<std::string_view, 3> BANDWIDTH_KEYS{"BandwidthUsage", "RxSpeedMbps", "TxSpeedMbps"};
// Pairs of attribute name and counter file name. The constructor uses the first half to create
// null attributes, and getInfoFromDict uses the second half to look in the record, so a file
// missing from the record shows as null.
const std::array<std::pair<std::string_view, std::string_view>, 5> DIRECT_COUNTERS{{{"TxPackets", "tx_packets"},
                                                                                     {"RxPackets", "rx_packets"},
                                                                                     {"FrameErrors", "rx_frame_errors"},
                                                                                     {"MissedErrors", "rx_missed_errors"},
                                                                                     {"CRCErrors", "rx_crc_errors"}}};

// Shared by every Statistics object. The mutex covers the other three fields, and it stays held
// during a whole sample, which lasts at least the one-second pause.
struct Bandwidth {
    std::mutex mutex;
    // Keyed by port id, not by interface name. A port that had no carrier or no readable line at
    // the last sample has no row.
    Value table = Value::object();
    // Empty until the first successful sample; a failed sample leaves it alone, so the next reader
    // tries again.
    std::optional<Clock::SteadyTime> lastSample;
    // Read from the configuration once and then kept. It stays empty while the configuration
    // cannot be read, which is different from a missing setting, where the default applies.
    std::optional<int64_t> refreshInterval;
};

// A function-local static is built at first use, and C++ makes that initialisation happen once
// even when several threads arrive together.
Bandwidth& bandwidth() {
    static Bandwidth state;
    return state;
}

// The error logger's state. The retry counts live under the same lock as
// the last logged records, so a carrier change and a retry thread that is
// ending cannot lose the prolongation between them.
struct ErrorLog {
    std::mutex mutex;
    // Keyed by interface name. Holds the whole record as it was written to the log, so a later
    // reading can be compared with it in one step.
    std::map<std::string, Value> lastLogged;
    // The carrier state seen at the previous run, by interface name. A name that is not in here
    // yet has nothing to differ from, so its first run is not a change.
    std::map<std::string, std::string> linkStates;
    // One per interface name. running is set before the thread starts and cleared by the thread
    // under the mutex when it finds no rounds left, so the timer can rely on it to decide whether
    // to start one.
    struct Retry {
        int64_t retryNum = 0;
        bool running = false;
    };
    std::map<std::string, Retry> retries;
    // Empty means not loaded yet, and logErrorCounters then reads the configuration; an empty list
    // inside it counts as loaded.
    std::optional<std::vector<std::string>> errorFiles;
    int64_t maxRetryNum = Statistics::DEFAULT_MAX_RETRY_NUM;
    // Last member: its threads are joined before the state above goes.
    RefreshThreads threads{"kelo-nicstat"};
};

ErrorLog& errorLog() {
    static ErrorLog state;
    return state;
}

// A VLAN id may arrive as text or as a number: 100 and "100" both give "100", the form the VLAN
// table is compared in. Null or another type gives nothing, which callers take as no VLAN asked
// for.
std::optional<std::string> textArg(const Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
    return std::nullopt;
}

// Nothing is returned only when the configuration itself is missing or empty. A configuration
// without refreshInterval, or with one that is not an integer, gives the default of 2 seconds.
std::optional<int64_t> refreshIntervalSetting() {
    const Value config = BaseLibClass::getLibConfigValue(std::string(BaseLibClass::libConfigPath));
    if (!config.is_object() || config.empty()) return std::nullopt;
    const Value interval = config.value("refreshInterval", Value(Statistics::DEFAULT_REFRESH_INTERVAL));
    return interval.is_number_integer() ? interval.get<int64_t>() : Statistics::DEFAULT_REFRESH_INTERVAL;
}

// The pattern wants letters and digits directly before the colon, which drops the two heading
// lines of the table and also names with a dot, dash or underscore. grep exits nonzero when
// nothing matches, so no line at all reads as a failure here.
std::optional<std::vector<std::string>> devLines() {
    const ResultPair out = BaseLibClass::execCommand(
        {"grep", "-E", "^ *[a-zA-Z0-9]+:.*", HostPaths::path(Statistics::PROC_NET_DEV)}, std::nullopt, false, false);
    if (out.code != 0 || !out.data.is_string()) return std::nullopt;
    return text::lines(out.data.get<std::string>());
}

// A line such as "  eth0: 123 ..." gives "eth0". The strip is needed because the kernel pads short
// names with leading blanks.
std::string lineName(const std::string& line) { return text::strip(line.substr(0, line.find(':'))); }

// An id without a port object gives nothing, which never equals the link-up text, so the sampler
// skips it just as it skips a port that is down.
std::optional<Value> portLinkStatus(const std::string& id) {
    const auto port = LibAdapter::getClassObjectByItems(std::string(Nic::MODEL), {Value(id)});
    if (!port) return std::nullopt;
    return port->attribute("LinkStatus");
}

// The rate of one direction: null when only one sample is 0 (the counter
// appeared between them).
Value rate(int64_t first, int64_t second, double seconds) {
    // Both samples 0 means an idle interface, a true rate of 0. Otherwise bytes become megabits of
    // 1048576 bits: a growth of 1310720 bytes in 1 second is 10485760 bits, which gives 10.0. A
    // counter that went backwards gives a negative rate, which handleException later raises to 0.
    if (first == 0 && second == 0) return 0.0;
    if (first == 0 || second == 0 || seconds <= 0) return Value();
    return static_cast<double>(second - first) * 8 / Statistics::BITS_PER_MEGABIT / seconds;
}

}  // namespace

// Each attribute exists as null from the start, so the early returns of getAllInfo still leave a
// body with all its keys.
Statistics::Statistics() {
    for (const char* key : {"Name", "NICName"}) setAttribute(key, Value());
    for (const auto& [key, file] : DIRECT_COUNTERS) setAttribute(std::string(key), Value());
    for (const char* key : {"ErrorPackets", "DroppedPackets", "RxSpeedMbps", "TxSpeedMbps", "BandwidthUsage"})
        setAttribute(key, Value());
}

Value Statistics::getAllInfo(const CallArgs& items) {
    // A port, team, bridge or VLAN that does not exist answers as the
    // collections' missing members do, not with an all-null body.
    const Value& id = callArg(items, 0);
    // Only the existence half of the answer matters here. A listed port without an interface name
    // passes this test and ends later with null values instead of the not-exist answer.
    if (!id.is_string() || !interfaceOf(id.get<std::string>(), textArg(callArg(items, 1))).first)
        return resourceNotExist().toValue();
    // This comes before the physical check, so with the file present each existing id gets zero
    // bandwidth, whatever its kind, and its counters are not read.
    if (std::filesystem::exists(installPath(std::string(MESH_DETECT_FILE)))) {
        for (std::string_view key : BANDWIDTH_KEYS) setAttribute(std::string(key), 0);
        return Value();
    }
    // Null means success to the caller, so a team, bridge or virtual function answers with its
    // attributes untouched.
    if (!checkPhysicalType(id.get<std::string>())) return Value();
    return getDynamicInfo(items);
}

// Works in three steps: the counters go into the record, the bandwidth row is copied from the
// shared table, and the record is turned into attributes. Each early return leaves out the steps
// after it.
Value Statistics::getDynamicInfo(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string()) return resourceNotExist().toValue();
    const std::optional<std::string> vlanId = textArg(callArg(items, 1));
    const auto [exists, hasData] = setInfoDict(id.get<std::string>(), vlanId, {COUNTERS.begin(), COUNTERS.end()});
    if (!exists) return resourceNotExist().toValue();
    if (!hasData) return Value();
    {
        Bandwidth& state = bandwidth();
        std::lock_guard lock(state.mutex);
        if (!state.refreshInterval) state.refreshInterval = refreshIntervalSetting();
        // The interval is still empty only if the configuration could not be read. Returning here
        // skips getInfoFromDict too, so the counter attributes keep what they held; the next call
        // tries the configuration again.
        if (!state.refreshInterval) {
            log::commonLogger().debug("Fail to get lib config information.");
            return Value();
        }
        // The age is counted on the monotonic clock, so setting the system time neither hastens
        // nor delays a sample. With an interval of 2, a sample that ended 1.5 seconds ago is still
        // used.
        const auto due = [&] {
            return !state.lastSample ||
                   clock().monotonic() - *state.lastSample >= std::chrono::seconds(*state.refreshInterval);
        };
        // Taken under the lock: readers that arrive meanwhile wait for it and
        // use it rather than starting samples of their own.
        if (due()) setBandwidthUsageDict();
        // A port without a row keeps the bandwidth values this object already holds, which are
        // null in a new object.
        const auto entry = state.table.find(id.get<std::string>());
        if (entry != state.table.end())
            for (std::string_view key : BANDWIDTH_KEYS) setAttribute(std::string(key), entry->value(key, Value()));
    }
    getInfoFromDict();
    // Name was set by setInfoDict, so this copy has to come after it.
    setAttribute("NICName", attribute("Name"));
    return Value();
}

// Accepts an id of one part, a device on the PCI path, or of two parts joined by "_", a parent and
// the device beneath it. In both forms the last part is the device whose driver and physfn are
// looked at; three or more parts are refused.
bool Statistics::checkPhysicalType(const std::string& id) {
    if (text::startsWith(id, std::string(Nic::PLATFORM_ROOT) + "_" + std::string(Nic::PLATFORM_BDF_PREFIX))) return true;
    const std::vector<std::string> parts = text::split(id, "_");
    const std::string pci(_local__pciPath);
    std::string device;
    if (parts.size() == 1) {
        device = pci + parts[0];
        if (parts[0].empty() || !HostPaths::exists(device)) return false;
    } else if (parts.size() == 2) {
        device = pci + parts[1];
        if (parts[0].empty() || parts[1].empty() || !HostPaths::exists(pci + parts[0]) || !HostPaths::exists(device))
            return false;
        // The resolved path must hold the first part as a whole directory name, hence the slashes
        // on both sides. That proves the second device really sits below the first and not merely
        // that both exist.
        const auto resolved = HostPaths::resolve(device);
        if (!resolved || !text::contains(*resolved, "/" + parts[0] + "/")) return false;
    } else {
        return false;
    }
    // The driver entry is a link, and the last part of its target is the driver's name. A name
    // ending in "vf", such as ixgbevf, marks a virtual function; a device without a driver goes on
    // to the next test.
    if (const auto driver = HostPaths::resolve(device + "/driver")) {
        const std::string name = std::filesystem::path(*driver).filename().string();
        if (name.size() >= 2 && name.substr(name.size() - 2) == "vf") return false;
    }
    // The kernel gives a virtual function a physfn link to its parent device, so its absence is
    // what makes the device physical.
    return !HostPaths::exists(device + "/physfn");
}

// The port map is asked first, and only an id it does not know is sorted by its "team" or "bridge"
// prefix. With a VLAN id the name found this way is only the parent, and the result is the VLAN
// interface on top of it.
std::pair<bool, std::optional<std::string>> Statistics::interfaceOf(const std::string& id,
                                                                    const std::optional<std::string>& vlanId) {
    std::optional<std::string> name = Nic::getNicNameByBDF(id);
    if (!name) {
        if (text::startsWith(id, "team")) {
            name = Team::getTeamName(id);
        } else if (text::startsWith(id, "bridge")) {
            name = Bridge::getBridgeName(id);
        } else {
            // The cached port list tells a port that has lost its interface name, {true, nothing},
            // from an id that was never listed, {false, nothing}.
            const LibAdapter::CachedValue listed = LibAdapter::getExistResource(std::string(Nic::MODEL), LibAdapter::ITEMS_SLOT);
            const bool known = listed && listed->is_array() &&
                               std::find(listed->begin(), listed->end(), Value(id)) != listed->end();
            return {known, std::nullopt};
        }
        if (!name) return {false, std::nullopt};
    }
    if (!vlanId) return {true, name};
    const auto table = getFileContent(HostPaths::path(Nic::VLAN_CONFIG_PATH), false);
    if (!table) return {false, std::nullopt};
    for (const std::string& line : text::lines(*table)) {
        const std::vector<std::string> columns = text::split(line, "|");
        // A row such as "eth0.100 | 100 | eth0" has three columns: VLAN interface, VLAN id,
        // parent. For id 100 on eth0 it returns "eth0.100". Lines with another number of columns
        // are passed over.
        if (columns.size() != 3 || text::strip(columns[1]) != *vlanId || text::strip(columns[2]) != *name) continue;
        // A leading bar means the first column, the interface name, is empty, so there is nothing
        // to return although the id and the parent match.
        if (text::startsWith(line, "|")) {
            log::commonLogger().debug("VLAN config file is exception.");
            return {false, std::nullopt};
        }
        return {true, text::strip(columns[0])};
    }
    return {false, std::nullopt};
}

// The first half of the result tells a missing interface from one that merely has no counters, and
// callers answer not-exist only for the former. Name is set as soon as the interface is known,
// even if no counter follows.
std::pair<bool, bool> Statistics::setInfoDict(const std::string& id, const std::optional<std::string>& vlanId,
                                              const std::vector<std::string>& counters) {
    const auto [exists, found] = interfaceOf(id, vlanId);
    if (!found) return {exists, false};
    const std::string interface = *found;
    setAttribute("Name", interface);
    const std::string directory = std::string(CLASS_NET) + interface + "/statistics";
    if (!HostPaths::isDirectory(directory) || counters.empty()) return {true, false};
    for (const std::string& counter : counters) {
        const auto content = getFileContent(HostPaths::path(directory + "/" + counter));
        const std::string shown = content.value_or("");
        // An unreadable file, empty text, non-digits and a number too large for int64_t all end in
        // the same place below: null in the record and a debug line.
        if (!shown.empty() && text::allDigits(shown)) {
            if (const auto value = text::toInt<int64_t>(shown)) {
                record_[counter] = *value;
                continue;
            }
        }
        // Null overwrites an earlier number, so a counter that stops being readable makes the
        // record differ from the one last logged.
        record_[counter] = Value();
        log::commonLogger().debug("Invalid information: '%s: %s'.", counter, shown);
    }
    return {true, true};
}

void Statistics::getInfoFromDict() {
    for (const auto& [key, file] : DIRECT_COUNTERS) setAttribute(std::string(key), record_.value(file, Value()));
    // Adds two counters only if both are integers; with tx_errors 3 and rx_errors 4 ErrorPackets
    // becomes 7. If one is null the attribute is left as it was, since a half sum would look like
    // a real total.
    const auto sum = [&](const char* key, const char* a, const char* b) {
        const Value first = record_.value(a, Value()), second = record_.value(b, Value());
        if (first.is_number_integer() && second.is_number_integer())
            setAttribute(key, first.get<int64_t>() + second.get<int64_t>());
    };
    sum("ErrorPackets", "tx_errors", "rx_errors");
    sum("DroppedPackets", "tx_dropped", "rx_dropped");
}

// The caller must hold the Bandwidth mutex, as getDynamicInfo does, because the table is replaced
// here without locking. The call blocks for the pause of one second plus the time of the reads.
bool Statistics::setBandwidthUsageDict() {
    const Clock::SteadyTime start = clock().monotonic();
    const auto first = devLines();
    pause(std::chrono::seconds(1));
    const Clock::SteadyTime end = clock().monotonic();
    const auto second = devLines();
    if (!first || !second) return false;
    // Uses the measured time, because the pause may last longer than a second. Both time stamps
    // are taken just before their read, so the cost of a read falls into both ends alike.
    const double seconds = std::chrono::duration<double>(end - start).count();
    const std::map<std::string, std::string> ids = Nic::getNicName2BdfDict();
    Value table = Value::object();
    // Lines are paired by position. If an interface appeared or vanished between the reads, the
    // names no longer agree from that place on, and those lines are skipped rather than compared
    // with a stranger's counters.
    for (size_t n = 0; n < std::min(first->size(), second->size()); ++n) {
        const std::string name = lineName((*first)[n]);
        const auto id = ids.find(name);
        if (id == ids.end() || lineName((*second)[n]) != name) continue;
        if (portLinkStatus(id->second) != Value(std::string(Nic::nicLinkUp))) continue;
        const std::vector<int64_t> before = getNicBytes((*first)[n], name), after = getNicBytes((*second)[n], name);
        if (before.empty() || after.empty()) continue;
        table[id->second] = portRates(name, before, after, seconds);
    }
    // The table is replaced as a whole, so ports that went down or disappeared since the last
    // sample lose their rows.
    bandwidth().table = std::move(table);
    bandwidth().lastSample = clock().monotonic();
    return true;
}

// Both vectors hold received bytes first and sent bytes second, and must not be empty. The share
// counts both directions against twice the link speed: at speed 1000 the capacity is 2000, so 300
// in and 100 out give 20 percent.
Value Statistics::portRates(const std::string& name, const std::vector<int64_t>& first,
                            const std::vector<int64_t>& second, double seconds) {
    Value rates{{"RxSpeedMbps", rate(first[0], second[0], seconds)},
                {"TxSpeedMbps", rate(first[1], second[1], seconds)},
                {"BandwidthUsage", Value()}};
    double capacity = 0;
    if (!rates["RxSpeedMbps"].is_null() && !rates["TxSpeedMbps"].is_null()) {
        const auto speed = getFileContent(HostPaths::path(std::string(CLASS_NET) + name + "/speed"));
        // The kernel may report -1 for an unknown speed, which is not all digits. The capacity
        // then stays 0, the share stays null and the clamping has no upper limit.
        const auto value = speed && text::allDigits(*speed) ? text::toInt<int64_t>(*speed) : std::nullopt;
        if (value) capacity = static_cast<double>(*value) * 2;
        if (capacity > 0)
            rates["BandwidthUsage"] = float_round(
                (rates["RxSpeedMbps"].get<double>() + rates["TxSpeedMbps"].get<double>()) / capacity * 100);
    }
    handleException(rates, capacity);
    return rates;
}

// After the split, part 0 is the name, parts 1 to 8 are the receive columns and part 9 starts the
// transmit columns. Each group begins with its byte count, hence the indexes 1 and 9.
std::vector<int64_t> Statistics::getNicBytes(const std::string& line, const std::string& name) {
    // A name glued to its first counter ("eth0:123") still splits here. (One
    // character inserted: the text " " draws a false -Wrestrict at -O3.)
    std::string spaced = line;
    if (const size_t colon = spaced.find(':'); colon != std::string::npos)
        spaced.insert(spaced.begin() + static_cast<std::ptrdiff_t>(colon + 1), ' ');
    const std::vector<std::string> parts = text::fields(spaced);
    const auto number = [&](size_t index) -> std::optional<int64_t> {
        if (index >= parts.size() || !text::allDigits(parts[index])) return std::nullopt;
        return text::toInt<int64_t>(parts[index]);
    };
    const auto received = number(1), sent = number(9);
    if (!received || !sent) {
        log::commonLogger().error("Fail to getNicBytes: %s.", name);
        return {};
    }
    return {*received, *sent};
}

// The order matters: each rate is first limited on its own, then the sum, then the share. A null
// rate stays null and makes the share null too.
void Statistics::handleException(Value& rates, double maximum) {
    for (const char* key : {"RxSpeedMbps", "TxSpeedMbps"}) {
        Value& value = rates[key];
        if (!value.is_number()) continue;
        if (value.get<double>() < 0) value = 0.0;
        if (maximum > 0 && value.get<double>() > maximum) value = maximum;
    }
    if (!rates["RxSpeedMbps"].is_number() || !rates["TxSpeedMbps"].is_number()) {
        rates["BandwidthUsage"] = Value();
        return;
    }
    const double rx = rates["RxSpeedMbps"].get<double>(), tx = rates["TxSpeedMbps"].get<double>();
    // Only the receive rate gives way. With a maximum of 2000, 1500 in and 900 out become 1100 in
    // and 900 out; it cannot fall below 0, because the sent rate was limited to the maximum above.
    if (maximum > 0 && rx + tx > maximum) rates["RxSpeedMbps"] = maximum - tx;
    Value& usage = rates["BandwidthUsage"];
    if (!usage.is_number()) return;
    // A wrapped counter's negative rate shows as 0; so does the share it
    // drags below 0.
    if (usage.get<double>() < 0) usage = 0.0;
    if (usage.get<double>() > 100) usage = 100.0;
}

// A non-null result of the logger, the not-exist answer, ends the run, so the served values are
// refreshed only for an interface that is still there.
Value Statistics::getStatisticsInfo(const CallArgs& items) {
    const Value logged = logErrorCounters(items);
    if (!logged.is_null()) return logged;
    refreshServedValues(items);
    return Value();
}

void Statistics::refreshServedValues(const CallArgs& items) {
    // The registry reads this object with getAllInfo only at the first timer
    // run and serves what it holds after every later one. A reader of its own
    // keeps the error record free of the traffic counters, which would
    // otherwise log a line at every run.
    Statistics reader;
    // For a resource that no longer exists this object keeps its former values instead of taking
    // over an empty set.
    if (!reader.getAllInfo(items).is_null()) return;
    const Value fresh = reader.attributes();
    for (const auto& [key, value] : fresh.items()) setAttribute(key, value);
}

// Loads the settings at first need, then looks for a carrier change on a plain port. A change
// leaves the comparing to a retry thread; otherwise one comparison is done here, unless such a
// thread is already at work.
Value Statistics::logErrorCounters(const CallArgs& items) {
    const Value& id = callArg(items, 0);
    if (!id.is_string() || !checkPhysicalType(id.get<std::string>())) return Value();
    const std::string port = id.get<std::string>();
    const std::optional<std::string> vlanId = textArg(callArg(items, 1));
    ErrorLog& state = errorLog();
    {
        std::lock_guard lock(state.mutex);
        // The list is stored only after it was read well, so a failure here is tried again at the
        // next run, while a success is kept for the life of the process.
        if (!state.errorFiles) {
            const Value config = getLibConfigInfo();
            if (!config.is_object() || config.empty()) {
                log::commonLogger().debug("Fail to get lib config information.");
                return Value();
            }
            const auto files = config.find("nicErrorFile");
            if (files == config.end() || !files->is_array()) {
                log::commonLogger().debug("Fail to get nicErrorFile list.");
                return Value();
            }
            std::vector<std::string> names;
            for (const Value& name : *files)
                if (name.is_string()) names.push_back(name.get<std::string>());
            state.errorFiles = std::move(names);
            const Value retries = config.value("maxRetryNum", Value(DEFAULT_MAX_RETRY_NUM));
            state.maxRetryNum = retries.is_number_integer() ? retries.get<int64_t>() : DEFAULT_MAX_RETRY_NUM;
        }
    }
    const std::optional<std::string> name = Nic::getNicNameByBDF(port);
    if (name && !vlanId) {
        // getLinkStatus reads the interface from the Name attribute, so it has to be set first.
        setAttribute("Name", *name);
        const std::string link = getLinkStatus();
        std::unique_lock lock(state.mutex);
        const auto previous = state.linkStates.find(*name);
        const bool changed = previous != state.linkStates.end() && previous->second != link;
        state.linkStates[*name] = link;
        ErrorLog::Retry& retry = state.retries[*name];
        if (changed) {
            // Refilling the count is all a running thread needs: with 2 rounds left and a maximum
            // of 10 it carries on from 10 again. Only if none is running is the flag set and a
            // thread started.
            retry.retryNum = state.maxRetryNum;
            if (retry.running) return Value();
            retry.running = true;
            // The retry thread takes this same mutex, and the wait below can last up to 60
            // seconds, so the lock must not be held across it.
            lock.unlock();
            // A thread that has just given up may still be ending; it is
            // waited for, so the port never has two.
            const auto work = [port, portName = *name, vlanId] { statisticsThread(port, portName, vlanId); };
            if (!state.threads.startIfIdle(*name, work) &&
                !(state.threads.waitIdle(*name, clock(), std::chrono::seconds(60)) &&
                  state.threads.startIfIdle(*name, work))) {
                // No thread was started, so the flag has to be taken back; left set, it would make
                // each later run return early for this port.
                lock.lock();
                state.retries[*name].running = false;
            }
            return Value();
        }
        if (retry.running) return Value();
    }
    return recordStatisticsInfo(port, vlanId);
}

// Reads the configured error counters into the record and logs the record if it differs from the
// one last logged for this interface. The first reading of an interface has nothing to compare
// with and is logged as well.
Value Statistics::recordStatisticsInfo(const std::string& id, const std::optional<std::string>& vlanId) {
    ErrorLog& state = errorLog();
    std::vector<std::string> files;
    {
        std::lock_guard lock(state.mutex);
        if (state.errorFiles) files = *state.errorFiles;
    }
    // The record keeps every counter a reading of this object stored, the
    // traffic counters of the registry's first reading of the port among
    // them: each is read again, so that a line shows the counters of its
    // own run and not those of that first reading.
    for (const auto& [counter, value] : record_.items()) {
        (void)value;
        if (std::find(files.begin(), files.end(), counter) == files.end()) files.push_back(counter);
    }
    const auto [exists, hasData] = setInfoDict(id, vlanId, files);
    if (!exists) return resourceNotExist().toValue();
    if (!hasData) return Value();
    const std::optional<std::string> name = textAttribute("Name");
    if (!name) return Value();
    // The files are read before this lock is taken. It then covers comparing, logging and storing
    // together, so the timer and a retry thread cannot both log the same record.
    std::lock_guard lock(state.mutex);
    const auto last = state.lastLogged.find(*name);
    if (last != state.lastLogged.end() && last->second == record_) return Value();
    log::nicErrorLogger().info("%s: %s", *name, toJsonText(record_));
    state.lastLogged[*name] = record_;
    return Value();
}

// Runs one comparison a second until the count is used up. It goes by the name it was given and
// not by a fresh lookup, so it always works on the count its starter filled, even if the port is
// renamed meanwhile.
void Statistics::statisticsThread(const std::string& id, const std::string& name,
                                  const std::optional<std::string>& vlanId) {
    // An object of the thread's own: the timer's may go while this runs.
    Statistics statistics;
    ErrorLog& state = errorLog();
    for (;;) {
        {
            std::lock_guard lock(state.mutex);
            ErrorLog::Retry& retry = state.retries[name];
            // Finding no rounds left and clearing the flag happen under one lock. A carrier change
            // therefore either comes before and prolongs this loop, or comes after and sees that a
            // new thread is needed.
            if (retry.retryNum <= 0) {
                retry.running = false;
                return;
            }
        }
        // The result is not used: a round in which the interface does not exist counts like any
        // other, so the loop ends after its rounds either way.
        statistics.recordStatisticsInfo(id, vlanId);
        {
            std::lock_guard lock(state.mutex);
            --state.retries[name].retryNum;
        }
        pause(std::chrono::seconds(1));
    }
}

// Only a carrier file reading "1" counts as up. No name, or a file that cannot be read, gives the
// link-down text.
std::string Statistics::getLinkStatus() const {
    const std::optional<std::string> name = textAttribute("Name");
    const auto carrier = name ? getFileContent(HostPaths::path(std::string(CLASS_NET) + *name + "/carrier"))
                              : std::nullopt;
    return std::string(carrier == std::optional<std::string>("1") ? Nic::nicLinkUp : Nic::nicLinkDown);
}

void Statistics::registerClass() {
    CollectorFactory::add<Statistics>(std::string(CLASS_PATH), {{"getAllInfo", &Statistics::getAllInfo},
                                                                {"getDynamicInfo", &Statistics::getDynamicInfo},
                                                                {"getStatisticsInfo", &Statistics::getStatisticsInfo}});
}

void Statistics::resetForTest() {
    ErrorLog& log = errorLog();
    // The threads are joined before the mutex is taken, since each needs it to finish its rounds;
    // holding it here would block both sides for good.
    log.threads.joinAll();
    {
        std::lock_guard lock(log.mutex);
        log.lastLogged.clear();
        log.linkStates.clear();
        log.retries.clear();
        log.errorFiles.reset();
        log.maxRetryNum = DEFAULT_MAX_RETRY_NUM;
    }
    Bandwidth& state = bandwidth();
    std::lock_guard lock(state.mutex);
    state.table = Value::object();
    state.lastSample.reset();
    state.refreshInterval.reset();
}

}  // namespace kelo::Linux
